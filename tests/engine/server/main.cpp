// Runs the tests as the server routine of the task system (thread mode), so
// worker tasks and deferred calls behave as in the server.
#include "tests/support/task_system_main.h"

int main(int argc, char **argv) { return run_tests_in_task_system(argc, argv); }
