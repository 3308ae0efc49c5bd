// The B-link tree: opening, descent with move-right, the finds, insert
// with its checks, split with the parent update or the pending bit, the
// completion of pending splits and new roots (see blink.h).
//
// Latch order: top to bottom, left to right; a split holds the left page,
// then the new page, then tries the parent without waiting. A position is
// reused only when its entry's change counter is the one remembered.
#include "engine/table/blink.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>

#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/store/cache_read.h"
#include "engine/store/database_file.h"
#include "engine/store/fileset.h"
#include "engine/store/page_allocator.h"
#include "engine/store/page_cache.h"
#include "engine/table/blink_delete.h"
#include "engine/values/row.h"
#include "utils/messages/err_assertion.h"

namespace {

uint32_t get_be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool entry_live_data(uint8_t flags) { return (flags & BLINK_ENTRY_DATA) && !(flags & BLINK_ENTRY_DELETED); }

// Column bytes of a stored full key (242 for a long key).
unsigned stored_columns(const a_blink_key &k) {
    if (k.flags & BLINK_ENTRY_LONG) return KEY_LONG_COLUMNS;
    return k.length >= KEY_ROWID_BYTES ? k.length - KEY_ROWID_BYTES : 0;
}

// A boundary entry carries the columns of the key it copies.
bool same_columns(const uint8_t *a, unsigned na, uint8_t fa, const a_blink_key &b) {
    if (b.length < KEY_ROWID_BYTES) return false;
    const unsigned ca = (fa & BLINK_ENTRY_LONG) ? KEY_LONG_COLUMNS : (na >= KEY_ROWID_BYTES ? na - KEY_ROWID_BYTES : 0);
    const unsigned cb = stored_columns(b);
    return ca == cb && memcmp(a, b.bytes, ca) == 0;
}

// Walks a page up to ordinal: the full keys before and at it.
void keys_at(const uint8_t *image, uint16_t ordinal, a_blink_key *prev, a_blink_key *here) {
    prev->length = 0;
    here->length = 0;
    BLinkEntryWalk w(image);
    while (w.next()) {
        if (w.ordinal() == ordinal) {
            *here = w.key();
            return;
        }
        *prev = w.key();
    }
}

}  // namespace

void a_blink_caller::add_unresolved(const an_index *fk, int32_t n) {
    for (auto it = unresolved.begin(); it != unresolved.end(); ++it) {
        if (it->first != fk) continue;
        it->second += n;
        if (it->second <= 0) unresolved.erase(it);
        return;
    }
    if (n > 0) unresolved.emplace_back(fk, n);
}

BLink *blink_fk_parent(const an_index *fk, const an_index_key &key, an_index_key &parent_key) {
    an_index *primary = fk ? fk->primary_def : nullptr;
    BLink *parent = primary && primary->ref ? dynamic_cast<BLink *>(primary->ref->physical) : nullptr;
    if (parent == nullptr) return nullptr;
    blink_columns_key(key, parent_key);
    if (key.value_order == 1 && (key.values != nullptr || key.decoded != nullptr)) {
        // The child's values go by the child table's column numbers, the
        // parent index reads its columns by its own: the key carries them
        // in key-column order instead.
        const uint32_t n = cat_index_column_count(key.ref);
        dfv_RowValues *own = dfv_RowValues::NewCleared(nullptr, n);
        for (uint32_t i = 0; i < n; i++) {
            a_value v;
            if (key.column_value(i, v)) own->SetValue(i, v);
        }
        parent_key.free_values();
        parent_key.decoded = own;
        parent_key.values = nullptr;
        parent_key.value_order = 0;
    }
    parent_key.ref = primary->ref;
    return parent;
}

const uint8_t *BLink::stored_bytes(const an_index_key &key, uint8_t *buffer) {
    if (!key.is_long() || !key.is_data() || Rows() == nullptr) return key.bytes;
    // A long key refers to its row directly: the row is told so.
    memcpy(buffer, key.bytes, key.length);
    a_row_id row;
    key_row_id(key.bytes, key.length, &row);
    Rows()->MarkIndexReference(row);
    buffer[KEY_LONG_COLUMNS + 5] |= uint8_t(BLINK_REF_MARKED >> 8);
    return buffer;
}

void blink_columns_key(const an_index_key &key, an_index_key &out) {
    out.copy_from(key);
    out.flags = uint8_t(key.flags & ~KEY_FLAG_DATA);
    if (out.length >= KEY_ROWID_BYTES) {
        uint8_t *r = out.bytes + out.length - KEY_ROWID_BYTES;
        r[0] = KEY_ROWID_BEFORE;
        memset(r + 1, 0, KEY_ROWID_BYTES - 1);
    }
}

BLink::BLink(an_index_ref *index_ref, TableDef *t, DbFileDatabase *db, uint16_t space, int32_t id)
    : a_physical_index(index_ref, t, space, id),
      index_lock_id(uint32_t(id) > BLINK_LOCK_ID_MAX && uint32_t(id) != BLINK_LOCK_ID_MAX + 1 ? BLINK_LOCK_ID_ANY
                                                                                           : uint32_t(id)),
      db_(db) {
    files = db;
    tsk_rwlock_init(&rw);
    if (t != nullptr) encrypted = (t->flags_e & TAB_E_ENCRYPTED) != 0;
}

BLink::~BLink() = default;

namespace {
std::atomic<BLinkRowsFactory> g_rows_factory{nullptr};
}  // namespace

void blink_set_rows_factory(BLinkRowsFactory make) { g_rows_factory.store(make, std::memory_order_release); }

BLinkRows *BLink::Rows() {
    if (rows != nullptr || table == nullptr) return rows;
    if (BLinkRows *made = made_rows_.load(std::memory_order_acquire)) return made;
    const BLinkRowsFactory make = g_rows_factory.load(std::memory_order_acquire);
    if (make == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(rows_lock_);
    if (own_rows_ == nullptr) {
        own_rows_.reset(make(table));
        made_rows_.store(own_rows_.get(), std::memory_order_release);
    }
    return own_rows_.get();
}

// ---- pages ----

CacheInfo *BLink::latch(uint32_t index, bool shared, bool no_wait) {
    CacheInfo *e = cache_get_page(page_id(index), db_->database_number, shared ? 1 : 0, no_wait ? 1 : 0, 0);
    if (e == nullptr && !no_wait)
        err_assertion(1, BLINK_ERR_NO_PAGE, "Index page not available (table %u, page 0x%x)",
                      table ? table->table_id : 0, index);
    if (e != nullptr && page_usage(e->image) != PAGE_USAGE_INDEX) stop_on_page(e, BLINK_ERR_NOT_LEAF_PAGE, index);
    return e;
}

void BLink::release(CacheInfo *entry) {
    if (entry != nullptr) cache_release_page(entry);
}

void BLink::note_change(CacheInfo *entry) { cache_note_page_change(entry); }

CacheInfo *BLink::new_page(uint8_t level) {
    if (file == nullptr && allocator == nullptr)
        err_assertion(1, BLINK_ERR_NO_DBSPACE, "Unable to open dbspace when allocating index page");
    CacheInfo *e = allocator != nullptr ? allocator->NewPage(PAGE_USAGE_INDEX)
                                        : file->AllocateFormattedPage(PAGE_USAGE_INDEX, table ? table->table_id : 0, 0);
    if (e == nullptr) err_assertion(1, BLINK_ERR_NO_DBSPACE, "Unable to open dbspace when allocating index page");
    note_change(e);
    blink_format_page(e->image, g_cache->page_size, level, table ? table->table_id : 0, uint32_t(phys_index_id),
                      encrypted);
    {
        std::lock_guard<std::mutex> guard(sets_lock_);
        if (allocation_bitmap != nullptr) add_index_page(e->page);
    }
    if (level == 0) add_leaf_pages(1);
    return e;
}

bool BLink::unique() const {
    return ref != nullptr && (ref->flags & (INDEX_REF_UNIQUE | INDEX_REF_UNIQUE_IN_EFFECT | INDEX_REF_PRIMARY)) != 0;
}

void BLink::key_row_id(const uint8_t *bytes, unsigned length, a_row_id *row) const {
    const uint8_t *r = bytes + length - KEY_ROWID_BYTES;
    row->page_index = get_be32(r + 1) & ROW_PAGE_INDEX_MASK;
    row->slot = uint16_t((uint16_t(r[5]) << 8 | r[6]) >> 1);
    row->dbspace = table != nullptr ? table->dbspace : dbspace;
}

// ---- opening ----

void BLink::make_root_locked() {
    CacheInfo *e = new_page(0);
    e->image[BLINK_OFF_BITS] |= BLINK_LEFTMOST;
    blink_append_full(e->image, BLINK_END_KEY, BLINK_END_KEY_LENGTH, 0, 0);
    root = page_number_index(e->page);
    root_level = 0;
    set_depth(1);
    if (current.leaf_page_count.load() < 1) current.leaf_page_count = 1;
    if (current.key_value_count.load() < 0) current.key_value_count = 0;
    dirty = 1;
    release(e);
}

int BLink::Open() {
    if (open_flag.load(std::memory_order_acquire)) return BLINK_ST_OK;
    tsk_rwlock_exclusive(&rw);
    const int st = open_locked();
    tsk_rwlock_release(&rw);
    return st;
}

// With the tree's lock held exclusively.
int BLink::open_locked() {
    if (open_flag.load()) return BLINK_ST_OK;
    // Foreign keys not bound yet find the index they reference first.
    for (an_index *d = ref != nullptr ? ref->first : nullptr; d; d = d->next) {
        if (!d->is_foreign() || (d->flags & INDEX_DEF_PARENT_RESOLVED)) continue;
        const int st = cat_index_resolve_parent(d, nullptr);
        if (st != BLINK_ST_OK) return st;
    }
    file = db_ != nullptr ? fileset_find(db_, dbspace) : nullptr;
    if (root != 0) {
        CacheInfo *e = index_page_or_stop(root, BLINK_ERR_NOT_ROOT_PAGE);
        root_level = blink_level(e->image);
        release(e);
    } else {
        if (file == nullptr) err_assertion(1, BLINK_ERR_NO_DBSPACE, "Unable to open dbspace when allocating index page");
        make_root_locked();
    }
    map_slots_per_page = uint16_t((g_cache->page_size - 28) / 8);
    open_flag.store(1, std::memory_order_release);
    return BLINK_ST_OK;
}

bool BLink::TryOpen() {
    if (open_flag.load(std::memory_order_acquire)) return true;
    if (!tsk_rwlock_try_exclusive(&rw)) return false;
    const int st = open_locked();
    tsk_rwlock_release(&rw);
    return st == BLINK_ST_OK;
}

CacheInfo *BLink::index_page_or_stop(uint32_t index, uint32_t error) {
    CacheInfo *e = cache_get_page(page_id(index), db_->database_number, 1, 0, 0);
    if (e == nullptr)
        err_assertion(1, BLINK_ERR_NO_PAGE, "Index page not available (table %u, page 0x%x)",
                      table ? table->table_id : 0, index);
    const bool wrong = page_usage(e->image) != PAGE_USAGE_INDEX ||
                       (error == BLINK_ERR_NOT_LEAF_IN_CHAIN && !blink_is_leaf(e->image));
    if (wrong) stop_on_page(e, error, index);
    return e;
}

void BLink::stop_on_page(CacheInfo *e, uint32_t error, uint32_t index) {
    // The image goes to the invalid-page dump before the server stops.
    cache_dump_entry_image(e);
    release(e);
    const int table_id = table ? int(table->table_id) : 0;
    if (error == BLINK_ERR_NOT_ROOT_PAGE)
        err_assertion(1, error, "Expecting page read to be a root index page (table %d, page 0x%x)", table_id, index);
    else
        err_assertion(1, error, "Expecting page read to be a leaf index page (table %d, page 0x%x)", table_id, index);
    abort();  // a fatal check does not come back
}

// ---- descent ----

void BLink::descend(a_blink_path &path, const an_index_key &key, bool leaf_exclusive, BLinkValueSource *source) {
    if (source == nullptr) source = this;
    path.key = &key;
    tsk_rwlock_shared(&rw);
    const uint32_t r = root;
    const unsigned top = root_level;
    CacheInfo *e = latch(r, top > 0 || !leaf_exclusive);
    tsk_rwlock_release(&rw);
    // The root read may be older than a new root made meanwhile; its level
    // byte is what counts.
    const unsigned levels = blink_level(e->image) + 1u;
    path.levels = levels;
    for (unsigned i = 0;; i++) {
        const bool leaf = blink_is_leaf(e->image);
        const bool shared = !leaf || !leaf_exclusive;
        a_blink_hit hit = blink_search(e->image, key, source, leaf ? &path.prev : nullptr, leaf ? &path.here : nullptr);
        while (hit.ordinal >= blink_count(e->image) && blink_right(e->image) != 0) {
            CacheInfo *right = latch(blink_right(e->image), shared);
            release(e);
            e = right;
            hit = blink_search(e->image, key, source, leaf ? &path.prev : nullptr, leaf ? &path.here : nullptr);
        }
        a_blink_position &pos = path.at[i];
        pos.page = page_number_index(e->page);
        pos.counter = e->change_counter;
        pos.entry = e;
        pos.hit = hit;
        pos.child = 0;
        if (leaf || i + 1 >= BLINK_MAX_LEVELS) {
            path.levels = i + 1;
            return;
        }
        const uint8_t *entry = blink_entries(e->image) + hit.offset;
        pos.child = hit.ordinal < blink_count(e->image) ? blink_entry_child(entry) : 0;
        const bool child_leaf = blink_level(e->image) == 1;
        CacheInfo *c = latch(pos.child, !(child_leaf && leaf_exclusive));
        release(e);
        pos.entry = nullptr;
        e = c;
    }
}

void BLink::release_path(a_blink_path &path) {
    for (unsigned i = 0; i < path.levels; i++) {
        release(path.at[i].entry);
        path.at[i].entry = nullptr;
    }
}

// ---- long keys ----

bool BLink::EntryRow(const uint8_t *entry_key, unsigned length, a_row_id *row) {
    if (length < KEY_LONG_ROWID_AT + KEY_ROWID_BYTES) return false;
    const uint8_t *r = entry_key + KEY_LONG_COLUMNS;
    const uint32_t page = (uint32_t(r[0]) | uint32_t(r[1]) << 8 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 24) &
                          PAGE_INDEX_MASK;
    const uint16_t word = uint16_t(r[4] | r[5] << 8);
    *row = a_row_id{page, table ? table->dbspace : dbspace, uint16_t(word & BLINK_REF_SLOT)};
    return !(word & BLINK_REF_MAP) || MapRowId(page, uint16_t(word & BLINK_REF_SLOT), row);
}

bool BLink::EntryValues(const uint8_t *entry_key, unsigned length, an_index_key &key) {
    a_row_id row;
    return Rows() != nullptr && EntryRow(entry_key, length, &row) && Rows()->LoadKeyValues(row, key);
}

// ---- long value map ----

uint32_t BLink::MapAllocateSlot(const a_row_id &row, uint16_t count, uint16_t *slot) {
    std::lock_guard<std::mutex> guard(sets_lock_);
    const uint32_t slots = (g_cache->page_size - 28) / 8;
    for (uint32_t page : map_pages_) {
        CacheInfo *e = cache_get_page(page_id(page), db_->database_number, 0, 0, 0);
        if (page_get16(e->image, 22) < slots) {
            for (uint32_t i = 0; i < slots; i++) {
                uint8_t *s = e->image + 24 + 8 * i;
                if (page_get16(s, 6) != 0) continue;
                note_change(e);
                page_put32(s, 0, row.page_index & ROW_PAGE_INDEX_MASK);
                page_put16(s, 4, uint16_t(row.slot & BLINK_REF_SLOT));
                page_put16(s, 6, count);
                page_put16(e->image, 22, uint16_t(page_get16(e->image, 22) + 1));
                release(e);
                *slot = uint16_t(i);
                return page;
            }
        }
        release(e);
    }
    CacheInfo *e = file != nullptr ? file->AllocateFormattedPage(PAGE_USAGE_BITMAP_SET, table ? table->table_id : 0, 0)
                                   : nullptr;
    if (e == nullptr) err_assertion(1, BLINK_ERR_NO_DBSPACE, "Unable to open dbspace when allocating index page");
    note_change(e);
    memset(e->image + 17, 0, g_cache->page_size - 17 - PAGE_TRAILER_SIZE);
    e->image[PAGE_OFF_USAGE] = PAGE_USAGE_BITMAP_SET;
    uint8_t *s = e->image + 24;
    page_put32(s, 0, row.page_index & ROW_PAGE_INDEX_MASK);
    page_put16(s, 4, uint16_t(row.slot & BLINK_REF_SLOT));
    page_put16(s, 6, count);
    page_put16(e->image, 22, 1);
    const uint32_t page = page_number_index(e->page);
    map_pages_.push_back(page);
    if (long_value_bitmap != nullptr) add_map_page(e->page);
    release(e);
    *slot = 0;
    return page;
}

void BLink::MapAddReference(uint32_t page, uint16_t slot) {
    CacheInfo *e = cache_get_page(page_id(page), db_->database_number, 0, 0, 0);
    note_change(e);
    uint8_t *s = e->image + 24 + 8 * slot;
    page_put16(s, 6, uint16_t(page_get16(s, 6) + 1));
    release(e);
}

void BLink::MapRelease(uint32_t page, uint16_t slot) {
    CacheInfo *e = cache_get_page(page_id(page), db_->database_number, 0, 0, 0);
    note_change(e);
    uint8_t *s = e->image + 24 + 8 * slot;
    memset(s, 0, 8);
    page_put16(e->image, 22, uint16_t(page_get16(e->image, 22) - 1));
    release(e);
}

bool BLink::MapRowId(uint32_t page, uint16_t slot, a_row_id *row) {
    if (slot >= (g_cache->page_size - 28) / 8) return false;
    CacheInfo *e = cache_get_page(page_id(page), db_->database_number, 1, 0, 0);
    const uint8_t *s = e->image + 24 + 8 * slot;
    const bool used = page_get16(s, 6) != 0;
    row->page_index = page_get32(s, 0) & ROW_PAGE_INDEX_MASK;
    row->slot = uint16_t(page_get16(s, 4) & BLINK_REF_SLOT);
    row->dbspace = table ? table->dbspace : dbspace;
    release(e);
    return used;
}

// A long high key E shared by a split: E, the right page's low key (and
// the unique separator after E) name E's row through one map slot, so the
// copies keep their row's values even after the row itself goes.
void BLink::map_split_reference(uint8_t *left, uint8_t *right, uint16_t kept, a_blink_key *separator) {
    a_blink_key e_key;
    {
        BLinkEntryWalk w(left);
        while (w.next() && w.ordinal() < kept) e_key = w.key();
    }
    uint8_t *ref = e_key.bytes + KEY_LONG_COLUMNS;
    const uint16_t word = uint16_t(ref[4] | ref[5] << 8);
    const bool extra = blink_count(left) > kept;  // the unique separator after E
    const uint16_t holders = uint16_t(2 + (extra ? 1 : 0));
    uint32_t page;
    uint16_t slot;
    if (word & BLINK_REF_MAP) {
        page = uint32_t(ref[0]) | uint32_t(ref[1]) << 8 | uint32_t(ref[2]) << 16 | uint32_t(ref[3]) << 24;
        slot = uint16_t(word & BLINK_REF_SLOT);
        for (uint16_t i = 1; i < holders; i++) MapAddReference(page, slot);
        return;
    }
    a_row_id row;
    key_row_id(e_key.bytes, e_key.length, &row);
    if (!(e_key.flags & BLINK_ENTRY_DATA)) {
        // A boundary copy without a map slot names its row directly.
        row.page_index = (uint32_t(ref[0]) | uint32_t(ref[1]) << 8 | uint32_t(ref[2]) << 16 | uint32_t(ref[3]) << 24) &
                         ROW_PAGE_INDEX_MASK;
        row.slot = uint16_t(word & BLINK_REF_SLOT);
    }
    uint8_t new_ref[6];
    page = MapAllocateSlot(row, holders, &slot);
    for (int i = 0; i < 4; i++) new_ref[i] = uint8_t(page >> (8 * i));
    const uint16_t w16 = uint16_t(slot | BLINK_REF_MAP);
    new_ref[4] = uint8_t(w16);
    new_ref[5] = uint8_t(w16 >> 8);
    a_blink_key e2 = e_key, low = *separator;
    memcpy(e2.bytes + KEY_LONG_COLUMNS, new_ref, 6);
    memcpy(low.bytes + KEY_LONG_COLUMNS, new_ref, 6);
    // All copies or none: pages without room keep the direct references.
    const uint32_t size = g_cache->page_size;
    std::vector<uint8_t> left_copy(left, left + size), right_copy(right, right + size);
    bool ok = blink_replace_key(left, uint16_t(kept - 1), e2.bytes, e2.length);
    if (ok && extra) {
        a_blink_key x;
        BLinkEntryWalk w(left);
        while (w.next()) x = w.key();
        memcpy(x.bytes + KEY_LONG_COLUMNS, new_ref, 6);
        ok = blink_replace_key(left, kept, x.bytes, x.length);
    }
    if (ok) ok = blink_replace_key(right, 0, low.bytes, low.length);
    if (ok) {
        *separator = low;
        return;
    }
    memcpy(left, left_copy.data(), size);
    memcpy(right, right_copy.data(), size);
    MapRelease(page, slot);
}

// ---- finds ----

bool BLink::find_live(a_blink_path &path, const an_index_key &key, a_row_id *row) {
    bool found = false;
    walk_equal(path, key, [&](const a_blink_key &cur) {
        if (!entry_live_data(cur.flags)) return false;
        if (row) key_row_id(cur.bytes, cur.length, row);
        found = true;
        return true;
    });
    return found;
}

void BLink::walk_equal(a_blink_path &path, const an_index_key &key,
                       const std::function<bool(const a_blink_key &)> &visit, bool by_columns) {
    // The leaf of the path stays latched; pages to its right are latched in
    // turn while the entries of equal columns go on.
    a_blink_position &leaf = path.leaf();
    CacheInfo *e = leaf.entry;
    uint16_t ordinal = leaf.hit.ordinal, offset = leaf.hit.offset;
    a_blink_key cur = path.prev;
    const unsigned columns = key.column_bytes();
    bool done = false;
    while (!done) {
        const uint8_t *image = e->image;
        while (ordinal < blink_count(image)) {
            const uint8_t *en = blink_entries(image) + offset;
            memcpy(cur.bytes + en[1], en + 3, en[2]);
            cur.length = uint16_t(en[1] + en[2]);
            cur.flags = en[0];
            bool prefix_equal = stored_columns(cur) >= columns && memcmp(cur.bytes, key.bytes, columns) == 0;
            if (prefix_equal && !by_columns && key.is_long() && (en[0] & BLINK_ENTRY_LONG)) {
                // Long keys agree in their first 242 bytes: their values decide.
                an_index_key ek;
                ek.init(key.ref);
                ek.flags = en[0] & BLINK_ENTRY_LONG;
                ek.length = cur.length;
                memcpy(ek.bytes, cur.bytes, cur.length);
                prefix_equal = EntryValues(cur.bytes, cur.length, ek) && (key.values || key.decoded) &&
                               index_key_compare_values(key, ek) == 0;
            }
            if (en[0] & BLINK_ENTRY_DATA) {
                if (!prefix_equal || stored_columns(cur) != columns || visit(cur)) {
                    done = true;
                    break;
                }
            } else if (!prefix_equal || stored_columns(cur) != columns || cur.length < KEY_ROWID_BYTES ||
                       cur.bytes[cur.length - KEY_ROWID_BYTES] != KEY_ROWID_DATA) {
                // A boundary entry ends the run of equal columns (a
                // separator or a delete marker sorts after all their rows)
                // unless it copies a data key of them: a page's low key, or
                // a high key left behind by a delete.
                done = true;
                break;
            }
            offset = uint16_t(offset + blink_entry_size(en, true));
            ordinal++;
        }
        if (done) break;
        const uint32_t right = blink_right(image);
        if (right == 0) break;
        CacheInfo *next = latch(right, true);
        if (e != leaf.entry) release(e);
        e = next;
        ordinal = 0;
        offset = 0;
        cur.length = 0;
    }
    if (e != leaf.entry) release(e);
}

bool BLink::EntryExists(const an_index_key &key) {
    tsk_rwlock_shared(&rw);
    const bool has_root = root != 0;
    tsk_rwlock_release(&rw);
    if (!has_root) return false;
    Open();
    a_blink_path path;
    descend(path, key, false);
    const a_blink_position &leaf = path.leaf();
    bool found = false;
    if ((leaf.hit.state & KEY_POS_EQUAL) && leaf.hit.ordinal < blink_count(leaf.entry->image)) {
        const uint8_t *en = blink_entries(leaf.entry->image) + leaf.hit.offset;
        found = (en[0] & BLINK_ENTRY_DATA) != 0;
    }
    release_path(path);
    return found;
}

namespace {

// The rows a descent's long-key comparisons read, watched for one row id.
class RowProbe : public BLinkValueSource {
public:
    RowProbe(BLink *tree, const a_row_id &row) : tree_(tree), row_(row) {}
    bool EntryValues(const uint8_t *entry_key, unsigned length, an_index_key &key) override {
        a_row_id seen;
        if (tree_->EntryRow(entry_key, length, &seen) && seen.page_index == row_.page_index && seen.slot == row_.slot)
            met = true;
        return tree_->EntryValues(entry_key, length, key);
    }
    bool met = false;

private:
    BLink *tree_;
    a_row_id row_;
};

}  // namespace

bool BLink::LongKeyRowMatch(const an_index_key &key, const a_row_id &row) {
    Open();
    RowProbe probe(this, row);
    a_blink_path path;
    descend(path, key, false, &probe);
    release_path(path);
    return probe.met;
}

void BLink::track_key_distance(const an_index_key &key) {
    an_index_key columns;
    blink_columns_key(key, columns);
    a_blink_path path;
    descend(path, columns, false);
    a_row_id first;
    const bool found = find_live(path, columns, &first);
    release_path(path);
    if (!found) return;
    const a_row_id mine = key.row_id();
    const uint32_t d = first.page_index > mine.page_index ? first.page_index - mine.page_index
                                                           : mine.page_index - first.page_index;
    raise_key_distance(int32_t(d + 1));
}

bool BLink::FindRowId(const an_index_key &key, a_row_id *row) {
    Open();
    a_blink_path path;
    descend(path, key, false);
    const bool found = find_live(path, key, row);
    release_path(path);
    return found;
}

uint32_t BLink::RowPageOfKey(const an_index_key &key) {
    if (!open_flag.load()) return 0;
    a_row_id row{0, 0, ROW_NO_SLOT};
    return FindRowId(key, &row) ? row.page_index : 0;
}

int BLink::FindAndLock(a_blink_caller &caller, const an_index_key &key) {
    a_row_id row;
    if (!FindRowId(key, &row)) return 0;
    if (caller.locks != nullptr) caller.locks->LockRow(row, 0);
    return 1;
}

int BLink::FindAndLockForUpdate(a_blink_caller &caller, const an_index_key &key) {
    Open();
    if (caller.locks != nullptr && table != nullptr) {
        const int st = caller.locks->LockTable(table->table_id, BLINK_LOCK_FOR_UPDATE_TABLE);
        if (st != BLINK_ST_OK) return st;
    }
    for (;;) {
        a_blink_path path;
        descend(path, key, false);
        a_row_id row;
        const bool found = find_live(path, key, &row);
        if (!found) {
            release_path(path);
            return BLINK_ST_NOT_FOUND;
        }
        if (caller.locks == nullptr) {
            release_path(path);
            return BLINK_ST_OK;
        }
        const int st = lock_answer(caller, path, caller.locks->LockRow(row, BLINK_LOCK_EXCLUSIVE));
        if (st == BLINK_RETRY) continue;
        if (st == BLINK_ST_OK) release_path(path);
        return st;
    }
}

// ---- key-range locks ----

int BLink::lock_answer(a_blink_caller &caller, a_blink_path &path, int status) {
    if (status == BLINK_ST_OK) return BLINK_ST_OK;
    release_path(path);
    if (status != BLINK_ST_MUST_WAIT) return status;
    const int w = caller.locks->Wait();
    return w == BLINK_ST_OK ? BLINK_RETRY : w;
}

a_row_id BLink::gap_row(const a_blink_path &path) {
    const a_blink_position &leaf = path.at[path.levels - 1];
    const uint8_t *image = leaf.entry->image;
    if (leaf.hit.ordinal < blink_count(image)) {
        const uint8_t *en = blink_entries(image) + leaf.hit.offset;
        if (en[0] & BLINK_ENTRY_DATA) {
            a_row_id row;
            key_row_id(path.here.bytes, path.here.length, &row);
            return row;
        }
    }
    const uint32_t right = blink_right(image);
    if (right != 0) return a_row_id{right, BLINK_PSEUDO_DBSPACE, 0xFFFE};
    return a_row_id{table ? table->table_id : 0, BLINK_PSEUDO_DBSPACE, uint16_t(phys_index_id)};
}

int BLink::lock_gap(a_blink_caller &caller, a_blink_path &path, uint32_t mode) {
    return caller.locks->LockRow(gap_row(path), mode | (index_lock_id & 0x1FFF));
}

int BLink::PlaceholderRowId(a_blink_caller &caller, const an_index_key &key, a_row_id *row) {
    uint32_t h = 0;
    const unsigned n = key.column_bytes();
    if (n == 0) {
        h = caller.connection_number;
    } else {
        unsigned i = n;
        while (i >= 2) {
            h ^= uint32_t(key.bytes[i - 2]) << 8 | key.bytes[i - 1];
            i -= 2;
        }
        if (i == 1) h ^= key.bytes[0];
    }
    h %= BLINK_PLACEHOLDER_MODULUS;
    const uint32_t table_id = table ? table->table_id : 0;
    int last = BLINK_ST_NOT_GRANTED;
    for (uint16_t space : {uint16_t(0), BLINK_PSEUDO_DBSPACE}) {
        if (space != 0) h = caller.connection_number % BLINK_PLACEHOLDER_MODULUS;
        for (unsigned t = 0; t < BLINK_PLACEHOLDER_TRIES; t++) {
            const a_row_id candidate{table_id, space, uint16_t(0x4000 | h)};
            const int st = caller.locks != nullptr ? caller.locks->LockRow(candidate, BLINK_LOCK_EXCLUSIVE)
                                                   : BLINK_ST_OK;
            if (st == BLINK_ST_OK) {
                *row = candidate;
                return BLINK_ST_OK;
            }
            last = st;
            h = (2 * h) % BLINK_PLACEHOLDER_MODULUS;
        }
    }
    // Every pseudo row tried is taken: the hold is refused rather than
    // tried for ever.
    return last == BLINK_ST_MUST_WAIT ? BLINK_ST_NOT_GRANTED : last;
}

bool BLink::is_placeholder(const a_blink_key &entry) {
    if (!(entry.flags & BLINK_ENTRY_DATA) || entry.length < KEY_ROWID_BYTES) return false;
    a_row_id row;
    key_row_id(entry.bytes, entry.length, &row);
    if (!(entry.flags & BLINK_ENTRY_LONG)) return row.slot >= BLINK_PSEUDO_SLOT_FIRST;
    return Rows() != nullptr && EntryRow(entry.bytes, entry.length, &row) && Rows()->IsPlaceholderRow(row);
}

void BLink::give_back_reference(const a_blink_key &entry) {
    if (entry.length < KEY_LONG_ROWID_AT + KEY_ROWID_BYTES || Rows() == nullptr) return;
    const uint8_t *r = entry.bytes + KEY_LONG_COLUMNS;
    const uint32_t page = (uint32_t(r[0]) | uint32_t(r[1]) << 8 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 24) &
                          PAGE_INDEX_MASK;
    const uint16_t word = uint16_t(r[4] | r[5] << 8);
    if (word & BLINK_REF_MAP) {
        MapDropReference(page, uint16_t(word & BLINK_REF_SLOT));
        return;
    }
    Rows()->DropIndexReference(a_row_id{page, table ? table->dbspace : dbspace, uint16_t(word & BLINK_REF_SLOT)});
}

// ---- insert ----

bool BLink::leaf_statistics(const uint8_t *key, unsigned length, uint8_t flags, const a_blink_key &prev,
                            const a_blink_key *here) {
    if (!(flags & BLINK_ENTRY_DATA)) return false;
    const bool sp = same_columns(key, length, flags, prev), sh = here && same_columns(key, length, flags, *here);
    if ((sp && (prev.flags & BLINK_ENTRY_DATA)) || (sh && (here->flags & BLINK_ENTRY_DATA))) return false;
    // A boundary entry or delete marker of equal columns proves nothing:
    // the group is counted once the latches are gone.
    if (sp || sh) return true;
    add_key_values(1);
    return false;
}

bool BLink::page_insert(a_blink_path &path, unsigned level, const uint8_t *key, unsigned length, uint8_t flags,
                        uint32_t child, const a_blink_key &prev, const a_blink_key *here) {
    a_blink_position &pos = path.at[level];
    CacheInfo *p = pos.entry;
    uint8_t *image = p->image;
    const bool leaf = blink_is_leaf(image);
    note_change(p);
    if (!leaf && (flags & BLINK_ENTRY_LONG) && length == KEY_MAX) {
        // A long separator in a parent holds its map slot too.
        const uint8_t *ref = key + KEY_LONG_COLUMNS;
        const uint16_t word = uint16_t(ref[4] | ref[5] << 8);
        if (word & BLINK_REF_MAP)
            MapAddReference(uint32_t(ref[0]) | uint32_t(ref[1]) << 8 | uint32_t(ref[2]) << 16 |
                                uint32_t(ref[3]) << 24,
                            uint16_t(word & BLINK_REF_SLOT));
    }
    const unsigned need = blink_insert_space(image, pos.hit, key, length, prev, here);
    if (unsigned(blink_limit(image) - blink_used(image)) >= need) {
        const a_blink_clustering old_fields{page_get16(image, BLINK_OFF_SEQ), page_get16(image, BLINK_OFF_RAND),
                                            page_get16(image, BLINK_OFF_DISTANCE)};
        blink_insert_at(image, pos.hit, key, length, flags, child, prev, here);
        if (leaf) {
            if (leaf_statistics(key, length, flags, prev, here)) path.settle_distinct = 1;
            // Only the steps around the new entry change: the one between
            // its neighbours goes, the two through it come.
            a_blink_clustering d;
            if (flags & BLINK_ENTRY_DATA) {
                // The entry before is a data entry unless it is the low key
                // of a page made by a split (its first entry).
                const bool low_key = pos.hit.ordinal == 0 ||
                                     (pos.hit.ordinal == 1 && !(image[BLINK_OFF_BITS] & BLINK_LEFTMOST));
                const bool has_prev = !low_key && prev.length >= KEY_ROWID_BYTES && (prev.flags & BLINK_ENTRY_DATA);
                const bool has_next = here && (here->flags & BLINK_ENTRY_DATA);
                // A delete marker (or an entry left as a boundary) next to
                // the new one hides the data entry beyond it: the page is
                // recounted.
                const bool here_last = here && pos.hit.ordinal + 2 == blink_count(image);
                const bool recount = (!low_key && !has_prev) || (here && !has_next && !here_last);
                if (recount) {
                    const a_blink_clustering c = blink_count_clustering(image);
                    d.seq = c.seq - old_fields.seq;
                    d.rand = c.rand - old_fields.rand;
                    d.distance = c.distance - old_fields.distance;
                }
                const uint32_t mine = blink_key_row_page(key, length, flags);
                const uint32_t a = has_prev ? blink_key_row_page(prev.bytes, prev.length, prev.flags) : 0;
                const uint32_t b = has_next ? blink_key_row_page(here->bytes, here->length, here->flags) : 0;
                if (!recount && has_prev && has_next) blink_count_step(d, a, b, -1);
                if (!recount && has_prev) blink_count_step(d, a, mine, 1);
                if (!recount && has_next) blink_count_step(d, mine, b, 1);
            }
            page_put16(image, BLINK_OFF_SEQ, uint16_t(page_get16(image, BLINK_OFF_SEQ) + d.seq));
            page_put16(image, BLINK_OFF_RAND, uint16_t(page_get16(image, BLINK_OFF_RAND) + d.rand));
            page_put16(image, BLINK_OFF_DISTANCE, uint16_t(page_get16(image, BLINK_OFF_DISTANCE) + d.distance));
            if (d.seq || d.rand || d.distance) add_clustering(d.seq, d.rand, d.distance);
        }
        pos.counter = p->change_counter;
        return false;
    }

    // Split: the new right page is written and linked before any parent
    // hears of it, so readers sent to the left page move right.
    splits++;
    const a_blink_clustering before = leaf ? blink_count_clustering(image) : a_blink_clustering{};
    CacheInfo *n = new_page(blink_level(image));
    const uint32_t n_page = page_number_index(n->page);
    a_blink_key separator;
    const uint16_t kept_before = blink_count(image);
    blink_split(image, n->image, n_page, pos.hit.offset, unique() && leaf, &separator);
    const uint16_t moved = uint16_t(blink_count(n->image) - 1);
    const uint16_t kept = uint16_t(kept_before - moved);  // entries of P up to E
    if (blink_right(image) != n_page) {
        err_assertion(1, BLINK_ERR_NO_PAGE, "Index split lost its right page (page 0x%x)", pos.page);
    }
    if (leaf && (separator.flags & BLINK_ENTRY_LONG) && separator.length == KEY_MAX)
        map_split_reference(image, n->image, kept, &separator);
    // The insert goes to the left page when its position is at or before E.
    CacheInfo *target = pos.hit.ordinal < kept ? p : n;
    a_blink_hit hit = pos.hit;
    if (target == n) {
        hit.ordinal = uint16_t(pos.hit.ordinal - kept + 1);
    }
    a_blink_key tp, th;
    keys_at(target->image, hit.ordinal, &tp, &th);
    {
        uint16_t off = 0;
        BLinkEntryWalk w(target->image);
        while (w.next() && w.ordinal() < hit.ordinal) off = uint16_t(w.offset() + blink_entry_size(w.entry(), leaf));
        hit.offset = off;
    }
    const bool has_here = hit.ordinal < blink_count(target->image);
    blink_insert_at(target->image, hit, key, length, flags, child, tp, has_here ? &th : nullptr);
    if (leaf) {
        if (leaf_statistics(key, length, flags, tp, has_here ? &th : nullptr)) path.settle_distinct = 1;
        const a_blink_clustering cp = blink_count_clustering(image), cn = blink_count_clustering(n->image);
        for (auto side : {std::make_pair(image, cp), std::make_pair(n->image, cn)}) {
            page_put16(side.first, BLINK_OFF_SEQ, uint16_t(side.second.seq));
            page_put16(side.first, BLINK_OFF_RAND, uint16_t(side.second.rand));
            page_put16(side.first, BLINK_OFF_DISTANCE, uint16_t(side.second.distance));
        }
        add_clustering(cp.seq + cn.seq - before.seq, cp.rand + cn.rand - before.rand,
                       cp.distance + cn.distance - before.distance);
    }
    pos.counter = p->change_counter;

    // The parent: taken only when it can be had at once, unchanged, and it
    // routed the descent to this very page.
    bool pending = true;
    if (level > 0) {
        a_blink_position &up = path.at[level - 1];
        if (up.child == pos.page) {
            CacheInfo *pe = latch(up.page, false, true);
            if (pe != nullptr && pe->change_counter == up.counter && page_number_index(pe->page) == up.page) {
                up.entry = pe;
                a_blink_key pp, ph;
                keys_at(pe->image, up.hit.ordinal, &pp, &ph);
                const bool ph_ok = up.hit.ordinal < blink_count(pe->image);
                pending = page_insert(path, level - 1, separator.bytes, separator.length,
                                      uint8_t(separator.flags & BLINK_ENTRY_LONG), n_page, pp, ph_ok ? &ph : nullptr);
                release(pe);
                up.entry = nullptr;
            } else {
                release(pe);
            }
        }
    }
    if (pending) {
        const bool was = (image[BLINK_OFF_BITS] & BLINK_SPLIT_PENDING) != 0;
        image[BLINK_OFF_BITS] |= BLINK_SPLIT_PENDING;
        if (was) n->image[BLINK_OFF_BITS] |= BLINK_SPLIT_PENDING;
        pending_splits++;
    }
    release(n);
    return pending;
}

int BLink::InsertEntry(a_blink_caller &caller, const an_index_key &key, const an_index **failed) {
    const int st = insert_entry(caller, key, failed);
    if (st == BLINK_ST_OK && !referencing.empty() && !(key.flags & KEY_FLAG_HAS_NULL) && !caller.unresolved.empty())
        settle_referencing(caller, key);
    return st;
}

void BLink::settle_referencing(a_blink_caller &caller, const an_index_key &key) {
    // Child rows that were waiting for this parent key are waiting no more.
    for (an_index *fk : referencing) {
        bool listed = false;
        for (auto &u : caller.unresolved) listed = listed || u.first == fk;
        if (!listed || fk->ref == nullptr || fk->ref->physical == nullptr) continue;
        BLink *child = dynamic_cast<BLink *>(fk->ref->physical);
        if (child == nullptr) continue;
        an_index_key child_key;
        blink_columns_key(key, child_key);
        child_key.ref = fk->ref;
        const int32_t children = child->CountEqual(child_key);
        if (children > 0) caller.add_unresolved(fk, -children);
    }
}

int BLink::insert_entry(a_blink_caller &caller, const an_index_key &key, const an_index **failed) {
    if (failed) *failed = ref ? ref->first : nullptr;
    const int open = Open();
    if (open != BLINK_ST_OK) return open;
    const bool has_null = (key.flags & KEY_FLAG_HAS_NULL) != 0;
    if (has_null && ref != nullptr && !ref->allows_nulls()) {
        if (failed)
            for (an_index *d = ref->first; d; d = d->next)
                if (!d->allows_nulls()) {
                    *failed = d;
                    break;
                }
        return BLINK_ST_NULL_NOT_ALLOWED;
    }

    // Foreign keys: the parent key must exist (or is held until commit).
    std::vector<std::pair<const an_index *, int32_t>> added;
    auto undo_added = [&]() {
        for (auto &a : added) caller.add_unresolved(a.first, -a.second);
    };
    if (ref != nullptr && (ref->flags & INDEX_REF_HAS_FOREIGN) && has_null) {
        for (an_index *d = ref->first; d; d = d->next) {
            if (d->is_foreign() && (d->fkey_flags & FKEY_ALL_OR_NONE) && !(key.options & KEY_OPT_ALL_NULL)) {
                if (failed) *failed = d;
                return BLINK_ST_PARENT_MISSING;
            }
        }
    } else if (ref != nullptr && (ref->flags & INDEX_REF_HAS_FOREIGN)) {
        const int st = hold_parents(caller, key, 1, added, failed);
        if (st != BLINK_ST_OK) return st;
    }

    if (current.max_key_distance.load() >= 1 && (key.flags & KEY_FLAG_DATA)) track_key_distance(key);
    const bool check_unique = unique() && !has_null;
    an_index_key columns_key;
    if (check_unique) blink_columns_key(key, columns_key);
    // Held from the change in the leaf until the distinct-key count is
    // settled; never across a lock wait.
    a_blink_group_hold group;
    for (;;) {
        a_blink_path path;
        descend(path, check_unique ? columns_key : key, true);
        a_blink_position &leaf = path.leaf();
        uint8_t *image = leaf.entry->image;
        bool exact_position = !check_unique;
        if (check_unique && leaf.hit.ordinal < blink_count(image) && (leaf.hit.state & KEY_POS_COLUMNS_EQUAL) &&
            !(blink_entries(image)[leaf.hit.offset] & BLINK_ENTRY_DATA) && path.here.length >= KEY_ROWID_BYTES &&
            path.here.bytes[path.here.length - KEY_ROWID_BYTES] == KEY_ROWID_DATA) {
            // A page's high key left as a boundary entry by a delete: a live
            // entry of equal columns may still follow it, and the key's own
            // place may lie beyond it.
            a_row_id other;
            if (find_live(path, columns_key, &other)) {
                release_path(path);
                undo_added();
                if (failed) *failed = ref ? ref->first : nullptr;
                return ref && ref->is_primary() ? BLINK_ST_DUPLICATE_PRIMARY : BLINK_ST_DUPLICATE;
            }
            release_path(path);
            const unsigned levels = path.levels;
            descend(path, key, true);
            if (path.levels != levels) {
                release_path(path);  // a new root meanwhile: from the top
                continue;
            }
            image = leaf.entry->image;
            exact_position = true;
        }
        if (!exact_position && leaf.hit.ordinal < blink_count(image) && (leaf.hit.state & KEY_POS_COLUMNS_EQUAL)) {
            uint8_t *en = blink_entries(image) + leaf.hit.offset;
            const a_blink_key &h = path.here;
            if ((en[0] & BLINK_ENTRY_DATA) && h.length >= KEY_ROWID_BYTES &&
                h.bytes[h.length - KEY_ROWID_BYTES] == KEY_ROWID_DATA) {
                if (caller.locks != nullptr) {
                    a_row_id other;
                    key_row_id(h.bytes, h.length, &other);
                    group.let_go();
                    const int st = lock_answer(caller, path, caller.locks->LockRow(other, BLINK_LOCK_FORCED_WRITER));
                    if (st == BLINK_RETRY) continue;
                    if (st != BLINK_ST_OK) {
                        undo_added();
                        return st;
                    }
                }
                // A placeholder that held the key for a foreign key (its
                // holder has ended, or is this connection) gives its place
                // to the real row, like a deleted entry.
                const bool placeholder = !(en[0] & BLINK_ENTRY_DELETED) && is_placeholder(h);
                if ((en[0] & BLINK_ENTRY_DELETED) || placeholder) {
                    // A deleted entry of the same columns is revived for the
                    // new row: its row id is overwritten in place.
                    const unsigned p = en[1];
                    const unsigned at = h.length - KEY_ROWID_BYTES;
                    // A long entry's row reference names the new row too.
                    const unsigned from = (en[0] & BLINK_ENTRY_LONG) ? KEY_LONG_COLUMNS : at;
                    // Bytes the entry shares with its neighbours' prefixes
                    // stay as they are: only where the new row's key agrees
                    // with the entry over them is the overwrite in place.
                    const bool has_next = leaf.hit.ordinal + 1 < blink_count(image);
                    const unsigned next_p = has_next ? en[blink_entry_size(en, true) + 1] : 0;
                    const unsigned shared = std::min<unsigned>(std::max(p, next_p), h.length);
                    const bool in_place =
                        h.length == key.length &&
                        (shared <= from || memcmp(key.bytes + from, h.bytes + from, shared - from) == 0) &&
                        (!(en[0] & BLINK_ENTRY_LONG) || p <= KEY_LONG_COLUMNS + 5);
                    if (in_place) {
                        const unsigned start = std::max(from, p);
                        // The placeholder row loses this entry's reference
                        // (the row goes with its last one).
                        if (placeholder && (en[0] & BLINK_ENTRY_LONG)) give_back_reference(h);
                        note_change(leaf.entry);
                        memcpy(en + 3 + (start - p), key.bytes + start, key.length - start);
                        if ((en[0] & BLINK_ENTRY_LONG) && Rows() != nullptr) {
                            Rows()->MarkIndexReference(key.row_id());
                            en[3 + (KEY_LONG_COLUMNS + 5 - p)] |= uint8_t(BLINK_REF_MARKED >> 8);
                        }
                        en[0] = uint8_t((en[0] & ~(BLINK_ENTRY_DELETED | BLINK_ENTRY_DATA)) | BLINK_ENTRY_DATA);
                        page_put16(image, BLINK_OFF_CHANGES, uint16_t(page_get16(image, BLINK_OFF_CHANGES) + 1));
                        blink_drop_hints(image);
                        blink_recount_clustering(this, image);
                        release_path(path);
                        caller.ind_add++;
                        // A delete marker naming the new row is no longer
                        // needed by any snapshot: the row is back.
                        if (caller.locks != nullptr) remove_delete_marker(key, key.row_id());
                        return BLINK_ST_OK;
                    }
                    if (placeholder) {
                        // The placeholder cannot turn into the new row's entry
                        // in place: it goes as a removed entry does (its
                        // reference given back) and the key is put in anew,
                        // never beside it as a second live entry.
                        if (!hold_group(path, key, group)) continue;
                        remove_leaf_entry(path, nullptr);
                        finish_removal(path, key);
                        continue;
                    }
                } else {
                    release_path(path);
                    if (caller.rolling_back) err_assertion(1, BLINK_ERR_UNDO_DELETE, "Failed to undo index delete");
                    undo_added();
                    if (failed) *failed = ref ? ref->first : nullptr;
                    return ref && ref->is_primary() ? BLINK_ST_DUPLICATE_PRIMARY : BLINK_ST_DUPLICATE;
                }
            }
        }
        if (check_unique) {
            // The insert position of the key itself: nothing lies between
            // its columns with a zero row id and it but entries of equal
            // columns, and those were just refused or revived.
            path.key = &key;
        }

        // Gap lock, unless no gap-locking scan is active on the index.
        if (caller.locks != nullptr && !caller.rolling_back && table != nullptr &&
            !caller.locks->TryIndexLock(lock_table_id, uint32_t(lock_object_id), BLINK_LOCK_INSERT_GAP)) {
            group.let_go();
            const int st =
                lock_answer(caller, path, lock_gap(caller, path, BLINK_LOCK_WRITER_ONLY | BLINK_LOCK_INSERT_GAP));
            if (st == BLINK_RETRY) continue;
            if (st != BLINK_ST_OK) {
                undo_added();
                return st;
            }
        }

        if (exact_position && (leaf.hit.state & KEY_POS_EQUAL) && leaf.hit.ordinal < blink_count(image)) {
            uint8_t *en = blink_entries(image) + leaf.hit.offset;
            if (entry_live_data(en[0])) err_assertion(1, BLINK_ERR_ROW_TWICE, "attempting to add row twice");
            // A page's high key left as a boundary entry by a delete becomes
            // a data entry again: it counts once more.
            const bool was_data = (en[0] & BLINK_ENTRY_DATA) != 0;
            if (!was_data && !hold_group(path, key, group)) continue;
            note_change(leaf.entry);
            en[0] = uint8_t((en[0] & ~(BLINK_ENTRY_DELETED | BLINK_ENTRY_SNAPSHOT)) | BLINK_ENTRY_DATA);
            page_put16(image, BLINK_OFF_CHANGES, uint16_t(page_get16(image, BLINK_OFF_CHANGES) + 1));
            blink_drop_hints(image);
            if (!was_data) blink_recount_clustering(this, image);
            release_path(path);
            caller.ind_add++;
            if (!was_data) settle_distinct(key, 1);
            return BLINK_ST_OK;
        }

        if ((key.flags & KEY_FLAG_DATA) && !hold_group(path, key, group)) continue;
        caller.ind_add++;
        const uint8_t flags = uint8_t(key.flags & (KEY_FLAG_DATA | KEY_FLAG_HAS_NULL | KEY_FLAG_LONG));
        uint8_t long_bytes[KEY_MAX];
        const uint8_t *bytes = stored_bytes(key, long_bytes);
        const bool has_here = leaf.hit.ordinal < blink_count(image);
        const bool pending =
            page_insert(path, path.levels - 1, bytes, key.length, flags, 0, path.prev, has_here ? &path.here : nullptr);
        release_path(path);
        if (!path.settle_distinct) group.let_go();
        if (pending) CompleteSplits(key);
        if (path.settle_distinct) settle_distinct(key, 1);
        return BLINK_ST_OK;
    }
}

// ---- pending splits ----

void BLink::CompleteSplits(const an_index_key &key) {
    int exclusive_level = -1;
    for (int pass = 0; pass < 4 * int(BLINK_MAX_LEVELS) + 64; pass++) {
        // A root with a right sibling was split: a new root goes on top.
        tsk_rwlock_shared(&rw);
        uint32_t r = root;
        CacheInfo *re = latch(r, true);
        const bool root_split = blink_right(re->image) != 0;
        release(re);
        tsk_rwlock_release(&rw);
        if (root_split) {
            tsk_rwlock_exclusive(&rw);
            re = latch(root, true);
            const bool still = blink_right(re->image) != 0;
            const uint8_t level = blink_level(re->image);
            release(re);
            if (still) {
                CacheInfo *nr = new_page(uint8_t(level + 1));
                nr->image[BLINK_OFF_BITS] |= BLINK_LEFTMOST;
                blink_append_full(nr->image, BLINK_END_KEY, BLINK_END_KEY_LENGTH, 0, root);
                root = page_number_index(nr->page);
                root_level = uint8_t(level + 1);
                set_depth(int16_t(level + 2));
                dirty = 1;
                roots_made++;
                release(nr);
            }
            tsk_rwlock_release(&rw);
            continue;
        }

        // Down towards the key: a child whose right sibling its parent does
        // not route to gets its separator in the parent.
        a_blink_path path;
        path.key = &key;
        tsk_rwlock_shared(&rw);
        r = root;
        CacheInfo *e = latch(r, exclusive_level != int(root_level));
        tsk_rwlock_release(&rw);
        unsigned levels = blink_level(e->image) + 1u;
        path.levels = levels;
        bool fixed = false, restart = false;
        for (unsigned i = 0; !blink_is_leaf(e->image) && i + 1 < BLINK_MAX_LEVELS; i++) {
            const bool shared = int(blink_level(e->image)) != exclusive_level;
            a_blink_key prev, here;
            a_blink_hit hit = blink_search(e->image, key, this, &prev, &here);
            while (hit.ordinal >= blink_count(e->image) && blink_right(e->image) != 0) {
                CacheInfo *right = latch(blink_right(e->image), shared);
                release(e);
                e = right;
                hit = blink_search(e->image, key, this, &prev, &here);
            }
            a_blink_position &pos = path.at[i];
            pos.page = page_number_index(e->page);
            pos.counter = e->change_counter;
            pos.entry = e;
            pos.hit = hit;
            const uint32_t child = blink_entry_child(blink_entries(e->image) + hit.offset);
            pos.child = child;
            CacheInfo *c = latch(child, int(blink_level(e->image)) - 1 != exclusive_level);
            const uint32_t sibling = blink_right(c->image);
            bool unknown = false;
            a_blink_key high;
            if (sibling != 0) {
                BLinkEntryWalk w(c->image);
                while (w.next()) high = w.key();
                unknown = high.length != here.length || memcmp(high.bytes, here.bytes, high.length) != 0;
            }
            if (unknown) {
                release(c);
                if (shared && !cache_begin_modify(e)) {
                    // Another holder: start again with this level exclusive.
                    exclusive_level = blink_level(e->image);
                    release(e);
                    pos.entry = nullptr;
                    restart = true;
                    break;
                }
                // The sibling's low key is the separator; it routes to the
                // child, the parent's entry now to the sibling.
                CacheInfo *s = latch(sibling, true);
                a_blink_key low;
                {
                    BLinkEntryWalk w(s->image);
                    if (w.next()) low = w.key();
                }
                release(s);
                path.levels = i + 1;
                // A parent update this insert leaves pending is found by the
                // next pass.
                page_insert(path, i, low.bytes, low.length, uint8_t(low.flags & BLINK_ENTRY_LONG), sibling, prev, &here);
                release_path(path);
                fixed = true;
                exclusive_level = -1;
                break;
            }
            release(e);
            pos.entry = nullptr;
            e = c;
        }
        if (restart) continue;
        if (fixed) continue;
        release(e);
        return;
    }
}

int BLink::CheckAndHold(a_blink_caller &caller, const an_index *fk, const an_index_key &key, bool *missing) {
    *missing = false;
    const int open = Open();
    if (open != BLINK_ST_OK) return open;
    for (;;) {
        a_blink_path path;
        descend(path, key, false);
        a_row_id row;
        const bool at_commit = fk != nullptr && (fk->fkey_flags & FKEY_AT_COMMIT);
        if (find_live(path, key, &row)) {
            // A placeholder only holds the key: once its holder has ended
            // (or when it is this connection's own) the key is still
            // missing, and the placeholder holds it for this connection.
            const bool placeholder = row.slot >= BLINK_PSEUDO_SLOT_FIRST ||
                                     (key.is_long() && Rows() != nullptr && Rows()->IsPlaceholderRow(row));
            if (caller.locks == nullptr) {
                release_path(path);
                if (!placeholder) return BLINK_ST_OK;
                if (!at_commit && !caller.rolling_back && !caller.deferred_checks) return BLINK_ST_PARENT_MISSING;
                *missing = true;
                return BLINK_ST_OK;
            }
            int st = lock_answer(caller, path, caller.locks->LockRow(row, BLINK_LOCK_SHARED));
            if (st == BLINK_RETRY) continue;
            if (st != BLINK_ST_OK) return st;
            if (!placeholder) {
                release_path(path);
                return BLINK_ST_OK;
            }
            if (!at_commit && !caller.rolling_back && !caller.deferred_checks) {
                release_path(path);
                return BLINK_ST_PARENT_MISSING;
            }
            st = lock_answer(caller, path, caller.locks->LockRow(row, BLINK_LOCK_EXCLUSIVE));
            if (st == BLINK_RETRY) continue;
            if (st != BLINK_ST_OK) return st;
            release_path(path);
            *missing = true;
            return BLINK_ST_OK;
        }
        if (!at_commit && !caller.rolling_back && !caller.deferred_checks) {
            release_path(path);
            return BLINK_ST_PARENT_MISSING;
        }
        *missing = true;
        if (caller.locks == nullptr) {
            release_path(path);
            return BLINK_ST_OK;
        }
        a_blink_position &leaf = path.leaf();
        uint8_t *image = leaf.entry->image;
        const bool have = leaf.hit.ordinal < blink_count(image);
        const uint8_t *en = have ? blink_entries(image) + leaf.hit.offset : nullptr;
        int st;
        if (en && (leaf.hit.state & KEY_POS_COLUMNS_EQUAL) && (en[0] & BLINK_ENTRY_DELETED) &&
            !(en[0] & BLINK_ENTRY_SNAPSHOT)) {
            // A deleted parent row: wait for the deleting transaction.
            a_row_id deleted;
            key_row_id(path.here.bytes, path.here.length, &deleted);
            st = caller.locks->LockRow(deleted, BLINK_LOCK_EXCLUSIVE);
            if (st == BLINK_ST_OK) {
                release_path(path);
                return BLINK_ST_OK;
            }
        } else {
            st = lock_gap(caller, path, BLINK_LOCK_HOLD_GAP);
            if (st == BLINK_ST_OK) {
                // The placeholder entry holds the key until the commit. Its
                // row is made with no page of the tree latched (a long key's
                // row goes into the table); the gap stays locked.
                release_path(path);
                a_row_id pseudo;
                int ps;
                const bool long_key = key.is_long();
                if (long_key) {
                    if (Rows() == nullptr || !Rows()->InsertPlaceholderRow(key, &pseudo)) return BLINK_ST_NOT_GRANTED;
                    // The row is this holder's alone: the inserter of the
                    // real key waits on it as on a pseudo row id (a slot
                    // whose last row's deleter still runs is waited for).
                    while ((ps = caller.locks->LockRow(pseudo, BLINK_LOCK_EXCLUSIVE)) == BLINK_ST_MUST_WAIT) {
                        ps = caller.locks->Wait();
                        if (ps != BLINK_ST_OK) break;
                    }
                    if (ps != BLINK_ST_OK) {
                        Rows()->DropIndexReference(pseudo);
                        return ps;
                    }
                } else {
                    ps = PlaceholderRowId(caller, key, &pseudo);
                    if (ps != BLINK_ST_OK) return ps;
                }
                an_index_key holder;
                holder.copy_from(key);
                holder.flags = uint8_t(key.flags | KEY_FLAG_DATA);
                uint8_t *r = holder.bytes + holder.length - KEY_ROWID_BYTES;
                r[0] = KEY_ROWID_DATA;
                const uint32_t page = pseudo.page_index & ROW_PAGE_INDEX_MASK;
                r[1] = uint8_t(page >> 24);
                r[2] = uint8_t(page >> 16);
                r[3] = uint8_t(page >> 8);
                r[4] = uint8_t(page);
                const uint16_t slot = uint16_t(pseudo.slot << 1);
                r[5] = uint8_t(slot >> 8);
                r[6] = uint8_t(slot);
                // A long placeholder names its row like any long entry.
                if (holder.is_long()) holder.refresh_long_reference();
                // The placeholder goes where its row id puts it among the
                // entries of equal columns.
                a_blink_group_hold group;
                group.lock = group_lock(holder.bytes, holder.column_bytes());
                tsk_lock(group.lock);
                a_blink_path put;
                descend(put, holder, true);
                a_blink_position &pl = put.leaf();
                if ((pl.hit.state & KEY_POS_EQUAL) && pl.hit.ordinal < blink_count(pl.entry->image)) {
                    release_path(put);
                    if (long_key) Rows()->DropIndexReference(pseudo);
                    return BLINK_ST_OK;  // this connection holds the key already
                }
                const bool has_here = pl.hit.ordinal < blink_count(pl.entry->image);
                caller.ind_add++;
                // The placeholder row carries its index-reference bit from
                // the start: the entry says so.
                uint8_t buffer[KEY_MAX];
                memcpy(buffer, holder.bytes, holder.length);
                if (long_key) buffer[KEY_LONG_COLUMNS + 5] |= uint8_t(BLINK_REF_MARKED >> 8);
                const uint8_t *bytes = buffer;
                const bool pending = page_insert(
                    put, put.levels - 1, bytes, holder.length,
                    uint8_t(holder.flags & (KEY_FLAG_DATA | KEY_FLAG_HAS_NULL | KEY_FLAG_LONG)), 0, put.prev,
                    has_here ? &put.here : nullptr);
                release_path(put);
                if (pending) CompleteSplits(holder);
                if (put.settle_distinct) settle_distinct(holder, 1);
                return BLINK_ST_OK;
            }
        }
        release_path(path);
        if (st != BLINK_ST_MUST_WAIT) return st;
        const int w = caller.locks->Wait();
        if (w != BLINK_ST_OK) return w;
    }
}
