// Page allocators and raw page streams: byte comparisons as a table; chains
// written and read back across page boundaries (page size - 28 bytes fill
// exactly one page, one more takes a second); a shorter rewrite leaving the
// old chain linked; a block allocator giving back the pages it never handed
// out; an input stream that keeps its pages; a page bitmap saved into
// reserved page 9 and loaded back.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "engine/store/page_allocator.h"
#include "engine/store/page_bitmap.h"
#include "tests/engine/alloc_map/store_file_fixture.h"

namespace {

using namespace store_file_test;

constexpr uint32_t kRoom = kPageSize - 28;

TEST(BytesCompare, PositionAndDifference) {
    struct Case {
        const char *a, *b;
        uint32_t position;
        int16_t difference;
    } cases[] = {
        {"ab", "abc", 2, 1},  // a prefix compares as the greater string
        {"abc", "ab", 2, -1}, {"abc", "abc", 3, 0}, {"abd", "abc", 2, 1},
        {"a", "c", 0, -2},    {"", "x", 0, 1},      {"xyz", "xaz9", 1, 'y' - 'a'},
    };
    for (const Case &c : cases) {
        uint32_t r = 0;
        // The result packs two values into one word: the low half is the position of the first
        // difference, the high half the signed difference, a's byte minus b's. "xyz" against
        // "xaz9" gives position 1 and 'y' - 'a' = 24. When one string runs out first, the position
        // is its length and the difference is just 1 or -1.
        bytes_compare2(&r, reinterpret_cast<const uint8_t *>(c.a), uint16_t(strlen(c.a)),
                       reinterpret_cast<const uint8_t *>(c.b), uint16_t(strlen(c.b)));
        EXPECT_EQ(r & 0xFFFF, c.position) << c.a << " vs " << c.b;
        // The cast back to 16 signed bits matters: -2 sits in the high half as 0xFFFE, which would
        // otherwise compare as 65534.
        EXPECT_EQ(int16_t(r >> 16), c.difference) << c.a << " vs " << c.b;
    }
    // The record takes 6 bytes: one leading byte, the length 3 as two bytes with the low one
    // first, then three data bytes. The 0xEE after them is a guard that must not reach the copy.
    const uint8_t record[] = {0x80, 3, 0, 'a', 'b', 'c', 0xEE};
    uint8_t copy[7] = {};
    byte_record_copy(copy, record);
    EXPECT_EQ(memcmp(copy, record, 6), 0);
    EXPECT_EQ(copy[6], 0) << "only the record's own bytes are copied";
}

class RawStreams : public StoreFiles {
protected:
    RawStreams() : StoreFiles("page_allocators") {}
    void SetUp() override {
        StoreFiles::SetUp();
        db_.files[DBFILE_DBSPACE_MAIN] = main_;
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp, so db_ no longer refers to main_ when the base
        // fixture is torn down.
        db_.files[DBFILE_DBSPACE_MAIN] = nullptr;
        StoreFiles::TearDown();
    }
    // The bytes depend only on n and seed, so a failing case repeats exactly. Each byte comes from
    // bits 16 to 23 of the state, because the low bits of such a generator repeat after short
    // periods.
    static std::vector<uint8_t> bytes(uint32_t n, uint32_t seed) {
        std::vector<uint8_t> v(n);
        for (uint32_t i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            v[i] = uint8_t(seed >> 16);
        }
        return v;
    }
    // Writes data as a new chain of file_; answers its first page.
    a_page_number write_chain(const std::vector<uint8_t> &data) {
        // Declared before the stream that uses it, so it is destroyed after the stream.
        DbPageAllocator allocator(file_);
        RawPageOStream out(&db_, PAGE_USAGE_RAW_STREAM, &allocator);
        EXPECT_EQ(out.Write(data.data(), uint32_t(data.size())), data.size());
        EXPECT_FALSE(out.Failed());
        out.Close();
        return out.FirstPage();
    }
    std::vector<uint8_t> read_chain(a_page_number first) {
        RawPageIStream in(&db_, PAGE_USAGE_RAW_STREAM, first);
        std::vector<uint8_t> got;
        uint8_t buf[1000];
        for (;;) {
            const unsigned n = in.Read(buf, sizeof buf);
            got.insert(got.end(), buf, buf + n);
            // A short read marks the end of the chain. When the data is an exact multiple of 1000
            // bytes, one further read returns 0 and ends the loop.
            if (n < sizeof buf) break;
        }
        return got;
    }
    std::vector<a_page_number> chain_pages(a_page_number first) {
        std::vector<a_page_number> pages;
        // A next-page field of zero ends the chain. The limit of 100 pages makes the walk stop
        // even if the links form a loop.
        for (a_page_number p = first; p != 0 && pages.size() < 100;) {
            pages.push_back(p);
            CacheInfo *e = cache_get_page(p, kDb, 1, 0, 0);
            EXPECT_EQ(page_usage(e->image), PAGE_USAGE_RAW_STREAM);
            // The link is read while the page is still held; after the release the image may no
            // longer be used.
            p = page_get32(e->image, RAWPAGE_OFF_NEXT);
            cache_release_page(e);
        }
        return pages;
    }
    // Writes every changed cached page of both files to disk and drops
    // every cached page, so that what is read next comes from the files:
    // a page changed without being marked changed reads back as it was.
    void write_out_and_forget() {
        for (DatabaseFile *f : {main_, file_}) {
            // A page number holds the dbspace in its top 4 bits and the page's index within the
            // file in the lower 28, so index 9 of dbspace 1 is 0x10000009.
            const a_page_number base = a_page_number(f->dbspace()) << 28;
            for (uint32_t i = 0; i < f->page_count(); ++i) {
                CacheInfo *e = g_cache->FindCachedPage(base | i, kDb);
                if (!e) continue;
                // The image has to be written before the entry is discarded, since the cached copy
                // may be the only one with the change.
                if (e->flags & CACHE_FLAG_DIRTY) {
                    ASSERT_TRUE(f->WritePage(i, e->image));
                }
                g_cache->DiscardEntry(e);
                cache_release_page(e);
            }
        }
    }
    uint16_t used_end(a_page_number p) {
        CacheInfo *e = cache_get_page(p, kDb, 1, 0, 0);
        const uint16_t used = page_get16(e->image, RAWPAGE_OFF_USED_END);
        cache_release_page(e);
        return used;
    }
};

TEST_F(RawStreams, ChainsFillPagesExactlyAndReadBack) {
    struct Case {
        uint32_t size;
        size_t pages;
    } cases[] = {{1, 1}, {kRoom, 1}, {kRoom + 1, 2}, {3 * kRoom, 3}, {3 * kRoom + 500, 4}};
    uint32_t seed = 1;
    for (const Case &c : cases) {
        // A new seed for each case gives different bytes, so data left by an earlier chain can't
        // pass for this one.
        const std::vector<uint8_t> data = bytes(c.size, seed++);
        const a_page_number first = write_chain(data);
        ASSERT_NE(first, 0u);
        write_out_and_forget();
        const std::vector<a_page_number> pages = chain_pages(first);
        EXPECT_EQ(pages.size(), c.pages) << c.size << " bytes";
        // Every page but the last must be full. For kRoom + 1 bytes on 2 pages this gives 1, for 3
        // * kRoom on 3 pages it gives kRoom, a full last page rather than an empty extra one.
        const uint32_t last = c.size - kRoom * uint32_t(pages.size() - 1);
        EXPECT_EQ(used_end(pages.back()), RAWPAGE_DATA + last) << c.size << " bytes";
        EXPECT_EQ(read_chain(first), data) << c.size << " bytes";
    }
}

TEST_F(RawStreams, AShorterRewriteKeepsTheOldChainLinked) {
    const std::vector<uint8_t> old_data = bytes(3 * kRoom, 7);
    const a_page_number first = write_chain(old_data);
    const std::vector<a_page_number> old_pages = chain_pages(first);
    ASSERT_EQ(old_pages.size(), 3u);
    write_out_and_forget();  // the rewrite meets clean pages

    const std::vector<uint8_t> short_data = bytes(kRoom + 10, 8);
    {
        DbPageAllocator allocator(file_);
        RawPageOStream out(&db_, PAGE_USAGE_RAW_STREAM, &allocator);
        // Asked for with 0 where the reading helpers pass 1, because this page is about to be
        // changed.
        CacheInfo *e = cache_get_page(first, kDb, 0, 0, 0);
        cache_note_page_change(e);
        // The stream has the entry from here on; the test doesn't release it. There is no Close
        // either: the end of the scope finishes the stream before the pages are written out and
        // checked.
        out.Rewrite(e);
        out.Write(short_data.data(), uint32_t(short_data.size()));
    }
    write_out_and_forget();
    EXPECT_EQ(chain_pages(first), old_pages) << "the second page was reused and the third stays linked";
    EXPECT_EQ(used_end(old_pages[1]), RAWPAGE_DATA + 10);
    // A reader follows the links: the third page still holds its old bytes.
    std::vector<uint8_t> got = read_chain(first);
    // The first page gives kRoom bytes, the second 10 and the stale third another kRoom, so the
    // reader gets 2 * kRoom + 10 in total.
    ASSERT_EQ(got.size(), short_data.size() + kRoom);
    EXPECT_TRUE(std::equal(short_data.begin(), short_data.end(), got.begin()));
}

TEST_F(RawStreams, ABlockAllocatorGivesBackWhatItNeverHandedOut) {
    std::vector<CacheInfo *> given;
    std::vector<a_page_number> all;
    {
        DbPageBlockAllocator allocator(file_, 8, 0xFFFFFFFFu, PAGE_USAGE_RAW_STREAM);
        for (int i = 0; i < 3; ++i) {
            CacheInfo *e = allocator.NewPage(PAGE_USAGE_RAW_STREAM);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(page_usage(e->image), PAGE_USAGE_RAW_STREAM);
            all.push_back(e->page);
            cache_release_page(e);
        }
        EXPECT_EQ(allocator.handed_out(), 3u);
        // Adds the five pages that were not handed out, taking the block to be contiguous: if the
        // third page has index n, these are n + 1 to n + 5.
        for (uint32_t p = page_number_index(all.back()) + 1; all.size() < 8; ++p) all.push_back(kBase | p);
        for (a_page_number p : all) EXPECT_FALSE(file_->IsPageFree(p)) << "the block is allocated: " << std::hex << p;
    }
    // The allocator is gone by now. The three pages handed out stay allocated, and the other five
    // must be free again.
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(file_->IsPageFree(all[i]), i >= 3) << "page " << std::hex << all[i];
    // A page handed out goes back through its allocator.
    DbPageAllocator single(file_);
    CacheInfo *e = single.NewPage(PAGE_USAGE_RAW_STREAM);
    ASSERT_NE(e, nullptr);
    // The number is copied first, since the entry is given up by ReleasePage and must not be read
    // afterwards.
    const a_page_number pn = e->page;
    single.ReleasePage(e);
    EXPECT_TRUE(file_->IsPageFree(pn));
}

// Only collects the entries, without releasing them, so whoever owns the Keeper has to release
// each one.
struct Keeper : RawPageReceiver {
    std::vector<CacheInfo *> pages;
    void TakePage(CacheInfo *e) override { pages.push_back(e); }
};

TEST_F(RawStreams, AKeepingReaderHandsItsPagesOn) {
    const std::vector<uint8_t> data = bytes(2 * kRoom + 5, 3);
    const a_page_number first = write_chain(data);
    Keeper keeper;
    {
        RawPageIStream in(&db_, PAGE_USAGE_RAW_STREAM, first, true, &keeper);
        // Ten bytes more than the chain holds, so that the read runs into the end and returns a
        // short count.
        std::vector<uint8_t> got(data.size() + 10);
        EXPECT_EQ(in.Read(got.data(), uint32_t(got.size())), data.size());
        EXPECT_TRUE(in.AtEnd());
    }
    // Checked after the reader is destroyed, when it can't be holding a page any more. 2 * kRoom +
    // 5 bytes take two full pages and a third with 5 bytes.
    ASSERT_EQ(keeper.pages.size(), 3u);
    for (CacheInfo *e : keeper.pages) {
        EXPECT_EQ(tsk_rwlock_state(&e->latch), RW_EXCLUSIVE) << "kept pages stay latched for change";
        cache_release_page(e);
    }
}

TEST_F(RawStreams, ABitmapIsSavedInReservedPage9AndLoadedBack) {
    allocate(1, main_);  // the main file has its pages 9 and 10
    PageBitMap saved(kPageSize, kSpace, kSpace, false, nullptr);
    uint32_t seed = 99;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The same page can come up more than once, so the number of bits set may be below 20000;
        // the checks therefore compare the two counts.
        saved.Set(kBase | ((seed >> 8) % 200000));
    }
    ASSERT_TRUE(rawpage_save_object(&db_, 1, &saved));
    CacheInfo *e = cache_get_page(RAWPAGE_RESERVED_ODD, kDb, 1, 0, 0);
    EXPECT_EQ(page_usage(e->image), PAGE_USAGE_RAW_STREAM);
    EXPECT_NE(page_get32(e->image, RAWPAGE_OFF_NEXT), 0u) << "the bits need more than one page";
    cache_release_page(e);

    PageBitMap loaded(kPageSize, kSpace, kSpace, false, nullptr);
    ASSERT_TRUE(rawpage_load_object(&db_, 1, &loaded));
    EXPECT_EQ(loaded.CountSet(), saved.CountSet());
    // Equal counts together with every saved bit found in the loaded map prove that both hold the
    // same set; neither check would be enough alone.
    for (a_page_number p = saved.FindNext(0); p != 0; p = saved.FindNext(p))
        ASSERT_TRUE(loaded.Test(p)) << std::hex << p;

    // Saved again with fewer bits, the chain is reused from page 9.
    PageBitMap small(kPageSize, kSpace, kSpace, false, nullptr);
    small.Set(kBase | 77);
    ASSERT_TRUE(rawpage_save_object(&db_, 1, &small));
    PageBitMap back(kPageSize, kSpace, kSpace, false, nullptr);
    ASSERT_TRUE(rawpage_load_object(&db_, 1, &back));
    // Bits left over from the larger map saved before would show up in this count, while testing
    // page 77 alone would miss them.
    EXPECT_EQ(back.CountSet(), 1u);
    EXPECT_TRUE(back.Test(kBase | 77));
}

}  // namespace
