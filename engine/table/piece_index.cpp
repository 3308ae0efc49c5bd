// Piece index nodes are latched one at a time: appends walk the rightmost
// spine top-down (a full node splits before its child is touched, so every
// parent has room), lookups walk down from the root.
#include "engine/table/piece_index.h"

#include <string.h>

#include "engine/store/db_page.h"
#include "engine/store/page_allocator.h"
#include "engine/store/page_cache.h"
#include "utils/etc/collation.h"
#include "utils/streams/ut_stream.h"

namespace {

// Running totals, not sizes: an entry holds the counts up to its own end, so a piece's size is its
// entry less the one before. Pieces of 100, 50 and 70 bytes are stored as 100, 150, 220.
struct Counts {
    uint32_t bytes = 0, chars = 0;
};

inline uint8_t *entry_at(uint8_t *entries, uint32_t esize, uint32_t i) { return entries + esize * i; }

// An 8-byte entry has no character field. Offset 8 would already be the next entry's word, so
// chars reads as 0 there.
Counts counts_of(const uint8_t *e, uint32_t esize) {
    Counts c;
    c.bytes = page_get32(e, 4);
    c.chars = esize == 12 ? page_get32(e, 8) : 0;
    return c;
}

// Rewrites the whole entry, so a caller that changes only the counts passes the entry's present
// word back in.
void put_entry(uint8_t *e, uint32_t esize, uint32_t word, Counts c) {
    page_put32(e, 0, word);
    page_put32(e, 4, c.bytes);
    if (esize == 12) page_put32(e, 8, c.chars);
}

// Counts before entry i (zero before the first).
Counts counts_before(const uint8_t *entries, uint32_t esize, uint32_t i) {
    return i == 0 ? Counts{} : counts_of(entries + esize * (i - 1), esize);
}

uint32_t position_of(const uint8_t *e, uint32_t esize, bool byte_mode) {
    Counts c = counts_of(e, esize);
    return byte_mode ? c.bytes : c.chars;
}

// Answers the node page latched, or null with nothing left to release. The cache's page id carries
// the dbspace above the index: dbspace 2 and index 5 give 0x20000005.
CacheInfo *latch(const a_piece_store &s, uint32_t index, bool shared) {
    CacheInfo *e = cache_get_page(uint32_t(s.dbspace) << 28 | index, s.database, shared ? 1 : 0, 0, 0);
    if (e && !e->image) {
        cache_release_page(e);
        return nullptr;
    }
    if (e && (page_usage(e->image) != PIECE_NODE_USAGE)) {
        cache_release_page(e);
        return nullptr;
    }
    // Noted before the caller writes. Each exclusive latch counts as a change, even where add only
    // looks at the entry count.
    if (e && !shared) cache_note_page_change(e);
    return e;
}

uint8_t *node_entries(CacheInfo *e) { return e->image + PIECE_OFF_ENTRIES; }
uint32_t node_count(CacheInfo *e) { return page_get16(e->image, PIECE_OFF_COUNT); }
void set_node_count(CacheInfo *e, uint32_t n) { page_put16(e->image, PIECE_OFF_COUNT, uint16_t(n)); }
bool node_leaf(const uint8_t *image) { return (image[PAGE_OFF_USAGE + 1] & PIECE_NODE_LEAF) != 0; }

}  // namespace

a_piece_builder::a_piece_builder(const a_piece_store &store, bool chars)
    : store_(store), chars_(chars), esize_(chars ? 12 : 8) {}

a_piece_builder::~a_piece_builder() = default;

// Answers the new page's index, with 0 meaning failure. The page comes back unlatched and empty,
// so the caller latches it again to fill it.
uint32_t a_piece_builder::new_node(bool leaf) {
    if (!store_.allocator) return 0;
    CacheInfo *e = store_.allocator->NewPage(PIECE_NODE_USAGE);
    if (!e) return 0;
    uint8_t *img = e->image;
    img[PAGE_OFF_USAGE + 1] = leaf ? uint8_t(PIECE_NODE_LEAF) : uint8_t(0);
    // Entries start at 28 and may use page size - 32 bytes, which leaves 4 bytes free at the
    // page's end.
    page_put16(img, PIECE_OFF_AVAILABLE, uint16_t(store_.page_size - 32));
    page_put16(img, PIECE_OFF_COUNT, 0);
    page_put32(img, 24, 0);
    const uint32_t index = e->page & ROW_PAGE_INDEX_MASK;
    cache_release_page(e);
    // Listed before any parent names it, so node_pages() includes the page even when the rest of
    // add fails.
    made_.push_back(index);
    return index;
}

// Works in three steps: make room in the root, split full nodes down path_, then store the piece
// and grow the counts above it. A false return can leave part of this done, while the builder's
// totals have not moved.
bool a_piece_builder::add(const a_row_id &first, uint32_t carry, uint32_t bytes, uint32_t chars) {
    // With 4096-byte pages this is 4064 / 8 = 508 entries, or 4064 / 12 = 338 when characters are
    // counted.
    const uint32_t cap = (store_.page_size - 32) / esize_;
    // A full root moves its entries to a node page and names that page.
    if (root_count_ == PIECE_ROOT_ENTRIES) {
        // The page takes over the root's level: a leaf the first time (at the fifth piece), an
        // inner node whenever the tree grows again.
        const uint32_t n = new_node(root_leaf_);
        if (n == 0) return false;
        CacheInfo *e = latch(store_, n, false);
        if (!e) return false;
        // The node covers the same range as the root did, so the counts are copied without
        // rebasing.
        memcpy(node_entries(e), root_, esize_ * root_count_);
        set_node_count(e, root_count_);
        cache_release_page(e);
        // Read before the root is wiped; the old last entry's counts cover everything that moved
        // below the new single entry.
        const Counts last = counts_of(entry_at(root_, esize_, root_count_ - 1), esize_);
        memset(root_, 0, sizeof root_);
        put_entry(root_, esize_, n, last);
        root_count_ = 1;
        root_leaf_ = false;
        // path_ runs from the top down and the split loop finds a node's parent at i - 1, so the
        // new level goes in front.
        path_.insert(path_.begin(), n);
    }
    // Top-down: a full node keeps all but its last entry, which a new node
    // takes (rebased); the parent's last entry is cut and a new one names
    // the new node.
    for (size_t i = 0; i < path_.size(); ++i) {
        CacheInfo *e = latch(store_, path_[i], false);
        if (!e) return false;
        if (node_count(e) < cap) {
            cache_release_page(e);
            continue;
        }
        const bool leaf = node_leaf(e->image);
        const uint32_t fresh = new_node(leaf);
        if (fresh == 0) {
            cache_release_page(e);
            return false;
        }
        uint8_t *ents = node_entries(e);
        // Entry cap - 2 is the last one that stays, so its counts are where the new node's range
        // begins.
        const Counts base = counts_of(entry_at(ents, esize_, cap - 2), esize_);
        const uint8_t *moved = entry_at(ents, esize_, cap - 1);
        Counts mc = counts_of(moved, esize_);
        // moved points into the page, so its word and counts are copied out before the latch is
        // released.
        const uint32_t moved_word = page_get32(moved, 0);
        set_node_count(e, cap - 1);
        cache_release_page(e);
        CacheInfo *f = latch(store_, fresh, false);
        if (!f) return false;
        // If the kept entries end at 900 and the moved one at 1000, the new node stores 100.
        put_entry(node_entries(f), esize_, moved_word, Counts{mc.bytes - base.bytes, mc.chars - base.chars});
        set_node_count(f, 1);
        cache_release_page(f);
        // The parent: the root or the node above.
        CacheInfo *pe = nullptr;
        uint8_t *pents;
        uint32_t pcount;
        if (i == 0) {
            pents = root_;
            pcount = root_count_;
        } else {
            // path_[i - 1] was already replaced if the parent itself split, so this is the node
            // that now holds the entry for path_[i], and it has room for one more.
            pe = latch(store_, path_[i - 1], false);
            if (!pe) return false;
            pents = node_entries(pe);
            pcount = node_count(pe);
        }
        uint8_t *plast = entry_at(pents, esize_, pcount - 1);
        const Counts end = counts_of(plast, esize_);
        const Counts start = counts_before(pents, esize_, pcount - 1);
        // Continuing that example, a child covering 5000 to 6000 in its parent is cut to 5000 +
        // 900 = 5900, and the new entry keeps the old end, 6000.
        put_entry(plast, esize_, page_get32(plast, 0), Counts{start.bytes + base.bytes, start.chars + base.chars});
        put_entry(entry_at(pents, esize_, pcount), esize_, fresh, end);
        if (pe) {
            set_node_count(pe, pcount + 1);
            cache_release_page(pe);
        } else {
            root_count_++;
        }
        // Appends go on through the new node. In an inner node the moved entry still names path_[i
        // + 1], so the levels below keep their places.
        path_[i] = fresh;
    }
    // The leaf gets the entry; every inner node's last entry grows.
    const uint32_t word = (first.page_index & ROW_PAGE_INDEX_MASK) | (uint32_t(first.slot & 3) << 28) |
                          (uint32_t(carry > 3 ? 3 : carry) << 30);
    // With no node pages the root is still the leaf and takes the piece itself.
    if (path_.empty()) {
        const Counts prev = counts_before(root_, esize_, root_count_);
        put_entry(entry_at(root_, esize_, root_count_), esize_, word, Counts{prev.bytes + bytes, prev.chars + chars});
        root_count_++;
    } else {
        // The piece lands under the last entry of each level, so only that entry's end moves;
        // earlier entries keep their counts.
        uint8_t *last = entry_at(root_, esize_, root_count_ - 1);
        Counts c = counts_of(last, esize_);
        put_entry(last, esize_, page_get32(last, 0), Counts{c.bytes + bytes, c.chars + chars});
        for (size_t i = 0; i < path_.size(); ++i) {
            CacheInfo *e = latch(store_, path_[i], false);
            if (!e) return false;
            uint8_t *ents = node_entries(e);
            const uint32_t n = node_count(e);
            if (i + 1 == path_.size()) {
                const Counts prev = counts_before(ents, esize_, n);
                put_entry(entry_at(ents, esize_, n), esize_, word, Counts{prev.bytes + bytes, prev.chars + chars});
                set_node_count(e, n + 1);
            } else {
                uint8_t *l = entry_at(ents, esize_, n - 1);
                Counts lc = counts_of(l, esize_);
                put_entry(l, esize_, page_get32(l, 0), Counts{lc.bytes + bytes, lc.chars + chars});
            }
            cache_release_page(e);
        }
    }
    total_bytes_ += bytes;
    total_chars_ += chars;
    pieces_++;
    return true;
}

// Bits 2-4 of byte 0 belong to the header and are kept. A character index whose leaf root has
// three entries sets 0xE3 in the other bits. An empty root writes count 0, which reads back as
// four zero entries, and piece_find answers false for their total of 0.
void a_piece_builder::finish(uint8_t *header) const {
    header[0] = uint8_t((header[0] & 0x1C) | 0x20 | (chars_ ? 0x40 : 0) | (root_leaf_ ? 0x80 : 0) |
                        (root_count_ & 3));
    memcpy(header + 7, root_, PIECE_ROOT_BYTES);
}

// Counts run from the start of the value, so the root's last entry alone gives the whole length.
void a_piece_builder::root_totals(uint32_t *bytes, uint32_t *chars) const {
    const Counts c = root_count_ ? counts_of(root_ + esize_ * (root_count_ - 1), esize_) : Counts{};
    *bytes = c.bytes;
    *chars = c.chars;
}

// Reads 55 header bytes whether or not an index is present, so callers test present before using
// the entries.
a_piece_node piece_open_root(const uint8_t *header) {
    a_piece_node n;
    const uint8_t shape = header[0];
    n.present = (shape & 0x20) != 0;
    n.chars = (shape & 0x40) != 0;
    n.leaf = (shape & 0x80) != 0;
    n.entry_size = n.chars ? 12 : 8;
    n.count = uint16_t((shape & 3) == 0 ? 4 : (shape & 3));
    memcpy(n.entries, header + 7, sizeof n.entries);
    return n;
}

bool piece_add(a_piece_builder *b, const a_row_id &first, uint32_t carry, uint32_t bytes, uint32_t chars) {
    return b->add(first, carry, bytes, chars);
}

bool piece_add_at(a_piece_builder *b, uint32_t page_id, uint16_t slot, uint32_t carry, uint32_t bytes,
                  uint32_t chars) {
    const a_row_id first{page_id & ROW_PAGE_INDEX_MASK, uint16_t(page_id >> 28), slot};
    return b->add(first, carry, bytes, chars);
}

// Compares what the tree itself recorded, not the builder's separate running totals. The character
// length is ignored when the index counts none.
bool piece_check_totals(const a_piece_builder *b, uint32_t bytes, uint32_t chars, bool chars_counted) {
    if (b->counts_chars() != chars_counted) return false;
    uint32_t have_bytes = 0, have_chars = 0;
    b->root_totals(&have_bytes, &have_chars);
    return have_bytes == bytes && (!chars_counted || have_chars == chars);
}

// Walks down with x made relative to each chosen child. With entries ending at 100, 250 and 400, x
// = 250 picks the third and goes on as 0, since an entry's end belongs to the next one.
bool piece_find(const uint8_t *header, const a_piece_store &store, uint32_t x, bool byte_mode, a_piece_hit *out) {
    const a_piece_node root = piece_open_root(header);
    if (!root.present) return false;
    if (!byte_mode && !root.chars) return false;
    const uint32_t esize = root.entry_size;
    uint32_t count = root.count;
    const uint32_t total = position_of(root.entries + esize * (count - 1), esize, byte_mode);
    if (total == 0) return false;
    if (x >= total) x = total - 1;
    bool leaf = root.leaf;
    const uint8_t *ents = root.entries;
    CacheInfo *held = nullptr;
    uint32_t piece_start = 0;
    // The depth limit ends the walk even if damaged pages name each other in a circle.
    for (int depth = 0; depth < 32; ++depth) {
        // The first entry whose count exceeds x: binary search in big nodes.
        uint32_t lo = 0, hi = count;
        if (count > 9) {
            while (lo < hi) {
                const uint32_t mid = (lo + hi) / 2;
                if (position_of(ents + esize * mid, esize, byte_mode) > x)
                    hi = mid;
                else
                    lo = mid + 1;
            }
        } else {
            while (lo < count && position_of(ents + esize * lo, esize, byte_mode) <= x) ++lo;
        }
        // When a node's counts end before x, its last entry is taken, so lo never indexes past the
        // entries.
        if (lo >= count) lo = count - 1;
        const Counts before = counts_before(ents, esize, lo);
        const uint32_t word = page_get32(ents + esize * lo, 0);
        x -= byte_mode ? before.bytes : before.chars;
        // The piece's start is summed in bytes even when x counts characters.
        piece_start += before.bytes;
        if (leaf) {
            out->segment = a_row_id{word & ROW_PAGE_INDEX_MASK, store.dbspace, uint16_t((word >> 28) & 3)};
            out->carry = word >> 30;
            out->piece_start = piece_start;
            out->offset = x;
            if (held) cache_release_page(held);
            return true;
        }
        CacheInfo *child = latch(store, word & ROW_PAGE_INDEX_MASK, true);
        // The child is latched before its parent is released, so two shared latches are held for a
        // moment. If the child fails, the parent is already released and held is null.
        if (held) cache_release_page(held);
        held = child;
        if (!child) return false;
        ents = node_entries(child);
        count = node_count(child);
        leaf = node_leaf(child->image);
        // An empty node would make count - 1 wrap around, so the walk stops and answers false.
        if (count == 0) break;
    }
    if (held) cache_release_page(held);
    return false;
}


// Pages are listed level by level from just below the root, so a parent comes before its children.
// A leaf root's entries name row segments, hence nothing to list.
void piece_node_pages(const uint8_t *header, const a_piece_store &store, std::vector<uint32_t> *out) {
    const a_piece_node root = piece_open_root(header);
    if (!root.present || root.leaf) return;
    const uint32_t esize = root.entry_size;
    // Breadth-first over inner nodes; every node page is listed once.
    std::vector<uint32_t> level;
    for (uint32_t i = 0; i < root.count; ++i)
        level.push_back(page_get32(root.entries + esize * i, 0) & ROW_PAGE_INDEX_MASK);
    for (int depth = 0; depth < 32 && !level.empty(); ++depth) {
        std::vector<uint32_t> next;
        for (uint32_t page : level) {
            CacheInfo *e = latch(store, page, true);
            // A page that cannot be latched as a node is left out with everything below it; the
            // walk goes on with the others.
            if (!e) continue;
            if (!node_leaf(e->image)) {
                const uint32_t n = node_count(e);
                for (uint32_t i = 0; i < n; ++i)
                    next.push_back(page_get32(node_entries(e) + esize * i, 0) & ROW_PAGE_INDEX_MASK);
            }
            cache_release_page(e);
            out->push_back(page);
        }
        level.swap(next);
    }
}

// A character may be split between calls: if a three-byte one has only its lead byte at the end of
// p, owed stays 2 and the next call passes those two bytes without counting a character.
void a_piece_feeder::feed(const uint8_t *p, uint32_t n) {
    bytes += n;
    if (!collation) return;
    uint32_t i = 0;
    while (i < n) {
        if (owed) {
            const uint32_t take = owed < n - i ? owed : n - i;
            owed -= take;
            i += take;
            continue;
        }
        ++chars;
        ++total_chars;
        owed = collation->Trail(p[i]);
        ++i;
    }
}

// Call it between pieces, after the last feed of one and before the first of the next. owed is
// kept, so feed still passes the carried bytes, which count in the new piece's bytes but not its
// chars.
void a_piece_feeder::next_piece() {
    carry = owed;
    bytes = 0;
    chars = 0;
}

uint32_t piece_feed_read(a_piece_feeder *f, UTIStream *in, uint8_t *dst, uint32_t n) {
    const uint32_t got = n ? in->Read(dst, n) : 0;
    f->feed(dst, got);
    return got;
}

// Skipped bytes still go through the feeder, or the character count and the carry would be wrong.
// Skipping 1200 bytes reads 512, 512 and 176.
uint32_t piece_feed_skip(a_piece_feeder *f, UTIStream *in, uint32_t n) {
    uint8_t scratch[512];
    uint32_t passed = 0;
    while (passed < n) {
        const uint32_t want = n - passed < sizeof scratch ? n - passed : uint32_t(sizeof scratch);
        const uint32_t got = piece_feed_read(f, in, scratch, want);
        passed += got;
        // A short read means the stream has ended, so asking again would bring nothing.
        if (got < want) break;
    }
    return passed;
}
