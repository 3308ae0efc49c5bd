// A procedure's result set as a definition (its columns as the cursor
// describes them, "expr_" and the number for a column without a name, the
// fixed figures, in no chain) and a materialized view's use in
// optimization kept together with its ISYSVIEW row.
#include <gtest/gtest.h>

#include "tests/engine/catalog_names/catalog_fixture.h"

namespace {

// Two tests run inside a session of the catalog fixture. The first hands a describer backed by a
// vector to the code that builds a result table, then walks the column list that comes out. The
// second creates a materialized view, switches its optimization flag back and forth, and after
// each switch compares the open definition with the stored row. Definitions obtained from the
// catalog calls are released by hand before the session ends.
class Described final : public a_result_describer {
public:
    explicit Described(std::vector<a_result_column> cols) : cols_(std::move(cols)) {}
    bool DescribeColumn(uint32_t number, a_result_column *out) override {
        // Columns are numbered from 1, so 0 and numbers past the end are refused with *out
        // untouched. With three columns, number 3 reads cols_[2] and number 4 returns false.
        if (number == 0 || number > cols_.size()) return false;
        *out = cols_[number - 1];
        return true;
    }

private:
    std::vector<a_result_column> cols_;
};

class ResultTables : public catalog_test::CatalogDatabase {};

TEST_F(ResultTables, ColumnsAsTheCursorDescribesThem) {
    session([&](table_test::Session &s) {
        Described cursor({{5, 0, 0, false, "id"}, {15, 30, 0, true, nullptr}, {9, 10, 2, true, "amount"}});
        TableDef *t = cat_result_table_new(s.conn, &cursor, "proc_result", SERVER_TYPE_LOCAL);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->table_type, TABLE_TYPE_RESULT);
        EXPECT_EQ(t->dbspace, 0);
        EXPECT_STREQ(t->NameText(), "proc_result");
        EXPECT_EQ(t->chain, &s.conn->result_tables);
        EXPECT_EQ(s.conn->result_tables.head, nullptr) << "named, never inserted";
        EXPECT_EQ(t->RowCount(), 100u);
        EXPECT_EQ(t->RowCountMark(), 100u);
        ASSERT_EQ(t->column_count, 3u);
        struct Want {
            const char *name;
            uint32_t domain;
            uint16_t width;
            uint8_t scale;
            bool nullable;
        } want[] = {{"id", 5, 0, 0, false}, {"expr_2", 15, 30, 0, true}, {"amount", 9, 10, 2, true}};
        uint32_t n = 0;
        for (a_column_def *c = t->columns; c; c = c->next, n++) {
            // Stops the walk before want is read past its third entry if the list is longer than
            // expected.
            ASSERT_LT(n, 3u);
            EXPECT_STREQ(c->name(), want[n].name);
            EXPECT_EQ(c->domain.code, want[n].domain) << want[n].name;
            EXPECT_EQ(c->domain.length, want[n].width) << want[n].name;
            EXPECT_EQ(c->domain.scale, want[n].scale) << want[n].name;
            EXPECT_EQ(c->allows_null(), want[n].nullable) << want[n].name;
            // The definition numbers its columns from 0 while the describer counts from 1, so the
            // column named "expr_2" has column_number 1.
            EXPECT_EQ(c->column_number(), n);
        }
        // One more column only when the cursor describes it.
        EXPECT_EQ(cat_result_table_add_column(t, &cursor, 4), 0);
        // The describer above could answer for column 1, so this refusal comes from the null
        // describer alone.
        EXPECT_EQ(cat_result_table_add_column(t, nullptr, 1), 0);
        EXPECT_EQ(t->column_count, 3u);
        // The definition points at a chain it was never linked into, so the pointer is cleared
        // before the reference is given up.
        t->chain = nullptr;
        t->Release();
        // An unnamed result set of no columns.
        Described none({});
        TableDef *u = cat_result_table_new(s.conn, &none, nullptr, 3);
        EXPECT_EQ(u->NameText(), nullptr);
        EXPECT_EQ(u->server_type, 3u);
        EXPECT_EQ(u->column_count, 0u);
        u->chain = nullptr;
        u->Release();
    });
}

TEST_F(ResultTables, MaterializedViewUseFollowsItsCatalogRow) {
    session([&](table_test::Session &s) {
        dfv_RowValues *row = new_table_row(systab, 4);
        a_mv_settings mv;
        mv.use_in_optimization = false;
        ASSERT_EQ(cat_table_create(s.conn, "MV1", *row, "select 1", &mv, nullptr, false), CAT_ST_OK);
        const uint32_t id = row->GetInt32(SYSTAB_TABLE_ID);
        delete row;
        int status = 0;
        TableDef *def = cat_open_table(db, &status, id, 0x20000, false, false);
        ASSERT_NE(def, nullptr);
        // Opens a new cursor on each call, so the answer comes from the stored row and not from
        // def. The 64-bit object id is passed as two key words, low half first. "none" tells a
        // missing row apart from a stored "N", and the text is copied into a string before the
        // cursor is freed.
        auto stored = [&]() {
            a_catalog_cursor *c = catcur_open_table(sysview);
            catcur_set_key_len(c, SYSVIEW_VIEW_OBJECT_ID, uint32_t(def->object_id), uint32_t(def->object_id >> 32));
            std::string v = catcur_fetch_next(c) ? catcur_get_cstring(c, SYSVIEW_MV_USE_IN_OPTIMIZATION) : "none";
            catcur_free(c);
            return v;
        };
        EXPECT_EQ(stored(), "N");
        EXPECT_TRUE(cat_table_set_mv_usable(def, true));
        EXPECT_EQ(def->mv.flags & MV_FLAG_USE_IN_OPTIMIZATION, MV_FLAG_USE_IN_OPTIMIZATION);
        EXPECT_EQ(stored(), "Y");
        EXPECT_TRUE(cat_table_set_mv_usable(def, true));  // no change, nothing written
        EXPECT_EQ(stored(), "Y");
        EXPECT_TRUE(cat_table_set_mv_usable(def, false));
        EXPECT_EQ(def->mv.flags & MV_FLAG_USE_IN_OPTIMIZATION, 0);
        EXPECT_EQ(stored(), "N");
        // A view without an ISYSVIEW row keeps its bit.
        TableDef lone(db, 4321);
        lone.object_id = 999;
        // Asking for true is what makes the next check telling: the bit would be set if the
        // definition were changed before the row was found.
        EXPECT_FALSE(cat_table_set_mv_usable(&lone, true));
        EXPECT_EQ(lone.mv.flags & MV_FLAG_USE_IN_OPTIMIZATION, 0);
        def->Release();
    });
}

}  // namespace
