// The registry of built-in descriptors by id (see dfe_meta.h).
#include <atomic>

#include "engine/expr/dfe_meta.h"

namespace {
enum : int { kRegisteredIds = 252 };

// Filled while the library starts and read afterwards without a lock; the
// slots are atomic so that a test putting in a stand-in is seen whole.
std::atomic<const a_dfe_meta *> &slot(int id) {
    static std::atomic<const a_dfe_meta *> slots[kRegisteredIds];
    return slots[id];
}
}  // namespace

const a_dfe_meta *a_dfe_meta::find_by_id(int id) {
    return id >= 0 && id < kRegisteredIds ? slot(id).load(std::memory_order_acquire) : nullptr;
}

void a_dfe_meta::register_by_id(const a_dfe_meta *meta) {
    if (meta != nullptr && meta->id >= 0 && meta->id < kRegisteredIds) slot(meta->id).store(meta, std::memory_order_release);
}

void a_dfe_meta::unregister_id(int id) {
    if (id >= 0 && id < kRegisteredIds) slot(id).store(nullptr, std::memory_order_release);
}
