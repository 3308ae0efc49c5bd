// Light locks and what is built on them.
// Invariants: the waiter chain runs from the task named in the word's waiter
// field to the oldest waiter, whose link is null; a task that acquired the
// lock while newer tasks were queued stays at the old end until its release
// cuts the link that points to it. A wait queue's ring and every task's
// queue link change only under the queue's light lock, and a queue wake-up
// is posted while the waker still holds that lock: a task that finds its
// queue link null after re-taking the lock has been woken.
#include "utils/tasking/light_lock.h"

#include "engine/server/server_startup.h"
#include "engine/txn/worker_context.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_clock.h"

namespace {

inline bool cas(LightLock *w, uint32_t &expected, uint32_t desired) {
    return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
inline uint32_t load(LightLock *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
inline uint32_t owner_of(uint32_t w) { return w & 0xFFFF; }
inline uint32_t waiter_of(uint32_t w) { return w >> 16; }

constexpr int kMaxWalk = 65536;  // chains are short; the bound only guards a torn walk

void lock_wait(LightLock *word, Task *t, int *counter) {
    tsk_lock_wait_timing_begin(t);
    __atomic_store_n(&t->futile_wake_count, 0u, __ATOMIC_RELAXED);
    for (;;) {
        if (counter) ++*counter;
        do {
            t->Wait(TSK_REASON_LOCK);
        } while (t->lock_waiter.load() != nullptr);
        uint32_t w = load(word);
        bool acquired = false;
        while (owner_of(w) == 0) {
            uint32_t nw = t->id | (waiter_of(w) == t->id ? 0u : (w & 0xFFFF0000u));
            if (cas(word, w, nw)) {
                acquired = true;
                break;
            }
        }
        if (acquired || owner_of(w) == t->id) break;
        __atomic_add_fetch(&t->futile_wake_count, 1u, __ATOMIC_RELAXED);
    }
    tsk_lock_wait_timing_end(t);
}

void enqueue(TaskQueue *q, Task *t) {
    Task *newest = *q;
    if (!newest) {
        t->queue_link = t;
    } else {
        t->queue_link = newest->queue_link;
        newest->queue_link = t;
    }
    *q = t;
}

Task *dequeue_oldest(TaskQueue *q) {
    Task *newest = *q;
    Task *oldest = newest->queue_link;
    if (oldest == newest)
        *q = nullptr;
    else
        newest->queue_link = oldest->queue_link;
    // Read without the lock by a waiter of tsk_wait_on_queue_unlocked.
    __atomic_store_n(&oldest->queue_link, nullptr, __ATOMIC_RELEASE);
    return oldest;
}

void remove_self(TaskQueue *q, Task *t) {
    Task *newest = *q;
    if (!newest || !t->queue_link) return;
    if (t->queue_link == t) {
        *q = nullptr;
    } else {
        Task *p = t;
        while (p->queue_link != t) p = p->queue_link;
        p->queue_link = t->queue_link;
        if (newest == t) *q = p;
    }
    t->queue_link = nullptr;
}

}  // namespace

void tsk_lock(LightLock *word, Task *t, int *counter) {
    if (!t) t = tsk_current_or_adopt();
    t->lock_waiter.store(nullptr);
    uint32_t w = load(word);
    if (owner_of(w) != 0) {
        tsk_spin_while([&] { return owner_of(w = load(word)) != 0; });
    }
    for (;;) {
        if (owner_of(w) == 0) {
            if (cas(word, w, (w & 0xFFFF0000u) | t->id)) return;
            continue;
        }
        t->lock_waiter.store(waiter_of(w) ? tsk_task_by_id(static_cast<uint16_t>(waiter_of(w))) : nullptr);
        if (cas(word, w, (static_cast<uint32_t>(t->id) << 16) | owner_of(w))) break;
        t->lock_waiter.store(nullptr);
    }
    lock_wait(word, t, counter);
}

int tsk_try_lock(LightLock *word) {
    Task *t = tsk_current_or_adopt();
    uint32_t w = load(word);
    while (owner_of(w) == 0)
        if (cas(word, w, (w & 0xFFFF0000u) | t->id)) return 1;
    return 0;
}

void tsk_unlock(LightLock *word) {
    Task *me = tsk_current_or_adopt();
    uint32_t w = load(word);
    Task *oldest = nullptr;
    if (waiter_of(w)) {
        Task *p = tsk_task_by_id(static_cast<uint16_t>(waiter_of(w)));
        for (int n = 0; p && n < kMaxWalk; ++n) {
            Task *nx = p->lock_waiter.load();
            if (nx == me) {
                p->lock_waiter.store(nullptr);
                break;
            }
            if (!nx) break;
            p = nx;
        }
        oldest = p;
    }
    if (oldest && oldest != me && __atomic_load_n(&oldest->futile_wake_count, __ATOMIC_RELAXED) > 9) {
        for (;;) {
            uint32_t nw = oldest->id | (waiter_of(w) == oldest->id ? 0u : (w & 0xFFFF0000u));
            if (cas(word, w, nw)) break;
        }
        oldest->Wake(TSK_REASON_LOCK);
        return;
    }
    while (!cas(word, w, w & 0xFFFF0000u)) {
    }
    if (!waiter_of(w)) return;
    Task *p = tsk_task_by_id(static_cast<uint16_t>(waiter_of(w)));
    for (int n = 0; p && n < kMaxWalk; ++n) {
        Task *nx = p->lock_waiter.load();
        if (!nx) break;
        p = nx;
    }
    if (p && p != me) p->Wake(TSK_REASON_LOCK);
}

void tsk_wait_on_queue(TaskQueue *q, LightLock *lock) {
    Task *t = tsk_current_or_adopt();
    enqueue(q, t);
    // A reason 2 left pending by an earlier, abandoned wait must not end this
    // one: the task is done waiting only once a waker has dequeued it.
    do {
        tsk_unlock(lock);
        t->Wait(TSK_REASON_QUEUE);
        tsk_lock(lock, t);
    } while (t->queue_link != nullptr);
}

void tsk_wait_on_queue_unlocked(TaskQueue *q, LightLock *lock) {
    Task *t = tsk_current_or_adopt();
    enqueue(q, t);
    tsk_unlock(lock);
    // The waker clears the link before it posts the wake-up; a reason 2
    // left pending by an earlier wait only makes this one look again.
    while (__atomic_load_n(&t->queue_link, __ATOMIC_ACQUIRE) != nullptr) t->Wait(TSK_REASON_QUEUE);
}

int tsk_timed_wait_on_queue(TaskQueue *q, LightLock *lock, uint64_t deadline) {
    Task *t = tsk_current_or_adopt();
    enqueue(q, t);
    for (;;) {
        tsk_unlock(lock);
        uint32_t r = t->TimedWait(TSK_REASON_QUEUE, deadline);
        tsk_lock(lock, t);
        if (t->queue_link == nullptr) {
            // Dequeued: the waker posted reason 2 before releasing the lock we now
            // hold. When the time-out won the race that post is pending: consume
            // it, and report the wake-up so the caller re-tests its condition.
            if (r == TSK_REASON_TIMEOUT) t->TryConsume(TSK_REASON_QUEUE);
            return 1;
        }
        if (r == TSK_REASON_TIMEOUT) {
            remove_self(q, t);
            t->TryConsume(TSK_REASON_QUEUE);  // a stale post from an earlier wait
            return 0;
        }
    }
}

void tsk_wake_one(TaskQueue *q) {
    if (!*q) return;
    Task *t = dequeue_oldest(q);
    t->Wake(TSK_REASON_QUEUE);
}

void tsk_wake_all(TaskQueue *q) {
    while (*q) tsk_wake_one(q);
}

void tsk_event_init(TaskEvent *e, int auto_reset) {
    e->lock = 0;
    e->queue = nullptr;
    e->signalled = 0;
    e->auto_reset = auto_reset;
}

void tsk_event_wait(TaskEvent *e) {
    tsk_lock(&e->lock);
    while (!e->signalled) tsk_wait_on_queue(&e->queue, &e->lock);
    if (e->auto_reset) e->signalled = 0;
    tsk_unlock(&e->lock);
}

void tsk_event_set(TaskEvent *e) {
    tsk_lock(&e->lock);
    if (!e->signalled) {
        e->signalled = 1;
        if (e->queue) {
            if (e->auto_reset)
                tsk_wake_one(&e->queue);
            else
                tsk_wake_all(&e->queue);
        }
    }
    tsk_unlock(&e->lock);
}

void tsk_sem_init(TaskSemaphore *s, int count) {
    s->lock = 0;
    s->queue = nullptr;
    s->count = count;
}

void tsk_sem_post(TaskSemaphore *s) {
    tsk_lock(&s->lock);
    ++s->count;
    if (s->queue) tsk_wake_one(&s->queue);
    tsk_unlock(&s->lock);
}

void tsk_sem_wait(TaskSemaphore *s) {
    tsk_lock(&s->lock);
    while (s->count == 0) tsk_wait_on_queue(&s->queue, &s->lock);
    --s->count;
    tsk_unlock(&s->lock);
}

void tsk_sleep_ms(uint32_t ms) {
    if (ms == 0) return;
    LightLock lock = 0;
    TaskQueue queue = nullptr;
    uint64_t deadline = tsk_clock_ms() + ms;
    tsk_lock(&lock);
    tsk_timed_wait_on_queue(&queue, &lock, deadline);
    tsk_unlock(&lock);
}

void tsk_lock_wait_timing_begin(Task *t) {
    if (!srv_task_settings().lock_wait_timing) return;
    WorkerContext *ctx = static_cast<WorkerContext *>(t->task_data);
    if (!ctx || !ctx->stats) return;
    ++ctx->stats->contended;
    ctx->stats->wait_started_ms = tsk_clock_ms();
    ctx->stats->running = 1;
}

void tsk_lock_wait_timing_end(Task *t) {
    if (!srv_task_settings().lock_wait_timing) return;
    WorkerContext *ctx = static_cast<WorkerContext *>(t->task_data);
    if (!ctx || !ctx->stats || !ctx->stats->running) return;
    ctx->stats->wait_total_ms += tsk_clock_ms() - ctx->stats->wait_started_ms;
    ctx->stats->running = 0;
}
