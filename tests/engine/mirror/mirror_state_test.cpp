// The mirror state record and the `.mirror_state` file: the roles the file
// gives each asker after each kind of write, a sequence that never goes
// back, the text a configuration parser reads, two processes updating
// their own sections at once, and SIGKILL at random points of a stream of
// writes: the file always parses whole with a sequence at least the last
// acknowledged one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "engine/log/mirror_state.h"
#include "tests/support/early_spawner.h"
#include "tests/support/killed_child.h"
#include "tests/support/run_program.h"
#include "tests/support/test_files.h"

namespace {

MirrorStateRecord record(int role, uint64_t sequence, int state = MIRROR_STATE_SYNCHRONIZED) {
    MirrorStateRecord r;
    r.role = role;
    r.sequence = sequence;
    r.state = state;
    return r;
}

TEST(MirrorState, NamesAndDescription) {
    MirrorStateRecord r = record(MIRROR_ROLE_MIRROR, 12);
    r.yielding = 1;
    EXPECT_STREQ("role=mirror, state=synchronized, sequence=12, yielding=yes", mirror_state_describe(&r));
    EXPECT_STREQ("invalid", mirror_role_name(9));
    EXPECT_STREQ("can't determine", mirror_role_name(1));
    EXPECT_STREQ("unknown", mirror_state_name(3));
    EXPECT_EQ(MIRROR_STATE_DISCONNECTED, mirror_state_from_name("Disconnected"));
    struct Mode {
        const char *name;
        int synchronous, full_page;
        const char *back;
    } modes[] = {{"synchronous", 1, 0, "synchronous"},
                 {"ASYNCHRONOUS", 0, 0, "asynchronous"},
                 {"asyncFullPage", 0, 1, "asyncfullpage"},
                 {"whatever", 1, 0, "synchronous"}};
    for (const Mode &m : modes) {
        mirror_mode_read(m.name, &r);
        EXPECT_EQ(m.synchronous, r.synchronous) << m.name;
        EXPECT_EQ(m.full_page, r.full_page) << m.name;
        EXPECT_STREQ(m.back, mirror_mode_name(r)) << m.name;
    }
}

TEST(MirrorState, RolesTheFileGivesEachAsker) {
    const std::string dir = make_scratch_dir("mstate");
    // "one" is this server, "two" its partner.
    MirrorStateStore store((dir + "/one.mirror_state").c_str(), "one");
    MirrorStateRecord r;
    EXPECT_TRUE(store.Read("db", "one", &r, false)) << "no file: a rewrite is due";
    EXPECT_EQ(MIRROR_ROLE_PRIMARY, r.role) << "nothing known: this server counts itself primary";
    EXPECT_EQ(MIRROR_STATE_SYNCHRONIZING, r.state);
    EXPECT_EQ(1u, r.sequence);
    EXPECT_TRUE(store.Read("db", "two", &r, false));
    EXPECT_EQ(MIRROR_ROLE_UNKNOWN, r.role);
    struct Case {
        const char *what;
        const char *writer;
        int role;
        int for_one, for_two;
    } cases[] = {
        {"this server primary", "one", MIRROR_ROLE_PRIMARY, MIRROR_ROLE_PRIMARY, MIRROR_ROLE_MIRROR},
        {"the partner primary", "two", MIRROR_ROLE_PRIMARY, MIRROR_ROLE_MIRROR, MIRROR_ROLE_PRIMARY},
        {"the partner no longer primary", "two", MIRROR_ROLE_MIRROR, MIRROR_ROLE_PRIMARY, MIRROR_ROLE_MIRROR},
        {"this server primary again", "one", MIRROR_ROLE_PRIMARY, MIRROR_ROLE_PRIMARY, MIRROR_ROLE_MIRROR},
        {"this server no longer primary", "one", MIRROR_ROLE_MIRROR, MIRROR_ROLE_PRIMARY, MIRROR_ROLE_MIRROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(store.Write("db", c.writer, record(c.role, 2), false));
        EXPECT_FALSE(store.Read("db", "one", &r, false));
        EXPECT_EQ(c.for_one, r.role);
        store.Read("db", "two", &r, false);
        EXPECT_EQ(c.for_two, r.role);
        EXPECT_EQ(MIRROR_STATE_SYNCHRONIZED, r.state);
    }
    // The owner flag makes any asker primary.
    store.Read("db", "two", &r, true);
    EXPECT_EQ(MIRROR_ROLE_PRIMARY, r.role);
    // Another database's section is apart.
    store.Read("other", "one", &r, false);
    EXPECT_EQ(1u, r.sequence);
}

TEST(MirrorState, SequenceNeverGoesBackAndOtherFieldsFollow) {
    const std::string dir = make_scratch_dir("mstate");
    const std::string path = dir + "/s.mirror_state";
    MirrorStateStore store(path.c_str(), "one");
    const uint64_t big = (uint64_t(1) << 40) + 3;
    struct Step {
        uint64_t write, stored;
    } steps[] = {{5, 5}, {3, 5}, {5, 5}, {9, 9}, {1, 9}, {big, big}, {7, big}};
    for (const Step &s : steps) {
        MirrorStateRecord w = record(MIRROR_ROLE_PRIMARY, s.write, MIRROR_STATE_DISCONNECTED);
        w.yielding = int32_t(s.write & 1);
        w.synchronous = 0;
        ASSERT_TRUE(store.Write("db", "one", w, false));
        MirrorStateRecord r;
        store.Read("db", "one", &r, false);
        EXPECT_EQ(s.stored, r.sequence) << "after writing " << s.write;
        EXPECT_EQ(w.yielding, r.yielding);
        EXPECT_EQ(MIRROR_STATE_DISCONNECTED, r.state);
        EXPECT_EQ(0, r.synchronous);
    }
    // The file is an ini file another parser reads as such.
    ProgramResult py = run_capture({"python3", "-c",
                                "import configparser,sys\n"
                                "c=configparser.ConfigParser()\nc.optionxform=str\nc.read(sys.argv[1])\n"
                                "s=c['db']\nprint(s['Owner'],s['State'],s['Mode'],s['Sequence'],s['Yielding'])",
                                path});
    EXPECT_EQ(0, py.exit_code);
    EXPECT_EQ("one disconnected asynchronous " + std::to_string(big) + " Yes\n", py.out);
}

// The child's part of the next test: updates its own section 60 times.
constexpr int kSectionWrites = 60;
TEST(MirrorStateChild, UpdateOwnSection) {
    const char *path = getenv("ORV_MSTATE_PATH");
    const char *which = getenv("ORV_MSTATE_WHICH");
    if (!path || !which) GTEST_SKIP() << "runs only as the next test's child";
    const int k = atoi(which);
    MirrorStateStore store(path, k ? "two" : "one");
    const char *db = k ? "db2" : "db1";
    for (int i = 1; i <= kSectionWrites; ++i)
        if (!store.Write(db, k ? "two" : "one", record(MIRROR_ROLE_PRIMARY, uint64_t(i)), false)) _exit(2);
    _exit(0);
}

// Each process updates its own section 60 times: neither loses the other's.
// The two are this program run again, started by the early helper (a fork
// of this many-threaded program can hang under the emulator the tests run
// on: see early_spawner.h).
TEST(MirrorState, TwoProcessesUpdatingAtOnceKeepEverySection) {
    const std::string dir = make_scratch_dir("mstate");
    const std::string path = dir + "/shared.mirror_state";
    constexpr int kWrites = kSectionWrites;
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = early_spawner::spawn({"/proc/self/exe", "--gtest_filter=MirrorStateChild.UpdateOwnSection"}, -1,
                                       {"ORV_MSTATE_PATH=" + path, "ORV_MSTATE_WHICH=" + std::to_string(k)});
        ASSERT_GT(kids[k], 0);
    }
    for (pid_t kid : kids) {
        const int status = early_spawner::wait(kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    MirrorStateStore store(path.c_str(), "one");
    MirrorStateRecord r;
    EXPECT_FALSE(store.Read("db1", "one", &r, false));
    EXPECT_EQ(uint64_t(kWrites), r.sequence);
    EXPECT_FALSE(store.Read("db2", "two", &r, false));
    EXPECT_EQ(uint64_t(kWrites), r.sequence);
}

// A child writes ever larger sequences and reports each write that
// returned; it is killed at a random point. The file is never torn and
// never holds less than the last reported write.
TEST(MirrorState, SigkillDuringWritesLeavesAWholeFile) {
    const std::string dir = make_scratch_dir("mstate");
    const std::string path = dir + "/k.mirror_state";
    std::mt19937 rng{uint32_t(getpid())};
    uint64_t base = 0;
    for (int cycle = 0; cycle < 12; ++cycle) {
        SCOPED_TRACE(cycle);
        PipedChild child;
        const uint64_t start = base;
        ASSERT_TRUE(fork_piped_child(&child, [&](int out) {
            MirrorStateStore store(path.c_str(), "one");
            for (uint64_t s = start + 1;; ++s) {
                MirrorStateRecord w = record(s % 3 ? MIRROR_ROLE_PRIMARY : MIRROR_ROLE_MIRROR, s);
                if (!store.Write("db", s % 2 ? "one" : "two", w, false)) _exit(3);
                if (write(out, &s, sizeof s) != sizeof s) _exit(4);
            }
        }));
        const int wanted = 1 + int(rng() % 40);
        uint64_t acked = 0;
        for (int got = 0; got < wanted;) {
            uint64_t s;
            ASSERT_EQ(ssize_t(sizeof s), read(child.from_child, &s, sizeof s));
            acked = s;
            ++got;
        }
        int status;
        ASSERT_EQ(child.pid, kill_and_reap(&child, &status));
        ASSERT_TRUE(ended_by_sigkill(status)) << status;
        uint64_t s;
        while (read(child.from_child, &s, sizeof s) == ssize_t(sizeof s)) acked = s;
        close_child_pipe(&child);
        MirrorStateStore store(path.c_str(), "one");
        MirrorStateRecord r;
        EXPECT_FALSE(store.Read("db", "one", &r, false)) << "every key is there";
        EXPECT_GE(r.sequence, acked);
        EXPECT_LE(r.sequence, acked + 1) << "at most the write in flight";
        base = r.sequence;
    }
}

}  // namespace
