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
