// Optimizer predicates for predicate nodes and AND/OR flattening (see
// dfe_dfp.h).
#include "engine/build/dfe_dfp.h"

#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_row.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/search/dfp_object.h"
#include "utils/containers/a_bit_vector.h"
#include "utils/messages/err_assertion.h"

// Gives predicate nodes their optimizer predicates, and joins or flattens lists of them. The
// builders mostly share one path: dfe_ExprBuilder makes the node, dfe_dfp_for_tree folds it and
// walks its predicate children, and make_of_kind creates the object through the create hook and
// attaches it to the node as an extra. Node and object lead to each other, and a node that already
// has an object keeps it when the walk comes by again. The hook starts out null and has to be
// installed before the first object is made.
dfe_DfpHooks dfe_dfpHooks = {nullptr};

namespace {

dfp_Object *dfp_of(const dfe_Base *node) {
    return node != nullptr ? static_cast<dfp_Object *>(node->FindExtra(DFE_EXTRA_OPTIMIZER_PREDICATE)) : nullptr;
}

// The row starts empty and only has room reserved, because the callers append to it.
a_dfe_row *new_row(dfe_ExprBuilder *builder, uint32_t capacity) {
    a_dfe_row *row = a_dfe_row::create(builder->Heap(), 0);
    if (capacity > 0) row->set_capacity(capacity);
    return row;
}

dfp_Object *and_of(dfe_ExprBuilder *builder, a_dfe_row *row) { return dfe_dfp_for_tree(builder, builder->BuildAnd(row)); }

uint32_t list_length(const pa_List *list) {
    uint32_t n = 0;
    for (; list != nullptr; list = list->next) n++;
    return n;
}

}  // namespace

// The order counts, since the first entry whose IsA test succeeds decides. An entry of -1 leaves
// the choice to the opcode: 92 gives DFP_KIND_IS_FALSE, and an opcode outside 91 to 93 gives
// DFP_KIND_PLAIN. A node that matches no entry is plain too.
int dfe_dfp_kind_for(dfe_Base *node) {
    static const struct {
        int nodeKind, dfpKind;
    } order[] = {
        {DFE_KIND_PredCmp, DFP_KIND_COMPARES},       {DFE_KIND_PredBetween, DFP_KIND_BETWEEN},
        {DFE_KIND_PredIsNull, DFP_KIND_IS_NULL},     {DFE_KIND_PredInList, DFP_KIND_IN},
        {DFE_KIND_PredLikePrefix, DFP_KIND_LIKE_PREFIX}, {DFE_KIND_PredExists, DFP_KIND_EXISTS},
        {DFE_KIND_PredAny, DFP_KIND_ANY},            {DFE_KIND_PredAll, DFP_KIND_ALL},
        {DFE_KIND_PredNot, DFP_KIND_NOT},            {DFE_KIND_PredIsTruth, -1},
        {DFE_KIND_PredAnd, DFP_KIND_AND},            {DFE_KIND_PredOr, DFP_KIND_OR},
        {DFE_KIND_PredLike, DFP_KIND_LIKE},          {DFE_KIND_PredConst, DFP_KIND_TRUTH},
    };
    for (const auto &o : order) {
        if (!node->IsA(o.nodeKind)) continue;
        if (o.dfpKind >= 0) return o.dfpKind;
        switch (node->GetOpcode()) {
        case 91: return DFP_KIND_IS_TRUE;
        case 92: return DFP_KIND_IS_FALSE;
        case 93: return DFP_KIND_IS_UNKNOWN;
        default: return DFP_KIND_PLAIN;
        }
    }
    return DFP_KIND_PLAIN;
}

namespace {

// The node's optimizer predicate of the class code: the existing one, else
// a new one attached.
dfp_Object *make_of_kind(dfe_ExprBuilder *builder, dfe_Base *node, int kind) {
    // An existing object is returned whatever its kind; the kind argument counts only for a new
    // one.
    if (dfp_Object *existing = dfp_of(node)) return existing;
    if (dfe_dfpHooks.create == nullptr) {
        if (!err_pending())
            err_assertion_request(DFE_ERR_NO_OPTIMIZER_PREDICATES, "No optimizer predicate for %s", node->ClassName());
        return nullptr;
    }
    dfp_Object *p = dfe_dfpHooks.create(kind, builder, node);
    if (p == nullptr) return nullptr;
    // The link to the node is set before the manager or the node receives the object, so neither
    // gets one without its expression.
    p->expression = node;
    if (kind == DFP_KIND_NOT) builder->Manager()->NoteNotPredicate(p);
    node->AddExtra(p);
    return p;
}

}  // namespace

dfp_Object *dfe_make_dfp(dfe_ExprBuilder *builder, dfe_Base *node) {
    if (dfp_Object *existing = dfp_of(node)) return existing;
    return make_of_kind(builder, node, dfe_dfp_kind_for(node));
}

// The kind is passed directly because the table in dfe_dfp_kind_for has no entry for
// DFE_KIND_PredBloomFilter. A build that fails or gives another kind of node answers null.
dfp_Object *dfe_make_bloom_filter_dfp(dfe_ExprBuilder *builder, dfo_Base *filterOperator, a_dfe_row *keyRow) {
    dfe_Base *node = builder->BuildBloomFilter(filterOperator, keyRow);
    if (node == nullptr || err_pending() || !node->IsA(DFE_KIND_PredBloomFilter)) return nullptr;
    return make_of_kind(builder, node, DFP_KIND_BLOOM_FILTER);
}

// Folding comes first, so objects go onto the folded tree, which need not be the node passed in.
// The loop follows the first child and recurses for the others, so a long left-hand chain does not
// deepen the stack. For ((a AND b) AND c) it handles the outer AND, recurses into c, moves to the
// inner AND, recurses into b and ends at a.
dfp_Object *dfe_dfp_for_tree(dfe_ExprBuilder *builder, dfe_Base *node) {
    if (node == nullptr) return nullptr;
    dfe_Base *root = builder->FoldConstant(node);
    dfe_Base *n = root;
    while (n != nullptr && n->IsA(DFE_KIND_Pred)) {
        if (dfe_make_dfp(builder, n) == nullptr) return nullptr;
        const uint32_t count = n->ChildCount();
        if (count == 0) break;
        for (uint32_t i = 1; i < count; i++) {
            if (!dfe_stack_ok()) return nullptr;
            dfe_dfp_for_tree(builder, n->Child(i));
        }
        n = n->Child(0);
    }
    // By now n has moved down the tree, so the answer is read from root. A tree that folds to
    // something other than a predicate yields null.
    return root != nullptr && root->IsA(DFE_KIND_Pred) ? dfp_of(root) : nullptr;
}

dfp_Object *dfe_dfp_truth(dfe_ExprBuilder *builder, int truth) {
    return dfe_dfp_for_tree(builder, builder->BuildPredConst(truth));
}

// For the negated form the plain test gets its object first and BuildNot is then applied to the
// same node; the second walk keeps objects already attached.
dfp_Object *dfe_BuildContext::BuildIsNullPredicate(dfe_ExprBuilder *builder, dfe_Base *expression, bool negate) {
    dfe_Base *test = builder->BuildIsNull(expression, nullptr);
    dfp_Object *p = dfe_dfp_for_tree(builder, test);
    if (!negate) return p;
    return dfe_dfp_for_tree(builder, builder->BuildNot(test));
}

// Null stands for no condition: the other argument comes back unchanged, and two nulls give null.
dfp_Object *dfe_dfp_and2(dfe_ExprBuilder *builder, dfp_Object *a, dfp_Object *b) {
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    a_dfe_row *row = new_row(builder, 2);
    row->append_ptr(a->expression);
    row->append_ptr(b->expression);
    return and_of(builder, row);
}

// An AND is built only when there are at least two expressions to join. One predicate without an
// extra is returned as it is, while three predicates and an extra make one row of four, the extra
// last.
dfp_Object *dfe_dfp_conjoin(dfe_ExprBuilder *builder, const a_ptr_vector *predicates, dfp_Object *extra) {
    const uint32_t n = predicates != nullptr ? predicates->get_count() : 0;
    if (n == 0) return extra;
    if (n == 1 && extra == nullptr) return static_cast<dfp_Object *>(predicates->get(0));
    a_dfe_row *row = new_row(builder, n + 1);
    for (uint32_t i = 0; i < n; i++) row->append_ptr(static_cast<dfp_Object *>(predicates->get(i))->expression);
    if (extra != nullptr) row->append_ptr(extra->expression);
    return and_of(builder, row);
}

namespace {

// The subset's members in position order.
void members_of(const volcano_vector_subset *subset, std::vector<dfp_Object *> &out) {
    if (subset == nullptr || subset->set == nullptr) return;
    const uint32_t n = subset->set->get_count();
    // Positions refer to the whole set: if it has four entries and 0 and 2 are selected, those two
    // are appended in that order.
    for (uint32_t i = 0; i < n; i++)
        if (subset->has(i)) out.push_back(static_cast<dfp_Object *>(subset->set->get(i)));
}

}  // namespace

dfp_Object *dfe_BuildContext::ConjoinPredicates(dfe_ExprBuilder *builder, const volcano_vector_subset *subset,
                                                dfp_Object *extra) {
    std::vector<dfp_Object *> members;
    members_of(subset, members);
    if (members.empty()) return extra;
    if (members.size() == 1 && extra == nullptr) return members[0];
    a_dfe_row *row = new_row(builder, uint32_t(members.size()) + 1);
    for (dfp_Object *m : members) row->append_ptr(m->expression);
    if (extra != nullptr) row->append_ptr(extra->expression);
    return and_of(builder, row);
}

dfp_Object *dfe_dfp_and_row(dfe_ExprBuilder *builder, a_dfe_row *row) { return and_of(builder, row); }

// This and the next builders fold the node before its object is made, so a caller must not assume
// the kind of the result and has to allow for null.
dfp_Object *dfe_dfp_between(dfe_ExprBuilder *builder, dfe_Base *tested, dfe_Base *low, dfe_Base *high,
                            bool lowExclusive, bool highExclusive) {
    return dfe_dfp_for_tree(builder, builder->BuildBetween(tested, low, high, lowExclusive, highExclusive));
}

dfp_Object *dfe_dfp_like_prefix(dfe_ExprBuilder *builder, dfe_Base *column, dfe_Base *pattern,
                                dfe_Base *likePattern) {
    return dfe_dfp_for_tree(builder, builder->BuildLikePrefix(column, pattern, likePattern));
}

dfp_Object *dfe_dfp_quantified(dfe_ExprBuilder *builder, bool isAny, dfe_Base *left, uint8_t comparison,
                               dfe_Base *subqueryColumn, qog_Quantifier *quantifier, a_dfe_row *correlations) {
    return dfe_dfp_for_tree(builder,
                            builder->BuildAnyAll(isAny, left, comparison, subqueryColumn, quantifier, correlations));
}

dfp_Object *dfe_dfp_exists(dfe_ExprBuilder *builder, qog_Quantifier *quantifier, a_dfe_row *correlations) {
    return dfe_dfp_for_tree(builder, builder->BuildExists(quantifier, correlations));
}

dfp_Object *dfe_dfp_assert(dfe_ExprBuilder *builder, dfe_Base *operand, int32_t violation) {
    return dfe_dfp_for_tree(builder, builder->BuildPredAssert(operand, violation));
}

dfp_Object *dfe_dfp_compare(dfe_ExprBuilder *builder, dfe_Base *left, dfe_Base *right, uint8_t op) {
    return dfe_dfp_for_tree(builder, builder->BuildCompare(left, right, op));
}

dfp_Object *dfe_dfp_from_parse(dfe_ExprBuilder *builder, const pa_Node *parse) {
    dfe_Base *node = builder->BuildExpr(parse);
    if (node == nullptr || !node->IsPredicate()) {
        if (!err_pending()) err_assertion_request(DFE_ERR_UNEXPECTED_PREDICATE, "Unexpected predicate type");
        // The constant stands in for an unusable parse result, so the code below still has a
        // predicate to work on while the error stays pending.
        node = builder->BuildPredConst(1);
    }
    dfp_Object *p = dfe_dfp_for_tree(builder, node);
    if (p != nullptr) p->parseNode = parse;
    return p;
}

// Capacity is raised once for old and new elements: 2 present and 3 listed reserve 5. The object's
// expression is appended, not the parse result, because folding may have put another node in its
// place. Items without an object are left out.
a_dfe_row *dfe_dfp_from_parse_list(dfe_ExprBuilder *builder, const pa_List *list, a_dfe_row *vector) {
    if (vector == nullptr) vector = new_row(builder, 0);
    vector->set_capacity(vector->get_count() + list_length(list));
    for (; list != nullptr; list = list->next) {
        dfp_Object *p = dfe_dfp_from_parse(builder, static_cast<const pa_Node *>(list->item));
        if (p != nullptr) vector->append_ptr(p->expression);
    }
    return vector;
}

dfp_Object *dfe_dfp_from_parse_conjunction(dfe_ExprBuilder *builder, const pa_List *list) {
    if (list == nullptr) return nullptr;
    if (list->next == nullptr) return dfe_dfp_from_parse(builder, static_cast<const pa_Node *>(list->item));
    return and_of(builder, dfe_dfp_from_parse_list(builder, list, nullptr));
}

// Each expression's tree is processed, but only the last one's object is returned; an empty list
// gives null.
dfp_Object *dfe_dfp_for_each(dfe_ExprBuilder *builder, const a_ptr_vector *expressions) {
    dfp_Object *last = nullptr;
    const uint32_t n = expressions != nullptr ? expressions->get_count() : 0;
    for (uint32_t i = 0; i < n; i++) last = dfe_dfp_for_tree(builder, static_cast<dfe_Base *>(expressions->get(i)));
    return last;
}

// Looks objects up and creates none. Positions are kept: entry i of out belongs to expression i
// and is null when that node has no object.
void dfe_dfps_of(const a_ptr_vector *expressions, a_ptr_vector *out) {
    const uint32_t n = expressions != nullptr ? expressions->get_count() : 0;
    out->set_count(n);
    for (uint32_t i = 0; i < n; i++) out->vec_set_at(i, dfp_of(static_cast<dfe_Base *>(expressions->get(i))));
}

// ---- flattening ----

int V_FlattenAndCount::VisitBase(dfe_Base *) {
    // The count sizes the row, so this visitor and V_FlattentAndAppend have to run over the same
    // trees.
    count++;
    return 0;
}
int V_FlattentAndAppend::VisitBase(dfe_Base *node) {
    operands->append_ptr(node);
    return 0;
}
int V_FlattenOrCount::VisitBase(dfe_Base *) {
    count++;
    return 0;
}
int V_FlattentOrAppend::VisitBase(dfe_Base *node) {
    operands->append_ptr(node);
    return 0;
}

// Two passes run in the same order, the first to size the row and the second to fill it. Elements
// must not be null, since their expression is read directly.
a_dfe_row *dfe_flatten_and(dfe_ExprBuilder *builder, const a_ptr_vector *predicates) {
    const uint32_t n = predicates != nullptr ? predicates->get_count() : 0;
    V_FlattenAndCount counter;
    for (uint32_t i = 0; i < n; i++) dfe_visit_preorder(&counter, static_cast<dfp_Object *>(predicates->get(i))->expression);
    a_dfe_row *out = new_row(builder, uint32_t(counter.count));
    V_FlattentAndAppend append(out);
    for (uint32_t i = 0; i < n; i++) dfe_visit_preorder(&append, static_cast<dfp_Object *>(predicates->get(i))->expression);
    return out;
}

// Subset members come first, then the predicates, gathered into one list so that both passes see
// the same sequence. A predicate present in both is visited twice in each pass.
a_dfe_row *dfe_flatten_and_subset(dfe_ExprBuilder *builder, const volcano_vector_subset *subset,
                                  const a_ptr_vector *predicates) {
    std::vector<dfp_Object *> sources;
    members_of(subset, sources);
    const uint32_t n = predicates != nullptr ? predicates->get_count() : 0;
    for (uint32_t i = 0; i < n; i++) sources.push_back(static_cast<dfp_Object *>(predicates->get(i)));
    V_FlattenAndCount counter;
    for (dfp_Object *p : sources) dfe_visit_preorder(&counter, p->expression);
    a_dfe_row *out = new_row(builder, uint32_t(counter.count));
    V_FlattentAndAppend append(out);
    for (dfp_Object *p : sources) dfe_visit_preorder(&append, p->expression);
    return out;
}

// Works in two passes like dfe_flatten_and, with the OR visitors and a single starting node in
// place of a list.
a_dfe_row *dfe_flatten_or(dfe_ExprBuilder *builder, dfe_Base *node) {
    V_FlattenOrCount counter;
    dfe_visit_preorder(&counter, node);
    a_dfe_row *out = new_row(builder, uint32_t(counter.count));
    V_FlattentOrAppend append(out);
    dfe_visit_preorder(&append, node);
    return out;
}
