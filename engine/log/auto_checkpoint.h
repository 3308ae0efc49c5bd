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
// The recovery I/O estimate is the pages that became dirty plus the pages of
// the database files written since the last checkpoint: each dirty page
// count and the database's page writes, sampled.
#pragma once
#include <stdint.h>

#include <atomic>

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
    // The urgencies in percent.
    uint32_t RecoveryUrgency(uint32_t recovery_ios) const;
    uint32_t CheckpointUrgency(uint64_t now) const;
    uint32_t recovery_time_ms() const { return recovery_time_; }
    uint32_t checkpoint_time_ms() const { return checkpoint_time_; }
    double io_rate() const { return io_rate_; }
    double write_rate() const { return write_rate_; }

private:
    void SampleIo(uint64_t now, uint32_t recovery_ios);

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

class DbAutoCkpt final : public RQInternalBaseItem {
public:
    explicit DbAutoCkpt(Database *db);
    ~DbAutoCkpt() override;
    void Execute() override;
    void Done() override { queued_.store(0); }
    const char *Name() override { return "automatic checkpoint"; }

    // The end of every checkpoint: the model reset and the timer armed
    // (unless the database is read-only, stopping, or automatic checkpoints
    // are off).
    void ResetAndRearm();
    bool IsOwnCheckpoint() const { return own_.load(); }
    // Cancels the timer and waits for a queued run.
    void Stop();
    void Queue();
    AutoCheckpointModel &model() { return model_; }
    uint32_t checkpoints_taken() const { return taken_.load(); }

private:
    uint32_t RecoveryIos();
    uint32_t Checkpoint();

    Database *db_;
    AutoCheckpointModel model_;
    DbAutoCkptTimer timer_;
    std::atomic<int> queued_{0};
    std::atomic<bool> own_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<uint32_t> taken_{0};
    uint32_t write_position_ = 0;
    uint32_t writes_at_checkpoint_ = 0;
};

// The database's automatic checkpoint: made when it starts (after its
// first checkpoint), stopped and deleted when it stops.
void auto_checkpoint_start(Database *db);
void auto_checkpoint_stop(Database *db);
// Called at the end of every checkpoint of the database.
void auto_checkpoint_after_checkpoint(Database *db);
// The checkpoint now running was started by the automatic checkpoint.
bool auto_checkpoint_is_own(Database *db);
// Whether databases started from now on checkpoint automatically (on by
// default).
void auto_checkpoint_set_enabled(bool on);
