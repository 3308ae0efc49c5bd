// A build heap over a plain heap of its own, for a build made outside any
// statement (a constant's text, a one-off presentation program, a query's
// item type): both heaps are made together and go together, the build heap
// first.
#pragma once

#include "engine/store/heap.h"

class Connection;
class dfe_BuildHeap;

class dfe_ScratchBuildHeap {
public:
    // Raises no memory when either heap cannot be made (ok() is then false).
    explicit dfe_ScratchBuildHeap(Connection *connection);
    ~dfe_ScratchBuildHeap();
    dfe_ScratchBuildHeap(const dfe_ScratchBuildHeap &) = delete;
    dfe_ScratchBuildHeap &operator=(const dfe_ScratchBuildHeap &) = delete;

    bool ok() const { return build_ != nullptr; }
    dfe_BuildHeap *build() const { return build_; }
    // The plain heap under it, as an owner for values made beside the build.
    const void *owner() const { return reinterpret_cast<const void *>(heap_); }

private:
    a_heap_handle heap_ = 0;
    dfe_BuildHeap *build_ = nullptr;
};
