// A request heap for the length of a test block: created in the
// constructor, destroyed (when still there) at the end.
#pragma once
#include "engine/store/heap.h"

struct RequestHeap {
    a_heap_handle h = 0;
    explicit RequestHeap(int kind = HEAP_KIND_PLAIN) { heap_create(&h, kind); }
    ~RequestHeap() {
        if (h) heap_destroy(&h);
    }
    RequestHeap(const RequestHeap &) = delete;
    RequestHeap &operator=(const RequestHeap &) = delete;
    void *owner() const { return reinterpret_cast<void *>(h); }
};
