// Typed domains: the result type of an expression, a column or a host
// variable as a record copied by value: a row of the data-type table
// (dtype.h), an optional user-defined type, a 16-bit length or precision
// and scale, and whether a string length counts characters. The vector of
// typed domains that host-variable lists keep lives here too.
//
// Rules: a typed domain always names a row of the data-type table (code 0,
// "any", when nothing better is known; then the word is 0). The 16-bit
// word is read by the representation of the type's class: a string's
// length (at most 32767), a packed decimal's precision (low byte) and scale
// (high byte), in the layout of the value record's precision/scale word, or
// an inline type's fixed size. Nothing here locks; the defaults come from
// an option snapshot or from the current connection.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/expr/dtype.h"
#include "utils/containers/a_base_vector.h"

struct a_user_type;
struct a_option_snapshot;
class Connection;
class UTBufferedOStream;
struct a_value;

struct a_dfe_domain {
    const a_data_type *type;
    const a_user_type *user_type;  // none for a plain data type
    uint16_t length;               // or precision | scale << 8, or the fixed size
    int32_t char_length;           // 1: a string length counts characters

    int domain() const { return type ? type->code : 0; }
    int storage_class() const { return type ? type->storage_class->id : 0; }
    const a_storage_class &class_desc() const { return dtype_class(storage_class()); }
    int representation() const { return class_desc().representation; }
    int precision() const { return length & 0xFF; }
    int scale() const { return length >> 8; }
};

// Stores the type as given: strings take 32767 for the long types, 16 for
// uniqueidentifier and `length` otherwise, with the character-length flag;
// packed decimals the precision `length` and the scale; inline types their
// fixed size. Code 0 (and a code outside the table) gives "any", word 0.
void dfe_domain_init(a_dfe_domain *d, int type, int length, int scale, int char_length,
                     const a_user_type *user_type = nullptr);
// The same with the unspecified parts (a negative length) resolved from an
// option snapshot: strings 32767, or 32767 divided by the bytes a character
// takes for char, varchar, nchar and nvarchar counting characters; packed
// decimals the snapshot's precision and scale, a precision of 0 becoming 1.
// Without a snapshot the precision and scale come from the current
// connection (code that types values outside a build uses it so).
void dfe_domain_init_with_options(a_dfe_domain *d, const a_option_snapshot *options, int type, int length, int scale,
                                  int char_length, const a_user_type *user_type = nullptr);
// The same from the current connection's option values: an unspecified
// length of char, varchar, nchar and nvarchar is divided by the bytes a
// character takes whatever the flag says; a precision of 0 stays 0.
void dfe_domain_init_with_connection(a_dfe_domain *d, int type, int length, int scale, int char_length = 0,
                                     const a_user_type *user_type = nullptr);

// A declared type: an optional user-type name, a length or precision (-1
// unspecified), a 16-bit scale or character-length flag, a domain code.
struct a_declared_type {
    const char *user_type_name;  // none for a plain type
    int32_t length;
    uint16_t scale_or_char_length;
    int32_t domain;
};
// The typed domain of a declared type: the user type looked up by name in
// the current database's user types (through the resolver the database
// layer installs; none without one); for strings the 16-bit word is the character-length
// flag, the scale 0, and an unspecified length 1 with length_defaults_to_one.
void dfe_domain_from_column(a_dfe_domain *d, const a_option_snapshot *options, const a_declared_type &declared,
                            bool length_defaults_to_one);
void dfe_domain_from_declaration(a_dfe_domain *d, const a_declared_type &declared, bool length_defaults_to_one);
class UdtDatabase;
void dfe_set_user_type_resolver(UdtDatabase *(*resolver)());
// The typed domain describing one value.
void dfe_domain_from_value(a_dfe_domain *d, const a_value &v);

void dfe_domain_copy(const a_dfe_domain &from, a_dfe_domain *to);
void dfe_domain_copy_base(const a_dfe_domain &from, a_dfe_domain *to);  // without the user type
uint16_t dfe_domain_user_type_id(const a_dfe_domain &d);

// One type and user type, and for strings one character-length flag and
// one length unless either type is long, for packed decimals one precision
// and scale.
bool dfe_domain_equal(const a_dfe_domain &a, const a_dfe_domain &b);
// As dfe_domain_equal without the user type, and long string lengths count.
bool dfe_domain_same_type(const a_dfe_domain &a, const a_dfe_domain &b);

// The largest stored size of a value: packed decimals precision / 2 + 3;
// inline types their size; long types 2^31 - 1; bit strings their words and
// run headers; other strings the length, times the bytes a character takes
// when it counts characters.
uint32_t dfe_domain_max_bytes(const a_dfe_domain &d);
// A packed decimal's precision cut to the snapshot's, the scale giving up
// what the cut took from the integer digits (down to the snapshot's scale).
void dfe_domain_clamp_numeric(a_dfe_domain *d, const a_option_snapshot *options);
// Widens `target` so that values of `other` fit (the result type of set
// operations and conditional expressions).
void dfe_domain_widen(a_dfe_domain *target, const a_option_snapshot *options, const a_dfe_domain &other);

// The type description a client receives for a result column.
struct a_type_description {
    int32_t type;  // a domain code
    int32_t length;
    uint16_t declared_length;
    uint16_t scale;     // or the character-length flag
    uint16_t reserved;  // 0
};
void dfe_domain_describe(const a_dfe_domain &d, const a_option_snapshot *options, const Connection *connection,
                         a_type_description *out, bool date_as_string);

// The SQL text: the type name and, with the length flag, "(" length
// [" CHAR"] ")" for strings other than long types and uniqueidentifier, or
// "(" precision "," scale ")" for packed decimals.
void dfe_domain_write_sql(const a_dfe_domain &d, UTBufferedOStream *out, bool with_length);
// The same into buffer[0..size - 1], always NUL-terminated (cut when it
// does not fit); answers the length written.
size_t dfe_domain_format(const a_dfe_domain &d, char *buffer, size_t size, bool with_length);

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
