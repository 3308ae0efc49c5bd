// Time-based (version 1, RFC 4122) UUIDs for the new-UUID SQL function and
// network identities. The node is six bytes of an MD5 digest of the start
// time and the host name (top bit set, as for a node that is not a network
// card address); the time stamp counts 100-nanosecond units since
// 1582-10-15 00:00 UTC.
//
// Thread safety: the process-wide state (last time stamp and its counter,
// last UUID's time stamp, node and clock sequence) is read and updated under
// one mutex, so concurrent callers never receive the same time stamp and no
// UUID repeats within a process. At most 10000 UUIDs are made per clock
// millisecond; one more waits for the clock to move.
#pragma once

#include <stdint.h>

// The current time in 100-nanosecond units since 1582-10-15 00:00 UTC
// (moves in steps of one millisecond).
uint64_t uuid_time();
// A time stamp never issued before in this process.
uint64_t uuid_unique_time();
// The 6-byte node identifier (computed once).
void uuid_node(uint8_t node[6]);
// Writes one 16-byte UUID, most significant byte of each field first.
// Returns 1.
int uuid_generate(uint8_t out[16]);
