// The frequency table in a running database made by the creating start,
// over column stand-ins with real holders and the database's ISYSCOLSTAT:
// CREATE STATISTICS from one scan builds a numeric and a string histogram
// and writes their rows (the next use loads them; a column that already
// has one keeps the same object with the new contents); DROP deletes the
// row while a user still holding the histogram finishes safely; LOAD
// STATISTICS of a bad description raises -735 and an over-large one fails
// with its own error; without a histogram the default selectivity is 0.5;
// the feedback rules (unique columns, "<>" turned into "=", tables under 5
// rows); inserts create a histogram where deletes never do; two idle
// passes without a use unload a histogram and a use in between keeps it.
// The database owns its cost model (made by its start, its threshold and
// density feedback as the design's examples give them); threads on workers
// of the database estimate, learn, merge, drop and evict on the same
// columns and end with the invariants holding. Rows changed through the
// DML collectors keep the histograms current (100 rows into an empty table
// create them; the threshold; merges; a small DELETE; an UPDATE that keeps
// a column's values; a row leaving a column undefined).
#include <gtest/gtest.h>

#include <string.h>

#include <math.h>

#include <memory>
#include <optional>
#include <atomic>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/request/request_error.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/stats/cost_model.h"
#include "engine/stats/dml_stats.h"
#include "engine/stats/freq_table.h"
#include "engine/stats/idle_flush.h"
#include "engine/stats/stats_builder.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/colstat_store/colstat_support.h"
#include "tests/engine/database_life/dba_session.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/support/test_files.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/deferral_withdraw.h"
#include "utils/tasking/light_lock.h"
#include "utils/tasking/task.h"

namespace {

using namespace life_test;
using namespace colstat_test;

// A column as the frequency table sees it, with a real holder.
struct StatsColumn final : IStatsColumn {
    a_column_stats holder;
    uint32_t table_id = 9100, column_id = 1;
    double rows = 2000;
    bool unique = false, nullable = true, string_histogram = false, allows = true;
    int kind = 1;
    StatsColumn(uint32_t t, uint32_t c, bool str = false) : table_id(t), column_id(c), string_histogram(str) {}
    a_column_stats &Holder() override { return holder; }
    TaskRwLock *StatsLock() override { return &holder.lock; }
    uint32_t TableId() const override { return table_id; }
    uint32_t ColumnId() const override { return column_id; }
    double TableRowCount() const override { return rows; }
    bool IsUnique() const override { return unique; }
    bool IsNullable() const override { return nullable; }
    bool FeedbackAllowed() const override { return true; }
    void ClearFeedbackAllowed() override {}
    void MarkChanged() override { holder.SetFlags(STATS_CHANGED); }
    void ClearChanged() override { holder.ClearFlags(STATS_CHANGED); }
    double IndexDistinctCount() override { return -1; }
    size_t LargestHeapPiece() const override { return 4096 - 68; }
    double StepEpsilon() const override { return 1.0; }
    const char *DatabaseName() const override { return "freqdb"; }
    int TableKind() const override { return kind; }
    bool DomainAllowsStatistics() const override { return allows; }
    bool CollectsStatistics() const override { return true; }
    bool DatabaseStarted() const override { return true; }
    bool DatabaseReadOnly() const override { return false; }
    bool KeepsStringHistogram() const override { return string_histogram; }
};

// Rows of generated values for the listed columns: numbers 0..99 (each
// value v appearing v % 7 + 1 times as often), and hashes of 12 words.
struct Rows final : IStatsRowSource {
    std::vector<std::vector<a_hist_key>> rows;
    size_t at = 0;
    bool NextRow() override { return ++at <= rows.size(); }
    a_hist_key Key(size_t k) override { return rows[at - 1][k]; }
};

uint32_t word_hash(int w) { return 0x9E3779B9u * static_cast<uint32_t>(w + 1); }

class FreqTable : public CreatedDatabaseTest {
protected:
    FreqTable() : CreatedDatabaseTest("freq table", "freq.odb", "freqtable") {}
    // 100 rows of i % period inserted into the column's empty table: its
    // first histogram, changed.
    void insert_into_empty(CostModel *cm, StatsColumn &a, uint32_t seed, int period) {
        in_session([&] {
            HistRandom rnd(seed);
            std::unique_ptr<Histogram> b(hist_new_builder(true, 100, false, HIST_FORMAT_NEW, true, 100, &rnd));
            for (int i = 0; i < 100; ++i) b->Add(a_hist_key::of(i % period, 1));
            cm->freq_table()->ApplyInserts(a, b.get(), 100, 0);
        });
    }
};

double estimate(BrenloFreqTable &ft, IStatsColumn &c, uint8_t op, const a_hist_key &k) {
    a_sel_est e;
    ft.EstimateCompare(c, op, k, e, 0);
    return e.selectivity;
}

}  // namespace

TEST_F(FreqTable, CreateStatisticsDropAndDefaults) {
    in_session([&] {
        HistRandom rnd(4);
        BrenloFreqTable ft(db, &rnd);
        StatsColumn num(9100, 1), str(9100, 2, true), none(9100, 3);
        // Exact counts of the generated rows.
        Rows scan;
        std::vector<int> count_num(100, 0), count_word(12, 0);
        std::mt19937 g(9);
        int total = 0;
        for (int v = 0; v < 100; ++v)
            for (int k = 0; k < (v % 7 + 1) * 4; ++k) {
                const int w = static_cast<int>(g() % 12) % (1 + v % 12);
                scan.rows.push_back({a_hist_key::of(v, 1), a_hist_key::of_hash(word_hash(w))});
                ++count_num[v];
                ++count_word[w];
                ++total;
            }
        num.rows = str.rows = none.rows = total;
        EXPECT_EQ(ft.DefaultSelectivity(num), 0.5) << "no histogram yet";
        EXPECT_EQ(estimate(ft, num, HOP_EQ, a_hist_key::of(5, 1)), -1.0);
        ft.CreateStatistics({&num, &str}, scan, nullptr, 0);
        ASSERT_FALSE(err_pending()) << err_current_index();
        // The rows are written; the holders consult the catalog again.
        for (StatsColumn *c : {&num, &str}) {
            a_catalog_cursor *row = find_row(c->table_id, c->column_id);
            ASSERT_NE(row, nullptr) << c->column_id;
            EXPECT_EQ(catcur_get_short(row, SYSCOLSTAT_FORMAT_ID) & 7, c->string_histogram ? 2 : 0);
            catcur_free(row);
            EXPECT_FALSE(c->holder.Flags() & STATS_CHECKED);
        }
        // The next use loads them: the numeric one answers what the same
        // values fed to the same builder (same random source) give, close
        // to the exact counts.
        int below50 = 0;
        for (int v = 0; v < 50; ++v) below50 += count_num[v];
        HistRandom same(4);
        std::unique_ptr<Histogram> direct_builder(
            hist_new_builder(true, 100, false, HIST_FORMAT_NEW, true, floor(double(total)), &same));
        for (auto &r : scan.rows) direct_builder->Add(r[0]);
        StatsColumn mirror(9100, 9);
        mirror.rows = total;
        NormalHistogram direct(&mirror);
        direct.BuildFromStatistics(direct_builder.get(), -1);
        for (double v : {10.0, 33.0, 50.0, 77.0, 99.0}) {
            a_sel_est d;
            direct.EstimateCompare(HOP_LT, a_hist_key::of(v, 1), d);
            // (the stored density is a float: the loaded one differs in the 8th digit)
            EXPECT_NEAR(estimate(ft, num, HOP_LT, a_hist_key::of(v, 1)), d.selectivity, 1e-6) << v;
        }
        EXPECT_NEAR(estimate(ft, num, HOP_LT, a_hist_key::of(50, 1)), double(below50) / total, 0.05);
        EXPECT_EQ(num.holder.Flags() & STATS_INSTALLED, STATS_INSTALLED);
        for (int w = 0; w < 12; ++w) {
            const double x = double(count_word[w]) / total;
            const double e = estimate(ft, str, HOP_EQ, a_hist_key::of_hash(word_hash(w)));
            if (x >= 0.01) {
                EXPECT_NEAR(e, x, 1e-4) << "word " << w;
            }
        }
        EXPECT_EQ(ft.DefaultSelectivity(num), 0.01);
        EXPECT_EQ(ft.DefaultSelectivity(none), 0.5);

        // CREATE STATISTICS again: the same object takes the new contents.
        IHistogram *before = static_cast<IHistogram *>(num.holder.histogram);
        scan.at = 0;
        ft.CreateStatistics({&num}, scan, nullptr, 0);
        EXPECT_EQ(num.holder.histogram, before);

        // DROP while a user still holds the histogram: the row goes, the
        // holder forgets it, the user finishes with its reference.
        {
            a_hist_use held = stats_resolve(num, false);
            ASSERT_TRUE(held);
            ft.DropColumnStatistics(num, false);
            EXPECT_EQ(num.holder.histogram, nullptr);
            EXPECT_FALSE(num.holder.Flags() & (STATS_PRESENT | STATS_RESIDENT | STATS_USED));
            a_sel_est e;
            held->EstimateCompare(HOP_LT, a_hist_key::of(50, 1), e);
            EXPECT_GT(e.selectivity, 0.0);
            EXPECT_EQ(held->References(), 1) << "only the user holds it now";
        }
        EXPECT_EQ(find_row(num.table_id, num.column_id), nullptr) << "the ISYSCOLSTAT row is deleted";
        EXPECT_EQ(estimate(ft, num, HOP_LT, a_hist_key::of(50, 1)), -1.0);
        EXPECT_EQ(ft.DefaultSelectivity(num), 0.5);
        // DROP with keep only forgets the density.
        str.holder.density = 0.3;
        ft.DropColumnStatistics(str, true);
        EXPECT_EQ(str.holder.density, -1.0);
        EXPECT_NE(str.holder.histogram, nullptr);
        // Without a histogram the distinct count comes from the density.
        none.holder.density = 0.02;
        EXPECT_NEAR(ft.DistinctCount(none), 50.0, 1e-9);
    });
}

TEST_F(FreqTable, LoadStatisticsRefusals) {
    in_session([&] {
        HistRandom rnd(5);
        BrenloFreqTable ft(db, &rnd);
        StatsColumn c(9200, 1);
        // A discrete description of three values installs and writes.
        a_hist_description d;
        d.format = HIST_FORMAT_NEW | HIST_KIND_DISCRETE;
        d.capacity = d.count = 4;
        const double b[4] = {1, 1, 2, 3};
        const float f[4] = {0, 0.2f, 0.3f, 0.5f};
        d.step_values.assign(reinterpret_cast<const char *>(b), sizeof b);
        d.frequencies.assign(reinterpret_cast<const char *>(f), sizeof f);
        ft.LoadStatistics(c, d, 0);
        ASSERT_FALSE(err_pending()) << err_current_index();
        EXPECT_NEAR(estimate(ft, c, HOP_EQ, a_hist_key::of(2, 1)), 0.3, 1e-6);
        a_catalog_cursor *row = find_row(9200, 1);
        ASSERT_NE(row, nullptr);
        catcur_free(row);
        // A bad description (step values of the wrong length): -735, and
        // the column has no histogram any more.
        a_hist_description bad = d;
        bad.step_values.resize(bad.step_values.size() - 1);
        ft.LoadStatistics(c, bad, 0);
        ASSERT_TRUE(err_pending());
        EXPECT_EQ(err_current_index(), 386);
        err_clear();
        EXPECT_EQ(c.holder.histogram, nullptr);
        EXPECT_EQ(ft.DefaultSelectivity(c), 0.5);
        // Too large for the database's heap pages: the statement fails with that error
        // (it is not cleared as though the load had worked).
        a_hist_description big = d;
        big.capacity = 2000;
        ft.LoadStatistics(c, big, 0);
        ASSERT_TRUE(err_pending()) << "an over-large description must not pass as done";
        EXPECT_EQ(err_current_index(), 165);
        err_clear();
    });
}

TEST_F(FreqTable, FeedbackRulesMergesAndIdlePasses) {
    in_session([&] {
        HistRandom rnd(6);
        BrenloFreqTable ft(db, &rnd);
        // An equality feedback on a unique column is never learned.
        StatsColumn u(9300, 1);
        u.unique = true;
        a_sel_est e;
        ft.LearnFromComparison(u, a_hist_key::of(5, 1), false, HOP_EQ, e, 0.3, true, 0);
        EXPECT_EQ(u.holder.histogram, nullptr);
        // "<>" observed at 0.995: "=" at 0.005, below 0.01: skipped.
        StatsColumn c(9300, 2);
        c.rows = 1000;
        a_sel_est e1;
        ft.LearnFromComparison(c, a_hist_key::of(7, 1), false, HOP_NE, e1, 0.995, false, 0);
        EXPECT_EQ(c.holder.histogram, nullptr);
        // At 0.9: a first histogram seeded from "=" at 0.1.
        a_sel_est e2;
        ft.LearnFromComparison(c, a_hist_key::of(7, 1), false, HOP_NE, e2, 0.9, false, 0);
        ASSERT_NE(c.holder.histogram, nullptr);
        EXPECT_NEAR(estimate(ft, c, HOP_EQ, a_hist_key::of(7, 1)), 0.1, 1e-6);
        // A table of 4 rows never gets a histogram from feedback.
        StatsColumn small(9300, 3);
        small.rows = 4;
        a_sel_est e3;
        ft.LearnFromComparison(small, a_hist_key::of(1, 1), false, HOP_EQ, e3, 0.5, false, 0);
        EXPECT_EQ(small.holder.histogram, nullptr);
        // With a histogram an underestimate is learned (5 rows or more).
        a_sel_est e4;
        const double before = estimate(ft, c, HOP_EQ, a_hist_key::of(7, 1));
        ft.EstimateCompare(c, HOP_EQ, a_hist_key::of(7, 1), e4, 0);
        ft.LearnFromComparison(c, a_hist_key::of(7, 1), false, HOP_EQ, e4, 0.25, false, 0);
        EXPECT_GT(estimate(ft, c, HOP_EQ, a_hist_key::of(7, 1)), before);

        // Inserts into a column without statistics create a histogram;
        // deletes never do.
        StatsColumn ins(9300, 4), del(9300, 5);
        ins.rows = del.rows = 100;
        auto builder = [&](int n) {
            std::unique_ptr<Histogram> b(hist_new_builder(true, 100, false, HIST_FORMAT_NEW, true, 100, &rnd));
            for (int i = 0; i < n; ++i) b->Add(a_hist_key::of(i % 10, 1));
            return b;
        };
        auto b1 = builder(100), b2 = builder(100);
        ft.ApplyDeletes(del, b2.get(), 100, 200);
        EXPECT_EQ(del.holder.histogram, nullptr);
        ft.ApplyInserts(ins, b1.get(), 100, 0);
        ASSERT_NE(ins.holder.histogram, nullptr);
        EXPECT_NEAR(estimate(ft, ins, HOP_EQ, a_hist_key::of(3, 1)), 0.1, 0.02);

        // Idle passes: a histogram used between two passes stays; two passes
        // without a use unload it (written first), and the next use loads
        // it back from its row.
        ft.FlushColumn(ins, 0, true, false);  // the insert's use: kept, the row written
        ASSERT_NE(ins.holder.histogram, nullptr);
        EXPECT_FALSE(ins.holder.Flags() & STATS_CHANGED);
        estimate(ft, ins, HOP_EQ, a_hist_key::of(3, 1));
        ft.FlushColumn(ins, 0, true, false);
        EXPECT_NE(ins.holder.histogram, nullptr) << "used since the last pass";
        ft.FlushColumn(ins, 0, true, false);
        EXPECT_EQ(ins.holder.histogram, nullptr) << "two passes without a use unload it";
        EXPECT_TRUE(ins.holder.Flags() & STATS_PRESENT);
        EXPECT_NEAR(estimate(ft, ins, HOP_EQ, a_hist_key::of(3, 1)), 0.1, 0.02) << "loaded again from its row";
        EXPECT_NE(ins.holder.histogram, nullptr);
    });
}

TEST_F(FreqTable, TheDatabaseOwnsItsCostModel) {
    // Made by the start, before the files; its frequency table serves the
    // database's columns.
    CostModel *cm = db_cost_model(db);
    ASSERT_NE(cm, nullptr);
    EXPECT_EQ(cm->database(), db);
    ASSERT_NE(cm->freq_table(), nullptr);
    EXPECT_EQ(cm->freq_table()->database(), db);
    // The DML threshold, 5 x floor(log10(rows + 1)).
    const struct {
        double rows;
        uint16_t t;
    } thresholds[] = {{0, 0}, {9, 5}, {99, 10}, {999, 15}, {1000, 15}, {1e6, 30}};
    for (auto &c : thresholds) EXPECT_EQ(cm->StatisticsRowThreshold(c.rows), c.t) << c.rows;
    cm->ReleaseObject(nullptr);
    in_session([&] {
        // The remembered density from equality feedback without a
        // histogram (1000 rows, density 0.01): towards the observation by
        // an eighth, downwards only when strong, never below one row.
        const struct {
            double observed;
            bool strong;
            double density;
        } cases[] = {{0.05, false, 0.045}, {0.001, false, 0.01}, {0.0005, true, 0.0088125}};
        uint32_t col = 20;
        for (auto &c : cases) {
            StatsColumn s(9400, col++);
            s.rows = 1000;
            s.holder.density = 0.01;
            a_sel_est e;
            cm->RecordColumnEstimate(s, a_hist_key::of(3, 1), HOP_EQ, e, c.observed, c.strong, true);
            EXPECT_NEAR(s.holder.density, c.density, 1e-12) << c.observed;
        }
        StatsColumn low(9400, 30);
        low.rows = 1000;
        low.holder.density = 0.0011;
        a_sel_est e;
        cm->RecordColumnEstimate(low, a_hist_key::of(3, 1), HOP_EQ, e, 0.00001, true, true);
        EXPECT_NEAR(low.holder.density, 0.001, 1e-12) << "raised to one row's share";
        StatsColumn uniq(9400, 31);
        uniq.rows = 200;
        uniq.unique = true;
        cm->RecordColumnEstimate(uniq, a_hist_key::of(3, 1), HOP_EQ, e, 0.4, false, true);
        EXPECT_NEAR(uniq.holder.density, 0.005, 1e-12);
    });
    // A stop, then the cost model goes with the database (checked by the
    // fixture's stop and release).
}

// Real threads on workers of the database estimating, learning, merging,
// dropping and evicting on the same two columns: every histogram they meet
// keeps its invariants, nothing is freed under a user, and all of them end.
TEST_F(FreqTable, ConcurrentUseDropAndEviction) {
    CostModel *cm = db_cost_model(db);
    ASSERT_NE(cm, nullptr);
    BrenloFreqTable &ft = *cm->freq_table();
    StatsColumn a(9500, 1), b(9500, 2);
    a.rows = b.rows = 5000;
    std::atomic<int> bad{0}, stop{0};
    auto check = [&](IHistogram *h) {
        auto *n = dynamic_cast<NormalHistogram *>(h);
        if (!n) return;
        tsk_rwlock_shared(n->column()->StatsLock());
        if (n->count() > n->capacity()) ++bad;
        for (uint16_t i = 0; i < n->count(); ++i) {
            if (!(n->frequency(i) >= 0.0f && n->frequency(i) <= 1.0f)) ++bad;
            if (i > 0 && n->boundary(i) < n->boundary(i - 1)) ++bad;
        }
        tsk_rwlock_release(n->column()->StatsLock());
    };
    auto body = [&](int role) {
        in_session([&] {
            HistRandom rnd(100 + role);
            for (int k = 0; k < 300 && !bad.load(); ++k) {
                StatsColumn &c = (k + role) % 2 ? a : b;
                switch (role) {
                case 0:
                case 1: {
                    a_sel_est e;
                    ft.EstimateCompare(c, HOP_LE, a_hist_key::of(k % 700, 1), e, 0);
                    if (!(e.selectivity == -1.0 || (e.selectivity >= 0 && e.selectivity <= 1))) ++bad;
                    a_sel_est f;
                    ft.EstimateCompare(c, HOP_EQ, a_hist_key::of(k % 50, 1), f, 0);
                    ft.LearnFromComparison(c, a_hist_key::of(k % 50, 1), false, HOP_EQ, f, 0.02 + (k % 7) * 0.01,
                                           k % 2 == 0, 0);
                    if (a_hist_use h = stats_resolve(c, false)) check(h.get());
                    break;
                }
                case 2: {
                    std::unique_ptr<Histogram> olds(hist_new_builder(true, 100, false, HIST_FORMAT_NEW, true, 5000, &rnd));
                    std::unique_ptr<Histogram> news(hist_new_builder(true, 100, false, HIST_FORMAT_NEW, true, 5000, &rnd));
                    for (int i = 0; i < 40; ++i) {
                        olds->Add(a_hist_key::of((k * 11 + i) % 700, 1));
                        news->Add(a_hist_key::of((k * 17 + i * 5) % 900, 1));
                    }
                    if (k % 3 == 0)
                        ft.ApplyInserts(c, news.get(), 40, 5000);
                    else
                        ft.ApplyUpdates(c, olds.get(), news.get(), 40, 5000);
                    break;
                }
                case 3:
                    if (k % 10 == 5) ft.DropColumnStatistics(c, k % 20 == 5);
                    ft.FlushColumn(c, 0, true, false);
                    break;
                }
                if (err_pending()) err_clear();
                tsk_current()->Yield();
            }
        });
    };
    std::vector<std::thread> threads;
    for (int role = 0; role < 4; ++role) threads.emplace_back(body, role);
    for (auto &t : threads) t.join();
    (void)stop;
    EXPECT_EQ(bad.load(), 0);
    for (StatsColumn *c : {&a, &b}) {
        EXPECT_EQ(tsk_rwlock_state(&c->holder.lock), RW_FREE);
        if (c->holder.histogram) {
            EXPECT_EQ(c->holder.histogram->References(), 1) << "only the holder's reference is left";
        }
    }
}

namespace {

struct StatsTable final : IStatsTable {
    std::vector<StatsColumn *> columns;
    double rows = 0;
    bool running = true;
    unsigned ColumnCount() const override { return static_cast<unsigned>(columns.size()); }
    IStatsColumn *Column(unsigned i) override { return i < columns.size() ? columns[i] : nullptr; }
    double RowCount() const override { return rows; }
    bool StatisticsRunning() const override { return running; }
    void set_rows(double r) {
        rows = r;
        for (StatsColumn *c : columns) c->rows = r;
    }
};

// Column values of one row image; an undefined column has no value at all.
struct StatsRow final : IStatsRow {
    std::vector<std::optional<double>> values;
    std::vector<bool> defined;
    bool Defined(unsigned i) const override { return i < defined.size() && defined[i]; }
    a_hist_key Key(unsigned i) const override {
        return values[i] ? a_hist_key::of(*values[i], 1) : a_hist_key::null_key();
    }
};

StatsRow row_of(std::vector<std::optional<double>> v) {
    StatsRow r;
    r.defined.assign(v.size(), true);
    r.values = std::move(v);
    return r;
}

}  // namespace

TEST_F(FreqTable, RowsChangedThroughTheCollectorsKeepHistogramsCurrent) {
    CostModel *cm = db_cost_model(db);
    ASSERT_NE(cm, nullptr);
    in_session([&] {
        StatsColumn a(9600, 1), b(9600, 2), c(9600, 3);
        StatsTable t;
        t.columns = {&a, &b, &c};
        // 100 rows into an empty table: the threshold is 0, builders from
        // the first row, and every column gets a histogram.
        EXPECT_EQ(stats_row_threshold(t), 0);
        p_hist_vector *v = stats_begin_insert(*cm, t, 0, false, false, nullptr);
        ASSERT_NE(v, nullptr);
        for (int i = 0; i < 100; ++i) {
            StatsRow r = row_of({double(i % 10), double(i), i % 4 == 0 ? std::nullopt : std::optional<double>(i % 3)});
            stats_collect_row(v, t, r);
        }
        t.set_rows(100);
        stats_apply_row_count_change(*cm, v, t, 0, 100, false);
        stats_end(v);
        ASSERT_FALSE(err_pending()) << err_current_index();
        BrenloFreqTable &ft = *cm->freq_table();
        EXPECT_NEAR(estimate(ft, a, HOP_EQ, a_hist_key::of(3, 1)), 0.1, 0.02);
        EXPECT_NEAR(estimate(ft, b, HOP_LT, a_hist_key::of(50, 1)), 0.5, 0.05);
        EXPECT_NEAR(estimate(ft, c, HOP_EQ, a_hist_key::null_key()), 0.25, 0.01);
        for (StatsColumn *col : {&a, &b, &c}) EXPECT_TRUE(col->holder.Flags() & STATS_PRESENT);

        // The threshold grows with the table: 5 x floor(log10(rows + 1)).
        t.set_rows(1000);
        EXPECT_EQ(stats_row_threshold(t), 15);
        // Rows under the threshold count hits; no builders are made.
        for (int i = 0; i < 4; ++i) stats_collect_row_columns(*cm, t, row_of({3.0, 7.0, 1.0}), +1);
        {
            a_hist_use h = stats_resolve(a, false);
            ASSERT_TRUE(h);
            EXPECT_TRUE(static_cast<BaseHistogram *>(h.get())->counts_pending());
        }

        // 100 rows into a table of 1000: a column with a histogram merges,
        // one without gets none (100 / 1000 is not above 0.5).
        StatsColumn d(9600, 4);
        t.columns.push_back(&d);
        t.set_rows(1100);
        const int32_t version_a = static_cast<BaseHistogram *>(static_cast<IHistogram *>(a.holder.histogram))->version();
        v = stats_begin_insert(*cm, t, 1000, false, false, nullptr);
        ASSERT_NE(v, nullptr);
        for (int i = 0; i < 100; ++i) stats_collect_row(v, t, row_of({50.0, double(i), 1.0, double(i)}));
        stats_apply_row_count_change(*cm, v, t, 1000, 100, false);
        stats_end(v);
        EXPECT_GT(static_cast<BaseHistogram *>(static_cast<IHistogram *>(a.holder.histogram))->version(), version_a);
        EXPECT_NEAR(estimate(ft, a, HOP_EQ, a_hist_key::of(50, 1)), 100.0 / 1100, 0.02);
        EXPECT_FALSE(d.holder.Flags() & STATS_PRESENT) << "no histogram for a column without one";

        // A DELETE of fewer than 5 rows never merges.
        const int32_t version_b = static_cast<BaseHistogram *>(static_cast<IHistogram *>(b.holder.histogram))->version();
        v = stats_begin_insert(*cm, t, 1100, true, true, nullptr);
        ASSERT_NE(v, nullptr);
        for (int i = 0; i < 4; ++i) stats_collect_row(v, t, row_of({1.0, double(i), 1.0, 1.0}));
        t.set_rows(1096);
        stats_apply_row_count_change(*cm, v, t, 1100, 4, true);
        stats_end(v);
        EXPECT_EQ(static_cast<BaseHistogram *>(static_cast<IHistogram *>(b.holder.histogram))->version(), version_b);
        EXPECT_EQ(d.holder.histogram, nullptr) << "deletes never create a histogram";

        // An UPDATE assigning column b its own value in every row counts
        // every row unchanged for b: nothing is merged for it; column a's
        // changed values are merged.
        a_update_stats pair;
        pair.rows_before = 1096;
        stats_begin_update(*cm, t, {true, true, false, false}, pair);
        ASSERT_NE(pair.olds, nullptr);
        const int32_t va = static_cast<BaseHistogram *>(static_cast<IHistogram *>(a.holder.histogram))->version();
        const int32_t vb = static_cast<BaseHistogram *>(static_cast<IHistogram *>(b.holder.histogram))->version();
        for (int i = 0; i < 40; ++i)
            stats_collect_update_row(t, row_of({50.0, double(i), 1.0, 1.0}), row_of({60.0, double(i), 1.0, 1.0}),
                                     {true, false, false, false}, pair);
        EXPECT_EQ(pair.unchanged[1], 40u);
        stats_apply_update_change(*cm, t, pair);
        stats_end_update(pair);
        EXPECT_GT(static_cast<BaseHistogram *>(static_cast<IHistogram *>(a.holder.histogram))->version(), va);
        EXPECT_EQ(static_cast<BaseHistogram *>(static_cast<IHistogram *>(b.holder.histogram))->version(), vb);
        EXPECT_NEAR(estimate(ft, a, HOP_EQ, a_hist_key::of(60, 1)), 40.0 / 1096, 0.02);

        // A row that leaves a column undefined stops its collection.
        v = stats_begin_insert(*cm, t, 1096, false, false, nullptr);
        ASSERT_NE(v, nullptr);
        ASSERT_NE(v->at(0), nullptr);
        StatsRow partial = row_of({1.0, 2.0, 3.0, 4.0});
        partial.defined[0] = false;
        stats_collect_row(v, t, partial);
        EXPECT_EQ(v->at(0), nullptr);
        EXPECT_NE(v->at(1), nullptr);
        stats_end(v);
    });
}

// An index's key columns through the cost model's slots: builders only for
// key columns that can have statistics and have none (never for a table
// under 5 rows or while the database does not run); a key that leaves a
// column undefined ends its collection; the builder merged at the end makes
// the first histogram of a large change.
TEST_F(FreqTable, IndexKeysFeedBuildersOfKeyColumnsWithoutHistograms) {
    CostModel *cm = db_cost_model(db);
    ASSERT_NE(cm, nullptr);
    ICostModel &model = *cm;
    in_session([&] {
        StatsColumn a(9650, 1), b(9650, 2), c(9650, 3), d(9650, 4);
        d.allows = false;  // a type that keeps no statistics
        StatsTable t;
        t.columns = {&a, &b, &c, &d};
        t.set_rows(400);
        // Column a has a histogram already.
        HistRandom rnd(9);
        std::unique_ptr<Histogram> seed(hist_new_builder(true, 100, false, HIST_FORMAT_NEW, true, 100, &rnd));
        for (int i = 0; i < 400; ++i) seed->Add(a_hist_key::of(i % 8, 1));
        model.BuildColumnStatistics(a, seed.get());
        ASSERT_TRUE(stats_load(a, 0, false));

        const std::vector<unsigned> keys = {0, 1, 2, 3};
        t.running = false;
        EXPECT_EQ(model.BeginIndexStatistics(t, keys), nullptr) << "not while the database does not run";
        t.running = true;
        t.set_rows(4);
        EXPECT_EQ(model.BeginIndexStatistics(t, keys), nullptr) << "a table under 5 rows";
        t.set_rows(400);
        p_hist_vector *v = model.BeginIndexStatistics(t, keys);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->at(0), nullptr) << "a has a histogram";
        EXPECT_NE(v->at(1), nullptr);
        EXPECT_NE(v->at(2), nullptr);
        EXPECT_EQ(v->at(3), nullptr) << "d cannot have statistics";
        for (int i = 0; i < 400; ++i) {
            StatsRow key = row_of({double(i % 8), double(i % 25), double(i), 0.0});
            if (i == 7) key.defined[2] = false;  // c's collection ends here
            model.CollectIndexKey(v, t, keys, key);
        }
        EXPECT_NE(v->at(1), nullptr);
        EXPECT_EQ(v->at(2), nullptr) << "an undefined key value ends the column's collection";
        model.ApplyRowCountChange(v, t, 0, 400, false);
        model.EndStatistics(v);
        ASSERT_FALSE(err_pending()) << err_current_index();
        EXPECT_TRUE(stats_load(b, 0, false)) << "b's first histogram";
        EXPECT_NEAR(estimate(*cm->freq_table(), b, HOP_EQ, a_hist_key::of(3, 1)), 1.0 / 25, 0.01);
        EXPECT_FALSE(c.holder.Flags() & STATS_PRESENT);
    });
}

namespace {

struct Walk final : IStatsColumnWalk {
    std::vector<StatsColumn *> columns;
    void ForEachColumn(const std::function<void(IStatsColumn &)> &visit) override {
        for (StatsColumn *c : columns) visit(*c);
    }
};

}  // namespace

// The idle pass, driven as the clock's expiry would drive it: a changed
// histogram is written back and stays (it was used), two passes without a
// use unload it; a stop with a pass just queued waits for it and is clean.
TEST_F(FreqTable, IdlePassesWriteBackAndUnload) {
    CostModel *cm = db_cost_model(db);
    ASSERT_NE(cm, nullptr);
    IdleHistogramFlush *idle = cm->freq_table()->idle_flush();
    ASSERT_NE(idle, nullptr);
    EXPECT_TRUE(idle->armed()) << "armed for 30 minutes from the start";
    StatsColumn a(9700, 1);
    a.rows = 100;
    Walk walk;
    walk.columns = {&a};
    cm->set_column_walk(&walk);
    insert_into_empty(cm, a, 3, 20);
    ASSERT_NE(a.holder.histogram, nullptr);
    ASSERT_TRUE(a.holder.Flags() & STATS_CHANGED);
    auto pass = [&] {
        const int before = idle->passes();
        idle->FireNow();
        ASSERT_TRUE(tasks_test::eventually([&] { return idle->passes() > before; }));
    };
    pass();
    EXPECT_FALSE(a.holder.Flags() & STATS_CHANGED) << "written back";
    EXPECT_NE(a.holder.histogram, nullptr) << "used since the start: kept";
    in_session([&] {
        a_catalog_cursor *row = find_row(9700, 1);
        EXPECT_NE(row, nullptr) << "the pass wrote the row";
        if (row) catcur_free(row);
    });
    pass();
    EXPECT_EQ(a.holder.histogram, nullptr) << "a second pass without a use unloads it";
    EXPECT_TRUE(a.holder.Flags() & STATS_PRESENT);
    EXPECT_TRUE(idle->armed()) << "each pass arms the next";
    // A pass queued, then the stop: the stop waits for it; the flush is
    // never armed again.
    idle->FireNow();
    EXPECT_EQ(db->Stop(0, 0), DB_START_OK);
    EXPECT_TRUE(idle->stopped());
    EXPECT_FALSE(idle->armed());
    const int after = idle->passes();
    idle->FireNow();
    EXPECT_EQ(idle->passes(), after) << "a stopped flush queues nothing";
    db->Release();
    db = nullptr;
}

namespace {

// What a pass of a flush of its own does: the cost model's flush, counted,
// with whether it ran attached to the database under a connection.
struct CountingTarget final : IIdleFlushTarget {
    CostModel *cm = nullptr;
    Database *db = nullptr;
    std::atomic<int> runs{0}, attached{0};
    void FlushAllStatistics(bool evict) override {
        if (evict && wrk_current_database() == db && conn_current() != nullptr) ++attached;
        cm->FlushAllStatistics(evict);
        ++runs;
    }
};

}  // namespace

// A flush on a 20 ms period instead of 30 minutes, left to its own timer:
// the timer queues each pass, each pass runs on a worker attached to the
// database with an internal connection and arms the next from its end, so
// the database sees pass after pass; after two of them a changed histogram
// unused between them is written back and unloaded. The stop, with passes
// coming, leaves it cancelled and never armed again.
TEST_F(FreqTable, AShortPeriodBringsPassAfterPassByTheTimerAlone) {
    CostModel *cm = db_cost_model(db);
    ASSERT_NE(cm, nullptr);
    StatsColumn a(9750, 1);
    a.rows = 100;
    Walk walk;
    walk.columns = {&a};
    cm->set_column_walk(&walk);
    insert_into_empty(cm, a, 4, 25);
    ASSERT_TRUE(a.holder.Flags() & STATS_CHANGED);
    CountingTarget target;
    target.cm = cm;
    target.db = db;
    {
        IdleHistogramFlush flush(db, &target, 20);
        EXPECT_TRUE(flush.armed());
        ASSERT_TRUE(tasks_test::eventually([&] { return flush.passes() >= 3; })) << "the timer queues the passes";
        EXPECT_EQ(target.attached.load(), target.runs.load()) << "every pass attached, under a connection";
        EXPECT_EQ(a.holder.histogram, nullptr) << "unused between two passes: unloaded";
        EXPECT_TRUE(a.holder.Flags() & STATS_PRESENT);
        EXPECT_FALSE(a.holder.Flags() & STATS_CHANGED) << "written back first";
        in_session([&] {
            a_catalog_cursor *row = find_row(9750, 1);
            EXPECT_NE(row, nullptr);
            if (row) catcur_free(row);
        });
        flush.Stop();
        EXPECT_TRUE(flush.stopped());
        EXPECT_FALSE(flush.armed()) << "a stopped flush is not armed again";
        const int after = flush.passes();
        flush.FireNow();
        EXPECT_EQ(flush.passes(), after);
    }
    cm->set_column_walk(nullptr);
}

namespace {

// Holds a worker until released.
struct HoldWorker final : DeferredCall {
    TaskEvent *release = nullptr;
    std::atomic<int> entered{0}, left{0};
    int Run(WorkerContext *) override {
        entered = 1;
        tsk_event_wait(release);
        left = 1;
        return 1;
    }
};

}  // namespace

// A stop that comes while a pass waits for a worker, with every worker busy
// (as at a server's stop, when no worker is left to run it): the pass is
// taken back and never runs, and the stop returns without waiting for a
// worker. The workers are held until after the stop, so a stop that waited
// for the pass would never return.
TEST_F(FreqTable, AStopTakesBackAPassNoWorkerTook) {
    CostModel *cm = db_cost_model(db);
    ASSERT_NE(cm, nullptr);
    IdleHistogramFlush *idle = cm->freq_table()->idle_flush();
    ASSERT_NE(idle, nullptr);
    TaskEvent release;
    tsk_event_init(&release, 0);
    std::vector<std::unique_ptr<HoldWorker>> holds;
    // Every idle worker held (a worker that was busy and comes back idle is
    // held as well).
    ASSERT_TRUE(tasks_test::eventually([&] {
        while (tsk_idle_worker_count() > 0) {
            holds.push_back(std::make_unique<HoldWorker>());
            holds.back()->release = &release;
            tsk_queue_deferred_call(holds.back().get());
            if (!tasks_test::eventually([&] { return holds.back()->entered.load() == 1; })) return false;
        }
        return tsk_pending_call_count() == 0;
    }));
    ASSERT_FALSE(holds.empty());
    const int before = idle->passes();
    const int pending = tsk_pending_call_count();
    idle->FireNow();
    idle->Stop();
    EXPECT_TRUE(idle->stopped());
    EXPECT_EQ(tsk_pending_call_count(), pending) << "the pass no longer waits for a worker";
    tsk_event_set(&release);
    for (auto &h : holds) ASSERT_TRUE(tasks_test::eventually([&] { return h->left.load() == 1; }));
    EXPECT_EQ(idle->passes(), before) << "a pass taken back never runs";
    EXPECT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
    db = nullptr;
}
