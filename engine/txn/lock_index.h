// The lock index of a database: one 12-byte entry {row key, mode, owner
// number} per row a lock owner has locked in its transaction, kept until the
// transaction ends; and lockindex_apply, which tests a requested row mode
// against every other owner's entry on the row and records, rewrites or
// removes the caller's own entry. An entry outlives the row lock object that
// made it. Changes to one row's entries are serialised by the row bucket
// protocol of row_lock.h, the pages by their latches.
#pragma once
#include <stdint.h>

#include "engine/txn/hash_index.h"
#include "engine/txn/table_lock.h"

struct LockManager;

// The 6-byte interleaved form of a row key (hash key bits 63..16): the
// fastest-changing bytes of the page index and the slot come first.
struct LockIndexKey {
    uint32_t high;
    uint16_t low;
    uint64_t hash() const { return (static_cast<uint64_t>(high) << 32) | (static_cast<uint64_t>(low) << 16); }
    bool operator==(const LockIndexKey &o) const { return high == o.high && low == o.low; }
};

struct LockIndexEntry {
    LockIndexKey key;
    uint32_t mode;
    uint16_t owner;  // connection number of the lock owner
};

// Row key (page number with the dbspace in its top 4 bits, slot) to index key.
LockIndexKey lockindex_key(WrkLockKey row);
WrkLockKey lockindex_row_key(LockIndexKey key);

// The index itself: a hash index of 12-byte entries in (key, owner number)
// order, created by db_hash_indexes_create (upsert.h). Its counters are
// atomic: owners change entries of different rows at the same time.
class LockIndex : public HashIndex {
public:
    explicit LockIndex(HashIndexPages *pages);

    int Compare(const uint8_t *a, const uint8_t *b) override;
    // The argument is a LockIndexSweep: drops the entries of its owner.
    uint32_t SweepEntries(uint8_t *entries, uint32_t count, void *argument) override;
    int KeepSorted() override { return 1; }

    // What one owner finds on a row: its own entry, and the first entry of
    // another owner whose mode conflicts with `requested`.
    struct Probe {
        bool own = false;
        uint32_t own_mode = 0;
        bool conflict = false;
        uint16_t blocker = 0;
    };
    Probe Search(LockIndexKey key, uint16_t owner, uint32_t requested);
    // 715 inserted; 608 when the owner has an entry for the key already.
    int Insert(const LockIndexEntry &e);
    bool Rewrite(LockIndexKey key, uint16_t owner, uint32_t mode);
    bool Remove(LockIndexKey key, uint16_t owner);
    // Removes every entry of the owner; calls dropped(arg, entry) for each.
    uint32_t SweepOwner(uint16_t owner, void (*dropped)(void *, const LockIndexEntry &), void *arg);
    // Entries in key order after (key, owner) (the start when first is set);
    // false at the end. For reports.
    bool NextInOrder(bool first, LockIndexKey key, uint16_t owner, LockIndexEntry *out);
    uint32_t Entries() const { return static_cast<uint32_t>(EntryCount()); }
    // Directory plus bucket pages (the database's lock-index page counter).
    uint32_t Pages() const { return static_cast<uint32_t>(PageCount()); }
};

// Tests, records, rewrites or removes the connection's entry for the row key
// (operation bits of lock_modes.h in `operation`, else the mode to merge in).
// 715 granted; 520 blocked with the blocker recorded for the current worker
// (which must lock-wait); 591 refused (wait option 2, or nobody to wait for).
// *out gets the entry's mode, or LOCK_RESULT_BLOCKED.
int lockindex_apply(ConnLockState *state, WrkLockKey row, uint32_t requested, uint32_t operation, uint32_t *out,
                    int wait_option);
// Removes every entry of the connection (end of its transaction).
void lockindex_release_connection(ConnLockState *state);
// The connection's mode on the row (0 when none).
uint32_t rowlock_own_mode(ConnLockState *state, WrkLockKey row);
bool rowlock_own_write(ConnLockState *state, WrkLockKey row);
// index + 0x6000 when the connection's entry has a position bit whose index
// field is `index` or every index; else 0.
uint32_t rowlock_own_position_mode(ConnLockState *state, WrkLockKey row, uint32_t index);
