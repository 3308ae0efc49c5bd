// A real crash in the middle of a durable flush: a child process writes
// inserts and commits of two connections through the record writer and
// makes every commit durable before acknowledging it, flushing without a
// pause, so the SIGKILL lands while a flush is under way. After each kill
// the dump tool reads the whole file: the log ends clean or at a torn page
// (never damaged), every acknowledged commit is there, and every record
// before the end decodes to exactly the row written, in order.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/log/log_opcodes_gen.h"
#include "engine/log/log_reader.h"
#include "engine/log/redo_log.h"
#include "engine/request/connection.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/support/killed_child.h"
#include "utils/unix/os_file.h"

namespace {

class LogCrashTest : public LogFixture {};

std::string row_text(int32_t id) {
    // Rows grow and shrink so that records cross page ends at varied points.
    return std::string(size_t(40 + (id * 37) % 170), char('a' + id % 26));
}

TEST_F(LogCrashTest, KillDuringDurableFlushLosesNothingAcknowledged) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        unlink(log_path.c_str());
        const int acks_wanted = 20 + 15 * round;
        PipedChild child;
        ASSERT_TRUE(fork_piped_child(&child, [&](int fd) {
            TestTable t;
            t.id = 600;
            t.name = "crash_t";
            t.cols = {{0, 5, 4, false, "id"}, {1, 15, 255, true, "v"}};
            t.uniques = {{1, {0}}};
            Connection c[2];
            c[0].number = 41;
            c[0].user = "p";
            c[1].number = 42;
            c[1].user = "q";
            auto log = create_log();
            log->set_minute_clock(fixed_minute);
            for (int32_t id = 0;; ++id) {
                Connection *k = &c[id % 2];
                TestRow r(2);
                r.set_int(0, id);
                r.set_text(1, row_text(id));
                LogRowContext ctx;
                ctx.table = &t;
                ctx.new_row = &r;
                if (log->LogOp1Row(k, ctx) != LOG_WRITTEN) _exit(3);
                if (log->LogCommit(k, nullptr, 0, nullptr) != LOG_WRITTEN) _exit(4);
                if (!log->FlushDurable()) _exit(5);
                (void)!write(fd, "c", 1);
            }
        }));
        for (int i = 0; i < acks_wanted; ++i) ASSERT_TRUE(wait_for_child_byte(child.from_child, 'c', 60000)) << i;
        int status = 0;
        ASSERT_EQ(kill_and_reap(&child, &status), child.pid);
        close_child_pipe(&child);
        ASSERT_TRUE(ended_by_sigkill(status)) << status;

        int code = 0;
        const std::string out = dump(log_path, &code, "--checksums");
        ASSERT_EQ(code, 0) << out.substr(0, 3000);
        std::istringstream in(out);
        std::string line, last;
        int inserts = 0, commits = 0;
        while (std::getline(in, line)) {
            last = line;
            if (line.rfind("insert ", 0) == 0) {
                const std::string want = "insert table=600 conn=" + std::to_string(41 + inserts % 2) + " row=[" +
                                         std::to_string(inserts) + ",x'" + hex(row_text(inserts)) + "']";
                ASSERT_EQ(line, want) << "record " << inserts;
                ++inserts;
            } else if (line.rfind("commit ", 0) == 0) {
                ++commits;
            }
        }
        EXPECT_TRUE(last == "end clean" || last == "end torn") << last;
        EXPECT_GE(commits, acks_wanted) << "every acknowledged commit survives the kill";
        EXPECT_GE(inserts, commits);
    }
}

// A kill before each write the log makes to its two files in turn, the
// first write to the last: the child writes the same rows, flushes and
// durable commits every time, and a write hook ends it with SIGKILL just
// before write number K of the log or mirror file. Whatever K is, each
// file read by the log's own reader holds the rows in order with nothing
// damaged (at most a torn end), and every row told durable before the
// kill. A random kill rarely lands between two particular writes; this
// walks every place between two writes of a run in which rows cross
// pages, full pages go out in blocks, partly filled pages are sealed and
// the log file grows.
constexpr int32_t kScenarioRows = 170;

std::string scenario_text(int32_t id) { return std::string(size_t(30 + (id * 613) % 1400), char('a' + id % 26)); }

TEST_F(LogCrashTest, AKillBeforeAnyWriteOfTheLogOrItsMirrorLosesNothingTold) {
    const std::string mirror_path = dir + "/db.mlg";
    TestTable t;
    t.id = 610;
    t.name = "walk_t";
    t.cols = {{0, 5, 4, false, "id"}, {1, 15, 2000, true, "v"}};
    t.uniques = {{1, {0}}};
    int kills = 0;
    for (int k = 1;; ++k) {
        SCOPED_TRACE(testing::Message() << "killed before write " << k);
        unlink(log_path.c_str());
        unlink(mirror_path.c_str());
        PipedChild child;
        ASSERT_TRUE(fork_piped_child(&child, [&](int fd) {
            Connection c;
            c.number = 43;
            c.user = "w";
            auto log = create_log(mirror_path.c_str());
            log->set_minute_clock(fixed_minute);
            if (log->LogOp10() != LOG_WRITTEN || !log->FlushDurable()) _exit(2);
            log_kill_before = k;
            log_writes_seen = 0;
            osf_fault_hook = log_kill_before_write;
            for (int32_t id = 0; id < kScenarioRows; ++id) {
                TestRow r(2);
                r.set_int(0, id);
                r.set_text(1, scenario_text(id));
                LogRowContext ctx;
                ctx.table = &t;
                ctx.new_row = &r;
                if (log->LogOp1Row(&c, ctx) != LOG_WRITTEN) _exit(3);
                if (id % 8 == 7) {
                    if (log->LogCommit(&c, nullptr, 0, nullptr) != LOG_WRITTEN || !log->FlushDurable()) _exit(4);
                    // Told durable: every row up to this one.
                    if (write(fd, &id, sizeof id) != sizeof id) _exit(5);
                } else if (id % 11 == 5) {
                    if (!log->Flush()) _exit(6);
                }
            }
            _exit(0);
        }));
        int status = 0;
        pid_t reaped = 0;
        const int32_t told = reap_and_read_last_number(&child, &reaped, &status);
        ASSERT_EQ(reaped, child.pid);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            // The run has fewer writes than k. It grew the log past its
            // first allocation (32 pages after the header).
            struct stat sb;
            ASSERT_EQ(stat(log_path.c_str(), &sb), 0);
            EXPECT_GT(sb.st_size, off_t(33 * kPageSize));
            break;
        }
        ASSERT_TRUE(ended_by_sigkill(status)) << status;
        ++kills;
        for (const std::string &path : {log_path, mirror_path}) {
            SCOPED_TRACE(path);
            auto in = open_log(path);
            LogReader reader(in.get());
            LogRecord rec;
            LogReadResult got;
            int32_t rows = 0;
            while ((got = reader.Next(&rec)) == LOG_READ_RECORD) {
                if (rec.opcode != LOG_OP_INSERT) continue;
                ASSERT_TRUE(rec.row.set[0] && rec.row.set[1]);
                ASSERT_EQ(int32_t(rec.row.values[0].v.word0), rows) << "rows come back in order";
                TestRow want(2);
                want.set_text(1, scenario_text(rows));
                ASSERT_EQ(val_compare(rec.row.values[1].v, want.vals[1]), VAL_EQUAL) << "row " << rows;
                ++rows;
            }
            ASSERT_EQ(got, LOG_READ_END) << reader.error();
            EXPECT_GT(rows, told) << "every row told durable is there";
        }
    }
    // The walk passed every kind of write: many more than the commits.
    EXPECT_GT(kills, kScenarioRows / 8 * 2);
}

}  // namespace
