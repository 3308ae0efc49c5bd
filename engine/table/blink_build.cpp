// Build, reorganise, truncate and the constraint check of a B-link tree
// (see blink_build.h).
//
// A build appends while its keys ascend: the previous insert's leaf is
// latched again and searched alone, without a descent, as long as no split
// came between; its new pages come in blocks of 8 from a block allocator.
#include "engine/table/blink_build.h"

#include <string.h>

#include <memory>
#include <vector>

#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/store/database_file.h"
#include "engine/store/page_allocator.h"
#include "engine/store/page_cache.h"
#include "engine/table/blink_delete.h"
#include "engine/table/table_layout.h"

namespace {

// Entries marked deleted can still sit in a leaf, and not every entry need be data. Reorganise and
// CheckConstraint both filter with this, so such entries are neither carried over nor tested.
bool live_data(uint8_t flags) { return (flags & BLINK_ENTRY_DATA) && !(flags & BLINK_ENTRY_DELETED); }

// Length of the part before the row id. A long key has a fixed column part; for the others the row
// id is the tail, and a key shorter than a row id gives 0 rather than wrapping round the unsigned
// subtraction.
unsigned column_bytes_of(const a_blink_key &k) {
    if (k.flags & BLINK_ENTRY_LONG) return KEY_LONG_COLUMNS;
    return k.length >= KEY_ROWID_BYTES ? k.length - KEY_ROWID_BYTES : 0;
}

// The lengths are compared before the bytes, so memcmp stays inside both keys. The row id takes no
// part: two rows with the same column bytes match. An entry without BLINK_ENTRY_DATA matches
// nothing.
bool same_columns(const uint8_t *a, unsigned columns, const a_blink_key &b) {
    return b.length >= KEY_ROWID_BYTES && (b.flags & BLINK_ENTRY_DATA) && column_bytes_of(b) == columns &&
           memcmp(a, b.bytes, columns) == 0;
}

// An index without a table definition passes. Build and Reorganise answer BLINK_ST_OK for a table
// that does not, leaving its tree untouched.
bool buildable(const TableDef *t) {
    return t == nullptr || (t->table_type < 21 && t->server_type == SERVER_TYPE_LOCAL);
}

}  // namespace

// Follows the first child from the root down to the wanted level and returns 0 when there is no
// root. Only the page number survives the call: the latch is gone by then, so callers latch the
// page again.
uint32_t BLink::leftmost_page(unsigned level) {
    tsk_rwlock_shared(&rw);
    uint32_t page = root;
    tsk_rwlock_release(&rw);
    if (page == 0) return 0;
    CacheInfo *e = latch(page, true);
    // Each child is latched before its parent is released, so the link just read cannot go stale
    // in between. A level at or above the root's ends the loop at once and yields the root page.
    while (blink_level(e->image) > level) {
        CacheInfo *c = latch(blink_entry_child(blink_entries(e->image)), true);
        release(e);
        e = c;
    }
    page = page_number_index(e->page);
    release(e);
    return page;
}

// Walks the leaf chain from left to right. The visitor runs with the leaf latched and the image is
// valid only during that call; returning false ends the walk. The right neighbour is latched
// before the current leaf is let go.
void BLink::for_each_leaf(const std::function<bool(const uint8_t *image, uint32_t page)> &visit) {
    const uint32_t first = leftmost_page(0);
    if (first == 0) return;
    CacheInfo *e = latch(first, true);
    for (;;) {
        if (!visit(e->image, page_number_index(e->page))) break;
        const uint32_t right = blink_right(e->image);
        if (right == 0) break;
        CacheInfo *next = latch(right, true);
        release(e);
        e = next;
    }
    release(e);
}

// Only forgets the tree; it frees no page. The caller must have freed the pages already or, like
// Reorganise, hold the number of the first leaf, since nothing leads to them afterwards. Callers
// that go on inserting call Open again.
void BLink::reset_root() {
    tsk_rwlock_exclusive(&rw);
    root = 0;
    root_level = 0;
    open_flag.store(0, std::memory_order_release);
    tsk_rwlock_release(&rw);
    current.clear_clustering();
    current.key_value_count = 0;
    dirty = 1;
}

// Returns numbers instead of visiting pages so that a caller can free them afterwards: the right
// link of each page has been read before any page goes.
std::vector<uint32_t> BLink::level_pages(unsigned level) {
    std::vector<uint32_t> pages;
    for (uint32_t page = leftmost_page(level); page != 0;) {
        CacheInfo *e = latch(page, true);
        pages.push_back(page);
        page = blink_right(e->image);
        release(e);
    }
    return pages;
}

// ---- build ----

int BLink::build_insert(a_blink_caller &caller, const an_index_key &key, a_blink_append &at) {
    // A key with a null is exempt from the uniqueness test below and takes the other branch of the
    // foreign key test. Without a ref, nulls are accepted.
    const bool has_null = (key.flags & KEY_FLAG_HAS_NULL) != 0;
    if (has_null && ref != nullptr && !ref->allows_nulls()) return BLINK_ST_NULL_NOT_ALLOWED;
    if (current.max_key_distance.load() >= 1 && (key.flags & KEY_FLAG_DATA)) track_key_distance(key);
    a_blink_path &path = at.path;
    bool placed = false;
    // The remembered leaf is tried only if no split was counted since the last insert and the key
    // sorts strictly after the last one. Anything else, an equal key included, goes through
    // descend.
    if (at.valid && splits.load() == at.splits && index_key_compare(key, at.last) > 0) {
        // Ascending: the previous leaf, searched alone when it still holds
        // what this build left there and the key falls inside it.
        a_blink_position &leaf = path.leaf();
        CacheInfo *e = latch(leaf.page, false);
        // No latch is held between two inserts, so another caller may have changed the leaf. The
        // counter saved after the last insert shows whether it is still as it was left.
        if (e->change_counter == leaf.counter) {
            leaf.hit = blink_search(e->image, key, this, &path.prev, &path.here);
            // A position past the last entry does not prove that the key belongs in this leaf; it
            // could belong further right. In a leaf of 40 entries, ordinal 39 is accepted, while
            // 40 releases the leaf and descends.
            if (leaf.hit.ordinal < blink_count(e->image)) {
                leaf.entry = e;
                // The path is reused from insert to insert and holds a pointer, while the callers'
                // key is a loop variable. It must point at the present key.
                path.key = &key;
                placed = true;
            }
        }
        if (!placed) release(e);
    }
    if (!placed) descend(path, key, true);
    a_blink_position &leaf = path.leaf();
    const uint8_t *image = leaf.entry->image;
    // path.here describes an entry only when the position lies inside the leaf, so each later use
    // of it depends on this flag.
    const bool has_here = leaf.hit.ordinal < blink_count(image);
    const unsigned columns = key.column_bytes();
    // Entries with equal columns lie side by side, ordered by row id, so the two neighbours of the
    // insert position are enough to tell whether these columns are already present.
    const bool prev_equal = same_columns(key.bytes, columns, path.prev);
    const bool here_equal = has_here && same_columns(key.bytes, columns, path.here);
    if (unique() && !has_null && (prev_equal || here_equal)) {
        release_path(path);
        at.valid = false;
        return ref && ref->is_primary() ? BLINK_ST_DUPLICATE_PRIMARY : BLINK_ST_DUPLICATE;
    }
    if (has_here && (leaf.hit.state & KEY_POS_EQUAL)) {
        release_path(path);
        at.valid = false;
        return BLINK_ST_OK;  // the row is indexed already
    }
    // The key flags are stored as entry flags unchanged, and Reorganise reads them back with the
    // same masks, so the KEY_FLAG and BLINK_ENTRY bits must agree.
    const uint8_t flags = uint8_t(key.flags & (KEY_FLAG_DATA | KEY_FLAG_HAS_NULL | KEY_FLAG_LONG));
    uint8_t long_bytes[KEY_MAX];
    const uint8_t *bytes = stored_bytes(key, long_bytes);
    const uint64_t splits_before = splits.load();
    caller.ind_add++;
    const bool pending =
        page_insert(path, path.levels - 1, bytes, key.length, flags, 0, path.prev, has_here ? &path.here : nullptr);
    // Taken after the insert and before the latch goes, so this insert's own change is included
    // and any later one shows up as a difference.
    leaf.counter = leaf.entry->change_counter;
    release_path(path);
    at.splits = splits.load();
    // If the count went from 7 to 8 during the insert, the key may now be in another page, so the
    // remembered leaf is dropped and the next key descends.
    at.valid = at.splits == splits_before;
    at.last.copy_from(key);
    // Runs after the path is released. at.splits was read before it, so a split counted in here
    // also sends the next insert through descend.
    if (pending) CompleteSplits(key);
    // Also done without the path's latches. The flag is cleared because the same path serves the
    // next insert.
    if (path.settle_distinct) {
        settle_distinct(key, 1);
        path.settle_distinct = 0;
    }

    // Foreign keys: a child key whose columns are new needs its parent.
    if (!has_null && ref != nullptr && (ref->flags & INDEX_REF_HAS_FOREIGN) && !prev_equal && !here_equal) {
        // Only the first key with given columns is looked up: three child rows with the value 7
        // cost one search, as the second and third find an equal neighbour. The entry is already
        // in the tree when a missing parent is reported.
        for (an_index *d = ref->first; d; d = d->next) {
            if (!d->is_foreign()) continue;
            an_index_key pkey;
            BLink *parent = blink_fk_parent(d, key, pkey);
            if (parent != nullptr && parent->CountEqual(pkey, 1) == 0) return BLINK_ST_PARENT_MISSING;
        }
    } else if (has_null && ref != nullptr && (ref->flags & INDEX_REF_HAS_FOREIGN) &&
               !(key.options & KEY_OPT_ALL_NULL)) {
        // A key with a null needs no parent unless the foreign key is all-or-none. Then (5, null)
        // is refused, while (null, null) passes through KEY_OPT_ALL_NULL.
        for (an_index *d = ref->first; d; d = d->next)
            if (d->is_foreign() && (d->fkey_flags & FKEY_ALL_OR_NONE)) return BLINK_ST_PARENT_MISSING;
    }
    return BLINK_ST_OK;
}

// Every parent is resolved, and locked if the caller has a lock object, before the tree is opened.
// On failure the status is returned at once, and locks already taken are not given back here.
int BLink::OpenLockingParents(a_blink_caller &caller) {
    if (ref != nullptr && (ref->flags & INDEX_REF_HAS_FOREIGN)) {
        for (an_index *d = ref->first; d; d = d->next) {
            if (!d->is_foreign()) continue;
            const int resolved = cat_index_resolve_parent(d, nullptr);
            if (resolved != BLINK_ST_OK) return resolved;
            if (caller.locks == nullptr || d->primary_table == nullptr) continue;
            const int st = caller.locks->LockTable(d->primary_table->table_id, 0x80000);
            if (st != BLINK_ST_OK) return st;
        }
    }
    return Open();
}

// Feeds the source's keys one by one to build_insert, first in table order. If a batch of inserts
// causes too many disk reads, the tree is emptied and the build runs again in key order. Keys
// inserted before an error or a cancel stay in the tree.
int BLink::Build(a_blink_caller &caller, BLinkBuildSource &source, bool allow_restart) {
    if (!buildable(table)) return BLINK_ST_OK;
    // The parent tables of this index's foreign keys stay as they are while
    // their keys are checked.
    const int open = OpenLockingParents(caller);
    if (open != BLINK_ST_OK) return open;
    std::unique_ptr<DbPageBlockAllocator> pages;
    if (file != nullptr) {
        pages.reset(new DbPageBlockAllocator(file, BLINK_BUILD_BLOCK, table ? table->table_id : 0, PAGE_USAGE_INDEX));
        // The tree only borrows this pointer and the unique_ptr owns the object. The pointer must
        // therefore be cleared before each reset of pages.
        allocator = pages.get();
    }
    int mode = BLINK_BUILD_TABLE_ORDER;
    int status = BLINK_ST_OK;
    for (bool again = true; again;) {
        again = false;
        if (!source.Open(mode)) {
            status = BLINK_ST_NOT_FOUND;
            break;
        }
        a_blink_append at;
        unsigned in_batch = 0, reading = 0;
        uint64_t rows_seen = 0;
        for (;;) {
            an_index_key key;
            int pending = BLINK_ST_OK;
            // Next returns false both at the end and on failure. pending tells them apart: it
            // stays BLINK_ST_OK at a normal end and becomes the result of the build.
            if (!source.Next(key, &pending)) {
                status = pending;
                break;
            }
            // A cancel is looked for once per batch, before the key just read is inserted.
            if (++rows_seen % BLINK_BUILD_BATCH == 0 && caller.cancel_pending()) {
                status = BLINK_ST_INTERRUPTED;
                break;
            }
            // Sampled after Next, so reads made to fetch the row are left out and only those
            // during the insert count.
            const uint64_t reads = source.DiskReads();
            status = build_insert(caller, key, at);
            if (status != BLINK_ST_OK) break;
            if (mode == BLINK_BUILD_TABLE_ORDER) {
                // Counts inserts that read, not pages: an insert that reads three pages adds one.
                if (source.DiskReads() != reads) reading++;
                if (++in_batch == BLINK_BUILD_BATCH) {
                    // Each batch is judged alone, since both counters go back to zero after it.
                    // Exactly BLINK_BUILD_RESTART_READS reading inserts do not yet trigger the
                    // restart.
                    if (reading > BLINK_BUILD_RESTART_READS && allow_restart) {
                        // Inserts in table order keep reading index pages:
                        // start again with the keys sorted.
                        allocator = nullptr;
                        // The unused pages of the block go back before the tree is emptied, and a
                        // fresh allocator follows once the tree is open again.
                        pages.reset();
                        Truncate();
                        Open();
                        if (file != nullptr) {
                            pages.reset(new DbPageBlockAllocator(file, BLINK_BUILD_BLOCK, table ? table->table_id : 0,
                                                                 PAGE_USAGE_INDEX));
                            allocator = pages.get();
                        }
                        mode = BLINK_BUILD_KEY_ORDER;
                        // The next round declares a new a_blink_append, so no leaf of the emptied
                        // tree is remembered. Key order skips the read count, hence there is at
                        // most one restart.
                        again = true;
                        break;
                    }
                    in_batch = reading = 0;
                }
            }
        }
    }
    // Pages of the last block not handed out go back to the dbspace.
    allocator = nullptr;
    pages.reset();
    return status;
}

// ---- truncate ----

void BLink::drop_map_pages() {
    // The rows that long keys name through the map are told, then the map
    // pages go.
    std::vector<uint32_t> maps;
    {
        // The list is taken over in one swap, so the lock is not held while pages are fetched.
        std::lock_guard<std::mutex> guard(sets_lock_);
        maps.swap(map_pages_);
    }
    // Slots of 8 bytes start at offset 24. With 4096-byte pages that gives (4096 - 28) / 8 = 508
    // slots, the last ending at 24 + 508 * 8 = 4088.
    const uint32_t slots = (g_cache->page_size - 28) / 8;
    for (uint32_t page : maps) {
        CacheInfo *e = cache_get_page(page_id(page), db_->database_number, 0, 0, 0);
        for (uint32_t i = 0; i < slots && Rows() != nullptr; i++) {
            const uint8_t *s = e->image + 24 + 8 * i;
            // A slot holds the row's page index at offset 0, its slot number at 4 and a 16-bit
            // value at 6; where that value is zero, no row is told.
            if (page_get16(s, 6) == 0) continue;
            Rows()->DropIndexReference(a_row_id{page_get32(s, 0) & ROW_PAGE_INDEX_MASK, table ? table->dbspace : dbspace,
                                              uint16_t(page_get16(s, 4) & BLINK_REF_SLOT)});
        }
        {
            std::lock_guard<std::mutex> guard(sets_lock_);
            if (long_value_bitmap != nullptr) drop_map_page(e->page);
        }
        if (file != nullptr)
            file->ReleasePage(e, 0, PAGE_USAGE_BITMAP_SET, table ? table->table_id : 0);
        else
            release(e);
    }
}

void BLink::drop_all_pages() {
    drop_map_pages();
    // Every page of every level, each chain from its leftmost page.
    std::vector<uint32_t> pages;
    tsk_rwlock_shared(&rw);
    const bool has_root = root != 0;
    const unsigned top = root_level;
    tsk_rwlock_release(&rw);
    // All levels are listed before any page is freed, because finding the leftmost page of a lower
    // level descends through the upper ones. With root_level 2, levels 0, 1 and 2 are collected.
    for (unsigned level = 0; has_root && level <= top; level++) {
        const std::vector<uint32_t> chain = level_pages(level);
        pages.insert(pages.end(), chain.begin(), chain.end());
    }
    for (uint32_t page : pages) free_index_page(latch(page, false));
    reset_root();
    current.leaf_page_count = 0;
    dirty = 1;
}

int32_t BLink::Truncate() {
    tsk_rwlock_shared(&rw);
    const bool has_root = root != 0;
    tsk_rwlock_release(&rw);
    const int32_t span = current.max_key_distance.load();
    if (!has_root) {
        // Without a root there are no pages to free, only the distance to restart. A span of 57 is
        // returned and 1 is stored; 0 and -1 mean not tracked and stay as they are.
        if (span == -1 || span == 0) return 0;
        current.max_key_distance = 1;
        dirty = 1;
        return span;
    }
    Open();
    drop_all_pages();
    // Every page went back: the page sets start again from the database.
    if (files != nullptr) renew_page_sets();
    // The span was read before the pages went, so tracking stays on or off as it was. On this path
    // the result is 1 or 0, not the old span.
    const bool tracked = span != 0 && span != -1;
    set_key_distance_tracking(tracked);
    return tracked ? 1 : 0;
}

// ---- reorganise ----

int BLink::Reorganise(a_blink_caller &caller) {
    if (!buildable(table)) return BLINK_ST_OK;
    // A table without a layout (no count kept) is reorganised as it is.
    if (table != nullptr && table->layout != nullptr && table->layout->RowCount() == 0) {
        Truncate();
        return BLINK_ST_OK;
    }
    const int open = OpenLockingParents(caller);
    if (open != BLINK_ST_OK) return open;
    // The interior levels go; the old leaves are read from their chain.
    const uint32_t first_leaf = leftmost_page(0);
    // The first leaf and the interior pages must be found while the root is still there. After
    // reset_root the old leaves are reached only through first_leaf and their right links.
    std::vector<uint32_t> interior;
    for (unsigned level = root_level; level > 0; level--) {
        const std::vector<uint32_t> chain = level_pages(level);
        interior.insert(interior.end(), chain.begin(), chain.end());
    }
    const int32_t leaves = current.leaf_page_count.load();
    for (uint32_t page : interior) free_index_page(latch(page, false));
    drop_map_pages();  // long keys name their rows directly again
    reset_root();
    const int st = Open();
    if (st != BLINK_ST_OK) return st;
    current.leaf_page_count = leaves + 1;  // the old leaves still count until they go

    a_blink_append at;
    std::vector<uint8_t> copy(g_cache->page_size);
    for (uint32_t page = first_leaf; page != 0;) {
        // The leaf is copied and its right link read before it is freed. The new tree can then
        // take the page again, and no old leaf is latched during build_insert.
        CacheInfo *e = latch(page, false);
        memcpy(copy.data(), e->image, copy.size());
        page = blink_right(e->image);
        free_index_page(e);
        BLinkEntryWalk w(copy.data());
        while (w.next()) {
            // Deleted entries are left behind here. The others come in key order from the chain,
            // which suits the ascending path of build_insert.
            if (!live_data(w.flags())) continue;
            an_index_key key;
            key.init(ref);
            key.flags = uint8_t(w.flags() & (KEY_FLAG_DATA | KEY_FLAG_HAS_NULL | KEY_FLAG_LONG));
            key.length = w.key().length;
            memcpy(key.bytes, w.key().bytes, key.length);
            if (key.is_long() && key.length == KEY_MAX) {
                // A direct reference to the row again: the map pages are gone.
                a_row_id row;
                key_row_id(key.bytes, key.length, &row);
                uint8_t *r = key.bytes + KEY_LONG_COLUMNS;
                // The page index goes in low byte first, then the slot: page index 0x012345 and
                // slot 0x12 give 45 23 01 00 12 00. Bits of the last byte outside BLINK_REF_SLOT
                // stay clear.
                for (int i = 0; i < 4; i++) r[i] = uint8_t(row.page_index >> (8 * i));
                r[4] = uint8_t(row.slot);
                r[5] = uint8_t((row.slot >> 8) & (BLINK_REF_SLOT >> 8));
            }
            // Each key passes the uniqueness and foreign key tests again, which is why the parents
            // were locked first. An error ends the reorganisation.
            const int s = build_insert(caller, key, at);
            if (s != BLINK_ST_OK) return s;
        }
    }
    return BLINK_ST_OK;
}

// ---- constraint over the entries ----

int BLink::CheckConstraint(a_blink_caller &caller, const an_index *def, uint32_t *out) {
    (void)caller;
    if (out) *out = 0;
    tsk_rwlock_shared(&rw);
    const bool has_root = root != 0;
    tsk_rwlock_release(&rw);
    if (!open_flag.load() && !has_root) return BLINK_ST_OK;
    BLink *parent = nullptr;
    if (def != nullptr && def->is_foreign()) {
        an_index *primary = def->primary_def;
        // If the parent index has no B-link tree behind it, parent stays null and the foreign key
        // is not tested.
        parent = primary && primary->ref ? dynamic_cast<BLink *>(primary->ref->physical) : nullptr;
        if (parent != nullptr) {
            const int st = parent->Open();
            if (st != BLINK_ST_OK) return st;
        }
    }
    Open();
    // Without a definition neither uniqueness nor nulls nor parents are tested. A foreign key
    // accepts nulls here whatever allows_nulls says.
    const bool uniqueness = def != nullptr && (def->is_unique() || def->is_primary());
    const bool nulls_ok = def == nullptr || def->allows_nulls() || def->is_foreign();
    int status = BLINK_ST_OK;
    // Kept outside the visitor, so the last entry of one leaf is compared with the first of the
    // next.
    a_blink_key previous;
    bool have_previous = false;
    std::vector<a_blink_key> parents_to_check;
    for_each_leaf([&](const uint8_t *image, uint32_t) {
        BLinkEntryWalk w(image);
        while (w.next()) {
            if (!live_data(w.flags())) continue;
            const a_blink_key &k = w.key();
            if (k.flags & BLINK_ENTRY_HAS_NULL) {
                if (!nulls_ok) {
                    status = BLINK_ST_NULL_NOT_ALLOWED;
                    return false;
                }
            } else {
                // Equal columns are adjacent in the chain, so one remembered entry is enough: 3,
                // 3, 5 fails at the second 3.
                if (uniqueness && have_previous && same_columns(k.bytes, column_bytes_of(k), previous)) {
                    status = def->is_primary() ? BLINK_ST_DUPLICATE_PRIMARY : BLINK_ST_DUPLICATE;
                    return false;
                }
                // One key per distinct value is kept: 7, 7, 7, 9 leads to two lookups.
                if (parent != nullptr && !(have_previous && same_columns(k.bytes, column_bytes_of(k), previous)))
                    parents_to_check.push_back(k);
            }
            previous = k;
            have_previous = true;
        }
        return true;
    });
    if (status != BLINK_ST_OK) return status;
    // The parents are looked up once this tree's latches are gone.
    for (const a_blink_key &k : parents_to_check) {
        an_index_key pkey;
        pkey.init(def->primary_def->ref);
        // Keys with a null were not collected, so KEY_FLAG_HAS_NULL has no place in this mask.
        pkey.flags = uint8_t(k.flags & (KEY_FLAG_DATA | KEY_FLAG_LONG));
        pkey.length = k.length;
        memcpy(pkey.bytes, k.bytes, k.length);
        if (parent->CountEqual(pkey, 1) == 0) return BLINK_ST_PARENT_MISSING;
    }
    return BLINK_ST_OK;
}
