// Deferrals: units of work handed to the task system. A DeferredCall is
// request or background work run by an idle worker task (or kept pending,
// oldest first, until a worker is free); in fiber mode every wake-up of a
// fiber and every I/O completion is a Deferral placed on a ready queue that
// the soak threads drain. The owner of a deferral keeps it alive until it has
// run; a deferral is on at most one queue at a time.
#pragma once
#include <pthread.h>
#include <stdint.h>

struct WorkerContext;
class FiberTask;

class Deferral {
public:
    Deferral *ready_link = nullptr;  // next deferral in a ready queue; null when not queued
    virtual void Post() = 0;         // carries the deferral out
    virtual const char *Name() = 0;  // short text naming it

protected:
    ~Deferral() = default;  // owners delete through their own type
};

class DeferredCall : public Deferral {
public:
    DeferredCall *pending_link = nullptr;  // ring link in the pending queue
    void Post() override;
    const char *Name() override { return "worker"; }
    // The work. Nonzero keeps the worker looping; 0 ends its loop.
    virtual int Run(WorkerContext *context) = 0;

protected:
    ~DeferredCall() = default;
};

class DeferredWakeup : public Deferral {
public:
    FiberTask *task = nullptr;
    void Post() override;
    const char *Name() override { return "task"; }
};

// A ring of deferrals (tail links to head) with its mutex and condition.
class ReadyQueue {
public:
    ReadyQueue();
    ~ReadyQueue();
    void Put(Deferral *d);
    Deferral *Take();
    // ms = -1 waits without limit; on time-out returns null even when a
    // deferral arrived at that instant (it stays queued).
    Deferral *TimedTake(int ms);
    bool Empty();

private:
    Deferral *pop_locked();
    Deferral *tail_ = nullptr;
    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
};

// The two ready queues of fiber mode (null in thread mode).
ReadyQueue *tsk_foreground_queue();
ReadyQueue *tsk_background_queue();
void tsk_make_ready_queues();

// Fiber mode: onto the foreground ready queue. Thread mode: to the newest idle
// worker, else onto the pending queue.
void tsk_queue_deferred_call(DeferredCall *call);
// To an idle worker: 1; 0 when none is idle (the call is then in no queue).
int tsk_give_idle_worker(DeferredCall *call);
// Body of a worker task; returns when a call's Run returns 0.
void tsk_worker_take_work();
// Number of workers idle right now (for tests and diagnostics).
int tsk_idle_worker_count();
// Number of calls on the pending queue right now.
int tsk_pending_call_count();
