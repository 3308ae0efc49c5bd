// Page I/O of the cache: the pool of 255 I/O control blocks (IOCBs), each
// carrying one read, one write or one group read of entries between the
// cache and their database file through the task system's deferred I/O.
// While an I/O is in flight the entry's state names its IOCB, so no task
// uses the image; the task that started the I/O holds the IOCB's lock until
// it finishes it (cache_iocb_finish), and any other task that needs the
// entry completes it through cache_wait_entry_io. A failed read leaves a
// zero image (never the bytes read); a failed write leaves the page dirty.
#pragma once
#include <stdint.h>

#include "utils/tasking/light_lock.h"
#include "utils/tasking/task_io.h"

struct CacheInfo;
class IDatabaseFile;

enum : uint32_t {
    CACHE_IOCB_COUNT = 255,
    // An entry whose state is CACHE_STATE_IO_BASE + i is in I/O through IOCB i.
    CACHE_STATE_IO_BASE = 0x100,
    // A group read covers at most this many pages (and at most 64 KiB).
    CACHE_GROUP_MAX_PAGES = 32,
};

enum : uint8_t { IOCB_READ = 0, IOCB_WRITE = 1 };

// States: free (no entry, lock free); held (lock held by the task that took
// it, from taking until cache_iocb_finish); in flight (transfer posted, the
// pending entries' states naming it). A group read stays attached while any
// of its pages is pending; `entry` is then the lowest pending one.
class IOCB final : public DeferredIO {
public:
    IOCB() = default;
    ~IOCB() override;
    CacheInfo *entry = nullptr;  // null while free
    IDatabaseFile *io_file = nullptr;
    TaskIoFile channel{-1, 0, nullptr};
    uint32_t index = 0;     // position in the pool
    uint32_t io_class = 0;  // 7 while a checkpoint batch is written
    int discard_after_write = 0;
    uint32_t page_mask = 0;  // bit i while page first_page + i is pending
    uint32_t first_page = 0;
    uint32_t slots = 1;  // pages in the transfer
    CacheInfo *group[CACHE_GROUP_MAX_PAGES] = {};
    uint8_t *staging = nullptr;  // a group read's buffer (64 KiB, aligned)
    uint8_t kind = IOCB_READ;
    int transfer_done = 0;  // the file transfer has been finished
    int transfer_ok = 0;
    int deferred = 0;  // carried by the I/O workers (else done at the start)
    LightLock lock = 0;
};

// The IOCB an entry's state names, or null.
IOCB *cache_iocb_of(const CacheInfo *entry);
// Takes a free IOCB for an entry the caller holds exclusively (completing
// finished I/O of others when none is free; yields after 255 failed tries).
IOCB *cache_take_iocb(CacheInfo *entry);
// Attaches an IOCB to a new (or normal) entry and starts its read; 101421
// when the entry is in any other state. deferred 1: the read is posted to
// the task system's I/O workers and runs while the caller goes on; 0: the
// file reads the page at once through ReadPage (for a caller that waits
// right away: no hand-over, and it works in a forked child, where no I/O
// worker threads exist).
IOCB *cache_start_read(CacheInfo *entry, int deferred = 1);
// Starts the write of a dirty entry latched exclusively: a page whose
// number was wrong when read is refused (101422); its pre-image is made
// durable first; with discard, a successful write also discards the entry.
// deferred as for reads (0: the file's WritePage at once).
IOCB *cache_start_write(CacheInfo *entry, int discard, int deferred = 1);
// Completes the IOCB's I/O for its current entry (waiting when wait is set;
// otherwise only an I/O that has finished) and releases the IOCB's lock.
// Answers whether the I/O was completed.
int cache_iocb_finish(IOCB *io, int wait, int may_discard, int tolerant);
// Completes one finished I/O of the pool; false when none qualified.
bool cache_complete_one_io();
// Starts the read of an absent page and leaves it in flight: 1 when
// started, 0 when the page was cached (or being inserted by another task).
int cache_prefetch_page(uint32_t page, uint32_t database, int tolerant);
// Reads the absent pages among first_index + i (bit i of mask) of the file
// in one transfer; nothing when the mask is 0 or the group would reach the
// file's end. Answers the number of pages that joined.
uint32_t cache_read_page_group(IDatabaseFile *file, uint32_t first_index, uint32_t mask);
// Free IOCBs ("AvailIO") and page writes done through the cache.
uint32_t cache_available_io();
uint32_t cache_physical_writes();
// The worker's I/O class given to IOCBs taken from now on.
void cache_set_io_class(uint32_t io_class);
