// The pages of a checkpoint, saved by a writer when the checkpoint begins
// and compared with a reopened database: a file per checkpoint named by its
// start counter, the pages masked (change counter and trailer, which a
// saved pre-image carries anew) and compared only where in use at the
// checkpoint (system and map pages, pages its map records as allocated: a
// free page's bytes are nobody's, and a new page gets no pre-image).
#pragma once

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/store/alloc_map.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/database_file.h"
#include "engine/store/page_cache.h"
#include "tests/engine/fileset/store_fixture.h"
#include "tests/support/test_files.h"

namespace ckpt_snap {

inline void mask(uint8_t *image) {
    memset(image + PAGE_OFF_MOD_COUNTER, 0, 8);
    memset(image + kStorePageSize - PAGE_TRAILER_SIZE, 0, PAGE_TRAILER_SIZE);
}

inline bool compared_page(uint32_t i) { return i != 0 && i != CKPT_INFO_PAGE; }

inline bool in_use(const std::string &pages, uint32_t i) {
    const uint32_t d = map_pages_per_map(kStorePageSize);
    if (i < MAP_FIRST_ALLOCATABLE || map_is_map_position(i, d)) return true;
    const uint32_t map_index = map_page_of(i, d);
    const uint8_t *map = reinterpret_cast<const uint8_t *>(pages.data()) + size_t(map_index) * kStorePageSize;
    return !map_test(map, d, MAP_BIT_FREE, i - map_index);
}

inline std::string snap_name(const std::string &dir, uint64_t counter) {
    return dir + "/snap_" + std::to_string(counter);
}

// The pages of [0, n) as the cache gives them, masked; with `in_use_at`,
// only the pages in use at that checkpoint are read (a free page may be
// torn: nothing guards its bytes).
inline std::vector<uint8_t> snapshot(DbFileDatabase *d, uint32_t n, const std::string *in_use_at = nullptr) {
    std::vector<uint8_t> all(size_t(n) * kStorePageSize, 0);
    for (uint32_t i = 0; i < n; ++i) {
        if (!compared_page(i) || (in_use_at && !in_use(*in_use_at, i))) continue;
        CacheInfo *e = cache_get_page(i, d->database_number, 1, 0, 0);
        if (!e) continue;
        uint8_t *img = all.data() + size_t(i) * kStorePageSize;
        memcpy(img, e->image, kStorePageSize);
        cache_release_page(e);
        mask(img);
    }
    return all;
}

// Written whole and renamed: a killed process leaves the old file or the
// new one (what it wrote is the kernel's; no power is lost here).
inline void save_snap(const std::string &dir, uint64_t counter, const std::vector<uint8_t> &pages) {
    const std::string tmp = dir + "/snap.tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, pages.data(), pages.size()) != ssize_t(pages.size())) _exit(20);
    close(fd);
    if (rename(tmp.c_str(), snap_name(dir, counter).c_str()) != 0) _exit(21);
}

// The last completed checkpoint's counter as the file's information page
// records it (~0 when unreadable).
inline uint64_t last_checkpoint_on_disk(DbFileDatabase *db, const std::string &path) {
    uint64_t last = ~0ull;
    DatabaseFile f(db, 0);
    if (osf_failed(f.Open(path.c_str(), O_RDONLY, nullptr, nullptr))) return last;
    std::vector<uint8_t> img(kStorePageSize);
    if (f.ReadPage(CKPT_INFO_PAGE, img.data(), false))
        last = ckpt_read_record(img.data(), CKPT_OFF_RECORD_A).last_checkpoint_counter;
    f.Close(false);
    return last;
}

// Pages in use at the checkpoint whose pages are `expected` that differ in
// `now`; the first of them and the allocation map bits that differ.
struct Difference {
    uint32_t pages = 0, first = 0, map_bits = 0;
};
inline Difference compare(const std::vector<uint8_t> &now, const std::string &expected) {
    Difference diff;
    const uint32_t n = uint32_t(expected.size() / kStorePageSize);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *a = now.data() + size_t(i) * kStorePageSize;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(expected.data()) + size_t(i) * kStorePageSize;
        if (!in_use(expected, i) || memcmp(a, b, kStorePageSize) == 0) continue;
        if (diff.pages++ == 0) diff.first = i;
        if (map_is_map_position(i, map_pages_per_map(kStorePageSize)))
            for (uint32_t k = MAP_DATA_START; k < kStorePageSize; ++k)
                diff.map_bits += uint32_t(__builtin_popcount(a[k] ^ b[k]));
    }
    return diff;
}

// A main file of `pages` pages whose map (page 1) has pages 11 up free.
inline void free_map_fill(uint32_t pages, uint32_t i, uint8_t *page) {
    if (i != 1) return;
    map_format_page(page, kStorePageSize, page_number_make(0, 1));
    for (uint32_t p = MAP_FIRST_ALLOCATABLE; p < pages; ++p) map_give(page, map_pages_per_map(kStorePageSize), p - 1);
}

}  // namespace ckpt_snap
