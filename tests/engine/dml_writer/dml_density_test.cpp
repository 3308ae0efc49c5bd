// Page fill of a growing table: rows of (id int, grp int, name varchar of
// 21 bytes) inserted one by one through the writer fill every page the
// table is given up to the free-space reserve, including the pages a
// growth batch makes at once (the table grows by the database's growth
// count once it holds 32 pages), so the table ends up with the pages its
// rows need and at most one growth batch more. A row takes 31 bytes of
// body, 3 of segment header and 2 of slot: with the 200-byte reserve of a
// 4 KB page, 107 rows fit a page.
#include "tests/engine/dml_writer/dml_writer_fixture.h"

namespace {

using namespace dml_test;

TEST_F(DmlWriter, GrowingTableFillsEveryPageItIsGiven) {
    constexpr int32_t kRows = 8000;
    ASSERT_EQ(db->page_size, 4096u);
    ASSERT_EQ(layout()->Reserve(), 200u);
    std::map<uint32_t, uint32_t> per_page;
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        for (int32_t i = 0; i < kRows; i++) {
            a_row r;
            r.id = i;
            r.grp = i % 7;
            r.has_name = true;
            r.name = "name of row " + std::to_string(100000000 + i);
            a_row_id rid{0, 0, ROW_NO_SLOT};
            ASSERT_EQ(ws.insert(r, &rid), 1) << err_current_index();
            per_page[rid.page_index]++;
            // Commits now and then: the pages stay filled across transactions.
            if (i % 1000 == 999) ws.commit();
        }
        ws.commit();
    });
    constexpr uint32_t kPerPage = (4096 - 32 - 200) / 36;
    static_assert(kPerPage == 107);
    const uint32_t needed = (kRows + kPerPage - 1) / kPerPage;
    EXPECT_EQ(per_page.size(), needed) << "pages holding rows";
    uint32_t partial = 0;
    for (const auto &p : per_page) partial += p.second != kPerPage;
    EXPECT_LE(partial, 1u) << "only the last page filled is left part empty";
    EXPECT_LE(layout()->main.page_count, needed + db->table_growth_pages) << "pages given to the table";
    validate(kRows);
}

}  // namespace
