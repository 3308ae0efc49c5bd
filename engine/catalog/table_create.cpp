// Creating table definitions (table_create.h).
#include "engine/catalog/table_create.h"

#include <string.h>

#include <atomic>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/id_counters.h"
#include "engine/catalog/name_cache.h"
#include "engine/catalog/table_chain.h"
#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"
#include "engine/txn/worker_bind.h"
#include "engine/table/table_layout.h"
#include "engine/values/datetime.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

constexpr int DOMAIN_TIMESTAMP = 27;
constexpr uint32_t SERVER_TYPE_TEMP_IN_COUNT = 2;  // temporary rows carry their dbspace in count
constexpr uint32_t CONN_STORAGE_MODE_2 = 2;
enum : uint32_t { SHARE_TYPE_SHARED = 4, SHARE_TYPE_PRIVATE = 5 };
constexpr int COUNTER_ENTRY_OBJECT_IDS = 14;

// Holds the installed hook table as a bare pointer; the struct is not copied, so it must stay
// alive while installed. Each helper loads the pointer once and tests the hook it needs through
// that same local, so a swap between the test and the call cannot mix two tables.
std::atomic<const a_table_id_seams *> g_id_seams{nullptr};

// The largest value of a column of ISYSTAB (0 when the table is empty).
uint64_t catalog_max(Database *db, uint32_t column) {
    // Slot 1 of the pinned catalog tables is ISYSTAB, the same slot cat_table_create inserts into.
    // Without a layout there are no rows to scan, and the answer is the same 0 as for an empty
    // table.
    TableDef *tab = db->catalog.pinned[1];
    if (!tab || !tab->layout) return 0;
    a_catalog_cursor *c = catcur_open_table(tab);
    uint64_t best = 0;
    while (catcur_fetch_next(c)) {
        if (catcur_is_null(c, column)) continue;
        const uint64_t v = column == SYSTAB_OBJECT_ID ? uint64_t(catcur_get_int64(c, column)) : catcur_get_int(c, column);
        // All ones in 64 bits stands for "no object id", as in values_of, so it is skipped; taken
        // as the maximum it would leave no room for a next id.
        if (v > best && v != ~uint64_t(0)) best = v;
    }
    catcur_free(c);
    return best;
}

// Returns the last table id handed out, not the next free one; cat_table_create increments before
// use. Without a hook it scans ISYSTAB, and a maximum outside the user range falls back to the
// floor. If the largest id is 70 the result is 70 and the next table gets 71; on an empty ISYSTAB
// the result is TABLE_ID_FIRST_USER - 1, so the first table gets TABLE_ID_FIRST_USER.
uint32_t get_counter(Database *db) {
    const a_table_id_seams *s = g_id_seams.load();
    if (s && s->table_id_counter) return s->table_id_counter(db);
    const uint64_t m = catalog_max(db, SYSTAB_TABLE_ID);
    const uint32_t floor = TABLE_ID_FIRST_USER - 1;
    return m > floor && m <= TABLE_ID_LAST_SHARED ? uint32_t(m) : floor;
}

// Without a hook nothing needs storing: get_counter derives the value from ISYSTAB again, so the
// inserted row itself moves the counter on.
void set_counter(Database *db, uint32_t value) {
    const a_table_id_seams *s = g_id_seams.load();
    if (s && s->set_table_id_counter) s->set_table_id_counter(db, value);
}

void refresh_counter(Database *db, int entry) {
    const a_table_id_seams *s = g_id_seams.load();
    if (s && s->refresh_counter) s->refresh_counter(db, entry);
}

// A hook replaces the whole allocation, so with one installed cat_alloc_object_id is not called
// and ISYSTAB is not scanned.
uint64_t new_object_id(Database *db, int type) {
    const a_table_id_seams *s = g_id_seams.load();
    if (s && s->new_object_id) return s->new_object_id(db, type);
    // From the database's object-id counter (kept past every id ISYSTAB
    // holds), with the object's ISYSOBJECT row.
    return cat_alloc_object_id(db, type, 1, catalog_max(db, SYSTAB_OBJECT_ID));
}

// Writes the value in the domain the slot already has, so the row must have been typed beforehand.
// Marking it defined matters because cat_row_insert stores undefined slots as NULL.
void set_int(dfv_RowValues &row, uint32_t n, uint32_t v) {
    a_value *p = row.ValuePtr(n);
    val_set_data(*p, uintptr_t(v), 0, p->domain, false);
    p->defined = 1;
}

// Splits the value into a low and a high word, the order val_set_data takes them: 0x100000002 is
// passed as low 2 and high 1.
void set_int64(dfv_RowValues &row, uint32_t n, uint64_t v) {
    a_value *p = row.ValuePtr(n);
    val_set_data(*p, uintptr_t(uint32_t(v)), uint32_t(v >> 32), p->domain, false);
    p->defined = 1;
}

void set_text(dfv_RowValues &row, uint32_t n, const char *text) {
    if (!text) {
        row.SetNullTyped(n, row.ColumnDomain(n));
        row.ValuePtr(n)->defined = 1;
        return;
    }
    // The column's domain is read before the string is stored and put back afterwards, so the slot
    // keeps the column's type whatever domain the string store sets.
    const int domain = row.ColumnDomain(n);
    row.SetColumnCString(n, text);
    row.ValuePtr(n)->domain = uint8_t(domain);
}

void set_null(dfv_RowValues &row, uint32_t n) {
    row.SetNullTyped(n, row.ColumnDomain(n));
    row.ValuePtr(n)->defined = 1;
}

uint32_t get_int(const dfv_RowValues &row, uint32_t n, uint32_t otherwise = 0) {
    return row.IsNullOrUndefined(n) ? otherwise : row.GetInt32(n);
}

// The signed counterpart of get_int, for columns whose "not set" default is negative, such as -1
// for pct_free.
int32_t get_int_or(const dfv_RowValues &row, uint32_t n, int32_t otherwise) {
    return row.IsNullOrUndefined(n) ? otherwise : int32_t(row.GetInt32(n));
}

uint64_t get_int64(const dfv_RowValues &row, uint32_t n) {
    return row.IsNullOrUndefined(n) ? 0 : uint64_t(row.GetInt64Or(n, 0));
}

// The catalog values of a new table's ISYSTAB row for the definition maker
// (the page lists of a fresh table are empty).
a_table_values values_of(dfv_RowValues &row, const char *name, uint32_t table_type, uint16_t dbspace) {
    a_table_values v;
    v.name = name;
    v.table_type = table_type;
    // A NULL share type reads as 0, which is not SHARE_TYPE_SHARED, so such a row gives an
    // unshared table.
    v.shared = get_int(row, SYSTAB_SHARE_TYPE) == SHARE_TYPE_SHARED;
    v.server_type = get_int(row, SYSTAB_SERVER_TYPE, SERVER_TYPE_LOCAL);
    v.dbspace = dbspace;
    // A missing object id becomes all ones rather than 0; set_catalog_pct_free tests for that
    // value before it searches by object id.
    v.object_id = row.IsNullOrUndefined(SYSTAB_OBJECT_ID) ? ~uint64_t(0) : get_int64(row, SYSTAB_OBJECT_ID);
    v.creator = get_int_or(row, SYSTAB_CREATOR, 0);
    v.table_id = get_int(row, SYSTAB_TABLE_ID, TABLE_ID_NONE);
    v.row_count = get_int64(row, SYSTAB_COUNT);
    v.table_pages = get_int(row, SYSTAB_TABLE_PAGE_COUNT);
    v.ext_pages = get_int(row, SYSTAB_EXT_PAGE_COUNT);
    // NULL in the catalog is -1 in the definition, and set_catalog_pct_free turns a negative
    // percentage back into NULL, so "not set" survives the round trip.
    v.pct_free = get_int_or(row, SYSTAB_PCT_FREE, -1);
    v.clustered_index_id = get_int_or(row, SYSTAB_CLUSTERED_INDEX_ID, -1);
    return v;
}

// The pct_free of the table's ISYSTAB row (by object_id): the rows updated.
int set_catalog_pct_free(TableDef *def, int32_t percent) {
    Database *db = def->database;
    TableDef *tab = db->catalog.pinned[1];
    // A definition without an object id cannot be matched to a row, so 0 rows are reported and
    // nothing is searched.
    if (!tab || !tab->layout || def->object_id == ~uint64_t(0)) return 0;
    a_catalog_cursor *c = catcur_open_table(tab);
    // The search key is the 64-bit object id given as low and high words; the loop below then
    // visits the rows that match it.
    catcur_set_key_len(c, SYSTAB_OBJECT_ID, uint32_t(def->object_id), uint32_t(def->object_id >> 32));
    int updated = 0;
    while (catcur_fetch_next(c)) {
        if (percent < 0)
            catcur_set_column_null(c, SYSTAB_PCT_FREE);
        else
            cat_set_column_number(c, SYSTAB_PCT_FREE, uint32_t(percent));
        // A failed update ends the loop, and the count covers the rows changed before it. Callers
        // that need success compare the result with 1.
        if (!catcur_update_row(c, 1, 1)) break;
        updated++;
    }
    catcur_free(c);
    return updated;
}

// Tells whether the free-space setting must also be written to ISYSTAB. Local temporary tables are
// left out because cat_temp_table_declare and cat_temp_table_copy build them without inserting a
// row; system tables are left out by id.
bool catalog_backed(const TableDef *def) {
    return def->table_type < TABLE_TYPE_LAST_STORED + 1 && !cat_is_system_table_id(def->table_id) &&
           def->table_type != TABLE_TYPE_LOCAL_TEMPORARY;
}

}  // namespace

// Passing null removes the hooks and brings back the ISYSTAB-based fallbacks.
void cat_set_table_id_seams(const a_table_id_seams *seams) { g_id_seams.store(seams); }

a_catalog_cursor *cat_open_catalog_cursor(uint32_t table_id) { return catcur_open(table_id); }

void cat_set_column_number(a_catalog_cursor *c, uint32_t n, uint32_t low, uint32_t high) {
    a_value v;
    val_init(v);
    val_set_data(v, low, high, c->search->ColumnDomain(n), false);
    catcur_set_column(c, n, v);
}

// The columns form a linked list, so a first pass counts them to size the buffer and a second
// types the slots. Slot i is the i-th column in list order, not the column with id i. Each slot
// starts as a defined NULL, ready for set_int and its siblings, which reuse the slot's domain.
dfv_RowValues *cat_table_new_row_values(TableDef *def, const void *heap_owner) {
    unsigned n = 0;
    for (a_column_def *c = def->columns; c != nullptr; c = c->next) n++;
    dfv_RowValues *row = dfv_RowValues::NewCleared(heap_owner, n);
    unsigned i = 0;
    for (a_column_def *c = def->columns; c != nullptr; c = c->next, i++) {
        row->SetNullTyped(i, int(c->domain.code));
        row->ValuePtr(i)->defined = 1;
    }
    return row;
}

int cat_row_insert(Database *db, a_row_id *out, uint32_t catalog_table, dfv_RowValues &values, int check) {
    // The bound keeps the index inside the pinned slots; a larger number ends up in the same "not
    // found" error as an empty slot.
    TableDef *tab = catalog_table < 8 ? db->catalog.pinned[catalog_table] : nullptr;
    if (!tab) {
        err_raise(CAT_ST_NOT_FOUND, cat_system_table_name(catalog_table));
        return 0;
    }
    a_catalog_cursor *c = catcur_create(tab, 0);
    // Copies by position up to the shorter of the two column counts, so extra values in the row
    // are ignored and extra catalog columns are not set here.
    const unsigned n = values.ColumnCount() < catcur_column_count(c) ? values.ColumnCount() : catcur_column_count(c);
    for (unsigned i = 0; i < n; i++) {
        if (!values.IsDefined(i) || values.IsNull(i))
            catcur_set_column_null(c, i);
        else
            catcur_set_column(c, i, *values.ValuePtr(i));
    }
    const int ok = catcur_insert_row(c, check, 1);
    // The row id has to be read while the cursor still stands on the new row, before it is freed.
    if (ok && out) *out = catcur_current_rowid(c);
    catcur_free(c);
    // A pending error turns a successful insert into 0, including one raised before this call, so
    // callers should come in with no error pending.
    return ok && !err_pending() ? 1 : 0;
}

// The row is both input and output: the caller supplies the dbspace, server type and creator, and
// the ids, type, counts and timestamp are filled in here. The order matters: both ids are drawn
// before any insert, the ISYSTAB row goes in before the rows that refer to its object id, and the
// definition is loaded last because the loader works from the stored row.
int cat_table_create(Connection *conn, const char *name, dfv_RowValues &row, const char *view_definition,
                     const a_mv_settings *mv, a_catalog_cursor *second, bool global) {
    Database *db = conn->database;
    const bool is_view = view_definition != nullptr;
    // Settings for a materialized view count only together with a view definition; given alone
    // they are ignored and an ordinary table is made.
    const bool is_mv = is_view && mv != nullptr;
    // 1. Dbspace and kind.
    uint16_t file_id = uint16_t(get_int(row, SYSTAB_FILE_ID));
    const uint32_t server_type = get_int(row, SYSTAB_SERVER_TYPE, SERVER_TYPE_LOCAL);
    bool temporary = false;
    if (file_id == DBSPACE_TEMPORARY) {
        temporary = true;
        // For this server type the real dbspace travels in the count column, so it must be read
        // before step 4 zeroes that column. A row with dbspace 15, server type 2 and count 3 is
        // stored with dbspace 3; with other server types it is stored with 0.
        file_id = server_type == SERVER_TYPE_TEMP_IN_COUNT ? uint16_t(get_int64(row, SYSTAB_COUNT)) : 0;
        set_int(row, SYSTAB_FILE_ID, file_id);
    } else if (server_type == SERVER_TYPE_LOCAL) {
        // An ordinary local table has no commit action and is private, whatever the caller put in
        // these columns; rows with another server type keep theirs.
        set_int(row, SYSTAB_COMMIT_ACTION, 0);
        set_int(row, SYSTAB_SHARE_TYPE, SHARE_TYPE_PRIVATE);
    }
    // A NULL creator reads as 0, the system user, and so takes the special id rules below.
    const int32_t creator = get_int_or(row, SYSTAB_CREATOR, 0);

    // 2-3. The id.
    const uint32_t saved = get_counter(db);
    uint32_t counter = saved;
    // Lifts the counter for views of the system user. With a counter of 70 it becomes 500 and the
    // view gets 501; since 501 is then stored as the counter, later tables are numbered from 502.
    if (is_view && creator == 0 && counter < CAT_FIRST_SYSTEM_VIEW_ID) counter = CAT_FIRST_SYSTEM_VIEW_ID;
    // A name the catalog knows as a system table brings its own fixed id and leaves the counter
    // alone; 0 means the name is not one of these and an id must be drawn.
    uint32_t id = !is_view && creator == 0 ? cat_system_table_id(db, name) : 0;
    if (id == 0) {
        // Tested before the increment, so TABLE_ID_LAST_SHARED itself can still be given out, but
        // nothing past it.
        if (counter >= TABLE_ID_LAST_SHARED) {
            set_counter(db, saved);
            err_raise(CAT_ST_NO_ID, name);
            return CAT_ST_NO_ID;
        }
        id = ++counter;
        set_counter(db, counter);
    }

    // 4-7. The row's values.
    set_int64(row, SYSTAB_COUNT, 0);
    set_int(row, SYSTAB_TABLE_PAGE_COUNT, 0);
    set_int(row, SYSTAB_EXT_PAGE_COUNT, 0);
    set_int(row, SYSTAB_TABLE_ID, id);
    if (!is_view || is_mv) {
        set_null(row, SYSTAB_TAB_PAGE_LIST);
        set_null(row, SYSTAB_EXT_PAGE_LIST);
    }
    // The order of the tests settles overlaps: a view stays a view even with a temporary dbspace,
    // and global matters only for temporary tables that are not views.
    uint32_t table_type;
    if (is_mv)
        table_type = TABLE_TYPE_MATERIALIZED_VIEW;
    else if (is_view)
        table_type = TABLE_TYPE_VIEW;
    else if (temporary)
        table_type = global ? TABLE_TYPE_GLOBAL_TEMPORARY : TABLE_TYPE_LOCAL_TEMPORARY;
    else
        table_type = conn->storage_mode == CONN_STORAGE_MODE_2 ? TABLE_TYPE_BASE_MODE2 : TABLE_TYPE_BASE;
    set_int(row, SYSTAB_TABLE_TYPE, table_type);
    set_text(row, SYSTAB_REPLICATE, "N");
    set_text(row, SYSTAB_TABLE_NAME, name);
    const uint64_t object_id =
        new_object_id(db, is_mv ? OBJECT_TYPE_MATERIALIZED_VIEW : is_view ? OBJECT_TYPE_VIEW : OBJECT_TYPE_TABLE);
    set_int64(row, SYSTAB_OBJECT_ID, object_id);
    // The object id exists only from here on, so the second cursor's row is completed now, though
    // it is inserted after the ISYSTAB row.
    if (second) cat_set_column_number(second, 0, uint32_t(object_id), uint32_t(object_id >> 32));
    {
        a_value *p = row.ValuePtr(SYSTAB_LAST_MODIFIED_AT);
        // The timestamp domain is given outright instead of taken from the slot, so the minute
        // count is read as a time whatever type the slot had.
        val_set_data(*p, dt_now_minutes(), 0, DOMAIN_TIMESTAMP, false);
        p->defined = 1;
    }

    // 8. The rows.
    bool ok = cat_row_insert(db, nullptr, 1, row, 1) == 1;
    if (ok && second) ok = catcur_insert_row(second, 1, 1) != 0;
    if (!ok || err_pending()) {
        // The new table id was stored in the counter before the insert, so the saved value is put
        // back; the object-id entry is read again from the catalog because new_object_id has
        // already drawn from it.
        set_counter(db, saved);
        refresh_counter(db, COUNTER_ENTRY_OBJECT_IDS);
        err_raise(CAT_ST_NO_ID, name);
        return CAT_ST_NO_ID;
    }
    // 9. A view's definition.
    if (is_view) {
        int status = CAT_ST_OK;
        TableDef *views = cat_open_table(db, &status, CAT_TABLE_VIEW, NAME_LOCK_SHARED, false, false);
        bool written = false;
        if (views) {
            a_catalog_cursor *c = catcur_open_table(views);
            // The object id ties this row to the ISYSTAB row; cat_table_set_mv_usable later finds
            // the row by it.
            cat_set_column_number(c, SYSVIEW_VIEW_OBJECT_ID, uint32_t(object_id), uint32_t(object_id >> 32));
            catcur_set_column_string(c, SYSVIEW_VIEW_DEF, view_definition);
            if (is_mv) {
                // The settings are single characters while the cursor takes strings, so each is
                // given a terminating zero: 'I' becomes "I".
                const char build[2] = {mv->build_type, 0}, refresh[2] = {mv->refresh_type, 0};
                catcur_set_column_string(c, SYSVIEW_MV_BUILD_TYPE, build);
                catcur_set_column_string(c, SYSVIEW_MV_REFRESH_TYPE, refresh);
                catcur_set_column_string(c, SYSVIEW_MV_USE_IN_OPTIMIZATION, mv->use_in_optimization ? "Y" : "N");
            }
            written = catcur_insert_row(c, 1, 1) != 0;
            catcur_free(c);
            views->Release();
        }
        if (!written || err_pending()) {
            err_raise(CAT_ST_NO_ID, name);
            return CAT_ST_NO_ID;
        }
    }
    // 10. The definition, loaded from its row by the catalog's loader; then
    // the name's entry is invalidated so the next lookup reads the catalog.
    const a_catalog_seams *seams = db->catalog.seams;
    if (seams && seams->load_table) {
        int status = CAT_ST_OK;
        TableDef *def = seams->load_table(db, id, false, &status);
        if (def && status == CAT_ST_OK) {
            cat_table_stamp_version(def);
            // The loader may already have published the definition; the test keeps it from being
            // published twice.
            if (!def->IsPublished()) cat_table_publish(def);
        }
        // Drops the loader's reference even when the load came back with another status; a
        // published definition lives on through the chain's own reference.
        if (def) def->Release();
    }
    if (InternedName *n = nametab_intern(db->names, name, strlen(name))) {
        cat_name_cache_invalidate(db, n);
        nametab_release(n);
    }
    return CAT_ST_OK;
}

// Builds the definition straight from the row values and inserts nothing into the catalog. The row
// is changed on the way: its counts are zeroed and its table id is set.
int cat_temp_table_declare(Database *db, dfv_RowValues &row, TableDef **out) {
    Connection *conn = conn_current();
    if (out) *out = nullptr;
    const uint32_t server_type = get_int(row, SYSTAB_SERVER_TYPE, SERVER_TYPE_LOCAL);
    // As in cat_table_create, the dbspace must be taken from the count column before that column
    // is zeroed below.
    if (server_type == SERVER_TYPE_TEMP_IN_COUNT) set_int(row, SYSTAB_FILE_ID, uint16_t(get_int64(row, SYSTAB_COUNT)));
    // No current connection gives the same "no id" value as a connection that has run out, so both
    // leave through one error path.
    const uint32_t id = conn ? cat_temp_table_id_next(conn) : TABLE_ID_NONE;
    if (id == TABLE_ID_NONE) {
        // An error already pending is kept, so the more specific cause is not overwritten.
        if (!err_pending()) err_raise(CAT_ST_TEMP_IDS_OUT);
        return CAT_ST_TEMP_IDS_OUT;
    }
    set_int64(row, SYSTAB_COUNT, 0);
    set_int(row, SYSTAB_TABLE_PAGE_COUNT, 0);
    set_int(row, SYSTAB_EXT_PAGE_COUNT, 0);
    set_int(row, SYSTAB_TABLE_ID, id);
    const char *name = row.IsNullOrUndefined(SYSTAB_TABLE_NAME) ? "" : row.ColumnCString(SYSTAB_TABLE_NAME);
    // Keeps a separate copy of the name, which serves both the definition maker and the error
    // message below.
    const std::string text = name ? name : "";
    a_table_values v = values_of(row, text.c_str(), TABLE_TYPE_LOCAL_TEMPORARY, DBSPACE_TEMPORARY);
    // Starts as a failure value, so a maker that does not set it counts as failed. Success here is
    // 0, not CAT_ST_OK.
    int status = 1;
    TableDef *def = cat_table_make(db, v, &status);
    if (!def || status != 0) {
        if (def) def->Release();
        if (!err_pending()) err_raise(CAT_ST_NOT_FOUND, text.c_str());
        return CAT_ST_NOT_FOUND;
    }
    def->flags_b |= TAB_B_SHARED_PARTS;  // no indexes are read for it
    if (conn) def->scope_level = conn->scope_level;
    cat_table_publish(def);
    // The pointer goes out without a reference of its own. After the release below it is held by
    // the chain alone, so a caller that keeps it longer must take a reference.
    if (out) *out = def;
    def->Release();  // the chain keeps its own
    return CAT_ST_OK;
}

TableDef *cat_temp_table_copy(TableDef *source, bool shared, BaseTableChain *chain) {
    Connection *conn = conn_current();
    Database *db = source->database;
    if (!conn) return nullptr;
    uint32_t id = cat_temp_table_id_next(conn);
    if (id == TABLE_ID_NONE) {
        // Running out of ids is reported by the null result alone, so the raised error is cleared.
        err_clear();
        return nullptr;
    }
    if (chain) {
        // Past every id the chain already holds.
        for (bool moved = true; moved;) {
            // Changing the id in mid-scan leaves the entries already passed unchecked, so passes
            // repeat until one finds no clash. With chain ids 12, 11 and candidate 11, the first
            // pass meets 11 and draws, say, 12; only the second pass sees that 12 is taken too.
            moved = false;
            for (TableDef *d = chain->head; d != nullptr; d = d->next_in_chain)
                if (d->table_id == id) {
                    id = cat_temp_table_id_next(conn);
                    if (id == TABLE_ID_NONE) {
                        err_clear();
                        return nullptr;
                    }
                    moved = true;
                }
        }
    }
    a_table_values v;
    v.name = shared ? nullptr : "";
    v.table_type = TABLE_TYPE_LOCAL_TEMPORARY;
    v.shared = shared;
    v.server_type = source->server_type;
    v.dbspace = DBSPACE_TEMPORARY;
    v.creator = 0;
    v.table_id = id;
    int status = 1;
    TableDef *def = cat_table_make(db, v, &status);
    if (!def || status != 0) {
        if (def) def->Release();
        return nullptr;
    }
    def->flags_b |= TAB_B_SHARED_PARTS;
    def->flags_c |= TAB_C_KEEP_COLUMNS;
    def->check_names = false;
    for (a_column_def *c = source->columns; c != nullptr; c = c->next) {
        a_column_def *copy = c->copy(def, true);
        // An accepted column belongs to the definition; a refused one is still owned here and must
        // be deleted.
        if (!def->AddColumn(copy)) delete copy;
    }
    def->column_count = source->column_count;
    def->nullable_count = source->nullable_count;
    cat_table_renumber_columns(def);
    cat_table_publish(def);
    // Returned with the maker's reference still held, unlike cat_temp_table_declare, so the caller
    // must release it.
    return def;
}

TableDef *cat_result_table_new(Connection *conn, a_result_describer *cursor, const char *name,
                               uint32_t server_type) {
    TableDef *def = cat_table_new(conn->database, 0, TABLE_TYPE_RESULT, server_type, true);
    if (name) cat_table_set_name(def, name);
    def->chain = &conn->result_tables;  // named, never inserted
    def->check_names = false;
    if (def->layout) {
        def->layout->use_count = 1;
        def->layout->SetRowCount(100);
        def->layout->SetRowCountMark(100);
    }
    // The call in the condition adds the column, hence the empty body. Numbers start at 1, and the
    // first 0 ends the loop, whether the cursor has no such column or the column could not be
    // made.
    for (uint32_t n = 1; cat_result_table_add_column(def, cursor, n); n++) {
    }
    cat_table_renumber_columns(def);
    return def;
}

int cat_result_table_add_column(TableDef *def, a_result_describer *cursor, uint32_t number) {
    a_result_column col;
    if (!cursor || !cursor->DescribeColumn(number, &col)) return 0;
    // A nameless third column becomes "expr_3". The string is a local of the whole function
    // because name may point into it until the column is made.
    const std::string unnamed = "expr_" + std::to_string(number);
    const char *name = col.name ? col.name : unnamed.c_str();
    return cat_table_new_column_typed(def, number, name, col.domain, col.width, col.scale, col.nullable) ? 1 : 0;
}

bool cat_table_set_mv_usable(TableDef *def, bool usable) {
    // When the bit already has the wanted value the call succeeds without touching the catalog.
    if (((def->mv.flags & MV_FLAG_USE_IN_OPTIMIZATION) != 0) == usable) return true;
    int status = CAT_ST_OK;
    TableDef *views = cat_open_table(def->database, &status, CAT_TABLE_VIEW, NAME_LOCK_SHARED, false, false);
    if (!views) return false;
    a_catalog_cursor *c = catcur_open_table(views);
    catcur_set_key_len(c, SYSVIEW_VIEW_OBJECT_ID, uint32_t(def->object_id), uint32_t(def->object_id >> 32));
    bool written = false;
    // With no ISYSVIEW row for this object id, written stays false and the bit in memory is left
    // alone.
    if (catcur_fetch_next(c)) {
        catcur_set_column_string(c, SYSVIEW_MV_USE_IN_OPTIMIZATION, usable ? "Y" : "N");
        written = catcur_update_row(c, 1, 1) != 0 && !err_pending();
    }
    catcur_free(c);
    views->Release();
    if (written)
        def->mv.flags = uint8_t(usable ? def->mv.flags | MV_FLAG_USE_IN_OPTIMIZATION
                                       : def->mv.flags & ~MV_FLAG_USE_IN_OPTIMIZATION);
    return written;
}

TableDef *cat_derived_table_new(Database *db, const std::vector<std::string> &names) {
    TableDef *def = cat_table_new(db, 0xFFFF, TABLE_TYPE_VIEW, SERVER_TYPE_LOCAL, true);
    def->flags_a |= TAB_A_RESULT_TABLE;
    def->object_status = 1;
    def->check_names = false;
    uint32_t id = 1;
    // Column ids follow the order of the names, starting at 1.
    for (const std::string &n : names) cat_table_new_column_typed(def, id++, n.c_str(), 0, 0, 0, true);
    cat_table_renumber_columns(def);
    return def;
}

a_column_def *cat_table_new_column(TableDef *def, uint32_t column_id, const char *name, bool nullable) {
    // The name check is off only while the column is made, and the definition's own setting is
    // then put back. The flag lives in the shared definition, so no other thread may be using it
    // during the call.
    const bool checked = def->check_names;
    def->check_names = false;
    a_column_def *c = a_column_def::make_new(def, column_id, name, nullable, nullptr, 0);
    def->check_names = checked;
    return c;
}

a_column_def *cat_table_new_column_typed(TableDef *def, uint32_t column_id, const char *name, uint32_t domain,
                                         uint16_t width, uint8_t scale, bool nullable) {
    const bool checked = def->check_names;
    def->check_names = false;
    a_column_def *c = a_column_def::make_new(def, column_id, name, nullable, nullptr, domain);
    def->check_names = checked;
    // When no column was made, the definition's flags stay as they were.
    if (!c) return nullptr;
    c->domain.length = width;
    c->domain.scale = scale;
    c->domain.user_type_id = 0;
    // Asked after the width and scale are set, so the column answers with its full type. One
    // column that asks is enough to set the flag, and nothing here clears it.
    if (c->asks_long_value_index(true)) def->flags_a |= TAB_A_LOB_INDEX;
    return c;
}

void cat_table_reset_pct_free(TableDef *def) {
    if (def->layout) def->layout->ResetReserve(def->database);
    // -1 means "not set" and is written to the ISYSTAB row as NULL.
    def->pct_free = -1;
    if (catalog_backed(def)) set_catalog_pct_free(def, -1);
}

void cat_table_set_pct_free(TableDef *def, int32_t percent) {
    // System tables and values outside 0 to 100 are ignored without an error. A negative value is
    // therefore no way to clear the setting; cat_table_reset_pct_free does that.
    if (cat_is_system_table_id(def->table_id) || percent < 0 || percent > 100) return;
    def->pct_free = percent;
    if (catalog_backed(def)) {
        // The layout's reserve follows only when exactly one catalog row was updated, so pages are
        // not filled by a percentage the catalog does not hold.
        if (set_catalog_pct_free(def, percent) == 1 && def->layout) def->layout->SetReservePercent(def->database, percent);
    } else if (def->layout) {
        // Tables without a catalog row of their own, such as local temporary ones, have nothing to
        // wait for, so the layout is set directly.
        def->layout->SetReservePercent(def->database, percent);
    }
}
