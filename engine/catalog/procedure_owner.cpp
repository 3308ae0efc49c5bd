// The owner of a procedure or function name for a user.
#include "engine/catalog/procedure_owner.h"

#include <string.h>

#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/store/heap.h"
#include "engine/txn/worker_bind.h"
#include "engine/values/user_def.h"

namespace {

// Answers which user owns a procedure name by scanning the procedure catalog rows of the current
// database. The scan gathers the creator ids of all rows with that name, and the lookup then tests
// the named owner, or else the user and after that the user's groups, against them. The database
// is the worker's own or, failing that, the one of the current connection's lock owner. The name
// found is returned as a copy in the caller's heap.
Database *procedure_database() {
    if (Database *db = wrk_current_database()) return db;
    Connection *c = conn_current();
    c = c != nullptr ? conn_lock_owner(c) : nullptr;
    return c != nullptr ? c->database : nullptr;
}

// The creators of the procedures named so, in row order.
std::vector<int32_t> creators_of(Database *db, const char *name) {
    std::vector<int32_t> found;
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSPROCEDURE);
    // A catalog that cannot be opened gives an empty list, which callers treat like a name nobody
    // owns.
    if (c == nullptr) return found;
    while (catcur_fetch_next(c)) {
        if (catcur_is_null(c, SYSPROC_PROC_NAME)) continue;
        if (db_compare_names(catcur_get_cstring(c, SYSPROC_PROC_NAME), name, db) != 0) continue;
        // One creator may appear more than once; this does no harm, as the list is only searched
        // for membership.
        found.push_back(int32_t(catcur_get_int(c, SYSPROC_CREATOR)));
    }
    catcur_free(c);
    return found;
}

bool has(const std::vector<int32_t> &ids, int32_t id) {
    for (int32_t i : ids)
        if (i == id) return true;
    return false;
}

char *copy_user_name(uint32_t user_id, const void *heap_owner) {
    UserDef *owner = user_find_by_id(user_id);
    if (owner == nullptr) return nullptr;
    const char *owner_name = owner->UserName();
    const size_t n = owner_name != nullptr ? strlen(owner_name) : 0;
    // The copy is made before Release, while the user object is still held. A user without a name
    // gives an empty string, and null is kept for an unknown user.
    char *copy = static_cast<char *>(heap_alloc(heap_owner, HEAP_TAG_MISC, n + 1));
    if (n) memcpy(copy, owner_name, n);
    copy[n] = '\0';
    owner->Release();
    return copy;
}

}  // namespace

char *cat_procedure_owner_name(uint32_t user_id, const char *owner, const char *name, const void *heap_owner) {
    Database *db = procedure_database();
    if (db == nullptr || name == nullptr || *name == '\0') return nullptr;
    if (owner != nullptr) {
        UserDef *named = user_find_by_name(owner);
        if (named == nullptr) return nullptr;
        const uint32_t owner_id = named->UserId();
        named->Release();
        // The owner's stored name is returned, not the caller's spelling of it.
        return has(creators_of(db, name), int32_t(owner_id)) ? copy_user_name(owner_id, heap_owner) : nullptr;
    }
    UserDef *user = user_find_by_id(user_id);
    if (user == nullptr) return nullptr;
    std::vector<uint32_t> groups = user->Groups();
    user->Release();
    const std::vector<int32_t> creators = creators_of(db, name);
    // The user's own procedure wins before any group is looked at, so ownership by several groups
    // matters only when the user has none.
    if (has(creators, int32_t(user_id))) return copy_user_name(user_id, heap_owner);
    int32_t by_group = -1;
    for (uint32_t g : groups) {
        if (!has(creators, int32_t(g))) continue;
        // With groups 5 and 7 both among the creators, 5 is remembered first and 7 then ends the
        // search with null, so the order of the groups never decides the owner.
        if (by_group != -1) return nullptr;  // two groups own one
        by_group = int32_t(g);
    }
    return by_group != -1 ? copy_user_name(uint32_t(by_group), heap_owner) : nullptr;
}
