// Runs the mirroring tests inside the task system in thread mode, as the
// server runs its workers: light locks and waits behave as they do there.
#include "tests/support/task_system_main.h"

int main(int argc, char **argv) { return run_tests_in_task_system(argc, argv); }
