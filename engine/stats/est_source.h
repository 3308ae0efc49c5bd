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

// The name of a whole source word as plans print an estimate's source: the
// bounded mark (0x200) is set aside and the rest named by the table of
// single sources (31 "Any"); a bare 0x200 is "Bounded"; any other mix is
// "Combined". With the mark, the bounded form ("Guess (bounded)", ...,
// "Combined (bounded) " with its trailing blank).
const char *estimate_source_name(uint16_t source);
// The message number of that text (10575-10597).
uint32_t estimate_source_message(uint16_t source);
