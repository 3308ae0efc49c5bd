// The database cleaner: every 20 seconds a worker runs the database's timed
// cleaning pass (Database::Clean, 1.75 s) for an internal connection of its
// own. One per database, made with the database. The timer is armed only
// after a run, so at most one run per database is queued or running.
#pragma once
#include <stdint.h>

#include <atomic>

#include "engine/request/internal_item.h"
#include "utils/tasking/atimer.h"

class Database;
class DbCleaner;

enum : uint32_t { DBC_DELAY_MS = 20000, DBC_BUDGET_MS = 1750 };

class DbCleanerTimer : public ATimer {
public:
    explicit DbCleanerTimer(DbCleaner *cleaner) : cleaner_(cleaner) {}
    ~DbCleanerTimer() override { Cancel(); }
    // Queues the cleaner unless it is queued or running.
    void OnExpire() override;

private:
    DbCleaner *cleaner_;
};

class DbCleaner : public RQInternalBaseItem {
public:
    explicit DbCleaner(Database *db) : database(db), timer(this) {}
    ~DbCleaner() override { timer.Cancel(); }
    // Attaches to the running database (else stays idle until dbc_start),
    // counts itself running, Run, wakes the stop's waiters when the count
    // falls to 0, detaches and arms the timer with the delay Run answers.
    void Execute() override;
    // Clears the queued mark and drops the database reference the queueing took.
    void Done() override;
    // The pass itself on an internal connection (none: nothing is done);
    // answers the delay until the next run.
    uint32_t Run();
    const char *Name() override { return "database cleaner"; }
    // Queues a run unless one is queued or running (the queued run holds a
    // database reference); true when queued.
    bool Queue();

    Database *database;
    DbCleanerTimer timer;
    // The time between runs (20 s; tests run the cleaner on a shorter one).
    uint32_t delay_ms = DBC_DELAY_MS;
    std::atomic<int> queued{0};
    std::atomic<uint32_t> runs{0};    // runs that attached
    std::atomic<uint32_t> passes{0};  // passes that ran on a connection
};

// Arms the cleaner's timer for its delay (20 s) unless the database's mode flag 0x2 is
// set or it is stopping (states 2 and 3).
void dbc_start(Database *db);
// Cancels the timer (waiting for a firing in progress), for good, and waits
// until no run is queued or running.
void dbc_stop(Database *db);
// Waits until no cleaner runs for the database.
void dbc_wait_idle(Database *db);
