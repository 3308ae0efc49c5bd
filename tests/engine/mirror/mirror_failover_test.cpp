// Failover with real processes: the arbiter and one partner ("bravo") run
// in the test, the other partner ("alpha") is this program started again
// as a child process with its own files and listening socket. Alpha
// becomes primary and commits in synchronous mode, reporting every commit
// that returned; the test SIGKILLs it at a random point. Bravo must take
// over with the arbiter's agreement and hold every reported commit. Alpha
// restarted decides to be the mirror, catches up with bravo and is pushed
// to; bravo's further commits reach it. A few cycles in CI; the variable
// ORV_MIRROR_SOAK_CYCLES asks for more (scripts/mirror-soak.sh).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "engine/log/redo_log_page.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/engine/mirror/mirror_pair.h"

extern char **environ;

namespace {

constexpr uint32_t kRecord = 64;

void make_record(uint32_t n, uint8_t *rec) {
    for (uint32_t i = 0; i < kRecord; ++i) rec[i] = uint8_t(n * 7 + i * 13);
    log_put32(rec, 0, 0xC0A1u);
    log_put32(rec, 4, n);
}

bool commit(RedoLog *log, uint32_t n) {
    uint8_t rec[kRecord];
    make_record(n, rec);
    log->BeginAppend();
    log->Write(rec, sizeof rec);
    log->EndAppend();
    return log->FlushDurable();
}

// The commits a log stream holds, in order; false when a record is not the
// next one expected.
bool commits_in(const std::vector<uint8_t> &stream, uint32_t *count) {
    *count = 0;
    if (stream.size() % kRecord) return false;
    for (size_t at = 0; at < stream.size(); at += kRecord) {
        uint8_t want[kRecord];
        make_record(*count, want);
        if (memcmp(want, stream.data() + at, kRecord) != 0) return false;
        ++*count;
    }
    return true;
}

const char *env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

void report(const std::string &text) {
    const int fd = atoi(env("ORV_MIRROR_REPORT_FD"));
    std::string line = text + "\n";
    if (write(fd, line.data(), line.size()) != ssize_t(line.size())) _exit(5);
}

// The child partner: its role and progress go to the report descriptor,
// one line each ("role N", "synchronized", "commit N").
class MirrorChild : public LogFixture {};

TEST_F(MirrorChild, Partner) {
    if (!*env("ORV_MIRROR_CHILD")) GTEST_SKIP() << "runs only as the test's child partner";
    const std::string name = env("ORV_MIRROR_CHILD");
    const std::string home = env("ORV_MIRROR_DIR");
    MirrorSide side(name, home);
    ASSERT_TRUE(side.SetUp(nullptr, atoi(env("ORV_MIRROR_LISTEN_FD"))));
    const std::string options = std::string("AUTH=k;Partner=(") + peer_text("bravo", uint16_t(atoi(env("ORV_MIRROR_PARTNER_PORT")))) +
                                ");Arbiter=(" + peer_text("arb", uint16_t(atoi(env("ORV_MIRROR_ARBITER_PORT")))) + ");LogFile=" + home + "/alpha.trace";
    std::atomic<bool> decided{false};
    side.on_state = [&decided](const MirrorStateRecord &r) {
        if (decided && r.state == MIRROR_STATE_SYNCHRONIZED) report("synchronized");
    };
    TcpConnector connector;
    ASSERT_TRUE(side.MakeManager(&db, options, &connector));
    const int role = side.manager->DecideRole(0, 0);
    report("role " + std::to_string(role));
    decided = true;
    if (role == LOG_MIRROR_PRIMARY) {
        // Commits begin once the mirror is synchronized: a primary that
        // commits at full speed before can keep a pulling mirror from ever
        // catching up (see the log README).
        if (!side.WaitState([](const MirrorStateRecord &r) { return r.state == MIRROR_STATE_SYNCHRONIZED; })) _exit(7);
        for (uint32_t n = 0;; ++n) {
            if (!commit(side.log.get(), n)) _exit(6);
            report("commit " + std::to_string(n));
        }
    }
    if (role == LOG_MIRROR_MIRROR) report("followed " + std::to_string(side.manager->Follow()));
    for (;;) pause();  // the test ends it
}

struct Child {
    pid_t pid = -1;
    int from = -1;
    std::string pending;
    // The next report line; false when none comes within the bound.
    bool Line(std::string *out, int timeout_ms = 120000) {
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                *out = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return true;
            }
            pollfd p{from, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return false;
            char b[256];
            ssize_t n = read(from, b, sizeof b);
            if (n <= 0) return false;
            pending.append(b, size_t(n));
        }
    }
    void Kill() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }
};

Child start_child(const std::string &dir, int listen_fd, uint16_t partner_port, uint16_t arbiter_port) {
    Child c;
    int fds[2];
    if (pipe(fds) != 0) return c;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> envs = {"ORV_MIRROR_CHILD=alpha",
                                     "ORV_MIRROR_DIR=" + dir,
                                     "ORV_MIRROR_LISTEN_FD=" + std::to_string(listen_fd),
                                     "ORV_MIRROR_PARTNER_PORT=" + std::to_string(partner_port),
                                     "ORV_MIRROR_ARBITER_PORT=" + std::to_string(arbiter_port),
                                     "ORV_MIRROR_REPORT_FD=" + std::to_string(fds[1])};
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "ORV_MIRROR_", 11) != 0) envs.push_back(*e);
    std::vector<char *> envp;
    for (std::string &s : envs) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=MirrorChild.Partner";
    char *argv[] = {&self[0], &filter[0], nullptr};
    if (posix_spawn(&c.pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) c.pid = -1;
    close(fds[1]);
    c.from = fds[0];
    return c;
}

class MirrorFailoverTest : public LogFixture {};

TEST_F(MirrorFailoverTest, APrimaryKilledLosesNoCommitAndComesBackAsMirror) {
    if (*env("ORV_MIRROR_CHILD")) GTEST_SKIP();
    int cycles = atoi(env("ORV_MIRROR_SOAK_CYCLES"));
    if (cycles <= 0) cycles = 3;
    // ORV_MIRROR_SEED repeats a run's kill points.
    const uint32_t seed = *env("ORV_MIRROR_SEED") ? uint32_t(strtoul(env("ORV_MIRROR_SEED"), nullptr, 10))
                                                  : uint32_t(getpid());
    SCOPED_TRACE("ORV_MIRROR_SEED=" + std::to_string(seed));
    std::mt19937 rng{seed};
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        const std::string home = make_scratch_dir("mfail");
        MirrorSide arbiter("arb", home), bravo("bravo", home);
        ASSERT_TRUE(arbiter.SetUp("AUTH=k;DBN=db"));
        ASSERT_TRUE(bravo.SetUp(nullptr));
        uint16_t alpha_port = 0;
        int alpha_fd = tcp_listen(&alpha_port);
        ASSERT_GE(alpha_fd, 0);
        fcntl(alpha_fd, F_SETFD, 0);  // the child inherits it
        Child alpha = start_child(home, alpha_fd, bravo.service->port(), arbiter.service->port());
        ASSERT_GT(alpha.pid, 0);
        TcpConnector connector;
        ASSERT_TRUE(bravo.MakeManager(&db, "AUTH=k;Partner=(" + peer_text("alpha", alpha_port) + ");Arbiter=(" +
                                               peer_text("arb", arbiter.service->port()) + ");LogFile=" + home +
                                               "/bravo.trace",
                                      &connector));
        ASSERT_EQ(LOG_MIRROR_MIRROR, bravo.manager->DecideRole(0, 0));
        std::atomic<int> reason{-1};
        std::promise<void> followed;
        std::future<void> follow_ended = followed.get_future();
        std::thread follower([&] {
            reason = bravo.manager->Follow();
            followed.set_value();
        });
        // A failed check leaves the cycle early: the receiver is stopped and
        // the child ended first.
        struct EndCycle {
            std::thread *t;
            MirrorManager *m;
            Child *c;
            ~EndCycle() {
                c->Kill();
                m->RequestStop();
                if (t->joinable()) t->join();
            }
        };
        EndCycle end_cycle{&follower, bravo.manager.get(), &alpha};
        std::string line;
        ASSERT_TRUE(alpha.Line(&line));
        ASSERT_EQ("role 2", line);
        // Once the mirror is synchronized (the arbiter agrees to a take-over
        // only then), commits until a random one, then the kill.
        ASSERT_TRUE(bravo.WaitState([](const MirrorStateRecord &s) { return s.state == MIRROR_STATE_SYNCHRONIZED; }))
            << read_file(home + "/bravo.trace");
        uint32_t acked = 0;
        const uint32_t kill_after = 1 + rng() % 300;
        for (uint32_t seen = 0; seen < kill_after; ++seen) {
            ASSERT_TRUE(alpha.Line(&line)) << "the primary stopped committing\n"
                                           << read_file(home + "/bravo.trace") << read_file(home + "/alpha.trace");
            if (line.rfind("commit ", 0) == 0) acked = uint32_t(atoi(line.c_str() + 7)) + 1;
        }
        alpha.Kill();
        while (alpha.Line(&line, 0))
            if (line.rfind("commit ", 0) == 0) acked = uint32_t(atoi(line.c_str() + 7)) + 1;
        close(alpha.from);
        // A generous bound: a mirror that never ends its following fails
        // the cycle (with both traces) instead of stopping the run.
        ASSERT_EQ(std::future_status::ready, follow_ended.wait_for(std::chrono::seconds(300)))
            << "the mirror still follows a killed primary\n"
            << read_file(home + "/bravo.trace") << read_file(home + "/alpha.trace");
        follower.join();
        ASSERT_EQ(0, reason.load()) << "the mirror takes over with the arbiter's agreement";
        EXPECT_EQ(LOG_MIRROR_PRIMARY, bravo.manager->Role());
        EXPECT_FALSE(bravo.manager->IsReadOnlyForClients());
        MirrorStateRecord r;
        arbiter.server->store()->Read("db", "bravo", &r, false);
        EXPECT_EQ(MIRROR_ROLE_PRIMARY, r.role) << "the arbiter records bravo as primary";
        // Every commit alpha reported is in bravo's log, in order.
        uint32_t held = 0;
        std::vector<uint8_t> stream = log_stream(&db, home + "/bravo.log");
        ASSERT_TRUE(commits_in(stream, &held));
        EXPECT_GE(held, acked);
        EXPECT_LE(held, acked + 1) << "at most the commit in flight besides";
        // Bravo goes on as primary.
        for (uint32_t n = held; n < held + 20; ++n) ASSERT_TRUE(commit(bravo.log.get(), n));
        // Alpha restarted (its old log set aside) becomes the mirror, pulls
        // and is pushed to.
        ASSERT_EQ(0, rename((home + "/alpha.log").c_str(), (home + "/alpha.old").c_str()));
        alpha = start_child(home, alpha_fd, bravo.service->port(), arbiter.service->port());
        ASSERT_TRUE(alpha.Line(&line));
        ASSERT_EQ("role 3", line);
        do {
            ASSERT_TRUE(alpha.Line(&line)) << read_file(home + "/alpha.trace") << read_file(home + "/bravo.trace");
            ASSERT_NE("followed 1", line) << read_file(home + "/alpha.trace") << read_file(home + "/bravo.trace");
        } while (line != "synchronized");
        for (uint32_t n = held + 20; n < held + 60; ++n) ASSERT_TRUE(commit(bravo.log.get(), n));
        alpha.Kill();
        close(alpha.from);
        close(alpha_fd);
        uint32_t on_alpha = 0;
        ASSERT_TRUE(commits_in(log_stream(&db, home + "/alpha.log"), &on_alpha));
        EXPECT_EQ(held + 60, on_alpha) << "every commit of the new primary reached the restarted mirror";
    }
}

}  // namespace
