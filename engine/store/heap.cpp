// Engine heaps over heap pages (page images of usage code 6).
//
// A heap is a ring of pages; its first page holds the ring links, the bump
// area, 40 free lists and the page count. Pieces lie back to back from a
// page's first piece to its end marker (size 0, tag 1). Shared heaps take a
// lock record; a page is fetched with the lock let go. Large pieces (tag 598
// above the shared limit) come from the process allocator behind an 8-byte
// header whose last 4 bytes read like a piece header. All failures are fatal
// internal errors; no report is made while a heap lock is held.
#include "engine/store/heap.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "engine/store/db_page.h"
#include "engine/store/heap_arena.h"
#include "engine/store/heap_page_layout.h"
#include "engine/store/heap_relocation.h"
#include "engine/store/page_cache.h"
#include "utils/messages/err_assertion.h"

namespace {

using namespace heap_layout;

// The paths of heap_alloc and heap_free are kept in one body each: under
// the i386 emulation used to run the engine here, every call and return
// costs more than the work of a small helper.
#define HEAP_HOT inline __attribute__((always_inline))
constexpr uint8_t kMergeFlag = FLAG_MERGE;

// A shared heap's lock: 0 free, 1 held, 2 held with sleepers. Taking a free
// lock is one compare-and-swap and giving it back one exchange, with no
// call into the thread library (a piece is held for a few hundred
// instructions). A taker that finds it held spins, giving its processor up
// between short runs of spins so that a holder that lost its processor
// gets it back sooner, and only then sleeps on the word in the kernel (a
// sleep and its wake cost far more than a hold).
struct HeapLock {
    int word;
};

constexpr int kLockSpinRuns = 40, kLockSpinsPerRun = 10;

inline void futex_op(int *word, int op, int value) { syscall(SYS_futex, word, op, value, nullptr, nullptr, 0); }

__attribute__((noinline)) void heap_lock_contended(HeapLock *l) {
    for (int run = 0; run < kLockSpinRuns; ++run) {
        for (int spin = 0; spin < kLockSpinsPerRun; ++spin) {
            int free_word = 0;
            if (__atomic_load_n(&l->word, __ATOMIC_RELAXED) == 0 &&
                __atomic_compare_exchange_n(&l->word, &free_word, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                return;
            __builtin_ia32_pause();
        }
        sched_yield();
    }
    while (__atomic_exchange_n(&l->word, 2, __ATOMIC_ACQUIRE) != 0) futex_op(&l->word, FUTEX_WAIT_PRIVATE, 2);
}

inline void heap_lock_take(HeapLock *l) {
    int free_word = 0;
    if (!__atomic_compare_exchange_n(&l->word, &free_word, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        heap_lock_contended(l);
}

inline void heap_lock_give(HeapLock *l) {
    if (__atomic_exchange_n(&l->word, 0, __ATOMIC_RELEASE) == 2) futex_op(&l->word, FUTEX_WAKE_PRIVATE, 1);
}

struct LockRecord {
    HeapLock lock;
    uintptr_t next_heap;
    // Bytes of the heap's pieces in use: changed under the lock, read
    // without it (heap_counters adds up every shared heap's count).
    uint32_t bytes;
};

// Geometry, fixed by the main heap.
uint32_t g_page_size = 4096;
uintptr_t g_page_mask = ~uintptr_t(4095);
std::atomic<size_t> g_reported_max{4096 - 68};
size_t g_db_max = 4096 - 68;
uintptr_t g_main = 0;
pthread_once_t g_main_once = PTHREAD_ONCE_INIT;
// The list of shared heaps (the main heap's lock record heads it) is changed
// and walked under this lock; lock order: list lock, then a heap's lock.
pthread_mutex_t g_shared_list_lock = PTHREAD_MUTEX_INITIALIZER;
// The heap of the worker that runs the current request (0: the main heap).
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t t_current_heap = 0;

// The cache once it hands out heap pages: every new heap page is then a
// pinned cache page whose entry sits in the page's word 44.
std::atomic<CacheImpl *> g_heap_cache{nullptr};
std::atomic<uint32_t> g_cache_heap_pages{0};

// Directory blocks: {count, next block, 235 page addresses}.
enum : uint32_t { DIR_ENTRIES = 235, DIR_BLOCK_BYTES = 948 };

// Counters every thread moves (a merge pass, a page in or out) sit on cache
// lines of their own: beside the region's bounds or the geometry, which
// every heap_free reads, each count would make the other threads fetch
// those again (with four threads churning pieces on heaps of their own, a
// third of heap_free went to that one load).
struct alignas(64) MovingCounts {
    std::atomic<uint32_t> main_pages{0}, main_peak{0}, query_pages{0}, merge_passes{0};
};
MovingCounts g_moving;
std::atomic<uint32_t> &g_main_pages = g_moving.main_pages, &g_main_peak = g_moving.main_peak,
                      &g_query_pages = g_moving.query_pages, &g_merge_passes = g_moving.merge_passes;

// The default page source: one reserved region, pages handed out from its
// front and recycled through a free stack threaded through the pages. Each
// thread keeps a small stash of pages: it takes them from the region a
// batch at a time under one lock, and pages it frees go to its stash first,
// so heaps of different threads do not meet on the region lock for every
// page. Pages beyond the stash go back to the region (their memory given
// back to the system); a thread's stash goes back when the thread ends.
// Its bounds are read by every heap_free and written once: they keep a cache
// line of their own, away from the lock and the free stack.
struct RegionSource {
    alignas(64) uint8_t *base = nullptr;
    size_t bytes = 0;
    // The main heap's first page for each page of the region that is a
    // page of the main heap, else 0: what the page's usage code and
    // first-page word say, kept beside the bounds so that a free into the
    // main heap need not read the page's header (its first line holds the
    // header of the page's first piece, which the threads sharing the main
    // heap write all the time). Only the main heap's pages are noted: the
    // pages of worker heaps come and go far more often, and each thread
    // writing the table for them would share its lines.
    uint32_t *heaps = nullptr;
    uint32_t page_shift = 0;
    alignas(64) pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    size_t used = 0;
    void *free_top = nullptr;
};
RegionSource g_region;
constexpr size_t kRegionBytes = size_t(256) << 20;
constexpr int kStashPages = 16;  // most a thread keeps
constexpr int kBatchPages = 8;   // taken from the region at once

// Up to n pages from the region into out (under its lock); answers how many.
int region_take(void **out, int n) {
    RegionSource &r = g_region;
    int got = 0;
    pthread_mutex_lock(&r.lock);
    if (r.base == nullptr) {
        // Aligned to the page size so that AND with the mask finds a page.
        size_t want = kRegionBytes + g_page_size;
        void *m = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m != MAP_FAILED) {
            uintptr_t a = (uintptr_t(m) + g_page_size - 1) & g_page_mask;
            r.base = reinterpret_cast<uint8_t *>(a);
            r.bytes = kRegionBytes;
            void *t = mmap(nullptr, kRegionBytes / g_page_size * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            r.heaps = t != MAP_FAILED ? static_cast<uint32_t *>(t) : nullptr;
            r.page_shift = uint32_t(__builtin_ctz(g_page_size));
        }
    }
    while (got < n) {
        void *page = nullptr;
        if (r.free_top != nullptr) {
            page = r.free_top;
            memcpy(&r.free_top, page, sizeof(void *));
        } else if (r.base != nullptr && r.used + g_page_size <= r.bytes) {
            page = r.base + r.used;
            r.used += g_page_size;
        } else {
            break;
        }
        out[got++] = page;
    }
    pthread_mutex_unlock(&r.lock);
    return got;
}

// Gives n pages back to the region, their memory to the system first.
void region_give(void *const *pages, int n) {
    RegionSource &r = g_region;
    for (int i = 0; i < n; ++i) madvise(pages[i], g_page_size, MADV_DONTNEED);
    pthread_mutex_lock(&r.lock);
    for (int i = 0; i < n; ++i) {
        memcpy(pages[i], &r.free_top, sizeof(void *));
        r.free_top = pages[i];
    }
    pthread_mutex_unlock(&r.lock);
}

struct PageStash {
    void *pages[kStashPages];
    int count = 0;
    ~PageStash() { region_give(pages, count); }
};
thread_local PageStash t_stash;

void *region_alloc(void *) {
    PageStash &st = t_stash;
    if (st.count == 0) st.count = region_take(st.pages, kBatchPages);
    return st.count > 0 ? st.pages[--st.count] : nullptr;
}

void region_free(void *, void *page) {
    PageStash &st = t_stash;
    if (st.count == kStashPages) {
        // Keep half: a thread that frees in bursts still finds pages.
        region_give(st.pages + kStashPages / 2, kStashPages / 2);
        st.count = kStashPages / 2;
    }
    st.pages[st.count++] = page;
}

HEAP_HOT bool region_contains(void *, const void *address) {
    const uint8_t *a = static_cast<const uint8_t *>(address);
    uint8_t *base = g_region.base;
    return base != nullptr && a >= base && a < base + g_region.bytes;
}

HeapPageSource g_source = {region_alloc, region_free, region_contains, nullptr};

// A page of the main heap as the region's table keeps it (first page, or 0
// when it leaves; see RegionSource::heaps); pages of other sources have none.
void note_main_heap_page(uintptr_t page, uintptr_t first_page) {
    if (g_region.heaps != nullptr && region_contains(nullptr, reinterpret_cast<const void *>(page)))
        __atomic_store_n(&g_region.heaps[(page - uintptr_t(g_region.base)) >> g_region.page_shift],
                         uint32_t(first_page), __ATOMIC_RELAXED);
}

[[noreturn]] void fatal(uint32_t number, const char *text) {
    err_assertion(1, number, "%s", text);
    abort();  // the fatal path does not come back while the server runs
}

inline uint32_t &next_free(uintptr_t data) { return *reinterpret_cast<uint32_t *>(data); }
inline uint32_t &prev_free(uintptr_t data) { return *reinterpret_cast<uint32_t *>(data + 4); }
inline uintptr_t page_of(uintptr_t a) { return a & g_page_mask; }

inline uint32_t piece_size_for(size_t n) {
    size_t b = (n + 11) & ~size_t(7);
    return b < 16 ? 16 : uint32_t(b);
}
inline uint32_t list_of(uint32_t size) { return size <= 320 ? (size - 1) / 8 : 39; }
inline size_t large_limit() {
    size_t m = g_page_size - 68;
    size_t b = (m + 11) & ~size_t(7);
    return b < 16 ? 16 : b;
}

inline bool is_shared(uintptr_t fp) { return w32(fp, H_LOCK) != 0; }
inline LockRecord *lock_of(uintptr_t fp) { return reinterpret_cast<LockRecord *>(uintptr_t(w32(fp, H_LOCK))); }
inline int kind_of(uintptr_t fp) { return b8(fp, H_FLAGS) >> 6; }
// The largest piece of the heap (M for shared heaps, D for request heaps).
inline uint32_t limit_of(uintptr_t fp) { return is_shared(fp) ? uint32_t(g_page_size - 68) : uint32_t(g_db_max); }

HEAP_HOT void list_push(uintptr_t fp, uintptr_t piece) {
    hdr(piece)->tag = HEAP_TAG_FREE;
    uint32_t &head = w32(fp, H_LISTS + 4 * list_of(hdr(piece)->size));
    next_free(piece) = head;
    prev_free(piece) = 0;
    if (head != 0) prev_free(head) = uint32_t(piece);
    head = uint32_t(piece);
}

HEAP_HOT void list_unlink(uintptr_t fp, uintptr_t piece) {
    uint32_t next = next_free(piece), prev = prev_free(piece);
    if (prev != 0)
        next_free(prev) = next;
    else
        w32(fp, H_LISTS + 4 * list_of(hdr(piece)->size)) = next;
    if (next != 0) prev_free(next) = prev;
}

// The bump remainder becomes a free piece on its list. It ends at its page's
// end marker, so only a free piece before it can merge with it. A request
// heap marks every free it lists, and a merge pass gives the bump area back
// before it clears the mark: with the mark clear, nothing before the
// remainder is free and the request heap needs no pass for it (marking every
// new page made each page walk all the free lists, quadratic in a long
// statement batch). A shared heap's frees merge forward only and leave the
// mark alone, so it still asks for a pass here.
HEAP_HOT void bump_give_back(uintptr_t fp) {
    uintptr_t bump = w32(fp, H_BUMP);
    if (bump == 0) return;
    uint32_t rest = w32(fp, H_BUMP_END) - uint32_t(bump);
    w32(fp, H_BUMP) = 0;
    w32(fp, H_BUMP_END) = 0;
    if (rest >= 16) {
        hdr(bump)->size = uint16_t(rest);
        list_push(fp, bump);
        if (is_shared(fp)) b8(fp, H_FLAGS) |= kMergeFlag;
    }
}

void count_page_in(uintptr_t fp) {
    if (is_shared(fp)) {
        uint32_t n = g_main_pages.fetch_add(1) + 1;
        uint32_t peak = g_main_peak.load();
        while (n > peak && !g_main_peak.compare_exchange_weak(peak, n)) {
        }
    } else if (kind_of(fp) == HEAP_KIND_QUERY1 || kind_of(fp) == HEAP_KIND_QUERY) {
        g_query_pages.fetch_add(1);
    }
}

void count_page_out(uintptr_t fp) {
    if (is_shared(fp))
        g_main_pages.fetch_sub(1);
    else if (kind_of(fp) == HEAP_KIND_QUERY1 || kind_of(fp) == HEAP_KIND_QUERY)
        g_query_pages.fetch_sub(1);
}

// A page for a heap: a pinned cache page once the cache hands them out,
// else one of the page source; entry answers the cache entry or null.
void *take_page(CacheInfo **entry) {
    *entry = nullptr;
    CacheImpl *cache = g_heap_cache.load(std::memory_order_acquire);
    if (cache != nullptr) {
        void *image = cache->AllocHeapPage(entry);
        if (image != nullptr) g_cache_heap_pages.fetch_add(1);
        return image;
    }
    return g_source.alloc_page(g_source.context);
}

// Relocatable heaps' pages: the temporary file's, through the installed source.
std::atomic<const HeapRelocatablePages *> g_reloc_source{nullptr};
std::atomic<uint32_t> g_locked_pages{0}, g_locked_peak{0}, g_relocatable_pages{0};

void raise_peak(std::atomic<uint32_t> &peak, uint32_t n) {
    uint32_t p = peak.load(std::memory_order_relaxed);
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
}

// A page of the temporary file, pinned in the cache, its header (with its
// page number) kept as the store formatted it.
void *take_temp_page(CacheInfo **entry) {
    const HeapRelocatablePages *src = g_reloc_source.load(std::memory_order_acquire);
    CacheInfo *e = src->new_page(src->context);
    *entry = e;
    if (e == nullptr) return nullptr;
    cache_note_page_change(e);
    cache_pin_entry(e);
    cache_release_page(e);
    g_relocatable_pages.fetch_add(1, std::memory_order_relaxed);
    raise_peak(g_locked_peak, g_locked_pages.fetch_add(1, std::memory_order_relaxed) + 1);
    return e->image;
}

// A fresh heap page: common header of usage 6, end marker at limit + 64.
// A page of the temporary file keeps the header the store wrote.
// With may_fail, none is answered 0 instead of ending the process.
uintptr_t new_page(uint32_t limit, int kind, bool temp_file = false, bool may_fail = false) {
    CacheInfo *entry = nullptr;
    void *image = temp_file ? take_temp_page(&entry) : take_page(&entry);
    if (image == nullptr && may_fail) return 0;
    if (image == nullptr) fatal(101501, "Unable to allocate a new heap page");
    if (!temp_file) page_format(image, g_page_size, 0, PAGE_USAGE_HEAP, false);
    uintptr_t page = uintptr_t(image);
    memset(reinterpret_cast<void *>(page + 20), 0, 44);
    w32(page, H_ENTRY) = uint32_t(uintptr_t(entry));
    b8(page, H_FLAGS) = uint8_t(kind << 6 | (temp_file ? FLAG_TEMP_FILE : 0));
    Piece *end = reinterpret_cast<Piece *>(page + limit + 64);
    end->size = 0;
    end->tag = HEAP_TAG_MISC;
    return page;
}

// True when the address lies in a heap page of the cache: the page's entry
// word names a pinned entry whose image is this page.
bool in_cache_heap_page(uintptr_t address) {
    CacheImpl *cache = g_heap_cache.load(std::memory_order_acquire);
    // Relocatable heaps live in the cache whether or not it hands out heap pages.
    if (cache == nullptr) cache = g_reloc_source.load(std::memory_order_relaxed) ? g_cache_impl : nullptr;
    if (cache == nullptr) return false;
    uintptr_t base = uintptr_t(cache->image_base);
    if (address < base || address >= base + cache->image_bytes) return false;
    uintptr_t page = page_of(address);
    auto *entry = reinterpret_cast<CacheInfo *>(uintptr_t(w32(page, H_ENTRY)));
    return cache_is_entry(entry) && uintptr_t(entry->image) == page && entry->state == CACHE_STATE_PINNED;
}

void init_first_page(uintptr_t fp, uint32_t limit, int kind, LockRecord *lock) {
    w32(fp, H_NEXT) = uint32_t(fp);
    w32(fp, H_PREV) = uint32_t(fp);
    w32(fp, H_FIRST) = uint32_t(fp);
    b8(fp, H_FLAGS) = uint8_t(kind << 6);
    w32(fp, H_LOCK) = uint32_t(uintptr_t(lock));
    memset(reinterpret_cast<void *>(fp + H_DIRECTORY), 0, H_FIRST_PIECE - H_DIRECTORY);
    w32(fp, H_COUNT) = 1;
    uintptr_t first = fp + H_FIRST_PIECE + 4;
    hdr(first)->size = uint16_t(limit - 172);
    hdr(first)->tag = HEAP_TAG_FREE;
    next_free(first) = 0;
    prev_free(first) = 0;
    w32(fp, H_BUMP) = uint32_t(first);
    w32(fp, H_BUMP_END) = uint32_t(fp + limit + 68);
}

// Links a new page at the end of the ring and answers its first piece,
// sized b (or the whole area when less than 16 bytes would be left).
uintptr_t add_page(uintptr_t fp, uintptr_t page, uint32_t b, uint32_t limit) {
    uintptr_t last = w32(fp, H_PREV);
    w32(page, H_NEXT) = uint32_t(fp);
    w32(page, H_PREV) = uint32_t(last);
    w32(last, H_NEXT) = uint32_t(page);
    w32(fp, H_PREV) = uint32_t(page);
    w32(page, H_FIRST) = uint32_t(fp);
    if (fp == g_main) note_main_heap_page(page, fp);
    w32(page, H_INDEX) = w32(fp, H_COUNT);
    w32(fp, H_COUNT) += 1;
    uintptr_t piece = page + H_PAGE_PIECE + 4;
    uint32_t area = limit + 4;
    hdr(piece)->tag = HEAP_TAG_FREE;
    if (area - b <= 15) {
        hdr(piece)->size = uint16_t(area);
        return piece;
    }
    uint32_t rest = area - b;
    uintptr_t bump = w32(fp, H_BUMP);
    if (bump == 0 || w32(fp, H_BUMP_END) - bump < rest) {
        bump_give_back(fp);
        hdr(piece)->size = uint16_t(b);
        uintptr_t nb = piece + b;
        hdr(nb)->size = uint16_t(rest);
        hdr(nb)->tag = HEAP_TAG_FREE;
        w32(fp, H_BUMP) = uint32_t(nb);
        w32(fp, H_BUMP_END) = uint32_t(page + limit + 68);
    } else {
        hdr(piece)->size = uint16_t(area);  // split by the caller
    }
    return piece;
}

// The directory slot of page index i (null when the chain is too short).
uint32_t *dir_slot(uintptr_t fp, uint32_t i, uint32_t **block_out) {
    auto *block = reinterpret_cast<uint32_t *>(uintptr_t(w32(fp, H_DIRECTORY)));
    while (block != nullptr && i >= DIR_ENTRIES) {
        block = reinterpret_cast<uint32_t *>(uintptr_t(block[1]));
        i -= DIR_ENTRIES;
    }
    if (block_out) *block_out = block;
    return block ? &block[2 + i] : nullptr;
}

// Appends the page with index i to the directory.
void dir_append(uintptr_t fp, uintptr_t page, uint32_t i) {
    uint32_t *block = nullptr;
    uint32_t *slot = dir_slot(fp, i, &block);
    if (slot == nullptr || block[0] != i % DIR_ENTRIES)
        err_assertion(1, 101503, "Heap index (%d) and heap header page counts (%d) disagree", int(block ? block[0] : 0),
                      int(i));
    *slot = uint32_t(page);
    block[0] += 1;
}

// Rewrites every block's count for n entries (235 per full block).
void dir_set_counts(uintptr_t fp, uint32_t n) {
    for (auto *block = reinterpret_cast<uint32_t *>(uintptr_t(w32(fp, H_DIRECTORY))); block != nullptr;
         block = reinterpret_cast<uint32_t *>(uintptr_t(block[1]))) {
        block[0] = n < DIR_ENTRIES ? n : DIR_ENTRIES;
        n -= block[0];
    }
}

// Unlinks a page (never the first) from the ring. With a directory, the
// pages after it move down one index so that entry i stays the page of
// index i.
void remove_page(uintptr_t fp, uintptr_t page) {
    uintptr_t next = w32(page, H_NEXT), prev = w32(page, H_PREV);
    w32(prev, H_NEXT) = uint32_t(next);
    w32(next, H_PREV) = uint32_t(prev);
    w32(fp, H_COUNT) -= 1;
    if (w32(fp, H_DIRECTORY) == 0) return;
    uint32_t index = w32(page, H_INDEX);
    for (uintptr_t q = next; q != fp; q = w32(q, H_NEXT), ++index) {
        w32(q, H_INDEX) = index;
        uint32_t *slot = dir_slot(fp, index, nullptr);
        if (slot == nullptr) break;
        *slot = uint32_t(q);
    }
    if (index != w32(fp, H_COUNT)) fatal(101517, "Heap index and heap header page counts disagree");
    dir_set_counts(fp, index);
}

void free_page(uintptr_t fp, uintptr_t page) {
    count_page_out(fp);
    auto *entry = reinterpret_cast<CacheInfo *>(uintptr_t(w32(page, H_ENTRY)));
    if (b8(fp, H_FLAGS) & FLAG_TEMP_FILE) {
        // Unpinned, then back to its file (which drops it from the cache).
        const HeapRelocatablePages *src = g_reloc_source.load(std::memory_order_acquire);
        uint32_t number = page_stored_number(reinterpret_cast<void *>(page));
        tsk_rwlock_exclusive(&entry->latch);
        w32(page, H_ENTRY) = 0;
        cache_unpin_entry(entry);
        cache_release_page(entry);
        g_relocatable_pages.fetch_sub(1, std::memory_order_relaxed);
        g_locked_pages.fetch_sub(1, std::memory_order_relaxed);
        src->release_page(src->context, number);
        return;
    }
    b8(page, PAGE_OFF_USAGE) = PAGE_USAGE_NEW;  // no longer answers as a heap page
    if (fp == g_main) note_main_heap_page(page, 0);
    if (entry != nullptr) {
        g_cache_heap_pages.fetch_sub(1);
        g_heap_cache.load()->FreeHeapPage(entry);
        return;
    }
    g_source.free_page(g_source.context, reinterpret_cast<void *>(page));
}

// Merges runs of free pieces from list `start` down to 0. A merged piece of
// at least b is unlinked and answered; with give_back, wholly free pages
// other than the first go back to the page source (collected in *freed).
uintptr_t coalesce(uintptr_t fp, int start, uint32_t b, bool give_back, bool *merged_any) {
    g_merge_passes.fetch_add(1, std::memory_order_relaxed);
    bump_give_back(fp);
    uint32_t limit = limit_of(fp);
    for (int l = start; l >= 0; --l) {
        uintptr_t p = w32(fp, H_LISTS + 4 * l);
        while (p != 0) {
            uintptr_t q = p + hdr(p)->size;  // data of the following piece
            bool free_next = hdr(q)->tag == HEAP_TAG_FREE && hdr(q)->size != 0;
            if (!free_next && !(give_back && hdr(p)->size > limit && page_of(p) != fp)) {
                p = next_free(p);
                continue;
            }
            list_unlink(fp, p);
            uint32_t size = hdr(p)->size;
            while (hdr(q)->tag == HEAP_TAG_FREE && hdr(q)->size != 0) {
                list_unlink(fp, q);
                size += hdr(q)->size;
                q = p + size;
            }
            hdr(p)->size = uint16_t(size);
            if (merged_any) *merged_any = true;
            if (b != 0 && size >= b) return p;
            if (give_back && size > limit && page_of(p) != fp) {
                uintptr_t page = page_of(p);
                remove_page(fp, page);
                free_page(fp, page);
            } else {
                list_push(fp, p);
            }
            p = w32(fp, H_LISTS + 4 * l);  // restart: the list changed
        }
    }
    b8(fp, H_FLAGS) &= uint8_t(~kMergeFlag);
    return 0;
}

// The first piece of list 39 of at least b bytes, or 0.
uintptr_t first_fit(uintptr_t fp, uint32_t b) {
    for (uintptr_t q = w32(fp, H_LISTS + 4 * 39); q != 0; q = next_free(q))
        if (hdr(q)->size >= b) return q;
    return 0;
}

// Takes a piece of size b from the lists or the bump area; 0 when a new page
// is needed.
// With merge false, a heap whose lists have nothing of b runs no merge pass
// (a batch taken for a thread's piece cache: a pass for each of its pieces
// walked every free list under the lock).
HEAP_HOT uintptr_t take_piece(uintptr_t fp, uint32_t b, uint32_t limit, bool merge = true) {
    uintptr_t bump = w32(fp, H_BUMP);
    if (bump != 0 && w32(fp, H_BUMP_END) - bump >= b) {
        uint32_t rest = w32(fp, H_BUMP_END) - uint32_t(bump);
        if (rest - b > 15) {
            hdr(bump)->size = uint16_t(b);
            uintptr_t nb = bump + b;
            hdr(nb)->size = uint16_t(rest - b);
            hdr(nb)->tag = HEAP_TAG_FREE;
            w32(fp, H_BUMP) = uint32_t(nb);
        } else {
            hdr(bump)->size = uint16_t(rest);
            w32(fp, H_BUMP) = 0;
            w32(fp, H_BUMP_END) = 0;
        }
        return bump;
    }
    uintptr_t p = 0;
    if (b >= 320) {
        p = first_fit(fp, b);
    } else {
        p = w32(fp, H_LISTS + 4 * (b / 8 - 1));
        if (p == 0) p = w32(fp, H_LISTS + 4 * 39);
        for (uint32_t l = b / 8; p == 0 && l <= 38; ++l) p = w32(fp, H_LISTS + 4 * l);
    }
    if (p != 0) {
        list_unlink(fp, p);
        return p;
    }
    if (merge && (is_shared(fp) || b < limit) && (b8(fp, H_FLAGS) & kMergeFlag)) return coalesce(fp, 39, b, false, nullptr);
    return 0;
}

// Cuts a piece down to b, pushing a tail of more than 15 bytes as free.
HEAP_HOT void split(uintptr_t fp, uintptr_t p, uint32_t b) {
    uint32_t size = hdr(p)->size;
    if (size - b > 15) {
        hdr(p)->size = uint16_t(b);
        uintptr_t tail = p + b;
        hdr(tail)->size = uint16_t(size - b);
        list_push(fp, tail);
    }
}

// A shared heap's byte count, changed under its lock.
HEAP_HOT void add_bytes(uintptr_t fp, int32_t n) {
    uint32_t *bytes = &lock_of(fp)->bytes;
    __atomic_store_n(bytes, __atomic_load_n(bytes, __ATOMIC_RELAXED) + uint32_t(n), __ATOMIC_RELAXED);
}

HEAP_HOT void lock_heap(uintptr_t fp) {
    if (is_shared(fp)) heap_lock_take(&lock_of(fp)->lock);
}
HEAP_HOT void unlock_heap(uintptr_t fp) {
    if (is_shared(fp)) heap_lock_give(&lock_of(fp)->lock);
}

void grow_directory(uintptr_t fp);

// Allocation inside one heap; for a shared heap the caller does not hold the
// lock (it is taken here and let go while a page is fetched).
uintptr_t alloc_with_page(uintptr_t fp, uint16_t tag, uint32_t b);

HEAP_HOT uintptr_t alloc_in(uintptr_t fp, uint16_t tag, uint32_t b) {
    uint32_t limit = limit_of(fp);
    lock_heap(fp);
    uintptr_t p = take_piece(fp, b, limit);
    if (__builtin_expect(p == 0, 0)) return alloc_with_page(fp, tag, b);  // lets the lock go
    split(fp, p, b);
    hdr(p)->tag = tag;
    if (is_shared(fp)) add_bytes(fp, int32_t(hdr(p)->size));
    unlock_heap(fp);
    return p;
}

// alloc_in when the heap needs a page: called with the heap locked.
bool main_heap_spares_back();

__attribute__((noinline)) uintptr_t alloc_with_page(uintptr_t fp, uint16_t tag, uint32_t b) {
    uint32_t limit = limit_of(fp);
    uintptr_t p = 0;
    bool added = false;
    unlock_heap(fp);
    const bool temp_file = (b8(fp, H_FLAGS) & FLAG_TEMP_FILE) != 0;
    uintptr_t page = new_page(limit, kind_of(fp), temp_file, fp == g_main);
    if (page == 0) {
        // No page for the main heap: the pieces the threads' caches left
        // between them go back first, and may hold what is asked.
        const bool gave_back = main_heap_spares_back();
        lock_heap(fp);
        p = gave_back ? take_piece(fp, b, limit) : 0;
        if (p == 0) {
            unlock_heap(fp);
            page = new_page(limit, kind_of(fp), temp_file);
        }
    }
    if (p == 0) {
        count_page_in(fp);
        lock_heap(fp);
        p = add_page(fp, page, b, limit);
        added = true;
        if (w32(fp, H_DIRECTORY) != 0) dir_append(fp, page, w32(page, H_INDEX));
    }
    split(fp, p, b);
    hdr(p)->tag = tag;
    if (is_shared(fp)) add_bytes(fp, int32_t(hdr(p)->size));
    unlock_heap(fp);
    if (added && w32(fp, H_DIRECTORY) != 0) grow_directory(fp);
    return p;
}

// Keeps room in the directory for the next page: when the last block has
// just filled, the next block is allocated at once. A block on the stack
// takes the place of the new block while its allocation runs, since that
// allocation may add a page itself.
void grow_directory(uintptr_t fp) {
    uint32_t *block = nullptr;
    uint32_t count = w32(fp, H_COUNT);
    dir_slot(fp, count - 1, &block);
    if (block == nullptr || block[0] != DIR_ENTRIES || block[1] != 0) return;
    uint32_t stand_in[DIR_BLOCK_BYTES / 4] = {};
    block[1] = uint32_t(uintptr_t(stand_in));
    auto *fresh = reinterpret_cast<uint32_t *>(alloc_in(fp, HEAP_TAG_DIRECTORY, piece_size_for(DIR_BLOCK_BYTES)));
    memcpy(fresh, stand_in, DIR_BLOCK_BYTES);
    block[1] = uint32_t(uintptr_t(fresh));
}

// A fork while another thread holds a heap lock must not leave the child
// with a lock nobody will release: every shared heap's lock is taken around
// the fork (list lock first, as everywhere).
void depot_lock_all(bool take);

void fork_prepare() {
    pthread_mutex_lock(&g_shared_list_lock);
    for (uintptr_t fp = g_main; fp != 0; fp = lock_of(fp)->next_heap) heap_lock_take(&lock_of(fp)->lock);
    depot_lock_all(true);
    pthread_mutex_lock(&g_region.lock);
}
void fork_release() {
    pthread_mutex_unlock(&g_region.lock);
    depot_lock_all(false);
    for (uintptr_t fp = g_main; fp != 0; fp = lock_of(fp)->next_heap) heap_lock_give(&lock_of(fp)->lock);
    pthread_mutex_unlock(&g_shared_list_lock);
}

// Makes a fresh first page (already formatted as a heap page) a shared heap
// and links its lock record after the main heap's.
uintptr_t make_shared(uintptr_t fp) {
    uint32_t limit = g_page_size - 68;
    // A cache line of its own: the locks of heaps used by different threads
    // must not share one.
    auto *lock = static_cast<LockRecord *>(aligned_alloc(64, 64));
    if (lock == nullptr) fatal(101501, "Unable to allocate a new heap page");
    lock->lock.word = 0;
    lock->next_heap = 0;
    lock->bytes = 0;
    init_first_page(fp, limit, 0, lock);
    count_page_in(fp);
    pthread_mutex_lock(&g_shared_list_lock);
    if (g_main != 0) {
        lock->next_heap = lock_of(g_main)->next_heap;
        lock_of(g_main)->next_heap = fp;
    }
    pthread_mutex_unlock(&g_shared_list_lock);
    return fp;
}

void make_main_heap() {
    pthread_atfork(fork_prepare, fork_release, fork_release);
    uintptr_t fp = make_shared(new_page(g_page_size - 68, 0));
    note_main_heap_page(fp, fp);
    pthread_mutex_lock(&g_shared_list_lock);
    __atomic_store_n(&g_main, fp, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_shared_list_lock);
}

HEAP_HOT uintptr_t main_heap() {
    // Set once, before any piece exists: later callers skip the once-guard.
    uintptr_t fp = __atomic_load_n(&g_main, __ATOMIC_ACQUIRE);
    if (fp != 0) return fp;
    pthread_once(&g_main_once, make_main_heap);
    return g_main;
}

// The current heap: the running worker's heap when it has one, else the
// main heap.
HEAP_HOT uintptr_t current_heap() {
    uintptr_t fp = main_heap();
    return t_current_heap != 0 ? t_current_heap : fp;
}

void *alloc_large(uint16_t tag, size_t n) {
    size_t size = (n + 8 + 7) & ~size_t(7);
    if (size < 16) size = 16;
    if (size > 0xFFFF) fatal(101514, "Allocated piece too big to relocate properly");
    auto *block = static_cast<uint8_t *>(malloc(size));
    if (block == nullptr) fatal(101501, "Unable to allocate a new heap page");
    uintptr_t data = uintptr_t(block + 8);
    hdr(data)->size = uint16_t(size);
    hdr(data)->tag = tag;
    return reinterpret_cast<void *>(data);
}

// Frees a piece of a shared heap: merges it with the free pieces after it and
// gives its page back when the page is wholly free (not the first page).
// The heap is locked by the caller; answers a page to give back (after the
// lock is let go) or 0.
HEAP_HOT uintptr_t free_shared_locked(uintptr_t fp, uintptr_t p) {
    uint32_t limit = limit_of(fp);
    uintptr_t page = page_of(p);
    uintptr_t give_back = 0;
    add_bytes(fp, -int32_t(hdr(p)->size));
    if (hdr(p)->size > limit) {
        give_back = page;
        remove_page(fp, page);
    } else {
        uintptr_t bump = w32(fp, H_BUMP);
        if (bump != 0 && page_of(bump) == page) bump_give_back(fp);
        uint32_t size = hdr(p)->size;
        uintptr_t q = p + size;
        while (hdr(q)->tag == HEAP_TAG_FREE && hdr(q)->size != 0) {
            list_unlink(fp, q);
            size += hdr(q)->size;
            q = p + size;
        }
        hdr(p)->size = uint16_t(size);
        hdr(p)->tag = HEAP_TAG_FREE;
        bool whole = false;
        if (hdr(q)->size == 0 && page != fp) {
            whole = true;
            for (uintptr_t r = page + H_PAGE_PIECE + 4; r != p; r += hdr(r)->size)
                if (hdr(r)->tag != HEAP_TAG_FREE) {
                    whole = false;
                    break;
                }
        }
        if (whole) {
            for (uintptr_t r = page + H_PAGE_PIECE + 4; r != p; r += hdr(r)->size) list_unlink(fp, r);
            remove_page(fp, page);
            give_back = page;
        } else {
            list_push(fp, p);
        }
    }
    return give_back;
}

HEAP_HOT void free_shared(uintptr_t fp, uintptr_t p) {
    lock_heap(fp);
    uintptr_t give_back = free_shared_locked(fp, p);
    unlock_heap(fp);
    if (give_back) free_page(fp, give_back);
}

// Each thread keeps a small cache of main-heap pieces it freed, so that the
// churn of small pieces by many threads does not meet on the main heap's
// lock for every piece. A cached piece stays in use as far as the heap is
// concerned (its pages stay), with the tag HEAP_TAG_CACHED, so a second
// free of it is still caught; heap_for_each_piece skips it, and the bytes
// it holds are not counted in use. Pieces are kept in classes of 32 bytes:
// class k holds pieces of 32k to 32k+31 bytes, and a request of b bytes is
// served from class ceil(b/32), so the piece handed out is never smaller
// than asked (and at most 62 bytes larger). A thread gives its cache back
// when it ends and when it compacts the heaps.
//
// Requests of up to 1024 bytes are served (class 32 holds the pieces of
// 1024 to 1055 bytes), so no request of the cached range meets the lock
// for every piece. A thread may hold 512 KB, 64 pieces a class: a thread
// that keeps some dozens of pieces of every size up to 1 KB alive needs
// about eight spare pieces of each class, some 130 KB, and one that keeps
// a thousand alive drifts by some dozens in a class; with less its classes
// were given back and refilled under the lock over and over.
constexpr uint16_t HEAP_TAG_CACHED = 0xFFFE;
constexpr uint32_t kCacheClassBytes = 32;
constexpr uint32_t kCacheServed = 1024;  // largest request served from the cache
constexpr uint32_t kCacheClasses = kCacheServed / kCacheClassBytes + 1;
constexpr uint32_t kCacheLargest = kCacheClasses * kCacheClassBytes - 1;  // largest piece cached
constexpr uint8_t kCachePerClass = 64;
constexpr uint32_t kCacheBytes = 512 * 1024;  // most one thread holds

struct PieceCache {
    uintptr_t head[kCacheClasses];
    uint8_t count[kCacheClasses];
    uint32_t bytes;  // written only by its thread, read by heap_counters
    bool listed;
    PieceCache *next_listed;
};
__attribute__((tls_model("initial-exec"))) thread_local PieceCache t_pieces;
// Caches of live threads, for heap_counters (under the shared-list lock).
PieceCache *g_piece_caches = nullptr;

void cache_give_back(PieceCache &c);

// Unlists and empties the thread's cache when the thread ends.
struct PieceCacheRelease {
    int made = 0;
    ~PieceCacheRelease() {
        PieceCache &c = t_pieces;
        cache_give_back(c);
        pthread_mutex_lock(&g_shared_list_lock);
        for (PieceCache **q = &g_piece_caches; *q != nullptr; q = &(*q)->next_listed)
            if (*q == &c) {
                *q = c.next_listed;
                break;
            }
        pthread_mutex_unlock(&g_shared_list_lock);
        c.listed = false;
    }
};
thread_local PieceCacheRelease t_pieces_release;

__attribute__((noinline)) void cache_list(PieceCache &c) {
    // The page stash is made first so that it outlives the cache, whose
    // pieces may give pages back when the thread ends.
    (void)t_stash.count;
    t_pieces_release.made = 1;
    pthread_mutex_lock(&g_shared_list_lock);
    c.next_listed = g_piece_caches;
    g_piece_caches = &c;
    c.listed = true;
    pthread_mutex_unlock(&g_shared_list_lock);
}

inline uint32_t &cache_link(uintptr_t p) { return *reinterpret_cast<uint32_t *>(p); }

// Keeps a freed main-heap piece in the thread's cache; false when it has no
// room for it.
void cache_overflow(PieceCache &c, uint32_t k);

HEAP_HOT bool cache_keep(uintptr_t p) {
    uint32_t size = hdr(p)->size;
    PieceCache &c = t_pieces;
    uint32_t k = size / kCacheClassBytes;
    if (size > kCacheLargest) return false;
    if (__builtin_expect(c.count[k] >= kCachePerClass || c.bytes + size > kCacheBytes, 0)) {
        if (c.count[k] == 0) return false;
        cache_overflow(c, k);
        if (c.bytes + size > kCacheBytes) return false;
    }
    if (__builtin_expect(!c.listed, 0)) cache_list(c);
    hdr(p)->tag = HEAP_TAG_CACHED;
    cache_link(p) = uint32_t(c.head[k]);
    c.head[k] = p;
    c.count[k] += 1;
    __atomic_store_n(&c.bytes, c.bytes + size, __ATOMIC_RELAXED);
    return true;
}

uintptr_t cache_refill(PieceCache &c, uint32_t k, uint16_t tag);

// A piece of at least b bytes (b a piece size) for the main heap: from the
// thread's cache, else a few of its class at once under one lock; 0 for a
// piece too large to be cached.
HEAP_HOT uintptr_t cache_take(uint32_t b, uint16_t tag) {
    if (b > kCacheServed) return 0;
    PieceCache &c = t_pieces;
    uint32_t k = (b + kCacheClassBytes - 1) / kCacheClassBytes;
    uintptr_t p = c.head[k];
    if (p == 0) return cache_refill(c, k, tag);
    c.head[k] = cache_link(p);
    c.count[k] -= 1;
    __atomic_store_n(&c.bytes, c.bytes - hdr(p)->size, __ATOMIC_RELAXED);
    hdr(p)->tag = tag;
    return p;
}

HEAP_HOT void free_request(uintptr_t fp, uintptr_t p) {
    uint32_t limit = limit_of(fp);
    if (hdr(p)->size > limit) {
        uintptr_t page = page_of(p);
        remove_page(fp, page);
        free_page(fp, page);
        return;
    }
    if (p + hdr(p)->size == w32(fp, H_BUMP)) {
        uint32_t rest = w32(fp, H_BUMP_END) - uint32_t(p);
        hdr(p)->size = uint16_t(rest);
        hdr(p)->tag = HEAP_TAG_FREE;
        w32(fp, H_BUMP) = uint32_t(p);
        return;
    }
    list_push(fp, p);
    b8(fp, H_FLAGS) |= kMergeFlag;
}

// Pages found wholly free by frees into the main heap under its lock, given
// back once the lock is let go (eight at a time: the lock is let go for
// them when more come).
struct PagesToGive {
    explicit PagesToGive(uintptr_t heap) : fp(heap) {}
    uintptr_t fp;
    uintptr_t pages[8];
    int n = 0;
    void add(uintptr_t page) {
        if (n == 8) {
            unlock_heap(fp);
            give();
            lock_heap(fp);
        }
        pages[n++] = page;
    }
    void give() {
        for (int i = 0; i < n; ++i) free_page(fp, pages[i]);
        n = 0;
    }
};

// Frees a chain of cached pieces (linked through their first word, the
// last link 0) into the main heap under one hold of its lock; wholly free
// pages go back after.
void free_cached_chain(uintptr_t p) {
    PagesToGive pages(g_main);
    lock_heap(pages.fp);
    while (p != 0) {
        const uintptr_t next = cache_link(p);
        hdr(p)->tag = HEAP_TAG_MISC;
        if (uintptr_t page = free_shared_locked(pages.fp, p)) pages.add(page);
        p = next;
    }
    unlock_heap(pages.fp);
    pages.give();
}

// Between the threads' caches and the heap: a few batches of cached pieces
// of each class, handed over whole under a lock held for a few stores.
// A class that overflows in one thread leaves a batch here, and a class
// that runs empty in another takes it, so threads whose live pieces drift
// between sizes do not free and carve pieces under the heap's lock for it
// (merging, walking list 39). Its pieces keep the cached tag and are
// bytes in use for no one; heap_compact(nullptr) and a main-heap page that
// cannot be had give them all back to the heap.
constexpr int kDepotBatches = 4;  // per class: at most about 2.2 MB in all
struct alignas(64) DepotClass {
    HeapLock lock;
    uint32_t batches;
    uint32_t bytes;  // changed under the lock, read by heap_counters
    uint32_t head[kDepotBatches];
    uint16_t batch_bytes[kDepotBatches];
    uint8_t count[kDepotBatches];
};
DepotClass g_depot[kCacheClasses];

// Every class's lock taken or given back (around a fork).
void depot_lock_all(bool take) {
    for (DepotClass &d : g_depot) {
        if (take)
            heap_lock_take(&d.lock);
        else
            heap_lock_give(&d.lock);
    }
}

// Leaves a chain of n pieces (b bytes) of class k; false when the class
// holds as many batches as it may.
bool depot_put(uint32_t k, uintptr_t chain, uint8_t n, uint32_t b) {
    DepotClass &d = g_depot[k];
    heap_lock_take(&d.lock);
    const bool room = d.batches < kDepotBatches;
    if (room) {
        d.head[d.batches] = uint32_t(chain);
        d.batch_bytes[d.batches] = uint16_t(b);
        d.count[d.batches] = n;
        __atomic_store_n(&d.batches, d.batches + 1, __ATOMIC_RELAXED);
        __atomic_store_n(&d.bytes, d.bytes + b, __ATOMIC_RELAXED);
    }
    heap_lock_give(&d.lock);
    return room;
}

// Takes a batch of class k: its chain (0 for none), count and bytes.
uintptr_t depot_take(uint32_t k, uint8_t *n, uint32_t *b) {
    DepotClass &d = g_depot[k];
    if (__atomic_load_n(&d.batches, __ATOMIC_RELAXED) == 0) return 0;
    uintptr_t chain = 0;
    heap_lock_take(&d.lock);
    if (d.batches > 0) {
        __atomic_store_n(&d.batches, d.batches - 1, __ATOMIC_RELAXED);
        chain = d.head[d.batches];
        *n = d.count[d.batches];
        *b = d.batch_bytes[d.batches];
        __atomic_store_n(&d.bytes, d.bytes - *b, __ATOMIC_RELAXED);
    }
    heap_lock_give(&d.lock);
    return chain;
}

// Every batch back to the heap.
void depot_give_back() {
    for (uint32_t k = 0; k < kCacheClasses; ++k) {
        uint8_t n = 0;
        uint32_t b = 0;
        while (uintptr_t chain = depot_take(k, &n, &b)) free_cached_chain(chain);
    }
}

uint32_t depot_bytes() {
    uint32_t bytes = 0;
    for (const DepotClass &d : g_depot) bytes += __atomic_load_n(&d.bytes, __ATOMIC_RELAXED);
    return bytes;
}

// The depot's pieces back to the heap when it holds any (the main heap
// needs a page the source cannot give).
bool main_heap_spares_back() {
    if (depot_bytes() == 0) return false;
    depot_give_back();
    return true;
}

// Frees the pieces of classes [first, last] of a thread's cache beyond the
// first `keep` of each into the main heap under one hold of its lock;
// wholly free pages go back after.
void cache_free_classes(PieceCache &c, uint32_t first, uint32_t last, uint32_t keep = 0) {
    PagesToGive pages(g_main);
    lock_heap(pages.fp);
    for (uint32_t k = first; k <= last; ++k) {
        while (c.count[k] > keep) {
            const uintptr_t p = c.head[k];
            c.head[k] = cache_link(p);
            c.count[k] -= 1;
            __atomic_store_n(&c.bytes, c.bytes - hdr(p)->size, __ATOMIC_RELAXED);
            hdr(p)->tag = HEAP_TAG_MISC;
            if (uintptr_t page = free_shared_locked(pages.fp, p)) pages.add(page);
        }
    }
    unlock_heap(pages.fp);
    pages.give();
}

void cache_give_back(PieceCache &c) { cache_free_classes(c, 0, kCacheClasses - 1); }

// The cache is full for a piece of class k: half the pieces of that class
// go back (the others stay, so the cache keeps serving every size). Half,
// not all: a class emptied by its overflow was refilled under the lock at
// its next request, so every second hold of the lock was the refill of a
// class just given back.
// The pieces handed over are the ones freed longest ago (the chain's
// tail); they go as one batch to the depot, or to the heap when the depot
// has no room for the class.
__attribute__((noinline)) void cache_overflow(PieceCache &c, uint32_t k) {
    const uint32_t keep = c.count[k] / 2;
    uintptr_t last_kept = 0, chain = c.head[k];
    for (uint32_t i = 0; i < keep; ++i) {
        last_kept = chain;
        chain = cache_link(chain);
    }
    if (last_kept != 0)
        cache_link(last_kept) = 0;
    else
        c.head[k] = 0;
    uint32_t bytes = 0;
    for (uintptr_t p = chain; p != 0; p = cache_link(p)) bytes += hdr(p)->size;
    const uint8_t n = uint8_t(c.count[k] - keep);
    c.count[k] = uint8_t(keep);
    __atomic_store_n(&c.bytes, c.bytes - bytes, __ATOMIC_RELAXED);
    if (!depot_put(k, chain, n, bytes)) free_cached_chain(chain);
}

// The class is empty: pieces of the class's own size are taken from the
// heap under one hold of its lock, the first answered, the rest kept.
constexpr int kCacheRefill = 8;
__attribute__((noinline)) uintptr_t cache_refill(PieceCache &c, uint32_t k, uint16_t tag) {
    uintptr_t fp = g_main;
    uint32_t b = k * kCacheClassBytes;
    uint32_t limit = limit_of(fp);
    if (__builtin_expect(!c.listed, 0)) cache_list(c);
    uint8_t n = 0;
    uint32_t bytes = 0;
    // A batch holds at most half a full class.
    const bool batch_fits = c.bytes + kCachePerClass / 2 * (b + kCacheClassBytes) <= kCacheBytes;
    if (uintptr_t first = batch_fits ? depot_take(k, &n, &bytes) : 0) {
        // A batch another thread left: the first piece answered, the rest kept.
        c.head[k] = cache_link(first);
        c.count[k] = uint8_t(n - 1);
        __atomic_store_n(&c.bytes, c.bytes + bytes - hdr(first)->size, __ATOMIC_RELAXED);
        hdr(first)->tag = tag;
        return first;
    }
    lock_heap(fp);
    uintptr_t first = take_piece(fp, b, limit);
    if (first == 0) return alloc_with_page(fp, tag, b);  // lets the lock go
    split(fp, first, b);
    hdr(first)->tag = tag;
    add_bytes(fp, int32_t(hdr(first)->size));
    for (int i = 1; i < kCacheRefill && c.count[k] < kCachePerClass && c.bytes + b + 15 <= kCacheBytes; ++i) {
        uintptr_t p = take_piece(fp, b, limit, false);
        if (p == 0) break;
        split(fp, p, b);
        add_bytes(fp, int32_t(hdr(p)->size));
        hdr(p)->tag = HEAP_TAG_CACHED;
        cache_link(p) = uint32_t(c.head[k]);
        c.head[k] = p;
        c.count[k] += 1;
        __atomic_store_n(&c.bytes, c.bytes + hdr(p)->size, __ATOMIC_RELAXED);
    }
    unlock_heap(fp);
    return first;
}

// Grows or shrinks a piece where it lies; false when the next piece is in use.
bool resize_in_place(uintptr_t fp, uintptr_t p, uint32_t b) {
    uintptr_t bump = w32(fp, H_BUMP);
    if (bump != 0 && page_of(bump) == page_of(p)) bump_give_back(fp);
    uint32_t size = hdr(p)->size;
    while (size < b) {
        uintptr_t q = p + size;
        if (hdr(q)->tag != HEAP_TAG_FREE || hdr(q)->size == 0) {
            hdr(p)->size = uint16_t(size);  // what was absorbed stays
            return false;
        }
        list_unlink(fp, q);
        size += hdr(q)->size;
    }
    hdr(p)->size = uint16_t(size);
    if (size - b > 15) {
        hdr(p)->size = uint16_t(b);
        uintptr_t rest = p + b;
        hdr(rest)->size = uint16_t(size - b);
        hdr(rest)->tag = HEAP_TAG_FREE;
        if (rest + (size - b) == w32(fp, H_BUMP)) {
            hdr(rest)->size = uint16_t(w32(fp, H_BUMP_END) - uint32_t(rest));
            w32(fp, H_BUMP) = uint32_t(rest);
        } else {
            list_push(fp, rest);
            b8(fp, H_FLAGS) |= kMergeFlag;
        }
    }
    return true;
}

// The heap of an address (see heap_of), in line for every free.
HEAP_HOT uintptr_t heap_of_address(const void *address) {
    if (address == nullptr) return 0;
    if (g_source.contains == region_contains && region_contains(nullptr, address) && g_region.heaps != nullptr)
        if (uint32_t main = __atomic_load_n(
                &g_region.heaps[(uintptr_t(address) - uintptr_t(g_region.base)) >> g_region.page_shift],
                __ATOMIC_RELAXED))
            return main;
    bool in_source = g_source.contains == region_contains ? region_contains(nullptr, address)
                                                          : g_source.contains(g_source.context, address);
    if (!in_source && !in_cache_heap_page(uintptr_t(address))) return 0;
    uintptr_t page = page_of(uintptr_t(address));
    if (page_usage(reinterpret_cast<void *>(page)) != PAGE_USAGE_HEAP) return 0;
    return w32(page, H_FIRST);
}

// The arena of an address: only an address inside the cache's images can
// be in an arena page, so anything else is answered without a call.
HEAP_HOT HeapArena *arena_of(const void *address) {
    CacheImpl *c = g_cache_impl;
    if (c == nullptr || uintptr_t(address) - uintptr_t(c->image_base) >= c->image_bytes) return nullptr;
    return heap_arena_of(address);
}

}  // namespace

a_heap_handle heap_of(const void *address) { return heap_of_address(address); }

bool heap_is_shared(a_heap_handle heap) {
    uintptr_t fp = heap_of(reinterpret_cast<const void *>(heap));
    return fp != 0 && is_shared(fp);
}

void heap_set_page_size(uint32_t page_size) {
    if (g_main != 0 || page_size < 1024 || page_size > 32768 || (page_size & (page_size - 1)) != 0) return;
    g_page_size = page_size;
    g_page_mask = ~uintptr_t(page_size - 1);
    g_reported_max.store(page_size - 68);
    g_db_max = page_size - 68;
}

uint32_t heap_page_size() { return g_page_size; }

void heap_set_page_source(const HeapPageSource &source) {
    if (g_main == 0) g_source = source;
}

void heap_set_db_max_piece(size_t size) {
    size_t m = g_page_size - 68;
    g_db_max = size < m ? size : m;
}

namespace {
std::atomic<size_t (*)()> g_db_piece_source{nullptr};
}  // namespace

void heap_set_db_max_piece_source(size_t (*current_database_piece)()) {
    g_db_piece_source.store(current_database_piece, std::memory_order_release);
}

size_t heap_db_max_piece() {
    if (size_t (*source)() = g_db_piece_source.load(std::memory_order_acquire)) {
        const size_t m = g_page_size - 68;
        if (const size_t own = source()) return own < m ? own : m;
    }
    return g_db_max;
}

void *heap_alloc(const void *owner, uint16_t tag, size_t size) {
    if (size == 0) return nullptr;
    if (HeapArena *arena = arena_of(owner)) return heap_arena_alloc(arena, tag, size);
    uintptr_t fp = heap_of_address(owner);
    if (fp == 0 || is_shared(fp)) {
        fp = current_heap();
        if (size > g_page_size - 68) {
            if (tag != HEAP_TAG_LARGE) fatal(101504, "Memory allocation size too large");
            return alloc_large(tag, size);
        }
    } else if (size > g_db_max) {
        fatal(101505, "Memory allocation size too large");
    } else if ((b8(fp, H_FLAGS) & FLAG_TEMP_FILE) && !heap_tag_relocatable(tag)) {
        // Its pointers would not follow the heap when it moves.
        err_assertion(1, 101519, "Allocation tag %u has no pointer layout for a relocatable heap", unsigned(tag));
        abort();
    }
    uint32_t b = piece_size_for(size);
    if (fp == g_main)
        if (uintptr_t p = cache_take(b, tag)) return reinterpret_cast<void *>(p);
    return reinterpret_cast<void *>(alloc_in(fp, tag, b));
}

void *heap_new(const void *owner, uint16_t tag, size_t size) { return heap_alloc(owner, tag, size); }
void *heap_alloc_current(size_t size) { return heap_alloc(nullptr, HEAP_TAG_MISC, size); }

size_t heap_free(void *piece) {
    if (piece == nullptr) return 0;
    if (hdr(uintptr_t(piece))->tag != HEAP_TAG_LARGE && arena_of(piece)) return 0;  // freed with its arena
    uintptr_t p = uintptr_t(piece);
    uintptr_t fp = heap_of_address(piece);
    if (fp == 0) {
        if (hdr(p)->tag == HEAP_TAG_LARGE && hdr(p)->size > large_limit()) {
            size_t size = hdr(p)->size;
            hdr(p)->tag = HEAP_TAG_FREE;
            free(reinterpret_cast<uint8_t *>(piece) - 8);
            return size;
        }
        fatal(101518, "Freeing already-freed memory");
    }
    uint16_t tag = hdr(p)->tag;
    if (tag == HEAP_TAG_FREE || tag == HEAP_TAG_CACHED) fatal(101518, "Freeing already-freed memory");
    size_t size = hdr(p)->size;
    if (fp == g_main && cache_keep(p)) return size;
    if (is_shared(fp))
        free_shared(fp, p);
    else
        free_request(fp, p);
    return size;
}

size_t heap_delete(void *piece) { return heap_free(piece); }

void *heap_realloc(void *piece, size_t size) {
    if (piece == nullptr) return heap_alloc_current(size);
    if (HeapArena *arena = heap_arena_of(piece)) return heap_arena_realloc(arena, piece, size);
    uintptr_t p = uintptr_t(piece);
    uintptr_t fp = heap_of(piece);
    if (fp == 0) {
        // A large piece: a new piece (large again when it must be), old data copied.
        if (hdr(p)->tag != HEAP_TAG_LARGE) fatal(101518, "Freeing already-freed memory");
        size_t old = hdr(p)->size - 8;
        void *n = heap_alloc(nullptr, HEAP_TAG_LARGE, size ? size : 1);
        memcpy(n, piece, old < size ? old : size);
        heap_free(piece);
        return n;
    }
    if (hdr(p)->tag == HEAP_TAG_FREE || hdr(p)->tag == HEAP_TAG_CACHED) fatal(101518, "Freeing already-freed memory");
    bool shared = is_shared(fp);
    if (size > limit_of(fp)) fatal(shared ? 101506 : 101507, "Allocation size too large when re-allocating memory");
    uint32_t b = piece_size_for(size ? size : 1);
    uint32_t before = hdr(p)->size;
    lock_heap(fp);
    bool ok = resize_in_place(fp, p, b);
    if (shared) add_bytes(fp, int32_t(hdr(p)->size) - int32_t(before));
    unlock_heap(fp);
    if (ok) return piece;
    void *n = reinterpret_cast<void *>(alloc_in(shared ? current_heap() : fp, hdr(p)->tag, b));
    size_t old = before - 4;
    memcpy(n, piece, old < size ? old : size);
    heap_free(piece);
    return n;
}

size_t heap_piece_size(const void *piece) { return piece ? hdr(uintptr_t(piece))->size : 0; }
uint16_t heap_piece_tag(const void *piece) { return piece ? hdr(uintptr_t(piece))->tag : 0; }

size_t heap_max_piece_size() {
    main_heap();  // fixes the geometry
    return g_reported_max.load(std::memory_order_relaxed);
}

void heap_set_max_piece_size(size_t size) {
    size_t m = g_page_size - 68;
    g_reported_max.store(size < m ? size : m, std::memory_order_relaxed);
}

void heap_create(a_heap_handle *handle, int kind) {
    main_heap();
    uint32_t limit = uint32_t(g_db_max);
    bool temp_file = kind == HEAP_KIND_RELOCATABLE && g_reloc_source.load(std::memory_order_acquire) != nullptr;
    uintptr_t fp = new_page(limit, kind, temp_file);
    init_first_page(fp, limit, kind, nullptr);
    if (temp_file) b8(fp, H_FLAGS) |= FLAG_TEMP_FILE;
    count_page_in(fp);
    *handle = fp;
}

void heap_destroy(a_heap_handle *handle) {
    uintptr_t fp = heap_of(reinterpret_cast<void *>(*handle));
    if (fp == 0 || is_shared(fp)) {
        *handle = 0;
        return;
    }
    uintptr_t page = w32(fp, H_NEXT);
    while (page != fp) {
        uintptr_t next = w32(page, H_NEXT);
        free_page(fp, page);
        page = next;
    }
    free_page(fp, fp);
    *handle = 0;
}

uint32_t heap_page_count(const void *address) {
    uintptr_t fp = heap_of(address);
    return fp ? w32(fp, H_COUNT) : 0;
}

namespace {
bool compact_one(uintptr_t fp) {
    bool merged = false;
    lock_heap(fp);
    coalesce(fp, 39, 0, true, &merged);
    unlock_heap(fp);
    return merged;
}
}  // namespace

bool heap_compact(const void *piece) {
    if (piece != nullptr) {
        uintptr_t fp = heap_of(piece);
        return fp != 0 && compact_one(fp);
    }
    // The main heap (with this thread's cached pieces given back first),
    // then every worker's heap (under the list lock).
    uintptr_t main = main_heap();
    cache_give_back(t_pieces);
    depot_give_back();
    bool merged = compact_one(main);
    pthread_mutex_lock(&g_shared_list_lock);
    for (uintptr_t fp = lock_of(g_main)->next_heap; fp != 0; fp = lock_of(fp)->next_heap)
        merged = compact_one(fp) || merged;
    pthread_mutex_unlock(&g_shared_list_lock);
    return merged;
}

void heap_for_each_piece(const void *address, int (*fn)(void *piece, void *user), void *user) {
    uintptr_t fp = heap_of(address);
    if (fp == 0) return;
    uintptr_t page = fp;
    do {
        uintptr_t p = page == fp ? fp + H_FIRST_PIECE + 4 : page + H_PAGE_PIECE + 4;
        uintptr_t bump = w32(fp, H_BUMP);
        for (; hdr(p)->size != 0; p += hdr(p)->size)
            if (hdr(p)->tag != HEAP_TAG_FREE && hdr(p)->tag != HEAP_TAG_CACHED && p != bump && fn(reinterpret_cast<void *>(p), user) == 0) return;
        page = w32(page, H_NEXT);
    } while (page != fp);
}

void heap_dump_text(const void *address, FILE *out, int number) {
    uintptr_t fp = address ? heap_of(address) : main_heap();
    if (fp == 0) return;
    uint32_t limit = limit_of(fp);
    uintptr_t page = fp;
    do {
        fprintf(out, "HEAP:%d,%p,%d", number, reinterpret_cast<void *>(page), int(b8(page, H_FLAGS) >> 6));
        uintptr_t p = page == fp ? fp + H_FIRST_PIECE + 4 : page + H_PAGE_PIECE + 4;
        for (uintptr_t end = page + limit + 68; p < end && hdr(p)->size != 0; p += hdr(p)->size)
            fprintf(out, ",%x:%x", unsigned(hdr(p)->tag), unsigned(hdr(p)->size));
        fputc('\n', out);
        page = w32(page, H_NEXT);
    } while (page != fp);
}

bool heap_verify(const void *address) {
    uintptr_t fp = heap_of(address);
    if (fp == 0) return false;
    uint32_t limit = limit_of(fp);
    lock_heap(fp);
    bool ok = true;
    uint32_t pages = 0, free_pieces = 0;
    uintptr_t page = fp;
    do {
        ++pages;
        if (w32(page, H_FIRST) != fp || w32(w32(page, H_NEXT), H_PREV) != page) ok = false;
        uintptr_t p = page == fp ? fp + H_FIRST_PIECE + 4 : page + H_PAGE_PIECE + 4;
        uintptr_t end = page + limit + 68;
        while (ok && hdr(p)->size != 0) {
            uint32_t s = hdr(p)->size;
            if (s < 16 || (s & 7) != 0 || p + s > end)
                ok = false;
            else if (hdr(p)->tag == HEAP_TAG_FREE && p != w32(fp, H_BUMP))
                ++free_pieces;
            p += s;
        }
        if (ok && (p != end || hdr(p)->tag != HEAP_TAG_MISC)) ok = false;
        page = w32(page, H_NEXT);
    } while (ok && page != fp && pages <= w32(fp, H_COUNT));
    if (pages != w32(fp, H_COUNT)) ok = false;
    uint32_t listed = 0;
    for (uint32_t l = 0; ok && l < H_LIST_COUNT; ++l) {
        uint32_t prev = 0;
        for (uintptr_t q = w32(fp, H_LISTS + 4 * l); ok && q != 0; q = next_free(q)) {
            if (heap_of(reinterpret_cast<void *>(q)) != fp || hdr(q)->tag != HEAP_TAG_FREE ||
                list_of(hdr(q)->size) != l || prev_free(q) != prev || ++listed > free_pieces)
                ok = false;
            prev = uint32_t(q);
        }
    }
    // Free pieces absorbed into a run keep no header of their own, so every
    // free piece found by the walk is on a list.
    if (ok && listed != free_pieces) ok = false;
    unlock_heap(fp);
    return ok;
}

void heap_debug_check() {}

void heap_copy_in(a_heap_handle *handle, const void *bytes, size_t n) {
    heap_create(handle, HEAP_KIND_RELOCATABLE);
    const uint8_t *src = static_cast<const uint8_t *>(bytes);
    uint32_t *prev_link = nullptr;
    size_t first_room = g_db_max - 187, room = g_db_max - 11;
    bool first = true;
    do {
        size_t take = first ? first_room : room;
        if (take > n) take = n;
        auto *piece =
            static_cast<uint32_t *>(heap_alloc(reinterpret_cast<void *>(*handle), HEAP_TAG_COPY_CHAIN, 8 + take));
        piece[0] = 0;
        piece[1] = uint32_t(take);
        memcpy(piece + 2, src, take);
        if (prev_link)
            *prev_link = uint32_t(uintptr_t(piece));
        else
            *handle = uintptr_t(piece);  // the handle names the chain's first piece
        prev_link = piece;
        src += take;
        n -= take;
        first = false;
    } while (n > 0);
}

void heap_copy_out(void *buffer, a_heap_handle *handle) {
    auto *dst = static_cast<uint8_t *>(buffer);
    uintptr_t fp = heap_of(reinterpret_cast<void *>(*handle));
    auto *piece = reinterpret_cast<uint32_t *>(*handle);
    while (piece != nullptr) {
        memcpy(dst, piece + 2, piece[1]);
        dst += piece[1];
        auto *next = reinterpret_cast<uint32_t *>(uintptr_t(piece[0]));
        heap_free(piece);
        piece = next;
    }
    *handle = fp;
    heap_destroy(handle);
}

HeapCounters heap_counters() {
    uint32_t bytes = 0;
    pthread_mutex_lock(&g_shared_list_lock);
    for (uintptr_t fp = g_main; fp != 0; fp = lock_of(fp)->next_heap)
        bytes += __atomic_load_n(&lock_of(fp)->bytes, __ATOMIC_RELAXED);
    for (PieceCache *c = g_piece_caches; c != nullptr; c = c->next_listed)
        bytes -= __atomic_load_n(&c->bytes, __ATOMIC_RELAXED);
    bytes -= depot_bytes();
    pthread_mutex_unlock(&g_shared_list_lock);
    return HeapCounters{g_main_pages.load(), g_main_peak.load(), bytes, g_query_pages.load(), g_merge_passes.load()};
}

namespace {
HeapQuotaFacts g_facts = {0, 0, 0, 0, 0, nullptr};
pthread_mutex_t g_facts_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_quota_recorded{false};
uint32_t g_first_quota = 0;
}  // namespace

void heap_set_quota_facts(const HeapQuotaFacts &facts) {
    pthread_mutex_lock(&g_facts_lock);
    g_facts = facts;
    pthread_mutex_unlock(&g_facts_lock);
}

uint32_t heap_query_quota(bool first) {
    pthread_mutex_lock(&g_facts_lock);
    HeapQuotaFacts f = g_facts;
    pthread_mutex_unlock(&g_facts_lock);
    int64_t x = f.cache_max_pages;
    int64_t y = first ? x / 10 : int64_t(g_main_pages.load());
    int64_t z = first ? f.worker_tasks : f.active_requests;
    int64_t q = (3 * (x - 100 - y)) / 4;
    if (z != 0) q /= z;
    return q < 0 ? 0 : uint32_t(q);
}

bool heap_over_quota(uint32_t pages) {
    if (!g_quota_recorded.exchange(true)) g_first_quota = heap_query_quota(true);
    pthread_mutex_lock(&g_facts_lock);
    bool (*exempt)() = g_facts.worker_exempt;
    pthread_mutex_unlock(&g_facts_lock);
    if (exempt != nullptr && exempt()) return false;
    return pages > heap_query_quota(false);
}

namespace {
std::atomic<uint32_t> g_request_page_limit{0};
}  // namespace

void heap_set_request_page_limit(uint32_t pages) { g_request_page_limit.store(pages, std::memory_order_relaxed); }

uint32_t heap_request_page_limit() { return g_request_page_limit.load(std::memory_order_relaxed); }

bool heap_usage_over_limit(const void *statement_heap) {
    uint32_t limit = heap_request_page_limit();
    if (limit == 0) return false;
    uint32_t pages = heap_owner_page_count(statement_heap);
    return pages >= limit && heap_over_quota(pages);
}

uint32_t heap_query_pages_available() {
    pthread_mutex_lock(&g_facts_lock);
    HeapQuotaFacts f = g_facts;
    pthread_mutex_unlock(&g_facts_lock);
    if (f.cache_available_pages <= 100) return 0;
    int64_t n = int64_t(f.cache_available_pages) + g_query_pages.load() - 100;
    if (f.query_page_percent > 0) n = n * f.query_page_percent / 100;
    uint32_t workers = f.worker_tasks < 2 ? 2 : f.worker_tasks;
    return uint32_t(n / workers);
}

bool heap_attach_cache(CacheImpl *cache) {
    main_heap();  // the main heap keeps the geometry it was made with
    if (cache == nullptr || cache->page_size != g_page_size || g_heap_cache.load() != nullptr) return false;
    g_heap_cache.store(cache, std::memory_order_release);
    return true;
}

bool heap_detach_cache() {
    if (g_cache_heap_pages.load() != 0) return false;
    g_heap_cache.store(nullptr, std::memory_order_release);
    return true;
}

uint32_t heap_cache_page_count() { return g_cache_heap_pages.load(); }

a_heap_handle heap_init_shared(void *image, CacheInfo *entry, uint32_t page_size) {
    main_heap();
    uintptr_t page = uintptr_t(image);
    if (image == nullptr || page_size != g_page_size || (page & ~g_page_mask) != 0) return 0;
    uint32_t limit = g_page_size - 68;
    page_format(image, g_page_size, 0, PAGE_USAGE_HEAP, false);
    memset(reinterpret_cast<void *>(page + 20), 0, 44);
    w32(page, H_ENTRY) = uint32_t(uintptr_t(entry));
    Piece *end = reinterpret_cast<Piece *>(page + limit + 64);
    end->size = 0;
    end->tag = HEAP_TAG_MISC;
    if (entry != nullptr) g_cache_heap_pages.fetch_add(1);  // held for the process's life
    return make_shared(page);
}

a_heap_handle heap_create_worker_heap() {
    main_heap();
    return make_shared(new_page(g_page_size - 68, 0));
}

void heap_set_current(a_heap_handle heap) {
    uintptr_t fp = heap_of(reinterpret_cast<const void *>(heap));
    t_current_heap = fp != 0 && is_shared(fp) ? fp : 0;
}

a_heap_handle heap_current() { return current_heap(); }

uint32_t heap_owner_page_count(const void *address) {
    if (HeapArena *arena = heap_arena_of(address)) return uint32_t(arena->page_count);
    uintptr_t fp = heap_of(address);
    return fp == 0 || is_shared(fp) ? 0 : w32(fp, H_COUNT);
}

const uint32_t *heap_page_directory(a_heap_handle *handle) {
    uintptr_t fp = heap_of(reinterpret_cast<const void *>(*handle));
    if (fp == 0 || is_shared(fp)) return nullptr;
    if (w32(fp, H_DIRECTORY) == 0) {
        // Blocks for every page plus room for the next one. They are taken
        // while the heap has no directory, so a page their allocation adds
        // is simply counted; the entries are written once the chain is long
        // enough.
        uint32_t *first = nullptr, *last = nullptr;
        uint32_t blocks = 0;
        while (blocks < w32(fp, H_COUNT) / DIR_ENTRIES + 1) {
            auto *block =
                reinterpret_cast<uint32_t *>(alloc_in(fp, HEAP_TAG_DIRECTORY, piece_size_for(DIR_BLOCK_BYTES)));
            block[0] = 0;
            block[1] = 0;
            if (last)
                last[1] = uint32_t(uintptr_t(block));
            else
                first = block;
            last = block;
            ++blocks;
        }
        w32(fp, H_DIRECTORY) = uint32_t(uintptr_t(first));
        uint32_t index = 0;
        uintptr_t page = fp;
        do {
            if (page != fp) w32(page, H_INDEX) = index;
            *dir_slot(fp, index, nullptr) = uint32_t(page);
            ++index;
            page = w32(page, H_NEXT);
        } while (page != fp);
        dir_set_counts(fp, index);
    }
    return reinterpret_cast<const uint32_t *>(uintptr_t(w32(fp, H_DIRECTORY)));
}

HeapPieceLocation heap_piece_location(const void *address) {
    uintptr_t fp = heap_of(address);
    if (fp == 0) return HeapPieceLocation{0, 0};
    uintptr_t page = page_of(uintptr_t(address));
    return HeapPieceLocation{page == fp ? 0 : w32(page, H_INDEX), uint32_t(uintptr_t(address) - page)};
}

void *heap_piece_address(uint32_t page_index, uint32_t offset, a_heap_handle *handle) {
    if (page_index == 0 && offset == 0) return nullptr;
    if (heap_page_directory(handle) == nullptr || offset >= g_page_size) return nullptr;
    uintptr_t fp = heap_of(reinterpret_cast<const void *>(*handle));
    if (page_index >= w32(fp, H_COUNT)) return nullptr;
    return reinterpret_cast<void *>(uintptr_t(*dir_slot(fp, page_index, nullptr)) + offset);
}

namespace heap_layout {

void give_back_bump(uintptr_t first_page) { bump_give_back(first_page); }

uint32_t usable_end(uintptr_t first_page) { return limit_of(first_page) + 68; }

void count_locked_pages(int32_t pages) {
    uint32_t n = g_locked_pages.fetch_add(uint32_t(pages), std::memory_order_relaxed) + uint32_t(pages);
    if (pages > 0) raise_peak(g_locked_peak, n);
}

}  // namespace heap_layout

void heap_set_relocatable_pages(const HeapRelocatablePages *source) {
    g_reloc_source.store(source, std::memory_order_release);
}

const HeapRelocatablePages *heap_relocatable_pages() { return g_reloc_source.load(std::memory_order_acquire); }

HeapRelocationCounters heap_relocation_counters() {
    return HeapRelocationCounters{g_locked_pages.load(), g_locked_peak.load(), g_relocatable_pages.load(),
                                  heap_layout::page_relocations()};
}
