// The table-name cache and the lookup of a table by name (name_cache.h).
#include "engine/catalog/name_cache.h"

#include <string.h>

#include <atomic>
#include <vector>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"
#include "engine/store/heap.h"
#include "engine/values/user_def.h"
#include "engine/txn/worker_bind.h"
#include "utils/tasking/light_lock.h"

namespace {

// ISYSTAB columns the fill reads.
enum : uint32_t { TAB_COL_TABLE_ID = 0, TAB_COL_CREATOR = 3, TAB_COL_TABLE_NAME = 10 };
// The id listed for creator 0 when a utility database is asked for a name before its catalog is
// open.
constexpr uint32_t UTILITY_TABLE_ID = TABLE_ID_DUMMY;

struct a_name_owner {
    a_name_owner *next = nullptr;
    int32_t creator = 0;
    uint32_t table_id = 0;
};

// Owners, queue and flags are guarded by the lock of the bucket the entry hangs in. While
// NAME_ENTRY_FILLING is set the entry can't be unlinked, which lets the filling task keep its
// pointer with the lock released.
struct a_name_entry {
    a_name_entry *next = nullptr;
    InternedName *name = nullptr;  // one reference held
    a_name_owner *owners = nullptr;
    TaskQueue queue = nullptr;
    uint8_t flags = 0;
};

struct a_name_bucket {
    LightLock lock = 0;
    a_name_entry *first = nullptr;
};

}  // namespace

struct a_name_cache {
    Database *db = nullptr;
    a_name_bucket buckets[NAME_CACHE_BUCKETS];
    std::atomic<uint64_t> fills{0};
};

namespace {

a_name_entry *new_entry(InternedName *name) {
    auto *e = new a_name_entry;
    // The entry needs its own reference because find_entry reads e->name long after the caller has
    // released the name it passed in.
    nametab_add_ref(name);
    e->name = name;
    return e;
}

void free_entry(a_name_entry *e) {
    while (a_name_owner *o = e->owners) {
        e->owners = o->next;
        delete o;
    }
    nametab_release(e->name);
    delete e;
}

a_name_bucket &bucket_of(Database *db, const InternedName *name) {
    return db->catalog.name_cache->buckets[cat_name_cache_bucket(name)];
}

// Under the bucket lock: the entry of the name (moved to the front).
a_name_entry *find_entry(a_name_bucket &b, const InternedName *name) {
    // at points to the link that leads to e, so the entry can be taken out without a second walk.
    // Canonical pointers are compared, not text, so spellings that are equal under the collation
    // meet in one entry.
    a_name_entry **at = &b.first;
    for (a_name_entry *e = b.first; e != nullptr; at = &e->next, e = e->next) {
        if (e->name->canonical != name->canonical) continue;
        if (at != &b.first) {
            *at = e->next;
            // The old link must be redirected before e->next is overwritten, or the rest of the
            // chain would be lost.
            e->next = b.first;
            b.first = e;
        }
        return e;
    }
    return nullptr;
}

void unlink_entry(a_name_bucket &b, a_name_entry *e) {
    for (a_name_entry **at = &b.first; *at != nullptr; at = &(*at)->next)
        if (*at == e) {
            *at = e->next;
            return;
        }
}

// Under the bucket lock: the creator's item (moved to the front).
a_name_owner *find_owner(a_name_entry *e, int32_t creator) {
    a_name_owner **at = &e->owners;
    for (a_name_owner *o = e->owners; o != nullptr; at = &o->next, o = o->next) {
        if (o->creator != creator) continue;
        if (at != &e->owners) {
            *at = o->next;
            o->next = e->owners;
            e->owners = o;
        }
        return o;
    }
    return nullptr;
}

// Adds an owner not listed yet, under the bucket lock; answers whether it
// was added.
bool add_owner(a_name_bucket &b, a_name_entry *e, int32_t creator, uint32_t table_id) {
    // The lock is taken for each owner and not for the whole scan, so lookups in this bucket go on
    // while the catalog is read.
    tsk_lock(&b.lock);
    bool added = false;
    // A creator already listed keeps its item and table id and isn't counted. This happens when an
    // invalidated entry is filled again with its old owners still in place.
    if (!find_owner(e, creator)) {
        auto *o = new a_name_owner;
        o->creator = creator;
        o->table_id = table_id;
        o->next = e->owners;
        e->owners = o;
        added = true;
    }
    tsk_unlock(&b.lock);
    return added;
}

// Reads the owners of the entry's name from the catalog, outside the
// bucket lock; answers how many were added.
uint32_t fill_entry(Database *db, a_name_bucket &b, a_name_entry *e) {
    db->catalog.name_cache->fills.fetch_add(1);
    const bool started = (db->catalog.state_bits & CAT_STATE_CATALOG_OPEN) != 0;
    // Before the catalog is open there are no rows to read. A utility database then lists one
    // owner, creator 0; other databases list none.
    if (!started) return db->utility && add_owner(b, e, 0, UTILITY_TABLE_ID) ? 1 : 0;
    TableDef *tab = db->catalog.pinned[1];
    if (!tab || !tab->layout) return 0;
    uint32_t added = 0;
    // Names are matched under the collation for names: every row whose
    // name has the same canonical entry is an owner.
    a_catalog_cursor *c = catcur_open_table(tab);
    while (catcur_fetch_next(c)) {
        if (catcur_is_null(c, TAB_COL_TABLE_NAME)) continue;
        uint32_t n = 0;
        const uint8_t *bytes = catcur_get_bytes(c, TAB_COL_TABLE_NAME, &n);
        // A lookup that doesn't intern is enough: a row name without an interned entry is passed
        // over, and the scan doesn't add every table name to the intern table.
        InternedName *row_name = nametab_find(db->names, reinterpret_cast<const char *>(bytes), n);
        if (!row_name) continue;
        // Compared before the release, since row_name may not be used after it.
        const bool same = row_name->canonical == e->name->canonical;
        nametab_release(row_name);
        if (!same) continue;
        if (add_owner(b, e, int32_t(catcur_get_int(c, TAB_COL_CREATOR)), catcur_get_int(c, TAB_COL_TABLE_ID)))
            added++;
    }
    catcur_free(c);
    return added;
}

Connection *current_connection() {
    Connection *c = conn_current();
    return c ? conn_lock_owner(c) : nullptr;
}

Database *current_database() {
    // The database bound to the worker wins; the connection's database is used only when the
    // worker has none.
    if (Database *db = wrk_current_database()) return db;
    Connection *conn = current_connection();
    return conn ? conn->database : nullptr;
}

}  // namespace

a_name_cache *cat_name_cache_create(Database *db) {
    auto *cache = new a_name_cache;
    cache->db = db;
    return cache;
}

void cat_name_cache_destroy(a_name_cache *cache) {
    if (!cache) return;
    // Runs without the bucket locks, so no lookup may be under way. The bucket's head moves on
    // before the entry is freed, because the next pointer goes with it.
    for (a_name_bucket &b : cache->buckets)
        while (a_name_entry *e = b.first) {
            b.first = e->next;
            free_entry(e);
        }
    delete cache;
}

uint32_t cat_name_cache_bucket(const InternedName *name) {
    // A canonical entry at address 0x1238 gives 0x247 after the shift, and the low five bits of
    // that are bucket 7. The mask works only while NAME_CACHE_BUCKETS is a power of two.
    return uint32_t(reinterpret_cast<uintptr_t>(name->canonical) >> 3) & (NAME_CACHE_BUCKETS - 1);
}

// Loops under the bucket lock until the entry gives an answer. A missing entry is made, one being
// filled is waited for, and an incomplete one without the creator is filled by this task. After
// each release of the lock the entry is looked up again or is protected by its filling bit.
int64_t cat_name_cache_lookup(Database *db, int32_t creator, InternedName *name) {
    a_name_bucket &b = bucket_of(db, name);
    a_name_entry *prepared = nullptr;
    tsk_lock(&b.lock);
    for (;;) {
        a_name_entry *e = find_entry(b, name);
        if (!e) {
            if (!prepared) {
                // The entry is allocated with the lock released, so another task may link the same
                // name meanwhile. The loop therefore searches again and links the prepared one
                // only if the name is still missing; otherwise it is freed on the way out.
                tsk_unlock(&b.lock);
                prepared = new_entry(name);
                tsk_lock(&b.lock);
                continue;
            }
            e = prepared;
            prepared = nullptr;
            e->next = b.first;
            b.first = e;
        } else if (e->flags & NAME_ENTRY_FILLING) {
            // After the wait the search starts again from the bucket, since the entry may have
            // changed or gone.
            tsk_wait_on_queue(&e->queue, &b.lock);
            continue;
        } else if (a_name_owner *o = find_owner(e, creator)) {
            // The id is copied under the lock because the owner item may be deleted as soon as the
            // lock is released.
            const uint32_t id = o->table_id;
            tsk_unlock(&b.lock);
            if (prepared) free_entry(prepared);
            return id;
        } else if (e->flags & NAME_ENTRY_COMPLETE) {
            tsk_unlock(&b.lock);
            if (prepared) free_entry(prepared);
            return -1;
        }
        // Fill it: the catalog is read outside the lock.
        e->flags |= NAME_ENTRY_FILLING;
        tsk_unlock(&b.lock);
        const uint32_t added = fill_entry(db, b, e);
        tsk_lock(&b.lock);
        // Both bits change in one step under the lock: a woken task finds the entry complete and
        // doesn't start a second fill.
        e->flags = uint8_t((e->flags | NAME_ENTRY_COMPLETE) & ~NAME_ENTRY_FILLING);
        tsk_wake_all(&e->queue);
        // If owners 3 and 9 were added and creator 7 was asked for, the next round finds no item
        // for 7, sees the complete bit and answers -1. With nothing added that round isn't needed.
        if (added == 0) {
            tsk_unlock(&b.lock);
            if (prepared) free_entry(prepared);
            return -1;
        }
        // Step back to the look for the creator (the entry is complete now).
    }
}

namespace {

// Under the bucket's lock: takes out the creator's owner (any: none) and
// unlinks the entry when no owner is left and nobody fills it; the caller
// frees the answer after unlocking.
a_name_entry *take_owner(a_name_bucket &b, InternedName *name, const int32_t *creator) {
    a_name_entry *e = find_entry(b, name);
    if (!e) return nullptr;
    if (creator)
        for (a_name_owner **at = &e->owners; *at != nullptr; at = &(*at)->next)
            if ((*at)->creator == *creator) {
                a_name_owner *o = *at;
                *at = o->next;
                delete o;
                break;
            }
    // A filling entry must stay linked even without owners, because the filling task still writes
    // to it and wakes its queue.
    if (e->owners || (e->flags & NAME_ENTRY_FILLING)) return nullptr;
    unlink_entry(b, e);
    return e;
}

}  // namespace

void cat_name_cache_forget(Database *db, int32_t creator, InternedName *name) {
    a_name_bucket &b = bucket_of(db, name);
    tsk_lock(&b.lock);
    a_name_entry *gone = take_owner(b, name, &creator);
    tsk_unlock(&b.lock);
    // Freed after unlocking: the entry is already out of the chain, so nobody else can find it,
    // and the name's release stays outside the bucket lock.
    if (gone) free_entry(gone);
}

void cat_name_cache_drop_empty(Database *db, InternedName *name) {
    a_name_bucket &b = bucket_of(db, name);
    tsk_lock(&b.lock);
    a_name_entry *gone = take_owner(b, name, nullptr);
    tsk_unlock(&b.lock);
    if (gone) free_entry(gone);
}

void cat_name_cache_invalidate(Database *db, InternedName *name) {
    a_name_bucket &b = bucket_of(db, name);
    tsk_lock(&b.lock);
    // Listed owners stay and still answer at once. Only a creator that isn't listed causes the
    // next catalog read.
    if (a_name_entry *e = find_entry(b, name)) e->flags &= uint8_t(~NAME_ENTRY_COMPLETE);
    tsk_unlock(&b.lock);
}

int32_t cat_name_cache_owner_count(Database *db, InternedName *name, uint8_t *flags) {
    a_name_bucket &b = bucket_of(db, name);
    int32_t n = -1;
    // Even this read needs the lock, since find_entry reorders the chain. When the name has no
    // entry, flags is left untouched.
    tsk_lock(&b.lock);
    if (a_name_entry *e = find_entry(b, name)) {
        n = 0;
        for (a_name_owner *o = e->owners; o != nullptr; o = o->next) n++;
        if (flags) *flags = e->flags;
    }
    tsk_unlock(&b.lock);
    return n;
}

uint64_t cat_name_cache_fills(Database *db) { return db->catalog.name_cache->fills.load(); }

// ---- lookups for a user ----

namespace {

TableDef *temp_table_of(Connection *conn, InternedName *name, int32_t creator) {
    if (!conn || !conn->temp_tables.head) return nullptr;
    return conn->temp_tables.FindByName(name, creator);
}

TableDef *find_by_name(Database *db, Connection *conn, const int32_t *users, InternedName *name, bool compile,
                       bool exclusive, int *status) {
    const uint32_t mode = exclusive ? NAME_LOCK_EXCLUSIVE : NAME_LOCK_SHARED;
    const bool has_temp = conn && conn->temp_tables.head;
    // The first user's temporary tables, then those under creator 0, hide catalog tables of the
    // same name and are answered without touching the cache.
    if (has_temp && users[0] != -1) {
        for (int32_t owner : {users[0], 0})
            if (TableDef *t = temp_table_of(conn, name, owner)) {
                *status = CAT_ST_OK;
                return t;
            }
    }
    int64_t remembered = -1;
    bool ambiguous = false;
    TableDef *found = nullptr;
    bool done = false;
    uint32_t count = 0;
    // The first user's own table wins at once; hits of later users are only remembered, because
    // another one may contradict them. For users 5, 10, 11 where 5 owns none, 10 gives table 700
    // and 11 gives 701, the name is ambiguous. If 11 owns none, 700 is opened after the loop.
    for (const int32_t *u = users; *u != -1 && !done; u++, count++) {
        if (u != users && has_temp)
            if (TableDef *t = temp_table_of(conn, name, *u)) {
                if (remembered >= 0) {
                    // The temporary table found here carries a reference, which must be given back
                    // as the answer will be null.
                    t->Release();
                    ambiguous = true;
                } else {
                    found = t;
                    *status = CAT_ST_OK;
                }
                done = true;
                break;
            }
        const int64_t id = cat_name_cache_lookup(db, *u, name);
        if (id < 0) continue;
        if (u == users) {
            found = cat_open_table(db, status, uint32_t(id), mode, compile, false);
            done = true;
        } else if (remembered >= 0 && remembered != id) {
            ambiguous = true;
            done = true;
        } else {
            remembered = id;
        }
    }
    if (!done) {
        if (remembered >= 0)
            found = cat_open_table(db, status, uint32_t(remembered), mode, compile, false);
        else
            *status = CAT_ST_NOT_FOUND;
    }
    // Done only after the whole user list. Until then an entry without owners stays complete and
    // answers the remaining users without another catalog read.
    cat_name_cache_drop_empty(db, name);
    if (ambiguous) {
        *status = CAT_ST_AMBIGUOUS;
        return nullptr;
    }
    // Last try after a list of more than one user: the temporary tables of the connection's own
    // user, who need not be the first in the list.
    if (!found && *status == CAT_ST_NOT_FOUND && has_temp && count > 1 && conn)
        if (TableDef *t = temp_table_of(conn, name, conn->user_id)) {
            *status = CAT_ST_OK;
            return t;
        }
    return found;
}

}  // namespace

TableDef *cat_find_table_by_name(const int32_t *users, const char *name, bool compile, bool exclusive, int *status) {
    *status = CAT_ST_NOT_FOUND;
    Database *db = current_database();
    if (!db || !name || !users) return nullptr;
    // This reference keeps the name alive during the search; a cache entry made on the way takes
    // its own.
    InternedName *n = nametab_intern(db->names, name, strlen(name));
    if (!n) return nullptr;
    TableDef *t = find_by_name(db, current_connection(), users, n, compile, exclusive, status);
    nametab_release(n);
    return t;
}

int cat_table_name_exists(const int32_t *users, const char *name) {
    Database *db = current_database();
    if (!db || !name || !users || users[0] == -1) return 0;
    // A name that isn't interned answers 0 without touching the cache. Temporary tables aren't
    // looked at.
    InternedName *n = nametab_find(db->names, name, strlen(name));
    if (!n) return 0;
    const int64_t id = cat_name_cache_lookup(db, users[0], n);
    nametab_release(n);
    if (id < 0) return 0;
    TableDef *t = cat_table_find_loaded(db, uint32_t(id));
    if (!t) return 0;
    t->Release();
    return 1;
}

bool cat_table_name_by_id(Database *db, uint32_t table_id, std::string *out) {
    TableDef *tab = db->catalog.pinned[1];
    if (!tab || !tab->layout) return false;
    a_catalog_cursor *c = catcur_open_table(tab);
    catcur_set_key(c, TAB_COL_TABLE_ID, table_id);
    bool found = false;
    // When there is no row or its name is NULL, out keeps what the caller had in it.
    if (catcur_fetch_next(c) && !catcur_is_null(c, TAB_COL_TABLE_NAME)) {
        uint32_t n = 0;
        const uint8_t *bytes = catcur_get_bytes(c, TAB_COL_TABLE_NAME, &n);
        out->assign(reinterpret_cast<const char *>(bytes), n);
        found = true;
    }
    catcur_free(c);
    return found;
}

char *cat_table_owner_name(uint32_t user_id, const char *name, const void *heap_owner) {
    return cat_table_owner_name(user_id, name, heap_owner, a_table_lookup_switches{});
}

namespace {

bool switched_on(const TableDef *t, const a_table_lookup_switches &switches) {
    switch (t->table_type) {
    case TABLE_TYPE_VIEW: return switches.views;
    case TABLE_TYPE_MATERIALIZED_VIEW: return switches.materialized_views;
    case TABLE_TYPE_GLOBAL_TEMPORARY:
    case TABLE_TYPE_LOCAL_TEMPORARY: return switches.temporary_tables;
    // Kinds without a switch of their own, base tables among them, pass.
    default: return true;
    }
}

}  // namespace

char *cat_table_owner_name(uint32_t user_id, const char *name, const void *heap_owner,
                           const a_table_lookup_switches &switches) {
    if (!name) return nullptr;
    UserDef *user = user_find_by_id(user_id);
    if (!user) return nullptr;
    std::vector<int32_t> users{int32_t(user_id)};
    for (uint32_t g : user->Groups()) users.push_back(int32_t(g));
    // The -1 ends the list; find_by_name has no other way to know its length.
    users.push_back(-1);
    user->Release();
    int status = 0;
    TableDef *t = cat_find_table_by_name(users.data(), name, false, false, &status);
    if (!t) return nullptr;
    // The creator and the kind are read before the release, since the definition may not be used
    // after it. The owner is then looked up without holding the table.
    const int32_t creator = t->creator;
    const bool wanted = switched_on(t, switches);
    t->Release();
    if (!wanted) return nullptr;
    UserDef *owner = user_find_by_id(uint32_t(creator));
    if (!owner) return nullptr;
    const char *owner_name = owner->UserName();
    // An owner without a name gives an empty string, not null, so null keeps its meaning of no
    // answer.
    const size_t n = owner_name ? strlen(owner_name) : 0;
    char *copy = static_cast<char *>(heap_alloc(heap_owner, HEAP_TAG_MISC, n + 1));
    if (n) memcpy(copy, owner_name, n);
    copy[n] = '\0';
    owner->Release();
    return copy;
}

a_column_def *cat_table_column_by_name(uint32_t table_id, const char *name) {
    Database *db = current_database();
    if (!db || !name) return nullptr;
    int status = 0;
    TableDef *t = cat_open_table(db, &status, table_id, NAME_LOCK_SHARED, true, false);
    if (!t) return nullptr;
    a_column_def *found = nullptr;
    // Walks the column chain in its order and stops at the first name that compares equal.
    for (a_column_def *c = t->columns; c && !found; c = c->next)
        if (db_compare_names(c->name(), name, db) == 0) found = c;
    t->Release();
    return found;
}
