// The link port's base answers.
#include "engine/net/strm_port.h"

void c_strm_port::address_text(const uint8_t *, char *buffer, size_t size) {
    if (size > 0) buffer[0] = '\0';
}
