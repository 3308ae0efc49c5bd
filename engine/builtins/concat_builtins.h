// Concatenation: the callback of the string built-in and of the
// concatenation operator (fcn_string, NULL acting as an empty string), and
// the operator's result class. The factories (dfe_FactoryConcat,
// dfe_FactoryConcatOp) with their row folds, build-time evaluation and
// balanced call trees are not built.
#pragma once

class dfm_CallFrame;

// Both NULL: NULL; one NULL: the other; both empty: a new empty string;
// one empty: the other; else a rope of the two (no bytes copied).
int fcn_string(dfm_CallFrame *frame);
// The class a concatenation of the two storage classes gives: string when
// both promote to string, else nstring when both promote to nstring, else
// binary when both promote to binary, else string.
int concat_result_class(int left_class, int right_class);
