// Automatic checkpoints: each running database decides by itself when to
// take a checkpoint, balancing the longest time between checkpoints
// (checkpoint_time) against the longest time a recovery may take
// (recovery_time). Its DbAutoCkpt runs on a worker every 2 s (every 75 ms
// while it writes pages ahead of the checkpoint): it samples the recovery
// I/O estimate and the dirty page count, smooths their rates, estimates the
// time left until a checkpoint is needed, writes some dirty pages ahead and
// takes the checkpoint when it is due. The timer is armed by the end of each
// checkpoint and rests 8 s after one.
//
// The recovery I/O estimate is the page store's count of the database
// (DbFileDatabase::recovery_ios: pages that became dirty and dirty pages
// written since the last checkpoint). The options are read after each
// checkpoint's rest, once per checkpoint interval.
//
// Each run publishes the database counters IOToRecover, CheckpointUrgency
// and RecoveryUrgency, and counts its runs (IdleCheck), its checkpoints
// (IdleChkpt) and the seconds they took (IdleChkTime). With the debug flag
// "AutoCkpt" it prints a trace line at most every 5 s.
#pragma once
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "engine/request/internal_item.h"
#include "utils/tasking/atimer.h"

class Database;

// The decision model (pure: the clock and the counts are given).
class AutoCheckpointModel {
public:
    AutoCheckpointModel();
    // The options in minutes (0: the defaults, 60 and 2); a recovery time
    // above the checkpoint time is cut to it.
    void SetOptions(uint32_t checkpoint_minutes, uint32_t recovery_minutes);
    // Within the 8 s rest after the last checkpoint.
    bool Resting(uint64_t now) const;
    // At the end of every checkpoint: the recovery model starts again.
    void Reset(uint64_t now);
    // After Reset: the dirty sample and the write rate start again.
    void Rearm(uint64_t now, uint32_t dirty_pages);

    struct Decision {
        bool checkpoint = false;     // take the checkpoint now
        uint32_t pages = 0;          // dirty pages to write ahead now
        uint32_t delay_ms = 2000;    // until the next run (before writing)
        uint32_t elapsed_ms = 0;     // since the last checkpoint
        uint32_t remaining_ms = 0;   // until a checkpoint is needed
        uint32_t percent = 0;        // of the interval gone
        bool evaluated = false;      // false inside the 8 s rest
    };
    Decision Evaluate(uint64_t now, uint32_t recovery_ios, uint32_t dirty_pages, uint32_t cache_pages);
    // The write pacer's question: the recovery I/O rate takes this sample,
    // then the time until a checkpoint is needed (ms) is answered, with the
    // time since the last one in elapsed_ms.
    uint32_t TimeToCheckpoint(uint64_t now, uint32_t recovery_ios, uint32_t *elapsed_ms);
    // The urgencies in percent.
    uint32_t RecoveryUrgency(uint32_t recovery_ios) const;
    uint32_t CheckpointUrgency(uint64_t now) const;
    uint32_t recovery_time_ms() const { return recovery_time_; }
    uint32_t checkpoint_time_ms() const { return checkpoint_time_; }
    double io_rate() const { return io_rate_; }
    // The I/O rate with twice its deviation: the rate the model plans for.
    double pessimistic_io_rate() const { return io_rate_ + 2 * io_deviation_; }
    double io_time() const { return io_time_; }
    uint64_t last_checkpoint() const { return last_checkpoint_; }
    double write_rate() const { return write_rate_; }

private:
    void SampleIo(uint64_t now, uint32_t recovery_ios);
    // The time left until a checkpoint is needed, after elapsed ms since
    // the last one with recovery_ios estimated: the checkpoint time, cut
    // short when the planned I/O rate reaches the recovery bound first.
    double Remaining(double elapsed, double recovery_ios) const;

    uint32_t io_sample_ = 0;
    uint64_t io_sample_time_ = 0;
    double io_rate_ = 0, io_deviation_ = 0;
    uint32_t dirty_sample_ = 0;
    uint64_t dirty_sample_time_ = 0;
    double dirty_rate_ = 0, dirty_deviation_ = 0;
    uint32_t recovery_time_ = 120000, checkpoint_time_ = 3600000;
    double io_time_ = 10.0;
    double write_rate_ = 0;
    uint64_t last_checkpoint_ = 0;
};

class DbAutoCkpt;

class DbAutoCkptTimer final : public ATimer {
public:
    explicit DbAutoCkptTimer(DbAutoCkpt *owner) : owner_(owner) {}
    ~DbAutoCkptTimer() override { Cancel(); }
    void OnExpire() override;

private:
    DbAutoCkpt *owner_;
};

// Database counters the automatic checkpoint keeps.
enum : int {
    DBC_IDLE_CHECK = 1,
    DBC_IDLE_CHKPT = 3,
    DBC_IDLE_CHK_TIME = 4,
    DBC_IO_TO_RECOVER = 17,
    DBC_CHECKPOINT_URGENCY = 18,
    DBC_RECOVERY_URGENCY = 19,
};

class DbAutoCkpt final : public RQInternalBaseItem {
public:
    explicit DbAutoCkpt(Database *db);
    ~DbAutoCkpt() override;
    void Execute() override;
    void Done() override { queued_.store(0); }
    const char *Name() override { return "automatic checkpoint"; }

    // At the start of every checkpoint's core: the recovery model and the
    // recovery I/O count start again, and the options are read again.
    void Reset();
    // At the end of every checkpoint: IOToRecover published, the time of
    // an own checkpoint counted, the dirty sample and write rate started
    // again and the timer armed (unless the database is read-only or
    // stopping).
    void Rearm();
    bool IsOwnCheckpoint() const { return own_.load(); }
    // The database options checkpoint_time and recovery_time in minutes
    // (0: their defaults), read at the next evaluation after a checkpoint.
    void SetOptions(uint32_t checkpoint_minutes, uint32_t recovery_minutes);
    // Cancels the timer and waits for a queued run.
    void Stop();
    void Queue();
    AutoCheckpointModel &model() { return model_; }
    uint32_t checkpoints_taken() const { return taken_.load(); }
    // The checkpoint step, on a worker attached to the database: the
    // database's checkpoint on an internal connection of its own, counted
    // as this object's (its cache flush runs outside exclusive access).
    // The delay until the next run: 2000 ms, or 60000 after a failure.
    uint32_t TakeCheckpoint();
    // The checkpoint's write pacer, before each batch: the time left until
    // the next checkpoint is needed (its budget for the remaining writes).
    // The recovery I/O rate is sampled, IOToRecover published and a trace
    // line printed as the runs print theirs. TimeToCheckpointAt takes the
    // clock from its caller.
    uint32_t TimeToCheckpoint();
    uint32_t TimeToCheckpointAt(uint64_t now);
    // After each batch of the pacer: the pages it wrote are no recovery
    // work (the estimate goes down by them, never below 0).
    void PagesFlushed(uint32_t pages);
    uint32_t pacer_asks() const { return pacer_asks_.load(); }

private:
    // Under model_lock_.
    void Trace(uint64_t now, uint32_t elapsed_ms, uint32_t remaining_ms, uint32_t recovery_ios, uint32_t dirty);

    Database *db_;
    AutoCheckpointModel model_;
    DbAutoCkptTimer timer_;
    std::atomic<int> queued_{0};
    std::atomic<bool> own_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<uint32_t> taken_{0};
    std::atomic<uint32_t> checkpoint_minutes_{0}, recovery_minutes_{0};
    std::atomic<bool> options_read_{false};
    // The model and the trace time: the runs, the pacer of a checkpoint
    // (on another worker) and the checkpoint's reset and rearm.
    std::mutex model_lock_;
    uint64_t last_trace_ = 0;
    uint32_t write_position_ = 0;
    std::atomic<uint32_t> pacer_asks_{0};
};

// The database's automatic checkpoint: made when it starts (after its
// first checkpoint), stopped and deleted when it stops.
void auto_checkpoint_start(Database *db);
void auto_checkpoint_stop(Database *db);
// Called at the start of every checkpoint's core and at its end.
void auto_checkpoint_reset(Database *db);
void auto_checkpoint_rearm(Database *db);
// The database's object (none while automatic checkpoints are off).
DbAutoCkpt *auto_checkpoint_of(Database *db);
// The database options checkpoint_time and recovery_time (minutes; 0 their
// defaults of 60 and 2) for the database's automatic checkpoint.
void auto_checkpoint_set_options(Database *db, uint32_t checkpoint_minutes, uint32_t recovery_minutes);
// The checkpoint now running was started by the automatic checkpoint.
bool auto_checkpoint_is_own(Database *db);
// Whether databases started from now on checkpoint automatically (on by
// default).
void auto_checkpoint_set_enabled(bool on);
