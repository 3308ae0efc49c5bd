// The XML form of a byte (see xml_char_ref.h).
#include "utils/streams/xml_char_ref.h"

#include <string.h>

// Escapes one byte by trying the markup characters first, then control bytes, and otherwise passes
// it through. No zero byte is written, so callers must rely on the returned length.
uint32_t xml_char_ref(uint8_t byte, char *buffer) {
    const char *named = nullptr;
    switch (byte) {
    case '"': named = "&quot;"; break;
    case '&': named = "&amp;"; break;
    case '\'': named = "&#39;"; break;
    case '<': named = "&lt;"; break;
    case '>': named = "&gt;"; break;
    default: break;
    }
    if (named != nullptr) {
        const uint32_t n = uint32_t(strlen(named));
        memcpy(buffer, named, n);
        return n;
    }
    // Tab and newline land here too: 0x0A gives digits 0 and A.
    if (byte < 0x20) {
        static const char kHex[] = "0123456789ABCDEF";
        buffer[0] = '&';
        buffer[1] = '#';
        buffer[2] = 'x';
        buffer[3] = kHex[byte >> 4];
        buffer[4] = kHex[byte & 15];
        buffer[5] = ';';
        return 6;
    }
    buffer[0] = char(byte);
    return 1;
}
