// Engine timers. A timer is armed with a delay in milliseconds and fires once
// per arming on the "ATimer" task, which sleeps until the earliest due time;
// periodic timers re-arm themselves from OnExpire. Cancel waits until a
// firing in progress has finished, after which the object may be destroyed;
// a cancelled timer is never armed again.
// States: idle (not armed) -> armed (on the list) -> firing (unlinked,
// firing count > 0) -> idle, or armed again; cancelled for good.
// Lock order: the timer lock is released while a timer fires.
#pragma once
#include <stdint.h>

class ATimer {
public:
    int firing_count = 0;  // expiries taken by the timer task, not yet completed
    int cancelled = 0;
    int armed = 0;  // 1 while on the timer list
    ATimer *next = nullptr;
    uint64_t due = 0;  // clock value when due

    ATimer() = default;
    ATimer(const ATimer &) = delete;
    ATimer &operator=(const ATimer &) = delete;
    // Cancels, waiting for a running firing. Subclasses whose OnExpire uses
    // their own members cancel in their own destructor first.
    virtual ~ATimer();
    // Runs OnExpire, then returns FireDone.
    virtual int Fire();
    virtual void OnExpire() {}

    // Delay in ms; negative = 2^31 - 1 ms. No effect once cancelled.
    void Arm(int64_t delay_ms);
    void Unlink();
    void Cancel();
    // Completes one expiry; the expiries still owed (0 when cancelled).
    int FireDone();
};

// Body of the "ATimer" task.
void tsk_timer_loop(uintptr_t unused);
// Makes the "ATimer" task and returns once it runs with its worker context
// in the worker list (at once when the task could not be made). Joining
// the list is an engine-wide exclusive access that takes every other
// worker's activity lock: a timer task left to join whenever it first gets
// a processor could do so in the middle of the work that follows (ending
// lock waits asleep then), or only at the end, while the main task, still
// holding its own activity lock, waits in tsk_timer_stop for a task that
// waits for that lock.
void tsk_timer_start();
// Stops the timer task and waits until it has stopped.
void tsk_timer_stop();
// 1 once the timer task has stopped.
int tsk_timer_stopped();
