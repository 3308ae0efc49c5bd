// Arena heaps: a throw-away allocator for one short-lived job. Pieces are
// carved one after the other out of pinned cache pages (AllocHeapPage); a
// piece is never given back alone; releasing the arena gives every page
// back to the cache at once, newest first. The ordinary heap operations
// turn to the arena when the owner or piece lies in an arena page (marker
// at byte 32, the arena record at 36, the page node {entry, previous node}
// at 40, pieces from 52). A piece header is {requested length, tag}.
// An arena belongs to the one task that runs its job; nothing here locks.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct HeapArena {
    uint32_t current;     // next piece header in the current page (0 before the first page)
    uint32_t bytes_left;  // free bytes after current in the current page
    int32_t page_count;
    uint32_t owner;      // the object the arena serves (kept for its user)
    uint32_t page_list;  // node of the newest page (0 when none)
};

enum : uint32_t { HEAP_ARENA_ERR_TOO_LARGE = 101505 };

void heap_arena_init(HeapArena *arena, const void *owner);
// A new piece of n bytes with the tag. n above heap_arena_max_piece() is
// refused (fatal 101505, nothing written); none for lengths within 11 of
// 2^32 (the rounded size is 0).
void *heap_arena_alloc(HeapArena *arena, uint16_t tag, size_t n);
void heap_arena_free(void *piece);
// A new piece of n bytes (tag 1) holding the start of the old one: at most
// the old piece's own length is copied, never the bytes after it.
void *heap_arena_realloc(HeapArena *arena, void *old, size_t n);
void heap_arena_release(HeapArena *arena);
// The largest request: heap page size - 60.
size_t heap_arena_max_piece();
// The arena whose page holds the address (a pinned cache page carrying
// the marker), or null.
HeapArena *heap_arena_of(const void *address);
// Arenas alive and the cache pages they hold (HeapsCarver, CarverHeapPages).
struct HeapArenaCounters {
    int32_t arenas;
    int32_t pages;
};
HeapArenaCounters heap_arena_counters();
