// Replay of row and transaction records against SQLite: a random workload
// of inserts, updates and deletes over a keyed table and a key-less one,
// committed and rolled back, is applied to one SQLite database directly
// and written to the log; the log is then read and replayed through the
// handlers into a second SQLite database (the table cursor and the
// connection's commit and rollback are SQLite's), and both databases hold
// the same rows. A row that is not where the log says ends replay with the
// failure, never passed over.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/log/log_opcodes_gen.h"
#include "engine/log/log_reader.h"
#include "engine/log/log_replay.h"
#include "engine/log/redo_log.h"
#include "engine/request/connection.h"
#include "tests/engine/log/log_test_support.h"

namespace {

// Runs one random workload down two paths and compares where they end. ReplayTest::apply puts a
// change straight into an oracle database while the log gets the matching record.
// ReplayTest::replay then reads the finished log, and LogReplayer reaches a second database
// through SqlServices, which hands out SqlCursor objects. A cursor must locate its row before it
// updates or deletes it, and the services open a transaction at the first cursor and close it at
// commit or rollback. The log has to be flushed and closed before replay opens it by path.
std::string value_bytes(const a_value &v) {
    std::vector<uint8_t> b(val_binary_size(v));
    val_write_binary(v, b.data());
    // The binary form starts with its length: one byte up to 254, or 255 followed by four more
    // bytes. A 39-byte string is written as 40 bytes and loses one here; a 300-byte string is
    // written as 305 and loses five.
    const size_t k = b.empty() ? 0 : b[0] == 255 ? 5 : 1;
    return std::string(b.begin() + long(k), b.end());
}

// Binds a log value to a statement parameter: integers as integers,
// strings as blobs.
void bind(sqlite3_stmt *st, int at, const a_value &v) {
    if (v.null) {
        sqlite3_bind_null(st, at);
        return;
    }
    // Class 5 holds a signed 32-bit number in word0. Class 7 splits 64 bits, low half in word0 and
    // high half in word1, so -5 is FFFFFFFB and FFFFFFFF. The uint32_t cast keeps bits above the
    // low 32 of word0 out of the high half.
    const int c = val_class_of_domain(v.domain);
    if (c == 5)
        sqlite3_bind_int64(st, at, int32_t(v.word0));
    else if (c == 7)
        sqlite3_bind_int64(st, at, int64_t(uint64_t(uint32_t(v.word0)) | uint64_t(v.word1) << 32));
    else {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because s is gone before
        // the statement is stepped. An empty string still has a non-null data pointer, so it is
        // bound as an empty blob and not as NULL.
        const std::string s = value_bytes(v);
        sqlite3_bind_blob(st, at, s.data(), int(s.size()), SQLITE_TRANSIENT);
    }
}

// Owns one private in-memory database, so two Sql objects share no rows. The table names carry the
// ids 200 and 201 that SetUp gives the log tables, and the column names c0 to c2 carry the column
// positions; the cursor builds its SQL from both.
class Sql {
public:
    Sql() {
        EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        exec("CREATE TABLE t200(c0 INTEGER, c1 BLOB, c2 INTEGER)");
        exec("CREATE TABLE t201(c0 INTEGER, c1 BLOB, c2 INTEGER)");
    }
    ~Sql() { sqlite3_close(db); }
    void exec(const std::string &sql) {
        char *err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    // The caller owns the statement and must finalize it, because sqlite3_close refuses to close a
    // connection that still has open statements.
    sqlite3_stmt *prepare(const std::string &sql) {
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        return st;
    }
    std::string dump(uint32_t table) {
        std::string out;
        // quote() turns NULL into the text NULL and a blob into hex, so the column text is never a
        // null pointer and an empty blob (X'') stays distinct from NULL. Sorting on the quoted
        // text makes the dump independent of rowids, while duplicate rows still appear as often as
        // they are stored.
        sqlite3_stmt *st = prepare("SELECT quote(c0), quote(c1), quote(c2) FROM t" + std::to_string(table) +
                                   " ORDER BY 1, 2, 3");
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < 3; ++i) {
                out += reinterpret_cast<const char *>(sqlite3_column_text(st, i));
                out += i < 2 ? "," : "\n";
            }
        }
        sqlite3_finalize(st);
        return out;
    }
    sqlite3 *db = nullptr;
};

// The table cursor over a SQLite table.
class SqlCursor : public LogReplayCursor {
public:
    SqlCursor(Sql *sql, LogTable *t) : sql_(sql), t_(t), name_("t" + std::to_string(t->TableId())) {}
    bool Locate(const LogRowValues &match) override {
        // The constant 1 lets the conditions that follow start with AND. With just column 0 set,
        // the query is SELECT rowid FROM t200 WHERE 1 AND c0 IS ? LIMIT 1.
        std::string q = "SELECT rowid FROM " + name_ + " WHERE 1";
        std::vector<const a_value *> args;
        for (size_t i = 0; i < match.values.size(); ++i) {
            if (!match.set[i]) continue;
            // IS matches NULL with NULL, where = would find no row for a NULL column.
            q += " AND c" + std::to_string(i) + " IS ?";
            args.push_back(&match.values[i].v);
        }
        // Duplicates in the key-less table can match together. When all three columns are matched
        // they are interchangeable, so taking the first one leaves the same sorted dump.
        sqlite3_stmt *st = sql_->prepare(q + " LIMIT 1");
        // Parameters are numbered by their place in args, not by column, since unset columns put
        // no question mark in the query.
        for (size_t i = 0; i < args.size(); ++i) bind(st, int(i) + 1, *args[i]);
        const bool found = sqlite3_step(st) == SQLITE_ROW;
        // Update and Delete act on this rowid, so they depend on a Locate that returned true. A
        // failed Locate leaves the earlier value in place.
        if (found) rowid_ = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return found;
    }
    int Insert(const LogRowValues &row) override {
        sqlite3_stmt *st = sql_->prepare("INSERT INTO " + name_ + " VALUES(?, ?, ?)");
        // The statement has three parameters, so the row must not carry more than three values; a
        // parameter left unbound would be stored as NULL.
        for (size_t i = 0; i < row.values.size(); ++i) bind(st, int(i) + 1, row.values[i].v);
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        return rc == SQLITE_DONE ? LOG_REPLAY_OK : 1;
    }
    int Update(const std::vector<LogColumnChange> &changes) override {
        // One statement runs per changed column. c0 is a plain column and no alias of the rowid,
        // so the located rowid stays right throughout. A failure midway leaves the earlier columns
        // changed inside the open transaction.
        for (const LogColumnChange &c : changes) {
            sqlite3_stmt *st =
                sql_->prepare("UPDATE " + name_ + " SET c" + std::to_string(c.position) + " = ? WHERE rowid = ?");
            bind(st, 1, c.value.v);
            sqlite3_bind_int64(st, 2, rowid_);
            const int rc = sqlite3_step(st);
            sqlite3_finalize(st);
            if (rc != SQLITE_DONE) return 1;
        }
        return LOG_REPLAY_OK;
    }
    int Delete() override {
        sqlite3_stmt *st = sql_->prepare("DELETE FROM " + name_ + " WHERE rowid = ?");
        sqlite3_bind_int64(st, 1, rowid_);
        // SQLITE_DONE is also the result when no row has this rowid; a missing row is therefore
        // noticed in Locate, before this point.
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        return rc == SQLITE_DONE ? LOG_REPLAY_OK : 1;
    }

private:
    Sql *sql_;
    LogTable *t_;
    std::string name_;
    sqlite3_int64 rowid_ = 0;
};

// The database as replay sees it: SQLite tables, one transaction at a time.
class SqlServices : public LogReplayServices {
public:
    SqlServices(Sql *sql, std::map<uint32_t, LogTable *> tables) : sql_(sql), tables_(std::move(tables)) {}
    // Null means the table has no definition. The reader's table resolver uses this lookup as
    // well.
    LogTable *FindTable(uint32_t id) override {
        auto it = tables_.find(id);
        return it == tables_.end() ? nullptr : it->second;
    }
    LogReplayCursor *OpenTableCursor(LogTable *t) override {
        // The transaction starts with the first cursor after a commit or rollback, not with the
        // commit itself, so open_ tells whether SQLite has one to end.
        if (!open_) sql_->exec("BEGIN");
        open_ = true;
        ++cursors;
        return new SqlCursor(sql_, t);
    }
    // Takes back what OpenTableCursor allocated. The count of open cursors returns to zero only if
    // replay closes them on its failure paths too.
    void CloseTableCursor(LogReplayCursor *c) override {
        --cursors;
        delete c;
    }
    void AfterCatalogChange(uint32_t) override {}
    void RefreshIdCounters() override { ++refreshes; }
    int RunStatement(Connection *, const std::string &, const std::string &) override { return LOG_REPLAY_OK; }
    int CommitWork(Connection *) override {
        // SQLite reports an error for COMMIT outside a transaction, hence the check. The commit is
        // counted even when no cursor was opened before it.
        if (open_) sql_->exec("COMMIT");
        open_ = false;
        ++commits;
        return LOG_REPLAY_OK;
    }
    int RollbackWork(Connection *) override {
        if (open_) sql_->exec("ROLLBACK");
        open_ = false;
        ++rollbacks;
        return LOG_REPLAY_OK;
    }
    void SetReplayFlag(Connection *, bool) override {}
    int cursors = 0, commits = 0, rollbacks = 0, refreshes = 0;

private:
    Sql *sql_;
    std::map<uint32_t, LogTable *> tables_;
    bool open_ = false;
};

// The expected contents of one row. v and b count only while their null flags are false; a NULL
// row may still carry leftover values there, which fill and apply ignore.
struct Model {
    int32_t id;
    bool v_null;
    std::string v;
    bool b_null;
    int64_t b;
};

class ReplayTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        for (TestTable *t : {&keyed, &bare}) t->cols = {{0, 5, 4, false, "id"}, {1, 15, 40, true, "v"}, {2, 7, 8, true, "b"}};
        keyed.id = 200;
        keyed.name = "keyed";
        // The unique entry over column 0 gives this table a key. The other table has none, so its
        // rows have to be found by their full contents.
        keyed.uniques = {{1, {0}}};
        bare.id = 201;
        bare.name = "bare";
        c1.number = 5;
        c1.user = "replayer";
    }
    void fill(TestRow *r, const Model &m) {
        r->set_int(0, m.id);
        if (m.v_null)
            r->set_null(1, 15);
        else
            r->set_text(1, m.v);
        if (m.b_null)
            r->set_null(2, 7);
        else
            r->set_big(2, m.b);
    }
    // A null old_row means insert, a null new_row means delete, and two rows mean update. At least
    // one must be given.
    void apply(Sql *sql, uint32_t table, const Model *old_row, const Model *new_row) {
        const std::string t = "t" + std::to_string(table);
        auto bind_model = [](sqlite3_stmt *st, int at, const Model &m) {
            sqlite3_bind_int64(st, at, m.id);
            if (m.v_null)
                sqlite3_bind_null(st, at + 1);
            else
                sqlite3_bind_blob(st, at + 1, m.v.data(), int(m.v.size()), SQLITE_TRANSIENT);
            if (m.b_null)
                sqlite3_bind_null(st, at + 2);
            else
                sqlite3_bind_int64(st, at + 2, m.b);
        };
        sqlite3_stmt *st;
        if (!old_row) {
            st = sql->prepare("INSERT INTO " + t + " VALUES(?, ?, ?)");
            bind_model(st, 1, *new_row);
        } else {
            // The inner select narrows the change to a single rowid, so one of several identical
            // rows is touched. Numbered parameters let the old row take 1 to 3 and the new row 4
            // to 6, whichever order the text uses them in.
            const std::string where = " WHERE rowid = (SELECT rowid FROM " + t +
                                      " WHERE c0 IS ?1 AND c1 IS ?2 AND c2 IS ?3 LIMIT 1)";
            st = sql->prepare(new_row ? "UPDATE " + t + " SET c0 = ?4, c1 = ?5, c2 = ?6" + where : "DELETE FROM " + t + where);
            bind_model(st, 1, *old_row);
            if (new_row) bind_model(st, 4, *new_row);
        }
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        // Zero changed rows would mean that the model and the oracle have drifted apart; more than
        // one would mean that a duplicate was hit as well.
        EXPECT_EQ(sqlite3_changes(sql->db), 1);
        sqlite3_finalize(st);
    }
    // Reads the log and replays what the handlers take: the first failure
    // stops it (its entry comes back), as recovery stops.
    int replay(SqlServices *services, std::string *error, int *records = nullptr) {
        auto log = open_log(log_path);
        LogReader reader(log.get());
        reader.set_table_resolver([&](uint32_t id) { return services->FindTable(id); });
        LogReplayer replayer(log.get(), services);
        Connection conn;
        LogRecord r;
        int n = 0;
        LogReadResult got;
        while ((got = reader.Next(&r)) == LOG_READ_RECORD) {
            ++n;
            // Records of other kinds are counted and passed over.
            if (!LogReplayer::Handles(r.opcode)) continue;
            const int status = replayer.Apply(r, &conn);
            if (status != LOG_REPLAY_OK) {
                *error = replayer.error();
                return status;
            }
        }
        if (records) *records = n;
        *error = reader.error();
        // The loop also ends when reading fails, and -1 tells that apart from a clean end of the
        // log.
        return got == LOG_READ_END ? LOG_REPLAY_OK : -1;
    }
    TestTable keyed, bare;
    Connection c1;
};

TEST_F(ReplayTest, ReplayedRowsAgreeWithSqliteAfterRandomCommitsAndRollbacks) {
    auto log = create_log();
    log->set_minute_clock(fixed_minute);
    Sql oracle;
    std::mt19937 rng(3939);
    // Index 0 is the keyed table and 1 the key-less one. rows follows the running transaction,
    // committed is the state a rollback returns to.
    std::vector<Model> rows[2], committed[2];
    TestTable *tables[2] = {&keyed, &bare};
    int32_t next_id = 1;
    oracle.exec("BEGIN");
    for (int step = 0; step < 1500; ++step) {
        const int ti = int(rng() % 2);
        TestTable *t = tables[ti];
        std::vector<Model> &rs = rows[ti];
        // Of twelve draws, 0 to 3 insert, 4 to 6 update, 7 and 8 delete, 9 and 10 end the
        // transaction, and 11 makes the log forget. An empty table turns any draw into an insert,
        // so the update and delete branches always have a row to pick.
        const unsigned what = rng() % 12;
        if (what < 4 || rs.empty()) {
            // The key-less table gets duplicate rows now and then.
            Model m{next_id++, rng() % 3 == 0, std::string(rng() % 40, char('a' + rng() % 26)), rng() % 4 == 0,
                    int64_t(rng()) * 7919 - 5};
            if (ti == 1 && !rs.empty() && rng() % 5 == 0) m = rs[0];
            TestRow r(3);
            fill(&r, m);
            LogRowContext ctx;
            ctx.table = t;
            ctx.new_row = &r;
            ASSERT_EQ(log->LogOp1Row(&c1, ctx), LOG_WRITTEN);
            apply(&oracle, t->id, nullptr, &m);
            rs.push_back(m);
        } else if (what < 7) {
            Model &m = rs[rng() % rs.size()];
            Model after = m;
            std::vector<bool> changed(3, false);
            // Draws again until at least one column is marked, since an update needs a change.
            // Column 0 is never marked, so the key of a row stays the same for life.
            while (!changed[1] && !changed[2]) {
                changed[1] = rng() % 2;
                changed[2] = rng() % 2;
            }
            if (changed[1]) {
                after.v_null = rng() % 4 == 0;
                after.v = std::string(rng() % 40, char('A' + rng() % 26));
            }
            if (changed[2]) {
                after.b_null = rng() % 4 == 0;
                // Reaches down to -4294967295, which does not fit in 32 bits, so the high half of
                // the value is exercised too.
                after.b = -int64_t(rng());
            }
            TestRow o(3), n(3);
            fill(&o, m);
            fill(&n, after);
            LogRowContext ctx;
            ctx.table = t;
            ctx.old_row = &o;
            ctx.new_row = &n;
            ctx.changed = &changed;
            ctx.second_form = rng() % 2 == 0;
            ASSERT_EQ(log->LogOp2(&c1, ctx), LOG_WRITTEN);
            apply(&oracle, t->id, &m, &after);
            // Has to come last: m refers to the stored row, and both the log record and the
            // oracle's WHERE need its old contents.
            m = after;
        } else if (what < 9) {
            const size_t k = rng() % rs.size();
            TestRow o(3);
            fill(&o, rs[k]);
            LogRowContext ctx;
            ctx.table = t;
            ctx.old_row = &o;
            ASSERT_EQ(log->LogOp3(&c1, ctx), LOG_WRITTEN);
            apply(&oracle, t->id, &rs[k], nullptr);
            // Erased after apply, which still reads the row through its address.
            rs.erase(rs.begin() + long(k));
        } else if (what < 11) {
            // Without a record since the last commit or rollback the log has no transaction to
            // end. The oracle's open transaction is then empty and can simply go on.
            if (!(c1.log_flags & LOG_CONN_TRANSACTION_BEGUN)) continue;
            if (rng() % 3) {
                ASSERT_EQ(log->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
                oracle.exec("COMMIT");
                committed[0] = rows[0];
                committed[1] = rows[1];
            } else {
                ASSERT_EQ(log->LogOp7(&c1), LOG_WRITTEN);
                oracle.exec("ROLLBACK");
                // The rows go back to the last commit but next_id does not, so ids from rolled
                // back inserts are not handed out again.
                rows[0] = committed[0];
                rows[1] = committed[1];
            }
            oracle.exec("BEGIN");
        } else {
            LogTable *ts[2] = {&keyed, &bare};
            Connection *cs[1] = {&c1};
            // This can fall in the middle of a transaction; the records written afterwards must
            // still replay to the same rows.
            log->ForgetToldState(ts, 2, cs, 1);
        }
    }
    // Ends the log on a commit, so that the last rows are not left in an unfinished transaction.
    // The oracle needs no such check, as it always has a BEGIN outstanding here.
    if (c1.log_flags & LOG_CONN_TRANSACTION_BEGUN) {
        ASSERT_EQ(log->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
    }
    oracle.exec("COMMIT");
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();

    Sql replayed;
    TestTable keyed_now = keyed, bare_now = bare;  // the definitions as recovery loads them
    // The copies carry the state that writing the log left behind. Clearing it means that the key
    // and full-row flags checked below must come from the log itself.
    keyed_now.state = LogTableState();
    bare_now.state = LogTableState();
    SqlServices services(&replayed, {{200, &keyed_now}, {201, &bare_now}});
    std::string error;
    ASSERT_EQ(replay(&services, &error), LOG_REPLAY_OK) << error;
    EXPECT_EQ(services.cursors, 0) << "every cursor is closed";
    // About 250 of the 1500 steps draw a transaction end, two in three of them a commit, so these
    // bounds only guard against a workload that hardly tests either.
    EXPECT_GT(services.commits, 10);
    EXPECT_GT(services.rollbacks, 3);
    EXPECT_TRUE(keyed_now.state.has_key && !keyed_now.state.full_row);
    EXPECT_TRUE(bare_now.state.full_row);
    for (uint32_t t : {200u, 201u}) {
        EXPECT_EQ(replayed.dump(t), oracle.dump(t)) << "table " << t;
        // Two empty dumps would agree as well, so the comparison counts only if rows are left.
        EXPECT_FALSE(oracle.dump(t).empty());
    }
}

TEST_F(ReplayTest, ARowThatIsNotThereStopsReplayWithTheFailure) {
    auto log = create_log();
    TestRow a(3), b(3);
    fill(&a, Model{1, false, "one", false, 1});
    fill(&b, Model{2, false, "two", false, 2});
    for (TestRow *r : {&a, &b}) {
        LogRowContext ctx;
        ctx.table = &keyed;
        ctx.new_row = r;
        ASSERT_EQ(log->LogOp1Row(&c1, ctx), LOG_WRITTEN);
    }
    ASSERT_EQ(log->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
    // Both deletes below belong to a second transaction. The first finds row a, the second does
    // not, and the insert and commit after them would show up as a second commit if replay went
    // on.
    LogRowContext del;
    del.table = &keyed;
    del.old_row = &a;
    ASSERT_EQ(log->LogOp3(&c1, del), LOG_WRITTEN);
    ASSERT_EQ(log->LogOp3(&c1, del), LOG_WRITTEN);  // the row is gone by now
    LogRowContext ins;
    ins.table = &keyed;
    ins.new_row = &a;
    ASSERT_EQ(log->LogOp1Row(&c1, ins), LOG_WRITTEN);
    ASSERT_EQ(log->LogCommit(&c1, nullptr, 0, nullptr), LOG_WRITTEN);
    ASSERT_TRUE(log->FlushDurable());
    log->CloseFiles();

    Sql replayed;
    TestTable now = keyed;
    now.state = LogTableState();
    SqlServices services(&replayed, {{200, &now}});
    std::string error;
    EXPECT_EQ(replay(&services, &error), LOG_STATUS_BAD_PAGE);
    EXPECT_NE(error.find("not there"), std::string::npos) << error;
    // The failing delete had a cursor open, and it must be handed back all the same.
    EXPECT_EQ(services.cursors, 0);
    EXPECT_EQ(services.commits, 1) << "nothing after the failed record is replayed";

    // A table without a definition stops it as well.
    Sql empty;
    SqlServices none(&empty, {});
    EXPECT_EQ(replay(&none, &error), LOG_STATUS_BAD_PAGE);
    EXPECT_NE(error.find("no definition of table 200"), std::string::npos) << error;
    // The first row record already needs the definition, so replay ends before it reaches a
    // commit.
    EXPECT_EQ(none.commits, 0);
}

}  // namespace
