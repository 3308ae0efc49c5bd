// TDS option commands (token OPTIONCMD): a set or a reset of a TDS option
// becomes the text of a SET statement the engine runs as an ordinary
// request; an inquiry is answered with the engine's current value. The
// option rows are data (tds_options.txt, generated into tds_options_gen.h).
#pragma once

#include <stdint.h>

#include <string>

#include "engine/protocol/tds/tds_options_gen.h"

enum : uint8_t { TDS_OPTION_SET = 1, TDS_OPTION_DEFAULT = 2, TDS_OPTION_INQUIRE = 3, TDS_OPTION_INFO = 4 };
// The two options whose current values are the connection's limits, not
// engine options.
enum : uint8_t { TDS_OPTION_TEXTSIZE = 2, TDS_OPTION_ROWCOUNT = 5 };

// The row of an option number, or null above 37.
const TdsOptionRow *tds_option_row(uint32_t option);

// The statement text of a set (1) or reset (2) command: 0 with *out filled,
// else the number of the message that refuses it (6549 unsupported, 6550
// command, 6551 set without an argument). int4_high_first: the client's
// 4-byte integers travel high byte first. A table name (IDENTITY_INSERT)
// goes in as quoted identifiers, one per dotted part.
uint32_t tds_option_set_text(uint32_t command, uint32_t option, const uint8_t *argument, uint32_t length,
                             bool int4_high_first, std::string *out);

// The answer to an inquiry from the option's current text (empty: the
// row's default): 0 with *number (kinds 2-6) or *text (kinds 1 and 7), else
// 6552 (isolation level) or 6553 (day of week, date order) when the value
// does not fit, 6549 when the option is not supported.
uint32_t tds_option_inquiry(uint32_t option, const char *current, uint32_t *number, std::string *text);
