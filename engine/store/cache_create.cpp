// The cache's creation: one entry array, one page-aligned image region, the
// hash buckets, the free ring (every entry free and pushed on it), the 255
// I/O control blocks and the idle writer, armed for its first run.
// Creation happens once at server start before any task uses the cache.
#include "engine/store/cache_create.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "engine/store/cache_flush.h"
#include "engine/store/cache_io.h"
#include "engine/store/page_cache.h"
#include "utils/tasking/rwlock.h"

CacheImpl::~CacheImpl() {
    cache_idle_writer_stop(this);
    delete[] iocbs;
    if (image_base) munmap(image_base, image_bytes);
    free(entries);
    free(buckets);
    free(ring.slots);
}

CacheImpl *cache_create(uint32_t page_size, uint32_t entries) {
    if (g_cache_impl || entries < 8 || page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)))
        return nullptr;
    auto *c = new CacheImpl();
    c->page_size = page_size;
    while ((1u << c->page_size_log2) < page_size) c->page_size_log2++;
    // Images are aligned to the page size: a heap piece's page is its address
    // masked with the page mask.
    size_t bytes = size_t(entries) * page_size + page_size;
    void *region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        delete c;
        return nullptr;
    }
    c->image_base = static_cast<uint8_t *>(region);
    c->image_bytes = static_cast<uint32_t>(bytes);
    uintptr_t first = (reinterpret_cast<uintptr_t>(region) + page_size - 1) & ~uintptr_t(page_size - 1);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    c->ring.reserve = cpus <= 1 ? 3 : static_cast<uint32_t>(cpus) + 1;
    c->ring.capacity = entries + 2 * c->ring.reserve;
    c->entries = static_cast<CacheInfo *>(calloc(entries, sizeof(CacheInfo)));
    c->bucket_count = entries + entries / 10 + 1;
    c->buckets = static_cast<CacheBucket *>(calloc(c->bucket_count, sizeof(CacheBucket)));
    c->ring.slots = static_cast<CacheInfo **>(calloc(c->ring.capacity, sizeof(CacheInfo *)));
    if (!c->entries || !c->buckets || !c->ring.slots) {
        delete c;
        return nullptr;
    }
    c->iocbs = new IOCB[CACHE_IOCB_COUNT];
    for (uint32_t i = 0; i < CACHE_IOCB_COUNT; ++i) c->iocbs[i].index = i;
    c->avail_io = CACHE_IOCB_COUNT;
    c->entry_count = entries;
    g_cache_impl = c;
    g_cache = c;
    for (uint32_t i = 0; i < entries; ++i) {
        CacheInfo *e = &c->entries[i];
        e->image = reinterpret_cast<uint8_t *>(first + uintptr_t(i) * page_size);
        e->page = CACHE_NO_PAGE;
        e->database = CACHE_NO_PAGE;
        e->change_counter = c->global_change_counter;
        tsk_rwlock_init(&e->latch);
        e->state = CACHE_STATE_NORMAL;
        e->ring_sequence = 0xFFFFFFFFu;
        cache_free_entry(e);
    }
    cache_recompute_aging();
    cache_idle_writer_start(c);
    c->constructed = 1;
    return c;
}

void cache_destroy() {
    CacheImpl *c = g_cache_impl;
    // No I/O worker may still write into an image once the region is gone.
    if (c) c->WaitForDatabaseIO(255);
    g_cache = nullptr;
    g_cache_impl = nullptr;
    delete c;
}
