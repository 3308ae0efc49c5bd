// Image backup on the calling worker (backup_image.h). The order matters:
// the checkpoint comes before the backup mode so that the checkpoint log
// the copy carries starts empty at the copy's checkpoint; the transaction
// log is read last so that it reaches past every page change the other
// files' copies hold; the repair runs after the backup mode ended, over
// the copies only.
#include "engine/log/backup_image.h"

#include "engine/log/backup_buffers.h"
#include "engine/log/checkpoint.h"
#include "engine/log/redo_log.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/backup_copies.h"
#include "engine/store/backup_reads.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/fileset.h"
#include "engine/store/page_encoding.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"

// After the engine's headers: <fcntl.h> defines LOCK_READ and its kin as
// macros, which would break the lock modes' enumeration.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kRunPages = 64;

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

bool wanted(uint32_t index, uint8_t kind) {
    if (kind == BACKUP_KIND_LOG_ONLY) return index == DBFILE_DBSPACE_LOG;
    if (kind == BACKUP_KIND_DBFILES) return index != DBFILE_DBSPACE_LOG;
    return true;
}

struct Targets {
    OSFile files[14];
    bool open[14] = {};
    ~Targets() {
        for (int i = 0; i < 14; ++i)
            if (open[i]) {
                osf_close(&files[i]);
                osf_free(&files[i]);
            }
    }
};

}  // namespace

bool backup_image_copy(Database *db, const BackupParameters &p, std::vector<std::string> *targets) {
    targets->clear();
    const int dirfd = open_directory(p.target);
    if (dirfd < 0) return dir_error(p.target, errno);
    struct DirHold {
        int fd;
        ~DirHold() { close(fd); }
    } hold{dirfd};

    // Targets first: a name that cannot be taken stops the backup before
    // the database is touched.
    Targets t;
    IDatabaseFile *sources[14] = {};
    // The transaction log is no file of the page store: the log answers
    // for its pages through the database's backup source.
    RedoLog *log = static_cast<RedoLog *>(db->logs.redo_log);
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
        osf_init_named(&t.files[i], path.c_str());
        OSStatus st_open = osf_open(&t.files[i], O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, OSF_SHARE_WRITE, 1, 0600,
                                    OSF_OPT_WRITEBACK, nullptr);
        if (osf_failed(st_open)) return dir_error(path, st_open.code);
        t.open[i] = true;
        targets->push_back(path);
    }

    // The checkpoint and the start of the backup mode under one exclusive
    // access: a page changed between them would reach the copy newer than
    // its header, with no saved image to put back.
    const uint32_t ps = db->page_size;
    std::vector<uint8_t> header(ps), info(ps), buffer(size_t(kRunPages) * ps);
    WorkerContext *w = wrk_current();
    wrk_begin_exclusive(w, 1);
    const int checkpointed = db_checkpoint(1, 0, 0, 1);
    const int begun = checkpointed == ERR_SUCCESS ? backup_begin_copy(db, header.data()) : 0;
    wrk_end_exclusive(w);
    if (checkpointed != ERR_SUCCESS) return false;
    if (begun != 1) {
        err_raise(ERR_BACKUP_DIRECTORY, "backup could not begin");
        return false;
    }
    BackupReadState state;
    state.flags = BACKUP_STATE_KEEP_INFO;
    state.main_header = header.data();
    state.info_page = info.data();
    bool ok = true;
    std::string failed;
    uint32_t pages[BACKUP_LAST_FILE + 1] = {};
    for (uint32_t i = 0; i <= DBFILE_DBSPACE_LOG && ok; ++i) {
        if (!t.open[i]) continue;
        uint32_t first = 0, read = 0;
        bool log_done = false;
        do {
            bool got;
            if (i == DBFILE_DBSPACE_LOG) {
                // To the page being filled, which ends the copy.
                if (log_done) break;
                const int answer = log->ReadPagesForBackup(first, buffer.data(), uint32_t(buffer.size()), false, true,
                                                           false, false, &read, conn_current(), LogConnections());
                got = answer != LOG_BACKUP_ERROR && answer != LOG_BACKUP_NOT_HELD;
                if (answer == LOG_BACKUP_NOTHING) read = 0;
                log_done = answer == LOG_BACKUP_HELD || answer == LOG_BACKUP_NOTHING;
            } else {
                got = backup_read_range(db, i, first, buffer.data(), uint32_t(buffer.size()), &read, &state);
                // A page changed since the backup began was saved first:
                // its saved image replaces what the file held when read.
                for (uint32_t k = 0; got && k < read / ps; ++k) {
                    const uint32_t index = first + k;
                    if (index == 0 || (i == 0 && index == CKPT_INFO_PAGE) || index >= sources[i]->checkpoint_page_count())
                        continue;
                    if (backup_read_page(db, i, index, buffer.data() + size_t(k) * ps, false) == BACKUP_LOG_FAILED)
                        got = false;
                }
            }
            if (!got) {
                ok = false;
                failed = t.files[i].name;
                break;
            }
            uint32_t done = 0;
            if (read && osf_failed(osf_write_blocks(&t.files[i], buffer.data(), read, first, ps, &done))) {
                ok = false;
                failed = t.files[i].name;
                break;
            }
            first += read / ps;
        } while (read > 0);
        if (sources[i]) pages[i] = sources[i]->checkpoint_page_count();
    }
    backup_end(db);
    if (ok && sources[0]) {
        uint32_t done = 0;
        ok = !osf_failed(osf_write_blocks(&t.files[0], info.data(), ps, CKPT_INFO_PAGE, ps, &done));
        if (!ok) failed = t.files[0].name;
    }
    if (ok && sources[0]) {
        BackupBufferPool pool(2, 16 * ps);
        BackupImageCopy image;
        for (uint32_t i = 0; i <= BACKUP_LAST_FILE; ++i) {
            if (!sources[i]) continue;
            image.targets[i] = &t.files[i];
            image.pages[i] = pages[i];
        }
        image.pool = &pool;
        ok = backup_repair_copy(db, &image);
        if (!ok) failed = t.files[0].name;
    }
    if (ok && sources[0]) {
        // The copy's header is at least as new as every page the copy holds
        // (pages written to the files while they were read, the log's
        // header): the database counter now is above all of them.
        std::vector<uint8_t> h(ps);
        uint32_t done = 0;
        PageEncodingSettings enc = ckpt_encoding(sources[0]);
        ok = !osf_failed(osf_read_blocks(&t.files[0], h.data(), ps, 0, ps, &done)) && done == ps &&
             page_decode(&enc, h.data(), 0, false, false, true, false);
        if (ok) {
            const uint64_t now = db->modification_counter.load();
            if (page_decoded_counter(page_get64(h.data(), PAGE_OFF_MOD_COUNTER)) < now)
                page_put64(h.data(), PAGE_OFF_MOD_COUNTER, now);
            ok = page_encode(&enc, h.data(), 0, false, sources[0]->force_encryption()) &&
                 !osf_failed(osf_write_blocks(&t.files[0], h.data(), ps, 0, ps, &done));
        }
        if (!ok) failed = t.files[0].name;
    }
    for (uint32_t i = 0; i <= DBFILE_DBSPACE_LOG && ok; ++i)
        if (t.open[i] && osf_failed(osf_sync(&t.files[i], 1))) {
            ok = false;
            failed = t.files[i].name;
        }
    if (!ok) err_raise(ERR_BACKUP_DIRECTORY, failed.c_str());
    return ok;
}
