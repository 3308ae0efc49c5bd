// What the bit-string aggregates ask of the built-in library, which owns
// the bit-string format's combinations: installed when the built-in
// registry starts (none before: the bit aggregates then keep their first
// value).
#pragma once

#include <stdint.h>

class a_string;

struct dfm_AggHooks {
    // A new temporary string in the heap of anchor: a AND (0), OR (1) or
    // XOR (2) b; none when it cannot be made.
    a_string *(*bitCombine)(const void *anchor, a_string *a, a_string *b, int op);
    // A new temporary string: source (none: empty) with bit `position` set;
    // raises 59 naming `name` for a position that is negative as a signed
    // 32-bit number (and answers none).
    a_string *(*bitSet)(const void *anchor, a_string *source, uint32_t position, const char *name);
};
extern dfm_AggHooks dfm_aggHooks;
