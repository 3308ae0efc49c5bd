// Host-variable data as the client sends it, made into values: each client
// data type names a domain and the form of its bytes (little-endian
// integers and floating-point numbers, text for decimals, dates and
// strings, bytes for binary data).
//
// Rules: the data's length must match a fixed-width type; a wrong length,
// text that does not convert, or a client type without a conversion raises
// row 633 (cannot convert) and leaves the value null. Mode 1 keeps a
// decimal, date or time text as a string of the declared type's text
// domain, converted later by the statement; mode 0 converts it here.
#pragma once

#include <stdint.h>

struct a_value;
struct a_dfe_domain;
struct a_hostvar_descriptor;

// The domain of a client data type; -1 for a type without a conversion.
int blt_client_type_domain(int client_type);
bool blt_client_data_to_value(a_value &v, const a_hostvar_descriptor &d, const void *heap_anchor,
                              a_dfe_domain *out_domain, int mode);
