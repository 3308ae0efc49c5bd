// Value locations: where the value of an expression is found at one point of
// a plan, as an 8-byte pair (object, code word) copied freely. The code word
// holds the index (column or output number) in bits 0-19, the kind in bits
// 20-23 and flags in bits 24-31, of which bit 24 is `used`. The reset state
// is kind 5 (unbound) with flags 0 and no object.
//
// Kinds: 0 value (object: the value record), 1 row column (a row), 2 buffer
// column (a row buffer), 3 constant expression (the node itself), 4 lazy
// output (the byte-code machine that computes it on demand), 5 unbound.
#pragma once

#include <stdint.h>

class UTBufferedOStream;

enum : uint32_t {
    DFE_LOC_VALUE = 0,
    DFE_LOC_ROW_COLUMN = 1,
    DFE_LOC_BUFFER_COLUMN = 2,
    DFE_LOC_CONSTANT = 3,
    DFE_LOC_LAZY_OUTPUT = 4,
    DFE_LOC_UNBOUND = 5,
};
constexpr uint32_t DFE_LOC_USED = 1u << 24;

struct dfe_ValueLocation {
    void *object = nullptr;
    uint32_t code = DFE_LOC_UNBOUND << 20;

    static uint32_t Code(uint32_t kind, uint32_t index) { return (kind & 0xF) << 20 | (index & 0xFFFFF); }
    uint32_t Kind() const { return code >> 20 & 0xF; }
    uint32_t Index() const { return code & 0xFFFFF; }
    bool Used() const { return (code & DFE_LOC_USED) != 0; }
    bool Bound() const { return Kind() != DFE_LOC_UNBOUND; }
};
static_assert(sizeof(void *) != 4 || sizeof(dfe_ValueLocation) == 8, "a value location is 8 bytes");

// Prints "e", "C" when used or "c", then the kind's form in brackets:
// "[val-P]", "[row-I:P]", "[buffer-I:P]", "[const-eN]" (N the node's
// number), "[lazy-I: of P]" or "[oob-]"; pointers as 0x and 8 hex digits.
void dfe_location_print(UTBufferedOStream *out, const dfe_ValueLocation &location);
