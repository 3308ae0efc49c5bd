// The image backup job (backup_job.h): targets and device groups, the
// planning of reader groups, buffers and work items, the readers, the
// writers, the throughput monitor and the statement's wait for them.
#include "engine/log/backup_job.h"

#include "engine/log/backup_devices.h"
#include "engine/log/backup_image.h"
#include "engine/log/redo_log.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/backup_copies.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/database_file.h"
#include "engine/store/fileset.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/task.h"

// After the engine's headers (see backup_image.cpp).
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace {

constexpr uint64_t kChunkBytes = 10737418240ull;  // one piece of a file: 10 GiB
// The short step for waits on threads to end; a held-back reader sleeps the longer one between its
// rounds, since it waits for whole files rather than for a thread's last moments.
constexpr uint32_t kPollMs = 10;
constexpr uint32_t kHeldBackSleepMs = 100;

// Taken from the steady clock, so a change of the wall clock cannot make a measured span negative.
// The value is good for differences alone.
uint64_t now_us() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Bytes a buffer may take: a quarter of the free memory shared by count.
// The physical memory the system can still give, in bytes: the kernel's
// estimate with the page cache it would reclaim (free pages alone shrink to
// almost nothing on a machine that has been writing files); 0 when unknown.
uint64_t available_memory() {
    // The loop stops at the first line that matches. The kernel gives the figure in kB, hence the
    // factor 1024.
    if (FILE *f = fopen("/proc/meminfo", "r")) {
        char line[128];
        unsigned long long kb = 0;
        bool found = false;
        while (!found && fgets(line, sizeof line, f)) found = sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
        fclose(f);
        if (found) return uint64_t(kb) * 1024u;
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : 0;
}

// Zero stands for unknown memory as well as for no buffers, and Plan then falls back to a cap of
// 64 pages. With 8 GiB available and 4 buffers the answer is 512 MiB.
uint64_t memory_per_buffer(uint32_t count) {
    if (count == 0) return 0;
    return available_memory() / 4 / count;
}

// The statement's worker waits in steps, stepping aside at each for an
// exclusive access.
void backup_wait_step(uint32_t ms) {
    if (WorkerContext *w = wrk_current()) {
        if (w->database) wrk_poll(w);
    }
    tsk_sleep_ms(ms);
}

}  // namespace

// ---- the job's threads ----

bool BackupJobThread::Start(const char *name) {
    // done_ is cleared before the call is queued: the body may run at once, and a later store
    // could overwrite the end it reports.
    name_ = name;
    done_.store(0);
    tsk_queue_deferred_call(this);
    return true;
}

// ---- targets and planning ----

BackupJob::BackupJob(Database *db) : db_(db), page_size_(db->page_size) {}

// The monitor goes first because its timer can still append to writers_. Threads are then stopped,
// waited for and deleted before the queue and the pool they work with.
BackupJob::~BackupJob() {
    if (monitor_) {
        monitor_->Cancel();
        delete monitor_;
    }
    bool running = readers_running_.load() != 0;
    for (BackupJobThread *t : writers_) running = running || !t->IsDone();
    // Abort comes back with no reader counted as running, so nothing is pushed after the input is
    // closed.
    if (running) {
        Abort();
        if (queue_) queue_->CloseInput();
    }
    WaitForThreads(readers_);
    WaitForThreads(writers_);
    for (BackupJobThread *t : readers_) delete t;
    for (BackupJobThread *t : writers_) delete t;
    // Runs still queued hold buffers of the pool; they go back before the pool is deleted.
    if (queue_) {
        BackupRun run;
        while (queue_->Drain(&run)) backup_buffer_give(pool_, run.buffer);
    }
    delete queue_;
    delete pool_;
    for (BackupWorkItem *i : items_) delete i;
    for (BackupReaderGroup *g : reader_groups_) delete g;
    for (BackupDeviceGroup *g : device_groups_) delete g;
    for (BackupFileTarget *&t : targets_) {
        if (!t) continue;
        if (t->opened) {
            osf_close(&t->file);
            osf_free(&t->file);
        }
        delete t;
        t = nullptr;
    }
}

// Registers one file and sorts it into the group of its physical device, which Plan later turns
// into readers; so targets are added before Plan. An index of 14 or more, or one already taken,
// gives null and changes nothing. The job owns the target and deletes it in its destructor.
BackupFileTarget *BackupJob::AddTarget(uint32_t index, IDatabaseFile *source, uint32_t pages,
                                       const std::string &path) {
    if (index >= 14 || targets_[index]) return nullptr;
    auto *t = new BackupFileTarget();
    t->source = source;
    t->planned_pages = pages;
    t->path = path;
    t->index = index;
    const char *name = source ? source->name() : nullptr;
    // A log added without a source is placed by the open log's own name.
    if (!source && index == BACKUP_FILE_TRANSACTION_LOG && db_->logs.redo_log) name = db_->logs.log_name.c_str();
    const int64_t device = backup_physical_device(name);
    BackupDeviceGroup *g = nullptr;
    for (BackupDeviceGroup *d : device_groups_)
        if (d->device == device) g = d;
    if (!g) {
        g = new BackupDeviceGroup();
        g->device = device;
        device_groups_.push_back(g);
    }
    t->group = g;
    // The newest file goes to the front of the group's list. The copying order does not depend on
    // it, as Plan queues work by its own table.
    t->next_in_group = g->first;
    g->first = t;
    g->files |= 1u << index;
    ++g->file_count;
    // A group takes the highest stream limit found among its files.
    if (t->stream_limit > g->stream_limit) g->stream_limit = t->stream_limit;
    // The bit stays set until FileFinished clears it; WaitForOthers watches this mask.
    pending_files_.fetch_or(1u << index);
    if (pages > largest_file_pages_) largest_file_pages_ = pages;
    targets_[index] = t;
    return t;
}

// Turns the targets into reader groups, buffers and work items. Steps 1 to 4 spend one budget of
// readers: first a reader for each group, then more per group, then one for each extra piece of a
// large file. With 4096-byte pages a chunk is 2621440 pages.
bool BackupJob::Plan() {
    const uint64_t chunk_pages = kChunkBytes / page_size_;
    // 1. Readers: in file mode a writer thread runs beside them.
    uint32_t limit = file_mode ? BACKUP_MAX_READERS - 1 : BACKUP_MAX_READERS;
    // A max_readers of 0 sets no limit of its own.
    if (max_readers != 0 && max_readers < limit) limit = max_readers;
    if (device_groups_.empty()) return true;
    // 2. Reader groups, the device groups dealt to them in turn.
    const uint32_t groups = limit < device_groups_.size() ? limit : uint32_t(device_groups_.size());
    for (uint32_t i = 0; i < groups; ++i) reader_groups_.push_back(new BackupReaderGroup());
    for (size_t i = 0; i < device_groups_.size(); ++i) {
        // Dealt round robin: with three device groups and two reader groups, the first and third
        // go to reader group 0 and the second to group 1.
        BackupReaderGroup *r = reader_groups_[i % groups];
        r->devices.push_back(device_groups_[i]);
        r->files |= device_groups_[i]->files;
    }
    // One reader per group is already spoken for here, which is why the next step allows left + 1.
    uint32_t left = limit - groups;
    // 3. Extra readers as far as the first device's streams and files go.
    for (BackupReaderGroup *r : reader_groups_) {
        const BackupDeviceGroup *d = r->devices[0];
        // More readers than files would find no item to take. With a stream limit of 4, three
        // files and one reader left, want is 3, cut to 2; a group that had one reader gets a
        // second and left falls to 0.
        uint32_t want = d->stream_limit < d->file_count ? d->stream_limit : d->file_count;
        if (want > left + 1) want = left + 1;
        if (want > r->readers) {
            left -= want - r->readers;
            r->readers = want;
        }
    }
    // 4. Extra pieces of files above a chunk, while readers are left.
    for (BackupReaderGroup *r : reader_groups_) {
        for (BackupDeviceGroup *d : r->devices) {
            // The streams the device can take beyond the group's own readers; each extra piece
            // uses up one of them.
            uint32_t room = d->stream_limit > r->readers ? d->stream_limit - r->readers : 0;
            if (d->stream_limit <= 1) continue;
            for (BackupFileTarget *t = d->first; t && left && room; t = t->next_in_group) {
                if (t->index == BACKUP_FILE_TRANSACTION_LOG) continue;
                // Whole chunks in the file, so a 35 GiB file asks for 3 extra pieces. If room or
                // left allows just 2, the last piece is open-ended and covers the remainder.
                uint64_t extra = uint64_t(t->planned_pages) * page_size_ / kChunkBytes;
                if (extra > room) extra = room;
                if (extra > left) extra = left;
                t->pieces += uint32_t(extra);
                room -= uint32_t(extra);
                left -= uint32_t(extra);
            }
        }
    }
    // 5. Buffers: one per reader, one more, and one for the writer.
    reader_count_ = 0;
    for (BackupReaderGroup *r : reader_groups_) {
        reader_count_ += r->readers;
        for (BackupDeviceGroup *d : r->devices)
            for (BackupFileTarget *t = d->first; t; t = t->next_in_group) reader_count_ += t->pieces - 1;
    }
    const uint32_t count = reader_count_ + 1 + (file_mode ? 1 : 0);
    uint64_t pages;
    if (file_mode) {
        // The size of one buffer in pages: the largest file and an eighth, at least 64. That lets
        // a small file fit in a single run; the memory cap below cuts it for large ones.
        pages = uint64_t(largest_file_pages_) + largest_file_pages_ / 8;
        if (pages < 64) pages = 64;
        // MAX BLOCK replaces that size and is shared among the buffers: 1000 pages over 5 buffers
        // give 200 each, and never less than one page.
        if (max_block_pages != 0) {
            pages = max_block_pages / count;
            if (pages == 0) pages = 1;
        }
    } else {
        pages = client_block_pages ? client_block_pages : 64;  // the client's block
    }
    // Caps a buffer at 1 MiB when its share of memory is larger (256 pages of 4096 bytes),
    // otherwise at the largest power of two of pages that fits. A share of 300000 bytes gives 64
    // such pages, since 128 would need 524288 bytes.
    const uint64_t memory = memory_per_buffer(count);
    uint64_t cap;
    if (memory == 0)
        cap = 64;
    else if (memory > (1u << 20))
        cap = (1u << 20) / page_size_;
    else
        for (cap = 1; cap * 2 * page_size_ <= memory;) cap *= 2;
    if (cap == 0) cap = 1;
    if (pages > cap) pages = cap;
    // A pool that could not get its full count is dropped and tried again at half the size. After
    // one page the halving gives 0, which ends the loop with no pool.
    for (; pages >= 1; pages /= 2) {
        pool_ = new BackupBufferPool(count, uint32_t(pages) * page_size_);
        if (pool_->buffer_count() == count) break;
        delete pool_;
        pool_ = nullptr;
    }
    if (!pool_) {
        err_raise(ERR_NO_MEMORY);
        return false;
    }
    // The size really obtained, which may be below the one asked for; ReadRun and the monitor
    // count in it.
    pages_per_buffer_ = uint32_t(pages);
    queue_ = new BackupPageQueue();
    // 6. Work items: files 1-12, then the main file, then the log.
    static const uint32_t order[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 13};
    // The main file and the log come last because their reader may wait for the other files to
    // finish. Queued earlier, a group's single reader would wait for items behind it in its own
    // list.
    for (BackupReaderGroup *r : reader_groups_) {
        for (uint32_t index : order) {
            BackupFileTarget *t = targets_[index];
            if (!t || !(r->files & (1u << index))) continue;
            t->pieces_left.store(t->pieces);
            for (uint32_t i = 0; i < t->pieces; ++i) {
                auto *item = new BackupWorkItem();
                item->file = index;
                item->first = uint32_t(chunk_pages * i);
                // An end of 0 marks an open piece, read until the file gives no more. With
                // 4096-byte pages and three pieces the ranges are 0 to 2621440, 2621440 to
                // 5242880, and 5242880 onwards; the end is exclusive.
                item->end = i + 1 < t->pieces ? uint32_t(chunk_pages * (i + 1)) : 0;
                // With no_copy the last piece is closed at the planned page count, so pages the
                // file gains meanwhile are left out.
                if (item->end == 0 && no_copy && index != BACKUP_FILE_TRANSACTION_LOG) item->end = t->planned_pages;
                items_.push_back(item);
                // The list is complete before a reader starts, so tail and next need no atomics;
                // just head is contended later.
                if (r->tail)
                    r->tail->next = item;
                else
                    r->head.store(item);
                r->tail = item;
                ++r->count;
            }
        }
    }
    return true;
}

// ---- errors and finishing ----

void BackupJob::SetReaderError(int32_t e) {
    // The exchange succeeds only from the no-error state, so the first error is kept. The local is
    // needed because a failed exchange writes the current value into it.
    int32_t none = BACKUP_NO_ERROR;
    reader_error_.compare_exchange_strong(none, e);
}

void BackupJob::SetWriterError(int32_t e) {
    int32_t none = BACKUP_NO_ERROR;
    writer_error_.compare_exchange_strong(none, e);
}

void BackupJob::FileFinished(uint32_t index) {
    if (BackupFileTarget *t = targets_[index]) t->done.store(1);
    pending_files_.fetch_and(~(1u << index));
}

void BackupJob::ReaderEnded() {
    // In client mode nobody else knows when the runs are all queued.
    if (readers_running_.fetch_sub(1) == 1 && !file_mode && queue_) queue_->CloseInput();
}


// Stops the job: flags it, empties the queue back into the pool, closes the pool and waits for the
// readers' count to reach zero. A reader must not call it, as it would wait for itself. Writers
// are not waited for here.
void BackupJob::Abort() {
    abort_.store(1);
    if (queue_) {
        queue_->Abort();
        BackupRun run;
        while (queue_->Drain(&run)) backup_buffer_give(pool_, run.buffer);
    }
    if (pool_) pool_->Close();
    while (readers_running_.load() != 0) backup_wait_step(kPollMs);
}

void BackupJob::WaitForThreads(std::vector<BackupJobThread *> &threads) {
    // The vector keeps its threads, so a second wait returns at once and the destructor can still
    // delete them.
    for (BackupJobThread *t : threads)
        while (!t->IsDone()) backup_wait_step(kPollMs);
}

// Called by Run and also from the monitor's timer, so writers_ may grow until the monitor is
// cancelled.
bool BackupJob::AddWriter() {
    auto *w = new BackupDBFileWriter(this);
    if (!w->Start("Backup writer")) {
        delete w;
        return false;
    }
    writers_.push_back(w);
    return true;
}

// ---- the reader ----

bool ReadThreadTask::ReadRun(BackupFileTarget *t, uint32_t *page, uint32_t limit, bool final, bool *end) {
    // Moves one buffer's worth of pages from the file to the queue and advances *page past them. A
    // limit of 0 means no upper bound. False means that the read failed, or that the pool or the
    // queue refused; *end tells that there is nothing more for now.
    BackupJob *job = job_;
    Database *db = job->db_;
    const uint32_t ps = job->page_size_;
    *end = false;
    wrk_poll(wrk_current());
    uint32_t n = job->pages_per_buffer_;
    // Shortens the run at the piece's end: from page 2621400 with a limit of 2621440, 40 pages are
    // read. At the limit itself n is 0 and the call ends before a buffer is taken.
    if (limit && limit - *page < n) n = limit - *page;
    if (n == 0) {
        *end = true;
        return true;
    }
    // From here each way out either gives the buffer back or has passed it to the queue.
    uint8_t *buffer = backup_buffer_take(job->pool_);
    if (!buffer) return false;
    const uint64_t started = now_us();
    uint32_t read = 0;
    bool got;
    if (t->index == BACKUP_FILE_TRANSACTION_LOG) {
        // To the page being filled, which ends the file: it is queued only
        // by the final read, so each log page is queued once.
        RedoLog *log = static_cast<RedoLog *>(db->logs.redo_log);
        const int answer = log->ReadPagesForBackup(*page, buffer, n * ps, false, true, false, false, &read,
                                                   conn_current(), LogConnections());
        got = answer != LOG_BACKUP_ERROR && answer != LOG_BACKUP_NOT_HELD;
        if (answer == LOG_BACKUP_NOTHING) read = 0;
        if (answer == LOG_BACKUP_HELD || answer == LOG_BACKUP_NOTHING) {
            *end = true;
            // Before the final read the pages just read are dropped and *page stays put, so a
            // later call reads them again.
            if (!final && answer == LOG_BACKUP_HELD) read = 0;
        }
    } else {
        got = backup_read_range(db, t->index, *page, buffer, n * ps, &read, &t->read_state);
        // A page changed since the backup began was saved first: its saved
        // image replaces what the file held when read.
        for (uint32_t k = 0; got && k < read / ps; ++k) {
            const uint32_t index = *page + k;
            // Left as read: page 0, the main file's info page, and pages at or past the file's
            // page count at the checkpoint.
            if (index == 0 || (t->index == 0 && index == CKPT_INFO_PAGE) || index >= t->source->checkpoint_page_count())
                continue;
            // Only the failure answer stops the run; after any other the loop goes on with the
            // next page.
            if (backup_read_page(db, t->index, index, buffer + size_t(k) * ps, false) == BACKUP_LOG_FAILED) got = false;
        }
        if (got && read == 0) *end = true;
    }
    // Time and pages are summed over the readers, so the monitor's quotient is the speed of one
    // reader while it is busy.
    job->read_us.fetch_add(now_us() - started);
    job->pages_read.fetch_add(read / ps);
    if (!got) {
        backup_buffer_give(job->pool_, buffer);
        // The file's index serves as the error code; Report finds the path from it.
        job->SetReaderError(int32_t(t->index));
        return false;
    }
    if (read == 0) {
        backup_buffer_give(job->pool_, buffer);
        return true;
    }
    BackupRun run;
    run.buffer = buffer;
    run.first_page = *page;
    run.bytes = read;
    run.file = t->index;
    // The wait for room gives up this reader's database access.
    WorkerContext *w = wrk_current();
    wrk_suspend_db_access(w);
    const bool pushed = job->queue_->Push(run);
    wrk_resume_db_access(w);
    // A refused run still belongs to the reader. No error is recorded, as the queue was stopped
    // from elsewhere.
    if (!pushed) {
        backup_buffer_give(job->pool_, buffer);
        return false;
    }
    *page += read / ps;
    t->page_reached.store(*page);
    return true;
}

// Holds back the end of the main file or the log until the other files are finished and this is
// the file's last piece. The main file does not wait for the log, while the log does wait for the
// main file; if both waited, neither would end. With just these two pending the mask is 0x2001:
// the main file sees 0 and goes on, the log sees 1 and waits.
bool ReadThreadTask::WaitForOthers(BackupFileTarget *t, uint32_t *page) {
    BackupJob *job = job_;
    uint32_t others = ~(1u << t->index);
    if (t->index == 0) others &= ~(1u << BACKUP_FILE_TRANSACTION_LOG);
    for (;;) {
        if (job->stopping()) return false;
        if (t->pieces_left.load() <= 1 && (job->pending_files_.load() & others) == 0) return true;
        // What the file gained meanwhile, a buffer at a time.
        bool end = false;
        // Reading on during the wait keeps the remainder for the final pass small.
        while (!end)
            if (!ReadRun(t, page, 0, false, &end)) return false;
        WorkerContext *w = wrk_current();
        wrk_poll(w);
        wrk_suspend_db_access(w);
        tsk_sleep_ms(kHeldBackSleepMs);
        wrk_resume_db_access(w);
    }
}

// Copies one piece. A closed one ends at its limit; an open one runs to the file's end and, for
// the main file and the log, goes on through WaitForOthers to a final pass.
bool ReadThreadTask::CopyItem(const BackupWorkItem &item) {
    BackupJob *job = job_;
    BackupFileTarget *t = job->targets_[item.file];
    uint32_t page = item.first;
    bool end = false;
    while (!end) {
        if (job->stopping()) return false;
        if (!ReadRun(t, &page, item.end, false, &end)) return false;
    }
    if (item.end != 0) {
        // A closed piece: the last of them finishes the file.
        if (t->pieces_left.fetch_sub(1) == 1) job->FileFinished(item.file);
        return true;
    }
    // Both can grow while other files are being copied, so their end is fixed last. With no_copy
    // the main file's range was closed by Plan and needs no wait.
    const bool held_back = item.file == BACKUP_FILE_TRANSACTION_LOG || (item.file == 0 && !job->no_copy);
    if (held_back) {
        if (!WaitForOthers(t, &page)) return false;
        t->done.store(1);
        // The final flag matters to the log alone: now the page being filled is queued too. The
        // main file simply reads what it gained since the last round.
        for (end = false; !end;)
            if (!ReadRun(t, &page, 0, true, &end)) return false;
    }
    t->pieces_left.fetch_sub(1);
    job->FileFinished(item.file);
    return true;
}

void ReadThreadTask::Body() {
    BackupJob *job = job_;
    // Declared before the attach so that a reader that cannot attach is counted as ended too.
    // Locals are destroyed in reverse order, so the database is detached before the count goes
    // down.
    struct Ended {
        BackupJob *job;
        ~Ended() { job->ReaderEnded(); }
    } ended{job};
    if (!wrk_attach_database(job->db_, 1u << DB_STATE_RUNNING)) {
        job->SetReaderError(BACKUP_READER_NO_DATABASE);
        return;
    }
    struct Detach {
        ~Detach() { wrk_detach_database(); }
    } detach;
    for (;;) {
        if (job->stopping()) return;
        // Items are never put back, so a plain compare-and-swap pop is safe.
        BackupWorkItem *item = group_->head.load();
        while (item && !group_->head.compare_exchange_weak(item, item->next)) {
        }
        if (!item) return;
        if (!CopyItem(*item)) return;
    }
}

// ---- the writer ----

void BackupDBFileWriter::Body() {
    BackupJob *job = job_;
    const uint32_t ps = job->page_size_;
    BackupRun run;
    while (job->queue_->Pop(&run)) {
        // After an error the writer keeps taking runs and returning their buffers. If it left,
        // readers waiting for a buffer or for room in the queue could be stuck.
        if (job->writer_error_.load() != BACKUP_NO_ERROR || job->reader_error_.load() != BACKUP_NO_ERROR) {
            backup_buffer_give(job->pool_, run.buffer);
            continue;
        }
        BackupFileTarget *t = job->targets_[run.file];
        // Page 0 of the main file is set aside for the caller and zeros are written in its place;
        // held_header must have room for one page. The rest of the run is written unchanged.
        if (run.file == 0 && run.first_page == 0 && job->held_header) {
            memcpy(job->held_header, run.buffer, ps);
            memset(run.buffer, 0, ps);
        }
        const uint64_t started = now_us();
        uint32_t done = 0;
        // Each run carries its own position, so runs of different pieces may be written in any
        // order. The buffer is not touched after it is given back below.
        const OSStatus st = osf_write_blocks(&t->file, run.buffer, run.bytes, run.first_page, ps, &done);
        job->write_us.fetch_add(now_us() - started);
        backup_buffer_give(job->pool_, run.buffer);
        // A short write counts as a failure even when the status is good.
        if (osf_failed(st) || done != run.bytes) {
            job->SetWriterError(int32_t(run.file));
            continue;
        }
        job->pages_written.fetch_add(run.bytes / ps);
        if (job->abort_.load()) return;
    }
}

// ---- the monitor ----

bool backup_monitor_decide(BackupMonitorState *s, const BackupMonitorSample &m) {
    // Decides from one sample whether to add a writer. The first firing only sets the baseline,
    // and the firing after an addition only judges it, so two writers are never added in
    // successive firings.
    ++s->firings;
    if (s->firings == 1) {
        s->best = s->last = m.throughput;
        return false;
    }
    const double previous = s->last;
    s->last = m.throughput;
    if (m.throughput > s->best) s->best = m.throughput;
    if (s->just_added) {
        // The writer added last time paid when the throughput rose by an
        // eighth; otherwise no writer is added again.
        if (m.throughput >= previous + previous / 8)
            s->just_added = false;
        else
            s->given_up = true;
        return false;
    }
    // An average depth below one run means the writers keep up with the queue.
    if (s->given_up || !m.readers_running || m.average_depth < 1.0) return false;
    // With no writer added yet, one reader's speed must exceed twice that of one writer; after one
    // addition, three times.
    if (!(m.read_rate > double(s->writers_added + 2) * m.write_rate)) return false;
    // best already includes this sample, so a new peak passes; otherwise, with a best of 80 MB/s,
    // more than 70 is needed.
    if (!(m.throughput > s->best * 7 / 8)) return false;
    if (!m.pool_can_grow) return false;
    s->just_added = true;
    ++s->writers_added;
    return true;
}

BackupPerformanceMonitor::BackupPerformanceMonitor(BackupJob *job) : job_(job) {}

BackupPerformanceMonitor::~BackupPerformanceMonitor() { Cancel(); }

void BackupPerformanceMonitor::OnExpire() {
    BackupJob *job = job_;
    uint64_t pops = 0, depth = 0, bytes = 0;
    job->queue_->TakeStats(&pops, &depth, &bytes);
    // The nominal interval is used, not the time that really passed.
    const double seconds = double(uint32_t(BACKUP_MONITOR_INTERVAL_MS)) / 1000.0;
    const uint64_t read_us = job->read_us.load(), write_us = job->write_us.load();
    const uint64_t read_pages = job->pages_read.load(), written = job->pages_written.load();
    BackupMonitorSample m;
    m.readers_running = job->readers_running_.load() != 0;
    m.throughput = double(bytes) / seconds;
    const double ps = job->page_size_;
    // The difference since the last firing over the busy microseconds: 256 pages of 4096 bytes in
    // 10000 µs are 104857600 bytes per second. Without new busy time the division is skipped and
    // the rate keeps its initial value.
    if (read_us > last_read_us_) m.read_rate = double(read_pages - last_read_pages_) * ps * 1e6 / double(read_us - last_read_us_);
    if (write_us > last_write_us_)
        m.write_rate = double(written - last_written_pages_) * ps * 1e6 / double(write_us - last_write_us_);
    m.average_depth = pops ? double(depth) / double(pops) : 0;
    last_read_us_ = read_us;
    last_write_us_ = write_us;
    last_read_pages_ = read_pages;
    last_written_pages_ = written;
    // The pool grows only within MAX BLOCK: without it no writer is added.
    m.pool_can_grow = job->max_block_pages != 0 &&
                      uint64_t(job->pool_->buffer_count() + 1) * job->pages_per_buffer_ <= job->max_block_pages;
    // The buffer is added before the writer, so a new writer does not compete for the existing
    // ones. Plan shares out MAX BLOCK, so room is mainly left when the memory cap made buffers
    // smaller: of 4000 pages, 3 buffers of 256 use 768, and a fourth makes 1024.
    if (backup_monitor_decide(&state_, m) && job->pool_->Grow(job->max_block_pages, job->page_size_)) job->AddWriter();
    Arm(BACKUP_MONITOR_INTERVAL_MS);
}

// ---- running the job ----

bool BackupJob::WaitForReaders() {
    // Polls for a cancel while readers run. On one the job is aborted and the error is raised
    // after the threads have ended.
    bool cancelled = false;
    while (readers_running_.load() != 0) {
        if (wrk_check_cancel(1)) {
            cancelled = true;
            break;
        }
        backup_wait_step(kPollMs);
    }
    if (cancelled) Abort();
    // The count reaches zero inside a reader's body, a little before its thread is done, so the
    // threads are waited for as well.
    WaitForThreads(readers_);
    if (cancelled) {
        err_raise(ERR_INTERRUPTED);
        return false;
    }
    return true;
}

// Runs between Plan and StartReaders, since readers use read_state from their first run on.
void BackupJob::PrepareTargets() {
    for (BackupFileTarget *t : targets_) {
        if (!t) continue;
        t->read_state.flags = t->index == 0 ? uint32_t(BACKUP_STATE_KEEP_INFO) : 0u;
        t->read_state.main_header = main_header;
        t->read_state.info_page = t->index == 0 ? info_page : nullptr;
    }
}

bool BackupJob::StartReaders() {
    // Counted as running before any starts, so that the first to end in
    // client mode cannot close the queue while others are still to come.
    const uint32_t total = reader_count_;  // the planning's count of them all
    readers_running_.fetch_add(total);
    uint32_t started = 0;
    for (BackupReaderGroup *g : reader_groups_) {
        uint32_t n = g->readers;
        for (BackupDeviceGroup *d : g->devices)
            for (BackupFileTarget *t = d->first; t; t = t->next_in_group) n += t->pieces - 1;
        for (uint32_t i = 0; i < n; ++i) {
            auto *r = new ReadThreadTask(this, g);
            // With 5 planned and 2 started, three counts are given back here, so the caller's
            // Abort waits for just the two that run.
            if (!r->Start("Backup reader")) {
                delete r;
                // The readers never started count as ended.
                for (uint32_t k = started; k < total; ++k) ReaderEnded();
                return false;
            }
            readers_.push_back(r);
            ++started;
        }
    }
    return true;
}

// Client mode has no writer thread: the caller fetches runs with NextRun, returns their buffers
// with GiveBack and ends with FinishClient. file_mode is cleared before Plan because the reader
// limit, the buffer count and the closing of the queue depend on it.
bool BackupJob::StartClient() {
    file_mode = 0;
    if (!Plan()) return false;
    PrepareTargets();
    if (!StartReaders()) {
        Abort();
        queue_->CloseInput();
        WaitForThreads(readers_);
        err_raise(ERR_NO_MEMORY);
        return false;
    }
    return true;
}

// The buffer belongs to the caller until GiveBack; one kept is missing to the readers. Database
// access is given up during the wait, as the queue may stay empty for long.
bool BackupJob::NextRun(BackupRun *run) {
    if (!queue_) return false;
    WorkerContext *w = wrk_current();
    if (w && w->database) wrk_suspend_db_access(w);
    const bool got = queue_->Pop(run);
    if (w && w->database) wrk_resume_db_access(w);
    return got;
}

void BackupJob::GiveBack(uint8_t *buffer) {
    if (buffer) backup_buffer_give(pool_, buffer);
}

bool BackupJob::FinishClient() {
    if (!WaitForReaders()) return false;
    return Report();
}

bool BackupJob::Run() {
    if (!Plan()) return false;
    PrepareTargets();
    bool started = StartReaders();
    // The writer comes after the readers; when it fails, the readers already running must be
    // stopped like after a failed reader start.
    if (started) started = AddWriter();
    if (!started) {
        Abort();
        queue_->CloseInput();
        WaitForThreads(readers_);
        WaitForThreads(writers_);
        err_raise(ERR_NO_MEMORY);
        return false;
    }
    if (auto_tune_writers) {
        monitor_ = new BackupPerformanceMonitor(this);
        monitor_->Arm(BACKUP_MONITOR_INTERVAL_MS);
    }
    const bool waited = WaitForReaders();
    // Ended before the writers are waited for, because its timer could append to writers_ during
    // that loop.
    if (monitor_) {
        monitor_->Cancel();
        delete monitor_;
        monitor_ = nullptr;
    }
    // In file mode the last reader leaves the queue open, so it is closed here, once no more runs
    // can come. The writers then finish what is queued.
    queue_->CloseInput();
    WaitForThreads(writers_);
    // The interruption was already raised by WaitForReaders.
    if (!waited) return false;
    return Report();
}

// Turns the recorded codes into one raised error. A writer's error goes before a reader's; codes
// from 0 up are file indexes, so 13 names the log's target. An abort with neither code recorded is
// reported as an interruption.
bool BackupJob::Report() {
    const int32_t r = reader_error_.load(), w = writer_error_.load();
    if (w != BACKUP_NO_ERROR || r >= 0) {
        const int32_t failed = w != BACKUP_NO_ERROR ? w : r;
        const BackupFileTarget *t = targets_[failed];
        err_raise(ERR_BACKUP_DIRECTORY, t ? t->path.c_str() : "");
        return false;
    }
    if (r == BACKUP_READER_NO_CONNECTION) {
        err_raise(ERR_BACKUP_NO_CONNECTION);
        return false;
    }
    if (r == BACKUP_READER_NO_DATABASE) {
        err_raise(ERR_BACKUP_NO_DATABASE);
        return false;
    }
    if (abort_.load()) {
        err_raise(ERR_INTERRUPTED);
        return false;
    }
    return true;
}
