// Thread records, wake values, attachable threads and the tracked-thread
// list, with real threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tasks/os_thread.h"
#include "tests/tasks/child_process.h"
#include "tests/tasks/eventually.h"

using tasks_test::eventually;
using tasks_test::exited_with;
using tasks_test::run_child;

namespace {

bool listed(OSThread *record) {
    struct Find {
        OSThread *wanted;
        bool found;
    } find = {record, false};
    OS_ThreadWalk(
        [](OSThread *r, void *user) {
            Find *f = static_cast<Find *>(user);
            if (r == f->wanted) f->found = true;
            return f->found ? 1 : 0;
        },
        &find);
    return find.found;
}

}  // namespace

// Two wake-ups before one wait: the wait returns at once with the later
// value, and a second wait blocks until the next wake-up.
TEST(ThreadRecords, LastWakeValueWinsAndTheNextWaitBlocks) {
    OSThread *waiter_record = nullptr;
    std::atomic<int> stage{0};
    int first = 0, second = 0;
    std::thread waiter([&] {
        waiter_record = OS_Me();
        stage = 1;
        while (stage.load() != 2) usleep(1000);
        first = OS_Wait();
        stage = 3;
        second = OS_Wait();
        stage = 4;
        OS_Detach_Thread();
    });
    ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
    OS_Wakeup(waiter_record, 5);
    EXPECT_EQ(OS_Wakeup(waiter_record, 7), 1);
    stage = 2;
    ASSERT_TRUE(eventually([&] { return stage.load() == 3; }));
    EXPECT_EQ(first, 7);
    usleep(50000);
    EXPECT_EQ(stage.load(), 3) << "the second wait must block";
    OS_Wakeup(waiter_record, 9);
    waiter.join();
    EXPECT_EQ(second, 9);
}

// Values handed back and forth between two threads arrive in order.
TEST(ThreadRecords, WakeValuesHandedBetweenThreads) {
    constexpr int kRounds = 3000;
    OSThread *main_record = OS_Me();
    std::atomic<OSThread *> other_record{nullptr};
    std::atomic<int> mismatches{0};
    std::thread other([&] {
        other_record = OS_Me();
        for (int i = 0; i < kRounds; ++i) {
            int v = OS_Wait();
            if (v != 2 * i) ++mismatches;
            OS_Wakeup(main_record, v + 1);
        }
        OS_Detach_Thread();
    });
    ASSERT_TRUE(eventually([&] { return other_record.load() != nullptr; }));
    for (int i = 0; i < kRounds; ++i) {
        OS_Wakeup(other_record.load(), 2 * i);
        ASSERT_EQ(OS_WaitEx(main_record), 2 * i + 1);
    }
    other.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(ThreadRecords, AttachCountsAndTheRecordGoesWithTheLastDetach) {
    std::thread([] {
        EXPECT_EQ(OS_Detach_Thread(), 0) << "no record yet";
        OSThread *a = OS_Attach_Thread();
        OSThread *b = OS_Attach_Thread();
        EXPECT_EQ(a, b);
        EXPECT_EQ(OS_Me(), a);
        EXPECT_TRUE(listed(a));
        OS_SetTLS(a, 0xC0FFEE);
        EXPECT_EQ(OS_GetTLS(a), 0xC0FFEEu);
        EXPECT_EQ(OS_Detach_Thread(), 1);
        EXPECT_TRUE(listed(a));
        EXPECT_EQ(OS_Detach_Thread(), 0);
        EXPECT_FALSE(listed(a)) << "a record that is not joinable is freed";
        EXPECT_EQ(OS_Detach_Thread(), 0);
    }).join();
}

// A joinable attachable thread stays listed after its routine returned,
// until it is joined.
TEST(AttachableThreads, JoinableRecordOutlivesItsThreadUntilJoined) {
    std::atomic<bool> ran{false};
    OSThread *t = OS_Begin_Thread_Attachable([](void *p) { static_cast<std::atomic<bool> *>(p)->store(true); }, 0, 0,
                                             &ran, nullptr, 1);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    usleep(20000);
    EXPECT_TRUE(listed(t));
    EXPECT_EQ(OS_WaitOnThreadTermination(t), 0);
    EXPECT_FALSE(listed(t));
    EXPECT_EQ(OS_WaitOnThreadTermination(t), 0) << "no longer listed: nothing to join";
}

// A detached attachable thread's record goes when its routine returns; the
// record cannot be joined.
TEST(AttachableThreads, DetachedRecordGoesWithItsThread) {
    struct Ctx {
        OSThread *self = nullptr;
        std::atomic<bool> go{false};
        std::atomic<bool> done{false};
    } ctx;
    OSThread *t = OS_Begin_Thread_Attachable(
        [](void *p) {
            Ctx *c = static_cast<Ctx *>(p);
            c->self = OS_Me();
            while (!c->go.load()) usleep(1000);
            c->done = true;
        },
        0, 0, &ctx, nullptr, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(eventually([&] { return ctx.self != nullptr; }));
    EXPECT_EQ(ctx.self, t);
    EXPECT_EQ(OS_WaitOnThreadTermination(t), EINVAL) << "not joinable";
    ctx.go = true;
    ASSERT_TRUE(eventually([&] { return !listed(t); }));
}

// Stack sizes below 262144 are raised to it; 0 keeps the default.
TEST(AttachableThreads, StackSizes) {
    auto measure = [](size_t requested) {
        struct Ctx {
            size_t size = 0;
            std::atomic<bool> done{false};
        } ctx;
        OSThread *t = OS_Begin_Thread_Attachable(
            [](void *p) {
                Ctx *c = static_cast<Ctx *>(p);
                pthread_attr_t a;
                pthread_getattr_np(pthread_self(), &a);
                pthread_attr_getstacksize(&a, &c->size);
                pthread_attr_destroy(&a);
                c->done = true;
            },
            0, requested, &ctx, nullptr, 1);
        EXPECT_NE(t, nullptr);
        if (t) OS_WaitOnThreadTermination(t);
        return ctx.size;
    };
    size_t default_size = 0;
    std::thread([&] {
        pthread_attr_t a;
        pthread_getattr_np(pthread_self(), &a);
        pthread_attr_getstacksize(&a, &default_size);
        pthread_attr_destroy(&a);
    }).join();
    struct Case {
        size_t requested;
        size_t at_least;
    } cases[] = {{100000, 262144}, {300000, 300000}, {1 << 20, 1 << 20}};
    for (const Case &c : cases) {
        size_t got = measure(c.requested);
        // The C library keeps a few bytes of the block for itself.
        EXPECT_GE(got, c.at_least - 4096) << "requested " << c.requested;
        EXPECT_LT(got, c.at_least + 65536) << "requested " << c.requested;
    }
    EXPECT_EQ(measure(0), default_size);
}

// Counted initialisation: the second OS_Fini tears down, and the library
// can be initialised again afterwards.
TEST(ThreadRecords, InitAndFiniAreCounted) {
    tasks_test::ChildResult r = run_child([](int, int) {
        OS_Init();
        OSThread *me = OS_Me();
        OS_Init();
        OS_Fini();
        if (OS_Me() != me || !listed(me)) return 1;
        OS_Fini();
        OS_Init();
        OSThread *again = OS_Me();
        if (!again || !listed(again)) return 2;
        OS_Fini();
        return 0;
    });
    ASSERT_TRUE(exited_with(r, 0));
}

// thread_cleanup joins the threads that will return and cancels the ones
// that never do; the process goes on.
TEST(TrackedThreads, CleanupJoinsReturningThreadsAndCancelsTheRest) {
    tasks_test::ChildResult r = run_child([](int, int) {
        static std::atomic<int> finished{0};
        static std::atomic<int> started{0};
        auto returning = [](void *) -> void * {
            ++started;
            usleep(100000);
            ++finished;
            return nullptr;
        };
        auto forever = [](void *) -> void * {
            thread_will_return(0);
            ++started;
            for (;;) pause();
            return nullptr;
        };
        pthread_t t[4];
        pthread_attr_t detached;
        pthread_attr_init(&detached);
        pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
        if (tracking_pthread_create(&t[0], nullptr, returning, nullptr)) return 1;
        if (tracking_pthread_create(&t[1], &detached, returning, nullptr)) return 2;
        if (tracking_pthread_create(&t[2], nullptr, forever, nullptr)) return 3;
        if (tracking_pthread_create(&t[3], &detached, forever, nullptr)) return 4;
        while (started.load() != 4) usleep(1000);
        thread_cleanup();
        if (finished.load() != 2) return 5;
        thread_will_return(1);  // not a tracked thread: ignored
        // The list can be used again.
        if (tracking_pthread_create(&t[0], nullptr, returning, nullptr)) return 6;
        thread_cleanup();
        return finished.load() == 3 ? 0 : 7;
    });
    ASSERT_TRUE(exited_with(r, 0));
}

// A tracked thread that ends through OS_End_Thread (pthread_exit) leaves
// the list all the same, so the clean-up does not wait for it forever.
TEST(TrackedThreads, ThreadEndingThroughExitLeavesTheList) {
    tasks_test::ChildResult r = run_child([](int, int) {
        OSThread *t = OS_Begin_Thread_Attachable([](void *) { OS_End_Thread(); }, 0, 0, nullptr, nullptr, 1);
        if (!t) return 1;
        if (OS_WaitOnThreadTermination(t) != 0) return 2;
        thread_cleanup();
        return 0;
    });
    ASSERT_TRUE(exited_with(r, 0));
}

TEST(ThreadRecords, TerminateEndsOnlyTheThread) {
    tasks_test::ChildResult r = run_child([](int, int) {
        OSThread *t = OS_Begin_Thread_Attachable(
            [](void *) {
                for (;;) pause();
            },
            0, 0, nullptr, nullptr, 1);
        if (!t) return 1;
        if (OS_TerminateThread(t) != 1) return 2;
        if (OS_WaitOnThreadTermination(t) != 0) return 3;
        return 0;
    });
    ASSERT_TRUE(exited_with(r, 0));
}
