// The page cache core: lookup, latching, read-in on a miss, replacement.
// A hit takes no bucket lock: the chain is walked without one and every hit
// is confirmed under the entry latch. Insertions and removals take the
// bucket's light lock. A task holds at most the latches it asked for; the
// replacement loop latches a candidate only with try-locks, so it never
// waits for a second latch while the caller holds one.
#include "engine/store/page_cache.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/store/cache_atomics.h"
#include "engine/store/cache_dump.h"
#include "engine/store/cache_io.h"
#include "engine/store/cache_read.h"
#include "engine/store/cache_resize.h"
#include "engine/store/checkpoint_log.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/err_table.h"
#include "utils/unix/clock.h"

CacheInterface *g_cache = nullptr;
CacheImpl *g_cache_impl = nullptr;

namespace {

uint32_t (*g_database_hook)() = nullptr;

using namespace cache_detail;

uint64_t pair_key(uint32_t database, uint32_t page) { return (uint64_t(database) << 32) | page; }
uint64_t entry_key(const CacheInfo *e) { return pair_key(load(e->database), load(e->page)); }

bool holds(const CacheInfo *e, uint32_t page, uint32_t database) {
    return load(e->page) == page && load(e->database) == database;
}
uint32_t waiters(const CacheInfo *e) { return load(e->reference) & CACHE_REF_WAITERS; }
bool hashed(const CacheInfo *e) { return (load(e->reference) & CACHE_REF_HASHED) != 0; }
bool latch_free(const CacheInfo *e) { return tsk_rwlock_state(&e->latch) == RW_FREE; }

CacheBucket *bucket_of(uint32_t page) { return &g_cache_impl->buckets[page % g_cache_impl->bucket_count]; }

// Walks a chain without a lock. Stops early when the chain is seen to change
// under the reader (a pair not above the one before it).
CacheInfo *search_free(CacheBucket *b, uint32_t page, uint32_t database) {
    uint64_t want = pair_key(database, page);
    CacheInfo *e = load(b->head);
    bool first = true;
    uint64_t before = 0;
    while (e) {
        uint64_t k = entry_key(e);
        if (k == want) return e;
        if (k > want) return nullptr;
        if (!first && k <= before) return nullptr;
        first = false;
        before = k;
        e = load(e->next);
    }
    return nullptr;
}

CacheInfo *search_locked(CacheBucket *b, uint32_t page, uint32_t database) {
    CacheInfo *e = search_free(b, page, database);
    if (e) return e;
    tsk_lock(&b->lock);
    e = search_free(b, page, database);
    tsk_unlock(&b->lock);
    return e;
}

void raise_score(CacheInfo *e) {
    CacheImpl *c = g_cache_impl;
    if (c->insertion_counter - e->visited > c->aging_period) {
        e->visited = c->insertion_counter;
        if (e->score < 32) e->score++;
    }
}

int try_latch(CacheInfo *e, int shared) {
    return shared ? tsk_rwlock_try_shared(&e->latch) : tsk_rwlock_try_exclusive(&e->latch);
}

// Registers a waiter while the entry is hashed; false when it is not.
bool register_waiter(CacheInfo *e) {
    uint32_t w = load(e->reference);
    for (;;) {
        if (!(w & CACHE_REF_HASHED)) return false;
        if (__atomic_compare_exchange_n(&e->reference, &w, w + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
    }
}
// Unregisters; answers the reference word after the change.
uint32_t unregister_waiter(CacheInfo *e) { return __atomic_sub_fetch(&e->reference, 1, __ATOMIC_ACQ_REL); }

void set_hashed(CacheInfo *e, bool on) {
    if (on)
        __atomic_fetch_or(&e->reference, CACHE_REF_HASHED, __ATOMIC_ACQ_REL);
    else
        __atomic_fetch_and(&e->reference, ~CACHE_REF_HASHED, __ATOMIC_ACQ_REL);
}

// Links a free entry (latched exclusively, state 0) under (page, database),
// or answers the entry another task linked first.
CacheInfo *insert_entry(CacheInfo *e, uint32_t page, uint32_t database) {
    CacheImpl *c = g_cache_impl;
    store(e->page, page);
    store(e->database, database);
    e->score = 0;
    e->file = nullptr;
    e->visited = c->insertion_counter;
    uint64_t want = pair_key(database, page);
    CacheBucket *b = bucket_of(page);
    tsk_lock(&b->lock);
    CacheInfo **link = &b->head;
    while (*link && entry_key(*link) < want) link = &(*link)->next;
    if (*link && entry_key(*link) == want) {
        CacheInfo *there = *link;
        tsk_unlock(&b->lock);
        return there;
    }
    store(e->next, *link);
    store(*link, e);
    tsk_unlock(&b->lock);
    set_hashed(e, true);
    if (e->state != CACHE_STATE_NORMAL) err_assertion(1, 101420, "page in use");
    e->state = CACHE_STATE_NEW;
    c->insertion_counter++;
    count_up(c->counters.file);
    return e;
}

void unlink_entry(CacheInfo *e) {
    CacheBucket *b = bucket_of(load(e->page));
    tsk_lock(&b->lock);
    for (CacheInfo **link = &b->head; *link; link = &(*link)->next) {
        if (*link == e) {
            store(*link, load(e->next));  // e keeps its next: a reader standing on it walks on
            break;
        }
    }
    tsk_unlock(&b->lock);
}

void ring_push(CacheInfo *e) {
    CacheFreeRing &r = g_cache_impl->ring;
    uint32_t take = load(r.take_count);
    if (e->ring_sequence - take < r.capacity && load(r.slots[e->ring_sequence % r.capacity]) == e) return;
    if (load(r.put_count) - take >= r.capacity - r.reserve) return;  // the clock will find it
    uint32_t n = __atomic_fetch_add(&r.put_count, 1, __ATOMIC_ACQ_REL);
    e->ring_sequence = n;
    store(r.slots[n % r.capacity], e);
}

// Pops a free entry and latches it exclusively; null when the ring holds
// no more than its reserve.
CacheInfo *take_free_entry() {
    CacheImpl *c = g_cache_impl;
    CacheFreeRing &r = c->ring;
    for (;;) {
        uint32_t take = load(r.take_count);
        if (load(r.put_count) - take <= r.reserve) return nullptr;
        CacheInfo *e = load(r.slots[take % r.capacity]);
        if (!__atomic_compare_exchange_n(&r.take_count, &take, take + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            continue;
        if (!e || !tsk_rwlock_try_exclusive(&e->latch)) continue;
        if (e->state == CACHE_STATE_FREE) {
            e->state = CACHE_STATE_NORMAL;
            count_down(c->counters.free);
            return e;
        }
        tsk_rwlock_release(&e->latch);
    }
}

bool unhashed_free(const CacheInfo *e, uint32_t state) {
    return state == CACHE_STATE_FREE ||
           (state == CACHE_STATE_NORMAL && load(e->page) == CACHE_NO_PAGE && waiters(e) == 0);
}

// One pass of the clock over every entry. Answers an entry latched
// exclusively: free, or unwaited with a decayed score at most t0 (it may be
// dirty: the caller writes it before reuse). Pinned, new, imageless, in-I/O
// and latched entries pass, and so does a page whose pre-image is not
// durable yet: it may not be written.
CacheInfo *clock_sweep(uint32_t t0) {
    CacheImpl *c = g_cache_impl;
    count_up(c->counters.scavenges);
    uint32_t h = load(c->clock_hand);
    uint32_t budget = 0;
    for (;;) {
        uint32_t v = __atomic_fetch_add(&c->clock_hand, 1, __ATOMIC_ACQ_REL);
        if (v - h >= c->entry_count) return nullptr;
        CacheInfo *e = &c->entries[v % c->entry_count];
        uint32_t st = load(e->state);
        if (st != CACHE_STATE_NORMAL && st != CACHE_STATE_FREE) continue;
        if (unhashed_free(e, st)) {
            if (!latch_free(e) || !tsk_rwlock_try_exclusive(&e->latch)) continue;
            if (unhashed_free(e, e->state)) return e;
            tsk_rwlock_release(&e->latch);
            continue;
        }
        if (!latch_free(e)) continue;
        uint32_t s = e->score == 64 ? 64 : e->score * 14u / 16u;
        if (s > t0) {
            e->score = static_cast<uint8_t>(s);
            if (budget) {
                budget--;
            } else {
                if (t0 <= 15) t0++;
                budget = t0 * c->sweep_factor;
            }
            continue;
        }
        if (!tsk_rwlock_try_exclusive(&e->latch)) continue;
        if (e->state == CACHE_STATE_NORMAL && waiters(e) == 0 && !cache_preimage_pending(e)) return e;
        tsk_rwlock_release(&e->latch);
    }
}

// When every page the sweep could take waits for its pre-image, the logs
// holding those pre-images commit them (forced): the pages may then be
// written and their frames reused. True when any became writable.
bool make_pending_preimages_durable() {
    CacheImpl *c = g_cache_impl;
    bool any = false;
    for (uint32_t i = 0; i < c->entry_count; ++i) {
        CacheInfo *e = &c->entries[i];
        if (!(load(e->flags) & CACHE_FLAG_PREIMAGE_PENDING) || !latch_free(e) || !tsk_rwlock_try_exclusive(&e->latch))
            continue;
        if (e->state == CACHE_STATE_NORMAL && ckpt_make_preimage_durable(e)) any = true;
        tsk_rwlock_release(&e->latch);
    }
    return any;
}

[[noreturn]] void out_of_pages() {
    // Every entry is pinned, latched, dirty or waited for and the cache cannot grow.
    // The server ends: no page can be served without a free entry.
    cache_dump();
    err_fatal(static_cast<uint32_t>(err_table_find_sqlcode(-78)),
              "The page cache is full: every page is pinned, latched or changed");
    abort();
}

}  // namespace

void cache_set_current_database_hook(uint32_t (*hook)()) { g_database_hook = hook; }

bool cache_is_entry(const void *address) {
    CacheImpl *c = g_cache_impl;
    if (!c) return false;
    auto a = reinterpret_cast<uintptr_t>(address);
    auto base = reinterpret_cast<uintptr_t>(c->entries);
    return a >= base && a < base + c->entry_count * sizeof(CacheInfo);
}

void cache_zero_image(CacheInfo *e) {
    memset(e->image, 0, g_cache_impl->page_size);
    e->flags &= static_cast<uint8_t>(~CACHE_FLAG_ZERO_BEFORE_REUSE);
}

void cache_recompute_aging() {
    CacheImpl *c = g_cache_impl;
    uint32_t unpinned = c->UnpinnedPageCount();
    c->aging_period = unpinned / 32 ? unpinned / 32 : 1;
    uint32_t r = 1;
    while ((r + 1) * (r + 1) <= c->aging_period) r++;
    c->sweep_factor = r;
}

void cache_retire_entry(CacheInfo *e) {
    CacheImpl *c = g_cache_impl;
    if (hashed(e)) {
        unlink_entry(e);
        set_hashed(e, false);
        count_down(c->counters.file);
    }
    e->flags = 0;
    store(e->page, uint32_t(CACHE_NO_PAGE));
    store(e->database, uint32_t(CACHE_NO_PAGE));
    e->change_counter++;
    e->identity_counter = e->change_counter;
    // Entries made later start above every counter an old pointer remembers.
    if (e->change_counter >= c->global_change_counter) c->global_change_counter = e->change_counter + 1;
    if (e->state == CACHE_STATE_FREE) count_down(c->counters.free);
    store(e->state, uint32_t(CACHE_STATE_NO_IMAGE));
}

void cache_free_entry(CacheInfo *e) {
    if (e->state == CACHE_STATE_NO_IMAGE) return;
    store(e->page, uint32_t(CACHE_NO_PAGE));
    store(e->database, uint32_t(CACHE_NO_PAGE));
    if (e->state != CACHE_STATE_FREE) {
        store(e->state, uint32_t(CACHE_STATE_FREE));
        count_up(g_cache_impl->counters.free);
    }
    e->flags &= static_cast<uint8_t>(~CACHE_FLAG_REQUEST_NOTED);
    ring_push(e);
}

CacheInfo *cache_find_victim() {
    CacheImpl *c = g_cache_impl;
    uint32_t failed_writes = 0;
    for (;;) {
        CacheInfo *e = take_free_entry();
        if (!e) {
            e = clock_sweep(0);
            while (!e) {
                // Finished I/O (prefetches, groups) frees entries; sweep again.
                if (cache_complete_one_io()) {
                    e = clock_sweep(0);
                    continue;
                }
                count_up(c->counters.panics);
                // The panic sweep: grow while the maximum allows, then take
                // any unlatched clean page.
                tsk_lock(&c->resize_lock);
                while (!e && cache_grow_pages_locked(64)) e = clock_sweep(0);
                tsk_unlock(&c->resize_lock);
                if (e) break;
                e = clock_sweep(64);
                if (!e && make_pending_preimages_durable()) e = clock_sweep(64);
                if (!e) out_of_pages();
            }
            if (e->flags & CACHE_FLAG_DIRTY) {
                // A changed page reaches its file before its frame is reused: the
                // write's completion discards it. A failed write (reported by the
                // file) keeps the page, still dirty, and the search goes on.
                cache_iocb_finish(cache_start_write(e, 1, 0), 1, 1, 0);
                if (e->flags & CACHE_FLAG_DIRTY) {
                    tsk_rwlock_release(&e->latch);
                    if (++failed_writes > c->entry_count) out_of_pages();
                    continue;
                }
            } else if (hashed(e)) {
                count_up(c->counters.replacements);
                cache_wait_entry_io(e, 0);
                c->DiscardEntry(e);  // frees it at once: the sweep took it without waiters
            }
            if (e->state == CACHE_STATE_FREE) {
                store(e->state, uint32_t(CACHE_STATE_NORMAL));
                count_down(c->counters.free);
            }
            if (e->state != CACHE_STATE_NORMAL || load(e->page) != CACHE_NO_PAGE || waiters(e) != 0) {
                tsk_rwlock_release(&e->latch);
                continue;
            }
        }
        if (e->flags & CACHE_FLAG_ZERO_BEFORE_REUSE) cache_zero_image(e);
        return e;
    }
}

CacheInfo *cache_lookup_entry(uint32_t page, uint32_t database) {
    return search_locked(bucket_of(page), page, database);
}

CacheInfo *cache_insert_absent(uint32_t page, uint32_t database) {
    if (search_free(bucket_of(page), page, database)) return nullptr;
    CacheInfo *v = cache_find_victim();
    CacheInfo *got = insert_entry(v, page, database);
    if (got == v) return v;
    cache_free_entry(v);
    tsk_rwlock_release(&v->latch);
    return nullptr;
}

int cache_latch_entry(CacheInfo *e, uint32_t page, uint32_t database, int shared) {
    if (try_latch(e, shared)) {
        if (holds(e, page, database)) {
            raise_score(e);
            return 1;
        }
        tsk_rwlock_release(&e->latch);
        return 0;
    }
    if (!holds(e, page, database) || !register_waiter(e)) return 0;
    if (!holds(e, page, database)) {
        unregister_waiter(e);
        return 0;
    }
    if (shared)
        tsk_rwlock_shared(&e->latch);
    else
        tsk_rwlock_exclusive(&e->latch);
    uint32_t ref = unregister_waiter(e);
    if (holds(e, page, database)) {
        raise_score(e);
        return 1;
    }
    // Discarded while this task waited: the last waiter frees it.
    if (!(ref & CACHE_REF_HASHED) && (ref & CACHE_REF_WAITERS) == 0 && e->state != CACHE_STATE_PINNED &&
        e->state != CACHE_STATE_FREE && (!shared || tsk_rwlock_try_upgrade(&e->latch)))
        cache_free_entry(e);
    tsk_rwlock_release(&e->latch);
    return 0;
}

CacheInfo *cache_find_entry(uint32_t page, uint32_t database, int shared, int no_wait) {
    if (g_database_hook && g_database_hook() != database)
        err_assertion(1, 101417, "Cross database page access (page %u of database %u)", page, database);
    CacheInfo *e = search_free(bucket_of(page), page, database);
    // The caller reads the image's header next: its line is fetched while
    // the latch is taken and the identity confirmed.
    if (e) __builtin_prefetch(e->image);
    for (;;) {
        if (e) {
            if (no_wait) {
                if (!try_latch(e, shared)) return nullptr;
                if (holds(e, page, database)) {
                    raise_score(e);
                    return e;
                }
                tsk_rwlock_release(&e->latch);
            } else if (cache_latch_entry(e, page, database, shared)) {
                return e;
            }
        }
        CacheInfo *v = cache_find_victim();
        CacheInfo *got = insert_entry(v, page, database);
        if (got == v) return v;
        cache_free_entry(v);
        tsk_rwlock_release(&v->latch);
        e = got;
    }
}

void cache_read_in(CacheInfo *e, int shared, int tolerant) {
    CacheImpl *c = g_cache_impl;
    count_up(c->counters.reads);
    if (e->state == CACHE_STATE_NEW) {
        count_up(c->counters.disk_reads);
        cache_read_page_sync(e, tolerant);
        if (!tolerant && (e->flags & CACHE_FLAG_NUMBER_MISMATCH)) cache_fail_damaged_read(e, true);
        if (shared) tsk_rwlock_downgrade(&e->latch);  // waiters may read the page now
    } else {
        // Most hits have no I/O in flight: only an entry in an I/O state
        // goes to the wait (which reads the state again under its IOCB).
        if (load(e->state) >= CACHE_STATE_IO_BASE) cache_wait_entry_io(e, tolerant);
        count_up(c->counters.hits);
        // A page another task read tolerantly (or that a prefetch completed)
        // and found wrong is never handed to a strict reader.
        if (!tolerant && (e->flags & CACHE_FLAG_NUMBER_MISMATCH)) cache_fail_damaged_read(e, !shared);
    }
}

CacheInfo *cache_get_page(uint32_t page, uint32_t database, int shared, int no_wait, int tolerant) {
    return g_cache->GetPage(page, database, shared, no_wait, tolerant);
}

void cache_drop_unread_page(CacheInfo *e) {
    cache_wait_entry_io(e, 0);
    if (hashed(e) && !(e->flags & CACHE_FLAG_PREIMAGE_PENDING)) g_cache->DiscardEntry(e);
    e->change_counter++;
    e->identity_counter = e->change_counter;
    tsk_rwlock_release(&e->latch);
}

CacheInfo *CacheImpl::GetPage(uint32_t page, uint32_t database, int shared, int no_wait, int tolerant) {
    CacheInfo *e = cache_find_entry(page, database, shared, no_wait);
    if (!e) return nullptr;
    if (tolerant && e->state == CACHE_STATE_NEW && (page >> 28) == DBFILE_DBSPACE_TEMP) {
        // A temporary-file page beyond the file was never written: nothing to read.
        IDatabaseFile *f = cache_file_of(database, DBFILE_DBSPACE_TEMP);
        if (f && (page & 0x0FFFFFFFu) >= f->page_count()) {
            store(e->state, uint32_t(CACHE_STATE_NORMAL));
            e->file = f;
            cache_drop_unread_page(e);
            return nullptr;
        }
    }
    cache_read_in(e, shared, tolerant);
    return e;
}

int CacheImpl::DiscardEntry(CacheInfo *e) {
    int was_dirty = (e->flags & CACHE_FLAG_DIRTY) ? 1 : 0;
    if (was_dirty && e->file && !is_temp_page(e->page)) dbfile_count_cleaned(e->file);
    e->flags &= static_cast<uint8_t>(~(CACHE_FLAG_DIRTY | CACHE_FLAG_PREIMAGE_PENDING | CACHE_FLAG_TTPAGE |
                                        CACHE_FLAG_BPAGE | CACHE_FLAG_NUMBER_MISMATCH));
    unlink_entry(e);
    store(e->page, uint32_t(CACHE_NO_PAGE));
    store(e->database, uint32_t(CACHE_NO_PAGE));
    set_hashed(e, false);
    e->change_counter++;
    e->identity_counter = e->change_counter;
    if (waiters(e) == 0) cache_free_entry(e);
    count_down(counters.file);
    return was_dirty;
}

CacheInfo *CacheImpl::FindCachedPage(uint32_t page, uint32_t database) {
    CacheInfo *e = search_locked(bucket_of(page), page, database);
    if (!e || !tsk_rwlock_try_exclusive(&e->latch)) return nullptr;
    if (holds(e, page, database)) cache_wait_entry_io(e, 0);
    if (holds(e, page, database) && e->state == CACHE_STATE_NORMAL) return e;
    tsk_rwlock_release(&e->latch);
    return nullptr;
}

uint32_t CacheImpl::UnpinnedPageCount() {
    uint32_t pinned = load(counters.pinned), images = load(image_count);
    return images > pinned ? images - pinned : 0;
}

void *CacheImpl::AllocHeapPage(CacheInfo **entry) {
    CacheInfo *e = cache_find_victim();
    if (e->state != CACHE_STATE_NORMAL) err_assertion(1, 101418, "page in use");
    store(e->state, uint32_t(CACHE_STATE_PINNED));
    count_up(counters.pinned);
    tsk_rwlock_release(&e->latch);
    count_up(counters.allocated);
    *entry = e;
    return e->image;
}

void cache_pin_entry(CacheInfo *e) {
    if (e->state != CACHE_STATE_NORMAL) err_assertion(1, 101418, "page in use");
    store(e->state, uint32_t(CACHE_STATE_PINNED));
    count_up(g_cache_impl->counters.pinned);
}

void cache_unpin_entry(CacheInfo *e) {
    if (e->state != CACHE_STATE_PINNED) err_assertion(1, 101419, "page not pinned");
    store(e->state, uint32_t(CACHE_STATE_NORMAL));
    count_down(g_cache_impl->counters.pinned);
}

void CacheImpl::FreeHeapPage(CacheInfo *e) {
    tsk_rwlock_exclusive(&e->latch);
    if (e->state != CACHE_STATE_PINNED) err_assertion(1, 101419, "page not pinned");
    store(e->state, uint32_t(CACHE_STATE_NORMAL));
    count_down(counters.pinned);
    cache_free_entry(e);
    tsk_rwlock_release(&e->latch);
    count_down(counters.allocated);
}

// ---- changing a page -------------------------------------------------------

namespace {

void default_mark_page_changed(IDatabaseFile *file, CacheInfo *e) {
    if (!cache_mark_entry_changed(e) && file && file->dbspace() != DBFILE_DBSPACE_TEMP) dbfile_count_dirty(file);
}
bool default_older_than_checkpoint(IDatabaseFile *, uint64_t) { return false; }

const CacheChangeOps kDefaultChangeOps = {default_mark_page_changed, default_older_than_checkpoint};
const CacheChangeOps *g_change_ops = &kDefaultChangeOps;
}  // namespace

void cache_set_change_ops(const CacheChangeOps *ops) { store(g_change_ops, ops ? ops : &kDefaultChangeOps); }
const CacheChangeOps *cache_change_ops() { return load(g_change_ops); }

bool cache_mark_entry_changed(CacheInfo *e) {
    bool was = (e->flags & CACHE_FLAG_DIRTY) != 0;
    if (!was) {
        e->flags |= CACHE_FLAG_DIRTY;
        e->changed_at = static_cast<uint32_t>(clock_ms());
    }
    return was;
}

uint64_t cache_page_mod_counter(const CacheInfo *e) { return page_get64(e->image, PAGE_OFF_MOD_COUNTER); }

void cache_stamp_page_mod_counter(CacheInfo *e) {
    if (is_temp_page(e->page)) {
        uint8_t usage = page_usage(e->image);
        if (usage != PAGE_USAGE_TABLE && usage != PAGE_USAGE_INDEX) return;
    }
    if (!e->file) return;  // a page of no file has no database counter
    page_stamp_counter(e->image, e->file->database()->modification_counter.load());
}

void cache_note_page_change(CacheInfo *e) {
    e->change_counter++;
    const CacheChangeOps *ops = load(g_change_ops);
    IDatabaseFile *f = e->file;
    if (ops->before_change) ops->before_change(f, e);
    bool first = !(e->flags & CACHE_FLAG_DIRTY) ||
                 (f && (f->state() & DBF_STATE_CHECKPOINT) && ops->older_than_checkpoint(f, cache_page_mod_counter(e)));
    if (first)
        ops->mark_page_changed(f, e);
    else
        cache_stamp_page_mod_counter(e);
}

int cache_begin_modify(CacheInfo *e) {
    if (!tsk_rwlock_try_upgrade(&e->latch)) return 0;
    cache_note_page_change(e);
    return 1;
}

bool cache_preimage_pending(CacheInfo *e) { return ckpt_preimage_pending(e); }

bool cache_make_preimage_durable(CacheInfo *e) {
    if (!(e->flags & CACHE_FLAG_PREIMAGE_PENDING)) return true;
    CheckpointLog *log = e->file ? e->file->database()->checkpoint_log : nullptr;
    if (log && !log->empty() && e->preimage_mark > log->durable_counter()) {
        log->Flush(e->preimage_mark, true);
        // The write-ahead rule: a page is never written over its checkpoint
        // image before the pre-image of that image is durable. A log that
        // failed (reported there) keeps the page unwritten.
        if (e->preimage_mark > log->durable_counter()) return false;
    }
    e->flags &= static_cast<uint8_t>(~CACHE_FLAG_PREIMAGE_PENDING);
    return true;
}

void cache_mark_table_page(CacheInfo *e, uint32_t owner, int bpage) {
    if (owner == CACHE_NO_PAGE) return;
    e->owner = owner;
    e->flags |= CACHE_FLAG_TTPAGE;
    if (bpage & 1)
        e->flags |= CACHE_FLAG_BPAGE;
    else
        e->flags &= static_cast<uint8_t>(~CACHE_FLAG_BPAGE);
}

int cache_relatch_entry(CacheInfo *e, uint64_t remembered, int wait, int shared) {
    CacheImpl *c = g_cache_impl;
    if (!cache_is_entry(e) ||
        (reinterpret_cast<uintptr_t>(e) - reinterpret_cast<uintptr_t>(c->entries)) % sizeof(CacheInfo))
        return 0;
    if (!try_latch(e, shared)) {
        if (!wait) return 0;
        if (shared)
            tsk_rwlock_shared(&e->latch);
        else
            tsk_rwlock_exclusive(&e->latch);
    }
    if (e->state == CACHE_STATE_NORMAL && remembered >= e->identity_counter && load(e->page) != CACHE_NO_PAGE) return 1;
    tsk_rwlock_release(&e->latch);
    return 0;
}

int cache_relatch_page(CacheInfo *e, uint32_t page, uint32_t database, int shared, uint32_t read_at) {
    CacheImpl *c = g_cache_impl;
    if (!c) return 0;
    const uintptr_t off = reinterpret_cast<uintptr_t>(e) - reinterpret_cast<uintptr_t>(c->entries);
    if (off >= uintptr_t(load(c->entry_count)) * sizeof(CacheInfo) || off % sizeof(CacheInfo)) return 0;
    const uint8_t *image = c->image_base + (size_t(off / sizeof(CacheInfo)) << c->page_size_log2);
    __builtin_prefetch(image);
    if (read_at) __builtin_prefetch(image + read_at);
    if (g_database_hook && g_database_hook() != database)
        err_assertion(1, 101417, "Cross database page access (page %u of database %u)", page, database);
    if (!holds(e, page, database) || !try_latch(e, shared)) return 0;
    if (holds(e, page, database) && load(e->state) == CACHE_STATE_NORMAL && !(e->flags & CACHE_FLAG_NUMBER_MISMATCH)) {
        raise_score(e);
        return 1;
    }
    tsk_rwlock_release(&e->latch);
    return 0;
}

void cache_refuse_invalid_write(CacheInfo *e) {
    cache_dump_entry_image(e);
    err_assertion(1, 101422, "Attempt to write invalid page (page %u of database %u)", e->page, e->database);
    abort();
}

CacheInfo *CacheImpl::GetPageForOverwrite(IDatabaseFile *file, uint32_t page) {
    CacheInfo *e = cache_find_entry(page, file->database()->database_number, 0, 0);
    if (e->state == CACHE_STATE_NEW) {
        store(e->state, uint32_t(CACHE_STATE_NORMAL));
    } else {
        cache_wait_entry_io(e, 0);
        // The old image is given up, but not its pending pre-image: the new
        // image must not reach disk before the log holds the old one durably.
        e->flags &= static_cast<uint8_t>(~(CACHE_FLAG_TTPAGE | CACHE_FLAG_BPAGE | CACHE_FLAG_NUMBER_MISMATCH));
        if (e->flags & CACHE_FLAG_DIRTY) {
            e->flags &= static_cast<uint8_t>(~CACHE_FLAG_DIRTY);
            if (!is_temp_page(page)) dbfile_count_cleaned(file);
        }
    }
    e->file = file;
    return e;
}
