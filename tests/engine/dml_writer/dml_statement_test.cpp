// The writer inside statements: an UPDATE of a unique key whose rows
// collide only on the way (UPDATE t SET k = k + 1) succeeds through the
// holding table, one whose collision remains fails with the first row's
// error and rolls back; strings longer than their column are refused on
// update as on insert; the referential actions of a foreign key (cascade,
// set null, restrict) leave the child table as SQLite leaves it; and row and
// statement triggers fire at their points through a stand-in procedure
// engine.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <string.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_chain.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_triggers.h"
#include "engine/exec/dml_undo.h"
#include "engine/exec/dml_writer.h"
#include "engine/log/log_opcodes_gen.h"
#include "engine/log/trigger_descriptors.h"
#include "engine/log/undo_log.h"
#include "engine/server/name_intern.h"
#include "engine/store/fileset.h"
#include "engine/store/heap.h"
#include "engine/table/blink.h"
#include "engine/values/compare_convert.h"
#include "engine/values/row.h"
#include "engine/values/value_convert.h"
#include "tests/engine/dml_writer/test_redo_log.h"
#include "tests/engine/table_storage/table_fixture.h"

namespace {

// The fixture gives these domain numbers to its columns, and the helpers give the same ones to the
// values and typed NULLs put in them, so the two have to change together.
constexpr int kInt = 5;
constexpr int kVarchar = 15;

// The cast through uint32_t keeps the sign from spreading into the upper half of a 64-bit word: -2
// is stored as 0xFFFFFFFE. Whoever reads word0 back has to narrow it to int32_t to get the sign
// again, as Writer::rows does.
a_value int_value(int32_t x) {
    a_value v;
    val_init(v);
    val_set_data(v, uintptr_t(uint32_t(x)), 0, kInt, false);
    return v;
}

// A row as (column -> int or null); -1 stands for NULL in the oracle text.
using a_tuple = std::vector<int32_t>;
// A stored -1 would look the same as NULL once read back, so the tests keep -1 out of their data.
// SQLite passes through negative keys between two updates, but no rows are compared at that point.
constexpr int32_t kNull = -1;

// An in-memory SQLite database used as the oracle. Each instance starts empty and private, so a
// test repeats its changes here and then compares rows. A failing statement is reported through
// EXPECT, which lets the test run on.
class Sqlite {
public:
    Sqlite() { sqlite3_open(":memory:", &db_); }
    ~Sqlite() { sqlite3_close(db_); }
    void exec(const std::string &sql) {
        char *err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
        // The message is allocated by sqlite3_exec and belongs to the caller. On success err is
        // still null, and sqlite3_free accepts that.
        sqlite3_free(err);
    }
    // Rows come back in the order the query gives, so a caller comparing them with Writer::sorted
    // needs a matching ORDER BY. If the prepare fails, st stays null: the step then returns an
    // error code, the loop ends at once and the result is empty.
    std::vector<a_tuple> rows(const std::string &sql) {
        std::vector<a_tuple> out;
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(st) == SQLITE_ROW) {
            a_tuple t;
            for (int i = 0; i < sqlite3_column_count(st); i++)
                t.push_back(sqlite3_column_type(st, i) == SQLITE_NULL ? kNull : sqlite3_column_int(st, i));
            out.push_back(t);
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3 *db_ = nullptr;
};

// A stand-in for the procedure engine: the test's trigger lists per table
// and what each body does.
class FakeTriggers final : public DmlTriggerServices {
public:
    // The callers are handed the address of d, and of() finds the entry again by that address, so
    // an Entry must not move while it is registered. That is why the lists hold pointers to
    // separately allocated entries.
    struct Entry {
        TriggerDescriptor d;
        uint8_t kind = 0;
        bool suppress = false;
        std::function<bool(DmlTriggerFrame &)> body;
        int fired = 0;
    };
    // The list number is an event plus a timing, such as DML_EVENT_INSERT + DML_TIMING_AFTER_ROW.
    // Entries added to one list keep their order. The returned reference stays good while further
    // entries are added and ends with clear(). The foreign table id set here stays on plain
    // triggers; referential_action overwrites it.
    Entry &add(TableDef *t, unsigned list) {
        auto *e = new Entry;
        e->d.foreign_table_id = 0xFFFFFFFFu;
        lists_[{t, list}].push_back(e);
        return *e;
    }
    ~FakeTriggers() override { clear(); }
    // Deletes the entries, and with them the descriptors that TakeList handed out, so it may run
    // only when those lists have been given back and no reference from add() is used afterwards.
    void clear() {
        for (auto &l : lists_)
            for (Entry *e : l.second) delete e;
        lists_.clear();
    }
    // Appends to out without emptying it. A table and list with no entries leave both out and the
    // pin count as they were.
    void TakeList(TableDef *t, unsigned list, std::vector<const TriggerDescriptor *> *out) override {
        auto it = lists_.find({t, list});
        if (it == lists_.end()) return;
        for (Entry *e : it->second) out->push_back(&e->d);
        taken += int(it->second.size());
    }
    // Takes off as many pins as the list has descriptors, so taken returns to 0 only if the lists
    // come back with the lengths they were handed out with. Tests check that at their end.
    void ReleaseList(std::vector<const TriggerDescriptor *> &v) override { taken -= int(v.size()); }
    // The result of of() is used without a null check here and in the two methods like it, so the
    // descriptor must be one that this object handed out and still holds.
    uint8_t Kind(const TriggerDescriptor &t) override { return of(t)->kind; }
    bool SuppressesOwnTable(const TriggerDescriptor &t) override { return of(t)->suppress; }
    std::vector<unsigned> Columns(const TriggerDescriptor &) override { return {}; }
    // The count goes up before the body runs, so a trigger whose body fails has still fired. An
    // entry without a body counts as a trigger that succeeds and does nothing.
    bool RunTrigger(const TriggerDescriptor &t, DmlTriggerFrame &f) override {
        Entry *e = of(t);
        e->fired++;
        return e->body ? e->body(f) : true;
    }
    int taken = 0;  // pins not given back

private:
    // Compares addresses, not contents: two entries may carry equal descriptors and still be told
    // apart.
    Entry *of(const TriggerDescriptor &t) {
        for (auto &l : lists_)
            for (Entry *e : l.second)
                if (&e->d == &t) return e;
        return nullptr;
    }
    std::map<std::pair<TableDef *, unsigned>, std::vector<Entry *>> lists_;
};

// The fixture for statements on a table t with a unique key k. The fake trigger services are
// installed for each test, with empty lists until the test adds entries; the child table exists
// only in tests that call make_child.
class DmlStatement : public table_test::TableStorage {
protected:
    void SetUp() override {
        TableStorage::SetUp();
        // table: (k int not null, v int, s varchar(4)), unique on k.
        add_col(table, tcols, 1, "k", false, kInt, 0);
        add_col(table, tcols, 2, "v", true, kInt, 0);
        add_col(table, tcols, 3, "s", true, kVarchar, 4);
        table->NumberColumns();
        // Both counts are set by hand and have to agree with the add_col calls above: three
        // columns, of which v and s take NULL. A column added there changes one or both.
        table->column_count = 3;
        table->nullable_count = 2;
        by_k = named_index(table, tcols, {0}, true, 1, "t_k");
        publish(table, "t");
        dml_set_trigger_services(&fake);
    }
    void TearDown() override {
        // The services pointer set in SetUp refers to a member of this fixture, so it is withdrawn
        // before the fixture is destroyed.
        dml_set_trigger_services(nullptr);
        // The child goes first because its foreign key points at the parent table and at the
        // parent's index.
        if (child) {
            unpublish(child);
            drop_table(child);
        }
        unpublish(table);
        TableStorage::TearDown();
    }
    // Column ids count from 1, while the index helper and the row values count columns from 0. So
    // k has id 1 here but is column 0 in named_index and in Writer::set_int. The length matters
    // for the varchar; the int columns pass 0.
    void add_col(TableDef *t, std::vector<a_column_def *> &cols, uint32_t id, const char *name, bool nulls, int domain,
                 uint16_t length) {
        a_column_def *c = a_column_def::make_new(t, id, name, nulls, nullptr, uint32_t(domain));
        c->domain.length = length;
        cols.push_back(c);
    }
    // The columns are positions in cols, not column ids. The interned name is released here after
    // the definition has been given it, and a database without a name table leaves the index
    // unnamed.
    an_index *named_index(TableDef *t, std::vector<a_column_def *> &cols, std::vector<uint32_t> columns, bool unique,
                          int32_t id, const char *name) {
        an_index *def = table_test::add_blink_index(t, db, cols, columns, unique, id);
        def->index_number = uint32_t(id);
        if (db->names) {
            InternedName *n = nametab_intern(db->names, name, strlen(name));
            cat_index_set_name(def, n);
            nametab_release(n);
        }
        return def;
    }
    void publish(TableDef *t, const char *name) {
        if (db->names) cat_table_set_name(t, name);
        cat_chain_for(db, t->table_id, t->table_type, false)->Insert(t);
        cat_table_publish(t);
    }
    // The reference is dropped only when Remove actually took the table off its chain. A table
    // that was not on a chain, or is already gone from it, therefore loses no reference.
    void unpublish(TableDef *t) {
        if (t->chain && t->chain->Remove(t)) t->Release();
    }
    // The child table c(id int not null, pid int) with a foreign key on
    // pid referencing t(k).
    void make_child() {
        // The foreign key is wired by hand in both directions. The definition c_fk names its
        // parent index and table and is marked as resolved, and the parent's tree lists c_fk among
        // the keys that reference it. Both halves belong together; by_k and table must exist
        // already, so this runs after SetUp.
        child = make_table(101);
        add_col(child, ccols, 1, "id", false, kInt, 0);
        add_col(child, ccols, 2, "pid", true, kInt, 0);
        child->NumberColumns();
        child->column_count = 2;
        child->nullable_count = 1;
        named_index(child, ccols, {0}, true, 1, "c_id");
        fk = named_index(child, ccols, {1}, false, 2, "c_fk");
        fk->kind = INDEX_KIND_FOREIGN;
        fk->flags |= INDEX_DEF_NULLS | INDEX_DEF_PARENT_RESOLVED;
        fk->primary_def = by_k;
        fk->primary_table = table;
        cat_index_attach(fk->ref, fk);
        fk->ref->flags |= INDEX_REF_HAS_FOREIGN;
        fk->ref->flags2 |= INDEX_REF2_RESTRICTING_CHILD | INDEX_REF2_NULLS;
        by_k->ref->flags |= INDEX_REF_REFERENCEABLE;
        // The key's entry on the parent's side. The cast result is used directly, which requires
        // the parent index to be a BLink tree.
        dynamic_cast<BLink *>(by_k->ref->physical)->referencing.push_back(fk);
        publish(child, "c");
    }
    // The system trigger of the foreign key's action on the parent.
    void referential_action(unsigned event, uint32_t action) {
        // Needs make_child first, since child and fk are both read. The action is put on the
        // parent's AFTER ROW list, and the child's table id together with the index number, 2 for
        // c_fk, says which foreign key it acts for.
        FakeTriggers::Entry &e = fake.add(table, event + DML_TIMING_AFTER_ROW);
        e.d.referential_action = action;
        e.d.foreign_table_id = child->table_id;
        e.d.foreign_index_id = fk->index_number;
    }

    std::vector<a_column_def *> tcols, ccols;
    an_index *by_k = nullptr, *fk = nullptr;
    TableDef *child = nullptr;
    FakeTriggers fake;
};

// A writer over a table on its own heap, in the session's transaction.
struct Writer {
    // The heap has to exist before owner() is used, because owner() is just the heap handle in
    // another type. The undo log is attached once per connection: a second Writer in the same
    // session finds it there and shares it, so committing or rolling back through one covers the
    // changes of both.
    Writer(table_test::Session &session, TableDef *t) : s(session), table(t) {
        heap_create(&heap, HEAP_KIND_PLAIN);
        w = dml_writer_create(owner(), t, s.conn, nullptr, nullptr);
        dml_writer_prepare(w, 1);
        if (s.conn->undo_log == nullptr) undo_log_attach(s.conn, s.db, fileset_find(s.db, 0), true);
    }
    // The writer was created on the heap, so it is freed before the heap is destroyed.
    ~Writer() {
        dml_writer_free(w);
        heap_destroy(&heap);
    }
    const void *owner() const { return reinterpret_cast<const void *>(heap); }
    // Puts the value in the new row only. After dml_reset_rows an update changes just the columns
    // set this way, and kNull becomes a NULL of the int domain.
    void set_int(unsigned col, int32_t x) {
        if (x == kNull) {
            dml_set_typed_null(dml_new_values(w), col, kInt);
            return;
        }
        a_value v = int_value(x);
        dml_new_values(w)->SetValue(col, v);
    }
    // The length comes from the string's size, so the bytes are passed as they are, with no
    // terminator and no cut to the column's length. The tests of overlong strings rely on that.
    void set_text(unsigned col, const std::string &text) {
        a_value v;
        val_init(v);
        val_set_bytes(v, kVarchar, owner(), reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()));
        dml_new_values(w)->SetValue(col, v);
        val_release(v);
    }
    // Inserts the tuple (NULLs for the other columns).
    int insert(const a_tuple &t, a_row_id *rid = nullptr) {
        s.begin();
        dml_reset_rows(w);
        // Each column gets a value, so the row does not depend on what the writer held before. For
        // {7, 70} in t, columns 0 and 1 become 7 and 70 and s becomes NULL. The filler NULL has
        // the varchar domain because s is the one column these tests leave out. Extra tuple
        // members are ignored.
        const unsigned n = dml_new_values(w)->ColumnCount();
        for (unsigned i = 0; i < n; i++) {
            if (i < t.size())
                set_int(i, t[i]);
            else
                dml_set_typed_null(dml_new_values(w), i, kVarchar);
        }
        // The id starts out naming no slot, and it is copied to the caller even if the insert
        // fails, so the return value has to be checked before rid is used.
        a_row_id at{0, 0, ROW_NO_SLOT};
        const int ok = dml_insert(w, &at, redo, 1, 1, 0, nullptr, nullptr);
        if (rid) *rid = at;
        return ok;
    }
    // Passed on by insert() alone; the tests give updates and deletes their own argument. It stays
    // 0 unless a test reads the log afterwards.
    int redo = 0;  // inserts go to the transaction log too
    // Every stored row: (row id, its int columns).
    std::vector<std::pair<a_row_id, a_tuple>> rows(unsigned ints) {
        // The whole scan is finished before anything is returned, so a caller may update or delete
        // the rows while walking the result without meeting a moved row twice. The order is that
        // of the scan. The argument says how many leading columns are read as ints, so it must
        // stop before a string column: at most 2 for t.
        std::vector<std::pair<a_row_id, a_tuple>> out;
        DmlRowDecoder d(table, owner());
        a_scan_definition def;
        def.table = table;
        def.consumer = &d;
        def.direction = 1;
        df_RowScanValues *scan = row_scan_create(def);
        scan->Open();
        scan->Restart(1);
        for (;;) {
            // The decoder is made ready for the next row before each fetch. The scan is over when
            // the fetch reports no rows or leaves the decoder unfilled, and both have to be tested
            // before d.row is read.
            d.Next();
            if (scan->Fetch(1) != SCAN_ROWS || !d.Full()) break;
            a_tuple t;
            for (unsigned i = 0; i < ints; i++)
                t.push_back(d.row->IsNull(i) ? kNull : int32_t(d.row->ValuePtr(i)->word0));
            out.emplace_back(d.current, t);
        }
        scan->Close();
        delete scan;
        return out;
    }
    // Sorts by the first column, then the next, which is the order of SQLite's ORDER BY over the
    // same columns. Row ids are dropped, so where a row is stored does not affect the comparison.
    std::vector<a_tuple> sorted(unsigned ints) {
        std::vector<a_tuple> out;
        for (auto &r : rows(ints)) out.push_back(r.second);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The undo log is committed while the transaction is still open, and only then does the
    // session end it. rollback() keeps the same order.
    void commit() {
        s.conn->undo_log->Commit(*dml_undo_actions(s.conn));
        s.end(true);
    }
    // Undoes back to the mark and leaves the transaction open, unlike rollback(), so what came
    // before the mark can still be committed.
    void rollback_to(const UndoMark &m) { undo_rollback_to(s.conn, nullptr, nullptr, m, *dml_undo_actions(s.conn)); }
    void rollback() {
        s.conn->undo_log->UndoAll(*dml_undo_actions(s.conn));
        s.end(false);
    }

    // A reference: the session has to outlive the writer. Two writers built on one session work in
    // the same transaction.
    table_test::Session &s;
    TableDef *table;
    uintptr_t heap = 0;
    DMLRowWriter *w = nullptr;
};

// UPDATE t SET k = k + delta over every row (or only those where k is in
// keys) as one statement: 1 when it succeeded.
int update_keys(Writer &wr, std::function<int32_t(int32_t)> f) {
    // The order matters: the statement is started before its first row, each row is loaded before
    // its new values are set, and the statement is finished on both ways out. Only column 0 is
    // set, so v and s keep their values.
    wr.s.begin();
    dml_trigger_init(wr.w, DML_EVENT_UPDATE);
    // The rows are collected before the first update. A scan running alongside could meet a row
    // again under its new key, and k + 1 would then be applied twice.
    for (auto &r : wr.rows(1)) {
        EXPECT_TRUE(dml_load_row(wr.w, r.first, false));
        dml_reset_rows(wr.w);
        wr.set_int(0, f(r.second[0]));
        // A row counts as failed either by its return value or by an error left pending. The
        // statement is still finished, so that its state does not carry over to the next one. The
        // changes already made are not undone here; that is left to the caller.
        if (!dml_update_row_ri(wr.w, r.first, 0, 1, 1) || err_pending()) {
            dml_statement_finish(wr.w);
            return 0;
        }
    }
    // Each row returning 1 is not yet success. A collision set aside on the way is settled at the
    // finish, so the finish decides the result of the whole statement.
    return dml_statement_finish(wr.w);
}

}  // namespace

// With keys 1 to 60 and k + 1, row 1 wants key 2 while row 2 still has it, and so on up to 59.
// Just the last row finds its new key free, yet the final keys 2 to 61 are all different, so the
// statement has to succeed.
TEST_F(DmlStatement, UniqueKeyShiftSucceedsThroughTheHoldingTable) {
    session([&](table_test::Session &s) {
        Writer wr(s, table);
        Sqlite oracle;
        oracle.exec("CREATE TABLE t(k INTEGER NOT NULL UNIQUE, v INTEGER)");
        for (int32_t k = 1; k <= 60; k++) {
            ASSERT_EQ(wr.insert({k, k * 10}), 1) << err_current_index();
            oracle.exec("INSERT INTO t VALUES(" + std::to_string(k) + ", " + std::to_string(k * 10) + ")");
        }
        wr.commit();

        // Every row but the last collides with the next one on its way.
        auto load_and = [&](std::function<int32_t(int32_t)> f) { return update_keys(wr, f); };
        ASSERT_EQ(load_and([](int32_t k) { return k + 1; }), 1) << err_current_index();
        // SQLite checks uniqueness row by row: the same shift in two steps.
        oracle.exec("UPDATE t SET k = -(k + 1)");
        // The first step took 1..60 to -2..-61, where no stored key could be in the way, and
        // turning the sign gives 2..61. The negatives serve as SQLite's detour in place of the
        // holding table.
        oracle.exec("UPDATE t SET k = -k");
        EXPECT_EQ(wr.sorted(2), oracle.rows("SELECT k, v FROM t ORDER BY k, v"));
        // The holding table and the referential mode last for one statement. Both have to be gone
        // after the finish, or the next statement would start from leftovers.
        EXPECT_EQ(wr.w->holding, nullptr);
        EXPECT_FALSE(dml_ri_mode_active(wr.w));
        wr.commit();

        // Backwards too (k = 61 - k reverses the order).
        ASSERT_EQ(load_and([](int32_t k) { return 62 - k; }), 1) << err_current_index();
        // The keys are 2 to 61 by now, so 62 - k maps them onto 60 down to 1. The row with 31
        // keeps its key, and the others swap in pairs: 2 becomes 60 while 60 becomes 2.
        oracle.exec("UPDATE t SET k = -(62 - k)");
        oracle.exec("UPDATE t SET k = -k");
        EXPECT_EQ(wr.sorted(2), oracle.rows("SELECT k, v FROM t ORDER BY k, v"));
        wr.commit();

        // A collision that remains: every row gets k = 5. The statement
        // fails with the unique error and rolls back to its start.
        const UndoMark start = s.conn->undo_log->Position();
        // The keys are 1 to 60 again, so the row with 5 keeps its key and the other 59 all want
        // it. No order of the rows can resolve that.
        EXPECT_EQ(load_and([](int32_t) { return 5; }), 0);
        EXPECT_EQ(err_current_index(), DML_ST_DUPLICATE);
        err_clear();
        // update_keys leaves the rows it changed as they are, so the test itself goes back to the
        // mark taken before the statement. The oracle was not touched and still shows the expected
        // rows.
        wr.rollback_to(start);
        EXPECT_EQ(wr.sorted(2), oracle.rows("SELECT k, v FROM t ORDER BY k, v"));
        wr.commit();
        // Comparing rows would miss an index entry left behind by a moved or undone key. The tree
        // has to validate and hold one entry for each of the 60 rows.
        a_blink_check check;
        dynamic_cast<BLink *>(by_k->ref->physical)->Validate(&check);
        EXPECT_TRUE(check.ok) << check.problem;
        EXPECT_EQ(check.data_entries, 60u);
    });
}

// dml_trigger_init is not called here, so there is no statement whose finish could settle a
// collision later. Moving key 1 to 2 has to fail in dml_update itself, with no holding table made
// and both rows unchanged.
TEST_F(DmlStatement, OutsideAStatementACollisionFailsAtOnce) {
    session([&](table_test::Session &s) {
        Writer wr(s, table);
        a_row_id one, two;
        ASSERT_EQ(wr.insert({1, 0}, &one), 1);
        ASSERT_EQ(wr.insert({2, 0}, &two), 1);
        dml_reset_rows(wr.w);
        wr.set_int(0, 2);
        EXPECT_EQ(dml_update(wr.w, one, 0, 1, 1, 0, nullptr), 0);
        EXPECT_EQ(err_current_index(), DML_ST_DUPLICATE);
        err_clear();
        EXPECT_EQ(wr.w->holding, nullptr);
        EXPECT_EQ(wr.sorted(1), (std::vector<a_tuple>{{1}, {2}}));
        wr.rollback();
    });
}

TEST_F(DmlStatement, StringLongerThanItsColumnIsRefusedOnInsertAndUpdate) {
    session([&](table_test::Session &s) {
        Writer wr(s, table);
        struct Case {
            std::string text;
            bool fits;
        } cases[] = {{"", true}, {"abcd", true}, {"abcde", false}, {std::string(300, 'x'), false}};
        a_row_id rid;
        ASSERT_EQ(wr.insert({1, 1}, &rid), 1);
        // Counts up even for a refused row. Each insert thus gets a fresh key from 10 to 13, clear
        // of the first row's 1, and a duplicate key cannot be the reason for a refusal.
        int32_t k = 10;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.text.size());
            // Insert.
            dml_reset_rows(wr.w);
            wr.set_int(0, k++);
            dml_set_typed_null(dml_new_values(wr.w), 1, kInt);
            wr.set_text(2, c.text);
            a_row_id at{0, 0, ROW_NO_SLOT};
            EXPECT_EQ(dml_insert(wr.w, &at, 0, 1, 1, 0, nullptr, nullptr), c.fits ? 1 : 0);
            if (!c.fits) {
                EXPECT_EQ(err_current_index(), DML_ST_TOO_LONG);
                err_clear();
            }
            // Update of the first row.
            dml_reset_rows(wr.w);
            wr.set_text(2, c.text);
            EXPECT_EQ(dml_update(wr.w, rid, 0, 1, 1, 0, nullptr), c.fits ? 1 : 0);
            if (!c.fits) {
                EXPECT_EQ(err_current_index(), DML_ST_TOO_LONG);
                err_clear();
            }
        }
        // The first row and the two inserts that fit, "" and "abcd". The refused inserts left
        // nothing behind.
        EXPECT_EQ(wr.rows(1).size(), 3u);
        wr.rollback();
    });
}

// Parents 1..12, children with random parents (some none); parents deleted
// in statements; the child table against SQLite's with the same action.
TEST_F(DmlStatement, ReferentialActionsLeaveTheChildTableAsSqliteDoes) {
    // The child is made once for both actions. Each round therefore ends by emptying both tables,
    // so the next can insert the same keys.
    make_child();
    struct Case {
        const char *name;
        uint32_t action;
        const char *sql;
    } cases[] = {{"cascade", DML_RI_CASCADE, "CASCADE"}, {"set null", DML_RI_SET_NULL, "SET NULL"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        referential_action(DML_EVENT_DELETE, c.action);
        referential_action(DML_EVENT_UPDATE, c.action);
        session([&](table_test::Session &s) {
            // The referential actions run as triggers, and without this bit on the connection
            // triggers do not fire.
            s.conn->trigger_flags |= 0x40;
            // Both writers share the session's undo log, so parent.commit() also commits the
            // children, and parent.rollback() also takes back what the actions did to them.
            Writer parent(s, table), kids(s, child);
            Sqlite oracle;
            oracle.exec("PRAGMA foreign_keys = ON");
            oracle.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER)");
            oracle.exec(std::string("CREATE TABLE c(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES t(k) ON DELETE ") +
                        c.sql + " ON UPDATE " + c.sql + ")");
            // A fixed seed gives the same children in each run and for both actions, so a failure
            // can be repeated.
            std::mt19937 rng(7);
            for (int32_t k = 1; k <= 12; k++) {
                ASSERT_EQ(parent.insert({k, 0}), 1) << err_current_index();
                oracle.exec("INSERT INTO t VALUES(" + std::to_string(k) + ", 0)");
            }
            for (int32_t id = 1; id <= 80; id++) {
                // About one child in six has no parent. Such rows have to come through both
                // actions untouched.
                const int32_t pid = rng() % 6 == 0 ? kNull : int32_t(1 + rng() % 12);
                ASSERT_EQ(kids.insert({id, pid}), 1) << err_current_index();
                oracle.exec("INSERT INTO c VALUES(" + std::to_string(id) + ", " +
                            (pid == kNull ? std::string("NULL") : std::to_string(pid)) + ")");
            }
            parent.commit();
            // The ids are unique, so ordering by id alone already gives the order that sorted(2)
            // produces. A NULL pid reads as -1 on both sides.
            const std::string child_rows = "SELECT id, coalesce(pid, -1) FROM c ORDER BY id";

            // One statement deletes the parents 2, 5 and 9.
            s.begin();
            dml_trigger_init(parent.w, DML_EVENT_DELETE);
            for (auto &r : parent.rows(1)) {
                const int32_t k = r.second[0];
                if (k != 2 && k != 5 && k != 9) continue;
                ASSERT_TRUE(dml_load_row(parent.w, r.first, false));
                dml_reset_rows(parent.w);
                ASSERT_EQ(dml_delete_row_ri(parent.w, r.first, 0, 1, 1), 1) << err_current_index();
            }
            // The child table is compared after the finish, because the statement's work is
            // complete only then.
            ASSERT_EQ(dml_statement_finish(parent.w), 1) << err_current_index();
            oracle.exec("DELETE FROM t WHERE k IN (2, 5, 9)");
            EXPECT_EQ(kids.sorted(2), oracle.rows(child_rows));
            EXPECT_FALSE(dml_ri_mode_active(parent.w));

            // One statement moves parent 7 to 70.
            s.begin();
            dml_trigger_init(parent.w, DML_EVENT_UPDATE);
            for (auto &r : parent.rows(1)) {
                if (r.second[0] != 7) continue;
                ASSERT_TRUE(dml_load_row(parent.w, r.first, false));
                dml_reset_rows(parent.w);
                // 70 lies outside 1..12, so the new key collides with no parent. The children of 7
                // either follow to 70 or lose their parent, depending on the action.
                parent.set_int(0, 70);
                ASSERT_EQ(dml_update_row_ri(parent.w, r.first, 0, 1, 1), 1) << err_current_index();
            }
            ASSERT_EQ(dml_statement_finish(parent.w), 1) << err_current_index();
            oracle.exec("UPDATE t SET k = 70 WHERE k = 7");
            EXPECT_EQ(kids.sorted(2), oracle.rows(child_rows));
            // The whole of it rolls back.
            parent.rollback();
            // The inserts were committed earlier, so the rollback takes back just the two
            // statements. Children removed by the cascade have to return as well, although they
            // were deleted by the action and not through the kids writer.
            EXPECT_EQ(kids.rows(2).size(), 80u);
            EXPECT_EQ(parent.rows(1).size(), 12u);
            EXPECT_EQ(fake.taken, 0);
            s.conn->trigger_flags &= uint8_t(~0x40);
        });
        // The next case's actions replace these.
        fake.clear();
        // Empties both tables for the next round, children first: a parent that is still
        // referenced could not be deleted. The commit is needed because the next round inserts the
        // same ids again.
        session([&](table_test::Session &s) {
            Writer kids(s, child);
            s.begin();
            for (auto &r : kids.rows(1)) {
                ASSERT_TRUE(dml_load_row(kids.w, r.first, false));
                ASSERT_EQ(dml_delete(kids.w, r.first, 0, 1, 0, 0, nullptr), 1);
            }
            Writer parent(s, table);
            for (auto &r : parent.rows(1)) {
                ASSERT_TRUE(dml_load_row(parent.w, r.first, false));
                ASSERT_EQ(dml_delete(parent.w, r.first, 0, 1, 0, 0, nullptr), 1) << err_current_index();
            }
            parent.commit();
        });
    }
}

// Without an action (or with RESTRICT) a referenced parent stays: the
// statement fails with 603 naming the parent, the key and the child.
TEST_F(DmlStatement, ReferencedParentIsRefused) {
    make_child();
    for (const bool restrict_trigger : {false, true}) {
        SCOPED_TRACE(restrict_trigger);
        // In the first round there is no trigger at all, so the refusal has to come from the
        // foreign key itself. The second round adds the RESTRICT action and expects the same
        // error.
        if (restrict_trigger) referential_action(DML_EVENT_DELETE, DML_RI_RESTRICT);
        session([&](table_test::Session &s) {
            s.conn->trigger_flags |= 0x40;
            Writer parent(s, table), kids(s, child);
            a_row_id p1, p2;
            ASSERT_EQ(parent.insert({1, 0}, &p1), 1);
            ASSERT_EQ(parent.insert({2, 0}, &p2), 1);
            ASSERT_EQ(kids.insert({1, 1}), 1);
            s.begin();
            dml_trigger_init(parent.w, DML_EVENT_DELETE);
            ASSERT_TRUE(dml_load_row(parent.w, p2, false));
            // Parent 2 has no children and is deleted without trouble, which shows that a row is
            // refused for its own references and not because the table has a child.
            EXPECT_EQ(dml_delete_row_ri(parent.w, p2, 0, 1, 1), 1) << err_current_index();
            ASSERT_TRUE(dml_load_row(parent.w, p1, false));
            const int ok = dml_delete_row_ri(parent.w, p1, 0, 1, 1);
            const int finished = dml_statement_finish(parent.w);
            // The refusal may come with the row or at the finish of the statement; the test
            // accepts either, so long as the error is the one for a referenced row.
            EXPECT_TRUE(ok == 0 || finished == 0);
            EXPECT_EQ(err_current_index(), DML_ST_REFERENCED);
            err_clear();
            EXPECT_FALSE(dml_ri_mode_active(parent.w));
            parent.rollback();
            // The inserts belong to the same transaction and are undone too, so the next round
            // starts with empty tables and can use keys 1 and 2 again.
            EXPECT_TRUE(parent.rows(1).empty());
            s.conn->trigger_flags &= uint8_t(~0x40);
        });
    }
}

TEST_F(DmlStatement, RowAndStatementTriggersFireAtTheirPoints) {
    std::vector<std::string> order;
    // BEFORE INSERT row: v becomes k * 100.
    FakeTriggers::Entry &before = fake.add(table, DML_EVENT_INSERT + DML_TIMING_BEFORE_ROW);
    before.d.event_mask = TRIGGER_EVENT_INSERT;
    // The body reads k from the row image but writes through new_values, which is how a BEFORE
    // trigger changes what gets stored: the inserted {1, 0} becomes {1, 100}.
    before.body = [&](DmlTriggerFrame &f) {
        order.push_back("before");
        EXPECT_TRUE(f.new_row_writable);
        a_value v = int_value(int32_t(f.new_row->ValuePtr(0)->word0) * 100);
        f.new_values->SetValue(1, v);
        return true;
    };
    FakeTriggers::Entry &after = fake.add(table, DML_EVENT_INSERT + DML_TIMING_AFTER_ROW);
    after.d.event_mask = TRIGGER_EVENT_INSERT;
    after.body = [&](DmlTriggerFrame &f) {
        // Reads v from the new row after the write, so "after 100" in the recorded order proves
        // that the BEFORE trigger's change reached the row.
        order.push_back("after " + std::to_string(f.new_row->ValuePtr(1)->word0));
        return true;
    };
    // AFTER statement for INSERT and UPDATE: both transition tables.
    size_t seen_new = 0;
    bool had_old = false;
    FakeTriggers::Entry &stmt = fake.add(table, DML_EVENT_INSERT + DML_TIMING_AFTER_STATEMENT);
    stmt.d.event_mask = TRIGGER_EVENT_INSERT | TRIGGER_EVENT_UPDATE;
    stmt.body = [&](DmlTriggerFrame &f) {
        order.push_back("statement");
        seen_new = f.new_rows ? f.new_rows->rows.size() : 0;
        had_old = f.old_rows != nullptr;
        return true;
    };
    session([&](table_test::Session &s) {
        s.conn->trigger_flags |= 0x40;
        Writer wr(s, table);
        s.begin();
        dml_trigger_init(wr.w, DML_EVENT_INSERT);
        ASSERT_EQ(wr.insert({1, 0}), 1) << err_current_index();
        ASSERT_EQ(wr.insert({2, 0}), 1) << err_current_index();
        ASSERT_EQ(dml_statement_finish(wr.w), 1);
        // The row triggers run around each row in turn, not gathered up, and the statement trigger
        // runs once, at the finish, with both new rows in its table.
        EXPECT_EQ(order, (std::vector<std::string>{"before", "after 100", "before", "after 200", "statement"}));
        EXPECT_EQ(seen_new, 2u);
        // An insert has no old rows, but the mask of this trigger also names UPDATE, and its frame
        // carries a table for them all the same.
        EXPECT_TRUE(had_old);
        EXPECT_EQ(wr.sorted(2), (std::vector<a_tuple>{{1, 100}, {2, 200}}));
        EXPECT_FALSE(s.conn->in_trigger);
        EXPECT_EQ(s.conn->trigger_action, 0);

        // A failing before trigger fails the row and writes nothing.
        before.body = [&](DmlTriggerFrame &) {
            // The body has to do both: raise the error that the caller will see and return false
            // to stop the row.
            err_raise(DML_ST_FAILED);
            return false;
        };
        dml_trigger_init(wr.w, DML_EVENT_INSERT);
        EXPECT_EQ(wr.insert({3, 0}), 0);
        EXPECT_EQ(err_current_index(), DML_ST_FAILED);
        err_clear();
        dml_statement_finish(wr.w);
        EXPECT_EQ(wr.rows(1).size(), 2u);

        // INSTEAD OF row: nothing is written, AFTER row still fires.
        before.body = nullptr;
        FakeTriggers::Entry &instead = fake.add(table, DML_EVENT_INSERT + DML_TIMING_INSTEAD_ROW);
        dml_trigger_init(wr.w, DML_EVENT_INSERT);
        // The earlier inserts have already raised the count, so the check below is made against
        // this value.
        const int fired = after.fired;
        // The insert reports 1 as if the row had been stored, although the INSTEAD OF trigger took
        // its place. Only the unchanged row count shows that nothing was written.
        EXPECT_EQ(wr.insert({4, 0}), 1);
        dml_statement_finish(wr.w);
        EXPECT_EQ(instead.fired, 1);
        EXPECT_EQ(after.fired, fired + 1);
        EXPECT_EQ(wr.rows(1).size(), 2u);

        // Without the connection's permission nothing fires.
        s.conn->trigger_flags &= uint8_t(~0x40);
        dml_trigger_init(wr.w, DML_EVENT_INSERT);
        EXPECT_EQ(wr.insert({5, 0}), 1);
        dml_statement_finish(wr.w);
        EXPECT_EQ(instead.fired, 1);
        // The INSTEAD OF trigger is still registered, but with the bit cleared it is passed over
        // and row 5 is really stored, taking the count from 2 to 3.
        EXPECT_EQ(wr.rows(1).size(), 3u);
        EXPECT_EQ(fake.taken, 0);
        wr.rollback();
    });
}

TEST_F(DmlStatement, BeforeDeleteTriggerThatRemovesTheRowFailsWith295) {
    session([&](table_test::Session &s) {
        s.conn->trigger_flags |= 0x40;
        // The trigger's body deletes through a second writer, so the row that wr has loaded for
        // its own delete is not overwritten in the middle of the operation.
        Writer wr(s, table), other(s, table);
        a_row_id rid;
        ASSERT_EQ(wr.insert({1, 0}, &rid), 1);
        FakeTriggers::Entry &before = fake.add(table, DML_EVENT_DELETE + DML_TIMING_BEFORE_ROW);
        // Asks for the table's own triggers to be held back while this one runs. The count of one
        // firing at the end confirms that the delete in the body did not set it off again.
        before.suppress = true;
        before.body = [&](DmlTriggerFrame &) {
            EXPECT_TRUE(dml_load_row(other.w, rid, false));
            return dml_delete(other.w, rid, 0, 1, 1, 0, nullptr) == 1;
        };
        dml_trigger_init(wr.w, DML_EVENT_DELETE);
        ASSERT_TRUE(dml_load_row(wr.w, rid, false));
        // The row was there when it was loaded, but the trigger has removed it by the time the
        // writer gets to it. The delete has to fail with the row-changed error and must not count
        // the row as deleted.
        EXPECT_EQ(dml_delete_row(wr.w, rid, 0, 1, 1), 0);
        EXPECT_EQ(err_current_index(), DML_ST_ROW_CHANGED);
        err_clear();
        dml_statement_finish(wr.w);
        EXPECT_EQ(before.fired, 1);
        EXPECT_EQ(s.conn->trigger_suppressed_table, nullptr);
        wr.rollback();
        s.conn->trigger_flags &= uint8_t(~0x40);
    });
}

// A rollback to a mark through the connection undoes only the changes made
// after the mark (the table as SQLite leaves it after ROLLBACK TO), writes
// one rollback-to-savepoint record, and leaves the connection's checkpoint
// holds as they were; a mark at the log's position undoes and logs nothing.
TEST_F(DmlStatement, RollbackToAMarkThroughTheConnectionUndoesWhatCameAfterAndLogsIt) {
    // Keys 1 to 3 come before the mark and 4 to 6 after it, so the rollback has to leave exactly 1
    // to 3, still uncommitted.
    dml_test::a_test_redo_log redo(db, dir + "/rollback_to.log");
    session([&](table_test::Session &s) {
        Writer wr(s, table);
        wr.redo = 1;
        Sqlite oracle;
        oracle.exec("CREATE TABLE t(k INTEGER NOT NULL UNIQUE, v INTEGER)");
        oracle.exec("BEGIN");
        for (int32_t k = 1; k <= 3; k++) {
            ASSERT_EQ(wr.insert({k, k}), 1) << err_current_index();
            oracle.exec("INSERT INTO t VALUES(" + std::to_string(k) + ", " + std::to_string(k) + ")");
        }
        const UndoMark mark = s.conn->undo_log->Position();
        oracle.exec("SAVEPOINT a");
        for (int32_t k = 4; k <= 6; k++) {
            ASSERT_EQ(wr.insert({k, k}), 1) << err_current_index();
            oracle.exec("INSERT INTO t VALUES(" + std::to_string(k) + ", " + std::to_string(k) + ")");
        }
        const uint32_t holds = s.conn->checkpoint_gate_holds;
        // The mark is passed as its three separate values. The record count says how far back to
        // undo; afterwards the log's own count must equal it again.
        s.conn->RollbackTo(mark.record_count, mark.savepoint_value, mark.rollback_value);
        oracle.exec("ROLLBACK TO a");
        EXPECT_FALSE(err_pending()) << err_current_index();
        EXPECT_EQ(s.conn->undo_log->record_count(), mark.record_count);
        EXPECT_EQ(s.conn->checkpoint_gate_holds, holds);
        EXPECT_EQ(wr.sorted(2), oracle.rows("SELECT k, v FROM t ORDER BY k, v"));
        const UndoMark here = s.conn->undo_log->Position();
        // This mark is the log's current position, so there is nothing to undo. The count of
        // rollback records taken at the end would be 2 if this call logged one.
        s.conn->RollbackTo(here.record_count, here.savepoint_value, here.rollback_value);
        EXPECT_EQ(wr.sorted(2), oracle.rows("SELECT k, v FROM t ORDER BY k, v"));
        wr.commit();
    });
    int rollbacks = 0;
    // The comparison adds 1 for each matching record and 0 for the others.
    redo.each_record([&](const LogRecord &r) { rollbacks += r.opcode == LOG_OP_ROLLBACK_TO_SAVEPOINT; });
    EXPECT_EQ(rollbacks, 1);
}

// The trigger-firing flag: the outermost firing sets it and clears it at
// its end; a nested one leaves it set.
TEST_F(DmlStatement, NestedTriggerFiringsLeaveTheFlagToTheOutermost) {
    session([&](table_test::Session &s) {
        ASSERT_EQ(s.conn->trigger_flags & 0x40, 0);
        // The returned value says whether the flag was already set: 0 for the outermost firing, 1
        // for a nested one. It has to be handed back to EndTriggerFiring, which clears the flag
        // only for 0, so the firings must end in reverse order.
        const int outer = s.conn->BeginTriggerFiring();
        EXPECT_EQ(outer, 0);
        const int inner = s.conn->BeginTriggerFiring();
        EXPECT_EQ(inner, 1);
        s.conn->EndTriggerFiring(inner);
        EXPECT_NE(s.conn->trigger_flags & 0x40, 0);
        s.conn->EndTriggerFiring(outer);
        EXPECT_EQ(s.conn->trigger_flags & 0x40, 0);
    });
}

// A trigger's actions are bracketed in the transaction log by records 15
// and 16; a row the log does not get brackets nothing.
TEST_F(DmlStatement, TriggerActionsAreBracketedInTheTransactionLog) {
    dml_test::a_test_redo_log redo(db, dir + "/triggers.log");
    // The entry has no body. It still fires and succeeds, so the bracket is written even though
    // the trigger changes nothing.
    FakeTriggers::Entry &after = fake.add(table, DML_EVENT_INSERT + DML_TIMING_AFTER_ROW);
    after.d.event_mask = TRIGGER_EVENT_INSERT;
    session([&](table_test::Session &s) {
        const int firing = s.conn->BeginTriggerFiring();
        Writer wr(s, table);
        wr.redo = 1;
        dml_trigger_init(wr.w, DML_EVENT_INSERT);
        ASSERT_EQ(wr.insert({1, 0}), 1) << err_current_index();
        ASSERT_EQ(dml_statement_finish(wr.w), 1);
        // From here on the rows do not go to the log. The trigger fires as before, which the count
        // of 2 confirms, but there must be no bracket around it.
        wr.redo = 0;
        dml_trigger_init(wr.w, DML_EVENT_INSERT);
        ASSERT_EQ(wr.insert({2, 0}), 1) << err_current_index();
        ASSERT_EQ(dml_statement_finish(wr.w), 1);
        EXPECT_EQ(after.fired, 2);
        EXPECT_EQ(s.conn->log_trigger_depth, 0);
        wr.commit();
        s.conn->EndTriggerFiring(firing);
    });
    std::vector<int> seen;
    redo.each_record([&](const LogRecord &r) {
        if (r.opcode == 1 || r.opcode == 15 || r.opcode == 16) seen.push_back(r.opcode);
    });
    // All three come from the first insert: the trigger runs after the row, so its pair follows
    // the record 1. The second insert, made with redo 0, adds none of them.
    EXPECT_EQ(seen, (std::vector<int>{1, 15, 16}));
}
