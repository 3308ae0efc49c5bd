// The SQL conformance flagger's settings record and its construct notes.
#include "engine/ddl/flagger.h"

namespace {

// The legacy values 0-3 name levels; a conformance code (what the options
// sql_flagger_error_level and sql_flagger_warning_level store) is kept as
// it is; anything else turns the level off.
uint16_t level_code(int option_value) {
    static const uint16_t codes[4] = {0x8001, 0x8002, 0x8004, 0x8000};
    if (option_value >= 0 && option_value <= 3) return codes[option_value];
    if ((option_value & ~0x83FF) == 0 && (option_value & 0x8000) != 0) return uint16_t(option_value);
    return uint16_t(FLAGGER_OFF);
}

// A level is an error level when it is set and is not the warning-only code.
bool is_error_level(uint16_t level) { return level != FLAGGER_OFF && level != FLAGGER_WARNING_LEVEL; }

}  // namespace

void flagger_settings_init(a_flagger_settings *record) {
    record->level = record->level2 = FLAGGER_OFF;
    record->error_found = record->warning_found = 0;
    record->feature_use = nullptr;
}

void flagger_settings_set_level(a_flagger_settings *record, int option_value) {
    record->level = level_code(option_value);
}

void flagger_settings_set_level2(a_flagger_settings *record, int option_value) {
    record->level2 = level_code(option_value);
}

void flagger_settings_clear_found(a_flagger_settings *record) { record->error_found = record->warning_found = 0; }

void flagger_note_construct(a_flagger_settings *record, uint32_t rule_word) {
    if (record == nullptr || (record->level == FLAGGER_OFF && record->level2 == FLAGGER_OFF)) return;
    uint32_t allowed = rule_word & 0x3FF;
    if (record->feature_use != nullptr) {
        uint32_t index = (rule_word >> 10) & 0x3FF;
        if (!(record->level != FLAGGER_OFF && (allowed & record->level & 0x3FF) == 0)) record->feature_use[index] = 1;
        return;
    }
    if (is_error_level(record->level) && (allowed & record->level & 0x3FF) == 0) {
        record->error_found = 1;
        return;
    }
    // The second option's level reports at warning level.
    if (is_error_level(record->level2) && (allowed & record->level2 & 0x3FF) == 0) record->warning_found = 1;
}

bool flagger_error_found(const a_flagger_settings *record) { return record != nullptr && record->error_found; }

bool flagger_warning_found(const a_flagger_settings *record) { return record != nullptr && record->warning_found; }
