// Packed decimals: byte layouts of known values, the documented edge cases,
// text in both directions, integer conversions and bounds, and a table of
// arithmetic and rounding cases whose results come from python3's decimal
// module at the same precision (decimal_cases.txt, written by
// make_decimal_cases.py beside this file).
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/values/decimal.h"
#include "tests/engine/values/case_lines.h"

namespace {

// A packed decimal holds the number of digit bytes, then a byte with sign and exponent, then the
// digits in base 100 with the lowest first. The two extra bytes are the header.
struct Dec {
    uint8_t b[DEC_MAX_BYTES + 2];
};

// Reads a case value, with "?" standing for the invalid decimal, and expects the whole string to
// be consumed. m limits the digit bytes kept, not the decimal digits.
Dec parse(const std::string &s, int m = DEC_MAX_BYTES) {
    Dec d;
    if (s == "?") {
        dec_set_invalid(d.b);
        return d;
    }
    size_t used = 0;
    EXPECT_TRUE(dec_from_text(s.c_str(), s.size(), d.b, m, &used)) << s;
    EXPECT_EQ(used, s.size()) << s;
    return d;
}

std::string bytes(const Dec &d) {
    std::string out;
    char buf[4];
    // Only the bytes in use are shown, b[0] digit bytes plus the two of the header. The rest of
    // the buffer is never set and must stay out of comparisons.
    for (int i = 0; i < d.b[0] + 2; i++) {
        snprintf(buf, sizeof buf, "%02X", d.b[i]);
        if (i) out += ' ';
        out += buf;
    }
    return out;
}

std::string text(const Dec &d, int len = 200, int places = 0) {
    char out[512];
    int w = dec_to_text_fixed(d.b, out, len, places);
    return w ? std::string(out, w) : std::string("<none>");
}

// Whole zero digits at the low end are not stored but moved to the exponent: 100 is the single
// digit 1 with the exponent byte one higher than that of 10. A negative value has the same digits
// with the top bit of the second byte clear.
TEST(Decimal, ByteLayouts) {
    struct Case {
        int64_t v;
        const char *bytes;
    } cases[] = {
        {2147483647, "05 C0 2F 24 30 2F 15"},
        {-2147483648LL, "05 40 30 24 30 2F 15"},
        {10, "01 C0 0A"},
        {100, "01 C1 01"},
        {0, "00 81"},
    };
    for (const auto &c : cases) {
        Dec d;
        dec_from_int64(c.v, d.b, 10);
        EXPECT_EQ(bytes(d), c.bytes) << c.v;
    }
    Dec d;
    // INT32_MIN has no positive counterpart in 32 bits, so the 32-bit entry is checked on it
    // against the bytes that the 64-bit one gave.
    dec_from_int32(INT32_MIN, d.b, 10);
    EXPECT_EQ(bytes(d), "05 40 30 24 30 2F 15");
    EXPECT_EQ(dec_to_int32(d.b), INT32_MIN);
    // Digit pairs line up at the decimal point, so 0.5 is stored as the pair 50 (0x32), and 12.25
    // as 25 (0x19) followed by 12 (0x0C).
    EXPECT_EQ(bytes(parse("0.5")), "01 BF 32");
    EXPECT_EQ(bytes(parse("12.5")), "02 BF 32 0C");
    EXPECT_EQ(bytes(parse("12.25")), "02 BF 19 0C");
}

TEST(Decimal, OneThirdAtThreeDigitBytes) {
    Dec one = parse("1"), three = parse("3"), q, q2;
    // The limit of 3 counts base-100 bytes, which makes six decimal digits.
    dec_div(q.b, one.b, three.b, 3);
    EXPECT_EQ(bytes(q), "03 BD 21 21 21");
    // Here the limit counts decimal digits. Two bytes could carry only three digits when the
    // leading one is below 10, so the four asked for come back in three bytes.
    dec_div_digits(q2.b, one.b, three.b, 4);
    EXPECT_EQ(bytes(q2), "03 BD 21 21 21");
    EXPECT_EQ(text(q), ".333333");
}

TEST(Decimal, InvalidAndZeroRules) {
    Dec inv, zero = parse("0"), one = parse("1"), r;
    dec_set_invalid(inv.b);
    dec_div(r.b, one.b, zero.b, 5);
    EXPECT_TRUE(dec_is_invalid(r.b));  // division by zero
    dec_add(r.b, inv.b, one.b, 5);
    EXPECT_TRUE(dec_is_invalid(r.b));
    dec_mul(r.b, one.b, inv.b, 5);
    EXPECT_TRUE(dec_is_invalid(r.b));
    dec_sub(r.b, inv.b, inv.b, 5);  // the same buffer: zero whatever it holds
    EXPECT_EQ(bytes(r), "00 81");
    // Comparing cannot detect an invalid value, since it compares equal to zero; use
    // dec_is_invalid for that.
    EXPECT_EQ(dec_compare(inv.b, zero.b), 0);
    EXPECT_EQ(text(inv), "?");
    dec_round(inv.b, 10, 2, 5);
    EXPECT_TRUE(dec_is_invalid(inv.b));

    // Exponent fields summing above 191 overflow; far below 1 underflows.
    Dec big = parse("1e120"), tiny = parse("1e-120");
    // 1e120 is 100^60, stored with exponent field 64 + 60 = 124. Two of them sum to 248, above
    // 191, and the product is invalid. For 1e-120 the fields are 4 and 4, and the product falls to
    // plain zero without an error.
    dec_mul(r.b, big.b, big.b, 5);
    EXPECT_TRUE(dec_is_invalid(r.b));
    dec_mul(r.b, tiny.b, tiny.b, 5);
    EXPECT_EQ(bytes(r), "00 81");
    // A carry from an operand wholly below the kept bytes still reaches them.
    Dec a = parse("100.99"), b = parse("0.01");
    // 100.99 needs three base-100 digits, 1, 00 and 99, of which two are kept. The lowest must
    // still be added: 99 + 1 carries, and the result is 101 instead of 100.
    dec_add(r.b, a.b, b.b, 2);
    EXPECT_EQ(text(r), "101");
    a = parse("100");
    // The borrow shortens the number by its leading digit, so 99.99 fits the two bytes exactly.
    // Cutting 0.01 away beforehand would give 100.
    dec_sub(r.b, a.b, b.b, 2);
    EXPECT_EQ(text(r), "99.99");
    // A zero stored with a high exponent field does not swallow a sum.
    Dec odd_zero;
    // This zero is built by hand, because a zero made by the conversions has 0x81 in its second
    // byte.
    odd_zero.b[0] = 0;
    odd_zero.b[1] = 0xFF;
    Dec five = parse("5");
    dec_add(r.b, odd_zero.b, five.b, 2);
    EXPECT_EQ(text(r), "5");
}

TEST(Decimal, Compare) {
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"12.5", "12.25", 1}, {"-1", "-2", 1},     {"0", "0", 0},       {"0", "-3", 1},
        {"0", "3", -1},       {"-0.001", "0", -1}, {"100", "99.99", 1}, {"-100", "-99.99", -1},
        {"1.5", "1.50", 0},   {"1e30", "9e29", 1}, {"5", "-5", 1},      {"0.01", "0.1", -1},
    };
    for (const auto &c : cases) {
        Dec a = parse(c.a), b = parse(c.b);
        int r = dec_compare(a.b, b.b);
        // Only the sign of the result counts, so it is reduced to -1, 0 or 1. Swapping the
        // operands must turn it round.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        r = dec_compare(b.b, a.b);
        EXPECT_EQ((r > 0) - (r < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

TEST(Decimal, TruncateAndRound) {
    // p is the total number of digits and s the number after the point, which leaves p - s digits
    // before it; a value needing more becomes invalid. Rounding goes half away from zero and is
    // done before that check: 99.5 at 2,0 turns into 100 and no longer fits, while 99.4 gives 99.
    struct Case {
        const char *op, *v;
        int p, s;
        const char *expect;
    } cases[] = {
        {"round", "2.5", 10, 0, "3"},     {"round", "-2.5", 10, 0, "-3"},    {"trunc", "2.99", 10, 0, "2"},
        {"trunc", "123.4", 3, 1, "?"},    {"round", "99.5", 2, 0, "?"},      {"round", "99.4", 2, 0, "99"},
        {"round", "0.0049", 5, 2, "0"},   {"round", "0.005", 5, 2, ".01"},   {"trunc", "-7.789", 5, 1, "-7.7"},
        {"round", "-7.75", 5, 1, "-7.8"}, {"trunc", "12345", 5, 0, "12345"}, {"trunc", "123456", 5, 0, "?"},
        {"trunc", "10", 1, 0, "?"},       {"trunc", "9", 1, 0, "9"},
    };
    for (const auto &c : cases) {
        Dec d = parse(c.v);
        if (strcmp(c.op, "round") == 0)
            dec_round(d.b, c.p, c.s, 20);
        else
            dec_truncate(d.b, c.p, c.s, 20);
        EXPECT_EQ(text(d), c.expect) << c.op << " " << c.v << " " << c.p << "," << c.s;
    }
}

TEST(Decimal, DigitCounts) {
    // Digits are the significant ones without trailing zeros, scale counts those after the point,
    // and integer the places before it. So 1e10 has 1, 0 and 11, and 0.05 has 1, 2 and 0.
    struct Case {
        const char *v;
        int digits, scale, integer;
    } cases[] = {
        {"0", 0, 0, 0},    {"10", 1, 0, 2},      {"120", 2, 0, 3}, {"100", 1, 0, 3},   {"12.5", 3, 1, 2},
        {"0.05", 1, 2, 0}, {"-123.45", 5, 2, 3}, {"7", 1, 0, 1},   {"1e10", 1, 0, 11},
    };
    for (const auto &c : cases) {
        Dec d = parse(c.v);
        // Starting from -1 shows whether the scale is really written, also when it is 0.
        int s = -1;
        EXPECT_EQ(dec_digit_count(d.b, &s), c.digits) << c.v;
        EXPECT_EQ(s, c.scale) << c.v;
        EXPECT_EQ(dec_integer_digits(d.b, &s), c.integer) << c.v;
    }
}

TEST(Decimal, FromText) {
    // Reading stops at the first character that cannot continue the number, and a bare "e" is left
    // unread. Text without any number gives 0 with success and nothing consumed, so a caller must
    // look at the count to notice it. Too large an exponent fails with the invalid value, too
    // small a one gives 0 with success.
    struct Case {
        const char *t;
        size_t len;
        const char *expect;
        size_t consumed;
        bool ok;
    } cases[] = {
        {"  -1.50e2xyz", 12, "-150", 9, true},
        {"1e", 2, "1", 1, true},
        {"0.000", 5, "0", 5, true},
        {"1.5e3", 0, "1.5", 3, true},  // zero-terminated: no exponent part
        {"+.25", 4, ".25", 4, true},
        {"007.100", 7, "7.1", 7, true},
        {"1e300", 5, "?", 5, false},
        {"1e-300", 6, "0", 6, true},
        {"1e99999999999999999999", 22, "?", 22, false},
        {"abc", 3, "0", 0, true},
        {"-", 1, "0", 0, true},
    };
    for (const auto &c : cases) {
        Dec d;
        // A start value that no case expects makes a count that was not written stand out.
        size_t used = 99;
        EXPECT_EQ(dec_from_text(c.t, c.len, d.b, 20, &used), c.ok) << c.t;
        EXPECT_EQ(used, c.consumed) << c.t;
        EXPECT_EQ(text(d), c.expect) << c.t;
    }
    // Digits beyond the kept bytes are dropped, never rounded.
    Dec d;
    ASSERT_TRUE(dec_from_text("123456789", 9, d.b, 2, nullptr));
    EXPECT_EQ(text(d), "123000000");  // 1 23 | 45 67 89
    // One byte holds the pair 99; the remaining nines are dropped, where rounding would have given
    // 1.
    ASSERT_TRUE(dec_from_text("0.999999", 8, d.b, 1, nullptr));
    EXPECT_EQ(text(d), ".99");
}

TEST(Decimal, FromTextChecked) {
    // The whole text must be a number here, with only trailing spaces allowed, and blank text is
    // refused. It is then rounded to s places and must fit p digits: 999.99 at 4,1 becomes 1000.0,
    // four digits before the point where three are allowed.
    struct Case {
        const char *t;
        int p, s;
        bool ok;
        const char *expect;
    } cases[] = {
        {"12.345  ", 5, 2, true, "12.35"}, {"12.3x", 5, 2, false, nullptr}, {"999.99", 4, 1, false, nullptr},
        {"120", 2, 0, false, nullptr},     {"99", 2, 0, true, "99"},        {"", 5, 0, false, nullptr},
        {"   ", 5, 0, false, nullptr},     {"-0.5", 3, 0, true, "-1"},
    };
    for (const auto &c : cases) {
        Dec d;
        EXPECT_EQ(dec_from_text_checked(c.t, strlen(c.t), d.b, c.p, c.s, 30), c.ok) << c.t;
        // After a refusal only the return value is checked, not what the buffer holds.
        if (c.ok) {
            EXPECT_EQ(text(d), c.expect) << c.t;
        }
    }
}

// Exact reading: every significant digit of the text is held, or the text
// is refused (instead of being cut at the precision).
TEST(Decimal, FromTextExact) {
    // p counts significant digits, so zeros at either end are free: 1000000000000 fits at 4 and
    // 007 at 1. An underflow such as 1e-300 is refused here, though dec_from_text turns it into 0;
    // a true zero passes with the same exponent.
    struct Case {
        const char *t;
        int p;
        bool ok;
    } cases[] = {
        {"1234567890", 10, true}, {"1234567890123", 10, false}, {"1000000000000", 4, true}, {"1.500", 2, true},
        {"0.0001", 2, true},      {"1.234567", 4, false},       {"1e-300", 30, false},      {"0e-300", 30, true},
        {"1e120", 30, true},      {"1e999", 30, false},         {"007", 1, true},           {"2147483648", 30, true},
    };
    for (const auto &c : cases) {
        Dec d;
        EXPECT_EQ(dec_from_text_exact(c.t, strlen(c.t), d.b, c.p), c.ok) << c.t << " at " << c.p;
    }
}

TEST(Decimal, ToText) {
    // len is the greatest width, and places of 0 asks for the natural form, not for a whole
    // number. When the text is too wide, fraction digits are cut without rounding, and a large
    // whole part may go over to an exponent. In the -5e-30 case the sign stays although every
    // digit shown is 0.
    struct Case {
        const char *v;
        int len, places;
        const char *expect;
    } cases[] = {
        {"1234", 20, 0, "1234"},
        {"-12.34", 20, 0, "-12.34"},
        {"0.5", 20, 0, ".5"},
        {"1234e20", 10, 0, "1.23E23"},
        {"12.34", 20, 4, "12.3400"},
        {"12.34", 4, 0, "12.3"},
        {"1e10", 6, 0, "<none>"},
        {"0.0005", 20, 0, ".0005"},
        {"0", 20, 3, "0.000"},
        {"0", 3, 3, "0.0"},
        {"0", 1, 3, "0"},
        {"-5e-30", 12, 0, "-.0000000000"},
        {"1e-30", 9, 0, ".00000000"},
        {"1e40", 9, 0, "1E40"},
        {"-12345678901", 10, 0, "-1.23E10"},
        {"100", 3, 0, "100"},
        {"2147483647", 10, 0, "2147483647"},
    };
    for (const auto &c : cases) {
        Dec d = parse(c.v);
        EXPECT_EQ(text(d, c.len, c.places), c.expect) << c.v << " L=" << c.len;
    }
}

TEST(Decimal, IntegerConversionsAndBounds) {
    const int64_t values[] = {0,         1,         -1,           99,        100,       -12345,
                              INT32_MAX, INT32_MIN, 4294967295LL, INT64_MAX, INT64_MIN, 1000000000000LL};
    for (int64_t v : values) {
        Dec d;
        dec_from_int64(v, d.b, 10);
        EXPECT_EQ(dec_to_int64(d.b), v);
        // The 32-bit conversion is compared only where the value fits; outside that range it does
        // not return the number itself.
        if (v >= INT32_MIN && v <= INT32_MAX) {
            EXPECT_EQ(dec_to_int32(d.b), v);
        }
    }
    Dec u;
    dec_from_uint64(UINT64_MAX, u.b, 10);
    EXPECT_EQ(text(u), "18446744073709551615");
    EXPECT_EQ(dec_to_int64(u.b), -1);  // below 10^20: kept modulo 2^64
    Dec huge = parse("1e20");
    // From 10^20 on the result is 0 and no longer the value modulo 2^64, which would not be 0
    // here.
    EXPECT_EQ(dec_to_int64(huge.b), 0);
    // The 32-bit checks demand a whole number, the 64-bit ones look at the range only: 1.5 fails
    // the first two and passes the others. A value with a fraction that passes can therefore still
    // lose it in the conversion.
    struct Fit {
        const char *v;
        bool i32, u32, i64, u64;
    } fits[] = {
        {"0", true, true, true, true},
        {"2147483647", true, true, true, true},
        {"2147483648", false, true, true, true},
        {"-2147483648", true, false, true, false},
        {"-2147483649", false, false, true, false},
        {"4294967296", false, false, true, true},
        {"1.5", false, false, true, true},
        {"9223372036854775807", false, false, true, true},
        {"9223372036854775808", false, false, false, true},
        {"-9223372036854775808", false, false, true, false},
        {"18446744073709551616", false, false, false, false},
        {"?", false, false, false, false},
    };
    for (const auto &f : fits) {
        Dec d = parse(f.v);
        EXPECT_EQ(dec_fits_int32(d.b), f.i32) << f.v;
        EXPECT_EQ(dec_fits_uint32(d.b), f.u32) << f.v;
        EXPECT_EQ(dec_fits_int64(d.b), f.i64) << f.v;
        EXPECT_EQ(dec_fits_uint64(d.b), f.u64) << f.v;
    }
    Dec d = parse("-12.99");
    // The fraction is cut towards zero; rounding down would give -13.
    EXPECT_EQ(dec_to_int32(d.b), -12);
    d = parse("1e10");
    // For 32 bits the cut to 0 comes at 10^10. Below it the value wraps, so 5e9 gives 5000000000 -
    // 4294967296 = 705032704.
    EXPECT_EQ(dec_to_int32(d.b), 0);
    d = parse("5e9");
    EXPECT_EQ(dec_to_int32(d.b), static_cast<int32_t>(5000000000LL));  // modulo 2^32
}

TEST(Decimal, AgreesWithPythonDecimal) {
    const std::vector<std::string> lines = case_lines("decimal_cases.txt");
    ASSERT_FALSE(lines.empty());
    int count = 0;
    for (const std::string &line : lines) {
        std::istringstream ls(line);
        std::string op, a, b, expect;
        int m;
        // A line holds the operation, the limit in digit bytes, two operands and the expected
        // result. For round and trunc the second operand is the precision, and the scale stands
        // before the result.
        ls >> op >> m >> a >> b;
        Dec r, x = parse(a);
        if (op == "round" || op == "trunc") {
            int p = atoi(b.c_str()), s;
            ls >> s >> expect;
            // Rounding and truncating work in place, so they get a copy.
            r = x;
            if (op == "round")
                dec_round(r.b, p, s, m);
            else
                dec_truncate(r.b, p, s, m);
        } else {
            ls >> expect;
            Dec y = parse(b);
            if (op == "add") dec_add(r.b, x.b, y.b, m);
            if (op == "sub") dec_sub(r.b, x.b, y.b, m);
            if (op == "mul") dec_mul(r.b, x.b, y.b, m);
            if (op == "div") dec_div(r.b, x.b, y.b, m);
            // The same result when dst is the first operand.
            Dec inplace = x;
            if (op == "add") dec_add(inplace.b, inplace.b, y.b, m);
            if (op == "sub") dec_sub(inplace.b, inplace.b, y.b, m);
            if (op == "mul") dec_mul(inplace.b, inplace.b, y.b, m);
            if (op == "div") dec_div(inplace.b, inplace.b, y.b, m);
            // An operation that wrote its result before it had finished reading the first operand
            // would differ here.
            EXPECT_EQ(bytes(inplace), bytes(r)) << line;
        }
        Dec e = parse(expect);
        // Comparing bytes instead of values also checks that the result is stored in the same
        // shape as parsed text. An expected "?" is parsed to the invalid value and compared in the
        // same way.
        EXPECT_EQ(bytes(r), bytes(e)) << line << " got " << text(r);
        // The natural text form reads back to the same bytes.
        if (!dec_is_invalid(r.b)) {
            const std::string t = text(r);
            EXPECT_EQ(bytes(parse(t)), bytes(r)) << line << " as " << t;
        }
        count++;
    }
    // A case file cut short would otherwise pass with the few lines it has left.
    EXPECT_GT(count, 500);
}

}  // namespace
