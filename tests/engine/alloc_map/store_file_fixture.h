// The store test fixture of the allocation tests: a cache of 1024 pages, a
// main file (dbspace 0, whose header records open flags) and a dbspace file
// (dbspace 1) created empty and registered with the cache, helpers that
// allocate, read map bits, change a page as a writer does and play the
// file's part of a checkpoint (deferred frees, a new changed-page interval,
// changed pages written).
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/store/alloc_map.h"
#include "engine/store/cache_create.h"
#include "engine/store/cache_read.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/file_header.h"
#include "engine/store/page_cache.h"
#include "tests/support/test_database.h"
#include "tests/support/test_db_settings.h"
#include "tests/support/test_files.h"
#include "utils/tasking/task.h"

namespace store_file_test {

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kD = 4064;  // pages per map page for 4096-byte pages
constexpr uint32_t kDb = 7;
constexpr uint32_t kSpace = 1;
constexpr uint32_t kBase = kSpace << 28;

class StoreFiles : public ::testing::Test {
protected:
    explicit StoreFiles(const char *group = "alloc_map") : group_(group) {}
    void SetUp() override {
        tsk_current_or_adopt();
        dir_ = scratch_dir_in(group_, ::testing::UnitTest::GetInstance()->current_test_info()->name());
        test_db_settings(&settings_, 0x5a5a0, kPageSize);
        test_db_record(&db_, &settings_, kDb, dir_);
        ASSERT_NE(cache_create(kPageSize, 1024), nullptr);
        // The main file holds the header where a dbspace's open flag is recorded.
        main_ = open_file(DBFILE_DBSPACE_MAIN, "main.db");
        file_ = open_file(kSpace, "space1.db");
    }
    void TearDown() override {
        for (DatabaseFile *f : files_) {
            cache_forget_file(f);
            f->Close(true);
            delete f;
        }
        cache_destroy();
    }
    DatabaseFile *open_file(uint32_t dbspace, const char *name) {
        auto *f = new DatabaseFile(&db_, dbspace);
        OSStatus st = f->Open(name, O_RDWR | O_CREAT, dir_.c_str(), nullptr);
        EXPECT_FALSE(osf_failed(st));
        cache_register_file(f, false);
        files_.push_back(f);
        return f;
    }
    // Allocates n pages and answers their indexes.
    std::vector<uint32_t> allocate(uint32_t n, DatabaseFile *f = nullptr) {
        f = f ? f : file_;
        std::vector<uint32_t> pages(n);
        EXPECT_EQ(f->AllocatePages(PAGE_USAGE_TABLE, nullptr, n, pages.data(), 0), n);
        for (uint32_t &p : pages) {
            EXPECT_EQ(page_number_dbspace(p), f->dbspace());
            p = page_number_index(p);
        }
        return pages;
    }
    bool map_free_bit(uint32_t index) {
        CacheInfo *e = cache_get_page(kBase | map_page_of(index, kD), kDb, 1, 0, 0);
        const bool free = map_test(e->image, kD, MAP_BIT_FREE, map_bit_of(index, kD));
        cache_release_page(e);
        return free;
    }
    // Changes page index as a writer does: latched exclusive, the
    // change-marking rule, a byte written.
    void change(uint32_t index, uint8_t value) {
        CacheInfo *e = cache_get_page(kBase | index, kDb, 0, 0, 0);
        cache_note_page_change(e);
        e->image[200] = value;
        cache_release_page(e);
    }
    // What the file's part of a checkpoint leaves: deferred frees done, the
    // page count of now as the checkpoint page count, changed pages written.
    void checkpoint() {
        file_->FreeDeferredPages();
        file_->StartChangedPageInterval();
        for (uint32_t i = 0; i < file_->page_count(); ++i) {
            CacheInfo *e = g_cache->FindCachedPage(kBase | i, kDb);
            if (!e) continue;
            if (e->flags & CACHE_FLAG_DIRTY) {
                ASSERT_TRUE(file_->WritePage(i, e->image));
                e->flags &= uint8_t(~CACHE_FLAG_DIRTY);
                dbfile_count_cleaned(file_);
            }
            cache_release_page(e);
        }
        file_->ClearPreviousChangedPageSet();
    }

    const char *group_;
    std::string dir_;
    HeaderSettings settings_;
    DbFileDatabase db_;
    DatabaseFile *main_ = nullptr;
    DatabaseFile *file_ = nullptr;
    std::vector<DatabaseFile *> files_;
};

}  // namespace store_file_test
