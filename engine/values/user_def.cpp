// Users of a database (see user_def.h).
#include "engine/values/user_def.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "engine/values/password_hash.h"
#include "utils/containers/mem_alloc.h"

namespace {

struct AuthorityEntry {
    uint32_t bit;
    const char *name;
};
const AuthorityEntry kAuthorities[] = {
    {USER_AUTH_DBA, "DBA"},
    {USER_AUTH_GROUP, "GROUP"},
    {USER_AUTH_RESOURCE, "RESOURCE"},
    {USER_AUTH_BACKUP, "BACKUP"},
    {USER_AUTH_REMOTE_DBA, "REMOTE DBA"},
    {USER_AUTH_PUBLISH, "PUBLISH"},
    {USER_AUTH_VALIDATE, "VALIDATE"},
    {0, nullptr},
};

UserPermissionLayer *g_permissions = nullptr;  // written at start-up, read atomically

UserPermissionLayer *permissions() { return __atomic_load_n(&g_permissions, __ATOMIC_ACQUIRE); }

a_interface_id user_def_id() {
    a_interface_id id{};
    guid_parse("D04DCBDD-94A6-11D0-BB3A-0080C789E383", id.guid);
    id.version = 4;
    return id;
}

void wipe(void *p, size_t n) {
    volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
    while (n-- > 0) *b++ = 0;
}

// Pages for a secret: outside every engine heap (so no cache dump shows
// them), left out of core dumps and locked in memory where allowed.
size_t secret_span(size_t n) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

char *secret_alloc(size_t n) {
    size_t span = secret_span(n);
    void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, span, MADV_DONTDUMP);
    mlock(p, span);  // best effort: a limit only leaves it swappable
    return static_cast<char *>(p);
}

void secret_free(char *p, size_t n) {
    if (p == nullptr) return;
    size_t span = secret_span(n);
    wipe(p, span);
    munlock(p, span);
    munmap(p, span);
}

// Holds a shared or exclusive hold of a task lock for a scope.
struct RwHold {
    TaskRwLock *lock;
    explicit RwHold(TaskRwLock *l, bool exclusive) : lock(l) {
        if (exclusive)
            tsk_rwlock_exclusive(l);
        else
            tsk_rwlock_shared(l);
    }
    ~RwHold() { tsk_rwlock_release(lock); }
    RwHold(const RwHold &) = delete;
    RwHold &operator=(const RwHold &) = delete;
};

// The authority bits whose table names equal the row's names.
struct AuthorityScan {
    UserDatabase *db;
    uint32_t bits;
    uint32_t wanted;  // for a single-authority test
};

void add_authority(void *arg, const char *name, uint32_t length) {
    auto *scan = static_cast<AuthorityScan *>(arg);
    char text[130];
    uint32_t n = length < sizeof text - 1 ? length : uint32_t(sizeof text - 1);
    memcpy(text, name, n);
    text[n] = 0;
    for (const AuthorityEntry *e = kAuthorities; e->name != nullptr; ++e)
        if (scan->db->CompareNames(text, e->name) == 0) scan->bits |= e->bit;
}

}  // namespace

const a_interface_id kIUserDefId = user_def_id();

void user_set_permission_layer(UserPermissionLayer *layer) {
    __atomic_store_n(&g_permissions, layer, __ATOMIC_RELEASE);
}

UserPermissionLayer *user_permission_layer() { return __atomic_load_n(&g_permissions, __ATOMIC_ACQUIRE); }

// ---- the authority table ----

const char *user_authority_name(uint32_t bit) {
    for (const AuthorityEntry *e = kAuthorities; e->name != nullptr; ++e)
        if (e->bit == bit) return e->name;
    return nullptr;
}

uint32_t user_authority_next(uint32_t bit, const char **name) {
    const AuthorityEntry *e = kAuthorities;
    if (bit != 0) {
        while (e->name != nullptr && e->bit != bit) ++e;
        if (e->name != nullptr) ++e;
    }
    if (name != nullptr) *name = e->name;
    return e->bit;
}

// ---- UserDef ----

void UserDef::Init() {
    tsk_rwlock_init(&lock_);
    refs_ = 0;
    uses_ = 0;
}

UserDef::~UserDef() {
    ClearPassword();
    ClearPasswordHash();
    if (name_ != nullptr) heap_free(name_);
}

bool UserDef::QueryInterface(const void *interface_id, void **out) {
    if (out == nullptr) return false;
    if (!interface_id_equal(interface_id, kOVUnknownId) && !interface_id_equal(interface_id, kIUserDefId)) {
        *out = nullptr;
        return false;
    }
    AddRef();
    *out = this;
    return true;
}

bool UserDef::CheckPermission(uint32_t permission) const {
    UserPermissionLayer *layer = permissions();
    return layer != nullptr && layer->CheckPermission(this, permission);
}

bool UserDef::CheckObjectPermission(uint32_t object_kind, uint64_t object_id, uint32_t rights) const {
    UserPermissionLayer *layer = permissions();
    return layer != nullptr && layer->CheckObjectPermission(this, object_kind, object_id, rights);
}

bool UserDef::CheckColumnPermission(uint32_t table_id, uint32_t column_id, uint32_t rights) const {
    UserPermissionLayer *layer = permissions();
    return layer != nullptr && layer->CheckColumnPermission(this, table_id, column_id, rights);
}

uint32_t UserDef::AddRef() { return __atomic_add_fetch(&refs_, 1, __ATOMIC_SEQ_CST); }
uint32_t UserDef::Release() { return __atomic_sub_fetch(&refs_, 1, __ATOMIC_SEQ_CST); }
uint32_t UserDef::References() const { return __atomic_load_n(&refs_, __ATOMIC_SEQ_CST); }
uint32_t UserDef::AddUse() { return __atomic_add_fetch(&uses_, 1, __ATOMIC_SEQ_CST); }
uint32_t UserDef::DropUse() { return __atomic_sub_fetch(&uses_, 1, __ATOMIC_SEQ_CST); }
bool UserDef::IsUnused() const { return __atomic_load_n(&uses_, __ATOMIC_SEQ_CST) == 0; }

bool UserDef::HasAuthority(uint32_t bits) const {
    if (bits == USER_AUTH_ANY) return true;
    if (db_ != nullptr && db_->CurrentUser() != this) {
        const char *wanted = user_authority_name(bits);
        if (wanted == nullptr) return false;
        AuthorityScan scan{db_, 0, bits};
        db_->ReadAuthorities(user_id_, add_authority, &scan);
        return (scan.bits & bits) != 0;
    }
    return (authorities_ & bits) != 0;
}

bool UserDef::IsMemberOf(uint32_t group_id) const {
    for (uint32_t g : groups_)
        if (g == group_id) return true;
    return false;
}

bool UserDef::GetPasswordHash(uint8_t *out, uint32_t *size) {
    if (size == nullptr) return false;
    RwHold hold(&lock_, false);
    if (password_hash_ == nullptr) return false;
    uint32_t given = *size;
    *size = password_hash_length_;
    if (out == nullptr || given < password_hash_length_) return false;
    memcpy(out, password_hash_, password_hash_length_);
    return true;
}

void UserDef::SetPasswordHash(const uint8_t *hash, uint32_t length) {
    if (hash == nullptr || length == 0) return;
    RwHold hold(&lock_, true);
    if (password_hash_ != nullptr) return;
    password_hash_ = static_cast<uint8_t *>(mem_alloc(length));
    memcpy(password_hash_, hash, length);
    password_hash_length_ = length;
}

void UserDef::ClearPasswordHash() {
    RwHold hold(&lock_, true);
    if (password_hash_ == nullptr) return;
    wipe(password_hash_, password_hash_length_);
    mem_free(password_hash_);
    password_hash_ = nullptr;
    password_hash_length_ = 0;
}

void UserDef::SetPassword(const char *password, uint32_t length) {
    if (password == nullptr) return;
    RwHold hold(&lock_, true);
    if (password_ != nullptr) return;
    char *p = secret_alloc(size_t(length) + 1);
    if (p == nullptr) return;  // no pages: nothing is held, GetPassword says so
    memcpy(p, password, length);
    p[length] = 0;
    password_ = p;
    password_length_ = length;
}

bool UserDef::GetPassword(char *out, uint32_t *size) {
    if (size == nullptr) return false;
    RwHold hold(&lock_, false);
    if (password_ == nullptr) return false;
    uint32_t given = *size;
    *size = password_length_;
    if (out == nullptr || given < password_length_ + 1) return false;
    memcpy(out, password_, size_t(password_length_) + 1);
    return true;
}

void UserDef::ClearPassword() {
    RwHold hold(&lock_, true);
    secret_free(password_, size_t(password_length_) + 1);
    password_ = nullptr;
    password_length_ = 0;
}

bool UserDef::VerifyPassword(const char *password) {
    // A copy, so the hash is not held locked while it is computed.
    uint8_t stored[256];
    uint32_t n = sizeof stored;
    if (!GetPasswordHash(stored, &n)) return false;
    bool ok = pwd_verify(stored, n, name_, password);
    wipe(stored, n);
    return ok;
}

// ---- the cache ----

void user_cache_init(UserCache *cache) {
    tsk_rwlock_init(&cache->lock);
    cache->head = nullptr;
}

void user_cache_free_all(UserCache *cache) {
    UserDef *u = cache->head;
    cache->head = nullptr;
    while (u != nullptr) {
        UserDef *next = u->next;
        u->~UserDef();
        heap_free(u);
        u = next;
    }
}

UserDef *user_create(UserDatabase *db, const UserRow *row, const char *name) {
    void *piece = heap_alloc(nullptr, HEAP_TAG_USER_DEF, sizeof(UserDef));
    UserDef *u = new (piece) UserDef();
    u->Init();
    u->db_ = db;
    const char *n = name;
    uint32_t length = n ? uint32_t(strlen(n)) : 0;
    if (n == nullptr && row != nullptr && row->name != nullptr) {
        n = row->name;
        length = row->name_length;
    }
    u->name_ = static_cast<char *>(heap_alloc(nullptr, HEAP_TAG_MISC, size_t(length) + 1));
    if (length > 0) memcpy(u->name_, n, length);
    u->name_[length] = 0;
    u->refs_ = 1;
    if (db->MinimalUserSet()) {
        u->user_id_ = db->CompareNames(u->name_, "SYS") == 0 ? USER_ID_SYS : USER_ID_DBA;
        u->authorities_ = USER_AUTH_DBA;
    } else if (row != nullptr) {
        u->user_id_ = row->user_id;
        u->object_id_ = row->object_id;
        AuthorityScan scan{db, 0, 0};
        db->ReadAuthorities(row->user_id, add_authority, &scan);
        u->authorities_ = scan.bits;
        if (row->password_hash != nullptr) u->SetPasswordHash(row->password_hash, row->password_hash_length);
    } else {
        // The creator of a database being created, before any user row.
        u->user_id_ = 0;
        u->authorities_ = USER_AUTH_DBA | USER_AUTH_RESOURCE | USER_AUTH_GROUP;
    }
    UserCache *cache = db->Users();
    u->next = cache->head;
    cache->head = u;
    db->ReadGroups(u->user_id_, &u->groups_);
    return u;
}

namespace {

enum class Key { kName, kId, kObjectId };

struct Probe {
    Key key;
    const char *name;
    uint32_t user_id;
    uint64_t object_id;
};

UserDef *find_cached(UserDatabase *db, const Probe &p) {
    for (UserDef *u = db->Users()->head; u != nullptr; u = u->next) {
        switch (p.key) {
        case Key::kName:
            if (db->CompareNames(u->UserName(), p.name) == 0) return u;
            break;
        case Key::kId:
            if (u->UserId() == p.user_id) return u;
            break;
        case Key::kObjectId:
            if (u->ObjectId() == p.object_id) return u;
            break;
        }
    }
    return nullptr;
}

// The cached user, else one made from the catalog row (the list is held
// exclusively by then).
bool lookup(UserDatabase *db, const Probe &p, UserDef **out) {
    *out = nullptr;
    UserCache *cache = db->Users();
    tsk_rwlock_shared(&cache->lock);
    UserDef *u = nullptr;
    if (db->MinimalUserSet()) {
        // Only the synthetic users exist.
        bool known = p.key == Key::kName ? db->CompareNames(p.name, "dba") == 0 || db->CompareNames(p.name, "SYS") == 0
                     : p.key == Key::kId ? p.user_id == USER_ID_SYS || p.user_id == USER_ID_DBA
                                         : false;
        if (!known) {
            tsk_rwlock_release(&cache->lock);
            return false;
        }
    }
    u = find_cached(db, p);
    if (u == nullptr) {
        if (tsk_rwlock_upgrade(&cache->lock) == 0) u = find_cached(db, p);
        if (u == nullptr) {
            if (db->MinimalUserSet()) {
                const char *name = p.key == Key::kName ? p.name : p.user_id == USER_ID_SYS ? "SYS" : "dba";
                u = user_create(db, nullptr, name);
                u->Release();  // the lookup's own reference is added below
            } else {
                UserRow row{};
                int r = p.key == Key::kName ? db->ReadUserByName(p.name, &row)
                        : p.key == Key::kId ? db->ReadUserById(p.user_id, &row)
                                            : db->ReadUserByObjectId(p.object_id, &row);
                if (r == 1) {
                    u = user_create(db, &row, nullptr);
                    u->Release();
                } else if (r < 0 && p.key == Key::kName && db->BeingCreated() && db->CreatorName() != nullptr &&
                           db->CompareNames(p.name, db->CreatorName()) == 0) {
                    // Only the creating connection's own user is made DBA
                    // before the user table can be read.
                    u = user_create(db, nullptr, p.name);
                    u->Release();
                }
            }
        }
    }
    if (u != nullptr) u->AddRef();
    tsk_rwlock_release(&cache->lock);
    *out = u;
    return u != nullptr;
}

}  // namespace

bool FindUserByName(UserDatabase *db, const char *name, UserDef **out) {
    if (name == nullptr) {
        *out = nullptr;
        return false;
    }
    return lookup(db, Probe{Key::kName, name, 0, 0}, out);
}

bool FindUserById(UserDatabase *db, uint32_t user_id, UserDef **out) {
    return lookup(db, Probe{Key::kId, nullptr, user_id, 0}, out);
}

bool user_find_by_object_id(UserDatabase *db, uint64_t object_id, UserDef **out) {
    return lookup(db, Probe{Key::kObjectId, nullptr, 0, object_id}, out);
}

UserDef *user_find_by_name(UserDatabase *db, const char *name) {
    UserDef *u;
    FindUserByName(db, name, &u);
    return u;
}

UserDef *user_get_by_name(UserDatabase *db, const char *name) {
    UserDef *u = user_find_by_name(db, name);
    if (u == nullptr) err_raise(ERR_UNKNOWN_USER, name);
    return u;
}

UserDef *user_find_by_id(UserDatabase *db, uint32_t user_id) {
    UserDef *u;
    FindUserById(db, user_id, &u);
    return u;
}

namespace {
a_user_database_resolver g_database_resolver = nullptr;  // written at start-up, read atomically
}  // namespace

void user_set_database_resolver(a_user_database_resolver resolver) {
    __atomic_store_n(&g_database_resolver, resolver, __ATOMIC_RELEASE);
}

a_user_database_resolver user_database_resolver() { return __atomic_load_n(&g_database_resolver, __ATOMIC_ACQUIRE); }

UserDatabase *user_current_database() {
    a_user_database_resolver r = __atomic_load_n(&g_database_resolver, __ATOMIC_ACQUIRE);
    return r != nullptr ? r() : nullptr;
}

UserDef *user_find_by_name(const char *name) {
    UserDatabase *db = user_current_database();
    return db != nullptr ? user_find_by_name(db, name) : nullptr;
}

UserDef *user_get_by_name(const char *name) {
    UserDef *u = user_find_by_name(name);
    if (u == nullptr) err_raise(ERR_UNKNOWN_USER, name);
    return u;
}

UserDef *user_find_by_id(uint32_t user_id) {
    UserDatabase *db = user_current_database();
    return db != nullptr ? user_find_by_id(db, user_id) : nullptr;
}

UserDef *user_find_by_object_id_current(uint64_t object_id) {
    UserDatabase *db = user_current_database();
    UserDef *u = nullptr;
    if (db != nullptr) user_find_by_object_id(db, object_id, &u);
    return u;
}

UserDef *user_first_dba(UserDatabase *db) {
    UserCache *cache = db->Users();
    UserDef *found = nullptr;
    {
        RwHold hold(&cache->lock, false);
        for (UserDef *u = cache->head; u != nullptr && found == nullptr; u = u->next)
            if (u->UserId() != 0 && (u->Authorities() & USER_AUTH_DBA)) found = u;
        if (found != nullptr) {
            found->AddRef();
            return found;
        }
    }
    uint32_t id;
    if (!db->FirstUserWithAuthority("DBA", &id)) return nullptr;
    return user_find_by_id(db, id);
}

bool user_publisher_id(UserDatabase *db, uint32_t *user_id) { return db->FirstUserWithAuthority("PUBLISH", user_id); }

void user_name_by_id(UserDatabase *db, uint32_t user_id, char *buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return;
    buffer[0] = 0;
    auto copy = [&](const char *name, size_t n) {
        if (n > size - 1) n = size - 1;
        memcpy(buffer, name, n);
        buffer[n] = 0;
    };
    UserCache *cache = db->Users();
    {
        RwHold hold(&cache->lock, false);
        for (UserDef *u = cache->head; u != nullptr; u = u->next) {
            if (u->UserId() == user_id) {
                copy(u->UserName(), strlen(u->UserName()));
                return;
            }
        }
    }
    UserRow row{};
    if (db->ReadUserById(user_id, &row) == 1 && row.name != nullptr) copy(row.name, row.name_length);
}
