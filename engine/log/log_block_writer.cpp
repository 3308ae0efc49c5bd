// The block writer (see log_block_writer.h). Every page of a block is
// marked for a CRC trailer before it is written: a page that reached the
// disk only in part is then seen as damaged when the log is read back.
#include "engine/log/log_block_writer.h"

#include <stdlib.h>
#include <string.h>

#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/request/connection.h"
#include "engine/store/database_file.h"
#include "engine/txn/worker_context.h"

namespace {
constexpr uint32_t kBlockBytes = 0x10000;
constexpr uint32_t kAlign = 4096;
constexpr uint8_t kFlagChecksum = 0x08;
constexpr uint8_t kUrgentCommits = 0x02;  // of a connection's mirroring flags
}  // namespace

LogBlockWriter::LogBlockWriter() { tsk_rwlock_init(&block_lock_); }

LogBlockWriter::~LogBlockWriter() {
    free(block_[0]);
    free(block_[1]);
}

bool LogBlockWriter::Setup(uint32_t page_size, IDatabaseFile *log, IDatabaseFile *mirror, RedoLog *owner) {
    tsk_lock(&writer_lock_);
    owner_ = owner;
    page_size_ = page_size;
    pages_per_block_ = kBlockBytes / page_size;
    log_ = log;
    mirror_ = mirror;
    bool ok = true;
    for (int b = 0; b < 2; ++b) {
        if (!block_[b]) {
            void *p = nullptr;
            if (posix_memalign(&p, kAlign, kBlockBytes) != 0) p = nullptr;
            block_[b] = static_cast<uint8_t *>(p);
        }
        ok = ok && block_[b] != nullptr;
        count_[b] = first_[b] = 0;
    }
    current_ = 0;
    previous_ = 1;
    failed_ = 0;
    tsk_unlock(&writer_lock_);
    return ok;
}

void LogBlockWriter::Swap() {
    previous_ = current_;
    current_ = 1 - current_;
    count_[current_] = 0;
    first_[current_] = 0;
}

void LogBlockWriter::WriteBlock() {
    const uint32_t n = count_[previous_];
    if (n == 0) return;
    uint8_t *block = block_[previous_];
    if (!owner_ || !owner_->LocalWritesForbidden()) {
        // A connection whose commit waits on the partner makes the run urgent.
        const WorkerContext *w = wrk_current();
        const bool urgent = w && w->connection && (w->connection->mirror_flags & kUrgentCommits);
        for (uint32_t i = 0; i < n; ++i) block[size_t(i) * page_size_ + 6] |= kFlagChecksum;
        // The partner first: a crash between the two leaves it ahead of
        // this file, never this file with records the partner never got.
        if (owner_) owner_->ShipPages(block, n, log_page_id(first_[previous_]), urgent);
        bool ok = log_->WritePages(block, first_[previous_], n);
        if (ok && mirror_) ok = mirror_->WritePages(block, first_[previous_], n);
        if (!ok) __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
    }
    count_[previous_] = 0;
    first_[previous_] = 0;
}

void LogBlockWriter::AddPage(const uint8_t *image, uint32_t index, bool keep_lock) {
    tsk_lock(&writer_lock_);
    bool write_finished = false;
    if (count_[current_] == pages_per_block_) {
        tsk_rwlock_exclusive(&block_lock_);
        Swap();
        write_finished = true;
    } else {
        tsk_rwlock_shared(&block_lock_);
    }
    if (count_[current_] == 0) first_[current_] = index;
    uint8_t *slot = block_[current_] + size_t(count_[current_]) * page_size_;
    ++count_[current_];
    if (!keep_lock) tsk_unlock(&writer_lock_);
    memcpy(slot, image, page_size_);
    if (write_finished) WriteBlock();
    tsk_rwlock_release(&block_lock_);
}

void LogBlockWriter::Rotate(bool lock_held) {
    if (!lock_held) tsk_lock(&writer_lock_);
    tsk_rwlock_exclusive(&block_lock_);
    Swap();
    tsk_unlock(&writer_lock_);
    WriteBlock();
    tsk_rwlock_release(&block_lock_);
}

bool LogBlockWriter::WriteEmptyPages(uint32_t first, uint32_t count) {
    tsk_lock(&writer_lock_);
    tsk_rwlock_exclusive(&block_lock_);
    // The previous block is empty after every Rotate; its memory formats the run.
    uint8_t *buf = block_[previous_];
    bool ok = count_[previous_] == 0;
    // Written in disk form and not turned back (the buffer is filled again
    // by whole pages before it holds a block): each file gets the run
    // formatted afresh.
    auto format_run = [&](uint32_t run) {
        for (uint32_t k = 0; k < run; ++k) {
            uint8_t *p = buf + size_t(k) * page_size_;
            log_page_format(p, page_size_, log_->first_page_number() | (first + k));
            p[6] |= kFlagChecksum;
        }
    };
    while (ok && count > 0) {
        const uint32_t run = count < pages_per_block_ ? count : pages_per_block_;
        format_run(run);
        ok = log_->WritePagesEncoded(buf, first, run);
        if (ok && mirror_) {
            format_run(run);
            ok = mirror_->WritePagesEncoded(buf, first, run);
        }
        first += run;
        count -= run;
    }
    if (!ok) __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
    tsk_rwlock_release(&block_lock_);
    tsk_unlock(&writer_lock_);
    return ok;
}

uint32_t LogBlockWriter::FirstPageOfCurrentBlock() {
    tsk_lock(&writer_lock_);
    tsk_rwlock_exclusive(&block_lock_);
    const uint32_t first = count_[current_] ? first_[current_] : 0;
    tsk_rwlock_release(&block_lock_);
    tsk_unlock(&writer_lock_);
    return first;
}

bool LogBlockWriter::CopyPage(uint32_t index, void *destination) {
    tsk_lock(&writer_lock_);
    tsk_rwlock_exclusive(&block_lock_);
    const uint32_t n = count_[current_], first = first_[current_];
    const bool there = n > 0 && index >= first && index <= first + n - 1;
    if (there) memcpy(destination, block_[current_] + size_t(index - first) * page_size_, page_size_);
    tsk_rwlock_release(&block_lock_);
    tsk_unlock(&writer_lock_);
    return there;
}

void LogBlockWriter::Release() {
    tsk_lock(&writer_lock_);
    for (int b = 0; b < 2; ++b) {
        free(block_[b]);
        block_[b] = nullptr;
        count_[b] = first_[b] = 0;
    }
    current_ = 0;
    previous_ = 1;
    log_ = mirror_ = nullptr;
    owner_ = nullptr;
    tsk_unlock(&writer_lock_);
}
