// The catalog's answers to the unparser's owner lookups.
#include "engine/catalog/unparse_owners.h"

#include <string.h>

#include "engine/catalog/name_cache.h"
#include "engine/parser/unparser.h"
#include "engine/request/connection.h"
#include "engine/store/heap.h"
#include "engine/values/user_def.h"

namespace {

constexpr size_t OWNER_NAME_MAX = 128;

void copy_owner(const char *name, char *owner) {
    size_t n = strnlen(name, OWNER_NAME_MAX);
    memcpy(owner, name, n);
    owner[n] = '\0';
}

// The name finds a table of this database for the connection's user and
// the groups the user belongs to. A name qualified by a server or another
// database names no table of ours. The three switches let views,
// materialized views and temporary tables be found (a statement that acts
// on a table's rows names no view; one that drops or refreshes a schema
// object names no temporary table).
bool table_owner(Connection *connection, const char *server, const char *database, const char *name, bool views,
                 bool materialized_views, bool temporary_tables, char *owner) {
    if (server != nullptr || database != nullptr || connection->user_id < 0) return false;
    uintptr_t heap = 0;
    heap_create(&heap, HEAP_KIND_PLAIN);
    a_table_lookup_switches switches;
    switches.views = views;
    switches.materialized_views = materialized_views;
    switches.temporary_tables = temporary_tables;
    char *found = cat_table_owner_name(uint32_t(connection->user_id), name, reinterpret_cast<const void *>(heap),
                                       switches);
    if (found != nullptr) copy_owner(found, owner);
    heap_destroy(&heap);
    return found != nullptr;
}

// The user permissions are checked against is the connection's own user.
bool authority_user(Connection *connection, char *owner) {
    if (connection->user_id < 0) return false;
    UserDef *user = user_find_by_id(uint32_t(connection->user_id));
    if (user == nullptr) return false;
    const char *name = user->UserName();
    if (name != nullptr) copy_owner(name, owner);
    user->Release();
    return name != nullptr;
}

}  // namespace

void cat_install_owner_lookups() { pa_set_owner_lookups(table_owner, authority_user); }
