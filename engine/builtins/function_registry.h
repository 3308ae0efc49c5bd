// The built-in function registry and the date-part names: what the parser
// needs to know of a built-in (its number, argument range, class, the flags
// that shape a call and its SQL conformance) and how date-part names map to
// codes. The registry is data (functions.txt), generated into code.
#pragma once

#include <stdint.h>

enum : uint16_t {
    BLT_FN_AGGREGATE = 0x0001,
    BLT_FN_ROWID = 0x0002,
    BLT_FN_DATEPART_FIRST = 0x0004,
    BLT_FN_RANKING = 0x0008,  // RANK, DENSE_RANK, PERCENT_RANK, CUME_DIST, ROW_NUMBER, FIRST_VALUE, LAST_VALUE
    BLT_FN_FIRST_LAST_VALUE = 0x0010,
    BLT_FN_PERCENTILE = 0x0020,
    BLT_FN_ORDERED_AGGREGATE = 0x0040,  // LIST, XMLAGG
    BLT_FN_NAMED_ARGUMENTS = 0x0080,    // XMLATTRIBUTES, XMLFOREST, XMLGEN
};

enum : int { BLT_ARGS_UNBOUNDED = 99 };

struct blt_FunctionInfo {
    const char *name;  // lower case
    uint16_t number;  // the built-in id (the descriptor's, a_dfe_meta::find_by_id)
    uint8_t min_args;
    uint8_t max_args;  // 99: no limit
    uint8_t function_class;
    uint16_t flags;
    // The SQL flagger's word for a call of it: bits 0-9 the conformance
    // levels it belongs to, bits 10-19 its standard feature (0 none); 0 for
    // a function that conforms at no level.
    uint32_t flagger_word;
};

// The description of a built-in named so (any letter case), or null.
const blt_FunctionInfo *builtin_describe(const char *name);
// The date-part code of a name: twice its row, plus 1 for the short name;
// negative when the name is no date part.
int datepart_code(const char *name);
// The name of a code (odd: the short name), or null.
const char *datepart_name(int code);
