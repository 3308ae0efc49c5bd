// A real crash in the middle of a durable flush: a child process writes
// inserts and commits of two connections through the record writer and
// makes every commit durable before acknowledging it, flushing without a
// pause, so the SIGKILL lands while a flush is under way. After each kill
// the dump tool reads the whole file: the log ends clean or at a torn page
// (never damaged), every acknowledged commit is there, and every record
// before the end decodes to exactly the row written, in order.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/log/redo_log.h"
#include "engine/request/connection.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/support/killed_child.h"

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

}  // namespace
