// The timer service. All list and flag changes happen under the timer lock
// (a light lock); Fire runs on the "ATimer" task without it. On each pass the
// task fires the first due timer in list order (the most recently armed of
// the due ones) and otherwise sleeps until the earliest due time.
#include "utils/tasking/atimer.h"

#include "engine/txn/worker_context.h"
#include "utils/tasking/light_lock.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_clock.h"

namespace {

LightLock g_lock = 0;
ATimer *g_list = nullptr;  // most recently armed first
uint64_t g_next_due = 0;   // until when the timer task sleeps
int g_stop_requested = 0;
int g_stopped = 0;
TaskQueue g_timer_q = nullptr;    // the timer task sleeps here
TaskQueue g_cancel_q = nullptr;   // cancellers wait for a firing to end
TaskQueue g_stop_q = nullptr;     // the stopping timer task waits for firings
TaskQueue g_stopper_q = nullptr;  // the task stopping the service
Task *g_timer_task = nullptr;     // the "ATimer" task while it runs
ATimer *g_firing = nullptr;       // the timer whose Fire runs on it now
TaskSemaphore g_started;          // posted once the timer task is listed

constexpr int64_t kMaxDelay = 2147483647;

void unlink_locked(ATimer *t) {
    if (!t->armed) return;
    for (ATimer **p = &g_list; *p; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            break;
        }
    }
    t->next = nullptr;
    t->armed = 0;
}

bool any_firing_on_list() {
    for (ATimer *t = g_list; t; t = t->next)
        if (t->firing_count) return true;
    return false;
}

}  // namespace

ATimer::~ATimer() { Cancel(); }

int ATimer::Fire() {
    OnExpire();
    return FireDone();
}

void ATimer::Arm(int64_t delay) {
    tsk_lock(&g_lock);
    if (!cancelled) {
        uint64_t now = tsk_clock_ms();
        due = now + static_cast<uint64_t>(delay < 0 ? kMaxDelay : delay);
        if (!armed) {
            armed = 1;
            next = g_list;
            g_list = this;
        }
        if (tsk_clock_diff(due, g_next_due) < 0 && tsk_clock_diff(g_next_due, now) > 0) {
            g_next_due = now;
            if (g_timer_q) tsk_wake_one(&g_timer_q);
        }
    }
    tsk_unlock(&g_lock);
}

void ATimer::Unlink() {
    tsk_lock(&g_lock);
    unlink_locked(this);
    tsk_unlock(&g_lock);
}

void ATimer::Cancel() {
    tsk_lock(&g_lock);
    if (!cancelled) {
        cancelled = 1;
        unlink_locked(this);
    }
    // A timer cancelled from its own action (on the timer task) must not wait
    // for the firing it is part of: that firing can only end after Cancel returns.
    Task *me = tsk_current();
    while (firing_count != 0 && !(me && me == g_timer_task && g_firing == this)) {
        wrk_wait_queue(&g_cancel_q, &g_lock);
    }
    tsk_unlock(&g_lock);
}

int ATimer::FireDone() {
    tsk_lock(&g_lock);
    int result;
    --firing_count;
    if (cancelled) {
        firing_count = 0;
        if (g_cancel_q) wrk_wake_all(&g_cancel_q);
        result = 0;
    } else {
        result = firing_count;
    }
    if (g_stopped && g_stop_q) tsk_wake_all(&g_stop_q);
    tsk_unlock(&g_lock);
    return result;
}

void tsk_timer_start() {
    tsk_sem_init(&g_started, 0);
    if (tsk_create_task(tsk_timer_loop, 0, 16384, "ATimer")) tsk_sem_wait(&g_started);
}

void tsk_timer_loop(uintptr_t) {
    Task *self = tsk_current_or_adopt();
    wrk_context_create(self);
    WorkerContext *ctx = static_cast<WorkerContext *>(self->task_data);
    tsk_lock(&g_lock);
    g_timer_task = self;
    tsk_unlock(&g_lock);
    tsk_sem_post(&g_started);
    tsk_lock(&g_lock);
    uint64_t now = tsk_clock_ms();
    int64_t wait = 0;
    for (;;) {
        if (g_stop_requested) break;
        if (wait > 0) {
            g_next_due = now + static_cast<uint64_t>(wait);
            tsk_timed_wait_on_queue(&g_timer_q, &g_lock, g_next_due);
            if (g_stop_requested) break;
            now = tsk_clock_ms();
        }
        int64_t best = kMaxDelay;
        ATimer *fire = nullptr;
        for (ATimer *t = g_list; t; t = t->next) {
            if (!t->armed) continue;
            int32_t d = tsk_clock_diff(t->due, now);
            if (d <= 0) {
                fire = t;
                break;
            }
            if (d < best) best = d;
        }
        if (!fire) {
            wait = best;
            continue;
        }
        unlink_locked(fire);
        if (fire->firing_count++ == 0) {
            g_firing = fire;
            tsk_unlock(&g_lock);
            fire->Fire();
            wrk_end_request(ctx);
            tsk_lock(&g_lock);
            g_firing = nullptr;
            now = tsk_clock_ms();
        }
        wait = 0;
    }
    g_stopped = 1;
    while (any_firing_on_list()) tsk_wait_on_queue(&g_stop_q, &g_lock);
    if (g_stopper_q) tsk_wake_one(&g_stopper_q);
    tsk_unlock(&g_lock);
    wrk_context_destroy(self);
}

void tsk_timer_stop() {
    tsk_lock(&g_lock);
    if (!g_stopped) {
        g_stop_requested = 1;
        g_next_due = tsk_clock_ms();
        if (g_timer_q) tsk_wake_one(&g_timer_q);
        while (!g_stopped) tsk_wait_on_queue(&g_stopper_q, &g_lock);
    }
    tsk_unlock(&g_lock);
}

int tsk_timer_stopped() {
    tsk_lock(&g_lock);
    int s = g_stopped;
    tsk_unlock(&g_lock);
    return s;
}
