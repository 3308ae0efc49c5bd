// Variable, row-variable column and field-write nodes (see dfe_var_nodes.h).
#include "engine/expr/dfe_var_nodes.h"

#include <string.h>

#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/builtins/class_tables.h"
#include "engine/catalog/column_def.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_meta.h"
#include "engine/machine/dfm_variables.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "utils/etc/collation.h"

namespace {

const uint8_t kNone[8] = {22, 22, 22, 22, 22, 22, 22, 22};

// The kind's number picks the heap tag, so a kind built here needs its entry in
// dfe_kind_heap_tags. Arguments travel by value, so a domain passed by reference is copied on the
// way to the constructor.
template <class T, class... A>
T *make(dfe_BuildHeap *heap, A... a) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[T::kKind], sizeof(T))) T(a...);
}

// A function-local static is built once, on the first call, and the nodes then share that one
// record through their meta pointer.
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

dfm_ProcContext *current_context() { return dfm_currentProcContext != nullptr ? dfm_currentProcContext() : nullptr; }

// A NULL of the node's domain code.
void set_null_of(a_value &value, const dfe_Base *node) {
    // Releasing comes first: val_init would otherwise overwrite what the value still holds. The
    // domain and owner are then set again, so that the NULL keeps the node's type.
    val_release(value);
    val_init(value);
    value.domain = uint8_t(node->domain.domain());
    value.owner = uint8_t(val_class(node->domain.storage_class()).row.default_owner);
}

// 32-bit FNV-1a, the fallback when no name collation is set. A null pointer and an empty text both
// give the starting number; the cast to uint8_t keeps bytes above 127 from being sign-extended.
uint32_t hash_bytes(const char *text) {
    uint32_t h = 2166136261u;
    for (const char *p = text; p != nullptr && *p != 0; p++) h = (h ^ uint8_t(*p)) * 16777619u;
    return h;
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

// The name and text pointers are copied, not what they point to, so both must outlive the clone as
// well as the source.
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
    dfe_Variable *node = make<dfe_Variable>(heap, name, text, level, declared);
    // The condition groups as (heap set and variablesVary) ? 0 : 1, so a null heap counts as one
    // whose variables do not vary.
    node->valueKnown = heap != nullptr && heap->variablesVary ? 0 : 1;
    return node;
}

namespace {

// Null covers three cases alike: no context, a context without a scope, and no such variable at
// that level. Callers treat them all as a missing variable.
dfm_Variable *lookup(const dfe_Variable *node) {
    dfm_ProcContext *context = current_context();
    return context != nullptr && context->scope != nullptr ? dfm_find_variable(context, node->varName, node->varNumber)
                                                           : nullptr;
}

}  // namespace

// False means that no value can be told now; a NULL is a known value and returns true.
bool dfe_Variable::GetCurrentValue(a_value &value) {
    if (!HasCurrentValue()) return false;
    dfm_Variable *v = lookup(this);
    if (v == nullptr || v->value.null) {
        set_null_of(value, this);
        return true;
    }
    val_release(value);
    val_init(value);
    val_copy(value, v->value);
    // The copy brings the variable's own domain code with it, so the node's code is written after
    // val_copy, not before.
    value.domain = uint8_t(domain.domain());
    return true;
}

// Unlike GetCurrentValue this does not ask HasCurrentValue, so a variable that varies between
// executions still gives its address. The value is marked defined even if the caller then only
// reads it.
a_value *dfe_Variable::CurrentValueAddress() {
    dfm_Variable *v = lookup(this);
    if (v == nullptr) return nullptr;
    v->value.defined = 1;
    return &v->value;
}

// False also covers a value that is not known yet, so it must not be read as proof that the
// variable holds something.
bool dfe_Variable::IsNullValue() const {
    if (!HasCurrentValue()) return false;
    const dfm_Variable *v = lookup(this);
    return v == nullptr || v->value.null;
}

// The flag word is left out, so nodes differing only in it share a hash and EqualShallow tells
// them apart. Level 3 contributes 3 << 2 = 12.
uint32_t dfe_Variable::ComputeHash() {
    const UTCollationImplementationBase *names = val_current_collations().names;
    const uint32_t name_hash =
        varText == nullptr ? 0
        : names != nullptr ? names->Hash(reinterpret_cast<const uint8_t *>(varText), strlen(varText))
                           : hash_bytes(varText);
    return dfe_Base::ComputeHash() ^ (uint32_t(varNumber) << 2) ^ name_hash;
}

// The node keeps the level in 16 bits and it is widened again here, so a match needs a level from
// 0 to 65535.
bool dfe_variable_matches(const dfe_Variable *node, const dfm_Variable *variable, uint32_t flag) {
    return node != nullptr && variable != nullptr && variable->level == int32_t(node->varNumber) &&
           variable->name == node->varName && node->varFlag == flag;
}

bool dfe_Variable::EqualShallow(dfe_Base *other, int) {
    if (other == this) return true;
    // The kind must be checked before the static_cast below. The domain and valueKnown take no
    // part in the comparison.
    if (!other->IsKind(kKind)) return false;
    const auto *v = static_cast<const dfe_Variable *>(other);
    return v->varNumber == varNumber && v->varName == varName && v->varFlag == varFlag;
}

// valueKnown comes from the source node; the target heap's variablesVary is not asked again, as
// Create would do.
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
    dfe_RowVarColumn *node = make<dfe_RowVarColumn>(heap, rowId, slot, column, d);
    node->valueKnown = heap != nullptr && heap->variablesVary ? 0 : 1;
    return node;
}

bool dfe_RowVarColumn::GetCurrentValue(a_value &value) {
    if (!valueKnown) return false;
    dfm_ProcContext *context = current_context();
    a_value got;
    val_init(got);
    // The read goes into a temporary, so the caller's value is released only once there is
    // something to replace it. The plain assignment hands over what the temporary holds, which is
    // why it is not released on this path.
    if (context != nullptr && dfm_rowvar_column_read(context, rowColumn, rowId, rowSlot, got)) {
        val_release(value);
        value = got;
        return true;
    }
    val_release(got);
    set_null_of(value, this);
    return true;
}

// A column whose value varies gives no address, where dfe_Variable would still give one.
a_value *dfe_RowVarColumn::CurrentValueAddress() {
    if (!valueKnown) return nullptr;
    dfm_ProcContext *context = current_context();
    return context != nullptr ? dfm_rowvar_column_ref(context, rowColumn, rowId, rowSlot) : nullptr;
}

bool dfe_RowVarColumn::IsNullValue() const {
    if (!valueKnown) return false;
    dfm_ProcContext *context = current_context();
    a_value got;
    val_init(got);
    // A missing context counts as a failed read and so as NULL, in step with GetCurrentValue. The
    // temporary is released whatever the outcome.
    const bool value = context != nullptr && dfm_rowvar_column_read(context, rowColumn, rowId, rowSlot, got);
    val_release(got);
    return !value;
}

// Different columns may collide: row 1, slot 2, column 3 adds 4 ^ 4 ^ 3 = 3, the same as row 0,
// slot 0, column 3. That does no harm, since EqualShallow accepts only the same node.
uint32_t dfe_RowVarColumn::ComputeHash() {
    return (dfe_Base::ComputeHash() << 3) ^ (rowId << 2) ^ (uint32_t(rowSlot) * 2) ^ rowColumn;
}

dfe_Base *dfe_RowVarColumn::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_RowVarColumn))) dfe_RowVarColumn(*this, heap);
}

// ---- field writes ----

dfe_FieldWrite::dfe_FieldWrite(dfe_Base *value, a_column_def *c) : dfe_Unary(value), column(c) {
    // Without a column the domain, nullability and opcode stay as the unary base left them; only
    // the meta record is set.
    if (c != nullptr) {
        dfe_domain_of_column(&domain, c);
        if (c->allows_null()) flags |= DFE_FLAG_NULLABLE;
        // The field-write operation of the column's storage class.
        opcode = class_field_access(val_class_of_domain(int(c->domain_code()))).write;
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
