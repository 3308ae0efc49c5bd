// What a signal handler does before it returns to the interrupted code.
#pragma once

// Called by a signal handler just before it returns (async-signal safe;
// errno kept). The return loads the thread's TLS segment again from its
// descriptor; a user-mode emulator that keeps one descriptor table for all
// threads then hands back whichever thread's descriptor was set last, and
// the thread goes on with another thread's TLS (its locks and joins fail
// with EDEADLK). The thread's own descriptor is written back first when
// the two differ; on a kernel they never do, and nothing is written.
void signal_keep_thread_descriptor();
