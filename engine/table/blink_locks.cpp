// The tree's locks over the lock manager (see blink_locks.h).
#include "engine/table/blink_locks.h"

#include "engine/txn/table_lock.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_wait.h"

// Passes the tree's lock requests on under one connection's state: the constructor binds object_
// to that state, LockRow works through this one object, and the destructor releases what it still
// holds.
BLinkConnLocks::BLinkConnLocks(ConnLockState *state) : state_(state) { rowlock_init(&object_, state); }

BLinkConnLocks::~BLinkConnLocks() {
    if (object_.bucket != nullptr) rowlock_release(&object_, object_.held);
}

int BLinkConnLocks::LockRow(const a_row_id &row, uint32_t mode) {
    // Mode 0 asks for no lock, so it succeeds at once and object_ keeps its present row.
    if (mode == 0) return BLINK_ST_OK;
    const WrkLockKey key{row_page_id(row), row.slot};
    uint32_t out = 0;
    return rowlock_acquire(&object_, key, mode, &out, 1);
}

int BLinkConnLocks::Wait() { return wrk_lock_wait(wrk_current()); }

bool BLinkConnLocks::TryIndexLock(uint32_t table_id, uint32_t object, uint32_t mode) {
    return tablelock_try(state_, WrkLockKey{table_id, object}, mode, 0) == 1;
}

int BLinkConnLocks::LockTable(uint32_t table_id, uint32_t mode) { return lock_table(state_, table_id, mode, 1); }
