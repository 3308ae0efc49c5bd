// The XML form of one byte in text content or attribute values: the five
// markup characters as references, control bytes as numeric references.
#pragma once

#include <stdint.h>

// Writes into buffer (room for 6 bytes) and answers the length: "&quot;",
// "&amp;", "&#39;", "&lt;", "&gt;"; a byte below 0x20 as "&#x" and two
// upper-case hexadecimal digits and ";"; any other byte as itself.
uint32_t xml_char_ref(uint8_t byte, char *buffer);
