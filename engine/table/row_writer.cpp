// Row writer: segment planning and writing.
#include "engine/table/row_writer.h"

#include <string.h>

#include "engine/catalog/table_def.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/table/blob_database.h"
#include "engine/table/blob_entry.h"
#include "engine/table/blob_string.h"
#include "utils/messages/err_assertion.h"

// Splits a row image into segments in two passes over the same values. The planning calls add up
// stored sizes and record each segment's data length in lengths_, and plan_finish closes the last
// one. The write calls then spend those lengths through budget_, with room_for moving to the next
// segment where the plan did. String images wait in strings_ between the passes, and abandon gives
// back the long values stored for them unless keep_strings has cleared the list.
void a_row_writer::plan_start(uint8_t *bits, uint32_t nullable) {
    bitmap_bytes_ = (nullable + 7) / 8;
    memset(bits, 0, bitmap_bytes_);
    bit_cursor_ = bits;
    mask_ = 0x80;
    lengths_.clear();
    // With max_ 100 and 10 nullable columns the bitmap takes 2 bytes, so 98 remain for values and
    // length_ starts at 2.
    budget_ = uint16_t(max_ - bitmap_bytes_);
    length_ = uint16_t(bitmap_bytes_);
    segment_ = 0;
}

void a_row_writer::plan_null_bit(bool present) {
    if (present) *bit_cursor_ |= mask_;
    mask_ = uint8_t(mask_ >> 1);
    if (mask_ == 0) {
        mask_ = 0x80;
        bit_cursor_++;
    }
}

// Values are not split across segments: one that exceeds the remaining budget closes the current
// segment and opens the next. With 98 left and length_ at 2, sizes 60 and 50 give segment lengths
// 62 and 50. A size above max_ is refused before any state changes.
bool a_row_writer::plan_value(uint32_t stored_size) {
    if (stored_size > max_) return false;
    if (stored_size > budget_) {
        lengths_.push_back(length_);
        length_ = 0;
        budget_ = uint16_t(max_);
    }
    length_ = uint16_t(length_ + stored_size);
    budget_ = uint16_t(budget_ - stored_size);
    return true;
}

// The last segment is pushed even when it is empty, so lengths_ has at least one entry for
// first_header and start to read.
uint16_t a_row_writer::plan_finish() {
    lengths_.push_back(length_);
    segment_ = 0;
    budget_ = lengths_[0];
    mask_ = 0x80;
    return lengths_[0];
}

a_segment_header a_row_writer::first_header() const {
    bool continued = lengths_.size() > 1;
    a_segment_header h{uint16_t(segment_stored_size(lengths_[0], continued)), uint8_t(continued ? SEG_CONTINUED : 0), 0,
                       0};
    return h;
}

void a_row_writer::start(const uint8_t *bits) {
    segment_ = 0;
    budget_ = lengths_[0];
    row_->WriteBytes(bits, bitmap_bytes_);
    // The planned length includes the bitmap: 62 less 2 leaves exactly the 60 bytes of the first
    // value, so the 50 that follows moves on where the plan did.
    budget_ = uint16_t(budget_ - bitmap_bytes_);
}

bool a_row_writer::room_for(uint32_t stored_size) {
    if (stored_size <= budget_) return true;
    if (segment_ + 1 >= lengths_.size()) {
        err_assertion(1, ROW_ERR_UNPLANNED_SEGMENT, nullptr);
        return false;
    }
    segment_++;
    uint16_t n = lengths_[segment_];
    bool continued = segment_ + 1 < lengths_.size();
    a_segment_header h{uint16_t(segment_stored_size(n, continued)), uint8_t(continued ? SEG_CONTINUED : 0), 0, 0};
    if (!row_->AddContinuation(h)) return false;
    budget_ = n;
    // A value larger than this segment's planned length means the writes differ from the plan; one
    // call advances by at most one segment.
    return stored_size <= budget_;
}

bool a_row_writer::write_fixed(const void *bytes, uint32_t n) {
    if (!room_for(n)) return false;
    row_->WriteBytes(bytes, n);
    budget_ = uint16_t(budget_ - n);
    return true;
}

bool a_row_writer::write_decimal(const uint8_t *packed) { return write_fixed(packed, uint32_t(packed[0]) + 2); }

uint32_t a_row_writer::write_variable(const uint8_t *bytes, uint32_t n, const uint8_t *reference, uint32_t ref_len) {
    bool with_reference = ref_len != 0;
    uint32_t size = row_variable_header_size(n, with_reference) + n + ref_len;
    if (n > ROW_MAX_IN_ROW || !room_for(size)) return 0;
    uint8_t head[3];
    uint32_t h = row_write_variable_header(head, n, with_reference);
    row_->WriteBytes(head, h);
    row_->WriteBytes(bytes, n);
    if (with_reference) row_->WriteBytes(reference, ref_len);
    budget_ = uint16_t(budget_ - size);
    return size;
}

bool a_row_writer::plan_string(a_blob_column *column, a_string *source) {
    BlobTable *t = blob_table_of(table_);
    if (!t) {
        err_raise(ERR_RUNTIME);
        return false;
    }
    // What stays in the row is at most one segment's worth.
    std::vector<uint8_t> bytes(max_ + 32);
    const uint32_t size = blob_store_value(blob_store_of(table_->database), t, column, source, bytes.data(),
                                           conn_current());
    if (size == 0) {
        err_raise_if_clear(ERR_RUNTIME);
        return false;
    }
    bytes.resize(size);
    // Recorded before plan_value, so that abandon can give back storage the value already has even
    // if planning its size fails.
    strings_.push_back(std::move(bytes));
    owned_.push_back(1);
    return plan_value(size);
}

int a_row_writer::plan_kept(uint32_t column, uint32_t length, a_string *value, a_blob_column *blob_column) {
    if (replaced_ == nullptr || column >= replaced_->size() || (*replaced_)[column].empty()) return 0;
    const std::vector<uint8_t> &stored = (*replaced_)[column];
    PhysString s(nullptr, nullptr, nullptr, stored.data());
    if (!s.referenced() || s.length != length || uint32_t(stored.size()) > max_) return 0;
    if (s.in_row_count) {
        std::vector<uint8_t> start(s.in_row_count);
        if (dbstr_read(value, 0, start.data(), s.in_row_count) != s.in_row_count ||
            memcmp(start.data(), s.in_row, s.in_row_count) != 0)
            return 0;
    }
    // Planned before anything is recorded: a 0 here leaves the lists unchanged, and the caller can
    // still store the value through plan_string.
    if (!plan_value(uint32_t(stored.size()))) return 0;
    strings_.push_back(stored);
    owned_.push_back(0);
    if (kept_.size() <= column) kept_.resize(column + 1, 0);
    kept_[column] = 1;
    return 1;
}

uint32_t a_row_writer::write_string() {
    if (next_string_ >= strings_.size()) {
        err_assertion(1, ROW_ERR_UNPLANNED_SEGMENT, nullptr);
        return 0;
    }
    const std::vector<uint8_t> &v = strings_[next_string_];
    if (!room_for(uint32_t(v.size()))) return 0;
    row_->WriteBytes(v.data(), uint32_t(v.size()));
    budget_ = uint16_t(budget_ - v.size());
    ++next_string_;
    return uint32_t(v.size());
}

void a_row_writer::abandon() {
    if (strings_.empty()) return;
    // The lists are emptied first, so a second call, such as the destructor's after an explicit
    // abandon, finds nothing and drops no reference twice.
    std::vector<std::vector<uint8_t>> values;
    values.swap(strings_);
    std::vector<uint8_t> owned;
    owned.swap(owned_);
    next_string_ = 0;
    std::vector<std::vector<uint8_t>> referenced;
    for (size_t i = 0; i < values.size(); i++) {
        if (i < owned.size() && !owned[i]) continue;  // still the stored row's
        PhysString s(nullptr, nullptr, nullptr, values[i].data());
        if (s.referenced()) referenced.push_back(std::move(values[i]));
    }
    blob_drop_row_references(table_, referenced);
}
