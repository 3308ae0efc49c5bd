// Writing the cache's dirty pages in bulk and dropping a database's pages:
// the checkpoint flushes (FlushCache inside exclusive access; PacedFlush
// spreading its batches over the recovery-time budget), the idle writer
// that trickles up to 10 dirty pages out every 1000 ms, and the discards of
// a closing database or dbspace. Every write goes through cache_start_write,
// so the write-ahead rule of the checkpoint log holds for all of them.
// Batches are sorted by page number so the files see ascending offsets.
#pragma once
#include <stdint.h>

#include "utils/tasking/atimer.h"
#include "utils/tasking/deferral.h"

struct CacheInfo;
struct WorkerContext;
class CacheImpl;

// Writes every dirty, unpinned page of the database (temporary-file pages
// only with include_temp) in sorted batches of 256, then completes the
// database's I/O. The calling worker must be inside exclusive access, else
// fatal internal error 101403.
void FlushCache(uint32_t database, int include_temp);
void cache_flush_database(uint32_t database);
// One idle-writer pass over the entries of the database (255: every
// database): up to n (at most 256) dirty pages outside the temporary file
// are written, sorted by page number. The scan starts at entry
// (2 * position) modulo the entry count; answers position + entries scanned.
uint32_t cache_idle_write(uint32_t database, uint32_t position, uint32_t n);
// Drops every page of the database (after completing all I/O), or of one
// of its dbspaces. A pinned page (a heap still locked) is reported with
// 101416 and dropped anyway.
void cache_discard_database(uint32_t database);
void cache_discard_dbspace(uint32_t database, uint32_t dbspace);

// What the paced flush asks of the automatic checkpoint model. Without a
// policy: no budget (no pauses), every dirty page is due, pauses allowed.
// The members after may_pause may be left empty.
struct PacedFlushPolicy {
    uint32_t (*budget_ms)(uint32_t database);  // recovery-time budget, asked before each batch
    bool (*due)(CacheInfo *entry);             // still to be written for the checkpoint
    bool (*may_pause)(uint32_t database);      // no waiter, not starting or stopping
    // After each batch: the pages written (the model's recovery estimate
    // goes down by them).
    void (*flushed)(uint32_t database, uint32_t pages) = nullptr;
    // The pacer's trace line is printed (at most every 5 s).
    bool (*tracing)() = nullptr;
};
// The policy every paced flush uses (none: the default policy).
void cache_set_paced_flush_policy(const PacedFlushPolicy *policy);
// The default policy (none: no budget, as above); the transaction log
// installs the automatic checkpoint's.
void cache_set_default_paced_flush_policy(const PacedFlushPolicy *policy);
// The pause before the next batch of a paced flush, in ms (at most 100):
// the budget left over the estimated remaining time (remaining pages times
// per_page_ms), shared out per batch. No remaining pages, an empty batch or
// a time that is not a finite positive number give 0.
uint32_t paced_flush_delay(uint32_t batch, uint32_t remaining, double per_page_ms, uint32_t budget_ms);

// Posts its wake bits to a worker when it expires; built on the stack by a
// worker that sleeps for a while but stays wakeable.
class WorkerSignalTimer final : public ATimer {
public:
    WorkerSignalTimer(WorkerContext *worker, uint16_t bits) : worker_(worker), bits_(bits) {}
    ~WorkerSignalTimer() override { Cancel(); }
    void OnExpire() override;

private:
    WorkerContext *worker_;
    uint16_t bits_;
};

// The peaks of active requests in the current and the previous 5-second
// window; a paced flush pauses only while requests were active lately.
// The dispatcher reports the active count; the timer rolls the windows.
void cache_note_active_requests(uint32_t active);
uint32_t cache_recent_request_peak();
class ResetMaxRequestsTimer final : public ATimer {
public:
    ~ResetMaxRequestsTimer() override { Cancel(); }
    void OnExpire() override;  // rolls the windows and re-arms for 5000 ms
};

// The idle writer: its timer queues it as a deferred call every 1000 ms;
// a worker runs one idle-writer pass over every database inside a shared
// section, then re-arms the timer. States: idle, busy (queued or running),
// stopped; a writer stopped while busy is freed by its last run.
class IdleIOProcessor final : public DeferredCall {
public:
    int Run(WorkerContext *context) override;
    const char *Name() override { return "idle IO"; }
    class Timer final : public ATimer {
    public:
        ~Timer() override { Cancel(); }
        void OnExpire() override;
        IdleIOProcessor *owner = nullptr;
    } timer;
    uint32_t position = 0;
    int enabled = 1;  // cleared by SkipNextIdleWrite: one run is skipped
    uint32_t runs = 0;
    // One idle pass as the worker would run it (tests call it directly).
    void Pass();

private:
    friend void cache_idle_writer_stop(CacheImpl *);
    ~IdleIOProcessor() = default;
    int busy_ = 0, stopped_ = 0;
    uint32_t flag_lock_ = 0;  // light lock over busy_ and stopped_
};
// Made and armed with the cache; stopped with it.
void cache_idle_writer_start(CacheImpl *cache);
void cache_idle_writer_stop(CacheImpl *cache);
