// The validation walk of a B-link tree: every level from its leftmost page
// along the right-sibling chain, shared latches, one page at a time. It
// checks what the tree promises: each page's format (usage, level, owner,
// entry sizes adding up to the bytes in use, the hints), keys strictly
// ascending within and across pages, a split page's right neighbour
// starting with a boundary copy of its high key, the end sentinel last on
// every level, every parent entry routing to a child whose keys do not
// exceed it, children listed in chain order, and the counters (leaf pages,
// distinct keys, clustering) against a recount. Pages that the parent
// level does not list yet (a split still pending) are counted, not failed.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/store/cache_io.h"
#include "engine/store/database_file.h"
#include "engine/store/page_cache.h"
#include "engine/table/blink.h"
#include "engine/table/blink_walk.h"
#include "engine/table/table_layout.h"
#include "utils/messages/err_assertion.h"

namespace {

// The first failure is kept and later ones are dropped, so a caller may go on calling this after a
// problem without losing the original text. The format attribute lets the compiler check the
// arguments against the format, and vsnprintf cuts a text that is longer than the problem buffer.
void fail(a_blink_check *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
void fail(a_blink_check *c, const char *format, ...) {
    if (!c->ok) return;  // the first problem stands
    c->ok = false;
    va_list ap;
    va_start(ap, format);
    vsnprintf(c->problem, sizeof c->problem, format, ap);
    va_end(ap);
}

// Byte order of two stored keys; long keys whose column bytes agree are
// ordered by their rows' values, which the walk does not read: 0 then.
int stored_order(const a_blink_key &a, const a_blink_key &b) {
    if ((a.flags & BLINK_ENTRY_LONG) && (b.flags & BLINK_ENTRY_LONG) && memcmp(a.bytes, b.bytes, KEY_LONG_COLUMNS) == 0)
        return 0;
    // The common length is compared first. When it agrees, the shorter key sorts lower, so the
    // bytes 61 02 come before 61 02 00.
    const unsigned n = a.length < b.length ? a.length : b.length;
    const int c = memcmp(a.bytes, b.bytes, n);
    if (c != 0) return c < 0 ? -1 : 1;
    return a.length == b.length ? 0 : (a.length < b.length ? -1 : 1);
}

// Exact equality, row-id part included, as boundary copies and hints must match byte for byte. The
// flags are not compared.
bool same_key(const a_blink_key &a, const a_blink_key &b) {
    return a.length == b.length && memcmp(a.bytes, b.bytes, a.length) == 0;
}

// Equality of the column bytes alone, so two rows with the same value agree although their row ids
// differ. A long key keeps KEY_LONG_COLUMNS column bytes, and any other key has all its bytes
// before the row-id part. Two long keys that agree in the kept bytes count as the same here.
bool same_columns(const a_blink_key &a, const a_blink_key &b) {
    const unsigned ca = (a.flags & BLINK_ENTRY_LONG) ? KEY_LONG_COLUMNS : a.length - KEY_ROWID_BYTES;
    const unsigned cb = (b.flags & BLINK_ENTRY_LONG) ? KEY_LONG_COLUMNS : b.length - KEY_ROWID_BYTES;
    return ca == cb && memcmp(a.bytes, b.bytes, ca) == 0;
}

// The hints of a page agree with its entries.
void check_hints(a_blink_check *c, const uint8_t *image, uint32_t page,
                 const std::vector<std::pair<uint16_t, a_blink_key>> &entries) {
    const unsigned hints = image[BLINK_OFF_HINTS];
    if (hints == 0) return;
    if (hints > BLINK_MAX_HINTS || entries.size() < BLINK_HINT_MIN_ENTRIES)
        return fail(c, "page 0x%x: %u hints on %zu entries", page, hints, entries.size());
    // The hint pieces start where the entry area ends and are read upward. The ordinal and offset
    // pairs are read downward from the hint top, hint 1 at top - 4 and hint 2 at top - 8.
    const uint8_t *piece = image + BLINK_ENTRIES + blink_limit(image);
    const uint8_t *top = image + BLINK_ENTRIES + page_get16(image, BLINK_OFF_HINT_TOP);
    a_blink_key k;
    unsigned last = 0;
    for (unsigned h = 1; h <= hints; h++) {
        const uint8_t *pair = top - 4 * h;
        const uint16_t ord = page_get16(pair, 0), off = page_get16(pair, 2);
        // Ordinal 0 is refused because a hint holds the key before its entry, and entry 0 has
        // none. Hints must name strictly rising ordinals. The range test has to come before
        // entries[ord] is read.
        if (ord == 0 || ord >= entries.size() || ord <= last || entries[ord].first != off)
            return fail(c, "page 0x%x: hint %u names entry %u at %u", page, h, ord, off);
        last = ord;
        // A piece is a count of bytes kept from the previous hint's key, a count of new bytes, and
        // the new bytes. With q = 3 and n = 2 the first three bytes of k stay, bytes 3 and 4 are
        // replaced, and the length becomes 5. That is why k lives outside the loop.
        const unsigned q = piece[0], n = piece[1];
        memcpy(k.bytes + q, piece + 2, n);
        k.length = uint16_t(q + n);
        if (!same_key(k, entries[ord - 1].second))
            return fail(c, "page 0x%x: hint %u does not hold the key before its entry", page, h);
        piece += 2 + n;
    }
    // After the last hint, piece stands just behind the last new byte, where the closing 0xFF must
    // be.
    if (*piece != 0xFF) fail(c, "page 0x%x: hint pieces not closed", page);
}

}  // namespace

// Levels are walked from the root down, because each level collects the children that the next one
// is checked against. The visit callback, when given, gets the leaf data entries that are not
// deleted, in chain order and with the leaf still latched. Problems are reported through check
// alone; a failed page ends the walk.
void BLink::Validate(a_blink_check *check, void (*visit)(void *arg, const a_blink_key &key), void *arg) {
    *check = a_blink_check();
    Open();
    // The lock covers only the read of the root number. The walk then keeps to that root, so a
    // level added above it later is not seen.
    tsk_rwlock_shared(&rw);
    const uint32_t r = root;
    tsk_rwlock_release(&rw);
    const uint32_t database = db_->database_number;
    const uint32_t table_id = table ? table->table_id : 0;

    // The leftmost page of every level, down the first entries.
    std::vector<uint32_t> leftmost;
    for (uint32_t page = r;;) {
        CacheInfo *e = cache_get_page(page_id(page), database, 1, 0, 0);
        leftmost.push_back(page);
        // A page that is not an index page ends the descent as a leaf would, so its bytes are
        // never read as a child number. The page checks of the level walk report it.
        const bool leaf = blink_is_leaf(e->image) || page_usage(e->image) != PAGE_USAGE_INDEX;
        const uint32_t child = leaf ? 0 : blink_entry_child(blink_entries(e->image));
        cache_release_page(e);
        // The bound on the number of levels ends a descent whose child numbers lead in a circle.
        if (leaf || leftmost.size() > BLINK_MAX_LEVELS) break;
        page = child;
    }
    check->levels = uint32_t(leftmost.size());
    const unsigned top_level = check->levels - 1;

    // Children listed by the level above, in order, with their parent key.
    std::vector<std::pair<uint32_t, a_blink_key>> listed;
    a_blink_clustering recount;
    for (unsigned li = 0; li < leftmost.size() && check->ok; li++) {
        // The list runs from the root down while level numbers count up from the leaves: with
        // three levels, index 0 is level 2 and index 2 is level 0.
        const unsigned level = top_level - li;
        std::vector<std::pair<uint32_t, a_blink_key>> next_listed;
        size_t listed_at = 0;
        a_blink_key prev_high, last_data;
        bool have_high = false, have_data = false;
        uint32_t page = leftmost[li];
        // The next page is latched before the current one goes: a merge
        // cannot free it in between.
        CacheInfo *next_e = nullptr;
        for (uint32_t guard = 0; page != 0 && check->ok; guard++) {
            // A chain whose right links lead back into itself would never reach page 0, so the
            // page count per level is bounded.
            if (guard > 10000000) {
                if (next_e) cache_release_page(next_e);
                return fail(check, "level %u: chain does not end", level);
            }
            CacheInfo *e = next_e ? next_e : cache_get_page(page_id(page), database, 1, 0, 0);
            next_e = nullptr;
            const uint8_t *image = e->image;
            check->pages++;
            // A page of another kind, level, table or index cannot be decoded as expected, so the
            // walk returns here instead of recording the problem and reading on.
            if (page_usage(image) != PAGE_USAGE_INDEX || blink_level(image) != level ||
                page_get32(image, BLINK_OFF_TABLE) != table_id ||
                page_get32(image, BLINK_OFF_INDEX) != uint32_t(phys_index_id)) {
                cache_release_page(e);
                return fail(check, "page 0x%x: not an index page of this index at level %u", page, level);
            }
            const bool leaf = level == 0;
            if (leaf) check->leaf_pages++;
            // listed_at moves only when the chain reaches the next listed child. If the parent
            // lists 10 and 12 and the chain is 10, 11, 12, then 10 and 12 match, 11 counts as
            // pending, and listed_at ends at 2. The root level has no parent and skips this.
            if (li > 0) {
                if (listed_at < listed.size() && listed[listed_at].first == page)
                    listed_at++;
                else if (page == leftmost[li])
                    fail(check, "page 0x%x: leftmost page not listed by its parent", page);
                else
                    check->pending++;
            }
            // Entries: sizes, order, boundary entries.
            std::vector<std::pair<uint16_t, a_blink_key>> entries;
            BLinkEntryWalk w(image);
            unsigned end = 0;
            while (w.next()) {
                const uint8_t *en = w.entry();
                // Byte 1 of an entry is the number of leading bytes it takes over from the key
                // before it, so it cannot exceed that key's length. The first entry has no
                // predecessor on the page and must be stored whole.
                if (w.ordinal() > 0 && en[1] > entries.back().second.length)
                    fail(check, "page 0x%x entry %u: prefix beyond the previous key", page, w.ordinal());
                if (w.ordinal() == 0 && en[1] != 0) fail(check, "page 0x%x: first entry compressed", page);
                const a_blink_key &k = w.key();
                // have_high is set from the second page of a level on. There the first entry must
                // be a boundary copy, without the data flag, of the left page's last key.
                // Elsewhere keys must strictly ascend, but a pair of long keys is not judged,
                // since their order may depend on row values.
                if (w.ordinal() == 0 && have_high) {
                    if ((en[0] & BLINK_ENTRY_DATA) || !same_key(k, prev_high))
                        fail(check, "page 0x%x: first entry is not its left neighbour's high key", page);
                } else if (!entries.empty() && stored_order(entries.back().second, k) >= 0 &&
                           !((entries.back().second.flags & BLINK_ENTRY_LONG) && (k.flags & BLINK_ENTRY_LONG))) {
                    fail(check, "page 0x%x entry %u: keys out of order", page, w.ordinal());
                } else if (w.ordinal() == 0 && have_high && stored_order(prev_high, k) > 0) {
                    fail(check, "page 0x%x: keys below the left neighbour's", page);
                }
                // A boundary entry of an interior page copies its left
                // neighbour's high key: its child is listed there.
                if (!leaf && !(w.ordinal() == 0 && have_high)) next_listed.emplace_back(w.child(), k);
                if (leaf && (en[0] & BLINK_ENTRY_DATA)) {
                    check->data_entries++;
                    // last_data outlives the page, so a value that continues on the next leaf is
                    // counted once: columns A, A, B give 2 wherever the page break falls. Deleted
                    // entries take part in both counts and are held back only from visit.
                    if (!have_data || !same_columns(last_data, k)) check->distinct_keys++;
                    last_data = k;
                    have_data = true;
                    if (visit && !(en[0] & BLINK_ENTRY_DELETED)) visit(arg, k);
                }
                // The offset is kept beside the key because check_hints compares it with the
                // offset each hint names.
                entries.emplace_back(w.offset(), k);
                end = w.offset() + blink_entry_size(en, leaf);
            }
            // The entries must fill the used area exactly: the end of the last one equals the
            // bytes in use, and these stay within the page's limit.
            if (entries.size() != blink_count(image) || end != blink_used(image) ||
                blink_used(image) > blink_limit(image))
                fail(check, "page 0x%x: entry count or bytes in use do not add up", page);
            // The checks below take the last entry as the high key, so a page without entries has
            // to return here. Only this page is latched at this point.
            if (entries.empty()) {
                cache_release_page(e);
                return fail(check, "page 0x%x: no entries", page);
            }
            const a_blink_key &high = entries.back().second;
            const uint32_t right = blink_right(image);
            if (right == 0 &&
                (high.length != BLINK_END_KEY_LENGTH || memcmp(high.bytes, BLINK_END_KEY, BLINK_END_KEY_LENGTH) != 0))
                fail(check, "page 0x%x: rightmost page does not end with the end sentinel", page);
            // The test applies only when this page was itself matched in the parent's list; a
            // pending page has no parent entry to compare with. The high key may be lower than the
            // parent's key, but not above it.
            if (li > 0 && listed_at > 0 && listed[listed_at - 1].first == page &&
                stored_order(high, listed[listed_at - 1].second) > 0)
                fail(check, "page 0x%x: high key above its parent entry", page);
            check_hints(check, image, page, entries);
            if (leaf) {
                // The clustering numbers are counted again from the entries and compared with the
                // page's header fields. The sums over all leaves are compared with the tree's
                // totals at the end.
                const a_blink_clustering c = blink_count_clustering(image);
                if (c.seq != page_get16(image, BLINK_OFF_SEQ) || c.rand != page_get16(image, BLINK_OFF_RAND) ||
                    c.distance != page_get16(image, BLINK_OFF_DISTANCE))
                    fail(check, "page 0x%x: clustering fields differ from its entries", page);
                recount.seq += c.seq;
                recount.rand += c.rand;
                recount.distance += c.distance;
            }
            // This copies the key, because high refers into entries, which is gone when the next
            // page is read.
            prev_high = high;
            have_high = true;
            if (right != 0 && check->ok) next_e = cache_get_page(page_id(right), database, 1, 0, 0);
            cache_release_page(e);
            page = right;
        }
        if (next_e) cache_release_page(next_e);
        // Children left over were either missing from the chain or met out of the parent's order.
        // When the level ended early on a problem this adds nothing, as the first failure stands.
        if (li > 0 && listed_at != listed.size())
            fail(check, "level %u: a page listed by its parent is not in the chain", level);
        // The children gathered on this level become the list that the level below must match.
        listed.swap(next_listed);
    }
    check->clustering = recount;
    if (!check->ok) return;
    // A negative stored count is not compared. The clustering totals have no such exception. The
    // counters are looked at only when the structure passed, since a broken walk gives no usable
    // recount.
    if (current.leaf_page_count.load() >= 0 && uint32_t(current.leaf_page_count.load()) != check->leaf_pages)
        fail(check, "leaf page count %d, %u leaves found", current.leaf_page_count.load(), check->leaf_pages);
    else if (current.key_value_count.load() >= 0 && current.key_value_count.load() != check->distinct_keys)
        fail(check, "distinct key count %d, %d found", current.key_value_count.load(), check->distinct_keys);
    else if (current.seq_transitions.load() != recount.seq || current.rand_transitions.load() != recount.rand ||
             current.rand_distance.load() != recount.distance)
        fail(check, "clustering totals differ from the leaves'");
}

// ---- validation of the entries against the table ----

namespace {

// A leaf's entries rebuilt in order: 2 when an entry's prefix reaches past
// the previous key, an entry does not ascend, a data entry's row-id part
// does not start with 0x60, or the walk does not add up to the header; 1
// when a key that is not long holds more column bytes than a long key
// keeps; else 0.
int check_leaf(const uint8_t *image) {
    a_blink_key prev;
    bool have = false;
    int result = 0;
    unsigned walked = 0, end = 0;
    BLinkEntryWalk w(image);
    while (w.next()) {
        walked++;
        const uint8_t *en = w.entry();
        end = w.offset() + blink_entry_size(en, true);
        // The end is tested before the key is used, so an entry that runs past the bytes in use
        // stops the walk at once.
        if (end > blink_used(image)) return 2;
        if ((have && en[1] > prev.length) || (!have && en[1] != 0)) return 2;
        const a_blink_key &k = w.key();
        // On a page that is not leftmost, entry 1 may equal entry 0, which is the boundary copy.
        // Any other equal or falling pair fails, except between two long keys.
        if (have && !(w.ordinal() == 1 && !(image[BLINK_OFF_BITS] & BLINK_LEFTMOST) && same_key(prev, k)) &&
            stored_order(prev, k) >= 0 && !((prev.flags & BLINK_ENTRY_LONG) && (k.flags & BLINK_ENTRY_LONG)))
            return 2;
        // The length test comes first so that the index of the row-id part's first byte,
        // KEY_ROWID_BYTES from the end, cannot fall below zero.
        if ((en[0] & BLINK_ENTRY_DATA) &&
            (k.length < KEY_ROWID_BYTES || k.bytes[k.length - KEY_ROWID_BYTES] != KEY_ROWID_DATA))
            return 2;
        // The result is only noted and the walk goes on, so a structural problem further along
        // still answers 2.
        if ((en[0] & BLINK_ENTRY_DATA) && !(en[0] & BLINK_ENTRY_LONG) && k.length > KEY_LONG_COLUMNS + KEY_ROWID_BYTES)
            result = 1;
        prev = k;
        have = true;
    }
    if (walked != blink_count(image) || end != blink_used(image)) return 2;
    return result;
}

// The foreign test comes first, so a foreign key index that is also unique gets the foreign key
// message. A missing reference or definition falls through to the plain index messages. With count
// set the message is about the number of entries, else about a bad one.
uint32_t kind_message(const an_index_ref *ref, bool count) {
    const an_index *d = ref ? ref->first : nullptr;
    if (d != nullptr && d->is_foreign()) return count ? MSG_BLINK_FKEY_COUNT : MSG_BLINK_FKEY_BAD;
    if (d != nullptr && (d->is_primary() || d->is_unique())) return count ? MSG_BLINK_KEY_COUNT : MSG_BLINK_KEY_BAD;
    return count ? MSG_BLINK_INDEX_COUNT : MSG_BLINK_INDEX_BAD;
}

}  // namespace

// Runs in stages: prefetch, the leaves with their rows, the entry count against the row count,
// then the level walk of Validate. Returns 1 only for a valid verdict, and 0 for an invalid or a
// cancelled one, which the report tells apart. The report may be null, and without a row set the
// rows are not looked up.
int BLink::ValidateIndex(a_blink_caller &caller, BLinkRowSet *row_set, bool details, a_blink_report *report) {
    a_blink_report local;
    a_blink_report &r = report ? *report : local;
    r = a_blink_report();
    const char *name_c = ref ? cat_index_name(ref) : nullptr;
    const std::string name = name_c ? name_c : "";
    // A cancelled validation says so: it never answers valid.
    if (PrefetchAll(caller) == 0) {
        // PrefetchAll also answers 0 when the tree does not open, so that case ends with this
        // verdict too.
        r.verdict = BLINK_CANCELLED;
        return 0;
    }
    const uint32_t database = db_->database_number;
    (void)database;
    bool stop = false;
    uint32_t pages_since_check = 0;
    for_each_leaf([&](const uint8_t *image, uint32_t page) {
        // Cancelling is polled on every eighth leaf. The callback returns false to end the leaf
        // walk, and stop tells the later stages that it did not finish.
        if (++pages_since_check >= 8) {
            pages_since_check = 0;
            if (caller.cancel_pending()) {
                r.verdict = BLINK_CANCELLED;
                stop = true;
                return false;
            }
        }
        const int page_check = check_leaf(image);
        // An unmarked long key makes the index invalid but leaves the page readable, so its
        // entries are still checked. A result of 2 ends the walk, because keys rebuilt from such a
        // page cannot be relied on.
        if (page_check == 1) {
            r.report(MSG_BLINK_LONG_KEY_NOT_MARKED, name);
            r.verdict = BLINK_INVALID;
        } else if (page_check == 2) {
            char text[160];
            snprintf(text, sizeof text, "%s: page 0x%x", name.c_str(), page);
            r.report(details ? MSG_BLINK_BAD_ENTRY : kind_message(ref, false), details ? text : name);
            r.verdict = BLINK_INVALID;
            stop = true;
            return false;
        }
        BLinkEntryWalk w(image);
        while (w.next()) {
            // Boundary copies and deleted entries stand for no row. Counting them would spoil the
            // comparison of live_entries with the row count.
            if (!(w.flags() & BLINK_ENTRY_DATA) || (w.flags() & BLINK_ENTRY_DELETED)) continue;
            r.live_entries++;
            if (row_set == nullptr) continue;
            a_row_id row;
            key_row_id(w.key().bytes, w.key().length, &row);
            if (!row_set->Has(row)) {
                char text[160];
                snprintf(text, sizeof text, "%s: row %u:%u, entry %u of page 0x%x", name.c_str(), row.page_index,
                         row.slot, w.ordinal(), page);
                r.report(details ? MSG_BLINK_BAD_ENTRY : kind_message(ref, false), details ? text : name);
                r.verdict = BLINK_INVALID;
                // With details the walk goes on and reports every entry whose row is absent.
                // Without them the first one settles the verdict.
                if (!details) {
                    stop = true;
                    return false;
                }
            }
        }
        return true;
    });
    if (r.verdict == BLINK_CANCELLED) return 0;
    // Entries against rows: a missing entry fails as an extra one does.
    if (!stop && table != nullptr && table->layout != nullptr) {
        // This needs the count of a complete leaf walk, which is why it is skipped after a stop.
        // With 100 rows and 99 live entries the index is invalid even if each entry found its row.
        r.table_rows = table->layout->RowCount();
        if (r.live_entries != r.table_rows) {
            r.report(kind_message(ref, true), name);
            r.verdict = BLINK_INVALID;
        }
    }
    // The levels above: every page's format and its parent's entries.
    if (!stop) {
        a_blink_check levels;
        Validate(&levels);
        if (!levels.ok) {
            r.report(details ? MSG_BLINK_BAD_ENTRY : kind_message(ref, false), name + ": " + levels.problem);
            r.verdict = BLINK_INVALID;
        }
    }
    return r.verdict == BLINK_VALID ? 1 : 0;
}

// Requests the pages of the tree ahead of the validation walk, 1 when done and 0 when cancelled or
// when the tree does not open. Only levels above the leaves are latched and read; the leaves are
// requested as children of level 1. A tree whose root is a leaf requests nothing.
int BLink::PrefetchAll(a_blink_caller &caller) {
    if (Open() != BLINK_ST_OK) return 0;
    const uint32_t database = db_->database_number;
    unsigned requests = 0;
    for (unsigned level = root_level; level > 0; level--) {
        const uint32_t first = leftmost_page(level);
        if (first == 0) continue;
        CacheInfo *e = latch(first, true);
        for (;;) {
            const uint32_t right = blink_right(e->image);
            if (right != 0) cache_prefetch_page(page_id(right), database, 1);
            BLinkEntryWalk w(e->image);
            while (w.next()) {
                cache_prefetch_page(page_id(w.child()), database, 1);
                requests++;
            }
            // The test runs once per page, after all its children were requested. With 60 children
            // a page, the first poll comes after the second page, at 120.
            if (requests >= 100) {
                requests = 0;
                if (caller.cancel_pending()) {
                    release(e);
                    return 0;
                }
            }
            if (right == 0) break;
            // The next page before this one goes: a merge cannot free it.
            CacheInfo *next = latch(right, true);
            release(e);
            e = next;
        }
        release(e);
    }
    // A last poll, so that a cancel arriving after the latest check is still answered with 0.
    return caller.cancel_pending() ? 0 : 1;
}

// Walks down the first entries to the leftmost leaf and then along the right links, averaging how
// full the leaves are. Returns the number of leaves, or 0 with both outputs zero when the tree
// does not open or has no root.
uint32_t BLink::LeafDensity(double *density, uint32_t *leaves) {
    *density = 0;
    *leaves = 0;
    if (Open() != BLINK_ST_OK || root == 0) return 0;
    const uint32_t page_size = g_cache->page_size;
    CacheInfo *e = index_page_or_stop(root, BLINK_ERR_NOT_ROOT_PAGE);
    while (!blink_is_leaf(e->image)) {
        const uint32_t child = blink_entry_child(blink_entries(e->image));
        cache_release_page(e);
        e = index_page_or_stop(child, BLINK_ERR_NOT_LEAF_PAGE);
    }
    double sum = 0;
    uint32_t n = 0;
    for (;;) {
        // Everything but the free bytes counts as used, page overhead included: a 4096-byte page
        // with limit 4000 and 3000 bytes in use adds 3096, a density of about 0.76. Starting from
        // a double keeps used minus limit from being computed as an unsigned difference.
        sum += double(page_size) + blink_used(e->image) - blink_limit(e->image);
        n++;
        const uint32_t right = blink_right(e->image);
        if (right == 0) break;
        cache_release_page(e);
        e = index_page_or_stop(right, BLINK_ERR_NOT_LEAF_IN_CHAIN);
    }
    cache_release_page(e);
    *density = sum / (double(n) * page_size);
    *leaves = n;
    // Stores the fresh count in the counter that Validate compares with its own number of leaves.
    current.leaf_page_count = int32_t(n);
    return n;
}
