// Runs the cache I/O tests as the server's main routine in thread mode, on a
// worker context of its own (flushes need exclusive access); the timer
// service runs beside them and is stopped afterwards.
#include <gtest/gtest.h>

#include "engine/txn/worker_context.h"
#include "utils/tasking/atimer.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_system.h"

namespace {

int g_result = 1;

void server_main(uintptr_t) {
  wrk_context_create(tsk_current());
  g_result = RUN_ALL_TESTS();
  tsk_timer_stop();
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  tsk_select_mode(1);
  tsk_run_server(server_main, 0, 0);
  return g_result;
}
