// Long values over a running database: the store per database, the
// BlobTable of a TableLayout, tables opened by id, row-body references.
#include "engine/table/blob_database.h"

#include <string.h>

#include <atomic>
#include <map>
#include <mutex>

#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/table/blob_entry.h"
#include "engine/table/blob_ref_index.h"
#include "engine/table/blob_release.h"
#include "engine/table/blob_table.h"
#include "engine/table/row_ops.h"
#include "engine/table/row_ptr.h"
#include "engine/table/table_layout_pages.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "utils/tasking/light_lock.h"

namespace {

enum : uint32_t { SCHEMA_SHARED_LOCK = 0x20000, CLASS_NUMERIC = 9, CLASS_STRING = 12, CLASS_NSTRING = 13 };

// What long values see of a table with a TableLayout: its extension arena
// holds the values' pages and row segments.
class LayoutBlobTable final : public BlobTable {
public:
    explicit LayoutBlobTable(TableLayout *layout) : layout_(layout) {}
    ~LayoutBlobTable() override {
        delete ref_index_;
        blob_buckets_free(buckets_);
    }
    uint32_t TableId() override { return def()->table_id; }
    DbFileDatabase *FileDatabase() override { return def()->database; }
    uint32_t Database() override { return def()->database->database_number; }
    IDatabaseFile *File() override { return layout_->extension.file; }
    uint16_t Dbspace() override { return layout_->extension.dbspace; }
    TablePages *Pages() override { return layout_; }
    bool IsWorkTable() override { return (def()->flags_d & 0x20) || (def()->flags_f & TAB_F_VERSION_COPY); }
    bool IsTemporary() override {
        return def()->table_type == TABLE_TYPE_GLOBAL_TEMPORARY || def()->table_type == TABLE_TYPE_LOCAL_TEMPORARY;
    }
    bool IsClosed() override { return def()->IsClosed(); }
    void ArenaAdd(uint32_t index) override {
        const uint32_t id = page_number_make(Dbspace(), index);
        layout_->extension.add_pages(def(), &id, 1);
    }
    void ArenaRemove(uint32_t index) override {
        const uint32_t id = page_number_make(Dbspace(), index);
        if (ArenaContains(index)) layout_->extension.release_pages(&id, 1);
    }
    bool ArenaContains(uint32_t index) override {
        return layout_->extension.contains_row(a_row_id{index, Dbspace(), 0});
    }
    void RemoveSegment(CacheInfo *entry, uint16_t slot) override { row_drop_segment(layout_, entry, slot); }
    BlobRefIndex **RefIndexSlot() override { return IsWorkTable() ? &ref_index_ : nullptr; }
    a_blob_bucket *EntryBuckets() override {
        a_blob_bucket *b = __atomic_load_n(&buckets_, __ATOMIC_ACQUIRE);
        if (b) return b;
        tsk_lock(&lock);
        if (!buckets_) __atomic_store_n(&buckets_, blob_buckets_new(), __ATOMIC_RELEASE);
        b = buckets_;
        tsk_unlock(&lock);
        return b;
    }

    // The definitions opened by id that name this table (each holds one
    // reference), and the shape of the rows.
    std::vector<TableDef *> opened;
    LightLock lock = 0;
    std::shared_ptr<const a_row_shape> shape;
    const TableDef *shape_def = nullptr;
    uint32_t shape_columns = 0;

private:
    // The definition the layout serves now (a shared layout outlives the
    // definition it was first used through).
    TableDef *def() const { return layout_->table(); }

    TableLayout *layout_;
    BlobRefIndex *ref_index_ = nullptr;
    a_blob_bucket *buckets_ = nullptr;
};

LayoutBlobTable *layout_table(TableDef *def) {
    TableLayout *l = TableLayout::Of(def);
    if (!l) return nullptr;
    tsk_lock(&l->blob_lock);
    if (!l->blob_table) l->blob_table = new LayoutBlobTable(l);
    LayoutBlobTable *t = static_cast<LayoutBlobTable *>(l->blob_table);
    tsk_unlock(&l->blob_lock);
    return t;
}

// Tables opened by id through the catalog, under a shared schema lock.
class DbBlobTables final : public BlobTableSource {
public:
    explicit DbBlobTables(Database *db) : db_(db) {}
    BlobTable *OpenTable(uint32_t table_id) override {
        int status = 0;
        TableDef *def = cat_open_table(db_, &status, table_id, SCHEMA_SHARED_LOCK, false, false);
        if (!def) {
            err_raise(status > 1 ? status : int(ERR_RUNTIME));
            return nullptr;
        }
        LayoutBlobTable *t = layout_table(def);
        if (!t) {
            def->Release();
            err_raise(ERR_RUNTIME);
            return nullptr;
        }
        tsk_lock(&t->lock);
        t->opened.push_back(def);
        tsk_unlock(&t->lock);
        return t;
    }
    void ReleaseTable(BlobTable *table) override {
        LayoutBlobTable *t = static_cast<LayoutBlobTable *>(table);
        tsk_lock(&t->lock);
        TableDef *def = t->opened.empty() ? nullptr : t->opened.back();
        if (def) t->opened.pop_back();
        tsk_unlock(&t->lock);
        // The last reference may take the layout, and t with it.
        if (def) def->Release();
    }

private:
    Database *db_;
};

struct a_database_blobs {
    explicit a_database_blobs(Database *db) : source(db), store(&source, db->database_number, db->page_size, db->page_reserve) {}
    DbBlobTables source;
    a_blob_store store;
    bool rebuilt = false;
    // Tells this store from one made later for the same database (held
    // entries belong to the store that made them).
    uint64_t serial = next_serial();
    static uint64_t next_serial() {
        static std::atomic<uint64_t> n{0};
        return ++n;
    }
};

std::mutex &registry_lock() {
    static std::mutex m;
    return m;
}
std::map<Database *, a_database_blobs *> &registry() {
    static std::map<Database *, a_database_blobs *> r;
    return r;
}

a_database_blobs *blobs_of(Database *db, bool make) {
    std::lock_guard<std::mutex> g(registry_lock());
    auto it = registry().find(db);
    if (it != registry().end()) return it->second;
    if (!make) return nullptr;
    a_database_blobs *b = new a_database_blobs(db);
    registry()[db] = b;
    return b;
}

std::shared_ptr<a_row_shape> shape_of_columns(TableDef *def) {
    auto shape = std::make_shared<a_row_shape>();
    uint32_t n = 0;
    for (a_column_def *c = def->columns; c; c = c->next) {
        a_row_column rc;
        rc.nullable = c->allows_null();
        const int cls = val_class_of_domain(int(c->domain.code));
        const int width = val_class(cls).row.width;
        if (cls == CLASS_NUMERIC) {
            rc.kind = ROWCOL_DECIMAL;
        } else if (width > 0) {
            rc.kind = ROWCOL_FIXED;
            rc.width = uint16_t(width);
        } else {
            rc.kind = ROWCOL_VARIABLE;
            rc.blob.compressed = (c->flags_b & COL_B_COMPRESSED) != 0;
            rc.blob.piece_index = (c->flags_c & COL_C_LOB_INDEX) != 0;
            rc.blob.is_char = cls == CLASS_STRING || cls == CLASS_NSTRING;
            // Columns carry no collation of their own in the catalog yet: a
            // character column's values are described by the database's
            // collation of their class (national for the national class).
            if (rc.blob.is_char) {
                const a_value_collations &k = val_current_collations();
                rc.blob.collation = cls == CLASS_NSTRING ? k.national : k.database;
            }
            rc.blob.catalog_table = cat_is_system_table_id(def->table_id);
            rc.blob.inline_max = c->inline_max;
            rc.blob.inline_long = c->inline_long;
            if (c->domain.length) rc.blob.max_length = c->domain.length;
        }
        shape->nullable += rc.nullable ? 1 : 0;
        shape->columns.push_back(rc);
        ++n;
    }
    // A definition whose list does not hold all its columns is not walked.
    if (n != def->column_count) shape->columns.clear();
    return shape;
}

}  // namespace

a_blob_store *blob_store_of(Database *db) { return &blobs_of(db, true)->store; }

void blob_store_drop(Database *db) {
    a_database_blobs *b = nullptr;
    {
        std::lock_guard<std::mutex> g(registry_lock());
        auto it = registry().find(db);
        if (it == registry().end()) return;
        b = it->second;
        registry().erase(it);
    }
    delete b;
}

BlobTable *blob_table_of(TableDef *def) { return layout_table(def); }

std::shared_ptr<const a_row_shape> blob_row_shape(TableDef *def) {
    LayoutBlobTable *t = layout_table(def);
    if (!t) return std::make_shared<a_row_shape>();
    tsk_lock(&t->lock);
    if (!t->shape || t->shape_def != def || t->shape_columns != def->column_count) {
        t->shape = shape_of_columns(def);
        t->shape_def = def;
        t->shape_columns = def->column_count;
    }
    std::shared_ptr<const a_row_shape> s = t->shape;
    tsk_unlock(&t->lock);
    return s;
}

bool blob_read_row_value(TableDef *def, uint32_t column, const uint8_t *in_row, uint32_t in_row_count,
                         const uint8_t *reference, uint32_t ref_len, std::vector<uint8_t> *out) {
    out->clear();
    if (ref_len == 0) {
        out->assign(in_row, in_row + in_row_count);
        return true;
    }
    std::shared_ptr<const a_row_shape> shape = blob_row_shape(def);
    BlobTable *table = blob_table_of(def);
    if (table == nullptr || column >= shape->columns.size() || shape->columns[column].kind != ROWCOL_VARIABLE ||
        in_row_count > ROW_MAX_IN_ROW || (ref_len != ROW_REFERENCE && ref_len != ROW_REFERENCE_WIDE)) {
        err_raise_if_clear(ERR_RUNTIME);
        return false;
    }
    // The column value as the row stores it: the long header (reference
    // bit set), the in-row bytes, the reference.
    std::vector<uint8_t> stored(3 + in_row_count + ref_len);
    stored[0] = 0xFF;
    stored[1] = uint8_t(0x80 | in_row_count >> 8);
    stored[2] = uint8_t(in_row_count);
    if (in_row_count) memcpy(stored.data() + 3, in_row, in_row_count);
    memcpy(stored.data() + 3 + in_row_count, reference, ref_len);
    a_blob_column col = shape->columns[column].blob;
    PhysString phys(blob_store_of(def->database), table, &col, stored.data());
    // A heap string names the stored value by its entry, so the value stays
    // while it is read even when its row changes meanwhile.
    a_string *whole = phys.clone_to_heap(nullptr, false);
    if (whole == nullptr) {
        err_raise_if_clear(ERR_RUNTIME);
        return false;
    }
    out->resize(whole->length);
    a_dbstr_stream_storage storage;
    IDbIStream *in = whole->open_istream(&storage, 0, nullptr);
    const uint32_t got = in ? dbstr_read_full(in, out->data(), uint32_t(out->size())) : 0;
    if (in) in->~IDbIStream();
    const bool whole_read = got == out->size();
    dbstr_release(whole);
    if (!whole_read) {
        out->clear();
        err_raise_if_clear(ERR_RUNTIME);
        return false;
    }
    return true;
}

void blob_body_column_references(const a_row_shape &shape, const uint8_t *body, uint32_t length,
                                 std::vector<std::vector<uint8_t>> *by_column) {
    by_column->assign(shape.columns.size(), std::vector<uint8_t>());
    if (shape.columns.empty()) return;
    uint32_t at = (shape.nullable + 7) / 8;
    if (at > length) return;
    uint8_t mask = 0x80;
    const uint8_t *bits = body;
    for (size_t i = 0; i < shape.columns.size(); i++) {
        const a_row_column &c = shape.columns[i];
        if (c.nullable) {
            const bool present = (*bits & mask) != 0;
            mask = uint8_t(mask >> 1);
            if (!mask) {
                mask = 0x80;
                ++bits;
            }
            if (!present) continue;
        }
        if (at >= length) return;
        uint32_t size;
        if (c.kind == ROWCOL_FIXED) {
            size = c.width;
        } else if (c.kind == ROWCOL_DECIMAL) {
            size = uint32_t(body[at]) + 2;
        } else {
            size = row_variable_size_within(body + at, length - at);
            if (size == 0) return;  // a damaged body: nothing more is trusted
            const uint8_t h = body[at];
            const bool referenced = h == 0xFF ? (at + 1 < length && (body[at + 1] & 0x80)) : h >= 0x80;
            if (referenced) (*by_column)[i].assign(body + at, body + at + size);
        }
        at += size;
        if (at > length) return;
    }
}

void blob_body_references(const a_row_shape &shape, const uint8_t *body, uint32_t length,
                          std::vector<std::vector<uint8_t>> *values) {
    std::vector<std::vector<uint8_t>> by_column;
    blob_body_column_references(shape, body, length, &by_column);
    for (std::vector<uint8_t> &v : by_column)
        if (!v.empty()) values->push_back(std::move(v));
}

bool blob_drop_row_references(TableDef *def, const std::vector<std::vector<uint8_t>> &values) {
    if (values.empty()) return true;
    BlobTable *t = blob_table_of(def);
    if (!t) return false;
    a_blob_store *store = blob_store_of(def->database);
    bool ok = true;
    for (const std::vector<uint8_t> &v : values) {
        PhysString s(store, t, nullptr, v.data());
        if (!s.referenced()) continue;
        const bool separate = (s.reference.flags & BLOBREF_SEPARATE) != 0;
        if (!store->row_reference_gone(t, s.value_table_id(), s.reference.rid, separate)) ok = false;
    }
    return ok;
}

bool blob_hold_body_values(TableDef *def, const uint8_t *body, uint32_t length, a_held_values *held) {
    held->entries.clear();
    held->store_serial = blobs_of(def->database, true)->serial;
    std::shared_ptr<const a_row_shape> shape = blob_row_shape(def);
    if (shape->columns.empty()) return true;
    std::vector<std::vector<uint8_t>> by_column;
    blob_body_column_references(*shape, body, length, &by_column);
    BlobTable *t = blob_table_of(def);
    if (!t) {
        err_raise(ERR_RUNTIME);
        return false;
    }
    a_blob_store *store = blob_store_of(def->database);
    for (size_t i = 0; i < by_column.size(); ++i) {
        if (by_column[i].empty()) continue;
        const a_blob_column &column = shape->columns[i].blob;
        PhysString s(store, t, nullptr, by_column[i].data());
        if (!s.referenced()) continue;
        const bool separate = (s.reference.flags & BLOBREF_SEPARATE) != 0;
        const uint32_t id = s.value_table_id();
        a_blob_entry *e = store->find(s.reference.rid, id, id == t->TableId() ? t : nullptr, !separate,
                                      column.is_char ? column.collation : nullptr);
        if (!e) {
            blob_release_held_values(def->database, *held);
            held->entries.clear();
            err_raise_if_clear(ERR_RUNTIME);
            return false;
        }
        held->entries.push_back(e);
    }
    return true;
}

void blob_release_held_values(Database *db, const a_held_values &held) {
    a_database_blobs *b = blobs_of(db, false);
    // The store that made the entries went with them (a later one knows none).
    if (!b || b->serial != held.store_serial) return;
    for (a_blob_entry *e : held.entries) blob_entry_release(&b->store, e, 1);
}

uint32_t blob_rebuild_pending(Database *db) {
    a_database_blobs *b = blobs_of(db, true);
    uint32_t found = 0;
    for (IDatabaseFile *f : db->files)
        if (f) found += b->store.rebuild_pending(f);
    b->rebuilt = true;
    return found;
}

uint32_t blob_free_pending(Database *db) {
    a_database_blobs *b = blobs_of(db, true);
    if (!b->rebuilt) blob_rebuild_pending(db);
    return b->store.free_pending();
}

uint32_t blob_timed_free_pending(Database *db) {
    a_database_blobs *b = blobs_of(db, false);
    // A database whose long values were never reached keeps none pending
    // beyond what its first use rebuilds.
    if (b == nullptr || (b->rebuilt && b->store.pending_count() == 0)) return 0;
    const bool had_error = err_pending();
    const uint32_t freed = blob_free_pending(db);
    // A table that could not be opened keeps its value for the next pass;
    // the reason is no failure of the pass.
    if (!had_error && err_pending()) err_clear();
    return freed;
}

void blob_release_table_values(TableDef *def) {
    TableLayout *l = TableLayout::Of(def);
    if (l == nullptr || def->database == nullptr) return;
    tsk_lock(&l->blob_lock);
    LayoutBlobTable *t = static_cast<LayoutBlobTable *>(l->blob_table);
    tsk_unlock(&l->blob_lock);
    // A table no long value was ever reached through has nothing in use.
    if (t == nullptr) return;
    a_blob_store *store = blob_store_of(def->database);
    // The values a work table's rows borrowed are given back.
    if (BlobRefIndex **slot = t->RefIndexSlot()) {
        delete *slot;
        *slot = nullptr;
    }
    store->keep_single_values(t);
    // Values on pages of their own that strings still read leave the
    // table's pages, to be freed by the pending pass after their last
    // reader.
    DatabaseFile *f = dynamic_cast<DatabaseFile *>(l->extension.file);
    a_page_bit_map *pages = l->extension.pages;
    if (f == nullptr || pages == nullptr) return;
    std::vector<uint32_t> marked;
    for (a_page_number p = pages->FindNext(0); p != 0; p = pages->FindNext(p))
        if (f->PageMark(p)) marked.push_back(page_number_index(p));
    store->detach_table_values(t, marked);
}
