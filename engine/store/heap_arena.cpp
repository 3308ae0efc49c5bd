// Arena heaps (heap_arena.h).
#include "engine/store/heap_arena.h"

#include <string.h>

#include <atomic>

#include "engine/store/heap.h"
#include "engine/store/page_cache.h"
#include "utils/messages/err_assertion.h"

namespace {

// Carves pieces one after another out of pinned cache pages that hang on a HeapArena record.
// heap_arena_alloc calls take_page when the current page is short, and heap_arena_release walks
// the same page list to hand the pages back. Each page also carries the marker and the record's
// address, so heap_arena_of can get from a bare address to its arena. The record has no lock; only
// the two process-wide counters are atomic.
enum : uint32_t { A_MARKER = 32, A_RECORD = 36, A_NODE = 40, A_FIRST_PIECE = 52 };

// The marker: the address of a static word that is never page aligned
// (4 bytes into an 8-byte aligned pair), so it cannot be the ring link
// that other heap pages keep at byte 32.
alignas(8) const uint32_t kMarkerWords[2] = {0, 0};
uint32_t marker() { return uint32_t(uintptr_t(&kMarkerWords[1])); }

std::atomic<int32_t> g_arenas{0}, g_pages{0};

inline uint32_t &w32(uintptr_t page, uint32_t off) { return *reinterpret_cast<uint32_t *>(page + off); }

uint32_t page_bytes() { return heap_page_size(); }

void take_page(HeapArena *a) {
    CacheInfo *entry = nullptr;
    auto page = uintptr_t(g_cache->AllocHeapPage(&entry));
    g_pages.fetch_add(1, std::memory_order_relaxed);
    w32(page, A_MARKER) = marker();
    w32(page, A_RECORD) = uint32_t(uintptr_t(a));
    uintptr_t node = page + A_NODE;
    w32(node, 0) = uint32_t(uintptr_t(entry));
    w32(node, 4) = a->page_list;
    a->page_list = uint32_t(node);
    // Any room left in the previous page is given up here, since current and bytes_left describe
    // the newest page alone.
    a->current = uint32_t(page + A_FIRST_PIECE);
    a->bytes_left = page_bytes() - A_FIRST_PIECE;
    a->page_count++;
}

}  // namespace

// With 4096-byte pages, 4044 bytes follow offset 52. A request of 4036 rounds to 4040 and fits;
// 4037 would round to 4048.
size_t heap_arena_max_piece() { return page_bytes() - 60; }

void heap_arena_init(HeapArena *a, const void *owner) {
    a->current = 0;
    // Zero bytes left makes the first allocation take a page, so an unused arena holds none.
    a->bytes_left = 0;
    a->page_count = 0;
    a->owner = uint32_t(uintptr_t(owner));
    a->page_list = 0;
    g_arenas.fetch_add(1, std::memory_order_relaxed);
}

void *heap_arena_alloc(HeapArena *a, uint16_t tag, size_t n) {
    // A piece longer than a fresh page holds would be written past the page.
    if (n > heap_arena_max_piece()) {
        // A 32-bit n from 0xFFFFFFF5 to 0xFFFFFFFC wraps to a rounded size of 0 and is answered
        // with null, without the assertion.
        if (uint32_t((n + 11) & ~size_t(7)) == 0) return nullptr;
        err_assertion(1, HEAP_ARENA_ERR_TOO_LARGE, "Memory allocation size too large");
        return nullptr;
    }
    // Adds the 4-byte header and rounds up to 8: n = 4 takes 8 bytes, n = 5 takes 16. Headers
    // start at offset 52, so data starts at 56 and stays 8-byte aligned.
    uint32_t s = uint32_t(n + 11) & ~7u;
    if (a->bytes_left < s) take_page(a);
    uintptr_t at = a->current;
    a->current += s;
    a->bytes_left -= s;
    auto *h = reinterpret_cast<uint16_t *>(at);
    h[0] = uint16_t(n);
    h[1] = tag;
    return reinterpret_cast<void *>(at + 4);
}

void heap_arena_free(void *) {}

void *heap_arena_realloc(HeapArena *a, void *old, size_t n) {
    void *d = heap_arena_alloc(a, HEAP_TAG_MISC, n);
    if (d && old) {
        // The old piece's own length, never what lies after it in its page.
        size_t had = reinterpret_cast<const uint16_t *>(old)[-2];
        memcpy(d, old, n < had ? n : had);
    }
    return d;
}

void heap_arena_release(HeapArena *a) {
    for (uintptr_t node = a->page_list; node != 0;) {
        // The node lies inside the page being freed, so the link must be read first.
        uintptr_t next = w32(node, 4);
        g_cache->FreeHeapPage(reinterpret_cast<CacheInfo *>(uintptr_t(w32(node, 0))));
        node = next;
    }
    // The record keeps its old page list and counts; it needs heap_arena_init before it is used
    // again.
    g_arenas.fetch_sub(1, std::memory_order_relaxed);
    g_pages.fetch_sub(a->page_count, std::memory_order_relaxed);
}

HeapArena *heap_arena_of(const void *address) {
    CacheImpl *c = g_cache_impl;
    if (c == nullptr || address == nullptr) return nullptr;
    auto a = uintptr_t(address), base = uintptr_t(c->image_base);
    if (a < base || a >= base + c->image_bytes) return nullptr;
    uintptr_t page = base + ((a - base) & ~uintptr_t(c->page_size - 1));
    if (w32(page, A_MARKER) != marker()) return nullptr;
    auto *entry = reinterpret_cast<CacheInfo *>(uintptr_t(w32(page, A_NODE)));
    // Matching marker bytes alone prove nothing, as release does not wipe them. The entry named in
    // the page must also be a real one, point back to this page and still be pinned.
    if (!cache_is_entry(entry) || uintptr_t(entry->image) != page || entry->state != CACHE_STATE_PINNED)
        return nullptr;
    return reinterpret_cast<HeapArena *>(uintptr_t(w32(page, A_RECORD)));
}

HeapArenaCounters heap_arena_counters() {
    return HeapArenaCounters{g_arenas.load(std::memory_order_relaxed), g_pages.load(std::memory_order_relaxed)};
}
