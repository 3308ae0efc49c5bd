// Worker contexts: the per-task record of a worker (its request state,
// cancel flag, request time-out, error frame and procedure stack, lock-wait
// statistics), hung off the task's task-data field.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include "engine/store/heap.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_wait.h"
#include "utils/tasking/atimer.h"
#include "utils/tasking/light_lock.h"

class Task;
class Connection;
class Database;

// Worker flags.
enum : uint32_t {
    WRK_FLAG_TIMER_ARMED = 0x02,        // the request time-out timer is armed
    WRK_FLAG_OWN_LOCK = 0x04,           // wrk_lock_own holds the activity lock
    WRK_FLAG_STARTING_DATABASE = 0x40,  // the worker runs a database's start
};

// What a worker is busy with, for the lists that show workers (0 nothing
// in particular).
enum : uint8_t { WRK_ACTIVITY_LOG_PAGE_WRITE = 6 };

// A procedure a worker runs: the run operation is the whole interface.
class Procedure {
public:
    virtual void Run() = 0;

protected:
    ~Procedure() = default;
};

// A procedure that calls a function with one argument; empty until set.
class OneArgProcedure : public Procedure {
public:
    void Set(void (*fn)(void *), void *arg) {
        fn_ = fn;
        arg_ = arg;
    }
    void Run() override {
        if (fn_) fn_(arg_);
    }

private:
    void (*fn_)(void *) = nullptr;
    void *arg_ = nullptr;
};

// The request time-out timer of a worker. Every arming takes a new
// generation; a firing that belongs to an earlier arming (the request it was
// armed for is over) leaves the worker alone.
class RequestTimeoutTimer : public ATimer {
public:
    ~RequestTimeoutTimer() override { Cancel(); }
    void OnExpire() override;
    struct WorkerContext *worker = nullptr;
    uint32_t generation = 0;  // of the arming that is due
};

struct WrkErrorFrame;
struct WrkProcStacks;

// A record of the worker's frame stack: 8 bytes on i386 (a heap piece of
// tag 1), newest first, ending at the context's inline sentinel.
struct WrkFrameRecord {
    WrkFrameRecord *next;
    void *value;
};
struct a_request_context;

// Statistics of contended lock waits (lock-wait timing, switch "zt").
struct LockWaitStats {
    uint32_t contended;        // contended acquisitions counted
    uint64_t wait_started_ms;  // clock when the running wait began
    uint64_t wait_total_ms;    // accumulated wait time
    int running;               // 1 while a wait is timed
};

struct WorkerContext {
    Task *task;            // the task the context belongs to
    LockWaitStats *stats;  // null when the worker keeps no statistics
    LockWaitStats own_stats;
    volatile int cancel;       // set by wrk_cancel; cleared by wrk_end_request
    uint32_t requests_done;    // pieces of work finished (wrk_end_request calls)
    WorkerWaitState wait;      // wake bits, queue link and lock-wait state
    WorkerAccessState access;  // database access, exclusive access, worker list
    // Binding (worker_bind.h): the database the worker is attached to and the
    // connection it works for, each null when none; worker flags.
    Database *database;
    uint32_t database_depth;  // attach nesting
    Connection *connection;
    uint32_t flags;
    uint32_t connection_number = 0;  // the bound connection's number
    uint8_t activity = 0;            // WRK_ACTIVITY_*
    // The request time-out: the timer, and the flag its firing sets (tested
    // with cancel by wrk_check_cancel). Guarded by the timer lock below.
    RequestTimeoutTimer timeout_timer;
    LightLock timeout_lock = 0;
    uint32_t timeout_generation = 0;  // the arming in force (0 none)
    volatile int timeout_pending = 0;
    // The error frame of the current request (null when none) and the stack
    // pool of wrk_call_procedure.
    WrkErrorFrame *error_frame = nullptr;
    WrkProcStacks *proc_stacks = nullptr;
    OneArgProcedure procedure;  // the context's own procedure, empty at first
    uint32_t store_word = 0;    // the page store's word (0 at each reset)
    // The frame stack: newest record first, the sentinel (next null) last.
    WrkFrameRecord frame_sentinel = {nullptr, nullptr};
    WrkFrameRecord *frame_head = &frame_sentinel;
    // Interruptible by exclusive access (set at every reset; the client
    // communication layer clears and sets it around its own waits).
    uint8_t interruptible = 1;
    // The worker's private heap, made by wrk_run_under_frame on first use
    // (0 until then); it goes back to a pool when the context is destroyed.
    a_heap_handle private_heap = 0;
    // The request context of the task (request_context.h): kept here so that
    // it follows a fiber task onto whichever thread runs it.
    a_request_context *request_context = nullptr;
};

// Attaches a new context to the task's task-data field and returns the task.
// Exhausted memory ends the process.
Task *wrk_context_create(Task *task);
// Frees the task's context and clears the task-data field.
void wrk_context_destroy(Task *task);
// Resets the context after one piece of work.
void wrk_end_request(WorkerContext *context);
// The caller holds lock: queues the current worker on queue, releases the
// lock, waits for a queue wake or for the worker's cancel, re-takes the lock.
// True on a queue wake, false on a cancel.
bool wrk_wait_queue(TaskQueue *queue, LightLock *lock);
// Dequeues and wakes every worker of the queue (caller holds its lock).
void wrk_wake_all(TaskQueue *queue);
// Asks the worker of the context to stop its current wait or request: sets
// the cancel flag and posts the cancel wake bit.
void wrk_cancel(WorkerContext *context);
// With report set: whether a cancellation of the current request is pending.
bool wrk_check_cancel(int report);
// The current task's context, or null.
WorkerContext *wrk_current();

// Binds w to the connection and attaches it to the connection's database
// (running state only): false, with nothing bound or attached, when the
// database cannot be attached. Unbind and detach undo both; a worker still
// inside exclusive access leaves it first, so no other worker stays shut out
// by a request that is over.
bool wrk_bind_and_attach(WorkerContext *w, Connection *connection);
void wrk_unbind_and_detach(WorkerContext *w);

// Arms w's request time-out for the connection: its request_timeout_s
// seconds when above 0 and the connection is an HTTP connection, has a
// client link or is a parallel-plan worker connection; any earlier arming is
// disarmed first. wrk_disarm_request_timeout disarms and clears the flag.
void wrk_arm_request_timeout(WorkerContext *w, Connection *connection);
void wrk_disarm_request_timeout(WorkerContext *w);

// The activity lock of w for its own use (flag 4): taken once, released once.
void wrk_lock_own(WorkerContext *w);
void wrk_unlock_own(WorkerContext *w);
// Sets the row-writer mark unless w is inside exclusive access; clears it.
void wrk_mark_row_writer(WorkerContext *w);
void wrk_clear_row_writer(WorkerContext *w);
// Raises the interrupt row 535 on the current request, unless the current
// connection is a parallel-plan worker connection.
void wrk_raise_interrupt();
// Posts cancel to w (bit 1, kept until taken).
void wrk_set_cancel_pending(WorkerContext *w);

// The frame stack: push records value in a new 8-byte record; pop frees
// the newest record and answers its value (null when the stack is empty);
// top answers it without popping. The reset empties the stack.
void wrk_frame_push(WorkerContext *w, void *value);
void *wrk_frame_pop(WorkerContext *w);
void *wrk_frame_top(const WorkerContext *w);
uint32_t wrk_frame_depth(const WorkerContext *w);

// Sets or clears the interruptible flag (every reset sets it again).
void wrk_set_interruptible(WorkerContext *w, bool on);

// Makes w's private heap on first use (reusing one a destroyed context gave
// back) and answers it.
a_heap_handle wrk_private_heap(WorkerContext *w);

// Runs p under an error frame when w has none: an error raised inside
// (wrk_longjmp_error, req_unwind) comes back here as its status. With a
// frame already set, p runs under it. Answers 0 when p returned. The
// worker's private heap is made on first use and is the current heap while
// p runs; when the engine leaves the running state while the heap is made,
// p does not run (answers 0).
int wrk_run_under_frame(WorkerContext *w, Procedure *p);
// Leaves one level of exclusive access when w is inside one, then unwinds to
// w's error frame (clearing it) with the status; returns when w has none.
void wrk_longjmp_error(WorkerContext *w, int status);
// Runs p on a fresh stack of its own, so deep recursion inside it starts
// with the whole stack; a nested call gets another stack, and returns to its
// caller with the caller's stack untouched. An error raised inside unwinds
// on p's stack to this call and is raised again here.
void wrk_call_procedure(WorkerContext *w, Procedure *p);
// Usable bytes of each procedure stack.
uint32_t wrk_procedure_stack_bytes();

// One line "WRKR:..." describing w (sequence, database, connection, task,
// exclusive, engine-wide exclusive and shared-section counts, suspensions,
// row-writer, left-running and no-block flags) to out.
void wrk_print(WorkerContext *w, FILE *out);
