// Conditional nodes (see dfe_cond.h).
#include "engine/expr/dfe_cond.h"

#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_evaluate.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

namespace {
// Releases the old content before the reset, or its reference would be lost. A packed decimal's
// domain length is already in the prec_scale layout, so it is copied as it stands.
void null_of_domain(a_value &value, const a_dfe_domain &d) {
    val_release(value);
    val_init(value);
    value.domain = uint8_t(d.domain());
    value.owner = uint8_t(d.representation());
    if (d.representation() == DTYPE_PACKED_DECIMAL) value.prec_scale = d.length;
}
}  // namespace

dfe_If *dfe_If::Create(dfe_BuildHeap *heap) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[kKind], sizeof(dfe_If))) dfe_If();
}

void dfe_If::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_NAry::Init(builder, args);
    bool any = false;
    // The condition counts too, even with the CASE mark, so the flag errs towards nullable.
    for (uint32_t i = 0; i < 3 && i < ChildCount(); i++) any = any || (Child(i) != nullptr && Child(i)->IsNullable());
    dfe_set_nullable(this, any);
}

int dfe_If::EvaluateAtBuildTime(dfe_Builder *builder, int eval_flags, a_value &value) {
    if (!dfe_stack_ok()) return 0;
    a_value t;
    val_init(t);
    // A missing condition counts as code 1, which the test below takes as no value.
    const int c = Child(0) != nullptr ? dfe_evaluate_node(Child(0), builder, eval_flags, t) : 1;
    if (err_pending()) {
        val_release(t);
        null_of_domain(value, domain);
        return 3;
    }
    // Codes up to 1 leave `value` untouched.
    if (c <= 1) {
        val_release(t);
        return 1;
    }
    // Both answers are read from t before it is released.
    const bool unknown = t.null != 0;
    const bool holds = !unknown && (t.word0 & 0xFF) != 0;
    val_release(t);
    if (unknown && !HasCaseMark()) {
        null_of_domain(value, domain);
        return c;
    }
    dfe_Base *chosen = Child(holds ? 1 : 2);
    if (chosen == nullptr) return 1;
    a_value v;
    val_init(v);
    const int d = dfe_evaluate_node(chosen, builder, eval_flags, v);
    if (err_pending()) {
        val_release(v);
        null_of_domain(value, domain);
        return 3;
    }
    if (d <= 1) {
        val_release(v);
        return 1;
    }
    // v is not released after this: its reference passes to `value`, whose old content goes first.
    val_release(value);
    value = v;
    // A condition code of 3 and a branch code of 2 give 2.
    return c < d ? c : d;
}

dfe_Base *dfe_If::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[kKind], sizeof(dfe_If))) dfe_If(*this, heap);
}
