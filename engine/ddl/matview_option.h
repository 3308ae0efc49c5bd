// The MATERIALIZED VIEW OPTIMIZATION setting: the text a query's OPTION
// clause (and later the option of that name) accepts, read into the
// staleness a materialized view may have and still be used.
//
// "Stale" reads as -2 (any age), "Disabled" as -3 (never used), "Fresh" as
// -1 (only up to date); otherwise a positive whole number and a unit
// (Minute[s], Hour[s], Day[s], Week[s], Month[s]) read as minutes. Words
// are compared without letter case; blanks around and between the parts
// are allowed. A month counts 30 days.
#pragma once

#include <stdint.h>

enum : int32_t {
    MATVIEW_FRESH = -1,
    MATVIEW_STALE = -2,
    MATVIEW_DISABLED = -3,
};

// 1 with the value stored when the text is a valid setting; 0 (value
// untouched) for anything else, and for an age above 2,147,483,646 minutes.
int matview_option_parse(const char *text, int32_t *value);
