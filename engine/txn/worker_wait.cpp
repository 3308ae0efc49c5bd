// Worker waits: wake bits, worker wait queues, the running count, lock waits
// and the deadlock search. A worker sleeps on its own wake queue under its
// flag lock, and a post wakes it under the same lock, so a post that comes
// between the check and the sleep is never lost.
#include "engine/txn/worker_wait.h"

#include <atomic>
#include <vector>

#include "engine/txn/deadlock_report.h"
#include "engine/txn/worker_context.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_clock.h"

namespace {

std::atomic<int32_t> g_running{0};
LightLock g_graph_lock = 0;

WorkerContext *self_worker() {
    WorkerContext *w = wrk_current();
    if (!w) {
        // A task without a context (a helper thread) gets one for its lifetime.
        wrk_context_create(tsk_current_or_adopt());
        w = wrk_current();
    }
    return w;
}

}  // namespace

void wrk_post_bits(WorkerContext *w, uint16_t bits) {
    WorkerWaitState &s = w->wait;
    tsk_lock(&s.flag_lock);
    s.posted |= bits;
    if (s.waited & bits) {
        // The sleeper counted itself out of the running count for bit 4.
        if ((s.waited & WRK_BIT_ALL_BLOCKED) && !s.left_running) g_running.fetch_add(1);
        s.waited = 0;
        if (s.wake_queue) tsk_wake_all(&s.wake_queue);
    }
    tsk_unlock(&s.flag_lock);
}

uint16_t wrk_wait_mask_until(uint16_t mask, uint64_t deadline) {
    WorkerContext *w = self_worker();
    WorkerWaitState &s = w->wait;
    mask |= WRK_BIT_CANCEL;
    if (deadline) mask |= WRK_BIT_TIMER;
    tsk_lock(&s.flag_lock);
    for (;;) {
        uint16_t got = s.posted & mask;
        if (got) {
            s.posted &= static_cast<uint16_t>(~(got & ~WRK_BIT_CANCEL));
            tsk_unlock(&s.flag_lock);
            return got;
        }
        if (mask & WRK_BIT_EXCLUSIVE) {
            // An exclusive access pending before we sleep: step aside now (or,
            // as a row writer let through, answer the bit), so the owner never
            // waits on a sleeper it could not see.
            int how = wrk_must_step_aside(w);
            if (how == 2) {
                s.posted &= static_cast<uint16_t>(~WRK_BIT_EXCLUSIVE);
                tsk_unlock(&s.flag_lock);
                return WRK_BIT_EXCLUSIVE;
            }
            if (how == 1) {
                tsk_unlock(&s.flag_lock);
                wrk_step_aside(w);
                tsk_lock(&s.flag_lock);
                continue;
            }
        }
        bool counted = false;
        if ((mask & WRK_BIT_ALL_BLOCKED) && !s.left_running) {
            if (g_running.fetch_sub(1) == 1) {
                // The last running worker: everyone else sleeps.
                g_running.fetch_add(1);
                s.posted &= static_cast<uint16_t>(~WRK_BIT_ALL_BLOCKED);
                tsk_unlock(&s.flag_lock);
                return WRK_BIT_ALL_BLOCKED;
            }
            counted = true;
        }
        s.waited = mask;
        if (deadline == 0) {
            tsk_wait_on_queue(&s.wake_queue, &s.flag_lock);
        } else if (!tsk_timed_wait_on_queue(&s.wake_queue, &s.flag_lock, deadline)) {
            // Time-out with the flag lock held again. A post that matched would
            // have dequeued us, so waited is still ours to clear.
            if (s.waited) {
                if (counted) g_running.fetch_add(1);
                s.waited = 0;
            }
            s.posted |= WRK_BIT_TIMER;
            deadline = 0;
        }
    }
}

uint16_t wrk_wait_mask(uint16_t mask) { return wrk_wait_mask_until(mask, 0); }
uint16_t wrk_wait_bits(uint16_t mask) { return wrk_wait_mask(mask); }

void wrk_post_cancel(WorkerContext *w) { wrk_post_bits(w, WRK_BIT_CANCEL); }

uint16_t wrk_wait_io(WorkerContext *w, int) {
    WorkerWaitState &s = w->wait;
    uint64_t deadline = tsk_clock_ms() + 1000;
    tsk_lock(&s.flag_lock);
    for (;;) {
        if (s.posted & WRK_BIT_EVENT) {
            s.posted = static_cast<uint16_t>(s.posted & ~WRK_BIT_EVENT);
            tsk_unlock(&s.flag_lock);
            return WRK_BIT_EVENT;
        }
        s.waited = WRK_BIT_EVENT;
        if (!tsk_timed_wait_on_queue(&s.wake_queue, &s.flag_lock, deadline)) {
            s.waited = 0;
            bool got = (s.posted & WRK_BIT_EVENT) != 0;
            s.posted = static_cast<uint16_t>(s.posted & ~WRK_BIT_EVENT);
            tsk_unlock(&s.flag_lock);
            return got ? WRK_BIT_EVENT : 0;
        }
    }
}

void wrk_post_io(WorkerContext *w) { wrk_post_bits(w, WRK_BIT_EVENT); }

bool wrk_take_cancel_pending(WorkerContext *w) {
    tsk_lock(&w->wait.flag_lock);
    bool was = (w->wait.posted & WRK_BIT_CANCEL) != 0;
    w->wait.posted &= static_cast<uint16_t>(~WRK_BIT_CANCEL);
    tsk_unlock(&w->wait.flag_lock);
    return was;
}

void wrk_set_running_count(int32_t n) { g_running.store(n); }
int32_t wrk_running_count() { return g_running.load(); }

int wrk_leave_running(WorkerContext *w, int leave) {
    WorkerWaitState &s = w->wait;
    tsk_lock(&s.flag_lock);
    int done = 1;
    if (leave && !s.left_running) {
        int32_t n = g_running.load();
        while (n > 1 && !g_running.compare_exchange_weak(n, n - 1)) {
        }
        if (n <= 1)
            done = 0;
        else
            s.left_running = 1;
    } else if (!leave && s.left_running) {
        g_running.fetch_add(1);
        s.left_running = 0;
    }
    tsk_unlock(&s.flag_lock);
    return done;
}

// ---- worker wait queues (guarded by the caller's light lock) ----

void wrk_queue_add(WorkerQueue *q, WorkerContext *w, int priority, int first) {
    WorkerWaitState &s = w->wait;
    s.queue_priority = priority;
    s.on_queue = 1;
    if (!*q) {
        s.queue_link = w;
        *q = w;
        return;
    }
    s.queue_link = (*q)->wait.queue_link;
    (*q)->wait.queue_link = w;
    if (!first) *q = w;
}

void wrk_queue_remove(WorkerQueue *q, WorkerContext *w) {
    if (!w->wait.on_queue || !*q) return;
    WorkerContext *p = *q;
    while (p->wait.queue_link != w) p = p->wait.queue_link;
    if (p == w) {
        *q = nullptr;
    } else {
        p->wait.queue_link = w->wait.queue_link;
        if (*q == w) *q = p;
    }
    w->wait.queue_link = nullptr;
    w->wait.on_queue = 0;
}

WorkerContext *wrk_queue_pop(WorkerQueue *q) {
    if (!*q) return nullptr;
    WorkerContext *first = (*q)->wait.queue_link;
    wrk_queue_remove(q, first);
    return first;
}

void wrk_wake_one(WorkerQueue *q) {
    if (WorkerContext *w = wrk_queue_pop(q)) wrk_post_bits(w, WRK_BIT_QUEUE);
}

void wrk_wake_all(WorkerQueue *q) {
    while (WorkerContext *w = wrk_queue_pop(q)) wrk_post_bits(w, WRK_BIT_QUEUE);
}

bool wrk_queue_wait_mask(WorkerQueue *q, LightLock *lock, uint16_t mask, uint64_t deadline) {
    WorkerContext *w = self_worker();
    mask |= WRK_BIT_QUEUE;
    wrk_queue_add(q, w, 0, 0);
    tsk_unlock(lock);
    uint16_t got = wrk_wait_mask_until(mask, deadline);
    tsk_lock(lock);
    if (got != WRK_BIT_QUEUE) {
        // Something else came. Leave the queue unless a waker already took us
        // off; the queue wake such a waker posted is consumed here so that it
        // cannot end a later, unrelated wait.
        wrk_queue_remove(q, w);
        wrk_post_bits(w, WRK_BIT_QUEUE);
        tsk_unlock(lock);
        wrk_wait_mask(WRK_BIT_QUEUE);
        tsk_lock(lock);
        if (got & WRK_BIT_ALL_BLOCKED) wrk_post_bits(w, WRK_BIT_ALL_BLOCKED);
    }
    return got == WRK_BIT_QUEUE;
}

// ---- semaphores and events ----

void wrk_sem_signal(WorkerSemaphore *sem) {
    tsk_lock(&sem->lock);
    ++sem->count;
    wrk_wake_one(&sem->queue);
    tsk_unlock(&sem->lock);
}

int wrk_sem_wait(WorkerSemaphore *sem) {
    tsk_lock(&sem->lock);
    while (sem->count == 0) {
        if (!wrk_queue_wait_mask(&sem->queue, &sem->lock, 15)) {
            // Interrupted; a unit signalled meanwhile stays for another waiter.
            if (sem->count > 0) wrk_wake_one(&sem->queue);
            tsk_unlock(&sem->lock);
            return 0;
        }
    }
    --sem->count;
    tsk_unlock(&sem->lock);
    return 1;
}

void wrk_event_set(WorkerEvent *ev) {
    tsk_lock(&ev->lock);
    ev->signalled = 1;
    if (ev->auto_reset)
        wrk_wake_one(&ev->queue);
    else
        wrk_wake_all(&ev->queue);
    tsk_unlock(&ev->lock);
}

void wrk_event_reset(WorkerEvent *ev) {
    tsk_lock(&ev->lock);
    ev->signalled = 0;
    tsk_unlock(&ev->lock);
}

int wrk_event_wait(WorkerEvent *ev) {
    tsk_lock(&ev->lock);
    while (!ev->signalled) {
        if (!wrk_queue_wait_mask(&ev->queue, &ev->lock, 15)) {
            if (ev->signalled && ev->auto_reset) wrk_wake_one(&ev->queue);
            tsk_unlock(&ev->lock);
            return 0;
        }
    }
    if (ev->auto_reset) ev->signalled = 0;
    tsk_unlock(&ev->lock);
    return 1;
}

// ---- lock waits ----

LightLock *wrk_graph_lock() { return &g_graph_lock; }

namespace {

void unlink_waiter(WrkLockOwner *c, WorkerContext *w) {
    for (WorkerContext **p = &c->waiters; *p; p = &(*p)->wait.waiter_link) {
        if (*p == w) {
            *p = w->wait.waiter_link;
            w->wait.waiter_link = nullptr;
            return;
        }
    }
}

void unlink_blocked(WrkLockOwner *c, WorkerContext *w) {
    for (WorkerContext **p = &c->blocked_workers; *p; p = &(*p)->wait.blocked_link) {
        if (*p == w) {
            *p = w->wait.blocked_link;
            break;
        }
    }
    w->wait.blocked_link = nullptr;
    w->wait.on_blocked_list = 0;
}

std::atomic<uint32_t> g_deadlocks{0};

struct Walk {
    WrkLockOwner *home;                   // the searching worker's connection
    std::vector<WrkLockOwner *> visited;  // connections walked from
    WorkerContext *candidate = nullptr;
    uint64_t candidate_timeout = 0;
    std::vector<WorkerContext *> path;  // workers of the branch being walked
};

bool walk_from(Walk &k, WorkerContext *x) {
    WrkLockOwner *c = x->wait.blocker;
    if (!c) return false;
    if (c != k.home) {
        // Each connection is walked from once: a walk that meets a cycle that
        // does not pass through the searcher's connection ends.
        for (WrkLockOwner *v : k.visited)
            if (v == c) return false;
        k.visited.push_back(c);
    }
    for (WorkerContext *y = c->blocked_workers; y; y = y->wait.blocked_link) {
        WorkerContext *saved = k.candidate;
        uint64_t saved_timeout = k.candidate_timeout;
        if (c->blocking_timeout_ms != 0 && (!k.candidate || c->blocking_timeout_ms < k.candidate_timeout)) {
            k.candidate = y;
            k.candidate_timeout = c->blocking_timeout_ms;
        }
        k.path.push_back(y);
        if (c == k.home) return true;
        if (walk_from(k, y)) return true;
        k.path.pop_back();
        // y's branch closes no cycle: a candidate taken from it would not break one.
        k.candidate = saved;
        k.candidate_timeout = saved_timeout;
    }
    return false;
}

}  // namespace

uint32_t wrk_deadlocks_found() { return g_deadlocks.load(); }

void wrk_set_blocker(WorkerContext *w, WrkLockOwner *blocker, WrkLockKey key) {
    tsk_lock(&g_graph_lock);
    if (blocker) {
        WorkerWaitState &s = w->wait;
        // Recorded again (a caller told it must wait asks again, waiting):
        // the worker leaves the waiter list it is on before it joins one, so
        // no list holds it twice (a list that did would loop on itself).
        if (s.blocker) unlink_waiter(s.blocker, w);
        s.blocker = blocker;
        s.blocker_number = blocker->number;
        if (s.owner) s.owner->blocker_number = blocker->number;
        s.status = WRK_ST_GRANTED;
        s.waited_key = key;
        s.waiter_link = blocker->waiters;
        blocker->waiters = w;
    }
    tsk_unlock(&g_graph_lock);
}

void wrk_end_lock_wait(WorkerContext *w, int status) {
    WorkerWaitState &s = w->wait;
    if (!s.blocker) return;
    unlink_waiter(s.blocker, w);
    if (s.owner && s.on_blocked_list) unlink_blocked(s.owner, w);
    s.blocker = nullptr;
    s.blocker_number = 0;
    if (s.owner) s.owner->blocker_number = 0;
    s.status = status;
    wrk_post_bits(w, WRK_BIT_LOCK_END);
}

void conn_wake_key_waiters(WrkLockOwner *c, WrkLockKey key) {
    tsk_lock(&g_graph_lock);
    for (WorkerContext *w = c->waiters; w;) {
        WorkerContext *next = w->wait.waiter_link;
        if (w->wait.waited_key == key) wrk_end_lock_wait(w, WRK_ST_GRANTED);
        w = next;
    }
    tsk_unlock(&g_graph_lock);
}

void conn_wake_all_waiters(WrkLockOwner *c) {
    tsk_lock(&g_graph_lock);
    while (c->waiters) wrk_end_lock_wait(c->waiters, WRK_ST_GRANTED);
    tsk_unlock(&g_graph_lock);
}

namespace {

// The victim of a cycle through w's connection, or null; k.path then holds
// the cycle's workers from w's blocker round to w's connection.
WorkerContext *find_cycle(WorkerContext *w, Walk &k) {
    WrkLockOwner *home = w->wait.owner;
    if (!home) return nullptr;
    if (!w->wait.on_blocked_list) {
        w->wait.blocked_link = home->blocked_workers;
        home->blocked_workers = w;
        w->wait.on_blocked_list = 1;
    }
    k.home = home;
    if (!walk_from(k, w)) return nullptr;
    return k.candidate ? k.candidate : w;
}

}  // namespace

WorkerContext *wrk_find_deadlock(WorkerContext *w) {
    Walk k;
    return find_cycle(w, k);
}

int wrk_lock_wait(WorkerContext *w) {
    WorkerWaitState &s = w->wait;
    uint64_t deadline = 0;
    if (s.owner && s.owner->blocking_timeout_ms) {
        deadline = tsk_clock_ms() + s.owner->blocking_timeout_ms;
        if (deadline == 0) deadline = 1;
    }
    uint16_t b = 0;
    for (;;) {
        DeadlockReport report;
        tsk_lock(&g_graph_lock);
        if (s.blocker) {
            WorkerContext *victim = nullptr;
            Walk k;
            if (!s.owner || !s.owner->blocking) {
                wrk_end_lock_wait(w, WRK_ST_NOT_GRANTED);
            } else if ((victim = find_cycle(w, k)) != nullptr) {
                g_deadlocks.fetch_add(1);
                if (s.owner) ++s.owner->deadlocks_reported;
                wrk_report_deadlock(w, victim, k.path, &report);
                if (!wrk_stay_deadlock()) wrk_end_lock_wait(victim, WRK_ST_DEADLOCK);
            } else if (b & WRK_BIT_ALL_BLOCKED) {
                wrk_report_all_blocked(w, &report);
                wrk_end_lock_wait(w, WRK_ST_ALL_BLOCKED);
            } else if (b & WRK_BIT_CANCEL) {
                wrk_end_lock_wait(w, WRK_ST_INTERRUPTED);
            } else if (b & WRK_BIT_EXCLUSIVE) {
                wrk_end_lock_wait(w, WRK_ST_EXCLUSIVE);
            } else if (b & WRK_BIT_TIMER) {
                wrk_end_lock_wait(w, WRK_ST_NOT_GRANTED);
            } else if (s.exclusive || s.owner->holds_off_checkpoint || s.no_block) {
                wrk_end_lock_wait(w, WRK_ST_NOT_GRANTED);
            }
            tsk_unlock(&g_graph_lock);
            deadlock_report_flush(&report);
        } else {
            tsk_unlock(&g_graph_lock);
            if (b) break;
        }
        uint16_t mask = WRK_BIT_EXCLUSIVE | WRK_BIT_ALL_BLOCKED | WRK_BIT_LOCK_END;
        if (deadline) mask |= WRK_BIT_TIMER;
        b = wrk_wait_mask_until(mask, deadline);
    }
    return s.status;
}
