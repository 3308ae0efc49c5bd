// Database access and exclusive access through the worker contexts. Every
// worker holds, while attached to a database, its own activity lock and its
// own access lock for that database. Holding every other worker's access
// lock for a database is database-wide exclusive access; holding every other
// worker's activity lock is engine-wide exclusive access. A worker waits for
// an exclusive owner only after giving up its own locks, so an exclusive
// requester that takes everyone's locks cannot deadlock with it.
// Lock order: the server lock, the worker-list lock, then workers' locks.
#pragma once
#include <stdint.h>

#include "utils/tasking/light_lock.h"

struct WorkerContext;

enum { WRK_MAX_DATABASES = 256 };

// One per database (slot 0..255) and one engine-wide.
struct DbAccess {
    LightLock lock = 0;
    uint32_t slot = 0;                        // database slot: selects the access lock
    int reason = 0;                           // exclusive reason code
    uint32_t row_writers = 0;                 // row-writer workers let through
    WorkerContext *volatile owner = nullptr;  // exclusive owner
};

// Access fields embedded in the worker context.
struct WorkerAccessState {
    uint32_t sequence = 0;  // engine-wide creation order, 1 for the first
    WorkerContext *next_worker = nullptr;
    int listed = 0;
    LightLock activity_lock = 0;
    int activity_held = 0;
    LightLock access_locks[WRK_MAX_DATABASES] = {};
    int access_held = 0;
    DbAccess *access = nullptr;  // record in use (attached database), or null
    uint32_t sequence_snapshot = 0;
    uint32_t exclusive_count = 0;  // database-wide and engine-wide nesting together
    uint32_t engine_exclusive_count = 0;
    uint32_t shared_count = 0;
    uint32_t suspension_count = 0;
    int row_writer = 0;
    uint32_t step_asides = 0;  // times the worker stepped aside (diagnostics)
};

// Joins the worker list (inside an engine-wide exclusive access) and takes a
// sequence number; leaves it. Called by wrk_context_create / _destroy.
void wrk_context_link(WorkerContext *w);
void wrk_context_unlink(WorkerContext *w);
uint32_t wrk_worker_count();
// Calls fn for each worker of the list (newest first, so sequence numbers
// fall) under the list lock until fn answers false. fn must not block.
void wrk_for_each_worker(bool (*fn)(WorkerContext *w, void *arg), void *arg);

// Waits out exclusive owners of rec and of the engine, then takes the
// worker's activity and access locks and remembers rec.
void wrk_attach_access(WorkerContext *w, DbAccess *rec);
void wrk_detach_access(WorkerContext *w);

void wrk_begin_exclusive(WorkerContext *w, int reason);
void wrk_end_exclusive(WorkerContext *w);
void wrk_begin_engine_exclusive(WorkerContext *w);
void wrk_end_engine_exclusive(WorkerContext *w);
void wrk_begin_shared_section(WorkerContext *w);
void wrk_end_shared_section(WorkerContext *w);
// Outside exclusive access: the first suspension gives up the access lock,
// the last resume takes it back.
void wrk_suspend_db_access(WorkerContext *w);
void wrk_resume_db_access(WorkerContext *w);

// Safe point: yields when 100 ms have passed since the last yield, then
// steps aside for a pending exclusive access (not inside exclusive access,
// not as a row writer or while no-block).
void wrk_poll(WorkerContext *w);
// Gives up the access and activity locks until the pending exclusive access
// of the worker's database and of the engine are over, then retakes them.
void wrk_step_aside(WorkerContext *w);
// Whether an exclusive access that w must step aside for is pending.
bool wrk_exclusive_pending(WorkerContext *w);
// For a wait with the exclusive-access bit: 0 nothing to do; 1 the worker
// holds locks a pending exclusive access needs and must step aside; 2 it is
// a row writer let through an exclusive access that carries a reason.
int wrk_must_step_aside(WorkerContext *w);
// After a lock wait answered status: when the wait was ended because
// exclusive access was asked for (521), the current worker steps aside if it
// must and the caller asks for its lock again (true); false when the status
// is the answer (granted, a failure, or 521 to a row writer an access with a
// reason lets through). For callers that hold no latch.
bool wrk_give_way_to_exclusive(int status);
