// Writing and reading an archive's stream, and RESTORE's target files.
// Traps: the log is the only file read past its recorded count (it grew
// while it was copied), and it ends at the end store record; every other
// file holding a store record is a damaged archive. Buffers are sized by
// the plan's page size (checked to 512..65536) and the block factor
// (bounded), never by a count read from the archive.
#include "engine/log/backup_archive_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/log/backup_scratch.h"
#include "engine/request/request_error.h"
#include "engine/txn/worker_context.h"

namespace {

// Caps a caller's BLOCK FACTOR: with 65536-byte pages, 1024 pages make a 64 MiB buffer, and the
// byte count n * ps still fits in 32 bits.
constexpr uint32_t kMaxBlockFactor = 1024;

// The writer, the page reader and RESTORE's target check all choose files through this one test.
// The stream has no marker between two files' pages, so if writer and reader chose differently,
// pages would land in the wrong file.
bool file_wanted(const BackupFileEntry &f, uint8_t kind) {
    if (f.role != 1) return false;
    if (kind == BACKUP_KIND_LOG_ONLY) return f.index == BACKUP_LOG_INDEX;
    if (kind == BACKUP_KIND_DBFILES) return f.index != BACKUP_LOG_INDEX;
    return true;
}

// True means the interrupt error is already raised, so the caller only has to return false. It is
// asked once per run or block, which bounds how much work follows a cancel.
bool cancelled() {
    if (!wrk_check_cancel(1)) return false;
    err_raise(ERR_INTERRUPTED);
    return true;
}

// Always returns false, so a caller can raise and fail in one statement.
bool unreadable() {
    err_raise(ERR_ARCHIVE_UNREADABLE);
    return false;
}

// Resolves "." and ".." parts of an absolute path lexically.
std::string normalise(const std::string &path) {
    // Works on the text alone and never looks at the disk, so symbolic links are not followed.
    // "/a/./b/../c" collects a, b, drops b, adds c and gives "/a/c". The result always starts with
    // "/", so a relative path must be made absolute before it comes here.
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part == "..") {
            // A ".." at the root has nothing to remove and is dropped: "/../x" becomes "/x".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    std::string out;
    for (const std::string &p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// Only a whole part equal to ".." counts: "a/../b" is caught, "a..b" is not.
bool has_dotdot(const std::string &name) {
    size_t at = 0;
    while (at <= name.size()) {
        size_t slash = name.find('/', at);
        if (name.compare(at, slash == std::string::npos ? std::string::npos : slash - at, "..") == 0 &&
            (slash == std::string::npos ? name.size() - at : slash - at) == 2)
            return true;
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return false;
}

// Refuses a target that is a link or not a regular file, and, for a full
// archive, any target that exists.
bool target_free(const std::string &path, uint8_t kind) {
    // lstat looks at the link itself, so even a link that leads nowhere is refused. For the other
    // kinds an existing regular file passes, and Publish replaces it by rename.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) || kind == BACKUP_KIND_FULL) {
        err_raise(ERR_RESTORE_TARGET, path.c_str());
        return false;
    }
    return true;
}

// "x.db" gives ".", "/x.db" gives "/", "/d/x.db" gives "/d".
std::string dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the restored pages into a hidden file beside each target; once
// the end store record was read and every file is durable, the files take
// their names, the main file last. So a RESTORE cut short (a failure, a
// crash) leaves no target written in part, and no main file that could
// start before every file beside it is whole.
class FileSink final : public ArchivePageSink {
public:
    // Both arguments are kept by reference and must outlive the sink; targets runs parallel to
    // c.files.
    FileSink(const ArchiveContents &c, const std::vector<std::string> &targets) : c_(c), targets_(targets) {}
    ~FileSink() {
        // After a successful Publish the list is empty and nothing is removed; on any other way
        // out this is what clears the hidden files.
        for (const Written &w : written_) unlink(w.temp.c_str());
        // The holds go last: a sweep may take a hidden file only once it is
        // no longer in use.
        for (int fd : held_) close(fd);
    }
    bool BeginFile(const BackupFileEntry &f) override {
        // The index comes from the address of f, so f must be an element of c_.files itself, never
        // a copy. archive_read_pages satisfies this because it iterates the same ArchiveContents.
        index_ = size_t(&f - c_.files.data());
        path_ = targets_[index_];
        // Checked again although archive_restore_files did so up front, since earlier files may
        // have taken long to read and a target can appear meanwhile.
        if (!target_free(path_, c_.kind)) return false;
        // Hidden files a killed RESTORE left beside this target go first;
        // this one is held until the RESTORE is done with it.
        const std::string dir = dir_of(path_), prefix = backup_scratch_restore_prefix(backup_base_name(path_.c_str()));
        backup_scratch_sweep(dir, prefix);
        std::string temp;
        fd_ = backup_scratch_make_file(dir, prefix, &temp);
        if (fd_ < 0) {
            err_raise(ERR_RESTORE_TARGET, path_.c_str());
            return false;
        }
        // The descriptor stays here until the destructor, past EndFile, so a RESTORE holds one
        // open descriptor for each file it has begun.
        held_.push_back(fd_);
        written_.push_back({temp, path_, f.index});
        return true;
    }
    bool Pages(const BackupFileEntry &, uint32_t first, const uint8_t *data, uint32_t bytes) override {
        // Widened before multiplying: page 70000 of 65536 bytes starts at 4587520000, which 32
        // bits can't hold.
        const off_t at = off_t(first) * off_t(c_.plan.page_size);
        uint32_t done = 0;
        while (done < bytes) {
            ssize_t n = pwrite(fd_, data + done, bytes - done, at + off_t(done));
            if (n < 0 && errno == EINTR) continue;
            // A short write goes round again for the rest; a result of 0 counts as failure,
            // otherwise the loop could spin without progress.
            if (n <= 0) {
                err_raise(ERR_RESTORE_WRITE, path_.c_str());
                return false;
            }
            done += uint32_t(n);
        }
        return true;
    }
    bool EndFile(const BackupFileEntry &) override {
        // The data must be durable before Publish gives the file its name. Only fd_ is reset here;
        // held_ still owns the descriptor.
        const bool ok = fsync(fd_) == 0;
        fd_ = -1;
        if (!ok) err_raise(ERR_RESTORE_WRITE, path_.c_str());
        return ok;
    }
    // Every file under its name, the main file last; the directories synced.
    bool Publish() {
        // Index 0 is the main file. The pointers lead into written_, so that vector must not
        // change until the loop below is done.
        std::vector<const Written *> order;
        for (const Written &w : written_)
            if (w.index != 0) order.push_back(&w);
        for (const Written &w : written_)
            if (w.index == 0) order.push_back(&w);
        for (const Written *w : order) {
            if (!target_free(w->target, c_.kind)) return false;
            // A full archive never replaces a file: link fails on one.
            const bool placed = c_.kind == BACKUP_KIND_FULL
                                    ? link(w->temp.c_str(), w->target.c_str()) == 0 && unlink(w->temp.c_str()) == 0
                                    : rename(w->temp.c_str(), w->target.c_str()) == 0;
            if (!placed) {
                err_raise(ERR_RESTORE_TARGET, w->target.c_str());
                return false;
            }
            // Syncing the directory makes the new name itself durable. It happens after each file,
            // so the main file's name is placed only when the names before it are on disk.
            const int dir = open(dir_of(w->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const bool synced = dir >= 0 && fsync(dir) == 0;
            if (dir >= 0) close(dir);
            if (!synced) {
                err_raise(ERR_RESTORE_WRITE, w->target.c_str());
                return false;
            }
        }
        // Tells the destructor that no hidden file is left to remove.
        written_.clear();
        return true;
    }

private:
    struct Written {
        std::string temp, target;
        uint32_t index;
    };
    const ArchiveContents &c_;
    const std::vector<std::string> &targets_;
    std::vector<Written> written_;
    std::vector<int> held_;
    std::string path_;
    size_t index_ = 0;
    int fd_ = -1;
};

}  // namespace

bool archive_write(ArchiveDeviceSet *set, const BackupHeader &header, const BackupPlan &plan,
                   const std::vector<BackupFileEntry> &files, uint8_t kind, ArchivePageSource *source) {
    const uint32_t page_size = uint32_t(plan.page_size);
    // The last test accepts only powers of two: 4096 & 4095 is 0, while 6000 leaves bits set.
    // Every accepted size therefore divides a run exactly.
    if (page_size < 512 || page_size > BACKUP_RUN_BYTES || (page_size & (page_size - 1))) return unreadable();
    // One buffer serves the header and then the plan, so a plan record must not be longer than the
    // header record. The same holds below for the store record within the file record's size.
    std::vector<uint8_t> rec(BACKUP_HEADER_BYTES);
    backup_header_encode(header, rec.data());
    if (!set->WriteAll(rec.data(), BACKUP_HEADER_BYTES)) return false;
    backup_plan_encode(plan, rec.data());
    if (!set->WriteAll(rec.data(), BACKUP_PLAN_BYTES)) return false;
    rec.resize(BACKUP_FILE_BYTES);
    for (const BackupFileEntry &f : files) {
        backup_file_encode(f, rec.data());
        if (!set->WriteAll(rec.data(), BACKUP_FILE_BYTES)) return false;
    }
    BackupStoreRecord s;
    BACKUP_SET(s.db_name, plan.db_name);
    s.kind = kind;
    backup_store_encode(s, rec.data());
    if (!set->WriteAll(rec.data(), BACKUP_STORE_BYTES)) return false;

    const uint32_t run_pages = BACKUP_RUN_BYTES / page_size;
    std::vector<uint8_t> buffer(BACKUP_RUN_BYTES);
    // Files go out in list order, and the reader refuses any wanted file after the log, so the
    // caller must list the log last.
    for (const BackupFileEntry &f : files) {
        if (!file_wanted(f, kind)) continue;
        uint32_t first = 0;
        for (;;) {
            if (cancelled()) return false;
            uint32_t got = 0;
            if (!source->Read(f, first, buffer.data(), run_pages, &got)) return false;
            // The end of a file is not marked in the stream. For every file but the log the reader
            // stops at the recorded page count, so the source must deliver exactly that many
            // pages.
            if (got == 0) break;
            if (got > run_pages) return unreadable();
            if (!set->WriteFirst(buffer.data(), got * page_size)) return false;
            first += got;
        }
    }
    // The end record is padded to a full page because the reader meets it while reading the log
    // page by page.
    std::vector<uint8_t> end(page_size, 0);
    s.end = 1;
    backup_store_encode(s, end.data());
    return set->WriteAll(end.data(), page_size);
}

bool archive_read_records(ArchiveDeviceSet *set, ArchiveContents *c) {
    std::vector<uint8_t> rec(BACKUP_HEADER_BYTES);
    if (!set->ReadAll(rec.data(), BACKUP_HEADER_BYTES)) return false;
    if (!backup_header_decode(rec.data(), &c->header)) return unreadable();
    c->version = backup_header_version(c->header);
    if (c->version > BACKUP_FORMAT_VERSION) return unreadable();
    c->kind = backup_kind_from_text(c->header.kind);
    if (!set->ReadAll(rec.data(), BACKUP_PLAN_BYTES)) return false;
    if (!backup_plan_decode(rec.data(), &c->plan)) return unreadable();
    const uint32_t bytes = c->version == 1 ? BACKUP_FILE_BYTES_V1 : BACKUP_FILE_BYTES;
    c->files.clear();
    // file_count only bounds the loop. The vector grows by records actually read, so an inflated
    // count ends in a failed read, not a huge allocation.
    for (uint32_t i = 0; i < c->plan.file_count; ++i) {
        if (!set->ReadAll(rec.data(), bytes)) return false;
        BackupFileEntry f;
        if (!backup_file_decode(rec.data(), bytes, &f)) return unreadable();
        for (const BackupFileEntry &g : c->files)
            if (f.role == 1 && g.role == 1 && g.index == f.index) return unreadable();  // one record per file
        c->files.push_back(f);
    }
    return true;
}

bool archive_read_pages(ArchiveDeviceSet *set, const ArchiveContents &c, uint32_t block_factor,
                        ArchivePageSink *sink) {
    const uint32_t ps = uint32_t(c.plan.page_size);
    uint8_t rec[BACKUP_STORE_BYTES];
    BackupStoreRecord s;
    if (!set->ReadAll(rec, BACKUP_STORE_BYTES)) return false;
    if (!backup_store_decode(rec, BACKUP_STORE_BYTES, &s) || s.end != 0) return unreadable();
    // Without a factor, 4096-byte pages give blocks of 16.
    uint32_t block = block_factor ? block_factor : BACKUP_RUN_BYTES / ps;
    if (block > kMaxBlockFactor) block = kMaxBlockFactor;
    if (c.version == 1) block = 1;
    std::vector<uint8_t> buffer(size_t(block) * ps);
    bool ended = false;
    for (const BackupFileEntry &f : c.files) {
        if (!file_wanted(f, c.kind)) continue;
        // The log's loop has already consumed the end store record, so no further pages can
        // follow.
        if (ended) return unreadable();  // the log must come last
        if (!sink->BeginFile(f)) return false;
        uint64_t page = 0;
        // For the log the condition stays true past its recorded count; only the store record, an
        // error or a cancel ends the loop.
        while (page < f.pages || f.index == BACKUP_LOG_INDEX) {
            if (cancelled()) return false;
            const uint64_t left = page < f.pages ? f.pages - page : 1;
            // A full block is read only while more than a block remains. With 40 pages and a block
            // of 16 the reads are 16, 16, then 8 single pages; with exactly 16 left, all 16 are
            // read singly.
            const uint32_t n = left > block ? block : 1;
            if (!set->ReadFirst(buffer.data(), n * ps)) return false;
            if (page >= f.pages || n == 1) {
                if (backup_is_store_record(buffer.data(), ps)) {
                    // A store record is legitimate only in the log, and only once all its recorded
                    // pages have been read.
                    if (f.index != BACKUP_LOG_INDEX || page < f.pages) return unreadable();
                    if (!backup_store_decode(buffer.data(), ps, &s) || s.end != 1) return unreadable();
                    ended = true;
                    break;
                }
            } else {
                for (uint32_t i = 0; i < n; ++i)
                    if (backup_is_store_record(buffer.data() + size_t(i) * ps, ps)) return unreadable();
            }
            // The sink takes 32-bit page numbers, and the log has no count to stop it, so this
            // check keeps the number from wrapping to the file's start.
            if (page > 0xFFFFFFFFu - n) return unreadable();
            if (!sink->Pages(f, uint32_t(page), buffer.data(), n * ps)) return false;
            page += n;
        }
        if (!sink->EndFile(f)) return false;
    }
    // Reached when no log was read, as with the kind that leaves it out; the end record then still
    // waits in the stream.
    if (!ended) {
        if (!set->ReadFirst(buffer.data(), ps)) return false;
        if (!backup_store_decode(buffer.data(), ps, &s) || s.end != 1) return unreadable();
    }
    return true;
}

bool archive_restore_main_path(const char *db_file_name, std::string *out) {
    std::string main = db_file_name ? db_file_name : "";
    if (main.empty()) {
        err_raise(ERR_RESTORE_TARGET, "");
        return false;
    }
    // With "/srv" as working directory, "demo" becomes "/srv/demo" here and "/srv/demo.db" below.
    if (main[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof(cwd))) {
            err_raise(ERR_RESTORE_TARGET, main.c_str());
            return false;
        }
        main = std::string(cwd) + "/" + main;
    }
    main = normalise(main);
    // Only the base name is searched, so a dot in a folder name doesn't count as an extension:
    // "/a.b/demo" still gets ".db".
    if (!strchr(backup_base_name(main.c_str()), '.')) main += ".db";
    *out = main;
    return true;
}

bool archive_restore_check_renames(const ArchiveContents &c, const std::vector<RestoreRename> &renames) {
    for (const RestoreRename &r : renames) {
        bool found = false;
        // For these two names the search is skipped, so found stays false and they are refused
        // even if the archive has such a dbspace. Names compare without regard to case.
        if (strcasecmp(r.dbspace.c_str(), "system") != 0 && strcasecmp(r.dbspace.c_str(), "translog") != 0)
            for (const BackupFileEntry &f : c.files) found = found || strcasecmp(f.dbspace, r.dbspace.c_str()) == 0;
        if (!found) {
            err_raise(ERR_RESTORE_TARGET, r.dbspace.c_str());
            return false;
        }
    }
    return true;
}

bool archive_restore_targets(const char *db_file_name, const ArchiveContents &c,
                             const std::vector<RestoreRename> &renames, std::vector<std::string> *targets) {
    if (!archive_restore_check_renames(c, renames)) return false;
    std::string main;
    if (!archive_restore_main_path(db_file_name, &main)) return false;
    const std::string dir = main.substr(0, main.rfind('/') + 1);
    targets->clear();
    // Every path through the loop pushes exactly one target or fails, which keeps targets parallel
    // to c.files.
    for (const BackupFileEntry &f : c.files) {
        if (f.role == 1 && f.index == 0) {
            targets->push_back(main);
            continue;
        }
        const RestoreRename *rename = nullptr;
        // There is no break, so if several RENAMEs name the same dbspace, the last one wins.
        for (const RestoreRename &r : renames)
            if (strcasecmp(f.dbspace, r.dbspace.c_str()) == 0) rename = &r;
        std::string name = rename ? rename->new_name : f.file_name;
        // A store of the analytic kind is recorded only: nothing is written
        // under its name, which stays as recorded unless renamed.
        if (f.role != 1 && !rename) {
            targets->push_back(name);
            continue;
        }
        // A recorded name comes from the archive and must stay below the main file's directory. A
        // RENAME's name comes from the statement, so it may be absolute or use "..".
        if (!rename && (name.empty() || name[0] == '/' || has_dotdot(name))) {
            err_raise(ERR_RESTORE_TARGET, name.c_str());
            return false;
        }
        targets->push_back(name[0] == '/' ? normalise(name) : normalise(dir + name));
    }
    return true;
}

bool archive_restore_files(ArchiveDeviceSet *set, const ArchiveContents &c, const std::vector<std::string> &targets,
                           uint32_t block_factor) {
    if (targets.size() != c.files.size()) return unreadable();
    // Every target is checked before anything is read.
    for (size_t i = 0; i < targets.size(); ++i)
        if (file_wanted(c.files[i], c.kind) && !target_free(targets[i], c.kind)) return false;
    FileSink sink(c, targets);
    // Publish runs only after archive_read_pages has seen the end store record. If either fails,
    // the sink's destructor removes the hidden files still listed.
    return archive_read_pages(set, c, block_factor, &sink) && sink.Publish();
}
