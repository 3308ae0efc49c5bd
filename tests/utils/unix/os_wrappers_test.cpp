// The restarting wrappers under real signals: a blocking read, a blocking
// FIFO open and a blocking lock are interrupted again and again by a handler
// installed without SA_RESTART, and still complete. Whole-buffer I/O, file
// status, and the sharing locks between two processes.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <string>
#include <thread>

#include "tests/support/test_files.h"
#include "utils/unix/os_wrappers.h"

namespace {

std::atomic<int> g_interrupts{0};
void count_signal(int) { g_interrupts++; }

std::string scratch_dir() { return scratch_subdir("wrappers"); }

void sleep_ms(int ms) {
    struct timespec t = {ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// Runs op() on a thread of its own and interrupts it with SIGUSR1 until at
// least `want` handlers ran, then calls release() so that op can complete.
// (The blocked call runs off the main thread: the emulator this runs under
// mishandles thread-local storage when a handler runs on the main thread of
// a threaded process.)
template <class Op, class Release>
void run_interrupted(int want, Op op, Release release) {
    std::atomic<bool> started{false};
    std::thread worker([&] {
        started = true;
        op();
    });
    while (!started) sleep_ms(1);
    int sent = 0;
    while (g_interrupts.load() < want || sent < want + 5) {
        pthread_kill(worker.native_handle(), SIGUSR1);
        ++sent;
        sleep_ms(10);
    }
    release();
    worker.join();
}

class Interrupted : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction sa = {};
        sa.sa_handler = count_signal;  // no SA_RESTART: blocking calls fail with EINTR
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
        g_interrupts = 0;
    }
    void TearDown() override { sigaction(SIGUSR1, &old_, nullptr); }
    struct sigaction old_;
};

TEST_F(Interrupted, BlockingReadIsRestarted) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    char buf[10];
    ssize_t n = -2;
    run_interrupted(
        5, [&] { n = os_read_full(fds[0], buf, sizeof buf); },  // 3 bytes, then end of file
        [&] {
            EXPECT_EQ(write(fds[1], "abc", 3), 3);
            close(fds[1]);
        });
    EXPECT_EQ(n, 3);
    EXPECT_EQ(memcmp(buf, "abc", 3), 0);
    EXPECT_GE(g_interrupts.load(), 5);
    close(fds[0]);
}

TEST_F(Interrupted, BlockingFifoOpenIsRestarted) {
    std::string fifo = scratch_dir() + "/fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fd = -2;
    int w = -1;
    run_interrupted(
        5, [&] { fd = os_open(fifo.c_str(), O_RDONLY, 0); },  // blocks until a writer opens
        [&] {
            w = open(fifo.c_str(), O_WRONLY);
            EXPECT_GE(w, 0);
            EXPECT_EQ(write(w, "z", 1), 1);
        });
    close(w);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    char c = 0;
    EXPECT_EQ(os_read_full(fd, &c, 1), 1);
    EXPECT_EQ(c, 'z');
    os_close(fd);
    EXPECT_GE(g_interrupts.load(), 5);
}

TEST_F(Interrupted, BlockingLockWaitIsRestarted) {
    std::string path = scratch_dir() + "/lockfile";
    int fd = os_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int h = open(path.c_str(), O_RDWR);
        if (h < 0 || lockf(h, F_LOCK, 0) != 0) _exit(1);
        (void)!write(ready[1], "r", 1);
        char c;
        (void)!read(go[0], &c, 1);
        _exit(0);  // the lock goes with the process
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    int locked = -2;
    run_interrupted(
        5, [&] { locked = os_lockf(fd, F_LOCK, 0); },  // waits for the holder through the signals
        [&] { EXPECT_EQ(write(go[1], "g", 1), 1); });
    EXPECT_EQ(locked, 0);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(g_interrupts.load(), 5);
    os_close(fd);
    for (int f : {ready[0], ready[1], go[0], go[1]}) close(f);
}

TEST(OsWrappers, WritesReadsAndStatus) {
    std::string path = scratch_dir() + "/data";
    int fd = os_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string data(100000, 'x');
    EXPECT_EQ(os_write_full(fd, data.data(), data.size()), ssize_t(data.size()));
    EXPECT_EQ(os_write_full(fd, "", 0), 0);
    EXPECT_EQ(os_pwrite(fd, "AB", 2, 10), 2);
    char two[2];
    EXPECT_EQ(os_pread(fd, two, 2, 10), 2);
    EXPECT_EQ(memcmp(two, "AB", 2), 0);
    EXPECT_EQ(os_pread(fd, two, 2, 100000), 0);  // at the end: a short count as is
    EXPECT_EQ(os_lseek(fd, 5, SEEK_SET), 5);
    EXPECT_EQ(os_file_size(fd), 100000);
    EXPECT_EQ(os_tell(fd), 5);  // the position is kept
    OSFileStat st;
    ASSERT_EQ(os_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, 100000);
    EXPECT_EQ(st.mode & 0777, 0600u);
    OSFileStat st2;
    ASSERT_EQ(os_stat(path.c_str(), &st2), 0);
    EXPECT_EQ(st2.inode, st.inode);
    EXPECT_EQ(os_ftruncate(fd, 10), 0);
    EXPECT_EQ(os_file_size(fd), 10);
    EXPECT_EQ(os_fdatasync(fd), 0);
    EXPECT_EQ(os_fsync(fd), 0);
    EXPECT_EQ(os_close(fd), 0);
    std::string moved = path + ".moved";
    EXPECT_EQ(os_rename(path.c_str(), moved.c_str()), 0);
    EXPECT_EQ(os_access(path.c_str(), F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(os_unlink(moved.c_str()), 0);
    EXPECT_EQ(os_stat(moved.c_str(), &st2), -1);
    EXPECT_EQ(os_read_full(0, nullptr, 0), 0);
    EXPECT_EQ(os_large_files(), 1);
    EXPECT_EQ(builtin_blob_size(), 9879u);
}

TEST(OsWrappers, SharingLockRefusesASecondWriterInAnotherProcess) {
    std::string path = scratch_dir() + "/shared";
    int fd = os_open_locked(path.c_str(), O_RDWR | O_CREAT, OS_SHARE_WRITE, 0600);
    ASSERT_GE(fd, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int w = os_open_locked(path.c_str(), O_RDWR, OS_SHARE_WRITE, 0);
        // A lock held elsewhere is EAGAIN, never EACCES (which is the
        // open's own refusal).
        int write_refused = (w < 0 && errno == EAGAIN) ? 1 : 0;
        int r = os_open_locked(path.c_str(), O_RDONLY, OS_SHARE_READ, 0);
        int read_refused = (r < 0 && errno == EAGAIN) ? 1 : 0;  // F_TEST sees the writer's lock
        _exit(write_refused * 10 + read_refused);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 11);
    os_close(fd);
    // Once the writer is gone, another process gets its own lock.
    child = fork();
    if (child == 0) {
        int w = os_open_locked(path.c_str(), O_RDWR, OS_SHARE_WRITE, 0);
        _exit(w >= 0 ? 0 : 1);
    }
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
