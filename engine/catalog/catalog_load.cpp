// Loading definitions from the catalog (see catalog_load.h): the column
// dictionary, the internal table scanner, the build of a definition from
// its ISYSTAB row, its columns from ISYSTABCOL and the index loading.
#include "engine/catalog/catalog_load.h"

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/id_counters.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/index_load.h"
#include "engine/catalog/itable.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"
#include "engine/store/file_header.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/tarrow_store.h"
#include "engine/table/blink.h"
#include "engine/table/table_layout.h"
#include "engine/values/row.h"
#include "engine/values/user_types.h"
#include "utils/messages/err_assertion.h"
#include "engine/catalog/catalog_dictionary_gen.h"

// ---- the column dictionary ----

const char *cat_logical_column_name(uint32_t table_id, uint32_t n) {
    // The bounds test comes first because the dictionary is indexed by table number; a number of
    // 68 or more, or a table without an entry, has no logical names.
    if (table_id >= 68 || !kCatalogColumnDictionary[table_id]) return nullptr;
    const a_catalog_column_name *c = kCatalogColumnDictionary[table_id];
    // The list ends at an entry with a null name. Entries are matched on their number field, so
    // they need not be in order or without gaps.
    for (; c->name; ++c)
        if (c->number == n) return c->name;
    return nullptr;
}

// Counts the entries up to the null name. This is not the highest number plus one when the numbers
// have gaps.
uint32_t cat_logical_column_count(uint32_t table_id) {
    if (table_id >= 68 || !kCatalogColumnDictionary[table_id]) return 0;
    uint32_t n = 0;
    for (const a_catalog_column_name *c = kCatalogColumnDictionary[table_id]; c->name; ++c) ++n;
    return n;
}

// Finds the column by comparing the dictionary's name with the definition's names under the
// database's rules, so the answer follows the definition's own column order. With columns A, B, C
// and a logical name equal to C, the result is 2. When no column has a name, the logical number
// itself is taken as the place, if it is below column_count.
int cat_logical_to_physical(const TableDef *def, uint32_t n) {
    const char *name = cat_logical_column_name(def->table_id, n);
    int place = 0;
    bool named = false;
    for (const a_column_def *c = def->columns; c; c = c->next, ++place) {
        // The loop header still advances place here, so an unnamed column keeps its position in
        // the count.
        if (!*c->name()) continue;
        named = true;
        if (name && db_compare_names(c->name(), name, def->database) == 0) return place;
    }
    // One named column is enough to rule out the positional fallback: a missing name then means
    // this definition lacks the column, and using the number could read a different one.
    if (named) return -1;
    return n < def->column_count ? int(n) : -1;
}

// ---- reading a catalog row by logical number ----

namespace {
// The definition's place of the logical column, -1 when it has none.
int at(a_catalog_cursor *row, uint32_t n) { return cat_logical_to_physical(row->table, n); }
}  // namespace

// A column the definition lacks reads as NULL, so the readers below give their defaults for it.
bool cat_row_is_null(a_catalog_cursor *row, uint32_t n) {
    int p = at(row, n);
    return p < 0 || catcur_is_null(row, uint32_t(p));
}
// The second lookup cannot hand -1 to the cursor, because a missing column has already been
// answered as NULL.
uint32_t cat_row_u32(a_catalog_cursor *row, uint32_t n, uint32_t if_null) {
    return cat_row_is_null(row, n) ? if_null : catcur_get_int(row, uint32_t(at(row, n)));
}
int64_t cat_row_i64(a_catalog_cursor *row, uint32_t n, int64_t if_null) {
    return cat_row_is_null(row, n) ? if_null : catcur_get_int64(row, uint32_t(at(row, n)));
}
// NULL and an empty string both come back empty; a caller that must tell them apart asks
// cat_row_is_null as well. The text is copied, so it outlives the cursor's move to another row.
std::string cat_row_text(a_catalog_cursor *row, uint32_t n) {
    if (cat_row_is_null(row, n)) return std::string();
    uint32_t length = 0;
    const uint8_t *bytes = catcur_get_bytes(row, uint32_t(at(row, n)), &length);
    return bytes ? std::string(reinterpret_cast<const char *>(bytes), length) : std::string();
}
// Set only for the exact one-character text "Y"; NULL, a missing column, "y" or a longer text
// count as clear.
bool cat_row_flag(a_catalog_cursor *row, uint32_t n) { return cat_row_text(row, n) == "Y"; }
// On false no search value was set, and a fetch would then run without this restriction. The
// result must be checked before fetching.
bool cat_row_set_key(a_catalog_cursor *c, uint32_t n, uint32_t value) {
    const int p = at(c, n);
    if (p < 0) return false;
    catcur_set_key(c, uint32_t(p), value);
    return true;
}

namespace {

// Slot 2 holds the pinned definition of ISYSTABCOL; it can be none, which cat_table_read_columns
// answers with failure.
TableDef *tabcol_definition(Database *db) { return db->catalog.pinned[2]; }

}  // namespace

// ---- the internal table scanner ----

struct a_cat_scanner {
    // Referenced by cat_scan_open and released by cat_scan_close, so the definition stays valid
    // between scans, when there may be no cursor.
    TableDef *def;
    // Used by cat_scan_seek alone. When it is none, the cursor chooses an index or a table scan
    // itself. The scanner takes no reference to it.
    an_index *index;
    // None until the first cat_scan_first or cat_scan_seek.
    a_catalog_cursor *cursor = nullptr;
};

// Without a definition there is no scanner. cat_scan_close accepts that result, but the other
// calls dereference the scanner and need a real one.
a_cat_scanner *cat_scan_open(TableDef *def, an_index *index) {
    if (!def) return nullptr;
    auto *s = new a_cat_scanner{def, index};
    def->AddRef();
    return s;
}

namespace {
// A cursor fixes its index and key bounds at its first fetch, so each new scan gets a new cursor.
// The pointer from an earlier cat_scan_row, and values read through it, are invalid after this.
void restart(a_cat_scanner *s) {
    catcur_free(s->cursor);
    s->cursor = catcur_create(s->def, 0);
}
}  // namespace

// Starts over without a search value, so the rows of the whole table follow; the scanner's index
// is not applied here.
int cat_scan_first(a_cat_scanner *s) {
    restart(s);
    return catcur_fetch_next(s->cursor);
}

// The value is matched against the definition's column at place 0, not a logical number, so this
// suits tables whose first column is the one sought. Key and index must both be set before the
// fetch, which builds the scan.
int cat_scan_seek(a_cat_scanner *s, uint32_t value) {
    restart(s);
    catcur_set_key(s->cursor, 0, value);
    if (s->index) catcur_use_index(s->cursor, s->index, 0);
    return catcur_fetch_next(s->cursor);
}

// Continues under the search value of the last seek, so after cat_scan_seek it ends with the last
// matching row. Before a scan was started it answers 0.
int cat_scan_next(a_cat_scanner *s) { return s->cursor ? catcur_fetch_next(s->cursor) : 0; }

// The scanner keeps ownership: the caller reads through this cursor but must not free it.
a_catalog_cursor *cat_scan_row(a_cat_scanner *s) { return s->cursor; }

// ROW_NO_SLOT in the slot marks the absence of a scan.
a_row_id cat_scan_row_id(a_cat_scanner *s) {
    return s->cursor ? catcur_current_rowid(s->cursor) : a_row_id{0, 0, ROW_NO_SLOT};
}

void cat_scan_close(a_cat_scanner *s) {
    if (!s) return;
    catcur_free(s->cursor);
    s->def->Release();
    delete s;
}

// ---- building a definition ----

namespace {

// ISYSPROXYTAB (table 67): where a proxy table's rows are.
enum : uint32_t { CAT_TABLE_PROXYTAB = 67, P_TABLE_OBJECT_ID = 0, P_EXISTING_OBJ, P_SRVID, P_REMOTE_LOCATION };

// The remote location, the remote-object flag and the server of a proxy
// table from its ISYSPROXYTAB row; without a row none, clear and -3.
void read_proxy_row(TableDef *def) {
    // The values for a table without a row are set first, so each early way out leaves the
    // definition in a definite state.
    def->has_remote_location = false;
    def->remote_location.clear();
    def->flags_c &= uint8_t(~TAB_C_REMOTE_EXISTS);
    def->remote_server_id = REMOTE_SERVER_LOCAL;
    // The caller's error state is put back after the open, so a proxy catalog table that cannot be
    // opened counts as no row and not as a failure of the load.
    a_request_error_state saved;
    req_save_error(&saved);
    int status = 0;
    TableDef *proxies = cat_open_table(def->database, &status, CAT_TABLE_PROXYTAB, 0x20000, false, false);
    req_restore_error(&saved);
    if (!proxies) return;
    a_catalog_cursor *c = catcur_create(proxies, 0);
    // No search value is set, so this walks the rows of ISYSPROXYTAB and compares object ids
    // itself until one matches.
    while (c && catcur_fetch_next(c) == 1) {
        if (uint64_t(cat_row_i64(c, P_TABLE_OBJECT_ID, -1)) != def->object_id) continue;
        // Kept beside the text because cat_row_text gives an empty string for NULL too.
        def->has_remote_location = !cat_row_is_null(c, P_REMOTE_LOCATION);
        def->remote_location = cat_row_text(c, P_REMOTE_LOCATION);
        if (cat_row_flag(c, P_EXISTING_OBJ)) def->flags_c |= TAB_C_REMOTE_EXISTS;
        def->remote_server_id = int32_t(cat_row_u32(c, P_SRVID, uint32_t(REMOTE_SERVER_LOCAL)));
        break;
    }
    catcur_free(c);
    // Gives back the reference from cat_open_table; the cursor, which held its own, is freed
    // before it.
    proxies->Release();
}

}  // namespace

TableDef *cat_table_build(Database *db, a_catalog_cursor *row, bool *lost_race, uint32_t server_type, bool,
                          int *status) {
    *lost_race = false;
    *status = CAT_ST_OK;
    const uint32_t type = cat_row_u32(row, SYSTAB_TABLE_TYPE, TABLE_TYPE_BASE);
    // v points into the name and page-list strings without copying them, so these locals must stay
    // alive and unchanged until cat_table_make and cat_table_reload_storage are done.
    const std::string name = cat_row_text(row, SYSTAB_TABLE_NAME);
    const std::string tab_list = cat_row_text(row, SYSTAB_TAB_PAGE_LIST), ext_list = cat_row_text(row, SYSTAB_EXT_PAGE_LIST);
    a_table_values v;
    v.name = name.c_str();
    v.table_type = type;
    v.server_type = server_type;
    v.encrypted = cat_row_flag(row, SYSTAB_ENCRYPTED);
    // A NULL survives the unsigned reader as -1: 0xFFFFFFFF converted back to int32_t. The
    // free-space percentage below works the same way.
    v.clustered_index_id = int32_t(cat_row_u32(row, SYSTAB_CLUSTERED_INDEX_ID, uint32_t(-1)));
    v.pct_free = int32_t(cat_row_u32(row, SYSTAB_PCT_FREE, uint32_t(-1)));
    v.ext_pages = cat_row_u32(row, SYSTAB_EXT_PAGE_COUNT);
    v.table_pages = cat_row_u32(row, SYSTAB_TABLE_PAGE_COUNT);
    v.row_count = uint64_t(cat_row_i64(row, SYSTAB_COUNT));
    v.creator = int32_t(cat_row_u32(row, SYSTAB_CREATOR));
    v.table_id = cat_row_u32(row, SYSTAB_TABLE_ID, TABLE_ID_NONE);
    v.object_id = uint64_t(cat_row_i64(row, SYSTAB_OBJECT_ID, -1));
    v.dbspace = uint16_t(cat_row_u32(row, SYSTAB_FILE_ID));
    // Only local temporary tables are moved; one on another server type keeps the file number from
    // its row.
    if (server_type == SERVER_TYPE_LOCAL &&
        (type == TABLE_TYPE_GLOBAL_TEMPORARY || type == TABLE_TYPE_LOCAL_TEMPORARY))
        v.dbspace = DBSPACE_TEMPORARY;  // temporary tables live in the temporary file
    if (!tab_list.empty()) {
        v.tab_page_list = reinterpret_cast<const uint8_t *>(tab_list.data());
        v.tab_page_list_length = uint32_t(tab_list.size());
    }
    if (!ext_list.empty()) {
        v.ext_page_list = reinterpret_cast<const uint8_t *>(ext_list.data());
        v.ext_page_list_length = uint32_t(ext_list.size());
    }
    const bool temporary = type == TABLE_TYPE_GLOBAL_TEMPORARY || type == TABLE_TYPE_LOCAL_TEMPORARY;
    uint32_t commit_action = 0, share_type = 0;
    if (temporary) {
        commit_action = cat_row_u32(row, SYSTAB_COMMIT_ACTION);
        share_type = cat_row_u32(row, SYSTAB_SHARE_TYPE);
        // A temporary table on another server type keeps the counts and page lists of its row.
        if (server_type == SERVER_TYPE_LOCAL) {
            // A private instance starts empty.
            v.row_count = 0;
            v.table_pages = 0;
            v.tab_page_list = v.ext_page_list = nullptr;
            v.tab_page_list_length = v.ext_page_list_length = 0;
        }
        v.shared = share_type == 4;
    } else {
        v.shared = true;
    }
    // The value after the call reads against its name: 0 means the definition is new and this call
    // must complete it, nonzero that an existing one was returned.
    int made = 1;
    TableDef *def = cat_table_make(db, v, &made);
    if (!def) {
        *status = CAT_ST_NOT_MADE;
        return nullptr;
    }
    // The catalog start's first rows: ISYSTABCOL's layout is held by its
    // built-in definition, which knows only the table's first page; the
    // pages and counts of its row are the table's.
    if (v.table_id == 2 && !(db->catalog.state_bits & CAT_STATE_FIRST_ROWS) && !cat_table_reload_storage(def, v)) {
        *status = CAT_ST_NOT_MADE;
        if (made == 0) cat_table_close(def);
        def->Release();
        return nullptr;
    }
    // An existing definition goes back as it is. The settings below are skipped, and
    // cat_table_from_row neither reads its columns nor publishes it again.
    if (made != 0) {
        *lost_race = true;
        return def;
    }
    if (server_type == SERVER_TYPE_PROXY) read_proxy_row(def);
    else def->remote_server_id = server_type == SERVER_TYPE_LOCAL ? REMOTE_SERVER_LOCAL : REMOTE_SERVER_NONE;
    // Share type 4 alone marks a shared temporary table. Commit action 1 sets the delete-at-commit
    // bit, 0 clears it, and 3 sets its own bit; with 2 both bits stay as cat_table_make left them.
    if (temporary) {
        if (share_type == 4) def->flags_b |= TAB_B_SHARED_GLOBAL_TEMP;
        else def->flags_b &= uint8_t(~TAB_B_SHARED_GLOBAL_TEMP);
        if (commit_action == 1) def->flags_b |= TAB_B_DELETE_AT_COMMIT;
        else if (commit_action == 0) def->flags_b &= uint8_t(~TAB_B_DELETE_AT_COMMIT);
        if (commit_action == 3) def->flags_b |= TAB_B_COMMIT_ACTION_3;
    }
    if (type == TABLE_TYPE_VIEW || type == TABLE_TYPE_MATERIALIZED_VIEW) {
        // Views are described from their compiled definitions, which this
        // server does not compile yet: the definition stays uncompiled.
        def->object_status = 2;
    } else {
        // Status 1 lets cat_table_from_row go on to read the columns, while the 2 given to views
        // above makes it skip them.
        def->flags_d &= uint8_t(~TAB_D_CONSTRAINTS_READ);
        def->object_status = 1;
    }
    // The replication mark is taken for tables outside the system range only, whatever a system
    // table's row says.
    if (!cat_is_system_table_id(def->table_id) && !cat_row_is_null(row, SYSTAB_REPLICATE) && cat_row_flag(row, SYSTAB_REPLICATE))
        def->flags_b |= TAB_B_REPLICATED;
    return def;
}

// Turns one ISYSTABCOL row into a column of def. The row is first gathered into a plain
// a_tabcol_row, so a_column_def::from_row works without the cursor. None is returned when the type
// is unknown, with an error naming the table, or when from_row makes no column.
a_column_def *cat_table_add_column(TableDef *def, a_catalog_cursor *row, uint16_t user_type, bool refuse_duplicates) {
    a_tabcol_row r;
    r.table_id = cat_row_u32(row, SYSTABCOL_TABLE_ID);
    r.column_id = cat_row_u32(row, SYSTABCOL_COLUMN_ID);
    // The stored type number is cut to 16 bits before the lookup, so a NULL is looked up as 65535.
    // A negative answer means no domain matches.
    const int domain = val_domain_of_type_id(int(cat_row_u32(row, SYSTABCOL_DOMAIN_ID, uint32_t(-1)) & 0xFFFF));
    if (domain < 0) {
        err_raise1(CAT_ST_NOT_MADE, def->NameText() ? def->NameText() : "");
        return nullptr;
    }
    r.domain_id = uint32_t(domain);
    r.nulls = cat_row_flag(row, SYSTABCOL_NULLS) ? 'Y' : 'N';
    r.width = uint16_t(cat_row_u32(row, SYSTABCOL_WIDTH));
    r.scale = uint16_t(cat_row_u32(row, SYSTABCOL_SCALE));
    r.object_id = uint64_t(cat_row_i64(row, SYSTABCOL_OBJECT_ID, -1));
    r.max_identity = cat_row_i64(row, SYSTABCOL_MAX_IDENTITY);
    r.column_name = cat_row_text(row, SYSTABCOL_COLUMN_NAME);
    r.has_default = !cat_row_is_null(row, SYSTABCOL_DEFAULT);
    r.default_text = cat_row_text(row, SYSTABCOL_DEFAULT);
    // 0xFFFF as the argument means "use the row's user type"; a NULL in the row yields 0xFFFF
    // again, so r.user_type then stays at that value.
    r.user_type = user_type != 0xFFFF ? user_type : uint16_t(cat_row_u32(row, SYSTABCOL_USER_TYPE, 0xFFFF));
    const std::string kind = cat_row_text(row, SYSTABCOL_COLUMN_TYPE);
    // A NULL or empty column type is treated as 'R'.
    r.column_type = kind.empty() ? 'R' : kind[0];
    r.compressed = cat_row_u32(row, SYSTABCOL_COMPRESSED) != 0;
    // A NULL counts as on here: statistics are collected unless the row holds 0.
    r.collect_stats = cat_row_u32(row, SYSTABCOL_COLLECT_STATS, 1) != 0;
    // The has_ marks keep a NULL apart from a stored 0, for the inline sizes and the LOB index
    // alike.
    r.has_inline_max = !cat_row_is_null(row, SYSTABCOL_INLINE_MAX);
    r.inline_max = int16_t(cat_row_u32(row, SYSTABCOL_INLINE_MAX));
    r.has_inline_long = !cat_row_is_null(row, SYSTABCOL_INLINE_LONG);
    r.inline_long = int16_t(cat_row_u32(row, SYSTABCOL_INLINE_LONG));
    r.has_lob_index = !cat_row_is_null(row, SYSTABCOL_LOB_INDEX);
    r.lob_index = cat_row_u32(row, SYSTABCOL_LOB_INDEX) != 0;
    // The name check is a setting of the whole definition, so it is switched for this one column
    // and put back afterwards, also when no column was made.
    const bool checked = def->check_names;
    def->check_names = refuse_duplicates;
    a_column_def *c = a_column_def::from_row(def, r);
    def->check_names = checked;
    return c;
}

// Adds the table's columns one by one from ISYSTABCOL. False can leave def with part of its
// columns, so the caller must discard it, as cat_table_from_row does.
bool cat_table_read_columns(TableDef *def) {
    TableDef *tabcol = tabcol_definition(def->database);
    if (!tabcol) return false;
    a_cat_scanner *s = cat_scan_open(tabcol, nullptr);
    bool ok = true;
    // The seek on the table number bounds the scan, so the loop ends by itself after this table's
    // rows.
    for (int more = cat_scan_seek(s, def->table_id); more && ok; more = cat_scan_next(s)) {
        if (!cat_table_add_column(def, cat_scan_row(s), 0xFFFF, false)) ok = false;
        cat_table_renumber_columns(def);
    }
    // A fetch answers 0 both at the end and on a failure. Without this test, a scan broken off
    // midway would pass for a complete column list.
    if (err_pending()) ok = false;
    cat_scan_close(s);
    return ok;
}

// Takes an ISYSTAB row to a published definition: build, columns, key, publish. If another
// definition already existed, that one is returned. On failure none is returned and *status tells
// why.
TableDef *cat_table_from_row(Database *db, const a_row_id &rid, a_catalog_cursor *row, bool compile, int *status) {
    bool lost = false;
    TableDef *def =
        cat_table_build(db, row, &lost, cat_row_u32(row, SYSTAB_SERVER_TYPE, SERVER_TYPE_LOCAL), compile, status);
    if (!def || lost) return def;
    def->catalog_row = rid;
    // The order matters: the columns are read first, and cat_tabcol_take_key runs only if that
    // succeeded. Views, with status 2, pass by both and are published without columns.
    if (def->object_status != 2 && (!cat_table_read_columns(def) || !cat_tabcol_take_key(def))) {
        // A definition that cannot be read whole is never published.
        *status = CAT_ST_NOT_MADE;
        cat_table_close(def);
        return nullptr;
    }
    // Publishing comes last, when the columns and key are in place.
    cat_table_publish(def);
    return def;
}

TableDef *cat_table_load(Database *db, uint32_t table_id, bool compile, int *status) {
    *status = CAT_ST_NOT_FOUND;
    // Slot 1 holds the pinned ISYSTAB definition, whose first column the seek below compares with
    // table_id.
    TableDef *tab = db->catalog.pinned[1];
    if (!(db->catalog.state_bits & CAT_STATE_CATALOG_OPEN) || !tab) return nullptr;
    a_cat_scanner *s = cat_scan_open(tab, nullptr);
    TableDef *def = nullptr;
    if (cat_scan_seek(s, table_id)) {
        def = cat_table_from_row(db, cat_scan_row_id(s), cat_scan_row(s), compile, status);
        // When the build fails, *status keeps the reason set there; CAT_ST_NOT_FOUND remains only
        // if no row was fetched.
        if (def) *status = CAT_ST_OK;
    }
    cat_scan_close(s);
    return def;
}

// ---- indexes ----

bool cat_table_ensure_indexes_loaded(TableDef *def) {
    if (def->flags_a & TAB_A_INDEXES_LOADED) return true;
    // A table without stored rows has no index list to read, and DUMMY none.
    if (def->table_id == TABLE_ID_DUMMY || def->table_type > TABLE_TYPE_LAST_STORED) {
        def->flags_a |= TAB_A_INDEXES_LOADED;
        return true;
    }
    // ISYSTAB and ISYSTABCOL are read before the index tables can be: ISYSTAB
    // is scanned, ISYSTABCOL has the catalog's own key, and their lists are
    // complete as built.
    if (def->table_id == 1 || def->table_id == 2) {
        // On failure the loaded bit stays clear, so a later call tries again.
        if (!cat_tabcol_take_key(def)) return false;
        def->flags_a |= TAB_A_INDEXES_LOADED;
        return true;
    }
    // A good status alone is not enough for true, as the bit is tested as well; false therefore
    // does not always mean an error was raised.
    if (cat_table_load_indexes(def) != IXLOAD_ST_OK) return false;
    // Before the catalog is open nothing is read, and the list is not marked
    // as loaded.
    return (def->flags_a & TAB_A_INDEXES_LOADED) != 0;
}

// ---- articles ----

namespace {
std::atomic<a_article_loader> g_article_loader{nullptr};
}  // namespace

// Has to run before articles are first needed: without a loader, cat_table_ensure_loaded marks the
// list as loaded and does not read it again.
void cat_set_article_loader(a_article_loader loader) { g_article_loader.store(loader); }

// Loads the article list once, however many tasks ask. The loaded bit is tested without the lock
// as a quick way out, then again under it. The loading bit makes one task the loader while the
// others wait on the queue.
void cat_table_ensure_loaded(TableDef *def) {
    if (def->flags_a & TAB_A_ARTICLES_LOADED) return;
    Database *db = def->database;
    if (!db || cat_is_system_table_id(def->table_id)) return;
    if (def->table_type == TABLE_TYPE_VIEW || def->table_type == TABLE_TYPE_MATERIALIZED_VIEW) return;
    // Without a publication no table has an article; a later call, once
    // one exists, reads the list.
    if (db->catalog.id_counters.Get(ID_COUNTER_PUBLICATION) == 0) return;
    tsk_lock(&def->lock);
    while (!(def->flags_a & TAB_A_ARTICLES_LOADED)) {
        if (def->flags_a & TAB_A_ARTICLES_LOADING) {
            // After waking, the loop tests both bits again: the load may have succeeded, or failed
            // and left the work to this task.
            tsk_wait_on_queue(&def->wait_queue, &def->lock);
            continue;
        }
        def->flags_a |= TAB_A_ARTICLES_LOADING;
        // The loader runs without the lock, which could otherwise be held through catalog reads.
        // The loading bit, set before the unlock, keeps a second loader out.
        tsk_unlock(&def->lock);
        a_table_article *list = nullptr;
        bool failed = false;
        if (a_article_loader loader = g_article_loader.load()) {
            loader(def, &list);
            // Failure is judged by the pending error alone, so the caller should come here with
            // none pending.
            failed = err_pending();
        }
        tsk_lock(&def->lock);
        if (failed) {
            // The loader gave nothing back and its error stands: the bit
            // stays clear, so the next use reads the rows again rather than
            // going on without the articles.
            def->flags_a = uint8_t(def->flags_a & ~TAB_A_ARTICLES_LOADING);
            // Waiters must be woken on failure too; the first to find both bits clear becomes the
            // next loader. The break leaves with the lock held, and the unlock after the loop
            // releases it.
            tsk_wake_all(&def->wait_queue);
            break;
        }
        // The bit was clear, so no list was kept before: the loaded one is
        // the definition's (kept ahead of any, so none is lost).
        if (list) {
            a_table_article *last = list;
            while (last->next) last = last->next;
            last->next = def->articles;
            def->articles = list;
        }
        // Both bits change in one assignment under the lock, so no waiter finds them both clear
        // after a good load and starts another.
        def->flags_a = uint8_t((def->flags_a | TAB_A_ARTICLES_LOADED) & ~TAB_A_ARTICLES_LOADING);
        tsk_wake_all(&def->wait_queue);
    }
    tsk_unlock(&def->lock);
}

// False covers more than an empty list: the loaded bit also stays clear for system tables, views,
// a database without publications and a failed load, whose error is left pending.
bool cat_table_is_published(TableDef *def) {
    cat_table_ensure_loaded(def);
    return (def->flags_a & TAB_A_ARTICLES_LOADED) && def->articles != nullptr;
}

// ---- the encryption switch ----

namespace {

enum : int { ENCRYPT_ST_UNSUPPORTED = 95 };  // SQLCODE -1047
enum : uint32_t { ENCRYPT_ERR_CONTRADICTS_DATABASE = 102901 };

// Encryption by table is a kind of its own in the header settings; a database with any other kind
// does not qualify.
bool supports_encrypted_tables(const Database *db) {
    return db->header_settings.encryption_kind == HDR_ENCRYPT_TABLES;
}

// The table's pages, and those of its physical indexes, rewritten with the
// page store; the indexes' own mark follows.
bool rewrite_pages(TableDef *def, bool encrypt) {
    // The page sets are gathered first, so table and indexes go to the store in a single call: two
    // for the layout, if there is one, and two per physical index. A table with a layout and three
    // physical indexes gives 2 + 3 * 2 = 8.
    std::vector<a_page_bit_map *> sets;
    if (def->layout) {
        sets.push_back(def->layout->main.pages);
        sets.push_back(def->layout->extension.pages);
    }
    for (an_index_ref *r = def->indexes; r; r = r->next)
        if (r->physical) {
            sets.push_back(r->physical->allocation_bitmap);
            sets.push_back(r->physical->long_value_bitmap);
        }
    IPhysicalStore *store = tarrow_store();
    const int done = encrypt ? store->EncryptTable(def->database, sets.data(), uint32_t(sets.size()))
                             : store->DecryptTable(def->database, sets.data(), uint32_t(sets.size()));
    // Only 1 counts as success. The index marks below are left alone otherwise.
    if (done != 1) return false;
    // The cast gives null for an index reference without a physical index and for kinds other than
    // BLink; both are passed over.
    for (an_index_ref *r = def->indexes; r; r = r->next)
        if (BLink *tree = dynamic_cast<BLink *>(r->physical)) tree->encrypted = encrypt;
    return true;
}

// The table's ISYSTAB row takes the encrypted text ("Y" or "N").
bool set_encrypted_text(TableDef *def, const char *text) {
    TableDef *tab = def->database->catalog.pinned[1];
    if (!tab) return false;
    a_catalog_cursor *c = catcur_create(tab, 0);
    if (!c) return false;
    // The fetch must not run if the key was not set: without that search value it could stop on
    // another table's row, which would then be updated.
    bool ok = cat_row_set_key(c, SYSTAB_TABLE_ID, def->table_id) && catcur_fetch_next(c) == 1;
    // The setter takes the column's place in the definition, not its logical number, so the number
    // is mapped first.
    const int at = ok ? cat_logical_to_physical(tab, SYSTAB_ENCRYPTED) : -1;
    ok = ok && at >= 0;
    if (ok) {
        catcur_set_column_string(c, uint32_t(at), text);
        // Both arguments are 0: the update is not recorded in the rollback and transaction logs,
        // and no triggers are asked for.
        ok = catcur_update_row(c, 0, 0) != 0;
    }
    catcur_free(c);
    return ok && !err_pending();
}

}  // namespace

// Steps go from pages to flag to catalog row. A failed page rewrite leaves flag and row untouched.
// A failure in the last step returns false with the flag already set, since the pages are
// encrypted by then.
bool cat_table_set_encrypted(TableDef *def) {
    if (def->flags_e & TAB_E_ENCRYPTED) return true;
    if (!supports_encrypted_tables(def->database)) {
        err_raise(ENCRYPT_ST_UNSUPPORTED);
        return false;
    }
    if (!rewrite_pages(def, true)) return false;
    def->flags_e |= TAB_E_ENCRYPTED;
    return set_encrypted_text(def, "Y");
}

bool cat_table_clear_encrypted(TableDef *def) {
    if (!(def->flags_e & TAB_E_ENCRYPTED)) return true;
    // An encrypted table here contradicts the database's own settings, so this is an assertion,
    // where cat_table_set_encrypted raises an ordinary error for a request it cannot serve.
    if (!supports_encrypted_tables(def->database))
        err_assertion(1, ENCRYPT_ERR_CONTRADICTS_DATABASE, "Found encrypted table in database that doesn't support them");
    if (!rewrite_pages(def, false)) return false;
    // Cleared only once the pages are rewritten, so the flag keeps describing how they are stored.
    def->flags_e &= uint8_t(~TAB_E_ENCRYPTED);
    return set_encrypted_text(def, "N");
}
