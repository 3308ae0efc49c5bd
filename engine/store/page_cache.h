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
  uint8_t *image;            // fixed for the entry's life
  uint32_t page;             // CACHE_NO_PAGE when no identity
  uint32_t database;         // CACHE_NO_PAGE when no identity
  uint64_t change_counter;
  IDatabaseFile *file;       // the file the page was read from
  CacheInfo *next;           // hash chain link
  uint64_t identity_counter;
  TaskRwLock latch;
  uint32_t reference;        // changed by compare-and-swap only
  uint8_t flags;
  uint8_t score;
  uint32_t owner;
  uint32_t visited;
  uint64_t preimage_mark;
  uint32_t state;
  uint32_t ring_sequence;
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
  uint32_t reads, hits, replacements, scavenges, panics;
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
void cache_free_entry(CacheInfo *entry);
void cache_drop_unread_page(CacheInfo *entry);
bool cache_is_entry(const void *address);
void cache_zero_image(CacheInfo *entry);
// Recomputes the aging period and sweep factor from the unpinned count.
void cache_recompute_aging();
