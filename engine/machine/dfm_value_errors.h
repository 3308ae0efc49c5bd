// Value errors of arithmetic and conversions, raised the same way wherever
// they happen (a program's opcodes, a builtin's call frame, folding while
// building): whether a division by zero is an error comes from the
// statement's option snapshot, and the offending values are written into
// the message parameters as SQL text (NULL as "NULL") cut to 40 bytes, in
// the snapshot's date and time formats.
//
// Entries: 493 division by zero (no parameter); 632 value out of range (the
// value's text, or the text of the operation that overflowed); 633 cannot
// convert (the value's text, the target type's text); 59 bad argument (the
// function's name, the argument's number from 1, the value's text). The
// first error of a request stands (err_raise keeps a pending one).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct a_value;
struct a_dfe_domain;
struct a_option_snapshot;

enum : int {
    DFM_ERR_BAD_ARGUMENT = 59,
    DFM_ERR_DIVIDE_BY_ZERO = 493,
    DFM_ERR_OUT_OF_RANGE = 632,
    DFM_ERR_CONVERSION = 633,
};
enum : size_t { DFM_VALUE_TEXT_BYTES = 40, DFM_TYPE_TEXT_BYTES = 32 };

// True (493 raised) when the caller must stop; false when the quotient is
// NULL (option divide_by_zero_error off). No snapshot counts as on.
bool dfm_on_divide_by_zero(const a_option_snapshot *options);
// The value's text into buffer (at least DFM_VALUE_TEXT_BYTES + 1 bytes),
// cut to 40 bytes.
void dfm_valueText(const a_option_snapshot *options, const a_value &value, char *buffer);

void dfm_raiseOutOfRange(const a_option_snapshot *options, const a_value &value);
void dfm_raiseConversionError(const a_option_snapshot *options, const a_value &value, const a_dfe_domain &domain);
// The target as a data-type code with no length given; precScale (when
// given) replaces its precision and scale.
void dfm_raiseConversionErrorToType(const a_option_snapshot *options, const a_value &value, int typeCode,
                                    const uint16_t *precScale);
// argIndex counts from 0.
void dfm_raiseBadArgumentValue(const a_option_snapshot *options, const char *functionName, int argIndex,
                               const a_value &value);
// "left op right", or "op operand" when right is none.
void dfm_raiseArithOverflow(const a_option_snapshot *options, char opChar, const a_value &left, const a_value *right);
// "name(text,first,second)".
void dfm_raiseFunctionOverflow(const a_option_snapshot *options, const char *name, const char *text,
                               const a_value &first, const a_value &second);
