// Table figures: the fixed answers of tables without storage, the scaled
// page count, the row width, the statistics override; row counts that
// follow random inserts and deletes (SQLite counting the same rows), the
// counters' saved copy and restore, and the save of the counters into the
// table's ISYSTAB row from which a new definition of the table reads the
// same counts and the same rows; the autoincrement refresh; the staleness
// of materialized views and their state in ISYSVIEW.
#include <sqlite3.h>

#include <random>

#include "engine/catalog/mv_state.h"
#include "engine/catalog/table_stats.h"
#include "engine/server/debug_flags.h"
#include "engine/request/connection.h"
#include "engine/store/page_bitmap.h"
#include "engine/table/table_layout.h"
#include "tests/engine/catalog_services/catalog_fixture.h"
#include "tests/support/captured_output.h"

namespace {

using catalog_test::CatalogTables;

// Definitions built here are not published, so each test that uses bare ends by calling DeleteThis
// on them itself. Tables made by make_published take another route and are not deleted by the
// tests.
class TableStats : public CatalogTables {
protected:
    // The object id is derived from the table id, 300 giving 9300 and 301 giving 9301. Two tables
    // of one test therefore need different ids, because the statistics override is keyed by object
    // id.
    TableDef *bare(uint32_t type, uint32_t server, bool with_layout, uint32_t id = 300) {
        TableDef *t = cat_table_new(db, 0, type, server, with_layout);
        t->table_id = id;
        t->object_id = 9000 + id;
        return t;
    }
};

// Each row pairs a table type, a server type and the presence of a layout with the figures
// expected. Only the local base table without a layout counts 0 rows and 0 pages; the other rows
// answer 100 and 1000. The or-default figure is separate: a local view gives 100 with a layout but
// 0 without one, although its row count is 100 both times.
TEST_F(TableStats, FixedFiguresOfTablesWithoutStorage) {
    struct a_case {
        uint32_t type, server;
        bool layout;
        double rows_or_default;
        uint64_t row_count;
        float pages;
    } cases[] = {
        {TABLE_TYPE_VIEW, SERVER_TYPE_LOCAL, true, 100.0, 100, 1000.0f},
        {TABLE_TYPE_VIEW, SERVER_TYPE_PROXY, true, 100.0, 100, 1000.0f},
        {TABLE_TYPE_VIEW, SERVER_TYPE_LOCAL, false, 0.0, 100, 1000.0f},
        {TABLE_TYPE_BASE, SERVER_TYPE_PROXY, false, 100.0, 100, 1000.0f},
        {TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, false, 0.0, 0, 0.0f},
        {TABLE_TYPE_RESULT, SERVER_TYPE_LOCAL, false, 100.0, 100, 1000.0f},
        {TABLE_TYPE_BASE_MODE2, SERVER_TYPE_LOCAL, false, 0.0, 100, 1000.0f},
    };
    for (const a_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " server " << c.server);
        TableDef *t = bare(c.type, c.server, c.layout);
        EXPECT_EQ(t->RowCount(), c.row_count);
        EXPECT_EQ(t->RowCountMark(), c.row_count);
        EXPECT_FLOAT_EQ(t->TablePageCount(), c.pages);
        EXPECT_DOUBLE_EQ(cat_table_rows_or_default(t), c.rows_or_default);
        EXPECT_DOUBLE_EQ(cat_table_mark_or_default(t), c.rows_or_default);
        // A view with a layout may or may not count as having storage, so the estimates are
        // compared only when the predicate itself says there is none. They then fall back to 100
        // rows and 1 extension page.
        if (!cat_table_has_storage(t)) {
            EXPECT_DOUBLE_EQ(cat_table_row_estimate(t), 100.0);
            EXPECT_FLOAT_EQ(cat_table_ext_page_estimate(t), 1.0f);
        }
        // A table on a remote server has no pages in the local cache, so its scaled count is 0
        // even while TablePageCount reports 1000.
        if (c.server != SERVER_TYPE_LOCAL) {
            EXPECT_EQ(t->ScaledPageCount(), 0u);
        }
        t->DeleteThis();
    }
}

// A count with the top bit set turns negative if it passes through a signed 64-bit integer on its
// way to double. The value is 2^63 + 4096; doubles of that size are 2048 apart, so it converts
// exactly and the equality check needs no rounding allowance.
TEST_F(TableStats, RowCountAboveTwoToTheSixtyThirdIsAPositiveEstimate) {
    TableDef *t = bare(TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, true);
    ASSERT_NE(t->layout, nullptr);
    const uint64_t big = (uint64_t(1) << 63) + 4096;
    t->layout->SetRowCount(big);
    EXPECT_EQ(t->RowCount(), big);
    EXPECT_GT(cat_table_row_estimate(t), 9.2e18);
    EXPECT_DOUBLE_EQ(cat_table_row_estimate(t), double(big));
    t->DeleteThis();
}

// Two limits are at work: cached pages are cut to the table's page count first, then multiplied by
// running / base, itself cut to 1. With 50 cached and 40 in the table, a ratio of 0.5 gives 20;
// scaling before cutting would give 25.
TEST_F(TableStats, ScaledPageCountCapsTheCacheRatio) {
    TableDef *t = bare(TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, true);
    t->layout->main.page_count = 40;
    DbTableCacheCounter counter;
    counter.pages_cached.store(50);
    // The counter and the cold-start record below are locals of this test, lent by pointer to
    // longer-lived objects. Both pointers are set back to null at the end so that nothing reaches
    // them after the test returns.
    t->cache_counter = &counter;
    a_cold_start_counts cs;
    EXPECT_EQ(t->ScaledPageCount(), 40u);  // no cold-start record
    db->catalog.cold_start = &cs;
    // Both switches must be on for the ratio to apply. Turning only enabled_b off further down
    // gives back the unscaled 30, although running / base is still 0.5.
    cs.enabled_a = cs.enabled_b = 1;
    cs.base = 2;
    cs.running = 5;  // 2.5, capped at 1
    EXPECT_EQ(t->ScaledPageCount(), 40u);
    cs.running = 1;  // 0.5
    EXPECT_EQ(t->ScaledPageCount(), 20u);
    // Below the table's 40 pages the cached count itself is what gets scaled: 30 * 0.5 = 15.
    counter.pages_cached.store(30);
    EXPECT_EQ(t->ScaledPageCount(), 15u);
    cs.enabled_b = 0;
    EXPECT_EQ(t->ScaledPageCount(), 30u);
    // A catalog table answers its page count whatever is cached.
    t->table_id = 5;
    EXPECT_EQ(t->ScaledPageCount(), 40u);
    db->catalog.cold_start = nullptr;
    t->cache_counter = nullptr;
    t->DeleteThis();
}

// Declared width is turned into an expected width by steps. In these cases 30 counts in full, 31
// and 99 count three quarters rounded down (23 and 74), 100 and 254 count half (50 and 127), and
// 255 counts in full again. The neighbouring pairs 30/31 and 99/100 pin the edges, so a wider
// column can have a smaller figure. For domain 9 the figure depends on the precision instead.
TEST_F(TableStats, RowWidthByStorageClass) {
    struct a_case {
        uint32_t domain;
        uint16_t width;
        uint8_t precision;
        int32_t figure;
    } cases[] = {
        {15, 100, 0, 50}, {15, 99, 0, 74},  {15, 255, 0, 255}, {15, 30, 0, 30}, {14, 31, 0, 23},
        {22, 254, 0, 127}, {16, 0, 0, 255}, {23, 0, 0, 255},   {9, 0, 15, 8},   {9, 0, 24, 9},
        {9, 0, 6, 6},      {5, 0, 0, 4},    {7, 0, 0, 8},      {27, 0, 0, 8},   {3, 0, 0, 2},
    };
    for (const a_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "domain " << c.domain << " width " << c.width);
        TableDef *t = bare(TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, false);
        a_column_def *col = a_column_def::make_new(t, 1, "c", true, nullptr, c.domain);
        col->domain.length = c.width;
        col->domain.precision = c.precision;
        // The constant 9 is charged once for the row, not per column. The call also leaves its
        // result in row_width, which the next check reads directly.
        EXPECT_EQ(cat_table_row_width(t), 9 + c.figure);
        EXPECT_EQ(t->row_width, 9 + c.figure);
        t->DeleteThis();
    }
    // The figures add up over the columns.
    TableDef *t = bare(TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, false);
    a_column_def::make_new(t, 1, "a", false, nullptr, 5);
    a_column_def::make_new(t, 2, "b", true, nullptr, 15)->domain.length = 100;
    // 9 for the row, 4 for the domain 5 column and 50 for the column of width 100 make 63; that
    // one column is nullable and the other not makes no difference to the sum.
    EXPECT_EQ(cat_table_row_width(t), 9 + 4 + 50);
    t->DeleteThis();
}

// The override belongs to a connection, so the whole test runs inside a session, where the table
// figures can find it. Two switches are turned on in turn: active alone lets the cached pages
// through, and override_counts is needed as well for row and page counts.
TEST_F(TableStats, TheConnectionsOverrideAnswersFirst) {
    session([&](table_test::Session &s) {
        TableDef *t = bare(TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, true);
        TableDef *temp = bare(TABLE_TYPE_GLOBAL_TEMPORARY, SERVER_TYPE_LOCAL, true, 301);
        t->layout->SetRowCount(12);
        t->layout->main.page_count = 7;
        temp->layout->SetRowCount(3);
        s.conn->stats_override = std::make_unique<a_stats_override>();
        // A borrowed pointer: the connection owns the override, and o must not be used after the
        // reset near the end.
        a_stats_override *o = s.conn->stats_override.get();
        o->SetRowCount(t->object_id, 777);
        o->SetTablePageCount(t->object_id, 55.5f);
        o->SetCachedPages(t->object_id, 4);
        // This entry is there to be ignored. Without it, the later check that the temporary table
        // still answers 3 would prove nothing.
        o->SetRowCount(temp->object_id, 999);
        // Inactive: the layout's figures.
        EXPECT_EQ(t->RowCount(), 12u);
        o->active = true;
        // Active without the counts switch: only the cached pages.
        EXPECT_EQ(t->RowCount(), 12u);
        EXPECT_EQ(t->ScaledPageCount(), 4u);
        o->override_counts = true;
        EXPECT_EQ(t->RowCount(), 777u);
        EXPECT_EQ(t->RowCountMark(), 777u);
        EXPECT_DOUBLE_EQ(cat_table_row_estimate(t), 777.0);
        EXPECT_FLOAT_EQ(t->TablePageCount(), 55.5f);
        EXPECT_EQ(temp->RowCount(), 3u);  // temporary tables are never overridden
        // Forgetting removes the entry of one object while both switches stay on, so a table with
        // no entry falls back to its layout's 12 rows.
        o->Forget(t->object_id);
        EXPECT_EQ(t->RowCount(), 12u);
        s.conn->stats_override.reset();
        t->DeleteThis();
        temp->DeleteThis();
    });
}

// Returns -1 when the query yields no row. A failed prepare leaves st null, which sqlite3_step
// answers with an error and sqlite3_finalize accepts, so a broken statement shows up as a count no
// table can have.
int64_t sqlite_count(sqlite3 *lite) {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(lite, "SELECT count(*) FROM t", -1, &st, nullptr);
    int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

// The bytes of a page-list column of the cursor's row (empty when NULL).
std::vector<uint8_t> list_bytes(a_catalog_cursor *c, uint32_t n) {
    // The bytes are copied out of the cursor, so the result stays usable after the cursor moves or
    // is freed. The reopening test depends on this: it frees the cursor before it uses the lists.
    if (catcur_is_null(c, n)) return {};
    uint32_t length = 0;
    const uint8_t *b = catcur_get_bytes(c, n, &length);
    return std::vector<uint8_t>(b, b + length);
}

// The stages build on each other: random changes, the saved copy, the write to the catalog row,
// then a second definition made from that row. Each stage needs the counters to agree with the
// rows actually stored, so a stage that disturbs them has to put them right before the next.
TEST_F(TableStats, CountsFollowChangesAndSurviveTheCatalogRowAndAReopen) {
    session([&](table_test::Session &s) {
        sqlite3 *lite = nullptr;
        sqlite3_open(":memory:", &lite);
        sqlite3_exec(lite, "CREATE TABLE t(id INTEGER PRIMARY KEY)", nullptr, nullptr, nullptr);
        // The fixed seed makes every run perform the same inserts and deletes, so a failing batch
        // number can be reproduced.
        std::mt19937 rng(36);
        // Each live row keeps both of its handles: the id, by which SQLite deletes it, and the row
        // id, by which the table does.
        std::vector<std::pair<int32_t, a_row_id>> live;
        int32_t next_id = 1;
        for (int batch = 0; batch < 12; batch++) {
            s.begin();
            const int ops = 20 + int(rng() % 60);
            for (int i = 0; i < ops; i++) {
                // About two operations in three insert, so the table grows over the batches while
                // still seeing deletes. An empty list forces an insert, which also keeps the
                // modulo by live.size() from dividing by zero.
                if (live.empty() || rng() % 3 != 0) {
                    const int32_t id = next_id++;
                    // The second argument is 0 in about a third of the rows and otherwise between
                    // 10 and 309, so that rows of different sizes share the pages.
                    a_row_id rid = s.insert(table_test::note_row(id, rng() % 3 == 0 ? 0 : 10 + rng() % 300));
                    live.push_back({id, rid});
                    sqlite3_exec(lite, ("INSERT INTO t VALUES(" + std::to_string(id) + ")").c_str(), nullptr,
                                 nullptr, nullptr);
                } else {
                    const size_t at = rng() % live.size();
                    s.remove(live[at].second);
                    sqlite3_exec(lite, ("DELETE FROM t WHERE id = " + std::to_string(live[at].first)).c_str(),
                                 nullptr, nullptr, nullptr);
                    // Taking the pair out keeps a later turn from removing the same row twice.
                    live.erase(live.begin() + long(at));
                }
            }
            s.commit();
            ASSERT_EQ(int64_t(table->RowCount()), sqlite_count(lite)) << "batch " << batch;
            EXPECT_DOUBLE_EQ(cat_table_row_estimate(table), double(sqlite_count(lite)));
            EXPECT_FLOAT_EQ(table->TablePageCount(), float(table->layout->main.page_count));
        }
        sqlite3_close(lite);
        // The later stages need stored pages: an empty table would leave no page list to write to
        // the catalog row and read back.
        ASSERT_GT(table->layout->main.page_count, 0u);

        // The saved copy puts the counters back after further changes.
        cat_table_counters_save_copy(table->layout, table);
        const uint64_t saved_rows = table->RowCount();
        s.begin();
        std::vector<a_row_id> extra;
        for (int i = 0; i < 5; i++) extra.push_back(s.insert(table_test::note_row(next_id++, 20)));
        EXPECT_EQ(table->RowCount(), saved_rows + 5);
        // Set by hand so that the restore can be seen to clear it.
        table->row_needs_saving = true;
        // Only the counters go back; the five inserted rows remain in the table. That is why the
        // count is raised by 5 again below, without which the later comparison of scanned rows
        // with RowCount would fail.
        cat_table_counters_restore(table->layout, table);
        EXPECT_EQ(table->RowCount(), saved_rows);
        EXPECT_FALSE(table->row_needs_saving);
        table->layout->SetRowCount(saved_rows + 5);  // the five rows stay
        s.commit();

        // The ISYSTAB row of the table takes the counters.
        table->layout->last_modified = cat_last_modified_words(1234567, 42 * 1000000 + 999);
        // The row starts with constants and NULLs rather than figures taken from the layout, so
        // what is read back below must have come from the update.
        insert(CATID_ISYSTAB, {I(100), I(0), B(0), I(1), I(0), I(0), I(0), I(0), B(int64_t(table->object_id)), N(),
                               S("T"), I(1), S("N"), I(1), N(), N(), N(), N(), S("N")});
        table->row_needs_saving = true;
        a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSTAB);
        catcur_set_key(c, SYSTAB_TABLE_ID, 100);
        ASSERT_TRUE(catcur_fetch_next(c));
        // The cursor must already stand on the table's row: this call puts the counters into its
        // columns, and the update that follows writes them to the catalog.
        ASSERT_TRUE(cat_table_fill_counter_row(table, c));
        ASSERT_TRUE(catcur_update_row(c, 1, 0)) << err_current_index();
        EXPECT_FALSE(table->row_needs_saving);
        EXPECT_FALSE(cat_table_needs_saving(table, true));
        catcur_free(c);

        // A second cursor fetches the row anew, so the checks see what was stored and not values
        // left in the first cursor.
        c = cat_catalog_cursor(db, CATID_ISYSTAB);
        catcur_set_key(c, SYSTAB_TABLE_ID, 100);
        ASSERT_TRUE(catcur_fetch_next(c));
        a_table_values v;
        v.name = "T";
        v.table_id = 100;
        v.creator = 1;
        // The column is read as a signed 64-bit value; the cast brings it back to the unsigned
        // type of the counter.
        v.row_count = uint64_t(catcur_get_int64(c, SYSTAB_COUNT));
        v.table_pages = catcur_get_int(c, SYSTAB_TABLE_PAGE_COUNT);
        v.ext_pages = catcur_get_int(c, SYSTAB_EXT_PAGE_COUNT);
        EXPECT_EQ(v.row_count, table->RowCount());
        EXPECT_EQ(v.table_pages, table->layout->main.page_count);
        EXPECT_EQ(v.ext_pages, table->layout->extension.page_count);
        a_value lm;
        catcur_get_value(c, SYSTAB_LAST_MODIFIED_AT, lm);
        EXPECT_FALSE(lm.null);
        EXPECT_EQ(uint32_t(lm.word0), 1234567u);
        // The time was given as 42 * 1000000 + 999, and the 999 is dropped when it reaches the
        // catalog row.
        EXPECT_EQ(lm.word1, 42u * 1000000);  // whole seconds in a catalog table
        std::vector<uint8_t> tab = list_bytes(c, SYSTAB_TAB_PAGE_LIST), ext = list_bytes(c, SYSTAB_EXT_PAGE_LIST);
        // The main list must have content, while the extension list may be empty and is then
        // passed as a null pointer with length 0. The values hold plain pointers into these two
        // vectors, which must outlive the call that makes the new definition.
        ASSERT_FALSE(tab.empty());
        v.tab_page_list = tab.data();
        v.tab_page_list_length = uint32_t(tab.size());
        v.ext_page_list = ext.empty() ? nullptr : ext.data();
        v.ext_page_list_length = uint32_t(ext.size());
        catcur_free(c);

        // A new definition made from the row: the same counts, the same
        // pages, the same rows.
        std::vector<table_test::a_test_row> before = s.scan(1);
        ASSERT_EQ(before.size(), size_t(table->RowCount()));
        // Starts at -1 so that the 0 checked afterwards must have been written by the call.
        int status = -1;
        TableDef *reopened = cat_table_make(db, v, &status);
        ASSERT_EQ(status, 0);
        ASSERT_NE(reopened, nullptr);
        EXPECT_EQ(reopened->RowCount(), table->RowCount());
        EXPECT_FLOAT_EQ(reopened->TablePageCount(), table->TablePageCount());
        EXPECT_FLOAT_EQ(cat_table_ext_page_estimate(reopened), cat_table_ext_page_estimate(table));
        // FindNext returns the next set page after its argument and 0 when there are no more, so 0
        // serves as both start and end. The walk goes over the original's pages, and each must
        // also be set in the reopened bitmap.
        for (a_page_number p = table->layout->main.pages->FindNext(0); p != 0;
             p = table->layout->main.pages->FindNext(p))
            EXPECT_TRUE(reopened->layout->main.pages->Test(p)) << p;
        // The values read from the ISYSTAB row include no column definitions, so the column
        // figures are supplied by hand before the scan reads rows through this definition.
        reopened->nullable_count = 1;
        reopened->column_count = 2;
        // The session scans whatever definition s.table names. It is pointed at the reopened one
        // for a single scan and then put back, before that definition is closed and released.
        s.table = reopened;
        EXPECT_EQ(s.scan(1), before);
        s.table = table;
        cat_table_close(reopened);
        reopened->Release();
    });
}

TEST_F(TableStats, MarkAllSetsTheMarkToTheRowCount) {
    TableDef *t = make_published(210, "M", {{"id", catalog_test::D_INT, 0, false}}, {});
    t->layout->SetRowCount(40);
    // Mark and count start apart, 7 against 40, so that the database-wide call has a visible
    // effect.
    t->layout->SetRowCountMark(7);
    EXPECT_EQ(t->RowCountMark(), 7u);
    cat_table_mark_all(db);
    EXPECT_EQ(t->RowCountMark(), 40u);
    EXPECT_DOUBLE_EQ(cat_table_row_mark_estimate(t), 40.0);
    // Restoring every definition puts back each saved copy.
    cat_table_counters_save_copy(t->layout, t);
    // The 90 is set after the copy was taken, so the restore must discard it and return to 40.
    t->layout->SetRowCount(90);
    cat_table_restore_all(db);
    EXPECT_EQ(t->RowCount(), 40u);
}

class Autoincrement : public CatalogTables {
protected:
    // A table (id bigint, note varchar) whose id is a global
    // autoincrement column of partition 1000, with rows of the given ids.
    TableDef *table_with(const std::vector<int64_t> &ids, bool indexed, bool global, uint32_t id = 220) {
        TableDef *t = make_published(id, ("AUTO" + std::to_string(id)).c_str(), {{"id", catalog_test::D_BIGINT, 0, false},
                                                   {"note", catalog_test::D_VARCHAR, 20, true}},
                                     indexed ? std::vector<std::vector<uint32_t>>{{0}}
                                             : std::vector<std::vector<uint32_t>>{});
        // columns is the head of the column list, here id. The partition size is set for plain
        // columns too, but only the global flag makes the refresh look at it.
        t->columns->flags_a |= global ? COL_A_GLOBAL_AUTOINCREMENT : COL_A_AUTOINCREMENT;
        t->columns->partition_size = 1000;
        t->flags_b |= TAB_B_AUTOINCREMENT;
        session([&](table_test::Session &s) {
            s.begin();
            for (int64_t v : ids) insert(id, {B(v), S("x")});
        });
        // The writer kept the column's value while inserting; a definition
        // just loaded has none and finds it again from the rows.
        t->columns->autoincrement = 0;
        return t;
    }
};

// With global id 2 and partition size 1000 the partition holds 2001 to 3000. Of 10, 2001, 2500 and
// 3500 only 2001 and 2500 fall inside, giving 2500. When no row falls inside, the result is 2 *
// 1000 = 2000, the value just before the first one. In the last case 3000 counts but 3001 does
// not.
TEST_F(Autoincrement, GlobalColumnsTakeTheLargestValueOfTheirPartition) {
    struct a_case {
        std::vector<int64_t> ids;
        int64_t next;
    } cases[] = {
        {{10, 2001, 2500, 3500}, 2500},
        {{10, 3500, 1999}, 2000},
        {{}, 2000},
        {{2000, 3000, 3001}, 3000},
    };
    db->global_id = 2;
    // Every case publishes its own table, so each one takes a new id and with it a new name.
    uint32_t id = 230;
    for (const a_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "expected " << c.next);
        TableDef *t = table_with(c.ids, true, true, id++);
        EXPECT_TRUE(cat_autoinc_needs_refresh(t));
        session([&](table_test::Session &) { cat_autoinc_refresh_table(t); });
        EXPECT_EQ(t->columns->autoincrement, c.next);
        EXPECT_TRUE(t->row_needs_saving);
        // A refreshed value normally ends the need for a refresh, but 3000 is the last value of
        // the partition, and a column that has reached it still asks for one.
        EXPECT_EQ(cat_autoinc_needs_refresh(t), c.next == 3000);
    }
}

// The largest value, 70, stands in the middle of the inserted rows, so neither the first nor the
// last row gives the answer.
TEST_F(Autoincrement, PlainColumnsTakeTheLargestValueAndAScanWithoutIndexIsReported) {
    TableDef *t = table_with({5, 70, 12}, false, false);
    // Capturing has to begin before the refresh, since the report is produced during that call.
    Captured out;
    session([&](table_test::Session &) { cat_autoinc_refresh_table(t); });
    EXPECT_EQ(t->columns->autoincrement, 70);
    EXPECT_TRUE(out.has("AUTO")) << "the search without an index is reported";
    EXPECT_TRUE(out.has("id"));
}

// The starting 40 is not an id of any row, so the three outcomes can be told apart: 40 if nothing
// happened, 0 if the value was forgotten, 9 if it was found from the rows.
TEST_F(Autoincrement, TheCatalogModeWithoutIndexesForgetsTheValue) {
    TableDef *t = table_with({5, 9}, true, false);
    t->columns->autoincrement = 40;
    char bad[32];
    ASSERT_EQ(srv_parse_debug_flags("CatalogNoIndexes", bad, sizeof bad), 0);
    session([&](table_test::Session &) { cat_autoinc_refresh_table(t); });
    // The debug flags are not tied to this test's database, so they are cleared before the second
    // refresh, which needs the indexes, and before other tests run.
    srv_reset_debug_flags();
    EXPECT_EQ(t->columns->autoincrement, 0);
    session([&](table_test::Session &) { cat_autoinc_refresh_table(t); });
    EXPECT_EQ(t->columns->autoincrement, 9) << "with the indexes the largest value is found again";
}

TEST_F(Autoincrement, AReadOnlyDatabaseForgetsTheValue) {
    TableDef *t = table_with({5}, true, false);
    t->columns->autoincrement = 40;
    // Set only after the table has been filled, since the inserts need a writable database, and
    // turned off again right after the refresh, before the fixture is torn down.
    db->SetReadOnly(true);
    session([&](table_test::Session &) { cat_autoinc_refresh_table(t); });
    db->SetReadOnly(false);
    EXPECT_EQ(t->columns->autoincrement, 0);
}

// Materialized views: staleness from the modification marks of the
// tables' layouts against the view's refresh mark, and the state written
// to the view's ISYSVIEW row.
class MaterializedViews : public CatalogTables {
protected:
    // The base set-up runs first because publishing needs the database it prepares. The view is
    // published as an ordinary table and then given its type, so it has a layout like the two
    // tables it depends on.
    void SetUp() override {
        CatalogTables::SetUp();
        view = make_published(240, "MV", {{"a", catalog_test::D_INT, 0, false}}, {});
        view->table_type = TABLE_TYPE_MATERIALIZED_VIEW;
        first = make_published(241, "T1", {{"a", catalog_test::D_INT, 0, false}}, {});
        second = make_published(242, "T2", {{"a", catalog_test::D_INT, 0, false}}, {});
    }
    void set_marks(uint64_t a, uint64_t b) {
        first->layout->modified_mark = a;
        second->layout->modified_mark = b;
    }
    // The row's two state columns: minutes (or -1 for NULL).
    std::pair<int64_t, int64_t> stored_state() {
        // -2 remains when the view has no row, which keeps that case apart from -1, a row whose
        // column is NULL.
        std::pair<int64_t, int64_t> out{-2, -2};
        session([&](table_test::Session &) {
            a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSVIEW);
            // The 64-bit object id is handed to the key as two 32-bit halves, low word first.
            catcur_set_key_len(c, SYSVIEW_VIEW_OBJECT_ID, uint32_t(view->object_id), uint32_t(view->object_id >> 32));
            if (catcur_fetch_next(c)) {
                a_value v;
                catcur_get_value(c, SYSVIEW_MV_LAST_REFRESHED_AT, v);
                out.first = v.null ? -1 : int64_t(uint32_t(v.word0));
                catcur_get_value(c, SYSVIEW_MV_KNOWN_STALE_AT, v);
                out.second = v.null ? -1 : int64_t(uint32_t(v.word0));
            }
            catcur_free(c);
        });
        return out;
    }
    TableDef *view = nullptr, *first = nullptr, *second = nullptr;
};

// The refresh mark is 60, and staleness needs a table mark above it: 50 and 60 leave the view
// fresh, while 61 makes it stale. The known-stale value comes from the largest mark, 0x100000005,
// whose low 32 bits are 5.
TEST_F(MaterializedViews, StalenessFollowsTheMarksAndTheStateReachesTheViewRow) {
    session([&](table_test::Session &s) {
        s.begin();
        insert(CATID_ISYSVIEW, {B(int64_t(view->object_id)), S("select a from T1"), I(1), I(1), S("Y"), N(), N()});
        s.commit();
    });
    const std::vector<TableDef *> tables{first, second};
    set_marks(50, 60);
    cat_mv_check_stale(view, tables, true);
    EXPECT_FALSE(view->flags_d & TAB_D_MV_STALE) << "never refreshed: nothing to judge";

    const uint64_t refreshed = cat_last_modified_words(700000, 0);
    session([&](table_test::Session &s) {
        s.begin();
        // Passing null for the known-stale time stores NULL in that column and sets the matching
        // flag, which the save near the end clears again.
        EXPECT_TRUE(cat_mv_set_state(view, &refreshed, 60, nullptr, 0, false));
        s.commit();
    });
    EXPECT_TRUE(view->mv.flags & MV_FLAG_KNOWN_STALE_NULL);
    EXPECT_EQ(stored_state(), (std::pair<int64_t, int64_t>{700000, -1}));

    cat_mv_check_stale(view, tables, false);
    EXPECT_FALSE(view->flags_d & TAB_D_MV_STALE) << "no mark passes the refresh mark";
    // Cleared so that the next check can be seen to ask for the state to be saved.
    view->row_needs_saving = false;
    set_marks(61, 0x100000005ull);
    cat_mv_check_stale(view, tables, false);
    EXPECT_TRUE(view->flags_d & TAB_D_MV_STALE);
    EXPECT_TRUE(view->row_needs_saving);
    EXPECT_TRUE(view->mv.has_known_stale);
    EXPECT_EQ(view->mv.known_stale, 5u) << "the largest mark's low word";
    set_marks(61, 0x100000009ull);
    cat_mv_check_stale(view, tables, false);
    EXPECT_EQ(view->mv.known_stale, 5u) << "a known-stale time answers without force";
    cat_mv_check_stale(view, tables, true);
    EXPECT_EQ(view->mv.known_stale, 9u);

    session([&](table_test::Session &s) {
        s.begin();
        // Until this call the newer known-stale value exists only in the definition; here 9
        // replaces the NULL in the stored row, and the refresh time of 700000 is kept.
        EXPECT_TRUE(cat_mv_save_state(view, 0, true));
        s.commit();
    });
    EXPECT_FALSE(view->mv.flags & MV_FLAG_KNOWN_STALE_NULL);
    EXPECT_EQ(stored_state(), (std::pair<int64_t, int64_t>{700000, 9}));

    // A view without its row writes nothing.
    TableDef *orphan = make_published(243, "MV2", {{"a", catalog_test::D_INT, 0, false}}, {});
    session([&](table_test::Session &) { EXPECT_FALSE(cat_mv_set_state(orphan, &refreshed, 1, nullptr, 0, true)); });
}

// Unlike the full check, this one records when the chosen table was modified, not its mark. The
// marks decide which table is chosen: first has 30 and time 1500, second has 12 and time 1400,
// both above the refresh mark of 10.
TEST_F(MaterializedViews, TheSubsetTakesTheModifiedTimeOfTheTableWithTheLargestMark) {
    const uint64_t refreshed = cat_last_modified_words(1000, 0);
    view->mv.has_last_refresh = true;
    view->mv.last_refresh = refreshed;
    view->mv.refresh_mark = 10;
    first->layout->last_modified = cat_last_modified_words(1500, 0);
    second->layout->last_modified = cat_last_modified_words(1400, 0);
    set_marks(8, 9);
    cat_mv_check_stale_subset(view, {first, second});
    EXPECT_FALSE(view->mv.has_known_stale);
    set_marks(30, 12);
    cat_mv_check_stale_subset(view, {second});
    EXPECT_EQ(view->mv.known_stale, 1400u);
    EXPECT_TRUE(view->flags_d & TAB_D_MV_STALE);
    cat_mv_check_stale_subset(view, {first, second});
    EXPECT_EQ(view->mv.known_stale, 1400u) << "a view already known stale is left alone";
    // Dropping the known-stale state lets the view be judged again. The list order is reversed as
    // well, and the answer 1500 still follows the larger mark.
    view->mv.has_known_stale = false;
    cat_mv_check_stale_subset(view, {second, first});
    EXPECT_EQ(view->mv.known_stale, 1500u);
}

// The dependency source is a plain function pointer and cannot capture anything, so the list it
// returns is kept at namespace level, where the test can change it between refreshes.
std::vector<uint32_t> g_dependencies;
bool dependencies_of(Database *, uint64_t, std::vector<uint32_t> *out) {
    *out = g_dependencies;
    return true;
}

// A refresh builds a new holder and gives up the view's reference to the old one without altering
// its contents. The old holder then has one reference left, the reader's, so each holder obtained
// from cat_mv_dependencies must be released exactly once.
TEST_F(MaterializedViews, TheDependencyHolderIsReplacedWholeAndKeptByItsReader) {
    cat_set_view_dependencies_source(dependencies_of);
    g_dependencies = {241, 242};
    cat_mv_refresh_dependencies(view);
    a_mv_dependencies *held = cat_mv_dependencies(view);
    ASSERT_NE(held, nullptr);
    g_dependencies = {241};
    cat_mv_refresh_dependencies(view);
    EXPECT_EQ(held->table_ids, (std::vector<uint32_t>{241, 242})) << "the reader's holder stays valid";
    EXPECT_EQ(held->refs.load(), 1);
    cat_mv_dependencies_release(held);
    a_mv_dependencies *now = cat_mv_dependencies(view);
    EXPECT_EQ(now->table_ids, (std::vector<uint32_t>{241}));
    cat_mv_dependencies_release(now);
    // The source is set for the whole process, so it is removed before other tests can call it.
    cat_set_view_dependencies_source(nullptr);
}

}  // namespace
