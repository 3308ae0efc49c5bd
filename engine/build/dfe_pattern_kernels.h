// The pattern kernels: the compile steps behind operation codes 97 (a LIKE
// pattern with its escape) and 98 (a PATINDEX pattern, searched for, no
// escape), and the match of a string against a compiled pattern (96). The
// builder folds a constant pattern with them while building; the compiled
// pattern is the byte-code machine's: byte 0 the simple-match flag (set when
// the pattern needs no program: a single-byte collation compares it as it
// stands), then the program of the LIKE compiler of utils/etc.
//
// The compile kernels' auxiliary word: the room of the compiled pattern in
// its low 16 bits (the node's pattern size; at most 255 bytes are used), and
// DFE_PATTERN_ESCAPE_GIVEN when the escape is argument 1. No escape is no
// escape at all: a pattern or an escape holding byte 0 means that byte.
//
// Errors: an escape that is not exactly one byte raises 492 with the
// escape's text; an escape that is followed by nothing or by anything but
// '%', '_', '[' or itself raises 491; a pattern whose program does not fit,
// or that ends inside a bracket set, raises 515. The compile then gives no
// value.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/build/dfe_eval_kernels.h"

class UTCollationImplementationBase;
struct a_value;

enum : uint32_t { DFE_PATTERN_ESCAPE_GIVEN = 1u << 16 };
enum : int { DFE_PATTERN_SEARCH_CODE = 98, DFE_PATTERN_LIKE_CODE = 97 };

// Compiles the pattern value (escape none: no escape; search: the PATINDEX
// form) into out, room bytes (at most kLikeProgramMax are used): *length
// the compiled pattern's length. False with the error pending.
bool dfe_compile_pattern(const UTCollationImplementationBase *collation, const a_value &pattern,
                         const a_value *escape, bool search, uint8_t *out, size_t room, size_t *length);

// Whether the string matches: 1 yes, 0 no, -2 an error is pending. As the
// machine's LIKE: a string shorter than 255 bytes under a single-byte
// collation whose compiled pattern is flagged simple is compared with the
// pattern text; any other goes through the program. Neither value is NULL.
int dfe_match_compiled(const UTCollationImplementationBase *collation, const a_value &string, const a_value &pattern,
                       const uint8_t *compiled, size_t length);

// The kernel of code 96: argument 0 the pattern, 1 its compiled form, 2
// the string; the truth register takes the match (unknown when one is
// NULL). Fails with the error pending when the match raised one.
dfe_kernel_words dfe_kernel_like_match(const a_value *args, dfe_eval_context *ctx, uint32_t aux,
                                       const void *collation);
// The kernels of codes 97 and 98: argument 0 the pattern, argument 1 the
// escape when the auxiliary word says so; the compiled pattern as a string
// in the context's value heap.
dfe_kernel_words dfe_kernel_like_compile(const a_value *args, dfe_eval_context *ctx, uint32_t aux,
                                         const void *collation);
dfe_kernel_words dfe_kernel_search_compile(const a_value *args, dfe_eval_context *ctx, uint32_t aux,
                                           const void *collation);
