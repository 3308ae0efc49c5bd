// Every test runs inside the task system with a server object installed.
#include "engine/server/server_object.h"
#include "tests/support/task_system_main.h"

int main(int argc, char **argv) {
    static Server server;
    srv_install(&server);
    return run_tests_in_task_system(argc, argv);
}
