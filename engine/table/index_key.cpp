// Index keys (see index_key.h).
#include "engine/table/index_key.h"

#include <math.h>
#include <string.h>

#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_key.h"

namespace {

// The most significant byte goes first, so that byte order equals numeric order: 0x1234 in width 2
// becomes 12 34.
void put_be(uint8_t *p, uint64_t x, unsigned width) {
    for (unsigned i = 0; i < width; i++) p[i] = uint8_t(x >> (8 * (width - 1 - i)));
}
uint64_t get_be(const uint8_t *p, unsigned width) {
    uint64_t x = 0;
    for (unsigned i = 0; i < width; i++) x = x << 8 | p[i];
    return x;
}

// The value bytes after the marker, complemented back when the marker says
// the column is descending.
void value_bytes(const uint8_t *p, unsigned width, uint8_t *out) {
    // XOR with 0xFF undoes the complement of a descending column, XOR with 0 leaves the bytes
    // alone.
    const uint8_t m = p[0] == KEY_HEADER_VALUE ? 0x00 : 0xFF;
    for (unsigned i = 0; i < width; i++) out[i] = p[1 + i] ^ m;
}

int sign_of(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

void an_index_key::init(const an_index_ref *index) {
    free_values();
    flags = 0;
    length = 0;
    ref = index;
    values = nullptr;
    value_order = 0;
    options = 0;
}

// Only decoded is owned. The values pointer belongs to the caller or to another key and is never
// deleted here.
void an_index_key::free_values() {
    delete decoded;
    decoded = nullptr;
}

void an_index_key::build_from_row(const dfv_Row &row, bool after, const a_row_id *rid) {
    build(&row, true, after, rid);
}

void an_index_key::build_from_values(const dfv_Row &v, bool after) { build(&v, false, after, nullptr); }

// Encodes the columns in index order, then appends a row-id part: a data key when every column is
// defined and a row id is given, else a bound key. The row is remembered in values, not copied, so
// it must stay alive while the key's values are used.
void an_index_key::build(const dfv_Row *row, bool by_table_number, bool after, const a_row_id *rid) {
    flags = KEY_FLAG_DATA;
    // The all-NULL option is assumed first and dropped at the first value that is not NULL; the
    // second-list option survives a rebuild.
    options = uint8_t((options & KEY_OPT_SECOND_LIST) | KEY_OPT_ALL_NULL | KEY_OPT_CALLER_VALUES |
                      (after ? KEY_OPT_AFTER : 0));
    values = row;
    value_order = by_table_number ? 1 : 0;
    // Column bytes stop at 248, which leaves room for the 7 row-id bytes in the 255-byte buffer.
    const unsigned limit = KEY_MAX - KEY_ROWID_BYTES;
    unsigned at = 0;
    bool complete = true;
    const uint32_t n = cat_index_column_count(ref);
    for (uint32_t i = 0; i < n; i++) {
        const a_column_def *col = cat_index_column(ref, i);
        const unsigned source = by_table_number ? col->column_number() : i;
        // The first undefined column ends the key, even if later ones are defined, because a key
        // can only be a leading part of the index columns.
        if (source >= row->ColumnCount() || !row->IsDefined(source)) {
            complete = false;
            break;
        }
        a_value v;
        val_init(v);  // a peek releases its target first
        row->PeekValue(source, v);
        if (v.null) {
            flags |= KEY_FLAG_HAS_NULL;
        } else {
            options &= uint8_t(~KEY_OPT_ALL_NULL);
        }
        // Once the buffer is full the loop still goes on, since the NULL flag, the all-NULL option
        // and completeness depend on the remaining columns too.
        if (at < limit) at += key_copy_ordered(v, bytes + at, limit - at, cat_index_column_ascending(ref, i));
    }
    if (complete && rid != nullptr) {
        length = uint16_t(at + KEY_ROWID_BYTES);
        uint8_t *p = bytes + at;
        // Page 5, slot 3 gives 60 00 00 00 05 00 06. The shift keeps the lowest bit free.
        p[0] = KEY_ROWID_DATA;
        put_be(p + 1, rid->page_index & ROW_PAGE_INDEX_MASK, 4);
        put_be(p + 5, uint16_t(rid->slot << 1), 2);
        if (at > KEY_LONG_COLUMNS) make_long();
        return;
    }
    if (rid == nullptr) flags &= uint8_t(~KEY_FLAG_DATA);
    // With no column bytes there is no row-id part either, and the length of 0 tells the key's
    // readers so.
    if (at == 0) {
        length = 0;
        return;
    }
    if (at > KEY_LONG_COLUMNS) {
        // A long bound key keeps every column byte up to 247.
        memset(bytes + at, 0, KEY_LONG_ROWID_AT - at);
        at = KEY_LONG_ROWID_AT;
        flags |= KEY_FLAG_LONG;
    }
    length = uint16_t(at + KEY_ROWID_BYTES);
    // Where this marker stands, a longer key has 0x60 of its row id or the marker of its next
    // column: 0x40 or 0x60, complemented 0xBF or 0x9F. 0x00 is below all of these and 0xC0 above
    // them, so a partial key lands before or after every key it is a prefix of.
    bytes[at] = after ? KEY_ROWID_AFTER : KEY_ROWID_BEFORE;
    memset(bytes + at + 1, 0, KEY_ROWID_BYTES - 1);
}

// With no column bytes in front, the marker alone places the key before or after all entries of
// the index.
void an_index_key::reset_to_bound(bool after) {
    flags = 0;
    options &= uint8_t(~KEY_OPT_CALLER_VALUES);
    length = KEY_ROWID_BYTES;
    bytes[0] = after ? KEY_ROWID_AFTER : KEY_ROWID_BEFORE;
    memset(bytes + 1, 0, KEY_ROWID_BYTES - 1);
}

void an_index_key::set_row_id_marker(uint8_t marker) {
    if (length >= KEY_ROWID_BYTES) bytes[length - KEY_ROWID_BYTES] = marker;
}

void an_index_key::make_long() {
    uint8_t part[KEY_ROWID_BYTES];
    // The part goes through a copy because the old and new places can overlap: with 245 column
    // bytes it moves from 245-251 to 248-254. It must be read before length changes, since
    // row_id_part counts back from the length.
    memcpy(part, row_id_part(), KEY_ROWID_BYTES);
    memcpy(bytes + KEY_LONG_ROWID_AT, part, KEY_ROWID_BYTES);
    flags |= KEY_FLAG_LONG;
    length = KEY_MAX;
    refresh_long_reference();
}

// Turns the big-endian row id at 248 into the little-endian copy at 242: page 0x123, slot 3
// becomes 23 01 00 00 03 00. Call it again after changing the row id of a long key, or the two
// copies disagree.
void an_index_key::refresh_long_reference() {
    const uint8_t *p = bytes + KEY_LONG_ROWID_AT;
    const uint32_t page = uint32_t(get_be(p + 1, 4)) & ROW_PAGE_INDEX_MASK;
    const uint16_t slot = uint16_t(get_be(p + 5, 2) >> 1);
    for (int i = 0; i < 4; i++) bytes[KEY_LONG_COLUMNS + i] = uint8_t(page >> (8 * i));
    bytes[KEY_LONG_COLUMNS + 4] = uint8_t(slot);
    bytes[KEY_LONG_COLUMNS + 5] = uint8_t(slot >> 8);
}

unsigned an_index_key::column_bytes() const {
    // A long bound key holds more column bytes, but 242 is what it shares with a long data key, so
    // comparisons stop there for both.
    if (is_long()) return KEY_LONG_COLUMNS;
    return length >= KEY_ROWID_BYTES ? length - KEY_ROWID_BYTES : 0;
}

// A key shorter than a row-id part answers ROW_NO_SLOT, but a bound key's zero bytes read as page
// 0, slot 0, so check is_data first. The dbspace is not in the key bytes.
a_row_id an_index_key::row_id() const {
    a_row_id rid{0, 0, ROW_NO_SLOT};
    if (length < KEY_ROWID_BYTES) return rid;
    const uint8_t *p = row_id_part();
    rid.page_index = uint32_t(get_be(p + 1, 4)) & ROW_PAGE_INDEX_MASK;
    rid.slot = uint16_t(get_be(p + 5, 2) >> 1);
    if (const TableDef *t = cat_index_table(ref)) rid.dbspace = t->dbspace;
    return rid;
}

bool an_index_key::column_value(unsigned i, a_value &out) const {
    // Decoded values win over the caller's. The value order then decides whether column i is
    // looked up by its table column number or by its position in the key.
    const dfv_Row *row = decoded != nullptr ? decoded : values;
    if (row == nullptr || i >= cat_index_column_count(ref)) return false;
    const unsigned source = value_order == 1 ? cat_index_column(ref, i)->column_number() : i;
    if (source >= row->ColumnCount() || !row->IsDefined(source)) return false;
    val_init(out);
    row->PeekValue(source, out);
    return true;
}

void an_index_key::copy_from(const an_index_key &other) {
    free_values();
    flags = other.flags;
    length = other.length;
    memcpy(bytes, other.bytes, other.length);
    ref = other.ref;
    // Only values is set, never decoded, so destroying the copy does not delete the source's
    // decoded row.
    values = other.decoded != nullptr ? other.decoded : other.values;
    value_order = other.value_order;
    options = other.options;
}

int index_key_compare_values(const an_index_key &a, const an_index_key &b) {
    const uint32_t n = cat_index_column_count(a.ref);
    for (uint32_t i = 0; i < n; i++) {
        a_value va, vb;
        const bool ha = a.column_value(i, va), hb = b.column_value(i, vb);
        if (!ha || !hb) {
            // A column that neither side defines ends the comparison as equal; later columns are
            // not looked at.
            if (ha == hb) return 0;
            const int undefined_low = ha ? 1 : -1;
            // Values (5) against (5, 7) give -1, or +1 when either key has the after option.
            // Descending order does not matter here, as this places a bound and compares no
            // values.
            return (a.options & KEY_OPT_AFTER) || (b.options & KEY_OPT_AFTER) ? -undefined_low : undefined_low;
        }
        const int c = val_compare(va, vb);
        if (c == VAL_EQUAL) continue;
        const int s = c == VAL_LESS ? -1 : 1;
        return cat_index_column_ascending(a.ref, i) ? s : -s;
    }
    return 0;
}

int index_key_compare(const an_index_key &a, const an_index_key &b, unsigned *matched) {
    const bool either_long = a.is_long() || b.is_long();
    unsigned na = a.length, nb = b.length;
    // Bytes 242-247 of a long data key are a row reference, not column data, so the byte
    // comparison must stop before them.
    if (either_long) {
        na = a.column_bytes();
        nb = b.column_bytes();
        // A key without column bytes still has its marker in byte 0; comparing that one byte puts
        // it before or after a long key.
        if (na == 0) na = 1;
        if (nb == 0) nb = 1;
    }
    const unsigned n = na < nb ? na : nb;
    unsigned i = 0;
    while (i < n && a.bytes[i] == b.bytes[i]) i++;
    if (matched) *matched = i;
    if (i < n) return a.bytes[i] < b.bytes[i] ? -1 : 1;
    // Between short keys that agree so far, the shorter one is lower.
    if (!either_long) return na == nb ? 0 : (na < nb ? -1 : 1);
    if ((a.values || a.decoded) && (b.values || b.decoded)) {
        const int c = index_key_compare_values(a, b);
        if (c != 0) return c;
        // Equal values leave the row-id parts to decide. The marker comes first in them, so a
        // bound key goes before or after the rows with the same values.
        const int r = memcmp(a.row_id_part(), b.row_id_part(), KEY_ROWID_BYTES);
        return sign_of(r);
    }
    // Without values to decide, the stored bytes order the keys.
    const unsigned m = a.length < b.length ? a.length : b.length;
    const int r = memcmp(a.bytes, b.bytes, m);
    if (r != 0) return sign_of(r);
    return a.length == b.length ? 0 : (a.length < b.length ? -1 : 1);
}

uint8_t index_key_position(const an_index_key &a, const an_index_key &b) {
    const int c = index_key_compare(a, b);
    if (c == 0) return KEY_POS_EQUAL | KEY_POS_COLUMNS_EQUAL;
    uint8_t pos = c < 0 ? KEY_POS_BEFORE : KEY_POS_AFTER;
    const unsigned ca = a.column_bytes(), cb = b.column_bytes();
    // Two data keys with the same columns and different rows give 0x14 or 0x11. Long keys never
    // get the bit here, because their 242 bytes may hide a later difference.
    if (!a.is_long() && !b.is_long() && ca == cb && memcmp(a.bytes, b.bytes, ca) == 0) pos |= KEY_POS_COLUMNS_EQUAL;
    return pos;
}

// The width must be at most 8, the size of the local buffer.
uint64_t index_key_decode_uint(const uint8_t *p, unsigned width) {
    uint8_t b[8];
    value_bytes(p, width, b);
    return get_be(b, width);
}

int64_t index_key_decode_int(const uint8_t *p, unsigned width, bool is_signed) {
    const uint64_t x = index_key_decode_uint(p, width);
    if (!is_signed) return int64_t(x);
    // Signed values are stored with an offset that makes negative ones sort first: in width 2, 80
    // 05 decodes to 5 and 7F FF to -1.
    const uint64_t bias = uint64_t(1) << (8 * width - 1);
    return int64_t(x - bias);
}

float index_key_decode_real(const uint8_t *p) {
    uint32_t bits = uint32_t(index_key_decode_uint(p, 4));
    // A set top bit means a positive number, stored with only its sign flipped; otherwise all bits
    // were inverted, so that larger magnitudes sort lower. BF800000 decodes to 1.0 and 407FFFFF to
    // -1.0.
    bits = (bits & 0x80000000u) ? (bits & 0x7FFFFFFFu) : ~bits;
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

double index_key_decode_double(const uint8_t *p) {
    uint64_t bits = index_key_decode_uint(p, 8);
    const uint64_t sign = uint64_t(1) << 63;
    // The same rule in 64 bits: 3FFFFFFFFFFFFFFF has its top bit clear and decodes to -2.0.
    bits = (bits & sign) ? (bits & ~sign) : ~bits;
    double d;
    memcpy(&d, &bits, 8);
    return d;
}

double index_key_decode_decimal(const uint8_t *p, size_t n) {
    if (n < 2) return 0;
    const uint8_t m = p[0] == KEY_HEADER_VALUE ? 0x00 : 0xFF;
    const uint8_t first = p[1] ^ m;
    if (first == 0x80) return 0;  // zero: 0x80 then the terminator
    // After the descending complement is undone, a clear top bit marks a negative number, whose
    // exponent and digits are inverted once more.
    const bool negative = (first & 0x80) == 0;
    const uint8_t neg = negative ? 0xFF : 0x00;
    const int exponent = int((first ^ neg) & 0x7F) - 64;
    double digits = 0;
    int count = 0;
    for (size_t i = 2; i < n; i++) {
        // Each digit byte carries its top bit set over a base-100 digit, so a byte without it ends
        // the number, as does the end of the input.
        const uint8_t d = p[i] ^ m ^ neg;
        if ((d & 0x80) == 0) break;  // the terminator
        digits = digits * 100 + (d & 0x7F);
        count++;
    }
    // For 123.45 the bytes C2 81 97 AD give exponent 66 - 64 = 2 and digits 1, 23, 45, so 12345 *
    // 100^(2 - 3) = 123.45.
    const double v = digits * pow(100.0, exponent - count);
    return negative ? -v : v;
}
