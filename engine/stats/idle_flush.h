// The idle histogram flush: every 30 minutes (1,800,000 ms, measured from
// the end of the previous pass) a pass on an ordinary worker, attached to
// the database with an internal connection, writes back the changed
// histograms of the database and unloads the ones nobody used since the
// previous pass (the cost model's FlushAllStatistics with evict). The timer
// task only queues the pass; the pass re-arms the timer when it ends.
//
// Stopping cancels the timer (waiting for a firing in progress), takes back
// a pass still waiting for a worker (a stop may come when no worker is left
// to run it) and waits until a pass a worker took has ended, so that nothing
// of the flush runs after the database's stop has freed what it uses; a
// stopped flush is never armed again.
#pragma once
#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "engine/request/internal_item.h"
#include "utils/tasking/atimer.h"

class Database;

// The pass's work: the cost model's FlushAllStatistics (evict set).
class IIdleFlushTarget {
public:
    virtual void FlushAllStatistics(bool evict) = 0;

protected:
    ~IIdleFlushTarget() = default;
};

class IdleHistogramFlush;

class IdleHistogramFlushTimer final : public ATimer {
public:
    explicit IdleHistogramFlushTimer(IdleHistogramFlush *owner) : owner_(owner) {}
    ~IdleHistogramFlushTimer() override;
    // Due: queues the owning pass (the timer is not re-armed here).
    int Fire() override;

private:
    IdleHistogramFlush *owner_;
};

class IdleHistogramFlush final : public RQInternalBaseItem {
public:
    static constexpr int64_t kPeriodMs = 1800000;

    // Init: arms the timer for the period.
    IdleHistogramFlush(Database *db, IIdleFlushTarget *target, int64_t period_ms = kPeriodMs);
    ~IdleHistogramFlush() override;

    void Execute() override;
    void Done() override;
    // Fiber mode: the pass leaves its ready queue for the worker pool; a
    // stopped flush drops it here instead.
    void Post() override;
    const char *Name() override { return "worker"; }

    // Cancels the timer, takes back a pass no worker took yet and waits for
    // a running one; the flush is never armed again.
    void Stop();
    // Queues a pass as the timer's expiry does (tests drive the clock
    // through it rather than wait 30 minutes).
    void FireNow() { Queue(); }

    int passes() const { return __atomic_load_n(&passes_, __ATOMIC_ACQUIRE); }
    bool stopped() const { return __atomic_load_n(&stopped_, __ATOMIC_ACQUIRE) != 0; }
    bool armed() const { return __atomic_load_n(&timer_.armed, __ATOMIC_ACQUIRE) != 0; }

private:
    friend class IdleHistogramFlushTimer;
    // Queues the pass unless one is queued or running, or the flush stopped.
    void Queue();

    Database *db_;
    IIdleFlushTarget *target_;
    int64_t period_ms_;
    IdleHistogramFlushTimer timer_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool queued_ = false;   // a pass is queued or running
    bool posting_ = false;  // Post is handing the pass to the pool
    int stopped_ = 0;
    int passes_ = 0;
};
