// Tests of the OS file layer: duplicate opens in one process, lockf between
// processes (a forked child as the other process), direct I/O on ext4 and
// its refusal on tmpfs, flushes that fail, aligned and bounced reads.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/captured_output.h"

#include "engine/request/request_context.h"
#include "tests/support/test_files.h"
#include "utils/messages/msg_output.h"
#include "utils/streams/output_router.h"
#include "utils/unix/os_file.h"

namespace {

// Checks the OSFile calls against real files, pipes and devices, comparing the returned OSStatus,
// the fields of OSFile and the bytes read back with what a caller may rely on. A typical path is
// write_file to make a patterned file, a File to name it, osf_open, the calls under test, then
// osf_close, with osf_free run by File's destructor. The list of open files belongs to the whole
// process, so a file left listed by one test upsets counts taken in a later one. Where a second
// process matters, a test forks one: PeerLock for locks, another run of this program for the
// direct I/O switch.
std::string scratch(const char *sub) { return scratch_subdir(std::string("osfile_") + sub); }

// Byte i holds i * 7 + 3 cut to eight bits, so byte 100 is 703 mod 256 = 191. The pattern repeats
// every 256 bytes, and a read shifted by less than that shows up. A failed ASSERT here returns
// from this helper only; the calling test runs on.
void write_file(const std::string &path, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = char(i * 7 + 3);
    ASSERT_EQ(write(fd, data.data(), size), ssize_t(size));
    close(fd);
}

struct File {
    OSFile f;
    // Construction names the file and leaves the opening to osf_open, so several Files can share
    // one path, or name a file that does not exist yet.
    explicit File(const std::string &name) {
        f.flags = 0;
        osf_init_named(&f, name.c_str());
    }
    ~File() { osf_free(&f); }
};

TEST(OsFile, SecondOpenInProcessRefusedAndReplacementTakesOver) {
    std::string path = scratch("dup") + "/db1.db";
    write_file(path, 4096);
    // Later counts are compared with this starting value, so files already listed do not matter.
    int before = osf_list_count();
    // Opening for shared reading does not let a second object of this process in either: both
    // kinds must give OSF_ERR_IN_USE.
    for (int kind : {OSF_SHARE_WRITE, OSF_SHARE_READ}) {
        int flags = kind == OSF_SHARE_WRITE ? O_RDWR : O_RDONLY;
        File a(path), b(path), c(path);
        OSStatus s = osf_open(&a.f, flags, kind, 0, 0600, OSF_OPT_WRITEBACK, nullptr);
        ASSERT_FALSE(osf_failed(s)) << s.code;
        s = osf_open(&b.f, flags, kind, 0, 0600, OSF_OPT_WRITEBACK, nullptr);
        EXPECT_EQ(s.kind, OSF_KIND_FILE);
        EXPECT_EQ(s.code, OSF_ERR_IN_USE);
        EXPECT_EQ(b.f.fd, -1);
        // Taking over the first object: only the new one stays listed.
        s = osf_open(&c.f, flags, kind, 0, 0600, OSF_OPT_WRITEBACK, &a.f);
        ASSERT_FALSE(osf_failed(s)) << s.code;
        // The takeover leaves a.f without a descriptor, so only c.f is left to close, and the
        // count is one above the start, not two.
        EXPECT_EQ(a.f.fd, -1);
        EXPECT_EQ(a.f.listed, 0);
        EXPECT_EQ(c.f.listed, 1);
        EXPECT_EQ(osf_list_count(), before + 1);
        osf_close(&c.f);
        EXPECT_EQ(osf_list_count(), before);
    }
}

TEST(OsFile, ConcurrentOpensOfOneFileLetExactlyOneIn) {
    std::string path = scratch("race") + "/db2.db";
    write_file(path, 4096);
    for (int round = 0; round < 20; ++round) {
        constexpr int kThreads = 6;
        // The Files live on the heap, so growing the vector moves pointers and never an OSFile.
        std::vector<File *> files;
        for (int i = 0; i < kThreads; ++i) files.push_back(new File(path));
        std::atomic<int> go{0}, opened{0}, refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // Spinning until go is set lets the opens start close together, after all six
                // threads have been created.
                while (!go.load())
                    ;
                OSStatus s = osf_open(&files[i]->f, O_RDWR, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr);
                if (!osf_failed(s))
                    ++opened;
                else if (s.kind == OSF_KIND_FILE && s.code == OSF_ERR_IN_USE)
                    ++refused;
            });
        }
        go.store(1);
        for (auto &t : threads) t.join();
        EXPECT_EQ(opened.load(), 1);
        // With six threads the counts must be 1 and 5. An open that fails for another reason adds
        // to neither and so fails the test.
        EXPECT_EQ(refused.load(), kThreads - 1);
        // The winner is closed only after all threads have joined. Closed inside its own thread,
        // it could let a slower thread open the file too, and opened would reach 2.
        for (File *f : files) {
            if (f->f.fd >= 0) osf_close(&f->f);
            delete f;
        }
    }
}

// A python3 process as the other process: it takes the same lockf lock
// (fcntl locks are shared between programs of any kind) and holds it until
// its standard input closes.
struct PeerLock {
    pid_t pid = -1;
    int to_peer = -1;
    int from_peer = -1;
    // False means a busy file, but also a peer that never started or died early, since neither
    // sends "locked".
    bool locked = false;
    explicit PeerLock(const std::string &path) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child has to drop its copy of this write end; otherwise its own standard input
            // would never reach end of file and it would not exit.
            close(in[1]);
            close(out[0]);
            execlp("python3", "python3", "-c",
                   "import fcntl,os,sys\n"
                   "fd=os.open(sys.argv[1],os.O_RDWR)\n"
                   "try:\n fcntl.lockf(fd,fcntl.LOCK_EX|fcntl.LOCK_NB); print('locked',flush=True)\n"
                   "except OSError: print('busy',flush=True)\n"
                   "sys.stdin.read()\n",
                   path.c_str(), (char *)nullptr);
            // Reached only when execlp fails. _exit skips the exit handlers and buffered output
            // that the child copied from the test program.
            _exit(127);
        }
        close(in[0]);
        // Without this close the parent itself would keep the answer pipe open, and the read below
        // would block forever if the peer died silently.
        close(out[1]);
        to_peer = in[1];
        char answer[16] = {};
        // Waits for the peer's answer, so its lock attempt is over when the constructor returns.
        ssize_t n = read(out[0], answer, sizeof answer - 1);
        // The answer pipe stays open while the peer lives: its print may still
        // be finishing, and a closed pipe would end it and release the lock.
        from_peer = out[0];
        locked = n > 0 && strncmp(answer, "locked", 6) == 0;
    }
    ~PeerLock() {
        // End of input is what makes the peer exit, so this close must come before waitpid. Once
        // the wait returns, the process is gone and its lock with it.
        if (to_peer >= 0) close(to_peer);
        if (from_peer >= 0) close(from_peer);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

TEST(OsFile, AnotherProcessesLockRefusesTheOpen) {
    std::string path = scratch("lock") + "/db3.db";
    write_file(path, 4096);
    {
        PeerLock peer(path);
        ASSERT_TRUE(peer.locked) << "python3 peer could not lock";
        for (int kind : {OSF_SHARE_WRITE, OSF_SHARE_LOCK, OSF_SHARE_NONE}) {
            File a(path);
            OSStatus s = osf_open(&a.f, O_RDWR, kind, 0, 0600, OSF_OPT_WRITEBACK, nullptr);
            EXPECT_EQ(s.kind, OSF_KIND_ERRNO) << kind;
            EXPECT_EQ(s.code, EAGAIN) << kind << ": a lock held elsewhere";
            EXPECT_EQ(a.f.fd, -1);
        }
        // An absolute count: the refused opens left nothing listed, and this also relies on
        // earlier tests in the process having closed their files.
        EXPECT_EQ(osf_list_count(), 0);
    }
    // Our write open locks the file against the other process.
    File a(path);
    ASSERT_FALSE(osf_failed(osf_open(&a.f, O_RDWR, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr)));
    {
        // fcntl locks belong to one process and do not pass through fork, so this child competes
        // for the lock although it was forked from the holder.
        PeerLock peer(path);
        EXPECT_FALSE(peer.locked);
    }
    osf_close(&a.f);
    PeerLock peer(path);
    EXPECT_TRUE(peer.locked) << "closing released the lock";
}

bool on_tmpfs(const char *path) {
    struct statfs fs;
    // A failed statfs also gives false: the direct I/O test then goes on, while the tmpfs test is
    // skipped.
    return statfs(path, &fs) == 0 && fs.f_type == 0x01021994;  // TMPFS_MAGIC
}

TEST(OsFile, DirectIoWhereTheFileSystemAllowsIt) {
    std::string dir = scratch("direct");
    if (on_tmpfs(dir.c_str())) GTEST_SKIP() << "scratch directory is on tmpfs";
    std::string path = dir + "/db4.db";
    // Two blocks of 4096 bytes, so block 1 below is bytes 4096 to 8191 and lies inside the file.
    write_file(path, 8192);
    Captured out;
    File a(path);
    OSStatus s = osf_open(&a.f, O_RDWR, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_DIRECT, nullptr);
    ASSERT_FALSE(osf_failed(s)) << s.code;
    EXPECT_TRUE(a.f.open_flags & O_DIRECT);
    EXPECT_FALSE(a.f.open_flags & O_SYNC) << "O_SYNC is dropped with O_DIRECT";
    // Asks the kernel too, since open_flags is only the layer's own record.
    EXPECT_TRUE(fcntl(a.f.fd, F_GETFL) & O_DIRECT);
    // Aligned I/O goes straight through the direct descriptor.
    void *buf = nullptr;
    // O_DIRECT can require the buffer address, the file offset and the length to be multiples of
    // the sector size, and malloc does not promise such an address.
    ASSERT_EQ(posix_memalign(&buf, 512, 4096), 0);
    memset(buf, 0x5A, 4096);
    uint32_t done = 0;
    EXPECT_FALSE(osf_failed(osf_write_blocks(&a.f, buf, 4096, 1, 4096, &done)));
    EXPECT_EQ(done, 4096u);
    // Clearing the buffer means that a 0x5A found after the read came from the file and not from
    // the earlier memset.
    memset(buf, 0, 4096);
    EXPECT_FALSE(osf_failed(osf_read_blocks(&a.f, buf, 4096, 1, 4096, &done)));
    EXPECT_EQ(done, 4096u);
    EXPECT_EQ(static_cast<unsigned char *>(buf)[4095], 0x5A);
    free(buf);
    // The direct descriptor takes fdatasync (see FailedFlushIsReported).
    EXPECT_FALSE(osf_failed(osf_sync(&a.f, 0)));
    EXPECT_FALSE(out.has(OUT_LEVEL_NOTICE, "direct I/O"));
    // A file that does not exist yet is never opened directly, and keeps O_SYNC.
    File b(dir + "/new.db");
    // Removes a file left by an earlier run, so that the open below really creates it.
    unlink((dir + "/new.db").c_str());
    ASSERT_FALSE(osf_failed(osf_open(&b.f, O_RDWR | O_CREAT, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_DIRECT, nullptr)));
    EXPECT_FALSE(b.f.open_flags & O_DIRECT);
    EXPECT_TRUE(b.f.open_flags & O_SYNC);
    osf_close(&b.f);
    osf_close(&a.f);
}

TEST(OsFile, DirectIoRefusedOnTmpfsGivesTheMessage) {
    if (!on_tmpfs("/dev/shm")) GTEST_SKIP() << "/dev/shm is not tmpfs here";
    // The process id keeps test programs running at the same time out of each other's directory.
    std::string dir = "/dev/shm/osfile_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/db5.db";
    write_file(path, 4096);
    Captured out;
    File a(path);
    OSStatus s = osf_open(&a.f, O_RDWR, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_DIRECT, nullptr);
    ASSERT_FALSE(osf_failed(s)) << s.code;
    EXPECT_FALSE(a.f.open_flags & O_DIRECT);
    // Falling back must not lose O_SYNC: the open succeeds, but writes stay synchronous in place
    // of direct.
    EXPECT_TRUE(a.f.open_flags & O_SYNC);
    EXPECT_TRUE(out.has(OUT_LEVEL_NOTICE, path.c_str())) << "the refusal names the file";
    EXPECT_TRUE(out.has(OUT_LEVEL_NOTICE, "direct I/O"));
    osf_close(&a.f);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// Runs in a process of its own (started by the test below) so that the
// layer reads the switch on its first open.
TEST(OsFile, DisabledDirectIoChild) {
    // In an ordinary run the variable is unset and the test skips; only the forked run below sets
    // it.
    const char *path = getenv("OSFILE_CHILD_PATH");
    if (!path) GTEST_SKIP() << "run by DisabledDirectIoIsNeverUsed";
    File a(path);
    OSStatus s = osf_open(&a.f, O_RDWR, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_DIRECT, nullptr);
    ASSERT_FALSE(osf_failed(s));
    EXPECT_EQ(osf_direct_io_disabled(), 1);
    EXPECT_FALSE(a.f.open_flags & O_DIRECT);
    EXPECT_TRUE(a.f.open_flags & O_SYNC);
    osf_close(&a.f);
}

TEST(OsFile, DisabledDirectIoIsNeverUsed) {
    std::string path = scratch("nodirect") + "/db6.db";
    write_file(path, 4096);
    char self[512];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero, which is why one byte of the array was held back.
    self[n] = '\0';
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("OV_DISABLE_DIRECTIO", "", 1);
        setenv("OSFILE_CHILD_PATH", path.c_str(), 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        // Forking alone would copy any switch value this process has already read; exec starts the
        // program afresh. The filter keeps the new run to the one test.
        execl(self, self, "--gtest_filter=OsFile.DisabledDirectIoChild", (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A failed expectation in the child gives a nonzero exit status, and a failed execl gives 127,
    // so both are caught here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// fsync and fdatasync fail with EINVAL on descriptors that cannot be
// flushed (a pipe, a character device such as /dev/full): the failure must
// come back to the caller instead of looking like a completed flush.
TEST(OsFile, FailedFlushIsReported) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct Case {
        const char *what;
        int fd;
        int options;
        int full;
        bool fails;
        // Most cases leave this out and get 0, meaning neither O_SYNC nor O_DIRECT.
        int open_flags = 0;
    };
    int full_dev = open("/dev/full", O_WRONLY);
    std::vector<Case> cases = {
        {"pipe, full flush", p[1], 0, 1, true},
        {"pipe, write-back data flush", p[1], OSF_OPT_WRITEBACK, 0, true},
        {"pipe, synchronous file: nothing to flush", p[1], 0, 0, false, O_SYNC},
        {"pipe, no-sync temporary file", p[1], OSF_OPT_NOSYNC, 1, false},
        // Direct I/O leaves the device's write cache: the data flush is made.
        {"pipe, direct-I/O data flush", p[1], 0, 0, true, O_DIRECT},
        {"pipe, direct-I/O full flush", p[1], 0, 1, true, O_DIRECT},
    };
    if (full_dev >= 0) cases.push_back({"/dev/full, full flush", full_dev, 0, 1, true});
    for (const Case &c : cases) {
        // This OSFile borrows a descriptor that several cases share, so it is neither opened nor
        // closed through the layer. The fields are filled in after osf_init, and osf_sync decides
        // from options, open_flags and its second argument whether to flush.
        OSFile f;
        f.flags = 0;
        osf_init(&f);
        f.fd = c.fd;
        f.options = c.options;
        f.open_flags = c.open_flags;
        OSStatus s = osf_sync(&f, c.full);
        EXPECT_EQ(osf_failed(s), c.fails) << c.what;
        if (c.fails) {
            EXPECT_EQ(s.code, EINVAL) << c.what;
        }
    }
    // A real file flushes fine.
    std::string path = scratch("sync") + "/db7.db";
    write_file(path, 512);
    File a(path);
    ASSERT_FALSE(osf_failed(osf_open(&a.f, O_RDWR, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr)));
    EXPECT_FALSE(osf_failed(osf_sync(&a.f, 1)));
    EXPECT_FALSE(osf_failed(osf_sync(&a.f, 0)));
    osf_close(&a.f);
    close(p[0]);
    close(p[1]);
    if (full_dev >= 0) close(full_dev);
}

TEST(OsFile, MisalignedReadsGoThroughABounceBuffer) {
    std::string path = scratch("bounce") + "/db8.db";
    write_file(path, 3000);
    File a(path);
    ASSERT_FALSE(osf_failed(osf_open(&a.f, O_RDONLY, OSF_SHARE_READ, 0, 0600, OSF_OPT_WRITEBACK, nullptr)));
    struct Case {
        uint32_t block, block_size, length, expect_done;
    };
    const Case cases[] = {
        {100, 1, 1000, 1000},  // offset 100: reads 1536 bytes at 0, copies 100..1099
        {1, 512, 512, 512},    // aligned offset, misaligned buffer below
        {2900, 1, 500, 100},   // meets end of file: only what reached the caller
        {5000, 1, 100, 0},     // wholly past the end
    };
    for (const Case &c : cases) {
        // One extra byte lets the read start at data() + 1. The allocation itself is suitably
        // aligned, so that address is odd and misaligned in each case, even where the file offset
        // is a multiple of 512.
        std::vector<char> buf(c.length + 1);
        // A starting value no case expects shows that done is written even when nothing is read.
        uint32_t done = 12345;
        OSStatus s = osf_read_blocks(&a.f, buf.data() + 1, c.length, c.block, c.block_size, &done);
        EXPECT_FALSE(osf_failed(s));
        EXPECT_EQ(done, c.expect_done) << c.block;
        uint64_t off = uint64_t(c.block) * c.block_size;
        // The expected byte follows from its place in the file: in the first case buf[1] is file
        // byte 100, or 191 unsigned.
        for (uint32_t i = 0; i < done; ++i) ASSERT_EQ(buf[1 + i], char((off + i) * 7 + 3)) << "byte " << i;
    }
    osf_close(&a.f);
}

TEST(OsFile, ClosingTwiceReportsTheAssertion) {
    std::string path = scratch("twice") + "/db9.db";
    write_file(path, 512);
    Captured out;
    File a(path);
    ASSERT_FALSE(osf_failed(osf_open(&a.f, O_RDWR, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr)));
    osf_close(&a.f);
    EXPECT_FALSE(out.has(OUT_LEVEL_ERROR, "100202"));
    osf_close(&a.f);
    EXPECT_TRUE(out.has(OUT_LEVEL_ERROR, "100202"));
    EXPECT_TRUE(out.has(OUT_LEVEL_ERROR, " (10.0.1.3715)"));
    // The message carries the path, so the name must outlast the first close.
    EXPECT_TRUE(out.has(OUT_LEVEL_ERROR, path.c_str()));
}

TEST(OsFile, AttributesAndNames) {
    std::string dir = scratch("attr");
    std::string path = dir + "/db10.db";
    write_file(path, 1024);
    File a(path);
    OSFileOwner ids{-1, 0};
    EXPECT_EQ(osf_set_owner(&a.f, ids).code, EPERM);
    EXPECT_FALSE(osf_failed(osf_set_mode(&a.f, 0640)));
    uint16_t mode = 0;
    EXPECT_FALSE(osf_failed(osf_get_mode(&a.f, &mode)));
    // The mask leaves the permission bits and drops the others that a mode can carry.
    EXPECT_EQ(mode & 0777, 0640);
    std::string renamed = dir + "/db10b.db";
    EXPECT_FALSE(osf_failed(osf_rename(&a.f, renamed.c_str())));
    EXPECT_STREQ(a.f.name, renamed.c_str());
    EXPECT_FALSE(osf_failed(osf_get_mode(&a.f, &mode)));
    EXPECT_EQ(mode & 0777, 0640) << "rename restores the permission bits";
    EXPECT_FALSE(osf_failed(osf_make_read_only(&a.f, 0640)));
    EXPECT_FALSE(osf_failed(osf_get_mode(&a.f, &mode)));
    // The write bits are taken out of the mode passed in: 0640 without 0222 is 0440.
    EXPECT_EQ(mode & 0777, 0440);
    // The date is in the low half: (26 years after 1980) << 9, 3 << 5 and 15 make 0x346F. The time
    // is in the high half: 13 << 11, 45 << 5 and 30 / 2 make 0x6DAF, so odd seconds cannot be
    // kept.
    EXPECT_EQ(osf_dos_pack(2006, 3, 15, 13, 45, 30), 0x346Fu | (0x6DAFu << 16));
    ASSERT_FALSE(osf_failed(osf_open(&a.f, O_RDONLY, OSF_SHARE_READ, 0, 0400, OSF_OPT_WRITEBACK, nullptr)));
    EXPECT_EQ(osf_size(&a.f), 1024u);
    // The second argument is a power of two: 1024 bytes in blocks of 1 << 9 = 512 give 2.
    EXPECT_EQ(osf_size_blocks(&a.f, 9), 2u);
    uint32_t pct = 0, mib = 0;
    EXPECT_EQ(osf_disk_space(&a.f, &pct, &mib), 1);
    EXPECT_LE(pct, 100u);
    osf_close(&a.f);
    EXPECT_FALSE(osf_failed(osf_delete_file(renamed.c_str())));
    EXPECT_NE(access(renamed.c_str(), F_OK), 0);
    // Growing and shrinking the file reports through the sync path.
    std::string grown = dir + "/db11.db";
    write_file(grown, 10);
    File g(grown);
    ASSERT_FALSE(osf_failed(osf_open(&g.f, O_RDWR, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr)));
    // The new size is a count and a shift, 3 << 12 = 12288 bytes, so the file grows from 10.
    EXPECT_FALSE(osf_failed(osf_set_size(&g.f, 3, 12)));
    EXPECT_EQ(osf_size(&g.f), 3u << 12);
    osf_close(&g.f);
}

}  // namespace

namespace {

TEST(OsFile, FindDatabaseFileTriesTheDefaultExtension) {
    std::string dir = scratch("find");
    write_file(dir + "/sales.db", 16);
    char path[512];
    OSStatus s = osf_find_database_file((dir + "/sales").c_str(), path, sizeof path);
    EXPECT_FALSE(osf_failed(s)) << s.code;
    EXPECT_EQ(std::string(path), dir + "/sales.db");
    a_request req;
    {
        // While the scope lasts, req is the current request and receives the error's details. The
        // returned status has only kind and code; the entry and the path are read from req
        // afterwards.
        RequestScope scope(&req);
        s = osf_find_database_file((dir + "/missing").c_str(), path, sizeof path);
    }
    EXPECT_EQ(s.kind, OSF_KIND_ERRNO);
    EXPECT_EQ(s.code, ENOENT);
    EXPECT_EQ(req.error.entry, uint32_t(ERR_CANNOT_OPEN_FILE));
    EXPECT_STREQ(req_error_param(&req.error, 1), (dir + "/missing").c_str());
}

}  // namespace
