// Ready queues and the worker pool. Idle workers form a stack (the newest
// idle worker takes the next call, its cache is warmest); pending calls form
// a FIFO ring (oldest first). Both change only under the pool mutex; the
// wake-up that hands a call over is sent after the mutex is released and
// after the call was stored in the worker's idle record.
#include "utils/tasking/deferral.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

#include "utils/tasking/deferral_withdraw.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_clock.h"
#include "utils/tasking/task_system.h"

// ---- ready queues ----------------------------------------------------------
ReadyQueue::ReadyQueue() {
    pthread_mutex_init(&mutex_, nullptr);
    tsk_monotonic_cond_init(&cond_);
}

ReadyQueue::~ReadyQueue() {
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

void ReadyQueue::Put(Deferral *d) {
    pthread_mutex_lock(&mutex_);
    if (!tail_) {
        d->ready_link = d;
    } else {
        d->ready_link = tail_->ready_link;
        tail_->ready_link = d;
    }
    tail_ = d;
    pthread_cond_broadcast(&cond_);
    pthread_mutex_unlock(&mutex_);
}

Deferral *ReadyQueue::pop_locked() {
    Deferral *head = tail_->ready_link;
    if (head == tail_)
        tail_ = nullptr;
    else
        tail_->ready_link = head->ready_link;
    head->ready_link = nullptr;
    return head;
}

Deferral *ReadyQueue::Take() {
    pthread_mutex_lock(&mutex_);
    while (!tail_) pthread_cond_wait(&cond_, &mutex_);
    Deferral *d = pop_locked();
    pthread_mutex_unlock(&mutex_);
    return d;
}

Deferral *ReadyQueue::TimedTake(int ms) {
    if (ms < 0) return Take();
    // A relative time-out: measured on the steady clock, so a step of the
    // wall clock neither shortens nor stretches it.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long ns = static_cast<long long>(ts.tv_nsec) + static_cast<long long>(ms % 1000) * 1000000;
    ts.tv_sec += ms / 1000 + static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    pthread_mutex_lock(&mutex_);
    while (!tail_) {
        if (pthread_cond_timedwait(&cond_, &mutex_, &ts) == ETIMEDOUT) {
            pthread_mutex_unlock(&mutex_);
            return nullptr;
        }
    }
    Deferral *d = pop_locked();
    pthread_mutex_unlock(&mutex_);
    return d;
}

bool ReadyQueue::Empty() {
    pthread_mutex_lock(&mutex_);
    bool e = tail_ == nullptr;
    pthread_mutex_unlock(&mutex_);
    return e;
}

// Made once at fiber-mode start and never destroyed: soak threads wait on
// them until the process ends.
static ReadyQueue *g_foreground = nullptr;
static ReadyQueue *g_background = nullptr;

ReadyQueue *tsk_foreground_queue() { return g_foreground; }
ReadyQueue *tsk_background_queue() { return g_background; }

void tsk_make_ready_queues() {
    if (!g_foreground) g_foreground = new ReadyQueue();
    if (!g_background) g_background = new ReadyQueue();
}

// ---- worker pool -----------------------------------------------------------
namespace {

struct IdleRecord {
    IdleRecord *next;
    std::atomic<DeferredCall *> call;
    Task *task;
};

pthread_mutex_t g_pool_mutex = PTHREAD_MUTEX_INITIALIZER;
IdleRecord *g_idle = nullptr;              // newest idle worker first
DeferredCall *g_pending_newest = nullptr;  // ring: newest links to oldest
int g_idle_count = 0;

// Under the pool mutex: hands the call to the newest idle worker and
// releases the mutex; returns that worker's task, or null (mutex still held).
Task *pop_idle_locked(DeferredCall *call) {
    IdleRecord *r = g_idle;
    if (!r) return nullptr;
    g_idle = r->next;
    --g_idle_count;
    Task *t = r->task;
    r->next = nullptr;
    r->call.store(call);
    pthread_mutex_unlock(&g_pool_mutex);
    return t;
}

void append_pending_locked(DeferredCall *call) {
    if (!g_pending_newest) {
        call->pending_link = call;
    } else {
        call->pending_link = g_pending_newest->pending_link;
        g_pending_newest->pending_link = call;
    }
    g_pending_newest = call;
}

DeferredCall *take_pending_locked() {
    if (!g_pending_newest) return nullptr;
    DeferredCall *oldest = g_pending_newest->pending_link;
    if (oldest == g_pending_newest)
        g_pending_newest = nullptr;
    else
        g_pending_newest->pending_link = oldest->pending_link;
    oldest->pending_link = nullptr;
    return oldest;
}

void hand_over(DeferredCall *call, bool run_now) {
    pthread_mutex_lock(&g_pool_mutex);
    if (Task *t = pop_idle_locked(call)) {
        if (run_now)
            t->WakeRun(TSK_REASON_WORK);
        else
            t->Wake(TSK_REASON_WORK);
        return;
    }
    append_pending_locked(call);
    pthread_mutex_unlock(&g_pool_mutex);
}

}  // namespace

void tsk_queue_deferred_call(DeferredCall *call) {
    if (!tsk_thread_mode()) {
        tsk_foreground_queue()->Put(call);
        return;
    }
    hand_over(call, false);
}

void DeferredCall::Post() {
    if (tsk_thread_mode()) return;
    hand_over(this, true);
}

int tsk_withdraw_deferred_call(DeferredCall *call) {
    pthread_mutex_lock(&g_pool_mutex);
    int found = 0;
    if (g_pending_newest) {
        DeferredCall *prev = g_pending_newest;
        do {
            DeferredCall *cur = prev->pending_link;
            if (cur == call) {
                if (cur == prev) g_pending_newest = nullptr;
                else {
                    prev->pending_link = cur->pending_link;
                    if (cur == g_pending_newest) g_pending_newest = prev;
                }
                cur->pending_link = nullptr;
                found = 1;
                break;
            }
            prev = cur;
        } while (prev != g_pending_newest);
    }
    pthread_mutex_unlock(&g_pool_mutex);
    return found;
}

int tsk_give_idle_worker(DeferredCall *call) {
    pthread_mutex_lock(&g_pool_mutex);
    if (Task *t = pop_idle_locked(call)) {
        t->Wake(TSK_REASON_WORK);
        return 1;
    }
    pthread_mutex_unlock(&g_pool_mutex);
    return 0;
}

int tsk_idle_worker_count() {
    pthread_mutex_lock(&g_pool_mutex);
    int n = g_idle_count;
    pthread_mutex_unlock(&g_pool_mutex);
    return n;
}

int tsk_pending_call_count() {
    pthread_mutex_lock(&g_pool_mutex);
    int n = 0;
    if (g_pending_newest) {
        DeferredCall *c = g_pending_newest;
        do {
            ++n;
            c = c->pending_link;
        } while (c != g_pending_newest);
    }
    pthread_mutex_unlock(&g_pool_mutex);
    return n;
}

void tsk_worker_take_work() {
    Task *self = tsk_current_or_adopt();
    WorkerContext *context = static_cast<WorkerContext *>(self->task_data);
    for (;;) {
        IdleRecord rec;
        rec.next = nullptr;
        rec.call.store(nullptr);
        rec.task = self;
        pthread_mutex_lock(&g_pool_mutex);
        DeferredCall *call = take_pending_locked();
        if (!call) {
            rec.next = g_idle;
            g_idle = &rec;
            ++g_idle_count;
            pthread_mutex_unlock(&g_pool_mutex);
            // The record leaves the stack only with a call in it; a stray reason
            // 16 posted by someone else must not end the wait early.
            while (!(call = rec.call.load())) self->Wait(TSK_REASON_WORK);
        } else {
            pthread_mutex_unlock(&g_pool_mutex);
        }
        if (!call->Run(context)) return;
    }
}
