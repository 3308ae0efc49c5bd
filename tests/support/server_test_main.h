// The main routine of a test program whose tests start databases: every
// test runs inside the task system with a server object installed, ten
// workers and a page cache of 512 pages of 4 KB.
#pragma once
#include "engine/server/server.h"
#include "engine/server/server_object.h"
#include "engine/store/cache_create.h"
#include "tests/support/task_system_main.h"

namespace server_test_main {
inline void before_tests() {
    srv_start_workers(10);
    cache_create(4096, 512);
}
}  // namespace server_test_main

inline int run_tests_with_a_server(int argc, char **argv) {
    static Server server;
    srv_install(&server);
    return run_tests_in_task_system(argc, argv, server_test_main::before_tests);
}
