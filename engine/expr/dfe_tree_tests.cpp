// Tree-wide properties of expressions (see dfe_tree_tests.h).
#include "engine/expr/dfe_tree_tests.h"

#include "engine/catalog/column_def.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_structural.h"
#include "engine/optimizer/qog_block.h"
#include "engine/search/qog_quantifier.h"

// ---- constancy during an iteration ----

int V_ConstantDuringIteration::VisitBase(dfe_Base *) { return 1; }

// Returning 1 lets the walk go on into the arguments, so other calls are as constant as what they
// are given.
int V_ConstantDuringIteration::VisitBuiltin(dfe_Base *node) {
    if (!node->IsBuiltin(DFE_BUILTIN_NULLABLE_CONSTANT)) return 1;
    result = 0;
    return 0;
}

int V_ConstantDuringIteration::VisitAggregate(dfe_Base *) {
    result = 0;
    return 0;
}

int V_ConstantDuringIteration::VisitQuantifier(dfe_Base *) {
    result = 0;
    return 0;
}

int V_ConstantDuringIteration::VisitPlaceHolder(dfe_Base *) {
    result = 0;
    return 0;
}

int V_ConstantDuringIteration::VisitSubselect(dfe_Base *) { return 1; }  // its correlations decide

// The result is left alone here. With constant outer references the 0 keeps the walk from going on
// into the referenced expression, whose columns would otherwise make the tree variable.
int V_ConstantDuringIteration::VisitOuterReference(dfe_Base *) { return outerRefsAreVariable != 0; }

namespace {

// Runs the constancy walk; false when the stack guard refused some of it.
bool constancy_walk(dfe_Base *node, int outer_refs_are_variable, bool *constant) {
    // The guard only counts its refusals, so the count is compared before and after the walk. If
    // it moved, some nodes were not visited and a result of 1 proves nothing.
    const uint32_t refusals = dfe_stack_refusals();
    V_ConstantDuringIteration v(outer_refs_are_variable);
    dfe_visit_preorder(&v, node);
    *constant = v.result != 0;
    return dfe_stack_refusals() == refusals;
}

}  // namespace

bool dfe_is_constant_during_iteration(dfe_Base *node, int outer_refs_are_variable) {
    bool constant = false;
    // The walk must stand on the left, since it fills in the variable that the right side reads.
    return constancy_walk(node, outer_refs_are_variable, &constant) && constant;
}

void dfe_update_constant_flags(dfe_Base *node) {
    bool constant = false;
    // The known bit stays as it was, so a node whose constancy is still unknown is tried again at
    // the next question.
    if (!constancy_walk(node, 0, &constant)) return;  // nothing kept from a refused walk
    // The old answer is cleared before the new one goes in. The known bit is set for a negative
    // answer too, so a variable node is not walked again each time.
    node->stateFlags = uint8_t((node->stateFlags & ~DFE_STATE_CONSTANT_IN_ITERATION) |
                               (constant ? DFE_STATE_CONSTANT_IN_ITERATION : 0) | DFE_STATE_CONSTANCY_KNOWN);
}

bool dfe_varies_within_iteration(dfe_Base *node) {
    // Constancy is computed at the first question and then read from the flags; a later change to
    // the tree does not reset them here.
    if (!(node->stateFlags & DFE_STATE_CONSTANCY_KNOWN)) dfe_update_constant_flags(node);
    if (!(node->stateFlags & DFE_STATE_CONSTANCY_KNOWN)) return true;  // refused: it may vary
    const uint32_t refusals = dfe_stack_refusals();
    // The constancy walk does not test for non-determinism, so it is searched for at each call. A
    // constant node holding a non-deterministic call therefore still varies.
    const bool nondeterministic = dfe_has_nondeterministic(node);
    // Answers false only when the node is constant, no non-deterministic node was found and the
    // search was not cut short. A refused search also reports nothing found, hence the second look
    // at the counter.
    return !((node->stateFlags & DFE_STATE_CONSTANT_IN_ITERATION) && !nondeterministic) ||
           dfe_stack_refusals() != refusals;
}

// ---- parallel safety ----

int V_CanBeParallel::VisitBase(dfe_Base *node) {
    // A node that evaluates all its children has no branch that may be skipped, so only its
    // descendants can still refuse.
    if (node->EvaluatesAllChildren()) return 1;
    // A short-circuit node: a branch computed once per iteration and cached
    // would be shared between the parallel branches.
    for (uint32_t i = 0; i < node->ChildCount(); i++) {
        dfe_Base *c = node->Child(i);
        if (c == nullptr) continue;
        // The test below reads the constancy bit, which means something only once it is known.
        // This writes to the child's flags, so the visitor is not read-only.
        if (!(c->stateFlags & DFE_STATE_CONSTANCY_KNOWN)) dfe_update_constant_flags(c);
        // All three conditions are needed: a child that varies, one that already has its value, or
        // one that does not cache leaves the result alone.
        if ((c->stateFlags & DFE_STATE_CONSTANT_IN_ITERATION) && !c->HasCurrentValue() && c->CachesPerIteration()) {
            result = 0;
            return 0;
        }
    }
    return 1;
}

namespace {

// Records the refusal and returns the 0 that the visitor methods hand back to the walk.
int refuse(int *result) {
    *result = 0;
    return 0;
}

}  // namespace

int V_CanBeParallel::VisitUserFunction(dfe_Base *) { return refuse(&result); }
int V_CanBeParallel::VisitAggregate(dfe_Base *) { return refuse(&result); }
int V_CanBeParallel::VisitSubselect(dfe_Base *) { return refuse(&result); }
int V_CanBeParallel::VisitOuterReference(dfe_Base *) { return refuse(&result); }
int V_CanBeParallel::VisitPredSubquery(dfe_Base *) { return refuse(&result); }
// An unflagged COUNT returns 1, so the walk goes on into its argument, which can still refuse. SUM
// and MIN or MAX below follow the same rule.
int V_CanBeParallel::VisitCount(dfe_Base *node) { return node->IsAggregateFlagged() ? refuse(&result) : 1; }
int V_CanBeParallel::VisitSum(dfe_Base *node) { return node->IsAggregateFlagged() ? refuse(&result) : 1; }
int V_CanBeParallel::VisitMinMax(dfe_Base *node) { return node->IsAggregateFlagged() ? refuse(&result) : 1; }

// ---- replaced outer references ----

int V_HasReplacedOuterRefs::VisitOuterReference(dfe_Base *node) {
    if (node->stateFlags & DFE_STATE_REPLACED) {
        result = 1;
        return 0;
    }
    // An outer reference that was not replaced is looked into only when the caller has set
    // walkOuterRefs; by default it is passed over.
    return walkOuterRefs != 0;
}

// ---- searches ----

namespace {

bool shared(dfe_Base *n) { return (n->stateFlags & DFE_STATE_SHARED) != 0; }
bool nondeterministic(dfe_Base *n) { return n->IsNonDeterministic(); }
bool long_value(dfe_Base *n) { return dtype_is_long(n->domain.domain()); }
bool number_or_nondeterministic(dfe_Base *n) { return n->IsNumber() || n->IsNonDeterministic(); }
bool outer_reference(dfe_Base *n) { return n->IsOuterReference(); }
bool computed_aggregate(dfe_Base *n) { return n->HasComputedCopy(); }
bool predicate(dfe_Base *n) { return n->IsPredicate(); }
bool replaced(dfe_Base *n) { return (n->stateFlags & DFE_STATE_REPLACED) != 0; }

bool refers_to(dfe_Base *n, void *user) {
    const auto *q = static_cast<const qog_Quantifier *>(user);
    if (n->IsQuantifierRef() && n->GetQuantifier() == q) return true;
    // A node may stand for a quantifier reference without being one, so its representative is
    // tested too. Only one step is followed, and a node representing itself was already tested
    // above.
    dfe_Base *r = n->GetOptimizerExtra()->representative;
    return r != nullptr && r != n && r->IsQuantifierRef() && r->GetQuantifier() == q;
}

bool has_quantifier_extra(dfe_Base *n, void *user) { return n->GetQuantifierExtra() == user; }

bool execution_dependent(dfe_Base *n) {
    if (n->IsNumber() || n->IsA(DFE_KIND_Identity)) return true;
    // A host variable that already has a value no longer depends on the execution and does not
    // match.
    if (n->IsA(DFE_KIND_HostVariable) && !n->HasCurrentValue()) return true;
    return n->IsBuiltin(241) || n->IsBuiltin(242);
}

bool aggregate_ref(dfe_Base *n) {
    if (n->IsAggregate()) return true;
    if (!n->IsQuantifierRef()) return false;
    const qog_Object *table = n->GetQuantifierTable();
    const qog_ColumnEntry *info = n->GetQuantifierInfo();
    if (table == nullptr || table->ObjectType() != QOG_TYPE_DERIVED_TABLE || info == nullptr) return false;
    // Looks through a derived table's column to the expression that defines it. Only the top node
    // is tested: a column defined as SUM(x) matches, one defined as SUM(x) + 1 does not.
    const dfe_Base *e = info->DefiningExpression();
    return e != nullptr && e->IsAggregate();
}

bool aggregate_under_call(dfe_Base *n) {
    static const int kinds[] = {DFE_KIND_BuiltinArgHandler, DFE_KIND_PredIsNull,     DFE_KIND_PredIsTruth,
                                DFE_KIND_UserFunction,      DFE_KIND_Conditional,    DFE_KIND_PredSubquery,
                                DFE_KIND_Subselect,         DFE_KIND_BuiltinFunction};
    for (int k : kinds)
        if (n->IsA(k)) return dfe_has_aggregate_ref(n);
    return false;
}

bool reads_table(dfe_Base *n, void *user) {
    // A node that reads no field has no column and cannot match.
    const a_column_def *c = n->IsFieldRead() ? n->GetColumn() : nullptr;
    return c != nullptr && c->table == user;
}

// A node that keeps the tree from folding: one with a current value that is
// not a constant, or one without that has no children or does not fold.
bool not_foldable(dfe_Base *n) {
    if (n->HasCurrentValue()) return !n->IsConstant();
    return n->ChildCount() == 0 || n->FoldLevel(4) != 3;
}

// The determinism test skips nodes that carry the skip mark.
bool nondeterministic_unmarked(dfe_Base *n) { return !(n->flags3 & DFE_FLAG3_SKIP) && n->IsNonDeterministic(); }

}  // namespace

// A false answer from these searches can also mean that the stack guard cut them short. A caller
// that relies on finding nothing must compare dfe_stack_refusals around the call, as
// dfe_varies_within_iteration does.
bool dfe_has_shared_subexpression(dfe_Base *tree) { return dfe_find_node(tree, shared, true); }
bool dfe_has_nondeterministic(dfe_Base *tree) { return dfe_find_node(tree, nondeterministic, true); }
bool dfe_has_long_value(dfe_Base *tree) { return dfe_find_node(tree, long_value, true); }

bool dfe_references_quantifier(dfe_Base *tree, const qog_Quantifier *quantifier) {
    // The cast only fits the untyped argument of the search; refers_to turns it back into a
    // pointer to const.
    return dfe_find_node_with(tree, refers_to, const_cast<qog_Quantifier *>(quantifier), true);
}

bool dfe_references_quantifier_extra(dfe_Base *tree, const volcano_Object *object) {
    return dfe_find_node_with(tree, has_quantifier_extra, const_cast<volcano_Object *>(object), true);
}

bool dfe_has_number_or_nondeterministic(dfe_Base *tree) {
    return dfe_find_node(tree, number_or_nondeterministic, true);
}
bool dfe_has_execution_dependent(dfe_Base *tree) { return dfe_find_node(tree, execution_dependent, true); }
bool dfe_has_aggregate_ref(dfe_Base *tree) { return dfe_find_node(tree, aggregate_ref, true); }
bool dfe_has_aggregate_under_call(dfe_Base *tree) { return dfe_find_node(tree, aggregate_under_call, true); }
bool dfe_has_outer_reference(dfe_Base *tree) { return dfe_find_node(tree, outer_reference, true); }
bool dfe_has_computed_aggregate(dfe_Base *tree) { return dfe_find_node(tree, computed_aggregate, true); }
bool dfe_has_predicate(dfe_Base *tree) { return dfe_find_node(tree, predicate, true); }
bool dfe_has_replaced_node(dfe_Base *tree) { return dfe_find_node(tree, replaced, false); }

bool dfe_reads_table(dfe_Base *tree, const TableDef *table) {
    return dfe_find_node_with(tree, reads_table, const_cast<TableDef *>(table), true);
}

// The two tests that answer "no node fails": a refused search found no
// failing node because it did not look, so they answer false then.
bool dfe_is_foldable_tree(dfe_Base *tree) {
    const uint32_t refusals = dfe_stack_refusals();
    // The search must come first in this expression, because the counter has to be read after it
    // has run.
    return !dfe_find_node(tree, not_foldable, true) && dfe_stack_refusals() == refusals;
}

bool dfe_is_deterministic(dfe_Base *tree) {
    // The mark works differently at the root: a marked root is reported as not deterministic at
    // once, while a marked node further down is passed over by the search.
    if (tree->flags3 & DFE_FLAG3_SKIP) return false;
    const uint32_t refusals = dfe_stack_refusals();
    return !dfe_find_node(tree, nondeterministic_unmarked, true) && dfe_stack_refusals() == refusals;
}

// ---- string marks and names ----

void dfe_mark_string_expression(dfe_Base *node) {
    // A quantifier of string type never keeps the mark, so a string node directly above it loses
    // the mark as well.
    if (node->domain.representation() != DTYPE_STRING || node->IsA(DFE_KIND_Quantifier)) {
        node->stateFlags &= uint8_t(~DFE_STATE_STRING_EXPRESSION);
        return;
    }
    node->stateFlags |= DFE_STATE_STRING_EXPRESSION;
    // Only the direct children's marks are read, so they must be up to date first. Children of
    // other types do not matter: a marked string and an integer leave the node marked, and a
    // string node without children keeps its mark.
    for (uint32_t i = 0; i < node->ChildCount(); i++) {
        const dfe_Base *c = node->Child(i);
        if (c != nullptr && c->domain.representation() == DTYPE_STRING &&
            !(c->stateFlags & DFE_STATE_STRING_EXPRESSION)) {
            node->stateFlags &= uint8_t(~DFE_STATE_STRING_EXPRESSION);
            return;
        }
    }
}

void dfe_set_use_for_name(dfe_Base *node, dfe_Base *expression) {
    // An existing entry is changed in place, so a node gets no second name from here.
    if (auto *e = static_cast<a_dfe_use_for_name *>(node->FindExtra(DFE_EXTRA_USE_FOR_NAME))) {
        e->expression = expression;
        return;
    }
    node->AddExtra(new (node, HEAP_TAG_DFE_USE_FOR_NAME) a_dfe_use_for_name(expression));
}

dfe_Base *dfe_resolve_use_for_name(dfe_Base *node) {
    // Names form chains; the bound keeps a cycle made by mistake from
    // hanging the request.
    for (int steps = 0; steps < 1 << 16; steps++) {
        auto *e = static_cast<a_dfe_use_for_name *>(node->FindExtra(DFE_EXTRA_USE_FOR_NAME));
        // The last node of the chain is the answer: if a names b and b names c, asking for a
        // returns c. A node without a name returns itself.
        if (e == nullptr || e->expression == nullptr) return node;
        node = e->expression;
    }
    // Reached after 65536 steps; the caller gets whichever node the walk had come to.
    return node;
}

void dfe_row_set_use_for_names(a_dfe_row *row, a_dfe_row *names) {
    // The shorter row sets the limit: three expressions and two names leave the third expression
    // as it was.
    const uint32_t n = row->get_count() < names->get_count() ? row->get_count() : names->get_count();
    for (uint32_t i = 0; i < n; i++) {
        dfe_Base *e = row->node(i), *name = names->node(i);
        // A missing name does not clear one set earlier.
        if (e != nullptr && name != nullptr) dfe_set_use_for_name(e, name);
    }
}
