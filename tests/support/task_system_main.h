// A test program's main routine that runs every test inside the task
// system in thread mode: the tests are the server's main routine, so worker
// tasks, deferred calls and timers behave as in the server. A program may
// name a step that runs on the server task before the tests (a worker
// context of its own, say). After the tests the timer service is stopped.
#pragma once
#include <gtest/gtest.h>
#include <stdint.h>

#include "utils/tasking/atimer.h"
#include "utils/tasking/task_system.h"

namespace task_system_main {

inline int g_result = 1;
inline void (*g_before_tests)() = nullptr;

inline void server_routine(uintptr_t) {
    if (g_before_tests) g_before_tests();
    g_result = RUN_ALL_TESTS();
    tsk_timer_stop();
}

}  // namespace task_system_main

// The whole of main: returns the tests' result as the program's exit code.
inline int run_tests_in_task_system(int argc, char **argv, void (*before_tests)() = nullptr) {
    testing::InitGoogleTest(&argc, argv);
    task_system_main::g_before_tests = before_tests;
    tsk_select_mode(1);
    tsk_run_server(task_system_main::server_routine, 0, 0);
    return task_system_main::g_result;
}
