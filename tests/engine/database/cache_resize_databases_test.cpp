// The automatic cache resizing over the server's running databases, with
// the database hook the server installs (db_running_file_bytes) and the
// rest of its world (clock, resident size, free memory, arming) given by the
// test: the cache shrinks to what a small running database needs, grows
// while the database outgrows it and pages are replaced, and a database
// that is not running counts for nothing.
#include <gtest/gtest.h>

#include <vector>

#include "engine/server/database.h"
#include "engine/server/db_queries.h"
#include "engine/store/cache_create.h"
#include "engine/store/cache_resize.h"
#include "engine/store/cache_sizing.h"
#include "engine/store/fileset.h"
#include "engine/store/page_cache.h"
#include "tests/engine/database/running_database.h"

namespace {

uint64_t g_clock = 100000;
uint64_t test_clock() { return g_clock; }
uint64_t test_resident() { return 64ull << 20; }
uint64_t test_free() { return 1ull << 30; }
void test_arm(uint32_t) {}

CacheSizeRecord record(uint32_t pages) {
    return cache_size_for_bytes(uint64_t(pages * (kStorePageSize + 93.2)), kStorePageSize, kStorePageSize);
}

class ResizeOverDatabases : public RunningDatabase {
protected:
    void create_cache() override {
        ASSERT_NE(cache_create_records(kStorePageSize, record(0), record(700), record(400), true), nullptr);
        CacheResizeHooks h;
        h.clock_ms = test_clock;
        h.resident_bytes = test_resident;
        h.free_memory_bytes = test_free;
        h.database_bytes = db_running_file_bytes;
        h.arm = test_arm;
        cache_set_resize_hooks(&h);
    }
    void TearDown() override {
        cache_set_resize_hooks(nullptr);
        RunningDatabase::TearDown();
    }
    // One resize period later.
    void step() {
        g_clock += 5000;
        CacheAutoResize *r = g_cache_impl->resizer;
        r->running = 1;
        cache_auto_resize_step(r);
    }
    // Reads pages [from, to) of the main file.
    void touch(uint32_t from, uint32_t to) {
        for (uint32_t p = from; p < to; ++p) {
            CacheInfo *e = cache_get_page(page_number_make(0, p), db->database_number, 1, 0, 0);
            ASSERT_NE(e, nullptr);
            cache_release_page(e);
        }
    }
};

TEST_F(ResizeOverDatabases, TheCacheFollowsTheRunningDatabases) {
    bool running = false;
    const uint64_t bytes = db_running_file_bytes(&running);
    EXPECT_TRUE(running);
    uint64_t want = 0;
    for (IDatabaseFile *f : db->files)
        if (f && f->is_open()) want += uint64_t(f->page_count()) * f->page_size();
    EXPECT_EQ(bytes, want) << "every open file of the running database";

    // A small database: the cache shrinks toward what it needs.
    g_cache->ResizeNow();
    step();  // the first step only takes a snapshot
    touch(0, 41);
    const uint64_t start = cache_used_bytes();
    for (int i = 0; i < 6; ++i) step();
    const uint64_t shrunk = cache_used_bytes();
    EXPECT_LT(shrunk, start);
    EXPECT_GE(shrunk, cache_total_bytes(g_cache->MinSize()));

    // The database outgrows the cache and its pages are replaced: it grows.
    ASSERT_TRUE(fileset_grow(db, 0, 1200, true));
    for (int i = 0; i < 4; ++i) {
        touch(0, 1200);
        step();
    }
    const uint64_t grown = cache_used_bytes();
    EXPECT_GT(grown, shrunk);
    EXPECT_LE(grown, cache_max_bytes());

    // A database that is not running counts for nothing: no growth signal.
    db->SetState(DB_STATE_STOP_ASKED);
    EXPECT_EQ(db_running_file_bytes(&running), 0u);
    EXPECT_FALSE(running);
    for (int i = 0; i < 3; ++i) {
        touch(0, 1200);
        step();
    }
    EXPECT_EQ(cache_used_bytes(), grown);
    db->SetState(DB_STATE_RUNNING);
}

}  // namespace
