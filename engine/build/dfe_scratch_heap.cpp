// A build heap over a plain heap of its own (see dfe_scratch_heap.h).
#include "engine/build/dfe_scratch_heap.h"

#include "engine/build/dfe_build_heap.h"
#include "engine/request/request_error.h"

dfe_ScratchBuildHeap::dfe_ScratchBuildHeap(Connection *connection) {
    heap_create(&heap_, HEAP_KIND_PLAIN);
    if (heap_ != 0) build_ = dfe_heap_create(owner(), connection);
    if (build_ == nullptr) err_raise(ERR_NO_MEMORY);
}

dfe_ScratchBuildHeap::~dfe_ScratchBuildHeap() {
    if (build_ != nullptr) dfe_heap_destroy(build_);
    if (heap_ != 0) heap_destroy(&heap_);
}
