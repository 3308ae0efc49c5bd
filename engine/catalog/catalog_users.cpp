// The users' catalog of a database and the permission layer over its grant
// rows (see catalog_users.h).
#include "engine/catalog/catalog_users.h"

#include <string.h>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_support.h"
#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"

namespace {

// ISYSTABLEPERM's letter columns in table order, with their privilege bits.
struct LetterColumn {
    uint32_t column;
    uint32_t bit;
};
// Each letter column is paired with its bit explicitly because position does not give the bit:
// ALTER comes before REFERENCES here, yet its bit 0x20 is the higher of the two (REFERENCES is
// 0x10).
constexpr LetterColumn kLetterColumns[] = {
    {SYSTABLEPERM_SELECTAUTH, CAT_PRIV_SELECT},       {SYSTABLEPERM_INSERTAUTH, CAT_PRIV_INSERT},
    {SYSTABLEPERM_DELETEAUTH, CAT_PRIV_DELETE},       {SYSTABLEPERM_UPDATEAUTH, CAT_PRIV_UPDATE},
    {SYSTABLEPERM_UPDATECOLS, CAT_PRIV_UPDATE_COLUMNS}, {SYSTABLEPERM_ALTERAUTH, CAT_PRIV_ALTER},
    {SYSTABLEPERM_REFERENCEAUTH, CAT_PRIV_REFERENCES},
};

bool contains(const std::vector<uint32_t> &ids, uint32_t id) {
    for (uint32_t x : ids)
        if (x == id) return true;
    return false;
}

// Appends the user before reading its groups, so a membership that leads back to it finds it in
// the list and stops. If user 5 is in groups 7 and 9, and 7 is also in 9, the list becomes 5, 7,
// 9, and the second visit to 9 returns at once.
void add_closure(Database *db, uint32_t user_id, std::vector<uint32_t> *out) {
    if (contains(*out, user_id)) return;  // each once: a cycle ends here
    out->push_back(user_id);
    a_catalog_users *users = cat_catalog_users(db);
    if (users == nullptr) return;
    std::vector<uint32_t> groups;
    // ReadGroups frees its cursor before returning, so the recursion below holds no cursor open,
    // however deep the groups nest.
    users->ReadGroups(user_id, &groups);
    for (uint32_t g : groups) add_closure(db, g, out);
}

Database *current_database() {
    Connection *c = conn_current();
    return c != nullptr ? c->database : nullptr;
}

// The grantees a question is asked for: the user and its groups, or the
// user alone when some privilege must be held with grant option.
std::vector<uint32_t> grantees_of(Database *db, const UserDef *user, uint32_t grant) {
    if (grant != 0) return {user->UserId()};
    return cat_user_group_closure(db, user->UserId());
}

// The low 16 bits of rights are the privileges asked for, the high 16 bits those needed with grant
// option. Rights 0x00010009 ask for SELECT and UPDATE, with SELECT grantable: held 0x09 with
// grantable 0x01 passes, while held 0x01 fails on the missing 0x08. The update-columns bit is
// masked out of both halves, so it does not decide the answer.
bool holds(uint32_t rights, uint32_t held, uint32_t grantable) {
    const uint32_t asked = rights & 0xFFFF & ~uint32_t(CAT_PRIV_UPDATE_COLUMNS);
    const uint32_t with_grant = (rights >> 16) & ~uint32_t(CAT_PRIV_UPDATE_COLUMNS);
    return (asked & ~held) == 0 && (with_grant & ~grantable) == 0;
}

// Has no fields of its own, so a single instance serves the process; the database is taken from
// the current connection on each call.
class GrantRowPermissions final : public UserPermissionLayer {
public:
    // Answered by the user object from its authorities; the grant rows are not read here.
    bool CheckPermission(const UserDef *user, uint32_t permission) override {
        return user != nullptr && user->HasAuthority(permission);
    }
    bool CheckObjectPermission(const UserDef *user, uint32_t object_kind, uint64_t object_id,
                               uint32_t rights) override {
        Database *db = current_database();
        // Grant rows are looked up by 32-bit ids. Without the range test, object id 0x100000005
        // would be cut to 5 and answered with the grants of object 5.
        if (user == nullptr || db == nullptr || object_id > 0xFFFFFFFFu) return false;
        // The kind has to be settled first, because CAT_PRIV_EXECUTE and CAT_PRIV_SELECT are the
        // same bit, 0x01. The low half must be exactly EXECUTE; any further bit makes the answer
        // false. Grants to the user's groups count.
        if (object_kind == CAT_OBJECT_KIND_PROCEDURE)
            // EXECUTE is held or not; there is no grant option of it.
            return (rights & 0xFFFF) == CAT_PRIV_EXECUTE && (rights >> 16) == 0 &&
                   cat_procedure_executable(db, cat_user_group_closure(db, user->UserId()), uint32_t(object_id));
        if (object_kind != CAT_OBJECT_KIND_TABLE) return false;
        uint32_t held = 0, grantable = 0;
        // Any bit in the high half narrows the whole question to the user's own rows. For rights
        // 0x00010008, UPDATE must then come from the user's own rows as well, even though it is
        // asked for without grant option.
        cat_table_privileges(db, grantees_of(db, user, rights >> 16), uint32_t(object_id), &held, &grantable);
        return holds(rights, held, grantable);
    }
    // Looks at the column rows alone; a privilege granted on the whole table does not show in this
    // answer and has to be asked for through CheckObjectPermission.
    bool CheckColumnPermission(const UserDef *user, uint32_t table_id, uint32_t column_id, uint32_t rights) override {
        Database *db = current_database();
        if (user == nullptr || db == nullptr) return false;
        uint32_t held = 0, grantable = 0;
        cat_column_privileges(db, grantees_of(db, user, rights >> 16), table_id, column_id, &held, &grantable);
        return holds(rights, held, grantable);
    }
};

GrantRowPermissions g_layer;

// Resolver installed for the user lookups. It answers null when there is no current connection, no
// database on it, or no catalog services, since each step passes the null on.
UserDatabase *current_users() { return cat_catalog_users(current_database()); }

}  // namespace

a_catalog_users::a_catalog_users(Database *db) : db_(db) { user_cache_init(&cache_); }

a_catalog_users::~a_catalog_users() { user_cache_free_all(&cache_); }

int a_catalog_users::CompareNames(const char *a, const char *b) { return db_compare_names(a, b, db_); }

bool a_catalog_users::BeingCreated() { return (db_->catalog.state_bits & CAT_STATE_CATALOG_READY) == 0; }

// Shared scan behind the three lookups: 1 when a row was found and copied into *row, 0 when none
// matches, -1 when the cursor could not be had. *row is written only on a match, and the first
// matching row ends the scan.
int a_catalog_users::ReadUser(Key key, const char *name, uint64_t id, UserRow *row) {
    a_catalog_cursor *c = cat_catalog_cursor(db_, CATID_ISYSUSER);
    if (c == nullptr) return -1;
    // Only the user id is given to the cursor as a key; lookups by name and by object id compare
    // row after row. The loop checks the id again even for the keyed case.
    if (key == Key::kId) catcur_set_key(c, SYSUSER_USER_ID, uint32_t(id));
    int found = 0;
    while (found == 0 && catcur_fetch_next(c) == 1) {
        // Inside this switch, continue goes on to the next row, while break leaves just the switch
        // and accepts the current row.
        switch (key) {
        case Key::kName:
            // A NULL name matches nothing, not even an empty name; the test comes first so that
            // the text is fetched only when there is one.
            if (catcur_is_null(c, SYSUSER_USER_NAME) ||
                CompareNames(catcur_get_cstring(c, SYSUSER_USER_NAME), name) != 0)
                continue;
            break;
        case Key::kId:
            if (catcur_get_int(c, SYSUSER_USER_ID) != uint32_t(id)) continue;
            break;
        case Key::kObjectId:
            if (uint64_t(catcur_get_int64(c, SYSUSER_OBJECT_ID)) != id) continue;
            break;
        }
        found = 1;
        row->user_id = catcur_get_int(c, SYSUSER_USER_ID);
        row->object_id = uint64_t(catcur_get_int64(c, SYSUSER_OBJECT_ID));
        // The text is copied because the cursor is freed before the caller sees the row; row->name
        // then points into name_.
        name_ = catcur_is_null(c, SYSUSER_USER_NAME) ? "" : catcur_get_cstring(c, SYSUSER_USER_NAME);
        row->name = name_.c_str();
        row->name_length = uint32_t(name_.size());
        // Cleared for each match, so that a user with a NULL password does not show the hash of
        // the user read before.
        hash_.clear();
        if (!catcur_is_null(c, SYSUSER_PASSWORD)) {
            uint32_t length = 0;
            const uint8_t *bytes = catcur_get_bytes(c, SYSUSER_PASSWORD, &length);
            if (bytes != nullptr) hash_.assign(bytes, bytes + length);
        }
        // A NULL password and an empty one look the same to the caller: null pointer, length 0.
        row->password_hash = hash_.empty() ? nullptr : hash_.data();
        row->password_hash_length = uint32_t(hash_.size());
    }
    catcur_free(c);
    return found;
}

int a_catalog_users::ReadUserByName(const char *name, UserRow *row) {
    if (name == nullptr) return 0;
    return ReadUser(Key::kName, name, 0, row);
}

int a_catalog_users::ReadUserById(uint32_t user_id, UserRow *row) { return ReadUser(Key::kId, nullptr, user_id, row); }

int a_catalog_users::ReadUserByObjectId(uint64_t object_id, UserRow *row) {
    return ReadUser(Key::kObjectId, nullptr, object_id, row);
}

void a_catalog_users::ReadAuthorities(uint32_t user_id, void (*fn)(void *arg, const char *name, uint32_t length),
                                      void *arg) {
    a_catalog_cursor *c = cat_catalog_cursor(db_, CATID_ISYSUSERAUTHORITY);
    if (c == nullptr) return;
    catcur_set_key(c, SYSUSERAUTHORITY_USER_ID, user_id);
    // Names are copied out here since the cursor that supplies their text is gone by the time the
    // callback runs.
    std::vector<std::string> names;
    while (catcur_fetch_next(c) == 1) {
        if (catcur_get_int(c, SYSUSERAUTHORITY_USER_ID) != user_id || catcur_is_null(c, SYSUSERAUTHORITY_AUTH))
            continue;
        names.emplace_back(catcur_get_cstring(c, SYSUSERAUTHORITY_AUTH));
    }
    catcur_free(c);
    // The callback runs with no cursor open.
    for (const std::string &n : names) fn(arg, n.c_str(), uint32_t(n.size()));
}

// Answers the lowest user id holding the authority, whatever the row order: rows for users 9, 4
// and 7 give 4. That takes a full pass over the table, as no key is set and a later row may hold a
// lower id.
bool a_catalog_users::FirstUserWithAuthority(const char *authority, uint32_t *user_id) {
    if (authority == nullptr) return false;
    a_catalog_cursor *c = cat_catalog_cursor(db_, CATID_ISYSUSERAUTHORITY);
    if (c == nullptr) return false;
    bool found = false;
    uint32_t best = 0;
    while (catcur_fetch_next(c) == 1) {
        if (catcur_is_null(c, SYSUSERAUTHORITY_AUTH) ||
            CompareNames(catcur_get_cstring(c, SYSUSERAUTHORITY_AUTH), authority) != 0)
            continue;
        const uint32_t id = catcur_get_int(c, SYSUSERAUTHORITY_USER_ID);
        // The found test lets the first match replace the starting 0, which would otherwise be
        // lower than any real id.
        if (!found || id < best) best = id;
        found = true;
    }
    catcur_free(c);
    // *user_id stays untouched when nobody holds the authority; callers must look at the result
    // first.
    if (found && user_id != nullptr) *user_id = best;
    return found;
}

void a_catalog_users::ReadGroups(uint32_t user_id, std::vector<uint32_t> *groups) {
    groups->clear();
    a_catalog_cursor *c = cat_catalog_cursor(db_, CATID_ISYSGROUP);
    if (c == nullptr) return;
    catcur_set_key(c, SYSGROUP_GROUP_MEMBER, user_id);
    while (catcur_fetch_next(c) == 1) {
        if (catcur_get_int(c, SYSGROUP_GROUP_MEMBER) != user_id) continue;
        const uint32_t g = catcur_get_int(c, SYSGROUP_GROUP_ID);
        // Several rows may name the same group for a member; the group is listed once.
        if (!contains(*groups, g)) groups->push_back(g);
    }
    catcur_free(c);
}

a_catalog_users *cat_catalog_users(Database *db) {
    if (db == nullptr) return nullptr;
    ORVACatalogSupport *services = cat_catalog_services(db);
    return services != nullptr ? services->Users() : nullptr;
}

// The result has at least one entry: the user itself goes in before the catalog is consulted, even
// when there is no database to read groups from.
std::vector<uint32_t> cat_user_group_closure(Database *db, uint32_t user_id) {
    std::vector<uint32_t> out;
    add_closure(db, user_id, &out);
    return out;
}

// Adds up the rows of all the grantees. A group's row with SELECT 'Y' and the user's own row with
// UPDATE 'G' give held 0x09 and grantable 0x08. Both results are zeroed before the cursor is
// opened, so a failure to open it reads as no privileges.
void cat_table_privileges(Database *db, const std::vector<uint32_t> &grantees, uint32_t table_id, uint32_t *held,
                          uint32_t *grantable) {
    *held = 0;
    *grantable = 0;
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSTABLEPERM);
    if (c == nullptr) return;
    catcur_set_key(c, SYSTABLEPERM_STABLE_ID, table_id);
    while (catcur_fetch_next(c) == 1) {
        if (catcur_get_int(c, SYSTABLEPERM_STABLE_ID) != table_id ||
            !contains(grantees, catcur_get_int(c, SYSTABLEPERM_GRANTEE)))
            continue;
        for (const LetterColumn &l : kLetterColumns) {
            // A letter of 0 or N means not granted, G means held with grant option, and any other
            // letter, such as Y, means held without it.
            const uint8_t letter = catcur_get_flag(c, l.column);
            if (letter == 0 || letter == 'N' || letter == 'n') continue;
            *held |= l.bit;
            if (letter == 'G' || letter == 'g') *grantable |= l.bit;
        }
    }
    catcur_free(c);
    // Applied after the rows are added up, so whatever they say, a held value of 0x0F on a catalog
    // table comes out as 0x01.
    if (cat_is_system_table_id(table_id)) {
        *held &= CAT_PRIV_SELECT;
        *grantable &= CAT_PRIV_SELECT;
    }
}

void cat_column_privileges(Database *db, const std::vector<uint32_t> &grantees, uint32_t table_id, uint32_t column_id,
                           uint32_t *held, uint32_t *grantable) {
    *held = 0;
    *grantable = 0;
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSCOLPERM);
    if (c == nullptr) return;
    catcur_set_key(c, SYSCOLPERM_TABLE_ID, table_id);
    while (catcur_fetch_next(c) == 1) {
        if (catcur_get_int(c, SYSCOLPERM_TABLE_ID) != table_id ||
            catcur_get_int(c, SYSCOLPERM_COLUMN_ID) != column_id ||
            !contains(grantees, catcur_get_int(c, SYSCOLPERM_GRANTEE)))
            continue;
        // The column value is itself a privilege bit and is or-ed in directly. Going through
        // uint16_t first stops sign extension: a short of -32768 gives 0x8000, not 0xFFFF8000.
        const uint32_t bit = uint32_t(uint16_t(catcur_get_short(c, SYSCOLPERM_PRIVILEGE_TYPE)));
        *held |= bit;
        const uint8_t g = catcur_get_flag(c, SYSCOLPERM_IS_GRANTABLE);
        if (g == 'Y' || g == 'y') *grantable |= bit;
    }
    catcur_free(c);
    if (cat_is_system_table_id(table_id)) {
        *held &= CAT_PRIV_SELECT;
        *grantable &= CAT_PRIV_SELECT;
    }
}

// The mere presence of a row for the procedure and one of the grantees is the grant, so there is
// no letter to read and the first match ends the loop.
bool cat_procedure_executable(Database *db, const std::vector<uint32_t> &grantees, uint32_t proc_id) {
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSPROCPERM);
    if (c == nullptr) return false;
    catcur_set_key(c, SYSPROCPERM_PROC_ID, proc_id);
    bool found = false;
    while (!found && catcur_fetch_next(c) == 1)
        found = catcur_get_int(c, SYSPROCPERM_PROC_ID) == proc_id &&
                contains(grantees, catcur_get_int(c, SYSPROCPERM_GRANTEE));
    catcur_free(c);
    return found;
}

UserPermissionLayer *cat_permission_layer() { return &g_layer; }

void cat_install_user_catalog() {
    user_set_database_resolver(current_users);
    user_set_permission_layer(&g_layer);
}
