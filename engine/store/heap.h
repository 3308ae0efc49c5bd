// The engine heap allocation interface.
//
// Engine objects and buffers are pieces of a heap: the heap that holds a given
// owner object, or the current connection's heap when no owner is given. Every
// piece carries its size and a numeric tag naming its kind (549 vector storage,
// 599 path texts, 1 miscellaneous, ...). Until the page-resident heaps exist
// the pieces come from process memory with a small header, so callers written
// against this interface keep working when the real heaps arrive.
// Callers do not test for null: a piece that cannot be had ends the process.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Tags used by the platform layer.
enum : uint16_t {
    HEAP_TAG_MISC = 1,
    HEAP_TAG_VECTOR = 549,
    HEAP_TAG_PATH = 599,
};

void *heap_alloc(const void *owner, uint16_t tag, size_t size);
void *heap_new(const void *owner, uint16_t tag, size_t size);
// Frees a piece into its heap and answers its size; freeing a piece twice is
// internal error 101518 (the process ends).
size_t heap_free(void *piece);
size_t heap_delete(void *piece);
// Grows or shrinks a piece (none allocates with tag HEAP_TAG_MISC); the tag and
// heap stay. A size the heap cannot give is internal error 101506 or 101507.
void *heap_realloc(void *piece, size_t size);
// The size and tag a piece was given.
size_t heap_piece_size(const void *piece);
uint16_t heap_piece_tag(const void *piece);
// The largest piece a heap page can give, process-wide (cache page size less
// 60 bytes once the cache exists; set at start-up).
size_t heap_max_piece_size();
void heap_set_max_piece_size(size_t size);

// Base class of objects that live in a heap: operator new takes a piece of the
// current connection's heap (tag 1) and the deleting destructor frees it.
class HeapObject {
public:
    virtual ~HeapObject() = default;
    static void *operator new(size_t size) { return heap_new(nullptr, HEAP_TAG_MISC, size); }
    static void operator delete(void *p) { heap_delete(p); }
};
