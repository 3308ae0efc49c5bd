// Input streams over stored long values. BlobIStreamBase walks a value's
// chain of segments and exposes each segment's data bytes in place, inside
// the latched page image, as the stream window (no copy); it holds at most
// one page latch, the current segment's, and asks the cache to read ahead
// the page after the next segment. The window never shows a byte beyond
// the value's length (the string's length). While it holds a latch the
// stream's yield action is on its connection's list.
#pragma once

#include <stdint.h>

#include "engine/table/row_ptr.h"
#include "engine/values/value_string.h"

class BlobTable;
class BlobString;
class PhysString;

class BlobIStreamBase : public IDbIStream {
public:
    explicit BlobIStreamBase(BlobTable *t) : table_(t) {}
    ~BlobIStreamBase() override;
    // Positions at the first data byte of a segment that begins at
    // value_offset; false (the stream ends) when it cannot be read.
    bool seek_segment(const a_row_id &rid, uint32_t value_offset);
    void Fill() override;
    bool has_pinned_page() override { return seg_.entry != nullptr; }
    void unpin_page() override;
    // A worker that steps aside makes the stream let go of its page and
    // latch it again afterwards (the window follows the page image).
    uint8_t *release_for_yield(a_yield_page_record *rec) override;
    void reacquire_after_yield(const a_yield_page_record *rec, uint8_t *saved_end) override;
    // Where the window is: the value offset of the current segment's first
    // data byte, and that segment.
    uint32_t segment_offset() const { return seg_offset_; }
    a_row_id segment() const { return seg_.rid; }

protected:
    void expose();
    void advance();
    // Moves to the next segment; false when it cannot be read.
    bool step_to(const a_row_id &next);
    // Asks the cache for the page of the segment after the current one.
    void read_ahead(uint32_t page_index);
    // Positions at the value's first segment and passes n bytes (the ones
    // the window showed from memory before).
    void pass_from_start(const a_row_id &first, uint32_t n);
    BlobTable *table_;
    uint32_t seg_offset_ = 0;
    uint32_t seg_data_ = 0;
    uint32_t ahead_to_ = 0;  // the last page index a group read asked for
    a_row_cursor seg_;
};

// Reads a BlobString: its in-memory prefix first, or the entry's cached
// copy, else the stored chain (through the piece index for far offsets,
// from where the string's last stream stopped for near ones).
class BlobIStreamForBlobString final : public BlobIStreamBase {
public:
    BlobIStreamForBlobString(BlobString *s, uint32_t offset, Connection *c);
    // A stream at a segment of the value (used by the decompressing stream).
    BlobIStreamForBlobString(BlobString *s, const a_row_id &segment, uint32_t value_offset, Connection *c);
    ~BlobIStreamForBlobString() override;
    void Fill() override;
    bool has_position_index(const UTCollationImplementationBase *c) override;
    int seek_char(uint32_t position, const UTCollationImplementationBase *c) override;

private:
    bool seek_through_pieces(uint32_t position, const UTCollationImplementationBase *c, bool byte_mode);
    void remember();
    // A single-segment value: count this stream among its entry's readers
    // (false: the value is cached meanwhile, and the window moved to the
    // copy at value offset `at`).
    bool share_segment(uint32_t at);
    uint8_t mode_ = 0;     // 1: the window is the prefix; 2: the cached copy
    bool sharing_ = false;  // counted among the entry's readers
};

// Reads a value inside a latched row: its in-row bytes, then the chain.
class BlobIStreamForPhysString final : public BlobIStreamBase {
public:
    BlobIStreamForPhysString(PhysString *s, uint32_t offset, Connection *c);
    void Fill() override;

private:
    uint8_t mode_ = 0;  // 1: the window is the in-row bytes
};
