// FOR XML: the builder a query's FOR XML aggregate feeds one row at a time
// and whose text becomes the query's one XML value.
//
// The aggregate's call frame holds, as arguments, the mode word (argument
// 0: bit 0 RAW, bit 1 AUTO, neither EXPLICIT; 0x20 ELEMENTS, 0x80 the whole
// wrapped in <rowset>), then (column name, column value) pairs. In AUTO
// mode a table group begins with a pair whose value is a record-id marker
// (forxml_sep()) and whose name is the table's element name. In EXPLICIT
// mode the first two columns are Tag and Parent and every further column
// is named ElementName!TagNumber[!AttributeName[!Directive]].
//
// The first row makes the builder by the mode; every row adds to it. The
// builder is known by a handle (a number, never an address): the step
// answers it, the final step trades it for the text. A handle names a
// builder of the connection it was made for only, so a handle from
// anywhere else answers none and never reaches memory.
//
// Names become XML names in column-name mode (':' allowed after the first
// character); values are written by their class: xml copied (escaped in
// attributes), binary in Base64, every other value escaped. NULL values
// are left out under the connection's for_xml_null_treatment "Omit" (the
// default) and written empty under "Empty".
#pragma once

#include <stdint.h>

class a_string;

enum : uint16_t {
    FORXML_MODE_RAW = 0x01,
    FORXML_MODE_AUTO = 0x02,
    FORXML_MODE_EXPLICIT = 0x04,
    FORXML_ELEMENTS = 0x20,
    FORXML_ROOT = 0x80,
};

// The step the FOR XML aggregate runs for each row: frame is the call frame
// (dfm_CallFrame) of the current row, state the handle the previous row
// answered (0 on the first row). Answers the builder's handle; 0 when an
// error is pending afterwards (the builder then destroyed) or was pending
// before (a builder given is destroyed).
uint64_t forxml_accumulate(void *frame, uint64_t state);

// The text of the builder the handle names, as a new temporary string on
// the heap of heap_anchor, the builder released; none for 0, for a handle
// that names no builder, or for one made for another connection.
a_string *forxml_take_text(uint64_t handle, const void *heap_anchor, void *connection);

// A builder of the connection given up without its text (the statement
// ended first).
void forxml_discard(uint64_t handle, void *connection);

// How many builders are alive (made and not yet taken or discarded).
uint32_t forxml_live_count();

// Installs the step into the FOR XML aggregate and the text taker into the
// XML built-ins; called by xml_install_builtin_services.
void xml_install_for_xml();
