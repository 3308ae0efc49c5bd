// The factories of comparisons (=, <>, >, >=, <, <=, and comparisons with
// ANY or ALL subqueries through the build manager), BETWEEN (two
// comparisons under AND), IN lists (a value set for the literal values that
// convert exactly to the tested type, comparisons for the rest, under OR)
// and IS NULL, with their build-time evaluation from the parse tree; and
// the builder's direct forms BuildComparison, BuildBetween, BuildIsNull and
// BuildInListNode.
#include <initializer_list>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/builtins/value_conversion.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_value_set.h"
#include "engine/expr/dtype.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "utils/containers/a_base_vector.h"
#include "engine/values/value.h"

// Turns comparison, BETWEEN, IN and IS NULL parse nodes into predicate nodes, or into a truth
// value when the operands' values can be had while building. Evaluation works on local values,
// since comparing may convert both in place, and returns false when it cannot decide; otherwise it
// stores 1, 0 or -1 for unknown. Building goes through the direct forms at the end, which fill a
// dfe_BuildArgs, initialise the node and, except for the IN list node, finish it. Both paths for
// IN rest on the same three-way comparison, whose results are 1 for greater, 2 for equal and 4 for
// less.
void dfe_cmp_factories_register();

namespace {

// Passing this test means word0 itself holds the number, so callers can compare it or relabel it
// without a conversion. A null is excluded because its word0 is no number to compare.
bool small_integer(const a_value &v) { return v.owner == VAL_OWNER_INLINE && !v.null && v.domain >= 1 && v.domain <= 5; }

// A value brought to the class: relabelled when it is of it already (or a
// small integer going to int), else converted; false when it does not
// convert.
bool to_class(dfe_ExprBuilder *builder, a_value &v, int c) {
    const int code = dtype_class(c).canonical_domain;
    // Relabelling changes only the domain byte and leaves the data as it stands, which is enough
    // when the class is already right.
    if (dtype_class_of(v.domain) == c || (c == 5 && small_integer(v))) {
        v.domain = uint8_t(code);
        return true;
    }
    if (val_convert_to_type(v, c, builder->Heap())) {
        v.domain = uint8_t(code);
        return true;
    }
    // A failed conversion is an answer here, not an error of the request. Left pending, it would
    // make the err_pending checks in the IN builder abandon the whole list instead of comparing
    // that element as a node.
    if (err_pending()) req_set_status(ERR_SUCCESS);
    return false;
}

// The three-way comparison of two values of any types (in their common
// class; both are converted in place); 0 when they do not convert.
int compare_across_types(dfe_ExprBuilder *builder, a_value &a, a_value &b) {
    // Small integers of different widths are compared directly as signed 32-bit numbers, so 3
    // against 7 gives 4 with no conversion. The results are single bits, so that a caller can test
    // them against a mask.
    if (small_integer(a) && small_integer(b)) {
        const int32_t x = int32_t(a.word0), y = int32_t(b.word0);
        return x > y ? 1 : x == y ? 2 : 4;
    }
    const int ca = dtype_class_of(a.domain), cb = dtype_class_of(b.domain);
    int c = ca;
    if (ca != cb) {
        c = dtype_common_class(ca, cb);
        // The first value may already be converted when the second one fails, so after a 0 neither
        // argument can be relied on to hold its old value. A caller that needs a value again must
        // pass a copy.
        if (!to_class(builder, a, c) || !to_class(builder, b, c)) return 0;
    }
    const int r = val_compare_by_class(a, b, c);
    // When the class comparison gives no result, the general comparison is tried before 0 is
    // reported.
    return r != 0 ? r : val_compare(a, b);
}

// Common base of the factories whose result is a truth value. It settles the result domain once,
// whatever the operands are.
class dfe_FactoryPredicate : public dfe_Factory {
public:
    explicit dfe_FactoryPredicate(int type) : dfe_Factory(type) {}
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *, a_dfe_domain &d) override {
        dfe_domain_init_with_options(&d, builder->Options(), 1, -1, 0, 0);
        return true;
    }

protected:
    // Protected, so code outside the hierarchy cannot delete a factory through this type; the
    // factories are function statics and are not heap objects.
    ~dfe_FactoryPredicate() = default;
};

class dfe_FactoryPredCmp final : public dfe_FactoryPredicate {
public:
    dfe_FactoryPredCmp(int type, dfe_cmp_op cmp) : dfe_FactoryPredicate(type), op(cmp) {}
    dfe_Base *Build(dfe_ExprBuilder *builder, const pa_Node *parse) override {
        const auto *b = static_cast<const pa_Binary *>(parse);
        // The right side of ANY or ALL is a subquery rather than an operand, so the build manager
        // must build the whole comparison. Without a manager there is no node.
        if (b->right != nullptr && (b->right->type == E_ANY || b->right->type == E_ALL)) {
            dfe_BuildManager *m = builder->Manager();
            if (m == nullptr) return nullptr;
            return b->right->type == E_ANY ? m->BuildAny(parse, b->right) : m->BuildAll(parse, b->right);
        }
        return dfe_Factory::Build(builder, parse);
    }
    dfe_Base *BuildNode(dfe_ExprBuilder *builder, const pa_Node *parse, dfe_Base *const *args) override {
        return builder->BuildComparison(args[0], args[1], op, parse);
    }
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override {
        const auto *b = static_cast<const pa_Binary *>(parse);
        const pa_Node *right = dfe_skip_parens(b->right);
        // A missing right side, ANY or ALL has no single value to compare, so the decision is left
        // to building.
        if (right == nullptr || right->type == E_ANY || right->type == E_ALL) return false;
        a_value l, r;
        val_init(l);
        val_init(r);
        bool ok = dfe_operand_value(builder, b->left, l) && dfe_operand_value(builder, right, r);
        if (ok) {
            // NULL is tested before any conversion, so a NULL operand gives unknown even when the
            // two types could not be compared.
            if (l.null || r.null) {
                dfe_set_truth_value(value, -1);
            } else {
                const int c = compare_across_types(builder, l, r);
                ok = c != 0;
                // op is a mask of the outcomes that make the comparison true. For 7 against 3 the
                // result is 1, so an op with bit 1 set yields true and one without it yields
                // false.
                if (ok) dfe_set_truth_value(value, (c & op) != 0 ? 1 : 0);
            }
        }
        val_release(l);
        val_release(r);
        return ok;
    }
    dfe_cmp_op op;
};

class dfe_FactoryPredBetween final : public dfe_FactoryPredicate {
public:
    dfe_FactoryPredBetween() : dfe_FactoryPredicate(E_BETWEEN) {}
    dfe_Base *BuildNode(dfe_ExprBuilder *builder, const pa_Node *parse, dfe_Base *const *args) override {
        // Both comparisons receive the same tested node, not a copy of it.
        dfe_Base *low = builder->BuildComparison(args[0], args[1], DFE_CMP_GE, parse);
        dfe_Base *high = builder->BuildComparison(args[0], args[2], DFE_CMP_LE, parse);
        a_dfe_row *row = a_dfe_row::create(builder->Heap(), 2);
        row->set_node(0, low);
        row->set_node(1, high);
        return builder->BuildAnd(row);
    }
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override {
        const auto *t = static_cast<const pa_Ternary *>(parse);
        a_value x, lo, hi, copy;
        val_init(x);
        val_init(lo);
        val_init(hi);
        val_init(copy);
        bool ok = dfe_operand_value(builder, t->first, x) && dfe_operand_value(builder, t->second, lo) &&
                  dfe_operand_value(builder, t->third, hi);
        if (ok) {
            // The comparison with the low bound may convert x to a class shared with that bound.
            // The high bound must be compared with the value as it was, hence the copy taken
            // first.
            val_copy(copy, x);
            int truth = 1;
            if (x.null) {
                truth = -1;
            } else {
                // A NULL bound is passed over for now, because the other bound alone can still
                // make the result false.
                if (!lo.null) {
                    const int c = compare_across_types(builder, x, lo);
                    ok = c != 0;
                    if (c == 4) truth = 0;
                }
                // Once the low bound has made the result false the high bound is not compared, so
                // a high bound that does not convert cannot spoil the answer.
                if (ok && truth != 0 && !hi.null) {
                    const int c = compare_across_types(builder, copy, hi);
                    ok = c != 0;
                    if (c == 1) truth = 0;
                }
                // With a NULL bound, only false is certain. 5 BETWEEN NULL AND 3 is already 0 from
                // the high bound, while 5 BETWEEN NULL AND 9 still has truth 1 here and becomes
                // unknown.
                if (truth != 0 && (lo.null || hi.null)) truth = -1;
            }
            if (ok) dfe_set_truth_value(value, truth);
        }
        for (a_value *v : {&x, &lo, &hi, &copy}) val_release(*v);
        return ok;
    }
};

// The literal's value without a node (integers, hexadecimal integers,
// strings and binary strings); false for any other element.
bool literal_value(dfe_ExprBuilder *builder, const pa_Node *p, a_value &v) {
    switch (p->type) {
    case E_INTEGER:
    case E_HEX_INTEGER:
    case E_BINARY:
    case E_STRING:
    case E_STRING_PIECES: return builder->EvaluateConstant(p, v);
    // No error is raised for other elements; the IN builder then builds them as ordinary nodes.
    default: return false;
    }
}

class dfe_FactoryPredIn final : public dfe_FactoryPredicate {
public:
    dfe_FactoryPredIn() : dfe_FactoryPredicate(E_IN) {}
    // An IN list has no fixed number of operands, so Build does all the work and this form makes
    // nothing.
    dfe_Base *BuildNode(dfe_ExprBuilder *, const pa_Node *, dfe_Base *const *) override { return nullptr; }
    dfe_Base *Build(dfe_ExprBuilder *builder, const pa_Node *parse) override;
    bool EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) override;
};

// The build heap and the connection's heap together at the engine's memory
// limit while the cache cannot give more.
bool memory_short(const dfe_BuildHeap *heap) {
    const uint32_t limit = heap_request_page_limit();
    // A limit of 0 turns the check off.
    if (limit == 0) return false;
    const uint32_t pages =
        heap_owner_page_count(heap) + heap_owner_page_count(reinterpret_cast<const void *>(heap_current()));
    // The quota question is asked only once the two heaps together have reached the limit.
    return pages >= limit && heap_over_quota(pages);
}

// Sorts the elements into one value set and a row of equality comparisons, then joins them under
// OR. For an int column x, x IN (1, 2, y) puts 1 and 2 in the set and makes x = y a comparison,
// giving two disjuncts.
dfe_Base *dfe_FactoryPredIn::Build(dfe_ExprBuilder *builder, const pa_Node *parse) {
    const auto *in = static_cast<const pa_InList *>(parse);
    dfe_BuildHeap *heap = builder->Heap();
    // The most disjuncts a row can hold.
    const uint32_t most = vec_max_count(sizeof(void *), heap, 0);
    dfe_Base *t = builder->BuildFromParseNode(in->operand);
    if (t == nullptr || err_pending()) return nullptr;
    t = builder->FoldConstant(dfe_strip_case_fold(builder, t));
    // A tested NULL makes the result unknown whatever the list holds, so no element is built.
    if (t->IsNullValue()) return builder->BuildPredConst(-1);
    // Counting starts at 1, so a list of three elements opens the set with 4. Elements that end up
    // as comparisons are counted too.
    uint32_t n = 1;
    for (const pa_List *l = in->values; l != nullptr; l = l->next) n++;
    a_dfe_row *disjuncts = a_dfe_row::create(heap, 0);
    const int tc = t->domain.storage_class();
    a_dfe_row *key = nullptr;
    dfe_ValueSet *set = nullptr;
    auto add_value = [&](const a_value &v) {
        // The key row and the set are made with the first value, so a list without usable values
        // gets no set test at all.
        if (set == nullptr) {
            key = a_dfe_row::create(heap, 1);
            key->set_node(0, t);
            set = dfe_ValueSet::Open(heap, tc, n);
        }
        set->Insert(v);
    };
    // Releases what the builder still holds; every failure after this point must leave through
    // here or through too_big.
    auto fail = [&]() -> dfe_Base * {
        a_dfe_row::destroy(disjuncts);
        a_dfe_row::destroy(key);
        delete set;
        return nullptr;
    };
    auto too_big = [&]() -> dfe_Base * {
        err_raise(DFE_ERR_STACK_EXHAUSTED);
        return fail();
    };
    for (const pa_List *l = in->values; l != nullptr; l = l->next) {
        // Checked for each element, because a long list can use up memory while it is being built.
        if (memory_short(heap)) return too_big();
        const auto *element = static_cast<const pa_Node *>(l->item);
        dfe_Base *node = nullptr;
        // An operand of class 0 is untyped and gives no class for a set, so each element becomes a
        // comparison.
        if (tc != 0) {
            a_value v;
            val_init(v);
            if (literal_value(builder, element, v)) {
                // A literal whose class widens to the tested class needs neither a node nor the
                // round trip below. A NULL literal must not enter the set.
                if (dtype_class_widens_to(dtype_class(dtype_class_of(v.domain)), tc) && !v.null && to_class(builder, v, tc)) {
                    add_value(v);
                    val_release(v);
                    continue;
                }
                // The value is already known, so the node is made from it instead of evaluating
                // the parse node again.
                node = builder->BuildConstantValue(v, nullptr);
            }
            val_release(v);
            if (err_pending()) return fail();
        }
        if (node == nullptr) node = builder->BuildFromParseNode(element);
        if (node == nullptr || err_pending()) return fail();
        // A NULL element skips the set and becomes a comparison, which lets the OR come out
        // unknown when nothing matches.
        if (tc != 0 && node->HasCurrentValue() && !node->IsNullValue()) {
            // A value that converts to the tested type and back unchanged
            // joins the set; any other is compared as it is.
            // The comparison converts both its operands, so it compares a
            // copy: the set keeps the value in the tested class.
            a_value v, w, back;
            val_init(v);
            val_init(w);
            val_init(back);
            node->GetCurrentValue(v);
            val_copy(w, v);
            bool exact = to_class(builder, w, tc);
            if (exact) {
                val_copy(back, w);
                // An int tested for 2.5 shows the need: whatever whole number 2.5 converts to
                // differs from it, so putting that number in the set would match wrong rows. Such
                // an element stays a comparison.
                exact = compare_across_types(builder, v, back) == 2;
            }
            if (exact) add_value(w);
            val_release(v);
            val_release(w);
            val_release(back);
            if (exact) continue;
        }
        // Tested before appending, so the row never grows past its largest size.
        if (disjuncts->get_count() >= most) return too_big();
        disjuncts->append_ptr(builder->BuildComparison(t, node, DFE_CMP_EQ, nullptr));
        if (err_pending()) return fail();
    }
    if (set != nullptr) {
        // The set test takes one more slot in the row, so the limit is checked again while fail
        // can still release the key and the set.
        if (disjuncts->get_count() >= most) return too_big();
        dfe_Base *list = builder->BuildInListNode(key, set, parse);
        // The list node now holds the key row and the set. Clearing the locals keeps the clean-up
        // from releasing them a second time.
        key = nullptr;
        set = nullptr;
        disjuncts->append_ptr(builder->FinishNode(list));
    }
    return builder->BuildOr(disjuncts);
}

bool dfe_FactoryPredIn::EvaluateAtBuild(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) {
    const auto *in = static_cast<const pa_InList *>(parse);
    a_value t;
    val_init(t);
    if (!dfe_operand_value(builder, in->operand, t)) return false;
    if (t.null) {
        dfe_set_truth_value(value, -1);
        return true;
    }
    bool ok = true, null_seen = false, found = false;
    // Stops at the first match, so 1 IN (1, y) is true without y having a value. With y first, the
    // missing value ends the evaluation undecided.
    for (const pa_List *l = in->values; ok && !found && l != nullptr; l = l->next) {
        a_value e, x;
        val_init(e);
        val_init(x);
        ok = dfe_operand_value(builder, static_cast<const pa_Node *>(l->item), e);
        if (ok && e.null) {
            null_seen = true;
        } else if (ok) {
            // Each element may have a different class, so every comparison gets a fresh copy and t
            // keeps its own type.
            val_copy(x, t);
            const int c = compare_across_types(builder, x, e);
            ok = c != 0;
            found = c == 2;
        }
        val_release(e);
        val_release(x);
    }
    val_release(t);
    // A match outweighs a NULL element, and a NULL outweighs no match: 3 IN (3, NULL) is 1, 3 IN
    // (1, NULL) is -1 and 3 IN (1, 2) is 0.
    if (ok) dfe_set_truth_value(value, found ? 1 : null_seen ? -1 : 0);
    return ok;
}

// IS NULL: the bit NULL constant when the operand failed.
dfe_Base *build_is_null(dfe_ExprBuilder *builder, const pa_Node *parse) {
    dfe_Base *operand = builder->BuildFromParseNode(static_cast<const pa_Unary *>(parse)->operand);
    if (err_pending()) return builder->BuildTypedNull(1);
    return builder->BuildIsNull(operand, parse);
}
bool evaluate_is_null(dfe_ExprBuilder *builder, const pa_Node *parse, a_value &value) {
    a_value v;
    val_init(v);
    const bool ok = dfe_operand_value(builder, static_cast<const pa_Unary *>(parse)->operand, v);
    // Read before the release, which may reset the value.
    const bool null = v.null != 0;
    val_release(v);
    // IS NULL is never unknown: a NULL operand simply makes it true.
    if (ok) dfe_set_truth_value(value, null ? 1 : 0);
    return ok;
}
bool derive_is_null(dfe_ExprBuilder *builder, const pa_Node *, a_dfe_domain &d) {
    dfe_domain_init_with_options(&d, builder->Options(), 1, -1, 0, 0);
    return true;
}

}  // namespace

void dfe_cmp_factories_register() {
    // The factories are constructed on the first call and later calls change nothing. They last
    // until the program ends, so pointers to them stay valid while requests run.
    static dfe_FactoryPredCmp gt(E_GT, DFE_CMP_GT), eq(E_EQ, DFE_CMP_EQ), ge(E_GE, DFE_CMP_GE), lt(E_LT, DFE_CMP_LT),
        ne(E_NE, DFE_CMP_NE), le(E_LE, DFE_CMP_LE);
    static dfe_FactoryPredBetween between;
    static dfe_FactoryPredIn in;
    static dfe_FactoryStaticMethod is_null(E_IS_NULL, build_is_null, evaluate_is_null, derive_is_null);
}

// ---- direct forms ----

dfe_Base *dfe_ExprBuilder::BuildComparison(dfe_Base *left, dfe_Base *right, uint8_t op, const pa_Node *parse) {
    // An operand that failed to build passes through as a null result, so callers must check for
    // it.
    if (left == nullptr || right == nullptr) return nullptr;
    dfe_PredCmp *node = dfe_PredCmp::Create(heap);
    dfe_BuildArgs b{};
    b.count = 2;
    b.children[0] = left;
    b.children[1] = right;
    b.domain = 1;
    b.opcode = 1;
    b.meta = dfe_cmp_meta();
    b.parse_node = parse;
    node->InitComparison(this, b, dfe_cmp_op(op));
    // Initialising can raise an error, in which case the unfinished node is deleted here and must
    // not reach FinishNode.
    if (err_pending()) {
        delete node;
        return nullptr;
    }
    return FinishNode(node);
}

// Makes one node with three children, unlike the BETWEEN factory, which makes two comparisons
// under AND. The two flags let either bound be left out of the range.
dfe_Base *dfe_ExprBuilder::BuildBetween(dfe_Base *tested, dfe_Base *low, dfe_Base *high, bool lowExclusive,
                                        bool highExclusive) {
    dfe_PredBetween *node = dfe_PredBetween::Create(heap);
    dfe_BuildArgs b{};
    b.count = 3;
    b.children[0] = tested;
    b.children[1] = low;
    b.children[2] = high;
    b.domain = 1;
    b.opcode = 1;
    b.meta = dfe_between_meta();
    node->InitBetween(this, b, lowExclusive, highExclusive);
    return FinishNode(node);
}

dfe_Base *dfe_ExprBuilder::BuildIsNull(dfe_Base *operand, const pa_Node *parse) {
    dfe_PredIsNull *node = dfe_PredIsNull::Create(heap);
    dfe_BuildArgs b{};
    b.count = 1;
    b.children[0] = operand;
    b.domain = 1;
    b.opcode = DFE_OP_IS_NULL;
    b.meta = dfe_is_null_meta();
    b.parse_node = parse;
    node->Init(this, b);
    return FinishNode(node);
}

// The index range of a LIKE with a fixed prefix: the column and the
// pattern cast to the LIKE class's long string type, their index hashes
// and the pattern's low and high keys (built-in calls, in this order);
// none when one of the built-ins is not there to build.
dfe_Base *dfe_ExprBuilder::BuildLikePrefix(dfe_Base *columnExpr, dfe_Base *patternExpr, dfe_Base *likePattern) {
    if (columnExpr == nullptr || patternExpr == nullptr) return nullptr;
    columnExpr = dfe_strip_case_fold(this, columnExpr);
    // One national operand makes both sides national, so that the column and the pattern are
    // hashed as the same string type.
    const bool national = columnExpr->domain.storage_class() == 13 || patternExpr->domain.storage_class() == 13;
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, Options(), national ? 20 : 16, -1, 0, national ? 1 : 0);
    // Mode 0 returns an operand that is already of the target's class unchanged, so a cast is
    // added only where the class differs.
    dfe_Base *column = BuildCast(columnExpr, d, nullptr, 0);
    dfe_Base *pattern = BuildCast(patternExpr, d, nullptr, 0);
    if (column == nullptr || pattern == nullptr || err_pending()) return nullptr;
    dfe_Base *columnKey = BuildBuiltin2(column, nullptr, nullptr, nullptr, DFE_BUILTIN_OV_INDEX_HASH, nullptr);
    dfe_Base *patternKey = BuildBuiltin2(pattern, nullptr, nullptr, nullptr, DFE_BUILTIN_OV_INDEX_HASH, nullptr);
    dfe_Base *lowKey = BuildBuiltin2(pattern, nullptr, nullptr, nullptr, DFE_BUILTIN_OV_LIKE_LOW, nullptr);
    dfe_Base *highKey = BuildBuiltin2(pattern, nullptr, nullptr, nullptr, DFE_BUILTIN_OV_LIKE_HIGH, nullptr);
    // One check covers all four calls; the node is created only when every key exists.
    if (columnKey == nullptr || patternKey == nullptr || lowKey == nullptr || highKey == nullptr || err_pending())
        return nullptr;
    dfe_PredLikePrefix *node = dfe_PredLikePrefix::Create(heap);
    dfe_BuildArgs b{};
    b.count = 3;
    // Only the column's key and its two bounds are children, in the order tested, low, high. The
    // casts, the pattern's key and the LIKE pattern are kept in fields, set before Init runs.
    b.children[0] = columnKey;
    b.children[1] = lowKey;
    b.children[2] = highKey;
    b.domain = 1;
    b.opcode = DFE_OP_BETWEEN_GENERIC;
    b.meta = dfe_like_prefix_meta();
    node->column = column;
    node->pattern = pattern;
    node->patternKey = patternKey;
    node->likePattern = likePattern;
    node->Init(this, b);
    return FinishNode(node);
}

// Returns the node without finishing it, so the caller must pass it to FinishNode, as the IN
// factory does.
dfe_Base *dfe_ExprBuilder::BuildInListNode(a_dfe_row *tested, dfe_ValueSet *values, const pa_Node *parse) {
    const a_dfe_meta *meta = dfe_in_meta();
    // The result type and the opcode come from the first overload row, not from constants as in
    // the other forms.
    const dfe_Overload *row = meta->Overload(0);
    dfe_PredInList *node = dfe_PredInList::Create(heap, tested, values);
    dfe_BuildArgs b{};
    // Only the count is given here; the tested expressions themselves reach the node through the
    // row passed to Create.
    b.count = tested != nullptr ? tested->get_count() : 0;
    b.domain = row->result_type;
    b.opcode = row->opcode;
    b.overload = row;
    b.meta = meta;
    b.parse_node = parse;
    node->Init(this, b);
    return node;
}
