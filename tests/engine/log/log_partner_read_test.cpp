// A log page that cannot be read while a run is copied for the mirroring
// partner: the run fails whole (no page of it is handed out, the failure
// is said), so the partner never gets bytes that are not the log's; runs
// that do not reach the damaged page are copied as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "tests/engine/log/log_test_support.h"
#include "tests/engine/log/test_mirror.h"

namespace {

class LogPartnerReadTest : public LogFixture {};

TEST_F(LogPartnerReadTest, AnUnreadablePageFailsTheWholeRun) {
    auto log = create_log();
    TestMirror mirror;
    log->set_mirror(&mirror, nullptr);
    // Five full pages and a part-filled one.
    std::vector<uint8_t> b(5 * (kPageSize - 4) + 300, 0x5C);
    log->BeginAppend();
    log->Write(b.data(), uint32_t(b.size()));
    log->EndAppend();
    std::vector<uint8_t> buf(8 * kPageSize, 0xEE);
    uint32_t flag = 0;
    uint16_t used = 0;
    bool failed = true;
    ASSERT_EQ(6u, log->ReadPagesForPartner(buf.data(), 8, 1, &flag, &used, &failed));
    EXPECT_FALSE(failed);
    // Page 3 of the file damaged on disk (its checksum no longer holds).
    int fd = open(log_path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(8, pwrite(fd, junk, sizeof junk, off_t(3) * kPageSize + 700));
    close(fd);
    struct Case {
        const char *what;
        uint32_t first, count, pages;
        bool failed;
    } cases[] = {
        {"a run over the damaged page", 1, 8, 0, true},
        {"a run that starts at it", 3, 2, 0, true},
        {"a run that ends before it", 1, 2, 2, false},
        {"a run after it", 4, 8, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        flag = 7;
        used = 0;
        failed = !c.failed;
        EXPECT_EQ(c.pages, log->ReadPagesForPartner(buf.data(), c.count, c.first, &flag, &used, &failed));
        EXPECT_EQ(c.failed, failed);
        if (c.failed) {
            EXPECT_EQ(0u, flag);
            EXPECT_EQ(0, used);
        }
    }
    log->CloseFiles();
}

}  // namespace
