// Stopwatches over the steady clock, the cpuinfo frequency reader against
// files of our own, and CPUID on this processor.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <string>

#include "tests/support/test_files.h"
#include "utils/unix/cpuid.h"
#include "utils/unix/stopwatch.h"

namespace {

// Closing the file before the path is returned flushes the content, so a reader that opens the
// path next sees all of it. Mode w replaces what an earlier run left under the same name.
std::string write_file(const char *name, const char *content) {
    std::string p = scratch_subdir("stopwatch") + "/" + name;
    FILE *f = fopen(p.c_str(), "w");
    fputs(content, f);
    fclose(f);
    return p;
}

TEST(CpuFrequency, ReadsTheFirstCpuMhzLine) {
    // 2400.000 MHz becomes 2400000000 Hz, and the later 100.0 line must not win. Text with no such
    // line gives -1000000, which differs from the -1 for a file that cannot be opened.
    struct Case {
        const char *content;
        int64_t hz;
    } cases[] = {
        {"processor\t: 0\ncpu MHz\t\t: 2400.000\ncpu MHz\t\t: 100.0\n", 2400000000LL},
        {"cpu MHz : 1995.5\n", 1995500000LL},
        {"processor\t: 0\nmodel name\t: x\n", -1000000},
    };
    int i = 0;
    for (const auto &c : cases) {
        std::string p = write_file(("cpuinfo" + std::to_string(i++)).c_str(), c.content);
        EXPECT_EQ(cpu_frequency_hz_from(p.c_str()), c.hz) << c.content;
    }
    EXPECT_EQ(cpu_frequency_hz_from("/nonexistent/cpuinfo"), -1);
}

TEST(Stopwatch, MeasuresSleepsAndAccumulates) {
    a_stopwatch sw;
    stopwatch_clear(&sw);
    EXPECT_EQ(stopwatch_total_ns(&sw), 0u);
    for (int i = 0; i < 2; ++i) {
        stopwatch_start(&sw);
        struct timespec t = {0, 50 * 1000000L};
        nanosleep(&t, nullptr);
        stopwatch_stop(&sw);
    }
    EXPECT_GE(stopwatch_total_ns(&sw), 100000000u);
    EXPECT_GE(stopwatch_total_seconds(&sw), 0.1);
    uint64_t total = stopwatch_total_ns(&sw);
    stopwatch_start(&sw);
    // The watch has only just restarted, so a value of 0.1 or more shows that the elapsed time
    // includes the two earlier runs.
    EXPECT_GE(stopwatch_elapsed_seconds(&sw), 0.1);
    EXPECT_EQ(stopwatch_total_ns(&sw), total);  // reading leaves it unchanged
    EXPECT_EQ(stopwatch_ticks_per_second(), 1000000000u);
}

TEST(Cpuid, ThisProcessor) {
    ASSERT_TRUE(cpuid_present());
    cpuid_regs r;
    ASSERT_TRUE(cpuid_query(0, &r));
    uint32_t max_leaf = r.eax;
    // Leaf 0 returns the highest basic leaf in eax, so the next number must be refused; leaf
    // 0x80000000 does the same for the extended range below.
    EXPECT_FALSE(cpuid_query(max_leaf + 1, &r));
    EXPECT_TRUE(cpu_has_cmpxchg8b());  // every processor this runs on has it
    ASSERT_TRUE(cpuid_query(0x80000000u, &r));
    EXPECT_FALSE(cpuid_query(r.eax + 1, &r));
}

}  // namespace
