// The invalid-page dump: its exact text, append order, file mode, refusal to
// follow a link, the short form for encrypted databases, and the page-number
// check writing it through its dump callback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/store/db_page.h"
#include "engine/txn/invalid_page_dump.h"
#include "tests/support/test_files.h"

namespace {

// Feeds made-up page images to the dump writer and checks the text and the file it leaves. The
// formatting test works on a memory buffer, while the others give a database path in their own
// scratch directory and read back the assert.dmp written beside it. Because dumps append, scratch
// has to run before the first dump of a test, or line counts would include an earlier run. The
// last test reaches the same writer through a callback from the page-number check.
std::string scratch(const char *leaf) {
    std::string dir = scratch_subdir(std::string("dump_") + leaf);
    unlink((dir + "/assert.dmp").c_str());
    return dir;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_lines(const std::string &s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

TEST(InvalidPageDump, LineFormat) {
    std::vector<uint8_t> page(2048, 0);
    page[0] = 0x41;
    page[1] = 0x0a;
    page[17] = 0x7E;
    char text[200000];
    // A row shows 16 bytes, so 2048 bytes give 128 rows under the two header lines. The header is
    // 32 bytes long: 21 of label, a space, the number in eight hex columns, two newlines.
    size_t n = db_format_invalid_page(text, sizeof text, page.data(), 2048, 0x1234, false);
    std::string s(text, n);
    EXPECT_EQ(count_lines(s), 2u + 128u);
    EXPECT_EQ(s.substr(0, 32), "Invalid page at page:     1234\n\n");
    std::string first = s.substr(32, s.find('\n', 32) - 32 + 1);
    // In the text column 0x41 prints as A, while 0x0a and the zeros become dots, so a newline in
    // the page cannot break a row.
    EXPECT_EQ(first, "0000:  410a0000 00000000 00000000 00000000   A...............\n");
    EXPECT_NE(s.find("0010:  007e0000 "), std::string::npos);
    EXPECT_NE(s.find("07f0:  "), std::string::npos);
    EXPECT_EQ(s.back(), '\n');
    std::vector<uint8_t> big(4096, 0x20);
    n = db_format_invalid_page(text, sizeof text, big.data(), 4096, 0xFFFFFFFFu, false);
    EXPECT_EQ(count_lines(std::string(text, n)), 2u + 256u);
    EXPECT_EQ(std::string(text, 32), "Invalid page at page: ffffffff\n\n");
}

TEST(InvalidPageDump, AppendsBesideTheDatabaseOwnerOnly) {
    std::string dir = scratch("append");
    std::string db = dir + "/demo.db";
    std::vector<uint8_t> page(4096, 0x41);
    ASSERT_TRUE(db_dump_invalid_page(db.c_str(), page.data(), 4096, 7, false));
    ASSERT_TRUE(db_dump_invalid_page(db.c_str(), page.data(), 4096, 8, false));
    std::string s = slurp(dir + "/assert.dmp");
    EXPECT_EQ(count_lines(s), 2u * (2 + 256));
    size_t second = s.find("Invalid page at page:        8\n");
    ASSERT_NE(second, std::string::npos);
    // The byte before the second header must be the newline that ended the first dump.
    EXPECT_EQ(s[second - 1], '\n');
    EXPECT_NE(s.find("AAAAAAAAAAAAAAAA\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((dir + "/assert.dmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InvalidPageDump, EncryptedDatabaseShowsHeaderOnly) {
    std::string dir = scratch("enc");
    std::string db = dir + "/secret.db";
    std::vector<uint8_t> page(4096, 0x53);
    page_format(page.data(), 4096, 0x99, PAGE_USAGE_TABLE, false);
    // The stored number 0x99 and the requested 0x98 differ on purpose: the heading must show the
    // requested one, the bytes the stored one, low byte first.
    ASSERT_TRUE(db_dump_invalid_page(db.c_str(), page.data(), 4096, 0x98, true));
    std::string s = slurp(dir + "/assert.dmp");
    EXPECT_EQ(count_lines(s), 2u + 2u);
    EXPECT_NE(s.find("Invalid page at page:       98"), std::string::npos);
    EXPECT_NE(s.find("0000:  99000000 00000100"), std::string::npos);
    EXPECT_EQ(s.find("SSSS"), std::string::npos) << "no page body of an encrypted database";
}

TEST(InvalidPageDump, LinkIsNotFollowedAndMissingDirIsQuiet) {
    std::string dir = scratch("link");
    std::string target = dir + "/victim";
    { std::ofstream(target) << "keep"; }
    // With the dump's own name taken by a link, the call must return false and leave the target's
    // text alone.
    ASSERT_EQ(symlink(target.c_str(), (dir + "/assert.dmp").c_str()), 0);
    std::vector<uint8_t> page(1024, 1);
    EXPECT_FALSE(db_dump_invalid_page((dir + "/x.db").c_str(), page.data(), 1024, 1, false));
    EXPECT_EQ(slurp(target), "keep");
    unlink((dir + "/assert.dmp").c_str());
    EXPECT_FALSE(db_dump_invalid_page((dir + "/nodir/sub/x.db").c_str(), page.data(), 1024, 1, false));
}

struct DumpTarget {
    std::string db;
};

// Adapter to the callback's signature: the database path travels through the untyped context,
// which must point to a live DumpTarget.
void dump_to_file(void *context, const void *image, uint32_t page_size, a_page_number requested) {
    db_dump_invalid_page(static_cast<DumpTarget *>(context)->db.c_str(), image, page_size, requested, false);
}

TEST(InvalidPageDump, WrongPageNumberDumpsThenReports) {
    std::string dir = scratch("check");
    DumpTarget target{dir + "/main.db"};
    std::vector<uint8_t> page(4096, 0);
    page_format(page.data(), 4096, 0x30, PAGE_USAGE_NEW, true);
    // The death runs in a child process, but the dump is on disk by then, so the parent can read
    // it afterwards.
    EXPECT_DEATH(page_check_number(page.data(), 4096, 0x31, false, dump_to_file, &target), "201100");
    std::string s = slurp(dir + "/assert.dmp");
    EXPECT_EQ(s.substr(0, 32), "Invalid page at page:       31\n\n");
    EXPECT_EQ(count_lines(s), 2u + 256u);
}

}  // namespace
