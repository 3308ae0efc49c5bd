// What the tests of built-ins over a running database share: one database
// per program, made by a creating start, with DBA's tables ti, hot (their
// id column autoincrement) and plain, bob's table bt (autoincrement), the
// users bob and carol, carol granted INSERT and bob SELECT on ti; sessions
// on a worker as DBA or as another user; rows inserted through the
// table's writer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_support.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/id_counters.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/catalog_init.h"
#include "engine/ddl/new_catalog.h"
#include "engine/log/commit.h"
#include "engine/server/database_start.h"
#include "tests/engine/database_life/dba_session.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/engine/misc_builtins/misc_call.h"
#include "tests/support/test_files.h"

namespace builtins_database_test {

using life_test::DbaSession;

enum : uint32_t { DBA = 1, BOB = 4, CAROL = 5, UNKNOWN_USER = 77 };
enum : int { ROW_PERMISSION_DENIED = 668 };

class BuiltinsDatabase : public ::testing::Test {
protected:
    static Database *db;

    static void SetUpTestSuite() {
        if (db != nullptr) return;
        const std::string dir = make_scratch_dir("builtins_database");
        const std::string file = dir + "/builtins.db";
        life_test::create_file(file);
        ASSERT_EQ(db_start("builtins", file.c_str(), DbStartSwitches(), "NO", DB_RUN_CREATE, &db), DB_START_OK);
        life_test::in_dba_session<DbaSession>(db, [&](DbaSession &s) {
            s.begin();
            const uint32_t ti = make_table(s, "ti", DBA, true);
            make_table(s, "plain", DBA, false);
            make_table(s, "bt", BOB, true);
            make_table(s, "hot", DBA, true);
            for (const auto &u : {std::make_pair(uint32_t(BOB), "bob"), std::make_pair(uint32_t(CAROL), "carol")}) {
                const uint64_t object_id = cat_alloc_object_id(db, OBJECT_KIND_USER, 1);
                insert(CATID_ISYSUSER, [&](a_catalog_cursor *c) {
                    catcur_set_column_data(c, SYSUSER_USER_ID, u.first);
                    catcur_set_column_bigint(c, SYSUSER_OBJECT_ID, uint32_t(object_id), uint32_t(object_id >> 32));
                    catcur_set_column_string(c, SYSUSER_USER_NAME, u.second);
                    catcur_set_column_null(c, SYSUSER_PASSWORD);
                });
            }
            // carol may insert into ti (and only that); bob may select from it.
            grant(ti, CAROL, "NYNNNNN");
            grant(ti, BOB, "YNNNNNN");
            EXPECT_FALSE(err_pending()) << err_current_index();
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
    }

    // A table (id int, v int) of the owner; its id column autoincrement
    // when asked. Answers the table's id.
    static uint32_t make_table(DbaSession &s, const char *name, int32_t owner, bool autoincrement) {
        int status = 0;
        TableDef *t = ddl_create_table(s.c, name, owner, {{"id", 5, 0, false}, {"v", 5, 0, true}}, &status);
        EXPECT_NE(t, nullptr) << name << " " << status;
        if (t == nullptr) return 0;
        if (autoincrement) {
            t->columns->flags_a |= COL_A_AUTOINCREMENT;
            t->flags_b |= TAB_B_AUTOINCREMENT;
        }
        const uint32_t id = t->table_id;
        t->Release();
        return id;
    }
    static void insert(uint32_t table, const std::function<void(a_catalog_cursor *)> &set) {
        TableDef *t = cat_catalog_table(db, table);
        ASSERT_NE(t, nullptr) << "catalog table " << table;
        a_catalog_cursor *c = catcur_create(t, 0);
        set(c);
        EXPECT_NE(catcur_insert_row(c, ddl_catalog_row_log(db), 0), 0) << table << " " << err_current_index();
        catcur_free(c);
        t->Release();
    }
    // An ISYSTABLEPERM row granted by DBA: letters for selectauth ..
    // referenceauth.
    static void grant(uint32_t table, uint32_t grantee, const char *letters) {
        static const uint32_t kColumns[] = {SYSTABLEPERM_SELECTAUTH, SYSTABLEPERM_INSERTAUTH,
                                            SYSTABLEPERM_DELETEAUTH, SYSTABLEPERM_UPDATEAUTH,
                                            SYSTABLEPERM_UPDATECOLS, SYSTABLEPERM_ALTERAUTH,
                                            SYSTABLEPERM_REFERENCEAUTH};
        insert(CATID_ISYSTABLEPERM, [&](a_catalog_cursor *c) {
            catcur_set_column_data(c, SYSTABLEPERM_STABLE_ID, table);
            catcur_set_column_data(c, SYSTABLEPERM_GRANTEE, grantee);
            catcur_set_column_data(c, SYSTABLEPERM_GRANTOR, DBA);
            for (size_t i = 0; i < 7; i++) {
                const char letter[2] = {letters[i], 0};
                catcur_set_column_string(c, kColumns[i], letter);
            }
        });
    }
    // A row of DBA.table inserted through the table's writer (the row's
    // id raises the autoincrement column's maximum).
    static void insert_row(DbaSession &s, const char *table, uint32_t id) {
        TableDef *t = nullptr;
        ASSERT_TRUE(cat_catalog_services(db)->FindTableByName("DBA", table, &t, true, true)) << err_current_index();
        a_catalog_cursor *c = catcur_create(t, 0);
        catcur_set_column_data(c, 0, id);
        catcur_set_column_data(c, 1, 7);
        EXPECT_NE(catcur_insert_row(c, 1, 0), 0) << err_current_index();
        catcur_free(c);
        t->Release();
        EXPECT_EQ(s.c->last_identity, int64_t(id));
    }
    // Runs body as the user (id and name) in a session of its own.
    static void as_user(uint32_t user, const char *name, const std::function<void(DbaSession &)> &body) {
        life_test::in_dba_session<DbaSession>(db, [&](DbaSession &s) {
            s.c->user_id = int32_t(user);
            s.c->user = name;
            body(s);
        });
    }
    // The rows of the table now (on a worker in a session); -1 when it is not
    // found (the look-up's error left pending).
    static int row_count(const char *owner, const char *table) {
        TableDef *t = nullptr;
        if (!cat_catalog_services(db)->FindTableByName(owner, table, &t, true, true)) return -1;
        a_catalog_cursor *c = catcur_create(t, 0);
        int n = 0;
        while (catcur_fetch_next(c) == 1) ++n;
        catcur_free(c);
        t->Release();
        return n;
    }
};

}  // namespace builtins_database_test
