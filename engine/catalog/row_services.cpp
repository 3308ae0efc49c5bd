// Single-column writes of catalog rows and the catalog domain ids
// (row_services.h).
#include "engine/catalog/row_services.h"

#include <string.h>

#include <string>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/table_create.h"
#include "engine/expr/dfe_domain.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/file_header.h"
#include "engine/store/page_cache.h"
#include "engine/store/fileset.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/txn/worker_bind.h"
#include "engine/values/row.h"
#include "engine/values/user_types.h"
#include "engine/values/engine_support.h"
#include "engine/values/value.h"
#include "utils/messages/msg_output.h"

namespace {

constexpr uint32_t CAT_TABLE_TABLES = 1;

// Opens a cursor on the catalog table positioned on rid, lets set put the
// new values and updates the row.
Database *current_db() {
    // The worker's own database comes first; the current connection's is asked for only when the
    // worker has none. The answer is null when neither has one, so callers must test it.
    Database *db = wrk_current_database();
    if (!db)
        if (Connection *conn = conn_current()) db = conn->database;
    return db;
}

// A cursor on the catalog table: the pinned definition of tables 0-7,
// else the table opened with the shared schema lock.
a_catalog_cursor *open_cursor(uint32_t table_id) {
    // The test against 8 guards the index into the pinned definitions. A table that is not pinned,
    // or the lack of a current database, leads to the ordinary open below.
    Database *db = current_db();
    if (db && table_id < 8 && db->catalog.pinned[table_id]) return catcur_open_table(db->catalog.pinned[table_id]);
    return cat_open_catalog_cursor(table_id);
}

// Common path of the single-column writes: open a cursor, position it on rid, let set fill in the
// new value, update the row, free the cursor. set runs only once the row is found. It returns
// nothing, so a failure inside it is noticed here only through the pending error. No cursor or no
// row gives 0.
template <class F>
int set_on_row(uint32_t table_id, const a_row_id &rid, F set) {
    a_catalog_cursor *c = open_cursor(table_id);
    if (!c) return 0;
    int ok = 0;
    if (catcur_position(c, rid, 0, 0, 0)) {
        set(c);
        // An error still pending turns even a successful update into 0, whichever step raised it.
        ok = catcur_update_row(c, 1, 1) && !err_pending();
    }
    catcur_free(c);
    return ok;
}

// A null text stores SQL NULL, while an empty string is still written as a string.
int set_text(uint32_t table_id, uint32_t n, const a_row_id &rid, const char *text) {
    return set_on_row(table_id, rid, [&](a_catalog_cursor *c) {
        if (text)
            catcur_set_column_string(c, n, text);
        else
            catcur_set_column_null(c, n);
    });
}

}  // namespace

int cat_row_set_column(uint32_t table_id, uint32_t n, const a_row_id &rid, const a_value &v) {
    return set_on_row(table_id, rid, [&](a_catalog_cursor *c) { catcur_set_column(c, n, v); });
}

int cat_row_set_table_name(const a_row_id &rid, const char *text) {
    return set_text(CAT_TABLE_TABLES, SYSTAB_TABLE_NAME, rid, text);
}
int cat_row_set_replicate(const a_row_id &rid, const char *text) {
    return set_text(CAT_TABLE_TABLES, SYSTAB_REPLICATE, rid, text);
}
int cat_row_set_column_name(const a_row_id &rid, const char *text) {
    return set_text(CAT_TABLE_COLUMNS, COLCOL_COLUMN_NAME, rid, text);
}
int cat_row_set_column_default(const a_row_id &rid, const char *text) {
    return set_text(CAT_TABLE_COLUMNS, COLCOL_DEFAULT, rid, text);
}
int cat_row_set_compressed(const a_row_id &rid, bool compressed) {
    return set_text(CAT_TABLE_COLUMNS, COLCOL_COMPRESSED, rid, compressed ? "Y" : "N");
}
// User type 0 means that the column has none, and is stored as NULL rather than as the number 0.
int cat_row_set_user_type(const a_row_id &rid, uint16_t user_type) {
    return set_on_row(CAT_TABLE_COLUMNS, rid, [&](a_catalog_cursor *c) {
        if (user_type == 0)
            catcur_set_column_null(c, COLCOL_USER_TYPE);
        else
            cat_set_column_number(c, COLCOL_USER_TYPE, user_type);
    });
}

int cat_domain_of_catalog_id(int domain_id) { return val_domain_of_type_id(domain_id); }

// The bounds are checked before the domain table is asked, so a negative or too large domain does
// not reach it. Ids past 38 count as none: a catalog_id of 38 is answered as it is, 39 gives -1.
int cat_catalog_id_of_domain(int domain) {
    if (domain < 0 || domain >= val_domain_count()) return -1;
    const int id = val_domain(domain).catalog_id;
    return id >= 0 && id <= 38 ? id : -1;
}

// The -1 for NULL or an unknown id fits cat_col_set_domain, which writes NULL when handed -1.
int cat_col_domain(a_catalog_cursor *c) {
    if (catcur_is_null(c, COLCOL_DOMAIN_ID)) return -1;
    return cat_domain_of_catalog_id(int(catcur_get_int(c, COLCOL_DOMAIN_ID)));
}

void cat_col_set_domain(a_catalog_cursor *c, int domain) {
    const int id = cat_catalog_id_of_domain(domain);
    if (id < 0)
        catcur_set_column_null(c, COLCOL_DOMAIN_ID);
    else
        cat_set_column_number(c, COLCOL_DOMAIN_ID, uint32_t(id));
}

// Changes only the values in memory; storing the row is left to the caller. The user type is dealt
// with first, so it is cleared even when a NULL or unknown domain id ends the work before the
// width is touched.
void cat_col_row_normalise_width(dfv_RowValues &row, bool keep_user_type) {
    // The row describes its domain alone unless the user type is kept.
    if (!keep_user_type && row.ColumnCount() > COLCOL_USER_TYPE) {
        // The user type is column 10, so a row needs at least 11 columns to have one; shorter rows
        // skip this step.
        a_value *u = row.ValuePtr(COLCOL_USER_TYPE);
        val_set_data(*u, 0, 0, u->domain, true);
    }
    if (row.IsNull(COLCOL_DOMAIN_ID)) return;
    const int domain = cat_domain_of_catalog_id(int(row.GetInt32(COLCOL_DOMAIN_ID)));
    if (domain < 0) return;
    // A NULL width or scale enters the calculation as 0.
    const int width = row.IsNull(COLCOL_WIDTH) ? 0 : int(row.GetInt32(COLCOL_WIDTH));
    const int scale = row.IsNull(COLCOL_SCALE) ? 0 : int(row.GetInt32(COLCOL_SCALE));
    // Starts as the declared scale, so that scale stays in force if the length calculation writes
    // nothing through the pointer.
    int new_scale = scale;
    const uint16_t stored = dtype_default_length(domain, width, scale, &new_scale);
    a_value *w = row.ValuePtr(COLCOL_WIDTH);
    val_set_data(*w, stored, 0, w->domain, false);
    // Only class 9 domains get the scale written back; for the others the scale column keeps what
    // it held, NULL included.
    if (val_class_of_domain(domain) == 9) {
        a_value *s = row.ValuePtr(COLCOL_SCALE);
        val_set_data(*s, uint32_t(new_scale), 0, s->domain, false);
    }
}

int cat_dbspace_open(Database *db, uint32_t dbspace) {
    if (!db) return 0;
    IDatabaseFile *file = fileset_find(db, dbspace);
    if (file && file->is_open()) return 1;
    if (file && osf_failed(file->last_status())) return 0;
    TableDef *files = db->catalog.pinned[CAT_TABLE_FILES];
    if (!files) return 0;
    a_catalog_cursor *c = catcur_open_table(files);
    catcur_set_key(c, FILECOL_FILE_ID, dbspace);
    std::string name;
    // A row whose file name is NULL is treated like a missing row, as there is nothing to open.
    const bool found = catcur_fetch_next(c) && !catcur_is_null(c, FILECOL_FILE_NAME);
    // The name is copied before the cursor is freed, because the open below still needs it.
    if (found) name = catcur_get_cstring(c, FILECOL_FILE_NAME);
    catcur_free(c);
    if (!found) return 0;
    if (db->store)
        (void)db->store->OpenDbspaceFile(db, name.c_str(), dbspace);
    else
        (void)fileset_open_dbspace(db, name.c_str(), dbspace);
    // The result of the open call is not used. The file is looked up again, since the set may have
    // had no entry for it before, and its open state alone decides the answer.
    file = fileset_find(db, dbspace);
    return file && file->is_open() ? 1 : 0;
}

int cat_dbspace_open_current(uint32_t dbspace) { return cat_dbspace_open(current_db(), dbspace); }

bool cat_db_mark_capabilities(Database *db) {
    if (!db) return false;
    const bool extended = (db->properties[0] & DB_PROPERTY0_EXTENDED_CAPABILITIES) != 0;
    // The header page is obtained before any capability word changes, so a failure here leaves
    // memory and page as they were.
    CacheInfo *entry = fileset_header_page(db, true);
    if (!entry) return false;
    db->capabilities[0] |= CAT_CAP0_OPTIONS;
    // Bits are only added, never cleared here. With word 0 at zero before, the options give
    // 0x40800400, and the extended bit makes it 0x48800400.
    if (extended) {
        db->capabilities[0] |= CAT_CAP0_EXTENDED;
        db->capabilities[1] |= CAT_CAP1_EXTENDED;
    }
    if (db->store)
        db->store->SetCapabilityBlock(entry->image, db->capabilities);
    else
        memcpy(reinterpret_cast<DbFileHeader *>(entry->image)->capabilities, db->capabilities,
               sizeof db->capabilities);
    // The page is stamped after the words are in it and before it is released, so the new counter
    // goes with the new contents.
    page_stamp_counter(entry->image, db->modification_counter.load());
    fileset_release_header(entry);
    return true;
}

bool cat_db_event_message(uint32_t message_id, Database *db, std::string *printed) {
    if (!db || !(db->Flags() & DB_FLAG_CHECKPOINT_NOTICES)) return false;
    // The base name of the database's file (of its name for the utility
    // database, which has no file).
    const char *path = db->utility || !db->FileName()[0] ? db->Name() : db->FileName();
    // Only the part after the last slash is shown: data/sales.db gives sales.db, and a path
    // without a slash is used whole.
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    ORVAEngineSupport support;
    char when[ENGSUP_TIMESTAMP_TEXT];
    support.FormatTimestamp(support.CurrentTimestamp(), when);
    char text[512];
    msg_format_server(text, sizeof text, message_id, "Database \"%1!s!\" (%2!s!): %3!s!", db->Name(), base, when);
    msg_print(text);
    if (printed) *printed = text;
    return true;
}
