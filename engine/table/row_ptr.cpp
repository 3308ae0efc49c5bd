// Row cursor and RowPtr: latching a row's segments, walking the chain of
// segments as one byte stream and appending continuations.
#include "engine/table/row_ptr.h"

#include <string.h>

#include "engine/store/page_cache.h"
#include "utils/messages/err_assertion.h"

// Checks what the page says about the slot before handing out a pointer, and lets go of the page
// on each failing path, so a false answer leaves entry and segment null. rid is set first and
// outlives release, which is what lets RowPtr::Reopen find the segment again.
bool a_row_cursor::open(TablePages *pages, const a_row_id &id, Mode mode) {
    rid = id;
    entry = pages->Fetch(row_page_id(id), mode == READ);
    if (entry == nullptr || entry->image == nullptr) {
        if (entry) pages->Release(entry);
        entry = nullptr;
        segment = nullptr;
        err_assertion_request(ROW_ERR_NO_IMAGE, "0x%x:0x%x", unsigned(row_page_id(id)), unsigned(id.slot));
        return false;
    }
    const uint8_t *page = entry->image;
    uint32_t page_size = pages->PageSize();
    uint16_t offset = id.slot < tpage_slot_count(page) ? tpage_slot_offset(page, id.slot) : 0;
    bool present = page[TPAGE_OFF_USAGE] == TPAGE_USAGE && offset != 0 && offset >= tpage_data_start(page) &&
                   offset + SEG_HEADER <= page_size - TPAGE_OVERHEAD;
    if (present) {
        a_segment_header h = segment_read_header(page + TPAGE_HEADER + offset);
        // The header is read only once it is known to fit; then the length it claims must cover at
        // least the header itself and end before the page's overhead.
        present = h.length >= segment_header_size(h.flags) && uint32_t(offset) + h.length <= page_size - TPAGE_OVERHEAD;
    }
    if (!present) {
        pages->Release(entry);
        entry = nullptr;
        segment = nullptr;
        err_assertion_request(ROW_ERR_NOT_PRESENT, "0x%x:0x%x", unsigned(row_page_id(id)), unsigned(id.slot));
        return false;
    }
    if (mode == WRITE) pages->PrepareForChange(entry);
    segment = entry->image + TPAGE_HEADER + offset;
    return true;
}

void a_row_cursor::release(TablePages *pages) {
    if (entry) pages->Release(entry);
    entry = nullptr;
    segment = nullptr;
}

// With a reference the short form stops at 126 bytes: 127 would give 0x7F | 0x80 = 0xFF, the mark
// of the three-byte form.
uint32_t row_variable_header_size(uint32_t n, bool with_reference) {
    return n < (with_reference ? 0x7Fu : 0x80u) ? 1 : 3;
}

uint32_t row_write_variable_header(uint8_t *p, uint32_t n, bool with_reference) {
    if (row_variable_header_size(n, with_reference) == 1) {
        p[0] = uint8_t(n | (with_reference ? 0x80 : 0));
        return 1;
    }
    // n must not exceed ROW_MAX_IN_ROW, as the top bit of the second byte is the reference flag.
    // 300 bytes with a reference become 0xFF 0x81 0x2C.
    p[0] = 0xFF;
    p[1] = uint8_t((n >> 8) | (with_reference ? 0x80 : 0));
    p[2] = uint8_t(n);
    return 3;
}

namespace {
// Header size, in-row length and whether a reference follows.
uint32_t variable_parts(const uint8_t *p, uint32_t *in_row, bool *reference) {
    if (p[0] < 0x80) {
        *in_row = p[0];
        *reference = false;
        return 1;
    }
    if (p[0] != 0xFF) {
        *in_row = p[0] & 0x7Fu;
        *reference = true;
        return 1;
    }
    *in_row = uint32_t(p[1] & 0x7F) << 8 | p[2];
    *reference = (p[1] & 0x80) != 0;
    return 3;
}
}  // namespace

uint32_t row_variable_stored_size(const uint8_t *p) { return row_variable_size_within(p, UINT32_MAX); }

uint32_t row_variable_size_within(const uint8_t *p, uint32_t available) {
    if (available == 0 || (p[0] == 0xFF && available < 3)) return 0;
    uint32_t in_row;
    bool reference;
    uint32_t size = variable_parts(p, &in_row, &reference) + in_row;
    if (reference) {
        // The reference's first byte decides its size, so it must lie inside the limit before it
        // is looked at. Header 0x85 gives 1 + 5 = 6, the reference starts at p[6], and the total
        // is 19 or 23.
        if (size >= available) return 0;
        size += (p[size] & 0x40) ? ROW_REFERENCE_WIDE : ROW_REFERENCE;
    }
    return size <= available ? size : 0;
}

bool RowPtr::Open(const a_row_id &rid, a_row_cursor::Mode mode) {
    Release();
    if (!cursor_.open(pages_, rid, mode)) return false;
    data_ = cursor_.segment + segment_header_size(cursor_.segment[2]);
    offset_ = uint32_t(data_ - cursor_.segment);
    return true;
}

void RowPtr::Adopt(const a_row_cursor &cursor) {
    Release();
    cursor_ = cursor;
    data_ = cursor_.segment + segment_header_size(cursor_.segment[2]);
    offset_ = uint32_t(data_ - cursor_.segment);
}

void RowPtr::Release() {
    // A second call must not touch offset_: data_ is already null and the saved position would be
    // lost.
    if (cursor_.entry == nullptr) return;
    offset_ = uint32_t(data_ - cursor_.segment);
    cursor_.release(pages_);
    data_ = nullptr;
}

bool RowPtr::Reopen(a_row_cursor::Mode mode) {
    if (!cursor_.open(pages_, cursor_.rid, mode)) return false;
    // An offset from the segment start still fits if the page has come back at another address or
    // the segment has moved within it.
    data_ = cursor_.segment + offset_;
    return true;
}

bool RowPtr::Relatch(a_row_cursor::Mode mode) {
    Release();
    return Reopen(mode);
}

uint32_t RowPtr::DataOffset() const { return cursor_.entry ? uint32_t(data_ - cursor_.segment) : offset_; }

uint32_t RowPtr::SegmentEndOffset() const { return cursor_.entry ? tpage_get16(cursor_.segment) : 0; }

// Latches one page at a time and for READ, so a writer has to Relatch before it writes in the
// segment reached. The position must be at or past the current segment's end: past is the
// overshoot carried along, 0 when exactly at the end, and the loop goes on while the new segment
// has no data at that place.
bool RowPtr::NextSegment() {
    if (cursor_.entry == nullptr && !Reopen(a_row_cursor::READ)) return false;
    do {
        a_segment_header h = cursor_.header();
        if (!(h.flags & SEG_CONTINUED)) return false;
        uint32_t past = DataOffset() - h.length;
        // The next segment is looked for in the current one's dbspace, so a chain stays within one
        // dbspace.
        a_row_id next{h.next_page, cursor_.rid.dbspace, h.next_slot};
        Release();
        if (!cursor_.open(pages_, next, a_row_cursor::READ)) return false;
        data_ = cursor_.segment + segment_header_size(cursor_.segment[2]) + past;
    } while (DataOffset() >= tpage_get16(cursor_.segment));
    return true;
}

bool RowPtr::EnsureData() {
    if (cursor_.entry == nullptr && !Reopen(a_row_cursor::READ)) return false;
    if (DataOffset() < tpage_get16(cursor_.segment)) return true;
    return NextSegment();
}

uint8_t *RowPtr::Take(uint32_t n) {
    if (!EnsureData()) return nullptr;
    if (DataOffset() + n > tpage_get16(cursor_.segment)) return nullptr;
    uint8_t *at = data_;
    data_ += n;
    return at;
}

bool RowPtr::ReadBytes(void *out, uint32_t n) {
    const uint8_t *at = Take(n);
    if (at) memcpy(out, at, n);
    return at != nullptr;
}

bool RowPtr::SkipBytes(uint32_t n) { return Take(n) != nullptr; }

uint32_t RowPtr::VariableSize() {
    if (!EnsureData()) return 0;
    return row_variable_size_within(data_, tpage_get16(cursor_.segment) - DataOffset());
}

uint32_t RowPtr::StoredSize() { return VariableSize(); }

bool RowPtr::ReadVariable(uint8_t *out, uint32_t cap, uint32_t *in_row, uint8_t *reference, uint32_t *ref_len) {
    uint32_t size = VariableSize();
    if (size == 0) return false;
    bool has_reference;
    uint32_t head = variable_parts(data_, in_row, &has_reference);
    // *in_row reports the full in-row length even when cap cut the copy short, and data_ moves
    // past the whole value. reference needs room for ROW_REFERENCE_WIDE bytes.
    memcpy(out, data_ + head, *in_row < cap ? *in_row : cap);
    *ref_len = size - head - *in_row;
    if (reference && *ref_len) memcpy(reference, data_ + head + *in_row, *ref_len);
    data_ += size;
    return true;
}

bool RowPtr::SkipVariable() {
    uint32_t size = VariableSize();
    if (size) data_ += size;
    return size != 0;
}

void RowPtr::WriteBytes(const void *bytes, uint32_t n) {
    memcpy(data_, bytes, n);
    data_ += n;
}

bool RowPtr::AddContinuation(const a_segment_header &h) {
    a_row_id previous = cursor_.rid;
    Release();
    a_row_id added;
    // Inserted with no latch held and before the link is written, so the link names a segment that
    // already exists.
    if (!pages_->InsertSegment(h, true, &added)) return false;
    if (!cursor_.open(pages_, previous, a_row_cursor::WRITE)) return false;
    a_segment_header ph = cursor_.header();
    // The flag must have been set when the segment was written; here only its link fields are
    // filled in.
    if (!(ph.flags & SEG_CONTINUED)) {
        cursor_.release(pages_);
        err_assertion(1, ROW_ERR_CONTINUE_UNCONTINUED, nullptr);
        return false;
    }
    ph.next_page = added.page_index & ROW_PAGE_INDEX_MASK;
    ph.next_slot = added.slot;
    segment_write_header(cursor_.segment, ph);
    cursor_.release(pages_);
    if (!cursor_.open(pages_, added, a_row_cursor::WRITE)) return false;
    data_ = cursor_.segment + segment_header_size(cursor_.segment[2]);
    return true;
}
