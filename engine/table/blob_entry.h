// Long values in use and their release. One store per database holds the
// in-memory entries (a_blob_entry) that every string of one stored value
// shares, and the pending-free sets: per dbspace, the first pages of values
// whose stored reference count reached 0 while strings still read them.
//
// Lifetimes: a value stored separately lives while its stored count (value
// header byte 1) is above 0 or while it is pending; a single-segment value
// belongs to its one row. An entry lives while it has references (strings,
// users, a work table's reference index). The last reference of an entry
// through which a stored reference was dropped frees the value. A pending
// value whose table cannot be opened stays pending for the next pass.
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "engine/table/row_id.h"
#include "utils/tasking/light_lock.h"

class BlobTable;
class BlobTableSource;
class IDatabaseFile;
class PageBitMap;
class UTCollationImplementationBase;
struct a_blob_bucket;

enum : uint8_t {
    BLOBENT_LOOK_FOR_INDEX = 0x01,
    BLOBENT_DROPPED = 0x02,
    BLOBENT_SINGLE = 0x04,
    BLOBENT_CACHED = 0x08,
    // The value's table gave its pages back: only the copy is left.
    BLOBENT_DETACHED = 0x10,
};
enum : uint32_t { BLOB_BUCKETS = 47, BLOB_HASH_FACTOR = 1585607627u };
// cache_value's length for the whole value, however long its chain.
constexpr uint32_t BLOB_WHOLE_VALUE = 0xFFFFFFFFu;

struct a_blob_entry {
    uint8_t flags = 0;
    uint8_t *data = nullptr;  // the cached copy (BLOBENT_CACHED), NUL-terminated
    uint32_t data_length = 0;
    LightLock lock = 0;  // taken while the cache is filled
    a_blob_bucket *bucket = nullptr;
    a_blob_entry *next = nullptr;
    BlobTable *table = nullptr;
    bool table_opened = false;  // released through the store's table source
    a_row_id rid{0, 0, ROW_NO_SLOT};
    uint32_t references = 0;
    // Streams reading the segment of a single-segment value (under lock):
    // the value is not cached while one reads it.
    uint32_t readers = 0;
    const UTCollationImplementationBase *collation = nullptr;
    // What the value header says of a piece index, once looked at
    // (BLOBENT_LOOK_FOR_INDEX clear): 0 none, 1 bytes only, 2 characters.
    uint8_t index_kind = 0;
};

struct a_blob_bucket {
    LightLock lock = 0;
    a_blob_entry *head = nullptr;
};

uint32_t blob_bucket_of(const a_row_id &rid);
// A table's own entry table: 47 buckets, and their end (entries still in
// them are freed).
a_blob_bucket *blob_buckets_new();
void blob_buckets_free(a_blob_bucket *buckets);

class a_blob_store {
public:
    // page_reserve: the bytes the database keeps at the end of every page
    // (4 with page checksums, else 0).
    a_blob_store(BlobTableSource *tables, uint32_t database, uint32_t page_size, uint32_t page_reserve = 0);
    ~a_blob_store();
    a_blob_store(const a_blob_store &) = delete;
    a_blob_store &operator=(const a_blob_store &) = delete;

    // The entry of a value with one more reference, made when there is
    // none. owner: the value's table when the caller has it; otherwise the
    // table is opened by id, and when that fails the reason is raised for
    // the request and the answer is none.
    a_blob_entry *find(const a_row_id &rid, uint32_t table_id, BlobTable *owner, bool single,
                       const UTCollationImplementationBase *collation);
    // References of the entry of rid (0 when there is none); t: the table
    // of a single-segment value.
    uint32_t live_refs(const a_row_id &rid, bool single, BlobTable *t = nullptr);

    // Drops n stored references of the value (slot: the reference's; the
    // header is the slot before). counted: stored separately. defer: a
    // count reaching 0 makes the value pending instead of freeing it.
    // held: a bucket lock the caller holds, released here. Answers whether
    // the value was freed.
    bool drop_references(BlobTable *t, const a_row_id &rid, uint32_t n, bool counted, bool defer, LightLock *held);
    // A string lets go of its stored reference (deferred, through the entry).
    void entry_drop_stored(a_blob_entry *e);
    // Gives back n references of an entry; the last frees the value when a
    // stored reference went through the entry or the value is pending.
    void entry_release(a_blob_entry *e, uint32_t n);
    // A row's reference goes away (the row deleted or its value replaced).
    // False when the value's table could not be opened (raised).
    bool row_reference_gone(BlobTable *row_table, uint32_t value_table_id, const a_row_id &rid, bool separate);
    // Raises the stored count of a value stored separately; a count going
    // from 0 to 1 takes the value out of its pending set. False when the
    // count is 0xFFFF (the caller writes a copy) or the header is not there.
    bool add_stored_reference(BlobTable *t, const a_row_id &rid);

    void pending_add(const a_row_id &rid);
    // Takes the value out of its pending set and answers whether it was in
    // it: of the tasks that find a pending value with no reference left,
    // only the one that takes it out frees it.
    bool pending_remove(const a_row_id &rid);
    bool pending_test(const a_row_id &rid);
    // Whether the dbspace's file keeps a pending-free set.
    bool pending_kept(uint16_t dbspace);
    uint32_t pending_count();
    // Frees every pending value whose table can be opened and that no
    // string reads any more (the last string's release frees those); the
    // others stay pending. Answers the values freed.
    uint32_t free_pending();
    // After the file opens (and recovery): the file's pending values again.
    // A value on its own pages keeps its first page marked in the file's
    // free map from its writing to its freeing, so the marked pages whose
    // value header holds a stored count of 0 are exactly the values a
    // crash left pending. Answers the values found.
    uint32_t rebuild_pending(IDatabaseFile *file);

    // The table's pages are being given back and page_index starts a long
    // value (its header in slot 0): when strings still read the value, its
    // stored count becomes 0, it is made pending and its pages leave the
    // table's arena, to be freed once the last string lets go. Answers
    // whether the value was detached.
    bool detach_in_use(BlobTable *t, uint32_t page_index);
    // Before a table's pages go: every single-segment value a string still
    // reads is copied into its entry (the strings read the copy); answers
    // the values copied.
    uint32_t keep_single_values(BlobTable *t);
    // detach_in_use for each page that starts a long value; answers the
    // values detached.
    uint32_t detach_table_values(BlobTable *t, const std::vector<uint32_t> &marked_pages);
    // Frees the storage of a value (header segment or first segment).
    void free_value(BlobTable *t, const a_row_id &rid, bool separate);
    // Caches the bytes of a single-segment value of `length` bytes in its
    // entry; false when it cannot be read, or while a stream reads it.
    bool cache_value(a_blob_entry *e, uint32_t length);
    // A stream begins or ends reading the segment of a single-segment
    // value; begin answers false when the value is cached (the stream
    // reads the copy instead).
    static bool begin_segment_read(a_blob_entry *e);
    static void end_segment_read(a_blob_entry *e);

    BlobTableSource *tables() const { return tables_; }
    uint32_t database() const { return database_; }
    uint32_t page_size() const { return page_size_; }
    uint32_t page_reserve() const { return page_reserve_; }
    // The longest prefix a heap string keeps a copy of: the page size less
    // the page reserve (rounded up to 8) less 69.
    uint32_t prefix_limit() const { return page_size_ - ((page_reserve_ + 7) & ~7u) - 69; }
    uint32_t entry_count();

private:
    // The bucket of rid: a single-segment value's in its table's own entry
    // table when the table keeps one, else in the store's.
    a_blob_bucket *bucket_for(const a_row_id &rid, bool single, BlobTable *t);
    a_blob_entry *search(a_blob_bucket *b, const a_row_id &rid, bool single, uint32_t table_id);
    void free_entry(a_blob_entry *e);
    PageBitMap *pending_set(uint16_t dbspace, bool make);

    BlobTableSource *tables_;
    uint32_t database_;
    uint32_t page_size_;
    uint32_t page_reserve_;
    a_blob_bucket buckets_[BLOB_BUCKETS];
    uint32_t entries_ = 0;  // live entries, wherever they are kept
    LightLock pending_lock_ = 0;
    std::map<uint16_t, PageBitMap *> pending_;
};
