// Entry references change under their bucket's light lock; stored counts
// change with the value header's page latched for write; pending sets are
// changed under the store's pending lock (never held with a page latch).
#include "engine/table/blob_entry.h"

#include "engine/table/blob_ref_index.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/table/blob_layout.h"
#include "engine/table/blob_ref_index.h"
#include "engine/table/blob_release.h"
#include "engine/table/blob_table.h"
#include "engine/table/row_ptr.h"
#include "engine/table/table_page.h"
#include "utils/tasking/task.h"

// Keeps one in-memory entry for each long value being read, counts its readers, and frees the
// value's pages once no stored reference and no reader needs them. A row id hashes to a bucket,
// the store's own or, for a single-segment value, its table's. find hands out entry references and
// entry_release gives them back; rows give theirs up through drop_references, which lowers the
// stored count and, while a reader remains, leaves a value at 0 in a pending bitmap of its
// dbspace. A later call frees a pending value only after clearing its bit. A bucket lock may be
// held while a page latch or the pending lock is taken, not the reverse.
uint32_t blob_bucket_of(const a_row_id &rid) {
    const uint32_t c = row_page_id(rid);
    // The slot goes into the upper bits, so values on one page with different slots can hash
    // apart: slot 1 flips bit 20 of the page id, slot 2 bit 21. The arithmetic wraps at 32 bits
    // before the modulo.
    return uint32_t((c ^ (uint32_t(rid.slot) << 20)) * BLOB_HASH_FACTOR) % BLOB_BUCKETS;
}

a_blob_bucket *blob_buckets_new() { return new a_blob_bucket[BLOB_BUCKETS]; }

// Frees the entries still linked, whatever their reference counts, so no string may use one
// afterwards. Null is accepted.
void blob_buckets_free(a_blob_bucket *buckets) {
    if (!buckets) return;
    for (uint32_t i = 0; i < BLOB_BUCKETS; ++i) {
        while (a_blob_entry *e = buckets[i].head) {
            buckets[i].head = e->next;
            delete[] e->data;
            delete e;
        }
    }
    delete[] buckets;
}

namespace {
// Only the bits under ROW_PAGE_INDEX_MASK count in the page index, so an id carrying extra high
// bits still matches the masked id that find stores in an entry.
bool same_rid(const a_row_id &a, const a_row_id &b) {
    return (a.page_index & ROW_PAGE_INDEX_MASK) == (b.page_index & ROW_PAGE_INDEX_MASK) && a.dbspace == b.dbspace &&
           a.slot == b.slot;
}
}  // namespace

a_blob_store::a_blob_store(BlobTableSource *tables, uint32_t database, uint32_t page_size, uint32_t page_reserve)
    : tables_(tables), database_(database), page_size_(page_size), page_reserve_(page_reserve) {}

// Entries go first because free_entry gives back the tables they opened through tables_. Only the
// store's own buckets are walked; a table's buckets are freed by blob_buckets_free.
a_blob_store::~a_blob_store() {
    for (a_blob_bucket &b : buckets_) {
        while (b.head) {
            a_blob_entry *e = b.head;
            b.head = e->next;
            free_entry(e);
        }
    }
    for (auto &p : pending_) delete p.second;
}

// Picks the list for both adding and looking up, so callers must pass the same single flag and
// table for one value, or its entry is not found. A single-segment value falls back to the store's
// buckets when no table is given or the table has none.
a_blob_bucket *a_blob_store::bucket_for(const a_row_id &rid, bool single, BlobTable *t) {
    const uint32_t k = blob_bucket_of(rid);
    a_blob_bucket *own = single && t ? t->EntryBuckets() : nullptr;
    return own ? &own[k] : &buckets_[k];
}

// The caller holds the bucket's lock, even for a mere lookup, since a hit relinks the list:
// finding C in A, B, C leaves C, A, B. The single flag must match as well as the row id. No
// reference is taken here.
a_blob_entry *a_blob_store::search(a_blob_bucket *b, const a_row_id &rid, bool single, uint32_t) {
    a_blob_entry *prev = nullptr;
    for (a_blob_entry *e = b->head; e; prev = e, e = e->next) {
        if (same_rid(e->rid, rid) && ((e->flags & BLOBENT_SINGLE) != 0) == single) {
            // Found entries move to the front.
            if (prev) {
                prev->next = e->next;
                e->next = b->head;
                b->head = e;
            }
            return e;
        }
    }
    return nullptr;
}

// Returns the entry with one reference for the caller, to be given back by entry_release, or null
// when the value's table cannot be opened. The collation is used only for a new entry; an existing
// one keeps what it was made with.
a_blob_entry *a_blob_store::find(const a_row_id &rid, uint32_t table_id, BlobTable *owner, bool single,
                                 const UTCollationImplementationBase *collation) {
    // A single-segment value's entry is kept by its table: the table comes
    // first.
    BlobTable *table = owner;
    bool opened = false;
    auto open_table = [&]() {
        table = tables_ ? tables_->OpenTable(table_id) : nullptr;
        opened = table != nullptr;
        return opened;  // none: the reason is raised for the request
    };
    if (single && !table && !open_table()) return nullptr;
    a_blob_bucket *b = bucket_for(rid, single, table);
    tsk_lock(&b->lock);
    if (a_blob_entry *e = search(b, rid, single, table_id)) {
        e->references++;
        tsk_unlock(&b->lock);
        // The existing entry has its own hold on a table, so the one opened for this lookup goes
        // back.
        if (opened) tables_->ReleaseTable(table);
        return e;
    }
    tsk_unlock(&b->lock);
    // A new entry is set up outside the lock (opening a table may wait).
    if (!table && !open_table()) return nullptr;
    a_blob_entry *fresh = new a_blob_entry;
    __atomic_add_fetch(&entries_, 1, __ATOMIC_ACQ_REL);
    fresh->rid = rid;
    // Masked as in same_rid, so the entry holds only the page index proper.
    fresh->rid.page_index &= ROW_PAGE_INDEX_MASK;
    fresh->table = table;
    // The entry takes over the table opened here and free_entry releases it. An owner passed in by
    // the caller is not released, so it must outlive the entry.
    fresh->table_opened = opened;
    fresh->flags = uint8_t(BLOBENT_LOOK_FOR_INDEX | (single ? BLOBENT_SINGLE : 0));
    fresh->references = 1;
    fresh->collation = collation;
    fresh->bucket = b;
    tsk_lock(&b->lock);
    // The lock was let go while the entry was set up, so the list is searched again; without this
    // two entries could count the readers of one value separately.
    if (a_blob_entry *e = search(b, rid, single, table_id)) {
        // Another task added it meanwhile.
        e->references++;
        tsk_unlock(&b->lock);
        // The unused entry was never linked; freeing it also gives back the table it opened and
        // corrects entries_.
        free_entry(fresh);
        return e;
    }
    fresh->next = b->head;
    b->head = fresh;
    tsk_unlock(&b->lock);
    return fresh;
}

// The result is a snapshot, 0 when there is no entry; it may change as soon as the bucket lock
// goes.
uint32_t a_blob_store::live_refs(const a_row_id &rid, bool single, BlobTable *t) {
    a_blob_bucket *b = bucket_for(rid, single, t);
    tsk_lock(&b->lock);
    a_blob_entry *e = search(b, rid, single, 0);
    const uint32_t n = e ? e->references : 0;
    tsk_unlock(&b->lock);
    return n;
}

uint32_t a_blob_store::entry_count() { return __atomic_load_n(&entries_, __ATOMIC_ACQUIRE); }

// The entry must already be out of its bucket, or never have been in one. This frees memory only;
// the value's pages are not touched.
void a_blob_store::free_entry(a_blob_entry *e) {
    __atomic_sub_fetch(&entries_, 1, __ATOMIC_ACQ_REL);
    if (e->table_opened && tables_) tables_->ReleaseTable(e->table);
    delete[] e->data;
    delete e;
}

// Takes n references off the stored count and returns true only when this call went on to free the
// value. With defer set, a count of 0 just makes the value pending. A lock passed in held is
// released on every path, before any pages are freed. With a count of 1 and n = 1, the count is
// written as 0; then defer adds the value to the pending set, and without defer it is freed at
// once.
bool a_blob_store::drop_references(BlobTable *t, const a_row_id &rid, uint32_t n, bool counted, bool defer,
                                   LightLock *held) {
    // A single-segment value has no stored count. When deferred, nothing is recorded here: the
    // entry's BLOBENT_DROPPED flag, set by the caller, tells the last release to free it.
    if (!counted) {
        if (held) tsk_unlock(held);
        if (defer) return false;
        free_value(t, rid, false);
        return true;
    }
    // Without a reference to give back, the call frees a pending value
    // whose count is 0. Both of its finders (the last entry's release and
    // the pending sweep) may come at once: only the one that takes it out
    // of the pending set goes on, so the other never reads pages already
    // going back to the file.
    if (n == 0 && !defer && !pending_remove(rid)) {
        if (held) tsk_unlock(held);
        return false;
    }
    uint32_t count = 0;
    bool ok = false;
    {
        TablePages *pages = t->Pages();
        a_row_cursor c;
        // With n = 0 the count is only read, so a read latch is enough.
        if (c.open(pages, blob_header_row_id(rid), n > 0 ? a_row_cursor::WRITE : a_row_cursor::READ)) {
            const a_segment_header h = c.header();
            if (h.flags & SEG_LONG_VALUE) {
                uint8_t *hdr = c.segment + segment_header_size(h.flags);
                count = page_get16(hdr, BLOBHDR_OFF_REFS);
                // A pinned count is never lowered. Otherwise the count stops at 0 instead of
                // wrapping: 2 less 3 gives 0.
                if (n > 0 && count != BLOB_REFS_PINNED) {
                    count = count > n ? count - n : 0;
                    page_put16(hdr, BLOBHDR_OFF_REFS, uint16_t(count));
                }
                ok = true;
            }
            c.release(pages);
        }
    }
    // Made pending before the bucket lock goes: the entry's last release,
    // which waits for that lock, then finds the value pending.
    if (ok && count == 0 && defer) pending_add(rid);
    if (held) tsk_unlock(held);
    if (!ok || count > 0 || defer) return false;
    // This call took the last stored reference, or claimed the pending
    // value: nobody else frees it.
    if (n > 0) pending_remove(rid);
    free_value(t, rid, true);
    return true;
}

// Gives up the stored reference while the caller still holds its entry reference, so the value
// stays readable until entry_release takes the last one. The bucket lock is released inside
// drop_references.
void a_blob_store::entry_drop_stored(a_blob_entry *e) {
    a_blob_bucket *b = e->bucket;
    tsk_lock(&b->lock);
    e->flags |= BLOBENT_DROPPED;
    drop_references(e->table, e->rid, 1, !(e->flags & BLOBENT_SINGLE), true, &b->lock);
}

// Gives back n entry references; the call that brings them to 0 unlinks and frees the entry, so
// the caller must not use e afterwards unless it still holds another reference.
void a_blob_store::entry_release(a_blob_entry *e, uint32_t n) {
    a_blob_bucket *b = e->bucket;
    tsk_lock(&b->lock);
    e->references = e->references > n ? e->references - n : 0;
    if (e->references > 0) {
        tsk_unlock(&b->lock);
        return;
    }
    // Unlinked under the lock: nobody finds it from now on.
    for (a_blob_entry **p = &b->head; *p; p = &(*p)->next) {
        if (*p == e) {
            *p = e->next;
            break;
        }
    }
    const bool single = (e->flags & BLOBENT_SINGLE) != 0;
    // A single-segment value whose table's pages went lives only in the
    // entry's copy: nothing of it is left to free.
    if ((e->flags & BLOBENT_DETACHED) || (!(e->flags & BLOBENT_DROPPED) && (single || !pending_test(e->rid)))) {
        tsk_unlock(&b->lock);
        free_entry(e);
        return;
    }
    // With n = 0 a separate value is freed only if its pending bit can be claimed, so one that was
    // dropped but still has other stored references survives. The entry is freed after this call,
    // as its table and row id are used here.
    drop_references(e->table, e->rid, 0, !single, false, &b->lock);
    free_entry(e);
}

// Handles a row giving up its reference: through the reference index, by deferring to a reader, or
// by dropping the count directly. False means the value's table could not be opened and the stored
// count is unchanged.
bool a_blob_store::row_reference_gone(BlobTable *row_table, uint32_t value_table_id, const a_row_id &rid,
                                      bool separate) {
    a_blob_bucket *b = bucket_for(rid, !separate, row_table);
    tsk_lock(&b->lock);
    // A work table's row names another table's value through the table's
    // reference index, never through the stored count: the index gives
    // back that row's reference.
    BlobRefIndex **ref_slot = separate && row_table->TableId() != value_table_id ? row_table->RefIndexSlot() : nullptr;
    if (ref_slot != nullptr && *ref_slot != nullptr) {
        if (a_blob_entry *e = search(b, rid, false, 0)) {
            // The extra reference keeps the entry alive while the bucket lock is off;
            // entry_release gives it back.
            e->references++;  // held while the index is asked
            tsk_unlock(&b->lock);
            const bool recorded = (*ref_slot)->CountOf(e) > 0;
            if (recorded) (*ref_slot)->Release(e, 1);
            entry_release(e, 1);
            if (recorded) return true;
            // The entry may have been freed while the lock was off, so the code below searches
            // again rather than using the old pointer.
            tsk_lock(&b->lock);
        }
    }
    if (a_blob_entry *e = search(b, rid, !separate, 0)) {
        // A string still reads the value: its last reference frees it.
        e->flags |= BLOBENT_DROPPED;
        drop_references(e->table, e->rid, 1, separate, true, &b->lock);
        return true;
    }
    tsk_unlock(&b->lock);
    BlobTable *t = row_table;
    bool opened = false;
    if (separate && row_table->TableId() != value_table_id) {
        t = tables_ ? tables_->OpenTable(value_table_id) : nullptr;
        if (!t) return false;
        opened = true;
    }
    // With no entry there is no reader to wait for, so a count reaching 0 frees the value now.
    drop_references(t, rid, 1, separate, false, nullptr);
    if (opened) tables_->ReleaseTable(t);
    return true;
}

// Returns true only when the count was raised. A pinned count, a segment that is no long value's
// header, or a page that cannot be opened gives false.
bool a_blob_store::add_stored_reference(BlobTable *t, const a_row_id &rid) {
    TablePages *pages = t->Pages();
    a_row_cursor c;
    if (!c.open(pages, blob_header_row_id(rid), a_row_cursor::WRITE)) return false;
    const a_segment_header h = c.header();
    bool raised = false;
    uint32_t count = 0;
    if (h.flags & SEG_LONG_VALUE) {
        uint8_t *hdr = c.segment + segment_header_size(h.flags);
        count = page_get16(hdr, BLOBHDR_OFF_REFS);
        if (count != BLOB_REFS_PINNED) {
            page_put16(hdr, BLOBHDR_OFF_REFS, uint16_t(count + 1));
            raised = true;
        }
    }
    c.release(pages);
    // A count going from 0 to 1 makes the value owned by a row again, so it must leave the pending
    // set or a sweep would still look at it. This comes after the page latch is released, as the
    // pending lock is not taken under one.
    if (raised && count == 0) pending_remove(rid);
    return raised;
}

// The caller holds pending_lock_. The bitmap belongs to pending_ and lives until the store is
// destroyed; without make, a dbspace that has none gives null.
PageBitMap *a_blob_store::pending_set(uint16_t dbspace, bool make) {
    auto it = pending_.find(dbspace);
    if (it != pending_.end()) return it->second;
    if (!make) return nullptr;
    PageBitMap *m = new PageBitMap(page_size_, dbspace, dbspace, false);
    pending_[dbspace] = m;
    return m;
}

bool a_blob_store::pending_kept(uint16_t dbspace) {
    tsk_lock(&pending_lock_);
    const bool kept = pending_set(dbspace, false) != nullptr;
    tsk_unlock(&pending_lock_);
    return kept;
}

// Only the header's page number is recorded, not the slot, which is enough because a separate
// value has its pages to itself. Adding a value twice has no further effect.
void a_blob_store::pending_add(const a_row_id &rid) {
    tsk_lock(&pending_lock_);
    pending_set(rid.dbspace, true)->Set(row_page_id(rid));
    tsk_unlock(&pending_lock_);
}

// Test and clear happen under one hold of the lock, so of several callers exactly one gets true.
// drop_references relies on this to let a single call free a pending value.
bool a_blob_store::pending_remove(const a_row_id &rid) {
    tsk_lock(&pending_lock_);
    PageBitMap *m = pending_set(rid.dbspace, false);
    const bool on = m && m->Test(row_page_id(rid));
    if (on) m->Clear(row_page_id(rid));
    tsk_unlock(&pending_lock_);
    return on;
}

bool a_blob_store::pending_test(const a_row_id &rid) {
    tsk_lock(&pending_lock_);
    PageBitMap *m = pending_set(rid.dbspace, false);
    const bool on = m && m->Test(row_page_id(rid));
    tsk_unlock(&pending_lock_);
    return on;
}

// Also counts dbspaces 13 and 15, which free_pending passes over, so the result can stay above 0
// after a sweep.
uint32_t a_blob_store::pending_count() {
    tsk_lock(&pending_lock_);
    uint32_t n = 0;
    for (auto &p : pending_) n += p.second->CountSet();
    tsk_unlock(&pending_lock_);
    return n;
}

uint32_t a_blob_store::free_pending() {
    // The pages to look at, taken under the lock; each is freed without it.
    std::vector<uint32_t> pages;
    tsk_lock(&pending_lock_);
    for (auto &p : pending_) {
        if (p.first == 15 || p.first == 13) continue;
        for (a_page_number pn = p.second->FindNext(0); pn != 0; pn = p.second->FindNext(pn)) pages.push_back(pn);
    }
    tsk_unlock(&pending_lock_);
    uint32_t freed = 0;
    for (uint32_t pn : pages) {
        CacheInfo *e = cache_get_page(pn, database_, 1, 0, 0);
        if (!e) continue;
        // The pending set knows only page numbers; the owning table's id is read from the page
        // itself, and the page is let go before the table is opened.
        const uint32_t table_id = e->image ? page_get32(e->image, TPAGE_OFF_TABLE_ID) : 0;
        cache_release_page(e);
        // Slot 1 is the slot used in the row id of a value with its own pages, here as in
        // rebuild_pending and detach_in_use. The id must match the one its entry was made with, or
        // live_refs would miss a reader.
        const a_row_id rid{page_number_index(pn), uint16_t(page_number_dbspace(pn)), 1};
        // A value a string still reads is freed by the string's last
        // release; freeing it here would pull its pages from under it.
        if (live_refs(rid, false) > 0) continue;
        BlobTable *t = tables_ ? tables_->OpenTable(table_id) : nullptr;
        // A table that cannot be opened now keeps its value pending.
        if (!t) continue;
        // The bit is still set here; drop_references claims it, so a value freed meanwhile by its
        // last reader is not counted.
        if (drop_references(t, rid, 0, true, false, nullptr)) ++freed;
        tables_->ReleaseTable(t);
    }
    return freed;
}

// Finds again the values whose stored count was left at 0 and returns how many. Only pages in use
// and marked are read; free_value clears the mark of a header page, so freed values are passed
// over.
uint32_t a_blob_store::rebuild_pending(IDatabaseFile *file) {
    DatabaseFile *f = dynamic_cast<DatabaseFile *>(file);
    if (!f) return 0;
    const uint16_t dbspace = uint16_t(f->dbspace());
    if (dbspace == 15 || dbspace == 13) return 0;
    uint32_t found = 0;
    const uint32_t n = f->published_page_count();
    for (uint32_t index = 1; index < n; ++index) {
        const uint32_t pn = page_number_make(dbspace, index);
        if (f->IsPageFree(pn) || !f->PageMark(pn)) continue;
        CacheInfo *e = cache_get_page(pn, database_, 1, 0, 0);
        if (!e) continue;
        bool pending = false;
        const uint8_t *img = e->image;
        // Each check guards the next read: the page must be a table page with a first slot in use
        // before its segment is read, and the segment long enough for the short header before its
        // count is.
        if (img && img[TPAGE_OFF_USAGE] == TPAGE_USAGE && tpage_slot_count(img) > 0 && tpage_slot_offset(img, 0) != 0) {
            const uint8_t *seg = img + TPAGE_HEADER + tpage_slot_offset(img, 0);
            const a_segment_header h = segment_read_header(seg);
            if ((h.flags & SEG_LONG_VALUE) && h.length >= segment_header_size(h.flags) + BLOBHDR_SHORT)
                pending = page_get16(seg + segment_header_size(h.flags), BLOBHDR_OFF_REFS) == 0;
        }
        cache_release_page(e);
        if (!pending) continue;
        pending_add(a_row_id{index, dbspace, 1});
        ++found;
    }
    return found;
}

// Takes a value still being read out of its table without freeing it. The stored count becomes 0
// and the value pending, so the last entry_release frees its pages; until then the pages stay
// allocated but are no longer in the arena. Returns false, changing nothing, when no reader holds
// it or its header cannot be had.
bool a_blob_store::detach_in_use(BlobTable *t, uint32_t page_index) {
    const a_row_id rid{page_index, t->Dbspace(), 1};
    if (live_refs(rid, false) == 0) return false;
    TablePages *pages = t->Pages();
    uint32_t first_raw = 0;
    a_segment_header h{};
    {
        a_row_cursor c;
        if (!c.open(pages, blob_header_row_id(rid), a_row_cursor::WRITE)) return false;
        h = c.header();
        if (!(h.flags & SEG_LONG_VALUE)) {
            c.release(pages);
            return false;
        }
        uint8_t *hdr = c.segment + segment_header_size(h.flags);
        first_raw = page_get32(hdr, BLOBHDR_OFF_BITMAP);
        page_put16(hdr, BLOBHDR_OFF_REFS, 0);
        c.release(pages);
    }
    pending_add(rid);
    if (first_raw) {
        // Only the arena forgets the raw pages here, so the bitmap can still be loaded from them
        // on the next line.
        blob_free_raw_chain(t, first_raw, true);
        std::unique_ptr<a_page_bit_map> bm(blob_load_bitmap(t, first_raw));
        if (bm)
            for (a_page_number pn = bm->FindNext(0); pn != 0; pn = bm->FindNext(pn)) t->ArenaRemove(page_number_index(pn));
        return true;
    }
    t->ArenaRemove(page_index);
    a_row_id at = blob_header_row_id(rid);
    // Without a bitmap the pages are found by following the segment links; the guard ends the walk
    // if the links form a loop.
    for (uint32_t guard = 0; (h.flags & SEG_CONTINUED) && guard < (1u << 24); ++guard) {
        at = a_row_id{h.next_page, at.dbspace, h.next_slot};
        t->ArenaRemove(at.page_index);
        a_row_cursor c;
        if (!c.open(pages, at, a_row_cursor::READ)) break;
        h = c.header();
        c.release(pages);
    }
    return true;
}

void a_blob_store::free_value(BlobTable *t, const a_row_id &rid, bool separate) {
    TablePages *pages = t->Pages();
    IDatabaseFile *f = t->File();
    const uint32_t owner = t->TableId();
    // A detached value's pages have already left the arena, hence the test before removing.
    auto give_back = [&](uint32_t index, uint8_t usage) {
        if (t->ArenaContains(index)) t->ArenaRemove(index);
        f->ReleasePageNumber(index, usage, owner);
    };
    if (!separate) {
        // A chain of row segments on pages shared with other rows.
        a_row_id at = rid;
        for (uint32_t guard = 0; guard < (1u << 24); ++guard) {
            CacheInfo *e = pages->Fetch(row_page_id(at), false);
            if (!e || !e->image) {
                if (e) pages->Release(e);
                return;
            }
            pages->PrepareForChange(e);
            uint8_t *img = e->image;
            if (at.slot >= tpage_slot_count(img) || tpage_slot_offset(img, at.slot) == 0) {
                pages->Release(e);
                return;
            }
            // The link to the next segment is copied out first, because RemoveSegment changes the
            // page and releases it.
            const a_segment_header h = segment_read_header(img + TPAGE_HEADER + tpage_slot_offset(img, at.slot));
            t->RemoveSegment(e, at.slot);
            if (!(h.flags & SEG_CONTINUED)) return;
            at = a_row_id{h.next_page, at.dbspace, h.next_slot};
        }
        return;
    }
    const a_row_id hrid = blob_header_row_id(rid);
    uint8_t hdr[BLOBHDR_LONG] = {};
    uint32_t first_raw = 0;
    a_segment_header first{};
    {
        a_row_cursor c;
        if (!c.open(pages, hrid, a_row_cursor::WRITE)) return;
        a_segment_header h = c.header();
        if (!(h.flags & SEG_LONG_VALUE)) {
            c.release(pages);
            return;
        }
        const uint32_t data = h.length - segment_header_size(h.flags);
        // The copy is limited to the bytes the segment has; a bitmap field beyond them stays 0 and
        // means there is no bitmap.
        memcpy(hdr, c.segment + segment_header_size(h.flags), std::min<uint32_t>(data, BLOBHDR_LONG));
        first_raw = page_get32(hdr, BLOBHDR_OFF_BITMAP);
        // With the flag gone the segment no longer passes as a long value's header, so another
        // free_value or a rebuild finds nothing to do here.
        h.flags = uint8_t(h.flags & ~SEG_LONG_VALUE);
        c.segment[2] = h.flags;
        first = h;
        c.release(pages);
    }
    f->SetPageMark(page_number_make(hrid.dbspace, hrid.page_index), false);
    if (first_raw) {
        // The bitmap is loaded before its raw pages are freed, since it is read from them;
        // detach_in_use can do it the other way round because it frees nothing.
        std::unique_ptr<a_page_bit_map> bm(blob_load_bitmap(t, first_raw));
        blob_free_raw_chain(t, first_raw, false);
        if (bm) {
            std::vector<uint32_t> all;
            for (a_page_number pn = bm->FindNext(0); pn != 0; pn = bm->FindNext(pn)) all.push_back(pn);
            for (uint32_t pn : all) give_back(page_number_index(pn), PAGE_USAGE_TABLE);
            return;
        }
    }
    // No bitmap: the pages of the chain, each holding only this value.
    std::vector<uint32_t> chain{hrid.page_index};
    a_segment_header h = first;
    a_row_id at = hrid;
    for (uint32_t guard = 0; (h.flags & SEG_CONTINUED) && guard < (1u << 24); ++guard) {
        at = a_row_id{h.next_page, at.dbspace, h.next_slot};
        // Neighbouring segments on one page add it once: segments on pages 40, 40, 41 give 40, 41.
        // The whole chain is read before any page is given back, as the links lie in the pages.
        if (at.page_index != chain.back()) chain.push_back(at.page_index);
        a_row_cursor c;
        if (!c.open(pages, at, a_row_cursor::READ)) break;
        h = c.header();
        c.release(pages);
    }
    for (uint32_t index : chain) give_back(index, PAGE_USAGE_TABLE);
}

// Takes over the caller's hold on the page and releases it, so entry must not be used afterwards.
void BlobTable::RemoveSegment(CacheInfo *entry, uint16_t slot) {
    tpage_remove_segment(entry->image, Pages()->PageSize(), slot);
    Pages()->Release(entry);
}

// True means the caller reads the pages and must call end_segment_read when done; false means the
// bytes are in the entry's copy and no end call is due. While readers is above 0, cache_value
// refuses to make the copy.
bool a_blob_store::begin_segment_read(a_blob_entry *e) {
    tsk_lock(&e->lock);
    const bool cached = (e->flags & BLOBENT_CACHED) != 0;
    if (!cached) e->readers++;
    tsk_unlock(&e->lock);
    return !cached;
}

void a_blob_store::end_segment_read(a_blob_entry *e) {
    tsk_lock(&e->lock);
    if (e->readers) e->readers--;
    tsk_unlock(&e->lock);
}

// Copies the value into the entry and returns true when the copy is there. It fails while segment
// readers are active, when a segment cannot be read, or when the value is shorter than length.
// Segments of 300 and 200 bytes with length 450 give a copy of 450 bytes; length 600 gives false.
// The entry's lock is held throughout, so no reader can start meanwhile.
bool a_blob_store::cache_value(a_blob_entry *e, uint32_t length) {
    tsk_lock(&e->lock);
    if (e->flags & BLOBENT_CACHED) {
        tsk_unlock(&e->lock);
        return true;
    }
    if (e->readers) {
        tsk_unlock(&e->lock);
        return false;
    }
    std::vector<uint8_t> bytes;
    TablePages *pages = e->table->Pages();
    a_row_id at = e->rid;
    bool ok = true;
    for (uint32_t guard = 0; guard < 64; ++guard) {
        a_row_cursor c;
        if (!c.open(pages, at, a_row_cursor::READ)) {
            ok = false;
            break;
        }
        const a_segment_header h = c.header();
        const uint32_t hs = segment_header_size(h.flags);
        bytes.insert(bytes.end(), c.segment + hs, c.segment + h.length);
        c.release(pages);
        if (!(h.flags & SEG_CONTINUED)) break;
        at = a_row_id{h.next_page, at.dbspace, h.next_slot};
    }
    if (length == BLOB_WHOLE_VALUE) length = uint32_t(bytes.size());
    if (ok && bytes.size() < length) ok = false;
    if (ok) {
        bytes.resize(length);
        // One byte more is allocated for a closing zero, which data_length does not count.
        e->data = new uint8_t[bytes.size() + 1];
        if (!bytes.empty()) memcpy(e->data, bytes.data(), bytes.size());
        e->data[bytes.size()] = 0;
        e->data_length = uint32_t(bytes.size());
        e->flags |= BLOBENT_CACHED;
    }
    tsk_unlock(&e->lock);
    return ok;
}

// Copies the table's single-segment values that are still read into their entries, so the readers
// no longer need the table's pages. Returns the number copied; a table without buckets gives 0.
uint32_t a_blob_store::keep_single_values(BlobTable *t) {
    a_blob_bucket *buckets = t->EntryBuckets();
    if (buckets == nullptr) return 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < BLOB_BUCKETS; ++i) {
        // Entries are held (one more reference) while their bytes are read
        // outside the bucket's lock.
        std::vector<a_blob_entry *> live;
        tsk_lock(&buckets[i].lock);
        for (a_blob_entry *e = buckets[i].head; e; e = e->next)
            if (e->references > 0 && (e->flags & BLOBENT_SINGLE)) {
                e->references++;
                live.push_back(e);
            }
        tsk_unlock(&buckets[i].lock);
        for (a_blob_entry *e : live) {
            if (cache_value(e, BLOB_WHOLE_VALUE)) kept++;
            tsk_lock(&buckets[i].lock);
            // Set whether or not the copy succeeded, so the last release frees only the entry and
            // never touches the table's pages.
            e->flags |= BLOBENT_DETACHED;
            tsk_unlock(&buckets[i].lock);
            entry_release(e, 1);
        }
    }
    return kept;
}

// Takes page indexes, not page numbers, and returns how many of the values were still being read
// and so were detached.
uint32_t a_blob_store::detach_table_values(BlobTable *t, const std::vector<uint32_t> &marked_pages) {
    uint32_t detached = 0;
    for (uint32_t index : marked_pages)
        if (detach_in_use(t, index)) detached++;
    return detached;
}

uint32_t blob_free_raw_chain(BlobTable *t, uint32_t first_raw_page, bool arena_only) {
    // The whole chain is listed before the first page is released, because following it needs the
    // pages. With arena_only the pages stay allocated in the file. The result is the chain's
    // length either way.
    const std::vector<uint32_t> chain = blob_raw_chain(t, first_raw_page);
    IDatabaseFile *f = arena_only ? nullptr : t->File();
    const uint32_t owner = arena_only ? 0 : t->TableId();
    for (uint32_t index : chain) {
        if (arena_only) {
            t->ArenaRemove(index);
            continue;
        }
        if (t->ArenaContains(index)) t->ArenaRemove(index);
        f->ReleasePageNumber(index, PAGE_USAGE_RAW_STREAM, owner);
    }
    return uint32_t(chain.size());
}
