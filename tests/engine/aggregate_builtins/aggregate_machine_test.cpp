// The aggregate trees the factories build from SQL calls, compiled and run
// by the byte-code machine over random groups with NULLs, as a grouping
// operator runs them: the accumulators (every aggregate node of the trees)
// in one machine fed row by row, then the trees themselves in a second
// machine that reads the accumulated values (AVG is SUM / COUNT over
// them). The answers equal SQLite's over the same rows.
#include <gtest/gtest.h>
#include <math.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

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
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/scope_support.h"

namespace {

enum : unsigned { kA, kB, kD, kColumns };

// Column references by name: a int NOT NULL, b int NULL, d double NULL.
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

std::string sqlite_text(sqlite3_stmt *st, int i, bool as_double, bool as_string) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return as_string ? "S:" : "NULL";
    char t[64];
    if (as_double) {
        snprintf(t, sizeof t, "D:%.17g", sqlite3_column_double(st, i));
        return t;
    }
    if (as_string) return std::string("S:") + reinterpret_cast<const char *>(sqlite3_column_text(st, i));
    return std::to_string(sqlite3_column_int64(st, i));
}

bool agree(const std::string &ours, const std::string &theirs) {
    if (ours == theirs) return true;
    if (ours.rfind("D:", 0) != 0 || theirs.rfind("D:", 0) != 0) return false;
    const double a = strtod(ours.c_str() + 2, nullptr), b = strtod(theirs.c_str() + 2, nullptr);
    return fabs(a - b) <= 1e-12 * fmax(fabs(a), fabs(b));
}

TEST(AggregateMachine, BuiltTreesRunOverRandomGroupsAgreeWithSqlite) {
    OnRequest rq;
    blt_registry_start();
    dfm_installCompiler();
    RequestHeap owner;
    dfe_BuildHeap *heap = dfe_heap_for_statement(owner.owner(), &rq.conn, nullptr);
    {
        Columns manager(heap);
        dfe_ExprBuilder builder(&manager);
        dfe_BuildContext context;
        context.Init(&manager);
        dfe_LocationScope *scope = context.NewChildScope();
        dfv_RowValues *input = dfv_RowValues::New(heap, kColumns);
        const struct {
            const char *name;
            int domain;
            bool nullable;
        } shapes[kColumns] = {{"a", 5, false}, {"b", 5, true}, {"d", 12, true}};
        a_dfe_row *columns = a_dfe_row::create(heap, kColumns);
        for (unsigned c = 0; c < kColumns; ++c) {
            dfe_Base *n = scope_test::column(heap, int32_t(c));
            dfe_domain_init(&n->domain, shapes[c].domain, 0, 0, 0);
            if (shapes[c].nullable) n->flags |= DFE_FLAG_NULLABLE;
            columns->set_node(c, n);
            manager.byName[shapes[c].name] = n;
        }
        scope->BindToRow(input, columns, false);
        a_dfe_row::destroy(columns);

        // Ours, SQLite's, and how SQLite's answer reads (1 double, 2 text).
        const struct {
            const char *ours, *theirs;
            int kind;
        } calls[] = {
            {"count(*)", "count(*)", 0},
            {"count(b)", "count(b)", 0},
            {"count(a)", "count(a)", 0},
            {"sum(b)", "sum(b)", 0},
            {"sum(a)", "sum(a)", 0},
            {"avg(b)", "avg(b)", 1},
            {"avg(a)", "avg(a)", 1},
            {"min(b)", "min(b)", 0},
            {"max(b)", "max(b)", 0},
            {"sum(d)", "sum(d)", 1},
            {"avg(d)", "avg(d)", 1},
            {"min(d)", "min(d)", 1},
            {"max(d)", "max(d)", 1},
            {"sum(b) + count(*)", "sum(b) + count(*)", 0},
            // LIST is never NULL: an empty text where SQLite answers NULL.
            // LIST and LAST_VALUE see the rows in the order they are fed,
            // SQLite's ORDER BY id (the window's partition is the group).
            // FIRST_VALUE takes the first row of a frame, which the window
            // driver marks (agg_ops_test.cpp drives it).
            {"list(b)", "(SELECT group_concat(b, ',') FROM (SELECT b FROM t u WHERE u.g = ?1 ORDER BY id))", 2},
            {"last_value(b IGNORE NULLS) OVER ()",
             "(SELECT b FROM t u WHERE u.g = ?1 AND b IS NOT NULL ORDER BY id DESC LIMIT 1)", 0},
            {"last_value(d) OVER ()", "(SELECT d FROM t u WHERE u.g = ?1 ORDER BY id DESC LIMIT 1)", 1},
        };
        const unsigned n = sizeof calls / sizeof calls[0];
        std::vector<Parsed *> parses;
        a_dfe_row *trees = a_dfe_row::create(heap, n);
        std::vector<dfe_Base *> aggregates;
        for (unsigned i = 0; i < n; ++i) {
            parses.push_back(new Parsed(calls[i].ours));
            dfe_Base *t = builder.BuildExpr(parses.back()->node());
            ASSERT_NE(t, nullptr) << calls[i].ours << ": " << error_text(rq);
            ASSERT_FALSE(err_pending()) << calls[i].ours;
            trees->set_node(i, t);
            std::vector<dfe_Base *> stack = {t};
            while (!stack.empty()) {
                dfe_Base *x = stack.back();
                stack.pop_back();
                if (x->IsA(DFE_KIND_Aggregate)) {
                    bool seen = false;
                    for (dfe_Base *y : aggregates) seen = seen || y == x;
                    if (!seen) aggregates.push_back(x);
                    continue;
                }
                for (uint32_t k = 0; k < x->ChildCount(); ++k)
                    if (x->Child(k) != nullptr) stack.push_back(x->Child(k));
            }
        }
        // The accumulators; then the trees above them over the accumulated
        // values (a machine computes its roots: a call that is an
        // aggregate itself is read from its accumulator).
        a_dfe_row *accumulators = a_dfe_row::create(heap, uint32_t(aggregates.size()));
        for (uint32_t i = 0; i < aggregates.size(); ++i) accumulators->set_node(i, aggregates[i]);
        dfm_ByteMachine *feed = context.CompileExprs(context.NewScope(scope), accumulators);
        ASSERT_NE(feed, nullptr) << error_text(rq);
        std::vector<int> accumulator_of(n, -1), finish_of(n, -1);
        std::vector<dfe_Base *> above;
        for (unsigned i = 0; i < n; ++i) {
            for (uint32_t k = 0; k < aggregates.size(); ++k)
                if (aggregates[k] == trees->node(i)) accumulator_of[i] = int(k);
            if (accumulator_of[i] < 0) {
                finish_of[i] = int(above.size());
                above.push_back(trees->node(i));
            }
        }
        EXPECT_EQ(above.size(), 4u) << "avg of three columns and a sum of two aggregates";
        a_dfe_row *roots = a_dfe_row::create(heap, uint32_t(above.size()));
        for (uint32_t i = 0; i < above.size(); ++i) roots->set_node(i, above[i]);
        dfe_LocationScope *results = context.NewChildScope();
        results->BindToRow(feed->resultRow, accumulators, false);
        dfm_ByteMachine *finish = context.CompileExprs(context.NewScope(results), roots);
        ASSERT_NE(finish, nullptr) << error_text(rq);

        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, g INT, a INT, b INT, d REAL)", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_stmt *insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t(g, a, b, d) VALUES (?, ?, ?, ?)", -1, &insert, nullptr),
                  SQLITE_OK);
        std::string select = "SELECT ";
        for (unsigned i = 0; i < n; ++i) select += std::string(i ? ", " : "") + calls[i].theirs;
        select += " FROM t WHERE g = ?1";
        sqlite3_stmt *query = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, select.c_str(), -1, &query, nullptr), SQLITE_OK) << sqlite3_errmsg(db);

        std::mt19937 rng(8020);
        int compared = 0;
        for (int g = 0; g < 40; ++g) {
            for (uint32_t i = 0; i < aggregates.size(); ++i)
                dfe_aggregate_init_value(aggregates[i], feed->resultRow, i, feed->resultRow->heap_anchor);
            // Group 0 is empty, group 1 all NULL, the others NULL one time
            // in three or four.
            const int rows = g == 0 ? 0 : g == 1 ? 6 : 1 + int(rng() % 60);
            for (int r = 0; r < rows; ++r) {
                const int32_t a = int32_t(rng() % 200001) - 100000, b = int32_t(rng() % 2001) - 1000;
                const double d = double(int32_t(rng() % 80001) - 40000) / 8.0;
                const bool nb = g == 1 || rng() % 3 == 0, nd = g == 1 || rng() % 4 == 0;
                a_value v;
                val_init(v);
                val_set_int32(v, 5, a);
                input->SetValue(kA, v);
                if (nb) {
                    input->SetNullTyped(kB, 5);
                } else {
                    val_set_int32(v, 5, b);
                    input->SetValue(kB, v);
                }
                if (nd) {
                    input->SetNullTyped(kD, 12);
                } else {
                    val_set_real(v, 12, d);
                    input->SetValue(kD, v);
                }
                ASSERT_TRUE(feed->Evaluate(nullptr)) << error_text(rq);
                ASSERT_FALSE(err_pending()) << error_text(rq);
                sqlite3_bind_int(insert, 1, g);
                sqlite3_bind_int(insert, 2, a);
                if (nb) sqlite3_bind_null(insert, 3);
                else sqlite3_bind_int(insert, 3, b);
                if (nd) sqlite3_bind_null(insert, 4);
                else sqlite3_bind_double(insert, 4, d);
                ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
                sqlite3_reset(insert);
            }
            ASSERT_TRUE(finish->Evaluate(nullptr)) << error_text(rq);
            ASSERT_FALSE(err_pending()) << error_text(rq);
            sqlite3_bind_int(query, 1, g);
            ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
            for (unsigned i = 0; i < n; ++i) {
                const std::string ours = accumulator_of[i] >= 0
                                             ? text_of(*feed->resultRow->ValuePtr(uint32_t(accumulator_of[i])))
                                             : text_of(*finish->resultRow->ValuePtr(uint32_t(finish_of[i])));
                const std::string theirs = sqlite_text(query, int(i), calls[i].kind == 1, calls[i].kind == 2);
                EXPECT_TRUE(agree(ours, theirs)) << "group " << g << " (" << rows << " rows) " << calls[i].ours
                                                 << ": ours " << ours << ", SQLite " << theirs;
                compared++;
            }
            sqlite3_reset(query);
        }
        EXPECT_EQ(compared, 40 * int(n));
        sqlite3_finalize(insert);
        sqlite3_finalize(query);
        sqlite3_close(db);
        delete finish;
        delete feed;
        delete input;
        for (Parsed *p : parses) delete p;
    }
    dfe_heap_destroy(heap);
}

}  // namespace
