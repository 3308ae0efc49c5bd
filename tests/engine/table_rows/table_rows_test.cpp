// Table pages, row segments and row bodies: the page bytes and segment
// bytes of a table of rows, the space bookkeeping of a page, a round trip of
// many random rows wider than a page through the row writer and RowPtr, and
// bad row ids failing only the request.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/table/row_access.h"
#include "engine/table/row_writer.h"
#include "tests/support/memory_table_pages.h"
#include "utils/messages/err_assertion.h"

namespace {

// Builds small in-memory tables of 2048-byte pages and compares what the page, segment and row
// code leaves in them with hand-written bytes or with the values put in. Rows are described as
// lists of column cells; store_row plans and writes such a list as segments, and expect_row walks
// the segments again in the same column order, so one list serves as both input and expected
// result. The page tests work below that level, on slots, free space and header fields directly.
// The last tests overwrite parts of a stored page and check that opening or reading then answers
// false. The count of held pages is the shared state, and it must be back at 0 once a row is
// written or read.
constexpr uint32_t kPage = 2048;

// One column value of a test row.
struct a_cell {
    enum Kind { FIXED, DECIMAL, VARIABLE } kind;
    bool nullable;
    bool present;
    std::vector<uint8_t> bytes;      // fixed bytes, packed decimal, or in-row bytes
    std::vector<uint8_t> reference;  // variable only: none, 13 or 17 bytes
    // Size of the value inside a segment, without the segment's own header. A variable value adds
    // its length header, which is 1 or 3 bytes: 5 bytes with a 13-byte reference take 1 + 5 + 13 =
    // 19. The planning pass relies on this number, and write_variable must return the same one.
    uint32_t stored() const {
        if (kind != VARIABLE) return uint32_t(bytes.size());
        return row_variable_header_size(uint32_t(bytes.size()), !reference.empty()) + uint32_t(bytes.size()) +
               uint32_t(reference.size());
    }
};

// Gives the number of bits in the row's null bitmap. Only nullable columns have a bit, so writer
// and reader must both be given this count and not the column count.
uint32_t nullable_count(const std::vector<a_cell> &row) {
    uint32_t n = 0;
    for (const a_cell &c : row) n += c.nullable;
    return n;
}

// Writes a row in two passes over the same cells: the first only adds up sizes, so that the first
// segment can be inserted at its final length, and the second copies the values. Both passes must
// see the present cells in the same order. Only the first segment is inserted here; when the
// values need more, the writer adds the rest. Checks are EXPECT because the function returns a
// value, which gtest's ASSERT macros do not allow.
a_row_id store_row(MemoryTablePages &pages, const std::vector<a_cell> &row) {
    RowPtr ptr(nullptr, &pages);
    a_row_writer w(nullptr, &ptr, pages.MaxSegment());
    // Filled while planning and handed to start() for the second pass, so it has to outlive both.
    // 64 bytes hold 512 null bits, far more than the 40 columns of the widest row here.
    uint8_t bits[64];
    w.plan_start(bits, nullable_count(row));
    for (const a_cell &c : row) {
        // A nullable column gets a bit whether or not it has a value, but an absent value adds no
        // size; the writing loop likewise skips absent cells.
        if (c.nullable) w.plan_null_bit(c.present);
        if (c.present) {
            EXPECT_TRUE(w.plan_value(c.stored()));
        }
    }
    w.plan_finish();
    a_row_id rid;
    EXPECT_TRUE(pages.InsertSegment(w.first_header(), false, &rid));
    EXPECT_TRUE(ptr.Open(rid, a_row_cursor::WRITE));
    w.start(bits);
    for (const a_cell &c : row) {
        if (!c.present) continue;
        switch (c.kind) {
        case a_cell::FIXED:
            EXPECT_TRUE(w.write_fixed(c.bytes.data(), uint32_t(c.bytes.size())));
            break;
        case a_cell::DECIMAL:
            // No length is passed, because the first byte of a packed decimal gives it: a first
            // byte of n means n + 2 bytes in all.
            EXPECT_TRUE(w.write_decimal(c.bytes.data()));
            break;
        case a_cell::VARIABLE:
            EXPECT_EQ(w.write_variable(c.bytes.data(), uint32_t(c.bytes.size()), c.reference.data(),
                                       uint32_t(c.reference.size())),
                      c.stored());
            break;
        }
    }
    // Lets go of the page the cursor ended on; callers check right afterwards that no page is
    // held.
    ptr.Release();
    return rid;
}

// Reads the row back by the shapes of expected; every value must match.
void expect_row(MemoryTablePages &pages, const a_row_id &rid, const std::vector<a_cell> &expected) {
    a_row_access access(nullptr, &pages, nullptr, nullable_count(expected));
    ASSERT_TRUE(access.row.Open(rid, a_row_cursor::READ));
    ASSERT_TRUE(access.load_null_bits());
    for (size_t i = 0; i < expected.size(); i++) {
        const a_cell &c = expected[i];
        // next_present takes the next bit of the bitmap, so it may be called only for nullable
        // columns; a call for any other column would shift the answers for all later ones.
        bool present = c.nullable ? access.next_present() : true;
        ASSERT_EQ(present, c.present) << "column " << i;
        if (!present) continue;
        std::vector<uint8_t> got(c.bytes.size());
        if (c.kind == a_cell::VARIABLE) {
            // The size is asked for before the read, while the cursor still stands on the value's
            // length header.
            EXPECT_EQ(access.row.StoredSize(), c.stored()) << "column " << i;
            uint8_t ref[17];
            uint32_t in_row = 0, ref_len = 0;
            std::vector<uint8_t> buffer(ROW_MAX_IN_ROW);
            ASSERT_TRUE(access.row.ReadVariable(buffer.data(), ROW_MAX_IN_ROW, &in_row, ref, &ref_len));
            ASSERT_EQ(in_row, c.bytes.size()) << "column " << i;
            EXPECT_EQ(0, memcmp(buffer.data(), c.bytes.data(), in_row)) << "column " << i;
            ASSERT_EQ(ref_len, c.reference.size()) << "column " << i;
            EXPECT_EQ(0, memcmp(ref, c.reference.data(), ref_len)) << "column " << i;
        } else {
            ASSERT_TRUE(access.row.ReadBytes(got.data(), uint32_t(got.size()))) << "column " << i;
            EXPECT_EQ(got, c.bytes) << "column " << i;
        }
    }
    access.row.Release();
}

// Turns pairs of hex digits into bytes, skipping spaces between pairs. The test i + 1 < size keeps
// an empty text from underflowing and leaves out a lone last character. Empty text gives no bytes,
// which is how variable() expresses a value without a reference.
std::vector<uint8_t> hex(const std::string &text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

a_cell fixed(const std::string &h, bool nullable = false) { return {a_cell::FIXED, nullable, true, hex(h), {}}; }
// The kind does not matter here, since absent cells are skipped before the kind is looked at.
a_cell null_cell() { return {a_cell::FIXED, true, false, {}, {}}; }
a_cell variable(const std::string &bytes, const std::string &ref = "", bool nullable = false) {
    return {a_cell::VARIABLE, nullable, true, std::vector<uint8_t>(bytes.begin(), bytes.end()), hex(ref)};
}
a_cell decimal(const std::string &h) { return {a_cell::DECIMAL, false, true, hex(h), {}}; }

// The first byte decides how long a reference is read back: with bit 0x40 set it is 17 bytes,
// otherwise 13. That is why this one starts with 01 and the next with 41.
const char *kRef13 = "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d";
const char *kRef17 = "41 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11";

// Slot offsets and the data start count from byte 28, where the slot array begins, and segments
// fill the page from its end downwards. An empty page has its data start at 2048 - 32 = 2016, so a
// 12-byte segment lands at 2004 = 0x7d4. Free space is the data start less 2 bytes for each slot:
// 2004 - 2 = 2002.
TEST(TablePage, NewPageAndOneSegment) {
    MemoryTablePages pages(kPage, 0x12345);
    a_row_id rid;
    ASSERT_TRUE(pages.InsertSegment({12, 0, 0, 0}, false, &rid));
    const uint8_t *p = pages.image(rid.page_index);
    // usage, class, hint, data start, slot count, table id, slot 0.
    EXPECT_EQ(hex("04 01 01 00 d4 07 01 00 45 23 01 00 d4 07"), std::vector<uint8_t>(p + 16, p + 30));
    EXPECT_EQ(tpage_free_space(p), kPage - 34 - 12);
    EXPECT_EQ(hex("0c 00 00"), std::vector<uint8_t>(p + 28 + 0x7d4, p + 28 + 0x7d4 + 3));

    uint8_t fresh[kPage] = {};
    tpage_init(fresh, kPage, 7, true, true, true);
    EXPECT_EQ(fresh[16], 4);
    // Byte 17 holds the fullness class together with the extension flag; the class of an empty
    // page is 0, so the flag stands alone.
    EXPECT_EQ(fresh[17], TPAGE_EXTENSION);
    EXPECT_EQ(fresh[6] & 0x04, 0x04);
    EXPECT_EQ(tpage_data_start(fresh), kPage - 32);
    EXPECT_EQ(tpage_free_space(fresh), kPage - 32);
    EXPECT_EQ(tpage_fullness_class(fresh, kPage), 0);
}

// A segment has a 3-byte header and is never stored in fewer than 9 bytes, so 6 data bytes still
// take 9 and 7 take 10. A continued one has a 9-byte header: 100 data bytes take 109.
TEST(TablePage, StoredSizesAndVariableHeaders) {
    struct {
        uint32_t n;
        bool continued;
        uint32_t stored;
    } sizes[] = {{0, false, 9}, {5, false, 9}, {6, false, 9}, {7, false, 10}, {0, true, 9}, {100, true, 109}};
    for (auto &c : sizes) EXPECT_EQ(segment_stored_size(c.n, c.continued), c.stored) << c.n;

    // The short header keeps the length in 7 bits and the reference flag in the top bit. 127 with
    // a reference would give ff, which announces the three-byte form, so that case goes to the
    // long form although 127 without a reference stays 7f. The long form holds the flag and 15
    // length bits, high byte first, unlike the little-endian fields of the page.
    struct {
        uint32_t n;
        bool reference;
        const char *header;
    } headers[] = {{0, false, "00"},         {127, false, "7f"},        {128, false, "ff 00 80"},
                   {256, false, "ff 01 00"}, {5, true, "85"},           {126, true, "fe"},
                   {127, true, "ff 80 7f"},  {32767, true, "ff ff ff"}, {32767, false, "ff 7f ff"}};
    for (auto &c : headers) {
        uint8_t b[3];
        uint32_t n = row_write_variable_header(b, c.n, c.reference);
        EXPECT_EQ(std::vector<uint8_t>(b, b + n), hex(c.header)) << c.n;
    }
    uint8_t with13[1 + 5 + 13] = {0x85};
    EXPECT_EQ(row_variable_stored_size(with13), 19u);
    // The reference starts after the header and the 5 in-row bytes, at index 6; the 0x40 there
    // makes it 17 bytes long, so the total is 1 + 5 + 17 = 23.
    uint8_t with17[1 + 5 + 17] = {0x85, 0, 0, 0, 0, 0, 0x40};
    EXPECT_EQ(row_variable_stored_size(with17), 23u);
    uint8_t plain[3] = {0xFF, 0x01, 0x00};
    EXPECT_EQ(row_variable_stored_size(plain), 259u);
}

// Each data start is written as F + 2 because the page is given one slot, whose 2 bytes come off
// the free space. The values sit on both sides of each limit: 5 x 404 = 2020 reaches 2016 and
// gives class 2, while 5 x 403 = 2015 does not and gives class 3. The percentage is rounded down:
// with F = 404, 1612 of 2016 bytes are used, 79.96, which gives 79.
TEST(TablePage, FullnessClassesAndPercentUsed) {
    // U = 2016; class by F: 0 empty, 1 2F >= U, 2 5F >= U, 3 20F >= U, 4 below.
    struct {
        uint16_t data_start;
        int klass, percent;
    } cases[] = {{2015 + 2, 1, 0}, {1008 + 2, 1, 50}, {1007 + 2, 2, 50}, {404 + 2, 2, 79},
                 {403 + 2, 3, 80}, {101 + 2, 3, 94},  {100 + 2, 4, 95}};
    for (auto &c : cases) {
        uint8_t page[kPage] = {};
        tpage_init(page, kPage, 1, false, false, true);
        tpage_put16(page + TPAGE_OFF_SLOT_COUNT, 1);
        tpage_put16(page + TPAGE_OFF_DATA_START, c.data_start);
        EXPECT_EQ(tpage_fullness_class(page, kPage), c.klass) << c.data_start;
        EXPECT_EQ(tpage_percent_used(page, kPage), c.percent) << c.data_start;
    }
}

// The segments are 10, 11, 12 and 13 bytes long, at offsets 2006, 1995, 1983 and 1970. Removing
// slot 1 moves the two below it up by its 11 bytes, so slot 3 goes to 1981, while slot numbers
// stay as they are because row ids refer to them.
TEST(TablePage, RemovingSegmentsShiftsTheOnesBelowAndTrimsSlots) {
    MemoryTablePages pages(kPage, 1);
    a_row_id r[4];
    for (int i = 0; i < 4; i++) ASSERT_TRUE(pages.InsertSegment({uint16_t(10 + i), 0, 0, 0}, false, &r[i]));
    uint8_t *p = pages.image(r[0].page_index);
    uint16_t off0 = tpage_slot_offset(p, 0), off3 = tpage_slot_offset(p, 3);
    tpage_remove_segment(p, kPage, 1);  // the middle: slots 2 and 3 lay below it
    EXPECT_EQ(tpage_slot_offset(p, 0), off0);
    EXPECT_EQ(tpage_slot_offset(p, 1), 0);
    EXPECT_EQ(tpage_slot_offset(p, 3), off3 + 11);
    EXPECT_EQ(tpage_get16(p + 28 + tpage_slot_offset(p, 3)), 13);
    EXPECT_EQ(tpage_get16(p + TPAGE_OFF_HINT), 1);
    EXPECT_EQ(tpage_next_free_slot(p), 1);  // the hint moves past occupied slots 2, 3
    EXPECT_EQ(tpage_get16(p + TPAGE_OFF_HINT), 4);
    // Looking for a free slot has moved the hint to 4 without anything being put in slot 1, so it
    // is set back to the slot that is still free.
    tpage_put16(p + TPAGE_OFF_HINT, 1);
    tpage_remove_segment(p, kPage, 3);  // the highest: the free slot 1 is not trimmed, 2 stays
    EXPECT_EQ(tpage_slot_count(p), 3);
    tpage_remove_segment(p, kPage, 2);  // now slots 1 and 2 go from the end
    EXPECT_EQ(tpage_slot_count(p), 1);
    EXPECT_EQ(tpage_get16(p + TPAGE_OFF_HINT), 1);
    tpage_remove_segment(p, kPage, 0);
    EXPECT_EQ(tpage_slot_count(p), 0);
    EXPECT_EQ(tpage_get16(p + TPAGE_OFF_HINT), 0);
    EXPECT_EQ(tpage_data_start(p), kPage - 32);
    EXPECT_EQ(tpage_fullness_class(p, kPage), 0);
}

// Rows with their expected first segment bytes (header and body).
TEST(RowFormat, SegmentBytesTable) {
    std::string wide(256, 'w');
    // The first case adds up as 3 header bytes, 1 bitmap byte, 4 for the integer and 1 + 3 for the
    // text, 12 = 0x0c. Bitmap bits mean present and run from the top bit down, so the ninth
    // nullable column is 80 in the second byte. Segments that come to less than 9 bytes are filled
    // up with zeros, and the length field counts the filling.
    struct {
        const char *name;
        std::vector<a_cell> row;
        std::string expected;  // hex of the first segment, up to its stored length
    } cases[] = {
        {"int and nullable string",
         {fixed("07 00 00 00"), variable("abc", "", true)},
         "0c 00 00 80 07 00 00 00 03 61 62 63"},
        {"a NULL only: 9 bytes", {null_cell()}, "09 00 00 00 00 00 00 00 00"},
        {"no nullable columns: no bitmap", {fixed("01"), fixed("02 03")}, "09 00 00 01 02 03 00 00 00"},
        {"nine nullable columns: two bitmap bytes",
         {null_cell(), null_cell(), null_cell(), null_cell(), null_cell(), null_cell(), null_cell(), null_cell(),
          fixed("2a", true)},
         "09 00 00 00 80 2a 00 00 00"},
        {"packed decimal n + 2 bytes", {decimal("02 c1 12 34")}, "09 00 00 02 c1 12 34 00 00"},
        {"in-row prefix and 13-byte reference",
         {variable("hello", kRef13)},
         "16 00 00 85 68 65 6c 6c 6f 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d"},
        {"17-byte reference", {variable("", kRef17)}, "15 00 00 80 41 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11"},
        {"256 in-row bytes", {variable(wide)}, "06 01 00 ff 01 00"},
    };
    for (auto &c : cases) {
        MemoryTablePages pages(kPage, 1);
        a_row_id rid = store_row(pages, c.row);
        const uint8_t *p = pages.image(rid.page_index);
        const uint8_t *seg = p + 28 + tpage_slot_offset(p, rid.slot);
        std::vector<uint8_t> want = hex(c.expected);
        // Only as many bytes as the case lists are compared; the 256-byte case lists just both
        // headers, with length 3 + 3 + 256 = 262 = 0x106, and leaves the content to expect_row.
        EXPECT_EQ(std::vector<uint8_t>(seg, seg + want.size()), want) << c.name;
        expect_row(pages, rid, c.row);
        EXPECT_EQ(pages.held, 0) << c.name;
    }
}

TEST(RowFormat, ContinuedSegmentHeaders) {
    MemoryTablePages pages(kPage, 1);  // M = 2005
    // With its 3-byte header the first value takes 2000 of the 2005 data bytes a segment can have.
    // The second needs 101 and is not split over the 5 left, so it starts a segment of its own, of
    // 3 + 101 = 104 = 0x68 bytes.
    std::string a(2000 - 3, 'a'), b(100, 'b');
    std::vector<a_cell> row = {variable(a), variable(b)};  // 2000 + 101 bytes: two segments
    a_row_id rid = store_row(pages, row);
    const uint8_t *p = pages.image(rid.page_index);
    const uint8_t *seg = p + 28 + tpage_slot_offset(p, rid.slot);
    a_segment_header h = segment_read_header(seg);
    // 2000 data bytes, continued: 2009 = 0x7d9; next segment on page 2, slot 0.
    EXPECT_EQ(hex("d9 07 04 02 00 00 00 00 00 ff 07 cd"), std::vector<uint8_t>(seg, seg + 12));
    const uint8_t *p2 = pages.image(h.next_page);
    EXPECT_EQ(p2[17] & TPAGE_EXTENSION, TPAGE_EXTENSION);
    const uint8_t *seg2 = p2 + 28 + tpage_slot_offset(p2, h.next_slot);
    EXPECT_EQ(hex("68 00 00 64 62 62"), std::vector<uint8_t>(seg2, seg2 + 6));
    expect_row(pages, rid, row);
}

// Random rows of every storage kind, NULLs and values near the segment
// limit, most of them several pages wide, all read back after all are
// written; every page stays packed.
TEST(RowFormat, ManySegmentRoundTrip) {
    MemoryTablePages pages(kPage, 9);
    // The fixed seed gives the same rows on each run, so a failure can be repeated.
    std::mt19937 rng(20261215);
    auto bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto &x : v) x = uint8_t(rng());
        return v;
    };
    std::vector<std::vector<a_cell>> rows;
    std::vector<a_row_id> ids;
    for (int r = 0; r < 200; r++) {
        std::vector<a_cell> row;
        int columns = 1 + int(rng() % 40);
        for (int c = 0; c < columns; c++) {
            a_cell cell{a_cell::FIXED, rng() % 2 == 0, true, {}, {}};
            if (cell.nullable && rng() % 3 == 0) cell.present = false;
            switch (rng() % 6) {
            case 0:
                cell.bytes = bytes(size_t(1) << (rng() % 4));
                break;  // 1, 2, 4, 8 bytes
            case 1: {
                cell.kind = a_cell::DECIMAL;
                uint8_t n = uint8_t(rng() % 40);
                cell.bytes = bytes(n + 2u);
                // The random first byte is replaced by the count that matches the generated size,
                // since the decimal's length is taken from it.
                cell.bytes[0] = n;
                break;
            }
            case 2:
                cell.kind = a_cell::VARIABLE;
                cell.bytes = bytes(rng() % 300);
                break;
            case 3:
                cell.kind = a_cell::VARIABLE;
                cell.bytes = bytes(rng() % 1990);
                break;
            case 4: {  // a prefix with a long-value reference
                cell.kind = a_cell::VARIABLE;
                cell.bytes = bytes(rng() % 200);
                cell.reference = bytes(rng() % 2 ? 13 : 17);
                // Set for the same reason: a random first byte could announce the other reference
                // length, and the columns after it would be read from the wrong place.
                cell.reference[0] = cell.reference.size() == 17 ? 0x40 : 0x00;
                break;
            }
            default:
                cell.kind = a_cell::VARIABLE;
                // With its 3-byte header this value fills a segment exactly, 2002 + 3 = 2005, the
                // largest a value can be without a reference to bytes stored elsewhere.
                cell.bytes = bytes(pages.MaxSegment() - 3);
                break;
            }
            row.push_back(cell);
        }
        ids.push_back(store_row(pages, row));
        rows.push_back(row);
        ASSERT_EQ(pages.held, 0);
    }
    for (size_t r = 0; r < rows.size(); r++) expect_row(pages, ids[r], rows[r]);
    EXPECT_EQ(pages.held, 0);
    // Starts at 1 because page 0 is not a table page.
    for (uint32_t pg = 1; pg < pages.page_count(); pg++) {
        const uint8_t *p = pages.image(pg);
        uint32_t live = 0;
        for (uint16_t s = 0; s < tpage_slot_count(p); s++)
            if (tpage_slot_offset(p, s)) live += tpage_get16(p + 28 + tpage_slot_offset(p, s));
        // The lengths of the live segments must add up to the whole distance from the data start
        // to the end of the data area, which leaves no room for gaps or overlaps.
        EXPECT_EQ(live, kPage - 32 - tpage_data_start(p)) << "page " << pg;
        // The slot array grows up from the point the data start is counted from, so its 2 bytes a
        // slot must end at or before the data start.
        EXPECT_LE(2u * tpage_slot_count(p), tpage_data_start(p)) << "page " << pg;
    }
    EXPECT_GT(pages.page_count(), 100u);
}

// A row id that names no segment fails the request (internal error as a
// request error, row 534) and the open answers false; nothing is fatal and
// no page stays latched.
TEST(RowFormat, BadRowIdsFailOnlyTheRequest) {
    MemoryTablePages pages(kPage, 1);
    a_row_id rid = store_row(pages, {fixed("01 02 03 04")}), gone;
    ASSERT_TRUE(pages.InsertSegment({9, 0, 0, 0}, false, &gone));
    // Slot 1 is the last one here, so removing it also trims it from the slot array, and the next
    // insert gets the same number.
    tpage_remove_segment(pages.image(gone.page_index), kPage, gone.slot);
    ASSERT_TRUE(pages.InsertSegment({9, 0, 0, 0}, false, &gone));  // slot 1 again
    ASSERT_TRUE(pages.InsertSegment({9, 0, 0, 0}, false, &gone));  // slot 2
    // Slot 2 stays in use, so the count remains 3 and slot 1 is inside the array with offset 0.
    // This makes the free-slot case differ from the one with slot 3, which fails on the count.
    tpage_put16(pages.image(1) + TPAGE_HEADER + 2, 0);             // slot 1 freed under it
    uint8_t *p = pages.image(rid.page_index);
    struct {
        const char *name;
        a_row_id rid;
    } cases[] = {
        {"not a table page", {0, 0, 0}},
        {"slot beyond the count", {rid.page_index, 0, 3}},
        {"free slot", {rid.page_index, 0, 1}},
        {"page beyond the dbspace", {900, 0, 0}},
    };
    for (auto &c : cases) {
        // Each case has a request of its own, so the error read below was raised by this open and
        // not left by the case before.
        a_request req;
        RequestScope scope(&req);
        RowPtr ptr(nullptr, &pages);
        EXPECT_FALSE(ptr.Open(c.rid, a_row_cursor::READ)) << c.name;
        EXPECT_EQ(err_current_index(), int(ERR_INDEX_REQUEST_ASSERTION)) << c.name;
        EXPECT_EQ(pages.held, 0) << c.name;
    }
    // A segment whose length would run past the page.
    tpage_put16(p + 28 + tpage_slot_offset(p, rid.slot), 0x7FFF);
    {
        a_request req;
        RequestScope scope(&req);
        RowPtr ptr(nullptr, &pages);
        // The row id is valid this time; the open fails on the segment's length field, now 32767
        // on a page of 2048 bytes.
        EXPECT_FALSE(ptr.Open(rid, a_row_cursor::READ));
        EXPECT_EQ(err_current_index(), int(ERR_INDEX_REQUEST_ASSERTION));
    }
    EXPECT_EQ(err_fatal_index(), uint32_t(ERR_INDEX_SUCCESS));
}

// A variable header whose length runs past its segment (a damaged row) is
// not read: the readers answer no value instead of reading past the page.
TEST(RowFormat, VariableHeaderPastItsSegmentIsNotRead) {
    // The stored row has 1 + 4 = 5 data bytes, raised to 6 by the 9-byte minimum. 83 announces 3
    // bytes and a reference, which leaves 2 bytes for the reference's 13 or 17. In the last case
    // the ff is the sixth byte, so both length bytes would lie outside the segment.
    struct {
        const char *name;
        const char *bytes;  // written over the row's 6 data bytes
        uint32_t skip;      // where the damaged header starts
    } cases[] = {
        {"one-byte length", "7f", 0},
        {"three-byte length", "ff 7f ff", 0},
        {"reference after the bytes", "83", 0},
        {"three-byte header cut by the segment end", "00 00 00 00 00 ff", 5},
    };
    for (auto &c : cases) {
        MemoryTablePages pages(kPage, 1);
        a_row_id rid = store_row(pages, {variable("abcd")});
        uint8_t *p = pages.image(rid.page_index);
        // The row has no nullable columns and so no bitmap; its data starts right after the 3-byte
        // segment header, with the value's length header.
        uint8_t *data = p + 28 + tpage_slot_offset(p, rid.slot) + 3;
        std::vector<uint8_t> h = hex(c.bytes);
        memcpy(data, h.data(), h.size());
        RowPtr ptr(nullptr, &pages);
        // Opening still succeeds, because only data bytes were changed and the segment's own
        // header is intact.
        ASSERT_TRUE(ptr.Open(rid, a_row_cursor::READ));
        ASSERT_TRUE(ptr.SkipBytes(c.skip));
        // Size 0 can stand for no value, since even an empty variable value takes 1 byte for its
        // header.
        EXPECT_EQ(ptr.StoredSize(), 0u) << c.name;
        uint8_t out[16], ref[17];
        uint32_t in_row, ref_len;
        EXPECT_FALSE(ptr.ReadVariable(out, sizeof out, &in_row, ref, &ref_len)) << c.name;
        EXPECT_FALSE(ptr.SkipVariable()) << c.name;
    }
}

}  // namespace
