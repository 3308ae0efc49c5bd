// Constants retyped in place (val_convert_to_type): exact numbers only,
// never an error raised, the value unchanged when it does not convert.
// Doubles to every integer class and text to integers and doubles are
// checked against python3; the pairs the cast's conversion takes but a
// retyping refuses (decimal text to an integer, binary to text, a fraction
// to numeric) are a table of their own.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/builtins/conversion_support.h"
#include "engine/builtins/value_conversion.h"
#include "engine/request/request_error.h"
#include "engine/values/datetime.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "engine/values/value_text.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/current_request.h"
#include "tests/support/python_oracle.h"

namespace {

using value_test::fresh;
using value_test::inline_value;
using value_test::RequestHeap;

// Each retyping check builds a value in a request heap, passes it to val_convert_to_type and reads
// the same value back as text, so a result and an untouched original are compared in the same way.
// The table test covers single edges. The two python tests collect one line of input and one
// answer per conversion, then run python once for the whole batch and compare by index. The last
// test calls the scanning and day-number routines directly. Integer classes are numbered 1 to 8,
// which the loops and the read-back rely on.
constexpr int kIntegerClasses = 8;

// The length is passed explicitly, so empty text and blanks at either end reach the value intact.
// Domain 15 makes a character string; a caller passes 21 to get a binary one.
a_value text_value(const RequestHeap &h, const std::string &t, int domain = 15) {
    a_value v = fresh();
    EXPECT_TRUE(val_set_string_bytes(v, h.owner(), reinterpret_cast<const uint8_t *>(t.data()), t.size(), domain));
    return v;
}

// Domain and class numbers are separate series: domain 12 here is a double, whose class is 11,
// while class 12 is the string class used as a target below.
a_value double_value(double d) {
    a_value v = fresh();
    EXPECT_TRUE(val_set_real(v, 12, d));
    return v;
}

// The high byte of prec_scale is the scale, so 0x0205 declares two decimals, and 0 leaves the
// numeric undeclared.
a_value numeric_value(const RequestHeap &h, const char *text, uint16_t prec_scale) {
    uint8_t d[DEC_MAX_BYTES + 2];
    size_t used = 0;
    EXPECT_TRUE(dec_from_text_digits(text, strlen(text), d, 60, &used)) << text;
    // The digits take d[0] + 2 bytes, the first byte being a count that leaves out two bytes. The
    // allocation and the copy below must use the same sum, or the payload is cut or overrun.
    a_numeric_buffer *b = eval_new_numeric_buffer(h.owner(), d[0] + 2);
    memcpy(b->payload, d, size_t(d[0]) + 2);
    a_value v = fresh();
    val_set_buffer(v, b, 9, prec_scale);
    return v;
}

std::string string_of(a_value &v) {
    const char *p = val_get_cstr(v);
    return p ? std::string(p, val_string_length(v)) : std::string("<none>");
}

// The integer a value of classes 1-8 holds, as text (unsigned bigint too).
std::string integer_text(const a_value &v) {
    // word1 is the upper half and word0 the lower. With word1 0x80000000 and word0 0 this gives
    // 9223372036854775808, one more than the signed read below could hold.
    if (val_class_of_domain(v.domain) == 8) return std::to_string(uint64_t(v.word1) << 32 | uint32_t(v.word0));
    int64_t x = 0;
    EXPECT_TRUE(val_get_int64_exact(v, &x));
    return std::to_string(x);
}

// A xorshift generator. The state must start nonzero, since zero maps to zero for good; the
// constant seeds make each run test the same inputs.
uint64_t next_random(uint64_t &state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Seventeen significant digits identify a double exactly, so python parses the very number tested
// here, and its own '%.17g' output can be compared as text.
std::string g17(double d) {
    char b[40];
    snprintf(b, sizeof b, "%.17g", d);
    return b;
}

// The edges the retyping itself decides, each with the class, whether it
// converts and what the value reads as after.
TEST(ValueRetype, ExactNumbersTextAndDatesOnly) {
    OnRequest r;
    RequestHeap h;
    struct Case {
        const char *what;
        a_value v;
        int cls;
        bool ok;
        // After a refusal the value is read in its old class, so this column then holds the
        // original number or text.
        const char *after;  // the integer, text or double it reads as
    };
    // Target classes are 2 tinyint, 3 smallint, 5 int, 6 unsigned int, 7 bigint, 9 numeric, 10
    // float, 11 double, 12 string, 13 nstring and 14 binary. A double loses its fraction on the
    // way to an integer, and the range is judged after that, so -0.9 fits unsigned int as 0. A
    // numeric with a fraction is refused instead. Numeric to string follows the declared scale:
    // 1.5 at scale 2 reads 1.50, but 1.25 at scale 1 would lose a digit and is refused.
    std::vector<Case> cases = {
        {"double 2.5 to bigint", double_value(2.5), 7, true, "2"},
        {"double -2.5 to int", double_value(-2.5), 5, true, "-2"},
        {"double 2.5 to numeric", double_value(2.5), 9, false, "2.5"},
        {"double 3 to numeric", double_value(3.0), 9, true, "3"},
        {"double NaN to int", double_value(nan("")), 5, false, "nan"},
        {"double NaN to bigint", double_value(nan("")), 7, false, "nan"},
        {"double 1e30 to bigint", double_value(1e30), 7, false, "1e+30"},
        {"double -0.9 to unsigned int", double_value(-0.9), 6, true, "0"},
        {"double 2.5 to string", double_value(2.5), 12, true, "2.5"},
        {"double 2.5 to float", double_value(2.5), 10, true, "2.5"},
        {"double 1e300 to float", double_value(1e300), 10, false, "1e+300"},
        {"int 42 to string", inline_value(5, 42), 12, true, "42"},
        {"int -7 to nstring", inline_value(5, uint32_t(-7)), 13, true, "-7"},
        {"smallint 300 to tinyint", inline_value(3, 300), 2, false, "300"},
        {"tinyint 200 to int", inline_value(2, 200), 5, true, "200"},
        {"unsigned bigint 2^63 to bigint", inline_value(8, 0, 0x80000000u), 7, false, "9223372036854775808"},
        {"unsigned bigint 2^63 to string", inline_value(8, 0, 0x80000000u), 12, true, "9223372036854775808"},
        {"int 7 to double", inline_value(5, 7), 11, true, "7"},
        {"numeric 3 to bigint", numeric_value(h, "3", 0x0001), 7, true, "3"},
        {"numeric 2.5 to bigint", numeric_value(h, "2.5", 0x0102), 7, false, "2.5"},
        {"numeric 2.5 to double", numeric_value(h, "2.5", 0x0102), 11, true, "2.5"},
        {"numeric 1.5 of scale 2 to string", numeric_value(h, "1.5", 0x0205), 12, true, "1.50"},
        {"numeric 1.25 of scale 1 to string", numeric_value(h, "1.25", 0x0105), 12, false, "1.25"},
        {"numeric 1.25 undeclared to string", numeric_value(h, "1.25", 0), 12, true, "1.25"},
        {"text ' 42 ' to int", text_value(h, " 42 "), 5, true, "42"},
        {"text '' to int", text_value(h, ""), 5, true, "0"},
        {"text of blanks to bigint", text_value(h, "   "), 7, true, "0"},
        {"text '2.5' to int", text_value(h, "2.5"), 5, false, "2.5"},
        {"text '42x' to int", text_value(h, "42x"), 5, false, "42x"},
        {"text '99999999999' to int", text_value(h, "99999999999"), 5, false, "99999999999"},
        {"text '-1' to unsigned int", text_value(h, "-1"), 6, false, "-1"},
        {"text '2.5' to numeric", text_value(h, "2.5"), 9, true, "2.5"},
        {"text '2.5x' to numeric", text_value(h, "2.5x"), 9, false, "2.5x"},
        {"text '1e3' to double", text_value(h, "1e3"), 11, true, "1000"},
        {"text '0x1A' to double", text_value(h, "0x1A"), 11, false, "0x1A"},
        {"text 'inf' to double", text_value(h, "inf"), 11, false, "inf"},
        {"text '1e999' to double", text_value(h, "1e999"), 11, false, "1e999"},
        {"text to binary", text_value(h, "ab"), 14, false, "ab"},
        {"binary to string", text_value(h, "ab", 21), 12, false, "ab"},
    };
    for (Case &c : cases) {
        // An error left pending by an earlier row would otherwise be blamed on this one.
        err_clear();
        // Saved first, because a successful conversion overwrites the domain in place.
        const int before = c.v.domain;
        EXPECT_EQ(val_convert_to_type(c.v, c.cls, h.owner()), c.ok) << c.what;
        EXPECT_FALSE(err_pending()) << "a retyping raises nothing: " << c.what;
        // The else belongs to this if, because the gtest macros are built so that a following else
        // does not attach to their inner one.
        if (c.ok) EXPECT_EQ(c.v.domain, val_class(c.cls).row.default_domain) << c.what;
        else EXPECT_EQ(c.v.domain, before) << "a refused value stays as it was: " << c.what;
        // The class comes from the value as it now stands, not from c.cls: a double refused by
        // numeric is still a double and has to take the floating branch.
        const int now = val_class_of_domain(c.v.domain);
        std::string got;
        if (now >= 1 && now <= kIntegerClasses) {
            got = integer_text(c.v);
        } else if (now == 10 || now == 11) {
            char b[40];
            // Six significant digits are enough for these rows, and %g gives the spellings the
            // table uses, such as 1e+30 and nan.
            snprintf(b, sizeof b, "%g", val_get_real(c.v));
            got = b;
        } else if (now == 9) {
            char b[200];
            // The returned length bounds the copy, so the result does not depend on a terminator.
            got.assign(b, val_format_text(c.v, b, sizeof b, val_default_print_options()));
        } else {
            got = string_of(c.v);
        }
        EXPECT_EQ(got, c.after) << c.what;
        val_release(c.v);
    }
}

// A NULL of any class becomes a NULL of the target's default type and owner
// kind; dates and times become each other by their timestamp pair.
TEST(ValueRetype, NullsAndDatesConvertToEveryClass) {
    OnRequest r;
    RequestHeap h;
    // Class 0 is skipped. The target runs over each remaining class, while the source is a NULL
    // int every time.
    for (int c = 1; c < val_class_count(); ++c) {
        a_value n = fresh();
        val_set_data(n, 0, 0, 5, true);
        ASSERT_TRUE(val_convert_to_type(n, c, h.owner())) << c;
        EXPECT_TRUE(n.null);
        EXPECT_EQ(n.domain, val_class(c).row.default_domain) << c;
        EXPECT_EQ(n.owner, val_class(c).row.default_owner) << c;
        val_release(n);
    }
    // The arguments are month, day, year. The result counts minutes up to midnight of that date,
    // so a time of day is added in minutes.
    const uint32_t day = dt_minutes_from_date(3, 7, 2005);
    // 630 is 10:30, as 10 * 60 + 30, and the second word holds 15.25 seconds as 15250000
    // microseconds.
    a_value ts = inline_value(27, day + 630, 15250000u);
    // Taking the time of day removes the date's minutes from word0, leaving 630, and keeps the
    // microseconds in word1.
    ASSERT_TRUE(val_convert_to_type(ts, 16, h.owner()));  // a timestamp's time of day
    EXPECT_EQ(ts.word0, 630u);
    EXPECT_EQ(ts.word1, 15250000u);
    a_value d = inline_value(27, day + 630, 0);
    ASSERT_TRUE(val_convert_to_type(d, 17, h.owner()));  // its date at midnight
    EXPECT_EQ(d.word0, day);
    // d is a date by now, so this step goes from date back to timestamp: the minutes stay at
    // midnight and the 10:30 dropped above does not return.
    ASSERT_TRUE(val_convert_to_type(d, 18, h.owner()));
    EXPECT_EQ(d.word0, day);
    EXPECT_FALSE(val_convert_to_type(d, 12, h.owner()));  // no date text when retyping
    a_value t = text_value(h, "2005-03-07 10:30");
    ASSERT_TRUE(val_convert_to_type(t, 18, h.owner()));
    // The parsed text lands on the same minute number as the value built by hand, day + 630.
    EXPECT_EQ(t.word0, day + 630);
    a_value bad = text_value(h, "not a date");
    err_clear();
    EXPECT_FALSE(val_convert_to_type(bad, 18, h.owner()));
    EXPECT_FALSE(err_pending());
    // The refused text must still be readable, which shows that a failed parse leaves the source
    // bytes in place.
    EXPECT_EQ(string_of(bad), "not a date");
    val_release(bad);
}

// Doubles at and around every integer class's bounds, and random ones:
// truncated toward zero and kept exactly when python3 says the truncated
// number lies in the class's range (unsigned bigint through a signed 64-bit
// number, as the retyping stores it).
TEST(ValueRetype, DoublesToIntegerClassesAgreeWithPython) {
    OnRequest r;
    RequestHeap h;
    // Bounds come in pairs around the truncation: 255.99 still fits tinyint as 255 while 256.0
    // does not, and -32768.9 fits smallint as -32768 while -32769.0 does not. Near 2^63 the
    // neighbours are the closest doubles: 9223372036854774784 is the largest below it, and
    // -9223372036854777856 is the first below -2^63.
    std::vector<double> ds = {0.0, -0.0, 0.5, -0.5, 1.0, 1.999, -1.0, 127.9, 255.0, 255.99, 256.0, -128.5,
                              32767.9, 32768.0, -32768.9, -32769.0, 65535.5, 65536.0,
                              2147483647.9, 2147483648.0, -2147483648.9, -2147483649.0,
                              4294967295.5, 4294967296.0, 9223372036854774784.0, 9223372036854775808.0,
                              -9223372036854775808.0, -9223372036854777856.0, 1.8446744073709552e19, 1e300,
                              -1e300};
    uint64_t state = 0x2545F4914F6CDD1Dull;
    for (int k = 0; k < 200; ++k) {
        next_random(state);
        // The scale is a power of two from 2^0 to 2^69, so the numbers run from small ones to some
        // past the 64-bit range.
        const double scale = ldexp(1.0, int(state % 70));
        // The shift leaves 53 bits, which a double holds exactly. Dividing by 2^52 gives a number
        // from 0 up to 2 before scaling, so these are not negative; the negative inputs are in the
        // list above.
        ds.push_back((double(int64_t(state >> 11)) / ldexp(1.0, 52)) * scale);
    }
    std::vector<std::string> input, ours;
    for (double d : ds) {
        for (int c = 1; c <= kIntegerClasses; ++c) {
            // A new value for each class, because the conversion before it may have changed the
            // old one in place.
            a_value v = double_value(d);
            const bool ok = val_convert_to_type(v, c, h.owner());
            // A refusal is recorded as "no", the same word the script prints for a number out of
            // range.
            ours.push_back(ok ? integer_text(v) : "no");
            input.push_back(g17(d) + " " + std::to_string(c));
            val_release(v);
        }
    }
    EXPECT_FALSE(err_pending());
    // The script reads one "double class" pair per line and writes one answer per line; [:-1]
    // drops the empty piece after the last newline. For 2147483648.0 it answers no for class 5 and
    // 2147483648 for class 6. Class 8 has the same upper bound as class 7 in the table.
    const std::vector<std::string> want = python_oracle(
        "import sys, math\n"
        "lo = {1: 0, 2: 0, 3: -2**15, 4: 0, 5: -2**31, 6: 0, 7: -2**63, 8: 0}\n"
        "hi = {1: 1, 2: 255, 3: 2**15 - 1, 4: 2**16 - 1, 5: 2**31 - 1, 6: 2**32 - 1, 7: 2**63 - 1, 8: 2**63 - 1}\n"
        "out = open(sys.argv[2], 'w')\n"
        "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
        "    d, c = line.split()\n"
        "    t = math.trunc(float(d))\n"
        "    c = int(c)\n"
        "    out.write((str(t) if lo[c] <= t <= hi[c] else 'no') + '\\n')\n",
        input);
    // An assertion that ends the test, since the loop below indexes want by the positions of ours.
    ASSERT_EQ(want.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], want[i]) << input[i];
}

// Random short texts of digits, signs, points, exponents and blanks: to
// bigint as python3's int() of the blank-trimmed text (empty gives 0), to
// double as python3's float() of it (finite only).
TEST(ValueRetype, TextToNumbersAgreesWithPython) {
    OnRequest r;
    RequestHeap h;
    // Digits 0 to 5 appear twice, making 16 of the 21 characters digits, so a fair share of the
    // random texts are valid numbers. The set has no underscore and no letter but e, which keeps
    // out python spellings such as 1_000 or inf.
    const char alphabet[] = "0123456789012345+-.e ";
    std::vector<std::string> texts = {"42", " -17 ", "+5", "", "  ", "9223372036854775807", "9223372036854775808",
                                      "-9223372036854775808", "1.5", ".5", "5.", "1e5", "-1e-5", "e5", "1e", "--1",
                                      "1 2", "007"};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int k = 0; k < 600; ++k) {
        std::string t;
        // Lengths run from 0 to 8, so empty texts turn up among the random ones as well.
        const int n = int(next_random(state) % 9);
        // sizeof counts the terminator, so one is taken off to keep a null character out of the
        // texts.
        for (int i = 0; i < n; ++i) t += alphabet[next_random(state) % (sizeof alphabet - 1)];
        texts.push_back(t);
    }
    std::vector<std::string> input, ours;
    for (const std::string &t : texts) {
        // Two values from one text, because retyping the first to bigint would leave no text for
        // the double.
        a_value a = text_value(h, t), b = text_value(h, t);
        const bool int_ok = val_convert_to_type(a, 7, h.owner());
        const bool dbl_ok = val_convert_to_type(b, 11, h.owner());
        // Both answers share a line: "1.5" gives "no 1.5" and the empty text gives "0 0".
        ours.push_back((int_ok ? integer_text(a) : "no") + " " + (dbl_ok ? g17(val_get_real(b)) : "no"));
        // The brackets keep empty texts and outer blanks visible in the line; the script cuts them
        // off with line[1:-1] before trimming.
        input.push_back("[" + t + "]");
        val_release(a);
        val_release(b);
    }
    EXPECT_FALSE(err_pending());
    // Only blanks are stripped, and an empty rest counts as 0 for both types. A number past the
    // bigint range can still be a double: 9223372036854775808 gives no for the integer and
    // 9.2233720368547758e+18 for the double.
    const std::vector<std::string> want = python_oracle(
        "import sys, math\n"
        "out = open(sys.argv[2], 'w')\n"
        "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
        "    t = line[1:-1].strip(' ')\n"
        "    try:\n"
        "        i = int(t) if t else 0\n"
        "        i = str(i) if -2**63 <= i < 2**63 else 'no'\n"
        "    except ValueError:\n"
        "        i = 'no'\n"
        "    try:\n"
        "        f = float(t) if t else 0.0\n"
        "        f = '%.17g' % f if math.isfinite(f) else 'no'\n"
        "    except ValueError:\n"
        "        f = 'no'\n"
        "    out.write(i + ' ' + f + '\\n')\n",
        input);
    ASSERT_EQ(want.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], want[i]) << input[i];
}

// The shared text and number routines: text bounded by its buffer (a
// string's own contiguous bytes need none) and trimmed of blanks, the number scan's stop and range flag, hexadecimal
// and uniqueidentifier text, day and minute numbers.
TEST(ConversionSupport, TextScanHexAndDays) {
    OnRequest r;
    RequestHeap h;
    struct TextCase {
        const char *text;
        // When trimmed text is copied, its terminator counts against the capacity: " abcde "
        // leaves 5 characters and fits 6, while " abcdef " leaves 6, needs 7 and yields no text.
        size_t capacity;
        bool trim;
        const char *want;  // nullptr: no text
    } texts[] = {
        {"42", 256, true, "42"},       {"  42  ", 256, true, "42"},   {"  42  ", 256, false, "  42  "},
        {"   ", 256, true, ""},        {"", 256, true, ""},           {"abcdef", 6, false, "abcdef"},
        {"abcde", 6, false, "abcde"},  {" abcde ", 6, true, "abcde"}, {" abcdef ", 6, true, nullptr}, {" abcde", 6, false, nullptr},
    };
    for (const TextCase &c : texts) {
        a_value v = text_value(h, c.text);
        char buffer[256];
        size_t n = 0;
        const char *got = conv_get_text(nullptr, v, buffer, c.capacity, c.trim, &n);
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr) << c.text;
        } else {
            ASSERT_NE(got, nullptr) << c.text;
            EXPECT_EQ(std::string(got, n), c.want) << c.text;
            // The text must end in a null character at n even after trailing blanks were trimmed
            // off.
            EXPECT_EQ(got[n], '\0') << c.text;
        }
        val_release(v);
    }

    struct ScanCase {
        const char *text;
        // The index where scanning ended, with 0 meaning that no number was found. Blanks after a
        // number are consumed, so "-.5 x" stops at 4, on the x, and "1,000" stops at the comma
        // with the value 1. For "0x1A" not even the leading zero is taken.
        size_t stop;
        bool range;
        double value;
    } scans[] = {
        {"1.5e3", 5, false, 1500}, {"  42  ", 6, false, 42}, {"0x1A", 0, false, 0}, {"inf", 0, false, 0},
        {"1,000", 1, false, 1},    {"1e999", 5, true, HUGE_VAL}, {"", 0, false, 0},  {"   ", 0, false, 0},
        {"-.5 x", 4, false, -0.5},
    };
    for (const ScanCase &c : scans) {
        // No row expects 99, so a scan that leaves stop unset is noticed.
        size_t stop = 99;
        bool range = false;
        const double d = conv_scan_number(c.text, 0, strlen(c.text), &stop, &range);
        EXPECT_EQ(stop, c.stop) << c.text;
        EXPECT_EQ(range, c.range) << c.text;
        EXPECT_EQ(d, c.value) << c.text;
    }

    EXPECT_EQ(conv_hex_digit('7'), 7);
    EXPECT_EQ(conv_hex_digit('b'), 11);
    EXPECT_EQ(conv_hex_digit('F'), 15);
    EXPECT_EQ(conv_hex_digit('g'), -1);
    EXPECT_EQ(conv_hex_digit(-1), -1);
    uint8_t bytes[16];
    // The count is in hex digits, not bytes: 8 digits fill 4 bytes, and upper and lower case may
    // be mixed.
    ASSERT_TRUE(conv_hex_to_bytes("00ff7Aa0", bytes, 8));
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0xff);
    EXPECT_EQ(bytes[2], 0x7a);
    EXPECT_EQ(bytes[3], 0xa0);
    EXPECT_FALSE(conv_hex_to_bytes("0g", bytes, 2));
    ASSERT_TRUE(conv_parse_uuid_text("00112233-4455-6677-8899-aabbccddeeff", bytes));
    // The bytes come out in the order of the text, 0x00, 0x11 up to 0xff, with no swapping of the
    // leading groups.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], uint8_t(0x11 * i)) << i;
    EXPECT_FALSE(conv_parse_uuid_text("0011223-34455-6677-8899-aabbccddeeff", bytes));  // hyphen one off
    EXPECT_FALSE(conv_parse_uuid_text("00112233-4455-6677-8899-aabbccddee", bytes));    // short
    EXPECT_FALSE(conv_parse_uuid_text("00112233-4455-6677-8899-aabbccddeeg0", bytes));  // not hex

    uint32_t m = 0;
    // A day number times 1440 is the minute number, so day 1 is 1440 and 2.5 is 3600.
    ASSERT_TRUE(conv_days_to_minutes(1.0, &m));
    EXPECT_EQ(m, 1440u);
    ASSERT_TRUE(conv_days_to_minutes(2.5, &m));
    EXPECT_EQ(m, 3600u);
    ASSERT_TRUE(conv_days_to_minutes(1.0 + 0.4 / 1440, &m));  // rounds to the nearest minute
    EXPECT_EQ(m, 1440u);
    EXPECT_FALSE(conv_days_to_minutes(0.5, &m));  // before day 1
    EXPECT_FALSE(conv_days_to_minutes(-3.0, &m));
    EXPECT_FALSE(conv_days_to_minutes(nan(""), &m));
    // 1e12 days would be 1.44e15 minutes, more than the 32-bit result can hold.
    EXPECT_FALSE(conv_days_to_minutes(1e12, &m));
    // The truncating form has no failure result. 2.99999 days is 4319.9856 minutes and gives 4319,
    // negatives cut toward zero, too large a number gives the 64-bit maximum and NaN gives 0.
    EXPECT_EQ(conv_days_to_minutes_trunc(2.99999), 4319);
    EXPECT_EQ(conv_days_to_minutes_trunc(-1.5), -2160);
    EXPECT_EQ(conv_days_to_minutes_trunc(1e300), INT64_MAX);
    EXPECT_EQ(conv_days_to_minutes_trunc(nan("")), 0);
    EXPECT_EQ(conv_minutes_to_days(3600), 2.5);
    const uint32_t day = dt_minutes_from_date(3, 7, 2005);
    EXPECT_EQ(conv_minutes_to_days(day), double(day) / 1440);
}

}  // namespace
