// Upsert set, modification-time index and the database's row-key indexes.
// Both sets key rows by the interleaved 6-byte lock-index key. The
// modification-time sweep keeps an entry while its sequence lies in
// [low-water, counter] (modular), so wrapping never drops a needed entry as
// long as fewer than 2^32 changes happen during one registration.
#include "engine/txn/upsert.h"

#include <map>

#include "engine/txn/lock_index.h"
#include "engine/txn/row_lock.h"

// Row keys with a 32-bit value each, every operation under one light lock.
class RowKeySetStore {
 public:
  mutable LightLock lock = 0;
  std::map<uint64_t, uint32_t> entries;
};

namespace {

struct Guard {
  LightLock *l;
  explicit Guard(LightLock *x) : l(x) { tsk_lock(l); }
  ~Guard() { tsk_unlock(l); }
};

uint64_t hash_of(WrkLockKey row) { return lockindex_key(row).hash(); }

// Whether s lies in [from, to] in modular order.
bool in_window(uint32_t s, uint32_t from, uint32_t to) { return s - from < to - from + 1u; }

// Drops every entry older than the low-water sequence.
void sweep_modtimes(ModTimeIndex *ix, uint32_t low, uint32_t counter) {
  Guard g(&ix->store->lock);
  for (auto it = ix->store->entries.begin(); it != ix->store->entries.end();) {
    if (in_window(it->second, low, counter)) ++it;
    else it = ix->store->entries.erase(it);
  }
}

}  // namespace

UpsertSupport::UpsertSupport() : store(new RowKeySetStore()) {}
UpsertSupport::~UpsertSupport() { delete store; }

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
  Guard s(&set->store->lock);
  set->store->entries.clear();
}

void upsert_add(UpsertSupport *set, WrkLockKey row) {
  if (!set->owner) return;
  Guard g(&set->store->lock);
  set->store->entries.emplace(hash_of(row), 0);
}

bool upsert_contains(const UpsertSupport *set, WrkLockKey row) {
  Guard g(&set->store->lock);
  if (set->store->entries.empty()) return false;
  return set->store->entries.count(hash_of(row)) != 0;
}

const Connection *upsert_owner(const UpsertSupport *set) { return set->owner; }

uint32_t upsert_entries(const UpsertSupport *set) {
  Guard g(&set->store->lock);
  return static_cast<uint32_t>(set->store->entries.size());
}

ModTimeIndex::ModTimeIndex() : store(new RowKeySetStore()) {}
ModTimeIndex::~ModTimeIndex() { delete store; }

void modtime_record(ModTimeIndex *ix, WrkLockKey row) {
  if (!__atomic_load_n(&ix->readers, __ATOMIC_ACQUIRE)) return;
  uint32_t seq = __atomic_add_fetch(&ix->counter, 1u, __ATOMIC_ACQ_REL);
  Guard g(&ix->store->lock);
  ix->store->entries[hash_of(row)] = seq;
}

uint32_t modtime_lookup(const ModTimeIndex *ix, WrkLockKey row, uint32_t dflt) {
  Guard g(&ix->store->lock);
  if (ix->store->entries.empty()) return dflt;
  auto it = ix->store->entries.find(hash_of(row));
  return it == ix->store->entries.end() ? dflt : it->second;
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
  // here; the window is recomputed against the latest counter.
  sweep_modtimes(ix, oldest, __atomic_load_n(&ix->counter, __ATOMIC_ACQUIRE));
}

uint32_t modtime_entries(const ModTimeIndex *ix) {
  Guard g(&ix->store->lock);
  return static_cast<uint32_t>(ix->store->entries.size());
}

void db_hash_indexes_create(DbHashIndexes *dbx, LockManager *mgr, uint32_t start_flags) {
  dbx->upsert = new UpsertSupport();
  dbx->modtime = new ModTimeIndex();
  dbx->mgr = mgr;
  if (mgr && !(start_flags & DB_START_NO_LOCK_INDEX)) mgr->index = new LockIndex();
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
