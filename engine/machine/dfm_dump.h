// Printers the disassembler borrows from the layers that own the objects an
// instruction points at (value locations and expressions belong to the
// builder, columns to the catalog, strings and collations to their own
// printers). Each is filled in by its owner at start-up; an empty one prints
// nothing after the part the disassembler writes itself.
#pragma once

#include <stdint.h>

class UTBufferedOStream;

// The code word of a value location bound to nothing (location kind 5).
constexpr uint32_t DFM_LOC_UNBOUND = 0x00500000;

struct dfm_DumpPrinters {
    // The description of the value location (object, code word).
    void (*location)(UTBufferedOStream *out, const void *object, uint32_t codeWord);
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
