// The upsert set and the modification-time index of a database, and the
// creation of a database's three in-memory row-key indexes (with the lock
// index of lock_index.h). The upsert set remembers the rows already touched
// by the one insert-or-update statement that owns it; the modification-time
// index records, while some reader is registered, the sequence number of
// each row's last change, and forgets changes older than every registered
// reader. Sequence numbers wrap at 2^32: every comparison is modular.
#pragma once
#include <stdint.h>

#include "engine/txn/hash_index.h"
#include "engine/txn/worker_wait.h"

class Connection;
struct LockManager;

// Entries are row keys alone (6 bytes). Owned by at most one connection at
// a time; the owner is the only writer.
class UpsertSupport : public HashIndex {
public:
    explicit UpsertSupport(HashIndexPages *pages);
    // Drops every entry (the set is emptied at the owner's end).
    uint32_t SweepEntries(uint8_t *entries, uint32_t count, void *argument) override;

    LightLock lock = 0;                          // guards owner
    const Connection *volatile owner = nullptr;  // the owning connection, or null
};

// 715 and the connection owns the set; 534 when it has an owner already
// (the same connection included).
int upsert_begin(UpsertSupport *set, const Connection *connection);
// The owner gives the set up; its rows are dropped.
void upsert_end(UpsertSupport *set, const Connection *connection);
// Records the row while the set has an owner.
void upsert_add(UpsertSupport *set, WrkLockKey row);
bool upsert_contains(const UpsertSupport *set, WrkLockKey row);
const Connection *upsert_owner(const UpsertSupport *set);
uint32_t upsert_entries(const UpsertSupport *set);

// A reader of the modification times, owned by the caller.
struct ModTimeReader {
    ModTimeReader *next;
    uint32_t sequence;  // the counter at registration
};

// Entries: the row key and the u32 sequence of its last recorded change.
class ModTimeIndex : public HashIndex {
public:
    explicit ModTimeIndex(HashIndexPages *pages);
    // Keeps the entries whose sequence lies in [low-water, counter].
    uint32_t SweepEntries(uint8_t *entries, uint32_t count, void *argument) override;

    LightLock lock = 0;  // guards readers and low_water; counter is atomic
    uint32_t counter = 0;
    ModTimeReader *volatile readers = nullptr;  // newest first
    uint32_t low_water = 0;
};

// While a reader is registered: the row's last change gets the next sequence.
void modtime_record(ModTimeIndex *ix, WrkLockKey row);
// The row's last recorded sequence, or dflt when none is recorded.
uint32_t modtime_lookup(const ModTimeIndex *ix, WrkLockKey row, uint32_t dflt);
void modtime_register(ModTimeIndex *ix, ModTimeReader *reader);
// Unregisters; when the oldest registration moves on, entries recorded
// before every remaining reader are swept out.
void modtime_unregister(ModTimeIndex *ix, ModTimeReader *reader);
uint32_t modtime_entries(const ModTimeIndex *ix);

// The three row-key indexes of a database.
struct DbHashIndexes {
    UpsertSupport *upsert = nullptr;
    ModTimeIndex *modtime = nullptr;
    // The lock index lives in the lock manager (mgr->index).
    LockManager *mgr = nullptr;
};

enum : uint32_t { DB_START_NO_LOCK_INDEX = 0x10 };

// At database start: the upsert set, the modification-time index and, unless
// start_flags carry DB_START_NO_LOCK_INDEX, the lock manager's lock index,
// all on pages of the database's temporary file (pages outlives them).
void db_hash_indexes_create(DbHashIndexes *dbx, LockManager *mgr, HashIndexPages *pages, uint32_t start_flags);
void db_hash_indexes_destroy(DbHashIndexes *dbx);
