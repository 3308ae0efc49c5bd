// Convenience operations of every row, built on its virtual operations (see
// row.h).
#include <string.h>

#include <algorithm>

#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_domain.h"
#include "engine/server/name_intern.h"
#include "engine/values/compare_convert.h"
#include "engine/values/row.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "utils/containers/portability.h"

namespace {

// A shared copy of column i for the length of one reader.
struct ColumnCopy {
    // Initialised before GetValue fills it and released by the destructor, so bytes or strings
    // obtained from it must not be used after the reader returns.
    a_value v;
    ColumnCopy(const dfv_Row &row, unsigned i) {
        val_init(v);
        row.GetValue(i, v);
    }
    ~ColumnCopy() { val_release(v); }
    // Copying is disabled because two objects holding the same value would both release it.
    ColumnCopy(const ColumnCopy &) = delete;
    ColumnCopy &operator=(const ColumnCopy &) = delete;
};

// Folds only a to z, so bytes outside that range must match exactly. It reads n bytes from both
// sides, so the caller has to compare lengths first.
bool ascii_equal_nocase(const uint8_t *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        uint8_t x = a[i], y = uint8_t(b[i]);
        if (x >= 'a' && x <= 'z') x = uint8_t(x - 32);
        if (y >= 'a' && y <= 'z') y = uint8_t(y - 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

int64_t dfv_Row::GetInt64Or(unsigned i, int64_t default_value) const {
    if (IsNull(i)) return default_value;
    ColumnCopy c(*this, i);
    return val_get_int64_or(c.v, default_value);
}

// Takes the low 16 bits of the raw data word with no conversion or range check: a word of 0x12345
// comes back as 0x2345.
uint16_t dfv_Row::GetUInt16Or(unsigned i, uint16_t default_value) const {
    if (IsNull(i)) return default_value;
    return uint16_t(GetData(i).word0);
}

uintptr_t dfv_Row::GetWordOr(unsigned i, uintptr_t default_value) const {
    if (IsNull(i)) return default_value;
    return GetData(i).word0;
}

uint16_t dfv_Row::ColumnPrecisionScale(unsigned i) const {
    ColumnCopy c(*this, i);
    return val_numeric_precision_scale(c.v);
}

// Reads the stored field as it is, where ColumnPrecisionScale asks val_numeric_precision_scale for
// it.
uint16_t dfv_Row::ColumnPrecisionScaleWord(unsigned i) const {
    ColumnCopy c(*this, i);
    return c.v.prec_scale;
}

// A null column, or a value with no string, gives 0, which a caller cannot tell from a string
// whose first byte is 0.
uint8_t dfv_Row::ColumnFirstByte(unsigned i) const {
    if (IsNull(i)) return 0;
    ColumnCopy c(*this, i);
    a_string *s = val_string(c.v);
    return s ? s->first_byte() : 0;
}

uint32_t dfv_Row::ColumnStringLength(unsigned i) const {
    ColumnCopy c(*this, i);
    return val_string_length(c.v);
}

bool dfv_Row::ColumnEqualsText(unsigned i, const char *text, size_t n) const {
    if (IsNull(i)) return false;
    ColumnCopy c(*this, i);
    a_string *s = val_string(c.v);
    // The length is compared at full size_t width before n is narrowed to 32 bits, so an oversized
    // n fails here instead of being cut down to a matching length.
    if (s == nullptr || s->length != n) return false;
    return s->equals_bytes(reinterpret_cast<const uint8_t *>(text), uint32_t(n));
}

bool dfv_Row::ColumnEqualsTextNoCase(unsigned i, const char *text, size_t n) const {
    if (IsNull(i)) return false;
    ColumnCopy c(*this, i);
    // Equal lengths are required before the byte loop, which has no bound other than n.
    if (val_string_length(c.v) != n) return false;
    const uint8_t *p = val_get_bytes(c.v);
    return p != nullptr && ascii_equal_nocase(p, text, n);
}

// Works on the stored record rather than a ColumnCopy, so the returned pointer is not tied to a
// temporary that is released on return. A null column, or one without a record, gives a null
// pointer and length 0.
const uint8_t *dfv_Row::ColumnBytes(unsigned i, uint32_t *length) {
    *length = 0;
    a_value *v = ValuePtr(i);
    if (v == nullptr || v->null) return nullptr;
    *length = val_string_length(*v);
    return val_get_bytes(*v);
}

const char *dfv_Row::ColumnCString(unsigned i) {
    a_value *v = ValuePtr(i);
    if (v == nullptr || v->null) return nullptr;
    return val_get_cstr(*v);
}

bool dfv_Row::ColumnEqualsBytes(unsigned i, const uint8_t *bytes, size_t n) {
    a_value *v = ValuePtr(i);
    a_string *s = v ? val_string(*v) : nullptr;
    // With no stored record, or one without a string, the column is read again through GetValue.
    // The comparison finishes before the copy is released.
    if (s == nullptr) {
        ColumnCopy c(*this, i);
        s = val_string(c.v);
        return s != nullptr && s->equals_bytes(bytes, uint32_t(n));
    }
    return s->equals_bytes(bytes, uint32_t(n));
}

char *dfv_Row::ColumnPrivateCString(unsigned i) {
    a_value *v = ValuePtr(i);
    if (v == nullptr || v->null) return nullptr;
    return val_get_private_cstr(*v);
}

const uint8_t *dfv_Row::ColumnContiguousBytes(unsigned i) {
    a_value *v = ValuePtr(i);
    if (v == nullptr || v->null) return nullptr;
    return val_get_bytes(*v);
}

// The text has to be duplicated because the column copy is released on return. ColumnDupCStringSys
// follows the same steps but duplicates through val_dup_cstr_mem.
char *dfv_Row::ColumnDupCString(unsigned i) {
    if (IsNull(i)) return nullptr;
    ColumnCopy c(*this, i);
    return val_dup_cstr(c.v);
}

char *dfv_Row::ColumnDupCStringSys(unsigned i) {
    if (IsNull(i)) return nullptr;
    ColumnCopy c(*this, i);
    return val_dup_cstr_mem(c.v);
}

InternedName *dfv_Row::ColumnInternName(unsigned i) {
    if (IsNull(i)) return nullptr;
    ColumnCopy c(*this, i);
    const uint8_t *p = val_get_bytes(c.v);
    // The length travels with the pointer, so the interned name covers exactly the column's bytes;
    // a value without bytes gives null.
    return p ? name_intern(reinterpret_cast<const char *>(p), val_string_length(c.v)) : nullptr;
}

// Builds a local value, hands it to SetValue, then releases the local. SetColumnBytes and
// SetColumnCopy follow the same order, and an early return added in between would skip the
// release.
void dfv_Row::SetColumnCString(unsigned i, const char *text) {
    a_value v;
    val_init(v);
    val_set_cstring(v, heap_anchor, text, 15);
    SetValue(i, v);
    val_release(v);
}

void dfv_Row::SetColumnBytes(unsigned i, const uint8_t *bytes, size_t n) {
    a_value v;
    val_init(v);
    val_set_string_bytes(v, heap_anchor, bytes, n, 15);
    SetValue(i, v);
    val_release(v);
}

void dfv_Row::SetColumnCopy(unsigned i, const void *anchor, const a_value &source, bool force) {
    a_value v;
    val_init(v);
    val_copy_to_heap(v, source, anchor, force);
    SetValue(i, v);
    val_release(v);
}

void dfv_Row::CopyColumn(unsigned i, const dfv_Row &source, dfv_Row &target, bool force) const {
    a_value v;
    val_init(v);
    source.PeekValue(i, v);  // borrowed: nothing to release
    // The source column's storage class decides the anchor: a class whose default owner is inline
    // passes null, and other classes pass heap_anchor for the copy.
    const int owner = val_class(source.ColumnStorageClass(i)).row.default_owner;
    target.SetColumnCopy(i, owner != VAL_OWNER_INLINE ? heap_anchor : nullptr, v, force);
}

// Copies in batches of ten so the pointer arrays stay small and on the stack. Columns undefined in
// the source leave the target's value untouched.
void dfv_Row::AssignDefinedFrom(const dfv_Row &source) {
    const unsigned n = source.ColumnCount();
    for (unsigned start = 0; start < n; start += 10) {
        a_value *from[10], *to[10];
        const unsigned k = source.ValuePtrs(start, 10, from);
        const unsigned m = ValuePtrs(start, 10, to);
        if (k <= start || m <= start) return;  // no stored records on one side
        // Both counts are row totals, so the shorter row sets the limit. With 25 source and 12
        // target columns, the batches cover 0 to 9, then 10 and 11, and the batch at 20 returns.
        const unsigned end = std::min(std::min(k, m), start + 10);
        for (unsigned j = start; j < end; j++) {
            a_value &a = *to[j - start];
            const a_value &b = *from[j - start];
            if (!b.defined) continue;
            // Plain struct assignment is used only when both sides are inline. If either one has
            // an owner, overwriting the words directly would bypass val_assign's handling of the
            // owned storage.
            if (a.owner != VAL_OWNER_INLINE || b.owner != VAL_OWNER_INLINE) {
                val_assign(a, b);
                a.defined = b.defined;
            } else {
                a = b;
            }
        }
    }
}

// Requests above 255 are capped: 40 asks for 40, 300 asks for 255.
a_string *dfv_Row::NewTempString(uint32_t n) const { return eval_new_temp_string(heap_anchor, n < 255 ? n : 255); }

namespace {
// Changes the string or buffer a value points to, not the value itself, so other holders of that
// object see the change too. Nulls, zero words and other owners are left alone.
void mark_owner(a_value &v, bool make_static) {
    if (v.null || v.word0 == 0) return;
    if (v.owner == VAL_OWNER_STRING) {
        a_string *s = val_string(v);
        if (make_static) {
            s->flags = uint16_t(s->flags | DBSTR_NEVER_FREED);
        } else {
            s->flags = uint16_t(s->flags & ~DBSTR_NEVER_FREED);
            // The count is set to one outright, dropping whatever it held before, so the row must
            // be the sole holder when the object becomes private.
            s->refs = 1;
        }
    } else if (v.owner == VAL_OWNER_BUFFER) {
        auto *b = reinterpret_cast<a_numeric_buffer *>(v.word0);
        if (make_static) {
            b->flags |= VAL_BUFFER_STATIC;
        } else {
            b->flags &= ~VAL_BUFFER_STATIC;
            b->refs = 1;
        }
    }
}
}  // namespace

void dfv_Row::MakeOwnersPrivate() {
    for (unsigned i = 0; i < ColumnCount(); i++)
        if (a_value *v = ValuePtr(i)) mark_owner(*v, false);
}

void dfv_Row::MakeOwnersStatic() {
    for (unsigned i = 0; i < ColumnCount(); i++)
        if (a_value *v = ValuePtr(i)) mark_owner(*v, true);
}

void dfv_Row::NullEachColumn() {
    const unsigned n = ColumnCount();
    for (unsigned i = 0; i < n; i++) SetNull(i);
}

a_numeric_buffer *dfv_Row::NewBuffer(int n) const { return eval_new_numeric_buffer(heap_anchor, n); }

int dfv_Row::CompareColumn(const dfv_Row &other, unsigned i) const {
    a_value a, b;
    val_init(a);
    val_init(b);
    PeekValue(i, a);
    other.PeekValue(i, b);
    return val_compare(a, b);  // borrowed copies: nothing to release
}

// The initial result is returned only for an empty range. Otherwise the first column that is not
// equal decides, and later columns are not compared; if none differs the result is VAL_EQUAL,
// whatever initial was.
int dfv_Row::CompareColumns(int initial, const dfv_Row &other, unsigned from, unsigned to) const {
    if (from >= to) return initial;
    for (unsigned i = from; i < to; i++) {
        const int r = CompareColumn(other, i);
        if (r != VAL_EQUAL) return r;
    }
    return VAL_EQUAL;
}

bool dfv_Row::ColumnsEqual(const dfv_Row &other, unsigned from, unsigned to) const {
    for (unsigned i = from; i < to; i++)
        if (!ColumnEquals(other, i)) return false;
    return true;
}

// Only this row's defined flags choose the columns. The other row's flags are not consulted, so
// swapping the two rows can change the answer.
bool dfv_Row::DefinedColumnsEqual(const dfv_Row &other) const {
    const unsigned n = ColumnCount();
    for (unsigned i = 0; i < n; i++)
        if (IsDefined(i) && !ColumnEquals(other, i)) return false;
    return true;
}

unsigned dfv_Row::DefinedCount() const {
    unsigned k = 0;
    const unsigned n = ColumnCount();
    for (unsigned i = 0; i < n; i++)
        if (IsDefined(i)) k++;
    return k;
}

namespace {
// Carries results out of the stored-record walks: the lambdas capture nothing and reach it through
// the void pointer. Flags start false and are only ever or-ed, so a walk that visits no record
// leaves them false.
struct FlagWalk {
    bool defined_null = false, defined_value = false, any_defined = false, any_undefined = false;
};
}  // namespace

bool dfv_Row::HasDefinedNull() const {
    FlagWalk w;
    for_each_stored([](a_value &v, void *u) { static_cast<FlagWalk *>(u)->defined_null |= v.defined && v.null; }, &w);
    return w.defined_null;
}

// Looks for a defined value that is not null, so a row with nothing defined answers true.
bool dfv_Row::AllDefinedAreNull() const {
    FlagWalk w;
    for_each_stored([](a_value &v, void *u) { static_cast<FlagWalk *>(u)->defined_value |= v.defined && !v.null; }, &w);
    return !w.defined_value;
}

bool dfv_Row::AnyDefined() const {
    FlagWalk w;
    for_each_stored([](a_value &v, void *u) { static_cast<FlagWalk *>(u)->any_defined |= v.defined != 0; }, &w);
    return w.any_defined;
}

bool dfv_Row::NotAllDefined() const {
    FlagWalk w;
    for_each_stored([](a_value &v, void *u) { static_cast<FlagWalk *>(u)->any_undefined |= !v.defined; }, &w);
    // A row that stores fewer records than it has columns misses some.
    a_value *probe[1];
    // Asking for zero pointers leaves just the returned record count to compare with the column
    // count.
    return w.any_undefined || ValuePtrs(0, 0, probe) < ColumnCount();
}

// A set bit means the column has a value; null and undefined columns stay 0. Bits run from the
// high end of each byte: with 10 columns, two bytes are cleared and column 9 sets 0x40 in the
// second.
void dfv_Row::WriteNullBits(uint8_t *bits) const {
    const unsigned n = ColumnCount();
    memset(bits, 0, (n + 7) / 8);
    for (unsigned i = 0; i < n; i++)
        if (!IsNullOrUndefined(i)) bits[i / 8] |= uint8_t(0x80u >> (i % 8));
}

void dfv_Row::WriteNullBits(uint8_t *bits, const TableDef *table) const {
    if (table == nullptr) {
        WriteNullBits(bits);
        return;
    }
    // i counts every table column while bit counts only those that allow null. If column 0
    // disallows null and 1 and 2 allow it, they take bits 0 and 1.
    unsigned i = 0, bit = 0;
    for (const a_column_def *c = table->columns; c != nullptr; c = c->next, i++) {
        if (!c->allows_null()) continue;
        // Each byte is cleared when its first bit is reached, so bytes past the last nullable
        // column are not written, and a table without nullable columns writes nothing.
        if (bit % 8 == 0) bits[bit / 8] = 0;
        if (!IsNullOrUndefined(i)) bits[bit / 8] |= uint8_t(0x80u >> (bit % 8));
        bit++;
    }
}

uint32_t dfv_row_size_estimate(const a_dfe_domain *const *types, unsigned n) {
    // The fixed part is 16 bytes per column, the null bits rounded up to bytes, and 96 more. Three
    // columns give 48 + 1 + 96 = 145; a string of at most 40 bytes adds 56 and a buffer of at most
    // 8 adds 24, making 225.
    uint32_t size = 16 * n + (n + 7) / 8 + 96;
    for (unsigned i = 0; i < n; i++) {
        if (types[i] == nullptr) continue;
        const uint32_t m = dfe_domain_max_bytes(*types[i]);
        switch (val_class(types[i]->storage_class()).row.default_owner) {
        case VAL_OWNER_STRING:
            // Longer strings are charged a smaller share of their maximum, so the estimate drops
            // at a tier edge: 64 adds 68 but 65 adds 52. From 510 up the charge is a flat 291.
            size += m <= 8 ? m + 36 : m <= 64 ? m / 2 + 36 : m <= 509 ? m / 4 + 36 : 291;
            break;
        case VAL_OWNER_BUFFER:
            size += m + 16;
            break;
        default:
            break;
        }
    }
    return size;
}
