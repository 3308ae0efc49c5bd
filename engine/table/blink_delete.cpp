// Entries leaving a B-link tree (see blink_delete.h): delete, removal with
// prefix repair, delete markers, purge, the long value map's drop, and the
// page cleaner's step.
//
// Latches: a delete holds its leaf exclusively from the descent to the
// end; counting the children of a parent key and settling the distinct-key
// count descend other trees (or this one again) only when no latch is
// held.
#include "engine/table/blink_delete.h"

#include <string.h>

#include <utility>
#include <vector>

#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/store/database_file.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "utils/messages/err_assertion.h"

namespace {

uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool live_data(uint8_t flags) { return (flags & BLINK_ENTRY_DATA) && !(flags & BLINK_ENTRY_DELETED); }

unsigned column_bytes_of(const a_blink_key &k) {
    if (k.flags & BLINK_ENTRY_LONG) return KEY_LONG_COLUMNS;
    return k.length >= KEY_ROWID_BYTES ? k.length - KEY_ROWID_BYTES : 0;
}

bool same_columns(const a_blink_key &a, const a_blink_key &b) {
    if (a.length < KEY_ROWID_BYTES || b.length < KEY_ROWID_BYTES) return false;
    const unsigned ca = column_bytes_of(a), cb = column_bytes_of(b);
    return ca == cb && memcmp(a.bytes, b.bytes, ca) == 0;
}

void set_fill(uint8_t *image) {
    image[BLINK_OFF_BITS] = uint8_t((image[BLINK_OFF_BITS] & ~BLINK_FILL_MASK) | blink_fill_class(image));
}

void bump_changes(uint8_t *image) {
    page_put16(image, BLINK_OFF_CHANGES, uint16_t(page_get16(image, BLINK_OFF_CHANGES) + 1));
}

// A search key made of a stored full key.
void key_of(const a_blink_key &k, const an_index_ref *ref, an_index_key &out) {
    out.init(ref);
    out.flags = uint8_t(k.flags & (BLINK_ENTRY_LONG | BLINK_ENTRY_HAS_NULL));
    out.length = k.length;
    memcpy(out.bytes, k.bytes, k.length);
}

// The key with its row-id marker replaced (a delete marker, 0xA0).
void marker_key(const an_index_key &key, an_index_key &out) {
    out.copy_from(key);
    out.flags = uint8_t(key.flags & BLINK_ENTRY_LONG);
    out.bytes[out.length - KEY_ROWID_BYTES] = BLINK_MARK_DELETE_MARKER;
}

}  // namespace

// ---- page level ----

void blink_remove_at(uint8_t *image, uint16_t ordinal, uint16_t offset) {
    const bool leaf = blink_is_leaf(image);
    uint8_t *area = blink_entries(image);
    const uint16_t used = blink_used(image);
    const uint8_t *e = area + offset;
    const unsigned end = offset + blink_entry_size(e, leaf);
    // The following entry shared more with the removed one than with the
    // entry before it: those bytes move into its suffix.
    uint8_t follow[KEY_MAX + 8];
    unsigned new_size = 0, old_size = 0;
    if (ordinal + 1 < blink_count(image)) {
        const uint8_t *f = area + end;
        if (f[1] > e[1]) {
            const unsigned extra = f[1] - e[1];
            follow[0] = f[0];
            follow[1] = e[1];
            follow[2] = uint8_t(f[2] + extra);
            memcpy(follow + 3, e + 3, extra);
            memcpy(follow + 3 + extra, f + 3, f[2]);
            new_size = 3 + f[2] + extra;
            if (!leaf) {
                memcpy(follow + new_size, f + 3 + f[2], 4);
                new_size += 4;
            }
            old_size = blink_entry_size(f, leaf);
        }
    }
    const unsigned rest = end + old_size;
    memmove(area + offset + new_size, area + rest, used - rest);
    if (new_size) memcpy(area + offset, follow, new_size);
    const unsigned new_used = used - (rest - offset) + new_size;
    memset(area + new_used, 0, used - new_used);
    page_put16(image, BLINK_OFF_USED, uint16_t(new_used));
    page_put16(image, BLINK_OFF_COUNT, uint16_t(blink_count(image) - 1));
    bump_changes(image);
    blink_drop_hints(image);
    set_fill(image);
}

bool blink_append_page(uint8_t *left, const uint8_t *right) {
    const bool leaf = blink_is_leaf(left);
    const uint16_t count = blink_count(right);
    if (count <= 1) return true;
    a_blink_key last;
    {
        BLinkEntryWalk w(left);
        while (w.next()) last = w.key();
    }
    BLinkEntryWalk w(right);
    w.next();  // the low key
    w.next();
    const a_blink_key &second = w.key();
    unsigned p = 0;
    while (p < last.length && p < second.length && last.bytes[p] == second.bytes[p]) p++;
    uint8_t first[KEY_MAX + 8];
    first[0] = w.flags();
    first[1] = uint8_t(p);
    first[2] = uint8_t(second.length - p);
    memcpy(first + 3, second.bytes + p, second.length - p);
    unsigned n = 3 + second.length - p;
    if (!leaf) {
        page_put32(first, n, w.child());
        n += 4;
    }
    const unsigned tail_from = w.offset() + blink_entry_size(w.entry(), leaf);
    const unsigned tail = blink_used(right) - tail_from;
    const uint16_t used = blink_used(left);
    if (used + n + tail > blink_limit(left)) return false;
    uint8_t *at = blink_entries(left) + used;
    memcpy(at, first, n);
    memcpy(at + n, blink_entries(right) + tail_from, tail);
    page_put16(left, BLINK_OFF_USED, uint16_t(used + n + tail));
    page_put16(left, BLINK_OFF_COUNT, uint16_t(blink_count(left) + count - 1));
    bump_changes(left);
    blink_drop_hints(left);
    set_fill(left);
    return true;
}

void blink_count_step(a_blink_clustering &c, uint32_t from, uint32_t to, int sign) {
    if (from == to) return;
    if (to == from + 1) {
        c.seq += sign;
    } else {
        c.rand += sign;
        c.distance += sign * blink_jump_class(from, to);
    }
}

void blink_recount_clustering(a_physical_index *index, uint8_t *image) {
    if (!blink_is_leaf(image)) return;
    const a_blink_clustering c = blink_count_clustering(image);
    const int32_t seq = page_get16(image, BLINK_OFF_SEQ), rand = page_get16(image, BLINK_OFF_RAND),
                  distance = page_get16(image, BLINK_OFF_DISTANCE);
    page_put16(image, BLINK_OFF_SEQ, uint16_t(c.seq));
    page_put16(image, BLINK_OFF_RAND, uint16_t(c.rand));
    page_put16(image, BLINK_OFF_DISTANCE, uint16_t(c.distance));
    if (c.seq != seq || c.rand != rand || c.distance != distance)
        index->add_clustering(c.seq - seq, c.rand - rand, c.distance - distance);
}

// ---- tree level ----

unsigned BLink::fill_percent(const uint8_t *image) {
    const unsigned limit = blink_limit(image);
    return limit == 0 ? 100u : unsigned(blink_used(image)) * 100u / limit;
}

void BLink::free_index_page(CacheInfo *entry) {
    const bool leaf = blink_is_leaf(entry->image);
    {
        std::lock_guard<std::mutex> guard(sets_lock_);
        if (allocation_bitmap != nullptr) drop_index_page(entry->page);
    }
    if (leaf) add_leaf_pages(-1);
    if (file != nullptr)
        file->ReleasePage(entry, 0, PAGE_USAGE_INDEX, table ? table->table_id : 0);
    else
        release(entry);
}

void BLink::MapDropReference(uint32_t page, uint16_t slot) {
    std::lock_guard<std::mutex> guard(sets_lock_);
    CacheInfo *e = cache_get_page(page_id(page), db_->database_number, 0, 0, 0);
    uint8_t *s = e->image + 24 + 8 * slot;
    const uint16_t count = page_get16(s, 6);
    if (count == 0) {
        release(e);
        return;
    }
    note_change(e);
    page_put16(s, 6, uint16_t(count - 1));
    if (count > 1) {
        release(e);
        return;
    }
    // The last holder: the row is told, the slot freed, and an empty page
    // leaves the map.
    const a_row_id row{page_get32(s, 0) & ROW_PAGE_INDEX_MASK, table ? table->dbspace : dbspace,
                       uint16_t(page_get16(s, 4) & BLINK_REF_SLOT)};
    memset(s, 0, 8);
    const uint16_t in_use = uint16_t(page_get16(e->image, 22) - 1);
    page_put16(e->image, 22, in_use);
    if (Rows() != nullptr) Rows()->DropIndexReference(row);
    if (in_use > 0) {
        release(e);
        return;
    }
    bool listed = false;
    for (auto it = map_pages_.begin(); it != map_pages_.end(); ++it)
        if (*it == page) {
            map_pages_.erase(it);
            listed = true;
            break;
        }
    if (long_value_bitmap != nullptr)
        drop_map_page(e->page);
    else if (!listed)
        err_assertion(1, ASSERT_INDEX_MAP_PAGE_NOT_IN_SET, "Freeing page not in long value map");
    if (file != nullptr)
        file->ReleasePage(e, 0, PAGE_USAGE_BITMAP_SET, table ? table->table_id : 0);
    else
        release(e);
}

int32_t BLink::CountEqual(const an_index_key &key, int32_t limit, bool with_marked) {
    if (Open() != BLINK_ST_OK) return 0;
    an_index_key columns;
    blink_columns_key(key, columns);
    a_blink_path path;
    descend(path, columns, false);
    int32_t n = 0;
    walk_equal(path, columns, [&](const a_blink_key &cur) {
        if (with_marked || live_data(cur.flags)) n++;
        return n >= limit;
    });
    release_path(path);
    return n;
}

void BLink::settle_distinct(const an_index_key &key, int change) {
    // The count goes by key columns, as the checks beside the entry do:
    // long keys tied in their first 242 bytes are one key whatever their
    // rows' values. A long search key of those bytes alone, without values,
    // sorts before every entry that has them.
    int32_t n = 0;
    if (!key.is_long()) {
        n = CountEqual(key, 2, true);
    } else if (Open() == BLINK_ST_OK) {
        an_index_key columns;
        columns.init(key.ref);
        columns.flags = uint8_t(key.flags & ~KEY_FLAG_DATA);
        columns.length = uint16_t(KEY_LONG_COLUMNS);
        memcpy(columns.bytes, key.bytes, KEY_LONG_COLUMNS);
        a_blink_path path;
        descend(path, columns, false);
        walk_equal(
            path, columns, [&](const a_blink_key &) { return ++n >= 2; }, true);
        release_path(path);
    }
    if (change > 0 && n == 1) add_key_values(1);
    if (change < 0 && n == 0) add_key_values(-1);
}

LightLock *BLink::group_lock(const uint8_t *bytes, unsigned columns) {
    uint32_t h = 2166136261u;
    for (unsigned i = 0; i < columns; i++) h = (h ^ bytes[i]) * 16777619u;
    return &group_locks_[h % kGroupLocks];
}

bool BLink::hold_group(a_blink_path &path, const an_index_key &key, a_blink_group_hold &hold) {
    LightLock *lock = group_lock(key.bytes, key.column_bytes());
    if (hold.lock == lock) return true;
    hold.let_go();
    if (tsk_try_lock(lock)) {
        hold.lock = lock;
        return true;
    }
    release_path(path);
    tsk_lock(lock);
    hold.lock = lock;
    return false;
}

void BLink::remove_leaf_entry(a_blink_path &path, const a_row_id *row) {
    (void)row;
    a_blink_position &leaf = path.leaf();
    CacheInfo *p = leaf.entry;
    uint8_t *image = p->image;
    note_change(p);
    const uint16_t ordinal = leaf.hit.ordinal, offset = leaf.hit.offset;
    uint8_t *en = blink_entries(image) + offset;
    const a_blink_key target = path.here;
    const bool data = (en[0] & BLINK_ENTRY_DATA) != 0;
    const bool last = ordinal + 1 == blink_count(image);

    // Distinct keys: another data entry of equal columns next to this one
    // keeps the count; the page's edges decide only when the neighbour page
    // may hold such an entry (then it is counted once the latches go).
    int distinct = 0;
    // The common case: data entries on both sides on this page. Only the
    // steps through the entry change, and the neighbours decide the group.
    bool around = false;
    a_blink_clustering steps;
    if (data && !last && ordinal > 0 && (path.prev.flags & BLINK_ENTRY_DATA) &&
        !(ordinal == 1 && !(image[BLINK_OFF_BITS] & BLINK_LEFTMOST))) {
        const uint8_t *f = en + blink_entry_size(en, true);
        if ((f[0] & BLINK_ENTRY_DATA) && f[1] <= target.length) {
            a_blink_key next;
            memcpy(next.bytes, target.bytes, f[1]);
            memcpy(next.bytes + f[1], f + 3, f[2]);
            next.length = uint16_t(f[1] + f[2]);
            next.flags = f[0];
            around = true;
            distinct = same_columns(path.prev, target) || same_columns(next, target) ? 0 : -1;
            const uint32_t a = blink_key_row_page(path.prev.bytes, path.prev.length, path.prev.flags);
            const uint32_t m = blink_key_row_page(target.bytes, target.length, target.flags);
            const uint32_t b = blink_key_row_page(next.bytes, next.length, next.flags);
            blink_count_step(steps, a, b, 1);
            blink_count_step(steps, a, m, -1);
            blink_count_step(steps, m, b, -1);
        }
    }
    if (data && !around) {
        bool have_prev = false, have_next = false, prev_equal = false, next_equal = false;
        a_blink_key first, high;
        BLinkEntryWalk w(image);
        while (w.next()) {
            if (w.ordinal() == 0) first = w.key();
            high = w.key();
            if (w.ordinal() == ordinal || !(w.flags() & BLINK_ENTRY_DATA)) continue;
            if (w.ordinal() < ordinal) {
                have_prev = true;
                prev_equal = same_columns(w.key(), target);
            } else if (!have_next) {
                have_next = true;
                next_equal = same_columns(w.key(), target);
            }
        }
        if (prev_equal || next_equal) {
            distinct = 0;
        } else {
            const bool left_may =
                !have_prev && !(image[BLINK_OFF_BITS] & BLINK_LEFTMOST) && same_columns(first, target);
            const bool right_may = !have_next && blink_right(image) != 0 && (last || same_columns(high, target));
            distinct = left_may || right_may ? 1 : -1;
        }
    }
    if (data) {
        // A long key that goes drops its row reference; one that stays as
        // the page's high key keeps it for the comparisons it still takes
        // part in.
        if (!last && (en[0] & BLINK_ENTRY_LONG) && target.length == KEY_MAX) {
            const uint8_t *ref = target.bytes + KEY_LONG_COLUMNS;
            const uint32_t page = get_le32(ref) & PAGE_INDEX_MASK;
            const uint16_t word = uint16_t(ref[4] | ref[5] << 8);
            if (word & BLINK_REF_MAP)
                MapDropReference(page, uint16_t(word & BLINK_REF_SLOT));
            else if ((word & BLINK_REF_MARKED) && Rows() != nullptr)
                Rows()->DropIndexReference(
                    a_row_id{page, table ? table->dbspace : dbspace, uint16_t(word & BLINK_REF_SLOT)});
        }
    }
    if (last) {
        // The high key stays; it no longer stands for a row.
        en[0] = uint8_t(en[0] & ~(BLINK_ENTRY_DATA | BLINK_ENTRY_DELETED | BLINK_ENTRY_SNAPSHOT));
        bump_changes(image);
    } else {
        blink_remove_at(image, ordinal, offset);
    }
    if (data) {
        if (around) {
            page_put16(image, BLINK_OFF_SEQ, uint16_t(page_get16(image, BLINK_OFF_SEQ) + steps.seq));
            page_put16(image, BLINK_OFF_RAND, uint16_t(page_get16(image, BLINK_OFF_RAND) + steps.rand));
            page_put16(image, BLINK_OFF_DISTANCE, uint16_t(page_get16(image, BLINK_OFF_DISTANCE) + steps.distance));
            if (steps.seq || steps.rand || steps.distance) add_clustering(steps.seq, steps.rand, steps.distance);
        } else {
            blink_recount_clustering(this, image);
        }
        if (distinct < 0) add_key_values(-1);
        if (distinct > 0) path.settle_distinct = -1;
    }
    leaf.counter = p->change_counter;
    removals++;
}

const uint8_t *BLink::descend_marker(const an_index_key &key, an_index_key &marker, a_blink_path &path) {
    marker_key(key, marker);
    descend(path, marker, true);
    return path.leaf().entry->image;
}

void BLink::insert_delete_marker(const an_index_key &key, const a_row_id &row) {
    (void)row;
    an_index_key marker;
    a_blink_path path;
    const uint8_t *image = descend_marker(key, marker, path);
    const a_blink_position &leaf = path.leaf();
    const bool has_here = leaf.hit.ordinal < blink_count(image);
    if (has_here && (leaf.hit.state & KEY_POS_EQUAL)) {
        release_path(path);
        return;
    }
    const bool pending =
        page_insert(path, path.levels - 1, marker.bytes, marker.length,
                    uint8_t(BLINK_ENTRY_DELETED | BLINK_ENTRY_SNAPSHOT | (marker.flags & BLINK_ENTRY_LONG)), 0,
                    path.prev, has_here ? &path.here : nullptr);
    release_path(path);
    if (pending) CompleteSplits(marker);
}

void BLink::remove_delete_marker(const an_index_key &key, const a_row_id &row) {
    (void)row;
    an_index_key marker;
    a_blink_path path;
    const uint8_t *image = descend_marker(key, marker, path);
    const a_blink_position &leaf = path.leaf();
    if (leaf.hit.ordinal >= blink_count(image) || !(leaf.hit.state & KEY_POS_EQUAL) ||
        (blink_entries(image)[leaf.hit.offset] & BLINK_ENTRY_DATA)) {
        release_path(path);
        return;
    }
    remove_leaf_entry(path, nullptr);
    finish_removal(path, marker);
}

int BLink::hold_parents(a_blink_caller &caller, const an_index_key &key, int32_t change,
                        std::vector<std::pair<const an_index *, int32_t>> &changed, const an_index **failed) {
    for (an_index *d = ref->first; d; d = d->next) {
        if (!d->is_foreign()) continue;
        // A foreign key whose parent cannot be found refuses the key: it
        // is never let through unchecked.
        bool missing = false;
        const int st = cat_index_open_fkey_check(caller, d, key, &missing);
        if (st != BLINK_ST_OK) {
            for (auto &c : changed) caller.add_unresolved(c.first, -c.second);
            changed.clear();
            if (failed) *failed = d;
            return st;
        }
        if (missing) {
            caller.add_unresolved(d, change);
            changed.emplace_back(d, change);
        }
    }
    return BLINK_ST_OK;
}

int BLink::DeleteEntry(a_blink_caller &caller, const an_index_key &key, bool row_known, const an_index **failed) {
    if (failed) *failed = nullptr;
    const int open = Open();
    if (open != BLINK_ST_OK) return open;
    const bool has_null = (key.flags & KEY_FLAG_HAS_NULL) != 0;
    std::vector<std::pair<const an_index *, int32_t>> adjusted;
    auto undo = [&]() {
        for (auto &a : adjusted) caller.add_unresolved(a.first, -a.second);
    };
    auto adjust = [&](const an_index *fk, int32_t n) {
        if (n == 0) return;
        caller.add_unresolved(fk, n);
        adjusted.emplace_back(fk, n);
    };

    // This index's foreign keys: a child key whose parent is missing was
    // counted as unresolved; it goes with its row.
    if (!has_null && ref != nullptr && (ref->flags & INDEX_REF_HAS_FOREIGN)) {
        const int st = hold_parents(caller, key, -1, adjusted, failed);
        if (st != BLINK_ST_OK) return st;
    }

    // The foreign keys of other tables that reference keys of this index
    // are found once per index reference (not while rolling back: the undo
    // of an insert takes back only what the insert did).
    if (!caller.rolling_back && ref != nullptr && !ref->referencing_loaded) {
        const int st = cat_index_load_referencing_keys(ref);
        if (st != INDEX_ST_OK) {
            undo();
            return st;
        }
    }

    // Foreign keys of other tables that reference this key: a restricting
    // one with children refuses the delete; deferred checks count the
    // children left without a parent.
    if (!has_null && !referencing.empty()) {
        const bool deferred = caller.rolling_back || caller.deferred_checks;
        for (int pass = 0; pass < 2; pass++) {
            for (an_index *fk : referencing) {
                BLink *child = fk && fk->ref ? dynamic_cast<BLink *>(fk->ref->physical) : nullptr;
                if (child == nullptr) continue;
                an_index_key ckey;
                blink_columns_key(key, ckey);
                ckey.ref = fk->ref;
                const bool at_commit = (fk->fkey_flags & FKEY_AT_COMMIT) != 0;
                if (deferred || (pass == 1 && at_commit)) {
                    if (pass == 1) adjust(fk, child->CountEqual(ckey));
                    continue;
                }
                if (pass == 0 && !at_commit && (fk->ref->flags2 & INDEX_REF2_RESTRICTING_CHILD) &&
                    child->CountEqual(ckey, 1) > 0) {
                    undo();
                    if (failed) *failed = fk;
                    return BLINK_ST_STILL_REFERENCED;
                }
            }
        }
    }

    const bool marks = caller.locks != nullptr && !caller.rolling_back;
    // A long key that stays after its row's delete keeps reading the row's
    // values: a copy of the row is made with no latch held, then the
    // reference is redirected to it once the entry is found again.
    a_row_id copy{0, 0, ROW_NO_SLOT};
    // A removal holds its group's lock from before the descent until the
    // distinct-key count is settled; a mark changes no group.
    a_blink_group_hold group;
    if (!marks) {
        group.lock = group_lock(key.bytes, key.column_bytes());
        tsk_lock(group.lock);
    }
    a_blink_path path;
    for (int round = 0;; round++) {
        path = a_blink_path();
        descend(path, key, true);
        a_blink_position &at = path.leaf();
        const uint8_t *im = at.entry->image;
        if (at.hit.ordinal >= blink_count(im) || !(at.hit.state & KEY_POS_EQUAL) ||
            !live_data(blink_entries(im)[at.hit.offset])) {
            release_path(path);
            undo();
            if (copy.slot != ROW_NO_SLOT) Rows()->DropIndexReference(copy);
            return BLINK_ST_DELETE_NOT_FOUND;
        }
        if (round > 0 || !row_known || caller.rolling_back || Rows() == nullptr || !(key.flags & KEY_FLAG_DATA)) break;
        a_row_id deleted;
        key_row_id(path.here.bytes, path.here.length, &deleted);
        const bool stays = marks || at.hit.ordinal + 1 == blink_count(im);
        if (!reference_outlives_row(path, deleted, stays)) break;
        release_path(path);
        // No copy: the entry keeps naming the row itself.
        if (!Rows()->CopyRow(deleted, &copy)) copy = a_row_id{0, 0, ROW_NO_SLOT};
    }
    a_blink_position &leaf = path.leaf();
    a_row_id row{0, 0, ROW_NO_SLOT};
    if (key.flags & KEY_FLAG_DATA) key_row_id(path.here.bytes, path.here.length, &row);
    if (copy.slot != ROW_NO_SLOT && !redirect_reference(path, row, copy)) Rows()->DropIndexReference(copy);
    uint8_t *image = leaf.entry->image;
    uint8_t *en = blink_entries(image) + leaf.hit.offset;

    if (marks) {
        // Rows are locked: the entry is marked, and other transactions meet
        // the delete until it is purged.
        note_change(leaf.entry);
        const bool marker = caller.snapshot_readers && unique() && !has_null;
        uint8_t flags = uint8_t(en[0] | BLINK_ENTRY_DELETED);
        if (caller.snapshot_readers && !marker) flags |= BLINK_ENTRY_SNAPSHOT;
        en[0] = flags;
        bump_changes(image);
        release_path(path);
        // A snapshot finds the deleted row through its marker after a
        // re-insert of the key revives the entry for another row.
        if (marker) insert_delete_marker(key, row);
        return BLINK_ST_OK;
    }

    remove_leaf_entry(path, &row);
    finish_removal(path, key);
    return BLINK_ST_OK;
}

bool BLink::reference_outlives_row(a_blink_path &path, const a_row_id &row, bool entry_stays) {
    const a_blink_position &leaf = path.leaf();
    const uint8_t *en = blink_entries(leaf.entry->image) + leaf.hit.offset;
    if (!(en[0] & BLINK_ENTRY_LONG) || path.here.length != KEY_MAX) return false;
    a_row_id named;
    if (!EntryRow(path.here.bytes, path.here.length, &named)) return false;
    if (named.page_index != row.page_index || named.slot != row.slot) return false;
    if (entry_stays) return true;
    const uint8_t *ref = path.here.bytes + KEY_LONG_COLUMNS;
    const uint16_t word = uint16_t(ref[4] | ref[5] << 8);
    if (!(word & BLINK_REF_MAP)) return false;
    // A slot other entries hold (a split's copies of a high key) outlives
    // this entry.
    std::lock_guard<std::mutex> guard(sets_lock_);
    CacheInfo *e = cache_get_page(page_id(get_le32(ref) & PAGE_INDEX_MASK), db_->database_number, 1, 0, 0);
    const uint16_t holders = page_get16(e->image + 24 + 8 * (word & BLINK_REF_SLOT), 6);
    release(e);
    return holders > 1;
}

bool BLink::redirect_reference(a_blink_path &path, const a_row_id &row, const a_row_id &copy) {
    a_blink_position &leaf = path.leaf();
    if (!reference_outlives_row(path, row, true)) return false;
    const uint8_t *ref = path.here.bytes + KEY_LONG_COLUMNS;
    const uint32_t page_word = get_le32(ref);
    const uint16_t word = uint16_t(ref[4] | ref[5] << 8);
    if (word & BLINK_REF_MAP) {
        // Every holder of the slot names the copy from now on.
        std::lock_guard<std::mutex> guard(sets_lock_);
        CacheInfo *e = cache_get_page(page_id(page_word & PAGE_INDEX_MASK), db_->database_number, 0, 0, 0);
        note_change(e);
        uint8_t *slot = e->image + 24 + 8 * (word & BLINK_REF_SLOT);
        page_put32(slot, 0, copy.page_index & ROW_PAGE_INDEX_MASK);
        page_put16(slot, 4, uint16_t(copy.slot & BLINK_REF_SLOT));
        release(e);
    } else {
        a_blink_key moved = path.here;
        uint8_t *r = moved.bytes + KEY_LONG_COLUMNS;
        const uint32_t to = (page_word & ~uint32_t(PAGE_INDEX_MASK)) | (copy.page_index & PAGE_INDEX_MASK);
        const uint16_t w16 = uint16_t((word & ~BLINK_REF_SLOT) | (copy.slot & BLINK_REF_SLOT) | BLINK_REF_MARKED);
        for (int i = 0; i < 4; i++) r[i] = uint8_t(to >> (8 * i));
        r[4] = uint8_t(w16);
        r[5] = uint8_t(w16 >> 8);
        note_change(leaf.entry);
        // The new bytes may share less with the neighbours: the entry and
        // the one after it are recompressed.
        if (!blink_replace_key(leaf.entry->image, leaf.hit.ordinal, moved.bytes, moved.length)) return false;
        path.here = moved;
        leaf.counter = leaf.entry->change_counter;
    }
    if (Rows() != nullptr) Rows()->DropIndexReference(row);
    return true;
}

void BLink::finish_removal(a_blink_path &path, const an_index_key &key) {
    if (fill_percent(path.leaf().entry->image) <= 4)
        merge_up(path, path.levels - 1);
    else
        release_path(path);
    if (path.settle_distinct) settle_distinct(key, path.settle_distinct);
}

int BLink::PurgeDeletedEntry(const an_index_key &key, BLinkPurgeRules &rules) {
    if (Open() != BLINK_ST_OK) return BLINK_ST_NOT_FOUND;
    a_blink_group_hold group;
    group.lock = group_lock(key.bytes, key.column_bytes());
    tsk_lock(group.lock);
    a_blink_path path;
    descend(path, key, true);
    a_blink_position &leaf = path.leaf();
    const uint8_t *image = leaf.entry->image;
    const uint8_t flags = leaf.hit.ordinal < blink_count(image) ? blink_entries(image)[leaf.hit.offset] : 0;
    bool go =
        leaf.hit.ordinal < blink_count(image) && (leaf.hit.state & KEY_POS_EQUAL) && (flags & BLINK_ENTRY_DELETED);
    // A live entry is never purged; a marked one only once its delete is
    // committed, and one a snapshot may read only when no snapshot is left.
    const bool marker = !(flags & BLINK_ENTRY_DATA);
    if (go && (marker || (flags & BLINK_ENTRY_SNAPSHOT)) && rules.SnapshotsActive()) go = false;
    if (go && !marker) {
        a_row_id row;
        key_row_id(path.here.bytes, path.here.length, &row);
        go = rules.DeleteCommitted(row);
    }
    if (!go) {
        release_path(path);
        return BLINK_ST_NOT_FOUND;
    }
    remove_leaf_entry(path, nullptr);
    finish_removal(path, key);
    return BLINK_ST_OK;
}

// ---- the page cleaner ----

CacheInfo *blink_page_cleanup(TableDef *table, CacheInfo *page, BLinkPurgeRules &rules) {
    const uint32_t index_id = page_get32(page->image, BLINK_OFF_INDEX);
    const uint16_t space = uint16_t(page->page >> 28);
    BLink *tree = nullptr;
    for (an_index_ref *r = table ? table->indexes : nullptr; r != nullptr && tree == nullptr; r = r->next) {
        BLink *b = dynamic_cast<BLink *>(r->physical);
        if (b == nullptr) continue;
        int32_t id = b->phys_index_id;
        if (id == -1 && r->first != nullptr) id = r->first->phys_index_id;
        if (uint32_t(id) != index_id || b->dbspace != space) continue;
        if (b->allocation_bitmap != nullptr && !b->allocation_bitmap->Test(page->page)) continue;
        tree = b;
    }
    if (tree == nullptr || page_usage(page->image) != PAGE_USAGE_INDEX) {
        cache_release_page(page);
        return nullptr;
    }
    const uint64_t counter = page->change_counter;
    const uint32_t number = page_number_index(page->page);
    cache_release_page(page);
    if (tree->Open() != BLINK_ST_OK) return nullptr;
    CacheInfo *e = tree->relatch(number, counter, false);
    if (e == nullptr) return nullptr;

    // The key that routes to this very page: its high key (a page made by
    // a split starts with its left neighbour's high key).
    auto high_key = [&](an_index_key &k) {
        a_blink_key high;
        BLinkEntryWalk w(e->image);
        while (w.next()) high = w.key();
        key_of(high, tree->ref, k);
    };

    if (e->image[BLINK_OFF_BITS] & BLINK_SPLIT_PENDING) {
        an_index_key k;
        high_key(k);
        const uint64_t seen = e->change_counter;
        tree->release(e);
        tree->CompleteSplits(k);
        // Completing the splits changes the parents only; a page that
        // changed meanwhile keeps its bit for the next round.
        e = tree->relatch(number, seen, false);
        if (e == nullptr) return nullptr;
        tree->note_change(e);
        e->image[BLINK_OFF_BITS] &= uint8_t(~BLINK_SPLIT_PENDING);
    }

    std::vector<std::pair<a_blink_key, int>> settle;
    // The group lock of an entry removed is taken without waiting under
    // the latch (an entry whose group lock is busy stays for a later round)
    // and held until its count is settled.
    std::vector<std::unique_ptr<a_blink_group_hold>> groups;
    if (blink_is_leaf(e->image)) {
        const bool snapshots = rules.SnapshotsActive();
        for (bool removed = true; removed;) {
            removed = false;
            BLinkEntryWalk w(e->image);
            a_blink_path path;
            path.levels = 1;
            while (w.next()) {
                const uint8_t f = w.flags();
                if ((f & (BLINK_ENTRY_DATA | BLINK_ENTRY_DELETED)) != (BLINK_ENTRY_DATA | BLINK_ENTRY_DELETED))
                    continue;
                if ((f & BLINK_ENTRY_SNAPSHOT) && snapshots) continue;
                a_row_id row;
                tree->key_row_id(w.key().bytes, w.key().length, &row);
                if (!rules.DeleteCommitted(row)) continue;
                a_blink_group_hold group;
                group.lock = tree->group_lock(w.key().bytes, column_bytes_of(w.key()));
                if (!tsk_try_lock(group.lock)) {
                    group.lock = nullptr;
                    continue;
                }
                path.at[0].entry = e;
                path.at[0].page = number;
                path.at[0].hit.ordinal = w.ordinal();
                path.at[0].hit.offset = w.offset();
                path.here = w.key();
                tree->remove_leaf_entry(path, &row);
                if (path.settle_distinct) {
                    settle.emplace_back(path.here, path.settle_distinct);
                    groups.emplace_back(new a_blink_group_hold);
                    std::swap(groups.back()->lock, group.lock);
                }
                removed = true;
                break;
            }
        }
    }

    if (blink_is_leaf(e->image) && BLink::fill_percent(e->image) < 5) {
        an_index_key k;
        high_key(k);
        tree->release(e);
        e = nullptr;
        a_blink_path path;
        tree->descend(path, k, true);
        if (BLink::fill_percent(path.leaf().entry->image) <= 4)
            tree->merge_up(path, path.levels - 1);
        else
            tree->release_path(path);
    }
    if (!settle.empty() && e != nullptr) {
        // Settling descends this tree: the page goes first.
        tree->release(e);
        e = nullptr;
    }
    for (auto &s : settle) {
        an_index_key k;
        key_of(s.first, tree->ref, k);
        tree->settle_distinct(k, s.second);
    }
    groups.clear();
    return e;
}
