// Value strings: the light, placeholder and temporary string classes, their
// memory streams and the string factory.
//
// Pieces come from the heap near the owner with tag 607; a string object
// starts at its piece, so the deleting destructor frees the piece. The
// inline bytes of a temporary string are the piece's usable bytes past the
// fixed header, less one byte kept for a NUL.
#include "engine/values/value_string.h"
#include "engine/values/value.h"

#include <string.h>
#include <new>

#include "engine/request/request_context.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/rope.h"
#include "utils/etc/collation.h"

// Builds string objects inside heap pieces and supplies the behaviour that string classes fall
// back on when they have no faster way. The factory functions size a piece and place an object at
// its start; it begins with one reference, which dbstr_release drops. Generic comparing, counting,
// reading and appending go through a stream built in raw local storage, so each such stream needs
// an explicit destructor call before the function returns. The value record functions at the end
// hand a string reference to a record and look it up again.
static_assert(sizeof(void *) != 4 || sizeof(DbLightString) <= DbLightString::kHeader, "light header");
// bytes() starts kHeader bytes after the object's start, so an object larger than kHeader would
// have its last fields overwritten by its own content.
static_assert(sizeof(void *) != 4 || sizeof(DbTempString) <= DbTempString::kHeader, "temp header");
static_assert(sizeof(void *) != 4 || sizeof(DbCompressedTempString) <= DbCompressedTempString::kHeader,
              "compressed header");

namespace {

// Reads bytes that lie contiguously in memory; the window is the whole rest.
class DbMemIStream final : public IDbIStream {
public:
    DbMemIStream(const uint8_t *data, uint32_t length, uint32_t offset) {
        // An offset past the end is cut to the length, so offset 12 in a 10-byte string gives an
        // empty window that is already marked as ended.
        if (offset > length) offset = length;
        cur_ = const_cast<uint8_t *>(data) + offset;
        end_ptr_ = const_cast<uint8_t *>(data) + length;
        if (cur_ == end_ptr_) end_ = 1;
    }
    // Nothing lies behind the window, so a refill can only mark the end.
    void Fill() override {
        cur_ = end_ptr_;
        end_ = 1;
    }
};

static_assert(sizeof(DbMemIStream) <= sizeof(a_dbstr_stream_storage), "stream storage");

// Takes a piece of the size near owner, or the reuse piece when it is big
// enough (a reuse piece too small is freed).
void *take_piece(const void *owner, size_t size, void *reuse) {
    if (reuse) {
        // The usable bytes are the piece size less 4, the same sum dbstr_new_temp uses for the
        // capacity. The caller gives the reuse piece up either way: it comes back as the result or
        // is freed, even if the new allocation then fails.
        if (heap_piece_size(reuse) - 4 >= size) return reuse;
        heap_free(reuse);
    }
    return heap_alloc(owner, HEAP_TAG_STRING, size);
}

}  // namespace

uint32_t dbstr_collation_id(const UTCollationImplementationBase *c) {
    uint32_t id = uint32_t(reinterpret_cast<uintptr_t>(c));
    // 0 marks an empty count cache in DbHeavyString, so an identifier must never be 0.
    return id ? id : 1;
}

size_t dbstr_piece_limit() {
    size_t l = heap_db_max_piece();
    size_t m = heap_max_piece_size();
    return l < m ? l : m;
}

bool dbstr_may_share(const a_string *s, const void *owner) {
    return val_heap_rule_shares(s, (s->flags & DBSTR_NEVER_FREED) != 0, owner);
}

void dbstr_release(a_string *s) {
    // A count already at zero stays there; lowering it would wrap to a huge value. A never-freed
    // string can rest at zero because its storage belongs to someone else.
    if (s == nullptr || s->refs == 0) return;
    if (--s->refs == 0 && !(s->flags & DBSTR_NEVER_FREED)) delete s;
}

DbTempString *dbstr_new_temp(const void *owner, uint32_t n, int, int *fits_out, void *reuse_piece, bool compressed) {
    size_t limit = dbstr_piece_limit();
    size_t fixed = compressed ? DbCompressedTempString::kHeader + 1 : DbTempString::kHeader + 1;
    size_t want = size_t(n) + fixed;
    bool fits = want <= limit;
    // A request over the limit is not refused: the piece is cut to the limit, fits_out gets 0, and
    // the content beyond the inline bytes has to spill to pages.
    if (!fits) want = limit;
    if (fits_out) *fits_out = fits ? 1 : 0;
    void *piece = take_piece(owner, want, reuse_piece);
    if (piece == nullptr) return nullptr;
    // Capacity comes from the piece actually received, so it can exceed n. For n 100 uncompressed,
    // fixed is 45 and want is 145; a piece with 160 usable bytes gives capacity 115. The cut to
    // 0xFFFF is needed because capacity is a 16-bit field. The new string has length 0, since n
    // only sizes it.
    size_t usable = heap_piece_size(piece) - 4;
    if (usable > limit) usable = limit;
    size_t cap = usable - fixed;
    if (cap > 0xFFFF) cap = 0xFFFF;
    if (compressed) return ::new (piece) DbCompressedTempString(uint16_t(cap));
    return ::new (piece) DbTempString(uint16_t(cap));
}

DbLightString *dbstr_new_light(const void *owner, uint32_t n, int *fits_out, void *reuse_piece) {
    size_t want = size_t(n) + DbLightString::kHeader + 1;
    bool fits = want <= dbstr_piece_limit();
    if (fits_out) *fits_out = fits ? 1 : 0;
    // Light strings cannot spill, so an oversized request answers none and leaves reuse_piece with
    // the caller. A none after take_piece means the reuse piece is already gone.
    if (!fits) return nullptr;
    void *piece = take_piece(owner, want, reuse_piece);
    if (piece == nullptr) return nullptr;
    // The length is n from the start but the bytes are not filled in; the caller must write them
    // before anyone reads the string.
    return ::new (piece) DbLightString(n);
}

unsigned dbstr_read_full(UTIStream *in, uint8_t *dst, unsigned n) {
    unsigned got = 0;
    while (got < n) {
        const unsigned r = ut_read_inline(in, dst + got, n - got);
        // A short read is not the end of the input; only a read of 0 bytes is.
        if (r == 0) break;
        got += r;
    }
    return got;
}

const uint8_t *dbstr_whole_bytes(a_string *s) {
    uint32_t count = 0;
    const uint8_t *p = s->contiguous_data(&count);
    // A temporary string of length 300 with capacity 200 reports 200 contiguous bytes, so it
    // answers none and the caller must use a stream.
    return p != nullptr && count == s->length ? p : nullptr;
}

DbStringReader::DbStringReader(a_string *s) : empty_(nullptr, 0) {
    IDbIStream *in = s->open_istream(&storage_, 0, conn_current());
    in_ = in;
    if (in_ == nullptr) in_ = &empty_;
}

DbStringReader::~DbStringReader() {
    // A stream in storage_ lives in raw bytes and must be destroyed by hand, while empty_ is a
    // member and is destroyed with the reader.
    if (in_ != &empty_) in_->~UTBufferedIStream();
}

bool dbstr_append(DbMutableString *s, const uint8_t *bytes, uint32_t n) {
    a_dbstr_stream_storage storage;
    IDbOStream *out = s->open_ostream(&storage, nullptr);
    if (out == nullptr) return false;
    unsigned written = ut_write_inline(out, bytes, n);
    // The failure state must be read before the destructor ends the stream.
    bool ok = written == n && !out->Failed();
    out->~IDbOStream();
    return ok;
}

uint32_t dbstr_read(a_string *s, uint32_t offset, uint8_t *out, uint32_t n) {
    a_dbstr_stream_storage storage;
    IDbIStream *in = s->open_istream(&storage, offset, nullptr);
    if (in == nullptr) return 0;
    uint32_t got = in->Read(out, n);
    in->~IDbIStream();
    return got;
}

a_string *dbstr_copy_to_temp(const void *owner, a_string *s) {
    DbTempString *t = dbstr_new_temp(owner, s->length, 1, nullptr, nullptr, false);
    // A copy that stops part way is released, so the caller gets the whole string or none.
    if (t && !dbstr_append_string(t, s, uint32_t(-1))) {
        dbstr_release(t);
        return nullptr;
    }
    return t;
}

a_string *dbstr_new_temp_from_bytes(const uint8_t *bytes, uint32_t n, const void *owner) {
    DbTempString *t = dbstr_new_temp(owner, n, 1, nullptr, nullptr, false);
    if (t && !dbstr_append(t, bytes, n)) {
        dbstr_release(t);
        return nullptr;
    }
    return t;
}

// ---- a_string: the behaviour every class inherits

a_string *a_string::clone_to_heap(const void *owner, bool force) {
    if (!force && dbstr_may_share(this, owner)) return dbstr_ref(this);
    return dbstr_copy_to_temp(owner, this);
}

a_string *a_string::prefix(uint32_t n) {
    // The same object comes back with its count raised, so the result must not be changed in
    // place.
    if (n >= length) return dbstr_ref(this);
    return dbstr_prefix_copy(this, this, n);
}

bool a_string::equals_bytes(const uint8_t *bytes, uint32_t n) {
    if (n != length) return false;
    a_dbstr_stream_storage storage;
    IDbIStream *in = open_istream(&storage, 0, nullptr);
    // A string without a stream, such as a placeholder, equals only the empty byte sequence. A
    // stream that ends early counts as unequal.
    if (in == nullptr) return n == 0;
    bool same = true;
    for (uint32_t i = 0; i < n && same; ++i) {
        uint8_t b;
        same = ut_read_inline(in, &b, 1) == 1 && b == bytes[i];
    }
    in->~IDbIStream();
    return same;
}

uint32_t a_string::byte_length_of_chars(const UTCollationImplementationBase *c, uint32_t count) {
    if (c == nullptr || !c->multibyte) return count < length ? count : length;
    a_dbstr_stream_storage storage;
    IDbIStream *in = open_istream(&storage, 0, nullptr);
    if (in == nullptr) return 0;
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < count && bytes < length; ++i) {
        uint8_t b;
        if (ut_read_inline(in, &b, 1) != 1) break;
        // Trail gives the number of bytes that follow a lead byte. With a one-byte character
        // followed by a two-byte one, count 2 gives 1 + 2 = 3. A cut-off last character still adds
        // its full size, which is why the result is limited to the length at the end.
        uint32_t take = 1 + c->Trail(b);
        for (uint32_t k = 1; k < take; ++k)
            if (ut_read_inline(in, &b, 1) != 1) break;
        bytes += take;
    }
    in->~IDbIStream();
    return bytes < length ? bytes : length;
}

uint32_t dbstr_count_chars(a_string *s, const UTCollationImplementationBase *c, uint8_t *missing) {
    if (missing) *missing = 0;
    if (c == nullptr || !c->multibyte) return s->length;
    a_dbstr_stream_storage storage;
    IDbIStream *in = s->open_istream(&storage, 0, nullptr);
    if (in == nullptr) return 0;
    uint32_t chars = 0;
    uint32_t pending = 0;
    uint8_t b;
    while (ut_read_inline(in, &b, 1) == 1) {
        if (pending) {
            --pending;
            continue;
        }
        // A character is counted at its lead byte, so an incomplete last one counts too. If the
        // string ends right after a lead byte with one trail byte, pending stays 1 and missing
        // gets 1.
        ++chars;
        pending = c->Trail(b);
    }
    in->~IDbIStream();
    if (missing) *missing = uint8_t(pending);
    return chars;
}

uint32_t a_string::char_length(const UTCollationImplementationBase *c) { return dbstr_count_chars(this, c, nullptr); }

a_string *a_string::substring(const void *owner, uint32_t start, uint64_t count,
                              const UTCollationImplementationBase *c) {
    return rope_substring_of(this, owner, start, count, c);
}

a_string *a_string::concat(const void *owner, a_string *other) { return rope_concat_of(this, owner, other); }

// ---- light strings

a_string *DbLightString::clone_to_heap(const void *owner, bool force) {
    if (!force && dbstr_may_share(this, owner)) return dbstr_ref(this);
    DbLightString *copy = dbstr_new_light(owner, length, nullptr, nullptr);
    if (copy == nullptr) return nullptr;
    memcpy(copy->bytes(), bytes(), length);
    // The copy owns its heap piece, so it must not inherit the never-freed mark or releasing it
    // would leave the piece allocated.
    copy->flags = uint16_t(flags & ~DBSTR_NEVER_FREED);
    return copy;
}

const char *DbLightString::c_str_min(uint32_t n) {
    if (length < n) return nullptr;
    // The NUL goes into the spare byte that dbstr_new_light adds to the piece, so the content and
    // length stay the same.
    bytes()[length] = 0;
    return reinterpret_cast<const char *>(bytes());
}

IDbIStream *DbLightString::open_istream(void *buffer, uint32_t offset, void *) {
    return buffer ? ::new (buffer) DbMemIStream(bytes(), length, offset) : nullptr;
}

bool DbLightString::equals_bytes(const uint8_t *b, uint32_t n) {
    return n == length && (n == 0 || memcmp(bytes(), b, n) == 0);
}

// ---- heavy strings

uint32_t DbHeavyString::char_length(const UTCollationImplementationBase *c) {
    if (c == nullptr || !c->multibyte) return length;
    uint32_t id = dbstr_collation_id(c);
    // Code that changes the bytes must update or clear this cache, or an old count comes back for
    // the same collation.
    if (cached_collation == id) return cached_count;
    uint8_t missing = 0;
    uint32_t n = dbstr_count_chars(this, c, &missing);
    cached_count = n;
    cached_collation = id;
    missing_last = missing;
    return n;
}

// ---- temporary strings (the chain and the streams are in temp_string.cpp)

const char *DbTempString::c_str_min(uint32_t n) {
    uint32_t m = length < capacity ? length : capacity;
    // A request beyond the length needs only the whole string, whereas a light string answers none
    // there. With length 300 and capacity 200, n 250 answers none, but n 150 puts the NUL at byte
    // 200 and answers the inline part.
    uint32_t need = length < n ? length : n;
    if (m < need) return nullptr;
    bytes()[m] = 0;
    return reinterpret_cast<const char *>(bytes());
}

// ---- value records holding strings

// The value record raises an owner's count through the owner's second word,
// which is the string's reference count (after the vtable pointer).

void val_set_string(a_value &v, a_string *s, int domain) {
    // The old owner is released before s is stored, so if v already holds s, the caller needs a
    // separate reference to pass in.
    val_release(v);
    v.domain = uint8_t(domain);
    v.owner = VAL_OWNER_STRING;
    v.null = s == nullptr ? 1 : 0;
    v.word0 = reinterpret_cast<uintptr_t>(s);
}

a_string *val_string(const a_value &v) {
    if (v.null || v.owner != VAL_OWNER_STRING) return nullptr;
    return reinterpret_cast<a_string *>(v.word0);
}
