// Changing cached pages: begin-modify needs the only shared hold, the first
// change goes to the file's first-change processing and later ones stamp the
// database counter (201502 when the page is newer), a page taken for
// overwrite is not read and keeps a pending pre-image, and a remembered
// entry is re-latched only while it holds the same page (by its change
// counter, or by the page it held).
#include <gtest/gtest.h>

#include "engine/store/cache_io.h"
#include "tests/engine/page_cache/cache_fixture.h"

namespace {

using namespace cache_test;

std::atomic<int> g_first_changes{0};
void count_first_change(IDatabaseFile *file, CacheInfo *e) {
    g_first_changes.fetch_add(1);
    if (!cache_mark_entry_changed(e)) dbfile_count_dirty(file);
}
bool never_older(IDatabaseFile *, uint64_t) { return false; }
const CacheChangeOps kCounting = {count_first_change, never_older};

// Another thread task holds a page (shared or exclusive) for the object's
// life.
class HeldElsewhere {
public:
    HeldElsewhere(uint32_t page, int shared) : other_(1) {
        other_[0].fn = [this, page, shared] {
            CacheInfo *x = cache_get_page(page, kDb, shared, 0, 0);
            held_.store(1);
            while (!go_.load()) usleep(1000);
            cache_release_page(x);
        };
        EXPECT_NE(tsk_create_thread_task(run_entry, reinterpret_cast<uintptr_t>(&other_[0]), 256 * 1024, "holder"),
                  nullptr);
        while (!held_.load()) usleep(1000);
    }
    ~HeldElsewhere() {
        go_.store(1);
        wait_tasks(other_);
    }

private:
    std::atomic<int> held_{0}, go_{0};
    std::vector<Runner> other_;
};

class PageChange : public PageCache {
protected:
    void SetUp() override {
        PageCache::SetUp();
        g_first_changes = 0;
        saved_ = cache_change_ops();
        cache_set_change_ops(&kCounting);
    }
    void TearDown() override {
        cache_set_change_ops(saved_);
        PageCache::TearDown();
    }
    const CacheChangeOps *saved_ = nullptr;
};

TEST_F(PageChange, BeginModifyNeedsTheOnlySharedHoldThenFirstChangeThenStamps) {
    CacheInfo *e = cache_get_page(3, kDb, 1, 0, 0);
    ASSERT_NE(e, nullptr);
    uint64_t before = e->change_counter;
    {
        HeldElsewhere reader(3, 1);
        EXPECT_EQ(cache_begin_modify(e), 0) << "another task reads the page";
        EXPECT_EQ(e->change_counter, before);
    }

    ASSERT_EQ(cache_begin_modify(e), 1);
    EXPECT_EQ(tsk_rwlock_state(&e->latch), RW_EXCLUSIVE);
    EXPECT_EQ(e->change_counter, before + 1);
    EXPECT_TRUE(e->flags & CACHE_FLAG_DIRTY);
    EXPECT_EQ(g_first_changes.load(), 1);
    EXPECT_EQ(file_->changed_pages(), 1u);
    cache_release_page(e);

    // A second change of the dirty page is stamped with the database counter.
    db_.modification_counter = 777;
    e = cache_get_page(3, kDb, 1, 0, 0);
    ASSERT_EQ(cache_begin_modify(e), 1);
    EXPECT_EQ(g_first_changes.load(), 1) << "the pre-image is saved once";
    EXPECT_EQ(cache_page_mod_counter(e), 777u);
    EXPECT_EQ(e->change_counter, before + 2);
    cache_release_page(e);

    // A page newer than its database is a broken counter.
    e = cache_get_page(3, kDb, 0, 0, 0);
    db_.modification_counter = 5;
    EXPECT_DEATH(cache_note_page_change(e), "201502");
    cache_release_page(e);
}

TEST_F(PageChange, OverwriteTakesAnEntryWithoutReadingAndKeepsAPendingPreimage) {
    uint32_t before = cache_physical_reads();
    CacheInfo *e = g_cache->GetPageForOverwrite(file_, 7);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(cache_physical_reads(), before) << "a page overwritten whole is not read";
    EXPECT_EQ(e->state, uint32_t(CACHE_STATE_NORMAL));
    EXPECT_EQ(e->file, file_);
    EXPECT_EQ(tsk_rwlock_state(&e->latch), RW_EXCLUSIVE);
    e->flags |= CACHE_FLAG_DIRTY | CACHE_FLAG_PREIMAGE_PENDING | CACHE_FLAG_TTPAGE;
    dbfile_count_dirty(file_);
    cache_release_page(e);

    CacheInfo *again = g_cache->GetPageForOverwrite(file_, 7);
    EXPECT_EQ(again, e);
    EXPECT_FALSE(e->flags & CACHE_FLAG_DIRTY);
    EXPECT_FALSE(e->flags & CACHE_FLAG_TTPAGE);
    EXPECT_TRUE(e->flags & CACHE_FLAG_PREIMAGE_PENDING) << "the old image's pre-image still guards the disk";
    EXPECT_EQ(file_->changed_pages(), 0u);
    cache_release_page(e);
}

TEST_F(PageChange, RelatchOnlyWhileTheEntryHoldsTheRememberedPage) {
    CacheInfo *e = cache_get_page(5, kDb, 1, 0, 0);
    uint64_t remembered = e->change_counter;
    cache_release_page(e);
    ASSERT_EQ(cache_relatch_entry(e, remembered, 0, 1), 1);
    cache_release_page(e);
    uint8_t not_an_entry[sizeof(CacheInfo)];
    EXPECT_EQ(cache_relatch_entry(reinterpret_cast<CacheInfo *>(not_an_entry), remembered, 1, 1), 0);
    EXPECT_EQ(cache_relatch_entry(reinterpret_cast<CacheInfo *>(reinterpret_cast<char *>(e) + 4), remembered, 1, 1), 0);

    e = cache_get_page(5, kDb, 0, 0, 0);
    g_cache->DiscardEntry(e);
    cache_release_page(e);
    EXPECT_EQ(cache_relatch_entry(e, remembered, 1, 0), 0) << "the entry lost its page";
    EXPECT_EQ(tsk_rwlock_state(&e->latch), RW_FREE);
}

// Going back to a remembered entry by the page it held: only while, under
// the latch, the entry still holds that page readable; never waiting.
TEST_F(PageChange, RelatchByPageOnlyWhileTheEntryHoldsItReadable) {
    CacheInfo *e = cache_get_page(5, kDb, 1, 0, 0);
    cache_release_page(e);
    ASSERT_EQ(cache_relatch_page(e, 5, kDb, 1), 1);
    EXPECT_EQ(e->image[100], 35) << "the page's own image";
    cache_release_page(e);
    ASSERT_EQ(cache_relatch_page(e, 5, kDb, 0), 1);
    EXPECT_EQ(tsk_rwlock_state(&e->latch), RW_EXCLUSIVE);
    cache_release_page(e);

    uint8_t not_an_entry[sizeof(CacheInfo)] = {};
    struct Case {
        const char *what;
        CacheInfo *entry;
        uint32_t page, database;
    } refused[] = {
        {"another page", e, 6, kDb},
        {"not an entry", reinterpret_cast<CacheInfo *>(not_an_entry), 5, kDb},
        {"inside an entry", reinterpret_cast<CacheInfo *>(reinterpret_cast<char *>(e) + 4), 5, kDb},
    };
    for (const Case &c : refused) {
        EXPECT_EQ(cache_relatch_page(c.entry, c.page, c.database, 1), 0) << c.what;
        EXPECT_EQ(tsk_rwlock_state(&e->latch), RW_FREE) << c.what;
    }
    EXPECT_DEATH(cache_relatch_page(e, 5, kDb + 1, 1), "101417") << "a page of another database than the request's";

    // A read-fault mark or an I/O state keeps the caller on the lookup path.
    e = cache_get_page(5, kDb, 0, 0, 0);
    e->flags |= CACHE_FLAG_NUMBER_MISMATCH;
    cache_release_page(e);
    EXPECT_EQ(cache_relatch_page(e, 5, kDb, 1), 0) << "marked damaged";
    e = cache_get_page(5, kDb, 0, 0, 1);
    e->flags &= static_cast<uint8_t>(~CACHE_FLAG_NUMBER_MISMATCH);
    e->state = CACHE_STATE_IO_BASE;
    cache_release_page(e);
    EXPECT_EQ(cache_relatch_page(e, 5, kDb, 1), 0) << "in I/O";
    e->state = CACHE_STATE_NORMAL;

    // Held exclusively by another task: refused at once, not waited for.
    {
        HeldElsewhere writer(5, 0);
        EXPECT_EQ(cache_relatch_page(e, 5, kDb, 1), 0) << "latched exclusively elsewhere";
    }

    // Discarded, then reused for another page: the old page is refused, the
    // new one accepted.
    e = cache_get_page(5, kDb, 0, 0, 0);
    g_cache->DiscardEntry(e);
    cache_release_page(e);
    EXPECT_EQ(cache_relatch_page(e, 5, kDb, 1), 0) << "the entry lost its page";
    CacheInfo *reused = nullptr;
    for (uint32_t p = 20; p < kFilePages && reused != e; ++p) {
        CacheInfo *x = cache_get_page(p, kDb, 1, 0, 0);
        cache_release_page(x);
        if (x == e) reused = x;
    }
    ASSERT_EQ(reused, e) << "the freed entry was taken again";
    const uint32_t now = e->page;
    EXPECT_EQ(cache_relatch_page(e, 5, kDb, 1), 0) << "the entry holds page " << now;
    ASSERT_EQ(cache_relatch_page(e, now, kDb, 1), 1);
    EXPECT_EQ(e->image[100], uint8_t(now * 7));
    cache_release_page(e);
}

TEST_F(PageChange, TablePageOwnerIsRecordedUnlessNone) {
    CacheInfo *e = cache_get_page(6, kDb, 0, 0, 0);
    cache_mark_table_page(e, CACHE_NO_PAGE, 1);
    EXPECT_FALSE(e->flags & (CACHE_FLAG_TTPAGE | CACHE_FLAG_BPAGE));
    cache_mark_table_page(e, 42, 3);
    EXPECT_EQ(e->owner, 42u);
    EXPECT_TRUE(e->flags & CACHE_FLAG_TTPAGE);
    EXPECT_TRUE(e->flags & CACHE_FLAG_BPAGE);
    cache_mark_table_page(e, 43, 2);
    EXPECT_EQ(e->owner, 43u);
    EXPECT_FALSE(e->flags & CACHE_FLAG_BPAGE);
    cache_release_page(e);
}

}  // namespace
