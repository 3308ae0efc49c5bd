// Build-time evaluation of nodes: the driver that answers a node's value
// while building (constant folding, estimates for the optimizer) and the
// runners that hand argument values to the evaluation kernels.
//
// Result codes: 3 exact value, 2 a value usable only as an estimate (a host
// variable's current value, recorded as the node's estimate), 1 not
// evaluable now or already attempted (a node is evaluated at most once), 0
// failed with an error pending or the stack guard refused (244).
#pragma once

#include <stdint.h>

struct a_value;
struct a_dfe_domain;
class dfe_Base;
class dfe_Overload;
class dfe_Builder;
class dfv_Row;

enum : int { DFE_EVAL_FAILED = 0, DFE_EVAL_NOT_NOW = 1, DFE_EVAL_ESTIMATE = 2, DFE_EVAL_EXACT = 3 };

int dfe_evaluate_node(dfe_Base *node, dfe_Builder *builder, int flags, a_value &value);
// Every child into the argument row in order: the lowest child code (0
// when an error is pending). A child that is NULL sets *null_seen and, when
// stop_at_null, ends the loop with 3.
int dfe_evaluate_children(dfe_Base *node, dfe_Builder *builder, int flags, dfv_Row *arguments, bool *null_seen,
                          bool stop_at_null);
// Kernel `code` over the argument row into value, typed result_domain
// (numeric results take prec_scale); true when the kernel did not fail.
bool dfe_run_kernel(dfe_Builder *builder, uint32_t code, int result_domain, a_value &value, const dfv_Row *arguments,
                    uint32_t aux, const void *collation, uint16_t prec_scale);
// A truth kernel, seeded from argument 0 when asked; the bit result (NULL
// for unknown) into value; *failed when the kernel produced nothing.
void dfe_run_predicate_kernel(dfe_Builder *builder, uint32_t code, a_value &value, bool seed,
                              const dfv_Row *arguments, uint32_t aux, const void *collation, bool *failed);

// Built-in calls on values (dfe_builtin_eval.cpp). The row's callback runs
// through a built-in call frame of its own over the values, typed domain;
// only a row with a callback and operation 290 runs (else false). A NULL
// argument of a row not taking NULLs gives NULL without a call. False when
// the callback left an error pending; the value is then left alone. The
// frame's owner (none by default) is the node the call stands for, as the
// machine's frame has it (a cast's strictness is its own).
bool dfe_call_builtin_row(dfe_Builder *builder, a_value &value, const dfe_Overload *row, const dfv_Row *values,
                          const a_dfe_domain &domain, dfe_Base *owner = nullptr);
// The same for a node's own row, the node the frame's owner: a cast's
// callback reads its strictness from it (a value that does not convert is
// the conversion's error when the cast is strict, else NULL), as it does
// when the compiled cast runs.
bool dfe_call_node_row(dfe_Builder *builder, a_value &value, dfe_Base *node, const dfe_Overload *row,
                       const dfv_Row *values, const a_dfe_domain &domain);
// The row's result domain (length unspecified), the values coerced to the
// row's classes (none: no values), then the call.
bool dfe_evaluate_overload_row(dfe_Builder *builder, a_value &value, const dfe_Overload *row, dfv_Row *values);
// The descriptor of the id, its row for the values' classes, then as above.
bool dfe_evaluate_builtin_on_values(dfe_Builder *builder, a_value &value, int id, dfv_Row *values);
// The descriptor's first row with no values.
bool dfe_evaluate_builtin_no_args(dfe_Builder *builder, a_value &value, int id);
