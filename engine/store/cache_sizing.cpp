// Cache sizes.
#include "engine/store/cache_sizing.h"

#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <string>

#include "engine/store/cache_create.h"
#include "engine/store/page_cache.h"
#include "utils/messages/msg_output.h"

namespace {

// Turns the start-up options and the machine's memory figures into a minimum, maximum and initial
// size, then creates the cache from them. cache_create_sized drives this: it gathers the facts,
// has the totals settled, and retries creation with a smaller maximum until it succeeds or the
// maximum is down to the initial size. One calculation turns each total into a record, and its
// inverse must use the same item sizes and the same non-zero granule.
uint64_t round_up(uint64_t v, uint64_t granule) { return (v + granule - 1) / granule * granule; }

// The larger of the OS page and the cache page is used, so a granule holds at least one cache
// page.
uint32_t granule_of(uint32_t page_size) {
    long os = sysconf(_SC_PAGESIZE);
    uint32_t g = os > 0 ? uint32_t(os) : 4096;
    return std::max(g, page_size);
}

}  // namespace

CacheSizeRecord cache_size_for_bytes(uint64_t budget, uint32_t page_size, uint32_t granule) {
    // Bytes per cached page: the image, 76 for its entry, 13.2 for hash space and 4 for a ring
    // slot. With 4096-byte pages and granules, 8 MB gives n = 2002; the tables round up to 155648
    // + 28672 + 8192 bytes, or 47 pages, which leaves 2001 images.
    const double per_page = double(page_size) + 76 + 13.2 + 4;
    if (double(budget) < 100 * per_page) budget = uint64_t(100 * per_page) + 1;
    budget = round_up(budget, granule);
    uint64_t n = uint64_t(double(budget) / per_page);
    CacheSizeRecord r;
    uint64_t hash = round_up(uint64_t(13.2 * double(n)), granule);
    uint64_t entry = round_up(76 * n, granule);
    uint64_t ring = round_up(4 * n, granule);
    r.buckets = uint32_t(hash / 12);
    r.ring_slots = uint32_t(ring / 4);
    uint64_t over = entry + hash + ring;
    uint64_t images = over < budget ? (budget - over) / page_size : 0;
    uint32_t per_granule = granule / page_size ? granule / page_size : 1;
    // Images fill whole granules: with 1024-byte pages and a 4096-byte granule, 2003 becomes 2000.
    images -= images % per_granule;
    r.images = r.entries = uint32_t(images);
    return r;
}

// Rounding up restores what the division by 12 dropped: 2389 buckets take 28668 bytes and count as
// 28672.
uint64_t cache_record_bytes(const CacheSizeRecord &r, uint32_t page_size, uint32_t granule) {
    return uint64_t(r.images) * page_size + round_up(76ull * r.entries, granule) +
           round_up(12ull * r.buckets, granule) + round_up(4ull * r.ring_slots, granule);
}

int cache_initial_sizes(const CacheOptions &o, const CacheMemoryFacts &f, CacheSizes *out) {
    uint32_t log2 = std::max<uint32_t>(o.page_size_log2, 10);
    uint32_t page_size = 1u << log2;
    uint32_t granule = granule_of(page_size);
    bool auto_resize = o.auto_resize;
    uint64_t all_memory = f.physical + f.swap_total;
    // 1. The initial size.
    uint64_t initial;
    if (o.initial_bytes) {
        initial = std::min(std::max(o.initial_bytes, CACHE_MIN_TOTAL), CACHE_MAX_TOTAL);
        if (f.known && initial > all_memory) return CACHE_SIZES_INITIAL_TOO_LARGE;
    } else {
        uint64_t d = (f.free_memory + f.free_swap) / 10;
        // Figures left at zero because memory is unknown land here too, and automatic resizing is
        // turned off whatever the option says.
        if (d == 0) {
            auto_resize = false;
            initial = CACHE_MIN_TOTAL;
        } else {
            d = std::max(d, CACHE_MIN_TOTAL);
            // With 4000 MB free and 200 MB of database files, a tenth is 400 MB, the files ask for
            // 220 MB, and the smaller wins.
            uint64_t from_files =
                o.database_bytes ? std::max(o.database_bytes * 11 / 10, CACHE_MIN_TOTAL) : CACHE_MIN_TOTAL;
            initial = std::min(std::min(d, from_files), CACHE_DEFAULT_INITIAL_LIMIT);
        }
    }
    // 2. A maximum below a given minimum is refused; an initial size that was
    // not given follows the bounds that were.
    if (o.min_bytes && o.max_bytes && o.max_bytes < o.min_bytes) return CACHE_SIZES_MAX_BELOW_MIN;
    if (!o.initial_bytes) {
        if (o.min_bytes) initial = std::max(initial, o.min_bytes);
        if (o.max_bytes) initial = std::min(initial, o.max_bytes);
    }
    // 3. The minimum.
    uint64_t min = o.min_bytes ? o.min_bytes : o.initial_bytes ? initial : CACHE_MIN_TOTAL;
    // 4. The maximum.
    uint64_t max;
    if (o.max_bytes) {
        max = std::max(std::min(o.max_bytes, CACHE_MAX_TOTAL), min);
        if (f.known && max > all_memory) return CACHE_SIZES_MAX_TOO_LARGE;
    } else {
        uint64_t room = f.address_space;
        // The inner min keeps the unsigned subtraction from wrapping below 4 MB. 1024 MB of
        // physical memory gives 0.9 * 1020 = 918 MB.
        uint64_t by_memory =
            f.known ? std::max<uint64_t>(CACHE_MIN_TOTAL,
                                         uint64_t(0.9 * double(f.physical - std::min<uint64_t>(f.physical, 0x400000))))
                    : room;
        max = std::min(room, by_memory);
        if (max == 0) return CACHE_SIZES_NO_ROOM;
    }
    // 5. The bounds take the initial size in.
    min = std::min(min, initial);
    max = std::max(max, initial);
    out->min_bytes = min;
    out->max_bytes = max;
    out->initial_bytes = initial;
    out->auto_resize = auto_resize;
    out->page_size = page_size;
    out->minimum = cache_size_for_bytes(min, page_size, granule);
    out->maximum = cache_size_for_bytes(max, page_size, granule);
    out->current = cache_size_for_bytes(initial, page_size, granule);
    if (out->current.images == 0) return CACHE_SIZES_NO_ROOM;
    return CACHE_SIZES_OK;
}

void cache_memory_facts(CacheMemoryFacts *f) {
    *f = CacheMemoryFacts();
    struct rlimit rl;
    uint64_t limit = 0x7FFE0000ull;
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && uint64_t(rl.rlim_cur) < limit)
        limit = uint64_t(rl.rlim_cur);
    // Set before /proc/meminfo is opened, so it holds even when known stays false. A 1 GB limit
    // leaves 768 MB; 256 MB or less leaves 0.
    f->address_space = limit > 0x10000000ull ? limit - 0x10000000ull : 0;
    FILE *in = fopen("/proc/meminfo", "r");
    if (!in) return;
    char line[256];
    uint64_t mem_free = 0, cached = 0;
    int seen = 0;
    while (fgets(line, sizeof line, in)) {
        char key[64];
        unsigned long long kb = 0;
        // The width 63 leaves room for the terminator in key. Keys are compared whole, so
        // SwapCached is not taken for Cached.
        if (sscanf(line, "%63[^:]: %llu", key, &kb) != 2) continue;
        uint64_t bytes = uint64_t(kb) * 1024;
        if (!strcmp(key, "MemTotal"))
            f->physical = bytes, seen |= 1;
        else if (!strcmp(key, "MemFree"))
            mem_free = bytes;
        else if (!strcmp(key, "Cached"))
            cached = bytes;
        else if (!strcmp(key, "SwapTotal"))
            f->swap_total = bytes;
        else if (!strcmp(key, "SwapFree"))
            f->free_swap = bytes;
    }
    fclose(in);
    f->free_memory = mem_free + cached;
    f->known = (seen & 1) != 0;
}

CacheImpl *cache_create_sized(const CacheOptions &options, CacheSizes *sizes, int *status) {
    CacheMemoryFacts facts;
    cache_memory_facts(&facts);
    *status = cache_initial_sizes(options, facts, sizes);
    if (*status != CACHE_SIZES_OK) return nullptr;
    uint32_t granule = granule_of(sizes->page_size);
    // The range for the maximum: when the address space will not give it,
    // the maximum comes down (halving the excess over the current size)
    // until a range is had or the maximum meets the current size.
    uint64_t max_bytes = sizes->max_bytes;
    CacheImpl *c = nullptr;
    for (;;) {
        CacheSizeRecord max = cache_size_for_bytes(max_bytes, sizes->page_size, granule);
        if (max.images < sizes->current.images) max = sizes->current;
        c = cache_create_records(sizes->page_size, sizes->minimum, max, sizes->current, sizes->auto_resize);
        if (c || max.images == sizes->current.images) break;
        // From 1024 MB over an initial 256 MB the tries go 640, 448, 352 MB; the excess reaches
        // zero in the end, so the loop finishes.
        max_bytes = sizes->initial_bytes + (max_bytes - sizes->initial_bytes) / 2;
    }
    if (!c) {
        *status = CACHE_SIZES_NOT_MADE;
        return nullptr;
    }
    if (max_bytes != sizes->max_bytes) {
        char text[MSG_TEXT_SIZE];
        std::string k = std::to_string(max_bytes >> 10);
        if (msg_format_server(text, sizeof text, 10066, nullptr, k.c_str())) msg_print(text);
        sizes->max_bytes = max_bytes;
        sizes->maximum = c->max_size;
    }
    // This only warns, and the cache is kept. Without the known test, a free figure of 0 would set
    // it off.
    if (facts.known && sizes->initial_bytes > facts.free_memory) {
        char text[MSG_TEXT_SIZE];
        std::string a = std::to_string(sizes->initial_bytes >> 10), b = std::to_string(facts.free_memory >> 10);
        if (msg_format_server(text, sizeof text, 5326, nullptr, a.c_str(), b.c_str())) msg_print(text);
    }
    return c;
}
