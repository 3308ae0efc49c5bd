// Page-level operations of the B-link tree (see blink_page.h). Prefix
// compression is repaired locally: an insert rewrites only the entry that
// follows it, a split copies the entries after the split point unchanged
// behind a boundary entry that holds the full key they were compressed
// against.
#include "engine/table/blink_page.h"

#include <string.h>

#include <initializer_list>

// Searches, changes and measures B-link page images in place. Entries lie back to back, each as
// flags, shared prefix length, suffix length, suffix bytes and, above the leaves, a four-byte
// child, so a key can only be rebuilt from the entries before it. A search yields a position with
// the full keys before and at it; the insert functions need exactly these to compress the new
// entry and its follower. Whatever moves entries must also bring the used bytes, count, fill class
// and hints into line, because later searches start from the hints.
const uint8_t BLINK_END_KEY[BLINK_END_KEY_LENGTH] = {BLINK_MARK_END, KEY_ROWID_DATA, 0, 0, 0, 0, 0, 0};

namespace {

unsigned common_prefix(const uint8_t *a, unsigned na, const uint8_t *b, unsigned nb) {
    const unsigned n = na < nb ? na : nb;
    unsigned i = 0;
    while (i < n && a[i] == b[i]) i++;
    return i;
}

// Pairs are numbered from 1 and grow down from the hint top, four bytes each: the ordinal, then
// the offset. Pair 3 lies 12 bytes below the top. The pieces grow up towards them from the entry
// limit.
uint8_t *pair_at(uint8_t *image, unsigned k) { return image + BLINK_ENTRIES + page_get16(image, BLINK_OFF_HINT_TOP) - 4 * k; }
const uint8_t *pair_at(const uint8_t *image, unsigned k) {
    return image + BLINK_ENTRIES + page_get16(image, BLINK_OFF_HINT_TOP) - 4 * k;
}
const uint8_t *pieces_of(const uint8_t *image) { return image + BLINK_ENTRIES + blink_limit(image); }

// The columns of a key agree and only the row-id parts differ (or nothing).
bool columns_equal_bytes(const an_index_key &key, const a_blink_key &e, unsigned matched) {
    // With different lengths the row-id parts do not line up, so the matched byte count could not
    // tell where the columns end.
    if (key.length != e.length || key.length < KEY_ROWID_BYTES) return false;
    return matched >= unsigned(key.length - KEY_ROWID_BYTES);
}

// The key against a stored entry when a long key takes part: the column
// bytes, then the values of both rows, then the row-id parts.
int compare_with_values(const an_index_key &key, const a_blink_key &e, BLinkValueSource *source, unsigned *matched,
                        bool *columns_equal) {
    // The stored entry is turned into a search key of its own so that both sides can go through
    // the same comparison.
    an_index_key ek;
    ek.init(key.ref);
    ek.flags = e.flags & (BLINK_ENTRY_LONG | BLINK_ENTRY_DATA | BLINK_ENTRY_HAS_NULL);
    ek.length = e.length;
    memcpy(ek.bytes, e.bytes, e.length);
    // Only a long entry whose stored bytes fill KEY_MAX has its values fetched; the others are
    // compared by what the page holds.
    if (source && (ek.flags & BLINK_ENTRY_LONG) && e.length == KEY_MAX) source->EntryValues(e.bytes, e.length, ek);
    const int c = index_key_compare(key, ek, matched);
    *matched = common_prefix(key.bytes, key.length, e.bytes, e.length);
    const unsigned ca = key.column_bytes(), cb = ek.column_bytes();
    bool same = ca == cb && memcmp(key.bytes, e.bytes, ca) == 0;
    // Equal bytes do not settle a long key, so the values decide when both sides have them. If one
    // side has none, equal bytes count as equal columns.
    if (same && (key.is_long() || ek.is_long()) && (key.values || key.decoded) && (ek.values || ek.decoded))
        same = index_key_compare_values(key, ek) == 0;
    *columns_equal = same;
    return c;
}

void set_fill_class(uint8_t *image) {
    // Only the fill bits change; the other bits of this byte, such as leftmost and split pending,
    // must survive.
    image[BLINK_OFF_BITS] = uint8_t((image[BLINK_OFF_BITS] & ~BLINK_FILL_MASK) | blink_fill_class(image));
}

}  // namespace

void blink_format_page(uint8_t *image, uint32_t page_size, uint8_t level, uint32_t table_id, uint32_t index_id,
                       bool encrypted) {
    // The bytes up to and including the usage byte and the page trailer are left out of the wipe.
    // The fields below are written after it so that they are not cleared again.
    memset(image + PAGE_OFF_USAGE + 1, 0, page_size - PAGE_OFF_USAGE - 1 - PAGE_TRAILER_SIZE);
    image[PAGE_OFF_USAGE] = PAGE_USAGE_INDEX;
    if (encrypted)
        image[PAGE_OFF_FLAGS] |= BLINK_PAGE_ENCRYPTED;
    else
        image[PAGE_OFF_FLAGS] &= uint8_t(~BLINK_PAGE_ENCRYPTED);
    image[BLINK_OFF_LEVEL] = level;
    page_put32(image, BLINK_OFF_TABLE, table_id);
    page_put32(image, BLINK_OFF_INDEX, index_id);
    page_put16(image, BLINK_OFF_LIMIT, blink_entry_limit(page_size));
    page_put16(image, BLINK_OFF_HINT_TOP, blink_hint_top(page_size));
}

// Stores the key whole, with prefix 0, behind the last entry. The caller answers for room and key
// order; hints and change count stay as they are. A 12-byte key takes 15 bytes on a leaf and 19
// above it.
void blink_append_full(uint8_t *image, const uint8_t *key, unsigned length, uint8_t flags, uint32_t child) {
    const uint16_t used = blink_used(image);
    uint8_t *e = blink_entries(image) + used;
    e[0] = flags;
    e[1] = 0;
    e[2] = uint8_t(length);
    memcpy(e + 3, key, length);
    const bool leaf = blink_is_leaf(image);
    if (!leaf) page_put32(e, 3 + length, child);
    page_put16(image, BLINK_OFF_USED, uint16_t(used + blink_entry_size(e, leaf)));
    page_put16(image, BLINK_OFF_COUNT, uint16_t(blink_count(image) + 1));
    set_fill_class(image);
}

// ---- walking ----

BLinkEntryWalk::BLinkEntryWalk(const uint8_t *image)
    : image_(image), count_(blink_count(image)), leaf_(blink_is_leaf(image)) {}

// Rebuilds the key in one buffer: the first p bytes are still there from the entry before, and
// only the suffix is copied over the rest. After "abcd", an entry with prefix 2 and suffix "x"
// gives "abx". Entries therefore cannot be skipped, and a caller that needs a key past the next
// step must copy it.
bool BLinkEntryWalk::next() {
    const uint16_t ord = uint16_t(ordinal_ + 1);
    // At the end nothing is touched, so the walk still shows the last entry.
    if (ord >= count_) return false;
    ordinal_ = ord;
    offset_ = next_offset_;
    entry_ = blink_entries(image_) + offset_;
    const unsigned p = entry_[1], s = entry_[2];
    memcpy(key_.bytes + p, entry_ + 3, s);
    key_.length = uint16_t(p + s);
    key_.flags = entry_[0];
    next_offset_ = uint16_t(offset_ + blink_entry_size(entry_, leaf_));
    return true;
}

// ---- search ----

a_blink_hit blink_search(const uint8_t *image, const an_index_key &key, BLinkValueSource *source, a_blink_key *prev_out,
                         a_blink_key *here_out) {
    // Finds the first entry not less than the key. Invariant of both phases: the key is greater
    // than cur, the entry before (ordinal, offset), and shares its first m bytes.
    a_blink_hit hit;
    const uint16_t count = blink_count(image);
    const bool leaf = blink_is_leaf(image);
    const uint8_t *area = blink_entries(image);
    a_blink_key cur;  // the full key of the entry before the one looked at
    unsigned m = 0;   // bytes the key shares with cur
    uint16_t ordinal = 0, offset = 0;
    bool prev_long = false;

    // Hint phase: the pieces hold the keys of the entries before each hint's
    // start, rebuilt piece by piece from the earlier ones.
    const unsigned hints = image[BLINK_OFF_HINTS];
    // Hints compare plain bytes, while long keys are ordered by their values, so a long key walks
    // from the first entry.
    if (hints > 0 && !key.is_long()) {
        const uint8_t *piece = pieces_of(image);
        a_blink_key k;
        for (unsigned h = 1; h <= hints; h++) {
            // q bytes are taken over from the previous piece's key and n bytes follow here, so k
            // has to be rebuilt through every piece up to the one in question.
            const unsigned q = piece[0], n = piece[1];
            const uint8_t *b = piece + 2;
            memcpy(k.bytes + q, b, n);
            k.length = uint16_t(q + n);
            bool pass;
            unsigned matched = m;
            // The piece's key agrees with the earlier one beyond the byte where the search key was
            // already greater, so it is less too and m stays. With q <= m the first q bytes are
            // known to match, and comparing starts at q.
            if (q > m) {
                pass = true;
            } else {
                unsigned i = 0;
                while (i < n && q + i < key.length && b[i] == key.bytes[q + i]) i++;
                matched = q + i;
                if (i < n && q + i < key.length)
                    pass = b[i] < key.bytes[q + i];
                else
                    pass = i == n && q + i < key.length;  // the piece's key is a prefix of the key
            }
            // Keys ascend, so no later piece can pass either; the linear phase starts from the
            // last hint that did.
            if (!pass) break;
            m = matched;
            const uint8_t *pair = pair_at(image, h);
            // The hint's entry is compressed against the piece's key, so cur must take that key
            // along with the position or the next suffix would be decoded onto wrong bytes.
            ordinal = page_get16(pair, 0);
            offset = page_get16(pair, 2);
            memcpy(cur.bytes, k.bytes, k.length);
            cur.length = k.length;
            piece += 2 + n;
        }
    }

    // Linear phase.
    while (ordinal < count) {
        const uint8_t *e = area + offset;
        const unsigned p = e[1], s = e[2];
        const bool is_long = (e[0] & BLINK_ENTRY_LONG) != 0;
        int c = 1;  // the key against the entry
        unsigned matched = m;
        bool columns_equal = false;
        // The shortcut by prefix lengths holds only while byte order is key order. An entry right
        // after a long one is compared in full too, since m then says nothing about which side is
        // greater.
        if (!key.is_long() && !is_long && !prev_long) {
            // p > m: the entry shares more with the previous one than the
            // key does, so it is still less; p < m: it is greater.
            if (p < m) {
                // The entry leaves the previous key at byte p, where the search key still agrees
                // with it. Key "abcd" after "abca" has m = 3; an entry "ax" with p = 1 is greater,
                // and the key shares 1 byte with it.
                c = -1;
                matched = p;
            } else if (p == m) {
                unsigned i = 0;
                while (i < s && m + i < key.length && e[3 + i] == key.bytes[m + i]) i++;
                // If the entry's bytes run out first, the key is greater when it has more and
                // equal when it has not. If the key runs out first it is a prefix of the entry and
                // sorts before it.
                matched = m + i;
                if (i < s && m + i < key.length)
                    c = key.bytes[m + i] < e[3 + i] ? -1 : 1;
                else if (i == s)
                    c = m + i < key.length ? 1 : 0;
                else
                    c = -1;
            }
            // Has to come before the suffix is copied in, which overwrites the previous key.
            if (c <= 0 && prev_out) *prev_out = cur;
            memcpy(cur.bytes + p, e + 3, s);
            cur.length = uint16_t(p + s);
            cur.flags = e[0];
            if (c <= 0) columns_equal = c == 0 || columns_equal_bytes(key, cur, matched);
        } else {
            // Taken on each round here, because the comparison needs cur to hold this entry's full
            // key and the previous one is gone by the time the result is known.
            if (prev_out) *prev_out = cur;
            memcpy(cur.bytes + p, e + 3, s);
            cur.length = uint16_t(p + s);
            cur.flags = e[0];
            c = compare_with_values(key, cur, source, &matched, &columns_equal);
        }
        if (c <= 0) {
            hit.ordinal = ordinal;
            hit.offset = offset;
            hit.matched = uint16_t(matched);
            hit.state = c == 0 ? uint8_t(KEY_POS_EQUAL | KEY_POS_COLUMNS_EQUAL)
                               : uint8_t(KEY_POS_BEFORE | (columns_equal ? KEY_POS_COLUMNS_EQUAL : 0));
            if (here_out) *here_out = cur;
            return hit;
        }
        m = matched;
        prev_long = is_long;
        offset = uint16_t(offset + blink_entry_size(e, leaf));
        ordinal++;
    }
    // Every entry is less: cur is the page's last key and the offset equals the used bytes.
    // here_out stays unset; the insert functions recognise this case by the offset and do not look
    // at a following entry.
    if (prev_out) *prev_out = cur;
    hit.ordinal = count;
    hit.offset = offset;
    hit.matched = uint16_t(m);
    hit.state = KEY_POS_AFTER;
    return hit;
}

// ---- insert ----

unsigned blink_insert_space(const uint8_t *image, const a_blink_hit &hit, const uint8_t *key, unsigned length,
                            const a_blink_key &prev, const a_blink_key *here) {
    const bool leaf = blink_is_leaf(image);
    const unsigned p = common_prefix(key, length, prev.bytes, prev.length);
    // g is what the follower's suffix loses. On a leaf with "abc" and "abfg" (prefix 2), inserting
    // "abfa" needs 3 + 2 bytes, while "abfg" now shares 3 bytes and shrinks by 1, so the page
    // grows by 4.
    int g = 0;
    if (here && hit.offset < blink_used(image)) {
        // The following entry is compressed against the new one: by the
        // bytes they share (fewer than before when long keys are ordered by
        // their values rather than their bytes).
        const int pf = blink_entries(image)[hit.offset + 1];
        const int l = int(common_prefix(key, length, here->bytes, here->length));
        g = l - pf;
    }
    return unsigned(int((length - p) + 3 + (leaf ? 0 : 4)) - g);
}

// Position, prev and here must come from a search for this key on the unchanged page, and the
// caller must have found room for what blink_insert_space answers; the hint pieces begin right
// behind the limit. Returns the same number, the bytes the page grew by.
unsigned blink_insert_at(uint8_t *image, const a_blink_hit &hit, const uint8_t *key, unsigned length, uint8_t flags,
                         uint32_t child, const a_blink_key &prev, const a_blink_key *here) {
    const bool leaf = blink_is_leaf(image);
    uint8_t *area = blink_entries(image);
    const uint16_t used = blink_used(image);
    const uint16_t o = hit.offset;
    const unsigned p = common_prefix(key, length, prev.bytes, prev.length);
    const unsigned ne = (length - p) + 3 + (leaf ? 0 : 4);
    int g = 0;
    // Built aside, because the follower it will overwrite is still read for its flags, prefix and
    // child.
    uint8_t entry[KEY_MAX + 8];
    entry[0] = flags;
    entry[1] = uint8_t(p);
    entry[2] = uint8_t(length - p);
    memcpy(entry + 3, key + p, length - p);
    if (here && o < used) {
        uint8_t *f = area + o;
        const uint8_t ff = f[0], pf = f[1], sf = f[2];
        const unsigned old_size = blink_entry_size(f, leaf);
        const unsigned l = common_prefix(key, length, here->bytes, here->length);
        g = int(l) - int(pf);
        uint8_t follow[KEY_MAX + 8];
        follow[0] = ff;
        follow[1] = uint8_t(l);
        follow[2] = uint8_t(here->length - l);
        memcpy(follow + 3, here->bytes + l, here->length - l);
        unsigned new_size = 3 + (here->length - l);
        if (!leaf) {
            // The new separator routes to the following entry's old child;
            // the following entry now routes to the new child.
            page_put32(entry, 3 + (length - p), page_get32(f, 3 + sf));
            // Entries here carry the high key of their child. If C routes to page 5 and 5 splits
            // at B into 5 and 9, B takes 5 and C takes 9.
            page_put32(follow, new_size, child);
            new_size += 4;
        }
        // The tail moves first, as the two rewritten entries may cover its old place. Its bytes
        // stay valid: the follower's full key is unchanged, and that is what the next entry is
        // compressed against.
        memmove(area + o + ne + new_size, area + o + old_size, used - (o + old_size));
        memcpy(area + o + ne, follow, new_size);
    } else if (!leaf) {
        page_put32(entry, 3 + (length - p), child);
    }
    memcpy(area + o, entry, ne);
    const unsigned d = unsigned(int(ne) - g);
    page_put16(image, BLINK_OFF_USED, uint16_t(used + d));
    const uint16_t count = uint16_t(blink_count(image) + 1);
    page_put16(image, BLINK_OFF_COUNT, count);
    page_put16(image, BLINK_OFF_CHANGES, uint16_t(page_get16(image, BLINK_OFF_CHANGES) + 1));

    // Hints after the insert point move with their entries; uneven gaps (or
    // none yet) make them rebuilt.
    const unsigned hints = image[BLINK_OFF_HINTS];
    bool rebuild = hints == 0;
    if (hints > 0) {
        unsigned prev_ord = 0, smallest = 0xFFFF, largest = 0;
        for (unsigned k = 1; k <= hints; k++) {
            uint8_t *pair = pair_at(image, k);
            uint16_t ord = page_get16(pair, 0);
            // A hint at the insert ordinal itself stays: it now starts at the new entry, and its
            // piece is still the key before that. After an insert at 20, a hint at 20 stays and
            // one at 30 becomes 31.
            if (ord > hit.ordinal) {
                ord = uint16_t(ord + 1);
                page_put16(pair, 0, ord);
                page_put16(pair, 2, uint16_t(page_get16(pair, 2) + d));
            }
            const unsigned gap = ord - prev_ord;
            if (gap < smallest) smallest = gap;
            if (gap > largest) largest = gap;
            prev_ord = ord;
        }
        // The stretch behind the last hint counts as a gap too. Gaps of 10, 10 and 20 are kept;
        // 10, 10 and 21 cause a rebuild.
        const unsigned last = count - prev_ord;
        if (last < smallest) smallest = last;
        if (last > largest) largest = last;
        rebuild = 2 * smallest < largest;
    }
    if (rebuild) blink_rebuild_hints(image);
    set_fill_class(image);
    return d;
}

// Gives one entry a new key, keeping its flags and child, and recompresses the entry after it. The
// new key must still sort between its neighbours, which is not checked here. A missing ordinal or
// too little room answers false with the page unchanged.
bool blink_replace_key(uint8_t *image, uint16_t ordinal, const uint8_t *key, unsigned length) {
    const bool leaf = blink_is_leaf(image);
    uint8_t *area = blink_entries(image);
    const uint16_t used = blink_used(image);
    a_blink_key prev, next;
    uint16_t offset = 0, span_end = 0;
    uint8_t flags = 0, next_flags = 0;
    uint32_t child = 0, next_child = 0;
    bool found = false, has_next = false;
    BLinkEntryWalk w(image);
    while (w.next()) {
        if (w.ordinal() + 1 == ordinal) prev = w.key();
        if (w.ordinal() == ordinal) {
            found = true;
            offset = w.offset();
            flags = w.flags();
            if (!leaf) child = w.child();
            span_end = uint16_t(w.offset() + blink_entry_size(w.entry(), leaf));
        } else if (found) {
            has_next = true;
            next = w.key();
            next_flags = w.flags();
            if (!leaf) next_child = w.child();
            span_end = uint16_t(w.offset() + blink_entry_size(w.entry(), leaf));
            break;
        }
    }
    if (!found) return false;
    // Holds the replaced entry and its follower, so the page is not written before the room is
    // known.
    uint8_t out[2 * (KEY_MAX + 8)];
    unsigned n = 0;
    const unsigned p = ordinal == 0 ? 0 : common_prefix(prev.bytes, prev.length, key, length);
    out[n++] = flags;
    out[n++] = uint8_t(p);
    out[n++] = uint8_t(length - p);
    memcpy(out + n, key + p, length - p);
    n += length - p;
    if (!leaf) {
        page_put32(out + n, 0, child);
        n += 4;
    }
    // The follower's prefix counted bytes of the old key; left alone it would decode with bytes of
    // the new one. Entries behind it depend only on its full key, which stays.
    if (has_next) {
        const unsigned pn = common_prefix(key, length, next.bytes, next.length);
        out[n++] = next_flags;
        out[n++] = uint8_t(pn);
        out[n++] = uint8_t(next.length - pn);
        memcpy(out + n, next.bytes + pn, next.length - pn);
        n += next.length - pn;
        if (!leaf) {
            page_put32(out + n, 0, next_child);
            n += 4;
        }
    }
    const unsigned old_span = span_end - offset;
    // With 4000 bytes used, a span of 30 growing to 42 makes 4012, which a limit of 4010 refuses.
    if (used - old_span + n > blink_limit(image)) return false;
    memmove(area + offset + n, area + span_end, used - span_end);
    memcpy(area + offset, out, n);
    const uint16_t new_used = uint16_t(used - old_span + n);
    if (new_used < used) memset(area + new_used, 0, used - new_used);
    page_put16(image, BLINK_OFF_USED, new_used);
    page_put16(image, BLINK_OFF_CHANGES, uint16_t(page_get16(image, BLINK_OFF_CHANGES) + 1));
    // Offsets may have shifted, and a piece may contain the replaced key, so adjusting the pairs
    // would not be enough.
    blink_rebuild_hints(image);
    set_fill_class(image);
    return true;
}

// ---- hints ----

void blink_drop_hints(uint8_t *image) { image[BLINK_OFF_HINTS] = 0; }

// Chooses starting points at roughly even distances in live entries and writes a pair and a piece
// for each. The count is zero until the end, and stopping early keeps the hints placed so far.
void blink_rebuild_hints(uint8_t *image) {
    image[BLINK_OFF_HINTS] = 0;
    const unsigned n = blink_count(image);
    if (n < BLINK_HINT_MIN_ENTRIES) return;
    // 100 entries ask for 9 hints, that is ten stretches of ten, before the cap applies.
    unsigned h = n / 10 - 1;
    if (h > BLINK_MAX_HINTS) h = BLINK_MAX_HINTS;
    unsigned live = 0;
    {
        BLinkEntryWalk w(image);
        while (w.next())
            if (!(w.flags() & BLINK_ENTRY_DELETED)) live++;
    }
    uint8_t *pieces = image + BLINK_ENTRIES + blink_limit(image);
    const uint8_t *pairs_top = image + BLINK_ENTRIES + page_get16(image, BLINK_OFF_HINT_TOP);
    unsigned piece_end = 0;  // bytes of pieces written
    unsigned placed = 0;
    // Marked entries do not count towards the distance: with 80 live entries and 9 hints wanted,
    // the spacing is 8.
    unsigned spacing = live / (h + 1);
    if (spacing == 0) return;
    unsigned countdown = spacing;
    unsigned min_prefix = 0xFFFF;  // smallest prefix since the previous hint's start
    a_blink_key before;            // full key of the entry before the current one
    BLinkEntryWalk w(image);
    while (w.next() && placed < h) {
        const unsigned ord = w.ordinal();
        const uint8_t *e = w.entry();
        if (e[0] & BLINK_ENTRY_LONG) break;  // long keys end the hints
        // Neither the first entry nor one with 10 or fewer entries from it to the end gets a hint.
        // With 100 live entries and spacing 10, starts fall on 10, 20 and so on to 80, but not on
        // 90.
        if (countdown == 0 && ord > 0 && n - ord > 10) {
            // A hint starting at this entry: its piece is the key of the one
            // before, from the smallest prefix met since the previous hint.
            const unsigned q = min_prefix < before.length ? min_prefix : before.length;
            const unsigned len = before.length - q;
            const uint8_t *pairs_low = pairs_top - 4 * (placed + 1);
            // Pieces and pairs grow towards each other; the check counts the two length bytes, the
            // key bytes, the closing byte and the new pair.
            if (pieces + piece_end + 2 + len + 1 > pairs_low) break;
            pieces[piece_end] = uint8_t(q);
            pieces[piece_end + 1] = uint8_t(len);
            memcpy(pieces + piece_end + 2, before.bytes + q, len);
            piece_end += 2 + len;
            placed++;
            uint8_t *pair = image + BLINK_ENTRIES + page_get16(image, BLINK_OFF_HINT_TOP) - 4 * placed;
            page_put16(pair, 0, uint16_t(ord));
            page_put16(pair, 2, w.offset());
            min_prefix = 0xFFFF;
            // What is left is spread again over the hints still to come, so that rounding and
            // marked entries do not pile up at the end. The ordinal stands in for the live entries
            // passed.
            const unsigned left = live > ord ? live - ord : 0;
            spacing = h > placed ? left / (h - placed + 1) : left;
            if (spacing == 0) spacing = 1;
            countdown = spacing;
        }
        if (e[1] < min_prefix) min_prefix = e[1];
        if (!(e[0] & BLINK_ENTRY_DELETED) && countdown > 0) countdown--;
        // Set last, so that on the next round it is the key before the current entry.
        before = w.key();
    }
    if (placed > 0) pieces[piece_end] = 0xFF;
    image[BLINK_OFF_HINTS] = uint8_t(placed);
}

// ---- split ----

void blink_split(uint8_t *p_image, uint8_t *n_image, uint32_t n_page, uint16_t insert_offset, bool unique_leaf,
                 a_blink_key *separator) {
    // p keeps the entries up to E, and n, already formatted for the same level and still empty,
    // receives the rest behind a full-key boundary entry. The parent is not touched; the caller
    // gets the separator for it.
    const bool leaf = blink_is_leaf(p_image);
    const uint16_t used = blink_used(p_image);
    const uint16_t count = blink_count(p_image);
    const uint16_t limit = blink_limit(p_image);
    const uint32_t right = blink_right(p_image);

    // The offset of the last entry decides an append to the rightmost page.
    uint16_t last_offset = 0;
    {
        BLinkEntryWalk w(p_image);
        while (w.next()) last_offset = w.offset();
    }
    // Keys arriving in ascending order would leave half-empty pages behind, so an append to the
    // rightmost page splits just before the insert point: with 4000 bytes used and an insert at
    // 3990, at 3980 instead of 2000.
    unsigned split_at = used / 2;
    if (right == 0 && insert_offset >= last_offset) split_at = insert_offset > 10 ? insert_offset - 10u : 0u;

    // E: the first entry reaching the split offset, or after which the next
    // one would end beyond it; never the last entry.
    BLinkEntryWalk w(p_image);
    a_blink_key e_key;
    uint16_t e_end = 0, e_ordinal = 0;
    uint32_t e_child = 0;
    uint8_t e_flags = 0;
    while (w.next()) {
        const unsigned size = blink_entry_size(w.entry(), leaf);
        const unsigned end = w.offset() + size;
        e_key = w.key();
        e_end = uint16_t(end);
        e_ordinal = w.ordinal();
        e_flags = w.flags();
        if (!leaf) e_child = w.child();
        if (w.ordinal() + 2 >= count) break;  // at least one entry moves
        const uint8_t *next = blink_entries(p_image) + end;
        const unsigned next_end = end + blink_entry_size(next, leaf);
        // With five entries of 20 bytes and a split offset of 50, the walk stops at the second: it
        // ends at 40 and the next would end at 60.
        if (end >= split_at || next_end > split_at) break;
    }
    // In a unique leaf the separator can do without E's row id: the columns stay and a marker with
    // zeros replaces the row-id part. This takes a data entry without nulls and room in p for one
    // more boundary entry.
    const bool unique_sep = unique_leaf && leaf && (e_flags & BLINK_ENTRY_DATA) && !(e_flags & BLINK_ENTRY_HAS_NULL) &&
                            e_key.length >= KEY_ROWID_BYTES &&
                            e_key.bytes[e_key.length - KEY_ROWID_BYTES] == KEY_ROWID_DATA && e_end + 10u <= limit;

    // N: the boundary entry, then every entry after E unchanged.
    a_blink_key low = e_key;
    if (unique_sep) {
        low.bytes[low.length - KEY_ROWID_BYTES] = BLINK_MARK_SEPARATOR;
        memset(low.bytes + low.length - KEY_ROWID_BYTES + 1, 0, KEY_ROWID_BYTES - 1);
    }
    uint8_t *na = blink_entries(n_image);
    // Without the data flag the boundary entry stands for no row, so the clustering count passes
    // over it.
    na[0] = uint8_t(low.flags & BLINK_ENTRY_LONG);
    na[1] = 0;
    na[2] = uint8_t(low.length);
    memcpy(na + 3, low.bytes, low.length);
    unsigned n_used = 3 + low.length;
    if (!leaf) {
        // The low key repeats E's child, while E stays in p with the same child.
        page_put32(na, n_used, e_child);
        n_used += 4;
    }
    const unsigned moved = used - e_end;
    // These entries were compressed against E. low is E's key except perhaps in the row-id part,
    // so the copy relies on the first of them sharing no byte of that part when the separator is
    // used.
    memcpy(na + n_used, blink_entries(p_image) + e_end, moved);
    n_used += moved;
    const uint16_t kept = uint16_t(e_ordinal + 1);
    page_put16(n_image, BLINK_OFF_USED, uint16_t(n_used));
    // The extra one is the boundary entry: of 5 entries with E second, p keeps 2 and n gets 3
    // moved ones plus the boundary.
    page_put16(n_image, BLINK_OFF_COUNT, uint16_t(count - kept + 1));
    page_put32(n_image, BLINK_OFF_RIGHT, right);
    // The old right link was read at the start and now belongs to n, so the chain runs from p to n
    // to the former neighbour.
    page_put32(p_image, BLINK_OFF_RIGHT, n_page & PAGE_INDEX_MASK);
    page_put16(p_image, BLINK_OFF_USED, e_end);
    page_put16(p_image, BLINK_OFF_COUNT, kept);
    memset(blink_entries(p_image) + e_end, 0, used - e_end);
    if (unique_sep) {
        // p ends with the separator as well, so its high key equals n's low key. It shares all
        // column bytes with E and stores only the row-id part. Without a separator, E itself is
        // that high key.
        uint8_t *x = blink_entries(p_image) + e_end;
        x[0] = uint8_t(e_flags & ~BLINK_ENTRY_DATA);
        x[1] = uint8_t(e_key.length - KEY_ROWID_BYTES);
        x[2] = KEY_ROWID_BYTES;
        memcpy(x + 3, low.bytes + low.length - KEY_ROWID_BYTES, KEY_ROWID_BYTES);
        page_put16(p_image, BLINK_OFF_USED, uint16_t(e_end + 3 + KEY_ROWID_BYTES));
        page_put16(p_image, BLINK_OFF_COUNT, uint16_t(kept + 1));
    }
    for (uint8_t *img : {p_image, n_image}) {
        page_put16(img, BLINK_OFF_CHANGES, uint16_t(page_get16(img, BLINK_OFF_CHANGES) + 1));
        blink_rebuild_hints(img);
        set_fill_class(img);
    }
    if (separator) *separator = low;
}

// ---- statistics ----

uint32_t blink_key_row_page(const uint8_t *key, unsigned length, uint8_t) {
    if (length < KEY_ROWID_BYTES) return 0;
    // The row-id part is the key's tail: a marker byte, then the page number with the high byte
    // first. Bytes 0, 0, 1, 2 give page 258. A key too short for the part answers 0.
    const uint8_t *r = key + length - KEY_ROWID_BYTES;
    return (uint32_t(r[1]) << 24 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 8 | r[4]) & PAGE_INDEX_MASK;
}

// Page distance in hundreds, rounded up and capped at 33: 1 and 100 give 1, 101 gives 2, 3300 and
// beyond give 33. Direction does not matter.
int32_t blink_jump_class(uint32_t a, uint32_t b) {
    const uint32_t d = a > b ? a - b : b - a;
    if (d > 3300) return 33;
    return int32_t((d + 99) / 100);
}

a_blink_clustering blink_count_clustering(const uint8_t *image) {
    a_blink_clustering c;
    if (!blink_is_leaf(image)) return c;
    bool have = false;
    uint32_t last = 0;
    BLinkEntryWalk w(image);
    while (w.next()) {
        if (!(w.flags() & BLINK_ENTRY_DATA)) continue;
        const uint32_t page = blink_key_row_page(w.key().bytes, w.key().length, w.flags());
        // Row pages 5, 5, 6, 9, 8 count one adjacent step (5 to 6) and two jumps of class 1: 6 to
        // 9, and 9 to 8, since a step back is a jump too.
        if (have && page != last) {
            if (page == last + 1) {
                c.seq++;
            } else {
                c.rand++;
                c.distance += blink_jump_class(last, page);
            }
        }
        have = true;
        last = page;
    }
    return c;
}

// For a limit of 4000, at least 2000 free bytes give class 1, at least 800 class 2, at least 200
// class 3 and fewer class 4. A page with one entry or none is class 0 whatever its size.
uint8_t blink_fill_class(const uint8_t *image) {
    const unsigned limit = blink_limit(image), used = blink_used(image);
    if (blink_count(image) <= 1) return 0;
    const unsigned free = limit > used ? limit - used : 0;
    if (2 * free >= limit) return 1;
    if (5 * free >= limit) return 2;
    if (20 * free < limit) return 4;
    return 3;
}
