// The row cursor (one latched segment of a row) and RowPtr, the reader and
// writer position inside a stored row's body. The body is the data bytes of
// the row's segments in chain order: the null bitmap (one bit per nullable
// column, most significant first, 1 = has a value), then the values in
// column order, a NULL taking no bytes. A value never straddles segments.
// Variable values carry a length header: h < 0x80 (h in-row bytes);
// 0x80..0xFE ((h & 0x7F) in-row bytes, then a long-value reference); 0xFF b1
// b2 (((b1 & 0x7F) << 8 | b2) in-row bytes, a reference when b1 & 0x80). A
// reference is 13 bytes, 17 when its first byte has bit 0x40.
//
// A cursor holds at most one page latch. While the page is released the
// data pointer is kept as an offset from the segment start and turned back
// into a pointer when the page is latched again.
// A row id that names no segment (not a table page, slot beyond the count,
// free slot, or a segment that would run past the page) fails the request
// with internal error 201501 and the open answers false; the server goes on.
#pragma once

#include <stdint.h>

#include "engine/table/row_id.h"
#include "engine/table/table_page.h"
#include "engine/table/table_pages.h"

class TableDef;

enum : uint32_t {
    ROW_ERR_NO_IMAGE = 201500,
    ROW_ERR_NOT_PRESENT = 201501,
    ROW_ERR_SEGMENT_TOO_LARGE = 200605,
    ROW_ERR_CONTINUE_UNCONTINUED = 200607,
    ROW_ERR_UNPLANNED_SEGMENT = 201200,
};

enum : uint32_t { ROW_REFERENCE = 13, ROW_REFERENCE_WIDE = 17, ROW_MAX_IN_ROW = 32767 };

struct a_row_cursor {
    a_row_id rid{0, 0, ROW_NO_SLOT};
    CacheInfo *entry = nullptr;  // held page, or none
    uint8_t *segment = nullptr;  // the segment header inside the image

    enum Mode { READ, WRITE, EXCLUSIVE };
    // Latches the page of rid and points at the segment; false (request
    // error 201501 raised, nothing held) when rid names no segment.
    bool open(TablePages *pages, const a_row_id &rid, Mode mode);
    void release(TablePages *pages);
    a_segment_header header() const { return segment_read_header(segment); }
};

// Stored size of the variable value whose header starts at p.
uint32_t row_variable_stored_size(const uint8_t *p);
// The same when the value lies within the available bytes, else 0 (a
// header that would run past its segment).
uint32_t row_variable_size_within(const uint8_t *p, uint32_t available);
// Writes the length header of a variable value of n in-row bytes, followed by
// a reference when with_reference; answers its size (1 or 3).
uint32_t row_write_variable_header(uint8_t *p, uint32_t n, bool with_reference);
// The header size a variable value of n in-row bytes needs.
uint32_t row_variable_header_size(uint32_t n, bool with_reference);

class IDBFieldHandle {
public:
    virtual ~IDBFieldHandle() = default;
    // Stored size of the variable value under the data pointer (0: none
    // there).
    virtual uint32_t StoredSize() = 0;
};

class RowPtr : public IDBFieldHandle {
public:
    RowPtr(TableDef *table, TablePages *pages) : table_(table), pages_(pages) {}
    ~RowPtr() override { Release(); }
    RowPtr(const RowPtr &) = delete;
    RowPtr &operator=(const RowPtr &) = delete;

    // Opens the row's first segment; the data pointer is at its first data
    // byte.
    bool Open(const a_row_id &rid, a_row_cursor::Mode mode);
    // Takes over a cursor latched for write on a row's segment (its page
    // stays latched); the data pointer is at the segment's first data byte.
    void Adopt(const a_row_cursor &cursor);
    // Releases the page, keeping the position.
    void Release();
    // Latches the current segment again (shared or for write).
    bool Relatch(a_row_cursor::Mode mode);
    // Moves into the next segment of the chain, skipping empty ones; false
    // at the chain's end or on a bad continuation.
    bool NextSegment();
    // Moves to the next segment first when at the end of this one.
    bool EnsureData();
    // Appends a new segment (header h, placed in the extension set) after
    // the current one, which must carry SEG_CONTINUED; the data pointer is at
    // the new segment's first data byte, its page latched for write.
    bool AddContinuation(const a_segment_header &h);

    // Readers: false at the row's end or when the bytes are not there.
    bool ReadBytes(void *out, uint32_t n);
    bool SkipBytes(uint32_t n);
    // A variable value: its in-row bytes (copied up to cap) and reference.
    bool ReadVariable(uint8_t *out, uint32_t cap, uint32_t *in_row, uint8_t *reference, uint32_t *ref_len);
    bool SkipVariable();
    uint32_t StoredSize() override;

    // Writer: copies n bytes at the data pointer (the page is held for write
    // and the segment has room).
    void WriteBytes(const void *bytes, uint32_t n);

    uint8_t *data() const { return data_; }
    uint32_t SegmentEndOffset() const;  // data length end, from segment start
    uint32_t DataOffset() const;
    const a_row_cursor &cursor() const { return cursor_; }
    TableDef *table() const { return table_; }
    TablePages *pages() const { return pages_; }

private:
    bool Reopen(a_row_cursor::Mode mode);
    // n bytes at the data pointer, stepped past; none when not there.
    uint8_t *Take(uint32_t n);
    uint32_t VariableSize();
    TableDef *table_;
    TablePages *pages_;
    uint8_t *data_ = nullptr;  // valid while a page is held
    uint32_t offset_ = 0;      // data position from the segment start while released
    a_row_cursor cursor_;
};
