// Helpers shared by the task-system tests: running bodies as tasks of the
// mode under test, and bounded waits that fail a test instead of hanging it.
#pragma once
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "utils/tasking/light_lock.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_clock.h"
#include "utils/tasking/task_system.h"

namespace tasking_test {

constexpr bool kFiberMode =
#ifdef ORV_TEST_FIBER_MODE
    true;
#else
    false;
#endif

// Stack for test tasks: fibers run gtest-free bodies, but a body may call
// the C library, so give them room.
constexpr uint32_t kStack = 256 * 1024;

// A body run as a task; `done` is set when it returns.
struct Body {
    std::function<void()> fn;
    std::atomic<int> done{0};
};

inline void body_entry(uintptr_t p) {
    Body *b = reinterpret_cast<Body *>(p);
    b->fn();
    b->done.store(1);
}

// Starts fn as a task of the mode under test (owned by the caller's Body).
inline Task *spawn(Body &b, const char *name = "test task") {
    return tsk_create_task(body_entry, reinterpret_cast<uintptr_t>(&b), kStack, name);
}

// Wall-clock milliseconds read directly. Test measurements use it: the
// task clock is kept by the time keeper and may lag on a loaded machine, so
// deadlines set from it can end a little early in real time; lower bounds in
// the tests leave room for that.
inline uint64_t wall_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

// Polls cond every 2 ms for up to limit_ms; true when it became true. Used
// only to wait for progress, never to assert that something was fast.
inline bool eventually(const std::function<bool()> &cond, int limit_ms = 60000) {
    uint64_t end = tsk_clock_ms() + static_cast<uint64_t>(limit_ms);
    while (!cond()) {
        if (tsk_clock_diff(end, tsk_clock_ms()) <= 0) return cond();
        usleep(2000);
    }
    return true;
}

// Waits until a task's body has returned and the task can run no more.
inline bool finished(Body &b, Task *t, int limit_ms = 60000) {
    return eventually([&] { return b.done.load() && tsk_task_done(t); }, limit_ms);
}

}  // namespace tasking_test
