// The tree's locks for one connection, through the database's lock
// manager: row and gap locks on one row lock object of the connection (the
// transaction keeps what it took in the lock index when the object moves
// on), the index-level lock object and table locks through the table-lock
// hash. Every request is answered at once: 715, 520 with the blocker
// recorded (the tree lets its latches go and calls Wait), or a failure.
#pragma once

#include "engine/table/blink.h"
#include "engine/txn/row_lock.h"

class BLinkConnLocks : public BLinkLocks {
public:
    explicit BLinkConnLocks(ConnLockState *state);
    // Ends the object's hold; the lock-index entries stay for the
    // transaction.
    ~BLinkConnLocks() override;
    BLinkConnLocks(const BLinkConnLocks &) = delete;
    BLinkConnLocks &operator=(const BLinkConnLocks &) = delete;

    int LockRow(const a_row_id &row, uint32_t mode) override;
    int Wait() override;
    bool TryIndexLock(uint32_t table_id, uint32_t object, uint32_t mode) override;
    int LockTable(uint32_t table_id, uint32_t mode) override;

private:
    ConnLockState *state_;
    RowLock object_;
};
