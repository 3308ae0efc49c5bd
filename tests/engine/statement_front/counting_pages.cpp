// A page source over one reserved region with a free list and a count of
// the pages in use (see counting_pages.h).
#include "tests/engine/statement_front/counting_pages.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>

#include "engine/store/heap.h"

namespace {

// Pages are carved from the region in address order, but a page given back is reused first, latest
// one first. A static constructor maps the region and registers the callbacks, which share
// g_region with the counter.
constexpr size_t kRegionBytes = size_t(256) << 20;

struct Region {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    uint8_t *base = nullptr;
    size_t used = 0;
    void *free_top = nullptr;
    // Atomic because it is changed after the lock is released and read without it.
    std::atomic<int32_t> live{0};
} g_region;

void *take(void *) {
    Region &r = g_region;
    const size_t page = heap_page_size();
    void *p = nullptr;
    pthread_mutex_lock(&r.lock);
    if (r.free_top != nullptr) {
        p = r.free_top;
        // A free page's first word links to the next free page, so a reused page is not zeroed.
        r.free_top = *static_cast<void **>(p);
    } else if (r.base != nullptr && r.used + page <= kRegionBytes) {
        p = r.base + r.used;
        r.used += page;
    }
    pthread_mutex_unlock(&r.lock);
    if (p != nullptr) r.live.fetch_add(1);
    return p;
}

void give(void *, void *page) {
    Region &r = g_region;
    pthread_mutex_lock(&r.lock);
    *static_cast<void **>(page) = r.free_top;
    r.free_top = page;
    pthread_mutex_unlock(&r.lock);
    r.live.fetch_sub(1);
}

bool contains(void *, const void *address) {
    const uint8_t *a = static_cast<const uint8_t *>(address);
    // True for the whole region, even pages never handed out.
    return g_region.base != nullptr && a >= g_region.base && a < g_region.base + kRegionBytes;
}

struct Install {
    Install() {
        void *m = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // On failure no source is registered and the count stays 0.
        if (m == MAP_FAILED) return;
        g_region.base = static_cast<uint8_t *>(m);
        heap_set_page_source(HeapPageSource{take, give, contains, nullptr});
    }
} g_install;

}  // namespace

int32_t counted_heap_pages() { return g_region.live.load(); }
