// The engine's timestamp: a minute number and the microseconds within it.
//
// A minute number counts minutes from day 1 = 0000-03-01 (normal form, up to
// 0xF7FFFFFF) or holds a far day number (0xF8000000 | day) without a time of
// day. The microsecond word runs 0 .. 59,999,999. This header stays tiny so
// that the clock and the connection can hold timestamps without the calendar.
#pragma once

#include <stdint.h>

struct a_timestamp {
    uint32_t minutes;
    uint32_t micros;  // within the minute: seconds * 1,000,000 + microseconds
};

inline bool operator==(const a_timestamp &a, const a_timestamp &b) {
    return a.minutes == b.minutes && a.micros == b.micros;
}
