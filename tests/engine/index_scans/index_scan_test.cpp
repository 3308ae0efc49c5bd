// Index scans against SQLite: random inserts, updates and deletes (ids
// with duplicates) in batches with savepoints rolled back to, each batch
// committed or rolled back, the same changes applied to an SQLite table;
// after every rollback to a savepoint range scans both ways, and after
// every batch forward and backward scans
// over the whole index and over ranges with inclusive and exclusive bounds
// give the rows SQLite gives in (id, row id) order, and a snapshot taken
// some batches earlier still gives the rows of its moment. Then scans while
// eight workers insert (splits under the scans), a partitioned scan shared
// by four workers, a scan that locks its gaps holding back an inserter, and
// the cursor position's row lock; and merges and purges by four deleting
// workers while eight workers scan.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>

#include "engine/table/blink_delete.h"
#include "engine/table/blink_locks.h"
#include "engine/table/table_validate.h"
#include "engine/txn/worker_bind.h"
#include "tests/engine/index_scans/index_scan_fixture.h"

namespace {

using namespace index_scan_test;

using a_row_id_key = std::pair<uint32_t, uint16_t>;
a_row_id_key key_of(const a_row_id &rid) { return {rid.page_index, rid.slot}; }

class Oracle {
public:
    Oracle() {
        EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        exec("CREATE TABLE t(id INTEGER NOT NULL, note BLOB, page INTEGER, slot INTEGER, PRIMARY KEY(page, slot))");
        exec("CREATE INDEX t_id ON t(id)");
    }
    ~Oracle() { sqlite3_close(db_); }
    void exec(const char *sql) {
        char *err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
    }
    void put(const a_test_row &r, const a_row_id &rid, bool insert) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_,
                           insert ? "INSERT INTO t VALUES(?1, ?2, ?3, ?4)"
                                  : "UPDATE t SET id = ?1, note = ?2 WHERE page = ?3 AND slot = ?4",
                           -1, &st, nullptr);
        sqlite3_bind_int(st, 1, r.id);
        if (r.has_note)
            sqlite3_bind_blob(st, 2, r.note.data(), int(r.note.size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, 2);
        sqlite3_bind_int64(st, 3, rid.page_index);
        sqlite3_bind_int(st, 4, rid.slot);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    void erase(const a_row_id &rid) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_, "DELETE FROM t WHERE page = ?1 AND slot = ?2", -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, rid.page_index);
        sqlite3_bind_int(st, 2, rid.slot);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    // The rows of the range in index order (descending when backward).
    std::vector<a_hit> rows(const a_range &r, bool backward) {
        std::string sql = "SELECT id, note, page, slot FROM t WHERE 1";
        if (r.has_low) sql += std::string(" AND id ") + (r.low_inclusive ? ">=" : ">") + " ?1";
        if (r.has_high) sql += std::string(" AND id ") + (r.high_inclusive ? "<=" : "<") + " ?2";
        sql += backward ? " ORDER BY id DESC, page DESC, slot DESC" : " ORDER BY id, page, slot";
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        if (r.has_low) sqlite3_bind_int(st, 1, r.low);
        if (r.has_high) sqlite3_bind_int(st, 2, r.high);
        std::vector<a_hit> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            a_hit h;
            h.id = sqlite3_column_int(st, 0);
            h.has_note = sqlite3_column_type(st, 1) != SQLITE_NULL;
            if (h.has_note)
                h.note.assign(static_cast<const char *>(sqlite3_column_blob(st, 1)), size_t(sqlite3_column_bytes(st, 1)));
            h.page = uint32_t(sqlite3_column_int64(st, 2));
            h.slot = uint16_t(sqlite3_column_int(st, 3));
            out.push_back(h);
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3 *db_ = nullptr;
};

a_test_row random_row(int32_t id, std::mt19937 &rng) {
    a_test_row r;
    r.id = id;
    r.has_note = rng() % 4 != 0;
    if (r.has_note) r.note.assign(size_t(rng() % 40), char('a' + rng() % 26));
    return r;
}

a_range random_range(std::mt19937 &rng, int32_t span) {
    a_range r;
    r.has_low = rng() % 4 != 0;
    r.has_high = rng() % 4 != 0;
    r.low_inclusive = rng() % 2 == 0;
    r.high_inclusive = rng() % 2 == 0;
    r.low = int32_t(rng() % uint32_t(span)) - 5;
    r.high = r.low + int32_t(rng() % uint32_t(span / 3 + 1));
    if (rng() % 8 == 0) r.high = r.low;  // one id, or nothing when a side is exclusive
    return r;
}

std::string describe(const a_range &r) {
    std::string s = r.has_low ? (r.low_inclusive ? "[" : "(") + std::to_string(r.low) : "(-inf";
    s += ", ";
    s += r.has_high ? std::to_string(r.high) + (r.high_inclusive ? "]" : ")") : "+inf)";
    return s;
}

TEST_F(IndexScans, AnIndexWithoutARootEndsAtOnce) {
    session([&](table_test::Session &s) {
        s.insert({7, false, ""});
        EXPECT_EQ(tree->root, 0u);
        EXPECT_TRUE(index_scan(1, a_range()).empty());
        EXPECT_TRUE(index_scan(-1, a_range()).empty());
        EXPECT_EQ(tree->root, 0u) << "a scan makes no root";
    });
}

TEST_F(IndexScans, RandomChangesAgreeWithSqliteInEveryDirectionRangeAndSnapshot) {
    session([&](table_test::Session &base) {
        IndexedSession s{base, *this, {}};
        Oracle oracle;
        std::mt19937 rng(20261216);
        constexpr int32_t kSpan = 400;  // ids repeat: duplicates in the index
        std::map<a_row_id_key, std::pair<a_row_id, a_test_row>> live, state;
        Connection *reader = conn_create_internal(2);
        ASSERT_NE(reader, nullptr);
        std::vector<a_hit> snapshot_rows;
        bool have_snapshot = false;
        struct a_savepoint {
            std::string name;
            std::pair<size_t, size_t> mark;
            std::map<a_row_id_key, std::pair<a_row_id, a_test_row>> state;
        };
        int savepoints = 0, rolled_to = 0;
        for (int batch = 0; batch < 36; batch++) {
            state = live;
            oracle.exec("BEGIN");
            std::vector<a_savepoint> marks;
            const int ops = 1 + int(rng() % (batch < 6 ? 300 : 40));
            for (int i = 0; i < ops; i++) {
                const int what = int(rng() % 12);
                if (what == 10 || (what == 11 && marks.empty())) {
                    marks.push_back({"s" + std::to_string(savepoints++), s.mark(), state});
                    oracle.exec(("SAVEPOINT " + marks.back().name).c_str());
                    continue;
                }
                if (what == 11) {
                    // Back to a random savepoint, which stays (SQLite's rule);
                    // the later ones go.
                    const size_t k = rng() % marks.size();
                    marks.resize(k + 1);
                    oracle.exec(("ROLLBACK TO " + marks[k].name).c_str());
                    s.rollback_to(marks[k].mark);
                    state = marks[k].state;
                    rolled_to++;
                    const a_range r = random_range(rng, kSpan);
                    ASSERT_EQ(index_scan(1, r, false, 5), oracle.rows(r, false))
                        << describe(r) << " after rollback to " << marks[k].name;
                    ASSERT_EQ(index_scan(-1, r, false, 3), oracle.rows(r, true))
                        << describe(r) << " backward after rollback to " << marks[k].name;
                    continue;
                }
                if (what < 5 || state.empty()) {
                    const a_test_row r = random_row(int32_t(rng() % kSpan), rng);
                    const a_row_id rid = s.insert(r);
                    state[key_of(rid)] = {rid, r};
                    oracle.put(r, rid, true);
                } else {
                    auto it = state.begin();
                    std::advance(it, rng() % state.size());
                    if (what < 8) {
                        a_test_row r = random_row(rng() % 2 ? it->second.second.id : int32_t(rng() % kSpan), rng);
                        s.update(it->second.first, it->second.second, r);
                        it->second.second = r;
                        oracle.put(r, it->second.first, false);
                    } else {
                        s.remove(it->second.first, it->second.second.id);
                        oracle.erase(it->second.first);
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

            const a_range all;
            ASSERT_EQ(index_scan(1, all), oracle.rows(all, false)) << "forward, batch " << batch;
            ASSERT_EQ(index_scan(-1, all, false, 3), oracle.rows(all, true)) << "backward, batch " << batch;
            for (int q = 0; q < 6; q++) {
                const a_range r = random_range(rng, kSpan);
                const int direction = q % 2 ? -1 : 1;
                ASSERT_EQ(index_scan(direction, r, false, 1 + rng() % 7), oracle.rows(r, direction < 0))
                    << describe(r) << (direction < 0 ? " backward" : " forward") << ", batch " << batch;
            }

            // A snapshot taken at batch 8 and again at 24 keeps giving the
            // rows of its moment, through entries deleted since and rows
            // whose id changed since.
            {
                a_request req;
                req.connection = reader;
                RequestScope scope(&req);
                if (batch == 8 || batch == 24) {
                    if (reader->snapshots.snapshot) vm_release_snapshot(db->version_manager, reader->snapshots.snapshot);
                    ASSERT_NE(conn_snapshot_get(reader), nullptr);
                    snapshot_rows = oracle.rows(all, false);
                    have_snapshot = true;
                }
                if (have_snapshot) {
                    ASSERT_EQ(index_scan(1, all, true), snapshot_rows) << "snapshot after batch " << batch;
                    std::vector<a_hit> back = index_scan(-1, all, true);
                    std::reverse(back.begin(), back.end());
                    ASSERT_EQ(back, snapshot_rows) << "backward snapshot after batch " << batch;
                }
                ASSERT_FALSE(err_pending());
            }
        }
        EXPECT_GT(rolled_to, 5) << "savepoints were rolled back to";
        if (reader->snapshots.snapshot) vm_release_snapshot(db->version_manager, reader->snapshots.snapshot);
        Connection::Drop(reader);
        a_blink_check check;
        tree->Validate(&check);
        EXPECT_TRUE(check.ok) << check.problem;
        EXPECT_GE(check.leaf_pages, 2u) << "the index spans several leaves";
    });
}

// Scans of one packet row at a time give up the leaf between rows; when no
// page changed meanwhile they go on by re-latching, not by descending.
TEST_F(IndexScans, AnUnchangedLeafIsReLatchedNotDescendedAgain) {
    session([&](table_test::Session &base) {
        IndexedSession s{base, *this, {}};
        for (int32_t i = 0; i < 3000; i++) s.insert({i, false, ""});
        s.commit();
        uint64_t descents = 0;
        const std::vector<a_hit> rows = index_scan(1, a_range(), false, 1, 0, &descents);
        ASSERT_EQ(rows.size(), 3000u);
        for (int32_t i = 0; i < 3000; i++) ASSERT_EQ(rows[size_t(i)].id, i);
        EXPECT_LE(descents, 2u);
        // A backward step descends from the root each time (no left links).
        const std::vector<a_hit> back = index_scan(-1, a_range(), false, 1, 0, &descents);
        ASSERT_EQ(back.size(), 3000u);
        for (int32_t i = 0; i < 3000; i++) ASSERT_EQ(back[size_t(i)].id, 2999 - i);
    });
}

// Eight workers insert rows (and their entries) while two scan forward,
// backward and over ranges: every scan is in strict (id, row id) order,
// holds no row twice and every row committed before the run; afterwards
// the index holds every row once and validates.
TEST_F(IndexScans, ScansWhileEightWorkersInsert) {
    constexpr int kWriters = 8;
    constexpr int32_t kEach = 700;
    constexpr int32_t kStable = 600;
    std::vector<a_hit> stable;
    session([&](table_test::Session &base) {
        IndexedSession s{base, *this, {}};
        for (int32_t i = 0; i < kStable; i++) s.insert({i * 20, false, ""});
        s.commit();
        stable = index_scan(1, a_range());
        ASSERT_EQ(stable.size(), size_t(kStable));
    });
    std::atomic<int> writers_done{0};
    std::atomic<int> scans{0};
    std::vector<std::function<void(table_test::Session &)>> work;
    for (int w = 0; w < kWriters; w++) {
        work.push_back([&, w](table_test::Session &base) {
            IndexedSession s{base, *this, {}};
            std::mt19937 rng(uint32_t(w) * 7919u + 1);
            for (int32_t i = 0; i < kEach; i++) {
                s.insert({int32_t(rng() % (kStable * 20)), false, ""});
                if (i % 50 == 49) s.commit();
            }
            s.commit();
            writers_done++;
        });
    }
    for (int r = 0; r < 2; r++) {
        work.push_back([&, r](table_test::Session &) {
            std::mt19937 rng(uint32_t(r) + 99);
            int round = 0;
            while (writers_done.load() < kWriters || round < 2) {
                const int direction = (round + r) % 2 ? -1 : 1;
                a_range range;
                if (round % 3 == 2) range = random_range(rng, kStable * 20);
                std::vector<a_hit> got = index_scan(direction, range, false, 1 + round % 5);
                if (direction < 0) std::reverse(got.begin(), got.end());
                for (size_t i = 1; i < got.size(); i++)
                    ASSERT_TRUE(got[i - 1] < got[i]) << "order or a row twice at " << i << ", round " << round;
                std::set<std::pair<uint32_t, uint16_t>> seen;
                for (const a_hit &h : got) seen.insert({h.page, h.slot});
                for (const a_hit &h : stable) {
                    if (range.contains(h.id)) {
                        ASSERT_TRUE(seen.count({h.page, h.slot})) << "stable row " << h.id << " missed, round " << round;
                    }
                }
                round++;
                scans++;
            }
        });
    }
    sessions(work);
    EXPECT_GE(scans.load(), 4);
    EXPECT_GT(tree->splits.load(), 20u);
    session([&](table_test::Session &) {
        const std::vector<a_hit> all = index_scan(1, a_range());
        EXPECT_EQ(all.size(), size_t(kStable + kWriters * kEach));
        std::vector<a_hit> back = index_scan(-1, a_range(), false, 64);
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(back, all);
    });
    a_blink_check check;
    tree->Validate(&check);
    EXPECT_TRUE(check.ok) << check.problem;
    EXPECT_EQ(check.data_entries, uint64_t(kStable + kWriters * kEach));
}

// Four workers share one partitioned scan: together they return every row
// of the range exactly once, each partition in order.
TEST_F(IndexScans, APartitionedScanHandsEveryRowToOneWorker) {
    std::vector<a_hit> expected;
    session([&](table_test::Session &base) {
        IndexedSession s{base, *this, {}};
        for (int32_t i = 0; i < 4000; i++) s.insert({i / 3, false, ""});
        s.commit();
        a_range r;
        r.has_low = r.has_high = true;
        r.low = 100;
        r.high = 1200;
        r.high_inclusive = false;
        expected = index_scan(1, r);
    });
    ASSERT_EQ(expected.size(), size_t(3 * 1100));
    a_blink_partition_state shared;
    std::vector<std::vector<a_hit>> parts(4);
    std::vector<std::function<void(table_test::Session &)>> work;
    for (int w = 0; w < 4; w++) {
        work.push_back([&, w](table_test::Session &) {
            a_range r;
            r.has_low = r.has_high = true;
            r.low = 100;
            r.high = 1200;
            r.high_inclusive = false;
            parts[size_t(w)] = index_scan(1, r, false, 1 + w, 0, nullptr, &shared);
        });
    }
    sessions(work);
    std::vector<a_hit> all;
    int busy = 0;
    for (const auto &p : parts) {
        busy += !p.empty();
        all.insert(all.end(), p.begin(), p.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, expected);
    EXPECT_GE(busy, 1);
}

// A scan that locks its gaps (the highest isolation level) keeps an
// inserter out of its range until its transaction ends.
TEST_F(IndexScans, AGapLockingScanHoldsBackAnInserterUntilItsTransactionEnds) {
    session([&](table_test::Session &base) {
        IndexedSession s{base, *this, {}};
        for (int32_t i = 0; i < 50; i++) s.insert({i * 10, false, ""});
        s.commit();
    });
    std::atomic<int> scanned{0}, scanner_ended{0}, inserted_before_end{-1};
    sessions({[&](table_test::Session &s) {
                  s.begin();
                  a_range r;
                  r.has_low = r.has_high = true;
                  r.low = 100;
                  r.high = 200;
                  EXPECT_EQ(index_scan(1, r, false, 5, BLINK_SCAN_LOCK_GAPS).size(), 11u);
                  scanned = 1;
                  usleep(300000);
                  scanner_ended = 1;
                  s.end(true);
              },
              [&](table_test::Session &s) {
                  while (scanned.load() == 0) usleep(1000);
                  s.begin();
                  const a_row_id rid = s.insert({155, false, ""});
                  an_index_key k;
                  entry_key(k, 155, rid);
                  BLinkConnLocks locks(&s.conn->lock_state);
                  a_blink_caller caller;
                  caller.locks = &locks;
                  EXPECT_EQ(tree->InsertEntry(caller, k, nullptr), BLINK_ST_OK);
                  inserted_before_end = scanner_ended.load() == 0 ? 1 : 0;
                  s.end(true);
              }});
    EXPECT_EQ(inserted_before_end.load(), 0) << "the insert into the scanned range waited for the scanner";
}

// The cursor position's row lock: held until released, let go when the
// position changes owner or goes.
TEST_F(IndexScans, ACursorPositionHoldsItsRowLockUntilReleased) {
    std::atomic<int> step{0};
    a_row_id rid{0, 0, ROW_NO_SLOT};
    session([&](table_test::Session &s) {
        rid = s.insert({1, false, ""});
        s.commit();
    });
    sessions({[&](table_test::Session &s) {
                  s.begin();
                  CursorPos pos(s.conn);
                  ASSERT_EQ(pos.Lock(rid, SCAN_MODE_EXCLUSIVE), BLINK_ST_OK);
                  EXPECT_TRUE(pos.held());
                  EXPECT_EQ(pos.mode(), SCAN_MODE_EXCLUSIVE);
                  step = 1;
                  while (step.load() != 2) usleep(1000);
                  pos.Release();
                  EXPECT_FALSE(pos.held());
                  step = 3;
                  while (step.load() != 4) usleep(1000);
                  s.end(true);
              },
              [&](table_test::Session &s) {
                  while (step.load() != 1) usleep(1000);
                  s.begin();
                  RowLock lock{};
                  rowlock_init(&lock, &s.conn->lock_state);
                  uint32_t out = 0;
                  EXPECT_NE(rowlock_acquire(&lock, WrkLockKey{row_page_id(rid), rid.slot}, SCAN_MODE_EXCLUSIVE, &out, 2),
                            ERR_SUCCESS)
                      << "the position holds the row";
                  step = 2;
                  while (step.load() != 3) usleep(1000);
                  EXPECT_EQ(rowlock_acquire(&lock, WrkLockKey{row_page_id(rid), rid.slot}, SCAN_MODE_EXCLUSIVE, &out, 2),
                            ERR_SUCCESS);
                  rowlock_release(&lock, 0);
                  step = 4;
                  s.end(true);
              }});
}

struct GrantEverything : BLinkLocks {
    int LockRow(const a_row_id &, uint32_t) override { return BLINK_ST_OK; }
    int Wait() override { return BLINK_ST_OK; }
    bool TryIndexLock(uint32_t, uint32_t, uint32_t) override { return true; }
    int LockTable(uint32_t, uint32_t) override { return BLINK_ST_OK; }
};
struct CommittedDeletes : BLinkPurgeRules {
    bool SnapshotsActive() override { return false; }
    bool DeleteCommitted(const a_row_id &) override { return true; }
};

// Four workers delete three blocks of rows in four (half of them take the
// entry out at once, half mark it and purge it after the commit), so
// leaves empty and merge away, while four workers scan forward and
// backward, whole and in ranges: every scan returns every row that stays,
// once and in order, and never a row twice. The tree and the table
// validate afterwards.
TEST_F(IndexScans, MergesAndPurgesUnderScansKeepEveryScansPosition) {
    constexpr int32_t kRows = 12000;
    constexpr int kDeleters = 4, kScanners = 8;
    auto stays = [](int32_t id) { return (id / 256) % 4 == 0; };
    std::vector<a_row_id> rids(kRows);
    std::vector<a_hit> stable;
    session([&](table_test::Session &base) {
        IndexedSession s{base, *this, {}};
        for (int32_t i = 0; i < kRows; i++) {
            rids[size_t(i)] = s.insert({i, false, ""});
            if (i % 500 == 499) s.commit();
        }
        s.commit();
        for (const a_hit &h : index_scan(1, a_range(), false, 64))
            if (stays(h.id)) stable.push_back(h);
    });
    a_blink_check before;
    tree->Validate(&before);
    ASSERT_TRUE(before.ok) << before.problem;
    const uint64_t merges_before = tree->merges.load();
    std::atomic<int> deleters_done{0};
    std::atomic<int> scans{0};
    std::vector<std::function<void(table_test::Session &)>> work;
    for (int w = 0; w < kDeleters; w++) {
        work.push_back([&, w](table_test::Session &s) {
            std::vector<int32_t> mine;
            for (int32_t i = 0; i < kRows; i++)
                if (!stays(i) && i % kDeleters == w) mine.push_back(i);
            std::mt19937 rng(uint32_t(w) + 5);
            std::shuffle(mine.begin(), mine.end(), rng);
            GrantEverything grant;
            CommittedDeletes rules;
            size_t n = 0;
            for (int32_t id : mine) {
                const a_row_id rid = rids[size_t(id)];
                s.remove(rid);
                s.commit();
                an_index_key k;
                entry_key(k, id, rid);
                a_blink_caller caller;
                if (w % 2 == 0) {
                    ASSERT_EQ(tree->DeleteEntry(caller, k, true, nullptr), BLINK_ST_OK) << id;
                } else {
                    caller.locks = &grant;
                    ASSERT_EQ(tree->DeleteEntry(caller, k, true, nullptr), BLINK_ST_OK) << id;
                    ASSERT_EQ(tree->PurgeDeletedEntry(k, rules), BLINK_ST_OK) << id;
                }
                if (++n % 64 == 0) tsk_yield_if_due(tsk_current(), 0);
            }
            deleters_done++;
        });
    }
    for (int r = 0; r < kScanners; r++) {
        work.push_back([&, r](table_test::Session &) {
            std::mt19937 rng(uint32_t(r) + 77);
            int round = 0;
            while (deleters_done.load() < kDeleters || round < 2) {
                const int direction = (round + r) % 2 ? -1 : 1;
                a_range range;
                if (round % 3 == 2) range = random_range(rng, kRows);
                std::vector<a_hit> got = index_scan(direction, range, false, 1 + uint32_t(round % 7));
                if (direction < 0) std::reverse(got.begin(), got.end());
                for (size_t i = 1; i < got.size(); i++)
                    ASSERT_TRUE(got[i - 1] < got[i]) << "order or a row twice at " << i << ", round " << round;
                std::set<int32_t> seen;
                for (const a_hit &h : got) seen.insert(h.id);
                for (const a_hit &h : stable) {
                    if (range.contains(h.id)) {
                        ASSERT_TRUE(seen.count(h.id)) << "row " << h.id << " missed, round " << round;
                    }
                }
                round++;
                scans++;
            }
        });
    }
    sessions(work);
    EXPECT_GE(scans.load(), kScanners * 2);
    session([&](table_test::Session &) {
        EXPECT_EQ(index_scan(1, a_range(), false, 64), stable);
        std::vector<a_hit> back = index_scan(-1, a_range(), false, 64);
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(back, stable);
        EXPECT_EQ(table_validate(table, true, nullptr, false, true), VAL_ST_VALID);
    });
    // A delete whose merge found its parent latched or changed gives the
    // merge up and leaves the page to the page cleaner: its turn along the
    // leaf chain (twice: a page merges only with a right sibling already
    // emptied), as the server's cleaner takes it after the deletes.
    session([&](table_test::Session &) {
        CommittedDeletes rules;
        an_index_ref *listed = table->indexes;
        table->indexes = &ref;  // the cleaner finds the tree through the table's list
        for (int pass = 0; pass < 2; pass++)
            for (uint32_t page = leftmost_leaf(); page != 0;) {
                const uint32_t id = uint32_t(tree->dbspace) << 28 | page;
                CacheInfo *kept = blink_page_cleanup(table, cache_get_page(id, db->database_number, 0, 0, 0), rules);
                if (kept) cache_release_page(kept);
                CacheInfo *e = cache_get_page(id, db->database_number, 1, 0, 0);
                page = blink_right(e->image);
                cache_release_page(e);
            }
        table->indexes = listed;
    });
    // How many merges the deletes made themselves depends on how often a
    // scanner held the parent: the count is taken once the cleaner had its
    // turn too.
    EXPECT_GT(tree->merges.load(), merges_before + 10) << "leaves emptied and merged";
    a_blink_check check;
    tree->Validate(&check);
    EXPECT_TRUE(check.ok) << check.problem;
    EXPECT_EQ(check.data_entries, uint64_t(stable.size()));
    EXPECT_LT(check.leaf_pages, before.leaf_pages / 2) << "the emptied leaves merged away";
}

}  // namespace
