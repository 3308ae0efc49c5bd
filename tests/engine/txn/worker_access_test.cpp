// Exclusive access with real tasks of the mode under test: workers attached
// to a database touch shared state only between safe points, and an
// exclusive owner, once inside, sees none of them at work; nesting takes
// the locks once; attaching while an exclusive access is held waits for its
// end; an engine-wide exclusive access shuts out shared sections.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/txn/worker_task.h"
#include "tests/utils/tasking/tasking_helpers.h"

using namespace tasking_test;

namespace {

using Worker = WorkerTask;

TEST(WorkerAccess, ExclusiveOwnerWaitsForWorkersToStepAside) {
    constexpr int kWorkers = 5, kRounds = 8;
    DbAccess db;
    db.slot = 3;
    std::atomic<int> active{0}, inside{0}, violations{0}, stop{0}, attached{0};
    std::atomic<uint32_t> steps{0};
    std::vector<std::unique_ptr<Worker>> ws;
    for (int i = 0; i < kWorkers; ++i) {
        auto w = std::make_unique<Worker>();
        w->fn = [&](WorkerContext *c) {
            wrk_attach_access(c, &db);
            attached.fetch_add(1);
            while (!stop.load()) {
                active.fetch_add(1);
                if (inside.load()) violations.fetch_add(1);
                tsk_current()->Yield();  // work between safe points
                active.fetch_sub(1);
                wrk_poll(c);
            }
            steps.fetch_add(c->access.step_asides);
            wrk_detach_access(c);
        };
        ws.push_back(std::move(w));
    }
    for (auto &w : ws) w->start();
    ASSERT_TRUE(eventually([&] { return attached.load() == kWorkers; }));
    Worker owner;
    owner.fn = [&](WorkerContext *c) {
        wrk_attach_access(c, &db);
        for (int r = 0; r < kRounds; ++r) {
            wrk_begin_exclusive(c, 0);
            wrk_begin_exclusive(c, 0);  // nested: the locks are taken once
            inside.store(1);
            if (active.load() != 0) violations.fetch_add(1);
            tsk_sleep_ms(5);
            if (active.load() != 0) violations.fetch_add(1);
            inside.store(0);
            wrk_end_exclusive(c);
            EXPECT_EQ(c->access.exclusive_count, 1u);
            wrk_end_exclusive(c);
            tsk_sleep_ms(2);
        }
        wrk_detach_access(c);
    };
    owner.start();
    ASSERT_TRUE(owner.join());
    stop.store(1);
    for (auto &w : ws) ASSERT_TRUE(w->join());
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(steps.load(), 0u);
}

TEST(WorkerAccess, AttachWaitsForTheExclusiveOwnerToLeave) {
    DbAccess db;
    db.slot = 4;
    std::atomic<int> holding{0}, release{0}, attached_during{0}, attached{0};
    Worker owner, late;
    owner.fn = [&](WorkerContext *c) {
        wrk_attach_access(c, &db);
        wrk_begin_exclusive(c, 0);
        holding.store(1);
        while (!release.load()) tsk_sleep_ms(2);
        attached_during.store(attached.load());
        wrk_end_exclusive(c);
        wrk_detach_access(c);
    };
    late.fn = [&](WorkerContext *c) {
        wrk_attach_access(c, &db);
        attached.store(1);
        wrk_detach_access(c);
    };
    owner.start();
    ASSERT_TRUE(eventually([&] { return holding.load() == 1; }));
    late.start();
    tsk_sleep_ms(50);
    release.store(1);
    ASSERT_TRUE(owner.join());
    ASSERT_TRUE(late.join());
    EXPECT_EQ(attached_during.load(), 0);
    EXPECT_EQ(attached.load(), 1);
}

// A database's start runs its recovery in an exclusive section before it
// attaches the database; a worker created meanwhile links itself under an
// engine-wide exclusive access, which waits for every worker's activity
// lock. The attach must not wait for that owner with the lock still held.
TEST(WorkerAccess, AttachAfterAnExclusiveSectionLetsAnEngineOwnerThrough) {
    DbAccess db;
    db.slot = 5;
    std::atomic<int> sectioned{0}, engine_done{0}, attached{0};
    Worker starter, engine;
    starter.fn = [&](WorkerContext *c) {
        wrk_begin_exclusive(c, 0);
        wrk_end_exclusive(c);
        sectioned.store(1);
        while (!wrk_exclusive_pending(c)) tsk_sleep_ms(1);
        wrk_attach_access(c, &db);
        attached.store(1);
        wrk_detach_access(c);
    };
    engine.fn = [&](WorkerContext *c) {
        while (!sectioned.load()) tsk_sleep_ms(1);
        wrk_begin_engine_exclusive(c);
        engine_done.store(1);
        wrk_end_engine_exclusive(c);
    };
    starter.start();
    engine.start();
    ASSERT_TRUE(engine.join());
    ASSERT_TRUE(starter.join());
    EXPECT_EQ(engine_done.load(), 1);
    EXPECT_EQ(attached.load(), 1);
}

TEST(WorkerAccess, EngineExclusiveShutsOutSharedSections) {
    std::atomic<int> in_engine{0}, overlap{0}, sections{0};
    Worker engine, shared;
    engine.fn = [&](WorkerContext *c) {
        for (int r = 0; r < 10; ++r) {
            wrk_begin_engine_exclusive(c);
            in_engine.store(1);
            if (sections.load()) overlap.fetch_add(1);
            tsk_sleep_ms(2);
            in_engine.store(0);
            wrk_end_engine_exclusive(c);
            tsk_current()->Yield();
        }
    };
    shared.fn = [&](WorkerContext *c) {
        for (int r = 0; r < 200; ++r) {
            wrk_begin_shared_section(c);
            sections.fetch_add(1);
            if (in_engine.load()) overlap.fetch_add(1);
            tsk_current()->Yield();
            sections.fetch_sub(1);
            wrk_end_shared_section(c);
        }
    };
    engine.start();
    shared.start();
    ASSERT_TRUE(engine.join());
    ASSERT_TRUE(shared.join());
    EXPECT_EQ(overlap.load(), 0);
}

}  // namespace
