// File I/O for tasks: the worker-count and queue-choice rules, synchronous
// reads and writes (through the I/O workers in fiber mode, on the caller's
// thread in thread mode), deferred I/O with its wait (which does a transfer
// still queued itself) and synchronous retry,
// multi-page reads, truncation.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/server/server_startup.h"
#include "tasking_helpers.h"
#include "tests/support/test_files.h"
#include "utils/tasking/task_io.h"

#include <sys/syscall.h>
#include <atomic>

// Every fsync of this program passes through here and is counted per
// descriptor, so a test sees that a sync was really asked of the kernel
// (a file's size alone never shows it).
namespace {
std::atomic<int> g_fsyncs[4096];
}
extern "C" int fsync(int fd) {
    if (fd >= 0 && fd < 4096) g_fsyncs[fd].fetch_add(1);
    return int(syscall(SYS_fsync, fd));
}

using namespace tasking_test;

namespace {

// Every built-in worker's queue counts no request.
bool worker_queues_empty() {
    for (int w = 0; w < aio_worker_count(); ++w)
        if (aio_queue_length(w) != 0) return false;
    return true;
}

// Runs fn(0) to fn(n - 1) as n tasks at once and waits for all of them.
void on_tasks(int n, const std::function<void(int)> &fn) {
    std::vector<Body> bodies(static_cast<size_t>(n));
    std::vector<Task *> tasks;
    for (int t = 0; t < n; ++t) {
        bodies[size_t(t)].fn = [&fn, t] { fn(t); };
        tasks.push_back(spawn(bodies[size_t(t)]));
        ASSERT_NE(tasks.back(), nullptr);
    }
    for (int t = 0; t < n; ++t)
        ASSERT_TRUE(finished(bodies[size_t(t)], tasks[size_t(t)])) << "task " << t << " did not finish";
}

std::string scratch_file(const char *name) {
    return scratch_subdir(kFiberMode ? "tasking_fiber" : "tasking_thread") + "/" + name;
}

std::vector<char> pattern(size_t n, int seed) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    return v;
}

TEST(AioWorkers, CountFollowsTheRequestsAndIsNeverZero) {
    struct Case {
        int n;
        const char *env;
        int workers;
    } cases[] = {{255, nullptr, 5}, {100, nullptr, 2}, {50, nullptr, 1}, {49, nullptr, 1}, {0, nullptr, 1},
                 {100, "7", 7},     {255, "0", 1},     {255, "-3", 1},   {255, "", 5}};
    for (const Case &c : cases)
        EXPECT_EQ(aio_workers_for(c.n, c.env), c.workers) << c.n << "/" << (c.env ? c.env : "-");
}

TEST(AioWorkers, RequestGoesToTheShortestQueueLowestIndexFirst) {
    struct Case {
        std::vector<int> lengths;
        int pick;
    } cases[] = {{{2, 0, 0}, 1}, {{0, 0, 0}, 0}, {{3, 1, 1}, 1},   {{1, 2, 0}, 2},
                 {{0, 5}, 0},    {{4}, 0},       {{2, 2, 1, 1}, 2}};
    for (const Case &c : cases)
        EXPECT_EQ(aio_pick_worker(c.lengths.data(), static_cast<int>(c.lengths.size())), c.pick);
}

// Runs fn on a task of the mode under test (the I/O paths differ by mode).
void on_task(const std::function<void()> &fn) {
    Body b;
    b.fn = fn;
    Task *t = spawn(b, "io task");
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(finished(b, t, 120000));
}

TEST(SyncIO, ReadsAndWritesAtLargeOffsets) {
    std::string path = scratch_file("sync.dat");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    TaskIoFile file = {fd, 0, path.c_str()};
    std::vector<char> data = pattern(65536, 7), back(65536, 0);
    uint32_t served = aio_requests_served();
    OSStatus w = {-1, -1}, r = {-1, -1}, eof = {-1, -1};
    uint32_t wrote = 0, read = 0, at_end = 99;
    on_task([&] {
        // Past 4 GiB: the high offset word counts.
        w = osf_sync_write(&file, data.data(), 65536, 8192, 1, &wrote);
        r = osf_sync_read(&file, back.data(), 65536, 8192, 1, &read);
        eof = osf_sync_read(&file, back.data() + 0, 0, 0, 2, &at_end);
    });
    EXPECT_EQ(w.code, 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(eof.code, 0);
    EXPECT_EQ(wrote, 65536u);
    EXPECT_EQ(read, 65536u);
    EXPECT_EQ(at_end, 0u);
    EXPECT_EQ(data, back);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, (1LL << 32) + 8192 + 65536);
    // Fiber mode queues every request to the I/O workers (a buffered write is
    // taken back and done by its caller at once, still counted as served);
    // thread mode does the call itself.
    if (kFiberMode) {
        EXPECT_GE(aio_requests_served() - served, 3u);
        EXPECT_GE(aio_worker_count(), 1);
    } else {
        EXPECT_EQ(aio_requests_served(), served);
    }
    OSStatus bad;
    uint32_t n = 5;
    TaskIoFile closed = {-1, 0, "closed"};
    on_task([&] { bad = osf_sync_read(&closed, back.data(), 16, 0, 0, &n); });
    EXPECT_EQ(bad.kind, 0);
    EXPECT_EQ(bad.code, EBADF);
    EXPECT_EQ(n, 0u);
    close(fd);
    unlink(path.c_str());
}

// Tasks writing and reading blocks of one file at once through the
// synchronous calls: in fiber mode the writes are done by their callers and
// the reads by the workers; every block reads back as its task wrote it, and
// no request is left counted in a worker's queue.
TEST(SyncIO, ConcurrentWritersAndReadersUnderStress) {
    std::string path = scratch_file("sync_stress.dat");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    TaskIoFile file = {fd, 0, path.c_str()};
    constexpr int kTasks = 6, kRounds = 200, kBlock = 4096;
    std::atomic<int> bad{0};
    on_tasks(kTasks, [&](int t) {
        std::vector<char> back(kBlock);
        for (int round = 0; round < kRounds; ++round) {
            std::vector<char> data = pattern(kBlock, t * 1000 + round);
            const uint32_t at = uint32_t((t * kRounds + round) % (kTasks * 8)) * kBlock;
            // Blocks (t + k * kTasks) belong to task t alone.
            const uint32_t own = uint32_t(at / kBlock / kTasks * kTasks + t) * kBlock;
            uint32_t n = 0;
            if (osf_sync_write(&file, data.data(), kBlock, own, 0, &n).code != 0 || n != uint32_t(kBlock))
                bad.fetch_add(1);
            if (osf_sync_read(&file, back.data(), kBlock, own, 0, &n).code != 0 || n != uint32_t(kBlock) ||
                back != data)
                bad.fetch_add(1);
        }
    });
    EXPECT_EQ(bad.load(), 0) << "a block read back otherwise than its task wrote it";
    EXPECT_TRUE(eventually(worker_queues_empty)) << "a request done by its caller still counts in its worker's queue";
    close(fd);
    unlink(path.c_str());
}

TEST(DeferredIO, CompletesAndWakesTheWaiter) {
    std::string path = scratch_file("deferred.dat");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    TaskIoFile file = {fd, 0, path.c_str()};
    std::vector<char> data = pattern(32768, 3), back(32768, 0);
    int wrote_ok = -1, read_ok = -1;
    DeferredIO wd, rd;
    on_task([&] {
        Task *self = tsk_current();
        dio_write(&file, data.data(), 32768, 4096, 0, &wd);
        wrote_ok = dio_wait(&wd, self, 1);
        dio_read(&file, back.data(), 32768, 4096, 0, &rd);
        read_ok = dio_wait(&rd, self, 1);
    });
    EXPECT_EQ(wrote_ok, 1);
    EXPECT_EQ(read_ok, 1);
    EXPECT_EQ(wd.byte_count, 32768);
    EXPECT_EQ(rd.byte_count, 32768);
    EXPECT_EQ(rd.in_progress(), 0);
    EXPECT_EQ(data, back);
    close(fd);
    unlink(path.c_str());
}

// Every finished request leaves its worker's queue: after many deferred
// writes, some at once, each queue is empty again (a queue that only grew
// would send every later request to the same worker, the rest idle).
TEST(DeferredIO, QueuesEmptyAgainOnceTheirRequestsFinish) {
    std::string path = scratch_file("queues.dat");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    TaskIoFile file = {fd, 0, path.c_str()};
    std::vector<char> data = pattern(4096, 5);
    constexpr int kBatch = 8, kRounds = 6;
    int ok = 0;
    on_task([&] {
        Task *self = tsk_current();
        for (int round = 0; round < kRounds; ++round) {
            DeferredIO d[kBatch];
            for (int i = 0; i < kBatch; ++i)
                dio_write(&file, data.data(), 4096, uint32_t(4096 * (round * kBatch + i)), 0, &d[i]);
            for (int i = 0; i < kBatch; ++i) ok += dio_wait(&d[i], self, 1);
        }
    });
    EXPECT_EQ(ok, kBatch * kRounds);
    ASSERT_GT(aio_worker_count(), 0);
    EXPECT_TRUE(eventually(worker_queues_empty)) << "a finished request still counts in its worker's queue";
    close(fd);
    unlink(path.c_str());
}

// Tasks asking for reads many at a time and waiting for each: a wait may
// take a read still queued to a worker back and do it itself, while the
// workers take the others; every read is done exactly once, into its own
// buffer, and answered to its waiter.
TEST(DeferredIO, WaitersAndWorkersShareQueuedReadsUnderStress) {
    std::string path = scratch_file("shared_reads.dat");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    constexpr int kTasks = 6, kBatch = 12, kRounds = 40, kBlock = 8192, kBlocks = 64;
    std::vector<char> data = pattern(kBlock * kBlocks, 7);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    TaskIoFile file = {fd, 0, path.c_str()};
    const uint32_t served_before = aio_requests_served();
    std::atomic<int> done_ok{0}, wrong{0};
    on_tasks(kTasks, [&](int t) {
        Task *self = tsk_current();
        std::vector<char> back(size_t(kBatch) * kBlock);
        for (int round = 0; round < kRounds; ++round) {
            DeferredIO d[kBatch];
            int block[kBatch];
            for (int i = 0; i < kBatch; ++i) {
                block[i] = (t * 131 + round * 17 + i * 5) % kBlocks;
                dio_read(&file, back.data() + size_t(i) * kBlock, kBlock, uint32_t(block[i]) * kBlock, 0, &d[i]);
            }
            // Waited for last first, so the early ones are often taken by
            // workers meanwhile and the late ones still queued.
            for (int i = kBatch - 1; i >= 0; --i) {
                if (dio_wait(&d[i], self, 1) == 1 && d[i].byte_count == kBlock) done_ok.fetch_add(1);
                if (memcmp(back.data() + size_t(i) * kBlock, data.data() + size_t(block[i]) * kBlock, kBlock) != 0)
                    wrong.fetch_add(1);
            }
        }
    });
    EXPECT_EQ(done_ok.load(), kTasks * kBatch * kRounds);
    EXPECT_EQ(wrong.load(), 0) << "a read landed in the wrong buffer or not at all";
    EXPECT_EQ(aio_requests_served() - served_before, uint32_t(kTasks * kBatch * kRounds))
        << "a read ran twice or never";
    EXPECT_TRUE(eventually(worker_queues_empty)) << "a read taken back still counts in its worker's queue";
    close(fd);
    unlink(path.c_str());
}

TEST(DeferredIO, AFailedReadIsRetriedSynchronouslyWhenAsked) {
    std::string path = scratch_file("retry.dat");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> data = pattern(8192, 11), back(8192, 0);
    ASSERT_EQ(pwrite(fd, data.data(), 8192, 0), 8192);
    TaskIoFile file = {-1, 0, path.c_str()};  // the first attempt fails
    DeferredIO d;
    int without_retry = -1, with_retry = -1;
    on_task([&] {
        Task *self = tsk_current();
        dio_read(&file, back.data(), 8192, 0, 0, &d);
        while (d.in_progress()) tsk_sleep_ms(5);
        without_retry = dio_wait(&d, self, 0);
        file.fd = fd;  // the device is back
        with_retry = dio_wait(&d, self, 1);
    });
    EXPECT_EQ(without_retry, 0);
    EXPECT_EQ(with_retry, 1);
    EXPECT_EQ(d.result_code, 0);
    EXPECT_EQ(back, data);
    close(fd);
    unlink(path.c_str());
}

TEST(DeferredIO, MultiPageReadFillsEachDestination) {
    std::string path = scratch_file("multi.dat");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> data = pattern(4 * 4096, 5);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    TaskIoFile file = {fd, 0, path.c_str()};
    std::vector<char> storage(MULTIPAGE_BUFFER_BYTES), pages[4];
    MultipageBuffer mb = {};
    mb.data = storage.data();
    mb.page_size = 4096;
    mb.page_count = 4;
    mb.busy = 1;
    for (int i = 0; i < 4; ++i) {
        pages[i].assign(4096, 0);
        mb.dest[3 - i] = pages[i].data();  // pages land in reverse order
    }
    DeferredIO d;
    int ok = -1;
    on_task([&] {
        dio_read_into(&file, &mb, 4 * 4096, 0, 0, &d);
        ok = dio_wait(&d, tsk_current(), 1);
    });
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(mb.busy, 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(0, memcmp(pages[i].data(), data.data() + (3 - i) * 4096, 4096)) << "page " << i;
    close(fd);
    unlink(path.c_str());
}

TEST(AioLibrary, AForeignVersionIsSkippedAndTheNextLibraryServesDirectFiles) {
    aio_ensure_started();
    if (!aio_library_loaded() && !getenv("ORV_BINARY_DIR"))
        GTEST_SKIP() << "stand-in libraries not on the library path";
    ASSERT_EQ(aio_library_loaded(), 1);
    EXPECT_STREQ(aio_library_name(), "liborvlaioa.so") << "the first row answers version 2 and is closed";
    EXPECT_EQ(aio_control_size(), 68u) << "control block of 64 bytes after the owner word";
    EXPECT_EQ(dlopen("liborvlaiod.so", RTLD_NOW | RTLD_NOLOAD), nullptr) << "the refused library stays open";
    void *h = dlopen("liborvlaioa.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    auto served = reinterpret_cast<int (*)()>(dlsym(h, "StandInServed"));
    ASSERT_NE(served, nullptr);
    std::string path = scratch_file("direct.dat");
    EXPECT_EQ(aio_test_io(path.c_str()), 1);
    EXPECT_EQ(aio_test_io(scratch_file("plain.dat").c_str()), 0);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    TaskIoFile file = {fd, 1, path.c_str()};  // opened for direct I/O
    std::vector<char> data = pattern(8192, 9), back(8192, 0), back2(8192, 0);
    int lib_before = served();
    uint32_t builtin_before = aio_requests_served();
    OSStatus w, r;
    uint32_t nw = 0, nr = 0;
    DeferredIO dw, dr;
    int ok_w = -1, ok_r = -1;
    on_task([&] {
        w = osf_sync_write(&file, data.data(), 8192, 0, 0, &nw);
        r = osf_sync_read(&file, back.data(), 8192, 0, 0, &nr);
        dio_write(&file, data.data(), 4096, 8192, 0, &dw);
        ok_w = dio_wait(&dw, tsk_current(), 1);
        dio_read(&file, back2.data(), 4096, 8192, 0, &dr);
        ok_r = dio_wait(&dr, tsk_current(), 1);
    });
    EXPECT_EQ(w.code, 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(nr, 8192u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(ok_w, 1);
    EXPECT_EQ(ok_r, 1);
    EXPECT_EQ(0, memcmp(back2.data(), data.data(), 4096));
    // Synchronous I/O goes to the library only in fiber mode; deferred I/O always.
    EXPECT_EQ(served() - lib_before, kFiberMode ? 4 : 2);
    EXPECT_EQ(aio_requests_served(), builtin_before) << "direct files bypass the built-in workers";
    close(fd);
    unlink(path.c_str());
}

TEST(SyncIO, TruncateAndTruncateWithSync) {
    std::string path = scratch_file("trunc.dat");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    TaskIoFile file = {fd, 0, path.c_str()};
    struct stat st;
    EXPECT_EQ(osf_truncate(&file, 10000, 0).code, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 10000);
    int syncs = g_fsyncs[fd].load();
    EXPECT_EQ(osf_truncate(&file, 5000, 0).code, 0);
    EXPECT_EQ(g_fsyncs[fd].load(), syncs) << "a plain truncate does not sync";
    EXPECT_EQ(osf_truncate_sync(&file, 123, 0).code, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 123);
    EXPECT_EQ(g_fsyncs[fd].load(), syncs + 1) << "the truncate with sync made the new size durable";
    TaskIoFile closed = {-1, 0, "closed"};
    EXPECT_EQ(osf_truncate_sync(&closed, 0, 0).code, EBADF);
    close(fd);
    unlink(path.c_str());
}

}  // namespace
