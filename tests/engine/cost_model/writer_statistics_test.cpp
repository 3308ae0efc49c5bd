// Rows written through the row writer keep the column histograms of a
// running database current: a writer (a cursor's run) is one statement of
// its table. 100 rows into an empty table build a numeric and a string
// histogram answering the rows' fractions; into a table of 1000 rows a
// statement of 100 rows merges into existing histograms and makes none for
// a column without one (100 / 1000 is not above 0.5); a DELETE takes its
// rows out, fewer than 5 rows merge nothing; an UPDATE moves rows between
// values and one assigning a column its own values changes nothing; with
// the connection's collect_statistics_on_dml_updates off nothing is
// collected; the thresholds are
// 5 x floor(log10(rows + 1)). The estimates are compared with the exact
// fractions of the rows, counted by SQLite over the same rows.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_support.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/catalog_init.h"
#include "engine/ddl/options.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/stats/catalog_column.h"
#include "engine/stats/cost_model.h"
#include "engine/stats/estimate_service.h"
#include "engine/stats/histogram.h"
#include "engine/stats/stats_statements.h"
#include "engine/txn/table_lock.h"
#include "engine/txn/version_manager.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/colstat_store/colstat_support.h"
#include "tests/engine/database_life/dba_session.h"
#include "utils/tasking/rwlock.h"
#include "utils/tasking/task.h"

namespace {

using namespace life_test;
using namespace colstat_test;

// The rows as SQLite keeps them: the exact fraction of a predicate.
class Oracle {
public:
    Oracle() {
        sqlite3_open(":memory:", &db_);
        exec("CREATE TABLE t(n INTEGER, s TEXT, m INTEGER)");
    }
    ~Oracle() { sqlite3_close(db_); }
    void exec(const std::string &sql) {
        char *msg = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << sql;
    }
    double fraction(const std::string &where) {
        sqlite3_stmt *st = nullptr;
        const std::string sql = "SELECT CAST(SUM(CASE WHEN " + where + " THEN 1 ELSE 0 END) AS REAL) / COUNT(*) FROM t";
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        double f = -1;
        if (sqlite3_step(st) == SQLITE_ROW) f = sqlite3_column_double(st, 0);
        sqlite3_finalize(st);
        return f;
    }

private:
    sqlite3 *db_ = nullptr;
};

struct Row {
    int n;
    std::string s;
    int m;
};

class WriterStatistics : public CreatedDatabaseTest {
protected:
    WriterStatistics() : CreatedDatabaseTest("writer statistics", "ws.odb", "wstats") {}
    CostModel *cm() { return db_cost_model(db); }

    void in_transaction(const std::function<void(Connection *)> &body) {
        in_dba_session<DbaSession>(db, [&](DbaSession &s) {
            s.begin();
            body(s.c);
            EXPECT_FALSE(err_pending()) << err_current_index();
            vm_commit_transaction(db->version_manager, s.c->transaction);
            s.c->transaction = nullptr;
            locks_end_transaction(&s.c->lock_state);
            err_clear();
        });
    }
    TableDef *make_table(Connection *c, const char *name) {
        int status = 0;
        TableDef *def =
            ddl_create_table(c, name, 1, {{"n", 5, 0, true}, {"s", 15, 40, true}, {"m", 5, 0, true}}, &status);
        EXPECT_NE(def, nullptr) << status;
        return def;
    }
    a_column_def *column(TableDef *t, const char *name) {
        a_column_def *col = nullptr;
        EXPECT_EQ(t->FindColumnByName(name, &col), 1);
        return col;
    }
    // One statement: the rows through one cursor, each also into the oracle.
    void insert(TableDef *t, const std::vector<Row> &rows, Oracle *o) {
        a_catalog_cursor *cur = catcur_create(t, 0);
        for (const Row &r : rows) {
            catcur_set_column_int(cur, 0, r.n);
            catcur_set_column_string(cur, 1, r.s.c_str());
            catcur_set_column_int(cur, 2, r.m);
            ASSERT_EQ(catcur_insert_row(cur, 0, 0), 1) << err_current_index();
            if (o)
                o->exec("INSERT INTO t VALUES(" + std::to_string(r.n) + ",'" + r.s + "'," + std::to_string(r.m) + ")");
        }
        catcur_free(cur);
    }
    // One statement: every row whose n is `from` deleted (to < 0) or given
    // n = to (and m its own value again); the rows changed.
    int change(TableDef *t, int from, int to, Oracle *o, int limit = 1 << 30) {
        a_catalog_cursor *cur = catcur_open_table(t);
        int changed = 0;
        while (changed < limit && catcur_fetch_next(cur) == 1) {
            if (int(catcur_get_int(cur, 0)) != from) continue;
            if (to < 0) {
                EXPECT_EQ(catcur_delete_row(cur, 0, 0), 1) << err_current_index();
            } else {
                const int m = int(catcur_get_int(cur, 2));
                catcur_set_column_int(cur, 0, to);
                catcur_set_column_int(cur, 2, m);
                EXPECT_EQ(catcur_update_row(cur, 0, 0), 1) << err_current_index();
            }
            ++changed;
        }
        catcur_free(cur);
        if (o) {
            if (to < 0)
                o->exec("DELETE FROM t WHERE n = " + std::to_string(from));
            else
                o->exec("UPDATE t SET n = " + std::to_string(to) + " WHERE n = " + std::to_string(from));
        }
        return changed;
    }
    // op: 1 >, 2 =, 3 >=, 4 <, 5 <>, 6 <=.
    double estimate(a_column_def *col, int n, uint8_t op = 2) {
        StatsEstimateService service(cm()->freq_table());
        a_estimate_record r;
        a_value v;
        val_init(v);
        val_set_int64(v, 5, n, nullptr);
        service.EstimateSelectivity(StatsEstimateService::handle(stats_column(col)), op, &v, r);
        val_release(v);
        return r.selectivity;
    }
    double estimate(a_column_def *col, const char *text) {
        StatsEstimateService service(cm()->freq_table());
        a_estimate_record r;
        a_value v;
        val_init(v);
        EXPECT_TRUE(val_set_cstring(v, nullptr, text, 15));
        service.EstimateSelectivity(StatsEstimateService::handle(stats_column(col)), 2, &v, r);
        val_release(v);
        return r.selectivity;
    }
    // A histogram held, or its row (a first histogram is written as its
    // row, and the next use loads it).
    static bool has_histogram(a_column_def *col) {
        if (col->stats.histogram != nullptr) return true;
        a_catalog_cursor *row = find_row(col->table_id(), col->column_id());
        if (row) catcur_free(row);
        return row != nullptr;
    }
};

std::vector<Row> rows_of(int count, int period, int first = 0) {
    std::vector<Row> out;
    for (int i = first; i < first + count; ++i) out.push_back({i % period, "word" + std::to_string(i % period), i});
    return out;
}

TEST_F(WriterStatistics, TheThresholdGrowsWithTheDigitsOfTheRowCount) {
    const struct {
        double rows;
        uint16_t threshold;
    } cases[] = {{0, 0}, {1, 0}, {8, 0}, {9, 5}, {98, 5}, {99, 10}, {999, 15}, {1e6, 30}};
    for (const auto &k : cases) EXPECT_EQ(cm()->StatisticsRowThreshold(k.rows), k.threshold) << k.rows;
}

TEST_F(WriterStatistics, OneStatementOf100RowsIntoAnEmptyTableBuildsItsHistograms) {
    Oracle o;
    uint32_t id = 0;
    in_transaction([&](Connection *c) {
        TableDef *t = make_table(c, "fresh");
        ASSERT_NE(t, nullptr);
        id = t->table_id;
        a_column_def *n = column(t, "n"), *s = column(t, "s"), *m = column(t, "m");
        EXPECT_FALSE(has_histogram(n));
        insert(t, rows_of(100, 10), &o);
        ASSERT_TRUE(has_histogram(n)) << "the statement's end built it";
        ASSERT_TRUE(has_histogram(s));
        ASSERT_TRUE(has_histogram(m));
        EXPECT_TRUE(cm()->UsesStringHistogram(*stats_column(s)));
        for (int v : {0, 3, 9}) {
            EXPECT_NEAR(estimate(n, v), o.fraction("n = " + std::to_string(v)), 0.02) << v;
            const std::string w = "word" + std::to_string(v);
            EXPECT_NEAR(estimate(s, w.c_str()), o.fraction("s = '" + w + "'"), 0.02) << w;
        }
        EXPECT_LT(estimate(n, 42), 0.02) << "a value no row holds";
        EXPECT_NEAR(estimate(m, 17), o.fraction("m = 17"), 0.02) << "unique values";
        // The estimates loaded the histograms from their rows.
        EXPECT_NE(n->stats.histogram, nullptr);
        EXPECT_NE(s->stats.histogram, nullptr);
        EXPECT_EQ(n->table_id(), id);
        t->Release();
    });
    // Off for the connection: another empty table gets nothing.
    in_transaction([&](Connection *c) {
        opt_set(&c->options, OPT_COLLECT_STATISTICS_ON_DML_UPDATES, 0);
        TableDef *t = make_table(c, "quiet");
        ASSERT_NE(t, nullptr);
        insert(t, rows_of(100, 10), nullptr);
        EXPECT_FALSE(has_histogram(column(t, "n"))) << "collection is off";
        EXPECT_FALSE(has_histogram(column(t, "s")));
        opt_set(&c->options, OPT_COLLECT_STATISTICS_ON_DML_UPDATES, 1);
        t->Release();
    });
}

TEST_F(WriterStatistics, InsertsDeletesAndUpdatesOfALargeTableMergeIntoItsHistograms) {
    Oracle o;
    in_transaction([&](Connection *c) {
        TableDef *t = make_table(c, "large");
        ASSERT_NE(t, nullptr);
        a_column_def *n = column(t, "n"), *s = column(t, "s"), *m = column(t, "m");
        // 1000 rows, n = i % 20 (5% each): built at the end.
        insert(t, rows_of(1000, 20), &o);
        ASSERT_TRUE(has_histogram(n));
        ASSERT_TRUE(has_histogram(s));
        // A column without a histogram stays without one after 100 more.
        stats_drop_statistics(c, "DBA", "large", {"m"}, false);
        EXPECT_FALSE(err_pending()) << err_current_index();
        ASSERT_FALSE(has_histogram(m));

        // 100 rows of n = 50: merged (1100 rows, 50 holds 100 / 1100). The
        // values 0..19 lie in the histogram's entries as its builder cut
        // them (single values or ranges): ranges over them are compared.
        std::vector<Row> extra;
        for (int i = 0; i < 100; ++i) extra.push_back({50, "word50", 5000 + i});
        insert(t, extra, &o);
        EXPECT_FALSE(has_histogram(m)) << "100 / 1000 is not above 0.5";
        EXPECT_NEAR(estimate(n, 50), o.fraction("n = 50"), 0.02);
        EXPECT_NEAR(estimate(s, "word50"), o.fraction("s = 'word50'"), 0.02);
        EXPECT_NEAR(estimate(n, 50, 4), o.fraction("n < 50"), 0.02) << "the others scaled to the new row count";
        EXPECT_NEAR(estimate(n, 14, 6), o.fraction("n <= 14"), 0.02);

        // DELETE of every n = 3 row (50): taken out.
        EXPECT_EQ(change(t, 3, -1, &o), 50);
        EXPECT_NEAR(estimate(n, 14, 6), o.fraction("n <= 14"), 0.02);
        EXPECT_NEAR(estimate(n, 50, 4), o.fraction("n < 50"), 0.02);
        EXPECT_NEAR(estimate(n, 50), o.fraction("n = 50"), 0.02);

        // A DELETE of 4 rows merges nothing: n = 5 keeps its estimate.
        const double before = estimate(n, 14, 6);
        EXPECT_EQ(change(t, 5, -1, nullptr, 4), 4);
        EXPECT_EQ(estimate(n, 14, 6), before) << "fewer than 5 rows: no merge";
        o.exec("DELETE FROM t WHERE rowid IN (SELECT rowid FROM t WHERE n = 5 LIMIT 4)");

        // UPDATE of every n = 7 row to n = 70: rows move between values.
        EXPECT_EQ(change(t, 7, 70, &o), 50);
        EXPECT_NEAR(estimate(n, 70), o.fraction("n = 70"), 0.02);
        EXPECT_NEAR(estimate(n, 14, 6), o.fraction("n <= 14"), 0.02);
        EXPECT_NEAR(estimate(n, 60, 1), o.fraction("n > 60"), 0.02);
        // An UPDATE giving m its own value in every row changes nothing
        // for m (no histogram comes of it) while n moves.
        EXPECT_EQ(change(t, 8, 80, &o), 50);
        EXPECT_FALSE(has_histogram(m)) << "every row kept m: nothing to build from";
        EXPECT_NEAR(estimate(n, 80), o.fraction("n = 80"), 0.02);
        EXPECT_NEAR(estimate(n, 60, 1), o.fraction("n > 60"), 0.02);
        EXPECT_NEAR(estimate(n, 14, 6), o.fraction("n <= 14"), 0.02);
        t->Release();
    });
}

// Real threads on workers: two writers inserting statements of 60 rows
// into one table (each statement's end merging into the histograms of its
// columns), two estimators on the same columns, idle passes unloading
// what is unused and a dropper dropping n's statistics: every estimate
// lies in [0, 1] (or is -1), every histogram met keeps its invariants, all
// of them end, and the holders' locks are free at the end.
TEST_F(WriterStatistics, WritersEstimatorsIdlePassesAndDropsTogether) {
    uint32_t id = 0;
    in_transaction([&](Connection *c) {
        TableDef *t = make_table(c, "busy");
        ASSERT_NE(t, nullptr);
        id = t->table_id;
        insert(t, rows_of(200, 10), nullptr);
        t->Release();
    });
    ASSERT_NE(id, 0u);
    std::atomic<int> bad{0}, writers_left{2};
    auto check = [&](a_column_def *col) {
        a_column_stats &st = col->stats;
        tsk_rwlock_shared(&st.lock);
        if (auto *h = dynamic_cast<NormalHistogram *>(static_cast<IHistogram *>(st.histogram))) {
            if (h->count() > h->capacity()) ++bad;
            for (uint16_t i = 0; i < h->count(); ++i) {
                if (!(h->frequency(i) >= 0.0f && h->frequency(i) <= 1.0f)) ++bad;
                if (i > 0 && h->boundary(i) < h->boundary(i - 1)) ++bad;
            }
        }
        tsk_rwlock_release(&st.lock);
    };
    auto body = [&](int role) {
        in_transaction([&](Connection *c) {
            TableDef *t = cat_find_table(db, id, 0x20000, true, false);
            if (t == nullptr) {
                ++bad;
                return;
            }
            a_column_def *n = column(t, "n"), *s = column(t, "s");
            for (int k = 0; k < 40 && !bad.load(); ++k) {
                switch (role) {
                case 0:
                case 1:
                    insert(t, rows_of(60, 10 + role * 7 + k % 5, k * 60), nullptr);
                    break;
                case 2:
                case 3:
                    for (int v = 0; v < 20 && writers_left.load() > 0; ++v) {
                        const double e = role == 2 ? estimate(n, v, uint8_t(1 + v % 6)) : estimate(s, "word3");
                        if (!(e == -1.0 || (e >= 0.0 && e <= 1.0))) ++bad;
                    }
                    check(n);
                    break;
                case 4:
                    cm()->FlushAllStatistics(true);
                    break;
                case 5:
                    if (k % 4 == 1) cm()->DropColumnStatistics(*stats_column(n), k % 8 == 1);
                    // The statement: DBA authority, the exclusive section
                    // beside the writers, both columns' rows deleted.
                    if (k % 4 == 3) stats_drop_statistics(c, "DBA", "busy", {"n", "s"}, false);
                    break;
                }
                if (err_pending()) err_clear();
                tsk_current()->Yield();
            }
            if (role < 2) --writers_left;
            t->Release();
        });
    };
    std::vector<std::thread> threads;
    for (int role = 0; role < 6; ++role) threads.emplace_back(body, role);
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    in_transaction([&](Connection *) {
        TableDef *t = cat_find_table(db, id, 0x20000, true, false);
        ASSERT_NE(t, nullptr);
        for (a_column_def *col = t->columns; col; col = col->next) {
            EXPECT_EQ(tsk_rwlock_state(&col->stats.lock), RW_FREE) << col->column_id();
            if (col->stats.histogram) {
                EXPECT_EQ(col->stats.histogram->References(), 1) << "only the holder's reference is left";
            }
        }
        t->Release();
    });
}

}  // namespace
