// The cleaning operations of a database's cleanable-page sets.
#include "engine/server/page_cleaning.h"

#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/cleanable_set.h"
#include "engine/store/db_page.h"
#include "engine/store/page_cache.h"
#include "engine/table/row_ops.h"
#include "engine/txn/version_manager.h"

namespace {

enum : uint32_t { SCHEMA_SHARED = 0x20000 };

Database *db_of(void *user) { return static_cast<Database *>(user); }

// A table page goes to table storage's cleaner, with the table found under
// a shared schema lock only when the lock is free now (a table being
// dropped or changed keeps its page in no set: its rows go with it).
CacheInfo *clean_page(void *user, CacheInfo *entry, uint8_t usage, uint32_t owner) {
    if (usage != PAGE_USAGE_TABLE) return entry;
    Database *db = db_of(user);
    const bool had_error = err_pending();
    TableDef *t = cat_find_table(db, owner, SCHEMA_SHARED, true, true);
    if (!t) {
        if (!had_error && err_pending()) err_clear();
        return entry;
    }
    entry = tbl_clean_page(t, entry);
    t->Release();
    if (!had_error && err_pending()) err_clear();
    return entry;
}

// Only a page no running transaction's snapshot can have seen before its
// last change is cleaned: the deferred rows on it are there for such
// readers.
bool older_than_oldest(void *user, CacheInfo *entry) {
    Database *db = db_of(user);
    if (!db->version_manager) return true;
    return cache_page_mod_counter(entry) < vm_oldest_active_sequence(db->version_manager);
}

bool stopping(void *user) {
    const int s = db_of(user)->State();
    return s == DB_STATE_STOP_ASKED || s == DB_STATE_STOPPING;
}

void count(void *user, bool added, int32_t delta) {
    db_of(user)->AddToCounter(added ? DBC_CLEANABLE_ADDED : DBC_CLEANABLE_CLEANED, delta);
}

}  // namespace

void db_install_page_cleaning(Database *db) {
    CleanableOps ops;
    ops.clean_page = clean_page;
    ops.older_than_oldest = older_than_oldest;
    ops.stopping = stopping;
    ops.count = count;
    ops.user = db;
    cleanable_install(db, ops);
}
