// The OS file layer: the object through which the engine opens, reads,
// writes and flushes every block file (database, dbspace, log files).
// Contract: every operation reports an OSStatus pair (kind 0: errno value,
// kind 1: engine file code in -30000..-29949), never throws; a file of
// sharing kind 16 or 32 is on the process's open-file list exactly while it
// is open, and a second open of the same device and inode in this process is
// refused with (1, -29963); another process's conflicting open is refused by
// its lockf lock. osf_sync reports a failed flush: callers must not treat a
// failed flush as committed data.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "utils/tasking/task_io.h"  // OSStatus, the task I/O path

enum : int { OSF_KIND_ERRNO = 0, OSF_KIND_FILE = 1 };
enum : int { OSF_ERR_IN_USE = -29963, OSF_ERR_NO_FREE_NAME = -29965 };

// Sharing kinds.
enum : int { OSF_SHARE_WRITE = 16, OSF_SHARE_READ = 32, OSF_SHARE_LOCK = 48, OSF_SHARE_NONE = 64 };

// Option bits.
enum : int {
    OSF_OPT_WRITEBACK = 1,      // no O_SYNC; a non-full sync uses fdatasync
    OSF_OPT_DIRECT = 2,         // try O_DIRECT
    OSF_OPT_NOSYNC = 4,         // syncs do nothing (temporary files)
    OSF_OPT_NOIDENTITY_OK = 8,  // a file without readable identity is fine
};

// Results of the direct I/O probe.
enum : int { OSF_DIRECT_NA = 0, OSF_DIRECT_YES = 1, OSF_DIRECT_UNWANTED = 2, OSF_DIRECT_REFUSED = 3 };

// Message printed when a file system refuses direct I/O (file name as %1).
enum : uint32_t { MSG_DIRECT_IO_REFUSED = 17774 };

struct OSFile {
    int fd;
    uint8_t flags;  // bit 0: the AIO library serves this descriptor
    OSFile *next;   // open-file list link
    uint64_t device;
    uint64_t inode;
    char *name;      // owned; null for an unnamed object
    int open_flags;  // as finally used
    int share_kind;
    int mode;
    int options;
    int listed;  // 1 while on the open-file list
};

inline OSStatus osf_ok() { return OSStatus{OSF_KIND_ERRNO, 0}; }
inline bool osf_failed(OSStatus s) { return s.code != 0 || s.kind != OSF_KIND_ERRNO; }

void osf_init(OSFile *f);
void osf_init_named(OSFile *f, const char *name);
void osf_set_name(OSFile *f, const char *name);
void osf_clear(OSFile *f);
void osf_free(OSFile *f);

OSStatus osf_open(OSFile *f, int open_flags, int share_kind, int no_share_checks, int mode, int options,
                  OSFile *replaced);
void osf_close(OSFile *f);
// The probe itself (exposed for tests): one of the OSF_DIRECT_ results.
int osf_probe_direct_io(OSFile *f, int open_flags);

OSStatus osf_read_blocks(OSFile *f, void *buffer, uint32_t length, uint32_t block, uint32_t block_size, uint32_t *done);
OSStatus osf_write_blocks(OSFile *f, const void *buffer, uint32_t length, uint32_t block, uint32_t block_size,
                          uint32_t *done);
OSStatus osf_set_size(OSFile *f, uint32_t count, uint32_t shift);
uint64_t osf_size(OSFile *f);
uint32_t osf_size_blocks(OSFile *f, uint32_t shift);
// Flushes the file: (0, 0) when done or nothing was needed (an O_SYNC
// file, a no-sync temporary one), else (0, errno) of the failed
// fsync/fdatasync. A write-back or direct-I/O file takes fdatasync for a
// data flush. A full flush is not retried.
OSStatus osf_sync(OSFile *f, int full);

// Fault injection for tests: while set, the hook is asked before every
// osf_write_blocks (op OSF_FAULT_WRITE, the byte offset and length) and
// every osf_sync that would reach the device (op OSF_FAULT_SYNC, full in
// length) and every osf_set_size (op OSF_FAULT_SIZE, the new size in
// offset). It answers 0 to let the call run, an errno value to fail it with
// that error before anything happens, or, for a write, OSF_FAULT_SHORT | n
// to write only the first n bytes. The server never sets it.
enum : int { OSF_FAULT_WRITE = 1, OSF_FAULT_SYNC = 2, OSF_FAULT_SIZE = 3, OSF_FAULT_SHORT = 0x40000000 };
using OsfFaultHook = int (*)(int op, const OSFile *f, uint64_t offset, uint32_t length);
extern OsfFaultHook osf_fault_hook;

OSStatus osf_unlink(OSFile *f);
OSStatus osf_delete_file(const char *name);
OSStatus osf_rename(OSFile *f, const char *new_name);
OSStatus osf_get_mode(OSFile *f, uint16_t *mode);
OSStatus osf_set_mode(OSFile *f, int mode);
OSStatus osf_make_read_only(OSFile *f, int mode);
struct OSFileOwner {
    int uid;
    int gid;
};
OSStatus osf_get_owner(OSFile *f, OSFileOwner *ids);
OSStatus osf_set_owner(OSFile *f, OSFileOwner ids);
int osf_mtime(OSFile *f, uint32_t *seconds);
uint32_t osf_dos_datetime(OSFile *f);
int osf_set_mtime(OSFile *f, uint32_t seconds);
int osf_disk_space(OSFile *f, uint32_t *percent_free, uint32_t *free_mib);
int osf_read_identity(OSFile *f);
inline int osf_fragment_count(OSFile *) { return 0; }
// Resolves name to an absolute readable file (trying the extension "db"
// when it is missing or a directory); a failure also fails the current
// request with "cannot open file" and the status text and name.
OSStatus osf_find_database_file(const char *name, char *path_buffer, size_t size);
void osf_start_hook();

// Packs a local broken-down time as DOS date (low 16 bits) and time (high).
uint32_t osf_dos_pack(int year, int month, int day, int hour, int minute, int second);
// 1 when the layer decided that direct I/O is disabled (OV_DISABLE_DIRECTIO).
int osf_direct_io_disabled();
// Whether a file of the device and inode is on the open-file list.
bool osf_listed_at(uint64_t device, uint64_t inode);
// Number of files on the open-file list (tests).
int osf_list_count();
