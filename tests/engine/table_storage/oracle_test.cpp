// Rows against SQLite: random inserts, updates and deletes (notes from none
// to wider than a page's row space, so rows continue on extension pages) in
// batches that commit or roll back, the same operations applied to an
// in-memory SQLite table; after every batch the forward scan, the backward
// scan and a snapshot taken some batches earlier give exactly the rows
// SQLite gives (the snapshot: the rows SQLite held when it was taken), the
// counters agree and the table validates. Then eight workers at once:
// writers changing rows of their own under commits and rollbacks while
// scanners read the table and never see a torn, missing or foreign row.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "engine/table/table_validate.h"
#include "tests/engine/table_storage/table_fixture.h"

namespace {

using namespace table_test;

// Holds the SQLite side of the comparison. Checks here use EXPECT because gtest's ASSERT forms
// need a function returning void, which neither the constructor nor rows() is.
class Oracle {
public:
    Oracle() {
        EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        // INTEGER PRIMARY KEY makes a second insert of the same id fail its step, so an id reused
        // by mistake shows up in put().
        exec("CREATE TABLE t(id INTEGER PRIMARY KEY, note BLOB)");
    }
    ~Oracle() { sqlite3_close(db_); }
    void exec(const char *sql) {
        char *err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        // sqlite3_free accepts null, so the success path needs no branch.
        sqlite3_free(err);
    }
    // Both statements number the id ?1 and the note ?2, so one set of binds serves either. An
    // UPDATE that matches no row also ends in SQLITE_DONE; such a miss would surface later, when
    // the rows are compared.
    void put(const a_test_row &r, bool insert) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_, insert ? "INSERT INTO t VALUES(?1, ?2)" : "UPDATE t SET note = ?2 WHERE id = ?1", -1,
                           &st, nullptr);
        sqlite3_bind_int(st, 1, r.id);
        // An empty note binds as a zero-length blob and a missing one as NULL, which keeps the two
        // cases apart. SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
        if (r.has_note)
            sqlite3_bind_blob(st, 2, r.note.data(), int(r.note.size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, 2);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    void erase(int32_t id) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_, "DELETE FROM t WHERE id = ?1", -1, &st, nullptr);
        sqlite3_bind_int(st, 1, id);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    std::vector<a_test_row> rows() {
        std::vector<a_test_row> out;
        sqlite3_stmt *st = nullptr;
        // Ordered by id to match by_id(), so the two vectors can be compared directly with ==.
        sqlite3_prepare_v2(db_, "SELECT id, note FROM t ORDER BY id", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            a_test_row r;
            r.id = sqlite3_column_int(st, 0);
            // The column type has to decide this: a NULL note and an empty one both report zero
            // bytes.
            r.has_note = sqlite3_column_type(st, 1) != SQLITE_NULL;
            if (r.has_note)
                r.note.assign(static_cast<const char *>(sqlite3_column_blob(st, 1)), size_t(sqlite3_column_bytes(st, 1)));
            out.push_back(r);
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3 *db_ = nullptr;
};

// Scans deliver rows in page and slot order, which need not be id order. The argument is a copy,
// so the caller keeps its scan order; ids are unique, so an unstable sort is enough.
std::vector<a_test_row> by_id(std::vector<a_test_row> v) {
    std::sort(v.begin(), v.end(), [](const a_test_row &a, const a_test_row &b) { return a.id < b.id; });
    return v;
}

// Of ten kinds, 0 gives no note, 1 to 5 a note of 0 to 39 bytes, 6 to 8 one of 0 to 599, and 9 one
// just under the segment limit: with max_segment at 8000 that is 7897 to 7996 bytes. max_segment
// must be at least 103, or the unsigned subtraction can wrap.
a_test_row random_row(int32_t id, std::mt19937 &rng, uint32_t max_segment) {
    a_test_row r;
    r.id = id;
    const int kind = int(rng() % 10);
    r.has_note = kind != 0;
    size_t n = kind < 6 ? rng() % 40 : kind < 9 ? rng() % 600 : max_segment - 4 - rng() % 100;
    r.note.resize(r.has_note ? n : 0);
    // Bytes take any value, zero included, so a comparison that stopped at a terminator would not
    // do.
    for (char &c : r.note) c = char(rng());
    return r;
}

// Keeps the validator's messages, so that a failed validation can print the first one.
class NullReport : public a_validate_report {
public:
    void Message(uint32_t number, const std::string &text) override { found.push_back(std::to_string(number) + " " + text); }
    std::vector<std::string> found;
};

TEST_F(TableStorage, RandomChangesAgreeWithSqliteInEveryScanAndSnapshot) {
    session([&](Session &s) {
        Oracle oracle;
        // The seed is fixed and values are drawn with % instead of a library distribution, so a
        // failing batch comes back on the next run.
        std::mt19937 rng(20261215);
        std::map<int32_t, std::pair<a_row_id, a_test_row>> live;  // committed state
        // The snapshot reader: a second connection of the same worker.
        Connection *reader = conn_create_internal(2);
        ASSERT_NE(reader, nullptr);
        std::vector<a_test_row> snapshot_rows;
        bool have_snapshot = false;
        // Not wound back on rollback: ids from a batch that was rolled back are never used again.
        int32_t next_id = 1;
        for (int batch = 0; batch < 40; batch++) {
            // The batch works on a copy. A commit stores it back into live; a rollback just lets
            // it go.
            auto state = live;
            oracle.exec("BEGIN");
            const int ops = 1 + int(rng() % 25);
            for (int i = 0; i < ops; i++) {
                const int what = int(rng() % 10);
                // Half the operations insert, three in ten update and two in ten delete. An empty
                // state forces an insert, which also keeps the modulo below from dividing by zero.
                if (what < 5 || state.empty()) {
                    a_test_row r = random_row(next_id++, rng, db->max_segment);
                    a_row_id rid = s.insert(r);
                    state[r.id] = {rid, r};
                    oracle.put(r, true);
                } else {
                    auto it = state.begin();
                    std::advance(it, rng() % state.size());
                    if (what < 8) {
                        a_test_row r = random_row(it->first, rng, db->max_segment);
                        // The row id stays as recorded at insert, so an update must leave the row
                        // reachable under it; the row_exists check after the batch relies on this
                        // too.
                        s.update(it->second.first, it->second.second, r);
                        it->second.second = r;
                        oracle.put(r, false);
                    } else {
                        // The map entry goes last, because both deletions still read their keys
                        // through the iterator.
                        s.remove(it->second.first);
                        oracle.erase(it->first);
                        state.erase(it);
                    }
                }
            }
            if (rng() % 3 == 0) {
                s.rollback();
                oracle.exec("ROLLBACK");
            } else {
                s.commit();
                oracle.exec("COMMIT");
                live = state;
            }
            ASSERT_FALSE(err_pending()) << "batch " << batch << " error " << err_current_index();
            // Read after the commit or rollback, so these are committed rows in either case.
            const std::vector<a_test_row> expected = oracle.rows();
            std::vector<a_row_id> forward_rids;
            const std::vector<a_test_row> forward = s.scan(1, false, &forward_rids);
            ASSERT_EQ(by_id(forward), expected) << "forward scan after batch " << batch;
            std::vector<a_test_row> backward = s.scan(-1);
            std::reverse(backward.begin(), backward.end());
            ASSERT_EQ(backward, forward) << "the backward scan is the forward one reversed, batch " << batch;
            // The order must be strict: page 4 slot 7 may precede page 5 slot 0, but the same pair
            // twice fails, so a row delivered twice is caught here as well.
            for (size_t i = 1; i < forward_rids.size(); i++)
                ASSERT_TRUE(forward_rids[i - 1].page_index < forward_rids[i].page_index ||
                            (forward_rids[i - 1].page_index == forward_rids[i].page_index &&
                             forward_rids[i - 1].slot < forward_rids[i].slot))
                    << "page order, slots ascending";
            // After a rollback the counter must be back at the committed number, not keep the
            // batch's changes.
            EXPECT_EQ(layout()->RowCount(), expected.size());
            for (const auto &kv : live) ASSERT_TRUE(row_exists(table, kv.second.first, true));

            // The snapshot: taken at batch 5 and again at 20; read after every
            // batch, it keeps giving the rows of its moment.
            {
                a_request req;
                req.connection = reader;
                RequestScope scope(&req);
                // The batch has already ended, so expected and the new snapshot describe the same
                // moment. Batches 5 to 19 are held against the first snapshot and 20 to 39 against
                // the second.
                if (batch == 5 || batch == 20) {
                    if (reader->snapshots.snapshot) vm_release_snapshot(db->version_manager, reader->snapshots.snapshot);
                    ASSERT_NE(conn_snapshot_get(reader), nullptr);
                    snapshot_rows = expected;
                    have_snapshot = true;
                }
                if (have_snapshot) {
                    // A Session put together by hand on the reader's connection; scanning through
                    // s would use the writing connection instead.
                    Session r;
                    r.conn = reader;
                    r.db = db;
                    r.table = table;
                    ASSERT_EQ(by_id(r.scan(1, true)), snapshot_rows) << "snapshot read after batch " << batch;
                }
                ASSERT_FALSE(err_pending());
            }
            // Runs after batches 9, 19, 29 and 39, so the final state is validated too.
            if (batch % 10 == 9) {
                NullReport report;
                EXPECT_EQ(table_validate(table, true, &report, false, true), VAL_ST_VALID)
                    << (report.found.empty() ? "" : report.found[0]);
            }
        }
        // The snapshot has to go before the cleaning below: while it is held, old rows may still
        // be needed and the count could exceed the live rows.
        if (reader->snapshots.snapshot) vm_release_snapshot(db->version_manager, reader->snapshots.snapshot);
        Connection::Drop(reader);
        // Rows kept for snapshot readers go once the cleaner runs.
        layout()->CleanPages(table);
        uint64_t rows = 0, segments = 0;
        layout()->CountRows(table, &rows, &segments);
        EXPECT_EQ(rows, live.size());
        // A row takes at least one segment, and one that continues on other pages takes more.
        EXPECT_GE(segments, rows);
    });
}

TEST_F(TableStorage, WritersAndScannersAtOnce) {
    // Rows every scan must see: committed before the run, never changed.
    std::vector<a_test_row> stable;
    session([&](Session &s) {
        for (int32_t i = 0; i < 300; i++) {
            a_test_row r;
            // Stable ids start far above the writers' ranges, so an id alone tells which kind of
            // row a scanner has met.
            r.id = 1000000 + i;
            r.has_note = true;
            // Every fiftieth row, six in all, is close to the segment limit; the others run from
            // 20 to 99 bytes. The fill letter changes from row to row, so bytes taken from a
            // neighbour would show.
            r.note.assign(size_t(i % 50 == 0 ? db->max_segment - 4 : 20 + i % 80), char('A' + i % 26));
            s.insert(r);
            stable.push_back(r);
        }
        s.commit();
    });
    constexpr int kWriters = 4, kScanners = 4;
    std::atomic<int> writers_done{0};
    // Sized up front, with each writer filling just its own element, so no lock is needed; it is
    // read after sessions(work) returns.
    std::vector<std::map<int32_t, a_test_row>> finals(kWriters);
    std::vector<std::function<void(Session &)>> work;
    for (int w = 0; w < kWriters; w++) {
        // The writer number is captured by value because the loop variable is gone by the time the
        // work runs.
        work.push_back([&, w](Session &s) {
            std::mt19937 rng(uint32_t(w) * 7919u + 1);
            std::map<int32_t, std::pair<a_row_id, a_test_row>> mine;
            // Each writer has its own id range. 60 batches of 8 operations insert at most 480
            // rows, so writer 2 stays within 200000 to 200479.
            int32_t next = w * 100000;
            for (int batch = 0; batch < 60; batch++) {
                auto state = mine;
                for (int i = 0; i < 8; i++) {
                    if (state.empty() || rng() % 2) {
                        a_test_row r = random_row(next++, rng, db->max_segment);
                        RowLock lock;
                        // The insert must fall between init and release. The lock is given back
                        // after each insert, before the batch commits or rolls back.
                        rowlock_init(&lock, &s.conn->lock_state);
                        state[r.id] = {s.insert(r, &lock), r};
                        rowlock_release(&lock, 0x8000);
                    } else {
                        // Picked from the writer's own map, so two writers never change the same
                        // row.
                        auto it = state.begin();
                        std::advance(it, rng() % state.size());
                        if (rng() % 2) {
                            a_test_row r = random_row(it->first, rng, db->max_segment);
                            s.update(it->second.first, it->second.second, r);
                            it->second.second = r;
                        } else {
                            s.remove(it->second.first);
                            state.erase(it);
                        }
                    }
                }
                if (rng() % 4 == 0) {
                    s.rollback();
                } else {
                    s.commit();
                    mine = state;
                }
                ASSERT_FALSE(err_pending());
            }
            // mine holds committed rows only, so a batch rolled back at the end leaves no trace
            // here.
            for (auto &kv : mine) finals[w][kv.first] = kv.second.second;
            writers_done.fetch_add(1);
        });
    }
    for (int k = 0; k < kScanners; k++) {
        work.push_back([&, k](Session &s) {
            int rounds = 0;
            // Scans go on while any writer is still running, and at least two are made even if the
            // writers finish first.
            while (writers_done.load() < kWriters || rounds < 2) {
                const int direction = k % 2 ? -1 : 1;
                std::vector<a_test_row> rows = s.scan(direction, false, nullptr, 13);
                std::map<int32_t, const a_test_row *> seen;
                for (const a_test_row &r : rows) {
                    // The map points into rows, which stays unchanged while it is in use. A failed
                    // emplace means the id was already delivered by this scan.
                    ASSERT_TRUE(seen.emplace(r.id, &r).second)
                        << "row " << r.id << " delivered twice, scan direction " << direction;
                    if (r.id < 1000000) {
                        // The id is all that can be checked for a writer's row, since its contents
                        // change during the run: 399999 gives 3 and passes, 400000 gives 4 and
                        // fails.
                        ASSERT_LT(r.id / 100000, kWriters) << "a row no writer wrote";
                    }
                }
                for (const a_test_row &r : stable) {
                    auto it = seen.find(r.id);
                    ASSERT_NE(it, seen.end()) << "stable row " << r.id << " missing";
                    ASSERT_TRUE(*it->second == r) << "stable row " << r.id << " read wrong";
                }
                rounds++;
            }
        });
    }
    sessions(work);
    session([&](Session &s) {
        std::map<int32_t, a_test_row> expected;
        for (const a_test_row &r : stable) expected[r.id] = r;
        // insert() would skip an id already present, but the ranges are disjoint, so this is a
        // plain union. The map also leaves want sorted by id, as by_id() returns it.
        for (auto &f : finals) expected.insert(f.begin(), f.end());
        std::vector<a_test_row> want;
        for (auto &kv : expected) want.push_back(kv.second);
        layout()->CleanPages(table);
        EXPECT_EQ(by_id(s.scan(1)), want);
        EXPECT_EQ(layout()->RowCount(), want.size());
        NullReport report;
        EXPECT_EQ(table_validate(table, true, &report, false, true), VAL_ST_VALID)
            << (report.found.empty() ? "" : report.found[0]);
    });
}

}  // namespace
