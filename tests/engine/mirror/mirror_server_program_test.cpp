// A mirrored database in real server programs, started as child
// processes on the loopback: an arbiter (the server program with -xa) and
// two partners (the server program with a workload in its login
// procedure, workload_child/), each with its own copy of one database file
// and its log, its own state file, trace file and client link, the
// database given -xp. The partners reach each other and the arbiter with
// the server's own outgoing mirroring links. One partner becomes primary,
// the other its mirror, whose database takes no login; a client commits
// inserts, one per login (one transaction each), and counts every one
// acknowledged; the test SIGKILLs the primary at a random point. The
// mirror takes over: its database runs and holds every acknowledged row.
// The old primary started again on its own files becomes the mirror.
// Last, the primary loses mirror and arbiter together: its database stops
// and leaves the server's list.
#include <gtest/gtest.h>

// The engine's headers come first: <fcntl.h> names a lock constant that
// the lock modes name too.
#include "tests/engine/recovery/table_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cmdseq_client.h"
#include "tests/support/run_program.h"
#include "tests/support/server_child.h"
#include "tests/support/test_files.h"

namespace {

using server_child::binary_dir;
using server_child::free_port;
using server_child::Server;

const char kPassword[] = "Mirror-Pass 7";

std::string link_switch(uint16_t port) {
    return "tcpip(MyIP=127.0.0.1;ServerPort=" + std::to_string(port) + ";DoBroadcast=off;BroadcastListener=off)";
}

// A peer's connection parameters; in the clear unless enc says otherwise.
std::string peer(const std::string &name, uint16_t port, const std::string &enc = "none") {
    return "ENG=" + name + ";LINKS=tcpip(host=127.0.0.1;port=" + std::to_string(port) + ");ENC=" + enc;
}

// A login to the database "md" with the application information given:
// its SQLCODE, or 1 when the server gave no answer (-1 no connection).
int login(uint16_t port, const std::string &app) {
    CmdSeqClient c;
    if (!c.Connect(port)) return -1;
    CmdSeqClient::Reply r = c.Login(std::string("UID=DBA;PWD='") + kPassword + "';DBN=md;APP='" + app + "'");
    if (!r.received) return 1;
    if (r.sqlcode == 0) c.Logout();
    return r.sqlcode;
}

// Waits (bounded) for a child of this program to end; its exit status or -1.
int reap(pid_t pid, int limit_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        pollfd none{-1, 0, 0};
        poll(&none, 0, 50);
    }
}

struct Partner {
    std::string name, dir;
    uint16_t port = 0;
    Server s;
};

// A mirrored database "md" in two partners' server programs and an
// arbiter's, each with its own folder, files and client link; Preferred
// gives bravo's parameters Preferred=yes.
struct MirroredServers {
    std::string home, arb_name;
    uint16_t arb_port = 0;
    Partner sides[2];
    Server arb;
    bool bravo_preferred = false;
    // With TLS: the encryption levels the three servers take ("-ec"; the
    // arbiter's without "none") and the ENC of every peer link.
    std::string partner_levels, arbiter_levels, peer_enc = "none";

    // The database made by this program as a child (the row writer's table
    // md_rows, the DBA given a password), copied to both partners; the
    // arbiter started.
    void SetUp() {
        home = make_scratch_dir("mprog");
        ASSERT_FALSE(home.empty());
        const pid_t pid = recovery_tables::spawn_child(
            "MirrorDatabaseChild.Create", {"ORV_MD_MODE=create", "ORV_MD_FILE=" + home + "/md.db",
                                           "ORV_MD_LOG=" + home + "/md.log",
                                           std::string("ORV_MD_DBA_PASSWORD=") + kPassword});
        ASSERT_GT(pid, 0);
        ASSERT_EQ(0, reap(pid, 300));
        const std::string tag = std::to_string(getpid());
        sides[0].name = "alpha" + tag;
        sides[1].name = "bravo" + tag;
        for (Partner &p : sides) {
            p.dir = home + "/" + p.name;
            p.port = free_port();
            ASSERT_EQ(0, mkdir(p.dir.c_str(), 0700));
            write_file(p.dir + "/md.db", read_file(home + "/md.db"));
            write_file(p.dir + "/md.log", read_file(home + "/md.log"));
        }
        arb_name = "arb" + tag;
        arb_port = free_port();
        ASSERT_NO_FATAL_FAILURE(StartArbiter());
    }
    // The arbiter's server program started (again) on its own files.
    void StartArbiter() {
        std::vector<std::string> args = {"-n",  arb_name, "-gn", "4", "-x", link_switch(arb_port),
                                         "-xf", home + "/arb.mirror_state",
                                         "-xa", "DBN=md;AUTH=k;LogFile=" + home + "/arb.trace"};
        if (!arbiter_levels.empty()) args.insert(args.end(), {"-ec", arbiter_levels});
        arb = Server();
        ASSERT_TRUE(arb.start(args));
        ASSERT_TRUE(arb.wait_for("Server is running")) << arb.text;
    }
    // Partner i's server program started (again) on its own files.
    bool Start(int i) {
        Partner &p = sides[i], &other = sides[1 - i];
        std::string xp = "AUTH=k;Partner=(" + peer(other.name, other.port, peer_enc) + ");Arbiter=(" +
                         peer(arb_name, arb_port, peer_enc) + ");LogFile=" + Trace(i);
        if (i == 1 && bravo_preferred) xp += ";Preferred=yes";
        const std::string program = binary_dir() + "/testbin/orv_mirror_workload_child";
        p.s = Server();
        std::vector<std::string> args = {"-n", p.name, "-gn", "8", "-x", link_switch(p.port), "-xf",
                                         p.dir + "/" + p.name + ".mirror_state"};
        if (!partner_levels.empty()) args.insert(args.end(), {"-ec", partner_levels});
        args.insert(args.end(), {p.dir + "/md.db", "-xp", xp});
        return p.s.start(args, program);
    }
    // The partners that run stopped by SIGTERM, each with status 0, then
    // the arbiter.
    void Stop() {
        for (Partner &p : sides) {
            if (p.s.pid <= 0) continue;
            kill(p.s.pid, SIGTERM);
            EXPECT_EQ(0, p.s.finish(180)) << p.s.text;
        }
        if (arb.pid <= 0) return;
        kill(arb.pid, SIGTERM);
        arb.finish(60);
    }
    std::string Trace(int i) const { return sides[i].dir + "/" + sides[i].name + ".trace"; }
    // Waits (bounded) for partner i's trace file to hold the text, reading
    // its console meanwhile.
    bool TraceHolds(int i, const std::string &what, int limit_s = 180) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        while (read_file(Trace(i)).find(what) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            sides[i].s.pump(50);
        }
        return true;
    }
    std::string Traces() {
        std::string t;
        for (int i = 0; i < 2; ++i) t += sides[i].name + ":\n" + sides[i].s.text + "\n" + read_file(Trace(i));
        return t;
    }
    // The partner whose database takes the login that asks for a
    // synchronized mirror (polled, bounded), or -1.
    int Primary(int limit_s = 180) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        while (std::chrono::steady_clock::now() < until) {
            for (int i = 0; i < 2; ++i)
                if (login(sides[i].port, "synchronized") == 0) return i;
            for (Partner &p : sides) p.s.pump(50);
        }
        return -1;
    }
};

TEST(MirrorServerProgram, APrimaryKilledLosesNoAcknowledgedCommitAndTheMirrorTakesOver) {
    if (getenv("ORV_MD_MODE") && *getenv("ORV_MD_MODE")) GTEST_SKIP();
    signal(SIGPIPE, SIG_IGN);
    const uint32_t seed = getenv("ORV_MIRROR_SEED") ? uint32_t(strtoul(getenv("ORV_MIRROR_SEED"), nullptr, 10))
                                                    : uint32_t(getpid());
    SCOPED_TRACE("ORV_MIRROR_SEED=" + std::to_string(seed));
    std::mt19937 rng{seed};
    // One cycle in CI; ORV_MIRROR_SOAK_CYCLES asks for more (scripts/mirror-soak.sh).
    int cycles = getenv("ORV_MIRROR_SOAK_CYCLES") ? atoi(getenv("ORV_MIRROR_SOAK_CYCLES")) : 0;
    if (cycles <= 0) cycles = 1;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        MirroredServers ms;
        ASSERT_NO_FATAL_FAILURE(ms.SetUp());
        const std::string &home = ms.home;
        Partner(&sides)[2] = ms.sides;
        Server &arb = ms.arb;
        auto start = [&](int i) { return ms.Start(i); };
        const auto traces = [&] { return ms.Traces(); };
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(start(i));
        for (Partner &p : sides) ASSERT_TRUE(p.s.wait_for("Server is running")) << traces();
        // The primary is the one whose database takes the login that asks for
        // a synchronized mirror.
        const int primary = ms.Primary();
        ASSERT_GE(primary, 0) << "no primary with a synchronized mirror\n" << traces();
        Partner &old_primary = sides[primary], &mirror = sides[1 - primary];
        EXPECT_NE(0, login(mirror.port, "anything")) << "a login to the mirror's database is refused while it follows";
        // The kill waits for the mirror to be synchronized too: the primary
        // counts itself so a moment before its answer to the push (and its
        // report to the arbiter, which a take-over needs) has gone out.
        ASSERT_TRUE(mirror.s.wait_for("is synchronized with its primary", 180)) << traces();

        // The client: one committed insert per login; every acknowledged one
        // counted. The test kills the primary once a random number of them is.
        std::atomic<int> acked{0};
        std::atomic<bool> stop{false};
        std::mutex m;
        std::condition_variable cv;
        std::thread client([&] {
            for (int id = 1; !stop.load(); ++id) {
                if (login(old_primary.port, "insert " + std::to_string(id)) != 0) return;
                {
                    std::lock_guard<std::mutex> g(m);
                    acked.store(id);
                }
                cv.notify_all();
            }
        });
        const int kill_after = 1 + int(rng() % 40);
        {
            std::unique_lock<std::mutex> g(m);
            cv.wait_for(g, std::chrono::seconds(180), [&] { return acked.load() >= kill_after; });
        }
        const bool reached = acked.load() >= kill_after;
        kill(old_primary.s.pid, SIGKILL);
        stop.store(true);
        client.join();
        old_primary.s.finish(60);
        ASSERT_TRUE(reached) << "the primary acknowledged " << acked.load() << " commits\n" << traces();
        const int committed = acked.load();

        // The mirror takes over: its database runs and holds every row
        // acknowledged (at most the one in flight besides).
        ASSERT_TRUE(mirror.s.wait_for("Database \"md\" started", 300)) << "the mirror did not take over\n" << traces();
        ASSERT_EQ(0, login(mirror.port, "rows")) << traces();
        ASSERT_TRUE(mirror.s.wait_for("rows", 60)) << traces();
        mirror.s.pump(200);
        const size_t at = mirror.s.text.find("rows");
        const std::string line = mirror.s.text.substr(at, mirror.s.text.find('\n', at) - at);
        EXPECT_EQ(std::string::npos, line.find("bad")) << line;
        std::set<int> held;
        for (size_t p = 4; p < line.size();) {
            const size_t next = line.find(' ', p + 1);
            held.insert(atoi(line.substr(p + 1, next - p - 1).c_str()));
            p = next == std::string::npos ? line.size() : next;
        }
        for (int id = 1; id <= committed; ++id) EXPECT_TRUE(held.count(id)) << "acknowledged row " << id << " is lost";
        EXPECT_LE(held.size(), size_t(committed) + 1) << line;

        // The old primary started again on its own files follows the new one:
        // its database takes no login.
        ASSERT_TRUE(start(primary));
        ASSERT_TRUE(old_primary.s.wait_for("Server is running")) << traces();
        bool synchronized = false;
        const auto until2 = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (!synchronized && std::chrono::steady_clock::now() < until2) {
            synchronized = login(mirror.port, "synchronized") == 0;
            old_primary.s.pump(50);
        }
        EXPECT_TRUE(synchronized) << "the old primary did not catch up as mirror\n" << traces();
        EXPECT_NE(0, login(old_primary.port, "anything")) << "the old primary, now mirror, takes no login";

        // The primary loses its mirror and the arbiter at once: its next
        // commit is not answered as done, and its database stops and leaves
        // the list (a login names it no more); the server goes on.
        kill(old_primary.s.pid, SIGKILL);
        old_primary.s.finish(60);
        kill(arb.pid, SIGKILL);
        arb.finish(60);
        EXPECT_NE(0, login(mirror.port, "insert 100000")) << "a commit with neither partner nor arbiter is not done";
        EXPECT_TRUE(mirror.s.wait_for("stopped: its mirroring partner and arbiter are lost", 180)) << traces();
        EXPECT_NE(0, login(mirror.port, "anything")) << "the stopped database takes no login";
        kill(mirror.s.pid, SIGTERM);
        EXPECT_EQ(0, mirror.s.finish(180)) << mirror.s.text;
        EXPECT_EQ(std::string::npos, traces().find("AUTH=k")) << "the authentication text is never shown";
        if (!::testing::Test::HasFailure()) remove_tree(home);
    }
}

}  // namespace

namespace {

// The preferred partner gets the primary role back in real server
// programs: bravo (Preferred=yes) starts as the mirror (the names decide)
// and, once synchronized, asks alpha to yield; alpha agrees, its database
// stops and starts again and comes back as bravo's mirror, while bravo's
// database takes over and runs with a synchronized mirror.
TEST(MirrorServerProgram, APreferredPartnerGetsThePrimaryRoleBackAndTheOtherFollows) {
    if (getenv("ORV_MD_MODE") && *getenv("ORV_MD_MODE")) GTEST_SKIP();
    signal(SIGPIPE, SIG_IGN);
    MirroredServers ms;
    ms.bravo_preferred = true;
    ASSERT_NO_FATAL_FAILURE(ms.SetUp());
    Partner &alpha = ms.sides[0], &bravo = ms.sides[1];
    ASSERT_TRUE(ms.Start(0));
    ASSERT_TRUE(ms.Start(1));
    for (Partner &p : ms.sides) ASSERT_TRUE(p.s.wait_for("Server is running")) << ms.Traces();
    // Alpha yields: its database stops and starts again as the mirror.
    ASSERT_TRUE(alpha.s.wait_for("Stopping database \"md\"", 300)) << "alpha never yielded\n" << ms.Traces();
    ASSERT_TRUE(bravo.s.wait_for("Database \"md\" started", 300)) << "bravo did not take over\n" << ms.Traces();
    // Bravo is the primary with alpha, started again, its synchronized mirror.
    EXPECT_EQ(1, ms.Primary(300)) << ms.Traces();
    EXPECT_NE(0, login(alpha.port, "anything")) << "alpha, now the mirror, takes no login";
    EXPECT_EQ(0, login(bravo.port, "insert 1")) << ms.Traces();
    ms.Stop();
    if (!::testing::Test::HasFailure()) remove_tree(ms.home);
}

}  // namespace

namespace {

bool openssl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    return run_program(argv, &out, &err) == 0;
}

// The mirroring links encrypted: the three servers take RSA TLS with one
// certificate for localhost made by the openssl command (the arbiter takes
// nothing else, so its links cannot run in the clear), and every peer link
// asks for RSA TLS and checks the peer's certificate against the test's CA
// and the name localhost. The pair decides on its roles, the mirror is
// synchronized and a commit on the primary is acknowledged. Then the same
// servers with links that trust another CA: every link fails at its
// first message with the certificate's refusal in the trace, and neither
// database runs.
TEST(MirrorServerProgram, EncryptedLinksCarryTheMirroringAndAWrongCertificateIsRefused) {
    if (getenv("ORV_MD_MODE") && *getenv("ORV_MD_MODE")) GTEST_SKIP();
    signal(SIGPIPE, SIG_IGN);
    const std::string certs = make_scratch_dir("mtls");
    ASSERT_FALSE(certs.empty());
    auto f = [&](const char *name) { return certs + "/" + name; };
    write_file(f("san.ext"), "subjectAltName=DNS:localhost\n");
    ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("ca.key"), "-out", f("ca.pem"),
                         "-days", "30", "-subj", "/CN=Mirror Test CA"}));
    ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("other.key"), "-out",
                         f("other.pem"), "-days", "30", "-subj", "/CN=Another CA"}));
    ASSERT_TRUE(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", f("srv.key"), "-subj", "/CN=localhost",
                         "-out", f("srv.csr")}));
    ASSERT_TRUE(openssl({"x509", "-req", "-in", f("srv.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
                         "-CAcreateserial", "-days", "10", "-extfile", f("san.ext"), "-out", f("srv.pem")}));
    write_file(f("srv_full.pem"), read_file(f("srv.pem")) + read_file(f("srv.key")));
    chmod(f("srv_full.pem").c_str(), 0600);
    const std::string level = "tls(tls_type=rsa;certificate=" + f("srv_full.pem") + ")";

    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "the test CA" : "another CA");
        MirroredServers ms;
        ms.partner_levels = "none," + level;
        ms.arbiter_levels = level;
        ms.peer_enc = std::string("tls(tls_type=rsa;trusted_certificates=") + f(trusted ? "ca.pem" : "other.pem") +
                      ";certificate_name=localhost)";
        ASSERT_NO_FATAL_FAILURE(ms.SetUp());
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(ms.Start(i));
        // Without links the start stays in the role decision.
        for (Partner &p : ms.sides) {
            ASSERT_TRUE(p.s.wait_for(trusted ? "Server is running" : "deciding on the mirroring role")) << ms.Traces();
        }
        if (trusted) {
            const int primary = ms.Primary();
            ASSERT_GE(primary, 0) << "no primary with a synchronized mirror\n" << ms.Traces();
            EXPECT_EQ(0, login(ms.sides[primary].port, "insert 1")) << ms.Traces();
            EXPECT_NE(0, login(ms.sides[1 - primary].port, "anything")) << "the mirror's database takes no login";
            EXPECT_EQ(std::string::npos, ms.Traces().find("SendMirrorConnect failed")) << ms.Traces();
        } else {
            // Each partner's links to its partner and to the arbiter are refused
            // at the handshake, the certificate named as the reason.
            for (int i = 0; i < 2; ++i) {
                ASSERT_TRUE(ms.TraceHolds(i, "SendMirrorConnect failed: ")) << ms.Traces();
                const std::string trace = read_file(ms.Trace(i));
                const size_t at = trace.find("SendMirrorConnect failed: ");
                const std::string line = trace.substr(at, trace.find('\n', at) - at);
                EXPECT_NE(std::string::npos, line.find("certificate")) << line;
            }
            // No link ever opened, so no role was decided: neither database runs.
            for (Partner &p : ms.sides) EXPECT_NE(0, login(p.port, "anything")) << ms.Traces();
            EXPECT_EQ(std::string::npos, ms.Traces().find("starting as")) << ms.Traces();
        }
        // A server whose start still waits in the role decision stops as
        // the others do.
        ms.Stop();
        EXPECT_EQ(std::string::npos, ms.Traces().find("AUTH=k")) << "the authentication text is never shown";
        if (!::testing::Test::HasFailure()) remove_tree(ms.home);
    }
    if (!::testing::Test::HasFailure()) remove_tree(certs);
}

}  // namespace

namespace {

// A stop while the start waits in its role decision: alpha alone, with
// neither bravo nor the arbiter running, decides for as long as no one
// answers. Each shutdown signal, taken once the start says that neither
// can be reached, ends that start: the reason said, the start given up,
// the server stopped with its normal status. The files take the next
// start as before: the last time, with bravo and the arbiter running, the
// pair decides, and the primary's database takes a commit.
TEST(MirrorServerProgram, AShutdownSignalEndsAStartWaitingForItsRole) {
    if (getenv("ORV_MD_MODE") && *getenv("ORV_MD_MODE")) GTEST_SKIP();
    signal(SIGPIPE, SIG_IGN);
    MirroredServers ms;
    ASSERT_NO_FATAL_FAILURE(ms.SetUp());
    kill(ms.arb.pid, SIGTERM);
    ASSERT_EQ(0, ms.arb.finish(180)) << ms.arb.text;
    Partner &alpha = ms.sides[0];
    const struct {
        int sig;
        const char *reason;
    } cases[] = {
        {SIGTERM, "Termination (SIGTERM) received: shutting down"},
        {SIGINT, "Interrupt (SIGINT) received: shutting down"},
        {SIGHUP, "Hang-up (SIGHUP) received: shutting down"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        ASSERT_TRUE(ms.Start(0));
        ASSERT_TRUE(alpha.s.wait_for("neither the partner nor the arbiter can be reached")) << ms.Traces();
        kill(alpha.s.pid, c.sig);
        EXPECT_EQ(0, alpha.s.finish(180)) << alpha.s.text;
        const std::string &text = alpha.s.text;
        const size_t reason = text.find(c.reason);
        const size_t given_up = text.find("The start of database \"md\" is given up: the server is stopping");
        const size_t stopped = text.find("Server stopped");
        EXPECT_NE(std::string::npos, reason) << text;
        EXPECT_NE(std::string::npos, given_up) << text;
        EXPECT_NE(std::string::npos, stopped) << text;
        EXPECT_LT(reason, given_up) << text;
        EXPECT_LT(given_up, stopped) << text;
        EXPECT_EQ(std::string::npos, text.find("Server is running")) << text;
        EXPECT_EQ(std::string::npos, text.find("starting as")) << text;
    }
    ASSERT_NO_FATAL_FAILURE(ms.StartArbiter());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(ms.Start(i));
    for (Partner &p : ms.sides) ASSERT_TRUE(p.s.wait_for("Server is running")) << ms.Traces();
    const int primary = ms.Primary();
    ASSERT_GE(primary, 0) << "no primary with a synchronized mirror\n" << ms.Traces();
    EXPECT_EQ(0, login(ms.sides[primary].port, "insert 1")) << ms.Traces();
    ms.Stop();
    if (!::testing::Test::HasFailure()) remove_tree(ms.home);
}

}  // namespace
