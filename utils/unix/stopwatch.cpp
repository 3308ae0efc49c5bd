// Stopwatches and the processor frequency reader.
#include "utils/unix/stopwatch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

namespace {

uint64_t steady_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

std::atomic<int64_t> g_frequency{-1};

}  // namespace

void stopwatch_clear(a_stopwatch *sw) { sw->total_ns = sw->start = 0; }
void stopwatch_start(a_stopwatch *sw) { sw->start = steady_ns(); }
// The start reading stays in place, so each stop needs its own start: a start at 100 with stops at
// 150 and 180 totals 50 + 80 = 130 ns.
void stopwatch_stop(a_stopwatch *sw) { sw->total_ns += steady_ns() - sw->start; }

// For a running stopwatch; after a stop the last interval would count twice, so read the total
// then.
double stopwatch_elapsed_seconds(const a_stopwatch *sw) {
    return double(sw->total_ns + (steady_ns() - sw->start)) / 1e9;
}

double stopwatch_total_seconds(const a_stopwatch *sw) { return double(sw->total_ns) / 1e9; }
uint64_t stopwatch_total_ns(const a_stopwatch *sw) { return sw->total_ns; }
uint64_t stopwatch_ticks_per_second() { return 1000000000ull; }

int64_t cpu_frequency_hz_from(const char *path) {
    FILE *f = fopen(path, "re");
    if (f == nullptr) return -1;
    char line[80];  // lines of at most 79 characters
    int64_t hz = -1000000;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "cpu MHz", 7) != 0) continue;
        const char *p = line;
        while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
        // Skipping to the first digit passes the tabs and colon: "cpu MHz : 2400.000" gives
        // 2400000000. A line without digits keeps the negative result.
        if (*p != '\0') hz = int64_t(strtod(p, nullptr) * 1000000.0);
        break;
    }
    fclose(f);
    return hz;
}

int64_t cpu_frequency_hz() {
    // Relaxed order is enough because the number publishes no other data; threads arriving
    // together may each read the file and store their own result.
    int64_t v = g_frequency.load(std::memory_order_relaxed);
    if (v < 0) {  // not read yet, or not readable last time: try again
        v = cpu_frequency_hz_from("/proc/cpuinfo");
        g_frequency.store(v, std::memory_order_relaxed);
    }
    return v;
}
