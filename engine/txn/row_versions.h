// Row versions of one table and the index that finds them. For every row
// changed by a transaction that keeps versions, the index holds the row's
// entries in insertion order: who created each version and where its image
// lies (the row itself, a copy in the version table, or no row). Readers
// with a snapshot pick the location they must read; the purge drops entries
// once every transaction that created them is marked for removal, keeping
// the oldest version a reader may still see as the row's entry without
// creator. The index's own light lock guards its entries; the image copy is
// made outside it. Creators are Transaction objects of the version manager:
// they stay alive while entries name them (their version counts). The index
// is a RowVerIndex: a hash index over the database's temporary pages whose
// 18-byte entries are {key, creator, location page, slot, kind}, a row's
// entries kept in insertion order.
#pragma once
#include <stdint.h>

#include "engine/txn/hash_index.h"
#include "engine/txn/version_manager.h"
#include "utils/tasking/light_lock.h"
#include "utils/tasking/rwlock.h"

// A row reference: page number (dbspace in the top 4 bits) and slot.
// Page 0 with slot 0 stands for no row.
struct RowRef {
    uint32_t page = 0;
    uint16_t slot = 0;
    bool IsNone() const { return page == 0 && slot == 0; }
    bool operator==(const RowRef &o) const { return page == o.page && slot == o.slot; }
};

// The 48-bit key of a row reference: from most to least significant the
// bytes P2 P3 P0 S0 P1 S1, so the fastest-changing bits come last.
uint64_t rvs_row_key(RowRef row);

enum : uint16_t { RVS_KIND_PLAIN = 0, RVS_KIND_ROLLED_BACK_MOVED = 1 };

struct RowVersionEntry {
    uint64_t key = 0;
    Transaction *creator = nullptr;  // null: visible to every reader
    RowRef location;
    uint16_t kind = RVS_KIND_PLAIN;
};

// Copies a row's current image into the table's version table; false when
// no version table can be had. Supplied by the table storage.
using RowImageCopier = bool (*)(void *table, RowRef row, RowRef *copy);
// Gives a copy back once no entry names it any more (the purge dropped the
// last one): its storage and what it holds go. Supplied by the table
// storage; called with no lock of the store held.
using RowCopyRelease = void (*)(void *table, RowRef copy);

// The row-version index: entries ordered by key, then by the creators' end
// sequences (none 0, not ended all ones) for lookups; new entries go behind
// their row's entries. Its sweep is the purge of one bucket (a row's entries
// are always swept together); its argument, when given, is a
// std::vector<RowRef> that gets the copies no kept entry names any more.
class RowVerIndex : public HashIndex {
public:
    explicit RowVerIndex(HashIndexPages *pages) : HashIndex(pages, 18, false) {}
    int Compare(const uint8_t *a, const uint8_t *b) override;
    uint32_t SweepEntries(uint8_t *entries, uint32_t count, void *argument) override;
    int KeepSorted() override { return 0; }
};

// The version store of one table: its index and how images are copied.
struct a_version_store {
    void *table = nullptr;
    RowImageCopier copy_image = nullptr;
    RowCopyRelease release_copy = nullptr;
    a_version_manager *manager = nullptr;  // counts versions per creator
    HashIndexPages *pages = nullptr;       // where the index's pages come from
    LightLock index_lock = 0;
    RowVerIndex *index = nullptr;     // created on first use
    a_version_store *next = nullptr;  // next store of the database
    // Held while a purge gives copies back through the table, by the
    // table's detach and by whatever frees the table's pages: neither
    // happens while a copy's release is under way.
    LightLock release_lock = 0;
};

// The stores of one database. The rw lock guards the list and the purge
// cursor (the link that leads to the next store a running purge visits).
struct a_version_store_list {
    TaskRwLock lock;
    a_version_store *head = nullptr;
    a_version_store **purge_cursor = nullptr;
};
void rvs_list_init(a_version_store_list *list);
// The table's store (*table_store), made and linked at the head when the
// table has none; a purge walk in progress does not visit a new store.
a_version_store *rvs_get_or_create(a_version_store_list *list, void *table, a_version_store **table_store,
                                   RowImageCopier copier, a_version_manager *vm, HashIndexPages *pages,
                                   RowCopyRelease release = nullptr);
// Table close: the store loses its table, and the next purge removes it.
// Waits for a purge giving copies back through the table to finish.
void rvs_detach(a_version_store *store);
// Keeps purges from giving copies back through the table until
// rvs_let_releases_go (the table's pages go meanwhile); a null store holds
// nothing.
void rvs_hold_releases(a_version_store *store);
void rvs_let_releases_go(a_version_store *store);
// Purges every store of the database; stores whose table is gone are
// unlinked and destroyed. The horizon is the oldest sequence any snapshot or
// transaction of the database still has.
void rvs_purge_all(a_version_store_list *list, uint64_t horizon);
// The purge hook of VersionDatabase: rvs_purge_all over db->version_stores.
void rvs_purge_versions(VersionDatabase *db, uint64_t horizon);
// Database close: destroys every store.
void rvs_destroy_all(a_version_store_list *list);

enum : uint32_t { RVS_ERR_INDEX_INSERT = 108300 };  // "Error inserting version index entry."

a_version_store *rvs_create(void *table, RowImageCopier copier, a_version_manager *vm, HashIndexPages *pages,
                            RowCopyRelease release = nullptr);
void rvs_destroy(a_version_store *store);

// Changes made by transaction t to a row. Update returns false when no
// version could be recorded (no version table).
// copied (when given): whether the row's image was copied for older readers
// (false when t already had the newest version: the image was t's own).
bool rvs_record_update(a_version_store *store, Transaction *t, RowRef row, bool *copied = nullptr);
void rvs_record_insert(a_version_store *store, Transaction *t, RowRef row);
void rvs_record_delete(a_version_store *store, Transaction *t, RowRef row);
// A change of t to the row that t itself takes back (a rollback to a
// savepoint): t's newest entry for the row names location again (none: no
// row), so readers after t's commit see what t left. False, nothing
// changed, when t has no entry for the row.
bool rvs_take_back(a_version_store *store, Transaction *t, RowRef row, RowRef location);

// What a reader is: its current transaction (may be null) and the
// sequence of its snapshot.
struct RowVersionReader {
    Transaction *own = nullptr;
    uint64_t snapshot_sequence = 0;
    // The connection's version-read marker (0: off) and its earliest creator
    // start time, lowered to the start of the last creator a read passed
    // that had not ended, or ended after the marker.
    uint64_t version_read_marker = 0;
    a_timestamp *earliest_creator_start = nullptr;
};

// True when a version was chosen: *row is then the location to read
// (possibly no row). False: read the row itself.
bool rvs_find_visible(a_version_store *store, const RowVersionReader &reader, RowRef *row);

// Drops the entries that no reader can need any more (creators marked for
// removal), then hands every copy no entry names any more to the store's
// release (while its table is attached). Returns the number of entries
// dropped.
uint32_t rvs_purge_store(a_version_store *store);

// The row's entries, copied out in order (for inspection).
uint32_t rvs_row_entries(a_version_store *store, RowRef row, RowVersionEntry *out, uint32_t max);
uint32_t rvs_entry_count(a_version_store *store);
