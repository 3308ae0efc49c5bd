// The stream layer's re-entrant lock: a task light lock with the task that
// owns it and a depth. A task that already owns the lock only raises the
// depth; the last release clears the owner and frees the light lock. The
// owner field is read without the lock (only to ask "is it me"), so it is
// atomic; the depth is touched only by the owner.
#pragma once
#include <stdint.h>

#include <atomic>

#include "utils/tasking/light_lock.h"

class Task;

struct c_strm_lock {
    LightLock word = 0;
    std::atomic<Task *> owner{nullptr};
    int32_t depth = 0;

    void lock();
    void unlock();
    // True when the current task owns the lock.
    bool held() const;
};

class c_strm_lock_guard {
public:
    explicit c_strm_lock_guard(c_strm_lock &lock) : lock_(lock) { lock_.lock(); }
    ~c_strm_lock_guard() { lock_.unlock(); }
    c_strm_lock_guard(const c_strm_lock_guard &) = delete;
    c_strm_lock_guard &operator=(const c_strm_lock_guard &) = delete;

private:
    c_strm_lock &lock_;
};
