// Connection::ParseInteger / ParseDecimal: the connection's literal parsers
// give the value code's answers (trailing blanks allowed, anything else after
// the number, a sign on an unsigned number, or a value out of range refused,
// and the output left alone on a refusal).
#include <gtest/gtest.h>

#include <string.h>

#include "engine/request/connection.h"
#include "engine/values/decimal.h"

namespace {

TEST(ConnectionParse, Integers) {
    const Connection conn;
    struct Case {
        const char *text;
        bool is_signed, ok;
        int64_t value;
    } cases[] = {
        {"42   ", true, true, 42},
        {"42a", true, false, 0},
        {"-9223372036854775808", true, true, INT64_MIN},
        {"9223372036854775808", true, false, 0},
        {"18446744073709551615", false, true, int64_t(UINT64_MAX)},
        {"-1", false, false, 0},
        {"", true, false, 0},
    };
    for (const Case &c : cases) {
        int64_t out = 77;
        EXPECT_EQ(conn.ParseInteger(c.text, &out, c.is_signed), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 77) << c.text;
    }
}

TEST(ConnectionParse, Decimals) {
    const Connection conn;
    uint8_t d[DEC_MAX_BYTES + 2];
    ASSERT_TRUE(conn.ParseDecimal("12.345  ", 0, d, 5, 2));
    char text[40];
    dec_to_text(d, text, 39);
    EXPECT_STREQ(text, "12.35");
    // Only the first three characters are read.
    ASSERT_TRUE(conn.ParseDecimal("1.5junk", 3, d, 4, 1));
    dec_to_text(d, text, 39);
    EXPECT_STREQ(text, "1.5");

    uint8_t untouched[DEC_MAX_BYTES + 2];
    memset(untouched, 0xAB, sizeof untouched);
    EXPECT_FALSE(conn.ParseDecimal("1000", 0, untouched, 5, 2));
    EXPECT_FALSE(conn.ParseDecimal("1.2.3", 0, untouched, 5, 2));
    EXPECT_EQ(untouched[0], 0xAB);
    EXPECT_TRUE(conn.ParseDecimal("-0.5", 0, nullptr, 3, 1));
}

}  // namespace
