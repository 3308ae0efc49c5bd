// The idle histogram flush (see idle_flush.h). The timer's firing only
// queues the pass and completes at once; one pass at a time is queued (a
// firing while one is queued or running is taken by it). The pass attaches
// its worker to a running database only, so a pass that starts after the
// stop asked for it does nothing, and the stop takes back a pass no worker
// has taken yet and waits for one that a worker has.
#include "engine/stats/idle_flush.h"

#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/deferral_withdraw.h"

IdleHistogramFlushTimer::~IdleHistogramFlushTimer() { Cancel(); }

int IdleHistogramFlushTimer::Fire() {
    owner_->Queue();
    return FireDone();
}

IdleHistogramFlush::IdleHistogramFlush(Database *db, IIdleFlushTarget *target, int64_t period_ms)
    : db_(db), target_(target), period_ms_(period_ms), timer_(this) {
    timer_.Arm(period_ms_);
}

IdleHistogramFlush::~IdleHistogramFlush() { Stop(); }

void IdleHistogramFlush::Queue() {
    // Queued under the mutex, so that a stop sees the pass either not yet
    // queued or in a queue it can take it back from.
    std::lock_guard<std::mutex> hold(mutex_);
    if (queued_ || stopped_) return;
    queued_ = true;
    tsk_queue_deferred_call(this);
}

void IdleHistogramFlush::Execute() {
    if (stopped()) return;
    if (wrk_attach_database(db_, 1u << DB_STATE_RUNNING)) {
        if (Connection *c = conn_create_internal(2)) {
            WorkerContext *w = wrk_current();
            Connection *previous = wrk_bind_connection(w, c);
            if (target_) target_->FlushAllStatistics(true);
            wrk_bind_connection(w, previous);
            Connection::Drop(c, 1);
        }
        wrk_detach_database();
    }
    __atomic_add_fetch(&passes_, 1, __ATOMIC_ACQ_REL);
    // The next pass comes a period after this one ended; a stopped flush
    // is not armed again (a cancelled timer ignores the arming).
    if (!stopped()) timer_.Arm(period_ms_);
}

void IdleHistogramFlush::Done() {
    std::lock_guard<std::mutex> hold(mutex_);
    queued_ = false;
    ended_.notify_all();
}

void IdleHistogramFlush::Post() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopped_) {
            queued_ = false;
            ended_.notify_all();
            return;
        }
        posting_ = true;
    }
    // Not under the mutex: the pool may run the pass on this thread at once.
    DeferredCall::Post();
    std::lock_guard<std::mutex> hold(mutex_);
    posting_ = false;
    ended_.notify_all();
}

void IdleHistogramFlush::Stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopped_ = 1;
    }
    timer_.Cancel();
    std::unique_lock<std::mutex> hold(mutex_);
    // A pass still waiting for a worker is taken back: at a stop there may
    // be no worker left to run it. One a worker already has ends by itself;
    // one still on a fiber-mode ready queue is dropped by its Post.
    for (;;) {
        if (!posting_) {
            if (!queued_) break;
            if (tsk_withdraw_deferred_call(this)) {
                queued_ = false;
                break;
            }
        }
        ended_.wait(hold);
    }
}
