// Small helpers shared by the cache's own sources (not for callers of the
// cache): acquire loads and release stores of fields that other tasks read
// without a latch, relaxed counter steps, and the temporary-file test.
#pragma once
#include <stdint.h>

namespace cache_detail {

template <typename T>
T load(const T &v) {
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
template <typename T>
void store(T &v, T x) {
    __atomic_store_n(&v, x, __ATOMIC_RELEASE);
}
inline void count_up(uint32_t &c) { __atomic_fetch_add(&c, 1, __ATOMIC_RELAXED); }
inline void count_down(uint32_t &c) { __atomic_fetch_sub(&c, 1, __ATOMIC_RELAXED); }
// Page numbers above 0xEFFFFFFF are pages of the temporary file (dbspace 15).
inline bool is_temp_page(uint32_t page) { return page > 0xEFFFFFFFu; }

}  // namespace cache_detail
