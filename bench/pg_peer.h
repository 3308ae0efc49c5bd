// A PostgreSQL 15 server of the machine's own build, started by a benchmark
// in a scratch folder of its own (trust login, reached only through its
// Unix socket in that folder, default durability: fsync on, synchronous
// commit, its WAL flushes shared by concurrent commits), and a client
// connection speaking the server's frontend protocol version 3 directly
// (no client library is installed for i386): a statement prepared once,
// then executed with text parameters, each execution its own transaction.
// The server runs as the postgres user when the benchmark runs as root (it
// refuses root); it is stopped by its own process id at the end.
#pragma once

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bench/durable_write_peer.h"

extern char **environ;

constexpr const char *kPgBin = "/usr/lib/postgresql/15/bin";
constexpr int kPgPort = 55432;

// Runs the program (as the postgres user when we are root and as_server);
// its pid, or -1.
inline pid_t pg_spawn(std::vector<std::string> args, bool quiet, bool as_server = true) {
    if (as_server && geteuid() == 0) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

class PgConn {
public:
    ~PgConn() {
        if (fd_ >= 0) {
            const char bye[5] = {'X', 0, 0, 0, 4};
            (void)!send(fd_, bye, 5, MSG_NOSIGNAL);
            close(fd_);
        }
    }
    // Connects to the server's socket in dir and logs in; false on refusal.
    bool Connect(const std::string &dir) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = dir + "/.s.PGSQL." + std::to_string(kPgPort);
        if (fd_ < 0 || path.size() >= sizeof a.sun_path) return false;
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
        std::string body;
        put32(body, 196608);  // protocol 3.0
        for (const char *s : {"user", "bench", "database", "postgres"}) body.append(s, strlen(s) + 1);
        body.push_back(0);
        std::string msg;
        put32(msg, uint32_t(body.size() + 4));
        msg += body;
        return Send(msg) && ReadUntilReady();
    }
    // A simple query (several statements allowed); false on an error.
    bool Exec(const std::string &sql) {
        std::string m;
        message(m, 'Q', sql + std::string(1, '\0'));
        return Send(m) && ReadUntilReady();
    }
    // The statement prepared under the unnamed statement's place: "s".
    bool Prepare(const std::string &sql) {
        std::string body = "s";
        body.push_back(0);
        body += sql;
        body.push_back(0);
        body += std::string(2, '\0');  // no parameter types given
        std::string m;
        message(m, 'P', body);
        message(m, 'S', "");
        return Send(m) && ReadUntilReady();
    }
    // Executes "s" with the text parameters; with autocommit the Sync ends
    // its transaction, answered once the commit is durable.
    bool Run(const std::vector<std::string> &params) {
        std::string body;
        body.push_back(0);  // the unnamed portal
        body += "s";
        body.push_back(0);
        put16(body, 0);  // every parameter in text
        put16(body, uint16_t(params.size()));
        for (const std::string &p : params) {
            put32(body, uint32_t(p.size()));
            body += p;
        }
        put16(body, 0);  // results in text
        std::string m;
        message(m, 'B', body);
        std::string ex;
        ex.push_back(0);
        put32(ex, 0);
        message(m, 'E', ex);
        message(m, 'S', "");
        return Send(m) && ReadUntilReady();
    }

private:
    static void put32(std::string &s, uint32_t v) {
        for (int i = 3; i >= 0; --i) s.push_back(char(v >> (8 * i)));
    }
    static void put16(std::string &s, uint16_t v) {
        s.push_back(char(v >> 8));
        s.push_back(char(v));
    }
    static void message(std::string &out, char type, const std::string &body) {
        out.push_back(type);
        put32(out, uint32_t(body.size() + 4));
        out += body;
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
    bool ReadFull(uint8_t *p, size_t n) {
        while (n) {
            const ssize_t got = read(fd_, p, n);
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }
    // Reads messages up to ReadyForQuery; false when an error came (or the
    // login asked for a password).
    bool ReadUntilReady() {
        bool ok = true;
        for (;;) {
            uint8_t head[5];
            if (!ReadFull(head, 5)) return false;
            const uint32_t len = uint32_t(head[1]) << 24 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 8 | head[4];
            if (len < 4) return false;
            std::vector<uint8_t> body(len - 4);
            if (!body.empty() && !ReadFull(body.data(), body.size())) return false;
            if (head[0] == 'E') ok = false;
            if (head[0] == 'R' && (body.size() < 4 || body[0] | body[1] | body[2] | body[3])) return false;
            if (head[0] == 'Z') return ok;
        }
    }
    int fd_ = -1;
};

// The server: initdb in the folder, then postgres on a socket there.
struct PgServer {
    std::string dir, data;
    pid_t pid = -1;
    bool ok = false;
    PgServer() {
        dir = bench_scratch_dir("commit-bench-pg");
        data = dir + "/data";
        if (geteuid() == 0) {
            const passwd *pw = getpwnam("postgres");
            if (!pw || chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
        }
        const std::string bin = kPgBin;
        const pid_t init = pg_spawn({bin + "/initdb", "-D", data, "-A", "trust", "-U", "bench", "-E", "UTF8",
                                     "--no-locale", "--no-sync"},
                                    true);
        int status = 0;
        if (init < 0 || waitpid(init, &status, 0) != init || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
        pid = pg_spawn({bin + "/postgres", "-D", data, "-k", dir, "-p", std::to_string(kPgPort), "-c",
                        "listen_addresses=", "-c", "max_connections=64", "-c", "fsync=on", "-c",
                        "synchronous_commit=on"},
                       true);
        if (pid < 0) return;
        for (int i = 0; i < 600 && !ok; ++i) {
            PgConn probe;
            ok = probe.Connect(dir);
            if (!ok) usleep(100000);
        }
    }
    ~PgServer() {
        if (pid > 0) {
            // The postmaster by its own pid (runuser waits for it), fast shutdown.
            std::ifstream f(data + "/postmaster.pid");
            pid_t master = 0;
            if (f >> master && master > 0) kill(master, SIGINT);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        const pid_t rm = pg_spawn({"/bin/rm", "-rf", "--", dir}, true, false);
        int status = 0;
        if (rm > 0) waitpid(rm, &status, 0);
    }
};
