// A hash index whose pages go through the real page cache, in a cache of
// only 24 entries: the index grows to many times the cache, so its changed
// pages are written out before their frames are reused and read back when
// needed, and every entry is still found. Once over pages of a file of its
// own (dbspace 15, pages handed out by the test), once over the database's
// temporary file through the store facade.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "engine/store/cache_read.h"
#include "engine/store/fileset.h"
#include "engine/store/page_cache.h"
#include "engine/store/tarrow_store.h"
#include "engine/txn/hash_index.h"
#include "tests/engine/fileset/store_fixture.h"
#include "utils/tasking/task.h"

namespace {

class HashIndexOnTempFile : public StoreFixture {
protected:
    virtual uint32_t CacheEntries() { return 24; }
    void SetUp() override {
        StoreFixture::SetUp();
        main_path = make_file(0, "main.odb", 41);
        make_cache(CacheEntries());
        OSStatus st = fileset_open_main(&db, main_path.c_str());
        ASSERT_FALSE(osf_failed(st)) << st.kind << " " << st.code;
    }
    void TearDown() override {
        db.unclean_close_allowed = true;
        fileset_delete_all(&db);
        fileset_free_all(&db);
        StoreFixture::TearDown();
    }
};

uint64_t spread(uint32_t i) { return hash_key_from48((uint64_t(i) * 0x9E3779B97F4Aull) & 0xFFFFFFFFFFFFull); }

// n entries {spread(i), i}, then each found with its payload.
void fill(HashIndex &ix, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t e[12] = {};
        HashIndex::SetEntryKey(e, spread(i));
        memcpy(e + 6, &i, 4);
        HashPos pos(&ix);
        ASSERT_FALSE(pos.FindEntry(e)) << i;
        ASSERT_EQ(pos.Insert(e), HASH_STATUS_INSERTED) << i;
    }
}
void check(HashIndex &ix, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        HashPos pos(&ix);
        ASSERT_TRUE(pos.Find(spread(i))) << i;
        uint32_t v;
        memcpy(&v, pos.Entry() + 6, 4);
        ASSERT_EQ(v, i);
    }
}

// Pages of a file of dbspace 15 through the cache; the test hands out page
// numbers itself (a free list, the file grown ahead).
class FilePages : public HashIndexPages {
public:
    FilePages(DatabaseFile *file, uint32_t database) : file_(file), database_(database) {}
    uint32_t PageSize() override { return g_cache->page_size; }
    uint32_t Trailer() override { return PAGE_TRAILER_SIZE; }
    CacheInfo *NewPage() override {
        uint32_t index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            index = next_++;
        }
        CacheInfo *e = g_cache->GetPageForOverwrite(file_, page_number_make(15, index));
        if (e) page_format(e->image, g_cache->page_size, page_number_make(15, index), PAGE_USAGE_HASH_INDEX, true);
        ++made_;
        return e;
    }
    CacheInfo *GetPage(uint32_t page, bool shared) override { return cache_get_page(page, database_, shared, 0, 0); }
    CacheInfo *TryResidentPage(uint32_t page) override { return g_cache->FindCachedPage(page, database_); }
    void NoteChange(CacheInfo *e) override { cache_note_page_change(e); }
    void Release(CacheInfo *e) override { cache_release_page(e); }
    void FreePage(CacheInfo *e) override {
        free_.push_back(page_number_index(e->page));
        cache_release_page(e);
    }
    bool DiscardsAll() override { return false; }
    uint32_t made_ = 0;

private:
    DatabaseFile *file_;
    uint32_t database_;
    uint32_t next_ = 1;
    std::vector<uint32_t> free_;
};

TEST_F(HashIndexOnTempFile, PagesAreWrittenOutAndReadBack) {
    DatabaseFile file(&db, 15);
    ASSERT_FALSE(osf_failed(file.Open("index.tmp", O_RDWR | O_CREAT, dir.c_str(), nullptr)));
    ASSERT_TRUE(file.Grow(600, true));
    cache_register_file(&file, false);
    uint32_t reads_before = cache_physical_reads();
    {
        FilePages pages(&file, db.database_number);
        HashIndex ix(&pages, 12, true);
        const uint32_t n = 20000;
        fill(ix, n);
        ASSERT_LT(pages.made_, 600u);
        EXPECT_GT(ix.PageCount(), 3 * 24) << "the index outgrew the cache";
        check(ix, n);
        EXPECT_GT(cache_physical_reads(), reads_before + 24) << "pages came back from the file";
    }
    cache_forget_file(&file);
    file.Close(false);
}

TEST_F(HashIndexOnTempFile, GrowsPastTheCacheAndReadsPagesBack) {
    TempFileHashPages pages(&db);
    CacheInfo *probe = tarrow_store()->NewTempPage(&db, PAGE_USAGE_HASH_INDEX);
    if (!probe) GTEST_SKIP() << "the temporary file hands out no pages yet";
    pages.FreePage(probe);
    const uint32_t n = 20000;
    {
        HashIndex ix(&pages, 12, true);
        fill(ix, n);
        EXPECT_GT(ix.PageCount(), 3 * 24) << "the index outgrew the cache";
        check(ix, n);
        IDatabaseFile *temp = fileset_find(&db, DBFILE_DBSPACE_TEMP);
        ASSERT_NE(temp, nullptr);
        EXPECT_GE(temp->page_count(), static_cast<uint32_t>(ix.PageCount()));
    }
}

// Room for the latches of every thread below, still far fewer entries
// than the index has pages.
class HashIndexOnTempFileThreaded : public HashIndexOnTempFile {
protected:
    uint32_t CacheEntries() override { return 48; }
};

// Readers look keys up while two writers insert (bucket splits, new
// directory pages) in a cache a fraction of the index's size, so pages are
// evicted all the time and their entries come back holding other pages of
// the same index: a get that went back to a remembered entry without
// confirming its page would read another page's slots or entries, and a
// key already inserted would be missing or carry another key's payload.
TEST_F(HashIndexOnTempFileThreaded, LookupsBesideSplitsAndEvictionsFindEveryKey) {
    TempFileHashPages pages(&db);
    CacheInfo *probe = tarrow_store()->NewTempPage(&db, PAGE_USAGE_HASH_INDEX);
    if (!probe) GTEST_SKIP() << "the temporary file hands out no pages yet";
    pages.FreePage(probe);
    constexpr uint32_t kWriters = 2, kReaders = 3, kPerWriter = 12000;
    constexpr uint32_t kAbsent = 1u << 30;  // keys from here up are never inserted
    HashIndex ix(&pages, 12, true);
    std::atomic<uint32_t> inserted[kWriters] = {};
    std::atomic<uint32_t> writing{kWriters}, wrong{0}, lookups{0};
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (uint32_t j = 0; j < kPerWriter; ++j) {
                uint32_t i = j * kWriters + w;
                uint8_t e[12] = {};
                HashIndex::SetEntryKey(e, spread(i));
                memcpy(e + 6, &i, 4);
                HashPos pos(&ix);
                if (pos.FindEntry(e) || pos.Insert(e) != HASH_STATUS_INSERTED) wrong.fetch_add(1);
                pos.Release();
                inserted[w].store(j + 1, std::memory_order_release);
            }
            writing.fetch_sub(1);
        });
    }
    for (uint32_t r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            std::mt19937 rng(31 + r);
            // The readers go on until the writers are done and each has done
            // a round of lookups after that.
            for (bool last = false; !last;) {
                last = writing.load() == 0;
                for (uint32_t n = 0; n < 200; ++n) {
                    uint32_t w = rng() % kWriters, have = inserted[w].load(std::memory_order_acquire);
                    if (have == 0) continue;
                    uint32_t i = (rng() % have) * kWriters + w;
                    // One cursor at a time: a second descent while the first
                    // holds its bucket would wait behind a queued writer.
                    HashPos pos(&ix);
                    uint32_t v = ~i;
                    if (pos.Find(spread(i))) memcpy(&v, pos.Entry() + 6, 4);
                    if (v != i) wrong.fetch_add(1);
                    if (pos.Find(spread(kAbsent + rng() % kAbsent))) wrong.fetch_add(1);
                    lookups.fetch_add(1);
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(lookups.load(), kReaders * 200u);
    EXPECT_GT(ix.PageCount(), 3 * 48) << "the index outgrew the cache";
    check(ix, kWriters * kPerWriter);
}

}  // namespace
