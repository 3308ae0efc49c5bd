// Every test runs inside the task system with a server object installed,
// twelve workers and a page cache.
#include "engine/server/server.h"
#include "engine/server/server_object.h"
#include "engine/store/cache_create.h"
#include "tests/support/task_system_main.h"

namespace {
void before_tests() {
    srv_start_workers(12);
    cache_create(4096, 512);
}
}  // namespace

int main(int argc, char **argv) {
    static Server server;
    srv_install(&server);
    return run_tests_in_task_system(argc, argv, before_tests);
}
