// The statistics views of catalog columns and tables (catalog_column.h),
// in a registry by definition under one mutex. A column's view goes when
// its definition's destructor runs: the holder's histogram is let go first
// (no user holds it then: the definition is going), then the view.
#include "engine/stats/catalog_column.h"

#include <mutex>
#include <unordered_map>

#include "engine/catalog/stats_release.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/table_stats.h"
#include "engine/expr/dtype.h"
#include "engine/server/database.h"
#include "engine/stats/sel_est.h"
#include "engine/store/heap.h"

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<const a_column_def *, CatalogStatsColumn *> columns;
    std::unordered_map<const TableDef *, CatalogStatsTable *> tables;
};

// Made once and never freed: definitions may go while the process ends.
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

void column_released(a_column_def *column) {
    CatalogStatsColumn *view = nullptr;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> hold(r.mutex);
        auto it = r.columns.find(column);
        if (it == r.columns.end()) return;
        view = it->second;
        r.columns.erase(it);
    }
    a_column_stats &s = column->stats;
    if (s.histogram != nullptr) {
        s.histogram->Unref();
        s.histogram = nullptr;
    }
    delete view;
}

void table_released(TableDef *table) {
    CatalogStatsTable *view = nullptr;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> hold(r.mutex);
        auto it = r.tables.find(table);
        if (it == r.tables.end()) return;
        view = it->second;
        r.tables.erase(it);
    }
    delete view;
}

}  // namespace

CatalogStatsColumn *stats_column(a_column_def *column) {
    if (column == nullptr) return nullptr;
    Registry &r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    CatalogStatsColumn *&view = r.columns[column];
    if (view == nullptr) view = new CatalogStatsColumn(column);
    return view;
}

CatalogStatsTable *stats_table(TableDef *table) {
    if (table == nullptr) return nullptr;
    Registry &r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    CatalogStatsTable *&view = r.tables[table];
    if (view == nullptr) view = new CatalogStatsTable(table);
    return view;
}

void stats_install_catalog_views() { cat_set_stats_release_hooks(column_released, table_released); }

size_t stats_catalog_view_count() {
    Registry &r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.columns.size() + r.tables.size();
}

double CatalogStatsTable::RowEstimate() { return cat_table_rows_or_default(table_); }

uint32_t CatalogStatsTable::ColumnCount() { return table_->column_count; }

Database *CatalogStatsColumn::database() const { return column_->table ? column_->table->database : nullptr; }

int CatalogStatsColumn::StorageClass() const { return dtype_class_of(static_cast<int>(column_->domain_code())); }

uint32_t CatalogStatsColumn::TableId() const { return column_->table_id(); }

double CatalogStatsColumn::TableRowCount() const {
    return column_->table ? cat_table_row_estimate(column_->table) : 0.0;
}

size_t CatalogStatsColumn::LargestHeapPiece() const {
    Database *db = database();
    return db && db->largest_heap_piece ? db->largest_heap_piece : heap_max_piece_size();
}

double CatalogStatsColumn::StepEpsilon() const {
    return hist_step_epsilon(StorageClass(), static_cast<int>(column_->scale()));
}

const char *CatalogStatsColumn::DatabaseName() const {
    Database *db = database();
    return db ? db->Name() : "";
}

int CatalogStatsColumn::TableKind() const {
    return column_->table ? static_cast<int>(column_->table->table_type) : 0;
}

bool CatalogStatsColumn::DomainAllowsStatistics() const {
    return dtype_has_histogram(static_cast<int>(column_->domain_code()));
}

bool CatalogStatsColumn::DatabaseStarted() const {
    Database *db = database();
    return db != nullptr && db->State() != 0;
}

bool CatalogStatsColumn::DatabaseReadOnly() const {
    Database *db = database();
    return db != nullptr && db->IsReadOnly();
}

bool CatalogStatsColumn::KeepsStringHistogram() const {
    const int cls = StorageClass();
    const a_storage_class &sc = dtype_class(cls);
    if (sc.representation != DTYPE_STRING) return false;
    return cat_column_max_length(column_) > 7 || (cls != 14 && dtype_max_char_bytes(sc) > 1);
}

const UTCollationImplementationBase *CatalogStatsColumn::Collation() const {
    return dtype_collation(dtype_class(StorageClass()));
}

IEstTable *CatalogStatsColumn::Table() { return stats_table(column_->table); }
