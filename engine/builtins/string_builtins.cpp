// The character and search built-ins of the string family (see
// string_builtins.h).
#include "engine/builtins/string_builtins.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/builtins/builtin_value_io.h"
#include "engine/build/option_snapshot.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/rope.h"
#include "engine/values/soundex.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "utils/etc/collation.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/converters.h"
#include "utils/streams/bit_runs.h"
#include "utils/unix/uuid_gen.h"

namespace {

// ---- frame access ----

a_value &arg(dfm_CallFrame *f, uint32_t i) { return *f->GetArg(i); }
a_string *str_arg(dfm_CallFrame *f, uint32_t i) { return val_string(arg(f, i)); }
int64_t int_arg(dfm_CallFrame *f, uint32_t i) { return val_get_int64(arg(f, i)); }

// The collation of a character class (none for the other classes).
const UTCollationImplementationBase *collation_of_class(int c) {
    // The classes are STR, NSTR and XML. For the others the null collation makes the callers work
    // in bytes.
    if (c != 12 && c != 13 && c != 21) return nullptr;
    return dtype_collation(dtype_class(c));
}
const UTCollationImplementationBase *collation_of(dfm_CallFrame *f, uint32_t i) {
    return collation_of_class(blt_arg_class(f, i));
}
bool multibyte(const UTCollationImplementationBase *c) { return c != nullptr && c->multibyte != 0; }
// The number of bytes that follow lead byte b, so that 1 + trail() is the length of the character.
// It is 0 without a multibyte collation, which makes each byte a character.
unsigned trail(const UTCollationImplementationBase *c, uint8_t b) { return multibyte(c) ? c->Trail(b) : 0; }

// Characters of s under the collation (bytes when it is not multibyte).
uint32_t char_count(const UTCollationImplementationBase *c, a_string *s) {
    return multibyte(c) ? s->char_length(c) : s->length;
}

// The result takes over the reference (none: the result stays NULL).
void set_string(dfm_CallFrame *f, a_string *s) {
    if (s != nullptr) val_set_string(f->result, s, blt_result_domain(f));
}
void set_bytes(dfm_CallFrame *f, const void *bytes, size_t n) {
    set_string(f, dbstr_new_temp_from_bytes(static_cast<const uint8_t *>(bytes), uint32_t(n), blt_heap(f)));
}
void set_int(dfm_CallFrame *f, int64_t x) {
    // The value is passed as its low and high 32-bit halves; -1 becomes 0xFFFFFFFF twice, so the
    // sign survives.
    val_set_integer(f->result, uint32_t(x), uint32_t(uint64_t(x) >> 32), blt_result_domain(f));
}
a_string *empty_string(dfm_CallFrame *f) { return dbstr_new_temp_from_bytes(nullptr, 0, blt_heap(f)); }

// All bytes of a string in one piece (a private copy when it is not held
// in one); false, with 164 naming the parameter, when they cannot be had.
bool whole_bytes(dfm_CallFrame *f, a_string *s, std::string *out, int parameter) {
    out->clear();
    // No error is raised and no result set on this path, unlike the failed allocation below.
    if (s == nullptr) return false;
    try {
        out->resize(s->length);
    } catch (...) {
        char text[16];
        snprintf(text, sizeof text, "Parameter %d", parameter);
        err_raise1(STR_ERR_BAD_PARAMETER, text);
        f->SetResultNull();
        return false;
    }
    const uint32_t n = s->length ? dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&(*out)[0]), s->length) : 0;
    // A short read leaves fewer bytes than the length promised, so the string is cut to what was
    // really read.
    out->resize(n);
    return true;
}

// A temporary string written through its output stream.
class TempWriter {
public:
    // The constructor cannot report failure, so users test out() for null before writing.
    TempWriter(dfm_CallFrame *f, uint32_t size) {
        DbTempString *t = dbstr_new_temp(blt_heap(f), size, 1, nullptr, nullptr, false);
        string_ = t;
        out_ = t != nullptr ? t->open_ostream(&storage_, blt_current_connection(f)) : nullptr;
    }
    ~TempWriter() {
        // The stream writes into string_, so it has to be ended before the string is released.
        Close();
        if (string_ != nullptr) dbstr_release(string_);
    }
    // The writer owns one string reference and a stream built inside its own storage; a copy would
    // release the first twice and point into the storage of another object.
    TempWriter(const TempWriter &) = delete;
    TempWriter &operator=(const TempWriter &) = delete;
    IDbOStream *out() const { return out_; }
    void Write(const void *p, size_t n) {
        if (out_ != nullptr && n != 0) out_->Write(p, unsigned(n));
    }
    bool Close() {
        if (out_ == nullptr) return false;
        // The failure state must be read before the stream is destroyed.
        const bool ok = !out_->Failed();
        // The stream was opened in storage_, not allocated by itself, so its destructor is called
        // by hand and nothing is deleted.
        out_->~IDbOStream();
        out_ = nullptr;
        return ok;
    }
    // Closes the stream and hands the string over (none when writing failed).
    a_string *Take() {
        const bool ok = out_ != nullptr ? Close() : string_ != nullptr;
        a_string *s = ok ? string_ : nullptr;
        // Ownership passes to the caller; clearing the pointer keeps the destructor from releasing
        // the string.
        if (ok) string_ = nullptr;
        return s;
    }

private:
    a_dbstr_stream_storage storage_;
    DbTempString *string_ = nullptr;
    IDbOStream *out_ = nullptr;
};

}  // namespace

// ---- lengths ----

int fcn_char_length(dfm_CallFrame *f) {
    set_int(f, char_count(collation_of(f, 0), str_arg(f, 0)));
    return 1;
}
int fcn_byte_length(dfm_CallFrame *f) {
    set_int(f, str_arg(f, 0)->length);
    return 1;
}
namespace {
// A bit string starts with its bit count in four bytes, lowest first, followed by the bits. The
// bytes 0A 00 00 00 mean 10 bits. A value too short to hold the count has none.
uint32_t bit_count(a_string *s) {
    uint8_t b[4] = {0, 0, 0, 0};
    if (dbstr_read(s, 0, b, 4) < 4) return 0;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
}  // namespace
int fcn_bit_length(dfm_CallFrame *f) {
    set_int(f, bit_count(str_arg(f, 0)));
    return 1;
}
int fcn_varbit_byte_length(dfm_CallFrame *f) {
    // Bits are rounded up to whole bytes: 10 bits give 17 / 8 = 2. The sum is made in 64 bits so
    // that a count near the 32-bit limit does not wrap.
    set_int(f, (uint64_t(bit_count(str_arg(f, 0))) + 7) / 8);
    return 1;
}

// ---- case and trims ----

namespace {
// With a collation the mapping is left to its stream methods. Without one just the ASCII letters
// change, each byte on its own, so it does not matter where a piece ends.
int map_case(dfm_CallFrame *f, bool upper) {
    a_string *s = str_arg(f, 0);
    const UTCollationImplementationBase *c = collation_of(f, 0);
    TempWriter w(f, s->length);
    if (w.out() == nullptr) return 0;
    DbStringReader in(s);
    if (c != nullptr) {
        if (upper)
            c->UpperStream(w.out(), in.get());
        else
            c->LowerStream(w.out(), in.get());
    } else {
        uint8_t piece[1024];
        for (unsigned n; (n = in.get()->Read(piece, sizeof piece)) != 0;) {
            for (unsigned i = 0; i < n; ++i) {
                const uint8_t b = piece[i];
                if (upper && b >= 'a' && b <= 'z') piece[i] = uint8_t(b - 32);
                if (!upper && b >= 'A' && b <= 'Z') piece[i] = uint8_t(b + 32);
            }
            w.Write(piece, n);
        }
    }
    set_string(f, w.Take());
    return 1;
}
}  // namespace
int fcn_lower(dfm_CallFrame *f) { return map_case(f, false); }
int fcn_upper(dfm_CallFrame *f) { return map_case(f, true); }

int fcn_ltrim(dfm_CallFrame *f) {
    set_string(f, dbstr_ltrim(str_arg(f, 0), blt_heap(f), collation_of(f, 0)));
    return 1;
}
int fcn_rtrim(dfm_CallFrame *f) {
    set_string(f, dbstr_rtrim(str_arg(f, 0), blt_heap(f), collation_of(f, 0)));
    return 1;
}
int fcn_trim(dfm_CallFrame *f) {
    set_string(f, dbstr_trim(str_arg(f, 0), blt_heap(f), collation_of(f, 0)));
    return 1;
}

// ---- substrings ----

namespace {

// The positions of substr and byte_substr: s, start S and length N (the
// factory supplies 2147483647 for a call without one), counted in
// characters under a multibyte collation, else in bytes.
int fcn_substr_impl(dfm_CallFrame *f, const UTCollationImplementationBase *c, const char *name) {
    // Both rule sets below reduce S and N to a zero-based start p0 and a count that is not
    // negative; the substring call at the end is shared.
    a_string *s = str_arg(f, 0);
    const int64_t S = int_arg(f, 1), N = int_arg(f, 2);
    // byte_substr passes no collation, so the ANSI rules do not reach it whatever the option says.
    // The same holds for substr of an argument without a collation.
    const bool ansi = c != nullptr && (blt_option(f, OPTSNAP_ANSI_SUBSTRING, 0) & 1) != 0;
    const UTCollationImplementationBase *positions = multibyte(c) ? c : nullptr;
    int64_t p0 = 0, count = 0;
    if (ansi) {
        // Under the ANSI rules a negative length is an error, while the other branch reads it as a
        // direction.
        if (N < 0) {
            f->RaiseBadArgument(name, 2);
            return 0;
        }
        if (S >= 1) {
            p0 = S - 1;
            count = N;
        } else {
            p0 = 0;
            // Positions before the first character use up length. For 'abcdef' with S = -1 and N =
            // 4 the count is -1 + 4 - 1 = 2, giving 'ab'.
            count = S + N - 1 > 0 ? S + N - 1 : 0;
        }
    } else {
        int64_t P = S;
        // Start 0 means the first position for a forward length and the last one for a negative
        // length.
        if (S == 0) P = N >= 0 ? 1 : -1;
        // A negative start counts from the end: with 6 characters, -2 becomes 6 - 2 + 1 = 5, the
        // fifth.
        if (P < 0) P = int64_t(char_count(positions, s)) + P + 1;
        if (N >= 0) {
            p0 = P - 1;
            count = N;
        } else {
            // A negative length takes the characters that end at P, with P included. For 'abcdef',
            // P = 5 and N = -3 give p0 = 2 and count 3, which is 'cde'.
            p0 = P + N;  // P - |N|
            count = -N;
        }
        // What lies before the string is dropped from the count. P = 2 with N = -5 gives p0 = -3
        // and count 5, corrected to start 0 and count 2.
        if (p0 < 0) {
            count = count + p0 > 0 ? count + p0 : 0;
            p0 = 0;
        }
    }
    // The start is narrowed to 32 bits below. Without this test a huge one would wrap round to a
    // position inside the string; here it yields an empty result.
    if (p0 > int64_t(0xFFFFFFFFu)) {
        p0 = 0xFFFFFFFFu;
        count = 0;
    }
    set_string(f, s->substring(blt_heap(f), uint32_t(p0), uint64_t(count), positions));
    return 1;
}

}  // namespace

int fcn_substr(dfm_CallFrame *f) { return fcn_substr_impl(f, collation_of(f, 0), "substr"); }
int fcn_byte_substr(dfm_CallFrame *f) { return fcn_substr_impl(f, nullptr, "byte_substr"); }

int fcn_bit_substr(dfm_CallFrame *f) {
    a_string *s = str_arg(f, 0);
    const int64_t B = bit_count(s);
    const int64_t S = int_arg(f, 1);
    int64_t N = int_arg(f, 2), i;
    if (N < 0 && S == 0) {
        i = B - 1;
    } else {
        // From here on i is the zero-based first bit. With 10 bits, S = 3 gives 2 and S = -2 gives
        // 8.
        i = S > 0 ? S - 1 : S == 0 ? 0 : B + S;
    }
    // A start before the first bit costs length: i = -2 with N = 5 becomes i = 0 with N = 3.
    if (i < 0) {
        N += i;
        i = 0;
    }
    const int64_t j = i + N;
    int64_t lo = i, hi = j;
    if (N < 0) {
        lo = j > 0 ? j : 0;
        hi = i;
    }
    // Both ends are held within the string and hi is kept from falling below lo, so the difference
    // cannot go negative. With 10 bits, S = 9 and N = 5 the range 8 to 13 becomes 8 to 10, two
    // bits.
    if (lo > B) lo = B;
    if (hi > B) hi = B;
    if (hi < lo) hi = lo;
    const uint32_t bits = uint32_t(hi - lo);
    TempWriter w(f, 16);
    if (w.out() == nullptr) return 0;
    // The result needs the same four-byte count, lowest byte first, that bit_count reads; it has
    // to be written before the bits.
    const uint8_t head[4] = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
    w.Write(head, 4);
    {
        a_dbstr_stream_storage storage;
        // Offset 4 skips the source's bit count.
        IDbIStream *in = s->open_istream(&storage, 4, blt_current_connection(f));
        if (in != nullptr) {
            BitRunReader reader(in);
            // The reader is told the number of 32-bit words, rounded up: 10 bits take one word, 33
            // take two.
            reader.Start(uint32_t((B + 31) / 32));
            BitRunWriter writer(w.out());
            uint32_t last = 0;
            writer.CopyBitsAt(&reader, &last, uint32_t(lo), bits);
            // Flushing has to come before Take() closes the stream the writer sends its bits to.
            writer.Flush();
            in->~IDbIStream();
        }
    }
    set_string(f, w.Take());
    return 1;
}

// ---- left and right ----

int fcn_left(dfm_CallFrame *f) {
    a_string *s = str_arg(f, 0);
    const int64_t n = int_arg(f, 1);
    const UTCollationImplementationBase *c = collation_of(f, 0);
    // Without multibyte characters the count is one of bytes and is clamped here to 0 up to the
    // length.
    if (!multibyte(c)) {
        const uint32_t k = n < 0 ? 0 : n > int64_t(s->length) ? s->length : uint32_t(n);
        set_string(f, s->substring(blt_heap(f), 0, k, nullptr));
        return 1;
    }
    if (n <= 0) {
        set_string(f, empty_string(f));
        return 1;
    }
    // No clamping is needed above: n is positive and the count is passed in 64 bits.
    set_string(f, s->substring(blt_heap(f), 0, uint64_t(n), c));
    return 1;
}

int fcn_right(dfm_CallFrame *f) {
    a_string *s = str_arg(f, 0);
    const int64_t n = int_arg(f, 1);
    const UTCollationImplementationBase *c = collation_of(f, 0);
    if (!multibyte(c)) {
        const uint32_t k = n < 0 ? 0 : n > int64_t(s->length) ? s->length : uint32_t(n);
        // The clamp above keeps k within the length, so the subtraction cannot wrap below zero.
        set_string(f, s->substring(blt_heap(f), s->length - k, k, nullptr));
        return 1;
    }
    if (n <= 0) {
        set_string(f, empty_string(f));
        return 1;
    }
    // The characters are counted after the cheap case is out of the way. With 6 characters and n =
    // 2 the substring starts at 4.
    const uint32_t C = char_count(c, s);
    if (n < int64_t(C)) {
        set_string(f, s->substring(blt_heap(f), uint32_t(C - n), uint64_t(n), c));
    } else {
        // The whole string is asked for, so it is shared rather than copied. The extra reference
        // is needed because set_string takes one over.
        set_string(f, dbstr_ref(s));
    }
    return 1;
}

// ---- insertion, range replacement, reversal, repetition ----

int fcn_insertstr(dfm_CallFrame *f) {
    const int64_t pos = int_arg(f, 0);
    a_string *s = str_arg(f, 1);
    const UTCollationImplementationBase *c = collation_of(f, 1);
    const UTCollationImplementationBase *positions = multibyte(c) ? c : nullptr;
    const uint32_t count = char_count(positions, s);
    // The position is the number of characters before the insertion, held between 0 and the
    // length. Inserting 'X' into 'abcd' at 2 gives 'abXcd'.
    const uint32_t at = pos < 0 ? 0 : pos > int64_t(count) ? count : uint32_t(pos);
    // Insertion is the replacement of an empty range, hence the length 0.
    set_string(f, dbstr_replace_range(s, blt_heap(f), str_arg(f, 2), at, 0, positions));
    return 1;
}

int fcn_stuff(dfm_CallFrame *f) {
    // The fourth argument is left out of this test: a NULL there does not make the result NULL but
    // is passed on below as no replacement string.
    if (arg(f, 0).null || arg(f, 1).null || arg(f, 2).null) return 1;
    a_string *s = str_arg(f, 0);
    const int64_t start = int_arg(f, 1), n = int_arg(f, 2);
    const UTCollationImplementationBase *c = collation_of(f, 0);
    const UTCollationImplementationBase *positions = multibyte(c) ? c : nullptr;
    // The start is one-based and may lie just past the end: for 'abc' a start of 4 appends, while
    // 5 leaves the result NULL.
    if (start <= 0 || n < 0 || start - 1 > int64_t(char_count(positions, s))) return 1;
    a_string *rep = arg(f, 3).null ? nullptr : str_arg(f, 3);
    // The length is capped rather than cast, since a cast would turn a length just above 32 bits
    // into a small one.
    const uint32_t count = n > int64_t(0xFFFFFFFFu) ? 0xFFFFFFFFu : uint32_t(n);
    set_string(f, dbstr_replace_range(s, blt_heap(f), rep, uint32_t(start - 1), count, positions));
    return 1;
}

int fcn_reverse(dfm_CallFrame *f) {
    std::string bytes;
    if (!whole_bytes(f, str_arg(f, 0), &bytes, 1)) return 0;
    const UTCollationImplementationBase *c = collation_of(f, 0);
    std::string out(bytes.size(), '\0');
    const size_t n = bytes.size();
    // Characters change places but keep the order of their bytes. In UTF-8, 61 C3 A9 62 becomes 62
    // C3 A9 61.
    if (multibyte(c)) {
        size_t at = n;
        for (size_t i = 0; i < n;) {
            size_t len = 1 + trail(c, uint8_t(bytes[i]));
            // A last character that is cut short counts with the bytes it has. The lengths then
            // add up to exactly n, and at ends at 0 instead of running below it.
            if (i + len > n) len = n - i;
            at -= len;
            memcpy(&out[at], &bytes[i], len);
            i += len;
        }
    } else {
        for (size_t i = 0; i < n; ++i) out[n - 1 - i] = bytes[i];
    }
    set_bytes(f, out.data(), out.size());
    return 1;
}

namespace {
// n copies of s: a count whose bytes pass the longest value (2147483646
// bytes) raises 483 under string_rtruncation, else is cut to the copies
// that fit.
int repeat_of(dfm_CallFrame *f, a_string *s, int64_t n) {
    // A negative count is treated as zero copies.
    if (n <= 0) n = 0;
    if (s->length != 0 && uint64_t(n) * s->length > uint64_t(DBSTR_MAX_LENGTH)) {
        if ((blt_option(f, OPTSNAP_STRING_RTRUNCATION, 0) & 1) != 0) {
            err_raise(STR_ERR_TOO_LONG);
            f->SetResultNull();
            return 0;
        }
        // For 3000000 copies of 1000 bytes the limit allows 2147483646 / 1000 = 2147483 whole
        // copies; a copy is not split to fill the rest.
        n = int64_t(DBSTR_MAX_LENGTH / s->length);
    }
    // An empty string skips the length test above, so its count may still be huge. One copy gives
    // the same empty result and fits the 32-bit count.
    if (s->length == 0 && n > 1) n = 1;
    set_string(f, dbstr_repeat(s, blt_heap(f), uint32_t(n)));
    return 1;
}
}  // namespace

int fcn_repeat(dfm_CallFrame *f) { return repeat_of(f, str_arg(f, 0), int_arg(f, 1)); }

int fcn_space(dfm_CallFrame *f) {
    a_string *blank = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(" "), 1, blt_heap(f));
    if (blank == nullptr) return 0;
    // Going through repeat_of gives space() the same length limit and the same string_rtruncation
    // rule as repeat().
    const int r = repeat_of(f, blank, int_arg(f, 0));
    // repeat_of does not take over the reference, so the blank is released here whether or not it
    // succeeded.
    dbstr_release(blank);
    return r;
}

// ---- character codes ----

int fcn_ascii(dfm_CallFrame *f) {
    a_string *s = str_arg(f, 0);
    if (s->length == 0) {
        set_int(f, 0);
        return 1;
    }
    const uint8_t b = s->first_byte();
    // The lead byte of a longer character has no single-byte code, so the result stays NULL. The
    // test uses the collation of class 12, not the one of the argument.
    if (trail(collation_of_class(12), b) != 0) return 1;
    set_int(f, b);
    return 1;
}

int fcn_unicode(dfm_CallFrame *f) {
    a_string *s = str_arg(f, 0);
    uint8_t b[4] = {0, 0, 0, 0};
    const uint32_t n = dbstr_read(s, 0, b, 4);
    // An empty string has no first character; the result stays NULL, where ascii() answers 0.
    if (n == 0) return 1;
    // These bytes do not start a multibyte UTF-8 sequence, so the byte itself is the answer. This
    // covers ASCII as well as stray continuation bytes.
    if (b[0] < 0xC0 || b[0] > 0xF4) {
        set_int(f, b[0]);
        return 1;
    }
    // The number of continuation bytes, read from the lead byte. A sequence that the string cuts
    // short answers 0.
    const uint32_t need = b[0] >= 0xF0 ? 3 : b[0] >= 0xE0 ? 2 : 1;
    if (n < need + 1) {
        set_int(f, 0);
        return 1;
    }
    uint32_t cp = b[0] & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
    // Each continuation byte adds six bits. E2 82 AC starts with 2, then becomes 0x82 and finally
    // 0x20AC, which is 8364.
    for (uint32_t i = 1; i <= need; ++i) cp = cp << 6 | (b[i] & 0x3F);
    set_int(f, cp);
    return 1;
}

int fcn_char(dfm_CallFrame *f) {
    const int64_t n = int_arg(f, 0);
    // A number that does not fit one byte leaves the result NULL instead of being wrapped.
    if (n < 0 || n > 255) return 1;
    const uint8_t b = uint8_t(n);
    set_bytes(f, &b, 1);
    return 1;
}

int fcn_nchar(dfm_CallFrame *f) {
    const int64_t n = int_arg(f, 0);
    // 0x10FFFF is the last Unicode code point; numbers outside the range leave the result NULL.
    if (n < 0 || n > 0x10FFFF) return 1;
    const uint32_t cp = uint32_t(n);
    uint8_t b[4];
    size_t len;
    if (cp < 0x80) {
        b[0] = uint8_t(cp);
        len = 1;
    } else if (cp < 0x800) {
        // Two bytes carry 5 and 6 bits: 0xE9 becomes C3 A9.
        b[0] = uint8_t(0xC0 | cp >> 6);
        b[1] = uint8_t(0x80 | (cp & 0x3F));
        len = 2;
    } else if (cp < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
        b[0] = uint8_t(0xE0 | cp >> 12);
        b[1] = uint8_t(0x80 | (cp >> 6 & 0x3F));
        b[2] = uint8_t(0x80 | (cp & 0x3F));
        len = 3;
    } else {
        // Four bytes carry 3, 6, 6 and 6 bits: 0x1F600 becomes F0 9F 98 80.
        b[0] = uint8_t(0xF0 | cp >> 18);
        b[1] = uint8_t(0x80 | (cp >> 12 & 0x3F));
        b[2] = uint8_t(0x80 | (cp >> 6 & 0x3F));
        b[3] = uint8_t(0x80 | (cp & 0x3F));
        len = 4;
    }
    set_bytes(f, b, len);
    return 1;
}

// ---- number text ----

namespace {
std::string fixed_point(int width, int decimals, double x) {
    // The buffer relies on the limits fcn_str keeps: width and decimals up to 128 and a number of
    // at most about 127 digits before the point.
    char text[512];
    snprintf(text, sizeof text, "%*.*f", width, decimals, x);
    return text;
}
}  // namespace

int fcn_str(dfm_CallFrame *f) {
    const double x = val_get_real(arg(f, 0));
    const uint32_t n = f->ArgCount();
    int64_t len = n >= 2 ? int_arg(f, 1) : 10;
    int64_t dec = n >= 3 ? int_arg(f, 2) : 0;
    // A length outside 1 to 128 leaves the result NULL; the number of decimals is merely forced
    // into 0 to len.
    if (len < 1 || len > 128) return 1;
    if (dec > len) dec = len;
    if (dec < 0) dec = 0;
    std::string text;
    // Numbers beyond these bounds skip the formatting, as does a NaN, which fails both
    // comparisons. The empty text then turns into asterisks below.
    if (x > -1e126 && x < 1e127) {
        text = fixed_point(int(len), int(dec), x);
        if (int64_t(text.size()) > len) {
            // When the text is too wide, decimals are given up before the number is. str(123.456,
            // 5, 3) first gives 7 characters; with the point at 3 there is room for 5 - 3 - 1 = 1
            // decimal, and the result is 123.5.
            const size_t point = text.find('.');
            if (point != std::string::npos && int64_t(point) < len)
                text = fixed_point(int(len), int(len - int64_t(point) - 1), x);
            else
                text.assign(size_t(len), '*');
        }
    }
    // Rounding to fewer decimals can add a digit: 99.96 in 4 characters becomes 100.0, which is
    // too wide again. Since shorter text was padded by the format, the result has exactly len
    // bytes.
    if (text.empty() || int64_t(text.size()) > len) text.assign(size_t(len), '*');
    set_bytes(f, text.data(), text.size());
    return 1;
}

// ---- character-set conversion ----

namespace {

const CharsetDef *charset_by_name(dfm_CallFrame *f, const char *name) {
    Connection *c = blt_current_connection(f);
    // With a database its own lookup decides on each name, including the special ones handled
    // below.
    if (c != nullptr && c->database != nullptr) return c->database->CharsetByName(name);
    // Without a database the names of its own sets are those of the
    // collations in use.
    if (strcasecmp(name, "db_charset") == 0 || strcasecmp(name, "char_charset") == 0)
        return dtype_charset_info(dtype_class(12));
    if (strcasecmp(name, "nchar_charset") == 0) return dtype_charset_info(dtype_class(13));
    if (strcasecmp(name, "os_charset") == 0) return cs_default_charset(false);
    return cs_find_charset(name, kSchemeAny);
}

// The text of argument i up to 255 bytes, NUL-terminated; false with 164
// naming the parameter when it has none.
bool text_arg(dfm_CallFrame *f, uint32_t i, char *out, size_t size, int parameter) {
    a_string *s = str_arg(f, i);
    if (s == nullptr) {
        char text[16];
        snprintf(text, sizeof text, "Parameter %d", parameter);
        err_raise1(STR_ERR_BAD_PARAMETER, text);
        f->SetResultNull();
        return false;
    }
    // One byte is kept back for the NUL, so a longer name is cut without an error.
    const uint32_t n = dbstr_read(s, 0, reinterpret_cast<uint8_t *>(out), uint32_t(size - 1));
    out[n] = '\0';
    return true;
}

// The string's bytes converted from one set into another, streamed in
// pieces; the worst status the converter gave, kConvFailed when none could
// be built.
int convert_into(dfm_CallFrame *f, a_string *s, const CharsetDef *target, const CharsetDef *source,
                 a_string **result) {
    *result = nullptr;
    CSConverter holder;
    const int made = holder.Init(&cs_context(), target, source);
    if (made == 0 || holder.converter() == nullptr) return kConvFailed;
    CharsetConverterBase *conv = holder.converter();
    conv->Reset();
    // An upper estimate of the output: each input byte may become one character of the target's
    // greatest width, taken as 4 when not given. 100 bytes into a set of up to 4 bytes give 401.
    // The estimate is made in 64 bits and capped below.
    const uint64_t size = uint64_t(s->length) * (target->max_bytes ? target->max_bytes : 4) + 1;
    TempWriter w(f, size > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(size));
    if (w.out() == nullptr) return kConvFailed;
    ConvertScratch scratch;
    uint8_t in_piece[4096], out_piece[16384];
    int worst = kConvDone;
    DbStringReader reader(s);
    // Bytes the converter left unread at the end of a piece, such as a character cut in two. They
    // are moved to the front and the next read goes in behind them.
    size_t carried = 0;
    for (;;) {
        const unsigned got = reader.get()->Read(in_piece + carried, unsigned(sizeof in_piece - carried));
        const size_t have = carried + got;
        // The end is seen as an empty read, so the converter gets one more call with last set, to
        // deal with what was carried over or held back.
        const bool last = got == 0;
        const uint8_t *in = in_piece;
        for (;;) {
            uint8_t *o = out_piece;
            const int r = conv->Convert(&scratch, &o, out_piece + sizeof out_piece, &in, in_piece + have, last);
            w.Write(out_piece, size_t(o - out_piece));
            // A full output buffer is no result yet: the piece is written and the conversion goes
            // on from where the input pointer stands.
            if (r != kConvOutputFull) {
                // Statuses are ordered by severity, so the greatest one seen is kept for the whole
                // string.
                if (r > worst) worst = r;
                break;
            }
        }
        carried = size_t(in_piece + have - in);
        if (carried != 0) memmove(in_piece, in, carried);
        if (last) break;
    }
    holder.Close();
    *result = w.Take();
    return *result != nullptr ? worst : kConvFailed;
}

int to_charset(dfm_CallFrame *f, const CharsetDef *target) {
    a_string *s = str_arg(f, 0);
    // Starting from the target means that a one-argument call on class 14, BIN, finds both sets
    // equal and hands the bytes back unconverted.
    const CharsetDef *source = target;
    if (f->ArgCount() >= 2) {
        char name[256];
        if (!text_arg(f, 1, name, sizeof name, 2)) return 0;
        source = charset_by_name(f, name);
        if (source == nullptr) {
            err_raise1(STR_ERR_UNKNOWN_CHARSET, name);
            f->SetResultNull();
            return 0;
        }
    } else if (blt_arg_class(f, 0) != 14) {
        source = dtype_charset_info(dtype_class(blt_arg_class(f, 0)));
    }
    if (source == target || source == nullptr || target == nullptr) {
        // The argument itself becomes the result, with a reference added for set_string to take
        // over.
        set_string(f, dbstr_ref(s));
        return 1;
    }
    a_string *out = nullptr;
    const int worst = convert_into(f, s, target, source, &out);
    // A failed conversion gives NULL without an error, unlike fcn_csconvert, which raises one. A
    // partial output was not handed to set_string and must be released here.
    if (out == nullptr || worst >= kConvFailed) {
        if (out != nullptr) dbstr_release(out);
        return 1;
    }
    set_string(f, out);
    return 1;
}

}  // namespace

int fcn_to_char(dfm_CallFrame *f) { return to_charset(f, charset_by_name(f, "char_charset")); }
int fcn_to_nchar(dfm_CallFrame *f) { return to_charset(f, charset_by_name(f, "nchar_charset")); }

int fcn_csconvert(dfm_CallFrame *f) {
    const bool three = f->ArgCount() >= 3;
    char target_name[256], source_name[256];
    if (!text_arg(f, 1, target_name, sizeof target_name, 2)) return 0;
    const CharsetDef *target = charset_by_name(f, target_name);
    if (target == nullptr) {
        err_raise1(STR_ERR_UNKNOWN_CHARSET, target_name);
        f->SetResultNull();
        return 0;
    }
    const CharsetDef *source;
    if (three) {
        if (!text_arg(f, 2, source_name, sizeof source_name, 3)) return 0;
        source = charset_by_name(f, source_name);
        if (source == nullptr) {
            err_raise1(STR_ERR_UNKNOWN_CHARSET, source_name);
            f->SetResultNull();
            return 0;
        }
    } else {
        source = dtype_charset_info(dtype_class(blt_arg_class(f, 0)));
        // An argument whose class has no character set is taken to be in the database's set.
        if (source == nullptr) source = charset_by_name(f, "db_charset");
    }
    a_string *out = nullptr;
    const int worst = source != nullptr ? convert_into(f, str_arg(f, 0), target, source, &out) : kConvFailed;
    // Any status below kConvFailed is accepted, so a conversion with lesser troubles still gives
    // its text.
    if (out != nullptr && worst < kConvFailed) {
        set_string(f, out);
        return 1;
    }
    if (out != nullptr) dbstr_release(out);
    // The source may be unknown or have no canonical entry; the message then gets an empty name.
    const char *sname = source != nullptr && source->canonical != nullptr ? source->canonical->name : "";
    err_raise2(three ? STR_ERR_CONVERT_THREE : STR_ERR_CONVERT_TWO, target_name, sname);
    f->SetResultNull();
    return 0;
}

// ---- unique identifiers ----

int fcn_newid(dfm_CallFrame *f) {
    uint8_t id[16];
    // If no identifier can be made, the result stays NULL. Otherwise it is the 16 raw bytes, not
    // their text form.
    if (uuid_generate(id) != 1) return 1;
    set_bytes(f, id, 16);
    return 1;
}

// ---- search ----

namespace {

// The search of locate and charindex: pattern in s from a character
// offset, backwards for a negative offset. Lengths are counted in
// characters of s's collation and compared signed, so a start beyond
// either end finds nothing.
int fcn_locate_impl(dfm_CallFrame *f, uint32_t s_index, uint32_t p_index, int64_t k) {
    a_string *s = str_arg(f, s_index);
    a_string *pattern = str_arg(f, p_index);
    const uint32_t P = pattern->length;
    // The limit is in bytes, not characters, and keeps the pattern within the local buffer. A
    // longer one leaves the result NULL.
    if (P > 254) return 1;
    // An empty pattern is found at position 1 whatever the start.
    if (P == 0) {
        set_int(f, 1);
        return 1;
    }
    uint8_t bytes[256];
    dbstr_read(pattern, 0, bytes, P);
    const UTCollationImplementationBase *c = collation_of(f, s_index);
    const bool cancel = f->owner == nullptr || dtype_is_long(arg(f, s_index).domain);
    Connection *conn = blt_current_connection(f);
    const int64_t L = char_count(c, s);
    const int64_t Pc = multibyte(c) ? int64_t(coll_char_count(c, bytes, P)) : int64_t(P);
    if (k >= 0) {
        // E is the last zero-based offset at which the pattern still fits: 'bc' in 'abcabc' gives
        // 6 - 2 = 4. It is negative when the pattern is longer than the string, and the answer is
        // then 0.
        const int64_t E = L - Pc;
        int64_t found = 0;
        if (k <= E && k <= INT32_MAX) {
            found = dbstr_locate(s, bytes, P, int32_t(k), c, conn, cancel);
            // Found positions are one-based while E is zero-based, hence the 1. A match that
            // starts later than the pattern could fit does not count.
            if (found > E + 1) found = 0;
        }
        set_int(f, found);
        return 1;
    }
    // For k = -1 this is the last offset at which the pattern fits; each further step down moves
    // the limit one character to the left.
    const int64_t E = L - Pc + k + 1;
    int64_t offset = 0, last = 0;
    // The backward search runs forward and keeps the last hit. For 'bc' in 'abcabc' with k = -1 it
    // finds 2, then 5, and stops since 5 is past E = 4. With k = -2 the limit is 3, the hit at 5
    // is refused and 2 is the answer.
    while (offset <= E) {
        const int64_t found = dbstr_locate(s, bytes, P, int32_t(offset), c, conn, cancel);
        if (found == 0 || found > E + 1) break;
        last = found;
        // The one-based position of a hit is the zero-based offset of the next character, so the
        // search advances by one and overlapping matches are seen.
        offset = found;
    }
    set_int(f, last);
    return 1;
}

}  // namespace

int fcn_locate(dfm_CallFrame *f) {
    const int64_t start = f->ArgCount() >= 3 ? int_arg(f, 2) : 0;
    // A positive start is one-based and becomes a zero-based offset. 0 means the beginning, and a
    // negative one is passed on as the sign to search backwards.
    return fcn_locate_impl(f, 0, 1, start > 0 ? start - 1 : start);
}

// The arguments are swapped against locate: the pattern comes first and the string second.
int fcn_charindex(dfm_CallFrame *f) { return fcn_locate_impl(f, 1, 0, 0); }

int fcn_replace(dfm_CallFrame *f) {
    a_string *s = str_arg(f, 0);
    a_string *from = str_arg(f, 1);
    a_string *to = str_arg(f, 2);
    const uint32_t P = from->length;
    if (P > 254) return 1;
    // Room for a result as long as s where one piece holds it, so that a
    // value without temporary pages to spill into is still served whole.
    const uint64_t room = s->length > 255 ? uint64_t(s->length) : 255;
    TempWriter w(f, uint32_t(room < dbstr_piece_limit() ? room : dbstr_piece_limit()));
    if (w.out() == nullptr) return 0;
    // An empty pattern would match everywhere, so the string is copied unchanged.
    if (P == 0) {
        dbstr_copy_to_ostream(w.out(), s, DBSTR_ALL);
        set_string(f, w.Take());
        return 1;
    }
    uint8_t pattern[256];
    dbstr_read(from, 0, pattern, P);
    const UTCollationImplementationBase *c = collation_of(f, 0);
    // The window is much larger than the longest pattern of 254 bytes, so each full window lets
    // the search move on.
    enum : size_t { kWindow = 1020 };
    uint8_t window[kWindow];
    size_t have = 0;
    DbStringReader reader(s);
    bool ended = false;
    for (;;) {
        // A read may return less than asked for. The window is filled until it is full or the
        // input ends, so a window shorter than the pattern means the end.
        while (!ended && have < kWindow) {
            const unsigned got = reader.get()->Read(window + have, unsigned(kWindow - have));
            if (got == 0) ended = true;
            have += got;
        }
        if (have < P) break;
        size_t written = 0, at = 0;
        // Positions from which P bytes remain in the window.
        while (at + P <= have) {
            const uint8_t *stop = nullptr;
            bool match;
            if (c != nullptr) {
                // The collation decides what is equal, and stop tells where the matched text ends,
                // which need not be P bytes on.
                match = c->MatchPrefix(pattern, pattern + P, window + at, window + have, &stop);
            } else {
                match = memcmp(pattern, window + at, P) == 0;
                stop = window + at + P;
            }
            // A match of no length is refused, since at would not advance and the loop would not
            // end.
            if (match && stop > window + at) {
                // The unmatched bytes since the last match go out before the replacement, to keep
                // the order.
                w.Write(window + written, at - written);
                dbstr_copy_to_ostream(w.out(), to, DBSTR_ALL);
                // The search goes on behind the matched text, and what was put in is not searched
                // again: replacing 'aa' by 'a' in 'aaa' gives 'aa'.
                at = size_t(stop - window);
                written = at;
                continue;
            }
            // Stepping by whole characters keeps a match from starting in the middle of one.
            at += 1 + trail(c, window[at]);
        }
        // A character cut by the window's end waits for the next fill.
        if (at > have) at = have;
        w.Write(window + written, at - written);
        if (ended) {
            w.Write(window + at, have - at);
            // The rest has just been written, so the write after the loop must find nothing left.
            have = 0;
            break;
        }
        // The tail too short for the pattern is kept for the next fill, so a match across two
        // windows is found. With a 3-byte pattern, single-byte characters and no match near the
        // end, at stops at 1018 and 2 bytes are kept.
        memmove(window, window + at, have - at);
        have -= at;
    }
    // This writes the tail when the loop ended because fewer than P bytes were left.
    w.Write(window, have);
    set_string(f, w.Take());
    return 1;
}

namespace {
bool two_texts(dfm_CallFrame *f, std::string *a, std::string *b) {
    // With b null just the first argument is read. If the first fails, the second is not tried, so
    // at most one error is raised.
    return whole_bytes(f, str_arg(f, 0), a, 1) && (b == nullptr || whole_bytes(f, str_arg(f, 1), b, 2));
}
const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }
}  // namespace

int fcn_similar(dfm_CallFrame *f) {
    std::string a, b;
    if (!two_texts(f, &a, &b)) return 0;
    // The collation of the first argument is applied to both texts.
    set_int(f, text_similarity(u8(a), uint32_t(a.size()), u8(b), uint32_t(b.size()), collation_of(f, 0)));
    return 1;
}
int fcn_soundex(dfm_CallFrame *f) {
    std::string a;
    if (!two_texts(f, &a, nullptr)) return 0;
    // The code is narrowed to a signed 16-bit number, so one above 32767 comes out negative: 40000
    // would be -25536.
    set_int(f, int16_t(sx_code(u8(a), uint32_t(a.size()), collation_of(f, 0))));
    return 1;
}
int fcn_difference(dfm_CallFrame *f) {
    std::string a, b;
    if (!two_texts(f, &a, &b)) return 0;
    set_int(f, sx_difference(u8(a), uint32_t(a.size()), u8(b), uint32_t(b.size()), collation_of(f, 0)));
    return 1;
}
