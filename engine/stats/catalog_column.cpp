// The statistics views of catalog columns and tables (catalog_column.h),
// in a registry by definition under one mutex. A column's view goes when
// its definition's destructor runs: the holder's histogram is let go first
// (no user holds it then: the definition is going), then the view.
#include "engine/stats/catalog_column.h"

#include <mutex>
#include <unordered_map>

#include "engine/catalog/index_def.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/stats_release.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/table_stats.h"
#include "engine/expr/dtype.h"
#include "engine/server/database.h"
#include "engine/stats/sel_est.h"
#include "engine/store/heap.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {

// Keyed by the definition's address, so an entry has to go before that address can be used again.
// The maps hold plain pointers and own their views: the two release functions below are what
// delete them.
struct Registry {
    std::mutex mutex;
    std::unordered_map<const a_column_def *, CatalogStatsColumn *> columns;
    std::unordered_map<const TableDef *, CatalogStatsTable *> tables;
};

// Made once and never freed: definitions may go while the process ends.
Registry &registry() {
    // A function-local static is initialised thread-safely by the language, so first callers may
    // race here; the registry's own mutex could not guard its own creation.
    static Registry *r = new Registry;
    return *r;
}

// Runs as the catalog's release hook while the definition is still readable. The entry is detached
// under the registry's mutex, but the histogram and the view are let go after it, so the mutex is
// never held while their destructors run.
void column_released(a_column_def *column) {
    CatalogStatsColumn *view = nullptr;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> hold(r.mutex);
        auto it = r.columns.find(column);
        if (it == r.columns.end()) return;
        view = it->second;
        // Erased before the mutex is given up: a later definition placed at the same address then
        // gets a new view instead of finding this one.
        r.columns.erase(it);
    }
    a_column_stats &s = column->stats;
    // The holder gives up its own reference without taking the holder's lock, which rests on
    // nobody else using the definition any more.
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
    // operator[] enters a null pointer for an unknown column, and the reference lets the next line
    // fill that same entry. Lookup and creation share one hold of the mutex, so two tasks asking
    // at once get the same view.
    CatalogStatsColumn *&view = r.columns[column];
    if (view == nullptr) view = new CatalogStatsColumn(column);
    return view;
}

CatalogStatsTable *stats_table(TableDef *table) {
    // Null in, null out: CatalogStatsColumn::Table() passes its column's table unchecked and
    // relies on this for a column without one.
    if (table == nullptr) return nullptr;
    Registry &r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    CatalogStatsTable *&view = r.tables[table];
    if (view == nullptr) view = new CatalogStatsTable(table);
    return view;
}

// Has to run before a definition that has a view is destroyed, or the registry would keep an entry
// under a dead address.
void stats_install_catalog_views() { cat_set_stats_release_hooks(column_released, table_released); }

size_t stats_catalog_view_count() {
    Registry &r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.columns.size() + r.tables.size();
}

double CatalogStatsTable::RowEstimate() { return cat_table_rows_or_default(table_); }

uint32_t CatalogStatsTable::ColumnCount() { return table_->column_count; }

namespace {

// A tree's distinct-key count: all ones when it is not known.
uint32_t distinct_keys_of(const an_index_ref *ref) {
    if (ref->is_virtual() || ref->physical == nullptr) return EST_DISTINCT_UNKNOWN;
    // The counter is atomic and may move, so it is read once and the test and the conversion see
    // the same number. A count of 250 gives 250; a negative one means not known.
    const int32_t n = ref->physical->current.key_value_count.load();
    return n < 0 ? EST_DISTINCT_UNKNOWN : uint32_t(n);
}

bool keeps_index_statistics(const TableDef *t) {
    return t != nullptr && t->table_type <= TABLE_TYPE_LAST_STORED && t->server_type == SERVER_TYPE_LOCAL;
}

}  // namespace

int CatalogStatsTable::IndexStatisticsKind() { return keeps_index_statistics(table_) ? 1 : 0; }

// Answers a fresh list on each call, empty when the indexes cannot be loaded. The positions
// pointers in it stay owned by this view, so a caller neither frees them nor keeps them longer
// than the view.
std::vector<a_est_index> CatalogStatsTable::Indexes() {
    std::vector<a_est_index> out;
    if (!table_->EnsureIndexesLoaded()) return out;
    for (an_index_ref *ref = table_->indexes; ref != nullptr; ref = ref->next) {
        a_est_index ix;
        const uint32_t n = cat_index_column_count(ref);
        for (uint32_t i = 0; i < n; ++i) {
            const a_column_def *col = cat_index_column(ref, i);
            // A key column that cannot be resolved ends the list early: if the third of four is
            // missing, the entry goes out with the first two, still a valid leading part of the
            // key.
            if (col == nullptr) break;
            ix.key_columns.push_back(col->column_number());
        }
        ix.flags = ref->flags;
        ix.distinct_keys = distinct_keys_of(ref);
        if (!ref->is_virtual() && ref->physical != nullptr) {
            // Covers both the lookup and the creation, so that concurrent callers share one
            // positions object for each index.
            std::lock_guard<std::mutex> hold(mutex_);
            std::unique_ptr<CatalogKeyPositions> &p = positions_[ref];
            if (!p) p = std::make_unique<CatalogKeyPositions>(ref);
            ix.positions = p.get();
        }
        out.push_back(std::move(ix));
    }
    return out;
}

// Only the leading key column counts, the same one Fraction places its value in.
bool CatalogKeyPositions::Descending() const { return !cat_index_column_ascending(ref_, 0); }

double CatalogKeyPositions::TableRowEstimate() {
    TableDef *t = cat_index_table(ref_);
    return t ? cat_table_row_estimate(t) : 0.0;
}

// Turns a bound on the leading key column into a one-value row and asks the tree what fraction
// lies before it. It answers 0.0 also when there is no tree or the value cannot be expressed in
// the key's domain, so 0.0 does not prove that nothing lies below the bound.
double CatalogKeyPositions::Fraction(const a_hist_key &first, bool inclusive) {
    a_physical_index *tree = ref_->physical;
    const a_column_def *col = cat_index_column(ref_, 0);
    if (tree == nullptr || col == nullptr) return 0.0;
    const int domain = static_cast<int>(col->domain_code());
    const int cls = dtype_class_of(domain);
    dfv_RowValuesSmall row(1);
    if (first.is_null()) {
        row.SetNull(0);
    } else if (first.sql != nullptr && val_class_of_domain(first.sql->domain) == val_class_of_domain(domain)) {
        // A value of the key's own class goes in as it is. Passing it through a double could round
        // it: 9007199254740993, for one, would become 9007199254740992.
        row.SetValue(0, *first.sql);
    } else {
        // A value of another class, or a key without its SQL value, meets
        // a numeric key column by its place on the number line; a string
        // key column cannot be placed without its value.
        if (dtype_class(cls).representation == DTYPE_STRING) return 0.0;
        double x = first.value;
        if (first.sql != nullptr) {
            // The key is const and belongs to the caller, so the conversion works on a copy of its
            // value.
            a_value copy;
            val_init(copy);
            val_copy(copy, *first.sql);
            x = val_to_estimate(copy);
            val_release(copy);
        }
        a_value v;
        val_init(v);
        if (!val_set_from_double(v, domain, x)) return 0.0;
        row.SetValue(0, v);
        val_release(v);
    }
    // The bound key sorts after the keys equal to it when inclusive; the
    // same flag asks for the midpoint when the walk stops above the leaves.
    return tree->EstimateFromValues(row, inclusive);
}

Database *CatalogStatsColumn::database() const { return column_->table ? column_->table->database : nullptr; }

int CatalogStatsColumn::StorageClass() const { return dtype_class_of(static_cast<int>(column_->domain_code())); }

uint32_t CatalogStatsColumn::TableId() const { return column_->table_id(); }

double CatalogStatsColumn::TableRowCount() const {
    return column_->table ? cat_table_row_estimate(column_->table) : 0.0;
}

// A limit of zero in the database counts as not set, and the heap's own maximum is used instead.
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
    // For strings, a maximum length of 8 is enough by itself. With a length of 5 the answer is yes
    // only if a character may take more than one byte and the class is not 14.
    if (sc.representation != DTYPE_STRING) return false;
    return cat_column_max_length(column_) > 7 || (cls != 14 && dtype_max_char_bytes(sc) > 1);
}

const UTCollationImplementationBase *CatalogStatsColumn::Collation() const {
    return dtype_collation(dtype_class(StorageClass()));
}

IEstTable *CatalogStatsColumn::Table() { return stats_table(column_->table); }

// Answers the distinct count of the column from an index, or -1.0 when none can tell.
double CatalogStatsColumn::IndexDistinctCount() {
    TableDef *t = column_->table;
    if (!keeps_index_statistics(t) || !t->EnsureIndexesLoaded()) return -1.0;
    for (an_index_ref *ref = t->indexes; ref != nullptr; ref = ref->next) {
        // Only an index on this column alone will do: the count of a wider key is of combinations,
        // which may far exceed the column's own values. The first such index decides, even when
        // its count is unknown.
        if (cat_index_column_count(ref) != 1 || cat_index_column(ref, 0) != column_) continue;
        const uint32_t n = distinct_keys_of(ref);
        return n == EST_DISTINCT_UNKNOWN ? -1.0 : double(n);
    }
    return -1.0;
}
