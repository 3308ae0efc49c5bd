// The checkpoint gate of a database: connections take shared holds on it
// around work that a checkpoint must not cut in two (a rollback to a
// savepoint, the commit-time flush), and a checkpoint enters it exclusively.
// A checkpoint is admitted only when no other connection holds the gate; a
// shared request waits while a checkpoint runs. Waiters are served in the
// order they came after an ordinary release, so a stream of shared holders
// cannot starve a waiting checkpoint: once one waits, later shared requests
// queue behind it. Ending a checkpoint may hand the gate over to the
// checkpointing connection as a shared hold (it becomes the owner until its
// holds drop to 0), and then every waiter that passes is admitted.
//
// Everything is done under the gate's light lock except the waits; a worker
// never sleeps holding it. A wait ended by anything but the gate (a cancel,
// a request for exclusive access) answers 0 and leaves nothing queued.
#pragma once
#include <stdint.h>

#include <atomic>

#include "utils/tasking/light_lock.h"

class Connection;
struct WorkerContext;

// Internal error reported when a checkpoint starts while another connection
// runs a backup.
enum : uint32_t { CKPT_GATE_ERR_BACKUP_ACTIVE = 103300 };

// What the gate asks of a database that keeps its pages in an extension of
// the page store: whether the extension takes the checkpoint for this
// connection, and the re-arming of the automatic checkpoint model when it
// declines.
class CheckpointGateExtension {
public:
    virtual ~CheckpointGateExtension() = default;
    virtual bool TakesCheckpoint(Connection *connection) = 0;
    virtual void ResetAutomaticCheckpoint() = 0;
};

class CheckpointGate {
public:
    CheckpointGate() = default;
    CheckpointGate(const CheckpointGate &) = delete;
    CheckpointGate &operator=(const CheckpointGate &) = delete;

    // On the current worker for its connection: 1 when admitted, 0 when the
    // wait was ended by something other than the gate.
    int Enter(Connection *connection, bool exclusive);
    int Hold(Connection *connection) { return Enter(connection, false); }
    // Drops count holds of the connection.
    void Release(Connection *connection, uint32_t count);
    void ReleaseAll(Connection *connection);
    void ReleaseOne(Connection *connection);
    // Ends a running checkpoint (optionally handing the gate over to the
    // connection as one shared hold); without one, ReleaseOne.
    void EndCheckpoint(Connection *connection, bool hand_over);
    // Enters exclusively and counts the checkpoint: 1 when the caller runs
    // it, 0 when it may not (the entry failed, or the extension declined).
    int BeginCheckpoint(Connection *connection);

    void set_backup_connection(Connection *c);
    void set_extension(CheckpointGateExtension *e) { extension_ = e; }

    // Readings for tests and reports (taken under the lock).
    uint32_t holds();
    uint32_t checkpoints_in_progress();
    Connection *owner();
    uint32_t waiting();
    uint32_t checkpoint_count() const { return checkpoint_count_.load(); }

private:
    struct Waiter {
        WorkerContext *worker;
        Connection *connection;
        bool exclusive;
        bool granted;
        Waiter *next;  // ring: the newest's next is the oldest
    };
    bool admits(Connection *c, bool exclusive) const;
    void grant(Connection *c, bool exclusive);
    void enqueue(Waiter *w, bool front);
    void unlink(Waiter *w);
    void wake(bool every);

    LightLock lock_ = 0;
    Waiter *waiters_ = nullptr;  // newest waiter
    Connection *owner_ = nullptr;
    uint32_t holds_ = 0;
    uint32_t checkpoints_ = 0;
    Connection *backup_connection_ = nullptr;
    std::atomic<uint32_t> checkpoint_count_{0};
    CheckpointGateExtension *extension_ = nullptr;
};
