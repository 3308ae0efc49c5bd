// The temporary-space governor: the capacity estimate from the file
// system's free space (capped, 0 without figures, refreshed only at or above
// the high water), the `max_temp_space` quota in sizes and percentages, the
// fair share once the file passes 80% of its capacity with the growth timer
// armed for a minute, the switches that turn checks off, the check reached
// through the temporary-space limit of the current connection, and eight
// connections on eight threads taking and giving back pages at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/catalog/file_governor.h"
#include "engine/catalog/temp_space.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "tests/support/test_files.h"
#include "utils/unix/log_rotate.h"
#include "utils/tasking/task_clock.h"

namespace {

constexpr uint32_t kPage = 4096;

// The file system as the tests set it: a disk of g_disk_pages pages of
// which the temporary file uses g_used_pages, or (g_disk_pages 0) a fixed
// number of free bytes, or no figures at all.
std::atomic<uint32_t> g_disk_pages{0}, g_used_pages{0};
std::atomic<uint64_t> g_free_bytes{0};
std::atomic<bool> g_figures{true};
std::mutex g_path_lock;
std::string g_asked_path;
bool fake_disk_space(const char *path, uint64_t *free_bytes, uint64_t *total_bytes) {
    {
        std::lock_guard<std::mutex> hold(g_path_lock);
        g_asked_path = path;
    }
    if (!g_figures.load()) return false;
    const uint32_t disk = g_disk_pages.load(), used = g_used_pages.load();
    *free_bytes = disk == 0 ? g_free_bytes.load() : used >= disk ? 0 : uint64_t(disk - used) * kPage;
    *total_bytes = disk == 0 ? g_free_bytes.load() * 2 : uint64_t(disk) * kPage;
    return true;
}

class Governor : public ::testing::Test {
protected:
    void SetUp() override {
        db = new Database("gov", "gov.odb");
        db->page_size = kPage;
        db->database_number = 9;
        db->temp_file_name = scratch_subdir("governor") + "/temp file.tmp";
        g = new FileGovernor(db);
        g->disk_space = fake_disk_space;
        g_figures = true;
        set_capacity(1000, 0);
    }
    void TearDown() override {
        delete g;
        db->Release();
    }
    // A disk of pages pages holding a temporary file of file_pages.
    void set_capacity(uint32_t pages, uint32_t file_pages) {
        g_disk_pages = pages;
        grow(file_pages);
        ASSERT_EQ(g->capacity(), pages);
    }
    void grow(uint32_t file_pages) {
        g_used_pages = file_pages;
        g->UpdateCapacity(file_pages);
    }
    int64_t timer_delay() const { return int64_t(g->timer.due) - int64_t(tsk_clock_ms()); }

    Database *db = nullptr;
    FileGovernor *g = nullptr;
};

TEST_F(Governor, CapacityFollowsTheFileSystemAtOrAboveTheHighWater) {
    EXPECT_EQ(g_asked_path, db->temp_file_name) << "the temporary file's path is asked about";
    g_disk_pages = 0;
    g_free_bytes = 500ull * kPage;
    g->UpdateCapacity(300);
    EXPECT_EQ(g->high_water(), 300u);
    EXPECT_EQ(g->capacity(), 800u) << "size plus free space";
    g_free_bytes = 100ull * kPage;
    g->UpdateCapacity(299);
    EXPECT_EQ(g->capacity(), 800u) << "a smaller count changes nothing";
    EXPECT_EQ(g->high_water(), 300u);
    g->UpdateCapacity(300);
    EXPECT_EQ(g->capacity(), 400u) << "the same count refreshes the estimate";
    g_free_bytes = uint64_t(1) << 50;
    g->UpdateCapacity(400);
    EXPECT_EQ(g->capacity(), uint32_t(FILEGOV_MAX_CAPACITY)) << "capped";
    g_figures = false;
    g->UpdateCapacity(400);
    EXPECT_EQ(g->capacity(), 0u) << "no figures: unknown";

    // The real query on the scratch directory gives a capacity of its own.
    g->disk_space = os_disk_space;
    db->temp_file_name = scratch_subdir("governor");
    g->UpdateCapacity(400);
    EXPECT_GT(g->capacity(), 400u);
    db->temp_file_name = "";
    g->UpdateCapacity(400);
    EXPECT_EQ(g->capacity(), 0u) << "no path: unknown";
}

TEST_F(Governor, QuotaInSizesAndPercentages) {
    struct Case {
        const char *quota;
        uint32_t pages;
        int refused;
    } cases[] = {
        {"50%", 501, 1}, {"50%", 500, 1}, {"50%", 499, 0},  {"50p", 500, 1},     {"100%", 999, 0},
        {"100%", 1000, 1}, {"150%", 5000, 0},                 // a percentage above 100 reads as no limit
        {"0x100000", 256, 1}, {"0x100000", 255, 0}, {"2m", 511, 0}, {"2M", 512, 1}, {"1g", 100000, 0},
        {"4096", 1, 1},     {"4096", 0, 0},   {"4095", 0, 1},  // below one page: not even one
        {"0", 100000, 0},   {"", 100000, 0},  {"lots", 100000, 0}, {"10 pages", 100000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.quota) + " at " + std::to_string(c.pages));
        Connection conn;
        conn.max_temp_space = c.quota;
        conn.temp_file_pages = c.pages;
        EXPECT_EQ(g->QuotaExceeded(&conn), c.refused);
        EXPECT_EQ(g->CheckTempSpaceFor(&conn, c.pages), c.refused);
    }
    Connection conn;
    conn.max_temp_space = "40k";
    conn.temp_file_pages = 10;
    EXPECT_EQ(g->QuotaExceeded(&conn), 1);
    db->SetFlags(DB_FLAG_NO_TEMP_QUOTAS, 0);
    EXPECT_EQ(g->QuotaExceeded(&conn), 0) << "quotas switched off for the database";
    db->SetFlags(0, DB_FLAG_NO_TEMP_QUOTAS);
    EXPECT_EQ(g->QuotaExceeded(nullptr), 0);
}

TEST_F(Governor, RefusalArmsTheTimerAndTheTimerRefreshesTheEstimate) {
    Connection conn;
    conn.max_temp_space = "10%";
    conn.temp_file_pages = 100;
    EXPECT_FALSE(g->timer.armed);
    EXPECT_EQ(g->CheckTempSpaceFor(&conn, 100), 1);
    ASSERT_TRUE(g->timer.armed);
    EXPECT_GT(timer_delay(), 59000);
    EXPECT_LE(timer_delay(), 60000);
    // The minute passes: the estimate is read again and the timer is idle.
    g_disk_pages = 2000;
    g->timer.OnExpire();  // what the timer task runs when it fires
    EXPECT_FALSE(g->timer.armed);
    EXPECT_EQ(g->capacity(), 2000u);
    EXPECT_EQ(g->CheckTempSpaceFor(&conn, 100), 0) << "10% of the larger capacity is 200 pages";
    // Growth of the file removes a pending timer.
    conn.temp_file_pages = 200;
    EXPECT_EQ(g->CheckTempSpaceFor(&conn, 200), 1);
    EXPECT_TRUE(g->timer.armed);
    g->UpdateCapacity(10);
    EXPECT_FALSE(g->timer.armed);
}

TEST_F(Governor, FairShareOnceTheFilePassesFourFifthsOfItsCapacity) {
    db->SetCounter(DBC_CONN_COUNT, 4);
    Connection conn;
    set_capacity(1000, 800);
    EXPECT_EQ(g->CheckTempSpaceFor(&conn, 900), 0) << "at 80% exactly nobody is held back";
    set_capacity(1000, 850);
    EXPECT_EQ(g->CheckTempSpaceFor(&conn, 249), 0);
    EXPECT_FALSE(g->timer.armed);
    EXPECT_EQ(g->CheckTempSpaceFor(&conn, 251), 1) << "more than a quarter with 4 connections";
    ASSERT_TRUE(g->timer.armed);
    EXPECT_GT(timer_delay(), 59000);
    // A second refusal leaves the timer where it was.
    const uint64_t due = g->timer.due;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g->CheckTempSpaceFor(&conn, 300), 1);
    EXPECT_EQ(g->timer.due, due);
    g->timer.Unlink();

    db->SetCounter(DBC_CONN_COUNT, 0);
    EXPECT_EQ(g->CheckTempSpaceFor(&conn, 999), 0) << "no connection counted reads as one";
    EXPECT_EQ(g->CheckTempSpaceFor(&conn, 1000), 1);
    g->timer.Unlink();

    // Off, nothing is refused: not the share, not the quota.
    g->SetLimitCheck(false);
    conn.max_temp_space = "1%";
    conn.temp_file_pages = 900;
    EXPECT_EQ(g->CheckTempSpaceFor(&conn, 900), 0);
    g->SetLimitCheck(true);
    EXPECT_EQ(g->CheckTempSpaceFor(&conn, 900), 1);
    g->timer.Unlink();

    // Unknown capacity: only the quota can refuse, and only as a size.
    g_figures = false;
    g->UpdateCapacity(900);
    ASSERT_EQ(g->capacity(), 0u);
    conn.max_temp_space = "";
    EXPECT_EQ(g->CheckTempSpaceFor(&conn, 900), 0);
    conn.max_temp_space = "50%";
    EXPECT_EQ(g->CheckTempSpaceFor(&conn, 900), 0);
    conn.max_temp_space = "1m";
    EXPECT_EQ(g->CheckTempSpaceFor(&conn, 900), 1);
    g->timer.Unlink();
}

// Two connections on a disk of 1000 pages: the first, alone, fills the
// file past 80% and is held back at its half; the second is never held back
// and takes pages until the disk is full; once the first gives pages back it
// is served again up to its half.
TEST_F(Governor, TwoConnectionsShareTheFileFairly) {
    db->SetCounter(DBC_CONN_COUNT, 2);
    Connection a, b;
    uint32_t file = 0;
    bool disk_full = false;
    auto take = [&](Connection &c) {
        if (g->CheckTempSpaceFor(&c, c.temp_file_pages)) return false;
        const uint32_t total = a.temp_file_pages + b.temp_file_pages;
        if (total >= g_disk_pages.load()) {
            disk_full = true;
            return false;
        }
        ++c.temp_file_pages;
        if (total + 1 > file) grow(file = total + 1);
        return true;
    };
    while (take(a)) ASSERT_LE(a.temp_file_pages, 1000u);
    EXPECT_EQ(a.temp_file_pages, 801u) << "alone it may pass its half until the file passes 80%";
    EXPECT_FALSE(disk_full);
    EXPECT_TRUE(g->timer.armed);
    while (take(b)) ASSERT_LE(b.temp_file_pages, 500u);
    EXPECT_TRUE(disk_full) << "the second was stopped by the full disk, not by the governor";
    EXPECT_EQ(b.temp_file_pages, 199u);
    disk_full = false;
    a.temp_file_pages = 400;  // the first discards what it was writing
    while (take(a)) ASSERT_LE(a.temp_file_pages, 500u);
    EXPECT_FALSE(disk_full);
    EXPECT_EQ(a.temp_file_pages, 500u) << "served again, up to its half";
    g->timer.Unlink();
}

TEST_F(Governor, TheTemporarySpaceLimitConsultsTheStartedGovernor) {
    delete g;
    g = nullptr;
    FileGovernor *started = filegov_start(db);
    ASSERT_EQ(db->catalog.file_governor, started);
    EXPECT_NE(db->temp_file_grown, nullptr);
    started->disk_space = fake_disk_space;
    g_disk_pages = 100;
    g_used_pages = 0;
    db->temp_file_grown(db, 0);
    ASSERT_EQ(started->capacity(), 100u);

    Connection conn;
    a_request request;
    request.connection = &conn;
    RequestScope scope(&request);
    conn.max_temp_space = "10%";
    conn.temp_file_pages = 10;
    EXPECT_TRUE(tempspace_limit_reached(db->database_number, 10));
    conn.temp_file_pages = 9;
    EXPECT_FALSE(tempspace_limit_reached(db->database_number, 9));
    started->timer.Unlink();
    filegov_stop(db);
    EXPECT_EQ(db->catalog.file_governor, nullptr);
    EXPECT_EQ(db->temp_file_grown, nullptr);
    conn.temp_file_pages = 50;
    EXPECT_FALSE(tempspace_limit_reached(db->database_number, 50)) << "no governor after the stop";
    g = new FileGovernor(db);  // for TearDown
}

// Eight connections on eight threads ask for pages at once, each up to its
// quota of 10% of a 8000-page capacity; a refused one gives back half of
// what it holds, waits a moment and asks again. No connection ever holds
// more than its quota, the pages held together never pass the capacity,
// and every connection is refused and then served again.
TEST_F(Governor, EightConnectionsTakeAndGiveBackPagesAtOnce) {
    set_capacity(8000, 0);
    db->SetCounter(DBC_CONN_COUNT, 8);
    constexpr uint32_t kQuota = 800;
    std::atomic<uint32_t> total{0}, file{0};
    std::atomic<int> over_quota{0}, over_capacity{0};
    std::atomic<bool> go{false};
    struct PerThread {
        int refusals = 0, served_after_refusal = 0;
    } stats[8];
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            Connection c;
            c.max_temp_space = "10%";
            bool refused_before = false;
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 20000; ++i) {
                if (g->CheckTempSpaceFor(&c, c.temp_file_pages)) {
                    stats[t].refusals++;
                    refused_before = true;
                    const uint32_t back = c.temp_file_pages / 2;
                    c.temp_file_pages -= back;
                    total -= back;
                    std::this_thread::yield();
                    continue;
                }
                ++c.temp_file_pages;
                const uint32_t now = ++total;
                if (c.temp_file_pages > kQuota) over_quota++;
                if (now > 8000) over_capacity++;
                // The file grows to the most ever held at once.
                uint32_t seen = file.load();
                while (now > seen && !file.compare_exchange_weak(seen, now)) {
                }
                if (now > seen) {
                    uint32_t used = g_used_pages.load();
                    while (now > used && !g_used_pages.compare_exchange_weak(used, now)) {
                    }
                    g->UpdateCapacity(now);
                }
                if (refused_before) {
                    stats[t].served_after_refusal++;
                    refused_before = false;
                }
            }
            total -= c.temp_file_pages;
        });
    }
    go = true;
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(over_quota.load(), 0);
    EXPECT_EQ(over_capacity.load(), 0);
    EXPECT_EQ(total.load(), 0u);
    EXPECT_LE(file.load(), 8 * kQuota);
    for (int t = 0; t < 8; ++t) {
        SCOPED_TRACE(t);
        EXPECT_GT(stats[t].refusals, 0);
        EXPECT_GT(stats[t].served_after_refusal, 0);
    }
    g->timer.Unlink();
}

}  // namespace
