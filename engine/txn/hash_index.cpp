// Paged hash index: descent, lookups, making room (bucket splits, directory
// doubling, new directory levels), overflow chains, removal with chain
// compaction, the search cache, sweeps and shrinking.
//
// Every directory page has a base b: its S = 2^D slots are indexed by key
// bits [b, b + D) and the page covers the keys whose top b bits are those of
// the path. A child reached by an aligned run of 2^k slots has base
// b + D - k (it re-resolves the k bits its parent left undecided); only a
// page reached by a single slot (k = 0) has child directories. Slot order is
// key order, so a bucket is one contiguous range of slots and one key range.
#include "engine/txn/hash_index.h"

#include <string.h>

#include <vector>

#include "engine/store/db_page.h"
#include "engine/store/page_cache.h"
#include "utils/messages/err_assertion.h"
#include "utils/tasking/rwlock.h"

namespace {

constexpr uint64_t kMaxKey = 0xFFFFFFFFFFFF0000ull;
constexpr uint64_t kKeyStep = 0x10000ull;  // one unit of a 48-bit key

LightLock g_id_lock = 0;
uint32_t g_next_id = 1;

// ---- page image fields ----
// Little-endian fields of page images and entries, read and written in
// line: a lookup reads a key at every step of its binary search, and a call
// per field was most of its cost.
inline uint16_t le_get16(const void *image, uint32_t off) {
    const uint8_t *p = static_cast<const uint8_t *>(image) + off;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t le_get32(const void *image, uint32_t off) {
    const uint8_t *p = static_cast<const uint8_t *>(image) + off;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void le_put16(void *image, uint32_t off, uint16_t v) {
    uint8_t *p = static_cast<uint8_t *>(image) + off;
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void le_put32(void *image, uint32_t off, uint32_t v) {
    uint8_t *p = static_cast<uint8_t *>(image) + off;
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint8_t pflags(const uint8_t *img) { return img[HASH_OFF_FLAGS]; }
void set_pflags(uint8_t *img, uint8_t f) { img[HASH_OFF_FLAGS] = f; }
uint32_t pcount(const uint8_t *img) { return le_get16(img, HASH_OFF_COUNT); }
void set_pcount(uint8_t *img, uint32_t n) { le_put16(img, HASH_OFF_COUNT, static_cast<uint16_t>(n)); }
uint64_t plow(const uint8_t *img) {
    return (uint64_t(le_get32(img, HASH_OFF_LOW_HIGH)) << 32) | (uint64_t(le_get16(img, HASH_OFF_LOW_MID)) << 16);
}
uint64_t phigh(const uint8_t *img) {
    return (uint64_t(le_get32(img, HASH_OFF_HIGH_HIGH)) << 32) | (uint64_t(le_get16(img, HASH_OFF_HIGH_MID)) << 16);
}
void set_range(uint8_t *img, uint64_t lo, uint64_t hi) {
    le_put32(img, HASH_OFF_LOW_HIGH, static_cast<uint32_t>(lo >> 32));
    le_put16(img, HASH_OFF_LOW_MID, static_cast<uint16_t>(lo >> 16));
    le_put32(img, HASH_OFF_HIGH_HIGH, static_cast<uint32_t>(hi >> 32));
    le_put16(img, HASH_OFF_HIGH_MID, static_cast<uint16_t>(hi >> 16));
}
uint32_t pnext(const uint8_t *img) { return le_get32(img, HASH_OFF_NEXT); }
void set_pnext(uint8_t *img, uint32_t pn) { le_put32(img, HASH_OFF_NEXT, pn); }
uint32_t pid(const uint8_t *img) { return le_get32(img, HASH_OFF_INDEX_ID); }
bool is_bucket_page(const uint8_t *img) { return (pflags(img) & HASH_PAGE_BUCKET) != 0; }

uint32_t slot_page(uint32_t v) { return (v & HASH_SLOT_PAGE_MASK) | 0xF0000000u; }
uint32_t bucket_slot(uint32_t page) { return HASH_SLOT_BUCKET | (page & HASH_SLOT_PAGE_MASK); }
uint32_t dir_slot(uint32_t page) { return page & HASH_SLOT_PAGE_MASK; }

uint64_t top_bits(uint64_t k, uint32_t b) { return b == 0 ? 0 : (k & ~((uint64_t(1) << (64 - b)) - 1)); }
uint32_t first_diff_bits(uint64_t a, uint64_t b) { return static_cast<uint32_t>(__builtin_clzll(a ^ b)) + 1; }

enum Mode { SHARED, EXCL_BUCKET, EXCL_PATH };

struct Descent {
    CacheInfo *parent = nullptr;
    uint32_t parent_base = 0;
    uint32_t parent_slot = 0;
    CacheInfo *lowest = nullptr;
    uint32_t base = 0;
    uint32_t slot = 0;
    CacheInfo *bucket = nullptr;
};

// A split point of a full bucket: the pair of keys it separates.
struct SplitPair {
    bool possible = false;
    uint64_t lower = 0, upper = 0;
};

}  // namespace

// The index's internal operations; a friend of HashIndex and HashPos.
struct HashIndexOps {
    HashIndex &x;
    explicit HashIndexOps(HashIndex &index) : x(index) {}

    // ---- counters ----
    void add(int32_t *counter, int32_t d) {
        if (x.atomic)
            __atomic_fetch_add(counter, d, __ATOMIC_SEQ_CST);
        else
            *counter += d;
    }

    // ---- page geometry ----
    uint32_t entries_offset(const uint8_t *img) const {
        return is_bucket_page(img) ? HASH_OFF_SLOTS : HASH_OFF_SLOTS + 4u * x.slots_;
    }
    uint32_t capacity(const uint8_t *img) const { return is_bucket_page(img) ? x.bucket_capacity_ : x.area_capacity_; }
    uint8_t *entry(uint8_t *img, uint32_t i) const { return img + entries_offset(img) + i * x.entry_size_; }
    uint64_t key_at(uint8_t *img, uint32_t i) const { return HashIndex::EntryKey(entry(img, i)); }
    uint32_t slot(const uint8_t *img, uint32_t s) const { return le_get32(img, HASH_OFF_SLOTS + 4 * s); }
    void set_slot(uint8_t *img, uint32_t s, uint32_t v) const { le_put32(img, HASH_OFF_SLOTS + 4 * s, v); }
    uint32_t slot_index(uint64_t k, uint32_t base) const {
        return static_cast<uint32_t>((base >= 64 ? 0 : (k << base)) >> (64 - x.bits_));
    }
    uint64_t slot_key(uint64_t k, uint32_t base, uint32_t s) const {
        return top_bits(k, base) | (uint64_t(s) << (64 - base - x.bits_));
    }
    // Length exponent k of the aligned run of equal slots around s.
    uint32_t run_bits(const uint8_t *img, uint32_t s) const {
        uint32_t v = slot(img, s), k = 0;
        while (k + 1 <= x.bits_) {
            uint32_t m = (1u << (k + 1)) - 1;
            if (slot(img, s & ~m) != v || slot(img, s | m) != v) break;
            ++k;
        }
        return k;
    }

    // ---- pages ----
    uint8_t *img(CacheInfo *e) const { return e->image; }
    CacheInfo *get(uint32_t page, bool shared) { return x.pages_->GetPage(page, shared); }
    void release(CacheInfo *e) {
        if (e) x.pages_->Release(e);
    }
    void changed(CacheInfo *e) { x.pages_->NoteChange(e); }

    CacheInfo *new_page(uint8_t kind) {
        CacheInfo *e = x.pages_->NewPage();
        // The temporary file could not give a page (out of space): the index
        // cannot keep its entries, which is fatal rather than a wild write.
        if (!e) err_assertion(1, 104202, "No temporary page for hash index %u", x.id_);
        uint8_t *p = e->image;
        p[PAGE_OFF_USAGE] = PAGE_USAGE_HASH_INDEX;
        set_pflags(p, kind);
        set_pcount(p, 0);
        set_range(p, 0, 0);
        le_put32(p, HASH_OFF_INDEX_ID, x.id_);
        set_pnext(p, 0);
        if (kind & HASH_PAGE_BUCKET)
            add(&x.bucket_pages, 1);
        else
            add(&x.directory_pages, 1);
        changed(e);
        return e;
    }

    // Frees an exclusively latched page: counts, search entries naming it,
    // its index id, then the page itself.
    void free_page(CacheInfo *e) {
        uint8_t *p = e->image;
        if (is_bucket_page(p))
            add(&x.bucket_pages, -1);
        else
            add(&x.directory_pages, -1);
        uint32_t pn = e->page;
        tsk_lock(&x.search_lock_);
        for (LastHashSearch *s = x.searches_.first(); s; s = x.searches_.after(s))
            if (s->page == pn) s->valid = 0;
        tsk_unlock(&x.search_lock_);
        le_put32(p, HASH_OFF_INDEX_ID, 0);
        changed(e);
        x.pages_->FreePage(e);
    }

    // ---- entries within a page ----
    // The first entry whose key is not below k. Keys are hash values spread
    // evenly over the page's range, so the search starts where k's share of
    // the range puts it and gallops from there to a pair of entries around
    // k, then halves between them: about two cache lines of a page read
    // where a plain halving of several hundred entries reads eight or nine.
    // Any spread of keys gives the same answer (a badly placed start costs
    // a few more steps).
    uint32_t lower_bound_key(uint8_t *p, uint64_t k) {
        const uint32_t n = pcount(p);
        uint32_t lo = 0, hi = n;
        const uint64_t low = plow(p), high = phigh(p);
        if (n > 8 && low < high) {
            const uint64_t span = ((high - low) >> 16) + 1;
            const uint64_t at = k <= low ? 0 : k >= high ? span - 1 : (k - low) >> 16;
            // The share in 32-bit arithmetic (a 64-bit division is a library
            // call on i386): span and offset cut to their top 16 bits move
            // the guess by at most a few entries, which the gallop absorbs.
            const uint32_t cut = span >> 16 ? 48u - static_cast<uint32_t>(__builtin_clzll(span)) : 0u;
            uint32_t g = static_cast<uint32_t>(at >> cut) * n / static_cast<uint32_t>(span >> cut);
            if (g >= n) g = n - 1;
            uint32_t step = 1;
            if (key_at(p, g) < k) {
                // Every entry before lo is below k; hi is at or above it.
                lo = g + 1;
                uint32_t probe = lo;
                while (probe < n && key_at(p, probe) < k) {
                    lo = probe + 1;
                    probe = lo + step;
                    step <<= 1;
                }
                hi = probe < n ? probe : n;
            } else {
                // The entry at hi is at or above k; every one before lo below.
                hi = g;
                while (hi > 0) {
                    const uint32_t probe = hi > step ? hi - step : 0;
                    if (key_at(p, probe) < k) {
                        lo = probe + 1;
                        break;
                    }
                    hi = probe;
                    step <<= 1;
                }
            }
        }
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            if (key_at(p, mid) < k)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    uint32_t upper_bound_key(uint8_t *p, uint64_t k) {
        uint32_t lo = 0, hi = pcount(p);
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            if (key_at(p, mid) <= k)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    uint32_t lower_bound_entry(uint8_t *p, const uint8_t *en) {
        uint32_t lo = 0, hi = pcount(p);
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            if (x.Compare(entry(p, mid), en) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    // Moves n entries from the front of src to the end of dst.
    void move_front_to_end(uint8_t *src, uint8_t *dst, uint32_t n) {
        uint32_t es = x.entry_size_, sc = pcount(src), dc = pcount(dst);
        memcpy(entry(dst, dc), entry(src, 0), n * es);
        memmove(entry(src, 0), entry(src, n), (sc - n) * es);
        set_pcount(dst, dc + n);
        set_pcount(src, sc - n);
    }
    // Moves the last entry of src to the front of dst (which has room).
    void move_last_to_front(uint8_t *src, uint8_t *dst) {
        uint32_t es = x.entry_size_, sc = pcount(src), dc = pcount(dst);
        memmove(entry(dst, 1), entry(dst, 0), dc * es);
        memcpy(entry(dst, 0), entry(src, sc - 1), es);
        set_pcount(dst, dc + 1);
        set_pcount(src, sc - 1);
    }
    // The entry area of src (a directory page, in use) moves to dst's area.
    void move_area(uint8_t *src, uint8_t *dst) {
        memcpy(entry(dst, 0), entry(src, 0), pcount(src) * x.entry_size_);
        set_pcount(dst, pcount(src));
        set_range(dst, plow(src), phigh(src));
        set_pflags(dst, pflags(dst) & ~HASH_PAGE_AREA_FREE);
        set_pnext(dst, pnext(src));  // an overflow chain stays with its bucket
        set_pnext(src, 0);
        set_pcount(src, 0);
        set_range(src, 0, 0);
        set_pflags(src, pflags(src) | HASH_PAGE_AREA_FREE);
    }

    // ---- descent ----
    // Descends to the bucket of key k. SHARED: shared latches throughout;
    // EXCL_BUCKET: shared directories, exclusive bucket (false when the
    // bucket is a directory page's own area whose latch could not be made
    // exclusive in place; nothing is held then); EXCL_PATH: exclusive
    // latches, and the lowest directory page and its parent stay latched.
    bool descend(uint64_t k, Mode mode, Descent *d) {
        bool dir_shared = mode != EXCL_PATH;
        CacheInfo *cur = get(x.root_, dir_shared);
        uint32_t base = 0;
        CacheInfo *parent = nullptr;
        uint32_t parent_base = 0, parent_slot = 0;
        uint32_t s = slot_index(k, base);
        for (;;) {
            uint8_t *p = cur->image;
            uint32_t v = slot(p, s);
            if (v & HASH_SLOT_BUCKET) {
                uint32_t pn = slot_page(v);
                d->parent = parent;
                d->parent_base = parent_base;
                d->parent_slot = parent_slot;
                d->lowest = cur;
                d->base = base;
                d->slot = s;
                if (pn == cur->page) {
                    d->bucket = cur;
                    if (mode == EXCL_BUCKET && !tsk_rwlock_try_upgrade(&cur->latch)) {
                        release(cur);
                        return false;
                    }
                } else {
                    d->bucket = get(pn, mode == SHARED);
                }
                if (mode != EXCL_PATH) {
                    if (d->bucket != cur) release(cur);
                    d->lowest = nullptr;
                    d->parent = nullptr;
                }
                return true;
            }
            uint32_t kbits = run_bits(p, s);
            // The child's slot for k is read next: its line comes with the latch.
            uint32_t child_base = base + x.bits_ - kbits, child_slot = slot_index(k, child_base);
            CacheInfo *child = x.pages_->GetPageToRead(slot_page(v), dir_shared, HASH_OFF_SLOTS + 4 * child_slot);
            if (mode == EXCL_PATH) {
                release(parent);
                parent = cur;
                parent_base = base;
                parent_slot = s;
            } else {
                release(cur);
            }
            cur = child;
            base = child_base;
            s = child_slot;
        }
    }
    void release_descent(Descent *d, CacheInfo *keep) {
        if (d->bucket && d->bucket != keep && d->bucket != d->lowest) release(d->bucket);
        if (d->lowest && d->lowest != keep) release(d->lowest);
        if (d->parent && d->parent != keep) release(d->parent);
        *d = Descent();
    }

    // ---- splitting ----
    SplitPair split_pair(uint8_t *b, uint64_t k) {
        SplitPair r;
        uint32_t c = pcount(b);
        uint64_t first = key_at(b, 0), last = key_at(b, c - 1);
        if (pnext(b) != 0 || first == last) {
            if (k < first) {
                r.possible = true;
                r.lower = k;
                r.upper = first;
            } else if (k > last) {
                r.possible = true;
                r.lower = last;
                r.upper = k;
            }
            return r;
        }
        // The boundary between two different keys nearest the middle.
        int32_t i = static_cast<int32_t>(c / 2), j = i - 1;
        for (int32_t t = 0;; ++t) {
            int32_t a = i + t, b2 = j - t;
            if (a >= 1 && a < static_cast<int32_t>(c) && key_at(b, a) != key_at(b, a - 1)) {
                i = a;
                break;
            }
            if (b2 >= 1 && key_at(b, b2) != key_at(b, b2 - 1)) {
                i = b2;
                break;
            }
        }
        r.possible = true;
        r.lower = key_at(b, i - 1);
        r.upper = key_at(b, i);
        return r;
    }

    // Splits bucket b (exclusive; b may be the lowest page's own area) at key
    // boundary at, a slot boundary of the lowest directory page low (base):
    // a new bucket page takes the keys from at up and the slots that led to
    // b from at's slot onward.
    void split_bucket(CacheInfo *low, uint32_t base, CacheInfo *b, uint64_t at, uint64_t k) {
        uint8_t *bp = b->image;
        CacheInfo *n = new_page(HASH_PAGE_BUCKET);
        uint8_t *np = n->image;
        set_range(np, at, phigh(bp));
        set_range(bp, plow(bp), at - kKeyStep);
        uint32_t from = lower_bound_key(bp, at), c = pcount(bp);
        memcpy(entry(np, 0), entry(bp, from), (c - from) * x.entry_size_);
        set_pcount(np, c - from);
        set_pcount(bp, from);
        if (pnext(bp) != 0 && from == 0) {  // the whole run of one key goes, with its chain
            set_pnext(np, pnext(bp));
            set_pnext(bp, 0);
            // A bucket page may hold more than the directory area it came from:
            // every page of a chain but the last stays full.
            compact_after(n);
        }
        uint8_t *lp = low->image;
        uint32_t old = bucket_slot(b->page), now = bucket_slot(n->page);
        for (uint32_t s = slot_index(at, base); s < x.slots_ && slot(lp, s) == old; ++s) set_slot(lp, s, now);
        (void)k;
        changed(b);
        if (low != b) changed(low);
        release(n);
    }

    // Splits the bucket reached from both sides of slot boundary s of the
    // lowest page, when there is one. Answers whether it split.
    bool split_at_boundary(CacheInfo *low, uint32_t base, uint32_t s, uint64_t k) {
        if (s == 0 || s >= x.slots_) return false;
        uint8_t *lp = low->image;
        uint32_t v = slot(lp, s);
        if (v != slot(lp, s - 1) || !(v & HASH_SLOT_BUCKET)) return false;
        uint32_t pn = slot_page(v);
        CacheInfo *b = pn == low->page ? low : get(pn, false);
        split_bucket(low, base, b, slot_key(k, base, s), k);
        if (b != low) release(b);
        return true;
    }

    // The lowest page is shared by a run of its parent: it keeps the half of
    // its slots that holds the key's slot, a new directory page takes the
    // other half, each region resolving one bit more.
    void double_directory(Descent *d, uint64_t k) {
        CacheInfo *par = d->parent, *low = d->lowest;
        uint32_t kbits = x.bits_ - (d->base - d->parent_base);
        uint32_t half = x.slots_ / 2;
        split_at_boundary(low, d->base, half, k);
        uint8_t *lp = low->image;
        for (uint32_t s = 0; s < x.slots_; ++s)
            if (!(slot(lp, s) & HASH_SLOT_BUCKET))
                err_assertion(1, 104201, "shared hash directory page %u has a child directory", low->page);
        bool keep_upper = d->slot >= half;
        CacheInfo *n = new_page(0);
        uint8_t *np = n->image;
        set_pflags(np, HASH_PAGE_AREA_FREE);
        std::vector<uint32_t> old(x.slots_);
        for (uint32_t s = 0; s < x.slots_; ++s) old[s] = slot(lp, s);
        uint32_t moved = keep_upper ? 0 : half, kept = keep_upper ? half : 0;
        uint32_t own = bucket_slot(low->page);
        bool area_moves = false;
        for (uint32_t j = 0; j < half; ++j) {
            uint32_t mv = old[moved + j];
            if (mv == own) {
                mv = bucket_slot(n->page);
                area_moves = true;
            }
            set_slot(np, 2 * j, mv);
            set_slot(np, 2 * j + 1, mv);
            set_slot(lp, 2 * j, old[kept + j]);
            set_slot(lp, 2 * j + 1, old[kept + j]);
        }
        if (area_moves) move_area(lp, np);
        uint8_t *pp = par->image;
        uint32_t run = 1u << kbits, a = d->parent_slot & ~(run - 1);
        uint32_t from = keep_upper ? a : a + run / 2;
        for (uint32_t s = from; s < from + run / 2; ++s) set_slot(pp, s, dir_slot(n->page));
        changed(low);
        changed(par);
        changed(n);
        release(n);
    }

    // The lowest page resolves all its bits: a group of its bucket slots
    // around the upper key's slot gets a child directory page of its own.
    // Answers false when it only split buckets at the group's boundaries.
    bool new_level(Descent *d, uint32_t m, uint64_t upper, uint64_t k) {
        CacheInfo *low = d->lowest;
        uint8_t *lp = low->image;
        uint32_t base = d->base, D = x.bits_;
        uint32_t i = m - (base + D);
        if (i > D) i = D;
        uint32_t su = slot_index(upper, base);
        uint32_t g = 0, gs = 0;
        for (; i <= D; ++i) {
            g = 1u << (D - i);
            gs = su & ~(g - 1);
            bool buckets_only = true;
            for (uint32_t s = gs; s < gs + g; ++s)
                if (!(slot(lp, s) & HASH_SLOT_BUCKET)) buckets_only = false;
            if (buckets_only) break;
        }
        bool split = split_at_boundary(low, base, gs, k);
        split = split_at_boundary(low, base, gs + g, k) || split;
        if (split) return false;
        CacheInfo *n = new_page(0);
        uint8_t *np = n->image;
        set_pflags(np, HASH_PAGE_AREA_FREE);
        uint32_t own = bucket_slot(low->page), region = 1u << i;
        bool area_moves = false;
        for (uint32_t r = 0; r < g; ++r) {
            uint32_t v = slot(lp, gs + r);
            if (v == own) {
                v = bucket_slot(n->page);
                area_moves = true;
            }
            for (uint32_t s = r * region; s < (r + 1) * region; ++s) set_slot(np, s, v);
        }
        if (area_moves) move_area(lp, np);
        for (uint32_t s = gs; s < gs + g; ++s) set_slot(lp, s, dir_slot(n->page));
        changed(low);
        changed(n);
        release(n);
        return true;
    }

    // Leaves pos on the bucket of k latched exclusively with room for n
    // entries, or, when no split can give room, on the full bucket at 0.
    void make_room(HashPos *pos, uint64_t k, uint32_t n) {
        Descent d;
        if (descend(k, EXCL_BUCKET, &d)) {
            uint8_t *b = d.bucket->image;
            if (capacity(b) - pcount(b) >= n) {
                take(pos, d.bucket, true);
                return;
            }
            release(d.bucket);
        }
        for (;;) {
            descend(k, EXCL_PATH, &d);
            CacheInfo *be = d.bucket;
            uint8_t *b = be->image;
            if (capacity(b) - pcount(b) >= n) {
                release_descent(&d, be);
                take(pos, be, true);
                return;
            }
            SplitPair sp = split_pair(b, k);
            if (!sp.possible) {
                release_descent(&d, be);
                take(pos, be, true);
                pos->position = 0;
                return;
            }
            uint32_t m = first_diff_bits(sp.lower, sp.upper);
            if (be != d.lowest) {  // structure changes latch buckets afresh
                release(be);
                d.bucket = nullptr;
            }
            if (d.base + x.bits_ >= m) {
                CacheInfo *b2 = d.bucket ? d.bucket : get(slot_page(slot(d.lowest->image, d.slot)), false);
                uint64_t at = sp.upper & ~((uint64_t(1) << (64 - m)) - 1);
                split_bucket(d.lowest, d.base, b2, at, k);
                if (b2 != d.lowest) release(b2);
            } else if (d.parent && d.base - d.parent_base < x.bits_) {
                double_directory(&d, k);
            } else {
                new_level(&d, m, sp.upper, k);
            }
            d.bucket = nullptr;
            release_descent(&d, nullptr);
        }
    }

    void take(HashPos *pos, CacheInfo *e, bool exclusive) {
        pos->entry = e;
        pos->image = e->image;
        pos->flags = HASH_POS_OWNS_LATCH | (exclusive ? HASH_POS_EXCLUSIVE : 0);
        pos->position = -1;
    }
    // The cursor moves to page e (latched in the cursor's mode), giving up its page.
    void step_to(HashPos *pos, CacheInfo *e) {
        bool ex = (pos->flags & HASH_POS_EXCLUSIVE) != 0;
        release(pos->entry);
        take(pos, e, ex);
    }

    // Positions an exclusive cursor for entry en along the bucket's chain.
    void position_entry(HashPos *pos, const uint8_t *en) {
        uint32_t at = lower_bound_entry(pos->image, en);
        // Only a run of the entry's own key continues on the overflow pages.
        uint64_t k = HashIndex::EntryKey(en);
        while (at == pcount(pos->image) && at > 0 && pnext(pos->image) != 0 && key_at(pos->image, at - 1) == k) {
            step_to(pos, get(pnext(pos->image), false));
            at = lower_bound_entry(pos->image, en);
        }
        pos->position = static_cast<int32_t>(at);
    }

    // The full page q has a successor: makes room in it and moves q's last
    // entry to its front.
    void push_last_forward(CacheInfo *q) {
        CacheInfo *r = get(pnext(q->image), false);
        uint8_t *rp = r->image;
        if (pcount(rp) == capacity(rp)) {
            if (pnext(rp) != 0) {
                push_last_forward(r);
            } else {
                CacheInfo *o = new_overflow(r);
                move_last_to_front(rp, o->image);
                changed(o);
                release(o);
            }
        }
        move_last_to_front(q->image, rp);
        changed(r);
        changed(q);
        release(r);
    }
    CacheInfo *new_overflow(CacheInfo *q) {
        CacheInfo *o = new_page(HASH_PAGE_BUCKET | HASH_PAGE_OVERFLOW);
        uint64_t k = key_at(q->image, pcount(q->image) - 1);
        set_range(o->image, k, k);
        set_pnext(q->image, o->page);
        changed(q);
        return o;
    }

    // Frees the empty overflow pages of the chain of key k's bucket.
    void unlink_empty_overflow(uint64_t k) {
        Descent d;
        if (!descend(k, EXCL_BUCKET, &d)) {
            descend(k, EXCL_PATH, &d);
            CacheInfo *b = d.bucket;
            release_descent(&d, b);
            d.bucket = b;
        }
        CacheInfo *prev = d.bucket;
        while (pnext(prev->image) != 0) {
            CacheInfo *r = get(pnext(prev->image), false);
            if (pcount(r->image) == 0) {
                set_pnext(prev->image, pnext(r->image));
                changed(prev);
                free_page(r);
                continue;
            }
            release(prev);
            prev = r;
        }
        release(prev);
    }

    // Pulls entries forward along the chain after page c (exclusive) while
    // the page before has room; empty overflow pages are unlinked and freed.
    void compact_after(CacheInfo *c) {
        CacheInfo *prev = c;
        while (pnext(prev->image) != 0) {
            uint8_t *pp = prev->image;
            uint32_t room = capacity(pp) - pcount(pp);
            if (room == 0) break;
            CacheInfo *r = get(pnext(pp), false);
            uint8_t *rp = r->image;
            uint32_t n = room < pcount(rp) ? room : pcount(rp);
            move_front_to_end(rp, pp, n);
            changed(prev);
            if (pcount(rp) == 0) {
                set_pnext(pp, pnext(rp));
                free_page(r);
                continue;
            }
            changed(r);
            if (prev != c) release(prev);
            prev = r;
        }
        if (prev != c) release(prev);
    }

    // ---- sweep ----
    void sweep_bucket(CacheInfo *e, void *arg, HashIndexStats *block) {
        uint8_t *p = e->image;
        if (pnext(p) == 0) {
            block->bucket_pages += is_bucket_page(p) ? 1 : 0;
            uint32_t c = pcount(p);
            if (c == 0) return;
            uint32_t kept = x.SweepEntries(entry(p, 0), c, arg);
            if (kept < c) {
                set_pcount(p, kept);
                add(&x.entries, -static_cast<int32_t>(c - kept));
                changed(e);
            }
            block->entries += kept;
            return;
        }
        // A chain is one bucket: its entries are swept as one run in order,
        // then laid out again from the first page, freeing pages left empty.
        std::vector<CacheInfo *> chain{e};
        while (pnext(chain.back()->image) != 0) chain.push_back(get(pnext(chain.back()->image), false));
        std::vector<uint8_t> all;
        uint32_t es = x.entry_size_, total = 0;
        for (CacheInfo *c : chain) {
            uint32_t n = pcount(c->image);
            all.insert(all.end(), entry(c->image, 0), entry(c->image, 0) + n * es);
            total += n;
        }
        uint32_t kept = total ? x.SweepEntries(all.data(), total, arg) : 0;
        if (kept < total) add(&x.entries, -static_cast<int32_t>(total - kept));
        block->entries += kept;
        uint32_t done = 0;
        size_t used = 0;
        for (; used < chain.size(); ++used) {
            uint8_t *cp = chain[used]->image;
            uint32_t n = kept - done < capacity(cp) ? kept - done : capacity(cp);
            if (n == 0 && used > 0) break;
            memcpy(entry(cp, 0), all.data() + done * es, n * es);
            set_pcount(cp, n);
            changed(chain[used]);
            done += n;
        }
        uint8_t *lastp = chain[used - 1]->image;
        set_pnext(lastp, 0);
        for (size_t i = used; i < chain.size(); ++i) free_page(chain[i]);
        for (size_t i = 0; i < used; ++i) {
            if (is_bucket_page(chain[i]->image)) block->bucket_pages += 1;
            if (i > 0) release(chain[i]);
        }
    }

    void sweep_directory(CacheInfo *e, void *arg, HashIndexStats *block) {
        uint8_t *p = e->image;
        block->directory_pages += 1;
        if (!(pflags(p) & HASH_PAGE_AREA_FREE)) sweep_bucket(e, arg, block);
        tsk_rwlock_downgrade(&e->latch);
        for_each_child(e, [&](CacheInfo *c, bool bucket) {
            if (bucket)
                sweep_bucket(c, arg, block);
            else
                sweep_directory(c, arg, block);
            release(c);
        });
    }

    // Calls fn(page latched exclusively, is a bucket) once for every run of
    // slots of directory page e that leads to another page, in slot order.
    template <typename Fn>
    void for_each_child(CacheInfo *e, Fn fn) {
        uint8_t *p = e->image;
        uint32_t own = bucket_slot(e->page);
        for (uint32_t s = 0; s < x.slots_;) {
            uint32_t v = slot(p, s), t = s;
            while (t < x.slots_ && slot(p, t) == v) ++t;
            if (v != own) fn(get(slot_page(v), false), (v & HASH_SLOT_BUCKET) != 0);
            s = t;
        }
    }

    // ---- shrink ----
    // Folds child directories whose every region is one bucket, and merges
    // neighbouring sparse buckets. p is latched exclusively.
    void shrink_directory(CacheInfo *e, uint32_t base) {
        uint8_t *p = e->image;
        uint32_t S = x.slots_;
        for (uint32_t s = 0; s < S;) {
            uint32_t v = slot(p, s);
            if (v & HASH_SLOT_BUCKET) {
                ++s;
                continue;
            }
            uint32_t kbits = run_bits(p, s), run = 1u << kbits;
            uint32_t a = s & ~(run - 1);
            CacheInfo *c = get(slot_page(v), false);
            shrink_directory(c, base + x.bits_ - kbits);
            uint8_t *cp = c->image;
            uint32_t region = S >> kbits;
            bool foldable = (pflags(cp) & HASH_PAGE_AREA_FREE) != 0;
            for (uint32_t r = 0; foldable && r < run; ++r) {
                uint32_t rv = slot(cp, r * region);
                if (!(rv & HASH_SLOT_BUCKET)) foldable = false;
                for (uint32_t q = r * region; foldable && q < (r + 1) * region; ++q)
                    if (slot(cp, q) != rv) foldable = false;
            }
            if (foldable) {
                for (uint32_t r = 0; r < run; ++r) set_slot(p, a + r, slot(cp, r * region));
                changed(e);
                free_page(c);
            } else {
                release(c);
            }
            s = a + run;
        }
        merge_buckets(e);
    }

    void merge_buckets(CacheInfo *e) {
        uint8_t *p = e->image;
        uint32_t S = x.slots_, own = bucket_slot(e->page), half = x.bucket_capacity_ / 2;
        uint32_t s = 0;
        while (s < S) {
            uint32_t va = slot(p, s), ta = s;
            while (ta < S && slot(p, ta) == va) ++ta;
            if (ta >= S) break;
            uint32_t vb = slot(p, ta), tb = ta;
            while (tb < S && slot(p, tb) == vb) ++tb;
            if (!(va & HASH_SLOT_BUCKET) || !(vb & HASH_SLOT_BUCKET)) {
                s = ta;
                continue;
            }
            CacheInfo *a = va == own ? e : get(slot_page(va), false);
            CacheInfo *b = vb == own ? e : get(slot_page(vb), false);
            uint8_t *ap = a->image, *bp = b->image;
            uint32_t total = pcount(ap) + pcount(bp);
            bool merge = pnext(ap) == 0 && pnext(bp) == 0 && total < half && total <= capacity(ap);
            if (merge && a == e && b != e) {
                // Keep the bucket page and give up the directory's own area, so
                // that a directory left with bucket slots only can be folded.
                uint32_t ca = pcount(ap), cb = pcount(bp);
                memmove(entry(bp, ca), entry(bp, 0), cb * x.entry_size_);
                memcpy(entry(bp, 0), entry(ap, 0), ca * x.entry_size_);
                set_pcount(bp, total);
                set_range(bp, plow(ap), phigh(bp));
                for (uint32_t q = s; q < ta; ++q) set_slot(p, q, vb);
                set_pcount(ap, 0);
                set_range(ap, 0, 0);
                set_pflags(ap, pflags(ap) | HASH_PAGE_AREA_FREE);
                changed(e);
                changed(b);
                release(b);
                continue;
            }
            if (merge) {
                memcpy(entry(ap, pcount(ap)), entry(bp, 0), pcount(bp) * x.entry_size_);
                set_pcount(ap, total);
                set_range(ap, plow(ap), phigh(bp));
                for (uint32_t q = ta; q < tb; ++q) set_slot(p, q, va);
                changed(a);
                changed(e);
                if (b == e) {
                    set_pcount(bp, 0);
                    set_range(bp, 0, 0);
                    set_pflags(bp, pflags(bp) | HASH_PAGE_AREA_FREE);
                } else {
                    free_page(b);
                }
                if (a != e) release(a);
                continue;  // the merged bucket may take its next neighbour too
            }
            if (a != e) release(a);
            if (b != e) release(b);
            s = ta;
        }
    }

    // A single bucket page covering every root slot moves back into the root.
    void move_back_into_root(CacheInfo *root) {
        uint8_t *rp = root->image;
        uint32_t v = slot(rp, 0);
        if (!(v & HASH_SLOT_BUCKET) || v == bucket_slot(root->page)) return;
        for (uint32_t s = 1; s < x.slots_; ++s)
            if (slot(rp, s) != v) return;
        CacheInfo *b = get(slot_page(v), false);
        uint8_t *bp = b->image;
        if (pnext(bp) != 0 || pcount(bp) > x.area_capacity_ || !(pflags(rp) & HASH_PAGE_AREA_FREE)) {
            release(b);
            return;
        }
        memcpy(entry(rp, 0), entry(bp, 0), pcount(bp) * x.entry_size_);
        set_pcount(rp, pcount(bp));
        set_range(rp, 0, kMaxKey);
        set_pflags(rp, pflags(rp) & ~HASH_PAGE_AREA_FREE);
        for (uint32_t s = 0; s < x.slots_; ++s) set_slot(rp, s, bucket_slot(root->page));
        changed(root);
        free_page(b);
    }

    // ---- destruction ----
    void free_chain_and_page(CacheInfo *e) {
        uint32_t next = pnext(e->image);
        free_page(e);
        while (next != 0) {
            CacheInfo *o = get(next, false);
            next = pnext(o->image);
            free_page(o);
        }
    }
    void free_tree(CacheInfo *e) {
        for_each_child(e, [&](CacheInfo *c, bool bucket) {
            if (bucket)
                free_chain_and_page(c);
            else
                free_tree(c);
        });
        free_page(e);
    }
};

// ---- HashIndex ----

uint64_t HashIndex::EntryKey(const uint8_t *entry) {
    return (uint64_t(le_get32(entry, 0)) << 32) | (uint64_t(le_get16(entry, 4)) << 16);
}

void HashIndex::SetEntryKey(uint8_t *entry, uint64_t key) {
    le_put32(entry, 0, static_cast<uint32_t>(key >> 32));
    le_put16(entry, 4, static_cast<uint16_t>(key >> 16));
}

HashIndex::HashIndex(HashIndexPages *pages, uint16_t entry_size, bool atomic_stats)
    : pages_(pages), entry_size_(entry_size) {
    atomic = atomic_stats ? 1 : 0;
    uint32_t usable = pages->PageSize() - pages->Trailer() - HASH_OFF_SLOTS;
    bucket_capacity_ = static_cast<uint16_t>(usable / entry_size);
    uint32_t d = 1;
    while ((1u << d) < usable / 4) ++d;
    --d;
    bits_ = static_cast<uint16_t>(d);
    slots_ = static_cast<uint16_t>(1u << d);
    area_capacity_ = static_cast<uint16_t>((usable - 4u * slots_) / entry_size);

    tsk_lock(&g_id_lock);
    uint32_t id = g_next_id;
    if (id != 0xFFFFFFFFu) ++g_next_id;
    tsk_unlock(&g_id_lock);
    if (id == 0xFFFFFFFFu) err_assertion(1, HASH_INDEX_ERR_COUNTER_OVERFLOW, "Internal counter overflow");
    id_ = id;

    HashIndexOps ops(*this);
    CacheInfo *root = ops.new_page(0);
    root_ = root->page;
    uint8_t *p = root->image;
    set_range(p, 0, kMaxKey);
    for (uint32_t s = 0; s < slots_; ++s) ops.set_slot(p, s, bucket_slot(root_));
    ops.changed(root);
    ops.release(root);
}

HashIndex::~HashIndex() {
    if (!pages_->DiscardsAll()) {
        HashIndexOps ops(*this);
        ops.free_tree(ops.get(root_, false));
    }
    tsk_lock(&search_lock_);
    while (LastHashSearch *s = searches_.first()) {
        s->valid = 0;
        s->unlink();
    }
    tsk_unlock(&search_lock_);
}

int HashIndex::Compare(const uint8_t *a, const uint8_t *b) {
    uint64_t ka = EntryKey(a), kb = EntryKey(b);
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

uint32_t HashIndex::SweepEntries(uint8_t *, uint32_t count, void *) { return count; }

int32_t HashIndex::EntryCount() const { return __atomic_load_n(&entries, __ATOMIC_SEQ_CST); }

int32_t HashIndex::PageCount() const {
    return __atomic_load_n(&directory_pages, __ATOMIC_SEQ_CST) + __atomic_load_n(&bucket_pages, __ATOMIC_SEQ_CST);
}

void HashIndex::ForgetSearch(LastHashSearch *search) {
    tsk_lock(&search_lock_);
    search->valid = 0;
    search->unlink();
    tsk_unlock(&search_lock_);
}

void HashIndex::Sweep(void *argument) {
    HashIndexOps ops(*this);
    HashIndexStats block;
    CacheInfo *root = ops.get(root_, false);
    ops.sweep_directory(root, argument, &block);
    ops.release(root);
    Shrink(block);
}

void HashIndex::Shrink(const HashIndexStats &kept) {
    int64_t capacity = int64_t(__atomic_load_n(&directory_pages, __ATOMIC_SEQ_CST)) * area_capacity_ +
                       int64_t(__atomic_load_n(&bucket_pages, __ATOMIC_SEQ_CST)) * bucket_capacity_;
    if (int64_t(kept.entries) * 8 >= capacity || PageCount() <= 1) return;
    HashIndexOps ops(*this);
    CacheInfo *root = ops.get(root_, false);
    ops.shrink_directory(root, 0);
    ops.move_back_into_root(root);
    ops.release(root);
}

// ---- cursors ----

void HashPagePos::Release() {
    if (entry && (flags & HASH_POS_OWNS_LATCH)) index->pages()->Release(entry);
    entry = nullptr;
    image = nullptr;
    flags = 0;
}

bool HashPos::AtEntry() const { return entry && position >= 0 && static_cast<uint32_t>(position) < pcount(image); }

uint8_t *HashPos::Entry() const { return AtEntry() ? HashIndexOps(*index).entry(image, position) : nullptr; }

uint64_t HashPos::EntryKeyAt() const { return HashIndex::EntryKey(Entry()); }

void HashPos::NoteChange() { index->pages()->NoteChange(entry); }

bool HashPos::Find(uint64_t k, bool exclusive) {
    Release();
    key = k;
    HashIndexOps ops(*index);
    Descent d;
    if (!ops.descend(k, exclusive ? EXCL_BUCKET : SHARED, &d)) {
        ops.descend(k, EXCL_PATH, &d);
        CacheInfo *b = d.bucket;
        ops.release_descent(&d, b);
        d.bucket = b;
    }
    ops.take(this, d.bucket, exclusive);
    position = static_cast<int32_t>(ops.lower_bound_key(image, k));
    return AtEntry() && HashIndex::EntryKey(Entry()) == k;
}

bool HashPos::FindEntry(const uint8_t *en) {
    Release();
    key = HashIndex::EntryKey(en);
    HashIndexOps ops(*index);
    ops.make_room(this, key, 1);
    ops.position_entry(this, en);
    return AtEntry() && index->Compare(Entry(), en) == 0;
}

bool HashPos::FindCached(uint64_t k, LastHashSearch *search, int room) {
    Release();
    key = k;
    HashIndexOps ops(*index);
    uint32_t need = room > 0 ? static_cast<uint32_t>(room) : 0;
    if (search->valid && search->low_key <= k && k <= search->high_key) {
        CacheInfo *e = index->pages()->TryResidentPage(search->page);
        if (e) {
            uint8_t *p = e->image;
            uint8_t f = pflags(p);
            bool bucket = (f & HASH_PAGE_BUCKET) ? !(f & HASH_PAGE_OVERFLOW) : !(f & HASH_PAGE_AREA_FREE);
            if (p[PAGE_OFF_USAGE] == PAGE_USAGE_HASH_INDEX && pid(p) == index->index_id() && bucket && plow(p) <= k &&
                k <= phigh(p) && ops.capacity(p) - pcount(p) >= need) {
                ops.take(this, e, true);
                position = static_cast<int32_t>(ops.lower_bound_key(image, k));
                return AtEntry() && HashIndex::EntryKey(Entry()) == k;
            }
            ops.release(e);
        }
    }
    if (need > 0) {
        ops.make_room(this, k, need);
    } else {
        Descent d;
        if (!ops.descend(k, EXCL_BUCKET, &d)) {
            ops.descend(k, EXCL_PATH, &d);
            CacheInfo *b = d.bucket;
            ops.release_descent(&d, b);
            d.bucket = b;
        }
        ops.take(this, d.bucket, true);
    }
    // Filled while the page is latched, so a free of the page that follows
    // finds the entry linked and invalidates it.
    tsk_lock(&index->search_lock_);
    search->low_key = plow(image);
    search->high_key = phigh(image);
    search->page = entry->page;
    search->valid = 1;
    if (search->detached()) index->searches_.append(search);
    tsk_unlock(&index->search_lock_);
    position = static_cast<int32_t>(ops.lower_bound_key(image, k));
    return AtEntry() && HashIndex::EntryKey(Entry()) == k;
}

bool HashPos::Next() {
    if (!entry) return false;
    HashIndexOps ops(*index);
    ++position;
    while (static_cast<uint32_t>(position) >= pcount(image)) {
        uint32_t next = pnext(image);
        if (next == 0) {
            position = static_cast<int32_t>(pcount(image));
            return false;
        }
        ops.step_to(this, ops.get(next, !(flags & HASH_POS_EXCLUSIVE)));
        position = 0;
    }
    return HashIndex::EntryKey(Entry()) == key;
}

bool HashPos::NextInOrder() {
    HashIndexOps ops(*index);
    if (!entry) {
        Find(key);
        if (AtEntry()) return true;
    } else if (Next() || AtEntry()) {
        return true;
    }
    // Past the end of a bucket (and its chain): the next bucket's keys start
    // right above this page's high key.
    for (;;) {
        uint64_t hi = phigh(image);
        if (hi >= kMaxKey) return false;
        Find(hi + kKeyStep);
        if (AtEntry()) return true;
    }
}

bool HashPos::SeekLast() {
    if (!AtEntry() || HashIndex::EntryKey(Entry()) != key) return false;
    HashIndexOps ops(*index);
    for (;;) {
        uint32_t c = pcount(image);
        if (static_cast<uint32_t>(position) + 1 < c) {
            if (ops.key_at(image, position + 1) != key) return true;
            ++position;
            continue;
        }
        uint32_t next = pnext(image);
        if (next == 0) return true;
        // Overflow pages hold the one key of their chain.
        ops.step_to(this, ops.get(next, !(flags & HASH_POS_EXCLUSIVE)));
        position = 0;
    }
}

uint32_t HashPos::Insert(const uint8_t *en) {
    HashIndexOps ops(*index);
    bool sorted = index->KeepSorted() != 0;
    uint64_t k = HashIndex::EntryKey(en);
    // A full page that a split could relieve: the cursor did not come from a
    // room-making find, so make room now rather than chain unequal keys.
    if (!entry || !(flags & HASH_POS_EXCLUSIVE) ||
        (pcount(image) >= ops.capacity(image) && ops.split_pair(image, k).possible))
        FindEntry(en);
    if (pcount(image) >= ops.capacity(image)) {
        // A full bucket of one key: the entry goes along the overflow chain.
        while (pnext(image) != 0 && (!sorted || index->Compare(en, ops.entry(image, pcount(image) - 1)) > 0))
            ops.step_to(this, ops.get(pnext(image), false));
        if (sorted) {  // refuse an equal entry before any page changes
            uint32_t at = ops.lower_bound_entry(image, en);
            if (at < pcount(image) && index->Compare(ops.entry(image, at), en) == 0) {
                position = static_cast<int32_t>(at);
                return HASH_STATUS_EQUAL_EXISTS;
            }
        }
        if (pcount(image) >= ops.capacity(image)) {
            if (pnext(image) != 0) {
                ops.push_last_forward(entry);
            } else {
                CacheInfo *o = ops.new_overflow(entry);
                if (sorted && index->Compare(en, ops.entry(image, pcount(image) - 1)) <= 0) {
                    ops.move_last_to_front(image, o->image);
                    ops.changed(o);
                    ops.release(o);
                } else {
                    ops.step_to(this, o);
                }
            }
        }
    }
    uint32_t at = sorted ? ops.lower_bound_entry(image, en) : ops.upper_bound_key(image, k);
    if (sorted && at < pcount(image) && index->Compare(ops.entry(image, at), en) == 0) {
        position = static_cast<int32_t>(at);
        return HASH_STATUS_EQUAL_EXISTS;
    }
    uint32_t c = pcount(image), es = index->entry_size();
    memmove(ops.entry(image, at + 1), ops.entry(image, at), (c - at) * es);
    memcpy(ops.entry(image, at), en, es);
    set_pcount(image, c + 1);
    ops.add(&index->entries, 1);
    ops.changed(entry);
    position = static_cast<int32_t>(at);
    return HASH_STATUS_INSERTED;
}

void HashPos::Delete() {
    if (!AtEntry()) return;
    HashIndexOps ops(*index);
    uint32_t c = pcount(image), at = static_cast<uint32_t>(position), es = index->entry_size();
    memmove(ops.entry(image, at), ops.entry(image, at + 1), (c - at - 1) * es);
    set_pcount(image, c - 1);
    ops.add(&index->entries, -1);
    ops.changed(entry);
    ops.compact_after(entry);
    if (pcount(image) == 0 && (pflags(image) & HASH_PAGE_OVERFLOW)) {
        // The last page of a chain emptied: unlink it from its predecessor.
        uint64_t k = plow(image);
        Release();
        ops.unlink_empty_overflow(k);
        position = -1;
    }
}
