// Time-based UUIDs: the first UUID's clock sequence, the layout read back by
// python3's uuid module, stamps within one millisecond, the per-millisecond
// limit with a held clock, and 8 threads making 10^5 UUIDs with no repeat.
// The tests run in file order: the first one needs the process's first UUID.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/test_files.h"
#include "utils/streams/uuid_text.h"
#include "utils/unix/clock.h"
#include "utils/unix/uuid_gen.h"

namespace {

// Rebuilds the 60-bit time stamp from its three big-endian fields; the mask drops the version held
// in the top half of byte 6. Bytes 00 00 00 01, 00 02, 10 03 give 1, 2 << 32 and 3 << 48, that is
// 0x0003000200000001.
uint64_t stamp_of(const uint8_t u[16]) {
    uint64_t low = (uint64_t(u[0]) << 24) | (uint64_t(u[1]) << 16) | (uint64_t(u[2]) << 8) | u[3];
    uint64_t mid = (uint64_t(u[4]) << 8) | u[5];
    uint64_t hi = (uint64_t(u[6] & 0x0F) << 8) | u[7];
    return low | (mid << 32) | (hi << 48);
}

TEST(Uuid, FirstOfTheProcessHasClockSequenceZero) {
    uint8_t u[16];
    ASSERT_EQ(uuid_generate(u), 1);
    // The top two bits, binary 10, are the variant; the other 14 bits of bytes 8 and 9 are the
    // clock sequence, here 0.
    EXPECT_EQ(u[8], 0x80);
    EXPECT_EQ(u[9], 0x00);
    uint8_t node[6];
    uuid_node(node);
    EXPECT_EQ(memcmp(node, u + 10, 6), 0);
    EXPECT_NE(node[0] & 0x80, 0);
}

TEST(Uuid, LayoutOfEveryUuid) {
    uint8_t prev[16], u[16];
    uuid_generate(prev);
    for (int i = 0; i < 2000; i++) {
        uuid_generate(u);
        EXPECT_EQ(u[6] >> 4, 1);
        EXPECT_EQ(u[8] >> 6, 2);
        EXPECT_EQ(memcmp(u + 8, prev + 8, 8), 0);  // clock sequence and node stay
        uint64_t a = stamp_of(prev), b = stamp_of(u);
        ASSERT_GT(b, a);
        memcpy(prev, u, 16);
    }
}

// Prints six fields a line in the order the C++ loop reads them back. UUID time counts 100 ns
// units, so dividing by 1e7 gives seconds, and a stamp within 600 seconds of now counts as
// current.
const char *kUuidScript = R"(
import sys, uuid, time
now = time.time()
for line in open(sys.argv[1], encoding='ascii'):
    u = uuid.UUID(line.strip())
    secs = (u.time - 0x01b21dd213814000) / 1e7
    print(u.version, u.variant == uuid.RFC_4122, abs(secs - now) < 600, '%012x' % u.node, u.clock_seq, u.time)
)";

TEST(Uuid, ParsesAsVersionOneWithPythonUuid) {
    std::string dir = make_temp_dir("uuid");
    ASSERT_FALSE(dir.empty());
    std::vector<std::vector<uint8_t>> made;
    std::string lines;
    for (int i = 0; i < 200; i++) {
        std::vector<uint8_t> u(16);
        uuid_generate(u.data());
        char text[37];
        uuid_to_text(u.data(), text);
        lines += std::string(text) + "\n";
        made.push_back(u);
    }
    write_file(dir + "/uuids.txt", lines);
    ProgramResult r = run_capture({"python3", "-c", kUuidScript, dir + "/uuids.txt"});
    ASSERT_TRUE(r.started) << "python3 is needed (scripts/install-deps.sh)";
    ASSERT_EQ(r.exit_code, 0);
    std::istringstream in(r.out);
    char node_hex[13];
    const uint8_t *n = made[0].data() + 10;
    snprintf(node_hex, sizeof node_hex, "%02x%02x%02x%02x%02x%02x", n[0], n[1], n[2], n[3], n[4], n[5]);
    for (const auto &u : made) {
        int version = 0, seq = -1;
        std::string rfc, recent, node;
        uint64_t time = 0;
        ASSERT_TRUE(in >> version >> rfc >> recent >> node >> seq >> time);
        EXPECT_EQ(version, 1);
        EXPECT_EQ(rfc, "True");
        EXPECT_EQ(recent, "True") << "the time stamp is not the current UTC time";
        EXPECT_EQ(node, node_hex);
        EXPECT_EQ(seq, 0);
        EXPECT_EQ(time, stamp_of(u.data()));
    }
    remove_tree(dir);
}

TEST(Uuid, TenThousandAndFirstInOneMillisecondWaitsForTheClock) {
    uint8_t u[16];
    uuid_generate(u);
    // A value ahead of the present clock has no stamps used yet, so the whole run of 10000 is
    // available from base. One millisecond holds 10000 units of 100 ns.
    int64_t held = clock_ms() + 20;
    clock_keeper_store(held);
    uuid_generate(u);
    uint64_t base = stamp_of(u);
    uint8_t first[16];
    memcpy(first, u, 16);
    // UUIDs of one clock value differ in their stamp by 1 and share the
    // clock sequence and the node.
    for (int i = 1; i < 10000; i++) {
        uuid_generate(u);
        ASSERT_EQ(stamp_of(u), base + uint64_t(i));
        ASSERT_EQ(memcmp(u + 8, first + 8, 8), 0);
    }
    // The call that should block runs in its own thread, and the flag lets this one see that it
    // has not returned.
    std::atomic<bool> done{false};
    uint8_t late[16];
    std::thread t([&] {
        uuid_generate(late);
        done = true;
    });
    // Real time passes here while the held clock stands still, so only the stored value can
    // release the thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load()) << "the 10001st UUID of one clock value did not wait";
    clock_keeper_store(held + 1);
    t.join();
    clock_keeper_stop();
    // The join comes before this read because late is a plain array. Its stamp is the first of the
    // next millisecond: base to base + 9999 belong to the held one.
    EXPECT_EQ(stamp_of(late), base + 10000);
}

TEST(Uuid, EightThreadsMakeDistinctUuids) {
    const int kThreads = 8, kEach = 12500;
    // Sized before the threads start, so each thread fills its own element and needs no lock.
    std::vector<std::vector<uint64_t>> stamps(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop changes it; the rest outlives the threads, which
        // are joined below.
        threads.emplace_back([&, t] {
            stamps[t].reserve(kEach);
            uint8_t u[16];
            for (int i = 0; i < kEach; i++) {
                uuid_generate(u);
                stamps[t].push_back(stamp_of(u));
            }
        });
    }
    for (auto &th : threads) th.join();
    std::set<uint64_t> all;
    for (auto &s : stamps) {
        for (size_t i = 1; i < s.size(); i++) EXPECT_LT(s[i - 1], s[i]);
        // The set drops repeats, so it reaches 100000 only if no two threads made the same stamp.
        all.insert(s.begin(), s.end());
    }
    EXPECT_EQ(all.size(), size_t(kThreads) * kEach);  // node and sequence are shared: stamps must differ
}

}  // namespace
