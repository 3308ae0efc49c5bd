// Database options as the engine reads them: the built-in option table (one
// row per option, generated from option_table.txt), and a connection's
// option set holding each option's current value with the level it came
// from (0 the default, 1 PUBLIC, 2 the user's, 3 temporary).
//
// An option is named by its number, twice its row; an odd number (an
// extension option) or one past the table reads as 0 and changes nothing.
// Values are kept in their stored form (the kind's word value, a number);
// text kinds keep their text in the set, with the value word 1 when there
// is a text and 0 when the value is empty (null). Not locked: a
// connection's set is changed only by its own request.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "engine/ddl/option_table_gen.h"

enum : uint32_t {
    OPT_LEVEL_DEFAULT = 0,
    OPT_LEVEL_PUBLIC = 1,
    OPT_LEVEL_USER = 2,
    OPT_LEVEL_TEMPORARY = 3,
};
// Row flags.
enum : uint32_t {
    OPT_FLAG_FIXED = 0x01,  // fixed by a server switch
    OPT_FLAG_PUBLIC_ONLY = 0x02,
    OPT_FLAG_NEEDS_DBA = 0x04,
    OPT_FLAG_TEMPORARY_ONLY = 0x08,
    OPT_FLAG_HIDDEN = 0x20,  // the value is never shown
};

struct a_option_entry {
    uint32_t value;
    uint32_t level;
};

struct a_option_set {
    a_option_entry entries[OPT_BUILTIN_ROWS];
    // The texts of the text kinds by row (the keyword list: its set's bytes).
    std::string texts[OPT_BUILTIN_ROWS];
    // Every option at its built-in default, level 0; time_zone_adjustment
    // gets the machine's offset from UTC now.
    a_option_set();
};

// The row of a row number; null past the table. A reserved row has an
// empty name.
const a_option_row *opt_row(uint32_t row);
// True for a text kind (text, collation, conversion failure, size).
bool opt_kind_is_text(uint32_t kind);

uint32_t opt_get(const a_option_set *set, uint32_t option);
uint32_t opt_level(const a_option_set *set, uint32_t option);
// A text kind's text, or null when the value is empty (or not a text kind).
const char *opt_text(const a_option_set *set, uint32_t option);
// Stores a value word at the level (a text kind's text is dropped).
void opt_set(a_option_set *set, uint32_t option, uint32_t value, uint32_t level = OPT_LEVEL_TEMPORARY);
// Stores a text kind's text (null: the empty value) at the level; any other
// kind is left unchanged.
void opt_set_text(a_option_set *set, uint32_t option, const char *text, uint32_t level = OPT_LEVEL_TEMPORARY);

// Stores the keyword list's set (PA_KEYWORD_SET_BYTES bytes; null: the
// empty set) at the level; any other kind is left unchanged.
void opt_set_keyword_set(a_option_set *set, uint32_t option, const uint8_t *bits,
                         uint32_t level = OPT_LEVEL_TEMPORARY);

// The display text of a value of the kind (text kinds and the keyword
// list: `text`, null for none) into buffer, cut to size - 1 bytes and
// terminated. Hidden values show nothing. Answers the whole text's length,
// which may exceed size - 1.
size_t opt_value_text(uint32_t kind, bool hidden, uint32_t value, const std::string *text, char *buffer,
                      size_t size);
// The display text of the set's current value of a row, as above; 0 and an
// empty buffer past the table or for a reserved row. *name (when given)
// receives the row's name, null for those.
size_t opt_row_text(const a_option_set *set, uint32_t row, char *buffer, size_t size, const char **name);
