// The page sender of a mirrored database's transaction log: a small
// periodic internal request that forces the partly filled log page out at a
// fixed interval, so that the mirroring partner receives it even when no
// commit forces it. Its timer queues it on a worker; a run on a running
// database whose log is open for appending holds a reference on the
// database, attaches the worker to it, flushes the log and arms the timer
// again. A database that is not running, or whose log is not open, leaves
// the timer unarmed.
#pragma once
#include <stdint.h>

#include <atomic>

#include "engine/request/internal_item.h"
#include "utils/tasking/atimer.h"

class Database;
class RedoLog;
class LogPageSender;

class LogPageTimer : public ATimer {
public:
    explicit LogPageTimer(LogPageSender *sender) : sender_(sender) {}
    ~LogPageTimer() override { Cancel(); }
    // Queues the sender unless a run of it is queued or running.
    void OnExpire() override;

private:
    LogPageSender *sender_;
};

class LogPageSender : public RQInternalBaseItem {
public:
    // Arms the timer for interval_seconds (the mirroring page-send interval).
    LogPageSender(Database *db, RedoLog *log, uint32_t interval_seconds);
    ~LogPageSender() override;
    void Execute() override;
    void Done() override;
    const char *Name() override { return "log page sender"; }

    uint32_t flushes() const { return flushes_.load(); }
    bool queued() const { return queued_.load() != 0; }

private:
    friend class LogPageTimer;
    void Queue();

    Database *database_;
    RedoLog *log_;
    uint32_t interval_ms_;
    LogPageTimer timer_;
    std::atomic<int> queued_{0};
    std::atomic<uint32_t> flushes_{0};
};
