// Every test runs inside the task system in thread mode.
#include "tests/support/task_system_main.h"

int main(int argc, char **argv) { return run_tests_in_task_system(argc, argv); }
