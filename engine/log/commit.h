// Commit durability on the transaction log: the wait that makes a committed
// transaction durable (RedoLog::MakeDurable), shared between concurrent
// committers (group commit), and the delayed commit whose log write a timer
// performs.
//
// Group commit: a committer whose commit record is already behind the
// flushed position returns at once, reading the flushed position without a
// lock (counted in database counter 53). One
// that finds no sync running becomes the syncing committer: inside the
// append exclusion it writes every record appended so far (the full pages,
// then the partly filled page, which is sealed), notes the position written
// up to and leaves the exclusion; then it syncs both files and only then
// moves the flushed position. While that sync runs, other connections go on
// appending records, and committers wait on the sync queue until it ends:
// those it covers return (counted) without taking a lock again, the first
// of the rest syncs for all of them. The sync's state and queue have a
// light lock of their own, apart from the append exclusion's, so waiting
// committers never hold up appenders. So concurrent committers share one
// fdatasync and nobody is told
// durable before a sync that began after their bytes were written has
// ended. A forced call (checkpoints, closing the log) writes and syncs
// inside the exclusion.
//
// Delayed commit: with the delayed commits setting on, a committer that
// finds the log idle arms the delayed-commit timer (unless a delayed flush
// is pending already) and returns without waiting; when the timer fires a
// worker makes the log durable. Every write that makes the log durable
// cancels the pending delayed flush.
//
// A failed write or synchronisation is sticky in the log: MakeDurable then
// answers false for every commit not durable already, and the commit must
// be reported as failed, never as done.
#pragma once
#include <stdint.h>

#include <atomic>

#include "engine/request/internal_item.h"
#include "utils/tasking/atimer.h"

class Connection;
class RedoLog;
class UndoActions;

// Database counter of commits that found their log write already done.
enum : int { DBC_COMMITS_FOUND_DURABLE = 53 };
// A commit or rollback that was done.
enum : int { LOG_COMMIT_OK = 715 };
// The default wait of a delayed commit, in milliseconds.
enum : uint32_t { LOG_DELAYED_COMMIT_TIMEOUT_MS = 500 };

// The end of a connection's transaction (commit_work.cpp). The commit: the
// commit record, the rollback log's commit walk, the transaction's holds,
// version and locks ended, then the wait until the record is durable; 715
// only once it is (or, with delayed commits, its delayed write is armed),
// else the entry of the failure raised on the request (680 when the log
// could not be written or synced). A database without a transaction log
// takes a checkpoint after a changing commit instead. The rollback: the
// rollback log's undo walk, the rollback record, the same ends.
int conn_commit_work(Connection *c);
int conn_rollback_work(Connection *c);
// A shared hold of the connection's database's checkpoint gate, so that no
// checkpoint falls between a log record of the transaction's end or of a
// rollback and its rollback log's walk. The rollback log's buffered bytes
// go into its pages and its current page is let go first. The wait cannot
// be cancelled; a cancel that came meanwhile reaches the request
// afterwards. False (nothing held) without a database or when the task
// holds engine-wide exclusive access (no checkpoint can start then).
bool conn_hold_off_checkpoint(Connection *c);
// The undo actions installed for the connection (conn_set_undo_actions);
// null when none are.
UndoActions *conn_undo_actions(Connection *c);

// The delayed write: queued by the timer, run on a worker; it makes the log
// durable when a delayed flush is still pending.
class DelayedCommit final : public RQInternalBaseItem {
public:
    explicit DelayedCommit(RedoLog *log) : log_(log) {}
    void Execute() override;
    void Done() override { queued_.store(0); }
    const char *Name() override { return "delayed commit"; }
    // Queues the item unless it is queued or running already.
    void Queue();
    bool queued() const { return queued_.load() != 0; }

private:
    RedoLog *log_;
    std::atomic<int> queued_{0};
};

class DelayedCommitTimer final : public ATimer {
public:
    explicit DelayedCommitTimer(RedoLog *log) : item_(log) {}
    ~DelayedCommitTimer() override;
    void OnExpire() override { item_.Queue(); }
    DelayedCommit &item() { return item_; }

private:
    DelayedCommit item_;
};
