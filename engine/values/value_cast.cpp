// Values converted to typed domains and constant expressions evaluated
// (see value_cast.h).
#include "engine/values/value_cast.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "engine/builtins/client_data.h"
#include "engine/builtins/value_conversion.h"
#include "engine/expr/dfe_domain.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_literal.h"
#include "engine/values/string_bytes.h"
#include "engine/values/value_string.h"
#include "utils/streams/ut_stream.h"

namespace {

// Characters of a string counted as UTF-8 lead bytes when the type counts
// characters, else its bytes.
uint32_t declared_length_of(const a_value &v, bool characters) {
    a_string *s = val_string(v);
    if (s == nullptr) return 0;
    if (!characters) return s->length;
    uint32_t n = 0;
    dbstr_for_each_byte(s, [&](uint8_t c) {
        // A UTF-8 continuation byte has the form 10xxxxxx, so the mask leaves 0x80 for those bytes
        // alone. The pair C3 A9 therefore counts as one character.
        if ((c & 0xC0) != 0x80) n++;
        return true;
    });
    return n;
}

// A node's text for the error message.
const char *node_text(const pa_Node *node) {
    // Only node types that are pa_Constant may be cast to it. Integer and numeric leaves are other
    // structures, so they give an empty text here.
    switch (node->type) {
    case E_HEX_INTEGER:
    case E_BINARY:
    case E_FLOAT:
    case E_STRING:
    case E_STRING_PIECES:
        return static_cast<const pa_Constant *>(node)->text;
    default:
        return "";
    }
}

// A literal node stored into the value; false (nothing raised) for a node
// that is not a literal, or raised for a literal out of range.
bool store_literal(a_value &v, const pa_Node *node, const void *anchor, bool *is_literal) {
    *is_literal = true;
    switch (node->type) {
    case E_INTEGER:
        return val_set_int64(v, 5, static_cast<const pa_IntegerLeaf *>(node)->value, anchor);
    case E_NUMERIC: {
        const auto *n = static_cast<const pa_NumericLeaf *>(node);
        if (n->value[1] == 0) return false;
        // The first payload byte counts the digit bytes and the second holds sign and exponent, so
        // a count of 3 needs 5 bytes.
        a_numeric_buffer *b = eval_new_numeric_buffer(anchor, n->value[0] + 2);
        memcpy(b->payload, n->value, size_t(n->value[0]) + 2);
        val_set_numeric(v, b);
        v.domain = 9;
        return true;
    }
    case E_HEX_INTEGER: {
        const auto *c = static_cast<const pa_Constant *>(node);
        // Eight bytes fill the 64-bit accumulator; a ninth would shift the first one out
        // unnoticed.
        if (c->text_len > 8) {
            err_raise(ERR_VALUE_OUT_OF_RANGE, c->text);
            return false;
        }
        uint64_t x = 0;
        // The first byte is the most significant: 01 02 gives 0x0102, which is 258. The cast to
        // uint8_t keeps a byte of 0x80 or more from being sign-extended over the others.
        for (uint16_t i = 0; i < c->text_len; i++) x = x << 8 | uint8_t(c->text[i]);
        // From 0x8000000000000000 up the number has no signed 64-bit form, so it goes as two words
        // to the unsigned class 8 instead of through val_set_int64.
        if (x > uint64_t(INT64_MAX)) {
            val_set_integer(v, uint32_t(x), uint32_t(x >> 32), 8);
            return true;
        }
        return val_set_int64(v, 7, int64_t(x), anchor);
    }
    case E_FLOAT: {
        const char *text = static_cast<const pa_Constant *>(node)->text;
        char *end = nullptr;
        errno = 0;
        const double d = strtod(text, &end);
        // No digits at all leaves end at text, and an overflow such as 1e999 gives infinity; both
        // are refused. A number too small for a double is accepted as strtod rounds it.
        if (end == text || !isfinite(d)) {
            err_raise(ERR_VALUE_OUT_OF_RANGE, text);
            return false;
        }
        return val_set_real(v, 12, d);
    }
    case E_BINARY:
    case E_STRING:
    case E_STRING_PIECES:
        val_set_from_literal_copy(v, static_cast<const pa_Constant *>(node), anchor);
        // Success is read from the request's pending error, not from the call above.
        return !err_pending();
    default:
        *is_literal = false;
        return false;
    }
}

}  // namespace

bool val_fit_domain(a_value &v, const a_dfe_domain &target, const void *heap_anchor, int mode) {
    const int t = target.storage_class();
    const int s = val_class_of_domain(v.domain);
    if (target.domain() == 0) return true;  // "any" takes every value as it is
    // Domains 1 to 5 need no conversion to class 5, because their word already reads as the right
    // 32-bit integer. A smallint -1 is kept as 0xFFFFFFFF, which is also the int -1.
    if (t != s && !(t == 5 && v.domain >= 1 && v.domain <= 5)) {
        if (!val_convert_by_cast(v, t, heap_anchor)) return false;
    }
    // Conversion goes by storage class, and several domains can share one, so the exact domain is
    // put on afterwards.
    v.domain = uint8_t(target.domain());
    if (v.null || mode != VAL_CONVERT_CHECKED) return true;
    if (v.owner == VAL_OWNER_STRING) {
        if (dtype_is_long(target.domain())) return true;
        return declared_length_of(v, target.char_length) <= target.length;
    }
    if (v.owner == VAL_OWNER_BUFFER) {
        // The low byte is the precision and the high byte the scale the number needs: 0x0205 means
        // 5 digits, 2 of them after the point.
        const uint16_t need = val_numeric_precision_scale(v);
        const int p = need & 0xFF, sc = need >> 8;
        const int P = target.precision(), S = target.scale();
        // Integer digits are tested apart from the total. 123.45 needs 5 and 2; a target of 5 and
        // 3 has enough of both, yet leaves 2 integer places for 3 digits and is refused. Nothing
        // is rounded to fit.
        if (P < p || P - S < p - sc || S < sc) return false;
        v.prec_scale = target.length;
    }
    return true;
}

bool val_convert(a_value &v, const a_dfe_domain &target, const a_dfe_domain *source, const void *heap_anchor,
                 int mode, bool strict) {
    (void)strict;  // the builder's strictness: its general rules are not here yet
    // This shortcut also skips the checked mode's length and precision test.
    if (source != nullptr && dfe_domain_same_type(*source, target)) return true;
    if (source == nullptr || v.owner == VAL_OWNER_INLINE) return val_fit_domain(v, target, heap_anchor, mode);
    // The general path works on a copy, so a conversion that fails leaves
    // the value as it was.
    a_value local;
    val_init(local);
    val_copy(local, v);
    const bool ok = val_fit_domain(local, target, heap_anchor, mode);
    if (ok) {
        v.prec_scale = local.prec_scale;
        val_copy(v, local);
    }
    // The copy may hold a string or buffer of its own, so it is released after success and failure
    // alike.
    val_release(local);
    return ok;
}

bool val_cast(a_value &v, const a_dfe_domain &target, const void *heap_anchor, int mode, bool strict) {
    // Without a source type val_convert goes straight to the in-place fit, so a cast that fails
    // its length or precision check leaves v already converted.
    return val_convert(v, target, nullptr, heap_anchor, mode, strict);
}

bool val_cast_to_class(a_value &v, const a_dfe_domain &templ, int storage_class, const void *heap_anchor,
                       bool strict) {
    // The bounds are tested first because the number is used to look up the class row.
    if (storage_class < 0 || storage_class >= val_class_count()) return false;
    const int domain = val_class(storage_class).row.default_domain;
    a_dfe_domain d;
    // A decimal template packs precision and scale into its length word, so class 9 passes them
    // separately. For the others a length of 0 means none was given and becomes -1, the default
    // length.
    if (templ.storage_class() == 9)
        dfe_domain_init_with_options(&d, nullptr, domain, templ.precision(), templ.scale(), 0);
    else
        dfe_domain_init_with_options(&d, nullptr, domain, templ.length ? int(templ.length) : -1, 0, templ.char_length);
    return val_cast(v, d, heap_anchor, VAL_CONVERT_PLAIN, strict);
}

bool val_eval_parse_expr_to(a_value &v, const pa_Node *node, const a_dfe_domain *target, const void *heap_anchor) {
    bool is_literal = false;
    if (store_literal(v, node, heap_anchor, &is_literal)) {
        // A failed cast returns from here, so v keeps what the conversion left and is not made
        // null as it is for a failed literal below.
        return target == nullptr || val_cast(v, *target, heap_anchor, VAL_CONVERT_CHECKED, false);
    }
    // Only a non-literal raises row 634, so the range error store_literal raises for a literal
    // stays the one reported.
    if (!is_literal) err_raise(ERR_BAD_VALUE, node_text(node));
    val_set_data(v, 0, 0, v.domain, true);
    return false;
}

bool val_eval_parse_expr(a_value &v, const pa_Node *node, const void *heap_anchor) {
    return val_eval_parse_expr_to(v, node, nullptr, heap_anchor);
}

bool val_eval_parse_expr_typed(a_value &v, const pa_Node *node, int domain, int length, int scale,
                               const void *heap_anchor) {
    a_dfe_domain d;
    // For a decimal domain the length argument is the precision.
    dfe_domain_init_with_options(&d, nullptr, domain, length, scale, 0);
    return val_eval_parse_expr_to(v, node, &d, heap_anchor);
}

bool val_eval_parse_expr_domain(a_value &v, const pa_Node *node, int domain, const void *heap_anchor) {
    return val_eval_parse_expr_typed(v, node, domain, -1, 0, heap_anchor);
}

bool val_eval_parse_int(const pa_Node *node, int32_t *out, const void *heap_anchor) {
    a_value v;
    val_init(v);
    bool ok = val_eval_parse_expr(v, node, heap_anchor);
    if (ok) {
        const uint32_t w = uint32_t(v.word0);
        // Null is mapped to class 0, which has no case, so it ends in the default branch and
        // raises like a value of the wrong class. In that branch out is left unwritten.
        switch (v.null ? 0 : val_class_of_domain(v.domain)) {
        case 3:
            *out = int16_t(w);
            break;
        case 4:
            *out = int32_t(w & 0xFFFF);
            break;
        case 5:
        case 6:
            *out = int32_t(w);
            break;
        default:
            err_raise(ERR_BAD_VALUE, node_text(node));
            ok = false;
        }
    }
    val_release(v);
    return ok;
}

bool val_eval_parse_string(a_value &v, const pa_Node *node, const void *heap_anchor) {
    if (!val_eval_parse_expr(v, node, heap_anchor)) return false;
    const int c = val_class_of_domain(v.domain);
    // No conversion to text is tried: the literal 5 is refused, not turned into '5'.
    if (!v.null && (c == 12 || c == 13)) return true;
    err_raise(ERR_BAD_VALUE, node_text(node));
    val_set_data(v, 0, 0, v.domain, true);
    return false;
}

bool val_set_from_client_data(a_value &v, const a_hostvar_descriptor &d, const void *heap_anchor,
                              a_dfe_domain *out_domain, int mode) {
    return blt_client_data_to_value(v, d, heap_anchor, out_domain, mode);
}

size_t val_format_type_text(const a_value &v, char *buffer, size_t n, bool char_length, bool with_parameters) {
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, nullptr, v.domain, -1, 0, char_length ? 1 : 0);
    return dfe_domain_format(d, buffer, n, with_parameters);
}

void val_write_type_text(const a_value &v, UTBufferedOStream *out, bool char_length, bool with_parameters) {
    char text[80];
    const size_t n = val_format_type_text(v, text, sizeof text, char_length, with_parameters);
    // Writing by length keeps the terminating NUL out of the stream.
    out->Write(text, unsigned(n));
}
