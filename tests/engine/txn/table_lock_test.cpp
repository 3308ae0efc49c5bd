// Lock modes and table locks: the conflict table over every pair of modes
// (independent of the rule data), position index fields, combination; then
// real tasks of the mode under test: shared locks coexist, a writer waits
// for a reader and is granted at the reader's commit, crossed writers
// deadlock with exactly one victim, and a stress of many connections moving
// counts between tables under write locks keeps the totals exact.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "engine/txn/table_lock.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/txn/move_stress.h"
#include "tests/utils/tasking/tasking_helpers.h"

using namespace tasking_test;

namespace {

const uint32_t kModes[] = {LOCK_TABLE_SHARED, LOCK_TABLE_INTENT, LOCK_READ,  LOCK_INTENT,
                           LOCK_WRITE,        LOCK_PHANTOM,      LOCK_INSERT};
// Expected conflicts between different owners, rows and columns in the
// order of kModes (phantom and insert with the same index field).
const int kConflicts[7][7] = {
    // TS TI RD IN WR PH IS
    {0, 1, 0, 0, 0, 0, 0},  // table shared
    {1, 0, 0, 0, 0, 0, 0},  // table intent
    {0, 0, 0, 0, 1, 0, 0},  // read
    {0, 0, 0, 1, 1, 0, 0},  // intent
    {0, 0, 1, 1, 1, 0, 0},  // write
    {0, 0, 0, 0, 0, 0, 1},  // phantom
    {0, 0, 0, 0, 0, 1, 0},  // insert
};

TEST(LockModes, ConflictTableOverAllPairs) {
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j) {
            uint32_t a = kModes[i] | ((kModes[i] & LOCK_POSITION) ? 5u : 0u);
            uint32_t b = kModes[j] | ((kModes[j] & LOCK_POSITION) ? 5u : 0u);
            EXPECT_EQ(lock_modes_conflict(a, b), kConflicts[i][j] != 0) << std::hex << a << " vs " << b;
        }
}

TEST(LockModes, PositionIndexFieldsAndCombination) {
    struct Case {
        uint32_t a, b;
        bool conflict;
    } cases[] = {
        {LOCK_PHANTOM | 5, LOCK_INSERT | 6, false},
        {LOCK_PHANTOM | 5, LOCK_INSERT | 5, true},
        {LOCK_PHANTOM | LOCK_INDEX_ALL, LOCK_INSERT | 6, true},
        {LOCK_PHANTOM | 6, LOCK_INSERT | LOCK_INDEX_ALL, true},
        {LOCK_PHANTOM | 5, LOCK_PHANTOM | 5, false},
        {LOCK_INSERT | 5, LOCK_INSERT | 5, false},
        {LOCK_READ | LOCK_PHANTOM | 3, LOCK_INSERT | 4, false},
    };
    for (const Case &c : cases) EXPECT_EQ(lock_modes_conflict(c.a, c.b), c.conflict) << std::hex << c.a << " " << c.b;
    EXPECT_EQ(lock_modes_combine(LOCK_PHANTOM | 5, LOCK_PHANTOM | 6), LOCK_PHANTOM | LOCK_INDEX_ALL);
    EXPECT_EQ(lock_modes_combine(LOCK_PHANTOM | 5, LOCK_INSERT | 5), LOCK_POSITION | 5);
    EXPECT_EQ(lock_modes_combine(LOCK_READ, LOCK_WRITE), LOCK_READ | LOCK_WRITE);
    EXPECT_TRUE(lock_mode_covers(LOCK_READ | LOCK_WRITE, LOCK_READ));
    EXPECT_FALSE(lock_mode_covers(LOCK_READ, LOCK_WRITE));
    EXPECT_TRUE(lock_mode_covers(LOCK_PHANTOM | LOCK_INDEX_ALL, LOCK_PHANTOM | 5));
    EXPECT_FALSE(lock_mode_covers(LOCK_PHANTOM | 5, LOCK_PHANTOM | 6));
    EXPECT_FALSE(lock_table_is_lockable(10));
    EXPECT_FALSE(lock_table_is_lockable(0xfff00001u));
    EXPECT_TRUE(lock_table_is_lockable(68));
}

// A connection: lock owner, lock state and a worker task running its work.
struct Conn {
    WrkLockOwner owner;
    ConnLockState state;
    Body body;
    Task *task = nullptr;
    std::function<void()> fn;
    Conn(uint32_t number, TableLockHash *h) {
        owner.number = number;
        lockstate_init(&state, &owner, h);
    }
    ~Conn() { lockstate_destroy(&state); }
    void start() {
        body.fn = [this] {
            Task *self = tsk_current();
            wrk_context_create(self);
            static_cast<WorkerContext *>(self->task_data)->wait.owner = &owner;
            fn();
            wrk_context_destroy(self);
        };
        task = spawn(body, "connection");
        ASSERT_NE(task, nullptr);
    }
    bool join() { return finished(body, task); }
    bool blocked() const {
        return eventually([&] { return owner.blocker_number != 0; });
    }
};

struct TableLocks : ::testing::Test {
    TableLockHash *hash = nullptr;
    void SetUp() override {
        hash = tablelock_hash_create();
        wrk_set_running_count(100);
    }
    void TearDown() override { tablelock_hash_destroy(hash); }
};

TEST_F(TableLocks, EveryPairBetweenTwoConnectionsFollowsTheTable) {
    Conn c1(1, hash), c2(2, hash);
    const WrkLockKey key{100, TABLE_KEY_TABLE};
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j) {
            ASSERT_EQ(tablelock_try(&c1.state, key, kModes[i] | 5, 0), 1);
            EXPECT_EQ(tablelock_try(&c2.state, key, kModes[j] | 5, 0), kConflicts[i][j] ? 0 : 1) << i << "," << j;
            tablelock_end_transaction(&c1.state);
            tablelock_end_transaction(&c2.state);
            EXPECT_EQ(tablelock_held(&c1.state, key), 0u);
            // The same owner never conflicts with itself.
            ASSERT_EQ(tablelock_try(&c1.state, key, kModes[i] | 5, 0), 1);
            EXPECT_EQ(tablelock_try(&c1.state, key, kModes[j] | 5, 0), 1);
            EXPECT_EQ(tablelock_held(&c1.state, key), lock_modes_combine(kModes[i] | 5, kModes[j] | 5));
            tablelock_end_transaction(&c1.state);
        }
}

TEST_F(TableLocks, SharedLocksCoexistAcrossConnections) {
    constexpr int kN = 6;
    const WrkLockKey key{200, TABLE_KEY_TABLE};
    std::atomic<int> holding{0}, statuses{0};
    std::vector<std::unique_ptr<Conn>> cs;
    for (int i = 0; i < kN; ++i) cs.push_back(std::make_unique<Conn>(10 + i, hash));
    for (auto &c : cs) {
        Conn *cp = c.get();
        c->fn = [&, cp] {
            if (tablelock_acquire(&cp->state, key, LOCK_READ, 1) == WRK_ST_GRANTED) statuses.fetch_add(1);
            holding.fetch_add(1);
            // Everyone holds the shared lock at once before anyone lets go.
            while (holding.load() < kN) tsk_sleep_ms(2);
            tablelock_unuse(&cp->state, key);
            locks_end_transaction(&cp->state);
        };
    }
    for (auto &c : cs) c->start();
    for (auto &c : cs) ASSERT_TRUE(c->join());
    EXPECT_EQ(statuses.load(), kN);
}

TEST_F(TableLocks, WriterWaitsForReaderAndIsGrantedAtItsCommit) {
    Conn reader(1, hash), writer(2, hash);
    const WrkLockKey key{300, TABLE_KEY_TABLE};
    std::atomic<int> commit{0}, wstatus{0}, granted_before_commit{0};
    reader.fn = [&] {
        ASSERT_EQ(tablelock_acquire(&reader.state, key, LOCK_READ, 1), WRK_ST_GRANTED);
        while (!commit.load()) tsk_sleep_ms(2);
        tablelock_unuse(&reader.state, key);
        locks_end_transaction(&reader.state);
    };
    writer.fn = [&] {
        wstatus = tablelock_acquire(&writer.state, key, LOCK_WRITE, 1);
        if (!commit.load()) granted_before_commit = 1;
        tablelock_unuse(&writer.state, key);
        locks_end_transaction(&writer.state);
    };
    reader.start();
    ASSERT_TRUE(eventually([&] { return tablelock_held(&reader.state, key) != 0; }));
    writer.start();
    ASSERT_TRUE(writer.blocked());
    EXPECT_EQ(writer.owner.blocker_number, 1u);
    commit = 1;
    ASSERT_TRUE(writer.join());
    ASSERT_TRUE(reader.join());
    EXPECT_EQ(wstatus.load(), WRK_ST_GRANTED);
    EXPECT_EQ(granted_before_commit.load(), 0);
}

TEST_F(TableLocks, BlockingOffFailsAtOnce) {
    Conn holder(1, hash), asker(2, hash);
    const WrkLockKey key{400, TABLE_KEY_TABLE};
    ASSERT_EQ(tablelock_try(&holder.state, key, LOCK_WRITE, 0), 1);
    asker.owner.blocking = 0;
    std::atomic<int> st{0};
    asker.fn = [&] {
        st = tablelock_acquire(&asker.state, key, LOCK_READ, 1);
        locks_end_transaction(&asker.state);
    };
    asker.start();
    ASSERT_TRUE(asker.join());
    EXPECT_EQ(st.load(), WRK_ST_NOT_GRANTED);
    locks_end_transaction(&holder.state);
}

TEST_F(TableLocks, CrossedWritersDeadlockWithOneVictim) {
    Conn c1(1, hash), c2(2, hash);
    const WrkLockKey t1{501, TABLE_KEY_TABLE}, t2{502, TABLE_KEY_TABLE};
    std::atomic<int> s1{0}, s2{0}, both_hold{0};
    c1.owner.blocking_timeout_ms = 20000;
    c2.owner.blocking_timeout_ms = 10000;  // the smaller time-out: c2's worker is the victim
    auto work = [&](Conn &c, WrkLockKey first, WrkLockKey second, std::atomic<int> &st) {
        tablelock_acquire(&c.state, first, LOCK_WRITE, 0);
        both_hold.fetch_add(1);
        while (both_hold.load() < 2) tsk_sleep_ms(2);
        st = tablelock_acquire(&c.state, second, LOCK_WRITE, 0);
        locks_end_transaction(&c.state);  // commit, or roll back as the victim
    };
    c1.fn = [&] { work(c1, t1, t2, s1); };
    c2.fn = [&] { work(c2, t2, t1, s2); };
    c1.start();
    c2.start();
    ASSERT_TRUE(c1.join());
    ASSERT_TRUE(c2.join());
    EXPECT_EQ(s2.load(), WRK_ST_DEADLOCK);
    EXPECT_EQ(s1.load(), WRK_ST_GRANTED);
}

// Many connections move units between random pairs of tables under write
// locks taken in random order; victims roll back (undoing nothing, since a
// move is applied only once both locks are held) and retry.
TEST_F(TableLocks, StressMovesKeepTotalsExact) {
    constexpr int kConns = 8, kTables = 4, kMoves = 60;
    int balance[kTables];
    for (int &b : balance) b = 1000;
    std::atomic<int> victims{0}, done{0};
    std::vector<std::unique_ptr<Conn>> cs;
    for (int i = 0; i < kConns; ++i) cs.push_back(std::make_unique<Conn>(20 + i, hash));
    for (int i = 0; i < kConns; ++i) {
        Conn *c = cs[i].get();
        c->fn = [&, c, i] {
            // A victim, or a wait ended for an exclusive access (a worker
            // joining the engine), rolls back and retries.
            auto lock_pair = [&](int from, int to) {
                int st = tablelock_acquire(&c->state, WrkLockKey{600u + from, TABLE_KEY_TABLE}, LOCK_WRITE, 0);
                if (st == WRK_ST_GRANTED)
                    st = tablelock_acquire(&c->state, WrkLockKey{600u + to, TABLE_KEY_TABLE}, LOCK_WRITE, 0);
                return st;
            };
            int st = move_units_at_random(12345u + static_cast<uint32_t>(i) * 7919u, kTables, kMoves, balance, &victims,
                                          lock_pair, [&] { locks_end_transaction(&c->state); });
            if (st != 0) ADD_FAILURE() << "status " << st;
            done.fetch_add(1);
        };
    }
    for (auto &c : cs) c->start();
    for (auto &c : cs) ASSERT_TRUE(c->join());
    int total = 0;
    for (int b : balance) total += b;
    EXPECT_EQ(total, 1000 * kTables);
    EXPECT_EQ(done.load(), kConns);
    printf("deadlock victims during the stress: %d\n", victims.load());
}

}  // namespace
