// Database option values as the engine reads them: one 32-bit value per
// option number of a connection's option set.
//
// This is the option store's reading side; option definitions, SET OPTION
// and the PUBLIC defaults build on it. An option number outside the set reads
// as 0. Not locked: a connection's set is changed only by its own request.
#pragma once

#include <stdint.h>

enum : uint32_t {
    OPT_DATE_ORDER = 10,  // 1 YMD, 2 MDY (default), 3 DMY
    OPT_ANSI_BLANKS = 60,
    OPT_NEAREST_CENTURY = 82,               // two-digit years below it are 20xx; default 50
    OPT_DEFAULT_TIMESTAMP_INCREMENT = 108,  // microseconds, default 1
    OPT_PREVENT_ARTICLE_PKEY_UPDATE = 150,  // non-zero (default): a published table's primary key stays
    OPT_TRUNCATE_TIMESTAMP_VALUES = 152,    // 0 off (default), non-zero on
    OPT_SLOTS = 256,
};

struct a_option_set {
    uint32_t values[OPT_SLOTS];
    // Every option at its built-in default.
    a_option_set();
};

uint32_t opt_get(const a_option_set *set, uint32_t option);
void opt_set(a_option_set *set, uint32_t option, uint32_t value);
