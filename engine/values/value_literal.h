// Literal strings: a statement's string or binary literal as a value without
// a copy. DbLookupString is a value string whose bytes are the literal
// node's own, built in storage the caller supplies and never freed by the
// value (flags 0x2E, never-freed among them): the caller keeps the storage
// and the node alive while the value is used. Literals in several pieces,
// and national literals whose bytes change character set, are copied into a
// temporary string instead.
//
// Domain by kind and total length L: binary 21 below 32768 bytes, else 23;
// national 18, else 20; other literals 14, else 16.
#pragma once

#include <stdint.h>

#include "engine/sqlparse/parse_literal.h"
#include "engine/values/value_string.h"

class DbLookupString final : public a_string {
public:
    DbLookupString(const a_parse_literal *lit, uint32_t total_length);
    ~DbLookupString() override;
    static void operator delete(void *p) { heap_delete(p); }

    // A copy of every byte on the owner's heap.
    a_string *clone_to_heap(const void *owner, bool force) override;
    // A copy of the literal's first n bytes (of all of them from n on).
    a_string *prefix(uint32_t n) override;
    const uint8_t *contiguous_data(uint32_t *count) override {
        *count = literal->length;
        return literal->bytes;
    }
    const uint8_t *contiguous_data_min(uint32_t n) override { return literal->length >= n ? literal->bytes : nullptr; }
    uint8_t *data_ptr() override { return const_cast<uint8_t *>(literal->bytes); }
    const char *c_str_min(uint32_t) override { return nullptr; }
    IDbIStream *open_istream(void *buffer, uint32_t offset, void *connection) override;
    uint8_t first_byte() override { return length ? literal->bytes[0] : 0; }
    bool equals_bytes(const uint8_t *bytes, uint32_t n) override;
    const uint8_t *literal_bytes() const { return literal->bytes; }

    const a_parse_literal *literal;
    uint32_t one = 1;
};

// Storage for one DbLookupString.
struct a_lookup_string_storage {
    alignas(8) uint8_t bytes[sizeof(DbLookupString)];
};

int val_literal_domain(const a_parse_literal *lit, uint32_t total_length);
// Without a copy when the literal is one piece and needs no character-set
// change; else val_set_from_literal_copy.
void val_set_from_literal(a_value &v, const a_parse_literal *lit, const void *heap_anchor,
                          a_lookup_string_storage *storage);
// A temporary string with every piece; a national literal is converted from
// the database character set to the national one when they differ (row 243
// raised when no converter can be made or the bytes do not convert; the
// value still receives what was built).
void val_set_from_literal_copy(a_value &v, const a_parse_literal *lit, const void *heap_anchor);
