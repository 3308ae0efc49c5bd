// Allocation of a database file's pages through its allocation map pages:
// runs of free pages found from the allocation hint, growth when the map
// has too few, immediate and deferred frees, the free-page count, fill
// levels and page marks. Map pages are changed only while latched
// exclusive in the cache; freeing and growth also hold the free-map lock,
// so a page freed during a growth cannot be lost. Allocation takes no
// free-map lock: the map page latch makes claiming a page atomic.
#include <string.h>

#include "engine/store/alloc_map.h"
#include "engine/store/cache_read.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/cleanable_set.h"
#include "engine/store/database_file.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/store/page_tracking.h"
#include "utils/messages/err_assertion.h"

namespace {

uint32_t smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

DatabaseFile::DeferredFreeSet::~DeferredFreeSet() {
    if (map) map->DeleteThis();
}

CacheInfo *DatabaseFile::map_latch(uint32_t map_index, bool shared) {
    return cache_get_page(first_page_ | map_index, db_->database_number, shared ? 1 : 0, 0, 0);
}

// Notes a map page's change before any byte of it is written (the flag
// included), so its saved pre-image is the page as the checkpoint left it.
void DatabaseFile::map_changed(CacheInfo *e) {
    cache_note_page_change(e);
    e->image[PAGE_OFF_FLAGS] |= PAGE_FLAG_CHECKSUM;
}

// The hint word: a free sequence in the high half, the hint in the low half.
// Every free lowers the hint and counts in the sequence, so an allocation
// that scanned past a page freed meanwhile never raises the hint over it.
void DatabaseFile::lower_hint(uint32_t index) {
    uint64_t w = hint_word_.load();
    for (;;) {
        const uint32_t h = uint32_t(w);
        const uint64_t next = ((w >> 32) + 1) << 32 | (index < h ? index : h);
        if (hint_word_.compare_exchange_weak(w, next)) return;
    }
}

a_page_bit_map *DatabaseFile::deferred_set() {
    if (!deferred_free_.map)
        deferred_free_.map = new PageBitMap(page_size_, uint16_t(dbspace_), uint16_t(dbspace_), false, nullptr);
    return deferred_free_.map;
}

uint32_t DatabaseFile::map_allocate(a_page_number *hint, uint32_t n, a_page_number *result) {
    if (dbspace_ != DBFILE_DBSPACE_TEMP && db_->checkpoint_log) db_->checkpoint_log->ProcessDeferredFrees();
    const uint32_t d = pages_per_map_page_;
    const uint64_t start_word = hint_word_.load();
    uint32_t pos = uint32_t(start_word);
    const bool caller_ahead = hint && page_number_index(*hint) > pos;
    if (caller_ahead) pos = page_number_index(*hint);
    if (pos < MAP_FIRST_ALLOCATABLE) pos = MAP_FIRST_ALLOCATABLE;
    uint32_t found = 0;
    uint32_t skipped = 0;
    uint32_t taken[MAP_MAX_CANDIDATES];
    while (found < n && pos < published_page_count_) {
        const uint32_t map_index = map_page_of(pos, d);
        CacheInfo *e = map_latch(map_index, false);
        MapScan scan{pos, smaller(n - found, MAP_MAX_CANDIDATES), smaller(n, MAP_MAX_RUN), smaller(4 * n, 64), skipped};
        const uint32_t k = map_scan(e->image, d, map_index, published_page_count_, page_count_, &scan, taken);
        if (k) {
            // The change is noted before the bits move: the first change of
            // the interval saves the map page's checkpoint image, which must
            // not hold these allocations.
            map_changed(e);
            for (uint32_t i = 0; i < k; ++i) {
                map_take(e->image, d, taken[i] - map_index);
                result[found + i] = first_page_ | taken[i];
            }
        }
        cache_release_page(e);
        found += k;
        pos = scan.position;
        skipped = scan.skipped;
    }
    if (hint) *hint = first_page_ | pos;
    // The hint stays a lower bound of the free pages: a short run passed over
    // brings it back (whether or not all pages were found, so the pages of a
    // run skipped before a growth are not lost to allocation); it is raised
    // only when nothing touched it during the search and the search began at
    // it (not at a caller's hint beyond it); lowering is always safe.
    const uint32_t want = skipped ? skipped : pos;
    uint64_t w = start_word;
    for (;;) {
        uint64_t next;
        if (want < uint32_t(w))
            next = (w & ~uint64_t(0xFFFFFFFFu)) | want;
        else if (w == start_word && !caller_ahead)
            next = (w & ~uint64_t(0xFFFFFFFFu)) | want;
        else
            break;
        if (hint_word_.compare_exchange_weak(w, next)) break;
    }
    return found;
}

uint32_t DatabaseFile::AllocatePages(uint8_t usage, a_page_number *hint, uint32_t n, a_page_number *result,
                                     uint32_t owner) {
    (void)usage;
    if (n == 0) return 0;
    if (dbspace_ != DBFILE_DBSPACE_TEMP && !(__atomic_load_n(&state_, __ATOMIC_ACQUIRE) & DBF_STATE_OPEN_RECORDED)) {
        record_open();
        __atomic_fetch_or(&state_, uint8_t(DBF_STATE_CHANGED), __ATOMIC_ACQ_REL);
    }
    uint32_t found = map_allocate(hint, n, result);
    while (found < n) {
        const uint32_t before = published_page_count_;
        if (!Grow(n - found, false) || published_page_count_ <= before) {
            // The file cannot grow (no room, or the page numbers are used
            // up): nothing is handed out, and the pages found go back.
            map_free_locked(result, found);
            return 0;
        }
        found += map_allocate(nullptr, n - found, result + found);
    }
    // A tracked operation's new pages are its rollback log's to give back.
    page_tracking_report(db_, dbspace_, owner, result, n, false);
    return n;
}

CacheInfo *DatabaseFile::AllocateFormattedPage(uint8_t usage, uint32_t owner, uint32_t count) {
    (void)count;
    a_page_number pn = 0;
    if (AllocatePages(usage, nullptr, 1, &pn, owner) != 1) return nullptr;
    CacheInfo *e = NewPageImage(page_number_index(pn));
    // The body is cleared whatever the entry held before: no byte of an
    // earlier page is ever read as part of the new one.
    e->image[PAGE_OFF_USAGE] = usage;
    const uint32_t header = page_header_length(usage);
    memset(e->image + header, 0, page_size_ - header - PAGE_TRAILER_SIZE);
    return e;
}

void DatabaseFile::map_free_locked(const a_page_number *pages, uint32_t count) {
    if (count == 0) return;
    std::lock_guard<std::mutex> guard(free_map_lock_);
    map_free_now(pages, count);
}

void DatabaseFile::map_free_now(const a_page_number *pages, uint32_t count) {
    const uint32_t d = pages_per_map_page_;
    uint32_t i = 0;
    while (i < count) {
        const uint32_t index = page_number_index(pages[i]);
        if (index >= page_count_)
            err_assertion(1, MAP_ERR_FREE_BEYOND_END, "Attempt to free page %x beyond end of dbspace %x", pages[i],
                          page_count_);
        // A freed page has nothing left to clean.
        if (CleanableSet *set = dbspace_ < 16 ? db_->cleanable[dbspace_] : nullptr)
            set->SetPageCleanable(page_number_make(dbspace_, index), false, true);
        const uint32_t map_index = map_page_of(index, d);
        CacheInfo *e = map_latch(map_index, false);
        map_changed(e);
        // The following pages on the same map page share the latch, at most
        // 64 at a time.
        for (uint32_t k = 0; k < 64 && i < count; ++k, ++i) {
            const uint32_t p = page_number_index(pages[i]);
            if (p >= page_count_ || map_page_of(p, d) != map_index) break;
            if (p == 0 || p == map_index || map_test(e->image, d, MAP_BIT_FREE, p - map_index))
                err_assertion(1, MAP_ERR_FREED_TWICE, "page freed twice (page %x of dbspace %u)", p, dbspace_);
            map_give(e->image, d, p - map_index);
            lower_hint(p);
        }
        cache_release_page(e);
    }
}

void DatabaseFile::FreePage(a_page_number page, bool now) {
    const uint32_t index = page_number_index(page);
    if (index >= published_page_count_)
        err_assertion(1, MAP_ERR_FREE_BEYOND_COUNT, "Page number is invalid for page to be added to the free list");
    page = first_page_ | index;
    std::lock_guard<std::mutex> guard(free_map_lock_);
    // A page waiting in the deferred set is free already: freeing it again,
    // now or later, would free it twice at the checkpoint.
    if (deferred_free_.map && deferred_free_.map->Test(page))
        err_assertion(1, MAP_ERR_FREED_TWICE, "page freed twice (page %x of dbspace %u)", index, dbspace_);
    if (now) {
        map_free_now(&page, 1);
    } else {
        deferred_set()->Set(page);
        note_deferred_free();
    }
}

// A deferred free is given back by the file's next checkpoint step, which
// runs only for a changed file: without the mark, a file that is not
// changed again keeps the page allocated until a close forgets it.
void DatabaseFile::note_deferred_free() { __atomic_fetch_or(&state_, uint8_t(DBF_STATE_CHANGED), __ATOMIC_ACQ_REL); }

void DatabaseFile::FreePageSet(a_page_bit_map *set, bool now) {
    std::lock_guard<std::mutex> guard(free_map_lock_);
    if (!now) {
        deferred_set()->MergeFromLocked(set);
        note_deferred_free();
        return;
    }
    a_page_number batch[64];
    a_page_number p = set->FindNext(0);
    while (p != 0) {
        uint32_t k = 0;
        for (; k < 64 && p != 0; p = set->FindNext(p)) batch[k++] = first_page_ | page_number_index(p);
        map_free_now(batch, k);
    }
}

void DatabaseFile::FreeDeferredPages() {
    std::lock_guard<std::mutex> guard(free_map_lock_);
    if (!deferred_free_.map) return;
    a_page_bit_map *set = deferred_free_.map;
    a_page_number batch[64];
    a_page_number p = set->FindNext(0);
    while (p != 0) {
        uint32_t k = 0;
        for (; k < 64 && p != 0; p = set->FindNext(p)) batch[k++] = p;
        map_free_now(batch, k);
    }
    set->DropBuffers();
}

void DatabaseFile::ResetDeferredFreeSet() {
    std::lock_guard<std::mutex> guard(free_map_lock_);
    if (deferred_free_.map) deferred_free_.map->DropBuffers();
}

uint32_t DatabaseFile::DeferredFreeCount() {
    std::lock_guard<std::mutex> guard(free_map_lock_);
    return deferred_free_.map ? deferred_free_.map->CountSet() : 0;
}

bool DatabaseFile::IsPageFree(a_page_number page) {
    const uint32_t index = page_number_index(page);
    const uint32_t d = pages_per_map_page_;
    if (index < MAP_FIRST_ALLOCATABLE || map_is_map_position(index, d) || index >= published_page_count_) return false;
    {
        std::lock_guard<std::mutex> guard(free_map_lock_);
        if (deferred_free_.map && deferred_free_.map->Test(first_page_ | index)) return true;
    }
    const uint32_t map_index = map_page_of(index, d);
    CacheInfo *e = map_latch(map_index, true);
    const bool free = map_test(e->image, d, MAP_BIT_FREE, index - map_index);
    cache_release_page(e);
    return free;
}

uint32_t DatabaseFile::CountFreePages() {
    const uint32_t d = pages_per_map_page_;
    const uint32_t limit = published_page_count_;
    uint32_t n = 0;
    for (uint32_t map_index = 1; map_index < limit; map_index += d) {
        CacheInfo *e = map_latch(map_index, true);
        // Pages 0-10 are never allocated: their free bits (set in a new
        // dbspace) are not free space.
        const uint32_t first = map_index < MAP_FIRST_ALLOCATABLE ? MAP_FIRST_ALLOCATABLE - map_index : 0;
        const uint32_t bits = smaller(d, limit - map_index);
        uint32_t b = first;
        for (; b < bits && (b & 31); ++b) n += map_test(e->image, d, MAP_BIT_FREE, b);
        for (; b + 32 <= bits; b += 32) n += uint32_t(__builtin_popcount(page_get32(e->image, MAP_DATA_START + b / 8)));
        for (; b < bits; ++b) n += map_test(e->image, d, MAP_BIT_FREE, b);
        cache_release_page(e);
    }
    return n + DeferredFreeCount();
}

void DatabaseFile::map_change_bits(a_page_number page, uint32_t bitmap, uint32_t level, bool on) {
    const uint32_t index = page_number_index(page);
    const uint32_t d = pages_per_map_page_;
    if (index == 0 || index >= published_page_count_ || map_is_map_position(index, d)) return;
    const uint32_t map_index = map_page_of(index, d);
    CacheInfo *e = map_latch(map_index, false);
    map_changed(e);
    if (bitmap == MAP_BIT_FILL_FIRST)
        map_set_fill_level(e->image, d, index - map_index, level);
    else
        map_set(e->image, d, bitmap, index - map_index, on);
    cache_release_page(e);
}

void DatabaseFile::SetPageFillLevel(a_page_number page, uint32_t level) {
    map_change_bits(page, MAP_BIT_FILL_FIRST, level > 4 ? 4 : level, false);
}

void DatabaseFile::SetPageMark(a_page_number page, bool set) { map_change_bits(page, MAP_BIT_MARK, 0, set); }

bool DatabaseFile::PageMark(a_page_number page) {
    const uint32_t index = page_number_index(page);
    const uint32_t d = pages_per_map_page_;
    if (index == 0 || index >= published_page_count_) return false;
    const uint32_t map_index = map_page_of(index, d);
    CacheInfo *e = map_latch(map_index, true);
    const bool on = map_test(e->image, d, MAP_BIT_MARK, index - map_index);
    cache_release_page(e);
    return on;
}

a_page_number DatabaseFile::FindPageWithFillLevel(a_page_bit_map *set, a_page_number start, uint32_t level) {
    const uint32_t d = pages_per_map_page_;
    a_page_number p = start;
    for (;;) {
        p = set->FindNext(p);
        const uint32_t index = page_number_index(p);
        if (index < MAP_FIRST_ALLOCATABLE || level > 3) return p;
        if (index >= published_page_count_) continue;
        const uint32_t map_index = map_page_of(index, d);
        CacheInfo *e = map_latch(map_index, true);
        e->score = 64;  // map pages searched for room stay cached
        const bool room = map_test(e->image, d, MAP_BIT_FILL_FIRST + level, index - map_index);
        cache_release_page(e);
        if (room) return p;
    }
}

bool DatabaseFile::map_add_new_pages(uint32_t from, uint32_t to) {
    // The map lives in the cache: a file the cache does not read through (no
    // cache yet, or a file object not registered) gets none here.
    if (!g_cache_impl || cache_file_of(db_->database_number, dbspace_) != this) return true;
    const uint32_t d = pages_per_map_page_;
    uint32_t i = from < 1 ? 1 : from;
    while (i < to) {
        const uint32_t map_index = map_page_of(i, d);
        const uint32_t end = smaller(map_index + d, to);
        CacheInfo *e;
        if (i == map_index) {
            e = NewPageImage(map_index);
            map_format_page(e->image, page_size_, first_page_ | map_index);
            ++i;
        } else {
            e = map_latch(map_index, false);
            map_changed(e);
        }
        // New pages are free; a page whose bit a failed growth already set
        // is simply set again.
        for (; i < end; ++i) map_give(e->image, d, i - map_index);
        cache_release_page(e);
    }
    lower_hint(from);
    return true;
}
