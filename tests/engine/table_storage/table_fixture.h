// A running database with one user table (id int not null, note varchar
// nullable) whose layout is a TableLayout, and the means to work on it the
// way a connection does: sessions on workers (an internal connection, its
// request, its transaction), rows written through the row operations, rows
// read back through row scans, and a transaction's own undo list for
// rollbacks (what the rollback log does for the DML writer).
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <ostream>
#include <map>
#include <string>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/server.h"
#include "engine/table/blink.h"
#include "engine/table/row_ops.h"
#include "engine/table/row_scan.h"
#include "engine/table/row_writer.h"
#include "engine/table/table_layout_pages.h"
#include "engine/txn/table_lock.h"
#include "engine/txn/worker_bind.h"
#include "tests/engine/database/running_database.h"

namespace table_test {

struct a_test_row {
    int32_t id = 0;
    bool has_note = false;
    std::string note;
    bool operator==(const a_test_row &o) const {
        return id == o.id && has_note == o.has_note && (!has_note || note == o.note);
    }
};

inline void PrintTo(const a_test_row &r, std::ostream *os) {
    *os << "{" << r.id << (r.has_note ? ", " + std::to_string(r.note.size()) + " bytes" : ", null") << "}";
}

// A row with a note of note_bytes letters (none: a NULL note).
inline a_test_row note_row(int32_t id, size_t note_bytes) {
    a_test_row r;
    r.id = id;
    r.has_note = note_bytes > 0;
    r.note.assign(note_bytes, char('a' + id % 26));
    return r;
}

// The image of a test row for the row writer.
class TestImage : public a_row_image {
public:
    explicit TestImage(const a_test_row &r) : row_(r) {}
    uint32_t NullableCount() override { return 1; }
    bool Plan(a_row_writer *w) override {
        w->plan_null_bit(row_.has_note);
        if (!w->plan_value(4)) return false;
        if (row_.has_note) {
            const uint32_t n = uint32_t(row_.note.size());
            if (!w->plan_value(row_variable_header_size(n, false) + n)) return false;
        }
        return true;
    }
    bool Write(a_row_writer *w) override {
        if (!w->write_fixed(&row_.id, 4)) return false;
        if (row_.has_note &&
            !w->write_variable(reinterpret_cast<const uint8_t *>(row_.note.data()), uint32_t(row_.note.size()),
                               nullptr, 0))
            return false;
        return true;
    }

private:
    a_test_row row_;
};

// Reads a test row out of an access object.
inline bool read_test_row(a_row_access *a, a_test_row *out) {
    if (!a->row.ReadBytes(&out->id, 4)) return false;
    out->has_note = a->next_present();
    out->note.clear();
    if (out->has_note) {
        std::vector<uint8_t> buf(ROW_MAX_IN_ROW);
        uint8_t ref[17];
        uint32_t in_row = 0, ref_len = 0;
        if (!a->row.ReadVariable(buf.data(), ROW_MAX_IN_ROW, &in_row, ref, &ref_len)) return false;
        out->note.assign(reinterpret_cast<const char *>(buf.data()), in_row);
    }
    return true;
}

// Collects every row it is handed (packets of `room` rows).
class Collector : public a_scan_consumer {
public:
    explicit Collector(uint32_t room = 1u << 30) : room_(room) {}
    bool Evaluate(a_row_access *a, const a_row_id &rid) override {
        a_test_row r;
        if (!read_test_row(a, &r)) {
            bad++;
            return false;
        }
        rows.push_back(r);
        rids.push_back(rid);
        in_packet++;
        return true;
    }
    void Withdraw() override {
        rows.pop_back();
        rids.pop_back();
        in_packet--;
    }
    bool Full() override { return in_packet >= room_; }
    std::vector<a_test_row> rows;
    std::vector<a_row_id> rids;
    uint32_t in_packet = 0;
    int bad = 0;

private:
    uint32_t room_;
};

// A B-link index over the given columns (ascending), added at the end of
// the table's index list; the definition and reference go with the table.
inline an_index *add_blink_index(TableDef *t, DbFileDatabase *db, const std::vector<a_column_def *> &cols,
                                 const std::vector<uint32_t> &columns, bool unique, int32_t id) {
    auto *def = new an_index;
    auto *ref = new an_index_ref;
    for (uint32_t n : columns) {
        an_index_column ic;
        ic.column = cols[n];
        ic.order = 1;
        def->columns.push_back(ic);
    }
    def->table = t;
    def->flags = uint8_t(INDEX_DEF_CREATED | (unique ? INDEX_DEF_UNIQUE : 0));
    def->kind = INDEX_KIND_OTHER;
    cat_index_attach(ref, def);
    an_index_ref **at = &t->indexes;
    while (*at != nullptr) at = &(*at)->next;
    *at = ref;
    ref->physical = new BLink(ref, t, db, 0, id);
    return def;
}

// A connection working on a worker: its request is current, its
// transaction begun on demand.
struct Session {
    Connection *conn = nullptr;
    Database *db = nullptr;
    TableDef *table = nullptr;
    struct Undo {
        enum Kind { INSERTED, DELETED, UPDATED } kind;
        a_row_id rid;
        a_test_row before;
    };
    std::vector<Undo> undo;
    std::vector<a_row_id> deleted;

    void begin() {
        if (!conn->transaction) conn->transaction = vm_begin_transaction(db->version_manager, conn->number);
    }
    a_row_id insert(const a_test_row &r, RowLock *lock = nullptr) {
        begin();
        TestImage image(r);
        a_row_id rid{0, 0, ROW_NO_SLOT};
        EXPECT_EQ(row_insert(table, &image, lock, nullptr, &rid), 715);
        undo.push_back({Undo::INSERTED, rid, r});
        return rid;
    }
    void update(const a_row_id &rid, const a_test_row &before, const a_test_row &after) {
        begin();
        TestImage image(after);
        EXPECT_EQ(row_update(table, &image, rid), 715);
        undo.push_back({Undo::UPDATED, rid, before});
    }
    void remove(const a_row_id &rid) {
        begin();
        EXPECT_EQ(row_mark_deleted(rid, table, conn), 715);
        undo.push_back({Undo::DELETED, rid, {}});
        deleted.push_back(rid);
    }
    void commit() {
        for (const a_row_id &rid : deleted) EXPECT_EQ(row_delete_committed(rid, table, conn), 715);
        end(true);
    }
    // Undoes the transaction's changes newest first, as the rollback log
    // would, without recording versions.
    void rollback() {
        rollback_to(0);
        end(false);
    }
    // A savepoint: the changes made so far.
    size_t mark() const { return undo.size(); }
    // Undoes the changes made since the savepoint, newest first; the
    // transaction goes on.
    void rollback_to(size_t mark) {
        conn->suppress_row_versions = true;
        while (undo.size() > mark) {
            const Undo u = undo.back();
            undo.pop_back();
            switch (u.kind) {
            case Undo::INSERTED:
                EXPECT_EQ(row_mark_deleted(u.rid, table, conn), 715);
                EXPECT_EQ(row_remove(u.rid, table, conn, true), 715);
                break;
            case Undo::DELETED: {
                EXPECT_EQ(row_undelete(u.rid, table, conn), 715);
                auto it = std::find_if(deleted.rbegin(), deleted.rend(), [&](const a_row_id &d) {
                    return d.page_index == u.rid.page_index && d.slot == u.rid.slot;
                });
                if (it != deleted.rend()) deleted.erase(std::next(it).base());
                break;
            }
            case Undo::UPDATED: {
                TestImage image(u.before);
                EXPECT_EQ(row_update(table, &image, u.rid), 715);
                break;
            }
            }
        }
        conn->suppress_row_versions = false;
    }
    void end(bool committed) {
        if (conn->transaction) {
            if (committed)
                vm_commit_transaction(db->version_manager, conn->transaction);
            else
                vm_rollback_transaction(db->version_manager, conn->transaction);
        }
        conn->transaction = nullptr;
        locks_end_transaction(&conn->lock_state);
        undo.clear();
        deleted.clear();
    }
    // Every row the scan delivers, in its order.
    std::vector<a_test_row> scan(int direction, bool snapshot = false, std::vector<a_row_id> *rids = nullptr,
                                 uint32_t packet = 7) {
        Collector c(packet);
        a_scan_definition d;
        d.table = table;
        d.consumer = &c;
        d.direction = direction;
        d.snapshot = snapshot;
        df_RowScanValues *s = row_scan_create(d);
        s->Open();
        s->Restart(1);
        int st;
        while ((st = s->Fetch(1)) == SCAN_ROWS) c.in_packet = 0;
        EXPECT_EQ(st, SCAN_END);
        EXPECT_EQ(c.bad, 0);
        s->Close();
        delete s;
        if (rids) *rids = c.rids;
        return c.rows;
    }
};

class TableStorage : public RunningDatabase {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(srv_start_workers(10), 10); }
    static void TearDownTestSuite() { srv_stop_workers(); }
    void SetUp() override {
        // Room for a full validation's cache test (255 pages and more).
        cache_entries = 1024;
        RunningDatabase::SetUp();
        static const a_catalog_seams seams{table_layout_make, nullptr, nullptr};
        cat_set_seams(db, &seams);
        vm_set_running(db->version_manager);
        vm_snapshots_on(db->version_manager);
        table = make_table(100);
    }
    void TearDown() override {
        drop_table(table);
        RunningDatabase::TearDown();
    }
    TableDef *make_table(uint32_t id) {
        TableDef *t = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, true);
        t->table_id = id;
        t->creator = 1;
        t->flags_a |= TAB_A_ROW_LOCKS | TAB_A_STAMP_PAGES;
        t->nullable_count = 1;
        t->column_count = 2;
        return t;
    }
    void drop_table(TableDef *t) {
        on_worker([&] {
            ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
            t->layout->FreeAllPages(t);
            wrk_detach_database();
        });
        t->DeleteThis();
    }
    TableLayout *layout() { return TableLayout::Of(table); }

    // Runs fn in a session of its own on a worker and waits for it.
    void session(std::function<void(Session &)> fn) { sessions({fn}); }
    // Runs every function in a session of its own, all at the same time.
    void sessions(const std::vector<std::function<void(Session &)>> &fns) {
        std::vector<std::unique_ptr<Work>> works;
        for (const auto &fn : fns) {
            works.push_back(std::make_unique<Work>([this, fn] {
                ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
                Connection *c = conn_create_internal(2);
                ASSERT_NE(c, nullptr);
                wrk_bind_connection(wrk_current(), c);
                {
                    a_request req;
                    req.connection = c;
                    RequestScope scope(&req);
                    Session s;
                    s.conn = c;
                    s.db = db;
                    s.table = table;
                    fn(s);
                    if (s.conn->transaction) s.end(true);
                    EXPECT_FALSE(err_pending()) << "request error " << err_current_index();
                }
                Connection::Drop(c);
                wrk_detach_database();
            }));
        }
        for (auto &w : works) tsk_queue_deferred_call(w.get());
        // Long runs under an emulator: up to ten minutes per session.
        for (auto &w : works)
            for (int i = 0; i < 600000 && w->done.load() != 1; i++) usleep(1000);
        for (auto &w : works) ASSERT_EQ(w->done.load(), 1);
    }

    TableDef *table = nullptr;
};

}  // namespace table_test
