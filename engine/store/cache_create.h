// Creation and destruction of the one page cache of the process. The images
// lie in one page-aligned region (image i at base + (i << page size log2));
// every entry starts free and on the free ring; buckets number about 1.1 per
// entry.
#pragma once
#include <stdint.h>

class CacheImpl;

// Makes the process-wide cache with `entries` images of `page_size` bytes
// (a power of two, 512..65536). Answers null (and makes none) when a cache
// exists already, the arguments are out of range or memory is short.
CacheImpl *cache_create(uint32_t page_size, uint32_t entries);
// Destroys the process-wide cache (no entry may be latched or pinned).
void cache_destroy();
