// Statistics collection during data changes (see dml_stats.h).
//
// A builder's distinct sampler serves a histogram that will be built from
// it: a column that can have statistics but has none yet gets a builder
// with the sampler, for INSERT and UPDATE alike (the one rule both follow);
// a column that has a histogram merges its builder and needs none.
#include "engine/stats/dml_stats.h"

#include <math.h>

#include "engine/request/request_error.h"
#include "engine/stats/cost_model.h"
#include "engine/stats/stats_builder.h"

// Collects column values during a data change and turns them into histogram updates. Small changes
// go through the collect functions that count hits directly; larger ones go through a begin
// function, which makes builders, a collect function per row, an apply function and an end
// function, in that order. Builders are stored by table column number and owned by their vector,
// and a null vector or builder means nothing is collected there. The apply functions either merge
// a builder into an existing histogram or build a first one when enough rows changed.
p_hist_vector::~p_hist_vector() {
    for (Histogram *b : builders_) delete b;
}

void p_hist_vector::set(unsigned i, Histogram *b) {
    if (i >= builders_.size()) return;
    delete builders_[i];
    builders_[i] = b;
}

uint16_t stats_row_threshold(IStatsTable &t) {
    const double rows = t.RowCount();
    // The result moves in steps of 5: 8 rows give floor(log10(9)) = 0 and so 0, 9 rows give 5, and
    // 1000 rows give 15. An empty table gives 0.
    return rows > 0 ? static_cast<uint16_t>(5 * floor(log10(rows + 1))) : 0;
}

namespace {

void add_value(Histogram *b, IStatsColumn &c, const IStatsRow &row, unsigned i) {
    // A row may return no string, as WriterRow does for NULL, and the value then goes in by key.
    // The cast relies on a column that keeps a string histogram having an ExactHistogram as its
    // builder.
    const a_value *v = row.StringValue(i);
    if (v != nullptr && c.KeepsStringHistogram())
        static_cast<ExactHistogram *>(b)->AddString(*v);
    else
        b->Add(row.Key(i));
}

// Whether the column has a histogram, once the catalog was consulted; a
// column that cannot have statistics counts as having one.
bool has_histogram(IStatsColumn &c) {
    if (!stats_may_have_statistics(c)) return true;
    // Loads only while the catalog has not been consulted, then reads the flags afresh because the
    // load can change them.
    if (!(c.Holder().Flags() & STATS_CHECKED)) stats_load(c, 0, false);
    return (c.Holder().Flags() & STATS_PRESENT) != 0;
}

bool builder_wanted_sampler(IStatsColumn &c) { return stats_may_have_statistics(c) && !has_histogram(c); }

}  // namespace

// Counts values straight into the histograms without a builder. The sign of count gives the
// direction: an update passes the old image with -1 and the new one with +1.
void stats_collect_changed_columns(CostModel &cm, IStatsTable &t, const IStatsRow &row,
                                   const std::vector<bool> &changed, int count) {
    if (!t.StatisticsRunning()) return;
    for (unsigned i = 0; i < t.ColumnCount(); ++i) {
        IStatsColumn *c = t.Column(i);
        if (c == nullptr || !c->FeedbackAllowed() || !row.Defined(i)) continue;
        // Columns past the end of a shorter changed vector count as unchanged.
        if (i >= changed.size() || !changed[i]) continue;
        cm.freq_table()->CountHit(*c, row.Key(i), count);
    }
}

void stats_collect_row_columns(CostModel &cm, IStatsTable &t, const IStatsRow &row, int count) {
    std::vector<bool> all(t.ColumnCount(), true);
    stats_collect_changed_columns(cm, t, row, all, count);
}

// Returns null when no column qualifies, because the vector is made only at the first column that
// does. The caller owns the result and releases it with stats_end.
p_hist_vector *stats_begin_insert(CostModel &cm, IStatsTable &t, double rows_before, bool need_five,
                                  bool only_with_histogram, const std::vector<bool> *columns) {
    if (!t.StatisticsRunning() || (need_five && rows_before < 5) || t.ColumnCount() == 0) return nullptr;
    p_hist_vector *v = nullptr;
    for (unsigned i = 0; i < t.ColumnCount(); ++i) {
        IStatsColumn *c = t.Column(i);
        if (c == nullptr || !c->CollectsStatistics()) continue;
        if (columns && (i >= columns->size() || !(*columns)[i])) continue;
        const bool has = has_histogram(*c);
        // On an empty table an existing histogram is not merged at the end, so a builder would be
        // wasted. Deletes ask for only_with_histogram because they never build a first histogram.
        if ((has && rows_before == 0) || (!has && only_with_histogram)) continue;
        if (v == nullptr) v = new p_hist_vector(t.ColumnCount());
        v->set(i, cm.freq_table()->NewBuilder(*c, builder_wanted_sampler(*c)));
    }
    return v;
}

void stats_begin_update(CostModel &cm, IStatsTable &t, const std::vector<bool> &assigned, a_update_stats &pair) {
    if (!t.StatisticsRunning() || pair.rows_before < 5) return;
    for (unsigned i = 0; i < t.ColumnCount(); ++i) {
        IStatsColumn *c = t.Column(i);
        if (c == nullptr || !c->CollectsStatistics() || i >= assigned.size() || !assigned[i]) continue;
        // Both vectors and the unchanged counters are made together at the first wanted column, so
        // later code may test one pointer for all three.
        if (pair.olds == nullptr) {
            pair.olds = new p_hist_vector(t.ColumnCount());
            pair.news = new p_hist_vector(t.ColumnCount());
            pair.unchanged.assign(t.ColumnCount(), 0);
        }
        // Decided once so that the old and new builders of a column are of the same kind.
        const bool sampler = builder_wanted_sampler(*c);
        pair.olds->set(i, cm.freq_table()->NewBuilder(*c, sampler));
        pair.news->set(i, cm.freq_table()->NewBuilder(*c, sampler));
    }
}

void stats_collect_row(p_hist_vector *v, IStatsTable &t, const IStatsRow &row) {
    if (v == nullptr || err_pending()) return;
    for (unsigned i = 0; i < v->size(); ++i) {
        Histogram *b = v->at(i);
        if (b == nullptr) continue;
        IStatsColumn *c = t.Column(i);
        if (c == nullptr || !row.Defined(i)) {
            // A row that leaves the column undefined ends its collection.
            v->drop(i);
            continue;
        }
        add_value(b, *c, row, i);
    }
}

p_hist_vector *stats_begin_index(CostModel &cm, IStatsTable &t, const std::vector<unsigned> &key_columns) {
    if (!t.StatisticsRunning() || t.RowCount() < 5 || t.ColumnCount() == 0) return nullptr;
    p_hist_vector *v = nullptr;
    for (unsigned i : key_columns) {
        IStatsColumn *c = t.Column(i);
        if (c == nullptr || c->TableId() == 0 || !c->CollectsStatistics()) continue;
        // An index scan only serves first histograms, so a column that already has one is passed
        // over and the sampler below is unconditional.
        if (!stats_may_have_statistics(*c) || has_histogram(*c)) continue;
        if (v == nullptr) v = new p_hist_vector(t.ColumnCount());
        v->set(i, cm.freq_table()->NewBuilder(*c, true));
    }
    return v;
}

void stats_collect_index_key(p_hist_vector *v, IStatsTable &t, const std::vector<unsigned> &key_columns,
                             const IStatsRow &key) {
    if (v == nullptr || err_pending()) return;
    for (unsigned k = 0; k < key_columns.size(); ++k) {
        // k is the position in the key and i the table's column number: the builder is found by i,
        // but the value is read from the key row by k.
        const unsigned i = key_columns[k];
        Histogram *b = v->at(i);
        if (b == nullptr) continue;
        IStatsColumn *c = t.Column(i);
        if (c == nullptr || !key.Defined(k)) {
            v->drop(i);
            continue;
        }
        add_value(b, *c, key, k);
    }
}

void stats_collect_update_row(IStatsTable &t, const IStatsRow &old_row, const IStatsRow &new_row,
                              const std::vector<bool> &changed, a_update_stats &pair) {
    if (pair.olds == nullptr || err_pending()) return;
    ++pair.rows_updated;
    for (unsigned i = 0; i < pair.olds->size(); ++i) {
        Histogram *ob = pair.olds->at(i);
        if (ob == nullptr) continue;
        IStatsColumn *c = t.Column(i);
        if (c == nullptr || !old_row.Defined(i) || !new_row.Defined(i)) {
            // Both sides are dropped together, since the code below takes a remaining old builder
            // to mean that the new one is there too.
            pair.olds->drop(i);
            pair.news->drop(i);
            continue;
        }
        // A kept value enters neither builder; it is only counted, so that the apply step can
        // subtract it.
        if (i < changed.size() && changed[i]) {
            add_value(ob, *c, old_row, i);
            add_value(pair.news->at(i), *c, new_row, i);
        } else {
            ++pair.unchanged[i];
        }
    }
}

void stats_apply_row_count_change(CostModel &cm, p_hist_vector *v, IStatsTable &t, double rows_before,
                                  double changed, bool is_delete) {
    if (v == nullptr || changed < 5) return;
    for (unsigned i = 0; i < v->size() && !err_pending(); ++i) {
        Histogram *b = v->at(i);
        IStatsColumn *c = t.Column(i);
        if (b == nullptr || c == nullptr || b->IsEmpty()) continue;
        if (has_histogram(*c) && stats_may_have_statistics(*c)) {
            // With no earlier rows there is no base to scale the merge against.
            if (rows_before == 0) continue;
            if (is_delete)
                cm.ApplyDeletes(*c, b, changed, rows_before);
            else
                cm.ApplyInserts(*c, b, changed, rows_before);
        } else if (!is_delete && (rows_before == 0 || changed / rows_before > 0.5)) {
            // Reached without a histogram, when the insert exceeds half the earlier rows: 60 rows
            // added to 100 build one, 50 do not. The zero test comes first and keeps the division
            // valid.
            cm.BuildColumnStatistics(*c, b);
        }
    }
}

void stats_apply_update_change(CostModel &cm, IStatsTable &t, a_update_stats &pair) {
    if (pair.news == nullptr || pair.rows_updated < 5) return;
    for (unsigned i = 0; i < pair.news->size() && !err_pending(); ++i) {
        Histogram *nb = pair.news->at(i);
        IStatsColumn *c = t.Column(i);
        if (nb == nullptr || c == nullptr || nb->IsEmpty()) continue;
        // The rows in which this column really changed: 200 updated rows with 150 unchanged give
        // 50. Against 80 earlier rows that is 0.625, enough to build a first histogram.
        const double d = static_cast<double>(pair.rows_updated) - pair.unchanged[i];
        if (has_histogram(*c) && stats_may_have_statistics(*c)) {
            Histogram *ob = pair.olds->at(i);
            if (pair.rows_before != 0 && ob && !ob->IsEmpty() && d > 0)
                cm.ApplyUpdates(*c, ob, nb, d, pair.rows_before);
        } else if (pair.rows_before == 0 || d / pair.rows_before > 0.5) {
            cm.BuildColumnStatistics(*c, nb);
        }
    }
}

void stats_end(p_hist_vector *v) { delete v; }

void stats_end_update(a_update_stats &pair) {
    delete pair.olds;
    delete pair.news;
    // Clearing the pointers makes a second call harmless; the WriterStats destructor calls this
    // for its pair whether or not it was ended before.
    pair.olds = pair.news = nullptr;
}
