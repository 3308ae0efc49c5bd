// Typed domains: a domain of the value tables together with what a
// declaration adds to it (a user type, a length or a precision and scale,
// whether the length counts characters), as expressions, columns, host
// variables and conversions carry them; and the vector of typed domains
// that host-variable lists keep.
//
// Rules: a typed domain always names a row of the domain table (domain 0,
// "any", when nothing better is known). The length word holds the length of
// a string or binary type, or the precision (low byte) and scale (high byte)
// of a numeric one, in the layout of the value record's precision/scale
// word; other types keep 0. Nothing here locks.
#pragma once

#include <stdint.h>

#include "engine/values/value.h"
#include "utils/containers/a_base_vector.h"

struct a_dfe_domain {
    const a_value_domain_row *row;
    uint16_t user_type;  // user type id; 0 for none
    uint16_t length;     // length, or precision (low byte) and scale (high byte)
    uint8_t char_length; // the length counts characters, not bytes
    uint8_t national;    // a national character type

    int domain() const { return row ? row->code : 0; }
    int storage_class() const { return row ? row->storage_class : 0; }
    int precision() const { return length & 0xFF; }
    int scale() const { return length >> 8; }
};

enum : int {
    DFE_DEFAULT_STRING_LENGTH = 32767,  // a string type declared without a length
    DFE_DEFAULT_PRECISION = 30,         // a numeric type declared without a precision
    DFE_DEFAULT_SCALE = 6,
    DFE_MAX_PRECISION = 127,
};

// The typed domain of a domain code with a length (or precision) and scale;
// a negative length takes the domain's default (strings 32767, binary 32767,
// numerics (30, 6), uniqueidentifier 16). A precision above 127 or a scale
// above the precision is cut to them. An unknown domain code gives "any".
void dfe_domain_init_with_options(a_dfe_domain *d, int domain, int length, int scale, bool char_length,
                                  bool national);
// The same with the current connection's defaults: national for the
// national character class, lengths in bytes.
void dfe_domain_init_with_connection(a_dfe_domain *d, int domain, int length, int scale);

// The long types: long varchar, long nvarchar, long binary, long varbit,
// xml (their values have no declared length limit).
bool dtype_is_long(int domain);
// Whether two typed domains describe the same domain: one domain row and,
// for the character and binary classes, one length and length flag, for the
// numeric class one precision and scale.
bool dfe_domain_same(const a_dfe_domain &a, const a_dfe_domain &b);
// The most bytes a value of the type can take: the fixed width of inline
// classes, the packed size of a numeric of the precision, the length of a
// string (four bytes a character when it counts characters; 2^31 - 1 for a
// long type).
uint32_t dfe_domain_max_bytes(const a_dfe_domain &d);
// The SQL text of a typed domain ("varchar(20)", "numeric(10,2)"), into
// buffer[0..n - 1] NUL-terminated; with_parameters 0 leaves out the
// parenthesised part. Answers the length written.
size_t dfe_domain_format_text(const a_dfe_domain &d, char *buffer, size_t n, bool with_parameters);

// A vector of typed domains on the heap of its anchor (heap tag 10,
// elements tag 1). New elements are "any".
enum : uint16_t { HEAP_TAG_DOMAIN_VECTOR = 10 };
class a_dfe_domain_vector : public a_struct_vector {
public:
    static a_dfe_domain_vector *create(const void *heap_anchor, uint32_t n);
    static void destroy(a_dfe_domain_vector *v);
    a_dfe_domain &get(uint32_t i) const { return *static_cast<a_dfe_domain *>(at(i)); }
    // Count n; new elements are "any"; the room grows by 10 past n.
    void grow_to(uint32_t n);
    void resize(uint32_t n);

private:
    a_dfe_domain_vector() : a_struct_vector(sizeof(a_dfe_domain)) {}
};

// The width a column of the domain stores for a declared width (0 or
// less: not given): strings and binaries keep a given width, else 32767 for
// the long types and 1 for the others (*out_scale the scale given);
// numerics keep a given precision and the scale, else the defaults (30, 6);
// a uniqueidentifier 16; every other domain its fixed size (*out_scale 0).
uint32_t dtype_default_length(int domain, int width, int scale, int *out_scale);
