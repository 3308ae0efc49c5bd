// Aggregate nodes (see dfe_aggregate.h).
#include "engine/expr/dfe_aggregate.h"

#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/optimizer/qog_block.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {
// Builds an empty T in storage from the build heap, tagged by T's kind. T must be the concrete
// class, because both the size and the tag come from it.
template <class T>
dfe_Base *create(dfe_BuildHeap *heap) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[T::kKind], sizeof(T))) T();
}
// The cloning twin of create. Called with a base type it would allocate too little and lose the
// derived fields, so each class has its own CloneInto that passes its own type.
template <class T>
dfe_Base *copy(const T &source, dfe_BuildHeap *heap) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[T::kKind], sizeof(T))) T(source, heap);
}

// Ids of built-in descriptors, as find_by_id and meta->id use them; they are not operation codes.
enum : int { kBuiltinSum = 197, kBuiltinMax = 111, kBuiltinMin = 112 };

dfe_forxml_step_fn g_forxml_step = nullptr;
}  // namespace

// The two known flag bits are copied and all others dropped. variant stays 0 here, so a class that
// uses it must copy it in its own constructor. Joining the list comes last because it reads
// computedBy.
dfe_Aggregate::dfe_Aggregate(const dfe_Aggregate &source, dfe_BuildHeap *heap)
    : dfe_Builtin(source, heap),
      initKind(source.initKind),
      computedBy(source.computedBy),
      aggContext(source.aggContext),
      aggFlags(uint8_t(source.aggFlags & (DFE_AGG_DISTINCT | DFE_AGG_INVERSE))) {
    join_computed_list(this);
}

// Does nothing for an unlinked node or a computing object without a list. It does not look for the
// node first, so it is to be called once per new node.
void dfe_Aggregate::join_computed_list(dfe_Aggregate *node) {
    if (node->computedBy != nullptr)
        if (a_ptr_vector *list = node->computedBy->Aggregates()) list->append(node);
}

dfe_Base *dfe_Aggregate::Create(dfe_BuildHeap *heap) { return create<dfe_Aggregate>(heap); }

// Without a builder, expression builder or manager the context stays null, and EqualShallow then
// matches the node only with itself.
void dfe_Aggregate::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Builtin::Init(builder, args);
    dfe_set_nullable(this, 1);
    dfe_ExprBuilder *b = builder != nullptr ? builder->Expr() : nullptr;
    aggContext = b != nullptr && b->Manager() != nullptr ? b->Manager()->GetAggregateContext() : nullptr;
}

// Once computedBy is null IsAggregate answers true again; with the context gone too, the node
// equals nothing but itself.
void dfe_Aggregate::ReleaseOptimizerLinks() {
    dfe_Builtin::ReleaseOptimizerLinks();
    computedBy = nullptr;
    aggContext = nullptr;
}

namespace {
// The block that stands for the context: its representative when it names
// one, else itself.
const qog_DTB *standing_block(const qog_DTB *context) {
    // Follows one step only. Two different contexts that name the same representative therefore
    // count as one block.
    const qog_DTB *r = context->Representative();
    return r != nullptr ? r : context;
}
}  // namespace

// Two contexts are compared through the blocks that stand for them.
bool dfe_Aggregate::EqualShallow(dfe_Base *other, int equality_flags) {
    // Identity is tested first, since a node without a context or with a computing object would
    // fail the tests below even against itself.
    if (other == this) return true;
    if (!other->IsA(DFE_KIND_Aggregate)) return false;
    auto *o = static_cast<dfe_Aggregate *>(other);
    if (aggContext == nullptr || o->aggContext == nullptr) return false;
    if (standing_block(aggContext) != standing_block(o->aggContext)) return false;
    if (computedBy != nullptr || o->computedBy != nullptr) return false;
    // XOR leaves the bits that differ: flags 0x01 against 0x03 give 0x02, so the nodes are
    // unequal.
    if (((aggFlags ^ o->aggFlags) & (DFE_AGG_DISTINCT | DFE_AGG_INVERSE)) != 0) return false;
    return dfe_Builtin::EqualShallow(other, equality_flags);
}

dfe_Base *dfe_Aggregate::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }

// This node itself, not a copy, becomes the first argument of the new call. A null answer means no
// descriptor, no factory or a failed build, so callers must test for it.
dfe_Base *dfe_Aggregate::CombineWith(dfe_ExprBuilder *builder, int id) {
    dfe_factories_init();
    const a_dfe_meta *meta = a_dfe_meta::find_by_id(id);
    if (meta == nullptr || meta->factory == nullptr) return nullptr;
    dfe_Base *args[4] = {this, nullptr, nullptr, nullptr};
    dfe_Base *call = meta->factory->BuildFromArgs(builder, meta, nullptr, args);
    if (call == nullptr) return nullptr;
    // The fields are carried over only when the factory answered an aggregate; the cast would be
    // invalid for another node.
    if (call->IsA(DFE_KIND_Aggregate)) {
        auto *a = static_cast<dfe_Aggregate *>(call);
        a->initKind = initKind;
        a->computedBy = computedBy;
        a->aggContext = aggContext;
        // Replaces just the two shared bits and keeps whatever else the factory set.
        a->aggFlags = uint8_t((a->aggFlags & ~(DFE_AGG_DISTINCT | DFE_AGG_INVERSE)) |
                              (aggFlags & (DFE_AGG_DISTINCT | DFE_AGG_INVERSE)));
        // computedBy was assigned directly, not through the copy constructor, so the new node has
        // to be put on the list here.
        join_computed_list(a);
    }
    // Finishing comes last so that it works on the node with its final fields.
    return builder->FinishNode(call);
}

// ---- the classes ----

dfe_Base *dfe_Count::Create(dfe_BuildHeap *heap) { return create<dfe_Count>(heap); }
void dfe_Count::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Aggregate::Init(builder, args);
    // Must follow the base Init, which marks the node nullable; a count over no rows is 0, not
    // NULL.
    dfe_set_nullable(this, 0);
}
// The shift is made on each read and opcode itself is unchanged. The range test keeps a code that
// is already inverse from moving again: 105 becomes 109, but 109 stays 109.
uint32_t dfe_Count::GetOpcode() const {
    return (aggFlags & DFE_AGG_INVERSE) != 0 && opcode >= 104 && opcode <= 107 ? opcode + 4 : opcode;
}
// Partial counts are added, not counted again: groups of 3 and 4 rows must give 7, where a second
// COUNT would give 2.
dfe_Base *dfe_Count::AsAggregateResult(dfe_ExprBuilder *builder) { return CombineWith(builder, kBuiltinSum); }
dfe_Base *dfe_Count::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }

dfe_Base *dfe_Sum::Create(dfe_BuildHeap *heap) { return create<dfe_Sum>(heap); }
uint32_t dfe_Sum::GetOpcode() const {
    return (aggFlags & DFE_AGG_INVERSE) != 0 && opcode >= 126 && opcode <= 128 ? opcode + 3 : opcode;
}
dfe_Base *dfe_Sum::AsAggregateResult(dfe_ExprBuilder *builder) { return CombineWith(builder, kBuiltinSum); }
dfe_Base *dfe_Sum::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }

dfe_Base *dfe_MinMax::Create(dfe_BuildHeap *heap) { return create<dfe_MinMax>(heap); }
void dfe_MinMax::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Aggregate::Init(builder, args);
    // With no descriptor, or one with another id, variant keeps the value it had.
    if (meta != nullptr && meta->id == kBuiltinMax) variant = DFE_AGG_MAX;
    if (meta != nullptr && meta->id == kBuiltinMin) variant = DFE_AGG_MIN;
}
// The exact kind is checked before the cast, because the base test accepts any aggregate, whose
// variant could mean something else.
bool dfe_MinMax::EqualShallow(dfe_Base *other, int equality_flags) {
    return other->GetKind() == kKind && static_cast<dfe_MinMax *>(other)->variant == variant &&
           dfe_Aggregate::EqualShallow(other, equality_flags);
}
// Reuses the node's own id, since the maximum of partial maxima 3 and 7 is the overall maximum,
// and likewise for minima. Without a descriptor it falls back to MAX.
dfe_Base *dfe_MinMax::AsAggregateResult(dfe_ExprBuilder *builder) {
    return CombineWith(builder, meta != nullptr ? meta->id : kBuiltinMax);
}
dfe_Base *dfe_MinMax::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }

dfe_Base *dfe_ForXML::Create(dfe_BuildHeap *heap) { return create<dfe_ForXML>(heap); }
void dfe_ForXML::FillCallInfo(dfm_CallFrame *frame) { frame->callback = dfe_forxml_call_step; }
dfe_Base *dfe_ForXML::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }

dfe_Base *dfe_FirstLast::Create(dfe_BuildHeap *heap) { return create<dfe_FirstLast>(heap); }
void dfe_FirstLast::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Aggregate::Init(builder, args);
    // Clears the bit on every Init, so a caller that wants NULLs skipped must set it afterwards.
    variant = uint8_t(variant & ~DFE_AGG_SKIP_NULLS);
}
uint32_t dfe_FirstLast::GetOpcode() const {
    return (variant & DFE_AGG_SKIP_NULLS) != 0 && (opcode == 118 || opcode == 119) ? opcode + 2 : opcode;
}
bool dfe_FirstLast::EqualShallow(dfe_Base *other, int equality_flags) {
    return other->GetKind() == kKind &&
           ((static_cast<dfe_FirstLast *>(other)->variant ^ variant) & DFE_AGG_SKIP_NULLS) == 0 &&
           dfe_Aggregate::EqualShallow(other, equality_flags);
}
dfe_Base *dfe_FirstLast::CloneInto(dfe_BuildHeap *heap, int) { return copy(*this, heap); }

// ---- starting values ----

void dfe_aggregate_init_value(const dfe_Base *node, dfv_Row *row, unsigned column, const void *heap_anchor) {
    // The cast is unchecked: the node passed in must be an aggregate.
    const auto *a = static_cast<const dfe_Aggregate *>(node);
    const int code = node->domain.domain();
    a_value v;
    val_init(v);
    switch (a->initKind) {
    case DFE_AGG_INIT_NULL:
        // Only the type is filled in, so the column receives a typed NULL; a packed decimal also
        // needs its precision and scale word.
        v.domain = uint8_t(code);
        v.owner = uint8_t(node->domain.representation());
        if (node->domain.representation() == DTYPE_PACKED_DECIMAL) v.prec_scale = node->domain.length;
        break;
    case DFE_AGG_INIT_ZERO:
        // A value with a real buffer where the type has one: a packed zero,
        // an empty string.
        val_set_empty(v, heap_anchor, code,
                      node->domain.representation() == DTYPE_PACKED_DECIMAL ? node->domain.length : 0);
        break;
    case DFE_AGG_INIT_EMPTY_STRING: {
        // A node whose representation is not a string cannot lend its own code to a string value,
        // so code 15 is used instead.
        const int string_code = node->domain.representation() == DTYPE_STRING ? code : 15;
        val_set_cstr_temp(v, heap_anchor, "", string_code);
        break;
    }
    default: return;
    }
    row->SetValue(column, v);
    // The local value is released only after the row has been given it.
    val_release(v);
}

void dfe_set_forxml_step(dfe_forxml_step_fn step) { g_forxml_step = step; }

// With no step installed the answer is 0, the same handle that stands for an error.
uint64_t forxml_step(void *frame, uint64_t state) { return g_forxml_step != nullptr ? g_forxml_step(frame, state) : 0; }

int dfe_forxml_call_step(dfm_CallFrame *frame) {
    enum : int { kHandleDomain = 8 };  // unsigned bigint
    a_value scratch;
    val_init(scratch);
    // With an evaluation context the state lives in its scratch value and survives to the next
    // row. Without one the local value stands in, so the call starts from NULL and only the result
    // carries the handle out.
    a_value &state = frame->eval_context != nullptr ? frame->eval_context->scratch : scratch;
    // word1 is the high half and word0 the low: words 5 and 7 give 0x0000000500000007. The cast to
    // 32 bits keeps upper bits of a wider word0 from mixing into the high half.
    const uint64_t held = state.null ? 0 : uint64_t(state.word1) << 32 | uint32_t(state.word0);
    const uint64_t handle = forxml_step(frame, held);
    // The old state was read into held before this release; the new handle is then split back into
    // the same two words.
    val_release(state);
    val_init(state);
    val_set_data(state, uintptr_t(uint32_t(handle)), uint32_t(handle >> 32), kHandleDomain, false);
    val_release(frame->result);
    val_init(frame->result);
    val_set_data(frame->result, uintptr_t(uint32_t(handle)), uint32_t(handle >> 32), kHandleDomain, false);
    val_release(scratch);
    return 0;
}
