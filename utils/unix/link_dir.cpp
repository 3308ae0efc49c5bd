// The engine link directory and the shared-memory files in it.
// Every file is created owner-only with O_EXCL|O_NOFOLLOW (or opened with
// O_NOFOLLOW), and removal walks directories through descriptors opened with
// O_NOFOLLOW|O_DIRECTORY, so a symbolic link planted in the tree is removed
// as a link and never followed. The process umask is never changed (that
// would race with every other thread creating files): the explicit modes are
// already owner-only. Marker tests and the claim run under the support
// library's tmp-cleaner mutex. A claim locks the lock file in place.
#include "utils/unix/link_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "tasks/os_mutex.h"
#include "utils/containers/mem_alloc.h"
#include "utils/unix/console_answers.h"
#include "utils/unix/path_names.h"

// Keeps one directory per engine or client under a common base, with its shared-memory files
// inside. compute_base settles the base once, and the path functions build on it. A claim is a
// lock on the entry's loc file, with a pid file and a p.<pid> marker beside it; the sweeps judge
// entries by lock and marker. The attachment list lets repeated attaches share one mapping. These
// locks belong to the process and end when it closes any descriptor of the file, so an own entry
// must be recognised before its loc is opened.
const char kLinkDefaultName[] = "__Orvane__";
const char kLinkClientPrefix[] = "__OrvaneCli__";

namespace {

const char kDefaultBase[] = "/tmp/.Orvane";
pthread_once_t g_base_once = PTHREAD_ONCE_INIT;
char g_base[LINK_BASE_MAX + 1];
char g_base_refusal[LINK_PATH_SIZE];  // why the configured base is refused ("" when it is used)
// While 0, the shm remove functions answer true and leave the file in place.
int g_remove_switch = 0;
uint32_t g_shm_counter = 0;
pthread_mutex_t g_counter_mutex = PTHREAD_MUTEX_INITIALIZER;

// The base comes from OVTMP (one trailing '/' dropped), else from the first
// of TMP, TMPDIR, TEMP that is set, else the default. A base too long for
// the tree's names is refused, never cut: a cut path names another folder.
void compute_base() {
    const char *var = "OVTMP";
    const char *v = getenv(var);
    if (!(v && *v)) {
        v = nullptr;
        for (const char *n : {"TMP", "TMPDIR", "TEMP"}) {
            // The first variable that is set decides, even when empty: an empty TMP with
            // TMPDIR=/var gives the default base.
            if (const char *t = getenv(n)) {
                var = n;
                v = *t ? t : nullptr;
                break;
            }
        }
    }
    if (!v) {
        snprintf(g_base, sizeof g_base, "%s", kDefaultBase);
        return;
    }
    size_t n = strlen(v);
    // OVTMP=/x/ gives /x, while "/" alone stays. The slash goes before the length test, so it does
    // not count towards the limit.
    if (!strcmp(var, "OVTMP") && n > 1 && v[n - 1] == '/') --n;
    if (n > LINK_BASE_MAX) {
        snprintf(g_base_refusal, sizeof g_base_refusal,
                 "The link directory's base from %s is %zu characters long; at most %d are allowed", var, n,
                 int(LINK_BASE_MAX));
        return;
    }
    memcpy(g_base, v, n);
    g_base[n] = '\0';
}

void base_once() { compute_base(); }

// A name of the tree that fits its buffer (snprintf's answer); names are
// never cut.
bool fits(int n) { return n >= 0 && n < int(LINK_PATH_SIZE); }

const char *entry_name(const char *name) { return name && *name ? name : kLinkDefaultName; }

// Fills a buffer that must hold LINK_PATH_SIZE bytes. A null or empty name means the default
// entry, and a name is cut to LINK_NAME_MAX bytes, so two names equal up to there give the same
// path.
void build(char *buffer, const char *name, const char *suffix) {
    char base[LINK_BASE_MAX + 1];
    link_base_dir(base);
    snprintf(buffer, LINK_PATH_SIZE, "%s/%.*s%s", base, int(LINK_NAME_MAX), entry_name(name), suffix);
}

// A directory of ours: a real directory (not a link) owned by this user.
bool own_directory(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// An existing path is accepted only when own_directory agrees, so a second call on the same entry
// succeeds but a link or another user's directory does not.
bool make_own_dir(const char *path) {
    if (mkdir(path, 0700) == 0) return true;
    return errno == EEXIST && own_directory(path);
}

// Removes everything inside the directory open at dfd, never following a
// symbolic link (links are unlinked as links).
void remove_contents(int dfd, int depth) {
    // Contents below this depth stay, and the removal of the directories above them then fails
    // because they are not empty.
    if (depth > 16) return;
    // fdopendir takes over its descriptor and closedir closes it; the copy leaves dfd usable for
    // the *at calls and for the caller's own close.
    int copy = dup(dfd);
    if (copy < 0) return;
    DIR *d = fdopendir(copy);
    if (!d) {
        close(copy);
        return;
    }
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                remove_contents(sub, depth + 1);
                close(sub);
            }
            unlinkat(dfd, e->d_name, AT_REMOVEDIR);
        } else {
            unlinkat(dfd, e->d_name, 0);
        }
    }
    closedir(d);
}

void remove_contents_of(const char *path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    remove_contents(fd, 0);
    close(fd);
}

void touch_path(const char *path) { utimensat(AT_FDCWD, path, nullptr, AT_SYMLINK_NOFOLLOW); }

void touch_contents(int dfd, int depth) {
    if (depth > 16) return;
    int copy = dup(dfd);
    DIR *d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!d) {
        if (copy >= 0) close(copy);
        return;
    }
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        utimensat(dfd, e->d_name, nullptr, AT_SYMLINK_NOFOLLOW);
        // Every entry is tried as a directory; O_DIRECTORY makes the open fail for the others, and
        // a FIFO cannot block it.
        int sub = openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            touch_contents(sub, depth + 1);
            close(sub);
        }
    }
    closedir(d);
}

void touch_tree(const char *path) {
    touch_path(path);
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        touch_contents(fd, 0);
        close(fd);
    }
}

bool exists_nofollow(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// True when another process holds the lock of the lock file at path.
bool locked_by_other(const char *path, bool *could_open) {
    // False can also mean that the file could not be opened; could_open tells the two apart.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (could_open) *could_open = fd >= 0;
    if (fd < 0) return false;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_GETLK reports locks of other processes, never the caller's own, and asking for a write
    // lock finds read locks too.
    bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    // POSIX drops the process's locks on a file when any descriptor of it is closed. Called on a
    // loc this process has locked, this close would end its own claim.
    close(fd);
    return held;
}

bool write_pid_file(const char *path, int pid) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char text[24];
    int n = snprintf(text, sizeof text, "%d\n", pid);
    bool ok = write(fd, text, size_t(n)) == n;
    close(fd);
    return ok;
}

bool create_marker(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

// ---- names -------------------------------------------------------------------

bool link_base_check(char *message, size_t size) {
    // Every way to the base passes here, so the environment is read once and later changes to it
    // have no effect.
    pthread_once(&g_base_once, base_once);
    if (!g_base_refusal[0]) return true;
    if (message && size) snprintf(message, size, "%s", g_base_refusal);
    return false;
}

// Aborts through assert_fail when the base is refused; link_base_check gives the same text without
// aborting. The whole array is copied, so the buffer needs LINK_BASE_MAX + 1 bytes even for a
// short base.
void link_base_dir(char *buffer) {
    if (!link_base_check(nullptr, 0)) assert_fail("%s", __FILE__, __LINE__, g_base_refusal);
    memcpy(buffer, g_base, sizeof g_base);
}

void link_entry_dir(char *buffer, const char *name) { build(buffer, name, ""); }
void link_path_loc(char *buffer, const char *name) { build(buffer, name, "/loc"); }
void link_path_pid(char *buffer, const char *name) { build(buffer, name, "/pid"); }
void link_path_pmark(char *buffer, const char *name, int pid) {
    char suffix[24];
    snprintf(suffix, sizeof suffix, "/p.%d", pid ? pid : OS_GetRootPid());
    build(buffer, name, suffix);
}
void link_path_sem_or_shm(char *buffer, const char *name, uint32_t number) {
    char suffix[24];
    // The reserved number names one file in the entry itself; others go under shm, with 26 giving
    // shm_0000001a.
    if (number == LINK_SEM_NUMBER)
        snprintf(suffix, sizeof suffix, "/sem");
    else
        snprintf(suffix, sizeof suffix, "/shm/shm_%08x", number);
    build(buffer, name, suffix);
}
void link_path_shm_named(char *buffer, const char *name, const char *shm_name) {
    char suffix[48];
    // The leading underscore keeps named files apart from numbered ones: the name shm_00000001
    // becomes _shm_00000001. Names equal in their first 32 bytes share a file, and a null name
    // counts as empty.
    snprintf(suffix, sizeof suffix, "/shm/_%.32s", shm_name ? shm_name : "");
    build(buffer, name, suffix);
}
void link_path_lrm_socket(char *buffer, const char *name) { build(buffer, name, "/lrm_socket"); }
void link_path_fifo_dir(char *buffer, const char *name) { build(buffer, name, "/fifo"); }
void link_path_tmp_dir(char *buffer, const char *name) { build(buffer, name, "/tmp"); }
void link_path_shm_dir(char *buffer, const char *name) { build(buffer, name, "/shm"); }

// ---- directories -------------------------------------------------------------

void link_base_create() {
    char base[LINK_PATH_SIZE];
    link_base_dir(base);
    // Every missing parent, then the base itself, owner-only.
    for (char *p = base + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        // For /a/b the loop makes /a and the mkdir after it /a/b. An existing plain file passes
        // here, but the next mkdir or the final stat test then fails.
        if (mkdir(base, 0700) != 0 && errno != EEXIST) {
            int e = errno;
            *p = '/';
            assert_fail("Failed to create directory '%s': %s", __FILE__, __LINE__, base, strerror(e));
        }
        *p = '/';
    }
    if (mkdir(base, 0700) != 0 && errno != EEXIST)
        assert_fail("Failed to create directory '%s': %s", __FILE__, __LINE__, base, strerror(errno));
    struct stat st;
    // stat follows links, unlike the test for entries: the base may be a link or another user's
    // directory, as a shared /tmp is, as long as this process can use it.
    if (stat(base, &st) != 0 || !S_ISDIR(st.st_mode) || access(base, R_OK | W_OK | X_OK) != 0)
        assert_fail("Failed to create directory '%s': %s", __FILE__, __LINE__, base, "not a usable directory");
}

bool link_entry_create(const char *name) {
    link_base_create();
    char path[LINK_PATH_SIZE];
    link_entry_dir(path, name);
    if (!make_own_dir(path)) return false;
    link_path_shm_dir(path, name);
    bool ok = make_own_dir(path);
    link_path_fifo_dir(path, name);
    // The call comes before `ok` so that each subdirectory is tried even after another failed.
    ok = make_own_dir(path) && ok;
    link_path_tmp_dir(path, name);
    return make_own_dir(path) && ok;
}

bool link_alias_create(const char *alias, const char *name) {
    char link_path[LINK_PATH_SIZE], target[LINK_PATH_SIZE];
    build(link_path, alias, "");
    link_entry_dir(target, name);
    return symlink(target, link_path) == 0;
}

bool link_alias_remove(const char *alias) {
    char link_path[LINK_PATH_SIZE];
    build(link_path, alias, "");
    struct stat st;
    if (lstat(link_path, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return unlink(link_path) == 0;
}

bool link_alias_target(const char *alias, char *buffer, size_t size) {
    char link_path[LINK_PATH_SIZE], target[LINK_PATH_SIZE];
    build(link_path, alias, "");
    ssize_t n = readlink(link_path, target, sizeof target - 1);
    if (n < 0 || size == 0) return false;
    target[n] = '\0';
    // The last path component is the entry name: /tmp/x/abc gives abc. It is cut to the buffer, at
    // most 133 characters, and a cut name still answers true.
    const char *last = strrchr(target, '/');
    last = last ? last + 1 : target;
    size_t limit = size < 134 ? size : 134;
    return snprintf(buffer, limit, "%s", last) >= 0;
}

// ---- presence ----------------------------------------------------------------

bool process_alive(int pid) {
    if (pid <= 0) return false;  // 0 and negative ids name process groups
    int rc;
    do rc = kill(pid, 0);
    while (rc != 0 && errno == EINTR);
    // Signal 0 only tests for the process. EPERM means that it exists but belongs to another user.
    return rc == 0 || errno == EPERM;
}

// Parses the first line as a plain decimal number and answers 0 for anything else: a missing or
// empty file, a sign, a space, a letter.
int link_pid_read(const char *name) {
    char path[LINK_PATH_SIZE];
    link_path_pid(path, name);
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[129];
    ssize_t n = read(fd, text, 128);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    long value = 0;
    int digits = 0;
    for (const char *p = text; *p && *p != '\r' && *p != '\n'; ++p) {
        // Tested before the multiplication: the largest value that gets through is 100000000 * 10
        // + 9 = 1000000009, which fits an int.
        if (*p < '0' || *p > '9' || value > 100000000L) return 0;
        value = value * 10 + (*p - '0');
        ++digits;
    }
    return digits ? int(value) : 0;
}

bool link_entry_alive(const char *name) {
    // Comes before the lock test, which does not see a lock of this process and would drop it on
    // close.
    if (OS_IsEngineName(entry_name(name))) return true;
    char path[LINK_PATH_SIZE];
    link_path_loc(path, name);
    return locked_by_other(path, nullptr);
}

bool link_entry_claim(const char *name, int *descriptor) {
    char loc[LINK_PATH_SIZE];
    link_path_loc(loc, name);
    *descriptor = -1;
    OS_GetTmpCleanerMutex();
    bool claimed = false;
    // A lock file left by a dead engine is taken over in place: the kernel
    // dropped the dead holder's lock with the process. It is never replaced
    // by unlink and re-create, because a racing claimer could then unlink
    // the file another claimer has just locked, and both would win.
    for (int attempt = 0; attempt < 8 && !claimed; ++attempt) {
        int fd = open(loc, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) break;
        struct stat held;
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != geteuid()) {
            close(fd);
            break;  // not a lock file of ours
        }
        if (lockf(fd, F_TLOCK, 0) != 0) {
            close(fd);
            break;  // a live engine holds the name
        }
        // The file locked must still be the one at the path: the entry may
        // have been removed and made anew between our open and our lock.
        struct stat now;
        if (stat(loc, &now) != 0 || held.st_ino != now.st_ino || held.st_dev != now.st_dev) {
            close(fd);
            continue;
        }
        char path[LINK_PATH_SIZE];
        link_path_pid(path, name);
        int root = OS_GetRootPid();
        // Written after the lock is won, so a loser cannot overwrite the holder's pid. The claim
        // rests on the lock alone and stands even if these writes fail.
        write_pid_file(path, root);
        link_path_pmark(path, name, root);
        create_marker(path);
        *descriptor = fd;
        // The descriptor stays open with the caller; closing it gives up the claim.
        claimed = true;
    }
    OS_GiveTmpCleanerMutex();
    return claimed;
}

// ---- cleaning ----------------------------------------------------------------

void link_entry_remove_objects(const char *name) {
    // Empties the entry but keeps its directories, loc, pid and markers, so a claim on it stays in
    // force.
    char path[LINK_PATH_SIZE];
    link_path_sem_or_shm(path, name, LINK_SEM_NUMBER);
    unlink(path);
    link_path_lrm_socket(path, name);
    unlink(path);
    link_path_shm_dir(path, name);
    remove_contents_of(path);
    link_path_fifo_dir(path, name);
    remove_contents_of(path);
    link_path_tmp_dir(path, name);
    remove_contents_of(path);
}

void link_entry_remove(const char *name) {
    char path[LINK_PATH_SIZE];
    link_entry_dir(path, name);
    struct stat st;
    if (lstat(path, &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path);  // a link or file in place of the entry: only it goes
        return;
    }
    link_entry_remove_objects(name);
    remove_contents_of(path);
    rmdir(path);
}

bool link_entry_touch(const char *name, int lock_descriptor) {
    char path[LINK_PATH_SIZE];
    link_path_sem_or_shm(path, name, LINK_SEM_NUMBER);
    touch_path(path);
    link_path_lrm_socket(path, name);
    touch_path(path);
    link_path_shm_dir(path, name);
    touch_tree(path);
    link_path_fifo_dir(path, name);
    touch_tree(path);
    link_path_tmp_dir(path, name);
    touch_tree(path);
    link_path_pid(path, name);
    touch_path(path);
    bool touched = true;
    if (lock_descriptor < 0) {
        link_path_loc(path, name);
        // Touched by path without opening it: opening and closing loc would drop a lock that this
        // process holds on it.
        touch_path(path);
        int pid = link_pid_read(name);
        if (pid > 0) {
            link_path_pmark(path, name, pid);
            touch_path(path);
        }
    } else {
        // The lock file is touched through the descriptor that holds its
        // lock (the path may name another file by now): a byte written
        // moves its change time too; a descriptor that cannot write (or a
        // full disk) still has its times set.
        char byte = 0;
        if (pwrite(lock_descriptor, &byte, 1, 0) != 1) touched = futimens(lock_descriptor, nullptr) == 0;
        link_path_pmark(path, name, OS_GetRootPid());
        touch_path(path);
    }
    return touched;
}

namespace {

bool holds_own_marker(const char *name) {
    char path[LINK_PATH_SIZE];
    link_path_pmark(path, name, OS_GetRootPid());
    OS_GetTmpCleanerMutex();
    bool mine = exists_nofollow(path);
    OS_GiveTmpCleanerMutex();
    return mine;
}

}  // namespace

// Touches client entries that are in use, by this process or another, and removes those whose loc
// can be opened but is not locked. One whose loc cannot be opened is left: link_entry_create makes
// the directory before a claim makes loc.
void link_sweep_clients() {
    char base[LINK_PATH_SIZE];
    link_base_dir(base);
    DIR *d = opendir(base);
    if (d) {
        size_t prefix = strlen(kLinkClientPrefix);
        while (struct dirent *e = readdir(d)) {
            // build would cut a longer name and so touch or remove a different entry.
            if (strncmp(e->d_name, kLinkClientPrefix, prefix) != 0 || strlen(e->d_name) > LINK_NAME_MAX) continue;
            char path[LINK_PATH_SIZE];
            struct stat st;
            if (!fits(snprintf(path, sizeof path, "%s/%s", base, e->d_name)) || lstat(path, &st) != 0 ||
                !S_ISDIR(st.st_mode))
                continue;
            // Tested first, because locked_by_other would miss our own lock and drop it, and the
            // entry would be removed under us.
            if (holds_own_marker(e->d_name)) {
                link_entry_touch(e->d_name, -1);
                continue;
            }
            char loc[LINK_PATH_SIZE];
            link_path_loc(loc, e->d_name);
            bool opened = false;
            // One hold of the mutex covers test and removal, so no claim that takes it can come
            // between them.
            OS_GetTmpCleanerMutex();
            bool held = locked_by_other(loc, &opened);
            if (opened && !held) link_entry_remove(e->d_name);
            OS_GiveTmpCleanerMutex();
            if (opened && held) link_entry_touch(e->d_name, -1);
        }
        closedir(d);
    }
    // Runs after the removals, so aliases of entries just removed are now dangling and go too.
    link_sweep_aliases();
}

// Removes links in the base that dangle or lead to a directory with neither our marker nor another
// process's lock. Only the link goes; links to plain files stay.
void link_sweep_aliases() {
    char base[LINK_PATH_SIZE];
    link_base_dir(base);
    DIR *d = opendir(base);
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        if (strcasecmp(e->d_name, kLinkDefaultName) == 0 || strlen(e->d_name) > LINK_NAME_MAX) continue;
        char path[LINK_PATH_SIZE];
        struct stat st;
        if (!fits(snprintf(path, sizeof path, "%s/%s", base, e->d_name)) || lstat(path, &st) != 0 ||
            !S_ISLNK(st.st_mode))
            continue;
        if (stat(path, &st) != 0) {
            unlink(path);  // dangling
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        char marker[LINK_PATH_SIZE], loc[LINK_PATH_SIZE];
        if (!fits(snprintf(marker, sizeof marker, "%s/p.%d", path, OS_GetRootPid())) ||
            !fits(snprintf(loc, sizeof loc, "%s/loc", path)))
            continue;
        OS_GetTmpCleanerMutex();
        // The order matters: for our own entry the marker ends the test before loc is opened and
        // closed.
        bool keep = exists_nofollow(marker) || locked_by_other(loc, nullptr);
        OS_GiveTmpCleanerMutex();
        if (!keep) unlink(path);
    }
    closedir(d);
}

// ---- shared-memory files -----------------------------------------------------

namespace {

bool create_file(const char *path, uint32_t size) {
    // O_EXCL makes an existing file a failure, which shm_file_create_any answers by trying the
    // next number.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate64(fd, off64_t(size)) == 0;
    close(fd);
    if (!ok) unlink(path);
    return ok;
}

bool remove_file(const char *path) { return !g_remove_switch || unlink(path) == 0; }

bool size_of(const char *path, uint64_t *size) {
    struct stat64 st;
    if (stat64(path, &st) != 0) {
        *size = 0;
        return false;
    }
    *size = uint64_t(st.st_size);
    return true;
}

void *map_file(const char *path, int64_t offset, uint32_t length, void *hint) {
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // The hint is no demand: without MAP_FIXED the mapping may land elsewhere. The offset must be
    // a multiple of the page size, and the mapping outlives the descriptor.
    void *p = mmap64(hint, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off64_t(offset));
    // close may change errno, which shm_attach prints.
    int e = errno;
    close(fd);
    errno = e;
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

bool shm_file_create_named(const char *entry, const char *shm_name, uint32_t size) {
    char path[LINK_PATH_SIZE];
    link_path_shm_named(path, entry, shm_name);
    return create_file(path, size);
}

bool shm_file_create(const char *entry, uint32_t number, uint32_t size) {
    char path[LINK_PATH_SIZE];
    link_path_sem_or_shm(path, entry, number);
    return create_file(path, size);
}

// Answers a number whose file this call created, or 0 after 100 failures of any cause. The counter
// is per process; numbers taken by other processes show up as existing files.
uint32_t shm_file_create_any(const char *entry, uint32_t size) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        pthread_mutex_lock(&g_counter_mutex);
        uint32_t n;
        // 0 is the failure answer and, in shm_attach, the sign for a named file; LINK_SEM_NUMBER
        // would name the semaphore file. Both are skipped, also after the counter wraps.
        do n = ++g_shm_counter;
        while (n == 0 || n == LINK_SEM_NUMBER);
        pthread_mutex_unlock(&g_counter_mutex);
        if (shm_file_create(entry, n, size)) return n;
    }
    return 0;
}

void shm_remove_switch_set(int on) { g_remove_switch = on; }

bool shm_file_remove_named(const char *entry, const char *shm_name) {
    char path[LINK_PATH_SIZE];
    link_path_shm_named(path, entry, shm_name);
    return remove_file(path);
}

bool shm_file_remove(const char *entry, uint32_t number) {
    char path[LINK_PATH_SIZE];
    link_path_sem_or_shm(path, entry, number);
    return remove_file(path);
}

bool shm_file_size_named(const char *entry, const char *shm_name, uint64_t *size) {
    char path[LINK_PATH_SIZE];
    link_path_shm_named(path, entry, shm_name);
    return size_of(path, size);
}

bool shm_file_size(const char *entry, uint32_t number, uint64_t *size) {
    char path[LINK_PATH_SIZE];
    link_path_sem_or_shm(path, entry, number);
    return size_of(path, size);
}

bool shm_file_truncate(const char *entry, uint32_t number, uint64_t size) {
    char path[LINK_PATH_SIZE];
    link_path_sem_or_shm(path, entry, number);
    int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Shrinking a file that is still mapped makes access to pages past the new end raise SIGBUS.
    bool ok = ftruncate64(fd, off64_t(size)) == 0;
    close(fd);
    return ok;
}

void *shm_file_map_named(const char *entry, const char *shm_name, int64_t offset, uint32_t length, void *hint) {
    char path[LINK_PATH_SIZE];
    link_path_shm_named(path, entry, shm_name);
    return map_file(path, offset, length, hint);
}

void *shm_file_map(const char *entry, uint32_t number, int64_t offset, uint32_t length, void *hint) {
    char path[LINK_PATH_SIZE];
    link_path_sem_or_shm(path, entry, number);
    return map_file(path, offset, length, hint);
}

// For mappings from the shm_file_map functions; one from shm_attach goes through shm_detach, or
// its record would keep handing out the dead address.
bool shm_unmap(void *address, uint32_t length) { return munmap(address, length) == 0; }

// ---- attachments -------------------------------------------------------------

namespace {

// One mapping, found again by owner, entry, number, file and offset. g_attach_mutex guards the
// list and the counts.
struct ShmAttachment {
    ShmAttachment *next;
    int owner;
    char entry[33];
    uint32_t number;
    char file[33];
    int64_t offset;
    // Not part of the search: a later attach gets the first mapping whatever length it asks for.
    // shm_detach needs it for munmap.
    uint32_t length;
    void *address;
    int count;  // -1: permanent
};

pthread_mutex_t g_users_mutex = PTHREAD_MUTEX_INITIALIZER;
int g_users = 0;
SafeMutex g_attach_mutex = nullptr;
ShmAttachment *g_attachments = nullptr;

bool same_text(const char *a, const char *b) { return strcmp(a ? a : "", b ? b : "") == 0; }

}  // namespace

void shm_attach_users_add() {
    pthread_mutex_lock(&g_users_mutex);
    if (g_users++ == 0) ut_safe_pthread_mutex_init(&g_attach_mutex, nullptr);
    pthread_mutex_unlock(&g_users_mutex);
}

void shm_attach_users_release() {
    pthread_mutex_lock(&g_users_mutex);
    if (g_users > 0 && --g_users == 0) {
        // Records still listed are freed without munmap, so their memory stays mapped.
        while (ShmAttachment *a = g_attachments) {
            g_attachments = a->next;
            mem_free(a);
        }
        ut_safe_pthread_mutex_destroy(&g_attach_mutex);
    }
    pthread_mutex_unlock(&g_users_mutex);
}

void *shm_attach(int owner, const char *entry, uint32_t number, const char *shm_name, int64_t offset, uint32_t length,
                 int counted) {
    if (!g_attach_mutex) return nullptr;
    // Held through search, mapping and insert, so two threads asking for the same part cannot map
    // it twice.
    pthread_mutex_lock(g_attach_mutex);
    ShmAttachment **tail = &g_attachments;
    for (ShmAttachment *a = g_attachments; a; tail = &a->next, a = a->next) {
        if (a->owner == owner && a->number == number && a->offset == offset && same_text(a->entry, entry) &&
            same_text(a->file, shm_name)) {
            // A permanent record stays permanent even when a counted attach finds it.
            if (a->count >= 0) ++a->count;
            void *address = a->address;
            pthread_mutex_unlock(g_attach_mutex);
            return address;
        }
    }
    // Number 0 selects the named file.
    void *address = number ? shm_file_map(entry, number, offset, length, nullptr)
                           : shm_file_map_named(entry, shm_name, offset, length, nullptr);
    if (!address) {
        int e = errno;
        fprintf(stderr, "[unixshm] AttachToSharedMem p=%d e=%s id=%ld n=%s o=%ld s=%ld d=%d errno=%d FAILED\n",
                int(getpid()), entry_name(entry), long(number), shm_name ? shm_name : "<NULL>", long(offset),
                long(length), owner, e);
        pthread_mutex_unlock(g_attach_mutex);
        return nullptr;
    }
    ShmAttachment *a = static_cast<ShmAttachment *>(mem_alloc(sizeof(ShmAttachment)));
    memset(a, 0, sizeof *a);
    a->owner = owner;
    snprintf(a->entry, sizeof a->entry, "%s", entry ? entry : "");
    a->number = number;
    snprintf(a->file, sizeof a->file, "%s", shm_name ? shm_name : "");
    a->offset = offset;
    a->length = length;
    a->address = address;
    a->count = counted == 1 ? 1 : -1;
    *tail = a;
    pthread_mutex_unlock(g_attach_mutex);
    return address;
}

// Undoes one attach by its start address; an address inside the mapping is not found. Answers true
// for permanent mappings too, which stay.
bool shm_detach(void *address) {
    if (!g_attach_mutex) return false;
    pthread_mutex_lock(g_attach_mutex);
    for (ShmAttachment **pp = &g_attachments; *pp; pp = &(*pp)->next) {
        ShmAttachment *a = *pp;
        if (a->address != address) continue;
        // A count of 2 drops to 1 and the mapping stays; 1 drops to 0 and goes on to munmap.
        if (a->count < 0 || --a->count > 0) {
            pthread_mutex_unlock(g_attach_mutex);
            return true;
        }
        *pp = a->next;
        if (munmap(a->address, a->length) != 0)
            fprintf(stderr, "[unixshm] DetachFromSharedMem mem=%p FAILED detach\n", address);
        mem_free(a);
        pthread_mutex_unlock(g_attach_mutex);
        return true;
    }
    pthread_mutex_unlock(g_attach_mutex);
    fprintf(stderr, "[unixshm] DetachFromSharedMem mem=%p FAILED to find\n", address);
    return false;
}
