// Task-system start-up: the mode (thread or fiber, fixed once per process),
// tsk_run_server around the server's main routine, the soak threads that
// schedule fibers and poll their timeouts every 100 ms.
#pragma once
#include <stdint.h>

#include "utils/tasking/task.h"

enum { TSK_MODE_FIBER = 0, TSK_MODE_THREAD = 1 };

// First call only: thread mode when forced or when fibers cannot be used,
// fiber mode otherwise. Returns the mode in force.
int tsk_select_mode(int force_thread_mode);
// 1 in thread mode, 0 in fiber mode (thread mode when nothing was selected yet).
int tsk_thread_mode();
// Starts the task system, runs main(argument) on the calling thread as a
// task (after the "ATimer" task exists) and returns when it returns.
void tsk_run_server(TaskEntry main, uintptr_t argument, uint32_t stack_size);
// Fiber timeouts: wakes every fiber task that awaits a time-out whose
// deadline has come (called by the soak thread holding the tick).
void tsk_scan_timeouts(uint64_t now);
// Bodies of the scheduler threads (fiber mode).
void tsk_soak_thread(uintptr_t index);
void tsk_bg_soak_thread(uintptr_t index);
// The calling thread's scheduler fiber, or null when it is not a soak thread.
struct Fiber *tsk_scheduler_fiber();
// Whole seconds of a deferral's run worth reporting (debug output): the
// seconds when between 10 and 82799, else -1.
int tsk_long_deferral_seconds(uint64_t elapsed_ms);
// Number of soak-thread pairs started (0 in thread mode).
int tsk_soak_pairs_started();
// 1 once the entry of the task has returned and it can no longer run
// (a fiber task has switched out for good). Owners test it before deleting.
int tsk_task_done(Task *task);
