// The users a database has met: one UserDef per user, cached in the
// database's user list and filled on demand from the catalog's user and
// authority tables, reached through a small interface the database's
// catalog implements (UserDatabase).
//
// A user holds its id, name, catalog object id, authorities, group ids and
// the stored hash of its password; the clear password only while a
// connection must pass it on, in pages outside the heaps and core dumps. References
// are counted for the callers' bookkeeping; the cache owns every UserDef and
// frees them only with the list (user_cache_free_all).
//
// Locks: the database's user-list lock (a task read/write lock) guards the
// list; lookups take it shared and upgrade to add a user, looking again when
// the upgrade had to let go of the lock. A user's own lock guards its
// password hash. Counts change atomically.
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/values/engine_support.h"
#include "utils/tasking/rwlock.h"

enum : uint16_t { HEAP_TAG_USER_DEF = 584 };
enum : uint32_t {
    USER_AUTH_DBA = 0x1,
    USER_AUTH_RESOURCE = 0x4,
    USER_AUTH_GROUP = 0x10,
    USER_AUTH_PUBLISH = 0x40,
    USER_AUTH_REMOTE_DBA = 0x80,
    USER_AUTH_BACKUP = 0x100,
    USER_AUTH_VALIDATE = 0x200,
    // Asked of HasAuthority, always granted.
    USER_AUTH_ANY = 0x2,
    USER_ID_SYS = 0,
    USER_ID_DBA = 1,
    // The group every user of a new database is made a member of.
    USER_ID_PUBLIC = 2,
    // SQLCODE -140: no such user.
    ERR_UNKNOWN_USER = 650,
};

class UserDef;

extern const a_interface_id kIUserDefId;  // D04DCBDD-94A6-11D0-BB3A-0080C789E383, 4

// The permission layer's three tests, asked on a user's behalf. Until the
// layer installs itself (user_set_permission_layer) every test is refused:
// no right is granted unchecked.
class UserPermissionLayer {
public:
    virtual ~UserPermissionLayer() = default;
    // A database-wide permission (the layer's permission code).
    virtual bool CheckPermission(const UserDef *user, uint32_t permission) = 0;
    // The rights on a catalog object (table, procedure, ...) of that kind.
    virtual bool CheckObjectPermission(const UserDef *user, uint32_t object_kind, uint64_t object_id,
                                       uint32_t rights) = 0;
    // The rights on one column of a table.
    virtual bool CheckColumnPermission(const UserDef *user, uint32_t table_id, uint32_t column_id, uint32_t rights) = 0;
};
// Installs the layer (none: every test refused); meant for start-up.
void user_set_permission_layer(UserPermissionLayer *layer);
// The layer installed, or null.
UserPermissionLayer *user_permission_layer();

// A row of the catalog's user table.
struct UserRow {
    uint32_t user_id;    // column 0
    uint64_t object_id;  // column 1
    const char *name;    // column 2, null when NULL
    uint32_t name_length;
    const uint8_t *password_hash;  // stored hash, null when the user has none
    uint32_t password_hash_length;
};

struct UserCache {
    TaskRwLock lock;
    UserDef *head;
};
void user_cache_init(UserCache *cache);
// Frees every cached user (the database is stopping; no lookups run).
void user_cache_free_all(UserCache *cache);

// What users need of their database and its catalog.
class UserDatabase {
public:
    virtual ~UserDatabase() = default;
    virtual UserCache *Users() = 0;
    // The database's name collation over at most 128 characters.
    virtual int CompareNames(const char *a, const char *b) = 0;
    virtual bool MinimalUserSet() = 0;
    virtual bool BeingCreated() = 0;
    // The user of the connection creating the database, or null.
    virtual const char *CreatorName() = 0;
    // Catalog reads: 1 with the row filled, 0 when there is no such row, -1
    // when no cursor could be opened. The row's texts stay valid until the
    // next read.
    virtual int ReadUserByName(const char *name, UserRow *row) = 0;
    virtual int ReadUserById(uint32_t user_id, UserRow *row) = 0;
    virtual int ReadUserByObjectId(uint64_t object_id, UserRow *row) = 0;
    // Every authority row (catalog table 63) of the user.
    virtual void ReadAuthorities(uint32_t user_id, void (*fn)(void *arg, const char *name, uint32_t length),
                                 void *arg) = 0;
    // The user id of the first authority row naming the authority.
    virtual bool FirstUserWithAuthority(const char *authority, uint32_t *user_id) = 0;
    // The groups the user belongs to (the permission layer's tables).
    virtual void ReadGroups(uint32_t user_id, std::vector<uint32_t> *groups) = 0;
    // The current connection's user, or null.
    virtual const UserDef *CurrentUser() = 0;
};

class UserDef {
public:
    // OVUnknown's and IUserDef's ids: the object with one more reference.
    bool QueryInterface(const void *interface_id, void **out);
    uint32_t AddRef();
    // The object stays in the cache at 0.
    uint32_t Release();
    uint32_t UserId() const { return user_id_; }
    const char *UserName() const { return name_; }
    uint64_t ObjectId() const { return object_id_; }
    uint32_t Authorities() const { return authorities_; }
    uint32_t References() const;
    // USER_AUTH_ANY always; for a user other than the current connection's
    // the catalog's authority rows decide, else the cached bits.
    bool HasAuthority(uint32_t bits) const;
    bool IsMemberOf(uint32_t group_id) const;
    const std::vector<uint32_t> &Groups() const { return groups_; }
    // The permission layer's tests with this user; false while none is
    // installed.
    bool CheckPermission(uint32_t permission) const;
    bool CheckObjectPermission(uint32_t object_kind, uint64_t object_id, uint32_t rights) const;
    bool CheckColumnPermission(uint32_t table_id, uint32_t column_id, uint32_t rights) const;

    // The stored hash: false without a size pointer or without a hash;
    // otherwise *size becomes its length, and the bytes are copied when out
    // is given and the size given was at least that length.
    bool GetPasswordHash(uint8_t *out, uint32_t *size);
    // Keeps a copy of the stored hash when none is held yet.
    void SetPasswordHash(const uint8_t *hash, uint32_t length);
    // Wipes and frees the held hash.
    void ClearPasswordHash();
    // Checks a password against the held hash; false without one.
    bool VerifyPassword(const char *password);

    // The clear password, held only while a connection must pass it on (to
    // a remote server). It lives in pages of its own outside the engine
    // heaps, left out of core dumps and locked in memory where the system
    // allows, so neither a cache dump nor a core file holds it, and it is
    // wiped when cleared or when the user goes.
    // SetPassword keeps a copy when none is held (checked under the lock).
    void SetPassword(const char *password, uint32_t length);
    // False without a size pointer or without a password; otherwise *size
    // becomes its length, and the password and a NUL are copied when out is
    // given and the size given was at least the length + 1.
    bool GetPassword(char *out, uint32_t *size);
    void ClearPassword();

    uint32_t AddUse();
    uint32_t DropUse();
    bool IsUnused() const;

private:
    friend UserDef *user_create(UserDatabase *db, const UserRow *row, const char *name);
    friend void user_cache_free_all(UserCache *cache);
    UserDef() = default;
    ~UserDef();
    void Init();

    TaskRwLock lock_;
    UserDatabase *db_ = nullptr;

public:
    UserDef *next = nullptr;

private:
    uint32_t authorities_ = 0;
    std::vector<uint32_t> groups_;
    uint32_t user_id_ = 0;
    char *name_ = nullptr;
    uint64_t object_id_ = 0;
    uint32_t refs_ = 0;
    uint32_t uses_ = 0;
    uint8_t *password_hash_ = nullptr;
    uint32_t password_hash_length_ = 0;
    char *password_ = nullptr;  // secret pages (see SetPassword)
    uint32_t password_length_ = 0;
};

// Makes a user from a catalog row (or from the name alone: the minimal
// user set, or the creator of a database being created) and pushes it on
// the list; the caller holds the list exclusively. Count 1.
UserDef *user_create(UserDatabase *db, const UserRow *row, const char *name);

// The current request's database as its users' catalog, answered by the
// resolver the database layer installs (none: no current database, and the
// lookups on the current database below find nobody).
typedef UserDatabase *(*a_user_database_resolver)();
void user_set_database_resolver(a_user_database_resolver resolver);
// The resolver installed, or null.
a_user_database_resolver user_database_resolver();
UserDatabase *user_current_database();

// Lookups answer the user with one more reference, or false and none.
bool FindUserByName(UserDatabase *db, const char *name, UserDef **out);
bool FindUserById(UserDatabase *db, uint32_t user_id, UserDef **out);
bool user_find_by_object_id(UserDatabase *db, uint64_t object_id, UserDef **out);
UserDef *user_find_by_name(UserDatabase *db, const char *name);
// As user_find_by_name; a missing user raises ERR_UNKNOWN_USER with the name.
UserDef *user_get_by_name(UserDatabase *db, const char *name);
UserDef *user_find_by_id(UserDatabase *db, uint32_t user_id);
// The same on the current database (user_current_database).
UserDef *user_find_by_name(const char *name);
UserDef *user_get_by_name(const char *name);
UserDef *user_find_by_id(uint32_t user_id);
UserDef *user_find_by_object_id_current(uint64_t object_id);
// The first cached user with a non-zero id and DBA, else the catalog's first
// DBA authority row's user (with one more reference); none when neither.
UserDef *user_first_dba(UserDatabase *db);
bool user_publisher_id(UserDatabase *db, uint32_t *user_id);
// The name cut to size - 1 bytes and NUL-terminated; empty when no such user.
void user_name_by_id(UserDatabase *db, uint32_t user_id, char *buffer, uint32_t size);

// The authority table: names by bit, walked in table order.
const char *user_authority_name(uint32_t bit);
// The first entry's bit for 0, else the bit after the given one; 0 (with no
// name) at the end and for a bit not in the table.
uint32_t user_authority_next(uint32_t bit, const char **name);
