// Long column values through the DML writer: a table (id int, n int, note
// long varchar, data long binary, unique index on id) whose string values
// of every length around the inline thresholds, one page and many pages go
// through inserts, updates of another column, updates of the value itself,
// deletes, rollbacks and savepoint rollbacks, checked against SQLite doing
// the same; an update of another column keeps the long values the row
// names byte for byte (no long-value page is taken), and the pages of a
// replaced value come back at its commit and after a checkpoint. The byte-code
// machine's field opcodes read the same values whole.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/catalog/table_chain.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_undo.h"
#include "engine/exec/dml_writer.h"
#include "engine/log/undo_log.h"
#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_machine.h"
#include "engine/store/alloc_map.h"
#include "engine/store/database_file.h"
#include "engine/store/fileset.h"
#include "engine/store/heap.h"
#include "engine/table/blob_database.h"
#include "engine/table/blob_string.h"
#include "engine/table/stored_row.h"
#include "engine/table/table_layout_pages.h"
#include "engine/table/table_validate.h"
#include "engine/store/cache_read.h"
#include "engine/store/db_page.h"
#include "engine/values/compare_convert.h"
#include "engine/values/row.h"
#include "engine/values/value_convert.h"
#include "tests/engine/dml_writer/dml_writer_fixture.h"

namespace {

using table_test::Session;
using dml_test::kInt;

constexpr int kLongVarchar = 16, kLongBinary = 23;
constexpr uint8_t kUsagePageSet = 12;
enum : unsigned { C_ID = 0, C_N = 1, C_NOTE = 2, C_DATA = 3 };

// A row as both sides see it (has_*: not NULL).
struct a_long_row {
    int32_t id = 0, n = 0;
    bool has_note = false, has_data = false;
    std::string note, data;
    bool operator==(const a_long_row &o) const {
        return id == o.id && n == o.n && has_note == o.has_note && has_data == o.has_data &&
               (!has_note || note == o.note) && (!has_data || data == o.data);
    }
};

void PrintTo(const a_long_row &r, std::ostream *os) {
    *os << "{" << r.id << ", " << r.n << ", " << (r.has_note ? std::to_string(r.note.size()) + " bytes" : "null")
        << ", " << (r.has_data ? std::to_string(r.data.size()) + " bytes" : "null") << "}";
}

std::string bytes_of(size_t n, uint32_t seed, bool text) {
    std::string v(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = text ? char('a' + (x >> 16) % 26) : char(x >> 16);
    }
    return v;
}

// SQLite doing the same changes (savepoints for the rollbacks).
class Oracle {
public:
    Oracle() {
        sqlite3_open(":memory:", &db_);
        exec("CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, note TEXT, data BLOB)");
    }
    ~Oracle() { sqlite3_close(db_); }
    void exec(const std::string &sql) {
        char *err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    void put(const a_long_row &r) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO t VALUES(?, ?, ?, ?)", -1, &st, nullptr);
        sqlite3_bind_int(st, 1, r.id);
        sqlite3_bind_int(st, 2, r.n);
        if (r.has_note)
            sqlite3_bind_text(st, 3, r.note.data(), int(r.note.size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, 3);
        if (r.has_data)
            sqlite3_bind_blob(st, 4, r.data.data(), int(r.data.size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, 4);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    void remove(int32_t id) { exec("DELETE FROM t WHERE id = " + std::to_string(id)); }
    std::vector<a_long_row> rows() {
        std::vector<a_long_row> out;
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_, "SELECT id, n, note, data FROM t ORDER BY id", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            a_long_row r;
            r.id = sqlite3_column_int(st, 0);
            r.n = sqlite3_column_int(st, 1);
            r.has_note = sqlite3_column_type(st, 2) != SQLITE_NULL;
            if (r.has_note)
                r.note.assign(reinterpret_cast<const char *>(sqlite3_column_text(st, 2)),
                              size_t(sqlite3_column_bytes(st, 2)));
            r.has_data = sqlite3_column_type(st, 3) != SQLITE_NULL;
            if (r.has_data)
                r.data.assign(static_cast<const char *>(sqlite3_column_blob(st, 3)),
                              size_t(sqlite3_column_bytes(st, 3)));
            out.push_back(r);
        }
        sqlite3_finalize(st);
        return out;
    }
    // The row of id as the oracle has it.
    a_long_row row(int32_t id) {
        for (const a_long_row &r : rows())
            if (r.id == id) return r;
        return a_long_row{};
    }

private:
    sqlite3 *db_ = nullptr;
};

class DmlLongValues : public table_test::TableStorage {
protected:
    void SetUp() override {
        TableStorage::SetUp();
        // No snapshot readers: a replaced image goes at once (a copy kept
        // for snapshot readers would still name its values).
        vm_snapshots_off(db->version_manager);
        table->nullable_count = 0;
        table->column_count = 0;
        cols.push_back(a_column_def::make_new(table, 1, "id", false, nullptr, kInt));
        cols.push_back(a_column_def::make_new(table, 2, "n", false, nullptr, kInt));
        cols.push_back(a_column_def::make_new(table, 3, "note", true, nullptr, kLongVarchar));
        cols.push_back(a_column_def::make_new(table, 4, "data", true, nullptr, kLongBinary));
        table->NumberColumns();
        table->nullable_count = 2;
        table->column_count = 4;
        table_test::add_blink_index(table, db, cols, {C_ID}, true, 1);
        cat_chain_for(db, table->table_id, table->table_type, false)->Insert(table);
        cat_table_publish(table);
        file = db->files[0];
    }
    void TearDown() override {
        blob_store_drop(db);
        if (table->chain && table->chain->Remove(table)) table->Release();
        TableStorage::TearDown();
    }

    // The writer over this table: rows as a_long_row.
    struct Writer : dml_test::a_table_writer {
        Writer(Session &session, TableDef *table) : a_table_writer(session, table) {}
        void set_string(unsigned column, int domain, bool present, const std::string &bytes) {
            if (!present) {
                dml_set_typed_null(source, column, domain);
                return;
            }
            a_value v;
            val_init(v);
            ASSERT_TRUE(val_set_bytes(v, domain, owner(), reinterpret_cast<const uint8_t *>(bytes.data()),
                                      uint32_t(bytes.size())));
            source->SetValue(column, v);
            val_release(v);
        }
        // The columns given (the others stay as the row has them).
        void set(const a_long_row &r, bool id, bool n, bool note, bool data) {
            dml_undefine_all(source);
            if (id) {
                a_value v = dml_test::int_value(r.id);
                source->SetValue(C_ID, v);
            }
            if (n) {
                a_value v = dml_test::int_value(r.n);
                source->SetValue(C_N, v);
            }
            if (note) set_string(C_NOTE, kLongVarchar, r.has_note, r.note);
            if (data) set_string(C_DATA, kLongBinary, r.has_data, r.data);
            dml_reset_rows(w);
        }
        a_row_id insert(const a_long_row &r) {
            s.begin();
            set(r, true, true, true, true);
            a_row_id rid{0, 0, ROW_NO_SLOT};
            EXPECT_EQ(dml_insert(w, &rid, 0, 1, 1, 0, nullptr, nullptr), 1) << "request error " << err_current_index();
            return rid;
        }
        void update(const a_row_id &rid, const a_long_row &r, bool n, bool note, bool data) {
            s.begin();
            set(r, false, n, note, data);
            EXPECT_EQ(dml_update(w, rid, 0, 1, 1, 0, nullptr), 1) << "request error " << err_current_index();
        }
        void remove(const a_row_id &rid) {
            s.begin();
            dml_reset_rows(w);
            dml_undefine_all(source);
            EXPECT_EQ(dml_delete(w, rid, 0, 1, 1, 0, nullptr), 1) << "request error " << err_current_index();
        }
    };

    // A string value's bytes, read through its stream.
    static std::string text_of(a_value *v) {
        a_string *s = val_string(*v);
        std::string out(s ? s->length : 0, '\0');
        if (!out.empty()) {
            EXPECT_EQ(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), s->length), s->length);
        }
        return out;
    }
    // Every row of the table in id order, with where it is.
    std::vector<a_long_row> scan(std::map<int32_t, a_row_id> *where = nullptr) {
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        std::vector<a_long_row> out;
        {
            DmlRowDecoder d(table, reinterpret_cast<const void *>(heap));
            a_scan_definition def;
            def.table = table;
            def.consumer = &d;
            def.direction = 1;
            df_RowScanValues *s = row_scan_create(def);
            s->Open();
            s->Restart(1);
            for (;;) {
                d.Next();
                const int st = s->Fetch(1);
                if (st != SCAN_ROWS || !d.Full()) {
                    EXPECT_EQ(st, SCAN_END) << "request error " << err_current_index();
                    break;
                }
                a_long_row r;
                r.id = int32_t(d.row->ValuePtr(C_ID)->word0);
                r.n = int32_t(d.row->ValuePtr(C_N)->word0);
                r.has_note = !d.row->IsNull(C_NOTE);
                r.has_data = !d.row->IsNull(C_DATA);
                if (r.has_note) r.note = text_of(d.row->ValuePtr(C_NOTE));
                if (r.has_data) r.data = text_of(d.row->ValuePtr(C_DATA));
                if (where) (*where)[r.id] = d.current;
                out.push_back(r);
            }
            s->Close();
            delete s;
        }
        heap_destroy(&heap);
        std::sort(out.begin(), out.end(), [](const a_long_row &a, const a_long_row &b) { return a.id < b.id; });
        return out;
    }
    // The table as the oracle has it, and a full validation (every long
    // value a row names checked, none left that no row names).
    void check(Oracle &oracle, const std::string &when) {
        SCOPED_TRACE(when);
        const std::vector<a_long_row> got = scan(), want = oracle.rows();
        EXPECT_EQ(got, want);
        for (size_t i = 0; i < got.size() && i < want.size(); i++) {
            if (got[i] == want[i]) continue;
            size_t at = 0;
            while (at < got[i].data.size() && at < want[i].data.size() && got[i].data[at] == want[i].data[at]) at++;
            size_t nt = 0;
            while (nt < got[i].note.size() && nt < want[i].note.size() && got[i].note[nt] == want[i].note[nt]) nt++;
            ADD_FAILURE() << "row " << got[i].id << " note differs at " << nt << " of " << got[i].note.size()
                          << ", data at " << at << " of " << got[i].data.size() << " got "
                          << testing::PrintToString(got[i].data.substr(0, 6)) << " want "
                          << testing::PrintToString(want[i].data.substr(0, 6)) << " / "
                          << testing::PrintToString(got[i].note.substr(0, 12)) << " want "
                          << testing::PrintToString(want[i].note.substr(0, 12));
        }
        struct Quiet : a_validate_report {
            void Message(uint32_t number, const std::string &text) override {
                ADD_FAILURE() << "validation message " << number << ": " << text;
            }
        } report;
        EXPECT_EQ(table_validate(table, true, &report, false, true), VAL_ST_VALID);
    }
    // The stored bytes of each column of the row that names a long value.
    std::vector<std::vector<uint8_t>> stored_references(const a_row_id &rid) {
        std::vector<uint8_t> body;
        EXPECT_TRUE(row_read_body(table, rid, &body));
        std::vector<std::vector<uint8_t>> by_column;
        blob_body_column_references(*blob_row_shape(table), body.data(), uint32_t(body.size()), &by_column);
        return by_column;
    }
    uint32_t long_value_pages() { return TableLayout::Of(table)->extension.page_count; }
    // Pages of the main file in use once the frees a checkpoint makes are
    // made (allocation map pages not counted).
    uint32_t pages_in_use() { return uint32_t(taken_pages().size()); }
    // Not counted either: the pages that hold the arenas' page sets (they
    // grow with the page numbers a set has held, and go with the table).
    std::set<uint32_t> taken_pages() {
        file->FreeDeferredPages();
        std::set<uint32_t> out;
        for (uint32_t i = 1; i < file->published_page_count(); ++i) {
            if (map_is_map_position(i, file->pages_per_map_page()) || file->IsPageFree(i)) continue;
            CacheInfo *e = cache_get_page(i, db->database_number, 1, 0, 0);
            const bool set_page = e && e->image && e->image[PAGE_OFF_USAGE] == kUsagePageSet;
            if (e) cache_release_page(e);
            if (!set_page) out.insert(i);
        }
        return out;
    }
    uint32_t max_segment() { return TableLayout::Of(table)->MaxSegment(); }
    // Lengths around each inline threshold (a column value kept whole up to
    // 256 bytes, the 1- and 3-byte headers, a row segment), one page and
    // many pages.
    std::vector<size_t> lengths() {
        const size_t m = max_segment();
        return {0, 1, 7, 8, 9, 126, 127, 128, 255, 256, 257, 300, m - 40, m - 14, m, m + 1, 4096, 3 * 4096 + 5,
                9 * 4096 + 123};
    }

    std::vector<a_column_def *> cols;
    IDatabaseFile *file = nullptr;
};

a_long_row long_row(int32_t id, int32_t n, size_t note, size_t data, uint32_t seed) {
    a_long_row r;
    r.id = id;
    r.n = n;
    r.has_note = note != size_t(-1);
    r.has_data = data != size_t(-1);
    if (r.has_note) r.note = bytes_of(note, seed, true);
    if (r.has_data) r.data = bytes_of(data, seed ^ 0x5555, false);
    return r;
}

TEST_F(DmlLongValues, ValuesOfEveryLengthRoundTripThroughEveryChange) {
    session([&](Session &s) {
        Writer w(s, table);
        Oracle oracle;
        std::map<int32_t, a_row_id> where;
        const std::vector<size_t> lens = lengths();
        // Every length in both string columns, some NULLs.
        int32_t id = 0;
        for (size_t i = 0; i < lens.size(); i++) {
            const size_t data = i % 5 == 4 ? size_t(-1) : lens[(i * 7) % lens.size()];
            const a_long_row r = long_row(id++, 0, i % 6 == 5 ? size_t(-1) : lens[i], data, uint32_t(i));
            where[r.id] = w.insert(r);
            oracle.put(r);
        }
        w.commit();
        check(oracle, "after the inserts");

        std::mt19937 rng(34);
        for (int round = 0; round < 4; round++) {
            const std::string name = "round " + std::to_string(round);
            // Changes, a savepoint, more changes taken back to it.
            oracle.exec("BEGIN");
            for (int half = 0; half < 2; half++) {
                if (half == 1) oracle.exec("SAVEPOINT s");
                const UndoMark mark = w.mark();
                for (int k = 0; k < 8; k++) {
                    const int32_t victim = int32_t(rng() % uint32_t(id));
                    if (!where.count(victim)) continue;
                    a_long_row r = oracle.row(victim);
                    const int kind = int(rng() % 4);
                    const uint32_t seed = uint32_t(rng());
                    if (kind == 0) {
                        r.n += 1;  // another column
                        w.update(where[victim], r, true, false, false);
                    } else if (kind == 1) {
                        const a_long_row v = long_row(victim, r.n, lens[rng() % lens.size()],
                                                      rng() % 3 ? lens[rng() % lens.size()] : size_t(-1), seed);
                        r.has_note = v.has_note;
                        r.note = v.note;
                        w.update(where[victim], r, false, true, false);
                    } else if (kind == 2) {
                        const a_long_row v = long_row(victim, r.n + 3, 0, lens[rng() % lens.size()], seed);
                        r.n = v.n;
                        r.data = v.data;
                        r.has_data = true;
                        w.update(where[victim], r, true, false, true);
                    } else {
                        w.remove(where[victim]);
                        where.erase(victim);
                        oracle.remove(victim);
                        continue;
                    }
                    oracle.put(r);
                }
                if (half == 1) {
                    w.rollback_to(mark);
                    oracle.exec("ROLLBACK TO s");
                    oracle.exec("RELEASE s");
                    // Rows deleted since the savepoint are back where they were.
                    std::map<int32_t, a_row_id> now;
                    scan(&now);
                    where = now;
                }
            }
            if (round % 2 == 0) {
                w.commit();
                oracle.exec("COMMIT");
            } else {
                w.rollback();
                oracle.exec("ROLLBACK");
                std::map<int32_t, a_row_id> now;
                scan(&now);
                where = now;
            }
            check(oracle, name);
        }
        // Every row goes; no long value stays behind (the full validation
        // reports a stored value that no row names).
        for (auto &p : where) {
            w.remove(p.second);
            oracle.remove(p.first);
        }
        w.commit();
        where.clear();
        check(oracle, "every row deleted");
        EXPECT_TRUE(scan().empty());
    });
}

// The rows read through the byte-code machine's field opcodes into a result
// row, as a read program does: string values of every length, kept in the
// row or in long-value pages, and NULLs, read whole; the result row's
// strings are refilled or replaced row after row.
TEST_F(DmlLongValues, FieldOpcodesReadValuesOfEveryLengthWhole) {
    session([&](Session &s) {
        Writer w(s, table);
        std::vector<a_long_row> rows;
        std::map<int32_t, a_row_id> where;
        const std::vector<size_t> lens = lengths();
        for (size_t i = 0; i < lens.size(); i++) {
            const a_long_row r = long_row(int32_t(i), int32_t(i * 3), i % 6 == 5 ? size_t(-1) : lens[i],
                                          i % 5 == 4 ? size_t(-1) : lens[lens.size() - 1 - i], uint32_t(i));
            where[r.id] = w.insert(r);
            rows.push_back(r);
        }
        w.commit();
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        void *owner = reinterpret_cast<void *>(heap);
        dfm_ByteMachine *m = dfm_ByteMachine::Create(owner, false);
        dfm_Emitter *e = dfm_Emitter::Create(owner, m->code, 0);
        e->Begin(-1);
        e->Emit1(dfm_slot(DFM_OP_set_dest, 0, 0));
        e->Emit1(dfm_slot(DFM_OP_field_r_w_f4, 0, C_ID));
        e->Emit1(dfm_slot(DFM_OP_field_r_w_f4, 0, C_N));
        for (unsigned c : {C_NOTE, C_DATA})
            e->Emit2(dfm_slot(DFM_OP_field_rn_w_str, 0, c), dfm_words(uint32_t(uintptr_t(cols[c])), 0));
        e->Emit1(dfm_slot(DFM_OP_end));
        e->ReleaseTargets();
        dfm_Emitter::Destroy(e);
        m->stackDepth = 1;
        ASSERT_TRUE(m->FinishCompile());
        m->resultRow = dml_typed_null_row(table, owner);
        for (int pass = 0; pass < 2; ++pass) {
            for (const a_long_row &want : rows) {
                SCOPED_TRACE(testing::PrintToString(want));
                a_stored_row row(table, TableLayout::Of(table), owner, table->nullable_count);
                ASSERT_TRUE(row.Position(where[want.id])) << "request error " << err_current_index();
                ASSERT_TRUE(m->Evaluate(&row)) << "request error " << err_current_index();
                row.row.Release();
                a_long_row got;
                got.id = int32_t(m->resultRow->ValuePtr(C_ID)->word0);
                got.n = int32_t(m->resultRow->ValuePtr(C_N)->word0);
                got.has_note = !m->resultRow->IsNull(C_NOTE);
                got.has_data = !m->resultRow->IsNull(C_DATA);
                if (got.has_note) got.note = text_of(m->resultRow->ValuePtr(C_NOTE));
                if (got.has_data) got.data = text_of(m->resultRow->ValuePtr(C_DATA));
                EXPECT_EQ(got, want);
            }
        }
        delete m;  // with its result row
        heap_destroy(&heap);
    });
}

TEST_F(DmlLongValues, UpdateOfAnotherColumnKeepsTheLongValues) {
    session([&](Session &s) {
        Writer w(s, table);
        Oracle oracle;
        const size_t m = max_segment();
        // A value in one row segment, values on their own pages, a compressed
        // column's value is not in this table: one note and one data each.
        const std::vector<std::pair<size_t, size_t>> shapes = {{300, 257}, {m / 2, 5 * 4096}, {7 * 4096, m - 20}};
        std::vector<a_row_id> rids;
        for (size_t i = 0; i < shapes.size(); i++) {
            const a_long_row r = long_row(int32_t(i), 0, shapes[i].first, shapes[i].second, uint32_t(i + 11));
            rids.push_back(w.insert(r));
            oracle.put(r);
        }
        w.commit();
        std::vector<std::vector<std::vector<uint8_t>>> before;
        for (const a_row_id &rid : rids) before.push_back(stored_references(rid));
        for (const auto &b : before) {
            ASSERT_EQ(b.size(), 4u);
            EXPECT_FALSE(b[C_NOTE].empty()) << "the note is a long value";
            EXPECT_FALSE(b[C_DATA].empty()) << "the data is a long value";
        }
        const uint32_t pages = long_value_pages();
        const uint32_t in_use = pages_in_use();

        // The other column changes, committed and rolled back.
        for (int pass = 0; pass < 2; pass++) {
            for (size_t i = 0; i < rids.size(); i++) {
                a_long_row r = oracle.row(int32_t(i));
                r.n += 10;
                w.update(rids[i], r, true, false, false);
                if (pass == 0) oracle.put(r);
                EXPECT_EQ(stored_references(rids[i]), before[i]) << "row " << i << " names the same values";
            }
            EXPECT_EQ(long_value_pages(), pages) << "no long-value page was taken";
            if (pass == 0)
                w.commit();
            else
                w.rollback();
            for (size_t i = 0; i < rids.size(); i++)
                EXPECT_EQ(stored_references(rids[i]), before[i]) << "pass " << pass << " row " << i;
            EXPECT_EQ(long_value_pages(), pages);
            EXPECT_EQ(pages_in_use(), in_use) << "pass " << pass;
            check(oracle, "pass " + std::to_string(pass));
        }

        // One string column changes: the other keeps its value.
        a_long_row r = oracle.row(1);
        r.data = bytes_of(6 * 4096, 99, false);
        w.update(rids[1], r, false, false, true);
        oracle.put(r);
        w.commit();
        const std::vector<std::vector<uint8_t>> after = stored_references(rids[1]);
        EXPECT_EQ(after[C_NOTE], before[1][C_NOTE]) << "the unchanged note keeps its value";
        EXPECT_NE(after[C_DATA], before[1][C_DATA]) << "the changed data is stored anew";
        check(oracle, "after the data changed");
    });
}

TEST_F(DmlLongValues, PagesOfAReplacedValueComeBack) {
    session([&](Session &s) {
        Writer w(s, table);
        Oracle oracle;
        // The table's first pages, so only the long value's count.
        a_long_row small = long_row(1, 0, 5, 5, 1);
        const a_row_id rid = w.insert(small);
        oracle.put(small);
        w.commit();
        const uint32_t base_pages = long_value_pages();
        const uint32_t base_in_use = pages_in_use();
        const std::set<uint32_t> base_taken = taken_pages();

        a_long_row big = long_row(1, 0, 9 * 4096, 3 * 4096 + 1, 2);
        w.update(rid, big, false, true, true);
        oracle.put(big);
        w.commit();
        EXPECT_GE(long_value_pages(), base_pages + 12);
        // The pages the big values took.
        std::set<uint32_t> values_pages;
        for (uint32_t p : taken_pages())
            if (!base_taken.count(p)) values_pages.insert(p);
        EXPECT_GE(values_pages.size(), 12u);
        check(oracle, "the big values");

        // A change taken back: the new values' pages go, the old values read.
        a_long_row other = long_row(1, 0, 2 * 4096, 4 * 4096, 3);
        const uint32_t big_pages = long_value_pages();
        w.update(rid, other, false, true, true);
        w.rollback();
        check(oracle, "after the rollback");
        EXPECT_EQ(long_value_pages(), big_pages) << "the rolled back values' pages went";

        // Replaced by short values: the long values' pages come back at the
        // commit, and to the file once a checkpoint has made its frees.
        w.update(rid, small, false, true, true);
        oracle.put(small);
        w.commit();
        check(oracle, "short again");
        EXPECT_EQ(long_value_pages(), base_pages);
        ASSERT_EQ(fileset_checkpoint_begin(db), 1);
        ASSERT_TRUE(fileset_checkpoint_end(db));
        EXPECT_LE(pages_in_use(), base_in_use) << "the long values' pages are free in the file";
        const std::set<uint32_t> now = taken_pages();
        size_t still = 0;
        for (uint32_t p : values_pages) still += now.count(p);
        EXPECT_EQ(still, 0u) << "of the " << values_pages.size() << " pages the replaced values held";
    });
}

}  // namespace

namespace {

// With snapshot readers the replaced image is kept for them: an update of
// another column shares the values stored on pages of their own (their
// stored count raised) instead of writing them again.
TEST_F(DmlLongValues, UnderSnapshotsAnUpdateOfAnotherColumnSharesTheStoredValues) {
    vm_snapshots_on(db->version_manager);
    session([&](Session &s) {
        Writer w(s, table);
        Oracle oracle;
        const a_long_row r0 = long_row(1, 0, 5 * 4096, 3 * 4096 + 7, 21);
        const a_row_id rid = w.insert(r0);
        oracle.put(r0);
        w.commit();
        const std::vector<std::vector<uint8_t>> before = stored_references(rid);
        const uint32_t pages = long_value_pages();
        a_long_row r = r0;
        for (int k = 0; k < 3; k++) {
            r.n += 1;
            w.update(rid, r, true, false, false);
            oracle.put(r);
            w.commit();
            EXPECT_EQ(stored_references(rid), before) << "update " << k << " names the same stored values";
            EXPECT_EQ(long_value_pages(), pages) << "update " << k << " took no long-value page";
        }
        EXPECT_EQ(scan(), oracle.rows());
    });
}

}  // namespace
