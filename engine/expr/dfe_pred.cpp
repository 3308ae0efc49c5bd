// Predicate bases, the truth constant, the host-variable presence test and
// the logical connectives (see dfe_pred.h).
#include "engine/expr/dfe_pred.h"

#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

// Argument i is described at index i and again at i + 4, and 22 fills the positions without an
// argument: kOneBit has its 1 at indexes 0 and 4, kTwoBits at 0, 1, 4 and 5.
const uint8_t kNoArgs[8] = {22, 22, 22, 22, 22, 22, 22, 22};
const uint8_t kOneBit[8] = {1, 22, 22, 22, 1, 22, 22, 22};
const uint8_t kAnyOne[8] = {0, 22, 22, 22, 0, 22, 22, 22};
const uint8_t kTwoBits[8] = {1, 1, 22, 22, 1, 1, 22, 22};
const uint8_t kFourBits[8] = {1, 1, 1, 1, 1, 1, 1, 1};

// Only default-constructs the node in heap storage tagged for its kind; it has no operation code,
// descriptor or operands until Init runs.
template <class T>
T *make(dfe_BuildHeap *heap) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[T::kKind], sizeof(T))) T();
}

// A null operand stays null, so a node whose operands are not all set can still be cloned.
dfe_Base *clone_operand(dfe_Base *operand, dfe_BuildHeap *heap) {
    return operand != nullptr ? operand->Clone(heap, 1) : nullptr;
}

// Sets neither children nor a count, so dfe_PredComplexNAry::Init keeps the row a node already
// holds; make_connective relies on this.
dfe_BuildArgs pred_args(uint32_t opcode, const a_dfe_meta *meta) {
    dfe_BuildArgs b{};
    b.domain = 1;
    b.opcode = opcode;
    b.meta = meta;
    return b;
}

}  // namespace

// NULL is tested first, so the data of a NULL value is never looked at. Only the low byte of word0
// counts: 0x02 gives 1, while 0x100 gives 0.
int dfe_value_truth(const a_value &v) { return v.null ? -1 : (v.word0 & 0xFF) != 0 ? 1 : 0; }

// The old contents are released before being overwritten, so v must already be initialised. A
// negative truth writes nothing after the domain and relies on val_init leaving the value NULL.
void dfe_set_truth_value(a_value &v, int truth) {
    val_release(v);
    val_init(v);
    v.domain = 1;
    if (truth >= 0) {
        v.null = 0;
        v.word0 = truth > 0 ? 1 : 0;
    }
}

// ---- bases ----

void dfe_Pred::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Base::Init(builder, args);
    // Set on every Init, so a subclass that knows better must call dfe_set_nullable after this
    // one. dfe_PredHostVarPresent has no Init of its own and stays nullable.
    flags |= DFE_FLAG_NULLABLE;
}

dfe_PredComplexUnary::dfe_PredComplexUnary(const dfe_PredComplexUnary &source, dfe_BuildHeap *heap)
    : dfe_PredComplex(source, heap), child(clone_operand(source.child, heap)) {
    childCount = 1;
}

void dfe_PredComplexUnary::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Pred::Init(builder, args);
    // Reads children[0] without consulting count, so the record must carry the operand there.
    child = args.children[0];
    childCount = 1;
}

// Serves both NOT and IS TRUTH: the operation code alone selects what the kernel computes. A NULL
// result is still exact; only the failed flag makes the evaluation fail.
int dfe_PredComplexUnary::ComputeAtBuildTime(dfe_Builder *builder, a_value &value, const dfv_Row *arguments) {
    bool failed = false;
    dfe_run_predicate_kernel(builder, GetOpcode(), value, true, arguments, 0, nullptr, &failed);
    return failed ? DFE_EVAL_FAILED : DFE_EVAL_EXACT;
}

// ChildCount is virtual, but inside this constructor it resolves to this class's version and reads
// the row just stored.
dfe_PredComplexNAry::dfe_PredComplexNAry(a_dfe_row *row) : children(row) { childCount = uint16_t(ChildCount()); }

dfe_PredComplexNAry::dfe_PredComplexNAry(const dfe_PredComplexNAry &source, dfe_BuildHeap *heap)
    : dfe_PredComplex(source, heap) {
    if (source.children != nullptr) {
        const uint32_t n = source.children->get_count();
        // The copy needs a row of its own because each node's destructor frees its row. If no row
        // can be made, the loop is skipped and the copy has no children.
        children = a_dfe_row::create(this, n);
        for (uint32_t i = 0; children != nullptr && i < n; i++)
            children->set_node(i, clone_operand(source.children->node(i), heap));
    }
    childCount = uint16_t(ChildCount());
}

// A node that never received a row passes null here, as Init also does on its first call.
dfe_PredComplexNAry::~dfe_PredComplexNAry() { a_dfe_row::destroy(children); }

void dfe_PredComplexNAry::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Pred::Init(builder, args);
    if (args.count > 0) {
        // At most four operands come from the record: a count of 2 makes a row of 2, a count of 6
        // a row of 4. Longer lists have to arrive as a ready row, as in make_connective.
        const uint32_t n = args.count < 4 ? args.count : 4;
        a_dfe_row::destroy(children);
        children = a_dfe_row::create(this, n);
        for (uint32_t i = 0; children != nullptr && i < n; i++) children->set_node(i, args.children[i]);
    }
    bool any = false;
    for (uint32_t i = 0; i < ChildCount() && !any; i++) {
        dfe_Base *c = children->node(i);
        any = c != nullptr && c->IsNullable();
    }
    // Replaces the nullable flag that dfe_Pred::Init has just set, so it has to come after that
    // call and after the row is in place. Null slots do not count as nullable.
    dfe_set_nullable(this, any);
    childCount = uint16_t(ChildCount());
}

// Scans the operands in order and stops at the first one equal to deciding. For AND over UNKNOWN,
// not yet known, FALSE, both flags get set, yet the third operand still yields FALSE. Without
// operands the result is neutral: TRUE for AND, FALSE for OR. The caller's value is written only
// when the result is exact.
int dfe_PredComplexNAry::EvaluateConnective(dfe_Builder *builder, int flags, a_value &value, int deciding) {
    const int neutral = deciding == 0 ? 1 : 0;
    // Evaluating operands can nest as deeply as the expression does, so the stack is checked at
    // each connective.
    if (!dfe_stack_ok()) return DFE_EVAL_FAILED;
    bool undecided = false, unknown = false;
    for (uint32_t i = 0; i < ChildCount(); i++) {
        dfe_Base *c = Child(i);
        // An empty slot counts as not yet known rather than as a failure, so a later operand can
        // still decide.
        if (c == nullptr) {
            undecided = true;
            continue;
        }
        a_value v;
        val_init(v);
        const int r = dfe_evaluate_node(c, builder, flags, v);
        // The truth is taken before the release, and the release comes before any return, so no
        // path leaves v holding data. The truth is used only when r is exact.
        const int t = dfe_value_truth(v);
        val_release(v);
        // A failure ends the scan even if a later operand would have decided; an operand after a
        // deciding one is never evaluated, so it cannot fail the node.
        if (r == DFE_EVAL_FAILED) return DFE_EVAL_FAILED;
        if (r != DFE_EVAL_EXACT) {
            undecided = true;
        } else if (t < 0) {
            unknown = true;
        } else if (t == deciding) {
            dfe_set_truth_value(value, deciding);
            return DFE_EVAL_EXACT;
        }
    }
    // Tested before unknown: UNKNOWN AND a not yet known operand may still turn out FALSE, so it
    // must not fold to UNKNOWN.
    if (undecided) return DFE_EVAL_NOT_NOW;
    dfe_set_truth_value(value, unknown ? -1 : neutral);
    return DFE_EVAL_EXACT;
}

// ---- the truth constant ----

const a_dfe_meta *dfe_PredConst::Meta() {
    // The row names no operation code, because Create chooses one of three by the truth.
    static const dfe_SimpleMeta meta("dfe_PredConst", 0, kNoArgs, 0, DFE_OPCODE_NONE, nullptr, 0,
                                     DFE_META_INTERNAL_ID);
    return &meta;
}

dfe_PredConst *dfe_PredConst::Create(dfe_Builder *builder, dfe_BuildHeap *heap, int truth) {
    dfe_PredConst *c = make<dfe_PredConst>(heap);
    // Reduced to 1, 0 or -1 (5 becomes 1, -7 becomes -1), so that ComputeHash and EqualShallow,
    // which use the stored number, treat equal truths alike.
    c->truth = truth > 0 ? 1 : truth == 0 ? 0 : -1;
    c->Init(builder, pred_args(truth > 0    ? DFE_OP_SET_TRUE
                               : truth == 0 ? DFE_OP_SET_FALSE
                                            : DFE_OP_SET_UNKNOWN,
                               Meta()));
    return c;
}

dfe_PredConst::dfe_PredConst(const dfe_PredConst &source, dfe_BuildHeap *heap)
    : dfe_PredSimple(source, heap), truth(source.truth) {}

void dfe_PredConst::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Pred::Init(builder, args);
    // Nullability follows the operation code while the value follows truth, so the two must agree;
    // Create derives both from the same argument.
    dfe_set_nullable(this, GetOpcode() == DFE_OP_SET_UNKNOWN);
    childCount = 0;
}

// UNKNOWN keeps the domain the caller had put in value, whereas TRUE and FALSE always come out in
// domain 1. The domain is saved first because dfe_set_truth_value overwrites it.
bool dfe_PredConst::GetCurrentValue(a_value &value) {
    const uint8_t d = value.domain;
    dfe_set_truth_value(value, truth);
    if (truth < 0) value.domain = d;
    return true;
}

// UNKNOWN is reported as exact too, so a connective above counts it as a known NULL, not as
// undecided.
int dfe_PredConst::EvaluateAtBuildTime(dfe_Builder *, int, a_value &value) {
    GetCurrentValue(value);
    return DFE_EVAL_EXACT;
}

// The kind test must precede the cast. Any field compared here should also stay in step with
// ComputeHash, as truth is.
bool dfe_PredConst::EqualShallow(dfe_Base *other, int equality_flags) {
    return other->GetKind() == kKind && static_cast<dfe_PredConst *>(other)->truth == truth &&
           dfe_Base::EqualShallow(other, equality_flags);
}

dfe_Base *dfe_PredConst::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredConst))) dfe_PredConst(*this, heap);
}

// ---- host-variable presence ----

const a_dfe_meta *dfe_PredHostVarPresent::Meta() {
    static const dfe_SimpleMeta meta("dfe_PredHostVarPresent", 1, kNoArgs, 0, DFE_OPCODE_NONE, nullptr, 0,
                                     DFE_META_INTERNAL_ID);
    return &meta;
}

dfe_PredHostVarPresent *dfe_PredHostVarPresent::Create(dfe_Builder *builder, dfe_BuildHeap *heap, int32_t index) {
    dfe_PredHostVarPresent *p = make<dfe_PredHostVarPresent>(heap);
    p->hostVarIndex = index;
    p->Init(builder, pred_args(DFE_OP_HOSTVAR_PRESENT, Meta()));
    return p;
}

dfe_PredHostVarPresent::dfe_PredHostVarPresent(const dfe_PredHostVarPresent &source, dfe_BuildHeap *heap)
    : dfe_PredSimple(source, heap), hostVarIndex(source.hostVarIndex) {}

// Tests of different host variables share operation code and descriptor, so the index is what
// tells them apart.
bool dfe_PredHostVarPresent::EqualShallow(dfe_Base *other, int equality_flags) {
    return other->GetKind() == kKind && static_cast<dfe_PredHostVarPresent *>(other)->hostVarIndex == hostVarIndex &&
           dfe_Base::EqualShallow(other, equality_flags);
}

dfe_Base *dfe_PredHostVarPresent::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredHostVarPresent))) dfe_PredHostVarPresent(*this, heap);
}

// ---- NOT and IS TRUTH ----

dfe_Base *dfe_PredNot::Create(dfe_BuildHeap *heap) { return make<dfe_PredNot>(heap); }

void dfe_PredNot::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_PredComplexUnary::Init(builder, args);
    // Reads child, which the unary Init has just stored, so the order matters. Without an operand
    // the node is not nullable.
    dfe_set_nullable(this, child != nullptr && child->IsNullable());
}

// The share argument is ignored: the copy constructor always clones the operand with sharing.
dfe_Base *dfe_PredNot::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredNot))) dfe_PredNot(*this, heap);
}

const a_dfe_meta *dfe_PredNot::Meta() {
    static const dfe_SimpleMeta meta("not", 1, kAnyOne, 1, 279, nullptr, 0, DFE_META_INTERNAL_ID);
    return &meta;
}

// The descriptor keeps only a pointer to rows, so the array must be static as well and live as
// long as the descriptor.
a_dfe_meta *dfe_PredNot::FactoryMeta() {
    static const dfe_Overload rows[] = {{nullptr, 1, DFE_OP_NOT, 1, 0, kOneBit}};
    static dfe_OverloadedMeta meta("dfe_PredNot", nullptr, DFE_META_INTERNAL_ID, false, rows, 1);
    return &meta;
}

dfe_Base *dfe_PredIsTruth::Create(dfe_BuildHeap *heap) { return make<dfe_PredIsTruth>(heap); }

void dfe_PredIsTruth::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_PredComplexUnary::Init(builder, args);
    // IS TRUE, IS FALSE and IS UNKNOWN answer TRUE or FALSE even for a NULL operand, so the
    // operand's nullability is not passed on.
    dfe_set_nullable(this, 0);
}

dfe_Base *dfe_PredIsTruth::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredIsTruth))) dfe_PredIsTruth(*this, heap);
}

const a_dfe_meta *dfe_PredIsTruth::Meta() {
    static const dfe_SimpleMeta meta("IS TRUTH", 1, kFourBits, 99, DFE_OP_AND, nullptr, 0, DFE_META_INTERNAL_ID);
    return &meta;
}

// Any code other than DFE_OP_IS_TRUE and DFE_OP_IS_FALSE gets the IS UNKNOWN descriptor, so
// callers must pass one of the three.
a_dfe_meta *dfe_PredIsTruth::FactoryMeta(uint32_t opcode) {
    static const dfe_Overload is_true[] = {{nullptr, 1, DFE_OP_IS_TRUE, 1, 0, kOneBit}};
    static const dfe_Overload is_false[] = {{nullptr, 1, DFE_OP_IS_FALSE, 1, 0, kOneBit}};
    static const dfe_Overload is_unknown[] = {{nullptr, 1, DFE_OP_IS_UNKNOWN, 1, 0, kOneBit}};
    static dfe_OverloadedMeta t("dfe_PredIsTrue", nullptr, DFE_META_INTERNAL_ID, false, is_true, 1);
    static dfe_OverloadedMeta f("dfe_PredIsFalse", nullptr, DFE_META_INTERNAL_ID, false, is_false, 1);
    static dfe_OverloadedMeta u("dfe_PredIsUnknown", nullptr, DFE_META_INTERNAL_ID, false, is_unknown, 1);
    return opcode == DFE_OP_IS_TRUE ? &t : opcode == DFE_OP_IS_FALSE ? &f : &u;
}

// ---- AND and OR ----

namespace {
template <class T>
T *make_connective(dfe_Builder *builder, dfe_BuildHeap *heap, a_dfe_row *row, uint32_t opcode,
                   const a_dfe_meta *meta) {
    T *node = make<T>(heap);
    // The row must be attached before Init, which computes nullability and childCount from it; the
    // other way round the node would be left not nullable with a count of 0. From here the node's
    // destructor frees the row.
    node->children = row;
    node->Init(builder, pred_args(opcode, meta));
    return node;
}
}  // namespace

dfe_Base *dfe_PredAnd::Create(dfe_BuildHeap *heap) { return make<dfe_PredAnd>(heap); }
dfe_PredAnd *dfe_PredAnd::Create(dfe_Builder *builder, dfe_BuildHeap *heap, a_dfe_row *row) {
    return make_connective<dfe_PredAnd>(builder, heap, row, DFE_OP_AND, Meta());
}
dfe_Base *dfe_PredAnd::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredAnd))) dfe_PredAnd(*this, heap);
}
const a_dfe_meta *dfe_PredAnd::Meta() {
    // The variable-count flag goes with the direct form, whose row can have any length; the
    // factory's descriptor below declares exactly two operands.
    static const dfe_SimpleMeta meta("dfe_PredNAryAnd", 1, kFourBits, 99, DFE_OP_AND, nullptr,
                                     DFE_OVERLOAD_VARIABLE_COUNT, DFE_META_INTERNAL_ID);
    return &meta;
}
a_dfe_meta *dfe_PredAnd::FactoryMeta() {
    static const dfe_Overload rows[] = {{nullptr, 1, DFE_OP_AND, 2, 0, kTwoBits}};
    static dfe_OverloadedMeta meta("dfe_PredAnd", nullptr, DFE_META_INTERNAL_ID, false, rows, 1);
    return &meta;
}

dfe_Base *dfe_PredOr::Create(dfe_BuildHeap *heap) { return make<dfe_PredOr>(heap); }
// Takes the row over as the AND form does; only the operation code and descriptor differ here. At
// build time OR passes 1 as the deciding truth, so FALSE OR UNKNOWN gives UNKNOWN and UNKNOWN OR
// TRUE gives TRUE.
dfe_PredOr *dfe_PredOr::Create(dfe_Builder *builder, dfe_BuildHeap *heap, a_dfe_row *row) {
    return make_connective<dfe_PredOr>(builder, heap, row, DFE_OP_OR, Meta());
}
// The copy gets its own row, so original and clone can be destroyed in either order without
// freeing the same row twice.
dfe_Base *dfe_PredOr::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PredOr))) dfe_PredOr(*this, heap);
}
const a_dfe_meta *dfe_PredOr::Meta() {
    static const dfe_SimpleMeta meta("dfe_PredNAryOr", 1, kFourBits, 99, DFE_OP_OR, nullptr,
                                     DFE_OVERLOAD_VARIABLE_COUNT, DFE_META_INTERNAL_ID);
    return &meta;
}
a_dfe_meta *dfe_PredOr::FactoryMeta() {
    static const dfe_Overload rows[] = {{nullptr, 1, DFE_OP_OR, 2, 0, kTwoBits}};
    static dfe_OverloadedMeta meta("dfe_PredOr", nullptr, DFE_META_INTERNAL_ID, false, rows, 1);
    return &meta;
}
