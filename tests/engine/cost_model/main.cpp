// Every test runs inside the task system with a server object installed,
// ten workers and a page cache of 512 pages of 4 KB.
#include <stdlib.h>

#include "engine/server/server.h"
#include "engine/server/server_object.h"
#include "engine/store/cache_create.h"
#include "tests/support/task_system_main.h"

namespace {
void before_tests() {
    srv_start_workers(10);
    const char *pages = getenv("ORV_COST_MODEL_CACHE_PAGES");
    cache_create(4096, pages && atoi(pages) > 0 ? uint32_t(atoi(pages)) : 512u);
}
}  // namespace

int main(int argc, char **argv) {
    static Server server;
    srv_install(&server);
    return run_tests_in_task_system(argc, argv, before_tests);
}
