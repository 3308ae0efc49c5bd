// Paged hash indexes over 48-bit keys. Entries of a fixed size live in pages
// of the database's temporary file, reached through the page cache, so an
// index can grow far beyond memory; it is rebuilt from nothing at every
// database start. The index is an extendible hash: directory pages whose
// slots select buckets by leading key bits, buckets kept sorted by key and
// split when full, overflow chains for runs of equal keys, merging and
// compaction after bulk removal, and a per-caller cache of the last bucket
// found. Keys compare as unsigned 64-bit numbers whose low 16 bits are 0.
// Page latches guard pages: searches latch shared, changes exclusive, and
// latches are always taken from the root down and along overflow chains.
#pragma once
#include <stdint.h>

#include "utils/containers/c_utils_list.h"
#include "utils/tasking/light_lock.h"

struct CacheInfo;
struct DbFileDatabase;

enum : uint32_t {
    HASH_INDEX_ERR_COUNTER_OVERFLOW = 104200,  // "Internal counter overflow"
    HASH_STATUS_INSERTED = 715,
    HASH_STATUS_EQUAL_EXISTS = 608,
};

// Page layout (usage code 8) after the 17-byte common header.
enum : uint32_t {
    HASH_OFF_FLAGS = 17,
    HASH_OFF_COUNT = 18,
    HASH_OFF_LOW_HIGH = 20,
    HASH_OFF_HIGH_HIGH = 24,
    HASH_OFF_INDEX_ID = 28,
    HASH_OFF_LOW_MID = 32,
    HASH_OFF_HIGH_MID = 34,
    HASH_OFF_NEXT = 36,
    HASH_OFF_SLOTS = 40,
    HASH_KEY_BYTES = 6,
};
enum : uint8_t {
    HASH_PAGE_BUCKET = 0x10,     // a bucket page (no directory)
    HASH_PAGE_OVERFLOW = 0x20,   // an overflow page of a bucket's chain
    HASH_PAGE_AREA_FREE = 0x40,  // a directory page whose entry area is not in use
};
// A directory slot: bit 31 set leads to a page whose entry area is the
// bucket; clear leads to a child directory page. The dbspace bits read back
// as 15 (the temporary file).
enum : uint32_t { HASH_SLOT_BUCKET = 0x80000000u, HASH_SLOT_PAGE_MASK = 0x0FFFFFFFu };

// Where an index's pages come from. The temporary file of a database
// through the page cache in the server; tests may supply pages of their own.
// Every entry handed out is latched; images are page-size byte arrays.
class HashIndexPages {
public:
    virtual ~HashIndexPages() = default;
    virtual uint32_t PageSize() = 0;
    virtual uint32_t Trailer() = 0;  // reserved bytes at the end of every page
    // A new page, latched exclusively (the index formats it).
    virtual CacheInfo *NewPage() = 0;
    // The page latched shared or exclusive, waiting for the latch.
    virtual CacheInfo *GetPage(uint32_t page, bool shared) = 0;
    // The same, told the offset in the image the caller reads first (a
    // source may fetch that line while it latches).
    virtual CacheInfo *GetPageToRead(uint32_t page, bool shared, uint32_t offset) {
        (void)offset;
        return GetPage(page, shared);
    }
    // The page latched exclusively only when it is resident and its latch is
    // free; null otherwise (never waits).
    virtual CacheInfo *TryResidentPage(uint32_t page) = 0;
    // The caller changed the exclusively latched page.
    virtual void NoteChange(CacheInfo *entry) = 0;
    virtual void Release(CacheInfo *entry) = 0;
    // Gives an exclusively latched page back; the latch is released.
    virtual void FreePage(CacheInfo *entry) = 0;
    // True while the database stops: its temporary file goes as a whole, so
    // a destroyed index frees no page one by one.
    virtual bool DiscardsAll() = 0;
};

// The pages of a database's temporary file (page store facade and cache),
// made with the usage code given (hash index pages by default; the deadlock
// log's text pages use 18). The database sets discarding when it enters its
// stopping states.
//
// Every entry the cache answered for a page is remembered in a table indexed
// by the page number's low bits (as many slots as the pages handed out, a
// power of two from 64 up to 65,536), so that the next get of the page goes
// back to it through cache_relatch_page, which confirms under the latch that
// the entry still holds the page; when it does not (replaced, discarded, in
// I/O, latched exclusively, or the slot names another page's entry), the
// get looks the page up in the cache and remembers the answer. A grown
// table replaces the smaller one; the smaller ones stay until destruction,
// as a reader may still stand in one.
class TempFileHashPages : public HashIndexPages {
public:
    explicit TempFileHashPages(DbFileDatabase *db, uint8_t usage = 8) : db_(db), usage_(usage) {}
    ~TempFileHashPages() override;
    TempFileHashPages(const TempFileHashPages &) = delete;
    TempFileHashPages &operator=(const TempFileHashPages &) = delete;
    uint32_t PageSize() override;
    uint32_t Trailer() override;
    CacheInfo *NewPage() override;
    CacheInfo *GetPage(uint32_t page, bool shared) override { return GetPageToRead(page, shared, 0); }
    CacheInfo *GetPageToRead(uint32_t page, bool shared, uint32_t offset) override;
    CacheInfo *TryResidentPage(uint32_t page) override;
    void NoteChange(CacheInfo *entry) override;
    void Release(CacheInfo *entry) override;
    void FreePage(CacheInfo *entry) override;
    bool DiscardsAll() override { return discarding_ != 0; }
    void SetDiscarding(bool on) { discarding_ = on ? 1 : 0; }

private:
    struct Remembered {
        uint32_t mask;
        Remembered *smaller;  // the table this one replaced
        CacheInfo **slots;    // mask + 1 of them
    };
    void Remember(uint32_t page, CacheInfo *entry);
    void GrowRemembered(uint32_t pages);

    DbFileDatabase *db_;
    uint8_t usage_;
    volatile int discarding_ = 0;
    Remembered *remembered_ = nullptr;  // atomic pointer
    uint32_t live_pages_ = 0;           // handed out and not freed (atomic)
    LightLock grow_lock_ = 0;
};

// Page and entry counters of an index. Changed atomically when `atomic` is
// set (indexes changed by many tasks at once), else plainly (the caller
// serialises its changes).
struct HashIndexStats {
    int32_t directory_pages = 0;
    int32_t bucket_pages = 0;
    int32_t entries = 0;
    uint8_t atomic = 0;
};

// A caller's memory of the bucket it last found: valid while the page it
// names is not freed. Owned by the caller; an index links each one it has
// filled into its list so that freeing a page invalidates it. Owners drop
// one with HashIndex::ForgetSearch before deleting it.
class LastHashSearch : public c_utils_link {
public:
    volatile int valid = 0;
    uint64_t low_key = 0;
    uint64_t high_key = 0;
    uint32_t page = 0;
};
using LastHashSearch_list = c_utils_typed_list<LastHashSearch>;

class HashPos;

class HashIndex : public HashIndexStats {
public:
    // Computes the geometry from the page size and makes the root: one
    // directory page whose slots all lead to its own entry area.
    HashIndex(HashIndexPages *pages, uint16_t entry_size, bool atomic_stats);
    // Frees every page from the root down unless the pages go as a whole.
    virtual ~HashIndex();
    HashIndex(const HashIndex &) = delete;
    HashIndex &operator=(const HashIndex &) = delete;

    // Negative, 0 or positive; the base compares the 6-byte keys.
    virtual int Compare(const uint8_t *a, const uint8_t *b);
    // Drops what the subclass no longer needs from a run of entries that all
    // lie in one bucket (a page, or a whole overflow chain in order); kept
    // entries are compacted to the front in their order. Answers how many
    // are kept. The base keeps everything.
    virtual uint32_t SweepEntries(uint8_t *entries, uint32_t count, void *argument);
    // 1: entries are kept in compare order and an equal entry refuses an
    // insert; 0: a new entry goes behind the entries with its key.
    virtual int KeepSorted() { return 1; }

    // Sweeps every bucket (SweepEntries), compacts overflow chains, then
    // shrinks the structure when the kept entries are few.
    void Sweep(void *argument);
    // Merges sparse neighbouring buckets and folds uniform directory pages
    // when the kept entries are below one eighth of the capacity.
    void Shrink(const HashIndexStats &kept);

    // Unlinks a search cache entry from this index (before its owner frees it).
    void ForgetSearch(LastHashSearch *search);

    uint32_t root_page() const { return root_; }
    uint16_t entry_size() const { return entry_size_; }
    uint16_t bucket_capacity() const { return bucket_capacity_; }   // Cb
    uint16_t directory_slots() const { return slots_; }             // S
    uint16_t directory_capacity() const { return area_capacity_; }  // Cd
    uint16_t directory_bits() const { return bits_; }               // D
    uint32_t index_id() const { return id_; }
    HashIndexPages *pages() const { return pages_; }
    int32_t EntryCount() const;
    int32_t PageCount() const;  // directory plus bucket pages

    // Key access in an entry: the high word, then the middle half.
    static uint64_t EntryKey(const uint8_t *entry);
    static void SetEntryKey(uint8_t *entry, uint64_t key);

private:
    friend class HashPos;
    friend struct HashIndexOps;
    HashIndexPages *pages_;
    uint32_t root_ = 0;
    uint16_t entry_size_;
    uint16_t bucket_capacity_;
    uint16_t slots_;
    uint16_t area_capacity_;
    uint16_t bits_;
    uint32_t id_ = 0;
    LightLock search_lock_ = 0;
    LastHashSearch_list searches_;
};

// The latched page a cursor stands on. flags: 1 the cursor owns the latch,
// 2 the latch is exclusive.
class HashPagePos {
public:
    explicit HashPagePos(HashIndex *index) : index(index) {}
    ~HashPagePos() { Release(); }
    HashPagePos(const HashPagePos &) = delete;
    HashPagePos &operator=(const HashPagePos &) = delete;
    void Release();

    HashIndex *index;
    CacheInfo *entry = nullptr;
    uint8_t *image = nullptr;
    uint8_t flags = 0;
};
enum : uint8_t { HASH_POS_OWNS_LATCH = 1, HASH_POS_EXCLUSIVE = 2 };

// A cursor: the search key and the position in the page (-1 when none).
// Every find leaves the cursor on the bucket page (or the overflow page)
// latched; the latch is held until Release or destruction.
class HashPos : public HashPagePos {
public:
    explicit HashPos(HashIndex *index) : HashPagePos(index) {}

    // Positions on the first entry whose key is not smaller; answers whether
    // it is equal. Shared latches unless exclusive is asked for.
    bool Find(uint64_t key, bool exclusive = false);
    // Descends for the entry's key, makes room for one entry under an
    // exclusive latch, then positions by the index's compare (or behind the
    // entries of its key); answers whether an equal entry is there.
    bool FindEntry(const uint8_t *entry);
    // As Find, exclusively latched, through the caller's search cache entry
    // when it still fits; room > 0 makes room for that many entries.
    bool FindCached(uint64_t key, LastHashSearch *search, int room);
    // Advances. Within the page: whether the next key equals the search key;
    // past the end the overflow link is followed.
    bool Next();
    // Walks the whole index in key order: the next entry after the current
    // one (or the first one at or after the search key when unpositioned);
    // false at the end of the index.
    bool NextInOrder();
    // Moves to the last entry with the search key, following overflow pages;
    // false (and unmoved) when there is none.
    bool SeekLast();
    // HASH_STATUS_INSERTED or HASH_STATUS_EQUAL_EXISTS. The cursor must come
    // from FindEntry or FindCached with room; it ends on the inserted entry.
    uint32_t Insert(const uint8_t *entry);
    // Removes the entry at the cursor (exclusive latch), then compacts the
    // overflow chain. The cursor stands on the entry that followed.
    void Delete();

    bool AtEntry() const;
    uint8_t *Entry() const;  // the entry at the cursor (valid while latched)
    uint64_t EntryKeyAt() const;
    // The caller changed the entry at the cursor in place (exclusive latch).
    void NoteChange();

    uint64_t key = 0;
    int32_t position = -1;
};

// Builds the 48-bit row-key of a 64-bit index key and back (the low 16 bits
// of an index key are always 0).
inline uint64_t hash_key_from48(uint64_t k48) { return k48 << 16; }
