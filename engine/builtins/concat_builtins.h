// Concatenation: the callback of the string built-in and of the
// concatenation operator (fcn_string, NULL acting as an empty string), the
// operator's result class, the balanced tree a call of many arguments
// becomes, and the factories (concat_factories.cpp): dfe_FactoryConcat for
// string(x1, ..., xn), dfe_FactoryConcatOp for || (registered for its
// parse-node type at registry start), both building the same tree.
#pragma once

#include <vector>

class dfm_CallFrame;
class dfe_ExprBuilder;
class dfe_Factory;
class a_dfe_meta;
struct a_value;

// Both NULL: NULL; one NULL: the other; both empty: a new empty string;
// one empty: the other; else a rope of the two (no bytes copied).
int fcn_string(dfm_CallFrame *frame);
// The class a concatenation of the two storage classes gives: string when
// both promote to string, else nstring when both promote to nstring, else
// binary when both promote to binary, else string.
int concat_result_class(int left_class, int right_class);

// Joins the items into one balanced tree of two-item joins, in order, by
// make(context, left, right): each round pairs (x1, x2), (x3, x4), ... into
// the front of the list, an odd last item following the pairs, until one
// is left; so n items give a tree of depth ceil(log2 n), never a chain.
// One item x gives make(x, none); no item gives none. The list is used up.
typedef void *(*concat_pair_maker)(void *context, void *left, void *right);
void *concat_build_tree(std::vector<void *> &items, concat_pair_maker make, void *context);

// The factory of string (its descriptor names it) and the registration of
// the operator's factory for the concatenation parse node.
dfe_Factory *blt_factory_concat();
void blt_register_concat_operator();
// The values joined in order as string(values...) joins them: the row of
// the pairwise fold, each value brought to the row's result class, NULLs
// as empty (all NULL: NULL); false when no row or a conversion fails.
bool concat_evaluate_values(dfe_ExprBuilder *builder, const a_dfe_meta *meta, std::vector<a_value> &values,
                            a_value &value);
