// Worker contexts for the task system: creation, reset, cancellable queue
// waits. A cancel is a flag plus the reason TSK_REASON_CANCEL posted to the
// worker; a cancelled queue wait takes itself off the queue under the lock.
//
// Error frames are RequestUnwind handlers: wrk_run_under_frame catches the
// unwinding, so destructors and lock guards on the way run. Procedures run
// by wrk_call_procedure get a fiber stack of their own (kept per worker and
// reused, one per nesting level); an unwinding that leaves the procedure is
// caught at the bottom of its stack and thrown again on the caller's.
#include "engine/txn/worker_context.h"

#include <stdio.h>
#include <stdlib.h>

#include <pthread.h>

#include <exception>
#include <new>
#include <vector>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/server.h"
#include "engine/store/heap.h"
#include "engine/txn/worker_bind.h"
#include "utils/tasking/fiber.h"
#include "utils/tasking/task.h"

// The frame record of wrk_run_under_frame (its address marks the frame).
struct WrkErrorFrame {
    int unused = 0;
};

namespace {

constexpr uint32_t kProcedureStackBytes = 1024 * 1024;

struct ProcStack {
    Fiber *fiber = nullptr;
    Procedure *procedure = nullptr;
    Fiber *caller = nullptr;
    std::exception_ptr error;
};

// The stack handed to a procedure fiber at its first entry (the entry runs
// at once on the thread that switched to it).
thread_local ProcStack *t_starting = nullptr;

void procedure_entry(FiberTask *) {
    ProcStack *s = t_starting;
    for (;;) {
        try {
            s->procedure->Run();
        } catch (...) {
            s->error = std::current_exception();
        }
        fiber_switch(s->caller);
    }
}

uint32_t g_timeout_generation = 0;

// Private heaps of destroyed contexts, handed to the next worker that needs
// one (a worker heap lives as long as the process).
pthread_mutex_t g_heap_pool_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<a_heap_handle> *g_heap_pool = nullptr;

void give_back_heap(a_heap_handle heap) {
    if (heap == 0) return;
    pthread_mutex_lock(&g_heap_pool_lock);
    if (!g_heap_pool) g_heap_pool = new std::vector<a_heap_handle>();
    g_heap_pool->push_back(heap);
    pthread_mutex_unlock(&g_heap_pool_lock);
}

a_heap_handle take_pooled_heap() {
    a_heap_handle heap = 0;
    pthread_mutex_lock(&g_heap_pool_lock);
    if (g_heap_pool && !g_heap_pool->empty()) {
        heap = g_heap_pool->back();
        g_heap_pool->pop_back();
    }
    pthread_mutex_unlock(&g_heap_pool_lock);
    return heap;
}

void empty_frame_stack(WorkerContext *c) {
    while (c->frame_head != &c->frame_sentinel) wrk_frame_pop(c);
}

}  // namespace

struct WrkProcStacks {
    std::vector<ProcStack *> stacks;
    uint32_t depth = 0;
    Fiber *thread_fiber = nullptr;  // the calling thread's own fiber (thread mode)
};

void RequestTimeoutTimer::OnExpire() {
    WorkerContext *w = worker;
    tsk_lock(&w->timeout_lock);
    if (w->timeout_generation != 0 && w->timeout_generation == generation) w->timeout_pending = 1;
    tsk_unlock(&w->timeout_lock);
}

Task *wrk_context_create(Task *task) {
    WorkerContext *c = new (std::nothrow) WorkerContext();
    if (!c) {
        fputs("out of memory creating a worker context\n", stderr);
        exit(1);
    }
    c->task = task;
    c->stats = &c->own_stats;
    c->timeout_timer.worker = c;
    // A request already current on this thread stays current for the task.
    if (task == tsk_current()) c->request_context = ctx_current();
    task->task_data = c;
    wrk_context_link(c);
    return task;
}

namespace {

void free_procedure_stacks(WorkerContext *c) {
    WrkProcStacks *ps = c->proc_stacks;
    if (!ps) return;
    for (ProcStack *s : ps->stacks) {
        if (s->fiber) fiber_destroy(s->fiber);
        delete s;
    }
    if (ps->thread_fiber) fiber_destroy(ps->thread_fiber);
    delete ps;
    c->proc_stacks = nullptr;
}

}  // namespace

void wrk_context_destroy(Task *task) {
    WorkerContext *c = static_cast<WorkerContext *>(task->task_data);
    if (c) {
        wrk_disarm_request_timeout(c);
        c->timeout_timer.Cancel();
        wrk_context_unlink(c);
        free_procedure_stacks(c);
        empty_frame_stack(c);
        give_back_heap(c->private_heap);
        c->private_heap = 0;
    }
    task->task_data = nullptr;
    // The thread keeps the request that was current for the task.
    if (c && task == tsk_current()) ctx_set_current(c->request_context);
    delete c;
}

void wrk_end_request(WorkerContext *c) {
    if (!c) return;
    wrk_disarm_request_timeout(c);
    // A request that ended inside exclusive access gives it up here: nobody
    // may stay shut out by a request that is over.
    while (c->access.engine_exclusive_count) wrk_end_engine_exclusive(c);
    while (c->access.exclusive_count) wrk_end_exclusive(c);
    if (c->flags & WRK_FLAG_OWN_LOCK) wrk_unlock_own(c);
    if (c->connection) wrk_bind_connection(c, nullptr);
    if (c->database && c == wrk_current()) {
        c->database_depth = 1;
        wrk_detach_database();
    }
    if (c->wait.left_running) wrk_leave_running(c, 0);
    c->access.row_writer = 0;
    c->wait.no_block = 0;
    c->error_frame = nullptr;
    c->store_word = 0;
    empty_frame_stack(c);
    c->interruptible = 1;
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

void wrk_set_cancel_pending(WorkerContext *c) { wrk_post_cancel(c); }

bool wrk_check_cancel(int report) {
    WorkerContext *c = wrk_current();
    if (!c) return false;
    wrk_poll(c);
    if (!report) return false;
    if (__atomic_load_n(&c->cancel, __ATOMIC_SEQ_CST) || __atomic_load_n(&c->timeout_pending, __ATOMIC_SEQ_CST))
        return true;
    tsk_lock(&c->wait.flag_lock);
    bool posted = (c->wait.posted & WRK_BIT_CANCEL) != 0;
    tsk_unlock(&c->wait.flag_lock);
    return posted;
}

void wrk_raise_interrupt() {
    Connection *c = conn_current();
    if (c && c->parallel_parent) return;
    err_raise(ERR_INTERRUPTED);
}

void wrk_arm_request_timeout(WorkerContext *w, Connection *c) {
    tsk_lock(&w->timeout_lock);
    w->timeout_generation = 0;
    w->flags &= ~WRK_FLAG_TIMER_ARMED;
    w->timeout_timer.Unlink();
    if (c && c->request_timeout_s > 0 && (c->http_connection || c->presentation || c->parallel_parent)) {
        uint32_t g = __atomic_add_fetch(&g_timeout_generation, 1, __ATOMIC_RELAXED);
        if (g == 0) g = __atomic_add_fetch(&g_timeout_generation, 1, __ATOMIC_RELAXED);
        w->timeout_generation = g;
        w->timeout_timer.generation = g;
        w->flags |= WRK_FLAG_TIMER_ARMED;
        uint64_t ms = c->request_timeout_s * 1000;
        w->timeout_timer.Arm(ms > 0x7fffffffull ? -1 : int64_t(ms));
    }
    tsk_unlock(&w->timeout_lock);
}

void wrk_disarm_request_timeout(WorkerContext *w) {
    tsk_lock(&w->timeout_lock);
    w->timeout_generation = 0;
    w->timeout_pending = 0;
    if (w->flags & WRK_FLAG_TIMER_ARMED) w->timeout_timer.Unlink();
    w->flags &= ~WRK_FLAG_TIMER_ARMED;
    tsk_unlock(&w->timeout_lock);
}

bool wrk_bind_and_attach(WorkerContext *w, Connection *c) {
    if (!c || !c->database) return false;
    Connection *previous = wrk_bind_connection(w, c);
    (void)previous;
    if (!wrk_attach_database(c->database, 1u << DB_STATE_RUNNING)) {
        wrk_bind_connection(w, nullptr);
        return false;
    }
    return true;
}

void wrk_unbind_and_detach(WorkerContext *w) {
    while (w->access.engine_exclusive_count) wrk_end_engine_exclusive(w);
    while (w->access.exclusive_count) wrk_end_exclusive(w);
    if (w->database) wrk_detach_database();
    if (w->connection) wrk_bind_connection(w, nullptr);
}

void wrk_lock_own(WorkerContext *w) {
    if (w->flags & WRK_FLAG_OWN_LOCK) return;
    tsk_lock(&w->access.activity_lock);
    w->access.activity_held = 1;
    w->flags |= WRK_FLAG_OWN_LOCK;
}

void wrk_unlock_own(WorkerContext *w) {
    if (!(w->flags & WRK_FLAG_OWN_LOCK)) return;
    w->flags &= ~WRK_FLAG_OWN_LOCK;
    w->access.activity_held = 0;
    tsk_unlock(&w->access.activity_lock);
}

void wrk_mark_row_writer(WorkerContext *w) {
    if (w->access.exclusive_count == 0) w->access.row_writer = 1;
}

void wrk_clear_row_writer(WorkerContext *w) { w->access.row_writer = 0; }

void wrk_frame_push(WorkerContext *w, void *value) {
    auto *r = static_cast<WrkFrameRecord *>(heap_alloc(nullptr, HEAP_TAG_MISC, sizeof(WrkFrameRecord)));
    r->next = w->frame_head;
    r->value = value;
    w->frame_head = r;
}

void *wrk_frame_pop(WorkerContext *w) {
    WrkFrameRecord *r = w->frame_head;
    if (r == &w->frame_sentinel) return nullptr;
    void *value = r->value;
    w->frame_head = r->next;
    heap_free(r);
    return value;
}

void *wrk_frame_top(const WorkerContext *w) { return w->frame_head->value; }

uint32_t wrk_frame_depth(const WorkerContext *w) {
    uint32_t n = 0;
    for (const WrkFrameRecord *r = w->frame_head; r != &w->frame_sentinel; r = r->next) ++n;
    return n;
}

void wrk_set_interruptible(WorkerContext *w, bool on) { w->interruptible = on ? 1 : 0; }

a_heap_handle wrk_private_heap(WorkerContext *w) {
    if (w->private_heap == 0) {
        a_heap_handle heap = take_pooled_heap();
        w->private_heap = heap != 0 ? heap : heap_create_worker_heap();
    }
    return w->private_heap;
}

namespace {

// The worker's heap is the thread's current heap while a procedure runs
// under its frame; the one before comes back however the procedure ends.
class CurrentHeapScope {
public:
    explicit CurrentHeapScope(a_heap_handle heap) : before_(heap_current()) { heap_set_current(heap); }
    ~CurrentHeapScope() { heap_set_current(before_); }

private:
    a_heap_handle before_;
};

}  // namespace

int wrk_run_under_frame(WorkerContext *w, Procedure *p) {
    if (w->private_heap == 0) {
        int state = srv_state();
        wrk_private_heap(w);
        if (state == SRV_STATE_RUNNING && srv_state() != SRV_STATE_RUNNING) return 0;
    }
    CurrentHeapScope heap_scope(w->private_heap);
    if (w->error_frame) {
        p->Run();
        return 0;
    }
    WrkErrorFrame frame;
    w->error_frame = &frame;
    try {
        p->Run();
    } catch (const RequestUnwind &u) {
        if (w->error_frame == &frame) w->error_frame = nullptr;
        return u.status;
    }
    if (w->error_frame == &frame) w->error_frame = nullptr;
    return 0;
}

void wrk_longjmp_error(WorkerContext *w, int status) {
    if (w->access.engine_exclusive_count)
        wrk_end_engine_exclusive(w);
    else if (w->access.exclusive_count)
        wrk_end_exclusive(w);
    if (!w->error_frame) return;
    w->error_frame = nullptr;
    req_unwind(status);
}

uint32_t wrk_procedure_stack_bytes() { return kProcedureStackBytes; }

void wrk_call_procedure(WorkerContext *w, Procedure *p) {
    if (!w->proc_stacks) w->proc_stacks = new WrkProcStacks();
    WrkProcStacks *ps = w->proc_stacks;
    Fiber *self = fiber_current();
    if (!self) self = ps->thread_fiber = fiber_from_thread(nullptr);
    if (ps->depth == ps->stacks.size()) {
        ProcStack *s = new ProcStack();
        s->fiber = self ? fiber_create(kProcedureStackBytes, procedure_entry, nullptr) : nullptr;
        if (!s->fiber) {
            // No stack to be had: the procedure runs where it was called.
            delete s;
            p->Run();
            return;
        }
        ps->stacks.push_back(s);
    }
    ProcStack *s = ps->stacks[ps->depth++];
    s->procedure = p;
    s->caller = self;
    s->error = nullptr;
    Task *t = w->task;
    FiberTask *ft = dynamic_cast<FiberTask *>(t);
    Fiber *resumed = ft ? ft->ExchangeFiber(s->fiber) : nullptr;
    // Stack-depth checks measure the procedure's own stack meanwhile.
    uintptr_t entry_stack = t->entry_stack;
    uint32_t stack_size = t->stack_size;
    t->entry_stack = reinterpret_cast<uintptr_t>(s->fiber);
    t->stack_size = fiber_stack_bytes(s->fiber);
    t_starting = s;
    fiber_switch(s->fiber);
    t->entry_stack = entry_stack;
    t->stack_size = stack_size;
    if (ft) ft->ExchangeFiber(resumed);
    --ps->depth;
    if (s->error) {
        std::exception_ptr e = s->error;
        s->error = nullptr;
        std::rethrow_exception(e);
    }
}

void wrk_print(WorkerContext *w, FILE *out) {
    const WorkerAccessState &a = w->access;
    fprintf(out, "WRKR:%x,%p,%p,%p,%x,%x,%x,%x,%d%d%d\n", a.sequence, static_cast<void *>(w->database),
            static_cast<void *>(w->connection), static_cast<void *>(w->task), a.exclusive_count,
            a.engine_exclusive_count, a.shared_count, a.suspension_count, a.row_writer ? 1 : 0,
            w->wait.left_running ? 1 : 0, w->wait.no_block ? 1 : 0);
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
