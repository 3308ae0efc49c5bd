// OPTIONCMD: the SET texts of every one of the 38 option rows for a set and
// a reset, the refusals, and the answers of inquiries from current texts.
#include <gtest/gtest.h>

#include <string>

#include "engine/protocol/tds/tds_options.h"

namespace {

// Table-driven checks of the option functions, called directly with no link or login. The rows of
// kRows give each option number one argument and the exact SET text or refusal expected for a set
// and for a reset, and the first test runs both commands on every row. The second test probes
// argument conversion, byte order, quoting and refusal codes with calls of its own. The third goes
// the other way, from the text of a current setting to the number or text an inquiry answers.
struct SetCase {
    uint32_t option;
    uint8_t argument[8];
    uint32_t length;
    const char *set_text;  // command 1; null: refused with set_refusal
    uint32_t set_refusal;
    const char *reset_text;  // command 2; null: refused with 6549
};

// Option numbers 0 to 37 in order; unsupported rows are refused alike.
const SetCase kRows[] = {
    {0, {1}, 1, nullptr, 6549, nullptr},
    {1, {7}, 1, "SET DATEFIRST 1", 0, "SET DATEFIRST 1"},
    {2, {0x00, 0x10, 0x00, 0x00}, 4, "SET TEXTSIZE 4096", 0, "SET TEXTSIZE 32768"},
    {3, {1}, 1, nullptr, 6549, nullptr},
    {4, {1}, 1, nullptr, 6549, nullptr},
    {5, {0x0A, 0, 0, 0}, 4, "SET ROWCOUNT 10", 0, "SET ROWCOUNT 0"},
    {6, {1}, 1, nullptr, 6549, nullptr},
    {7, {3}, 1, "SET DATEFORMAT YMD", 0, "SET DATEFORMAT MDY"},
    {8, {3}, 1, "SET TRANSACTION ISOLATION LEVEL 3", 0, "SET TRANSACTION ISOLATION LEVEL 1"},
    {9, {1}, 1, nullptr, 6549, nullptr},
    {10, {1}, 1, nullptr, 6549, nullptr},
    {11, {1}, 1, nullptr, 6549, nullptr},
    {12, {1}, 1, nullptr, 6549, nullptr},
    {13, {1}, 1, "SET SHOWPLAN ON", 0, "SET SHOWPLAN OFF"},
    {14, {0}, 1, "SET NOEXEC OFF", 0, "SET NOEXEC OFF"},
    {15, {1}, 1, "SET ARITHIGNORE ON", 0, "SET ARITHIGNORE OFF"},
    {16, {0}, 1, "SET ANSI_BLANKS OFF", 0, "SET ANSI_BLANKS ON"},
    {17, {2}, 1, "SET ARITHABORT ON", 0, "SET ARITHABORT ON"},
    {18, {1}, 1, "SET PARSEONLY ON", 0, "SET PARSEONLY OFF"},
    {19, {1}, 1, nullptr, 6549, nullptr},
    {20, {1}, 1, nullptr, 6549, nullptr},
    {21, {0}, 1, "SET NOCOUNT OFF", 0, "SET NOCOUNT ON"},
    {22, {1}, 1, nullptr, 6549, nullptr},
    {23, {1}, 1, nullptr, 6549, nullptr},
    {24, {1}, 1, nullptr, 6549, nullptr},
    {25, {1}, 1, "SET CHAINED ON", 0, "SET CHAINED OFF"},
    {26, {1}, 1, "SET CLOSE ON ENDTRAN ON", 0, "SET CLOSE ON ENDTRAN OFF"},
    {27, {1}, 1, "SET FIPSFLAGGER ON", 0, "SET FIPSFLAGGER OFF"},
    {28, {1}, 1, nullptr, 6549, nullptr},
    {29, {'t', '1'}, 2, "SET IDENTITY_INSERT \"t1\" ON", 0, "SET IDENTITY_INSERT \"t1\" OFF"},
    {30, {1}, 1, nullptr, 6549, nullptr},
    {31, {1}, 1, nullptr, 6549, nullptr},
    {32, {'o', '.', 't'}, 3, "SET IDENTITY_INSERT \"o\".\"t\" OFF", 0, "SET IDENTITY_INSERT \"o\".\"t\" OFF"},
    {33, {1}, 1, nullptr, 6549, nullptr},
    {34, {0}, 1, "SET ANSINULL OFF", 0, "SET ANSINULL ON"},
    {35, {1}, 1, "SET QUOTED_IDENTIFIER ON", 0, "SET QUOTED_IDENTIFIER ON"},
    {36, {0}, 1, "SET ANSI_PERMISSIONS OFF", 0, "SET ANSI_PERMISSIONS ON"},
    {37, {1}, 1, "SET STRING_RTRUNCATION ON", 0, "SET STRING_RTRUNCATION OFF"},
};

TEST(TdsOptions, SetAndResetTextsOfEveryRow) {
    // Ties the table to the implementation's row count, so an option added there without a case
    // here stops the test at once.
    ASSERT_EQ(size_t(TDS_OPTION_ROWS), sizeof kRows / sizeof kRows[0]);
    for (const SetCase &c : kRows) {
        SCOPED_TRACE(c.option);
        // Must be an ASSERT, since the next line dereferences the row.
        ASSERT_NE(nullptr, tds_option_row(c.option));
        EXPECT_EQ(c.option, tds_option_row(c.option)->option);
        std::string text;
        // The false flag means a little-endian client: for option 2 the bytes 00 10 00 00 read as
        // 0x1000, giving 4096.
        uint32_t r = tds_option_set_text(TDS_OPTION_SET, c.option, c.argument, c.length, false, &text);
        if (c.set_text != nullptr) {
            EXPECT_EQ(0u, r);
            EXPECT_EQ(c.set_text, text);
        } else {
            EXPECT_EQ(c.set_refusal, r);
        }
        // Some rows expect the same text for both commands, such as option 14 with SET NOEXEC OFF
        // twice. Without the clear, a reset that wrote nothing would still pass on the set's
        // leftover.
        text.clear();
        // A reset carries its argument too (the table name of IDENTITY_INSERT).
        r = tds_option_set_text(TDS_OPTION_DEFAULT, c.option, c.argument, c.length, false, &text);
        if (c.reset_text != nullptr) {
            EXPECT_EQ(0u, r);
            EXPECT_EQ(c.reset_text, text);
        } else {
            // One code serves all refused resets, which is why SetCase has no field for it.
            EXPECT_EQ(6549u, r);
        }
    }
    // 38 is the first number past the last row, 37.
    EXPECT_EQ(nullptr, tds_option_row(38));
}

// The text is not cleared between calls here, so the exact comparisons also require each
// successful call to replace the old content, not append to it.
TEST(TdsOptions, ArgumentsAndRefusals) {
    std::string text;
    // DATEFIRST: argument 7 gives 1, argument 1 gives 2.
    uint8_t a = 1;
    ASSERT_EQ(0u, tds_option_set_text(1, 1, &a, 1, false, &text));
    EXPECT_EQ("SET DATEFIRST 2", text);
    // Date orders 1-6, and blanks for anything else.
    const char *orders[] = {"   ", "MDY", "DMY", "YMD", "YDM", "MYD", "DYM", "   "};
    // 0 and 7 lie just outside the valid range; they still return 0 and yield three blanks, not a
    // refusal.
    for (uint8_t v = 0; v <= 7; ++v) {
        ASSERT_EQ(0u, tds_option_set_text(1, 7, &v, 1, false, &text));
        EXPECT_EQ(std::string("SET DATEFORMAT ") + orders[v], text);
    }
    // Isolation: 1 and 3 as given, anything else 0.
    for (uint8_t v : {0, 1, 2, 3, 4}) {
        ASSERT_EQ(0u, tds_option_set_text(1, 8, &v, 1, false, &text));
        EXPECT_EQ(std::string("SET TRANSACTION ISOLATION LEVEL ") + (v == 1 ? "1" : v == 3 ? "3" : "0"), text);
    }
    // The 4-byte number in the client's byte order.
    uint8_t n[4] = {0, 0, 0x01, 0x00};
    // With the flag true the bytes 00 00 01 00 give 256; read little-endian they would give 65536.
    ASSERT_EQ(0u, tds_option_set_text(1, 2, n, 4, true, &text));
    EXPECT_EQ("SET TEXTSIZE 256", text);
    // A set without its argument, and commands other than set and reset.
    EXPECT_EQ(6551u, tds_option_set_text(1, 13, nullptr, 0, false, &text));
    // Option 13 with argument 1 is accepted as a set in kRows, so the command number alone causes
    // this refusal.
    EXPECT_EQ(6550u, tds_option_set_text(4, 13, &a, 1, false, &text));
    EXPECT_EQ(6550u, tds_option_set_text(9, 13, &a, 1, false, &text));
    EXPECT_EQ(6549u, tds_option_set_text(1, 38, &a, 1, false, &text));
    // A table name cannot end the statement early or add one.
    const char *evil = "t\" ON; DROP TABLE x --";
    ASSERT_EQ(
        0u, tds_option_set_text(1, 29, reinterpret_cast<const uint8_t *>(evil), uint32_t(strlen(evil)), false, &text));
    // The quote inside the name is doubled, so the identifier closes only at the quote before the
    // final ON.
    EXPECT_EQ("SET IDENTITY_INSERT \"t\"\" ON; DROP TABLE x --\" ON", text);
}

TEST(TdsOptions, InquiriesFromCurrentTexts) {
    // An empty current text stands for the option's default and agrees with the reset text in
    // kRows: option 2 answers 32768, option 8 answers 1. Inquiry is not always the inverse of set:
    // isolation "2" answers 1, though setting 2 gives level 0.
    struct Case {
        uint32_t option;
        const char *current;
        uint32_t refusal;
        uint32_t number;
        const char *text;
    } cases[] = {
        {25, "Off", 0, 0, nullptr},   {25, "On", 0, 1, nullptr},         {25, "", 0, 0, nullptr},
        {16, "", 0, 1, nullptr},      {2, "", 0, 32768, nullptr},        {5, "", 0, 0, nullptr},
        {1, "1", 0, 7, nullptr},      {1, "3", 0, 2, nullptr},           {1, "9", 6553, 0, nullptr},
        {7, "MDY", 0, 1, nullptr},    {7, "YMD", 0, 3, nullptr},         {7, "DMY", 0, 2, nullptr},
        {7, "XYZ", 6553, 0, nullptr}, {8, "0", 0, 0, nullptr},           {8, "2", 0, 1, nullptr},
        {8, "3", 0, 3, nullptr},      {8, "Snapshot", 6552, 0, nullptr}, {8, "", 0, 1, nullptr},
        {29, "", 0, 0, "OFF"},        {3, "", 6549, 0, nullptr},         {40, "", 6549, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.option) + " " + c.current);
        // No case expects 12345, so an inquiry that succeeds without writing the number fails,
        // even where 0 is expected.
        uint32_t number = 12345;
        std::string text;
        uint32_t r = tds_option_inquiry(c.option, c.current, &number, &text);
        EXPECT_EQ(c.refusal, r);
        // After a refusal neither output is checked.
        if (r != 0) continue;
        // A non-null text marks an option answered by text, here only 29; its number is then not
        // compared.
        if (c.text)
            EXPECT_EQ(c.text, text);
        else
            EXPECT_EQ(c.number, number);
    }
}

}  // namespace
