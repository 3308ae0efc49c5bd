// A private PostgreSQL 15 cluster for the rewrite oracle: initdb into a
// folder the test makes (mkdtemp in /tmp), the server started with pg_ctl
// (which returns once the server accepts connections) on a Unix socket in
// that folder only, run as the postgres user when the test runs as root,
// and stopped with pg_ctl at the end. Queries go over the frontend protocol
// version 3 (simple query); the answer is the rows as text, NULL as "∅".
#pragma once

#include <pwd.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

extern char **environ;

namespace pg_oracle {

constexpr const char *kBin = "/usr/lib/postgresql/15/bin";
constexpr int kPort = 55433;

// Runs the program without a shell, as postgres when we are root; its exit
// status, or -1.
inline int run_program(std::vector<std::string> args, bool as_postgres = true) {
    if (as_postgres && geteuid() == 0) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct Result {
    bool ok = false;
    std::string error;
    std::vector<std::string> rows;  // fields joined by '|', sorted: a multiset
};

class Cluster {
public:
    // Starts the cluster; started() says whether it runs.
    Cluster() {
        // The cluster's folder is made in the system's temporary folder,
        // not under the tests' scratch root: its socket path must stay short
        // and free of blanks (about a hundred bytes; the server's options
        // are one text split at blanks), and the server's own user must
        // reach it (a scratch root may be private to the one running the
        // tests).
        char made[] = "/tmp/pgo-XXXXXX";
        if (mkdtemp(made) == nullptr) return;
        dir_ = made;
        sock_ = dir_;
        data_ = dir_ + "/data";
        if (geteuid() == 0) {
            const passwd *pw = getpwnam("postgres");
            if (pw == nullptr || chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
        }
        const std::string bin = kBin;
        if (run_program({bin + "/initdb", "-D", data_, "-A", "trust", "-U", "oracle", "-E", "UTF8", "--no-locale",
                         "--no-sync"}) != 0)
            return;
        const std::string options = "-k " + sock_ + " -p " + std::to_string(kPort) + " -c listen_addresses= -c fsync=off";
        if (run_program({bin + "/pg_ctl", "-D", data_, "-w", "-t", "300", "-l", dir_ + "/log", "-o", options, "start"}) != 0)
            return;
        running_ = true;
        started_ = Connect();
    }
    ~Cluster() {
        if (fd_ >= 0) close(fd_);
        if (running_) run_program({std::string(kBin) + "/pg_ctl", "-D", data_, "-w", "-t", "300", "-m", "fast", "stop"});
        if (!dir_.empty()) run_program({"/bin/rm", "-rf", "--", dir_}, false);
    }
    bool started() const { return started_; }
    const std::string &dir() const { return dir_; }

    // One or more statements; the rows of the last one that returns rows.
    Result Query(const std::string &sql) {
        Result r;
        std::string body = sql;
        body.push_back('\0');
        std::string m;
        message(m, 'Q', body);
        if (!Send(m)) {
            r.error = "send failed";
            return r;
        }
        bool failed = false;
        for (;;) {
            char type;
            std::string b;
            if (!Read(&type, &b)) {
                r.error = "connection lost";
                return r;
            }
            if (type == 'T') r.rows.clear();
            if (type == 'D') r.rows.push_back(data_row(b));
            if (type == 'E') {
                failed = true;
                r.error = error_text(b);
            }
            if (type == 'Z') break;
        }
        r.ok = !failed;
        std::sort(r.rows.begin(), r.rows.end());
        return r;
    }

private:
    bool Connect() {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = sock_ + "/.s.PGSQL." + std::to_string(kPort);
        if (fd_ < 0 || path.size() >= sizeof a.sun_path) return false;
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
        std::string body;
        put32(body, 196608);
        for (const char *s : {"user", "oracle", "database", "postgres"}) body.append(s, strlen(s) + 1);
        body.push_back(0);
        std::string msg;
        put32(msg, uint32_t(body.size() + 4));
        msg += body;
        if (!Send(msg)) return false;
        for (;;) {
            char type;
            std::string b;
            if (!Read(&type, &b)) return false;
            if (type == 'E') return false;
            if (type == 'R' && (b.size() < 4 || (b[0] | b[1] | b[2] | b[3]) != 0)) return false;
            if (type == 'Z') return true;
        }
    }
    static void put32(std::string &s, uint32_t v) {
        for (int i = 3; i >= 0; --i) s.push_back(char(v >> (8 * i)));
    }
    static uint32_t get32(const std::string &s, size_t at) {
        return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
               uint8_t(s[at + 3]);
    }
    static void message(std::string &out, char type, const std::string &body) {
        out.push_back(type);
        put32(out, uint32_t(body.size() + 4));
        out += body;
    }
    static std::string data_row(const std::string &b) {
        std::string row;
        const unsigned n = unsigned(uint8_t(b[0])) << 8 | uint8_t(b[1]);
        size_t at = 2;
        for (unsigned i = 0; i < n; ++i) {
            if (i > 0) row += '|';
            const int32_t len = int32_t(get32(b, at));
            at += 4;
            if (len < 0) {
                row += "\xE2\x88\x85";
                continue;
            }
            row.append(b, at, size_t(len));
            at += size_t(len);
        }
        return row;
    }
    static std::string error_text(const std::string &b) {
        std::string text;
        for (size_t at = 0; at < b.size() && b[at] != 0;) {
            const char code = b[at++];
            const size_t end = b.find('\0', at);
            if (code == 'M') text = b.substr(at, end - at);
            at = end + 1;
        }
        return text;
    }
    bool Send(const std::string &m) {
        size_t at = 0;
        while (at < m.size()) {
            const ssize_t n = send(fd_, m.data() + at, m.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += size_t(n);
        }
        return true;
    }
    bool ReadFull(char *p, size_t n) {
        while (n > 0) {
            const ssize_t got = read(fd_, p, n);
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }
    bool Read(char *type, std::string *body) {
        char head[5];
        if (!ReadFull(head, 5)) return false;
        *type = head[0];
        const uint32_t len = get32(std::string(head + 1, 4), 0);
        if (len < 4) return false;
        body->assign(len - 4, '\0');
        return len == 4 || ReadFull(&(*body)[0], len - 4);
    }

    std::string dir_, data_, sock_;
    bool running_ = false, started_ = false;
    int fd_ = -1;
};

}  // namespace pg_oracle
