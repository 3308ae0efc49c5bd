// The common state of a physical index: the statistics saved in its
// ISYSPHYSIDX row and kept current by the tree operations, its two page
// sets, and the lock object index-level locks name. The tree (BLink)
// derives from it.
//
// Counters change with atomic additions and an atomic maximum: many
// connections insert and delete at once. -1 means unknown.
#pragma once

#include <stdint.h>

#include <atomic>

#include "engine/store/db_page.h"
#include "engine/table/row_id.h"

class TableDef;
class a_page_bit_map;
class an_index;
class dfv_Row;
class IDatabaseFile;
struct DbFileDatabase;
struct an_index_ref;
struct an_index_key;
struct a_value;
// What the tree operations take and give (engine/table).
struct a_blink_caller;
struct a_blink_report;
class BLinkPurgeRules;
class BLinkBuildSource;
class BLinkRowSet;
class BLinkScan;
struct a_first_column_walker;

enum : uint32_t {
    ASSERT_INDEX_PAGE_NOT_IN_SET = 108701,
    ASSERT_INDEX_MAP_PAGE_NOT_IN_SET = 108702,
    // Validation: a clustering count differs from the recount.
    MSG_INDEX_SEQ_TRANSITIONS_DIFFER = 14703,
    MSG_INDEX_RAND_TRANSITIONS_DIFFER = 14704,
    MSG_INDEX_RAND_DISTANCE_DIFFERS = 14705,
};
// The lock object of an index is (table id, physical index id + 258).
constexpr int32_t INDEX_LOCK_ID_BASE = 258;

// Statistics of a physical index, as saved and as current.
struct a_physical_index_stats {
    std::atomic<int32_t> leaf_page_count{-1};
    std::atomic<int16_t> depth{-1};
    std::atomic<int32_t> key_value_count{-1};
    std::atomic<int32_t> max_key_distance{-1};
    std::atomic<int32_t> seq_transitions{0};
    std::atomic<int32_t> rand_transitions{0};
    std::atomic<int32_t> rand_distance{0};

    void copy_from(const a_physical_index_stats &o);
    // 0 when the clustering counts equal o's, else the message of the first
    // one that differs.
    uint32_t compare_clustering(const a_physical_index_stats &o) const;
    void clear_clustering();
};

// The state every physical index shares, and the operations each one
// implements (the tree, BLink, is the only one; statuses are rows of the
// SQL error table: 715 success, 716 not found).
class a_physical_index {
public:
    a_physical_index(an_index_ref *ref, TableDef *table, uint16_t dbspace, int32_t phys_index_id);
    // Releases both page sets.
    virtual ~a_physical_index();

    // ---- the operations, in slot order ----
    // 2: an exactly equal entry exists.
    virtual bool EntryExists(const an_index_key &key) = 0;
    // 3: 1 valid, 0 invalid or cancelled.
    virtual int ValidateIndex(a_blink_caller &caller, BLinkRowSet *rows, bool details, a_blink_report *report) = 0;
    // 4: the number of leaf pages (their density in *density).
    virtual uint32_t LeafDensity(double *density, uint32_t *leaves) = 0;
    // 5: 1 finished, 0 cancelled.
    virtual int PrefetchAll(a_blink_caller &caller) = 0;
    // 6: the parent side of a foreign key: the key checked and held.
    virtual int CheckAndHold(a_blink_caller &caller, const an_index *fk, const an_index_key &key,
                             bool *missing) = 0;
    // 7, 8, 9.
    virtual int InsertEntry(a_blink_caller &caller, const an_index_key &key, const an_index **failed) = 0;
    virtual int DeleteEntry(a_blink_caller &caller, const an_index_key &key, bool row_known,
                            const an_index **failed) = 0;
    virtual int PurgeDeletedEntry(const an_index_key &key, BLinkPurgeRules &rules) = 0;
    // 10: a scan of the entries (the caller deletes it).
    virtual BLinkScan *OpenScan(uint8_t locking_kind) = 0;
    // 11.
    virtual int FindAndLockForUpdate(a_blink_caller &caller, const an_index_key &key) = 0;
    // 12, 13: the fraction of entries before the key.
    virtual double EstimateFromValues(const dfv_Row &values, bool midpoint) = 0;
    virtual double EstimateFromKey(const an_index_key &key, bool midpoint) = 0;
    // 14.
    virtual int Reorganise(a_blink_caller &caller) = 0;
    // 15.
    virtual bool LongKeyRowMatch(const an_index_key &key, const a_row_id &row) = 0;
    // 16, 17, 18, 19.
    virtual int FindAndLock(a_blink_caller &caller, const an_index_key &key) = 0;
    virtual bool FindRowId(const an_index_key &key, a_row_id *row) = 0;
    virtual uint32_t Constant() const = 0;
    virtual uint32_t RowPageOfKey(const an_index_key &key) = 0;
    // 20: the walker over the first key column's values between the
    // bounds (either may be null), or null.
    virtual a_first_column_walker *OpenFirstColumnWalker(an_index_ref *ref, uint32_t sample, const a_value *lower,
                                                         const a_value *upper) = 0;
    // 21-23: one word of an index page image each.
    virtual uint32_t PageLimitWord(const uint8_t *image) const = 0;
    virtual uint32_t PageIndexIdWord(const uint8_t *image) const = 0;
    virtual uint32_t PageRightWord(const uint8_t *image) const = 0;
    // 24: 1 when a value was read, 0 at the end; 25; 26 frees the walker.
    virtual int WalkerNext(a_first_column_walker *walker, a_value *out) = 0;
    virtual void WalkerCurrent(a_first_column_walker *walker, a_value *out) = 0;
    virtual void WalkerClose(a_first_column_walker *walker) = 0;
    // 27: whether key-distance tracking stays on.
    virtual int32_t Truncate() = 0;
    // 28, 29.
    virtual int CheckConstraint(a_blink_caller &caller, const an_index *def, uint32_t *out) = 0;
    virtual int Build(a_blink_caller &caller, BLinkBuildSource &source, bool allow_restart) = 0;
    // The placement hint of a clustered index: the row id of the entry
    // next to where the key would go, given the table's page count; false
    // when there is none.
    virtual bool PlacementHint(const an_index_key &key, uint32_t page_count, a_row_id *row) {
        (void)key;
        (void)page_count;
        (void)row;
        return false;
    }

    // The page sets of the index's dbspace are made through the database
    // (null: memory-only state, as in tests of the state alone).
    DbFileDatabase *files = nullptr;
    // The database's file of the index's dbspace (none when not open).
    IDatabaseFile *DbspaceFile() const;
    // Clears the current statistics and makes both page sets again, empty,
    // for the index's dbspace.
    void Reopen(TableDef *table);
    // Both page sets released and made again, empty (the statistics stay).
    void renew_page_sets();
    a_physical_index(const a_physical_index &) = delete;
    a_physical_index &operator=(const a_physical_index &) = delete;

    a_page_number saved_root = 0;
    a_physical_index_stats saved;
    std::atomic<int32_t> dirty{0};
    a_row_id catalog_row{0, 0, 0};
    an_index_ref *ref;
    TableDef *table;
    a_physical_index_stats current;
    a_page_bit_map *allocation_bitmap = nullptr;
    a_page_bit_map *long_value_bitmap = nullptr;
    uint32_t word = 0;
    a_page_number root = 0;
    uint16_t dbspace;
    int32_t phys_index_id;
    uint32_t lock_table_id;
    int32_t lock_object_id;

    void copy_current_to_saved();
    void copy_saved_to_current();
    // Copies current to saved, then releases both page sets.
    void discard();
    void release_page_sets();

    // Page sets (the page must not be in / must be in the set); both mark
    // the state dirty. Dropping an absent page is a fatal internal error.
    void add_index_page(a_page_number page);
    void add_map_page(a_page_number page);
    void drop_index_page(a_page_number page);
    void drop_map_page(a_page_number page);

    void set_depth(int16_t depth);
    // Never below 0 (an unknown count stays unknown).
    void add_leaf_pages(int32_t delta);
    void add_key_values(int32_t delta);
    // 1 turns key-distance tracking on, 0 off.
    void set_key_distance_tracking(bool on);
    // Atomic maximum; 0 (not tracked) and -1 (unknown) are never raised.
    void raise_key_distance(int32_t distance);
    void add_clustering(int32_t seq, int32_t rand, int32_t distance);
    // One step from row `from` to row `to`: nothing for the same page or a
    // page id of 0x40000000 or above (dbspaces from 4 up); the next page adds one sequential step;
    // any other page one random step and its jump class ceil(d / 100)
    // (33 above 3300).
    void add_step(const a_row_id &from, const a_row_id &to);
    void decrement_levels();
    // Up to 8 levels are counted.
    void increment_levels();
};
