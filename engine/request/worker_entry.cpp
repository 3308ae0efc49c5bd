// Worker task entry and console messages.
#include "engine/request/worker_entry.h"

#include "engine/txn/worker_context.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/task.h"

// Wraps a worker task's deferred work between creating and destroying its context, an order the
// calls depend on, and prints console messages, with null text printed as empty.
void wrk_worker_main(uintptr_t argument) {
    Task *self = tsk_current();
    wrk_context_create(self);
    if (argument) reinterpret_cast<void (*)()>(argument)();
    tsk_worker_take_work();
    wrk_context_destroy(self);
}

void console_message(const char *text) { msg_print(text != nullptr ? text : ""); }
