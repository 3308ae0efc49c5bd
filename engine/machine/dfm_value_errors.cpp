// Value errors of arithmetic and conversions (see dfm_value_errors.h).
#include "engine/machine/dfm_value_errors.h"

#include <stdio.h>
#include <string.h>

#include "engine/build/dfe_printer.h"
#include "engine/build/option_snapshot.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dtype.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_text.h"

namespace {

enum : int { kNstringClass = 13 };

// The pictures of the snapshot (the connection's without one).
a_value_print_options pictures(const a_option_snapshot *options) {
    dfe_print_options o;
    dfe_print_options_init(&o);
    o.optionSnapshot = options;
    const a_value_print_options *d = val_default_print_options();
    // Works on a copy, so the shared default options stay as they are; a format the options do not
    // give keeps its default picture.
    a_value_print_options p = *d;
    if (const char *t = o.TimeFormat()) p.time_picture = t;
    if (const char *t = o.DateFormat()) p.date_picture = t;
    if (const char *t = o.TimestampFormat()) p.timestamp_picture = t;
    return p;
}

}  // namespace

bool dfm_on_divide_by_zero(const a_option_snapshot *options) {
    // Only the value 0 turns the error off; any other setting raises it.
    if (options != nullptr && optsnap_int_value(options, OPTSNAP_DIVIDE_BY_ZERO_ERROR) == 0) return false;
    err_raise(DFM_ERR_DIVIDE_BY_ZERO);
    return true;
}

void dfm_valueText(const a_option_snapshot *options, const a_value &value, char *buffer) {
    const a_value_print_options p = pictures(options);
    // The limit counts the terminating zero, 41 bytes in all. buffer is a plain pointer here, so
    // its size cannot be checked and the caller must provide the room.
    val_format_text(value, buffer, DFM_VALUE_TEXT_BYTES + 1, &p);
}

void dfm_raiseOutOfRange(const a_option_snapshot *options, const a_value &value) {
    char text[DFM_VALUE_TEXT_BYTES + 1];
    dfm_valueText(options, value, text);
    err_raise(DFM_ERR_OUT_OF_RANGE, text);
}

void dfm_raiseConversionError(const a_option_snapshot *options, const a_value &value, const a_dfe_domain &domain) {
    char text[DFM_VALUE_TEXT_BYTES + 1], type[DFM_TYPE_TEXT_BYTES];
    dfm_valueText(options, value, text);
    // Leaves an empty type name in the message should the formatter write nothing.
    type[0] = '\0';
    dfe_domain_format(domain, type, sizeof type, true);
    err_raise2(DFM_ERR_CONVERSION, text, type);
}

void dfm_raiseConversionErrorToType(const a_option_snapshot *options, const a_value &value, int typeCode,
                                    const uint16_t *precScale) {
    a_dfe_domain d;
    // National strings have their length counted in characters, other types do not; this affects
    // how the target type is described in the message.
    const int char_length = dtype_class_of(typeCode) == kNstringClass ? 1 : 0;
    dfe_domain_init_with_options(&d, options, typeCode, -1, -1, char_length);
    // Must follow the initialisation, which sets the length itself. The caller's word replaces the
    // length whole.
    if (precScale != nullptr) d.length = *precScale;
    dfm_raiseConversionError(options, value, d);
}

void dfm_raiseBadArgumentValue(const a_option_snapshot *options, const char *functionName, int argIndex,
                               const a_value &value) {
    char number[16], text[DFM_VALUE_TEXT_BYTES + 1];
    // Index 0 is shown as 1. Sixteen bytes hold any int with its sign and terminator.
    snprintf(number, sizeof number, "%d", argIndex + 1);
    dfm_valueText(options, value, text);
    err_raise3(DFM_ERR_BAD_ARGUMENT, functionName != nullptr ? functionName : "", number, text);
}

// Operands 5 and 7 with '*' give "5 * 7"; a lone operand 5 with '-' gives "-5", without a space.
// Two operands need at most 40 + 3 + 40 bytes and the terminator, 84 of the 88 in text, so neither
// is cut a second time.
void dfm_raiseArithOverflow(const a_option_snapshot *options, char opChar, const a_value &left, const a_value *right) {
    char l[DFM_VALUE_TEXT_BYTES + 1], r[DFM_VALUE_TEXT_BYTES + 1], text[2 * DFM_VALUE_TEXT_BYTES + 8];
    dfm_valueText(options, left, l);
    if (right != nullptr) {
        dfm_valueText(options, *right, r);
        snprintf(text, sizeof text, "%s %c %s", l, opChar, r);
    } else {
        snprintf(text, sizeof text, "%c%s", opChar, l);
    }
    err_raise(DFM_ERR_OUT_OF_RANGE, text);
}

// The two values are cut to 40 bytes each, but name and text have no limit of their own. With four
// punctuation bytes, 251 bytes are sure to remain for both together; beyond the buffer snprintf
// cuts the end of the message. A null name or text is written as empty, its comma kept.
void dfm_raiseFunctionOverflow(const a_option_snapshot *options, const char *name, const char *text,
                               const a_value &first, const a_value &second) {
    char a[DFM_VALUE_TEXT_BYTES + 1], b[DFM_VALUE_TEXT_BYTES + 1];
    dfm_valueText(options, first, a);
    dfm_valueText(options, second, b);
    char out[2 * DFM_VALUE_TEXT_BYTES + 256];
    snprintf(out, sizeof out, "%s(%s,%s,%s)", name != nullptr ? name : "", text != nullptr ? text : "", a, b);
    err_raise(DFM_ERR_OUT_OF_RANGE, out);
}
