// Arena heaps: pieces carved from pinned cache pages, the ordinary heap
// operations turned to the arena, the limit refused before anything is
// written, realloc copying only the old piece, and the counters back to
// their base after the release.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "engine/store/cache_create.h"
#include "engine/store/heap.h"
#include "engine/store/heap_arena.h"
#include "engine/store/page_cache.h"
#include "tests/utils/tasking/tasking_helpers.h"
#include "utils/tasking/task.h"

namespace {

// Runs arena heaps on a real page cache that is created for each test and destroyed after it.
// SetUp gives the thread a task, creates the cache and then starts the arena, which gets its first
// page with the first allocation. TearDown goes the other way: it releases the arena, compares the
// counters with their base, checks that no page is still pinned and only then destroys the cache,
// whose pages hold the pieces. A test that releases the arena itself must set released_.
class Arena : public ::testing::Test {
protected:
    void SetUp() override {
        tsk_current_or_adopt();
        ASSERT_NE(cache_create(4096, 160), nullptr);
        ASSERT_EQ(heap_page_size(), 4096u);
        // Taken before heap_arena_init, so that the arena itself is part of the difference
        // TearDown expects to vanish.
        base_ = heap_arena_counters();
        heap_arena_init(&arena_, this);
    }
    void TearDown() override {
        if (!released_) heap_arena_release(&arena_);
        HeapArenaCounters now = heap_arena_counters();
        EXPECT_EQ(now.arenas, base_.arenas);
        EXPECT_EQ(now.pages, base_.pages);
        EXPECT_EQ(g_cache_impl->counters.pinned, 0u) << "every page went back";
        cache_destroy();
    }
    // Clears the low 12 bits, which gives the page start only because cache pages are 4096 bytes
    // and aligned to that size.
    static uintptr_t page_of(const void *p) { return uintptr_t(p) & ~uintptr_t(4095); }
    HeapArena arena_;
    HeapArenaCounters base_{};
    bool released_ = false;
};

TEST_F(Arena, PiecesAreCarvedBackToBackFromPinnedPages) {
    EXPECT_EQ(arena_.page_count, 0);
    void *first = heap_arena_alloc(&arena_, 1, 1);
    EXPECT_EQ(arena_.page_count, 1);
    EXPECT_EQ(uintptr_t(first) - page_of(first), 56u) << "the first data lies at byte 56";
    EXPECT_EQ(g_cache_impl->counters.pinned, 1u);
    // The owner routes the ordinary allocation to the arena.
    void *zero = heap_arena_alloc(&arena_, 5, 0);
    // The first piece starts at byte 56 and this one at 64: one data byte and everything kept in
    // front of the next piece fit into 8 bytes.
    EXPECT_EQ(uintptr_t(zero) - uintptr_t(first), 8u);
    EXPECT_EQ(heap_piece_size(zero), 0u);
    void *p = heap_alloc(first, 77, 100);
    EXPECT_EQ(heap_arena_of(p), &arena_);
    EXPECT_EQ(heap_piece_tag(p), 77);
    EXPECT_EQ(uintptr_t(p) % 8, 0u);
    EXPECT_EQ(heap_owner_page_count(first), 1u);
    // Freeing does nothing, twice is no error.
    HeapArena before = arena_;
    EXPECT_EQ(heap_free(p), 0u);
    EXPECT_EQ(heap_free(p), 0u);
    EXPECT_EQ(memcmp(&before, &arena_, sizeof arena_), 0);
    // The largest piece takes a fresh page and ends 4 bytes short of it.
    void *big = heap_arena_alloc(&arena_, 1, heap_arena_max_piece());
    EXPECT_EQ(arena_.page_count, 2);
    EXPECT_EQ(arena_.bytes_left, 4u);
    memset(big, 0xEE, heap_arena_max_piece());
    EXPECT_EQ(heap_owner_page_count(big), 2u);
    EXPECT_EQ(g_cache_impl->counters.pinned, 2u);
}

TEST_F(Arena, ReallocCopiesTheOldPieceOnlyAndTagsOne) {
    char *a = static_cast<char *>(heap_arena_alloc(&arena_, 9, 10));
    memcpy(a, "0123456789", 10);
    char *after = static_cast<char *>(heap_arena_alloc(&arena_, 9, 16));
    // This piece follows the old one in the page, so copying 40 bytes and not 10 would carry an
    // 'X' into the new piece.
    memset(after, 'X', 16);
    char *b = static_cast<char *>(heap_realloc(a, 40));
    EXPECT_NE(b, a);
    EXPECT_EQ(heap_piece_tag(b), 1);
    EXPECT_EQ(memcmp(b, "0123456789", 10), 0);
    for (int i = 10; i < 40; ++i) EXPECT_NE(b[i], 'X') << "bytes after the old piece are not copied, at " << i;
    char *c = static_cast<char *>(heap_realloc(b, 4));  // smaller: still a new piece
    EXPECT_NE(c, b);
    EXPECT_EQ(heap_piece_tag(c), 1);
    EXPECT_EQ(memcmp(c, "0123", 4), 0);
    EXPECT_EQ(memcmp(a, "0123456789", 10), 0) << "the old piece stays";
}

TEST_F(Arena, ManyPiecesAcrossPagesKeepTheirData) {
    std::vector<std::pair<uint8_t *, uint32_t>> pieces;
    for (uint32_t i = 0; i < 2000; ++i) {
        // Sizes run through 0 to 299, each once in 300 rounds, with empty pieces among them. Six
        // full cycles alone hold 269100 bytes, so at least 66 pages are used, well within the
        // cache's 160.
        uint32_t n = (i * 37) % 300;
        auto *p = static_cast<uint8_t *>(heap_arena_alloc(&arena_, 1, n));
        memset(p, uint8_t(i), n);
        pieces.push_back({p, n});
    }
    EXPECT_GT(arena_.page_count, 10);
    for (uint32_t i = 0; i < pieces.size(); ++i)
        for (uint32_t k = 0; k < pieces[i].second; ++k) ASSERT_EQ(pieces[i].first[k], uint8_t(i));
    heap_arena_release(&arena_);
    released_ = true;
}

TEST_F(Arena, APieceAboveTheLimitIsRefusedBeforeAnythingIsWritten) {
    void *p = heap_arena_alloc(&arena_, 1, 8);
    HeapArena before = arena_;
    EXPECT_DEATH(heap_arena_alloc(&arena_, 1, heap_arena_max_piece() + 1), "101505");
    EXPECT_EQ(memcmp(&before, &arena_, sizeof arena_), 0);
    // A size this close to the end of the 32-bit range is answered with null, unlike the piece one
    // byte above the limit, which ends the process.
    EXPECT_EQ(heap_arena_alloc(&arena_, 1, size_t(0xFFFFFFF8u)), nullptr);
    (void)p;
}

}  // namespace
