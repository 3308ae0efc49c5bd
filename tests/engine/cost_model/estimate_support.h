// What the estimate tests share: index key positions answered from sorted
// keys, a table and a column stand-in (a holder with a histogram built from
// values, or with a remembered density only, in a memory-only table so that
// no catalog is consulted), a fresh estimate record and a numeric key.
#pragma once

#include <math.h>

#include <memory>
#include <optional>
#include <vector>

#include "engine/stats/freq_table.h"
#include "engine/stats/histogram.h"
#include "engine/stats/selectivity.h"
#include "engine/stats/stats_builder.h"
#include "utils/tasking/rwlock.h"

namespace estimate_test {

using Values = std::vector<std::optional<double>>;

struct Positions final : IKeyPositions {
    Values keys;  // sorted ascending, NULL first
    bool descending = false;
    double table_rows = 0;
    bool Descending() const override { return descending; }
    double Fraction(const a_hist_key &k, bool inclusive) override {
        double before = 0;
        for (const auto &v : keys) {
            // NULL sorts lowest: first ascending, last descending.
            int cmp;  // -1: v sorts before k in ascending order, 0 equal, 1 after
            if (!v && k.is_null()) cmp = 0;
            else if (!v) cmp = -1;
            else if (k.is_null()) cmp = 1;
            else cmp = *v < k.value ? -1 : *v > k.value ? 1 : 0;
            if (descending) cmp = -cmp;
            if (cmp < 0 || (cmp == 0 && inclusive)) before += 1;
        }
        return keys.empty() ? 0.0 : before / double(keys.size());
    }
    double TableRowEstimate() override { return table_rows; }
};

struct TestTable final : IEstTable {
    double rows = 1000;
    uint32_t columns = 8;
    int statistics_kind = 1;
    std::vector<a_est_index> indexes;
    double RowEstimate() override { return rows; }
    uint32_t ColumnCount() override { return columns; }
    int IndexStatisticsKind() override { return statistics_kind; }
    std::vector<a_est_index> Indexes() override { return indexes; }
};

struct Col final : IEstColumn {
    a_column_stats holder;
    TestTable *table;
    uint32_t number;
    bool unique = false, nullable = true, feedback = false, probe = false;
    uint32_t type = 5;
    Col(TestTable *t, uint32_t n) : table(t), number(n) {}
    ~Col() {
        // The holder frees its histogram.
    }
    a_column_stats &Holder() override { return holder; }
    int TableKind() const override { return 3; }
    bool DomainAllowsStatistics() const override { return true; }
    bool CollectsStatistics() const override { return true; }
    bool DatabaseStarted() const override { return true; }
    bool DatabaseReadOnly() const override { return false; }
    bool KeepsStringHistogram() const override { return false; }
    TaskRwLock *StatsLock() override { return &holder.lock; }
    uint32_t TableId() const override { return 9000 + uint32_t(reinterpret_cast<uintptr_t>(table) % 997); }
    uint32_t ColumnId() const override { return number + 1; }
    double TableRowCount() const override { return table ? table->rows : 0; }
    bool IsUnique() const override { return unique; }
    bool IsNullable() const override { return nullable; }
    bool FeedbackAllowed() const override { return feedback; }
    void ClearFeedbackAllowed() override { feedback = false; }
    void MarkChanged() override { holder.SetFlags(STATS_CHANGED); }
    void ClearChanged() override { holder.ClearFlags(STATS_CHANGED); }
    double IndexDistinctCount() override { return -1; }
    size_t LargestHeapPiece() const override { return 4096 - 68; }
    double StepEpsilon() const override { return 1.0; }
    const char *DatabaseName() const override { return "estimates"; }
    IEstTable *Table() override { return table; }
    uint32_t ColumnNumber() const override { return number; }
    uint32_t TypeId() const override { return type; }
    bool TakeIndexProbeFlag() override {
        const bool p = probe;
        probe = false;
        return p;
    }

    // No histogram: the catalog counts as consulted; density remembered.
    void without_histogram(double density = -1) {
        holder.density = density;
        holder.SetFlags(STATS_CHECKED);
    }
    // A histogram built from the values, installed in the holder.
    void with_histogram(const Values &values, uint64_t seed = 1) {
        HistRandom rnd(seed);
        std::unique_ptr<Histogram> b(
            hist_new_builder(true, 100, false, HIST_FORMAT_NEW, true, double(values.size()), &rnd));
        for (const auto &v : values) b->Add(v ? a_hist_key::of(*v, 1.0) : a_hist_key::null_key());
        auto *h = new NormalHistogram(this);
        h->BuildFromStatistics(b.get(), -1);
        holder.histogram = h;
        holder.SetFlags(STATS_INSTALLED | STATS_CHECKED);
    }
};

inline a_sel_est fresh() {
    a_sel_est e;
    e.selectivity = 1.0;
    e.source = 31;
    e.word = 10;
    e.flags = 0;
    return e;
}

inline a_hist_key key(double v) { return a_hist_key::of(v, 1.0); }

}  // namespace estimate_test
