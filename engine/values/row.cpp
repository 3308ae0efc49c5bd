// Rows: the base operations of `dfv_Row` (expressed through the stored-value
// walk and the pure operations) and the two value rows.
//
// Peek borrows (no reference), get and set share (one reference), copies
// onto another heap make their own owner. Every overwrite releases the old
// owner before the new data lands, so a record never leaks or double-drops.
#include "engine/values/row.h"
#include "engine/values/row_view.h"

#include <string.h>
#include <new>

namespace {

// Both the length of the address arrays on the stack and the limit passed to ValuePtrs, which
// therefore writes at most this many entries.
constexpr unsigned kBatch = 10;

// Folds the seed into a finished column hash, modulo 2^32. With h = 3 and seed = 2, m is (3 * 4) ^
// 3 = 15 and the result 3 + 2 * 15 = 33. An h of 0 gives 0 for every seed. mix is written
// unconditionally, so it must point somewhere.
uint32_t hash_mix(uint32_t h, uint32_t seed, uint32_t *mix) {
    const uint32_t m = (h * (h + 1)) ^ h;
    *mix = m;
    return h + seed * m;
}

}  // namespace

// resize runs this on slots that hold no live value, so nothing is released here; a record that
// still owns a reference must be released first.
void dfv_init_record(a_value &v) {
    v.word1 = 0;
    val_init(v);
}

// A borrowed copy of a stored record into the target. The target's old owner
// is released before its words are overwritten (releasing afterwards would
// drop a reference of the value just borrowed).
void dfv_peek_record(const a_value &stored, a_value &target) {
    val_release(target);
    // A null passes on no type: the target's domain is not taken from the stored record, so a
    // caller that needs it asks the row for ColumnDomain.
    if (stored.null) {
        target.null = 1;
        target.word0 = 0;
        return;
    }
    target.word0 = stored.word0;
    target.word1 = stored.word1;
    target.domain = stored.domain;
    // The class's default owner byte goes in, not the stored record's, because the target has
    // taken no reference. The defined flag is not carried over either.
    target.owner = uint8_t(val_class(val_class_of_domain(stored.domain)).row.default_owner);
    target.null = 0;
}

// ---- value vector ----

a_value_base_vector::a_value_base_vector(uint32_t n) : a_struct_vector(sizeof(a_value)) { resize(n); }

a_value_base_vector *a_value_base_vector::create(const void *heap_anchor, uint32_t n) {
    // The vector begins one word into its piece, so its address is not the one heap_free needs.
    // destroy steps back by that word and relocate_value_vector steps forward by it; the three
    // must change together.
    auto *piece = static_cast<uint32_t *>(
        heap_new(heap_anchor, HEAP_TAG_VALUE_VECTOR, sizeof(uint32_t) + sizeof(a_value_base_vector)));
    return ::new (piece + 1) a_value_base_vector(n);
}

// Only the first count records are visited; room reserved beyond them holds no initialised owner.
void a_value_base_vector::relocate(const HeapWordVisitor &visitor) {
    relocate_storage(visitor);
    for (uint32_t i = 0; i < count; i++) val_visit_owner(get(i), visitor);
}

namespace {
// Tag 16: one word nobody sets, then the vector.
void relocate_value_vector(void *piece, const HeapWordVisitor &visitor) {
    reinterpret_cast<a_value_base_vector *>(static_cast<uint32_t *>(piece) + 1)->relocate(visitor);
}
// The comma expression performs the registration during static initialisation; the constant exists
// only to trigger it.
const bool kValueVectorLayout = (heap_register_reloc_function(HEAP_TAG_VALUE_VECTOR, relocate_value_vector), true);
}  // namespace

// Accepts null. The base vector was told only the size of a record, so the owners have to be
// released by clear before its destructor runs.
void a_value_base_vector::destroy(a_value_base_vector *v) {
    if (v == nullptr) return;
    v->clear();
    v->~a_value_base_vector();
    heap_free(reinterpret_cast<uint32_t *>(v) - 1);
}

// Dropped records are released while the count still covers them, and new ones are initialised
// once set_count has made room. From 5 to 2, records 2 to 4 are released first; from 3 to 5, slots
// 3 and 4 are set up last.
void a_value_base_vector::resize(uint32_t n) {
    const uint32_t old = count;
    for (uint32_t i = n; i < old; i++) val_release_to_null(get(i));
    set_count(n);
    for (uint32_t i = old; i < n; i++) dfv_init_record(get(i));
}

// With room for 8, n = 9 reserves 19, leaving slack for later growth one record at a time. An n
// below the count still shrinks the vector and releases the tail.
void a_value_base_vector::grow_to(uint32_t n) {
    if (get_capacity() < n) reserve(n + 10);
    resize(n);
}

void a_value_base_vector::clear() {
    for (uint32_t i = 0; i < count; i++) val_release_to_null(get(i));
    release();
}

// ---- base row ----

void dfv_Row::StoreValue(unsigned, const a_value &) {}
uint32_t dfv_Row::GetInt32(unsigned i) const { return uint32_t(GetData(i).word0); }
void *dfv_Row::GetPointer(unsigned i) const { return reinterpret_cast<void *>(GetData(i).word0); }
a_value *dfv_Row::PrepareWrite(unsigned i) { return WritableValue(i); }
// The low half goes to word 0 and the high half to word 1, even where word 0 is 64 bits wide:
// 0x100000002 is stored as 2 and 1.
void dfv_Row::SetData64(unsigned i, uint64_t data) { SetData(i, uintptr_t(uint32_t(data)), uint32_t(data >> 32)); }

// GetValue takes an extra reference into temp, and val_take_data passes it on with the words. The
// row keeps its own value and reference.
dfv_Data dfv_Row::TakeData(unsigned i) {
    a_value temp;
    dfv_init_record(temp);
    GetValue(i, temp);
    dfv_Data d;
    val_take_data(temp, &d.word0, &d.word1);
    return d;
}

// The caller still receives the reference, although only word 0 comes back.
uintptr_t dfv_Row::TakeWord(unsigned i) { return TakeData(i).word0; }
// The domain is ignored here; a row that can retype its columns overrides this.
void dfv_Row::SetNullTyped(unsigned i, int) { SetNull(i); }
a_value *dfv_Row::ValuePtr(unsigned) const { return nullptr; }
// A count of 0 ends for_each_stored at once, so the base walks do nothing on a row without stored
// records.
unsigned dfv_Row::ValuePtrs(unsigned, unsigned, a_value **) const { return 0; }

bool dfv_Row::IsContiguousAt(unsigned i) const {
    if (i == 0) return false;
    const a_value *here = ValuePtr(i);
    return here != nullptr && here == ValuePtr(i - 1) + 1;
}

// With 23 records the rounds start at 0, 10 and 20, handling 10, 10 and 3, and the call at 30 ends
// the walk. Entries are not tested for null, so a ValuePtrs override must fill every slot below
// the count it answers.
void dfv_Row::for_each_stored(void (*fn)(a_value &, void *), void *user) const {
    a_value *batch[kBatch];
    for (unsigned start = 0;; start += kBatch) {
        const unsigned total = ValuePtrs(start, kBatch, batch);
        if (start >= total) return;
        const unsigned end = total - start < kBatch ? total - start : kBatch;
        for (unsigned k = 0; k < end; k++) fn(*batch[k], user);
    }
}

void dfv_Row::MarkAllDefined() {
    for_each_stored([](a_value &v, void *) { v.defined = 1; }, nullptr);
}

void dfv_Row::SetAllNull() {
    for_each_stored([](a_value &v, void *) { val_release_to_null(v); }, nullptr);
}

void dfv_Row::Reset() {
    SetAllNull();
    for_each_stored([](a_value &v, void *) { v.defined = 0; }, nullptr);
}

// The fold depends on column order: value hashes 7 and 2 give 7, then 7 * 5 + 2 = 37.
// dfv_RowValues repeats the same steps directly; keep both alike so that equal values hash equally
// in either kind of row.
uint32_t dfv_Row::HashColumns(unsigned n, uint32_t seed, uint32_t *mix) const {
    struct Walk {
        unsigned left;
        uint32_t h;
    } w{n, 0};
    for_each_stored(
        [](a_value &v, void *user) {
            auto *w = static_cast<Walk *>(user);
            // The walk cannot be stopped early, so records after the first n are passed over.
            if (w->left == 0) return;
            w->left--;
            w->h = w->h * 5 + val_hash(v);
        },
        &w);
    return hash_mix(w.h, seed, mix);
}

// Copies only columns that both rows store and the source marks defined; other target columns keep
// their values. With n = 12, 15 source and 11 target records, the rounds copy up to 10 and then 1.
void dfv_Row::CopyDefinedFrom(const void *heap_anchor, const dfv_Row &source, unsigned n) {
    a_value *from[kBatch];
    a_value *to[kBatch];
    for (unsigned start = 0; start < n; start += kBatch) {
        const unsigned have_from = source.ValuePtrs(start, kBatch, from);
        const unsigned have_to = ValuePtrs(start, kBatch, to);
        unsigned end = n;
        if (have_from < end) end = have_from;
        if (have_to < end) end = have_to;
        // Keeps the unsigned end - start below from wrapping when a row has run out before n.
        if (start >= end) return;
        const unsigned k_end = end - start < kBatch ? end - start : kBatch;
        for (unsigned k = 0; k < k_end; k++)
            if (from[k] != nullptr && from[k]->defined) val_copy_to_heap(*to[k], *from[k], heap_anchor, false);
    }
}

void dfv_Row::ClearRow(const void *) { SetAllNull(); }

// The base version also empties the row, so columns are filled after binding. The anchor is set
// before ClearRow runs.
void dfv_Row::Bind(const dfv_Row *exchange_row) {
    heap_anchor = exchange_row != nullptr ? static_cast<const void *>(exchange_row) : this;
    ClearRow(exchange_row);
}

// The pair names the row and the column number, so the value is looked up through the row;
// dfv_RowValues points straight at the record instead.
void dfv_Row::DescribeColumn(dfv_ColumnSource &pair, unsigned i) const { pair.set(this, DFV_SOURCE_ROW, i); }

bool dfv_Row::EqualsPacked(const dfv_PackedLayout *, const void *, unsigned) const { return false; }
void dfv_Row::PackInto(const dfv_PackedLayout *, void *, int) const {}
bool dfv_Row::OwnsValues() const { return false; }
bool dfv_Row::IsRowBuffer() const { return false; }

// ---- value row ----

dfv_RowValues::dfv_RowValues(unsigned n) : values(a_value_base_vector::create(this, n)) {}

dfv_RowValues::~dfv_RowValues() {
    a_value_base_vector::destroy(values);
    values = nullptr;
}

// The constructor allocates the vector as a second piece, with the row's own address as its heap
// anchor.
dfv_RowValues *dfv_RowValues::New(const void *heap_owner, unsigned n) {
    void *piece = heap_new(heap_owner, HEAP_TAG_ROW_VALUES, sizeof(dfv_RowValues));
    return ::new (piece) dfv_RowValues(n);
}

dfv_RowValues *dfv_RowValues::NewCleared(const void *heap_owner, unsigned n) {
    dfv_RowValues *row = New(heap_owner, n);
    row->Reset();
    return row;
}

// A missing list gives a row of no columns. Types are set before Reset, which must therefore leave
// the domain alone.
dfv_RowValues *dfv_RowValues::NewForExprs(const void *heap_owner, const a_ptr_vector *exprs) {
    const unsigned n = exprs != nullptr ? exprs->get_count() : 0;
    dfv_RowValues *row = New(heap_owner, n);
    for (unsigned i = 0; i < n; i++)
        if (const auto *e = static_cast<const dfv_ViewExpr *>(exprs->get(i))) row->SetNullTyped(i, e->ExprDomain());
    row->Reset();
    return row;
}

unsigned dfv_RowValues::MaxColumns(const void *heap_owner) { return vec_max_count(sizeof(a_value), heap_owner, 0); }

int dfv_RowValues::ColumnStorageClass(unsigned i) const { return val_class_of_domain(at(i).domain); }
void dfv_RowValues::PeekValue(unsigned i, a_value &target) const { dfv_peek_record(at(i), target); }
void dfv_RowValues::GetValue(unsigned i, a_value &target) const { val_copy(target, at(i)); }

void dfv_RowValues::SetValue(unsigned i, const a_value &source) {
    a_value &v = at(i);
    val_copy(v, source);
    // Set even when the source is null: an assigned null counts as defined.
    v.defined = 1;
}

void dfv_RowValues::StoreValue(unsigned i, const a_value &source) { SetValue(i, source); }
dfv_Data dfv_RowValues::GetData(unsigned i) const { return {at(i).word0, at(i).word1}; }
a_value *dfv_RowValues::PrepareWrite(unsigned i) { return WritableValue(i); }

// Only the null flag changes. An old owner is still held and the defined flag is untouched, so
// both are left to the caller.
a_value *dfv_RowValues::WritableValue(unsigned i) {
    a_value &v = at(i);
    v.null = 0;
    return &v;
}

void dfv_RowValues::SetInt32(unsigned i, uint32_t word) {
    a_value &v = at(i);
    val_replace_words(v, word, v.word1);
    v.defined = 1;
}

void dfv_RowValues::SetData(unsigned i, uintptr_t word0, uint32_t word1) {
    a_value &v = at(i);
    val_replace_words(v, word0, word1);
    v.defined = 1;
}

void dfv_RowValues::SetNull(unsigned i) { val_release_to_null(at(i)); }

void dfv_RowValues::SetNullTyped(unsigned i, int domain) {
    a_value &v = at(i);
    // Released while the domain and owner byte still describe the old value. The new domain is
    // stored in one byte.
    val_release_to_null(v);
    v.domain = uint8_t(domain);
    v.owner = uint8_t(val_class(val_class_of_domain(domain)).row.default_owner);
}

// Answers the total, not the number written: with 13 columns, start 10 and n 10, it fills out[0]
// to out[2] and answers 13. Comparing i - start avoids overflow in start + n.
unsigned dfv_RowValues::ValuePtrs(unsigned start, unsigned n, a_value **out) const {
    const unsigned total = ColumnCount();
    for (unsigned i = start; i < total && i - start < n; i++) out[i - start] = &at(i);
    return total;
}

uint32_t dfv_RowValues::HashColumns(unsigned n, uint32_t seed, uint32_t *mix) const {
    uint32_t h = 0;
    for (unsigned i = 0; i < n; i++) h = h * 5 + val_hash(at(i));
    return hash_mix(h, seed, mix);
}

// Unlike the base version, this reads through PeekValue, so the source need not have stored
// records, and it copies all n columns without testing the defined flag. n must not exceed either
// row's count.
void dfv_RowValues::CopyDefinedFrom(const void *anchor, const dfv_Row &source, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        a_value borrowed;
        dfv_init_record(borrowed);
        source.PeekValue(i, borrowed);
        val_copy_to_heap(at(i), borrowed, anchor, false);
        // The borrowed record holds no reference of its own: nothing to drop.
    }
}

// The pair holds the record's own address, valid only until the vector's storage moves or is
// freed.
void dfv_RowValues::DescribeColumn(dfv_ColumnSource &pair, unsigned i) const { pair.set(&at(i), DFV_SOURCE_VALUE, 0); }

// ---- four-value row ----

void dfv_RowValuesSmall::Construct() {
    count = 0;
    // All four slots are initialised whatever the count, since the destructor releases all four.
    // Nothing is released here, so a row holding values needs ResetFrom instead.
    for (a_value &v : values) dfv_init_record(v);
}

void dfv_RowValuesSmall::ConstructCount(unsigned n) {
    Construct();
    // A count above four gives an empty row, not four columns.
    count = n <= kMaxColumns ? n : 0;
}

dfv_RowValuesSmall::~dfv_RowValuesSmall() {
    for (unsigned k = kMaxColumns; k-- > 0;) val_release_to_null(values[k]);
}

// Columns below the new count keep their values: from 4 to 2, records 2 and 3 are released.
// Growing needs no work because slots beyond the old count are already null.
void dfv_RowValuesSmall::ResetFrom(unsigned n) {
    const unsigned old = count;
    count = n <= kMaxColumns ? n : 0;
    for (unsigned i = count; i < old; i++) val_release_to_null(values[i]);
}

int dfv_RowValuesSmall::ColumnStorageClass(unsigned i) const { return val_class_of_domain(values[i].domain); }
void dfv_RowValuesSmall::PeekValue(unsigned i, a_value &target) const { dfv_peek_record(values[i], target); }
void dfv_RowValuesSmall::GetValue(unsigned i, a_value &target) const { val_copy(target, values[i]); }

void dfv_RowValuesSmall::SetValue(unsigned i, const a_value &source) {
    val_copy(values[i], source);
    values[i].defined = 1;
}

dfv_Data dfv_RowValuesSmall::GetData(unsigned i) const { return {values[i].word0, values[i].word1}; }

a_value *dfv_RowValuesSmall::WritableValue(unsigned i) {
    values[i].null = 0;
    return &values[i];
}

void dfv_RowValuesSmall::SetInt32(unsigned i, uint32_t word) { val_replace_words(values[i], word, values[i].word1); }
void dfv_RowValuesSmall::SetData(unsigned i, uintptr_t word0, uint32_t word1) {
    val_replace_words(values[i], word0, word1);
}
void dfv_RowValuesSmall::SetNull(unsigned i) { val_release_to_null(values[i]); }

// Bounded by count rather than by the four slots, so the inherited walks do not touch unused ones.
unsigned dfv_RowValuesSmall::ValuePtrs(unsigned start, unsigned n, a_value **out) const {
    for (unsigned i = start; i < count && i - start < n; i++) out[i - start] = ValuePtr(i);
    return count;
}
