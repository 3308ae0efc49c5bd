// Worker contexts: the per-task record of a worker (its request state,
// cancel flag and lock-wait statistics), hung off the task's task-data field.
// This is the slice the task system needs; request, connection and error
// frame fields join it as the request layer grows.
#pragma once
#include <stdint.h>

#include "engine/txn/worker_access.h"
#include "engine/txn/worker_wait.h"
#include "utils/tasking/light_lock.h"

class Task;
class Connection;
class Database;

// Worker flags.
enum : uint32_t {
    WRK_FLAG_STARTING_DATABASE = 0x40,  // the worker runs a database's start
};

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
