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

#include "engine/build/dfe_build_heap.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/builtins/misc_builtins.h"
#include "engine/expr/dfe_base.h"
#include "engine/machine/dfm_compile.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/builtins_database/builtins_database.h"
#include "utils/messages/err_table.h"

namespace {

using namespace builtins_database_test;

class Identity : public BuiltinsDatabase {
protected:
    static MiscOutcome identity(DbaSession &s, const std::vector<Arg> &args) {
        return misc_call(s.c, fcn_get_identity, D_UBIGINT, args);
    }
    // The largest value DBA's table's id column has given out.
    static int64_t autoincrement_of(const char *table) {
        TableDef *t = nullptr;
        if (!cat_catalog_services(db)->FindTableByName("DBA", table, &t, true, true)) return -1;
        const int64_t v = t->columns->autoincrement;
        t->Release();
        return v;
    }
};

TEST_F(Identity, ValuesAfterAnInsertByNameAndByOwner) {
    life_test::in_dba_session<DbaSession>(db, [&](DbaSession &s) {
        s.begin();
        // Relative to where the column stands (the program may run its
        // tests more than once over the same database).
        const int64_t base = autoincrement_of("ti");
        insert_row(s, "ti", uint32_t(base + 41));
        const int not_found = err_table_find_sqlcode(-141);
        struct Case {
            const char *what;
            std::vector<Arg> args;
            bool null;
            int64_t first;
            int error;
        } cases[] = {
            {"the value after the insert", {Text("ti"), Int(1, D_UINT)}, false, base + 42, 0},
            {"ten values by owner, the first answered", {Text("DBA.ti"), Int(10, D_UINT)}, false, base + 43, 0},
            {"the value after the ten", {Text("ti"), Int(1, D_UINT)}, false, base + 53, 0},
            {"a table without an autoincrement column", {Text("plain"), Int(1, D_UINT)}, true, 0, 0},
            {"a NULL table", {Null(D_LONG_VARCHAR), Int(1, D_UINT)}, true, 0, 0},
            {"a NULL count", {Text("ti"), Null(D_UINT)}, true, 0, 0},
            {"a count of none reserves nothing", {Text("ti"), Int(0, D_UINT)}, true, 0, 0},
            {"a table that does not exist", {Text("nosuch"), Int(1, D_UINT)}, true, 0, not_found},
            {"an owner that has no such table", {Text("bob.ti"), Int(1, D_UINT)}, true, 0, not_found},
            {"another owner's table, asked by a DBA", {Text("bob.bt"), Int(5, D_UINT)}, false, 0, 0},
        };
        for (const Case &c : cases) {
            const MiscOutcome o = identity(s, c.args);
            EXPECT_EQ(o.null, c.null) << c.what;
            if (!c.null && c.first != 0) {  // 0: any value (the table is shared by other tests)
                EXPECT_EQ(o.number, c.first) << c.what;
            }
            EXPECT_EQ(o.error, c.error) << c.what;
        }
        // The next insert takes the value after the reserved ones.
        EXPECT_EQ(autoincrement_of("ti"), base + 53);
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

// From SQL text: built through its factory (a missing count is 1),
// compiled and run; each run reserves anew.
TEST_F(Identity, CalledFromSqlTextEachRunReserves) {
    blt_registry_start();
    dfm_installCompiler();
    life_test::in_dba_session<DbaSession>(db, [&](DbaSession &s) {
        std::vector<int64_t> firsts;
        for (const char *sql : {"get_identity('bob.bt')", "get_identity('bob.bt', 4)", "get_identity('bob.bt')"}) {
            Build b(s.c);
            b.heap->noFolding = true;
            Parsed p(sql);
            dfe_Base *n = b.builder.BuildExpr(p.node());
            ASSERT_NE(n, nullptr) << sql << " " << err_current_index();
            ASSERT_FALSE(err_pending()) << sql;
            a_value v;
            val_init(v);
            ASSERT_TRUE(dfm_evaluateNow(v, n, &b.manager, nullptr, nullptr)) << sql;
            ASSERT_FALSE(v.null) << sql;
            EXPECT_EQ(v.domain, D_UBIGINT) << sql;
            firsts.push_back(val_get_int64(v));
            val_release(v);
        }
        ASSERT_EQ(firsts.size(), 3u);
        EXPECT_EQ(firsts[1], firsts[0] + 1);
        EXPECT_EQ(firsts[2], firsts[1] + 4);
    });
}

// Calls on several workers at once: every range reserved is its own.
TEST_F(Identity, RangesReservedAtOnceNeverOverlap) {
    constexpr int kThreads = 6, kCalls = 150, kCount = 3;
    int64_t base = -1;
    life_test::in_dba_session<DbaSession>(db, [&](DbaSession &) { base = autoincrement_of("hot"); });
    ASSERT_GE(base, 0);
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
    EXPECT_EQ(*values.begin(), base + 1);
    EXPECT_EQ(*values.rbegin(), base + int64_t(kThreads * kCalls * kCount));
}

}  // namespace
