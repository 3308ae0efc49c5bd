// Database access and exclusive access. The server lock guards the
// exclusive owners, the shared-section count and the exclusive-wait queue;
// the worker list has its own lock. Waiters for an exclusive owner sleep on
// a plain task queue (a cancel does not end such a wait: the owner always
// leaves), and every leave wakes the whole queue to re-check.
#include "engine/txn/worker_access.h"

#include <vector>

#include "engine/request/request_context.h"
#include "engine/txn/worker_context.h"
#include "engine/values/db_stream.h"
#include "utils/tasking/task.h"

namespace {

LightLock g_srv_lock = 0;
TaskQueue g_excl_queue = nullptr;
TaskQueue g_row_writer_queue = nullptr;  // exclusive requesters waiting for row writers
WorkerContext *volatile g_engine_owner = nullptr;
uint32_t g_shared_sections = 0;
uint32_t g_exclusive_owners = 0;

LightLock g_list_lock = 0;
WorkerContext *g_workers = nullptr;
uint32_t g_worker_count = 0;
uint32_t g_sequence = 0;

WorkerContext *load_owner(WorkerContext *volatile const &p) { return __atomic_load_n(&p, __ATOMIC_ACQUIRE); }

bool blocked_by(WorkerContext *w, DbAccess *rec) {
    WorkerContext *e = load_owner(g_engine_owner);
    if (e && e != w) return true;
    WorkerContext *o = rec ? load_owner(rec->owner) : nullptr;
    return o && o != w;
}

// Caller holds the server lock.
void wait_while_blocked(WorkerContext *w, DbAccess *rec) {
    while (blocked_by(w, rec)) tsk_wait_on_queue(&g_excl_queue, &g_srv_lock);
}

void take_own(WorkerContext *w) {
    WorkerAccessState &a = w->access;
    if (!a.activity_held) {
        tsk_lock(&a.activity_lock);
        a.activity_held = 1;
    }
    if (a.access && !a.access_held) {
        tsk_lock(&a.access_locks[a.access->slot]);
        a.access_held = 1;
    }
}

void give_own(WorkerContext *w) {
    WorkerAccessState &a = w->access;
    if (a.access_held) {
        tsk_unlock(&a.access_locks[a.access->slot]);
        a.access_held = 0;
    }
    if (a.activity_held) {
        tsk_unlock(&a.activity_lock);
        a.activity_held = 0;
    }
}

// Posts the exclusive-access bit to workers of rec (all workers when rec is
// null) that sleep with it in their mask, so lock waits end with 521.
// The workers other than self, read under the list lock. Nobody blocks on
// a worker's lock while holding the list lock. The list cannot change while
// the snapshot is used: workers join and leave only inside an engine-wide
// exclusive access, which excludes database-wide ones and other engine-wide
// ones, and whose owner is the only one that changes the list.
std::vector<WorkerContext *> others(WorkerContext *self) {
    std::vector<WorkerContext *> v;
    tsk_lock(&g_list_lock);
    v.reserve(g_worker_count);
    for (WorkerContext *x = g_workers; x; x = x->access.next_worker)
        if (x != self) v.push_back(x);
    tsk_unlock(&g_list_lock);
    return v;
}

void interrupt_sleepers(WorkerContext *self, DbAccess *rec) {
    // Only sleepers that hold a lock the owner is about to take are disturbed:
    // the activity lock (engine-wide) or the access lock of rec. Those fields
    // change only while their worker runs, so they are stable while it sleeps.
    for (WorkerContext *x : others(self)) {
        tsk_lock(&x->wait.flag_lock);
        bool holds = rec ? (x->access.access == rec && x->access.access_held) : x->access.activity_held;
        bool sleeps = holds && (x->wait.waited & WRK_BIT_EXCLUSIVE) != 0;
        tsk_unlock(&x->wait.flag_lock);
        if (sleeps) wrk_post_bits(x, WRK_BIT_EXCLUSIVE);
    }
}

}  // namespace

void wrk_context_link(WorkerContext *w) {
    wrk_begin_engine_exclusive(w);
    tsk_lock(&g_list_lock);
    w->access.sequence = ++g_sequence;
    w->access.next_worker = g_workers;
    g_workers = w;
    w->access.listed = 1;
    ++g_worker_count;
    tsk_unlock(&g_list_lock);
    wrk_end_engine_exclusive(w);
}

void wrk_context_unlink(WorkerContext *w) {
    if (!w->access.listed) return;
    wrk_detach_access(w);
    wrk_begin_engine_exclusive(w);
    tsk_lock(&g_list_lock);
    for (WorkerContext **p = &g_workers; *p; p = &(*p)->access.next_worker) {
        if (*p == w) {
            *p = w->access.next_worker;
            break;
        }
    }
    w->access.listed = 0;
    --g_worker_count;
    tsk_unlock(&g_list_lock);
    wrk_end_engine_exclusive(w);
}

uint32_t wrk_worker_count() {
    tsk_lock(&g_list_lock);
    uint32_t n = g_worker_count;
    tsk_unlock(&g_list_lock);
    return n;
}

void wrk_for_each_worker(bool (*fn)(WorkerContext *, void *), void *arg) {
    tsk_lock(&g_list_lock);
    for (WorkerContext *x = g_workers; x; x = x->access.next_worker)
        if (!fn(x, arg)) break;
    tsk_unlock(&g_list_lock);
}

void wrk_attach_access(WorkerContext *w, DbAccess *rec) {
    WorkerAccessState &a = w->access;
    if (a.access == rec && a.access_held) return;
    // Nothing of ours is held while we wait: an exclusive section ended
    // before any database was attached (a database's recovery) leaves the
    // activity lock taken, and an engine-wide owner waiting for that lock
    // would never leave.
    wrk_detach_access(w);
    tsk_lock(&g_srv_lock);
    wait_while_blocked(w, rec);
    tsk_unlock(&g_srv_lock);
    a.access = rec;
    // An exclusive access that begins right now takes our access lock first:
    // then we wait for it here, at a point where we hold nothing it needs.
    take_own(w);
}

void wrk_detach_access(WorkerContext *w) {
    give_own(w);
    w->access.access = nullptr;
}

void wrk_begin_exclusive(WorkerContext *w, int reason) {
    WorkerAccessState &a = w->access;
    if (a.exclusive_count++ > 0) return;
    w->wait.exclusive = 1;
    DbAccess *rec = a.access;
    give_own(w);
    tsk_lock(&g_srv_lock);
    while (blocked_by(w, rec) || (rec && load_owner(rec->owner))) tsk_wait_on_queue(&g_excl_queue, &g_srv_lock);
    ++g_exclusive_owners;
    if (rec) {
        rec->reason = reason;
        __atomic_store_n(&rec->owner, w, __ATOMIC_RELEASE);
    }
    tsk_unlock(&g_srv_lock);
    if (rec) {
        interrupt_sleepers(w, rec);
        // Every worker's access lock for this database; ours is taken below.
        tsk_lock(&g_list_lock);
        a.sequence_snapshot = g_sequence;
        tsk_unlock(&g_list_lock);
        for (WorkerContext *x : others(w)) tsk_lock(&x->access.access_locks[rec->slot]);
        // Row writers let through an exclusive access that carries a reason
        // finish their row first: give their locks back until none is left.
        for (;;) {
            tsk_lock(&g_srv_lock);
            bool writers = rec->reason != 0 && rec->row_writers != 0;
            tsk_unlock(&g_srv_lock);
            if (!writers) break;
            for (WorkerContext *x : others(w))
                if (x->access.sequence <= a.sequence_snapshot) tsk_unlock(&x->access.access_locks[rec->slot]);
            tsk_lock(&g_srv_lock);
            while (rec->row_writers != 0) tsk_wait_on_queue(&g_row_writer_queue, &g_srv_lock);
            tsk_unlock(&g_srv_lock);
            for (WorkerContext *x : others(w))
                if (x->access.sequence <= a.sequence_snapshot) tsk_lock(&x->access.access_locks[rec->slot]);
        }
    }
    take_own(w);
}

void wrk_end_exclusive(WorkerContext *w) {
    WorkerAccessState &a = w->access;
    if (a.exclusive_count == 0 || --a.exclusive_count > 0) return;
    w->wait.exclusive = 0;
    DbAccess *rec = a.access;
    if (rec) {
        for (WorkerContext *x : others(w))
            if (x->access.sequence <= a.sequence_snapshot) tsk_unlock(&x->access.access_locks[rec->slot]);
    }
    tsk_lock(&g_srv_lock);
    --g_exclusive_owners;
    if (rec) {
        __atomic_store_n(&rec->owner, static_cast<WorkerContext *>(nullptr), __ATOMIC_RELEASE);
        rec->reason = 0;
    }
    tsk_wake_all(&g_excl_queue);
    tsk_unlock(&g_srv_lock);
}

void wrk_begin_engine_exclusive(WorkerContext *w) {
    WorkerAccessState &a = w->access;
    if (a.engine_exclusive_count++ > 0) return;
    ++a.exclusive_count;
    w->wait.exclusive = 1;
    bool had_activity = a.activity_held;
    if (had_activity) {
        tsk_unlock(&a.activity_lock);
        a.activity_held = 0;
    }
    tsk_lock(&g_srv_lock);
    // Database-wide owners are waited out too: the two kinds never overlap,
    // so the worker list stays fixed under a database-wide owner.
    while (load_owner(g_engine_owner) || g_shared_sections || g_exclusive_owners)
        tsk_wait_on_queue(&g_excl_queue, &g_srv_lock);
    __atomic_store_n(&g_engine_owner, w, __ATOMIC_RELEASE);
    tsk_unlock(&g_srv_lock);
    interrupt_sleepers(w, nullptr);
    tsk_lock(&g_list_lock);
    a.sequence_snapshot = g_sequence;
    tsk_unlock(&g_list_lock);
    for (WorkerContext *x : others(w)) tsk_lock(&x->access.activity_lock);
    if (had_activity) {
        tsk_lock(&a.activity_lock);
        a.activity_held = 1;
    }
}

void wrk_end_engine_exclusive(WorkerContext *w) {
    WorkerAccessState &a = w->access;
    if (a.engine_exclusive_count == 0 || --a.engine_exclusive_count > 0) return;
    if (--a.exclusive_count == 0) w->wait.exclusive = 0;
    for (WorkerContext *x : others(w))
        if (x->access.sequence <= a.sequence_snapshot) tsk_unlock(&x->access.activity_lock);
    tsk_lock(&g_srv_lock);
    __atomic_store_n(&g_engine_owner, static_cast<WorkerContext *>(nullptr), __ATOMIC_RELEASE);
    tsk_wake_all(&g_excl_queue);
    tsk_unlock(&g_srv_lock);
}

void wrk_begin_shared_section(WorkerContext *w) {
    WorkerAccessState &a = w->access;
    if (a.shared_count++ > 0) return;
    bool had_activity = a.activity_held;
    if (had_activity) {
        tsk_unlock(&a.activity_lock);
        a.activity_held = 0;
    }
    tsk_lock(&g_srv_lock);
    while (load_owner(g_engine_owner) && load_owner(g_engine_owner) != w) tsk_wait_on_queue(&g_excl_queue, &g_srv_lock);
    ++g_shared_sections;
    tsk_unlock(&g_srv_lock);
    if (had_activity) {
        tsk_lock(&a.activity_lock);
        a.activity_held = 1;
    }
}

void wrk_end_shared_section(WorkerContext *w) {
    WorkerAccessState &a = w->access;
    if (a.shared_count == 0 || --a.shared_count > 0) return;
    tsk_lock(&g_srv_lock);
    --g_shared_sections;
    tsk_wake_all(&g_excl_queue);
    tsk_unlock(&g_srv_lock);
}

void wrk_suspend_db_access(WorkerContext *w) {
    WorkerAccessState &a = w->access;
    if (a.exclusive_count) return;
    if (a.suspension_count++ == 0 && a.access_held) {
        tsk_unlock(&a.access_locks[a.access->slot]);
        a.access_held = 0;
    }
}

void wrk_resume_db_access(WorkerContext *w) {
    WorkerAccessState &a = w->access;
    if (a.exclusive_count || a.suspension_count == 0) return;
    if (--a.suspension_count == 0 && a.access && !a.access_held) {
        tsk_lock(&a.access_locks[a.access->slot]);
        a.access_held = 1;
    }
}

bool wrk_exclusive_pending(WorkerContext *w) { return blocked_by(w, w->access.access); }

int wrk_must_step_aside(WorkerContext *w) {
    WorkerAccessState &a = w->access;
    if (a.exclusive_count || !a.activity_held || !wrk_exclusive_pending(w)) return 0;
    DbAccess *rec = a.access;
    WorkerContext *o = rec ? load_owner(rec->owner) : nullptr;
    if (a.row_writer && o && o != w && rec->reason != 0 && !load_owner(g_engine_owner)) return 2;
    return 1;
}

bool wrk_give_way_to_exclusive(int status) {
    if (status != WRK_ST_EXCLUSIVE) return false;
    WorkerContext *w = wrk_current();
    if (!w) return false;
    const int how = wrk_must_step_aside(w);
    if (how == 2) return false;
    if (how == 1) wrk_step_aside(w);
    return true;
}

void wrk_step_aside(WorkerContext *w) {
    ++w->access.step_asides;
    DbAccess *rec = w->access.access;
    // The connection's value-string streams give up their page latches first,
    // so the exclusive owner never waits for a latch of a worker that waits
    // for it; they latch again once the access has passed.
    Connection *c = conn_current();
    yield_release_all(c);
    // A row writer is counted on the record while it steps aside, and does
    // not wait for an exclusive access that carries a reason: that access
    // lets it finish its row before it goes on.
    bool writer = w->access.row_writer && rec;
    tsk_lock(&g_srv_lock);
    if (writer) ++rec->row_writers;
    tsk_unlock(&g_srv_lock);
    give_own(w);
    tsk_lock(&g_srv_lock);
    for (;;) {
        WorkerContext *e = load_owner(g_engine_owner);
        WorkerContext *o = rec ? load_owner(rec->owner) : nullptr;
        bool engine_blocks = e && e != w;
        bool db_blocks = o && o != w && !(writer && rec->reason != 0);
        if (!engine_blocks && !db_blocks) break;
        tsk_wait_on_queue(&g_excl_queue, &g_srv_lock);
    }
    tsk_unlock(&g_srv_lock);
    take_own(w);
    if (writer) {
        tsk_lock(&g_srv_lock);
        if (--rec->row_writers == 0 && rec->reason != 0) tsk_wake_all(&g_row_writer_queue);
        tsk_unlock(&g_srv_lock);
    }
    yield_reacquire_all(c);
}

void wrk_poll(WorkerContext *w) {
    tsk_yield_if_due(w->task, 100);
    WorkerAccessState &a = w->access;
    if (a.exclusive_count || a.row_writer || w->wait.no_block) return;
    if (wrk_exclusive_pending(w)) wrk_step_aside(w);
}
