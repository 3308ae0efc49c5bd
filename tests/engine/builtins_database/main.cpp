// Every test runs inside the task system with a server object installed,
// ten workers and a page cache.
#include "tests/support/server_test_main.h"

int main(int argc, char **argv) { return run_tests_with_a_server(argc, argv); }
