// Option values and their built-in defaults.
#include "engine/ddl/options.h"

#include <string.h>

a_option_set::a_option_set() {
    // Zeroing first leaves each option not assigned below at 0, so OPT_TRUNCATE_TIMESTAMP_VALUES
    // starts off.
    memset(values, 0, sizeof values);
    values[OPT_DEFAULT_TIMESTAMP_INCREMENT] = 1;
    values[OPT_DATE_ORDER] = 2;
    values[OPT_NEAREST_CENTURY] = 50;
    values[OPT_PREVENT_ARTICLE_PKEY_UPDATE] = 1;
}

uint32_t opt_get(const a_option_set *set, uint32_t option) {
    if (set == nullptr || option >= OPT_SLOTS) return 0;
    return set->values[option];
}

void opt_set(a_option_set *set, uint32_t option, uint32_t value) {
    // A number of 256 or more is dropped silently, matching opt_get, which reads it as 0.
    if (set != nullptr && option < OPT_SLOTS) set->values[option] = value;
}
