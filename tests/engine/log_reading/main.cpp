// Runs the log reading tests inside the task system in thread mode with
// a server object installed: the tests are the server's main routine, and
// the workers they start run queued internal requests.
#include "engine/server/server_object.h"
#include "tests/support/task_system_main.h"

int main(int argc, char **argv) {
    static Server server;
    srv_install(&server);
    return run_tests_in_task_system(argc, argv);
}
