// String shaping and pattern services (see dfm_string_shape.h).
#include "engine/machine/dfm_string_shape.h"

#include <string.h>

#include <string>

#include "engine/expr/dtype.h"
#include "engine/protocol/pres.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/decimal.h"
#include "engine/values/value_string.h"
#include "utils/etc/collation.h"
#include "utils/etc/like.h"
#include "utils/streams/ut_stream.h"

namespace {

bool multibyte(const UTCollationImplementationBase *c) { return c != nullptr && c->multibyte != 0; }

// The string's bytes, from its own storage when contiguous, else copied
// into the holder.
const uint8_t *bytes_of(a_string *s, std::string &holder, uint32_t *length) {
    *length = s->length;
    // Starts at 0 so that the test below also fails when no block is given. A block may run past
    // the string, so callers use *length and not count.
    uint32_t count = 0;
    const uint8_t *p = s->contiguous_data(&count);
    if (p != nullptr && count >= s->length) return p;
    holder.assign(s->length, '\0');
    // A read that stops early leaves *length below s->length. dfm_compilePattern compares the two
    // to refuse a partly read pattern.
    const uint32_t got = s->length ? dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&holder[0]), s->length) : 0;
    *length = got;
    return reinterpret_cast<const uint8_t *>(holder.data());
}

// An input stream over a string, closed when it goes.
class Reader {
public:
    // The stream is built inside storage_, so the reader owns no heap memory and must outlive each
    // use of get(), which may answer null.
    Reader(a_string *s, Connection *c) : in_(s->open_istream(&storage_, 0, c)) {}
    ~Reader() {
        // Only the destructor runs, with no delete, because the stream's memory is the member
        // storage_.
        if (in_) in_->~IDbIStream();
    }
    // A copy would run the destructor twice on one stream and leave in_ pointing into the other
    // reader's storage.
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    IDbIStream *get() const { return in_; }

private:
    a_dbstr_stream_storage storage_;
    IDbIStream *in_;
};

}  // namespace

a_string *dfm_fitString(Connection *connection, a_string *str, uint32_t n, int unit, const void *owner,
                        bool checkTruncation, bool useCharCollation, bool useNcharCollation) {
    const UTCollationImplementationBase *c = nullptr;
    if (useNcharCollation)
        c = dtype_collation(dtype_class(13));
    else if (useCharCollation)
        c = dtype_collation(dtype_class(12));
    const uint32_t length = str->length;
    // Here n counts characters and becomes a byte count before the cut. With any other collation a
    // character is one byte, so the branch below serves both units.
    if (multibyte(c) && unit == 1) {
        // A character takes at least one byte, so a limit of length characters or more surely fits
        // and needs no conversion.
        if (n < length) n = str->byte_length_of_chars(c, n);
        if (n < length && checkTruncation && dbstr_has_nonblank_from(connection, str, n))
            err_raise(DFM_ERR_RIGHT_TRUNCATION);
    } else if (n < length) {
        // The check runs at the declared limit, before n moves back to a whole character. With a
        // one-byte character followed by two-byte ones and n = 4, it looks from byte 4, and the
        // cut then falls at byte 3.
        if (checkTruncation && dbstr_has_nonblank_from(connection, str, n)) err_raise(DFM_ERR_RIGHT_TRUNCATION);
        if (useCharCollation && multibyte(c)) n = str->whole_char_prefix(c, n);
    }
    // Compared only now, since n is in bytes from here on whichever unit the caller used.
    if (n >= length) return dbstr_ref(str);
    // A prefix that shares str's storage is tried first; null means none could be made, and the
    // bytes are copied instead.
    a_string *r = dbstr_prefix_ref(owner, n, str);
    return r != nullptr ? r : dbstr_prefix_copy(owner, str, n);
}

// Null answers 0 just as an empty string does, so a caller that must tell them apart checks first.
// The extra reference keeps str alive during the read.
uint8_t dfm_string_first_byte(a_string *str) {
    if (str == nullptr) return 0;
    dbstr_ref(str);
    const uint8_t b = str->length != 0 ? str->first_byte() : 0;
    dbstr_release(str);
    return b;
}

bool dfm_likeMatchShort(const UTCollationImplementationBase *collation, a_string *subject, a_string *pattern) {
    // The holders must live until the match is done, since s and p may point into them.
    std::string sh, ph;
    uint32_t sn = 0, pn = 0;
    const uint8_t *s = bytes_of(subject, sh, &sn);
    const uint8_t *p = bytes_of(pattern, ph, &pn);
    return like_match_simple(collation, s, sn, p, pn) != 0;
}

bool dfm_likeMatchStream(Connection *connection, const UTCollationImplementationBase *collation, a_string *subject,
                         a_string *compiled, int flag) {
    std::string ch;
    uint32_t cn = 0;
    const uint8_t *program = bytes_of(compiled, ch, &cn);
    // Without the flag byte there is no program, and cn - 1 would wrap round to a huge length.
    // This is also how an output emptied by a failed dfm_compilePattern answers no match.
    if (cn < 1) return false;
    // A subject lying whole in memory is read from there (the matcher may
    // then take it by ranks); any other streams.
    uint32_t count = 0;
    if (const uint8_t *bytes = subject->contiguous_data(&count); bytes != nullptr && count >= subject->length) {
        UTBufIStream in(bytes, subject->length);
        return like_match(collation, &in, program + 1, cn - 1, flag != 0) != 0;
    }
    Reader r(subject, connection);
    if (r.get() == nullptr) {
        // A string without a stream is empty to the matcher.
        UTBufIStream empty(reinterpret_cast<const uint8_t *>(""), 0);
        return like_match(collation, &empty, program + 1, cn - 1, flag != 0) != 0;
    }
    return like_match(collation, r.get(), program + 1, cn - 1, flag != 0) != 0;
}

bool dfm_compilePattern(const UTCollationImplementationBase *collation, a_string *pattern, a_string *escape,
                        a_string *out, uint32_t size, int mode) {
    // -1 stands for no escape; a real one is a byte from 0 to 255 and cannot collide with it.
    int esc = -1;
    if (escape != nullptr) {
        if (escape->length != 1) {
            std::string eh;
            uint32_t en = 0;
            const uint8_t *e = bytes_of(escape, eh, &en);
            // At most 40 bytes of the bad escape go into the message; the copy also supplies the
            // terminating zero that the raw bytes may lack.
            const std::string text(reinterpret_cast<const char *>(e), en < 40 ? en : 40);
            err_raise(DFM_ERR_LIKE_ESCAPE, text.c_str());
            return false;
        }
        esc = dfm_string_first_byte(escape);
    }
    std::string ph;
    uint32_t pn = 0;
    const uint8_t *p = bytes_of(pattern, ph, &pn);
    if (pn != pattern->length) {
        err_raise(DFM_ERR_PATTERN);
        return false;
    }
    // The program goes from byte 1 of out, within the room out really has.
    if (size > kLikeProgramMax) size = kLikeProgramMax;
    uint8_t *bytes = out->data_ptr();
    while (size > 1 && out->contiguous_data_min(size) == nullptr) --size;
    // Byte 0 is the flag, so a size of 2 is the least that leaves the compiler one byte for the
    // program.
    if (bytes == nullptr || size < 2) {
        err_raise(DFM_ERR_PATTERN);
        return false;
    }
    size_t length = 0;
    int simple = 0;
    const int ok = like_compile(collation, p, pn, esc, bytes + 1, size - 1, mode != 0, &length, &simple);
    if (!ok) {
        out->length = 0;
        // An error the pattern compiler raised itself is kept; 515 is raised only when none is
        // pending.
        if (!err_pending()) err_raise(DFM_ERR_PATTERN);
        return false;
    }
    // The flag is withheld when an escape was given, because dfm_likeMatchShort works on the raw
    // pattern and has no way to be told of an escape.
    bytes[0] = uint8_t(simple != 0 && esc < 0);
    out->length = uint32_t(length) + 1;
    return true;
}

// Goes through decimal text: -12.5 at p = 5, s = 2 gives the digits 1250, right-aligned in five
// nibbles as 0 1 2 5 0, so the record is 05 02 01 25 0D. The record is first touched after the
// last failure return.
bool dfm_decimalRecord(const uint8_t *value, int p, int s, uint8_t *record) {
    uint8_t copy[2 * DEC_MAX_BYTES + 8] = {};
    // Two header bytes plus value[0] digit bytes are copied, so the rounding below leaves the
    // caller's value unchanged.
    memcpy(copy, value, size_t(value[0]) + 2);
    dec_round_digits(copy, p, s, p + 1 < 127 ? p + 1 : 127);
    char text[2 * DEC_MAX_BYTES + 16];
    if (dec_is_invalid(copy) || dec_to_text_fixed(copy, text, int(sizeof text) - 1, s) <= 0) return false;
    bool negative = false;
    char digits[2 * DEC_MAX_BYTES + 16];
    int n = 0;
    for (const char *c = text; *c != 0; ++c) {
        if (*c == '-') negative = true;
        else if (*c >= '0' && *c <= '9') digits[n++] = *c;
    }
    int lead = 0;  // leading zeros go: the width is the record's
    while (lead < n - 1 && digits[lead] == '0') ++lead;
    // The count is odd, as the last low nibble is the sign's: p = 5 and p = 4 both give 5, and an
    // even p thus has one spare zero in front.
    const int nibbles = 2 * (p / 2 + 1) - 1;
    bool zero = true;
    for (int i = lead; i < n; ++i) zero = zero && digits[i] == '0';
    // At p = 3, s = 2 the text 12.30 has four digits and is refused. Zero keeps a single digit
    // after the stripping above, so its exemption matters only at p = 0.
    if (!zero && n - lead > p) return false;
    record[0] = uint8_t(p);
    record[1] = uint8_t(s);
    uint8_t *bcd = record + 2;
    memset(bcd, 0, size_t(p / 2 + 1));
    for (int k = 0; k < nibbles; ++k) {
        const int from = n - nibbles + k;  // digit index into digits
        const uint8_t digit = from >= lead ? uint8_t(digits[from] - '0') : 0;
        if (k % 2 == 0) bcd[k / 2] = uint8_t(digit << 4);
        else bcd[k / 2] = uint8_t(bcd[k / 2] | digit);
    }
    // A negative value that rounded to zero gets the plus sign, so zero has one form.
    bcd[p / 2] = uint8_t(bcd[p / 2] | ((negative && !zero) ? 0xD : 0xC));
    return true;
}

// precScale 0x020A means precision 10 and scale 2, sent as 8 bytes.
bool dfm_presWriteDecimal(Connection *connection, const a_numeric_buffer *buffer, uint32_t precScale) {
    // Precisions run to 127: the record is at most 2 + 64 bytes.
    const int p = int(precScale & 0xFF), s = int(precScale >> 8 & 0xFF);
    uint8_t record[2 + 64];
    // The precision is tested first because the mask lets it reach 255, and 128 would already need
    // 67 bytes, one more than record holds.
    if (p > 127 || !dfm_decimalRecord(buffer->payload, p, s, record)) return false;
    // With no presentation nothing is sent, yet the answer is still true: the result tells only
    // whether the value fits.
    if (connection != nullptr && connection->presentation != nullptr)
        connection->presentation->WriteValue(3, record, uint32_t(p / 2 + 3), 0, nullptr, 0);
    return true;
}
