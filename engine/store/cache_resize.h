// Growing and shrinking the page cache, and its automatic resizing. The
// cache lives in one reserved range (cache_create.h); growth commits images
// (first the imageless entries left by a shrink, then new entries appended
// at the end of the array), a shrink decommits the images of clean,
// unlatched entries from the end backwards and leaves pinned, dirty and
// latched pages where they are. Growth, shrink and the panic growth are
// serialised by the cache's resize lock; a shrink also runs under
// engine-wide exclusive access when a worker asks for it.
//
// The automatic resizing is a request item re-armed every 60 s (every 5 s
// for six periods after a request): it compares the page counters of the
// last period, the process's resident size and the free memory, and moves
// the size three quarters of the way to its target.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "engine/request/internal_item.h"
#include "engine/store/cache_sizing.h"
#include "utils/tasking/atimer.h"

class CacheImpl;

// Advises the kernel that a range will be used / is no longer needed (the
// OVX_VMEM_COMMIT, OVX_VMEM_DECOMMIT and OVX_MADVISE switches). 1 when the
// memory may be used / was given back.
int Vmem_commit(void *address, size_t length);
int Vmem_decommit(void *address, size_t length);
// The configuration of a switch text: letters applied in order to 1
// (A: act and report, N: do not act, R: report, Y: act). Bit 0x1 acts,
// 0x2 reports each call.
int vmem_parse_config(const char *text);

// Total bytes of a record of the global cache.
uint64_t cache_total_bytes(const CacheSizeRecord &r);
uint64_t cache_used_bytes();
uint64_t cache_max_bytes();
// Unpinned pages, plus what the cache may still grow by while automatic
// resizing is configured and not stopped.
uint32_t cache_available_pages();

// Grows to the target (no fewer images than now); true when a page was added.
bool cache_grow(const CacheSizeRecord &target);
// Grows by n pages (at least 64, whole granules); false when the maximum
// does not allow it. The _locked form is for a caller holding the resize
// lock (the panic sweep).
bool cache_grow_pages(uint32_t n);
bool cache_grow_pages_locked(uint32_t n);
// Shrinks toward the target (no more images than now); the images dropped.
uint32_t cache_shrink(const CacheSizeRecord &target);
// SetSizeBytes, then automatic resizing is off for good.
void cache_set_size_fixed(uint64_t bytes);
// Automatic resizing on again, with an immediate check.
void cache_resume_auto_resize();

// What the resize step reads of the world. Any member left null takes the
// real source: the task clock, /proc/self/stat, /proc/meminfo, no running
// database, never shutting down, the cache's own timer.
struct CacheResizeHooks {
    uint64_t (*clock_ms)() = nullptr;
    uint64_t (*resident_bytes)() = nullptr;  // 0 when it cannot be read
    uint64_t (*free_memory_bytes)() = nullptr;
    // The sizes of the open files of the running databases; *running false
    // when no database runs.
    uint64_t (*database_bytes)(bool *running) = nullptr;
    bool (*shutting_down)() = nullptr;
    void (*arm)(uint32_t delay_ms) = nullptr;
    bool print_statistics = false;  // the cache-sizing statistics setting
};
// Installs the hooks (copied); null gives the real sources back.
void cache_set_resize_hooks(const CacheResizeHooks *hooks);

// The automatic resizing of the global cache (made by cache_create when
// asked for, started by ResizeNow or cache_resume_auto_resize).
class CacheAutoResize : public RQInternalBaseItem {
public:
    struct Snapshot {
        uint32_t requests, hits, reads, replacements;
        uint64_t clock;
    };
    void Execute() override;
    const char *Name() override { return "cache resize"; }

    CacheImpl *cache = nullptr;
    bool has_snapshot = false;
    Snapshot last{};
    ATimer *timer = nullptr;
    uint32_t running = 0;  // atomic: 1 while queued or running
    uint32_t countdown = 0;  // quick periods left
    uint32_t enabled = 0;
    uint32_t check_now = 0;
    uint32_t stopped = 0;  // cache_set_size_fixed
};

void cache_auto_resize_make(CacheImpl *cache);
// Stops the automatic resizing for good while workers still run: a step
// queued or running ends (it finds the resizing off) before this returns.
void cache_auto_resize_stop();
// Stops the timer (waiting out a firing) and waits for a queued step.
void cache_auto_resize_destroy(CacheImpl *cache);
// One resize step (what a firing queues); the period it armed, 0 when the
// resizing is off or the server is stopping.
uint32_t cache_auto_resize_step(CacheAutoResize *r);
