// Process-memory heap pieces behind the engine heap interface.
//
// Each piece is preceded by a 16-byte header: a live or freed magic word, the
// tag and the size. The header keeps the payload 8-byte aligned on i386 and
// lets heap_free() tell a double free from a first one while the memory has
// not been reused. Internal errors end the process with their number.
#include "engine/store/heap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

constexpr uint32_t kLive = 0x48454150;   // "HEAP"
constexpr uint32_t kFreed = 0x46524545;  // "FREE"

struct PieceHeader {
    uint32_t magic;
    uint16_t tag;
    uint16_t pad;
    uint32_t size;
    uint32_t pad2;
};
static_assert(sizeof(PieceHeader) == 16, "piece header keeps 8-byte alignment");

// Page size 4096 less 60 until the cache sets its own.
std::atomic<size_t> g_max_piece{4096 - 60};

[[noreturn]] void heap_internal_error(unsigned number, const char *text) {
    fprintf(stderr, "*** Internal error %u: %s\n", number, text);
    abort();
}

PieceHeader *header_of(const void *piece) {
    return reinterpret_cast<PieceHeader *>(const_cast<char *>(static_cast<const char *>(piece)) -
                                           sizeof(PieceHeader));
}

void *piece_alloc(uint16_t tag, size_t size) {
    if (size > 0x7FFFFFF0u)
        heap_internal_error(101506, "Allocation size too large");
    auto *h = static_cast<PieceHeader *>(malloc(sizeof(PieceHeader) + size));
    if (h == nullptr)
        heap_internal_error(101507, "Out of heap memory");
    h->magic = kLive;
    h->tag = tag;
    h->pad = 0;
    h->size = uint32_t(size);
    h->pad2 = 0;
    return h + 1;
}

}  // namespace

void *heap_alloc(const void *, uint16_t tag, size_t size) { return piece_alloc(tag, size); }
void *heap_new(const void *, uint16_t tag, size_t size) { return piece_alloc(tag, size); }

size_t heap_free(void *piece) {
    if (piece == nullptr)
        return 0;
    PieceHeader *h = header_of(piece);
    if (h->magic != kLive)
        heap_internal_error(101518, "Freeing a heap piece that is not allocated");
    size_t size = h->size;
    h->magic = kFreed;
    free(h);
    return size;
}

size_t heap_delete(void *piece) { return heap_free(piece); }

void *heap_realloc(void *piece, size_t size) {
    if (piece == nullptr)
        return piece_alloc(HEAP_TAG_MISC, size);
    PieceHeader *h = header_of(piece);
    if (h->magic != kLive)
        heap_internal_error(101518, "Re-allocating a heap piece that is not allocated");
    if (size > 0x7FFFFFF0u)
        heap_internal_error(101506, "Allocation size too large when re-allocating memory");
    auto *n = static_cast<PieceHeader *>(realloc(h, sizeof(PieceHeader) + size));
    if (n == nullptr)
        heap_internal_error(101507, "Allocation size too large when re-allocating memory");
    n->size = uint32_t(size);
    return n + 1;
}

size_t heap_piece_size(const void *piece) { return header_of(piece)->size; }
uint16_t heap_piece_tag(const void *piece) { return header_of(piece)->tag; }
size_t heap_max_piece_size() { return g_max_piece.load(std::memory_order_relaxed); }
void heap_set_max_piece_size(size_t size) { g_max_piece.store(size, std::memory_order_relaxed); }
