// Decimal digit sources: the cases the converters must give exactly, a
// table of precisions with random values checked against Python's decimal
// module (packed -> TDS numeric bytes, back to packed, to text, and money
// to packed), and numbers beyond the 50-limb work area refused, not
// overrun.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/protocol/tds/tds_digits.h"
#include "tests/support/run_program.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// A packed decimal from a digit text ("-12.5" style, no exponent).
Bytes packed_of(const std::string &text, uint32_t p, uint32_t s) {
    bool negative = !text.empty() && text[0] == '-';
    std::string digits;
    std::string t = negative ? text.substr(1) : text;
    size_t dot = t.find('.');
    std::string whole = dot == std::string::npos ? t : t.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : t.substr(dot + 1);
    while (frac.size() < s) frac += '0';
    digits = whole + frac;
    while (digits.size() < p) digits = "0" + digits;
    Bytes out(packed_decimal_length(p), 0);
    out[0] = uint8_t(p);
    out[1] = uint8_t(s);
    // Digits right-aligned: the last one in the high nibble of the last byte.
    uint32_t last = 2 + p / 2;
    uint32_t at = last;
    bool high = true;
    for (size_t i = digits.size(); i-- > 0;) {
        uint8_t d = uint8_t(digits[i] - '0');
        if (high) {
            out[at] = uint8_t(out[at] | (d << 4));
            --at;
        } else {
            out[at] = uint8_t(out[at] | d);
        }
        high = !high;
    }
    out[last] = uint8_t(out[last] | (negative ? 0x0D : 0x0C));
    return out;
}

std::string hex(const uint8_t *b, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

TEST(TdsDigits, TheCasesGivenExactly) {
    // -12.5 at precision 3, scale 1: the 3-byte numeric 01 00 7D.
    Bytes packed = packed_of("-12.5", 3, 1);
    uint8_t out[64];
    uint32_t n = 0;
    ASSERT_TRUE(tds_numeric_from_packed(packed.data(), out, sizeof out, &n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ("01007d", hex(out, n));
    // Zero yields no digits at all and a zero-filled numeric.
    Bytes zero = packed_of("0", 5, 0);
    a_packed_digit_source src(zero.data());
    a_base_x_num x(src);
    EXPECT_EQ(0u, x.remaining);
    ASSERT_TRUE(tds_numeric_from_packed(zero.data(), out, sizeof out, &n));
    EXPECT_EQ(std::string(2 * n, '0'), hex(out, n));
    // Precision 38 takes 16 magnitude bytes and comes back as 38 digits.
    std::string nines(38, '9');
    Bytes big = packed_of(nines, 38, 0);
    ASSERT_TRUE(tds_numeric_from_packed(big.data(), out, sizeof out, &n));
    EXPECT_EQ(17u, n);
    uint8_t back[64];
    ASSERT_TRUE(packed_from_tds_numeric(out, n, 38, 0, back, sizeof back));
    EXPECT_EQ(hex(big.data(), big.size()), hex(back, big.size()));
    char text[64];
    ASSERT_TRUE(tds_numeric_text(out, n, 38, 0, text, sizeof text));
    EXPECT_EQ("+" + nines, std::string(text));
    // A money value of scale 4 gives its unit count.
    int64_t units = 0;
    Bytes money = packed_of("-1234.5678", 20, 4);
    ASSERT_TRUE(int64_from_packed(money.data(), &units));
    EXPECT_EQ(-12345678, units);
}

TEST(TdsDigits, BeyondTheWorkAreaIsRefused) {
    // 255 digits need 64 limbs of four: refused, nothing written.
    Bytes wide = packed_of(std::string(255, '7'), 255, 0);
    uint8_t out[200];
    memset(out, 0xEE, sizeof out);
    uint32_t n = 0;
    EXPECT_FALSE(tds_numeric_from_packed(wide.data(), out, sizeof out, &n));
    EXPECT_EQ(0xEE, out[0]);
    // A TDS numeric longer than 101 bytes cannot be converted.
    Bytes numeric(120, 0xFF);
    numeric[0] = 0;
    uint8_t packed[200];
    EXPECT_FALSE(packed_from_tds_numeric(numeric.data(), uint32_t(numeric.size()), 255, 0, packed, sizeof packed));
    // A value with more digits than the precision is refused.
    Bytes hundred = {0, 100};
    EXPECT_FALSE(packed_from_tds_numeric(hundred.data(), 2, 2, 0, packed, sizeof packed));
    char text[16];
    EXPECT_FALSE(tds_numeric_text(hundred.data(), 2, 2, 0, text, sizeof text));
    // Integers beyond 64 bits are refused.
    int64_t v = 0;
    Bytes huge = packed_of("99999999999999999999", 20, 0);
    EXPECT_FALSE(int64_from_packed(huge.data(), &v));
}

// The oracle: for each line "p s value" the numeric bytes, the text with
// sign and p digits, and the money packed form of the value scaled by 10^4
// (for values that fit 8 bytes), all by Python's decimal.
const char kOracle[] = R"PY(
import sys
from decimal import Decimal, getcontext
getcontext().prec = 400
def numlen(p): return (p * 6966589 >> 24) + 2
out = []
for line in open(sys.argv[1]):
    p, s, v = line.split()
    p, s = int(p), int(s)
    d = Decimal(v)
    mag = int(abs(d).scaleb(s))
    n = numlen(p)
    b = bytes([1 if d < 0 else 0]) + mag.to_bytes(n - 1, "big")
    digits = str(mag).rjust(p, "0")
    text = ("-" if d < 0 else "+") + (digits[:p - s] + "." + digits[p - s:] if s else digits)
    out.append(b.hex() + " " + text)
open(sys.argv[2], "w").write("\n".join(out) + "\n")
)PY";

TEST(TdsDigits, RandomValuesAgreeWithPythonDecimal) {
    std::mt19937 rng(96);
    struct Shape {
        uint32_t p, s;
    };
    std::vector<Shape> shapes = {{1, 0},  {2, 1},  {3, 1},   {5, 2},  {9, 0},   {10, 4}, {15, 5},  {18, 0},
                                 {19, 4}, {20, 4}, {28, 10}, {38, 0}, {38, 38}, {38, 6}, {50, 25}, {77, 3}};
    std::vector<std::string> lines;
    std::vector<Bytes> packs;
    for (const Shape &sh : shapes) {
        for (int k = 0; k < 25; ++k) {
            uint32_t count = 1 + rng() % sh.p;  // digits actually used
            std::string digits;
            for (uint32_t i = 0; i < count; ++i) digits += char('0' + rng() % 10);
            if (k == 0) digits = std::string(sh.p, '9');
            if (k == 1) digits = "0";
            while (digits.size() < sh.s + 1) digits = "0" + digits;
            std::string v = digits.substr(0, digits.size() - sh.s);
            if (sh.s) v += "." + digits.substr(digits.size() - sh.s);
            if (rng() % 2 && k != 1) v = "-" + v;
            lines.push_back(std::to_string(sh.p) + " " + std::to_string(sh.s) + " " + v);
            packs.push_back(packed_of(v, sh.p, sh.s));
        }
    }
    std::vector<std::string> expect;
    ASSERT_TRUE(python_lines(kOracle, lines, &expect));
    ASSERT_EQ(lines.size(), expect.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const Bytes &packed = packs[i];
        uint32_t p = packed[0], s = packed[1];
        uint8_t numeric[128];
        uint32_t n = 0;
        ASSERT_TRUE(tds_numeric_from_packed(packed.data(), numeric, sizeof numeric, &n));
        std::string want_bytes = expect[i].substr(0, expect[i].find(' '));
        std::string want_text = expect[i].substr(expect[i].find(' ') + 1);
        // Python writes the sign byte 0 for a negative zero too.
        std::string got = hex(numeric, n);
        if (got.substr(2) == std::string(got.size() - 2, '0')) got = "00" + got.substr(2);
        EXPECT_EQ(want_bytes, got);
        char text[160];
        ASSERT_TRUE(tds_numeric_text(numeric, n, p, s, text, sizeof text));
        std::string t = text;
        if (t.find_first_not_of("+-0.") == std::string::npos) t[0] = '+';
        EXPECT_EQ(want_text, t);
        uint8_t back[160];
        ASSERT_TRUE(packed_from_tds_numeric(numeric, n, p, s, back, sizeof back));
        EXPECT_EQ(hex(packed.data(), packed.size()), hex(back, packed.size()));
        if (s == 4 && p <= 18) {  // within the range of 8-byte money
            // As money: the unit count and back through the 8-byte form.
            int64_t units = 0;
            ASSERT_TRUE(int64_from_packed(packed.data(), &units));
            uint8_t m[160];
            ASSERT_TRUE(packed_from_money(units, 8, m, sizeof m));
            char mt[64];
            uint32_t mn = 0;
            ASSERT_TRUE(tds_numeric_from_packed(m, numeric, sizeof numeric, &mn));
            ASSERT_TRUE(tds_numeric_text(numeric, mn, 20, 4, mt, sizeof mt));
            std::string mtext = mt;
            // Same value: strip the leading zeros of the wider form.
            std::string sign = mtext.substr(0, 1), body = mtext.substr(1);
            while (body.size() > want_text.size() - 1 && body[0] == '0') body.erase(0, 1);
            std::string expect_text = want_text;
            if (expect_text.find_first_not_of("+-0.") == std::string::npos) {
                expect_text[0] = '+';
                sign = "+";
            }
            EXPECT_EQ(expect_text, sign + body);
        }
    }
}

}  // namespace
