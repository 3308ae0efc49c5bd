// Worker contexts for the task system: creation, reset, cancellable queue
// waits. A cancel is a flag plus the reason TSK_REASON_CANCEL posted to the
// worker; a cancelled queue wait takes itself off the queue under the lock.
#include "engine/txn/worker_context.h"

#include <stdio.h>
#include <stdlib.h>

#include <new>

#include "utils/tasking/task.h"

Task *wrk_context_create(Task *task) {
    WorkerContext *c = new (std::nothrow) WorkerContext();
    if (!c) {
        fputs("out of memory creating a worker context\n", stderr);
        exit(1);
    }
    c->task = task;
    c->stats = &c->own_stats;
    task->task_data = c;
    wrk_context_link(c);
    return task;
}

void wrk_context_destroy(Task *task) {
    if (task->task_data) wrk_context_unlink(static_cast<WorkerContext *>(task->task_data));
    delete static_cast<WorkerContext *>(task->task_data);
    task->task_data = nullptr;
}

void wrk_end_request(WorkerContext *c) {
    if (!c) return;
    c->cancel = 0;
    ++c->requests_done;
    // A request leaves no wake bits or lock-wait status behind.
    tsk_lock(&c->wait.flag_lock);
    c->wait.posted = 0;
    tsk_unlock(&c->wait.flag_lock);
    c->wait.status = WRK_ST_GRANTED;
}

WorkerContext *wrk_current() {
    Task *t = tsk_current();
    return t ? static_cast<WorkerContext *>(t->task_data) : nullptr;
}

void wrk_cancel(WorkerContext *c) {
    __atomic_store_n(&c->cancel, 1, __ATOMIC_SEQ_CST);
    // The task wake-up first: once the bit is posted the worker may finish its
    // request, and the flag lock's release is then the last touch.
    c->task->Wake(TSK_REASON_CANCEL);
    wrk_post_cancel(c);
}

bool wrk_check_cancel(int report) {
    WorkerContext *c = wrk_current();
    bool pending = c && __atomic_load_n(&c->cancel, __ATOMIC_SEQ_CST);
    return report ? pending : false;
}

bool wrk_wait_queue(TaskQueue *queue, LightLock *lock) {
    Task *t = tsk_current_or_adopt();
    WorkerContext *c = static_cast<WorkerContext *>(t->task_data);
    // Queue the task exactly as the light-lock queue does.
    if (!*queue) {
        t->queue_link = t;
    } else {
        t->queue_link = (*queue)->queue_link;
        (*queue)->queue_link = t;
    }
    *queue = t;
    for (;;) {
        tsk_unlock(lock);
        t->Wait(TSK_REASON_QUEUE | TSK_REASON_CANCEL);
        tsk_lock(lock, t);
        if (!t->queue_link) return true;  // dequeued: woken through the queue
        if (c && __atomic_load_n(&c->cancel, __ATOMIC_SEQ_CST)) {
            // Take ourselves off the ring before giving up.
            if (t->queue_link == t) {
                *queue = nullptr;
            } else {
                Task *p = t;
                while (p->queue_link != t) p = p->queue_link;
                p->queue_link = t->queue_link;
                if (*queue == t) *queue = p;
            }
            t->queue_link = nullptr;
            return false;
        }
    }
}

void wrk_wake_all(TaskQueue *queue) { tsk_wake_all(queue); }
