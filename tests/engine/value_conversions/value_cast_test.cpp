// Values converted to typed domains: the conversion library between storage
// classes (numbers and text checked by python3's decimal), the fit and the
// checked mode's length, precision and scale test, conversion and casts
// (a failed general conversion leaves the value as it was), and constant
// literals evaluated into values.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/builtins/value_conversion.h"
#include "engine/expr/dfe_domain.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/values/datetime.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_cast.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "engine/values/value_text.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/current_request.h"
#include "tests/support/python_oracle.h"
#include "utils/containers/mem_alloc.h"

namespace {

using value_test::fresh;
using value_test::inline_value;
using value_test::RequestHeap;

// Checks conversions that change a value in place, by building values from text or raw words,
// converting them, and reading back the domain code, the data words or the printed text. Because
// each call overwrites its argument, consecutive checks on one value form a chain in which a step
// starts from whatever the previous one left, including after a refusal. The error state outlives
// a single call too, so it is cleared before checks that depend on it. Targets are given either as
// a domain code, as a storage class or as a full type with length, precision and scale, and the
// first two are separate numberings that overlap.
a_value text_value(const RequestHeap &h, const std::string &t, int domain = 15) {
    a_value v = fresh();
    EXPECT_TRUE(val_set_string_bytes(v, h.owner(), reinterpret_cast<const uint8_t *>(t.data()), t.size(), domain));
    return v;
}

// Builds the string from the length the formatter returns, so it does not depend on a terminator
// in the buffer.
std::string text_of(const a_value &v) {
    char buf[400];
    return std::string(buf, val_format_text(v, buf, sizeof buf, val_default_print_options()));
}

std::string string_of(a_value &v) {
    const char *p = val_get_cstr(v);
    // A null pointer becomes a marker text, because constructing std::string from null is
    // undefined; a mismatch then shows up as an ordinary failed comparison.
    return p ? std::string(p, val_string_length(v)) : std::string("<none>");
}

// For numeric, length carries the precision: typed(9, 4, 2) is numeric(4,2). The default of -1
// stands for no stated length, which gives numeric 30 digits and scale 6.
a_dfe_domain typed(int domain, int length = -1, int scale = 0) {
    a_dfe_domain d;
    dfe_domain_init_with_connection(&d, domain, length, scale);
    return d;
}

TEST(ValueCast, TypedDomains) {
    const a_dfe_domain c5 = typed(14, 5), lv = typed(16), num = typed(9), n42 = typed(9, 4, 2);
    EXPECT_EQ(c5.length, 5);
    EXPECT_TRUE(dtype_is_long(16));
    EXPECT_FALSE(dtype_is_long(15));
    EXPECT_EQ(num.precision(), 30);
    EXPECT_EQ(num.scale(), 6);
    EXPECT_EQ(n42.precision(), 4);
    EXPECT_EQ(n42.scale(), 2);
    EXPECT_TRUE(dfe_domain_same_type(typed(14, 5), c5));
    EXPECT_FALSE(dfe_domain_same_type(typed(14, 6), c5));
    EXPECT_FALSE(dfe_domain_same_type(typed(9, 4, 1), n42));
    EXPECT_TRUE(dfe_domain_same_type(typed(5, 4), typed(5, 9)));  // inline types have no length
    EXPECT_EQ(dfe_domain_max_bytes(typed(5)), 4u);
    EXPECT_EQ(dfe_domain_max_bytes(c5), 5u);
    EXPECT_EQ(dfe_domain_max_bytes(lv), 0x7FFFFFFFu);
    // Domain codes and storage classes do not coincide: domain 17 is stored as class 13.
    EXPECT_EQ(typed(17).storage_class(), 13);
    EXPECT_EQ(typed(99).domain(), 0);  // unknown code: any
    char out[40];
    dfe_domain_format(n42, out, sizeof out, true);
    EXPECT_STREQ(out, "numeric(4,2)");
    dfe_domain_format(c5, out, sizeof out, true);
    EXPECT_STREQ(out, "char(5)");
    dfe_domain_format(c5, out, sizeof out, false);
    EXPECT_STREQ(out, "char");
}

// Text to numeric and back, and doubles and integers to numeric, against
// python3's decimal: the digits kept and the value's text.
TEST(ValueCast, NumbersAndTextAgreeWithPythonDecimal) {
    OnRequest r;
    RequestHeap h;
    // The samples cover surrounding blanks, an exponent, an integer part beyond 64 bits and 30
    // fraction digits. The last shows that a conversion with no target type does not cut the
    // number to the default scale of 6.
    const std::vector<std::string> texts = {"0",      "1",          "-1",           "123.4500",
                                            "-0.001", "99999999999999999999.25", "  42  ", "1e5",
                                            "3.141592653589793238462643383279", "-7.5"};
    std::vector<std::string> ours, input;
    for (const std::string &t : texts) {
        a_value v = text_value(h, t);
        ASSERT_TRUE(val_convert_by_cast(v, 9, h.owner())) << t;
        EXPECT_EQ(v.domain, 9);
        ours.push_back(text_of(v));
        input.push_back(t);
        val_release(v);
    }
    // The script rewrites python's result in the form the formatter uses: plain notation, no
    // trailing fraction zeros, no zero before the point and no negative zero. So 123.4500 becomes
    // 123.45, -0.001 becomes -.001 and 1e5 becomes 100000. The [:-1] drops the empty piece after
    // the last newline.
    const std::vector<std::string> want = python_oracle(
        "import sys, decimal\n"
        "decimal.getcontext().prec = 200\n"
        "out = open(sys.argv[2], 'w')\n"
        "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
        "    d = decimal.Decimal(line.strip())\n"
        "    t = format(d, 'f')\n"
        "    if '.' in t: t = t.rstrip('0').rstrip('.')\n"
        "    if t in ('-0', ''): t = '0'\n"
        "    t = t.replace('0.', '.', 1) if t.startswith('0.') or t.startswith('-0.') else t\n"
        "    out.write(t + '\\n')\n",
        input);
    // Stops the test on a count mismatch, since the loop below indexes want by positions of ours.
    ASSERT_EQ(want.size(), ours.size());
    for (size_t i = 0; i < ours.size(); i++) EXPECT_EQ(ours[i], want[i]) << texts[i];

    // Numeric to the integer classes truncates toward zero, checked by range.
    struct IntCase {
        const char *text;
        int cls;
        bool ok;
        int64_t x;
    } ints[] = {
        {"-7.9", 7, true, -7},  {"255.9", 2, true, 255}, {"256", 2, false, 0},   {"-1", 6, false, 0},
        {"32767", 3, true, 32767}, {"-32769", 3, false, 0}, {"4294967295", 6, true, 4294967295LL},
        {"1.5e3", 5, true, 1500}, {"abc", 5, false, 0}, {"", 5, false, 0},
    };
    for (const IntCase &c : ints) {
        // A refused case leaves its error pending, so each round starts by clearing it.
        err_clear();
        a_value v = text_value(h, c.text);
        EXPECT_EQ(val_convert_by_cast(v, c.cls, h.owner()), c.ok) << c.text;
        if (c.ok) {
            int64_t got = 0;
            EXPECT_TRUE(val_get_int64_exact(v, &got));
            EXPECT_EQ(got, c.x) << c.text;
        } else {
            EXPECT_TRUE(err_pending()) << c.text;
            // Class 12 is the class of the source text, so this shows that a refusal did not leave
            // a half-converted number behind.
            EXPECT_EQ(val_class_of_domain(v.domain), 12) << "a failed conversion keeps the value: " << c.text;
        }
        val_release(v);
    }
    // Unsigned bigint above 2^63 - 1 to numeric and back.
    a_value u = inline_value(8, 0xFFFFFFFFu, 0xFFFFFFFFu);
    ASSERT_TRUE(val_convert_by_cast(u, 9, h.owner()));
    EXPECT_EQ(text_of(u), "18446744073709551615");
    ASSERT_TRUE(val_convert_by_cast(u, 8, h.owner()));
    EXPECT_EQ(u.word0, 0xFFFFFFFFu);
    EXPECT_EQ(u.word1, 0xFFFFFFFFu);
    err_clear();
    // 2^64 - 1 does not fit the signed class 7, although the same number has just been accepted by
    // class 8.
    EXPECT_FALSE(val_convert_by_cast(u, 7, h.owner()));
    EXPECT_EQ(err_current_index(), ERR_VALUE_OUT_OF_RANGE);
    val_release(u);

    // Reading a string as a 64-bit integer converts a copy quietly.
    err_clear();
    a_value t = text_value(h, " 42 ");
    EXPECT_EQ(val_get_int64_or(t, 0), 42);
    EXPECT_EQ(val_class_of_domain(t.domain), 12);
    val_release(t);
    t = text_value(h, "forty-two");
    // Text that is no number yields INT64_MAX and not the default of 0 passed in, and no error is
    // left pending. A caller cannot use the default to detect bad text.
    EXPECT_EQ(val_get_int64_or(t, 0), INT64_MAX);
    EXPECT_FALSE(err_pending());
    val_release(t);
}

// Random 64-bit integers survive integer -> numeric -> text -> bigint, and
// a narrowing to int succeeds exactly when the number is in its range.
TEST(ValueCast, IntegersRoundTripThroughNumericAndText) {
    OnRequest r;
    RequestHeap h;
    // The start value must not be zero, because the shifts and xors below would then produce zero
    // forever. Being fixed, it repeats the same 3000 numbers on every run.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int k = 0; k < 3000; k++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The shift cycles through 0 to 63 so that every magnitude is tried: 0 keeps all 64 bits,
        // while 63 leaves only 0 or -1. Without it nearly all numbers would be far outside the int
        // range and the narrowing would hardly ever succeed.
        const int64_t x = int64_t(state) >> (k % 64);
        a_value v = fresh();
        ASSERT_TRUE(val_set_int64(v, 7, x, h.owner()));
        ASSERT_TRUE(val_convert_by_cast(v, 9, h.owner())) << x;
        ASSERT_TRUE(val_convert_by_cast(v, 12, h.owner())) << x;
        EXPECT_EQ(string_of(v), std::to_string(x));
        a_value narrow = fresh();
        // Copied while v is still text, so the narrowing to int below starts from the digits and
        // not from the bigint that v becomes next.
        val_copy(narrow, v);
        ASSERT_TRUE(val_convert_by_cast(v, 7, h.owner())) << x;
        int64_t back = 0;
        ASSERT_TRUE(val_get_int64_exact(v, &back));
        EXPECT_EQ(back, x);
        err_clear();
        const bool fits = x >= INT32_MIN && x <= INT32_MAX;
        EXPECT_EQ(val_convert_by_cast(narrow, 5, h.owner()), fits) << x;
        // An error must be pending exactly when the narrowing is refused, so a success may not
        // leave one either.
        EXPECT_EQ(err_pending(), !fits) << x;
        err_clear();
        val_release(narrow);
        val_release(v);
    }
}

TEST(ValueCast, DatesStringsAndNulls) {
    OnRequest r;
    RequestHeap h;
    a_value v = text_value(h, "2005-03-07 10:30:15.25");
    // 18 is a storage class; the value ends up with domain 27. Word 0 counts minutes, the day's
    // start plus 10 * 60 + 30 = 630, and word 1 holds the microseconds within the minute, 15.25 s
    // = 15250000.
    ASSERT_TRUE(val_convert_by_cast(v, 18, h.owner()));
    EXPECT_EQ(v.domain, 27);
    EXPECT_EQ(v.word0, dt_minutes_from_date(3, 7, 2005) + 630);
    EXPECT_EQ(v.word1, 15250000u);
    ASSERT_TRUE(val_convert_by_cast(v, 17, h.owner()));  // a date keeps midnight
    EXPECT_EQ(v.word0, dt_minutes_from_date(3, 7, 2005));
    EXPECT_FALSE(val_convert_by_cast(v, 16, h.owner()));  // a date has no time
    // Works because the refused conversion to a time left v as a date; its text therefore has no
    // time part.
    ASSERT_TRUE(val_convert_by_cast(v, 12, h.owner()));
    EXPECT_EQ(string_of(v), "2005-03-07");
    val_release(v);

    a_value t = text_value(h, "23:59:59");
    ASSERT_TRUE(val_convert_by_cast(t, 16, h.owner()));
    EXPECT_EQ(t.domain, 25);
    // 23 * 60 + 59 = 1439 minutes since midnight; the 59 seconds go into word 1 as microseconds.
    EXPECT_EQ(t.word0, 1439u);
    EXPECT_EQ(t.word1, 59000000u);
    val_release(t);

    err_clear();
    a_value bad = text_value(h, "not a date");
    EXPECT_FALSE(val_convert_by_cast(bad, 18, h.owner()));
    EXPECT_EQ(err_current_index(), ERR_CANNOT_CONVERT);
    val_release(bad);

    a_value d = inline_value(12, 0, 0);
    ASSERT_TRUE(val_set_real(d, 12, 2.5));
    // Here 12 is the string storage class, whereas in the two calls above it is the domain of a
    // double.
    ASSERT_TRUE(val_convert_by_cast(d, 12, h.owner()));
    EXPECT_EQ(string_of(d), "2.5");
    ASSERT_TRUE(val_convert_by_cast(d, 11, h.owner()));
    EXPECT_EQ(val_get_real(d), 2.5);
    val_release(d);

    a_value n = fresh();
    val_set_data(n, 0, 0, 5, true);
    ASSERT_TRUE(val_convert_by_cast(n, 12, h.owner()));
    EXPECT_TRUE(n.null);
    // A null is converted as well: it takes the target's domain and owner kind, though it holds no
    // string.
    EXPECT_EQ(n.domain, 16);
    EXPECT_EQ(n.owner, VAL_OWNER_STRING);

    a_value rid = inline_value(29, 1, 2);
    err_clear();
    EXPECT_FALSE(val_convert_by_cast(rid, 5, h.owner()));
    EXPECT_EQ(err_current_index(), ERR_CANNOT_CONVERT);
}

TEST(ValueCast, FitAndCheckedMode) {
    OnRequest r;
    RequestHeap h;
    const a_dfe_domain c5 = typed(14, 5), lv = typed(16), n42 = typed(9, 4, 2), n52 = typed(9, 5, 2);
    a_value s = text_value(h, "abcdef");
    // Six bytes exceed char(5), so the checked mode refuses them. The plain mode on the next line
    // lets the same value through and gives it the target's domain.
    EXPECT_FALSE(val_fit_domain(s, c5, h.owner(), VAL_CONVERT_CHECKED));
    EXPECT_TRUE(val_fit_domain(s, c5, h.owner(), VAL_CONVERT_PLAIN));
    EXPECT_EQ(s.domain, 14);
    EXPECT_TRUE(val_fit_domain(s, lv, h.owner(), VAL_CONVERT_CHECKED));
    EXPECT_EQ(s.domain, 16);
    val_release(s);
    // Characters, not bytes, when the type counts characters.
    a_dfe_domain c3;
    // The last argument makes the length count characters. The text below is three characters of
    // two UTF-8 bytes each, so its six bytes fit a length of 3.
    dfe_domain_init(&c3, 15, 3, 0, 1);
    a_value u = text_value(h, "\xC3\xA4\xC3\xB6\xC3\xBC");
    EXPECT_TRUE(val_fit_domain(u, c3, h.owner(), VAL_CONVERT_CHECKED));
    val_release(u);

    struct NumCase {
        const char *text;
        const a_dfe_domain *target;
        bool ok;
    } nums[] = {
        {"123.45", &n42, false}, {"12.34", &n42, true},  {"12.345", &n42, false},
        {"123.4", &n52, true},   {"1234.5", &n52, false}, {"-99.99", &n42, true},
    };
    for (const NumCase &c : nums) {
        a_value v = text_value(h, c.text);
        // Both digit counts are tested: 12.345 has too many fraction digits for numeric(4,2),
        // while 1234.5 needs four integer digits and numeric(5,2) leaves only 5 - 2 = 3.
        EXPECT_EQ(val_fit_domain(v, *c.target, h.owner(), VAL_CONVERT_CHECKED), c.ok) << c.text;
        // Holds for refused cases too: the text has already become a numeric when precision and
        // scale are tested, so a failed fit does not restore the source.
        EXPECT_EQ(v.domain, 9);
        if (c.ok) {
            // The target's length field holds precision and scale together, and a successful fit
            // copies that packed form into the value.
            EXPECT_EQ(v.prec_scale, c.target->length) << c.text;
        }
        val_release(v);
    }
    // A small integer fits an int without a conversion; a null fits anything.
    a_value i = inline_value(3, 7);
    EXPECT_TRUE(val_fit_domain(i, typed(5), h.owner(), VAL_CONVERT_CHECKED));
    EXPECT_EQ(i.domain, 5);
    EXPECT_EQ(i.word0, 7u);
    a_value n = fresh();
    val_set_data(n, 0, 0, 15, true);
    EXPECT_TRUE(val_fit_domain(n, c5, h.owner(), VAL_CONVERT_CHECKED));
    // "any" takes a value as it is.
    a_value any = text_value(h, "as it is");
    EXPECT_TRUE(val_fit_domain(any, typed(0), h.owner(), VAL_CONVERT_CHECKED));
    EXPECT_EQ(any.domain, 15);
    val_release(any);
}

TEST(ValueCast, ConvertAndCasts) {
    OnRequest r;
    RequestHeap h;
    // v10 and v10b are separate objects of one type, so the shortcut tested first has to compare
    // the types and not their addresses.
    const a_dfe_domain v10 = typed(15, 10), v10b = typed(15, 10), i5 = typed(5), n42 = typed(9, 4, 2);
    // One domain on both sides: nothing is done, even for a value that
    // would not fit.
    a_value s = text_value(h, "much longer than ten");
    EXPECT_TRUE(val_convert(s, v10, &v10b, h.owner(), VAL_CONVERT_CHECKED, false));
    EXPECT_EQ(s.domain, 15);
    // The general path (a source type and an owner): a failure leaves the
    // value as it was.
    a_value before = fresh();
    // Keeps a copy to compare with after the refusal; the domain alone would not reveal changed
    // contents.
    val_copy(before, s);
    err_clear();
    EXPECT_FALSE(val_convert(s, i5, &v10, h.owner(), VAL_CONVERT_CHECKED, false));
    EXPECT_EQ(s.domain, 15);
    EXPECT_EQ(val_compare(s, before), VAL_EQUAL);
    val_release(before);
    val_release(s);
    a_value ok = text_value(h, " 12 ");
    EXPECT_TRUE(val_convert(ok, i5, &v10, h.owner(), VAL_CONVERT_CHECKED, false));
    EXPECT_EQ(ok.domain, 5);
    EXPECT_EQ(ok.word0, 12u);
    // val_cast and val_cast_to_class (template's precision and scale).
    a_value d = text_value(h, "3.14159");
    // Five fraction digits do not fit a scale of 2, and the checked mode refuses them instead of
    // rounding.
    EXPECT_FALSE(val_cast(d, n42, h.owner(), VAL_CONVERT_CHECKED, false));
    val_release(d);
    d = text_value(h, "3.14");
    EXPECT_TRUE(val_cast_to_class(d, n42, 9, h.owner(), false));
    EXPECT_EQ(d.domain, 9);
    EXPECT_EQ(text_of(d), "3.14");
    EXPECT_TRUE(val_cast_to_class(d, v10, 12, h.owner(), false));
    // The class argument decides the resulting domain: although the template is varchar(10),
    // asking for class 12 gives domain 16.
    EXPECT_EQ(d.domain, 16);
    EXPECT_EQ(string_of(d), "3.14");
    val_release(d);
}

TEST(ValueCast, LiteralsEvaluated) {
    OnRequest r;
    RequestHeap h;
    pa_IntegerLeaf i{};
    i.type = E_INTEGER;
    i.value = -42;
    a_value v = fresh();
    ASSERT_TRUE(val_eval_parse_expr(v, &i, h.owner()));
    EXPECT_EQ(v.domain, 5);
    EXPECT_EQ(int32_t(v.word0), -42);
    int32_t x = 0;
    ASSERT_TRUE(val_eval_parse_int(&i, &x, h.owner()));
    EXPECT_EQ(x, -42);
    // Cast to the target in the checked mode.
    ASSERT_TRUE(val_eval_parse_expr_domain(v, &i, 7, h.owner()));
    EXPECT_EQ(v.domain, 7);
    EXPECT_FALSE(val_eval_parse_expr_domain(v, &i, 6, h.owner()));  // negative to unsigned
    err_clear();

    // The digits are written through num->value, so the node gets 16 bytes beyond its struct. The
    // array is aligned for the cast and lives on the stack, so nothing has to be freed.
    alignas(8) uint8_t storage[sizeof(pa_NumericLeaf) + 16] = {};
    auto *num = reinterpret_cast<pa_NumericLeaf *>(storage);
    num->type = E_NUMERIC;
    // With a length of 0 the text is read up to its terminator, as the 123.45 read back below
    // shows.
    ASSERT_TRUE(dec_from_text("123.45", 0, num->value, 8, nullptr));
    ASSERT_TRUE(val_eval_parse_expr(v, num, h.owner()));
    EXPECT_EQ(text_of(v), "123.45");
    // 123.45 has five digits, so numeric(4,2) refuses it and numeric(5,2) on the next line takes
    // it.
    EXPECT_FALSE(val_eval_parse_expr_typed(v, num, 9, 4, 2, h.owner()));
    EXPECT_TRUE(val_eval_parse_expr_typed(v, num, 9, 5, 2, h.owner()));
    err_clear();
    EXPECT_FALSE(val_eval_parse_int(num, &x, h.owner()));  // a numeric is not an integer
    EXPECT_EQ(err_current_index(), ERR_BAD_VALUE);
    err_clear();
    EXPECT_FALSE(val_eval_parse_string(v, num, h.owner()));
    // A literal that cannot be evaluated leaves the target null, unlike val_convert with a source
    // type and owner, which keeps the old value on failure.
    EXPECT_TRUE(v.null);
    EXPECT_EQ(err_current_index(), ERR_BAD_VALUE);
    err_clear();

    // A node that is not a literal needs the expression builder.
    pa_Node other{};
    other.type = E_COLUMN;
    EXPECT_FALSE(val_eval_parse_expr(v, &other, h.owner()));
    EXPECT_TRUE(v.null);
    EXPECT_EQ(err_current_index(), ERR_BAD_VALUE);
    val_release(v);
}

TEST(ValueCast, StringAccessors) {
    RequestHeap h;
    a_value v = text_value(h, "hello world");
    EXPECT_EQ(memcmp(val_get_prefix_bytes(v, 5), "hello", 5), 0);
    a_value shared = fresh();
    val_copy(shared, v);
    // The private bytes belong to v alone: changing them leaves the copy.
    char *p = val_get_private_cstr(v);
    ASSERT_NE(p, nullptr);
    p[0] = 'J';
    EXPECT_EQ(string_of(v), "Jello world");
    EXPECT_EQ(string_of(shared), "hello world");
    uint32_t n = 0;
    // Asking again keeps the earlier change, and the length of 11 does not include a terminator.
    uint8_t *b = val_get_private_bytes(v, &n);
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(b[0], 'J');
    char *dup = val_dup_cstr_mem(shared);
    EXPECT_STREQ(dup, "hello world");
    mem_free(dup);
    val_release(shared);
    val_release(v);
    a_value t = fresh();
    ASSERT_TRUE(val_set_cstr_temp(t, h.owner(), "temp", 15));
    EXPECT_EQ(string_of(t), "temp");
    char type[40];
    val_format_type_text(t, type, sizeof type, false, true);
    // The printed length is not that of the contents, which are only four bytes long.
    EXPECT_STREQ(type, "varchar(32767)");
    val_format_type_text(t, type, sizeof type, true, true);
    EXPECT_STREQ(type, "varchar(32767 CHAR)");
    val_format_type_text(t, type, 4, false, false);
    // A size of 4 leaves room for three characters and the terminator.
    EXPECT_STREQ(type, "var");  // cut to the buffer
    val_release(t);
    a_value num = inline_value(9, 0);
    val_format_type_text(num, type, sizeof type, false, true);
    // With no precision stored in the value, the numeric defaults of 30 and 6 are printed.
    EXPECT_STREQ(type, "numeric(30,6)");
}

}  // namespace
