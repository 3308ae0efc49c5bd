// The catalog's columns and tables as the statistics see them: a column
// definition answers what its histogram, the frequency table and the
// estimators ask (IEstColumn) through its statistics view, and its table
// answers IEstTable through the table's view. A view is made on the first
// use of the column (or table) and kept in a registry by definition; the
// definition's destructor lets it go (the catalog's release hooks), after
// the column's histogram: a histogram, which keeps the column it describes,
// never outlives the view it reaches its column through.
#pragma once
#include <stdint.h>

#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/stats/selectivity.h"

class TableDef;
class Database;

class CatalogStatsTable final : public IEstTable {
public:
    explicit CatalogStatsTable(TableDef *table) : table_(table) {}
    // cat_table_rows_or_default.
    double RowEstimate() override;
    uint32_t ColumnCount() override;
    // The table keeps no index statistics the estimators read yet.
    int IndexStatisticsKind() override { return 0; }
    const std::vector<a_est_index> &Indexes() override { return indexes_; }
    TableDef *table() const { return table_; }

private:
    TableDef *table_;
    std::vector<a_est_index> indexes_;
};

class CatalogStatsColumn final : public IEstColumn {
public:
    explicit CatalogStatsColumn(a_column_def *column) : column_(column) {}

    // IHistColumn
    TaskRwLock *StatsLock() override { return &column_->stats.lock; }
    uint32_t TableId() const override;
    uint32_t ColumnId() const override { return column_->column_id(); }
    double TableRowCount() const override;
    bool IsUnique() const override { return (column_->flags_a & COL_A_UNIQUE_KEY) != 0; }
    bool IsNullable() const override { return column_->allows_null(); }
    bool FeedbackAllowed() const override { return __atomic_load_n(&feedback_, __ATOMIC_ACQUIRE) != 0; }
    void ClearFeedbackAllowed() override { __atomic_store_n(&feedback_, 0, __ATOMIC_RELEASE); }
    void MarkChanged() override { column_->stats.SetFlags(STATS_CHANGED); }
    void ClearChanged() override { column_->stats.ClearFlags(STATS_CHANGED); }
    double IndexDistinctCount() override { return -1; }
    size_t LargestHeapPiece() const override;
    double StepEpsilon() const override;
    const char *DatabaseName() const override;

    // IStatsColumn
    a_column_stats &Holder() override { return column_->stats; }
    int TableKind() const override;
    // The storage classes whose values map onto the number line of
    // statistics or onto a string's hash: numbers, strings, binary,
    // uniqueidentifier, times, dates and timestamps.
    bool DomainAllowsStatistics() const override;
    bool CollectsStatistics() const override { return (column_->flags_b & COL_B_COLLECT_STATS) != 0; }
    void SetCollectsStatistics(bool on) override { column_->set_collect_stats(on); }
    bool DatabaseStarted() const override;
    bool DatabaseReadOnly() const override;
    // The start mode LOAD STATISTICS ignores: a database started read-only
    // (its ISYSCOLSTAT row could not be written).
    bool LoadStatisticsSuppressed() const override { return DatabaseReadOnly(); }
    // A class holding its values as strings whose longest stored value
    // exceeds 7 bytes, or (other than binary) whose character set may take
    // more than one byte a character.
    bool KeepsStringHistogram() const override;
    const UTCollationImplementationBase *Collation() const override;

    // IEstColumn
    IEstTable *Table() override;
    uint32_t ColumnNumber() const override { return column_->column_number(); }
    uint32_t TypeId() const override { return column_->domain_code(); }

    a_column_def *column() const { return column_; }
    // The column's storage class.
    int StorageClass() const;

private:
    Database *database() const;
    a_column_def *column_;
    int feedback_ = 1;
};

// The statistics view of a column (and of a table), made on first use.
CatalogStatsColumn *stats_column(a_column_def *column);
CatalogStatsTable *stats_table(TableDef *table);
// Installs the catalog's release hooks that let the views go (the cost
// model's installation calls it).
void stats_install_catalog_views();
// Views held (tests: a dropped definition leaves none behind).
size_t stats_catalog_view_count();
