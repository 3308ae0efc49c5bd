// The steps of a row operation around the physical write: autoincrement
// maxima and the connection's last identity (a plain column, a column
// partitioned by database, a maximum raised by a row a later check
// refuses); the primary key of a published table kept by the option
// prevent_article_pkey_update; the expected existing row of an update
// (warning 722, and with the connection's setting an update logged with
// the whole row); the settings one writer takes from another.
#include "engine/catalog/itable.h"
#include "engine/catalog/table_stats.h"
#include "engine/ddl/options.h"
#include "tests/engine/dml_writer/dml_writer_fixture.h"
#include "tests/engine/dml_writer/test_redo_log.h"

namespace {

using namespace dml_test;

class DmlRowSteps : public DmlWriter {};

TEST_F(DmlRowSteps, AutoincrementMaximaAndLastIdentity) {
    a_column_def *id = cols[COL_ID];
    table->flags_b |= TAB_B_AUTOINCREMENT;
    struct a_case {
        bool partitioned;
        int32_t value;
        bool refused;       // a later check refuses the row (grp NULL)
        int64_t maximum;    // afterwards
    };
    // Plain: 100 raises 50, 20 leaves 100, a refused 200 still raises it.
    // Partitioned (size 1000, database 2): 2500 raises, 3500 does not.
    const a_case cases[] = {
        {false, 100, false, 100}, {false, 20, false, 100}, {false, 200, true, 200},
        {true, 2500, false, 2500}, {true, 3500, false, 2500},
    };
    db->global_id = 2;
    id->partition_size = 1000;
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        bool partitioned = false;
        for (const a_case &c : cases) {
            SCOPED_TRACE(c.value);
            if (c.partitioned != partitioned || (!c.partitioned && c.value == 100)) {
                partitioned = c.partitioned;
                id->flags_a = uint8_t((id->flags_a & ~(COL_A_AUTOINCREMENT | COL_A_GLOBAL_AUTOINCREMENT)) |
                                      (partitioned ? COL_A_GLOBAL_AUTOINCREMENT : COL_A_AUTOINCREMENT));
                id->autoincrement = partitioned ? 2000 : 50;
            }
            a_row r;
            r.id = c.value;
            s.begin();
            ws.set(r, true, true, true);
            if (c.refused) dml_set_typed_null(ws.source, COL_GRP, kInt);
            int64_t identity = -1;
            a_row_id rid{0, 0, ROW_NO_SLOT};
            const int ok = dml_insert(ws.w, &rid, 0, 1, 1, 0, nullptr, &identity);
            EXPECT_EQ(ok, c.refused ? 0 : 1);
            if (c.refused) {
                EXPECT_EQ(err_current_index(), DML_ST_NOT_NULL);
                err_clear();
            }
            EXPECT_EQ(identity, c.value);
            EXPECT_EQ(s.conn->last_identity, c.value);
            EXPECT_EQ(id->autoincrement, c.maximum);
        }
        ws.rollback();
    });
    id->flags_a &= uint8_t(~(COL_A_AUTOINCREMENT | COL_A_GLOBAL_AUTOINCREMENT));
    table->flags_b &= uint8_t(~TAB_B_AUTOINCREMENT);
}

TEST_F(DmlRowSteps, PublishedTablesPrimaryKeyStays) {
    by_id->ref->flags |= INDEX_REF_PRIMARY;
    a_table_article article;
    table->articles = &article;
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        a_row r{1, 0, true, "a"};
        a_row_id rid{0, 0, ROW_NO_SLOT};
        ASSERT_EQ(ws.insert(r, &rid), 1) << err_current_index();
        // Other columns change freely.
        r.grp = 3;
        ASSERT_EQ(ws.update(rid, r, true, false), 1) << err_current_index();
        // The key: refused with 344, the row untouched.
        s.begin();
        ws.set(a_row{2, 0, false, ""}, true, false, false);
        EXPECT_EQ(dml_update(ws.w, rid, 0, 1, 1, 0, nullptr), 0);
        EXPECT_EQ(err_current_index(), DML_ST_ARTICLE_KEY_CHANGED);
        err_clear();
        std::vector<a_row> now = index_scan(by_id, 1, ws.owner(), nullptr, nullptr);
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0].id, 1);
        // With the option off the key may change.
        opt_set(&s.conn->options, OPT_PREVENT_ARTICLE_PKEY_UPDATE, 0);
        s.begin();
        ws.set(a_row{2, 0, false, ""}, true, false, false);
        EXPECT_EQ(dml_update(ws.w, rid, 0, 1, 1, 0, nullptr), 1) << err_current_index();
        now = index_scan(by_id, 1, ws.owner(), nullptr, nullptr);
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0].id, 2);
        ws.rollback();
    });
    table->articles = nullptr;
    by_id->ref->flags &= ~INDEX_REF_PRIMARY;
}

TEST_F(DmlRowSteps, ExpectedRowWarnsAndCanLogTheWholeRow) {
    a_test_redo_log redo(db, dir + "/expected.log");
    // Expected as stored; expected otherwise; otherwise with the setting.
    struct a_case {
        int32_t expected_grp;
        bool full;
        int warning;
    };
    const a_case cases[] = {{0, false, DML_ST_OK}, {5, false, DML_ST_NOT_EXPECTED}, {5, true, DML_ST_NOT_EXPECTED}};
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        ws.redo = 1;
        a_row r{1, 0, true, "a"};
        a_row_id rid{0, 0, ROW_NO_SLOT};
        ASSERT_EQ(ws.insert(r, &rid), 1) << err_current_index();
        dfv_RowValues *expected = dfv_RowValues::NewCleared(ws.owner(), 3);
        int32_t grp = 0;
        for (const a_case &c : cases) {
            SCOPED_TRACE(c.expected_grp * 10 + c.full);
            dml_undefine_all(expected);
            a_value v = int_value(c.expected_grp == 0 ? grp : c.expected_grp);
            expected->SetValue(COL_GRP, v);
            dml_set_expected_row(ws.w, expected);
            s.conn->expected_row_full_update = c.full;
            a_row change = r;
            change.grp = ++grp;
            EXPECT_EQ(ws.update(rid, change, true, false), 1) << err_current_index();
            EXPECT_EQ(err_current_index(), c.warning);
            EXPECT_FALSE(err_pending());
            err_clear();
        }
        dml_set_expected_row(ws.w, nullptr);
        s.conn->expected_row_full_update = false;
        delete expected;
        ws.commit();
    });
    std::vector<int> opcodes;
    redo.each_record([&](const LogRecord &rec) {
        if (rec.table_id == table->table_id && (rec.opcode == 2 || rec.opcode == 28)) opcodes.push_back(rec.opcode);
    });
    // Only the update made with the setting logs the whole row.
    EXPECT_EQ(opcodes, (std::vector<int>{2, 2, 28}));
}

TEST_F(DmlRowSteps, SettingsTakenFromAnotherWriter) {
    session([&](table_test::Session &s) {
        a_writer_session from(s, table);
        a_writer_session to(s, table);
        from.w->state |= DML_STATE_LOG_ONLY | DML_STATE_ARTICLES;
        from.w->mode |= DML_MODE_FULL_UPDATE | DML_MODE_CHECK_RANGES;
        // Without the flag: what goes to the log, not the checks.
        dml_writer_take_settings(to.w, from.w, 0, 0);
        EXPECT_TRUE(to.w->state & DML_STATE_LOG_ONLY);
        EXPECT_TRUE(to.w->state & DML_STATE_ARTICLES);
        EXPECT_TRUE(to.w->mode & DML_MODE_FULL_UPDATE);
        EXPECT_FALSE(to.w->mode & DML_MODE_CHECK_RANGES);
        EXPECT_TRUE(to.w->mode & DML_MODE_READS_ROW);
        // With it: the checks too.
        dml_writer_take_settings(to.w, from.w, 1, 0);
        EXPECT_TRUE(to.w->mode & DML_MODE_CHECK_RANGES);
    });
}

}  // namespace

namespace {

// A truncation taken back empties the table again: no row, no key, and the
// table and its trees validate (as rows inserted after it went).
TEST_F(DmlRowSteps, TruncationTakenBackEmptiesTheTableAgain) {
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        for (int32_t i = 0; i < 40; i++) {
            a_row r{i, i % 3, i % 2 == 0, std::string(size_t(1 + i % 5), 'q')};
            a_row_id rid{0, 0, ROW_NO_SLOT};
            ASSERT_EQ(ws.insert(r, &rid), 1) << err_current_index();
        }
        ws.commit();
        // The counters' saved copy still names the rows.
        cat_table_counters_save_copy(table->layout, table);
        ASSERT_EQ(table->layout->saved.row_count, 40u);
        s.begin();
        dml_undo_actions(s.conn)->EmptyTableAgain(table->table_id);
        EXPECT_FALSE(err_pending()) << err_current_index();
        // The table's figures are an empty table's, also once the saved
        // copy is put back, and its catalog row is to be written again.
        EXPECT_TRUE(table->row_needs_saving);
        cat_table_counters_restore(table->layout, table);
        EXPECT_EQ(table->layout->RowCount(), 0u);
        EXPECT_EQ(table->layout->RowCountMark(), 0u);
        EXPECT_EQ(table->layout->main.page_count, 0u);
        EXPECT_TRUE(table_scan(1, ws.owner()).empty());
        EXPECT_TRUE(index_scan(by_id, 1, ws.owner(), nullptr, nullptr).empty());
        EXPECT_TRUE(index_scan(by_grp_name, 1, ws.owner(), nullptr, nullptr).empty());
        validate(0);
        // The table takes rows again.
        a_row r{7, 1, true, "again"};
        a_row_id rid{0, 0, ROW_NO_SLOT};
        ASSERT_EQ(ws.insert(r, &rid), 1) << err_current_index();
        ws.commit();
        validate(1);
    });
}

}  // namespace
