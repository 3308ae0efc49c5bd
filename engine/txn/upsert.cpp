// Upsert set, modification-time index and the database's row-key indexes.
// Both sets key rows by the interleaved 6-byte lock-index key. The
// modification-time sweep keeps an entry while its sequence lies in
// [low-water, counter] (modular), so wrapping never drops a needed entry as
// long as fewer than 2^32 changes happen during one registration.
#include "engine/txn/upsert.h"

#include <string.h>

#include "engine/txn/lock_index.h"
#include "engine/txn/row_lock.h"

namespace {

enum : uint32_t { kUpsertEntry = 6, kModTimeEntry = 10, kSeqAt = 6 };

struct Guard {
    LightLock *l;
    explicit Guard(LightLock *x) : l(x) { tsk_lock(l); }
    ~Guard() { tsk_unlock(l); }
};

uint64_t hash_of(WrkLockKey row) { return lockindex_key(row).hash(); }

// Whether s lies in [from, to] in modular order.
bool in_window(uint32_t s, uint32_t from, uint32_t to) { return s - from < to - from + 1u; }

uint32_t seq_at(const uint8_t *e) {
    uint32_t v;
    memcpy(&v, e + kSeqAt, 4);
    return v;
}

struct ModTimeWindow {
    uint32_t low, counter;
};

}  // namespace

UpsertSupport::UpsertSupport(HashIndexPages *pages) : HashIndex(pages, kUpsertEntry, true) {}

// Keeps no entry: the only sweep of the upsert set is upsert_end's, which
// empties it.
uint32_t UpsertSupport::SweepEntries(uint8_t *, uint32_t, void *) { return 0; }

int upsert_begin(UpsertSupport *set, const Connection *c) {
    Guard g(&set->lock);
    if (set->owner) return 534;
    set->owner = c;
    return 715;
}

void upsert_end(UpsertSupport *set, const Connection *c) {
    Guard g(&set->lock);
    if (set->owner != c) return;
    set->owner = nullptr;
    set->Sweep(nullptr);
}

void upsert_add(UpsertSupport *set, WrkLockKey row) {
    if (!set->owner) return;
    uint8_t e[kUpsertEntry];
    HashIndex::SetEntryKey(e, hash_of(row));
    HashPos pos(set);
    if (!pos.FindEntry(e)) pos.Insert(e);  // an equal entry stays as it is
}

bool upsert_contains(const UpsertSupport *set, WrkLockKey row) {
    if (set->EntryCount() == 0) return false;
    HashPos pos(const_cast<UpsertSupport *>(set));
    return pos.Find(hash_of(row));
}

const Connection *upsert_owner(const UpsertSupport *set) { return set->owner; }

uint32_t upsert_entries(const UpsertSupport *set) { return static_cast<uint32_t>(set->EntryCount()); }

ModTimeIndex::ModTimeIndex(HashIndexPages *pages) : HashIndex(pages, kModTimeEntry, true) {}

uint32_t ModTimeIndex::SweepEntries(uint8_t *entries, uint32_t count, void *argument) {
    const ModTimeWindow *w = static_cast<const ModTimeWindow *>(argument);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t *e = entries + i * kModTimeEntry;
        if (!in_window(seq_at(e), w->low, w->counter)) continue;
        if (kept != i) memmove(entries + kept * kModTimeEntry, e, kModTimeEntry);
        ++kept;
    }
    return kept;
}

void modtime_record(ModTimeIndex *ix, WrkLockKey row) {
    if (!__atomic_load_n(&ix->readers, __ATOMIC_ACQUIRE)) return;
    uint32_t seq = __atomic_add_fetch(&ix->counter, 1u, __ATOMIC_ACQ_REL);
    uint8_t e[kModTimeEntry];
    HashIndex::SetEntryKey(e, hash_of(row));
    memcpy(e + kSeqAt, &seq, 4);
    HashPos pos(ix);
    if (pos.FindEntry(e)) {
        memcpy(pos.Entry(), e, kModTimeEntry);
        pos.NoteChange();
    } else {
        pos.Insert(e);
    }
}

uint32_t modtime_lookup(const ModTimeIndex *ix, WrkLockKey row, uint32_t dflt) {
    if (ix->EntryCount() == 0) return dflt;
    HashPos pos(const_cast<ModTimeIndex *>(ix));
    return pos.Find(hash_of(row)) ? seq_at(pos.Entry()) : dflt;
}

void modtime_register(ModTimeIndex *ix, ModTimeReader *r) {
    Guard g(&ix->lock);
    r->sequence = __atomic_add_fetch(&ix->counter, 1u, __ATOMIC_ACQ_REL);
    if (!ix->readers) ix->low_water = r->sequence;
    r->next = ix->readers;
    __atomic_store_n(&ix->readers, r, __ATOMIC_RELEASE);
}

void modtime_unregister(ModTimeIndex *ix, ModTimeReader *r) {
    tsk_lock(&ix->lock);
    uint32_t counter = __atomic_add_fetch(&ix->counter, 1u, __ATOMIC_ACQ_REL);
    ModTimeReader *head = ix->readers;
    for (ModTimeReader **p = &head; *p; p = &(*p)->next) {
        if (*p == r) {
            *p = r->next;
            break;
        }
    }
    __atomic_store_n(&ix->readers, head, __ATOMIC_RELEASE);
    r->next = nullptr;
    uint32_t oldest = counter;
    for (ModTimeReader *x = head; x; x = x->next)
        if (!in_window(x->sequence, oldest, counter)) oldest = x->sequence;
    if (in_window(ix->low_water, oldest, counter)) {
        tsk_unlock(&ix->lock);
        return;
    }
    ix->low_water = oldest;
    tsk_unlock(&ix->lock);
    // A change recorded meanwhile carries a sequence above the counter read
    // here; the window reaches to the latest counter.
    ModTimeWindow w{oldest, __atomic_load_n(&ix->counter, __ATOMIC_ACQUIRE)};
    ix->Sweep(&w);
}

uint32_t modtime_entries(const ModTimeIndex *ix) { return static_cast<uint32_t>(ix->EntryCount()); }

void db_hash_indexes_create(DbHashIndexes *dbx, LockManager *mgr, HashIndexPages *pages, uint32_t start_flags) {
    dbx->upsert = new UpsertSupport(pages);
    dbx->modtime = new ModTimeIndex(pages);
    dbx->mgr = mgr;
    if (mgr && !(start_flags & DB_START_NO_LOCK_INDEX)) mgr->index = new LockIndex(pages);
}

void db_hash_indexes_destroy(DbHashIndexes *dbx) {
    delete dbx->upsert;
    delete dbx->modtime;
    if (dbx->mgr) {
        delete dbx->mgr->index;
        dbx->mgr->index = nullptr;
    }
    *dbx = DbHashIndexes();
}
