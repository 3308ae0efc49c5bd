// The DML row writer over a table (id int not null, grp int not null, name
// varchar) with two indexes: (grp, name) first in the list and (id) unique
// second, and the connection's rollback log. Random inserts, updates and
// deletes go through the writer in transactions with savepoints rolled back
// to and released, ending in a commit or a rollback; SQLite runs the same
// statements with its own savepoints. After every batch (and after every
// rollback to a savepoint) forward and backward table scans, index range
// scans through both trees in both directions and the rows' values agree
// with SQLite's, row ids included; the trees and the table validate after
// the run. An insert whose id is taken leaves no entry in the first index
// and no row; NOT NULL is refused with 606 before anything is stored; the
// catalog cursor's writes roll back, its copy writer fills another table;
// logged changes reach the transaction log as row records (a refused record
// leaves nothing); and eight connections do the same at once on their own
// id ranges.
#include "engine/txn/upsert.h"
#include "tests/engine/dml_writer/dml_writer_fixture.h"
#include "tests/engine/dml_writer/test_redo_log.h"

namespace {

using namespace dml_test;

TEST_F(DmlWriter, RandomChangesWithSavepointsAgreeWithSqlite) {
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        Oracle oracle;
        std::mt19937 rng(61);
        constexpr int32_t kIds = 400;
        int savepoints = 0, rolled_to = 0, refused = 0;
        for (int batch = 0; batch < 40; batch++) {
            oracle.exec("BEGIN");
            std::vector<std::pair<std::string, UndoMark>> marks;
            const int ops = 1 + int(rng() % (batch < 4 ? 150 : 40));
            for (int i = 0; i < ops; i++) {
                const int what = int(rng() % 20);
                std::vector<a_row> live = oracle.rows("1", "page, slot");
                if (what < 8 || live.empty()) {
                    a_row r;
                    r.id = int32_t(rng() % kIds);
                    r.grp = int32_t(rng() % 5);
                    r.has_name = rng() % 5 != 0;
                    if (r.has_name) r.name = random_name(rng);
                    const bool taken = !oracle.rows("id = " + std::to_string(r.id), "id").empty();
                    a_row_id rid{0, 0, ROW_NO_SLOT};
                    const int ok = ws.insert(r, &rid);
                    if (taken) {
                        ASSERT_EQ(ok, 0) << "duplicate id " << r.id;
                        ASSERT_EQ(err_current_index(), DML_ST_DUPLICATE);
                        err_clear();
                        refused++;
                        continue;
                    }
                    ASSERT_EQ(ok, 1) << err_current_index();
                    r.page = rid.page_index;
                    r.slot = rid.slot;
                    oracle.insert(r);
                } else if (what < 13) {
                    a_row r = live[rng() % live.size()];
                    const a_row_id rid{r.page, 0, r.slot};
                    const bool grp = rng() % 2 == 0, name = !grp || rng() % 2 == 0;
                    if (grp) r.grp = int32_t(rng() % 5);
                    if (name) {
                        r.has_name = rng() % 4 != 0;
                        r.name = r.has_name ? random_name(rng) : "";
                    }
                    ASSERT_EQ(ws.update(rid, r, grp, name), 1) << err_current_index();
                    oracle.exec("UPDATE t SET grp = " + std::to_string(r.grp) + ", name = " + Oracle::text(r) +
                                " WHERE page = " + std::to_string(r.page) + " AND slot = " + std::to_string(r.slot));
                } else if (what < 17) {
                    const a_row r = live[rng() % live.size()];
                    ASSERT_EQ(ws.remove(a_row_id{r.page, 0, r.slot}), 1) << err_current_index();
                    oracle.exec("DELETE FROM t WHERE page = " + std::to_string(r.page) +
                                " AND slot = " + std::to_string(r.slot));
                } else if (what < 18 || marks.empty()) {
                    const std::string name = "s" + std::to_string(savepoints++);
                    oracle.exec("SAVEPOINT " + name);
                    marks.emplace_back(name, ws.mark());
                } else {
                    // Back to a random savepoint; it stays (SQLite's rule),
                    // or is released with the later ones.
                    const size_t k = rng() % marks.size();
                    marks.resize(k + 1);
                    if (rng() % 3 != 0) {
                        oracle.exec("ROLLBACK TO " + marks[k].first);
                        ws.rollback_to(marks[k].second);
                        EXPECT_EQ(ws.mark().record_count, marks[k].second.record_count);
                        rolled_to++;
                        check_against(oracle, rng, kIds, ws.owner(), "after rollback to " + marks[k].first);
                    } else {
                        oracle.exec("RELEASE " + marks[k].first);
                        marks.pop_back();
                    }
                }
            }
            if (rng() % 3 == 0) {
                oracle.exec("ROLLBACK");
                ws.rollback();
            } else {
                oracle.exec("COMMIT");
                ws.commit();
            }
            EXPECT_FALSE(s.conn->undo_log->has_pages());
            check_against(oracle, rng, kIds, ws.owner(), "after batch " + std::to_string(batch));
            if (HasFatalFailure()) return;
        }
        EXPECT_GT(rolled_to, 5);
        EXPECT_GT(refused, 5);
        validate(oracle.rows("1", "id").size());
    });
}

TEST_F(DmlWriter, SecondUniqueIndexRefusalLeavesNothingBehind) {
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        a_row first{7, 1, true, "ab"};
        a_row_id rid{0, 0, ROW_NO_SLOT};
        ASSERT_EQ(ws.insert(first, &rid), 1);
        ws.commit();
        const uint64_t rows = TableLayout::Of(table)->RowCount();

        // Same id, another group: the first index takes its entry, the
        // second refuses, and the first entry goes again.
        a_row dup{7, 3, true, "zz"};
        a_row_id none{0, 0, ROW_NO_SLOT};
        EXPECT_EQ(ws.insert(dup, &none), 0);
        EXPECT_EQ(err_current_index(), DML_ST_DUPLICATE);
        err_clear();
        EXPECT_EQ(none.slot, ROW_NO_SLOT);
        EXPECT_EQ(TableLayout::Of(table)->RowCount(), rows);
        EXPECT_EQ(table_scan(1, ws.owner()).size(), 1u);
        EXPECT_EQ(index_scan(by_grp_name, 1, ws.owner(), nullptr, nullptr).size(), 1u);
        a_blink_check check;
        tree(by_grp_name)->Validate(&check);
        EXPECT_EQ(check.data_entries, 1u);
        // Nothing was recorded for the refused row.
        EXPECT_EQ(ws.mark().record_count, 0u);

        // An update onto a taken id puts the row's old keys back.
        a_row other{8, 2, false, ""};
        a_row_id rid8{0, 0, ROW_NO_SLOT};
        ASSERT_EQ(ws.insert(other, &rid8), 1);
        a_row clash{7, 4, true, "q"};
        ws.set(clash, true, true, true);
        EXPECT_EQ(dml_update(ws.w, rid8, 0, 1, 1, 0, nullptr), 0);
        EXPECT_EQ(err_current_index(), DML_ST_DUPLICATE);
        err_clear();
        std::vector<a_row> rows_now = index_scan(by_grp_name, 1, ws.owner(), nullptr, nullptr);
        ASSERT_EQ(rows_now.size(), 2u);
        EXPECT_EQ(rows_now[0].id, 7);
        EXPECT_EQ(rows_now[1].id, 8);
        EXPECT_EQ(rows_now[1].grp, 2);
        ws.rollback();
        validate(1);
    });
}

TEST_F(DmlWriter, NotNullIsRefusedBeforeAnythingIsStored) {
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        // Given as NULL on insert.
        ws.s.begin();
        dml_undefine_all(ws.source);
        a_value v = int_value(1);
        ws.source->SetValue(COL_ID, v);
        dml_set_typed_null(ws.source, COL_GRP, kInt);
        dml_set_typed_null(ws.source, COL_NAME, kVarchar);
        dml_reset_rows(ws.w);
        a_row_id rid{0, 0, ROW_NO_SLOT};
        EXPECT_EQ(dml_insert(ws.w, &rid, 0, 1, 1, 0, nullptr, nullptr), 0);
        EXPECT_EQ(err_current_index(), DML_ST_NOT_NULL);
        err_clear();
        EXPECT_TRUE(table_scan(1, ws.owner()).empty());
        EXPECT_EQ(ws.mark().record_count, 0u);

        // Set to NULL by an update: the row stays as it was.
        a_row r{2, 2, true, "b"};
        ASSERT_EQ(ws.insert(r, &rid), 1);
        dml_undefine_all(ws.source);
        dml_set_typed_null(ws.source, COL_GRP, kInt);
        dml_reset_rows(ws.w);
        EXPECT_EQ(dml_update(ws.w, rid, 0, 1, 1, 0, nullptr), 0);
        EXPECT_EQ(err_current_index(), DML_ST_NOT_NULL);
        err_clear();
        std::vector<a_row> now = table_scan(1, ws.owner());
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0].grp, 2);

        // An update that changes nothing records nothing.
        const uint32_t before = ws.mark().record_count;
        EXPECT_EQ(ws.update(rid, r, true, true), 1);
        EXPECT_EQ(ws.mark().record_count, before);
        ws.commit();
        validate(1);
    });
}

// The catalog cursor writes through the writer: its changes roll back.
TEST_F(DmlWriter, CatalogCursorChangesRollBack) {
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        auto put = [&](int32_t id, int32_t grp) {
            a_catalog_cursor *c = catcur_open_table(table);
            catcur_set_column_int(c, COL_ID, id);
            catcur_set_column_int(c, COL_GRP, grp);
            catcur_set_column_null(c, COL_NAME);
            EXPECT_EQ(catcur_insert_row(c, 1, 1), 1) << err_current_index();
            catcur_free(c);
        };
        s.begin();
        put(1, 1);
        put(2, 1);
        ws.commit();
        s.begin();
        put(3, 2);
        {
            a_catalog_cursor *c = catcur_open_table(table);
            catcur_set_key(c, COL_ID, 1);
            ASSERT_TRUE(catcur_fetch_next(c));
            catcur_set_column_int(c, COL_GRP, 4);
            EXPECT_EQ(catcur_update_row(c, 1, 1), 1);
            catcur_free(c);
            c = catcur_open_table(table);
            catcur_set_key(c, COL_ID, 2);
            EXPECT_EQ(catcur_delete_all(c), 1u);
            catcur_free(c);
        }
        EXPECT_EQ(ws.mark().record_count, 3u);
        ws.rollback();
        std::vector<a_row> rows = index_scan(by_id, 1, ws.owner(), nullptr, nullptr);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].id, 1);
        EXPECT_EQ(rows[0].grp, 1);
        EXPECT_EQ(rows[1].id, 2);
        validate(2);
    });
}

// The catalog cursor's copy writer fills another table from the current
// row's columns; a column of another domain is refused; a stored row
// gets no index entries.
TEST_F(DmlWriter, CatalogCursorCopyWriterAndStoredRow) {
    TableDef *copy = make_table(101);
    std::vector<a_column_def *> copy_cols;
    copy_cols.push_back(a_column_def::make_new(copy, 1, "grp", false, nullptr, kInt));
    copy_cols.push_back(a_column_def::make_new(copy, 2, "name", true, nullptr, kVarchar));
    copy_cols.push_back(a_column_def::make_new(copy, 3, "extra", true, nullptr, kInt));
    copy->NumberColumns();
    copy->nullable_count = 2;
    copy->column_count = 3;
    cat_chain_for(db, copy->table_id, copy->table_type, false)->Insert(copy);
    cat_table_publish(copy);
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        a_row_id rid{0, 0, ROW_NO_SLOT};
        for (int32_t i = 0; i < 5; i++) ASSERT_EQ(ws.insert(a_row{i, i * 10, i % 2 == 0, "n"}, &rid), 1);
        ws.commit();

        a_catalog_cursor *c = catcur_open_table(table);
        // A name is converted into an int row by row: "n" does not convert,
        // so the first fetch ends with the conversion's error.
        DMLRowWriter *bad = catcur_make_copy_writer(c, copy, {COL_NAME, COL_ID, COL_GRP});
        ASSERT_NE(bad, nullptr);
        EXPECT_EQ(catcur_fetch_next(c), 0);
        EXPECT_TRUE(err_pending());
        err_clear();
        dml_writer_free(bad);
        catcur_free(c);
        c = catcur_open_table(table);
        DMLRowWriter *w = catcur_make_copy_writer(c, copy, {COL_GRP, COL_NAME, CATCUR_NO_COLUMN});
        ASSERT_NE(w, nullptr);
        s.begin();
        int copied = 0;
        while (catcur_fetch_next(c)) {
            a_row_id at{0, 0, ROW_NO_SLOT};
            ASSERT_EQ(dml_insert(w, &at, 0, 1, 0, 0, nullptr, nullptr), 1) << err_current_index();
            copied++;
        }
        dml_writer_free(w);
        catcur_free(c);
        EXPECT_EQ(copied, 5);
        // Read the copies back.
        DmlRowDecoder d(copy, ws.owner());
        a_scan_definition def;
        def.table = copy;
        def.consumer = &d;
        df_RowScanValues *scan = row_scan_create(def);
        scan->Open();
        scan->Restart(1);
        std::vector<std::pair<int32_t, bool>> got;
        for (;;) {
            d.Next();
            if (scan->Fetch(1) != SCAN_ROWS || !d.Full()) break;
            EXPECT_TRUE(d.row->IsNull(2));
            got.emplace_back(int32_t(d.row->ValuePtr(0)->word0), !d.row->IsNull(1));
        }
        scan->Close();
        delete scan;
        std::sort(got.begin(), got.end());
        const std::vector<std::pair<int32_t, bool>> want = {{0, true}, {10, false}, {20, true}, {30, false}, {40, true}};
        EXPECT_EQ(got, want);
        ws.rollback();

        // A stored row is in the table and in no index.
        c = catcur_open_table(table);
        catcur_set_column_int(c, COL_ID, 99);
        catcur_set_column_int(c, COL_GRP, 1);
        catcur_set_column_null(c, COL_NAME);
        a_row_id where{0, 0, ROW_NO_SLOT};
        ASSERT_EQ(catcur_store_row(c, &where), 1) << err_current_index();
        catcur_free(c);
        EXPECT_NE(where.slot, ROW_NO_SLOT);
        EXPECT_EQ(table_scan(1, ws.owner()).size(), 6u);
        EXPECT_EQ(index_scan(by_id, 1, ws.owner(), nullptr, nullptr).size(), 5u);
        s.begin();
        EXPECT_EQ(row_mark_and_delete(where, table, s.conn), 715);
        s.end(true);
    });
    if (copy->chain && copy->chain->Remove(copy)) copy->Release();
    drop_table(copy);
}

// Changes asked to be logged reach the transaction log as row records in
// their order, with their values; unlogged ones do not.
TEST_F(DmlWriter, TransactionLogRecordsFollowTheChanges) {
    a_test_redo_log redo(db, dir + "/changes.log");
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        ws.redo = 1;
        a_row_id rids[3];
        for (int32_t i = 0; i < 3; i++) {
            a_row r{10 + i, i, i != 1, std::string(size_t(i + 1), 'x')};
            ASSERT_EQ(ws.insert(r, &rids[i]), 1) << err_current_index();
        }
        a_row changed{11, 4, true, "xx"};
        ASSERT_EQ(ws.update(rids[1], changed, true, false), 1) << err_current_index();
        ASSERT_EQ(ws.remove(rids[0]), 1) << err_current_index();
        // A row the log refuses (a name longer than the column's declared
        // length) does not stand: no row, no key, no rollback record.
        cols[COL_NAME]->domain.length = 3;
        const uint32_t records = ws.mark().record_count;
        a_row too_long{20, 0, true, "abcdef"};
        a_row_id none{0, 0, ROW_NO_SLOT};
        EXPECT_EQ(ws.insert(too_long, &none), 0);
        EXPECT_TRUE(err_pending());
        err_clear();
        EXPECT_EQ(ws.mark().record_count, records);
        cols[COL_NAME]->domain.length = 0;
        std::vector<a_row> now = index_scan(by_id, 1, ws.owner(), nullptr, nullptr);
        ASSERT_EQ(now.size(), 2u);
        EXPECT_EQ(now[1].id, 12);
        EXPECT_EQ(now[1].name, "xxx");
        EXPECT_EQ(index_scan(by_grp_name, 1, ws.owner(), nullptr, nullptr).size(), 2u);

        ws.redo = 0;
        a_row quiet{50, 0, false, ""};
        a_row_id rid{0, 0, ROW_NO_SLOT};
        ASSERT_EQ(ws.insert(quiet, &rid), 1);
        ws.commit();
    });
    std::vector<std::string> seen;
    redo.each_record([&](const LogRecord &r) {
        if (r.table_id != table->table_id) return;
        auto int_at = [&](size_t i) {
            return i < r.row.values.size() && r.row.set[i] ? std::to_string(int32_t(r.row.values[i].v.word0)) : "-";
        };
        if (r.opcode == 1) {
            seen.push_back("insert " + int_at(COL_ID) + " " + int_at(COL_GRP) + " " +
                           (r.row.values[COL_NAME].is_null() ? "null" : "name"));
        } else if (r.opcode == 2 || r.opcode == 28) {
            std::string text = "update " + int_at(COL_ID);
            for (const LogColumnChange &c : r.changes)
                text += " " + std::to_string(c.number) + "=" + std::to_string(int32_t(c.value.v.word0));
            seen.push_back(text);
        } else if (r.opcode == 3) {
            seen.push_back("delete " + int_at(COL_ID));
        }
    });
    const std::vector<std::string> want = {"insert 10 0 name", "insert 11 1 null", "insert 12 2 name",
                                           "update 11 1=4", "delete 10"};
    EXPECT_EQ(seen, want);
}

// A delete and an update the rollback log records are told to the
// modification-time index while a reader is registered; an insert is not,
// and nothing is recorded once the reader is gone.
TEST_F(DmlWriter, DeletesAndUpdatesReachTheModificationTimeIndex) {
    ModTimeIndex *ix = db->hash_indexes.modtime;
    ASSERT_NE(ix, nullptr);
    session([&](table_test::Session &s) {
        a_writer_session ws(s, table);
        a_row_id rids[3];
        for (int32_t i = 0; i < 3; i++) ASSERT_EQ(ws.insert(a_row{30 + i, i, true, "v"}, &rids[i]), 1);
        ws.commit();
        auto key = [](const a_row_id &rid) { return WrkLockKey{row_page_id(rid), rid.slot}; };
        ModTimeReader reader{nullptr, 0};
        modtime_register(ix, &reader);
        a_row_id added{0, 0, ROW_NO_SLOT};
        ASSERT_EQ(ws.insert(a_row{40, 0, true, "w"}, &added), 1);
        ASSERT_EQ(ws.update(rids[0], a_row{30, 7, true, "v"}, true, false), 1) << err_current_index();
        ASSERT_EQ(ws.remove(rids[1]), 1) << err_current_index();
        ws.commit();
        const uint32_t updated = modtime_lookup(ix, key(rids[0]), 0);
        const uint32_t deleted = modtime_lookup(ix, key(rids[1]), 0);
        EXPECT_NE(updated, 0u);
        EXPECT_GT(deleted, updated) << "the delete came after the update";
        EXPECT_EQ(modtime_lookup(ix, key(rids[2]), 0), 0u) << "an unchanged row";
        EXPECT_EQ(modtime_lookup(ix, key(added), 0), 0u) << "an insert records no modification time";
        modtime_unregister(ix, &reader);
        ASSERT_EQ(ws.update(rids[2], a_row{32, 9, true, "v"}, true, false), 1);
        ws.commit();
        EXPECT_EQ(modtime_lookup(ix, key(rids[2]), 0), 0u) << "no reader: nothing recorded";
    });
}

// Eight connections at once, each on its own id range, with commits,
// rollbacks and savepoints; each keeps its own model of its rows.
TEST_F(DmlWriter, EightConnectionsOnTheirOwnRanges) {
    constexpr int kThreads = 8;
    std::vector<std::map<int32_t, a_row>> models(kThreads);
    std::vector<std::function<void(table_test::Session &)>> fns;
    for (int t = 0; t < kThreads; t++) {
        fns.push_back([this, t, &models](table_test::Session &s) {
            a_writer_session ws(s, table);
            std::mt19937 rng(uint32_t(100 + t));
            std::map<int32_t, a_row> &committed = models[t];
            const int32_t base = t * 10000;
            for (int batch = 0; batch < 25; batch++) {
                std::map<int32_t, a_row> now = committed;
                std::vector<std::pair<UndoMark, std::map<int32_t, a_row>>> marks;
                const int ops = 1 + int(rng() % 30);
                for (int i = 0; i < ops; i++) {
                    const int what = int(rng() % 12);
                    if (what < 5 || now.empty()) {
                        a_row r;
                        r.id = base + int32_t(rng() % 300);
                        r.grp = int32_t(rng() % 5);
                        r.has_name = rng() % 3 != 0;
                        if (r.has_name) r.name = random_name(rng);
                        a_row_id rid{0, 0, ROW_NO_SLOT};
                        const int ok = ws.insert(r, &rid);
                        if (now.count(r.id)) {
                            ASSERT_EQ(ok, 0);
                            ASSERT_EQ(err_current_index(), DML_ST_DUPLICATE);
                            err_clear();
                            continue;
                        }
                        ASSERT_EQ(ok, 1) << err_current_index();
                        r.page = rid.page_index;
                        r.slot = rid.slot;
                        now[r.id] = r;
                    } else if (what < 8) {
                        auto it = std::next(now.begin(), long(rng() % now.size()));
                        a_row r = it->second;
                        r.grp = int32_t(rng() % 5);
                        r.has_name = rng() % 2 == 0;
                        r.name = r.has_name ? random_name(rng) : "";
                        ASSERT_EQ(ws.update(a_row_id{r.page, 0, r.slot}, r, true, true), 1) << err_current_index();
                        it->second = r;
                    } else if (what < 10) {
                        auto it = std::next(now.begin(), long(rng() % now.size()));
                        ASSERT_EQ(ws.remove(a_row_id{it->second.page, 0, it->second.slot}), 1)
                            << err_current_index();
                        now.erase(it);
                    } else if (what < 11 || marks.empty()) {
                        marks.emplace_back(ws.mark(), now);
                    } else {
                        const size_t k = rng() % marks.size();
                        ws.rollback_to(marks[k].first);
                        now = marks[k].second;
                        marks.resize(k + 1);
                    }
                }
                if (rng() % 3 == 0) {
                    ws.rollback();
                } else {
                    ws.commit();
                    committed = now;
                }
            }
        });
    }
    sessions(fns);
    std::vector<a_row> expected;
    for (const auto &m : models)
        for (const auto &e : m) expected.push_back(e.second);
    session([&](table_test::Session &s) {
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        const void *owner = reinterpret_cast<const void *>(heap);
        (void)s;
        std::vector<a_row> by_ids = index_scan(by_id, 1, owner, nullptr, nullptr);
        std::vector<a_row> want = expected;
        std::sort(want.begin(), want.end(), [](const a_row &a, const a_row &b) { return a.id < b.id; });
        EXPECT_EQ(by_ids, want);
        std::vector<a_row> scanned = table_scan(1, owner);
        std::sort(scanned.begin(), scanned.end(), by_place);
        std::sort(want.begin(), want.end(), by_place);
        EXPECT_EQ(scanned, want);
        EXPECT_EQ(index_scan(by_grp_name, 1, owner, nullptr, nullptr).size(), want.size());
        validate(want.size());
        heap_destroy(&heap);
    });
}

}  // namespace
