// The page cache test fixture: a database file of 64 marked pages (page i
// carries i * 7 at byte 100, the last page names page 5), a cache of 16
// entries with the file registered, and helpers that run bodies as thread
// tasks and wait for them with a generous bound.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "engine/store/cache_create.h"
#include "engine/store/cache_read.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/page_cache.h"
#include "tests/support/test_database.h"
#include "tests/support/test_files.h"
#include "tests/utils/tasking/tasking_helpers.h"
#include "utils/tasking/task.h"

namespace cache_test {

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kFilePages = 64;
constexpr uint32_t kDb = 3;

// A runner is the task-system tests' body: a function and a flag set when
// it returns; run_entry is the task entry that runs it.
using Runner = tasking_test::Body;
inline void run_entry(uintptr_t p) { tasking_test::body_entry(p); }
// Runs every body as its own thread task and waits (bounded) for all.
inline void wait_tasks(std::vector<Runner> &runners) {
    for (int i = 0; i < 120000; ++i) {
        bool all = true;
        for (auto &r : runners) all = all && r.done.load();
        if (all) return;
        usleep(1000);
    }
    FAIL() << "tasks did not finish";
}
inline void run_tasks(std::vector<Runner> &runners) {
    for (auto &r : runners)
        ASSERT_NE(tsk_create_thread_task(run_entry, reinterpret_cast<uintptr_t>(&r), 256 * 1024, "cache test"),
                  nullptr);
    wait_tasks(runners);
}

// Flips bits of one byte of a file in place (a page damaged on disk).
inline bool flip_byte_on_disk(const std::string &path, off_t at, uint8_t mask) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    uint8_t b;
    bool ok = pread(fd, &b, 1, at) == 1;
    b ^= mask;
    ok = ok && pwrite(fd, &b, 1, at) == 1;
    close(fd);
    return ok;
}

inline uint32_t g_current_db = kDb;
inline uint32_t current_db() { return g_current_db; }

class PageCache : public ::testing::Test {
protected:
    void SetUp() override {
        tsk_current_or_adopt();
        dir_ = scratch_dir_in("page_cache", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        unlink((dir_ + "/assert.dmp").c_str());
        test_db_settings(&settings_, 0x5a5a0, kPageSize);
        test_db_record(&db_, &settings_, kDb, dir_);
        file_ = new DatabaseFile(&db_, 0);
        ASSERT_FALSE(osf_failed(file_->Open("cache.odb", O_RDWR | O_CREAT, dir_.c_str(), nullptr)));
        path_ = file_->name();
        ASSERT_TRUE(file_->Grow(kFilePages, true));
        // Every page carries a mark of its own (page 0 included: the file is
        // never reopened here, so its header page is not needed).
        std::vector<uint8_t> page(kPageSize);
        for (uint32_t i = 0; i < kFilePages; ++i) {
            page_format(page.data(), kPageSize, i, PAGE_USAGE_HEAP, true);
            page[100] = static_cast<uint8_t>(i * 7);
            if (i == kFilePages - 1) page_set_number(page.data(), 5);  // a page that names another
            ASSERT_TRUE(file_->WritePage(i, page.data()));
        }
        ASSERT_TRUE(file_->Flush());
        ASSERT_NE(cache_create(kPageSize, 16), nullptr);
        cache_register_file(file_, false);
        g_current_db = kDb;
        cache_set_current_database_hook(current_db);
    }
    void TearDown() override {
        cache_set_current_database_hook(nullptr);
        if (file_) {
            cache_forget_file(file_);
            file_->Close(false);
            delete file_;
        }
        cache_destroy();
    }
    std::string dir_, path_;
    HeaderSettings settings_;
    DbFileDatabase db_;
    DatabaseFile *file_ = nullptr;
};

}  // namespace cache_test
