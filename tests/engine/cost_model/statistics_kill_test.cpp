// The statistics rows of a running database after an idle eviction, a flush
// and a kill: a workload child (this program with
// StatisticsKillChild.RunUntilKilled selected) starts the database through
// db_start and, over a user table,
//  - inserts 200 rows in one statement (the writer's end builds the
//    histograms of n and s), flushes them (ov_flush_statistics), and runs
//    two idle passes, which unload the histograms unused since the first;
//    the next estimate loads them back from their rows, answering as before;
//  - inserts 200 rows of n = 77 (merged into the histograms), runs an idle
//    pass (the changed histograms written back), records the rows' bytes
//    and takes a checkpoint;
//  - inserts 300 rows of n = 99 and flushes again (rows written after the
//    checkpoint), then is killed with SIGKILL.
// A checker in a fresh process (db_start alone, which recovers) finds the
// rows of n and s byte for byte as the checkpoint left them, and the
// histogram loaded from them answers n = 77 as half the rows and n = 99 as
// none, while the table holds all 700 committed rows (recovered from the
// log). It runs again after its own clean stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_support.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/table_stats.h"
#include "engine/ddl/catalog_init.h"
#include "engine/log/auto_checkpoint.h"
#include "engine/log/checkpoint.h"
#include "engine/log/commit.h"
#include "engine/log/recovery.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/stats/catalog_column.h"
#include "engine/stats/cost_model.h"
#include "engine/stats/estimate_service.h"
#include "engine/stats/stats_statements.h"
#include "engine/txn/table_lock.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_access.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/colstat_store/colstat_support.h"
#include "tests/engine/database_life/dba_session.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/engine/recovery/table_support.h"
#include "tests/support/killed_child.h"
#include "tests/support/test_files.h"

namespace {

using namespace life_test;
using namespace colstat_test;

DbStartSwitches with_log(const char *log) {
    DbStartSwitches sw;
    sw.log_name = log ? log : "";
    return sw;
}

std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char ch : s) {
        h.push_back(d[ch >> 4]);
        h.push_back(d[ch & 15]);
    }
    return h.empty() ? "-" : h;
}

// The row of a column as one line: format, steps, step values, frequencies.
std::string row_text(uint32_t table_id, uint32_t column_id) {
    a_catalog_cursor *c = find_row(table_id, column_id);
    if (c == nullptr) return "none";
    std::ostringstream out;
    out << catcur_get_short(c, SYSCOLSTAT_FORMAT_ID) << " " << catcur_get_short(c, SYSCOLSTAT_ACTUAL_STEPS) << " "
        << hex(bytes_of(c, SYSCOLSTAT_STEP_VALUES)) << " " << hex(bytes_of(c, SYSCOLSTAT_FREQUENCIES));
    catcur_free(c);
    return out.str();
}

double estimate(CostModel *cm, a_column_def *col, int n) {
    StatsEstimateService service(cm->freq_table());
    a_estimate_record r;
    a_value v;
    val_init(v);
    val_set_int64(v, 5, n, nullptr);
    service.EstimateSelectivity(StatsEstimateService::handle(stats_column(col)), 2, &v, r);
    val_release(v);
    return r.selectivity;
}

// One statement of rows (n, "w" n) through one cursor, committed.
bool insert_committed(DbaSession &s, TableDef *t, int count, int period, int fixed) {
    s.begin();
    a_catalog_cursor *cur = catcur_create(t, 0);
    for (int i = 0; i < count; ++i) {
        const int n = fixed >= 0 ? fixed : i % period;
        catcur_set_column_int(cur, 0, n);
        catcur_set_column_string(cur, 1, ("w" + std::to_string(n) + "-long-enough").c_str());
        if (catcur_insert_row(cur, 1, 0) != 1) {
            catcur_free(cur);
            return false;
        }
    }
    catcur_free(cur);
    return !err_pending() && conn_commit_work(s.c) == LOG_COMMIT_OK;
}

// ---- the processes ----

TEST(StatisticsKillChild, RunUntilKilled) {
    const char *file = getenv("ORV_SK_FILE");
    const char *fd_text = getenv("ORV_SK_FD");
    const char *expected = getenv("ORV_SK_EXPECTED");
    if (!file || !fd_text || !expected) GTEST_SKIP() << "run by the kill test only";
    const int fd = atoi(fd_text);
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    if (db_start("skill", file, with_log(getenv("ORV_SK_LOG")), "NO", DB_RUN_NORMAL, &db) != DB_START_OK) _exit(3);
    Work work([&] {
        if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) _exit(4);
        DbaSession s(db);
        auto fail = [&](int code) {
            fprintf(stderr, "workload step %d failed: error %d\n", code, err_current_index());
            _exit(code);
        };
        CostModel *cm = db_cost_model(db);
        if (cm == nullptr) fail(5);
        s.begin();
        int status = 0;
        TableDef *t = ddl_create_table(s.c, "kept", 1, {{"n", 5, 0, true}, {"s", 15, 40, true}}, &status);
        if (t == nullptr || conn_commit_work(s.c) != LOG_COMMIT_OK) fail(6);
        a_column_def *n = nullptr, *sc = nullptr;
        if (t->FindColumnByName("n", &n) != 1 || t->FindColumnByName("s", &sc) != 1) fail(7);

        // 200 rows, n = i % 10: the statement's end builds the histograms.
        if (!insert_committed(s, t, 200, 10, -1)) fail(8);
        // A first histogram is written as its row; the next use loads it.
        if (row_text(t->table_id, n->column_id()) == "none" || row_text(t->table_id, sc->column_id()) == "none")
            fail(9);
        const double built = estimate(cm, n, 3);
        estimate(cm, sc, 0);
        if (n->stats.histogram == nullptr || sc->stats.histogram == nullptr) fail(10);
        ov_flush_statistics(s.c);
        if (err_pending()) fail(10);
        if (built < 0.08 || built > 0.12) fail(11);
        // Two idle passes: the second unloads what the first saw unused.
        cm->FlushAllStatistics(true);
        cm->FlushAllStatistics(true);
        if (n->stats.histogram != nullptr || sc->stats.histogram != nullptr) fail(12);
        if (estimate(cm, n, 3) != built) fail(13);  // loaded back from its row
        if (n->stats.histogram == nullptr) fail(14);

        // 200 rows of n = 77 merged; the idle pass writes them back.
        if (!insert_committed(s, t, 200, 1, 77)) fail(15);
        if (!(n->stats.Flags() & STATS_CHANGED)) fail(16);
        cm->FlushAllStatistics(true);
        if (err_pending() || (n->stats.Flags() & STATS_CHANGED)) fail(17);
        {
            std::ofstream out(expected);
            out << t->table_id << "\n"
                << n->column_id() << " " << row_text(t->table_id, n->column_id()) << "\n"
                << sc->column_id() << " " << row_text(t->table_id, sc->column_id()) << "\n";
            if (!out) fail(18);
        }
        if (db_checkpoint(1, 0, 0, 1) != CKPT_DONE) fail(19);

        // After the checkpoint: 300 rows of n = 99, flushed.
        const std::string kept = row_text(t->table_id, n->column_id());
        if (!insert_committed(s, t, 300, 1, 99)) fail(20);
        ov_flush_statistics(s.c);
        if (err_pending() || row_text(t->table_id, n->column_id()) == kept) fail(21);
        t->Release();
        if (write(fd, "e", 1) != 1) _exit(22);
        for (;;) pause();
    });
    tsk_queue_deferred_call(&work);
    for (;;) pause();
}

TEST(StatisticsKillCheck, StartAndCompare) {
    const char *file = getenv("ORV_SK_FILE");
    const char *expected = getenv("ORV_SK_EXPECTED");
    if (!file || !expected || !getenv("ORV_SK_CHECK")) GTEST_SKIP() << "run by the kill test only";
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    if (db_start("skill", file, with_log(getenv("ORV_SK_LOG")), "NO", DB_RUN_NORMAL, &db) != DB_START_OK) {
        fprintf(stderr, "the database did not start\n");
        _exit(3);
    }
    std::ifstream in(expected);
    uint32_t table_id = 0;
    in >> table_id;
    std::string line;
    std::getline(in, line);
    std::vector<std::pair<uint32_t, std::string>> rows;
    while (std::getline(in, line)) {
        const size_t sp = line.find(' ');
        if (sp != std::string::npos) rows.push_back({uint32_t(atoi(line.substr(0, sp).c_str())), line.substr(sp + 1)});
    }
    EXPECT_EQ(rows.size(), 2u);
    recovery_tables::in_session(db, [&](recovery_tables::Session &) {
        for (const auto &r : rows) {
            EXPECT_NE(r.second, "none");
            EXPECT_EQ(row_text(table_id, r.first), r.second) << "column " << r.first << ": the row differs";
        }
        TableDef *t = cat_find_table(db, table_id, 0x20000, true, false);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(cat_table_row_estimate(t), 700.0) << "every committed row recovered";
        a_column_def *n = nullptr;
        ASSERT_EQ(t->FindColumnByName("n", &n), 1);
        CostModel *cm = db_cost_model(db);
        ASSERT_NE(cm, nullptr);
        EXPECT_NEAR(estimate(cm, n, 77), 0.5, 0.03) << "the merge of the checkpoint's histogram";
        EXPECT_LT(estimate(cm, n, 99), 0.02) << "the rows flushed after the checkpoint are not there";
        EXPECT_NEAR(estimate(cm, n, 3), 0.05, 0.02);
        t->Release();
        EXPECT_FALSE(err_pending()) << err_current_index();
    });
    EXPECT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(StatisticsKill, RowsFlushedAndEvictedComeBackAsTheCheckpointLeftThem) {
    const std::string dir = make_scratch_dir("statistics kill");
    const std::string file = dir + "/skill.odb", log = dir + "/skill.log", expected = dir + "/expected.txt";
    db_set_catalog_seams(nullptr);
    recovery_set_services(nullptr, nullptr);
    auto_checkpoint_set_enabled(false);
    create_file(file);
    Database *db = nullptr;
    ASSERT_EQ(db_start("skill", file.c_str(), DbStartSwitches(), "NO", DB_RUN_CREATE, &db), DB_START_OK);
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    PipedChild child;
    child.pid = recovery_tables::spawn_child("StatisticsKillChild.RunUntilKilled",
                                             {"ORV_SK_FILE=" + file, "ORV_SK_LOG=" + log,
                                              "ORV_SK_FD=" + std::to_string(fds[1]), "ORV_SK_EXPECTED=" + expected});
    close(fds[1]);
    child.from_child = fds[0];
    ASSERT_GT(child.pid, 0);
    const bool done = wait_for_child_byte(fds[0], 'e', 300000);
    int status = 0;
    ASSERT_EQ(kill_and_reap(&child, &status), child.pid);
    close_child_pipe(&child);
    ASSERT_TRUE(done) << "the workload did not finish (status " << status << ")";
    ASSERT_TRUE(ended_by_sigkill(status));

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the start after the kill" : "the start after its clean stop");
        const pid_t pid = recovery_tables::spawn_child(
            "StatisticsKillCheck.StartAndCompare",
            {"ORV_SK_FILE=" + file, "ORV_SK_LOG=" + log, "ORV_SK_EXPECTED=" + expected, "ORV_SK_CHECK=1"});
        ASSERT_GT(pid, 0);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the checker's findings are in its output above";
    }
}

}  // namespace
