// Index scans: the rows of a table in the order of one B-link index between
// a lower and an upper key bound, forward or backward. The scan is a row
// walker of the row scan (row_scan.h): for every index entry it reaches it
// visits the entry's row through the scan, which decides visibility, takes
// row locks and hands the row to the operator's consumer.
//
// What it guarantees: every live entry between the bounds is returned once,
// in key order, whatever splits happen meanwhile. The scan never trusts a
// leaf that changed since it let the leaf go: it remembers the page with its
// change counter, and when the counter moved it descends again with its
// current key, whose consumed bit (the low bit of the last byte, see
// index_key.h) makes the descent land right after the entry returned last.
//
// Latches: the leaf is held shared only while the scan reads it; it is let
// go before the row is visited (a row page is never waited for with a leaf
// held) and before any lock wait. At most the leaf and its right sibling are
// latched together, left to right.
//
// Key-range locks: with locking kind 3 (the highest isolation level) the
// scan holds the index's lock object in scan mode for its transaction, so
// inserters take insert-gap locks, and it locks the gap at every position it
// reads (mode 0x24000 | index lock id).
#pragma once

#include <stdint.h>

#include "engine/table/blink.h"
#include "engine/table/blink_locks.h"
#include "engine/table/index_key.h"
#include "engine/table/row_scan.h"
#include "engine/txn/row_lock.h"
#include "utils/tasking/light_lock.h"

class Connection;

enum : uint8_t {
    BLINK_SCAN_RELEASED = 0x01,     // the leaf is let go, its position remembered
    BLINK_SCAN_CURRENT = 0x02,      // a current entry exists
    BLINK_SCAN_AT_UPPER = 0x04,     // the current key's columns equal the upper bound's
    BLINK_SCAN_PARTITIONED = 0x08,  // the scan shares its range with other workers
};

// Locking kind of a scan that locks the gaps it reads.
constexpr uint8_t BLINK_SCAN_LOCK_GAPS = 3;
// The gap lock mode of such a scan, before the index lock id is added.
constexpr uint32_t BLINK_SCAN_GAP_MODE = 0x24000;
// Offset of an index's lock object id from its physical index id.
constexpr uint32_t BLINK_INDEX_LOCK_OBJECT_BASE = 258;

// The shared state of a partitioned scan: the workers take one leaf page of
// keys at a time under the light lock.
struct a_blink_partition_state {
    LightLock lock = 0;
    bool uninitialised = true;
    an_index_key next_start;
    an_index_key end;
};

class BLinkScan final : public df_RowScanPageRIDs {
public:
    // A scan of tree's entries (rows of table). locking_kind 3 locks gaps;
    // partition (or null) is shared with the other workers of the scan.
    BLinkScan(BLink *tree, TableDef *table, uint8_t locking_kind, a_blink_partition_state *partition = nullptr);
    ~BLinkScan() override;

    // The snapshot sequence is taken by the row scan when it opens.
    void Begin(df_RowScanValues *scan) override;
    // Lower bound before every key, upper bound after every key; the
    // caller fills them (LowerBound, UpperBound) after this and before the
    // row scan restarts the walker.
    void ResetBounds();
    // Opens in the direction (1 forward, else backward): 0, or 3 after a
    // raised error. The row scan's Restart calls it.
    int Open(int direction, df_RowScanValues *scan);
    void Restart(int direction, df_RowScanValues *scan) override;
    // 0 a row was visited and delivered, 2 end of range, 3 error raised.
    int NextRow(int direction, df_RowScanValues *scan) override;
    int Close() override;

    an_index_key &CurrentKey() { return current_; }
    an_index_key &LowerBound() { return lower_; }
    an_index_key &UpperBound() { return upper_; }
    uint8_t state() const { return state_; }
    BLink *tree() const { return tree_; }
    // Descents made since the scan was created (a re-latch by counter
    // makes none); read by tests.
    uint64_t descents() const { return descents_; }

private:
    // The leaf and the entry the scan stands on.
    struct a_leaf_position {
        CacheInfo *entry = nullptr;  // latched, or null when released
        uint32_t page = 0;
        uint64_t counter = 0;
        uint16_t ordinal = 0, offset = 0;
        a_blink_key key;  // full key of the entry at ordinal (when ordinal < count)
    };
    int Forward(df_RowScanValues *scan);
    int Backward(df_RowScanValues *scan);
    // Latches the remembered leaf again when it did not change; false (no
    // latch) otherwise.
    bool Relatch();
    // Descends with the key to its leaf (latched shared): the position is
    // the first entry not below the key.
    void Descend(const an_index_key &key);
    void Remember();
    void Forget();
    // One entry ahead, following right links at the end of a page; false
    // at the end of the level (the leaf stays latched).
    bool StepAhead();
    // Moves right while the position is past the page's last entry; false
    // at the end of the level.
    bool SettleRight();
    // Gap lock at the position: 715 granted (leaf still latched), 520 after
    // waiting (leaf released, position remembered: position again), else
    // the failure (leaf released).
    int LockGap();
    // The visit of the current entry's row: 715 delivered, 716 not
    // visible, else a failure (raised).
    int FetchRow(df_RowScanValues *scan);
    bool TakePartition();
    int Fail(int status);
    void SetCurrentFromPosition();

    BLink *tree_;
    a_blink_partition_state *partition_;
    an_index_key lower_, upper_, current_;
    a_leaf_position at_;
    uint8_t state_ = 0;
    uint8_t locking_kind_;
    uint32_t gap_mode_ = 0;
    bool partition_taken_ = false;
    bool gap_locks_ = false;
    bool empty_ = false;  // the index had no root when the scan opened
    uint64_t descents_ = 0;
    Connection *conn_ = nullptr;
    BLinkConnLocks *locks_ = nullptr;
    a_blink_caller caller_;
};

// The scan position of a cursor: the row lock it holds on its current row
// and the connection that owns the lock. The lock is released when the
// position is destroyed, released, or handed to another connection.
class a_cursor_pos {
public:
    virtual ~a_cursor_pos() = default;
    virtual void Release() = 0;
    virtual void ChangeOwner(Connection *conn) = 0;
};

class CursorPos final : public a_cursor_pos {
public:
    explicit CursorPos(Connection *owner);
    ~CursorPos() override;
    CursorPos(const CursorPos &) = delete;
    CursorPos &operator=(const CursorPos &) = delete;

    // Locks the row in mode (waiting as the lock manager says): 715 or the
    // failure. A lock held on another row is let go first.
    int Lock(const a_row_id &row, uint32_t mode);
    void Release() override;
    void ChangeOwner(Connection *conn) override;
    bool held() const { return held_ != 0; }
    uint32_t mode() const { return mode_; }
    Connection *owner() const { return owner_; }

private:
    RowLock lock_{};
    uint32_t held_ = 0;
    uint32_t mode_ = 0;
    Connection *owner_;
    bool ready_ = false;
};
