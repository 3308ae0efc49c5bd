// The ITable operations of a table definition (itable.h).
#include "engine/catalog/itable.h"

#include <algorithm>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_load.h"
#include "engine/catalog/check_constraints.h"
#include "engine/catalog/foreign_key.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/table_interface.h"
#include "engine/server/database.h"
#include "engine/store/page_bitmap.h"
#include "engine/table/table_layout.h"
#include "engine/values/engine_support.h"
#include "engine/values/timestamp.h"
#include "utils/messages/err_assertion.h"

// Answers questions about a table from the fields and linked lists its TableDef holds, and hands
// the rest to catalog services. The index lookups see just what is already in memory, so a caller
// that needs every index runs EnsureIndexesLoaded first; NextFreeIndexId does that itself. The
// analytic setters share one gate that finds the record and marks it changed. Article and view
// expressions are lent out under lock counts, and each lock is dropped by a later call from the
// borrower. Foreign-key walks step through definitions in memory for local tables and reread the
// catalog for others, with the caller's key as the only walk state.
const a_interface_id kITableId = interface_id_make("3C6F0A21-8D44-4B9E-A1F7-62E0D95B7C10", 1);

namespace {

constexpr uint32_t ERR_NO_ANALYTIC_RECORD = 108730;

void free_expr(an_article_expr *e) {
    if (e != nullptr && e->heap != 0) heap_destroy(&e->heap);
    delete e;
}

// The record the analytic setters change; none (an internal error
// raised) when the definition has no record.
an_analytic_info *analytic_for_change(TableDef *def) {
    if (def->analytic == nullptr) {
        err_assertion_request(ERR_NO_ANALYTIC_RECORD, "table %u has no analytic-store record",
                              unsigned(def->table_id));
        return nullptr;
    }
    // The mark is set before the caller stores its value, so every setter that gets a record back
    // leaves it due for saving, even when the new value equals the old one.
    def->flags_c |= TAB_C_ANALYTIC_CHANGED;
    return def->analytic;
}

// An empty vector gives null with length 0, so a value that was never set and one that was cleared
// look the same to the caller.
const uint8_t *bytes_of(const std::vector<uint8_t> &v, uint16_t *length) {
    if (length) *length = uint16_t(v.size());
    return v.empty() ? nullptr : v.data();
}

void unlock_expr(an_article_expr *e) {
    if (e && e->locks.load() > 0) e->locks.fetch_sub(1);
}

void lock_expr(an_article_expr *e) {
    if (e) e->locks.fetch_add(1);
}

// The description of the foreign key ix with one reference (the table's
// own descriptions are made and the others given back).
SysFKey *key_of_index(an_index *ix) {
    SysFKey *found = nullptr;
    if (!ix || !ix->table) return nullptr;
    // The list comes from the table that owns the index, which need not be the table being walked.
    // Each description arrives with a reference: the match keeps its own for the caller and the
    // others are released here, or they would leak.
    for (SysFKey *k : cat_fkeys_from_table(ix->table)) {
        if (!found && k->index() == ix)
            found = k;
        else
            k->Release();
    }
    return found;
}

// One step of a local walk: the key after the one *key names, the given
// key released.
int step_local(TableDef *def, SysFKey **key, an_index *(*next)(TableDef *, const an_index *)) {
    // The index is read from the key before the key is released, because that release may be the
    // last one.
    an_index *after = *key ? (*key)->index() : nullptr;
    // A null position means "start" to the next function. A key that has no index must therefore
    // end the walk here; passing its null on would start the walk again from the first key.
    an_index *n = (*key && after == nullptr) ? nullptr : next(def, after);
    if (*key) (*key)->Release();
    *key = nullptr;
    // The end of the walk is a success: 1 with a null key. A 0 means an index was found but its
    // key description could not be had, so callers have to check both the result and the pointer.
    if (n == nullptr) return 1;
    *key = key_of_index(n);
    return *key ? 1 : 0;
}

}  // namespace

// Each pointer is left null, so a second call finds nothing to free. Lock counts are not looked at
// here: no reader may still hold an article expression or the view tree when this runs.
void cat_table_free_interface_records(TableDef *def) {
    delete def->analytic;
    def->analytic = nullptr;
    while (a_table_article *a = def->articles) {
        // The list head moves on before the article is deleted, since the next pointer is gone
        // afterwards.
        def->articles = a->next;
        free_expr(a->where);
        free_expr(a->subscribe_by);
        while (an_article_column *col = a->columns) {
            a->columns = col->next;
            delete col;
        }
        delete a;
    }
    if (a_view_holder *v = def->view) {
        // The view tree lives in this heap, so it goes with the heap and is not freed separately.
        heap_destroy(&v->heap);
        delete v;
        def->view = nullptr;
    }
}

// ---- 0-16 ----

int TableDef::QueryInterface(const void *interface_id, void **out) {
    if (interface_id_equal(interface_id, kITableId) || interface_id_equal(interface_id, kOVUnknownId)) {
        // The reference is taken for the caller, who must release it. The cast to ITable matters
        // because a void pointer keeps no type, and the interface part of the object may sit at
        // another address than the object itself.
        AddRef();
        *out = static_cast<ITable *>(this);
        return 1;
    }
    *out = nullptr;
    return 0;
}

uint32_t TableDef::TableId() { return table_id; }
uint16_t TableDef::DbspaceId() { return dbspace; }
uint32_t TableDef::ColumnCount() { return column_count; }

a_page_number TableDef::FirstTablePage() {
    return layout && layout->main.pages ? layout->main.pages->FindNext(0) : 0;
}

a_page_number TableDef::LastTablePage() {
    return layout && layout->main.pages ? layout->main.pages->FindPrev(0) : 0;
}

int32_t TableDef::Creator() { return creator; }
const char *TableDef::TableName() { return NameText(); }
uint32_t TableDef::TableType() { return table_type; }
uint32_t TableDef::ServerType() { return server_type; }
bool TableDef::DeleteRowsOnCommit() { return (flags_b & TAB_B_DELETE_AT_COMMIT) != 0; }
bool TableDef::RemoteObjectExists() { return (flags_c & TAB_C_REMOTE_EXISTS) != 0; }
// Null means the table has no remote location, which keeps that case apart from a location that is
// an empty string.
const char *TableDef::RemoteLocation() { return has_remote_location ? remote_location.c_str() : nullptr; }
int32_t TableDef::RemoteServerId() { return remote_server_id; }

// ---- 17-22: constraints and the view ----

const char *TableDef::ConstraintName(uint32_t constraint_id) {
    if (!(flags_d & TAB_D_CONSTRAINTS_READ)) return nullptr;
    for (a_check_spec *c = checks; c != nullptr; c = c->next)
        if (c->constraint_id == constraint_id) return cat_check_name(c);
    return nullptr;
}

a_check_spec *TableDef::TableConstraints() { return cat_table_checks(this); }

bool TableDef::NextTableConstraint(a_check_spec **position, pa_Statement **check, const void *heap, int *status) {
    return cat_check_next_parsed(position, check, cat_table_checks(this), false, heap, status);
}

void TableDef::FreeCompiledTree(a_heap_handle *heap) {
    if (heap && *heap) heap_destroy(heap);
    if (heap) *heap = 0;
}

int TableDef::ViewDefinition(void **tree) {
    *tree = nullptr;
    if (!view || !view->tree) return 0;
    // The lock is taken only when a tree is handed out, so a caller pairs ReleaseViewDefinition
    // with a result of 1 and not with 0.
    view->locks.fetch_add(1);
    *tree = view->tree;
    return 1;
}

void TableDef::ReleaseViewDefinition() {
    if (view && view->locks.load() > 0) view->locks.fetch_sub(1);
}

// ---- 23: articles ----

int TableDef::NextArticle(void **where, void **subscribe_by, int32_t *publication_id) {
    *where = nullptr;
    *subscribe_by = nullptr;
    // The id passed in is both the position and the release of the article returned before; -1
    // starts the walk. With article 5 having a WHERE, 6 neither expression and 7 a SUBSCRIBE BY,
    // the calls go -1 to 5, 5 to 7, then 7 to -1. A caller that stops early still holds the locks
    // of its last article.
    const int32_t given = *publication_id;
    *publication_id = -1;
    if (!(flags_a & TAB_A_ARTICLES_LOADED) || articles == nullptr) return 1;
    a_table_article *a = articles;
    if (given != -1) {
        while (a && a->publication_id != given) a = a->next;
        if (a == nullptr) return 1;  // not an article of this table: nothing to release
        unlock_expr(a->where);
        unlock_expr(a->subscribe_by);
        a = a->next;
    }
    for (; a != nullptr; a = a->next) {
        // An article without either expression is passed over, so this walk does not list all
        // articles of the table.
        if (!a->where && !a->subscribe_by) continue;
        lock_expr(a->where);
        lock_expr(a->subscribe_by);
        *where = a->where ? a->where->tree : nullptr;
        *subscribe_by = a->subscribe_by ? a->subscribe_by->tree : nullptr;
        *publication_id = a->publication_id;
        return 1;
    }
    return 1;
}

// ---- 24-38: the analytic-store record ----

uint64_t TableDef::AnalyticCommitTxnId() { return analytic ? analytic->commit_txn_id : 0; }
uint64_t TableDef::AnalyticTxnId() { return analytic ? analytic->txn_id : 0; }

const uint8_t *TableDef::AnalyticBlockMap(uint16_t *length) {
    if (!analytic) return *length = 0, nullptr;
    return bytes_of(analytic->block_map, length);
}

const uint8_t *TableDef::AnalyticVdo(uint16_t *length) {
    if (!analytic) return *length = 0, nullptr;
    return bytes_of(analytic->vdo, length);
}

const uint8_t *TableDef::AnalyticInfoLocation(uint16_t *length, uint32_t *record_id_size) {
    *record_id_size = analytic ? analytic->info_record_id_size : 0;
    if (!analytic) return *length = 0, nullptr;
    return bytes_of(analytic->info_location, length);
}

uint64_t TableDef::AnalyticCreateTime() { return analytic ? analytic->create_time : 0; }
uint64_t TableDef::AnalyticUpdateTime() { return analytic ? analytic->update_time : 0; }
uint32_t TableDef::AnalyticJoinId() { return analytic ? analytic->join_id : 0; }

bool TableDef::AnalyticSetTxnIdNow() {
    an_analytic_info *a = analytic_for_change(this);
    if (!a) return false;
    ORVAEngineSupport support;
    const a_timestamp now = support.CurrentTimestamp();
    // Minutes fill the upper 32 bits and microseconds the lower, so later times give larger
    // numbers: 2 minutes and 5 micros make 8589934597. The cast must come before the shift, which
    // would otherwise push the minutes out of a 32-bit value.
    a->txn_id = uint64_t(now.minutes) << 32 | now.micros;
    return true;
}

bool TableDef::AnalyticSetBlockMap(const uint8_t *bytes, uint16_t length) {
    an_analytic_info *a = analytic_for_change(this);
    if (!a) return false;
    // A null pointer clears the value whatever length is given; the other two byte setters follow
    // the same rule.
    a->block_map.assign(bytes, bytes + (bytes ? length : 0));
    return true;
}

bool TableDef::AnalyticSetVdo(const uint8_t *bytes, uint16_t length) {
    an_analytic_info *a = analytic_for_change(this);
    if (!a) return false;
    a->vdo.assign(bytes, bytes + (bytes ? length : 0));
    return true;
}

bool TableDef::AnalyticSetInfoLocation(const uint8_t *bytes, uint16_t length, uint32_t record_id_size) {
    an_analytic_info *a = analytic_for_change(this);
    if (!a) return false;
    a->info_location.assign(bytes, bytes + (bytes ? length : 0));
    a->info_record_id_size = record_id_size;
    return true;
}

bool TableDef::AnalyticSetCreateTime(uint64_t value) {
    an_analytic_info *a = analytic_for_change(this);
    if (a) a->create_time = value;
    return a != nullptr;
}

bool TableDef::AnalyticSetUpdateTime(uint64_t value) {
    an_analytic_info *a = analytic_for_change(this);
    if (a) a->update_time = value;
    return a != nullptr;
}

bool TableDef::AnalyticSetJoinId(uint32_t value) {
    an_analytic_info *a = analytic_for_change(this);
    if (a) a->join_id = value;
    return a != nullptr;
}

// ---- 39-48: columns, indexes, kind ----

int TableDef::FindColumnByName(const char *name, a_column_def **column) {
    *column = nullptr;
    if (!name) return 0;
    for (a_column_def *c = columns; c != nullptr; c = c->next) {
        // Names are compared through the database, so its own comparison rules decide what
        // matches. Columns without a name are skipped.
        if (c->name() && db_compare_names(c->name(), name, database) == 0) {
            *column = c;
            return 1;
        }
    }
    return 0;
}

int TableDef::FindColumnById(uint32_t column_id, a_column_def **column) {
    *column = nullptr;
    for (a_column_def *c = columns; c != nullptr; c = c->next) {
        if (c->column_id() == column_id) {
            *column = c;
            return 1;
        }
    }
    return 0;
}

int TableDef::FindIndexById(uint32_t index_id, an_index **index) {
    *index = nullptr;
    // Indexes hang in two levels: a reference for each physical index, and under it the
    // definitions that share it. Both levels must be walked to see every definition.
    for (an_index_ref *r = indexes; r != nullptr; r = r->next) {
        for (an_index *d = r->first; d != nullptr; d = d->next) {
            if (d->index_number == index_id) {
                *index = d;
                return 1;
            }
        }
    }
    return 0;
}

uint32_t TableDef::NextFreeIndexId(uint32_t *index_id) {
    EnsureIndexesLoaded();
    const uint32_t id = cat_table_next_free_index_id(this);
    if (index_id) *index_id = id;
    return id;
}

a_column_def *TableDef::NextColumn(a_column_def *column) { return column ? column->next : columns; }

// Walks in id order though the list may be in another: each call scans all columns for the
// smallest id above the given one. Ids 4, 1, 3 come out as 1, 3, 4, then null.
a_column_def *TableDef::NextColumnById(a_column_def *column) {
    a_column_def *best = nullptr;
    for (a_column_def *c = columns; c != nullptr; c = c->next) {
        if (column && c->column_id() <= column->column_id()) continue;
        if (!best || c->column_id() < best->column_id()) best = c;
    }
    return best;
}

int TableDef::IsDefinition() { return 1; }

int TableDef::JoinIndexCount(uint32_t *count) {
    *count = 0;
    // This table is opened only to learn the number of its table_id column, which the cursor needs
    // as its key; the reference is dropped before the rows are read.
    TableDef *rows_of = cat_catalog_table(database, CATID_ISYSKJJOINIXTABLE);
    if (!rows_of) return 0;
    a_column_def *key = nullptr;
    rows_of->FindColumnByName("table_id", &key);
    const uint32_t n = key ? key->column_number() : 0;
    rows_of->Release();
    a_catalog_cursor *c = cat_catalog_cursor(database, CATID_ISYSKJJOINIXTABLE);
    if (!c) return 0;
    catcur_set_key(c, n, table_id);
    while (catcur_fetch_next(c)) ++*count;
    catcur_free(c);
    return 1;
}

an_index *TableDef::PrimaryKey() {
    for (an_index_ref *r = indexes; r != nullptr; r = r->next)
        for (an_index *d = r->first; d != nullptr; d = d->next)
            if (d->is_primary()) return d;
    return nullptr;
}

int TableDef::IsCatalogBacked() { return 1; }

// ---- 49-53: foreign keys, access, indexes ----

int TableDef::NextForeignKey(SysFKey **key) {
    // Only a local table's keys are walked through loaded definitions; for any other server type
    // the catalog rows are read instead.
    if (server_type != SERVER_TYPE_LOCAL) return NextForeignKeyFromCatalog(nullptr, false, key);
    return step_local(this, key, cat_table_next_foreign_key);
}

int TableDef::NextReferencingKey(SysFKey **key) {
    if (server_type != SERVER_TYPE_LOCAL) return NextForeignKeyFromCatalog(nullptr, true, key);
    return step_local(this, key, cat_table_next_referencing_key);
}

int TableDef::NextForeignKeyFromCatalog(const char *index_name, bool by_primary, SysFKey **key) {
    TableDef *fkeys = cat_catalog_table(database, CATID_ISYSFKEY);
    if (!fkeys) return 0;
    fkeys->Release();
    // The keys are read afresh on each call, so a walk must pass the same name and side every
    // time.
    std::vector<SysFKey *> all = cat_fkeys_from_catalog(database, table_id, by_primary, index_name);
    size_t at = 0;
    if (SysFKey *last = *key) {
        // The rows up to and including the key last returned are skipped.
        at = all.size();
        // The last key is matched by table and index id, since the new descriptions are different
        // objects. If the second of three matches, i is 1 and at becomes 2, the third key. If none
        // matches, at stays past the end and the walk finishes instead of starting over.
        for (size_t i = 0; i < all.size(); i++) {
            if (all[i]->ForeignTableId() == last->ForeignTableId() &&
                all[i]->ForeignIndexId() == last->ForeignIndexId()) {
                at = i + 1;
                break;
            }
        }
        last->Release();
    }
    *key = nullptr;
    // Exactly one description at most passes to the caller with its reference; the rest are
    // released.
    for (size_t i = 0; i < all.size(); i++) {
        if (i == at)
            *key = all[i];
        else
            all[i]->Release();
    }
    return 1;
}

int TableDef::CheckAccess(const char *table_name) { return cat_table_check_access(this, table_name); }

bool TableDef::EnsureIndexesLoaded() { return cat_table_ensure_indexes_loaded(this); }
