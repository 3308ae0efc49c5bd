/*
 * Walks the allocation map pages of a file in order and stops at the first fault, which goes into
 * the caller's record if one was given. Each map page is fetched from the cache, its usage tested,
 * then its bits page by page. It is released before the next fetch and before a failure is
 * returned.
 */
#include "engine/store/alloc_check.h"

#include <vector>

#include "engine/store/alloc_map.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/page_cache.h"

namespace {
bool fail(an_alloc_check_fault *fault, uint32_t page, const char *what) {
    if (fault) {
        fault->page = page;
        fault->what = what;
    }
    return false;
}
}  // namespace

bool dbfile_check_allocation(IDatabaseFile *file, uint32_t database_number, int, an_alloc_check_fault *fault) {
    const uint32_t size = file->page_size(), count = file->page_count();
    if (size <= MAP_DATA_START + 32) return fail(fault, 0, "no page size");
    const uint32_t d = map_pages_per_map(size);
    const uint32_t first = file->dbspace() << 28;
    // Maps sit at pages 1, 1 + d, 1 + 2d and so on; bit 0 of each describes the map page itself.
    for (uint32_t map = 1; map < count; map += d) {
        // The map as the allocator sees it: its cached page.
        CacheInfo *e = cache_get_page(first | map, database_number, 1, 0, 0);
        if (!e) return fail(fault, map, "the map page cannot be read");
        const uint8_t *image = e->image;
        bool ok = true;
        if (page_usage(image) != PAGE_USAGE_ALLOC_MAP) ok = fail(fault, map, "the page is not an allocation map page");
        for (uint32_t b = 0; ok && b < d && map + b < count; b++) {
            const uint32_t page = map + b;
            const bool free = map_test(image, d, MAP_BIT_FREE, b);
            if (!map_bits_consistent(image, d, b))
                ok = fail(fault, page, "inconsistent map bits");
            else if (free && b == 0)
                ok = fail(fault, page, "a map page is free");
        }
        cache_release_page(e);
        if (!ok) return false;
    }
    return true;
}
