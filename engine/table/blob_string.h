// Column values of string, binary and bit-string columns and the strings
// that read them. A value is stored in its row as a length header, an
// in-row prefix and, when the row does not keep it whole, a long-value
// reference, 13 bytes (17 for a compressed value), little-endian:
//   0  flags: 0x80 stored separately (own pages, value header), 0x40
//      compressed; 1 u32 stored length; 5 u32 page index (top 4 bits add
//      to the dbspace); 9 u16 dbspace (low 4 bits); 11 u16 slot (for a
//      value stored separately the header's slot plus one); 13 u32 the
//      length before compression (compressed only).
// The long value holds the whole value from its first byte.
//
// PhysString reads a value inside a latched row image (no copy, valid
// while the page is latched); BlobString is a heap string naming a stored
// value by its entry and surviving the row's page; BlobStringSpecial is a
// BlobString over a compressed value, read through decompression.
#pragma once

#include <stdint.h>

#include "engine/table/blob_entry.h"
#include "engine/table/blob_layout.h"
#include "engine/values/value_string.h"

class BlobTable;
class a_validate_report;

enum : uint8_t { BLOBREF_SEPARATE = 0x80, BLOBREF_COMPRESSED = 0x40 };
enum : uint16_t { DBSTR_FROM_ROW = 0x80 };
enum : uint16_t { HEAP_TAG_BLOB_STRING = 221 };
// Findings of a stored value's check: a page of its page map is free in
// the allocation map; a segment of its chain lies on a page its map does
// not hold.
enum : uint32_t { BLOB_MSG_PAGE_FREE = 17160, BLOB_MSG_PAGE_NOT_IN_MAP = 17161 };

struct a_blob_reference {
    uint8_t flags = 0;
    uint32_t stored = 0;
    a_row_id rid{0, 0, ROW_NO_SLOT};
    uint32_t full = 0;  // compressed only
};
void blob_reference_read(const uint8_t *p, a_blob_reference *out);
// Answers the bytes written (13 or 17).
uint32_t blob_reference_write(uint8_t *p, const a_blob_reference &r);

// Effective inline sizes, worked out once and kept in the column (M: the
// largest segment).
void blob_column_inline_sizes(a_blob_column *c);
uint32_t blob_inline_length(a_blob_column *c, uint32_t length, uint32_t m);
uint32_t blob_stored_size(uint32_t prefix, uint32_t length, a_blob_column *c);
bool blob_needs_reference(a_blob_column *c, uint32_t m);
// Whether a value of this length is kept compressed.
bool blob_compresses(a_blob_column *c, uint32_t length);

class BlobString : public DbHeavyString {
public:
    // A heap string over a stored value; takes the caller's reference on e.
    static BlobString *make(const void *owner, a_blob_store *store, a_blob_entry *e, uint32_t length,
                            const uint8_t *prefix, uint32_t prefix_length);
    ~BlobString() override;
    a_string *clone_to_heap(const void *owner, bool force) override;
    a_string *prefix(uint32_t n) override;
    void unpin() override;
    const uint8_t *contiguous_data(uint32_t *count) override;
    const uint8_t *contiguous_data_min(uint32_t n) override;
    uint8_t *data_ptr() override;
    const char *c_str_min(uint32_t n) override;
    IDbIStream *open_istream(void *buffer, uint32_t offset, void *connection) override;
    uint8_t first_byte() override;
    uint32_t char_length(const UTCollationImplementationBase *c) override;
    void *position_index(const UTCollationImplementationBase *c) override;
    bool validate() override { return validate_to(nullptr, ""); }
    // The check of the value's pages, each finding reported to r (when
    // given) with the name of the value's table.
    bool validate_to(a_validate_report *r, const char *table_name);

    // The stored value's first data segment and whether it has its own pages.
    a_row_id first_segment() const { return entry->rid; }
    bool separate() const { return !(entry->flags & BLOBENT_SINGLE); }
    // The value header (stored separately only): false when unreadable.
    bool read_header(uint8_t *out);

    a_blob_store *store;
    a_blob_entry *entry;
    uint8_t *prefix_bytes = nullptr;
    uint32_t prefix_length = 0;
    // Where the last stream over this string stopped.
    uint32_t read_offset = 0;
    a_row_id read_segment{0, 0, ROW_NO_SLOT};

protected:
    BlobString(a_blob_store *s, a_blob_entry *e, uint32_t length);
};

class BlobStringSpecial final : public BlobString {
public:
    static BlobStringSpecial *make(const void *owner, a_blob_store *store, a_blob_entry *e, uint32_t length,
                                   uint32_t stored_length);
    a_string *clone_to_heap(const void *owner, bool force) override;
    a_string *prefix(uint32_t n) override;
    // The stored bytes (and the entry's cached copy of them) are compressed,
    // so none of them is ever handed out as the value's bytes: readers get
    // the value through the decompressing stream.
    const uint8_t *contiguous_data(uint32_t *count) override {
        *count = 0;
        return nullptr;
    }
    const uint8_t *contiguous_data_min(uint32_t) override { return nullptr; }
    uint8_t *data_ptr() override { return nullptr; }
    const char *c_str_min(uint32_t) override { return nullptr; }
    IDbIStream *open_istream(void *buffer, uint32_t offset, void *connection) override;
    uint8_t first_byte() override;
    uint32_t *compressed_size_ptr() override { return &stored_length; }
    uint32_t stored_length;

private:
    BlobStringSpecial(a_blob_store *s, a_blob_entry *e, uint32_t length, uint32_t stored);
};

// A value inside a row image the caller holds latched.
class PhysString final : public a_string {
public:
    PhysString(a_blob_store *store, BlobTable *table, a_blob_column *column, const uint8_t *value);
    a_string *clone_to_heap(const void *owner, bool force) override;
    void unpin() override;
    const uint8_t *contiguous_data(uint32_t *count) override;
    const uint8_t *contiguous_data_min(uint32_t n) override;
    uint8_t *data_ptr() override { return const_cast<uint8_t *>(in_row); }
    IDbIStream *open_istream(void *buffer, uint32_t offset, void *connection) override;
    uint8_t first_byte() override;

    bool referenced() const { return has_reference; }
    // The table that owns the stored value (a work table's rows name the
    // values of the tables they were copied from).
    uint32_t value_table_id();

    a_blob_store *store;
    BlobTable *table;
    a_blob_column *column;
    const uint8_t *in_row;
    uint32_t in_row_count;
    bool has_reference;
    a_blob_reference reference;
};

// Stores a string into a row column at dest (room for the stored size):
// the header, the prefix and, when referenced, the reference, sharing the
// stored value of a row string of the same table (stored count raised) or
// writing a new long value. Answers the stored size, 0 on failure (raised).
uint32_t blob_store_value(a_blob_store *store, BlobTable *table, a_blob_column *column, a_string *source,
                          uint8_t *dest, Connection *c);
