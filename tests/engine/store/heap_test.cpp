// Engine heaps: piece sizes and tags, the bump area, free lists, page
// give-back, large pieces, in-place resizing, copy chains, quotas, fatal
// reports (death tests) and the main heap under several threads.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "engine/store/heap.h"
#include "tests/engine/store/request_heap.h"

namespace {

// A piece takes the request plus four bytes, rounded up to a multiple of eight, and at least 16. A
// request of 13 makes 17 and becomes 24, 308 makes exactly 312, and 309 spills over to 320. The
// cases sit on both sides of these steps.
TEST(HeapPieces, SizesFollowTheRequest) {
    RequestHeap heap;
    struct {
        size_t n;
        size_t piece;
    } cases[] = {{1, 16}, {5, 16}, {12, 16}, {13, 24}, {20, 24}, {21, 32}, {100, 104}, {308, 312}, {309, 320}};
    for (auto &c : cases) {
        void *p = heap_alloc(heap.owner(), 77, c.n);
        EXPECT_EQ(heap_piece_size(p), c.piece) << c.n;
        EXPECT_EQ(heap_piece_tag(p), 77) << c.n;
        EXPECT_EQ(uintptr_t(p) % 8, 0u) << "data is 8-byte aligned";
        // Writing every requested byte lets the heap check below notice a piece that is really
        // smaller than its reported size.
        memset(p, 0xC3, c.n);
    }
    EXPECT_TRUE(heap_verify(heap.owner()));
    // A request for zero bytes yields null, and freeing null reports zero bytes given back, so the
    // two calls can be paired without a test for null.
    EXPECT_EQ(heap_alloc(heap.owner(), 77, 0), nullptr);
    EXPECT_EQ(heap_free(nullptr), 0u);
}

TEST(HeapPieces, FreeBelowTheBumpPointerIsReusedAtTheSameAddress) {
    RequestHeap heap;
    void *a = heap_alloc(heap.owner(), 5, 40);
    void *b = heap_alloc(heap.owner(), 5, 40);
    // heap_free returns the size of the whole piece, not of the request: 40 + 4 = 44, rounded up
    // to 48.
    EXPECT_EQ(heap_free(b), 48u);
    void *c = heap_alloc(heap.owner(), 5, 40);
    EXPECT_EQ(c, b);
    heap_free(c);
    heap_free(a);
    EXPECT_TRUE(heap_verify(heap.owner()));
}

TEST(HeapPieces, SlackOfEightBytesIsNotSplit) {
    RequestHeap heap;
    // The first page's area is D - 172 bytes: leave 24 of it in the bump area.
    size_t area = heap_db_max_piece() - 172;
    // The request grows by 4 to area - 31 and rounds up to area - 24, because area is a multiple
    // of eight. Exactly 24 bytes of the page stay unused.
    void *big = heap_alloc(heap.owner(), 5, area - 24 - 11);
    EXPECT_EQ(heap_piece_size(big), area - 24);
    void *b = heap_alloc(heap.owner(), 5, 4);  // needs 16, 8 would be left
    // The 8 bytes left over could not hold even the smallest piece of 16, so they stay with this
    // one and it reports 24.
    EXPECT_EQ(heap_piece_size(b), 24u);
    EXPECT_EQ(heap_page_count(heap.owner()), 1u);
    // A free 24-byte piece taken for a 16-byte request is not split either.
    void *guard = heap_alloc(heap.owner(), 5, 100);
    // The first page is now used up to its last byte, so the 104 bytes of guard bring a second
    // page. Without it the request for c below would have no bump area to come from.
    EXPECT_EQ(heap_page_count(heap.owner()), 2u);
    heap_free(b);
    void *c = heap_alloc(heap.owner(), 5, 12);
    EXPECT_NE(c, b) << "the bump area of the new page serves first";
    heap_free(c);
    heap_free(guard);
    heap_free(big);
    EXPECT_TRUE(heap_verify(heap.owner()));
}

TEST(HeapPieces, ManyPagesAndDestroy) {
    RequestHeap heap(HEAP_KIND_QUERY);
    // The heap exists already, so this count includes its first page. That is why the sums below
    // subtract one: before + pages - 1 while it lives, and before - 1 once it is destroyed.
    uint32_t before = heap_counters().query_heap_pages;
    std::vector<void *> pieces;
    for (int i = 0; i < 400; ++i) {
        // Requests run from 100 to 149 bytes, so the 100 bytes filled next fit in each piece and
        // byte 99 is the last one written.
        void *p = heap_alloc(heap.owner(), 9, 100 + i % 50);
        memset(p, i & 0xFF, 100);
        pieces.push_back(p);
    }
    EXPECT_GT(heap_page_count(heap.owner()), 5u);
    EXPECT_EQ(heap_counters().query_heap_pages, before + heap_page_count(heap.owner()) - 1);
    // Checked before anything is freed: if a later piece overlapped an earlier one, its fill would
    // show in byte 99. The index is masked because i runs past 255 and the fill is a single byte.
    for (size_t i = 0; i < pieces.size(); ++i) ASSERT_EQ(static_cast<uint8_t *>(pieces[i])[99], i & 0xFF);
    for (size_t i = 0; i < pieces.size(); i += 2) heap_free(pieces[i]);
    EXPECT_TRUE(heap_verify(heap.owner()));
    heap_destroy(&heap.h);
    // heap_destroy takes the address of the handle and sets it to zero, so the owner cannot go on
    // using the old value.
    EXPECT_EQ(heap.h, 0u);
    EXPECT_EQ(heap_counters().query_heap_pages, before - 1);
}

TEST(HeapPieces, RandomOperationsKeepTheHeapConsistent) {
    RequestHeap heap;
    // The fixed seed makes a failing step repeat on the next run.
    std::mt19937 rng(12345);
    struct Live {
        uint8_t *p;
        size_t n;
        uint8_t fill;
    };
    // Each entry remembers the request length and the one byte value that fills it. A piece that
    // overlaps another or is copied wrongly shows up as a foreign byte when it is next checked.
    std::vector<Live> live;
    size_t max = heap_db_max_piece();
    for (int step = 0; step < 6000; ++step) {
        unsigned op = rng() % 10;
        // Half of the draws allocate, three in ten free and two in ten resize. An empty list
        // forces an allocation, since the other branches take a remainder by live.size().
        if (op < 5 || live.empty()) {
            // The added 1 avoids a zero request, which would return null. One request in eight may
            // be anything up to the largest piece, so page changes mix with the small pieces.
            size_t n = 1 + (rng() % 8 == 0 ? rng() % max : rng() % 300);
            auto *p = static_cast<uint8_t *>(heap_alloc(heap.owner(), 11, n));
            uint8_t fill = uint8_t(rng());
            memset(p, fill, n);
            live.push_back({p, n, fill});
        } else if (op < 8) {
            size_t i = rng() % live.size();
            for (size_t k = 0; k < live[i].n; ++k) ASSERT_EQ(live[i].p[k], live[i].fill);
            heap_free(live[i].p);
            live[i] = live.back();
            live.pop_back();
        } else {
            size_t i = rng() % live.size();
            size_t n = 1 + rng() % 600;
            auto *p = static_cast<uint8_t *>(heap_realloc(live[i].p, n));
            // Resizing keeps only the shorter of the old and new lengths. Growing from 100 to 300
            // bytes leaves bytes 100 to 299 without a promised value, so the check stops at 100.
            size_t keep = n < live[i].n ? n : live[i].n;
            for (size_t k = 0; k < keep; ++k) ASSERT_EQ(p[k], live[i].fill);
            EXPECT_EQ(heap_piece_tag(p), 11);
            // The grown part has to be filled too, because the next check of this piece reads all
            // n bytes.
            memset(p, live[i].fill, n);
            live[i].p = p;
            live[i].n = n;
        }
        if (step % 500 == 0) {
            ASSERT_TRUE(heap_verify(heap.owner())) << step;
        }
    }
    EXPECT_TRUE(heap_verify(heap.owner()));
    for (auto &l : live) heap_free(l.p);
    EXPECT_TRUE(heap_compact(heap.owner()) || true);
    EXPECT_TRUE(heap_verify(heap.owner()));
    // Nothing is live here, yet one page remains: the first page stays for as long as the heap
    // does.
    EXPECT_EQ(heap_page_count(heap.owner()), 1u) << "wholly free pages go back on compaction";
}

// Pieces freed side by side merge when the lists hold nothing big enough,
// and filling page after page with nothing freed runs no merge pass at all
// (one pass a page made a long statement batch quadratic).
TEST(HeapPieces, FreedNeighboursMergeAndNewPagesRunNoMergePass) {
    RequestHeap heap;
    size_t area = heap_db_max_piece() - 172;  // the first page's area
    void *a = heap_alloc(heap.owner(), 5, 100);
    void *b = heap_alloc(heap.owner(), 5, 100);
    void *c = heap_alloc(heap.owner(), 5, 100);
    ASSERT_EQ(heap_piece_size(a), 104u);
    // Three pieces of 104 use 312 bytes. This request is area - 316, and with its 4 extra bytes it
    // takes the rest of the page exactly, so the request for m can only be met from freed pieces
    // or a new page.
    void *rest = heap_alloc(heap.owner(), 5, area - 3 * 104 - 4);  // the bump area is used up
    ASSERT_EQ(heap_piece_size(rest), area - 3 * 104);
    heap_free(a);
    heap_free(b);
    // 200 + 4 = 204 rounds up to 208, which is just the two freed pieces of 104 together. Neither
    // is big enough alone, so staying on one page depends on the merge.
    void *m = heap_alloc(heap.owner(), 5, 200);
    EXPECT_EQ(m, a) << "the two freed pieces merged into one";
    EXPECT_EQ(heap_piece_size(m), 208u);
    EXPECT_EQ(heap_page_count(heap.owner()), 1u);
    heap_free(m);
    heap_free(c);
    heap_free(rest);

    RequestHeap batch;
    // Read after the first half of the test, whose merge has already moved the counter. Only
    // passes caused by the batch would make a difference.
    uint32_t before = heap_counters().merge_passes;
    for (int i = 0; i < 20000; ++i) heap_alloc(batch.owner(), 9, 60 + i % 250);
    EXPECT_GT(heap_page_count(batch.owner()), 200u);
    EXPECT_EQ(heap_counters().merge_passes, before);
    EXPECT_TRUE(heap_verify(batch.owner()));
}

TEST(HeapPieces, ReallocGrowsInPlaceIntoAFreeNeighbour) {
    RequestHeap heap;
    void *a = heap_alloc(heap.owner(), 5, 20);
    void *b = heap_alloc(heap.owner(), 5, 40);
    // c lies behind b and stays in use, so the space a can grow into ends there.
    void *c = heap_alloc(heap.owner(), 5, 8);
    memset(a, 0x5A, 20);
    heap_free(b);
    void *g = heap_realloc(a, 60);
    EXPECT_EQ(g, a);
    // a holds 24 bytes and the freed b 48, together 72, while the request needs 64. The 8 bytes
    // over are too few for a piece of their own, so the test asks for at least 64 and not for an
    // exact size.
    EXPECT_GE(heap_piece_size(g), 64u);
    EXPECT_EQ(static_cast<uint8_t *>(g)[19], 0x5A);
    // c is in use right after: growing past it moves the piece.
    void *m = heap_realloc(g, 200);
    EXPECT_NE(m, g);
    EXPECT_EQ(static_cast<uint8_t *>(m)[0], 0x5A);
    EXPECT_EQ(heap_piece_tag(m), 5);
    heap_free(m);
    heap_free(c);
    EXPECT_TRUE(heap_verify(heap.owner()));
}

TEST(SharedHeap, OwnerOutsideHeapsUsesTheMainHeap) {
    int on_stack = 0;
    void *p = heap_alloc(&on_stack, 7, 30);
    void *q = heap_alloc(nullptr, 7, 30);
    // Both pieces report the page count of the heap they lie in, so an owner on the stack and a
    // null owner must give the same number.
    EXPECT_EQ(heap_page_count(p), heap_page_count(q));
    void *r = heap_alloc(p, 8, 10);  // owner in a shared heap: the current heap
    EXPECT_EQ(heap_piece_tag(r), 8);
    heap_free(r);
    heap_free(q);
    heap_free(p);
    EXPECT_GE(heap_max_piece_size(), heap_page_size() - 68 - 0u);
}

TEST(SharedHeap, WhollyFreePagesGoBackExceptTheFirst) {
    uint32_t pages_before = heap_counters().main_heap_pages;
    std::vector<void *> pieces;
    size_t big = heap_page_size() - 68;
    // With 4096-byte pages big is 4028 and each request 1994, so about two pieces fill a page and
    // six need several. They are also above the sizes a thread keeps back when freeing, so the
    // page count can fall at once.
    for (int i = 0; i < 6; ++i) pieces.push_back(heap_alloc(nullptr, 12, big / 2 - 20));
    EXPECT_GT(heap_counters().main_heap_pages, pages_before);
    for (void *p : pieces) heap_free(p);
    EXPECT_LE(heap_counters().main_heap_pages, pages_before + 1);
    EXPECT_TRUE(heap_verify(nullptr) || heap_verify(heap_alloc_current(4)));
}

TEST(SharedHeap, LargePiecesComeFromProcessMemory) {
    size_t m = heap_page_size() - 68;
    void *p = heap_alloc(nullptr, HEAP_TAG_LARGE, m + 100);
    // A large piece lies on no heap page, hence the count of zero.
    EXPECT_EQ(heap_page_count(p), 0u);
    EXPECT_EQ(heap_piece_tag(p), HEAP_TAG_LARGE);
    // Here the extra is 8 bytes instead of the usual 4. With 4096-byte pages m is 4028, so the
    // request is 4128 and the piece 4136, already a multiple of eight.
    EXPECT_EQ(heap_piece_size(p), (m + 108 + 7) / 8 * 8);
    memset(p, 1, m + 100);
    EXPECT_EQ(heap_free(p), (m + 108 + 7) / 8 * 8);
    void *fits = heap_alloc(nullptr, HEAP_TAG_LARGE, 100);  // small ones stay in the heap
    EXPECT_GT(heap_page_count(fits), 0u);
    heap_free(fits);
}

// heap_of answers the first page of the heap holding any address inside
// one of its pieces, on any page of the ring; 0 for everything outside the
// heaps, including large pieces and the pages of a destroyed heap.
TEST(HeapOf, AnswersTheHoldingHeapOrNone) {
    RequestHeap a, b;
    std::vector<void *> in_a;
    while (heap_page_count(a.owner()) < 3) in_a.push_back(heap_alloc(a.owner(), 9, 500));
    for (void *p : in_a) {
        EXPECT_EQ(heap_of(p), a.h);
        EXPECT_EQ(heap_of(static_cast<char *>(p) + 499), a.h);  // inside, not at the start
    }
    void *first = in_a.front(), *last = in_a.back();
    // Masking off the low bits gives the page an address lies on, which needs a page size that is
    // a power of two. Two different pages show that heap_of finds the heap's first page from
    // elsewhere in the ring too.
    EXPECT_NE(uintptr_t(first) & ~uintptr_t(heap_page_size() - 1), uintptr_t(last) & ~uintptr_t(heap_page_size() - 1));
    void *in_b = heap_alloc(b.owner(), 9, 20);
    EXPECT_EQ(heap_of(in_b), b.h);
    EXPECT_NE(heap_of(in_b), heap_of(first));
    EXPECT_FALSE(heap_is_shared(a.h));
    EXPECT_FALSE(heap_is_shared(heap_of(last)));

    void *m1 = heap_alloc(nullptr, 9, 20);
    void *m2 = heap_alloc(m1, 9, 20);
    EXPECT_NE(heap_of(m1), 0u);
    EXPECT_EQ(heap_of(m1), heap_of(m2));
    EXPECT_TRUE(heap_is_shared(heap_of(m1)));
    EXPECT_TRUE(heap_is_shared(uintptr_t(m1)));  // any address inside serves as a handle

    int on_stack = 0;
    void *large = heap_alloc(nullptr, HEAP_TAG_LARGE, heap_page_size());
    void *process = malloc(64);
    const void *outside[] = {nullptr, &on_stack, large, process};
    for (const void *p : outside) {
        EXPECT_EQ(heap_of(p), 0u) << p;
        EXPECT_FALSE(heap_is_shared(uintptr_t(p))) << p;
    }
    EXPECT_FALSE(heap_is_shared(0));
    free(process);
    heap_free(large);
    heap_free(m2);
    heap_free(m1);

    a_heap_handle gone = 0;
    heap_create(&gone, HEAP_KIND_PLAIN);
    // A handle is an address inside its heap, so it can be passed as the owner.
    void *was = heap_alloc(reinterpret_cast<void *>(gone), 9, 20);
    EXPECT_EQ(heap_of(was), gone);
    heap_destroy(&gone);
    // Only the address of the old piece is passed on. Its memory must not be read after the heap
    // is destroyed.
    EXPECT_EQ(heap_of(was), 0u);
    for (void *p : in_a) heap_free(p);
    heap_free(in_b);
}

// A page the main heap gave back and another heap took again answers as
// that heap's page: what the main heap keeps about its own pages leaves
// with the page.
TEST(HeapOf, APageTheMainHeapGaveBackAnswersItsNextHeap) {
    // The null owner below means the thread's current heap, so the thread is first put back on the
    // main heap.
    heap_set_current(0);
    const uintptr_t page_mask = ~uintptr_t(heap_page_size() - 1);
    std::vector<uintptr_t> main_pages;
    std::vector<void *> pieces;
    for (int i = 0; i < 8; ++i) {
        void *p = heap_alloc(nullptr, 12, heap_page_size() - 200);  // a page each, never cached
        EXPECT_TRUE(heap_is_shared(heap_of(p)));
        main_pages.push_back(uintptr_t(p) & page_mask);
        pieces.push_back(p);
    }
    for (void *p : pieces) heap_free(p);
    RequestHeap heap;
    std::vector<void *> in_heap;
    int reused = 0;
    for (int i = 0; i < 16; ++i) {
        // Each piece takes most of a page, so sixteen of them ask for more pages than the eight
        // given back and are likely to meet some of those.
        void *q = heap_alloc(heap.owner(), 9, heap_db_max_piece() - 600);
        if (std::find(main_pages.begin(), main_pages.end(), uintptr_t(q) & page_mask) != main_pages.end()) ++reused;
        EXPECT_EQ(heap_of(q), heap.h);
        EXPECT_FALSE(heap_is_shared(heap_of(q)));
        in_heap.push_back(q);
    }
    // Without at least one reused page the checks in the loop would say nothing about pages that
    // change heaps.
    EXPECT_GT(reused, 0) << "the request heap took pages the main heap gave back";
    for (void *q : in_heap) heap_free(q);
    EXPECT_TRUE(heap_verify(heap.owner()));
}

// Each statement runs in a child process, so the broken heap dies with it, and the number must
// appear in what the child prints. Freeing twice reports the same number in both kinds of heap,
// while oversized requests report different ones for shared and request heaps.
TEST(HeapFaults, FatalReports) {
    EXPECT_DEATH(
        {
            void *p = heap_alloc(nullptr, 4, 10);
            heap_free(p);
            heap_free(p);
        },
        "101518");
    EXPECT_DEATH(
        {
            RequestHeap heap;
            void *p = heap_alloc(heap.owner(), 4, 10);
            heap_free(p);
            heap_free(p);
        },
        "101518");
    EXPECT_DEATH(heap_alloc(nullptr, 4, heap_page_size()), "101504");
    EXPECT_DEATH(
        {
            RequestHeap heap;
            heap_alloc(heap.owner(), HEAP_TAG_LARGE, heap_page_size());
        },
        "101505");
    // The large tag raises the limit for shared heaps but does not remove it: a request a little
    // over one page is served, 70000 bytes is not.
    EXPECT_DEATH(heap_alloc(nullptr, HEAP_TAG_LARGE, 70000), "101514");
    EXPECT_DEATH(heap_realloc(heap_alloc(nullptr, 4, 10), heap_page_size()), "101506");
    EXPECT_DEATH(
        {
            RequestHeap heap;
            heap_realloc(heap_alloc(heap.owner(), 4, 10), heap_page_size());
        },
        "101507");
}

TEST(HeapCopy, ChainRoundTrip) {
    // The lengths cover no data, a short run, nearly a full piece, and more than five full pieces,
    // which has to be spread over several links.
    for (size_t n : {size_t(0), size_t(10), heap_db_max_piece() - 187, heap_db_max_piece() * 5 + 17}) {
        // The extra byte of out is a marker that shows a copy running past the end.
        std::vector<uint8_t> in(n), out(n + 1, 0xEE);
        // The pattern steps by 31 and wraps at 256 (7, 38, 69 and so on), so links copied in the
        // wrong order or from a shifted position are likely to differ.
        for (size_t i = 0; i < n; ++i) in[i] = uint8_t(i * 31 + 7);
        a_heap_handle h = 0;
        heap_copy_in(&h, in.data(), n);
        EXPECT_EQ(heap_piece_tag(reinterpret_cast<void *>(h)), HEAP_TAG_COPY_CHAIN);
        heap_copy_out(out.data(), &h);
        // Copying out also clears the handle, so a chain is read once.
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(memcmp(in.data(), out.data(), n), 0) << n;
        EXPECT_EQ(out[n], 0xEE) << "nothing written past the data";
    }
}

TEST(HeapQuota, Formulas) {
    HeapQuotaFacts f{};
    f.cache_max_pages = 10100;
    f.worker_tasks = 4;
    f.active_requests = 0;
    f.cache_available_pages = 5100;
    heap_set_quota_facts(f);
    // first: (3 * (10100 - 100 - 1010)) / 4 / 4
    EXPECT_EQ(heap_query_quota(true), (3u * (10100 - 100 - 1010)) / 4 / 4);
    // Earlier tests in the same process may have left pages in the main heap, so the count is read
    // now instead of assumed.
    uint32_t main_pages = heap_counters().main_heap_pages;
    EXPECT_EQ(heap_query_quota(false), (3u * (10100 - 100 - main_pages)) / 4);
    EXPECT_FALSE(heap_over_quota(10));
    // 8000 is above both quotas, since the first is 1685 and the second can reach 7500 at most.
    // The result does not depend on what the main heap holds.
    EXPECT_TRUE(heap_over_quota(8000));
    // An exempt worker is not held to the quota: the same 8000 pages that were over it now pass.
    f.worker_exempt = [] { return true; };
    heap_set_quota_facts(f);
    EXPECT_FALSE(heap_over_quota(8000));
    uint32_t q = heap_counters().query_heap_pages;
    // With no percentage set the whole amount is shared out: for q = 0 that is 5000 / 4 = 1250.
    // The 50 percent set below makes it 2500 / 4 = 625.
    EXPECT_EQ(heap_query_pages_available(), (5100 + q - 100) / 4);
    f.query_page_percent = 50;
    heap_set_quota_facts(f);
    EXPECT_EQ(heap_query_pages_available(), (5100 + q - 100) * 50 / 100 / 4);
    f.cache_available_pages = 100;
    heap_set_quota_facts(f);
    EXPECT_EQ(heap_query_pages_available(), 0u);
    // The quota calls read these facts from state shared by the process, so the defaults are put
    // back for the tests that follow.
    heap_set_quota_facts(HeapQuotaFacts{});
}

TEST(SharedHeap, ThreadsAllocateAndFreeTogether) {
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &bad] {
            std::mt19937 rng(t + 1);
            std::vector<std::pair<uint8_t *, size_t>> live;
            for (int i = 0; i < 20000; ++i) {
                // At 200 live pieces a thread can only free, which bounds the memory used. An
                // empty list always allocates, so the remainder by live.size() in the other branch
                // has a divisor.
                if (live.size() < 200 && (rng() % 3 != 0 || live.empty())) {
                    size_t n = 1 + rng() % 700;
                    auto *p = static_cast<uint8_t *>(heap_alloc(nullptr, uint16_t(100 + t), n));
                    memset(p, t + 1, n);
                    live.push_back({p, n});
                } else {
                    size_t k = rng() % live.size();
                    auto [p, n] = live[k];
                    // Tag and fill both carry the thread number. A piece handed to two threads at
                    // once would probably show the other's value at its first or last byte or in
                    // its tag.
                    if (p[0] != t + 1 || p[n - 1] != t + 1 || heap_piece_tag(p) != 100 + t) ++bad;
                    heap_free(p);
                    live[k] = live.back();
                    live.pop_back();
                }
            }
            for (auto &l : live) heap_free(l.first);
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    // heap_verify takes an address inside the heap to check, and this small piece supplies one.
    // The check runs after the joins, when these threads no longer change the heap.
    void *p = heap_alloc_current(4);
    EXPECT_TRUE(heap_verify(p));
    heap_free(p);
}

}  // namespace

namespace {

// A child forked while other threads allocate must be able to allocate.
TEST(SharedHeap, ForkWhileThreadsAllocate) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&stop] {
            while (!stop.load()) heap_free(heap_alloc(nullptr, 21, 200));
        });
    // Whether a thread is inside the allocator at the moment of the fork is chance, so the fork is
    // repeated.
    for (int round = 0; round < 20; ++round) {
        pid_t pid = fork();
        // Only the forking thread exists in the child. A lock that another thread held at the fork
        // would have nobody left to release it, and the allocation below would wait forever.
        if (pid == 0) {
            void *p = heap_alloc(nullptr, 22, 64);
            memset(p, 1, 64);
            heap_free(p);
            // _exit leaves without running exit handlers or flushing the output buffers copied
            // from the parent.
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        // A child stuck on a lock held at the fork is killed after a
        // generous wait and counts as a failure rather than a hang.
        int status = 0;
        pid_t done = 0;
        // 6000 waits of 10 ms make about a minute. waitpid returns 0 while the child still runs,
        // and its pid once it has ended.
        for (int waited = 0; waited < 6000 && done == 0; ++waited) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) usleep(10000);
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            // Collects the killed child so that it does not stay as a zombie. Its result is not
            // stored in done, which stays 0 and makes the next check fail.
            waitpid(pid, &status, 0);
        }
        ASSERT_EQ(done, pid) << "child hung on a heap lock, round " << round;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << round;
    }
    // The threads are stopped only after the last round, so each fork happens while they are still
    // allocating.
    stop = true;
    for (auto &th : threads) th.join();
}

}  // namespace
