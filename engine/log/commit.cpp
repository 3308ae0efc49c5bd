// Commit durability: group commit and delayed commit (see commit.h).
#include "engine/log/commit.h"

#include "engine/ddl/options.h"
#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/light_lock.h"

DelayedCommitTimer::~DelayedCommitTimer() {
    // No firing after this, and no queued run left to touch the log.
    Cancel();
    while (item_.queued()) tsk_sleep_ms(1);
}

void DelayedCommit::Queue() {
    int expected = 0;
    if (!queued_.compare_exchange_strong(expected, 1)) return;
    tsk_queue_deferred_call(this);
}

void DelayedCommit::Execute() { log_->RunDelayedFlush(); }

DelayedCommitTimer *RedoLog::EnsureDelayedTimer() {
    DelayedCommitTimer *timer = __atomic_load_n(&delayed_timer_, __ATOMIC_ACQUIRE);
    if (timer) return timer;
    DelayedCommitTimer *made = new DelayedCommitTimer(this);
    if (__atomic_compare_exchange_n(&delayed_timer_, &timer, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return made;
    delete made;  // another committer's timer was first
    return timer;
}

uint64_t RedoLog::delayed_flush_due() const {
    const DelayedCommitTimer *timer = __atomic_load_n(&delayed_timer_, __ATOMIC_ACQUIRE);
    // A reading for reports: the timer's fields as they stand.
    return timer && timer->armed ? timer->due : 0;
}

void RedoLog::DropDelayedTimer() {
    delete delayed_timer_;
    delayed_timer_ = nullptr;
}

void RedoLog::ClearDelayedFlush() {
    tsk_lock(&append_lock_);
    __atomic_store_n(&delayed_pending_, 0, __ATOMIC_RELEASE);
    tsk_unlock(&append_lock_);
    if (DelayedCommitTimer *timer = __atomic_load_n(&delayed_timer_, __ATOMIC_ACQUIRE)) timer->Unlink();
}

void RedoLog::RunDelayedFlush() {
    BeginAppend();
    if (delayed_flush_pending() && log_file_) FlushDurableHeld();
    EndAppend();
}

void RedoLog::CountFoundDurable(Connection *c) {
    __atomic_add_fetch(&found_durable_, 1, __ATOMIC_RELAXED);
    if (c && c->database) c->database->AddToCounter(DBC_COMMITS_FOUND_DURABLE, 1);
}

bool RedoLog::MakeDurable(Connection *c, uint32_t page_id, uint16_t offset, bool force) {
    if (!log_file_) return false;
    // Durable without writing: another committer's sync took it (the
    // flushed position is published only once its sync has ended).
    if (FlushedCovers(page_id, offset)) {
        CountFoundDurable(c);
        return true;
    }
    if (force) return MakeDurableForced(c, page_id, offset);
    // The connection's delayed-commit options; the timer is made before a
    // light lock is taken.
    const bool delayed = c && opt_get(&c->options, OPT_DELAYED_COMMITS) != 0;
    uint32_t timeout_ms = delayed ? opt_get(&c->options, OPT_DELAYED_COMMIT_TIMEOUT) : 0;
    if (timeout_ms == 0) timeout_ms = LOG_DELAYED_COMMIT_TIMEOUT_MS;
    DelayedCommitTimer *timer = delayed ? EnsureDelayedTimer() : nullptr;
    tsk_lock(&sync_lock_);
    for (;;) {
        if (FlushedCovers(page_id, offset)) {
            tsk_unlock(&sync_lock_);
            CountFoundDurable(c);
            return true;
        }
        if (failed()) {
            // Nothing more becomes durable after a failed write or sync.
            tsk_unlock(&sync_lock_);
            return false;
        }
        if (syncing_) {
            // Another committer's sync runs: it may cover this commit, and
            // the records it does not cover are gathered by the next one.
            // Woken at its end, a committer it covered returns without
            // taking the lock again, so one sync's many committers do not
            // file through the lock one by one.
            tsk_wait_on_queue_unlocked(&sync_queue_, &sync_lock_);
            if (FlushedCovers(page_id, offset)) {
                CountFoundDurable(c);
                return true;
            }
            tsk_lock(&sync_lock_);
            continue;
        }
        if (timer) {
            // The first deferring committer arms the timer; later ones
            // within its timeout leave it as it is.
            tsk_unlock(&sync_lock_);
            tsk_lock(&append_lock_);
            if (!delayed_pending_) {
                __atomic_store_n(&delayed_pending_, 1, __ATOMIC_RELEASE);
                timer->Arm(timeout_ms);
            }
            tsk_unlock(&append_lock_);
            return true;
        }
        // This committer syncs for every record appended so far.
        syncing_ = 1;
        break;
    }
    tsk_unlock(&sync_lock_);
    // The pages are written inside the append exclusion (so a page never
    // reaches the file before the pages ahead of it), the sync runs outside
    // it: appenders go on writing records meanwhile, and committers of
    // records it does not cover wait for the next sync.
    uint32_t upto_page = 0;
    uint16_t upto_offset = 0;
    BeginAppend();
    bool ok = log_file_ && WriteForSync(&upto_page, &upto_offset);
    tsk_lock(&sync_lock_);
    syncing_ = 2;  // closing the files waits from here on
    tsk_unlock(&sync_lock_);
    EndAppend();
    if (ok) ok = SyncUpTo(upto_page, upto_offset);
    tsk_lock(&sync_lock_);
    syncing_ = 0;
    if (sync_queue_) tsk_wake_all(&sync_queue_);
    tsk_unlock(&sync_lock_);
    return ok && FlushedCovers(page_id, offset);
}

// Forced: written and synced inside the append exclusion.
bool RedoLog::MakeDurableForced(Connection *c, uint32_t page_id, uint16_t offset) {
    BeginAppend();
    if (FlushedCovers(page_id, offset)) {
        EndAppend();
        CountFoundDurable(c);
        return true;
    }
    // Nothing more becomes durable after a failed write or sync.
    const bool ok = !failed() && FlushDurableHeld() && FlushedCovers(page_id, offset);
    EndAppend();
    return ok;
}

bool RedoLog::RecordPositionIfCurrent(Connection *c, uint32_t page_id, uint16_t offset, uint64_t start) {
    if (!is_open() || start != start_offset_) return true;
    return MakeDurable(c, page_id, offset, false);
}
