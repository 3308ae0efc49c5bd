// Tiny process utilities and the debugging hooks other layers consult.
// Both hooks answer 0 in this build, which keeps the normal paths: the
// command-line setting stays, assert_fail aborts, and the fatal path may
// crash on purpose through dbg_crash_now.
#pragma once

int os_getpid();
int dbg_hook_command_line();
int dbg_hook_assert();
// Raises SIGFPE by an integer division of zero by zero, so the crash
// handler records the state of the process. Returns only when a handler
// returns from the signal.
void dbg_crash_now();
