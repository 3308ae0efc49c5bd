// The task system's view of the process millisecond clock (utils/unix/clock.h,
// steady, starting at one hour): kept current by the "Time keeper thread"
// every millisecond, so reading the time is one load.
// Close times are compared with tsk_clock_diff (signed difference of the low
// 32 bits), which stays right across a wrap of the low word.
#pragma once
#include <pthread.h>
#include <stdint.h>

// Current value; before the time keeper runs, a direct reading.
uint64_t tsk_clock_ms();
// Stores the current clock value (time keeper and start-up).
void tsk_clock_update();
// a - b as a signed 32-bit difference of the low words.
inline int32_t tsk_clock_diff(uint64_t a, uint64_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// A clock deadline as an absolute CLOCK_MONOTONIC time for timed pthread waits.
struct timespec;
void tsk_deadline_timespec(uint64_t deadline, struct timespec *ts);
// A condition whose timed waits take CLOCK_MONOTONIC times.
void tsk_monotonic_cond_init(pthread_cond_t *cond);
// Body of the "Time keeper thread": update, full barrier, sleep 1 ms; forever.
void tsk_time_keeper(uintptr_t unused);
