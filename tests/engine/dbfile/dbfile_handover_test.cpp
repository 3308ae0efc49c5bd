// Handing over an OS file the database holds open: a second open of the
// same file in this process is refused (the file layer's duplicate check),
// unless the database names its held file, which the database file then
// takes over (the held descriptor is closed, the file opens once).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "tests/support/test_database.h"
#include "tests/support/test_files.h"

namespace {

// Each test starts from a database file whose page 2 carries a known byte pattern, closed by the
// database layer and held open again as a plain OSFile. The tests then open a path through a
// DatabaseFile and judge the outcome by the held descriptor and the held_file pointer of the
// database record. Whether that pointer is set, and whether its name matches the path being
// opened, decides the result.
constexpr uint32_t kPageSize = 4096;

class DbFileHandOver : public ::testing::Test {
protected:
    void SetUp() override {
        test_db_settings(&settings_, 0x6a6a0);
        test_db_record(&db_, &settings_, 0);
        dir_ = scratch_dir_in("dbfile_handover", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        DatabaseFile made(&db_, 0);
        ASSERT_FALSE(osf_failed(made.Open("held.odb", O_RDWR | O_CREAT, dir_.c_str(), nullptr)));
        ASSERT_TRUE(made.Grow(4, true));
        std::vector<uint8_t> page(kPageSize);
        page_format(page.data(), kPageSize, 2, PAGE_USAGE_TABLE, true);
        memset(page.data() + 40, 'h', 100);
        ASSERT_TRUE(made.WritePage(2, page.data()));
        path_ = made.name();
        // The path is copied first, and this close must come before the open into held_, which
        // would otherwise itself be a second open of the same file. The file has to stay on disk,
        // since that open passes no O_CREAT.
        made.Close(false);
        chmod(path_.c_str(), 0600);
        osf_init_named(&held_, path_.c_str());
        ASSERT_FALSE(osf_failed(osf_open(&held_, O_RDWR, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr)));
    }
    // Runs with held_ still open after two of the tests, but with its fd already -1 after the
    // takeover.
    void TearDown() override {
        osf_close(&held_);
        osf_free(&held_);
    }
    HeaderSettings settings_;
    DbFileDatabase db_;
    std::string dir_, path_;
    OSFile held_;
};

TEST_F(DbFileHandOver, WithoutTheHeldFileASecondOpenIsRefused) {
    DatabaseFile file(&db_, 0);
    OSStatus st = file.Open(path_.c_str(), O_RDWR, nullptr, nullptr);
    EXPECT_EQ(st.kind, OSF_KIND_FILE);
    EXPECT_EQ(st.code, OSF_ERR_IN_USE);
    EXPECT_GE(held_.fd, 0) << "the held file stays open";
}

TEST_F(DbFileHandOver, TheHeldFileIsTakenOver) {
    db_.held_file = &held_;
    DatabaseFile file(&db_, 0);
    OSStatus st = file.Open(path_.c_str(), O_RDWR, nullptr, nullptr);
    ASSERT_FALSE(osf_failed(st)) << st.kind << "/" << st.code;
    EXPECT_EQ(held_.fd, -1) << "the held descriptor was closed";
    EXPECT_EQ(db_.held_file, nullptr) << "handed over once";
    std::vector<uint8_t> page(kPageSize);
    ASSERT_TRUE(file.ReadPage(2, page.data(), false));
    // Offset 40 is the first of the 100 bytes SetUp filled (40 to 139), so the new descriptor
    // reads the same file.
    EXPECT_EQ(page[40], 'h');
    file.Close(false);
}

TEST_F(DbFileHandOver, AHeldFileOfAnotherNameIsLeftAlone) {
    std::string other = dir_ + "/other.odb";
    DbFileDatabase db2;
    db2.settings = &settings_;
    db2.collation = "UCA";
    db2.charset = "UTF-8";
    db2.held_file = &held_;
    DatabaseFile file(&db2, 0);
    ASSERT_FALSE(osf_failed(file.Open(other.c_str(), O_RDWR | O_CREAT, nullptr, nullptr)));
    EXPECT_GE(held_.fd, 0);
    EXPECT_EQ(db2.held_file, &held_);
    file.Close(true);
}

}  // namespace
