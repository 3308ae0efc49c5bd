// Mutex and condition pools, OSMutex, UTSemaphore, the mutex object, the
// temporary-file cleaner mutex and the root-pid and engine-name records.
//
// Pool invariants (under the pool's own lock): every entry is either on the
// free list or held by exactly one holder; in_use counts the held ones; when
// the last held entry comes back the free list is emptied, so an idle
// process keeps no pooled objects. pthread_*_init/destroy run only when the
// pool grows or is emptied.
#include "tasks/os_mutex.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <new>

#include "tasks/tasks_internal.h"

namespace {

// Entries made when a take finds the free list empty: the first take on an empty pool creates 50,
// hands out one and leaves 49 free.
constexpr int kRefill = 50;

// next links the entry only while it is on the free list; pool_take clears it.
struct MutexEntry {
    pthread_mutex_t object;  // first: a holder's pointer is the entry's address
    MutexEntry *next;
};

struct CondEntry {
    pthread_cond_t object;
    CondEntry *next;
};

// The list and both counts change only under *lock. The lock pointer itself is written under
// g_bootstrap, because the pool lock cannot guard its own creation.
template <class Entry>
struct Pool {
    pthread_mutex_t *lock = nullptr;
    Entry *free_list = nullptr;
    int free_count = 0;
    int in_use = 0;
};

Pool<MutexEntry> g_mutex_pool;
Pool<CondEntry> g_cond_pool;
// Guards the creation of the pool locks when a pool is used before the
// library's load-time set-up has run (or after its unload).
pthread_mutex_t g_bootstrap = PTHREAD_MUTEX_INITIALIZER;

// Answers the pool's lock, made on first use, or null when memory for it runs out; the pool
// operations turn null into ENOMEM. The acquire load pairs with the release store below, so a
// thread that sees the pointer also sees an initialised mutex.
template <class Entry>
pthread_mutex_t *pool_lock(Pool<Entry> &pool) {
    pthread_mutex_t *lock = __atomic_load_n(&pool.lock, __ATOMIC_ACQUIRE);
    if (lock) return lock;
    pthread_mutex_lock(&g_bootstrap);
    // Looked at again under g_bootstrap: two threads may both have found null above, and only the
    // first may create the lock.
    if (!pool.lock) {
        pthread_mutex_t *made = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
        if (made) {
            pthread_mutex_init(made, nullptr);
            __atomic_store_n(&pool.lock, made, __ATOMIC_RELEASE);
        }
    }
    lock = pool.lock;
    pthread_mutex_unlock(&g_bootstrap);
    return lock;
}

// The pointer is cleared before the mutex is destroyed, so a later pool call makes a new lock
// through pool_lock. No thread may hold or wait for the old lock at this time, since destroying a
// locked mutex is undefined.
template <class Entry>
void destroy_pool_lock(Pool<Entry> &pool) {
    pthread_mutex_lock(&g_bootstrap);
    pthread_mutex_t *lock = pool.lock;
    __atomic_store_n(&pool.lock, static_cast<pthread_mutex_t *>(nullptr), __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_bootstrap);
    if (lock) {
        pthread_mutex_destroy(lock);
        free(lock);
    }
}

// RAII guard so that every return path releases the pool lock.
class PoolGuard {
public:
    // A null lock is accepted and nothing is locked; the caller must test ok() before it touches
    // the pool.
    explicit PoolGuard(pthread_mutex_t *lock) : lock_(lock) {
        if (lock_) pthread_mutex_lock(lock_);
    }
    ~PoolGuard() {
        if (lock_) pthread_mutex_unlock(lock_);
    }
    bool ok() const { return lock_ != nullptr; }
    // A copied guard would unlock the same mutex twice, so copying is ruled out.
    PoolGuard(const PoolGuard &) = delete;
    PoolGuard &operator=(const PoolGuard &) = delete;

private:
    pthread_mutex_t *lock_;
};

// These overloads let the templates below serve both pools: the argument type picks the matching
// pthread call.
int init_object(pthread_mutex_t *m) { return pthread_mutex_init(m, nullptr); }
int init_object(pthread_cond_t *c) { return pthread_cond_init(c, nullptr); }
void destroy_object(MutexEntry *e) { pthread_mutex_destroy(&e->object); }
void destroy_object(CondEntry *e) { pthread_cond_destroy(&e->object); }

// On failure the error is returned, nothing stays allocated and *out is not written.
template <class Entry>
int make_entry(Entry **out) {
    Entry *e = static_cast<Entry *>(calloc(1, sizeof(Entry)));
    if (!e) return ENOMEM;
    int r = init_object(&e->object);
    if (r != 0) {
        free(e);
        return r;
    }
    *out = e;
    return 0;
}

// Adds n entries to the free list (pool lock held). 0 when at least one
// was added or n was 0; the error of the first failure otherwise.
template <class Entry>
int grow(Pool<Entry> &pool, int n) {
    int added = 0;
    int error = 0;
    for (int i = 0; i < n; ++i) {
        Entry *e = nullptr;
        error = make_entry(&e);
        if (error) break;
        e->next = pool.free_list;
        pool.free_list = e;
        ++pool.free_count;
        ++added;
    }
    // A partial refill counts as success: if 50 were asked for and the fourth fails, three usable
    // entries are on the list and the result is 0.
    return added > 0 || n <= 0 ? 0 : error;
}

// Destroys and frees every free entry (pool lock held).
template <class Entry>
void empty_free_list(Pool<Entry> &pool) {
    // The link is read before the entry is freed, since it lies inside that entry.
    while (Entry *e = pool.free_list) {
        pool.free_list = e->next;
        destroy_object(e);
        free(e);
    }
    pool.free_count = 0;
}

// Hands out the head of the free list. *holder receives a pointer into the entry and is written
// only on success.
template <class Entry, class Object>
int pool_take(Pool<Entry> &pool, Object **holder) {
    PoolGuard guard(pool_lock(pool));
    if (!guard.ok()) return ENOMEM;
    // Starting from 0 free and 0 in use, the refill gives 50 free, and the steps after it leave 49
    // free and 1 in use.
    if (!pool.free_list) {
        int r = grow(pool, kRefill);
        if (r) return r;
    }
    Entry *e = pool.free_list;
    pool.free_list = e->next;
    --pool.free_count;
    e->next = nullptr;
    ++pool.in_use;
    *holder = &e->object;
    return 0;
}

// The object must come from this same pool, be unlocked and have no waiters, because it goes to
// its next holder without being initialised again. An empty holder answers 0, so giving back twice
// through the same holder does nothing the second time.
template <class Entry, class Object>
int pool_give(Pool<Entry> &pool, Object **holder) {
    if (!holder || !*holder) return 0;
    PoolGuard guard(pool_lock(pool));
    // On this path the holder keeps its pointer, so the object still counts as held.
    if (!guard.ok()) return ENOMEM;
    // The cast relies on object being the first member of the entry.
    Entry *e = reinterpret_cast<Entry *>(*holder);
    e->next = pool.free_list;
    pool.free_list = e;
    ++pool.free_count;
    // With 49 free and 1 in use, the return makes 50 free and 0 in use, and all 50 are then
    // destroyed. The entry just given back is among them, so *holder must not be used after this.
    if (--pool.in_use <= 0) {
        pool.in_use = 0;
        empty_free_list(pool);
    }
    *holder = nullptr;
    return 0;
}

// Adds n entries to those already free; an n of 0 or less adds none and answers 0. Entries made in
// advance are also dropped when the last held one comes back.
template <class Entry>
int pool_alloc(Pool<Entry> &pool, int n) {
    PoolGuard guard(pool_lock(pool));
    if (!guard.ok()) return ENOMEM;
    return grow(pool, n);
}

// Held entries are not on the list, so they and in_use stay as they are.
template <class Entry>
int pool_clean(Pool<Entry> &pool) {
    PoolGuard guard(pool_lock(pool));
    if (!guard.ok()) return ENOMEM;
    empty_free_list(pool);
    return 0;
}

}  // namespace

// The results can be ignored: if a lock could not be made here, pool_lock tries again at the next
// use.
void ut_pools_create_locks() {
    pool_lock(g_mutex_pool);
    pool_lock(g_cond_pool);
}

void ut_pools_destroy_locks() {
    destroy_pool_lock(g_cond_pool);
    destroy_pool_lock(g_mutex_pool);
}

// Each pool is read under its own lock, one after the other, so the two pairs of figures may
// belong to slightly different moments.
ut_pool_counts ut_pools_counts() {
    ut_pool_counts c{};
    {
        PoolGuard guard(pool_lock(g_mutex_pool));
        c.mutex_free = g_mutex_pool.free_count;
        c.mutex_in_use = g_mutex_pool.in_use;
    }
    {
        PoolGuard guard(pool_lock(g_cond_pool));
        c.cond_free = g_cond_pool.free_count;
        c.cond_in_use = g_cond_pool.in_use;
    }
    return c;
}

// ---- pools ---------------------------------------------------------------

int ut_safe_pthread_mutex_init(SafeMutex *holder, const pthread_mutexattr_t *) {
    // The attribute argument is ignored: pooled mutexes are initialised with default attributes,
    // so recursion has to come from OSMutex.
    if (!holder) return EINVAL;
    return pool_take(g_mutex_pool, holder);
}

int ut_safe_pthread_mutex_destroy(SafeMutex *holder) { return pool_give(g_mutex_pool, holder); }

int ut_safe_pthread_mutex_alloc(int n) { return pool_alloc(g_mutex_pool, n); }

int ut_safe_pthread_mutex_clean(void) { return pool_clean(g_mutex_pool); }

int ut_safe_pthread_cond_init(SafeCond *holder, const pthread_condattr_t *) {
    if (!holder) return EINVAL;
    return pool_take(g_cond_pool, holder);
}

int ut_safe_pthread_cond_destroy(SafeCond *holder) { return pool_give(g_cond_pool, holder); }

int ut_safe_pthread_cond_alloc(int n) { return pool_alloc(g_cond_pool, n); }

int ut_safe_pthread_cond_clean(void) { return pool_clean(g_cond_pool); }

// ---- recursive mutex -----------------------------------------------------

namespace {

// Relaxed order is enough because the owner is only compared with the calling thread: no other
// thread stores this thread's id, so a stale value still reads as "not mine". The count is
// protected by the mutex itself.
pthread_t owner_of(const OSMutex *m) { return __atomic_load_n(&m->owner, __ATOMIC_RELAXED); }
void set_owner(OSMutex *m, pthread_t t) { __atomic_store_n(&m->owner, t, __ATOMIC_RELAXED); }

}  // namespace

int OS_MutexInit(OSMutex *m) {
    m->owner = 0;
    m->count = 0;
    m->mutex = nullptr;
    return ut_safe_pthread_mutex_init(&m->mutex, nullptr);
}

// The first get locks and records the owner; a nested get by the same thread only raises the
// count. Two gets leave count 2, and two gives are needed before another thread can enter.
int OS_MutexGet(OSMutex *m) {
    pthread_t self = pthread_self();
    if (owner_of(m) != self) {
        pthread_mutex_lock(m->mutex);
        set_owner(m, self);
    }
    ++m->count;
    return 0;
}

// To be called by the owner. Answers the remaining count while the mutex is still held, otherwise
// the result of the unlock.
int OS_MutexGive(OSMutex *m) {
    if (--m->count > 0) return m->count;
    m->count = 0;
    // Cleared before the unlock: afterwards another thread may already have entered and stored its
    // own id, which a late clear would wipe out.
    set_owner(m, 0);
    return pthread_mutex_unlock(m->mutex);
}

// Answers 1 when the mutex was obtained and 0 when it is busy, unlike OS_MutexGet, where 0 is the
// normal result.
int OS_MutexTryGet(OSMutex *m) {
    pthread_t self = pthread_self();
    if (owner_of(m) == self) {
        ++m->count;
        return 1;
    }
    if (pthread_mutex_trylock(m->mutex) != 0) return 0;
    set_owner(m, self);
    m->count = 1;
    return 1;
}

int OS_MutexFini(OSMutex *m) { return ut_safe_pthread_mutex_destroy(&m->mutex); }

// ---- auto-reset event ----------------------------------------------------

namespace {

int signalled_of(const UTSemaphore *s) { return __atomic_load_n(&s->signalled, __ATOMIC_ACQUIRE); }
void set_signalled(UTSemaphore *s, int v) { __atomic_store_n(&s->signalled, v, __ATOMIC_RELEASE); }

}  // namespace

// A nonzero initial opens the event already signalled, so the first wait passes at once.
int ut_pthread_open_semaphore(UTSemaphore *s, int initial) {
    s->cond = nullptr;
    s->mutex = nullptr;
    set_signalled(s, initial != 0);
    int r = ut_safe_pthread_cond_init(&s->cond, nullptr);
    if (r) return r;
    r = ut_safe_pthread_mutex_init(&s->mutex, nullptr);
    // The condition goes back to its pool so that a failed open leaves nothing held.
    if (r) ut_safe_pthread_cond_destroy(&s->cond);
    return r;
}

// Signals do not add up: two signals before a wait release one wait only. The flag is tested again
// under the mutex because it may have changed since the unlocked look.
int ut_pthread_signal_semaphore(UTSemaphore *s) {
    if (signalled_of(s)) return 1;
    pthread_mutex_lock(s->mutex);
    if (!s->signalled) {
        set_signalled(s, 1);
        pthread_cond_broadcast(s->cond);
    }
    pthread_mutex_unlock(s->mutex);
    return 1;
}

// A broadcast wakes all waiters, but the first to regain the mutex clears the flag and the others
// go back to waiting. The loop also covers spurious wake-ups.
int ut_pthread_waiton_semaphore(UTSemaphore *s) {
    pthread_mutex_lock(s->mutex);
    while (!s->signalled) pthread_cond_wait(s->cond, s->mutex);
    set_signalled(s, 0);
    pthread_mutex_unlock(s->mutex);
    return 1;
}

// A look without the mutex that does not consume the signal; the state may change right after it.
int ut_pthread_test_semaphore(UTSemaphore *s) { return signalled_of(s); }

int ut_pthread_reset_semaphore(UTSemaphore *s) {
    pthread_mutex_lock(s->mutex);
    set_signalled(s, 0);
    pthread_mutex_unlock(s->mutex);
    return 1;
}

// No thread may still be waiting, since both objects return to their pools.
int ut_pthread_close_semaphore(UTSemaphore *s) {
    set_signalled(s, 0);
    ut_safe_pthread_cond_destroy(&s->cond);
    return ut_safe_pthread_mutex_destroy(&s->mutex);
}

// ---- mutex object --------------------------------------------------------

namespace {

// The lock is a plain pooled mutex without an owner count, so a thread must not lock it again
// while holding it.
class a_ut_ivmutex final : public a_ut_vmutex {
public:
    SafeMutex mutex = nullptr;
    void lock() override { pthread_mutex_lock(mutex); }
    void unlock() override { pthread_mutex_unlock(mutex); }
    // The object deletes itself, so the caller's pointer is invalid afterwards; the mutex must be
    // unlocked by then.
    void destroy() override {
        ut_safe_pthread_mutex_destroy(&mutex);
        delete this;
    }
};

}  // namespace

a_ut_vmutex *UT_Vmutex_Create(void) {
    a_ut_ivmutex *m = new (std::nothrow) a_ut_ivmutex();
    if (!m) return nullptr;
    if (ut_safe_pthread_mutex_init(&m->mutex, nullptr) != 0) {
        // Plain delete is enough here, as no pooled mutex was obtained.
        delete m;
        return nullptr;
    }
    return m;
}

// ---- temporary-file cleaner mutex ---------------------------------------

namespace {

OSMutex g_cleaner = {nullptr, 0, 0};
int g_running_as_engine = 0;

}  // namespace

void OS_SetRunningAsEngine(int flag) {
    // Reduced to 0 or 1 so that 5 after 1 counts as no change; initialising the mutex again would
    // lose the pooled object it holds.
    int on = flag != 0;
    if (on == g_running_as_engine) return;
    if (on) {
        // The flag stays 0 when this fails, so the get and give below keep doing nothing.
        if (OS_MutexInit(&g_cleaner) != 0) return;
    } else {
        OS_MutexFini(&g_cleaner);
    }
    g_running_as_engine = on;
}

void OS_GetTmpCleanerMutex(void) {
    // Outside the engine this does nothing. The flag must keep its value from a get to its give,
    // or the two would not balance.
    if (g_running_as_engine) OS_MutexGet(&g_cleaner);
}

void OS_GiveTmpCleanerMutex(void) {
    if (g_running_as_engine) OS_MutexGive(&g_cleaner);
}

// ---- process records -----------------------------------------------------

namespace {

int g_root_pid = -1;
char g_engine_name[252];  // empty: no engine name set

}  // namespace

// Stores pid only while the record is still -1: after 100 is set, setting 200 changes nothing
// until OS_ResetRootPid.
void OS_SetRootPid(int pid) {
    int none = -1;
    __atomic_compare_exchange_n(&g_root_pid, &none, pid, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void OS_ResetRootPid(void) { __atomic_store_n(&g_root_pid, -1, __ATOMIC_RELEASE); }

// With no record set, the calling process counts as the root.
int OS_GetRootPid(void) {
    int pid = __atomic_load_n(&g_root_pid, __ATOMIC_ACQUIRE);
    return pid == -1 ? static_cast<int>(getpid()) : pid;
}

// Keeps at most 251 bytes and the ending zero; a longer name is cut. A null or empty name clears
// the record.
void OS_SetEngineName(const char *name) {
    size_t n = name ? strnlen(name, sizeof g_engine_name - 1) : 0;
    if (n) memcpy(g_engine_name, name, n);
    g_engine_name[n] = '\0';
}

int OS_IsEngineName(const char *name) {
    // With no name recorded the answer is 0 even for an empty argument, which strcmp would call
    // equal.
    if (!g_engine_name[0] || !name) return 0;
    return strcmp(g_engine_name, name) == 0 ? 1 : 0;
}
