// The users' catalog of a database and the permission layer over its grant
// rows, as engine/values/user_def.h asks for them.
//
// `a_catalog_users` answers the user lookups of UserDef from the
// database's own catalog tables: ISYSUSER (users), ISYSUSERAUTHORITY
// (authorities by name), ISYSGROUP (memberships). One per database, kept by
// its catalog services object (cat_catalog_users) and freed with it; it
// owns the database's cache of UserDef objects.
//
// The permission layer answers the table and column privileges of a user
// from ISYSTABLEPERM and ISYSCOLPERM, and EXECUTE of a procedure from
// ISYSPROCPERM. It reads the rows on every question
// (no cache to go stale when rows change): the privileges held are those of
// every row whose grantee is the user or a group the user belongs to,
// directly or through other groups; those held with grant option come from
// the user's own rows only (a grant option is never inherited from a
// group). On a catalog table (id below 68) only SELECT is ever held.
//
// cat_install_user_catalog installs both for every database of the process
// (the database start calls it): the users' catalog of the current
// request's database and the layer, which reads that same database.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "engine/values/user_def.h"

class Database;

// Privilege bits of table privileges in the order of ISYSTABLEPERM's letter
// columns (selectauth .. referenceauth).
enum : uint32_t {
    CAT_PRIV_SELECT = 0x01,
    CAT_PRIV_INSERT = 0x02,
    CAT_PRIV_DELETE = 0x04,
    CAT_PRIV_UPDATE = 0x08,
    CAT_PRIV_REFERENCES = 0x10,
    CAT_PRIV_ALTER = 0x20,
    CAT_PRIV_UPDATE_COLUMNS = 0x40,
    // The object kinds of CheckObjectPermission: tables (the privilege bits
    // above) and procedures (CAT_PRIV_EXECUTE).
    CAT_OBJECT_KIND_TABLE = 1,
    CAT_OBJECT_KIND_PROCEDURE = 2,
    CAT_PRIV_EXECUTE = 0x01,
};

class a_catalog_users final : public UserDatabase {
public:
    explicit a_catalog_users(Database *db);
    ~a_catalog_users() override;
    a_catalog_users(const a_catalog_users &) = delete;
    a_catalog_users &operator=(const a_catalog_users &) = delete;

    UserCache *Users() override { return &cache_; }
    int CompareNames(const char *a, const char *b) override;
    bool MinimalUserSet() override { return false; }
    // While the catalog is not yet open (a database being created).
    bool BeingCreated() override;
    const char *CreatorName() override { return nullptr; }
    // The row's texts live in this object until the next read; the user
    // lookups read only while they hold the cache exclusively.
    int ReadUserByName(const char *name, UserRow *row) override;
    int ReadUserById(uint32_t user_id, UserRow *row) override;
    int ReadUserByObjectId(uint64_t object_id, UserRow *row) override;
    void ReadAuthorities(uint32_t user_id, void (*fn)(void *arg, const char *name, uint32_t length),
                         void *arg) override;
    bool FirstUserWithAuthority(const char *authority, uint32_t *user_id) override;
    // The groups the user belongs to directly (ISYSGROUP rows naming it as
    // member), in row order.
    void ReadGroups(uint32_t user_id, std::vector<uint32_t> *groups) override;
    // None: every user's authorities are read from the rows when asked, so
    // a change of them shows at once.
    const UserDef *CurrentUser() override { return nullptr; }

    Database *database() const { return db_; }

private:
    enum class Key { kName, kId, kObjectId };
    int ReadUser(Key key, const char *name, uint64_t id, UserRow *row);

    Database *db_;
    UserCache cache_;
    std::string name_;
    std::vector<uint8_t> hash_;
};

// The users' catalog of the database (made on first use; none without a
// database or once its services are gone).
a_catalog_users *cat_catalog_users(Database *db);

// The user and every group it belongs to, directly or through other groups
// (each once, the user first, then depth first in row order).
std::vector<uint32_t> cat_user_group_closure(Database *db, uint32_t user_id);

// The table privileges the grantees hold on the table: the bits of their
// ISYSTABLEPERM rows (*held) and those held with grant option (*grantable);
// on a catalog table only SELECT. Column grants: the bits of their
// ISYSCOLPERM rows for the column.
void cat_table_privileges(Database *db, const std::vector<uint32_t> &grantees, uint32_t table_id, uint32_t *held,
                          uint32_t *grantable);
void cat_column_privileges(Database *db, const std::vector<uint32_t> &grantees, uint32_t table_id, uint32_t column_id,
                           uint32_t *held, uint32_t *grantable);

// Whether one of the grantees holds EXECUTE on the procedure (an
// ISYSPROCPERM row).
bool cat_procedure_executable(Database *db, const std::vector<uint32_t> &grantees, uint32_t proc_id);

// The permission layer over the grant rows (one for the process).
UserPermissionLayer *cat_permission_layer();

// Installs the users' catalog resolver and the permission layer (the
// database start; repeating it changes nothing).
void cat_install_user_catalog();
