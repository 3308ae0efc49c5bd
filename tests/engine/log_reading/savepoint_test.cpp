// The undo and commit walks of the rollback log against SQLite's own
// savepoints: random transactions of inserts, updates and deletes on a
// table (with count fillers among the records), savepoints taken, rolled
// back to and released, transactions committed and rolled back; after
// every step the table's live rows are SQLite's, a rollback to a mark
// lands the record count exactly on it, and a commit leaves no deleted row
// behind. The changed-column images of update records are read back with
// the log's column image reader.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/log/log_reader.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/store/cache_create.h"
#include "engine/store/database_file.h"
#include "engine/store/cache_read.h"
#include "engine/store/page_cache.h"
#include "engine/values/value_string.h"
#include "tests/engine/log_reading/reading_support.h"
#include "tests/support/test_database.h"
#include "tests/support/test_db_settings.h"
#include "tests/engine/log/main_file_fixture.h"
#include "tests/support/test_files.h"
#include "utils/tasking/task.h"

// After the engine headers: it defines names the lock modes also use.
#include <fcntl.h>

namespace {

// Keeps three views of one table in step: the in-memory rows of Table, the rollback log, and a
// SQLite database in Oracle. A forward change is made in all three by the test. On a rollback or
// commit the log walks its records and calls back into Table, which repairs or removes rows, while
// SQLite runs its own command. The callbacks count faults when a record does not fit the row it
// names, and the test compares both row listings after the step. The second test checks fixed
// cases of a partial rollback around count fillers.
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kDb = 11;
constexpr uint32_t kTable = 900;
// Indexed by column number: id, v, b. ColumnDomain answers from it when an update image is
// decoded, so it has to agree with the domains the test gives the old values it logs.
const int kDomains[3] = {5, 15, 7};

// A default row is live, with both optional columns NULL. live turns false on a delete that is not
// yet committed, which keeps the contents at hand for an undo.
struct TableRow {
    int32_t id = 0;
    bool v_null = true;
    std::string v;
    bool b_null = true;
    int64_t b = 0;
    bool live = true;
};

// Both sides of the comparison are printed here, so their texts can be compared directly. The
// quotes keep a string NULL apart from a missing value: id 7 with v ab and no b gives 7,'ab',NULL.
std::string show(const TableRow &r) {
    return std::to_string(r.id) + "," + (r.v_null ? "NULL" : "'" + r.v + "'") + "," +
           (r.b_null ? "NULL" : std::to_string(r.b));
}

// The table the walks act on: rows by row id (page << 16 | slot), deleted
// rows kept marked until the commit removes them.
class Table : public UndoActions {
public:
    std::map<uint64_t, TableRow> rows;
    // Callbacks count a mismatch instead of asserting, and the test checks for zero after the
    // walk.
    int faults = 0;

    // Undoes the split made when logging: row id 65537 is logged as page 1, slot 1, and comes back
    // as 65537.
    static uint64_t key(const UndoRecord &r) { return uint64_t(r.row_page) << 16 | r.row_slot; }
    int ColumnDomain(uint32_t, uint16_t column) override { return column < 3 ? kDomains[column] : -1; }
    // Undoes an insert. Records are undone newest first, so a later delete of the same row has
    // already been taken back and the row must be live.
    void DeleteRow(const UndoRecord &r, bool, bool) override {
        auto it = rows.find(key(r));
        if (it == rows.end() || !it->second.live || r.table_id != kTable) ++faults;
        if (it != rows.end()) rows.erase(it);
    }
    void RestoreRow(const UndoRecord &r, bool) override {
        auto it = rows.find(key(r));
        // The row must still be in the map, marked deleted. The flag value 1 is what the test
        // passes to LogDelete, so another value means the record was not read back as written.
        if (it == rows.end() || it->second.live || r.delete_flags != 1) {
            ++faults;
            return;
        }
        it->second.live = true;
    }
    void UndoUpdate(const UndoRecord &r, bool) override {
        auto it = rows.find(key(r));
        std::vector<LogColumnChange> changes;
        // The image holds the old values of the changed columns without their domains, so the
        // reader asks for each through the callback.
        const bool read = log_read_column_image(r.image.data(), r.image.size(),
                                                [&](uint16_t c) { return ColumnDomain(r.table_id, c); }, &changes);
        // The end check comes first, so a missing row is never dereferenced. An image with no
        // columns is a fault too, as the test logs at least one per update.
        if (it == rows.end() || !it->second.live || !read || changes.empty()) {
            ++faults;
            return;
        }
        for (const LogColumnChange &c : changes) {
            const a_value &v = c.value.v;
            if (c.number == 1) {
                it->second.v_null = v.null != 0;
                it->second.v.clear();
                if (!v.null) {
                    std::vector<uint8_t> b(val_binary_size(v));
                    val_write_binary(v, b.data());
                    // Old strings can be up to 299 bytes long, so both length forms occur: 254
                    // bytes take a one-byte prefix, 255 bytes take five.
                    const size_t k = b[0] == 255 ? 5 : 1;
                    it->second.v.assign(b.begin() + long(k), b.end());
                }
            } else if (c.number == 2) {
                it->second.b_null = v.null != 0;
                // Joins the two halves that the update step split: -3 is stored as FFFFFFFD and
                // FFFFFFFF. Zero for NULL matches how the test keeps such rows.
                it->second.b = v.null ? 0 : int64_t(uint64_t(uint32_t(v.word0)) | uint64_t(v.word1) << 32);
            } else {
                // Column 0 is not logged by any update here, so an image naming it was misread.
                ++faults;
            }
        }
    }
    // The tests log row changes and fillers only, so a callback about tables, indexes or
    // definitions means a record was taken for another kind.
    void DropCreatedTable(uint32_t) override { ++faults; }
    void DropCreatedIndex(uint32_t, uint32_t) override { ++faults; }
    void DiscardDefinition(uint32_t) override { ++faults; }
    void EmptyTableAgain(uint32_t) override { ++faults; }
    // Nothing to do: an inserted row is live from the start.
    void CommitInsert(const UndoRecord &, uint32_t, uint64_t) override {}
    // This is where a deleted row finally leaves the map. A live row here would mean that a delete
    // which was rolled back is still in the log.
    void CommitDelete(const UndoRecord &r, uint32_t, uint64_t) override {
        auto it = rows.find(key(r));
        if (it == rows.end() || it->second.live) {
            ++faults;
            return;
        }
        rows.erase(it);
    }
    void CommitUpdate(const UndoRecord &, uint32_t, uint64_t) override {}
    void CommitTemporaryDelete(const UndoRecord &) override { ++faults; }
    uint32_t CommitMinute() override { return 1; }
    // Counts up before returning, so the first version is 1 and no two are equal.
    uint64_t NextVersion() override { return ++version; }
    uint64_t version = 0;

    std::string live_rows() const {
        std::vector<std::string> out;
        for (const auto &e : rows)
            if (e.second.live) out.push_back(show(e.second));
        // Sorted as text, just as Oracle::rows does, because the map's order and the order SQLite
        // returns rows in need not agree.
        std::sort(out.begin(), out.end());
        std::string s;
        for (const std::string &l : out) s += l + "\n";
        return s;
    }
};

class Oracle {
public:
    Oracle() {
        EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        // rid is the primary key, so updates and deletes address exactly the row that the log
        // record names.
        exec("CREATE TABLE t(rid INTEGER PRIMARY KEY, id INTEGER, v TEXT, b INTEGER)");
    }
    ~Oracle() { sqlite3_close(db_); }
    void exec(const std::string &sql) {
        char *err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    void put(uint64_t rid, const TableRow &r, bool insert) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_, insert ? "INSERT INTO t VALUES(?1, ?2, ?3, ?4)" : "UPDATE t SET v = ?3, b = ?4 WHERE rid = ?1",
                           -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, sqlite3_int64(rid));
        // The UPDATE text does not use ?2, but its numbering runs up to ?4, so this bind is
        // accepted and has no effect. The id of a row never changes.
        sqlite3_bind_int64(st, 2, r.id);
        if (r.v_null)
            sqlite3_bind_null(st, 3);
        else
            sqlite3_bind_text(st, 3, r.v.data(), int(r.v.size()), SQLITE_TRANSIENT);
        if (r.b_null)
            sqlite3_bind_null(st, 4);
        else
            sqlite3_bind_int64(st, 4, r.b);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    std::string rows() {
        std::vector<std::string> out;
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_, "SELECT id, v, b FROM t", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            TableRow r;
            r.id = sqlite3_column_int(st, 0);
            r.v_null = sqlite3_column_type(st, 1) == SQLITE_NULL;
            // SQLite returns a null pointer as the text of a NULL column, which must not be
            // assigned to a string.
            if (!r.v_null) r.v = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
            r.b_null = sqlite3_column_type(st, 2) == SQLITE_NULL;
            r.b = sqlite3_column_int64(st, 2);
            out.push_back(show(r));
        }
        sqlite3_finalize(st);
        std::sort(out.begin(), out.end());
        std::string s;
        for (const std::string &l : out) s += l + "\n";
        return s;
    }

private:
    sqlite3 *db_ = nullptr;
};

class SavepointTest : public MainFileFixture {
protected:
    SavepointTest() : MainFileFixture("savepoints", kDb, kPageSize) {}
};

TEST_F(SavepointTest, RandomTransactionsWithSavepointsAgreeWithSqlite) {
    Connection c;
    c.number = 3;
    // The log is also reachable as c.undo_log, which the test deletes at its end.
    UndoLog *log = undo_log_attach(&c, &db, main, true);
    Table table;
    Oracle oracle;
    std::mt19937 rng(515);
    std::vector<UndoMark> marks;  // marks[i] is SQLite's savepoint s<i>
    // Neither counter goes back on a rollback, so a row id is never used twice. With 3000 steps
    // the ids stay below 65536, so the page part is 0 throughout this test.
    uint64_t next_rid = 1;
    int32_t next_id = 1;
    int rollbacks_to = 0, fillers = 0;
    oracle.exec("BEGIN");
    for (int step = 0; step < 3000; ++step) {
        // Out of 100: 30 insert, 25 update, 12 delete, 5 filler, 10 savepoint, 8 rollback to a
        // savepoint, 3 release, 4 commit, 3 full rollback. Without a savepoint, the draws 82 to 92
        // fall through to the commit.
        const unsigned what = rng() % 100;
        // Deleted rows stay in the map until the commit, so updates and deletes must choose from
        // the live ones.
        std::vector<uint64_t> live;
        for (const auto &e : table.rows)
            if (e.second.live) live.push_back(e.first);
        if (what < 30 || live.empty()) {
            const uint64_t rid = next_rid++;
            TableRow r;
            r.id = next_id++;
            r.v_null = rng() % 4 == 0;
            r.v = r.v_null ? "" : std::string(rng() % 200, char('a' + rng() % 26));
            r.b_null = rng() % 3 == 0;
            r.b = r.b_null ? 0 : int64_t(rng()) - 100000;
            table.rows[rid] = r;
            log->LogInsert(kTable, false, uint32_t(rid >> 16), uint16_t(rid), false);
            oracle.put(rid, r, true);
        } else if (what < 55) {
            const uint64_t rid = live[rng() % live.size()];
            TableRow &r = table.rows[rid];
            // If v is not changed then b is, so the image has at least one column.
            const bool change_v = rng() % 2 == 0, change_b = !change_v || rng() % 2 == 0;
            a_value old_v, old_b;
            val_init(old_v);
            val_init(old_b);
            // A NULL still needs its domain set, or the image would describe a value of no known
            // type.
            if (r.v_null) {
                old_v.domain = 15;
            } else {
                set_text(old_v, 15, r.v);
            }
            if (r.b_null)
                old_b.domain = 7;
            else
                val_set_data(old_b, uintptr_t(uint32_t(uint64_t(r.b))), uint32_t(uint64_t(r.b) >> 32), 7, false);
            std::vector<UndoImageEntry> entries;
            // The entries point at old_v and old_b, so these may be released only after LogUpdate
            // has returned.
            if (change_v) entries.push_back({1, true, &old_v});
            if (change_b) entries.push_back({2, true, &old_b});
            log->LogUpdate(kTable, false, uint32_t(rid >> 16), uint16_t(rid), entries, false);
            val_release(old_v);
            val_release(old_b);
            // The new values are drawn after logging, since the record has to hold the old ones.
            if (change_v) {
                r.v_null = rng() % 5 == 0;
                r.v = r.v_null ? "" : std::string(rng() % 300, char('A' + rng() % 26));
            }
            if (change_b) {
                r.b_null = rng() % 5 == 0;
                r.b = r.b_null ? 0 : -int64_t(rng());
            }
            oracle.put(rid, r, false);
        } else if (what < 67) {
            const uint64_t rid = live[rng() % live.size()];
            // The row is only marked: a rollback revives it through RestoreRow, a commit removes
            // it through CommitDelete.
            table.rows[rid].live = false;
            log->LogDelete(kTable, false, 1, uint32_t(rid >> 16), uint16_t(rid), false);
            oracle.exec("DELETE FROM t WHERE rid = " + std::to_string(rid));
        } else if (what < 72) {
            // Changes the rollback log counts without records of their own.
            log->LogCountFiller(1 + rng() % 6);
            ++fillers;
        } else if (what < 82) {
            // Named by the size before the push, so s0 belongs to marks[0].
            oracle.exec("SAVEPOINT s" + std::to_string(marks.size()));
            marks.push_back(log->Position());
        } else if (what < 90 && !marks.empty()) {
            const size_t k = rng() % marks.size();
            undo_rollback_to(&c, nullptr, nullptr, marks[k], table);
            oracle.exec("ROLLBACK TO s" + std::to_string(k));
            // Holds even when fillers lie between the mark and the newest record, because their
            // counts have to be taken back as well.
            ASSERT_EQ(log->record_count(), marks[k].record_count) << "step " << step;
            // With s0, s1 and s2 set, rolling back to s1 drops s2 and keeps the other two.
            marks.resize(k + 1);  // the savepoint stays, as SQLite's does
            ++rollbacks_to;
        } else if (what < 93 && !marks.empty()) {
            const size_t k = rng() % marks.size();
            oracle.exec("RELEASE s" + std::to_string(k));
            // SQLite releases the named savepoint and those set after it: with three set,
            // releasing s1 leaves s0. The changes stay, so the rollback log needs no call.
            marks.resize(k);
        } else if (what < 97) {
            log->Commit(table);
            oracle.exec("COMMIT");
            // CommitDelete must have been called for each row marked in this transaction.
            for (const auto &e : table.rows) ASSERT_TRUE(e.second.live) << "a deleted row survived the commit";
            EXPECT_FALSE(log->HasChanges());
            marks.clear();
            oracle.exec("BEGIN");
        } else {
            log->UndoAll(table);
            oracle.exec("ROLLBACK");
            EXPECT_FALSE(log->HasChanges());
            // A full rollback has to give back the log's pages, not just bring its count to zero.
            EXPECT_FALSE(log->has_pages());
            marks.clear();
            oracle.exec("BEGIN");
        }
        // Checked before the rows, so a record that did not fit is reported as such and not as a
        // difference in contents.
        ASSERT_EQ(table.faults, 0) << "step " << step;
        ASSERT_EQ(table.live_rows(), oracle.rows()) << "step " << step;
    }
    // About 240 draws ask for a rollback to a savepoint and 150 for a filler. The bounds make sure
    // that neither went nearly untested.
    EXPECT_GT(rollbacks_to, 100);
    EXPECT_GT(fillers, 50);
    // Empties whatever the last transaction left before the log is deleted; clearing the pointer
    // afterwards keeps c from holding a dangling one.
    log->UndoAll(table);
    delete c.undo_log;
    c.undo_log = nullptr;
}

// A rollback whose mark lies inside the changes a count filler stands for
// undoes only those after the mark: the record count lands on it, the
// older records stay, and the next walk reads them in step.
TEST_F(SavepointTest, APartialRollbackIntoACountFillerStopsAtTheMark) {
    struct Case {
        uint32_t before;  // inserts before the filler
        uint32_t filler;  // changes the filler stands for
        uint32_t after;   // inserts after it
        uint32_t undo;    // records to undo
        // Rows expected after the partial rollback. Filler changes have no rows, so this counts
        // the inserts older than the mark.
        uint32_t inserts_left;
    };
    // Traced for {3, 5, 2, 4, 3}: ten changes less four puts the mark at 6. The two newest inserts
    // go, then two of the filler's five, leaving three inserts and a filler that stands for three.
    const Case cases[] = {
        {3, 5, 2, 1, 4},    // only the newest insert
        {3, 5, 2, 2, 3},    // both newer inserts, the filler untouched
        {3, 5, 2, 4, 3},    // into the filler
        {3, 5, 2, 7, 3},    // right after the filler's oldest change
        {3, 5, 2, 8, 2},    // the filler and one older insert
        {3, 5, 2, 10, 0},   // everything
        {3, 5, 2, 400, 0},  // more than there is
        {0, 1, 0, 1, 0},    // a filler of one change
    };
    for (const Case &k : cases) {
        Connection c;
        c.number = 4;
        UndoLog *log = undo_log_attach(&c, &db, main, true);
        Table table;
        uint64_t rid = 1;
        auto insert = [&] {
            table.rows[rid] = TableRow();
            // The slot is read before rid moves on, so the record names the row just stored.
            log->LogInsert(kTable, false, 0, uint16_t(rid++), false);
        };
        for (uint32_t i = 0; i < k.before; ++i) insert();
        log->LogCountFiller(k.filler);
        for (uint32_t i = 0; i < k.after; ++i) insert();
        const uint32_t total = k.before + k.filler + k.after;
        ASSERT_EQ(log->record_count(), total);
        UndoMark mark;
        // The comparison avoids unsigned wrap-around: undoing 400 of 10 gives a mark of 0, which
        // means everything.
        mark.record_count = total > k.undo ? total - k.undo : 0;
        mark.rollback_value = 9;
        undo_rollback_to(&c, nullptr, nullptr, mark, table);
        EXPECT_EQ(log->record_count(), mark.record_count) << k.undo;
        EXPECT_EQ(table.rows.size(), k.inserts_left) << k.undo;
        EXPECT_EQ(table.faults, 0) << k.undo;
        // Walks the remainder, including a filler that was cut in part. A wrong count left in it
        // would show up here as a fault, a leftover row or a count other than zero.
        log->UndoAll(table);
        EXPECT_EQ(log->record_count(), 0u);
        EXPECT_TRUE(table.rows.empty()) << k.undo;
        EXPECT_EQ(table.faults, 0) << k.undo;
        delete c.undo_log;
        c.undo_log = nullptr;
    }
}

}  // namespace
