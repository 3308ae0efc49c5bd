// Column histograms saved in ISYSCOLSTAT (catalog table 50) come back after
// a kill and a restart as the last checkpoint left them.
//
// A new database is made by the file creation and the creating start, which
// gives it table 50 with its key on (table_id, column_id). A workload child
// (this program with ColstatStoreChild.RunUntilKilled selected, its cache
// far smaller than what it writes, so pages are evicted before the
// checkpoint) starts it with its log through db_start, builds histograms of
// generated columns and saves them (Flush: inserts), counts feedback on some
// and saves them again (updates with the counters folded in), takes a
// checkpoint, then changes some, saves others for the first time and marks
// the pages of others with the page-only save, and is killed. A checker
// started in a fresh process (db_start alone, which recovers) finds every
// row saved before the checkpoint as it was then, byte for byte against the
// same histogram rebuilt from the same data and seed, loading into a
// histogram with the same estimates; the rows written after the checkpoint
// are not there (histogram rows are written without the logs: the
// checkpoint makes them durable), and table 50's index holds one entry per
// row. The checker runs twice: after the kill and after its own clean stop.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/table_def.h"
#include "engine/log/auto_checkpoint.h"
#include "engine/log/checkpoint.h"
#include "engine/log/recovery.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/store/page_cache.h"
#include "engine/table/blink.h"
#include "tests/engine/database_life/dba_session.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/engine/recovery/table_support.h"
#include "tests/engine/colstat_store/colstat_support.h"
#include "tests/engine/stats/stats_support.h"
#include "tests/support/killed_child.h"
#include "tests/support/python_oracle.h"
#include "tests/support/test_files.h"

namespace {

using namespace life_test;
using namespace stats_test;
using namespace colstat_test;

// Columns 0..kSaved-1 are saved before the checkpoint; of them
// [0, kFed) are saved again with feedback folded in before it, [kFed,
// kChangedAfter) are changed and saved after it, [kChangedAfter, kMarked)
// get only the page-only save after feedback; kNewAfter more columns are
// saved for the first time after it.
constexpr int kSaved = 240, kFed = 60, kChangedAfter = 90, kMarked = 100, kNewAfter = 30;

uint32_t table_of(int k) { return 5000u + uint32_t(k / 10); }
uint32_t column_of(int k) { return 1u + uint32_t(k % 10); }

// The values of column k: uniform, skewed, normal or a few heavy values.
Column values_of(int k) {
    std::mt19937 g(uint32_t(k) * 7919u + 1u);
    Column c;
    for (int i = 0; i < 1500; ++i) {
        if (i % 13 == 0) {
            c.push_back(std::nullopt);
            continue;
        }
        switch (k % 4) {
            case 0: c.push_back(double(g() % 100000)); break;
            case 1: c.push_back(double((g() % 60) * (g() % 60))); break;
            case 2: c.push_back(floor(std::normal_distribution<double>(5000, 800)(g))); break;
            default: c.push_back(double((g() % 7) * 1000)); break;
        }
    }
    return c;
}

// Column k's histogram as built (stage 0) or with feedback counted and
// folded in, once (stage 1) or twice (stage 2); the counting is what the
// workload does before each save.
void count_feedback(NormalHistogram &h, const Column &values, int round) {
    for (size_t i = size_t(round) * 40; i < size_t(round) * 40 + 200 && i < values.size(); ++i)
        h.CountHit(values[i] ? a_hist_key::of(*values[i], 1) : a_hist_key::null_key(), 3);
}

std::unique_ptr<NormalHistogram> histogram_of(TestColumn &col, int k, int stage) {
    col.table_id = table_of(k);
    col.column_id = column_of(k);
    const Column values = values_of(k);
    auto h = build(col, values, 150, uint64_t(k) + 11, 200);
    for (int round = 0; round < stage; ++round) {
        count_feedback(*h, values, round);
        h->FoldCounters(col.rows);
    }
    return h;
}

// String columns: kStrings of them in table 7000, saved before the
// checkpoint; the first half saved again after it with NULL hits folded in.
constexpr int kStrings = 20;

std::unique_ptr<StringHistogram> string_histogram_of(TestColumn &col, int j) {
    col.table_id = 7000;
    col.column_id = 1u + uint32_t(j);
    col.rows = 2000;
    HistRandom rnd(uint64_t(j) + 101);
    ExactHistogram b(col.rows, 100, &rnd, nullptr);
    std::mt19937 g(uint32_t(j) * 31u + 7u);
    for (int i = 0; i < 2000; ++i) {
        if (i % 17 == 0) {
            b.Add(a_hist_key::null_key());
            continue;
        }
        const uint32_t v = g() % 50;
        b.Add(a_hist_key::of_hash(0x9E3779B9u * (v * v % 97 + 1)));
    }
    auto h = std::make_unique<StringHistogram>(&col);
    h->BuildFromBuilder(&b, -1);
    return h;
}

// What the checker must find for column k: -1 no row, else the stage.
int expected_stage(int k) {
    if (k >= kSaved) return -1;
    return k < kFed ? 1 : 0;
}

std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char ch : s) {
        h.push_back(d[ch >> 4]);
        h.push_back(d[ch & 15]);
    }
    return h;
}

// The estimates a loaded histogram answers, against the expected one.
void expect_same_estimates(NormalHistogram &got, NormalHistogram &want, int k) {
    for (double v : {-1.0, 0.0, 42.0, 1000.0, 3600.0, 5000.0, 6000.0, 50000.0, 1e6})
        for (uint8_t op = 1; op <= 6; ++op) {
            a_sel_est a, b;
            got.EstimateCompare(op, a_hist_key::of(v, 1), a);
            want.EstimateCompare(op, a_hist_key::of(v, 1), b);
            EXPECT_EQ(a.selectivity, b.selectivity) << "column " << k << " op " << int(op) << " value " << v;
        }
    a_sel_est a, b;
    a_hist_bound ha, hb;
    got.EstimateRange(a_hist_key::of(100, 1), a_hist_key::of(4500, 1), false, true, a, ha);
    want.EstimateRange(a_hist_key::of(100, 1), a_hist_key::of(4500, 1), false, true, b, hb);
    EXPECT_EQ(a.selectivity, b.selectivity) << "column " << k;
    EXPECT_EQ(got.NullFraction(), want.NullFraction()) << "column " << k;
}

// Table 50's index is valid and holds one entry per row; the row count.
uint64_t expect_valid_table(Database *db) {
    TableDef *t = cat_find_table(db, CATID_ISYSCOLSTAT, 0x20000, false, false);
    EXPECT_NE(t, nullptr);
    if (t == nullptr) return 0;
    EXPECT_TRUE(t->EnsureIndexesLoaded());
    uint64_t rows = 0;
    a_catalog_cursor *c = catcur_open_table(t);
    while (catcur_fetch_next(c) == 1) ++rows;
    catcur_free(c);
    EXPECT_NE(t->indexes, nullptr) << "table 50 has its key";
    for (an_index_ref *r = t->indexes; r; r = r->next) {
        auto *tree = dynamic_cast<BLink *>(r->physical);
        EXPECT_NE(tree, nullptr);
        if (tree == nullptr) continue;
        a_blink_check check;
        tree->Validate(&check, [](void *, const a_blink_key &) {}, nullptr);
        EXPECT_TRUE(check.ok) << check.problem;
        EXPECT_EQ(check.data_entries, rows);
    }
    t->Release();
    return rows;
}

DbStartSwitches with_log(const char *log) {
    DbStartSwitches sw;
    sw.log_name = log ? log : "";
    return sw;
}

// ---- the processes ----

// The workload child (see the file's opening comment): 'e' once done.
TEST(ColstatStoreChild, RunUntilKilled) {
    const char *file = getenv("ORV_CS_FILE");
    const char *fd_text = getenv("ORV_CS_FD");
    if (!file || !fd_text) GTEST_SKIP() << "run by the kill test only";
    const int fd = atoi(fd_text);
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    if (db_start("colstat", file, with_log(getenv("ORV_CS_LOG")), "NO", DB_RUN_NORMAL, &db) != DB_START_OK) _exit(3);
    Work work([&] {
        if (!wrk_attach_database(db, 1u << DB_STATE_RUNNING)) _exit(4);
        DbaSession s(db);
        auto fail = [&](int code, int k) {
            fprintf(stderr, "workload step %d failed at column %d: error %d\n", code, k, err_current_index());
            _exit(code);
        };
        std::vector<TestColumn> cols(kSaved + kNewAfter);
        std::vector<std::unique_ptr<NormalHistogram>> hs(kSaved + kNewAfter);
        const uint32_t replaced = g_cache_impl->counters.replacements;
        for (int k = 0; k < kSaved; ++k) {
            hs[k] = histogram_of(cols[k], k, 0);
            hs[k]->Flush(0, 0);
            if (err_pending() || hs[k]->row_id().none()) fail(5, k);
        }
        // The rows outgrow the cache: pages were evicted before the checkpoint.
        if (g_cache_impl->counters.replacements == replaced) fail(12, -1);
        for (int k = 0; k < kFed; ++k) {
            count_feedback(*hs[k], values_of(k), 0);
            hs[k]->Flush(0, 0);
            if (err_pending()) fail(6, k);
        }
        std::vector<TestColumn> string_cols(kStrings);
        std::vector<std::unique_ptr<StringHistogram>> ss(kStrings);
        for (int j = 0; j < kStrings; ++j) {
            ss[j] = string_histogram_of(string_cols[j], j);
            ss[j]->Flush(0, 0);
            if (err_pending() || ss[j]->row_id().none()) fail(13, j);
        }
        if (db_checkpoint(1, 0, 0, 1) != CKPT_DONE) fail(7, -1);
        for (int j = 0; j < kStrings / 2; ++j) {
            ss[j]->CountHit(a_hist_key::null_key(), 500);
            ss[j]->Flush(0, 0);
            if (err_pending()) fail(14, j);
        }
        for (int k = kFed; k < kChangedAfter; ++k) {
            count_feedback(*hs[k], values_of(k), 0);
            hs[k]->Flush(0, 0);
            if (err_pending()) fail(8, k);
        }
        for (int k = kChangedAfter; k < kMarked; ++k) {
            count_feedback(*hs[k], values_of(k), 0);
            hs[k]->FoldCounters(cols[k].rows);
            hs[k]->Flush(0, 1);
            if (err_pending()) fail(9, k);
        }
        for (int k = kSaved; k < kSaved + kNewAfter; ++k) {
            hs[k] = histogram_of(cols[k], k, 0);
            hs[k]->Flush(0, 0);
            if (err_pending()) fail(10, k);
        }
        if (write(fd, "e", 1) != 1) _exit(11);
        for (;;) pause();
    });
    tsk_queue_deferred_call(&work);
    for (;;) pause();
}

// The checker: db_start alone, then every column's row against what the
// last checkpoint held; a clean stop. Its exit status tells the parent.
TEST(ColstatStoreCheck, StartAndCompare) {
    const char *file = getenv("ORV_CS_FILE");
    if (!file || !getenv("ORV_CS_CHECK")) GTEST_SKIP() << "run by the kill test only";
    auto_checkpoint_set_enabled(false);
    Database *db = nullptr;
    if (db_start("colstat", file, with_log(getenv("ORV_CS_LOG")), "NO", DB_RUN_NORMAL, &db) != DB_START_OK) {
        fprintf(stderr, "the database did not start\n");
        _exit(3);
    }
    recovery_tables::in_session(db, [&](recovery_tables::Session &) {
        EXPECT_EQ(expect_valid_table(db), uint64_t(kSaved + kStrings)) << "rows of table 50";
        for (int k = 0; k < kSaved + kNewAfter; ++k) {
            TestColumn col_want, col_got;
            const int stage = expected_stage(k);
            a_catalog_cursor *c = find_row(table_of(k), column_of(k));
            if (stage < 0) {
                EXPECT_EQ(c, nullptr) << "column " << k << " was saved only after the checkpoint";
                if (c) catcur_free(c);
                continue;
            }
            ASSERT_NE(c, nullptr) << "column " << k << " has no row";
            auto want = histogram_of(col_want, k, stage);
            a_colstat_row row;
            want->FillRow(row);
            EXPECT_EQ(catcur_get_short(c, SYSCOLSTAT_FORMAT_ID), row.format_id) << k;
            EXPECT_EQ(catcur_get_short(c, SYSCOLSTAT_MAX_STEPS), row.max_steps) << k;
            EXPECT_EQ(catcur_get_short(c, SYSCOLSTAT_ACTUAL_STEPS), row.actual_steps) << k;
            float density = catcur_get_float(c, SYSCOLSTAT_DENSITY);
            EXPECT_EQ(memcmp(&density, &row.density, 4), 0) << k << ": " << density << " " << row.density;
            const std::string steps = bytes_of(c, SYSCOLSTAT_STEP_VALUES);
            const std::string freqs = bytes_of(c, SYSCOLSTAT_FREQUENCIES);
            EXPECT_TRUE(steps == row.step_values) << "column " << k << ": step values differ";
            EXPECT_TRUE(freqs == row.frequencies) << "column " << k << ": frequencies differ";
            EXPECT_GT(catcur_get_pair(c, SYSCOLSTAT_UPDATE_TIME).first, 0u) << k;
            if (k == 1) {
                // The stored bytes as python3's struct reads them.
                const char *script = R"(import struct, sys
lines = open(sys.argv[1]).read().split()
n, steps, freqs = int(lines[0]), bytes.fromhex(lines[1]), bytes.fromhex(lines[2])
with open(sys.argv[2], "w") as out:
    for v in struct.unpack("<%dd" % n, steps) + struct.unpack("<%df" % n, freqs):
        out.write(repr(v) + "\n")
)";
                const std::vector<std::string> got =
                    python_oracle(script, {std::to_string(row.actual_steps), hex(steps), hex(freqs)});
                ASSERT_EQ(got.size(), 2u * want->count());
                for (uint16_t i = 0; i < want->count(); ++i) {
                    EXPECT_EQ(strtod(got[i].c_str(), nullptr), want->boundary(i)) << i;
                    EXPECT_EQ(float(strtod(got[want->count() + i].c_str(), nullptr)), want->frequency(i)) << i;
                }
            }
            col_got.table_id = table_of(k);
            col_got.column_id = column_of(k);
            col_got.rows = col_want.rows;
            NormalHistogram got(&col_got);
            EXPECT_TRUE(got.LoadFromCursor(c)) << k;
            EXPECT_FALSE(got.row_id().none());
            catcur_free(c);
            NormalHistogram reloaded(&col_want);
            ASSERT_TRUE(reloaded.LoadFromRow(row, got.row_id()));
            EXPECT_EQ(got.count(), want->count()) << k;
            expect_same_estimates(got, reloaded, k);
        }
        for (int j = 0; j < kStrings; ++j) {
            TestColumn col_want, col_got;
            auto want = string_histogram_of(col_want, j);
            a_colstat_row row;
            want->FillRow(row);
            a_catalog_cursor *c = find_row(7000, 1u + uint32_t(j));
            ASSERT_NE(c, nullptr) << "string column " << j << " has no row";
            EXPECT_EQ(catcur_get_short(c, SYSCOLSTAT_FORMAT_ID), 66) << j;
            EXPECT_TRUE(bytes_of(c, SYSCOLSTAT_STEP_VALUES) == row.step_values) << "string column " << j;
            EXPECT_TRUE(bytes_of(c, SYSCOLSTAT_FREQUENCIES) == row.frequencies) << "string column " << j;
            col_got.table_id = 7000;
            col_got.column_id = 1u + uint32_t(j);
            StringHistogram got(&col_got);
            EXPECT_TRUE(got.LoadFromCursor(c)) << j;
            catcur_free(c);
            EXPECT_EQ(got.count(), want->count()) << j;
            for (uint16_t i = 1; i < want->count(); ++i) {
                a_sel_est a, b;
                got.EstimateCompare(HOP_EQ, a_hist_key::of_hash(want->entry_key(i)), a);
                want->EstimateCompare(HOP_EQ, a_hist_key::of_hash(want->entry_key(i)), b);
                EXPECT_EQ(a.selectivity, b.selectivity) << "string column " << j << " entry " << i;
            }
            EXPECT_EQ(got.NullFraction(), want->NullFraction()) << "string column " << j;
        }
        EXPECT_FALSE(err_pending()) << err_current_index();
    });
    EXPECT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The parent: a new database, the workload killed, the checker twice.
TEST(ColstatStore, SavedHistogramsComeBackAfterAKillAsTheCheckpointLeftThem) {
    const std::string dir = make_scratch_dir("colstat store");
    const std::string file = dir + "/colstat.odb", log = dir + "/colstat.log";
    db_set_catalog_seams(nullptr);
    recovery_set_services(nullptr, nullptr);
    auto_checkpoint_set_enabled(false);
    create_file(file);
    Database *db = nullptr;
    ASSERT_EQ(db_start("colstat", file.c_str(), DbStartSwitches(), "NO", DB_RUN_CREATE, &db), DB_START_OK);
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    PipedChild child;
    child.pid = recovery_tables::spawn_child(
        "ColstatStoreChild.RunUntilKilled",
        {"ORV_CS_FILE=" + file, "ORV_CS_LOG=" + log, "ORV_CS_FD=" + std::to_string(fds[1]),
         "ORV_COLSTAT_CACHE_PAGES=80"});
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
            "ColstatStoreCheck.StartAndCompare", {"ORV_CS_FILE=" + file, "ORV_CS_LOG=" + log, "ORV_CS_CHECK=1"});
        ASSERT_GT(pid, 0);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the checker's findings are in its output above";
    }
}

}  // namespace
