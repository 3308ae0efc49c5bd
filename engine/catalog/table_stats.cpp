/*
 * Supplies a table's row, page and width figures and maintains the counters and autoincrement
 * values behind them. Row and page totals come from a fixed number when the table has no storage,
 * else from the connection's statistics override if it may answer, else from the layout's
 * counters. The layout also holds a saved copy of its counters: filling the catalog row takes that
 * copy and clears row_needs_saving, and the restore functions go back to it. The autoincrement
 * code searches a table for its largest value, stores it in the column and sets row_needs_saving
 * again.
 */
#include "engine/catalog/table_stats.h"

#include <stdint.h>

#include <string>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/table_chain.h"
#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/debug_flags.h"
#include "engine/store/page_bitmap.h"
#include "engine/table/table_layout.h"
#include "engine/request/request_context.h"
#include "engine/txn/worker_bind.h"
#include "utils/tasking/light_lock.h"
#include "engine/values/value.h"
#include "utils/streams/ut_stream.h"

namespace {

constexpr uint32_t kRowOverhead = 9;  // the page store's bytes per row

bool is_temporary(const TableDef *def) {
    return def->table_type == TABLE_TYPE_GLOBAL_TEMPORARY || def->table_type == TABLE_TYPE_LOCAL_TEMPORARY;
}

// The connection's override when it may answer for the table: active, the
// table neither temporary nor a catalog table, and (counts) its
// override-counts switch on.
const a_stats_override *override_for(const TableDef *def, bool counts) {
    Connection *conn = conn_current();
    // The override is read from the connection that conn_lock_owner gives, not from the current
    // one; a null at either step means no override.
    if (conn) conn = conn_lock_owner(conn);
    if (!conn || !conn->stats_override) return nullptr;
    const a_stats_override *o = conn->stats_override.get();
    if (!o->active || (counts && !o->override_counts)) return nullptr;
    if (is_temporary(def) || cat_is_system_table_id(def->table_id)) return nullptr;
    return o;
}

// The row-width figure of one column by its domain.
uint32_t column_width(const a_column_def *c) {
    const uint32_t code = c->domain.code;
    const int cls = val_class_of_domain(int(code));
    switch (cls) {
    case 12: case 13: case 14: case 20: case 21: {  // character and binary strings
        if (code == 16 || code == 20 || code == 23 || code == 32 || code == 33) return 255;  // long types
        // Longer strings count for only part of their declared length: 30 counts 30, 80 counts 60,
        // 200 counts 100, and from 255 on the figure stays at 255.
        const uint32_t w = c->domain.length;
        if (w <= 30) return w;
        if (w <= 99) return 3 * w / 4;
        if (w <= 254) return w / 2;
        return 255;
    }
    case 9: {  // exact numerics
        // Integer division throughout: precision 6 counts 6/2+3 = 6, precision 15 counts 8, and
        // precision 30 counts 30/4+3 = 10.
        const uint32_t p = c->domain.precision;
        if (p > 20) return p / 4 + 3;
        if (p > 10) return 8;
        return p / 2 + 3;
    }
    default: {
        // Fixed-size types: the binary width; one of unknown size (the
        // unique identifier) counts its 16 bytes.
        const int w = val_class(cls).row.width;
        return w > 0 ? uint32_t(w) : 16;
    }
    }
}

void restore_indexes(TableDef *def) {
    for (an_index_ref *r = def->indexes; r; r = r->next)
        if (r->physical) r->physical->copy_saved_to_current();
}

// A table without a layout still gets its indexes restored.
void restore_one(TableDef *def) {
    if (def->layout) cat_table_counters_restore(def->layout, def);
    restore_indexes(def);
}

// Puts the string form of a page set in the column (an empty set: NULL).
bool set_page_list(a_catalog_cursor *c, uint32_t n, a_page_bit_map *set) {
    if (!set) {
        catcur_set_column_null(c, n);
        return true;
    }
    // A string form over 32767 bytes is refused with an error rather than cut short, and the
    // column is then not set.
    std::string bytes(32767 + 1, '\0');
    UTBufOStream out(&bytes[0], unsigned(bytes.size()));
    set->SaveToStream(&out);
    if (out.Failed() || out.Length() > 32767) {
        err_raise(CATCUR_ST_VALUE_TOO_LONG);
        return false;
    }
    return catcur_set_column_bytes(c, n, reinterpret_cast<const uint8_t *>(bytes.data()), out.Length()) != 0;
}

}  // namespace

// The comparison relies on the order of the table type constants: the value given to a new type
// decides whether it counts as stored.
bool cat_table_has_storage(const TableDef *def) {
    return def->table_type <= TABLE_TYPE_LAST_STORED && def->server_type == SERVER_TYPE_LOCAL;
}

namespace {
// A row figure: fixed without storage, else the override's row count or the
// layout's counter.
uint64_t row_figure(const TableDef *def, uint64_t (a_table_layout::*counter)() const) {
    // The member pointer lets RowCount and RowCountMark share these steps, so an override that
    // knows the table answers both with the same number. An override that does not know it falls
    // through to the layout's counter.
    if (!cat_table_has_storage(def)) return 100;
    uint64_t rows = 0;
    if (const a_stats_override *o = override_for(def, true))
        if (o->RowCount(def->object_id, &rows)) return rows;
    return def->layout ? (def->layout->*counter)() : 0;
}
}  // namespace

uint64_t TableDef::RowCount() const { return row_figure(this, &a_table_layout::RowCount); }
uint64_t TableDef::RowCountMark() const { return row_figure(this, &a_table_layout::RowCountMark); }

float TableDef::TablePageCount() const {
    if (!cat_table_has_storage(this)) return 1000.0f;
    float pages = 0;
    if (const a_stats_override *o = override_for(this, true))
        if (o->TablePageCount(object_id, &pages)) return pages;
    return layout ? float(layout->main.page_count) : 0.0f;
}

uint32_t TableDef::ScaledPageCount() const {
    if (server_type != SERVER_TYPE_LOCAL) return 0;
    const uint32_t pages = layout ? layout->main.page_count : 0;
    // Temporary and catalog tables leave here with their full page count, before the cache and
    // cold-start reductions.
    if (is_temporary(this) || cat_is_system_table_id(table_id)) return pages;
    // Passing false means the cached-page figure is used even when the override's override_counts
    // switch is off.
    if (const a_stats_override *o = override_for(this, false)) {
        uint32_t cached = 0;
        if (o->CachedPages(object_id, &cached)) return cached;
    }
    uint32_t x = pages;
    if (cache_counter) {
        const uint32_t now = cache_counter->pages_cached.load();
        if (now < x) x = now;
    }
    const a_cold_start_counts *cs = database ? database->catalog.cold_start : nullptr;
    if (cs && cs->enabled_a && cs->enabled_b && cs->base != 0) {
        // The test for a nonzero base above guards this division. With 1000 pages, 400 of them
        // cached, running 30 and base 120, x is 400 and the ratio 0.25, which gives 100. The cap
        // at 1.0 keeps the result from rising above x.
        double ratio = double(cs->running) / double(cs->base);
        if (ratio > 1.0) ratio = 1.0;
        return uint32_t(uint64_t(double(x) * ratio));
    }
    return x;
}

double cat_table_row_estimate(const TableDef *def) {
    if (!cat_table_has_storage(def)) return 100.0;
    return double(def->RowCount());
}

double cat_table_row_mark_estimate(const TableDef *def) {
    if (!cat_table_has_storage(def)) return 100.0;
    return double(def->RowCountMark());
}

float cat_table_ext_page_estimate(const TableDef *def) {
    if (!cat_table_has_storage(def)) return 1.0f;
    return def->layout ? float(def->layout->extension.page_count) : 0.0f;
}

// A table with a layout but no storage still gets 100, because cat_table_row_estimate tests for
// storage again. The last line serves tables that have neither: 100 for a result or a table that
// is not local, 0 for the rest.
double cat_table_rows_or_default(const TableDef *def) {
    if (cat_table_has_storage(def) || def->layout) return cat_table_row_estimate(def);
    return def->table_type == TABLE_TYPE_RESULT || def->server_type != SERVER_TYPE_LOCAL ? 100.0 : 0.0;
}

double cat_table_mark_or_default(const TableDef *def) {
    if (cat_table_has_storage(def) || def->layout) return cat_table_row_mark_estimate(def);
    return def->table_type == TABLE_TYPE_RESULT || def->server_type != SERVER_TYPE_LOCAL ? 100.0 : 0.0;
}

// The sum is worked out anew on each call and also left in def->row_width. A table without columns
// comes to 9, the overhead alone.
int32_t cat_table_row_width(TableDef *def) {
    uint32_t width = kRowOverhead;
    for (a_column_def *c = def->columns; c; c = c->next) width += column_width(c);
    def->row_width = int32_t(width);
    return def->row_width;
}

// Without a layout there is nothing to copy, but the flag is cleared all the same.
void cat_table_counters_save_copy(a_table_layout *layout, TableDef *def) {
    if (layout) layout->SaveCounters();
    def->row_needs_saving = false;
}

void cat_table_counters_restore(a_table_layout *layout, TableDef *def) {
    if (layout) layout->RestoreCounters();
    def->row_needs_saving = false;
}

void cat_table_restore_all(Database *db) {
    TableIterNoLock it(db);
    for (TableDef *d = it.First(); d; d = it.Next()) restore_one(d);
    for (TableDef *d : db->catalog.pinned)
        if (d) restore_one(d);
}

// The restore has to come before the unpinning, because it walks the pinned list to reach those
// tables. Without a current database nothing happens.
void cat_database_restore_and_close() {
    Database *db = wrk_current_database();
    if (!db) return;
    cat_table_restore_all(db);
    cat_table_unpin_all(db);
}

// The count is asked of the layout and not of TableDef::RowCount, so a connection's override
// cannot end up in the mark.
void cat_table_mark_all(Database *db) {
    TableIterNoLock it(db);
    for (TableDef *d = it.First(); d; d = it.Next())
        if (d->layout) d->layout->SetRowCountMark(d->layout->RowCount());
    for (TableDef *d : db->catalog.pinned)
        if (d && d->layout) d->layout->SetRowCountMark(d->layout->RowCount());
}

// The table's own flag settles it first. Indexes are looked at only on request and only for a
// table with storage, and one dirty index is enough.
bool cat_table_needs_saving(const TableDef *def, bool check_indexes) {
    if (def->row_needs_saving) return true;
    if (!check_indexes || !cat_table_has_storage(def)) return false;
    for (an_index_ref *r = def->indexes; r; r = r->next)
        if (r->physical && r->physical->dirty.load() != 0) return true;
    return false;
}

bool cat_table_fill_counter_row(TableDef *def, a_catalog_cursor *c) {
    a_table_layout *l = def->layout;
    // This has to run before the columns are set: the page counts and the modification time below
    // are read from l->saved.
    cat_table_counters_save_copy(l, def);
    if (!l) return true;
    const uint64_t rows = l->RowCount();
    cat_set_column_uint64(c, SYSTAB_COUNT, rows);
    catcur_set_column_data(c, SYSTAB_TABLE_PAGE_COUNT, uint32_t(int32_t(l->saved.table_pages)));
    catcur_set_column_data(c, SYSTAB_EXT_PAGE_COUNT, uint32_t(int32_t(l->saved.ext_pages)));
    // Zero is stored as NULL. Any other value is handed over in two halves, the low 32 bits first.
    const uint64_t lm = l->saved.last_modified;
    if (lm == 0)
        catcur_set_column_null(c, SYSTAB_LAST_MODIFIED_AT);
    else
        catcur_set_column_timestamp(c, SYSTAB_LAST_MODIFIED_AT, uint32_t(lm), uint32_t(lm >> 32));
    // The page store keeps the catalog's own page sets: a start reads them
    // whole from there.
    if (def->table_id == 1)
        return l->SaveCatalogPageSet(def->database, l->main.pages, false) &&
               l->SaveCatalogPageSet(def->database, l->extension.pages, true);
    return set_page_list(c, SYSTAB_TAB_PAGE_LIST, l->main.pages) &&
           set_page_list(c, SYSTAB_EXT_PAGE_LIST, l->extension.pages);
}

uint64_t cat_table_modified_mark(const TableDef *def) { return def->layout ? def->layout->modified_mark : 0; }

// ---- autoincrement ----

namespace {
bool is_global(const a_column_def *c) { return (c->flags_a & COL_A_GLOBAL_AUTOINCREMENT) != 0; }
bool is_generated(const a_column_def *c) {
    return (c->flags_a & (COL_A_AUTOINCREMENT | COL_A_GLOBAL_AUTOINCREMENT)) != 0;
}
// The id is read as a signed 32-bit number, so 0xFFFFFFFF becomes -1 and its partition lies below
// zero. Without a database the id counts as 0.
int64_t signed_id(const Database *db) { return int64_t(int32_t(db ? db->global_id : 0)); }
// The domain decides how the word is widened: a word0 of 0xFFFFFFFF gives 4294967295 for domain 6
// but -1 in the default case. Domains 7 and 8 join two words, with word1 as the upper half.
int64_t value_as_int64(const a_value &v) {
    switch (v.domain) {
    case 7: case 8: return int64_t(uint64_t(uint32_t(v.word0)) | uint64_t(v.word1) << 32);
    case 6: return int64_t(uint32_t(v.word0));
    case 4: return int64_t(uint16_t(v.word0));
    case 3: return int64_t(int16_t(v.word0));
    case 2: return int64_t(uint8_t(v.word0));
    default: return int64_t(int32_t(v.word0));
    }
}
// Splits the number into the two halves that value_as_int64 joins again for domain 7.
void set_int64(a_value &v, int64_t x) {
    val_init(v);
    val_set_data(v, uintptr_t(uint32_t(uint64_t(x))), uint32_t(uint64_t(x) >> 32), 7, false);
}
}  // namespace

bool cat_autoinc_needs_refresh(const TableDef *def) {
    const int64_t g = signed_id(def->database);
    for (a_column_def *c = def->columns; c; c = c->next) {
        if (!is_global(c)) continue;
        const int64_t p = c->partition_size, next = c->autoincrement;
        // With id 2 and a partition size of 1000, values from 2000 to 2999 are in place and others
        // ask for a refresh. For id 0 the value 0 would lie inside the range, yet it is also what
        // a failed search leaves behind, so it is tested separately.
        const int64_t low = g * p, high = (g + 1) * p;
        if (next < low || next >= high) return true;
        if (next == 0 && g == 0) return true;
    }
    return false;
}

void cat_autoinc_refresh_column(TableDef *def, a_column_def *column) {
    Database *db = def->database;
    // A read-only database, or a catalog read without indexes, cannot
    // search the table for its largest value.
    if ((db && db->IsReadOnly()) || srv_debug_flag(DBG_CATALOG_NO_INDEXES) != 0) {
        column->autoincrement = 0;
        return;
    }
    const bool global = is_global(column);
    const int64_t g = signed_id(db), p = column->partition_size;
    const uint32_t n = column->column_number();
    a_catalog_cursor *c = catcur_open_table(def);
    bool search = true;
    if (global) {
        a_catcur_range r;
        r.column = n;
        set_int64(r.low, g * p);
        set_int64(r.high, (g + 1) * p);
        // The low bound is left out and the high one included: id 2 with a partition size of 1000
        // searches from 2001 to 3000, so values from other partitions do not count.
        r.low_mask = VAL_GREATER;
        r.high_mask = VAL_EQUAL | VAL_LESS;
        catcur_set_range(c, r);
        search = !err_pending();
    }
    // This start value stands when the search finds no row or only NULL: the bottom of the
    // partition for a global column, 0 for a plain one.
    int64_t next = global ? g * p : 0;
    int used = 0;
    bool failed = !search;
    if (search) {
        a_value v;
        val_init(v);
        const int found = catcur_max_value(c, n, v, &used);
        if (err_pending()) {
            failed = true;
        } else if (found && !v.null) {
            next = value_as_int64(v);
        }
        val_release(v);
        if (!used && !is_temporary(def))
            db_print_table_message(db, 5, def->NameText(), column->name(), db ? db->Name() : "");
    }
    if (failed) {
        // The error ends here and the caller is not told. The 0 left in a global column makes
        // cat_autoinc_needs_refresh answer true, so a later cat_autoinc_refresh_database can
        // search again.
        err_clear();
        next = 0;
    }
    // The lock covers only the store, not the search before it, and the value and the flag that
    // has it saved change together under it.
    tsk_lock(&def->lock);
    column->autoincrement = next;
    def->row_needs_saving = true;
    tsk_unlock(&def->lock);
    catcur_free(c);
}

void cat_autoinc_refresh_table(TableDef *def) {
    if (def->server_type != SERVER_TYPE_LOCAL || !(def->flags_b & TAB_B_AUTOINCREMENT)) return;
    for (a_column_def *c = def->columns; c; c = c->next)
        if (is_generated(c)) cat_autoinc_refresh_column(def, c);
}

// Only a global column outside its partition gets a table refreshed here, but then all its
// generated columns are searched again. A table with plain autoincrement columns alone is passed
// over.
void cat_autoinc_refresh_database(Database *db) {
    TableIterNoLock it(db);
    for (TableDef *d = it.First(); d; d = it.Next())
        if ((d->flags_b & TAB_B_AUTOINCREMENT) && cat_autoinc_needs_refresh(d)) cat_autoinc_refresh_table(d);
}
