// Statistics kept during data changes: the statement roots of INSERT,
// LOAD, DELETE and UPDATE feed small statements' rows straight into the
// column histograms as hit counts, and larger ones' values into one
// statistics builder per column (p_hist_vector), merged into the
// histograms at the end of the statement, or built into a first histogram
// where the change was large. The threshold between the two is
// 5 x floor(log10(rows + 1)) rows.
#pragma once
#include <stdint.h>

#include <vector>

#include "engine/stats/freq_table.h"

class CostModel;

// The table as the collectors see it.
class IStatsTable {
public:
    virtual unsigned ColumnCount() const = 0;
    // Column i in column order; none for a column the collectors skip.
    virtual IStatsColumn *Column(unsigned i) = 0;
    // The table's row count (cat_table_rows_or_default).
    virtual double RowCount() const = 0;
    // The database runs and no start mode suppresses statistics upkeep.
    virtual bool StatisticsRunning() const = 0;

protected:
    ~IStatsTable() = default;
};

// A row image as the collectors read it: whether the row defines column i
// and its value as a histogram key (a string column may hand its value).
class IStatsRow {
public:
    virtual bool Defined(unsigned i) const = 0;
    virtual a_hist_key Key(unsigned i) const = 0;
    virtual const a_value *StringValue(unsigned) const { return nullptr; }

protected:
    ~IStatsRow() = default;
};

// One builder per column number, none where the column is not collected.
class p_hist_vector {
public:
    explicit p_hist_vector(unsigned columns) : builders_(columns, nullptr) {}
    ~p_hist_vector();
    p_hist_vector(const p_hist_vector &) = delete;
    p_hist_vector &operator=(const p_hist_vector &) = delete;
    unsigned size() const { return static_cast<unsigned>(builders_.size()); }
    Histogram *at(unsigned i) const { return i < builders_.size() ? builders_[i] : nullptr; }
    void set(unsigned i, Histogram *b);
    // Destroys column i's builder: the column is not collected any more.
    void drop(unsigned i) { set(i, nullptr); }

private:
    std::vector<Histogram *> builders_;
};

// The builders of an UPDATE: old values, new values, the rows before the
// statement, the rows updated, and per column the updated rows in which
// the column kept its value.
struct a_update_stats {
    p_hist_vector *olds = nullptr, *news = nullptr;
    double rows_before = 0;
    uint64_t rows_updated = 0;
    std::vector<uint32_t> unchanged;
};

// The collection operations of the cost model (dml_stats.cpp).
uint16_t stats_row_threshold(IStatsTable &t);
void stats_collect_row_columns(CostModel &cm, IStatsTable &t, const IStatsRow &row, int count);
void stats_collect_changed_columns(CostModel &cm, IStatsTable &t, const IStatsRow &row,
                                   const std::vector<bool> &changed, int count);
// Builders for the rows an INSERT or LOAD adds, or a DELETE removes; none
// when nothing is collected. columns: the columns to consider (none: all).
p_hist_vector *stats_begin_insert(CostModel &cm, IStatsTable &t, double rows_before, bool need_five,
                                  bool only_with_histogram, const std::vector<bool> *columns);
// Builders for the columns an UPDATE assigns (assigned[i]: column i gets
// a value other than its own).
void stats_begin_update(CostModel &cm, IStatsTable &t, const std::vector<bool> &assigned, a_update_stats &pair);
void stats_collect_row(p_hist_vector *v, IStatsTable &t, const IStatsRow &row);
// Builders for an index's key columns (column numbers of the table) that
// can have statistics but have none yet; none when nothing is collected
// (the database not running, the table under 5 rows or without an id).
p_hist_vector *stats_begin_index(CostModel &cm, IStatsTable &t, const std::vector<unsigned> &key_columns);
// One index key: key.Defined(k) / key.Key(k) answer key column k (the
// k-th of key_columns); an undefined key value ends its column's
// collection.
void stats_collect_index_key(p_hist_vector *v, IStatsTable &t, const std::vector<unsigned> &key_columns,
                             const IStatsRow &key);
// One updated row: old and new images and the columns this row changed.
void stats_collect_update_row(IStatsTable &t, const IStatsRow &old_row, const IStatsRow &new_row,
                              const std::vector<bool> &changed, a_update_stats &pair);
void stats_apply_row_count_change(CostModel &cm, p_hist_vector *v, IStatsTable &t, double rows_before,
                                  double changed, bool is_delete);
void stats_apply_update_change(CostModel &cm, IStatsTable &t, a_update_stats &pair);
void stats_end(p_hist_vector *v);
// Both vectors of an UPDATE.
void stats_end_update(a_update_stats &pair);
