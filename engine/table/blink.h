// The B-link tree: the one physical index of the engine. A B+ tree whose
// pages are chained left to right at every level and end with a high key,
// so a reader sent to a page that has split meanwhile moves right over the
// sibling link and never loses a key.
//
// What it guarantees: entries are found from the root with shared latches
// (at most two pages latched, always left to right and top to bottom);
// inserts keep uniqueness (605, 608 for the primary key), refuse NULLs
// where the index allows none (606), and split full pages writing the new
// right page and its link before the parent hears of it. A parent that
// cannot be had at once is told later (the split-pending bit, completed by
// the inserter right after it lets its pages go). No latch is held while a
// lock is waited for: a must-wait answer releases every latch, waits, and
// descends again.
//
// States of a tree: closed (no dbspace file looked up) -> open (the root
// exists; an index that never held a key gets an empty leaf root holding
// only the end sentinel on its first open). The root page number and
// level change only under the tree's reader-writer lock held exclusively.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/catalog/physical_index.h"
#include "engine/table/blink_page.h"
#include "engine/table/index_key.h"
#include "utils/tasking/light_lock.h"
#include "utils/tasking/rwlock.h"

class IDatabaseFile;
class PageAllocator;
class an_index;
struct CacheInfo;
struct DbFileDatabase;
class dfv_Row;
// Removal, purge, build and the whole-index operations (blink_delete.h,
// blink_build.h, blink_walk.h).
class BLinkPurgeRules;
class BLinkBuildSource;
class BLinkRowSet;
struct a_blink_report;
struct a_blink_append;

// Statuses (rows of the SQL error table).
enum : int {
    BLINK_ST_OK = 715,
    BLINK_ST_NOT_FOUND = 716,
    BLINK_ST_MUST_WAIT = 520,
    BLINK_ST_NOT_GRANTED = 591,
    BLINK_ST_DUPLICATE = 605,          // SQLCODE -196
    BLINK_ST_NULL_NOT_ALLOWED = 606,   // SQLCODE -195
    BLINK_ST_PARENT_MISSING = 607,     // SQLCODE -194
    BLINK_ST_DUPLICATE_PRIMARY = 608,  // SQLCODE -193
    BLINK_ST_INTERRUPTED = 535,
    BLINK_ST_STILL_REFERENCED = 603,  // SQLCODE -198
    BLINK_ST_DELETE_NOT_FOUND = 612,  // SQLCODE -189
};

// Internal errors.
enum : uint32_t {
    BLINK_ERR_NO_DBSPACE = 200100,
    BLINK_ERR_ROW_TWICE = 200106,
    BLINK_ERR_NOT_ROOT_PAGE = 200109,
    BLINK_ERR_NOT_LEAF_PAGE = 200110,
    BLINK_ERR_NOT_LEAF_IN_CHAIN = 200111,
    BLINK_ERR_UNDO_DELETE = 200112,
    BLINK_ERR_NO_PAGE = 200113,
};

// Lock modes of the key-range protocol (the low 13 bits carry the index
// lock id where a gap is named).
enum : uint32_t {
    BLINK_LOCK_INSERT_GAP = 0x2000,
    BLINK_LOCK_SCAN_GAP = 0x4000,
    BLINK_LOCK_EXCLUSIVE = 0x8000,
    BLINK_LOCK_SHARED = 0x20000,
    BLINK_LOCK_FOR_UPDATE_TABLE = 0x40000,
    BLINK_LOCK_WRITER_ONLY = 0x8000000,
    BLINK_LOCK_FORCED_WRITER = 0x8008000,
    BLINK_LOCK_HOLD_GAP = 0x800A000,
};
// Index lock ids above this are replaced by the id that conflicts with
// every index.
constexpr uint32_t BLINK_LOCK_ID_MAX = 8189;
constexpr uint32_t BLINK_LOCK_ID_ANY = 8191;
// Tries of a placeholder's pseudo row id in each of its two dbspaces.
constexpr unsigned BLINK_PLACEHOLDER_TRIES = 101;
constexpr uint32_t BLINK_PLACEHOLDER_MODULUS = 16381;
// Pseudo rows that stand for gaps and placeholders live in dbspace 13.
constexpr uint16_t BLINK_PSEUDO_DBSPACE = 13;
// A placeholder's pseudo row id has a slot of 0x4000 and up: no table page
// holds that many rows.
constexpr uint16_t BLINK_PSEUDO_SLOT_FIRST = 0x4000;
constexpr unsigned BLINK_MAX_LEVELS = 32;
// What lock_answer returns when the operation must descend again.
constexpr int BLINK_RETRY = 0;

// The locks the tree asks for, on behalf of one connection. The lock
// manager answers at once: 715 granted, 520 must wait (the tree lets its
// latches go and calls Wait), anything else a failure returned unchanged.
class BLinkLocks {
public:
    virtual ~BLinkLocks() = default;
    virtual int LockRow(const a_row_id &row, uint32_t mode) = 0;
    // After a 520: waits for the blocker; 715 or the wait's failure.
    virtual int Wait() = 0;
    // The index-level lock object without waiting: held or granted at once.
    virtual bool TryIndexLock(uint32_t table_id, uint32_t object, uint32_t mode) = 0;
    virtual int LockTable(uint32_t table_id, uint32_t mode) = 0;
};

// What the tree needs of the table whose rows it indexes.
class BLinkRows {
public:
    virtual ~BLinkRows() = default;
    // The values of the row's key columns into key (key.decoded, by table
    // column number); false when the row is not there.
    virtual bool LoadKeyValues(const a_row_id &row, an_index_key &key) = 0;
    // Sets the row's index-reference bit: a long key refers to it directly.
    virtual void MarkIndexReference(const a_row_id &row) = 0;
    // A placeholder row for a long key held by a foreign key (the key's
    // column values, the other columns' defaults); false when none can be
    // made.
    virtual bool InsertPlaceholderRow(const an_index_key &key, a_row_id *row) {
        (void)key;
        (void)row;
        return false;
    }
    // Whether the row is a placeholder: stored, but seen by no reader.
    virtual bool IsPlaceholderRow(const a_row_id &row) {
        (void)row;
        return false;
    }

    // Removal of entries (blink_delete.cpp).
    // A long key that referred to the row directly is gone: the row's
    // index-reference bit is given back (the row goes when its own
    // committed delete already came).
    virtual void DropIndexReference(const a_row_id &row) { (void)row; }
    // A copy of the row as it is now, stored so that a long key that stays
    // in the tree after the row's delete (marked, as a page's high key, or
    // through a long value map slot other entries share) can still read
    // its values. The copy comes with its index-reference bit set and goes
    // when DropIndexReference gives it back; false when none can be made.
    virtual bool CopyRow(const a_row_id &row, a_row_id *copy) {
        (void)row;
        (void)copy;
        return false;
    }
};

// Makes the row source of a tree over a table of a running database (the
// DML writer's layer installs it); trees made by hand set BLink::rows.
using BLinkRowsFactory = BLinkRows *(*)(TableDef *table);
void blink_set_rows_factory(BLinkRowsFactory make);

// The connection an operation runs for.
struct a_blink_caller {
    BLinkLocks *locks = nullptr;  // null: the table's rows are not locked
    bool rolling_back = false;
    bool deferred_checks = false;  // referential checks wait for the commit
    uint16_t connection_number = 0;
    uint32_t ind_add = 0;  // entries added (the IndAdd counter)
    // Unresolved references: foreign key and the child rows whose parent
    // key is still missing (checked at commit).
    std::vector<std::pair<const an_index *, int32_t>> unresolved;
    void add_unresolved(const an_index *fk, int32_t n);

    // Removal and the whole-index operations.
    // A snapshot of the connection may still read the rows it deletes.
    bool snapshot_readers = false;
    // The request's cancel check (null: never cancelled).
    bool (*cancelled)(void *arg) = nullptr;
    void *cancel_arg = nullptr;
    bool cancel_pending() const { return cancelled != nullptr && cancelled(cancel_arg); }
};

// One level of a search path. A released position still names its page
// and the entry's change counter, so it is reused only when unchanged.
struct a_blink_position {
    a_page_number page = 0;  // page index within the index's dbspace
    uint64_t counter = 0;    // the cache entry's change counter at the visit
    CacheInfo *entry = nullptr;
    a_blink_hit hit;
    uint32_t child = 0;  // interior: the child page followed
};

struct a_blink_path {
    const an_index_key *key = nullptr;
    unsigned levels = 0;
    a_blink_position at[BLINK_MAX_LEVELS];  // 0 the root .. levels - 1 the leaf
    a_blink_key prev, here;                 // the leaf's keys around the hit
    // A leaf change next to a boundary entry of equal columns: whether the
    // group had (or keeps) another data entry is counted after the latches
    // go (+1 insert, -1 removal, 0 nothing to settle).
    int settle_distinct = 0;
    a_blink_position &leaf() { return at[levels - 1]; }
};

// What a validation walk found.
struct a_blink_check {
    bool ok = true;
    char problem[200] = {};
    uint32_t levels = 0;
    uint32_t pages = 0;
    uint32_t leaf_pages = 0;
    uint32_t pending = 0;  // pages the parent level does not know yet
    uint64_t data_entries = 0;
    int32_t distinct_keys = 0;
    a_blink_clustering clustering;
};

// A group lock of the distinct-key count held (lock not null) until the
// holder lets it go or ends.
struct a_blink_group_hold {
    LightLock *lock = nullptr;
    a_blink_group_hold() = default;
    a_blink_group_hold(const a_blink_group_hold &) = delete;
    a_blink_group_hold &operator=(const a_blink_group_hold &) = delete;
    ~a_blink_group_hold() { let_go(); }
    void let_go() {
        if (lock != nullptr) tsk_unlock(lock);
        lock = nullptr;
    }
};

class BLink : public a_physical_index, public BLinkValueSource {
public:
    // db: the storage view of the table's database (its file set).
    BLink(an_index_ref *ref, TableDef *table, DbFileDatabase *db, uint16_t dbspace, int32_t phys_index_id);
    ~BLink() override;

    uint32_t index_lock_id;
    TaskRwLock rw;
    std::atomic<uint32_t> open_flag{0};
    uint8_t root_level = 0;
    IDatabaseFile *file = nullptr;
    uint16_t map_slots_per_page = 0;
    PageAllocator *allocator = nullptr;  // bulk builds: new pages come from it
    // The table's rows as the tree reads them (long keys' values, index
    // references, copies); when none is given, the running database's own
    // (blink_set_rows_factory), made on first use.
    BLinkRows *rows = nullptr;
    BLinkRows *Rows();
    bool encrypted = false;  // the table is encrypted: pages carry flag 0x04

    // Opens (the root made when missing); 715 or a failure.
    int Open();
    // The variant of builds and reorganisation: every foreign key's parent
    // found and its table locked (mode 0x80000), then opened.
    int OpenLockingParents(a_blink_caller &caller);
    // Without blocking: true when open, false when the tree's lock cannot
    // be had at once, else whether opening succeeded.
    bool TryOpen();
    // Slot 2: an exactly equal entry exists (an index without a root has
    // none).
    bool EntryExists(const an_index_key &key) override;
    // Slot 6: the parent side of a foreign key.
    int CheckAndHold(a_blink_caller &caller, const an_index *fk, const an_index_key &key, bool *missing) override;
    // Slot 7.
    int InsertEntry(a_blink_caller &caller, const an_index_key &key, const an_index **failed) override;
    // Slot 11: 715 locked, 716 absent, or the lock failure.
    int FindAndLockForUpdate(a_blink_caller &caller, const an_index_key &key) override;
    // Slot 15: a long-key comparison of the descent met the row.
    bool LongKeyRowMatch(const an_index_key &key, const a_row_id &row) override;
    // Slot 16: 1 when a live entry of equal key exists (its row locked in
    // mode 0), else 0.
    int FindAndLock(a_blink_caller &caller, const an_index_key &key) override;
    // Slot 17.
    bool FindRowId(const an_index_key &key, a_row_id *row) override;
    // Slot 18.
    uint32_t Constant() const override { return 0; }
    // Slot 19: page of the row of the live entry of equal key, or 0.
    uint32_t RowPageOfKey(const an_index_key &key) override;
    // The placement hint of a clustered index (blink_hint.cpp): the row id
    // of the entry next to where the key would go (the one of equal
    // columns there, else the one before, else the one after); false when
    // the tree names no row near it or the table has no pages.
    bool PlacementHint(const an_index_key &key, uint32_t page_count, a_row_id *row) override;
    // Slots 21-23: words of an index page image (bytes 36, 28, 32).
    static uint32_t LimitWord(const uint8_t *image) { return page_get32(image, BLINK_OFF_LIMIT); }
    static uint32_t IndexIdWord(const uint8_t *image) { return page_get32(image, BLINK_OFF_INDEX); }
    static uint32_t RightWord(const uint8_t *image) { return page_get32(image, BLINK_OFF_RIGHT); }
    uint32_t PageLimitWord(const uint8_t *image) const override { return LimitWord(image); }
    uint32_t PageIndexIdWord(const uint8_t *image) const override { return IndexIdWord(image); }
    uint32_t PageRightWord(const uint8_t *image) const override { return RightWord(image); }
    // Slot 10: a scan of the entries (locking kind 3 locks gaps).
    BLinkScan *OpenScan(uint8_t locking_kind) override;

    // Completes the splits whose parent was not told, along a key's path.
    void CompleteSplits(const an_index_key &key);
    // The first slice of validation: every level walked along its chain,
    // every page's format, order and hints checked, the parent entries
    // against their children, the counters against a recount. visit (if
    // given) receives every live data entry in key order.
    void Validate(a_blink_check *check, void (*visit)(void *arg, const a_blink_key &key) = nullptr,
                  void *arg = nullptr);

    // The pseudo row id of a placeholder: the first one locked in
    // exclusive mode, at most 101 tries in dbspace 0 and 101 in dbspace
    // 13; 591 when none was granted.
    int PlaceholderRowId(a_blink_caller &caller, const an_index_key &key, a_row_id *row);

    // Long value map (pages of usage 19): a slot holding a row id with a
    // reference count, one for every entry that names it (the leaf copies
    // of a split's long high key and the parents' separators).
    uint32_t MapAllocateSlot(const a_row_id &row, uint16_t count, uint16_t *slot);
    void MapAddReference(uint32_t page, uint16_t slot);
    // Frees a slot no entry took.
    void MapRelease(uint32_t page, uint16_t slot);
    bool MapRowId(uint32_t page, uint16_t slot, a_row_id *row);

    // The row a long entry refers to (through the map when it names a slot).
    bool EntryRow(const uint8_t *entry_key, unsigned length, a_row_id *row);
    // BLinkValueSource: the row behind a long entry.
    bool EntryValues(const uint8_t *entry_key, unsigned length, an_index_key &key) override;

    // Entry-level counters read by tests and statistics.
    std::atomic<uint64_t> splits{0}, pending_splits{0}, roots_made{0};

    // ---- entries leaving the tree (blink_delete.cpp, blink_merge.cpp) ----
    // Foreign keys of other tables that reference keys of this index, as
    // the catalog binds them.
    std::vector<an_index *> referencing;
    // Slot 8: 715; 612 no live entry equal to the key; 603 a restricting
    // foreign key still has children (*failed names it); lock and
    // foreign-key statuses passed through.
    int DeleteEntry(a_blink_caller &caller, const an_index_key &key, bool row_known,
                    const an_index **failed) override;
    // Slot 9: removes the entry equal to the key when it is marked deleted
    // and the rules let it go: 715 removed, 716 not (absent, live, or still
    // readable by a snapshot).
    int PurgeDeletedEntry(const an_index_key &key, BLinkPurgeRules &rules) override;
    // The live data entries whose columns equal the key's (at most limit).
    int32_t CountEqual(const an_index_key &key, int32_t limit = 0x7FFFFFFF, bool with_marked = false);
    // Long value map: one holder of the slot fewer (the row told and the
    // page freed with the last).
    void MapDropReference(uint32_t page, uint16_t slot);
    std::atomic<uint64_t> merges{0}, removals{0};

    // ---- whole-index operations (blink_build.cpp, blink_validate.cpp,
    // blink_walk.cpp) ----
    // Slot 29: 715 or a failure (605/608/606/607, 535).
    int Build(a_blink_caller &caller, BLinkBuildSource &source, bool allow_restart) override;
    // Slot 14.
    int Reorganise(a_blink_caller &caller) override;
    // Slot 27: whether key-distance tracking stays on (the old value when
    // there was no root).
    int32_t Truncate() override;
    // Slot 28: 715 or the violation (605/608/606/607).
    int CheckConstraint(a_blink_caller &caller, const an_index *def, uint32_t *out) override;
    // Slot 3: 1 valid, 0 invalid or cancelled (report says which).
    int ValidateIndex(a_blink_caller &caller, BLinkRowSet *rows, bool details, a_blink_report *report) override;
    // Slot 4: the number of leaf pages.
    uint32_t LeafDensity(double *density, uint32_t *leaves) override;
    // Slot 5: 1 finished, 0 cancelled.
    int PrefetchAll(a_blink_caller &caller) override;
    // Slots 12, 13: the fraction of entries before the key (from values: a
    // bound key after the entries equal to them, and the midpoint, when
    // midpoint is set).
    double EstimateFromValues(const dfv_Row &values, bool midpoint) override;
    double EstimateFromKey(const an_index_key &key, bool midpoint = false) override;
    // Slots 20, 24-26: the first-column walker (blink_walk.cpp).
    a_first_column_walker *OpenFirstColumnWalker(an_index_ref *ref, uint32_t sample, const a_value *lower,
                                                 const a_value *upper) override;
    int WalkerNext(a_first_column_walker *walker, a_value *out) override;
    void WalkerCurrent(a_first_column_walker *walker, a_value *out) override;
    void WalkerClose(a_first_column_walker *walker) override;
    // The walker's page latches (shared).
    CacheInfo *LatchForWalk(uint32_t index);
    void ReleaseForWalk(CacheInfo *entry);
    std::atomic<uint64_t> lookups{0};  // the IndLookup counter

private:
    // Index scans walk the leaves with the tree's own descent and latches.
    friend class BLinkScan;
    uint32_t page_id(uint32_t index) const { return uint32_t(dbspace) << 28 | (index & PAGE_INDEX_MASK); }
    CacheInfo *latch(uint32_t index, bool shared, bool no_wait = false);
    void release(CacheInfo *entry);
    void note_change(CacheInfo *entry);
    CacheInfo *new_page(uint8_t level);
    void make_root_locked();
    int open_locked();
    // The page latched shared; one that is no index page (along the leaf
    // chain: no leaf) is dumped and stops the server with the error
    // (200109 root, 200110 on the way down, 200111 along the chain).
    CacheInfo *index_page_or_stop(uint32_t index, uint32_t error);
    [[noreturn]] void stop_on_page(CacheInfo *entry, uint32_t error, uint32_t index);
    bool unique() const;
    // Descends to the leaf: the leaf stays latched (shared or exclusive).
    // source: what long-key comparisons read rows through (null: this tree).
    void descend(a_blink_path &path, const an_index_key &key, bool leaf_exclusive,
                 BLinkValueSource *source = nullptr);
    // Raises max_key_distance by the span from the first row of the key's
    // group to the key's row.
    void track_key_distance(const an_index_key &key);
    void release_path(a_blink_path &path);
    // Inserts into the page at path level (latched exclusive, kept); true
    // when a parent update is pending.
    bool page_insert(a_blink_path &path, unsigned level, const uint8_t *key, unsigned length, uint8_t flags,
                     uint32_t child, const a_blink_key &prev, const a_blink_key *here);
    // The distinct-key count after a leaf insert between prev and here;
    // true when it is settled after the latches go.
    bool leaf_statistics(const uint8_t *key, unsigned length, uint8_t flags, const a_blink_key &prev,
                         const a_blink_key *here);
    // Moves along the leaf from the hit (and right) to a live data entry
    // whose columns equal the key's.
    bool find_live(a_blink_path &path, const an_index_key &key, a_row_id *row);
    // The entries from the hit on whose columns equal the key's (boundary
    // copies of such keys passed over); visit answers true to stop.
    // by_columns: long keys go by their stored column bytes alone, as the
    // distinct-key count does, not by their rows' values.
    void walk_equal(a_blink_path &path, const an_index_key &key, const std::function<bool(const a_blink_key &)> &visit,
                    bool by_columns = false);
    int lock_gap(a_blink_caller &caller, a_blink_path &path, uint32_t mode);
    // A lock answer while the path is latched: 715 go on (still latched);
    // 520 the latches let go and the wait done (BLINK_RETRY: descend
    // again); else the latches let go and the failure returned.
    int lock_answer(a_blink_caller &caller, a_blink_path &path, int status);
    void map_split_reference(uint8_t *left, uint8_t *right, uint16_t kept, a_blink_key *separator);
    a_row_id gap_row(const a_blink_path &path);
    void key_row_id(const uint8_t *bytes, unsigned length, a_row_id *row) const;

    DbFileDatabase *db_;
    std::mutex sets_lock_;  // the page sets and the map pages
    std::mutex rows_lock_;
    std::unique_ptr<BLinkRows> own_rows_;
    std::atomic<BLinkRows *> made_rows_{nullptr};
    std::vector<uint32_t> map_pages_;

    // ---- removal, merge and the whole-index walks ----
    friend CacheInfo *blink_page_cleanup(TableDef *table, CacheInfo *page, BLinkPurgeRules &rules);
    // Removes the entry at the leaf hit (latched exclusive, kept); the
    // page's last entry stays as a boundary entry.
    void remove_leaf_entry(a_blink_path &path, const a_row_id *row);
    // Merges the page at path level (latched exclusive) with its right
    // sibling, and so on up the path; releases the path.
    void merge_up(a_blink_path &path, unsigned level);
    // The page latched exclusive again when its change counter is still
    // the one remembered (a freed page fails this), else null.
    CacheInfo *relatch(uint32_t index, uint64_t counter, bool no_wait);
    // Fill of a page in percent of its entry area.
    static unsigned fill_percent(const uint8_t *image);
    // Gives an index page back to the dbspace (its latch goes with it).
    void free_index_page(CacheInfo *entry);
    // After the latches went: the distinct-key count settled for the
    // key's group (+1 when only this entry holds it, -1 when none does).
    void settle_distinct(const an_index_key &key, int change);
    // Group locks: a change that may make a group of equal key columns
    // appear or vanish holds the group's lock from the change in the leaf
    // until its count is settled, so the count settled after the latches
    // go meets no other change of the group. Taken without waiting while
    // latched; waited for only with no latch and no other group lock held.
    static constexpr unsigned kGroupLocks = 64;
    LightLock group_locks_[kGroupLocks] = {};
    LightLock *group_lock(const uint8_t *bytes, unsigned columns);
    // While the path is latched: true with the lock of the key's group in
    // hold; else the path let go, the lock waited for and kept in hold,
    // and false (descend again).
    bool hold_group(a_blink_path &path, const an_index_key &key, a_blink_group_hold &hold);
    // Descends (leaf exclusive) to the delete marker of the key: its
    // columns, 0xA0 and its row id; answers the leaf image.
    const uint8_t *descend_marker(const an_index_key &key, an_index_key &marker, a_blink_path &path);
    void insert_delete_marker(const an_index_key &key, const a_row_id &row);
    void remove_delete_marker(const an_index_key &key, const a_row_id &row);
    // A live data entry that only holds its key for a foreign key: a pseudo
    // row id, or a long key's placeholder row that no reader sees.
    bool is_placeholder(const a_blink_key &entry);
    // A long entry's hold on its row (or its long value map slot) given
    // back.
    void give_back_reference(const a_blink_key &entry);
    // Insert's steps up to the entry in place.
    int insert_entry(a_blink_caller &caller, const an_index_key &key, const an_index **failed);
    // After a parent key came: the unresolved counts of the foreign keys
    // referencing this index lose the children of equal columns.
    void settle_referencing(a_blink_caller &caller, const an_index_key &key);
    // Truncate's part that frees every page and resets the root; the long
    // value map's part of it.
    void drop_all_pages();
    void drop_map_pages();
    // A long data key as it is stored: its row told that a key refers to
    // it directly, the reference marked (bytes in buffer); else key.bytes.
    const uint8_t *stored_bytes(const an_index_key &key, uint8_t *buffer);
    // No root any more (the next open makes an empty one); no entries
    // counted.
    void reset_root();
    // The page numbers of a level's chain.
    std::vector<uint32_t> level_pages(unsigned level);
    // The parent side of this index's foreign keys for a key without NULL:
    // each parent checked and held; a parent reported missing changes the
    // connection's unresolved count by change (recorded in changed). A
    // failure undoes the changes and is returned (*failed names the key).
    int hold_parents(a_blink_caller &caller, const an_index_key &key, int32_t change,
                     std::vector<std::pair<const an_index *, int32_t>> &changed, const an_index **failed);
    // Whether the long data entry at the leaf hit names row (directly or
    // through its map slot) and something keeps naming it after the row's
    // delete: the entry itself when it stays, or other holders of its slot.
    bool reference_outlives_row(a_blink_path &path, const a_row_id &row, bool entry_stays);
    // The long entry at the leaf hit, naming row, made to name copy: its
    // map slot, or its own reference bytes (the entry and the one after it
    // recompressed). False when it names another row or the page has no
    // room for the new bytes; the row's index reference is given back on
    // success.
    bool redirect_reference(a_blink_path &path, const a_row_id &row, const a_row_id &copy);
    // After a removal at the path's leaf: the merge when the leaf is nearly
    // empty, the latches let go, the distinct-key count settled.
    void finish_removal(a_blink_path &path, const an_index_key &key);
    // The leftmost page of a level (0 the leaves), down the first entries.
    uint32_t leftmost_page(unsigned level);
    // Every leaf from the leftmost, latched shared in turn (the next one
    // before the current one goes); visit answers false to stop.
    void for_each_leaf(const std::function<bool(const uint8_t *image, uint32_t page)> &visit);
    // Appends a key after the previous insert of a build (ascending keys):
    // at the remembered leaf position when it is still valid.
    int build_insert(a_blink_caller &caller, const an_index_key &key, a_blink_append &at);
};

// The key the tree searches with for a unique check or a parent key: the
// key's columns followed by a zero row-id part (marker 0x00).
void blink_columns_key(const an_index_key &key, an_index_key &out);
// The tree of a foreign key's referenced index (null when it has none) and
// the key to look for there: the child key's columns.
BLink *blink_fk_parent(const an_index *fk, const an_index_key &key, an_index_key &parent_key);
