// Selectivity estimates and the distinct-value estimate over column
// stand-ins (holders with real histograms built from generated data, or
// with a remembered density only; memory-only tables, so no catalog is
// consulted) and index stand-ins answering key positions from sorted keys:
// the design's cases (the source names, "Guess (bounded)", "Index",
// "Column-Column", the 0.002 and 0.001 joins, the complement rule of a
// descending index, 200 and 150 distinct values), the mends (an unknown
// NULL fraction never subtracted as a number; every estimate in [0, 1]),
// and estimates on generated columns against the exact fractions SQLite
// counts over the same rows.
#include <gtest/gtest.h>

#include <math.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/stats/est_source.h"
#include "engine/stats/freq_table.h"
#include "engine/stats/histogram.h"
#include "engine/stats/selectivity.h"
#include "engine/stats/stats_builder.h"
#include "utils/tasking/rwlock.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_system.h"
#include "tests/engine/cost_model/estimate_support.h"

namespace {

using namespace estimate_test;

std::string name(const a_sel_est &e) { return estimate_source_name(uint16_t(e.source)); }

// SQLite over the same rows: the exact fraction of a WHERE clause.
class Exact {
public:
    explicit Exact(const Values &values) {
        sqlite3_open(":memory:", &db_);
        sqlite3_exec(db_, "CREATE TABLE t(v REAL)", nullptr, nullptr, nullptr);
        sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *ins = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?)", -1, &ins, nullptr);
        for (const auto &v : values) {
            if (v) sqlite3_bind_double(ins, 1, *v);
            else sqlite3_bind_null(ins, 1);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        total_ = double(values.size());
    }
    ~Exact() { sqlite3_close(db_); }
    double fraction(const std::string &where) {
        sqlite3_stmt *q = nullptr;
        const std::string sql = "SELECT count(*) FROM t WHERE " + where;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &q, nullptr), SQLITE_OK) << sql;
        double n = -1;
        if (sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_double(q, 0);
        sqlite3_finalize(q);
        return n / total_;
    }
    double scalar(const std::string &sql) {
        sqlite3_stmt *q = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &q, nullptr), SQLITE_OK) << sql;
        double n = -1;
        if (sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_double(q, 0);
        sqlite3_finalize(q);
        return n;
    }

private:
    sqlite3 *db_ = nullptr;
    double total_ = 0;
};

// A generated column and how far a 20-step histogram of it may be from the
// exact fraction of a range: 0.08 as the histograms' own accuracy test
// states (a step of 1/20 plus what the reduction to 20 steps costs); a
// normal column's thin tails, whose boundaries the builder places by
// interpolation, come out up to 0.16 off at the 2% and 10% points.
struct DataSet {
    const char *name;
    Values values;
    double range_bound;
};

std::vector<DataSet> data_sets() {
    std::vector<DataSet> sets;
    std::mt19937 g(2027);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> normal(500, 100);
    Values uniform, skewed, bell, heavy;
    for (int i = 0; i < 20000; ++i) {
        const bool null = i % 20 == 7;
        uniform.push_back(null ? std::nullopt : std::optional<double>(floor(u(g) * 1000)));
        skewed.push_back(null ? std::nullopt : std::optional<double>(floor(1000 * pow(u(g), 3))));
        bell.push_back(null ? std::nullopt : std::optional<double>(floor(normal(g))));
        const double x = u(g);
        heavy.push_back(null ? std::nullopt
                             : std::optional<double>(x < 0.3 ? 42 : x < 0.45 ? 700 : floor(u(g) * 1000)));
    }
    sets.push_back({"uniform", uniform, 0.08});
    sets.push_back({"skewed", skewed, 0.08});
    sets.push_back({"normal", bell, 0.2});
    sets.push_back({"heavy values", heavy, 0.08});
    return sets;
}

class Estimates : public ::testing::Test {
protected:
    HistRandom rnd{3};
    BrenloFreqTable freq{nullptr, &rnd};
    SelectivityEstimator est{freq};
};

}  // namespace

TEST(EstimateSources, NamesAndMessages) {
    struct Case {
        uint16_t source;
        const char *name;
        uint32_t message;
    } cases[] = {
        {1, "Guess", 10575},       {2, "Column-Column", 10576},       {4, "Column", 10577},
        {8, "Statistics", 10578},  {16, "Index", 10579},              {32, "User", 10580},
        {64, "Optimizer", 10581},  {128, "Always", 10582},            {256, "Computed", 10583},
        {31, "Any", 10584},        {0, "Bounded", 10586},             {0x200, "Bounded", 10586},
        {3, "Combined", 10585},    {0x203, "Combined (bounded) ", 10597}, {0x210, "Index (bounded)", 10591},
        {0x201, "Guess (bounded)", 10587}, {0x21F, "Any (bounded)", 10596}, {0x202, "Column-Column (bounded)", 10588},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(estimate_source_name(c.source), c.name) << c.source;
        EXPECT_EQ(estimate_source_message(c.source), c.message) << c.source;
    }
}

TEST_F(Estimates, SimplePredicatesGiveTheDesignsCases) {
    TestTable t10, t0, t1000;
    t10.rows = 10;
    t0.rows = 0;
    t1000.rows = 1000;
    Col not_null(&t1000, 0), empty(&t0, 1), plain(&t10, 2), numeric(&t1000, 3);
    not_null.nullable = false;
    not_null.without_histogram();
    empty.without_histogram();
    plain.without_histogram();
    Values v;
    for (int i = 0; i < 1000; ++i) v.push_back(i % 10 == 0 ? std::nullopt : std::optional<double>(i % 50));
    numeric.with_histogram(v);
    a_sel_est e = fresh();
    // IS NULL on a NOT NULL column: 0, "Column".
    est.EstimateIsNull(a_est_operand::of_column(&not_null), e, nullptr);
    EXPECT_EQ(e.selectivity, 0.0);
    EXPECT_EQ(name(e), "Column");
    // On an empty table: 0, "Bounded".
    e = fresh();
    est.EstimateIsNull(a_est_operand::of_column(&empty), e, nullptr);
    EXPECT_EQ(e.selectivity, 0.0);
    EXPECT_EQ(name(e), "Bounded");
    // Without statistics on 10 rows: 1/rows beats 0.06.
    e = fresh();
    est.EstimateIsNull(a_est_operand::of_column(&plain), e, nullptr);
    EXPECT_DOUBLE_EQ(e.selectivity, 0.1);
    EXPECT_EQ(name(e), "Guess (bounded)");
    // With a histogram: its NULL fraction.
    e = fresh();
    est.EstimateIsNull(a_est_operand::of_column(&numeric), e, nullptr);
    EXPECT_NEAR(e.selectivity, 0.1, 1e-6);
    EXPECT_EQ(name(e), "Statistics");
    EXPECT_NEAR(est.NullFraction(numeric, nullptr), 0.1, 1e-6);
    EXPECT_EQ(est.NullFraction(not_null, nullptr), 0.0);
    // LIKE with a pattern known only at execution: 0.5, "Guess"; on a
    // histogram that cannot estimate patterns: its 0.01, "Guess".
    a_est_operand unknown;
    e = fresh();
    est.EstimateLike(a_est_operand::of_column(&numeric), unknown, e);
    EXPECT_EQ(e.selectivity, 0.5);
    EXPECT_EQ(name(e), "Guess");
    e = fresh();
    est.EstimateLike(a_est_operand::of_column(&numeric), a_est_operand::of_value(a_hist_key::of_hash(77)), e);
    EXPECT_EQ(e.selectivity, 0.01);
    EXPECT_EQ(name(e), "Guess");
    // BETWEEN with one bound missing: 0.06, "Guess".
    a_hist_bound hb;
    e = fresh();
    const a_est_operand low = a_est_operand::of_value(key(3));
    est.EstimateBetween(a_est_operand::of_column(&numeric), &low, nullptr, false, false, e, hb, nullptr);
    EXPECT_EQ(e.selectivity, 0.06);
    EXPECT_EQ(name(e), "Guess");
    // The default estimate.
    e = fresh();
    est.DefaultEstimate(e);
    EXPECT_EQ(e.selectivity, 0.5);
    EXPECT_EQ(e.source, 1);
}

TEST_F(Estimates, ComparisonsGiveTheDesignsCases) {
    TestTable t1000, ta, tb;
    t1000.rows = 1000;
    Col u(&t1000, 0), nothing(&t1000, 1), a(&t1000, 2), b(&t1000, 3);
    u.unique = true;
    u.nullable = false;
    u.without_histogram();
    nothing.without_histogram();
    a.nullable = b.nullable = false;
    a.without_histogram(0.1);   // 10 distinct values
    b.without_histogram(0.01);  // 100 distinct values
    // Equality with a NULL value: 0, "Bounded".
    a_sel_est e = fresh();
    const a_est_operand col_nothing = a_est_operand::of_column(&nothing);
    const a_est_operand null_value = a_est_operand::of_value(a_hist_key::null_key());
    est.EstimateComparison(col_nothing, null_value, null_value, HOP_EQ, e, nullptr);
    EXPECT_EQ(e.selectivity, 0.0);
    EXPECT_EQ(name(e), "Bounded");
    // A "<>" whose "=" is 1.0: 0.
    {
        TestTable one;
        one.rows = 1;
        Col c(&one, 0);
        c.nullable = false;
        c.without_histogram();
        e = fresh();
        const a_est_operand v = a_est_operand::of_value(key(5));
        est.EstimateComparison(a_est_operand::of_column(&c), v, v, HOP_NE, e, nullptr);
        EXPECT_EQ(e.selectivity, 0.0);
    }
    // "c = v" on a unique column with only bit 2 permitted: 1/rows, "Column (bounded)".
    e = fresh();
    e.source = 4;
    const a_est_operand five = a_est_operand::of_value(key(5));
    est.EstimateComparison(a_est_operand::of_column(&u), five, five, HOP_EQ, e, nullptr);
    EXPECT_DOUBLE_EQ(e.selectivity, 0.001);
    EXPECT_EQ(name(e), "Column (bounded)");
    // No statistics, no index, unknown density on 1000 rows: 0.05, "Guess".
    e = fresh();
    est.EstimateComparison(col_nothing, five, five, HOP_EQ, e, nullptr);
    EXPECT_EQ(e.selectivity, 0.05);
    EXPECT_EQ(name(e), "Guess");
    // Same table instance, t.a = t.b with 10 and 100 distinct values on
    // 1000 rows: 0.1, "Column-Column" (as the design has it).
    int quantifier = 0;
    e = fresh();
    const a_est_operand ra = a_est_operand::of_column(&a, &quantifier), rb = a_est_operand::of_column(&b, &quantifier);
    est.EstimateComparison(ra, rb, a_est_operand(), HOP_EQ, e, nullptr);
    EXPECT_DOUBLE_EQ(e.selectivity, 0.1);
    EXPECT_EQ(name(e), "Column-Column");
    // An operator code of 7: the selectivity as it was, source 1.
    e = fresh();
    e.selectivity = 0.37;
    est.EstimateComparison(ra, five, five, HOP_RANGE, e, nullptr);
    EXPECT_EQ(e.selectivity, 0.37);
    EXPECT_EQ(e.source, 1);
    // Joins a = b: a unique on 100 rows, b with 500 distinct values on
    // 20000 rows, no NULLs: 0.002 "Statistics"; a unique on 1000 rows
    // instead: 0.001.
    ta.rows = 100;
    tb.rows = 20000;
    Col ja(&ta, 0), jb(&tb, 0);
    ja.unique = true;
    ja.nullable = jb.nullable = false;
    ja.without_histogram();
    jb.without_histogram(1.0 / 500);
    int qa = 0, qb = 0;
    e = fresh();
    est.EstimateComparison(a_est_operand::of_column(&ja, &qa), a_est_operand::of_column(&jb, &qb), a_est_operand(),
                           HOP_EQ, e, nullptr);
    EXPECT_NEAR(e.selectivity, 0.002, 1e-15);
    EXPECT_EQ(name(e), "Statistics");
    ta.rows = 1000;
    e = fresh();
    est.EstimateComparison(a_est_operand::of_column(&ja, &qa), a_est_operand::of_column(&jb, &qb), a_est_operand(),
                           HOP_EQ, e, nullptr);
    EXPECT_NEAR(e.selectivity, 0.001, 1e-15);
    EXPECT_EQ(name(e), "Statistics");
    // The same join when b's NULL fraction is unknown (a histogram expected
    // but missing): its rows are not doubled by subtracting -1 (0.004 before).
    ta.rows = 100;
    Col jn(&tb, 1);
    jn.holder.density = 1.0 / 500;
    jn.holder.SetFlags(STATS_CHECKED | STATS_PRESENT);
    EXPECT_EQ(est.NullFraction(jn, nullptr), -1.0);
    EXPECT_EQ(est.NonNullRows(jn), 20000.0);
    e = fresh();
    est.EstimateComparison(a_est_operand::of_column(&ja, &qa), a_est_operand::of_column(&jn, &qb), a_est_operand(),
                           HOP_EQ, e, nullptr);
    EXPECT_NEAR(e.selectivity, 0.002, 1e-15);
}

TEST_F(Estimates, IndexKeyPositionsAndTheDescendingComplement) {
    TestTable t;
    t.rows = 100;
    Positions asc, desc;
    for (int i = 0; i < 100; ++i) asc.keys.push_back(double(i));
    desc.keys = asc.keys;
    desc.descending = true;
    asc.table_rows = desc.table_rows = 100;
    Col c(&t, 0);
    c.nullable = false;
    c.without_histogram();
    struct Op {
        uint8_t op;
        double want;  // of keys 0..99 against 30
    } ops[] = {{HOP_GT, 0.69}, {HOP_GE, 0.70}, {HOP_LT, 0.30}, {HOP_LE, 0.31}};
    for (Positions *p : {&asc, &desc}) {
        t.indexes.clear();
        a_est_index ix;
        ix.key_columns = {0};
        ix.positions = p;
        t.indexes.push_back(ix);
        const a_hist_key thirty = key(30);
        for (const Op &o : ops) {
            a_sel_est e = fresh();
            e.source = 16;  // index statistics only
            est.EstimateColumnComparison(a_est_operand::of_column(&c), &thirty, o.op, e);
            EXPECT_NEAR(e.selectivity, o.want, 1e-12) << (p->descending ? "descending " : "ascending ") << int(o.op);
            EXPECT_EQ(name(e), "Index");
        }
        // Equality: the share between the inclusive and exclusive positions.
        a_sel_est e = fresh();
        e.source = 16;
        const a_hist_key k = key(30);
        est.EstimateColumnComparison(a_est_operand::of_column(&c), &k, HOP_EQ, e);
        EXPECT_NEAR(e.selectivity, 0.01, 1e-12);
        // A range whose fractions come out equal: 1/rows of the index's table.
        a_hist_bound hb;
        e = fresh();
        e.source = 16;
        const a_est_operand lo = a_est_operand::of_value(key(50)), hi = a_est_operand::of_value(key(50));
        est.EstimateRange(&c, lo, hi, true, true, e, hb, nullptr);
        EXPECT_DOUBLE_EQ(e.selectivity, 0.01);
        EXPECT_EQ(name(e), "Index");
        // BETWEEN 20 AND 29 through the index: 10 keys.
        e = fresh();
        e.source = 16;
        const a_est_operand l2 = a_est_operand::of_value(key(20)), h2 = a_est_operand::of_value(key(29));
        est.EstimateBetween(a_est_operand::of_column(&c), &l2, &h2, false, false, e, hb, nullptr);
        EXPECT_NEAR(e.selectivity, 0.10, 1e-12);
    }
    // The leading index: fewest key columns, a last-choice one giving way,
    // none when the table keeps no index statistics of its own.
    TestTable many;
    a_est_index wide, narrow, last, other;
    wide.key_columns = {2, 3, 4};
    narrow.key_columns = {2, 5};
    last.key_columns = {2};
    last.flags = EST_INDEX_BIT7;
    other.key_columns = {3};
    for (a_est_index *ix : {&wide, &narrow, &last, &other}) ix->positions = &asc;
    many.indexes = {wide, last, narrow, other};
    ASSERT_TRUE(cm_leading_index_key(many, 2).has_value());
    EXPECT_EQ(cm_leading_index_key(many, 2)->key_columns.size(), 2u);
    EXPECT_EQ(cm_leading_index_key(many, 3)->key_columns.size(), 1u);
    EXPECT_FALSE(cm_leading_index_key(many, 9).has_value());
    many.indexes = {last};
    EXPECT_EQ(cm_leading_index_key(many, 2)->key_columns.size(), 1u);
    many.statistics_kind = 2;
    EXPECT_FALSE(cm_leading_index_key(many, 2).has_value());
}

TEST_F(Estimates, DistinctValuesGiveTheDesignsCases) {
    TestTable t, other, tiny;
    t.rows = 1000;
    Col a(&t, 0), b(&t, 1), unknown(&t, 2), x(&other, 0), y(&tiny, 0);
    a.nullable = b.nullable = unknown.nullable = x.nullable = y.nullable = false;
    a.without_histogram(0.1);
    b.without_histogram(0.05);
    unknown.without_histogram();
    x.without_histogram(0.5);
    tiny.rows = 0.5;
    y.without_histogram(1);
    const a_est_operand A = a_est_operand::of_column(&a), B = a_est_operand::of_column(&b),
                        U = a_est_operand::of_column(&unknown), X = a_est_operand::of_column(&x),
                        Y = a_est_operand::of_column(&y), K = a_est_operand::of_value(key(1));
    EXPECT_EQ(est.EstimateDistinctValues({}), -1.0);
    EXPECT_EQ(est.EstimateDistinctValues({K, K}), 1.0);
    EXPECT_EQ(est.EstimateDistinctValues({A, X}), -1.0);
    EXPECT_EQ(est.EstimateDistinctValues({Y}), 0.5);
    EXPECT_DOUBLE_EQ(est.EstimateDistinctValues({A, B}), 200.0);
    EXPECT_DOUBLE_EQ(est.EstimateDistinctValues({K, A, B}), 200.0);
    EXPECT_EQ(est.EstimateDistinctValues({A, U}), -1.0);
    a_est_index ab;
    ab.key_columns = {0, 1};
    ab.distinct_keys = 150;
    t.indexes = {ab};
    EXPECT_DOUBLE_EQ(est.EstimateDistinctValues({A, B}), 150.0);
    // An index that knows its keys covers a column whose count is unknown.
    a_est_index au;
    au.key_columns = {0, 2};
    au.distinct_keys = 40;
    t.indexes = {au};
    EXPECT_DOUBLE_EQ(est.EstimateDistinctValues({A, U}), 40.0);
    // A virtual index knows nothing.
    au.flags = EST_INDEX_VIRTUAL;
    t.indexes = {au};
    EXPECT_EQ(est.EstimateDistinctValues({A, U}), -1.0);
    // A unique index whose key columns are all listed: the rows.
    a_est_index ua;
    ua.key_columns = {0};
    ua.flags = EST_INDEX_UNIQUE;
    t.indexes = {ua};
    EXPECT_DOUBLE_EQ(est.EstimateDistinctValues({A, B}), 1000.0);
    t.indexes.clear();
    // The product never exceeds the rows.
    a.without_histogram(0.001);
    EXPECT_DOUBLE_EQ(est.EstimateDistinctValues({A, B}), 1000.0);
}

// Estimates from histograms built from generated columns against the
// fractions SQLite counts over the same 20000 rows.
TEST_F(Estimates, HistogramEstimatesFollowTheExactFractions) {
    double worst_range = 0, worst_eq = 0, worst_between = 0;
    for (const DataSet &set : data_sets()) {
        TestTable t;
        t.rows = double(set.values.size());
        Col c(&t, 0);
        c.with_histogram(set.values);
        Exact exact(set.values);
        // IS NULL.
        {
            a_sel_est e = fresh();
            est.EstimateIsNull(a_est_operand::of_column(&c), e, nullptr);
            EXPECT_NEAR(e.selectivity, exact.fraction("v IS NULL"), 0.005) << set.name;
        }
        const char *ops[] = {"", ">", "=", ">=", "<", "<>", "<="};
        for (double q : {0.02, 0.1, 0.25, 0.5, 0.75, 0.9, 0.98}) {
            const double v = exact.scalar("SELECT v FROM t WHERE v IS NOT NULL ORDER BY v LIMIT 1 OFFSET " +
                                          std::to_string(int(q * 18999)));
            for (uint8_t op = 1; op <= 6; ++op) {
                a_sel_est e = fresh();
                const a_hist_key k = key(v);
                est.EstimateColumnComparison(a_est_operand::of_column(&c), &k, op, e);
                const std::string where = std::string("v ") + ops[op] + " " + std::to_string(v);
                // "<>" is estimated as the complement of "=": NULL rows in it.
                const double want = op == HOP_NE ? exact.fraction(where + " OR v IS NULL") : exact.fraction(where);
                const double err = fabs(e.selectivity - want);
                if (op == HOP_EQ || op == HOP_NE) worst_eq = std::max(worst_eq, err);
                else worst_range = std::max(worst_range, err);
                EXPECT_LE(err, op == HOP_EQ || op == HOP_NE ? 0.02 : set.range_bound)
                    << set.name << " " << where << ": estimate " << e.selectivity << ", exact " << want;
                // From the histogram (bounded where it said no rows at all).
                EXPECT_EQ(e.source & ~0x200, 8) << set.name << " " << where;
            }
        }
        for (auto range : {std::pair<double, double>{100, 200}, {0, 50}, {400, 600}, {900, 999}, {42, 42}}) {
            a_sel_est e = fresh();
            a_hist_bound hb;
            const a_est_operand lo = a_est_operand::of_value(key(range.first)),
                                hi = a_est_operand::of_value(key(range.second));
            est.EstimateBetween(a_est_operand::of_column(&c), &lo, &hi, false, false, e, hb, nullptr);
            const double want = exact.fraction("v BETWEEN " + std::to_string(range.first) + " AND " +
                                               std::to_string(range.second));
            if (e.source == 1 || e.source == 0x201) {
                // The histogram had no answer (the range lies beyond its
                // values): the guess, where next to no rows are.
                EXPECT_LT(want, 0.005) << set.name << " " << range.first;
                continue;
            }
            worst_between = std::max(worst_between, fabs(e.selectivity - want));
            EXPECT_LE(fabs(e.selectivity - want), set.range_bound)
                << set.name << " between " << range.first << " and " << range.second << ": estimate "
                << e.selectivity << ", exact " << want;
        }
        // The distinct count of one column within a factor of 2 of the exact one.
        const double d = est.EstimateDistinctValues({a_est_operand::of_column(&c)});
        const double want = exact.scalar("SELECT count(DISTINCT v) FROM t");
        EXPECT_GE(d, want / 2) << set.name;
        EXPECT_LE(d, want * 2) << set.name;
    }
    printf("worst errors: comparisons %.4f, equalities %.4f, ranges %.4f\n", worst_range, worst_eq, worst_between);
}

// Two generated columns of one table: independent ones estimate within a
// factor of 2 of SQLite's exact count of distinct pairs; correlated ones
// (b = a mod 10) are overestimated by the product until an index on both
// that knows its distinct keys answers exactly.
TEST_F(Estimates, DistinctPairsOfGeneratedColumns) {
    std::mt19937 g(31);
    std::uniform_int_distribution<int> ua(0, 49), ub(0, 29);
    for (bool correlated : {false, true}) {
        TestTable t;
        t.rows = 20000;
        Col a(&t, 0), b(&t, 1);
        a.nullable = b.nullable = false;
        Values va, vb;
        sqlite3 *db = nullptr;
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db, "CREATE TABLE t(a, b); BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < 20000; ++i) {
            const int x = ua(g), y = correlated ? x % 10 : ub(g);
            va.push_back(double(x));
            vb.push_back(double(y));
            const std::string sql = "INSERT INTO t VALUES(" + std::to_string(x) + "," + std::to_string(y) + ")";
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_stmt *q = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM (SELECT DISTINCT a, b FROM t)", -1, &q, nullptr);
        ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
        const double exact = sqlite3_column_double(q, 0);
        sqlite3_finalize(q);
        sqlite3_close(db);
        a.with_histogram(va, 5);
        b.with_histogram(vb, 6);
        const double d = est.EstimateDistinctValues({a_est_operand::of_column(&a), a_est_operand::of_column(&b)});
        if (!correlated) {
            EXPECT_GE(d, exact / 2) << d << " against " << exact;
            EXPECT_LE(d, exact * 2) << d << " against " << exact;
        } else {
            EXPECT_EQ(exact, 50.0);
            EXPECT_GT(d, exact * 2) << "the product of the columns' counts";
            a_est_index ab;
            ab.key_columns = {0, 1};
            ab.distinct_keys = 50;
            t.indexes = {ab};
            EXPECT_EQ(est.EstimateDistinctValues({a_est_operand::of_column(&a), a_est_operand::of_column(&b)}), 50.0);
        }
    }
}

// Whatever the operator, value and statistics, every estimate is in [0, 1].
TEST_F(Estimates, EveryEstimateLiesBetweenZeroAndOne) {
    std::mt19937 g(11);
    std::uniform_real_distribution<double> u(-200, 1400);
    const std::vector<DataSet> sets = data_sets();
    TestTable t, tiny;
    t.rows = 20000;
    tiny.rows = 3;
    Col h(&t, 0), d(&t, 1), n(&tiny, 2), missing(&t, 3);
    h.with_histogram(sets[1].values);
    d.without_histogram(0.3);
    n.without_histogram();
    missing.holder.SetFlags(STATS_CHECKED | STATS_PRESENT);
    int q = 0;
    for (int round = 0; round < 3000; ++round) {
        Col *c = round % 4 == 0 ? &h : round % 4 == 1 ? &d : round % 4 == 2 ? &n : &missing;
        Col *c2 = round % 3 == 0 ? &h : &d;
        const a_hist_key k = round % 17 == 0 ? a_hist_key::null_key() : key(floor(u(g)));
        const a_est_operand v = a_est_operand::of_value(k);
        a_sel_est e = fresh();
        e.source = int16_t(1 + g() % 31);
        switch (round % 6) {
        case 0: est.EstimateComparison(a_est_operand::of_column(c), v, v, uint8_t(1 + g() % 7), e, nullptr); break;
        case 1: est.EstimateColumnComparison(a_est_operand::of_column(c), &k, uint8_t(1 + g() % 6), e); break;
        case 2: {
            a_hist_bound hb;
            const a_est_operand hi = a_est_operand::of_value(key(k.value + u(g) / 4));
            est.EstimateBetween(a_est_operand::of_column(c), &v, &hi, g() % 2, g() % 2, e, hb, nullptr);
            break;
        }
        case 3: est.EstimateIsNull(a_est_operand::of_column(c), e, nullptr); break;
        case 4:
            est.EstimateComparison(a_est_operand::of_column(c, &q), a_est_operand::of_column(c2, round % 2 ? &q : nullptr),
                                   a_est_operand(), uint8_t(1 + g() % 6), e, nullptr);
            break;
        default: est.EstimateLike(a_est_operand::of_column(c), v, e); break;
        }
        ASSERT_GE(e.selectivity, 0.0) << round;
        ASSERT_LE(e.selectivity, 1.0) << round;
    }
}

namespace {

struct Body {
    std::function<void()> fn;
    std::atomic<int> done{0};
};

void body_entry(uintptr_t p) {
    Body *b = reinterpret_cast<Body *>(p);
    b->fn();
    b->done.store(1);
}

bool finished(Body &b, Task *t, int limit_ms = 240000) {
    for (int waited = 0; waited < limit_ms; waited += 2) {
        if (b.done.load() && tsk_task_done(t)) return true;
        usleep(2000);
    }
    return false;
}

}  // namespace

// Tasks estimate comparisons, ranges, IS NULL, joins of two histograms and
// distinct values on the same columns while another drops and installs one
// column's histogram under its holder's exclusive lock, as DROP STATISTICS,
// a load and an idle eviction do: every estimate stays in [0, 1] (an
// estimate that meets the histogram gone meanwhile takes the unknown NULL
// fraction as unknown), the join locks both columns in order, and all end.
TEST_F(Estimates, EstimatesBesideHistogramsDroppedAndInstalled) {
    const std::vector<DataSet> sets = data_sets();
    TestTable ta, tb;
    ta.rows = tb.rows = 20000;
    Col a(&ta, 0), b(&tb, 0);
    a.with_histogram(sets[0].values);
    b.with_histogram(sets[1].values);
    const int kReaders = 5, kRounds = 6000;
    std::atomic<int> bad{0}, stop{0}, swaps{0};
    std::vector<std::unique_ptr<Body>> bodies;
    std::vector<Task *> tasks;
    for (int r = 0; r < kReaders; ++r) {
        auto body = std::make_unique<Body>();
        body->fn = [&, r] {
            SelectivityEstimator mine(freq);
            int qa = 1, qb = 2;
            for (int k = 0; k < kRounds; ++k) {
                a_sel_est e = fresh();
                const a_est_operand v = a_est_operand::of_value(key((k * 37 + r) % 1100));
                switch ((k + r) % 5) {
                case 0: mine.EstimateComparison(a_est_operand::of_column(&a), v, v, uint8_t(1 + k % 6), e, nullptr); break;
                case 1: mine.EstimateIsNull(a_est_operand::of_column(&a), e, nullptr); break;
                case 2: {
                    a_hist_bound hb;
                    const a_est_operand hi = a_est_operand::of_value(key((k * 37 + r) % 1100 + 50));
                    mine.EstimateBetween(a_est_operand::of_column(&a), &v, &hi, false, false, e, hb, nullptr);
                    break;
                }
                case 3: {
                    // Joins from both sides, equality handing back a derived histogram.
                    IHistogram *derived = nullptr;
                    const bool ab = k % 2 == 0;
                    mine.EstimateComparison(a_est_operand::of_column(ab ? &a : &b, ab ? &qa : &qb),
                                            a_est_operand::of_column(ab ? &b : &a, ab ? &qb : &qa), a_est_operand(),
                                            k % 4 < 2 ? HOP_EQ : HOP_LT, e, &derived);
                    if (derived) derived->Unref();
                    break;
                }
                default: {
                    const double d = mine.EstimateDistinctValues({a_est_operand::of_column(&a)});
                    if (!(d == -1.0 || d >= 0.0)) bad.fetch_add(1);
                    e.selectivity = 0.5;
                    break;
                }
                }
                if (!(e.selectivity >= 0.0 && e.selectivity <= 1.0)) bad.fetch_add(1);
                if (k % 16 == 0) tsk_current()->Yield();
            }
        };
        tasks.push_back(tsk_create_task(body_entry, reinterpret_cast<uintptr_t>(body.get()), 256 * 1024, "estimator"));
        bodies.push_back(std::move(body));
    }
    auto writer = std::make_unique<Body>();
    writer->fn = [&] {
        HistRandom wr(77);
        int k = 0;
        while (!stop.load()) {
            // Drop: detach under the exclusive lock, free after it.
            tsk_rwlock_exclusive(&a.holder.lock);
            IHistogram *old = static_cast<IHistogram *>(a.holder.histogram);
            a.holder.histogram = nullptr;
            a.holder.ClearFlags(STATS_PRESENT | STATS_RESIDENT);
            tsk_rwlock_release(&a.holder.lock);
            if (old) {
                old->Orphan();
                old->Unref();
            }
            tsk_current()->Yield();
            // Install a fresh one, built outside the lock.
            std::unique_ptr<Histogram> builder(
                hist_new_builder(true, 100, false, HIST_FORMAT_NEW, true, 20000, &wr));
            for (size_t i = 0; i < sets[k % 4].values.size(); i += 4) {
                const auto &x = sets[k % 4].values[i];
                builder->Add(x ? key(*x) : a_hist_key::null_key());
            }
            auto *h = new NormalHistogram(&a);
            h->BuildFromStatistics(builder.get(), -1);
            tsk_rwlock_exclusive(&a.holder.lock);
            a.holder.histogram = h;
            a.holder.SetFlags(STATS_INSTALLED);
            tsk_rwlock_release(&a.holder.lock);
            swaps.fetch_add(1);
            ++k;
            tsk_current()->Yield();
        }
    };
    Task *wt = tsk_create_task(body_entry, reinterpret_cast<uintptr_t>(writer.get()), 256 * 1024, "dropper");
    for (size_t i = 0; i < tasks.size(); ++i) ASSERT_TRUE(finished(*bodies[i], tasks[i])) << "estimator " << i;
    stop.store(1);
    ASSERT_TRUE(finished(*writer, wt));
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(swaps.load(), 0);
    printf("%d drops and installs beside %d estimates\n", swaps.load(), kReaders * kRounds);
    EXPECT_EQ(tsk_rwlock_state(&a.holder.lock), RW_FREE);
    EXPECT_EQ(tsk_rwlock_state(&b.holder.lock), RW_FREE);
}
