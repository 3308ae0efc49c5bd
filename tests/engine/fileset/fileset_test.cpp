// File set tests: the main file opened with the temporary file and both
// registered with the cache; further dbspaces beside the main file; open
// flags recorded and cleared in the main header and read back at open; a
// file closed while its open flag is recorded stops with 201117 (in a
// death test) unless an unclean close is allowed; the temporary file
// deleted whenever it is closed; a checkpoint with nothing changed does
// nothing; header words and the database stamp written through the cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/store/cache_read.h"
#include "engine/store/fileset.h"
#include "engine/store/tarrow_store.h"
#include "tests/engine/fileset/store_fixture.h"

namespace {

// Each test opens real files built in the fixture's directory and checks the result in three
// places: the file objects' state bits, the header page as the cache holds it, and the names on
// disk. SetUp makes the main file and the cache but opens nothing, so a test chooses its own open
// call and can also test one that fails. Header bytes are read through the cache because the
// recording calls change the cached page, which may not have reached the disk yet.
class FileSet : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // Sizes of 1 + whole growth steps of 8 pages come out exact.
        main_path = make_file(0, "main.odb", 41);
        make_cache();
    }
    // Several tests end with files still open, some after changes that no checkpoint has taken in.
    // Unclean closes are therefore allowed first, so that a recorded open flag cannot stop the
    // process during cleanup. The files are deleted while their objects still exist, and the
    // objects are freed afterwards.
    void TearDown() override {
        db.unclean_close_allowed = true;
        fileset_delete_all(&db);
        fileset_free_all(&db);
        StoreFixture::TearDown();
    }
    // Hands back the cache entry as well as the header, because the header points into the entry's
    // image. The caller must release the entry, and only after its last use of the header. When
    // the page cannot be had, both are null.
    DbFileHeader *cached_header(CacheInfo **entry) {
        *entry = cache_get_page(0, db.database_number, 1, 0, 0);
        return *entry ? reinterpret_cast<DbFileHeader *>((*entry)->image) : nullptr;
    }
    uint8_t open_flag(uint32_t dbspace) {
        CacheInfo *entry = nullptr;
        DbFileHeader *h = cached_header(&entry);
        // 0xFF stands for an unreadable header. It equals neither 0 nor 1, so a failed read cannot
        // pass for a cleared or a recorded flag.
        const uint8_t flag = h ? h->dbspace_open[dbspace] : 0xFF;
        if (entry) cache_release_page(entry);
        return flag;
    }
};

TEST_F(FileSet, MainAndTemporaryFilesOpenTogether) {
    OSStatus st = fileset_open_main(&db, main_path.c_str());
    ASSERT_FALSE(osf_failed(st)) << st.kind << " " << st.code;
    IDatabaseFile *main = fileset_find(&db, 0), *temp = fileset_find(&db, DBFILE_DBSPACE_TEMP);
    ASSERT_TRUE(main && temp);
    EXPECT_TRUE(main->is_open());
    EXPECT_TRUE(temp->is_open());
    EXPECT_EQ(main->page_count(), 41u);
    // Only two files are open here, so this value is not a count of open files.
    EXPECT_EQ(db.file_slots_in_use, 16u);
    EXPECT_TRUE(main->state() & DBF_STATE_CLEANABLE);
    EXPECT_FALSE(main->state() & DBF_STATE_OPEN_RECORDED);
    EXPECT_TRUE(fileset_exists(&db, 0));
    EXPECT_FALSE(fileset_exists(&db, 1));
    EXPECT_FALSE(fileset_exists(&db, DBFILE_DBSPACE_TEMP)) << "only dbspaces 0 to 14 count";

    // The cache reads the main file's pages through the registered file.
    CacheInfo *entry = cache_get_page(3, db.database_number, 1, 0, 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(page_usage(entry->image), PAGE_USAGE_HEAP);
    cache_release_page(entry);

    const char *name = nullptr;
    // Fragments and the high word start at 9 because the expected answer is 0: a call that left
    // them unwritten would fail the checks below.
    uint32_t pages = 0, fragments = 9, high = 9, low = 0;
    ASSERT_TRUE(fileset_file_info(&db, 0, &name, &pages, &fragments));
    EXPECT_EQ(std::string(name), main_path);
    EXPECT_EQ(pages, 41u);
    EXPECT_EQ(fragments, 0u);
    ASSERT_TRUE(fileset_file_bytes(&db, 0, &high, &low));
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(low, 41u * kStorePageSize);
    EXPECT_EQ(fileset_load_checkpoint_count(main), 41u);

    // Copied before the close, so that the later check for the file on disk does not depend on
    // what the file object still holds.
    const std::string temp_path = temp->name();
    EXPECT_EQ(access(temp_path.c_str(), F_OK), 0);
    fileset_close_all(&db);
    EXPECT_FALSE(main->is_open());
    EXPECT_EQ(access(temp_path.c_str(), F_OK), -1) << "the temporary file goes whenever it is closed";
    EXPECT_EQ(access(main_path.c_str(), F_OK), 0) << "close_all keeps the main file";
}

TEST_F(FileSet, FailedMainOpenLeavesNothingOpen) {
    const std::string missing = dir + "/missing.odb";
    OSStatus st = fileset_open_main(&db, missing.c_str());
    EXPECT_TRUE(osf_failed(st));
    // A failed open of the main file leaves no file object at all, for the temporary file either.
    // A refused create of a further dbspace differs: its object can still be found, but is not
    // open.
    EXPECT_EQ(fileset_find(&db, 0), nullptr);
    EXPECT_EQ(fileset_find(&db, DBFILE_DBSPACE_TEMP), nullptr);
    EXPECT_EQ(db.file_slots_in_use, 0u);
}

TEST_F(FileSet, DbspacesOpenBesideTheMainFile) {
    ASSERT_FALSE(osf_failed(fileset_open_main(&db, main_path.c_str())));
    make_file(2, "space2.odb", 17);
    OSStatus st = fileset_open_dbspace(&db, "space2.odb", 2);
    ASSERT_FALSE(osf_failed(st)) << st.code;
    EXPECT_TRUE(fileset_exists(&db, 2));
    EXPECT_EQ(fileset_find(&db, 2)->page_count(), 17u);
    EXPECT_FALSE(osf_failed(fileset_open_dbspace(&db, "space2.odb", 2))) << "an open file stays as it is";

    st = fileset_create_dbspace(&db, "space3.odb", 3);
    ASSERT_FALSE(osf_failed(st)) << st.code;
    IDatabaseFile *created = fileset_find(&db, 3);
    EXPECT_TRUE(created->state() & DBF_STATE_CHANGED);
    EXPECT_EQ(access((dir + "/space3.odb").c_str(), F_OK), 0);
    EXPECT_TRUE(fileset_grow(&db, 3, 5, true));
    // A lower bound: the header page plus the 5 pages asked for make 6, and growth in whole steps
    // may add more.
    EXPECT_GE(created->page_count(), 6u);

    // A create over an existing file is refused and opens nothing.
    fileset_drop_dbspace(&db, 3);
    EXPECT_EQ(access((dir + "/space3.odb").c_str(), F_OK), -1) << "a dropped dbspace is deleted";
    make_file(4, "space4.odb", 3);
    st = fileset_create_dbspace(&db, "space4.odb", 4);
    EXPECT_TRUE(osf_failed(st));
    EXPECT_FALSE(fileset_find(&db, 4)->is_open());
}

TEST_F(FileSet, OpenFlagsAreRecordedAndCleared) {
    ASSERT_FALSE(osf_failed(fileset_open_main(&db, main_path.c_str())));
    make_file(1, "space1.odb", 12);
    make_file(2, "space2.odb", 12);
    ASSERT_FALSE(osf_failed(fileset_open_dbspace(&db, "space1.odb", 1)));
    ASSERT_FALSE(osf_failed(fileset_open_dbspace(&db, "space2.odb", 2)));
    IDatabaseFile *one = fileset_find(&db, 1);

    // Recording changes two things together, the dbspace's byte in the main file's header and the
    // state bit of the file object. Both are checked after setting and again after clearing.
    fileset_record_open(&db, one, true);
    EXPECT_EQ(open_flag(1), 1);
    EXPECT_EQ(open_flag(2), 0) << "a dbspace never changed keeps byte 88 at 0";
    EXPECT_TRUE(one->state() & DBF_STATE_OPEN_RECORDED);
    // The query takes a page number but answers for the page's whole dbspace: page 5 here and page
    // 0 below give the same answer.
    EXPECT_TRUE(fileset_open_flag_set(&db, page_number_make(1, 5)));
    EXPECT_FALSE(fileset_open_flag_set(&db, page_number_make(2, 5)));
    EXPECT_TRUE(tarrow_store()->IsFileOpenFlagSet(&db, page_number_make(1, 0)));

    fileset_record_open(&db, one, false);
    EXPECT_EQ(open_flag(1), 0);
    EXPECT_FALSE(one->state() & DBF_STATE_OPEN_RECORDED);
    EXPECT_FALSE(fileset_find(&db, DBFILE_DBSPACE_TEMP)->state() & DBF_STATE_OPEN_RECORDED);
}

TEST_F(FileSet, CheckpointWithNothingChangedDoesNothing) {
    ASSERT_FALSE(osf_failed(fileset_open_main(&db, main_path.c_str())));
    // A return of 0 means that no checkpoint was started, so no matching end call follows and the
    // checkpoint counter stays at 0.
    EXPECT_EQ(fileset_checkpoint_begin(&db), 0);
    EXPECT_FALSE(fileset_find(&db, 0)->state() & DBF_STATE_CHECKPOINT) << "no checkpoint runs";
    EXPECT_EQ(db.checkpoints.load(), 0u);
}

TEST_F(FileSet, CheckpointClearsOpenFlagsAndRecordsCounts) {
    ASSERT_FALSE(osf_failed(fileset_open_main(&db, main_path.c_str())));
    make_file(1, "space1.odb", 12);
    ASSERT_FALSE(osf_failed(fileset_open_dbspace(&db, "space1.odb", 1)));
    IDatabaseFile *one = fileset_find(&db, 1);
    // Growing first moves the page count away from the one the file was opened with, so the
    // equality checked after the begin shows that the count was really taken over.
    ASSERT_TRUE(one->Grow(4, true));
    // No data page is changed through the cache here, so the file is marked changed directly to
    // give the checkpoint something to do.
    one->change_state(DBF_STATE_CHANGED, 0);
    fileset_record_open(&db, one, true);
    ASSERT_EQ(open_flag(1), 1);

    ASSERT_EQ(fileset_checkpoint_begin(&db), 1);
    EXPECT_TRUE(one->state() & DBF_STATE_CHECKPOINT);
    // The begin already drops the recorded bit from the file object, while the header byte is
    // checked for 0 only after the end.
    EXPECT_FALSE(one->state() & (DBF_STATE_CHANGED | DBF_STATE_OPEN_RECORDED));
    EXPECT_EQ(one->checkpoint_page_count(), one->page_count()) << "the checkpoint page count rolls";
    // The count is stored in the dbspace's own header, page 0 of dbspace 1, and not in the main
    // file's header where the open flags are.
    CacheInfo *entry = cache_get_page(page_number_make(1, 0), db.database_number, 1, 0, 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(reinterpret_cast<DbFileHeader *>(entry->image)->checkpoint_pages, one->page_count());
    cache_release_page(entry);

    fileset_checkpoint_end(&db);
    EXPECT_EQ(open_flag(1), 0) << "the end of the checkpoint clears the flag";
    EXPECT_FALSE(one->state() & DBF_STATE_CHECKPOINT);
    EXPECT_EQ(db.checkpoints.load(), 1u);
    CacheInfo *h = nullptr;
    DbFileHeader *header = cached_header(&h);
    ASSERT_NE(header, nullptr);
    EXPECT_NE(header->checkpoint_minute, 0u) << "the checkpoint's start time is recorded";
    cache_release_page(h);
}

TEST_F(FileSet, ClosingAFileMarkedDirtyStops) {
    ASSERT_FALSE(osf_failed(fileset_open_main(&db, main_path.c_str())));
    make_file(1, "space1.odb", 12);
    ASSERT_FALSE(osf_failed(fileset_open_dbspace(&db, "space1.odb", 1)));
    IDatabaseFile *one = fileset_find(&db, 1);
    fileset_record_open(&db, one, true);

    // The death test runs the close in a child process, so in this process the file is still open
    // with its flag recorded, and the same close can be tried again below.
    EXPECT_DEATH(fileset_close(one, false), "201117");

    // Allowed unclean close: no stop.
    db.unclean_close_allowed = true;
    fileset_close(one, false);
    EXPECT_FALSE(one->is_open());
}

TEST_F(FileSet, HeaderWordsAndStampThroughTheCache) {
    ASSERT_FALSE(osf_failed(fileset_open_main(&db, main_path.c_str())));
    IPhysicalStore *s = tarrow_store();
    uint32_t old = 0;
    // Each exchange returns the value it replaces, so every call also checks the one before it.
    // The values run from the normal signature to the creating one, then to 0x11111111, and
    // MarkDatabaseComplete brings the normal one back. The last exchange writes the value it
    // expects to find and so leaves the header unchanged.
    fileset_set_signature(&db, HDR_SIGNATURE_CREATING, &old);
    EXPECT_EQ(old, uint32_t(HDR_SIGNATURE));
    EXPECT_EQ(s->ExchangeHeaderSignature(&db, 0x11111111u), uint32_t(HDR_SIGNATURE_CREATING));
    s->MarkDatabaseComplete(&db);
    EXPECT_EQ(s->ExchangeHeaderSignature(&db, HDR_SIGNATURE), uint32_t(HDR_SIGNATURE));
    s->SetHeaderWord168(&db, 0xABCD0123u);
    EXPECT_EQ(s->GetHeaderWord168(&db), 0xABCD0123u);
    // One call stores the 64-bit value and also sets the backup mark in the header's state, so
    // both are checked on the same cached header.
    s->SetHeaderWord240Flagged(&db, 0x0102030405060708ull);
    CacheInfo *entry = nullptr;
    DbFileHeader *h = cached_header(&entry);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(s->GetHeaderWord240(h), 0x0102030405060708ull);
    EXPECT_TRUE(h->state & HDR_STATE_BACKUP_MARK);
    EXPECT_TRUE(entry->flags & CACHE_FLAG_DIRTY) << "a written header is marked changed";
    cache_release_page(entry);

    make_file(1, "space1.odb", 12);
    ASSERT_FALSE(osf_failed(fileset_open_dbspace(&db, "space1.odb", 1)));
    s->SetDatabaseStamp(&db, 0x77770);
    // The stamp goes into the header of each of the two open database files, not just the main
    // one, so page 0 of both dbspaces is read back.
    for (uint32_t d : {0u, 1u}) {
        CacheInfo *e = cache_get_page(page_number_make(d, 0), db.database_number, 1, 0, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(reinterpret_cast<DbFileHeader *>(e->image)->stamp, 0x77770u) << d;
        cache_release_page(e);
    }
    EXPECT_FALSE(settings.state & 0x1000) << "the stamping state bit is cleared again";
}

}  // namespace
