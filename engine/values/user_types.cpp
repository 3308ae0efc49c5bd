// User-defined data types (see user_types.h).
#include "engine/values/user_types.h"

#include <string.h>

#include <vector>

#include "engine/store/heap.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/containers/mem_alloc.h"

// Keeps one set of type records reachable two ways: a dictionary keyed by canonical name entry and
// a radix tree keyed by id. The dictionary decides whether a record exists; the tree only borrows
// pointers to records the dictionary holds. udt_load_all must run first, since without a
// dictionary the lookups find nothing and udt_add refuses. Adding enters the name before the id,
// dropping takes a record out of both before freeing it, and renaming touches the dictionary
// alone. Keys compare and hash by the canonical entry's address, so no text is compared here.
uint16_t UserTypeKey::hash() const { return uint16_t((reinterpret_cast<uintptr_t>(canonical) / 4) % UDT_DICT_BUCKETS); }

// Clears the table only. Keys and records are deleted beforehand by udt_free_all, which still has
// the name table needed to release the names.
a_user_type_dict::~a_user_type_dict() { clear(); }

int a_user_type_dict::keys_equal(const c_utils_key *stored, const c_utils_key *probe) const {
    return static_cast<const UserTypeKey *>(stored)->canonical == static_cast<const UserTypeKey *>(probe)->canonical;
}

// Scans the domain table, so the first domain listing the catalog id wins. An id from 0 to 38 that
// no row lists also gives -1.
int val_domain_of_type_id(int type_id) {
    if (type_id < 0 || type_id > 38) return -1;
    for (int d = 0; d < val_domain_count(); ++d)
        if (val_domain(d).catalog_id == type_id) return d;
    return -1;
}

// ---- id tree ----

namespace {

enum : uint32_t { kDigitBits = 6, kLevels = 5, kIdLimit = 1u << 30 };

// Level 0 is the most significant digit. Id 100 is 1 * 64 + 36, so its digits are 0, 0, 0, 1, 36.
uint32_t digit(uint32_t id, uint32_t level) { return (id >> (kDigitBits * (kLevels - 1 - level))) & 63; }

void **new_node(a_udt_id_tree *tree) {
    // Slots must start zeroed: an empty slot means "no child" on the upper levels and "no record"
    // on the last.
    void **n = static_cast<void **>(mem_alloc(UDT_TREE_FANOUT * sizeof(void *)));
    memset(n, 0, UDT_TREE_FANOUT * sizeof(void *));
    ++tree->nodes;
    return n;
}

void free_nodes(void **node, uint32_t level) {
    if (node == nullptr) return;
    // On the last level the slots hold records, not nodes, so the walk must not descend into them;
    // they belong to the dictionary side and are freed by free_record.
    if (level + 1 < kLevels)
        for (uint32_t i = 0; i < UDT_TREE_FANOUT; ++i) free_nodes(static_cast<void **>(node[i]), level + 1);
    mem_free(node);
}

}  // namespace

// Stores, replaces or clears the record of an id. Replacing does not free the former record, and
// clearing leaves the emptied nodes in place until udt_tree_free. False means only that the id is
// 2^30 or more.
bool udt_tree_set(a_udt_id_tree *tree, uint32_t id, a_user_type *record) {
    if (id >= kIdLimit) return false;
    if (tree->root == nullptr) {
        if (record == nullptr) return true;
        tree->root = new_node(tree);
    }
    void **node = tree->root;
    for (uint32_t level = 0; level + 1 < kLevels; ++level) {
        // A reference to the parent's slot, so that assigning a new node below also links it into
        // the tree.
        void **&child = reinterpret_cast<void **&>(node[digit(id, level)]);
        if (child == nullptr) {
            if (record == nullptr) return true;  // nothing to clear
            child = new_node(tree);
        }
        node = child;
    }
    node[digit(id, kLevels - 1)] = record;
    return true;
}

a_user_type *udt_tree_get(const a_udt_id_tree *tree, uint32_t id) {
    if (id >= kIdLimit) return nullptr;
    void **node = tree->root;
    // Stops at the first missing node, so an id whose path was not built gives null, as does an
    // empty tree.
    for (uint32_t level = 0; node != nullptr && level + 1 < kLevels; ++level)
        node = static_cast<void **>(node[digit(id, level)]);
    return node == nullptr ? nullptr : static_cast<a_user_type *>(node[digit(id, kLevels - 1)]);
}

// Frees the nodes but not the records they point to, and leaves an empty tree that can be filled
// again.
void udt_tree_free(a_udt_id_tree *tree) {
    free_nodes(tree->root, 0);
    tree->root = nullptr;
    tree->nodes = 0;
}

// ---- records ----

void udt_init_record(a_user_type *t, int32_t domain) {
    memset(t, 0, sizeof *t);
    // Zero is a possible id and datum, so "none" has to be set to -1 after the memset.
    t->type_id = -1;
    t->base_datum = -1;
    t->domain = domain;
    // A domain outside the table, such as the -1 of an unknown catalog type, keeps its code but
    // gets no row.
    t->domain_row = domain >= 0 && domain < val_domain_count() ? &val_domain(domain) : nullptr;
}

namespace {

// Ids 0 to 0xFFFE have a slot. The test keeps -1 from being turned into a huge unsigned id.
bool has_tree_slot(const a_user_type *t) { return t->type_id >= 0 && uint32_t(t->type_id) != UDT_NO_ID; }

// Frees the record and what it holds, but does not look at the dictionary or the tree. Callers
// must have taken the record out of both, or the entries would dangle.
void free_record(DbNameTable *names, a_user_type *t) {
    dbstr_release(t->check_text);
    dbstr_release(t->default_text);
    if (t->name != nullptr) names->Release(t->name);
    heap_free(t);
}

bool enter(a_user_type_dict *dict, DbNameTable *names, a_user_type *t) {
    if (t->name == nullptr) return false;
    // The key is allocated because the dictionary keeps the pointer. If put refuses, it is still
    // ours to delete; otherwise take_entry or udt_free_all deletes it.
    auto *key = new UserTypeKey(names->Canonical(t->name));
    if (!dict->put(key, t)) {
        delete key;
        return false;
    }
    return true;
}

// Takes the entry of the canonical name out and deletes its key; the record.
a_user_type *take_entry(a_user_type_dict *dict, const a_name_entry *canonical) {
    UserTypeKey probe(canonical);
    c_utils_key *stored = nullptr;
    auto *t = static_cast<a_user_type *>(dict->find_with_key(&probe, &stored));
    if (t == nullptr) return nullptr;
    // The stored key is deleted only after the removal, since the dictionary refers to it until
    // then. The tree still points to the record afterwards; udt_drop clears that slot itself.
    dict->remove(&probe);
    delete stored;
    return t;
}

// Interns the name just to learn its canonical entry. The reference comes back in *held, and the
// caller must release it whenever it is not null, even if the result is null.
const a_name_entry *canonical_of(DbNameTable *names, const char *name, a_name_entry **held) {
    *held = nullptr;
    if (name == nullptr) return nullptr;
    *held = names->Intern(name, uint32_t(strlen(name)));
    return *held == nullptr ? nullptr : names->Canonical(*held);
}

struct LoadState {
    UdtDatabase *db;
};

void load_row(void *arg, const UserTypeRow &row) {
    UdtDatabase *db = static_cast<LoadState *>(arg)->db;
    a_user_type_set *set = db->UserTypes();
    a_string *def =
        row.default_text ? dbstr_new_temp_from_bytes(row.default_text, row.default_length, nullptr) : nullptr;
    a_string *chk = row.check_text ? dbstr_new_temp_from_bytes(row.check_text, row.check_length, nullptr) : nullptr;
    char nulls = row.nulls;
    // A nullable type whose base column is NULL is recorded as 'U'; 'N' stays 'N' either way.
    if (nulls == 'Y' && row.base_null) nulls = 'U';
    a_name_entry *name = db->Names()->Intern(row.name, row.name_length);
    // udt_add takes over the name's reference and copies the two texts, so only the temporary
    // strings are released here. A name that could not be interned makes udt_add refuse the row.
    udt_add(db, row.type_id, val_domain_of_type_id(row.catalog_type_id), row.base_null ? -1 : row.base_datum, row.width,
            row.scale, def, chk, name, nulls);
    dbstr_release(def);
    dbstr_release(chk);
    // The id without a tree slot is left out, or one such row would push the highest id to 65535.
    if (row.type_id != UDT_NO_ID && row.type_id > set->highest_id) set->highest_id = row.type_id;
}

}  // namespace

// Builds the record, then enters it by name and last by id. The name's reference is consumed on
// every path: kept by the record, or released when the type is refused. Null comes back without a
// dictionary, without a name, or for a name already entered.
a_user_type *udt_add(UdtDatabase *db, uint32_t id, int32_t domain, int32_t base_datum, uint16_t width, uint16_t scale,
                     a_string *default_text, a_string *check_text, a_name_entry *name, int32_t nulls) {
    a_user_type_set *set = db->UserTypes();
    DbNameTable *names = db->Names();
    if (set->dict == nullptr) {
        if (name != nullptr) names->Release(name);
        return nullptr;
    }
    auto *t = static_cast<a_user_type *>(heap_alloc(nullptr, HEAP_TAG_USER_TYPE, sizeof(a_user_type)));
    udt_init_record(t, domain);
    // Only 16 bits are kept: 65636 becomes 100.
    t->type_id = int32_t(id & 0xFFFF);
    t->base_datum = base_datum;
    t->width = width;
    t->scale = scale;
    t->default_text = default_text ? dbstr_copy_to_temp(nullptr, default_text) : nullptr;
    t->check_text = check_text ? dbstr_copy_to_temp(nullptr, check_text) : nullptr;
    t->nulls = nulls;
    t->name = name;
    // A name already entered keeps its record: the new one is refused.
    UserTypeKey probe(name ? names->Canonical(name) : nullptr);
    if (name != nullptr && set->dict->find(&probe) != nullptr) {
        free_record(names, t);
        return nullptr;
    }
    if (!enter(set->dict, names, t)) {
        free_record(names, t);
        return nullptr;
    }
    // A second type with the same id takes over the slot; the earlier one is then found by name
    // only.
    if (has_tree_slot(t)) udt_tree_set(&set->tree, uint32_t(t->type_id), t);
    return t;
}

// The answer is borrowed: it stays valid until the type is dropped or the set is freed. The
// interned reference serves only the lookup and is given back before returning.
a_user_type *udt_find_by_name(UdtDatabase *db, const char *name) {
    a_user_type_set *set = db->UserTypes();
    if (set->dict == nullptr || name == nullptr) return nullptr;
    a_name_entry *held;
    const a_name_entry *canonical = canonical_of(db->Names(), name, &held);
    a_user_type *t = nullptr;
    if (canonical != nullptr) {
        UserTypeKey probe(canonical);
        t = static_cast<a_user_type *>(set->dict->find(&probe));
    }
    if (held != nullptr) db->Names()->Release(held);
    return t;
}

a_user_type *udt_find_by_id(UdtDatabase *db, uint32_t id) {
    a_user_type_set *set = db->UserTypes();
    if (set->dict == nullptr || id == UDT_NO_ID) return nullptr;
    return udt_tree_get(&set->tree, id);
}

// Moves the record to a new key while its address stays the same, so the id tree needs no change.
// The new name's reference ends up in the record, or is released when nothing changes.
void udt_rename(UdtDatabase *db, const char *old_name, const char *new_name) {
    a_user_type_set *set = db->UserTypes();
    DbNameTable *names = db->Names();
    // A rename to no name would leave the record unreachable by name.
    if (set->dict == nullptr || old_name == nullptr || new_name == nullptr) return;
    a_name_entry *fresh = names->Intern(new_name, uint32_t(strlen(new_name)));
    if (fresh == nullptr) return;
    a_name_entry *held;
    const a_name_entry *canonical = canonical_of(names, old_name, &held);
    UserTypeKey old_key(canonical), new_key(names->Canonical(fresh));
    a_user_type *t = canonical ? static_cast<a_user_type *>(set->dict->find(&old_key)) : nullptr;
    // May be the record itself: under a collation that ignores case, renaming "abc" to "ABC" gives
    // the same canonical entry, and that rename is allowed.
    a_user_type *other = static_cast<a_user_type *>(set->dict->find(&new_key));
    if (held != nullptr) names->Release(held);
    // Not found, or the new name is another type's (callers check names
    // first): nothing changes.
    if (t == nullptr || (other != nullptr && other != t)) {
        names->Release(fresh);
        return;
    }
    // The old entry goes first, because the new name may have the same key. enter builds its key
    // from t->name, so the name must be replaced before that call.
    take_entry(set->dict, canonical);
    if (t->name != nullptr) names->Release(t->name);
    t->name = fresh;
    enter(set->dict, names, t);
}

void udt_drop(UdtDatabase *db, const char *name) {
    a_user_type_set *set = db->UserTypes();
    DbNameTable *names = db->Names();
    if (set->dict == nullptr || name == nullptr) return;
    a_name_entry *held;
    const a_name_entry *canonical = canonical_of(names, name, &held);
    a_user_type *t = canonical ? take_entry(set->dict, canonical) : nullptr;
    if (held != nullptr) names->Release(held);
    if (t == nullptr) return;
    // The slot is cleared only when it still holds this record; another type added with the same
    // id may have taken it over.
    if (has_tree_slot(t) && udt_tree_get(&set->tree, uint32_t(t->type_id)) == t)
        udt_tree_set(&set->tree, uint32_t(t->type_id), nullptr);
    free_record(names, t);
}

// Starts over from an empty set. A database being created keeps that empty set, so udt_add works
// but no catalog rows are read.
void udt_load_all(UdtDatabase *db) {
    a_user_type_set *set = db->UserTypes();
    if (set->dict != nullptr) udt_free_all(db);
    set->dict = new a_user_type_dict;
    set->tree = a_udt_id_tree{nullptr, 0};
    // The starting value is a floor: rows with ids below 100 do not lower it.
    set->highest_id = UDT_FIRST_ID;
    if (db->BeingCreated()) return;
    LoadState state{db};
    db->ScanUserTypes(load_row, &state);
}

// Frees everything and leaves the set as "not set up". The name table must still be there, since
// each record releases its name through it.
void udt_free_all(UdtDatabase *db) {
    a_user_type_set *set = db->UserTypes();
    if (set->dict != nullptr) {
        std::vector<c_utils_key *> keys;
        std::vector<a_user_type *> records;
        a_user_type_dict_iter it(set->dict);
        // Keys and records are collected first, because deleting them during the walk would pull
        // entries from under the iterator. The dictionary is cleared before its keys are deleted
        // for the same reason.
        for (bool more = it.first(); more; more = it.next()) {
            keys.push_back(it.key());
            records.push_back(static_cast<a_user_type *>(it.value()));
        }
        set->dict->clear();
        for (c_utils_key *k : keys) delete k;
        for (a_user_type *t : records) free_record(db->Names(), t);
        delete set->dict;
        set->dict = nullptr;
    }
    udt_tree_free(&set->tree);
}

// Goes through dbstr_ref, so the caller gets a reference of its own to release rather than
// borrowing the record's.
a_string *udt_default_text(const a_user_type *t) { return dbstr_ref(t->default_text); }
a_string *udt_check_text(const a_user_type *t) { return dbstr_ref(t->check_text); }
// The reference added by udt_default_text is handed to the value; nothing is released here.
void udt_default_value(const a_user_type *t, a_value &v) { val_set_string(v, udt_default_text(t), 15); }
void udt_check_value(const a_user_type *t, a_value &v) { val_set_string(v, udt_check_text(t), 15); }
