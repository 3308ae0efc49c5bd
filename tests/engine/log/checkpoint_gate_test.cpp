// The checkpoint gate with real worker tasks: re-entrant holds, a checkpoint
// of the only holder, fairness (a shared request queues behind a waiting
// checkpoint), the hand-over at the end of a checkpoint, a cancelled wait
// that leaves nothing queued, and a stress run of shared holders against
// checkpoints in which no hold ever overlaps a checkpoint.
#include "engine/log/checkpoint_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "engine/request/connection.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_wait.h"
#include "tests/utils/tasking/tasking_helpers.h"

using namespace tasking_test;

namespace {

// A body run as a worker task of its own.
struct Worker {
    // The task runs this body and its lambda keeps a raw `this`, so a Worker has to stay at one
    // address from start() until join() has returned.
    Body body;
    // Non-null only while fn runs; another task reads it to cancel this worker.
    std::atomic<WorkerContext *> context{nullptr};
    Task *task = nullptr;
    std::function<void()> fn;
    void start() {
        // fn is called through `this` when the task runs, so it must be assigned before start().
        body.fn = [this] {
            Task *self = tsk_current();
            wrk_context_create(self);
            context.store(static_cast<WorkerContext *>(self->task_data));
            fn();
            // Cleared before the context is destroyed, so the pointer is not left published after
            // its target is gone.
            context.store(nullptr);
            wrk_context_destroy(self);
        };
        task = spawn(body, "gate worker");
        ASSERT_NE(task, nullptr);
    }
    bool join() { return finished(body, task); }
};

// Polls, because a worker queues at some moment after start() returns. The match is exact: a count
// that has already moved past n does not satisfy it.
bool waiting_count(CheckpointGate &g, uint32_t n) {
    return eventually([&] { return g.waiting() == n; });
}

TEST(CheckpointGate, ReentrantHoldsLetTheHolderCheckpoint) {
    CheckpointGate g;
    Connection a;
    ASSERT_EQ(g.Hold(&a), 1);
    ASSERT_EQ(g.Hold(&a), 1);
    EXPECT_EQ(g.holds(), 2u);
    EXPECT_EQ(a.checkpoint_gate_holds, 2u);
    // Its two holds are all the holds: admitted at once.
    ASSERT_EQ(g.BeginCheckpoint(&a), 1);
    EXPECT_EQ(g.checkpoints_in_progress(), 1u);
    EXPECT_EQ(g.checkpoint_count(), 1u);
    // With false, the connection goes back to the two holds it had before: the ReleaseOne that
    // follows leaves 1.
    g.EndCheckpoint(&a, false);
    EXPECT_EQ(g.checkpoints_in_progress(), 0u);
    g.ReleaseOne(&a);
    EXPECT_EQ(g.holds(), 1u);
    g.ReleaseAll(&a);
    EXPECT_EQ(g.holds(), 0u);
    EXPECT_EQ(a.checkpoint_gate_holds, 0u);
    // Without a checkpoint, EndCheckpoint drops one hold.
    ASSERT_EQ(g.Hold(&a), 1);
    g.EndCheckpoint(&a, false);
    EXPECT_EQ(g.holds(), 0u);
}

TEST(CheckpointGate, SharedRequestQueuesBehindAWaitingCheckpoint) {
    CheckpointGate g;
    Connection a, b, c;
    ASSERT_EQ(g.Hold(&a), 1);
    // -1 means the call has not returned yet, which keeps it apart from 1 (admitted) and 0
    // (cancelled wait).
    std::atomic<int> b_in{-1}, c_in{-1};
    std::atomic<bool> b_may_end{false};
    Worker wb, wc;
    wb.fn = [&] {
        b_in = g.BeginCheckpoint(&b);
        while (!b_may_end.load()) tsk_sleep_ms(1);
        g.EndCheckpoint(&b, false);
    };
    wb.start();
    // B must be seen in the queue before C starts, or C could share the gate with A and the order
    // under test would be lost.
    ASSERT_TRUE(waiting_count(g, 1));
    wc.fn = [&] {
        c_in = g.Hold(&c);
        g.ReleaseAll(&c);
    };
    wc.start();
    ASSERT_TRUE(waiting_count(g, 2)) << "C waits behind B although no checkpoint runs yet";
    EXPECT_EQ(c_in.load(), -1);
    // A's hold is the last one, so dropping it lets B in, while C, queued later, stays out.
    g.ReleaseAll(&a);
    ASSERT_TRUE(eventually([&] { return b_in.load() == 1; }));
    EXPECT_EQ(g.checkpoints_in_progress(), 1u);
    EXPECT_EQ(c_in.load(), -1) << "C stays out while the checkpoint runs";
    // Has to come before the joins: B ends its checkpoint only on this flag, and C gets in only
    // after that.
    b_may_end = true;
    ASSERT_TRUE(wb.join());
    ASSERT_TRUE(wc.join());
    EXPECT_EQ(c_in.load(), 1);
    EXPECT_EQ(g.holds(), 0u);
    EXPECT_EQ(g.waiting(), 0u);
}

TEST(CheckpointGate, HandOverAdmitsTheCheckpointerAndEveryWaiter) {
    CheckpointGate g;
    Connection b, c, d;
    ASSERT_EQ(g.BeginCheckpoint(&b), 1);
    std::atomic<int> in{0};
    std::atomic<bool> leave{false};
    Worker wc, wd;
    for (auto [w, conn] : {std::pair{&wc, &c}, std::pair{&wd, &d}}) {
        // Copied for the lambda, which still uses the pointer after this loop pass has ended.
        Connection *cn = conn;
        w->fn = [&, cn] {
            if (g.Hold(cn) == 1) ++in;
            while (!leave.load()) tsk_sleep_ms(1);
            g.ReleaseAll(cn);
        };
        w->start();
    }
    ASSERT_TRUE(waiting_count(g, 2));
    // With true, the checkpointer leaves with one shared hold of its own, so the total becomes 3:
    // one each for b, c and d.
    g.EndCheckpoint(&b, true);
    ASSERT_TRUE(eventually([&] { return in.load() == 2; }));
    EXPECT_EQ(g.owner(), &b);
    EXPECT_EQ(b.checkpoint_gate_holds, 1u);
    EXPECT_EQ(g.holds(), 3u);
    // The owner keeps working: its own shared entry is re-entrant.
    ASSERT_EQ(g.Hold(&b), 1);
    // Drops both of b's holds, the handed-over one and the re-entrant one. c and d are still
    // inside until `leave` is set, so the owner clears without the gate being empty.
    g.ReleaseAll(&b);
    EXPECT_EQ(g.owner(), nullptr) << "the owner goes with its last hold";
    leave = true;
    ASSERT_TRUE(wc.join());
    ASSERT_TRUE(wd.join());
    EXPECT_EQ(g.holds(), 0u);
}

TEST(CheckpointGate, CancelledWaitAnswersZeroAndLeavesNoTrace) {
    CheckpointGate g;
    Connection a, b, c;
    ASSERT_EQ(g.Hold(&a), 1);
    std::atomic<int> got{-1};
    Worker wb;
    wb.fn = [&] {
        got = g.BeginCheckpoint(&b);
        // Consumes the cancel on the worker itself, before its context is destroyed.
        wrk_take_cancel_pending(wrk_current());
    };
    wb.start();
    ASSERT_TRUE(waiting_count(g, 1));
    // The context is set by now: a waiting count of 1 means the worker is already inside fn, and
    // a's hold keeps it there.
    wrk_cancel(wb.context.load());
    ASSERT_TRUE(wb.join());
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(g.waiting(), 0u);
    EXPECT_EQ(g.checkpoints_in_progress(), 0u);
    EXPECT_EQ(g.checkpoint_count(), 0u);
    // With nobody waiting any more, a new shared request enters at once.
    ASSERT_EQ(g.Hold(&c), 1);
    g.ReleaseAll(&c);
    g.ReleaseAll(&a);
    EXPECT_EQ(g.holds(), 0u);
}

TEST(CheckpointGate, HoldsNeverOverlapACheckpointUnderStress) {
    CheckpointGate g;
    constexpr int kHolders = 6, kRounds = 300, kCheckpoints = 60;
    std::vector<Connection> conns(kHolders + 1);
    std::atomic<int> inside{0}, in_checkpoint{0}, overlaps{0}, entered{0}, checkpoints{0};
    // Sized once and never grown, since the atomic member makes a Worker impossible to copy or
    // move.
    std::vector<Worker> workers(kHolders + 1);
    for (int i = 0; i < kHolders; ++i) {
        Connection *c = &conns[i];
        workers[i].fn = [&, c] {
            for (int r = 0; r < kRounds; ++r) {
                if (g.Hold(c) != 1) continue;
                // Each side raises its own flag before reading the other's. With sequentially
                // consistent atomics, if a hold and a checkpoint overlapped at this point, at
                // least one of them would count it.
                ++inside;
                if (in_checkpoint.load()) ++overlaps;
                ++entered;
                // Lowered before the release; otherwise a checkpoint admitted right after it could
                // still read a non-zero `inside` and report a false overlap.
                --inside;
                g.ReleaseOne(c);
            }
        };
    }
    Connection *cp = &conns[kHolders];
    workers[kHolders].fn = [&, cp] {
        for (int r = 0; r < kCheckpoints; ++r) {
            if (g.BeginCheckpoint(cp) != 1) continue;
            in_checkpoint = 1;
            if (inside.load()) ++overlaps;
            // Keeps the checkpoint open for a while, giving holders time to run into it.
            tsk_sleep_ms(1);
            in_checkpoint = 0;
            ++checkpoints;
            g.EndCheckpoint(cp, false);
        }
    };
    for (Worker &w : workers) w.start();
    for (Worker &w : workers) ASSERT_TRUE(w.join());
    EXPECT_EQ(overlaps.load(), 0);
    // A round whose Hold is refused is skipped uncounted, so the full 6 * 300 = 1800 also shows
    // that no request was turned away.
    EXPECT_EQ(entered.load(), kHolders * kRounds);
    EXPECT_EQ(checkpoints.load(), kCheckpoints);
    EXPECT_EQ(g.holds(), 0u);
    EXPECT_EQ(g.waiting(), 0u);
}

}  // namespace
