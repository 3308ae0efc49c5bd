// The chunked compressed form and the piece index on their own: an empty
// source, a chunk boundary one byte in, damaged stored values ending with
// error 177; a root that fills and moves to a node page, splits of full
// nodes, lookups at the edges, and characters split at a piece boundary.
#include <gtest/gtest.h>

#include "engine/table/piece_index.h"
#include "tests/engine/long_values/long_value_fixture.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "utils/containers/mem_alloc.h"
#include "utils/streams/ut_stream.h"

namespace {

class Pieces : public LongValueFixture {
protected:
    // Everything a compressing stream delivers, window by window.
    static std::vector<uint8_t> compress_all(DbChunkCompressionStream *z, std::vector<uint32_t> *windows) {
        std::vector<uint8_t> out;
        for (;;) {
            if (z->cur_ == z->end_ptr_) {
                if (z->AtEnd()) break;
                z->Fill();
                continue;
            }
            windows->push_back(uint32_t(z->end_ptr_ - z->cur_));
            out.insert(out.end(), z->cur_, z->end_ptr_);
            z->cur_ = z->end_ptr_;
        }
        return out;
    }
    // A decompressing stream over stored bytes held in memory.
    std::string decompress(const std::vector<uint8_t> &stored, uint32_t skip, bool *failed) {
        MemoryString raw(stored.data(), uint32_t(stored.size()));
        IDbIStream *inner = raw.open_istream(mem_alloc(uint32_t(sizeof(MemoryString::Stream))), 0, nullptr);
        DbChunkDecompressionStream z(&raw, inner, blob_chunk_size(kStorePageSize), skip, &conn);
        std::string out;
        char buf[4096];
        for (;;) {
            const unsigned n = z.Read(buf, sizeof buf);
            out.append(buf, n);
            if (n < sizeof buf) break;
        }
        *failed = z.failed();
        return out;
    }
};

TEST_F(Pieces, ChunkBoundariesAndHeaders) {
    const uint32_t c = blob_chunk_size(kStorePageSize);
    {
        MemoryString empty(nullptr, 0);
        DbChunkCompressionStream z(&empty, &conn, c);
        std::vector<uint32_t> windows;
        const std::vector<uint8_t> out = compress_all(&z, &windows);
        EXPECT_EQ(out, (std::vector<uint8_t>{0, 4, 2, 0})) << "an empty source is the value header alone";
    }
    const std::vector<uint8_t> bytes = text(c + 1, 2);
    MemoryString src(bytes.data(), c + 1);
    DbChunkCompressionStream z(&src, &conn, c);
    std::vector<uint32_t> windows;
    const std::vector<uint8_t> out = compress_all(&z, &windows);
    ASSERT_EQ(windows.size(), 3u);
    const uint32_t first = page_get32(out.data() + 4, 2);
    EXPECT_EQ(page_get32(out.data() + 4 + 10 + first, 6), 4 + 10 + first) << "the second chunk's offset";
    EXPECT_EQ(z.consumed(), c + 1);
    EXPECT_EQ(z.produced(), out.size());
    bool failed = true;
    EXPECT_EQ(decompress(out, 0, &failed), std::string(bytes.begin(), bytes.end()));
    EXPECT_FALSE(failed);
    EXPECT_EQ(decompress(out, c, &failed), std::string(1, char(bytes[c])));
    // Damage: a first byte that is not 0, another method, a cut chunk.
    struct Case {
        uint32_t at;
        uint8_t value;
    } damage[] = {{0, 7}, {2, 3}, {4, 9}};
    for (const Case &d : damage) {
        std::vector<uint8_t> bad = out;
        bad[d.at] = d.value;
        clear_error();
        decompress(bad, 0, &failed);
        EXPECT_TRUE(failed) << d.at;
        EXPECT_EQ(err_current_index(), int(ERR_DECOMPRESS_FAILED)) << d.at;
    }
    std::vector<uint8_t> cut(out.begin(), out.end() - 3);
    clear_error();
    decompress(cut, 0, &failed);
    EXPECT_TRUE(failed);
    clear_error();
}

TEST_F(Pieces, RootFillsThenNodesSplit) {
    TableExtPageAllocator alloc(table.get(), nullptr);
    a_piece_store st{db.database_number, 0, kStorePageSize, &alloc};
    a_piece_builder b(st, true);
    uint8_t header[BLOBHDR_LONG] = {};
    // Four pieces: a leaf root in the header.
    for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(b.add(a_row_id{100 + i, 0, 0}, 0, 1000, 500));
    b.finish(header);
    EXPECT_EQ(header[0] & 0xE3, 0xE0) << "leaf root, characters, present, 4 entries";
    EXPECT_TRUE(b.node_pages().empty());
    // The fifth moves the root's entries to a node page.
    ASSERT_TRUE(b.add(a_row_id{104, 0, 0}, 0, 1000, 500));
    b.finish(header);
    EXPECT_EQ(header[0] & 0x83, 0x01) << "an inner root with one entry";
    EXPECT_EQ(b.node_pages().size(), 1u);
    // Enough pieces to split leaves and fill the root again: 12-byte
    // entries, 338 to a node.
    const uint32_t total = 3000;
    for (uint32_t i = 5; i < total; ++i) ASSERT_TRUE(b.add(a_row_id{100 + i, 0, uint16_t(i % 4)}, i % 3, 1000, 500));
    b.finish(header);
    EXPECT_GT(b.node_pages().size(), 8u);
    for (uint32_t probe : {0u, 999u, 1000u, 123456u, total * 1000 - 1, total * 1000 + 50}) {
        a_piece_hit hit;
        ASSERT_TRUE(piece_find(header, st, probe, true, &hit)) << probe;
        const uint32_t piece = std::min(probe, total * 1000 - 1) / 1000;
        EXPECT_EQ(hit.segment.page_index, 100 + piece) << probe;
        EXPECT_EQ(hit.segment.slot, piece < 4 ? 0 : piece % 4) << probe;
        EXPECT_EQ(hit.piece_start, piece * 1000) << probe;
        EXPECT_EQ(hit.offset, std::min(probe, total * 1000 - 1) - piece * 1000) << probe;
        EXPECT_EQ(hit.carry, piece < 5 ? 0 : piece % 3) << probe;
        ASSERT_TRUE(piece_find(header, st, probe / 2, false, &hit)) << "characters";
        EXPECT_EQ(hit.segment.page_index, 100 + std::min(probe / 2, total * 500 - 1) / 500);
    }
    std::vector<uint32_t> nodes;
    piece_node_pages(header, st, &nodes);
    EXPECT_EQ(nodes.size(), b.node_pages().size()) << "every node page is reachable";
}

// The entry points by page id: pieces appended by page id and slot are
// found again with their slot and carry; the totals check holds exactly
// for the value's bytes (and characters when they are counted) and the
// counting mode; the root opened from the header has the shape written.
TEST_F(Pieces, AppendsByPageIdCheckTheirTotalsAndOpenTheRoot) {
    TableExtPageAllocator alloc(table.get(), nullptr);
    a_piece_store st{db.database_number, 0, kStorePageSize, &alloc};
    a_piece_builder b(st, true);
    for (uint32_t i = 0; i < 6; ++i) ASSERT_TRUE(piece_add_at(&b, 200 + i, uint16_t(i % 4), i % 2, 800, 300));
    struct Case {
        uint32_t bytes, chars;
        bool counted, holds;
    } cases[] = {{4800, 1800, true, true},
                 {4799, 1800, true, false},
                 {4800, 1799, true, false},
                 {4800, 1800, false, false}};
    for (const Case &c : cases)
        EXPECT_EQ(piece_check_totals(&b, c.bytes, c.chars, c.counted), c.holds) << c.bytes << " " << c.chars;
    uint8_t header[BLOBHDR_LONG] = {};
    EXPECT_FALSE(piece_open_root(header).present);
    b.finish(header);
    const a_piece_node root = piece_open_root(header);
    EXPECT_TRUE(root.present);
    EXPECT_TRUE(root.chars);
    EXPECT_FALSE(root.leaf) << "six pieces moved the root's entries to a node";
    EXPECT_EQ(root.count, 1);
    EXPECT_EQ(root.entry_size, 12);
    for (uint32_t i = 0; i < 6; ++i) {
        a_piece_hit hit;
        ASSERT_TRUE(piece_find(header, st, i * 800 + 5, true, &hit)) << i;
        EXPECT_EQ(hit.segment.page_index, 200 + i);
        EXPECT_EQ(hit.segment.slot, i % 4);
        EXPECT_EQ(hit.carry, i % 2);
        EXPECT_EQ(hit.piece_start, i * 800);
    }
    // Bytes only: the characters given are not looked at.
    a_piece_builder bytes(st, false);
    ASSERT_TRUE(piece_add(&bytes, a_row_id{300, 0, 1}, 0, 700, 0));
    EXPECT_TRUE(piece_check_totals(&bytes, 700, 12345, false));
    EXPECT_FALSE(piece_check_totals(&bytes, 700, 0, true));
}

TEST_F(Pieces, SplitCharactersCountInTheEarlierPiece) {
    value_test::Coll utf8("UTF8", 'A');
    ASSERT_TRUE(utf8.ok);
    a_piece_feeder f;
    f.collation = utf8.get();
    const uint8_t text1[] = {'a', 0xE2, 0x82};  // a, then a euro sign cut after 2 bytes
    const uint8_t text2[] = {0xAC, 'b'};
    f.feed(text1, sizeof text1);
    EXPECT_EQ(f.chars, 2u);
    f.next_piece();
    EXPECT_EQ(f.carry, 1u) << "the euro sign's last byte opens the next piece";
    f.feed(text2, sizeof text2);
    EXPECT_EQ(f.chars, 1u);
    EXPECT_EQ(f.bytes, 2u);
    EXPECT_EQ(f.total_chars, 3u);
}

// Reading and skipping through the feeder counts exactly what one feed of
// the whole text counts, however the calls cut the characters, and a
// stream that ends early delivers what it had.
TEST_F(Pieces, FeedReadsAndSkipsCountTheCharactersTheyPass) {
    value_test::Coll utf8("UTF8", 'A');
    ASSERT_TRUE(utf8.ok);
    std::string text;
    for (int i = 0; i < 300; ++i) text += i % 3 == 0 ? "a" : i % 3 == 1 ? "\xC3\xA9" : "\xE2\x82\xAC";
    const uint32_t total = uint32_t(text.size());
    a_piece_feeder whole;
    whole.collation = utf8.get();
    whole.feed(reinterpret_cast<const uint8_t *>(text.data()), total);
    ASSERT_EQ(whole.total_chars, 300u);
    for (uint32_t step : {1u, 2u, 5u, 7u, 600u}) {
        for (uint32_t skip : {0u, 1u, 4u, 599u}) {
            SCOPED_TRACE(testing::Message() << "step " << step << " skip " << skip);
            UTBufIStream in(text.data(), total);
            a_piece_feeder f;
            f.collation = utf8.get();
            EXPECT_EQ(piece_feed_skip(&f, &in, skip), skip);
            EXPECT_EQ(f.bytes, skip);
            std::string read(text.substr(0, skip));
            uint8_t buf[600];
            for (;;) {
                const uint32_t got = piece_feed_read(&f, &in, buf, step);
                read.append(reinterpret_cast<const char *>(buf), got);
                if (got < step) break;
                f.next_piece();
            }
            EXPECT_EQ(read, text) << "every byte delivered once, in order";
            EXPECT_EQ(f.total_chars, whole.total_chars);
            EXPECT_EQ(f.owed, 0u);
        }
    }
    // Skipping past the end passes what there was.
    UTBufIStream short_in(text.data(), 10);
    a_piece_feeder f;
    f.collation = utf8.get();
    EXPECT_EQ(piece_feed_skip(&f, &short_in, 1000), 10u);
    EXPECT_EQ(f.total_chars, 6u) << "a, e-acute, euro, a, e-acute and the euro its first byte begins";
}

}  // namespace
