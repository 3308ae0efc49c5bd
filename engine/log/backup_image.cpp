// Image backup on the calling worker (backup_image.h). The order matters:
// the checkpoint comes before the backup mode so that the checkpoint log
// the copy carries starts empty at the copy's checkpoint; the transaction
// log is read last so that it reaches past every page change the other
// files' copies hold; the repair runs after the backup mode ended, over
// the copies only.
#include "engine/log/backup_image.h"

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/db_history.h"
#include "engine/catalog/row_services.h"
#include "engine/log/backup_buffers.h"
#include "engine/log/backup_history.h"
#include "engine/log/backup_job.h"
#include "engine/log/checkpoint.h"
#include "engine/log/redo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "utils/messages/err_assertion.h"
#include "engine/server/database.h"
#include "engine/store/backup_copies.h"
#include "engine/store/backup_reads.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/database_file.h"
#include "engine/store/fileset.h"
#include "engine/txn/table_lock.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "utils/tasking/light_lock.h"

// After the engine's headers: <fcntl.h> defines LOCK_READ and its kin as
// macros, which would break the lock modes' enumeration.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

bool dir_error(const std::string &path, int e) {
    err_raise2(ERR_BACKUP_DIRECTORY, path.c_str(), strerror(e));
    return false;
}

// Opens the backup directory, making it owner-only when it is missing.
int open_directory(const std::string &dir) {
    std::string path = dir.empty() ? "." : dir;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || mkdir(path.c_str(), 0700) != 0) return -1;
    } else if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

constexpr uint32_t kLogRetryMs = 500;

// Waits one retry step outside the database's access; false, with the
// interruption raised, when the request was cancelled meanwhile.
bool pause_before_retry(WorkerContext *w) {
    wrk_suspend_db_access(w);
    tsk_sleep_ms(kLogRetryMs);
    wrk_resume_db_access(w);
    if (!wrk_check_cancel(1)) return true;
    err_raise(ERR_INTERRUPTED);
    return false;
}

constexpr uint32_t kLogStepPages = 16;

bool wanted(uint32_t index, uint8_t kind) {
    if (kind == BACKUP_KIND_LOG_ONLY) return index == DBFILE_DBSPACE_LOG;
    if (kind == BACKUP_KIND_DBFILES) return index != DBFILE_DBSPACE_LOG;
    return true;
}

// The log renamed (or, with TRUNCATE, deleted) and a new one started once
// every file is copied: inside the log operation (so no record is added
// meanwhile) the copy's log is read on from its page being filled to the
// log's end, then the log restarts. *old_name: the name the old log took.
bool backup_log_step(Database *db, RedoLog *log, const BackupParameters &p, BackupFileTarget *copy,
                     std::string *old_name) {
    Connection *c = conn_current();
    const std::vector<Connection *> all = connlist_of_db(db, true);
    const LogConnections list{all.data(), uint32_t(all.size())};
    WorkerContext *w = wrk_current();
    for (;;) {
        const int entered = log->BeginLogOperation(c, p.wait_after_end != 0, list);
        if (entered == LOG_ENTRY_OK) break;
        if (!pause_before_retry(w)) return false;
    }
    if (copy) {
        const uint32_t ps = db->page_size;
        std::vector<uint8_t> buffer(size_t(kLogStepPages) * ps);
        const uint32_t reached = copy->page_reached.load();
        uint32_t page = reached > 0 ? reached - 1 : 0;  // the page that was being filled
        for (;;) {
            uint32_t read = 0;
            const int answer = log->ReadPagesForBackup(page, buffer.data(), uint32_t(buffer.size()), false, true, false,
                                                       false, &read, c, list);
            if (answer == LOG_BACKUP_ERROR || answer == LOG_BACKUP_NOT_HELD) {
                log->EndLogOperation(c);
                err_raise(ERR_BACKUP_DIRECTORY, copy->path.c_str());
                return false;
            }
            if (answer == LOG_BACKUP_NOTHING) read = 0;
            uint32_t done = 0;
            if (read && (osf_failed(osf_write_blocks(&copy->file, buffer.data(), read, page, ps, &done)) || done != read)) {
                log->EndLogOperation(c);
                err_raise(ERR_BACKUP_DIRECTORY, copy->path.c_str());
                return false;
            }
            page += read / ps;
            if (answer == LOG_BACKUP_HELD || answer == LOG_BACKUP_NOTHING || read == 0) break;
        }
    }
    bool checkpointed = true;
    const OSStatus st =
        log->Restart(c, p.truncate != 0, old_name, list, [&] { checkpointed = db->CheckpointIfWritable(true); });
    if (osf_failed(st) || !checkpointed) {
        err_raise(ERR_BACKUP_LOG_RESTART);
        return false;
    }
    return true;
}

// Every dbspace the files table names is opened first (a dbspace is opened
// when first used, so one not used since the start would otherwise be left
// out of the copy): entry 70 with the file name when one cannot be.
bool open_every_dbspace(Database *db) {
    std::vector<std::pair<uint32_t, std::string>> rows;
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSFILE);
    if (!c) return !err_pending();
    while (catcur_fetch_next(c) == 1) {
        const uint32_t id = catcur_get_ushort(c, SYSFILE_FILE_ID);
        const uint8_t store = catcur_get_byte(c, SYSFILE_STORE_TYPE);
        const char *name = catcur_is_null(c, SYSFILE_FILE_NAME) ? "" : catcur_get_cstring(c, SYSFILE_FILE_NAME);
        if (id >= 1 && id <= BACKUP_LAST_FILE && store == 1) rows.push_back({id, name ? name : ""});
    }
    catcur_free(c);
    if (err_pending()) return false;
    for (const auto &r : rows)
        if (!cat_dbspace_open(db, r.first)) {
            err_raise(ERR_BACKUP_DBSPACE_OPEN, r.second.c_str());
            return false;
        }
    return true;
}

}  // namespace

bool backup_image_copy(Database *db, const BackupParameters &p, std::vector<std::string> *targets,
                       std::vector<uint32_t> *indexes) {
    targets->clear();
    if (indexes) indexes->clear();
    RedoLog *log = static_cast<RedoLog *>(db->logs.redo_log);
    // TRANSACTION LOG ONLY into no directory: nothing is copied, the log is
    // only renamed or truncated.
    if (p.kind == BACKUP_KIND_LOG_ONLY && p.target.empty() && (p.rename || p.truncate)) {
        std::string old_log_name;
        return log && backup_log_step(db, log, p, nullptr, &old_log_name);
    }
    if (!open_every_dbspace(db)) return false;
    const int dirfd = open_directory(p.target);
    if (dirfd < 0) return dir_error(p.target, errno);
    struct DirHold {
        int fd;
        ~DirHold() { close(fd); }
    } hold{dirfd};

    // Targets first: a name that cannot be taken stops the backup before
    // the database is touched.
    BackupJob job(db);
    job.max_block_pages = p.max_block_pages;
    job.max_readers = p.max_parallel_read;
    job.auto_tune_writers = p.auto_tune_writers;
    IDatabaseFile *sources[14] = {};
    // The transaction log is no file of the page store: the log answers
    // for its pages itself.
    const bool copy_log = log && !db->logs.log_name.empty() && wanted(DBFILE_DBSPACE_LOG, p.kind);
    for (uint32_t i = 0; i <= DBFILE_DBSPACE_LOG; ++i) {
        const char *name = nullptr;
        if (i == DBFILE_DBSPACE_LOG) {
            if (!copy_log) continue;
            name = db->logs.log_name.c_str();
        } else {
            IDatabaseFile *f = fileset_find(db, i);
            if (!f || !f->is_open() || !wanted(i, p.kind)) continue;
            sources[i] = f;
            name = f->name();
        }
        const char *base = backup_base_name(name);
        const std::string path = backup_image_target(p.target.empty() ? "." : p.target.c_str(), name);
        struct stat st;
        if (fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (p.on_existing_error || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
                err_raise(ERR_BACKUP_TARGET_EXISTS, path.c_str());
                return false;
            }
            if (unlinkat(dirfd, base, 0) != 0) return dir_error(path, errno);
        }
        BackupFileTarget *t = job.AddTarget(i, sources[i], sources[i] ? sources[i]->page_count() : 0, path);
        osf_init_named(&t->file, path.c_str());
        OSStatus st_open = osf_open(&t->file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, OSF_SHARE_WRITE, 1, 0600,
                                    OSF_OPT_WRITEBACK, nullptr);
        if (osf_failed(st_open)) {
            osf_free(&t->file);
            return dir_error(path, st_open.code);
        }
        t->opened = true;
        // Owner-only: the file layer widens a new file's mode to the group
        // and to others' reading, but a copy of the database is for its
        // owner alone. Set before any page reaches it.
        if (fchmod(t->file.fd, 0600) != 0) return dir_error(path, errno);
        targets->push_back(path);
        if (indexes) indexes->push_back(i);
    }

    // The checkpoint and the start of the backup mode under one exclusive
    // access: a page changed between them would reach the copy newer than
    // its header, with no saved image to put back. The checkpoint takes
    // that access itself, after its gate: taken before, a committer that
    // holds the gate would step aside for it while the checkpoint waited
    // for the gate.
    // WAIT BEFORE START: until no connection holds uncommitted changes.
    if (p.wait_before_start) {
        WorkerContext *w = wrk_current();
        while (conn_any_uncommitted(db))
            if (!pause_before_retry(w)) return false;
    }
    const uint32_t ps = db->page_size;
    std::vector<uint8_t> header(ps), info(ps), held_header(ps), final_header(ps);
    int begun = 0;
    const int checkpointed = db_checkpoint_then([&] {
        begun = backup_begin_copy(db, header.data());
        return true;
    });
    if (checkpointed != ERR_SUCCESS) return false;
    if (begun != 1) {
        err_raise(ERR_BACKUP_DIRECTORY, "backup could not begin");
        return false;
    }
    uint32_t pages[BACKUP_LAST_FILE + 1] = {};
    for (uint32_t i = 0; i <= BACKUP_LAST_FILE; ++i)
        if (sources[i]) job.target(i)->planned_pages = pages[i] = sources[i]->checkpoint_page_count();
    job.main_header = header.data();
    job.info_page = info.data();
    if (sources[0]) job.held_header = held_header.data();
    bool ok = job.Run();
    backup_end(db);
    std::string failed;
    std::string old_log_name;
    if (ok && (p.rename || p.truncate) && log) ok = backup_log_step(db, log, p, job.target(DBFILE_DBSPACE_LOG), &old_log_name);
    BackupFileTarget *main = job.target(0);
    if (ok && main) {
        uint32_t done = 0;
        ok = !osf_failed(osf_write_blocks(&main->file, info.data(), ps, CKPT_INFO_PAGE, ps, &done));
        if (!ok) failed = main->path;
    }
    if (ok && main) {
        BackupBufferPool pool(2, 16 * ps);
        BackupImageCopy image;
        for (uint32_t i = 0; i <= BACKUP_LAST_FILE; ++i) {
            if (!sources[i]) continue;
            image.targets[i] = &job.target(i)->file;
            image.pages[i] = pages[i];
        }
        image.pool = &pool;
        // Taken after the last read: above every page written to the files
        // while they were read and every record of the copied log.
        image.counter_floor = db->modification_counter.load();
        if (job.held_header) image.header_image = held_header.data();
        image.header_out = final_header.data();
        ok = backup_repair_copy(db, &image);
        if (!ok) failed = main->path;
    }
    for (uint32_t i = 0; i <= DBFILE_DBSPACE_LOG && ok; ++i) {
        BackupFileTarget *t = job.target(i);
        if (t && osf_failed(osf_sync(&t->file, 1))) {
            ok = false;
            failed = t->path;
        }
    }
    // The main file's header last, once every other page of the copy is
    // durable: until then the copy's page 0 is zero and it cannot start.
    if (ok && main) {
        uint32_t done = 0;
        ok = !osf_failed(osf_write_blocks(&main->file, final_header.data(), ps, 0, ps, &done)) && done == ps &&
             !osf_failed(osf_sync(&main->file, 1));
        if (!ok) failed = main->path;
    }
    // RENAME MATCH: the copied log takes the name the old log was given.
    BackupFileTarget *copied_log = job.target(DBFILE_DBSPACE_LOG);
    if (ok && p.match && copied_log && !old_log_name.empty()) {
        const char *from = backup_base_name(copied_log->path.c_str());
        const char *to = backup_base_name(old_log_name.c_str());
        if (renameat(dirfd, from, dirfd, to) != 0) return dir_error(copied_log->path, errno);
        for (std::string &t : *targets)
            if (t == copied_log->path) t = backup_image_target(p.target.empty() ? "." : p.target.c_str(), to);
    }
    if (!ok && !failed.empty()) err_raise(ERR_BACKUP_DIRECTORY, failed.c_str());
    return ok;
}

void backup_header_for(Database *db, const BackupParameters &p, BackupHeader *h) {
    Connection *c = conn_current();
    const bool kj = (db->Flags() & DB_FLAG_ANALYTIC) != 0;
    backup_header_init(h, backup_base_name(db->FileName()), kj, p.kind, p.mode);
    const time_t now = time(nullptr);
    struct tm t;
    char when[32];
    localtime_r(&now, &t);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S.000", &t);
    BACKUP_SET(h->timestamp, when);
    BACKUP_SET(h->user, c && !c->user.empty() ? c->user.c_str() : "");
    if (p.mode == BACKUP_MODE_ARCHIVE)
        BACKUP_SET(h->target, p.devices.empty() ? "" : p.devices[0].text.c_str());
    else
        BACKUP_SET(h->target, p.target.c_str());
}

void backup_record_done(Database *db, const BackupHeader &h, const BackupParameters &p, uint32_t checkpoint_error) {
    // The history entry, on a transaction of its own that the checkpoint
    // below makes durable (as the database start writes its own).
    char text[64];
    snprintf(text, sizeof text, "Type:%s '%s'", h.kind, h.media);
    if (!h.kind[0] || !h.media[0]) snprintf(text, sizeof text, p.mode == BACKUP_MODE_ARCHIVE ? "Archive" : "Image");
    if (Connection *hc = db->IsReadOnly() ? nullptr : conn_create_internal(2)) {
        WorkerContext *w = wrk_current();
        Connection *previous = wrk_bind_connection(w, hc);
        hc->transaction = vm_begin_transaction(db->version_manager, hc->number);
        cat_add_history(HIST_LAST_BACKUP, -1, text);
        vm_commit_transaction(db->version_manager, hc->transaction);
        hc->transaction = nullptr;
        locks_end_transaction(&hc->lock_state);
        wrk_bind_connection(w, previous);
        Connection::Drop(hc);
    }
    if (db_checkpoint(1, 0, 0, 1) != ERR_SUCCESS)
        err_assertion(0, checkpoint_error, "Checkpoint failed at end of BACKUP");
    backup_history_append("BACKUP", h, p.comment.c_str(), p.history != 0);
}

uint64_t backup_image_total_bytes(Database *db, uint8_t kind) {
    uint64_t pages = 0;
    if (kind != BACKUP_KIND_LOG_ONLY)
        for (uint32_t i = 0; i <= BACKUP_LAST_FILE; ++i)
            if (IDatabaseFile *f = fileset_find(db, i))
                if (f->is_open()) pages += f->page_count();
    RedoLog *log = static_cast<RedoLog *>(db->logs.redo_log);
    if (log && kind != BACKUP_KIND_DBFILES) pages += log->page_count();
    return pages * db->page_size;
}

bool backup_announce_size(Database *db, uint64_t total_bytes) {
    if (total_bytes <= BACKUP_SIZE_ANNOUNCED_ABOVE || !db->logs.backup_size_hook) return false;
    db->logs.backup_size_hook(db, total_bytes);
    return true;
}

bool backup_run_image(Database *db, const BackupParameters &p) {
    if (p.checkpoint_log == CKPT_LOG_AUTO && !p.wait_before_start && p.kind != BACKUP_KIND_LOG_ONLY)
        backup_announce_size(db, backup_image_total_bytes(db, p.kind));
    BackupHeader h;
    BackupParameters image = p;
    image.mode = BACKUP_MODE_IMAGE;
    backup_header_for(db, image, &h);
    std::vector<std::string> targets;
    if (!backup_image_copy(db, image, &targets)) return false;
    backup_record_done(db, h, image, ERR_BACKUP_END_CHECKPOINT);
    return true;
}
