// The lead-byte table of the process character set: for every byte value
// whether it starts a two-byte character of the East Asian double-byte
// sets, and its upper- and lower-case forms. Built once at start-up, before
// the message files are opened, and only read afterwards (no lock: readers
// start after the build).
#pragma once

#include <stdint.h>

struct CharsetDef;

struct lead_byte_entry {
    uint8_t upper;  // toupper of a letter (isalpha), else 0
    uint8_t lower;  // tolower of a letter, else 0
    uint8_t flags;  // low 3 bits: length of a character starting with this byte
};

enum : uint8_t { LEAD_BYTE_LENGTH_MASK = 0x07 };

struct lead_byte_table {
    lead_byte_entry entries[256];
    bool built;
    bool has_lead_bytes;
};

// The process's table; its static initialisation leaves it unbuilt.
extern lead_byte_table process_lead_bytes;

// Fills the table from the process character set (overrides from the
// environment allowed); does nothing once built.
void lead_byte_table_build(lead_byte_table *table);
// The same for a given character set (null: none has lead bytes).
void lead_byte_table_build_for(lead_byte_table *table, const CharsetDef *charset);
void lead_byte_table_reset(lead_byte_table *table);
// The start of the character that ends just before `position`.
const char *text_prev_char(const lead_byte_table *table, const char *start, const char *position);
