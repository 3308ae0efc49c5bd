// The process millisecond clock: wall-clock milliseconds kept current by the
// "Time keeper thread" every millisecond, so reading the time is one load.
// Close times are compared with tsk_clock_diff (signed difference of the low
// 32 bits), which stays right across a wrap of the low word.
#pragma once
#include <stdint.h>

// Current value; before the time keeper runs, a direct reading.
uint64_t tsk_clock_ms();
// Stores the current wall-clock milliseconds (time keeper and start-up).
void tsk_clock_update();
// a - b as a signed 32-bit difference of the low words.
inline int32_t tsk_clock_diff(uint64_t a, uint64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// Body of the "Time keeper thread": update, full barrier, sleep 1 ms; forever.
void tsk_time_keeper(uintptr_t unused);
