// Worker heaps, the page directory and heap pages taken from the page cache:
// threads allocating in their own worker heaps and freeing each other's
// pieces; directories that stay exact while pages come and go (a second
// block allocated when the 236th page arrives); pinned cache pages that the
// clock sweep never replaces while other pages stream through the cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/cache_create.h"
#include "engine/store/cache_read.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/heap.h"
#include "engine/store/page_cache.h"
#include "tests/engine/store/request_heap.h"
#include "tests/support/test_database.h"
#include "tests/support/test_files.h"
#include "utils/tasking/task.h"

namespace {

TEST(WorkerHeaps, PiecesWithoutOwnerGoToTheRunningWorkersHeap) {
    a_heap_handle main = heap_current();
    a_heap_handle worker = heap_create_worker_heap();
    ASSERT_NE(worker, 0u);
    EXPECT_TRUE(heap_is_shared(worker));
    EXPECT_NE(worker, main);
    heap_set_current(worker);
    EXPECT_EQ(heap_current(), worker);
    void *p = heap_alloc(nullptr, 7, 40);
    void *q = heap_alloc(heap_alloc_current(8), 7, 40);  // owner in a shared heap: the current heap
    EXPECT_EQ(heap_of(p), worker);
    EXPECT_EQ(heap_of(q), worker);
    EXPECT_EQ(heap_owner_page_count(p), 0u) << "shared heaps are not charged to an owner";
    RequestHeap request;
    void *r = heap_alloc(request.owner(), 7, 40);
    EXPECT_EQ(heap_of(r), request.h) << "an owner in a request heap keeps its heap";
    EXPECT_EQ(heap_owner_page_count(r), 1u);
    heap_set_current(request.h);  // not shared: the main heap again
    EXPECT_EQ(heap_current(), main);
    heap_set_current(0);
    heap_free(p);
    heap_free(q);
    heap_free(r);
    EXPECT_TRUE(heap_verify(reinterpret_cast<void *>(worker)));
}

TEST(WorkerHeaps, ThreadsAllocateInTheirHeapsAndFreeEachOthersPieces) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    std::vector<a_heap_handle> heaps(kThreads);
    std::mutex handoff_lock;
    std::vector<void *> handoff;  // pieces one thread allocated and another frees
    std::atomic<int> wrong_heap{0}, damaged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            heaps[t] = heap_create_worker_heap();
            heap_set_current(heaps[t]);
            std::mt19937 rng(991 + t);
            std::vector<std::pair<uint8_t *, size_t>> mine;
            for (int i = 0; i < kRounds; ++i) {
                size_t n = 1 + rng() % 700;
                auto *p = static_cast<uint8_t *>(heap_alloc(nullptr, uint16_t(40 + t), n));
                if (heap_of(p) != heaps[t]) wrong_heap.fetch_add(1);
                memset(p, 0x30 + t, n);
                mine.emplace_back(p, n);
                if (rng() % 3 == 0) {
                    std::lock_guard<std::mutex> g(handoff_lock);
                    handoff.push_back(mine.back().first);
                    mine.pop_back();
                }
                if (mine.size() > 50 || rng() % 4 == 0) {
                    size_t k = rng() % mine.size();
                    for (size_t b = 0; b < mine[k].second; b += 37)
                        if (mine[k].first[b] != 0x30 + t) damaged.fetch_add(1);
                    heap_free(mine[k].first);
                    mine[k] = mine.back();
                    mine.pop_back();
                }
                void *other = nullptr;
                {
                    std::lock_guard<std::mutex> g(handoff_lock);
                    if (!handoff.empty() && rng() % 2 == 0) {
                        other = handoff.back();
                        handoff.pop_back();
                    }
                }
                if (other != nullptr) heap_free(other);  // often a piece of another worker's heap
            }
            for (auto &m : mine) heap_free(m.first);
            heap_set_current(0);
        });
    }
    for (auto &th : threads) th.join();
    for (void *p : handoff) heap_free(p);
    EXPECT_EQ(wrong_heap.load(), 0);
    EXPECT_EQ(damaged.load(), 0);
    for (a_heap_handle h : heaps) {
        EXPECT_TRUE(heap_verify(reinterpret_cast<void *>(h)));
        EXPECT_EQ(heap_page_count(reinterpret_cast<void *>(h)), 1u) << "wholly free pages went back";
    }
    heap_compact(nullptr);  // walks the main heap and every worker heap
    for (a_heap_handle h : heaps) EXPECT_TRUE(heap_verify(reinterpret_cast<void *>(h)));
}

// Fills one page per piece: a piece of nearly a page cannot share it.
void *page_piece(a_heap_handle h) { return heap_alloc(reinterpret_cast<void *>(h), 21, heap_db_max_piece() - 600); }

void expect_directory_exact(a_heap_handle *h, const std::vector<void *> &live) {
    for (void *p : live) {
        HeapPieceLocation at = heap_piece_location(p);
        ASSERT_EQ(heap_piece_address(at.page_index, at.offset, h), p) << at.page_index << "/" << at.offset;
    }
    // Entry i is the page of index i, the counts add up to the page count.
    uint32_t total = 0, blocks = 0;
    for (const uint32_t *b = heap_page_directory(h); b != nullptr;
         b = reinterpret_cast<const uint32_t *>(uintptr_t(b[1]))) {
        total += b[0];
        ++blocks;
    }
    EXPECT_EQ(total, heap_page_count(reinterpret_cast<void *>(*h)));
    EXPECT_GE(blocks, total / 235 + 1) << "room for the next page";
}

// Main-heap pieces freed by a thread wait in that thread's cache for reuse:
// they must never be handed out smaller than asked, must not count as bytes
// in use nor show in a walk of the heap, must still be caught when freed
// twice, and must go back to the heap when their thread ends, whichever
// thread allocated them.
TEST(MainHeapCache, PiecesComeBackWholeAndGoBackWithTheirThread) {
    heap_set_current(0);
    uint32_t bytes_before = heap_counters().main_heap_bytes;
    // Every size through the cached range, twice, so the second round is
    // served from the pieces the first one freed.
    for (int round = 0; round < 2; ++round) {
        std::vector<void *> pieces;
        for (size_t n = 1; n <= 1100; n += 3) {
            auto *p = static_cast<uint8_t *>(heap_alloc(nullptr, 21, n));
            ASSERT_GE(heap_piece_size(p), n + 4) << n;
            ASSERT_EQ(heap_piece_tag(p), 21);
            memset(p, 0x5a, n);
            pieces.push_back(p);
        }
        for (void *p : pieces) heap_free(p);
    }
    EXPECT_EQ(heap_counters().main_heap_bytes, bytes_before) << "cached pieces are not bytes in use";
    int seen = 0;
    void *probe = heap_alloc_current(8);
    heap_for_each_piece(
        probe,
        [](void *piece, void *user) {
            if (heap_piece_tag(piece) == 21) ++*static_cast<int *>(user);
            return 1;
        },
        &seen);
    EXPECT_EQ(seen, 0) << "a walk of the heap skips cached pieces";
    heap_free(probe);

    // Pieces of one thread freed by eight others that then end: the heap
    // holds no more than it did before and stays consistent.
    constexpr int kThreads = 8, kEach = 400;
    std::vector<void *> made(kThreads * kEach);
    std::mt19937 rng(7);
    for (auto &p : made) p = heap_alloc(nullptr, 22, 1 + rng() % 1000);
    uint32_t pages_with_pieces = heap_counters().main_heap_pages;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            std::mt19937 r(t);
            std::vector<void *> own;
            for (int i = 0; i < kEach; ++i) {
                heap_free(made[t * kEach + i]);
                own.push_back(heap_alloc(nullptr, 23, 1 + r() % 1000));
                if (own.size() > 50) {
                    heap_free(own.front());
                    own.erase(own.begin());
                }
            }
            for (void *p : own) heap_free(p);
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(heap_counters().main_heap_bytes, bytes_before) << "every piece of the ended threads went back";
    EXPECT_LE(heap_counters().main_heap_pages, pages_with_pieces);
    probe = heap_alloc_current(8);
    EXPECT_TRUE(heap_verify(probe));
    heap_free(probe);
    heap_compact(nullptr);
}

// Pieces of the main heap stamped through their whole body by the thread
// that holds them, churned by many threads at once, some handed to another
// thread to free: a piece handed to two holders at once shows as a broken
// stamp, a piece dropped on the way stays behind as a cached piece or a
// page, and a piece given back twice breaks the heap or its byte count.
int cached_pieces_in_main_heap() {
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    heap_dump_text(nullptr, out, 1);
    fclose(out);
    int n = 0;
    for (const char *at = text; (at = strstr(at, ",fffe:")) != nullptr; ++at) ++n;
    free(text);
    return n;
}

TEST(MainHeapCache, ChurnAcrossThreadsLosesAndSharesNoPiece) {
    heap_set_current(0);
    heap_compact(nullptr);
    const uint32_t bytes_before = heap_counters().main_heap_bytes;
    const uint32_t pages_before = heap_counters().main_heap_pages;
    constexpr int kThreads = 6, kSteps = 40000, kLive = 64;
    struct Held {
        uint32_t *p;
        size_t words;
        uint32_t stamp;
    };
    std::mutex handoff_lock;
    std::vector<Held> handoff;
    std::atomic<int> broken{0};
    auto stamp = [](const Held &h) {
        for (size_t i = 0; i < h.words; ++i) h.p[i] = h.stamp + uint32_t(i);
    };
    auto check_and_free = [&broken](const Held &h) {
        for (size_t i = 0; i < h.words; ++i)
            if (h.p[i] != h.stamp + uint32_t(i)) {
                broken.fetch_add(1);
                break;
            }
        if (heap_piece_tag(h.p) != 24 || heap_piece_size(h.p) < h.words * 4 + 4) broken.fetch_add(1);
        heap_free(h.p);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            std::vector<Held> live;
            uint32_t seq = 0;
            for (int step = 0; step < kSteps; ++step) {
                if (live.size() >= kLive) {
                    size_t k = rng() % live.size();
                    Held h = live[k];
                    live[k] = live.back();
                    live.pop_back();
                    if (rng() % 4 == 0) {
                        // Another thread frees it: it lands in that thread's cache.
                        std::lock_guard<std::mutex> g(handoff_lock);
                        handoff.push_back(h);
                    } else {
                        check_and_free(h);
                    }
                }
                if (rng() % 4 == 0) {
                    Held other{nullptr, 0, 0};
                    {
                        std::lock_guard<std::mutex> g(handoff_lock);
                        if (!handoff.empty()) {
                            other = handoff.back();
                            handoff.pop_back();
                        }
                    }
                    if (other.p != nullptr) check_and_free(other);
                }
                // Mostly the cached range, some pieces above it.
                size_t n = rng() % 16 == 0 ? 1025 + rng() % 1500 : 4 + rng() % 1021;
                Held h{static_cast<uint32_t *>(heap_alloc(nullptr, 24, n)), n / 4, uint32_t(t) << 28 | (++seq << 12)};
                stamp(h);
                live.push_back(h);
            }
            for (const Held &h : live) check_and_free(h);
        });
    for (auto &th : threads) th.join();
    for (const Held &h : handoff) check_and_free(h);
    handoff.clear();
    heap_compact(nullptr);
    EXPECT_EQ(broken.load(), 0) << "a piece was held by two threads at once";
    EXPECT_EQ(heap_counters().main_heap_bytes, bytes_before);
    EXPECT_EQ(cached_pieces_in_main_heap(), 0) << "every cached piece went back to the heap";
    EXPECT_LE(heap_counters().main_heap_pages, pages_before + 1) << "wholly free pages went back";
    void *probe = heap_alloc_current(8);
    EXPECT_TRUE(heap_verify(probe));
    heap_free(probe);
}

TEST(MainHeapCache, ACachedPieceFreedAgainIsCaught) {
    EXPECT_DEATH(
        {
            heap_set_current(0);
            void *p = heap_alloc(nullptr, 4, 200);
            heap_free(p);  // kept in this thread's cache
            heap_free(p);
        },
        "101518");
}

TEST(HeapDirectory, LocationsRoundTripWhilePagesComeAndGo) {
    RequestHeap heap;
    void *on_first = heap_alloc(heap.owner(), 5, 30);
    std::vector<void *> live;
    for (int i = 0; i < 20; ++i) live.push_back(page_piece(heap.h));
    ASSERT_NE(heap_page_directory(&heap.h), nullptr);
    EXPECT_EQ(heap_piece_location(on_first).page_index, 0u);
    live.push_back(on_first);
    expect_directory_exact(&heap.h, live);
    // Giving pages back renumbers the pages after them.
    for (size_t i = 0; i < 20; i += 3) {
        heap_free(live[i]);
        live[i] = nullptr;
    }
    live.erase(std::remove(live.begin(), live.end(), nullptr), live.end());
    expect_directory_exact(&heap.h, live);
    for (int i = 0; i < 5; ++i) live.push_back(page_piece(heap.h));
    expect_directory_exact(&heap.h, live);
    EXPECT_TRUE(heap_verify(heap.owner()));

    HeapPieceLocation none = heap_piece_location(nullptr);
    EXPECT_EQ(none.page_index, 0u);
    EXPECT_EQ(none.offset, 0u);
    EXPECT_EQ(heap_piece_address(0, 0, &heap.h), nullptr);
    EXPECT_EQ(heap_piece_address(9999, 64, &heap.h), nullptr);
    a_heap_handle main = heap_current();
    EXPECT_EQ(heap_page_directory(&main), nullptr) << "shared heaps keep no directory";
}

TEST(HeapDirectory, The236thPageBringsTheSecondBlockAtOnce) {
    RequestHeap heap;
    ASSERT_NE(heap_page_directory(&heap.h), nullptr);
    std::vector<void *> live;
    auto blocks = [&] {
        uint32_t n = 0;
        for (const uint32_t *b = heap_page_directory(&heap.h); b;
             b = reinterpret_cast<const uint32_t *>(uintptr_t(b[1])))
            ++n;
        return n;
    };
    while (heap_page_count(heap.owner()) < 235) live.push_back(page_piece(heap.h));
    EXPECT_EQ(blocks(), 2u) << "the full first block has its successor already";
    while (heap_page_count(heap.owner()) < 480) live.push_back(page_piece(heap.h));
    EXPECT_EQ(blocks(), 3u);
    expect_directory_exact(&heap.h, live);
    for (size_t i = 0; i < live.size(); i += 2) heap_free(live[i]);
    std::vector<void *> kept;
    for (size_t i = 1; i < live.size(); i += 2) kept.push_back(live[i]);
    expect_directory_exact(&heap.h, kept);
    EXPECT_TRUE(heap_verify(heap.owner()));
}

TEST(HeapDirectory, ThreadsEachKeepTheirHeapsDirectoryExact) {
    constexpr int kThreads = 4;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(77 + t);
            for (int round = 0; round < 3; ++round) {
                RequestHeap heap(t % 2 ? HEAP_KIND_QUERY : HEAP_KIND_PLAIN);
                heap_page_directory(&heap.h);
                std::vector<void *> live;
                for (int i = 0; i < 600; ++i) {
                    if (live.empty() || rng() % 3 != 0) {
                        size_t n = rng() % 5 == 0 ? heap_db_max_piece() - 100 : 1 + rng() % 900;
                        live.push_back(heap_alloc(heap.owner(), 9, n));
                    } else {
                        size_t k = rng() % live.size();
                        heap_free(live[k]);
                        live[k] = live.back();
                        live.pop_back();
                    }
                }
                for (void *p : live) {
                    HeapPieceLocation at = heap_piece_location(p);
                    if (heap_piece_address(at.page_index, at.offset, &heap.h) != p) bad.fetch_add(1);
                }
                if (!heap_verify(heap.owner())) bad.fetch_add(1000);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

// Heap pages from the cache: a small cache over a file of marked pages.
class HeapCachePages : public ::testing::Test {
protected:
    static constexpr uint32_t kPageSize = 4096;
    static constexpr uint32_t kFilePages = 48;
    static constexpr uint32_t kDb = 5;

    void SetUp() override {
        ASSERT_EQ(heap_page_size(), kPageSize);
        tsk_current_or_adopt();
        dir_ = scratch_dir_in("heap_cache", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        test_db_settings(&settings_, 0x4e40);
        test_db_record(&db_, &settings_, kDb, dir_);
        file_ = new DatabaseFile(&db_, 0);
        ASSERT_FALSE(osf_failed(file_->Open("heapcache.odb", O_RDWR | O_CREAT, dir_.c_str(), nullptr)));
        ASSERT_TRUE(file_->Grow(kFilePages, true));
        std::vector<uint8_t> page(kPageSize);
        for (uint32_t i = 0; i < kFilePages; ++i) {
            page_format(page.data(), kPageSize, i, PAGE_USAGE_TABLE, true);
            page[100] = uint8_t(i * 5);
            ASSERT_TRUE(file_->WritePage(i, page.data()));
        }
        ASSERT_NE(cache_create(kPageSize, 16), nullptr);
        cache_register_file(file_, false);
        ASSERT_TRUE(heap_attach_cache(g_cache_impl));
    }
    void TearDown() override {
        bool detached = heap_detach_cache();
        EXPECT_TRUE(detached) << "every cache heap page went back";
        cache_forget_file(file_);
        file_->Close(true);
        delete file_;
        if (detached) cache_destroy();  // else heap pieces would point into freed images
    }
    std::string dir_;
    HeaderSettings settings_;
    DbFileDatabase db_;
    DatabaseFile *file_ = nullptr;
};

TEST_F(HeapCachePages, HeapPagesArePinnedAndNeverReplaced) {
    EXPECT_FALSE(heap_attach_cache(g_cache_impl)) << "attached once";
    uint32_t unpinned = g_cache->UnpinnedPageCount();
    RequestHeap heap(HEAP_KIND_QUERY);
    std::vector<uint8_t *> pieces;
    while (heap_page_count(heap.owner()) < 6) {
        auto *p = static_cast<uint8_t *>(heap_alloc(heap.owner(), 33, 1500));
        memset(p, 0xA0 + uint8_t(pieces.size()), 1500);
        pieces.push_back(p);
    }
    EXPECT_EQ(heap_cache_page_count(), 6u);
    EXPECT_EQ(g_cache->UnpinnedPageCount(), unpinned - 6);
    EXPECT_EQ(heap_of(pieces.back()), heap.h) << "a piece in a cache page is known as a heap piece";
    EXPECT_FALSE(heap_detach_cache()) << "heap pages are still in the cache";

    // Many more pages than the ten unpinned entries stream through the cache.
    std::atomic<uint32_t> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            tsk_current_or_adopt();
            for (uint32_t i = 0; i < 200; ++i) {
                uint32_t p = (i * 11 + t * 7) % kFilePages;
                CacheInfo *e = cache_get_page(p, kDb, 1, 0, 0);
                if (e == nullptr || e->image[100] != uint8_t(p * 5)) wrong.fetch_add(1);
                if (e) cache_release_page(e);
            }
        });
    }
    for (auto &r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(g_cache_impl->counters.replacements, 0u);
    for (size_t i = 0; i < pieces.size(); ++i)
        for (size_t b = 0; b < 1500; b += 97)
            ASSERT_EQ(pieces[i][b], 0xA0 + i) << "piece " << i << " survived the sweep";
    EXPECT_TRUE(heap_verify(heap.owner()));

    // Pages given back return to the cache.
    for (size_t i = 0; i < pieces.size(); i += 2) heap_free(pieces[i]);
    heap_compact(heap.owner());
    EXPECT_LT(heap_cache_page_count(), 6u);
    heap_destroy(&heap.h);
    EXPECT_EQ(heap_cache_page_count(), 0u);
    EXPECT_EQ(g_cache->UnpinnedPageCount(), unpinned);
    EXPECT_EQ(heap_of(pieces[1]), 0u) << "a page given back is no heap page any more";
}

// Shared heaps live until the process ends, so this one is made in a child.
TEST_F(HeapCachePages, SharedHeapMadeOnAPinnedCachePage) {
    EXPECT_EXIT(
        {
            CacheInfo *entry = nullptr;
            void *image = g_cache->AllocHeapPage(&entry);
            a_heap_handle shared = heap_init_shared(image, entry, kPageSize);
            bool ok = shared == uintptr_t(image) && heap_is_shared(shared);
            ok = ok && heap_init_shared(static_cast<uint8_t *>(image) + 8, entry, kPageSize) == 0;
            heap_set_current(shared);
            void *p = heap_alloc(nullptr, 4, 100);
            ok = ok && heap_of(p) == shared && heap_verify(image);
            heap_free(p);
            ok = ok && !heap_detach_cache();  // the heap holds a cache page
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
