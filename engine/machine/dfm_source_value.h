// The value a column source code names (the code word of a value location:
// bits 20-23 the source kind, bits 0-19 the column index) over the object
// of an instruction's extra slot: a value, a row's or row buffer's column, a
// computed expression (its value held in a temporary with a shared copy) or
// an on-demand value of a machine. Field writes and stored predicates fetch
// their values through it.
#pragma once

#include <stdint.h>

#include "engine/machine/dfm_machine.h"
#include "engine/values/value.h"

struct dfm_SourceValue {
    a_value *value = nullptr;
    a_value temp;
    bool owned = false;
    ~dfm_SourceValue() {
        if (owned) val_release(temp);
    }
};

// False (no value) for a kind that names none.
bool dfm_sourceValue(dfm_RunState *s, uint32_t code, const void *object, dfm_SourceValue *out);
