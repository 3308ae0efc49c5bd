// Value strings: the reference-counted, heap-held byte strings that carry
// every character and binary value (owner kind 1 of the value record).
//
// Contract: a new string starts with one reference; every operation that
// answers a string answers a new reference (the same object with its count
// raised, or a new object with count 1) and never consumes its arguments'.
// Only a mutable string held once and not marked never-freed changes in
// place. Counts are plain: a string belongs to one request at a time.
// Light and temporary strings keep their bytes inline behind the header;
// readers use the contiguous fast paths or an input stream built in caller
// storage. A temporary string continues in pages of its database's
// temporary file (temp_string.h); ropes describe concatenations, cuts and
// repetitions without copying (rope.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/store/heap.h"
#include "utils/streams/ut_stream.h"

class UTCollationImplementationBase;

enum : uint16_t { HEAP_TAG_STRING = 607 };

enum : uint16_t {
    DBSTR_HEAVY = 0x1,
    DBSTR_INDEXABLE = 0x2,
    DBSTR_USE_INDEX = 0x4,
    DBSTR_NEVER_FREED = 0x8,
    DBSTR_BOGUS = 0x10,
    DBSTR_LIGHT = 0x20,
    DBSTR_COMPRESSED = 0x40,
    DBSTR_ROPE = 0x100,
};

class a_string;
class Connection;
class YieldAction;

// Where a stream's buffer lay when it gave its page up for a wait.
struct a_yield_page_record {
    uint32_t page_index = 0;  // low 28 bits of the page number
    uint16_t dbspace = 0;
};

// Input and output streams of value strings (the stream family is in
// db_stream.h). A stream that latches pages registers a yield action with its
// connection while it holds one, so a worker that steps aside for exclusive
// access can make it let go and latch again afterwards.
class IDbIStream : public UTBufferedIStream {
public:
    ~IDbIStream() override;
    virtual bool has_position_index(const UTCollationImplementationBase *) { return false; }
    // Latches the recorded page again and moves the window by the distance
    // the page image moved (saved_end: the window end answered at release).
    virtual void reacquire_after_yield(const a_yield_page_record *, uint8_t *) {}
    // Gives the latched page up; answers the window end, or none when no page
    // was held.
    virtual uint8_t *release_for_yield(a_yield_page_record *) { return nullptr; }
    virtual bool is_compressing() const { return false; }
    virtual bool has_pinned_page() { return false; }
    virtual void unpin_page() {}
    // Positions the stream at a character (collation given and multibyte) or
    // byte position: 1 done, 0 cannot (the caller reads forward instead).
    virtual int seek_char(uint32_t, const UTCollationImplementationBase *) { return 0; }
    virtual void pin_page(const a_yield_page_record *) {}

    // Moves the window by delta (the buffer it lies in moved) and tells the
    // parent stream, whose window lies in the same buffer.
    void shift_window(ptrdiff_t delta);
    // Creates the stream's yield action when needed and puts it on the
    // connection's list.
    void add_yield_action();
    void remove_yield_action();

    Connection *connection = nullptr;
    a_string *string = nullptr;
    IDbIStream *parent = nullptr;  // the rope stream wrapping this one
    YieldAction *yield_action = nullptr;
};

class IDbOStream : public UTBufferedOStream {
public:
    ~IDbOStream() override;
    virtual void reacquire_after_yield(const a_yield_page_record *, uint8_t *) {}
    virtual uint8_t *release_for_yield(a_yield_page_record *) { return nullptr; }
    void add_yield_action();
    void remove_yield_action();

    Connection *connection = nullptr;
    a_string *string = nullptr;
    YieldAction *yield_action = nullptr;
};

// Caller storage big enough for any stream a string of this family builds
// (a rope builds its child's stream in a piece of this size).
enum : uint32_t { DBSTR_STREAM_BYTES = 72 };
struct a_dbstr_stream_storage {
    alignas(8) uint8_t bytes[DBSTR_STREAM_BYTES];
};

struct CharsetDef;
class CSConverter;

class a_string : public HeapObject {
public:
    uint32_t refs = 1;
    uint32_t length = 0;
    uint16_t flags = 0;

    ~a_string() override = default;
    virtual a_string *clone_to_heap(const void *owner, bool force);
    virtual a_string *prefix(uint32_t n);
    virtual void unpin() {}
    virtual const uint8_t *contiguous_data(uint32_t *count) {
        *count = 0;
        return nullptr;
    }
    virtual const uint8_t *contiguous_data_min(uint32_t) { return nullptr; }
    virtual uint8_t *data_ptr() { return nullptr; }
    virtual const char *c_str_min(uint32_t) { return nullptr; }
    // Builds the input stream in buffer (none: builds nothing) at the byte
    // offset and answers it.
    virtual IDbIStream *open_istream(void *buffer, uint32_t offset, void *connection) = 0;
    virtual uint8_t first_byte() = 0;
    virtual bool equals_bytes(const uint8_t *bytes, uint32_t n);
    virtual a_string *substring(const void *owner, uint32_t start, uint64_t count,
                                const UTCollationImplementationBase *collation);
    virtual a_string *concat(const void *owner, a_string *other);
    virtual uint32_t byte_length_of_chars(const UTCollationImplementationBase *collation, uint32_t count);
    virtual uint32_t char_length(const UTCollationImplementationBase *collation);
    virtual void *position_index(const UTCollationImplementationBase *) { return nullptr; }
    virtual uint32_t *compressed_size_ptr() { return nullptr; }
    virtual bool validate() { return true; }

    // Reading out (dbstr_ops.cpp): the first min(n, length) bytes into
    // buffer, cut back to a whole character under a multibyte collation when
    // n was within the length; a NUL-terminated copy of the whole string in
    // the current connection's heap (tag 607) or in process memory; the same
    // bytes as another string.
    uint32_t copy_prefix(uint8_t *buffer, uint32_t n, const UTCollationImplementationBase *collation);
    // The number of leading bytes that are whole characters and fit in
    // max_bytes, by the collation's lead-byte table (all of them up to
    // max_bytes without a multibyte collation).
    uint32_t whole_char_prefix(const UTCollationImplementationBase *collation, uint32_t max_bytes);
    // Appends source's bytes converted from one character set to another,
    // read and written through the two strings' streams. False when this
    // string cannot change in place, no converter serves the pair, the
    // converter failed, or `stop` (given the count of bytes read so far and
    // the next piece's size) ended the copy. A caller that judges the result
    // itself passes its holder (left open, its converter's state kept) and
    // gets the worst conversion result in *worst.
    bool convert_charset_into(a_string *source, const CharsetDef *from_charset, const CharsetDef *to_charset,
                              CSConverter *holder = nullptr, int *worst = nullptr,
                              bool (*stop)(uint64_t *units, uint64_t n) = nullptr);
    char *dup_cstr();
    char *dup_cstr_malloc();
    bool equals(a_string *other);

protected:
    a_string() = default;
};

// Bytes inline right after the header, then room for one NUL.
class DbLightString final : public a_string {
public:
    DbLightString(uint32_t n) {
        length = n;
        flags = DBSTR_LIGHT | DBSTR_USE_INDEX | DBSTR_INDEXABLE;
    }
    a_string *clone_to_heap(const void *owner, bool force) override;
    const uint8_t *contiguous_data(uint32_t *count) override {
        *count = length;
        return bytes();
    }
    const uint8_t *contiguous_data_min(uint32_t n) override { return length >= n ? bytes() : nullptr; }
    uint8_t *data_ptr() override { return bytes(); }
    const char *c_str_min(uint32_t n) override;
    IDbIStream *open_istream(void *buffer, uint32_t offset, void *connection) override;
    uint8_t first_byte() override { return length ? bytes()[0] : 0; }
    bool equals_bytes(const uint8_t *b, uint32_t n) override;
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(this) + kHeader; }
    static constexpr uint32_t kHeader = 16;
};

// A placeholder: no bytes, no stream, first byte 0.
class DbBogusString final : public a_string {
public:
    DbBogusString() { flags = DBSTR_BOGUS | DBSTR_USE_INDEX | DBSTR_INDEXABLE; }
    IDbIStream *open_istream(void *, uint32_t, void *) override { return nullptr; }
    uint8_t first_byte() override { return 0; }
};

// The character-count cache, valid when cached_collation is not 0.
class DbHeavyString : public a_string {
public:
    uint8_t missing_last = 0;
    uint32_t cached_count = 0;
    uint32_t cached_collation = 0;
    uint32_t char_length(const UTCollationImplementationBase *collation) override;

protected:
    DbHeavyString() { flags = DBSTR_HEAVY; }
};

class DbMutableString : public DbHeavyString {
public:
    // Builds an output stream that appends at the end (none when the string
    // may not change in place).
    virtual IDbOStream *open_ostream(void *buffer, void *connection) = 0;
    virtual void truncate(uint32_t n) = 0;
};

struct TempPageChain;

class DbTempString : public DbMutableString {
public:
    TempPageChain *page_chain = nullptr;  // the spilled part, none while inline
    uint32_t position_hint = 0;           // string offset where hint_page's data begins; 0 none
    uint32_t hint_page = 0;               // a page of the chain
    uint16_t capacity = 0;                // inline bytes

    DbTempString(uint16_t cap) {
        capacity = cap;
        flags = DBSTR_HEAVY | DBSTR_INDEXABLE | DBSTR_USE_INDEX;
    }
    ~DbTempString() override;
    a_string *clone_to_heap(const void *owner, bool force) override;
    a_string *prefix(uint32_t n) override;
    const uint8_t *contiguous_data(uint32_t *count) override {
        *count = length < capacity ? length : capacity;
        return bytes();
    }
    const uint8_t *contiguous_data_min(uint32_t n) override { return capacity >= n ? bytes() : nullptr; }
    uint8_t *data_ptr() override { return bytes(); }
    const char *c_str_min(uint32_t n) override;
    IDbIStream *open_istream(void *buffer, uint32_t offset, void *connection) override;
    uint8_t first_byte() override { return length ? bytes()[0] : 0; }
    bool equals_bytes(const uint8_t *b, uint32_t n) override;
    a_string *concat(const void *owner, a_string *other) override;
    uint32_t byte_length_of_chars(const UTCollationImplementationBase *collation, uint32_t count) override;
    uint32_t char_length(const UTCollationImplementationBase *collation) override;
    void *position_index(const UTCollationImplementationBase *collation) override;
    IDbOStream *open_ostream(void *buffer, void *connection) override;
    void truncate(uint32_t n) override;
    virtual uint8_t *bytes() { return reinterpret_cast<uint8_t *>(this) + kHeader; }
    // The bytes the storage holds: the stored count of a compressed string.
    virtual uint32_t stored_length() const { return length; }
    static constexpr uint32_t kHeader = 44;
};

class DbCompressedTempString final : public DbTempString {
public:
    uint32_t stored_count = 0;
    DbCompressedTempString(uint16_t cap) : DbTempString(cap) { flags |= DBSTR_COMPRESSED; }
    a_string *clone_to_heap(const void *owner, bool force) override;
    a_string *prefix(uint32_t n) override;
    const uint8_t *contiguous_data(uint32_t *count) override {
        *count = 0;
        return nullptr;
    }
    const uint8_t *contiguous_data_min(uint32_t) override { return nullptr; }
    const char *c_str_min(uint32_t) override { return nullptr; }
    uint32_t *compressed_size_ptr() override { return &stored_count; }
    // Readers get the uncompressed bytes through the decompressing stream
    // (engine/table/compression_streams.h); the output stream writes the raw
    // compressed bytes and its close sets the stored count.
    IDbIStream *open_istream(void *buffer, uint32_t offset, void *connection) override;
    uint8_t first_byte() override;
    bool equals_bytes(const uint8_t *b, uint32_t n) override { return a_string::equals_bytes(b, n); }
    a_string *concat(const void *owner, a_string *other) override { return a_string::concat(owner, other); }
    uint32_t byte_length_of_chars(const UTCollationImplementationBase *c, uint32_t count) override {
        return a_string::byte_length_of_chars(c, count);
    }
    uint32_t char_length(const UTCollationImplementationBase *c) override { return DbHeavyString::char_length(c); }
    void *position_index(const UTCollationImplementationBase *) override { return nullptr; }
    // The raw compressed bytes from offset (the storage's own stream).
    IDbIStream *open_raw_istream(void *buffer, uint32_t offset, void *connection);
    uint8_t *bytes() override { return reinterpret_cast<uint8_t *>(this) + kHeader; }
    uint32_t stored_length() const override { return stored_count; }
    static constexpr uint32_t kHeader = 48;
};

// One more reference; releasing drops it and destroys the string at zero
// unless it is marked never freed.
inline a_string *dbstr_ref(a_string *s) {
    if (s) ++s->refs;
    return s;
}
void dbstr_release(a_string *s);

// The largest piece a string may take (the connection's database limit).
size_t dbstr_piece_limit();
// Counts the characters by reading the string; missing (when given) gets the
// bytes a multibyte last character lacks at the end.
uint32_t dbstr_count_chars(a_string *s, const UTCollationImplementationBase *c, uint8_t *missing);
// The identifier a character count or position index is kept under.
uint32_t dbstr_collation_id(const UTCollationImplementationBase *c);
// Sharing versus copying into the heap of owner.
bool dbstr_may_share(const a_string *s, const void *owner);

DbTempString *dbstr_new_temp(const void *owner, uint32_t n, int mode, int *fits_out, void *reuse_piece,
                             bool compressed);
DbLightString *dbstr_new_light(const void *owner, uint32_t n, int *fits_out, void *reuse_piece);
// The maximum length of a value in bytes.
enum : uint32_t { DBSTR_MAX_LENGTH = 2147483646u };

a_string *dbstr_copy_to_temp(const void *owner, a_string *s);
a_string *dbstr_new_temp_from_bytes(const uint8_t *bytes, uint32_t n, const void *owner);
// Appends through the string's output stream; false when the string may not
// change in place or the bytes did not all fit (no temporary page to spill
// into, the length limit, the temporary-space limit).
bool dbstr_append(DbMutableString *s, const uint8_t *bytes, uint32_t n);
// Reads up to n bytes from offset into out through the string's stream.
uint32_t dbstr_read(a_string *s, uint32_t offset, uint8_t *out, uint32_t n);

// Reads from any input until n bytes arrived or it ended; answers the count.
unsigned dbstr_read_full(UTIStream *in, uint8_t *dst, unsigned n);

// All bytes of the string when they lie in one piece, else none.
const uint8_t *dbstr_whole_bytes(a_string *s);

// A string's input stream at offset 0 with the current connection, built in
// the reader's own storage; a string that opens none reads as empty.
class DbStringReader {
public:
    explicit DbStringReader(a_string *s);
    ~DbStringReader();
    DbStringReader(const DbStringReader &) = delete;
    DbStringReader &operator=(const DbStringReader &) = delete;
    UTBufferedIStream *get() const { return in_; }

private:
    a_dbstr_stream_storage storage_;
    UTBufIStream empty_;
    UTBufferedIStream *in_;
};

// Value records of owner kind 1: the record takes over the caller's
// reference (none sets the value null, owner kind 1 still); the old owner
// is released first; precision/scale and the defined flag stay.
struct a_value;
void val_set_string(a_value &v, a_string *s, int domain);
// The string of a non-null record of owner kind 1, else none (no reference).
a_string *val_string(const a_value &v);
