// The cache's creation: one reserved address range carved into the entry
// array, the free ring, the hash buckets and the images (room for the
// maximum size, committed only for the current one), the 255 I/O control
// blocks and the idle writer, armed for its first run. The entries of the
// initial size start free on the free ring. Creation happens once at server
// start before any task uses the cache.
#include "engine/store/cache_create.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "engine/store/cache_flush.h"
#include "engine/store/cache_io.h"
#include "engine/store/cache_resize.h"
#include "engine/store/page_cache.h"
#include "utils/tasking/rwlock.h"

namespace {

size_t round_up(size_t v, size_t granule) { return (v + granule - 1) / granule * granule; }

uint32_t ring_reserve() {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return cpus <= 1 ? 3 : static_cast<uint32_t>(cpus) + 1;
}

// The carved sub-ranges of the reserved range for a maximum record.
struct Layout {
    size_t entries, ring, buckets, images, total;
    uint32_t ring_capacity;
};

Layout layout_for(const CacheSizeRecord &max, uint32_t buckets, uint32_t page_size, uint32_t granule) {
    Layout l;
    // The ring's capacity is fixed for the cache's life: a position on the
    // ring is its put count modulo the capacity, so the capacity never
    // changes under entries that are on it.
    l.ring_capacity = std::max(max.ring_slots, max.entries + 2 * ring_reserve());
    l.entries = round_up(size_t(max.entries) * sizeof(CacheInfo), granule);
    l.ring = round_up(size_t(l.ring_capacity) * sizeof(CacheInfo *), granule);
    l.buckets = round_up(size_t(buckets) * sizeof(CacheBucket), granule);
    // The images are aligned to the page size (a heap piece's page is its
    // address masked with the page mask): one page of slack.
    l.images = size_t(max.images) * page_size + page_size;
    l.total = l.entries + l.ring + l.buckets + l.images;
    return l;
}

}  // namespace

CacheImpl::~CacheImpl() {
    cache_auto_resize_destroy(this);
    cache_idle_writer_stop(this);
    delete[] iocbs;
    if (region) munmap(region, region_bytes);
}

CacheImpl *cache_create_records(uint32_t page_size, const CacheSizeRecord &min, const CacheSizeRecord &max,
                                const CacheSizeRecord &current, bool auto_resize) {
    if (g_cache_impl || current.images < 8 || page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)))
        return nullptr;
    if (min.images > current.images || current.images > max.images || max.entries < max.images) return nullptr;
    auto *c = new CacheImpl();
    c->page_size = page_size;
    while ((1u << c->page_size_log2) < page_size) c->page_size_log2++;
    long os = sysconf(_SC_PAGESIZE);
    c->granule = std::max<uint32_t>(os > 0 ? uint32_t(os) : 4096, page_size);
    c->pages_per_granule = c->granule / page_size;
    uint32_t buckets = std::max<uint32_t>(current.buckets, current.images + current.images / 10 + 1);
    Layout l = layout_for(max, buckets, page_size, c->granule);
    // Address space only: nothing is backed until it is touched.
    void *range = mmap(nullptr, l.total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) {
        delete c;
        return nullptr;
    }
    // Entries and images in huge pages where the system has them: a lookup
    // touches an entry and an image anywhere in the range, and with small
    // pages each would miss its address translation too. Refused advice
    // leaves the range as it is.
    madvise(range, l.total, MADV_HUGEPAGE);
    c->region = static_cast<uint8_t *>(range);
    c->region_bytes = l.total;
    c->entries = reinterpret_cast<CacheInfo *>(c->region);
    c->ring.slots = reinterpret_cast<CacheInfo **>(c->region + l.entries);
    c->buckets = reinterpret_cast<CacheBucket *>(c->region + l.entries + l.ring);
    uintptr_t images = reinterpret_cast<uintptr_t>(c->region + l.entries + l.ring + l.buckets);
    c->image_base = reinterpret_cast<uint8_t *>((images + page_size - 1) & ~uintptr_t(page_size - 1));
    c->image_bytes = size_t(max.images) * page_size;
    c->max_entries = max.entries;
    c->bucket_count = buckets;
    c->ring.reserve = ring_reserve();
    c->ring.capacity = l.ring_capacity;
    c->min_size = min;
    c->max_size = max;
    c->current_size = current;
    c->current_size.buckets = buckets;
    c->initial_size = c->current_size;
    c->auto_resize = auto_resize;
    c->iocbs = new IOCB[CACHE_IOCB_COUNT];
    for (uint32_t i = 0; i < CACHE_IOCB_COUNT; ++i) c->iocbs[i].index = i;
    c->avail_io = CACHE_IOCB_COUNT;
    g_cache_impl = c;
    g_cache = c;
    for (uint32_t i = 0; i < current.images; ++i) {
        CacheInfo *e = &c->entries[i];
        e->image = c->image_base + (size_t(i) << c->page_size_log2);
        e->page = CACHE_NO_PAGE;
        e->database = CACHE_NO_PAGE;
        e->change_counter = c->global_change_counter;
        tsk_rwlock_init(&e->latch);
        e->state = CACHE_STATE_NORMAL;
        e->ring_sequence = 0xFFFFFFFFu;
    }
    Vmem_commit(c->image_base, size_t(current.images) * page_size);
    c->entry_count = current.images;
    c->image_count = current.images;
    for (uint32_t i = 0; i < current.images; ++i) cache_free_entry(&c->entries[i]);
    cache_recompute_aging();
    if (auto_resize) cache_auto_resize_make(c);
    cache_idle_writer_start(c);
    c->constructed = 1;
    return c;
}

CacheImpl *cache_create(uint32_t page_size, uint32_t entries) {
    CacheSizeRecord r;
    r.entries = r.images = entries;
    r.buckets = entries + entries / 10 + 1;
    r.ring_slots = entries;
    return cache_create_records(page_size, r, r, r, false);
}

void cache_destroy() {
    CacheImpl *c = g_cache_impl;
    // No I/O worker may still write into an image once the region is gone,
    // and no resize step may run on it.
    if (c) cache_auto_resize_destroy(c);
    if (c) c->WaitForDatabaseIO(255);
    g_cache = nullptr;
    g_cache_impl = nullptr;
    delete c;
}
