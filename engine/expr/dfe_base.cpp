// The expression node model (see dfe_base.h): the stack guard, the node
// base's construction, extras, hashing, equivalence, cloning, reference
// collection and the tree properties the base answers.
#include "engine/expr/dfe_base.h"

#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_scope.h"
#include "engine/builtins/builtin_properties.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_tree_tests.h"
#include "engine/optimizer/qog_block.h"
#include "engine/request/request_error.h"
#include "engine/search/dfp_object.h"
#include "engine/search/qog_quantifier.h"
#include "engine/server/debug_flags.h"
#include "engine/values/value.h"
#include "utils/tasking/task.h"

namespace {

// Grows and is never reset, so only a difference between two readings means anything; nested walks
// can each hold their own earlier reading.
thread_local uint32_t t_refusals = 0;

// Rotates rather than shifts, so the top two bits come back at the bottom: 0x80000001 becomes
// 0x00000006. This makes the order of children count in the hash.
uint32_t rotl2(uint32_t h) { return h << 2 | h >> 30; }

}  // namespace

bool dfe_stack_ok() {
    Task *task = tsk_current();
    // With no task, or a task that reports no stack size, there is nothing to measure and the walk
    // goes on. Exactly 0x4000 bytes left still passes.
    if (task == nullptr || task->stack_size == 0 || tsk_stack_remaining(task) >= DFE_STACK_GUARD) return true;
    t_refusals++;
    err_raise(DFE_ERR_STACK_EXHAUSTED);
    return false;
}

uint32_t dfe_stack_refusals() { return t_refusals; }

uint32_t a_dfe_meta::get_properties() const { return blt_property_word(id); }

// Only bit 0 of b counts, so 2 clears the flag just as 0 does. ComputeHash does not read this bit,
// so a hash already kept stays valid.
void dfe_set_nullable(dfe_Base *node, int b) { node->flags = uint8_t((node->flags & ~DFE_FLAG_NULLABLE) | (b & 1)); }

// ---- construction ----

dfe_Base::dfe_Base() { dfe_domain_init(&domain, 0, 0, 0, 0); }

dfe_Base::dfe_Base(const dfe_Base &source, dfe_BuildHeap *) {
    meta = source.meta;
    // The replaced mark is dropped because its extra is not copied either. The constancy and
    // conditional marks are dropped too.
    stateFlags = uint8_t(source.stateFlags & (DFE_STATE_SHARED | DFE_STATE_STRING_EXPRESSION));
    opcode = source.opcode;
    hash = source.hash;
    // DFE_FLAG_HASHED comes along with the hash, so the copy does not compute it again. A class
    // that alters operands or the operation code while copying must clear the flag.
    flags = source.flags;
    flags2 = uint8_t(source.flags2 & DFE_FLAG2_NEVER_FOLD);
    domain = source.domain;
}

dfe_Base::~dfe_Base() {
    dfe_destroy_extras(&extras);
    dfe_free_location_ranges(this);
}

void *dfe_Base::alloc_node(dfe_BuildHeap *heap, int kind, size_t size) {
    // The range test guards the table index; a kind outside it, or one without a tag of its own,
    // is allocated under the miscellaneous tag.
    const uint16_t tag = kind > 0 && kind <= DFE_KIND_COUNT ? dfe_kind_heap_tags[kind] : 0;
    return heap_new(heap, tag != 0 ? tag : uint16_t(HEAP_TAG_MISC), size);
}

// Works without a builder, then passing no options to the domain. The operands, overload and parse
// node in the record are left to derived classes.
void dfe_Base::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_domain_init_with_options(&domain, builder ? builder->Options() : nullptr, args.domain, -1, 0, args.char_length);
    opcode = args.opcode;
    meta = args.meta;
}

dfe_Base *dfe_Base::Duplicate(dfe_BuildHeap *heap) {
    if (IsA(DFE_KIND_Pred)) {
        // A sharing clone gives a shared predicate back unchanged; the
        // duplicate must be a node of its own (its operands stay shared).
        dfe_Base *copy = Clone(heap, 1);
        // Clone answers this node only when it is shared, and the second call asks for a copy at
        // the top. A refused first clone is null, which differs from this, and is passed on.
        return copy == this ? Clone(heap, 0) : copy;
    }
    // The operand is wrapped, not copied, so no walk of its subtree is needed. Equivalent looks
    // through pass-through nodes, so the duplicate can still compare equal to the original.
    // Adoption is done here because the node did not come from Clone.
    dfe_Base *nop = dfe_BuiltinNop::Wrap(heap, this);
    dfe_mark_string_expression(nop);
    heap->Adopt(nop);
    return nop;
}

// ---- extras ----

a_dfe_extra *dfe_Base::FindExtra(int32_t kind) const {
    // The chain is newest first, so when a kind occurs twice the later addition is found.
    for (a_dfe_extra *e = extras; e != nullptr; e = e->next)
        if (e->kind == kind) return e;
    return nullptr;
}

a_dfe_optimizer_extra *dfe_Base::FindOptimizerExtra() const {
    return static_cast<a_dfe_optimizer_extra *>(FindExtra(DFE_EXTRA_OPTIMIZER));
}

// Creates the extra on first use, so callers need no null test; use FindOptimizerExtra to ask
// without creating. The pointer is good until RemoveExtra deletes the extra.
a_dfe_optimizer_extra *dfe_Base::GetOptimizerExtra() {
    if (a_dfe_optimizer_extra *e = FindOptimizerExtra()) return e;
    auto *e = new (this, HEAP_TAG_DFE_OPTIMIZER_EXTRA) a_dfe_optimizer_extra(this);
    AddExtra(e);
    return e;
}

void dfe_Base::RemoveExtra(int32_t kind) {
    // Walks the links rather than the extras, so the head needs no special case. Only the newest
    // extra of the kind goes; an older one of the same kind would then become visible.
    for (a_dfe_extra **p = &extras; *p != nullptr; p = &(*p)->next) {
        if ((*p)->kind != kind) continue;
        a_dfe_extra *e = *p;
        *p = e->next;
        delete e;
        return;
    }
}

// Takes ownership: the destructor frees the whole chain. Nothing checks for an extra of the same
// kind, so callers that want one per kind look first.
void dfe_Base::AddExtra(a_dfe_extra *extra) {
    extra->next = extras;
    extras = extra;
}

dfe_Base *dfe_Base::GetComputedReplacement() const {
    auto *e = static_cast<a_dfe_computed_replacement *>(FindExtra(DFE_EXTRA_COMPUTED_REPLACEMENT));
    return e ? e->expression : nullptr;
}

void dfe_Base::SetComputedReplacement(dfe_Base *expression) {
    // Changes an existing extra in place, so repeated calls do not lengthen the chain. A null
    // expression then reads the same as having no replacement.
    if (auto *e = static_cast<a_dfe_computed_replacement *>(FindExtra(DFE_EXTRA_COMPUTED_REPLACEMENT))) {
        e->expression = expression;
        return;
    }
    AddExtra(new (this, HEAP_TAG_DFE_COMPUTED_REPLACEMENT) a_dfe_computed_replacement(expression));
}

dfe_Base *dfe_Base::Replacement() const {
    auto *e = static_cast<a_dfe_replaced_by *>(FindExtra(DFE_EXTRA_REPLACED_BY));
    return e ? e->expression : nullptr;
}

namespace {

// One step along a replacement: the replacing expression of a replaced
// node, else the node.
dfe_Base *resolved(dfe_Base *n) {
    // The flag test spares unreplaced nodes a search of their extras. A replacement that is itself
    // replaced is not followed further.
    if (!(n->stateFlags & DFE_STATE_REPLACED)) return n;
    dfe_Base *r = n->Replacement();
    return r ? r : n;
}

}  // namespace

// ---- hashing and equivalence ----

uint32_t dfe_Base::GetHash() {
    // The hash is read from and kept on the replacing node, so a replaced node and its replacement
    // hash alike.
    dfe_Base *n = resolved(this);
    if (n->flags & DFE_FLAG_HASHED) return n->hash;
    const uint32_t before = t_refusals;
    const uint32_t h = n->ComputeHash();
    // A hash computed under a refused walk is not kept.
    if (t_refusals == before) {
        n->hash = h;
        n->flags |= DFE_FLAG_HASHED;
    }
    return h;
}

uint32_t dfe_Base::ComputeHash() {
    uint32_t h = 0;
    const uint32_t n = childCount;
    // Leaves skip the guard since they do not recurse. Zero can also be a genuine hash, so callers
    // recognise a refusal by the counter, not by this value.
    if (n > 0 && !dfe_stack_ok()) return 0;
    const uint32_t before = t_refusals;
    for (uint32_t i = 0; i < n; i++) {
        dfe_Base *c = Child(i);
        // A missing child adds 0 but still rotates the sum, so its position counts.
        h = (rotl2(h) + 1) ^ (c ? c->GetHash() : 0u);
        if (t_refusals != before) return 0;  // refused below: not kept, no use going on
    }
    // For a leaf of kind 5, operation code 1 and domain code 7, this is 0 + (1 ^ 80 ^ 4 ^ 7) = 82.
    return n + ((rotl2(h) + 1) ^ (uint32_t(GetKind()) << 4) ^ (opcode << 2) ^ uint32_t(domain.domain()));
}

bool dfe_Base::Equivalent(dfe_Base *other, int equality_flags) {
    dfe_Base *a = this, *b = other;
    if (b == nullptr) return false;
    // Asked of the nodes as given, and again below once replacements and pass-through wrappers are
    // stripped, since the pair may then be a different one.
    if (dfe_extras_linked(a, b)) return true;
    a = resolved(a);
    b = resolved(b);
    while (a->IsA(DFE_KIND_BuiltinNop) && a->Child(0) != nullptr) a = a->Child(0);
    while (b->IsA(DFE_KIND_BuiltinNop) && b->Child(0) != nullptr) b = b->Child(0);
    if (dfe_extras_linked(a, b)) return true;
    if (!a->SameKind(b)) return false;
    if (!dfe_stack_ok()) return false;
    const uint32_t before = t_refusals;
    const bool same_hash = a->GetHash() == b->GetHash();
    // Two refused hashes would both be 0 and look equal, so the counter must be tested too.
    // Unequal hashes settle the answer cheaply; equal ones may collide and still need the full
    // comparison.
    if (t_refusals != before || !same_hash) return false;
    return a->EqualShallow(b, equality_flags) && t_refusals == before;
}

// Compares this node's own fields, then recurses through Equivalent for the children, pairing them
// by position: a + b does not match b + a here. The base only passes equality_flags down.
// Nullability is outside the class bits and is not compared directly.
bool dfe_Base::EqualShallow(dfe_Base *other, int equality_flags) {
    if (meta != other->meta || !dfe_domain_equal(domain, other->domain) || opcode != other->opcode) return false;
    if ((flags & DFE_FLAG_CLASS_BITS) != (other->flags & DFE_FLAG_CLASS_BITS)) return false;
    if (childCount != other->childCount) return false;
    if ((stateFlags & DFE_STATE_STRING_EXPRESSION) != (other->stateFlags & DFE_STATE_STRING_EXPRESSION)) return false;
    for (uint32_t i = 0; i < childCount; i++) {
        dfe_Base *x = Child(i), *y = other->Child(i);
        if (x == nullptr || y == nullptr) {
            // Two empty slots match; an empty one against a filled one does not.
            if (x != y) return false;
            continue;
        }
        if (!x->Equivalent(y, equality_flags)) return false;
    }
    return true;
}

// ---- values ----

bool dfe_Base::GetConstantValue(a_value &value) {
    // Whatever the value held is released first, so the caller must pass an initialized value.
    val_release_to_null(value);
    value.null = 1;
    return false;
}

bool dfe_Base::GetKnownValue(a_value &value) {
    // A current value wins over an estimate, and the result does not tell which was given; callers
    // that need an exact value must ask GetCurrentValue.
    if (GetCurrentValue(value)) return true;
    if (auto *e = static_cast<a_dfe_estimated_value *>(FindExtra(DFE_EXTRA_ESTIMATED_VALUE))) {
        val_copy(value, *e->value);
        return true;
    }
    return false;
}

bool dfe_Base::HasKnownValue() const { return HasCurrentValue() || FindExtra(DFE_EXTRA_ESTIMATED_VALUE) != nullptr; }

int dfe_Base::ConstantTruth() {
    a_value v;
    val_init(v);
    // Set before the call, whose result is ignored: a node that leaves the value untouched then
    // reads as NULL and answers -1.
    v.null = 1;
    GetCurrentValue(v);
    int truth = -1;
    // Only the low byte decides: a word0 of 0x100 gives 0, and 0x101 gives 1.
    if (!v.null) truth = (v.word0 & 0xFF) != 0 ? 1 : 0;
    val_release(v);
    return truth;
}

int dfe_Base::ComputeAtBuildTime(dfe_Builder *, a_value &, const dfv_Row *) { return 3; }

// ---- determinism and caching ----

bool dfe_Base::IsNonDeterministic() const {
    // Judges this node alone, not its children; a node without a descriptor counts as
    // deterministic.
    return meta != nullptr && (meta->get_properties() & BLT_PROP_DETERMINISM_MASK) == BLT_PROP_NON_DETERMINISTIC;
}

bool dfe_Base::IsCacheable() const { return !IsNonDeterministic() && !IsAggregate() && !IsForXmlToXml(); }

bool dfe_Base::UsesExpressionCache() const {
    return srv_debug_flag(DBG_EXPR_CACHE) != 0 && (IsA(DFE_KIND_UserFunction) || IsSubquery() || IsSubselect());
}

// ---- quantifiers and the optimizer ----

dfe_Base *dfe_Base::FollowDerivedColumn(const qog_DTB *block) {
    dfe_Base *n = this;
    // Each turn descends one level of derivation, so a column of a derived table over another
    // derived table takes two. It stops at a field read, a subquery, a quantifier of the block
    // itself, or a column with no defining expression, and answers the last node reached.
    while (n != nullptr && n->IsQuantifierRef() && !n->IsFieldRead() && !n->IsSubquery()) {
        qog_Quantifier *q = n->GetQuantifier();
        qog_ColumnEntry *info = n->GetQuantifierInfo();
        if (q == nullptr || q->OwningBlock() == block || info == nullptr) break;
        dfe_Base *defining = info->DefiningExpression();
        if (defining == nullptr) break;
        n = defining;
    }
    return n;
}

void dfe_Base::ReleaseOptimizerLinks() {
    // The predicate is itself an extra and stays on the chain; it lets go of its optimizer
    // references before the optimizer extra is deleted.
    if (auto *p = static_cast<dfp_Object *>(FindExtra(DFE_EXTRA_OPTIMIZER_PREDICATE))) p->DropOptimizerReferences();
    RemoveExtra(DFE_EXTRA_OPTIMIZER);
}

dfp_Object *dfe_Base::GetOptimizerPredicate() const {
    auto *p = static_cast<dfp_Object *>(FindExtra(DFE_EXTRA_OPTIMIZER_PREDICATE));
    return p ? p->OptimizerPredicate() : nullptr;
}

bool dfe_Base::ReferencesExcluded(qog_ExclusionContext *context) { return context->ReferencesExcluded(this); }

namespace {

// Links node n with kind k for the root: n's position in the block's set
// k goes into the root's subset k; the root's position in set `number`
// into n's subset of that number.
void link_reference(dfe_Base *n, int k, dfe_Base *root, qog_DTB *block, int number) {
    a_dfe_set *set = block->ExpressionSet(k);
    if (set == nullptr) return;
    // If n lands at position 7 of set k and the root is at 2 in set `number`, the root's subset k
    // gains 7 and n's subset `number` gains 2. The set goes in by address, and the pointer left
    // there is the one used next.
    const int32_t p = dfe_set_add(n, &set, 0, nullptr);
    root->GetOptimizerExtra()->add_to_subset(k, p, set);
    a_dfe_set *other = block->ExistingExpressionSet(number);
    // Without an existing set for the root, only the root's side of the link is recorded.
    if (other == nullptr) return;
    const int32_t q = root->GetOptimizerExtra()->find_value(other);
    n->GetOptimizerExtra()->add_to_subset(number, q, other);
}

}  // namespace

void dfe_Base::CollectQuantifierRefs(dfe_Base *root, qog_DTB *block, int set_number) {
    // The number indexes the subsets of an optimizer extra, so one out of range does nothing.
    if (set_number < 0 || set_number >= a_dfe_optimizer_extra::SUBSETS) return;
    if (IsQuantifierRef() && GetQuantifier() != nullptr && block->HasQuantifier(GetQuantifier()))
        link_reference(this, QOG_SET_QUANTIFIER_REFERENCES, root, block, set_number);
    if (IsOuterReference() && block->AcceptsOuterReference(this))
        link_reference(this, QOG_SET_OUTER_REFERENCES, root, block, set_number);
    const uint32_t n = ChildCount();
    // Aggregates of a computed copy are not children, so they are walked separately below; a node
    // without children may still have some.
    qog_ComputingObject *computer = GetComputedCopy();
    a_ptr_vector *aggregates = computer ? computer->Aggregates() : nullptr;
    if ((n == 0 && (aggregates == nullptr || aggregates->get_count() == 0)) || !dfe_stack_ok()) return;
    const uint32_t before = t_refusals;
    // Both loops stop at the first refusal, so the siblings do not each raise the error again.
    for (uint32_t i = 0; i < n && t_refusals == before; i++)
        if (dfe_Base *c = Child(i)) c->CollectQuantifierRefs(root, block, set_number);
    for (uint32_t i = 0; aggregates != nullptr && i < aggregates->get_count() && t_refusals == before; i++)
        if (auto *a = static_cast<dfe_Base *>(aggregates->get(i))) a->CollectQuantifierRefs(root, block, set_number);
}

// ---- tree properties ----

bool dfe_Base::CanBeParallel() {
    const uint32_t before = t_refusals;
    V_CanBeParallel v;
    dfe_visit_preorder(&v, this);
    return v.result != 0 && t_refusals == before;  // a refused walk proves nothing
}

bool dfe_Base::HasReplacedOuterRefs() {
    V_HasReplacedOuterRefs v;
    dfe_visit_preorder(&v, this);
    return v.result != 0;
}

namespace {

bool note_category(dfe_Base *node, void *user) {
    int *best = static_cast<int *>(user);
    if (node->GetCategory() > *best) *best = node->GetCategory();
    // False keeps the search going, so the whole tree is seen and the answer gathers in *best.
    return false;
}

}  // namespace

int dfe_Base::GetMaxCategory() {
    // Starts at the lowest category, DFCAT_COMPARES: a tree with a LIKE (1) and a user function
    // (3) answers 3.
    int best = 0;
    dfe_find_node_with(this, note_category, &best, true);
    return best;
}

void dfe_Base::ResolveReplacedChildren() {
    const uint32_t n = ChildCount();
    for (uint32_t i = 0; i < n; i++) {
        dfe_Base **slot = GetChild(i);
        // Only direct children are redirected, each by one step; a replaced child without an
        // expression keeps its place.
        if (slot == nullptr || *slot == nullptr || !((*slot)->stateFlags & DFE_STATE_REPLACED)) continue;
        if (dfe_Base *r = (*slot)->Replacement()) *slot = r;
    }
}

// ---- cloning ----

dfe_Base *dfe_Base::Clone(dfe_BuildHeap *heap, int share) {
    // A node returned as itself is not adopted again. Passing share as 0 lifts only the
    // shared-subexpression case; constants and field reads are still given back.
    if ((share && (stateFlags & DFE_STATE_SHARED)) || IsConstant() || IsFieldRead()) return this;
    if (IsQuantifierRef()) {
        qog_Quantifier *q = GetQuantifier();
        if (q != nullptr && qog_kind_shares_reads(q->QuantifierKind())) return this;
    }
    // A replaced node is copied as its replacement, so the clone needs no replaced-by extra.
    dfe_Base *n = resolved(this);
    if (!dfe_stack_ok()) return nullptr;
    const uint32_t before = t_refusals;
    dfe_Base *copy = n->CloneInto(heap, share);
    if (copy == nullptr) return nullptr;
    // Adopted before the refusal test, so that even an incomplete copy belongs to the heap and is
    // not lost when null is returned.
    heap->Adopt(copy);
    // A copy whose subtree the guard refused is incomplete: none.
    return t_refusals == before ? copy : nullptr;
}
