// The row writer: plans how a row image splits into segments, then writes
// it through a RowPtr. Planning sees every column once, in column order:
// nullable columns get their bit in the caller's null bitmap, present values
// their stored size against the current segment's budget (M less the bitmap
// for the first segment, M for the others); a value that does not fit
// closes the segment. Finishing the plan answers the first segment's data
// length; the writer then rewinds and the values are written in the same
// order, each continuation added just before the first value that goes in
// it. A value wider than M cannot be planned: long values are cut to an
// in-row prefix and a reference before they reach the writer.
//
// String column values are stored while planning (plan_string, no page of
// the row latched yet): what stays in the row (header, prefix, reference)
// is kept by the writer until write_string copies it; a long value gets
// its storage at once, or shares a stored value of the same table. Until
// keep_strings the writer owns those values: a row that is not stored
// gives them back (abandon, also at destruction), so a failed statement
// leaves no long value behind and nothing short is ever named.
//
// A row image written over a stored row may keep a long value the stored
// row already names (plan_kept): its stored bytes (header, prefix,
// reference) go into the new image as they are, the writer never owns
// them, and the replaced image's drop of its references passes over them
// (kept), so the value keeps its storage and its count.
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/table/row_ptr.h"

struct a_blob_column;
class a_string;

class a_row_writer {
public:
    a_row_writer(TableDef *table, RowPtr *row, uint32_t max_segment) : table_(table), row_(row), max_(max_segment) {}
    ~a_row_writer() { abandon(); }
    a_row_writer(const a_row_writer &) = delete;
    a_row_writer &operator=(const a_row_writer &) = delete;

    // Planning. bits has room for (nullable + 7) / 8 bytes.
    void plan_start(uint8_t *bits, uint32_t nullable);
    // A nullable column's bit: 1 when present.
    void plan_null_bit(bool present);
    // A present value of the given stored size; false when it is wider than
    // any segment.
    bool plan_value(uint32_t stored_size);
    // A present string column value: stored now (long values to their own
    // storage); false on failure (raised: a short source, no room, a table
    // that cannot be opened).
    bool plan_string(a_blob_column *column, a_string *source);
    // The replaced row's stored column values by column (a column value
    // that names no long value is empty); without them nothing is kept.
    void set_replaced(const std::vector<std::vector<uint8_t>> *by_column) { replaced_ = by_column; }
    // Keeps the long value the replaced row names in this column when it is
    // the value given (its length, and its prefix as the row holds it):
    // planned as it stands, the reference taken over. Answers 1 when kept,
    // 0 when it cannot be (nothing planned), -1 on failure (raised).
    int plan_kept(uint32_t column, uint32_t length, a_string *value, a_blob_column *blob_column);
    // Whether the replaced row's value of this column was kept.
    bool kept(uint32_t column) const { return column < kept_.size() && kept_[column]; }
    uint16_t plan_finish();
    // The largest stored size of one value in a segment: a wider string
    // value goes to its own storage through plan_string.
    uint32_t max_segment() const { return max_; }
    uint32_t segment_count() const { return uint32_t(lengths_.size()); }
    uint16_t segment_length(uint32_t i) const { return lengths_[i]; }
    // The first segment's header (for the row insert that places it).
    a_segment_header first_header() const;

    // Writing: the RowPtr is on the row's first segment, latched for write,
    // data pointer at its first data byte. start writes the bitmap.
    void start(const uint8_t *bits);
    bool write_fixed(const void *bytes, uint32_t n);
    // A packed decimal: first byte n, n + 2 bytes in all.
    bool write_decimal(const uint8_t *packed);
    // A variable value: n in-row bytes, then the reference when ref_len is
    // 13 or 17. Answers the bytes written (0 on failure).
    uint32_t write_variable(const uint8_t *bytes, uint32_t n, const uint8_t *reference, uint32_t ref_len);
    // The next string planned by plan_string, in planning order; answers
    // the bytes written (0 on failure).
    uint32_t write_string();
    // The row is stored: the values planned now belong to it.
    void keep_strings() {
        strings_.clear();
        owned_.clear();
    }
    // The row is not stored: the values planned go (a value shared with
    // another row only loses this row's count).
    void abandon();

private:
    bool room_for(uint32_t stored_size);
    TableDef *table_;
    RowPtr *row_;
    uint32_t max_;
    uint8_t *bit_cursor_ = nullptr;
    uint8_t mask_ = 0x80;
    uint32_t bitmap_bytes_ = 0;
    uint16_t budget_ = 0;
    uint16_t length_ = 0;
    std::vector<uint16_t> lengths_;
    uint32_t segment_ = 0;
    std::vector<std::vector<uint8_t>> strings_;
    // Per planned string: stored by this plan (false: kept from the
    // replaced row, never given back here).
    std::vector<uint8_t> owned_;
    uint32_t next_string_ = 0;
    const std::vector<std::vector<uint8_t>> *replaced_ = nullptr;
    std::vector<uint8_t> kept_;
};
