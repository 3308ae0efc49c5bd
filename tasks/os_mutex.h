// Pooled mutexes and condition variables, the recursive OSMutex, the
// auto-reset event UTSemaphore, a mutex object with virtual operations and
// two small process records (root process id, engine name).
//
// Every pthread mutex and condition the system creates through this library
// comes from one of two process-wide pools: taking one pops a free list and
// returning one pushes it back, so creation is cheap and cannot fail once
// the pool has stock. Holders lock a SafeMutex with the plain pthread calls
// on the mutex it points to. A mutex must be unlocked when it is returned.
#pragma once

#include <pthread.h>

#include "tasks/ovt_export.h"

// One word: the pool entry's pthread mutex (null when none is held).
typedef pthread_mutex_t *SafeMutex;
// One word: the pool entry's condition variable.
typedef pthread_cond_t *SafeCond;

// Recursive mutex. owner is 0 while nobody holds it; count is the number
// of holds of the owner. Only the owner itself can find its id in owner,
// which is why OS_MutexGet may read it without the lock.
typedef struct OSMutex {
    SafeMutex mutex;
    pthread_t owner;
    int count;
} OSMutex;

// Auto-reset event. A signal sets signalled and wakes every waiter; the
// first waiter to re-acquire the mutex clears it and returns, the others
// wait again. A signal while nobody waits stays pending (at most one).
typedef struct UTSemaphore {
    SafeCond cond;
    SafeMutex mutex;
    int signalled;
} UTSemaphore;

// Pools: 0 on success, else an errno value. The attributes are ignored:
// every pooled mutex and condition has the default attributes.
OVT_API int ut_safe_pthread_mutex_init(SafeMutex *holder, const pthread_mutexattr_t *attributes);
OVT_API int ut_safe_pthread_mutex_destroy(SafeMutex *holder);
OVT_API int ut_safe_pthread_mutex_alloc(int n);
OVT_API int ut_safe_pthread_mutex_clean(void);
OVT_API int ut_safe_pthread_cond_init(SafeCond *holder, const pthread_condattr_t *attributes);
OVT_API int ut_safe_pthread_cond_destroy(SafeCond *holder);
OVT_API int ut_safe_pthread_cond_alloc(int n);
OVT_API int ut_safe_pthread_cond_clean(void);

// Recursive mutex.
OVT_API int OS_MutexInit(OSMutex *m);
OVT_API int OS_MutexGet(OSMutex *m);     // 0
OVT_API int OS_MutexGive(OSMutex *m);    // holds left, or pthread_mutex_unlock's result
OVT_API int OS_MutexTryGet(OSMutex *m);  // 1 acquired, 0 busy
OVT_API int OS_MutexFini(OSMutex *m);

// Auto-reset event: open and close return 0 or a pool error; the others 1
// (test returns the signalled flag).
OVT_API int ut_pthread_open_semaphore(UTSemaphore *s, int initial);
OVT_API int ut_pthread_signal_semaphore(UTSemaphore *s);
OVT_API int ut_pthread_waiton_semaphore(UTSemaphore *s);
OVT_API int ut_pthread_test_semaphore(UTSemaphore *s);
OVT_API int ut_pthread_reset_semaphore(UTSemaphore *s);
OVT_API int ut_pthread_close_semaphore(UTSemaphore *s);

// The temporary-file cleaner mutex: active only while running as the engine.
OVT_API void OS_SetRunningAsEngine(int flag);
OVT_API void OS_GetTmpCleanerMutex(void);
OVT_API void OS_GiveTmpCleanerMutex(void);

// Root process id: recorded once; getpid() when none is recorded.
OVT_API void OS_SetRootPid(int pid);
OVT_API void OS_ResetRootPid(void);
OVT_API int OS_GetRootPid(void);

// Engine name: a null or empty name clears it; longer than 251 bytes is cut.
OVT_API void OS_SetEngineName(const char *name);
OVT_API int OS_IsEngineName(const char *name);

#ifdef __cplusplus
// A mutex object behind virtual operations, slot order lock, unlock, destroy.
class a_ut_vmutex {
public:
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual void destroy() = 0;  // returns the mutex to the pool and frees the object

protected:
    ~a_ut_vmutex() = default;
};

// A new mutex object holding a pooled mutex; null when the pool is exhausted.
OVT_API a_ut_vmutex *UT_Vmutex_Create(void);
#endif
