// A walk over the bytes of a value string: its contiguous storage when it
// has one, else its input stream in chunks of up to 256 bytes. fn(byte)
// answers false to stop. Used by the key encoder and the text form.
#pragma once

#include <stdint.h>

#include "engine/values/value_string.h"

template <typename Fn>
void dbstr_for_each_byte(a_string *s, Fn fn) {
    if (const uint8_t *p = s->contiguous_data_min(s->length)) {
        for (uint32_t i = 0; i < s->length; i++)
            if (!fn(p[i])) return;
        return;
    }
    DbStringReader in(s);
    uint8_t chunk[256];
    for (;;) {
        const unsigned got = dbstr_read_full(in.get(), chunk, sizeof chunk);
        for (unsigned i = 0; i < got; i++)
            if (!fn(chunk[i])) return;
        if (got < sizeof chunk) return;
    }
}
