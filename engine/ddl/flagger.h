// The SQL conformance flagger: which constructs of a statement lie outside
// the conformance level a connection asked for.
//
// A settings record holds two levels (conformance codes 0x8001, 0x8002,
// 0x8004 for option values 0-2; 0x8000, value 3, checks nothing) and two
// found marks. The parser notes the rule word of every construct it reduces:
// bits 0-9 are the levels in which the construct is allowed, bits 10-19 its
// index in the construct list. A construct outside the first level marks an
// error; otherwise one outside the second level marks a warning. With a feature-use array the record instead counts
// which constructs a statement used. The record belongs to one request.
#pragma once

#include <stdint.h>

enum : uint16_t {
    FLAGGER_OFF = 0,
    FLAGGER_WARNING_LEVEL = 0x8000,
};

struct a_flagger_settings {
    uint16_t level;   // first level: 0 off, else a conformance code
    uint16_t level2;  // second level (the second option), same codes
    uint8_t error_found;
    uint8_t warning_found;
    uint8_t *feature_use;  // one byte per construct index (1024), or null
};

void flagger_settings_init(a_flagger_settings *record);
// Option values 0-3 give the codes 0x8001, 0x8002, 0x8004, 0x8000; a
// conformance code (0x8000 with level bits 0-9, as the flagger options
// store them) is kept; other values turn the level off.
void flagger_settings_set_level(a_flagger_settings *record, int option_value);
void flagger_settings_set_level2(a_flagger_settings *record, int option_value);
void flagger_settings_clear_found(a_flagger_settings *record);
void flagger_note_construct(a_flagger_settings *record, uint32_t rule_word);
bool flagger_error_found(const a_flagger_settings *record);
bool flagger_warning_found(const a_flagger_settings *record);
