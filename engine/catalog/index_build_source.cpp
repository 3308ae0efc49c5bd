// The row source of an index build (index_build_source.h).
#include "engine/catalog/index_build_source.h"

#include <string.h>

#include <algorithm>
#include <atomic>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/heap.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

// One switch for the whole process, read each time a key plan is made; turning it off leaves plans
// at their defaults.
std::atomic<bool> g_hash_sort{true};

// Storage classes of the value table the estimate looks at.
enum : int { CLASS_DECIMAL = 9, CLASS_STRING = 12, CLASS_NSTRING = 13, CLASS_BINARY = 14 };
// Both limits are exclusive: an estimate of 254 can still be encoded and 255 cannot; 7 can be
// packed and 8 cannot.
constexpr uint32_t ENCODED_KEY_LIMIT = 255, PACKED_KEY_LIMIT = 8;
constexpr uint32_t UNSUITABLE = 0xFFFFFFFFu;

bool is_long_domain(uint32_t d) { return d == 16 || d == 20 || d == 23 || d == 32; }

// The estimated bytes of one key column in the encoded key, or UNSUITABLE;
// *collated when it is a string compared under the database's collation.
uint32_t column_estimate(const a_column_def *c, bool *collated) {
    const uint32_t d = c->domain.code;
    if (is_long_domain(d)) return UNSUITABLE;
    const int cls = val_class_of_domain(int(d));
    const int width = val_class(cls).row.width;
    const uint32_t length = c->domain.length;
    // Fixed-width classes need their width plus one byte, so a 4-byte value counts as 5.
    if (width > 0) return 1 + uint32_t(width);
    switch (cls) {
    case CLASS_DECIMAL:
        // Precision 10 gives 3 + 12 / 2 = 9 bytes.
        return 3 + (uint32_t(c->domain.precision) + 2) / 2;
    case CLASS_STRING:
        *collated = true;
        // Six bytes for each unit of declared length plus one, so a length of 20 counts as 121.
        return 1 + 6 * length;
    case CLASS_BINARY:
        // Two bytes for each unit of declared length plus two: a length of 10 counts as 22.
        return 2 + 2 * length;
    case CLASS_NSTRING:  // compared through its own sort key
    default:
        return UNSUITABLE;
    }
}

}  // namespace

void cat_build_source_set_hash_sort(bool on) { g_hash_sort.store(on); }

// Adds up the estimates of the first index's key columns and decides from the total whether the
// key can be encoded and packed. One unsuitable column rules out both.
a_build_key_plan cat_build_source_key_plan(const an_index_ref *ref, const Database *db) {
    a_build_key_plan plan;
    if (!g_hash_sort.load() || !ref || !ref->first) return plan;
    bool collated = false, unsuitable = false;
    uint64_t total = 0;
    for (const an_index_column &ic : ref->first->columns) {
        // A key entry without a column has no domain to estimate from, so it is unsuitable too.
        const uint32_t e = ic.column ? column_estimate(ic.column, &collated) : UNSUITABLE;
        if (e == UNSUITABLE) {
            unsuitable = true;
            // Stopping early leaves total covering only the columns before this one, which is why
            // unsuitable is tested separately below.
            break;
        }
        total += e;
    }
    // Encoding needs at least one collated string as well as the UCA collation; an index on
    // integers alone keeps wanting its rows.
    const bool uca = collated && db && db->collation == "UCA";
    plan.estimate = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(total);
    // A single string of length 42 estimates to 253 and is encoded, one of length 43 to 259 and is
    // not. A string of length 1 gives 7 and is packed as well.
    plan.encoded = uca && !unsuitable && total < ENCODED_KEY_LIMIT;
    plan.packed = plan.encoded && total < PACKED_KEY_LIMIT;
    plan.rows_wanted = !plan.encoded;
    return plan;
}

an_index_build_source::an_index_build_source(an_index_ref *ref, TableDef *table) : ref_(ref), table_(table) {
    table_->AddRef();
}

an_index_build_source::~an_index_build_source() {
    // The cursor on the table is closed before the table reference is given up.
    Close();
    table_->Release();
}

void an_index_build_source::Close() {
    if (cursor_) catcur_free(cursor_);
    cursor_ = nullptr;
    // The kept rows were made in the heap, so they must be deleted before it is destroyed.
    for (dfv_RowValues *r : kept_) delete r;
    kept_.clear();
    if (heap_) heap_destroy(&heap_);
    heap_ = 0;
    bytes_.clear();
    // clear() alone would keep the capacity, and after a large build these buffers can be big.
    bytes_.shrink_to_fit();
    entries_.clear();
    entries_.shrink_to_fit();
    at_ = 0;
    current_kept_ = -1;
    mode_ = -1;
    rid_ = a_row_id{0, 0, ROW_NO_SLOT};
}

bool an_index_build_source::Open(int mode) {
    Close();
    // The preference overrides whatever mode the caller asked for, so mode_ and not the argument
    // tells how rows are delivered.
    if (prefer_key_order_) mode = BLINK_BUILD_KEY_ORDER;
    mode_ = mode;
    plan_ = mode == BLINK_BUILD_KEY_ORDER ? cat_build_source_key_plan(ref_, table_->database) : a_build_key_plan{};
    cursor_ = catcur_open_table(table_);
    // Key order reads and sorts the whole table now; otherwise rows are fetched one at a time in
    // Next.
    if (mode == BLINK_BUILD_KEY_ORDER) return ReadAll();
    return !err_pending();
}

bool an_index_build_source::ReadAll() {
    heap_create(&heap_, HEAP_KIND_PLAIN);
    an_index_key key;
    while (catcur_fetch_next(cursor_)) {
        dfv_RowValues *row = catcur_row_values(cursor_);
        const a_row_id rid = catcur_current_rowid(cursor_);
        key.init(ref_);
        key.build_from_row(*row, false, &rid);
        // An entry refers to its key by offset and not by pointer, because bytes_ may move as it
        // grows. The -1 says that no row was kept for it.
        an_entry e{uint32_t(bytes_.size()), key.length, key.flags, -1, rid};
        bytes_.insert(bytes_.end(), key.bytes, key.bytes + key.length);
        if (key.is_long()) {
            // Two long keys equal in their stored column bytes are ordered
            // by their values: keep the row's.
            dfv_RowValues *copy = dfv_RowValues::NewCleared(reinterpret_cast<const void *>(heap_), row->ColumnCount());
            copy->CopyAllFrom(reinterpret_cast<const void *>(heap_), *row);
            e.values = int32_t(kept_.size());
            kept_.push_back(copy);
        }
        entries_.push_back(e);
        rows_read_++;
    }
    key.free_values();
    // Everything needed is now in memory, so the cursor is closed before the sort.
    catcur_free(cursor_);
    cursor_ = nullptr;
    if (err_pending()) return false;
    std::sort(entries_.begin(), entries_.end(), [this](const an_entry &a, const an_entry &b) { return Less(a, b); });
    return true;
}

bool an_index_build_source::Less(const an_entry &a, const an_entry &b) const {
    // Two short keys compare byte by byte over their common length, and on a tie the shorter sorts
    // first: 01 02 comes before 01 02 00.
    if (a.values < 0 && b.values < 0) {
        const int c = memcmp(bytes_.data() + a.offset, bytes_.data() + b.offset, std::min(a.length, b.length));
        return c != 0 ? c < 0 : a.length < b.length;
    }
    an_index_key ka, kb;
    // As soon as one key is long, both are put back into full keys: the long one from its kept
    // row, the short one from its stored bytes. This runs on every such comparison, so long keys
    // make the sort noticeably dearer.
    for (auto [k, e] : {std::pair<an_index_key *, const an_entry *>{&ka, &a}, {&kb, &b}}) {
        k->init(ref_);
        if (e->values >= 0) {
            k->build_from_row(*kept_[size_t(e->values)], false, &e->rid);
        } else {
            memcpy(k->bytes, bytes_.data() + e->offset, e->length);
            k->length = e->length;
            k->flags = e->flags;
        }
    }
    return index_key_compare(ka, kb) < 0;
}

bool an_index_build_source::Next(an_index_key &key, int *status) {
    *status = BLINK_ST_OK;
    if (mode_ == BLINK_BUILD_KEY_ORDER) {
        if (at_ >= entries_.size()) {
            // Past the end there is no current row, and row() answers none.
            current_kept_ = -1;
            return false;
        }
        const an_entry &e = entries_[at_++];
        rid_ = e.rid;
        current_kept_ = e.values;
        key.init(ref_);
        // Restores the key the same way as Less does, so the caller receives the key that the sort
        // compared.
        if (e.values >= 0) {
            key.build_from_row(*kept_[size_t(e.values)], false, &e.rid);
        } else {
            memcpy(key.bytes, bytes_.data() + e.offset, e.length);
            key.length = e.length;
            key.flags = e.flags;
        }
        return true;
    }
    if (!cursor_ || !catcur_fetch_next(cursor_)) {
        // Clearing the row id makes row() answer none from here on. A false answer with status
        // BLINK_ST_OK is the end of the table; another status is an error.
        rid_ = a_row_id{0, 0, ROW_NO_SLOT};
        if (err_pending()) *status = err_current_index();
        return false;
    }
    rid_ = catcur_current_rowid(cursor_);
    rows_read_++;
    key.init(ref_);
    key.build_from_row(*catcur_row_values(cursor_), false, &rid_);
    return true;
}

dfv_RowValues *an_index_build_source::row() const {
    // In key order only long keys kept their row, so for short keys this is null even while an
    // entry is current.
    if (mode_ == BLINK_BUILD_KEY_ORDER) return current_kept_ >= 0 ? kept_[size_t(current_kept_)] : nullptr;
    return cursor_ && rid_.slot != ROW_NO_SLOT ? catcur_row_values(cursor_) : nullptr;
}

bool cat_build_source_open(an_index_build_source *source, an_index_ref *ref, int mode) {
    // The reference must be set first, since Open plans from it and in key order already builds
    // every key with it.
    source->SetReference(ref);
    return source->Open(mode);
}

// Starts again from the first row with the reference set earlier.
bool cat_build_source_reopen(an_index_build_source *source, int mode) { return source->Open(mode); }

int cat_build_source_next(an_index_build_source *source) {
    int status = BLINK_ST_OK;
    return source->Next(source->key(), &status) ? 1 : 0;
}

an_index_key *cat_build_source_key(an_index_build_source *source) { return &source->key(); }

dfv_RowValues *cat_build_source_row(const an_index_build_source *source) { return source->row(); }

a_row_id cat_build_source_row_id(const an_index_build_source *source) { return source->row_id(); }

void cat_build_source_close(an_index_build_source *source) {
    source->Close();
    // Close does not touch the key that the source hands out, so its values are freed here.
    source->key().free_values();
}
