// Temporary strings on the real temporary file through a page cache of 32
// entries: a 1 MB value spills into a page chain, is read back byte-exact at
// random offsets after its pages left the cache, and after truncation
// reuses its chain; the inline/page boundary; the position index above
// 65,536 bytes; two strings sharing a chain never see each other's writes;
// the temporary-space limit; a compressed value that python3's zlib decodes.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include "engine/catalog/temp_space.h"
#include "engine/store/cache_read.h"
#include "engine/table/compression_streams.h"
#include "engine/table/position_index.h"
#include "tests/engine/temp_strings/temp_string_fixture.h"
#include "tests/engine/value_strings/value_test_support.h"

extern char **environ;

namespace {

using TempStrings = TempStringFixture;

uint32_t d_bytes() { return temp_page_data_bytes(); }

TEST_F(TempStrings, MegabyteSpillsReadsBackAndReusesItsChainAfterTruncation) {
    const std::string text = pattern(1 << 20, 1);
    DbTempString *s = temp_with(text);
    ASSERT_EQ(s->length, text.size());
    ASSERT_NE(s->page_chain, nullptr);
    const uint32_t pages = s->page_chain->pages;
    EXPECT_EQ(pages, (text.size() - s->capacity + d_bytes() - 1) / d_bytes());
    EXPECT_EQ(conn.temp_file_pages, pages);
    EXPECT_GT(pages, 8 * 32u) << "the value is many times the cache";

    const uint32_t reads_before = cache_physical_reads();
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        uint32_t off = rng() % uint32_t(text.size());
        uint32_t n = 1 + rng() % 9000;
        ASSERT_EQ(read_range(s, off, n), text.substr(off, n)) << "offset " << off << " count " << n;
    }
    EXPECT_GT(cache_physical_reads(), reads_before) << "pages came back from the temporary file";
    EXPECT_EQ(read_all(s), text);

    // Truncated back inline, then filled again: the same pages take the bytes.
    s->truncate(10);
    EXPECT_EQ(read_all(s), text.substr(0, 10));
    const std::string again = pattern(1 << 20, 2);
    ASSERT_TRUE(dbstr_append_bytes(s, reinterpret_cast<const uint8_t *>(again.data()), uint32_t(again.size())));
    EXPECT_EQ(s->page_chain->pages, pages) << "no new page was taken";
    EXPECT_EQ(conn.temp_file_pages, pages);
    EXPECT_EQ(read_all(s), text.substr(0, 10) + again);

    // Truncated into the middle of the chain: writing goes on from there.
    s->truncate(500000);
    ASSERT_TRUE(dbstr_append_bytes(s, reinterpret_cast<const uint8_t *>("tail"), 4));
    EXPECT_EQ(read_range(s, 499990, 100), (text.substr(0, 10) + again).substr(499990, 10) + "tail");

    dbstr_release(s);
    EXPECT_EQ(conn.temp_file_pages, 0u) << "the chain's pages went back";
}

TEST_F(TempStrings, InlineUpToCapacityThenTheFirstPage) {
    DbTempString *s = dbstr_new_temp(nullptr, 100, 1, nullptr, nullptr, false);
    const uint32_t cap = s->capacity;
    const std::string text = pattern(cap + d_bytes() + 5, 3);
    ASSERT_TRUE(dbstr_append_bytes(s, reinterpret_cast<const uint8_t *>(text.data()), cap));
    EXPECT_EQ(s->length, cap);
    EXPECT_EQ(s->page_chain, nullptr) << "exactly the capacity stays inline";
    ASSERT_TRUE(dbstr_append_bytes(s, reinterpret_cast<const uint8_t *>(text.data()) + cap, 1));
    ASSERT_NE(s->page_chain, nullptr);
    EXPECT_EQ(s->page_chain->pages, 1u);
    // The first page's data begins at string offset capacity.
    CacheInfo *e = cache_get_page(s->page_chain->first_page, db.database_number, 1, 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(page_usage(e->image), PAGE_USAGE_TEMP_STRING);
    EXPECT_EQ(e->image[TEMP_PAGE_OFF_DATA], uint8_t(text[cap]));
    EXPECT_EQ(page_get32(e->image, TEMP_PAGE_OFF_NEXT), 0u);
    cache_release_page(e);
    // A full first page, then one byte more: a second page, linked.
    ASSERT_TRUE(dbstr_append_bytes(s, reinterpret_cast<const uint8_t *>(text.data()) + cap + 1, d_bytes() - 1));
    EXPECT_EQ(s->page_chain->pages, 1u);
    ASSERT_TRUE(dbstr_append_bytes(s, reinterpret_cast<const uint8_t *>(text.data()) + cap + d_bytes(), 5));
    EXPECT_EQ(s->page_chain->pages, 2u);
    EXPECT_EQ(read_all(s), text);
    // Reading at the length ends at once; one before it gives the last byte.
    EXPECT_EQ(read_range(s, s->length, 10), "");
    EXPECT_EQ(read_range(s, s->length - 1, 10), text.substr(text.size() - 1));
    dbstr_release(s);
}

TEST_F(TempStrings, PositionIndexAboveSixtyFourKilobytes) {
    value_test::Coll utf8("UTF8", 'A');
    ASSERT_TRUE(utf8.ok);
    const UTCollationImplementationBase *c = utf8.get();
    // 65,536 bytes: never an index. 65,537: built on the first seek.
    for (uint32_t n : {65536u, 65537u}) {
        const std::string text = pattern(n, n);
        DbTempString *s = temp_with(text);
        a_dbstr_stream_storage st;
        IDbIStream *in = s->open_istream(&st, 0, nullptr);
        ASSERT_EQ(in->seek_char(n - 3, c), 1);
        uint8_t b[3];
        ASSERT_EQ(in->Read(b, 3), 3u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 3), text.substr(n - 3));
        EXPECT_EQ(s->page_chain->index != nullptr, n > 65536) << n;
        in->~IDbIStream();
        dbstr_release(s);
    }

    // Characters of 1, 2 and 3 bytes, so characters straddle page ends.
    std::string text, chars[] = {"a", "\xc3\xa9", "\xe2\x82\xac"};
    std::vector<uint32_t> starts;
    for (int i = 0; text.size() < 300000; ++i) {
        starts.push_back(uint32_t(text.size()));
        text += chars[(i * 7 + i / 3) % 3];
    }
    DbTempString *s = temp_with(text, 4099);
    const uint32_t nchars = uint32_t(starts.size());
    EXPECT_EQ(s->char_length(c), nchars);
    ASSERT_NE(s->page_chain->index, nullptr);
    EXPECT_TRUE(s->page_chain->index->counts_chars());
    std::mt19937 rng(11);
    for (int i = 0; i < 100; ++i) {
        uint32_t k = rng() % nchars;
        ASSERT_EQ(s->byte_length_of_chars(c, k), starts[k]) << k;
        a_dbstr_stream_storage st;
        IDbIStream *in = s->open_istream(&st, 0, nullptr);
        ASSERT_EQ(in->seek_char(k, c), 1);
        uint8_t b[8];
        uint32_t got = in->Read(b, 6);
        ASSERT_EQ(std::string(reinterpret_cast<char *>(b), got), text.substr(starts[k], 6)) << k;
        in->~IDbIStream();
    }
    EXPECT_EQ(s->byte_length_of_chars(c, nchars + 5), text.size());
    // Far byte offsets open through the index.
    for (int i = 0; i < 50; ++i) {
        uint32_t off = 20000 + rng() % uint32_t(text.size() - 20000);
        ASSERT_EQ(read_range(s, off, 40), text.substr(off, 40)) << off;
    }
    // A write drops the index's use: counts are taken afresh.
    ASSERT_TRUE(dbstr_append_bytes(s, reinterpret_cast<const uint8_t *>("zz"), 2));
    EXPECT_EQ(s->char_length(c), nchars + 2);
    // Cuts by characters through the index give the same bytes.
    a_string *sub = s->substring(nullptr, nchars - 10, 8, c);
    EXPECT_EQ(read_all(sub), text.substr(starts[nchars - 10], starts[nchars - 2] - starts[nchars - 10]));
    dbstr_release(sub);
    dbstr_release(s);
}

// Two strings on one chain (a copy in another heap, a prefix): writing
// through either copies the chain first, so the other's bytes never change.
TEST_F(TempStrings, SharedChainIsCopiedOnFirstWrite) {
    value_test::RequestHeap other;
    const std::string text = pattern(100000, 5);
    DbTempString *s = temp_with(text);
    TempPageChain *chain = s->page_chain;
    const uint32_t pages = chain->pages;

    a_string *copy = s->clone_to_heap(other.owner(), false);
    ASSERT_NE(copy, s);
    DbTempString *t = static_cast<DbTempString *>(copy);
    EXPECT_EQ(t->page_chain, chain) << "the copy shares the chain";
    EXPECT_EQ(chain->refs, 2u);
    // Truncate the copy into its chain and write over the shared bytes.
    t->truncate(50000);
    ASSERT_TRUE(dbstr_append_bytes(t, reinterpret_cast<const uint8_t *>(std::string(60000, 'X').data()), 60000));
    EXPECT_NE(t->page_chain, chain) << "the writer got a chain of its own";
    EXPECT_EQ(chain->refs, 1u);
    EXPECT_EQ(read_all(s), text) << "the other sharer's bytes are unchanged";
    EXPECT_EQ(read_all(t), text.substr(0, 50000) + std::string(60000, 'X'));

    // A prefix shares the chain too; appending to the original leaves it.
    a_string *p = s->prefix(70000);
    ASSERT_EQ(static_cast<DbTempString *>(p)->page_chain, chain);
    ASSERT_TRUE(dbstr_append_bytes(s, reinterpret_cast<const uint8_t *>("tail"), 4));
    EXPECT_EQ(read_all(p), text.substr(0, 70000));
    EXPECT_EQ(read_all(s), text + "tail");
    // Truncating and rewriting the prefix leaves the original.
    DbTempString *pt = static_cast<DbTempString *>(p);
    pt->truncate(40000);
    ASSERT_TRUE(dbstr_append_bytes(pt, reinterpret_cast<const uint8_t *>(std::string(100, 'Y').data()), 100));
    EXPECT_EQ(read_all(pt), text.substr(0, 40000) + std::string(100, 'Y'));
    EXPECT_EQ(read_all(s), text + "tail");
    dbstr_release(p);
    dbstr_release(copy);
    EXPECT_EQ(s->page_chain->pages, pages);
    dbstr_release(s);
    EXPECT_EQ(conn.temp_file_pages, 0u);
}

TEST_F(TempStrings, TemporarySpaceLimitFailsTheWriteAndKeepsWhatWasWritten) {
    conn.temp_space_checked = true;
    tempspace_set_limit(db.database_number, 3);
    DbTempString *s = dbstr_new_temp(nullptr, 100, 1, nullptr, nullptr, false);
    const std::string text = pattern(s->capacity + 5 * d_bytes(), 9);
    EXPECT_FALSE(dbstr_append_bytes(s, reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size())));
    EXPECT_EQ(request.error.entry, uint32_t(ERR_TEMP_SPACE_LIMIT));
    EXPECT_EQ(s->page_chain->pages, 3u);
    EXPECT_EQ(s->length, s->capacity + 3 * d_bytes());
    EXPECT_EQ(read_all(s), text.substr(0, s->length));
    tempspace_set_limit(db.database_number, 0);
    conn.temp_space_checked = false;
    req_clear_error(&request.error);
    dbstr_release(s);
}

// Runs argv without a shell; the exit status.
int run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(TempStrings, CompressedStringRoundTripsAndZlibDecodesIt) {
    std::string text;
    for (int i = 0; text.size() < 400000; ++i) text += "row " + std::to_string(i) + " of a compressible value; ";
    DbTempString *plain = temp_with(text);
    DbCompressedTempString *z = dbstr_new_compressed_temp(nullptr, plain);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->flags & DBSTR_COMPRESSED, DBSTR_COMPRESSED);
    EXPECT_EQ(z->length, text.size());
    EXPECT_LT(z->stored_count, text.size() / 4);
    EXPECT_GT(z->stored_count, z->capacity) << "the compressed bytes spill too";
    EXPECT_EQ(*z->compressed_size_ptr(), z->stored_count);
    EXPECT_EQ(read_all(z), text);
    EXPECT_EQ(read_range(z, 123457, 50), text.substr(123457, 50));
    EXPECT_EQ(z->first_byte(), uint8_t('r'));
    uint32_t count = 0;
    EXPECT_EQ(z->contiguous_data(&count), nullptr);

    // The raw bytes, decoded by python3's zlib.
    std::string raw(z->stored_count, '\0');
    {
        a_dbstr_stream_storage st;
        IDbIStream *in = z->open_raw_istream(&st, 0, nullptr);
        ASSERT_EQ(in->Read(&raw[0], z->stored_count), z->stored_count);
        EXPECT_EQ(in->Read(&raw[0], 1), 0u) << "the raw stream stops at the stored count";
        in->~IDbIStream();
    }
    const std::string in_path = dir + "/value.z", out_path = dir + "/value.txt";
    write_file(in_path, raw);
    ASSERT_EQ(run({"python3", "-c",
                   "import sys, zlib\n"
                   "data = open(sys.argv[1], 'rb').read()\n"
                   "open(sys.argv[2], 'wb').write(zlib.decompress(data))\n",
                   in_path, out_path}),
              0);
    EXPECT_EQ(read_file(out_path), text);

    // A compressed source is copied as it is; a copy in another heap shares.
    DbCompressedTempString *z2 = dbstr_new_compressed_temp(nullptr, z);
    ASSERT_NE(z2, nullptr);
    EXPECT_EQ(z2->stored_count, z->stored_count);
    EXPECT_EQ(read_all(z2), text);
    value_test::RequestHeap other;
    a_string *zc = z->clone_to_heap(other.owner(), false);
    EXPECT_EQ(read_range(zc, 300000, 30), text.substr(300000, 30));
    dbstr_release(zc);
    dbstr_release(z2);
    dbstr_release(z);
    dbstr_release(plain);
}

}  // namespace
