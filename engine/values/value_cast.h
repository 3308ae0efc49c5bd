// Values converted to a typed domain: the in-place fit of a value to a
// declared type (and the checked mode's length, precision and scale test),
// conversion and casts, and constant parse-tree expressions evaluated into
// values.
//
// Rules: conversions answer false instead of raising, except that the
// conversion library raises its own errors for values it cannot convert
// (engine/builtins/value_conversion.h) and the integer and string
// evaluations raise row 634 for a result of the wrong kind. A failed range
// or fit check leaves the value as the conversion left it. Nothing here
// locks; values belong to one request.
//
// Not built yet: the expression builder's general conversion (user types,
// the strict mode) and the evaluation of expressions other than literals,
// which need the expression builder and the byte-code machine; until they
// exist, the general conversion path converts a copy through the conversion
// library, and a non-literal expression raises row 634 and answers false.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct a_value;
struct a_dfe_domain;
struct pa_Node;

enum : int {
    VAL_CONVERT_PLAIN = 0,
    VAL_CONVERT_CHECKED = 2,  // the value must fit the length or precision and scale
};
enum : int { ERR_BAD_VALUE = 634 };  // SQLCODE -156

// In place to the typed domain's class, then its domain; in the checked
// mode a string must fit the declared length (long types take any) and a
// numeric its precision and scale, whose word it then takes.
bool val_fit_domain(a_value &v, const a_dfe_domain &target, const void *heap_anchor, int mode);
// Nothing to do when the source and target describe one domain; the fit
// when there is no source type or the value is inline; else the general
// path, on a copy that replaces the value.
bool val_convert(a_value &v, const a_dfe_domain &target, const a_dfe_domain *source, const void *heap_anchor,
                 int mode, bool strict);
bool val_cast(a_value &v, const a_dfe_domain &target, const void *heap_anchor, int mode, bool strict);
// To the class's default domain with the template's length or precision and
// scale (national for the national character class), plain mode.
bool val_cast_to_class(a_value &v, const a_dfe_domain &templ, int storage_class, const void *heap_anchor,
                       bool strict);

// Constant parse-tree expressions: integer, exact and approximate numeric,
// hexadecimal integer, string and binary literals are stored directly (then
// cast in the checked mode to the target when one is given).
bool val_eval_parse_expr(a_value &v, const pa_Node *node, const void *heap_anchor);
bool val_eval_parse_expr_to(a_value &v, const pa_Node *node, const a_dfe_domain *target, const void *heap_anchor);
bool val_eval_parse_expr_typed(a_value &v, const pa_Node *node, int domain, int length, int scale,
                               const void *heap_anchor);
bool val_eval_parse_expr_domain(a_value &v, const pa_Node *node, int domain, const void *heap_anchor);
// Integer classes 3-6 give the number; anything else raises row 634.
bool val_eval_parse_int(const pa_Node *node, int32_t *out, const void *heap_anchor);
// True for a result of the character classes; else row 634, a null value
// and false.
bool val_eval_parse_string(a_value &v, const pa_Node *node, const void *heap_anchor);

// The SQL text of the value's domain (a typed domain of the domain alone:
// default length, scale 0); with_parameters adds the parenthesised length
// or precision and scale, char_length marks a length in characters.
class UTBufferedOStream;
void val_write_type_text(const a_value &v, UTBufferedOStream *out, bool char_length, bool with_parameters);
// The same into buffer[0..n - 1], NUL-terminated; answers the length.
size_t val_format_type_text(const a_value &v, char *buffer, size_t n, bool char_length, bool with_parameters);

// A host variable's value from the client's descriptor through the
// conversion library (engine/builtins/client_data.h); the typed domain it
// was sent with goes to out_domain.
struct a_hostvar_descriptor;
bool val_set_from_client_data(a_value &v, const a_hostvar_descriptor &d, const void *heap_anchor,
                              a_dfe_domain *out_domain, int mode);
