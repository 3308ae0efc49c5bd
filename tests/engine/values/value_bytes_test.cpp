// Byte-level helpers: the unsigned byte order (checked against the order of
// std::string over unsigned bytes on every pair of a small set), integers
// most significant byte first with short buffers, and control-byte escapes.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "engine/values/value_bytes.h"

namespace {

// The results read 4 for less, 2 for equal and 1 for greater. A proper prefix sorts first, so {1,
// 2} against {1, 2, 0} gives 4. {0x80} against {0x7F} gives 1, which signed bytes would reverse.
TEST(ValueBytes, BinaryOrder) {
    struct Case {
        std::vector<uint8_t> a, b;
        int expect;
    } cases[] = {
        {{1, 2}, {1, 2, 0}, 4}, {{2}, {1, 0xFF}, 1},    {{}, {}, 2}, {{0x80}, {0x7F}, 1}, {{}, {0}, 4},
        {{9, 9}, {9, 9}, 2},    {{0xFF, 0}, {0xFF}, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bin_compare_bytes(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.expect);
        // Swapping the operands must exchange 1 and 4 and leave 2 as it is.
        const int mirrored = c.expect == 1 ? 4 : c.expect == 4 ? 1 : 2;
        EXPECT_EQ(bin_compare_bytes(c.b.data(), c.b.size(), c.a.data(), c.a.size()), mirrored);
    }
    // Every pair of a set of short strings orders as unsigned byte strings do.
    std::vector<std::basic_string<uint8_t>> set;
    // These bytes sit on both sides of the sign bit. With the empty string they make 1 + 5 + 25 =
    // 31 strings, so 961 ordered pairs are compared.
    const uint8_t alphabet[] = {0, 1, 0x7F, 0x80, 0xFF};
    set.push_back({});
    for (uint8_t x : alphabet) {
        set.push_back({x});
        for (uint8_t y : alphabet) set.push_back({x, y});
    }
    for (const auto &a : set)
        for (const auto &b : set) {
            const int want = a < b ? 4 : (a == b ? 2 : 1);
            ASSERT_EQ(bin_compare_bytes(a.data(), a.size(), b.data(), b.size()), want);
        }
}

TEST(ValueBytes, IntegersMostSignificantFirst) {
    uint8_t buf[8];
    EXPECT_EQ(int32_to_bytes(buf, 8, 0x01020304), 4u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // A short buffer keeps the leading bytes, and the result counts what was written: two bytes of
    // 0x0A0B0C0D are 0x0A and 0x0B.
    EXPECT_EQ(int32_to_bytes(buf, 2, 0x0A0B0C0D), 2u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 2), (std::vector<uint8_t>{0x0A, 0x0B}));
    EXPECT_EQ(int16_to_bytes(buf, 8, -2), 2u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 2), (std::vector<uint8_t>{0xFF, 0xFE}));
    EXPECT_EQ(int64_to_bytes(buf, 8, INT64_MIN), 8u);
    EXPECT_EQ(buf[0], 0x80);
    EXPECT_EQ(buf[7], 0x00);
    // With no room nothing is stored and the count is 0.
    EXPECT_EQ(int64_to_bytes(buf, 0, 5), 0u);
}

TEST(ValueBytes, FinitenessAndXmlEscapes) {
    EXPECT_TRUE(dbl_is_not_finite(INFINITY));
    EXPECT_TRUE(dbl_is_not_finite(-INFINITY));
    EXPECT_TRUE(dbl_is_not_finite(nan("")));
    EXPECT_FALSE(dbl_is_not_finite(1e308));
    EXPECT_FALSE(dbl_is_not_finite(-0.0));
    char out[8];
    // A control byte becomes five characters with two upper-case hex digits. The check takes
    // exactly five, so it does not rely on a terminator.
    EXPECT_EQ(xml_escape_control('\t', out), 5u);
    EXPECT_EQ(std::string(out, 5), "_x09_");
    EXPECT_EQ(xml_escape_control(0x1F, out), 5u);
    EXPECT_EQ(std::string(out, 5), "_x1F_");
    EXPECT_EQ(xml_escape_control(' ', out), 1u);
    EXPECT_EQ(out[0], ' ');
    // Bytes above the control range, such as 0xC3, count as one character, so a signed reading
    // must not turn them into controls.
    EXPECT_EQ(xml_escape_control(0xC3, out), 1u);
}

}  // namespace
