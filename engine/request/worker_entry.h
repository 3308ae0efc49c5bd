// The entry of every worker task and the console line of the request layer.
//
// wrk_worker_main attaches a worker context to the running task, takes
// deferred calls until one answers 0 (tsk_worker_take_work), and destroys
// the context again, so a worker never outlives its context or runs a call
// without one. console_message writes one line to the server's console.
#pragma once
#include <stdint.h>

void wrk_worker_main(uintptr_t argument);
void console_message(const char *text);
