// Portability functions. The system log is opened and closed around each
// record so that no descriptor is carried across fork; a mutex keeps two
// threads from swapping the identity under each other's record.
#include "utils/containers/portability.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "utils/containers/mem_alloc.h"

namespace {

// Taken by syslog_write from before openlog until after closelog, because the identity set by
// openlog belongs to the whole process, not to a thread.
std::mutex g_syslog_lock;

// Locale plays no part, and bytes from 0x80 up pass unchanged. Callers convert to unsigned char
// first, so a negative char cannot reach this as a huge value.
inline unsigned fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32u : c; }

}  // namespace

void syslog_write(const char *text, const char *server_name) {
    const char *name = (server_name == nullptr || server_name[0] == '\0') ? "10.0" : server_name;
    static const char kFixed[] = "ORVANE 10.0 Admin";
    // The 4 covers a blank, two parentheses and the terminator: with the name "10.0" this is 17 +
    // 4 + 4 = 25 bytes.
    size_t len = strlen(kFixed) + strlen(name) + 4;
    char *ident = static_cast<char *>(mem_try_alloc(uint32_t(len)));
    if (ident != nullptr) snprintf(ident, len, "%s (%s)", kFixed, name);
    std::lock_guard<std::mutex> guard(g_syslog_lock);
    // When the identity could not be allocated, the fixed text stands in, so the record is still
    // written.
    openlog(ident != nullptr ? ident : kFixed, 0, LOG_USER);
    syslog(LOG_ERR, "%s", text);
    closelog();
    // openlog may keep the pointer rather than a copy, so the identity can be freed only after
    // closelog.
    mem_free(ident);
}

int txt_icmp(const char *a, const char *b) {
    for (;; ++a, ++b) {
        unsigned x = fold(static_cast<unsigned char>(*a));
        unsigned y = fold(static_cast<unsigned char>(*b));
        // Folding goes to lower case, which decides the order against the characters between Z and
        // a: '_' (95) against 'B' (folded to 98) gives -3.
        if (x != y) return int(x) - int(y);
        if (x == 0) return 0;
    }
}

int txt_nicmp(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned x = fold(static_cast<unsigned char>(a[i]));
        unsigned y = fold(static_cast<unsigned char>(b[i]));
        if (x != y) return int(x) - int(y);
        if (x == 0) return 0;
    }
    return 0;
}

int txt_memicmp(const void *pa, const void *pb, size_t n) {
    auto a = static_cast<const unsigned char *>(pa);
    auto b = static_cast<const unsigned char *>(pb);
    for (size_t i = 0; i < n; ++i) {
        unsigned x = fold(a[i]), y = fold(b[i]);
        if (x != y) return int(x) - int(y);
    }
    return 0;
}

char *txt_lower_ascii(char *text) {
    for (char *p = text; *p != '\0'; ++p) *p = char(fold(static_cast<unsigned char>(*p)));
    return text;
}

int txt_is_ascii7(const void *bytes, size_t length) {
    if (bytes == nullptr) return 1;
    auto p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < length; ++i)
        if (p[i] & 0x80) return 0;
    return 1;
}

// The name itself is tried before the variable, so a file in the current directory wins over one
// on the path. Only existence is tested, not the type or the execute permission.
void os_find_on_path(const char *name, const char *variable, char *result) {
    int saved_errno = errno;
    result[0] = '\0';
    if (access(name, F_OK) == 0) {
        if (name[0] == '/' || name[0] == '.') {
            snprintf(result, OS_PATH_BUFFER, "%s", name);
            return;
        }
        char cwd[OS_PATH_BUFFER];
        if (getcwd(cwd, sizeof cwd) == nullptr) return;
        size_t n = strlen(cwd);
        // In the root directory cwd already ends in a slash, and a second one would give "//name".
        const char *sep = (n > 0 && cwd[n - 1] == '/') ? "" : "/";
        // A longer path is cut to the buffer, as for any other result.
        if (snprintf(result, OS_PATH_BUFFER, "%s%s%s", cwd, sep, name) >= int(OS_PATH_BUFFER))
            result[OS_PATH_BUFFER - 1] = '\0';
        return;
    }
    const char *value = variable != nullptr ? getenv(variable) : nullptr;
    if (value == nullptr) return;
    const char *p = value;
    while (*p != '\0') {
        const char *colon = strchr(p, ':');
        size_t elen = colon != nullptr ? size_t(colon - p) : strlen(p);
        // Empty elements, as in "/a::/b", are skipped and do not mean the current directory.
        if (elen > 0) {
            char candidate[OS_PATH_BUFFER];
            size_t n = 0;
            // Double quotes are dropped, so "/opt/bin" in quotes becomes /opt/bin. The split at
            // colons came first, so quotes do not protect a colon.
            for (size_t i = 0; i < elen && n < OS_PATH_BUFFER - 1; ++i)
                if (p[i] != '"') candidate[n++] = p[i];
            if (n > 0 && candidate[n - 1] != '/' && n < OS_PATH_BUFFER - 1) candidate[n++] = '/';
            size_t name_len = strlen(name);
            // A candidate that would not fit with its terminator is passed over, not cut, since a
            // cut path could name another file.
            if (n + name_len < OS_PATH_BUFFER) {
                memcpy(candidate + n, name, name_len + 1);
                if (access(candidate, F_OK) == 0) {
                    memcpy(result, candidate, n + name_len + 1);
                    // Failed access calls on earlier elements have changed errno; a hit on the
                    // path hides that from the caller.
                    errno = saved_errno;
                    return;
                }
            }
        }
        if (colon == nullptr) break;
        p = colon + 1;
    }
}

int os_sleep_ms(uint32_t ms) {
    // Sleeps to an absolute deadline on the monotonic clock: an interruption
    // only resumes the wait, so neither a signal storm nor a remaining time
    // misreported after an interruption can cut the sleep short.
    struct timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return -1;
    deadline.tv_sec += time_t(ms / 1000);
    deadline.tv_nsec += long(ms % 1000) * 1000000L;
    // One carry is enough, as both parts are below a second. For 1500 ms from a tv_nsec of
    // 700000000, the sum 1200000000 becomes one more second and 200000000.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (rc == 0) return 0;
        if (rc != EINTR) {
            // clock_nanosleep returns its error number and does not set errno, so it is copied
            // there for the caller.
            errno = rc;
            return -1;
        }
    }
}

int os_spawn_path(int mode, const char *program, char *const argv[]) {
    if (mode == SPAWN_REPLACE) {
        execvp(program, argv);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execvp(program, argv);
        // execvp returns only on failure. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which exit would run and write a second time.
        _exit(255);
    }
    if (mode == SPAWN_WAIT) {
        int status = 0;
        pid_t r;
        do r = waitpid(pid, &status, 0);
        while (r < 0 && errno == EINTR);
        if (r < 0 || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    if (mode == SPAWN_NOWAIT || mode == SPAWN_DETACH) return int(pid);
    errno = EINVAL;
    return -1;
}

int sync_compare_and_swap32(volatile uint32_t *word, uint32_t *expected, uint32_t desired) {
    // The strong form is used, so a 0 means the values really differed: with 5 in word and 4
    // expected, expected becomes 5 and a loop can retry with it.
    return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}
