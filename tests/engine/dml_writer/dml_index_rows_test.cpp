// Long keys over a real table: the (grp, name) index of names longer than
// a key's column bytes, tied in their first 242 bytes, so the tree orders
// them by the rows' values. Deleting rows in a random order, with commits
// and rollbacks, keeps every scan in SQLite's order; an entry that stays
// after its row's delete (a page's high key, a shared map slot) reads a
// copy of the row that no scan sees, and copies go with the entries naming
// them.
#include "tests/engine/dml_writer/dml_writer_fixture.h"

#include "engine/table/table_page.h"

namespace {

using namespace dml_test;

class DmlIndexRows : public DmlWriter {
protected:
    // Rows stored but deleted for every reader that the cleaner leaves:
    // those a long-key entry still names (copies).
    size_t hidden_rows(const void *owner) {
        // Committed deletes that snapshot readers kept go first.
        TableLayout::Of(table)->CleanPages(table);
        const size_t all = table_scan(1, owner, SCAN_NO_ROW_LOCKS).size();
        return all - table_scan(1, owner).size();
    }
    // The table, both trees' structure (the distinct-key count among it)
    // and every entry against the rows.
    void check_trees(uint64_t rows) {
        for (an_index *index : {by_grp_name, by_id}) {
            a_blink_check check;
            tree(index)->Validate(&check);
            EXPECT_TRUE(check.ok) << check.problem;
            EXPECT_EQ(check.data_entries, rows);
        }
        struct Quiet : a_validate_report {
            void Message(uint32_t number, const std::string &text) override {
                ADD_FAILURE() << "validation message " << number << ": " << text;
            }
        } report;
        EXPECT_EQ(table_validate(table, true, &report, false, true), VAL_ST_VALID);
    }
};

std::string long_name(std::mt19937 &rng) {
    std::string s(size_t(246 + rng() % 12), 'k');
    for (size_t j = 238; j < s.size(); j++) s[j] = char('a' + rng() % 26);
    return s;
}

TEST_F(DmlIndexRows, DeletedLongKeysKeepTheirOrderAndGiveTheirCopiesBack) {
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        Oracle oracle;
        std::mt19937 rng(95);
        constexpr int32_t kRows = 500;
        std::vector<a_row> rows;
        for (int32_t i = 0; i < kRows; i++) {
            a_row r{i, i % 2, true, long_name(rng)};
            a_row_id rid{0, 0, ROW_NO_SLOT};
            ASSERT_EQ(ws.insert(r, &rid), 1) << err_current_index();
            r.page = rid.page_index;
            r.slot = rid.slot;
            oracle.insert(r);
            rows.push_back(r);
        }
        ws.commit();
        ASSERT_GE(tree(by_grp_name)->splits.load(), 2u);
        check_against(oracle, rng, kRows, ws.owner(), "loaded");
        validate(kRows);

        std::shuffle(rows.begin(), rows.end(), rng);
        size_t at = 0, peak_hidden = 0;
        for (int batch = 0; at < rows.size(); batch++) {
            const size_t end = std::min(rows.size(), at + 60);
            for (size_t i = at; i < end; i++) {
                const a_row &r = rows[i];
                ASSERT_EQ(ws.remove(a_row_id{r.page, table->dbspace, r.slot}), 1) << err_current_index();
            }
            if (batch % 3 == 2) {
                // Taken back: the rows and their keys return.
                ws.rollback();
                check_against(oracle, rng, kRows, ws.owner(), "rolled back " + std::to_string(batch));
                continue;
            }
            ws.commit();
            // What stays stored of the committed deletes: the copies.
            peak_hidden = std::max(peak_hidden, hidden_rows(ws.owner()));
            for (size_t i = at; i < end; i++)
                oracle.exec("DELETE FROM t WHERE id = " + std::to_string(rows[i].id));
            at = end;
            check_against(oracle, rng, kRows, ws.owner(), "batch " + std::to_string(batch));
            if (HasFatalFailure()) return;
            check_trees(rows.size() - at);
        }
        EXPECT_GT(peak_hidden, 0u) << "kept long keys read copies of their rows";
        // What is left of the tree (pages whose high keys stay as boundary
        // entries) names at most one copy a leaf.
        a_blink_check check;
        tree(by_grp_name)->Validate(&check);
        EXPECT_LE(hidden_rows(ws.owner()), size_t(check.leaf_pages));
        EXPECT_EQ(TableLayout::Of(table)->RowCount(), 0u);
    });
}

// Long keys tied in their column bytes are one key for the distinct-key
// count, whatever their rows' values. Taking back the delete of a page's
// last entry puts it in beside the high key it left and the count is
// settled by a search of the tree: that search goes by column bytes too.
TEST_F(DmlIndexRows, TiedLongKeysCountAsOneKeyThroughDeletesAndRollbacks) {
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        std::mt19937 rng(34);
        std::vector<a_row> rows;
        for (int32_t i = 0; i < 300; i++) {
            a_row r{i, 0, true, long_name(rng)};
            a_row_id rid{0, 0, ROW_NO_SLOT};
            ASSERT_EQ(ws.insert(r, &rid), 1) << err_current_index();
            r.page = rid.page_index;
            r.slot = rid.slot;
            rows.push_back(r);
        }
        ws.commit();
        ASSERT_GE(tree(by_grp_name)->splits.load(), 1u);
        EXPECT_EQ(tree(by_grp_name)->current.key_value_count.load(), 1);
        std::shuffle(rows.begin(), rows.end(), rng);
        for (size_t at = 0; at < rows.size(); at += 50) {
            for (int pass = 0; pass < 2; pass++) {
                for (size_t i = at; i < at + 50; i++)
                    ASSERT_EQ(ws.remove(a_row_id{rows[i].page, table->dbspace, rows[i].slot}), 1)
                        << err_current_index();
                if (pass == 0)
                    ws.rollback();
                else
                    ws.commit();
                const int32_t left = at + 50 < rows.size() || pass == 0 ? 1 : 0;
                const std::string step = "rows from " + std::to_string(at) + " pass " + std::to_string(pass);
                EXPECT_EQ(tree(by_grp_name)->current.key_value_count.load(), left) << step;
                a_blink_check check;
                tree(by_grp_name)->Validate(&check);
                EXPECT_TRUE(check.ok) << step << ": " << check.problem;
                EXPECT_EQ(check.distinct_keys, left) << step;
            }
        }
    });
}

}  // namespace
