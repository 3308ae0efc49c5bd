// The image backup job: the pages of a database's files copied in parallel
// into the target files of an image backup. Reader threads read runs of
// pages through the page store's backup reads into buffers of a shared
// pool and push them onto the page queue; writer threads pop them and
// write each run at its page position into its file's target. A timer
// (BackupPerformanceMonitor) watches the throughput and may add a writer.
//
// Files lying on one physical device form a device group; device groups
// are dealt to reader groups, each with its own list of work items (the
// dbspace files 1-12 first, then the main file, then the transaction log).
// The transaction log, and the main file, are held back: their reader,
// having reached the file's end, waits until every other file (for the main
// file: but the log) is finished, then reads what the file gained meanwhile.
// So the dbspaces finish first, the main file next and the log last, and
// the copied log reaches past every page change the other copies hold.
//
// States of a job: planned (groups, pool, work items) -> running (readers
// and a writer started, the monitor armed) -> readers done (the queue's
// input closed) -> writers done -> reported; aborted from any of them
// (abort flag, queue and pool closed, waiters woken).
//
// Client mode (file_mode 0: a backup a client drives through requests of
// its own): no writer runs and no file is written; the request handler
// takes the runs off the queue (NextRun) and gives each buffer back
// (GiveBack); the last reader to end closes the queue's input, so NextRun
// answers false once every run was taken. The connection holds such a job
// (Connection::backup_job) and the end of its backup frees it, stopping
// its readers first.
// The first reader error and the first writer error are set once, by a
// compare-and-swap from -1; statistics are atomic additions.
#pragma once
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/log/backup_buffers.h"
#include "engine/request/internal_item.h"
#include "engine/store/backup_reads.h"
#include "utils/tasking/atimer.h"
#include "utils/tasking/light_lock.h"
#include "utils/unix/os_file.h"

class Database;
class IDatabaseFile;
class BackupJob;
struct BackupDeviceGroup;

enum : int32_t {
    BACKUP_NO_ERROR = -1,
    BACKUP_READER_NO_CONNECTION = -2,  // entry 685
    BACKUP_READER_NO_DATABASE = -3,    // entry 704
};

enum : uint32_t {
    BACKUP_FILE_TRANSACTION_LOG = 13,
    BACKUP_MAX_READERS = 16,
    BACKUP_MONITOR_INTERVAL_MS = 15000,
};

// One copied file: its source, its target and its progress.
struct BackupFileTarget {
    IDatabaseFile *source = nullptr;  // null for the transaction log
    OSFile file{};
    uint32_t planned_pages = 0;
    std::atomic<uint32_t> page_reached{0};  // the page after the last read
    std::string path;
    uint32_t stream_limit = 1;  // the parallel reads the source's device takes
    uint32_t pieces = 1;
    std::atomic<uint32_t> pieces_left{1};
    std::atomic<uint32_t> done{0};
    uint32_t index = 0;
    BackupDeviceGroup *group = nullptr;
    BackupFileTarget *next_in_group = nullptr;
    bool opened = false;
    BackupReadState read_state;  // this file's reads (the main header, page 5)
};

// The files of one physical device (-1: the device is unknown).
struct BackupDeviceGroup {
    int64_t device = -1;
    uint32_t files = 0;  // bit set of file indexes
    uint32_t stream_limit = 1;
    uint32_t file_count = 0;
    BackupFileTarget *first = nullptr;
};

// A run of one file to copy: pages [first, end), end 0 to the file's end.
struct BackupWorkItem {
    uint32_t file = 0, first = 0, end = 0;
    BackupWorkItem *next = nullptr;
};

struct BackupReaderGroup {
    uint32_t readers = 1;
    uint32_t files = 0;
    std::vector<BackupDeviceGroup *> devices;
    std::atomic<BackupWorkItem *> head{nullptr};
    BackupWorkItem *tail = nullptr;
    uint32_t count = 0;
};

// A body run as an internal request of its own on one of the server's
// workers, attached to the job's database by the body itself (what it
// raises stays with its request). The worker's context exists already, so
// starting one takes no engine-wide exclusive access.
class BackupJobThread : public RQInternalBaseItem {
public:
    BackupJobThread() = default;
    // Queued to the workers: runs when one is free.
    bool Start(const char *name);
    // True once the body has returned, or when it was never started.
    bool IsDone() const { return done_.load() != 0; }
    void Execute() override { Body(); }
    void Done() override { done_.store(1); }
    const char *Name() override { return name_; }

protected:
    virtual void Body() = 0;

private:
    std::atomic<int> done_{1};
    const char *name_ = "backup";
};

// One reader: pops the work items of its group until none is left.
class ReadThreadTask : public BackupJobThread {
public:
    ReadThreadTask(BackupJob *job, BackupReaderGroup *group) : job_(job), group_(group) {}

protected:
    void Body() override;

private:
    // Copies one item; false when the reader must stop.
    bool CopyItem(const BackupWorkItem &item);
    // Reads one run of file from page into a buffer and queues it. *end when
    // the file's current end was reached (nothing queued then, or for the
    // log the page being filled, queued only when final).
    bool ReadRun(BackupFileTarget *t, uint32_t *page, uint32_t limit, bool final, bool *end);
    // Waits until the files the held-back file waits for are finished.
    bool WaitForOthers(BackupFileTarget *t, uint32_t *page);
    BackupJob *job_;
    BackupReaderGroup *group_;
};

// One writer: writes the queued runs into their targets.
class BackupDBFileWriter : public BackupJobThread {
public:
    explicit BackupDBFileWriter(BackupJob *job) : job_(job) {}

protected:
    void Body() override;

private:
    BackupJob *job_;
};

// What the monitor saw over one interval.
struct BackupMonitorSample {
    bool readers_running = false;
    double throughput = 0;  // bytes popped per second
    double read_rate = 0, write_rate = 0;
    double average_depth = 0;  // queue entries seen per pop
    bool pool_can_grow = false;
};
// The monitor's state between firings.
struct BackupMonitorState {
    uint32_t firings = 0;
    double best = 0, last = 0;
    bool just_added = false;
    bool given_up = false;  // an added writer did not pay: none is added again
    uint32_t writers_added = 0;
};
// One firing's decision: true to add a writer (state updated either way).
bool backup_monitor_decide(BackupMonitorState *state, const BackupMonitorSample &sample);

// The throughput timer of a job, armed every 15 s while AUTO TUNE WRITERS
// is on.
class BackupPerformanceMonitor : public ATimer {
public:
    explicit BackupPerformanceMonitor(BackupJob *job);
    ~BackupPerformanceMonitor() override;
    void OnExpire() override;
    const BackupMonitorState &state() const { return state_; }

private:
    BackupJob *job_;
    BackupMonitorState state_;
    uint64_t last_read_us_ = 0, last_written_pages_ = 0, last_read_pages_ = 0, last_write_us_ = 0;
};

class BackupJob {
public:
    explicit BackupJob(Database *db);
    ~BackupJob();
    BackupJob(const BackupJob &) = delete;
    BackupJob &operator=(const BackupJob &) = delete;

    // Settings (before Run or StartClient).
    uint32_t no_copy = 0, recover = 0, auto_tune_writers = 1, max_block_pages = 0, max_readers = 0;
    // 1: an image backup into files (Run); 0: client mode (StartClient),
    // with client_block_pages pages per buffer (0: 64).
    uint32_t file_mode = 1, client_block_pages = 0;
    // The main header as the backup began and where the main file's page 5
    // is kept (both page size), for the main file's reads.
    uint8_t *main_header = nullptr;
    uint8_t *info_page = nullptr;
    // When set (page size), the main file's page 0 as read lands here and
    // the copy gets a zeroed page 0 meanwhile: the caller writes the header
    // last, once every other page is durable, so a copy cut short by a
    // crash is no database file and never starts as if whole.
    uint8_t *held_header = nullptr;

    // A target for file index (13: the transaction log, source null) of
    // pages pages at path; the caller opens its file. Files of one device
    // share a device group.
    BackupFileTarget *AddTarget(uint32_t index, IDatabaseFile *source, uint32_t pages, const std::string &path);
    BackupFileTarget *target(uint32_t index) const { return index < 14 ? targets_[index] : nullptr; }

    // Plans, runs the readers and writers and waits for them (the statement's
    // worker waits with its database access suspended). False with the
    // error raised: 5372 (ERR_BACKUP_DIRECTORY with the target path) for a
    // failed read or write, 685 / 704 when a reader cannot run, 535 on a
    // cancel, 5076 (out of memory) when no buffers or threads can be had.
    bool Run();
    // Client mode: plans and starts the readers (false with the error
    // raised, nothing left running); NextRun waits for the next run (false
    // once the readers ended and every run was taken, or on an abort), with
    // the caller's database access given up while it waits; GiveBack
    // returns a run's buffer; FinishClient waits for the readers and
    // reports as Run does.
    bool StartClient();
    bool NextRun(BackupRun *run);
    void GiveBack(uint8_t *buffer);
    bool FinishClient();
    // Groups, buffers and work items (also for the tests of the planning).
    bool Plan();
    void Abort();

    // The planning's outcome.
    uint32_t reader_count() const { return reader_count_; }
    uint32_t reader_group_count() const { return uint32_t(reader_groups_.size()); }
    uint32_t device_group_count() const { return uint32_t(device_groups_.size()); }
    uint32_t pages_per_buffer() const { return pages_per_buffer_; }
    uint32_t buffer_count() const { return pool_ ? pool_->buffer_count() : 0; }
    const BackupReaderGroup *reader_group(uint32_t i) const { return reader_groups_[i]; }
    uint32_t writer_count() const { return uint32_t(writers_.size()); }

    // Statistics (monitor, tests).
    std::atomic<uint64_t> read_us{0}, write_us{0}, pages_read{0}, pages_written{0};

private:
    friend class ReadThreadTask;
    friend class BackupDBFileWriter;
    friend class BackupPerformanceMonitor;
    bool stopping() const {
        return abort_.load() || reader_error_.load() != BACKUP_NO_ERROR || writer_error_.load() != BACKUP_NO_ERROR;
    }
    void SetReaderError(int32_t e);
    void SetWriterError(int32_t e);
    void FileFinished(uint32_t index);
    void ReaderEnded();
    bool AddWriter();
    bool WaitForReaders();
    void PrepareTargets();
    bool StartReaders();
    void WaitForThreads(std::vector<BackupJobThread *> &threads);
    bool Report();

    Database *db_;
    uint32_t page_size_;
    BackupFileTarget *targets_[14] = {};
    std::vector<BackupDeviceGroup *> device_groups_;
    std::vector<BackupReaderGroup *> reader_groups_;
    std::vector<BackupWorkItem *> items_;
    std::vector<BackupJobThread *> readers_, writers_;
    BackupBufferPool *pool_ = nullptr;
    BackupPageQueue *queue_ = nullptr;
    BackupPerformanceMonitor *monitor_ = nullptr;
    uint32_t reader_count_ = 0, pages_per_buffer_ = 0;
    uint32_t largest_file_pages_ = 0;
    std::atomic<uint32_t> pending_files_{0};
    std::atomic<uint32_t> readers_running_{0};
    std::atomic<int32_t> reader_error_{BACKUP_NO_ERROR}, writer_error_{BACKUP_NO_ERROR};
    std::atomic<uint32_t> abort_{0};
};
