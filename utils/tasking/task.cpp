// Tasks, the task table and the task list. The event word protocol:
//   waiter: in one CAS either consume pending & mask, or publish mask as the
//           awaited mask (pending bits stay);
//   waker:  in one CAS either deliver r & awaited (clearing the awaited mask,
//           other bits of r become pending) or add r to pending.
// Exactly one of them sees the other's update, so a wake-up is either
// delivered to a registered wait or found pending by the next wait.
#include "utils/tasking/task.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "utils/tasking/fiber.h"
#include "utils/tasking/task_clock.h"
#include "utils/tasking/task_system.h"
#include "utils/unix/clock.h"

namespace {

// ---- current task ----------------------------------------------------------
// The task the running thread runs. Every lock and latch asks for it, so it
// is a thread-local slot. A fiber may resume on another thread, so its
// readers must not keep the slot's address across a wait: they are never
// inlined and never folded into their callers (noipa).
__attribute__((tls_model("initial-exec"))) thread_local Task *t_current_task = nullptr;

// ---- task table ------------------------------------------------------------
// Items are read without the mutex, so an array a reader may still hold is
// never freed: a growth retires the old array for the process's life. Ids
// are never reused and stop at 0xFFFF, so at most 257 arrays are ever
// made (growths of 256 ids and the presize).
pthread_mutex_t g_table_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<Task **> g_items{nullptr};
constexpr uint32_t kMaxRetired = 0x10000 / 256 + 2;
Task **g_retired[kMaxRetired];
uint32_t g_retired_count = 0;
uint32_t g_capacity = 0;
uint32_t g_next_id = 1;  // kept wider than 16 bits so exhaustion is seen

// ---- task list -------------------------------------------------------------
pthread_mutex_t g_list_mutex = PTHREAD_MUTEX_INITIALIZER;
Task *g_list = nullptr;

void grow_locked(uint32_t want) {
    Task **old = g_items.load();
    Task **fresh = static_cast<Task **>(calloc(want, sizeof(Task *)));
    if (!fresh) {
        fprintf(stderr, "out of memory growing the task table\n");
        abort();
    }
    if (old) {
        memcpy(fresh, old, g_capacity * sizeof(Task *));
        if (g_retired_count == kMaxRetired) {
            fprintf(stderr, "task table grown more often than its ids allow\n");
            abort();
        }
        g_retired[g_retired_count++] = old;
    }
    g_items.store(fresh);
    g_capacity = want;
}

}  // namespace

// ---- clock -----------------------------------------------------------------
// The process clock (utils/unix/clock.h) is steady: stepping the wall clock
// moves no deadline. Blocking waits therefore convert a clock deadline into a
// CLOCK_MONOTONIC time (see tsk_deadline_timespec).
uint64_t tsk_clock_ms() { return static_cast<uint64_t>(clock_ms()); }

void tsk_clock_update() { clock_keeper_update(); }

void tsk_deadline_timespec(uint64_t deadline, struct timespec *ts) {
    int64_t left = static_cast<int64_t>(deadline) - clock_ms();
    if (left < 0) left = 0;
    clock_gettime(CLOCK_MONOTONIC, ts);
    int64_t ns = ts->tv_nsec + (left % 1000) * 1000000;
    ts->tv_sec += static_cast<time_t>(left / 1000 + ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
}

void tsk_monotonic_cond_init(pthread_cond_t *cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

void tsk_time_keeper(uintptr_t) {
    for (;;) {
        tsk_clock_update();
        std::atomic_thread_fence(std::memory_order_seq_cst);
        usleep(1000);
    }
}

// ---- table and list --------------------------------------------------------
int tsk_task_table_add(Task *task) {
    pthread_mutex_lock(&g_table_mutex);
    if (g_next_id > 0xFFFF) {
        pthread_mutex_unlock(&g_table_mutex);
        return 0;
    }
    uint32_t id = g_next_id++;
    if (id >= g_capacity) grow_locked(id + 256);
    g_items.load()[id] = task;
    pthread_mutex_unlock(&g_table_mutex);
    return static_cast<int>(id);
}

Task *tsk_task_by_id(uint16_t id) {
    if (id == 0) return nullptr;
    Task **items = g_items.load();
    return items ? items[id] : nullptr;
}

Task *const *tsk_task_table_items(uint32_t *capacity) {
    pthread_mutex_lock(&g_table_mutex);
    Task **items = g_items.load();
    *capacity = g_capacity;
    pthread_mutex_unlock(&g_table_mutex);
    return items;
}

void tsk_task_table_presize(uint32_t n) {
    pthread_mutex_lock(&g_table_mutex);
    if (!g_items.load()) grow_locked(n + 20);
    pthread_mutex_unlock(&g_table_mutex);
}

uint32_t tsk_task_table_capacity() {
    pthread_mutex_lock(&g_table_mutex);
    uint32_t c = g_capacity;
    pthread_mutex_unlock(&g_table_mutex);
    return c;
}

void tsk_for_each_task(void (*fn)(Task *, void *), void *arg) {
    pthread_mutex_lock(&g_list_mutex);
    for (Task *t = g_list; t; t = t->next) fn(t, arg);
    pthread_mutex_unlock(&g_list_mutex);
}

__attribute__((noipa)) Task *tsk_current() { return t_current_task; }

__attribute__((noipa)) void tsk_set_current(Task *task) { t_current_task = task; }

namespace {
// A thread the task system did not make (an I/O worker, a foreign thread)
// gets a thread task of its own on first use; it is kept for the life of
// the process so its table entry stays valid for lock words naming it.
Task *adopt_thread() {
    ThrTask *adopted = new ThrTask(0, "adopted thread");
    if (adopted->id == 0) {
        fprintf(stderr, "task ids are used up\n");
        abort();
    }
    return adopted;
}
}  // namespace

// Every latch and lock asks for its task here: it reads the slot itself
// (one call, not two) and is a reader of the slot like tsk_current.
__attribute__((noipa)) Task *tsk_current_or_adopt() {
    Task *t = t_current_task;
    if (__builtin_expect(t != nullptr, 1)) return t;
    return adopt_thread();
}

uint64_t tsk_process_cpu_ms() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    uint64_t u = static_cast<uint64_t>(ru.ru_utime.tv_sec) * 1000u + ru.ru_utime.tv_usec / 1000u;
    uint64_t s = static_cast<uint64_t>(ru.ru_stime.tv_sec) * 1000u + ru.ru_stime.tv_usec / 1000u;
    return u + s;
}

// ---- Task ------------------------------------------------------------------
Task::Task(TaskEntry e, uintptr_t arg, uint32_t stack, int thr, const char *n)
    : stack_size(stack), entry(e), argument(arg), thread_task(static_cast<uint32_t>(thr)) {
    id = static_cast<uint16_t>(tsk_task_table_add(this));
    name = n ? strdup(n) : nullptr;
    // A task under construction cannot be on the list yet: push it.
    pthread_mutex_lock(&g_list_mutex);
    next = g_list;
    g_list = this;
    pthread_mutex_unlock(&g_list_mutex);
}

Task::~Task() {
    pthread_mutex_lock(&g_list_mutex);
    for (Task **p = &g_list; *p; p = &(*p)->next) {
        if (*p == this) {
            *p = next;
            break;
        }
    }
    pthread_mutex_unlock(&g_list_mutex);
    free(name);
}

uint32_t Task::TryConsume(uint32_t mask) {
    mask &= 0xFFFF;
    uint32_t w = event.load();
    for (;;) {
        uint32_t got = w & mask;
        if (!got) return 0;
        if (event.compare_exchange_weak(w, (w & 0xFFFF) & ~got)) return got;
    }
}

uint32_t Task::post(uint32_t r) {
    r &= 0xFFFF;
    uint32_t w = event.load();
    for (;;) {
        uint32_t awaited = w >> 16, pending = w & 0xFFFF;
        uint32_t nw;
        uint32_t delivered = r & awaited;
        if (delivered)
            nw = (pending | r) & ~awaited & 0xFFFF;
        else
            nw = w | r;
        if (event.compare_exchange_weak(w, nw)) return delivered;
    }
}

uint64_t Task::CpuMs() { return 0; }

uint32_t tsk_stack_remaining(Task *task) {
    char here;
    uintptr_t pos = reinterpret_cast<uintptr_t>(&here);
    uintptr_t depth = task->entry_stack > pos ? task->entry_stack - pos : 0;
    if (depth >= task->stack_size) return 0;
    return task->stack_size - static_cast<uint32_t>(depth);
}

uint64_t tsk_yield_if_due(Task *task, uint64_t ms) {
    uint64_t now = tsk_clock_ms();
    uint64_t elapsed = now - task->last_dispatch;
    if (elapsed < ms) return elapsed;
    task->last_dispatch = now;
    task->Yield();
    return 0;
}

void tsk_set_background(Task *task, uint32_t flag) {
    if (task->background != flag) task->background = flag;
}

// ---- ThrTask ---------------------------------------------------------------
ThrTask::ThrTask(uint32_t stack, const char *n) : Task(nullptr, 0, stack, 1, n) {
    pthread_mutex_init(&mutex_, nullptr);
    tsk_monotonic_cond_init(&cond_);
    thread = pthread_self();
    char local;
    entry_stack = reinterpret_cast<uintptr_t>(&local);
    tsk_set_current(this);
}

ThrTask::ThrTask(TaskEntry e, uintptr_t arg, uint32_t stack, const char *n) : Task(e, arg, stack, 1, n) {
    pthread_mutex_init(&mutex_, nullptr);
    tsk_monotonic_cond_init(&cond_);
}

ThrTask::~ThrTask() {
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

void *ThrTask::thread_main(void *p) {
    ThrTask *self = static_cast<ThrTask *>(p);
    tsk_set_current(self);
    char local;
    self->entry_stack = reinterpret_cast<uintptr_t>(&local);
    self->last_dispatch = tsk_clock_ms();
    self->entry(self->argument);
    tsk_set_current(nullptr);
    self->finished_.store(1);  // the thread touches the object no more
    return nullptr;
}

ThrTask *tsk_create_thread_task(TaskEntry entry, uintptr_t argument, uint32_t stack_size, const char *name) {
    ThrTask *t = new ThrTask(entry, argument, stack_size, name);
    if (t->id == 0) {
        delete t;
        return nullptr;
    }
    pthread_t th;
    if (pthread_create(&th, nullptr, &ThrTask::thread_main, t) != 0) {
        delete t;
        return nullptr;
    }
    t->thread = th;
    pthread_detach(th);  // thread tasks are never joined; their objects outlive them
    return t;
}

uint32_t ThrTask::claim_or_arm(uint32_t mask) {
    uint32_t w = event.load();
    for (;;) {
        uint32_t got = w & mask;
        if (got) {
            if (event.compare_exchange_weak(w, (w & 0xFFFF) & ~got)) return got;
            continue;
        }
        if (event.compare_exchange_weak(w, (w & 0xFFFF) | (mask << 16))) return 0;
    }
}

uint32_t ThrTask::Wait(uint32_t mask) {
    mask &= 0xFFFF;
    if (uint32_t got = claim_or_arm(mask)) return got;
    return block();
}

uint32_t ThrTask::block() {
    pthread_mutex_lock(&mutex_);
    while (!signalled_) pthread_cond_wait(&cond_, &mutex_);
    signalled_ = 0;
    uint32_t d = delivered_;
    pthread_mutex_unlock(&mutex_);
    return d;
}

uint32_t ThrTask::TimedWait(uint32_t mask, uint64_t deadline) {
    mask &= 0xFFFF;
    if (uint32_t got = claim_or_arm(mask)) return got;
    struct timespec ts;
    tsk_deadline_timespec(deadline, &ts);
    pthread_mutex_lock(&mutex_);
    while (!signalled_) {
        int rc = pthread_cond_timedwait(&cond_, &mutex_, &ts);
        if (rc != ETIMEDOUT || signalled_) continue;
        // Timed out: withdraw the awaited mask, but only while it is still set.
        uint32_t cur = event.load();
        bool withdrawn = false;
        while (cur >> 16) {
            if (event.compare_exchange_weak(cur, cur & 0xFFFF)) {
                withdrawn = true;
                break;
            }
        }
        if (withdrawn) {
            pthread_mutex_unlock(&mutex_);
            return TSK_REASON_TIMEOUT;
        }
        // The mask was already taken by a waker: its signal is on the way.
        while (!signalled_) pthread_cond_wait(&cond_, &mutex_);
    }
    signalled_ = 0;
    uint32_t d = delivered_;
    pthread_mutex_unlock(&mutex_);
    return d;
}

void ThrTask::Wake(uint32_t r) {
    uint32_t d = post(r);
    if (!d) return;
    pthread_mutex_lock(&mutex_);
    delivered_ = d;
    signalled_ = 1;
    pthread_cond_broadcast(&cond_);
    pthread_mutex_unlock(&mutex_);
}

void ThrTask::Yield() { sched_yield(); }

uint64_t ThrTask::CpuMs() {
    uint64_t now = tsk_process_cpu_ms();
    if (cpu_last_) cpu_total_ += now - cpu_last_;
    cpu_last_ = now;
    return cpu_total_;
}

// ---- FiberTask -------------------------------------------------------------
void DeferredWakeup::Post() { task->Run(); }

FiberTask::FiberTask(TaskEntry e, uintptr_t arg, uint32_t stack, const char *n) : Task(e, arg, stack, 0, n) {
    if (stack_size == 0) stack_size = FIBER_DEFAULT_STACK;
    event.store(TSK_REASON_START << 16);
    wakeup_.task = this;
    if (id == 0) return;
    fiber_ = fiber_create(stack_size, &FiberTask::trampoline, this);
    if (fiber_) Wake(TSK_REASON_START);
}

FiberTask::~FiberTask() {
    if (fiber_) fiber_destroy(fiber_);
}

void FiberTask::trampoline(FiberTask *self) {
    char local;
    self->entry_stack = reinterpret_cast<uintptr_t>(&local);
    self->cpu_last_ = tsk_process_cpu_ms();
    self->entry(self->argument);
    self->finished_.store(1);
    for (;;) self->Wait(TSK_REASON_START);  // parked for good
}

void FiberTask::switch_out() {
    uint64_t now = tsk_process_cpu_ms();
    cpu_total_ += now - cpu_last_;
    Fiber *sched = tsk_scheduler_fiber();
    if (!sched) {
        fprintf(stderr, "internal error: a fiber task waited outside a soak thread\n");
        abort();
    }
    fiber_switch(sched);
    cpu_last_ = tsk_process_cpu_ms();
}

uint32_t FiberTask::Wait(uint32_t mask) {
    uint32_t got = TryConsume(mask);
    if (got) return got;
    awaited_delivered_.store(mask & 0xFFFF);
    switch_out();
    return awaited_delivered_.load();
}

uint32_t FiberTask::TimedWait(uint32_t mask, uint64_t dl) {
    uint32_t r;
    do {
        if (tsk_clock_diff(dl, tsk_clock_ms()) <= 0) return TSK_REASON_TIMEOUT;
        deadline.store(dl);
        r = Wait(mask | TSK_REASON_TIMEOUT);
    } while (r == TSK_REASON_TIMEOUT);
    return r & ~static_cast<uint32_t>(TSK_REASON_TIMEOUT);
}

void FiberTask::post_wakeup() {
    ReadyQueue *q = background ? tsk_background_queue() : tsk_foreground_queue();
    q->Put(&wakeup_);
}

void FiberTask::Wake(uint32_t r) {
    uint32_t d = post(r);
    if (!d) return;
    awaited_delivered_.store(d);
    post_wakeup();
}

void FiberTask::WakeRun(uint32_t r) {
    uint32_t d = post(r);
    if (!d) return;
    awaited_delivered_.store(d);
    // Running at once is only possible from a scheduler, not from inside a fiber.
    Fiber *sched = tsk_scheduler_fiber();
    if (sched && fiber_current() == sched)
        Run();
    else
        post_wakeup();
}

void FiberTask::Yield() {
    awaited_delivered_.store(0);
    switch_out();
}

void FiberTask::Run() {
    last_dispatch = tsk_clock_ms();
    for (;;) {
        Task *prev = tsk_current();
        tsk_set_current(this);
        fiber_switch(fiber_);
        tsk_set_current(prev);
        uint32_t m = awaited_delivered_.load();
        if (m == 0) {  // yielded
            post_wakeup();
            return;
        }
        // Publish the awaited mask only now that the fiber's context is saved:
        // a Wake that came earlier left its reason pending and is consumed here.
        uint32_t w = event.load();
        bool again = false;
        for (;;) {
            uint32_t got = w & m;
            if (got) {
                if (event.compare_exchange_weak(w, (w & 0xFFFF) & ~got)) {
                    awaited_delivered_.store(got);
                    again = true;
                    break;
                }
                continue;
            }
            if (event.compare_exchange_weak(w, (w & 0xFFFF) | (m << 16))) break;
        }
        if (!again) return;  // from here on another thread may run this task
    }
}

uint64_t FiberTask::CpuMs() {
    // The running fiber is charged its current slice as well; a fiber that
    // is switched out was charged up to its switch.
    if (tsk_current() == this) {
        const uint64_t now = tsk_process_cpu_ms();
        cpu_total_ += now - cpu_last_;
        cpu_last_ = now;
    }
    return cpu_total_;
}

Task *tsk_create_task(TaskEntry entry, uintptr_t argument, uint32_t stack_size, const char *name) {
    if (tsk_thread_mode()) return tsk_create_thread_task(entry, argument, stack_size, name);
    FiberTask *t = new FiberTask(entry, argument, stack_size, name);
    if (!t->made()) {
        delete t;
        return nullptr;
    }
    return t;
}

int tsk_task_done(Task *task) {
    if (!task->finished_.load()) return 0;
    if (task->thread_task) return 1;
    return (task->Awaited() & TSK_REASON_START) ? 1 : 0;
}
