// Interned-name tables: 64 buckets of names by text and 64 of canonical
// entries by collation key, under one mutex.
#include "engine/server/name_intern.h"

#include <ctype.h>
#include <string.h>

#include <mutex>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/txn/worker_bind.h"
#include "utils/etc/collation.h"

// Looks a text up in two steps: its own hash leads to an entry for that exact spelling, and
// failing that its collation key leads to the canonical entry that equal spellings share. A Probe
// computes both before the mutex is taken, so that work stays outside the lock. Each canonical
// entry counts the names linked to it; the last release of a name frees the name, and the last
// name to go frees the canonical entry. Destruction takes no lock, so other calls on the table
// must have ended first.
struct NameTable {
    Database *db;
    std::mutex lock;
    InternedName *names[64] = {};
    CanonicalName *canonicals[64] = {};
    uint32_t name_count = 0, canonical_count = 0;
};

namespace {

// FNV-1a, wrapping at 32 bits. Empty input returns the start value, whose low six bits select
// bucket 5.
uint32_t fnv(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// The collation key of the text: the name collation's sort key, or the
// text with ASCII letters folded to lower case.
uint16_t make_key(const NameTable *t, const char *bytes, size_t length, uint8_t *key, size_t size) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes);
    if (t->db && t->db->name_collation) {
        size_t n = t->db->name_collation->SortKey(key, size, p, length);
        // A length above size is clamped, so later copies and compares of the key stay inside its
        // 264-byte buffer.
        return uint16_t(n > size ? size : n);
    }
    // No check against size is made here: Probe passes at most 128 bytes.
    for (size_t i = 0; i < length; ++i) key[i] = uint8_t(tolower(p[i]));
    return uint16_t(length);
}

// A 200-byte text counts as its first 128 bytes, so texts that differ only beyond them become one
// name.
size_t cut(size_t length) { return length > NAME_KEY_LIMIT ? NAME_KEY_LIMIT : length; }

// A text cut to the key limit, its hash, its collation key and that key's hash.
struct Probe {
    size_t length;
    uint32_t text_hash;
    uint8_t key[sizeof(CanonicalName::key)];
    uint16_t key_length;
    uint32_t key_hash;
    // The member length is initialized before the body runs, so both hashes and the key describe
    // the cut text.
    Probe(const NameTable *t, const char *bytes, size_t n) : length(cut(n)) {
        text_hash = fnv(reinterpret_cast<const uint8_t *>(bytes), length);
        key_length = make_key(t, bytes, length, key, sizeof key);
        key_hash = fnv(key, key_length);
    }
};

InternedName *find_text(NameTable *t, uint32_t h, const char *bytes, size_t length) {
    for (InternedName *n = t->names[h & 63]; n; n = n->next)
        if (n->length == length && memcmp(n->text, bytes, length) == 0) return n;
    return nullptr;
}

CanonicalName *find_key(NameTable *t, uint32_t h, const uint8_t *key, uint16_t key_length) {
    for (CanonicalName *c = t->canonicals[h & 63]; c; c = c->next)
        if (c->hash == h && c->key_length == key_length && memcmp(c->key, key, key_length) == 0) return c;
    return nullptr;
}

}  // namespace

NameTable *nametab_create(Database *db) {
    NameTable *t = new NameTable();
    t->db = db;
    return t;
}

void nametab_destroy(NameTable *t) {
    if (!t) return;
    for (InternedName *&head : t->names)
        while (InternedName *n = head) {
            head = n->next;
            delete n;
        }
    for (CanonicalName *&head : t->canonicals)
        while (CanonicalName *c = head) {
            head = c->next;
            delete c;
        }
    delete t;
}

InternedName *nametab_intern(NameTable *t, const char *bytes, size_t length) {
    if (!t || !bytes) return nullptr;
    Probe p(t, bytes, length);
    // From here on the cut length applies; the terminator written at text[length] needs it to be
    // at most 128.
    length = p.length;
    std::lock_guard<std::mutex> hold(t->lock);
    if (InternedName *n = find_text(t, p.text_hash, bytes, length)) {
        ++n->references;
        return n;
    }
    // Without a name collation, interning "Abc" and then "abc" gives two names but one canonical
    // entry, since both keys are "abc".
    CanonicalName *c = find_key(t, p.key_hash, p.key, p.key_length);
    if (!c) {
        c = new CanonicalName();
        c->hash = p.key_hash;
        c->names = 0;
        c->key_length = p.key_length;
        memcpy(c->key, p.key, p.key_length);
        c->next = t->canonicals[p.key_hash & 63];
        t->canonicals[p.key_hash & 63] = c;
        ++t->canonical_count;
    }
    InternedName *n = new InternedName();
    n->canonical = c;
    ++c->names;
    n->references = 1;
    n->length = uint16_t(length);
    memcpy(n->text, bytes, length);
    n->text[length] = '\0';
    n->table = t;
    n->next = t->names[p.text_hash & 63];
    t->names[p.text_hash & 63] = n;
    ++t->name_count;
    return n;
}

InternedName *nametab_find(NameTable *t, const char *bytes, size_t length) {
    if (!t || !bytes) return nullptr;
    Probe p(t, bytes, length);
    std::lock_guard<std::mutex> hold(t->lock);
    InternedName *n = find_text(t, p.text_hash, bytes, p.length);
    if (!n) {
        // Another text of the same canonical entry.
        CanonicalName *c = find_key(t, p.key_hash, p.key, p.key_length);
        // Names are bucketed by text hash, so another spelling can sit in any bucket and all 64
        // are scanned. The canonical pointer alone settles equality.
        for (uint32_t b = 0; c && !n && b < 64; ++b)
            for (InternedName *x = t->names[b]; x; x = x->next)
                if (x->canonical == c) {
                    n = x;
                    break;
                }
    }
    // Counted before the lock is dropped, so a concurrent release cannot free the name first.
    if (n) ++n->references;
    return n;
}

// The caller must already hold a reference, because n->table is read before the lock is taken.
void nametab_add_ref(InternedName *n) {
    std::lock_guard<std::mutex> hold(n->table->lock);
    ++n->references;
}

void nametab_release(InternedName *n) {
    if (!n) return;
    // Kept in a local because the guard unlocks through it after n is deleted.
    NameTable *t = n->table;
    std::lock_guard<std::mutex> hold(t->lock);
    if (--n->references > 0) return;
    // The entry stores no text hash; rehashing its stored text yields the bucket it was inserted
    // in.
    uint32_t h = fnv(reinterpret_cast<const uint8_t *>(n->text), n->length);
    for (InternedName **p = &t->names[h & 63]; *p; p = &(*p)->next)
        if (*p == n) {
            *p = n->next;
            break;
        }
    --t->name_count;
    CanonicalName *c = n->canonical;
    // This counts linked names, not references, so a canonical entry outlives one spelling while
    // another remains.
    if (--c->names == 0) {
        for (CanonicalName **p = &t->canonicals[c->hash & 63]; *p; p = &(*p)->next)
            if (*p == c) {
                *p = c->next;
                break;
            }
        --t->canonical_count;
        delete c;
    }
    delete n;
}

uint32_t nametab_count(NameTable *t) {
    std::lock_guard<std::mutex> hold(t->lock);
    return t->name_count;
}

uint32_t nametab_canonical_count(NameTable *t) {
    std::lock_guard<std::mutex> hold(t->lock);
    return t->canonical_count;
}

namespace {

NameTable *current_table() {
    Database *db = wrk_current_database();
    if (!db) {
        Connection *c = conn_current();
        db = c ? c->database : nullptr;
    }
    return db ? db->names : nullptr;
}

}  // namespace

InternedName *name_intern(const char *bytes, size_t length) {
    NameTable *t = current_table();
    return t ? nametab_intern(t, bytes, length) : nullptr;
}

InternedName *name_find(const char *bytes, size_t length) {
    NameTable *t = current_table();
    return t ? nametab_find(t, bytes, length) : nullptr;
}
