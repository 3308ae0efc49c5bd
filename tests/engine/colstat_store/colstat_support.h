// What the tests of stored histograms share: the ISYSCOLSTAT row of a
// column found by its keys, the bytes of a long binary column, and a test
// over a database made for it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "tests/engine/database_life/dba_session.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/support/test_files.h"

namespace colstat_test {

// A cursor on the row of (table_id, column_id), or none.
inline a_catalog_cursor *find_row(uint32_t table_id, uint32_t column_id) {
    a_catalog_cursor *c = catcur_open(CATID_ISYSCOLSTAT);
    if (c == nullptr) return nullptr;
    catcur_set_key(c, SYSCOLSTAT_TABLE_ID, table_id);
    catcur_set_key(c, SYSCOLSTAT_COLUMN_ID, column_id);
    if (catcur_fetch_next(c) == 1) return c;
    catcur_free(c);
    return nullptr;
}

inline std::string bytes_of(a_catalog_cursor *c, uint32_t n) {
    uint32_t length = 0;
    const uint8_t *b = catcur_get_bytes(c, n, &length);
    return b ? std::string(reinterpret_cast<const char *>(b), length) : std::string();
}

// A test over a database made for it (named `name`, file `file` in a
// scratch folder under `folder`), stopped at the end; in_session runs a body
// in a DBA session of it, the body's error cleared (and, when asked, first
// checked to be none).
class CreatedDatabaseTest : public ::testing::Test {
protected:
    CreatedDatabaseTest(const char *folder, const char *file, const char *name)
        : folder_(folder), file_(file), name_(name) {}
    void SetUp() override {
        db_set_catalog_seams(nullptr);
        dir = scratch_dir_in(folder_, ::testing::UnitTest::GetInstance()->current_test_info()->name());
        path = dir + "/" + file_;
        life_test::create_file(path);
        ASSERT_EQ(db_start(name_, path.c_str(), DbStartSwitches(), "NO", DB_RUN_CREATE, &db), DB_START_OK);
    }
    void TearDown() override {
        if (db) {
            EXPECT_EQ(db->Stop(0, 0), DB_START_OK);
            db->Release();
        }
    }
    void in_session(const std::function<void()> &body, bool no_error_left = false) {
        life_test::in_dba_session<life_test::DbaSession>(db, [&](life_test::DbaSession &) {
            body();
            if (no_error_left) {
                EXPECT_FALSE(err_pending()) << err_current_index();
            }
            err_clear();
        });
    }
    std::string dir, path;
    Database *db = nullptr;

private:
    const char *folder_, *file_, *name_;
};

}  // namespace colstat_test
