// Position estimates of a B-link tree (see blink_walk.h): where a key lies
// among the entries, as the fraction of entries before it, from one walk
// down with shared latches that stops one level above the leaves once the
// entry counts multiplied reach 1000.
#include "engine/table/blink_walk.h"

#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/store/page_cache.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_key.h"

// Answers two questions about an index without changing it: roughly where a key falls among the
// entries, and which values its first key column takes, in index order. The estimate goes down
// from the root, while the walker stays on one level, where walker_step supplies entries and
// blink_decode_first_column turns their key bytes back into values. Both latch the next page
// before releasing the current one, and the root before giving up rw. An open walker keeps a page
// latched between calls, so each successful OpenFirstColumnWalker needs a WalkerClose.
double BLink::EstimateFromKey(const an_index_key &key, bool midpoint) {
    lookups++;
    tsk_rwlock_shared(&rw);
    const uint32_t r = root;
    if (r == 0 || !open_flag.load()) {
        tsk_rwlock_release(&rw);
        return 0;
    }
    CacheInfo *e = latch(r, true);
    tsk_rwlock_release(&rw);
    const unsigned levels = blink_level(e->image) + 1u;
    // The position is a mixed-radix number: c is the product of the entry counts and s the rank
    // within it. Entry 3 of 10 in the root, then 50 of 200 below, gives c = 2000, s = 3 * 200 + 50
    // = 650, so 0.325.
    double c = 1, s = 0;
    bool above_leaves = false;
    for (;;) {
        a_blink_hit hit = blink_search(e->image, key, this);
        // A key past the last entry may belong to a right neighbour, so the search goes on there.
        // On the rightmost page the hit stays past the end and is clamped below.
        while (hit.ordinal >= blink_count(e->image) && blink_right(e->image) != 0) {
            CacheInfo *right = latch(blink_right(e->image), true);
            release(e);
            e = right;
            hit = blink_search(e->image, key, this);
        }
        const uint16_t n = blink_count(e->image);
        // The clamp keeps s below c, so a key after every entry still gives a fraction under 1. An
        // empty page makes c zero, which the return turns into 0.
        const uint16_t k = hit.ordinal < n ? hit.ordinal : uint16_t(n - 1);
        c *= n;
        s = s * n + k;
        const unsigned level = blink_level(e->image);
        if (level == 0) break;
        // Trees of one or two levels are read down to the leaf, whatever their counts.
        if (level == 1 && levels >= 3 && c >= BLINK_ESTIMATE_STOP) {
            above_leaves = true;
            break;
        }
        CacheInfo *child = latch(blink_entry_child(blink_entries(e->image) + hit.offset), true);
        release(e);
        e = child;
    }
    release(e);
    // Half an entry is added in whole numbers: 650 of 2000 becomes 1301 of 4000, the middle of the
    // entry where the walk stopped.
    if (above_leaves && midpoint) {
        c *= 2;
        s = 2 * s + 1;
    }
    return c == 0 ? 0 : s / c;
}

// Builds the search key from column values and hands it to EstimateFromKey. An index that does not
// open gives 0, the same answer as a key before all entries.
double BLink::EstimateFromValues(const dfv_Row &values, bool midpoint) {
    if (Open() != BLINK_ST_OK) return 0;
    an_index_key key;
    key.init(ref);
    // One flag: the bound key sorts after the entries equal to its columns
    // and the walk's answer is the midpoint of where it stopped.
    key.build_from_values(values, midpoint);
    return EstimateFromKey(key, midpoint);
}

// ---- the first-column walker ----

namespace {

// Key bytes are stored most significant first: 01 02 gives 0x0102, 258.
uint64_t be_bytes(const uint8_t *p, unsigned width) {
    uint64_t x = 0;
    for (unsigned i = 0; i < width; i++) x = x << 8 | p[i];
    return x;
}

// The key body bytes of a fixed-width class, 0 for the variable one.
unsigned fixed_width(int storage_class) {
    switch (storage_class) {
    case 1:
    case 2:
        return 1;
    case 3:
    case 4:
        return 2;
    case 5:
    case 6:
    case 10:
    case 17:
        return 4;
    case 7:
    case 8:
    case 11:
    case 16:
    case 18:
        return 8;
    default:
        return 0;
    }
}

// Of the classes accepted here only 9, the decimal, has no fixed width, so the decoder can treat
// width 0 as a decimal.
bool walked_class(int c) { return (c >= 1 && c <= 11) || (c >= 16 && c <= 18); }

// Undoes the encoding that makes floats sort as plain bytes: positives have the sign bit set,
// negatives have every bit complemented. For width 4, BF800000 gives 3F800000 (1.0) and 407FFFFF
// gives BF800000 (-1.0).
uint64_t float_bits(uint64_t x, unsigned width) {
    const uint64_t sign = uint64_t(1) << (8 * width - 1);
    const uint64_t mask = width == 8 ? ~uint64_t(0) : 0xFFFFFFFFu;
    return (x & sign) ? (x & ~sign) : (~x & mask);
}

}  // namespace

bool blink_decode_first_column(const uint8_t *key, unsigned length, int domain, uint16_t prec_scale,
                               const void *heap_anchor, a_value *out) {
    const int c = val_class_of_domain(domain);
    if (!walked_class(c) || length == 0) return false;
    // A descending column has every byte complemented, the header too.
    const bool flip = key[0] != KEY_HEADER_NULL && key[0] != KEY_HEADER_VALUE;
    const uint8_t x = flip ? 0xFF : 0x00;
    const uint8_t header = uint8_t(key[0] ^ x);
    if (header == KEY_HEADER_NULL) {
        val_set_data(*out, 0, 0, domain, true);
        return true;
    }
    if (header != KEY_HEADER_VALUE) return false;
    uint8_t body[KEY_MAX];
    const unsigned room = length - 1;
    // From here on the body reads as if the column were ascending.
    for (unsigned i = 0; i < room; i++) body[i] = uint8_t(key[1 + i] ^ x);
    const unsigned width = fixed_width(c);
    if (width != 0) {
        if (room < width) return false;
        const uint64_t v = be_bytes(body, width);
        uint32_t w0 = 0, w1 = 0;
        switch (c) {
        case 1:
        case 2:
        case 4:
        case 6:
        case 17:
            w0 = uint32_t(v);
            break;
        case 3:
            // Signed integers are stored with an offset so that negatives sort first. 0x7FFF plus
            // 0x8000 is 0xFFFF, which the int16_t step widens to -1; 0x8005 wraps round to 5.
            w0 = uint32_t(int32_t(int16_t(uint16_t(v + 0x8000u))));
            break;
        case 5:
            w0 = uint32_t(v) + 0x80000000u;
            break;
        case 7:
        case 8: {
            // Flipping the top bit is the 64-bit form of the same offset; the unsigned class 8 has
            // none to remove.
            const uint64_t u = c == 7 ? v ^ (uint64_t(1) << 63) : v;
            w0 = uint32_t(u);
            w1 = uint32_t(u >> 32);
            break;
        }
        case 10:
            w0 = uint32_t(float_bits(v, 4));
            break;
        case 11: {
            const uint64_t u = float_bits(v, 8);
            w0 = uint32_t(u);
            w1 = uint32_t(u >> 32);
            break;
        }
        default:  // 16, 18: the date word first
            w0 = uint32_t(v >> 32);
            w1 = uint32_t(v);
            break;
        }
        val_set_data(*out, w0, w1, domain, false);
        return true;
    }
    // A decimal: the exponent byte, base-100 digits from the most
    // significant, the terminator (all complemented for a negative value).
    if (room < 2) return false;
    // The top bit of the exponent byte marks a value that is not negative. m is both the mask that
    // undoes the complement and the terminator to look for, 0x00 or 0xFF.
    const uint8_t m = (body[0] & 0x80) ? 0x00 : 0xFF;
    unsigned n = 0;
    while (1 + n < room && body[1 + n] != m) n++;
    if (1 + n >= room) return false;  // cut before its terminator
    a_numeric_buffer *b = eval_new_numeric_buffer(heap_anchor, int(n + 2));
    b->payload[0] = uint8_t(n);
    // The key's exponent counts from the most significant digit and the buffer's from the least,
    // hence the subtraction of n. For body C2 81 97 00, n is 2 and this byte becomes 0x40 with the
    // sign bit, 0xC0.
    b->payload[1] = n == 0 ? 0x80 : uint8_t(((((body[0] ^ m) & 0x7F) - n) & 0x7F) | (m == 0x00 ? 0x80 : 0x00));
    // The buffer keeps its digits least significant first, so they are reversed: the body above
    // stores 23 and then 1.
    for (unsigned i = 0; i < n; i++) b->payload[1 + n - i] = uint8_t((body[1 + i] ^ m) & 0x7F);
    val_set_buffer(*out, b, domain, prec_scale);
    return true;
}

namespace {

// Interior pages count all entries but the end sentinel; leaves count only data entries not marked
// deleted.
bool entry_walked(const a_first_column_walker &w, uint8_t flags, const a_blink_key &k) {
    if (k.length == BLINK_END_KEY_LENGTH && k.bytes[0] == BLINK_END_KEY[0]) return false;
    if (!w.on_leaves) return true;
    return (flags & BLINK_ENTRY_DATA) && !(flags & BLINK_ENTRY_DELETED);
}

// The next walked entry, over the right links; false at the end.
bool walker_step(a_first_column_walker &w) {
    for (;;) {
        while (w.walk->next()) {
            // Skipped entries are counted down too, so remaining is an upper limit on the values
            // still to come from this page.
            if (w.remaining > 0) w.remaining--;
            if (!entry_walked(w, w.walk->flags(), w.walk->key())) continue;
            // A page made by a split starts with its low key, the last key
            // of its left neighbour: counted there already.
            if (!w.on_leaves && w.walk->ordinal() == 0 && !(w.entry->image[BLINK_OFF_BITS] & BLINK_LEFTMOST))
                continue;
            w.key = w.walk->key();
            return true;
        }
        const uint32_t right = blink_right(w.entry->image);
        if (right == 0) return false;
        CacheInfo *next = w.tree->LatchForWalk(right);
        w.tree->ReleaseForWalk(w.entry);
        w.entry = next;
        delete w.walk;
        // The entry walk reads one page image, so each new page needs its own.
        w.walk = new BLinkEntryWalk(w.entry->image);
        w.remaining = blink_count(w.entry->image);
    }
}

// Whether the value lies inside the bounds (a missing bound holds
// everything on its side).
bool inside(const a_value &v, const a_value *lower, const a_value *upper) {
    // Both bounds are inclusive, and a comparison that gives neither less nor greater also counts
    // as inside.
    if (lower != nullptr && val_compare(v, *lower) == VAL_LESS) return false;
    if (upper != nullptr && val_compare(v, *upper) == VAL_GREATER) return false;
    return true;
}

}  // namespace

CacheInfo *BLink::LatchForWalk(uint32_t index) { return latch(index, true); }
void BLink::ReleaseForWalk(CacheInfo *entry) { release(entry); }

a_first_column_walker *BLink::OpenFirstColumnWalker(an_index_ref *index_ref, uint32_t sample, const a_value *lower,
                                                    const a_value *upper) {
    // A null index_ref means the tree's own index. On success the walker already stands on the
    // first value in range: read it with WalkerCurrent, then go on with WalkerNext. Null means an
    // unsupported column, a tree that did not open, or no value in range.
    an_index_ref *r = index_ref != nullptr ? index_ref : ref;
    a_column_def *column = r != nullptr ? cat_index_column(r, 0) : nullptr;
    if (column == nullptr || !walked_class(val_class_of_domain(int(column->domain_code())))) return nullptr;
    if (Open() != BLINK_ST_OK) return nullptr;
    auto *w = new a_first_column_walker;
    w->ref = r;
    w->tree = this;
    w->domain = int(column->domain_code());
    // Precision goes in the low byte and scale in the high one: precision 10 and scale 2 give 522.
    w->prec_scale = uint16_t(column->domain.precision | column->domain.scale << 8);
    w->ascending = cat_index_column_ascending(r, 0);

    tsk_rwlock_shared(&rw);
    CacheInfo *e = latch(root, true);
    tsk_rwlock_release(&rw);
    a_value first;
    val_init(first);
    if (blink_count(e->image) < sample && !blink_is_leaf(e->image)) {
        // The level below: from the root's first child, the page the range
        // starts on is the last whose first value lies before the range.
        const a_value *bound = w->ascending ? lower : upper;
        CacheInfo *page = latch(blink_entry_child(blink_entries(e->image)), true);
        release(e);
        e = page;
        while (bound != nullptr && blink_right(e->image) != 0) {
            CacheInfo *next = latch(blink_right(e->image), true);
            BLinkEntryWalk probe(next->image);
            bool before_range = false;
            if (probe.next() && blink_decode_first_column(probe.key().bytes, probe.key().length, w->domain,
                                                          w->prec_scale, nullptr, &first)) {
                const int order = val_compare(first, *bound);
                before_range = w->ascending ? order == VAL_LESS : order == VAL_GREATER;
                val_release(first);
            }
            // A first value equal to the bound also stops here, because equal values may begin on
            // the page before. An undecodable first entry stops the search as well, so no page is
            // passed on a guess.
            if (!before_range) {
                release(next);
                break;
            }
            // The whole page count is added, without the filtering of entry_walked. Passing pages
            // of 120 and 130 entries and then 7 single entries below leaves before at 257.
            w->before += blink_count(e->image);
            release(e);
            e = next;
        }
    }
    w->entry = e;
    w->on_leaves = blink_is_leaf(e->image);
    w->walk = new BLinkEntryWalk(e->image);
    w->remaining = blink_count(e->image);
    for (;;) {
        if (!walker_step(*w)) {
            // The last page is still latched here, so the walker has to be closed, not just
            // deleted.
            WalkerClose(w);
            return nullptr;
        }
        if (!blink_decode_first_column(w->key.bytes, w->key.length, w->domain, w->prec_scale, nullptr, &first)) {
            w->before++;
            continue;
        }
        const bool in = inside(first, lower, upper);
        val_release(first);
        if (in) return w;
        w->before++;
    }
}

// Moves to the next entry that decodes and returns 0 at the end of the level. The bounds given at
// opening are not kept, so the caller must notice when the values leave the range.
int BLink::WalkerNext(a_first_column_walker *w, a_value *out) {
    for (;;) {
        if (!walker_step(*w)) return 0;
        if (blink_decode_first_column(w->key.bytes, w->key.length, w->domain, w->prec_scale, nullptr, out)) return 1;
    }
}

void BLink::WalkerCurrent(a_first_column_walker *w, a_value *out) {
    // Decodes the current key again without moving; a key that cannot be decoded reads as NULL.
    if (!blink_decode_first_column(w->key.bytes, w->key.length, w->domain, w->prec_scale, nullptr, out))
        val_set_data(*out, 0, 0, w->domain, true);
}

// Accepts null. The page latch is released here, so the walker must be closed even after
// WalkerNext has returned 0.
void BLink::WalkerClose(a_first_column_walker *w) {
    if (w == nullptr) return;
    if (w->entry != nullptr) release(w->entry);
    delete w->walk;
    delete w;
}
