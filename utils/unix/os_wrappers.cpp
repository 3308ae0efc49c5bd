// The restarting wrappers: errno cleared before each attempt, the call
// repeated only while it failed with EINTR.
#include "utils/unix/os_wrappers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

// errno is cleared first so that a value left by an earlier call cannot be taken for this one's.
// Comparing with -1 in the call's own result type serves both int and ssize_t calls.
template <class F>
auto restart(F call) -> decltype(call()) {
    for (;;) {
        errno = 0;
        auto r = call();
        if (r == decltype(r)(-1) && errno == EINTR) continue;
        return r;
    }
}

// The three times are narrowed to 32-bit seconds; the size keeps 64 bits.
void fill(OSFileStat *o, const struct stat64 &s) {
    o->device = uint64_t(s.st_dev);
    o->inode = uint64_t(s.st_ino);
    o->mode = uint32_t(s.st_mode);
    o->uid = uint32_t(s.st_uid);
    o->gid = uint32_t(s.st_gid);
    o->size = int64_t(s.st_size);
    o->atime = uint32_t(s.st_atime);
    o->mtime = uint32_t(s.st_mtime);
    o->ctime = uint32_t(s.st_ctime);
}

// One of the stat calls, restarted after EINTR; st is filled on success.
template <class F>
int stat_into(OSFileStat *st, F call) {
    struct stat64 s;
    int r = restart([&] { return call(&s); });
    if (r == 0) fill(st, s);
    return r;
}

}  // namespace

int os_access(const char *path, int mode) {
    return restart([&] { return access(path, mode); });
}
int os_chmod(const char *path, mode_t mode) {
    return restart([&] { return chmod(path, mode); });
}
int os_close(int fd) {
    return restart([&] { return close(fd); });
}
int os_fdatasync(int fd) {
    return restart([&] { return fdatasync(fd); });
}
// Makes a single attempt instead of going through restart: an interrupted or failed flush is
// reported to the caller, and osf_sync turns it into a status.
int os_fsync(int fd) {
    errno = 0;
    return fsync(fd);
}
int os_ftruncate(int fd, int64_t size) {
    return restart([&] { return ftruncate64(fd, size); });
}
int os_lockf(int fd, int command, int64_t length) {
    return restart([&] { return lockf64(fd, command, length); });
}
int os_truncate(const char *path, int64_t size) {
    return restart([&] { return truncate64(path, size); });
}
int os_utime(const char *path, const struct utimbuf *times) {
    return restart([&] { return utime(path, times); });
}
int os_mkdir(const char *path, mode_t mode) {
    return restart([&] { return mkdir(path, mode); });
}
int os_rename(const char *from, const char *to) {
    return restart([&] { return rename(from, to); });
}
int os_unlink(const char *path) {
    return restart([&] { return unlink(path); });
}
ssize_t os_pread(int fd, void *buffer, size_t length, int64_t offset) {
    return restart([&] { return pread64(fd, buffer, length, offset); });
}
ssize_t os_pwrite(int fd, const void *buffer, size_t length, int64_t offset) {
    return restart([&] { return pwrite64(fd, buffer, length, offset); });
}
int os_fstat(int fd, OSFileStat *st) {
    return stat_into(st, [&](struct stat64 *s) { return fstat64(fd, s); });
}
int os_stat(const char *path, OSFileStat *st) {
    return stat_into(st, [&](struct stat64 *s) { return stat64(path, s); });
}
int os_lstat(const char *path, OSFileStat *st) {
    return stat_into(st, [&](struct stat64 *s) { return lstat64(path, s); });
}
// Needs no restart loop, as lseek is not interrupted by signals.
int64_t os_lseek(int fd, int64_t offset, int whence) {
    errno = 0;
    return lseek64(fd, offset, whence);
}

int os_open(const char *path, int flags, mode_t mode) {
    int fd = restart([&] { return open64(path, flags, mode); });
    if (fd < 0) return -1;
    int saved = errno;
    // Keeps a program started through exec from inheriting the descriptor. errno is saved around
    // it because restart clears it and fcntl may set it.
    restart([&] { return fcntl(fd, F_SETFD, FD_CLOEXEC); });
    errno = saved;
    return fd;
}

int os_open_locked(const char *path, int flags, int sharing, mode_t mode) {
    int fd = os_open(path, flags, mode);
    if (fd < 0) return -1;
    int access_mode = flags & O_ACCMODE;
    bool writing = access_mode == O_WRONLY || access_mode == O_RDWR;
    if (sharing == OS_SHARE_WRITE || sharing == OS_SHARE_READ || sharing == OS_SHARE_BOTH || writing) {
        // Length 0 from the start position covers the whole file, including later growth. A writer
        // takes the lock without waiting and holds it until a close; a reader only tests whether
        // another process has one, since lockf can lock just writable descriptors. Locks of this
        // same process never conflict, which is why os_file.cpp keeps its own open-file list.
        if (os_lockf(fd, writing ? F_TLOCK : F_TEST, 0) != 0) {
            // The kernel answers a lock held elsewhere with EACCES or
            // EAGAIN; it is always EAGAIN here, so that EACCES keeps meaning
            // that the open itself was not permitted.
            int e = errno == EACCES ? EAGAIN : errno;
            // os_close clears errno, so the code is kept in e and restored afterwards.
            os_close(fd);
            errno = e;
            return -1;
        }
    }
    return fd;
}

// A count below the request means the end of the file was reached: with 60 bytes left, a request
// for 100 reads 60, then 0, and answers 60. An error after a partial read answers -1, and the file
// position has then already moved.
ssize_t os_read_full(int fd, void *buffer, size_t count) {
    if (count == 0) return 0;
    size_t done = 0;
    while (done < count) {
        errno = 0;
        ssize_t n = read(fd, static_cast<char *>(buffer) + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

ssize_t os_write_full(int fd, const void *buffer, size_t count) {
    if (count == 0) return 0;
    size_t done = 0;
    while (done < count) {
        errno = 0;
        ssize_t n = write(fd, static_cast<const char *>(buffer) + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A write that accepts nothing would otherwise loop forever; the caller sees a count
        // smaller than requested.
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

int64_t os_tell(int fd) { return lseek64(fd, 0, SEEK_CUR); }

// Finds the size by seeking to the end and then back to the saved position. The position is shared
// by users of the descriptor, so a concurrent plain read or write on it could land in the wrong
// place. A descriptor that cannot seek, such as a pipe, answers -1.
int64_t os_file_size(int fd) {
    int64_t here = lseek64(fd, 0, SEEK_CUR);
    if (here < 0) return -1;
    int64_t size = lseek64(fd, 0, SEEK_END);
    lseek64(fd, here, SEEK_SET);
    return size;
}

int os_large_files() { return 1; }
void os_startup_hook() {}
int dir_created_hook() { return 1; }
uint32_t builtin_blob_size() { return 9879; }
