// Runs the miscellaneous built-in tests as the server's main routine in
// thread mode, with a server object and the server's message list, on a
// worker context of its own.
#include "engine/server/server_object.h"
#include "engine/txn/worker_context.h"
#include "tests/support/task_system_main.h"
#include "utils/messages/msg_list.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/task.h"

namespace {

void own_worker() {
    wrk_context_create(tsk_current());
    static DBMsgList list;
    msg_server_list_init(&list, 400);
}

}  // namespace

int main(int argc, char **argv) {
    static Server server;
    srv_install(&server);
    return run_tests_in_task_system(argc, argv, own_worker);
}
