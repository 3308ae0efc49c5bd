// The poll-thread tests once more with the task system in fiber mode: the
// service worker is then a fiber, and the tests run on the server's fiber.
#include <gtest/gtest.h>

#include "tests/support/task_system_main.h"
#include "utils/tasking/task_system.h"

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (tsk_select_mode(0) != TSK_MODE_FIBER) {
        printf("fiber mode is not available here\n");
        return 0;
    }
    tsk_run_server(task_system_main::server_routine, 0, 1u << 20);
    return task_system_main::g_result;
}
