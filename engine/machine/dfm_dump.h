// Printers the disassembler borrows for the objects an instruction points at
// whose printers are not reachable from here (expressions of call sites,
// columns, string literals, collations, variable names). Each is filled in
// by its owner at start-up; an empty one prints nothing after the part the
// disassembler writes itself. Value locations print through the builder's
// own printer (engine/build/dfe_value_location.h).
#pragma once

#include <stdint.h>

class UTBufferedOStream;

struct dfm_DumpPrinters {
    // "table.column", or "(tempcol)" for a column of no named table.
    void (*column)(UTBufferedOStream *out, const void *column);
    // After "call 0x...": " expr", the expression number, a blank and its text.
    void (*call)(UTBufferedOStream *out, const void *frame);
    // The string as a quoted literal of at most 32 characters.
    void (*stringLiteral)(UTBufferedOStream *out, const void *string);
    void (*collation)(UTBufferedOStream *out, const void *collation);
    void (*variableName)(UTBufferedOStream *out, const void *name);
};
extern dfm_DumpPrinters dfm_dumpPrinters;
