// Index keys: the byte strings whose unsigned byte order is the order of an
// index, and the key buffer that holds one together with its values.
//
// Key bytes (at most 255): for each key column its order-preserving value
// key (key_copy_ordered: 0x40 NULL, 0x60 and the class body; complemented
// for a descending column), then a 7-byte row-id part:
//  - data key: 0x60, page number (4 bytes big-endian), slot << 1 (2 bytes
//    big-endian); a copy with the low bit set sorts just after the stored
//    key and before every other one;
//  - bound key: 0x00 (before every key with these leading bytes) or 0xC0
//    (after them) and six zero bytes.
// A key whose column bytes exceed 242 is long (flag 0x40, length 255): a
// data key keeps 242 column bytes, the row's page (low 28 bits) at 242-245
// and slot at 246-247, both little-endian; a bound key keeps 248 column
// bytes. The row-id part then sits at 248-254. Long keys that agree in
// their first 242 bytes are ordered by their key values.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/table/row_id.h"

struct an_index_ref;
struct a_value;
class dfv_Row;

enum : uint8_t {
    KEY_FLAG_DATA = 0x08,
    KEY_FLAG_HAS_NULL = 0x20,
    KEY_FLAG_LONG = 0x40,
};
enum : uint8_t {
    KEY_OPT_AFTER = 0x01,
    KEY_OPT_CALLER_VALUES = 0x02,
    KEY_OPT_SECOND_LIST = 0x04,
    KEY_OPT_ALL_NULL = 0x08,
};
enum : uint8_t { KEY_ROWID_BEFORE = 0x00, KEY_ROWID_DATA = 0x60, KEY_ROWID_AFTER = 0xC0 };
// Position of a key compared with an entry.
enum : uint8_t { KEY_POS_AFTER = 1, KEY_POS_EQUAL = 2, KEY_POS_BEFORE = 4, KEY_POS_COLUMNS_EQUAL = 0x10 };

constexpr unsigned KEY_MAX = 255;
constexpr unsigned KEY_ROWID_BYTES = 7;
constexpr unsigned KEY_LONG_COLUMNS = 242;
constexpr unsigned KEY_LONG_ROWID_AT = 248;

struct an_index_key {
    uint8_t flags = 0;
    uint16_t length = 0;
    uint8_t bytes[KEY_MAX];
    const an_index_ref *ref = nullptr;
    // The values the key was built from (not owned unless decoded below).
    const dfv_Row *values = nullptr;
    dfv_Row *decoded = nullptr;
    // 1: values indexed by table column number; 0: by key column position.
    uint32_t value_order = 0;
    uint8_t options = 0;

    an_index_key() = default;
    an_index_key(const an_index_key &) = delete;
    an_index_key &operator=(const an_index_key &) = delete;
    ~an_index_key() { free_values(); }

    void init(const an_index_ref *index);
    // Each key column's value taken from the row by its table column number;
    // with a row id a data key, else a bound key.
    void build_from_row(const dfv_Row &row, bool after, const a_row_id *rid);
    // Values in key column order; no row id (a bound key, partial when the
    // row defines fewer columns).
    void build_from_values(const dfv_Row &values, bool after);
    void free_values();
    // Flags and option 0x02 cleared, length 7, row-id part marker 0x00 or
    // 0xC0.
    void reset_to_bound(bool after);
    void set_row_id_marker(uint8_t marker);
    // Moves the row-id part to 248-254 and records the row id at 242-247.
    void make_long();
    void refresh_long_reference();
    bool is_long() const { return (flags & KEY_FLAG_LONG) != 0; }
    bool is_data() const { return (flags & KEY_FLAG_DATA) != 0; }
    // The row-id part (length - 7 .. length - 1).
    const uint8_t *row_id_part() const { return bytes + length - KEY_ROWID_BYTES; }
    // Bytes of the key columns: length - 7, or 242 for a long key.
    unsigned column_bytes() const;
    // The row id of a data key: dbspace from the index's table.
    a_row_id row_id() const;
    // The source value of key column i (a borrowed copy, never released:
    // out is overwritten without a release); false when the key
    // has no values or they do not define it.
    bool column_value(unsigned i, a_value &out) const;
    // Copies another key; its values are shared when they are the caller's,
    // else borrowed from the source (which must outlive the copy).
    void copy_from(const an_index_key &other);

private:
    void build(const dfv_Row *row, bool by_table_number, bool after, const a_row_id *rid);
};

// Byte comparison of two keys: -1, 0, +1, and the length of the common
// prefix. When either key is long only the column bytes are compared as
// bytes; keys equal there are ordered by their values (when both have
// them), then by their row-id parts.
int index_key_compare(const an_index_key &a, const an_index_key &b, unsigned *matched = nullptr);
// Position state: 4 (a before b), 1 (after), 2 | 0x10 equal; 0x10 is added
// to 1 and 4 when the keys differ only in their row-id part.
uint8_t index_key_position(const an_index_key &a, const an_index_key &b);
// Column by column with val_compare, complemented for descending columns;
// a column only one side defines makes the undefined side lower (the
// reverse for a key with the after option). -1, 0, +1.
int index_key_compare_values(const an_index_key &a, const an_index_key &b);

// Decoders of numeric key columns: p is the marker byte followed by the
// value bytes; a marker other than 0x60 means the bytes are complemented.
int64_t index_key_decode_int(const uint8_t *p, unsigned width, bool is_signed);
uint64_t index_key_decode_uint(const uint8_t *p, unsigned width);
float index_key_decode_real(const uint8_t *p);
double index_key_decode_double(const uint8_t *p);
// Sign, exponent (bias 64) and base-100 digits up to the terminator, as a
// double.
double index_key_decode_decimal(const uint8_t *p, size_t n);
