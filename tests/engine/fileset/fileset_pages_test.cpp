// Pages through the file set and the facade: temporary pages handed out
// formatted with their usage code, given back and handed out again, many
// more of them than the cache holds; a page bitmap written into real pages
// of the main file and loaded back by a second bitmap; the first change of
// a page of a dbspace records its open flag, the end of the next
// checkpoint clears it; an AES-encrypted database opened through the facade
// reads its pages plain through the cache and writes them encrypted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "engine/store/cache_flush.h"
#include "engine/store/fileset.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/tarrow_store.h"
#include "tests/engine/fileset/store_fixture.h"
#include "utils/messages/err_assertion.h"

namespace {

class StorePages : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        main_path = make_file(0, "main.odb", 41);
        open_main(32);
    }
    void TearDown() override {
        drop_files();
        StoreFixture::TearDown();
    }
    uint8_t open_flag(uint32_t dbspace) {
        CacheInfo *entry = fileset_header_page(&db, false);
        const uint8_t flag = entry ? reinterpret_cast<DbFileHeader *>(entry->image)->dbspace_open[dbspace] : 0xFF;
        if (entry) cache_release_page(entry);
        return flag;
    }
};

TEST_F(StorePages, TemporaryPagesAreFormattedAndReused) {
    IPhysicalStore *s = tarrow_store();
    CacheInfo *e = s->NewTempPage(&db, PAGE_USAGE_TEMP_STRING);
    ASSERT_NE(e, nullptr);
    const a_page_number first = e->page;
    EXPECT_EQ(page_number_dbspace(first), DBFILE_DBSPACE_TEMP);
    EXPECT_EQ(page_stored_number(e->image), first);
    EXPECT_EQ(page_usage(e->image), PAGE_USAGE_TEMP_STRING);
    for (uint32_t i = page_header_length(PAGE_USAGE_TEMP_STRING); i < kStorePageSize - 4; ++i)
        ASSERT_EQ(e->image[i], 0) << "the body is cleared at " << i;
    memset(e->image + 40, 0x61, 100);
    cache_release_page(e);

    // A hash index page is left for the index to lay out.
    CacheInfo *h = s->NewTempPage(&db, PAGE_USAGE_HASH_INDEX);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(page_usage(h->image), PAGE_USAGE_HASH_INDEX);
    EXPECT_NE(h->page, first);
    const a_page_number hash_page = h->page;
    cache_release_page(h);

    CacheInfo *again = cache_get_page(first, db.database_number, 1, 0, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->image[40], 0x61) << "the page keeps what was written into it";
    cache_release_page(again);

    s->ReleaseDbPage(&db, first, PAGE_USAGE_TEMP_STRING, 0xFFFFFFFFu);
    s->ReleaseDbPage(&db, hash_page, PAGE_USAGE_HASH_INDEX, 0xFFFFFFFFu);
    std::set<a_page_number> seen;
    for (int i = 0; i < 2; ++i) {
        CacheInfo *n = s->NewTempPage(&db, PAGE_USAGE_TEMP_STRING);
        ASSERT_NE(n, nullptr);
        seen.insert(n->page);
        cache_release_page(n);
    }
    EXPECT_TRUE(seen.count(first) && seen.count(hash_page)) << "given-back temporary pages come back at once";
}

TEST_F(StorePages, ManyMoreTemporaryPagesThanTheCacheHolds) {
    IPhysicalStore *s = tarrow_store();
    std::vector<a_page_number> pages;
    for (uint32_t i = 0; i < 200; ++i) {
        CacheInfo *e = s->NewTempPage(&db, PAGE_USAGE_TEMP_STRING);
        ASSERT_NE(e, nullptr) << i;
        page_put32(e->image, 40, i * 2654435761u);
        pages.push_back(e->page);
        cache_release_page(e);
    }
    EXPECT_EQ(std::set<a_page_number>(pages.begin(), pages.end()).size(), pages.size());
    for (uint32_t i = 0; i < pages.size(); ++i) {
        CacheInfo *e = cache_get_page(pages[i], db.database_number, 1, 0, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(page_get32(e->image, 40), i * 2654435761u) << "page read back from the temporary file";
        cache_release_page(e);
    }
    for (a_page_number p : pages) s->ReleaseDbPage(&db, p, PAGE_USAGE_TEMP_STRING, 0xFFFFFFFFu);
}

TEST_F(StorePages, BitmapWrittenIntoPagesLoadsBack) {
    IPhysicalStore *s = tarrow_store();
    a_page_bit_map *bits = s->CreatePageBitMap(&db, 0, false);
    const a_page_number members[] = {11, 12, 500, 40000, 123456};
    for (a_page_number p : members) bits->Set(p);
    bits->Write(false);
    const a_page_number first = bits->FirstBitmapPage();
    ASSERT_NE(first, 0u);
    CacheInfo *e = cache_get_page(first, db.database_number, 1, 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(page_usage(e->image), PAGE_USAGE_BITMAP);
    cache_release_page(e);

    a_page_bit_map *loaded = s->CreatePageBitMap(&db, 0, false);
    ASSERT_TRUE(loaded->Load(first));
    for (a_page_number p : members) EXPECT_TRUE(loaded->Test(p)) << p;
    EXPECT_FALSE(loaded->Test(13));
    EXPECT_EQ(loaded->CountSet(), 5u);
    loaded->DeleteThis();
    bits->ReleaseAllPages();
    bits->DeleteThis();
}

TEST_F(StorePages, FirstChangeRecordsTheOpenFlagCheckpointClearsIt) {
    make_file(1, "space1.odb", 17);
    ASSERT_FALSE(osf_failed(fileset_open_dbspace(&db, "space1.odb", 1)));
    IPhysicalStore *s = tarrow_store();
    // Settle what opening did to the main file first.
    if (s->BeginFileCheckpoint(&db)) {
        flush_pages();
        s->EndFileCheckpoint(&db);
    }
    EXPECT_EQ(open_flag(1), 0);
    EXPECT_EQ(open_flag(2), 0);

    CacheInfo *e = cache_get_page(page_number_make(1, 6), db.database_number, 0, 0, 0);
    ASSERT_NE(e, nullptr);
    cache_note_page_change(e);
    e->image[300] = 0x42;
    cache_release_page(e);
    EXPECT_EQ(open_flag(1), 1) << "the first change of a dbspace 1 page sets byte 87";
    EXPECT_EQ(open_flag(2), 0);

    ASSERT_EQ(s->BeginFileCheckpoint(&db), 1);
    flush_pages();
    s->EndFileCheckpoint(&db);
    EXPECT_EQ(open_flag(1), 0) << "the end of the checkpoint clears it";
    EXPECT_EQ(fileset_find(&db, 1)->checkpoint_page_count(), fileset_find(&db, 1)->page_count());

    // Closing cleanly: the flag is cleared by the close's record.
    s->RecordFileOpen(&db, fileset_find(&db, 1), false);
    fileset_close(fileset_find(&db, 1), false);
    EXPECT_FALSE(fileset_find(&db, 1)->is_open());
}

TEST_F(StoreFixture, EncryptedDatabaseThroughTheFacade) {
    encrypt("facade key");
    main_path = make_file(0, "secret.odb", 41, [](uint32_t i, uint8_t *page) {
        if (i == 20) memcpy(page + 300, "plain words on page twenty", 26);
    });
    make_cache(32);
    IPhysicalStore *s = tarrow_store();
    ASSERT_FALSE(osf_failed(s->OpenMainFiles(&db, main_path.c_str())));
    finish_recovery(&db);

    CacheInfo *e = cache_get_page(20, db.database_number, 0, 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(memcmp(e->image + 300, "plain words on page twenty", 26), 0) << "decrypted on its way into the cache";
    cache_note_page_change(e);
    memcpy(e->image + 300, "changed words on page 20!!", 26);
    cache_release_page(e);
    flush_pages();

    // On disk the page is neither the old nor the new text.
    std::vector<uint8_t> raw(kStorePageSize);
    int fd = open(main_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, raw.data(), kStorePageSize, 20 * kStorePageSize), ssize_t(kStorePageSize));
    close(fd);
    const std::string disk(reinterpret_cast<const char *>(raw.data()), raw.size());
    EXPECT_EQ(disk.find("changed words"), std::string::npos);
    EXPECT_EQ(disk.find("plain words"), std::string::npos);
    EXPECT_TRUE(s->DecodePage(&db, raw.data(), 20));
    EXPECT_EQ(memcmp(raw.data() + 300, "changed words on page 20!!", 26), 0);

    db.unclean_close_allowed = true;
    s->DeleteAllFiles(&db);
    s->FreeAllFiles(&db);
}

}  // namespace

namespace {

// A page freed for the next checkpoint in a file that is not changed again
// is still given back by that checkpoint.
TEST_F(StorePages, DeferredFreeInAnUnchangedFileIsFreedAtTheNextCheckpoint) {
    make_file(1, "space2.odb", 17);
    ASSERT_FALSE(osf_failed(fileset_open_dbspace(&db, "space2.odb", 1)));
    IDatabaseFile *file = fileset_find(&db, 1);
    IPhysicalStore *s = tarrow_store();
    uint32_t hint = 0, page = 0;
    ASSERT_EQ(file->AllocatePages(PAGE_USAGE_NEW, &hint, 1, &page, 0xFFFFFFFFu), 1u);
    for (int i = 0; i < 2; ++i) {  // settle: the page now existed at a checkpoint
        if (s->BeginFileCheckpoint(&db)) {
            flush_pages();
            s->EndFileCheckpoint(&db);
        }
    }
    ASSERT_FALSE(file->IsPageFree(page));
    file->FreePage(page, false);
    EXPECT_EQ(file->DeferredFreeCount(), 1u) << "deferred until the checkpoint";
    ASSERT_EQ(s->BeginFileCheckpoint(&db), 1) << "a deferred free alone makes the file take part";
    flush_pages();
    s->EndFileCheckpoint(&db);
    EXPECT_EQ(file->DeferredFreeCount(), 0u) << "given back to the map by the checkpoint";
    EXPECT_TRUE(file->IsPageFree(page));
    s->RecordFileOpen(&db, file, false);
    fileset_close(file, false);
}

}  // namespace

namespace {

// A small cache whose every page waits for a pre-image that is not durable
// yet (48 pages changed after a checkpoint, in a cache of 32, with no log
// commit between): the log is committed so the pages can be written, and
// no change is lost across a crash-free reopen.
TEST_F(StoreFixture, FullCacheOfPendingPreImagesCommitsTheLogAndGoesOn) {
    constexpr uint32_t kFirst = 11, kChanged = 48;
    main_path = make_file(0, "full.odb", kFirst + kChanged + 2);
    make_cache(32);
    IPhysicalStore *s = tarrow_store();
    ASSERT_FALSE(osf_failed(s->OpenMainFiles(&db, main_path.c_str())));
    finish_recovery(&db);
    for (uint32_t p = kFirst; p < kFirst + kChanged; ++p) {
        CacheInfo *e = cache_get_page(p, db.database_number, 0, 0, 0);
        ASSERT_NE(e, nullptr) << "page " << p;
        cache_note_page_change(e);
        memcpy(e->image + 300, &p, sizeof p);
        cache_release_page(e);
    }
    EXPECT_GT(db.checkpoint_log->durable_counter(), 0u) << "the pre-images were committed";
    ASSERT_EQ(s->BeginFileCheckpoint(&db), 1);
    flush_pages();
    s->EndFileCheckpoint(&db);
    s->RecordFileOpen(&db, fileset_find(&db, 0), false);
    flush_pages();
    s->CloseAllFiles(&db);
    s->FreeAllFiles(&db);
    cache_destroy();

    make_cache(32);
    DbFileDatabase again;
    test_db_record(&again, &settings, db.database_number, dir);
    ASSERT_FALSE(osf_failed(s->OpenMainFiles(&again, main_path.c_str())));
    finish_recovery(&again);
    for (uint32_t p = kFirst; p < kFirst + kChanged; ++p) {
        CacheInfo *e = cache_get_page(p, again.database_number, 1, 0, 0);
        ASSERT_NE(e, nullptr);
        uint32_t got = 0;
        memcpy(&got, e->image + 300, sizeof got);
        cache_release_page(e);
        EXPECT_EQ(got, p) << "page " << p << " kept its change";
    }
    again.unclean_close_allowed = true;
    s->DeleteAllFiles(&again);
    s->FreeAllFiles(&again);
}

// A page saved for a rollback (here in a temporary page) is installed as
// the image of the page it names when it is a page of the logged table;
// another table's page is refused (201118) before anything is installed.
// The file's page-number check dumps a mismatching image before it stops.
TEST_F(StorePages, RollbackPagesAreInstalledOnlyForTheLoggedTable) {
    const a_page_number target = page_number_make(0, 20);
    auto saved_copy = [&](uint32_t table) {
        CacheInfo *e = tarrow_store()->NewTempPage(&db, PAGE_USAGE_TEMP_STRING);
        EXPECT_NE(e, nullptr);
        page_format(e->image, kStorePageSize, target, PAGE_USAGE_TABLE, true);
        page_put32(e->image, 24, table);
        memset(e->image + 400, 0x3c, 32);
        return e;
    };
    fileset_install_rollback_page(&db, saved_copy(9), 9);
    CacheInfo *e = cache_get_page(target, db.database_number, 1, 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->image[400], 0x3c) << "the saved image is the page now";
    EXPECT_EQ(page_usage(e->image), PAGE_USAGE_TABLE);
    EXPECT_TRUE(e->flags & CACHE_FLAG_DIRTY) << "and reaches the file";
    cache_release_page(e);
    EXPECT_DEATH(
        {
            err_set_fatal_action(ERR_FATAL_ABORT);
            fileset_install_rollback_page(&db, saved_copy(8), 9);
        },
        "201118");

    IDatabaseFile *main = fileset_find(&db, 0);
    std::vector<uint8_t> image(kStorePageSize);
    page_format(image.data(), kStorePageSize, page_number_make(0, 21), PAGE_USAGE_HEAP, true);
    EXPECT_TRUE(main->CheckPageNumber(page_number_make(0, 21), image.data(), true));
    EXPECT_DEATH(
        {
            err_set_fatal_action(ERR_FATAL_ABORT);
            main->CheckPageNumber(page_number_make(0, 22), image.data(), true);
        },
        "201100");
    EXPECT_EQ(access((dir + "/assert.dmp").c_str(), F_OK), 0) << "the image was dumped beside the file";
}

// A file closed while changed pages of it are still in the cache (a stop
// whose final checkpoint failed) leaves them unwritten: a pass of the idle
// writer between the close and the freeing of the file objects writes
// nothing through the closed descriptor, and the file keeps its old pages.
TEST_F(StoreFixture, ChangedPagesOfAClosedFileAreNotWrittenAfterTheClose) {
    constexpr uint32_t kFirst = 11, kChanged = 6;
    main_path = make_file(0, "closing.odb", kFirst + kChanged + 2);
    make_cache(32);
    IPhysicalStore *s = tarrow_store();
    ASSERT_FALSE(osf_failed(s->OpenMainFiles(&db, main_path.c_str())));
    finish_recovery(&db);
    for (uint32_t p = kFirst; p < kFirst + kChanged; ++p) {
        CacheInfo *e = cache_get_page(p, db.database_number, 0, 0, 0);
        ASSERT_NE(e, nullptr) << "page " << p;
        cache_note_page_change(e);
        memcpy(e->image + 300, "changed after the checkpoint", 28);
        cache_release_page(e);
    }
    // Their pre-images are durable, so nothing but the close holds the
    // pages back from the idle writer.
    db.checkpoint_log->Commit();
    db.unclean_close_allowed = true;
    s->CloseAllFiles(&db);
    cache_idle_write(255, 0, 256);
    EXPECT_EQ(db.failed_entry.load(), 0u) << "a page was written to the closed file";
    s->FreeAllFiles(&db);
    std::vector<uint8_t> raw(kStorePageSize);
    int fd = open(main_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (uint32_t p = kFirst; p < kFirst + kChanged; ++p) {
        ASSERT_EQ(pread(fd, raw.data(), raw.size(), off_t(p) * kStorePageSize), ssize_t(raw.size()));
        EXPECT_NE(memcmp(raw.data() + 300, "changed after the checkpoint", 28), 0) << "page " << p;
    }
    close(fd);
}

}  // namespace
