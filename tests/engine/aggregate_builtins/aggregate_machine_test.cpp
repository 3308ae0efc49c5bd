// The aggregate trees the factories build from SQL calls, compiled and run
// by the byte-code machine as the grouping and window operators run them
// (this test plays the operator's part):
// - grouped: the accumulators (every aggregate node of the trees, each
//   once) in one machine fed row by row, then the trees themselves in a
//   second machine that reads the accumulated values (AVG is SUM / COUNT
//   over them, a variance arithmetic over two SUMs and COUNTs). COUNT, SUM,
//   AVG, MIN, MAX, LIST and LAST_VALUE equal SQLite's; the variances,
//   deviations, covariances, correlation and regressions python3's;
// - windows: the window functions of a partition with the running counts
//   the window operator puts before them, run per row through
//   EvaluateWindow with the new-peer-group flag; ROW_NUMBER, RANK,
//   DENSE_RANK, PERCENT_RANK, CUME_DIST, FIRST_VALUE (with and without
//   IGNORE NULLS) and the running SUM and COUNT equal SQLite's window
//   functions;
// - moving frames: a forward and an inverse program over one result row,
//   the inverse run for each row that leaves the frame; SUM and COUNT of
//   ints, doubles, decimals and strings equal SQLite's ROWS frames;
// - the null-eliminated warning 724 under ansinull and a SUM leaving its
//   type's range (632).
#include <gtest/gtest.h>
#include <math.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_scope.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/expr/dfe_aggregate.h"
#include "engine/expr/dfe_base.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_machine.h"
#include "engine/values/decimal.h"
#include "engine/values/decimal_math.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/aggregate_builtins/statistics_oracle.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/scope_support.h"
#include "tests/support/python_oracle.h"

namespace {

// The input columns: a int NOT NULL, b int NULL, d double NULL, n
// numeric(12,2) NULL, s varchar(8) NULL, k int NOT NULL (a window order).
enum : unsigned { kA, kB, kD, kN, kS, kK, kColumns };

// One input row. NULL columns have null set; n is in hundredths.
struct Cells {
    int32_t a = 0, b = 0, k = 0;
    double d = 0;
    long long n = 0;
    std::string s;
    bool nb = false, nd = false, nn = false, ns = false;
};

// Column references by name.
struct Columns final : dfe_BuildManagerSimple {
    std::map<std::string, dfe_Base *> byName;
    explicit Columns(dfe_BuildHeap *h) : dfe_BuildManagerSimple(h) {}
    dfe_Base *ResolveColumn(dfe_ExprBuilder *, const pa_Node *column) override {
        auto it = byName.find(static_cast<const pa_ColumnRef *>(column)->name);
        return it != byName.end() ? it->second : nullptr;
    }
};

// The value as text: integers in decimal, doubles and numerics as D:<value
// with 17 digits>, strings as S:<bytes>, NULL.
std::string text_of(const a_value &v) {
    if (v.null) return "NULL";
    const int c = val_class_of_domain(v.domain);
    char t[320];
    if (c == 10 || c == 11) {
        snprintf(t, sizeof t, "D:%.17g", val_get_real(v));
        return t;
    }
    if (c == 9) {
        snprintf(t, sizeof t, "D:%.17g", dec_to_double(reinterpret_cast<a_numeric_buffer *>(v.word0)->payload));
        return t;
    }
    if (v.owner == VAL_OWNER_STRING) {
        a_string *s = val_string(v);
        std::string out(s->length, '\0');
        if (s->length != 0) dbstr_read(s, 0, reinterpret_cast<uint8_t *>(out.data()), s->length);
        return "S:" + out;
    }
    return std::to_string(val_get_int64(v));
}

// How SQLite's answer reads.
enum Kind { INT, DOUBLE, LIST_TEXT, TEXT };

// SQLite's answer as text_of writes ours; LIST's NULL (no values) is the
// empty text.
std::string sqlite_text(sqlite3_stmt *st, int i, int kind) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return kind == LIST_TEXT ? "S:" : "NULL";
    char t[64];
    if (kind == DOUBLE) {
        snprintf(t, sizeof t, "D:%.17g", sqlite3_column_double(st, i));
        return t;
    }
    if (kind == LIST_TEXT || kind == TEXT)
        return std::string("S:") + reinterpret_cast<const char *>(sqlite3_column_text(st, i));
    return std::to_string(sqlite3_column_int64(st, i));
}

// Equal texts, or doubles equal to a relative error of `rel`.
bool agree(const std::string &ours, const std::string &theirs, double rel = 1e-12) {
    if (ours == theirs) return true;
    if (ours.rfind("D:", 0) != 0 || theirs.rfind("D:", 0) != 0) return false;
    const double a = strtod(ours.c_str() + 2, nullptr), b = strtod(theirs.c_str() + 2, nullptr);
    return fabs(a - b) <= rel * fmax(1.0, fmax(fabs(a), fabs(b)));
}

// SQL calls built over the input columns, and machines compiled from them.
struct Compiler {
    OnRequest rq;
    Build b{&rq.conn};
    Columns manager{b.heap};
    dfe_ExprBuilder builder{&manager};
    dfe_BuildContext context;
    dfe_LocationScope *scope = nullptr;
    dfv_RowValues *input = nullptr;
    std::vector<Parsed *> parses;

    Compiler() {
        blt_registry_start();
        dfm_installCompiler();
        context.Init(&manager);
        scope = context.NewChildScope();
        input = dfv_RowValues::New(b.heap, kColumns);
        const struct {
            const char *name;
            int domain, length, scale;
            bool nullable;
        } shapes[kColumns] = {{"a", 5, 0, 0, false}, {"b", 5, 0, 0, true},  {"d", 12, 0, 0, true},
                              {"n", 9, 12, 2, true}, {"s", 15, 8, 0, true}, {"k", 5, 0, 0, false}};
        a_dfe_row *columns = a_dfe_row::create(b.heap, kColumns);
        for (unsigned c = 0; c < kColumns; ++c) {
            dfe_Base *n = scope_test::column(b.heap, int32_t(c));
            dfe_domain_init(&n->domain, shapes[c].domain, shapes[c].length, shapes[c].scale, 0);
            if (shapes[c].nullable) n->flags |= DFE_FLAG_NULLABLE;
            columns->set_node(c, n);
            manager.byName[shapes[c].name] = n;
        }
        scope->BindToRow(input, columns, false);
        a_dfe_row::destroy(columns);
    }
    ~Compiler() {
        delete input;
        for (Parsed *p : parses) delete p;
    }
    Compiler(const Compiler &) = delete;
    Compiler &operator=(const Compiler &) = delete;

    // The trees of the calls, in order; none when one fails to build.
    a_dfe_row *Trees(const std::vector<std::string> &calls) {
        a_dfe_row *trees = a_dfe_row::create(b.heap, uint32_t(calls.size()));
        for (size_t i = 0; i < calls.size(); ++i) {
            parses.push_back(new Parsed(calls[i]));
            dfe_Base *t = builder.BuildExpr(parses.back()->node());
            if (t == nullptr || err_pending()) {
                ADD_FAILURE() << calls[i] << ": " << error_text(rq);
                return nullptr;
            }
            trees->set_node(uint32_t(i), t);
        }
        return trees;
    }
    // A machine computing the row over the input columns.
    dfm_ByteMachine *OverInput(a_dfe_row *row) { return context.CompileExprs(context.NewScope(scope), row); }
    // The accumulators' start values.
    void Start(const a_dfe_row *accumulators, dfm_ByteMachine *m) {
        builder.InitAggregateAccumulators(accumulators, m->resultRow, 0, 0);
    }

    void Set(const Cells &r) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, r.a);
        input->SetValue(kA, v);
        val_set_int32(v, 5, r.k);
        input->SetValue(kK, v);
        if (r.nb) {
            input->SetNullTyped(kB, 5);
        } else {
            val_set_int32(v, 5, r.b);
            input->SetValue(kB, v);
        }
        if (r.nd) {
            input->SetNullTyped(kD, 12);
        } else {
            val_set_real(v, 12, r.d);
            input->SetValue(kD, v);
        }
        if (r.nn) {
            input->SetNullTyped(kN, 9);
        } else {
            char t[40];
            const long long m = llabs(r.n);
            snprintf(t, sizeof t, "%s%lld.%02lld", r.n < 0 ? "-" : "", m / 100, m % 100);
            uint8_t d[40];
            size_t used = 0;
            ASSERT_TRUE(dec_from_text_digits(t, strlen(t), d, 30, &used)) << t;
            a_numeric_buffer *buf = eval_new_numeric_buffer(b.heap->allocationOwner, d[0] + 2);
            memcpy(buf->payload, d, size_t(d[0]) + 2);
            val_set_buffer(v, buf, 9, uint16_t(12 | 2 << 8));
            input->SetValue(kN, v);
            val_release_to_null(v);
        }
        if (r.ns) {
            input->SetNullTyped(kS, 15);
        } else {
            val_set_string(v, dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(r.s.data()),
                                                        uint32_t(r.s.size()), b.heap->allocationOwner),
                           15);
            input->SetValue(kS, v);
            val_release_to_null(v);
        }
    }
};

// The trees as a grouping operator runs them: `feed` accumulates every
// aggregate of the trees once per input row, `finish` computes the trees
// that are more than an aggregate over the accumulated values.
struct Grouped {
    Compiler &c;
    a_dfe_row *trees = nullptr;
    a_dfe_row *accumulators = nullptr;
    dfm_ByteMachine *feed = nullptr, *finish = nullptr;
    std::vector<int> accumulator_of, finish_of;
    unsigned above = 0;

    Grouped(Compiler &compiler, const std::vector<std::string> &calls) : c(compiler) {
        trees = c.Trees(calls);
        if (trees == nullptr) return;
        accumulators = c.builder.FlattenToLeaves(trees, 0, false);
        feed = c.OverInput(accumulators);
        if (feed == nullptr) return;
        std::vector<dfe_Base *> roots;
        for (uint32_t i = 0; i < trees->get_count(); ++i) {
            int at = -1;
            for (uint32_t k = 0; k < accumulators->get_count(); ++k)
                if (accumulators->node(k) == trees->node(i)) at = int(k);
            accumulator_of.push_back(at);
            finish_of.push_back(at < 0 ? int(roots.size()) : -1);
            if (at < 0) roots.push_back(trees->node(i));
        }
        above = unsigned(roots.size());
        a_dfe_row *row = a_dfe_row::create(c.b.heap, uint32_t(roots.size()));
        for (uint32_t i = 0; i < roots.size(); ++i) row->set_node(i, roots[i]);
        dfe_LocationScope *results = c.context.NewChildScope();
        results->BindToRow(feed->resultRow, accumulators, false);
        finish = c.context.CompileExprs(c.context.NewScope(results), row);
    }
    ~Grouped() {
        delete finish;
        delete feed;
    }
    Grouped(const Grouped &) = delete;
    Grouped &operator=(const Grouped &) = delete;
    bool ok() const { return feed != nullptr && finish != nullptr; }

    void Start() { c.Start(accumulators, feed); }
    bool Add(const Cells &r) {
        c.Set(r);
        return feed->Evaluate(nullptr) && !err_pending();
    }
    bool End() { return finish->Evaluate(nullptr) && !err_pending(); }
    std::string Text(unsigned i) const {
        return accumulator_of[i] >= 0 ? text_of(*feed->resultRow->ValuePtr(uint32_t(accumulator_of[i])))
                                      : text_of(*finish->resultRow->ValuePtr(uint32_t(finish_of[i])));
    }
};

// Where each function stands in the row the running counts were put into
// (its result-row column).
std::vector<uint32_t> columns_of(const a_dfe_row *row, const std::vector<dfe_Base *> &functions) {
    std::vector<uint32_t> at(functions.size(), 0);
    for (size_t i = 0; i < functions.size(); ++i)
        for (uint32_t k = 0; k < row->get_count(); ++k)
            if (row->node(k) == functions[i]) at[i] = k;
    return at;
}

Cells random_cells(std::mt19937 &rng, bool all_null) {
    Cells r;
    r.a = int32_t(rng() % 200001) - 100000;
    r.b = int32_t(rng() % 2001) - 1000;
    r.d = double(int32_t(rng() % 80001) - 40000) / 8.0;
    r.n = (long long)(rng() % 2000001) - 1000000;
    r.k = int32_t(rng() % 7);
    for (int k = 1 + int(rng() % 5); k > 0; --k) r.s += char('a' + rng() % 26);
    r.nb = all_null || rng() % 3 == 0;
    r.nd = all_null || rng() % 4 == 0;
    r.nn = all_null || rng() % 5 == 0;
    r.ns = all_null || rng() % 4 == 0;
    return r;
}

// A SQLite table w(id, g, a, b, d, n, s, k) of the rows, n in hundredths.
struct Lite {
    sqlite3 *db = nullptr;
    Lite() {
        EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE w(id INTEGER PRIMARY KEY, g INT, a INT, b INT, d REAL, n INT, s TEXT, k INT)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    ~Lite() { sqlite3_close(db); }
    Lite(const Lite &) = delete;
    Lite &operator=(const Lite &) = delete;
    void Insert(int id, int g, const Cells &r) {
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO w VALUES (?, ?, ?, ?, ?, ?, ?, ?)", -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_int(st, 1, id);
        sqlite3_bind_int(st, 2, g);
        sqlite3_bind_int(st, 3, r.a);
        if (r.nb) sqlite3_bind_null(st, 4);
        else sqlite3_bind_int(st, 4, r.b);
        if (r.nd) sqlite3_bind_null(st, 5);
        else sqlite3_bind_double(st, 5, r.d);
        if (r.nn) sqlite3_bind_null(st, 6);
        else sqlite3_bind_int64(st, 6, r.n);
        if (r.ns) sqlite3_bind_null(st, 7);
        else sqlite3_bind_text(st, 7, r.s.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 8, r.k);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    sqlite3_stmt *Prepare(const std::string &sql) {
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << ": " << sql;
        return st;
    }
};

TEST(AggregateMachine, BuiltTreesRunOverRandomGroupsAgreeWithSqlite) {
    Compiler c;
    // Ours, SQLite's, and how SQLite's answer reads.
    const struct {
        const char *ours, *theirs;
        int kind;
    } calls[] = {
        {"count(*)", "count(*)", INT},
        {"count(b)", "count(b)", INT},
        {"count(a)", "count(a)", INT},
        {"sum(b)", "sum(b)", INT},
        {"sum(a)", "sum(a)", INT},
        {"avg(b)", "avg(b)", DOUBLE},
        {"avg(a)", "avg(a)", DOUBLE},
        {"min(b)", "min(b)", INT},
        {"max(b)", "max(b)", INT},
        {"sum(d)", "sum(d)", DOUBLE},
        {"avg(d)", "avg(d)", DOUBLE},
        {"min(d)", "min(d)", DOUBLE},
        {"max(d)", "max(d)", DOUBLE},
        {"sum(b) + count(*)", "sum(b) + count(*)", INT},
        // LIST is never NULL: an empty text where SQLite answers NULL.
        // LIST and LAST_VALUE see the rows in the order they are fed,
        // SQLite's ORDER BY id (the window's partition is the group).
        {"list(b)", "(SELECT group_concat(b, ',') FROM (SELECT b FROM w u WHERE u.g = ?1 ORDER BY id))", LIST_TEXT},
        {"last_value(b IGNORE NULLS) OVER ()",
         "(SELECT b FROM w u WHERE u.g = ?1 AND b IS NOT NULL ORDER BY id DESC LIMIT 1)", INT},
        {"last_value(d) OVER ()", "(SELECT d FROM w u WHERE u.g = ?1 ORDER BY id DESC LIMIT 1)", DOUBLE},
        {"sum(n)", "sum(n) / 100.0", DOUBLE},
        {"min(n)", "min(n) / 100.0", DOUBLE},
        {"max(s)", "max(s)", TEXT},
        {"count(s)", "count(s)", INT},
    };
    const unsigned n = sizeof calls / sizeof calls[0];
    std::vector<std::string> ours;
    for (const auto &call : calls) ours.push_back(call.ours);
    Grouped g(c, ours);
    ASSERT_TRUE(g.ok()) << error_text(c.rq);
    EXPECT_EQ(g.above, 4u) << "avg of three columns and a sum of two aggregates";

    Lite lite;
    std::string select = "SELECT ";
    for (unsigned i = 0; i < n; ++i) select += std::string(i ? ", " : "") + calls[i].theirs;
    select += " FROM w WHERE g = ?1";
    sqlite3_stmt *query = lite.Prepare(select);
    ASSERT_NE(query, nullptr);
    std::mt19937 rng(8020);
    int compared = 0, id = 0;
    for (int group = 0; group < 40; ++group) {
        g.Start();
        // Group 0 is empty, group 1 all NULL, the others NULL one time in
        // three to five.
        const int rows = group == 0 ? 0 : group == 1 ? 6 : 1 + int(rng() % 60);
        for (int r = 0; r < rows; ++r) {
            const Cells cells = random_cells(rng, group == 1);
            ASSERT_TRUE(g.Add(cells)) << error_text(c.rq);
            lite.Insert(++id, group, cells);
        }
        ASSERT_TRUE(g.End()) << error_text(c.rq);
        sqlite3_bind_int(query, 1, group);
        ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
        for (unsigned i = 0; i < n; ++i) {
            const std::string theirs = sqlite_text(query, int(i), calls[i].kind);
            EXPECT_TRUE(agree(g.Text(i), theirs)) << "group " << group << " (" << rows << " rows) " << calls[i].ours
                                                 << ": ours " << g.Text(i) << ", SQLite " << theirs;
            compared++;
        }
        sqlite3_reset(query);
    }
    EXPECT_EQ(compared, 40 * int(n));
    sqlite3_finalize(query);
}

// The statistical rewrites compiled and run: what the machine computes
// over each group equals python3's statistics (exact fractions) to a
// relative error of 1e-9, NULL where python3 has no answer; pairs with a
// NULL on either side are left out.
TEST(AggregateMachine, StatisticalTreesRunOverRandomGroupsAgreeWithPython) {
    Compiler c;
    const char *one[] = {"var_pop", "var_samp", "variance", "stddev_pop", "stddev_samp", "stddev"};
    const char *two[] = {"regr_count", "regr_avgx", "regr_avgy", "regr_sxx",  "regr_syy",       "regr_sxy", "covar_pop",
                         "covar_samp", "corr",      "regr_r2",   "regr_slope", "regr_intercept"};
    std::vector<std::string> calls, functions;
    std::vector<std::vector<unsigned>> columns;
    for (const char *f : one) {
        calls.push_back(std::string(f) + "(d)");
        functions.push_back(f);
        columns.push_back({kD});
        calls.push_back(std::string(f) + "(b)");
        functions.push_back(f);
        columns.push_back({kB});
    }
    // f(y, x): y is d, x is b.
    for (const char *f : two) {
        calls.push_back(std::string(f) + "(d, b)");
        functions.push_back(f);
        columns.push_back({kD, kB});
    }
    Grouped g(c, calls);
    ASSERT_TRUE(g.ok()) << error_text(c.rq);
    std::mt19937 rng(8081);
    std::vector<std::string> lines, got;
    for (int group = 0; group < 50; ++group) {
        g.Start();
        // Empty, single, all NULL, constant and mixed groups.
        const int rows = group == 0 ? 0 : group < 4 ? 1 : int(rng() % 16);
        const bool all_null = group % 11 == 5, constant = group % 13 == 7;
        std::vector<Cells> fed;
        for (int r = 0; r < rows; ++r) {
            Cells cells = random_cells(rng, all_null);
            cells.b = cells.b % 50;
            if (constant) {
                cells.b = 3;
                cells.d = 2.25;
            }
            ASSERT_TRUE(g.Add(cells)) << error_text(c.rq);
            fed.push_back(cells);
        }
        ASSERT_TRUE(g.End()) << error_text(c.rq);
        for (size_t i = 0; i < calls.size(); ++i) {
            std::string line = functions[i];
            char t[64];
            for (const Cells &r : fed)
                for (unsigned col : columns[i]) {
                    if (col == kD) snprintf(t, sizeof t, "%.17g", r.d);
                    else snprintf(t, sizeof t, "%d", r.b);
                    line += "|" + std::string((col == kD ? r.nd : r.nb) ? "N" : t);
                }
            lines.push_back(line);
            got.push_back(g.Text(unsigned(i)));
        }
    }
    const std::vector<std::string> want = python_oracle(kStatisticsOracle, lines);
    ASSERT_EQ(want.size(), got.size());
    int nulls = 0, values = 0;
    for (size_t k = 0; k < want.size(); ++k) {
        const std::string theirs = want[k] == "N" ? "NULL" : "D:" + want[k];
        (want[k] == "N" ? nulls : values)++;
        // regr_count is an int.
        const std::string ours = got[k].rfind("D:", 0) == 0 || got[k] == "NULL" ? got[k] : "D:" + got[k];
        EXPECT_TRUE(agree(ours, theirs, 1e-9)) << calls[k % calls.size()] << ": ours " << got[k] << ", python3 "
                                               << want[k] << " (" << lines[k] << ")";
    }
    EXPECT_GT(nulls, 40);
    EXPECT_GT(values, 400);
}

// The window functions of a partition as the window operator runs them:
// the running counts it puts before RANK, PERCENT_RANK, CUME_DIST,
// FIRST_VALUE and SUM, the start values at each partition, one run per row
// in the window order through EvaluateWindow (the partition's row count,
// the flag on the first row of each group of peers). ROW_NUMBER is read
// after its row; everything else, whose frame reaches the last peer, after
// the last peer of the row's group (the operator's look-ahead).
TEST(AggregateMachine, WindowFunctionsOverPartitionsAgreeWithSqlite) {
    Compiler c;
    const struct {
        const char *ours, *theirs;
        int kind;
    } calls[] = {
        {"row_number() OVER (ORDER BY k)", "row_number() OVER (PARTITION BY g ORDER BY k, id)", INT},
        {"rank() OVER (ORDER BY k)", "rank() OVER (PARTITION BY g ORDER BY k)", INT},
        {"dense_rank() OVER (ORDER BY k)", "dense_rank() OVER (PARTITION BY g ORDER BY k)", INT},
        {"percent_rank() OVER (ORDER BY k)", "percent_rank() OVER (PARTITION BY g ORDER BY k)", DOUBLE},
        {"cume_dist() OVER (ORDER BY k)", "cume_dist() OVER (PARTITION BY g ORDER BY k)", DOUBLE},
        {"first_value(b) OVER (ORDER BY k)", "(SELECT b FROM w u WHERE u.g = w.g ORDER BY k, id LIMIT 1)", INT},
        {"first_value(b IGNORE NULLS) OVER (ORDER BY k)",
         "(SELECT b FROM w u WHERE u.g = w.g AND u.k <= w.k AND b IS NOT NULL ORDER BY k, id LIMIT 1)", INT},
        {"sum(b) OVER (ORDER BY k)", "sum(b) OVER (PARTITION BY g ORDER BY k)", INT},
        {"count(d) OVER (ORDER BY k)", "count(d) OVER (PARTITION BY g ORDER BY k)", INT},
        {"max(d) OVER (ORDER BY k)", "max(d) OVER (PARTITION BY g ORDER BY k)", DOUBLE},
    };
    const unsigned n = sizeof calls / sizeof calls[0];
    std::vector<std::string> ours;
    for (const auto &call : calls) ours.push_back(call.ours);
    a_dfe_row *trees = c.Trees(ours);
    ASSERT_NE(trees, nullptr);
    std::vector<dfe_Base *> functions;
    for (uint32_t i = 0; i < n; ++i) functions.push_back(trees->node(i));
    a_dfe_row *row = c.builder.InsertRunningCounts(trees);
    ASSERT_EQ(row->get_count(), n + 6) << "a running count before rank, percent_rank, cume_dist, each first_value and sum";
    const std::vector<uint32_t> column = columns_of(row, functions);
    dfm_ByteMachine *m = c.OverInput(row);
    ASSERT_NE(m, nullptr) << error_text(c.rq);

    // Partitions: 10, 20, 20, 30; a single row; then random ones.
    std::vector<std::vector<Cells>> partitions;
    auto keyed = [](std::vector<int> keys, std::mt19937 &rng) {
        std::vector<Cells> p;
        for (int k : keys) {
            Cells r = random_cells(rng, false);
            r.k = k;
            p.push_back(r);
        }
        return p;
    };
    std::mt19937 rng(8585);
    partitions.push_back(keyed({10, 20, 20, 30}, rng));
    partitions.push_back(keyed({7}, rng));
    for (int t = 0; t < 40; ++t) {
        std::vector<int> keys(1 + rng() % 30);
        for (int &k : keys) k = int(rng() % (1 + t % 8));
        partitions.push_back(keyed(keys, rng));
    }
    Lite lite;
    int id = 0;
    for (size_t g = 0; g < partitions.size(); ++g) {
        std::stable_sort(partitions[g].begin(), partitions[g].end(),
                         [](const Cells &x, const Cells &y) { return x.k < y.k; });
        for (const Cells &r : partitions[g]) lite.Insert(++id, int(g), r);
    }
    std::string select = "SELECT ";
    for (unsigned i = 0; i < n; ++i) select += std::string(i ? ", " : "") + calls[i].theirs;
    select += " FROM w ORDER BY g, k, id";
    sqlite3_stmt *query = lite.Prepare(select);
    ASSERT_NE(query, nullptr);
    int compared = 0;
    for (size_t g = 0; g < partitions.size(); ++g) {
        const std::vector<Cells> &p = partitions[g];
        c.Start(row, m);
        std::vector<std::vector<std::string>> seen(p.size(), std::vector<std::string>(n));
        for (size_t i = 0; i < p.size(); ++i) {
            c.Set(p[i]);
            const bool first_peer = i == 0 || p[i].k != p[i - 1].k;
            ASSERT_TRUE(m->EvaluateWindow(int32_t(p.size()), first_peer ? 1 : 0)) << error_text(c.rq);
            ASSERT_FALSE(err_pending()) << error_text(c.rq);
            seen[i][0] = text_of(*m->resultRow->ValuePtr(column[0]));
            if (i + 1 < p.size() && p[i + 1].k == p[i].k) continue;
            for (size_t j = i + 1; j-- > 0 && p[j].k == p[i].k;)
                for (unsigned f = 1; f < n; ++f) seen[j][f] = text_of(*m->resultRow->ValuePtr(column[f]));
        }
        for (size_t i = 0; i < p.size(); ++i) {
            ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
            for (unsigned f = 0; f < n; ++f) {
                const std::string theirs = sqlite_text(query, int(f), calls[f].kind);
                EXPECT_TRUE(agree(seen[i][f], theirs)) << "partition " << g << " row " << i << " " << calls[f].ours
                                                       << ": ours " << seen[i][f] << ", SQLite " << theirs;
                compared++;
            }
        }
    }
    EXPECT_EQ(sqlite3_step(query), SQLITE_DONE);
    EXPECT_GT(compared, 1000);
    sqlite3_finalize(query);
    delete m;
}

// Moving frames (ROWS BETWEEN w PRECEDING AND CURRENT ROW) as the window
// operator runs them: the forward program for the row that enters, the
// inverse program (the same calls built again, their SUMs and COUNTs marked
// for the moving window) for the row that leaves, both over one result
// row. SUM and COUNT of ints, doubles, decimals and strings equal SQLite's
// over the same frames, a sum NULL once no value is left in the frame.
TEST(AggregateMachine, MovingFramesInverseStepsAgreeWithSqlite) {
    Compiler c;
    Lite lite;
    std::mt19937 rng(8686);
    std::vector<std::vector<Cells>> partitions;
    int id = 0;
    for (int g = 0; g < 12; ++g) {
        std::vector<Cells> p;
        for (int r = int(rng() % 40); r > 0; --r) p.push_back(random_cells(rng, g == 3));
        std::stable_sort(p.begin(), p.end(), [](const Cells &x, const Cells &y) { return x.k < y.k; });
        for (const Cells &r : p) lite.Insert(++id, g, r);
        partitions.push_back(p);
    }
    int compared = 0;
    for (int width : {0, 1, 3, 7}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const std::string frame = " OVER (ORDER BY k ROWS BETWEEN " + std::to_string(width) + " PRECEDING AND CURRENT ROW)";
        const struct {
            const char *ours, *theirs;
            int kind;
        } calls[] = {
            {"sum(b)", "sum(b)@", INT},          {"count(b)", "count(b)@", INT}, {"sum(d)", "sum(d)@", DOUBLE},
            {"sum(n)", "sum(n)@ / 100.0", DOUBLE}, {"count(n)", "count(n)@", INT}, {"count(s)", "count(s)@", INT},
            {"count(*)", "count(*)@", INT},
        };
        const unsigned n = sizeof calls / sizeof calls[0];
        std::vector<std::string> ours;
        std::string select = "SELECT ";
        for (unsigned i = 0; i < n; ++i) {
            ours.push_back(std::string(calls[i].ours) + frame);
            // SQLite's call with its window where the @ stands.
            std::string theirs = calls[i].theirs;
            theirs.replace(theirs.find('@'), 1,
                           " OVER (PARTITION BY g ORDER BY k, id ROWS BETWEEN " + std::to_string(width) +
                               " PRECEDING AND CURRENT ROW)");
            select += std::string(i ? ", " : "") + theirs;
        }
        select += " FROM w ORDER BY g, k, id";
        a_dfe_row *forward = c.Trees(ours), *inverse = c.Trees(ours);
        ASSERT_NE(forward, nullptr);
        ASSERT_NE(inverse, nullptr);
        std::vector<dfe_Base *> functions;
        for (uint32_t i = 0; i < n; ++i) functions.push_back(forward->node(i));
        forward = c.builder.InsertRunningCounts(forward);
        inverse = c.builder.InsertRunningCounts(inverse);
        ASSERT_TRUE(c.builder.MarkSumCountForMovingWindow(inverse, true));
        const std::vector<uint32_t> column = columns_of(forward, functions);
        dfm_ByteMachine *add = c.OverInput(forward), *drop = c.OverInput(inverse);
        ASSERT_NE(add, nullptr) << error_text(c.rq);
        ASSERT_NE(drop, nullptr) << error_text(c.rq);
        ASSERT_EQ(drop->resultRow->ColumnCount(), add->resultRow->ColumnCount());
        dfv_Row *own = drop->resultRow;
        drop->resultRow = add->resultRow;
        sqlite3_stmt *query = lite.Prepare(select);
        ASSERT_NE(query, nullptr);
        for (size_t g = 0; g < partitions.size(); ++g) {
            const std::vector<Cells> &p = partitions[g];
            c.Start(forward, add);
            for (size_t i = 0; i < p.size(); ++i) {
                c.Set(p[i]);
                ASSERT_TRUE(add->EvaluateWindow(int32_t(p.size()), 1)) << error_text(c.rq);
                if (i > size_t(width)) {
                    c.Set(p[i - size_t(width) - 1]);
                    ASSERT_TRUE(drop->EvaluateWindow(int32_t(p.size()), 1)) << error_text(c.rq);
                }
                ASSERT_FALSE(err_pending()) << error_text(c.rq);
                ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
                for (unsigned f = 0; f < n; ++f) {
                    const std::string got = text_of(*add->resultRow->ValuePtr(column[f]));
                    const std::string theirs = sqlite_text(query, int(f), calls[f].kind);
                    EXPECT_TRUE(agree(got, theirs, 1e-9)) << "partition " << g << " row " << i << " " << ours[f]
                                                          << ": ours " << got << ", SQLite " << theirs;
                    compared++;
                }
            }
        }
        EXPECT_EQ(sqlite3_step(query), SQLITE_DONE);
        sqlite3_finalize(query);
        drop->resultRow = own;
        delete drop;
        delete add;
    }
    EXPECT_GT(compared, 4 * 7 * 100);
}

// Under ansinull an aggregate that drops a NULL notes warning 724 (and
// nothing without ansinull or without a NULL); a SUM of ints leaving the
// int range raises 632 and keeps its value.
TEST(AggregateMachine, NullEliminatedWarningAndSumOutOfRange) {
    Compiler c;
    for (const char *call : {"count(b)", "sum(d)", "min(n)", "list(s)", "max(s)", "avg(b)"}) {
        for (int ansinull = 0; ansinull < 2; ++ansinull) {
            for (bool with_null : {false, true}) {
                SCOPED_TRACE(std::string(call) + (ansinull ? " ansinull" : "") + (with_null ? " a NULL" : ""));
                Grouped g(c, {call});
                ASSERT_TRUE(g.ok()) << error_text(c.rq);
                g.feed->SetAnsiNull(uint32_t(ansinull));
                g.Start();
                std::mt19937 rng(724);
                for (int r = 0; r < 3; ++r) {
                    Cells cells = random_cells(rng, with_null && r == 1);
                    if (!(with_null && r == 1)) cells.nb = cells.nd = cells.nn = cells.ns = false;
                    c.Set(cells);
                    ASSERT_TRUE(g.feed->Evaluate(nullptr));
                }
                EXPECT_EQ(c.rq.entry() == 724, ansinull && with_null) << c.rq.entry();
                c.rq.clear();
            }
        }
    }
    Grouped g(c, {"sum(a)", "count(*)"});
    ASSERT_TRUE(g.ok()) << error_text(c.rq);
    g.Start();
    Cells big;
    big.a = 2147483647;
    ASSERT_TRUE(g.Add(big));
    big.a = 1;
    c.Set(big);
    EXPECT_FALSE(g.feed->Evaluate(nullptr) && !err_pending());
    EXPECT_EQ(c.rq.entry(), uint32_t(ERR_VALUE_OUT_OF_RANGE));
    EXPECT_EQ(g.Text(0), "2147483647");
    c.rq.clear();
}

}  // namespace
