// Creation and destruction of the one page cache of the process. The images
// lie in one page-aligned region (image i at base + (i << page size log2))
// with room for the maximum size; every entry of the initial size starts
// free and on the free ring; buckets number about 1.1 per initial entry and
// stay as many when the cache grows.
#pragma once
#include <stdint.h>

#include "engine/store/cache_sizing.h"

class CacheImpl;

// Makes the process-wide cache at the current record, able to grow to the
// maximum record and shrink to the minimum one (automatic resizing made
// but not started when asked). Null when a cache exists already, the
// records are inconsistent or no address range could be reserved.
CacheImpl *cache_create_records(uint32_t page_size, const CacheSizeRecord &min, const CacheSizeRecord &max,
                                const CacheSizeRecord &current, bool auto_resize);
// A cache of a fixed size (minimum = maximum = current).

// Makes the process-wide cache with `entries` images of `page_size` bytes
// (a power of two, 512..65536). Answers null (and makes none) when a cache
// exists already, the arguments are out of range or memory is short.
CacheImpl *cache_create(uint32_t page_size, uint32_t entries);
// Destroys the process-wide cache (no entry may be latched or pinned).
void cache_destroy();
