// Process services. The status pipe carries two bytes in native order: the
// daemon's 16-bit start status (0 started).
#include "utils/unix/process_services.h"

#include <dlfcn.h>
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

int daemonize(int status_fd, int16_t *status) {
    pid_t pid = fork();
    if (pid < 0) return 0;
    if (pid > 0) {
        // _exit skips exit handlers and stdio flushing, so output buffered before the fork is not
        // written by this process too.
        if (status_fd < 0) _exit(0);
        unsigned char bytes[2];
        size_t got = 0;
        while (got < 2) {
            ssize_t n = read(status_fd, bytes + got, 2 - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                *status = -2;
                return 1;
            }
            // The pipe closed before both bytes came: *status keeps the caller's value, so it must
            // be set beforehand.
            if (n == 0) break;
            got += size_t(n);
        }
        if (got == 2) memcpy(status, bytes, 2);
        // The daemon also returns 1 below, so the caller must tell the two processes apart by
        // other means.
        return 1;
    }
    if (setsid() < 0) return 0;
    // The session leader ends here, and its child, not being a leader, cannot acquire a
    // controlling terminal by opening one.
    pid = fork();
    if (pid < 0) return 0;
    if (pid > 0) _exit(0);
    umask(077);
    return 1;
}

bool signal_install(int sig, signal_handler_fn handler, signal_handler_fn *old) {
    struct sigaction sa, prev;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = handler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    if (sigaction(sig, &sa, &prev) != 0) return false;
    if (old != nullptr) {
        // SIG_DFL and SIG_IGN are small numbers, not functions, so they are reported as null and
        // the caller cannot tell which was set.
        intptr_t v = reinterpret_cast<intptr_t>(prev.sa_handler);
        *old = (v >= -1 && v <= 2) ? nullptr : prev.sa_sigaction;
    }
    return true;
}

namespace {

union semun_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

}  // namespace

// SETVAL also clears the undo records for this semaphore, so earlier waits are no longer given
// back at process exit.
bool sysv_sem_set(const sysv_sem_ref &ref, int value) {
    semun_arg a;
    a.val = value;
    return semctl(ref.set_id, ref.member, SETVAL, a) != -1;
}

bool sysv_sem_set_one(const sysv_sem_ref &ref) { return sysv_sem_set(ref, 1); }

bool sysv_sem_wait(const sysv_sem_ref &ref) {
    struct sembuf op;
    op.sem_num = (unsigned short)ref.member;
    op.sem_op = -1;
    // The kernel gives the unit back if the process ends while holding it.
    op.sem_flg = SEM_UNDO;
    for (;;) {
        if (semop(ref.set_id, &op, 1) == 0) return true;
        // semop is not restarted after a signal handler even with SA_RESTART, hence the loop.
        if (errno != EINTR) return false;
    }
}

bool sysv_sem_positive(const sysv_sem_ref &ref) { return semctl(ref.set_id, ref.member, GETVAL) > 0; }

namespace {

// Drops one final '/' only, so "/" becomes empty. A directory that does not fit is refused, not
// cut.
bool copy_dir(char *buffer, size_t size, const char *dir) {
    size_t n = strlen(dir);
    if (n > 0 && dir[n - 1] == '/') --n;
    if (n + 1 > size) return false;
    memcpy(buffer, dir, n);
    buffer[n] = '\0';
    return true;
}

// Returns the end of the text, ready for appending. The buffer needs 4096 bytes. "/opt/x//" gives
// "/opt/x" with 2 removed; "/" gives an empty text with 1, unlike an unset variable with 0.
char *dir_from_env(char *buffer, int *removed, const char *first, const char *second) {
    const char *v = getenv(first);
    if (v == nullptr && second != nullptr) v = getenv(second);
    *removed = 0;
    buffer[0] = '\0';
    if (v == nullptr) return buffer;
    size_t n = strlen(v);
    if (n > 4095) {
        errno = ENAMETOOLONG;
        return buffer;
    }
    memcpy(buffer, v, n + 1);
    while (n > 0 && buffer[n - 1] == '/') {
        buffer[--n] = '\0';
        ++*removed;
    }
    return buffer + n;
}

}  // namespace

bool home_dir(char *buffer, size_t size, bool from_passwd) {
    if (size == 0) return false;
    buffer[0] = '\0';
    const char *home = from_passwd ? nullptr : getenv("HOME");
    if (home != nullptr) return copy_dir(buffer, size, home);
    struct passwd pw, *found = nullptr;
    char work[1024];
    if (getpwuid_r(getuid(), &pw, work, sizeof work, &found) != 0 || found == nullptr || found->pw_dir == nullptr)
        return false;
    return copy_dir(buffer, size, found->pw_dir);
}

bool home_dir_from_passwd(char *buffer, size_t size) { return home_dir(buffer, size, true); }

char *install_dir_from_env(char *buffer, int *removed) { return dir_from_env(buffer, removed, "OVDIR", "ORVANE10"); }

char *company_dir_from_env(char *buffer, int *removed) { return dir_from_env(buffer, removed, "KELMAR", nullptr); }

long open_file_limit() {
    static std::atomic<long> cached{0};
    long v = cached.load(std::memory_order_relaxed);
    if (v == 0) {
        v = sysconf(_SC_OPEN_MAX);
        // sysconf answers -1 for no fixed limit as well as for an error; both count as 256. The
        // first answer is kept, so later limit changes go unnoticed.
        if (v <= 0) v = 256;
        cached.store(v, std::memory_order_relaxed);
    }
    return v;
}

bool threads_present() {
    static std::atomic<int> cached{-1};
    int v = cached.load(std::memory_order_relaxed);
    if (v < 0) {
        using self_fn = unsigned long (*)();
        // Looked up at run time, so a program without the function still links and gets false.
        auto fn = reinterpret_cast<self_fn>(dlsym(RTLD_DEFAULT, "pthread_self"));
        v = (fn != nullptr && fn() != 0) ? 1 : 0;
        cached.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}
