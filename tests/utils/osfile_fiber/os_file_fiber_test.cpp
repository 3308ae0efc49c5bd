// The OS file layer under fiber mode: the test program is the server's main
// routine, and fiber tasks open, write, flush and read files concurrently.
// Their reads and writes go through the asynchronous-I/O workers, and the
// open-file list's light lock is contended by fibers, not threads.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/server/server_startup.h"
#include "tests/support/test_files.h"
#include "utils/tasking/light_lock.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_system.h"
#include "utils/unix/os_file.h"

namespace {

std::string scratch() { return scratch_subdir("osfile_fiber"); }

struct Job {
    std::string path;
    int opened = 0, refused = 0, verified = 0;
    std::atomic<int> done{0};
};

// Each fiber opens the shared file (only one may get in), then writes,
// flushes and reads back a file of its own.
std::atomic<int> g_go{0};
std::string g_shared;

void fiber_body(uintptr_t arg) {
    Job *job = reinterpret_cast<Job *>(arg);
    while (!g_go.load()) tsk_sleep_ms(1);
    OSFile shared;
    shared.flags = 0;
    osf_init_named(&shared, g_shared.c_str());
    OSStatus s = osf_open(&shared, O_RDWR, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr);
    if (!osf_failed(s))
        job->opened = 1;
    else if (s.kind == OSF_KIND_FILE && s.code == OSF_ERR_IN_USE)
        job->refused = 1;
    tsk_sleep_ms(20);  // hold it while the others try
    if (shared.fd >= 0) osf_close(&shared);
    osf_free(&shared);

    OSFile own;
    own.flags = 0;
    osf_init_named(&own, job->path.c_str());
    s = osf_open(&own, O_RDWR | O_CREAT | O_TRUNC, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr);
    if (!osf_failed(s)) {
        std::vector<char> data(8192), back(8192);
        for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + job->path.size());
        uint32_t done = 0;
        bool ok = !osf_failed(osf_write_blocks(&own, data.data(), 8192, 0, 4096, &done)) && done == 8192;
        ok = ok && !osf_failed(osf_sync(&own, 1));
        ok = ok && !osf_failed(osf_read_blocks(&own, back.data() + 0, 3000, 7, 100, &done)) && done == 3000;
        ok = ok && memcmp(back.data(), data.data() + 700, 3000) == 0;
        job->verified = ok ? 1 : 0;
        osf_close(&own);
    }
    osf_free(&own);
    job->done.store(1);
}

TEST(OsFileFibers, OpensReadsWritesAndFlushesFromFibers) {
    ASSERT_EQ(tsk_thread_mode(), 0) << "fibers are usable here";
    std::string dir = scratch();
    g_shared = dir + "/shared.db";
    int fd = open(g_shared.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    constexpr int kFibers = 8;
    uint32_t served_before = aio_requests_served();
    std::vector<Job> jobs(kFibers);
    for (int i = 0; i < kFibers; ++i) {
        jobs[i].path = dir + "/own" + std::to_string(i) + ".db";
        ASSERT_NE(tsk_create_task(fiber_body, reinterpret_cast<uintptr_t>(&jobs[i]), 256 * 1024, "file fiber"),
                  nullptr);
    }
    g_go.store(1);
    for (int waited = 0; waited < 120000; waited += 5) {
        bool all = true;
        for (auto &j : jobs) all = all && j.done.load();
        if (all) break;
        tsk_sleep_ms(5);
    }
    int opened = 0, refused = 0, verified = 0;
    for (auto &j : jobs) {
        ASSERT_TRUE(j.done.load()) << "a fiber did not finish";
        opened += j.opened;
        refused += j.refused;
        verified += j.verified;
    }
    EXPECT_GE(opened, 1);
    EXPECT_EQ(opened + refused, kFibers);
    EXPECT_EQ(verified, kFibers);
    EXPECT_EQ(osf_list_count(), 0);
    EXPECT_GE(aio_requests_served() - served_before, uint32_t(2 * kFibers)) << "fiber I/O went to the workers";
}

int g_result = 1;
void server_main(uintptr_t) { g_result = RUN_ALL_TESTS(); }

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    srv_task_settings().processors_in_use = 2;
    tsk_select_mode(0);
    tsk_run_server(server_main, 0, 0);
    return g_result;
}
