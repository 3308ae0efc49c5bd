// The entry of every worker task and the console line of the request layer.
//
// wrk_worker_main attaches a worker context to the running task, takes
// deferred calls until one answers 0 (tsk_worker_take_work), and destroys
// the context again, so a worker never outlives its context or runs a call
// without one. A non-zero argument is a function (void (*)()) called once
// the context is in the worker list, before the first call is taken: the
// starter learns that the worker's engine-wide access (the list change) is
// over. console_message writes one line to the server's console.
#pragma once
#include <stdint.h>

void wrk_worker_main(uintptr_t argument);
void console_message(const char *text);
