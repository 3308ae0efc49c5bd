// The sizes of the page cache from the start-up options and the machine's
// memory: the minimum, maximum and initial totals and the size record of a
// byte budget (entries, hash buckets, free-ring slots, images). The cache is
// made at its initial size (cache_create_sized); growing and shrinking
// within [minimum, maximum] is the resizing's work.
#pragma once
#include <stdint.h>

class CacheImpl;

// From the server's switches; 0 = not given.
struct CacheOptions {
    uint64_t min_bytes = 0, max_bytes = 0, initial_bytes = 0;
    bool auto_resize = true;
    uint32_t page_size_log2 = 12;
    uint64_t database_bytes = 0;  // sizes of the database files named at start
};

// What the machine has (bytes); known = false when /proc/meminfo could not
// be read (the checks against memory are then skipped).
struct CacheMemoryFacts {
    bool known = false;
    uint64_t physical = 0, swap_total = 0;
    uint64_t free_memory = 0;  // MemFree + Cached
    uint64_t free_swap = 0;
    uint64_t address_space = 0;  // address space left for the cache
};

struct CacheSizeRecord {
    uint32_t entries = 0, buckets = 0, ring_slots = 0, images = 0;
};

struct CacheSizes {
    uint64_t min_bytes = 0, max_bytes = 0, initial_bytes = 0;
    bool auto_resize = true;
    uint32_t page_size = 0;
    CacheSizeRecord minimum, maximum, current;
};

enum CacheSizingStatus : int {
    CACHE_SIZES_OK = 0,
    CACHE_SIZES_MAX_BELOW_MIN = 1,      // a maximum below the given minimum
    CACHE_SIZES_INITIAL_TOO_LARGE = 2,  // above physical memory plus swap
    CACHE_SIZES_MAX_TOO_LARGE = 3,      // above physical memory plus swap
    CACHE_SIZES_NO_ROOM = 4,            // no address space or memory for it
    CACHE_SIZES_NOT_MADE = 5,           // the cache itself could not be made
};

constexpr uint64_t CACHE_MIN_TOTAL = 0x800000;  // 8 MB
constexpr uint64_t CACHE_MAX_TOTAL = 0xF8000000ull;
constexpr uint64_t CACHE_DEFAULT_INITIAL_LIMIT = 0x40000000;  // 1 GB

// The size record of a byte budget (at least 100 pages' worth); images 0
// when the overheads take it all.
CacheSizeRecord cache_size_for_bytes(uint64_t budget, uint32_t page_size, uint32_t granule);
// The bytes a size record takes.
uint64_t cache_record_bytes(const CacheSizeRecord &r, uint32_t page_size, uint32_t granule);
// The three totals and records; CACHE_SIZES_OK or why the cache cannot be made.
int cache_initial_sizes(const CacheOptions &options, const CacheMemoryFacts &facts, CacheSizes *out);
// The machine's figures: /proc/meminfo and the address-space limit.
void cache_memory_facts(CacheMemoryFacts *facts);
// The sizes, then the process-wide cache at the initial size. Null with
// *status telling why.
CacheImpl *cache_create_sized(const CacheOptions &options, CacheSizes *sizes, int *status);
