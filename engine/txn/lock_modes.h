// Lock modes: a 32-bit word of flags (the mode bits of lock_modes.txt, a
// 13-bit index field for the two position bits, the connection-duration bit
// and operation bits). Modes of one lock owner never conflict; modes of
// different owners conflict by the rules of the data file, both ways round.
#pragma once
#include <stdint.h>

#include "engine/txn/lock_modes_gen.h"

// Constants rather than an enum: they mix with the generated mode bits in
// one expression.
constexpr uint32_t LOCK_INDEX_FIELD = 0x1fff;  // index number of the position bits
constexpr uint32_t LOCK_INDEX_ALL = 0x1fff;    // every index
constexpr uint32_t LOCK_INDEX_NONE = 0x1ffe;   // table-wide
constexpr uint32_t LOCK_POSITION = LOCK_PHANTOM | LOCK_INSERT;
constexpr uint32_t LOCK_CONNECTION = 0x80000000u;  // held for the connection, not only the transaction
constexpr uint32_t LOCK_OP_TEST_ONLY = 0x08000000u;
constexpr uint32_t LOCK_OP_REMOVE = 0x10000000u;
constexpr uint32_t LOCK_OP_REWRITE = 0x40000000u;
constexpr uint32_t LOCK_RESULT_BLOCKED = 0x04000000u;

// Whether modes a and b of different owners conflict.
bool lock_modes_conflict(uint32_t a, uint32_t b);
// a with b added: OR, and when both carry a position bit with different
// index fields the field of the result is "every index".
uint32_t lock_modes_combine(uint32_t a, uint32_t b);
// Whether held already contains every bit of wanted (the index field
// covered when equal or held covers every index).
bool lock_mode_covers(uint32_t held, uint32_t wanted);
