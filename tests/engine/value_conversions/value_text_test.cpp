// The text form of values of every class: numbers, quoted and cut strings,
// hexadecimal and bit strings with their cut marks, dates and times by the
// print pictures and name tables, NULL for every domain, and the buffer form
// cut to fit.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "engine/values/compare_convert.h"
#include "engine/values/datetime.h"
#include "engine/values/datetime_text.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_text.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "utils/streams/bit_runs.h"
#include "utils/streams/ut_stream.h"

namespace {

using value_test::fresh;
using value_test::inline_value;

// Renders values through val_write_text into a stack buffer and compares the characters written,
// taking the length from the stream, so no terminator is needed. A limit cuts strings, binary and
// bit strings, each in its own unit, and an options struct replaces the default date and time
// pictures. The last check uses val_format_text, which writes to a plain buffer and cuts to its
// size.
std::string text(const a_value &v, size_t limit = 0, const a_value_print_options *o = nullptr) {
    char area[512];
    UTBufOStream out(area, sizeof area);
    val_write_text(v, &out, limit, o);
    return std::string(area, out.Length());
}

TEST(ValueText, EveryClass) {
    for (int d = 0; d < val_domain_count(); d++) {
        // A fresh value is NULL, so setting only the domain is enough to try each one.
        a_value n = fresh();
        n.domain = uint8_t(d);
        EXPECT_EQ(text(n), "NULL") << d;
    }
    EXPECT_EQ(text(inline_value(3, uint32_t(-7))), "-7");
    EXPECT_EQ(text(inline_value(6, 4000000000u)), "4000000000");
    // The second word is the high half; its top bit alone is the lowest bigint, and the unsigned
    // class below reads its words without a sign.
    EXPECT_EQ(text(inline_value(7, 0, 0x80000000u)), "-9223372036854775808");
    EXPECT_EQ(text(inline_value(8, 0xFFFFFFFFu, 0xFFFFFFFFu)), "18446744073709551615");
    a_value num = fresh();
    ASSERT_TRUE(val_set_int64(num, 9, -1234567, nullptr));
    EXPECT_EQ(text(num), "-1234567");
    val_release(num);
    a_value dbl = fresh();
    ASSERT_TRUE(val_set_real(dbl, 12, 2.5));
    EXPECT_EQ(text(dbl), "2.5");
    a_value s = fresh();
    ASSERT_TRUE(val_set_cstring(s, nullptr, "it's", 15));
    EXPECT_EQ(text(s), "'it''s'");
    // The limit counts characters of the content, not the quotes, and a cut string carries no
    // mark.
    EXPECT_EQ(text(s, 2), "'it'");
    val_release(s);
    a_value b = fresh();
    const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
    ASSERT_TRUE(val_set_string_bytes(b, nullptr, bytes, 3, 21));
    EXPECT_EQ(text(b), "0x00ABFF");
    // Here the limit counts bytes, so 2 keeps four hex digits, and the dots show that something
    // was cut.
    EXPECT_EQ(text(b, 2), "0x00AB...");
    val_release(b);
    // Eleven bits 1010 0000 111.
    uint8_t area[32];
    UTBufOStream out(area, sizeof area);
    const uint32_t bits = 11;
    // The stored form is a 4-byte bit count followed by the runs, so the count has to be written
    // first.
    out.Write(&bits, 4);
    BitRunWriter w(&out);
    // 0xA0 and the top three bits of 0xE0 give the eleven bits, read from the highest bit of the
    // first byte. Copying through memcpy keeps this byte order in memory on either endianness.
    const uint8_t word[4] = {0xA0, 0xE0, 0, 0};
    uint32_t stored;
    memcpy(&stored, word, 4);
    w.PutWord(stored);
    // Flushed before out.Length() is read, so that the length covers what the writer puts out at
    // this point.
    w.Flush();
    a_value bs = fresh();
    ASSERT_TRUE(val_set_bytes(bs, 31, nullptr, area, out.Length()));
    EXPECT_EQ(text(bs), "B'10100000111'");
    // The limit counts bits here, and the dots follow the closing quote.
    EXPECT_EQ(text(bs, 4), "B'1010'...");
    val_release(bs);

    const uint32_t day = dt_minutes_from_date(3, 7, 2005);
    EXPECT_EQ(text(inline_value(26, day)), "2005-03-07");
    // The first word holds the date plus 545 minutes, which is 09:05; the second is 4 seconds and
    // 123456 microseconds.
    EXPECT_EQ(text(inline_value(27, day + 9 * 60 + 5, 4123456)), "2005-03-07 09:05:04.123456");
    EXPECT_EQ(text(inline_value(25, 13 * 60 + 5, 0)), "13:05:00.000000");
    // The pictures are for time, date and timestamp, in that order. With AA in the picture, hour
    // 13 prints as 01 with PM.
    const a_value_print_options o = {"hh:nnAA", "Mmm dd, yyyy", "dd/mm/yyyy hh:nn"};
    EXPECT_EQ(text(inline_value(25, 13 * 60 + 5, 0), 0, &o), "01:05PM");
    EXPECT_EQ(text(inline_value(26, day), 0, &o), "Mar 07, 2005");
    // Names come from the options' table when they name one.
    a_date_name_table names = *dt_english_names();
    // Months count from 0 at the short-month base, so + 2 is March. The table is a copy, which
    // leaves the shared English names unchanged.
    names.names[DT_NAME_SHORT_MONTH + 2] = "Mrz";
    a_value_print_options local = o;
    local.names = &names;
    EXPECT_EQ(text(inline_value(26, day), 0, &local), "Mrz 07, 2005");
    EXPECT_EQ(text(inline_value(29, 5, 1)), "");
    EXPECT_EQ(text(inline_value(30, 5)), "");

    char small[6];
    // Six bytes hold five digits and the terminator. The result is the length written, 5, not the
    // 7 the full number needs.
    EXPECT_EQ(val_format_text(inline_value(5, 1234567), small, sizeof small, nullptr), 5u);
    EXPECT_STREQ(small, "12345");
}

}  // namespace
