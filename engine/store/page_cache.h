// The page cache: one per process, holding the images of database pages of
// every database. A page is found by (database number, page number) through
// sorted hash chains searched without a lock and confirmed after latching;
// an absent page gets a free entry (free ring first, then the clock sweep,
// which never takes a pinned, latched, waited-for or I/O-busy entry) and is
// read once, however many tasks ask for it at the same time: the others wait
// on the new entry's latch. Every entry comes back latched; callers release
// it with cache_release_page.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "engine/store/cache_sizing.h"
#include "utils/tasking/light_lock.h"
#include "utils/tasking/rwlock.h"

class IDatabaseFile;
class IOCB;
class IdleIOProcessor;

enum : uint32_t { CACHE_NO_PAGE = 0xFFFFFFFFu };

// Entry states (any other value would be an I/O control block in flight).
enum : uint32_t {
    CACHE_STATE_NORMAL = 0,
    CACHE_STATE_FREE = 1,
    CACHE_STATE_NEW = 3,
    CACHE_STATE_NO_IMAGE = 5,
    CACHE_STATE_PINNED = 7,
};

// Entry flags.
enum : uint8_t {
    CACHE_FLAG_DIRTY = 0x01,
    CACHE_FLAG_PREIMAGE_PENDING = 0x02,
    CACHE_FLAG_BPAGE = 0x04,
    CACHE_FLAG_TTPAGE = 0x08,
    CACHE_FLAG_REQUEST_NOTED = 0x10,
    CACHE_FLAG_ZERO_BEFORE_REUSE = 0x20,
    CACHE_FLAG_NUMBER_MISMATCH = 0x40,
};

// Reference word: low 16 bits registered waiters, bits 16-23 the hashed flag.
enum : uint32_t { CACHE_REF_WAITERS = 0xFFFFu, CACHE_REF_HASHED = 0x10000u };

struct CacheInfo {
    uint8_t *image;     // fixed for the entry's life
    uint32_t page;      // CACHE_NO_PAGE when no identity
    uint32_t database;  // CACHE_NO_PAGE when no identity
    uint64_t change_counter;
    IDatabaseFile *file;  // the file the page was read from
    CacheInfo *next;      // hash chain link
    uint64_t identity_counter;
    TaskRwLock latch;
    uint32_t reference;  // changed by compare-and-swap only
    uint8_t flags;
    uint8_t score;
    uint32_t owner;
    uint32_t visited;
    uint64_t preimage_mark;
    uint32_t state;
    uint32_t ring_sequence;
    uint32_t changed_at;  // low 32 bits of the millisecond clock at the first change
};

struct CacheFreeRing {
    CacheInfo **slots;
    uint32_t capacity;
    uint32_t reserve;
    uint32_t put_count;   // atomic
    uint32_t take_count;  // atomic
};

struct CacheBucket {
    LightLock lock;
    CacheInfo *head;  // ascending by (database, page)
};

// Counters mirrored as server properties (plain counts until properties exist).
struct CacheCounters {
    uint32_t pinned, free, file, allocated;
    // reads counts page requests (CacheRead); each is a hit or a disk read.
    uint32_t reads, hits, replacements, scavenges, panics, idle_writes;
    uint32_t disk_reads;
    uint32_t multi_page_allocs;  // MultiPageAllocs
};

class CacheAutoResize;

// A page-aligned block of several pages borrowed from the process allocator.
struct MultiPageBlock {
    void *memory = nullptr;  // what the allocator gave (null: nothing)
    uint8_t *pages = nullptr;  // aligned to the page size
    uint32_t count = 0;
};

// Where the images lie: image i at base + (i << log2).
struct CacheImageChunk {
    uint8_t *base;
    uint32_t images;
    uint32_t log2;
};

class CacheInterface {
public:
    virtual ~CacheInterface() = default;
    virtual void *AllocHeapPage(CacheInfo **entry) = 0;
    virtual void FreeHeapPage(CacheInfo *entry) = 0;
    virtual int DiscardEntry(CacheInfo *entry) = 0;
    virtual CacheInfo *FindCachedPage(uint32_t page, uint32_t database) = 0;
    virtual uint32_t UnpinnedPageCount() = 0;
    virtual CacheInfo *GetPage(uint32_t page, uint32_t database, int shared, int no_wait, int tolerant) = 0;
    // The entry of a page the caller overwrites whole, latched exclusively and
    // not read (page: the full page number of a page of file).
    virtual CacheInfo *GetPageForOverwrite(IDatabaseFile *file, uint32_t page) = 0;
    // Completes every I/O of the IOCB pool that belongs to the database (255:
    // of every database).
    virtual void WaitForDatabaseIO(uint32_t database) = 0;
    // The page is cached and its entry free, imageless, pinned or in I/O.
    virtual bool IsPageBusy(uint32_t page, uint32_t database) = 0;
    // The idle writer skips its next run.
    virtual void SkipNextIdleWrite() = 0;
    // Writes a database's dirty pages in sorted batches, pacing the caller.
    virtual void PacedFlush(uint32_t database) = 0;
    // Writes every page of a database and discards its clean unlatched pages.
    virtual void FlushAndDiscard(uint32_t database) = 0;
    // Reads the absent pages of a group in one transfer (cache_io.h).
    virtual uint32_t ReadPageGroup(IDatabaseFile *file, uint32_t first_index, uint32_t mask) = 0;

    // ---- sizing (cache_resize.cpp) ----
    virtual uint32_t MaxPageCount() = 0;  // entries at the maximum size
    virtual uint32_t ImageCount() = 0;    // images at the current size
    // True when at least n pages are unpinned; with grow, grows first.
    virtual bool EnsureUnpinnedPages(uint32_t n, bool grow) = 0;
    // False when the memory could not be had (quiet) ; fatal 101413 otherwise.
    virtual bool AllocMultiPageBlock(uint32_t pages, uint32_t page_size, MultiPageBlock *block, bool quiet) = 0;
    virtual void FreeMultiPageBlock(MultiPageBlock *block) = 0;
    virtual void PrintSizes() = 0;
    virtual void ResizeNow() = 0;      // an immediate forced resize
    virtual void RequestResize() = 0;  // an immediate check
    virtual CacheSizeRecord MinSize() = 0;
    virtual CacheSizeRecord MaxSize() = 0;
    virtual CacheSizeRecord CurrentSize() = 0;
    virtual CacheSizeRecord InitialSize() = 0;
    // Resizes within [minimum, maximum]; 1 when the size changed.
    virtual int SetSizeBytes(uint64_t bytes) = 0;
    virtual CacheImageChunk ImageChunk() = 0;

    uint32_t page_size_log2 = 0;
    uint32_t page_size = 0;
};

class CacheImpl : public CacheInterface {
public:
    ~CacheImpl() override;
    void *AllocHeapPage(CacheInfo **entry) override;
    void FreeHeapPage(CacheInfo *entry) override;
    int DiscardEntry(CacheInfo *entry) override;
    CacheInfo *FindCachedPage(uint32_t page, uint32_t database) override;
    uint32_t UnpinnedPageCount() override;
    CacheInfo *GetPage(uint32_t page, uint32_t database, int shared, int no_wait, int tolerant) override;
    CacheInfo *GetPageForOverwrite(IDatabaseFile *file, uint32_t page) override;
    void WaitForDatabaseIO(uint32_t database) override;
    bool IsPageBusy(uint32_t page, uint32_t database) override;
    void SkipNextIdleWrite() override;
    void PacedFlush(uint32_t database) override;
    void FlushAndDiscard(uint32_t database) override;
    uint32_t ReadPageGroup(IDatabaseFile *file, uint32_t first_index, uint32_t mask) override;
    uint32_t MaxPageCount() override;
    uint32_t ImageCount() override;
    bool EnsureUnpinnedPages(uint32_t n, bool grow) override;
    bool AllocMultiPageBlock(uint32_t pages, uint32_t page_size, MultiPageBlock *block, bool quiet) override;
    void FreeMultiPageBlock(MultiPageBlock *block) override;
    void PrintSizes() override;
    void ResizeNow() override;
    void RequestResize() override;
    CacheSizeRecord MinSize() override;
    CacheSizeRecord MaxSize() override;
    CacheSizeRecord CurrentSize() override;
    CacheSizeRecord InitialSize() override;
    int SetSizeBytes(uint64_t bytes) override;
    CacheImageChunk ImageChunk() override;

    IOCB *iocbs = nullptr;      // CACHE_IOCB_COUNT of them
    uint32_t iocb_counter = 0;  // hands them out in turn
    uint32_t avail_io = 0;      // free IOCBs ("AvailIO")
    IdleIOProcessor *idle_writer = nullptr;

    uint64_t global_change_counter = 0;
    CacheInfo *entries = nullptr;
    uint32_t entry_count = 0;
    uint32_t clock_hand = 0;  // atomic
    CacheFreeRing ring{};
    CacheCounters counters{};
    CacheBucket *buckets = nullptr;
    uint32_t bucket_count = 0;
    uint32_t insertion_counter = 0;
    uint32_t aging_period = 1;
    uint32_t sweep_factor = 1;
    uint8_t *image_base = nullptr;  // image i at image_base + (i << page_size_log2)
    size_t image_bytes = 0;         // the image range (room for max_entries images)

    // Sizing. One reserved address range holds the entry array, the free
    // ring, the buckets and the images, committed only as far as the
    // current size needs; addresses never move. entry_count entries are
    // made (published after they are set up); image_count of them have an
    // image, the others are in state 5. A shrink leaves imageless entries
    // anywhere in the array; a growth gives them images first.
    uint8_t *region = nullptr;
    size_t region_bytes = 0;
    uint32_t max_entries = 0;  // entries the range has room for
    uint32_t image_count = 0;  // entries with an image (atomic reads)
    uint32_t granule = 0, pages_per_granule = 1;
    CacheSizeRecord min_size{}, max_size{}, current_size{}, initial_size{};
    LightLock resize_lock{};  // growth, shrink and the panic growth
    bool auto_resize = false;
    uint64_t peak_bytes = 0;  // PeakCacheSize
    CacheAutoResize *resizer = nullptr;
    int constructed = 0;
};

extern CacheInterface *g_cache;
extern CacheImpl *g_cache_impl;

// The database of the current request; a page of any other database is
// refused (fatal internal error 101417). Unset: every database is allowed.
void cache_set_current_database_hook(uint32_t (*hook)());

CacheInfo *cache_get_page(uint32_t page, uint32_t database, int shared, int no_wait, int tolerant);
inline void cache_release_page(CacheInfo *entry) { tsk_rwlock_release(&entry->latch); }
// Pins an entry the caller holds exclusively (state 0 to 7, counted): the
// sweep never replaces it and flushes pass it. Unpinning makes it an
// ordinary entry again (its dirty flag stays).
void cache_pin_entry(CacheInfo *entry);
void cache_unpin_entry(CacheInfo *entry);
inline void cache_check_page_latch(CacheInfo *, int) {}
CacheInfo *cache_find_entry(uint32_t page, uint32_t database, int shared, int no_wait);
int cache_latch_entry(CacheInfo *entry, uint32_t page, uint32_t database, int shared);
void cache_read_in(CacheInfo *entry, int shared, int tolerant);
CacheInfo *cache_find_victim();
// The entry holding (page, database), found by a locked search and not
// latched (its identity may change at any time), or null.
CacheInfo *cache_lookup_entry(uint32_t page, uint32_t database);
// A new entry for an absent page (state new, latched exclusively), or null
// when the page is cached or another task inserted it first.
CacheInfo *cache_insert_absent(uint32_t page, uint32_t database);
void cache_free_entry(CacheInfo *entry);
void cache_drop_unread_page(CacheInfo *entry);
bool cache_is_entry(const void *address);
void cache_zero_image(CacheInfo *entry);
// Recomputes the aging period and sweep factor from the unpinned count.
void cache_recompute_aging();
// Takes a latched, clean, unpinned entry out of use for a shrink: out of its
// chain when hashed, no identity, state 5 (no image). The caller keeps the
// latch and decommits the image.
void cache_retire_entry(CacheInfo *entry);

// ---- changing a page ---------------------------------------------------
// A writer holds the entry exclusively and follows one rule (see
// cache_note_page_change): the first change since the page was clean, or a
// change during a checkpoint of a page older than the checkpoint, goes to
// the file's first-change processing (pre-image, changed-page set, dirty
// counts); every other change stamps the database's counter into the page.

// What the cache calls of a file's change bookkeeping. The database file
// installs its own; until then a first change marks the entry changed and
// counts it for its file, and no page is older than a checkpoint.
struct CacheChangeOps {
    void (*mark_page_changed)(IDatabaseFile *file, CacheInfo *entry);  // the file's MarkPageChanged
    bool (*older_than_checkpoint)(IDatabaseFile *file, uint64_t page_counter);
    // Before any change: a page under a running backup keeps its image as of
    // the backup's start (null: no backups).
    void (*before_change)(IDatabaseFile *file, CacheInfo *entry) = nullptr;
};
void cache_set_change_ops(const CacheChangeOps *ops);  // null: the defaults
const CacheChangeOps *cache_change_ops();

// Marks the entry changed (dirty) and takes its change time; answers
// whether it was changed already. Called by the file's first-change
// processing; it counts nothing itself.
bool cache_mark_entry_changed(CacheInfo *entry);
// The change-marking rule for an exclusively latched entry: raises the
// change counter, then the file's first-change processing or a stamp.
void cache_note_page_change(CacheInfo *entry);
// Caller holds the only shared latch: makes it exclusive in place and runs
// the change-marking rule (1); 0 when another task holds or waits for the
// latch (the caller releases and latches exclusively).
int cache_begin_modify(CacheInfo *entry);
// The 64-bit modification counter in bytes 8-15 of the image.
uint64_t cache_page_mod_counter(const CacheInfo *entry);
// Sets that counter to the database's counter (fatal 201502 when the page's
// is newer). Temporary-file pages are stamped only as table or index pages.
void cache_stamp_page_mod_counter(CacheInfo *entry);
// True while the entry's pre-image is in its database's checkpoint log but
// not durable (after giving the log a chance to commit); clears the flag
// once durable. A page must not be written while this is true.
bool cache_preimage_pending(CacheInfo *entry);
// Makes the entry's pre-image durable (forcing the log) and clears the flag:
// the one place a write waits for the write-ahead rule. False when the log
// could not commit it (a failure it reported): the page must not be written.
bool cache_make_preimage_durable(CacheInfo *entry);
// Records the owning table of a table page (ttpage; bpage from bit 0);
// an owner of CACHE_NO_PAGE means no table page and changes nothing.
void cache_mark_table_page(CacheInfo *entry, uint32_t owner, int bpage);
// Returns to a remembered entry without a lookup: 1 latched when the
// address is an entry, the latch was had (waiting only with wait), the
// entry is in state 0 and the remembered change counter is not below its
// identity counter; else 0 and no latch.
int cache_relatch_entry(CacheInfo *entry, uint64_t remembered, int wait, int shared);
// Returns to the entry a lookup of (page, database) answered before, without
// searching the chains: 1 latched when the address is an entry, its latch
// was had without waiting, and under the latch it still holds that page in
// state 0 with no read-fault mark (so an entry replaced, discarded or given
// another page since is never used); else 0 and no latch, and the caller
// looks the page up. The image's first line, and the line at read_at when
// not 0 (what the caller reads next), are prefetched before the entry is
// read (entry i is bound to image i), so they arrive with it. Not a page
// request: the read and hit counters stay; the entry's score rises as on a
// hit.
int cache_relatch_page(CacheInfo *entry, uint32_t page, uint32_t database, int shared, uint32_t read_at = 0);
// Appends the image to the assertion dump and stops with 101422: a page
// whose number was wrong when read is never written.
[[noreturn]] void cache_refuse_invalid_write(CacheInfo *entry);
// True when no I/O is in flight for the entry.
bool cache_entry_io_idle(const CacheInfo *entry);
// Waits for and completes the entry's I/O; 1 when it had none, 0 for a
// pinned entry.
int cache_wait_entry_io(CacheInfo *entry, int tolerant);
