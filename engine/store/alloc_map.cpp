// Allocation map page bits and the one-page scan of allocation. The scan
// prefers runs of at least min_run consecutive free pages: a shorter run is
// passed over (its first page noted once, so the allocation hint can come
// back to it), but after max_candidates free pages the first ones found are
// taken whatever their runs, so a fragmented file is not walked to its end.
#include "engine/store/alloc_map.h"

#include <string.h>

#include "utils/messages/err_assertion.h"

void map_format_page(uint8_t *image, uint32_t page_size, a_page_number pn) {
    page_format(image, page_size, pn, PAGE_USAGE_ALLOC_MAP, true);
    memset(image + MAP_DATA_START, 0, page_size - MAP_DATA_START - PAGE_TRAILER_SIZE);
    image[PAGE_OFF_FLAGS] = MAP_PAGE_FLAGS;
    page_put64(image, PAGE_OFF_MOD_COUNTER, 0);
}

void map_set_fill_level(uint8_t *image, uint32_t d, uint32_t b, uint32_t level) {
    for (uint32_t j = MAP_BIT_FILL_FIRST; j <= MAP_BIT_FILL_LAST; ++j) map_set(image, d, j, b, j > level);
}

int map_fill_level(const uint8_t *image, uint32_t d, uint32_t b) {
    uint32_t level = 0;
    while (level < 4 && !map_test(image, d, MAP_BIT_FILL_FIRST + level, b)) ++level;
    for (uint32_t j = MAP_BIT_FILL_FIRST + level; j <= MAP_BIT_FILL_LAST; ++j)
        if (!map_test(image, d, j, b)) return -1;
    return int(level);
}

bool map_bits_consistent(const uint8_t *image, uint32_t d, uint32_t b) {
    if (map_test(image, d, MAP_BIT_FREE, b)) {
        for (uint32_t j = MAP_BIT_FILL_FIRST; j <= MAP_BIT_FILL_LAST; ++j)
            if (map_test(image, d, j, b)) return false;
        return true;
    }
    return map_fill_level(image, d, b) >= 0;
}

void map_take(uint8_t *image, uint32_t d, uint32_t b) {
    map_set(image, d, MAP_BIT_FREE, b, false);
    map_set_fill_level(image, d, b, 0);
}

void map_give(uint8_t *image, uint32_t d, uint32_t b) {
    map_set(image, d, MAP_BIT_FREE, b, true);
    for (uint32_t j = MAP_BIT_FILL_FIRST; j <= MAP_BIT_FREED; ++j) map_set(image, d, j, b, false);
}

uint32_t map_scan(const uint8_t *image, uint32_t d, uint32_t map_index, uint32_t limit, uint32_t page_count,
                  MapScan *scan, uint32_t *result) {
    const uint32_t end = map_index + d < limit ? map_index + d : limit;
    const uint32_t max_candidates =
        scan->max_candidates < MAP_MAX_CANDIDATES ? scan->max_candidates : uint32_t(MAP_MAX_CANDIDATES);
    uint32_t candidates[MAP_MAX_CANDIDATES];
    uint32_t candidate_count = 0;
    uint32_t found = 0;
    uint32_t run_start = 0;  // result index where the current run begins
    bool kept = false;       // a run of at least min_run pages is in the result
    uint32_t pos = scan->position;
    while (pos < end) {
        if (!map_test(image, d, MAP_BIT_FREE, pos - map_index)) {
            ++pos;
            continue;
        }
        if (pos >= page_count)
            err_assertion(1, MAP_ERR_ALLOC_BEYOND_END, "Attempt to allocate page %x beyond end of dbspace %x", pos,
                          page_count);
        if (found == 0 || result[found - 1] + 1 == pos) {
            result[found++] = pos;  // the current run grows (or the first run starts)
        } else if (found - run_start >= scan->min_run) {
            kept = true;
            run_start = found;
            result[found++] = pos;
        } else {
            // A short run is passed over; the first one is remembered so the
            // allocation hint returns to it.
            if (scan->skipped == 0) scan->skipped = result[run_start];
            found = run_start;
            result[found++] = pos;
        }
        candidates[candidate_count++] = pos;
        if (found == scan->wanted) {
            ++pos;
            break;
        }
        if (candidate_count == max_candidates) {
            if (!kept) {
                found = candidate_count < scan->wanted ? candidate_count : scan->wanted;
                memcpy(result, candidates, found * sizeof(uint32_t));
                if (scan->skipped != 0 && scan->skipped >= result[0]) scan->skipped = 0;
            }
            pos = result[found - 1] + 1;
            break;
        }
        ++pos;
        if (found % 64 == 0) break;
    }
    scan->position = pos;
    return found;
}
