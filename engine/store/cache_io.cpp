// Page I/O of the cache.
#include "engine/store/cache_io.h"

#include "engine/store/page_cache.h"

bool cache_entry_io_idle(const CacheInfo *e) {
  uint32_t st = __atomic_load_n(&e->state, __ATOMIC_ACQUIRE);
  return st <= CACHE_STATE_PINNED;
}

int cache_wait_entry_io(CacheInfo *e, int) { return e->state == CACHE_STATE_PINNED ? 0 : 1; }
