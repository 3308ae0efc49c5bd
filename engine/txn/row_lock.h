// Row locks of a database: the lock manager (table-lock hash, 256 row
// buckets, lock index, write stripes, the lock owners by number) and the row
// lock objects that scans and cursors embed. A row lock lives in its object
// while the owner is positioned on the row and, unless test-only, in the lock
// index until the transaction ends. A conflict with another owner's object or
// entry records that owner as the current worker's blocker (worker_wait.h);
// a release wakes the workers waiting for the releasing owner on that key.
#pragma once
#include <stdint.h>

#include "engine/txn/deadlock_log.h"
#include "engine/txn/deadlock_report.h"
#include "engine/txn/lock_index.h"
#include "engine/txn/table_lock.h"

class LockOwnerRegistry;

enum { ROW_LOCK_BUCKETS = 256, LOCK_WRITE_STRIPES = 128 };

// Row lock object states.
enum : uint8_t {
    ROWLOCK_MARK1 = 1,       // set by rowlock_position(marked); read by the owner
    ROWLOCK_MARK2 = 2,       // set by rowlock_mark_row_changed on the row's other objects
    ROWLOCK_ACQUIRING = 4,   // held mode raised, lock index not yet updated
    ROWLOCK_BLOCKS = 8,      // a worker recorded this object's owner as its blocker
    ROWLOCK_AWAITED = 0x10,  // a task waits for this object's acquisition to end
};
enum : uint16_t { ROWLOCK_NO_SLOT = 0xffff };

struct RowLockBucket;
struct LockManager;

// Embedded in the scan or cursor that owns it; rowlock_init before use.
// Its fields change under its bucket's light lock once linked.
struct RowLock {
    RowLock *next;        // next object in the bucket
    uint32_t page_index;  // low 28 bits of the page number
    uint16_t dbspace;
    uint16_t slot;  // ROWLOCK_NO_SLOT matches no row
    uint8_t state;
    RowLockBucket *bucket;  // null when unlinked
    ConnLockState *conn;
    uint32_t requested;
    uint32_t held;  // 0 when nothing is held
};

struct RowLockBucket {
    LightLock lock = 0;
    RowLock *objects = nullptr;
    TaskQueue waiters = nullptr;  // tasks waiting for an acquisition to end
};

// One per database.
struct LockManager {
    TableLockHash *tables = nullptr;
    RowLockBucket rows[ROW_LOCK_BUCKETS];
    LockIndex *index = nullptr;                       // null: row-lock recording succeeds at once
    uint32_t write_stripes[LOCK_WRITE_STRIPES] = {};  // atomic: write entries per page-index stripe
    uint32_t lock_counter = 0;                        // database counter 86 (saturating, atomic)
    uint32_t index_page_counter = 0;                  // database counter 26
    LockOwnerRegistry *owners = nullptr;
    WrkReportDb report;     // the database's lock owners and deadlock log sink
    DlkLogs deadlock_logs;  // the deadlock log in use and the saved one
};

LockManager *lockmgr_create();
// Every connection must have detached (lockstate_detach_rows) first.
void lockmgr_destroy(LockManager *mgr);

// Joins the connection (its ConnLockState, made by lockstate_init over
// mgr->tables) to the database's row locks under its connection number
// (1..65535, unique among the attached ones): false when the number is taken
// or out of range.
bool lockstate_attach_rows(ConnLockState *state, LockManager *mgr);
// Leaves; called by locks_release_all after the entries are gone.
void lockstate_detach_rows(ConnLockState *state);
// Under the registry lock: the attached owner with that number, or null.
// The answer is valid only until the registry lock is released.
ConnLockState *lockmgr_find_owner_locked(LockManager *mgr, uint16_t number);
void lockmgr_lock_owners(LockManager *mgr);
void lockmgr_unlock_owners(LockManager *mgr);

void rowlock_init(RowLock *obj, ConnLockState *conn);
// Releases what obj held on another row (its lock-index entry stays), points
// it at key, links it and acquires mode. Wait option 0: waits until granted
// or failed; 1: 520 with the blocker recorded (the caller waits, after
// freeing its latches, and calls again); 2: 591 at once. Mode 0: 715.
int rowlock_acquire(RowLock *obj, WrkLockKey key, uint32_t mode, uint32_t *out, int wait_option);
// Waits as option 0 does, but a wait ended because exclusive access was
// asked for (521) is not an answer: the worker steps aside until that
// access has passed and asks again. 521 comes back only to a row writer
// inside a write step that an access with a reason lets through (it must
// end its step first). For callers that hold no latch.
int rowlock_acquire_waiting(RowLock *obj, WrkLockKey key, uint32_t mode, uint32_t *out);
// A new requested mode for an object already on its row; waits on 520.
int rowlock_change_mode(RowLock *obj, uint32_t mode, uint32_t *out, int wait_option);
// Points obj at key and links it without acquiring; marked sets state 1.
void rowlock_position(RowLock *obj, WrkLockKey key, int marked);
// Ends obj's hold. The lock-index entry is rewritten to keep (removed when
// keep is 0) unless the hold was test-only or equals keep; waiters that
// recorded obj's owner on this key are woken.
void rowlock_release(RowLock *obj, uint32_t keep);
// Moves key and held mode from `from` to `to` (linked right behind it).
void rowlock_transfer(RowLock *from, RowLock *to);
// Sets state 2 on every other object positioned on obj's row.
void rowlock_mark_row_changed(RowLock *obj);
// Removes the connection's lock-index entry for key (if any).
void lockindex_drop_key(RowLock *obj, WrkLockKey key);
WrkLockKey rowlock_key(const RowLock *obj);

// Lock key helpers for reports and properties.
enum { LOCKKEY_ROW = 0, LOCKKEY_SURROGATE = 1, LOCKKEY_LOG_SPACE = 2, LOCKKEY_NO_TABLE = 3 };
// Kind of a row key and, for kinds 1 and 2, the table id it carries;
// kind 0 leaves the owner lookup of the page to the caller.
int lockkey_decode(WrkLockKey key, uint32_t *table_id);
// A table key's table id (second word 256 or above 257), else 0.
uint32_t lockkey_table_id(WrkLockKey key);
// The 64-bit row identifier shown in reports.
uint64_t lockkey_row_id(WrkLockKey key);
