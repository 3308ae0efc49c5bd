// Page numbers, header fields, header lengths and the page checks, with the
// fatal reports checked in forked children (death tests).
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "engine/store/db_page.h"

namespace {

// Formats page images in memory and runs the page helpers and checks on them, with no file or
// cache involved. A test lays out an image with page_format, writes single header fields over it
// and passes it to a check, which either answers true or false or ends the process with a numbered
// report. The reports are provoked in a child process, so the image stays as it was and can be
// used again afterwards.
constexpr uint32_t kPage = 4096;

TEST(PageNumber, SplitAndJoin) {
    struct {
        uint32_t dbspace, index;
        a_page_number number;
    } cases[] = {
        {15, 0x0FFFFFFF, 0xFFFFFFFFu}, {13, 0, 0xD0000000u}, {0, 0, 0}, {0, 10, 10}, {1, 5, 0x10000005u},
    };
    // A page number has the dbspace in its top 4 bits and the index in the lower 28, so dbspace 1
    // and index 5 join to 0x10000005. In the page they are stored apart, a 32-bit index at byte 0
    // and a 16-bit dbspace at byte 4.
    for (auto &c : cases) {
        EXPECT_EQ(page_number_make(c.dbspace, c.index), c.number);
        EXPECT_EQ(page_number_index(c.number), c.index);
        EXPECT_EQ(page_number_dbspace(c.number), c.dbspace);
        std::vector<uint8_t> image(kPage, 0xAA);
        page_format(image.data(), kPage, c.number, PAGE_USAGE_NEW, true);
        EXPECT_EQ(page_stored_number(image.data()), c.number);
        EXPECT_EQ(page_get32(image.data(), 0) >> 28, 0u);  // top bits of the index field stay 0
        EXPECT_EQ(page_get16(image.data(), 4), c.dbspace);
    }
}

TEST(PageHeader, FormatClearsBodyUpToTrailer) {
    // Filled with 0xAA so that a byte page_format leaves alone can be told from one it sets to
    // zero.
    std::vector<uint8_t> image(kPage, 0xAA);
    page_format(image.data(), kPage, 0x20000007u, PAGE_USAGE_INDEX, true);
    EXPECT_EQ(page_flags(image.data()), PAGE_FLAG_FORMATTED);
    EXPECT_EQ(page_usage(image.data()), PAGE_USAGE_INDEX);
    EXPECT_EQ(page_get64(image.data(), PAGE_OFF_MOD_COUNTER), 0u);
    for (uint32_t i = 20; i < 48; ++i)  // usage-specific header bytes are the caller's
        ASSERT_EQ(image[i], 0xAA) << i;
    // The body of an index page starts at 48, its header length, and ends before the 4-byte
    // trailer at 4092.
    for (uint32_t i = 48; i < kPage - 4; ++i) ASSERT_EQ(image[i], 0) << i;
    for (uint32_t i = kPage - 4; i < kPage; ++i) ASSERT_EQ(image[i], 0xAA) << "trailer is not body";
}

TEST(PageHeader, HeaderLengths) {
    struct {
        uint8_t usage;
        uint32_t length;
    } cases[] = {{1, 20},  {2, 24},  {3, 700}, {4, 28},  {5, 48},  {6, 248}, {7, 36},    {9, 20},
                 {10, 24}, {11, 28}, {12, 32}, {13, 32}, {14, 28}, {15, 72}, {16, 1944}, {17, 24},
                 {18, 21}, {19, 32}, {20, 24}, {21, 24}, {0, 20},  {22, 20}, {255, 20}};
    // Usages outside the known range, here 0, 22 and 255, get 20, the length of the header part
    // common to all pages.
    for (auto &c : cases) EXPECT_EQ(page_header_length(c.usage), c.length) << int(c.usage);
    EXPECT_EQ(page_usable_bytes(kPage, PAGE_USAGE_NEW), kPage - 24);
}

TEST(PageCounter, DecodeAndStamp) {
    // An upper half of all ones counts as no upper half and is dropped, leaving 5. One bit less,
    // 0xFFFFFFFE, and the value is taken as it stands.
    EXPECT_EQ(page_decoded_counter(0xFFFFFFFF00000005ull), 5u);
    EXPECT_EQ(page_decoded_counter(0xFFFFFFFE00000005ull), 0xFFFFFFFE00000005ull);
    EXPECT_EQ(page_decoded_counter(7), 7u);
    std::vector<uint8_t> image(kPage, 0);
    page_put64(image.data(), PAGE_OFF_MOD_COUNTER, 0xFFFFFFFF00000005ull);
    page_fix_counter_after_read(image.data());
    EXPECT_EQ(page_get64(image.data(), PAGE_OFF_MOD_COUNTER), 5u);
    // A stamp may repeat the stored counter but not go below it. The next one, 0x100000002, has a
    // low half of 2, less than 5, so it passes only if all 64 bits are compared.
    EXPECT_TRUE(page_stamp_counter(image.data(), 5));
    EXPECT_TRUE(page_stamp_counter(image.data(), 0x100000002ull));
    EXPECT_EQ(page_get64(image.data(), PAGE_OFF_MOD_COUNTER), 0x100000002ull);
    EXPECT_DEATH(page_stamp_counter(image.data(), 3), "201502");
}

// Makes a table page with the free offset at byte 20 and the row count at 22. Row offsets, two
// bytes each from byte 28, are left zero for the caller to set after this call, since formatting
// clears the body.
std::vector<uint8_t> table_page(uint16_t free_offset, uint16_t rows) {
    std::vector<uint8_t> image(kPage, 0);
    page_format(image.data(), kPage, 42, PAGE_USAGE_TABLE, true);
    page_put16(image.data(), 20, free_offset);
    page_put16(image.data(), 22, rows);
    return image;
}

// The free offset counts from the end of the 28-byte header and includes the row array. Its limit
// is 4096 - 28 - 4 = 4064, and 500 rows need 1000 bytes, so 501 no longer fit below a free offset
// of 1000.
TEST(TablePageCheck, HeaderBounds) {
    struct {
        uint16_t free_offset, rows;
        bool ok;
    } cases[] = {
        {kPage - 32, 0, true}, {kPage - 31, 0, false}, {1000, 500, true}, {1000, 501, false}, {0, 0, true},
    };
    for (auto &c : cases) {
        auto image = table_page(c.free_offset, c.rows);
        // Every row gets a valid offset, so that only the header bounds decide the result.
        for (uint32_t r = 0; r < c.rows; ++r) page_put16(image.data(), 28 + 2 * r, 100);
        // Both flags: failures are answered, never reported.
        EXPECT_EQ(page_check_table(image.data(), kPage, true, true), c.ok) << c.free_offset << "/" << c.rows;
        if (c.ok) {
            EXPECT_TRUE(page_check_table(image.data(), kPage, false, false));
            EXPECT_TRUE(page_check_table(image.data(), kPage, true, false));
        }
    }
    auto bad = table_page(kPage - 31, 0);
    // The header is checked whether or not rows are, so both calls end in the same report.
    EXPECT_DEATH(page_check_table(bad.data(), kPage, false, false), "201417");
    EXPECT_DEATH(page_check_table(bad.data(), kPage, true, false), "201417");
}

TEST(TablePageCheck, RowOffsets) {
    auto image = table_page(1000, 3);
    page_put16(image.data(), 28, 100);
    // The middle of three rows is the one on the limit: 4075 passes and 4076 fails, so a check of
    // the first or last row alone would miss it.
    page_put16(image.data(), 30, kPage - 21);
    page_put16(image.data(), 32, 200);
    EXPECT_TRUE(page_check_table(image.data(), kPage, true, false));
    page_put16(image.data(), 30, kPage - 20);
    EXPECT_FALSE(page_check_table(image.data(), kPage, true, true));
    EXPECT_TRUE(page_check_table(image.data(), kPage, false, false)) << "rows are not checked before a write";
    EXPECT_DEATH(page_check_table(image.data(), kPage, true, false), "201418");
}

TEST(TablePageCheck, HugeCountInQuietModeStaysInsideThePage) {
    // A damaged header with both flags set still checks rows; the row array
    // must not be read past the page end.
    std::vector<uint8_t> image(kPage, 0xEE);
    page_format(image.data(), kPage, 42, PAGE_USAGE_TABLE, true);
    page_put16(image.data(), 20, 0xFFFF);
    // 65535 entries of two bytes from byte 28 would end at byte 131098, far beyond the 4096-byte
    // image.
    page_put16(image.data(), 22, 0xFFFF);
    EXPECT_FALSE(page_check_table(image.data(), kPage, true, true));
}

TEST(TablePageCheck, OtherUsagesPass) {
    for (uint8_t usage : {1, 2, 3, 5, 6, 17, 21}) {
        // With usage 5, for example, bytes 20 to 23 keep the 0xFF fill. As a table header that
        // would break the bounds, so passing shows that the usage is tested first.
        std::vector<uint8_t> image(kPage, 0xFF);
        page_format(image.data(), kPage, 1, usage, false);
        EXPECT_TRUE(page_check_table(image.data(), kPage, false, false));
        EXPECT_TRUE(page_check_table(image.data(), kPage, true, false));
    }
}

TEST(RollbackPageCheck, UsageAndTable) {
    std::vector<uint8_t> image(kPage, 0);
    page_format(image.data(), kPage, 77, PAGE_USAGE_INDEX, true);
    // An index page passes without a look at its table number; a table page must carry the number
    // asked for, and a heap page is refused outright.
    EXPECT_TRUE(page_check_rollback(image.data(), 9));
    page_format(image.data(), kPage, 77, PAGE_USAGE_TABLE, true);
    page_put32(image.data(), 24, 9);
    EXPECT_TRUE(page_check_rollback(image.data(), 9));
    EXPECT_DEATH(page_check_rollback(image.data(), 8), "201118");
    page_format(image.data(), kPage, 77, PAGE_USAGE_HEAP, true);
    EXPECT_DEATH(page_check_rollback(image.data(), 9), "usage = 6");
}

struct DumpRecord {
    int calls = 0;
    a_page_number requested = 0;
    uint8_t *fix = nullptr;  // when set, the dump "repairs" the image
};

void record_dump(void *context, const void *, uint32_t, a_page_number requested) {
    auto *r = static_cast<DumpRecord *>(context);
    ++r->calls;
    r->requested = requested;
    // The image arrives as const and is ignored here, so a repair goes through fix, which the test
    // points at the same buffer.
    if (r->fix) page_set_number(r->fix, requested);
}

TEST(PageNumberCheck, MatchDumpAndReport) {
    std::vector<uint8_t> image(kPage, 0);
    page_format(image.data(), kPage, 0x10000020u, PAGE_USAGE_NEW, true);
    DumpRecord rec;
    EXPECT_TRUE(page_check_number(image.data(), kPage, 0x10000020u, false, record_dump, &rec));
    EXPECT_EQ(rec.calls, 0);
    // The number is read again after the dump.
    rec.fix = image.data();
    // The image still says 0x10000020. The callback writes the requested number into it, and the
    // check succeeds only because it reads the number anew after the dump.
    EXPECT_TRUE(page_check_number(image.data(), kPage, 0x10000021u, false, record_dump, &rec));
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.requested, 0x10000021u);
    // Without a callback a mismatch goes straight to the report, and the flag picks which of the
    // two numbers is reported.
    EXPECT_DEATH(page_check_number(image.data(), kPage, 5, false, nullptr, nullptr), "201100");
    EXPECT_DEATH(page_check_number(image.data(), kPage, 5, true, nullptr, nullptr), "201114");
}

}  // namespace
