// The page cache: one per process, holding the images of database pages of
// every database. A page is found by (database number, page number) through
// sorted hash chains searched without a lock and confirmed after latching;
// an absent page gets a free entry (free ring first, then the clock sweep,
// which never takes a pinned, latched, waited-for or I/O-busy entry) and is
// read once, however many tasks ask for it at the same time: the others wait
// on the new entry's latch. Every entry comes back latched; callers release
// it with cache_release_page.
#pragma once
#include <stdint.h>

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
    uint32_t reads, hits, replacements, scavenges, panics, idle_writes;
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
    uint8_t *image_base = nullptr;
    uint32_t image_bytes = 0;  // size of the image region (for release)
    int constructed = 0;
};

extern CacheInterface *g_cache;
extern CacheImpl *g_cache_impl;

// The database of the current request; a page of any other database is
// refused (fatal internal error 101417). Unset: every database is allowed.
void cache_set_current_database_hook(uint32_t (*hook)());

CacheInfo *cache_get_page(uint32_t page, uint32_t database, int shared, int no_wait, int tolerant);
void cache_release_page(CacheInfo *entry);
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
// Appends the image to the assertion dump and stops with 101422: a page
// whose number was wrong when read is never written.
[[noreturn]] void cache_refuse_invalid_write(CacheInfo *entry);
// True when no I/O is in flight for the entry.
bool cache_entry_io_idle(const CacheInfo *entry);
// Waits for and completes the entry's I/O; 1 when it had none, 0 for a
// pinned entry.
int cache_wait_entry_io(CacheInfo *entry, int tolerant);
