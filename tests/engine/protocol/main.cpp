// Runs the presentation tests as the server's main routine, so that tasks
// and worker contexts are real.
#include <gtest/gtest.h>

#include "tests/utils/tasking/tasking_helpers.h"

namespace {
int g_result = 1;
void server_main(uintptr_t) { g_result = RUN_ALL_TESTS(); }
}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    tsk_select_mode(1);
    tsk_run_server(server_main, 0, 0);
    return g_result;
}
