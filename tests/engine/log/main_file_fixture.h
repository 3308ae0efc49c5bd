// A page cache over one main database file of 20 pages in a scratch
// directory of the test's own, for tests of the rollback log and of what
// reads it back.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "engine/store/cache_create.h"
#include "engine/store/database_file.h"
#include "engine/store/page_cache.h"
#include "tests/support/test_database.h"
#include "tests/support/test_db_settings.h"
#include "tests/support/test_files.h"
#include "utils/tasking/task.h"

// After the engine headers: it defines names the lock modes also use.
#include <fcntl.h>

class MainFileFixture : public ::testing::Test {
protected:
    MainFileFixture(const char *scratch_name, uint32_t db_number, uint32_t page_size)
        : scratch_name_(scratch_name), db_number_(db_number), page_size_(page_size) {}
    void SetUp() override {
        tsk_current_or_adopt();
        dir = scratch_dir_in(scratch_name_, ::testing::UnitTest::GetInstance()->current_test_info()->name());
        test_db_settings(&settings, 0x5a5a0, page_size_);
        test_db_record(&db, &settings, db_number_, dir);
        ASSERT_NE(cache_create(page_size_, 4096), nullptr);
        main = new DatabaseFile(&db, DBFILE_DBSPACE_MAIN);
        ASSERT_FALSE(osf_failed(main->Open("main.db", O_RDWR | O_CREAT, dir.c_str(), nullptr)));
        cache_register_file(main, false);
        db.files[DBFILE_DBSPACE_MAIN] = main;
        ASSERT_TRUE(main->Grow(20, true));
    }
    void TearDown() override {
        db.files[DBFILE_DBSPACE_MAIN] = nullptr;
        cache_forget_file(main);
        main->Close(true);
        delete main;
        cache_destroy();
    }

    std::string dir;
    HeaderSettings settings;
    DbFileDatabase db;
    DatabaseFile *main = nullptr;

private:
    const char *scratch_name_;
    uint32_t db_number_;
    uint32_t page_size_;
};
