// Runs the TDS tests as the server's main routine, so that tasks and
// worker contexts are real.
#include "tests/support/task_system_main.h"

int main(int argc, char **argv) { return run_tests_in_task_system(argc, argv); }
