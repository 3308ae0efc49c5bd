// Bulk writes and discards of the cache. Entries are collected by reading
// their fields without a latch (they only steer the choice); each page is
// then latched exclusively with its remembered identity and written only if
// it is still dirty. Nothing here holds a latch or an IOCB while it pauses.
#include "engine/store/cache_flush.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>

#include "engine/store/cache_atomics.h"
#include "engine/store/cache_io.h"
#include "engine/store/cache_read.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/database_file.h"
#include "engine/store/page_cache.h"
#include "engine/txn/worker_context.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/rwlock.h"
#include "utils/tasking/task_clock.h"

namespace {

using namespace cache_detail;

// Moves dirty pages from the cache to their files in three ways and drops pages that are no longer
// wanted. FlushCache writes everything due in batches of 256, PacedFlush spreads batches of 32
// over a time budget set by a policy, and the idle writer puts out a few pages a second from a
// deferred call. They share flushable() for the choice, and the first two share write_batch() for
// the writing. PacedFlush also looks at the recent peak of active requests, which a timer ages, to
// decide whether pausing is worthwhile. The idle writer's timer, run and stop agree through two
// flags under one lock on who frees the object.
struct Picked {
    uint32_t page;
    CacheInfo *entry;
};
bool by_page(const Picked &a, const Picked &b) { return a.page < b.page; }

bool always_due(CacheInfo *) { return true; }
uint32_t no_budget(uint32_t) { return 0; }
bool may_always_pause(uint32_t) { return true; }
// With a budget of 0 paced_flush_delay answers 0, so under this policy PacedFlush writes without
// pausing. It names only three members; PacedFlush tests tracing and flushed before calling them.
const PacedFlushPolicy kNoModelPolicy = {no_budget, always_due, may_always_pause};
const PacedFlushPolicy *g_default_policy = &kNoModelPolicy;
const PacedFlushPolicy *g_policy = nullptr;  // none: the default one

constexpr uint64_t kPacerTraceMs = 5000;

// Highest active-request counts of the running window and of the one before it;
// ResetMaxRequestsTimer shifts them every 5 seconds.
uint32_t g_peak_current = 0, g_peak_previous = 0;

// Dirty, unpinned, of the database (255: any), outside the temporary file
// unless include_temp.
bool flushable(const CacheInfo *e, uint32_t database, int include_temp) {
    // Read once, so the empty-entry and temporary-file tests judge the same number. The answer may
    // be stale by the time it is used, which is why the writers test again under the latch.
    uint32_t page = load(e->page);
    if (page == CACHE_NO_PAGE || load(e->state) == CACHE_STATE_PINNED) return false;
    if (database != 255 && load(e->database) != database) return false;
    if (!include_temp && is_temp_page(page)) return false;
    return (load(e->flags) & CACHE_FLAG_DIRTY) != 0;
}

// Writes the batch in page order; the pages' pre-images are made durable on
// the way (cache_start_write).
void write_batch(uint32_t database, Picked *batch, uint32_t count) {
    // The dbspace is the top four bits of the page number, so the order also groups the batch by
    // dbspace: 0x10000002 comes after 0x00000009.
    std::sort(batch, batch + count, by_page);
    // The class stays set until the reset after the loop, so a page that cannot be written is
    // skipped with continue and must not leave the function.
    cache_set_io_class(7);
    for (uint32_t i = 0; i < count; ++i) {
        CacheInfo *e = batch[i].entry;
        if (!cache_latch_entry(e, batch[i].page, database == 255 ? load(e->database) : database, 0)) continue;
        // A write may already be running on this page. Waiting for it first and then testing the
        // dirty flag again avoids writing the page a second time when that write has cleaned it.
        if (e->flags & CACHE_FLAG_DIRTY) cache_wait_entry_io(e, 0);
        if ((e->flags & CACHE_FLAG_DIRTY) && e->state == CACHE_STATE_NORMAL)
            cache_iocb_finish(cache_start_write(e, 0, 0), 1, 0, 0);
        cache_release_page(e);
    }
    cache_set_io_class(0);
}

// Any file of the database leads to the same log, so the first one found among the 16 dbspaces
// will do. Null when no file is found.
CheckpointLog *log_of_database(uint32_t database) {
    for (uint32_t space = 0; space < 16; ++space)
        if (IDatabaseFile *f = cache_file_of(database, space)) return f->database()->checkpoint_log;
    return nullptr;
}

// Dirty pages are dropped here without being written, so changes that must survive have to be
// flushed before. A negative dbspace means all of them; otherwise the page's top four bits must
// match, as 0x10000005 does for dbspace 1.
void discard_pages(uint32_t database, int dbspace) {
    CacheImpl *c = g_cache_impl;
    for (uint32_t i = 0; i < c->entry_count; ++i) {
        CacheInfo *e = &c->entries[i];
        uint32_t page = load(e->page);
        if (page == CACHE_NO_PAGE || load(e->database) != database) continue;
        if (dbspace >= 0 && (page >> 28) != uint32_t(dbspace)) continue;
        if (!cache_latch_entry(e, page, database, 0)) continue;
        // A pinned page is reported, then made normal and taken off the pinned count, so that it
        // can be discarded like the others and the count stays true.
        if (e->state == CACHE_STATE_PINNED) {
            err_assertion(msg_extra_assertions(), 101416, "Heap left locked at database close. (page %u)", page);
            __atomic_store_n(&e->state, uint32_t(CACHE_STATE_NORMAL), __ATOMIC_RELEASE);
            __atomic_fetch_sub(&c->counters.pinned, 1, __ATOMIC_RELAXED);
        }
        // The image may still be in use by a transfer, so the entry is given up only after that
        // has ended.
        cache_wait_entry_io(e, 0);
        c->DiscardEntry(e);
        cache_release_page(e);
    }
}

}  // namespace

// Keeps the pointer, not a copy, so the policy must outlive its use. Null returns to the default
// policy. A running PacedFlush has already loaded its policy and goes on with it.
void cache_set_paced_flush_policy(const PacedFlushPolicy *policy) {
    __atomic_store_n(&g_policy, policy, __ATOMIC_RELEASE);
}

void cache_set_default_paced_flush_policy(const PacedFlushPolicy *policy) {
    // Null is replaced by the built-in policy, so the default pointer is never null and PacedFlush
    // can use it unchecked.
    __atomic_store_n(&g_default_policy, policy ? policy : &kNoModelPolicy, __ATOMIC_RELEASE);
}

// Shares the spare time out in proportion to the batch. With 32 pages in the batch, 320 remaining
// (this batch included), 2 ms a page and a budget of 1000 ms, writing needs 640 ms; 32/320 of the
// spare 360 ms is a pause of 36 ms.
uint32_t paced_flush_delay(uint32_t batch, uint32_t remaining, double per_page_ms, uint32_t budget_ms) {
    // The remaining count is the divisor: with nothing left (or nothing in
    // the batch) there is nothing to pace.
    if (batch == 0 || remaining == 0 || !std::isfinite(per_page_ms)) return 0;
    // The measured cost can come out negative, because PacedFlush counts a pause in full even when
    // it was woken early.
    if (per_page_ms < 0) per_page_ms = 0;
    double left = double(remaining) * per_page_ms;
    if (double(budget_ms) <= left) return 0;
    double d = double(batch) * (double(budget_ms) - left) / double(remaining);
    // The cap is applied before the conversion, so a huge budget cannot overflow the integer and
    // no single pause is longer than 100 ms.
    return d >= 100.0 ? 100u : static_cast<uint32_t>(d);
}

// The caller must already hold exclusive worker access, as FlushAndDiscard does through
// wrk_begin_exclusive; otherwise the assertion is raised.
void FlushCache(uint32_t database, int include_temp) {
    WorkerContext *w = wrk_current();
    if (!w || w->access.exclusive_count == 0) err_assertion(1, 101403, "FlushCache: worker is not forbidding");
    CacheImpl *c = g_cache_impl;
    Picked batch[256];
    uint32_t n = 0;
    for (uint32_t i = 0; i < load(c->entry_count); ++i) {
        CacheInfo *e = &c->entries[i];
        if (!flushable(e, database, include_temp)) continue;
        batch[n++] = Picked{load(e->page), e};
        if (n == 256) {
            write_batch(database, batch, n);
            n = 0;
        }
    }
    if (n) write_batch(database, batch, n);
    // Aging is recomputed only after the database's outstanding transfers have ended.
    c->WaitForDatabaseIO(database);
    cache_recompute_aging();
}

// Temporary-file pages stay dirty in the cache, and FlushCache's demand for exclusive access holds
// here too.
void cache_flush_database(uint32_t database) { FlushCache(database, 0); }

void CacheImpl::PacedFlush(uint32_t database) {
    const PacedFlushPolicy *policy = load(g_policy);
    if (!policy) policy = load(g_default_policy);
    // Starting one millisecond early, together with total_flushed starting at 1, gives the first
    // batch a nonzero cost and a nonzero divisor before anything has been written.
    const uint64_t start = tsk_clock_ms() - 1;
    uint64_t last_trace = start;
    auto due = [&](CacheInfo *e) { return flushable(e, database, 0) && policy->due(e); };
    uint32_t r = 0;
    for (uint32_t i = 0; i < entry_count; ++i)
        if (due(&entries[i])) r++;
    uint64_t total_flushed = 1, total_delay = 0;
    Picked batch[32];
    uint32_t n = 0;
    for (uint32_t i = 0; i < entry_count; ++i) {
        CacheInfo *e = &entries[i];
        if (due(e)) batch[n++] = Picked{load(e->page), e};
        // A batch goes out when it is full or when the last entry has been looked at. It can
        // therefore be empty only at the end, where the loop stops.
        if (n < 32 && i + 1 < entry_count) continue;
        if (n == 0) break;
        uint32_t rest;
        // Pages may have become dirty since they were counted. With 10 expected and 32 in the
        // batch, r is raised to 32 and nothing is left over; with 100 expected, r stays 100 for
        // this batch's delay and 68 carry over to the next.
        if (n > r) {
            r = n;
            rest = 0;
        } else {
            rest = r - n;
        }
        // Pauses are taken out so that only working time counts: 101 ms elapsed with 36 ms of
        // pauses and a total of 33 gives about 2 ms a page. The signed conversion lets the result
        // fall below zero instead of wrapping.
        double spent = double(int64_t(tsk_clock_ms() - start) - int64_t(total_delay));
        double per_page = spent / double(total_flushed);
        uint32_t delay = paced_flush_delay(n, r, per_page, policy->budget_ms(database));
        const uint64_t now = tsk_clock_ms();
        // The interval is tested before tracing() is called, so the policy is asked only once more
        // than five seconds have passed since the last trace.
        if (policy->tracing && now - last_trace > kPacerTraceMs && policy->tracing()) {
            char text[200];
            snprintf(text, sizeof text,
                     "rem_time:%d, rem_infos:%d, delay:%d, total_delay:%d, total_flushed:%d, reqs:%d\n",
                     int(double(r) * per_page), int(r), int(delay), int(total_delay), int(total_flushed),
                     int(cache_recent_request_peak()));
            msg_print(text);
            last_trace = now;
        }
        write_batch(database, batch, n);
        if (policy->flushed) policy->flushed(database, n);
        WorkerContext *w = wrk_current();
        // With no recent requests there is nobody to make room for, so the flush runs at full
        // speed. A thread without a worker has nothing to wait on and does not pause either.
        if (delay && w && policy->may_pause(database) && cache_recent_request_peak() != 0) {
            // The timer posts its bit to this worker when it expires. The wait also ends on the
            // exclusive or all-blocked bit, so a pausing flush does not hold those up for the rest
            // of the delay.
            WorkerSignalTimer timer(w, WRK_BIT_TIMER);
            timer.Arm(delay);
            // The wait has its own deadline too: it ends even when no timer
            // service runs.
            wrk_wait_mask_until(WRK_BIT_EXCLUSIVE | WRK_BIT_ALL_BLOCKED | WRK_BIT_TIMER, tsk_clock_ms() + delay + 20);
            timer.Cancel();
            total_delay += delay;
        }
        total_flushed += n;
        n = 0;
        // Moved on only now, because the delay for this batch is computed with the batch still
        // counted among the remaining pages.
        r = rest;
    }
    WaitForDatabaseIO(database);
    cache_recompute_aging();
}

void CacheImpl::FlushAndDiscard(uint32_t database) {
    WorkerContext *w = wrk_current();
    if (w) wrk_begin_exclusive(w, 0);
    if (CheckpointLog *log = log_of_database(database)) log->Commit();
    // Temporary pages are included; left dirty, they would be kept by the loop below.
    FlushCache(database, 1);
    for (uint32_t i = 0; i < entry_count; ++i) {
        CacheInfo *e = &entries[i];
        uint32_t page = load(e->page);
        if (page == CACHE_NO_PAGE || load(e->database) != database || load(e->state) == CACHE_STATE_PINNED) continue;
        // A latched entry is passed over instead of waited for, so this does not promise that
        // every page of the database leaves the cache.
        if (tsk_rwlock_state(&e->latch) != RW_FREE || !cache_latch_entry(e, page, database, 0)) continue;
        cache_wait_entry_io(e, 0);
        if (!(e->flags & CACHE_FLAG_DIRTY)) DiscardEntry(e);  // a page whose write failed is kept
        cache_release_page(e);
    }
    if (w) wrk_end_exclusive(w);
}

// Returns the position to pass in next time, advanced by one for each entry looked at. The scan
// starts at twice the position modulo the entry count: position 300 with 1000 entries starts at
// entry 600.
uint32_t cache_idle_write(uint32_t database, uint32_t position, uint32_t n) {
    CacheImpl *c = g_cache_impl;
    // The picks are held in a fixed array of 256.
    if (n > 256) n = 256;
    uint32_t limit = c->UnpinnedPageCount();
    // Bounds the search when few pages are dirty: for n = 10 at most 5000 entries are looked at,
    // or fewer when fewer are unpinned.
    limit = std::min(limit, std::min(500u * n, 128000u));
    Picked picked[256];
    uint32_t count = 0, at = (2 * position) % c->entry_count;
    for (uint32_t k = 0; k < limit && count < n; ++k) {
        CacheInfo *e = &c->entries[at];
        at = (at + 1) % c->entry_count;
        position++;
        if (flushable(e, database, 0) && load(e->state) == CACHE_STATE_NORMAL)
            picked[count++] = Picked{load(e->page), e};
    }
    std::sort(picked, picked + count, by_page);
    for (uint32_t i = 0; i < count; ++i) {
        CacheInfo *e = picked[i].entry;
        // Only tries for the latch, so idle writing does not wait behind a task that is using the
        // page.
        if (tsk_rwlock_state(&e->latch) != RW_FREE || !tsk_rwlock_try_exclusive(&e->latch)) continue;
        // The entry may have received another page since it was picked, so identity and state are
        // tested again under the latch. A page whose pre-image is still pending is left for a
        // later pass or a flush.
        if (load(e->page) == picked[i].page && flushable(e, database, 0) && e->state == CACHE_STATE_NORMAL &&
            !cache_preimage_pending(e)) {
            cache_iocb_finish(cache_start_write(e, 0, 0), 1, 0, 0);
            __atomic_fetch_add(&c->counters.idle_writes, 1, __ATOMIC_RELAXED);
        }
        cache_release_page(e);
    }
    return position;
}

void cache_discard_database(uint32_t database) {
    // Waits for the transfers of all databases, not just this one, before pages are dropped
    // unwritten.
    g_cache->WaitForDatabaseIO(255);
    discard_pages(database, -1);
}

void cache_discard_dbspace(uint32_t database, uint32_t dbspace) {
    g_cache->WaitForDatabaseIO(255);
    discard_pages(database, int(dbspace));
}

// ---- timers ----------------------------------------------------------------

void WorkerSignalTimer::OnExpire() { wrk_post_bits(worker_, bits_); }

void cache_note_active_requests(uint32_t active) {
    uint32_t peak = load(g_peak_current);
    // A failed exchange reloads peak, so the loop ends either when this count is stored or when
    // another task has stored one at least as high.
    while (active > peak &&
           !__atomic_compare_exchange_n(&g_peak_current, &peak, active, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}

// Taking the higher of two windows keeps a burst visible across a reset: a peak seen 2 seconds
// into a window still counts until the following window ends.
uint32_t cache_recent_request_peak() { return std::max(load(g_peak_current), load(g_peak_previous)); }

void ResetMaxRequestsTimer::OnExpire() {
    // The old peak is saved before the current one is cleared, so a reader that finds the cleared
    // value also finds the saved one.
    __atomic_store_n(&g_peak_previous, load(g_peak_current), __ATOMIC_RELEASE);
    __atomic_store_n(&g_peak_current, 0u, __ATOMIC_RELEASE);
    Arm(5000);
}

// ---- the idle writer -------------------------------------------------------

void IdleIOProcessor::Timer::OnExpire() {
    IdleIOProcessor *p = owner;
    tsk_lock(&p->flag_lock_);
    bool queue = !p->stopped_ && !p->busy_;
    // Set when the call is queued, not when it starts, so another firing cannot queue the object
    // twice and a stop in between knows a run is still to come.
    if (queue) p->busy_ = 1;
    tsk_unlock(&p->flag_lock_);
    if (queue) tsk_queue_deferred_call(p);
}

// A cleared enabled flag skips exactly one pass, since it is set again here; a skipped pass still
// counts in runs.
void IdleIOProcessor::Pass() {
    if (enabled && g_cache_impl) position = cache_idle_write(255, position, 10);
    enabled = 1;
    runs++;
}

int IdleIOProcessor::Run(WorkerContext *context) {
    tsk_lock(&flag_lock_);
    bool stopped = stopped_ != 0;
    tsk_unlock(&flag_lock_);
    if (!stopped) {
        if (context) wrk_begin_shared_section(context);
        Pass();
        if (context) wrk_end_shared_section(context);
    }
    // Clearing busy_ and reading stopped_ in one hold settles who frees the object: a stop that
    // came earlier found busy_ set and left the deletion to this run.
    tsk_lock(&flag_lock_);
    busy_ = 0;
    stopped = stopped_ != 0;
    tsk_unlock(&flag_lock_);
    if (stopped) {
        delete this;  // stopped while queued or running: the last run frees it
        return 1;
    }
    timer.Arm(1000);
    return 1;
}

void cache_idle_writer_start(CacheImpl *c) {
    auto *p = new IdleIOProcessor();
    // Set before the timer is armed, because its expiry reaches the writer through owner.
    p->timer.owner = p;
    c->idle_writer = p;
    p->timer.Arm(1000);
}

void cache_idle_writer_stop(CacheImpl *c) {
    IdleIOProcessor *p = c->idle_writer;
    if (!p) return;
    // Cleared first, so a second stop finds nothing to do and SkipNextIdleWrite no longer reaches
    // the object.
    c->idle_writer = nullptr;
    // No firing after this, and the timer never arms again.
    p->timer.Cancel();
    tsk_lock(&p->flag_lock_);
    p->stopped_ = 1;
    // Read in the same hold that sets stopped_: when a run is queued or under way, that run
    // deletes the object, otherwise it is deleted here.
    bool busy = p->busy_ != 0;
    tsk_unlock(&p->flag_lock_);
    if (!busy) delete p;
}

void CacheImpl::SkipNextIdleWrite() {
    if (idle_writer) idle_writer->enabled = 0;
}

uint32_t CacheImpl::ReadPageGroup(IDatabaseFile *file, uint32_t first_index, uint32_t mask) {
    return cache_read_page_group(file, first_index, mask);
}
