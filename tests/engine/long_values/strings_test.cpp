// Column values and the strings that read them: inline sizes and stored
// sizes; values of 10 B to 50 MB, plain and compressed, stored into a row,
// read through the row's PhysString and a heap BlobString at random
// offsets and lengths; character positions of multibyte text found
// through the piece index; every stored chunk decoded by python3's zlib.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "engine/store/page_cache.h"
#include "engine/table/blob_stream.h"
#include "engine/table/piece_index.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "utils/tasking/task_io.h"
#include "tests/engine/long_values/long_value_fixture.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/python_oracle.h"
#include "tests/support/refusing_cache.h"
#include "tests/support/test_files.h"

namespace {

class Strings : public LongValueFixture {
protected:
    // Stores bytes through a row and answers the row's heap string.
    a_string *store_and_clone(a_blob_column *col, const std::vector<uint8_t> &bytes, std::vector<uint8_t> *row) {
        MemoryString src(bytes.data(), uint32_t(bytes.size()));
        const uint32_t size = store_into(row, col, &src);
        EXPECT_NE(size, 0u);
        PhysString phys(store.get(), table.get(), col, row->data());
        EXPECT_EQ(phys.length, bytes.size());
        return phys.clone_to_heap(nullptr, false);
    }
    void check_ranges(a_string *s, const std::vector<uint8_t> &bytes, int tries, uint32_t seed) {
        std::mt19937 rng(seed);
        const uint32_t n = uint32_t(bytes.size());
        for (int i = 0; i < tries; ++i) {
            const uint32_t at = n ? rng() % n : 0;
            const uint32_t len = std::min<uint32_t>(n - at, 1 + rng() % 70000);
            const std::string got = read_range(s, at, len);
            ASSERT_EQ(got.size(), len) << at;
            ASSERT_EQ(memcmp(got.data(), bytes.data() + at, len), 0) << "offset " << at << " length " << len;
        }
        // The end, and past it.
        EXPECT_EQ(read_range(s, n, 10).size(), 0u);
        if (n) {
            EXPECT_EQ(read_range(s, n - 1, 10), std::string(1, char(bytes[n - 1])));
        }
    }
};

TEST_F(Strings, InlineAndStoredSizes) {
    const uint32_t m = table->MaxSegment();
    a_blob_column chr;
    chr.is_char = true;
    EXPECT_EQ(blob_inline_length(&chr, 100, m), 100u);
    EXPECT_EQ(blob_stored_size(100, 100, &chr), 101u);
    EXPECT_EQ(blob_inline_length(&chr, 300, m), 8u);
    EXPECT_EQ(blob_stored_size(8, 300, &chr), 24u);
    a_blob_column zc;
    zc.is_char = true;
    zc.compressed = true;
    EXPECT_EQ(blob_inline_length(&zc, 300, m), 0u);
    EXPECT_EQ(blob_stored_size(0, 300, &zc), 20u);
    a_blob_column bin;
    bin.catalog_table = true;
    EXPECT_EQ(blob_inline_length(&bin, 10, m), 0u) << "catalog binary columns keep nothing inline";

    // A 300-byte value: 8-byte prefix, 3-byte header, reference with the
    // stored length; a compressed one: 17-byte reference with both lengths.
    std::vector<uint8_t> row;
    const std::vector<uint8_t> v = text(300, 1);
    MemoryString src(v.data(), 300);
    EXPECT_EQ(store_into(&row, &chr, &src), 24u);
    EXPECT_EQ(row[0], 0xFF);
    EXPECT_EQ(row[1], 0x80);
    EXPECT_EQ(row[2], 8);
    a_blob_reference ref;
    blob_reference_read(row.data() + 3 + 8, &ref);
    EXPECT_EQ(ref.stored, 300u);
    EXPECT_EQ(ref.flags, 0) << "300 bytes stay in a row segment";
    EXPECT_EQ(store_into(&row, &zc, &src), 20u);
    blob_reference_read(row.data() + 3, &ref);
    EXPECT_EQ(ref.flags & BLOBREF_COMPRESSED, BLOBREF_COMPRESSED);
    EXPECT_EQ(ref.full, 300u);
    EXPECT_LT(ref.stored, 300u);
    PhysString p(store.get(), table.get(), &zc, row.data());
    EXPECT_EQ(p.length, 300u);
    a_string *h = p.clone_to_heap(nullptr, false);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_range(h, 0, 300), std::string(v.begin(), v.end()));
    EXPECT_EQ(*h->compressed_size_ptr(), ref.stored);
    dbstr_release(h);
}

TEST_F(Strings, ValuesOfEverySizeReadBackAtRandomOffsets) {
    const uint32_t sizes[] = {10, 1024, 100 * 1024, 8 * 1024 * 1024};
    for (bool compressed : {false, true}) {
        for (uint32_t n : sizes) {
            a_blob_column col;
            col.compressed = compressed;
            col.piece_index = true;
            const std::vector<uint8_t> bytes = (n % 3 == 0) ? bytes_of(n, n) : text(n, n);
            std::vector<uint8_t> row;
            a_string *s = store_and_clone(&col, bytes, &row);
            ASSERT_NE(s, nullptr) << n;
            EXPECT_EQ(s->length, n);
            check_ranges(s, bytes, n > 1000000 ? 12 : 40, n + compressed);
            // The row's own string reads the same.
            PhysString phys(store.get(), table.get(), &col, row.data());
            check_ranges(&phys, bytes, 4, n);
            dbstr_release(s);
        }
    }
}

TEST_F(Strings, FiftyMegabytesPlainAndCompressed) {
    const uint32_t n = 50u * 1024 * 1024;
    const std::vector<uint8_t> bytes = text(n, 5);
    for (bool compressed : {false, true}) {
        a_blob_column col;
        col.compressed = compressed;
        col.piece_index = true;
        std::vector<uint8_t> row;
        const uint32_t before = pages_in_use();
        a_string *s = store_and_clone(&col, bytes, &row);
        ASSERT_NE(s, nullptr);
        check_ranges(s, bytes, 6, 77 + compressed);
        // Dropping the row's reference while the string reads the value
        // keeps it; the string's end frees it and every page comes back.
        PhysString phys(store.get(), table.get(), &col, row.data());
        phys.unpin();
        EXPECT_EQ(read_range(s, n - 5, 5), std::string(bytes.end() - 5, bytes.end()));
        dbstr_release(s);
        EXPECT_EQ(pages_in_use(), before) << (compressed ? "compressed" : "plain");
    }
}

// UTF-8 text with characters of 1 to 4 bytes: positions found through
// the piece index equal those counted from the start.
TEST_F(Strings, CharacterPositionsThroughThePieceIndex) {
    value_test::Coll utf8("UTF8", 'A');
    ASSERT_TRUE(utf8.ok);
    const char *glyphs[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "z"};
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> char_start;
    std::mt19937 rng(9);
    while (bytes.size() < 300000) {
        char_start.push_back(uint32_t(bytes.size()));
        const char *g = glyphs[rng() % 5];
        bytes.insert(bytes.end(), g, g + strlen(g));
    }
    for (bool compressed : {false, true}) {
        a_blob_column col;
        col.is_char = true;
        col.collation = utf8.get();
        col.piece_index = true;
        col.compressed = compressed;
        std::vector<uint8_t> row;
        a_string *s = store_and_clone(&col, bytes, &row);
        ASSERT_NE(s, nullptr);
        if (!compressed) {
            ASSERT_NE(s->position_index(utf8.get()), nullptr) << "the index counts characters";
            for (int i = 0; i < 200; ++i) {
                const uint32_t c = rng() % uint32_t(char_start.size());
                a_dbstr_stream_storage st;
                IDbIStream *in = s->open_istream(&st, 0, nullptr);
                ASSERT_EQ(in->seek_char(c, utf8.get()), 1);
                uint8_t got[4];
                const uint32_t want = std::min<uint32_t>(4, uint32_t(bytes.size()) - char_start[c]);
                ASSERT_EQ(in->Read(got, want), want);
                ASSERT_EQ(memcmp(got, bytes.data() + char_start[c], want), 0) << "character " << c;
                in->~IDbIStream();
            }
        }
        check_ranges(s, bytes, 30, 3);
        EXPECT_EQ(s->char_length(utf8.get()), char_start.size());
        dbstr_release(s);
    }
}

// The stored form of a compressed value: the value header, then chunks
// whose offsets chain, each a zlib stream that python3's zlib decodes to
// the chunk's bytes.
TEST_F(Strings, PythonDecodesEveryChunk) {
    const uint32_t c = blob_chunk_size(kStorePageSize);
    const uint32_t n = 5 * c + 123;
    std::vector<uint8_t> bytes = text(n, 8);
    for (uint32_t i = 2 * c; i < 3 * c; ++i) bytes[i] = uint8_t(i * 2654435761u >> 13);  // incompressible
    a_blob_column col;
    col.compressed = true;
    std::vector<uint8_t> row;
    a_string *s = store_and_clone(&col, bytes, &row);
    ASSERT_NE(s, nullptr);
    a_blob_reference ref;
    PhysString phys(store.get(), table.get(), &col, row.data());
    ref = phys.reference;
    // The stored bytes, read through a plain string over the same value.
    BlobString *bs = static_cast<BlobString *>(s);
    a_blob_entry *e = store->find(bs->first_segment(), table->TableId(), table.get(), !bs->separate(), nullptr);
    BlobString *raw = BlobString::make(nullptr, store.get(), e, ref.stored, nullptr, 0);
    const std::string stored = read_range(raw, 0, ref.stored);
    dbstr_release(raw);
    ASSERT_EQ(stored.size(), ref.stored);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(stored.data());
    ASSERT_EQ(p[0], 0);
    ASSERT_EQ(p[1], 4);
    ASSERT_EQ(p[2], 2);
    const std::string dir = scratch_dir_in("long_values", "python_chunks");
    uint32_t at = 4, chunks = 0;
    while (at < stored.size()) {
        ASSERT_EQ(p[at], 1);
        ASSERT_EQ(p[at + 1], 10);
        const uint32_t len = page_get32(p + at, 2);
        EXPECT_EQ(page_get32(p + at, 6), at) << "the chunk names its own offset";
        std::ofstream(dir + "/chunk" + std::to_string(chunks), std::ios::binary)
            .write(stored.data() + at + 10, len);
        at += 10 + len;
        ++chunks;
    }
    EXPECT_EQ(at, stored.size());
    EXPECT_EQ(chunks, 6u);
    std::ofstream(dir + "/plain", std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), n);
    const std::string script =
        "import sys, zlib\n"
        "d, n = open(sys.argv[1]).read().splitlines()[:2]\n"
        "out = b''.join(zlib.decompress(open('%s/chunk%d' % (d, i), 'rb').read()) for i in range(int(n)))\n"
        "open(sys.argv[2], 'w').write('same\\n' if out == open(d + '/plain', 'rb').read() else 'differs\\n')\n";
    const std::vector<std::string> lines = python_oracle(script, {dir, std::to_string(chunks)});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "same");
    dbstr_release(s);
}

}  // namespace

namespace {

// A stream that lets go of its page for a yield and latches it again
// reads on where it was, the window following the page image even when
// the page left the cache meanwhile; one that cannot latch it again fails
// the request.
TEST_F(Strings, StreamsFollowTheirPageAcrossAYield) {
    a_blob_column col;
    const std::vector<uint8_t> bytes = bytes_of(20 * kStorePageSize, 4);
    std::vector<uint8_t> row;
    a_string *s = store_and_clone(&col, bytes, &row);
    ASSERT_NE(s, nullptr);
    a_dbstr_stream_storage st;
    IDbIStream *in = s->open_istream(&st, 5000, &conn);
    uint8_t buf[3000];
    ASSERT_EQ(in->Read(buf, 1000), 1000u);
    ASSERT_TRUE(in->has_pinned_page());
    a_yield_page_record rec;
    uint8_t *end = in->release_for_yield(&rec);
    ASSERT_NE(end, nullptr);
    EXPECT_FALSE(in->has_pinned_page());
    flush_pages();
    // The value's page leaves the cache (it is clean after the flush).
    CacheInfo *cached = g_cache->FindCachedPage(page_number_make(rec.dbspace, rec.page_index), db.database_number);
    ASSERT_NE(cached, nullptr);
    g_cache->DiscardEntry(cached);
    cache_release_page(cached);
    EXPECT_EQ(g_cache->FindCachedPage(page_number_make(rec.dbspace, rec.page_index), db.database_number), nullptr);
    in->reacquire_after_yield(&rec, end);
    ASSERT_EQ(in->Read(buf, sizeof buf), sizeof buf);
    EXPECT_EQ(memcmp(buf, bytes.data() + 6000, sizeof buf), 0);
    // A page that cannot be latched again fails the request rather than
    // handing back a short value.
    end = in->release_for_yield(&rec);
    ASSERT_NE(end, nullptr);
    EXPECT_FALSE(error_pending());
    {
        RefusingCache refusing(page_number_make(rec.dbspace, rec.page_index), db.database_number);
        in->reacquire_after_yield(&rec, end);
        EXPECT_EQ(refusing.refusals, 1u);
    }
    EXPECT_TRUE(error_pending()) << "the lost page fails the request";
    EXPECT_EQ(in->Read(buf, sizeof buf), 0u);
    clear_error();
    in->~IDbIStream();
    dbstr_release(s);
}

// A string exactly at its column's inline maximum is kept whole in the row
// (no reference, no compression); one byte more keeps only the prefix.
TEST_F(Strings, AStringAtTheInlineMaximumIsKeptWholeInTheRow) {
    const uint32_t m = table->MaxSegment();
    struct Case {
        int32_t inline_max;  // -1: the default (256 for a character column)
        bool compressed;
        uint32_t max;
    } cases[] = {{-1, false, 256}, {-1, true, 256}, {1000, false, 1000}, {1000, true, 1000}, {40, false, 40}};
    for (const Case &c : cases) {
        for (uint32_t length : {c.max - 1, c.max, c.max + 1}) {
            a_blob_column col;
            col.is_char = true;
            col.compressed = c.compressed;
            col.inline_max = c.inline_max;
            const bool whole = length <= c.max;
            EXPECT_EQ(blob_inline_length(&col, length, m) == length, whole)
                << "inline maximum " << c.max << ", length " << length;
            EXPECT_EQ(blob_compresses(&col, length), c.compressed && !whole);
            const std::vector<uint8_t> v = text(length, length);
            MemoryString src(v.data(), length);
            // Room for the value kept whole (store_into's row is 64 bytes).
            std::vector<uint8_t> row(length + 64, 0);
            ASSERT_NE(blob_store_value(store.get(), table.get(), &col, &src, row.data(), &conn), 0u);
            PhysString p(store.get(), table.get(), &col, row.data());
            EXPECT_EQ(p.length, length);
            EXPECT_EQ(p.has_reference, !whole) << "inline maximum " << c.max << ", length " << length;
            if (whole) {
                EXPECT_EQ(p.in_row_count, length);
                EXPECT_EQ(memcmp(p.in_row, v.data(), length), 0);
            }
        }
    }
}

// The prefix a heap string copies is cut at the page size less the
// database's page reserve (0, or 4 with checksums, rounded up to 8) less 69.
TEST_F(Strings, ThePrefixCopyIsCutByTheDatabasesPageReserve) {
    const std::vector<uint8_t> bytes = bytes_of(kStorePageSize + 100, 9);
    const struct {
        uint32_t reserve;
        uint32_t kept;
    } cases[] = {{0, kStorePageSize - 69}, {4, kStorePageSize - 8 - 69}};
    for (const auto &c : cases) {
        a_blob_store s(&tables, db.database_number, kStorePageSize, c.reserve);
        EXPECT_EQ(s.prefix_limit(), c.kept);
        for (uint32_t asked : {c.kept - 1, c.kept, c.kept + 1, kStorePageSize}) {
            BlobString *b =
                BlobString::make(nullptr, &s, nullptr, uint32_t(bytes.size()), bytes.data(), asked);
            const uint32_t want = std::min(asked, c.kept);
            EXPECT_EQ(b->prefix_length, want) << "reserve " << c.reserve << ", asked " << asked;
            EXPECT_EQ(memcmp(b->prefix_bytes, bytes.data(), want), 0);
            b->~BlobString();
            heap_delete(b);
        }
    }
}

}  // namespace

namespace {

// A character column's prefix: reads inside it latch nothing and go on in
// the long value at the prefix length; a second stream starts where the
// first one stopped; prefixes within the in-row bytes are copies.
TEST_F(Strings, PrefixAndReadPosition) {
    a_blob_column col;
    col.is_char = true;
    col.inline_long = 40;
    const std::vector<uint8_t> bytes = text(10 * kStorePageSize, 12);
    std::vector<uint8_t> row;
    a_string *s = store_and_clone(&col, bytes, &row);
    ASSERT_NE(s, nullptr);
    BlobString *bs = static_cast<BlobString *>(s);
    EXPECT_EQ(bs->prefix_length, 40u);
    a_dbstr_stream_storage st;
    IDbIStream *in = s->open_istream(&st, 10, &conn);
    uint8_t buf[100];
    ASSERT_EQ(in->Read(buf, 30), 30u);
    EXPECT_FALSE(in->has_pinned_page()) << "the prefix is in memory";
    ASSERT_EQ(in->Read(buf, 100), 100u);
    EXPECT_EQ(memcmp(buf, bytes.data() + 40, 100), 0) << "the long value goes on at the prefix length";
    EXPECT_TRUE(in->has_pinned_page());
    in->Skip(5 * kStorePageSize);
    in->~IDbIStream();
    const uint32_t stopped = bs->read_offset;
    EXPECT_GT(stopped, 4 * kStorePageSize) << "the string remembers where its stream stopped";
    in = s->open_istream(&st, stopped + 17, &conn);
    EXPECT_EQ(static_cast<BlobIStreamBase *>(in)->segment_offset(), stopped) << "started from there";
    ASSERT_EQ(in->Read(buf, 50), 50u);
    EXPECT_EQ(memcmp(buf, bytes.data() + stopped + 17, 50), 0);
    in->~IDbIStream();
    a_string *p = s->prefix(25);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(read_range(p, 0, 25), std::string(bytes.begin(), bytes.begin() + 25));
    dbstr_release(p);
    a_string *longer = s->prefix(9000);
    EXPECT_EQ(longer->length, 9000u);
    EXPECT_EQ(read_range(longer, 8990, 20), std::string(bytes.begin() + 8990, bytes.begin() + 9000));
    dbstr_release(longer);
    dbstr_release(s);
}

// A stream reading a single-segment value counts as its reader: the value
// is not cached under it (the copy would be made while the stream's page
// is read); once the stream ends the copy is made, and later streams read
// the copy without a page.
TEST_F(Strings, ASingleSegmentValueIsNotCachedWhileAStreamReadsIt) {
    a_blob_column col;
    const std::vector<uint8_t> bytes = bytes_of(1500, 21);
    std::vector<uint8_t> row;
    a_string *s = store_and_clone(&col, bytes, &row);
    ASSERT_NE(s, nullptr);
    BlobString *bs = static_cast<BlobString *>(s);
    ASSERT_FALSE(bs->separate());
    // Its entry is kept by its table, not in the database's entry table.
    EXPECT_EQ(store->live_refs(bs->first_segment(), true, table.get()), 1u);
    EXPECT_EQ(store->live_refs(bs->first_segment(), true, nullptr), 0u);
    a_dbstr_stream_storage st;
    IDbIStream *in = s->open_istream(&st, 0, &conn);
    uint8_t buf[600];
    ASSERT_EQ(in->Read(buf, 600), 600u);
    EXPECT_TRUE(in->has_pinned_page());
    EXPECT_EQ(s->contiguous_data_min(1000), nullptr) << "not cached under a reading stream";
    EXPECT_FALSE(bs->entry->flags & BLOBENT_CACHED);
    ASSERT_EQ(in->Read(buf, 600), 600u);
    EXPECT_EQ(memcmp(buf, bytes.data() + 600, 600), 0);
    in->~IDbIStream();
    EXPECT_EQ(bs->entry->readers, 0u);
    const uint8_t *whole = s->contiguous_data_min(1000);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(memcmp(whole, bytes.data(), bytes.size()), 0);
    in = s->open_istream(&st, 700, &conn);
    ASSERT_EQ(in->Read(buf, 100), 100u);
    EXPECT_FALSE(in->has_pinned_page()) << "the copy is read";
    EXPECT_EQ(memcmp(buf, bytes.data() + 700, 100), 0);
    in->~IDbIStream();
    dbstr_release(s);
}

// A stored value asked for its bytes in one piece, as a value record does:
// plain and compressed columns, incompressible and compressible bytes,
// lengths around the largest contiguous copy and the page size, before and
// after a stream has read the value (which may cache its stored bytes).
// The answer is the value's bytes, or none only when no contiguous copy of
// that length can be had; compressed stored bytes are never handed out.
TEST_F(Strings, ContiguousBytesOfAStoredValueAreTheValue) {
    const uint32_t most = uint32_t(dbstr_piece_limit()) - (DbTempString::kHeader + 1);
    for (bool compressed : {false, true})
        for (bool random_bytes : {true, false})
            for (uint32_t n : {300u, 1000u, most - 1, most, most + 1, 4096u, 9000u}) {
                SCOPED_TRACE(testing::Message() << "compressed " << compressed << " random " << random_bytes << " n " << n);
                a_blob_column col;
                col.compressed = compressed;
                const std::vector<uint8_t> bytes = random_bytes ? bytes_of(n, n) : text(n, n);
                const std::string want(bytes.begin(), bytes.end());
                std::vector<uint8_t> row;
                a_string *s = store_and_clone(&col, bytes, &row);
                ASSERT_NE(s, nullptr);
                for (bool streamed_first : {false, true}) {
                    if (streamed_first) {
                        ASSERT_TRUE(read_all(s) == want) << "the stream reads the value";
                    }
                    a_value v = value_test::fresh();
                    val_set_string(v, dbstr_ref(s), 13);
                    const uint8_t *p = val_get_bytes(v);
                    ASSERT_EQ(val_string_length(v), n);
                    if (n <= most) {
                        ASSERT_NE(p, nullptr) << "a copy of this length fits";
                    }
                    if (p) {
                        EXPECT_EQ(memcmp(p, want.data(), n), 0) << "the bytes are not the value";
                    }
                    val_release(v);
                    a_value c = value_test::fresh();
                    val_set_string(c, dbstr_ref(s), 13);
                    const char *t = val_get_cstr(c);
                    if (n <= most) {
                        ASSERT_NE(t, nullptr);
                    }
                    if (t) {
                        EXPECT_EQ(memcmp(t, want.data(), n), 0) << "the text is not the value";
                    }
                    val_release(c);
                }
                dbstr_release(s);
            }
}

// A single-segment value copied into another row of its table: the copy
// is made from the value's bytes with the source's page let go before the
// new segment is placed (the new segment may go to that very page).
TEST_F(Strings, CopyingASingleSegmentValueOfTheSameTable) {
    a_blob_column col;
    for (uint32_t n : {300u, 2000u}) {
        const std::vector<uint8_t> bytes = bytes_of(n, n);
        std::vector<uint8_t> row, copy;
        a_string *s = store_and_clone(&col, bytes, &row);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(store_into(&copy, &col, s), 0u) << n;
        PhysString a(store.get(), table.get(), &col, row.data()), b(store.get(), table.get(), &col, copy.data());
        ASSERT_TRUE(b.referenced());
        EXPECT_FALSE(b.reference.rid.page_index == a.reference.rid.page_index && b.reference.rid.slot == a.reference.rid.slot)
            << "a copy of its own";
        a_string *t = b.clone_to_heap(nullptr, false);
        EXPECT_EQ(read_range(t, 0, n), std::string(bytes.begin(), bytes.end()));
        dbstr_release(t);
        dbstr_release(s);
    }
}

// A value on pages of its own, four times the cache, read from its start:
// its chain runs up the file, so the stream asks for the pages ahead in
// groups of 64 KB (one transfer each) rather than one page at a time, and
// every byte comes back. A value read page by page would take about one
// transfer per page.
TEST_F(Strings, AValueReadFromItsStartIsReadAheadInGroups) {
    const uint32_t n = 4u * 1024 * 1024;
    const std::vector<uint8_t> bytes = bytes_of(n, 59);
    a_blob_column col;
    std::vector<uint8_t> row;
    a_string *s = store_and_clone(&col, bytes, &row);
    ASSERT_NE(s, nullptr);
    // At least this many pages hold it, and the cache keeps at most
    // cache_entries() of them.
    const uint32_t pages = n / kStorePageSize;
    ASSERT_GE(pages, 4 * cache_entries());
    const uint32_t served = aio_requests_served(), read = db.disk_reads.load();
    const std::string got = read_range(s, 0, n);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(memcmp(got.data(), bytes.data(), n), 0);
    const uint32_t transfers = aio_requests_served() - served;
    EXPECT_GE(db.disk_reads.load() - read, pages - cache_entries()) << "the value was read from the file";
    EXPECT_LT(transfers, pages / 8) << "transfers for " << pages << " pages";
    dbstr_release(s);
}

// The read-ahead keeps a group in flight ahead of the reader: wherever the
// stream stands in a chain that runs up the file, the page half a group
// (64 KB) further on has been asked for already, so the reader
// does not wait for a group it reaches. The chain's pages come from a
// first read; the second read checks the cache after each step.
TEST_F(Strings, AReaderFindsTheNextGroupAskedForBeforeItGetsThere) {
    const uint32_t n = 4u * 1024 * 1024;
    const std::vector<uint8_t> bytes = bytes_of(n, 61);
    a_blob_column col;
    std::vector<uint8_t> row;
    a_string *s = store_and_clone(&col, bytes, &row);
    ASSERT_NE(s, nullptr);
    // Each step's segment, and the bytes the stream had passed there.
    auto walk = [&](const std::function<void(const a_row_id &, uint32_t)> &at_step) {
        a_dbstr_stream_storage storage;
        IDbIStream *in = s->open_istream(&storage, 0, nullptr);
        auto *blob = dynamic_cast<BlobIStreamBase *>(in);
        ASSERT_NE(blob, nullptr);
        uint32_t seen = 0;
        while (!in->AtEnd()) {
            if (in->cur_ == in->end_ptr_) {
                in->Fill();
                continue;
            }
            at_step(blob->segment(), seen);
            seen += uint32_t(in->end_ptr_ - in->cur_);
            in->cur_ = in->end_ptr_;
        }
        in->~IDbIStream();
        EXPECT_EQ(seen, n);
    };
    std::vector<uint32_t> chain;
    walk([&](const a_row_id &rid, uint32_t) {
        if (chain.empty() || chain.back() != rid.page_index) chain.push_back(rid.page_index);
    });
    ASSERT_GT(chain.size(), 4 * cache_entries());
    const uint32_t kAhead = 65536 / kStorePageSize / 2;
    size_t step = 0;
    uint32_t checked = 0, missing = 0;
    walk([&](const a_row_id &rid, uint32_t) {
        while (step < chain.size() && chain[step] != rid.page_index) ++step;
        // Only where the next pages of the chain follow each other in
        // the file (the read-ahead's reason to read a group).
        if (step + kAhead >= chain.size() || chain[step + kAhead] != rid.page_index + kAhead) return;
        ++checked;
        const uint32_t page = uint32_t(rid.dbspace) << 28 | (rid.page_index + kAhead);
        if (!cache_lookup_entry(page, db.database_number) && ++missing < 4)
            ADD_FAILURE() << "page " << rid.page_index + kAhead << " not asked for with the reader at "
                          << rid.page_index;
    });
    EXPECT_GT(checked, chain.size() / 2);
    EXPECT_EQ(missing, 0u);
    dbstr_release(s);
}

}  // namespace
