// The least slice of XML processing the built-ins need: escaping character
// data, encoding XML names and checking well-formedness of XML content.
//
// Escaping: '"' "&quot;", '&' "&amp;", '\'' "&apos;", '<' "&lt;", '>'
// "&gt;"; tab, line feed and carriage return copied; any other byte below
// 0x20 raises SQLCODE -911 and ends the output; other bytes (multibyte
// characters among them) copied.
//
// Name encoding (UTF-8 text): a character not allowed in an XML name at its
// place becomes "_xHHHH_" (code points above FFFF "_xHHHHHHHH_"), upper-case
// hexadecimal; ':' is always encoded; an '_' followed by 'x' is encoded so
// the result decodes back unambiguously; a name beginning with "xml" in any
// letter case has its first character encoded. Bytes that are not UTF-8 are
// encoded one by one as their own values.
//
// Well-formedness: content (any number of elements and text): elements
// nested and closed with matching names, attributes quoted and unique,
// references to the five predefined entities or to valid characters,
// comments, CDATA sections and processing instructions, no "]]>" in text,
// only characters XML allows, and UTF-8 throughout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

class UTBufferedIStream;
class UTBufferedOStream;

enum : int { XML_ERR_CONTROL_CHARACTER = 224 };  // SQLCODE -911

bool xml_escape_text(UTBufferedIStream *in, UTBufferedOStream *out);
std::string xml_encode_name(const uint8_t *p, size_t n, bool from_expression);
// The encoded name of a text of at most 128 characters (UTF-8), as a new
// copy in the heap of heap_owner; a longer text raises SQLCODE -250 with
// the text and answers none.
char *xml_encode_name_text(const void *heap_owner, const char *text, bool from_expression);
// The same in column-name mode (the names FOR XML writes): ':' is kept
// after the first character and a leading "xml" is kept.
std::string xml_encode_column_name(const uint8_t *p, size_t n);
bool xml_is_wellformed(const uint8_t *p, size_t n);
// Installs the service the XML built-ins read and the FOR XML step
// (engine start).
void xml_install_builtin_services();
