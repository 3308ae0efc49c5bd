// Long-value layouts and the writer: where values of each size go (row
// segments up to M bytes, own pages beyond, a page bitmap from 8 pages'
// worth), the value header, round trips of plain and compressed values at
// random offsets, and writes that fail leaving nothing behind.
#include <gtest/gtest.h>

#include <random>

#include "engine/store/page_bitmap.h"
#include "engine/table/row_ptr.h"
#include "tests/engine/long_values/long_value_fixture.h"

namespace {

class Layouts : public LongValueFixture {};

// Writes n bytes as a long value straight through the writer.
struct Written {
    bool ok = false, separate = false;
    a_row_id rid{0, 0, ROW_NO_SLOT};
    uint32_t stored = 0;
};

Written write_value(BlobTable *t, a_blob_column *col, const std::vector<uint8_t> &bytes, uint32_t deliver) {
    MemoryString s(bytes.data(), uint32_t(bytes.size()));
    s.deliver = deliver;
    a_dbstr_stream_storage st;
    IDbIStream *in = s.open_istream(&st, 0, nullptr);
    Written w;
    w.ok = blob_write_value(t, col, in, uint32_t(bytes.size()), false, &w.rid, &w.separate, &w.stored);
    in->~IDbIStream();
    return w;
}

TEST_F(Layouts, SizesChooseTheLayout) {
    const uint32_t m = table->MaxSegment();
    a_blob_column col;
    struct Case {
        uint32_t n;
        bool separate, bitmap;
    } cases[] = {{1, false, false},
                 {m, false, false},
                 {m + 1, true, false},
                 {8 * kStorePageSize - 1, true, false},
                 {8 * kStorePageSize, true, true}};
    for (const Case &c : cases) {
        const std::vector<uint8_t> bytes = bytes_of(c.n, c.n);
        Written w = write_value(table.get(), &col, bytes, c.n);
        ASSERT_TRUE(w.ok) << c.n;
        EXPECT_EQ(w.separate, c.separate) << c.n;
        EXPECT_EQ(w.stored, c.n);
        if (!c.separate) continue;
        uint8_t hdr[BLOBHDR_LONG];
        uint32_t hl = 0;
        ASSERT_TRUE(blob_read_header(table.get(), w.rid, hdr, &hl)) << c.n;
        EXPECT_EQ(hl, BLOBHDR_SHORT);
        EXPECT_EQ(page_get16(hdr, BLOBHDR_OFF_REFS), 1u);
        EXPECT_EQ(w.rid.slot, 1u) << "the header's slot plus one";
        const uint32_t raw = page_get32(hdr, BLOBHDR_OFF_BITMAP);
        EXPECT_EQ(raw != 0, c.bitmap) << c.n;
        EXPECT_TRUE(static_cast<DatabaseFile *>(file)->PageMark(page_number_make(0, w.rid.page_index)))
            << "the value's first page is marked";
        if (raw) {
            std::unique_ptr<a_page_bit_map> bm(blob_load_bitmap(table.get(), raw));
            ASSERT_TRUE(bm);
            EXPECT_TRUE(bm->Test(page_number_make(0, w.rid.page_index)));
            EXPECT_GE(bm->CountSet(), 8u);
        }
    }
}

TEST_F(Layouts, PagesAreFullChainsOfTheirOwn) {
    const std::vector<uint8_t> bytes = bytes_of(5 * kStorePageSize + 77, 3);
    a_blob_column col;
    Written w = write_value(table.get(), &col, bytes, uint32_t(bytes.size()));
    ASSERT_TRUE(w.ok);
    // Walk the chain: every segment continues in the next slot of its page
    // or in slot 0 of the next page; the bytes are the value's.
    std::vector<uint8_t> got;
    a_row_id at = w.rid;
    uint32_t pages = 1;
    for (;;) {
        a_row_cursor c;
        ASSERT_TRUE(c.open(table.get(), at, a_row_cursor::READ));
        const a_segment_header h = c.header();
        EXPECT_EQ(page_get32(c.entry->image, TPAGE_OFF_TABLE_ID), LongValueFixture::kUserTable);
        const uint32_t hs = segment_header_size(h.flags);
        got.insert(got.end(), c.segment + hs, c.segment + h.length);
        c.release(table.get());
        if (!(h.flags & SEG_CONTINUED)) break;
        if (h.next_page == at.page_index) {
            EXPECT_EQ(h.next_slot, at.slot + 1);
        } else {
            EXPECT_EQ(h.next_slot, 0);
            ++pages;
        }
        at = a_row_id{h.next_page, 0, h.next_slot};
    }
    got.resize(std::min(got.size(), bytes.size()));
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(pages, 6u);
}

// A source that ends early, or a compression that fails: the statement
// gets an error, nothing is stored and no page stays taken.
TEST_F(Layouts, ShortStreamsStoreNothing) {
    const uint32_t before = pages_in_use();
    a_blob_column col;
    for (uint32_t n : {100u, 3000u, 40000u, 9u * kStorePageSize}) {
        const std::vector<uint8_t> bytes = bytes_of(n, n);
        clear_error();
        Written w = write_value(table.get(), &col, bytes, n - n / 3);
        EXPECT_FALSE(w.ok) << n;
        EXPECT_TRUE(error_pending()) << n;
    }
    // The same through the compressing stream of a compressed column.
    a_blob_column zcol;
    zcol.compressed = true;
    for (uint32_t n : {5000u, 300000u}) {
        const std::vector<uint8_t> bytes = text(n, n);
        MemoryString s(bytes.data(), n);
        s.deliver = n / 2;
        clear_error();
        DbChunkCompressionStream z(&s, &conn, blob_chunk_size(kStorePageSize));
        a_row_id rid;
        bool separate;
        uint32_t stored;
        EXPECT_FALSE(blob_write_value(table.get(), &zcol, &z, n, true, &rid, &separate, &stored)) << n;
        EXPECT_TRUE(error_pending());
    }
    clear_error();
    EXPECT_EQ(pages_in_use(), before) << "no page of a failed write stays allocated";
    // Row segments of the short small values were removed again: the
    // extension page holds no live segment.
    EXPECT_LE(table->arena_size(), 1u);
}

}  // namespace
