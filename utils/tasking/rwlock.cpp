// Task read/write locks. A waiter links itself to the newest waiter named in
// the word and publishes itself there by compare-and-swap; the next release
// (or downgrade) swaps the waiter field to 0 and walks the old chain. Each
// walked task's link is replaced by a "walked" mark before it is woken, and a
// waiter keeps waiting until it sees that mark, so a stray reason 64 can
// never end a wait early and make the walk miss the tasks behind it.
#include "utils/tasking/rwlock.h"

#include "utils/tasking/light_lock.h"
#include "utils/tasking/task.h"

namespace {

Task *const kWalked = reinterpret_cast<Task *>(1);

inline uint32_t load(TaskRwLock *l) { return __atomic_load_n(&l->word, __ATOMIC_SEQ_CST); }
inline bool cas(TaskRwLock *l, uint32_t &expected, uint32_t desired) {
    return __atomic_compare_exchange_n(&l->word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
inline uint16_t owner(TaskRwLock *l) { return __atomic_load_n(&l->owner, __ATOMIC_SEQ_CST); }
inline bool is_owner(TaskRwLock *l, Task *t) { return (load(l) & 0xFFFF) == RW_EXCLUSIVE && owner(l) == t->id; }
// The exclusive owner takes the lock again (either mode): one more level
// of recursion and one more lock held by the task.
inline bool reenter(TaskRwLock *l, Task *t) {
    if (!is_owner(l, t)) return false;
    ++l->recursion;
    ++t->held_lock_count;
    return true;
}

void rw_wait(TaskRwLock *l, Task *t, uint32_t seen, int *counter) {
    uint32_t wid = seen >> 16;
    t->rw_waiter.store(wid ? tsk_task_by_id(static_cast<uint16_t>(wid)) : nullptr);
    if (cas(l, seen, (seen & 0xFFFF) | (static_cast<uint32_t>(t->id) << 16))) {
        tsk_lock_wait_timing_begin(t);
        if (counter) ++*counter;
        do {
            t->Wait(TSK_REASON_RWLOCK);
        } while (t->rw_waiter.load() != kWalked);
        tsk_lock_wait_timing_end(t);
    }
    t->rw_waiter.store(nullptr);
}

void wake_chain(uint32_t old_word) {
    uint32_t wid = old_word >> 16;
    Task *p = wid ? tsk_task_by_id(static_cast<uint16_t>(wid)) : nullptr;
    while (p) {
        Task *nx = p->rw_waiter.load();
        p->rw_waiter.store(kWalked);
        p->Wake(TSK_REASON_RWLOCK);
        p = nx == kWalked ? nullptr : nx;
    }
}

}  // namespace

void tsk_rwlock_init(TaskRwLock *l) {
    l->word = RW_FREE;
    l->owner = 0;
    l->recursion = 0;
}

void tsk_rwlock_shared(TaskRwLock *l, int *counter) {
    Task *t = tsk_current_or_adopt();
    if (reenter(l, t)) return;
    bool watched = false;
    for (;;) {
        uint32_t w = load(l);
        uint32_t st = w & 0xFFFF;
        if (st >= RW_FREE && st < 0xFFFF && ((w >> 16) == 0 || t->bypass)) {
            if (cas(l, w, w + 1)) {
                ++t->held_lock_count;
                return;
            }
            continue;
        }
        if (!watched) {
            // Watched a while before queueing, as a light lock is.
            watched = true;
            tsk_spin_while([&] {
                const uint32_t now = load(l);
                const uint32_t s = now & 0xFFFF;
                return !(s >= RW_FREE && s < 0xFFFF && ((now >> 16) == 0 || t->bypass));
            });
            continue;
        }
        rw_wait(l, t, w, counter);
    }
}

int tsk_rwlock_try_shared(TaskRwLock *l) {
    Task *t = tsk_current_or_adopt();
    // One load decides: held exclusively, only the owner may take it again.
    uint32_t w = load(l);
    uint32_t st = w & 0xFFFF;
    if (st == RW_EXCLUSIVE) return reenter(l, t) ? 1 : 0;
    if (st < RW_FREE || st == 0xFFFF) return 0;
    if ((w >> 16) != 0 && !t->bypass) return 0;
    if (!cas(l, w, w + 1)) return 0;
    ++t->held_lock_count;
    return 1;
}

void tsk_rwlock_exclusive(TaskRwLock *l, int *counter) {
    Task *t = tsk_current_or_adopt();
    if (reenter(l, t)) return;
    bool watched = false;
    for (;;) {
        uint32_t w = load(l);
        if ((w & 0xFFFF) == RW_FREE) {
            // The waiter field is kept: tasks queued there are woken by the next release.
            if (cas(l, w, (w & 0xFFFF0000u) | RW_EXCLUSIVE)) {
                __atomic_store_n(&l->owner, t->id, __ATOMIC_SEQ_CST);
                ++t->held_lock_count;
                return;
            }
            continue;
        }
        if (!watched) {
            watched = true;
            tsk_spin_while([&] { return (load(l) & 0xFFFF) != RW_FREE; });
            continue;
        }
        rw_wait(l, t, w, counter);
    }
}

int tsk_rwlock_try_exclusive(TaskRwLock *l) {
    Task *t = tsk_current_or_adopt();
    if (reenter(l, t)) return 1;
    uint32_t w = load(l);
    if ((w & 0xFFFF) != RW_FREE) return 0;
    if (!cas(l, w, (w & 0xFFFF0000u) | RW_EXCLUSIVE)) return 0;
    __atomic_store_n(&l->owner, t->id, __ATOMIC_SEQ_CST);
    ++t->held_lock_count;
    return 1;
}

void tsk_rwlock_release(TaskRwLock *l) {
    Task *t = tsk_current_or_adopt();
    if (t->held_lock_count) --t->held_lock_count;
    uint32_t w = load(l);
    if ((w & 0xFFFF) == RW_EXCLUSIVE && owner(l) == t->id) {
        if (l->recursion) {
            --l->recursion;
            return;
        }
        __atomic_store_n(&l->owner, static_cast<uint16_t>(0), __ATOMIC_SEQ_CST);
        w = load(l);
    }
    for (;;) {
        uint32_t st = w & 0xFFFF;
        uint32_t nst = st <= RW_FREE + 1 ? RW_FREE : st - 1;
        if (cas(l, w, nst)) break;
    }
    if (w >> 16) wake_chain(w);  // tasks queued on the word
}

int tsk_rwlock_try_upgrade(TaskRwLock *l) {
    Task *t = tsk_current_or_adopt();
    uint32_t w = RW_FREE + 1;
    if (!cas(l, w, RW_EXCLUSIVE)) return 0;
    __atomic_store_n(&l->owner, t->id, __ATOMIC_SEQ_CST);
    return 1;
}

int tsk_rwlock_upgrade(TaskRwLock *l, int *counter) {
    if (tsk_rwlock_try_upgrade(l)) return 1;
    tsk_rwlock_release(l);
    tsk_rwlock_exclusive(l, counter);
    return 0;
}

void tsk_rwlock_downgrade(TaskRwLock *l) {
    uint32_t r = l->recursion;
    l->recursion = 0;
    __atomic_store_n(&l->owner, static_cast<uint16_t>(0), __ATOMIC_SEQ_CST);
    uint32_t w = load(l);
    while (!cas(l, w, RW_FREE + 1 + r)) {
    }
    wake_chain(w);
}
