// Literal strings: a statement's string or binary literal as a value without
// a copy. The literal is the parser's constant node (pa_Constant): one text
// leaf, or the head of a chain of E_STRING_PIECES pieces (PA_TEXT_CHAINED on
// every piece, linked through next_piece). DbLookupString is a value string
// whose bytes are the node's own text, built in storage the caller supplies
// and never freed by the value (flags 0x2E, never-freed among them): the
// caller keeps the storage and the node alive while the value is used.
// Chains, and national literals (PA_TEXT_NATIONAL) whose bytes change
// character set, are copied into a temporary string instead.
//
// Domain by kind and total length L: E_BINARY 21 below 32768 bytes, else 23;
// national 18, else 20; other literals 14, else 16.
#pragma once

#include <stdint.h>

#include "engine/parser/parse_nodes.h"
#include "engine/values/value_string.h"

class DbLookupString final : public a_string {
public:
    DbLookupString(const pa_Constant *lit, uint32_t total_length);
    ~DbLookupString() override;
    static void operator delete(void *p) { heap_delete(p); }

    // A copy of every byte on the owner's heap.
    a_string *clone_to_heap(const void *owner, bool force) override;
    // A copy of the literal's first n bytes (of all of them from n on).
    a_string *prefix(uint32_t n) override;
    const uint8_t *contiguous_data(uint32_t *count) override {
        *count = literal->text_len;
        return literal_bytes();
    }
    const uint8_t *contiguous_data_min(uint32_t n) override {
        return literal->text_len >= n ? literal_bytes() : nullptr;
    }
    uint8_t *data_ptr() override { return const_cast<uint8_t *>(literal_bytes()); }
    const char *c_str_min(uint32_t) override { return nullptr; }
    IDbIStream *open_istream(void *buffer, uint32_t offset, void *connection) override;
    uint8_t first_byte() override { return length ? literal_bytes()[0] : 0; }
    bool equals_bytes(const uint8_t *bytes, uint32_t n) override;
    const uint8_t *literal_bytes() const { return reinterpret_cast<const uint8_t *>(literal->text); }

    const pa_Constant *literal;
    uint32_t one = 1;
};

// Storage for one DbLookupString.
struct a_lookup_string_storage {
    alignas(8) uint8_t bytes[sizeof(DbLookupString)];
};

int val_literal_domain(const pa_Constant *lit, uint32_t total_length);
// Without a copy when the literal is one piece and needs no character-set
// change; else val_set_from_literal_copy.
void val_set_from_literal(a_value &v, const pa_Constant *lit, const void *heap_anchor,
                          a_lookup_string_storage *storage);
// A temporary string with every piece; a national literal is converted from
// the database character set to the national one when they differ (row 243
// raised when no converter can be made or the bytes do not convert; the
// value still receives what was built).
void val_set_from_literal_copy(a_value &v, const pa_Constant *lit, const void *heap_anchor);
