// Table locks: per-connection table-lock records hung on the nodes of a
// database's table-lock hash (229 buckets, one node per held key). A
// conflict with another owner's record makes the current worker record that
// owner as its blocker and wait (worker_wait.h); releasing a key or ending a
// transaction wakes the workers waiting for the releasing owner.
// A node's holder list and its records' modes change under its bucket lock.
#pragma once
#include <stdint.h>

#include "engine/txn/lock_modes.h"
#include "engine/txn/worker_wait.h"

struct TableLockRecord;
struct LockManager;

struct TableLockNode {
    uint32_t a, b;             // the table key
    TableLockNode *next;       // next node of the bucket
    TableLockRecord *holders;  // records that hold the key
};

enum { TABLE_LOCK_BUCKETS = 229 };

struct TableLockHash {
    LightLock free_lock = 0;
    TableLockNode *free_nodes = nullptr;
    struct Bucket {
        LightLock lock = 0;
        TableLockNode *nodes = nullptr;
    } buckets[TABLE_LOCK_BUCKETS];
};

// One per connection (the lock owner).
struct ConnLockState {
    WrkLockOwner *owner = nullptr;
    TableLockHash *hash = nullptr;
    TableLockRecord *records = nullptr;       // most recently used first
    TableLockRecord *free_records = nullptr;  // reused before new ones are made
    LightLock lock = 0;
    // Row locks (row_lock.h): the database's lock manager once attached, and
    // the connection's lock-index entries and those with a position bit.
    LockManager *mgr = nullptr;
    uint32_t index_entries = 0;
    uint32_t index_positions = 0;
};

struct TableLockRecord {
    TableLockRecord *next_holder;  // next holder of the same node
    TableLockRecord *next_own;     // next record of the connection
    TableLockNode *node;
    ConnLockState *state;
    uint32_t uses;  // users of the table the connection has
    uint32_t mode;
};

enum : uint32_t { TABLE_KEY_TABLE = 256, TABLE_KEY_INDEX0 = 258 };

TableLockHash *tablelock_hash_create();
void tablelock_hash_destroy(TableLockHash *hash);
void lockstate_init(ConnLockState *state, WrkLockOwner *owner, TableLockHash *hash);
// Frees the connection's records (all must be released already).
void lockstate_destroy(ConnLockState *state);

// Catalog tables (id below 68) and temporary tables are never locked.
bool lock_table_is_lockable(uint32_t table_id);

// The table itself (key {id, 256}); catalog and temporary tables are never
// locked and answer 715 (lock_table) or 1 (lock_table_try) at once.
int lock_table(ConnLockState *state, uint32_t table_id, uint32_t mode, uint32_t uses);
// As lock_table, but a wait ended because exclusive access was asked for
// (521) is not an answer: the worker steps aside until that access has
// passed and asks again. For callers that hold no latch.
int lock_table_waiting(ConnLockState *state, uint32_t table_id, uint32_t mode, uint32_t uses);
int lock_table_try(ConnLockState *state, uint32_t table_id, uint32_t mode, int record_blocker);
void unlock_table(ConnLockState *state, uint32_t table_id);
// A worker connection of a parallel plan gives its table locks to its
// parent: each is taken again for the parent, without waiting (the two
// are one lock owner, so nothing of another owner can be in the way).
// The connection layer calls it before the worker's locks_release_all.
void tablelock_hand_over(ConnLockState *parent, ConnLockState *worker);

// Waits until granted; adds uses. 715, or the status of the failed wait.
int tablelock_acquire(ConnLockState *state, WrkLockKey key, uint32_t mode, uint32_t uses);
// One test, no wait, uses untouched: 1 granted, 0 conflict (the blocker
// recorded for the current worker when record_blocker is set).
int tablelock_try(ConnLockState *state, WrkLockKey key, uint32_t mode, int record_blocker);
bool tablelock_covered(ConnLockState *state, WrkLockKey key, uint32_t mode);
// The mode the connection holds on the key (0 when none).
uint32_t tablelock_held(ConnLockState *state, WrkLockKey key);
// Drops one use (never below 0).
void tablelock_unuse(ConnLockState *state, WrkLockKey key);
// Frees an unused record, or drops a table-wide phantom from a used one;
// wakes the owner's waiters on the key when anything changed.
void tablelock_release_key(ConnLockState *state, WrkLockKey key);
// Frees records without uses or connection duration; drops table-wide phantoms.
void tablelock_end_transaction(ConnLockState *state);
// Commit or rollback: the table locks and the lock-index entries end and
// every waiter of the owner is woken to retry.
void locks_end_transaction(ConnLockState *state);
// The connection ends: every record and entry goes, the connection leaves
// the row locks, every waiter is woken.
void locks_release_all(ConnLockState *state);
