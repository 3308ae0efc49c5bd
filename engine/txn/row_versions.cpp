// Row versions: recording changes, choosing the visible version, and the
// purge of entries no reader needs. The entries live in a RowVerIndex (a
// hash index over temporary pages); a row's entries keep their insertion
// order. Every call holds the store's light lock while it reads or changes
// entries, so readers never see a half-made change; the image copy is made
// outside it.
#include "engine/txn/row_versions.h"

#include <string.h>

#include <vector>

#include "engine/store/db_page.h"
#include "utils/messages/err_assertion.h"

static_assert(sizeof(Transaction *) == 4, "creators are stored as 32-bit words");

namespace {

enum : uint32_t { E_CREATOR = 6, E_PAGE = 10, E_SLOT = 14, E_KIND = 16, E_SIZE = 18 };

bool rolled_back(const Transaction *t) { return (t->flags & TXN_ROLLED_BACK) != 0; }
bool committed(const Transaction *t) { return (t->flags & TXN_COMMITTED) != 0; }
bool marked(const Transaction *t) { return t && (t->flags & TXN_MARKED) != 0; }

Transaction *creator_of(const uint8_t *e) {
    return reinterpret_cast<Transaction *>(static_cast<uintptr_t>(page_get32(e, E_CREATOR)));
}
void set_creator(uint8_t *e, Transaction *t) {
    page_put32(e, E_CREATOR, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t)));
}
RowRef location_of(const uint8_t *e) { return RowRef{page_get32(e, E_PAGE), page_get16(e, E_SLOT)}; }
void set_location(uint8_t *e, RowRef at, uint16_t kind) {
    page_put32(e, E_PAGE, at.page);
    page_put16(e, E_SLOT, at.slot);
    page_put16(e, E_KIND, kind);
}
RowVersionEntry decode(const uint8_t *e) {
    RowVersionEntry v;
    v.key = HashIndex::EntryKey(e) >> 16;
    v.creator = creator_of(e);
    v.location = location_of(e);
    v.kind = page_get16(e, E_KIND);
    return v;
}
// Whether the entry names a copy in the version table: a location that is
// neither no row nor the row itself.
bool names_copy(const uint8_t *e) {
    const RowRef at = location_of(e);
    return !at.IsNone() && rvs_row_key(at) != (HashIndex::EntryKey(e) >> 16);
}
uint64_t end_order(const uint8_t *e) {
    const Transaction *t = creator_of(e);
    if (!t) return 0;
    return t->end_sequence ? t->end_sequence : ~0ull;
}

class IndexGuard {
public:
    explicit IndexGuard(a_version_store *s) : s_(s) { tsk_lock(&s_->index_lock); }
    ~IndexGuard() { tsk_unlock(&s_->index_lock); }
    IndexGuard(const IndexGuard &) = delete;
    IndexGuard &operator=(const IndexGuard &) = delete;

private:
    a_version_store *s_;
};

RowVerIndex *index_of(a_version_store *s) {
    if (!s->index) s->index = new RowVerIndex(s->pages);
    return s->index;
}

// Positions pos (exclusively latched) on the row's last entry; false when
// the row has no entries.
bool seek_last(HashPos &pos, uint64_t key) {
    if (!pos.Find(key, true)) return false;
    return pos.SeekLast();
}

void insert_entry(a_version_store *s, uint64_t key, Transaction *creator, RowRef location) {
    uint8_t e[E_SIZE] = {};
    HashIndex::SetEntryKey(e, key);
    set_creator(e, creator);
    set_location(e, location, RVS_KIND_PLAIN);
    HashPos pos(index_of(s));
    pos.FindEntry(e);  // the page may have changed since the row was looked up
    uint32_t st = pos.Insert(e);
    if (st != HASH_STATUS_INSERTED) err_assertion(1, RVS_ERR_INDEX_INSERT, "Error inserting version index entry.");
    if (creator && s->manager) vm_count_version(s->manager, creator);
}

// Records a new version of row whose older image now lies at old_location.
void record_new(a_version_store *s, uint64_t key, Transaction *t, RowRef row, RowRef old_location) {
    {
        HashPos pos(index_of(s));
        if (pos.Find(key, true)) {
            // Every version that reads the row itself now lives in the copy:
            // the newest one, and an older one that a rolled-back change or
            // a delete left naming the row (its image is the one replaced).
            do {
                uint8_t *e = pos.Entry();
                if (location_of(e) == row) {
                    Transaction *c = creator_of(e);
                    set_location(e, old_location, (c && rolled_back(c)) ? RVS_KIND_ROLLED_BACK_MOVED : RVS_KIND_PLAIN);
                    pos.NoteChange();
                }
            } while (pos.Next());
        } else {
            pos.Release();
            insert_entry(s, key, nullptr, old_location);
        }
    }
    insert_entry(s, key, t, row);
}

// When t owns the row's newest entry, rewrites it to location; answers
// whether it did.
bool rewrite_own(a_version_store *s, uint64_t key, Transaction *t, RowRef location) {
    HashPos pos(index_of(s));
    if (!seek_last(pos, key) || creator_of(pos.Entry()) != t) return false;
    set_location(pos.Entry(), location, RVS_KIND_PLAIN);
    pos.NoteChange();
    return true;
}

}  // namespace

int RowVerIndex::Compare(const uint8_t *a, const uint8_t *b) {
    int c = HashIndex::Compare(a, b);
    if (c) return c;
    uint64_t ea = end_order(a), eb = end_order(b);
    return ea < eb ? -1 : ea > eb ? 1 : 0;
}

// The purge of one bucket: entries of marked creators go; a row's entry
// without creator gives way to the newest marked version before the first
// version a reader may still tell apart, or goes when no such version is
// left. Kept entries move to the front in order.
uint32_t RowVerIndex::SweepEntries(uint8_t *entries, uint32_t count, void *argument) {
    // The copies named before the sweep; those no kept entry names are
    // handed back to the caller.
    auto *released = static_cast<std::vector<RowRef> *>(argument);
    std::vector<RowRef> named;
    if (released)
        for (uint32_t i = 0; i < count; ++i)
            if (names_copy(entries + i * E_SIZE)) named.push_back(location_of(entries + i * E_SIZE));
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t *e = entries + i * E_SIZE;
        Transaction *c = creator_of(e);
        bool keep = true;
        if (marked(c)) {
            keep = false;
        } else if (!c) {
            uint64_t key = EntryKey(e);
            uint8_t *remembered = nullptr;
            bool stopped = false;
            for (uint32_t j = i + 1; j < count && EntryKey(entries + j * E_SIZE) == key; ++j) {
                uint8_t *later = entries + j * E_SIZE;
                Transaction *lc = creator_of(later);
                if (marked(lc) && rolled_back(lc)) continue;
                if (!lc || marked(lc)) {
                    remembered = later;
                    continue;
                }
                stopped = true;
                break;
            }
            if (stopped && !remembered) {
                keep = true;
            } else {
                if (remembered) set_creator(remembered, nullptr);
                keep = false;
            }
        }
        if (keep) {
            if (kept != i) memmove(entries + kept * E_SIZE, e, E_SIZE);
            ++kept;
        }
    }
    for (const RowRef &copy : named) {
        bool still = false;
        for (uint32_t i = 0; i < kept && !still; ++i)
            still = names_copy(entries + i * E_SIZE) && location_of(entries + i * E_SIZE) == copy;
        bool listed = false;
        for (const RowRef &r : *released) listed = listed || r == copy;
        if (!still && !listed) released->push_back(copy);
    }
    return kept;
}

uint64_t rvs_row_key(RowRef row) {
    uint64_t p0 = row.page & 0xFF, p1 = (row.page >> 8) & 0xFF, p2 = (row.page >> 16) & 0xFF, p3 = row.page >> 24;
    uint64_t s0 = row.slot & 0xFF, s1 = row.slot >> 8;
    return (p2 << 40) | (p3 << 32) | (p0 << 24) | (s0 << 16) | (p1 << 8) | s1;
}

a_version_store *rvs_create(void *table, RowImageCopier copier, a_version_manager *vm, HashIndexPages *pages,
                            RowCopyRelease release) {
    a_version_store *s = new a_version_store;
    s->table = table;
    s->copy_image = copier;
    s->release_copy = release;
    s->manager = vm;
    s->pages = pages;
    return s;
}

void rvs_destroy(a_version_store *store) {
    if (!store) return;
    delete store->index;
    delete store;
}

bool rvs_record_update(a_version_store *s, Transaction *t, RowRef row, bool *copied) {
    uint64_t key = hash_key_from48(rvs_row_key(row));
    if (copied) *copied = false;
    {
        IndexGuard g(s);
        if (rewrite_own(s, key, t, row)) return true;  // t already has the newest version: the row itself
    }
    RowRef copy;
    if (!s->copy_image || !s->copy_image(s->table, row, &copy)) return false;
    if (copied) *copied = true;
    IndexGuard g(s);
    record_new(s, key, t, row, copy);
    return true;
}

void rvs_record_insert(a_version_store *s, Transaction *t, RowRef row) {
    uint64_t key = hash_key_from48(rvs_row_key(row));
    IndexGuard g(s);
    if (rewrite_own(s, key, t, row)) return;
    record_new(s, key, t, row, RowRef{});
}

void rvs_record_delete(a_version_store *s, Transaction *t, RowRef row) {
    uint64_t key = hash_key_from48(rvs_row_key(row));
    IndexGuard g(s);
    if (rewrite_own(s, key, t, RowRef{})) return;
    bool has_entries;
    {
        HashPos pos(index_of(s));
        has_entries = pos.Find(key);
    }
    // The deleted row's image stays where it is: older readers read it there.
    if (!has_entries) insert_entry(s, key, nullptr, row);
    insert_entry(s, key, t, RowRef{});
}

bool rvs_take_back(a_version_store *s, Transaction *t, RowRef row, RowRef location) {
    IndexGuard g(s);
    if (!s->index) return false;
    return rewrite_own(s, hash_key_from48(rvs_row_key(row)), t, location);
}

bool rvs_find_visible(a_version_store *s, const RowVersionReader &reader, RowRef *row) {
    IndexGuard g(s);
    if (!s->index) return false;
    uint64_t key = hash_key_from48(rvs_row_key(*row));
    HashPos pos(s->index);
    if (!pos.Find(key)) return false;
    bool found = false;
    RowRef candidate;
    Transaction *last_creator = nullptr;
    do {
        const uint8_t *e = pos.Entry();
        Transaction *c = creator_of(e);
        RowRef at = location_of(e);
        if (!c) {
            candidate = at;
            found = true;
            continue;
        }
        if (rolled_back(c)) {
            if (!found) continue;
            if (page_get16(e, E_KIND) == RVS_KIND_ROLLED_BACK_MOVED)
                candidate = at;
            else if (!candidate.IsNone() && !(candidate == *row) && at == *row)
                candidate = *row;
            continue;
        }
        last_creator = c;
        if (committed(c)) {
            if (c->end_sequence > reader.snapshot_sequence) break;
            candidate = at;
            found = true;
            continue;
        }
        // Still active: only its own transaction sees its version.
        if (c == reader.own) {
            candidate = at;
            found = true;
        }
        break;
    } while (pos.Next());
    if (!found) return false;
    *row = candidate;
    if (reader.version_read_marker != 0 && last_creator && reader.earliest_creator_start &&
        (last_creator->end_sequence == 0 || last_creator->end_sequence > reader.version_read_marker)) {
        a_timestamp *e = reader.earliest_creator_start;
        const a_timestamp &st = last_creator->start_time;
        if (st.minutes < e->minutes || (st.minutes == e->minutes && st.micros < e->micros)) *e = st;
    }
    return true;
}

uint32_t rvs_purge_store(a_version_store *s) {
    std::vector<RowRef> released;
    uint32_t dropped;
    {
        IndexGuard g(s);
        if (!s->index) return 0;
        int32_t before = s->index->EntryCount();
        s->index->Sweep(s->release_copy ? &released : nullptr);
        dropped = static_cast<uint32_t>(before - s->index->EntryCount());
    }
    // No entry names these copies any more: no reader can choose them. The
    // table stays while they go (its detach waits for the lock).
    if (!released.empty()) {
        tsk_lock(&s->release_lock);
        void *table = __atomic_load_n(&s->table, __ATOMIC_SEQ_CST);
        if (table)
            for (const RowRef &copy : released) s->release_copy(table, copy);
        tsk_unlock(&s->release_lock);
    }
    return dropped;
}

uint32_t rvs_row_entries(a_version_store *s, RowRef row, RowVersionEntry *out, uint32_t max) {
    IndexGuard g(s);
    if (!s->index) return 0;
    HashPos pos(s->index);
    if (!pos.Find(hash_key_from48(rvs_row_key(row)))) return 0;
    uint32_t n = 0;
    do {
        if (n < max) out[n] = decode(pos.Entry());
        ++n;
    } while (pos.Next());
    return n;
}

uint32_t rvs_entry_count(a_version_store *s) {
    IndexGuard g(s);
    return s->index ? static_cast<uint32_t>(s->index->EntryCount()) : 0;
}

// ---- the stores of a database ----

void rvs_list_init(a_version_store_list *list) {
    tsk_rwlock_init(&list->lock);
    list->head = nullptr;
    list->purge_cursor = nullptr;
}

a_version_store *rvs_get_or_create(a_version_store_list *list, void *table, a_version_store **table_store,
                                   RowImageCopier copier, a_version_manager *vm, HashIndexPages *pages,
                                   RowCopyRelease release) {
    tsk_rwlock_exclusive(&list->lock);
    a_version_store *s = *table_store;
    if (!s) {
        s = rvs_create(table, copier, vm, pages, release);
        s->next = list->head;
        list->head = s;
        if (list->purge_cursor == &list->head) list->purge_cursor = &s->next;
        *table_store = s;
    }
    tsk_rwlock_release(&list->lock);
    return s;
}

void rvs_detach(a_version_store *store) {
    tsk_lock(&store->release_lock);
    __atomic_store_n(&store->table, nullptr, __ATOMIC_SEQ_CST);
    tsk_unlock(&store->release_lock);
}

void rvs_hold_releases(a_version_store *store) {
    if (store) tsk_lock(&store->release_lock);
}

void rvs_let_releases_go(a_version_store *store) {
    if (store) tsk_unlock(&store->release_lock);
}

void rvs_purge_all(a_version_store_list *list, uint64_t) {
    tsk_rwlock_shared(&list->lock);
    list->purge_cursor = &list->head;
    for (;;) {
        a_version_store *s = *list->purge_cursor;
        if (!s) {
            list->purge_cursor = nullptr;
            break;
        }
        if (!__atomic_load_n(&s->table, __ATOMIC_SEQ_CST)) {
            // The table has gone: unlink under the exclusive lock, the cursor
            // stays on the link, which now leads to the next store.
            tsk_rwlock_release(&list->lock);
            tsk_rwlock_exclusive(&list->lock);
            bool unlinked = *list->purge_cursor == s;
            if (unlinked) *list->purge_cursor = s->next;
            tsk_rwlock_release(&list->lock);
            if (unlinked) rvs_destroy(s);
            tsk_rwlock_shared(&list->lock);
            continue;
        }
        tsk_rwlock_release(&list->lock);
        rvs_purge_store(s);
        tsk_rwlock_shared(&list->lock);
        list->purge_cursor = &s->next;
    }
    tsk_rwlock_release(&list->lock);
}

void rvs_purge_versions(VersionDatabase *db, uint64_t horizon) {
    if (db->version_stores) rvs_purge_all(db->version_stores, horizon);
}

void rvs_destroy_all(a_version_store_list *list) {
    tsk_rwlock_exclusive(&list->lock);
    a_version_store *s = list->head;
    list->head = nullptr;
    list->purge_cursor = nullptr;
    tsk_rwlock_release(&list->lock);
    while (s) {
        a_version_store *next = s->next;
        rvs_destroy(s);
        s = next;
    }
}
