// Deadlock and all-blocked reports. Both run under the lock-graph lock, so
// every blocker, waiter list and database owner list they walk is fixed for
// the walk; the entries carry copies of the connections' texts, so nothing
// they hold points into a connection once the lock is released.
#include "engine/txn/deadlock_report.h"

#include "engine/txn/worker_context.h"

namespace {

int g_stay_deadlock = 0;

DeadlockReportEntry entry_for(WorkerContext *p, WorkerContext *victim) {
    DeadlockReportEntry e;
    WrkLockOwner *c = p->wait.owner;
    if (c) {
        e.connection = c->number;
        if (c->facts) c->facts->Describe(&e);
    }
    e.blocker = p->wait.blocker_number;
    e.key = p->wait.waited_key;
    e.victim = p == victim ? 1 : 0;
    return e;
}

DeadlockLogSink *log_of(WorkerContext *w) {
    WrkLockOwner *c = w->wait.owner;
    return c && c->report_db ? c->report_db->log : nullptr;
}

}  // namespace

void wrk_report_db_join(WrkReportDb *db, WrkLockOwner *c) {
    c->report_db = db;
    c->next_in_db = db->owners;
    db->owners = c;
}

void wrk_report_db_leave(WrkLockOwner *c) {
    WrkReportDb *db = c->report_db;
    if (!db) return;
    for (WrkLockOwner **p = &db->owners; *p; p = &(*p)->next_in_db) {
        if (*p == c) {
            *p = c->next_in_db;
            break;
        }
    }
    c->next_in_db = nullptr;
    c->report_db = nullptr;
}

void wrk_report_db_set_log(WrkReportDb *db, DeadlockLogSink *log) {
    tsk_lock(wrk_graph_lock());
    db->log = log;
    tsk_unlock(wrk_graph_lock());
}

void wrk_report_deadlock(WorkerContext *w, WorkerContext *victim, const std::vector<WorkerContext *> &cycle,
                         DeadlockReport *out) {
    out->log = log_of(w);
    if (!out->log) return;
    for (WorkerContext *p : cycle) {
        out->entries.push_back(entry_for(p, victim));
        out->entries.back().first_of_cycle = out->entries.size() == 1 ? 1 : 0;
    }
}

void wrk_report_all_blocked(WorkerContext *w, DeadlockReport *out) {
    out->log = log_of(w);
    if (!out->log) return;
    // A blocked worker is on exactly one waiter list: its blocker's. The
    // database's connections are the only blockers its workers can have.
    for (WrkLockOwner *c = w->wait.owner->report_db->owners; c; c = c->next_in_db) {
        for (WorkerContext *p = c->waiters; p; p = p->wait.waiter_link) {
            out->entries.push_back(entry_for(p, w));
            out->entries.back().first_of_cycle = out->entries.size() == 1 ? 1 : 0;
        }
    }
}

void deadlock_report_flush(DeadlockReport *r) {
    if (!r->log) return;
    for (const DeadlockReportEntry &e : r->entries) r->log->Append(e);
    r->entries.clear();
}

void wrk_set_stay_deadlock(int on) { __atomic_store_n(&g_stay_deadlock, on ? 1 : 0, __ATOMIC_RELAXED); }
int wrk_stay_deadlock() { return __atomic_load_n(&g_stay_deadlock, __ATOMIC_RELAXED); }
