// The stream layer's re-entrant lock over a task light lock.
#include "engine/net/strm_lock.h"

#include "utils/tasking/task.h"

// Only the outermost lock and unlock touch the light lock, so each lock call needs a matching
// unlock by the same task.
void c_strm_lock::lock() {
    Task *me = tsk_current_or_adopt();
    if (owner.load(std::memory_order_relaxed) == me) {
        ++depth;
        return;
    }
    tsk_lock(&word, me);
    owner.store(me, std::memory_order_relaxed);
    depth = 1;
}

void c_strm_lock::unlock() {
    if (--depth > 0) return;
    depth = 0;
    // Cleared before the release, because afterwards another task may already have stored itself.
    owner.store(nullptr, std::memory_order_relaxed);
    tsk_unlock(&word);
}

bool c_strm_lock::held() const { return owner.load(std::memory_order_relaxed) == tsk_current_or_adopt(); }
