// Bodies run as thread tasks of their own, for the store's stress tests: a
// runner holds one body and a flag set when it returns; run_task_bodies
// starts every runner and waits, a bounded number of half-millisecond
// polls, for all of them (or the two steps apart). A runner whose task
// never ends stays alive until the program exits: the caller keeps the
// runners alive, never frees them after a failed wait.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <vector>

#include "tests/utils/tasking/tasking_helpers.h"
#include "utils/tasking/task.h"

namespace store_file_test {

// A runner is the task-system tests' body: a function and a flag set when
// it returns; run_entry is the task entry that runs it.
using Runner = tasking_test::Body;

inline void run_entry(uintptr_t p) { tasking_test::body_entry(p); }

// Starts each runner as a thread task called name; a task that cannot be
// started fails the test and answers false.
inline bool start_task_bodies(std::vector<Runner> &runners, const char *name) {
    for (auto &r : runners)
        if (!tsk_create_thread_task(run_entry, reinterpret_cast<uintptr_t>(&r), 256 * 1024, name)) {
            ADD_FAILURE() << "a " << name << " task could not be started";
            return false;
        }
    return true;
}

// Answers whether every runner has finished within polls waits of half a
// millisecond.
inline bool wait_task_bodies(std::vector<Runner> &runners, int polls) {
    for (int i = 0; i < polls; ++i) {
        bool all = true;
        for (auto &r : runners) all = all && r.done.load();
        if (all) return true;
        usleep(500);
    }
    return false;
}

// Starts the runners and waits for them, as above.
inline bool run_task_bodies(std::vector<Runner> &runners, const char *name, int polls) {
    return start_task_bodies(runners, name) && wait_task_bodies(runners, polls);
}

}  // namespace store_file_test
