// Column, record-id, quantifier and other leaves (see dfe_leaves.h).
#include "engine/expr/dfe_leaves.h"

#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/catalog/column_def.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/request_error.h"
#include "engine/search/qog_quantifier.h"
#include "utils/messages/err_assertion.h"

namespace {

const uint8_t kNone[8] = {22, 22, 22, 22, 22, 22, 22, 22};
const uint8_t kOneAny[8] = {0, 22, 22, 22, 0, 22, 22, 22};

// The kind of T picks the heap tag, so T must be the exact class being built. Arguments are taken
// by value: pointers pass through unchanged, but a constructor taking a reference would see a copy
// that lasts only for this call.
template <class T, class... A>
T *make(dfe_BuildHeap *heap, A... a) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[T::kKind], sizeof(T))) T(a...);
}

const a_dfe_meta *field_read_meta() {
    // Built on the first call and kept until the program ends; nodes store the bare pointer in
    // meta, so the object has to outlive them all.
    static const dfe_SimpleMeta m("dfe_FieldRead", 0, kNone, 0, DFE_OPCODE_NONE, nullptr, 0, DFE_META_INTERNAL_ID);
    return &m;
}
const a_dfe_meta *field_rid_meta() {
    static const dfe_SimpleMeta m("dfe_FieldRID", 29, kNone, 0, DFE_OPCODE_NONE, nullptr, 0, DFE_META_INTERNAL_ID);
    return &m;
}
const a_dfe_meta *field_orig_rid_meta() {
    static const dfe_SimpleMeta m("dfe_FieldOrigRID", 29, kNone, 0, DFE_OPCODE_NONE, nullptr, 0,
                                  DFE_META_INTERNAL_ID);
    return &m;
}
const a_dfe_meta *identity_meta() {
    static const dfe_SimpleMeta m("dfe_Identity", 0, kNone, 0, DFE_OPCODE_NONE, nullptr, 0, DFE_META_INTERNAL_ID);
    return &m;
}

void record_id_domain(a_dfe_domain *d) { dfe_domain_init(d, 29, -1, 0, 0); }

}  // namespace

void dfe_Base::SetDomainAndNullable(const a_dfe_domain &d, int nullable) {
    domain = d;
    // Only the lowest bit of nullable counts, so 1 and 3 make the node nullable while 0 and 2 do
    // not.
    dfe_set_nullable(this, nullable & 1);
}

// The representation of the type's storage class decides what the column's width means: a byte
// length for strings (the character-length flag is 0), a precision for packed decimals, nothing
// for the rest. A packed decimal of width 10 and scale 2 gets the word 10 | 2 << 8, which is 522.
// No user type is passed on, so the result has none.
void dfe_domain_of_column(a_dfe_domain *d, const a_column_def *column) {
    const int code = int(column->domain_code());
    const int cls = dtype_class_of(code);
    const int rep = dtype_class(cls).representation;
    if (rep == DTYPE_STRING)
        dfe_domain_init(d, code, int(column->width()), 0, 0);
    else if (rep == DTYPE_PACKED_DECIMAL)
        dfe_domain_init(d, code, int(column->width()), int(column->scale()), 0);
    else
        dfe_domain_init(d, code, -1, 0, 0);
}

// ---- quantifier references ----

const a_dfe_meta *dfe_Quantifier::Meta() {
    static const dfe_SimpleMeta m("dfe_Quantifier", 0, kNone, 0, DFE_OPCODE_NONE, nullptr, 0, DFE_META_INTERNAL_ID);
    return &m;
}

dfe_Quantifier::dfe_Quantifier(qog_Quantifier *q, qog_ColumnEntry *entry, bool nullable)
    : quantifier(q), columnEntry(entry) {
    stateFlags &= uint8_t(~DFE_STATE_STRING_EXPRESSION);
    childCount = 0;
    meta = Meta();
    // A quantifier that supplies NULLs can yield NULL even for a column declared NOT NULL, so
    // either source is enough to make the node nullable.
    dfe_set_nullable(this, nullable || (q != nullptr && q->IsNullSupplying()));
}

// The copy points at the same quantifier, column entry, table and extra as its source; none of
// them is duplicated, and the node frees none of them.
dfe_Quantifier::dfe_Quantifier(const dfe_Quantifier &source, dfe_BuildHeap *heap)
    : dfe_Leaf(source, heap),
      quantifier(source.quantifier),
      columnEntry(source.columnEntry),
      tableName(source.tableName),
      quantifierExtra(source.quantifierExtra) {
    stateFlags &= uint8_t(~DFE_STATE_STRING_EXPRESSION);
}

dfe_Quantifier *dfe_Quantifier::Create(dfe_BuildHeap *heap, qog_Quantifier *q, qog_ColumnEntry *entry,
                                       bool nullable) {
    return make<dfe_Quantifier>(heap, q, entry, nullable);
}

bool dfe_Quantifier::IsForXml() const {
    dfe_Base *e = columnEntry != nullptr ? columnEntry->DefiningExpression() : nullptr;
    return e != nullptr && e->IsForXml();
}

// Afterwards the node no longer counts as a quantifier reference: IsQuantifierRef answers false,
// ComputeHash falls back to the leaf's hash and EqualShallow matches only the node itself.
void dfe_Quantifier::ReleaseOptimizerLinks() {
    dfe_Leaf::ReleaseOptimizerLinks();
    quantifier = nullptr;
    columnEntry = nullptr;
}

uint32_t dfe_Quantifier::ComputeHash() {
    if (quantifier == nullptr) return dfe_Leaf::ComputeHash();
    // A column of a group block hashes as the expression that defines it, so the reference and
    // that expression get the same hash.
    if (quantifier->RangesOverGroupBlock() && columnEntry != nullptr && columnEntry->DefiningExpression() != nullptr)
        return columnEntry->DefiningExpression()->GetHash();
    // The shift binds tighter than the exclusive or: a hash key of 5 and a first id of 3 give 80 ^
    // 3 = 83. A missing column entry counts as id 0.
    return quantifier->GetHashKey() << 4 ^ (columnEntry != nullptr ? columnEntry->FirstId() : 0u);
}

bool dfe_Quantifier::EqualShallow(dfe_Base *other, int) {
    if (quantifier == nullptr) return other == this;
    // The kind must match because the record-id classes inherit this method: without the test, a
    // dfe_FieldRID and a dfe_FieldOrigRID over one quantifier and entry would compare equal.
    if (!other->IsQuantifierRef() || other->GetKind() != GetKind()) return false;
    qog_Quantifier *oq = other->GetQuantifier();
    qog_ColumnEntry *oe = other->GetQuantifierInfo();
    if (oq == nullptr || !quantifier->SameAs(oq)) return false;
    const uint32_t mine = columnEntry != nullptr ? columnEntry->SecondId() : 0;
    const uint32_t theirs = oe != nullptr ? oe->SecondId() : 0;
    return mine == theirs;
}

// Each concrete class overrides this with its own kind and size; a subclass that inherited it
// would be cloned as a plain dfe_Quantifier and lose its own fields and behaviour.
dfe_Base *dfe_Quantifier::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_Quantifier))) dfe_Quantifier(*this, heap);
}

dfe_Base *dfe_QuantifierRID::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_QuantifierRID))) dfe_QuantifierRID(*this, heap);
}

// ---- column reads ----

const a_dfe_meta *dfe_FieldRead::Meta() { return field_read_meta(); }

dfe_FieldRead::dfe_FieldRead(a_column_def *c, qog_Quantifier *q, qog_ColumnEntry *entry)
    : dfe_Quantifier(q, entry, c != nullptr && c->allows_null()), column(c) {
    if (c != nullptr) dfe_domain_of_column(&domain, c);
    opcode = 0;
    // The base constructor has already set meta to the quantifier's description, so it must be
    // replaced here, after the base has run. The record-id constructors do the same.
    meta = field_read_meta();
}

dfe_FieldRead *dfe_FieldRead::Create(dfe_BuildHeap *heap, a_column_def *c, qog_Quantifier *q,
                                     qog_ColumnEntry *entry) {
    return make<dfe_FieldRead>(heap, c, q, entry);
}

// With a quantifier, its key is shifted by 16 and mixed with the column id: key 3 and column 7
// give 196608 ^ 7 = 196615. Without one, all columns of a table share the object id as hash, which
// costs only collisions, since such a read equals nothing but itself.
uint32_t dfe_FieldRead::ComputeHash() {
    const uint32_t id = column != nullptr ? column->column_id() : 0;
    if (quantifier == nullptr) return column != nullptr ? uint32_t(column->object_id) : 0;
    return quantifier->GetHashKey() << 16 ^ id;
}

bool dfe_FieldRead::EqualShallow(dfe_Base *other, int) {
    if (quantifier == nullptr) return other == this;
    if (!other->IsFieldRead()) return false;
    qog_Quantifier *oq = other->GetQuantifier();
    // Columns are compared by address, so two reads match only when both point at the same
    // a_column_def object.
    return oq != nullptr && quantifier->SameAs(oq) && other->GetColumn() == column;
}

dfe_Base *dfe_FieldRead::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_FieldRead))) dfe_FieldRead(*this, heap);
}

// ---- record ids ----

dfe_FieldRID::dfe_FieldRID(qog_Quantifier *q, qog_ColumnEntry *entry) : dfe_QuantifierRID(q, entry) {
    record_id_domain(&domain);
    opcode = 296;
    meta = field_rid_meta();
}

dfe_FieldRID *dfe_FieldRID::Create(dfe_BuildHeap *heap, qog_Quantifier *q, qog_ColumnEntry *entry) {
    return make<dfe_FieldRID>(heap, q, entry);
}

dfe_Base *dfe_FieldRID::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_FieldRID))) dfe_FieldRID(*this, heap);
}

dfe_FieldOrigRID::dfe_FieldOrigRID(qog_Quantifier *q, qog_ColumnEntry *entry) : dfe_QuantifierRID(q, entry) {
    record_id_domain(&domain);
    opcode = 297;
    meta = field_orig_rid_meta();
}

dfe_FieldOrigRID *dfe_FieldOrigRID::Create(dfe_BuildHeap *heap, qog_Quantifier *q, qog_ColumnEntry *entry) {
    return make<dfe_FieldOrigRID>(heap, q, entry);
}

dfe_Base *dfe_FieldOrigRID::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_FieldOrigRID))) dfe_FieldOrigRID(*this, heap);
}

// ---- identity values ----

dfe_Identity::dfe_Identity(a_column_def *c) : column(c) {
    childCount = 0;
    const int code = c != nullptr ? int(c->domain_code()) : 8;
    // Codes 2 to 7 are kept and everything else becomes 8: a column of code 5 gives 5, while code
    // 9 or a missing column gives 8.
    dfe_domain_init(&domain, code >= 2 && code <= 7 ? code : 8, -1, 0, 0);
    flags |= DFE_FLAG_NULLABLE;
    opcode = 170;
    meta = identity_meta();
}

dfe_Identity *dfe_Identity::Create(dfe_BuildHeap *heap, a_column_def *c) { return make<dfe_Identity>(heap, c); }

dfe_Base *dfe_Identity::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_Identity))) dfe_Identity(*this, heap);
}

// ---- scalar subqueries ----

dfe_Subselect::dfe_Subselect(qog_Quantifier *q, qog_ColumnEntry *entry, a_dfe_row *row, const a_dfe_domain &d)
    : dfe_Quantifier(q, entry, true), correlations(row != nullptr ? row : a_dfe_row::create(this, 0)) {
    domain = d;
    opcode = 291;
    // The base constructor set the count to 0; it is taken again here, once correlations is in
    // place, so that it agrees with ChildCount.
    childCount = uint16_t(ChildCount());
}

dfe_Subselect::dfe_Subselect(const dfe_Subselect &source, dfe_BuildHeap *heap)
    : dfe_Quantifier(source, heap), planLink(source.planLink) {
    // The row is copied, not shared, because each node's destructor destroys its own row; a shared
    // one would be destroyed twice. The plan link is not owned and is simply carried over.
    if (source.correlations != nullptr) correlations = a_dfe_row::copy(*source.correlations, this);
    childCount = uint16_t(ChildCount());
}

dfe_Subselect::~dfe_Subselect() { a_dfe_row::destroy(correlations); }

dfe_Subselect *dfe_Subselect::Create(dfe_BuildHeap *heap, qog_Quantifier *q, qog_ColumnEntry *entry, a_dfe_row *row,
                                     const a_dfe_domain &d) {
    // Written out instead of using make, so that the domain is passed on by reference and not
    // copied for the call.
    return ::new (heap_new(heap, dfe_kind_heap_tags[kKind], sizeof(dfe_Subselect))) dfe_Subselect(q, entry, row, d);
}

dfe_Base *dfe_Subselect::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_Subselect))) dfe_Subselect(*this, heap);
}

// Empty until the execution layer installs its evaluator; a subselect evaluated before that ends
// in DFE_ERR_NO_SUBQUERY.
dfe_SubselectHooks dfe_subselectHooks = {nullptr};

namespace {
// Finds the plan through the node that owns the frame. Both failures answer 0, but only a missing
// plan or evaluator raises an error here; when evaluate itself fails, its error is already
// pending.
int subselect_call(dfm_CallFrame *frame) {
    dfo_Base *plan = frame->owner != nullptr ? frame->owner->GetPlanLink() : nullptr;
    if (plan == nullptr || dfe_subselectHooks.evaluate == nullptr) {
        err_assertion_request(DFE_ERR_NO_SUBQUERY, "No subquery for subselect");
        return 0;
    }
    return dfe_subselectHooks.evaluate(plan, frame) ? 1 : 0;
}
}  // namespace

void dfe_Subselect::FillCallInfo(dfm_CallFrame *frame) {
    frame->callback = subselect_call;
    // With this flag set, a NULL argument would make the result NULL without a call. A subquery
    // must still run then: one that counts rows, for example, has a result even when its
    // correlation value is NULL.
    frame->frame_flags &= uint8_t(~dfm_CallFrame::FF_NULL_IN_NULL_OUT);
}

// ---- placeholders and the row counter ----

const a_dfe_meta *dfe_PlaceHolder::Meta() {
    static const dfe_SimpleMeta m("PlaceHolder", 34, kOneAny, 1, DFE_OPCODE_NONE, nullptr, 0, DFE_META_INTERNAL_ID);
    return &m;
}

dfe_PlaceHolder *dfe_PlaceHolder::Create(dfe_BuildHeap *heap) { return make<dfe_PlaceHolder>(heap); }

dfe_Base *dfe_PlaceHolder::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PlaceHolder))) dfe_PlaceHolder(*this, heap);
}

dfe_Number::dfe_Number() {
    childCount = 0;
    opcode = 294;
    dfe_domain_init(&domain, 5, -1, 0, 0);
}

dfe_Number *dfe_Number::Create(dfe_BuildHeap *heap) { return make<dfe_Number>(heap); }

dfe_Base *dfe_Number::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_Number))) dfe_Number(*this, heap);
}

// ---- outer references ----

const a_dfe_meta *dfe_OuterReference::Meta() {
    static const dfe_SimpleMeta m("OuterReference", 34, kOneAny, 1, DFE_OPCODE_NONE, nullptr, 0,
                                  DFE_META_INTERNAL_ID);
    return &m;
}

dfe_OuterReference::dfe_OuterReference(dfe_Base *t) : target(t) {
    childCount = 1;
    // Domain and nullability are taken from the target once. A later SetTarget or a change to the
    // target does not update them.
    if (t != nullptr) SetDomainAndNullable(t->domain, t->IsNullable() ? 1 : 0);
}

dfe_OuterReference::dfe_OuterReference(const dfe_OuterReference &source, dfe_BuildHeap *heap)
    : dfe_Leaf(source, heap), target(source.target != nullptr ? source.target->Clone(heap, 1) : nullptr) {
    childCount = 1;
}

dfe_OuterReference *dfe_OuterReference::Create(dfe_BuildHeap *heap, dfe_Base *t) {
    return make<dfe_OuterReference>(heap, t);
}

// Changes the domain only; nullability stays as it was.
void dfe_OuterReference::SetTargetDomain(const a_dfe_domain &d) {
    domain = d;
    childCount = 1;
}

dfe_Base *dfe_OuterReference::OuterReferenceTarget() const {
    dfe_Base *t = target;
    // The step limit ends the walk if references form a cycle, in which case the answer is still
    // an outer reference. Normally, a reference to a reference to a column read answers the column
    // read, and a chain ending in a null target answers null.
    for (uint32_t steps = 0; t != nullptr && t->IsOuterReference() && steps < 65536; steps++)
        t = static_cast<dfe_OuterReference *>(t)->target;
    return t;
}

qog_Quantifier *dfe_OuterReference::OuterTargetQuantifier() const {
    dfe_Base *t = OuterReferenceTarget();
    return t != nullptr ? t->GetQuantifier() : nullptr;
}

a_column_def *dfe_OuterReference::OuterTargetColumn() const {
    dfe_Base *t = OuterReferenceTarget();
    return t != nullptr ? t->GetColumn() : nullptr;
}

uint32_t dfe_OuterReference::ComputeHash() {
    // Mixing in the target's hash is free to cause collisions, because EqualShallow accepts only
    // the node itself.
    return (target != nullptr ? target->GetHash() : 0u) ^ dfe_Leaf::ComputeHash();
}

dfe_Base *dfe_OuterReference::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_OuterReference))) dfe_OuterReference(*this, heap);
}
