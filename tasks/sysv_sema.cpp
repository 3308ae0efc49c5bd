// The process-wide list of System V semaphore sets.
//
// Invariants (under the list mutex): a set on the list has a semid above 0
// and 1..N members in use; full sets stand at the front, sets with a free
// member at the back, and requests take from the back; with N > 1 the
// bitmap has bit i set exactly while member i is handed out. A set with no
// member in use is removed from the system at once.
//
// The list mutex is error-checking: the signal clean-up may interrupt the
// very thread that holds it, and then proceeds instead of deadlocking.
// Each set records the process that created it: a child created by fork
// inherits the list but never removes its parent's sets.
#include "tasks/sysv_sema.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include "tasks/onsig.h"
#include "tasks/tasks_internal.h"
#include "utils/containers/mem_alloc.h"

namespace {

constexpr int kCleanupPriority = 1000;
constexpr int kSetMode = 0600;

union semun_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
    struct seminfo *info;
};

struct c_sysv_semaphore_set {
    c_sysv_semaphore_set *prev;
    c_sysv_semaphore_set *next;
    int semid;
    int in_use;
    uint32_t *bits;  // only when N > 1: N bits in (N + 31) / 32 words
    int bit_count;   // N when the set was made
    pid_t creator;   // the process that created the set
};

struct c_sysv_sema_set_list {
    pthread_mutex_t mutex;
    c_sysv_semaphore_set *head;
    c_sysv_semaphore_set *tail;
};

c_sysv_sema_set_list *g_list = nullptr;  // null: hidden or not created
c_sysv_sema_set_list *g_list_storage = nullptr;
OnSigSlot *g_cleanup_handle = nullptr;
int g_members = 0;  // N; 0 until decided

c_sysv_sema_set_list *visible_list() { return __atomic_load_n(&g_list, __ATOMIC_ACQUIRE); }

// Locks the list; false only when the lock cannot be taken at all. A lock
// already held by the calling thread (the signal clean-up interrupting an
// open or close) counts as taken, and owned is then false.
bool lock_list(c_sysv_sema_set_list *list, bool *owned) {
    int r = pthread_mutex_lock(&list->mutex);
    *owned = r == 0;
    return r == 0 || r == EDEADLK;
}

void unlock_list(c_sysv_sema_set_list *list, bool owned) {
    if (owned) pthread_mutex_unlock(&list->mutex);
}

void unlink_set(c_sysv_sema_set_list *list, c_sysv_semaphore_set *s) {
    if (s->prev)
        s->prev->next = s->next;
    else
        list->head = s->next;
    if (s->next)
        s->next->prev = s->prev;
    else
        list->tail = s->prev;
    s->prev = s->next = nullptr;
}

void push_front(c_sysv_sema_set_list *list, c_sysv_semaphore_set *s) {
    s->prev = nullptr;
    s->next = list->head;
    if (list->head)
        list->head->prev = s;
    else
        list->tail = s;
    list->head = s;
}

void push_back(c_sysv_sema_set_list *list, c_sysv_semaphore_set *s) {
    s->next = nullptr;
    s->prev = list->tail;
    if (list->tail)
        list->tail->next = s;
    else
        list->head = s;
    list->tail = s;
}

// A child created by fork inherits its parent's list: it removes only the
// sets it created itself, never the parent's.
void remove_from_system(const c_sysv_semaphore_set *s) {
    if (s->semid > 0 && s->creator == getpid()) semctl(s->semid, 0, IPC_RMID);
}

void destroy_set(c_sysv_semaphore_set *s) {
    remove_from_system(s);
    mem_free(s->bits);
    mem_free(s);
}

// Removes every set of the list from the system (list locked). From the
// signal handler the records are only unlinked, not freed: the process is
// ending, and the allocator may be the very code that crashed while
// holding its own lock.
void remove_all(c_sysv_sema_set_list *list, bool free_records) {
    while (c_sysv_semaphore_set *s = list->head) {
        unlink_set(list, s);
        if (free_records)
            destroy_set(s);
        else
            remove_from_system(s);
    }
}

// A new set's id, or -1. Id 0 stands for "no set" in a reference: such a
// set is given back, and a failed or refused attempt is tried once more.
int make_set(int n) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int id = semget(IPC_PRIVATE, n, IPC_CREAT | kSetMode);
        if (id > 0) return id;
        if (id == 0) semctl(id, 0, IPC_RMID);
    }
    return -1;
}

int sysv_sema_list_cleanup(int, void *, int, int, int will_end, siginfo_t *, void *) {
    if (!will_end) return 0;
    c_sysv_sema_set_list *list = visible_list();
    if (!list) return 0;
    bool owned = false;
    if (!lock_list(list, &owned)) return 0;
    __atomic_store_n(&g_list, static_cast<c_sysv_sema_set_list *>(nullptr), __ATOMIC_RELEASE);
    remove_all(list, false);
    unlock_list(list, owned);
    __atomic_store_n(&g_list, list, __ATOMIC_RELEASE);
    return 0;
}

}  // namespace

int sysv_probe_set_size() {
    int n = 0;
    const char *text = getenv("OVX_MAX_NSEMS");
    if (text && *text) {
        long v = strtol(text, nullptr, 10);
        if (v > 0 && v <= 0x7FFFFFFF) n = static_cast<int>(v);
    }
    if (n == 0) {
        n = 1;
        struct seminfo info;
        semun_arg arg;
        arg.info = &info;
        if (semctl(0, 0, SEM_INFO, arg) >= 0) n = info.semmsl > 0 ? info.semmsl : 1;
    }
    int id = semget(IPC_PRIVATE, n, IPC_CREAT | kSetMode);
    if (id <= 0) n = 1;
    // The trial set is removed whatever its id, so none is left behind.
    if (id >= 0) semctl(id, 0, IPC_RMID);
    return n;
}

void sysv_sema_list_create() {
    if (g_list_storage) return;
    c_sysv_sema_set_list *list = static_cast<c_sysv_sema_set_list *>(mem_alloc(sizeof *list));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&list->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    list->head = list->tail = nullptr;
    g_list_storage = list;
    __atomic_store_n(&g_list, list, __ATOMIC_RELEASE);
    g_cleanup_handle = ut_onsig_call_add(kCleanupPriority, sysv_sema_list_cleanup, nullptr);
}

void sysv_sema_list_destroy() {
    c_sysv_sema_set_list *list = g_list_storage;
    if (!list) return;
    ut_onsig_call_del(g_cleanup_handle, sysv_sema_list_cleanup);
    g_cleanup_handle = nullptr;
    bool owned = false;
    lock_list(list, &owned);
    __atomic_store_n(&g_list, static_cast<c_sysv_sema_set_list *>(nullptr), __ATOMIC_RELEASE);
    remove_all(list, true);
    unlock_list(list, owned);
    pthread_mutex_destroy(&list->mutex);
    g_list_storage = nullptr;
    mem_free(list);
}

int sysv_open_semaphore(sysv_semaphore_ref *ref, int value) {
    if (!ref) return 0;
    c_sysv_sema_set_list *list = visible_list();
    if (!list) return 0;
    bool owned = false;
    if (!lock_list(list, &owned)) return 0;
    if (g_members == 0) g_members = sysv_probe_set_size();
    const int n = g_members;

    c_sysv_semaphore_set *s = list->tail;
    bool fresh = false;
    if (!s || s->semid <= 0 || s->in_use >= n) {
        int id = make_set(n);
        if (id <= 0) {
            unlock_list(list, owned);
            return 0;
        }
        s = static_cast<c_sysv_semaphore_set *>(mem_alloc(sizeof *s));
        memset(s, 0, sizeof *s);
        s->semid = id;
        s->creator = getpid();
        if (n > 1) {
            s->bit_count = n;
            size_t bytes = static_cast<size_t>((n + 31) / 32) * 4u;
            s->bits = static_cast<uint32_t *>(mem_alloc(bytes));
            memset(s->bits, 0, bytes);
        }
        fresh = true;
    }

    int member = 0;
    if (n > 1) {
        // The set has a free member (in_use < N): the lowest clear bit.
        int w = 0;
        while (w < (s->bit_count - 1) / 32 && s->bits[w] == 0xFFFFFFFFu) ++w;
        int b = __builtin_ctz(~s->bits[w]);
        member = w * 32 + b;
        s->bits[w] |= 1u << b;
    }
    ref->semid = static_cast<uint32_t>(s->semid);
    ref->member = static_cast<uint32_t>(member);
    ++s->in_use;
    if (s->in_use >= n) {
        if (!fresh) unlink_set(list, s);
        push_front(list, s);
    } else if (fresh) {
        push_back(list, s);
    }
    unlock_list(list, owned);

    semun_arg arg;
    arg.val = value;
    if (semctl(static_cast<int>(ref->semid), static_cast<int>(ref->member), SETVAL, arg) != 0) {
        sysv_close_semaphore(ref);
        return 0;
    }
    return 1;
}

void sysv_close_semaphore(sysv_semaphore_ref *ref) {
    if (!ref || static_cast<int>(ref->semid) <= 0) return;
    c_sysv_sema_set_list *list = visible_list();
    if (!list) return;
    bool owned = false;
    if (!lock_list(list, &owned)) return;
    c_sysv_semaphore_set *s = list->tail;
    while (s && s->semid != static_cast<int>(ref->semid)) s = s->prev;
    if (!s) {
        unlock_list(list, owned);
        return;
    }
    if (g_members > 1) {
        uint32_t m = ref->member;
        // Giving back a member that is not handed out would count another
        // holder's member as free and could remove a set still in use.
        if (m >= static_cast<uint32_t>(s->bit_count) || !(s->bits[m / 32] & (1u << (m % 32)))) {
            unlock_list(list, owned);
            return;
        }
        s->bits[m / 32] &= ~(1u << (m % 32));
    }
    --s->in_use;
    unlink_set(list, s);
    if (s->in_use <= 0)
        destroy_set(s);
    else
        push_back(list, s);
    unlock_list(list, owned);
}

int sysv_list_is_empty(void) {
    c_sysv_sema_set_list *list = visible_list();
    if (!list) return 0;
    bool owned = false;
    if (!lock_list(list, &owned)) return 0;
    int empty = list->head == nullptr ? 1 : 0;
    unlock_list(list, owned);
    return empty;
}
