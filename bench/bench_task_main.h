// A benchmark program's main routine for benchmarks of the engine whole:
// they run as the server routine of the task system in thread mode, with a
// server object installed, as the engine's own work does. The program's
// routine starts what it needs, runs the benchmarks with bench_argc and
// bench_argv, and stops what it started.
#pragma once
#include <stdint.h>

#include "engine/server/server_object.h"
#include "utils/tasking/task_system.h"

inline int bench_argc = 0;
inline char **bench_argv = nullptr;

// The whole of main.
inline int run_benchmarks_in_task_system(int argc, char **argv, void (*routine)(uintptr_t)) {
    static Server server;
    srv_install(&server);
    bench_argc = argc;
    bench_argv = argv;
    tsk_select_mode(1);
    tsk_run_server(routine, 0, 0);
    return 0;
}
