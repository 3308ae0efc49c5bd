// Built-in call nodes (see dfe_builtin.h).
#include "engine/expr/dfe_builtin.h"

#include <new>

#include "engine/values/row.h"
#include "engine/values/value.h"

uint32_t dfe_Builtin::ComputeHash() { return dfe_NAry::ComputeHash() ^ uint32_t(meta ? meta->id : 0); }

void dfe_set_domain(dfe_Base *node, const a_dfe_domain &d) { node->domain = d; }

dfe_BuiltinNop *dfe_BuiltinNop::Wrap(dfe_BuildHeap *heap, dfe_Base *child, const a_dfe_meta *descriptor) {
    auto *nop = ::new (alloc_node(heap, kKind, sizeof(dfe_BuiltinNop))) dfe_BuiltinNop();
    dfe_BuildArgs args{};
    args.count = 1;
    args.children[0] = child;
    args.domain = child->domain.domain();
    args.char_length = child->domain.char_length;
    args.opcode = 1;
    args.meta = descriptor != nullptr ? descriptor : NopMeta();
    nop->Init(nullptr, args);
    nop->domain = child->domain;  // the exact domain: length, precision and scale, user type
    return nop;
}

uint32_t dfe_BuiltinNop::ComputeHash() {
    dfe_Base *c = Child(0);
    return c != nullptr ? c->GetHash() : 0;
}

int dfe_BuiltinNop::ComputeAtBuildTime(dfe_Builder *, a_value &value, const dfv_Row *arguments) {
    if (arguments != nullptr && arguments->ColumnCount() > 0) arguments->GetValue(0, value);
    return 3;
}

dfe_Base *dfe_BuiltinNop::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (alloc_node(heap, kKind, sizeof(dfe_BuiltinNop))) dfe_BuiltinNop(*this, heap);
}

const a_dfe_meta *dfe_BuiltinNop::NopMeta() {
    static const uint8_t args[8] = {22, 22, 22, 22, 22, 22, 22, 22};
    static const dfe_SimpleMeta meta("dfe_NOP", 0, args, 1, 1, nullptr, 0, DFE_META_INTERNAL_ID);
    return &meta;
}
