// Number text in every base 2..36, against the C library's strtoull as a
// peer, plus the overflow and sign rules.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <random>
#include <string>

#include "utils/unix/number_text.h"

namespace {

TEST(NumberText, RoundTripInEveryBase) {
    std::mt19937_64 g(1);
    const uint64_t fixed[] = {0,
                              1,
                              35,
                              36,
                              255,
                              0x7FFFFFFFull,
                              0x80000000ull,
                              0xFFFFFFFFull,
                              0x100000000ull,
                              0x7FFFFFFFFFFFFFFFull,
                              0xFFFFFFFFFFFFFFFFull};
    for (int base = 2; base <= 36; ++base) {
        for (int i = 0; i < 200; ++i) {
            // The first 11 rounds use the fixed edge values. The rest shift a random number right
            // by 0 to 63 bits, so that short numbers occur as well as long ones.
            uint64_t v = i < 11 ? fixed[i] : (g() >> (g() % 64));
            // Base 2 is the longest form: 64 digits and a terminator, 65 bytes.
            char buf[80];
            int n = txt_from_uint64(v, buf, base);
            ASSERT_EQ(n, int(strlen(buf)));
            // The C library reads the same digits back to the same value.
            ASSERT_EQ(strtoull(buf, nullptr, base), v) << buf << " base " << base;
            const char *end = nullptr;
            // Cleared first because a library call that succeeds need not reset errno, and an old
            // error would then look like a new one.
            errno = 0;
            ASSERT_EQ(txt_to_uint64(buf, &end, base), v) << buf << " base " << base;
            ASSERT_EQ(errno, 0);
            ASSERT_EQ(end, buf + n);
            // Upper-case digits read the same.
            for (char *p = buf; *p; ++p)
                if (*p >= 'a' && *p <= 'z') *p = char(*p - 32);
            ASSERT_EQ(txt_to_uint64(buf, nullptr, base), v);
        }
    }
}

struct U32Case {
    const char *text;
    // Base 0 lets the text choose: "0x" means 16, another leading 0 means 8, anything else 10. So
    // "017" is 15.
    int base;
    uint32_t value;
    // Overflow gives ERANGE with the largest value, a base outside 2..36 gives EINVAL with 0. Text
    // without digits is 0 and no error.
    int err;
    // On overflow this stops before the digit that did not fit: 9 of the 10 characters of
    // "4294967296". With a bad base nothing is consumed, not even the sign of "+12".
    int used;  // characters consumed
};

TEST(NumberText, Unsigned32Table) {
    const U32Case cases[] = {
        {"0x1F", 0, 31, 0, 4},
        {"017", 0, 15, 0, 3},
        {"0", 0, 0, 0, 1},
        {"4294967295", 10, 0xFFFFFFFFu, 0, 10},
        {"4294967296", 10, 0xFFFFFFFFu, ERANGE, 9},
        {"+12z", 10, 12, 0, 3},
        {"z", 36, 35, 0, 1},
        {"12", 1, 0, EINVAL, 0},
        {"12", 37, 0, EINVAL, 0},
        {"+12", 37, 0, EINVAL, 0},
        {"1010", 2, 10, 0, 4},
        {"19", 8, 1, 0, 1},
        {"", 10, 0, 0, 0},
        {"0X", 0, 0, 0, 2},
    };
    for (const auto &c : cases) {
        const char *end = nullptr;
        errno = 0;
        uint32_t v = txt_to_uint32(c.text, &end, c.base);
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(errno, c.err) << c.text;
        EXPECT_EQ(end - c.text, c.used) << c.text;
    }
}

struct I32Case {
    const char *text;
    int32_t value;
    int err;
};

// The negative side reaches one further than the positive one: -2147483648 is exact while
// 2147483648 is clamped to INT32_MAX with ERANGE.
TEST(NumberText, Signed32Table) {
    const I32Case cases[] = {
        {"-2147483648", INT32_MIN, 0},
        {"-2147483649", INT32_MIN, ERANGE},
        {"2147483647", INT32_MAX, 0},
        {"2147483648", INT32_MAX, ERANGE},
        {"+5", 5, 0},
        {"-0", 0, 0},
        {"-99999999999999999999", INT32_MIN, ERANGE},
        {"99999999999999999999", INT32_MAX, ERANGE},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(txt_to_int32(c.text, nullptr, 10), c.value) << c.text;
        EXPECT_EQ(errno, c.err) << c.text;
    }
    errno = 0;
    EXPECT_EQ(txt_to_int64("-9223372036854775808", nullptr, 10), INT64_MIN);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(txt_to_int64("-9223372036854775809", nullptr, 10), INT64_MIN);
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    EXPECT_EQ(txt_to_int64("9223372036854775808", nullptr, 10), INT64_MAX);
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    // The sign comes before the base prefix, so base 0 still sees "0x" after the minus and reads
    // 16.
    EXPECT_EQ(txt_to_int64("-0x10", nullptr, 0), -16);
    EXPECT_EQ(errno, 0);
    const char *end = nullptr;
    EXPECT_EQ(txt_to_int32("-12", &end, 40), 0);
    EXPECT_EQ(errno, EINVAL);
    // The bad base is refused before the sign is consumed.
    EXPECT_EQ(*end, '-');
}

// This reader has no error report: overflow gives 0, as does text that does not start with a
// digit, signs included. Leading zeros do not switch to octal, so "0012abc" is 12.
TEST(NumberText, DecimalOnly) {
    EXPECT_EQ(txt_to_uint64_dec("18446744073709551615"), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(txt_to_uint64_dec("18446744073709551616"), 0u);
    EXPECT_EQ(txt_to_uint64_dec("x12"), 0u);
    EXPECT_EQ(txt_to_uint64_dec("+12"), 0u);
    EXPECT_EQ(txt_to_uint64_dec("0012abc"), 12u);
}

TEST(NumberText, ToTextTable) {
    char buf[80];
    txt_from_int64(-5, buf, 16);
    // Only base 10 writes a minus sign here; base 16 shows the 64-bit two's complement pattern,
    // 2^64 - 5.
    EXPECT_STREQ(buf, "fffffffffffffffb");
    txt_from_int64(-5, buf, 10);
    EXPECT_STREQ(buf, "-5");
    // The magnitude 2^63 does not fit in int64_t, so this value cannot simply be negated as a
    // signed number.
    txt_from_int64(INT64_MIN, buf, 10);
    EXPECT_STREQ(buf, "-9223372036854775808");
    txt_from_uint64(0, buf, 2);
    EXPECT_STREQ(buf, "0");
    // A bad base returns length 0 and still leaves an empty, terminated text.
    EXPECT_EQ(txt_from_uint64(5, buf, 37), 0);
    EXPECT_STREQ(buf, "");
    txt_from_uint64(0xFFFFFFFFFFFFFFFFull, buf, 2);
    EXPECT_EQ(std::string(buf), std::string(64, '1'));
    txt_from_uint64(35, buf, 36);
    EXPECT_STREQ(buf, "z");
    // Zeros fill the text up to ten characters, so 12345 gets five of them.
    EXPECT_EQ(txt_from_uint64_padded(12345, buf), 10);
    EXPECT_STREQ(buf, "0000012345");
    // A value that already has ten digits still gets one zero in front, so buffers must allow for
    // more than ten characters.
    EXPECT_EQ(txt_from_uint64_padded(1234567890, buf), 11);
    EXPECT_STREQ(buf, "01234567890");
    txt_from_uint64_padded(0, buf);
    EXPECT_STREQ(buf, "0000000000");
}

}  // namespace
