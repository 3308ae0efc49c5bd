// The statement option snapshot: the 26 connection options that building,
// build-time evaluation and the byte-code machine read, held by one build
// heap so that a statement is built and run with one consistent set of
// values. Every read through the snapshot sets the entry's bit in the read
// mask. Integer entries hold the option's 32-bit value; string entries a
// reference-counted string value, or none when the option has no text.
//
// The connection's option set keeps its texts as plain strings, so taking
// the snapshot copies each text into a counted string value of its own on
// the heap it is given; the snapshot holds one reference on each and its
// release drops them (the last reference frees the value). A SET OPTION
// made after the snapshot was taken changes nothing the snapshot answers.
// Counts change atomically, so a value may be shared beyond one task.
#pragma once

#include <stdint.h>

class Connection;

enum : int {
    OPTSNAP_ANSI_SUBSTRING = 0,
    OPTSNAP_CONVERSION_ERROR = 1,
    OPTSNAP_FLOAT_AS_DOUBLE = 2,
    OPTSNAP_ANSINULL = 3,
    OPTSNAP_ANSI_INTEGER_OVERFLOW = 4,
    OPTSNAP_ANSI_BLANKS = 5,
    OPTSNAP_STRING_RTRUNCATION = 6,
    OPTSNAP_DIVIDE_BY_ZERO_ERROR = 7,
    OPTSNAP_SORT_COLLATION = 8,  // string
    OPTSNAP_PRECISION = 9,
    OPTSNAP_SCALE = 10,
    OPTSNAP_UUID_HAS_HYPHENS = 11,
    OPTSNAP_FIRST_DAY_OF_WEEK = 12,
    OPTSNAP_DATE_ORDER = 13,
    OPTSNAP_NEAREST_CENTURY = 14,
    OPTSNAP_DATE_FORMAT = 15,       // string
    OPTSNAP_TIMESTAMP_FORMAT = 16,  // string
    OPTSNAP_TIME_FORMAT = 17,       // string
    OPTSNAP_TRUNCATE_TIMESTAMP_VALUES = 18,
    OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT = 19,
    OPTSNAP_RETURN_DATE_TIME_AS_STRING = 20,
    OPTSNAP_ISOLATION_LEVEL = 21,
    OPTSNAP_OPTIMIZATION_GOAL = 22,
    OPTSNAP_OPTIMIZATION_LEVEL = 23,
    OPTSNAP_OPTIMIZATION_WORKLOAD = 24,
    OPTSNAP_MAX_QUERY_TASKS = 25,
    OPTSNAP_ENTRIES = 26,
};

// A string option value: a reference count, a 16-bit length word (the text
// length shifted left by one) and the text.
struct a_option_string {
    uint32_t refs;
    uint16_t length_word;
    char text[2];
};

struct a_option_snapshot {
    uintptr_t values[OPTSNAP_ENTRIES];
    mutable uint32_t read_mask;
};

// A row of the entry table: the option's name, its kind (1 integer, 0
// string) and the defaults the statement-override set is re-applied over.
struct a_optsnap_entry {
    const char *option;
    int kind;
    uint32_t default_value;
    const char *default_text;
};
enum : int { OPTSNAP_KIND_STRING = 0, OPTSNAP_KIND_INTEGER = 1, OPTSNAP_FIRST_OVERRIDE = 21 };
const a_optsnap_entry &optsnap_entry(int entry);
// The entry's row in the option table (found by name once).
uint32_t optsnap_option_row(int entry);

// Every entry from the connection's current option values (string entries
// as counted copies on the heap of the anchor). The mask is not touched.
void optsnap_take(a_option_snapshot *s, const Connection *connection, const void *heap_anchor);
// Drops the snapshot's reference on every string value it holds (the last
// reference frees the value) and empties those entries.
void optsnap_release(a_option_snapshot *s);
// Among entries 21 to 25 in order, the entry of the option row takes the
// value: 1; 0 when the row is none of them (the snapshot is unchanged).
int optsnap_set_override(a_option_snapshot *s, uint32_t option_row, uint32_t value);
// Puts entries 21 to 25 back to their defaults (before a statement's stored
// option values are applied over them).
void optsnap_reset_overrides(a_option_snapshot *s);
// A counted string value of the text, count 1, on the heap of the anchor.
a_option_string *optsnap_new_string(const void *heap_anchor, const char *text);

// Two forms of clearing the mask exist for callers that hold the snapshot
// embedded in another object; both set it to 0.
inline void optsnap_clear_mask(a_option_snapshot *s) { s->read_mask = 0; }
inline uint32_t optsnap_int_value(const a_option_snapshot *s, int entry) {
    s->read_mask |= 1u << entry;
    return uint32_t(s->values[entry]);
}
inline const a_option_string *optsnap_string_value(const a_option_snapshot *s, int entry) {
    s->read_mask |= 1u << entry;
    return reinterpret_cast<const a_option_string *>(s->values[entry]);
}
// The text length of a string entry (0 when it holds none).
inline uint32_t optsnap_string_length(const a_option_snapshot *s, int entry) {
    const a_option_string *v = optsnap_string_value(s, entry);
    return v != nullptr ? uint32_t(v->length_word >> 1) : 0;
}
