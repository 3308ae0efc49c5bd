// The OS file layer: open with the O_SYNC / O_DIRECT decisions, duplicate
// detection through the open-file list, lockf protection between processes,
// aligned block reads with a bounce buffer, flushes that report failure.
// The open-file list is changed only under its light lock, which open holds
// across the duplicate check, the open call and the insertion.
#include "utils/unix/os_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>

#include "engine/request/request_error.h"
#include "utils/config/os_env.h"
#include "utils/containers/mem_alloc.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/light_lock.h"
#include "utils/unix/io_trace.h"
#include "utils/unix/os_wrappers.h"
#include "utils/unix/path_names.h"

namespace {

// Newest first, linked through the next field of the objects themselves. The list owns nothing, so
// an OSFile must stay at its address from list_add until list_remove.
OSFile *g_list_head = nullptr;
LightLock g_list_lock = 0;
std::atomic<int> g_layer_ready{0};
std::atomic<int> g_direct_disabled{0};
LightLock g_init_lock = 0;

// Used when no message file is open.
const char kDirectRefusedText[] =
    "File '%1!s!' is on a file system that does not allow direct I/O; it is used without direct I/O";

const long kTmpfsMagic = 0x01021994;
const long kRamfsMagic = 0x858458f6;

// errno_status(0) equals osf_ok(), which lets callers pass a saved errno of 0 for success.
OSStatus errno_status(int e) { return OSStatus{OSF_KIND_ERRNO, e}; }

// Kinds 48 and 64 stay off the list, so opens with them get no duplicate check within the process.
bool listed_kind(int kind) { return kind == OSF_SHARE_WRITE || kind == OSF_SHARE_READ; }

// Double-checked start, run from osf_open. The acquire load pairs with the release store below, so
// a thread that sees 1 also sees the direct I/O decision and the started AIO and trace parts. The
// second check under the lock keeps two first openers from starting them twice.
void layer_init() {
    if (g_layer_ready.load(std::memory_order_acquire)) return;
    tsk_lock(&g_init_lock);
    if (!g_layer_ready.load(std::memory_order_relaxed)) {
        if (getenv("OV_DISABLE_DIRECTIO")) g_direct_disabled.store(1);
        aio_ensure_started();
        io_trace_start();
        g_layer_ready.store(1, std::memory_order_release);
    }
    tsk_unlock(&g_init_lock);
}

TaskIoFile io_of(OSFile *f) { return TaskIoFile{f->fd, f->flags & 1, f->name}; }

// Compares device and inode rather than names, because links can give one file several paths. The
// skip argument hides the object being replaced, which may refer to the same file and is still
// listed at that moment.
OSFile *list_find_same(OSFile *f, OSFile *skip) {
    for (OSFile *p = g_list_head; p; p = p->next)
        if (p != f && p != skip && p->device == f->device && p->inode == f->inode) return p;
    return nullptr;
}

// Call with the list lock held. The duplicate search is repeated here because the earlier check in
// osf_open goes by name and finds no identity when the open itself creates the file.
void list_add(OSFile *f, OSFile *skip) {
    if (f->listed || list_find_same(f, skip))
        err_assertion(0, 100201, "Attempted to open file that is already in use.");
    f->listed = 1;
    f->next = g_list_head;
    g_list_head = f;
}

void list_remove(OSFile *f) {
    // Walking the address of each link instead of the node makes the first entry an ordinary case:
    // *pp is then g_list_head itself.
    for (OSFile **pp = &g_list_head; *pp; pp = &(*pp)->next) {
        if (*pp == f) {
            *pp = f->next;
            f->next = nullptr;
            f->listed = 0;
            return;
        }
    }
    // An object opened with OSF_OPT_NOIDENTITY_OK whose identity could not be read was never
    // added, and osf_read_identity left its device and inode at 0. Missing from the list is
    // expected for it; for other objects it means the list and the object disagree.
    bool quiet = !f->listed && (f->options & OSF_OPT_NOIDENTITY_OK) && f->device == 0 && f->inode == 0;
    f->listed = 0;
    if (!quiet) err_assertion(0, 100202, "Attempted to close a file (%s) that is not in use.", f->name ? f->name : "");
}

// Does nothing on a descriptor that is already -1, and leaves -1 behind. The trace calls need the
// old number, so the reset comes last.
void close_descriptor(OSFile *f) {
    if (f->fd >= 0) {
        if (io_trace_mask & IOT_CLOSE) io_trace_event(IOT_CLOSE, uintptr_t(f->fd));
        int rc = os_close(f->fd);
        if (io_trace_mask & IOT_CLOSE_DONE) io_trace_event(IOT_CLOSE_DONE, uintptr_t(f->fd), uintptr_t(rc));
    }
    f->fd = -1;
}

void reset_open_state(OSFile *f) {
    f->fd = -1;
    f->open_flags = 0;
    f->share_kind = 0;
    f->mode = 0;
    f->options = 0;
}

}  // namespace

// Stays 0 until the first osf_open has run layer_init, since the environment is read there.
int osf_direct_io_disabled() { return g_direct_disabled.load(); }

// The answer describes the moment the lock was held; another thread may open or close the file
// right after.
bool osf_listed_at(uint64_t device, uint64_t inode) {
    tsk_lock(&g_list_lock);
    bool found = false;
    for (OSFile *p = g_list_head; p && !found; p = p->next) found = p->device == device && p->inode == inode;
    tsk_unlock(&g_list_lock);
    return found;
}

int osf_list_count() {
    tsk_lock(&g_list_lock);
    int n = 0;
    for (OSFile *p = g_list_head; p; p = p->next) ++n;
    tsk_unlock(&g_list_lock);
    return n;
}

// Reads flags before writing it, to keep its other bits, so flags must already hold a value. The
// name pointer is overwritten without being freed; osf_clear frees it first for that reason.
void osf_init(OSFile *f) {
    f->fd = -1;
    f->flags = uint8_t((f->flags | 1) & ~2);
    f->next = nullptr;
    f->device = 0;
    f->inode = 0;
    f->name = nullptr;
    f->listed = 0;
    f->open_flags = 0;
    f->share_kind = 0;
    f->mode = 0;
    f->options = 0;
}

void osf_init_named(OSFile *f, const char *name) {
    f->flags = 0;
    osf_init(f);
    osf_set_name(f, name);
}

void osf_set_name(OSFile *f, const char *name) {
    // A name can be given once, while the object is closed. Giving the same name again to a closed
    // object is accepted and only resets the open state; a different name, or any call on an open
    // object, ends in the assertion.
    if (!f->name && name && f->fd < 0)
        f->name = mem_strdup(name);
    else if (!f->name && !name && f->fd < 0)
        ;  // an unnamed object stays unnamed
    else if (!(f->name && name && strcmp(f->name, name) == 0 && f->fd < 0))
        err_assertion(0, 100200, "Problem with initialization of a file object.");
    reset_open_state(f);
}

// No descriptor is closed here: fd is simply set to -1, so an open file has to go through
// osf_close first.
void osf_clear(OSFile *f) {
    mem_free(f->name);
    f->name = nullptr;
    uint8_t keep = f->flags;
    osf_init(f);
    f->flags = uint8_t((keep | 1) & ~2);
}

void osf_free(OSFile *f) {
    if (f->name && f->fd >= 0) osf_close(f);
    mem_free(f->name);
    f->name = nullptr;
}

// Prefers the descriptor, which names the file really opened, and falls back to the path before
// the open. On failure both fields become 0, the value list_remove tests for.
int osf_read_identity(OSFile *f) {
    OSFileStat st;
    int rc = f->fd >= 0 ? os_fstat(f->fd, &st) : (f->name ? os_stat(f->name, &st) : -1);
    if (rc != 0) {
        f->device = f->inode = 0;
        return 0;
    }
    f->device = st.device;
    f->inode = st.inode;
    return 1;
}

int osf_probe_direct_io(OSFile *f, int open_flags) {
    if (g_direct_disabled.load() || !(f->options & OSF_OPT_DIRECT)) return OSF_DIRECT_UNWANTED;
    OSFileStat st;
    // A file that does not exist yet ends here too. As osf_open probes before its real open, a
    // file it creates is opened without O_DIRECT and keeps O_SYNC unless write-back was asked for.
    if (!f->name || os_stat(f->name, &st) != 0 || (st.mode & S_IFMT) != S_IFREG) return OSF_DIRECT_NA;
    // Memory-backed file systems count as RAM disks: direct I/O gains nothing
    // there, and some kernels accept O_DIRECT on them only to ignore it.
    struct statfs fs;
    if (statfs(f->name, &fs) == 0 && (fs.f_type == kTmpfsMagic || fs.f_type == kRamfsMagic)) return OSF_DIRECT_REFUSED;
    if (os_device_kind(f->name) == OS_DEV_RAMDISK) return OSF_DIRECT_REFUSED;
    // The probe takes no lock: a read-only test descriptor proves only that
    // the file system accepts O_DIRECT; the real open decides about locks.
    int flags = (open_flags & ~(O_ACCMODE | O_SYNC | O_CREAT | O_TRUNC | O_EXCL)) | O_RDONLY | O_DIRECT;
    // O_CREAT and O_TRUNC were masked out above, so the test open can neither create the file nor
    // empty it.
    int fd = os_open(f->name, flags, 0);
    if (fd < 0) return OSF_DIRECT_REFUSED;
    os_close(fd);
    return OSF_DIRECT_YES;
}

OSStatus osf_open(OSFile *f, int open_flags, int share_kind, int no_share_checks, int mode, int options,
                  OSFile *replaced) {
    f->open_flags = open_flags;
    f->share_kind = no_share_checks ? OSF_SHARE_NONE : share_kind;
    // Readable by all when readable by the owner; writable by the group when
    // writable by the owner (never by others: a database file stays out of
    // reach of other local users). The umask still applies.
    if (mode & 0400) mode |= 0444;
    // Example: 0600 became 0644 in the line before and becomes 0664 here; a umask of 022 then
    // yields 0644 for a newly created file.
    if (mode & 0200) mode |= 0020;
    f->mode = mode;
    f->options = options;
    layer_init();

    int flags = open_flags;
    if (!(options & OSF_OPT_WRITEBACK)) flags |= O_SYNC;

    const bool listed = listed_kind(f->share_kind);
    if (listed) {
        // Held until the new descriptor is listed, so two threads opening the same file cannot
        // both pass the duplicate check. The early return below has to release it itself.
        tsk_lock(&g_list_lock);
        // With fd still negative the identity comes from a stat of the path. That opens no
        // descriptor, so no lock this process holds on the file is lost by a close.
        if (osf_read_identity(f) && list_find_same(f, replaced)) {
            tsk_unlock(&g_list_lock);
            f->fd = -1;
            return OSStatus{OSF_KIND_FILE, OSF_ERR_IN_USE};
        }
    }
    if (replaced) {
        // This has to precede the new open. Closing any descriptor of a file drops all lockf locks
        // the process has on it, so a later close of the old object would release the lock just
        // taken for the new one.
        close_descriptor(replaced);  // stays listed until the new one is in
    }
    // The probe runs after the duplicate check: its test descriptor's close
    // would drop the lockf lock of a descriptor this process already holds.
    int probe = osf_probe_direct_io(f, open_flags);
    if (probe == OSF_DIRECT_YES) {
        // O_SYNC is exchanged for O_DIRECT, which moves the duty to flush to osf_sync: it finds
        // O_DIRECT in open_flags and calls fdatasync. That is why the final flags, not the
        // requested ones, are stored below.
        flags = (flags & ~O_SYNC) | O_DIRECT;
    } else if (probe == OSF_DIRECT_REFUSED) {
        char text[MSG_TEXT_SIZE];
        msg_format_server(text, sizeof text, MSG_DIRECT_IO_REFUSED, kDirectRefusedText, f->name);
        msg_print(text);
    }
    f->open_flags = flags;
    // Gives the owner write permission before a writing open, so a file left read-only can be
    // opened. The result is ignored, as a file about to be created has no mode to change.
    if ((flags & O_ACCMODE) != O_RDONLY && f->name) os_chmod(f->name, 0600);

    int saved_errno = 0;
    // OSF_SHARE_NONE is passed on as 0, but a writing open is locked by os_open_locked whatever
    // the kind.
    int lock_kind = f->share_kind == OSF_SHARE_NONE ? 0 : f->share_kind;
    f->fd = f->name ? os_open_locked(f->name, flags, lock_kind, mode_t(f->mode)) : -1;
    // errno is saved at once, because the identity, list and unlock calls below may change it. An
    // unnamed object reports EINVAL.
    if (f->fd < 0)
        saved_errno = f->name ? errno : EINVAL;
    else if (io_trace_mask & IOT_OPEN)
        io_trace_event(IOT_OPEN, uintptr_t(f->name), uintptr_t(f->fd), uintptr_t(open_flags));

    if (listed) {
        if (f->fd >= 0) {
            // Read again, now from the descriptor: the file may have been created by this open, or
            // the path may lead to another file than at the first check.
            if (osf_read_identity(f))
                list_add(f, replaced);
            else if (!(options & OSF_OPT_NOIDENTITY_OK))
                err_assertion(0, 100203, "Problem with getting canonical name for file.");
        }
        // Runs after a failed open as well, since the old descriptor is already closed and its
        // entry would otherwise remain. On success both objects are listed for a moment, which
        // list_add tolerates through its skip argument.
        if (replaced && replaced->listed) list_remove(replaced);
        tsk_unlock(&g_list_lock);
    }
    if (f->fd >= 0) {
        // Bit 0 is decided anew for each successful open, and io_of hands it to the task I/O
        // calls.
        f->flags = uint8_t(f->flags & ~1);
        if (aio_library_loaded() && aio_test_io(f->name)) f->flags |= 1;
    }
    return errno_status(saved_errno);
}

// The lock spans both the removal and the close. If it were released in between, another thread
// could open and lock the same file, and this close would then drop that new lock. Removal relies
// on share_kind and listed as the successful osf_open left them.
void osf_close(OSFile *f) {
    const bool listed = listed_kind(f->share_kind);
    if (listed) {
        tsk_lock(&g_list_lock);
        list_remove(f);
    }
    close_descriptor(f);
    if (listed) tsk_unlock(&g_list_lock);
}

OSStatus osf_read_blocks(OSFile *f, void *buffer, uint32_t length, uint32_t block, uint32_t block_size,
                         uint32_t *done) {
    // Widened before multiplying: block 2000000 of 4096 bytes starts at 8192000000, which does not
    // fit in 32 bits. The offset is split into low and high halves for the call below.
    uint64_t offset = uint64_t(block) * block_size;
    TaskIoFile io = io_of(f);
    *done = 0;
    if (offset % 512 == 0 && length % 512 == 0 && uintptr_t(buffer) % 512 == 0)
        return osf_sync_read(&io, buffer, length, uint32_t(offset), uint32_t(offset >> 32), done);

    // Misaligned requests are widened to whole 512-byte sectors. Example: offset 3000 and length
    // 100 give head 440, span 1024 and start 2560, so the wanted bytes sit at bounce + 440.
    uint32_t head = uint32_t(offset % 512);
    uint64_t span = (uint64_t(head) + length + 511) & ~uint64_t(511);
    // Keeps span, and span + 511 in the allocation below, within 32 bits.
    if (span > 0xFFFFF000u) return errno_status(EINVAL);
    // The 511 spare bytes leave room to round the address up to a sector boundary. raw is kept
    // because it, not bounce, must be freed.
    char *raw = static_cast<char *>(mem_alloc(uint32_t(span) + 511));
    char *bounce = reinterpret_cast<char *>((uintptr_t(raw) + 511) & ~uintptr_t(511));
    uint64_t start = offset - head;
    uint32_t got = 0;
    OSStatus st = osf_sync_read(&io, bounce, uint32_t(span), uint32_t(start), uint32_t(start >> 32), &got);
    // The bytes before the requested offset do not count. In the example above a read of 500 bytes
    // leaves 60 useful ones, a full one leaves 584, cut to 100; a read ending inside the head
    // leaves 0.
    uint32_t useful = got > head ? got - head : 0;
    if (useful > length) useful = length;
    memcpy(buffer, bounce + head, useful);
    *done = useful;
    mem_free(raw);
    return st;
}

OsfFaultHook osf_fault_hook = nullptr;

// Unlike osf_read_blocks this uses no bounce buffer: offset, length and address go on as the
// caller gave them.
OSStatus osf_write_blocks(OSFile *f, const void *buffer, uint32_t length, uint32_t block, uint32_t block_size,
                          uint32_t *done) {
    uint64_t offset = uint64_t(block) * block_size;
    TaskIoFile io = io_of(f);
    *done = 0;
    if (OsfFaultHook hook = osf_fault_hook) {
        const int fault = hook(OSF_FAULT_WRITE, f, offset, length);
        if (fault & OSF_FAULT_SHORT) {
            // Example: OSF_FAULT_SHORT | 512 on a 4096-byte write lets 512 bytes through; a count
            // above the length leaves the write whole.
            const uint32_t part = uint32_t(fault & ~OSF_FAULT_SHORT);
            length = part < length ? part : length;
        } else if (fault) {
            return errno_status(fault);
        }
    }
    return osf_sync_write(&io, buffer, length, uint32_t(offset), uint32_t(offset >> 32), done);
}

OSStatus osf_set_size(OSFile *f, uint32_t count, uint32_t shift) {
    // The size is count units of 2^shift bytes: count 3 with shift 12 gives 12288.
    uint64_t size = uint64_t(count) << (shift % 64);
    if (OsfFaultHook hook = osf_fault_hook)
        if (const int fault = hook(OSF_FAULT_SIZE, f, size, 0)) return errno_status(fault);
    TaskIoFile io = io_of(f);
    return osf_truncate_sync(&io, uint32_t(size), uint32_t(size >> 32));
}

// Moves the descriptor's file position to the end. A failed seek answers 0, which the caller
// cannot tell from an empty file.
uint64_t osf_size(OSFile *f) {
    int64_t end = os_lseek(f->fd, 0, SEEK_END);
    uint64_t size = end < 0 ? 0 : uint64_t(end);
    if (io_trace_mask & IOT_GETLEN)
        io_trace_event(IOT_GETLEN, uintptr_t(f->fd), uintptr_t(uint32_t(size)), uintptr_t(uint32_t(size >> 32)));
    return size;
}

// Rounds down: 10000 bytes with shift 12 are 2 blocks, and the partial third is not counted.
uint32_t osf_size_blocks(OSFile *f, uint32_t shift) { return uint32_t(osf_size(f) >> shift); }

OSStatus osf_sync(OSFile *f, int full) {
    if (f->options & OSF_OPT_NOSYNC) return osf_ok();
    if (OsfFaultHook hook = osf_fault_hook)
        if (const int fault = hook(OSF_FAULT_SYNC, f, 0, uint32_t(full))) return errno_status(fault);
    if (full) {
        if (io_trace_mask & IOT_FSYNC) io_trace_event(IOT_FSYNC, uintptr_t(f->fd));
        int rc = os_fsync(f->fd);
        // Taken before the trace call, which could overwrite errno. The fdatasync branch below
        // keeps the same order.
        int e = rc == 0 ? 0 : errno;
        if (io_trace_mask & IOT_FSYNC_DONE) io_trace_event(IOT_FSYNC_DONE, uintptr_t(f->fd), uintptr_t(rc));
        return errno_status(e);
    }
    // A direct descriptor bypasses the page cache, not the device's write
    // cache (nor the size a write that grew the file gave it): it is flushed
    // like a write-back one. Only an O_SYNC file has nothing left to flush.
    if ((f->options & OSF_OPT_WRITEBACK) || (f->open_flags & O_DIRECT)) {
        if (io_trace_mask & IOT_DSYNC) io_trace_event(IOT_DSYNC, uintptr_t(f->fd));
        int rc = os_fdatasync(f->fd);
        int e = rc == 0 ? 0 : errno;
        if (io_trace_mask & IOT_DSYNC_DONE) io_trace_event(IOT_DSYNC_DONE, uintptr_t(f->fd), uintptr_t(rc));
        return errno_status(e);
    }
    return osf_ok();  // opened with O_SYNC: every write is durable
}

OSStatus osf_unlink(OSFile *f) { return errno_status(os_unlink(f->name) == 0 ? 0 : errno); }

// Works through a temporary object that is never opened, so osf_free has just the name copy to
// release.
OSStatus osf_delete_file(const char *name) {
    OSFile f;
    f.flags = 0;
    osf_init_named(&f, name);
    os_chmod(name, 0600);
    OSStatus st = osf_unlink(&f);
    osf_free(&f);
    return st;
}

OSStatus osf_rename(OSFile *f, const char *new_name) {
    OSFileStat st;
    // The permission bits are remembered because the next line replaces them with 0600; after the
    // rename they are put back under the new name. When the stat fails the file ends up with 0400.
    uint32_t old_mode = os_stat(f->name, &st) == 0 ? (st.mode & 07777) : 0;
    os_chmod(f->name, 0600);
    if (os_rename(f->name, new_name) != 0) return errno_status(errno);
    mem_free(f->name);
    f->name = mem_strdup(new_name);
    os_chmod(f->name, old_mode ? mode_t(old_mode) : 0400);
    return osf_ok();
}

// The value is the raw st_mode, file type bits included: a regular file with 0644 reads as
// 0100644.
OSStatus osf_get_mode(OSFile *f, uint16_t *mode) {
    OSFileStat st;
    if (os_stat(f->name, &st) != 0) {
        *mode = 0;
        return errno_status(errno);
    }
    *mode = uint16_t(st.mode);
    return osf_ok();
}

OSStatus osf_set_mode(OSFile *f, int mode) {
    return errno_status(os_chmod(f->name, mode ? mode_t(mode) : 0400) == 0 ? 0 : errno);
}

OSStatus osf_make_read_only(OSFile *f, int mode) {
    // Drops write and execute bits: 0644 becomes 0444. A mode whose low 16 bits are 0 selects
    // 0400.
    mode_t m = (mode & 0xFFFF) ? mode_t(mode & 0444) : 0400;
    return errno_status(os_chmod(f->name, m) == 0 ? 0 : errno);
}

OSStatus osf_get_owner(OSFile *f, OSFileOwner *ids) {
    OSFileStat st;
    if (os_stat(f->name, &st) != 0) {
        ids->uid = ids->gid = -1;
        return errno_status(errno);
    }
    ids->uid = int(st.uid);
    ids->gid = int(st.gid);
    return osf_ok();
}

OSStatus osf_set_owner(OSFile *f, OSFileOwner ids) {
    // chown takes -1 as "leave unchanged". Rejecting it keeps the ids of a failed osf_get_owner
    // from passing as a successful change.
    if (ids.uid == -1 || ids.gid == -1) return errno_status(EPERM);
    return errno_status(chown(f->name, uid_t(ids.uid), gid_t(ids.gid)) == 0 ? 0 : errno);
}

int osf_mtime(OSFile *f, uint32_t *seconds) {
    OSFileStat st;
    if (os_fstat(f->fd, &st) != 0) return 0;
    *seconds = st.mtime;
    return 1;
}

// Date is day + month * 32 + years since 1980 * 512; time counts seconds in steps of two. Example:
// 2024-03-15 14:30:20 gives 0x586F and 0x73CA, together 0x73CA586F; second 21 would give the same.
uint32_t osf_dos_pack(int year, int month, int day, int hour, int minute, int second) {
    uint32_t date = uint32_t(day + month * 32 + (year - 1980) * 512) & 0xFFFF;
    uint32_t time_part = uint32_t(hour * 2048 + minute * 32 + second / 2) & 0xFFFF;
    return date | (time_part << 16);
}

uint32_t osf_dos_datetime(OSFile *f) {
    OSFileStat st;
    if (os_fstat(f->fd, &st) != 0) return 0;
    time_t t = time_t(st.mtime);
    struct tm tm;
    localtime_r(&t, &tm);
    // struct tm counts years from 1900 and months from 0, hence the two corrections.
    return osf_dos_pack(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int osf_set_mtime(OSFile *f, uint32_t seconds) {
    OSFileStat st;
    if (os_stat(f->name, &st) != 0) return 0;
    struct utimbuf times;
    // utime sets both times at once, so the present access time is passed back unchanged.
    times.actime = time_t(st.atime);
    times.modtime = time_t(seconds);
    return os_utime(f->name, &times) == 0 ? 1 : 0;
}

int osf_disk_space(OSFile *f, uint32_t *percent_free, uint32_t *free_mib) {
    *percent_free = 0;
    *free_mib = 0;
    struct statvfs vfs;
    if (!f->name || statvfs(f->name, &vfs) != 0) return 0;
    // f_bfree includes the blocks reserved for root, f_bavail leaves them out; the answer is what
    // this process could really use. Example: 250000 available of 1000000 blocks of 4096 bytes
    // give 25 percent and 976 MiB.
    uint64_t avail = geteuid() == 0 ? uint64_t(vfs.f_bfree) : uint64_t(vfs.f_bavail);
    uint64_t free_bytes = avail * vfs.f_frsize;
    uint64_t total = uint64_t(vfs.f_blocks) * vfs.f_frsize;
    if (total == 0) return 0;
    *percent_free = uint32_t(free_bytes * 100 / total);
    *free_mib = uint32_t(free_bytes >> 20);
    return 1;
}

OSStatus osf_find_database_file(const char *name, char *path_buffer, size_t size) {
    PathStatus ps = path_check_readable(path_buffer, size, name, nullptr);
    // Other failures, such as a denied permission, are kept as they are, so the error names the
    // real cause instead of a missing "db" file.
    if (ps.kind == 0 && (ps.code == ENOENT || ps.code == EISDIR))
        ps = path_check_readable(path_buffer, size, name, "db");
    OSStatus st{ps.kind, ps.code};
    if (osf_failed(st)) {
        // The request fails with "cannot open file": the status text and
        // the name as its two parameters.
        char text[MSG_TEXT_SIZE] = "";
        if (msg_catalog *c = msg_server_catalog()) msg_status_text(c, st.kind, st.code, text, sizeof text);
        // Reached with an empty text when there is no server catalog or it supplied nothing; the
        // raised error then still carries a reason.
        if (!text[0]) snprintf(text, sizeof text, "%s", st.kind == 0 ? strerror(st.code) : "file error");
        err_raise2(ERR_CANNOT_OPEN_FILE, text, name ? name : "");
    }
    return st;
}

void osf_start_hook() {}
