// The data-type table and the storage classes as expressions see them:
// `dtype_table` names every SQL data type by its domain code (0 to 33) with
// its storage class, catalog mapping, SQL name and catalog type id;
// `a_storage_class` (22 classes) holds what values of one representation
// share: the widening chain that type promotion walks, the canonical data
// type, the representation and the per-class entries the built-ins fill.
//
// Both tables are built once, on first use, from the value tables
// (engine/values/value_tables.txt) and the built-ins' per-class tables, and
// never change afterwards. Read without locks. A domain code or class id
// outside the tables is treated as 0 ("any"): codes come only from these
// tables.
#pragma once

#include <stdint.h>

class UTCollationImplementationBase;
struct CharsetDef;
class dom_Hist;
struct a_value;

enum : int { DTYPE_COUNT = 34, DTYPE_CLASS_COUNT = 22 };
// Representations of a class's values (the owner kind of the value record).
enum : int { DTYPE_INLINE = 0, DTYPE_STRING = 1, DTYPE_PACKED_DECIMAL = 2 };

struct a_storage_class {
    int id;
    uint32_t widening_mask;  // bit n for every class on the chain, the class's own and 0
    int next_wider;
    int widest;
    int canonical_domain;
    // Entries owned by the built-ins: the class's field-access record
    // (engine/builtins class_field_access), histogram value maker and, as
    // the first conversion entry, its memory and argument record
    // (class_mem_arg); the second conversion entry is none.
    const void *field_access;
    const dom_Hist *histogram;
    const void *conversion[2];
    int representation;
    int numeric;  // 1 for classes 1 to 11
};

struct a_data_type {
    int code;
    const a_storage_class *storage_class;
    const void *catalog_mapping;  // owned by the built-ins; none for record id
    const char *name;
    int catalog_type_id;
};

const a_data_type &dtype_table(int code);
const a_storage_class &dtype_class(int class_id);
// The class of a domain code.
inline int dtype_class_of(int code) { return dtype_table(code).storage_class->id; }

// Classification of domain codes.
bool dtype_is_long(int code);        // long varchar, long nvarchar, long binary, long varbit, xml
bool dtype_is_varying(int code);     // varchar, nvarchar, varbinary, varbit
bool dtype_is_fixed_char(int code);  // string, char, nstring, nchar
int dtype_fixed_size(int code);      // bytes of the inline types; 0 for the others

int dtype_class_default_type(int class_id);
int dtype_class_varying_type(int class_id);
int dtype_class_fixed_type(int class_id);
// True when `class_id` is on the descriptor's widening chain, and for the
// date class seen from timestamp.
bool dtype_class_widens_to(const a_storage_class &c, int class_id);
// The class two operands are compared in (type promotion of the built-ins).
int dtype_common_class(int a, int b);

// The current connection's database collation and character set for the
// class: the national ones for class 13, else the character ones. The
// character set may be none (then one byte a character).
const UTCollationImplementationBase *dtype_collation(const a_storage_class &c);
const CharsetDef *dtype_charset_info(const a_storage_class &c);
// Bytes per character of the class's character set (1 without one).
int dtype_max_char_bytes(const a_storage_class &c);

// Histograms through the class's maker; false and nothing for class 0,
// which has none.
bool dtype_has_histogram(int code);
void dtype_value_from_histogram_key(int code, a_value &value, double key, int flag);

// The effective width of a declared width: strings 32767 for the long
// types and 1 for the others when not given (*out_scale the scale); packed
// decimals the current connection's default precision and scale when not
// given; a uniqueidentifier 16; the inline types their fixed size
// (*out_scale 0).
uint32_t dtype_default_length(int code, int length, int scale, int *out_scale);
