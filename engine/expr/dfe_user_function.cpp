// The user-defined function call node (see dfe_user_function.h).
#include "engine/expr/dfe_user_function.h"

#include <new>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_user_functions.h"
#include "engine/expr/dfe_meta.h"
#include "engine/machine/dfm_call_frame.h"

// Creates, compares and copies the call node of a user-defined function, and prepares its call.
// The handle ties these together: it is stored at creation, compared for equality and written to
// the call frame beside the routine that runs the function.
dfe_UserFunction *dfe_UserFunction::Create(dfe_BuildHeap *heap, a_dfe_row *row, uint32_t handle) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[kKind], sizeof(dfe_UserFunction))) dfe_UserFunction(row, handle);
}

void dfe_UserFunction::Init(dfe_Builder *builder, const dfe_BuildArgs &args) {
    dfe_NAry::Init(builder, args);
    // Must follow the n-ary Init, which derives the flag from the arguments; the function can
    // return NULL even when none of them can.
    dfe_set_nullable(this, 1);
}

void dfe_UserFunction::FillCallInfo(dfm_CallFrame *frame) {
    frame->callback = dfe_user_function_call;
    frame->procedure = procHandle;
}

bool dfe_UserFunction::EqualShallow(dfe_Base *other, int equality_flags) {
    // Even a comparison of such a node with itself fails.
    if (nonDeterministic != 0) return false;
    // The base comparison runs first, and the cast relies on it having passed.
    return dfe_Base::EqualShallow(other, equality_flags) &&
           static_cast<dfe_UserFunction *>(other)->procHandle == procHandle;
}

dfe_Base *dfe_UserFunction::CloneInto(dfe_BuildHeap *heap, int) {
    return ::new (heap_new(heap, dfe_kind_heap_tags[kKind], sizeof(dfe_UserFunction))) dfe_UserFunction(*this, heap);
}

const a_dfe_meta *dfe_UserFunction::Meta() {
    static const uint8_t kAny[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    static const dfe_SimpleMeta m("UDF", 0, kAny, 99, DFE_OP_CALL_VARARGS, nullptr, DFE_OVERLOAD_VARIABLE_COUNT,
                                  DFE_META_INTERNAL_ID);
    return &m;
}
