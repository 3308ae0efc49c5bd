// Recovery from the checkpoint log: which pre-image of a page is installed
// (a table of cases), flagged pre-images of an operation, a torn log page
// nobody needs (repaired, message 18050), two torn pages (201865), a torn
// page recovery needs (201866), a log whose end cannot be read (nothing
// installed), a pre-image beyond its file (201864).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/store/checkpoint_recovery.h"
#include "engine/store/page_encoding.h"
#include "tests/engine/checkpoint_log/ckpt_fixture.h"
#include "tests/support/captured_output.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/tres_res_file.h"

using namespace ckpt_test;

namespace {

// Pre-images of one scan in log order: (page, counter); the last checkpoint
// counter is 100 and the running checkpoint (when not 0) started at 200.
TEST(RestoreFilterRules, TheOldestPreImageSinceTheCheckpointIsInstalled) {
    struct Image {
        uint32_t page;
        uint64_t counter;
        bool installed;
    };
    struct Case {
        const char *what;
        uint64_t start;
        std::vector<Image> log;
    } cases[] = {
        {"older than the checkpoint: nothing", 0, {{20, 90, false}, {21, 100, false}}},
        {"newer: installed", 0, {{20, 101, true}, {21, 150, true}}},
        {"running: before its start", 200, {{20, 150, true}}},
        {"running: only after its start", 200, {{20, 250, true}}},
        {"running: both, in time order", 200, {{20, 150, true}, {20, 250, false}}},
        {"running: both, the newer lower in the log", 200, {{20, 250, false}, {20, 150, true}}},
        {"old and new of one page", 0, {{20, 50, false}, {20, 120, true}}},
        {"one page per dbspace", 0, {{20, 120, true}, {(3u << 28) | 20, 130, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RestoreFilter f(nullptr, 100, c.start);
        for (uint32_t i = 0; i < c.log.size(); ++i) f.Note(c.log[i].page, c.log[i].counter, 1000 + i);
        for (uint32_t i = 0; i < c.log.size(); ++i)
            EXPECT_EQ(f.ShouldInstall(c.log[i].page, c.log[i].counter, 1000 + i), c.log[i].installed) << i;
    }
}

class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch_dir_in("checkpoint_recovery", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        path = dir + "/main.odb";
    }
    static void scribble(MiniStore &s, uint32_t index, uint32_t generation, bool operation = false) {
        uint8_t *img = s.Change(index, operation);
        uint8_t keep[24];
        memcpy(keep, img, 24);
        fill_page(img, index, generation);
        memcpy(img, keep, 24);
    }
    // Five pre-images at n .. n+4 made old by a checkpoint, then two new
    // ones at n and n+1 for pages written to disk; the store is left as a
    // crash leaves it. *expected: the pages as the checkpoint left them.
    uint32_t prepare(std::vector<uint8_t> *expected) {
        MiniStore s(path);
        s.Create(65);
        EXPECT_TRUE(s.Open());
        const uint32_t n = s.file()->allocated_pages();
        for (uint32_t i = 20; i < 25; ++i) scribble(s, i, 1);
        EXPECT_TRUE(s.Checkpoint(expected));
        for (uint32_t i : {30u, 31u}) {
            scribble(s, i, 2);
            EXPECT_TRUE(s.Write(i));
        }
        return n;
    }
    // Damages the middle of a log page on disk (its header stays readable).
    void tear(uint32_t log_page) {
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        chmod(path.c_str(), 0600);
        uint8_t junk[512];
        memset(junk, 0xA5, sizeof junk);
        ASSERT_EQ(pwrite(fd, junk, sizeof junk, off_t(log_page) * kPageSize + 1024), ssize_t(sizeof junk));
        close(fd);
    }
    // Page index of the file holds generation gen's body.
    bool holds(uint32_t index, uint32_t gen) {
        PlainFile f(path);
        std::vector<uint8_t> img(kPageSize), want(kPageSize);
        fill_page(want.data(), index, gen);
        return f.open && f.file->ReadPage(index, img.data(), false) &&
               memcmp(img.data() + 24, want.data() + 24, kPageSize - 48) == 0;
    }
    void load_catalog() {
        const char *b = std::getenv("ORV_BINARY_DIR");
        ASSERT_EQ(res.open((std::string(b ? b : ".") + "/res/orvlgen10.res").c_str()), 1);
        msg_catalog_init(&catalog, nullptr);
        UTResFile *files[] = {&res};
        msg_catalog_set_files(&catalog, files, 1);
        msg_set_server_catalog(&catalog);
    }
    void TearDown() override { msg_set_server_catalog(nullptr); }

    std::string dir, path;
    UTTresResFile res;
    msg_catalog catalog;
};

TEST_F(RecoveryTest, ACrashRestoresThePagesOfTheCheckpoint) {
    std::vector<uint8_t> expected;
    prepare(&expected);
    MiniStore r(path);
    ASSERT_TRUE(r.Open(false));
    EXPECT_TRUE(r.log()->recovery_pending());
    EXPECT_EQ(r.Snapshot(65), expected) << "restored before recovery ends";
    const uint64_t counter = r.db().modification_counter.load();
    EXPECT_GE(counter, r.log()->last_checkpoint_counter());
    r.log()->FinishRecovery();
    EXPECT_FALSE(r.log()->recovery_pending());
    EXPECT_GT(r.log()->last_checkpoint_counter(), counter) << "a fresh checkpoint is declared";
    EXPECT_EQ(r.log()->regions().UsedPages(false), 0u) << "the whole log is reusable";
    // A second crash right away restores nothing more.
    r.Close();
    MiniStore again(path);
    ASSERT_TRUE(again.Open());
    EXPECT_EQ(again.Snapshot(65), expected);
}

TEST_F(RecoveryTest, FlaggedPreImagesUndoOneOperation) {
    MiniStore s(path);
    s.Create(65);
    ASSERT_TRUE(s.Open());
    const std::vector<uint8_t> at_open = s.Snapshot(65);
    scribble(s, 20, 1, true);   // the operation's page
    scribble(s, 21, 1, false);  // someone else's
    ASSERT_TRUE(s.Write(20));
    ASSERT_TRUE(s.Write(21));
    const std::vector<uint8_t> written = s.Snapshot(65);
    s.log()->RestoreFlaggedPages();
    const std::vector<uint8_t> after = s.Snapshot(65);
    auto page = [](const std::vector<uint8_t> &v, uint32_t i) {
        return std::vector<uint8_t>(v.begin() + i * kPageSize, v.begin() + (i + 1) * kPageSize);
    };
    std::vector<uint8_t> p20 = page(at_open, 20), a20 = page(after, 20);
    p20[PAGE_OFF_FLAGS] &= uint8_t(~CKPT_PAGE_FLAG_OPERATION);
    a20[PAGE_OFF_FLAGS] &= uint8_t(~CKPT_PAGE_FLAG_OPERATION);
    EXPECT_EQ(a20, p20) << "page 20 is back as it was";
    EXPECT_EQ(page(after, 21), page(written, 21)) << "page 21 keeps its change";
}

TEST_F(RecoveryTest, OneTornPageNobodyNeedsIsRepaired) {
    std::vector<uint8_t> expected;
    const uint32_t n = prepare(&expected);
    tear(n + 3);  // an old pre-image of the closed interval
    load_catalog();
    Captured out;
    MiniStore r(path);
    ASSERT_TRUE(r.Open());
    EXPECT_EQ(r.log()->torn_page(), n + 3);
    EXPECT_EQ(r.Snapshot(65), expected);
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", n + 3);
    EXPECT_TRUE(out.has(hex)) << "message 18050 names the page";
    EXPECT_TRUE(out.has("torn"));
    // The page now reads as a new page numbered 0.
    std::vector<uint8_t> img(kPageSize);
    uint32_t got = 0;
    ASSERT_FALSE(osf_failed(r.file()->ReadRawPages(img.data(), n + 3, 1, &got)));
    PageEncodingSettings enc = ckpt_encoding(r.file());
    ASSERT_TRUE(page_decode(&enc, img.data(), n + 3, false, false, true, false));
    EXPECT_EQ(page_usage(img.data()), PAGE_USAGE_NEW);
    EXPECT_EQ(page_stored_number(img.data()), 0u);
}

// The write (or sync) of a torn page's repair fails: reported, the open is
// refused instead of ending the process, and the next open repairs it.
uint64_t g_fail_offset = 0;
int g_fail_op = 0;
int fail_one_offset(int op, const OSFile *, uint64_t offset, uint32_t) {
    if (op != g_fail_op) return 0;
    if (op == OSF_FAULT_WRITE && offset != g_fail_offset) return 0;
    return EIO;
}

TEST_F(RecoveryTest, ATornPageWhoseRepairFailsRefusesTheOpenUntilItCanBeRepaired) {
    std::vector<uint8_t> expected;
    const uint32_t n = prepare(&expected);
    tear(n + 3);
    g_fail_offset = uint64_t(n + 3) * kPageSize;
    for (int op : {int(OSF_FAULT_WRITE), int(OSF_FAULT_SYNC)}) {
        SCOPED_TRACE(op == OSF_FAULT_WRITE ? "write" : "sync");
        g_fail_op = op;
        Captured out;
        {
            osf_fault_hook = fail_one_offset;
            MiniStore r(path);
            const bool opened = r.Open(false);
            osf_fault_hook = nullptr;
            EXPECT_FALSE(opened) << "the open is refused";
            ASSERT_NE(r.log(), nullptr);
            EXPECT_NE(r.log()->damage().find("could not be repaired"), std::string::npos) << r.log()->damage();
        }
        EXPECT_TRUE(out.has("201868"));
    }
    MiniStore r(path);
    ASSERT_TRUE(r.Open()) << "with the device well again the page is repaired";
    EXPECT_EQ(r.Snapshot(65), expected);
    std::vector<uint8_t> img(kPageSize);
    uint32_t got = 0;
    ASSERT_FALSE(osf_failed(r.file()->ReadRawPages(img.data(), n + 3, 1, &got)));
    PageEncodingSettings enc = ckpt_encoding(r.file());
    EXPECT_TRUE(page_decode(&enc, img.data(), n + 3, false, false, true, false));
}

// A log recovery cannot trust is reported and the open refused, with
// nothing installed; the process goes on.
TEST_F(RecoveryTest, TornPagesThatRefuseTheOpen) {
    std::vector<uint8_t> expected;
    const uint32_t n = prepare(&expected);
    const std::string saved = read_file(path);
    auto restore_file = [&] {
        chmod(path.c_str(), 0600);
        write_file(path, saved);
    };
    struct Case {
        std::vector<uint32_t> torn;
        const char *error;
    } cases[] = {
        {{n + 3, n + 4}, "are both invalid"},  // two torn pages
        {{n + 1}, "recovery needs"},           // the pre-image of page 31, needed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        restore_file();
        for (uint32_t t : c.torn) tear(t);
        {
            MiniStore r(path);
            EXPECT_FALSE(r.Open()) << "the open is refused";
            ASSERT_NE(r.log(), nullptr);
            EXPECT_NE(r.log()->damage().find(c.error), std::string::npos) << r.log()->damage();
        }
        EXPECT_TRUE(holds(30, 2)) << "nothing was installed";
    }
}

// The log's last pages are missing from the file: the restore stops before
// installing anything rather than replay a log it could not read whole.
TEST_F(RecoveryTest, ALogWhoseEndWasNotReadIsNotReplayed) {
    std::vector<uint8_t> expected;
    const uint32_t n = prepare(&expected);
    {
        PlainFile f(path);
        ASSERT_TRUE(f.open);
        EXPECT_EQ(f.file->allocated_pages(), n + 5) << "the log's end is the file's allocated size";
    }
    // Shorter than the log's end: the open is refused.
    chmod(path.c_str(), 0600);
    ASSERT_EQ(truncate(path.c_str(), off_t(n + 4) * kPageSize), 0);
    {
        MiniStore r(path);
        EXPECT_FALSE(r.Open());
    }
    // Cut after the open: the restore finds the end missing and reports
    // the log damaged.
    ASSERT_EQ(truncate(path.c_str(), off_t(n + 5) * kPageSize), 0);
    {
        HeaderSettings s;
        setup_settings(&s);
        DbFileDatabase db;
        db.settings = &s;
        DatabaseFile f(&db, 0);
        ASSERT_FALSE(osf_failed(f.Open(path.c_str(), O_RDWR, nullptr, nullptr)));
        db.files[0] = &f;
        chmod(path.c_str(), 0600);
        ASSERT_EQ(truncate(path.c_str(), off_t(n + 4) * kPageSize), 0);
        CheckpointLog *log = CheckpointLog::Create(&db, &f, CheckpointLogOptions{});
        db.checkpoint_log = log;
        log->RestoreSystemDbspace();
        EXPECT_TRUE(log->damaged());
        EXPECT_NE(log->damage().find("could not be read"), std::string::npos) << log->damage();
        log->DeleteThis();
        db.checkpoint_log = nullptr;
        db.files[0] = nullptr;
        f.Close(false);
    }
    // Page 30 still holds what was written after the checkpoint.
    chmod(path.c_str(), 0600);
    ASSERT_EQ(truncate(path.c_str(), off_t(n + 5) * kPageSize), 0);
    EXPECT_TRUE(holds(30, 2)) << "not restored";
}

TEST_F(RecoveryTest, APreImageBeyondItsFileRefusesTheOpen) {
    {
        MiniStore s(path);
        s.Create(65);
        ASSERT_TRUE(s.Open());
        scribble(s, 40, 1);
        ASSERT_TRUE(s.Write(40));
    }
    // The header now says the file had 32 pages at the checkpoint.
    std::string bytes = read_file(path);
    DbFileHeader *h = reinterpret_cast<DbFileHeader *>(&bytes[0]);
    h->checkpoint_pages = 32;
    chmod(path.c_str(), 0600);
    write_file(path, bytes);
    MiniStore r(path);
    EXPECT_FALSE(r.Open());
    ASSERT_NE(r.log(), nullptr);
    EXPECT_NE(r.log()->damage().find("does not have"), std::string::npos) << r.log()->damage();
}

}  // namespace
