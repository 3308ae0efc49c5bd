// Worker waits: wake bits posted to a worker, which sleeps until a bit it
// waits for arrives; worker wait queues; the running-worker count; and the
// lock wait of a worker blocked by another connection's row or table lock,
// with the deadlock search that picks a victim. Blocker fields, waiter lists
// and blocked-worker lists change only under the lock-graph lock, so the
// graph never changes during a search. Posting never sleeps.
#pragma once
#include <stdint.h>

#include "utils/tasking/light_lock.h"

struct WorkerContext;
struct WrkReportDb;
class WrkOwnerFacts;

// Wake bits (16-bit).
enum : uint16_t {
    WRK_BIT_CANCEL = 1,       // stays posted until taken
    WRK_BIT_EXCLUSIVE = 2,    // exclusive access asked for
    WRK_BIT_ALL_BLOCKED = 4,  // every worker is blocked
    WRK_BIT_QUEUE = 8,        // queue wake
    WRK_BIT_LOCK_END = 16,    // lock wait ended; status in the worker
    WRK_BIT_EVENT = 32,       // I/O completion
    WRK_BIT_TIMER = 64,       // timer expired
};

// Lock and wait statuses: entries of the SQL error table.
enum : int {
    WRK_ST_GRANTED = 715,      // granted or retry (SQLCODE 0)
    WRK_ST_BLOCKED = 520,      // blocked, must wait (-504)
    WRK_ST_EXCLUSIVE = 521,    // wait ended for exclusive access (-503)
    WRK_ST_ALL_BLOCKED = 527,  // all workers blocked (-307)
    WRK_ST_DEADLOCK = 528,     // chosen as deadlock victim (-306)
    WRK_ST_INTERRUPTED = 535,  // interrupted (-299)
    WRK_ST_NOT_GRANTED = 591,  // lock not granted or time-out (-210)
};

// The two-word key of a row or table lock.
struct WrkLockKey {
    uint32_t table;
    uint32_t row;
    bool operator==(const WrkLockKey &o) const { return table == o.table && row == o.row; }
};

// The lock-wait fields of a lock owner connection. The connection record
// embeds one; the lock code names connections by it.
struct WrkLockOwner {
    uint32_t number = 0;                       // connection number (non-zero)
    WorkerContext *waiters = nullptr;          // workers it blocks, newest first
    WorkerContext *blocked_workers = nullptr;  // its own workers in a lock wait that were searched from
    uint32_t blocker_number = 0;               // connection that blocks it (0 = none)
    int blocking = 1;                          // blocking option: 0 = fail a conflict at once
    uint64_t blocking_timeout_ms = 0;          // 0 = no time-out
    int holds_off_checkpoint = 0;              // holds the checkpoint-exclusion lock shared
    uint32_t deadlocks_reported = 0;           // deadlocks reported with this connection on the cycle
    WrkReportDb *report_db = nullptr;          // its database's reports (deadlock_report.h), or null
    WrkLockOwner *next_in_db = nullptr;        // next connection of that database
    const WrkOwnerFacts *facts = nullptr;      // user and statement for reports, or null
};

// Wait state embedded in the worker context.
struct WorkerWaitState {
    LightLock flag_lock = 0;  // guards waited, posted, wake_queue
    uint16_t waited = 0;      // bits slept for; 0 when not sleeping
    uint16_t posted = 0;
    TaskQueue wake_queue = nullptr;
    WorkerContext *queue_link = nullptr;  // link in a worker wait queue
    int queue_priority = 0;
    int on_queue = 0;
    WrkLockOwner *owner = nullptr;    // the worker's own lock owner connection
    WrkLockOwner *blocker = nullptr;  // connection that blocks it
    uint32_t blocker_number = 0;
    WrkLockKey waited_key{0, 0};
    int status = WRK_ST_GRANTED;            // lock-wait status
    WorkerContext *waiter_link = nullptr;   // next in blocker's waiter list
    WorkerContext *blocked_link = nullptr;  // next in own connection's blocked list
    int on_blocked_list = 0;
    int left_running = 0;  // left the running count
    int no_block = 0;      // holds a table-definition reference: never sleep on a lock
    int exclusive = 0;     // inside exclusive access
};

// Posts bits to the worker; wakes it when they meet its waited mask.
void wrk_post_bits(WorkerContext *w, uint16_t bits);
// The current worker waits for mask (plus cancel); returns the bits that came.
uint16_t wrk_wait_mask(uint16_t mask);
// The same; bit 64 is posted to the worker itself at the clock deadline
// (task clock milliseconds) when nothing else came first.
uint16_t wrk_wait_mask_until(uint16_t mask, uint64_t deadline);
uint16_t wrk_wait_bits(uint16_t mask);
void wrk_post_cancel(WorkerContext *w);
// The I/O wake bit (32) of socket transfers. wrk_wait_io: the current worker
// w waits for it at most about a second and answers the bits that came (32),
// or 0 when none came yet, so the caller can look for a cancel between
// waits (a pending cancel does not end the wait). wrk_post_io posts it.
uint16_t wrk_wait_io(WorkerContext *w, int flags);
void wrk_post_io(WorkerContext *w);
// Takes (clears) a posted cancel bit; true when it was set.
bool wrk_take_cancel_pending(WorkerContext *w);

// Running-worker count: starts at the number of request workers.
void wrk_set_running_count(int32_t n);
int32_t wrk_running_count();
// leave 1: out of the count unless the worker is the last (answers 0 then);
// leave 0: back in. Answers 1 when done.
int wrk_leave_running(WorkerContext *w, int leave);

// Worker wait queue: a ring through the queue links, held by its last worker.
typedef WorkerContext *WorkerQueue;
void wrk_queue_add(WorkerQueue *q, WorkerContext *w, int priority, int first);
void wrk_queue_remove(WorkerQueue *q, WorkerContext *w);
WorkerContext *wrk_queue_pop(WorkerQueue *q);
void wrk_wake_one(WorkerQueue *q);
void wrk_wake_all(WorkerQueue *q);
// Entered with the guarding lock held, left with it held; true only when a
// queue wake came. deadline 0 = none.
bool wrk_queue_wait_mask(WorkerQueue *q, LightLock *lock, uint16_t mask, uint64_t deadline = 0);

// Worker semaphore and event over worker queues.
struct WorkerSemaphore {
    LightLock lock = 0;
    WorkerQueue queue = nullptr;
    int count = 0;
};
struct WorkerEvent {
    LightLock lock = 0;
    WorkerQueue queue = nullptr;
    int signalled = 0;
    int auto_reset = 0;  // the waiter that takes the event clears it
};
void wrk_sem_signal(WorkerSemaphore *sem);
// Waits (mask 15) while the count is 0: 0 when interrupted, else takes one unit and answers 1.
int wrk_sem_wait(WorkerSemaphore *sem);
void wrk_event_set(WorkerEvent *ev);
void wrk_event_reset(WorkerEvent *ev);
// Waits (mask 15) until signalled: 0 when interrupted, else 1.
int wrk_event_wait(WorkerEvent *ev);

// The engine-wide lock-graph lock (guards blocker fields and the lists).
LightLock *wrk_graph_lock();
// Records that w waits for key held by blocker (takes the graph lock).
void wrk_set_blocker(WorkerContext *w, WrkLockOwner *blocker, WrkLockKey key);
// Ends w's lock wait with status and posts bit 16. Caller holds the graph lock.
void wrk_end_lock_wait(WorkerContext *w, int status);
// Every worker blocked by c on key is woken with 715 (takes the graph lock).
void conn_wake_key_waiters(WrkLockOwner *c, WrkLockKey key);
// Every worker blocked by c is woken with 715 (c ends its transaction or goes).
void conn_wake_all_waiters(WrkLockOwner *c);
// The current worker waits after wrk_set_blocker; returns the lock-wait status.
int wrk_lock_wait(WorkerContext *w);
// Under the graph lock: the victim of a cycle through w's connection, or null.
WorkerContext *wrk_find_deadlock(WorkerContext *w);
// Deadlocks found (and victims woken) since start.
uint32_t wrk_deadlocks_found();
