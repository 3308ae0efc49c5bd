// String, binary and bit-string comparisons against the collation and
// memcmp (in one piece and through chunked streams, which must agree), the
// blank-stripping stream, and the small conversions: integer and decimal
// text, hexadecimal decoding (bad characters refused), XML escaping of
// control and markup bytes, strings made from bytes.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "engine/store/heap.h"
#include "engine/values/compare_convert.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "utils/etc/collation.h"
#include "utils/locale/charset_tables.h"
#include "utils/streams/bit_runs.h"
#include "utils/streams/ut_stream.h"

namespace {

using value_test::RequestHeap;

// Latin-1 with upper case after lower case.
struct Collation : value_test::Coll {
    explicit Collation(const char *name) : value_test::Coll(name, 'A') {}
};

// Gives its bytes seven at a time, so every read crosses window ends.
class ChunkedIStream final : public IDbIStream {
public:
    // Borrows the string, which must outlive the stream. The first window is filled at once, so an
    // offset at or past the end gives a stream that is already at its end.
    ChunkedIStream(const std::string *bytes, uint32_t offset) : bytes_(bytes), at_(offset) { Fill(); }
    // Copies the next window, at most 7 bytes, over the previous one. Ten bytes from offset 0
    // arrive as 7, then 3, and the following call marks the end. A pointer into the window is
    // therefore good only until the next Fill.
    void Fill() override {
        if (at_ >= bytes_->size()) {
            SetEnd();
            return;
        }
        size_t n = bytes_->size() - at_ < 7 ? bytes_->size() - at_ : 7;
        memcpy(window_, bytes_->data() + at_, n);
        at_ += uint32_t(n);
        cur_ = window_;
        end_ptr_ = window_ + n;
    }

private:
    const std::string *bytes_;
    // Offset of the first byte not yet copied into the window, not of the reader's position.
    uint32_t at_;
    uint8_t window_[7];
};
static_assert(sizeof(ChunkedIStream) <= sizeof(a_dbstr_stream_storage), "stream storage");

// A string whose bytes are reachable only through its stream (as a string
// in pages would be). Lives on the stack: never freed.
class StreamOnlyString final : public a_string {
public:
    explicit StreamOnlyString(std::string bytes) : bytes_(std::move(bytes)) {
        // The length comes from the member, because the parameter has already been moved from.
        length = uint32_t(bytes_.size());
        flags = DBSTR_NEVER_FREED;
    }
    // Builds the stream inside the caller's buffer, so nothing is allocated; the size assertion
    // above guarantees that it fits. Without a buffer there is no stream. The stream reads
    // `bytes_` directly and must not outlive this string.
    IDbIStream *open_istream(void *buffer, uint32_t offset, void *) override {
        return buffer ? ::new (buffer) ChunkedIStream(&bytes_, offset) : nullptr;
    }
    // An empty string gives 0, the same as a string that starts with a zero byte, so only `length`
    // tells the two apart.
    uint8_t first_byte() override { return bytes_.empty() ? 0 : uint8_t(bytes_[0]); }

private:
    std::string bytes_;
};

// Returns a string in one piece that the caller must give back with dbstr_release.
a_string *light(const RequestHeap &heap, const std::string &s) {
    DbLightString *l = dbstr_new_light(heap.owner(), uint32_t(s.size()), nullptr, nullptr);
    memcpy(l->bytes(), s.data(), s.size());
    return l;
}

const uint8_t *u(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

TEST(TextCompare, CollationBlanksAndStreamsAgree) {
    Collation latin("1252latin1");
    ASSERT_TRUE(latin.ok);
    RequestHeap heap;
    // The two contexts differ only in the blank flag, so any difference between the two expected
    // columns comes from trailing blanks.
    const a_compare_context pad{CMP_IGNORE_TRAILING_BLANKS}, exact{0};
    struct Case {
        const char *a, *b;
        // The comparisons answer with codes, not signs: 1 when the first operand is greater, 2
        // when they are equal, 4 when it is less. "ab" against "ab " is 2 with padding and 4
        // without, because the shorter string then sorts first.
        int padded, unpadded;
    } cases[] = {
        {"ab", "ab ", 2, 4}, {"ab  ", "ab", 2, 1}, {"", "", 2, 2},       {"", "   ", 2, 4},
        {"a", "A", 4, 4},    {"A", "b", 4, 4},     {"abc", "abd", 4, 4}, {"abcd", "abc", 1, 1},
        {"a b", "a", 1, 1},  {"x", "", 1, 1},      {" ", "", 2, 1},
    };
    for (const Case &c : cases) {
        const size_t la = strlen(c.a), lb = strlen(c.b);
        EXPECT_EQ(text_compare_bytes(&pad, latin.get(), u(c.a), la, u(c.b), lb), c.padded) << c.a << "|" << c.b;
        EXPECT_EQ(text_compare_bytes(&exact, latin.get(), u(c.a), la, u(c.b), lb), c.unpadded) << c.a << "|" << c.b;
        // Strings in one piece and strings only readable through streams.
        a_string *x = light(heap, c.a), *y = light(heap, c.b);
        // These live on the stack and are not released, unlike `x` and `y`.
        StreamOnlyString sx(c.a), sy(c.b);
        for (const a_compare_context *ctx : {&pad, &exact}) {
            const int want = ctx == &pad ? c.padded : c.unpadded;
            EXPECT_EQ(text_compare(ctx, latin.get(), x, y), want) << c.a << "|" << c.b;
            EXPECT_EQ(text_compare(ctx, latin.get(), &sx, &sy), want) << c.a << "|" << c.b;
            // One operand lies in memory and the other arrives in windows of 7 bytes, so the mixed
            // path has to give the same answer as the two uniform ones.
            EXPECT_EQ(text_compare(ctx, latin.get(), x, &sy), want) << c.a << "|" << c.b;
        }
        dbstr_release(x);
        dbstr_release(y);
    }
    // Same pointer and length, and the same object, are equal without a look.
    EXPECT_EQ(text_compare_bytes(&exact, latin.get(), u("q"), 1, u("q"), 1), 2);
    StreamOnlyString same("zz");
    EXPECT_EQ(text_compare(&exact, latin.get(), &same, &same), 2);
}

// A run of blanks may be dropped only once the end is known to follow it. The 700 leading blanks
// must all come out because an "x" follows them, while the 300 after it must vanish.
TEST(TextCompare, BlankStripStreamDropsOnlyTheLastRun) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},           {"   ", ""},
        {"a  b  ", "a  b"}, {std::string(700, ' ') + "x" + std::string(300, ' '), std::string(700, ' ') + "x"},
        {"abc", "abc"},
    };
    for (const Case &c : cases) {
        UTBufIStream src(c.in.data(), unsigned(c.in.size()));
        // The stripping stream is set up over this storage, so both the storage and `src` have to
        // stay alive until blank_strip_close.
        a_blank_strip_storage storage;
        UTBufferedIStream *s = blank_strip_open(&storage, &src);
        std::string got;
        uint8_t b;
        while (ut_read_inline(s, &b, 1) == 1) got.push_back(char(b));
        blank_strip_close(s);
        EXPECT_EQ(got, c.out) << c.in.size();
        // The in-memory function must agree with the stream: "a  b  " is 6 bytes long and gives 4.
        EXPECT_EQ(text_length_without_trailing_blanks(u(c.in.c_str()), c.in.size()), c.out.size());
    }
}

// Turns a comparison code into a sign: 1 becomes 1, 4 becomes -1, and 2 becomes 0.
int sign_of(int r) { return r == 1 ? 1 : (r == 4 ? -1 : 0); }

TEST(BinCompare, MemcmpOrderInMemoryAndThroughStreams) {
    RequestHeap heap;
    struct Case {
        // Operands with embedded zero bytes are built with an explicit length, since a plain
        // literal would end at the first zero.
        std::string a, b;
        int want;
    } cases[] = {
        {std::string("\x01\x02", 2), std::string("\x01\x02\x00", 3), 4},
        {"\x02", "\x01\xFF", 1},
        {"", "", 2},
        {"", std::string(1, '\0'), 4},
        {"\x80", "\x7F", 1},  // unsigned bytes
        {"ab ", "ab", 1},     // no blank padding for binary values
        {std::string(5000, 'q'), std::string(5000, 'q'), 2},
        {std::string(4999, 'q') + "a", std::string(4999, 'q') + "b", 4},
        {std::string(4999, 'q'), std::string(5000, 'q'), 4},
        {std::string(3000, 'z'), std::string(2999, 'z') + "y" + "zz", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bin_compare_bytes(u(c.a.data()), c.a.size(), u(c.b.data()), c.b.size()), c.want);
        // The order is memcmp's over the common length, then the length.
        const int m = memcmp(c.a.data(), c.b.data(), std::min(c.a.size(), c.b.size()));
        // Derives the expected result a second time from memcmp, so the hand-written `want` column
        // is itself checked.
        if (m != 0)
            EXPECT_EQ(sign_of(c.want), m > 0 ? 1 : -1);
        else if (c.a.size() != c.b.size())
            EXPECT_EQ(sign_of(c.want), c.a.size() > c.b.size() ? 1 : -1);
        else
            EXPECT_EQ(c.want, 2);
        StreamOnlyString sa(c.a), sb(c.b);
        EXPECT_EQ(bin_compare(&sa, &sb), c.want) << c.a.size();
        // Swapping the operands exchanges codes 1 and 4, which is 5 - want. Equality is handled
        // apart, because 5 - 2 = 3 is not one of the codes.
        EXPECT_EQ(bin_compare(&sb, &sa), c.want == 2 ? 2 : 5 - c.want) << c.a.size();
        UTBufIStream ia(c.a.data(), unsigned(c.a.size())), ib(c.b.data(), unsigned(c.b.size()));
        EXPECT_EQ(bin_compare_streams(&ia, &ib), c.want);
        // The pairs of 3000 bytes and more skip this block, so they are compared only as plain
        // bytes and through streams.
        if (c.a.size() < 2000 && c.b.size() < 2000) {
            DbTempString *ta = static_cast<DbTempString *>(
                dbstr_new_temp_from_bytes(u(c.a.data()), uint32_t(c.a.size()), heap.owner()));
            a_string *lb = light(heap, c.b);
            // A temporary string that could not be made skips its two checks, but the light string
            // is still released below.
            if (ta != nullptr) {
                EXPECT_EQ(bin_compare(ta, lb), c.want);
                EXPECT_EQ(bin_compare(ta, &sb), c.want);
                dbstr_release(ta);
            }
            dbstr_release(lb);
        }
    }
}

// A bit-string value's stored form: the count word, then the grouped words.
std::string bit_string(const std::vector<uint32_t> &bit_order_words, uint32_t bits) {
    uint8_t area[4096];
    UTBufOStream out(area, sizeof area);
    // The count goes out in the machine's own byte order, ahead of the words and outside the run
    // grouping.
    out.Write(&bits, 4);
    BitRunWriter w(&out);
    for (uint32_t v : bit_order_words) {
        // Splitting the word from the high byte down puts its first bit in the first stored byte
        // on any machine: 0x80000000 is always laid out as 80 00 00 00. Copying `v` directly would
        // reverse the bytes on a little-endian host.
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        uint32_t stored;
        memcpy(&stored, b, 4);
        w.PutWord(stored);
    }
    // Flush has to come before out.Length(), so that anything the writer still holds is included
    // in the result.
    w.Flush();
    return std::string(reinterpret_cast<char *>(area), out.Length());
}

TEST(BitsCompare, WordsInBitOrderThenCounts) {
    // Three hundred equal words give long runs, 300 * 32 = 9600 bits in all, so the comparison has
    // to find differences that lie behind or inside a run.
    const std::vector<uint32_t> zeros(300, 0), ones(300, 0xFFFFFFFFu);
    std::vector<uint32_t> zeros_then_one = zeros;
    // Sets only the very last of the 9600 bits, so the difference comes after 299 equal words.
    zeros_then_one.back() = 1;
    std::vector<uint32_t> ones_then_low = ones;
    // Clears the lowest bit of word 150, which splits the run of ones: 150 equal words come before
    // it and 149 after.
    ones_then_low[150] = 0xFFFFFFFEu;
    struct Case {
        std::string a, b;
        // The words decide first and the bit counts only break ties. "01" has more bits than "1"
        // but is less, because 0x40000000 is below 0x80000000; with the same zero words, 9600 bits
        // is greater than 9599.
        int want;
    } cases[] = {
        {bit_string({0x80000000u}, 1), bit_string({0x80000000u}, 1), 2},
        {bit_string({0x80000000u}, 1), bit_string({0x00000000u}, 1), 1},
        {bit_string({0x80000000u}, 1), bit_string({0x80000000u}, 2), 4},    // "1" < "10"
        {bit_string({0x40000000u}, 2), bit_string({0x80000000u}, 1), 4},    // "01" < "1"
        {bit_string({0x00000001u}, 32), bit_string({0x80000000u}, 32), 4},  // unsigned in bit order
        {bit_string({0x80000000u}, 32), bit_string({0x7FFFFFFFu}, 32), 1},
        {bit_string({0x12345678u, 0x9ABCDEF0u}, 64), bit_string({0x12345678u, 0x9ABCDEF1u}, 64), 4},
        {bit_string(zeros, 9600), bit_string(zeros_then_one, 9600), 4},
        {bit_string(ones, 9600), bit_string(ones_then_low, 9600), 1},
        {bit_string(zeros, 9600), bit_string(zeros, 9599), 1},
        {bit_string({}, 0), bit_string({}, 0), 2},
        {bit_string({}, 0), bit_string({0}, 1), 4},
        {std::string(), bit_string({}, 0), 2},  // a missing count reads as 0
    };
    for (const Case &c : cases) {
        StreamOnlyString sa(c.a), sb(c.b);
        EXPECT_EQ(bits_compare(&sa, &sb), c.want) << c.a.size() << " " << c.b.size();
        EXPECT_EQ(bits_compare(&sb, &sa), c.want == 2 ? 2 : 5 - c.want);
    }
    // A damaged count far beyond the stored words ends without a long walk.
    std::string damaged = bit_string({0x1u}, 32);
    // This count claims about 134 million words where one is stored, so the walk must stop when
    // the stored words run out.
    const uint32_t huge = 0xFFFFFFF0u;
    memcpy(&damaged[0], &huge, 4);
    // Two separate objects with the same bytes, so the equal result cannot come from both operands
    // being the same object.
    StreamOnlyString d1(damaged), d2(damaged);
    EXPECT_EQ(bits_compare(&d1, &d2), 2);
}

// The whole text has to be a number, apart from trailing blanks: "42   " is accepted and "42 a" is
// not. Unsigned values come back as the same 64 bits in an int64_t, so 18446744073709551615 reads
// as -1, and one more than that overflows and is refused.
TEST(SmallConversions, ParseInteger) {
    struct Case {
        const char *text;
        bool is_signed, ok;
        int64_t value;
    } cases[] = {
        {"42", true, true, 42},
        {"42   ", true, true, 42},
        {"42a", true, false, 0},
        {"42 a", true, false, 0},
        {"-9223372036854775808", true, true, INT64_MIN},
        {"9223372036854775807", true, true, INT64_MAX},
        {"9223372036854775808", true, false, 0},
        {"-9223372036854775809", true, false, 0},
        {"18446744073709551615", false, true, -1},
        {"18446744073709551616", false, false, 0},
        {"-1", false, false, 0},
        {"+7", false, true, 7},
        {"", true, false, 0},
        {" ", true, false, 0},
        {"-", true, false, 0},
        {"0x10", true, false, 0},
    };
    for (const Case &c : cases) {
        // 1234 is a marker: a refused text must leave the output untouched, so the marker is
        // expected back in those rows.
        int64_t out = 1234;
        EXPECT_EQ(ParseInteger(c.text, &out, c.is_signed), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 1234) << c.text;
    }
    EXPECT_FALSE(ParseInteger(nullptr, nullptr, true));
}

// Digits beyond the scale are rounded, with halves going away from zero: 12.345 gives 12.35 and
// -0.005 gives -.01. Precision 5 with scale 2 leaves three digits before the point, so 999.99 fits
// and 1000 is refused. Text output drops a zero before the point.
TEST(SmallConversions, ParseDecimal) {
    struct Case {
        const char *text;
        int precision, scale;
        bool ok;
        const char *shown;
    } cases[] = {
        {"12.345", 5, 2, true, "12.35"}, {"-0.005", 5, 2, true, "-.01"}, {"999.99", 5, 2, true, "999.99"},
        {"1000", 5, 2, false, ""},       {"12.3x", 5, 2, false, ""},     {"", 5, 2, false, ""},
        {"  7  ", 3, 0, true, "7"},      {"abc", 5, 2, false, ""},
    };
    for (const Case &c : cases) {
        uint8_t d[DEC_MAX_BYTES + 2];
        EXPECT_EQ(ParseDecimal(c.text, 0, d, c.precision, c.scale), c.ok) << c.text;
        // After a refusal `d` may hold nothing usable, so it is not turned into text.
        if (!c.ok) continue;
        char text[80];
        dec_to_text(d, text, 79);
        EXPECT_STREQ(text, c.shown);
    }
    EXPECT_TRUE(ParseDecimal("1.5", 3, nullptr, 4, 1));  // no output wanted
    // A precision of 0 is refused even though no output is requested.
    EXPECT_FALSE(ParseDecimal("1", 0, nullptr, 0, 0));
}

std::string hex_decode(const std::string &in, bool *bad) {
    UTBufIStream src(in.data(), unsigned(in.size()));
    uint8_t area[64];
    UTBufOStream out(area, sizeof area);
    const size_t n = hex_decode_stream(&src, &out, bad);
    // The returned count must equal the bytes that reached the output, including when decoding
    // stops early.
    EXPECT_EQ(n, out.Length());
    return std::string(reinterpret_cast<char *>(area), n);
}

// Decoding works on pairs and stops at the first bad one, keeping what came before: "41zz42" gives
// "A" and never reaches 42. A single digit left over at the end is dropped without being reported
// as bad, so "4a4" gives just one byte.
TEST(SmallConversions, HexDecodeRefusesBadCharacters) {
    struct Case {
        const char *in;
        std::string out;
        bool bad;
    } cases[] = {
        {"4a4B", "\x4A\x4B", false}, {"4a4", "\x4A", false}, {"", "", false},     {"0fF0", "\x0F\xF0", false},
        {"4g41", "", true},          {"41zz42", "A", true},  {"41 2", "A", true},
    };
    for (const Case &c : cases) {
        // Starts as the opposite of the expected value, so a call that never sets the flag fails
        // the check.
        bool bad = !c.bad;
        EXPECT_EQ(hex_decode(c.in, &bad), c.out) << c.in;
        EXPECT_EQ(bad, c.bad) << c.in;
    }
}

TEST(SmallConversions, XmlEscapeControlAndMarkup) {
    struct Case {
        uint8_t byte;
        const char *out;
    } cases[] = {
        {'\t', "_x09_"}, {0x00, "_x00_"}, {0x1F, "_x1F_"}, {'"', "_x22_"}, {'&', "_x26_"}, {'\'', "_x27_"},
        {'<', "_x3C_"},  {'>', "_x3E_"},  {' ', " "},      {'a', "a"},     {0xC3, "\xC3"},
    };
    for (const Case &c : cases) {
        // The longest escape, such as "_x09_", fills all five bytes with no terminator, which is
        // why the result is built from the returned length.
        char out[5];
        const size_t n = xml_escape_control(c.byte, out);
        EXPECT_EQ(std::string(out, n), c.out) << int(c.byte);
    }
}

TEST(SmallConversions, StringsFromBytes) {
    RequestHeap heap;
    // 254 and 255 lie on either side of the point where the expected flags change, and 0 checks
    // that an empty text still gives a real string.
    for (uint32_t n : {0u, 1u, 254u, 255u, 3000u}) {
        std::string text(n, 'k');
        a_string *s = text_from_bytes(heap.owner(), u(text.data()), n);
        ASSERT_NE(s, nullptr) << n;
        EXPECT_EQ(s->length, n);
        EXPECT_TRUE(s->equals_bytes(u(text.data()), n));
        // Every temporary string may build an index; short ones are filled
        // in place, longer ones through the stream that writes them.
        EXPECT_EQ(s->flags & 0x7, n <= 254 ? 0x7 : 0x3);
        dbstr_release(s);
    }
    a_value v;
    v.word1 = 0;
    val_init(v);
    ASSERT_TRUE(val_set_bytes(v, 22, heap.owner(), u("\x01\x02"), 2));
    EXPECT_EQ(v.domain, 22);
    EXPECT_EQ(v.owner, VAL_OWNER_STRING);
    EXPECT_EQ(v.null, 0);
    EXPECT_EQ(val_string(v)->length, 2u);
    // Bytes beyond the largest piece cannot be held: the value is null.
    std::string huge(dbstr_piece_limit() + 10, 'h');
    // `v` still holds the two-byte string when this call is made, so the failure has to turn a
    // filled value into a null one.
    EXPECT_FALSE(val_set_bytes(v, 15, heap.owner(), u(huge.data()), uint32_t(huge.size())));
    EXPECT_EQ(v.null, 1);
    // The first word must be zero as well, so the null value carries nothing over from the earlier
    // string.
    EXPECT_EQ(v.word0, 0u);
    val_release(v);
}

}  // namespace
