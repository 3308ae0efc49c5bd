// exprtype over a database with tables: a table of queries, each item's
// type text as the query's columns and expressions give it (the columns of
// a table of many types, nested derived tables, scalar subqueries, set
// operations, arithmetic, casts, built-ins and an aggregate over columns,
// literals); NULL for an item number out of range, a text that is not one
// query or does not parse; the errors a real query raises for an unknown
// column and for a table the user may not read; the call from SQL text.
#include <string>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/builtins/select_item_type.h"
#include "engine/expr/dfe_base.h"
#include "engine/machine/dfm_compile.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/builtins_database/builtins_database.h"
#include "utils/messages/err_table.h"

namespace {

using namespace builtins_database_test;

enum : uint32_t { DOM_SMALLINT = 3, DOM_INT = 5, DOM_BIGINT = 7, DOM_DOUBLE = 12, DOM_CHAR = 14, DOM_VARCHAR = 15,
                  DOM_DATE = 26, DOM_TIMESTAMP = 27 };

class ExprType : public BuiltinsDatabase {
protected:
    static void SetUpTestSuite() {
        BuiltinsDatabase::SetUpTestSuite();
        blt_registry_start();
        life_test::in_dba_session<DbaSession>(db, [&](DbaSession &s) {
            if (row_count("DBA", "typed") >= 0) return;
            err_clear();
            s.begin();
            int status = 0;
            TableDef *t = ddl_create_table(s.c, "typed", DBA,
                                           {{"i", DOM_INT, 0, false},
                                            {"s", DOM_SMALLINT, 0, true},
                                            {"b", DOM_BIGINT, 0, true},
                                            {"d", DOM_DOUBLE, 0, true},
                                            {"c", DOM_CHAR, 5, true},
                                            {"vc", DOM_VARCHAR, 20, true},
                                            {"dt", DOM_DATE, 0, true},
                                            {"ts", DOM_TIMESTAMP, 0, true}},
                                           &status);
            ASSERT_NE(t, nullptr) << status;
            t->Release();
            ASSERT_EQ(conn_commit_work(s.c), LOG_COMMIT_OK);
        });
    }
    static MiscOutcome exprtype(DbaSession &s, const std::string &query, int64_t item) {
        return misc_call(s.c, fcn_exprtype, D_LONG_VARCHAR, {Text(query), Int(item, D_UINT)});
    }
};

const char kAll[] = "select i, s, b, d, c, vc, dt, ts from typed";
const char kExpressions[] =
    "select i + s, i * 1.5, cast(i as numeric(10,2)), vc || c, upper(vc), count(*) from typed";
const char kConstants[] = "select 'abc', 12, 1.25, current date from plain";

TEST_F(ExprType, TheTypesOfATableOfQueries) {
    struct Case {
        const char *query;
        int64_t item;
        const char *type;  // null: NULL
    } cases[] = {
        {kAll, 1, "int"},
        {kAll, 2, "smallint"},
        {kAll, 3, "bigint"},
        {kAll, 4, "double"},
        {kAll, 5, "char(5)"},
        {kAll, 6, "varchar(20)"},
        {kAll, 7, "date"},
        {kAll, 8, "timestamp"},
        {"select * from typed", 6, "varchar(20)"},
        {"select t.vc as name from DBA.typed t", 1, "varchar(20)"},
        {kExpressions, 1, "int"},
        {kExpressions, 2, "numeric(12,1)"},
        {kExpressions, 3, "numeric(10,2)"},
        {kExpressions, 4, "varchar(25)"},
        {kExpressions, 5, "varchar(20)"},
        {kExpressions, 6, "int"},
        {"select x.n from (select vc as n from typed) x", 1, "varchar(20)"},
        {"select y.m from (select x.n as m from (select c as n from typed) x) y", 1, "char(5)"},
        {"select (select max(d) from typed) from plain", 1, "double"},
        {"select vc from typed union all select c from typed", 1, "varchar(20)"},
        {"select s from typed union select i from typed", 1, "int"},
        {"select v, count(*) from ti group by v", 1, "int"},
        {"select sum(s) from typed", 1, "int"},
        {"with w(a) as (select vc from typed) select a from w", 1, "varchar(20)"},
        {"select t.vc from ti left outer join typed t on ti.id = t.i", 1, "varchar(20)"},
        {"select vc from typed order by i", 1, "varchar(20)"},
        {kConstants, 1, "char(3)"},
        {kConstants, 2, "smallint"},
        {kConstants, 3, "numeric(3,2)"},
        {kConstants, 4, "date"},
        {"select id, v from ti", 3, nullptr},
        {"select id, v from ti", 0, nullptr},
        {"select id, v from ti", -1, nullptr},
        {"delete from ti", 1, nullptr},
        {"selec id from ti", 1, nullptr},
        {"select 1 from plain; select 2 from plain", 1, nullptr},
    };
    life_test::in_dba_session<DbaSession>(db, [&](DbaSession &s) {
        for (const Case &c : cases) {
            const MiscOutcome o = exprtype(s, c.query, c.item);
            EXPECT_EQ(o.error, 0) << c.query << " " << c.item;
            if (c.type == nullptr) {
                EXPECT_TRUE(o.null) << c.query << " " << c.item << " " << o.text;
            } else {
                EXPECT_FALSE(o.null) << c.query << " " << c.item;
                EXPECT_EQ(o.text, c.type) << c.query << " " << c.item;
            }
        }
    });
}

// The query is annotated as a real one: an unknown column raises its error,
// and a user reads the types of a table's columns only where it may select
// from the table (bob holds SELECT on ti, nothing on plain).
TEST_F(ExprType, TheQueryIsCheckedAsARealQueryIs) {
    const int unknown_column = err_table_find_sqlcode(-143);
    struct Case {
        uint32_t user;
        const char *name;
        const char *query;
        int error;
        const char *type;
    } cases[] = {
        {DBA, "DBA", "select nosuch from ti", unknown_column, nullptr},
        {BOB, "bob", "select v from DBA.ti", 0, "int"},
        {BOB, "bob", "select v from DBA.plain", ROW_PERMISSION_DENIED, nullptr},
        {BOB, "bob", "select (select max(v) from DBA.plain) from DBA.ti", ROW_PERMISSION_DENIED, nullptr},
        {UNKNOWN_USER, "ghost", "select v from DBA.ti", ROW_PERMISSION_DENIED, nullptr},
    };
    for (const Case &c : cases) {
        as_user(c.user, c.name, [&](DbaSession &s) {
            const MiscOutcome o = exprtype(s, c.query, 1);
            EXPECT_EQ(o.error, c.error) << c.name << " " << c.query;
            EXPECT_EQ(o.null, c.type == nullptr) << c.name << " " << c.query;
            if (c.type != nullptr) {
                EXPECT_EQ(o.text, c.type) << c.name << " " << c.query;
            }
        });
    }
}

// Building the item runs nothing of it: a call that would reserve identity
// values reserves none.
TEST_F(ExprType, BuildingTheItemRunsNothing) {
    life_test::in_dba_session<DbaSession>(db, [&](DbaSession &s) {
        TableDef *t = nullptr;
        ASSERT_TRUE(cat_catalog_services(db)->FindTableByName("DBA", "hot", &t, true, true));
        const int64_t before = t->columns->autoincrement;
        const MiscOutcome o = exprtype(s, "select get_identity('DBA.hot', 5) from plain", 1);
        EXPECT_EQ(o.error, 0);
        EXPECT_FALSE(o.null);
        EXPECT_EQ(o.text, "unsigned bigint");
        EXPECT_EQ(t->columns->autoincrement, before);
        t->Release();
    });
}

// From SQL text: the call reaches the callback through its descriptor and
// factory, compiled and run, its result a long varchar.
TEST_F(ExprType, CalledFromSqlText) {
    dfm_installCompiler();
    life_test::in_dba_session<DbaSession>(db, [&](DbaSession &s) {
        const struct {
            const char *sql;
            const char *type;
        } cases[] = {
            {"exprtype('select vc, cast(d as numeric(8,3)) from typed', 2)", "numeric(8,3)"},
            {"exprtype('select vc from typed', 2)", nullptr},
        };
        for (const auto &c : cases) {
            Build b(s.c);
            b.heap->noFolding = true;
            Parsed p(c.sql);
            dfe_Base *n = b.builder.BuildExpr(p.node());
            ASSERT_NE(n, nullptr) << c.sql << " " << err_current_index();
            ASSERT_FALSE(err_pending()) << c.sql << " " << err_current_index();
            a_value v;
            val_init(v);
            ASSERT_TRUE(dfm_evaluateNow(v, n, &b.manager, nullptr, nullptr)) << c.sql;
            EXPECT_EQ(v.null != 0, c.type == nullptr) << c.sql;
            if (c.type != nullptr) {
                EXPECT_EQ(v.domain, D_LONG_VARCHAR) << c.sql;
                EXPECT_EQ(misc_bytes(val_string(v)), c.type) << c.sql;
            }
            val_release(v);
        }
    });
}

}  // namespace
