// Work files of backups and restores, held by flock and swept when their
// maker is gone (backup_scratch.h). Traps: a folder's flock needs a
// descriptor of the folder itself (O_RDONLY | O_DIRECTORY), and a lock is
// of the open file description, so a sweep in the maker's own process is
// refused by the maker's lock as another process's would be.
#include "engine/log/backup_scratch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr int kTries = 16;

bool scratch_char(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

bool is_scratch_name(const char *name, const std::string &prefix) {
    const size_t n = strlen(name);
    if (n != prefix.size() + 6 || strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
    for (size_t i = prefix.size(); i < n; ++i)
        if (!scratch_char(name[i])) return false;
    return true;
}

std::string dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

const char *base_of(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The held descriptor still names the entry (no sweep removed it meanwhile).
bool still_there(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// True when fd and the entry name in dirfd are the same object.
bool same_object(int dirfd, const char *name, int fd) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && fstatat(dirfd, name, &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Empties and removes an unheld scratch folder; the lock is held throughout.
bool sweep_dir(int dirfd, const char *name) {
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && same_object(dirfd, name, fd)) {
        const int walk = dup(fd);
        DIR *d = walk >= 0 ? fdopendir(walk) : nullptr;
        bool empty = d != nullptr;
        if (d) {
            while (dirent *e = readdir(d)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
                struct stat st;
                if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                    unlinkat(fd, e->d_name, 0) != 0)
                    empty = false;
            }
            closedir(d);  // closes walk
        } else if (walk >= 0) {
            close(walk);
        }
        removed = empty && unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
    }
    close(fd);
    return removed;
}

bool sweep_file(int dirfd, const char *name) {
    const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool removed = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        same_object(dirfd, name, fd))
        removed = unlinkat(dirfd, name, 0) == 0;
    close(fd);
    return removed;
}

}  // namespace

std::string backup_scratch_archive_prefix(const char *base) { return std::string(".") + base + ".archive-"; }
std::string backup_scratch_restore_prefix(const char *base) { return std::string(".") + base + ".restore-"; }

bool backup_scratch_make_dir(const std::string &dir, const std::string &prefix, std::string *path, int *lock_fd) {
    *lock_fd = -1;
    for (int i = 0; i < kTries; ++i) {
        std::string p = dir + "/" + prefix + "XXXXXX";
        if (!mkdtemp(&p[0])) return false;
        const int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            rmdir(p.c_str());
            errno = e;
            return false;
        }
        if (flock(fd, LOCK_EX) == 0 && still_there(fd)) {
            *path = p;
            *lock_fd = fd;
            return true;
        }
        close(fd);  // a sweep took it before the lock: make another
    }
    errno = EAGAIN;
    return false;
}

int backup_scratch_make_file(const std::string &dir, const std::string &prefix, std::string *path) {
    for (int i = 0; i < kTries; ++i) {
        std::string p = dir + "/" + prefix + "XXXXXX";
        const int fd = mkostemp(&p[0], O_CLOEXEC);  // O_EXCL, mode 0600, never through a link
        if (fd < 0) return -1;
        if (flock(fd, LOCK_EX) == 0 && still_there(fd)) {
            *path = p;
            return fd;
        }
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

int backup_scratch_sweep(const std::string &dir, const std::string &prefix) {
    const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return 0;
    const int walk = dup(dirfd);
    DIR *d = walk >= 0 ? fdopendir(walk) : nullptr;
    if (!d) {
        if (walk >= 0) close(walk);
        close(dirfd);
        return 0;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (is_scratch_name(e->d_name, prefix)) names.push_back(e->d_name);
    closedir(d);
    int removed = 0;
    for (const std::string &n : names) {
        struct stat st;
        if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) ? sweep_dir(dirfd, n.c_str()) : S_ISREG(st.st_mode) && sweep_file(dirfd, n.c_str()))
            ++removed;
    }
    close(dirfd);
    return removed;
}

void backup_scratch_sweep_beside(const char *db_file_name) {
    if (!db_file_name || !*db_file_name) return;
    const std::string dir = dir_of(db_file_name);
    const char *base = base_of(db_file_name);
    backup_scratch_sweep(dir, backup_scratch_archive_prefix(base));
    backup_scratch_sweep(dir, backup_scratch_restore_prefix(base));
}
