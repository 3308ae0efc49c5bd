// Restarting wrappers over the C library's file calls, and whole-buffer I/O.
//
// Every wrapper clears errno, makes the call, and makes it again only while it
// fails with EINTR; it returns what the call returned with errno as the call
// left it, and never prints. Descriptors are opened close-on-exec. Positioned
// reads and writes are single calls (a short count goes back unchanged);
// os_read_full and os_write_full loop until the count is done. Reentrant.
#pragma once

#include <stdint.h>
#include <sys/types.h>

struct utimbuf;

// The portable file-status record filled by the stat wrappers.
struct OSFileStat {
    uint64_t device;
    uint64_t inode;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    int64_t size;
    uint32_t atime;
    uint32_t mtime;
    uint32_t ctime;
};

int os_access(const char *path, int mode);
int os_chmod(const char *path, mode_t mode);
int os_close(int fd);
int os_fdatasync(int fd);
int os_fsync(int fd);  // one call, not restarted
int os_ftruncate(int fd, int64_t size);
int os_lockf(int fd, int command, int64_t length);
int os_truncate(const char *path, int64_t size);
int os_utime(const char *path, const struct utimbuf *times);  // null: now
int os_mkdir(const char *path, mode_t mode);
int os_rename(const char *from, const char *to);
int os_unlink(const char *path);
ssize_t os_pread(int fd, void *buffer, size_t length, int64_t offset);
ssize_t os_pwrite(int fd, const void *buffer, size_t length, int64_t offset);
int os_fstat(int fd, OSFileStat *st);
int os_stat(const char *path, OSFileStat *st);
int os_lstat(const char *path, OSFileStat *st);
int64_t os_lseek(int fd, int64_t offset, int whence);  // one call, not restarted

// Sharing kinds of os_open_locked.
enum : int { OS_SHARE_WRITE = 16, OS_SHARE_READ = 32, OS_SHARE_BOTH = 48 };

// open, restarted while interrupted, with FD_CLOEXEC set; -1 on failure.
int os_open(const char *path, int flags, mode_t mode);
// os_open, then a lockf lock over the whole file when the sharing kind is 16,
// 32 or 48 or the access is for writing: F_TLOCK for write access, F_TEST for
// read-only. A refused lock closes the descriptor and answers -1 with errno
// EAGAIN (another process holds the file locked); EACCES is the open's own.
int os_open_locked(const char *path, int flags, int sharing, mode_t mode);
// Reads until count bytes arrived or end of file; -1 on any other error.
ssize_t os_read_full(int fd, void *buffer, size_t count);
// Writes until count bytes went out; a write of 0 ends with the count so far.
ssize_t os_write_full(int fd, const void *buffer, size_t count);
int64_t os_tell(int fd);
// The size of an open file; the position is kept. -1 on failure.
int64_t os_file_size(int fd);

int os_large_files();          // 1: page numbers up to 0x0FFFFFFF per file
void os_startup_hook();        // nothing to do on this platform
int dir_created_hook();        // after the engine made a directory of its own
uint32_t builtin_blob_size();  // byte length of the built-in collation block
