// get_identity over a database made by a creating start: the values an
// insert leaves reserved after, by "owner.table" or by a table the user
// owns; tables without an autoincrement column; what the look-up raises;
// the caller's right to insert into the table (a DBA, the owner, a user
// granted INSERT; a user without it and a user the catalog does not know
// are refused with the permission error); and ranges reserved by calls on
// several workers at once never overlapping.
#include <atomic>
#include <set>
#include <thread>

#include "engine/builtins/misc_builtins.h"
#include "tests/engine/builtins_database/builtins_database.h"
#include "utils/messages/err_table.h"

namespace {

using namespace builtins_database_test;

class Identity : public BuiltinsDatabase {
protected:
    static MiscOutcome identity(DbaSession &s, const std::vector<Arg> &args) {
        return misc_call(s.c, fcn_get_identity, D_UBIGINT, args);
    }
};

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
