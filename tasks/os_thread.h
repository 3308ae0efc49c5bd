// Thread records and attachable threads.
//
// A thread that asks for one gets a record (OSThread): a wake value and an
// auto-reset event, so that one thread parks itself (OS_Wait) and another
// wakes it with a number (OS_Wakeup); one thread-local word; and whether
// the thread can be joined after it ended. The library also starts threads
// of its own (attachable threads) and keeps a second, independent list of
// every thread it creates (the tracked-thread list), so that the process
// can join or cancel them at the very end (thread_cleanup).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "tasks/ovt_export.h"

typedef struct OSThread OSThread;
typedef void (*OS_ThreadStart)(void *argument);
typedef int (*OS_ThreadWalkCallback)(OSThread *record, void *user);

// Counted initialisation; the first call must run before other threads
// use the library. The last OS_Fini frees every record still listed.
OVT_API void OS_Init(void);
OVT_API void OS_Fini(void);

// The caller's record, made on first use (attach count 1, not joinable).
OVT_API OSThread *OS_Me(void);
OVT_API OSThread *OS_Attach_Thread(void);
// 0 without a record or when the count reaches 0 (the record is released
// unless joinable); otherwise the count left.
OVT_API int OS_Detach_Thread(void);
OVT_API void OS_End_Thread(void) __attribute__((noreturn));
OVT_API int OS_Wakeup(OSThread *record, int value);  // 1
OVT_API void OS_End_Thread_Wakeup(OSThread *record, int value) __attribute__((noreturn));
// Waits for a wake-up (consuming it) and returns the last wake value.
OVT_API int OS_WaitEx(OSThread *record);
OVT_API int OS_Wait(void);
OVT_API void OS_SetTLS(OSThread *record, uintptr_t word);
OVT_API uintptr_t OS_GetTLS(OSThread *record);
// Joins a listed joinable record's thread, then frees the record. 0 when
// the record is not listed; EINVAL for a record that is not joinable.
OVT_API int OS_WaitOnThreadTermination(OSThread *record);
// Asks the record's thread to end (cancellation); 1 when the request was
// made. It ends at its next cancellation point; the process goes on.
OVT_API int OS_TerminateThread(OSThread *record);
// Calls back for each listed record, newest first, until one returns
// nonzero. The list mutex is held (recursive) during the walk.
OVT_API void OS_ThreadWalk(OS_ThreadWalkCallback callback, void *user);
// Starts a thread running start(argument) with a record of its own; a
// nonzero stack size below 262144 bytes is raised to 262144. Returns the
// record, or 0 when no thread was started.
OVT_API OSThread *OS_Begin_Thread_Attachable(OS_ThreadStart start, int unused, size_t stack_size, void *argument,
                                             void *unused2, int joinable);

// pthread_create, with the thread listed on the tracked-thread list while
// its routine runs (also when it ends through pthread_exit or cancellation).
OVT_API int tracking_pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                                    void *argument);
// Nonzero: the calling tracked thread ends by itself and is joined at
// clean-up; zero: it never returns and is cancelled. Ignored elsewhere.
OVT_API void thread_will_return(int flag);
// Joins (or waits out) every tracked thread that will return, cancels the
// rest, and empties the list. The list can be used again afterwards.
OVT_API void thread_cleanup(void);
