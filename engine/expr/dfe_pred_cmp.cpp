// Comparisons, BETWEEN, IS NULL and IN lists (see dfe_pred_cmp.h).
#include "engine/expr/dfe_pred_cmp.h"

#include <initializer_list>
#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/builtins/class_tables.h"
#include "engine/builtins/value_conversion.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_tree_tests.h"
#include "engine/expr/dfe_value_set.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/request_error.h"
#include "engine/table/row_id.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {

// Builds, folds, hashes and compares the predicates that test an expression against values:
// comparisons, BETWEEN, IS NULL, LIKE prefixes and IN lists. Initialisation settles operands,
// opcode and nullability; the build-time methods then try to fold the predicate to TRUE, FALSE or
// UNKNOWN, coded 1, 0 and -1, and leave the rest to run time. Comparisons, BETWEEN and IN share
// range_implies, which views them as a tested expression with an interval or a value set and asks
// whether one admits what the other admits. Copies clone their operands into the target heap and
// keep null ones null.
const uint8_t kAny2[8] = {0, 0, 22, 22, 0, 0, 22, 22};
const uint8_t kAny3[8] = {0, 0, 0, 22, 0, 0, 0, 22};
const uint8_t kAny1[8] = {0, 22, 22, 22, 0, 22, 22, 22};
const uint8_t kAny4[8] = {0, 0, 0, 0, 0, 0, 0, 0};

template <class T>
T *make(dfe_BuildHeap *heap) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[T::kKind], sizeof(T))) T();
}

dfe_Base *clone_operand(dfe_Base *operand, dfe_BuildHeap *heap) {
    return operand != nullptr ? operand->Clone(heap, 1) : nullptr;
}

// The operand as it stands after replacements.
dfe_Base *resolved(dfe_Base *n) {
    // One step only: a replacement that has itself been replaced is not followed. A flagged node
    // without a replacement stands for itself.
    if (n != nullptr && (n->stateFlags & DFE_STATE_REPLACED) != 0 && n->Replacement() != nullptr)
        return n->Replacement();
    return n;
}

bool is_null_value(dfe_Base *n) {
    n = resolved(n);
    return n != nullptr && n->IsNullValue();
}

// The three-way comparison of two values in the class (1 greater, 2 equal,
// 4 less).
int compare_in_class(const a_value &a, const a_value &b, int storage_class) {
    // A 0 from the class comparison means it gave no answer, and the general comparison decides.
    // The codes are single bits, so callers can test them against an operator's mask with &: 5
    // against 3 gives 1, which passes where the operator has bit 1 set.
    const int c = val_compare_by_class(a, b, storage_class);
    return c != 0 ? c : val_compare(a, b);
}

// A bound of an interval: the constant it is, whether it includes itself,
// and where it came from ('>'/'<' exclusive, 'G'/'L' >= and <=, '=' an
// equality, 'B' a BETWEEN).
struct Bound {
    dfe_Base *node = nullptr;
    bool inclusive = false;
    char source = 0;
};
struct Interval {
    bool valid = false;  // false for "<>" and for any other predicate
    Bound low, high;
};

// x < 7 becomes an open low side and the high bound {7, false, '<'}; x = 7 gets {7, true, '='} on
// both sides. BETWEEN marks both bounds 'B', whether they are inclusive or not.
Interval interval_of(dfe_Base *p) {
    Interval iv;
    if (p->GetKind() == DFE_KIND_PredCmp) {
        auto *c = static_cast<dfe_PredCmp *>(p);
        dfe_Base *r = resolved(c->rightCommon);
        switch (c->op) {
        case DFE_CMP_GT: iv.low = {r, false, '>'}; break;
        case DFE_CMP_GE: iv.low = {r, true, 'G'}; break;
        case DFE_CMP_EQ: iv.low = iv.high = {r, true, '='}; break;
        case DFE_CMP_LT: iv.high = {r, false, '<'}; break;
        case DFE_CMP_LE: iv.high = {r, true, 'L'}; break;
        default: return iv;
        }
        iv.valid = true;
    } else if (p->GetKind() == DFE_KIND_PredBetween) {
        auto *b = static_cast<dfe_PredBetween *>(p);
        iv.low = {resolved(b->low), b->lowOp == DFE_CMP_GE, 'B'};
        iv.high = {resolved(b->high), b->highOp == DFE_CMP_LE, 'B'};
        iv.valid = true;
    }
    return iv;
}

dfe_Base *tested_of(dfe_Base *p) {
    switch (p->GetKind()) {
    case DFE_KIND_PredCmp: return resolved(static_cast<dfe_PredCmp *>(p)->leftCommon);
    case DFE_KIND_PredBetween: return resolved(static_cast<dfe_PredBetween *>(p)->tested);
    case DFE_KIND_PredInList: {
        auto *in = static_cast<dfe_PredInList *>(p);
        return in->tested != nullptr && in->tested->get_count() > 0 ? resolved(in->tested->node(0)) : nullptr;
    }
    default: return nullptr;
    }
}

// A bound's constant value; false when it has none.
bool bound_value(const Bound &b, a_value &v) {
    return b.node != nullptr && b.node->IsConstant() && !b.node->IsNullValue() && b.node->GetConstantValue(v);
}

// -1 when either bound has no constant value, else the three-way result.
int compare_bounds(const Bound &a, const Bound &b, int storage_class) {
    a_value x, y;
    val_init(x);
    val_init(y);
    // -1 cannot be mistaken for a result, as those are 1, 2 and 4. Both values are released
    // whichever of them was fetched, which is why both are initialised first.
    int r = -1;
    if (bound_value(a, x) && bound_value(b, y)) r = compare_in_class(x, y, storage_class);
    val_release(x);
    val_release(y);
    return r;
}

// This interval (low or high side) admits everything the other admits.
bool side_implied(const Bound &mine, const Bound &theirs, bool low_side, int storage_class, bool this_between) {
    if (mine.node == nullptr) return true;
    if (theirs.node == nullptr) return false;
    const int c = compare_bounds(mine, theirs, storage_class);
    if (c < 0) return false;
    // On the low side the smaller bound is the wider one: x > 3 against x > 5 compares 3 with 5,
    // gets 4 and holds. On the high side it is the larger: x < 9 against x < 7 gets 1.
    if (c == (low_side ? 4 : 1)) return true;  // strictly wider on this side
    // Equal bounds count only for >= with >= or <= with <=, and not when this predicate is a
    // BETWEEN. False means "not shown" rather than "disproved": x >= 5 against x > 5 gets it too.
    if (c != 2 || this_between) return false;
    const char same = low_side ? 'G' : 'L';
    return mine.source == same && theirs.source == same;
}

// Asks whether self holds wherever other holds, so the direction is "other implies self". For self
// x > 3 and other x BETWEEN 5 AND 9, the low side compares 3 with 5 and is wider, and the missing
// high bound admits the rest: true. The other way round fails, since x > 3 has no high bound to
// fit under 9.
bool range_implies(dfe_Base *self, dfe_Base *other) {
    dfe_Base *t = tested_of(self), *u = tested_of(other);
    if (t == nullptr || u == nullptr || !t->Equivalent(u, 0)) return false;
    const int cls = t->domain.storage_class();
    if (self->GetKind() == DFE_KIND_PredInList) {
        auto *in = static_cast<dfe_PredInList *>(self);
        if (in->values == nullptr) return false;
        if (other->GetKind() == DFE_KIND_PredCmp) {
            auto *c = static_cast<dfe_PredCmp *>(other);
            dfe_Base *r = resolved(c->rightCommon);
            if (c->op != DFE_CMP_EQ || r == nullptr || r->IsNullValue() || !r->IsConstant()) return false;
            a_value v;
            val_init(v);
            const bool found = r->GetConstantValue(v) && in->values->Contains(v);
            val_release(v);
            return found;
        }
        if (other->GetKind() == DFE_KIND_PredInList) {
            auto *o = static_cast<dfe_PredInList *>(other);
            // The other list must be contained in this one: x IN (1, 2) against this x IN (1, 2,
            // 3) is true, the reverse is false.
            return o->values != nullptr && o->values->AllIn(*in->values);
        }
        return false;
    }
    const Interval mine = interval_of(self);
    if (!mine.valid) return false;
    if (other->GetKind() == DFE_KIND_PredInList) {
        auto *o = static_cast<dfe_PredInList *>(other);
        if (o->values == nullptr) return false;
        a_value v;
        val_init(v);
        bool ok = true;
        // A bound that is present must hold for the whole other list: BETWEEN 1 AND 10 covers IN
        // (2, 5) but not IN (2, 12), which fails on the high side. A bound without a constant
        // value makes the answer false.
        if (mine.low.node != nullptr) ok = bound_value(mine.low, v) && o->values->AllAbove(v, mine.low.inclusive);
        val_release(v);
        val_init(v);
        if (ok && mine.high.node != nullptr)
            ok = bound_value(mine.high, v) && o->values->AllBelow(v, mine.high.inclusive);
        val_release(v);
        return ok;
    }
    const Interval theirs = interval_of(other);
    if (!theirs.valid) return false;
    const bool between = self->GetKind() == DFE_KIND_PredBetween;
    return side_implied(mine.low, theirs.low, true, cls, between) &&
           side_implied(mine.high, theirs.high, false, cls, between);
}

}  // namespace

// ---- operators and descriptors ----

// The storage class's row of the compare-operation table, at the operator's
// position; the value compare for a class without a row.
uint32_t dfe_cmp_opcode(int storage_class, dfe_cmp_op op) {
    // The range test keeps a class outside the table from being looked up; an entry of 0 means the
    // class has no operation of its own for this operator.
    if (storage_class < 0 || storage_class >= DTYPE_CLASS_COUNT) return DFE_OP_CMP_GENERIC;
    const uint32_t operation = compare_operation(storage_class, op);
    return operation != 0 ? operation : DFE_OP_CMP_GENERIC;
}

const a_dfe_meta *dfe_cmp_meta() {
    static const dfe_SimpleMeta m("CMP", 1, kAny2, 2, 1, nullptr, 0, DFE_META_INTERNAL_ID);
    return &m;
}
const a_dfe_meta *dfe_between_meta() {
    static const dfe_SimpleMeta m("BETWEEN", 1, kAny3, 3, 1, nullptr, 0, DFE_META_INTERNAL_ID);
    return &m;
}
const a_dfe_meta *dfe_like_prefix_meta() {
    static const dfe_SimpleMeta m("LIKE_PREFIX", 1, kAny2, 2, 1, nullptr, 0, DFE_META_INTERNAL_ID);
    return &m;
}
const a_dfe_meta *dfe_is_null_meta() {
    static const dfe_SimpleMeta m("is null", 1, kAny1, 1, DFE_OP_IS_NULL, nullptr, 0, DFE_META_INTERNAL_ID);
    return &m;
}
const a_dfe_meta *dfe_in_meta() {
    static const dfe_Overload rows[] = {{nullptr, 1, DFE_OP_IN_LIST, 99, DFE_OVERLOAD_VARIABLE_COUNT, kAny4}};
    static const dfe_OverloadedMeta m("IN", nullptr, DFE_META_INTERNAL_ID, false, rows, 1);
    return &m;
}

// ---- comparisons ----

dfe_PredCmp *dfe_PredCmp::Create(dfe_BuildHeap *heap) { return make<dfe_PredCmp>(heap); }

dfe_PredCmp::dfe_PredCmp(const dfe_PredCmp &source, dfe_BuildHeap *heap)
    : dfe_PredSargable(source, heap),
      leftCommon(clone_operand(source.leftCommon, heap)),
      rightCommon(clone_operand(source.rightCommon, heap)),
      leftOperand(clone_operand(source.leftOperand, heap)),
      rightOperand(clone_operand(source.rightOperand, heap)),
      leftCrossCast(clone_operand(source.leftCrossCast, heap)),
      rightCrossCast(clone_operand(source.rightCrossCast, heap)),
      op(source.op) {
    // The low two bits hold the inexact marks of the cross casts and come from the source; the
    // other bits stay as the base copy left them.
    flags2 = uint8_t((flags2 & ~0x03) | (source.flags2 & 0x03));
    childCount = 2;
}

// Puts the operands in a fixed order, folds them, tries a cast to a column's type on the other
// side and then casts both to a common class. args is changed in place, so the caller sees the
// stripped, swapped and cast children. After an error the method returns before op and the opcode
// are set, so the caller must check for a pending error before using the node.
void dfe_PredCmp::InitComparison(dfe_ExprBuilder *builder, dfe_BuildArgs &args, dfe_cmp_op cmp) {
    args.children[0] = dfe_strip_case_fold(builder, args.children[0]);
    args.children[1] = dfe_strip_case_fold(builder, args.children[1]);
    dfe_Base *l = args.children[0], *r = args.children[1];
    // The column read goes left, else the record id, else the lower hash.
    bool swap = false;
    if (l->IsFieldRead() != r->IsFieldRead()) {
        swap = r->IsFieldRead();
    } else {
        const bool lrid = l->domain.storage_class() == 19, rrid = r->domain.storage_class() == 19;
        // The hash order gives a + b = c and c = a + b the same shape, so the two can be found
        // equal. The test is strict: equal hashes keep the order as written.
        swap = lrid != rrid ? rrid : r->GetHash() < l->GetHash();
    }
    if (swap) {
        dfe_Base *t = l;
        l = r;
        r = t;
        // Changing sides turns the operator round: 5 < x becomes x > 5.
        cmp = dfe_cmp_mirror(cmp);
        args.children[0] = l;
        args.children[1] = r;
    }
    rightOperand = builder->FoldConstant(r);
    leftOperand = builder->FoldConstant(l);
    // Cross casts to the declared type of a column on the other side, by
    // the builder's implicit cast (lossy only for equality, and then
    // marked inexact). An exact cast of a value takes the operand's place;
    // an inexact or refused one leaves the operand as it is.
    bool right_inexact = false, left_inexact = false;
    // Null comes back in different ways: with a class of 0 on either side no cast is tried and
    // *inexact stays false, while a refused cast sets it to true. ImplicitCast works on the copy
    // e, so the operand pointer itself is not changed.
    auto cross_cast = [&](dfe_Base *other, dfe_Base *column_read, bool *inexact) -> dfe_Base * {
        a_dfe_domain cd;
        dfe_domain_of_column(&cd, column_read->GetColumn());
        if (cd.storage_class() == 0 || other->domain.storage_class() == 0) return nullptr;
        dfe_Base *e = other;
        int forced = 0;
        if (!builder->ImplicitCast(&e, cd, cmp == DFE_CMP_EQ, &forced) || e == nullptr || err_pending()) {
            *inexact = true;
            return nullptr;
        }
        *inexact = forced != 0;
        dfe_Base *cast = builder->BuildCast(e, cd, nullptr, 0);
        return cast != nullptr ? builder->FoldConstant(cast) : nullptr;
    };
    if (leftOperand->IsFieldRead() && leftOperand->GetColumn() != nullptr) {
        rightCrossCast = cross_cast(rightOperand, leftOperand, &right_inexact);
        if (rightCrossCast != nullptr && !right_inexact && rightCrossCast->HasCurrentValue())
            rightOperand = rightCrossCast;
    }
    if (rightOperand->IsFieldRead() && rightOperand->GetColumn() != nullptr)
        leftCrossCast = cross_cast(leftOperand, rightOperand, &left_inexact);
    if (err_pending()) return;
    // The common class; a node already of it is not cast.
    const int a = leftOperand->domain.storage_class(), b = rightOperand->domain.storage_class();
    const int c = a == b ? a : dtype_common_class(a, b);
    a_dfe_domain common;
    dfe_domain_init_with_options(&common, builder->Options(), dtype_class(c).canonical_domain, -1, 0, c == 13 ? 1 : 0);
    leftCommon = builder->BuildCast(leftOperand, common, nullptr, 0);
    rightCommon = builder->BuildCast(rightOperand, common, nullptr, 0);
    // A refused cast falls back to the plain operand, so neither pointer is null when it is
    // folded, read for nullability and handed to the base Init below.
    if (leftCommon == nullptr || rightCommon == nullptr) {
        leftCommon = leftCommon != nullptr ? leftCommon : leftOperand;
        rightCommon = rightCommon != nullptr ? rightCommon : rightOperand;
    }
    rightCommon = builder->FoldConstant(rightCommon);
    leftCommon = builder->FoldConstant(leftCommon);
    op = cmp;
    args.opcode = dfe_cmp_opcode(c, cmp);
    args.children[0] = leftCommon;
    args.children[1] = rightCommon;
    dfe_Pred::Init(builder, args);
    dfe_set_nullable(this, leftCommon->IsNullable() || rightCommon->IsNullable());
    // Bit 1 marks the left cross cast, bit 2 the right: a lossy cast of the right side alone gives
    // 2. IsKnownFalse depends on these marks.
    flags2 = uint8_t((flags2 & ~0x03) | (left_inexact ? 0x01 : 0) | (right_inexact ? 0x02 : 0));
    childCount = 2;
}

int dfe_PredCmp::ComputeAtBuildTime(dfe_Builder *, a_value &value, const dfv_Row *arguments) {
    a_value x, y;
    val_init(x);
    val_init(y);
    arguments->PeekValue(0, x);
    arguments->PeekValue(1, y);
    int truth = -1;
    // The result code and op share one bit layout: 3 against 5 gives 4, which satisfies <, <= and
    // <> and fails =, > and >=. A NULL on either side leaves -1, UNKNOWN.
    if (!x.null && !y.null) truth = (compare_in_class(x, y, leftCommon->domain.storage_class()) & op) != 0 ? 1 : 0;
    dfe_set_truth_value(value, truth);
    return DFE_EVAL_EXACT;
}

int dfe_PredCmp::EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) {
    const int r = dfe_Base::EvaluateAtBuildTime(builder, flags, value);
    if (r != DFE_EVAL_NOT_NOW) return r;
    if (is_null_value(leftCommon) || is_null_value(rightCommon)) {
        dfe_set_truth_value(value, -1);
        return DFE_EVAL_EXACT;
    }
    return DFE_EVAL_NOT_NOW;
}

void dfe_PredCmp::ResolveReplacedChildren() {
    dfe_Base::ResolveReplacedChildren();
    leftCrossCast = resolved(leftCrossCast);
    rightCrossCast = resolved(rightCrossCast);
}

bool dfe_PredCmp::EqualShallow(dfe_Base *other, int equality_flags) {
    return other->GetKind() == kKind && static_cast<dfe_PredCmp *>(other)->op == op &&
           dfe_Base::EqualShallow(other, equality_flags);
}

dfe_Base *dfe_PredCmp::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredCmp))) dfe_PredCmp(*this, heap);
}

// InitComparison puts a lone column read on the left, which is why the constant is looked for on
// the right. A NULL constant gives no value to search with.
bool dfe_PredCmp::IsSargableAgainstConstants() {
    if (IsConstant() || rightCommon == nullptr || !rightCommon->IsConstant() || rightCommon->IsNullValue())
        return false;
    return leftCommon != nullptr && !leftCommon->IsConstant();
}

// The key is the hash of the left side, so comparisons of one expression with different constants,
// such as x > 3 and x < 9, get the same key. 0 means there is none.
uint32_t dfe_PredCmp::SargConstantKey() {
    return rightCommon != nullptr && rightCommon->IsConstant() && leftCommon != nullptr ? leftCommon->GetHash() : 0;
}

bool dfe_PredCmp::HasSargKey() { return IsSargableAgainstConstants() && leftCommon->IsHashComputed(); }

bool dfe_PredCmp::RangeImplies(dfe_Base *other) { return range_implies(this, other); }

// An equality whose other side did not fit the column's type exactly and came out as NULL has no
// matching column value. A refused cast carries the mark too, but its pointer is null, so it does
// not count.
bool dfe_PredCmp::IsKnownFalse() const {
    if (op != DFE_CMP_EQ) return false;
    return (rightCrossCast != nullptr && rightCrossCast->IsNullValue() && IsRightCrossInexact()) ||
           (leftCrossCast != nullptr && leftCrossCast->IsNullValue() && IsLeftCrossInexact());
}

bool dfe_pred_is_known_false(dfe_Base *node) {
    return node != nullptr && node->IsA(DFE_KIND_PredCmp) && static_cast<dfe_PredCmp *>(node)->IsKnownFalse();
}

namespace {
// Down through casts whose target class widens to numeric (class 9).
dfe_Base *skip_numeric_casts(dfe_Base *n) {
    // Stops at the first cast to a class that does not widen to numeric, because what lies below
    // such a cast no longer compares as a number.
    while (n != nullptr && n->GetKind() == DFE_KIND_Cast && n->ChildCount() == 1 &&
           dtype_class_widens_to(dtype_class(n->domain.storage_class()), 9))
        n = resolved(n->Child(0));
    return n;
}
}  // namespace

// Only a value that names a row fills the key and answers true: a value of
// 2^52 or more, or whose dbspace bits disagree, names none (a fetch must
// never be made from it).
bool dfe_PredCmp::GetRowIdKey(a_rowid_key &key, const qog_Quantifier *quantifier) {
    dfe_Base *l = resolved(leftCommon), *r = resolved(rightCommon);
    if (l == nullptr || r == nullptr || op != DFE_CMP_EQ) return false;
    dfe_Base *rid = nullptr, *val = nullptr;
    if (quantifier != nullptr) {
        const bool lq = dfe_references_quantifier(l, quantifier), rq = dfe_references_quantifier(r, quantifier);
        // Exactly one side may depend on the quantifier. If both do, the value would need the very
        // row being sought; if neither does, the comparison says nothing about it.
        if (lq == rq) return false;
        rid = lq ? l : r;
        val = lq ? r : l;
    } else if (r->HasCurrentValue()) {
        rid = l;
        val = r;
    } else if (l->HasCurrentValue()) {
        rid = r;
        val = l;
    } else {
        return false;
    }
    // InitComparison may have wrapped the row id in a cast to the common class; the class and
    // field tests below need the bare read.
    rid = skip_numeric_casts(rid);
    if (rid == nullptr || rid->domain.storage_class() != 19 || !(rid->IsRowIdField() || rid->IsOrigRowIdField()))
        return false;
    // Without a current value, true says only that the shape fits: a quantifier was given and the
    // value's class widens to numeric. key is untouched in that case, so a caller must not read it
    // on the answer alone.
    if (!val->HasCurrentValue())
        return quantifier != nullptr && dtype_class_widens_to(dtype_class(val->domain.storage_class()), 9);
    a_value v;
    val_init(v);
    val->GetCurrentValue(v);
    bool ok = !v.null;
    uint64_t number = 0;
    const int cls = dtype_class_of(v.domain);
    // These classes are read as an exact 64-bit integer. A negative one is refused, because as an
    // unsigned number -1 would become a huge row id.
    if (ok && cls >= 1 && cls <= 7) {
        int64_t x = 0;
        ok = val_get_int64_exact(v, &x) && x >= 0;
        number = uint64_t(x);
    } else if (ok) {
        ok = cls == 8 || val_convert_to_type(v, 8, nullptr);
        // A value that does not convert names no row. That is an answer and not an error of the
        // request, so the status is cleared.
        if (!ok && err_pending()) req_set_status(ERR_SUCCESS);
        // word1 is the high half: 1 and 5 give 4294967301. The inner cast to 32 bits stops a
        // negative low word from filling the high half with ones.
        if (ok) number = uint64_t(v.word1) << 32 | uint64_t(uint32_t(v.word0));
    }
    val_release(v);
    return ok && rowid_key_from_value(number, &key);
}

// ---- BETWEEN ----

dfe_PredBetween *dfe_PredBetween::Create(dfe_BuildHeap *heap) { return make<dfe_PredBetween>(heap); }

dfe_PredBetween::dfe_PredBetween(const dfe_PredBetween &source, dfe_BuildHeap *heap)
    : dfe_PredSargable(source, heap),
      tested(clone_operand(source.tested, heap)),
      low(clone_operand(source.low, heap)),
      high(clone_operand(source.high, heap)),
      lowOp(source.lowOp),
      highOp(source.highOp) {
    childCount = 3;
}

void dfe_PredBetween::InitBetween(dfe_Builder *builder, const dfe_BuildArgs &args, bool lowExclusive,
                                  bool highExclusive) {
    dfe_Pred::Init(builder, args);
    tested = args.children[0];
    low = args.children[1];
    high = args.children[2];
    lowOp = lowExclusive ? DFE_CMP_GT : DFE_CMP_GE;
    highOp = highExclusive ? DFE_CMP_LT : DFE_CMP_LE;
    // The opcode is chosen after the base Init and so replaces the one args brought. It follows
    // the class of the tested expression, the same class ComputeAtBuildTime compares by.
    switch (tested->domain.storage_class()) {
    case 5: opcode = 181; break;
    case 6: opcode = 188; break;
    case 7: opcode = 195; break;
    case 8: opcode = 202; break;
    case 10: opcode = 209; break;
    case 11: opcode = 216; break;
    default: opcode = DFE_OP_BETWEEN_GENERIC; break;
    }
    childCount = 3;
}

int dfe_PredBetween::ComputeAtBuildTime(dfe_Builder *, a_value &value, const dfv_Row *arguments) {
    a_value t, l, h;
    val_init(t);
    val_init(l);
    val_init(h);
    arguments->PeekValue(0, t);
    arguments->PeekValue(1, l);
    arguments->PeekValue(2, h);
    // The AND of the two comparisons in three-valued logic: a NULL bound
    // leaves its side UNKNOWN, and the other side's FALSE still decides.
    const int cls = tested->domain.storage_class();
    const int above = t.null || l.null ? -1 : (compare_in_class(t, l, cls) & lowOp) != 0 ? 1 : 0;
    const int below = t.null || h.null ? -1 : (compare_in_class(t, h, cls) & highOp) != 0 ? 1 : 0;
    // FALSE is looked for before UNKNOWN. For 5 BETWEEN NULL AND 3, above is -1, below is 0
    // because 5 against 3 gives 1, which <= does not accept, and the result is 0.
    const int truth = above == 0 || below == 0 ? 0 : above < 0 || below < 0 ? -1 : 1;
    dfe_set_truth_value(value, truth);
    return DFE_EVAL_EXACT;
}

int dfe_PredBetween::EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) {
    const int r = dfe_Base::EvaluateAtBuildTime(builder, flags, value);
    if (r != DFE_EVAL_NOT_NOW) return r;
    if (is_null_value(tested) || (is_null_value(low) && is_null_value(high))) {
        dfe_set_truth_value(value, -1);
        return DFE_EVAL_EXACT;
    }
    // One NULL bound: UNKNOWN unless the other comparison is FALSE, which
    // only the row can tell (5 BETWEEN NULL AND 3 is FALSE).
    if (is_null_value(low) || is_null_value(high)) return DFE_EVAL_NOT_NOW;
    dfe_Base *lo = resolved(low), *hi = resolved(high);
    if (lo->HasCurrentValue() && hi->HasCurrentValue()) {
        a_value x, y;
        val_init(x);
        val_init(y);
        lo->GetCurrentValue(x);
        hi->GetCurrentValue(y);
        const bool empty = compare_in_class(x, y, lo->domain.storage_class()) == 1;
        val_release(x);
        val_release(y);
        if (empty) {
            dfe_set_truth_value(value, 0);
            return DFE_EVAL_EXACT;
        }
    }
    return DFE_EVAL_NOT_NOW;
}

bool dfe_PredBetween::EqualShallow(dfe_Base *other, int equality_flags) {
    if (other->GetKind() != kKind) return false;
    auto *o = static_cast<dfe_PredBetween *>(other);
    // Inclusive and exclusive forms can have equal children, so the two operators must match as
    // well.
    return o->lowOp == lowOp && o->highOp == highOp && dfe_Base::EqualShallow(other, equality_flags);
}

dfe_Base *dfe_PredBetween::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredBetween))) dfe_PredBetween(*this, heap);
}

bool dfe_PredBetween::IsSargableAgainstConstants() {
    if (IsConstant()) return false;
    for (dfe_Base *b : {low, high})
        if (b == nullptr || !b->IsConstant() || b->IsNullValue()) return false;
    return tested != nullptr && !tested->IsConstant();
}

uint32_t dfe_PredBetween::SargConstantKey() {
    return low != nullptr && high != nullptr && low->IsConstant() && high->IsConstant() && tested != nullptr
               ? tested->GetHash()
               : 0;
}

bool dfe_PredBetween::HasSargKey() { return IsSargableAgainstConstants() && tested->IsHashComputed(); }

bool dfe_PredBetween::RangeImplies(dfe_Base *other) { return range_implies(this, other); }

// ---- IS NULL ----

dfe_PredIsNull *dfe_PredIsNull::Create(dfe_BuildHeap *heap) { return make<dfe_PredIsNull>(heap); }

dfe_PredIsNull::dfe_PredIsNull(const dfe_PredIsNull &source, dfe_BuildHeap *heap)
    : dfe_PredSargable(source, heap), operand(clone_operand(source.operand, heap)) {
    childCount = 1;
}

void dfe_PredIsNull::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Pred::Init(builder, args);
    operand = args.children[0];
    // IS NULL answers TRUE or FALSE even for a NULL operand, so the node is not nullable however
    // the operand is. Set after the base Init so that it stays.
    dfe_set_nullable(this, 0);
    childCount = 1;
}

int dfe_PredIsNull::ComputeAtBuildTime(dfe_Builder *, a_value &value, const dfv_Row *arguments) {
    a_value v;
    val_init(v);
    arguments->PeekValue(0, v);
    dfe_set_truth_value(value, v.null ? 1 : 0);
    return DFE_EVAL_EXACT;
}

int dfe_PredIsNull::EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) {
    dfe_Base *o = resolved(operand);
    // An operand that cannot be NULL settles the answer as FALSE before its value is known; a
    // nullable one must be evaluated.
    if (o != nullptr && !o->IsNullable()) {
        dfe_set_truth_value(value, 0);
        return DFE_EVAL_EXACT;
    }
    return dfe_Base::EvaluateAtBuildTime(builder, flags, value);
}

dfe_Base *dfe_PredIsNull::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredIsNull))) dfe_PredIsNull(*this, heap);
}

// ---- LIKE prefixes ----

dfe_PredLikePrefix *dfe_PredLikePrefix::Create(dfe_BuildHeap *heap) { return make<dfe_PredLikePrefix>(heap); }

dfe_PredLikePrefix::dfe_PredLikePrefix(const dfe_PredLikePrefix &source, dfe_BuildHeap *heap)
    : dfe_PredSargable(source, heap),
      column(clone_operand(source.column, heap)),
      pattern(clone_operand(source.pattern, heap)),
      likePattern(clone_operand(source.likePattern, heap)),
      columnKey(clone_operand(source.columnKey, heap)),
      patternKey(clone_operand(source.patternKey, heap)),
      lowKey(clone_operand(source.lowKey, heap)),
      highKey(clone_operand(source.highKey, heap)) {
    childCount = 3;
}

// column and pattern are read here for nullability but are not set from args, so they must be
// filled in before the call. The three children are the column key and its low and high bounds.
void dfe_PredLikePrefix::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Pred::Init(builder, args);
    columnKey = args.children[0];
    lowKey = args.children[1];
    highKey = args.children[2];
    childCount = 3;
    dfe_set_nullable(this, (column != nullptr && column->IsNullable()) || (pattern != nullptr && pattern->IsNullable()));
}

int dfe_PredLikePrefix::ComputeAtBuildTime(dfe_Builder *, a_value &value, const dfv_Row *arguments) {
    for (unsigned i = 0; i < arguments->ColumnCount(); i++) {
        if (arguments->IsNull(i)) {
            dfe_set_truth_value(value, -1);
            return DFE_EVAL_EXACT;
        }
    }
    return DFE_EVAL_NOT_NOW;
}

int dfe_PredLikePrefix::EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) {
    const int r = dfe_Base::EvaluateAtBuildTime(builder, flags, value);
    if (r != DFE_EVAL_NOT_NOW) return r;
    // column and pattern are not among the three children Init takes from args, so they are
    // checked here as well: a NULL in either makes the predicate UNKNOWN.
    dfe_Base *c = resolved(column), *p = resolved(pattern);
    if ((c != nullptr && c->IsNullValue()) || (p != nullptr && p->IsNullValue())) {
        dfe_set_truth_value(value, -1);
        return DFE_EVAL_EXACT;
    }
    return r;
}

dfe_Base *dfe_PredLikePrefix::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredLikePrefix))) dfe_PredLikePrefix(*this, heap);
}

bool dfe_PredLikePrefix::BoundsAreShort() {
    for (dfe_Base *key : {lowKey, highKey}) {
        if (key == nullptr || !key->HasCurrentValue()) return false;
        a_value v;
        val_init(v);
        key->GetCurrentValue(v);
        // A NULL bound counts as short. The string test comes before the length, which has a
        // meaning for strings only; a length of 254 passes, 255 does not.
        const bool shortText = v.null || (dtype_class(dtype_class_of(v.domain)).representation == DTYPE_STRING &&
                                          val_string_length(v) <= 254);
        val_release(v);
        if (!shortText) return false;
    }
    return true;
}

// ---- IN lists ----

dfe_PredInList *dfe_PredInList::Create(dfe_BuildHeap *heap, a_dfe_row *testedRow, dfe_ValueSet *valueSet) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[kKind], sizeof(dfe_PredInList)))
        dfe_PredInList(testedRow, valueSet);
}

// The node takes over both arguments: its destructor deletes the set and destroys the row, so the
// caller must not free them or give them to a second node.
dfe_PredInList::dfe_PredInList(a_dfe_row *testedRow, dfe_ValueSet *valueSet) : tested(testedRow), values(valueSet) {
    childCount = uint16_t(ChildCount());
}

dfe_PredInList::dfe_PredInList(const dfe_PredInList &source, dfe_BuildHeap *heap) : dfe_PredSimple(source, heap) {
    if (source.tested != nullptr) {
        const uint32_t n = source.tested->get_count();
        tested = a_dfe_row::create(this, n);
        for (uint32_t i = 0; tested != nullptr && i < n; i++)
            tested->set_node(i, clone_operand(source.tested->node(i), heap));
    }
    if (source.values != nullptr) values = source.values->Copy(heap);
    childCount = uint16_t(ChildCount());
}

dfe_PredInList::~dfe_PredInList() {
    delete values;
    a_dfe_row::destroy(tested);
}

void dfe_PredInList::ReleaseRuntimeData() {
    delete values;
    // Null keeps the destructor from deleting the set a second time. After this a lookup of a
    // non-NULL value answers FALSE, so the node must not be evaluated again with its old meaning
    // in mind.
    values = nullptr;
}

namespace {
int in_list_call(dfm_CallFrame *frame) {
    const auto *in = static_cast<const dfe_PredInList *>(frame->owner);
    const a_value *v = frame->ArgCount() > 0 ? frame->GetArg(0) : nullptr;
    int truth = -1;
    if (v != nullptr && !v->null) truth = in->values != nullptr && in->values->Contains(*v) ? 1 : 0;
    dfe_set_truth_value(frame->result, truth);
    return 0;
}
}  // namespace

void dfe_PredInList::FillCallInfo(dfm_CallFrame *frame) {
    frame->callback = in_list_call;
    frame->frame_flags &= uint8_t(~dfm_CallFrame::FF_NULL_IN_NULL_OUT);
}

void dfe_PredInList::SortValues() {
    if (values != nullptr) values->Sort();
}

void dfe_PredInList::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Pred::Init(builder, args);
    dfe_set_nullable(this, 0);
    bool any = false;
    dfe_ExprBuilder *b = builder != nullptr ? builder->Expr() : nullptr;
    for (uint32_t i = 0; tested != nullptr && i < tested->get_count(); i++) {
        dfe_Base *e = tested->node(i);
        if (e == nullptr) continue;
        // Nodes that already have a number are left alone. A folded one goes into the slot and
        // into e, so nullability is read from the node that stays.
        if (b != nullptr && e->nodeNumber == DFE_NO_NODE_NUMBER) tested->set_node(i, e = b->FoldConstant(e));
        any = any || e->IsNullable();
    }
    dfe_set_nullable(this, any);
    childCount = uint16_t(ChildCount());
}

int dfe_PredInList::EvaluateAtBuildTime(dfe_Builder *builder, int flags, a_value &value) {
    dfe_Base *first = tested != nullptr && tested->get_count() > 0 ? tested->node(0) : nullptr;
    if (first == nullptr) return DFE_EVAL_NOT_NOW;
    a_value v;
    val_init(v);
    const int a = dfe_evaluate_node(first, builder, flags, v);
    if (err_pending()) {
        val_release(v);
        dfe_set_truth_value(value, -1);
        return DFE_EVAL_FAILED;
    }
    // Below an estimate, value is left unwritten. The method returns a itself, so a truth drawn
    // from an estimated operand is still reported as an estimate.
    if (a >= DFE_EVAL_ESTIMATE)
        dfe_set_truth_value(value, v.null ? -1 : values != nullptr && values->Contains(v) ? 1 : 0);
    val_release(v);
    return a;
}

uint32_t dfe_PredInList::ComputeHash() {
    uint32_t h = 0;
    const uint32_t n = ChildCount();
    for (uint32_t i = 0; i < n; i++) {
        dfe_Base *e = tested->node(i);
        // Multiplying by 4 before the next child makes the order count: child hashes 5 and 3 give
        // 5, then 20 ^ 3 = 23, while 3 and 5 give 3, then 12 ^ 5 = 9.
        h = (h * 4) ^ (e != nullptr ? e->GetHash() : 0u);
    }
    h *= 4;
    // Of the value set only the count is added here, so lists of equal length over the same
    // expression can collide; EqualShallow tells them apart by comparing the sets.
    return (h ^ dfe_Base::ComputeHash()) + n + (values != nullptr ? values->Count() : 0);
}

bool dfe_PredInList::EqualShallow(dfe_Base *other, int equality_flags) {
    if (other->GetKind() != kKind || !dfe_Base::EqualShallow(other, equality_flags)) return false;
    auto *o = static_cast<dfe_PredInList *>(other);
    if (values == nullptr || o->values == nullptr) return values == o->values;
    return values->SameValues(*o->values);
}

dfe_Base *dfe_PredInList::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredInList))) dfe_PredInList(*this, heap);
}

bool dfe_PredInList::IsSargableAgainstConstants() {
    dfe_Base *t = tested != nullptr && tested->get_count() > 0 ? tested->node(0) : nullptr;
    return !IsConstant() && t != nullptr && !t->IsConstant();
}

uint32_t dfe_PredInList::SargKey() {
    dfe_Base *t = tested != nullptr && tested->get_count() > 0 ? tested->node(0) : nullptr;
    return t != nullptr ? t->GetHash() : 0;
}

// The first call also proves that the row has a non-null first node, which the second part reads
// without a check; keep this order.
bool dfe_PredInList::HasSargKey() { return IsSargableAgainstConstants() && tested->node(0)->IsHashComputed(); }

// True means that a row accepted by other is accepted here: this x IN (1, 3) against x = 3 finds 3
// in the set.
bool dfe_PredInList::RangeImplies(dfe_Base *other) { return range_implies(this, other); }
