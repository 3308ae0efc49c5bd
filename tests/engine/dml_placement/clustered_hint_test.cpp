// Rows inserted in a random key order into a table whose unique (id) index
// is clustered go to the pages of their key neighbours. The table is first
// loaded in key order and a random half of its rows deleted, so every page
// has room; the deleted keys then come back in a random order. A scan in
// id order changes pages far less often than after the same inserts
// without the clustered index, and the rows read back as SQLite holds them.
#include "tests/engine/dml_writer/dml_writer_fixture.h"

#include <stdio.h>

namespace {

using namespace dml_test;

class ClusteredInserts : public DmlWriter {
protected:
    // Times a scan of the id index moves to another table page.
    size_t page_changes(const void *owner) {
        const std::vector<a_row> rows = index_scan(by_id, 1, owner, nullptr, nullptr);
        size_t changes = 0;
        for (size_t i = 1; i < rows.size(); i++)
            if (rows[i].page != rows[i - 1].page) changes++;
        return changes;
    }
    static a_row row_of(int32_t id) {
        return a_row{id, id % 5, true, std::string(size_t(20 + (id * 7919) % 30), char('a' + id % 26))};
    }
    // Loads ids 0..n-1 in order, deletes the given ones, then inserts them
    // again in that (random) order, each step committed; answers the page
    // changes of a scan in id order. The oracle (when given) learns where
    // every row is.
    size_t load_thin_and_refill(int32_t n, const std::vector<int32_t> &again, Oracle *oracle) {
        size_t changes = 0;
        session([&](table_test::Session &s) {
            a_writer_session ws(s, table);
            EXPECT_EQ(ws.w->clustered_index != nullptr, table->clustered_index_id >= 0);
            std::map<int32_t, a_row_id> where;
            for (int32_t id = 0; id < n; id++) ASSERT_EQ(ws.insert(row_of(id), &where[id]), 1) << err_current_index();
            ws.commit();
            for (int32_t id : again) ASSERT_EQ(ws.remove(where[id]), 1) << err_current_index();
            ws.commit();
            layout()->CleanPages(table);
            for (int32_t id : again) ASSERT_EQ(ws.insert(row_of(id), &where[id]), 1) << err_current_index();
            ws.commit();
            if (oracle)
                for (const auto &w : where) {
                    a_row r = row_of(w.first);
                    r.page = w.second.page_index;
                    r.slot = w.second.slot;
                    oracle->insert(r);
                }
            changes = page_changes(ws.owner());
        });
        return changes;
    }
    void delete_all() {
        session([&](table_test::Session &s) {
            a_writer_session ws(s, table);
            for (const a_row &r : table_scan(1, ws.owner()))
                ASSERT_EQ(ws.remove(a_row_id{r.page, table->dbspace, r.slot}), 1) << err_current_index();
            ws.commit();
            EXPECT_TRUE(table_scan(1, ws.owner()).empty());
        });
        layout()->CleanPages(table);
    }
};

TEST_F(ClusteredInserts, RowsLandOnThePagesOfTheirKeyNeighbours) {
    constexpr int32_t kRows = 3000;
    std::mt19937 rng(34);
    std::vector<int32_t> again;
    for (int32_t i = 0; i < kRows; i++)
        if (rng() % 2) again.push_back(i);
    std::shuffle(again.begin(), again.end(), rng);

    // Without a clustered index every row goes where there is room.
    const size_t plain = load_thin_and_refill(kRows, again, nullptr);
    const uint32_t pages = layout()->main.page_count;
    delete_all();

    by_id->index_number = 2;
    table->clustered_index_id = 2;
    Oracle oracle;
    const size_t clustered = load_thin_and_refill(kRows, again, &oracle);
    printf("page changes along the index over %u pages: %zu without the hint, %zu with it\n", pages, plain,
           clustered);
    ASSERT_GT(pages, 20u);
    EXPECT_GT(plain, again.size() / 2) << "refilled rows without a hint land far from their neighbours";
    EXPECT_LT(clustered * 5, plain) << "the hint did not keep neighbours together";
    EXPECT_LE(uint32_t(layout()->main.page_count), pages + 2) << "the refill took new pages";

    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        check_against(oracle, rng, kRows, ws.owner(), "clustered");
        validate(uint64_t(kRows));
    });
}

// A tree with nothing near the key, and a table without pages, give no
// hint; a key between rows names a neighbour's row.
TEST_F(ClusteredInserts, HintOfAnEmptyTreeAndOfATableWithoutPages) {
    by_id->index_number = 2;
    table->clustered_index_id = 2;
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        ASSERT_NE(ws.w->clustered_index, nullptr);
        an_index_key key;
        key.init(by_id->ref);
        dfv_RowValues *values = dml_typed_null_row(table, ws.owner());
        a_value v = int_value(10);
        values->SetValue(COL_ID, v);
        key.build_from_row(*values, false, nullptr);
        a_row_id hint{0, 0, ROW_NO_SLOT};
        EXPECT_FALSE(tree(by_id)->PlacementHint(key, 5, &hint)) << "an empty tree names no row";

        a_row_id rids[2];
        for (int32_t i = 0; i < 2; i++) {
            a_row r{i * 20, 0, false, ""};
            ASSERT_EQ(ws.insert(r, &rids[i]), 1) << err_current_index();
        }
        EXPECT_FALSE(tree(by_id)->PlacementHint(key, 0, &hint)) << "a table without pages";
        ASSERT_TRUE(tree(by_id)->PlacementHint(key, 1, &hint));
        EXPECT_EQ(hint.page_index, rids[0].page_index);
        EXPECT_EQ(hint.slot, rids[0].slot) << "the key before";
        v = int_value(-5);
        values->SetValue(COL_ID, v);
        key.build_from_row(*values, false, nullptr);
        ASSERT_TRUE(tree(by_id)->PlacementHint(key, 1, &hint));
        EXPECT_EQ(hint.slot, rids[0].slot) << "nothing before: the key after";
        v = int_value(20);
        values->SetValue(COL_ID, v);
        key.build_from_row(*values, false, nullptr);
        ASSERT_TRUE(tree(by_id)->PlacementHint(key, 1, &hint));
        EXPECT_EQ(hint.slot, rids[1].slot) << "the entry of equal columns";
        delete values;
        ws.rollback();
    });
}

}  // namespace
