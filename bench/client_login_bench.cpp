// Client logins per second from 8 client threads beside bare TCP connect
// and close on the loopback. Ours: the server program (orvsrv, started as a
// child process on a database that orvmkdb makes in a temporary folder,
// its TCP/IP link on 127.0.0.1) serves each client's whole session: the
// TCP connection, the AppConnect exchange, a login checking the DBA's
// password hash, one statement (answered -134: no executor is built yet)
// and a logout; the server writes nothing to disk for them. The peer: as
// many threads as clients accepting on a bare listening socket and closing
// each connection, each client connecting and waiting for that close (so a
// peer connection, like a session, ends when the server has served it, and
// no backlog of unserved connections builds up). The work per item
// differs by design (the ratio is the price of a session against a bare
// connection); both run on the loopback in the same process layout.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/cmdseq_client.h"

namespace {

constexpr int kClients = 8;
const char kPassword[] = "bench-password";

std::string bin_dir() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return ".";
    self[n] = '\0';
    std::string p = self;
    p = p.substr(0, p.rfind('/'));  // benchbin
    return p.substr(0, p.rfind('/')) + "/bin";
}

int run_quiet(std::vector<std::string> args) {
    pid_t p = fork();
    if (p == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(p, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint16_t free_port() {
    int t = socket(AF_INET, SOCK_STREAM, 6);
    IPAddress a("127.0.0.1");
    a.SetPort(0);
    bind(t, a.Sockaddr(), a.length);
    sockaddr_in got{};
    socklen_t n = sizeof got;
    getsockname(t, reinterpret_cast<sockaddr *>(&got), &n);
    close(t);
    return ntohs(got.sin_port);
}

// The server program serving a fresh database; stopped when the process ends.
struct OursServer {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string dir;
    OursServer() {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/orvbench.XXXXXX";
        std::vector<char> b(templ.begin(), templ.end());
        b.push_back('\0');
        if (!mkdtemp(b.data())) return;
        dir = b.data();
        const std::string pw = dir + "/pw", db = dir + "/bench.odb";
        FILE *f = fopen(pw.c_str(), "w");
        if (!f) return;
        fprintf(f, "%s\n", kPassword);
        fclose(f);
        if (run_quiet({bin_dir() + "/orvmkdb", "--dba-password-file", pw, db}) != 0) return;
        uint16_t p = free_port();
        int o[2];
        if (pipe(o) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(o[1], 1);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 2);
            close(o[0]);
            std::string program = bin_dir() + "/orvsrv";
            std::vector<std::string> args = {program, "-n", "bench" + std::to_string(getppid()), "-x",
                                             "tcpip(MyIP=127.0.0.1;ServerPort=" + std::to_string(p) +
                                                 ";DoBroadcast=off;BroadcastListener=off)",
                                             db};
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(o[1]);
        std::string text;
        for (int k = 0; k < 1200 && text.find("Server is running") == std::string::npos; ++k) {
            pollfd e{o[0], POLLIN, 0};
            if (poll(&e, 1, 100) != 1) continue;
            char buf[1024];
            ssize_t r = read(o[0], buf, sizeof buf);
            if (r <= 0) break;
            text.append(buf, size_t(r));
        }
        // Its output keeps draining so that it never blocks on a full pipe.
        int fd = o[0];
        std::thread([fd] {
            char buf[1024];
            while (read(fd, buf, sizeof buf) > 0) {
            }
        }).detach();
        if (text.find("Client links are up") != std::string::npos) port = p;
        atexit([] {
            OursServer *s = ours_instance();
            if (s->pid > 0) {
                kill(s->pid, SIGTERM);
                waitpid(s->pid, nullptr, 0);
            }
        });
    }
    static OursServer *ours_instance();
};

OursServer *OursServer::ours_instance() {
    static OursServer *s = new OursServer;
    return s;
}

struct PeerServer {
    int listener = -1;
    uint16_t port = 0;
    PeerServer() {
        listener = socket(AF_INET, SOCK_STREAM, 6);
        IPAddress a("127.0.0.1");
        a.SetPort(0);
        bind(listener, a.Sockaddr(), a.length);
        listen(listener, 128);
        sockaddr_in bound{};
        socklen_t n = sizeof bound;
        getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &n);
        port = ntohs(bound.sin_port);
        for (int i = 0; i < kClients; ++i)
            std::thread([this] {
                for (;;) {
                    int fd = accept(listener, nullptr, nullptr);
                    if (fd >= 0) close(fd);
                }
            }).detach();
    }
};

PeerServer *peer() {
    static PeerServer *s = new PeerServer;
    return s;
}

const std::string &login_text() {
    static const std::string t = std::string("UID=DBA;PWD='") + kPassword + "'";
    return t;
}

void BM_Logins_Ours(benchmark::State &state) {
    signal(SIGPIPE, SIG_IGN);
    uint16_t port = OursServer::ours_instance()->port;
    if (port == 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    for (auto _ : state) {
        CmdSeqClient c;
        const char *failed = !c.Connect(port)                          ? "a connection failed"
                             : c.Login(login_text()).sqlcode != 0       ? "a login failed"
                             : c.Statement("SELECT 1").sqlcode != -134 ? "a statement failed"
                             : c.Logout().sqlcode != 0                 ? "a logout failed"
                                                                       : nullptr;
        if (failed) {
            state.SkipWithError(failed);
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Logins_Peer(benchmark::State &state) {
    signal(SIGPIPE, SIG_IGN);
    uint16_t port = peer()->port;
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_STREAM, 6);
        IPAddress a("127.0.0.1");
        a.SetPort(port);
        if (connect(fd, a.Sockaddr(), a.length) != 0) {
            close(fd);
            state.SkipWithError("a connection failed");
            break;
        }
        // The server's close: end of stream.
        char b;
        if (recv(fd, &b, 1, 0) != 0) {
            close(fd);
            state.SkipWithError("the peer did not close");
            break;
        }
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Logins_Ours)->Name("client_logins/ours")->Threads(kClients)->UseRealTime();
BENCHMARK(BM_Logins_Peer)->Name("client_logins/peer")->Threads(kClients)->UseRealTime();
BENCHMARK_MAIN();
