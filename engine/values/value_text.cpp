// The text form of values (see value_text.h).
#include "engine/values/value_text.h"

#include <stdio.h>
#include <string.h>

#include "engine/values/datetime.h"
#include "engine/values/datetime_text.h"
#include "engine/values/decimal.h"
#include "engine/values/string_bytes.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/streams/bit_runs.h"
#include "utils/streams/ut_stream.h"

namespace {

// Writes a value record as text to an output stream. val_write_text handles nulls and small inline
// integers first, then maps the domain to a class and picks the matching writer. Numbers and dates
// are rebuilt from the record's words, while character, binary and bit values are read from their
// string. The limit counts content bytes, or bits for bit values, and 0 means no limit.
// val_format_text runs the same path into a caller's buffer.
const a_value_print_options kDefaults = {"hh:nn:ss.ssssss", "yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss.ssssss"};

void put(UTBufferedOStream *out, const char *s) { out->Write(s, unsigned(strlen(s))); }

// word1 is the high half: word1 1 and word0 2 give 4294967298.
uint64_t u64_of(const a_value &v) { return (uint64_t(v.word1) << 32) | uint32_t(v.word0); }

// A quoted literal: quotes doubled, the content cut at the limit.
void write_quoted(UTBufferedOStream *out, a_string *s, size_t limit) {
    put(out, "'");
    size_t shown = 0;
    dbstr_for_each_byte(s, [&](uint8_t c) {
        if (limit && shown >= limit) return false;
        // A doubled quote counts once against the limit, so it's with limit 3 becomes 'it'''.
        // Unlike the hex and bit forms, a cut leaves no dots.
        if (c == '\'') out->Write("'", 1);
        out->Write(&c, 1);
        shown++;
        return true;
    });
    put(out, "'");
}

void write_hex(UTBufferedOStream *out, a_string *s, size_t limit) {
    static const char *kDigits = "0123456789ABCDEF";
    put(out, "0x");
    size_t shown = 0;
    dbstr_for_each_byte(s, [&](uint8_t c) {
        // The dots appear only when another byte follows the limit: bytes 0A FF 10 with limit 2
        // give 0x0AFF..., but with limit 3 there are no dots.
        if (limit && shown >= limit) {
            put(out, "...");
            return false;
        }
        const char pair[2] = {kDigits[c >> 4], kDigits[c & 15]};
        out->Write(pair, 2);
        shown++;
        return true;
    });
}

void write_bits(UTBufferedOStream *out, a_string *s, size_t limit) {
    put(out, "B'");
    DbStringReader in(s);
    uint8_t cb[4] = {0, 0, 0, 0};
    uint32_t count = 0;
    // The string begins with a four-byte bit count, followed by the runs. If fewer than four bytes
    // arrive, the count stays 0 and the text is B''.
    if (dbstr_read_full(in.get(), cb, 4) == 4) memcpy(&count, cb, 4);
    BitRunReader r(in.get());
    // The sum is made in 64 bits so that a count near the 32-bit maximum does not wrap; 33 bits
    // need 2 words.
    r.Start(uint32_t((uint64_t(count) + 31) / 32));
    uint8_t b[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < count; i++) {
        if (limit && i >= limit) {
            put(out, "'...");
            return;
        }
        if (i % 32 == 0) {
            const uint32_t w = r.NextWord();
            memcpy(b, &w, 4);
        }
        // Bits run from the high end of each byte, with the word's bytes taken in memory order.
        // Bit 10 is in b[1], shifted right by 5.
        const int bit = (b[(i % 32) / 8] >> (7 - i % 8)) & 1;
        out->Write(bit ? "1" : "0", 1);
    }
    put(out, "'");
}

void write_datetime(UTBufferedOStream *out, const a_value &v, int c, const a_value_print_options *o) {
    a_datetime_parts p;
    const char *picture;
    // Class 17 holds minutes in word0 alone; the other two classes need both words and differ only
    // in the picture.
    if (c == 17) {
        dt_minutes_to_parts(uint32_t(v.word0), &p);
        picture = o->date_picture;
    } else {
        dt_timestamp_to_parts(a_timestamp{uint32_t(v.word0), v.word1}, &p);
        picture = c == 16 ? o->time_picture : o->timestamp_picture;
    }
    char text[128];
    const a_date_name_table *names = o->names != nullptr ? o->names : dt_english_names();
    const size_t n = p.format(text, sizeof text, picture, names, nullptr);
    out->Write(text, unsigned(n));
}

}  // namespace

const a_value_print_options *val_default_print_options() { return &kDefaults; }

void val_write_text(const a_value &v, UTBufferedOStream *out, size_t limit, const a_value_print_options *options) {
    const a_value_print_options *o = options ? options : &kDefaults;
    if (v.null) {
        put(out, "NULL");
        return;
    }
    // The owner is tested as well as the domain, because only an inline record is read here as
    // holding the number in word0.
    if (v.owner == VAL_OWNER_INLINE && v.domain >= 1 && v.domain <= 5) {
        out->WriteInt(int32_t(v.word0));
        return;
    }
    char text[300];
    const int c = val_class_of_domain(v.domain);
    switch (c) {
    case 6:
        out->WriteUInt(uint32_t(v.word0));
        break;
    case 7:
        snprintf(text, sizeof text, "%lld", (long long)int64_t(u64_of(v)));
        put(out, text);
        break;
    case 8:
        snprintf(text, sizeof text, "%llu", (unsigned long long)u64_of(v));
        put(out, text);
        break;
    case 9: {
        const int n = dec_to_text(reinterpret_cast<a_numeric_buffer *>(v.word0)->payload, text, 256);
        // A result of zero or less writes nothing, and the clamp keeps a negative one from
        // becoming a huge unsigned length.
        out->Write(text, unsigned(n > 0 ? n : 0));
        break;
    }
    case 10: {
        float f;
        // The bit pattern is copied, since a numeric conversion of word0 would give a different
        // value.
        memcpy(&f, &v.word0, 4);
        out->WriteDouble(f);
        break;
    }
    case 11: {
        const uint64_t b = u64_of(v);
        double d;
        memcpy(&d, &b, 8);
        out->WriteDouble(d);
        break;
    }
    case 12:
    case 13:
    case 21:
        // val_string answers none when the record's owner is not a string, and then no text is
        // written, not even quotes.
        if (a_string *s = val_string(v)) write_quoted(out, s, limit);
        break;
    case 14:
    case 15:
        if (a_string *s = val_string(v)) write_hex(out, s, limit);
        break;
    case 20:
        if (a_string *s = val_string(v)) write_bits(out, s, limit);
        break;
    case 16:
    case 17:
    case 18:
        write_datetime(out, v, c, o);
        break;
    default:
        break;  // record ids and bookmarks have no text
    }
}

size_t val_format_text(const a_value &v, char *buffer, size_t n, const a_value_print_options *options) {
    if (n == 0) return 0;
    // One byte is held back for the NUL, so n 16 leaves 15 for text. With n 0 the buffer is not
    // touched and gets no NUL.
    UTBufOStream out(buffer, unsigned(n - 1));
    val_write_text(v, &out, 0, options);
    const size_t len = out.Length();
    buffer[len] = 0;
    return len;
}
