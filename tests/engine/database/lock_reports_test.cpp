// The deadlock log and the lock reports on a database opened through the
// store facade, its log on text pages of the temporary file: a real
// deadlock between two internal connections is recorded as one cycle with
// its victim and the statements' secrets masked, and each connection, a
// caller with the monitoring authority and one without see what they may,
// also when an engine-wide exclusive access ends a side's lock wait (521)
// and the side asks again, as a statement's step does; a blocked connection shows in the blocking report for the authority only;
// the ring keeps the newest whole records past 10,000 bytes with the cycle
// numbers counting on from the dropped ones, keeps an empty record and cuts
// one too long for it; logging off keeps the records, reset drops them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/request/connection.h"
#include "engine/request/internal_item.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/server/server.h"
#include "engine/server/server_object.h"
#include "engine/store/fileset.h"
#include "engine/txn/db_cleaner.h"
#include "engine/txn/lock_reports.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_wait.h"
#include "engine/txn/worker_bind.h"
#include "engine/values/row.h"
#include "tests/engine/database/running_database.h"
#include "tests/tasks/eventually.h"

// <fcntl.h> defines LOCK_WRITE as a macro of its own; the lock mode is meant.
#undef LOCK_WRITE

namespace {

using tasks_test::eventually;

// The monitoring authority of these tests: the user "dba".
bool dba_only(const Connection *c) { return c->user == "dba"; }

struct Row {
    std::vector<std::string> text;  // "<null>" for null columns
    std::vector<int64_t> number;
};

// Every row of a report run for the current connection.
std::vector<Row> run_report(df_ProcCall &p, unsigned columns) {
    std::vector<Row> out;
    dfv_RowValues *r = dfv_RowValues::New(nullptr, columns);
    EXPECT_EQ(p.Open(nullptr), DF_PROC_OK);
    while (p.Fetch(r) == DF_PROC_OK) {
        Row row;
        for (unsigned i = 0; i < columns; ++i) {
            bool null = r->IsNull(i);
            bool text = !null && (r->ColumnDomain(i) == 15);
            row.text.push_back(null ? "<null>" : text ? std::string(r->ColumnCString(i)) : std::string());
            row.number.push_back(null || text ? -1 : r->GetInt64Or(i, -2));
        }
        out.push_back(row);
    }
    p.Close();
    delete r;
    return out;
}

class LockReports : public RunningDatabase {
public:
    Database *database() { return db; }

    static void SetUpTestSuite() { ASSERT_EQ(srv_start_workers(4), 4); }
    static void TearDownTestSuite() { srv_stop_workers(); }

    void SetUp() override {
        RunningDatabase::SetUp();
        ASSERT_NE(db->log_pages, nullptr);
        running_before = wrk_running_count();
        wrk_set_running_count(100);
        lockrpt_set_authority_check(dba_only);
    }
    void TearDown() override {
        lockrpt_set_authority_check(nullptr);
        wrk_set_running_count(running_before);
        RunningDatabase::TearDown();
    }

    // The rows a connection of the user sees of a report, run on a worker.
    std::vector<Row> report_as(const char *user, int which) {
        std::vector<Row> rows;
        Work w([&] {
            ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
            Connection *c = conn_create_internal(2);
            ASSERT_NE(c, nullptr);
            c->user = user;
            wrk_bind_connection(wrk_current(), c);
            rows = report_here(which);
            Connection::Drop(c);
            wrk_detach_database();
        });
        tsk_queue_deferred_call(&w);
        wait_or_stop(w);
        return rows;
    }
    // The same for the connection bound to the current worker.
    static std::vector<Row> report_here(int which) {
        if (which == 0) {
            df_ReportDeadlocks p;
            return run_report(p, df_ReportDeadlocks::COLUMNS);
        }
        df_ReportBlocking p;
        return run_report(p, df_ReportBlocking::COLUMNS);
    }

    uint32_t records() {
        DlkLogs *logs = &db->locks->deadlock_logs;
        uint32_t n = 0;
        tsk_lock(&logs->lock);
        if (logs->log) {
            DlkReader r;
            DlkRecord h;
            std::string u, t;
            while (logs->log->ReadNext(&r, &h, &u, &t)) ++n;
        }
        tsk_unlock(&logs->lock);
        return n;
    }

    int32_t running_before = 0;
};

// A lock request as a statement's step makes it: a wait that an exclusive
// access ended (521) is asked again; the times that happened are counted.
int lock_as_a_step(Connection *c, uint32_t table, std::atomic<int> *ended_for_exclusive) {
    for (;;) {
        const int st = lock_table(&c->lock_state, table, LOCK_WRITE, 1);
        if (st != WRK_ST_EXCLUSIVE) return st;
        ++*ended_for_exclusive;
    }
}

// Whether the worker sleeps in a lock wait.
bool asleep_in_lock_wait(WorkerContext *w) {
    tsk_lock(&w->wait.flag_lock);
    const bool asleep = (w->wait.waited & WRK_BIT_LOCK_END) != 0;
    tsk_unlock(&w->wait.flag_lock);
    return asleep;
}

// Two connections that each hold the table the other asks for: the cycle is
// recorded once with its victim, each side sees its own record only. With
// exclusive_meanwhile, an engine-wide exclusive access (another worker
// joining the worker list takes one) comes while the first side sleeps in
// its lock wait: the wait ends with 521, the side asks again as a step
// does, and the deadlock is found all the same. The sides wait for each
// other stepping aside as a long request does (wrk_poll), so that such an
// access never waits for them.
void a_deadlock_between_two(LockReports *t, bool exclusive_meanwhile) {
    Database *db = t->database();
    dlk_log_start(&db->locks->deadlock_logs);
    struct Side {
        Side(const char *u, const char *s, uint32_t f, uint32_t n) : user(u), statement(s), first(f), second(n) {}
        const char *user;
        const char *statement;
        uint32_t first, second;
        std::atomic<int> holds{0}, status{0}, number{0}, ended_for_exclusive{0};
        std::atomic<WorkerContext *> worker{nullptr};
        std::vector<Row> seen;
    } a("alice", "update t1 set x = 1; alter user alice identified by sesame", 600, 601),
        b("bob", "grant connect to bob identified by 'hunter2'", 601, 600);
    std::atomic<int> victim_dropped{0}, b_may_ask{exclusive_meanwhile ? 0 : 1}, give_up{0};
    auto wait_for = [&](const std::function<bool()> &done) {
        while (!done() && !give_up.load()) {
            wrk_poll(wrk_current());
            tsk_sleep_ms(1);
        }
    };
    auto side = [&](Side &me, Side &other) {
        return [&] {
            ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
            Connection *c = conn_create_internal(2);
            ASSERT_NE(c, nullptr);
            c->user = me.user;
            c->statement_text = me.statement;
            c->lock_table_id = me.second;
            wrk_bind_connection(wrk_current(), c);
            me.worker = wrk_current();
            me.number = c->number;
            EXPECT_EQ(lock_table(&c->lock_state, me.first, LOCK_WRITE, 1), WRK_ST_GRANTED);
            me.holds = 1;
            wait_for([&] { return other.holds.load() != 0; });
            if (&me == &b) wait_for([&] { return b_may_ask.load() != 0; });
            me.status = lock_as_a_step(c, me.second, &me.ended_for_exclusive);
            // Both records are in the log before either side looks.
            wait_for([&] { return t->records() >= 2; });
            me.seen = LockReports::report_here(0);
            if (me.status.load() == WRK_ST_DEADLOCK) victim_dropped = 1;
            Connection::Drop(c);
            wrk_detach_database();
        };
    };
    Work wa(side(a, b)), wb(side(b, a));
    tsk_queue_deferred_call(&wa);
    tsk_queue_deferred_call(&wb);
    // However the checks below end, both sides are gone before the frame
    // they work in: a side still waiting is told to give up, its lock wait
    // cancelled.
    struct Join {
        Work &wa, &wb;
        Side &a, &b;
        std::atomic<int> &give_up;
        ~Join() {
            if (wa.done.load() && wb.done.load()) return;
            give_up = 1;
            for (Side *s : {&a, &b})
                if (WorkerContext *w = s->worker.load()) wrk_post_cancel(w);
            if (!eventually([&] { return wa.done.load() == 1 && wb.done.load() == 1; })) std::abort();
        }
    } join{wa, wb, a, b, give_up};
    if (exclusive_meanwhile) {
        ASSERT_TRUE(eventually([&] {
            WorkerContext *w = a.worker.load();
            return b.holds.load() && w && asleep_in_lock_wait(w);
        }));
        std::atomic<int> passed{0};
        Work x([&] {
            WorkerContext *w = wrk_current();
            wrk_begin_engine_exclusive(w);
            passed = 1;
            wrk_end_engine_exclusive(w);
        });
        tsk_queue_deferred_call(&x);
        ASSERT_TRUE(eventually([&] { return x.done.load() == 1; }));
        EXPECT_EQ(passed.load(), 1);
        EXPECT_GE(a.ended_for_exclusive.load(), 1) << "the exclusive access ended the sleeping lock wait";
        b_may_ask = 1;
    }
    ASSERT_TRUE(eventually([&] { return wa.done.load() == 1 && wb.done.load() == 1; }))
        << "statuses " << a.status.load() << " " << b.status.load() << ", records " << t->records();
    ASSERT_EQ(victim_dropped.load(), 1);
    EXPECT_EQ((a.status == WRK_ST_DEADLOCK) + (b.status == WRK_ST_DEADLOCK), 1) << "one victim";
    EXPECT_EQ((a.status == WRK_ST_GRANTED) + (b.status == WRK_ST_GRANTED), 1) << "the other gets the lock";

    std::vector<Row> all = t->report_as("dba", 0);
    ASSERT_EQ(all.size(), 2u);
    int victims = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const Row &r = all[i];
        EXPECT_EQ(r.number[0], 1) << "one cycle";
        bool is_a = r.number[2] == a.number;
        Side &s = is_a ? a : b;
        Side &o = is_a ? b : a;
        EXPECT_EQ(r.number[2], s.number.load());
        EXPECT_EQ(r.text[3], s.user);
        EXPECT_EQ(r.number[7], o.number.load()) << "blocked by the other side";
        EXPECT_EQ(r.number[5], int64_t(s.second)) << "its lock-table identifier";
        EXPECT_EQ(uint64_t(r.number[6]), lockkey_row_id(WrkLockKey{s.second, TABLE_KEY_TABLE}));
        EXPECT_EQ(r.number[8], s.status == WRK_ST_DEADLOCK ? 1 : 0);
        victims += int(r.number[8]);
        EXPECT_EQ(r.text[4].find("sesame"), std::string::npos) << r.text[4];
        EXPECT_EQ(r.text[4].find("hunter2"), std::string::npos) << r.text[4];
        EXPECT_NE(r.text[4].find("********"), std::string::npos) << r.text[4];
    }
    EXPECT_EQ(victims, 1);
    for (Side *s : {&a, &b}) {
        ASSERT_EQ(s->seen.size(), 1u) << s->user << " sees its own record only";
        EXPECT_EQ(s->seen[0].text[3], s->user);
    }
    EXPECT_TRUE(t->report_as("carol", 0).empty()) << "a caller without the authority sees no one else's rows";
}

TEST_F(LockReports, ARealDeadlockIsRecordedAndEachCallerSeesWhatItMay) { a_deadlock_between_two(this, false); }

TEST_F(LockReports, ALockWaitAnExclusiveAccessEndsIsAskedAgainAndTheDeadlockStillFound) {
    a_deadlock_between_two(this, true);
}

TEST_F(LockReports, ABlockedConnectionShowsInTheBlockingReportForTheAuthorityOnly) {
    std::atomic<int> holder_number{0}, waiter_number{0}, release{0}, held{0};
    Work holder([&] {
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        Connection *c = conn_create_internal(2);
        wrk_bind_connection(wrk_current(), c);
        holder_number = c->number;
        EXPECT_EQ(lock_table(&c->lock_state, 700, LOCK_WRITE, 1), WRK_ST_GRANTED);
        held = 1;
        while (!release.load()) {
            wrk_poll(wrk_current());
            tsk_sleep_ms(2);
        }
        Connection::Drop(c);
        wrk_detach_database();
    });
    tsk_queue_deferred_call(&holder);
    ASSERT_TRUE(eventually([&] { return held.load() == 1; }));
    Work waiter([&] {
        ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
        Connection *c = conn_create_internal(2);
        c->lock_table_id = 700;
        wrk_bind_connection(wrk_current(), c);
        waiter_number = c->number;
        std::atomic<int> ended_for_exclusive{0};
        EXPECT_EQ(lock_as_a_step(c, 700, &ended_for_exclusive), WRK_ST_GRANTED);
        Connection::Drop(c);
        wrk_detach_database();
    });
    tsk_queue_deferred_call(&waiter);
    ASSERT_TRUE(eventually([&] { return !report_as("dba", 1).empty(); }));
    std::vector<Row> rows = report_as("dba", 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].number[0], waiter_number.load());
    EXPECT_EQ(rows[0].number[1], holder_number.load());
    EXPECT_EQ(rows[0].number[2], 700);
    EXPECT_EQ(uint64_t(rows[0].number[3]), lockkey_row_id(WrkLockKey{700, TABLE_KEY_TABLE}));
    EXPECT_TRUE(report_as("carol", 1).empty());
    release = 1;
    ASSERT_TRUE(eventually([&] { return holder.done.load() == 1 && waiter.done.load() == 1; }));
    EXPECT_TRUE(report_as("dba", 1).empty());
}

TEST_F(LockReports, TheRingKeepsTheNewestWholeRecordsOnTemporaryPages) {
    DeadlockLog log(db->log_pages);
    ASSERT_EQ(log.Payload(), kStorePageSize - 20 - 4);
    ASSERT_EQ(log.PageCount(), 3u);
    struct Kept {
        uint32_t n;
        bool cycle;
        std::string user, text;
    };
    std::vector<Kept> appended;
    uint64_t bytes = 0;
    for (uint32_t n = 1; n <= 400; ++n) {
        DlkRecord h{};
        h.connection = n;
        h.blocker = n + 1;
        h.key_table = n * 7;
        h.key_row = n % 300;
        h.lock_table_id = 0x100000000ull + n;
        h.first_of_cycle = n % 3 == 1;
        h.victim = n % 3 == 0;
        h.uncommitted = n * 2;
        std::string user = n % 10 == 0 ? "" : "user" + std::to_string(n);
        std::string text = n % 10 == 0 ? "" : std::string(n % 97, char('a' + n % 26));
        log.Append(h, user, text);
        appended.push_back({n, h.first_of_cycle != 0, user, text});
        bytes += 48 + user.size() + text.size();
    }
    ASSERT_GT(bytes, 3 * 10000u) << "the ring wrapped several times";
    EXPECT_EQ(log.PagesMade(), 3u);
    EXPECT_LE(log.WritePosition() - log.OldestPosition(), 10000u);

    DlkReader reader;
    DlkRecord h;
    std::string user, text;
    std::vector<std::pair<uint32_t, uint64_t>> seen;  // connection, cycle number
    while (log.ReadNext(&reader, &h, &user, &text)) {
        const Kept &k = appended[h.connection - 1];
        EXPECT_EQ(user, k.user);
        EXPECT_EQ(text, k.text);
        EXPECT_EQ(h.blocker, k.n + 1);
        EXPECT_EQ(h.lock_table_id, 0x100000000ull + k.n);
        EXPECT_EQ(h.uncommitted, k.n * 2);
        seen.emplace_back(h.connection, reader.cycles);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, 400u) << "the newest record is kept";
    uint64_t kept = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, seen[0].first + i) << "consecutive whole records";
        const Kept &k = appended[seen[i].first - 1];
        kept += 48 + k.user.size() + k.text.size();
        // The cycle number counts every cycle start up to this record.
        uint64_t starts = 0;
        for (uint32_t n = 1; n <= seen[i].first; ++n) starts += appended[n - 1].cycle;
        EXPECT_EQ(seen[i].second, starts) << "record " << seen[i].first;
    }
    const Kept &before = appended[seen[0].first - 2];
    EXPECT_LE(kept, 10000u);
    EXPECT_GT(kept + 48 + before.user.size() + before.text.size(), 10000u) << "only what had to go was dropped";

    // A record of exactly 48 bytes, and one too long for the ring.
    DlkRecord empty{};
    empty.connection = 9999;
    log.Append(empty, "", "");
    DlkRecord big{};
    big.connection = 10000;
    log.Append(big, "giant", std::string(20000, 'x'));
    DlkReader r2;
    std::vector<uint32_t> tail;
    uint32_t big_text = 0;
    while (log.ReadNext(&r2, &h, &user, &text)) {
        tail.push_back(h.connection);
        if (h.connection == 10000) {
            big_text = uint32_t(text.size());
            EXPECT_EQ(user, "giant");
        }
    }
    ASSERT_EQ(tail.size(), 1u) << "the long record filled the ring alone";
    EXPECT_EQ(big_text, 10000u - 48 - 5);
    EXPECT_EQ(log.WritePosition() - log.OldestPosition(), 10000u);
    DlkRecord again{};
    again.connection = 10001;
    log.Append(again, "", "");
    DlkReader r3;
    ASSERT_TRUE(log.ReadNext(&r3, &h, &user, &text));
    EXPECT_EQ(h.connection, 10001u) << "an empty record is a record like any other";
    EXPECT_TRUE(user.empty() && text.empty());
    EXPECT_FALSE(log.ReadNext(&r3, &h, &user, &text));
}

TEST_F(LockReports, LoggingOffKeepsTheRecordsAndResetDropsThem) {
    DlkLogs *logs = &db->locks->deadlock_logs;
    EXPECT_TRUE(report_as("dba", 0).empty()) << "no log kept";
    ASSERT_TRUE(dlk_log_set_option(logs, "On"));
    DeadlockReportEntry e;
    e.connection = 5;
    e.blocker = 6;
    e.user = "dave";
    e.first_of_cycle = 1;
    logs->Append(e);
    EXPECT_EQ(report_as("dba", 0).size(), 1u);
    ASSERT_TRUE(dlk_log_set_option(logs, "off"));
    logs->Append(e);  // a report appending after logging went off goes nowhere
    EXPECT_TRUE(report_as("dba", 0).empty()) << "logging off: no rows";
    ASSERT_TRUE(dlk_log_set_option(logs, "on"));
    EXPECT_EQ(report_as("dba", 0).size(), 1u) << "the old records came back";
    ASSERT_TRUE(dlk_log_set_option(logs, "reset"));
    EXPECT_TRUE(report_as("dba", 0).empty());
    EXPECT_NE(logs->log, nullptr) << "reset leaves logging on";
    ASSERT_TRUE(dlk_log_set_option(logs, "clear"));
    EXPECT_EQ(logs->log, nullptr);
    EXPECT_EQ(logs->saved, nullptr);
    EXPECT_FALSE(dlk_log_set_option(logs, "sometimes"));
}

TEST(StatementMasking, SecretsAreMaskedAndTheRestIsKept) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"grant connect to bob identified by 'hunter2'", "grant connect to bob identified by '********'"},
        {"ALTER USER x IDENTIFIED BY sesame", "ALTER USER x IDENTIFIED BY ********"},
        {"create database 'd.db' encryption key \"k3y\" ", "create database 'd.db' encryption key \"********\" "},
        {"start database 'x' key 'abc''def' autostop", "start database 'x' key '********' autostop"},
        {"select * from t where password = 'p'", "select * from t where password = '********'"},
        {"call sp('UID=a;PWD=topsecret;ENG=x')", "call sp('UID=a;PWD=********;ENG=x')"},
        {"update t set keyword = 1", "update t set keyword = 1"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(dlk_mask_secrets(c.in), c.out) << c.in;
}

}  // namespace
