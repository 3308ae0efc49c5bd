// Calls shared between the files of liborvtasks that are not part of its
// exported interface (hidden visibility). Tests of the library internals
// link the library's objects directly to reach them.
#pragma once

#include <signal.h>
#include <stddef.h>

// Pool locks, made at library load and released at the last unload.
void ut_pools_create_locks();
void ut_pools_destroy_locks();

// Pool bookkeeping, for tests: entries on the free list and in use.
struct ut_pool_counts {
    int mutex_free;
    int mutex_in_use;
    int cond_free;
    int cond_in_use;
};
ut_pool_counts ut_pools_counts();

// Copies at most size bytes of the variable's value and terminates the last
// byte; null when it is unset (or size is 0).
char *env_copy(const char *name, char *buffer, size_t size);

// Library load and unload (run by the loader; callable again by tests).
void tasks_library_init();
void tasks_library_fini();

// Signal layer internals.
void os_kernel_check();
int os_core_dump_delay_flag();
void os_signal_handler(int sig, siginfo_t *info, void *context);
int os_set_signal_action(int sig, struct sigaction *previous);
void os_restore_signal_handlers();

// Semaphore-set list: created at load, destroyed at the last unload.
void sysv_sema_list_create();
void sysv_sema_list_destroy();
// Members per set for a new list: OVX_MAX_NSEMS or the system's limit,
// checked by creating (and removing) one trial set.
int sysv_probe_set_size();
