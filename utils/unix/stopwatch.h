// Stopwatches over a steady nanosecond source, and the processor frequency
// that /proc/cpuinfo reports.
//
// Elapsed times come from CLOCK_MONOTONIC rather than from time-stamp-counter
// ticks divided by the "cpu MHz" figure: that figure is the current, scaling
// frequency on modern processors and would make elapsed times wrong. A
// stopwatch belongs to one task; a cleared one is all zero.
#pragma once

#include <stdint.h>

struct a_stopwatch {
    uint64_t total_ns;  // accumulated
    uint64_t start;     // source reading at the last start
};

void stopwatch_clear(a_stopwatch *sw);
void stopwatch_start(a_stopwatch *sw);
// Adds the nanoseconds since the last start to the total.
void stopwatch_stop(a_stopwatch *sw);
// (total + time since the start) in seconds; the stopwatch is not changed.
double stopwatch_elapsed_seconds(const a_stopwatch *sw);
double stopwatch_total_seconds(const a_stopwatch *sw);
uint64_t stopwatch_total_ns(const a_stopwatch *sw);
uint64_t stopwatch_ticks_per_second();  // 1,000,000,000

// The processor frequency in Hz from the first "cpu MHz" line of the file
// (normally /proc/cpuinfo); -1,000,000 without such a line, -1 when the file
// cannot be opened. The process-wide figure is cached once read.
int64_t cpu_frequency_hz_from(const char *path);
int64_t cpu_frequency_hz();
