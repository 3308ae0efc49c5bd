// Shared objects, packet references, semaphore members and the process map.
#include "engine/net/shm_object.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "engine/net/shm_guard.h"
#include "engine/net/strm_buffer.h"
#include "utils/unix/link_dir.h"

namespace {

std::mutex g_set_mutex;
char g_own_set[32] = "";

// The size is asked for once and kept; if sysconf gives no positive answer, 4096 is used.
uint32_t page_size() {
    static const uint32_t size = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? uint32_t(p) : 4096u;
    }();
    return size;
}

// With 4096-byte pages, 5000 becomes 9095 / 4096 * 4096 = 8192, while 4096 stays 4096 and 0 stays
// 0.
uint32_t round_to_pages(uint32_t n) {
    uint32_t page = page_size();
    return n == 0 ? 0 : (n + page - 1) / page * page;
}

// Clearing the whole field first leaves no old bytes behind a short text. At most width - 1
// characters are copied, so a NUL ends the field; a null text gives an empty one.
void copy_field(char *field, size_t width, const char *text) {
    memset(field, 0, width);
    if (text) memcpy(field, text, strnlen(text, width - 1));
}

// The fourth argument of semctl, which Linux programs have to declare themselves.
union semun_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// The set directory of a client must be a directory of this user reached
// without a link.
bool own_set_directory(const char *set) {
    char dir[LINK_PATH_SIZE];
    link_entry_dir(dir, set);
    struct stat st;
    // lstat describes a symbolic link itself, so a link to a directory fails the S_ISDIR test.
    return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// Opens the object file at `path` without following a link and checks what
// was opened (not what the name pointed to a moment before): a regular file
// of this user. Its descriptor and size, or -1.
int open_own_file(const char *path, uint64_t *size) {
    // Non-blocking: a FIFO under the name must not hold the open up.
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat64 st;
    // O_NOFOLLOW covers only the last part of the path, which is why the functions that open a
    // client's object test its directory with own_set_directory first.
    if (fstat64(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    *size = uint64_t(st.st_size);
    return fd;
}

// Maps [offset, offset + length) of an opened object and registers the
// mapping with the fault guard; none on failure.
void *map_guarded(int fd, uint64_t offset, uint32_t length, int own_fd, int32_t *faults) {
    void *p = mmap64(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off64_t(offset));
    if (p == MAP_FAILED) return nullptr;
    // offset + length is the file end this mapping needs: a range of 4096 bytes at 8192 needs
    // 12288, and the guard grows an own object back to that. A mapping the table has no slot for
    // is dropped at once, since the handler could not mend a fault in it.
    if (!shm_guard_add(p, length, own_fd, offset + length, faults)) {
        munmap(p, length);
        return nullptr;
    }
    return p;
}

}  // namespace

void shm_set_own_set(const char *set) {
    std::lock_guard<std::mutex> g(g_set_mutex);
    copy_field(g_own_set, sizeof g_own_set, set);
}

// Callers get the buffer itself, not a copy, so a later shm_set_own_set changes the text they
// hold.
const char *shm_own_set() { return g_own_set; }

void shm_client_set_name(int pid, char *buffer, size_t size) { snprintf(buffer, size, "%s%d", kLinkClientPrefix, pid); }

// The field need not hold a NUL: 31 full bytes copied to a 32-byte buffer give n = 31 and the NUL
// goes to out[31]. Longer texts are cut to fit; size must be at least 1.
void shm_set_text(const char *field, size_t width, char *out, size_t size) {
    size_t n = strnlen(field, width);
    if (n >= size) n = size - 1;
    memcpy(out, field, n);
    out[n] = '\0';
}

// The owner is written only once the file exists, so after a failure it is 0 and
// shm_object_release removes nothing. A named object keeps id 0 and an empty set, which is how
// object_path tells it from a numbered one.
int shm_object_create(shm_object_desc *desc, const char *name, uint32_t size) {
    memset(desc, 0, sizeof *desc);
    uint32_t bytes = round_to_pages(size);
    if (name && *name) {
        if (!shm_file_create_named("", name, bytes)) return 0;
        desc->owner = int32_t(getpid());
        copy_field(desc->name, sizeof desc->name, name);
        return 1;
    }
    uint32_t id = shm_file_create_any(shm_own_set(), bytes);
    if (id == 0) return 0;
    desc->owner = int32_t(getpid());
    copy_field(desc->set, sizeof desc->set, shm_own_set());
    desc->id = id;
    return 1;
}

namespace {
// The set and name of a described object as texts, and the path of its file.
void object_path(const shm_object_desc *desc, char (&set)[32], char (&name)[32], char (&path)[LINK_PATH_SIZE]) {
    shm_set_text(desc->set, sizeof desc->set, set, sizeof set);
    shm_set_text(desc->name, sizeof desc->name, name, sizeof name);
    if (desc->id)
        link_path_sem_or_shm(path, set, desc->id);
    else
        link_path_shm_named(path, set, name);
}
}  // namespace

// The file is opened here only to check it and learn its size; shm_attach makes the mapping, by id
// for a numbered object and by name otherwise. Undo it with shm_object_detach, not with the
// guarded unmap.
void *shm_object_attach(const shm_object_desc *desc, uint32_t *size) {
    char set[32], name[32], path[LINK_PATH_SIZE];
    object_path(desc, set, name, path);
    uint64_t bytes = 0;
    if (!own_set_directory(set)) return nullptr;
    int fd = open_own_file(path, &bytes);
    if (fd < 0) return nullptr;
    close(fd);
    if (bytes == 0 || bytes > 0x7FFFFFFF) return nullptr;
    void *p = shm_attach(desc->owner, set, desc->id, desc->id ? nullptr : name, 0, uint32_t(bytes), 1);
    if (p && size) *size = uint32_t(bytes);
    return p;
}

void *shm_client_object_map(const shm_object_desc *desc, const char *client_set, uint32_t *size, int32_t *faults) {
    char set[32], name[32], path[LINK_PATH_SIZE];
    object_path(desc, set, name, path);
    if (desc->id == 0 || strcmp(set, client_set) != 0 || !own_set_directory(set)) return nullptr;
    uint64_t bytes = 0;
    int fd = open_own_file(path, &bytes);
    if (fd < 0) return nullptr;
    // The -1 marks the object as a client's, so the guard replaces lost pages and raises *faults
    // instead of growing the file. The mapping outlives the descriptor closed below.
    void *p = bytes == 0 || bytes > 0x7FFFFFFF ? nullptr : map_guarded(fd, 0, uint32_t(bytes), -1, faults);
    close(fd);
    if (p && size) *size = uint32_t(bytes);
    return p;
}

void shm_client_object_unmap(void *address, uint32_t size) {
    if (!address) return;
    // The slot must go before the mapping does: once unmapped, the addresses can be given to
    // another mapping, whose faults the handler would then mend by this slot's rules.
    shm_guard_remove(address);
    munmap(address, size);
}

// The caller owns the descriptor and must keep it open while any range mapped from it is
// registered, because the guard grows the file through it.
int shm_own_object_open(uint32_t id) {
    char path[LINK_PATH_SIZE];
    link_path_sem_or_shm(path, shm_own_set(), id);
    uint64_t size = 0;
    return open_own_file(path, &size);
}

void *shm_own_object_map(int fd, uint32_t offset, uint32_t length) {
    if (fd < 0 || length == 0) return nullptr;
    // The descriptor is passed twice: as the source of the mapping and as the one the guard mends
    // through. The offset must be a multiple of the page size or mmap fails.
    return map_guarded(fd, offset, length, fd, nullptr);
}

void shm_own_object_unmap(void *address, uint32_t length) { shm_client_object_unmap(address, length); }

void shm_object_detach(void *address) {
    if (address) shm_detach(address);
}

void shm_object_release(shm_object_desc *desc) {
    // An owner of -1, as shm_desc_named writes, counts too, so a process that did not create the
    // object can remove its file. Mappings that exist keep working after the unlink, and the
    // cleared descriptor makes a second call do nothing.
    if (desc->owner != 0) {
        char set[32], name[32], path[LINK_PATH_SIZE];
        object_path(desc, set, name, path);
        unlink(path);
    }
    memset(desc, 0, sizeof *desc);
}

void shm_desc_named(shm_object_desc *desc, const char *set, const char *name) {
    memset(desc, 0, sizeof *desc);
    desc->owner = -1;
    copy_field(desc->set, sizeof desc->set, set);
    copy_field(desc->name, sizeof desc->name, name);
}

void shm_object_remove(uint32_t id) { shm_object_remove_in(shm_own_set(), id); }

void shm_object_remove_in(const char *set, uint32_t id) {
    char path[LINK_PATH_SIZE];
    link_path_sem_or_shm(path, set, id);
    unlink(path);
}

// ---- semaphores ----

bool shm_sem_signal(int32_t set, int32_t member) {
    if (set <= 0) return false;
    semun_arg one;
    one.val = 1;
    // SETVAL also clears the undo records that waits with SEM_UNDO left for this member, so a
    // process that ends later does not add its old 1 again.
    return semctl(set, member, SETVAL, one) == 0;
}

bool shm_sem_wait(int32_t set, int32_t member) {
    if (set <= 0) return false;
    sembuf op{static_cast<unsigned short>(member), -1, SEM_UNDO};
    for (;;) {
        if (semop(set, &op, 1) == 0) return true;
        // A signal handler that ran during the wait only repeats it; other errors, such as the set
        // being removed, end it.
        if (errno != EINTR) return false;
    }
}

bool shm_sem_wait_poll(int32_t set, int32_t member, uint32_t ms) {
    if (set <= 0) return false;
    for (;;) {
        int value = semctl(set, member, GETVAL);
        if (value < 0) return false;
        if (value > 0) {
            // Another process may take the value between GETVAL and this call. IPC_NOWAIT turns
            // that into EAGAIN, and the polling goes on instead of blocking past the time limit.
            sembuf op{static_cast<unsigned short>(member), -1, SEM_UNDO | IPC_NOWAIT};
            if (semop(set, &op, 1) == 0) return true;
            if (errno != EAGAIN && errno != EINTR) return false;
        }
        if (ms == 0) return false;
        // With ms = 25 the sleeps are 10, 10 and 5, with a test before each and one after the
        // last. With ms = 0 there is a single test.
        uint32_t step = ms < 10 ? ms : 10;
        usleep(step * 1000);
        ms -= step;
    }
}

bool shm_sem_usable(int32_t set, int32_t member) {
    if (set <= 0 || member < 0) return false;
    struct semid_ds ds;
    semun_arg arg;
    arg.buf = &ds;
    if (semctl(set, 0, IPC_STAT, arg) != 0) return false;
    // The set must give no rights to group or others. Members count from 0, so a set of two
    // accepts 0 and 1; negative numbers were refused above, before the conversion to unsigned.
    return ds.sem_perm.uid == geteuid() && (ds.sem_perm.mode & 077) == 0 && uint32_t(member) < ds.sem_nsems;
}

// ---- process entries ----

bool shm_process_running(int pid) {
    // Doubtful cases answer true, because release deletes a client's semaphores and directory on a
    // false.
    if (!process_alive(pid)) return false;
    char path[40];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // no /proc: the existence test is all there is
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return true;
    text[n] = '\0';
    // "pid (name) S ...": the state follows the last ')' (names may hold one).
    const char *end = strrchr(text, ')');
    return !(end && end[1] == ' ' && (end[2] == 'Z' || end[2] == 'X'));
}

// For 0x1234 and 0 the folded value is 0x1234 ^ 0x12 = 0x1226, whose low four bits pick bucket 6.
// The mask 15 must stay kBuckets - 1.
int c_strm_procmap::hash(int32_t first, int32_t second) {
    uint32_t x = uint32_t(first) ^ uint32_t(second);
    x ^= x >> 16;
    return int((x ^ (x >> 8)) & 15);
}

c_strm_procref *shm_procmap_get(c_strm_procmap *map, int32_t pid, int32_t second) {
    // Search, creation and counting happen under the map's lock, which release takes as well, so
    // two callers with one key share an entry and none is handed out while it is being deleted.
    // Each call needs a matching release.
    c_strm_lock_guard g(map->lock);
    auto &bucket = map->buckets[c_strm_procmap::hash(pid, second)];
    for (c_strm_procref *p = bucket.first(); p; p = bucket.after(p))
        if (p->pid == pid && p->second == second) {
            ++p->refs;
            return p;
        }
    c_strm_procref *p = new c_strm_procref;
    p->pid = pid;
    p->second = second;
    p->map = map;
    p->refs = 1;
    char set[40];
    shm_client_set_name(pid, set, sizeof set);
    copy_field(p->set, sizeof p->set, set);
    bucket.append(p);
    return p;
}

void shm_procmap_clear(c_strm_procmap *map) {
    // Entries are deleted whatever their reference count, so no pointer to one may be used
    // afterwards. Each delete takes the entry out of its bucket, which is what moves the loop on.
    c_strm_lock_guard g(map->lock);
    for (auto &bucket : map->buckets)
        while (c_strm_procref *p = bucket.first()) delete p;
}

c_strm_procref::~c_strm_procref() {
    c_strm_lock_guard g(lock);
    for (const mapped &m : objects) shm_client_object_unmap(m.address, m.length);
    objects.clear();
}

void c_strm_procref::release() {
    // The map pointer is copied because the guard unlocks the map's lock after this entry has been
    // deleted.
    c_strm_procmap *m = map;
    c_strm_lock_guard g(m->lock);
    if (--refs > 0) return;
    if (pid > 0 && !shm_process_running(pid)) {
        // A client killed before it could clean up after itself.
        for (int32_t set_id : semaphores) {
            struct semid_ds ds;
            semun_arg arg;
            arg.buf = &ds;
            // The set is looked up again before removal: it may be gone by now, or its number may
            // belong to another user's set.
            if (semctl(set_id, 0, IPC_STAT, arg) == 0 && ds.sem_perm.uid == geteuid()) semctl(set_id, 0, IPC_RMID);
        }
        if (set[0] && !link_entry_alive(set)) link_entry_remove(set);
    }
    delete this;  // unlinks itself from its bucket
}

void c_strm_procref::note_semaphore(int32_t set_id) {
    c_strm_lock_guard g(lock);
    // Several connections may name the same set; it is kept once.
    if (std::find(semaphores.begin(), semaphores.end(), set_id) == semaphores.end()) semaphores.push_back(set_id);
}

void c_strm_procref::add_control_object(uint32_t id) {
    c_strm_lock_guard g(lock);
    // Duplicates are kept on purpose here: an id added twice stays a control object until it has
    // been removed twice.
    control.push_back(id);
}

void c_strm_procref::remove_control_object(uint32_t id) {
    c_strm_lock_guard g(lock);
    auto at = std::find(control.begin(), control.end(), id);
    if (at != control.end()) control.erase(at);
}

bool c_strm_procref::is_control_object(uint32_t id) {
    c_strm_lock_guard g(lock);
    return std::find(control.begin(), control.end(), id) != control.end();
}

void *c_strm_procref::map_object(const char *set_name, uint32_t id, uint32_t offset, uint32_t length) {
    // mmap takes only offsets that are whole pages, so others are refused before the file is
    // opened.
    if (strcmp(set_name, set) != 0 || id == 0 || length == 0 || offset % page_size() != 0) return nullptr;
    {
        c_strm_lock_guard g(lock);
        for (const mapped &m : objects)
            if (m.id == id && m.offset == offset) return m.length == length ? m.address : nullptr;
    }
    char path[LINK_PATH_SIZE];
    link_path_sem_or_shm(path, set, id);
    uint64_t size = 0;
    if (!own_set_directory(set)) return nullptr;
    int fd = open_own_file(path, &size);
    if (fd < 0) return nullptr;
    // The size is the opened file's: nothing past its end is mapped. The
    // client may still shrink it later; the guard catches that.
    if (uint64_t(offset) + length > size) {
        // The sum is made in 64 bits because offset 0xFFFFF000 plus length 0x2000 would wrap to
        // 0x1000 in 32 and pass.
        close(fd);
        return nullptr;
    }
    void *p = map_guarded(fd, offset, length, -1, &faults);
    // close may change errno, so it is saved for the message.
    int e = errno;
    close(fd);
    if (!p) {
        fprintf(stderr, "[unixshm] AttachToSharedMem p=%d e=%s id=%ld o=%ld s=%ld d=%d errno=%d FAILED\n",
                int(getpid()), set, long(id), long(offset), long(length), pid, e);
        return nullptr;
    }
    // The lock was not held while the file was opened and mapped, so the list is searched again.
    // The later caller drops its own mapping, which keeps one entry for each id and offset.
    c_strm_lock_guard g(lock);
    for (const mapped &m : objects)
        if (m.id == id && m.offset == offset) {  // mapped meanwhile by another caller
            shm_client_object_unmap(p, length);
            return m.length == length ? m.address : nullptr;
        }
    objects.push_back(mapped{id, offset, length, p});
    return p;
}

// ---- packet references ----

void shm_packet_ref_write(const c_strm_buffer *buffer, shm_packet_ref *out) {
    // The cleared reference has id 0, which shm_packet_ref_resolve refuses; private storage leaves
    // it that way.
    memset(out, 0, sizeof *out);
    const c_shared_heapblk *block = buffer ? buffer->storage.block : nullptr;
    if (!block || block->private_flag || buffer->private_flag) return;
    const char *set = shm_own_set();
    // A set name of 31 characters fills the field without a NUL; the zero byte after it ends the
    // text.
    memcpy(out->set, set, strnlen(set, sizeof out->set));
    out->zero = 0;
    out->id = block->object_id;
    out->block_offset = block->offset;
    out->block_length = block->length;
    out->data_offset = buffer->storage.offset;
}

uint8_t *shm_packet_ref_resolve(const shm_packet_ref *ref, c_strm_procref *process, uint32_t *room) {
    char set[32];
    shm_set_text(ref->set, sizeof ref->set, set, sizeof set);
    if (!process || ref->id == 0 || process->is_control_object(ref->id)) return nullptr;
    if (ref->block_length == 0 || ref->block_length > 0xFFFF || ref->data_offset > 0xFFFF) return nullptr;
    // Makes sure the lengths read below lie in the block: with the 5-byte header and a block of
    // 100 bytes, data offset 95 passes and 96 does not.
    if (uint64_t(ref->data_offset) + STRM_BUFFER_HEADER > ref->block_length) return nullptr;
    auto *block =
        static_cast<uint8_t *>(process->map_object(set, ref->id, ref->block_offset, ref->block_length));
    if (!block) return nullptr;
    uint8_t *data = block + ref->data_offset;
    uint32_t left = ref->block_length - ref->data_offset;
    uint16_t packet_length, header_length;
    // Copied bytewise because data_offset may be odd.
    memcpy(&packet_length, data, 2);
    memcpy(&header_length, data + 2, 2);
    // With 100 bytes left and a link header of 8, a packet of 87 just fits (5 + 8 + 87) and one of
    // 88 is refused.
    if (uint64_t(STRM_BUFFER_HEADER) + header_length + packet_length > left) return nullptr;
    if (room) *room = left;
    // The pointer leads into a mapping the process entry holds, so it is valid only while that
    // entry lives.
    return data;
}
