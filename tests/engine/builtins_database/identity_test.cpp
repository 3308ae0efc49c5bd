// get_identity over a database made by a creating start: the values an
// insert leaves reserved after, by "owner.table" or by a table the user
// owns; tables without an autoincrement column; what the look-up raises;
// the caller's right to insert into the table (a DBA, the owner, a user
// granted INSERT; a user without it and a user the catalog does not know
// are refused with the permission error); and ranges reserved by calls on
// several workers at once never overlapping.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "engine/builtins/misc_builtins.h"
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
#include "utils/messages/err_table.h"

namespace {

using life_test::DbaSession;

enum : uint32_t { DBA = 1, BOB = 4, CAROL = 5, UNKNOWN_USER = 77 };
enum : int { ROW_PERMISSION_DENIED = 668 };

class Identity : public ::testing::Test {
protected:
    static Database *db;

    static void SetUpTestSuite() {
        if (db != nullptr) return;
        const std::string dir = make_scratch_dir("identity");
        const std::string file = dir + "/identity.db";
        life_test::create_file(file);
        ASSERT_EQ(db_start("identity", file.c_str(), DbStartSwitches(), "NO", DB_RUN_CREATE, &db), DB_START_OK);
        life_test::in_dba_session<DbaSession>(db, [&](DbaSession &s) {
            s.begin();
            const uint32_t ti = make_table(s, "ti", DBA, true);
            make_table(s, "plain", DBA, false);
            make_table(s, "bt", BOB, true);
            make_table(s, "hot", DBA, true);
            for (const auto &u : {std::make_pair(BOB, "bob"), std::make_pair(CAROL, "carol")}) {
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
    static MiscOutcome identity(DbaSession &s, const std::vector<Arg> &args) {
        return misc_call(s.c, fcn_get_identity, D_UBIGINT, args);
    }
    // Runs body as the user (id and name) in a session of its own.
    static void as_user(uint32_t user, const char *name, const std::function<void(DbaSession &)> &body) {
        life_test::in_dba_session<DbaSession>(db, [&](DbaSession &s) {
            s.c->user_id = int32_t(user);
            s.c->user = name;
            body(s);
        });
    }
};
Database *Identity::db = nullptr;

TEST_F(Identity, ValuesAfterAnInsertByNameAndByOwner) {
    life_test::in_dba_session<DbaSession>(db, [&](DbaSession &s) {
        s.begin();
        insert_row(s, "ti", 41);
        const int not_found = err_table_find_sqlcode(-141);
        struct Case {
            const char *what;
            std::vector<Arg> args;
            bool null;
            int64_t first;
            int error;
        } cases[] = {
            {"the value after the insert", {Text("ti"), Int(1, D_UINT)}, false, 42, 0},
            {"ten values by owner, the first answered", {Text("DBA.ti"), Int(10, D_UINT)}, false, 43, 0},
            {"the value after the ten", {Text("ti"), Int(1, D_UINT)}, false, 53, 0},
            {"a table without an autoincrement column", {Text("plain"), Int(1, D_UINT)}, true, 0, 0},
            {"a NULL table", {Null(D_LONG_VARCHAR), Int(1, D_UINT)}, true, 0, 0},
            {"a NULL count", {Text("ti"), Null(D_UINT)}, true, 0, 0},
            {"a table that does not exist", {Text("nosuch"), Int(1, D_UINT)}, true, 0, not_found},
            {"an owner that has no such table", {Text("bob.ti"), Int(1, D_UINT)}, true, 0, not_found},
            {"another owner's table, asked by a DBA", {Text("bob.bt"), Int(5, D_UINT)}, false, 1, 0},
        };
        for (const Case &c : cases) {
            const MiscOutcome o = identity(s, c.args);
            EXPECT_EQ(o.null, c.null) << c.what;
            if (!c.null) {
                EXPECT_EQ(o.number, c.first) << c.what;
            }
            EXPECT_EQ(o.error, c.error) << c.what;
        }
        // The next insert takes the value after the reserved ones.
        TableDef *t = nullptr;
        ASSERT_TRUE(cat_catalog_services(db)->FindTableByName("DBA", "ti", &t, true, true));
        EXPECT_EQ(t->columns->autoincrement, 53);
        t->Release();
        ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
    });
}

TEST_F(Identity, OnlyAUserWhoMayInsertReservesValues) {
    // carol holds INSERT on DBA.ti; bob only SELECT on it, but owns bt.
    struct Case {
        uint32_t user;
        const char *name;
        const char *table;
        bool granted;
    } cases[] = {
        {CAROL, "carol", "DBA.ti", true},  {BOB, "bob", "DBA.ti", false},
        {BOB, "bob", "bt", true},          {CAROL, "carol", "bob.bt", false},
        {UNKNOWN_USER, "ghost", "DBA.ti", false},
    };
    for (const Case &c : cases) {
        as_user(c.user, c.name, [&](DbaSession &s) {
            const MiscOutcome o = identity(s, {Text(c.table), Int(1, D_UINT)});
            EXPECT_EQ(o.null, !c.granted) << c.name << " " << c.table;
            EXPECT_EQ(o.error, c.granted ? 0 : int(ROW_PERMISSION_DENIED)) << c.name << " " << c.table;
            if (c.granted) {
                EXPECT_GT(o.number, 0) << c.name << " " << c.table;
            }
        });
    }
}

// Calls on several workers at once: every range reserved is its own.
TEST_F(Identity, RangesReservedAtOnceNeverOverlap) {
    constexpr int kThreads = 6, kCalls = 150, kCount = 3;
    std::vector<std::vector<int64_t>> firsts(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            life_test::in_dba_session<DbaSession>(db, [&](DbaSession &s) {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                for (int k = 0; k < kCalls; ++k) {
                    const MiscOutcome o = identity(s, {Text("hot"), Int(kCount, D_UINT)});
                    EXPECT_FALSE(o.null);
                    firsts[size_t(i)].push_back(o.number);
                }
            });
        });
    for (std::thread &t : threads) t.join();
    std::set<int64_t> values;
    for (const auto &list : firsts)
        for (int64_t first : list)
            for (int64_t v = first; v < first + kCount; ++v) EXPECT_TRUE(values.insert(v).second) << v;
    EXPECT_EQ(values.size(), size_t(kThreads * kCalls * kCount));
    EXPECT_EQ(*values.begin(), 1);
    EXPECT_EQ(*values.rbegin(), int64_t(kThreads * kCalls * kCount));
}

}  // namespace
