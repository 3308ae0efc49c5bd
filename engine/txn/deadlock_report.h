// Reports of lock waits that cannot end by themselves: a deadlock cycle found
// by a lock wait's search (one record per worker on the cycle, in cycle order
// starting at the searcher's blocker and ending with the searcher's own
// connection) and the all-blocked state (one record per blocked worker of the
// database). Records are gathered under the lock-graph lock, with the
// connections' texts copied, and handed to the database's deadlock log after
// that lock is released, so the log may latch pages.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/txn/worker_wait.h"

struct DeadlockReportEntry {
    int first_of_cycle = 0;
    uint32_t connection = 0;  // the blocked worker's connection number
    uint32_t blocker = 0;     // its blocker's connection number
    std::string user;
    std::string statement;
    uint64_t lock_table_id = 0;  // the table a row scan of the connection was locking in
    WrkLockKey key{0, 0};        // the waited key
    int victim = 0;
    uint32_t uncommitted = 0;  // the connection's uncommitted operations
};

// The deadlock log of a database (kept by the log code); Append runs without
// any lock of the lock graph held.
class DeadlockLogSink {
public:
    virtual void Append(const DeadlockReportEntry &e) = 0;

protected:
    ~DeadlockLogSink() = default;
};

// What a connection tells the reports about itself. Describe runs under the
// lock-graph lock: it copies, never blocks.
class WrkOwnerFacts {
public:
    virtual void Describe(DeadlockReportEntry *e) const = 0;

protected:
    ~WrkOwnerFacts() = default;
};

// Per database: its lock owner connections (linked through
// WrkLockOwner::next_in_db under the lock-graph lock) and its log.
struct WrkReportDb {
    WrkLockOwner *owners = nullptr;
    DeadlockLogSink *volatile log = nullptr;  // null: no deadlock log kept
};

// Under the lock-graph lock: links / unlinks a connection of the database.
void wrk_report_db_join(WrkReportDb *db, WrkLockOwner *c);
void wrk_report_db_leave(WrkLockOwner *c);
void wrk_report_db_set_log(WrkReportDb *db, DeadlockLogSink *log);

// Records gathered for one report, appended by deadlock_report_flush.
struct DeadlockReport {
    DeadlockLogSink *log = nullptr;
    std::vector<DeadlockReportEntry> entries;
};

// Under the lock-graph lock. cycle: the workers of the cycle as found by the
// search from w (the last one a worker of w's connection).
void wrk_report_deadlock(WorkerContext *w, WorkerContext *victim, const std::vector<WorkerContext *> &cycle,
                         DeadlockReport *out);
void wrk_report_all_blocked(WorkerContext *w, DeadlockReport *out);
// Without the lock-graph lock: appends the gathered records to the log.
void deadlock_report_flush(DeadlockReport *r);
// Debug flag "StayDeadlock": a victim found is reported but not woken.
void wrk_set_stay_deadlock(int on);
int wrk_stay_deadlock();
