// Runs every worker-wait test inside the task system, in the mode the
// program was built for: the tests are the server's main routine.
#include <gtest/gtest.h>

#include "engine/server/server_startup.h"
#include "tests/utils/tasking/tasking_helpers.h"

namespace {
int g_result = 1;
void server_main(uintptr_t) { g_result = RUN_ALL_TESTS(); }
}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
#ifdef ORV_TEST_FIBER_MODE
    srv_task_settings().processors_in_use = 4;
    tsk_select_mode(0);
#else
    tsk_select_mode(1);
#endif
    tsk_run_server(server_main, 0, 0);
    return g_result;
}
