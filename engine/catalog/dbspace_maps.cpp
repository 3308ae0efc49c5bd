// The files' long-value maps and pending steps (dbspace_maps.h).
#include "engine/catalog/dbspace_maps.h"

#include <mutex>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/fileset.h"
#include "engine/store/page_bitmap.h"
#include "utils/streams/ut_stream.h"

namespace {

// Makes the maps of files that have none yet, one at a time.
std::mutex g_map_making;

// The largest text form a catalog row's byte value takes.
constexpr uint32_t kLargestMapText = 65535;

// A file with a long-value map: open, neither the log nor the temporary file.
IDatabaseFile *mapped_file(Database *db, uint32_t dbspace) {
    if (!db || dbspace == DBSPACE_TEMP || dbspace > DBSPACE_TEMP) return nullptr;
    IDatabaseFile *file = fileset_find(db, dbspace);
    if (!file || !file->is_open() || file->first_page_number() == 0xD0000000u) return nullptr;
    return file;
}

// The map's text form; false when it does not fit the largest size.
bool map_text(a_page_bit_map *map, std::vector<uint8_t> *out) {
    for (uint32_t size : {4096u, kLargestMapText}) {
        out->resize(size);
        UTBufOStream s(out->data(), size);
        map->SaveToStream(&s);
        if (!s.Failed()) {
            out->resize(s.Length());
            return true;
        }
    }
    return false;
}

// lob_map of the dbspace's ISYSFILE row set to the map's text form (the
// row written like the checkpoint's other catalog rows, not logged); a
// file without a row keeps its map to itself. False (error pending) when
// the row could not be written.
bool write_map_row(Database *db, uint32_t dbspace, a_page_bit_map *map) {
    std::vector<uint8_t> text;
    if (!map_text(map, &text)) return false;
    // A database without the files table keeps its maps to itself too.
    a_request_error_state saved;
    req_save_error(&saved);
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSFILE);
    if (!c) {
        req_restore_error(&saved);
        return true;
    }
    catcur_set_key(c, SYSFILE_FILE_ID, dbspace);
    bool ok = true;
    if (catcur_fetch_next(c) == 1) {
        ok = catcur_set_column_bytes(c, SYSFILE_LOB_MAP, text.data(), uint32_t(text.size())) != 0;
        if (ok) ok = catcur_update_row(c, 0, 0) != 0;
    }
    catcur_free(c);
    return ok && !err_pending();
}

}  // namespace

a_page_bit_map *cat_dbspace_lob_map(Database *db, uint32_t dbspace) {
    IDatabaseFile *file = mapped_file(db, dbspace);
    if (!file) return nullptr;
    std::lock_guard<std::mutex> hold(g_map_making);
    if (file->lob_map) return file->lob_map;
    a_page_bit_map *map = db->CreateFileBitMap(dbspace);
    if (!map) return nullptr;
    // The stored map, when the row keeps one; reading it raises nothing.
    a_request_error_state saved;
    req_save_error(&saved);
    bool ok = true;
    if (a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSFILE)) {
        catcur_set_key(c, SYSFILE_FILE_ID, dbspace);
        if (catcur_fetch_next(c) == 1 && !catcur_is_null(c, SYSFILE_LOB_MAP)) {
            uint32_t length = 0;
            const uint8_t *bytes = catcur_get_bytes(c, SYSFILE_LOB_MAP, &length);
            UTBufIStream in(bytes, length);
            ok = bytes && map->LoadFromStream(&in);
        }
        catcur_free(c);
    }
    req_restore_error(&saved);
    if (!ok) {
        map->DeleteThis();
        return nullptr;
    }
    file->lob_map = map;
    return map;
}

bool cat_save_dbspace_maps(Database *db, bool skip_writes) {
    if (!db || skip_writes) return true;
    bool ok = true;
    for (uint32_t dbspace = 0; dbspace < DBSPACE_TEMP; ++dbspace) {
        IDatabaseFile *file = mapped_file(db, dbspace);
        if (!file) continue;
        const uint8_t flags = file->map_flags();
        if ((flags & DBF_MAP_LOB_CHANGED) && file->lob_map) {
            // Cleared first: a change made while the row is written marks
            // the map again for the next checkpoint.
            file->change_map_flags(0, DBF_MAP_LOB_CHANGED);
            if (!write_map_row(db, dbspace, file->lob_map)) {
                file->change_map_flags(DBF_MAP_LOB_CHANGED, 0);
                ok = false;
            }
        }
        if (flags & DBF_MAP_PENDING_STEP) {
            if (file->RunPendingStep())
                file->change_map_flags(0, DBF_MAP_PENDING_STEP);
            else
                ok = false;
        }
    }
    return ok;
}
