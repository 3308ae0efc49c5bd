// The file header record against raw byte offsets, the fill text, and the
// probe's answers for a table of header images (short, foreign, unfinished,
// backup-marked, the format classes).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/store/db_page.h"
#include "engine/store/file_header.h"

namespace {

// Fields written through the record land at the stored offsets.
TEST(FileHeader, RecordFieldsLandAtTheirOffsets) {
    std::vector<uint8_t> page(4096, 0);
    auto *h = reinterpret_cast<DbFileHeader *>(page.data());
    h->signature = HDR_SIGNATURE;
    h->format_version = HDR_FORMAT_VERSION;
    h->page_size_exponent = 12;
    h->log_offset_low = 0x11223344;
    h->stamp = 0x55667789;
    // The two bits must add up to the 0x480 read back at offset 154. 0x400 is the capabilities
    // bit, so the page count bit supplies 0x80.
    h->state = HDR_STATE_PAGE_COUNT_VALID | HDR_STATE_CAPABILITIES;
    h->log_offset = 0x0102030405060708ull;
    h->page_count = 77;
    h->capabilities[1] = HDR_CAP1_REQUIRED | HDR_CAP1_CHECKSUMS;
    h->encryption_algorithm = 2;
    h->encryption_kind = HDR_ENCRYPT_DATABASE;
    h->crypto_provider = 0x13;
    h->setting_g = ~0ull;
    std::memcpy(h->marker_front, kHdrMarkerFront, 8);
    std::memcpy(h->marker_back, kHdrMarkerBack, 8);
    const uint8_t *p = page.data();
    EXPECT_EQ(page_get32(p, 20), 0xDA7ABA5Eu);
    EXPECT_EQ(page_get16(p, 24), 201u);
    EXPECT_EQ(page_get16(p, 26), 12u);
    // Offset 38 is not a multiple of four, so the record cannot have natural alignment padding.
    // With such padding this field would move to 40 and everything behind it would shift.
    EXPECT_EQ(page_get32(p, 38), 0x11223344u);
    EXPECT_EQ(page_get32(p, 42), 0x55667789u);
    EXPECT_EQ(page_get32(p, 154), 0x480u);
    EXPECT_EQ(page_get64(p, 184), 0x0102030405060708ull);
    EXPECT_EQ(page_get32(p, 200), 77u);
    EXPECT_EQ(page_get32(p, 224), 0x10002u);
    EXPECT_EQ(p[236], 2);
    EXPECT_EQ(p[238], 1);
    EXPECT_EQ(p[239], 0x13);
    EXPECT_EQ(page_get64(p, 336), ~0ull);
    const uint8_t front[8] = {0xDA, 0x7A, 0xBA, 0x5E, 0x00, 0x45, 0x4D, 0x3D};
    EXPECT_EQ(memcmp(p + 556, front, 8), 0);
    // The back marker is the front marker reversed: byte 692 is 0x3D and byte 699 is 0xDA. It ends
    // at 700, the shortest length the probe accepts.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p[692 + i], front[7 - i]);
}

TEST(FileHeader, FillPatternRepeatsFromItsFirstByte) {
    std::vector<uint8_t> page(1000, 0);
    hdr_fill_pattern(page.data(), 700, 1000);
    for (int i = 0; i < 700; ++i) ASSERT_EQ(page[i], 0);
    // The pattern has a period of 43 bytes. The last pair compared is 956 and 999, the final byte
    // of the buffer.
    for (int i = 700; i + 43 < 1000; ++i) ASSERT_EQ(page[i], page[i + 43]) << i;
    std::vector<uint8_t> other(100, 0);
    // The end is exclusive, so bytes 0 to 42 are filled and byte 43 stays zero. Starting at 0
    // instead of 700 must give the same bytes, since the pattern does not depend on the position
    // in the page.
    hdr_fill_pattern(other.data(), 0, 43);
    EXPECT_EQ(memcmp(other.data(), page.data() + 700, 43), 0);
    EXPECT_EQ(other[43], 0);
}

struct ProbeCase {
    const char *name;
    uint32_t length, first_word, signature, state, cap0, cap1;
    bool answer;
    uint32_t format_class;
};

TEST(FileHeader, ProbeTable) {
    // In these rows 0x3F in the first capability word gives class 0, 0x40 gives class 1,
    // 0x80000000 gives class 2, and the required bit in the second word gives class 3. The
    // unfinished row has no signature at all, so its first word alone must identify it.
    const ProbeCase cases[] = {
        {"empty", 0, 0, HDR_SIGNATURE, 0, 0, 0, false, 0},
        {"three bytes", 3, 0, HDR_SIGNATURE, 0, 0, 0, false, 0},
        {"shorter than the header", 699, 0, HDR_SIGNATURE, 0, 0, 0, false, 0},
        {"foreign file", 1024, 0, 0x12345678, 0, 0, 0, false, 0},
        {"finished", 1024, 0, HDR_SIGNATURE, 0, 0, HDR_CAP1_REQUIRED, true, 3},
        {"being created", 1024, 0, HDR_SIGNATURE_CREATING, 0, 0x80000000u, 0, true, 2},
        {"unfinished page word", 1024, HDR_UNFINISHED_PAGE_WORD, 0, 0, 0x40, 0, true, 1},
        {"class 0", 1024, 0, HDR_SIGNATURE, 0, 0x3F, 0, true, 0},
        {"backup marked", 1024, 0, HDR_SIGNATURE, HDR_STATE_BACKUP_MARK, 0, 0, false, 0},
    };
    for (const ProbeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is 1024 bytes in every row and only the length passed on varies. The short
        // rows therefore hold a good signature, and just their length can refuse them.
        std::vector<uint8_t> buf(1024, 0);
        page_put32(buf.data(), 0, c.first_word);
        page_put32(buf.data(), 20, c.signature);
        page_put16(buf.data(), 26, 13);
        page_put32(buf.data(), 154, c.state | HDR_STATE_CAPABILITIES);
        page_put32(buf.data(), 220, c.cap0);
        page_put32(buf.data(), 224, c.cap1);
        uint32_t exp = 99, mark = 99, cls = 99;
        uint8_t caps[16] = {};
        EXPECT_EQ(hdr_probe(buf.data(), c.length, &exp, &mark, &cls, caps), c.answer);
        // The expected answer cannot stand in for this test: the backup-marked row answers false
        // and still fills its outputs.
        const bool header = c.length >= 700 && c.signature != 0x12345678;
        if (!header) {
            EXPECT_EQ(exp, 99u) << "nothing read from a non-header";
            continue;
        }
        EXPECT_EQ(exp, 13u);
        EXPECT_EQ(mark, (c.state & HDR_STATE_BACKUP_MARK) ? 1u : 0u);
        EXPECT_EQ(cls, c.format_class);
        EXPECT_EQ(memcmp(caps, buf.data() + 220, 16), 0);
    }
    // Null outputs are allowed; no capability copy without state 0x400.
    std::vector<uint8_t> buf(700, 0);
    // 700 bytes is the smallest accepted length; 699 is refused in the table.
    page_put32(buf.data(), 20, HDR_SIGNATURE);
    page_put32(buf.data(), 220, 0xAAAAAAAA);
    uint8_t caps[16] = {};
    EXPECT_TRUE(hdr_probe(buf.data(), 700, nullptr, nullptr, nullptr, caps));
    EXPECT_EQ(caps[0], 0);
    EXPECT_FALSE(hdr_probe(nullptr, 700, nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
