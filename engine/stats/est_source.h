// The names of the sources of a selectivity estimate, one per flag of the
// estimate's source word, as plans and expression listings print them.
#pragma once

#include <stdint.h>

enum : uint32_t {
    EST_SOURCE_GUESS = 1,
    EST_SOURCE_COLUMN_COLUMN = 2,
    EST_SOURCE_COLUMN = 4,
    EST_SOURCE_STATISTICS = 8,
    EST_SOURCE_INDEX = 16,
    EST_SOURCE_ANY = 31,
    EST_SOURCE_USER = 32,
    EST_SOURCE_OPTIMIZER = 64,
    EST_SOURCE_ALWAYS = 128,
    EST_SOURCE_COMPUTED = 256,
    EST_SOURCE_BOUNDED = 512,
};

// The display name of one flag value (31 names all of them); "" for any
// other value.
const char *est_source_name(uint32_t flag);
