// The miscellaneous built-ins written in SQL and built through their
// factories: coalesce, isnull and argn over random rows with NULLs agree
// with SQLite's coalesce and CASE, folded while building and compiled and
// run; the fixed result lengths; number(*) as the statement's one node;
// rowid and textptr over the manager's row-id expression; the build
// operation dfe_build_coalesce; "@@" global variables as constants or as
// calls read when the expression runs.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/builtins/global_variables.h"
#include "engine/builtins/misc_builtins.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/machine/dfm_compile.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/datetime_builtins/builtin_eval.h"
#include "tests/support/python_oracle.h"

namespace {

using builtin_test::value_text;

// A manager that holds the statement's number node and answers a row-id
// expression for the correlation "t" (or a column of it).
struct RowManager final : dfe_BuildManagerSimple {
    using dfe_BuildManagerSimple::dfe_BuildManagerSimple;
    dfe_Base *number = nullptr;
    a_column_def *column = nullptr;
    qog_Quantifier *quantifier = nullptr;
    uint32_t r0 = 0x0A0B0C0D, r1 = 0x11223344;
    int rowid_asked = 0;
    dfe_Base *FindNumber() override { return number; }
    void NoteNumber(dfe_Base *n) override { number = n; }
    dfe_Base *GetRowIdSource(const pa_Node *correlation) override {
        ++rowid_asked;
        const auto *c = static_cast<const pa_ColumnRef *>(correlation);
        const bool named_t = correlation->type == 87 && c->name != nullptr &&
                             (std::string(c->name) == "t" || (c->qualifier != nullptr && std::string(c->qualifier) == "t") ||
                              std::string(c->name) == "c");
        if (!named_t) return nullptr;
        a_value v;
        val_init(v);
        val_set_data(v, r0, r1, 29, false);
        dfe_Base *n = builder()->BuildConstant(v);
        val_release(v);
        return n;
    }
    dfe_Base *ResolveColumn(dfe_ExprBuilder *b, const pa_Node *parse) override {
        const auto *c = static_cast<const pa_ColumnRef *>(parse);
        if (column == nullptr || c->name == nullptr || std::string(c->name) != "c") return nullptr;
        return b->FinishNode(dfe_FieldRead::Create(b->Heap(), column, quantifier, nullptr));
    }
    dfe_ExprBuilder *owner = nullptr;
    dfe_ExprBuilder *builder() { return owner; }
};

class Calls {
public:
    Calls() {
        blt_registry_start();
        dfm_installCompiler();
    }
    // Folded while building: the constant's text, "node" when a node stays.
    std::string Folded(const std::string &sql, a_dfe_domain *domain = nullptr) {
        Build b(&rq.conn);
        Parsed p(sql);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        if (err_pending() || n == nullptr) return Failure();
        if (domain != nullptr) *domain = n->domain;
        if (!n->IsConstant()) return "node";
        return Constant(n);
    }
    // Built without folding, compiled and run.
    std::string Run(const std::string &sql, a_dfe_domain *domain = nullptr) {
        Build b(&rq.conn);
        b.heap->noFolding = true;
        Parsed p(sql);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        if (err_pending() || n == nullptr) return Failure();
        if (domain != nullptr) *domain = n->domain;
        return Value(n, &b.manager);
    }
    bool Derived(const std::string &sql, a_dfe_domain *domain) {
        Build b(&rq.conn);
        Parsed p(sql);
        const bool ok = b.builder.DeriveDomain(p.node(), *domain);
        rq.clear();
        return ok;
    }
    std::string Value(dfe_Base *n, dfe_BuildManager *m) {
        a_value v;
        val_init(v);
        const bool ok = n->IsConstant() ? n->GetConstantValue(v) : dfm_evaluateNow(v, n, m, nullptr, nullptr);
        std::string t = err_pending() ? Failure() : ok ? value_text(v) : "none";
        val_release(v);
        return t;
    }
    std::string Constant(dfe_Base *n) { return builtin_test::constant_text(n); }
    std::string Failure() { return rq.take_failure(); }
    OnRequest rq;
};

const char *const kSqlite = R"PY(
import sqlite3, sys
db = sqlite3.connect(":memory:")
with open(sys.argv[1]) as f, open(sys.argv[2], "w") as out:
    for line in f.read().split("\n")[:-1]:
        expr, ours = line.split("\t")
        v = db.execute("SELECT " + expr).fetchone()[0]
        want = "NULL" if v is None else str(v)
        out.write("ok\n" if want == ours else "%s: sqlite [%s], ours [%s]\n" % (expr, want, ours))
)PY";

// Random rows of two to seven values, each NULL one time in three, all
// integers or all strings; coalesce and isnull over the row and argn with
// an index from -1 to one past the row (or NULL), against SQLite's
// coalesce and a CASE over the index.
TEST(MiscFactories, CoalesceIsnullAndArgnAgreeWithSqliteOnRandomRows) {
    Calls calls;
    const uint32_t seed = 8301;
    std::mt19937 rng(seed);
    std::vector<std::string> lines;
    for (int row = 0; row < 120; ++row) {
        const int k = 2 + int(rng() % 6);
        const bool strings = rng() % 2 == 0;
        std::vector<std::string> values;
        for (int i = 0; i < k; ++i) {
            if (rng() % 3 == 0) {
                values.push_back("NULL");
            } else if (strings) {
                std::string s = "'";
                for (uint32_t n = rng() % 5; n > 0; --n) s += char('a' + rng() % 26);
                values.push_back(s + "'");
            } else {
                values.push_back(std::to_string(int(rng() % 2001) - 1000));
            }
        }
        std::string list;
        for (int i = 0; i < k; ++i) list += (i ? ", " : "") + values[size_t(i)];
        const int index = int(rng() % uint32_t(k + 3)) - 1;
        const std::string index_text = rng() % 8 == 0 ? "NULL" : std::to_string(index);
        std::string when;
        for (int i = 0; i < k; ++i) when += " WHEN " + std::to_string(i + 1) + " THEN " + values[size_t(i)];
        const struct {
            std::string ours, sqlite;
        } exprs[] = {
            {"coalesce(" + list + ")", "coalesce(" + list + ")"},
            {"isnull(" + list + ")", "coalesce(" + list + ")"},
            {"argn(" + index_text + ", " + list + ")", "CASE " + index_text + when + " END"},
        };
        for (const auto &e : exprs) {
            const std::string folded = calls.Folded(e.ours), run = calls.Run(e.ours);
            EXPECT_NE(folded, "node") << e.ours << ": every argument is known";
            EXPECT_EQ(run, folded) << e.ours << ": compiled and run";
            lines.push_back(e.sqlite + "\t" + run);
        }
    }
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_oracle_agrees(kSqlite, lines);
}

// A table of calls: index rules, casts to the common type, the fixed
// lengths of the factories' results, and what the domain derived before
// building says.
TEST(MiscFactories, CallsGiveTheirAnswersAndDomains) {
    Calls calls;
    const struct {
        const char *sql, *want;
        int storage_class, length;  // -1: not checked
    } cases[] = {
        {"argn(2, 'a', 'b')", "b", 12, 1},
        {"argn(1, 'a', 'bcd')", "a", 12, 3},
        {"argn(0, 'a', 'b')", "NULL", 12, -1},
        {"argn(3, 'a', 'b')", "NULL", 12, -1},
        {"argn(-1, 'a', 'b')", "NULL", 12, -1},
        {"argn(NULL, 'a')", "NULL", 12, -1},
        // The index is cast to int.
        {"argn('2', 10, 20)", "20", 3, -1},
        {"coalesce(NULL, NULL)", "NULL", -1, -1},
        {"coalesce(NULL, 'xy', 'abc')", "xy", 12, 3},
        {"coalesce(NULL, 1, 2)", "1", 3, -1},
        {"isnull(NULL, 7)", "7", 3, -1},
        {"coalesce(5)", "5", 3, -1},
    };
    for (const auto &c : cases) {
        a_dfe_domain folded_domain, run_domain;
        const std::string folded = calls.Folded(c.sql, &folded_domain);
        const std::string run = calls.Run(c.sql, &run_domain);
        EXPECT_EQ(folded, c.want) << c.sql;
        EXPECT_EQ(run, c.want) << c.sql << " (run)";
        if (c.storage_class >= 0) {
            EXPECT_EQ(run_domain.storage_class(), c.storage_class) << c.sql;
        }
        if (c.length >= 0) {
            EXPECT_EQ(int(run_domain.length), c.length) << c.sql;
        }
        // The domain asked before building is the built one's.
        a_dfe_domain derived;
        if (c.storage_class >= 0) {
            ASSERT_TRUE(calls.Derived(c.sql, &derived)) << c.sql;
            EXPECT_EQ(derived.storage_class(), run_domain.storage_class()) << c.sql;
        }
    }
    // sqldialect is read when run; its long result keeps the long length.
    a_dfe_domain d;
    EXPECT_EQ(calls.Run("sqldialect('select 1')", &d), "Tarrow-SQL");
    EXPECT_EQ(d.domain(), 16);
    ASSERT_TRUE(calls.Derived("sqldialect('select 1')", &d));
    EXPECT_EQ(d.domain(), 16);
}

// SQLSTATE (the keyword, through the sqlstate built-in) is five characters:
// while building, the connection's kept error row; when run, the current
// request's error state.
TEST(MiscFactories, SqlstateIsFiveCharacters) {
    Calls calls;
    calls.rq.conn.error_entry = 493;  // the division by zero the arithmetic raises
    {
        Build b(&calls.rq.conn);
        Parsed p("SQLSTATE");
        a_value v;
        val_init(v);
        ASSERT_TRUE(b.builder.EvaluateConstant(p.node(), v));
        EXPECT_EQ(value_text(v), "22012");
        val_release(v);
    }
    a_dfe_domain d;
    EXPECT_EQ(calls.Run("SQLSTATE", &d), "00000");
    EXPECT_EQ(d.domain(), 14);
    EXPECT_EQ(int(d.length), 5);
    ASSERT_TRUE(calls.Derived("SQLSTATE", &d));
    EXPECT_EQ(int(d.length), 5);
}

// dfe_build_coalesce builds what the factory builds for coalesce(a, b [, c]).
TEST(MiscFactories, TheBuildOperationMatchesTheFactory) {
    Calls calls;
    for (const bool three : {false, true}) {
        Build b(&calls.rq.conn);
        b.heap->noFolding = true;
        Parsed na("NULL"), x("'abc'"), y("'de'");
        dfe_Base *a = b.builder.BuildExpr(na.node());
        dfe_Base *bb = b.builder.BuildExpr(x.node());
        dfe_Base *c = three ? b.builder.BuildExpr(y.node()) : nullptr;
        dfe_Base *n = dfe_build_coalesce(&b.builder, a, bb, c);
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(n->IsKind(DFE_KIND_Coalesce));
        EXPECT_EQ(n->ChildCount(), three ? 3u : 2u);
        EXPECT_EQ(n->domain.storage_class(), 12);
        EXPECT_NE(n->nodeNumber, DFE_NO_NODE_NUMBER) << "finished";
        EXPECT_EQ(calls.Value(n, &b.manager), "abc");
        a_dfe_domain factory;
        calls.Run(three ? "coalesce(NULL, 'abc', 'de')" : "coalesce(NULL, 'abc')", &factory);
        EXPECT_EQ(n->domain.domain(), factory.domain());
        EXPECT_EQ(n->domain.length, factory.length);
    }
}

struct RowBuild {
    RequestHeap owner;
    dfe_BuildHeap *heap;
    RowManager manager;
    dfe_ExprBuilder builder;
    explicit RowBuild(Connection *conn)
        : heap(dfe_heap_for_statement(owner.owner(), conn, nullptr)), manager(heap), builder(&manager) {
        manager.owner = &builder;
        heap->noFolding = true;
    }
    ~RowBuild() { dfe_heap_destroy(heap); }
    RowBuild(const RowBuild &) = delete;
    RowBuild &operator=(const RowBuild &) = delete;
};

// number(*) is one node per statement, the manager's; with an error pending
// it is the NULL constant. rowid(t) is the row-id expression cast to
// unsigned bigint; a reference with none builds nothing.
TEST(MiscFactories, NumberIsOneNodeAndRowidCastsTheRowId) {
    Calls calls;
    {
        RowBuild b(&calls.rq.conn);
        Parsed p1("number(*)"), p2("number(*) + 1");
        dfe_Base *n1 = b.builder.BuildExpr(p1.node());
        ASSERT_NE(n1, nullptr);
        EXPECT_TRUE(n1->IsKind(DFE_KIND_Number));
        EXPECT_EQ(b.manager.number, n1);
        dfe_Base *n2 = b.builder.BuildExpr(p2.node());
        ASSERT_NE(n2, nullptr);
        ASSERT_GE(n2->ChildCount(), 1u);
        EXPECT_EQ(n2->Child(0), n1) << "the second number(*) is the same node";
        err_raise(493);
        Parsed p3("number(*)");
        dfe_Base *n3 = b.builder.BuildExpr(p3.node());
        calls.rq.clear();
        ASSERT_NE(n3, nullptr);
        EXPECT_TRUE(n3->IsNullValue());
    }
    {
        RowBuild b(&calls.rq.conn);
        Parsed p("rowid(t)");
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_NE(n, nullptr) << calls.Failure();
        EXPECT_EQ(n->domain.domain(), 8);
        EXPECT_EQ(b.manager.rowid_asked, 1);
        Parsed q("rowid(u)");
        b.builder.BuildExpr(q.node());
        EXPECT_EQ(calls.rq.entry(), 634u) << "the call is refused, not built as something else";
        calls.rq.clear();
    }
}

// textptr(c) of a base table's column is textptr_ex(table id, row id): the
// 16 bytes the packing gives, length 16; of a column of a table that is not
// a base table, or of an expression, nothing is built.
TEST(MiscFactories, TextptrPacksTheColumnsTableAndRowId) {
    Calls calls;
    TableDef table(nullptr, 0x123);
    a_column_def column(&table);
    column.column_id_ = 1;
    column.object_id = 501;
    column.domain.code = 15;
    column.domain.length = 40;
    column.flags_a |= COL_A_NULLS;
    {
        RowBuild b(&calls.rq.conn);
        b.manager.column = &column;
        Parsed p("textptr(c)");
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_NE(n, nullptr) << calls.Failure();
        EXPECT_EQ(n->domain.domain(), 21);
        EXPECT_EQ(int(n->domain.length), 16);
        uint8_t want[16];
        textptr_bytes(cat_column_table_id(&column), b.manager.r0, b.manager.r1, want);
        EXPECT_EQ(calls.Value(n, &b.manager), std::string(reinterpret_cast<char *>(want), 16));
        Parsed q("textptr('abc')");
        b.builder.BuildExpr(q.node());
        EXPECT_EQ(calls.rq.entry(), 634u);
        calls.rq.clear();
    }
    table.table_type = TABLE_TYPE_BASE + 1;
    {
        RowBuild b(&calls.rq.conn);
        b.manager.column = &column;
        Parsed p("textptr(c)");
        b.builder.BuildExpr(p.node());
        EXPECT_EQ(calls.rq.entry(), 634u) << "not a base table";
        calls.rq.clear();
    }
}

// "@@" names: a constant where the value is fixed while building (a string
// as varchar(128)), a GLOBAL_VARIABLE call for one read at run time; the
// name matches without letter case; an unknown name is the unknown
// identifier; isolation marks its option read.
TEST(MiscFactories, GlobalVariablesBuildAsConstantsOrRunTimeCalls) {
    Calls calls;
    a_dfe_domain d;
    EXPECT_EQ(calls.Folded("@@version", &d), "10.0.1.3715");
    EXPECT_EQ(d.domain(), 15);
    EXPECT_EQ(int(d.length), 128);
    EXPECT_EQ(calls.Folded("@@VERSION"), "10.0.1.3715");
    EXPECT_EQ(calls.Folded("@@cpu_busy", &d), "0");
    EXPECT_EQ(d.domain(), 3);
    EXPECT_EQ(calls.Folded("@@client_csname"), "NULL");
    EXPECT_EQ(calls.Folded("@@nosuch"), "E647");
    calls.rq.conn.last_identity = 4242;
    {
        Build b(&calls.rq.conn);
        Parsed p("@@identity");
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_NE(n, nullptr);
        ASSERT_FALSE(n->IsConstant()) << "read when the expression runs";
        EXPECT_EQ(n->meta, global_variable_meta());
        EXPECT_EQ(n->domain.domain(), 8);
        EXPECT_EQ(calls.Value(n, &b.manager), "4242");
        // Changed after building: the run reads the new value.
        calls.rq.conn.last_identity = 77;
        EXPECT_EQ(calls.Value(n, &b.manager), "77");
    }
    {
        Build b(&calls.rq.conn);
        const uint32_t before = b.heap->options != nullptr ? b.heap->options->read_mask : 0;
        EXPECT_EQ(before & (1u << OPTSNAP_ISOLATION_LEVEL), 0u);
        Parsed p("@@isolation");
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->domain.domain(), 3);
        ASSERT_NE(b.heap->options, nullptr);
        EXPECT_NE(b.heap->options->read_mask & (1u << OPTSNAP_ISOLATION_LEVEL), 0u);
    }
    {
        Build b(&calls.rq.conn);
        Parsed p("@@language");
        dfe_Base *n = b.builder.BuildExpr(p.node());
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->domain.domain(), 15);
        EXPECT_EQ(int(n->domain.length), 128);
    }
}

}  // namespace
