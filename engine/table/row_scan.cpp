// Row scans: page walkers with read-ahead, row walkers, the visit with its
// visibility and lock rules, and the fetch loop.
#include "engine/table/row_scan.h"

#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/cache_io.h"
#include "engine/store/db_page.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/table/row_ops.h"
#include "engine/table/table_layout_pages.h"
#include "engine/txn/row_versions.h"
#include "engine/txn/worker_context.h"

namespace {

// The pages a row access reads through during a visit: the visit's latched
// first page is handed out without a second latch (a second shared hold
// could wait behind a queued writer), every other page as usual.
class HeldPages final : public TablePages {
public:
    HeldPages(TableLayout *layout, CacheInfo *held) : layout_(layout), held_(held) {}
    uint32_t PageSize() override { return layout_->PageSize(); }
    uint32_t MaxSegment() override { return layout_->MaxSegment(); }
    CacheInfo *Fetch(uint32_t page_id, bool shared) override {
        if (held_ && page_id == held_->page) return held_;
        return layout_->Fetch(page_id, shared);
    }
    void Release(CacheInfo *entry) override {
        // The held page belongs to the row walker, which releases it later; a cursor that lets go
        // of it here must not end the walker's latch.
        if (entry != held_) layout_->Release(entry);
    }
    void PrepareForChange(CacheInfo *) override {}
    bool InsertSegment(const a_segment_header &, bool, a_row_id *) override { return false; }

private:
    TableLayout *layout_;
    CacheInfo *held_;
};

// Turns down free slots and offsets out of range as a_row_cursor::open does, but raises no error,
// because a walker meets free slots as a matter of course.
const uint8_t *segment_of(const uint8_t *img, uint32_t page_size, uint16_t slot) {
    if (img[TPAGE_OFF_USAGE] != TPAGE_USAGE || slot >= tpage_slot_count(img)) return nullptr;
    const uint16_t off = tpage_slot_offset(img, slot);
    if (off == 0 || off < tpage_data_start(img) || off + SEG_HEADER > page_size - TPAGE_OVERHEAD) return nullptr;
    return img + TPAGE_HEADER + off;
}

}  // namespace

// A latched page still holds first segments of the scan's table.
bool page_of_scan(df_RowScanValues *scan, CacheInfo *e) {
    const uint8_t *img = e->image;
    return img[TPAGE_OFF_USAGE] == TPAGE_USAGE && !(img[TPAGE_OFF_CLASS] & TPAGE_EXTENSION) &&
           tpage_get32(img + TPAGE_OFF_TABLE_ID) == scan->table()->table_id &&
           TableLayout::Of(scan->table())->main.contains_page(e);
}

// ---- page walkers -------------------------------------------------------------

void df_RowScanPages::Restart(int) { current_ = 0; }

df_RowScanPagesBitmap::df_RowScanPagesBitmap(TableDef *table) : df_RowScanPages(table) {
    Database *db = table->database;
    // The window is the number of pages in 64 KB: 16 for 4096-byte pages, and 1 when a page is
    // larger than 64 KB.
    window_ = db->page_size ? 65536 / db->page_size : 16;
    if (window_ == 0) window_ = 1;
}

void df_RowScanPagesBitmap::Restart(int direction) {
    (void)direction;
    current_ = 0;
    requested_to_ = 0xFFFFFFFFu;
    finished_ = false;
    TableLayout *l = TableLayout::Of(table_);
    // A table that fits in one window is not read ahead. The count is loaded atomically because
    // other threads may be changing it.
    enabled_ = l && __atomic_load_n(&l->main.page_count, __ATOMIC_ACQUIRE) > window_;
}

// Page number 0 serves as both the starting position and the answer for no more pages. At the end
// current_ stays on the last page found, so another call looks on from there.
int df_RowScanPagesBitmap::NextPage(int direction, uint32_t *page) {
    TableLayout *l = TableLayout::Of(table_);
    a_page_bit_map *set = l ? l->main.pages : nullptr;
    if (!set) return SCAN_END;
    uint32_t next;
    if (direction > 0)
        next = set->FindNext(current_);
    else
        next = current_ == 0 ? set->FindPrev(0) : set->FindPrev(current_);
    if (next == 0) return SCAN_END;
    current_ = next;
    *page = next;
    ReadAhead(direction);
    return SCAN_ROWS;
}

// Asks for pages a window at a time, not one by one. With a window of 16 and adjoining pages,
// standing on 100 requests 101 to 116; on 101 the distance is 15, so 117 to 132 follow; then
// nothing until 117, when the distance is 15 again.
void df_RowScanPagesBitmap::ReadAhead(int direction) {
    if (!enabled_ || finished_) return;
    TableLayout *l = TableLayout::Of(table_);
    a_page_bit_map *set = l->main.pages;
    const uint32_t b = page_number_index(current_);
    if (requested_to_ != 0xFFFFFFFFu) {
        const uint32_t r = page_number_index(requested_to_);
        const uint32_t distance = direction > 0 ? (r > b ? r - b : 0) : (b > r ? b - r : 0);
        if (distance >= window_) return;
    }
    uint32_t p = requested_to_ == 0xFFFFFFFFu ? current_ : requested_to_;
    const uint32_t dbno = table_->database->database_number;
    for (uint32_t i = 0; i < window_; i++) {
        p = direction > 0 ? set->FindNext(p) : set->FindPrev(p);
        if (p == 0) {
            finished_ = true;
            return;
        }
        prefetched_ += uint32_t(cache_prefetch_page(p, dbno, 0));
        requested_to_ = p;
    }
}

// ---- row walkers --------------------------------------------------------------

df_RowScanRIDs::~df_RowScanRIDs() { ReleasePage(); }

void df_RowScanRIDs::Begin(df_RowScanValues *) {}

// Three ways to the page, tried in order: already held, relatched through the remembered cache
// entry, or fetched by number. fresh is true when the page may have changed since this walker last
// held it, and the caller then has to run page_of_scan before using its slots.
CacheInfo *df_RowScanRIDs::LatchPage(uint32_t page_id, bool *fresh) {
    *fresh = false;
    if (current_ && current_->page == page_id) return current_;
    ReleasePage();
    if (remembered_ && remembered_page_ == page_id && cache_relatch_entry(remembered_, remembered_counter_, 1, 1)) {
        // The entry may hold another page by now, so its page and database are compared under the
        // latch; on a mismatch it is released and the page is fetched by number.
        if (remembered_->page == page_id && remembered_->database == table_->database->database_number) {
            current_ = remembered_;
            remembered_ = nullptr;
            // Changed since it was released: it may even have left the table.
            *fresh = current_->change_counter != remembered_counter_;
            return current_;
        }
        cache_release_page(remembered_);
    }
    remembered_ = nullptr;
    current_ = cache_get_page(page_id, table_->database->database_number, 1, 0, 0);
    *fresh = true;
    return current_;
}

void df_RowScanRIDs::ReleasePage() {
    if (!current_) return;
    remembered_ = current_;
    remembered_page_ = current_->page;
    // The counter is read while the latch is still held, so that a later change shows as a
    // difference in LatchPage.
    remembered_counter_ = current_->change_counter;
    cache_release_page(current_);
    current_ = nullptr;
}

df_RowScanRIDsSequential::~df_RowScanRIDsSequential() { delete pages_; }

void df_RowScanRIDsSequential::Restart(int direction, df_RowScanValues *scan) {
    if (scan->lock_kind_ == SCAN_LOCK_WALKER && (table_->flags_a & TAB_A_ROW_LOCKS) && scan->conn_)
        lock_table(&scan->conn_->lock_state, table_->table_id, SCAN_TABLE_INTENT, 0);
    ReleasePage();
    pages_->Restart(direction);
    page_ = 0;
    slot_ = -1;
}

int df_RowScanRIDsSequential::PositionAt(const a_row_id &rid) {
    ReleasePage();
    pages_->SetCurrentPage(row_page_id(rid));
    page_ = row_page_id(rid);
    // One before the row, since NextRow steps first: for slot 5 a forward walk starts from 4 and
    // visits 5 itself.
    slot_ = int(rid.slot) - 1;
    return SCAN_ROWS;
}

namespace {
// slot_ of a backward walk on a page not latched yet: after its last slot.
constexpr int kPastLastSlot = 0x10000;
}  // namespace

// Resumes after the row last delivered, from page_ and slot_, and returns only with a row, the end
// of the pages or an error. A delivered row leaves its page latched for the next call; a page that
// is done is released before the next one is looked up.
int df_RowScanRIDsSequential::NextRow(int direction, df_RowScanValues *scan) {
    TableLayout *layout = scan->layout_;
    const uint32_t ps = layout->PageSize();
    for (;;) {
        bool fresh = false;
        CacheInfo *e = page_ ? LatchPage(page_, &fresh) : nullptr;
        // A page latched anew may have left the table meanwhile (freed, and
        // perhaps taken by another arena): its slots are not the scan's.
        if (e && e->image && fresh && !page_of_scan(scan, e)) e = nullptr;
        if (e && e->image && e->image[TPAGE_OFF_USAGE] == TPAGE_USAGE) {
            // A backward walk starts after the last slot, counted only now
            // that the page is known to be the table's.
            if (slot_ == kPastLastSlot) slot_ = int(tpage_slot_count(e->image));
            for (slot_ += direction; slot_ >= 0 && slot_ < int(tpage_slot_count(e->image)); slot_ += direction) {
                const uint8_t *seg = segment_of(e->image, ps, uint16_t(slot_));
                if (!seg) continue;
                const uint8_t f = seg[2];
                if ((f & SEG_UNCOUNTED) && (scan->flags_ & SCAN_SKIP_UNCOUNTED)) continue;
                // Under a snapshot a deferred row is still visited, because Visit may find a
                // version of it that the snapshot sees.
                if ((f & SEG_DEFERRED) && (scan->flags_ & SCAN_SKIP_DEFERRED) && !scan->snapshot_) continue;
                int st = scan->VisitWithWaits(page_, uint16_t(slot_), false);
                if (st == VISIT_DELIVER) return SCAN_ROWS;
                if (st != VISIT_SKIP) return SCAN_ERROR;
                // The visit may have let go of the page to wait for a lock, so e can be stale; if
                // the page has left the table, the rest of its slots are given up.
                e = LatchPage(page_, &fresh);
                if (!e || !e->image || (fresh && !page_of_scan(scan, e))) break;
            }
        }
        ReleasePage();
        if (err_pending()) return SCAN_ERROR;
        uint32_t next = 0;
        if (pages_->NextPage(direction, &next) != SCAN_ROWS) return SCAN_END;
        page_ = next;
        // The page is latched, and checked like every page latched anew,
        // at the top of the loop.
        slot_ = direction < 0 ? kPastLastSlot : -1;
    }
}

void df_RowScanRIDsWarp::Restart(int direction, df_RowScanValues *scan) {
    step_ = direction < 0 ? -1 : 1;
    // One step short of 0, so the first NextRow lands on 0 and visits the row, and the next one
    // ends: -1, 0, 1 forward and 1, 0, -1 backward.
    position_ = -step_;
    if (scan->lock_ready_) rowlock_release(&scan->lock_, 0);
    ReleasePage();
}

int df_RowScanRIDsWarp::NextRow(int, df_RowScanValues *scan) {
    position_ += step_;
    if (position_ != 0) return SCAN_END;
    const a_row_id rid = *target_;
    // From here to the visit, an id that fits no row of the table ends the scan with no row and
    // raises no error of its own. The file and its page count are looked at before the latch, so a
    // page number past the file's end is not asked for.
    if (rid.slot == ROW_NO_SLOT) return SCAN_END;
    IDatabaseFile *file = table_->database->files[rid.dbspace & 15];
    if (!file || !file->is_open() || (rid.page_index & ROW_PAGE_INDEX_MASK) >= file->page_count()) return SCAN_END;
    if (!scan->layout_->main.contains_row(rid)) return SCAN_END;
    bool fresh = false;
    CacheInfo *e = LatchPage(row_page_id(rid), &fresh);
    // The page may have left the table between the look at the page set and
    // the latch: a freed page's slots are not the table's rows.
    if (!e || !e->image || (fresh && !page_of_scan(scan, e))) return SCAN_END;
    if (!segment_of(e->image, scan->layout_->PageSize(), rid.slot)) return SCAN_END;
    const int st = scan->VisitWithWaits(row_page_id(rid), rid.slot, true);
    if (st == VISIT_DELIVER) return SCAN_ROWS;
    return st == VISIT_SKIP ? SCAN_END : SCAN_ERROR;
}

// ---- the scan ---------------------------------------------------------------------

df_RowScanValues::df_RowScanValues(const a_scan_definition &def, df_RowScanRIDs *walker)
    : table_(def.table),
      layout_(TableLayout::Of(def.table)),
      consumer_(def.consumer),
      walker_(walker),
      conn_(conn_current()),
      direction_(def.direction < 0 ? -1 : 1),
      flags_(def.flags),
      isolation_(def.isolation),
      lock_kind_(def.lock_kind),
      snapshot_(def.snapshot) {
    // Row locks are used only when the table has them and the connection has its lock state
    // attached. Otherwise the flag makes LockMode answer 0, and lock_ready_ keeps lock_ from being
    // used without rowlock_init.
    if (!(table_->flags_a & TAB_A_ROW_LOCKS)) flags_ |= SCAN_NO_ROW_LOCKS;
    if (conn_ && conn_->locks_attached) {
        rowlock_init(&lock_, &conn_->lock_state);
        lock_ready_ = true;
    } else {
        flags_ |= SCAN_NO_ROW_LOCKS;
    }
}

df_RowScanValues::~df_RowScanValues() {
    Close();
    delete walker_;
}

void df_RowScanValues::Open() {
    snapshot_sequence_ = 0;
    if (snapshot_ && conn_) {
        Snapshot *s = conn_snapshot_get(conn_);
        if (s) snapshot_sequence_ = s->sequence;
    }
    walker_->Begin(this);
}

void df_RowScanValues::Restart(int factor) {
    walker_->ReleasePage();
    // The two signs multiply, so a factor of -1 on a backward scan walks forward: -1 * -1 = 1.
    walker_->Restart(factor * direction_, this);
    budget_ = SCAN_POLL_ROWS;
}

void df_RowScanValues::Close() {
    if (lock_ready_) rowlock_release(&lock_, 0);
    walker_->ReleasePage();
    walker_->Close();
}

// Feeds the consumer until it is full or the walker stops. No page latch is held on return, but
// when the consumer is full a lock on the last row is still held, because the loop ends before
// reaching the release at its top again.
int df_RowScanValues::Fetch(int factor) {
    const int direction = factor * direction_;
    int result = SCAN_ROWS;
    while (!consumer_->Full()) {
        if (lock_ready_ && lock_.held) rowlock_release(&lock_, isolation_ == 0 ? 0 : lock_.held & SCAN_MODE_READ);
        const int st = walker_->NextRow(direction, this);
        if (st != SCAN_ROWS) {
            result = st;
            break;
        }
        delivered_++;
        // Counted in delivered rows. The page is let go before the checks, so a long scan gives
        // waiting writers a turn and an interrupt is raised without a latch.
        if (--budget_ == 0) {
            walker_->ReleasePage();
            budget_ = SCAN_POLL_ROWS;
            if (err_pending()) {
                result = SCAN_ERROR;
                break;
            }
            if ((flags_ & SCAN_POLL_CANCEL) && wrk_current() && wrk_check_cancel(1)) {
                wrk_raise_interrupt();
                result = SCAN_ERROR;
                break;
            }
        }
    }
    // An error raised during the last visit, for example by the consumer, wins over a full
    // consumer or a normal end.
    if (err_pending()) result = SCAN_ERROR;
    walker_->ReleasePage();
    return result;
}

// An exclusive, shared or walker lock kind settles the matter at once. Only for the remaining
// kinds do isolation and flags decide, and then levels 0 and 3 take no row lock.
uint32_t df_RowScanValues::LockMode(uint32_t page_index) const {
    if (flags_ & SCAN_NO_ROW_LOCKS) return 0;
    switch (lock_kind_) {
    case SCAN_LOCK_EXCLUSIVE:
        return SCAN_MODE_EXCLUSIVE;
    case SCAN_LOCK_SHARED:
        return SCAN_MODE_SHARED;
    case SCAN_LOCK_WALKER:
        return 0;
    default:
        break;
    }
    if (!(flags_ & SCAN_READ_LOCKS) || isolation_ == 0 || isolation_ == 3) return 0;
    if (flags_ & SCAN_FLAG_SET) return SCAN_MODE_SHARED;
    // Pages share 128 counters by their low seven bits, so pages 5 and 133 use the same one. A
    // count from the other page only costs a lock that was not needed.
    if ((flags_ & SCAN_LOCK_OPEN_CHANGES_ONLY) && table_->database->open_change_counters[page_index & 127].load() == 0)
        return 0;
    return isolation_ == 1 ? SCAN_MODE_READ_NOWAIT : SCAN_MODE_READ;
}

int df_RowScanValues::LockRow(const a_row_id &rid, bool deleted) {
    const uint32_t mode = LockMode(rid.page_index);
    if (mode == 0 || !lock_ready_) return VISIT_DELIVER;
    uint32_t out = 0;
    const bool no_wait = (flags_ & SCAN_NO_WAIT_LEVEL1) && isolation_ == 1;
    const int st = rowlock_acquire(&lock_, WrkLockKey{row_page_id(rid), rid.slot}, mode, &out, no_wait ? 2 : 1);
    if (st == ERR_SUCCESS) {
        if (deleted) {
            rowlock_release(&lock_, 0);
            return VISIT_SKIP;
        }
        return VISIT_DELIVER;
    }
    if (st == CAT_ST_NOT_GRANTED && no_wait) return VISIT_SKIP;
    return st;
}

int df_RowScanValues::ReadRow(TableLayout *pages_of, CacheInfo *held, const a_row_id &read_at, const a_row_id &rid) {
    HeldPages pages(pages_of, held);
    a_row_access access(table_, &pages, this, table_->nullable_count);
    if (!access.row.Open(read_at, a_row_cursor::READ)) return err_current_index();
    if (!access.load_null_bits()) {
        access.row.Release();
        return VISIT_SKIP;
    }
    // The consumer is told the row's own id, also when a version copy was read.
    const bool accepted = consumer_->Evaluate(&access, rid);
    access.row.Release();
    return accepted ? VISIT_DELIVER : VISIT_SKIP;
}

// Under one latch it finds the segment, settles which version the scan sees, lets the consumer
// judge it and then locks the row. The latch is not dropped between reading and locking, so the
// row on the page cannot change in between, and rows the consumer rejects are not locked at all.
int df_RowScanValues::Visit(uint32_t page_id, uint16_t slot, bool check) {
    bool fresh = false;
    CacheInfo *e = walker_->LatchPage(page_id, &fresh);
    if (!e || !e->image) return VISIT_SKIP;
    if (fresh && !page_of_scan(this, e)) return VISIT_SKIP;  // checked whatever the check flag says
    const uint8_t *seg = segment_of(e->image, layout_->PageSize(), slot);
    if (!seg) return VISIT_SKIP;
    const a_row_id rid{page_number_index(page_id), uint16_t(page_number_dbspace(page_id)), slot};
    current_ = rid;
    const uint8_t f = seg[2];
    flags_ = (flags_ & ~(SCAN_CURRENT_UNCOUNTED | SCAN_CURRENT_DEFERRED)) |
             ((f & SEG_UNCOUNTED) ? uint32_t(SCAN_CURRENT_UNCOUNTED) : 0u) |
             ((f & SEG_DEFERRED) ? uint32_t(SCAN_CURRENT_DEFERRED) : 0u);
    bool deleted = (f & (SEG_DELETED | SEG_DEFERRED)) != 0;
    bool versioned = false;
    TableLayout *source = layout_;
    a_row_id read_at = rid;
    if (snapshot_) {
        a_version_store *store = row_versions_of(table_);
        if (store) {
            RowVersionReader reader;
            reader.own = conn_ ? conn_->transaction : nullptr;
            reader.snapshot_sequence = snapshot_sequence_;
            RowRef at{page_id, slot};
            // at goes in as the row on the page and comes back as the version to read: unchanged
            // means the page's own row, None means the snapshot sees no row, and any other place
            // is read from the version table.
            if (rvs_find_visible(store, reader, &at)) {
                versioned = true;
                if (at.IsNone()) return VISIT_SKIP;
                if (!(at == RowRef{page_id, slot})) {
                    source = row_version_table(table_);
                    if (!source) return VISIT_SKIP;
                    read_at = a_row_id{page_number_index(at.page), uint16_t(page_number_dbspace(at.page)), at.slot};
                }
                deleted = false;
            }
        }
    }
    if (deleted && (flags_ & SCAN_SKIP_DELETED)) return VISIT_SKIP;
    const int read = ReadRow(source, source == layout_ ? e : nullptr, read_at, rid);
    if (read != VISIT_DELIVER) return read;
    const int locked = LockRow(rid, deleted && !versioned);
    // The consumer had already accepted the row, so it has to take it back; after a wait the row
    // is judged anew.
    if (locked != VISIT_DELIVER) consumer_->Withdraw();
    return locked;
}

// Turns VISIT_WAIT into an actual wait, so callers see only a delivered row, a skipped one or a
// status for which an error is pending. Each round is a complete Visit, since the row may have
// been changed or deleted by the time the lock is granted.
int df_RowScanValues::VisitWithWaits(uint32_t page_id, uint16_t slot, bool check) {
    for (;;) {
        const int st = Visit(page_id, slot, check);
        if (st != VISIT_WAIT) {
            if (st != VISIT_DELIVER && st != VISIT_SKIP && !err_pending()) err_raise(st);
            return st;
        }
        // A writer holds the row: wait for it without a latch, then look again.
        walker_->ReleasePage();
        uint32_t out = 0;
        const int waited =
            rowlock_acquire_waiting(&lock_, WrkLockKey{page_id, slot}, LockMode(page_number_index(page_id)), &out);
        if (waited != ERR_SUCCESS) {
            if (!err_pending()) err_raise(waited);
            return waited;
        }
    }
}

// The scan owns the row walker and the row walker owns the page walker, so deleting the scan frees
// all three.
df_RowScanValues *row_scan_create(const a_scan_definition &def) {
    auto *walker = new df_RowScanRIDsSequential(def.table, new df_RowScanPagesBitmap(def.table));
    return new df_RowScanValues(def, walker);
}

df_RowScanValues *row_scan_create_warp(const a_scan_definition &def, const a_row_id *target) {
    return new df_RowScanValues(def, new df_RowScanRIDsWarp(def.table, target));
}
