// Light locks: one 32-bit word (bits 0-15 owner task id, 16-31 newest waiter
// id), taken and released with compare-and-swap; contended tasks sleep in
// Task::Wait and are woken oldest first through the waiter chain kept in the
// tasks themselves. A waiter overtaken 10 times gets the lock handed to it.
// Not recursive. Built on them: wait queues (a ring of tasks guarded by a
// light lock), events, counting semaphores and a millisecond sleep.
// A thread that is not a task may call them: it is adopted as a thread task
// on first use.
#pragma once
#include <stdint.h>

class Task;

typedef uint32_t LightLock;  // 0 = free and uncontended

// A light lock or an exclusion built on one is held for a few hundred
// instructions at a time: a task that finds it taken first watches it for
// up to this many pause instructions (about 15 microseconds on a current
// processor), as putting a task to sleep and waking it costs more than that
// wait (two switches, and on a virtual machine the wake-up of an idle
// processor).
enum : int { TSK_LOCK_SPINS = 250 };
// Watches the word until pred is false or the spins are spent: false when
// they are (the caller then queues).
template <typename Pred>
inline bool tsk_spin_while(Pred pred) {
    for (int i = 0; i < TSK_LOCK_SPINS; ++i) {
        if (!pred()) return true;
        __builtin_ia32_pause();
    }
    return !pred();
}

// Acquires the lock; task null = the current task. The counter (optional) is
// incremented once per pass of waiting.
void tsk_lock(LightLock *lock, Task *task = nullptr, int *counter = nullptr);
// Releases a lock held by the current task; wakes or hands over to the oldest waiter.
void tsk_unlock(LightLock *lock);
// 1 when the lock was free and is now held by the current task.
int tsk_try_lock(LightLock *lock);

// A wait queue: the newest queued task, or null when empty. The queued tasks
// form a ring through their queue links (each links to the next newer one,
// the newest back to the oldest). Changed only under its light lock.
typedef Task *TaskQueue;

// The caller holds lock: queues itself, releases, waits to be dequeued and
// woken, re-acquires. Returns only once dequeued.
void tsk_wait_on_queue(TaskQueue *queue, LightLock *lock);
// The same, but returns without the lock: for a waiter that, once woken,
// reads what it waited for without it (an atomic its waker published before
// the wake), so a waker of many does not have them take the lock in turn.
void tsk_wait_on_queue_unlocked(TaskQueue *queue, LightLock *lock);
// The same with an absolute clock deadline: 1 when dequeued by a waker (even
// when the deadline passed at the same moment), 0 on time-out (the task has
// then taken itself off the queue).
int tsk_timed_wait_on_queue(TaskQueue *queue, LightLock *lock, uint64_t deadline);
// The caller holds the lock and the queue is not empty: wakes the oldest.
void tsk_wake_one(TaskQueue *queue);
// Wakes every queued task, oldest first; the queue ends empty.
void tsk_wake_all(TaskQueue *queue);

struct TaskEvent {
    LightLock lock;
    TaskQueue queue;
    int signalled;
    int auto_reset;  // nonzero: the task that returns from a wait clears it
};
void tsk_event_init(TaskEvent *event, int auto_reset);
void tsk_event_wait(TaskEvent *event);
void tsk_event_set(TaskEvent *event);

struct TaskSemaphore {
    LightLock lock;
    TaskQueue queue;
    int count;
};
void tsk_sem_init(TaskSemaphore *sem, int count);
void tsk_sem_post(TaskSemaphore *sem);
void tsk_sem_wait(TaskSemaphore *sem);

// The current task sleeps ms milliseconds (a fiber up to about 100 ms longer).
void tsk_sleep_ms(uint32_t ms);

// Lock-wait timing (switch "zt"): when on, contended waits are counted and
// timed in the waiting worker's statistics record.
void tsk_lock_wait_timing_begin(Task *task);
void tsk_lock_wait_timing_end(Task *task);
