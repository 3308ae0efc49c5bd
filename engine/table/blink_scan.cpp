// Index scans over the B-link tree and the cursor position (see
// blink_scan.h). A position is trusted again only when its leaf re-latches
// with the change counter it had when it was let go; otherwise the scan
// descends with its current key.
#include "engine/table/blink_scan.h"

#include <string.h>

#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/store/database_file.h"
#include "engine/store/page_cache.h"
#include "engine/txn/table_lock.h"
#include "utils/messages/err_assertion.h"

namespace {

// Internal error: a backward step found its leaf again on the left.
constexpr uint32_t BLINK_ERR_SCAN_NO_PROGRESS = 200114;
// Bounds the walk to the left inside one Backward search; past it the scan reports an error
// instead of looping on.
constexpr unsigned SCAN_LEFT_STEPS_MAX = 1000;

// Decodes an entry on top of the key before it: the first en[1] bytes of key.bytes must already be
// the previous entry's, so entries have to be visited in order. With prefix 3 and suffix 55 66, a
// key 10 20 30 40 becomes 10 20 30 55 66, length 5. The first entry of a page comes out right over
// leftover bytes only when its prefix is 0.
void rebuild_key(const uint8_t *en, a_blink_key &key) {
    memcpy(key.bytes + en[1], en + 3, en[2]);
    key.length = uint16_t(en[1] + en[2]);
    key.flags = en[0];
}

// Sets the lowest bit of the last byte, so the key sorts just after the entry it was copied from
// (a last byte 40 becomes 41). A descent with it then lands on the following entry, even when the
// leaf has changed in between. Setting it twice does no harm; an empty key stays as it is.
void mark_consumed(an_index_key &k) {
    if (k.length > 0) k.bytes[k.length - 1] |= 1;
}

// Takes the mark off again so that the key equals its entry. Only data keys are touched: a bound
// that is no data key may need its last bit as it stands.
void clear_consumed(an_index_key &k) {
    if (k.length > 0 && (k.flags & KEY_FLAG_DATA)) k.bytes[k.length - 1] &= uint8_t(~1u);
}

// Compares the column part only, so two entries of equal columns but different rows count as the
// same.
bool same_columns(const an_index_key &a, const an_index_key &b) {
    const unsigned n = a.column_bytes();
    return n == b.column_bytes() && memcmp(a.bytes, b.bytes, n) == 0;
}

}  // namespace

BLinkScan::BLinkScan(BLink *tree, TableDef *table, uint8_t locking_kind, a_blink_partition_state *partition)
    : df_RowScanPageRIDs(table), tree_(tree), partition_(partition), locking_kind_(locking_kind) {
    ResetBounds();
    current_.init(tree_->ref);
}

// The leaf latch goes first; locks_ is created by Open on demand and owned here, so it may still
// be null.
BLinkScan::~BLinkScan() {
    Forget();
    delete locks_;
}

void BLinkScan::Begin(df_RowScanValues *) {}

// Sets the range to the whole index, from the low bound to the high bound.
void BLinkScan::ResetBounds() {
    lower_.init(tree_->ref);
    lower_.reset_to_bound(false);
    upper_.init(tree_->ref);
    upper_.reset_to_bound(true);
}

// The status is dropped here; a failed Open leaves its error pending, and NextRow tests for that
// before it fetches.
void BLinkScan::Restart(int direction, df_RowScanValues *scan) { (void)Open(direction, scan); }

int BLinkScan::Close() {
    Forget();
    return 0;
}

// Puts current_ on the bound the scan starts from: lower_ for direction 1, upper_ for any other
// value. Nothing stays latched on return; the first NextRow descends with current_. Everything
// left from an earlier run is reset first, so one scan object can be opened again.
int BLinkScan::Open(int direction, df_RowScanValues *scan) {
    (void)scan;
    Forget();
    ReleasePage();
    state_ = 0;
    empty_ = false;
    partition_taken_ = false;
    conn_ = conn_current();
    gap_locks_ = false;
    if (locking_kind_ == BLINK_SCAN_LOCK_GAPS && (table_->flags_a & TAB_A_ROW_LOCKS) && conn_ != nullptr &&
        conn_->locks_attached) {
        // Inserters that cannot have the index lock in insert mode lock the
        // gaps they insert into, so this scan sees no phantom.
        const int st = tablelock_acquire(&conn_->lock_state,
                                         WrkLockKey{tree_->lock_table_id, uint32_t(tree_->lock_object_id)},
                                         BLINK_LOCK_SCAN_GAP, 1);
        if (st != BLINK_ST_OK) return Fail(st);
        // Kept across later opens and freed by the destructor.
        if (locks_ == nullptr) locks_ = new BLinkConnLocks(&conn_->lock_state);
        caller_.locks = locks_;
        gap_locks_ = true;
    }
    // The low 13 bits of the index lock id are combined with the gap mode, so the mode passed to
    // LockRow carries both.
    gap_mode_ = gap_locks_ ? (BLINK_SCAN_GAP_MODE | (tree_->index_lock_id & 0x1FFF)) : 0;
    if (partition_ != nullptr) state_ |= BLINK_SCAN_PARTITIONED;
    // The root is read under the tree's lock, as an insert may be creating it at the same moment.
    tsk_rwlock_shared(&tree_->rw);
    empty_ = tree_->root == 0;
    tsk_rwlock_release(&tree_->rw);
    // An index that never held a key: the first fetch ends the scan.
    if (empty_) return 0;
    if (tree_->Open() != BLINK_ST_OK) return Fail(BLINK_ST_NOT_FOUND);
    if (direction == 1) {
        current_.copy_from(lower_);
        return 0;
    }
    current_.copy_from(upper_);
    if (gap_locks_) {
        // The gap past the last key of the range is locked before the first
        // step back, so no key can be inserted behind the scan's start.
        for (;;) {
            // Has to be repeated after every wait: LockGap lets the leaf go before it waits, so
            // the entry past the range may be a different one by now.
            Descend(current_);
            const int st = LockGap();
            if (st == BLINK_ST_OK) break;
            if (st == BLINK_RETRY) continue;
            return Fail(st);
        }
        // The position is not kept, since Backward descends from current_ anyway; only the gap
        // lock is meant to last.
        Remember();
        Forget();
    }
    return 0;
}

// Gives up the position and raises the status, unless an error is already pending: the first error
// is the one reported.
int BLinkScan::Fail(int status) {
    Forget();
    if (!err_pending()) err_raise(status);
    return SCAN_ERROR;
}

// ---- positions ----

bool BLinkScan::Relatch() {
    // Both the released bit and at_.entry are cleared before the attempt, so a failure leaves no
    // half-valid position and the caller has only to Descend.
    if (!(state_ & BLINK_SCAN_RELEASED) || at_.entry == nullptr) return false;
    state_ &= uint8_t(~BLINK_SCAN_RELEASED);
    CacheInfo *e = at_.entry;
    at_.entry = nullptr;
    if (!cache_relatch_entry(e, at_.counter, 1, 1)) return false;
    // The cache entry may hold another page by now, so page, database and counter are all checked
    // under the latch. Only when they match are at_.ordinal, at_.offset and at_.key still good.
    if (e->page != tree_->page_id(at_.page) || e->database != tree_->db_->database_number ||
        e->change_counter != at_.counter) {
        cache_release_page(e);
        return false;
    }
    at_.entry = e;
    return true;
}

// Leaves at_ on the first entry not less than key, with its leaf latched. The ordinal may equal
// the entry count when the key lies past the last entry; SettleRight deals with that.
void BLinkScan::Descend(const an_index_key &key) {
    Forget();
    a_blink_path path;
    tree_->descend(path, key, false);
    descents_++;
    a_blink_position &leaf = path.leaf();
    at_.entry = leaf.entry;
    // The latch now belongs to at_; the path must not keep a claim on it.
    leaf.entry = nullptr;
    at_.page = leaf.page;
    at_.ordinal = leaf.hit.ordinal;
    at_.offset = leaf.hit.offset;
    at_.key = path.here;
}

// Lets the latch go but keeps the place for Relatch. The counter has to be read before the
// release, because afterwards the page may change. Calling it again, or without a position, does
// nothing.
void BLinkScan::Remember() {
    if (at_.entry == nullptr || (state_ & BLINK_SCAN_RELEASED)) return;
    at_.counter = at_.entry->change_counter;
    cache_release_page(at_.entry);
    state_ |= BLINK_SCAN_RELEASED;
}

// Drops the position for good. The latch is released only if it is still held, as the released bit
// means Remember has already done so.
void BLinkScan::Forget() {
    if (at_.entry != nullptr && !(state_ & BLINK_SCAN_RELEASED)) cache_release_page(at_.entry);
    at_.entry = nullptr;
    state_ &= uint8_t(~BLINK_SCAN_RELEASED);
}

// Moves along right siblings until the position names a real entry, passing over pages without
// entries. False means the level has ended; the last leaf is then still latched and the caller has
// to let it go.
bool BLinkScan::SettleRight() {
    for (;;) {
        const uint8_t *image = at_.entry->image;
        if (at_.ordinal < blink_count(image)) return true;
        const uint32_t right = blink_right(image);
        if (right == 0) return false;
        // The sibling is latched before the current leaf is released, so the link just read cannot
        // go stale in between.
        CacheInfo *next = tree_->latch(right, true);
        cache_release_page(at_.entry);
        at_.entry = next;
        at_.page = right;
        at_.ordinal = 0;
        at_.offset = 0;
        if (blink_count(next->image) > 0) rebuild_key(blink_entries(next->image), at_.key);
    }
}

// Needs at_.key to hold the current entry's full key, since the next one is decoded on top of it.
// An entry with a 6-byte suffix takes 3 + 6 = 9 bytes on a leaf, so offset 18 moves on to 27.
bool BLinkScan::StepAhead() {
    const uint8_t *image = at_.entry->image;
    if (at_.ordinal < blink_count(image)) {
        const uint8_t *en = blink_entries(image) + at_.offset;
        at_.offset = uint16_t(at_.offset + blink_entry_size(en, true));
        at_.ordinal++;
        if (at_.ordinal < blink_count(image)) rebuild_key(blink_entries(image) + at_.offset, at_.key);
    }
    return SettleRight();
}

// Makes current_ an independent copy of the entry's key, so the scan can go on from it after the
// leaf is gone. Values of the previous key are freed first.
void BLinkScan::SetCurrentFromPosition() {
    current_.free_values();
    current_.values = nullptr;
    current_.options = 0;
    current_.flags = uint8_t(at_.key.flags & (KEY_FLAG_DATA | KEY_FLAG_HAS_NULL | KEY_FLAG_LONG));
    current_.length = at_.key.length;
    memcpy(current_.bytes, at_.key.bytes, at_.key.length);
    // A long key is ordered by its values past the stored bytes: the
    // descent that resumes with it needs them.
    if (current_.is_long()) tree_->EntryValues(current_.bytes, current_.length, current_);
}

// ---- locks ----

int BLinkScan::LockGap() {
    // Wraps the position in a one-level path, the form gap_row takes. On BLINK_ST_OK the leaf is
    // still latched; on every other status it has been let go, so no lock is waited for with a
    // latch held. BLINK_RETRY means the wait ended well, but the position must be found and the
    // lock asked for again.
    a_blink_path path;
    path.levels = 1;
    path.at[0].entry = at_.entry;
    path.at[0].page = at_.page;
    path.at[0].hit.ordinal = at_.ordinal;
    path.at[0].hit.offset = at_.offset;
    path.here = at_.key;
    const int st = locks_->LockRow(tree_->gap_row(path), gap_mode_);
    if (st == BLINK_ST_OK) return st;
    Remember();
    if (st != BLINK_ST_MUST_WAIT) return st;
    const int waited = locks_->Wait();
    return waited == BLINK_ST_OK ? BLINK_RETRY : waited;
}

// ---- rows ----

int BLinkScan::FetchRow(df_RowScanValues *scan) {
    // Read while the leaf is latched. BLINK_ST_NOT_FOUND asks the caller to try the next entry,
    // and may come back with the leaf still latched or already released, so callers have to check
    // which.
    const uint8_t flags = blink_entries(at_.entry->image)[at_.offset];
    // Done before any return, so a descent with current_ passes this entry whatever becomes of its
    // row.
    mark_consumed(current_);
    if (!(flags & BLINK_ENTRY_DATA)) return BLINK_ST_NOT_FOUND;
    // A snapshot may still see the row of an entry deleted since; the row
    // versions decide and the key check below keeps the entry honest.
    const bool snapshot = scan->snapshot();
    if ((flags & BLINK_ENTRY_DELETED) && !snapshot) return BLINK_ST_NOT_FOUND;
    a_row_id rid{0, 0, ROW_NO_SLOT};
    if (flags & BLINK_ENTRY_LONG) {
        // The row of a long entry is looked up through the tree; a short key carries its row id in
        // its own bytes.
        if (!tree_->EntryRow(at_.key.bytes, at_.key.length, &rid)) return BLINK_ST_NOT_FOUND;
    } else {
        tree_->key_row_id(at_.key.bytes, at_.key.length, &rid);
    }
    // The row is visited with the leaf let go: a row page (or a row lock)
    // is never waited for with an index page held.
    Remember();
    const int st = scan->VisitWithWaits(row_page_id(rid), rid.slot, true);
    if (st == VISIT_SKIP) return BLINK_ST_NOT_FOUND;
    if (st != VISIT_DELIVER) return st;
    if (snapshot) {
        const dfv_Row *values = scan->consumer()->RowValues();
        if (values != nullptr) {
            an_index_key version;
            version.init(tree_->ref);
            version.build_from_row(*values, false, &rid);
            if (!same_columns(version, current_)) {
                // The version read is not the one this entry was made for.
                scan->consumer()->Withdraw();
                return BLINK_ST_NOT_FOUND;
            }
        }
    }
    return BLINK_ST_OK;
}

// ---- partitions ----

bool BLinkScan::TakePartition() {
    a_blink_partition_state *p = partition_;
    // Held until the partition is fully claimed, so scans sharing the state take disjoint ranges
    // one after the other.
    tsk_lock(&p->lock);
    // The first scan to arrive supplies the whole range from its own bounds, before they are
    // narrowed to a partition below.
    if (p->uninitialised) {
        p->next_start.copy_from(lower_);
        p->end.copy_from(upper_);
        p->uninitialised = false;
    }
    if (index_key_compare(p->next_start, p->end) >= 0) {
        tsk_unlock(&p->lock);
        return false;
    }
    lower_.copy_from(p->next_start);
    Descend(lower_);
    an_index_key part_end;
    part_end.init(tree_->ref);
    part_end.copy_from(p->end);
    // A partition ends at the low key of the right sibling or at the end of the whole range,
    // whichever is smaller. On success the leaf found by Descend stays latched for Forward to
    // start on.
    const uint32_t right = blink_right(at_.entry->image);
    if (right != 0) {
        CacheInfo *sibling = tree_->latch(right, true);
        if (blink_count(sibling->image) > 0) {
            a_blink_key low;
            rebuild_key(blink_entries(sibling->image), low);
            an_index_key k;
            k.init(tree_->ref);
            k.flags = uint8_t(low.flags & (KEY_FLAG_DATA | KEY_FLAG_HAS_NULL | KEY_FLAG_LONG));
            k.length = low.length;
            memcpy(k.bytes, low.bytes, low.length);
            if (index_key_compare(k, part_end) < 0) part_end.copy_from(k);
        }
        cache_release_page(sibling);
    }
    upper_.copy_from(part_end);
    // The next partition starts right after this one's last key.
    p->next_start.copy_from(part_end);
    // The upper bound is inclusive, so the next partition must begin past it or the key would be
    // read twice. With a range end of 900 and a sibling starting at 400, this scan reads up to 400
    // and the next starts just above. When part_end is the range end, the start stays equal to it
    // and the next call finds nothing left.
    if (index_key_compare(part_end, p->end) < 0) mark_consumed(p->next_start);
    tsk_unlock(&p->lock);
    partition_taken_ = true;
    current_.copy_from(lower_);
    state_ &= uint8_t(~(BLINK_SCAN_CURRENT | BLINK_SCAN_AT_UPPER));
    return true;
}

// ---- fetch ----

int BLinkScan::NextRow(int direction, df_RowScanValues *scan) {
    // Lets go of the row page of the row delivered last.
    ReleasePage();
    if (err_pending()) return SCAN_ERROR;
    if (empty_) return SCAN_END;
    const int st = direction == 1 ? Forward(scan) : Backward(scan);
    if (st != SCAN_ROWS) Forget();
    return st;
}

int BLinkScan::Forward(df_RowScanValues *scan) {
    if ((state_ & BLINK_SCAN_PARTITIONED) && !partition_taken_) {
        if (!TakePartition()) return SCAN_END;
    } else if (Relatch()) {
        // The leaf did not change: go on from the entry returned last.
        if (state_ & BLINK_SCAN_CURRENT) StepAhead();
    } else {
        Descend(current_);
    }
    for (;;) {
        if (!SettleRight()) {
            // The end of the level: nothing lies beyond.
            current_.copy_from(upper_);
            return SCAN_END;
        }
        // On a unique index, once a row with the upper bound's columns was delivered and no column
        // is null, no further match can be inserted, so the gap behind it needs no lock.
        if (gap_locks_ && !((state_ & BLINK_SCAN_AT_UPPER) && tree_->unique() &&
                            !(upper_.flags & KEY_FLAG_HAS_NULL))) {
            const int st = LockGap();
            if (st == BLINK_RETRY) {
                if (!Relatch()) Descend(current_);
                continue;
            }
            if (st != BLINK_ST_OK) return Fail(st);
        }
        SetCurrentFromPosition();
        // Tested after the gap lock, so the gap before the first key beyond the range is locked
        // too. A key equal to the bound still belongs to the range.
        if (index_key_compare(current_, upper_) > 0) {
            current_.copy_from(upper_);
            Remember();
            if (state_ & BLINK_SCAN_PARTITIONED) {
                Forget();
                partition_taken_ = false;
                if (TakePartition()) continue;
            }
            return SCAN_END;
        }
        const int st = FetchRow(scan);
        if (st == BLINK_ST_OK) {
            state_ |= BLINK_SCAN_CURRENT;
            // Remembered for the next fetch, which may then leave out the gap lock on a unique
            // index.
            if (same_columns(current_, upper_))
                state_ |= BLINK_SCAN_AT_UPPER;
            else
                state_ &= uint8_t(~BLINK_SCAN_AT_UPPER);
            return SCAN_ROWS;
        }
        if (st != BLINK_ST_NOT_FOUND) return Fail(st);
        // Not visible: one entry ahead, from the leaf as it was or, when it
        // changed, from just after the key given up.
        if ((at_.entry != nullptr && !(state_ & BLINK_SCAN_RELEASED)) || Relatch())
            StepAhead();
        else
            Descend(current_);
    }
}

// Looks for the greatest data entry below target, descending anew for each candidate, because
// prefix-compressed entries can only be decoded from left to right.
int BLinkScan::Backward(df_RowScanValues *scan) {
    state_ &= uint8_t(~(BLINK_SCAN_CURRENT | BLINK_SCAN_AT_UPPER));
    // The target: entries strictly below it are the candidates.
    an_index_key target;
    target.init(tree_->ref);
    // With the mark left on, the row returned last would itself lie below the target and be
    // delivered again.
    clear_consumed(current_);
    target.copy_from(current_);
    for (;;) {
        Descend(target);
        // The last data entry below the target: on this leaf, before the
        // hit; else on the left neighbour, reached by descending with this
        // leaf's low key (which the left neighbour ends with).
        bool found = false;
        // On the first leaf the ordinal found by the descent marks the limit. After a step left
        // that ordinal belongs to the low key, so each key is compared with target instead.
        bool compare = false;
        for (unsigned step = 0;; step++) {
            const uint8_t *image = at_.entry->image;
            BLinkEntryWalk w(image);
            uint16_t c_ord = 0, c_off = 0;
            a_blink_key c_key;
            while (w.next()) {
                if (!compare && w.ordinal() >= at_.ordinal) break;
                if (compare) {
                    an_index_key k;
                    k.init(tree_->ref);
                    k.flags = uint8_t(w.key().flags & (KEY_FLAG_DATA | KEY_FLAG_HAS_NULL | KEY_FLAG_LONG));
                    k.length = w.key().length;
                    memcpy(k.bytes, w.key().bytes, k.length);
                    if (k.is_long()) tree_->EntryValues(k.bytes, k.length, k);
                    if (index_key_compare(k, target) >= 0) break;
                }
                // Each data entry replaces the candidate before it, so the last one under the
                // limit wins; separators and the end sentinel are passed over.
                if (w.flags() & BLINK_ENTRY_DATA) {
                    found = true;
                    c_ord = w.ordinal();
                    c_off = w.offset();
                    c_key = w.key();
                }
            }
            if (found) {
                at_.ordinal = c_ord;
                at_.offset = c_off;
                at_.key = c_key;
                break;
            }
            if (image[BLINK_OFF_BITS] & BLINK_LEFTMOST) {
                current_.copy_from(lower_);
                return SCAN_END;
            }
            // An empty page has no low key to descend with, so the step left ends here as well.
            if (step >= SCAN_LEFT_STEPS_MAX || blink_count(image) == 0) {
                Forget();
                err_assertion(0, BLINK_ERR_SCAN_NO_PROGRESS, "Index scan cannot step left (table %u, page 0x%x)",
                              table_->table_id, at_.page);
                return Fail(BLINK_ST_NOT_FOUND);
            }
            an_index_key low;
            low.init(tree_->ref);
            const uint8_t *en = blink_entries(image);
            a_blink_key lk;
            rebuild_key(en, lk);
            low.flags = uint8_t(lk.flags & (KEY_FLAG_DATA | KEY_FLAG_HAS_NULL | KEY_FLAG_LONG));
            low.length = lk.length;
            memcpy(low.bytes, lk.bytes, lk.length);
            if (low.is_long()) tree_->EntryValues(low.bytes, low.length, low);
            const uint32_t here = at_.page;
            Descend(low);
            // Landing on the same leaf is let pass on the first step only; a second time the
            // search would never end.
            if (at_.page == here && step > 0) {
                Forget();
                err_assertion(0, BLINK_ERR_SCAN_NO_PROGRESS, "Index scan cannot step left (table %u, page 0x%x)",
                              table_->table_id, here);
                return Fail(BLINK_ST_NOT_FOUND);
            }
            compare = true;
        }
        if (gap_locks_) {
            const int st = LockGap();
            // Starts over with the same target, since a new entry may have come in below it during
            // the wait.
            if (st == BLINK_RETRY) continue;
            if (st != BLINK_ST_OK) return Fail(st);
        }
        SetCurrentFromPosition();
        if (index_key_compare(current_, lower_) < 0) {
            current_.copy_from(lower_);
            return SCAN_END;
        }
        const int st = FetchRow(scan);
        if (st == BLINK_ST_OK) {
            state_ |= BLINK_SCAN_CURRENT;
            return SCAN_ROWS;
        }
        if (st != BLINK_ST_NOT_FOUND) return Fail(st);
        // FetchRow has marked the key; without the mark the next round looks strictly below this
        // entry and cannot find it again.
        clear_consumed(current_);
        target.copy_from(current_);
    }
}

// ---- cursor position ----

CursorPos::CursorPos(Connection *owner) : owner_(owner) {
    if (owner_ != nullptr) {
        rowlock_init(&lock_, &owner_->lock_state);
        ready_ = true;
    }
}

CursorPos::~CursorPos() { Release(); }

int CursorPos::Lock(const a_row_id &row, uint32_t mode) {
    if (!ready_) return BLINK_ST_NOT_GRANTED;
    uint32_t out = 0;
    // The lock is keyed by the row's page and slot. On failure held_ is cleared, so Release will
    // not try to give back a lock that was never granted.
    const int st = rowlock_acquire(&lock_, WrkLockKey{row_page_id(row), row.slot}, mode, &out, 0);
    if (st != BLINK_ST_OK) {
        held_ = 0;
        return st;
    }
    held_ = 1;
    mode_ = mode;
    return st;
}

// Can be called repeatedly; without a held lock it does nothing.
void CursorPos::Release() {
    if (!held_) return;
    rowlock_release(&lock_, 0);
    held_ = 0;
    mode_ = 0;
}

void CursorPos::ChangeOwner(Connection *conn) {
    // Must come before the owner changes, because lock_ is still bound to the old connection's
    // lock state.
    Release();
    owner_ = conn;
    ready_ = false;
    if (owner_ != nullptr) {
        rowlock_init(&lock_, &owner_->lock_state);
        ready_ = true;
    }
}

// The caller owns the scan and has to delete it.
BLinkScan *BLink::OpenScan(uint8_t locking_kind) { return new BLinkScan(this, table, locking_kind); }
