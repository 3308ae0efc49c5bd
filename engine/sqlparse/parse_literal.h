// Literal nodes of the parse tree: the parts the value layer reads when a
// string or binary literal becomes a value. A literal may be split into
// pieces (one node each, linked through next); the bytes of a piece follow
// its flag byte directly.
#pragma once

#include <stdint.h>

enum : uint16_t {
    PT_VARIABLE_REF = 87,
    PT_BINARY_LITERAL = 95,  // any other literal type here is a character literal
};
enum : uint8_t {
    PT_LITERAL_CONTINUED = 0x01,  // further pieces follow through next
    PT_LITERAL_NATIONAL = 0x02,
};

struct a_parse_literal {
    uint16_t type;
    a_parse_literal *next;
    uint16_t length;  // bytes of this piece
    uint8_t flags;
    uint8_t bytes[1];  // length bytes, from here on
};

// The literal's whole length: the first piece, plus the following pieces
// while the first is marked continued.
inline uint32_t pt_literal_length(const a_parse_literal *lit) {
    uint32_t n = lit->length;
    if (lit->flags & PT_LITERAL_CONTINUED)
        for (const a_parse_literal *p = lit->next; p != nullptr; p = p->next) n += p->length;
    return n;
}
