// Decimal functions and the double text against python3's decimal and
// float(): random operands, our results as text, and python judging each
// against its exact or high-precision value with the error bounds these
// routines promise; then the hand-checked edge cases.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "engine/values/decimal.h"
#include "engine/values/decimal_math.h"
#include "engine/values/double_text.h"
#include "tests/support/python_oracle.h"

namespace {

// The bytes are held by value, so helpers can return one and a test can reuse it as an output. A
// fresh one is uninitialised and must be written before it is read.
struct D {
    uint8_t b[DEC_MAX_BYTES + 2];
};

D dec(const char *text, int m = 20) {
    D d;
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void.
    // After a failed parse the test goes on with whatever bytes are there, but is already marked
    // as failed.
    EXPECT_TRUE(dec_from_text(text, 0, d.b, m, nullptr)) << text;
    return d;
}

std::string text_of(const uint8_t *v) {
    char out[600];
    const int n = dec_to_text(v, out, sizeof out - 1);
    // A length of zero or less becomes "?". The hand-checked tables expect that text for invalid
    // results, and in the oracle Decimal("?") raises, so an invalid answer to a random operand is
    // reported as a disagreement.
    return n > 0 ? std::string(out, size_t(n)) : std::string("?");
}

std::string hex_bytes(const uint8_t *b, int n) {
    std::string s;
    for (int j = 0; j < n; j++) {
        char t[3];
        // Lower case matters: the oracle compares this text with its own lower-case digits and the
        // sign letters c and d. Three chars hold two digits and the terminator.
        snprintf(t, sizeof t, "%02x", b[j]);
        s += t;
    }
    return s;
}

// A double from random bits, `fallback` when those are not finite.
double random_bits_double(std::mt19937 &rng, double fallback) {
    const uint64_t bits = (uint64_t(rng()) << 32) | rng();
    double d;
    memcpy(&d, &bits, 8);
    // A pattern whose exponent bits are all ones is an infinity or a NaN, which the comparisons
    // cannot use.
    return isfinite(d) ? d : fallback;
}

std::string hexfloat(double d) {
    char t[40];
    // %a writes the double exactly and float.fromhex restores it, so no decimal rounding of the
    // test's own enters the comparison.
    snprintf(t, sizeof t, "%a", d);
    return t;
}

// Each input line: an operation, its operands and our answer; python writes
// "ok" or the reason it disagrees.
const char *kOracle = R"PY(
import sys
from decimal import Decimal, getcontext, ROUND_DOWN
getcontext().prec = 120
out = open(sys.argv[2], 'w')
def rel(a, b):
    return abs(a - b) / abs(b) if b != 0 else abs(a)
for line in open(sys.argv[1]):
    f = line.split()
    op = f[0]
    why = None
    try:
        if op == 'sqrt':
            x, ours = Decimal(f[1]), Decimal(f[2])
            if rel(ours, x.sqrt()) > Decimal('1e-33'): why = 'sqrt %s' % x.sqrt()
        elif op == 'pow10':
            x, ours = Decimal(f[1]), Decimal(f[2])
            ref = Decimal(10) ** x
            if rel(ours, ref) > Decimal('1e-16'): why = 'pow10 %s' % ref
        elif op == 'log10':
            x, ours = Decimal(f[1]), Decimal(f[2])
            ref = x.log10()
            if abs(ours - ref) > Decimal('1e-14'): why = 'log10 %s' % ref
        elif op == 'power':
            x, y, ours = Decimal(f[1]), Decimal(f[2]), Decimal(f[3])
            ref = x ** y
            tol = Decimal('1e-30') if y == y.to_integral_value() else Decimal('1e-12')
            if rel(ours, ref) > tol: why = 'power %s' % ref
        elif op == 'fromdouble':
            d, ours = float.fromhex(f[1]), Decimal(f[2])
            ref = Decimal(d)
            if abs(ours - ref) > max(Decimal('1e-14') * abs(ref), Decimal('1e-126')): why = 'exact %s' % ref
            digits = len(ours.normalize().as_tuple().digits)
            if digits > 17: why = 'digits %d' % digits
        elif op == 'todouble':
            x, ours = Decimal(f[1]), float.fromhex(f[2])
            if float(x) != ours: why = 'nearest %r' % float(x)
        elif op == 'bcd':
            field, p, s, ours = bytes.fromhex(f[1]), int(f[2]), int(f[3]), Decimal(f[4])
            nib = ''.join('%02x' % b for b in field)
            sign = nib[-1]
            digits = nib[:-1][-p:]
            ref = Decimal(('-' if sign == 'd' else '') + digits).scaleb(-s)
            if ours != ref: why = 'field %s' % ref
        elif op == 'tobcd':
            x, p, s, field, ok = Decimal(f[1]), int(f[2]), int(f[3]), f[4], f[5]
            t = abs(x).quantize(Decimal(1).scaleb(-s), rounding=ROUND_DOWN)
            n = int(t.scaleb(s))
            want_ok = (n < 10 ** p) or x == 0
            digits = ('%0*d' % (p, n % 10 ** p))
            nib = ('0' if p % 2 == 0 else '') + digits + ('d' if x < 0 else 'c')
            if nib != field or (ok == '1') != want_ok: why = 'want %s %s' % (nib, want_ok)
        elif op == 'dtt':
            d, room, ours = float.fromhex(f[1]), int(f[2]), f[3] if len(f) > 3 else ''
            if ours == '':
                if room >= 9: why = 'nothing written'
            else:
                if len(ours) > room: why = 'too long'
                else:
                    mant = ours.split('E')[0].lstrip('-')
                    sig = len(mant.replace('.', '').lstrip('0')) or 1
                    bound = 0.5 * 10 ** (1 - sig) * 1.0000001 + 2e-15
                    back = float(ours)
                    if abs(back - d) > bound * abs(d): why = 'parsed back %r' % back
    except Exception as e:
        why = 'error %s' % e
    out.write('ok\n' if why is None else why + '\n')
)PY";

struct Batch {
    std::vector<std::string> lines;
    // The oracle judges nothing until this runs, so each test calls it after its last push. The
    // script writes one verdict for each input line, in the same order.
    void check() { expect_oracle_agrees(kOracle, lines); }
};

// Builds a non-zero decimal text with at most max_int digits before the point. The fraction has at
// most max_frac digits, or one more when an all-zero text such as "0.00" is extended to "0.001".
std::string random_decimal(std::mt19937 &rng, bool allow_negative, int max_int = 12, int max_frac = 12) {
    std::string s = allow_negative && rng() % 2 ? "-" : "";
    const int ip = int(rng() % unsigned(max_int + 1)), fp = int(rng() % unsigned(max_frac + 1));
    s += ip ? std::string() : "0";
    // The leading digit is 1 to 9, so a number with an integer part has exactly ip digits there
    // and cannot be zero.
    for (int i = 0; i < ip; i++) s += char('0' + (i == 0 ? 1 + rng() % 9 : rng() % 10));
    if (fp) {
        s += '.';
        for (int i = 0; i < fp; i++) s += char('0' + rng() % 10);
    }
    if (s == "0" || s == "-0") s = "7";
    // A non-zero value: at least one non-zero digit.
    if (s.find_first_of("123456789") == std::string::npos) s += "1";
    return s;
}

TEST(DecimalMath, FunctionsAgreeWithPythonDecimal) {
    // The fixed seed gives the same operands on each run, so a disagreement can be reproduced.
    std::mt19937 rng(4242);
    Batch b;
    const int m = 20;
    for (int i = 0; i < 400; i++) {
        const std::string xs = random_decimal(rng, false);
        D x = dec(xs.c_str(), m), r;
        dec_sqrt(r.b, x.b, m);
        b.lines.push_back("sqrt " + xs + " " + text_of(r.b));
        // The oracle bounds this error absolutely, at 1e-14, unlike the relative bounds of the
        // other functions here: near x = 1 the logarithm approaches zero and a relative bound
        // would become unreasonably tight.
        dec_log10(r.b, x.b, m);
        b.lines.push_back("log10 " + xs + " " + text_of(r.b));
        // Exponents for 10^x within the decimal range.
        const std::string es = random_decimal(rng, true, 2, 6);
        D e = dec(es.c_str(), m);
        dec_pow10(r.b, e.b, m);
        b.lines.push_back("pow10 " + es + " " + text_of(r.b));
        // Integral powers of a signed base, and real powers of a positive one.
        const std::string bs = random_decimal(rng, true, 2, 3);
        D base = dec(bs.c_str(), m);
        // Exponents run from -4 to 8. The base is never zero, so the negative ones are defined,
        // and whole exponents are held to a relative 1e-30 against 1e-12 for fractional ones.
        const std::string ks = std::to_string(int(rng() % 13) - 4);
        D k = dec(ks.c_str(), m);
        dec_power(r.b, base.b, k.b, m);
        b.lines.push_back("power " + bs + " " + ks + " " + text_of(r.b));
        const std::string ys = random_decimal(rng, true, 1, 3);
        D y = dec(ys.c_str(), m);
        // The temporary string from substr lives until the full expression ends, so its c_str
        // stays valid throughout the call.
        D pb = dec(xs.size() > 8 ? xs.substr(0, 6).c_str() : xs.c_str(), m);
        dec_power(r.b, pb.b, y.b, m);
        // The base is written from the parsed value, not from xs, because it may have been
        // shortened; python must raise the same number.
        b.lines.push_back("power " + text_of(pb.b) + " " + ys + " " + text_of(r.b));
    }
    b.check();
}

TEST(DecimalMath, DoubleAndBcdConversionsAgreeWithPython) {
    std::mt19937 rng(99);
    Batch b;
    for (int i = 0; i < 1500; i++) {
        double d;
        switch (i % 3) {
        case 0:
            d = random_bits_double(rng, 0.0);
            // Keeps magnitudes between 1e-120 and 1e120. The 0.0 fallback for non-finite bits also
            // fails this test, so it too is replaced by a third of a random integer.
            if (fabs(d) > 1e120 || fabs(d) < 1e-120) d = double(int32_t(rng())) / 3.0;
            break;
        case 1:
            d = double(int32_t(rng())) / double(1 + rng() % 1000);
            break;
        default:
            // An integer times a power of two from -60 to 59 is exact in binary but can be long in
            // decimal: 2^-60 has 42 significant digits, while the oracle accepts at most 17 in our
            // result.
            d = ldexp(double(rng() % 100000), int(rng() % 120) - 60);
            break;
        }
        if (d == 0) d = 0.5;
        D r;
        // Fatal, so that a refused conversion does not send the contents of r to the oracle.
        ASSERT_TRUE(dec_from_double(d, r.b, 20)) << d;
        b.lines.push_back("fromdouble " + hexfloat(d) + " " + text_of(r.b));
        // Back to a double from the decimal text of random numbers.
        const std::string xs = random_decimal(rng, true, 18, 18);
        D x = dec(xs.c_str(), 40);
        // This check has no tolerance: python rounds the same text to the nearest double and
        // demands equality, so parsing and conversion together must land on that exact value.
        b.lines.push_back("todouble " + xs + " " + hexfloat(dec_to_double(x.b)));
    }
    for (int i = 0; i < 600; i++) {
        const int p = 1 + int(rng() % 19), s = int(rng() % unsigned(p + 1));
        uint8_t field[12];
        // p digits and a sign nibble, rounded up to whole bytes: p = 3 fills 2 bytes, p = 4 needs
        // 3 with one nibble over. The largest p, 19, takes 10 of the 12 bytes.
        const int bytes = p / 2 + 1;
        for (int j = 0; j < bytes; j++) {
            int hi = rng() % 10, lo = rng() % 10;
            // With an even p the first nibble is the spare one and holds no digit.
            if (j == 0 && p % 2 == 0) hi = 0;
            // The last nibble is the sign; the oracle reads D as negative, C and F as positive.
            if (j == bytes - 1) lo = "\x0C\x0D\x0F"[rng() % 3];
            field[j] = uint8_t(hi << 4 | lo);
        }
        const std::string hex = hex_bytes(field, bytes);
        D r;
        ASSERT_TRUE(dec_from_bcd(field, p, s, r.b, 20));
        b.lines.push_back("bcd " + hex + " " + std::to_string(p) + " " + std::to_string(s) + " " + text_of(r.b));
        const std::string xs = random_decimal(rng, true, 10, 6);
        D x = dec(xs.c_str(), 20);
        uint8_t out[12];
        // The field is compared even when ok is false, so it must be filled on overflow too. With
        // p = 3 and s = 1, 123.45 is cut to 1234, which exceeds three digits: the oracle wants
        // 234c and a false result.
        const bool ok = dec_to_bcd(x.b, out, p, s);
        const std::string oh = hex_bytes(out, bytes);
        b.lines.push_back("tobcd " + xs + " " + std::to_string(p) + " " + std::to_string(s) + " " + oh + " " +
                          (ok ? "1" : "0"));
    }
    b.check();
}

TEST(DoubleText, ParsesBackWithinTheErrorBound) {
    std::mt19937 rng(5);
    Batch b;
    for (int i = 0; i < 3000; i++) {
        double d;
        // Odd rounds cover the whole finite range of doubles; even rounds stay with integers
        // scaled by 10^-20 to 10^19.
        if (i % 2) {
            d = random_bits_double(rng, 1.25);
        } else {
            d = double(int32_t(rng())) * pow(10.0, int(rng() % 40) - 20);
        }
        // Room runs from 1 to 30, inside the 40-byte buffer. The oracle accepts an empty answer
        // only below 9; otherwise the text must fit and be accurate to half a unit of its last
        // digit, so three significant digits allow a relative error of about 0.005.
        const size_t room = 1 + rng() % 30;
        char out[40];
        const size_t n = num_double_to_text(d, out, room);
        // Must come before the string is built from out, since n decides how many bytes are read.
        ASSERT_LE(n, room);
        // With n = 0 the line has no fourth field, which the script takes as an empty answer.
        b.lines.push_back("dtt " + hexfloat(d) + " " + std::to_string(room) + " " + std::string(out, n));
    }
    b.check();
}

TEST(DoubleText, HandCheckedTexts) {
    // Room decides the form: 1.5e-7 needs 9 characters written plainly, so with 8 it turns to an
    // exponent. Rounding can also need more room: 99.99 becomes 100, which fits in 3 but gives
    // nothing in 2.
    struct Case {
        double v;
        size_t room;
        const char *want;
    } cases[] = {
        {1.0, 1, "1"},
        {1.0, 30, "1"},
        {0.1, 10, ".1"},
        {-2.5, 5, "-2.5"},
        {100.0, 3, "100"},
        {100.0, 2, ""},
        {1.5e-7, 20, ".00000015"},
        {1.5e-7, 8, "1.5E-7"},
        {3.14159265358979, 8, "3.141593"},
        {-0.0, 5, "0"},
        {1e20, 10, "1.E20"},
        {HUGE_VAL, 20, ""},
        {99.99, 3, "100"},
        {99.99, 2, ""},
    };
    for (const Case &c : cases) {
        char out[40];
        const size_t n = num_double_to_text(c.v, out, c.room);
        EXPECT_EQ(std::string(out, n), c.want) << c.v << " room " << c.room;
    }
    // A writable array, because the digits are rounded in place. Cutting to three digits rounds
    // 999|51 up to 1000; the trailing zeros go, leaving "1" with length 1, and the carry raises
    // the exponent from 3 to 4.
    char digits[] = "99951";
    int e = 3;
    EXPECT_EQ(num_round_digit_string(digits, 3, &e), 1);
    EXPECT_STREQ(digits, "1");
    EXPECT_EQ(e, 4);
}

TEST(DecimalMath, HandCheckedCases) {
    const int m = 20;
    D r;
    // The three functions share a signature, so one loop runs them all. Out-of-range powers differ
    // by direction: a huge exponent gives an invalid result, a hugely negative one gives zero.
    struct Unary {
        void (*fn)(uint8_t *, const uint8_t *, int);
        const char *x, *want;
    } unary[] = {
        {dec_log10, "100", "2"},
        {dec_log10, "10", "1"},
        {dec_log10, "1", "0"},
        {dec_log10, "0.1", "-1"},
        {dec_log10, "0", "?"},
        {dec_log10, "-5", "?"},
        {dec_pow10, "2", "100"},
        {dec_pow10, "-1", ".1"},
        {dec_sqrt, "4", "2"},
        {dec_sqrt, "-1", "?"},
        {dec_sqrt, "0", "0"},
        {dec_sqrt, "100", "10"},
        {dec_pow10, "99999999999", "?"},
        {dec_pow10, "-99999999999", "0"},
    };
    for (const Unary &u : unary) {
        D x = dec(u.x, m);
        u.fn(r.b, x.b, m);
        // A long root such as 1.999... is turned into an integer next: adding 0.5 gives 2.499...,
        // which is cut to 2 and matches the table.
        std::string got = text_of(r.b);
        // Roots may end one unit low in the last kept place.
        if (u.fn == dec_sqrt && got.size() > 30) got = std::to_string(int(strtod(got.c_str(), nullptr) + 0.5));
        EXPECT_EQ(got, u.want) << u.x;
    }
    // A zero base is valid here with a positive exponent but not with 0 or -1, and a negative base
    // is refused a fractional exponent.
    struct Binary {
        const char *x, *y, *want;
    } power[] = {{"0", "2", "0"},  {"0", "0", "?"},    {"-2", "3", "-8"}, {"-2", "0.5", "?"},
                 {"0", "-1", "?"}, {"2", "-2", ".25"}, {"7", "0", "1"}};
    for (const Binary &p : power) {
        D x = dec(p.x, m), y = dec(p.y, m);
        dec_power(r.b, x.b, y.b, m);
        EXPECT_EQ(text_of(r.b), p.want) << p.x << "^" << p.y;
    }
    EXPECT_TRUE(dec_from_double(0.0, r.b, m));
    EXPECT_TRUE(dec_is_zero(r.b));
    // An infinity is refused and also marks the output invalid, replacing the zero left by the
    // call before.
    EXPECT_FALSE(dec_from_double(HUGE_VAL, r.b, m));
    EXPECT_TRUE(dec_is_invalid(r.b));
    D inv;
    dec_set_invalid(inv.b);
    EXPECT_TRUE(isnan(dec_to_double(inv.b)));
    // Digits 1, 2, 3 and sign D make -123; a scale of 1 moves the point one place, giving -12.3.
    const uint8_t field[] = {0x12, 0x3D};
    ASSERT_TRUE(dec_from_bcd(field, 3, 1, r.b, m));
    EXPECT_EQ(text_of(r.b), "-12.3");
    // Same digits, but the sign nibble is A, and the conversion must refuse it.
    const uint8_t bad[] = {0x12, 0x3A};
    EXPECT_FALSE(dec_from_bcd(bad, 3, 1, r.b, m));
}

}  // namespace
