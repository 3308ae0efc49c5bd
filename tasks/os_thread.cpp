// Thread records, attachable threads and the tracked-thread list.
//
// Record invariants: a record is on the record list from its creation
// until it is freed; it is bound (through the thread key) to the thread
// that owns it while its attach count is above 0; an unbound record stays
// listed only when it is joinable, until OS_WaitOnThreadTermination or the
// last OS_Fini. The attach count and the binding are touched only by the
// owning thread. The wake value is stored before the event is signalled
// and read after the wait, so a waiter sees the last value given before
// its wait returned.
//
// Lock order: the record-list mutex (recursive OSMutex) may be held when
// the pools' locks are taken, never the other way round. The tracked list
// has its own plain mutex and never nests with the record list.
#include "tasks/os_thread.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "tasks/os_mutex.h"
#include "utils/containers/mem_alloc.h"

struct OSThread {
    OSThread *next;
    int wake;
    UTSemaphore event;
    pthread_t thread;
    int attach;
    uintptr_t tls;
    int joinable;
    int joining;  // a join of this record's thread is under way
};

namespace {

constexpr size_t kMinimumStack = 0x40000;
const pthread_key_t kNoKey = static_cast<pthread_key_t>(-1);

// Guards the creation and deletion of the thread key and the list mutex.
pthread_mutex_t g_bootstrap = PTHREAD_MUTEX_INITIALIZER;
pthread_key_t g_key = kNoKey;
OSMutex g_list_mutex = {nullptr, 0, 0};
bool g_ready = false;
OSThread *g_head = nullptr;
int g_init_count = 0;

void ensure_globals() {
    if (__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE)) return;
    pthread_mutex_lock(&g_bootstrap);
    if (!g_ready) {
        if (g_key == kNoKey) {
            pthread_key_t key;
            if (pthread_key_create(&key, nullptr) == 0) g_key = key;
        }
        if (g_key != kNoKey && OS_MutexInit(&g_list_mutex) == 0) __atomic_store_n(&g_ready, true, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_bootstrap);
}

class ListLock {
public:
    ListLock() { OS_MutexGet(&g_list_mutex); }
    ~ListLock() { OS_MutexGive(&g_list_mutex); }
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;
};

OSThread *bound_record() {
    if (!__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE)) return nullptr;
    return static_cast<OSThread *>(pthread_getspecific(g_key));
}

bool unlink_record(OSThread *record) {
    for (OSThread **p = &g_head; *p; p = &(*p)->next) {
        if (*p == record) {
            *p = record->next;
            record->next = nullptr;
            return true;
        }
    }
    return false;
}

void free_record(OSThread *record) {
    ut_pthread_close_semaphore(&record->event);
    mem_free(record);
}

OSThread *new_record(int joinable) {
    ensure_globals();
    if (!g_ready) return nullptr;
    OSThread *record = static_cast<OSThread *>(mem_alloc(sizeof(OSThread)));
    memset(record, 0, sizeof *record);
    if (ut_pthread_open_semaphore(&record->event, 0) != 0) {
        mem_free(record);
        return nullptr;
    }
    record->thread = pthread_self();
    record->attach = 1;
    record->joinable = joinable;
    {
        ListLock lock;
        record->next = g_head;
        g_head = record;
    }
    pthread_setspecific(g_key, record);
    return record;
}

// Drops the calling thread's binding; a record that is not joinable is
// unlinked and freed, a joinable one stays listed for its joiner.
void release_binding() {
    OSThread *record = bound_record();
    if (!record) return;
    pthread_setspecific(g_key, nullptr);
    if (record->joinable) return;
    bool listed;
    {
        ListLock lock;
        listed = unlink_record(record);
    }
    if (listed) free_record(record);
}

}  // namespace

void OS_Init(void) {
    ensure_globals();
    if (!g_ready) return;
    ListLock lock;
    if (g_init_count++ == 0 && !bound_record()) new_record(0);
}

void OS_Fini(void) {
    if (!__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE)) return;
    OS_MutexGet(&g_list_mutex);
    if (g_init_count > 1) {
        --g_init_count;
        OS_MutexGive(&g_list_mutex);
        return;
    }
    g_init_count = 0;
    release_binding();
    while (OSThread *record = g_head) {
        g_head = record->next;
        free_record(record);
    }
    OS_MutexGive(&g_list_mutex);
    pthread_mutex_lock(&g_bootstrap);
    __atomic_store_n(&g_ready, false, __ATOMIC_RELEASE);
    OS_MutexFini(&g_list_mutex);
    pthread_key_delete(g_key);
    g_key = kNoKey;
    pthread_mutex_unlock(&g_bootstrap);
}

OSThread *OS_Me(void) {
    ensure_globals();
    OSThread *record = bound_record();
    return record ? record : new_record(0);
}

OSThread *OS_Attach_Thread(void) {
    ensure_globals();
    OSThread *record = bound_record();
    if (!record) return new_record(0);
    ++record->attach;
    return record;
}

int OS_Detach_Thread(void) {
    OSThread *record = bound_record();
    if (!record) return 0;
    if (--record->attach > 0) return record->attach;
    release_binding();
    return 0;
}

void OS_End_Thread(void) {
    OS_Detach_Thread();
    pthread_exit(nullptr);
}

int OS_Wakeup(OSThread *record, int value) {
    __atomic_store_n(&record->wake, value, __ATOMIC_RELEASE);
    ut_pthread_signal_semaphore(&record->event);
    return 1;
}

void OS_End_Thread_Wakeup(OSThread *record, int value) {
    OS_Detach_Thread();
    OS_Wakeup(record, value);
    pthread_exit(nullptr);
}

int OS_WaitEx(OSThread *record) {
    ut_pthread_waiton_semaphore(&record->event);
    return __atomic_load_n(&record->wake, __ATOMIC_ACQUIRE);
}

int OS_Wait(void) { return OS_WaitEx(OS_Me()); }

void OS_SetTLS(OSThread *record, uintptr_t word) { record->tls = word; }

uintptr_t OS_GetTLS(OSThread *record) { return record->tls; }

int OS_WaitOnThreadTermination(OSThread *record) {
    if (!record || !__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE)) return 0;
    pthread_t thread;
    {
        ListLock lock;
        bool listed = false;
        for (OSThread *r = g_head; r; r = r->next) listed = listed || r == record;
        if (!listed) return 0;
        // Joining a thread that was started detached, or joining one thread
        // twice, is undefined: refuse both.
        if (!record->joinable || record->joining) return EINVAL;
        record->joining = 1;
        thread = record->thread;
    }
    // The list mutex is not held across the join: the ending thread may
    // still walk or change the list on its way out.
    int r = pthread_join(thread, nullptr);
    bool listed;
    {
        ListLock lock;
        if (r != 0) {
            record->joining = 0;
            return r;
        }
        listed = unlink_record(record);
    }
    if (listed) free_record(record);
    return r;
}

int OS_TerminateThread(OSThread *record) {
    if (!record) return 0;
    return pthread_cancel(record->thread) == 0 ? 1 : 0;
}

void OS_ThreadWalk(OS_ThreadWalkCallback callback, void *user) {
    ensure_globals();
    if (!g_ready || !callback) return;
    ListLock lock;
    for (OSThread *r = g_head; r;) {
        OSThread *next = r->next;
        if (callback(r, user)) break;
        r = next;
    }
}

// ---- attachable threads ---------------------------------------------------

namespace {

// Lives on the creator's stack until the new thread signals `started`.
struct StartBlock {
    OSThread *result;
    OS_ThreadStart start;
    void *argument;
    int joinable;
    UTSemaphore started;
};

void *begin_thread_trampoline(void *p) {
    StartBlock *block = static_cast<StartBlock *>(p);
    OSThread *record = new_record(block->joinable);
    block->result = record;
    OS_ThreadStart start = block->start;
    void *argument = block->argument;
    ut_pthread_signal_semaphore(&block->started);
    // From here on the block may no longer exist.
    if (record) {
        start(argument);
        release_binding();
    }
    return nullptr;
}

}  // namespace

OSThread *OS_Begin_Thread_Attachable(OS_ThreadStart start, int, size_t stack_size, void *argument, void *,
                                     int joinable) {
    if (!start || !OS_Me()) return nullptr;
    StartBlock block;
    block.result = nullptr;
    block.start = start;
    block.argument = argument;
    block.joinable = joinable;
    if (ut_pthread_open_semaphore(&block.started, 0) != 0) return nullptr;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setscope(&attributes, PTHREAD_SCOPE_SYSTEM);
    pthread_attr_setdetachstate(&attributes, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    if (stack_size != 0)
        pthread_attr_setstacksize(&attributes, stack_size < kMinimumStack ? kMinimumStack : stack_size);
    pthread_t thread;
    int r = tracking_pthread_create(&thread, &attributes, begin_thread_trampoline, &block);
    pthread_attr_destroy(&attributes);
    if (r == 0) ut_pthread_waiton_semaphore(&block.started);
    ut_pthread_close_semaphore(&block.started);
    return r == 0 ? block.result : nullptr;
}

// ---- tracked threads -------------------------------------------------------

namespace {

struct ThreadID {
    ThreadID *prev;
    ThreadID *next;
    pthread_t thread;
    unsigned char will_return;
    bool detached;  // started detached: it cannot be joined, only waited out
};

// The list is static and only ever emptied, so that a thread cancelled
// by thread_cleanup may still take its mutex on the way out.
struct ThreadList {
    pthread_mutex_t mutex;
    ThreadID *head;
};
ThreadList g_tracked = {PTHREAD_MUTEX_INITIALIZER, nullptr};

__thread ThreadID *t_tracked_entry = nullptr;

struct TrackedStart {
    void *(*start)(void *);
    void *argument;
    ThreadID *entry;
};

bool tracked_is_listed(const ThreadID *entry) {
    for (ThreadID *e = g_tracked.head; e; e = e->next)
        if (e == entry) return true;
    return false;
}

void tracked_unlink(ThreadID *e) {
    if (e->prev)
        e->prev->next = e->next;
    else
        g_tracked.head = e->next;
    if (e->next) e->next->prev = e->prev;
    e->prev = e->next = nullptr;
}

// Runs when the routine returns, and when the thread ends through
// pthread_exit or cancellation. The entry may already have been removed
// (and its memory reused) by thread_cleanup: it is removed only when it is
// still listed and names this thread.
void tracked_remove_own(void *p) {
    ThreadID *entry = static_cast<ThreadID *>(p);
    pthread_mutex_lock(&g_tracked.mutex);
    bool mine = tracked_is_listed(entry) && pthread_equal(entry->thread, pthread_self());
    if (mine) tracked_unlink(entry);
    t_tracked_entry = nullptr;
    pthread_mutex_unlock(&g_tracked.mutex);
    if (mine) mem_free(entry);
}

void *tracked_thread_main(void *p) {
    TrackedStart start = *static_cast<TrackedStart *>(p);
    mem_free(p);
    // The creator listed the entry before this thread could end; taking the
    // mutex once waits for that listing to be complete.
    pthread_mutex_lock(&g_tracked.mutex);
    pthread_mutex_unlock(&g_tracked.mutex);
    t_tracked_entry = start.entry;

    void *result = nullptr;
    pthread_cleanup_push(tracked_remove_own, start.entry);
    result = start.start(start.argument);
    pthread_cleanup_pop(1);
    return result;
}

void pause_briefly() {
    struct timespec t = {0, 1000000};  // 1 ms
    nanosleep(&t, nullptr);
}

}  // namespace

int tracking_pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                            void *argument) {
    ThreadID *entry = static_cast<ThreadID *>(mem_alloc(sizeof(ThreadID)));
    entry->prev = entry->next = nullptr;
    entry->will_return = 1;
    int state = PTHREAD_CREATE_JOINABLE;
    if (attributes) pthread_attr_getdetachstate(attributes, &state);
    entry->detached = state == PTHREAD_CREATE_DETACHED;
    TrackedStart *block = static_cast<TrackedStart *>(mem_alloc(sizeof(TrackedStart)));
    block->start = start;
    block->argument = argument;
    block->entry = entry;
    // The entry is listed by the creator, under the mutex and before the new
    // thread can take it, so that a thread_cleanup right after this call
    // already sees the thread.
    pthread_mutex_lock(&g_tracked.mutex);
    pthread_t id;
    int r = pthread_create(&id, attributes, tracked_thread_main, block);
    if (r == 0) {
        entry->thread = id;
        entry->next = g_tracked.head;
        if (g_tracked.head) g_tracked.head->prev = entry;
        g_tracked.head = entry;
    }
    pthread_mutex_unlock(&g_tracked.mutex);
    if (r != 0) {
        mem_free(block);
        mem_free(entry);
        return r;
    }
    if (thread) *thread = id;
    return 0;
}

void thread_will_return(int flag) {
    ThreadID *entry = t_tracked_entry;
    if (!entry) return;
    pthread_mutex_lock(&g_tracked.mutex);
    if (tracked_is_listed(entry) && pthread_equal(entry->thread, pthread_self()))
        entry->will_return = static_cast<unsigned char>(flag & 0xFF);
    pthread_mutex_unlock(&g_tracked.mutex);
}

void thread_cleanup(void) {
    pthread_t self = pthread_self();
    for (;;) {
        pthread_mutex_lock(&g_tracked.mutex);
        ThreadID *e = g_tracked.head;
        while (e && (!e->will_return || pthread_equal(e->thread, self))) e = e->next;
        if (!e) break;  // the mutex stays held for the cancelling pass
        pthread_t thread = e->thread;
        bool detached = e->detached;
        pthread_mutex_unlock(&g_tracked.mutex);
        // The thread removes its own entry as it ends, so the scan finds the
        // entry again until then. A detached thread cannot be joined.
        if (detached || pthread_join(thread, nullptr) != 0) pause_briefly();
    }
    while (ThreadID *e = g_tracked.head) {
        tracked_unlink(e);
        if (!pthread_equal(e->thread, self)) pthread_cancel(e->thread);
        if (e == t_tracked_entry) t_tracked_entry = nullptr;
        mem_free(e);
    }
    pthread_mutex_unlock(&g_tracked.mutex);
}
