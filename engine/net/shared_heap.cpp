// Private and shared blocks of shared heaps, and the allocation rule both
// kinds share.
#include "engine/net/shared_heap.h"

#include <fcntl.h>
#include <unistd.h>

#include "engine/net/shm_object.h"
#include "utils/containers/mem_alloc.h"

namespace {

uint32_t page_size() {
    static const uint32_t size = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? uint32_t(p) : 4096u;
    }();
    return size;
}

c_shared_heapblk *block_new(c_shared_heapblk_list *heap, uint32_t n, bool private_flag) {
    uint32_t length = shm_heap_block_length(n);
    if (length > 0xFFFF) return nullptr;  // block lengths are 16-bit
    if (!private_flag) {
        // Shared blocks need the heap's object, made in the own set the
        // first time one is asked for (none before the link has a set).
        if (heap->object_id == 0 && *shm_own_set()) {
            shm_object_desc d;
            if (shm_object_create(&d, nullptr, 0)) {
                heap->object_fd = shm_own_object_open(d.id);
                if (heap->object_fd >= 0) {
                    heap->object_id = d.id;
                    shm_set_text(d.set, sizeof d.set, heap->object_set, sizeof heap->object_set);
                    heap->size = 0;
                } else {
                    shm_object_release(&d);
                }
            }
        }
        if (heap->object_id == 0) return nullptr;
        // Grown and mapped through the descriptor kept open: the fault guard
        // grows the file back through it when a client shrinks it.
        if (ftruncate64(heap->object_fd, off64_t(heap->size) + length) != 0) return nullptr;
        auto *mapped = static_cast<uint8_t *>(shm_own_object_map(heap->object_fd, heap->size, length));
        if (!mapped) return nullptr;
        c_shared_heapblk *b = new c_shared_heapblk;
        b->address = mapped;
        b->object_id = heap->object_id;
        b->offset = heap->size;
        b->private_flag = 0;
        b->length = uint16_t(length);
        b->remaining = uint16_t(length);
        heap->size += length;
        heap->append(b);
        return b;
    }
    uint8_t *memory = static_cast<uint8_t *>(mem_try_alloc(length));
    if (!memory) return nullptr;
    c_shared_heapblk *b = new c_shared_heapblk;
    b->address = memory;
    b->private_flag = 1;
    b->length = uint16_t(length);
    b->remaining = uint16_t(length);
    heap->size += length;
    heap->append(b);
    return b;
}

}  // namespace

uint32_t shm_heap_block_length(uint32_t n) {
    uint32_t page = page_size();
    return n < page ? page : page * (n / page + 1);
}

int shm_heap_alloc(c_shared_heapblk_list *heap, uint32_t n, c_shared_heapref *ref, bool private_flag) {
    if (n == 0) {
        ref->shared = 0;
        ref->block = nullptr;
        ref->offset = 0;
        return 1;
    }
    c_strm_lock_guard g(heap->lock);
    c_shared_heapblk *b = heap->last();
    if (!b || b->remaining < n || (b->private_flag != 0) != private_flag) b = block_new(heap, n, private_flag);
    ref->shared = 1;
    ref->block = b;
    if (!b || b->remaining < n) {
        ref->offset = 0;
        return 0;
    }
    ref->offset = b->used;
    b->used = uint16_t(b->used + n);
    b->remaining = uint16_t(b->remaining - n);
    return 1;
}

void shm_heap_free_all(c_shared_heapblk_list *heap) {
    c_strm_lock_guard g(heap->lock);
    while (c_shared_heapblk *b = heap->first()) {
        if (b->private_flag)
            mem_free(b->address);
        else
            shm_own_object_unmap(b->address, b->length);
        delete b;
    }
    // A heap with an object keeps its size: the object's ranges are never
    // handed out twice.
    if (!heap->object_id) heap->size = 0;
}

c_shared_heapblk_list::~c_shared_heapblk_list() {
    shm_heap_free_all(this);
    if (object_id) shm_object_remove_in(object_set, object_id);
    if (object_fd >= 0) close(object_fd);
    object_fd = -1;
    object_id = 0;
}
