// The evaluation kernels: the edge cases of integer division, overflow texts,
// range limits of the conversions and division by zero under the options
// as a table, then random expression trees over int, bigint, double and
// numeric values evaluated through the kernels and checked against python3.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_eval_kernels.h"
#include "engine/build/option_snapshot.h"
#include "engine/expr/dfe_domain.h"
#include "engine/store/heap.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/support/current_request.h"
#include "tests/engine/build_kernels/fold_oracle.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/python_oracle.h"

namespace {

// Holds the option values a kernel reads. snap{} zeroes the slots the constructor leaves alone,
// and contexts are given a pointer to snap, so an Options object must outlive the kernel runs that
// use it.
struct Options {
    a_option_snapshot snap{};
    Options(bool ansi, bool divide_error, int precision = 30, int scale = 6) {
        snap.values[OPTSNAP_ANSI_INTEGER_OVERFLOW] = ansi;
        snap.values[OPTSNAP_DIVIDE_BY_ZERO_ERROR] = divide_error;
        snap.values[OPTSNAP_PRECISION] = uintptr_t(precision);
        snap.values[OPTSNAP_SCALE] = uintptr_t(scale);
    }
};

// A plain heap that lives as long as the test. Declare it before the values placed on it: locals
// are destroyed in reverse order, so the values are released while their heap still exists.
struct ValueHeap {
    a_heap_handle h = 0;
    ValueHeap() { heap_create(&h, HEAP_KIND_PLAIN); }
    ~ValueHeap() { heap_destroy(&h); }
    // The anchor is the handle's own value read as an address, not the address of h.
    const void *anchor() const { return reinterpret_cast<const void *>(h); }
};

// One value record that releases what it holds.
struct Val {
    // The tests build argument arrays by copying v out of a Val. Those copies are not released by
    // the tests, so the Val must stay alive until the kernel call is over. Copying a Val itself is
    // deleted because two destructors would then release the same value.
    a_value v;
    Val() { val_init(v); }
    ~Val() { val_release(v); }
    Val(const Val &) = delete;
    Val &operator=(const Val &) = delete;
};

// The second argument of these setters is the domain number: 5 for int, 7 for bigint, 12 for
// double and 9 for numeric in set_numeric. Gen::domain_of must return the same numbers.
void set_int(a_value &v, int32_t x) { val_set_int32(v, 5, x); }
void set_bigint(a_value &v, int64_t x) { val_set_int64(v, 7, x, nullptr); }
void set_double(a_value &v, double d) { val_set_real(v, 12, d); }
void set_numeric(a_value &v, const void *anchor, const char *text) {
    uint8_t buf[DEC_MAX_BYTES + 2];
    // ASSERT_TRUE returns from this function alone: on text that does not parse, v keeps its
    // former content and the calling test goes on with the failure recorded.
    ASSERT_TRUE(dec_from_text_exact(text, strlen(text), buf, 60)) << text;
    // The text is parsed into a stack buffer first because the size of the heap buffer follows
    // from the first byte of the parsed number.
    a_numeric_buffer *b = eval_new_numeric_buffer(anchor, dec_buffer_size(buf[0]));
    memcpy(b->payload, buf, size_t(dec_buffer_size(buf[0])));
    int scale = 0;
    const int digits = dec_digit_count(buf, &scale);
    // Precision goes into the low byte and scale into the next one; the shift binds tighter than
    // the or. Four digits with scale 3 give 4 + 768 = 772. A digit count of 0 is stored as
    // precision 1.
    val_set_buffer(v, b, 9, uint16_t((digits > 0 ? digits : 1) | scale << 8));
}

// Reads word0 as a pointer to a numeric buffer, so the caller must have ruled out NULL and other
// domains first. The text has no zero before the point, as in "-.845", and expected strings must
// be written that way.
std::string decimal_text(const a_value &v) {
    char out[300];
    const uint8_t *d = reinterpret_cast<const a_numeric_buffer *>(v.word0)->payload;
    return dec_to_text(d, out, 290) > 0 ? std::string(out) : std::string("?");
}

// Runs one kernel; the answer as text: the value, "NULL", or "E<entry>
// <parameter>" when an error is pending (then cleared).
struct KernelRun {
    OnRequest &rq;
    const void *anchor;
    std::string run(uint32_t code, const a_value *args, const a_option_snapshot *opts, uint32_t aux, int result_domain,
                    uint16_t ps = 0) {
        Val r;
        int result_null = 0;
        dfe_eval_context ctx;
        // Each run gets a fresh context, so a failure in one table row cannot carry over into the
        // next.
        dfe_eval_context_init(&ctx, nullptr, anchor, opts, &result_null);
        const bool ok = dfe_kernel_run(code, args, &ctx, aux, nullptr, result_domain, ps, r.v);
        // A pending error is looked at before the return value, and its parameter is copied into s
        // before rq.clear() ends the error. Without the clear the next run would find this error
        // still pending.
        if (err_pending()) {
            const char *p = req_error_param(&rq.req.error, 0);
            std::string s = "E" + std::to_string(rq.entry()) + (p != nullptr ? std::string(" ") + p : "");
            rq.clear();
            return s;
        }
        // Separates a kernel that gave up without an error from one that succeeded with NULL:
        // division by zero with its option off answers "failed NULL", not "NULL".
        if (!ok) return r.v.null ? "failed NULL" : "failed";
        if (r.v.null) return "NULL";
        int64_t x = 0;
        // The value class of the result domain picks the format. Strings have no case here and
        // would fall into the integer default, so the string tests call the kernels directly.
        switch (val_class_of_domain(result_domain)) {
        case 9: return decimal_text(r.v);
        case 10: return std::to_string(val_get_real(r.v));
        case 11: {
            char t[64];
            // Seventeen significant digits are enough to tell two different doubles apart, so a
            // result that is off by one unit in the last place still fails the comparison.
            snprintf(t, sizeof t, "%.17g", val_get_real(r.v));
            return t;
        }
        // The two 32-bit halves are joined as unsigned. A high word of 0x80000000 over a low word
        // of 0 prints 9223372036854775808, where a signed reading would show a negative number.
        case 8: return std::to_string((unsigned long long)((uint64_t(r.v.word1) << 32) | uint32_t(r.v.word0)));
        default: val_get_int64_exact(r.v, &x); return std::to_string(x);
        }
    }
};

TEST(EvaluationKernels, EdgeCasesAsATable) {
    OnRequest rq;
    ValueHeap heap;
    KernelRun k{rq, heap.anchor()};
    // on has both options set and off has neither, so a row picks its overflow and division
    // behaviour by the snapshot it points to.
    Options on(true, true), off(false, false);
    // The int minimum is written -2147483647 - 1 because 2147483648 does not fit an int literal.
    // Wrapping keeps the low 32 bits: 65536 * 65537 is 4295032832, less 2^32 leaves 65536.
    // Dividing the minimum by -1 raises 632 even with the overflow option off. Code 33 reads -2 as
    // 4294967294, and half of that is 2147483647.
    struct IntCase {
        uint32_t code;
        int32_t a, b;
        const a_option_snapshot *opts;
        const char *want;
    } ints[] = {
        {11, 2147483647, 1, &on.snap, "E632 2147483647 + 1"},
        {2, 2147483647, 1, &on.snap, "-2147483648"},  // the plain code wraps
        {21, -2147483647 - 1, 1, &on.snap, "E632 -2147483648 - 1"},
        {31, 65536, 65536, &on.snap, "E632 65536 * 65536"},
        {22, 65536, 65537, &off.snap, "65536"},
        {32, -2147483647 - 1, -1, &off.snap, "E632 -2147483648 / -1"},
        {39, -2147483647 - 1, -1, &on.snap, "E632 -2147483648 / -1"},
        {40, -2147483647 - 1, -1, &on.snap, "E632 -2147483648 / -1"},
        {32, -7, 2, &on.snap, "-3"},  // truncates toward zero
        {32, 1, 0, &on.snap, "E493"},
        {32, 1, 0, &off.snap, "failed NULL"},
        {33, -2, 2, &on.snap, "2147483647"},  // unsigned quotient
    };
    for (const IntCase &c : ints) {
        Val a, b;
        set_int(a.v, c.a);
        set_int(b.v, c.b);
        const a_value args[2] = {a.v, b.v};
        EXPECT_EQ(k.run(c.code, args, c.opts, 0, 5), c.want) << "code " << c.code << " " << c.a << ", " << c.b;
    }
    {
        Val a;
        set_int(a.v, -2147483647 - 1);
        // The parameter is a minus sign followed by the operand, hence the two dashes. Code 47
        // raises where code 41 wraps under the same options, so for int the choice lies in the
        // code and not in the snapshot.
        EXPECT_EQ(k.run(47, &a.v, &on.snap, 0, 5), "E632 --2147483648");
        EXPECT_EQ(k.run(41, &a.v, &on.snap, 0, 5), "-2147483648");
        Val b;
        set_bigint(b.v, INT64_MIN);
        Val m1;
        set_bigint(m1.v, -1);
        const a_value args[2] = {b.v, m1.v};
        EXPECT_EQ(k.run(34, args, &on.snap, 0, 7), "E632 -9223372036854775808 / -1");
        EXPECT_EQ(k.run(24, args, &on.snap, 0, 7), "E632 -9223372036854775808 * -1");
        EXPECT_EQ(k.run(24, args, &off.snap, 0, 7), "-9223372036854775808");  // wraps with the option off
    }
    // The 64-bit and unsigned codes: checked against the code's result type
    // while ansi_integer_overflow is on, wrapping while it is off. 13 and 15
    // take unsigned operands to a signed result and never overflow.
    {
        // kMin64 is the bit pattern with the top bit set: the smallest bigint in the domain 7
        // rows, but 9223372036854775808 in the domain 8 row, where adding kMax64 gives exactly
        // 2^64 - 1.
        const uint64_t kMax64 = uint64_t(INT64_MAX), kMin64 = uint64_t(INT64_MIN);
        // Many rows sit next to a limit. 3037000499 squared is 9223372030926249001, just below
        // 2^63, while 2^32 * 2^31 is 2^63 itself and raises. For 32 bits unsigned, 65535 * 65537
        // is 2^32 - 1 and fits, while 65536 * 65536 is one more and does not.
        struct WideCase {
            uint32_t code;
            int domain;  // of the operands (and the result, but 13 and 15)
            uint64_t a, b;
            bool ansi;
            const char *want;
        } wide[] = {
            {4, 7, kMax64, 1, true, "E632 9223372036854775807 + 1"},
            {4, 7, kMax64, 1, false, "-9223372036854775808"},
            {4, 7, kMax64, uint64_t(-1), true, "9223372036854775806"},
            {14, 7, kMin64, 1, true, "E632 -9223372036854775808 - 1"},
            {14, 7, kMin64, 1, false, "9223372036854775807"},
            {14, 7, uint64_t(-5), kMax64, true, "E632 -5 - 9223372036854775807"},
            {24, 7, 1ull << 32, 1ull << 31, true, "E632 4294967296 * 2147483648"},
            {24, 7, 3037000499ull, 3037000499ull, true, "9223372030926249001"},
            {24, 7, uint64_t(-3), 1ull << 40, true, "-3298534883328"},
            {5, 8, ~0ull, 1, true, "E632 18446744073709551615 + 1"},
            {5, 8, ~0ull, 1, false, "0"},
            {5, 8, kMin64, kMax64, true, "18446744073709551615"},
            {25, 8, 1ull << 32, 1ull << 32, true, "E632 4294967296 * 4294967296"},
            {25, 8, 1ull << 32, (1ull << 32) - 1, true, "18446744069414584320"},
            {3, 6, 4294967295u, 1, true, "E632 4294967295 + 1"},
            {3, 6, 4294967295u, 1, false, "0"},
            {23, 6, 65536, 65536, true, "E632 65536 * 65536"},
            {23, 6, 65535, 65537, true, "4294967295"},
            {15, 7, 0, 4294967295u, true, "-4294967295"},
            {13, 5, 0, 65535, true, "-65535"},
        };
        for (const WideCase &c : wide) {
            Val a, b;
            // Operands are stored as raw halves, low word first, so one table can hold signed and
            // unsigned patterns without a setter for each domain.
            val_set_data(a.v, uint32_t(c.a), uint32_t(c.a >> 32), c.domain, false);
            val_set_data(b.v, uint32_t(c.b), uint32_t(c.b >> 32), c.domain, false);
            const a_value args[2] = {a.v, b.v};
            const int result = c.code == 15 ? 7 : c.code == 13 ? 5 : c.domain;
            EXPECT_EQ(k.run(c.code, args, c.ansi ? &on.snap : &off.snap, 0, result), c.want)
                << "code " << c.code << " " << c.a << ", " << c.b << (c.ansi ? " on" : " off");
        }
        Val m;
        val_set_int64(m.v, 7, INT64_MIN, nullptr);
        // Bigint negation has one code that follows the option at run time, unlike the 47 and 41
        // pair for int. With the option off the minimum wraps to itself.
        EXPECT_EQ(k.run(42, &m.v, &on.snap, 0, 7), "E632 --9223372036854775808");
        EXPECT_EQ(k.run(42, &m.v, &off.snap, 0, 7), "-9223372036854775808");
    }
    // Remainders share the division rules.
    {
        int result_null = 0;
        dfe_eval_context ctx;
        // The remainder functions are called without KernelRun, so this block clears the errors
        // itself. It also sets up ctx again before each call, because a context records failure,
        // as the failed flag read in Gen::run shows.
        dfe_eval_context_init(&ctx, nullptr, heap.anchor(), &on.snap, &result_null);
        int32_t r = 0;
        EXPECT_FALSE(dfe_kernel_remainder_int32(INT32_MIN, -1, &ctx, &r));
        EXPECT_EQ(rq.entry(), 632u);
        EXPECT_STREQ(req_error_param(&rq.req.error, 0), "-2147483648 % -1");
        rq.clear();
        int64_t r64 = 0;
        dfe_eval_context_init(&ctx, nullptr, heap.anchor(), &on.snap, &result_null);
        EXPECT_FALSE(dfe_kernel_remainder_int64(INT64_MIN, -1, &ctx, &r64));
        EXPECT_STREQ(req_error_param(&rq.req.error, 0), "-9223372036854775808 % -1");
        rq.clear();
        dfe_eval_context_init(&ctx, nullptr, heap.anchor(), &on.snap, &result_null);
        // The remainder takes the sign of the dividend: -7 / 3 truncates to -2, and -7 - 3 * -2 is
        // -1.
        EXPECT_TRUE(dfe_kernel_remainder_int32(-7, 3, &ctx, &r));
        EXPECT_EQ(r, -1);
        dfe_eval_context_init(&ctx, nullptr, heap.anchor(), &off.snap, &result_null);
        // With the option off, division by zero returns false and sets result_null but leaves no
        // error pending, so the return value alone does not tell the two outcomes apart.
        EXPECT_FALSE(dfe_kernel_remainder_int64(5, 0, &ctx, &r64));
        EXPECT_EQ(result_null, 1);
        EXPECT_FALSE(err_pending());
    }
    // Conversions from double: 2^63 and 2^64 are out of range themselves.
    struct DoubleCase {
        uint32_t code;
        double d;
        uint32_t aux;
        int domain;
        const char *want;
    } doubles[] = {
        {75, 9223372036854775808.0, DFE_CONV_RAISE, 7, "E632 9.22337203685478e+18"},
        {75, 9223372036854774784.0, DFE_CONV_RAISE, 7, "9223372036854774784"},
        {75, -9223372036854775808.0, DFE_CONV_RAISE, 7, "-9223372036854775808"},
        {75, 9223372036854775808.0, 0, 7, "failed NULL"},
        {76, 18446744073709551616.0, DFE_CONV_RAISE, 8, "E632 1.84467440737096e+19"},
        {76, 9223372036854775808.0, 0, 8, "9223372036854775808"},
        {76, 18446744073709549568.0, 0, 8, "18446744073709549568"},
        {76, -1.0, 0, 8, "failed NULL"},
        {76, -0.5, 0, 8, "0"},
        {73, 2147483647.9, 0, 5, "2147483647"},
        {73, 2147483648.0, 0, 5, "failed NULL"},
        {73, -2147483648.9, 0, 5, "-2147483648"},
        {73, NAN, 0, 5, "failed NULL"},
        {74, 4294967295.5, 0, 6, "4294967295"},
        {71, 1e39, 0, 11, "failed NULL"},
        {71, 1e-39, 0, 11, "failed NULL"},
        {37, 1.0, 0, 12, "E493"},  // over the zero below
    };
    // Range is judged on the truncated value: -0.5 becomes 0 and fits the unsigned target, and
    // -2147483648.9 becomes the int minimum. Just below 2^63 doubles are 1024 apart, so
    // 9223372036854774784 is the largest that fits bigint. For domain 11, 1e39 is too large, and
    // 1e-39 fails too, being below the smallest normal float. DFE_CONV_RAISE turns a failed NULL
    // into error 632.
    for (const DoubleCase &c : doubles) {
        Val a, z;
        set_double(a.v, c.d);
        set_double(z.v, 0.0);
        const a_value args[2] = {a.v, z.v};
        EXPECT_EQ(k.run(c.code, args, &on.snap, c.aux, c.domain), c.want) << "code " << c.code << " " << c.d;
    }
    // Integer narrowing by range.
    struct NarrowCase {
        uint32_t code;
        int64_t x;
        int from, to;
        const char *want;
    } narrow[] = {
        {57, 300, 5, 2, "failed NULL"}, {57, 255, 5, 2, "255"},   {54, -32768, 5, 3, "-32768"},
        {54, 32768, 5, 3, "failed NULL"}, {53, -1, 5, 4, "failed NULL"}, {58, 2, 5, 1, "failed NULL"},
        {63, -1, 5, 6, "failed NULL"},  {68, 2147483648ll, 7, 5, "failed NULL"}, {68, -2147483648ll, 7, 5, "-2147483648"},
        {67, -1, 7, 8, "failed NULL"},  {64, -5, 5, 7, "-5"},
    };
    // Without DFE_CONV_RAISE a value out of range fails with NULL. The limits are tested from both
    // sides, as with 255 and 300 for domain 2. Domain 1 refuses 2 instead of turning it into 1.
    for (const NarrowCase &c : narrow) {
        Val a;
        val_set_int64(a.v, c.from, c.x, nullptr);
        EXPECT_EQ(k.run(c.code, &a.v, &on.snap, 0, c.to), c.want) << "code " << c.code << " " << c.x;
    }
    {
        Val a;
        set_int(a.v, 300);
        EXPECT_EQ(k.run(57, &a.v, &on.snap, DFE_CONV_RAISE, 2), "E632 300");
    }
    // Decimals: the precision checks, rounding half away from zero, division
    // by zero under both settings.
    {
        Val a, b, z;
        set_numeric(a.v, heap.anchor(), "-2.345");
        set_numeric(b.v, heap.anchor(), "1.5");
        set_numeric(z.v, heap.anchor(), "0");
        // The unary codes below are also handed ab and read its first element, so 84, 45 and 79
        // work on -2.345.
        const a_value ab[2] = {a.v, b.v}, az[2] = {a.v, z.v};
        // Both the aux word and the last argument carry precision in the low byte and scale in the
        // next: 10 | 3 << 8 is numeric(10, 3).
        EXPECT_EQ(k.run(8, ab, &on.snap, 10 | 3 << 8, 9, 10 | 3 << 8), "-.845");
        // At scale 2 the dropped digit of -2.345 is a 5, which rounds away from zero to -2.35.
        EXPECT_EQ(k.run(84, ab, &on.snap, 5 | 2 << 8, 9, 5 | 2 << 8), "-2.35");
        // Precision 2 with scale 2 leaves no room for an integer digit, so the 2 before the point
        // cannot be stored and the conversion raises.
        EXPECT_EQ(k.run(84, ab, &on.snap, 2 | 2 << 8 | DFE_CONV_RAISE, 9, 2 | 2 << 8), "E632 -2.345");
        EXPECT_EQ(k.run(38, az, &on.snap, 30 | 6 << 8, 9, 30 | 6 << 8), "E493");
        EXPECT_EQ(k.run(38, az, &off.snap, 30 | 6 << 8, 9, 30 | 6 << 8), "failed NULL");
        EXPECT_EQ(k.run(45, ab, &on.snap, 0, 9, 4 | 3 << 8), "2.345");
        EXPECT_EQ(k.run(79, ab, &on.snap, 0, 5), "-2");
        Val big;
        set_numeric(big.v, heap.anchor(), "123456789012345678901234567890");
        const a_value bb[2] = {big.v, b.v};
        // The result cannot hold the operands: internal errors 105202, 105200.
        EXPECT_EQ(k.run(18, bb, &on.snap, 4, 9, 4).rfind("E534 Internal error 105202", 0), 0u);
        // rfind with start position 0 can match at the beginning alone, so this checks the prefix
        // and leaves the rest of the message free.
        EXPECT_EQ(k.run(38, bb, &on.snap, 4, 9, 4).rfind("E534 Internal error 105200", 0), 0u);
        EXPECT_EQ(k.run(79, bb, &on.snap, DFE_CONV_RAISE, 5), "E632 123456789012345678901234567890");
    }
    // Truth steps, seeded from argument 0.
    {
        // Code 91 turns NULL into false and code 93 turns it into true, while code 94 negates and
        // keeps NULL as NULL.
        const struct {
            uint32_t code;
            int arg;  // -1 NULL
            int want;
        } truths[] = {{91, 1, 1}, {91, -1, 0}, {92, 0, 1}, {93, -1, 1}, {93, 0, 0}, {94, 1, 0}, {94, -1, -1}};
        for (const auto &t : truths) {
            Val a, r;
            // The argument -1 stands for NULL: the data word becomes 0 and the null flag is set.
            val_set_data(a.v, uintptr_t(t.arg > 0), 0, 1, t.arg < 0);
            int result_null = 0;
            dfe_eval_context ctx;
            dfe_eval_context_init(&ctx, nullptr, heap.anchor(), &on.snap, &result_null);
            EXPECT_TRUE(dfe_kernel_run_truth(t.code, &a.v, &ctx, true, 0, nullptr, r.v));
            EXPECT_EQ(r.v.null ? -1 : int(r.v.word0), t.want) << "code " << t.code << " on " << t.arg;
        }
    }
    // The kernel codes run from 0 to 98 without a gap. Adding a code means raising the bound here
    // and in the check below.
    for (uint32_t code = 0; code < 99; code++) EXPECT_TRUE(dfe_kernel_exists(code)) << code;
    EXPECT_FALSE(dfe_kernel_exists(99));
}

a_string *text_string(const void *anchor, const std::string &t) {
    return dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(t.data()), uint32_t(t.size()), anchor);
}

// A null string pointer and an empty string both come out as "", so callers that care must test
// the null flag first. The read is skipped for length 0, where there is nothing to copy.
std::string string_text(const a_value &v) {
    a_string *s = val_string(v);
    std::string t(s != nullptr ? s->length : 0, '\0');
    if (!t.empty()) dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&t[0]), s->length);
    return t;
}

// The string conversion fits a string to the length of its word as the
// machine's conversion does: cut bytes, a non-blank cut part 483 only when
// asked, a shared string passed through whatever the length, NULL kept.
TEST(EvaluationKernels, StringConversionFitsTheLengthOfItsWord) {
    OnRequest rq;
    ValueHeap heap;
    Options on(true, true);
    // aux holds the length in its low bits, with flags or-ed in. At length 3 with
    // DFE_CONV_TRUNCATION, "abc  " loses two blanks without an error, while "abcdef" would lose
    // "def" and raises 483.
    const struct {
        const char *text;  // none: NULL
        uint32_t aux;
        const char *want;  // the string, "NULL", or "E<entry>"
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"abc", 5, "abc"},
        {"abc", 0, ""},
        {"abc  ", 3 | DFE_CONV_TRUNCATION, "abc"},
        {"abcdef", 3 | DFE_CONV_TRUNCATION, "E483"},
        {"abcdef", 3, "abc"},
        {"abcdef", 1 | DFE_CONV_SHARE, "abcdef"},
        {"abcdef", 4 | DFE_CONV_CHARACTERS | DFE_CONV_CHAR_COLLATION, "abcd"},
        {nullptr, 3, "NULL"},
    };
    for (const auto &c : cases) {
        Val a, r;
        if (c.text != nullptr)
            val_set_string(a.v, text_string(heap.anchor(), c.text), 15);
        else
            val_set_data(a.v, 0, 0, 15, true);
        int result_null = 0;
        dfe_eval_context ctx;
        dfe_eval_context_init(&ctx, nullptr, heap.anchor(), &on.snap, &result_null);
        const bool ok = dfe_kernel_run(83, &a.v, &ctx, c.aux, nullptr, 15, 0, r.v);
        std::string got;
        if (err_pending()) {
            got = "E" + std::to_string(rq.entry());
            rq.clear();
            // An error must show in all three places: pending on the request, false from the
            // kernel and NULL in the result.
            EXPECT_FALSE(ok);
            EXPECT_TRUE(r.v.null);
        } else {
            EXPECT_TRUE(ok);
            got = r.v.null ? "NULL" : string_text(r.v);
        }
        EXPECT_EQ(got, c.want) << (c.text != nullptr ? c.text : "NULL") << " aux " << c.aux;
    }
}

// The assertion step: unknown and true pass as true, false has the owner's
// assertion of the number raise its error and fails.
struct Raised {
    void *owner = nullptr;
    uint32_t number = 0;
    int calls = 0;
};
// Global because the raiser is a plain function without a data pointer of its own; its owner
// argument is among the things under test.
Raised raised;
void test_raiser(void *owner, uint32_t number) {
    raised.owner = owner;
    raised.number = number;
    raised.calls++;
    // The raiser has to leave an error pending, since the failing case expects entry 592
    // afterwards.
    err_raise1(592, "raised");
}

TEST(EvaluationKernels, TheAssertionStepRaisesOnlyOnFalse) {
    OnRequest rq;
    ValueHeap heap;
    Options on(true, true);
    // The raiser is process-wide state. It is reset to null at the end of the test so that later
    // tests do not call into this one.
    dfe_set_assertion_raiser(test_raiser);
    int owner_object = 0;
    const struct {
        int arg;  // -1 NULL
        bool passes;
    } cases[] = {{1, true}, {-1, true}, {0, false}};
    for (const auto &c : cases) {
        // Reset for each case, so that calls counts the raises of this case alone.
        raised = Raised{};
        Val a, r;
        val_set_data(a.v, uintptr_t(c.arg > 0), 0, 1, c.arg < 0);
        int result_null = 0;
        dfe_eval_context ctx;
        // Just the address of owner_object matters: the test checks that the pointer given to the
        // context reaches the raiser unchanged, as does the number 41 passed below.
        dfe_eval_context_init(&ctx, &owner_object, heap.anchor(), &on.snap, &result_null);
        const bool ok = dfe_kernel_run_truth(95, &a.v, &ctx, true, 41, nullptr, r.v);
        EXPECT_EQ(ok, c.passes) << c.arg;
        if (c.passes) {
            EXPECT_EQ(raised.calls, 0);
            // The result must be a real true even when the input was NULL, so that later steps do
            // not see unknown.
            EXPECT_FALSE(r.v.null);
            EXPECT_EQ(r.v.word0, 1u);
            EXPECT_FALSE(err_pending());
        } else {
            EXPECT_EQ(raised.calls, 1);
            EXPECT_EQ(raised.owner, &owner_object);
            EXPECT_EQ(raised.number, 41u);
            EXPECT_EQ(rq.entry(), 592u);
            rq.clear();
        }
    }
    dfe_set_assertion_raiser(nullptr);
}

// The LIKE match over a pattern the compile kernel made: argument 0 the
// pattern, 1 its compiled form, 2 the string; a NULL is unknown.
TEST(EvaluationKernels, TheLikeMatchRunsTheCompiledPattern) {
    OnRequest rq;
    ValueHeap heap;
    Options on(true, true);
    value_test::Coll binary{"C", 'A'};
    ASSERT_TRUE(binary.ok);
    const void *collation = binary.get();
    // Long enough for the program's match rather than the simple one.
    const std::string long_string(300, 'a');
    // An underscore stands for exactly one character, so "_" does not match the empty string while
    // "%" does. The set "[a-b]" accepts the a of "abc" and rejects the x of "xbc".
    const struct {
        const char *string;  // none: NULL
        const char *pattern;
        int want;  // -1 unknown
    } cases[] = {
        {"abc", "a%", 1},          {"abc", "b%", 0},         {"abc", "a_c", 1},   {"abc", "%c", 1},
        {"abc", "[a-b]bc", 1},     {"xbc", "[a-b]bc", 0},    {"", "%", 1},        {"", "_", 0},
        {nullptr, "a%", -1},       {long_string.c_str(), "%a", 1},  {long_string.c_str(), "%b", 0},
    };
    for (const auto &c : cases) {
        Val pattern, compiled, string, r;
        val_set_string(pattern.v, text_string(heap.anchor(), c.pattern), 15);
        int result_null = 0;
        dfe_eval_context ctx;
        dfe_eval_context_init(&ctx, nullptr, heap.anchor(), &on.snap, &result_null);
        // Compiling must succeed before the match can run, so a failure ends the test here.
        // Pattern compilation and match use the same collation.
        ASSERT_TRUE(dfe_kernel_run(97, &pattern.v, &ctx, 255, collation, 15, 0, compiled.v)) << c.pattern;
        if (c.string != nullptr)
            val_set_string(string.v, text_string(heap.anchor(), c.string), 15);
        else
            val_set_data(string.v, 0, 0, 15, true);
        const a_value args[3] = {pattern.v, compiled.v, string.v};
        // Prepared again so that the match starts from a clean context and not from the one the
        // compile kernel used.
        dfe_eval_context_init(&ctx, nullptr, heap.anchor(), &on.snap, &result_null);
        ASSERT_TRUE(dfe_kernel_run_truth(96, args, &ctx, false, 0, collation, r.v)) << c.pattern;
        EXPECT_EQ(r.v.null ? -1 : int(r.v.word0), c.want)
            << (c.string != nullptr ? std::string(c.string).substr(0, 10) : "NULL") << " LIKE " << c.pattern;
    }
}

// ---------------------------------------------------------------------------
// Random trees. Every node is typed int, bigint, double or numeric (p, s);
// the operands of an operator have the operator's type, explicit casts move
// between types. A numeric result takes the precision rules with the clamp
// and is then fitted to its type (rounded half away from zero; too many
// integer digits is 632). The tree and our answer go to python3 as one line.
enum Kind { K_INT, K_BIGINT, K_DOUBLE, K_NUMERIC };

// p and s are set for numeric nodes and stay 0 for the other kinds, so the packed precision word
// passed to their kernels is 0.
struct Typed {
    Kind kind;
    int p = 0, s = 0;
};

// Builds the text of a random tree and evaluates it in the same pass. Each method returns the text
// and fills t with the type and r with the value, so text and kernel call must describe the same
// operation, or python3 would check a different tree from the one evaluated.
struct Gen {
    std::mt19937 rng;
    const void *anchor;
    bool ansi, dz;
    const a_option_snapshot *opts;
    OnRequest &rq;
    int depth_budget = 0;

    // Answers 0 to n - 1; n must be positive. The plain modulo keeps a seed's trees the same
    // everywhere, since the output of mt19937 is fixed by the standard while that of the library's
    // distributions is not.
    int pick(int n) { return int(rng() % uint32_t(n)); }

    std::string int_literal(int32_t *x) {
        // A third of the literals come from this list, chosen to reach the limits. 46341 is the
        // smallest int whose square, 2147488281, overflows. The bound in the pick below must match
        // the number of entries.
        static const int32_t edges[] = {0, 1, -1, 2, 7, -7, 100, 46341, 65536, 2147483647, -2147483647 - 1, -2147483647};
        *x = pick(3) == 0 ? edges[pick(12)] : int32_t(int64_t(rng() % 20001) - 10000);
        return std::to_string(*x);
    }

    // Evaluates while generating; answers the node's text and puts the
    // value (or the error) into out.
    struct Result {
        // Read a Result in this order: a non-empty error wins, then a null v means NULL, and
        // otherwise v is the value. After an error v may hold anything.
        Val v;
        std::string error;  // "E632", "E493" when one is pending
    };

    void fail_from_request(Result &r) {
        r.error = "E" + std::to_string(rq.entry());
        rq.clear();
    }

    std::string literal(Kind k, Typed *t, Result &r) {
        t->kind = k;
        switch (k) {
        case K_INT: {
            int32_t x;
            std::string s = int_literal(&x);
            set_int(r.v.v, x);
            return "i:" + s;
        }
        case K_BIGINT: {
            // 3037000500 is the smallest integer whose square exceeds the bigint maximum, and the
            // 2^32 entries exercise the carry between the two words.
            static const int64_t edges[] = {INT64_MAX, INT64_MIN, 4294967296ll, -4294967296ll, 3037000500ll, 0};
            const int64_t x = pick(3) == 0 ? edges[pick(6)] : int64_t(rng() % 2000001) - 1000000;
            set_bigint(r.v.v, x);
            return "b:" + std::to_string(x);
        }
        case K_DOUBLE: {
            // 2147483647.5 still converts to int because it truncates first, 9.2233720368547758e18
            // is 2^63 and just misses bigint, and 1e308 overflows when doubled.
            static const double edges[] = {0.0, -0.0, 1.0, 0.5, 1e308, -1e308, 2147483647.5, 9.2233720368547758e18};
            double d;
            if (pick(3) == 0) {
                d = edges[pick(8)];
            } else {
                d = double(int64_t(rng() % 2000001) - 1000000) / double(1 + pick(1000));
            }
            set_double(r.v.v, d);
            uint64_t bits;
            // The double travels as the hex of its bits, so no decimal rounding enters the
            // comparison and -0.0 stays distinct from 0.0.
            memcpy(&bits, &d, 8);
            char t[40];
            snprintf(t, sizeof t, "d:%016llx", (unsigned long long)bits);
            return t;
        }
        case K_NUMERIC: {
            const int int_digits = pick(9), scale = pick(7);
            std::string s = pick(2) ? "-" : "";
            // The first integer digit is 1 to 9, so no leading zero inflates the count. With no
            // integer digits the text starts with a 0 that is not counted: "0.125" has precision 3
            // and scale 3.
            s += int_digits == 0 ? "0" : std::to_string(1 + pick(9));
            for (int i = 1; i < int_digits; i++) s += char('0' + pick(10));
            if (scale > 0) {
                s += ".";
                for (int i = 0; i < scale; i++) s += char('0' + pick(10));
            }
            // Typed by its text: every digit counted, the decimals as scale.
            t->s = scale;
            t->p = (int_digits > 0 ? int_digits : 0) + scale;
            // A lone "0" has neither counted digits nor decimals, and precision must be at least
            // 1.
            if (t->p == 0) t->p = 1;
            set_numeric(r.v.v, anchor, s.c_str());
            // Replaces the precision and scale that set_numeric derived from the stored digits
            // with those of the text, so that "407.50" is (5, 2) whatever the stored form makes of
            // the trailing zero.
            r.v.v.prec_scale = uint16_t(t->p | t->s << 8);
            return "n:" + s;
        }
        }
        return "";
    }

    int domain_of(Kind k) { return k == K_INT ? 5 : k == K_BIGINT ? 7 : k == K_DOUBLE ? 12 : 9; }

    // Runs a kernel into r; false when it gave no value (error or NULL).
    void run(uint32_t code, const a_value *args, uint32_t aux, const Typed &t, Result &r) {
        int result_null = 0;
        dfe_eval_context ctx;
        dfe_eval_context_init(&ctx, nullptr, anchor, opts, &result_null);
        const uint16_t ps = uint16_t(t.p | t.s << 8);
        // The return value is not used here; the pending error and ctx.failed below decide the
        // outcome.
        dfe_kernel_run(code, args, &ctx, aux, nullptr, domain_of(t.kind), ps, r.v.v);
        if (err_pending()) {
            fail_from_request(r);
            return;
        }
        // A failure without an error, such as a division by zero with the option off, becomes NULL
        // for the parent node.
        if (ctx.failed) val_release_to_null(r.v.v);
        // Code 84 is the fitting step itself, and excluding it ends the recursion after one level.
        if (t.kind == K_NUMERIC && !r.v.v.null && code != 84) {
            // Fitted to the node's type.
            Result fitted;
            // Fitted into a second Result so that the kernel does not write over its own argument.
            // Raising is asked for whatever the node's own setting, since an arithmetic result
            // with too many integer digits is 632.
            run(84, &r.v.v, ps | DFE_CONV_RAISE, t, fitted);
            if (!fitted.error.empty()) {
                r.error = fitted.error;
                return;
            }
            val_assign(r.v.v, fitted.v.v);
        }
    }

    std::string expr(Kind k, Typed *t, Result &r, int depth) {
        // Of ten choices, two give a literal, one a cast, one a negation and six a binary
        // operator. At depth 0 the answer is a literal, and as each level passes depth - 1 the
        // recursion ends.
        const int choice = depth <= 0 ? 0 : pick(10);
        if (choice <= 1) return literal(k, t, r);
        if (choice == 2) return cast_to(k, t, r, depth);
        t->kind = k;
        if (choice == 3) {  // unary minus
            Typed a;
            Result ra;
            std::string sa = expr(k, &a, ra, depth - 1);
            std::string text = "(neg " + sa + ")";
            // An operand that failed or is NULL decides the node: its kernel is not run, the error
            // moves up, and with no error r keeps the NULL it started with.
            if (!ra.error.empty() || ra.v.v.null) {
                r.error = ra.error;
                return text;
            }
            t->p = a.p;
            t->s = a.s;
            // Int picks between two codes by the option; the other kinds have one code each.
            const uint32_t code = k == K_INT ? (ansi ? 47 : 41) : k == K_BIGINT ? 42 : k == K_DOUBLE ? 44 : 45;
            run(code, &ra.v.v, 0, *t, r);
            return text;
        }
        static const char *names[] = {"add", "sub", "mul", "div"};
        const int op = pick(4);
        Typed a, b;
        Result ra, rb;
        std::string sa = expr(k, &a, ra, depth - 1);
        std::string text = std::string("(") + names[op] + " " + sa;
        // When the left operand fails, the right one is not generated at all. The text then has a
        // single operand, as in "(add X)", and the oracle has to accept that form.
        if (!ra.error.empty() || ra.v.v.null) {
            r.error = ra.error;
            return text + ")";
        }
        std::string sb = expr(k, &b, rb, depth - 1);
        text += " " + sb + ")";
        if (!rb.error.empty() || rb.v.v.null) {
            r.error = rb.error;
            return text;
        }
        if (k == K_NUMERIC) {
            int p, s;
            // The digits before the point. For (5, 2) and (4, 3) they are 3 and 1: add and
            // subtract give scale 3 and precision 3 + 3 + 1 = 7, multiply gives (9, 5), and divide
            // gives scale 2 + 4 - 3 + 1 = 4 with precision 10.
            const int i1 = a.p - a.s, i2 = b.p - b.s;
            switch (op) {
            case 0:
            case 1:
                s = a.s > b.s ? a.s : b.s;
                p = s + (i1 > i2 ? i1 : i2) + 1;
                break;
            case 2:
                s = a.s + b.s;
                p = a.p + b.p;
                break;
            default:
                s = a.s + b.p - b.s + 1;
                p = a.p + b.p + 1;
                break;
            }
            a_dfe_domain d;
            // Both numbers are capped at 255, the most one byte of the packed word can hold,
            // before the clamp under the options sets the final type.
            dfe_domain_init(&d, 9, (p > 255 ? 255 : p), (s > 255 ? 255 : s), 0);
            dfe_domain_clamp_numeric(&d, opts);
            t->p = d.precision();
            t->s = d.scale();
        }
        // Rows follow the order of Kind and columns the order of names, so a change to either must
        // be made here too.
        static const uint32_t codes[4][4] = {
            {2, 12, 22, 32}, {4, 14, 24, 34}, {7, 17, 27, 37}, {8, 18, 28, 38}};
        uint32_t code = codes[k][op];
        // With the overflow option on, int add, subtract and multiply switch to the checking
        // codes. Division keeps 32, and the bigint codes look at the option themselves.
        if (k == K_INT && ansi && op < 3) code = code == 2 ? 11 : code == 12 ? 21 : 31;
        const a_value args[2] = {ra.v.v, rb.v.v};
        run(code, args, uint32_t(t->p | t->s << 8), *t, r);
        return text;
    }

    std::string cast_to(Kind to, Typed *t, Result &r, int depth) {
        // The sources each target can be cast from, with the kernel.
        struct From {
            Kind from;
            uint32_t code;
        };
        std::vector<From> from;
        switch (to) {
        case K_INT: from = {{K_BIGINT, 68}, {K_DOUBLE, 73}, {K_NUMERIC, 79}}; break;
        case K_BIGINT: from = {{K_INT, 64}, {K_DOUBLE, 75}, {K_NUMERIC, 81}}; break;
        case K_DOUBLE: from = {{K_INT, 77}}; break;
        case K_NUMERIC: from = {{K_INT, 87}, {K_BIGINT, 85}, {K_NUMERIC, 84}}; break;
        }
        const From f = from[size_t(pick(int(from.size())))];
        // Decides whether a value out of range becomes error 632 or NULL. The flag is written into
        // the text as well, because the oracle needs it to predict the answer.
        const bool raise = pick(2) != 0;
        Typed a;
        Result ra;
        std::string sa = expr(f.from, &a, ra, depth - 1);
        t->kind = to;
        if (to == K_NUMERIC) {
            t->p = 1 + pick(30);
            // The scale may equal the precision, which leaves no integer digits, so a value of 1
            // or more does not fit.
            t->s = pick(t->p + 1);
        }
        char head[64];
        // The letter is found by indexing with the Kind, so the string must keep the enum's order.
        // A cast to int that raises starts with "(cast:i:1:0:0 ".
        snprintf(head, sizeof head, "(cast:%c:%d:%d:%d ", "ibdn"[to], raise ? 1 : 0, t->p, t->s);
        std::string text = head + sa + ")";
        if (!ra.error.empty() || ra.v.v.null) {
            r.error = ra.error;
            return text;
        }
        run(f.code, &ra.v.v, uint32_t(t->p | t->s << 8) | (raise ? uint32_t(DFE_CONV_RAISE) : 0u), *t, r);
        return text;
    }
};

std::string answer_text(const Kind k, Gen::Result &r) {
    if (!r.error.empty()) return r.error;
    if (r.v.v.null) return "NULL";
    switch (k) {
    // The low 32 bits are taken first and then read as signed, so a word of 4294967295 comes out
    // as -1.
    case K_INT: return "i:" + std::to_string(int32_t(uint32_t(r.v.v.word0)));
    case K_BIGINT: return "b:" + std::to_string(int64_t((uint64_t(r.v.v.word1) << 32) | uint32_t(r.v.v.word0)));
    case K_DOUBLE: {
        char t[40];
        // High word first, which gives the same form as the literals: 1.0 is "d:3ff0000000000000"
        // from either place.
        snprintf(t, sizeof t, "d:%08x%08x", unsigned(r.v.v.word1), unsigned(uint32_t(r.v.v.word0)));
        return t;
    }
    case K_NUMERIC: return "n:" + decimal_text(r.v.v);
    }
    return "?";
}

TEST(EvaluationKernels, RandomTreesAgreeWithPython) {
    OnRequest rq;
    ValueHeap heap;
    std::vector<std::string> lines;
    // A fixed seed makes every run produce the same trees. Each tree has its own generator seeded
    // by one draw, so how many numbers one tree uses does not shift the next.
    std::mt19937 seed_rng(20261216);
    int errors = 0, nulls = 0;
    for (int i = 0; i < 4000; i++) {
        // The low two bits of i step through the four option combinations, giving 1000 trees to
        // each.
        const bool ansi = (i & 1) != 0, dz = (i & 2) != 0;
        Options opts(ansi, dz);
        // The initialisers follow the order in which Gen declares its members. g keeps a pointer
        // to opts.snap, so opts must live as long as g.
        Gen g{std::mt19937(seed_rng()), heap.anchor(), ansi, dz, &opts.snap, rq};
        const Kind k = Kind(g.pick(4));
        Typed t;
        Gen::Result r;
        const std::string tree = g.expr(k, &t, r, 1 + g.pick(4));
        const std::string ours = answer_text(t.kind, r);
        errors += ours[0] == 'E';
        nulls += ours == "NULL";
        // One line holds the options, the tree and our answer, for example "1,0 | (neg i:5) |
        // i:-5".
        lines.push_back(std::to_string(ansi) + "," + std::to_string(dz) + " | " + tree + " | " + ours);
    }
    // The sample reaches the errors and the NULLs as well as values.
    EXPECT_GT(errors, 100);
    EXPECT_GT(nulls, 20);
    // Setting this variable prints the first 40 lines, which helps when looking into a
    // disagreement.
    if (getenv("ORV_KERNEL_SAMPLE") != nullptr)
        for (size_t i = 0; i < 40; i++) printf("%s\n", lines[i].c_str());
    expect_oracle_agrees(kFoldOracle, lines);
}

}  // namespace
