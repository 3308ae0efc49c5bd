// String operations over the a_string interface. Copies move whole windows
// (the source stream's window straight into the target's); only the
// character-aware operations read a byte at a time, taking single-byte
// characters straight from the window.
#include "engine/values/dbstr_ops.h"

#include <string.h>
#include <new>

#include <vector>

#include "engine/protocol/pres.h"
#include "engine/request/conn_charset.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/table/compression_streams.h"
#include "engine/txn/worker_context.h"
#include "engine/values/db_stream.h"
#include "engine/values/value.h"
#include "utils/containers/mem_alloc.h"
#include "utils/etc/collation.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/conv_streams.h"
#include "utils/messages/err_assertion.h"

namespace {

// A null collation counts as single-byte, so the helpers below treat each byte as one character
// when the caller passes none.
bool multibyte(const UTCollationImplementationBase *c) { return c && c->multibyte; }

// A string's input stream in the reader's own storage, closed at the end of
// the block; get() is null for a string that opens none.
class Reader {
public:
    // The stream is built inside storage_, so nothing is allocated for it and the Reader must
    // outlive every use of get().
    Reader(a_string *s, uint32_t offset, Connection *c = nullptr) : in_(s->open_istream(&storage_, offset, c)) {}
    ~Reader() {
        // The destructor is called by hand because the stream sits in storage_; a delete would try
        // to free memory that is part of this object.
        if (in_) in_->~IDbIStream();
    }
    // A copy would point at the other object's storage and destroy the same stream twice.
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    IDbIStream *get() const { return in_; }

private:
    a_dbstr_stream_storage storage_;
    IDbIStream *in_;
};

// The output twin of Reader. The target's length is settled only when the stream closes, so
// callers that need the outcome or the new length call close() themselves; the destructor covers
// the early returns.
class Writer {
public:
    explicit Writer(DbMutableString *s) : out_(s->open_ostream(&storage_, nullptr)) {}
    ~Writer() { close(); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    IDbOStream *get() const { return out_; }
    // Closes the stream (which sets the string's length); true when it had
    // not failed.
    bool close() {
        // Also the answer for a string that opened no stream and for a second close, so the
        // destructor may run after an explicit close without harm.
        if (out_ == nullptr) return false;
        // The failure state is read first, since the stream no longer exists after the next line.
        bool ok = !out_->Failed();
        out_->~IDbOStream();
        out_ = nullptr;
        return ok;
    }

private:
    a_dbstr_stream_storage storage_;
    IDbOStream *out_;
};

// With a collation the first byte's class decides: kCollSpace is enough alone, while
// kCollLeadSpace only says that the character may be a blank, so IsSpace looks at all its bytes.
bool is_blank(const UTCollationImplementationBase *c, const uint8_t *ch, uint32_t n) {
    if (c == nullptr) return n == 1 && ch[0] == ' ';
    uint8_t k = c->classes[ch[0]];
    return (k & kCollSpace) || ((k & kCollLeadSpace) && c->IsSpace(ch, n));
}

// Number of bytes that follow lead byte b in its character; 0 without a multibyte collation.
uint32_t trail(const UTCollationImplementationBase *c, uint8_t b) { return multibyte(c) ? c->Trail(b) : 0; }

// Reads one character (its bytes into ch); answers its byte count, 0 at the
// end of the input.
uint32_t read_char(UTBufferedIStream *in, const UTCollationImplementationBase *c, uint8_t ch[4]) {
    // ch has room for a lead byte and three trail bytes. A character cut off by the end of the
    // input answers the bytes that were there, so the count can be smaller than the lead byte
    // promises.
    if (ut_read_inline(in, ch, 1) != 1) return 0;
    uint32_t n = 1 + trail(c, ch[0]);
    if (n > 1) n = 1 + ut_read_inline(in, ch + 1, n - 1);
    return n;
}

// Without a collation the bytes must be identical; with one, CompareChar decides, so characters
// with different bytes can count as the same.
bool same_char(const UTCollationImplementationBase *c, const uint8_t *a, uint32_t an, const uint8_t *b, uint32_t bn) {
    if (c == nullptr) return an == bn && memcmp(a, b, an) == 0;
    return c->CompareChar(a, a + an, nullptr, b, b + bn, nullptr) == 0;
}

}  // namespace

// ---- copying and appending

UTBufferedOStream *dbstr_copy_to_ostream(UTBufferedOStream *out, a_string *s, uint32_t n) {
    // The stream is returned even when s opens none and nothing is copied; a caller that must know
    // compares lengths, as dbstr_append_string does.
    Reader in(s, 0);
    if (in.get()) in.get()->CopyTo(out, n == DBSTR_ALL ? s->length : n);
    return out;
}

bool dbstr_append_string(DbMutableString *target, a_string *s, uint32_t n) {
    if (target->flags & DBSTR_COMPRESSED)
        return dbstr_append_compressed(static_cast<DbCompressedTempString *>(target), s);
    Writer out(target);
    if (out.get() == nullptr) return false;
    // A count beyond the source means all of it: for length 10 and n 25, want is 10, and the final
    // check expects 10 more bytes.
    uint32_t want = n == DBSTR_ALL || n > s->length ? s->length : n;
    uint64_t before = target->length;
    dbstr_copy_to_ostream(out.get(), s, want);
    bool ok = out.close();
    // The length is compared only after close() has set it. This catches a copy that came up short
    // without the stream failing: from 100 with want 10 the target must end at 110. The 64-bit sum
    // cannot wrap.
    return ok && uint64_t(target->length) == before + want;
}

bool dbstr_append_bytes(DbMutableString *target, const uint8_t *bytes, uint32_t n) {
    Writer out(target);
    if (out.get() == nullptr) return false;
    IDbOStream *o = out.get();
    // Bytes that fit the open window are copied straight into it; otherwise Write takes them all
    // and deals with the window running out.
    if (uint32_t(o->end_ptr_ - o->cur_) >= n) {
        memcpy(o->cur_, bytes, n);
        o->cur_ += n;
    } else {
        o->Write(bytes, n);
    }
    return out.close();
}

// True says that the target took what it was given, not that n bytes existed: a source ending
// before offset + n is no error here. A source without a stream succeeds only for n of 0.
bool dbstr_copy_range_to(DbMutableString *target, a_string *s, uint32_t n, uint32_t offset) {
    Reader in(s, 0);
    if (in.get() == nullptr) return n == 0;
    in.get()->Skip(offset);
    Writer out(target);
    if (out.get() == nullptr) return false;
    in.get()->CopyTo(out.get(), n);
    return out.close();
}

// n is also the size asked for the new string. A copy that fails is released here, so the caller
// gets either a finished string or null.
a_string *dbstr_prefix_copy(const void *owner, a_string *s, uint32_t n) {
    DbTempString *t = dbstr_new_temp(owner, n, 1, nullptr, nullptr, false);
    if (t && !dbstr_copy_range_to(t, s, n, 0)) {
        dbstr_release(t);
        return nullptr;
    }
    return t;
}

a_string *dbstr_prefix_ref(const void *, uint32_t n, a_string *s) {
    if (s == nullptr) return nullptr;
    // A prefix that covers the whole string needs no new one; the caller gets a further reference
    // to s.
    if (n >= s->length) return dbstr_ref(s);
    return s->prefix(n);
}

bool dbstr_fill_from_istream(DbMutableString *target, UTBufferedIStream *in) {
    Writer out(target);
    if (out.get() == nullptr) return false;
    in->CopyTo(out.get(), DBSTR_ALL);
    return out.close();
}

void val_join_strings(a_value &first, const a_value &second) {
    if (first.owner != VAL_OWNER_STRING || second.owner != VAL_OWNER_STRING) {
        err_assertion_request(ERR_JOIN_NON_STRING, "Error joining strings: non-string argument");
        return;
    }
    // A null side adds nothing: null joined with 'ab' gives 'ab', and 'ab' joined with null stays
    // 'ab'. The precision and scale are taken over together with the value.
    if (first.null) {
        first.prec_scale = second.prec_scale;
        val_assign(first, second);
        return;
    }
    if (second.null) return;
    a_string *a = val_string(first);
    a_string *joined = a->concat(a, val_string(second));
    // When the concatenation fails, first keeps its old value.
    if (joined == nullptr) return;
    val_set_string(first, joined, first.domain);
}

// ---- reading out

uint32_t a_string::copy_prefix(uint8_t *buffer, uint32_t n, const UTCollationImplementationBase *c) {
    uint32_t want = n < length ? n : length;
    uint32_t got = 0;
    {
        Reader in(this, 0);
        if (in.get()) got = in.get()->Read(buffer, want);
    }
    // Only a read that n may have cut short can end inside a character; with n above length the
    // whole value was read. For characters of 1, 2 and 2 bytes and n of 4, i goes 0, 1, 3, the
    // next end would be 5, and the answer is 3.
    if (multibyte(c) && n <= length && got > 0) {
        // Back to the end of the last whole character.
        uint32_t i = 0;
        while (i < got) {
            uint32_t next = i + 1 + c->Trail(buffer[i]);
            if (next > got) break;
            i = next;
        }
        got = i;
    }
    return got;
}

// Counts without copying: lead bytes are read and trail bytes skipped. With two-byte characters
// and max_bytes of 5, the third character would end at 6, so the answer is 4.
uint32_t a_string::whole_char_prefix(const UTCollationImplementationBase *c, uint32_t max_bytes) {
    if (!multibyte(c)) return max_bytes < length ? max_bytes : length;
    Reader in(this, 0);
    if (in.get() == nullptr) return 0;
    uint32_t at = 0;
    for (;;) {
        uint8_t b;
        if (ut_read_inline(in.get(), &b, 1) != 1) break;
        const uint32_t n = 1 + c->Trail(b);
        if (at + n > max_bytes) break;
        at += n;
        if (n > 1 && in.get()->Skip(n - 1) != n - 1) break;
    }
    return at;
}

bool a_string::convert_charset_into(a_string *source, const CharsetDef *from, const CharsetDef *to,
                                    CSConverter *holder, int *worst, bool (*stop)(uint64_t *, uint64_t)) {
    // Cleared before any check, so a caller that gets false from an early return does not read an
    // old status.
    if (worst != nullptr) *worst = 0;
    DbMutableString *self = dynamic_cast<DbMutableString *>(this);
    if (self == nullptr || source == nullptr) return false;
    CSConverter own;
    // A caller's holder is used in place of a local converter and stays open afterwards; only the
    // local one is closed here.
    CSConverter *h = holder != nullptr ? holder : &own;
    if (h->Init(&cs_context(), to, from) == 0 || h->converter() == nullptr) return false;
    h->converter()->Reset();
    Writer w(self);
    if (w.get() == nullptr) return false;
    bool stopped = false, lost = false;
    int result = 0;
    {
        // The block ends the converting stream before w.close(), because conv writes into the
        // writer's stream and must not outlive it.
        CSConvOStream conv(h, w.get());
        Reader in(source, 0);
        uint8_t piece[4096];
        uint64_t units = 0;
        for (;;) {
            const unsigned got = in.get() != nullptr ? in.get()->Read(piece, unsigned(sizeof piece)) : 0;
            // The callback runs before the end test, so it also sees the final read of 0 bytes.
            // units is its running total: this loop keeps it between calls but does not change it.
            if (stop != nullptr && stop(&units, got)) {
                stopped = true;
                break;
            }
            if (got == 0) break;
            conv.Write(piece, got);
            if (conv.worst_status >= kConvFailed) break;
            // A target that failed (no room) loses the value.
            if (conv.Failed() && conv.worst_status == 0) {
                lost = true;
                break;
            }
        }
        // An abandoned conversion is marked failed instead of flushed, so that no closing output
        // is added to a value the caller will be told is bad.
        if (stopped || lost || conv.worst_status >= kConvFailed) conv.SetError();
        else conv.Flush(true);
        result = conv.worst_status;
    }
    if (worst != nullptr) *worst = result;
    // The writer is closed whatever the outcome, so after false the target may hold part of the
    // converted text.
    const bool written = w.close();
    // Read before own.Close(), since the converter may belong to own.
    const bool valid = h->converter()->valid != 0;
    if (holder == nullptr) own.Close();
    return written && !stopped && !lost && result < kConvFailed && valid;
}

char *a_string::dup_cstr() {
    // A copy longer than a heap page is a large piece.
    const size_t size = size_t(length) + 1;
    const uint16_t tag = size > heap_max_piece_size() ? uint16_t(HEAP_TAG_LARGE) : uint16_t(HEAP_TAG_STRING);
    char *p = static_cast<char *>(heap_alloc(nullptr, tag, size));
    uint32_t got = dbstr_read(this, 0, reinterpret_cast<uint8_t *>(p), length);
    // The terminator follows the bytes actually read, so a short read leaves no uninitialized
    // bytes inside the text.
    p[got] = 0;
    return p;
}

// Same result as dup_cstr, but the memory comes from mem_alloc, so it must be freed by that
// allocator and not by the heap.
char *a_string::dup_cstr_malloc() {
    char *p = static_cast<char *>(mem_alloc(length + 1));
    uint32_t got = dbstr_read(this, 0, reinterpret_cast<uint8_t *>(p), length);
    p[got] = 0;
    return p;
}

// Equality of bytes, without a collation: texts that differ only in case are different here.
bool a_string::equals(a_string *other) {
    if (length != other->length) return false;
    Reader a(this, 0), b(other, 0);
    // A string that opens no stream can equal the other only when both are empty; the lengths are
    // already known to match.
    if (a.get() == nullptr || b.get() == nullptr) return length == 0;
    for (;;) {
        uint8_t x, y;
        unsigned gx = ut_read_inline(a.get(), &x, 1), gy = ut_read_inline(b.get(), &y, 1);
        if (gx != gy) return false;
        if (gx == 0) return true;
        if (x != y) return false;
    }
}

void dbstr_light_fill_stored(DbLightString *s, const uint8_t *stored, uint32_t n) {
    // The stored form begins with a prefix of one byte, or of three when the first byte is 255.
    // The prefix is only stepped over: n comes from the caller, and s must have room for that many
    // bytes.
    uint32_t prefix = stored[0] == 255 ? 3 : 1;
    memcpy(s->bytes(), stored + prefix, n);
    s->length = n;
}

// Any offset and size are accepted and cut to the value. For length 10, offset 8 and size 5 the
// end 13 becomes 10 and 2 bytes are read; offset 12 gives an empty range and 0. The 64-bit end
// keeps offset + size from wrapping.
uint32_t extarg_read_piece(a_string *s, uint32_t offset, uint8_t *buffer, uint32_t size) {
    uint32_t from = offset < s->length ? offset : s->length;
    uint64_t to = uint64_t(offset) + size;
    if (to > s->length) to = s->length;
    if (to <= from) return 0;
    return dbstr_read(s, from, buffer, uint32_t(to - from));
}

const char *dbstr_get_contiguous_cstr(a_string **holder, uint32_t n) {
    a_string *s = *holder;
    // The most text one piece can hold beside its header and the terminator.
    const uint32_t m = uint32_t(dbstr_piece_limit()) - (DbTempString::kHeader + 1);
    uint32_t c = 0;
    s->contiguous_data(&c);
    // The string is used in place when its contiguous part covers the n bytes asked for, or is
    // already as long as a piece allows, where a copy could offer no more. An n of 0 sets no
    // minimum, so only the second case applies.
    if (c == m || (n != 0 && c >= n)) {
        const char *p = s->c_str_min(n != 0 && n < c ? n : c);
        if (p) return p;
    }
    uint32_t want = s->length < m ? s->length : m;
    DbTempString *copy = dbstr_new_temp(s, want, 1, nullptr, nullptr, false);
    // On failure *holder still owns the old string.
    if (copy == nullptr) return nullptr;
    // The whole value is appended, although only want bytes were asked for, because the copy
    // replaces s in *holder and must not lose its tail.
    dbstr_append_string(copy, s, DBSTR_ALL);
    dbstr_release(s);
    *holder = copy;
    if (n == 0) return copy->c_str_min(0);
    uint32_t k = n < copy->length ? n : copy->length;
    // The answer points into the string now in *holder, so it is good only while that string is
    // held and unchanged. The request is capped at m, beyond which the text cannot be contiguous.
    return copy->c_str_min(k < m ? k : m);
}

// Copies even when s is already contiguous, so the text returned is shared with no other holder of
// s. The caller's reference moves from s to the copy.
const char *dbstr_make_private_cstr(a_string **holder, uint32_t n) {
    a_string *s = *holder;
    DbTempString *copy = dbstr_new_temp(s, n, 1, nullptr, nullptr, false);
    if (copy == nullptr) return nullptr;
    dbstr_append_string(copy, s, DBSTR_ALL);
    dbstr_release(s);
    *holder = copy;
    return copy->c_str_min(n);
}

void dbstr_truncate_held(a_string **holder, uint32_t n) {
    a_string *s = *holder;
    if (n >= s->length) return;
    DbMutableString *m = s->flags & DBSTR_COMPRESSED ? nullptr : dynamic_cast<DbMutableString *>(s);
    // Shortening in place is allowed only when nobody else can notice: the string must be mutable,
    // not compressed, held once, and not one that is never freed.
    if (m && s->refs < 2 && !(s->flags & DBSTR_NEVER_FREED)) {
        m->truncate(n);
        // The length is checked again because truncate may not have reached n; the copy below then
        // does the job.
        if (s->length == n) return;
    }
    a_string *copy = dbstr_prefix_copy(s, s, n);
    // Without memory for the copy, *holder keeps the string at its full length.
    if (copy == nullptr) return;
    dbstr_release(s);
    *holder = copy;
}

// ---- comparing and measuring

bool dbstr_has_nonblank_from(Connection *c, a_string *s, uint32_t offset) {
    // An offset at or past the end leaves nothing to look at, which counts as blank. Only the
    // space byte is blank in this scan; no collation is asked.
    if (offset >= s->length) return false;
    Reader in(s, offset, c);
    IDbIStream *r = in.get();
    if (r == nullptr) return false;
    for (;;) {
        while (r->cur_ < r->end_ptr_) {
            if (*r->cur_++ != ' ') return true;
        }
        // An empty window is not the end of the value, so the stream is asked before the next
        // window is fetched.
        if (r->AtEnd()) return false;
        r->Fill();
    }
}

uint32_t dbstr_skip_chars(UTBufferedIStream *in, uint32_t count, const UTCollationImplementationBase *c) {
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t b;
        if (ut_read_inline(in, &b, 1) != 1) break;
        uint32_t t = trail(c, b);
        // Adds what Skip really passed, so a character cut off at the end counts only the bytes it
        // has.
        bytes += 1 + (t ? in->Skip(t) : 0);
    }
    return bytes;
}

// ---- trimming and cutting

uint32_t dbstr_leading_blank_bytes(a_string *s, const UTCollationImplementationBase *c) {
    // A string made only of blanks answers its full length in bytes.
    Reader in(s, 0);
    if (in.get() == nullptr) return 0;
    uint32_t bytes = 0;
    uint8_t ch[4];
    for (uint32_t n; (n = read_char(in.get(), c, ch)) != 0; bytes += n)
        if (!is_blank(c, ch, n)) break;
    return bytes;
}

uint32_t dbstr_trimmed_end(a_string *s, const UTCollationImplementationBase *c) {
    // Scans forward because a trail byte cannot be told from a whole character when reading
    // backward. end moves only past a non-blank: for "ab  c  " it becomes 1, 2, then 5, and the
    // last two blanks leave it there. An all-blank string answers 0.
    Reader in(s, 0);
    if (in.get() == nullptr) return 0;
    uint32_t at = 0, end = 0;
    uint8_t ch[4];
    for (uint32_t n; (n = read_char(in.get(), c, ch)) != 0;) {
        at += n;
        if (!is_blank(c, ch, n)) end = at;
    }
    return end;
}

a_string *dbstr_ltrim(a_string *s, const void *owner, const UTCollationImplementationBase *c) {
    uint32_t lead = dbstr_leading_blank_bytes(s, c);
    // lead is a byte count, so substring gets no collation and works in bytes; passing c would
    // make it count characters.
    return s->substring(owner, lead, s->length - lead, nullptr);
}

a_string *dbstr_rtrim(a_string *s, const void *owner, const UTCollationImplementationBase *c) {
    return s->substring(owner, 0, dbstr_trimmed_end(s, c), nullptr);
}

a_string *dbstr_trim(a_string *s, const void *owner, const UTCollationImplementationBase *c) {
    uint32_t lead = dbstr_leading_blank_bytes(s, c);
    uint32_t end = dbstr_trimmed_end(s, c);
    // For three blanks lead is 3 and end is 0, so the unsigned difference would wrap; the test
    // turns it into an empty string.
    return s->substring(owner, lead, end > lead ? end - lead : 0, nullptr);
}

namespace {

// The string's end in the unit that substring uses with the same collation: characters when
// multibyte, else bytes.
uint32_t end_position(a_string *s, const UTCollationImplementationBase *c) {
    return multibyte(c) ? s->char_length(c) : s->length;
}

// Uses up both arguments, also when one is null or the concatenation fails, so callers can nest
// calls without tracking the pieces. A null piece makes the result null.
a_string *concat_released(a_string *a, const void *owner, a_string *b) {
    a_string *r = a && b ? a->concat(owner, b) : nullptr;
    dbstr_release(a);
    dbstr_release(b);
    return r;
}

}  // namespace

a_string *dbstr_delete_range(a_string *s, const void *owner, uint32_t start, uint32_t count,
                             const UTCollationImplementationBase *c) {
    // Summed in 64 bits, since start and count may each be near the 32-bit limit.
    const uint64_t after = uint64_t(start) + count;
    // Only start 0 with count 0 gets here: nothing is removed, and the caller still receives a
    // string of its own.
    if (after == 0) return s->clone_to_heap(owner, false);
    const uint32_t end = end_position(s, c);
    if (start == 0) return s->substring(owner, count, count < end ? end - count : 0, c);
    a_string *head = s->substring(owner, 0, start, c);
    // For length 10, start 4 and count 3 the head is the first 4 and the tail is 3 long from
    // position 7. A sum beyond 32 bits is clamped; the tail is empty then, as after lies past the
    // end.
    a_string *tail =
        s->substring(owner, after > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(after), after < end ? end - after : 0, c);
    return concat_released(head, owner, tail);
}

a_string *dbstr_replace_range(a_string *s, const void *owner, a_string *insert, uint32_t start, uint32_t count,
                              const UTCollationImplementationBase *c) {
    if (insert == nullptr || insert->length == 0) return dbstr_delete_range(s, owner, start, count, c);
    // The insert is cloned because concat_released releases what it is given, and insert still
    // belongs to the caller.
    a_string *p = start == 0
                      ? insert->clone_to_heap(owner, false)
                      : concat_released(s->substring(owner, 0, start, c), owner, insert->clone_to_heap(owner, false));
    const uint64_t after = uint64_t(start) + count;
    if (after == 0) return concat_released(p, owner, s->clone_to_heap(owner, false));
    const uint32_t end = end_position(s, c);
    // Replacing 3 at start 2 of "abcdef" with "XY" makes p "abXY"; the tail starts at 5, is 1
    // long, and the result is "abXYf".
    a_string *tail =
        s->substring(owner, after > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(after), after < end ? end - after : 0, c);
    return concat_released(p, owner, tail);
}

// ---- searching

uint32_t dbstr_locate(a_string *s, const uint8_t *pattern, uint32_t plen, int32_t start,
                      const UTCollationImplementationBase *c, Connection *conn, bool cancellable) {
    // Answers a one-based position counted from the start of the string, in characters when c is
    // multibyte; 0 means not found. start is the number of characters to pass over first, and a
    // negative one counts as 0.
    if (plen == 0) return 0;
    Reader in(s, 0, conn);
    IDbIStream *r = in.get();
    if (r == nullptr) return 0;
    const uint32_t k = start < 0 ? 0 : uint32_t(start);
    if (multibyte(c))
        dbstr_skip_chars(r, k, c);
    else
        r->Skip(k);
    // The pattern's characters: their byte offsets, so a candidate (a
    // matched prefix) is the index of the pattern character it waits for.
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < plen;) {
        offsets.push_back(i);
        i += 1 + trail(c, pattern[i]);
        // A pattern ending inside a character gets a shorter last character instead of an offset
        // past plen.
        if (i > plen) i = plen;
    }
    const uint32_t pchars = uint32_t(offsets.size());
    // The extra entry lets the length of every pattern character, the last included, be the
    // difference of two neighbouring offsets.
    offsets.push_back(plen);
    // Candidate lists are bounded by the pattern's character count: every
    // candidate is a different prefix length.
    std::vector<uint32_t> cands, next;
    cands.reserve(pchars);
    next.reserve(pchars);
    // Counts the characters consumed so far, starting with those skipped, so a match reports its
    // place in the whole string.
    uint32_t position = k;
    int32_t countdown = 0;
    uint8_t ch[4];
    for (;;) {
        uint32_t n;
        if (r->cur_ < r->end_ptr_ && trail(c, *r->cur_) == 0) {
            ch[0] = *r->cur_++;
            n = 1;
        } else {
            n = read_char(r, c, ch);
        }
        if (n == 0) return 0;
        ++position;
        next.clear();
        // Each character may start a new match while older ones go on. Looking for "aab" in
        // "aaab", the candidates after the characters are {1}, {1,2}, {1,2}; then 'b' completes
        // candidate 2 at position 4, and the answer is 4 - 3 + 1 = 2.
        if (same_char(c, ch, n, pattern, offsets[1])) {
            if (pchars == 1) return position;
            next.push_back(1);
        }
        for (uint32_t want : cands) {
            const uint8_t *p = pattern + offsets[want];
            if (same_char(c, ch, n, p, offsets[want + 1] - offsets[want])) {
                if (want + 1 == pchars) return position - pchars + 1;
                next.push_back(want + 1);
            }
        }
        cands.swap(next);
        // The countdown starts at 0, so the first character already checks for a cancel, then
        // every 1024th after it. A cancel answers 0 like a failed search, so the caller must tell
        // the two apart itself.
        if (cancellable && --countdown <= 0) {
            countdown = 1024;
            if (wrk_check_cancel(1)) return 0;
        }
    }
}

// ---- sending and receiving

namespace {

// Null when none is given and there is no current connection or it has none; the callers then
// answer 0.
Pres *presentation_of(Pres *given) {
    if (given) return given;
    Connection *c = conn_current();
    return c ? c->presentation : nullptr;
}

bool error_pending() {
    a_request *r = req_current();
    return r && req_error_pending(&r->error);
}

}  // namespace

int dbstr_send_to_client(a_string *s, uint32_t offset, int type, uint32_t n, uint32_t client_length, void *extra,
                         Pres *given) {
    Pres *pres = presentation_of(given);
    Connection *c = conn_current();
    if (pres == nullptr) return 0;
    // The client length is announced before any byte goes out, so the converted size must be known
    // first. The measured sum replaces the client_length passed in.
    if (c && c->converts_charsets && type >= 33 && type <= 36) {
        // Measured in a first pass; the bytes are then sent from a second
        // stream at the value's start.
        Reader measure(s, offset, c);
        IDbIStream *in = measure.get();
        uint32_t left = n, converted = 0;
        while (in && left > 0) {
            if (in->cur_ == in->end_ptr_) {
                if (in->AtEnd()) break;
                in->Fill();
                continue;
            }
            uint32_t take = uint32_t(in->end_ptr_ - in->cur_) < left ? uint32_t(in->end_ptr_ - in->cur_) : left;
            converted += pres->ConvertedLength(in->cur_, take);
            in->cur_ += take;
            left -= take;
        }
        client_length = converted;
    }
    Reader reader(s, offset, c);
    IDbIStream *in = reader.get();
    if (in == nullptr) return 0;
    // A short value is gathered whole before anything is sent, so a short read or a pending error
    // can still stop it without leaving a half-sent value.
    if (n <= 250) {
        uint8_t buffer[250];
        uint32_t got = in->Read(buffer, n);
        if (got != n || error_pending()) return 0;
        return pres->SendValue(type, buffer, n, client_length, extra, 0);
    }
    // From here the value is announced as n bytes and goes out window by window, without an
    // intermediate copy. An input that ends early answers 0 after the value has been started.
    if (!pres->BeginLongValue(type, n, client_length, extra, 0)) return 0;
    for (uint32_t left = n; left > 0;) {
        if (in->cur_ == in->end_ptr_) {
            if (in->AtEnd()) return 0;
            in->Fill();
            continue;
        }
        uint32_t take = uint32_t(in->end_ptr_ - in->cur_) < left ? uint32_t(in->end_ptr_ - in->cur_) : left;
        if (!pres->SendPiece(in->cur_, take)) return 0;
        in->cur_ += take;
        left -= take;
    }
    return pres->EndLongValue(0);
}

int dbstr_receive_client_pieces(UTBufferedOStream *out, uint32_t n) {
    Pres *pres = presentation_of(nullptr);
    if (pres == nullptr) return 0;
    // n is the length of the first piece only; each later length comes from the presentation, and
    // 0 ends the value.
    for (uint32_t left = n;;) {
        while (left > 0) {
            if (out->cur_ == out->end_ptr_) {
                out->Drain();
                // Checked right after Drain, since a failed stream might never offer room and the
                // loop would not end.
                if (out->Failed()) return 0;
                continue;
            }
            uint32_t room = uint32_t(out->end_ptr_ - out->cur_);
            // Read straight into the target's window, limited by the smaller of the piece's rest
            // and the room; the cursor moves only by what arrived.
            uint32_t got = pres->ReadPiece(out->cur_, left < room ? left : room);
            if (got == 0) return 0;
            out->cur_ += got;
            left -= got;
        }
        left = pres->NextPieceLength();
        if (left == 0) return pres->FinishReceive();
    }
}

int dbstr_receive_client_converted(UTBufferedOStream *target, uint32_t n, CSConverter *holder) {
    Pres *pres = presentation_of(nullptr);
    Connection *c = conn_current();
    if (pres == nullptr) return 0;
    // One converting stream serves all pieces, because a piece may end in the middle of a
    // character.
    CSConvOStream conv(holder, target);
    uint8_t buffer[4096];
    for (uint32_t left = n;;) {
        while (left > 0) {
            uint32_t got = pres->ReadPiece(buffer, left < sizeof buffer ? left : uint32_t(sizeof buffer));
            if (got == 0) return 0;
            conv.Write(buffer, got);
            left -= got;
        }
        left = pres->NextPieceLength();
        if (left == 0) break;
    }
    // Flushed only after the last piece and before the status is checked, so that trouble found at
    // the very end of the text still counts.
    conv.Flush(true);
    // A conversion that the check refuses answers 0 without FinishReceive.
    if (c && c->charset && !conn_check_charset_conversion(c->charset, conv.worst_status, holder)) return 0;
    return pres->FinishReceive();
}
