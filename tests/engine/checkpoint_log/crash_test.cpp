// Real crashes: a forked child opens the database (restoring it), takes a
// checkpoint, then changes, writes and checkpoints pages and now and then
// grows the data part over the log, until the parent kills it with SIGKILL,
// at a random moment or right after it began a checkpoint; pages also
// change while a checkpoint runs. Before each
// checkpoint ends the child saves the pages as they were when it began, in
// a file named by the checkpoint's start counter. The parent reads the last
// completed checkpoint's counter from the log's information page, reopens
// the database and compares every page with that checkpoint's pages. The
// rounds run on the same database, each starting from the last recovery.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "tests/engine/checkpoint_log/ckpt_fixture.h"
#include "tests/support/killed_child.h"

using namespace ckpt_test;

namespace {

std::string snap_name(const std::string &dir, uint64_t counter) { return dir + "/snap_" + std::to_string(counter); }

void save_snap(const std::string &dir, uint64_t counter, const std::vector<uint8_t> &pages) {
    const std::string tmp = dir + "/snap.tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, pages.data(), pages.size()) != ssize_t(pages.size()) || fsync(fd) != 0) _exit(20);
    close(fd);
    if (rename(tmp.c_str(), snap_name(dir, counter).c_str()) != 0) _exit(21);
}

void tell(int fd, char c) {
    if (write(fd, &c, 1) != 1) _exit(22);
}

void scribble(MiniStore &s, uint32_t index, uint32_t generation) {
    uint8_t *img = s.Change(index);
    uint8_t keep[24];
    memcpy(keep, img, 24);
    fill_page(img, index, generation);
    memcpy(img, keep, 24);
}

[[noreturn]] void child(const std::string &path, const std::string &dir, int fd, uint32_t seed) {
    MiniStore s(path);
    if (!s.Open()) _exit(10);
    save_snap(dir, s.log()->last_checkpoint_counter(), s.Snapshot(s.page_count()));
    std::mt19937 rng(seed);
    uint32_t generation = seed * 100000;
    std::vector<uint8_t> at_begin;
    auto checkpoint = [&](bool announce) {
        uint64_t start = 0;
        const bool ok = s.Checkpoint(
            [&] {
                start = s.log()->checkpoint_start_counter();
                if (announce) tell(fd, 'C');
            },
            [&] {
                save_snap(dir, start, at_begin);
                // Changes while the checkpoint runs, some to pages it just
                // wrote: they get a second pre-image, of the new interval.
                for (int k = 0; k < 3; ++k) {
                    uint32_t i = kFirstDataPage + rng() % (s.page_count() - kFirstDataPage);
                    scribble(s, i, ++generation);
                    if (!s.Write(i)) _exit(14);
                }
            },
            &at_begin);
        if (!ok) _exit(11);
    };
    checkpoint(false);
    tell(fd, 'R');
    for (;;) {
        const uint32_t op = rng() % 100;
        const uint32_t count = s.page_count();
        if (op < 50) {
            uint32_t i = kFirstDataPage + rng() % (count - kFirstDataPage);
            scribble(s, i, ++generation);
        } else if (op < 90) {
            uint32_t i = kFirstDataPage + rng() % (count - kFirstDataPage);
            if (!s.Write(i)) _exit(12);
        } else if (op < 97) {
            checkpoint(true);
        } else if (count < 160) {
            if (!s.file()->Grow(1 + rng() % 24, true)) _exit(13);
        }
    }
}

// The pages of [0, n) as the file holds them before any recovery.
std::vector<uint8_t> pages_on_disk(const std::string &path, uint32_t n) {
    PlainFile f(path);
    std::vector<uint8_t> all(size_t(n) * kPageSize);
    for (uint32_t i = 0; f.open && i < n; ++i) {
        uint8_t *img = all.data() + size_t(i) * kPageSize;
        if (!f.file->ReadPage(i, img, false)) memset(img, 0, kPageSize);
        MiniStore::mask(img, i);
    }
    return all;
}

uint64_t last_checkpoint_on_disk(const std::string &path) {
    PlainFile f(path);
    std::vector<uint8_t> img(kPageSize);
    if (!f.open || !f.file->ReadPage(CKPT_INFO_PAGE, img.data(), false)) return ~0ull;
    return ckpt_read_record(img.data(), CKPT_OFF_RECORD_A).last_checkpoint_counter;
}

TEST(CheckpointLogCrash, KilledChildLeavesTheLastCheckpointRestorable) {
    const std::string dir = scratch_dir_in("checkpoint_crash", "rounds");
    const std::string path = dir + "/main.odb";
    {
        MiniStore s(path);
        s.Create(65);
        ASSERT_TRUE(s.ok());
    }
    std::mt19937 rng(20261215);
    constexpr int kRounds = 10;
    int rounds_restoring = 0;  // rounds whose files held pages newer than the checkpoint
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        PipedChild ch;
        ASSERT_TRUE(fork_piped_child(&ch, [&](int fd) { child(path, dir, fd, uint32_t(round + 1)); }));
        ASSERT_TRUE(wait_for_child_byte(ch.from_child, 'R', 90000)) << "the child opened and checkpointed";
        const bool in_checkpoint = round % 3 == 2;
        if (in_checkpoint)
            EXPECT_TRUE(wait_for_child_byte(ch.from_child, 'C', 90000)) << "a checkpoint began";
        else
            usleep(useconds_t(150000 + rng() % 500000));
        int status = 0;
        ASSERT_EQ(kill_and_reap(&ch, &status), ch.pid);
        close_child_pipe(&ch);
        ASSERT_TRUE(ended_by_sigkill(status)) << "child ended with status " << status;

        const uint64_t last = last_checkpoint_on_disk(path);
        const std::string expected = read_file(snap_name(dir, last));
        ASSERT_FALSE(expected.empty()) << "the pages of checkpoint " << last;
        const uint32_t n = uint32_t(expected.size() / kPageSize);
        if (memcmp(pages_on_disk(path, n).data(), expected.data(), expected.size()) != 0) ++rounds_restoring;
        MiniStore r(path);
        ASSERT_TRUE(r.Open());
        const std::vector<uint8_t> now = r.Snapshot(n);
        uint32_t differing = 0, first = 0;
        for (uint32_t i = 0; i < n; ++i)
            if (memcmp(now.data() + size_t(i) * kPageSize, expected.data() + size_t(i) * kPageSize, kPageSize) != 0) {
                if (differing++ == 0) first = i;
            }
        EXPECT_EQ(differing, 0u) << "pages differ from checkpoint " << last << ", first " << first;
    }
    EXPECT_GE(rounds_restoring, 2) << "kills leave pages for the log to restore";
}

}  // namespace
