// Statistics over the catalog's real columns in a running database: a
// column definition answers the frequency table and the estimators through
// its statistics view (kind, type, string-histogram choice, step); the
// histogram merged from inserted rows answers the estimate built-ins'
// service; ALTER, DROP and LOAD STATISTICS, ov_flush_statistics and
// ov_get_histogram refuse a user without DBA authority (the listing: a
// user who may not read the table) and change nothing then; as DBA the
// flush writes the ISYSCOLSTAT row, the listing gives the steps (warning
// 743 for a string column), ALTER clears the statistics bit and marks the
// column and table changed, DROP deletes the row. The estimate built-ins'
// factory answers over a real column's histogram: percentages and source
// names, -1090 for a value that does not fold, -156 for a bad operator, no
// node for a first argument that is no column. The exchange costs of a
// statement come from the connection's tuning parameters.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/builtins/builtin_registry.h"
#include "engine/builtins/estimate_builtins.h"
#include "engine/build/dfe_factory.h"
#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_support.h"
#include "engine/catalog/id_counters.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/tuning.h"
#include "engine/ddl/catalog_init.h"
#include "engine/ddl/new_catalog.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_meta.h"
#include "engine/request/conn_settings.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/stats/catalog_column.h"
#include "engine/stats/cost_model.h"
#include "engine/stats/disk_model.h"
#include "engine/stats/est_source.h"
#include "engine/stats/estimate_service.h"
#include "engine/stats/stats_builder.h"
#include "engine/stats/stats_statements.h"
#include "engine/txn/table_lock.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/txn/version_manager.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/colstat_store/colstat_support.h"
#include "tests/engine/database_life/dba_session.h"
#include "tests/engine/database_life/life_support.h"
#include "utils/tasking/task.h"

namespace {

using namespace life_test;
using namespace colstat_test;

struct Steps final : IHistStepSink {
    std::vector<a_hist_step_row> rows;
    void Row(const a_hist_step_row &r) override { rows.push_back(r); }
};

class CatalogStatistics : public CreatedDatabaseTest {
protected:
    CatalogStatistics() : CreatedDatabaseTest("catalog statistics", "cs.odb", "catstats") {}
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
    // Runs the body as alice (no DBA authority), then as DBA again.
    static void as_alice(Connection *c, const std::function<void()> &body) {
        c->user = "alice";
        c->user_id = 3;
        body();
        c->user = "DBA";
        c->user_id = 1;
    }
};

// Stores rows whose first column takes the values (the others NULL).
void store_rows(TableDef *def, const std::vector<int> &values) {
    for (int x : values) {
        a_catalog_cursor *cur = catcur_create(def, 0);
        catcur_set_column_int(cur, 0, x);
        for (uint32_t k = 1; k < def->column_count; ++k) catcur_set_column_null(cur, k);
        ASSERT_EQ(catcur_insert_row(cur, 0, 0), 1) << err_current_index();
        catcur_free(cur);
    }
}

std::vector<int> cycle(int rows, int period) {
    std::vector<int> v;
    for (int i = 0; i < rows; ++i) v.push_back(i % period);
    return v;
}

// A discrete description of the values 1, 2 and 3 (0.2, 0.3, 0.5 of the
// rows).
a_hist_description three_values() {
    a_hist_description d;
    d.format = HIST_FORMAT_NEW | HIST_KIND_DISCRETE;
    d.capacity = d.count = 4;
    const double bounds[4] = {1, 1, 2, 3};
    const float freqs[4] = {0, 0.2f, 0.3f, 0.5f};
    d.step_values.assign(reinterpret_cast<const char *>(bounds), sizeof bounds);
    d.frequencies.assign(reinterpret_cast<const char *>(freqs), sizeof freqs);
    return d;
}

bool has_row(uint32_t table_id, uint32_t column_id) {
    a_catalog_cursor *r = find_row(table_id, column_id);
    if (r) catcur_free(r);
    return r != nullptr;
}

}  // namespace

TEST_F(CatalogStatistics, RealColumnsAnswerTheEstimatorsAndTheStatementsCheckAuthority) {
    uint32_t table_id = 0;
    in_transaction([&](Connection *c) {
        int status = 0;
        TableDef *def = ddl_create_table(c, "facts", 1, {{"n", 5, 0, true}, {"s", 15, 40, true}}, &status);
        ASSERT_NE(def, nullptr) << status;
        table_id = def->table_id;
        // The rows the inserts below tell the histogram of.
        store_rows(def, cycle(100, 10));
        def->Release();
        TableDef *users = cat_catalog_table(db, CATID_ISYSUSER);
        a_catalog_cursor *u = catcur_create(users, 0);
        const uint64_t object_id = cat_alloc_object_id(db, OBJECT_KIND_USER, 1);
        catcur_set_column_data(u, SYSUSER_USER_ID, 3);
        catcur_set_column_bigint(u, SYSUSER_OBJECT_ID, uint32_t(object_id), uint32_t(object_id >> 32));
        catcur_set_column_string(u, SYSUSER_USER_NAME, "alice");
        catcur_set_column_null(u, SYSUSER_PASSWORD);
        EXPECT_NE(catcur_insert_row(u, ddl_catalog_row_log(db), 0), 0) << err_current_index();
        catcur_free(u);
        users->Release();
    });
    in_transaction([&](Connection *c) {
        TableDef *t = cat_find_table(db, table_id, 0x20000, true, false);
        ASSERT_NE(t, nullptr);
        a_column_def *n = nullptr, *s = nullptr;
        ASSERT_EQ(t->FindColumnByName("n", &n), 1);
        ASSERT_EQ(t->FindColumnByName("s", &s), 1);
        CatalogStatsColumn *cn = stats_column(n), *cs = stats_column(s);
        ASSERT_NE(cn, nullptr);
        EXPECT_EQ(stats_column(n), cn) << "one view a column";
        EXPECT_EQ(cn->TableId(), table_id);
        EXPECT_EQ(cn->TableKind(), 1);
        EXPECT_TRUE(cn->DomainAllowsStatistics());
        EXPECT_TRUE(cn->CollectsStatistics()) << "set when the column is made";
        EXPECT_TRUE(cn->DatabaseStarted());
        EXPECT_FALSE(cm()->UsesStringHistogram(*cn));
        EXPECT_TRUE(cm()->UsesStringHistogram(*cs)) << "a varchar(40) keeps a string histogram";
        EXPECT_EQ(cn->StepEpsilon(), 1.0);
        EXPECT_EQ(cn->Table(), cs->Table()) << "the columns of one table share its view";
        EXPECT_STREQ(cn->DatabaseName(), db->Name());

        // 100 rows inserted: n = i % 10 (10 each), the histogram is made.
        HistRandom rnd(5);
        std::unique_ptr<Histogram> b(cm()->freq_table()->NewBuilder(*cn, true));
        ASSERT_NE(b, nullptr);
        for (int i = 0; i < 100; ++i) b->Add(a_hist_key::of(i % 10, 1));
        cm()->ApplyInserts(*cn, b.get(), 100, 0);
        ASSERT_NE(n->stats.histogram, nullptr);
        StatsEstimateService service(cm()->freq_table());
        a_estimate_record r;
        a_value v;
        val_init(v);
        val_set_int64(v, 5, 3, nullptr);
        service.EstimateSelectivity(StatsEstimateService::handle(cn), 2, &v, r);
        EXPECT_NEAR(r.selectivity, 0.1, 0.02) << "n = 3 through the real column";
        val_release(v);

        // Refused without DBA authority (or, listing, the right to read).
        as_alice(c, [&] {
            const struct {
                const char *what;
                std::function<void()> call;
            } refused[] = {
                {"ALTER", [&] { stats_alter_statistics(c, "DBA", "facts", {"n"}, false); }},
                {"DROP", [&] { stats_drop_statistics(c, "DBA", "facts", {}, false); }},
                {"LOAD", [&] { stats_load_statistics(c, "DBA", "facts", "n", a_hist_description()); }},
                {"flush", [&] { ov_flush_statistics(c); }},
                {"listing", [&] {
                     Steps steps;
                     ov_get_histogram(c, "DBA", "facts", "n", steps);
                     EXPECT_TRUE(steps.rows.empty());
                 }},
            };
            for (const auto &k : refused) {
                k.call();
                EXPECT_EQ(err_current_index(), ERR_PERMISSION) << k.what;
                err_clear();
            }
        });
        EXPECT_TRUE(cn->CollectsStatistics());
        EXPECT_NE(n->stats.histogram, nullptr);
        EXPECT_FALSE(has_row(table_id, n->column_id())) << "nothing written for alice";

        // As DBA: the flush writes the row, the listing gives the steps.
        ov_flush_statistics(c);
        EXPECT_FALSE(err_pending()) << err_current_index();
        EXPECT_TRUE(has_row(table_id, n->column_id()));
        EXPECT_FALSE(n->stats.Flags() & STATS_CHANGED);
        Steps steps;
        ov_get_histogram(c, "DBA", "facts", "n", steps);
        EXPECT_FALSE(err_pending());
        EXPECT_FALSE(steps.rows.empty());
        Steps none;
        ov_get_histogram(c, "DBA", "facts", "s", none);
        EXPECT_EQ(err_current_index(), STATS_WARN_STRING_HISTOGRAM);
        EXPECT_TRUE(none.rows.empty());
        err_clear();
        ov_get_histogram(c, "DBA", "facts", "nosuch", none);
        EXPECT_EQ(err_current_index(), STATS_ERR_UNKNOWN_COLUMN);
        err_clear();

        // ALTER STATISTICS: the bit, the column's and the table's marks.
        t->flags_d &= uint8_t(~TAB_D_STATS_CHANGED);
        stats_alter_statistics(c, "DBA", "facts", {"n"}, false);
        EXPECT_FALSE(err_pending());
        EXPECT_FALSE(cn->CollectsStatistics());
        EXPECT_TRUE(cs->CollectsStatistics()) << "only the listed column";
        EXPECT_TRUE(n->flags_b & COL_B_STATS_CHANGED);
        EXPECT_TRUE(t->flags_d & TAB_D_STATS_CHANGED);
        stats_alter_statistics(c, "DBA", "facts", {}, true);
        EXPECT_TRUE(cn->CollectsStatistics());

        // DROP STATISTICS deletes the row and the histogram.
        stats_drop_statistics(c, "DBA", "facts", {"n"}, false);
        EXPECT_FALSE(err_pending()) << err_current_index();
        EXPECT_FALSE(has_row(table_id, n->column_id()));
        EXPECT_EQ(n->stats.histogram, nullptr);
        // LOAD STATISTICS: a discrete description of three values installs
        // and answers; one whose step values have the wrong length fails.
        const a_hist_description d = three_values();
        stats_load_statistics(c, "DBA", "facts", "n", d);
        EXPECT_FALSE(err_pending()) << err_current_index();
        a_estimate_record r2;
        val_init(v);
        val_set_int64(v, 5, 2, nullptr);
        service.EstimateSelectivity(StatsEstimateService::handle(cn), 2, &v, r2);
        val_release(v);
        EXPECT_NEAR(r2.selectivity, 0.3, 1e-6);
        a_hist_description bad = d;
        bad.step_values.resize(bad.step_values.size() - 1);
        stats_load_statistics(c, "DBA", "facts", "n", bad);
        EXPECT_EQ(err_current_index(), 386) << "SQLCODE -735";
        err_clear();
        t->Release();
    });
}

// A database started read-only ignores LOAD STATISTICS: no histogram is
// installed and no row written, and the statement leaves no error.
TEST_F(CatalogStatistics, AReadOnlyDatabaseTakesNoLoadedStatistics) {
    in_transaction([&](Connection *c) {
        int status = 0;
        TableDef *def = ddl_create_table(c, "kept", 1, {{"n", 5, 0, true}}, &status);
        ASSERT_NE(def, nullptr) << status;
        store_rows(def, cycle(50, 5));
        def->Release();
    });
    ASSERT_EQ(db->Stop(0, 0), DB_START_OK);
    db->Release();
    db = nullptr;
    DbStartSwitches read_only;
    read_only.read_only = true;
    ASSERT_EQ(db_start("catstats", path.c_str(), read_only, "NO", DB_RUN_NORMAL, &db), DB_START_OK);
    ASSERT_TRUE(db->IsReadOnly());
    in_transaction([&](Connection *c) {
        const a_hist_description d = three_values();
        TableDef *t = nullptr;
        cat_catalog_services(db)->FindTableByName("DBA", "kept", &t, true, true);
        ASSERT_NE(t, nullptr);
        a_column_def *n = nullptr;
        ASSERT_EQ(t->FindColumnByName("n", &n), 1);
        EXPECT_TRUE(stats_column(n)->LoadStatisticsSuppressed());
        stats_load_statistics(c, "DBA", "kept", "n", d);
        EXPECT_FALSE(err_pending()) << err_current_index();
        EXPECT_EQ(n->stats.histogram, nullptr);
        EXPECT_FALSE(has_row(t->table_id, n->column_id()));
        EXPECT_EQ(cm()->freq_table()->DefaultSelectivity(*stats_column(n)), 0.5);
        t->Release();
    });
}

TEST_F(CatalogStatistics, ExchangeCostsComeFromTheTuningParameters) {
    in_transaction([&](Connection *c) {
        IOCostModel m(db);
        m.ReadExchangeCosts(c);
        EXPECT_EQ(m.exchangeStartupCost, 5000u);
        EXPECT_EQ(m.exchangeRowCost, 2u);
        a_tuning_store *store = conn_internal_options(c);
        a_tuning_entry *start = tuning_find_or_add(store, "exchange_startup_cost");
        start->kind = TUNING_INTEGER;
        start->integer = 800;
        a_tuning_entry *row = tuning_find_or_add(store, "exchange_row_cost");
        row->kind = TUNING_INTEGER;
        row->integer = -4;
        IOCostModel t(db);
        t.ReadExchangeCosts(c);
        EXPECT_EQ(t.exchangeStartupCost, 800u);
        EXPECT_EQ(t.exchangeRowCost, 2u) << "below 0: the default";
        tuning_clear(store);
    });
}

TEST_F(CatalogStatistics, TheEstimateFactoryAnswersOverARealColumn) {
    uint32_t table_id = 0;
    in_transaction([&](Connection *c) {
        int status = 0;
        TableDef *def = ddl_create_table(c, "marks", 1, {{"n", 5, 0, true}, {"m", 5, 0, true}}, &status);
        ASSERT_NE(def, nullptr) << status;
        table_id = def->table_id;
        store_rows(def, cycle(1000, 20));
        def->Release();
    });
    in_transaction([&](Connection *c) {
        TableDef *t = cat_find_table(db, table_id, 0x20000, true, false);
        ASSERT_NE(t, nullptr);
        a_column_def *n = nullptr, *m = nullptr;
        ASSERT_EQ(t->FindColumnByName("n", &n), 1);
        ASSERT_EQ(t->FindColumnByName("m", &m), 1);
        // 1000 rows: n = i % 20 (5% each).
        CatalogStatsColumn *cn = stats_column(n);
        std::unique_ptr<Histogram> b(cm()->freq_table()->NewBuilder(*cn, true));
        for (int i = 0; i < 1000; ++i) b->Add(a_hist_key::of(i % 20, 1));
        cm()->ApplyInserts(*cn, b.get(), 1000, 0);
        ASSERT_NE(n->stats.histogram, nullptr);

        enum Expect { PERCENT, TEXT, NULL_CONST, NO_NODE };
        const struct {
            int id;
            const char *value;  // an integer, "m" for the other column, none
            const char *op;     // none: absent
            Expect expect;
            double percent;     // or the error entry for NO_NODE / NULL_CONST
            const char *text;
        } cases[] = {
            {BLT_ID_ESTIMATE, "3", nullptr, PERCENT, 5.0, nullptr},
            {BLT_ID_ESTIMATE, "9", "<", PERCENT, 45.0, nullptr},
            {BLT_ID_ESTIMATE, "9", ">=", PERCENT, 55.0, nullptr},
            {BLT_ID_ESTIMATE, nullptr, ">", PERCENT, 0.0, nullptr},
            {BLT_ID_ESTIMATE_SOURCE, "3", nullptr, TEXT, 0, "Statistics"},
            {BLT_ID_INDEX_ESTIMATE, "3", nullptr, NULL_CONST, 0, nullptr},
            {BLT_ID_ESTIMATE, "m", nullptr, NO_NODE, BLT_ERR_NOT_CONSTANT, "2"},
            {BLT_ID_ESTIMATE, "3", "~", NULL_CONST, BLT_ERR_BAD_OPERATOR, "~"},
        };
        const a_dfe_meta *meta0 = blt_find_by_id(BLT_ID_ESTIMATE);
        ASSERT_NE(meta0, nullptr);
        ASSERT_NE(meta0->factory, nullptr) << "the registry gives the estimate built-ins their factory";
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(blt_builtin_name(k.id)) + "(n, " + (k.value ? k.value : "-") + ", " +
                         (k.op ? k.op : "-") + ")");
            Build build(c);
            const a_dfe_meta *meta = blt_find_by_id(k.id);
            ASSERT_NE(meta, nullptr);
            dfe_Base *args[4] = {build.builder.FinishNode(dfe_FieldRead::Create(build.heap, n, nullptr, nullptr)),
                                 nullptr, nullptr, nullptr};
            int slot = 1;
            a_value v;
            val_init(v);
            if (k.value && std::string(k.value) == "m") {
                args[slot++] = build.builder.FinishNode(dfe_FieldRead::Create(build.heap, m, nullptr, nullptr));
            } else if (k.value) {
                val_set_int64(v, 5, atoi(k.value), nullptr);
                args[slot++] = build.builder.BuildConstant(v);
            } else if (k.op) {
                args[slot++] = build.builder.BuildNull();
            }
            if (k.op) args[slot++] = build.builder.BuildStringConstant(k.op);
            dfe_Base *node = meta->factory->BuildFromArgsAndFinish(&build.builder, meta, nullptr, args);
            a_value out;
            val_init(out);
            switch (k.expect) {
            case PERCENT: {
                EXPECT_FALSE(err_pending()) << err_current_index();
                ASSERT_NE(node, nullptr);
                ASSERT_TRUE(node->GetKnownValue(out));
                EXPECT_EQ(val_class_of_domain(out.domain), 10) << "a float constant";
                float f;
                memcpy(&f, &out.word0, 4);
                EXPECT_NEAR(f, k.percent, 1.0);
                break;
            }
            case TEXT:
                EXPECT_FALSE(err_pending()) << err_current_index();
                ASSERT_NE(node, nullptr);
                ASSERT_TRUE(node->GetKnownValue(out));
                EXPECT_STREQ(val_get_cstr(out), k.text);
                break;
            case NULL_CONST:
                EXPECT_EQ(err_pending() ? err_current_index() : 0, int(k.percent));
                ASSERT_NE(node, nullptr);
                ASSERT_TRUE(node->GetKnownValue(out));
                EXPECT_TRUE(out.null);
                break;
            case NO_NODE:
                EXPECT_EQ(node, nullptr);
                EXPECT_EQ(err_current_index(), int(k.percent));
                if (k.text) {
                    EXPECT_STREQ(req_error_param(c->GetErrorParameters(), 1), k.text);
                }
                break;
            }
            val_release(out);
            val_release(v);
            err_clear();
        }
        // A first argument that is no column reference builds nothing.
        {
            Build build(c);
            a_value v;
            val_init(v);
            val_set_int64(v, 5, 3, nullptr);
            dfe_Base *args[4] = {build.builder.BuildConstant(v), nullptr, nullptr, nullptr};
            EXPECT_EQ(meta0->factory->BuildFromArgsAndFinish(&build.builder, meta0, nullptr, args), nullptr);
            EXPECT_FALSE(err_pending());
            val_release(v);
        }
        t->Release();
    });
}

// CREATE STATISTICS over a table's stored rows: refused without DBA
// authority; as DBA one scan builds a numeric and a string histogram and
// writes their rows; the estimates through the built-ins' service lie
// within the histograms' error of the fractions the rows have.
TEST_F(CatalogStatistics, CreateStatisticsScansTheStoredRows) {
    uint32_t table_id = 0;
    const int kRows = 1000;
    in_transaction([&](Connection *c) {
        int status = 0;
        TableDef *def = ddl_create_table(c, "scanned", 1, {{"n", 5, 0, true}, {"s", 15, 40, true}}, &status);
        ASSERT_NE(def, nullptr) << status;
        table_id = def->table_id;
        // n: i % 20, NULL every 50th row; s: one of 8 words, the first half
        // of the rows taking "word-0".
        for (int i = 0; i < kRows; ++i) {
            a_catalog_cursor *cur = catcur_create(def, 0);
            if (i % 50 == 0)
                catcur_set_column_null(cur, 0);
            else
                catcur_set_column_int(cur, 0, i % 20);
            const std::string w = "word-" + std::to_string(i < kRows / 2 ? 0 : i % 8);
            catcur_set_column_string(cur, 1, w.c_str());
            ASSERT_EQ(catcur_insert_row(cur, 0, 0), 1) << err_current_index();
            catcur_free(cur);
        }
        def->Release();
        TableDef *users = cat_catalog_table(db, CATID_ISYSUSER);
        a_catalog_cursor *u = catcur_create(users, 0);
        const uint64_t object_id = cat_alloc_object_id(db, OBJECT_KIND_USER, 1);
        catcur_set_column_data(u, SYSUSER_USER_ID, 3);
        catcur_set_column_bigint(u, SYSUSER_OBJECT_ID, uint32_t(object_id), uint32_t(object_id >> 32));
        catcur_set_column_string(u, SYSUSER_USER_NAME, "alice");
        catcur_set_column_null(u, SYSUSER_PASSWORD);
        EXPECT_NE(catcur_insert_row(u, ddl_catalog_row_log(db), 0), 0) << err_current_index();
        catcur_free(u);
        users->Release();
    });
    in_transaction([&](Connection *c) {
        TableDef *t = cat_find_table(db, table_id, 0x20000, true, false);
        ASSERT_NE(t, nullptr);
        a_column_def *n = nullptr, *s = nullptr;
        ASSERT_EQ(t->FindColumnByName("n", &n), 1);
        ASSERT_EQ(t->FindColumnByName("s", &s), 1);
        as_alice(c, [&] {
            stats_create_statistics(c, "DBA", "scanned", {}, -1);
            EXPECT_EQ(err_current_index(), ERR_PERMISSION);
            err_clear();
        });
        EXPECT_EQ(n->stats.histogram, nullptr);
        EXPECT_FALSE(has_row(table_id, n->column_id()));
        stats_create_statistics(c, "DBA", "scanned", {}, -1);
        ASSERT_FALSE(err_pending()) << err_current_index();
        EXPECT_TRUE(has_row(table_id, n->column_id()));
        EXPECT_TRUE(has_row(table_id, s->column_id()));
        StatsEstimateService service(cm()->freq_table());
        // The exact fractions of the rows made above.
        auto exact_n = [&](int op, int x) {
            int k = 0;
            for (int i = 0; i < kRows; ++i) {
                if (i % 50 == 0) continue;
                const int v = i % 20;
                k += op == 2 ? v == x : op == 4 ? v < x : v >= x;
            }
            return double(k) / kRows;
        };
        auto exact_s = [&](int w) {
            int k = 0;
            for (int i = 0; i < kRows; ++i) k += (i < kRows / 2 ? 0 : i % 8) == w;
            return double(k) / kRows;
        };
        const struct {
            bool string;
            int op, x;
            double bound;
        } cases[] = {
            {false, 2, 3, 0.02}, {false, 2, 0, 0.02}, {false, 4, 9, 0.08}, {false, 3, 15, 0.08},
            {true, 2, 0, 0.02},  {true, 2, 3, 0.02},  {true, 2, 7, 0.02},
        };
        for (const auto &k : cases) {
            a_value v;
            val_init(v);
            double exact;
            CatalogStatsColumn *col = stats_column(k.string ? s : n);
            if (k.string) {
                const std::string w = "word-" + std::to_string(k.x);
                val_set_cstring(v, nullptr, w.c_str(), 15);
                exact = exact_s(k.x);
            } else {
                val_set_int64(v, 5, k.x, nullptr);
                exact = exact_n(k.op, k.x);
            }
            a_estimate_record r;
            service.EstimateSelectivity(StatsEstimateService::handle(col), uint8_t(k.op), &v, r);
            EXPECT_NEAR(r.selectivity, exact, k.bound) << (k.string ? "s" : "n") << " op " << k.op << " " << k.x;
            EXPECT_STREQ(estimate_source_name(r.source), "Statistics");
            val_release(v);
        }
        // The connection's switch "yield_during_create_stats": the build
        // lets its task yield once (its dispatch time is stamped), and
        // builds the same; without the switch it does not yield.
        Task *task = tsk_current();
        ASSERT_NE(task, nullptr);
        auto n_equals_3 = [&] {
            a_value v;
            val_init(v);
            val_set_int64(v, 5, 3, nullptr);
            a_estimate_record r;
            service.EstimateSelectivity(StatsEstimateService::handle(stats_column(n)), 2, &v, r);
            val_release(v);
            return r.selectivity;
        };
        const double before = n_equals_3();
        task->last_dispatch = 0;
        stats_create_statistics(c, "DBA", "scanned", {"n"}, -1);
        EXPECT_EQ(task->last_dispatch, 0u) << "no yield without the switch";
        a_tuning_entry *e = tuning_find_or_add(conn_internal_options(c), "yield_during_create_stats");
        e->kind = TUNING_SWITCH;
        stats_create_statistics(c, "DBA", "scanned", {"n"}, -1);
        ASSERT_FALSE(err_pending()) << err_current_index();
        EXPECT_NE(task->last_dispatch, 0u) << "the build yielded";
        EXPECT_NEAR(n_equals_3(), before, 0.02);
        tuning_remove(conn_internal_options(c), "yield_during_create_stats");
        t->Release();
    });
}
