// The evaluation kernels: the typed arithmetic, conversions and truth steps
// behind operation codes 0 to 98, over SQL values alone. The builder runs
// them to fold constants while building and the byte-code machine runs the
// same functions for the same codes, so both agree bit for bit (wrapping,
// checked codes, division by zero under the options, range checks).
//
// A kernel takes the row of argument values, the context, an auxiliary word
// (a precision/scale word for arithmetic; for conversions the target length
// or precision/scale word with the conversion flags; pattern flags) and a
// collation, and answers the two data words of its result. A kernel that
// produces no value sets `failed`; one whose result is NULL sets
// *result_null. Errors go to the current request (err_raise): division by
// zero 493 when the option `divide_by_zero_error` is on, overflow 632 with
// the operation's text ("2147483647 + 1", "-2147483648 / -1", "-x") and
// out-of-range conversions 632 with the value's text when the conversion
// asks for errors. No kernel traps: the smallest integer divided by -1
// answers 632.
//
// Every code from 0 to 98 has its kernel. The string conversion 83 fits a
// string as the machine's string conversion does (the same auxiliary
// word); the assertion step 95 passes unknown and true and has a false one
// raised by the owner's assertion (dfe_set_assertion_raiser); the LIKE
// match 96 and the pattern compiles 97 and 98 are the kernels of
// dfe_pattern_kernels.h.
#pragma once

#include <stdint.h>

struct a_value;
struct a_option_snapshot;

enum : int {
    DFE_KERNEL_COUNT = 99,
    DFE_ERR_DIVIDE_BY_ZERO = 493,  // SQLCODE -628
    DFE_ERR_OVERFLOW = 632,        // SQLCODE -158
    DFE_INTERR_DIVISION_PRECISION = 105200,
    DFE_INTERR_SUBTRACTION_PRECISION = 105202,
};
// Conversion flags of the auxiliary word: an out-of-range conversion raises
// 632 instead of answering NULL. A string conversion's word: the length in
// bits 0-14, counted in characters with DFE_CONV_CHARACTERS, a non-blank
// cut part raising 483 with DFE_CONV_TRUNCATION, the string shared as it
// is with DFE_CONV_SHARE, cut under the connection's NCHAR or CHAR
// collation with the two collation flags.
enum : uint32_t {
    DFE_CONV_LENGTH_MASK = 0x7FFFu,
    DFE_CONV_CHARACTERS = 1u << 15,
    DFE_CONV_RAISE = 1u << 16,
    DFE_CONV_TRUNCATION = 1u << 17,
    DFE_CONV_SHARE = 1u << 18,
    DFE_CONV_NCHAR_COLLATION = 1u << 19,
    DFE_CONV_CHAR_COLLATION = 1u << 20,
};
// Truth register values.
enum : int { DFE_TRUTH_UNKNOWN = -1, DFE_TRUTH_FALSE = 0, DFE_TRUTH_TRUE = 1 };

// What every kernel is handed. `owner` is the evaluating object (the build
// heap, a machine frame); kernels never look into it. Result decimals are
// allocated on the heap of `value_heap`. `options` gives the statement's
// snapshot (divide_by_zero_error, precision).
struct dfe_eval_context {
    void *owner;
    const void *value_heap;
    const a_option_snapshot *options;
    int *result_null;  // 0 on entry
    int truth;         // DFE_TRUTH_UNKNOWN on entry
    int failed;        // 0 on entry
};

struct dfe_kernel_words {
    uintptr_t word0;
    uint32_t word1;
};
typedef dfe_kernel_words (*dfe_eval_kernel)(const a_value *args, dfe_eval_context *ctx, uint32_t aux,
                                            const void *collation);

// Raises the error of the owner's assertion numbered `number` (the node
// number an assertion step carries as its auxiliary word). The expression
// layer installs it; without one a false assertion raises nothing.
typedef void (*dfe_assertion_raiser)(void *owner, uint32_t number);
void dfe_set_assertion_raiser(dfe_assertion_raiser raiser);

// Indexed by operation code; none for a code without a kernel.
extern const dfe_eval_kernel dfe_eval_kernels[DFE_KERNEL_COUNT];
bool dfe_kernel_exists(uint32_t code);

// A fresh context over the heap anchor and the options, with its NULL
// indicator in the context's caller storage.
void dfe_eval_context_init(dfe_eval_context *ctx, void *owner, const void *value_heap,
                           const a_option_snapshot *options, int *result_null);

// Runs kernel `code` and stores its answer into result as a value of the
// domain (owner kind of the domain's storage class; for the numeric class
// the precision/scale word). Answers false when the kernel failed (an error
// may be pending) or the code has none; result is then NULL of the domain.
bool dfe_kernel_run(uint32_t code, const a_value *args, dfe_eval_context *ctx, uint32_t aux, const void *collation,
                    int result_domain, uint16_t prec_scale, a_value &result);
// Runs a truth kernel with the truth register seeded from argument 0 (NULL
// unknown, else its first data word's low byte) when seed is set; result is
// the bit value of the register (NULL for unknown). Answers false when the
// kernel failed.
bool dfe_kernel_run_truth(uint32_t code, const a_value *args, dfe_eval_context *ctx, bool seed, uint32_t aux,
                          const void *collation, a_value &result);

// The size checks of decimal subtraction and division at precision p (the
// low byte of the operation's word, at least 1) over packed decimals, asked
// by these kernels and by the byte-code machine's decimal instructions, so
// folding and compiled code refuse the same operands: a difference needs
// its result's p / 2 + 3 bytes to hold either operand's digit bytes and
// two (else 105202); a quotient needs p and the divisor's digit bytes to
// cover the dividend's digit bytes (else 105200).
bool dfe_dec_sub_fits(int p, const uint8_t *a, const uint8_t *b);
bool dfe_dec_div_fits(int p, const uint8_t *a, const uint8_t *b);

// The remainder of integer division for the built-in remainder functions:
// divisor 0 follows the division-by-zero rule, the smallest integer with -1
// answers 632 ("a % b"); false when no value came.
bool dfe_kernel_remainder_int32(int32_t a, int32_t b, dfe_eval_context *ctx, int32_t *out);
bool dfe_kernel_remainder_int64(int64_t a, int64_t b, dfe_eval_context *ctx, int64_t *out);
