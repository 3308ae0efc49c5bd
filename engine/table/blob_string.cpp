/*
 * Keeps long values partly in the row and partly in stored segments, and presents both as strings.
 * blob_store_value splits a value by the column's inline sizes, writes the in-row bytes and then a
 * reference, either to a stored value it can share or to a chain it writes. PhysString decodes
 * that same layout in place and, when cloned, becomes a BlobString, or a BlobStringSpecial if the
 * value is compressed. Each of these holds one reference on a shared entry, raised under the
 * entry's bucket lock and given back in the destructor. Readers try the bytes already in memory
 * first and otherwise open a stream.
 */
#include "engine/table/blob_string.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "engine/request/request_error.h"
#include "engine/store/cache_io.h"
#include "engine/store/db_page.h"
#include "engine/store/heap.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/database_file.h"
#include "engine/table/blob_compression.h"
#include "engine/table/blob_ref_index.h"
#include "engine/table/blob_release.h"
#include "engine/table/blob_stream.h"
#include "engine/table/blob_table.h"
#include "engine/table/table_validate.h"
#include "engine/table/table_pages.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/db_stream.h"
#include "utils/containers/mem_alloc.h"
#include "engine/store/page_cache.h"
#include "utils/etc/collation.h"
#include "utils/messages/err_assertion.h"

namespace {
// The first byte of a string read through its stream.
uint8_t first_byte_read(a_string *s) {
    // The stream is built inside st, so it is ended by an explicit destructor call and never
    // deleted. If it cannot be opened or yields nothing, the result stays 0.
    a_dbstr_stream_storage st;
    IDbIStream *in = s->open_istream(&st, 0, nullptr);
    uint8_t b = 0;
    if (in) {
        in->Read(&b, 1);
        in->~IDbIStream();
    }
    return b;
}
}  // namespace

// ---- references and inline sizes -------------------------------------------

void blob_reference_read(const uint8_t *p, a_blob_reference *out) {
    out->flags = p[0];
    out->stored = page_get32(p, 1);
    const uint32_t word = page_get32(p, 5);
    const uint16_t space = page_get16(p, 9);
    // The dbspace is the low four bits of the space word ORed with the top four bits of the page
    // word. blob_reference_write stores index and dbspace unpacked, so the round trip needs a page
    // index with its top four bits clear and a dbspace below 16.
    out->rid = a_row_id{word & ROW_PAGE_INDEX_MASK, uint16_t((space & 0x0F) | (word >> 28)), page_get16(p, 11)};
    // An uncompressed reference ends after 13 bytes, so the full length may be read only when the
    // flag is set.
    out->full = (p[0] & BLOBREF_COMPRESSED) ? page_get32(p, 13) : 0;
}

uint32_t blob_reference_write(uint8_t *p, const a_blob_reference &r) {
    // 1 flag byte, 4 of stored length, 4 of page index, 2 of dbspace and 2 of slot make 13; a
    // compressed value adds 4 for its full length.
    const uint32_t n = (r.flags & BLOBREF_COMPRESSED) ? 17 : 13;
    memset(p, 0, n);
    p[0] = r.flags;
    page_put32(p, 1, r.stored);
    page_put32(p, 5, r.rid.page_index);
    page_put16(p, 9, r.rid.dbspace);
    page_put16(p, 11, r.rid.slot);
    if (n == 17) page_put32(p, 13, r.full);
    return n;
}

// Negative settings mean "not given". A character column with neither setting gets 256 and 8: a
// value of up to 256 bytes is wanted whole in the row, a longer one leaves 8 bytes there. The
// result is kept in the column, so later changes to the settings have no effect while sizes_known
// is set.
void blob_column_inline_sizes(a_blob_column *c) {
    if (c->sizes_known) return;
    const uint32_t dflt_max = c->is_char ? 256 : (c->catalog_table ? 0 : 256);
    const uint32_t dflt_long = c->is_char ? 8 : 0;
    uint32_t max = c->inline_max >= 0 ? uint32_t(c->inline_max) : dflt_max;
    // When only inline_long is given it can raise the maximum: with inline_long 300 the default
    // 256 becomes 300, so a 280-byte value is not cut although longer ones keep 300 bytes.
    if (c->inline_max < 0 && c->inline_long >= 0 && uint32_t(c->inline_long) > max) max = uint32_t(c->inline_long);
    max = std::min(max, c->max_length);
    uint32_t lng;
    if (c->inline_long >= 0)
        lng = uint32_t(c->inline_long);
    else
        lng = c->inline_max >= 0 ? std::min(dflt_long, max) : dflt_long;
    lng = std::min(lng, c->max_length);
    c->effective_inline_max = max;
    c->effective_inline_long = lng;
    c->sizes_known = true;
}

bool blob_compresses(a_blob_column *c, uint32_t length) {
    blob_column_inline_sizes(c);
    return c->compressed && length > c->effective_inline_max;
}

// Gives the number of value bytes kept in the row; a result below length means a reference follows
// them. A compressed value keeps none, as its bytes exist only in compressed form in the chain. m
// must have room for the length header and a reference.
uint32_t blob_inline_length(a_blob_column *c, uint32_t length, uint32_t m) {
    blob_column_inline_sizes(c);
    if (blob_compresses(c, length)) return 0;
    const uint32_t want = length <= c->effective_inline_max ? length : c->effective_inline_long;
    uint32_t room = m - (want < 128 ? 1 : 3);
    // Room for the reference is taken off in two cases: the wanted bytes do not fit, or the column
    // wants only a prefix. With defaults, a 200-byte character value that fits m skips this and
    // stays whole.
    if (want > room || want < length) room -= ROW_REFERENCE;
    return std::min(want, room);
}

uint32_t blob_stored_size(uint32_t prefix, uint32_t length, a_blob_column *c) {
    if (prefix >= length) return prefix + (length < 128 ? 1 : 3);
    // The limit is 127 here and 128 for a whole value because the one-byte form marks a reference
    // with 0x80, and 0x80 | 127 would be 0xFF, the mark of the three-byte form. blob_store_value
    // must choose the header by the same rule.
    const uint32_t header = length < 127 ? 1 : 3;
    return prefix + header + (blob_compresses(c, length) ? ROW_REFERENCE_WIDE : ROW_REFERENCE);
}

bool blob_needs_reference(a_blob_column *c, uint32_t m) {
    return blob_inline_length(c, c->max_length, m) < c->max_length;
}

// ---- BlobString ------------------------------------------------------------

BlobString::BlobString(a_blob_store *s, a_blob_entry *e, uint32_t n) : store(s), entry(e) {
    length = n;
    // blob_store_value tests DBSTR_FROM_ROW before it casts a source to BlobString, so the flag
    // promises that class.
    flags = uint16_t(DBSTR_HEAVY | DBSTR_INDEXABLE | DBSTR_USE_INDEX | DBSTR_FROM_ROW);
}

// Takes over one entry reference that the caller already holds; the destructor gives it back. A
// caller that passes on its own entry must therefore raise the count first, as clone_to_heap and
// prefix do.
BlobString *BlobString::make(const void *owner, a_blob_store *store, a_blob_entry *e, uint32_t length,
                             const uint8_t *prefix, uint32_t prefix_length) {
    void *p = heap_new(owner, HEAP_TAG_BLOB_STRING, sizeof(BlobString));
    BlobString *s = ::new (p) BlobString(store, e, length);
    if (prefix_length > store->prefix_limit()) prefix_length = store->prefix_limit();
    if (prefix_length > length) prefix_length = length;
    if (prefix_length) {
        // The prefix comes from new[] and not from the owner's heap, so the destructor has to run
        // to free it. The extra zero byte lets c_str_min hand the prefix out as a C string.
        s->prefix_bytes = new uint8_t[prefix_length + 1];
        memcpy(s->prefix_bytes, prefix, prefix_length);
        s->prefix_bytes[prefix_length] = 0;
        s->prefix_length = prefix_length;
    }
    return s;
}

BlobString::~BlobString() {
    delete[] prefix_bytes;
    if (entry) blob_entry_release(store, entry, 1);
}

bool BlobString::read_header(uint8_t *out) {
    if (!separate()) return false;
    uint32_t n = 0;
    return blob_read_header(entry->table, entry->rid, out, &n);
}

a_string *BlobString::clone_to_heap(const void *owner, bool force) {
    if (!separate()) {
        // A single-segment value is copied whole.
        a_string *t = dbstr_copy_to_temp(owner, this);
        return t;
    }
    if (!force && dbstr_may_share(this, owner)) return dbstr_ref(this);
    // The count goes up before the new string exists, because that string's destructor will lower
    // it. Entries are shared between strings, hence the lock.
    tsk_lock(&entry->bucket->lock);
    entry->references++;
    tsk_unlock(&entry->bucket->lock);
    return make(owner, store, entry, length, prefix_bytes, prefix_length);
}

// For a string of 1000 bytes with 8 in memory, prefix(5) copies 5 bytes without touching the
// entry, prefix(2000) returns this string with one more reference, and prefix(100) makes a string
// of length 100 over the same stored value.
a_string *BlobString::prefix(uint32_t n) {
    if (n <= prefix_length) return dbstr_new_temp_from_bytes(prefix_bytes, n, nullptr);
    if (n >= length) return dbstr_ref(this);
    tsk_lock(&entry->bucket->lock);
    entry->references++;
    tsk_unlock(&entry->bucket->lock);
    return make(nullptr, store, entry, n, prefix_bytes, prefix_length);
}

void BlobString::unpin() { blob_entry_drop_stored(store, entry); }

// The count may be less than length: a string with a memory prefix that is not cached yields just
// that prefix. Callers have to compare the two and read the rest through a stream, which is also
// the way when null is returned.
const uint8_t *BlobString::contiguous_data(uint32_t *count) {
    if (entry->flags & BLOBENT_CACHED) {
        *count = length;
        return entry->data;
    }
    if (prefix_length) {
        *count = prefix_length;
        return prefix_bytes;
    }
    // Only a single-segment value is brought into memory here; a separate one is left to the
    // streams.
    if (!separate() && store->cache_value(entry, length)) {
        *count = length;
        return entry->data;
    }
    *count = 0;
    return nullptr;
}

// All or nothing: either at least n bytes are in memory, or can be brought there from a single
// segment, or the result is null.
const uint8_t *BlobString::contiguous_data_min(uint32_t n) {
    if (prefix_length >= n) return prefix_bytes;
    if (!separate() && length >= n && store->cache_value(entry, length)) return entry->data;
    return nullptr;
}

uint8_t *BlobString::data_ptr() {
    if (entry->flags & BLOBENT_CACHED) return entry->data;
    return prefix_length ? prefix_bytes : nullptr;
}

const char *BlobString::c_str_min(uint32_t n) {
    if (prefix_length >= n) return reinterpret_cast<const char *>(prefix_bytes);
    return reinterpret_cast<const char *>(contiguous_data_min(n));
}

// The stream is constructed in the caller's buffer, which must be large enough and must outlive
// it; the caller ends it with a destructor call.
IDbIStream *BlobString::open_istream(void *buffer, uint32_t offset, void *connection) {
    if (!buffer) return nullptr;
    return ::new (buffer) BlobIStreamForBlobString(this, offset, dbstr_stream_connection(connection));
}

uint8_t BlobString::first_byte() {
    if (length == 0) return 0;
    if (prefix_length) return prefix_bytes[0];
    return first_byte_read(this);
}

uint32_t BlobString::char_length(const UTCollationImplementationBase *c) { return dbstr_count_chars(this, c, nullptr); }

// The returned entry serves as the index handle. The kind is 0 for no piece index, 1 for one that
// counts bytes only, and 2 for one that also counts characters.
void *BlobString::position_index(const UTCollationImplementationBase *c) {
    if (!separate()) return nullptr;
    if (entry->flags & BLOBENT_LOOK_FOR_INDEX) {
        uint8_t header[BLOBHDR_LONG];
        uint8_t kind = 0;
        // The header is read before the lock is taken, so the bucket is not held during page
        // access. If it cannot be read the kind stays 0, and as the flag is cleared below, later
        // calls do not look again.
        if (read_header(header) && (header[0] & BLOBHDR_PIECES)) kind = (header[0] & BLOBHDR_CHARS) ? 2 : 1;
        tsk_lock(&entry->bucket->lock);
        entry->index_kind = kind;
        entry->flags &= uint8_t(~BLOBENT_LOOK_FOR_INDEX);
        tsk_unlock(&entry->bucket->lock);
    }
    if (entry->index_kind == 0) return nullptr;
    const bool chars = c && c->multibyte;
    // Character positions need kind 2 and, if the entry has a collation, the same charset, since
    // characters were counted by it. For a single-byte or null collation a position is a byte
    // offset and either kind will do.
    if (chars && (entry->index_kind != 2 || (entry->collation && entry->collation->charset != c->charset)))
        return nullptr;
    return entry;
}

// Checks in two steps: first that no page in the value's page map is marked free, then that each
// segment of the chain lies on a page of that map. Without a header or map only the walk along the
// chain remains. A null report gives the verdict without messages.
bool BlobString::validate_to(a_validate_report *r, const char *table_name) {
    BlobTable *t = entry->table;
    auto report = [&](uint32_t number, uint32_t page, const char *what) {
        if (!r) return;
        char text[256];
        snprintf(text, sizeof text, "Page %u of a long value of table %s (id %u) %s", unsigned(page), table_name,
                 unsigned(t->TableId()), what);
        r->Message(number, text);
    };
    uint8_t header[BLOBHDR_LONG];
    std::unique_ptr<a_page_bit_map> bm;
    if (read_header(header)) {
        bm.reset(blob_load_bitmap(t, page_get32(header, BLOBHDR_OFF_BITMAP)));
        if (bm) {
            for (a_page_number pn = bm->FindNext(0); pn != 0; pn = bm->FindNext(pn)) {
                if (t->File()->IsPageFree(pn)) {
                    report(BLOB_MSG_PAGE_FREE, page_number_index(pn), "is free");
                    return false;
                }
            }
        }
    }
    a_row_id at = entry->rid;
    // The bound of 16,777,216 steps keeps links that form a loop from holding the walk forever.
    for (uint32_t guard = 0; guard < (1u << 24); ++guard) {
        a_row_cursor c;
        if (!c.open(t->Pages(), at, a_row_cursor::READ)) return false;
        // The header is copied out so that the page can be let go before the next one is opened;
        // the walk holds one page at a time.
        const a_segment_header h = c.header();
        c.release(t->Pages());
        if (bm && !bm->Test(row_page_id(at))) {
            report(BLOB_MSG_PAGE_NOT_IN_MAP, at.page_index, "is not in the value's page map");
            return false;
        }
        if (!(h.flags & SEG_CONTINUED)) break;
        // A new page is read ahead while this one is checked.
        if (h.next_page != at.page_index) cache_prefetch_page(page_number_make(at.dbspace, h.next_page), t->Database(), 0);
        at = a_row_id{h.next_page, at.dbspace, h.next_slot};
    }
    return true;
}

// ---- BlobStringSpecial -----------------------------------------------------

BlobStringSpecial::BlobStringSpecial(a_blob_store *s, a_blob_entry *e, uint32_t n, uint32_t stored)
    : BlobString(s, e, n), stored_length(stored) {
    // The flag tells blob_store_value that it may cast to this class for stored_length. length
    // counts uncompressed bytes, stored_length those in the chain.
    flags |= DBSTR_COMPRESSED;
}

BlobStringSpecial *BlobStringSpecial::make(const void *owner, a_blob_store *store, a_blob_entry *e,
                                           uint32_t length, uint32_t stored_length) {
    void *p = heap_new(owner, HEAP_TAG_BLOB_STRING, sizeof(BlobStringSpecial));
    return ::new (p) BlobStringSpecial(store, e, length, stored_length);
}

a_string *BlobStringSpecial::clone_to_heap(const void *owner, bool force) {
    if (!force && dbstr_may_share(this, owner)) return dbstr_ref(this);
    tsk_lock(&entry->bucket->lock);
    entry->references++;
    tsk_unlock(&entry->bucket->lock);
    return make(owner, store, entry, length, stored_length);
}

a_string *BlobStringSpecial::prefix(uint32_t n) {
    if (n >= length) return dbstr_ref(this);
    tsk_lock(&entry->bucket->lock);
    entry->references++;
    tsk_unlock(&entry->bucket->lock);
    // Only the visible length shrinks. stored_length stays, as it describes the compressed chain,
    // which is still shared whole.
    return make(nullptr, store, entry, n, stored_length);
}

uint8_t BlobStringSpecial::first_byte() {
    if (length == 0) return 0;
    return first_byte_read(this);
}

IDbIStream *BlobStringSpecial::open_istream(void *buffer, uint32_t offset, void *connection) {
    if (!buffer) return nullptr;
    Connection *c = dbstr_stream_connection(connection);
    const uint32_t ps = store->page_size();
    // The stored bytes are read through a plain copy of this string.
    tsk_lock(&entry->bucket->lock);
    entry->references++;
    tsk_unlock(&entry->bucket->lock);
    // Its length is the compressed one, so its stream runs over the whole chain, and it owns the
    // entry reference taken just above.
    BlobString *raw = BlobString::make(nullptr, store, entry, stored_length, nullptr, 0);
    uint32_t skip = offset;
    void *inner_mem = mem_alloc(uint32_t(sizeof(BlobIStreamForBlobString)));
    IDbIStream *inner = nullptr;
    uint8_t header[BLOBHDR_LONG];
    a_piece_hit hit;
    a_piece_store pst{entry->table->Database(), entry->rid.dbspace, ps, nullptr};
    // The piece index can spare decompressing everything before offset. If any part of this fails,
    // inner stays null and the stream starts at the beginning of the value.
    if (offset > 0 && separate() && read_header(header) && piece_find(header, pst, offset, true, &hit)) {
        // The piece's segment starts with a chunk header (or the value's).
        BlobIStreamForBlobString *probe = ::new (inner_mem) BlobIStreamForBlobString(raw, hit.segment, 0, c);
        uint8_t b = 0;
        uint8_t h[10];
        uint32_t chunk_offset = 0;
        bool ok = probe->Read(&b, 1) == 1;
        // A first byte of 1 begins a 10-byte chunk header whose bytes 6 to 9 hold the chunk's
        // offset in the stored bytes. The comma expression keeps the test true when that offset is
        // 0.
        if (ok && b == 1) ok = probe->Read(h + 1, 9) == 9 && (chunk_offset = page_get32(h, 6), true);
        // The probe must be ended here, since the real stream is built in the same memory.
        probe->~BlobIStreamForBlobString();
        if (ok && (b == 0 || b == 1)) {
            inner = ::new (inner_mem) BlobIStreamForBlobString(raw, hit.segment, b == 0 ? 0 : chunk_offset, c);
            // What is left to skip counts uncompressed bytes from the piece's start: for offset
            // 100000 and a piece starting at 98304 it is 1696.
            skip = offset - hit.piece_start;
        }
    }
    if (!inner) {
        inner = ::new (inner_mem) BlobIStreamForBlobString(raw, 0, c);
        skip = offset;
    }
    // The decompressing stream keeps the copy its inner stream reads.
    DbChunkDecompressionStream *z = ::new (buffer) DbChunkDecompressionStream(raw, inner, blob_chunk_size(ps), skip, c);
    dbstr_release(raw);
    return z;
}

// ---- PhysString ------------------------------------------------------------

PhysString::PhysString(a_blob_store *s, BlobTable *t, a_blob_column *col, const uint8_t *value)
    : store(s), table(t), column(col) {
    refs = 1;
    flags = 6;
    uint32_t count;
    const uint8_t h = value[0];
    // Decodes what blob_store_value writes. 0x05 is a whole value of 5 bytes; 0x88 is 8 bytes
    // followed by a reference; 0xFF 0x83 0xE8 is 1000 bytes followed by a reference. in_row points
    // into the row itself, so this string is valid only while the row image stays in place.
    if (h < 0x80) {
        count = h;
        has_reference = false;
        in_row = value + 1;
    } else if (h < 0xFF) {
        count = h & 0x7F;
        has_reference = true;
        in_row = value + 1;
    } else {
        count = uint32_t(value[1] & 0x7F) << 8 | value[2];
        has_reference = (value[1] & 0x80) != 0;
        in_row = value + 3;
    }
    in_row_count = count;
    length = count;
    if (has_reference) {
        blob_reference_read(in_row + count, &reference);
        // Readers see the uncompressed length, which for a compressed value is full and not
        // stored.
        length = (reference.flags & BLOBREF_COMPRESSED) ? reference.full : reference.stored;
        if (reference.flags & BLOBREF_COMPRESSED) flags |= DBSTR_COMPRESSED;
    }
}

uint32_t PhysString::value_table_id() {
    // A work table's row may refer to a value that belongs to another table, as blob_store_value
    // shares it that way, so the owner's id is read from the value's page. In other cases, or if
    // the page cannot be had, it is this table's id. Needs has_reference.
    if (!table->IsWorkTable() || !(reference.flags & BLOBREF_SEPARATE)) return table->TableId();
    CacheInfo *e = table->Pages()->Fetch(row_page_id(reference.rid), true);
    uint32_t id = table->TableId();
    if (e && e->image) id = page_get32(e->image, TPAGE_OFF_TABLE_ID);
    if (e) table->Pages()->Release(e);
    return id;
}

a_string *PhysString::clone_to_heap(const void *owner, bool) {
    if (has_reference) {
        const bool separate = (reference.flags & BLOBREF_SEPARATE) != 0;
        const bool compressed = (reference.flags & BLOBREF_COMPRESSED) != 0;
        const uint32_t id = value_table_id();
        BlobTable *owner_table = id == table->TableId() ? table : nullptr;
        a_blob_entry *e = store->find(reference.rid, id, owner_table, !separate,
                                      column && column->is_char ? column->collation : nullptr);
        // Null means the entry could not be obtained; open_istream passes that on to its caller.
        if (!e) return nullptr;
        if (compressed) return BlobStringSpecial::make(owner, store, e, length, reference.stored);
        // The in-row bytes become the new string's memory prefix, so it no longer depends on the
        // row.
        return BlobString::make(owner, store, e, length, in_row, in_row_count);
    }
    // Kept whole in the row: a copy.
    return dbstr_copy_to_temp(owner, this);
}

void PhysString::unpin() {
    if (!has_reference) return;
    store->row_reference_gone(table, value_table_id(), reference.rid, (reference.flags & BLOBREF_SEPARATE) != 0);
}

const uint8_t *PhysString::contiguous_data(uint32_t *count) {
    *count = in_row_count;
    return in_row;
}

const uint8_t *PhysString::contiguous_data_min(uint32_t n) { return in_row_count >= n ? in_row : nullptr; }

IDbIStream *PhysString::open_istream(void *buffer, uint32_t offset, void *connection) {
    if (!buffer) return nullptr;
    if (flags & DBSTR_COMPRESSED) {
        // Compressed bytes live only in the long value.
        a_string *copy = clone_to_heap(nullptr, true);
        if (!copy) return nullptr;
        IDbIStream *in = copy->open_istream(buffer, offset, connection);
        // The copy can go at once: the decompressing stream reads through its own plain string,
        // which has its own entry reference.
        dbstr_release(copy);
        return in;
    }
    return ::new (buffer) BlobIStreamForPhysString(this, offset, dbstr_stream_connection(connection));
}

uint8_t PhysString::first_byte() {
    if (length == 0) return 0;
    if (in_row_count) return in_row[0];
    return first_byte_read(this);
}

// ---- storing a value -------------------------------------------------------

uint32_t blob_store_value(a_blob_store *store, BlobTable *table, a_blob_column *column, a_string *source,
                          uint8_t *dest, Connection *c) {
    // Returns the bytes used at dest, or 0 on failure. An empty value still takes its one header
    // byte, so 0 is unambiguous. dest must have room for blob_stored_size; after a failure its
    // contents are incomplete.
    const uint32_t length = source->length;
    const uint32_t m = table->Pages()->MaxSegment();
    const uint32_t prefix = blob_inline_length(column, length, m);
    const uint32_t size = blob_stored_size(prefix, length, column);
    const bool referenced = prefix < length;
    // The 1-byte form for a referenced value only when the whole value is
    // shorter than 127 bytes.
    uint32_t header;
    if (referenced ? length < 127 : length < 128) {
        dest[0] = uint8_t(prefix | (referenced ? 0x80 : 0));
        header = 1;
    } else {
        // A prefix of 300 bytes with a reference is written as 0xFF 0x81 0x2C: 300 is 1 * 256 +
        // 44, and 0x80 marks the reference.
        dest[0] = 0xFF;
        dest[1] = uint8_t((prefix >> 8) | (referenced ? 0x80 : 0));
        dest[2] = uint8_t(prefix);
        header = 3;
    }
    uint8_t *in_row = dest + header;
    if (prefix) {
        const uint32_t got = dbstr_read(source, 0, in_row, prefix);
        if (got < prefix) {
            // An error already pending is kept, as it tells the cause better than this one.
            if (!err_pending()) err_assertion_request(BLOB_ERR_SHORT_VALUE, "value ended after %u", unsigned(got));
            return 0;
        }
    }
    if (!referenced) return size;
    const bool compress = blob_compresses(column, length);
    a_blob_reference ref;
    ref.stored = length;
    ref.flags = compress ? BLOBREF_COMPRESSED : 0;
    ref.full = compress ? length : 0;
    // Sharing the stored value of a row string.
    if ((source->flags & DBSTR_FROM_ROW) && source->refs > 0) {
        BlobString *bs = static_cast<BlobString *>(source);
        const bool src_compressed = (bs->flags & DBSTR_COMPRESSED) != 0;
        const bool same_table = bs->entry->table->TableId() == table->TableId();
        const bool work_copy = table->IsWorkTable() && !bs->entry->table->IsTemporary();
        // Sharing needs a separate value whose compression matches what this column would do,
        // because the reference's flag decides how it is read back. It must belong to the same
        // table, or to a non-temporary one when the target is a work table.
        if (bs->separate() && src_compressed == compress && (same_table || work_copy)) {
            ref.flags |= BLOBREF_SEPARATE;
            ref.rid = bs->entry->rid;
            if (src_compressed) ref.stored = static_cast<BlobStringSpecial *>(bs)->stored_length;
            if (table->IsWorkTable() && !same_table) {
                // A work table registers its use of another table's value through blobref_add
                // instead of adding a stored reference. Failure here ends the call, while a
                // refusal below falls back to writing a new copy.
                if (!blobref_add(store, table, bs->entry)) return 0;
                blob_reference_write(in_row + prefix, ref);
                return size;
            }
            if (store->add_stored_reference(bs->entry->table, bs->entry->rid)) {
                blob_reference_write(in_row + prefix, ref);
                return size;
            }
            // Undoes the sharing fields so that the reference can be filled in for a new copy.
            ref.flags &= uint8_t(~BLOBREF_SEPARATE);
            ref.rid = a_row_id{0, 0, 0};
            if (src_compressed) ref.stored = length;
        }
    }
    a_dbstr_stream_storage st;
    IDbIStream *in = source->open_istream(&st, 0, c);
    if (!in) {
        if (!err_pending()) err_assertion_request(BLOB_ERR_SHORT_VALUE, "value of %u bytes unreadable", unsigned(length));
        return 0;
    }
    bool separate = false;
    uint32_t stored = 0;
    a_row_id rid{0, 0, ROW_NO_SLOT};
    bool ok;
    if (compress) {
        void *zm = mem_alloc(uint32_t(sizeof(DbChunkCompressionStream)));
        // The compressing stream reads the source itself, so the plain stream has only shown that
        // the source can be opened and is closed before the other starts.
        in->~IDbIStream();
        in = nullptr;
        DbChunkCompressionStream *z = ::new (zm) DbChunkCompressionStream(
            source, c, blob_chunk_size(table->Pages()->PageSize()),
            column->piece_index && column->collation && column->collation->multibyte ? column->collation : nullptr);
        ok = blob_write_value(table, column, z, length, true, &rid, &separate, &stored);
        z->~DbChunkCompressionStream();
        mem_free(zm);
    } else {
        ok = blob_write_value(table, column, in, length, false, &rid, &separate, &stored);
        in->~IDbIStream();
    }
    if (!ok) return 0;
    // blob_write_value decides whether the value became separate and how many bytes it stored. The
    // reference is written last, so a failed write leaves none behind in the row.
    ref.flags = uint8_t(ref.flags | (separate ? BLOBREF_SEPARATE : 0));
    ref.stored = stored;
    ref.rid = rid;
    blob_reference_write(in_row + prefix, ref);
    return size;
}
