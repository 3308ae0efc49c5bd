// The string built-ins: the character functions (lengths, case, trims,
// substrings, left and right, insertion and range replacement, reversal,
// repetition, character codes, number text, character-set conversion,
// unique identifiers) and the search functions (locate, charindex,
// replace, similar, soundex, difference), with the factories that give
// their calls result domains from the arguments (string_factories.cpp).
// Their rows are in family_rows.txt (family strings).
//
// Character semantics: a string argument's class chooses the collation
// (the national one for nstring, the database one otherwise). Under a
// multibyte collation positions and counts are characters, else bytes;
// binary values always count bytes. Searches compare characters through the
// collation, so a caseless collation searches without case.
//
// Results that are parts of an argument are ropes over it (no bytes
// copied); computed results are new temporary strings on the call's heap.
// Every callback leaves NULL of the result type after raising an error.
#pragma once

#include <stdint.h>

class dfe_Factory;

enum : int {
    STR_ERR_NEGATIVE_LENGTH = 59,   // SQLCODE -1090
    STR_ERR_BAD_PARAMETER = 164,    // SQLCODE -973
    STR_ERR_CONVERT_TWO = 259,      // SQLCODE -870
    STR_ERR_CONVERT_THREE = 243,    // SQLCODE -891
    STR_ERR_UNKNOWN_CHARSET = 261,  // SQLCODE -868
    STR_ERR_TOO_LONG = 483,         // SQLCODE -638
};

// The length (n) and storage class of a string result: n below 32768 keeps
// a short varying type of the class (binary, nvarchar, varbit, xml, else
// varchar) of length n, a longer n the long type of the class. *length is
// 2147483647 for a long type.
void string_type_for_length(uint32_t n, int storage_class, int *type, uint32_t *length);

// The factories of the family (one object each, shared).
dfe_Factory *blt_factory_copy_length();
dfe_Factory *blt_factory_copy_domain();
dfe_Factory *blt_factory_copy_domain_full();
dfe_Factory *blt_factory_one_input_char();
dfe_Factory *blt_factory_one_output_byte();
dfe_Factory *blt_factory_one_output_char();
dfe_Factory *blt_factory_substr();
dfe_Factory *blt_factory_left_right();
dfe_Factory *blt_factory_locate();
dfe_Factory *blt_factory_str();
dfe_Factory *blt_factory_newid();
// The default build, the call marked as one that can answer NULL.
dfe_Factory *blt_factory_nullable_result();
