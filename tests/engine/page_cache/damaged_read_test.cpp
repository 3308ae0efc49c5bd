// A damaged or missing page read strictly while a request runs: the file on
// disk is damaged one way per case (a byte flipped, the page zeroed, a page
// naming another, a page beyond the end, the file cut), and the read fails
// the request with entry 529 and a text naming the file and the page; the
// database counts the damaged page, the process goes on, no latch is left
// held, pages beside it still read, and once the page is whole again it
// reads. Readers in several tasks at once each fail their own request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/request/request_context.h"
#include "tests/engine/page_cache/cache_fixture.h"
#include "tests/support/captured_output.h"

namespace {

using namespace cache_test;

struct Read {
    uint32_t page;
    int shared;
    bool got = false;
};

void read_body(void *arg) {
    Read *r = static_cast<Read *>(arg);
    CacheInfo *e = cache_get_page(r->page, kDb, r->shared, 0, 0);
    r->got = e != nullptr && page_stored_number(e->image) == r->page;
    cache_release_page(e);
}

// Reads the page strictly under a request of its own; answers the frame's
// status and leaves the error row and text in *row and *text.
int read_under_request(uint32_t page, int shared, int *row = nullptr, std::string *text = nullptr) {
    a_request req;
    RequestScope scope(&req);
    Read r{page, shared};
    const int status = req_run_under_frame(read_body, &r);
    if (row) *row = err_current_index();
    if (text) text->assign(req_error_param(&req.error, 0) ? req_error_param(&req.error, 0) : "");
    if (status == 0 && !r.got) return 1;  // read, but not the page asked for
    return status;
}

bool read_bytes(const std::string &path, off_t at, void *out, size_t n) {
    int fd = open(path.c_str(), O_RDONLY);
    bool ok = fd >= 0 && pread(fd, out, n, at) == ssize_t(n);
    if (fd >= 0) close(fd);
    return ok;
}

bool write_bytes(const std::string &path, off_t at, const void *in, size_t n) {
    int fd = open(path.c_str(), O_WRONLY);
    bool ok = fd >= 0 && pwrite(fd, in, n, at) == ssize_t(n);
    if (fd >= 0) close(fd);
    return ok;
}

TEST_F(PageCache, ADamagedPageFailsTheRequestThatReadsItNotTheProcess) {
    struct Case {
        const char *name;
        uint32_t page;
        std::function<bool(const std::string &)> damage;
        bool cut = false;
    } cases[] = {
        {"a byte flipped", 12, [](const std::string &p) { return flip_byte_on_disk(p, 12 * off_t(kPageSize) + 300, 4); }},
        {"the page zeroed", 13,
         [](const std::string &p) {
             std::vector<uint8_t> zero(kPageSize, 0);
             return write_bytes(p, 13 * off_t(kPageSize), zero.data(), kPageSize);
         }},
        {"a page naming another", kFilePages - 1, [](const std::string &) { return true; }},
        {"a page beyond the end", kFilePages + 3, [](const std::string &) { return true; }},
        {"the file cut", 50, [](const std::string &p) { return truncate(p.c_str(), 40 * off_t(kPageSize)) == 0; },
         true},
    };
    uint32_t damaged = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> saved(kPageSize);
        const bool had = read_bytes(path_, off_t(c.page) * kPageSize, saved.data(), kPageSize);
        ASSERT_TRUE(c.damage(path_));
        for (int shared : {0, 1}) {
            Captured out;
            int row = 0;
            std::string text;
            EXPECT_EQ(read_under_request(c.page, shared, &row, &text), -1) << "the request unwinds to its frame";
            EXPECT_EQ(row, 529);
            EXPECT_NE(text.find(path_), std::string::npos) << text;
            EXPECT_NE(text.find(" " + std::to_string(c.page) + " "), std::string::npos) << text;
            EXPECT_NE(text.find("repair"), std::string::npos) << text;
            EXPECT_TRUE(out.has(path_.c_str())) << "reported to the server's output too";
            EXPECT_EQ(db_.damaged_pages.load(), ++damaged) << "the database knows it needs repair";
            EXPECT_EQ(read_under_request(2, shared), 0) << "another page reads";
        }
        // Nothing of the failed read stays latched or marked: put whole
        // again, the page reads.
        if (c.page < kFilePages && had && c.page != kFilePages - 1) {
            if (c.cut) {
                ASSERT_EQ(truncate(path_.c_str(), off_t(kFilePages) * kPageSize), 0);
            }
            ASSERT_TRUE(write_bytes(path_, off_t(c.page) * kPageSize, saved.data(), kPageSize));
            EXPECT_EQ(read_under_request(c.page, 0), 0) << "the repaired page is read again from the file";
        }
    }
}

TEST_F(PageCache, AMarkOfAnEarlierDamagedReadDoesNotOutliveIt) {
    constexpr uint32_t kPage = 20;
    ASSERT_TRUE(flip_byte_on_disk(path_, off_t(kPage) * kPageSize + 700, 0x20));
    {
        Captured out;
        CacheInfo *e = cache_get_page(kPage, kDb, 0, 0, 1);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->flags & CACHE_FLAG_NUMBER_MISMATCH);
        EXPECT_EQ(g_cache->DiscardEntry(e), 0);
        cache_release_page(e);
    }
    ASSERT_TRUE(flip_byte_on_disk(path_, off_t(kPage) * kPageSize + 700, 0x20));
    int row = 0;
    EXPECT_EQ(read_under_request(kPage, 1, &row), 0) << "the whole page reads; error row " << row;
    CacheInfo *e = cache_get_page(kPage, kDb, 1, 0, 1);
    EXPECT_FALSE(e->flags & CACHE_FLAG_NUMBER_MISMATCH);
    cache_release_page(e);
}

TEST_F(PageCache, ReadersOfADamagedPageInManyTasksEachFailTheirOwnRequest) {
    constexpr uint32_t kDamaged = 30;
    ASSERT_TRUE(flip_byte_on_disk(path_, off_t(kDamaged) * kPageSize + 900, 0x01));
    constexpr int kTasks = 4, kRounds = 25;
    std::atomic<int> failed{0}, read_ok{0}, wrong{0};
    std::mutex said_lock;
    std::string said;
    std::vector<Runner> runners(kTasks);
    Captured out;
    for (int t = 0; t < kTasks; ++t) {
        runners[size_t(t)].fn = [&, t] {
            for (int i = 0; i < kRounds; ++i) {
                int row = 0;
                if (read_under_request(kDamaged, (t + i) & 1, &row) == -1 && row == 529)
                    failed.fetch_add(1);
                else
                    wrong.fetch_add(1);
                std::string text;
                if (read_under_request(uint32_t(1 + (t * kRounds + i) % 29), t & 1, &row, &text) == 0) {
                    read_ok.fetch_add(1);
                } else {
                    wrong.fetch_add(1);
                    std::lock_guard<std::mutex> guard(said_lock);
                    said += text + "\n";
                }
            }
        };
    }
    run_tasks(runners);
    EXPECT_EQ(wrong.load(), 0) << said;
    EXPECT_EQ(failed.load(), kTasks * kRounds);
    EXPECT_EQ(read_ok.load(), kTasks * kRounds);
    EXPECT_EQ(db_.damaged_pages.load(), uint32_t(kTasks * kRounds));
}

}  // namespace
