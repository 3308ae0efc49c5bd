// Where the bytes of a long value lie. A value of at most M bytes (the
// largest segment) is a chain of row segments in the table's extension
// arena, shared with other rows. A longer one fills pages of its own: a
// header segment (flag 0x10) holding the value header, then data segments
// packed page after page, each continuing in the next slot of its page and
// the last in slot 0 of the next page. A compressed value is gathered first
// (up to one page) and then stored in whichever of the two forms fits.
//
// Value header (values on their own pages), 7 bytes or 55 with a piece
// index: byte 0 flags (bit 7 the index root is a leaf, bit 6 the index
// counts characters, bit 5 index present, bits 0-1 root entries with 0
// meaning 4); u16 at 1 the stored reference count (1 when written, 0xFFFF
// never changes); u32 at 3 the index of the first raw page (usage 20) of
// the value's page bitmap, 0 for none; 48 bytes at 7 the index root.
//
// A value on its own pages is named by its header's page and the header
// slot plus one (where its first data segment is when it follows on the
// same page); readers open the slot before to reach the header.
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/store/page_allocator.h"
#include "engine/table/row_id.h"

class BlobTable;
class IDbIStream;
class UTCollationImplementationBase;
class a_page_bit_map;
class DbChunkCompressionStream;

enum : uint32_t {
    BLOBHDR_SHORT = 7,
    BLOBHDR_LONG = 55,
    BLOBHDR_OFF_REFS = 1,
    BLOBHDR_OFF_BITMAP = 3,
    BLOB_PAGE_RESERVE = 11,  // a 9-byte segment header and a 2-byte slot
    BLOB_PAGE_MIN_ROOM = 100,
    BLOB_BATCH_MAX = 64,
    BLOB_REFS_PINNED = 0xFFFF,
    // Internal errors of long values (raised for the request).
    BLOB_ERR_SHORT_VALUE = 202002,
    BLOB_ERR_NO_TABLE = 202001,
    BLOB_ERR_BAD_CONTINUATION = 202000,
};
enum : uint8_t { BLOBHDR_LEAF_ROOT = 0x80, BLOBHDR_CHARS = 0x40, BLOBHDR_PIECES = 0x20 };

// What the long-value code needs of a column definition.
struct a_blob_column {
    bool compressed = false;   // flags B 0x20
    bool piece_index = false;  // flags C 0x02: a long-value index
    bool is_char = false;      // CHAR or NCHAR storage class
    bool catalog_table = false;
    // Character columns: the collation (a multibyte one makes piece
    // indexes count characters).
    const UTCollationImplementationBase *collation = nullptr;
    int32_t inline_max = -2, inline_long = -2;  // -2: not given
    uint32_t max_length = 0x7FFFFFFF;
    // Worked out on first use (blob_column_inline_sizes).
    bool sizes_known = false;
    uint32_t effective_inline_max = 0, effective_inline_long = 0;
};

// Batches of table pages (usage 4, extension arena) for one value: batch
// size = bytes still expected / page size + 1, at most 64. Pages handed out
// are recorded in the value's bitmap when it has one; pages of a batch
// never handed out go back to the file at destruction. A page handed out
// is the value's alone: it is marked full (class 4) in the file's free map,
// so the extension arena's free-space search never offers its room to a
// row segment or a short value (freeing the value gives all its pages back
// to the file at once, whatever else lay on them).
class BlobPageAllocator : public PageAllocator {
public:
    BlobPageAllocator(BlobTable *table, uint32_t bytes, a_page_bit_map *bitmap);
    ~BlobPageAllocator() override;
    // Latched exclusive and formatted as an empty extension table page;
    // null when the file cannot grow.
    CacheInfo *NewPage(uint8_t usage) override;
    void ReleasePage(CacheInfo *entry) override;
    const std::vector<uint32_t> &handed_out() const { return handed_; }

private:
    bool refill();
    BlobTable *table_;
    uint32_t expected_;
    a_page_bit_map *bitmap_;
    uint32_t count_ = 0, next_ = 0;
    uint32_t batch_[BLOB_BATCH_MAX];
    std::vector<uint32_t> handed_;
};

// Single pages of any usage from the table's extension arena (raw pages of
// a bitmap, piece-index nodes).
class TableExtPageAllocator : public PageAllocator {
public:
    TableExtPageAllocator(BlobTable *table, a_page_bit_map *bitmap) : table_(table), bitmap_(bitmap) {}
    // Pages handed out from now on are not recorded (the bitmap is being
    // written into them).
    void StopRecording() { bitmap_ = nullptr; }
    CacheInfo *NewPage(uint8_t usage) override;
    void ReleasePage(CacheInfo *entry) override;
    const std::vector<uint32_t> &handed_out() const { return handed_; }

private:
    BlobTable *table_;
    a_page_bit_map *bitmap_;
    std::vector<uint32_t> handed_;
};

// Writes a long value of table t from `in`: `length` bytes, or for a
// compressed column the output of the compressing stream `in` over a
// source of `length` bytes. *rid receives the value's name; *separate
// whether it has pages of its own; *stored the bytes stored. A stream that
// ends short or fails (a compression error) writes nothing: what was
// written is freed, the error is raised for the request and the answer is
// false.
bool blob_write_value(BlobTable *t, a_blob_column *column, IDbIStream *in, uint32_t length, bool compressed,
                      a_row_id *rid, bool *separate, uint32_t *stored);

// The header segment of a value named by rid (slot - 1).
inline a_row_id blob_header_row_id(const a_row_id &rid) {
    return a_row_id{rid.page_index, rid.dbspace, uint16_t(rid.slot - 1)};
}
// Header bytes of a value stored separately into out (55 bytes; fewer
// valid when the header is short); false when the segment is not a header.
bool blob_read_header(BlobTable *t, const a_row_id &rid, uint8_t *out, uint32_t *length);
// The value's page bitmap read from its raw pages (none when the header
// names none); the caller deletes it.
a_page_bit_map *blob_load_bitmap(BlobTable *t, uint32_t first_raw_page);
// The raw pages of the chain from first, in order.
std::vector<uint32_t> blob_raw_chain(BlobTable *t, uint32_t first_raw_page);
