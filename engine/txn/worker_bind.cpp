// Worker attach and bind.
#include "engine/txn/worker_bind.h"

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/txn/worker_context.h"
#include "utils/tasking/task.h"

bool wrk_attach_database(Database *db, uint32_t allowed_states) {
    WorkerContext *w = wrk_current();
    if (!w || !db) return false;
    int state = db->State();
    // The range test comes first because shifting by a negative count or by 32 or more is
    // undefined. State 3 passes only if allowed_states has bit 3 (value 8). A nested attach takes
    // this test too, so it fails once the state is no longer allowed.
    if (state < 0 || state > 31 || !(allowed_states & (1u << state))) return false;
    if (w->database) {
        if (w->database != db) return false;
        ++w->database_depth;
        return true;
    }
    db->AddRef();
    w->database = db;
    w->database_depth = 1;
    wrk_attach_access(w, &db->access);
    return true;
}

void wrk_detach_database() {
    WorkerContext *w = wrk_current();
    if (!w || !w->database) return;
    // Only the outermost detach goes on; wrk_end_request sets the depth to 1 first to drop all
    // nesting at once.
    if (--w->database_depth > 0) return;
    Database *db = w->database;
    // The access record is embedded in the database, so it is given up while the reference still
    // keeps db alive.
    wrk_detach_access(w);
    w->database = nullptr;
    db->Release();
}

Database *wrk_current_database() {
    WorkerContext *w = wrk_current();
    return w ? w->database : nullptr;
}

size_t wrk_current_database_heap_piece() {
    Database *db = wrk_current_database();
    return db ? db->largest_heap_piece : 0;
}

namespace {

// Charges the connection (or the parent of a parallel-plan worker
// connection) with the task's processor time since the binding.
void charge_processor_time(Connection *c, uint64_t now_ms) {
    Connection *target = c->parallel_parent ? c->parallel_parent : c;
    // A clock behind the binding counts as 0 instead of wrapping: bound at 380, now 500 charges
    // 120; now 300 charges nothing.
    uint64_t used = now_ms > c->cpu_at_bind_ms ? now_ms - c->cpu_at_bind_ms : 0;
    // Atomic, since several connections can charge one parent.
    __atomic_add_fetch(&target->cpu_used_ms, used, __ATOMIC_RELAXED);
    c->cpu_at_bind_ms = now_ms;
}

}  // namespace

Connection *wrk_bind_connection(WorkerContext *w, Connection *c) {
    Connection *previous = w->connection;
    uint64_t now_ms = w->task ? w->task->CpuMs() : 0;
    // Must precede the new start time below: when c is also the previous connection, its elapsed
    // time would otherwise be lost.
    if (previous) charge_processor_time(previous, now_ms);
    if (previous && previous->worker == w) previous->worker = nullptr;
    if (c) c->cpu_at_bind_ms = now_ms;
    w->connection = c;
    w->connection_number = c ? c->number : 0;
    w->wait.owner = c ? &c->lock_owner : nullptr;
    if (c) c->worker = w;
    // Binding arms the request time-out for the connection; unbinding
    // disarms it and forgets a time-out that came.
    if (c)
        wrk_arm_request_timeout(w, c);
    else
        wrk_disarm_request_timeout(w);
    if (a_request_context *ctx = ctx_current()) {
        ctx->connection = c;
        if (ctx->request) ctx->request->connection = c;
    }
    return previous;
}
