// The DML writer tests' table (id int not null, grp int not null, name
// varchar) with two indexes, (grp, name) first in the list and (id) unique
// second; a connection's writer over it with its own heap and rollback
// log; SQLite as the oracle of the rows; table and index scans and a full
// validation of the trees and the table.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_chain.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_undo.h"
#include "engine/exec/dml_writer.h"
#include "engine/log/log_reader.h"
#include "engine/log/redo_log.h"
#include "engine/log/undo_log.h"
#include "engine/server/name_intern.h"
#include "engine/store/fileset.h"
#include "engine/store/heap.h"
#include "engine/table/blink.h"
#include "engine/table/blink_scan.h"
#include "engine/table/blink_walk.h"
#include "engine/table/table_validate.h"
#include "engine/values/compare_convert.h"
#include "engine/values/row.h"
#include "engine/values/value_convert.h"
#include "tests/engine/table_storage/table_fixture.h"

namespace dml_test {

// Holds the tools for running the same changes through the engine's row writer and through SQLite,
// then comparing what each one stores. A test fills the writer's source row and changes the table
// through a_writer_session, then repeats the change in Oracle with the page and slot the engine
// chose, so placement is compared along with the values. Scans decode engine rows into a_row, the
// form Oracle queries return, and check_against compares the two. The session's heap handle marks
// ownership of the values it builds, so the heap is created first and destroyed last.
enum : uint32_t { COL_ID = 0, COL_GRP = 1, COL_NAME = 2 };
// The same type codes go to the column definitions and to the values built here, so source values
// carry the type of their column.
constexpr int kInt = 5;
constexpr int kVarchar = 15;

// One row as both sides see it: its values and where it is stored.
struct a_row {
    int32_t id = 0, grp = 0;
    bool has_name = false;
    std::string name;
    uint32_t page = 0;
    uint16_t slot = 0;
    // The name counts only when both rows have one, so text left over in a null row makes no
    // difference. Page and slot take part: equal values stored at another place are a different
    // row.
    bool operator==(const a_row &o) const {
        return id == o.id && grp == o.grp && has_name == o.has_name && (!has_name || name == o.name) &&
               page == o.page && slot == o.slot;
    }
};

inline void PrintTo(const a_row &r, std::ostream *os) {
    *os << "{" << r.id << ", " << r.grp << ", " << (r.has_name ? "'" + r.name + "'" : "null") << " @" << r.page
        << "." << r.slot << "}";
}

// Gives the same order as the oracle's "page, slot", so page 2 slot 9 comes before page 3 slot 1.
inline bool by_place(const a_row &a, const a_row &b) { return a.page != b.page ? a.page < b.page : a.slot < b.slot; }

class Oracle {
public:
    Oracle() {
        sqlite3_open(":memory:", &db_);
        // The keys act as checks too: a row reported at a place that is still occupied, or with an
        // id still present, makes the INSERT fail, and exec reports it.
        exec("CREATE TABLE t(id INTEGER NOT NULL UNIQUE, grp INTEGER NOT NULL, name TEXT, page INTEGER, slot "
             "INTEGER, PRIMARY KEY(page, slot))");
    }
    ~Oracle() { sqlite3_close(db_); }
    void exec(const std::string &sql) {
        char *err = nullptr;
        // A failed statement marks the test as failed but does not stop it. err stays null on
        // success, which sqlite3_free accepts.
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    // Quotes in the name are not escaped, so names must contain no apostrophe; random_name yields
    // only the letters a to d.
    static std::string text(const a_row &r) { return r.has_name ? "'" + r.name + "'" : "NULL"; }
    void insert(const a_row &r) {
        exec("INSERT INTO t VALUES(" + std::to_string(r.id) + ", " + std::to_string(r.grp) + ", " + text(r) + ", " +
             std::to_string(r.page) + ", " + std::to_string(r.slot) + ")");
    }
    // Both arguments are pasted into the SQL as they are; "1" as the condition selects the whole
    // table. SQLite sorts NULL before any text, which is the order expected of the (grp, name)
    // index.
    std::vector<a_row> rows(const std::string &where, const std::string &order) {
        std::vector<a_row> out;
        sqlite3_stmt *st = nullptr;
        const std::string sql = "SELECT id, grp, name, page, slot FROM t WHERE " + where + " ORDER BY " + order;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(st) == SQLITE_ROW) {
            a_row r;
            r.id = sqlite3_column_int(st, 0);
            r.grp = sqlite3_column_int(st, 1);
            r.has_name = sqlite3_column_type(st, 2) != SQLITE_NULL;
            // Read only for non-null names, because SQLite returns a null pointer for NULL and a
            // std::string cannot be assigned from one.
            if (r.has_name) r.name = reinterpret_cast<const char *>(sqlite3_column_text(st, 2));
            // Read as 64 bits because a page number above 2147483647 does not fit the signed int
            // of sqlite3_column_int.
            r.page = uint32_t(sqlite3_column_int64(st, 3));
            r.slot = uint16_t(sqlite3_column_int(st, 4));
            out.push_back(r);
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3 *db_ = nullptr;
};

inline a_row row_from(const dfv_Row &v, const a_row_id &rid) {
    a_row r;
    r.id = int32_t(v.ValuePtr(COL_ID)->word0);
    r.grp = int32_t(v.ValuePtr(COL_GRP)->word0);
    r.has_name = !v.IsNull(COL_NAME);
    if (r.has_name) {
        a_value *n = v.ValuePtr(COL_NAME);
        // The length comes from the value itself, and the bytes are copied, so the result does not
        // depend on the decoder's row once the next one is fetched.
        const uint32_t len = val_string_length(*n);
        r.name.assign(reinterpret_cast<const char *>(val_get_bytes(*n)), len);
    }
    r.page = rid.page_index;
    r.slot = rid.slot;
    return r;
}

inline a_value int_value(int32_t x) {
    a_value v;
    val_init(v);
    // The cast through uint32_t keeps the upper bits zero: -1 is stored as 0xFFFFFFFF, and
    // row_from narrows that back to -1.
    val_set_data(v, uintptr_t(uint32_t(x)), 0, kInt, false);
    return v;
}

// A connection's writer over a table with its own heap and the
// connection's rollback log; the source row carries the values of the next
// change.
struct a_table_writer {
    a_table_writer(table_test::Session &session, TableDef *table) : s(session), t(table) {
        // The heap comes first because owner() is its handle, and both the source row and the
        // writer are created with that owner.
        heap_create(&heap, HEAP_KIND_PLAIN);
        source = dml_typed_null_row(t, owner());
        w = dml_writer_create(owner(), t, s.conn, nullptr, source);
        dml_writer_prepare(w, 1);
        undo_log_attach(s.conn, s.db, fileset_find(s.db, 0), true);
    }
    ~a_table_writer() {
        // Goes in the reverse order of creation: the writer was built over the source row, and
        // both were given the heap as owner.
        dml_writer_free(w);
        delete source;
        heap_destroy(&heap);
    }
    // A copy would free the same writer, source row and heap a second time.
    a_table_writer(const a_table_writer &) = delete;
    a_table_writer &operator=(const a_table_writer &) = delete;
    const void *owner() const { return reinterpret_cast<const void *>(heap); }
    UndoMark mark() const { return s.conn->undo_log->Position(); }
    // Undoes the changes made after the mark but leaves the transaction open, so more changes can
    // follow and the same mark can be used again.
    void rollback_to(const UndoMark &m) {
        undo_rollback_to(s.conn, nullptr, nullptr, m, *dml_undo_actions(s.conn));
    }
    void commit() {
        // The rollback log is settled first, and only then does the session end the transaction;
        // rollback keeps the same order.
        s.conn->undo_log->Commit(*dml_undo_actions(s.conn));
        s.end(true);
    }
    void rollback() {
        s.conn->undo_log->UndoAll(*dml_undo_actions(s.conn));
        s.end(false);
    }

    table_test::Session &s;
    TableDef *t;
    uintptr_t heap = 0;
    dfv_RowValues *source = nullptr;
    DMLRowWriter *w = nullptr;
};

// The writer over the people table: rows as a_row.
struct a_writer_session : a_table_writer {
    a_writer_session(table_test::Session &session, TableDef *table) : a_table_writer(session, table) {}
    void set(const a_row &r, bool id, bool grp, bool name) {
        // Clears the previous statement's values, so a column whose flag is false stays undefined.
        // Undefined differs from NULL: an update with only grp set keeps the stored name, while a
        // typed null replaces it.
        dml_undefine_all(source);
        if (id) {
            a_value v = int_value(r.id);
            source->SetValue(COL_ID, v);
        }
        if (grp) {
            a_value v = int_value(r.grp);
            source->SetValue(COL_GRP, v);
        }
        if (name) {
            if (r.has_name) {
                a_value v;
                val_init(v);
                val_set_bytes(v, kVarchar, owner(), reinterpret_cast<const uint8_t *>(r.name.data()),
                              uint32_t(r.name.size()));
                source->SetValue(COL_NAME, v);
                // Released only after SetValue has handed the value to the row.
                val_release(v);
            } else {
                dml_set_typed_null(source, COL_NAME, kVarchar);
            }
        }
        // One writer serves many statements, so its rows are reset before the next one runs.
        dml_reset_rows(w);
    }
    // 1 with the new row id in *rid.
    int insert(const a_row &r, a_row_id *rid) {
        // Called before each change, not once per transaction: tests make several changes before a
        // single commit, so this also runs while a transaction is already open.
        s.begin();
        set(r, true, true, true);
        return dml_insert(w, rid, redo, 1, 1, 0, nullptr, nullptr);
    }
    int update(const a_row_id &rid, const a_row &r, bool grp, bool name) {
        // The id is left undefined here, so this method cannot move a row to another id; a test
        // that wants that calls set and dml_update itself.
        s.begin();
        set(r, false, grp, name);
        return dml_update(w, rid, redo, 1, 1, 0, nullptr);
    }
    int remove(const a_row_id &rid) {
        s.begin();
        dml_reset_rows(w);
        // A delete finds its row by rid alone, so the source row carries no values.
        dml_undefine_all(source);
        return dml_delete(w, rid, redo, 1, 1, 0, nullptr);
    }
    int redo = 0;  // the changes go to the transaction log too
};

class DmlWriter : public table_test::TableStorage {
protected:
    void SetUp() override {
        TableStorage::SetUp();
        cols.push_back(a_column_def::make_new(table, 1, "id", false, nullptr, kInt));
        cols.push_back(a_column_def::make_new(table, 2, "grp", false, nullptr, kInt));
        cols.push_back(a_column_def::make_new(table, 3, "name", true, nullptr, kVarchar));
        table->NumberColumns();
        table->nullable_count = 1;
        table->column_count = 3;
        // This index must be added before by_id. An insert with a taken id then already has its
        // entry in this tree when the unique index refuses it, which is the case where the first
        // entry has to be taken out again.
        by_grp_name = add_index({COL_GRP, COL_NAME}, false, 1, "by_grp_name");
        by_id = add_index({COL_ID}, true, 2, "by_id");
        if (db->names) cat_table_set_name(table, "people");
        // The rollback finds the table by its id (the chain holds a
        // reference of its own).
        cat_chain_for(db, table->table_id, table->table_type, false)->Insert(table);
        cat_table_publish(table);
    }
    void TearDown() override {
        // The chain's own reference is given up only if the table was really removed from it, and
        // before the base class tears down.
        if (table->chain && table->chain->Remove(table)) table->Release();
        TableStorage::TearDown();
    }
    an_index *add_index(std::vector<uint32_t> columns, bool unique, int32_t id, const char *name) {
        an_index *def = table_test::add_blink_index(table, db, cols, columns, unique, id);
        if (db->names) {
            InternedName *n = nametab_intern(db->names, name, strlen(name));
            cat_index_set_name(def, n);
            nametab_release(n);
        }
        return def;
    }
    // Gives null when the physical index is not a BLink; callers use the result directly, so pass
    // only indexes made by add_index.
    BLink *tree(an_index *def) { return dynamic_cast<BLink *>(def->ref->physical); }

    // Every row a scan delivers, in its order.
    static std::vector<a_row> collect(df_RowScanValues &scan, DmlRowDecoder &d) {
        std::vector<a_row> out;
        scan.Open();
        scan.Restart(1);
        for (;;) {
            // The decoder is made ready before every fetch, and each fetch asks for one row.
            d.Next();
            const int st = scan.Fetch(1);
            // Only SCAN_END is a proper finish. Any other status, or SCAN_ROWS without a complete
            // row, fails the test, yet the rows gathered so far are still returned.
            if (st != SCAN_ROWS || !d.Full()) {
                EXPECT_EQ(st, SCAN_END) << "request error " << err_current_index();
                break;
            }
            out.push_back(row_from(*d.row, d.current));
        }
        scan.Close();
        return out;
    }
    // The table's rows in page order; with flags SCAN_NO_ROW_LOCKS alone,
    // every stored row, deleted and hidden ones too.
    std::vector<a_row> table_scan(int direction, const void *owner,
                                  uint32_t flags = SCAN_SKIP_DELETED | SCAN_POLL_CANCEL) {
        // Declared before the scan because the definition points to it as consumer, so it must
        // outlive the scan.
        DmlRowDecoder d(table, owner);
        a_scan_definition def;
        def.table = table;
        def.consumer = &d;
        def.direction = direction;
        def.flags = flags;
        df_RowScanValues *scan = row_scan_create(def);
        std::vector<a_row> out = collect(*scan, d);
        delete scan;
        return out;
    }
    // The rows of an index between two key prefixes (none: open), both
    // inclusive.
    std::vector<a_row> index_scan(an_index *index, int direction, const void *owner, const dfv_RowValues *low,
                                  const dfv_RowValues *high) {
        DmlRowDecoder d(table, owner);
        a_scan_definition def;
        def.table = table;
        def.consumer = &d;
        def.direction = direction;
        auto *walker = new BLinkScan(tree(index), table, 0);
        df_RowScanValues scan(def, walker);
        // Starts with both sides open; a null low or high leaves its side that way.
        walker->ResetBounds();
        if (low) {
            walker->LowerBound().init(index->ref);
            // The flag selects the edge of the prefix: false here, true for the upper bound. With
            // group 3 as both low and high, the bounds enclose every entry whose grp is 3,
            // whatever its name.
            walker->LowerBound().build_from_values(*low, false);
        }
        if (high) {
            walker->UpperBound().init(index->ref);
            walker->UpperBound().build_from_values(*high, true);
        }
        std::vector<a_row> out = collect(scan, d);
        walker->ResetBounds();
        return out;
    }
    static std::vector<a_row> reversed(std::vector<a_row> v) {
        std::reverse(v.begin(), v.end());
        return v;
    }

    // Both scans, both trees in both directions over a random range, and
    // the values agree with the oracle.
    void check_against(Oracle &oracle, std::mt19937 &rng, int32_t id_span, const void *owner, const std::string &when) {
        SCOPED_TRACE(when);
        std::vector<a_row> forward = table_scan(1, owner);
        std::vector<a_row> backward = table_scan(-1, owner);
        std::vector<a_row> expected = oracle.rows("1", "page, slot");
        std::vector<a_row> sorted = forward;
        // Sorting first means the comparison with the oracle does not rely on scan order; the
        // backward scan must still be the exact mirror of the forward one.
        std::sort(sorted.begin(), sorted.end(), by_place);
        // A failed ASSERT leaves only this function, so a caller that loops has to test
        // HasFatalFailure itself.
        ASSERT_EQ(sorted, expected);
        ASSERT_EQ(reversed(backward), forward);

        // The unique index over an id range.
        const int32_t lo = int32_t(rng() % uint32_t(id_span));
        // The range may run past the largest id. With id_span 400, lo = 350 and a draw of 200 give
        // hi = 550. Adding 1 keeps the modulus above zero for an id_span of 1.
        const int32_t hi = lo + int32_t(rng() % uint32_t(id_span / 2 + 1));
        dfv_RowValues *low = dfv_RowValues::NewCleared(owner, 1);
        dfv_RowValues *high = dfv_RowValues::NewCleared(owner, 1);
        a_value v = int_value(lo);
        low->SetValue(0, v);
        v = int_value(hi);
        high->SetValue(0, v);
        const std::string range = "id >= " + std::to_string(lo) + " AND id <= " + std::to_string(hi);
        std::vector<a_row> ids = oracle.rows(range, "id");
        EXPECT_EQ(index_scan(by_id, 1, owner, low, high), ids) << range;
        EXPECT_EQ(index_scan(by_id, -1, owner, low, high), reversed(ids)) << range;
        EXPECT_EQ(index_scan(by_id, 1, owner, nullptr, nullptr), oracle.rows("1", "id"));
        delete low;
        delete high;

        // The first index: one group, and the whole tree in key order (NULL
        // names first, then row ids).
        const int32_t g = int32_t(rng() % 5);
        dfv_RowValues *group = dfv_RowValues::NewCleared(owner, 1);
        v = int_value(g);
        group->SetValue(0, v);
        // Page and slot break ties between equal (grp, name) pairs, because that index is not
        // unique and its equal keys are expected in row id order.
        std::vector<a_row> in_group = oracle.rows("grp = " + std::to_string(g), "grp, name, page, slot");
        EXPECT_EQ(index_scan(by_grp_name, 1, owner, group, group), in_group) << "group " << g;
        EXPECT_EQ(index_scan(by_grp_name, -1, owner, group, group), reversed(in_group)) << "group " << g;
        delete group;
        std::vector<a_row> all = oracle.rows("1", "grp, name, page, slot");
        EXPECT_EQ(index_scan(by_grp_name, 1, owner, nullptr, nullptr), all);
        EXPECT_EQ(index_scan(by_grp_name, -1, owner, nullptr, nullptr), reversed(all));
    }

    // The trees' structure and entry counts, every entry against the
    // table's rows, and the table's pages.
    void validate(uint64_t rows) {
        // Answers the index validation's question whether an entry's row exists, from the places a
        // table scan delivered.
        struct Rows : BLinkRowSet {
            std::set<std::pair<uint32_t, uint16_t>> live;
            bool Has(const a_row_id &r) override { return live.count({r.page_index, r.slot}) != 0; }
        } live;
        // A heap of its own gives the scan an owner without a writer session. It can go right
        // after the loop, as only page and slot numbers are kept.
        uintptr_t heap = 0;
        heap_create(&heap, HEAP_KIND_PLAIN);
        for (const a_row &r : table_scan(1, reinterpret_cast<const void *>(heap))) live.live.insert({r.page, r.slot});
        heap_destroy(&heap);
        EXPECT_EQ(live.live.size(), rows);
        for (an_index *index : {by_grp_name, by_id}) {
            a_blink_check check;
            tree(index)->Validate(&check);
            EXPECT_TRUE(check.ok) << check.problem;
            // Each tree must hold one entry per row, rows with a null name included, so a table
            // with a row stored outside its indexes does not pass.
            EXPECT_EQ(check.data_entries, rows);
            a_blink_caller caller;
            a_blink_report report;
            EXPECT_EQ(tree(index)->ValidateIndex(caller, &live, true, &report), 1);
            for (const auto &m : report.messages) ADD_FAILURE() << "index message " << m.first << ": " << m.second;
        }
        // Turns each validation message into a test failure with its number and text, so the cause
        // shows beside the final status.
        struct Quiet : a_validate_report {
            void Message(uint32_t number, const std::string &text) override {
                ADD_FAILURE() << "validation message " << number << ": " << text;
            }
        } report;
        EXPECT_EQ(table_validate(table, true, &report, false, true), VAL_ST_VALID);
    }

    std::vector<a_column_def *> cols;
    an_index *by_grp_name = nullptr, *by_id = nullptr;
};

// Yields one letter from a to d, once or twice: a length draw of 3 and a letter draw of 6 give
// "cc". With only 8 names, and 5 groups in the random tests, equal (grp, name) keys turn up often.
inline std::string random_name(std::mt19937 &rng) { return std::string(1 + rng() % 2, char('a' + rng() % 4)); }

}  // namespace dml_test
