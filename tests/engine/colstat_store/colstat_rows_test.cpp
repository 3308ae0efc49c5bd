// Saving and loading ISYSCOLSTAT rows through the catalog cursor of a
// running database made by the creating start: a save never writes over
// another column's row (a row id kept from an earlier save whose row went
// away), stored rows that cannot describe a histogram load as none, and
// temporary histograms or page-only saves of a histogram without a row
// write nothing.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "tests/engine/colstat_store/colstat_support.h"
#include "tests/engine/database_life/dba_session.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/engine/stats/stats_support.h"
#include "tests/support/test_files.h"

namespace {

using namespace life_test;
using namespace stats_test;
using namespace colstat_test;

Column values(uint32_t seed, int spread) {
    std::mt19937 g(seed);
    Column c;
    for (int i = 0; i < 3000; ++i) c.push_back(double(g() % uint32_t(spread)));
    return c;
}

uint64_t rows_of_table_50() {
    a_catalog_cursor *c = catcur_open(CATID_ISYSCOLSTAT);
    uint64_t n = 0;
    while (c && catcur_fetch_next(c) == 1) ++n;
    if (c) catcur_free(c);
    return n;
}

class ColstatRows : public CreatedDatabaseTest {
protected:
    ColstatRows() : CreatedDatabaseTest("colstat rows", "rows.odb", "colstatrows") {}
    // The body's errors are failures.
    void in_session(const std::function<void()> &body) { CreatedDatabaseTest::in_session(body, true); }
};

// The row of column a is deleted behind its histogram's back and column b
// saved; a's kept row id then names b's row (as when b's row takes the
// freed slot). a's next save must not update the row at its kept id, since
// that row is no longer a's: it inserts a row of its own.
TEST_F(ColstatRows, ASaveNeverOverwritesAnotherColumnsRow) {
    in_session([&] {
        TestColumn ca, cb;
        ca.table_id = cb.table_id = 9000;
        ca.column_id = 1;
        cb.column_id = 2;
        auto a = build(ca, values(1, 500), 40);
        auto b = build(cb, values(2, 90000), 60);
        a->Flush(0, 0);
        const a_colstat_row_id kept = a->row_id();
        ASSERT_FALSE(kept.none());
        a_catalog_cursor *c = find_row(9000, 1);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(catcur_delete_row(c, 0, 0), 1);
        catcur_free(c);
        b->Flush(0, 0);
        ASSERT_FALSE(b->row_id().none());
        // Whether or not b's row took the freed slot, a's kept id is made to
        // name b's row, as it would after such a reuse.
        a->set_row_id(b->row_id());
        a->Flush(0, 0);
        EXPECT_EQ(rows_of_table_50(), 2u);
        for (auto [h, column] : {std::pair{a.get(), 1u}, std::pair{b.get(), 2u}}) {
            a_colstat_row want;
            h->FillRow(want);
            c = find_row(9000, column);
            ASSERT_NE(c, nullptr) << column;
            EXPECT_EQ(catcur_get_short(c, SYSCOLSTAT_ACTUAL_STEPS), want.actual_steps) << column;
            EXPECT_TRUE(bytes_of(c, SYSCOLSTAT_STEP_VALUES) == want.step_values) << column;
            EXPECT_TRUE(bytes_of(c, SYSCOLSTAT_FREQUENCIES) == want.frequencies) << column;
            catcur_free(c);
        }
    });
}

// Rows written straight through the cursor, each wrong in one way, load as
// no histogram: the NULL entry alone, the column marked to be built again,
// no estimate but the NULL fraction.
TEST_F(ColstatRows, StoredRowsThatDescribeNoHistogramLoadAsNone) {
    in_session([&] {
        TestColumn col;
        col.table_id = 9100;
        auto good = build(col, values(3, 1000), 30);
        a_colstat_row g;
        good->FillRow(g);
        struct Case {
            const char *what;
            a_colstat_row row;
        };
        std::vector<Case> cases;
        a_colstat_row r = g;
        r.actual_steps = int16_t(g.max_steps + 3);
        cases.push_back({"more steps in use than allocated", r});
        r = g;
        r.step_values.resize(r.step_values.size() - 1);
        cases.push_back({"step values one byte short", r});
        r = g;
        r.frequencies += std::string(4, '\0');
        cases.push_back({"one frequency too many", r});
        r = g;
        r.actual_steps = -2;
        cases.push_back({"a negative count", r});
        r = g;
        double lo = 1e300, hi = -1e300;
        memcpy(r.step_values.data() + 8, &lo, 8);
        memcpy(r.step_values.data() + 16, &hi, 8);
        cases.push_back({"boundaries out of order", r});
        for (size_t n = 0; n < cases.size(); ++n) {
            SCOPED_TRACE(cases[n].what);
            const a_colstat_row &row = cases[n].row;
            a_catalog_cursor *c = catcur_open(CATID_ISYSCOLSTAT);
            ASSERT_NE(c, nullptr);
            catcur_set_column_uint(c, SYSCOLSTAT_TABLE_ID, 9100);
            catcur_set_column_uint(c, SYSCOLSTAT_COLUMN_ID, uint32_t(n + 1));
            catcur_set_column_short(c, SYSCOLSTAT_FORMAT_ID, uint16_t(row.format_id));
            catcur_set_column_timestamp(c, SYSCOLSTAT_UPDATE_TIME, 1000, 0);
            uint32_t bits;
            memcpy(&bits, &row.density, 4);
            catcur_set_column_float(c, SYSCOLSTAT_DENSITY, bits);
            catcur_set_column_short(c, SYSCOLSTAT_MAX_STEPS, uint16_t(row.max_steps));
            catcur_set_column_short(c, SYSCOLSTAT_ACTUAL_STEPS, uint16_t(row.actual_steps));
            ASSERT_EQ(catcur_set_column_bytes(c, SYSCOLSTAT_STEP_VALUES,
                                              reinterpret_cast<const uint8_t *>(row.step_values.data()),
                                              uint32_t(row.step_values.size())),
                      1);
            ASSERT_EQ(catcur_set_column_bytes(c, SYSCOLSTAT_FREQUENCIES,
                                              reinterpret_cast<const uint8_t *>(row.frequencies.data()),
                                              uint32_t(row.frequencies.size())),
                      1);
            ASSERT_EQ(catcur_insert_row(c, 0, 0), 1) << err_current_index();
            catcur_free(c);

            c = find_row(9100, uint32_t(n + 1));
            ASSERT_NE(c, nullptr);
            TestColumn back_col;
            back_col.table_id = 9100;
            back_col.column_id = uint32_t(n + 1);
            NormalHistogram back(&back_col);
            EXPECT_FALSE(back.LoadFromCursor(c));
            EXPECT_FALSE(back.row_id().none()) << "the row is kept, to be written again";
            catcur_free(c);
            EXPECT_EQ(back.count(), 1);
            EXPECT_EQ(back.NullFraction(), 0.0);
            EXPECT_EQ(back.density(), -1.0);
            EXPECT_GT(back_col.changed, 0);
            a_sel_est e;
            back.EstimateCompare(4, a_hist_key::of(500, 1), e);
            EXPECT_EQ(e.selectivity, -1.0);
        }
        // The good histogram's save finds its column's damaged row by its
        // keys and writes over it; the row then loads whole.
        good->Flush(0, 0);
        EXPECT_EQ(rows_of_table_50(), cases.size());
        a_catalog_cursor *c = find_row(9100, 3);
        ASSERT_NE(c, nullptr);
        NormalHistogram back(&col);
        EXPECT_TRUE(back.LoadFromCursor(c));
        catcur_free(c);
        EXPECT_EQ(back.count(), good->count());
    });
}

// A temporary histogram (a join's result) is never saved; a page-only save
// of a histogram that has no row writes none; a save after a row was
// written updates it in place.
TEST_F(ColstatRows, OnlyRealSavesWriteRows) {
    in_session([&] {
        TestColumn col;
        col.table_id = 9200;
        NormalHistogram temp(&col, true);
        temp.Flush(0, 0);
        auto h = build(col, values(4, 700), 25);
        h->Flush(0, 1);
        EXPECT_TRUE(h->row_id().none());
        EXPECT_EQ(rows_of_table_50(), 0u);
        h->Flush(0, 0);
        const a_colstat_row_id first = h->row_id();
        ASSERT_FALSE(first.none());
        h->CountHit(a_hist_key::of(3, 1), 500);
        h->Flush(0, 0);
        EXPECT_EQ(rows_of_table_50(), 1u);
        a_catalog_cursor *c = find_row(9200, 3);
        ASSERT_NE(c, nullptr);
        a_colstat_row want;
        h->FillRow(want);
        EXPECT_TRUE(bytes_of(c, SYSCOLSTAT_FREQUENCIES) == want.frequencies) << "the folded counters were saved";
        catcur_free(c);
        h->Flush(0, 1);
        EXPECT_FALSE(err_pending());
    });
}

}  // namespace
