// Constants, host-variable nodes and plan host variables.
#include "engine/expr/dfe_const.h"

#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/expr/dfe_tree_tests.h"
#include "engine/values/hostvar_values.h"

namespace {

const uint8_t kNoArgs[8] = {0, 0, 0, 0, 0, 0, 0, 0};
const dfe_SimpleMeta kConstMeta("dfe_Const", 0, kNoArgs, 0, DFE_OPCODE_NONE, nullptr, 0, DFE_META_INTERNAL_ID);
const dfe_SimpleMeta kHostvarMeta("dfe_HostVariable", 0, kNoArgs, 0, DFE_OPCODE_NONE, nullptr, 0,
                                  DFE_META_INTERNAL_ID);
const dfe_SimpleMeta kPlanHostvarMeta("dfe_PlanHostVariable", 0, kNoArgs, 0, DFE_OPCODE_NONE, nullptr, 0,
                                      DFE_META_INTERNAL_ID);

// The node is built in memory from the build heap, tagged by its kind, so T must be a node class
// with a kKind.
template <class T>
T *make(dfe_BuildHeap *heap) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[T::kKind], sizeof(T))) T();
}

}  // namespace

const a_dfe_meta *dfe_const_meta() { return &kConstMeta; }
const a_dfe_meta *dfe_hostvar_meta() { return &kHostvarMeta; }
const a_dfe_meta *dfe_plan_hostvar_meta() { return &kPlanHostvarMeta; }

// ---- constants ----

dfe_Const::dfe_Const() {
    // The value must be initialised before a later val_copy or release works on it. Until it is
    // filled in, the constant is NULL.
    val_init(value);
    value.null = 1;
}

dfe_Const::dfe_Const(const dfe_Const &source, dfe_BuildHeap *heap) : dfe_Leaf(source, heap) {
    val_init(value);
    val_copy(value, source.value);
    // Set by hand so that the clone carries the source's mark whatever val_copy does with it.
    value.defined = source.value.defined;
}

dfe_Const::~dfe_Const() { val_release_to_null(value); }

// The order matters: the base Init comes first, then the value, and last the domain worked out
// from the value, which replaces the one Init left.
void dfe_Const::InitConstant(dfe_Builder *builder, const dfe_BuildArgs &args, const a_value &v) {
    dfe_Base::Init(builder, args);
    val_copy(value, v);  // precision/scale, then the value sharing its owner
    // The relabelling has to precede dfe_domain_from_value, which picks the type from
    // value.domain.
    if (args.domain != value.domain) value.domain = uint8_t(args.domain);
    value.defined = 1;
    dfe_domain_from_value(&domain, value);
    if (value.null) flags |= DFE_FLAG_NULLABLE;
}

// Both sides pack precision in the low byte and scale in the high byte, so (10,2) is 0x020A in
// each. Neither the digits nor the value's own data type change here.
void dfe_Const::ApplyDomain(const a_dfe_domain &d) {
    domain = d;
    if (d.representation() == DTYPE_PACKED_DECIMAL) value.prec_scale = d.length;
}

bool dfe_Const::GetConstantValue(a_value &out) {
    val_copy(out, value);
    return true;
}

// Nodes that EqualShallow calls equal must hash alike, so change the two together.
uint32_t dfe_Const::ComputeHash() { return dfe_Leaf::ComputeHash() ^ val_hash(value); }

// This is identity and not SQL comparison: two NULLs are equal, a NULL and a non-NULL are not.
// IsConstant is tested before the cast, which relies on it. Of val_identical's results, 2 alone
// counts as equal.
bool dfe_Const::EqualShallow(dfe_Base *other, int equality_flags) {
    if (!dfe_Leaf::EqualShallow(other, equality_flags) || !other->IsConstant()) return false;
    const a_value &o = static_cast<dfe_Const *>(other)->value;
    if (value.null || o.null) return value.null && o.null;
    return val_identical(value, o) == 2;
}

// The base constructor leaves a NULL, so an inline scalar has to clear the null mark itself.
dfe_ConstScalar::dfe_ConstScalar() {
    value.null = 0;
    value.domain = 8;
}

dfe_ConstScalar *dfe_ConstScalar::Create(dfe_BuildHeap *heap) { return make<dfe_ConstScalar>(heap); }
dfe_ConstNull *dfe_ConstNull::Create(dfe_BuildHeap *heap) { return make<dfe_ConstNull>(heap); }
dfe_ConstString *dfe_ConstString::Create(dfe_BuildHeap *heap) { return make<dfe_ConstString>(heap); }
dfe_ConstAPNum *dfe_ConstAPNum::Create(dfe_BuildHeap *heap) { return make<dfe_ConstAPNum>(heap); }

dfe_Base *dfe_ConstScalar::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_ConstScalar))) dfe_ConstScalar(*this, heap);
}
dfe_Base *dfe_ConstNull::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_ConstNull))) dfe_ConstNull(*this, heap);
}

// String and buffer values of a clone move onto the target heap, so the
// clone does not depend on the heap it was copied from.
dfe_ConstString::dfe_ConstString(const dfe_ConstString &s, dfe_BuildHeap *h) : dfe_Const(s, h) {
    // The base copy constructor has already copied the source's value; this replaces it with one
    // held on h.
    val_copy_to_heap(value, s.value, h, false);
}
dfe_Base *dfe_ConstString::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_ConstString))) dfe_ConstString(*this, heap);
}
dfe_ConstAPNum::dfe_ConstAPNum(const dfe_ConstAPNum &s, dfe_BuildHeap *h) : dfe_Const(s, h) {
    val_copy_to_heap(value, s.value, h, false);
    // Precision and scale are taken over again after the heap copy, so the clone keeps exactly
    // those of the source.
    value.prec_scale = s.value.prec_scale;
}
dfe_Base *dfe_ConstAPNum::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_ConstAPNum))) dfe_ConstAPNum(*this, heap);
}

void dfe_ConstAPNum::InitWithPrecision(dfe_Builder *builder, const dfe_BuildArgs &args, const a_value &v,
                                       int precision, int scale) {
    // InitConstant takes the domain from the value's digits, so the requested precision and scale
    // must be applied after it. A negative precision takes the builder's option defaults, or the
    // connection's when there is no builder.
    InitConstant(builder, args, v);
    dfe_domain_init_with_options(&domain, builder ? builder->Options() : nullptr, args.domain, precision, scale,
                                 args.char_length);
}

// ---- host variables ----

dfe_HostVariable::dfe_HostVariable() { flags |= DFE_FLAG_NULLABLE; }

// The clone is tied to the target heap, so it reads the same number from that heap's values and
// not from the source's.
dfe_HostVariable::dfe_HostVariable(const dfe_HostVariable &s, dfe_BuildHeap *h)
    : dfe_Leaf(s, h), number(s.number), buildHeap(h), needsConversion(s.needsConversion) {}

dfe_HostVariable *dfe_HostVariable::Create(dfe_BuildHeap *heap) { return make<dfe_HostVariable>(heap); }

dfe_Base *dfe_HostVariable::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_HostVariable))) dfe_HostVariable(*this, heap);
}

// Without a builder there is no heap, and the node then reports no current value. A declared
// domain replaces the one from the build record.
void dfe_HostVariable::InitHostVariable(dfe_Builder *builder, const dfe_BuildArgs &args, int32_t n,
                                        const a_dfe_domain *declared) {
    dfe_Base::Init(builder, args);
    buildHeap = builder ? builder->Heap() : nullptr;
    number = n;
    if (declared != nullptr) domain = *declared;
}

void dfe_HostVariable::SetDomain(const a_dfe_domain &d) {
    domain = d;
    flags |= DFE_FLAG_NULLABLE;
    opcode = DFE_OPCODE_HOSTVAR_READ;
}

// The sign test must precede the cast: the initial number -1 would turn into index 4294967295.
bool dfe_HostVariable::HasCurrentValue() const {
    return needsConversion == 0 && buildHeap != nullptr && number >= 0 &&
           dfe_heap_hostvar_valid(buildHeap, uint32_t(number));
}

namespace {
// An untyped NULL reads as a NULL of the node's type.
void type_untyped_null(a_value &v, const a_dfe_domain &d) {
    // A NULL that already has a data type keeps it.
    if (v.null && v.domain == 0) {
        v.domain = uint8_t(d.domain());
        v.owner = uint8_t(d.representation());
    }
}
}  // namespace

// The NULL is typed in the caller's copy, so the heap's stored value is not changed here.
bool dfe_HostVariable::GetCurrentValue(a_value &out) {
    if (needsConversion != 0 || buildHeap == nullptr || number < 0) return false;
    if (!dfe_heap_hostvar_value(buildHeap, uint32_t(number), out)) return false;
    type_untyped_null(out, domain);
    return true;
}

// Unlike GetCurrentValue, this hands out the heap's own value, so typing the NULL and setting
// `defined` are seen by every later reader of that number. It does not look at needsConversion.
a_value *dfe_HostVariable::CurrentValueAddress() {
    if (buildHeap == nullptr || number < 0) return nullptr;
    a_value *v = dfe_heap_hostvar_address(buildHeap, uint32_t(number));
    if (v == nullptr) return nullptr;
    type_untyped_null(*v, domain);
    v->defined = 1;
    return v;
}

// A variable with no readable value answers false, so false does not prove that a non-NULL value
// exists.
bool dfe_HostVariable::IsNullValue() const {
    a_value v;
    val_init(v);
    const bool got = const_cast<dfe_HostVariable *>(this)->GetCurrentValue(v);
    const bool is_null = got && v.null;
    val_release(v);
    return is_null;
}

// A current non-NULL value overrides the nullable flag. The answer can therefore change when the
// heap gets new values.
bool dfe_HostVariable::IsNullable() const {
    if (HasCurrentValue() && !IsNullValue()) return false;
    return (flags & DFE_FLAG_NULLABLE) != 0;
}

uint32_t dfe_HostVariable::ComputeHash() { return dfe_Leaf::ComputeHash() ^ uint32_t(number); }

// ---- plan host variables ----

dfe_PlanHostVariable *dfe_PlanHostVariable::Create(dfe_BuildHeap *heap) { return make<dfe_PlanHostVariable>(heap); }

// While its storage class is 0, the node does not equal even itself.
bool dfe_PlanHostVariable::EqualShallow(dfe_Base *other, int equality_flags) {
    return dfe_Leaf::EqualShallow(other, equality_flags) && domain.storage_class() != 0;
}

// The hashed flag is dropped so that a hash taken under the old domain is not kept. The string
// marking comes last because it has to see the new domain.
void dfe_PlanHostVariable::AssignDomain(const a_dfe_domain &d) {
    domain = d;
    flags &= uint8_t(~DFE_FLAG_HASHED);
    dfe_mark_string_expression(this);
}

dfe_Base *dfe_PlanHostVariable::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PlanHostVariable))) dfe_PlanHostVariable(*this, heap);
}
