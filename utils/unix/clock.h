// The process millisecond clock and its wrap-safe reader.
//
// One process-wide steady millisecond count backs every timeout, timer and
// elapsed time of the engine. The task system's time keeper thread calls
// clock_keeper_update() every millisecond so that a reading costs one load;
// without a running time keeper clock_ms() reads CLOCK_MONOTONIC itself.
// Readings start at 3,600,000 (one hour after the origin) and never go back.
// clock_read_ms() extends the low 31 bits of the source into a 64-bit count
// that keeps rising across a wrap of the 31-bit value, and anchors the first
// reading to the local time so that readings convert to timestamps.
#pragma once

#include <stdint.h>

#include "engine/values/timestamp.h"

// Milliseconds since one hour before the clock's first use; steady (not moved
// by setting the wall clock). The stored value while a time keeper runs.
int64_t clock_ms();

// The time keeper's tick: stores the current source value for clock_ms().
void clock_keeper_update();
// Stores a given tick value (a keeper that keeps its own count, and tests
// that walk the clock across the 31-bit wrap).
void clock_keeper_store(int64_t ms);
// The time keeper is ending: clock_ms() reads the source itself again.
void clock_keeper_stop();

// Wrap-safe reader: the last reading with its low 31 bits replaced by the
// source's, plus 2^31 when that steps back by more than 2^30.
void clock_read_ms(uint64_t *reading);
uint64_t clock_read_ms();

// The step rule of clock_read_ms(), without state: the next reading after
// `last` for a source value `source` (only its low 31 bits are used).
uint64_t clock_advance(uint64_t last, uint64_t source);

int64_t clock_diff_ms(uint64_t a, uint64_t b);
int64_t clock_diff_us(uint64_t a, uint64_t b);

// The timestamp of a reading against an anchor (reading 0 gives {0, 0}).
void clock_to_timestamp_at(uint64_t reading, a_timestamp *ts, uint64_t anchor_reading, const a_timestamp &anchor_ts);
// The same against the anchor taken at the clock's first reading.
void clock_to_timestamp_first(uint64_t reading, a_timestamp *ts);

// The local offset from UTC in seconds (east positive), daylight saving time
// included when it is in force now.
int32_t tz_offset_seconds();
