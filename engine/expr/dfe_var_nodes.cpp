// Variable, row-variable column and field-write nodes (see dfe_var_nodes.h).
#include "engine/expr/dfe_var_nodes.h"

#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/catalog/column_def.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_meta.h"

namespace {

const uint8_t kNone[8] = {22, 22, 22, 22, 22, 22, 22, 22};

template <class T, class... A>
T *make(dfe_BuildHeap *heap, A... a) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[T::kKind], sizeof(T))) T(a...);
}

const a_dfe_meta *variable_meta() {
    static const dfe_SimpleMeta m("dfe_Variable", 0, kNone, 0, DFE_OPCODE_NONE, nullptr, 0, DFE_META_INTERNAL_ID);
    return &m;
}
const a_dfe_meta *rowvar_column_meta() {
    static const dfe_SimpleMeta m("dfe_RowVarColumn", 0, kNone, 0, DFE_OPCODE_NONE, nullptr, 0, DFE_META_INTERNAL_ID);
    return &m;
}
const a_dfe_meta *field_write_meta() {
    static const dfe_SimpleMeta m("dfe_FieldWrite", 0, kNone, 0, DFE_OPCODE_NONE, nullptr, 0, DFE_META_INTERNAL_ID);
    return &m;
}

}  // namespace

// ---- procedure variables ----

dfe_Variable::dfe_Variable(const void *name, const char *text, int32_t level, const a_dfe_domain &declared)
    : varName(name), varText(text), varNumber(uint16_t(level)) {
    childCount = 0;
    domain = declared;
    flags |= DFE_FLAG_NULLABLE;
    opcode = DFE_OP_VARIABLE;
    meta = variable_meta();
}

dfe_Variable::dfe_Variable(const dfe_Variable &source, dfe_BuildHeap *heap)
    : dfe_Leaf(source, heap),
      varName(source.varName),
      varText(source.varText),
      varNumber(source.varNumber),
      valueKnown(source.valueKnown),
      varFlag(source.varFlag),
      needsContext(source.needsContext) {}

dfe_Variable *dfe_Variable::Create(dfe_BuildHeap *heap, const void *name, const char *text, int32_t level,
                                   const a_dfe_domain &declared) {
    return make<dfe_Variable>(heap, name, text, level, declared);
}

bool dfe_Variable::EqualShallow(dfe_Base *other, int) {
    if (other == this) return true;
    if (!other->IsKind(kKind)) return false;
    const auto *v = static_cast<const dfe_Variable *>(other);
    return v->varNumber == varNumber && v->varName == varName && v->varFlag == varFlag;
}

dfe_Base *dfe_Variable::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_Variable))) dfe_Variable(*this, heap);
}

// ---- row-variable columns ----

dfe_RowVarColumn::dfe_RowVarColumn(uint32_t id, uint16_t slot, uint32_t column, const a_dfe_domain &d)
    : rowId(id), rowSlot(slot), rowColumn(column) {
    childCount = 0;
    domain = d;
    flags |= DFE_FLAG_NULLABLE;
    opcode = DFE_OP_ROWVAR_COLUMN;
    meta = rowvar_column_meta();
}

dfe_RowVarColumn::dfe_RowVarColumn(const dfe_RowVarColumn &source, dfe_BuildHeap *heap)
    : dfe_Leaf(source, heap),
      rowId(source.rowId),
      rowSlot(source.rowSlot),
      rowColumn(source.rowColumn),
      valueKnown(source.valueKnown) {}

dfe_RowVarColumn *dfe_RowVarColumn::Create(dfe_BuildHeap *heap, uint32_t rowId, uint16_t slot, uint32_t column,
                                           const a_dfe_domain &d) {
    return make<dfe_RowVarColumn>(heap, rowId, slot, column, d);
}

dfe_Base *dfe_RowVarColumn::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_RowVarColumn))) dfe_RowVarColumn(*this, heap);
}

// ---- field writes ----

dfe_FieldWrite::dfe_FieldWrite(dfe_Base *value, a_column_def *c) : dfe_Unary(value), column(c) {
    if (c != nullptr) {
        dfe_domain_of_column(&domain, c);
        if (c->allows_null()) flags |= DFE_FLAG_NULLABLE;
    }
    meta = field_write_meta();
}

dfe_FieldWrite::dfe_FieldWrite(const dfe_FieldWrite &source, dfe_BuildHeap *heap)
    : dfe_Unary(source, heap), column(source.column) {}

dfe_FieldWrite *dfe_FieldWrite::Create(dfe_BuildHeap *heap, dfe_Base *value, a_column_def *c) {
    return make<dfe_FieldWrite>(heap, value, c);
}

dfe_Base *dfe_FieldWrite::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_FieldWrite))) dfe_FieldWrite(*this, heap);
}
