// Tasks: the unit every piece of engine work runs as. A task is a thread
// task (ThrTask, a pthread of its own) or a fiber task (FiberTask, run by the
// soak threads); which one is fixed for the process at start-up. Every wait
// is Task::Wait with a mask of reason bits and every hand-over Task::Wake
// with reason bits. The event word is the only state shared between waker and
// waiter and changes only by compare-and-swap: a reason posted while nobody
// awaits it stays pending and is consumed by the next wait that asks for it,
// so a wake-up is never lost. Each task has a 16-bit id (its task-table
// index) that lock words store instead of pointers; ids are never reused.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "utils/tasking/deferral.h"

struct Fiber;

// Reason bits (low 16 bits of the event word; several may be awaited at once).
enum TaskReason : uint32_t {
    TSK_REASON_LOCK = 1,           // light lock granted or released
    TSK_REASON_QUEUE = 2,          // woken from a wait queue
    TSK_REASON_SYNC_IO = 4,        // synchronous I/O completed
    TSK_REASON_TIMEOUT = 8,        // a timed wait ran out
    TSK_REASON_WORK = 16,          // an idle worker received work
    TSK_REASON_START = 32,         // first run of a fiber; general worker signal
    TSK_REASON_RWLOCK = 64,        // read/write lock released
    TSK_REASON_CANCEL = 128,       // the worker's request was cancelled
    TSK_REASON_DEFERRED_IO = 512,  // deferred I/O completed
};

typedef void (*TaskEntry)(uintptr_t argument);

class Task {
public:
    // Event word: low 16 bits pending reasons, high 16 bits the awaited mask
    // (nonzero only while a wait is registered).
    std::atomic<uint32_t> event{0};
    void *task_data = nullptr;                 // the worker context, owned by the worker layer
    uint16_t id = 0;                           // 1..65535, 0 = no task
    uint16_t held_lock_count = 0;              // read/write lock holds
    uint32_t futile_wake_count = 0;            // light-lock bookkeeping
    std::atomic<Task *> lock_waiter{nullptr};  // next older waiter of the light lock awaited
    Task *queue_link = nullptr;                // ring link in a wait queue (guarded by its light lock)
    std::atomic<Task *> rw_waiter{nullptr};    // next waiter of a read/write lock
    uintptr_t entry_stack = 0;                 // address of a local of the first frame
    uint32_t stack_size = 0;
    std::atomic<uint64_t> deadline{0};  // timed wait of a fiber task (read by the timeout scan)
    char *name = nullptr;
    Task *next = nullptr;  // task list link
    TaskEntry entry = nullptr;
    uintptr_t argument = 0;
    uint32_t background = 0;   // fiber wake-ups go to the background ready queue
    uint32_t thread_task = 0;  // 1 ThrTask, 0 FiberTask
    uint32_t bypass = 0;       // shared rw-lock requests may pass queued waiters
    uint64_t last_dispatch = 0;
    std::atomic<int> finished_{0};  // the entry has returned

    virtual ~Task();
    // Returns the reasons of mask delivered. Only the task itself calls it.
    virtual uint32_t Wait(uint32_t mask) = 0;
    // Absolute clock deadline; the reasons delivered, or TSK_REASON_TIMEOUT.
    virtual uint32_t TimedWait(uint32_t mask, uint64_t deadline) = 0;
    // Consumes and returns the pending reasons of mask (0 if none).
    virtual uint32_t TryConsume(uint32_t mask);
    virtual void Wake(uint32_t reasons) = 0;
    virtual void WakeRun(uint32_t reasons) = 0;
    virtual void Yield() = 0;
    virtual uint64_t CpuMs();

    // True when Wait/TimedWait would not block for one of mask (for tests and diagnostics).
    uint32_t Pending() const { return event.load() & 0xFFFF; }
    uint32_t Awaited() const { return event.load() >> 16; }

protected:
    Task(TaskEntry entry, uintptr_t argument, uint32_t stack_size, int thread_task, const char *name);
    // The word update shared by Wake and WakeRun: returns the reasons delivered
    // (r & awaited, clearing the awaited mask) or 0 when r was left pending.
    uint32_t post(uint32_t r);

    friend int tsk_task_table_add(Task *);
};

class ThrTask : public Task {
public:
    // Adopts the calling thread (no entry): the current-task key is set to it.
    explicit ThrTask(uint32_t stack_size, const char *name = nullptr);
    ThrTask(TaskEntry entry, uintptr_t argument, uint32_t stack_size, const char *name);
    ~ThrTask() override;
    uint32_t Wait(uint32_t mask) override;
    uint32_t TimedWait(uint32_t mask, uint64_t deadline) override;
    void Wake(uint32_t reasons) override;
    void WakeRun(uint32_t reasons) override { Wake(reasons); }
    void Yield() override;
    uint64_t CpuMs() override;

    pthread_t thread = 0;  // 0 until the thread exists

private:
    // Takes the awaited events already present (answers them) or, when none
    // are, records the mask as awaited (answers 0), in one atomic step.
    uint32_t claim_or_arm(uint32_t mask);
    uint32_t block();  // waits for the signal of a delivered wake-up
    static void *thread_main(void *self);
    friend ThrTask *tsk_create_thread_task(TaskEntry, uintptr_t, uint32_t, const char *);

    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    int signalled_ = 0;
    uint32_t delivered_ = 0;
    uint64_t cpu_last_ = 0, cpu_total_ = 0;
};

class FiberTask : public Task {
public:
    FiberTask(TaskEntry entry, uintptr_t argument, uint32_t stack_size, const char *name);
    ~FiberTask() override;
    uint32_t Wait(uint32_t mask) override;
    uint32_t TimedWait(uint32_t mask, uint64_t deadline) override;
    void Wake(uint32_t reasons) override;
    void WakeRun(uint32_t reasons) override;
    void Yield() override;
    uint64_t CpuMs() override;

    // Runs the fiber on the calling soak thread until it waits or yields.
    void Run();
    bool made() const { return fiber_ != nullptr; }
    // The fiber the task resumes: a task that moved its work onto another
    // fiber of its own names that one while the work runs there. Answers the
    // previous one.
    Fiber *ExchangeFiber(Fiber *fiber) {
        Fiber *previous = fiber_;
        fiber_ = fiber;
        return previous;
    }

private:
    static void trampoline(FiberTask *self);
    void switch_out();
    void post_wakeup();

    Fiber *fiber_ = nullptr;
    std::atomic<uint32_t> awaited_delivered_{TSK_REASON_START};
    DeferredWakeup wakeup_;
    uint64_t cpu_last_ = 0, cpu_total_ = 0;
};

// Creation. Null when the thread or fiber cannot be made.
ThrTask *tsk_create_thread_task(TaskEntry entry, uintptr_t argument, uint32_t stack_size, const char *name);
Task *tsk_create_task(TaskEntry entry, uintptr_t argument, uint32_t stack_size, const char *name);

// The running task of the calling thread, or null (threads the task system did not make).
Task *tsk_current();
// The running task, adopting the calling thread as a thread task the first time
// a thread that is not a task needs one (asynchronous-I/O workers, foreign threads).
Task *tsk_current_or_adopt();
void tsk_set_current(Task *task);

// Task table: id -> task without a lock (readers), additions under its mutex.
int tsk_task_table_add(Task *task);  // the new id, or 0 when ids are used up
Task *tsk_task_by_id(uint16_t id);
void tsk_task_table_presize(uint32_t n);
uint32_t tsk_task_table_capacity();
// The current array of the table and its capacity. The array stays readable
// for the process's life (a growth copies it and keeps the old one), so a
// reader may walk it without the mutex; entries added later may be missing.
Task *const *tsk_task_table_items(uint32_t *capacity);

// Walks the task list under its mutex.
void tsk_for_each_task(void (*fn)(Task *, void *), void *arg);

uint32_t tsk_stack_remaining(Task *task);
uint64_t tsk_yield_if_due(Task *task, uint64_t ms);
void tsk_set_background(Task *task, uint32_t flag);

// Process user + system time in milliseconds.
uint64_t tsk_process_cpu_ms();
