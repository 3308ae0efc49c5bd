// BACKUP and RESTORE as engine calls (backup_handlers.h). Traps: the
// archive's page runs are read from a repaired image copy, never from the
// live files (a live page may be newer than the copy's checkpoint and only
// the repair makes the set of files one state); RESTORE's renames touch the
// restored database only, through a worker attached to it alone.
#include "engine/log/backup_handlers.h"

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/sysfile_cursor.h"
#include "engine/log/backup_archive_stream.h"
#include "engine/log/backup_history.h"
#include "engine/log/backup_image.h"
#include "engine/log/backup_job.h"
#include "engine/log/backup_scratch.h"
#include "engine/log/commit.h"
#include "engine/log/undo_log.h"
#include "engine/parser/utility_builders.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/server/server_object.h"
#include "engine/store/fileset.h"
#include "engine/store/page_cache.h"
#include "engine/txn/table_lock.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "utils/tasking/light_lock.h"

// After the engine's headers: <fcntl.h> defines LOCK_READ and its kin.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kWaitStepMs = 10;

std::string dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The scratch folder of an archive backup, held while the backup runs
// (backup_scratch.h) and removed with what it holds (only the files the
// copy made: regular files, no links followed) on every way out; one that
// a killed process left is removed by the next archive backup or start.
struct ScratchDir {
    std::string path;
    int lock_fd = -1;
    ~ScratchDir() {
        if (path.empty()) return;
        if (DIR *d = fdopendir(dup(lock_fd))) {
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlinkat(lock_fd, e->d_name, 0);
            closedir(d);
        }
        rmdir(path.c_str());
        close(lock_fd);
    }
};

// The copied files as the archive's page source.
class CopiedFiles final : public ArchivePageSource {
public:
    CopiedFiles(uint32_t page_size) : page_size_(page_size) {}
    ~CopiedFiles() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    bool Add(uint32_t index, const std::string &path) {
        if (index >= 14) return false;
        fds_[index] = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        paths_[index] = path;
        return fds_[index] >= 0;
    }
    bool Read(const BackupFileEntry &f, uint32_t first, void *buffer, uint32_t pages, uint32_t *got) override {
        *got = 0;
        const int fd = f.index < 14 ? fds_[f.index] : -1;
        if (fd < 0) return false;
        const size_t want = size_t(pages) * page_size_;
        size_t done = 0;
        while (done < want) {
            ssize_t n = pread(fd, static_cast<uint8_t *>(buffer) + done, want - done,
                              off_t(first) * off_t(page_size_) + off_t(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err_raise(ERR_BACKUP_DIRECTORY, paths_[f.index].c_str());
                return false;
            }
            if (n == 0) break;
            done += size_t(n);
        }
        *got = uint32_t(done / page_size_);
        return true;
    }

private:
    uint32_t page_size_;
    int fds_[14] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::string paths_[14];
};

// A row of the files table as the archive plan takes it.
struct FilesRow {
    uint32_t id = 0;
    std::string dbspace, file;
    uint8_t store = 1;
};

// The rows of the files table in the cursor's order; false with the error
// raised when they cannot be read.
bool files_table_rows(Database *db, std::vector<FilesRow> *rows) {
    rows->clear();
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSFILE);
    if (!c) return !err_pending();
    while (catcur_fetch_next(c) == 1) {
        FilesRow r;
        r.id = catcur_get_ushort(c, SYSFILE_FILE_ID);
        r.store = catcur_get_byte(c, SYSFILE_STORE_TYPE);
        const char *space = catcur_is_null(c, SYSFILE_DBSPACE_NAME) ? nullptr : catcur_get_cstring(c, SYSFILE_DBSPACE_NAME);
        const char *file = catcur_is_null(c, SYSFILE_FILE_NAME) ? nullptr : catcur_get_cstring(c, SYSFILE_FILE_NAME);
        r.dbspace = space ? space : "";
        r.file = file ? file : "";
        rows->push_back(r);
    }
    catcur_free(c);
    return !err_pending();
}

// The subkind of a store of the analytic kind, by its dbspace name.
uint32_t analytic_subkind(const std::string &dbspace) {
    if (strcasecmp(dbspace.c_str(), "KJ_SYSTEM_TEMP") == 0) return 3;
    if (strcasecmp(dbspace.c_str(), "KJ_SYSTEM_MSG") == 0) return 2;
    return 1;
}

// The plan's file entries: one per row of the files table in the cursor's
// order (a copied file as role 1, named as the row names it, the main file
// by the database's own file name; a store of the analytic kind as role 2
// with its subkind and no pages, unless only the log is backed up), then
// the log under its copy's name (with RENAME MATCH, the name the old log
// was given). paths[i] is the copy of the role-1 entry i.
bool archive_entries(Database *db, uint8_t kind, const std::vector<std::string> &copied,
                     const std::vector<uint32_t> &indexes, std::vector<BackupFileEntry> *files,
                     std::vector<std::string> *paths) {
    std::vector<FilesRow> rows;
    if (!files_table_rows(db, &rows)) return false;
    std::vector<bool> placed(copied.size(), false);
    auto add_copied = [&](size_t i, const char *dbspace, const char *file) {
        BackupFileEntry e;
        e.index = indexes[i];
        BACKUP_SET(e.dbspace, dbspace);
        BACKUP_SET(e.file_name, file);
        files->push_back(e);
        paths->push_back(copied[i]);
        placed[i] = true;
    };
    for (const FilesRow &r : rows) {
        if (r.store == 2) {
            if (kind == BACKUP_KIND_LOG_ONLY) continue;
            BackupFileEntry e;
            e.index = r.id;
            e.role = 2;
            e.subkind = analytic_subkind(r.dbspace);
            BACKUP_SET(e.dbspace, r.dbspace.c_str());
            BACKUP_SET(e.file_name, r.file.c_str());
            files->push_back(e);
            paths->push_back("");
            continue;
        }
        for (size_t i = 0; i < copied.size(); ++i)
            if (!placed[i] && indexes[i] == r.id && r.id != BACKUP_LOG_INDEX)
                add_copied(i, r.dbspace.c_str(), r.id == 0 ? db->FileName() : r.file.c_str());
    }
    // Copied files the table does not name (the log always).
    for (size_t i = 0; i < copied.size(); ++i) {
        if (placed[i]) continue;
        const uint32_t index = indexes[i];
        if (index == BACKUP_LOG_INDEX) {
            add_copied(i, "translog", backup_base_name(copied[i].c_str()));
        } else {
            IDatabaseFile *f = fileset_find(db, index);
            const std::string dbspace = index == 0 ? "system" : "dbspace" + std::to_string(index);
            add_copied(i, dbspace.c_str(), index == 0 ? db->FileName() : f ? f->name() : "");
        }
    }
    return true;
}

// Waits, with the worker's database access given up, until the body has
// run on a worker of its own.
void wait_done(BackupJobThread *t) {
    WorkerContext *w = wrk_current();
    if (w) wrk_suspend_db_access(w);
    while (!t->IsDone()) tsk_sleep_ms(kWaitStepMs);
    if (w) wrk_resume_db_access(w);
}

// The renames of a RESTORE on the restored database: each renamed
// dbspace's files table row gets the file's new (absolute) name.
class RenameDbspaces final : public BackupJobThread {
public:
    RenameDbspaces(Database *db, const std::vector<std::pair<std::string, std::string>> &renames)
        : db_(db), renames_(renames) {}
    bool ok = false;
    std::string failed;  // the dbspace whose row could not be changed

protected:
    void Body() override {
        if (!wrk_attach_database(db_, 1u << DB_STATE_RUNNING)) {
            failed = renames_.empty() ? "" : renames_[0].first;
            return;
        }
        Connection *c = conn_create_internal(2);
        if (c) {
            WorkerContext *w = wrk_current();
            Connection *previous = wrk_bind_connection(w, c);
            c->transaction = vm_begin_transaction(db_->version_manager, c->number);
            ok = true;
            for (const auto &r : renames_) {
                a_catalog_cursor *cur = cat_catalog_cursor(db_, CATID_ISYSFILE);
                bool done = false;
                if (cur) {
                    catcur_set_key_string(cur, SYSFILE_DBSPACE_NAME, r.first.c_str());
                    if (catcur_fetch_next(cur) == 1) {
                        catcur_set_column_string(cur, SYSFILE_FILE_NAME, r.second.c_str());
                        done = catcur_update_row(cur, 0, 0) != 0 && !err_pending();
                    }
                    catcur_free(cur);
                }
                if (!done) {
                    ok = false;
                    failed = r.first;
                    break;
                }
            }
            vm_commit_transaction(db_->version_manager, c->transaction);
            c->transaction = nullptr;
            locks_end_transaction(&c->lock_state);
            wrk_bind_connection(w, previous);
            Connection::Drop(c);
        } else {
            failed = renames_.empty() ? "" : renames_[0].first;
        }
        wrk_detach_database();
    }

private:
    Database *db_;
    std::vector<std::pair<std::string, std::string>> renames_;
};

// Starts the restored database under "a_restore" (the first letter moved on
// while the name is taken), renames, stops it.
bool restore_renames(const ArchiveContents &c, const std::vector<std::string> &targets,
                     const std::vector<RestoreRename> &renames) {
    std::string main, log;
    std::vector<std::pair<std::string, std::string>> rows;
    for (size_t i = 0; i < c.files.size(); ++i) {
        const BackupFileEntry &f = c.files[i];
        if (f.role == 1 && f.index == 0) main = targets[i];
        if (f.role == 1 && f.index == BACKUP_LOG_INDEX) log = targets[i];
        for (const RestoreRename &r : renames)
            if (strcasecmp(f.dbspace, r.dbspace.c_str()) == 0) rows.push_back({f.dbspace, targets[i]});
    }
    if (main.empty()) {
        err_raise(ERR_RESTORE_NOT_STARTED, "");
        return false;
    }
    DbStartSwitches sw;
    sw.log_name = log;
    WorkerContext *w = wrk_current();
    if (w) wrk_suspend_db_access(w);
    std::string name = "a_restore";
    Database *db = nullptr;
    int st = DB_START_IN_USE;
    for (; name[0] <= 'z'; ++name[0]) {
        st = db_start(name.c_str(), main.c_str(), sw, "NO", DB_RUN_NORMAL, &db);
        if (st != DB_START_IN_USE) break;
    }
    if (w) wrk_resume_db_access(w);
    if (st != DB_START_OK || !db) {
        if (db) db->Release();
        err_raise(ERR_RESTORE_NOT_STARTED, main.c_str());
        return false;
    }
    RenameDbspaces task(db, rows);
    bool ok = task.Start("restore renames");
    if (ok) wait_done(&task);
    ok = ok && task.ok;
    if (w) wrk_suspend_db_access(w);
    const int stopped = db->Stop(0, 0);
    db->Release();
    if (w) wrk_resume_db_access(w);
    if (!ok) {
        err_raise(ERR_RESTORE_TARGET, task.failed.c_str());
        return false;
    }
    if (stopped != DB_START_OK) {
        err_raise(ERR_RESTORE_NOT_STARTED, main.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool conn_begin_backup(Connection *c) {
    if (!c) return true;
    if (c->backup_in_progress) {
        err_raise(ERR_BACKUP_DIRECTORY, "a backup of this connection is running");
        return false;
    }
    c->backup_in_progress = 1;
    return true;
}

void conn_end_backup(Connection *c) {
    if (!c) return;
    // A job the client was driving is stopped (its readers woken from any
    // wait) and freed with the backup.
    if (BackupJob *job = c->backup_job) {
        c->backup_job = nullptr;
        delete job;
    }
    c->backup_in_progress = 0;
}

bool backup_run_archive(Database *db, const BackupParameters &p) {
    Connection *c = conn_current();
    // The open transaction is committed first, as before any DDL.
    if (c && c->undo_log && c->undo_log->HasChanges() && conn_commit_work(c) != LOG_COMMIT_OK) {
        if (!err_pending()) err_raise(ERR_BACKUP_DIRECTORY, "the open transaction could not be committed");
        return false;
    }
    const bool kj = (db->Flags() & DB_FLAG_ANALYTIC) != 0;
    const uint32_t ps = db->page_size;
    const char *base = backup_base_name(db->FileName());
    ArchiveDeviceSet set(p.devices, base, kj, p.kind);
    // The devices first: one that cannot be opened fails the backup before
    // the database is copied.
    if (!set.Open(1, p.attended != 0)) return false;

    // Scratch folders of archive backups of this database that a process
    // killed meanwhile left behind go first.
    const std::string beside = dir_of(db->FileName()), prefix = backup_scratch_archive_prefix(base);
    backup_scratch_sweep(beside, prefix);
    ScratchDir scratch;
    std::string dir;
    if (!backup_scratch_make_dir(beside, prefix, &dir, &scratch.lock_fd)) {
        err_raise2(ERR_BACKUP_DIRECTORY, (beside + "/" + prefix).c_str(), strerror(errno));
        return false;
    }
    scratch.path = dir;
    BackupParameters image = p;
    image.mode = BACKUP_MODE_IMAGE;
    image.target = dir;
    image.on_existing_error = 0;
    std::vector<std::string> copied;
    std::vector<uint32_t> indexes;
    if (!backup_image_copy(db, image, &copied, &indexes)) return false;

    BackupHeader h;
    backup_header_for(db, p, &h);
    BackupPlan plan;
    BACKUP_SET(plan.db_name, base);
    plan.page_size = ps;
    std::vector<BackupFileEntry> files;
    std::vector<std::string> paths;
    if (!archive_entries(db, p.kind, copied, indexes, &files, &paths)) return false;
    CopiedFiles source(ps);
    for (size_t i = 0; i < files.size(); ++i) {
        BackupFileEntry &e = files[i];
        if (e.role != 1) continue;
        struct stat st;
        if (stat(paths[i].c_str(), &st) != 0 || !source.Add(e.index, paths[i])) {
            err_raise2(ERR_BACKUP_DIRECTORY, paths[i].c_str(), strerror(errno));
            return false;
        }
        e.pages = uint64_t(st.st_size) / ps;
        plan.total_pages += e.pages;
    }
    plan.file_count = uint32_t(files.size());
    if (!archive_write(&set, h, plan, files, p.kind, &source)) return false;
    set.CloseAll(0);
    backup_record_done(db, h, p, ERR_ARCHIVE_END_CHECKPOINT);
    return true;
}

bool restore_run(Connection *c, const RestoreParameters &p) {
    (void)c;
    std::string main;
    if (!archive_restore_main_path(p.file_name.c_str(), &main)) return false;
    // The database of the file must not run (the lookup takes no access of
    // the caller's database).
    if (Database *running = dblist_find_by_file(main.c_str())) {
        running->Release();
        err_raise(ERR_RESTORE_DB_RUNNING, p.file_name.c_str());
        return false;
    }
    ArchiveDeviceSet set(p.sources, backup_base_name(main.c_str()), false, BACKUP_KIND_FULL);
    if (!set.Open(0, false)) return false;
    ArchiveContents contents;
    std::vector<std::string> targets;
    if (!archive_read_records(&set, &contents)) return false;
    // A database of larger pages than the cache's could not start here.
    if (!p.catalog_only && g_cache && g_cache->page_size && contents.plan.page_size > g_cache->page_size) {
        err_raise(ERR_RESTORE_PAGE_SIZE, p.file_name.c_str());
        return false;
    }
    // CATALOG ONLY reads the records alone: no file is named or written.
    if (p.catalog_only ? !archive_restore_check_renames(contents, p.renames)
                       : !archive_restore_targets(main.c_str(), contents, p.renames, &targets))
        return false;
    if (!p.catalog_only && !archive_restore_files(&set, contents, targets, p.block_factor)) return false;
    set.CloseAll(0);
    if (!p.catalog_only && !p.renames.empty() && !restore_renames(contents, targets, p.renames)) return false;
    backup_history_append("RESTORE", contents.header, "", p.history != 0);
    return true;
}

bool backup_statement(const pa_Backup *statement) {
    Connection *c = conn_current();
    Database *db = c ? c->database : nullptr;
    // The feature and authority checks come before anything of the text.
    if (c && !backup_allowed(c)) return false;
    if (!db || !statement) {
        err_raise_syntax("backup option");
        return false;
    }
    BackupParameters p;
    if (!backup_build_parameters(c, statement->options, backup_database_facts(db), &p)) return false;
    if (p.mode == BACKUP_MODE_IMAGE && !backup_image_combination_ok(p)) return false;
    if (!conn_begin_backup(c)) return false;
    struct End {
        Connection *c;
        ~End() { conn_end_backup(c); }
    } end{c};
    return p.mode == BACKUP_MODE_ARCHIVE ? backup_run_archive(db, p) : backup_run_image(db, p);
}

bool restore_statement(const pa_Restore *statement) {
    Connection *c = conn_current();
    if (!c || !statement) {
        err_raise_syntax("restore option");
        return false;
    }
    if (!restore_allowed(c)) return false;
    RestoreParameters p;
    if (!restore_build_parameters(c, statement->archive, statement->options, &p,
                                  c->database ? c->database->CharCharset() : nullptr))
        return false;
    return restore_run(c, p);
}
