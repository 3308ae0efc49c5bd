// The structural node classes (see dfe_structural.h).
#include "engine/expr/dfe_structural.h"

#include <new>

#include "engine/build/dfe_builder.h"
#include "engine/build/option_snapshot.h"
#include "engine/values/compare_convert.h"

namespace {

// Gives one-child, two-child and n-ary nodes their child storage, and sets up the node that writes
// a result column. Init runs the base initialisation first, then attaches the children of the
// build record and derives nullability from them. The copy constructors clone the operands of
// unary and binary nodes, while an n-ary node copies only its row.
dfe_Base *clone_operand(dfe_Base *operand, dfe_BuildHeap *heap) {
    return operand != nullptr ? operand->Clone(heap, 1) : nullptr;
}

bool nullable(const dfe_Base *n) { return n != nullptr && n->IsNullable(); }

}  // namespace

dfe_Unary::dfe_Unary(const dfe_Unary &source, dfe_BuildHeap *heap)
    : dfe_Base(source, heap), child(clone_operand(source.child, heap)) {
    childCount = 1;
}

void dfe_Unary::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Base::Init(builder, args);
    // Replaces an operand given to the constructor, so the record must carry it again.
    child = args.children[0];
    // A missing child counts as not nullable.
    dfe_set_nullable(this, nullable(child));
}

dfe_Binary::dfe_Binary(const dfe_Binary &source, dfe_BuildHeap *heap)
    : dfe_Base(source, heap), left(clone_operand(source.left, heap)), right(clone_operand(source.right, heap)) {
    childCount = 2;
}

void dfe_Binary::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Base::Init(builder, args);
    left = args.children[0];
    right = args.children[1];
    dfe_set_nullable(this, nullable(left) || nullable(right));
}

void dfe_Binary::SetChild(uint32_t i, dfe_Base *node) {
    // An index other than 0 or 1 changes nothing.
    if (i == 0) left = node;
    if (i == 1) right = node;
}

// ChildCount is virtual, but inside this constructor it resolves to the version of dfe_NAry, which
// reads the row just stored.
dfe_NAry::dfe_NAry(a_dfe_row *row) : children(row) { childCount = uint16_t(ChildCount()); }

dfe_NAry::dfe_NAry(const dfe_NAry &source, dfe_BuildHeap *heap) : dfe_Base(source, heap) {
    if (source.children != nullptr) children = a_dfe_row::copy(*source.children, this);
    childCount = uint16_t(ChildCount());
}

dfe_NAry::~dfe_NAry() { a_dfe_row::destroy(children); }

void dfe_NAry::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Base::Init(builder, args);
    // A row handed to the constructor wins over the record. Otherwise a record of three children
    // makes a row of three, and a failed allocation leaves the node with no children.
    if (children == nullptr && args.count > 0) {
        const uint32_t n = args.count < 4 ? args.count : 4;
        children = a_dfe_row::create(this, n);
        for (uint32_t i = 0; children != nullptr && i < n; i++) children->set_node(i, args.children[i]);
    }
    bool any = false;
    for (uint32_t i = 0; i < ChildCount(); i++) any = any || nullable(children->node(i));
    dfe_set_nullable(this, any);
    // Taken again because the row may have been made just above.
    childCount = uint16_t(ChildCount());
}

void dfe_NAry::SetChild(uint32_t i, dfe_Base *node) {
    if (children != nullptr && i < children->get_count()) children->set_node(i, node);
}

dfe_PresWrite::dfe_PresWrite(const dfe_PresWrite &source, dfe_BuildHeap *heap)
    : dfe_Unary(source, heap),
      presentationType(source.presentationType),
      column(source.column),
      padBlanks(source.padBlanks) {}

void dfe_PresWrite::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_Unary::Init(builder, args);
    const a_option_snapshot *options = builder ? builder->Options() : nullptr;
    // Without a builder there are no options, and the writer does not pad.
    const bool ansi_blanks = options != nullptr && optsnap_int_value(options, OPTSNAP_ANSI_BLANKS) != 0;
    padBlanks = ansi_blanks && val_current_collations().blank_padding ? 1 : 0;
}

dfe_Base *dfe_PresWrite::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_PresWrite))) dfe_PresWrite(*this, heap);
}

const a_dfe_meta *dfe_PresWrite::Meta() {
    static const uint8_t args[8] = {0, 22, 22, 22, 0, 22, 22, 22};
    static const dfe_SimpleMeta meta("dfe_PresWrite", 34, args, 1, DFE_OPCODE_NONE, nullptr, 0, DFE_META_INTERNAL_ID);
    return &meta;
}
