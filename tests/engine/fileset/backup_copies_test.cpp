// Backup page copies: the page directory (growth of the root, lookups
// beyond its coverage), and a backup taken while writer tasks change pages
// reading every page as it was at the backup's start, each changed page
// copied once, the copies freed at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "engine/store/backup_copies.h"
#include "engine/store/fileset.h"
#include "engine/store/tarrow_store.h"
#include "tests/engine/fileset/store_fixture.h"
#include "tests/utils/tasking/tasking_helpers.h"

namespace {

constexpr uint32_t kPages = 200;

class Backup : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        main_path = make_file(0, "main.odb", kPages);
        open_main(48);
    }
    void TearDown() override {
        drop_files();
        StoreFixture::TearDown();
    }
    void set_value(uint32_t index, uint32_t value) { change_page_word(index, 200, value); }
    uint32_t backup_value(uint32_t index) {
        std::vector<uint8_t> page(kStorePageSize, 0);
        EXPECT_EQ(backup_read_page(&db, 0, index, page.data(), true), BACKUP_PAGE_GIVEN);
        return page_get32(page.data(), 200);
    }
};

TEST_F(Backup, DirectoryGrowsItsRootAndAnswersZeroBeyondIt) {
    const uint32_t e = dir_entries_per_page(kStorePageSize);
    uint32_t root = dir_new_root(&db);
    EXPECT_EQ(dir_lookup(&db, root, 5), 0u);
    dir_insert(&db, root, 5, 0xF0000123u);
    dir_insert(&db, root, e, 0xF0000124u);  // beyond a leaf root: the root's span becomes E
    CacheInfo *r = cache_get_page(root, db.database_number, 1, 0, 0);
    EXPECT_EQ(page_get32(r->image, DIR_OFF_SPAN), e);
    EXPECT_NE(page_get32(r->image, DIR_OFF_ENTRIES), 0u) << "the old entries moved to a child at entry 0";
    cache_release_page(r);
    dir_insert(&db, root, 3 * e * e + 7, 0xF0000125u);
    EXPECT_EQ(dir_lookup(&db, root, 5), 0xF0000123u);
    EXPECT_EQ(dir_lookup(&db, root, e), 0xF0000124u);
    EXPECT_EQ(dir_lookup(&db, root, 3 * e * e + 7), 0xF0000125u);
    EXPECT_EQ(dir_lookup(&db, root, 6), 0u);
    EXPECT_EQ(dir_lookup(&db, root, 3 * e * e + 8), 0u);
    EXPECT_EQ(dir_lookup(&db, root, 0x0FFFFFF0u), 0u);
    uint32_t before = db.map_pages.load();
    dir_free(&db, root, false);
    EXPECT_EQ(db.map_pages.load(), 0u);
    EXPECT_GT(before, 3u);
}

TEST_F(Backup, ReadsThePagesOfItsStartWhileWritersChangeThem) {
    for (uint32_t i = 11; i < kPages; ++i) set_value(i, 1000 + i);
    flush_pages();
    // Some pages changed again (and left dirty) before the backup starts.
    for (uint32_t i = 11; i < kPages; i += 7) set_value(i, 2000 + i);
    auto start_value = [](uint32_t i) { return (i - 11) % 7 == 0 ? 2000 + i : 1000 + i; };
    ASSERT_EQ(backup_begin(&db), 1);

    std::atomic<bool> stop{false};
    std::vector<std::set<uint32_t>> changed(3);
    std::vector<tasking_test::Body> writers(3);
    std::vector<Task *> tasks;
    for (int w = 0; w < 3; ++w) {
        writers[w].fn = [this, w, &changed, &stop] {
            uint32_t x = 12345u + uint32_t(w) * 977u;
            for (int n = 0; n < 300 && !stop.load(); ++n) {
                x = x * 1103515245u + 12345u;
                uint32_t i = 11 + (x >> 8) % (kPages - 11);
                set_value(i, 900000 + uint32_t(n));
                changed[w].insert(i);
            }
        };
        tasks.push_back(tasking_test::spawn(writers[w], "backup writer"));
    }
    // The backup reads while the writers run, and once more after them.
    for (int pass = 0; pass < 2; ++pass) {
        // A wrong page ends the pass, never the test: the writers still run
        // on this frame's locals until they are waited for below.
        for (uint32_t i = 11; i < kPages; ++i) {
            const uint32_t got = backup_value(i);
            if (got != start_value(i)) {
                ADD_FAILURE() << "page " << i << " read " << got << ", at the start it held " << start_value(i);
                break;
            }
        }
        if (pass == 0) {
            for (int w = 0; w < 3; ++w) ASSERT_TRUE(tasking_test::finished(writers[w], tasks[w]));
        }
    }
    std::set<uint32_t> all;
    for (auto &s : changed) all.insert(s.begin(), s.end());
    auto *f = static_cast<DatabaseFile *>(fileset_find(&db, 0));
    std::set<uint32_t> copies;
    for (uint32_t i = 11; i < kPages; ++i) {
        uint32_t c = dir_lookup(&db, f->backup_root, i);
        EXPECT_EQ(c != 0, all.count(i) == 1) << "page " << i;
        if (c) {
            EXPECT_TRUE(copies.insert(c).second) << "each copy is a page of its own";
        }
    }
    // Every changed page was copied once: one directory page, the header's
    // copy and the copies of the changed pages.
    EXPECT_EQ(db.map_pages.load(), uint32_t(all.size()) + 2);
    // The live pages hold the writers' values.
    for (uint32_t i : all) {
        CacheInfo *e = cache_get_page(page_number_make(0, i), db.database_number, 1, 0, 0);
        EXPECT_GE(page_get32(e->image, 200), 900000u);
        cache_release_page(e);
    }
    backup_end(&db);
    EXPECT_EQ(f->backup_root, 0u);
    EXPECT_EQ(db.map_pages.load(), 0u);
    // After the end a change copies nothing.
    set_value(20, 7);
    EXPECT_EQ(db.map_pages.load(), 0u);
    EXPECT_EQ(backup_value(20), 7u);
}

}  // namespace
