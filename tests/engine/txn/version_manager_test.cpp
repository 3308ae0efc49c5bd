// Transactions and snapshots of one database: sequence numbers, the
// transaction list and its counters, the purge decision (synchronous,
// queued, batched, retried after a failed attach), the snapshot list with
// its placeholders, and the snapshot-isolation transitions. A stress test
// checks with real tasks that no purge horizon passes a live snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "engine/server/server.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_context.h"
#include "tests/utils/tasking/tasking_helpers.h"

namespace {

using tasking_test::Body;

// Queued purges run on request workers: a few live for the whole program.
class WorkerPool : public ::testing::Environment {
public:
    void SetUp() override { started_ = srv_start_workers(3); }
    void TearDown() override {
        if (started_ > 0) srv_stop_workers();
    }

private:
    // Result of the start call, kept so that TearDown stops the pool only when it is above zero.
    int started_ = 0;
};
::testing::Environment *const g_pool = ::testing::AddGlobalTestEnvironment(new WorkerPool);

// A database stand-in: counts purges and can refuse or hold up attaching.
struct FakeDb {
    // The callbacks are plain functions without captures and find their FakeDb through db.owner,
    // so a FakeDb must stay at the address where it was built.
    VersionDatabase db;
    std::atomic<int> purges{0};
    std::atomic<int> attach_failures_left{0};
    // While nonzero, attach sleeps in a loop, so a queued purge can't finish. A test must clear it
    // before it settles or destroys the Vm.
    std::atomic<int> hold_attach{0};
    // Successful attaches minus detaches. A refused attach isn't counted, so zero after settling
    // means that each success had its detach.
    std::atomic<int> attached{0};
    std::atomic<uint64_t> last_horizon{0};
    std::function<void(uint64_t)> on_purge;
    FakeDb() {
        db.owner = this;
        db.attach = [](VersionDatabase *d) {
            FakeDb *f = static_cast<FakeDb *>(d->owner);
            while (f->hold_attach.load()) tsk_sleep_ms(2);
            // Each refusal uses up one failure: with 1 set, the first attach returns false and the
            // next succeeds.
            if (f->attach_failures_left.load() > 0) {
                f->attach_failures_left.fetch_sub(1);
                return false;
            }
            f->attached.fetch_add(1);
            return true;
        };
        db.detach = [](VersionDatabase *d) { static_cast<FakeDb *>(d->owner)->attached.fetch_sub(1); };
        db.purge_versions = [](VersionDatabase *d, uint64_t h) {
            FakeDb *f = static_cast<FakeDb *>(d->owner);
            // The hook and the horizon come before the count, so whoever sees purges go up also
            // finds last_horizon set and the hook finished.
            if (f->on_purge) f->on_purge(h);
            f->last_horizon.store(h);
            f->purges.fetch_add(1);
        };
    }
};

// Polls every 2 ms. The limit adds up the sleeps, not the time spent in cond, and the condition
// gets one last try once the limit is passed.
bool wait_for(const std::function<bool()> &cond, int limit_ms = 20000) {
    for (int waited = 0; !cond(); waited += 2) {
        if (waited > limit_ms) return cond();
        tsk_sleep_ms(2);
    }
    return true;
}

// Walks the list without taking vm->lock, so the result is reliable only while no other task
// begins or ends transactions.
int list_length(a_version_manager *vm) {
    int n = 0;
    for (Transaction *t = vm->transactions->transactions.first(); t; t = vm->transactions->transactions.after(t)) ++n;
    return n;
}

// Waits until no purge is queued and the database holds no reference.
void settle(FakeDb &f, a_version_manager *vm) {
    // Both conditions are needed: the flag shows whether a purge is still queued, the reference
    // count whether a worker still uses the database. On a time-out the assertion leaves only this
    // function, and the caller goes on.
    ASSERT_TRUE(wait_for([&] { return !(vm->transactions->flags & TXL_PURGE_QUEUED) && f.db.references == 0; }));
}

// f is declared before vm because vm_create gets the address of f.db, and so it also outlives the
// manager. The destructor settles first, since a queued purge on a worker still uses both.
struct Vm {
    FakeDb f;
    a_version_manager *vm;
    Vm() : vm(vm_create(&f.db)) { vm_set_running(vm); }
    ~Vm() {
        settle(f, vm);
        vm_destroy(vm);
    }
};

// Returns the transaction still active. Its n versions count as live until it ends; then they move
// to the pending ones unless it is removed at once.
Transaction *with_versions(a_version_manager *vm, int n) {
    Transaction *t = vm_begin_transaction(vm, 7);
    for (int i = 0; i < n; ++i) vm_count_version(vm, t);
    return t;
}

TEST(VersionManager, SequencesAndTheTransactionList) {
    Vm v;
    a_transaction_list *l = v.vm->transactions;
    EXPECT_EQ(vm_oldest_active_sequence(v.vm), VM_NO_SEQUENCE);
    Transaction *a = vm_begin_transaction(v.vm, 1);
    Transaction *b = vm_begin_transaction(v.vm, 2);
    EXPECT_EQ(a->start_sequence, 1u);
    // The second start is two above the first although nothing ended in between, so sequence
    // numbers aren't consecutive from one begin to the next.
    EXPECT_EQ(b->start_sequence, 3u);
    EXPECT_EQ(a->owner, 1);
    EXPECT_NE(a->start_time.minutes, 0u);
    EXPECT_EQ(a->flags & TXN_KEEPS_VERSIONS, 0) << "snapshot isolation is off";
    EXPECT_EQ(l->transactions.first(), a);
    EXPECT_EQ(l->transactions.after(a), b);
    EXPECT_EQ(l->active_count, 2);
    EXPECT_EQ(vm_oldest_active_sequence(v.vm), a->start_sequence);

    // No snapshot and no versions: removed within its commit; the oldest
    // start sequence only moves at a recomputation.
    vm_commit_transaction(v.vm, a);
    EXPECT_EQ(list_length(v.vm), 1);
    EXPECT_EQ(l->active_count, 1);
    EXPECT_EQ(l->finished_count, 0);
    // Still the start of a, which is already gone: the stored value may lag behind, which is the
    // cautious side for a purge horizon.
    EXPECT_EQ(vm_oldest_active_sequence(v.vm), 1u);
    // The recomputation is called with the manager's lock held exclusively, as it works on the
    // shared list. It moves the value from 1 to 3, the start of b.
    tsk_rwlock_exclusive(&v.vm->lock);
    txl_recompute_oldest(l);
    tsk_rwlock_release(&v.vm->lock);
    EXPECT_EQ(vm_oldest_active_sequence(v.vm), b->start_sequence);
    vm_rollback_transaction(v.vm, b);
    EXPECT_EQ(list_length(v.vm), 0);
    EXPECT_EQ(l->active_count, 0);
    EXPECT_EQ(l->ended_count, 0);

    // Keeps versions once snapshot isolation is not off, unless not running.
    vm_snapshots_on(v.vm);
    Transaction *c = vm_begin_transaction(v.vm, 3);
    EXPECT_NE(c->flags & TXN_KEEPS_VERSIONS, 0);
    vm_set_not_running(v.vm);
    // The flag is decided at the begin: d starts while the manager isn't running and goes without
    // it, although isolation is on and c has it.
    Transaction *d = vm_begin_transaction(v.vm, 4);
    EXPECT_EQ(d->flags & TXN_KEEPS_VERSIONS, 0);
    vm_set_running(v.vm);
    vm_commit_transaction(v.vm, c);
    vm_commit_transaction(v.vm, d);
    EXPECT_EQ(c == d, false);
}

// A cursor over the transaction list (the listing procedure's) standing on
// a transaction that goes moves on to the one after it; other cursors stay.
TEST(VersionManager, ATransactionListCursorMovesOnWhenItsTransactionGoes) {
    Vm v;
    a_transaction_list *l = v.vm->transactions;
    Transaction *a = vm_begin_transaction(v.vm, 1);
    Transaction *b = vm_begin_transaction(v.vm, 2);
    Transaction *c = vm_begin_transaction(v.vm, 3);
    TransactionIterator on_b, on_c, on_a;
    on_b.current = b;
    on_c.current = c;
    on_a.current = a;
    tsk_rwlock_exclusive(&v.vm->lock);
    // Appended in another order than that of the transactions, so that a cursor's place among the
    // iterators can't be what decides where it moves.
    l->iterators.append(&on_b);
    l->iterators.append(&on_c);
    l->iterators.append(&on_a);
    tsk_rwlock_release(&v.vm->lock);
    vm_commit_transaction(v.vm, b);  // no versions: removed within its commit
    EXPECT_EQ(on_b.current, c) << "moved to the next transaction";
    EXPECT_EQ(on_c.current, c);
    EXPECT_EQ(on_a.current, a);
    // Two cursors stand on c by now, on_b having moved there, and both must move. A cursor only
    // goes forward: a is still in the list, yet they end at null.
    vm_rollback_transaction(v.vm, c);
    EXPECT_EQ(on_b.current, nullptr) << "the last one went: the cursor is at the end";
    EXPECT_EQ(on_c.current, nullptr);
    EXPECT_EQ(on_a.current, a);
    vm_commit_transaction(v.vm, a);
    EXPECT_EQ(on_a.current, nullptr);
    tsk_rwlock_exclusive(&v.vm->lock);
    // The cursors live on this stack frame while the manager's list links to them, so they have to
    // be unlinked, under the lock, before they go out of scope.
    on_b.unlink();
    on_c.unlink();
    on_a.unlink();
    tsk_rwlock_release(&v.vm->lock);
}

TEST(VersionManager, FinishedTransactionWithVersionsWaitsForAPurge) {
    Vm v;
    // Without the switch the first commit would already queue a purge, as it leaves 100 versions
    // pending and none live.
    v.f.db.disable_version_purges = 1;
    a_transaction_list *l = v.vm->transactions;
    for (int i = 0; i < 150; ++i) vm_commit_transaction(v.vm, with_versions(v.vm, 100));
    EXPECT_EQ(list_length(v.vm), 150);
    EXPECT_EQ(l->finished_count, 150);
    // 150 commits with 100 versions each; ending a transaction takes its versions out of the live
    // count and adds them here.
    EXPECT_EQ(l->pending_versions, 15000u);
    EXPECT_EQ(l->live_versions, 0);
    EXPECT_EQ(l->flags & TXL_PURGE_QUEUED, 0);
    EXPECT_EQ(v.f.purges.load(), 0);
    // Switched back on: the next end purges and the recompute frees them.
    v.f.db.disable_version_purges = 0;
    // An empty transaction is enough, because the purge decision is taken at each end and looks at
    // the totals of the whole list, here 15000 pending.
    vm_commit_transaction(v.vm, vm_begin_transaction(v.vm, 1));
    settle(v.f, v.vm);
    EXPECT_EQ(v.f.purges.load(), 1);
    // The queued purge leaves the finished transactions in the list and only marks the oldest
    // sequence stale; the next end recomputes it and can then free all 150.
    vm_commit_transaction(v.vm, vm_begin_transaction(v.vm, 1));  // recomputes
    EXPECT_EQ(list_length(v.vm), 0);
    EXPECT_EQ(l->finished_count, 0);
}

// The batching rule of queued purges: (pending, live, finished) -> queued.
TEST(VersionManager, PurgeDecisionTable) {
    // The cases sit on both sides of each limit. Finished: 100 waits, 101 queues. Pending against
    // 30000 live: 10000 waits, 10001 queues. Pending 10 queues against 19 live but not 20, so it
    // must exceed half of them. Pending 9 against 5 live waits although it is more than half, as
    // fewer than 10 aren't worth a purge, unless nothing is live.
    struct Case {
        uint32_t pending;
        int32_t live;
        int32_t finished;
        bool queued;
    } cases[] = {
        {9, 5, 1, false}, {9, 100, 1, false},  {10, 19, 1, true},    {10, 20, 1, false},      {9, 0, 1, true},
        {0, 0, 1, true},  {9, 100, 101, true}, {9, 100, 100, false}, {10001, 30000, 1, true}, {10000, 30000, 1, false},
    };
    for (const Case &c : cases) {
        Vm v;
        a_transaction_list *l = v.vm->transactions;
        v.f.hold_attach = 1;  // keeps a queued purge queued while the flag is read
        // Counters, decision and the reading of the flag share one exclusive section, so no worker
        // can change the list between them.
        tsk_rwlock_exclusive(&v.vm->lock);
        l->pending_versions = c.pending;
        l->live_versions = c.live;
        l->finished_count = c.finished;
        txl_consider_purge(l, VM_NO_SEQUENCE);
        bool queued = (l->flags & TXL_PURGE_QUEUED) != 0;
        tsk_rwlock_release(&v.vm->lock);
        v.f.hold_attach = 0;
        EXPECT_EQ(queued, c.queued) << c.pending << " pending, " << c.live << " live, " << c.finished << " finished";
        settle(v.f, v.vm);
        // A purge queued with nothing pending, as in the case of 0, 0 and 1, finishes without
        // calling purge_versions.
        EXPECT_EQ(v.f.purges.load(), c.queued && c.pending ? 1 : 0);
        if (queued) {
            // Queueing takes over the pending count and leaves zero behind, so versions of later
            // ends are counted afresh for the next purge.
            EXPECT_EQ(l->pending_versions, 0u);
            EXPECT_NE(l->flags & TXL_OLDEST_STALE, 0);
        }
        // The count was made up, with no finished transaction in the list to match it, so it is
        // put back before the manager is destroyed.
        l->finished_count = 0;
    }
}

TEST(VersionManager, QueuedPurgeIsSingleAndSeesTheHorizon) {
    Vm v;
    a_transaction_list *l = v.vm->transactions;
    Transaction *old = vm_begin_transaction(v.vm, 1);  // holds the horizon down
    v.f.hold_attach = 1;
    // Nothing is live after this commit, so its 50 versions queue a purge at once, which then
    // hangs in attach.
    vm_commit_transaction(v.vm, with_versions(v.vm, 50));
    EXPECT_NE(l->flags & TXL_PURGE_QUEUED, 0);
    for (int i = 0; i < 20; ++i) vm_commit_transaction(v.vm, with_versions(v.vm, 50));
    // 20 later commits of 50 versions. The first 50 aren't included, as the queued purge has taken
    // them over.
    EXPECT_EQ(l->pending_versions, 1000u) << "versions of later ends wait for the next purge";
    EXPECT_EQ(v.f.purges.load(), 0);
    v.f.hold_attach = 0;
    settle(v.f, v.vm);
    EXPECT_EQ(v.f.purges.load(), 1);
    EXPECT_EQ(v.f.last_horizon.load(), old->start_sequence);
    // The end of old, which has no versions itself, finds the 1000 pending ones and queues the
    // second purge.
    vm_rollback_transaction(v.vm, old);
    settle(v.f, v.vm);
    EXPECT_EQ(v.f.purges.load(), 2);
    EXPECT_EQ(v.f.attached.load(), 0);
}

TEST(VersionManager, FailedAttachIsRetriedLater) {
    Vm v;
    a_transaction_list *l = v.vm->transactions;
    v.f.attach_failures_left = 1;
    vm_commit_transaction(v.vm, with_versions(v.vm, 40));
    settle(v.f, v.vm);
    EXPECT_EQ(v.f.purges.load(), 0);
    EXPECT_EQ(l->flags & TXL_PURGE_QUEUED, 0) << "a refused purge must not block later ones";
    EXPECT_EQ(l->pending_versions, 40u) << "its pending count is given back";
    // With the 40 versions pending again, any later end queues a new purge, and the single failure
    // is used up by now.
    vm_commit_transaction(v.vm, vm_begin_transaction(v.vm, 2));
    settle(v.f, v.vm);
    EXPECT_EQ(v.f.purges.load(), 1);
    EXPECT_EQ(l->pending_versions, 0u);
}

TEST(VersionManager, SynchronousPurges) {
    // Modes: the tuning switch, lifecycle states 2 and 3, a worker that is
    // starting a database (worker flag 0x40).
    if (!wrk_current()) wrk_context_create(tsk_current());
    // Mode 3 sets its flag on the worker of the test's own task, which is why that task needs a
    // context.
    WorkerContext *w = wrk_current();
    ASSERT_NE(w, nullptr);
    for (int mode = 0; mode < 4; ++mode) {
        Vm v;
        if (mode == 0) v.f.db.synchronous_version_purges = 1;
        if (mode == 1) v.f.db.lifecycle_state = 2;
        if (mode == 2) v.f.db.lifecycle_state = 3;
        if (mode == 3) w->flags |= WRK_FLAG_STARTING_DATABASE;
        Transaction *t = with_versions(v.vm, 3);
        // The horizon is read before the list is recomputed: t's own start.
        uint64_t expected_horizon = t->start_sequence;
        // The commit frees t, so its start sequence had to be copied before.
        vm_commit_transaction(v.vm, t);
        // Checked without settling: the purge ran on the committing task before the commit
        // returned.
        EXPECT_EQ(v.f.purges.load(), 1) << mode;
        EXPECT_EQ(v.f.last_horizon.load(), expected_horizon);
        EXPECT_EQ(list_length(v.vm), 0) << "purged and removed within the commit";
        EXPECT_EQ(v.vm->transactions->pending_versions, 0u);
        EXPECT_EQ(v.vm->transactions->flags & TXL_PURGE_QUEUED, 0);
        EXPECT_EQ(vm_oldest_active_sequence(v.vm), VM_NO_SEQUENCE);
        // The worker context outlives the Vm of each round, so a flag left set would make later
        // purges synchronous too.
        w->flags &= ~uint32_t(WRK_FLAG_STARTING_DATABASE);
    }
}

TEST(Snapshots, TakenAndReleasedWithPlaceholders) {
    Vm v;
    SnapshotHolder h1, h2;
    int err = 0;
    EXPECT_EQ(vm_get_snapshot(v.vm, &h1, &err), nullptr);
    EXPECT_EQ(err, VM_ERR_SNAPSHOTS_NOT_ON);
    // No transaction is active, so isolation goes straight to on without a transition.
    vm_snapshots_on(v.vm);
    EXPECT_EQ(vm_snapshot_state(v.vm), SNS_ON);

    Snapshot *s1 = vm_get_snapshot(v.vm, &h1, &err);
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(vm_get_snapshot(v.vm, &h1, &err), s1) << "one snapshot per connection";
    EXPECT_EQ(h1.snapshot_count, 1u);
    Transaction *t = vm_begin_transaction(v.vm, 1);
    vm_commit_transaction(v.vm, t);
    EXPECT_EQ(list_length(v.vm), 1) << "s1 still treats t as running";
    EXPECT_EQ(t->flags & TXN_FINISHED, 0);
    Snapshot *s2 = vm_get_snapshot(v.vm, &h2, &err);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(v.f.db.snapshot_count, 2);
    // t ended between the two snapshots: for s1 it is still running, for s2 it has ended. Only s1
    // therefore keeps it in the list.
    EXPECT_LT(s1->sequence, t->end_sequence);
    EXPECT_GT(s2->sequence, t->end_sequence);
    EXPECT_EQ(vm_oldest_snapshot_sequence(v.vm), s1->sequence);

    // s2 is released out of order and leaves a placeholder behind s1. The horizon can't move on
    // while the older s1 is live.
    vm_release_snapshot(v.vm, s2);
    EXPECT_EQ(h2.snapshot, nullptr);
    EXPECT_EQ(list_length(v.vm), 1) << "the placeholder is not at the head";
    // Set by hand to stand for a second user; the first release then only lowers the count.
    s1->reference_count = 2;
    vm_release_snapshot(v.vm, s1);
    EXPECT_EQ(h1.snapshot, s1) << "a second reference keeps it";
    EXPECT_EQ(list_length(v.vm), 1);
    // With the last reference gone s1 leaves the head, and the placeholder of s2 behind it is
    // dropped as well, which empties the list.
    vm_release_snapshot(v.vm, s1);
    EXPECT_EQ(list_length(v.vm), 0) << "t finished and, with no versions, freed";
    EXPECT_TRUE(v.vm->snapshots->entries.empty());
    EXPECT_EQ(vm_oldest_snapshot_sequence(v.vm), VM_NO_SEQUENCE);
    EXPECT_EQ(v.f.db.snapshot_count, 0);
    EXPECT_EQ(h1.snapshot_counter + h2.snapshot_counter, 0);

    SnapshotHolder late;
    // Refused although isolation is on, with an error of its own rather than the one for isolation
    // not being on.
    late.began_without_snapshot = 1;
    EXPECT_EQ(vm_get_snapshot(v.vm, &late, &err), nullptr);
    EXPECT_EQ(err, VM_ERR_SNAPSHOT_AFTER_BEGIN);
}

TEST(Snapshots, IsolationTransitions) {
    Vm v;
    EXPECT_STREQ(vm_snapshot_state_name(vm_snapshot_state(v.vm)), "off");
    Transaction *before[3];
    // Begun while isolation is off, so they record no versions. Snapshots can't be given out until
    // all three have ended.
    for (auto &t : before) t = vm_begin_transaction(v.vm, 1);
    vm_snapshots_on(v.vm);
    EXPECT_STREQ(vm_snapshot_state_name(vm_snapshot_state(v.vm)), "in_transition_to_on");
    SnapshotHolder h;
    int err = 0;
    EXPECT_EQ(vm_get_snapshot(v.vm, &h, &err), nullptr);
    EXPECT_EQ(err, VM_ERR_SNAPSHOTS_NOT_ON);
    Transaction *after = vm_begin_transaction(v.vm, 2);
    EXPECT_NE(after->flags & TXN_KEEPS_VERSIONS, 0) << "begun after the switch: records versions";
    // Ending this one doesn't bring the state nearer to on: the transition waits only for those
    // begun before the switch, and a rollback counts for it like a commit.
    vm_commit_transaction(v.vm, after);
    vm_commit_transaction(v.vm, before[0]);
    vm_rollback_transaction(v.vm, before[1]);
    EXPECT_EQ(vm_snapshot_state(v.vm), SNS_TO_ON);
    vm_commit_transaction(v.vm, before[2]);
    EXPECT_EQ(vm_snapshot_state(v.vm), SNS_ON);

    Snapshot *s = vm_get_snapshot(v.vm, &h, &err);
    ASSERT_NE(s, nullptr);
    // s is still live, so the state can't reach off until it is released.
    vm_snapshots_off(v.vm);
    EXPECT_STREQ(vm_snapshot_state_name(vm_snapshot_state(v.vm)), "in_transition_to_off");
    vm_snapshots_on(v.vm);  // allowed from in_transition_to_off; none active
    EXPECT_EQ(vm_snapshot_state(v.vm), SNS_ON);
    vm_snapshots_off(v.vm);
    EXPECT_EQ(vm_snapshot_state(v.vm), SNS_TO_OFF);
    vm_snapshots_off(v.vm);  // no change from a transition to off
    EXPECT_EQ(vm_snapshot_state(v.vm), SNS_TO_OFF);
    vm_release_snapshot(v.vm, s);
    EXPECT_EQ(vm_snapshot_state(v.vm), SNS_OFF);
    vm_snapshots_off(v.vm);
    EXPECT_EQ(vm_snapshot_state(v.vm), SNS_OFF);

    // Switching on from off to in_transition_to_on, then off again at once.
    Transaction *t = vm_begin_transaction(v.vm, 3);
    vm_snapshots_on(v.vm);
    EXPECT_EQ(vm_snapshot_state(v.vm), SNS_TO_ON);
    vm_snapshots_off(v.vm);
    EXPECT_EQ(vm_snapshot_state(v.vm), SNS_OFF);
    // t was what the cancelled transition waited for; its end must not switch isolation on after
    // all.
    vm_commit_transaction(v.vm, t);
    EXPECT_EQ(vm_snapshot_state(v.vm), SNS_OFF);
}

// Many tasks begin, record versions, take and release snapshots and end,
// while queued purges run on workers. No purge horizon may pass a snapshot
// that was live when the purge ran, and everything drains at the end.
TEST(Snapshots, StressPurgesNeverPassALiveSnapshot) {
    Vm v;
    vm_snapshots_on(v.vm);
    std::mutex mu;
    // Sequences of the snapshots held by the tasks, guarded by mu. A multiset keeps equal
    // sequences as separate entries.
    std::multiset<uint64_t> live;
    std::atomic<int> violations{0};
    v.f.on_purge = [&](uint64_t h) {
        std::lock_guard<std::mutex> g(mu);
        // A horizon equal to the oldest live sequence is allowed. With 5 and 9 live, a purge at 5
        // is fine and one at 6 is a violation.
        if (!live.empty() && *live.begin() < h) violations.fetch_add(1);
    };
    const int kTasks = 8, kRounds = tasking_test::kFiberMode ? 150 : 250;
    // Sized once before the first spawn, so no Body moves while its task runs.
    std::vector<Body> bodies(kTasks);
    std::vector<Task *> tasks;
    for (int i = 0; i < kTasks; ++i) {
        bodies[i].fn = [&, i] {
            for (int r = 0; r < kRounds; ++r) {
                SnapshotHolder holder;
                int err = 0;
                Snapshot *s = nullptr;
                // Two rounds out of three take a snapshot. Adding i shifts the pattern: in round
                // 0, tasks 0, 3 and 6 go without while the others have one.
                if ((r + i) % 3 != 0) {
                    s = vm_get_snapshot(v.vm, &holder, &err);
                    if (!s) {
                        // Counted as 1000 so that a refused snapshot stands out in the total from
                        // a passed horizon, which adds 1.
                        violations.fetch_add(1000);
                        return;
                    }
                    std::lock_guard<std::mutex> g(mu);
                    // Entered only after the snapshot was taken, so a purge in between may go
                    // unchecked but can't raise a false alarm.
                    live.insert(s->sequence);
                }
                Transaction *t = vm_begin_transaction(v.vm, i);
                for (int k = 0; k < (r % 7); ++k) vm_count_version(v.vm, t);
                if (r % 4 == 0) tsk_sleep_ms(1);
                if (r % 5 == 0)
                    vm_rollback_transaction(v.vm, t);
                else
                    vm_commit_transaction(v.vm, t);
                if (s) {
                    {
                        std::lock_guard<std::mutex> g(mu);
                        // Taken out before the release: in the other order a purge could rightly
                        // pass the sequence while it was still listed here. Erasing by iterator
                        // removes one entry, not all equal ones.
                        live.erase(live.find(s->sequence));
                    }
                    vm_release_snapshot(v.vm, s);
                }
            }
        };
        tasks.push_back(tasking_test::spawn(bodies[i]));
    }
    for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(tasking_test::finished(bodies[i], tasks[i], 110000));
    EXPECT_EQ(violations.load(), 0);
    settle(v.f, v.vm);
    a_transaction_list *l = v.vm->transactions;
    EXPECT_EQ(l->active_count, 0);
    EXPECT_EQ(l->ended_count, 0);
    EXPECT_EQ(l->live_versions, 0);
    EXPECT_TRUE(v.vm->snapshots->entries.empty());
    EXPECT_EQ(v.f.db.snapshot_count, 0);
    // Had no purge run, the check for violations would have proved nothing.
    EXPECT_GT(v.f.purges.load(), 0);
    // The remaining finished transactions all go at the next purge and recompute.
    v.f.db.synchronous_version_purges = 1;
    // In synchronous mode this one commit both purges and recomputes, so no settling and no second
    // commit are needed before the list is checked.
    vm_commit_transaction(v.vm, vm_begin_transaction(v.vm, 0));
    EXPECT_EQ(list_length(v.vm), 0);
    EXPECT_EQ(l->finished_count, 0);
}

}  // namespace
