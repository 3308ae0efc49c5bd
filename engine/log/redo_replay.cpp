// RedoLog::Replay: recovery's loop over the transaction log (see
// redo_replay.h), and the cleaning of the log's end.
#include "engine/log/redo_replay.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>

#include "engine/log/commit.h"
#include "engine/log/log_opcodes_gen.h"
#include "engine/log/log_reader.h"
#include "engine/log/log_replay.h"
#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "utils/messages/err_assertion.h"

namespace {

constexpr uint32_t kAlign = 4096;

OSStatus bad_log() { return OSStatus{OSF_KIND_FILE, LOG_STATUS_BAD_PAGE}; }

struct AlignedPage {
    explicit AlignedPage(uint32_t size) {
        void *p = nullptr;
        if (posix_memalign(&p, kAlign, size) == 0) memset(p, 0, size);
        data = static_cast<uint8_t *>(p);
    }
    ~AlignedPage() { free(data); }
    uint8_t *data = nullptr;
};

bool all_zero(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Records that change rows or run statements: the connection has work
// that a commit or rollback ends.
bool changes_rows(uint8_t op) {
    switch (op) {
        case LOG_OP_INSERT:
        case LOG_OP_UPDATE:
        case LOG_OP_DELETE:
        case LOG_OP_UPDATE_BY_IMAGE_LEGACY:
        case LOG_OP_UPDATE_ALL_LEGACY:
        case LOG_OP_UPDATE_SECOND_FORM:
        case LOG_OP_STATEMENT:
        case LOG_OP_STATEMENT_LEGACY:
        case LOG_OP_STATEMENT_NOT_REEXECUTED:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool RedoLog::WriteBothPages(uint8_t *image, uint32_t index) {
    bool ok = WritePage(log_file_, image, index);
    if (ok && mirror_file_) ok = WritePage(mirror_file_, image, index);
    return ok;
}

// Removes whatever follows (page_id, offset), the end of the last complete
// record: the page there gets that used length, and every later page that
// holds anything (bytes of a torn record, a page whose checksum fails) is
// written as an empty log page, up to the first page that is empty or was
// never written. Both files are synchronised.
bool RedoLog::CleanEnd(uint32_t page_id, uint16_t offset, uint32_t highest) {
    const uint32_t first = log_page_index(page_id);
    AlignedPage page(page_size_);
    if (!page.data) return false;
    uint32_t last = highest > first ? highest : first;
    // Pages after the highest one read may hold a torn page: walk on until
    // one is empty or never written.
    while (last + 1 < page_count_) {
        uint32_t got = 0;
        OSStatus st = log_file_->ReadRawPages(page.data, last + 1, 1, &got);
        if (osf_failed(st) || got < 1 || all_zero(page.data, page_size_)) break;
        if (log_read_checked_page(db_, log_file_, last + 1, page.data, page_size_) &&
            log_page_used(page.data) == LOG_PAGE_HEADER_SIZE)
            break;
        ++last;
    }
    for (uint32_t i = last; i > first; --i) {
        const bool intact = log_read_checked_page(db_, log_file_, i, page.data, page_size_);
        if (intact && log_page_used(page.data) == LOG_PAGE_HEADER_SIZE) continue;
        log_page_format(page.data, page_size_, log_page_id(i));
        log_put16(page.data, 4, LOG_FILE_NUMBER);
        if (!WriteBothPages(page.data, i)) return false;
    }
    if (first >= 1) {
        if (!log_read_checked_page(db_, log_file_, first, page.data, page_size_)) {
            // The page of the end was never written: nothing precedes the
            // end on it.
            log_page_format(page.data, page_size_, page_id);
            log_put16(page.data, 4, LOG_FILE_NUMBER);
            if (offset != LOG_PAGE_HEADER_SIZE) return false;
            if (!WriteBothPages(page.data, first)) return false;
        } else if (log_page_used(page.data) != offset) {
            log_put16(page.data, LOG_OFF_USED, offset);
            memset(page.data + offset, 0, usable_end_ - offset);
            if (!WriteBothPages(page.data, first)) return false;
        }
    }
    return log_file_->Flush() && (!mirror_file_ || mirror_file_->Flush());
}

OSStatus RedoLog::Replay(bool recovery_needed, LogReplayServices *services, LogRecoveryConnections *connections,
                         std::string *error) {
    error->clear();
    if (!log_file_ || !image_) return bad_log();
    open_for_append_ = false;
    // Whether the log holds anything to stay open for: it starts as the
    // header's mark and follows every record (only a legacy log start, as
    // the last record, says no).
    bool last_not_legacy_start = FileMarkedInUse();
    const uint32_t from_page = current_page_;
    const uint16_t from_offset = current_offset_;
    highest_page_read_ = 0;
    first_damaged_page_ = 0;
    read_status_ = osf_ok();
    SetReadPosition(from_page, from_offset);
    reading_ = true;
    // The page the checkpoint left the writer on is read whole again.
    if (!LoadPage(false)) current_page_ = 0;
    if (osf_failed(read_status_)) {
        reading_ = false;
        *error = "the page of the last checkpoint's position cannot be read";
        return read_status_;
    }
    if (current_page_ != 0) current_offset_ = from_offset;

    LogReader reader(this);
    reader.set_table_resolver([services](uint32_t id) { return services->FindTable(id); });
    LogReplayer replayer(this, services);
    std::map<uint16_t, Connection *> by_number;
    std::set<Connection *> with_work;
    uint32_t end_page = from_page;
    uint16_t end_offset = from_offset;
    OSStatus result = osf_ok();
    LogRecord r;

    auto fail = [&](const LogRecord &rec, const std::string &why, OSStatus st) {
        err_assertion(0, LOG_ERR_REDO_FAILED,
                      "Failed to redo a database operation (id=%d, page_no=0x%x, offset=0x%x) - Error: %.255s",
                      int(rec.opcode), reader.record_page(), unsigned(reader.record_offset()), why.c_str());
        *error = why;
        result = st;
    };
    // The connection's replayed work that no commit ended is rolled back.
    auto roll_back = [&](Connection *c) -> bool {
        if (!with_work.erase(c)) return true;
        return services->RollbackWork(c) == LOG_REPLAY_OK;
    };

    for (;;) {
        const LogReadResult got = reader.Next(&r);
        if (reader.record_page() != 0) {
            end_page = reader.record_page();
            end_offset = reader.record_offset();
        }
        if (got == LOG_READ_FAILED) {
            *error = reader.error();
            result = osf_failed(reader.status()) ? reader.status() : bad_log();
            err_assertion(0, LOG_ERR_REDO_FAILED,
                          "Failed to redo a database operation (id=%d, page_no=0x%x, offset=0x%x) - Error: %.255s",
                          int(r.opcode), end_page, unsigned(end_offset), error->c_str());
            break;
        }
        if (got == LOG_READ_END) break;
        if (!recovery_needed && r.opcode != LOG_OP_LOG_START && r.opcode != LOG_OP_LOG_START_LEGACY) {
            *error = "the log holds changes after the position of the last checkpoint";
            result = OSStatus{OSF_KIND_FILE, LOG_STATUS_NEEDS_RECOVERY};
            break;
        }
        last_not_legacy_start = r.opcode != LOG_OP_LOG_START_LEGACY;
        // The record's position as the writer counts positions (a record
        // that starts after a full page starts on the next one).
        replay_record_position_ = log_position(start_offset_, log_page_index(reader.record_page()),
                                               reader.record_offset(), shift_, usable_end_);
        const uint8_t op = r.opcode;
        const uint8_t rule = log_op_replay[op];
        Connection *c = nullptr;
        auto at = by_number.find(r.connection);
        if (rule == LOG_REPLAY_READ_ONLY) continue;
        if (rule == LOG_REPLAY_ACTION) {
            // Log starts, checkpoints and replication records act on no
            // connection.
        } else if (at != by_number.end()) {
            c = at->second;
        } else {
            c = connections->ConnectionFor(r.connection);
            if (!c) {
                err_assertion(0, LOG_ERR_NO_RECOVERY_CONNECTION,
                              "Failed to create an appropriate connection during database recovery (conn_id=%d)",
                              int(r.connection));
                fail(r, "no connection for number " + std::to_string(r.connection), bad_log());
                break;
            }
            by_number[r.connection] = c;
        }
        if (c) {
            WorkerContext *w = wrk_current();
            if (w && w->connection != c) wrk_bind_connection(w, c);
        }
        if (rule == LOG_REPLAY_BY_HANDLER) {
            const int status = replayer.Apply(r, c);
            if (status != LOG_REPLAY_OK) {
                fail(r, replayer.error(), bad_log());
                break;
            }
            if (changes_rows(op)) with_work.insert(c);
            if (op == LOG_OP_COMMIT || op == LOG_OP_COMMIT_WITH_DATA || op == LOG_OP_ROLLBACK) with_work.erase(c);
            continue;
        }
        bool stop = false;
        switch (op) {
            case LOG_OP_UNLOGGED_CHANGES:
                // The rollback log counts the changes it holds without a
                // log record, as the connection counted them.
                if (c->undo_log && r.number) c->undo_log->LogCountFiller(r.number);
                break;
            case LOG_OP_ROLLBACK_TO_SAVEPOINT: {
                UndoActions *actions = c->undo_log ? conn_undo_actions(c) : nullptr;
                if (!actions) {
                    fail(r, "a rollback to a savepoint cannot be replayed without the table code's undo actions",
                         bad_log());
                    stop = true;
                    break;
                }
                c->undo_log->Undo(int64_t(r.number), -1, 0, *actions);
                break;
            }
            case LOG_OP_DISCONNECT:
                if (!roll_back(c)) {
                    fail(r, "the rollback at a disconnect failed", bad_log());
                    stop = true;
                    break;
                }
                by_number.erase(r.connection);
                connections->Disconnected(c);
                break;
            case LOG_OP_LOG_START:
            case LOG_OP_LOG_START_LEGACY:
                // Nothing was open when this log started: connections left
                // from earlier records are stale.
                for (auto &entry : by_number) {
                    if (!roll_back(entry.second)) {
                        fail(r, "the rollback at a log start failed", bad_log());
                        stop = true;
                        break;
                    }
                    connections->Disconnected(entry.second);
                }
                by_number.clear();
                break;
            case LOG_OP_CHECKPOINT:
            case LOG_OP_CHECKPOINT_START:
                if (mirror_ && mirror_->Role() != LOG_MIRROR_PRIMARY) {
                    fail(r, "the checkpoint of a mirror copy during recovery is not available", bad_log());
                    stop = true;
                }
                break;
            case LOG_OP_CONNECTION_FLAG:
                if (r.byte == 0)
                    c->catalog_log_flags |= LOG_CONN_FLAG_RECORD;
                else
                    c->catalog_log_flags &= uint8_t(~LOG_CONN_FLAG_RECORD);
                break;
            case LOG_OP_REMOTE_RESET:
                fail(r, "a remote user's state cannot be updated: remote users are not available", bad_log());
                stop = true;
                break;
            case LOG_OP_SYNC_SUBSCRIPTION:
                if (r.byte == 1) {
                    fail(r, "a synchronization subscription cannot be updated: subscriptions are not available",
                         bad_log());
                    stop = true;
                }
                break;
            default:
                fail(r, "no replay for opcode " + std::to_string(op), bad_log());
                stop = true;
                break;
        }
        if (stop) break;
    }
    reading_ = false;
    if (osf_failed(result)) return result;

    // Work that no commit ended by the end of the log is rolled back.
    for (Connection *c : std::set<Connection *>(with_work)) {
        if (!roll_back(c)) {
            *error = "the rollback of work left open at the end of the log failed";
            return bad_log();
        }
    }

    // Cleaning the end, then the writer placed just after the last
    // complete record.
    if (!partner_feed_) {
        if (!CleanEnd(end_page, end_offset, highest_page_read_)) {
            *error = "the end of the log could not be cleaned";
            __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
            return OSStatus{OSF_KIND_ERRNO, EIO};
        }
    }
    first_damaged_page_ = 0;
    current_page_ = end_page;
    current_offset_ = end_offset;
    // The end page as the disk has it: when it holds records the writer
    // goes on after it, so that no write of the log can tear the records
    // replayed from it.
    sealed_ = false;
    if (!log_read_checked_page(db_, log_file_, log_page_index(end_page), image_, page_size_)) {
        log_page_format(image_, page_size_, end_page);
    } else {
        sealed_ = end_offset > LOG_PAGE_HEADER_SIZE;
    }
    log_put16(image_, LOG_OFF_USED, end_offset);
    dirty_ = 0;
    SetFlushed(current_page_, current_offset_);
    last_table_id_ = 0xFFFFFFFFu;
    last_connection_ = 0;
    open_for_append_ = true;
    if (!FlushDurable()) {
        *error = "the log could not be made durable after replay";
        return OSStatus{OSF_KIND_ERRNO, EIO};
    }
    if (!last_not_legacy_start) {
        // Nothing after the recorded position needs the log open: the
        // position is recorded without a checkpoint record, and the log is
        // closed (marked not in use).
        const LogWriteResult w = LogOp12(nullptr, LogConnections{}, false, false);
        if (w == LOG_REFUSED) {
            *error = "the log's position could not be recorded after replay";
            return OSStatus{OSF_KIND_ERRNO, EIO};
        }
        Close(true);
    }
    return osf_ok();
}
