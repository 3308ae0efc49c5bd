// Runs the tests as the server routine of the task system (thread mode), so
// worker tasks and deferred calls behave as in the server.
#include <gtest/gtest.h>

#include "utils/tasking/atimer.h"
#include "utils/tasking/task_system.h"

namespace {

int g_result = 1;

void routine(uintptr_t) {
  g_result = RUN_ALL_TESTS();
  tsk_timer_stop();
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  tsk_select_mode(1);
  tsk_run_server(routine, 0, 0);
  return g_result;
}
