// The math family: trigonometric, logarithmic and rounding functions,
// abs and sign, remainder and mod, rand, and the bit-string functions
// get_bit, set_bit and count_set_bits, with the bit-string combinations the
// bitwise operators and the bit aggregates share. The callbacks are named
// by the family's rows (family_rows.txt); the factories by its descriptors.
#pragma once

#include <stdint.h>

struct a_value;
class a_string;
class dfm_CallFrame;
class UTBufferedOStream;

// The minimal-standard generator (16807, Schrage's method) on a state word
// kept masked with 123459876: advances *state and answers a double in
// [1.2e-7, 0.99999988].
double rand_next(int32_t *state);

// result := f(x) (or f(x, y)) as a double; NULL when the library reports an
// error (errno), or the answer is NaN or infinite.
void math_apply1(a_value &result, double x, double (*f)(double));
void math_apply2(a_value &result, double x, double y, double (*f)(double, double));

// Bit strings: a 32-bit bit count, then the run-compressed words
// (utils/streams/bit_runs.h). Each writes its result, bit count first, to
// out; false when a source cannot be read. AND, OR and XOR give the longer
// length, the shorter source counting as zero-padded; NOT keeps the length.
// Bits past the length in the last word stay zero in every result.
enum a_bitstr_op : int { BITSTR_AND = 0, BITSTR_OR = 1, BITSTR_XOR = 2 };
bool bitstr_combine(UTBufferedOStream *out, a_string *a, a_string *b, a_bitstr_op op);
bool bitstr_not(UTBufferedOStream *out, a_string *a);
// Sets (value true) or clears bit `position` (1-based, 0 counting as 1) of
// source (none: an all-zero string) into out; the length becomes at least
// the position.
bool bitstr_set_bit(UTBufferedOStream *out, a_string *source, uint32_t position, bool value);
// The bit count of a bit string, and its number of set bits.
uint32_t bitstr_length(a_string *s);
uint32_t bitstr_count_ones(a_string *s);

// Gives the machine's bit aggregates their combinations (dfm_aggHooks);
// run when the registry starts.
void blt_install_math_hooks();
// The bitwise operators' callbacks (the rows of engine/build's AND, OR,
// exclusive OR and NOT descriptors), handed over by blt_install_math_hooks.
class dfm_CallFrame;
int fcn_bit_and(dfm_CallFrame *frame);
int fcn_bit_or(dfm_CallFrame *frame);
int fcn_bit_xor(dfm_CallFrame *frame);
int fcn_bit_not(dfm_CallFrame *frame);
// The factory of greater and lesser (ids 78 and 104).
class dfe_Factory;
dfe_Factory *blt_factory_greater_lesser();
