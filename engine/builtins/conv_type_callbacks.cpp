// The CAST rows' conversion routines beyond numbers and their text (see
// conv_type_callbacks.h).
#include "engine/builtins/conv_type_callbacks.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/build/option_snapshot.h"
#include "engine/builtins/builtin_value_io.h"
#include "engine/builtins/type_rules_gen.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/request_error.h"
#include "engine/txn/worker_context.h"
#include "engine/values/datetime.h"
#include "engine/values/datetime_text.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "utils/streams/bit_runs.h"

// The uniqueidentifier text routines of the conversion family serve the
// CAST rows too (conversion_builtins.cpp).
int conv_uuid_to_string(dfm_CallFrame *frame);
int conv_string_to_uuid(dfm_CallFrame *frame);

namespace {

enum : int { kErrRightTruncation = 483 };
// The units differ: kTextRoom and kLongBitsMark count bytes, kMostBits counts bits, and
// kCancelPollUnits counts whatever the copying loop reports, such as one per 32-bit word in the
// bit loops.
enum : uint32_t { kTextRoom = 255, kLongBitsMark = 268435455u, kMostBits = 2147483647u, kCancelPollUnits = 32768 };

const a_value &arg0(dfm_CallFrame *f) { return *f->GetArg(0); }
// Both casts drop anything above 32 bits, so a negative word cannot spread ones into the other
// half.
uint64_t words_of(const a_value &v) { return uint64_t(uint32_t(v.word1)) << 32 | uint32_t(v.word0); }

int failed_typed(dfm_CallFrame *f) {
    f->ConversionFailedTyped();
    return 0;
}

// Takes a 64-bit pattern, low half in the first word. Signed callers must sign-extend first, as
// conv_binary_to_int does.
int set_words(dfm_CallFrame *f, uint64_t x) {
    val_release(f->result);
    val_set_integer(f->result, uint32_t(x), uint32_t(x >> 32), f->result_domain.domain());
    return 0;
}

int set_datetime(dfm_CallFrame *f, uint32_t minutes, uint32_t micros) {
    val_release(f->result);
    val_init(f->result);
    val_set_datetime(f->result, minutes, micros, f->result_domain.domain());
    return 0;
}

// Whether a cut with data in the cut part raises 483: the cast's own
// switch, else the statement's option.
bool rtruncation_checked(dfm_CallFrame *f) {
    if (f->owner != nullptr && f->owner->GetKind() == DFE_KIND_Cast)
        return (f->owner->flags & DFE_CAST_RTRUNCATION) != 0;
    return (blt_option(f, OPTSNAP_STRING_RTRUNCATION, 0) & 1) != 0;
}
// Raising does not end the conversion: callers go on and write the cut value after this returns.
void truncated(dfm_CallFrame *f) {
    if (rtruncation_checked(f)) err_raise(kErrRightTruncation);
}

// The result's length limit: none for the long types.
bool result_is_long(dfm_CallFrame *f) { return dtype_is_long(f->result_domain.domain()); }

// All bytes of argument 0's string (none for NULL).
std::string arg_bytes(dfm_CallFrame *f) {
    std::string out;
    a_string *s = blt_arg_string(f, 0);
    if (s == nullptr || s->length == 0) return out;
    out.resize(s->length);
    // The second resize shrinks the buffer to what was actually read, should that be less than the
    // recorded length.
    out.resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), s->length));
    return out;
}

// A string option's text; `otherwise` when the statement has none.
std::string option_text(dfm_CallFrame *f, int entry, const char *otherwise) {
    // The fallback is used when the frame has no evaluation context, the context has no options,
    // or the option has no string.
    const a_option_snapshot *o = f->eval_context != nullptr ? f->eval_context->options : nullptr;
    const a_option_string *s = o != nullptr ? optsnap_string_value(o, entry) : nullptr;
    if (s == nullptr) return otherwise;
    // The lowest bit of length_word is not part of the length, hence the shift.
    return std::string(s->text, size_t(s->length_word >> 1));
}

// ---- binary images ----

// The n-byte big-endian image of x; the result keeps its last
// min(result length, n) bytes.
int integer_image(dfm_CallFrame *f, uint64_t x, uint32_t n) {
    uint8_t b[8];
    // Fills from the end: the lowest byte of x goes last, so 0x01020304 becomes 01 02 03 04.
    for (uint32_t i = 0; i < n; ++i) b[n - 1 - i] = uint8_t(x >> (8 * i));
    // A shorter result drops the leading bytes, so 01 02 03 04 in a two-byte result is 03 04.
    // Length 0 means no limit, and a longer result is not padded here.
    const uint32_t keep = f->result_domain.length != 0 && f->result_domain.length < n ? f->result_domain.length : n;
    return blt_result_bytes(f, b + (n - keep), keep);
}

// The memory image of a float or double; the result keeps its first bytes.
int memory_image(dfm_CallFrame *f, const void *image, uint32_t n) {
    // Cuts at the other end than integer_image, so binary_prefix can read the kept bytes back from
    // the start.
    const uint32_t keep = f->result_domain.length != 0 && f->result_domain.length < n ? f->result_domain.length : n;
    return blt_result_bytes(f, static_cast<const uint8_t *>(image), keep);
}

// The last n bytes of the binary as a big-endian number, a shorter one
// zero-extended on the left.
uint64_t binary_number(dfm_CallFrame *f, uint32_t n) {
    const std::string b = arg_bytes(f);
    // Longer input loses its leading bytes: 01 02 03 04 05 with n = 4 gives 0x02030405. A single
    // FF gives 255, since a short input is not sign-extended.
    const size_t from = b.size() > n ? b.size() - n : 0;
    uint64_t x = 0;
    for (size_t i = from; i < b.size(); ++i) x = x << 8 | uint8_t(b[i]);
    return x;
}

// The first n bytes, zero-filled when shorter.
void binary_prefix(dfm_CallFrame *f, uint8_t *out, uint32_t n) {
    const std::string b = arg_bytes(f);
    // Zeroing first supplies the fill, because the copy may cover only part of the n bytes or none
    // of them.
    memset(out, 0, n);
    memcpy(out, b.data(), b.size() < n ? b.size() : n);
}

// ---- dates ----

void english_names(a_date_names *names) { dt_names_with_english(names, nullptr); }

// Free-form date text under the statement's date order and nearest
// century; false when it does not parse.
bool parse_date_text(dfm_CallFrame *f, const std::string &text, a_datetime_parts *parts) {
    a_date_names names;
    english_names(&names);
    const int order = int(blt_option(f, OPTSNAP_DATE_ORDER, DT_ORDER_YMD));
    const int century = int(blt_option(f, OPTSNAP_NEAREST_CENTURY, 50));
    // Parsing alone is not enough: the parts must also pass their own validity check before a
    // caller turns them into minutes.
    return dt_parse_text(text.c_str(), parts, order, nullptr, century, &names) && parts->is_valid();
}

int format_datetime(dfm_CallFrame *f, const a_datetime_parts &parts, int entry, const char *otherwise) {
    const std::string picture = option_text(f, entry, otherwise);
    char out[kTextRoom + 1];
    size_t n = parts.format(out, sizeof out, picture.c_str(), nullptr, nullptr);
    // Date text that is too long is cut silently, with no 483 and no failure. Long types and
    // length 0 have no limit.
    if (!result_is_long(f) && f->result_domain.length != 0 && n > f->result_domain.length)
        n = f->result_domain.length;
    return blt_result_bytes(f, reinterpret_cast<const uint8_t *>(out), uint32_t(n));
}

// Digits only, as an int; false for anything else or out of range.
bool digits_as_int(const char *text, size_t n, int32_t *out) {
    // Empty text is refused, so a picture that formats to nothing does not turn into 0.
    if (n == 0) return false;
    int64_t x = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        x = x * 10 + (text[i] - '0');
        // Checking after each digit keeps x small, so the 64-bit sum cannot overflow however long
        // the text is.
        if (x > INT32_MAX) return false;
    }
    *out = int32_t(x);
    return true;
}

// ---- bit strings ----

// A bit string's bits read first to last, in bytes whose most significant
// bit comes first.
struct Bits {
    uint32_t count = 0;
    std::vector<uint8_t> bytes;
    bool cancelled = false;  // the request was cancelled while reading
    // i must be below count. Bit 10, for example, is in byte 1 at shift 7 - 2 = 5.
    bool bit(uint32_t i) const { return (bytes[i / 8] >> (7 - i % 8)) & 1; }
};

// The first `wanted` bits of argument 0 (all of them when it has fewer);
// *more_set tells whether a bit past them is set.
Bits read_bits(dfm_CallFrame *f, uint32_t wanted, bool *more_set) {
    Bits out;
    *more_set = false;
    a_string *s = blt_arg_string(f, 0);
    if (s == nullptr) return out;
    DbStringReader reader(s);
    uint8_t head[4] = {0, 0, 0, 0};
    // A string with fewer than four bytes has no complete count and reads as an empty bit string,
    // not as a failure.
    if (dbstr_read_full(reader.get(), head, 4) != 4) return out;
    // The stored form starts with the bit count, lowest byte first; the 32-bit words follow in the
    // run coding that BitRunReader undoes. write_bits produces the same layout.
    const uint32_t count = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    // Widened to 64 bits so that adding 31 cannot wrap near the top of the range. 33 bits need 2
    // words.
    const uint32_t words = uint32_t((uint64_t(count) + 31) / 32);
    BitRunReader runs(reader.get());
    runs.Start(words);
    out.count = count < wanted ? count : wanted;
    out.bytes.assign((size_t(out.count) + 7) / 8 + 4, 0);
    uint64_t copied = 0;
    // Goes through all the words, even past the wanted bits, because *more_set depends on the ones
    // that are not kept.
    for (uint32_t i = 0; i < words; ++i) {
        if (conv_copy_cancelled(&copied, 1)) {
            // The bits are incomplete from here on, so a caller must test cancelled before using
            // them; the callers here then answer NULL.
            out.cancelled = true;
            break;
        }
        // The lowest byte of a word holds the earliest eight bits, with the first of them as its
        // most significant bit.
        const uint32_t w = runs.NextWord();
        const uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
        for (uint32_t k = 0; k < 4; ++k) {
            const uint64_t first = uint64_t(i) * 32 + 8 * k;  // the byte's first bit
            if (first >= count) break;
            // The byte's bits that lie within the string.
            const uint32_t inside = count - first >= 8 ? 8 : uint32_t(count - first);
            // Clears stray bits behind the end of the string. With count 10, the byte starting at
            // bit 8 has 2 bits inside, so the mask keeps 0xC0.
            const uint8_t value = uint8_t(b[k] & (0xFF << (8 - inside)));
            // Three cases follow: a byte wholly wanted, one the limit splits, and one behind it.
            // With 12 bits wanted, the byte at bit 8 keeps 4 bits under mask 0xF0, and a set bit
            // in its lower half sets *more_set.
            if (first + 8 <= out.count) {
                out.bytes[size_t(first / 8)] = value;
            } else if (first < out.count) {
                const uint32_t keep = uint32_t(out.count - first);
                const uint8_t mask = uint8_t(0xFF << (8 - keep));
                out.bytes[size_t(first / 8)] = uint8_t(value & mask);
                if ((value & ~mask) != 0) *more_set = true;
            } else if (value != 0) {
                *more_set = true;
            }
        }
    }
    out.bytes.resize((size_t(out.count) + 7) / 8);
    return out;
}

// The bits as the result: the count, then the words (the last one's bits
// past the count clear).
int write_bits(dfm_CallFrame *f, const uint8_t *bytes, uint32_t count) {
    // bytes must hold at least (count + 7) / 8 bytes. Without a usable output, or after a
    // cancelled request, the result is NULL.
    BltTempOutput out(f, 16);
    if (!out.ok()) return blt_result_null(f);
    const uint8_t head[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)};
    out.get()->Write(head, 4);
    BitRunWriter w(out.get());
    const uint32_t nbytes = uint32_t((uint64_t(count) + 7) / 8);
    uint64_t copied = 0;
    for (uint32_t i = 0; i < nbytes; i += 4) {
        if (conv_copy_cancelled(&copied, 1)) return blt_result_null(f);
        uint8_t b[4] = {0, 0, 0, 0};
        for (uint32_t k = 0; k < 4 && i + k < nbytes; ++k) b[k] = bytes[i + k];
        // Callers may cut by lowering count alone, so leftover bits in the last byte are cleared
        // here: for count 10, byte 1 is masked with 0xC0.
        if (i + 4 >= nbytes && count % 8 != 0) b[(nbytes - 1) % 4] &= uint8_t(0xFF << (8 - count % 8));
        // Puts the earliest byte lowest, the order in which read_bits takes the words apart.
        w.PutWord(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    }
    w.Flush();
    return out.Finish(f);
}

// The result's length in bits for a cut (no limit for the long types).
uint32_t bit_room(dfm_CallFrame *f) {
    // UINT32_MAX works as "no limit" because no 32-bit bit count exceeds it. It also means the
    // returned room is never 0.
    if (result_is_long(f) || f->result_domain.length == 0) return UINT32_MAX;
    return f->result_domain.length;
}

// The width in bits of an integer class (1 for bit).
uint32_t integer_width(int cls) {
    // Classes 7 and 8 take the default. Any other class would get 64 too, so
    // conv_varbit_to_integer checks the range first.
    switch (cls) {
    case 1: return 1;
    case 2: return 8;
    case 3:
    case 4: return 16;
    case 5:
    case 6: return 32;
    default: return 64;
    }
}
bool signed_class(int cls) { return cls == 3 || cls == 5 || cls == 7; }

}  // namespace

// ---- binary images ----

int conv_int_to_binary32(dfm_CallFrame *f) { return integer_image(f, uint32_t(arg0(f).word0), 4); }
int conv_uint_to_binary(dfm_CallFrame *f) { return integer_image(f, uint32_t(arg0(f).word0), 4); }
int conv_bigint_to_binary(dfm_CallFrame *f) { return integer_image(f, words_of(arg0(f)), 8); }
int conv_ubigint_to_binary(dfm_CallFrame *f) { return integer_image(f, words_of(arg0(f)), 8); }
// Takes word0 as the float's bit pattern and writes its lowest byte first: 0x3F800000 (1.0)
// becomes 00 00 80 3F.
int conv_float_to_binary(dfm_CallFrame *f) {
    const uint32_t w = uint32_t(arg0(f).word0);
    const uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
    return memory_image(f, b, 4);
}
// Uses the double's bytes in the machine's own memory order, which real_from_image copies back the
// same way.
int conv_double_to_binary(dfm_CallFrame *f) {
    const double d = val_get_real(arg0(f));
    uint8_t b[8];
    memcpy(b, &d, 8);
    return memory_image(f, b, 8);
}
// The casts sign-extend from 32 to 64 bits: FF FF FF FE reads as 0xFFFFFFFE, becomes -2, and both
// result words carry the sign.
int conv_binary_to_int(dfm_CallFrame *f) { return set_words(f, uint64_t(int64_t(int32_t(uint32_t(binary_number(f, 4)))))); }
// Not extended, so the same four bytes give 4294967294 with a zero high word.
int conv_binary_to_uint32(dfm_CallFrame *f) { return set_words(f, binary_number(f, 4)); }
int conv_binary_to_bigint(dfm_CallFrame *f) { return set_words(f, binary_number(f, 8)); }
int conv_binary_to_ubigint(dfm_CallFrame *f) { return set_words(f, binary_number(f, 8)); }
namespace {
// A floating value from the first bytes of a binary image; a NaN or an
// infinity is no value of the type.
template <typename T>
int real_from_image(dfm_CallFrame *f) {
    uint8_t b[sizeof(T)];
    // An image shorter than the type is filled with zero bytes at its end, and bytes past the
    // type's size are ignored.
    binary_prefix(f, b, sizeof(T));
    T x;
    memcpy(&x, b, sizeof(T));
    if (!isfinite(x)) return failed_typed(f);
    val_release(f->result);
    val_init(f->result);
    if (!val_set_real(f->result, f->result_domain.domain(), double(x))) return failed_typed(f);
    return 0;
}
}  // namespace
int conv_binary_to_float(dfm_CallFrame *f) { return real_from_image<float>(f); }
int conv_binary_to_double(dfm_CallFrame *f) { return real_from_image<double>(f); }

// ---- record ids ----

namespace {
// The record id's three words: the 16-bit words of bytes 4-5 and 6-7, and
// the page word (bytes 0-3 with the first 16-bit word shifted in at 28).
void record_id_words(const a_value &v, uint32_t *high, uint32_t *page, uint32_t *slot) {
    *high = uint32_t(v.word1) & 0xFFFF;
    *slot = uint32_t(v.word1) >> 16;
    *page = uint32_t(v.word0) | *high << 28;
}
}  // namespace

// Fixed width: 4 + 8 hexadecimal digits, a colon and 4 more, 17 characters. With word0 = 0x10 and
// word1 = 0x00050001, high is 1, slot is 5 and page is 0x10000010, giving "000110000010:0005".
int conv_recordid_to_text(dfm_CallFrame *f) {
    uint32_t high, page, slot;
    record_id_words(arg0(f), &high, &page, &slot);
    char b[32];
    const int n = snprintf(b, sizeof b, "%04x%08x:%04x", high, page, slot);
    return blt_result_bytes(f, reinterpret_cast<const uint8_t *>(b), uint32_t(n));
}
int conv_recordid_to_ubigint(dfm_CallFrame *f) {
    uint32_t high, page, slot;
    record_id_words(arg0(f), &high, &page, &slot);
    // Gives the same hexadecimal digits as the text form without its colon: high 1, page
    // 0x10000010 and slot 5 make 0x0001100000100005.
    return set_words(f, uint64_t(high) << 48 | uint64_t(page) << 16 | slot);
}

// ---- dates and times ----

int conv_int_to_date(dfm_CallFrame *f) {
    char b[16];
    // The number's decimal digits are read as date text, so the statement's date order and nearest
    // century decide what they mean. The number is not a day count, as it is in
    // conv_double_to_date.
    snprintf(b, sizeof b, "%d", int32_t(arg0(f).word0));
    a_datetime_parts parts;
    if (!parse_date_text(f, b, &parts)) return failed_typed(f);
    const uint32_t m = dt_truncate_to_day(parts.to_minutes());
    // A date that comes out as minute 0 is treated as no date and fails.
    if (m == 0) return failed_typed(f);
    return set_datetime(f, m, 0);
}

int conv_double_to_date(dfm_CallFrame *f) {
    const double days = val_get_real(arg0(f));
    // Adding 0.5 rounds to the nearest minute before the cut to a day, so 1.9999999 gives 2880.49,
    // minute 2880, and stays day 2. The range test below is written as a negation so that a NaN
    // fails too.
    const double minutes = days * 1440.0 + 0.5;
    // A day number of the normal range: day 1 (0000-03-01) on.
    if (!(minutes >= 1440.0 && minutes < double(DT_FAR_FLAG))) return failed_typed(f);
    return set_datetime(f, dt_truncate_to_day(uint32_t(minutes)), 0);
}

int conv_datetime_to_double(dfm_CallFrame *f) {
    const uint32_t m = uint32_t(arg0(f).word0);
    // Values carrying the far flag are converted through their day number and give whole days. The
    // others keep the time of day as a fraction: 2160 minutes are 1.5.
    const double days = (m & DT_FAR_FLAG) == DT_FAR_FLAG ? double(dt_minutes_to_days(m)) : double(m) / 1440.0;
    val_release(f->result);
    val_init(f->result);
    if (!val_set_real(f->result, f->result_domain.domain(), days)) return failed_typed(f);
    return 0;
}

int conv_date_to_int(dfm_CallFrame *f) {
    const a_timestamp ts = val_get_timestamp(arg0(f));
    a_datetime_parts parts;
    dt_timestamp_to_parts(ts, &parts);
    // The statement's own date format is tried first and counts if it yields digits alone. The
    // default picture contains dashes, so 2024-01-15 falls through to "YYYYMMDD" and gives
    // 20240115.
    const std::string picture = option_text(f, OPTSNAP_DATE_FORMAT, "YYYY-MM-DD");
    char out[40];
    int32_t x;
    size_t n = parts.format(out, sizeof out, picture.c_str(), nullptr, nullptr);
    if (!digits_as_int(out, n, &x)) {
        n = parts.format(out, sizeof out, "YYYYMMDD", nullptr, nullptr);
        if (!digits_as_int(out, n, &x)) return failed_typed(f);
    }
    return set_words(f, uint64_t(int64_t(x)));
}

// The second argument word is not used; the micros of the result are 0.
int conv_date_to_timestamp(dfm_CallFrame *f) { return set_datetime(f, uint32_t(arg0(f).word0), 0); }
// Minutes and micros pass through as they are, and just the domain changes.
int conv_time_to_timestamp(dfm_CallFrame *f) {
    return set_datetime(f, uint32_t(arg0(f).word0), uint32_t(arg0(f).word1));
}
// Drops the time of day from the minutes and sets the micros to 0, so the result is the start of
// the day.
int conv_timestamp_to_date(dfm_CallFrame *f) { return set_datetime(f, dt_truncate_to_day(uint32_t(arg0(f).word0)), 0); }
// Both words are kept whole, the day part of the minutes included; the result differs from the
// argument in its domain.
int conv_timestamp_to_time(dfm_CallFrame *f) {
    return set_datetime(f, uint32_t(arg0(f).word0), uint32_t(arg0(f).word1));
}

int conv_text_to_datetime(dfm_CallFrame *f) {
    std::string t = arg_bytes(f);
    // Tabs are trimmed as well as blanks, and the 255-byte limit applies to what remains.
    size_t a = 0, b = t.size();
    while (a < b && (t[a] == ' ' || t[a] == '\t')) ++a;
    while (b > a && (t[b - 1] == ' ' || t[b - 1] == '\t')) --b;
    if (b - a > kTextRoom) return failed_typed(f);
    t = t.substr(a, b - a);
    a_datetime_parts parts;
    // Empty or all-blank text is a failure here; there is no default date for it.
    if (t.empty() || !parse_date_text(f, t, &parts)) return failed_typed(f);
    a_timestamp ts;
    parts.to_timestamp(&ts);
    // The cut to the default increment is applied when the option's low bit is set. It affects the
    // micros alone, never the minutes.
    if ((blt_option(f, OPTSNAP_TRUNCATE_TIMESTAMP_VALUES, 0) & 1) != 0)
        ts.micros = dt_truncate_to_unit(ts.micros, blt_option(f, OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT, 1));
    return set_datetime(f, ts.minutes, ts.micros);
}

// Passes 0 for the micros, so even a picture that shows a time ignores the argument's second word.
int conv_date_to_text(dfm_CallFrame *f) {
    a_datetime_parts parts;
    dt_timestamp_to_parts(a_timestamp{uint32_t(arg0(f).word0), 0}, &parts);
    return format_datetime(f, parts, OPTSNAP_DATE_FORMAT, "YYYY-MM-DD");
}
// The same path as for a timestamp, with the time option's picture choosing which parts appear.
int conv_time_to_text(dfm_CallFrame *f) {
    a_datetime_parts parts;
    dt_timestamp_to_parts(a_timestamp{uint32_t(arg0(f).word0), uint32_t(arg0(f).word1)}, &parts);
    return format_datetime(f, parts, OPTSNAP_TIME_FORMAT, "HH:NN:SS.SSS");
}
int conv_timestamp_to_text(dfm_CallFrame *f) {
    a_datetime_parts parts;
    dt_timestamp_to_parts(a_timestamp{uint32_t(arg0(f).word0), uint32_t(arg0(f).word1)}, &parts);
    return format_datetime(f, parts, OPTSNAP_TIMESTAMP_FORMAT, "YYYY-MM-DD HH:NN:SS.SSS");
}

// ---- bit strings ----

int conv_int_to_varbit(dfm_CallFrame *f) {
    const a_value &v = arg0(f);
    const int cls = val_class_of_domain(v.domain);
    const uint32_t w = integer_width(cls);
    const uint32_t room = bit_room(f);
    // The result has at most the type's width in bits; a longer target is not padded. b is at
    // least 1, so the shift by 64 - b below stays under 64.
    const uint32_t b = w < room ? w : room;
    // Classes 7 and 8 use both words; the narrower ones take word0, sign-extended when signed. The
    // mask that follows cuts this back, so a 16-bit -1 becomes 0xFFFF.
    uint64_t x = cls >= 7 ? words_of(v) : signed_class(cls) ? uint64_t(int64_t(int32_t(v.word0))) : uint32_t(v.word0);
    if (w < 64) x &= (uint64_t(1) << w) - 1;  // the value at its type's width
    // The bits of the width a shorter target drops hold data.
    if (b < w && (x >> b) != 0) truncated(f);
    // Moves the lowest b bits to the top, so the first bit written is the most significant one
    // kept. An 8-bit 0x15 in 4 bits raises the truncation check for its upper half and writes
    // 0101, the byte 0x50.
    const uint64_t lead = b < 64 ? x << (64 - b) : x;
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(lead >> (56 - 8 * i));
    return write_bits(f, bytes, b);
}

int conv_varbit_to_integer(dfm_CallFrame *f) {
    const int cls = f->result_domain.storage_class();
    // A result class outside the integers gives NULL rather than a failure.
    if (cls < 1 || cls > 8) return blt_result_null(f);
    bool more = false;
    // No more than the first 64 bits make up the number. From those, the target then keeps the
    // lowest ones.
    const Bits bits = read_bits(f, 64, &more);
    if (bits.cancelled) return blt_result_null(f);
    uint64_t x = 0;
    // The first bit is the most significant, and a short string is not filled on the right: "101"
    // is 5.
    for (uint32_t i = 0; i < bits.count; ++i) x = x << 1 | uint64_t(bits.bit(i));
    const uint32_t w = integer_width(cls);
    // Bits of the number above the target's width, or past the first 64.
    if (more || (w < 64 && (x >> w) != 0)) truncated(f);
    if (w < 64) x &= (uint64_t(1) << w) - 1;
    // When the target is signed and its top bit is set, ones are filled in above it. Sixteen ones
    // give -1 in class 3, but eight ones there give 255.
    if (signed_class(cls) && w < 64 && (x >> (w - 1)) != 0) x |= ~((uint64_t(1) << w) - 1);
    return set_words(f, x);
}

int conv_binary_to_varbit(dfm_CallFrame *f) {
    const std::string b = arg_bytes(f);
    // Counted in 64 bits, since eight times the byte length may not fit in 32.
    uint64_t count = uint64_t(b.size()) * 8;
    if (b.size() >= kLongBitsMark) {
        // For input this long, the check raises 483 without looking at the cut bits, and the
        // result is NULL instead of a cut value.
        if (rtruncation_checked(f)) {
            err_raise(kErrRightTruncation);
            return blt_result_null(f);
        }
        count = kMostBits;
    }
    const uint32_t room = bit_room(f);
    if (count > room) {
        // The cut bits hold data when one of them is set.
        bool set = false;
        // Starts at the first bit that is lost, so zero bits can be dropped without an error.
        for (uint64_t i = room; i < count && !set; ++i) set = (uint8_t(b[size_t(i / 8)]) >> (7 - i % 8)) & 1;
        if (set) truncated(f);
        count = room;
    }
    return write_bits(f, reinterpret_cast<const uint8_t *>(b.data()), uint32_t(count));
}

int conv_varbit_to_binary(dfm_CallFrame *f) {
    bool more = false;
    // All bits are asked for, so more stays false and the cut is judged below in bytes. Ten bits
    // make two bytes, the last one filled with zero bits.
    const Bits bits = read_bits(f, UINT32_MAX, &more);
    if (bits.cancelled) return blt_result_null(f);
    uint32_t n = uint32_t(bits.bytes.size());
    const uint32_t room = result_is_long(f) || f->result_domain.length == 0 ? UINT32_MAX : f->result_domain.length;
    if (n > room) {
        bool set = false;
        // Cut bytes count as data when they are not zero; zero bytes go silently.
        for (uint32_t i = room; i < n && !set; ++i) set = bits.bytes[i] != 0;
        if (set) truncated(f);
        n = room;
    }
    return blt_result_bytes(f, bits.bytes.data(), n);
}

int conv_text_to_varbit(dfm_CallFrame *f) {
    const std::string t = arg_bytes(f);
    // The extra byte covers a partial last group, 10 characters needing 2 bytes, and keeps the
    // buffer non-empty for empty text.
    std::vector<uint8_t> bytes(t.size() / 8 + 1, 0);
    for (size_t i = 0; i < t.size(); ++i) {
        // Nothing is trimmed, so even a blank at either end fails the conversion. Empty text
        // passes and gives a bit string of length 0.
        if (t[i] != '0' && t[i] != '1') return failed_typed(f);
        if (t[i] == '1') bytes[i / 8] |= uint8_t(0x80 >> (i % 8));
    }
    uint32_t count = uint32_t(t.size());
    const uint32_t room = bit_room(f);
    if (count > room) {
        // Searches from the first character that is lost; cut zeros are not data here, unlike in
        // conv_varbit_to_text.
        if (t.find('1', room) != std::string::npos) truncated(f);
        count = room;
    }
    return write_bits(f, bytes.data(), count);
}

int conv_varbit_to_text(dfm_CallFrame *f) {
    bool more = false;
    const Bits bits = read_bits(f, UINT32_MAX, &more);
    if (bits.cancelled) return blt_result_null(f);
    // Starts as all zeros, one character per bit, so the loop needs to write just the ones.
    std::string t(bits.count, '0');
    for (uint32_t i = 0; i < bits.count; ++i)
        if (bits.bit(i)) t[i] = '1';
    const uint32_t room = result_is_long(f) || f->result_domain.length == 0 ? UINT32_MAX : f->result_domain.length;
    if (t.size() > room) {
        // Every cut character is data ('0' or '1').
        truncated(f);
        t.resize(room);
    }
    return blt_result_bytes(f, reinterpret_cast<const uint8_t *>(t.data()), uint32_t(t.size()));
}

int conv_varbit_to_varbit(dfm_CallFrame *f) {
    bool more = false;
    // read_bits does the cutting itself. For "11010" into 3 bits, the byte 0xD0 is masked with
    // 0xE0 to 0xC0, and the lost 0x10 sets more.
    const Bits bits = read_bits(f, bit_room(f), &more);
    if (bits.cancelled) return blt_result_null(f);
    if (more) truncated(f);
    return write_bits(f, bits.bytes.data(), bits.count);
}

// units is the running total of one copy and must start at 0 for it. After a true answer the
// interrupt is already raised, and the caller has to give up its work.
bool conv_copy_cancelled(uint64_t *units, uint64_t n) {
    const uint64_t before = *units;
    *units += n;
    // Polls when the total crosses a multiple of 32768, to keep the check cheap: going from 32767
    // to 32768 polls, from 32768 to 32769 does not. Pieces of 4096 bytes poll at every eighth.
    if (before / kCancelPollUnits == *units / kCancelPollUnits || !wrk_check_cancel(1)) return false;
    wrk_raise_interrupt();
    return true;
}

// The last table tried, reached from the default case of conv_cast_callback, so a null from here
// means that no callback exists for the routine.
dfe_Callback conv_type_callback(int routine) {
    switch (routine) {
    case BLT_CONV_INT_TO_BINARY: return conv_int_to_binary32;
    case BLT_CONV_UINT_TO_BINARY: return conv_uint_to_binary;
    case BLT_CONV_BIGINT_TO_BINARY: return conv_bigint_to_binary;
    case BLT_CONV_UBIGINT_TO_BINARY: return conv_ubigint_to_binary;
    case BLT_CONV_FLOAT_TO_BINARY: return conv_float_to_binary;
    case BLT_CONV_DOUBLE_TO_BINARY: return conv_double_to_binary;
    case BLT_CONV_BINARY_TO_INT: return conv_binary_to_int;
    case BLT_CONV_BINARY_TO_UINT: return conv_binary_to_uint32;
    case BLT_CONV_BINARY_TO_BIGINT: return conv_binary_to_bigint;
    case BLT_CONV_BINARY_TO_UBIGINT: return conv_binary_to_ubigint;
    case BLT_CONV_BINARY_TO_FLOAT: return conv_binary_to_float;
    case BLT_CONV_BINARY_TO_DOUBLE: return conv_binary_to_double;
    case BLT_CONV_RID_TO_STRING: return conv_recordid_to_text;
    case BLT_CONV_RID_TO_UBIGINT: return conv_recordid_to_ubigint;
    case BLT_CONV_INT_TO_DATE: return conv_int_to_date;
    case BLT_CONV_DOUBLE_TO_DATE: return conv_double_to_date;
    case BLT_CONV_DATE_TO_DOUBLE: return conv_datetime_to_double;
    case BLT_CONV_DATETIME_TO_INT: return conv_date_to_int;
    case BLT_CONV_DATE_TO_TIMESTAMP: return conv_date_to_timestamp;
    case BLT_CONV_TIME_TO_TIMESTAMP: return conv_time_to_timestamp;
    case BLT_CONV_TIMESTAMP_TO_DATE: return conv_timestamp_to_date;
    case BLT_CONV_TIMESTAMP_TO_TIME: return conv_timestamp_to_time;
    case BLT_CONV_STRING_TO_TIMESTAMP: return conv_text_to_datetime;
    case BLT_CONV_DATE_TO_STRING: return conv_date_to_text;
    case BLT_CONV_TIME_TO_STRING: return conv_time_to_text;
    case BLT_CONV_TIMESTAMP_TO_STRING: return conv_timestamp_to_text;
    case BLT_CONV_UUID_TO_STRING: return conv_uuid_to_string;
    case BLT_CONV_STRING_TO_UUID: return conv_string_to_uuid;
    case BLT_CONV_INTEGER_TO_VARBIT: return conv_int_to_varbit;
    case BLT_CONV_VARBIT_TO_INTEGER: return conv_varbit_to_integer;
    case BLT_CONV_BINARY_TO_VARBIT: return conv_binary_to_varbit;
    case BLT_CONV_VARBIT_TO_BINARY: return conv_varbit_to_binary;
    case BLT_CONV_STRING_TO_VARBIT: return conv_text_to_varbit;
    case BLT_CONV_VARBIT_TO_STRING: return conv_varbit_to_text;
    case BLT_CONV_VARBIT_TO_VARBIT: return conv_varbit_to_varbit;
    case BLT_CONV_STRING_TO_NSTRING: return conv_string_to_nstring;
    case BLT_CONV_NSTRING_TO_STRING: return conv_nstring_to_string;
    default: return nullptr;
    }
}
