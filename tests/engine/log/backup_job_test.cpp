// The backup job's pieces that need no database: the monitor's decision to
// add a writer, and the buffer pool and page queue under real threads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/backup_buffers.h"
#include "engine/log/backup_devices.h"
#include "engine/log/backup_job.h"
#include "tests/support/test_files.h"

namespace {

BackupMonitorSample sample(double throughput, double read_rate, double write_rate, double depth = 2,
                           bool grow = true, bool readers = true) {
    BackupMonitorSample m;
    m.readers_running = readers;
    m.throughput = throughput;
    m.read_rate = read_rate;
    m.write_rate = write_rate;
    m.average_depth = depth;
    m.pool_can_grow = grow;
    return m;
}

// Firings in order, each with the answer it must give.
struct Firing {
    BackupMonitorSample m;
    bool adds;
};

TEST(BackupMonitor, AddsAWriterOnlyWhenReadsOutrunWritesAndKeepsItOnlyWhenItPays) {
    struct Case {
        const char *name;
        std::vector<Firing> firings;
        uint32_t writers_added;
    };
    const Case cases[] = {
        {"the first firing only records", {{sample(100, 900, 100), false}}, 0},
        {"reads three times the writes: one writer", {{sample(100, 900, 100), false}, {sample(100, 900, 100), true}}, 1},
        {"reads at most twice the writes: none",
         {{sample(100, 200, 100), false}, {sample(100, 200, 100), false}},
         0},
        {"the queue held less than one entry: none",
         {{sample(100, 900, 100), false}, {sample(100, 900, 100, 0.5), false}},
         0},
        {"the pool cannot grow (no MAX BLOCK): none",
         {{sample(100, 900, 100), false}, {sample(100, 900, 100, 2, false), false}},
         0},
        {"readers have ended: none", {{sample(100, 900, 100), false}, {sample(100, 900, 100, 2, true, false), false}}, 0},
        {"throughput fell below seven eighths of the best: none",
         {{sample(100, 900, 100), false}, {sample(80, 900, 100), false}},
         0},
        {"an addition that paid lets the next one come",
         {{sample(100, 900, 100), false},
          {sample(100, 900, 100), true},
          {sample(120, 900, 100), false},
          {sample(120, 900, 100), true}},
         2},
        {"an addition that did not pay ends the additions",
         {{sample(100, 900, 100), false},
          {sample(100, 900, 100), true},
          {sample(105, 900, 100), false},
          {sample(105, 9000, 100), false},
          {sample(105, 9000, 100), false}},
         1},
        {"after one writer the reads must outrun three times the writes",
         {{sample(100, 900, 100), false},
          {sample(100, 900, 100), true},
          {sample(200, 900, 100), false},
          {sample(200, 290, 100), false},
          {sample(200, 310, 100), true}},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BackupMonitorState s;
        for (size_t i = 0; i < c.firings.size(); ++i)
            EXPECT_EQ(backup_monitor_decide(&s, c.firings[i].m), c.firings[i].adds) << "firing " << i + 1;
        EXPECT_EQ(s.writers_added, c.writers_added);
    }
}

TEST(BackupPool, GrowsOnlyWithinItsCap) {
    BackupBufferPool pool(3, 4 * 4096);
    EXPECT_EQ(pool.buffer_count(), 3u);
    EXPECT_FALSE(pool.Grow(0, 4096)) << "without MAX BLOCK the pool never grows";
    EXPECT_FALSE(pool.Grow(15, 4096)) << "16 pages would pass a cap of 15";
    EXPECT_TRUE(pool.Grow(16, 4096));
    EXPECT_EQ(pool.buffer_count(), 4u);
    EXPECT_FALSE(pool.Grow(16, 4096));
}

// Readers on threads push numbered runs through a small pool and the queue
// while writers pop them: every run arrives exactly once, buffers are never
// handed out twice, and a closed input ends the writers.
TEST(BackupQueue, ThreadsPassEveryRunOnceThroughFewBuffers) {
    constexpr int kReaders = 3, kWriters = 2, kRuns = 3000;
    BackupBufferPool pool(4, 4096);
    BackupPageQueue queue;
    std::vector<std::atomic<int>> seen(kReaders * kRuns);
    std::atomic<int> in_use{0}, overlap{0};
    std::vector<std::thread> readers, writers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&, r] {
            for (int i = 0; i < kRuns; ++i) {
                uint8_t *b = backup_buffer_take(&pool);
                ASSERT_NE(b, nullptr);
                if (in_use.fetch_add(1) >= 4) overlap.fetch_add(1);
                b[0] = uint8_t(r);
                BackupRun run;
                run.buffer = b;
                run.first_page = uint32_t(r * kRuns + i);
                run.bytes = 4096;
                ASSERT_TRUE(queue.Push(run));
            }
        });
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&] {
            BackupRun run;
            while (queue.Pop(&run)) {
                seen[run.first_page].fetch_add(1);
                EXPECT_EQ(run.buffer[0], uint8_t(run.first_page / kRuns));
                in_use.fetch_sub(1);
                backup_buffer_give(&pool, run.buffer);
            }
        });
    for (std::thread &t : readers) t.join();
    queue.CloseInput();
    for (std::thread &t : writers) t.join();
    EXPECT_EQ(overlap.load(), 0) << "a buffer was handed out while all were out";
    int missing = 0, twice = 0;
    for (auto &s : seen) {
        missing += s.load() == 0;
        twice += s.load() > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    uint64_t pops = 0, depth = 0, bytes = 0;
    queue.TakeStats(&pops, &depth, &bytes);
    EXPECT_EQ(pops, uint64_t(kReaders) * kRuns);
    EXPECT_EQ(bytes, uint64_t(kReaders) * kRuns * 4096);
    EXPECT_GE(depth, pops) << "every pop sees at least its own entry";
}

// An aborted queue ends a writer waiting on it and refuses pushes; what was
// queued before is left to the drain.
TEST(BackupQueue, AbortEndsWaitersAndLeavesTheRunsToTheDrain) {
    BackupPageQueue empty;
    std::thread waiter([&] {
        BackupRun got;
        EXPECT_FALSE(empty.Pop(&got));
    });
    empty.Abort();
    waiter.join();
    BackupPageQueue queue;
    uint8_t byte = 0;
    BackupRun run;
    run.buffer = &byte;
    run.first_page = 7;
    ASSERT_TRUE(queue.Push(run));
    queue.Abort();
    BackupRun got;
    EXPECT_FALSE(queue.Pop(&got)) << "an aborted queue gives nothing to writers";
    EXPECT_FALSE(queue.Push(run));
    ASSERT_TRUE(queue.Drain(&got));
    EXPECT_EQ(got.first_page, 7u);
    EXPECT_FALSE(queue.Drain(&got));
}

// A file's device group is the disk its file system is mounted from: a
// partition (the block devices' tree holds a "partition" entry inside its
// disk's) counts as its disk, a whole disk as itself; a device the mount
// table or the partition table does not list, and an anonymous device
// (major 0: memory, overlay and network file systems), have none (-1).
// Without the block devices' tree a partition stands for itself.
TEST(BackupDevices, APartitionCountsAsItsDiskAndUnlistedDevicesAsNone) {
    const std::string root = make_scratch_dir("backup-devices");
    const std::string proc = root + "/proc", sys = root + "/sys";
    for (const char *d : {"/proc/self", "/sys/dev/block", "/sys/block/sda/sda2", "/sys/block/sdb/sdb1", "/nosys"})
        ASSERT_TRUE(make_dirs(root + d));
    write_file(proc + "/self/mountinfo",
               "36 25 8:2 / /data rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
               "37 25 8:0 / /whole rw - ext4 /dev/sda rw\n"
               "38 25 8:17 / /other rw - xfs /dev/sdb1 rw\n"
               "39 25 0:45 / /tmp rw - tmpfs tmpfs rw\n"
               "40 25 9:1 / /raid rw - ext4 /dev/md1 rw\n");
    write_file(proc + "/partitions",
               "major minor  #blocks  name\n\n"
               "   8        0    1000 sda\n   8        2     500 sda2\n"
               "   8       16    1000 sdb\n   8       17     900 sdb1\n   8        3     100 sda3\n");
    write_file(sys + "/block/sda/dev", "8:0\n");
    write_file(sys + "/block/sda/sda2/dev", "8:2\n");
    write_file(sys + "/block/sda/sda2/partition", "2\n");
    write_file(sys + "/block/sdb/dev", "8:16\n");
    write_file(sys + "/block/sdb/sdb1/dev", "8:17\n");
    write_file(sys + "/block/sdb/sdb1/partition", "1\n");
    ASSERT_EQ(symlink("../../block/sda/sda2", (sys + "/dev/block/8:2").c_str()), 0);
    ASSERT_EQ(symlink("../../block/sda", (sys + "/dev/block/8:0").c_str()), 0);
    ASSERT_EQ(symlink("../../block/sdb/sdb1", (sys + "/dev/block/8:17").c_str()), 0);
    auto dev = [](uint32_t major, uint32_t minor) { return (int64_t(major) << 20) | minor; };
    struct Case {
        uint32_t major, minor;
        int64_t with_tree, without_tree;
    } cases[] = {
        {8, 2, dev(8, 0), dev(8, 2)},   // a partition of sda
        {8, 0, dev(8, 0), dev(8, 0)},   // sda itself
        {8, 17, dev(8, 16), dev(8, 17)},  // a partition of sdb
        {0, 45, -1, -1},                // tmpfs
        {9, 1, -1, -1},                 // mounted, not in the partition table
        {8, 3, -1, -1},                 // listed, not mounted
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
        EXPECT_EQ(backup_physical_device_of(c.major, c.minor, proc.c_str(), sys.c_str()), c.with_tree);
        EXPECT_EQ(backup_physical_device_of(c.major, c.minor, proc.c_str(), (root + "/nosys").c_str()), c.without_tree);
    }
    // On this machine: two files of one folder share their device, and a
    // file that is not there has none.
    write_file(root + "/a", "a");
    write_file(root + "/b", "b");
    EXPECT_EQ(backup_physical_device((root + "/a").c_str()), backup_physical_device((root + "/b").c_str()));
    EXPECT_EQ(backup_physical_device((root + "/none").c_str()), -1);
}

}  // namespace
