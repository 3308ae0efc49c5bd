// Shared by the histogram tests: a column stand-in that answers what a
// histogram asks of its column, generated data sets, and a build from them.
#pragma once
#include <math.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "engine/stats/hist_column.h"
#include "engine/stats/histogram.h"
#include "engine/stats/stats_builder.h"
#include "utils/tasking/rwlock.h"

namespace stats_test {

// A single-column index's keys as a counted range scan answers them: the
// sorted keys (NULL first), those between the bounds handed out in order.
struct TestIndexScan final : IHistIndexScan {
    std::vector<std::optional<double>> keys;  // the range's keys, in order
    double total = 0;
    bool nulls = false;
    size_t at = 0;
    double TotalKeys() const override { return total; }
    double RangeKeys() const override { return static_cast<double>(keys.size()); }
    bool HasNullKeys() const override { return nulls; }
    bool Next(a_hist_key *k) override {
        if (at >= keys.size()) return false;
        const auto &v = keys[at++];
        *k = v ? a_hist_key::of(*v, 1.0) : a_hist_key::null_key();
        return true;
    }
};

struct TestColumn final : IHistColumn {
    TaskRwLock lock;
    bool with_lock = true;
    double rows = 1000;
    bool unique = false, feedback = true, nullable = true;
    int changed = 0;
    double index_distinct = -1;
    size_t piece = 4096 - 68;
    double eps = 1.0;
    uint32_t table_id = 700, column_id = 3;
    TestColumn() { tsk_rwlock_init(&lock); }
    TaskRwLock *StatsLock() override { return with_lock ? &lock : nullptr; }
    uint32_t TableId() const override { return table_id; }
    uint32_t ColumnId() const override { return column_id; }
    double TableRowCount() const override { return rows; }
    bool IsUnique() const override { return unique; }
    bool IsNullable() const override { return nullable; }
    bool FeedbackAllowed() const override { return feedback; }
    void ClearFeedbackAllowed() override { feedback = false; }
    void MarkChanged() override { ++changed; }
    void ClearChanged() override { changed = 0; }
    double IndexDistinctCount() override { return index_distinct; }
    size_t LargestHeapPiece() const override { return piece; }
    double StepEpsilon() const override { return eps; }
    const char *DatabaseName() const override { return "statsdb"; }
    // The index on the column (none unless has_index; HistFromIndex off
    // answers none as well).
    bool has_index = false, hist_from_index = true;
    std::vector<std::optional<double>> index_keys;  // kept sorted, NULL first
    int scans = 0, from_index_marks = 0;
    void SetIndex(std::vector<std::optional<double>> keys) {
        std::sort(keys.begin(), keys.end());  // nullopt sorts first
        index_keys = std::move(keys);
        has_index = true;
    }
    IHistIndexScan *OpenIndexScan(const a_hist_key *low, const a_hist_key *high) override {
        if (!has_index || !hist_from_index) return nullptr;
        ++scans;
        auto *s = new TestIndexScan;
        s->total = static_cast<double>(index_keys.size());
        for (const auto &k : index_keys) {
            if (!k) {
                s->nulls = true;
                if (!low) s->keys.push_back(k);
                continue;
            }
            if (low && *k < low->value) continue;
            if (high && *k > high->value) continue;
            s->keys.push_back(k);
        }
        return s;
    }
    void MarkStatisticsFromIndex() override { ++from_index_marks; }
};

// A column's values; nullopt is NULL.
using Column = std::vector<std::optional<double>>;

// Feeds every value to a fresh builder and builds the column's histogram.
inline std::unique_ptr<NormalHistogram> build(TestColumn &col, const Column &values, int requested = -1,
                                              uint64_t seed = 1, uint32_t builder_size = 100) {
    col.rows = static_cast<double>(values.size());
    HistRandom rnd(seed);
    std::unique_ptr<Histogram> b(hist_new_builder(true, builder_size, false, HIST_FORMAT_NEW, true, col.rows, &rnd));
    for (const auto &v : values) b->Add(v ? a_hist_key::of(*v, col.eps) : a_hist_key::null_key());
    auto h = std::make_unique<NormalHistogram>(&col);
    h->BuildFromStatistics(b.get(), requested);
    return h;
}

// Checks what must hold after every operation; an empty text when it does.
// The sum of the frequencies is checked where the operation keeps it (a
// build, a compaction, an eviction, a fold): the entry operations that add
// a frequency leave the balance to their callers.
inline std::string check_invariants(const NormalHistogram &h, bool check_sum = true) {
    if (h.count() > h.capacity()) return "count above capacity";
    double sum = 0;
    for (uint16_t i = 0; i < h.count(); ++i) {
        float f = h.frequency(i);
        if (!(f >= 0.0f && f <= 1.0f)) return "frequency " + std::to_string(i) + " out of [0, 1]";
        sum += f;
        if (i > 0 && h.boundary(i) < h.boundary(i - 1)) return "boundary " + std::to_string(i) + " decreases";
    }
    if (check_sum && sum > 1.0 + 1e-4) return "frequencies sum to " + std::to_string(sum);
    return "";
}

}  // namespace stats_test
