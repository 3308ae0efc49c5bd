// Host-variable and identity opcodes (146-148): the value of a host
// variable of the statement (through the build heap's host-variable store),
// whether one is present, and the next autoincrement value of an identity
// column. A missing host value is NULL, not an error; an exhausted
// autoincrement counter raises 632 naming the column and ends the run
// rejected.
#include "engine/build/dfe_build_heap.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/machine/dfm_family_ops.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"

namespace {

inline dfm_ValueStack &stack(dfm_RunState *s) { return *s->machine->valueStack; }
inline const dfe_BuildHeap *build_heap(dfm_RunState *s) {
    return static_cast<const dfe_BuildHeap *>(s->machine->buildHeap);
}

void push_null(dfm_RunState *s) {
    stack(s).Push(0, 0, STACK_TAG_PLAIN);
    s->nullFlag = 1;
}

}  // namespace

void dfm_op_hostvar_read(dfm_RunState *s) {
    a_value v;
    val_init(v);
    v.null = 1;
    const dfe_BuildHeap *heap = build_heap(s);
    if (heap == nullptr || !dfe_heap_hostvar_value(heap, s->pc->instr.operand, v) || v.null) {
        val_release(v);
        push_null(s);
        return;
    }
    stack(s).PushValue(v);
    val_release(v);
}

void dfm_op_hostvar_present(dfm_RunState *s) {
    const dfe_BuildHeap *heap = build_heap(s);
    s->pred = heap != nullptr && dfe_heap_hostvar_valid(heap, s->pc->instr.operand) ? 1 : 0;
}

// The low word, and the high word only for the wider types: the integer
// types up to unsigned int (codes 2-6) take one word.
void dfm_op_col_identity(dfm_RunState *s) {
    s->cursor.NextSlot();
    auto *column = reinterpret_cast<a_column_def *>(uintptr_t(s->cursor.cur->w[0]));
    const int64_t next = column != nullptr && column->table != nullptr ? column->table->NextAutoincrement(column, 1) : 0;
    if (next == 0) {
        // No value left in the counter: the row must not go on with a
        // NULL as if it were inserted.
        err_raise(ERR_VALUE_OUT_OF_RANGE, column != nullptr ? column->name() : "");
        push_null(s);
        dfm_finishReject(s);
        return;
    }
    const uint64_t bits = uint64_t(next);
    const uint32_t code = column != nullptr ? column->domain_code() : 0;
    stack(s).Push(uint32_t(bits), code >= 2 && code <= 6 ? 0 : uint32_t(bits >> 32), STACK_TAG_PLAIN);
}
