// Row locks with real tasks of the mode under test: the lock-index key form,
// counts and test-only reads; wait options; shared locks coexisting; a
// writer granted only at the last reader's commit; crossed writers on rows
// with one victim and a deadlock log of the cycle; blocking off; the
// all-blocked report; waiters woken at once by a release (no time-out set,
// so a lost wake-up hangs the test and fails its join); and a stress of many
// connections moving units between rows under write locks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/txn/row_lock.h"
#include "engine/txn/upsert.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/txn/move_stress.h"
#include "tests/engine/txn/lock_conn.h"
#include "tests/support/memory_hash_pages.h"
#include "tests/utils/tasking/tasking_helpers.h"

using namespace tasking_test;
using txn_test::Conn;

namespace {

WrkLockKey row(uint32_t page, uint32_t slot, uint32_t dbspace = 0) { return WrkLockKey{(dbspace << 28) | page, slot}; }

class TestLog : public DeadlockLogSink {
public:
    void Append(const DeadlockReportEntry &e) override {
        tsk_lock(&lock_);
        entries_.push_back(e);
        tsk_unlock(&lock_);
    }
    std::vector<DeadlockReportEntry> entries() {
        tsk_lock(&lock_);
        std::vector<DeadlockReportEntry> v = entries_;
        tsk_unlock(&lock_);
        return v;
    }

private:
    LightLock lock_ = 0;
    std::vector<DeadlockReportEntry> entries_;
};

struct RowLocks : ::testing::Test {
    LockManager *mgr = nullptr;
    MemoryHashPages pages;
    DbHashIndexes dbx;
    TestLog log;
    void SetUp() override {
        mgr = lockmgr_create();
        db_hash_indexes_create(&dbx, mgr, &pages, 0);
        wrk_report_db_set_log(&mgr->report, &log);
        wrk_set_running_count(100);
    }
    void TearDown() override {
        db_hash_indexes_destroy(&dbx);
        lockmgr_destroy(mgr);
    }
    uint32_t entries() { return mgr->index->Entries(); }
};

TEST(LockIndexKeys, InterleavedFormRoundTrips) {
    struct Case {
        WrkLockKey row;
        uint32_t high;
        uint16_t low;
    } cases[] = {
        {row(0x0A1B2C3D, 0x0105, 2), 0x3D052C01, 0x1B2A},
        {row(0x00000001, 0, 0), 0x01000000, 0x0000},
        {row(0x0FFFFFFF, 0x40FF, 13), 0xFFFFFF40, 0xFFDF},
        {row(0x00000100, 0x00FF, 15), 0x00FF0100, 0x00F0},
    };
    for (const Case &c : cases) {
        LockIndexKey k = lockindex_key(c.row);
        EXPECT_EQ(k.high, c.high) << std::hex << c.row.table;
        EXPECT_EQ(k.low, c.low) << std::hex << c.row.table;
        WrkLockKey back = lockindex_row_key(k);
        EXPECT_EQ(back.table, c.row.table);
        EXPECT_EQ(back.row, c.row.row);
        EXPECT_EQ(k.hash() & 0xffff, 0u);
    }
    uint32_t id;
    EXPECT_EQ(lockkey_decode(row(77, 0x4001), &id), LOCKKEY_SURROGATE);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(lockkey_decode(row(78, 3, 13), &id), LOCKKEY_LOG_SPACE);
    EXPECT_EQ(id, 78u);
    EXPECT_EQ(lockkey_table_id(WrkLockKey{500, TABLE_KEY_TABLE}), 500u);
    EXPECT_EQ(lockkey_table_id(WrkLockKey{500, 257}), 0u);
    EXPECT_EQ(lockkey_table_id(WrkLockKey{500, TABLE_KEY_INDEX0 + 2}), 500u);
    EXPECT_EQ(lockkey_row_id(row(5, 7, 3)), (static_cast<uint64_t>(0x30000005) << 16) | 7 | (3ull << 48));
}

TEST_F(RowLocks, CountsStripesPositionsAndTestOnlyReads) {
    Conn c1(1, mgr), c2(2, mgr);
    RowLock a, b;
    rowlock_init(&a, &c1.state);
    rowlock_init(&b, &c2.state);
    uint32_t out = 0;
    // A test-only read with no write lock on the stripe records nothing.
    EXPECT_EQ(
        lockindex_apply(&c2.state, row(7, 1), LOCK_OP_TEST_ONLY | LOCK_READ, LOCK_OP_TEST_ONLY | LOCK_READ, &out, 2),
        WRK_ST_GRANTED);
    EXPECT_EQ(entries(), 0u);
    ASSERT_EQ(rowlock_acquire(&a, row(7, 1), LOCK_WRITE, &out, 2), WRK_ST_GRANTED);
    EXPECT_EQ(out, static_cast<uint32_t>(LOCK_WRITE));
    EXPECT_EQ(mgr->write_stripes[7], 1u);
    ASSERT_EQ(rowlock_acquire(&a, row(7, 2), LOCK_PHANTOM | 5, &out, 2), WRK_ST_GRANTED);
    EXPECT_EQ(c1.state.index_entries, 2u);
    EXPECT_EQ(c1.state.index_positions, 1u);
    EXPECT_EQ(mgr->lock_counter, 3u);  // a position entry counts twice
    // The first row's entry outlived the object's move to the second row.
    EXPECT_TRUE(rowlock_own_write(&c1.state, row(7, 1)));
    EXPECT_EQ(rowlock_own_position_mode(&c1.state, row(7, 2), 5), 5u + LOCK_POSITION);
    EXPECT_EQ(rowlock_own_position_mode(&c1.state, row(7, 2), 6), 0u);
    // Now the stripe has a write lock: the test-only read is really tested.
    EXPECT_EQ(rowlock_acquire(&b, row(7, 1), LOCK_OP_TEST_ONLY | LOCK_READ, &out, 2), WRK_ST_NOT_GRANTED);
    EXPECT_EQ(out, LOCK_RESULT_BLOCKED);
    EXPECT_EQ(c2.owner.blocker_number, 0u);
    // Phantom 5 and insert 6 coexist; insert 5 does not.
    EXPECT_EQ(rowlock_acquire(&b, row(7, 2), LOCK_INSERT | 6, &out, 2), WRK_ST_GRANTED);
    EXPECT_EQ(rowlock_acquire(&b, row(7, 2), LOCK_INSERT | 5, &out, 2), WRK_ST_NOT_GRANTED);
    // Combining phantom fields 5 and 6 gives every index.
    ASSERT_EQ(rowlock_acquire(&a, row(9, 9), LOCK_PHANTOM | 5, &out, 2), WRK_ST_GRANTED);
    ASSERT_EQ(rowlock_change_mode(&a, LOCK_PHANTOM | 6, &out, 2), WRK_ST_GRANTED);
    EXPECT_EQ(out, LOCK_PHANTOM | LOCK_INDEX_ALL);
    EXPECT_EQ(rowlock_own_position_mode(&c1.state, row(9, 9), 12), 12u + LOCK_POSITION);
    // Releasing down to read rewrites the entry; the stripe follows.
    ASSERT_EQ(rowlock_acquire(&a, row(7, 1), LOCK_WRITE, &out, 2), WRK_ST_GRANTED);
    rowlock_release(&a, LOCK_READ);
    EXPECT_EQ(rowlock_own_mode(&c1.state, row(7, 1)), static_cast<uint32_t>(LOCK_READ));
    EXPECT_EQ(mgr->write_stripes[7], 0u);
    c1.commit({&a});
    c2.commit({&b});
    EXPECT_EQ(entries(), 0u);
    EXPECT_EQ(c1.state.index_entries + c1.state.index_positions + c2.state.index_entries, 0u);
    EXPECT_EQ(mgr->lock_counter, 0u);
    // A second connection with a number in use is refused.
    WrkLockOwner dup;
    dup.number = 1;
    ConnLockState ds;
    lockstate_init(&ds, &dup, mgr->tables);
    EXPECT_FALSE(lockstate_attach_rows(&ds, mgr));
    lockstate_destroy(&ds);
}

TEST_F(RowLocks, TransferMovesTheHoldAndMarksReachOtherObjectsOnTheRow) {
    Conn c1(1, mgr), c2(2, mgr);
    RowLock a, b, other, elsewhere;
    rowlock_init(&a, &c1.state);
    rowlock_init(&b, &c1.state);
    rowlock_init(&other, &c2.state);
    rowlock_init(&elsewhere, &c2.state);
    ASSERT_EQ(rowlock_acquire(&a, row(12, 3), LOCK_WRITE, nullptr, 2), WRK_ST_GRANTED);
    rowlock_position(&other, row(12, 3), 1);
    rowlock_position(&elsewhere, row(12, 4), 0);
    EXPECT_EQ(other.state & ROWLOCK_MARK1, ROWLOCK_MARK1);
    rowlock_transfer(&a, &b);
    EXPECT_EQ(a.held, 0u);
    EXPECT_EQ(a.bucket, nullptr);
    EXPECT_EQ(b.held, static_cast<uint32_t>(LOCK_WRITE));
    EXPECT_EQ(rowlock_key(&b).table, 12u);
    EXPECT_EQ(rowlock_key(&b).row, 3u);
    rowlock_mark_row_changed(&b);
    EXPECT_EQ(other.state & ROWLOCK_MARK2, ROWLOCK_MARK2);
    EXPECT_EQ(elsewhere.state & ROWLOCK_MARK2, 0);
    EXPECT_EQ(b.state & ROWLOCK_MARK2, 0);
    // The hold moved with b: the other owner is still refused, until b lets go.
    EXPECT_EQ(rowlock_change_mode(&other, LOCK_READ, nullptr, 2), WRK_ST_NOT_GRANTED);
    rowlock_release(&b, 0);
    EXPECT_EQ(rowlock_own_mode(&c1.state, row(12, 3)), 0u);
    EXPECT_EQ(rowlock_change_mode(&other, LOCK_READ, nullptr, 2), WRK_ST_GRANTED);
    c1.commit({&a, &b});
    c2.commit({&other, &elsewhere});
    EXPECT_EQ(entries(), 0u);
}

TEST_F(RowLocks, WaitOptionsOnConflict) {
    Conn holder(1, mgr), asker(2, mgr);
    RowLock h, a;
    rowlock_init(&h, &holder.state);
    rowlock_init(&a, &asker.state);
    uint32_t out = 0;
    ASSERT_EQ(rowlock_acquire(&h, row(3, 4), LOCK_WRITE, &out, 0), WRK_ST_GRANTED);
    std::atomic<int> s2{0}, b2{-1}, s1{0}, b1{0}, waited{0}, again{0};
    std::atomic<int> committed{0};
    asker.fn = [&] {
        s2 = rowlock_acquire(&a, row(3, 4), LOCK_READ, nullptr, 2);
        b2 = static_cast<int>(asker.owner.blocker_number);
        s1 = rowlock_acquire(&a, row(3, 4), LOCK_READ, nullptr, 1);
        b1 = static_cast<int>(asker.owner.blocker_number);
        waited = wrk_lock_wait(asker.worker.load());
        again = rowlock_change_mode(&a, LOCK_READ, nullptr, 0);
        if (!committed.load()) again = -1;
        asker.commit({&a});
    };
    asker.start();
    ASSERT_TRUE(asker.waiting());
    committed = 1;
    holder.commit({&h});
    ASSERT_TRUE(asker.join());
    EXPECT_EQ(s2.load(), WRK_ST_NOT_GRANTED);
    EXPECT_EQ(b2.load(), 0);
    EXPECT_EQ(s1.load(), WRK_ST_BLOCKED);
    EXPECT_EQ(b1.load(), 1);
    EXPECT_EQ(waited.load(), WRK_ST_GRANTED);
    EXPECT_EQ(again.load(), WRK_ST_GRANTED);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(RowLocks, SharedLocksCoexist) {
    constexpr int kN = 8;
    std::vector<std::unique_ptr<Conn>> cs;
    for (int i = 0; i < kN; ++i) cs.push_back(std::make_unique<Conn>(10 + i, mgr));
    std::atomic<int> holding{0}, granted{0}, blocked_ever{0}, peak_entries{0};
    for (int i = 0; i < kN; ++i) {
        Conn *c = cs[i].get();
        c->fn = [&, c, i] {
            RowLock o;
            rowlock_init(&o, &c->state);
            // Reads everywhere, and an intent lock from one of them: no conflict.
            uint32_t mode = i == 3 ? LOCK_INTENT : LOCK_READ;
            if (rowlock_acquire(&o, row(40, 1), mode, nullptr, 0) == WRK_ST_GRANTED) granted.fetch_add(1);
            if (c->owner.blocker_number) blocked_ever = 1;
            holding.fetch_add(1);
            while (holding.load() < kN) tsk_sleep_ms(2);
            int e = static_cast<int>(entries());
            if (e > peak_entries.load()) peak_entries = e;
            holding.fetch_add(1);
            while (holding.load() < 2 * kN) tsk_sleep_ms(2);
            c->commit({&o});
        };
    }
    for (auto &c : cs) c->start();
    for (auto &c : cs) ASSERT_TRUE(c->join());
    EXPECT_EQ(granted.load(), kN);
    EXPECT_EQ(blocked_ever.load(), 0);
    EXPECT_EQ(peak_entries.load(), kN);
    EXPECT_EQ(entries(), 0u);
}

// Readers hold the row in both ways a lock outlives a statement: one is
// still positioned on it, one moved on and left only its lock-index entry.
TEST_F(RowLocks, WriterIsGrantedOnlyAtTheLastReadersCommit) {
    Conn r1(1, mgr), r2(2, mgr), w(3, mgr);
    RowLock o1, o2, ow;
    rowlock_init(&o1, &r1.state);
    rowlock_init(&o2, &r2.state);
    rowlock_init(&ow, &w.state);
    ASSERT_EQ(rowlock_acquire(&o1, row(50, 2), LOCK_READ, nullptr, 0), WRK_ST_GRANTED);
    ASSERT_EQ(rowlock_acquire(&o2, row(50, 2), LOCK_READ, nullptr, 0), WRK_ST_GRANTED);
    rowlock_position(&o2, row(51, 0), 0);
    std::atomic<int> commits{0}, st{0}, commits_at_grant{-1};
    w.fn = [&] {
        st = rowlock_acquire(&ow, row(50, 2), LOCK_WRITE, nullptr, 0);
        commits_at_grant = commits.load();
        w.commit({&ow});
    };
    w.start();
    ASSERT_TRUE(w.waiting());
    commits = 1;
    r1.commit({&o1});
    // The writer retries and waits again, now for the second reader.
    ASSERT_TRUE(eventually([&] { return w.owner.blocker_number == 2; }));
    ASSERT_TRUE(w.waiting());
    commits = 2;
    r2.commit({&o2});
    ASSERT_TRUE(w.join());
    EXPECT_EQ(st.load(), WRK_ST_GRANTED);
    EXPECT_EQ(commits_at_grant.load(), 2);
}

TEST_F(RowLocks, BlockingOffFailsAtOnce) {
    Conn holder(1, mgr), asker(2, mgr);
    RowLock h, a;
    rowlock_init(&h, &holder.state);
    rowlock_init(&a, &asker.state);
    ASSERT_EQ(rowlock_acquire(&h, row(60, 1), LOCK_READ, nullptr, 0), WRK_ST_GRANTED);
    asker.owner.blocking = 0;
    std::atomic<int> st{0};
    asker.fn = [&] {
        st = rowlock_acquire(&a, row(60, 1), LOCK_WRITE, nullptr, 0);
        asker.commit({&a});
    };
    asker.start();
    ASSERT_TRUE(asker.join());
    EXPECT_EQ(st.load(), WRK_ST_NOT_GRANTED);
    EXPECT_EQ(asker.owner.blocker_number, 0u);
    holder.commit({&h});
}

struct CrossCase {
    uint64_t timeout1, timeout2;
    int victim;  // 1 or 2: that connection's worker; 0: either (the searcher)
};

struct RowDeadlock : RowLocks, ::testing::WithParamInterface<CrossCase> {};

TEST_P(RowDeadlock, CrossedWritersGiveOneVictimAndALoggedCycle) {
    const CrossCase &cc = GetParam();
    Conn c1(1, mgr), c2(2, mgr);
    c1.owner.blocking_timeout_ms = cc.timeout1;
    c2.owner.blocking_timeout_ms = cc.timeout2;
    std::atomic<int> s1{0}, s2{0}, both{0};
    auto work = [&](Conn &c, WrkLockKey first, WrkLockKey second, std::atomic<int> &st) {
        RowLock x, y;
        rowlock_init(&x, &c.state);
        rowlock_init(&y, &c.state);
        rowlock_acquire(&x, first, LOCK_WRITE, nullptr, 0);
        both.fetch_add(1);
        while (both.load() < 2) tsk_sleep_ms(2);
        st = rowlock_acquire(&y, second, LOCK_WRITE, nullptr, 0);
        c.commit({&x, &y});  // commit, or roll back as the victim
    };
    c1.fn = [&] { work(c1, row(70, 1), row(71, 1), s1); };
    c2.fn = [&] { work(c2, row(71, 1), row(70, 1), s2); };
    c1.start();
    c2.start();
    ASSERT_TRUE(c1.join());
    ASSERT_TRUE(c2.join());
    int victims = (s1.load() == WRK_ST_DEADLOCK) + (s2.load() == WRK_ST_DEADLOCK);
    ASSERT_EQ(victims, 1) << s1.load() << " " << s2.load();
    EXPECT_EQ(s1.load() + s2.load(), WRK_ST_DEADLOCK + WRK_ST_GRANTED);
    if (cc.victim == 1) {
        EXPECT_EQ(s1.load(), WRK_ST_DEADLOCK);
    }
    if (cc.victim == 2) {
        EXPECT_EQ(s2.load(), WRK_ST_DEADLOCK);
    }
    uint32_t victim_conn = s1.load() == WRK_ST_DEADLOCK ? 1 : 2;
    std::vector<DeadlockReportEntry> e = log.entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].first_of_cycle, 1);
    EXPECT_EQ(e[1].first_of_cycle, 0);
    EXPECT_EQ(e[0].victim + e[1].victim, 1);
    for (const DeadlockReportEntry &r : e) {
        EXPECT_EQ(r.blocker, 3 - r.connection);
        EXPECT_EQ(r.user, "user" + std::to_string(r.connection));
        EXPECT_EQ(r.key.table, r.connection == 1 ? 71u : 70u);
        EXPECT_EQ(r.victim, r.connection == victim_conn ? 1 : 0);
    }
    EXPECT_EQ(entries(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RowDeadlock,
                         ::testing::Values(CrossCase{0, 0, 0}, CrossCase{20000, 10000, 2}, CrossCase{10000, 20000, 1}));

TEST_F(RowLocks, LastRunningWorkerGetsAllBlockedAndTheLogListsEveryWaiter) {
    wrk_set_running_count(2);
    Conn holder(1, mgr), a(2, mgr), b(3, mgr);
    RowLock h, oa, ob;
    rowlock_init(&h, &holder.state);
    rowlock_init(&oa, &a.state);
    rowlock_init(&ob, &b.state);
    ASSERT_EQ(rowlock_acquire(&h, row(80, 1), LOCK_WRITE, nullptr, 0), WRK_ST_GRANTED);
    std::atomic<int> sa{0}, sb{0};
    a.fn = [&] {
        sa = rowlock_acquire(&oa, row(80, 1), LOCK_READ, nullptr, 0);
        a.commit({&oa});
    };
    b.fn = [&] {
        sb = rowlock_acquire(&ob, row(80, 1), LOCK_READ, nullptr, 0);
        b.commit({&ob});
    };
    a.start();
    ASSERT_TRUE(a.waiting());
    b.start();  // the last running worker
    ASSERT_TRUE(b.join());
    EXPECT_EQ(sb.load(), WRK_ST_ALL_BLOCKED);
    std::vector<DeadlockReportEntry> e = log.entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].first_of_cycle + e[1].first_of_cycle, 1);
    for (const DeadlockReportEntry &r : e) {
        EXPECT_EQ(r.blocker, 1u);
        EXPECT_EQ(r.victim, r.connection == 3 ? 1 : 0);
    }
    holder.commit({&h});
    ASSERT_TRUE(a.join());
    EXPECT_EQ(sa.load(), WRK_ST_GRANTED);
    wrk_set_running_count(100);
}

// No blocking time-out anywhere: a waiter that is not woken by the release
// never returns, and the join fails.
enum ReleaseWay { kReleaseObject, kDropEntry, kConnectionEnds };

struct ReleaseWakes : RowLocks, ::testing::WithParamInterface<ReleaseWay> {};

TEST_P(ReleaseWakes, WaiterIsWokenByTheReleaseNotATimeOut) {
    auto holder = std::make_unique<Conn>(1, mgr);
    Conn asker(2, mgr);
    RowLock h, a;
    rowlock_init(&h, &holder->state);
    rowlock_init(&a, &asker.state);
    ASSERT_EQ(rowlock_acquire(&h, row(90, 5), LOCK_WRITE, nullptr, 0), WRK_ST_GRANTED);
    std::atomic<int> st{0};
    asker.fn = [&] {
        st = rowlock_acquire(&a, row(90, 5), LOCK_WRITE, nullptr, 0);
        asker.commit({&a});
    };
    asker.start();
    ASSERT_TRUE(asker.waiting());
    switch (GetParam()) {
    case kReleaseObject:  // mid-transaction, the entry goes with it
        rowlock_release(&h, 0);
        break;
    case kDropEntry:  // the object moves on first, then its entry is dropped
        rowlock_position(&h, row(91, 0), 0);
        lockindex_drop_key(&h, row(90, 5));
        rowlock_release(&h, 0);
        break;
    case kConnectionEnds:
        rowlock_release(&h, h.held);
        holder.reset();
        break;
    }
    ASSERT_TRUE(asker.join());
    EXPECT_EQ(st.load(), WRK_ST_GRANTED);
    if (holder) holder->commit({});
    EXPECT_EQ(entries(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, ReleaseWakes, ::testing::Values(kReleaseObject, kDropEntry, kConnectionEnds));

// Many connections move units between rows under write locks taken in
// random order, with releases racing new conflicts all the time and no
// time-outs: every wait must be ended by a release or a victim choice.
TEST_F(RowLocks, StressMovesKeepTotalsExactAndNoWaiterIsLost) {
    constexpr int kConns = 8, kRows = 4, kMoves = 40;
    int balance[kRows];
    for (int &b : balance) b = 1000;
    std::atomic<int> victims{0}, done{0}, bad{0};
    std::vector<std::unique_ptr<Conn>> cs;
    for (int i = 0; i < kConns; ++i) cs.push_back(std::make_unique<Conn>(20 + i, mgr));
    for (int i = 0; i < kConns; ++i) {
        Conn *c = cs[i].get();
        c->fn = [&, c, i] {
            RowLock x, y, r;
            rowlock_init(&x, &c->state);
            rowlock_init(&y, &c->state);
            rowlock_init(&r, &c->state);
            auto lock_pair = [&](int from, int to) {
                // A reader's look first: its own row lock, released at once.
                int st = rowlock_acquire(&r, row(100, static_cast<uint32_t>(to)), LOCK_READ, nullptr, 0);
                if (st == WRK_ST_GRANTED) rowlock_release(&r, 0);
                if (st == WRK_ST_GRANTED)
                    st = rowlock_acquire(&x, row(100, static_cast<uint32_t>(from)), LOCK_WRITE, nullptr, 0);
                if (st == WRK_ST_GRANTED)
                    st = rowlock_acquire(&y, row(100, static_cast<uint32_t>(to)), LOCK_WRITE, nullptr, 0);
                return st;
            };
            int st = move_units_at_random(777u + static_cast<uint32_t>(i) * 7919u, kRows, kMoves, balance, &victims,
                                          lock_pair, [&] {
                                              c->commit({&x, &y, &r});
                                          });
            if (st != 0) bad = st;
            done.fetch_add(1);
        };
    }
    for (auto &c : cs) c->start();
    for (auto &c : cs) ASSERT_TRUE(c->join());
    EXPECT_EQ(bad.load(), 0);
    int total = 0;
    for (int b : balance) total += b;
    EXPECT_EQ(total, 1000 * kRows);
    EXPECT_EQ(done.load(), kConns);
    EXPECT_EQ(entries(), 0u);
    EXPECT_EQ(mgr->lock_counter, 0u);
    printf("row deadlock victims during the stress: %d\n", victims.load());
}

// An entry whose owner number belongs to no attached connection has nobody
// who could ever wake a waiter: the request is refused, not left asleep.
TEST_F(RowLocks, EntryOfAnOwnerThatIsGoneIsRefusedNotWaitedFor) {
    Conn asker(2, mgr);
    ASSERT_EQ(mgr->index->Insert(LockIndexEntry{lockindex_key(row(95, 1)), LOCK_WRITE, 999}), WRK_ST_GRANTED);
    std::atomic<int> st{0};
    asker.fn = [&] {
        RowLock a;
        rowlock_init(&a, &asker.state);
        st = rowlock_acquire(&a, row(95, 1), LOCK_READ, nullptr, 0);
        asker.commit({&a});
    };
    asker.start();
    ASSERT_TRUE(asker.join());
    EXPECT_EQ(st.load(), WRK_ST_NOT_GRANTED);
    EXPECT_EQ(asker.owner.blocker_number, 0u);
    ASSERT_TRUE(mgr->index->Remove(lockindex_key(row(95, 1)), 999));
}

// Enough entries for the lock index to split over many pages while several
// connections add theirs at once; every entry is found by the others'
// tests, and the commits sweep the index back down.
TEST_F(RowLocks, ManyRowsAcrossPagesAreRecordedAndSweptAway) {
    constexpr int kConns = 4, kRows = 1200;
    std::vector<std::unique_ptr<Conn>> cs;
    for (int i = 0; i < kConns; ++i) cs.push_back(std::make_unique<Conn>(30 + i, mgr));
    std::atomic<int> failures{0}, ready{0};
    for (int i = 0; i < kConns; ++i) {
        Conn *c = cs[i].get();
        c->fn = [&, c, i] {
            RowLock o;
            rowlock_init(&o, &c->state);
            // Connection i writes rows page i*4096 + n: pages spread over the key.
            for (uint32_t n = 0; n < kRows; ++n) {
                WrkLockKey k = row(static_cast<uint32_t>(i) * 4096u + n, n % 7);
                if (rowlock_acquire(&o, k, LOCK_WRITE, nullptr, 2) != WRK_ST_GRANTED) failures.fetch_add(1);
                if (n % 50 == 0) tsk_current()->Yield();
            }
            rowlock_release(&o, o.held);
            ready.fetch_add(1);
        };
    }
    for (auto &c : cs) c->start();
    for (auto &c : cs) ASSERT_TRUE(c->join());
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(entries(), static_cast<uint32_t>(kConns * kRows));
    EXPECT_GT(mgr->index->Pages(), 4u);
    EXPECT_EQ(mgr->index_page_counter, mgr->index->Pages());
    // Every row conflicts for another owner; its own entry is there.
    RowLock probe;
    rowlock_init(&probe, &cs[1]->state);
    for (uint32_t n = 0; n < kRows; n += 37) {
        WrkLockKey k = row(n, n % 7);
        EXPECT_EQ(rowlock_acquire(&probe, k, LOCK_OP_TEST_ONLY | LOCK_READ, nullptr, 2), WRK_ST_NOT_GRANTED) << n;
        EXPECT_TRUE(rowlock_own_write(&cs[0]->state, k));
        EXPECT_FALSE(rowlock_own_write(&cs[1]->state, k));
    }
    rowlock_release(&probe, 0);
    LockIndexEntry e;
    uint32_t walked = 0;
    LockIndexKey last{0, 0};
    for (bool more = mgr->index->NextInOrder(true, last, 0, &e); more;
         more = mgr->index->NextInOrder(false, e.key, e.owner, &e))
        ++walked;
    EXPECT_EQ(walked, static_cast<uint32_t>(kConns * kRows));
    for (auto &c : cs) locks_end_transaction(&c->state);
    EXPECT_EQ(entries(), 0u);
    EXPECT_EQ(mgr->lock_counter, 0u);
    for (uint32_t s : mgr->write_stripes) EXPECT_EQ(s, 0u);
    EXPECT_LE(mgr->index->Pages(), 2u);
    EXPECT_EQ(pages.Faults(), 0);
}

TEST_F(RowLocks, WithoutALockIndexRecordingSucceedsAtOnce) {
    LockManager *bare = lockmgr_create();
    DbHashIndexes d2;
    db_hash_indexes_create(&d2, bare, &pages, DB_START_NO_LOCK_INDEX);
    EXPECT_EQ(bare->index, nullptr);
    {
        Conn c1(1, bare), c2(2, bare);
        RowLock a, b;
        rowlock_init(&a, &c1.state);
        rowlock_init(&b, &c2.state);
        ASSERT_EQ(rowlock_acquire(&a, row(5, 5), LOCK_WRITE, nullptr, 2), WRK_ST_GRANTED);
        rowlock_position(&a, row(6, 6), 0);
        // With the object gone from the row nothing records the write any more.
        EXPECT_EQ(rowlock_acquire(&b, row(5, 5), LOCK_WRITE, nullptr, 2), WRK_ST_GRANTED);
        c1.commit({&a});
        c2.commit({&b});
    }
    db_hash_indexes_destroy(&d2);
    lockmgr_destroy(bare);
}

TEST(TableLockIds, CatalogAndTemporaryTablesAreNeverLockedAndHandOverKeepsLocks) {
    TableLockHash *h = tablelock_hash_create();
    WrkLockOwner parent_owner, other_owner;
    parent_owner.number = 1;
    other_owner.number = 2;
    ConnLockState parent, worker, other;
    lockstate_init(&parent, &parent_owner, h);
    lockstate_init(&worker, &parent_owner, h);  // a parallel-plan worker: same lock owner
    lockstate_init(&other, &other_owner, h);
    for (uint32_t id : {10u, 67u, 0xfff00000u, 0xfff00001u}) {
        EXPECT_EQ(lock_table(&parent, id, LOCK_WRITE, 1), WRK_ST_GRANTED);
        EXPECT_EQ(lock_table_try(&other, id, LOCK_WRITE, 0), 1);
        EXPECT_EQ(tablelock_held(&parent, WrkLockKey{id, TABLE_KEY_TABLE}), 0u) << id;
    }
    ASSERT_EQ(lock_table(&worker, 500, LOCK_WRITE, 1), WRK_ST_GRANTED);
    EXPECT_EQ(lock_table_try(&other, 500, LOCK_READ, 0), 0);
    tablelock_hand_over(&parent, &worker);
    unlock_table(&worker, 500);
    locks_release_all(&worker);
    // The parent holds the lock now, so the other owner is still refused.
    EXPECT_EQ(tablelock_held(&parent, WrkLockKey{500, TABLE_KEY_TABLE}), static_cast<uint32_t>(LOCK_WRITE));
    EXPECT_EQ(lock_table_try(&other, 500, LOCK_READ, 0), 0);
    locks_end_transaction(&parent);
    EXPECT_EQ(lock_table_try(&other, 500, LOCK_READ, 0), 1);
    lockstate_destroy(&parent);
    lockstate_destroy(&worker);
    lockstate_destroy(&other);
    tablelock_hash_destroy(h);
}

}  // namespace
