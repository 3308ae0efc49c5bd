// The request log's file and its lock; lines are formatted outside the
// lock and written with one append each.
#include "engine/request/request_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "engine/values/datetime.h"
#include "utils/messages/msg_list.h"
#include "utils/messages/msg_output.h"
#include "utils/unix/os_wrappers.h"

namespace {

// One mutex guards the descriptor and the file name, which change together: a descriptor of -1
// means logging is off and the name is empty. Starting stops the running log first, then opens and
// checks the new file before taking the lock to publish it. Writers hold the lock across the
// append, so a stop on another thread cannot close the descriptor under a write.
std::mutex g_lock;
int g_fd = -1;
std::string g_file_name;

void report(const char *name, const char *why) {
    char text[MSG_TEXT_SIZE];
    snprintf(text, sizeof text, "The request log %s cannot be used: %s", name, why);
    msg_error(text);
}

}  // namespace

bool reqlog_start(const char *file_name) {
    reqlog_stop();
    if (!file_name || !*file_name) return true;
    // O_NONBLOCK: opening a FIFO must not wait for a reader before it is refused.
    const int fd = open(file_name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        report(file_name, strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        report(file_name, "it is not a regular file");
        return false;
    }
    // Non-blocking mode served the open alone; clearing it makes later appends ordinary blocking
    // writes.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::lock_guard<std::mutex> guard(g_lock);
    g_fd = fd;
    g_file_name = file_name;
    return true;
}

void reqlog_stop() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    g_file_name.clear();
}

bool reqlog_active() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_fd >= 0;
}

void reqlog_file_name(char *buffer, size_t size) {
    if (size == 0) return;
    std::lock_guard<std::mutex> guard(g_lock);
    snprintf(buffer, size, "%s", g_file_name.c_str());
}

bool reqlog_write(const char *text) {
    if (!text) return true;
    a_timestamp now;
    dt_now_timestamp(&now);
    char stamp[64];
    const size_t n = msg_format_timestamp(stamp, sizeof stamp, now);
    std::string line(stamp, n);
    line += ' ';
    line += text;
    // The text may bring its own line end: "a" and "a\n" both give one line, with no blank line
    // after it.
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard<std::mutex> guard(g_lock);
    // Tested under the same lock as the append, because the log may have been stopped while the
    // line was being built. Being off counts as success.
    if (g_fd < 0) return true;
    return os_write_full(g_fd, line.data(), line.size()) == ssize_t(line.size());
}
