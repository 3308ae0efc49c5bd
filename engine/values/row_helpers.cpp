// Convenience operations of every row, built on its virtual operations (see
// row.h).
#include <string.h>

#include "engine/values/compare_convert.h"
#include "engine/values/row.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "utils/containers/portability.h"

namespace {

// A shared copy of column i for the length of one reader.
struct ColumnCopy {
    a_value v;
    ColumnCopy(const dfv_Row &row, unsigned i) {
        val_init(v);
        row.GetValue(i, v);
    }
    ~ColumnCopy() { val_release(v); }
    ColumnCopy(const ColumnCopy &) = delete;
    ColumnCopy &operator=(const ColumnCopy &) = delete;
};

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

uint16_t dfv_Row::ColumnPrecisionScaleWord(unsigned i) const {
    ColumnCopy c(*this, i);
    return c.v.prec_scale;
}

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
    if (s == nullptr || s->length != n) return false;
    return s->equals_bytes(reinterpret_cast<const uint8_t *>(text), uint32_t(n));
}

bool dfv_Row::ColumnEqualsTextNoCase(unsigned i, const char *text, size_t n) const {
    if (IsNull(i)) return false;
    ColumnCopy c(*this, i);
    if (val_string_length(c.v) != n) return false;
    const uint8_t *p = val_get_bytes(c.v);
    return p != nullptr && ascii_equal_nocase(p, text, n);
}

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
struct FlagWalk {
    bool defined_null = false, defined_value = false, any_defined = false, any_undefined = false;
};
}  // namespace

bool dfv_Row::HasDefinedNull() const {
    FlagWalk w;
    for_each_stored([](a_value &v, void *u) { static_cast<FlagWalk *>(u)->defined_null |= v.defined && v.null; }, &w);
    return w.defined_null;
}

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
    return w.any_undefined || ValuePtrs(0, 0, probe) < ColumnCount();
}

void dfv_Row::WriteNullBits(uint8_t *bits) const {
    const unsigned n = ColumnCount();
    memset(bits, 0, (n + 7) / 8);
    for (unsigned i = 0; i < n; i++)
        if (!IsNullOrUndefined(i)) bits[i / 8] |= uint8_t(0x80u >> (i % 8));
}
