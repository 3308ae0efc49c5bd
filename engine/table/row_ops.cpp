// Row operations over the segment primitives and TableLayout's page choice.
#include "engine/table/row_ops.h"

#include <string.h>

#include <vector>

#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/cleanable_set.h"
#include "engine/store/db_page.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/table/blob_database.h"
#include "engine/table/row_writer.h"
#include "engine/table/table_layout_pages.h"
#include "engine/txn/row_lock.h"
#include "engine/txn/row_versions.h"
#include "engine/txn/worker_wait.h"

namespace {

// Locates the segment of slot on a latched page; null when the slot holds
// none (a free or absent slot, or bytes that run past the page).
uint8_t *segment_at(uint8_t *img, uint32_t page_size, uint16_t slot) {
    if (img[TPAGE_OFF_USAGE] != TPAGE_USAGE || slot >= tpage_slot_count(img)) return nullptr;
    const uint16_t off = tpage_slot_offset(img, slot);
    if (off == 0 || off < tpage_data_start(img) || off + SEG_HEADER > page_size - TPAGE_OVERHEAD) return nullptr;
    uint8_t *seg = img + TPAGE_HEADER + off;
    const a_segment_header h = segment_read_header(seg);
    if (h.length < segment_header_size(h.flags) || uint32_t(off) + h.length > page_size - TPAGE_OVERHEAD)
        return nullptr;
    return seg;
}

bool keeps_versions(Connection *conn) {
    return conn && conn->transaction && (conn->transaction->flags & TXN_KEEPS_VERSIONS) != 0;
}

RowRef row_ref(const a_row_id &rid) { return RowRef{row_page_id(rid), rid.slot}; }

// The data bytes of every segment of a row, in chain order.
bool read_segments(TableLayout *layout, const a_row_id &rid, std::vector<std::vector<uint8_t>> *parts) {
    a_row_id at = rid;
    for (uint32_t guard = 0; guard < (1u << 16); guard++) {
        CacheInfo *e = layout->Fetch(row_page_id(at), true);
        if (!e) return false;
        uint8_t *seg = e->image ? segment_at(e->image, layout->PageSize(), at.slot) : nullptr;
        if (!seg) {
            layout->Release(e);
            return false;
        }
        const a_segment_header h = segment_read_header(seg);
        const uint32_t head = segment_header_size(h.flags);
        parts->emplace_back(seg + head, seg + h.length);
        layout->Release(e);
        if (!(h.flags & SEG_CONTINUED)) return true;
        at = a_row_id{h.next_page, rid.dbspace, h.next_slot};
    }
    return false;
}

// The long-value references of a stored row (none for a table whose
// definition lists no columns).
void row_references(TableDef *def, const a_row_id &rid, std::vector<std::vector<uint8_t>> *out) {
    std::shared_ptr<const a_row_shape> shape = blob_row_shape(def);
    if (shape->columns.empty()) return;
    std::vector<uint8_t> body;
    if (!row_read_body(def, rid, &body)) return;
    blob_body_references(*shape, body.data(), uint32_t(body.size()), out);
}

// The same by column (one entry per column, empty where none).
void row_column_references(TableDef *def, const a_row_id &rid, std::vector<std::vector<uint8_t>> *by_column) {
    by_column->clear();
    std::shared_ptr<const a_row_shape> shape = blob_row_shape(def);
    if (shape->columns.empty()) return;
    std::vector<uint8_t> body;
    if (!row_read_body(def, rid, &body)) return;
    blob_body_column_references(*shape, body.data(), uint32_t(body.size()), by_column);
}

}  // namespace

bool row_read_body(TableDef *table, const a_row_id &rid, std::vector<uint8_t> *body) {
    TableLayout *layout = TableLayout::Of(table);
    std::vector<std::vector<uint8_t>> parts;
    if (!layout || !read_segments(layout, rid, &parts)) return false;
    body->clear();
    for (const std::vector<uint8_t> &p : parts) body->insert(body->end(), p.begin(), p.end());
    return true;
}

namespace {

// The version table of a layout: a private definition of the same table
// whose rows are copies of row images kept for snapshot readers.
TableLayout *version_layout(TableLayout *layout, TableDef *def) {
    tsk_lock(&layout->version_lock);
    if (!layout->version_def) {
        TableDef *v = new TableDef(def->database, def->table_id);
        v->dbspace = def->dbspace;
        v->table_type = def->table_type;
        v->creator = def->creator;
        v->flags_e = def->flags_e;
        v->flags_f = TAB_F_VERSION_COPY;
        TableLayout *vl = new TableLayout(v);
        vl->atomic_counters = 1;
        vl->main.identity = def->database->arena_identity.fetch_add(1) + 1;
        vl->extension.identity = def->database->arena_identity.fetch_add(1) + 1;
        vl->SetReserve(0);
        vl->use_count = 1;
        v->layout = vl;
        layout->version_def = v;
    }
    TableLayout *vl = TableLayout::Of(layout->version_def);
    tsk_unlock(&layout->version_lock);
    return vl;
}

// Writes the segment data of a row image as a new row of the layout (the
// same segment lengths, so no value straddles segments).
bool write_copy(TableLayout *to, TableDef *to_def, const std::vector<std::vector<uint8_t>> &parts, a_row_id *out) {
    const bool continued = parts.size() > 1;
    a_segment_header h{uint16_t(segment_stored_size(uint32_t(parts[0].size()), continued)),
                       uint8_t(continued ? SEG_CONTINUED : 0), 0, 0};
    a_row_cursor c;
    if (to->main.insert_segment(nullptr, &c, to_def, h, nullptr) != ERR_SUCCESS) return false;
    *out = c.rid;
    RowPtr ptr(to_def, to);
    ptr.Adopt(c);
    ptr.WriteBytes(parts[0].data(), uint32_t(parts[0].size()));
    for (size_t i = 1; i < parts.size(); i++) {
        const bool more = i + 1 < parts.size();
        a_segment_header n{uint16_t(segment_stored_size(uint32_t(parts[i].size()), more)),
                           uint8_t(more ? SEG_CONTINUED : 0), 0, 0};
        if (!ptr.AddContinuation(n)) return false;
        ptr.WriteBytes(parts[i].data(), uint32_t(parts[i].size()));
    }
    ptr.Release();
    return true;
}

a_row_id row_id_of(RowRef r) { return a_row_id{page_number_index(r.page), uint16_t(page_number_dbspace(r.page)), r.slot}; }

// The version store's copier: the current image of a row into the version
// table. The copy holds the long values the image names through their
// entries (blob_hold_body_values), so the row's own stored references stay
// the row's: an update gives up the values it replaces as it would without
// a copy.
bool copy_row_image(void *table, RowRef row, RowRef *copy) {
    TableLayout *layout = static_cast<TableLayout *>(table);
    TableDef *def = layout->table();
    std::vector<std::vector<uint8_t>> parts;
    if (!read_segments(layout, row_id_of(row), &parts) || parts.empty()) return false;
    std::vector<uint8_t> body;
    for (const std::vector<uint8_t> &p : parts) body.insert(body.end(), p.begin(), p.end());
    a_held_values held;
    if (!blob_hold_body_values(def, body.data(), uint32_t(body.size()), &held)) return false;
    TableLayout *vl = version_layout(layout, def);
    a_row_id out;
    if (!write_copy(vl, layout->version_def, parts, &out)) {
        blob_release_held_values(def->database, held);
        return false;
    }
    *copy = row_ref(out);
    if (!held.entries.empty()) {
        tsk_lock(&layout->copy_values_lock);
        layout->copy_values[rvs_row_key(*copy)] = std::move(held);
        tsk_unlock(&layout->copy_values_lock);
    }
    return true;
}

// The version store's release: no version entry names the copy any more.
// Its segments go from the version table (whose definition names no long
// value), then the values it held.
void release_row_copy(void *table, RowRef copy) {
    TableLayout *layout = static_cast<TableLayout *>(table);
    a_held_values held;
    tsk_lock(&layout->copy_values_lock);
    auto it = layout->copy_values.find(rvs_row_key(copy));
    if (it != layout->copy_values.end()) {
        held = std::move(it->second);
        layout->copy_values.erase(it);
    }
    tsk_unlock(&layout->copy_values_lock);
    tsk_lock(&layout->version_lock);
    TableDef *v = layout->version_def;
    tsk_unlock(&layout->version_lock);
    if (v) {
        const bool had_error = err_pending();
        row_remove(row_id_of(copy), v, nullptr, false);
        // A copy that cannot be removed stays until the version table goes;
        // the purge that found it reports nothing.
        if (!had_error && err_pending()) err_clear();
    }
    blob_release_held_values(layout->database(), held);
}

void count_insert(TableLayout *l) {
    l->AddRowCount(1);
    l->AddRowCountMark(1);
    l->NoteChange();
}


// Frees the continuation chain that follows the segment at next (page index
// and slot); every page is latched alone.
void free_chain(TableLayout *layout, uint16_t dbspace, uint32_t next_page, uint16_t next_slot) {
    a_row_id at{next_page, dbspace, next_slot};
    for (uint32_t guard = 0; guard < (1u << 16); guard++) {
        CacheInfo *e = layout->Fetch(row_page_id(at), false);
        if (!e) return;
        uint8_t *seg = e->image ? segment_at(e->image, layout->PageSize(), at.slot) : nullptr;
        if (!seg) {
            layout->Release(e);
            return;
        }
        const a_segment_header h = segment_read_header(seg);
        row_drop_segment(layout, e, at.slot);
        if (!(h.flags & SEG_CONTINUED)) return;
        at = a_row_id{h.next_page, dbspace, h.next_slot};
    }
}

// Makes the first segment of a row ready to take a new first segment of
// header h (stored length), keeping its row id and the flags that describe
// the row rather than its image. The old continuations go. Leaves ptr on
// the segment the writer starts in, latched for write; held keeps the
// first page latched throughout.
bool replace_first_segment(TableLayout *layout, TableDef *def, const a_row_id &rid, a_segment_header h,
                           RowPtr *ptr, CacheInfo **held) {
    CacheInfo *e = layout->Fetch(row_page_id(rid), false);
    if (!e) return false;
    uint8_t *img = e->image;
    const uint32_t ps = layout->PageSize();
    uint8_t *seg = img ? segment_at(img, ps, rid.slot) : nullptr;
    if (!seg) {
        layout->Release(e);
        err_raise(ERR_RUNTIME);
        return false;
    }
    a_segment_header old = segment_read_header(seg);
    const uint8_t kept = old.flags & (SEG_DELETED | SEG_DEFERRED | SEG_INDEX_REF | SEG_UNCOUNTED);
    if (old.flags & SEG_CONTINUED) free_chain(layout, rid.dbspace, old.next_page, old.next_slot);
    const uint8_t old_class = img[TPAGE_OFF_CLASS] & TPAGE_CLASS_MASK;
    layout->PrepareForChange(e);
    const uint32_t room = uint32_t(tpage_free_space(img)) + old.length;
    const bool fits = room >= h.length;
    a_segment_header placed = h;
    placed.flags = uint8_t(h.flags | kept);
    if (!fits) placed = a_segment_header{SEG_MIN_STORED, uint8_t(kept | SEG_CONTINUED), 0, 0};
    tpage_put16(img + TPAGE_HEADER + 2 * rid.slot, 0);
    tpage_shift_rows(img, ps, seg, old.length);
    seg = tpage_place_segment(img, ps, rid.slot, placed);
    segment_write_header(seg, placed);
    layout->NoteClass(e, old_class);
    if (a_page_arena *a = layout->ArenaOfPage(img)) a->remember_page(e);
    a_row_cursor c;
    c.rid = rid;
    c.entry = e;
    c.segment = seg;
    *held = e;
    // The writer's cursor holds the page once more (the latch is recursive
    // for its exclusive holder), so the page stays latched until the end.
    CacheInfo *again = layout->Fetch(row_page_id(rid), false);
    (void)again;
    ptr->Adopt(c);
    if (!fits) return ptr->AddContinuation(h);
    return true;
}

}  // namespace

void row_drop_segment(TableLayout *layout, CacheInfo *e, uint16_t slot) {
    const uint8_t old_class = e->image[TPAGE_OFF_CLASS] & TPAGE_CLASS_MASK;
    layout->PrepareForChange(e);
    tpage_remove_segment(e->image, layout->PageSize(), slot);
    if (tpage_slot_count(e->image) == 0) {
        layout->FreePage(e);
        return;
    }
    layout->NoteClass(e, old_class);
    if (a_page_arena *a = layout->ArenaOfPage(e->image)) a->remember_page(e);
    layout->Release(e);
}

// ---- versions ---------------------------------------------------------------

a_version_store *row_versions_of(TableDef *table) {
    TableLayout *l = TableLayout::Of(table);
    return l ? __atomic_load_n(&l->versions, __ATOMIC_ACQUIRE) : nullptr;
}

a_version_store *row_versions_recording(TableDef *table, Connection *conn) {
    if (!keeps_versions(conn) || conn->suppress_row_versions || (table->flags_f & TAB_F_VERSION_COPY)) return nullptr;
    TableLayout *l = TableLayout::Of(table);
    Database *db = table->database;
    if (!l || !db->version_manager || !db->hash_pages) return nullptr;
    a_version_store *s = __atomic_load_n(&l->versions, __ATOMIC_ACQUIRE);
    if (s) return s;
    tsk_lock(&l->version_lock);
    s = rvs_get_or_create(&db->version_stores, l, &l->versions, copy_row_image, db->version_manager, db->hash_pages,
                          release_row_copy);
    tsk_unlock(&l->version_lock);
    return s;
}

TableLayout *row_version_table(TableDef *table) {
    TableLayout *l = TableLayout::Of(table);
    return l && l->version_def ? TableLayout::Of(l->version_def) : nullptr;
}

void row_versions_drop(TableLayout *layout) {
    if (layout->versions) rvs_detach(layout->versions);
    layout->versions = nullptr;
    // The copies go with the version table's pages; the values they held
    // are given back first.
    std::map<uint64_t, a_held_values> held;
    tsk_lock(&layout->copy_values_lock);
    held.swap(layout->copy_values);
    tsk_unlock(&layout->copy_values_lock);
    for (const auto &copy : held) blob_release_held_values(layout->database(), copy.second);
    if (TableDef *v = layout->version_def) {
        layout->version_def = nullptr;
        TableLayout *vl = TableLayout::Of(v);
        if (vl) vl->FreeAllPages(v);
        v->layout = nullptr;
        delete vl;
        delete v;
    }
}

// ---- cleaning notes ---------------------------------------------------------

void row_note_page_for_cleaning(TableDef *table, uint32_t page_id) {
    Database *db = table->database;
    if (auto *set = dynamic_cast<CleanableSet *>(db->file_cleaners[page_number_dbspace(page_id) & 15]))
        set->SetPageCleanable(page_id, true, false);
}

bool row_page_noted_for_cleaning(TableDef *table, uint32_t page_id) {
    Database *db = table->database;
    auto *set = dynamic_cast<CleanableSet *>(db->file_cleaners[page_number_dbspace(page_id) & 15]);
    return !set || set->Contains(page_id);
}

// ---- storing ------------------------------------------------------------------

namespace {

// replace: the row at *rid gets the new image; the values the new image
// keeps are taken over, the others given up once it is written (a copy made
// for snapshot readers holds its values by their entries).
int store_row(TableDef *table, a_row_image *image, RowLock *lock, a_row_id *rid, const a_page_hint *hint, bool replace,
              uint8_t first_flags) {
    a_layout_change change(TableLayout::Of(table));
    TableLayout *layout = TableLayout::Of(table);
    if (!layout) {
        err_raise(ERR_RUNTIME);
        return ERR_RUNTIME;
    }
    Connection *conn = conn_current();
    RowPtr ptr(table, layout);
    a_row_writer w(table, &ptr, layout->MaxSegment());
    // The values the replaced image names, by column: the new image may
    // keep one as it stands (an update of another column); the others go
    // once the new image is written (a value both images name was counted
    // again by the plan).
    std::vector<std::vector<uint8_t>> replaced;
    if (replace) {
        row_column_references(table, *rid, &replaced);
        w.set_replaced(&replaced);
    }
    const uint32_t nullable = image->NullableCount();
    std::vector<uint8_t> bits((nullable + 7) / 8 + 1);
    w.plan_start(bits.data(), nullable);
    if (!image->Plan(&w)) {
        err_raise(ERR_RUNTIME);
        return ERR_RUNTIME;
    }
    w.plan_finish();
    std::vector<std::vector<uint8_t>> old_values;
    for (size_t i = 0; i < replaced.size(); i++)
        if (!replaced[i].empty() && !w.kept(uint32_t(i))) old_values.push_back(std::move(replaced[i]));
    a_segment_header h = w.first_header();
    h.flags |= first_flags;
    // The row's first page stays latched exclusively until the whole image
    // is written, so no reader sees a row half written.
    CacheInfo *held = nullptr;
    // A row stored hidden (an index's copy) has no versions.
    a_version_store *versions = conn && !conn->suppress_row_versions && !(first_flags & SEG_DELETED)
                                    ? row_versions_recording(table, conn)
                                    : nullptr;
    if (replace) {
        if (!replace_first_segment(layout, table, *rid, h, &ptr, &held)) {
            ptr.Release();
            if (held) layout->Release(held);
            return err_pending() ? err_current_index() : int(ERR_RUNTIME);
        }
        table_mark_changed(table);
    } else {
        if (lock && lock->conn && (table->flags_a & TAB_A_ROW_LOCKS) && conn) {
            const int st = lock_table(&conn->lock_state, table->table_id, ROWOP_TABLE_INSERT_MODE, 0);
            if (st != ERR_SUCCESS) return st;
        }
        a_row_cursor c;
        const int st = layout->main.insert_segment(lock, &c, table, h, hint);
        if (st != ERR_SUCCESS) return st;
        *rid = c.rid;
        held = layout->Fetch(row_page_id(c.rid), false);  // a second, recursive hold
        ptr.Adopt(c);
        if (!(first_flags & SEG_UNCOUNTED)) count_insert(layout);
        table_mark_changed(table);
    }
    w.start(bits.data());
    const bool written = image->Write(&w);
    ptr.Release();
    if (held) layout->Release(held);
    if (!written) {
        err_raise(ERR_RUNTIME);
        return ERR_RUNTIME;
    }
    w.keep_strings();
    if (versions && !replace) rvs_record_insert(versions, conn->transaction, row_ref(*rid));
    if (!blob_drop_row_references(table, old_values)) return err_current_index();
    return ERR_SUCCESS;
}

}  // namespace

int row_store(TableDef *table, a_row_image *image, RowLock *lock, a_row_id *rid, const a_page_hint *hint,
              bool replace, bool uncounted) {
    return store_row(table, image, lock, rid, hint, replace, uncounted ? uint8_t(SEG_UNCOUNTED) : uint8_t(0));
}

int row_insert(TableDef *table, a_row_image *image, RowLock *lock, const a_page_hint *hint, a_row_id *rid) {
    return row_store(table, image, lock, rid, hint, false, false);
}

int row_update(TableDef *table, a_row_image *image, const a_row_id &rid) {
    Connection *conn = conn_current();
    a_version_store *versions = conn ? row_versions_recording(table, conn) : nullptr;
    if (versions && !rvs_record_update(versions, conn->transaction, row_ref(rid))) {
        err_raise(ERR_RUNTIME);
        return ERR_RUNTIME;
    }
    const bool suppressed = conn ? conn->suppress_row_versions : false;
    if (conn) conn->suppress_row_versions = true;
    a_row_id at = rid;
    const int st = store_row(table, image, nullptr, &at, nullptr, true, 0);
    if (conn) conn->suppress_row_versions = suppressed;
    if (TableLayout *l = TableLayout::Of(table)) l->NoteChange();
    return st;
}

// ---- looking up ---------------------------------------------------------------

bool row_exists(TableDef *table, const a_row_id &rid, bool lock) {
    TableLayout *layout = TableLayout::Of(table);
    if (!layout || rid.slot == ROW_NO_SLOT) return false;
    Connection *conn = conn_current();
    for (;;) {
        if (!layout->main.contains_row(rid)) return false;
        CacheInfo *e = layout->Fetch(row_page_id(rid), true);
        if (!e) return false;
        uint8_t *seg = e->image ? segment_at(e->image, layout->PageSize(), rid.slot) : nullptr;
        const bool live = seg && !(seg[2] & SEG_DELETED);
        if (!live || !lock || !(table->flags_a & TAB_A_ROW_LOCKS) || !conn || !conn->locks_attached) {
            layout->Release(e);
            return live;
        }
        RowLock probe;
        rowlock_init(&probe, &conn->lock_state);
        uint32_t out = 0;
        const int st = rowlock_acquire(&probe, WrkLockKey{row_page_id(rid), rid.slot}, ROWOP_SHARED_ROW_LOCK, &out, 1);
        layout->Release(e);
        if (st == ERR_SUCCESS) {
            rowlock_release(&probe, 0);
            return true;
        }
        if (st == ROWOP_ST_MUST_WAIT) {
            const int waited =
                rowlock_acquire_waiting(&probe, WrkLockKey{row_page_id(rid), rid.slot}, ROWOP_SHARED_ROW_LOCK, &out);
            rowlock_release(&probe, 0);
            if (waited == ROWOP_ST_NOT_FOUND) return false;
            if (waited != ERR_SUCCESS) {
                err_raise(waited);
                return false;
            }
            continue;  // the writer is gone: look again
        }
        rowlock_release(&probe, 0);
        err_raise(st);
        return false;
    }
}

// ---- deleting -----------------------------------------------------------------

namespace {

// Opens the row's first segment latched exclusively for a change of its
// flags; null (request error raised) when the row id names none.
CacheInfo *open_first(TableLayout *layout, const a_row_id &rid, uint8_t **seg) {
    CacheInfo *e = layout->Fetch(row_page_id(rid), false);
    if (!e) return nullptr;
    *seg = e->image ? segment_at(e->image, layout->PageSize(), rid.slot) : nullptr;
    if (!*seg) {
        layout->Release(e);
        err_raise(ERR_RUNTIME);
        return nullptr;
    }
    layout->PrepareForChange(e);
    return e;
}

}  // namespace

namespace {
// An undo (versions not recorded) of the transaction's own change: its
// version entry for the row, when it has one, names what the undo left
// (the row again, or none), so snapshots taken after its commit agree with
// the table.
void take_back_version(TableDef *table, Connection *conn, const a_row_id &rid, RowRef location) {
    if (!keeps_versions(conn) || !conn->suppress_row_versions || (table->flags_f & TAB_F_VERSION_COPY)) return;
    if (a_version_store *v = row_versions_of(table)) rvs_take_back(v, conn->transaction, row_ref(rid), location);
}
}  // namespace

int row_mark_deleted(const a_row_id &rid, TableDef *table, Connection *conn) {
    a_layout_change change(TableLayout::Of(table));
    TableLayout *layout = TableLayout::Of(table);
    uint8_t *seg = nullptr;
    CacheInfo *e = layout ? open_first(layout, rid, &seg) : nullptr;
    if (!e) return ERR_RUNTIME;
    seg[2] |= SEG_DELETED;
    layout->Release(e);
    layout->AddRowCount(-1);
    layout->NoteChange();
    table_mark_changed(table);
    if (a_version_store *v = row_versions_recording(table, conn))
        rvs_record_delete(v, conn->transaction, row_ref(rid));
    else
        take_back_version(table, conn, rid, RowRef{});
    return ERR_SUCCESS;
}

int row_undelete(const a_row_id &rid, TableDef *table, Connection *conn) {
    a_layout_change change(TableLayout::Of(table));
    TableLayout *layout = TableLayout::Of(table);
    uint8_t *seg = nullptr;
    CacheInfo *e = layout ? open_first(layout, rid, &seg) : nullptr;
    if (!e) return ERR_RUNTIME;
    seg[2] = uint8_t(seg[2] & ~(SEG_DELETED | SEG_DEFERRED));
    layout->Release(e);
    layout->AddRowCount(1);
    layout->NoteChange();
    table_mark_changed(table);
    if (a_version_store *v = row_versions_recording(table, conn))
        rvs_record_insert(v, conn->transaction, row_ref(rid));
    else
        take_back_version(table, conn, rid, row_ref(rid));
    return ERR_SUCCESS;
}

int row_delete_committed(const a_row_id &rid, TableDef *table, Connection *conn) {
    a_layout_change change(TableLayout::Of(table));
    TableLayout *layout = TableLayout::Of(table);
    if (!layout) return ERR_RUNTIME;
    uint8_t *seg = nullptr;
    CacheInfo *e = open_first(layout, rid, &seg);
    if (!e) return ERR_RUNTIME;
    if (keeps_versions(conn) && row_versions_of(table)) {
        // Snapshot readers may still read it: removed by the cleaner.
        seg[2] |= SEG_DEFERRED;
        layout->Release(e);
        row_note_page_for_cleaning(table, row_page_id(rid));
        table->database->AddToCounter(DBC_SNAPSHOT_ROWS_KEPT, 1);
        return ERR_SUCCESS;
    }
    e = row_delete_or_defer(e, rid, table, true, conn);
    if (e) layout->Release(e);
    return ERR_SUCCESS;
}

int row_set_index_reference(const a_row_id &rid, TableDef *table) {
    TableLayout *layout = TableLayout::Of(table);
    if (!layout) return ERR_RUNTIME;
    uint8_t *seg = nullptr;
    CacheInfo *e = open_first(layout, rid, &seg);
    if (!e) return ERR_RUNTIME;
    seg[2] |= SEG_INDEX_REF;
    layout->Release(e);
    return ERR_SUCCESS;
}

bool row_stored_hidden(const a_row_id &rid, TableDef *table) {
    TableLayout *layout = TableLayout::Of(table);
    if (!layout || rid.slot == ROW_NO_SLOT || !layout->main.contains_row(rid)) return false;
    CacheInfo *e = layout->Fetch(row_page_id(rid), true);
    if (!e) return false;
    const uint8_t *seg = e->image ? segment_at(e->image, layout->PageSize(), rid.slot) : nullptr;
    const uint8_t hidden = SEG_DELETED | SEG_UNCOUNTED | SEG_INDEX_REF;
    const bool answer = seg != nullptr && (seg[2] & hidden) == hidden;
    layout->Release(e);
    return answer;
}

int row_store_index_copy(TableDef *table, a_row_image *image, a_row_id *rid) {
    *rid = a_row_id{0, 0, ROW_NO_SLOT};
    return store_row(table, image, nullptr, rid, nullptr, false, SEG_DELETED | SEG_UNCOUNTED | SEG_INDEX_REF);
}

int row_drop_index_reference(const a_row_id &rid, TableDef *table, Connection *conn) {
    a_layout_change change(TableLayout::Of(table));
    TableLayout *layout = TableLayout::Of(table);
    if (!layout) return ERR_RUNTIME;
    uint8_t *seg = nullptr;
    CacheInfo *e = open_first(layout, rid, &seg);
    if (!e) return ERR_RUNTIME;
    const uint8_t flags = seg[2];
    if (!(flags & SEG_INDEX_REF)) {
        layout->Release(e);
        return ERR_SUCCESS;
    }
    seg[2] = uint8_t(flags & ~SEG_INDEX_REF);
    // A row whose committed delete only waited for the reference (and a
    // copy kept for a long key) goes now; any other row stays until its own
    // committed delete removes it.
    if ((flags & SEG_DELETED) && (flags & SEG_UNCOUNTED)) {
        layout->Release(e);
        return row_remove(rid, table, conn, false);
    }
    layout->Release(e);
    return ERR_SUCCESS;
}

int row_mark_and_delete(const a_row_id &rid, TableDef *table, Connection *conn) {
    const int st = row_mark_deleted(rid, table, conn);
    return st == ERR_SUCCESS ? row_delete_committed(rid, table, conn) : st;
}

int row_delete(const a_row_id &rid, TableDef *table, Connection *conn, bool deferrable) {
    const bool temp = table->table_type == TABLE_TYPE_GLOBAL_TEMPORARY || table->table_type == TABLE_TYPE_LOCAL_TEMPORARY;
    const bool mark_only = deferrable && table->database->deferred_deletes &&
                           (!temp || (table->creator != 0 && !(table->flags_b & TAB_B_COMMIT_ACTION_3)));
    return mark_only ? row_mark_deleted(rid, table, conn) : row_mark_and_delete(rid, table, conn);
}

CacheInfo *row_delete_or_defer(CacheInfo *entry, const a_row_id &rid, TableDef *table, bool count, Connection *conn) {
    TableLayout *layout = TableLayout::Of(table);
    uint8_t *seg = segment_at(entry->image, layout->PageSize(), rid.slot);
    if (!seg) {
        err_raise(ERR_RUNTIME);
        return entry;
    }
    const uint8_t flags = seg[2];
    if (flags & SEG_INDEX_REF) {
        if (flags & SEG_DELETED) row_note_page_for_cleaning(table, entry->page);
        if (!(flags & SEG_UNCOUNTED)) {
            layout->PrepareForChange(entry);
            seg[2] |= SEG_UNCOUNTED;
            if (count) layout->AddRowCountMark(-1);
            return entry;
        }
    }
    // The row goes: the caller's latch is handed to the removal.
    layout->Release(entry);
    row_remove(rid, table, conn, count && !(flags & SEG_UNCOUNTED));
    return nullptr;
}

int row_remove(const a_row_id &rid, TableDef *table, Connection *, bool count) {
    a_layout_change change(TableLayout::Of(table));
    TableLayout *layout = TableLayout::Of(table);
    if (!layout) return ERR_RUNTIME;
    // The row's long values go with it, once its segments are gone.
    std::vector<std::vector<uint8_t>> values;
    row_references(table, rid, &values);
    a_row_id at = rid;
    bool first = true;
    for (uint32_t guard = 0; guard < (1u << 16); guard++) {
        CacheInfo *e = layout->Fetch(row_page_id(at), false);
        if (!e) return ERR_RUNTIME;
        uint8_t *seg = e->image ? segment_at(e->image, layout->PageSize(), at.slot) : nullptr;
        if (!seg) {
            layout->Release(e);
            if (first) err_raise(ERR_RUNTIME);
            return first ? int(ERR_RUNTIME) : int(ERR_SUCCESS);
        }
        const a_segment_header h = segment_read_header(seg);
        if (first && count) layout->AddRowCountMark(-1);
        first = false;
        row_drop_segment(layout, e, at.slot);
        if (!(h.flags & SEG_CONTINUED)) break;
        at = a_row_id{h.next_page, rid.dbspace, h.next_slot};
    }
    table_mark_changed(table);
    if (!blob_drop_row_references(table, values)) return err_current_index();
    return ERR_SUCCESS;
}

CacheInfo *tbl_clean_page(TableDef *table, CacheInfo *entry) {
    TableLayout *layout = TableLayout::Of(table);
    const uint32_t pid = entry->page;
    cache_release_page(entry);
    if (!layout) return nullptr;
    CacheInfo *e = layout->Fetch(pid, false);
    if (!e) return nullptr;
    // A page that left the table while it was not latched is left alone.
    e = tpage_clean_rows(table, e);
    if (e) layout->Release(e);
    return nullptr;
}

CacheInfo *tpage_clean_rows(TableDef *table, CacheInfo *entry) {
    a_layout_change change(TableLayout::Of(table));
    TableLayout *layout = TableLayout::Of(table);
    if (!layout || !layout->main.contains_page(entry)) return entry;
    Database *db = table->database;
    const uint32_t pid = entry->page;
    for (int slot = int(tpage_slot_count(entry->image)) - 1; slot >= 0; slot--) {
        if (!entry) {
            entry = layout->Fetch(pid, false);
            if (!entry) return nullptr;
            if (!layout->main.contains_page(entry) || entry->image[TPAGE_OFF_USAGE] != TPAGE_USAGE) return entry;
        }
        if (slot >= int(tpage_slot_count(entry->image))) continue;
        uint8_t *seg = segment_at(entry->image, layout->PageSize(), uint16_t(slot));
        if (!seg) continue;
        const uint8_t flags = seg[2];
        const a_row_id rid{page_number_index(pid), uint16_t(page_number_dbspace(pid)), uint16_t(slot)};
        // Removal lowers the row count mark once: rows whose deferral
        // lowered it carry 0x20 and are not counted again.
        if (flags & SEG_INDEX_REF) {
            // A long-key entry still names the row (or the row is a copy
            // kept for one): it goes when the index gives the reference back.
            continue;
        } else if (flags & SEG_DEFERRED) {
            entry = row_delete_or_defer(entry, rid, table, true, nullptr);
            db->AddToCounter(DBC_SNAPSHOT_ROWS_REMOVED, 1);
        } else if (flags & SEG_DELETED) {
            entry = row_delete_or_defer(entry, rid, table, true, nullptr);
        }
    }
    return entry;
}
