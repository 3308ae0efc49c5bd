// The stored-row cursor the byte-code machine walks: a row access object (the
// row's RowPtr and its null-bitmap copy, loaded by the row source) with the
// row ids the source positioned on, and, while a row is written, the row
// writer that planned its segments and the bitmap the write program fills.
//
// Reading: the source opens the row's first segment and loads the null bits
// (Position does both); the field opcodes then consume the fields in column
// order. Strings read through ReadString are temporary strings of the whole
// value (a long value is read whole through its storage).
//
// Writing: the writer's plan (segment sizes, strings given their storage)
// is made first by a sizing pass over the same values; the write opcodes
// then append each present field, the writer moving to the next planned
// segment when a field does not fit the current one.
#pragma once

#include <stdint.h>

#include "engine/table/row_access.h"

class a_column_def;
class a_row_writer;
class a_string;

enum : uint8_t {
    // The table's rows are written without the value checks of the write
    // opcodes (set only by internal callers that copy rows already checked).
    STORED_ROW_NO_CHECK = 0x01,
};

struct a_stored_row : a_row_access {
    a_stored_row(TableDef *table, TablePages *pages, void *owner, uint32_t nullable)
        : a_row_access(table, pages, owner, nullable) {}

    // Opens the row's first segment for reading and loads its null bits;
    // false (error raised where the row code raises) when the row is not
    // there. rid and origRid become the row's id.
    bool Position(const a_row_id &row_id);

    // The string field at the data pointer as a new temporary string of the
    // whole value (count 1, on the heap of heap_anchor); the pointer ends past
    // the field. None (error raised) when the field cannot be read.
    a_string *ReadString(const a_column_def *column, const void *heap_anchor);
    // As ReadString, filling `old` again in place when it is a temporary
    // string held only here, the field is stored whole in the row and fits
    // it; otherwise `old` loses one reference and a new string is answered.
    a_string *ReadStringInto(const a_column_def *column, a_string *old, const void *heap_anchor);
    // Drops one reference of a string read from this row.
    void ReleaseString(a_string *s);
    // Steps past the string field at the data pointer and gives back the
    // long value it names (when it names one). False when the field cannot
    // be read or its table cannot be opened (raised).
    bool DropLongValue(const a_column_def *column);

    // Writing (writer set): the null-bit cursor of the bitmap being filled.
    void StartNullBits(uint8_t *bits) {
        writeBits = bits;
        writeMask = 0x80;
    }
    void PutNullBit(bool present) {
        if (present)
            *writeBits = uint8_t(*writeBits | writeMask);
        else
            *writeBits = uint8_t(*writeBits & ~writeMask);
        writeMask = uint8_t(writeMask >> 1);
        if (writeMask == 0) {
            writeMask = 0x80;
            ++writeBits;
        }
    }
    // A fixed-width field of n bytes; the writer moves to its next planned
    // segment first when the field does not fit.
    bool WriteFixed(const void *bytes, uint32_t n);
    bool WriteDecimal(const uint8_t *packed);
    // A string field: stored whole in the row, or, when the plan gave the
    // value storage of its own, the in-row part the plan made. Answers the
    // bytes written (0 on failure).
    uint32_t WriteString(a_string *s, const a_column_def *column);

    a_row_id rid{0, 0, ROW_NO_SLOT};
    a_row_id origRid{0, 0, ROW_NO_SLOT};
    void *source = nullptr;
    a_row_writer *writer = nullptr;
    uint8_t *writeBits = nullptr;
    uint8_t writeMask = 0x80;
    uint8_t flags = 0;  // STORED_ROW_*
};
