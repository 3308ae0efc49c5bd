// Growth, shrink and automatic resizing of the page cache (cache_resize.h).
// Entry i is always bound to image i; growing commits images and publishes
// entries only after they are set up, so tasks walking the array see either
// an imageless entry (state 5, passed by everything) or a ready one.
#include "engine/store/cache_resize.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "engine/store/cache_atomics.h"
#include "engine/store/heap.h"
#include "engine/store/page_cache.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/task_clock.h"

using namespace cache_detail;

namespace {

enum : uint32_t {
    MSG_INITIAL_ABOVE_FREE = 5326,
    MSG_CURRENT_SIZE = 5327,
    MSG_SIZE_ADJUSTED = 8668,
    MSG_RESIZE_STATS = 9229,
    MSG_MIN_MAX_SIZE = 9230,
    MSG_RANGE_REDUCED = 10066,
    ERR_NULL_IMAGE = 101405,
    ERR_MULTI_PAGE = 101413,
};

// Rounds down to whole units of 1024 bytes: 1536 bytes prints as 1.
std::string kb(uint64_t bytes) { return std::to_string(bytes >> 10); }

void say(uint32_t id, const char *a, const char *b = nullptr, const char *c = nullptr) {
    char text[MSG_TEXT_SIZE];
    if (msg_format_server(text, sizeof text, id, nullptr, a, b, c)) msg_print(text);
}

// ---- commit configuration ---------------------------------------------------

int vmem_config(bool commit) {
    // Slot 0 is commit, slot 1 decommit; -1 means not read yet, so the environment is consulted
    // once for each. Two first callers may both parse the text, which is harmless because both
    // store a result of the same parse.
    static int configs[2] = {-1, -1};
    int &c = configs[commit ? 0 : 1];
    int now = __atomic_load_n(&c, __ATOMIC_ACQUIRE);
    if (now >= 0) return now;
    const char *text = getenv(commit ? "OVX_VMEM_COMMIT" : "OVX_VMEM_DECOMMIT");
    // The specific switch wins; the shared one is read only when the specific one is not set. A
    // switch set to an empty text still counts as set and leaves the default of 1.
    if (!text) text = getenv("OVX_MADVISE");
    char cut[64] = "";
    if (text) snprintf(cut, sizeof cut, "%s", text);
    int v = vmem_parse_config(cut);
    if (v & 2) fprintf(stderr, "%s() configuration=%d\n", commit ? "Vmem_commit" : "Vmem_decommit", v);
    __atomic_store_n(&c, v, __ATOMIC_RELEASE);
    return v;
}

// Whole granules of the image range that [address, address + length) covers.
void granule_span(void *address, size_t length, uint8_t **from, size_t *bytes) {
    size_t g = g_cache_impl ? g_cache_impl->granule : size_t(sysconf(_SC_PAGESIZE));
    auto a = reinterpret_cast<uintptr_t>(address);
    // The start is rounded down and the end up. With a granule of 65536, address 70000 and length
    // 10 give lo 65536 and hi 131072, so one whole granule.
    uintptr_t lo = a / g * g, hi = (a + length + g - 1) / g * g;
    *from = reinterpret_cast<uint8_t *>(lo);
    *bytes = hi - lo;
}

// ---- hooks ------------------------------------------------------------------

CacheResizeHooks g_hooks;

// Resident size from the process's own stat line, in bytes; 0 stands for unknown, and
// cache_auto_resize_step then chooses its target another way and never shrinks.
uint64_t real_resident_bytes() {
    FILE *in = fopen("/proc/self/stat", "r");
    if (!in) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, in);
    fclose(in);
    buf[n] = 0;
    // The command name (field 2) may hold blanks: fields are counted after
    // its closing parenthesis (field 3 first).
    const char *p = strrchr(buf, ')');
    if (!p) return 0;
    int field = 2;
    unsigned long long rss = 0;
    for (const char *q = p + 1; *q;) {
        while (*q == ' ') q++;
        if (!*q) break;
        field++;
        // Field 24 is the resident set counted in pages, hence the multiplication by the system
        // page size below. If the line ends earlier, rss stays 0.
        if (field == 24) {
            rss = strtoull(q, nullptr, 10);
            break;
        }
        while (*q && *q != ' ') q++;
    }
    long os = sysconf(_SC_PAGESIZE);
    return uint64_t(rss) * uint64_t(os > 0 ? os : 4096);
}

uint64_t real_free_memory() {
    CacheMemoryFacts f;
    cache_memory_facts(&f);
    return f.free_memory;
}

uint64_t no_databases(bool *running) {
    *running = false;
    return 0;
}

bool never_stopping() { return false; }

uint64_t clock_now() { return g_hooks.clock_ms ? g_hooks.clock_ms() : tsk_clock_ms(); }

// An installed arm hook replaces the timer completely; with neither hook nor timer the call does
// nothing.
void arm_timer(CacheAutoResize *r, uint32_t ms) {
    if (g_hooks.arm)
        g_hooks.arm(ms);
    else if (r->timer)
        r->timer->Arm(ms);
}

class CacheAutoResizeTimer : public ATimer {
public:
    // Cancelled here, while the derived part still exists, because a firing uses item.
    ~CacheAutoResizeTimer() override { Cancel(); }
    void OnExpire() override {
        // A firing that was armed before the resizing was stopped ends here without queuing
        // anything.
        if (item->stopped) return;
        // Queued at most once: a step queued or running absorbs the firing.
        if (__atomic_fetch_add(&item->running, 1, __ATOMIC_ACQ_REL) != 0) {
            // Takes back only this firing's own count; the count of the step already queued or
            // running stays until that step's done() removes it.
            __atomic_fetch_sub(&item->running, 1, __ATOMIC_ACQ_REL);
            return;
        }
        // The count taken above is now owned by the queued step: each way out of
        // cache_auto_resize_step goes through done(), which gives it back.
        tsk_queue_deferred_call(item);
    }
    CacheAutoResize *item = nullptr;
};

// ---- growth -----------------------------------------------------------------

void after_resize(CacheImpl *c) {
    // Runs under the resize lock after the caller has stored the new image and entry counts, since
    // the image count is copied from there and the aging, the total and the peak follow from it.
    // The entries and ring slots of current_size must be set before the call too, because they
    // enter the total.
    c->current_size.images = load(c->image_count);
    cache_recompute_aging();
    uint64_t total = cache_total_bytes(c->current_size);
    if (total > c->peak_bytes) c->peak_bytes = total;
    say(MSG_SIZE_ADJUSTED, kb(total).c_str());
}

void commit_images(CacheImpl *c, uint32_t first, uint32_t count) {
    Vmem_commit(c->image_base + (size_t(first) << c->page_size_log2), size_t(count) << c->page_size_log2);
}

// One part over the maximum is enough, so a record with few images but too many ring slots is
// refused as well.
bool exceeds(const CacheSizeRecord &r, const CacheSizeRecord &max) {
    return r.images > max.images || r.entries > max.entries || r.ring_slots > max.ring_slots;
}

// The caller holds the resize lock. Growth goes in two passes, reviving imageless granules and
// then appending entries, and may stop short of the target when the array is full. True means at
// least one image was added, not that the target was reached.
bool grow_locked(CacheImpl *c, const CacheSizeRecord &target) {
    uint32_t images = load(c->image_count);
    if (target.images <= images || exceeds(target, c->max_size)) return false;
    uint32_t want = target.images - images, added = 0, per = c->pages_per_granule;
    // Imageless entries a shrink left behind get their images back first.
    uint32_t count = load(c->entry_count);
    // Only whole granules are looked at, because memory is committed by the granule; a granule
    // with even one entry in another state is passed over.
    for (uint32_t g = 0; g + per <= count && added < want; g += per) {
        bool imageless = true;
        for (uint32_t i = g; i < g + per; ++i) imageless = imageless && load(c->entries[i].state) == CACHE_STATE_NO_IMAGE;
        if (!imageless) continue;
        commit_images(c, g, per);
        // These entries are already within the walked part of the array, so the state may turn
        // normal only after the commit; a task could use the image as soon as it sees the new
        // state.
        for (uint32_t i = g; i < g + per; ++i) store(c->entries[i].state, uint32_t(CACHE_STATE_NORMAL));
        added += per;
    }
    // The rest is appended, set up before the entry count publishes it.
    uint32_t room = c->max_entries - count;
    uint32_t more = std::min(want - added, room);
    // Appends whole granules only: with 16 pages per granule, 64 wanted and room for 40, the
    // result is 32.
    more -= more % per;
    for (uint32_t i = count; i < count + more; ++i) {
        CacheInfo *e = &c->entries[i];
        // Image i must end within the reserved range; the test comes before the entry is touched.
        if (size_t(i + 1) << c->page_size_log2 > c->image_bytes) err_assertion(1, ERR_NULL_IMAGE, "Invalid access to a NULL image");
        memset(static_cast<void *>(e), 0, sizeof *e);
        e->image = c->image_base + (size_t(i) << c->page_size_log2);
        e->page = CACHE_NO_PAGE;
        e->database = CACHE_NO_PAGE;
        e->change_counter = c->global_change_counter;
        e->identity_counter = c->global_change_counter;
        e->ring_sequence = 0xFFFFFFFFu;
        tsk_rwlock_init(&e->latch);
        // Stays imageless until the whole batch is committed below. The entry count is stored
        // last, so a walker never reaches an entry that is half set up.
        e->state = CACHE_STATE_NO_IMAGE;
    }
    if (more) {
        commit_images(c, count, more);
        for (uint32_t i = count; i < count + more; ++i) store(c->entries[i].state, uint32_t(CACHE_STATE_NORMAL));
        store(c->entry_count, count + more);
        added += more;
    }
    if (!added) return false;
    store(c->image_count, images + added);
    bool reached = images + added >= target.images;
    // When the target's images were reached, its entry figure is taken, but never less than the
    // entries in the array. After a partial growth only the real entry count is recorded.
    c->current_size.entries = std::max(reached ? target.entries : 0, load(c->entry_count));
    c->current_size.ring_slots = std::max(c->current_size.ring_slots, target.ring_slots);
    after_resize(c);
    return true;
}

// An entry a shrink may drop: clean, unlatched, unwaited, not pinned and
// not on the free ring.
bool droppable(const CacheInfo *e) {
    return load(e->state) == CACHE_STATE_NORMAL && !(load(e->flags) & CACHE_FLAG_DIRTY) &&
           tsk_rwlock_state(&e->latch) == RW_FREE && (load(e->reference) & CACHE_REF_WAITERS) == 0;
}

// The check of a latched candidate (the unlatched test may have raced).
bool droppable_latched(const CacheInfo *e) {
    return e->state == CACHE_STATE_NORMAL && !(e->flags & CACHE_FLAG_DIRTY) &&
           (load(e->reference) & CACHE_REF_WAITERS) == 0;
}

// The caller holds the resize lock. Granules are tried from the end backwards, and one goes
// entirely or not at all: its entries must all be droppable and latched at the same time. The
// result may be less than asked, even 0, when busy pages are spread over the granules.
uint32_t shrink_locked(CacheImpl *c, const CacheSizeRecord &target) {
    uint32_t images = load(c->image_count);
    if (target.images >= images) return 0;
    uint32_t per = c->pages_per_granule;
    // Rounded down to whole granules, so the cache never goes below the target: from 1000 images
    // to 900 with 16 per granule drops at most 96.
    uint32_t want = (images - target.images) / per * per, dropped = 0;
    uint32_t count = load(c->entry_count);
    // A partial granule at the end of the array is skipped. The test end >= per comes before the
    // subtraction, so the unsigned index cannot wrap.
    for (uint32_t end = count - count % per; end >= per && dropped < want; end -= per) {
        uint32_t g = end - per, taken = 0;
        bool ok = true;
        for (uint32_t i = g; i < end && ok; ++i) {
            CacheInfo *e = &c->entries[i];
            // Latches are only tried, never waited for, so a page in use costs its granule but
            // cannot block the shrink. An entry already without an image fails droppable, which
            // keeps it from being counted twice.
            ok = droppable(e) && tsk_rwlock_try_exclusive(&e->latch);
            if (ok && !droppable_latched(e)) {
                tsk_rwlock_release(&e->latch);
                ok = false;
            }
            if (ok) taken++;
        }
        if (!ok) {
            // Releases exactly the latches still held, which are the first taken entries from g;
            // the entry that failed was either never latched or released above.
            for (uint32_t i = g; i < g + taken; ++i) tsk_rwlock_release(&c->entries[i].latch);
            continue;
        }
        // Retiring, giving the memory back and unlatching must stay in this order: whoever gets a
        // latch afterwards finds the entry already retired and not an entry whose image has just
        // lost its bytes.
        for (uint32_t i = g; i < end; ++i) cache_retire_entry(&c->entries[i]);
        Vmem_decommit(c->image_base + (size_t(g) << c->page_size_log2), size_t(per) << c->page_size_log2);
        for (uint32_t i = g; i < end; ++i) tsk_rwlock_release(&c->entries[i].latch);
        dropped += per;
    }
    if (!dropped) return 0;
    store(c->image_count, images - dropped);
    // Imageless entries at the end of the array are no longer walked.
    uint32_t n = count;
    while (n > 0 && load(c->entries[n - 1].state) == CACHE_STATE_NO_IMAGE) n--;
    store(c->entry_count, n);
    c->current_size.entries = n;
    // Ring slots never rise here, and the target cannot push them below the remaining entries:
    // from 1000 with a target of 600 and 800 entries left, the result is 800.
    c->current_size.ring_slots = std::min(c->current_size.ring_slots, std::max(target.ring_slots, n));
    after_resize(c);
    return dropped;
}

// Builds the target for n more pages: n is rounded up to whole granules, with a floor of 64 pages
// rounded the same way. With 16 pages per granule, n = 10 gives a step of 64 and n = 70 gives 80.
CacheSizeRecord record_for_growth(CacheImpl *c, uint32_t n) {
    uint32_t per = c->pages_per_granule;
    uint32_t step = std::max<uint32_t>((n + per - 1) / per * per, (64 + per - 1) / per * per);
    CacheSizeRecord t = c->current_size;
    t.images = load(c->image_count) + step;
    t.entries = std::max(t.entries, t.images);
    t.ring_slots = t.entries;
    return t;
}

}  // namespace

int vmem_parse_config(const char *text) {
    // Later letters override earlier ones: "AN" ends as 2 and "NA" as 3. Other characters, lower
    // case included, are ignored.
    int v = 1;
    for (const char *p = text ? text : ""; *p; ++p) {
        switch (*p) {
        case 'A': v |= 3; break;
        case 'N': v &= ~1; break;
        case 'R': v |= 2; break;
        case 'Y': v |= 1; break;
        default: break;
        }
    }
    return v;
}

namespace {

// One advice over the whole granules of a range, reported when configured.
int vmem_advise(bool commit, void *address, size_t length) {
    int cfg = vmem_config(commit);
    // With acting switched off the call counts as a success and returns before the report, so "NR"
    // prints the configuration line but no line per call.
    if (!(cfg & 1) || length == 0) return 1;
    uint8_t *from;
    size_t bytes;
    // The range is widened to granule bounds, so a decommit of part of a granule would also
    // discard its neighbours. shrink_locked therefore passes whole granules.
    granule_span(address, length, &from, &bytes);
    int r = madvise(from, bytes, commit ? MADV_WILLNEED : MADV_DONTNEED);
    if (cfg & 2)
        fprintf(stderr, "%s( mem=%lx, len=%lx ) = success=%d\n", commit ? "Vmem_commit" : "Vmem_decommit",
                (unsigned long)from, (unsigned long)bytes, r);
    return r == 0 ? 1 : 0;
}

}  // namespace

int Vmem_commit(void *address, size_t length) { return vmem_advise(true, address, length); }
int Vmem_decommit(void *address, size_t length) { return vmem_advise(false, address, length); }

uint64_t cache_total_bytes(const CacheSizeRecord &r) {
    CacheImpl *c = g_cache_impl;
    return c ? cache_record_bytes(r, c->page_size, c->granule) : 0;
}
uint64_t cache_used_bytes() { return g_cache_impl ? cache_total_bytes(g_cache_impl->current_size) : 0; }
uint64_t cache_max_bytes() { return g_cache_impl ? cache_total_bytes(g_cache_impl->max_size) : 0; }

uint32_t cache_available_pages() {
    CacheImpl *c = g_cache_impl;
    uint32_t n = c->UnpinnedPageCount();
    // Tests stopped and not enabled, so a resizer that was made but not yet started already counts
    // as room to grow.
    if (c->resizer && !c->resizer->stopped) n += c->max_size.images - load(c->image_count);
    return n;
}

bool cache_grow(const CacheSizeRecord &target) {
    CacheImpl *c = g_cache_impl;
    tsk_lock(&c->resize_lock);
    bool ok = grow_locked(c, target);
    tsk_unlock(&c->resize_lock);
    return ok;
}

bool cache_grow_pages_locked(uint32_t n) {
    CacheImpl *c = g_cache_impl;
    CacheSizeRecord t = record_for_growth(c, n);
    // The rounded step is tested, not n itself: with 960 images, a maximum of 1000 and a step of
    // 64, a request for one page is refused although 40 would fit.
    if (exceeds(t, c->max_size)) return false;
    return grow_locked(c, t);
}

bool cache_grow_pages(uint32_t n) {
    CacheImpl *c = g_cache_impl;
    tsk_lock(&c->resize_lock);
    bool ok = cache_grow_pages_locked(n);
    tsk_unlock(&c->resize_lock);
    return ok;
}

uint32_t cache_shrink(const CacheSizeRecord &target) {
    CacheImpl *c = g_cache_impl;
    // A page being read or written keeps its entry busy: let the I/O finish.
    c->WaitForDatabaseIO(255);
    tsk_lock(&c->resize_lock);
    uint32_t n = shrink_locked(c, target);
    tsk_unlock(&c->resize_lock);
    return n;
}

void cache_set_size_fixed(uint64_t bytes) {
    CacheImpl *c = g_cache_impl;
    c->SetSizeBytes(bytes);
    // Clearing enabled ends a step already queued without arming another period, and setting
    // stopped makes a timer still pending fire without effect.
    if (c->resizer) {
        store(c->resizer->enabled, 0u);
        store(c->resizer->stopped, 1u);
    }
}

void cache_resume_auto_resize() {
    CacheImpl *c = g_cache_impl;
    CacheAutoResize *r = c->resizer;
    if (!r) return;
    // The flags are set before the timer is armed with no delay, because the firing and its step
    // read them and may run at once.
    store(r->enabled, 1u);
    store(r->stopped, 0u);
    store(r->check_now, 1u);
    arm_timer(r, 0);
}

void cache_set_resize_hooks(const CacheResizeHooks *hooks) { g_hooks = hooks ? *hooks : CacheResizeHooks(); }

// ---- CacheImpl operations -----------------------------------------------------

uint32_t CacheImpl::MaxPageCount() { return max_size.entries; }
uint32_t CacheImpl::ImageCount() { return load(image_count); }
CacheSizeRecord CacheImpl::MinSize() { return min_size; }
CacheSizeRecord CacheImpl::MaxSize() { return max_size; }
CacheSizeRecord CacheImpl::CurrentSize() { return current_size; }
CacheSizeRecord CacheImpl::InitialSize() { return initial_size; }
CacheImageChunk CacheImpl::ImageChunk() { return CacheImageChunk{image_base, max_entries, page_size_log2}; }

bool CacheImpl::EnsureUnpinnedPages(uint32_t n, bool grow) {
    if (UnpinnedPageCount() >= n || !grow) return UnpinnedPageCount() >= n;
    tsk_lock(&resize_lock);
    // Counted again under the lock: another task may have grown the cache while this one waited,
    // and then only the remaining shortage, or nothing, is added.
    uint32_t have = UnpinnedPageCount();
    if (have < n) cache_grow_pages_locked(n - have);
    tsk_unlock(&resize_lock);
    // The answer comes from a fresh count and not from the growth's result, since pages may have
    // been pinned or released meanwhile.
    return UnpinnedPageCount() >= n;
}

// Answers 1 only when images were really added or dropped; a size already in place gives 0, and so
// does a shrink that found nothing droppable.
int CacheImpl::SetSizeBytes(uint64_t bytes) {
    uint64_t lo = cache_total_bytes(min_size), hi = cache_total_bytes(max_size);
    bytes = std::min(std::max(bytes, lo), hi);
    CacheSizeRecord r = cache_size_for_bytes(bytes, page_size, granule);
    // The request was clamped in bytes, but its conversion to a record can still land outside the
    // limits; such a record is refused.
    if (exceeds(r, max_size) || cache_total_bytes(r) < lo) return 0;
    tsk_lock(&resize_lock);
    uint32_t images = load(image_count);
    if (r.images > images) {
        bool ok = grow_locked(this, r);
        tsk_unlock(&resize_lock);
        return ok ? 1 : 0;
    }
    // The resize lock is not held while waiting for exclusive access and for I/O. Another resize
    // may run in that gap, so the image count is read again before shrinking.
    tsk_unlock(&resize_lock);
    if (r.images == images) return 0;
    // No request may hold a latch or walk the entries while they go.
    WorkerContext *w = wrk_current();
    if (w) wrk_begin_engine_exclusive(w);
    WaitForDatabaseIO(255);
    tsk_lock(&resize_lock);
    uint32_t dropped = r.images < load(image_count) ? shrink_locked(this, r) : 0;
    tsk_unlock(&resize_lock);
    if (w) wrk_end_engine_exclusive(w);
    return dropped ? 1 : 0;
}

bool CacheImpl::AllocMultiPageBlock(uint32_t pages, uint32_t size, MultiPageBlock *block, bool quiet) {
    block->memory = nullptr;
    block->pages = nullptr;
    block->count = pages;
    count_up(counters.multi_page_allocs);
    // One page more than asked leaves room to align the start. With size 4096, two pages and
    // malloc returning 0x10010, pages starts at 0x11000 and ends at 0x13000, inside the block's
    // end at 0x13010. The 64-bit product of two 32-bit values cannot overflow here.
    uint64_t bytes = (uint64_t(pages) + 1) * size;
    // The test of size also protects the division by size below.
    void *m = (size && bytes <= SIZE_MAX / 2) ? malloc(size_t(bytes)) : nullptr;
    if (!m) {
        if (!quiet) err_assertion(1, ERR_MULTI_PAGE, "Unable to allocate a multi-page block of memory");
        return false;
    }
    block->memory = m;
    auto a = reinterpret_cast<uintptr_t>(m);
    block->pages = reinterpret_cast<uint8_t *>((a + size - 1) / size * size);
    return true;
}

// Counts down even when memory is null, as AllocMultiPageBlock counts up before it knows whether
// malloc succeeds. To keep the counter balanced, call it once for each allocation call.
void CacheImpl::FreeMultiPageBlock(MultiPageBlock *block) {
    if (block->memory) free(block->memory);
    block->memory = nullptr;
    block->pages = nullptr;
    count_down(counters.multi_page_allocs);
}

void CacheImpl::PrintSizes() {
    say(MSG_CURRENT_SIZE, kb(cache_total_bytes(current_size)).c_str());
    say(MSG_MIN_MAX_SIZE, kb(cache_total_bytes(min_size)).c_str(), kb(cache_total_bytes(max_size)).c_str());
}

// Turns the resizing on but leaves stopped alone: after cache_set_size_fixed the timer's firing is
// still ignored until cache_resume_auto_resize clears that flag.
void CacheImpl::ResizeNow() {
    if (!resizer) return;
    store(resizer->enabled, 1u);
    store(resizer->check_now, 1u);
    arm_timer(resizer, 0);
}

// Unlike ResizeNow this does not turn the resizing on; when it is off, the step ends at its first
// test and check_now stays set for later.
void CacheImpl::RequestResize() {
    if (!resizer) return;
    store(resizer->check_now, 1u);
    arm_timer(resizer, 0);
}

// ---- automatic resizing -------------------------------------------------------

void cache_auto_resize_make(CacheImpl *c) {
    auto *r = new CacheAutoResize();
    r->cache = c;
    auto *t = new CacheAutoResizeTimer();
    t->item = r;
    r->timer = t;
    c->resizer = r;
}

void cache_auto_resize_stop() {
    CacheImpl *c = g_cache_impl;
    CacheAutoResize *r = c ? c->resizer : nullptr;
    if (!r) return;
    // The flags go first: a step still running may arm the timer again after the Cancel, and that
    // firing then ends at the stopped test.
    store(r->stopped, 1u);
    store(r->enabled, 0u);
    if (r->timer) r->timer->Cancel();
    // Waits for the queued or running step in sleeps of 1 ms, 30000 at most, so for about 30
    // seconds. The resizer itself stays allocated until cache_auto_resize_destroy.
    for (int i = 0; i < 30000 && load(r->running) != 0; ++i) usleep(1000);
}

void cache_auto_resize_destroy(CacheImpl *c) {
    CacheAutoResize *r = c->resizer;
    if (!r) return;
    store(r->stopped, 1u);
    store(r->enabled, 0u);
    delete r->timer;  // cancels, waiting for a firing in progress
    r->timer = nullptr;
    // A step already queued ends at its first test of the enabled flag.
    for (int i = 0; i < 30000 && load(r->running) != 0; ++i) usleep(1000);
    c->resizer = nullptr;
    delete r;
}

void CacheAutoResize::Execute() { cache_auto_resize_step(this); }

uint32_t cache_auto_resize_step(CacheAutoResize *r) {
    CacheImpl *c = r->cache;
    auto done = [r](uint32_t period) {
        // The count is given back before the timer is armed. The other way round, a quick firing
        // would find the step still counted and be dropped, and with it the whole chain of
        // periods.
        __atomic_fetch_sub(&r->running, 1, __ATOMIC_ACQ_REL);
        if (period) arm_timer(r, period);
        return period;
    };
    // The current total (a cache is below 4 GB).
    uint32_t cur = uint32_t(cache_total_bytes(c->current_size));
    bool stopping = g_hooks.shutting_down ? g_hooks.shutting_down() : never_stopping();
    // Nothing is armed on this way out, so the periodic checks end until someone arms the timer
    // again.
    if (!load(r->enabled) || stopping) return done(0);
    uint32_t period;
    // A requested check arms 5 s and so do the six steps after it, as the countdown runs from 6 to
    // 0; the step after those goes back to 60 s.
    if (load(r->check_now)) {
        period = 5000;
        store(r->check_now, 0u);
        r->countdown = 6;
    } else if (r->countdown > 0) {
        period = 5000;
        r->countdown--;
    } else {
        period = 60000;
    }
    // Note the pairing: requests holds the cache's reads counter, while reads holds its disk
    // reads.
    CacheAutoResize::Snapshot now{load(c->counters.reads), load(c->counters.hits), load(c->counters.disk_reads),
                                  load(c->counters.replacements), clock_now()};
    // The first step has nothing to compare with: it records the counters and leaves the size
    // alone.
    if (!r->has_snapshot) {
        r->has_snapshot = true;
        r->last = now;
        return done(period);
    }
    const CacheAutoResize::Snapshot &was = r->last;
    // A counter or clock lower than last time, after a wrap or reset, makes the differences
    // meaningless, so growth is ruled out for this period. Shrinking is still possible.
    bool grow = now.requests >= was.requests && now.hits >= was.hits && now.reads >= was.reads &&
                now.replacements >= was.replacements && now.clock >= was.clock;
    uint32_t requests = now.requests - was.requests, reads = now.reads - was.reads;
    uint32_t replacements = now.replacements - was.replacements;
    // Growth needs evidence of pressure: at least one second of measurement with requests, disk
    // reads and replacements in it.
    if (now.clock - was.clock < 1000 || replacements == 0 || requests == 0 || reads == 0) grow = false;
    // was refers to r->last, so all differences must be taken before this assignment.
    r->last = now;
    uint64_t resident = g_hooks.resident_bytes ? g_hooks.resident_bytes() : real_resident_bytes();
    // With the resident size unknown, at least one request in ten must have replaced a page: 50
    // replacements in 1000 requests rule growth out, 100 do not.
    if (resident == 0 && grow && double(replacements) / double(requests) < 0.1) grow = false;
    uint64_t min_total = cache_total_bytes(c->min_size), max_total = cache_total_bytes(c->max_size);
    uint64_t target;
    HeapCounters heaps = heap_counters();
    if (resident == 0) {
        target = min_total + uint64_t(heaps.main_heap_pages_peak) * c->page_size;
    } else {
        uint64_t free_mem = g_hooks.free_memory_bytes ? g_hooks.free_memory_bytes() : real_free_memory();
        // Keeps 0x500000 bytes (5 MiB) out of the target: 100 MiB resident and 50 MiB free give
        // 145 MiB. The comparison avoids an unsigned wrap when the sum is smaller.
        uint64_t a = resident + free_mem > 0x500000 ? resident + free_mem - 0x500000 : 0;
        target = std::max(min_total, a);
        bool running = false;
        uint64_t s = g_hooks.database_bytes ? g_hooks.database_bytes(&running) : no_databases(&running);
        // A cache larger than the open database files plus the main heap gains nothing, so that
        // sum caps the target. With no database running, or a size of 0, the cache may only
        // shrink.
        if (running && s)
            target = std::min(target, s + uint64_t(heaps.main_heap_pages) * c->page_size);
        else
            grow = false;
    }
    target = std::min(target, max_total);
    // Moves three quarters of the way: from 100 MB with a target of 200 MB the next size is 175
    // MB, with a target of 40 MB it is 55 MB.
    uint64_t next = uint64_t(0.75 * double(target) + 0.25 * double(cur));
    // Growing needs the evidence gathered above; shrinking only needs a known resident size.
    bool allowed = next > cur ? grow : resident != 0;
    uint64_t diff = next > cur ? next - cur : cur - next;
    // Changes below 64 KiB are not worth the locking and, for a shrink, the exclusive access. The
    // result of SetSizeBytes is not used: the next period starts again from the size really
    // reached.
    if (diff > 65535 && allowed) {
        if (g_hooks.print_statistics) {
            uint64_t free_mem = g_hooks.free_memory_bytes ? g_hooks.free_memory_bytes() : real_free_memory();
            say(MSG_RESIZE_STATS, kb(free_mem).c_str(), kb(resident).c_str(), kb(next).c_str());
        }
        c->SetSizeBytes(next);
    }
    return done(period);
}
