// Shared heaps: page-rounded blocks carved into packet-buffer storage. A heap
// (c_shared_heapblk_list) hands out pieces of its newest block and opens a
// new block when the newest has too little room or is of the other kind
// (private process memory or shared memory). Pieces are never given back one
// by one: every block is released with the heap.
// Shared blocks live in one growing numbered object of the process's set, so
// that the other process of a shared-memory connection can map them. The
// object is made with the first shared block once the shared-memory link
// has given the process its set; until then (object id 0) a shared request
// answers 0. The heap's destruction removes the object. The heap keeps the
// object open and its blocks' mappings guarded (shm_guard.h): a client that
// shrinks the object has it grown back on the next touch of a cut page.
// Lock: the heap lock around allocation and release.
#pragma once
#include <stdint.h>

#include "engine/net/strm_lock.h"
#include "utils/containers/c_utils_list.h"

class c_shared_heapblk : public c_utils_link {
public:
    uint8_t *address = nullptr;  // mapping, or private memory
    uint32_t object_id = 0;
    uint32_t offset = 0;  // of the block within the object
    uint32_t private_flag = 1;
    uint16_t used = 0;
    uint16_t length = 0;
    uint16_t remaining = 0;
};

// A storage reference: which block and where in it.
struct c_shared_heapref {
    uint8_t shared = 1;
    c_shared_heapblk *block = nullptr;
    uint16_t offset = 0;
};

class c_shared_heapblk_list : public c_utils_typed_list<c_shared_heapblk> {
public:
    c_shared_heapblk_list() = default;
    ~c_shared_heapblk_list();

    c_strm_lock lock;
    uint32_t object_id = 0;  // 0: no shared object
    int object_fd = -1;      // the object, open while the heap lives
    uint32_t size = 0;       // of the object
    char object_set[32] = {};  // the set the object was made in
};

// Names n bytes in the heap through *ref; 1 when it does, 0 when no block
// with room could be had. n = 0 answers 1 with a reference to nothing.
int shm_heap_alloc(c_shared_heapblk_list *heap, uint32_t n, c_shared_heapref *ref, bool private_flag);
// Frees every block of the heap.
void shm_heap_free_all(c_shared_heapblk_list *heap);
// Length of a new block for a request of n bytes: one page below a page,
// else the next multiple of the page size strictly above n.
uint32_t shm_heap_block_length(uint32_t n);
