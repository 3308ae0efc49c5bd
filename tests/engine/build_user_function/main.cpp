// Runs the user-function tests as the server's main routine in thread mode,
// on a worker context of its own, so calls run as procedure calls do.
#include "engine/txn/worker_context.h"
#include "tests/support/task_system_main.h"
#include "utils/tasking/task.h"

namespace {

void own_worker() { wrk_context_create(tsk_current()); }

}  // namespace

int main(int argc, char **argv) { return run_tests_in_task_system(argc, argv, own_worker); }
