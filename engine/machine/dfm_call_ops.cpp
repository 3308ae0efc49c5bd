// Function-call opcodes (264-272): arguments into a built-in's call frame,
// one at a time as they are computed (fcn_arg_init, then one fcn_arg_ per
// argument with the frame pointer on the stack top between them) or all at
// once from the stack (fcn_call_stackargs); the call through the frame; the
// result onto the stack, into a result-row column (aggregate calls, whose
// running state is that column) or into the predicate register.
//
// References: an argument slot's string or buffer reference moves into the
// frame; the result is pushed with a new reference of its own. A slot read
// while the null indicator is set holds no counted reference when it is an
// argument of its own (the checked build stops the process when one does);
// fcn_call_stackargs, whose indicator covers all its arguments, gives back
// the references of the slots it turns into NULL arguments.
//
// After a call, a pending error ends the run rejected; a failed conversion
// that was not an error marks the row (RF_ROW_ERROR).
#include "engine/expr/dfe_base.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_family_ops.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"

namespace {

inline dfm_ValueStack &stack(dfm_RunState *s) { return *s->machine->valueStack; }

// The frame named by the extra slot.
dfm_CallFrame *frame_of(dfm_RunState *s) {
    s->cursor.NextSlot();
    return reinterpret_cast<dfm_CallFrame *>(uintptr_t(s->cursor.cur->w[0]));
}

struct Context {
    dfm_CallContext c;
    explicit Context(dfm_RunState *s) {
        c.allocator = s->machine->heap;
        c.options = static_cast<const a_option_snapshot *>(s->machine->options);
        c.connection = conn_current();
        c.conversion_failed = 0;
        val_init(c.scratch);
    }
    ~Context() { val_release(c.scratch); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
};

// The popped slot of argument i, under the null indicator.
template <uint8_t Tag>
void load_arg(dfm_RunState *s) {
    const uint32_t i = s->pc->instr.operand;
    uint8_t tag;
    const a_stack_cell v = *stack(s).Pop(&tag);
    auto *frame = reinterpret_cast<dfm_CallFrame *>(uintptr_t(stack(s).Top()->w0));
    if (s->nullFlag != 0) {
#ifdef ORV_MACHINE_CHECKED
        if (tag != STACK_TAG_PLAIN && v.w0 != 0) dfm_checkFailed("NULL argument slot holds a reference", i, v.w0);
#endif
        frame->SetArgNull(i);
        s->nullFlag = 0;
        return;
    }
    if constexpr (Tag == STACK_TAG_STRING)
        frame->SetArgString(i, reinterpret_cast<a_string *>(uintptr_t(v.w0)));
    else if constexpr (Tag == STACK_TAG_BUFFER)
        frame->SetArgNumeric(i, reinterpret_cast<a_numeric_buffer *>(uintptr_t(v.w0)));
    else if constexpr (Tag == 1)
        frame->SetArgWords(i, v.w0, v.w1);
    else
        frame->SetArgPointer(i, v.w0);
}

void finish_call(dfm_RunState *s, dfm_CallFrame *frame, Context &ctx, bool pushResult) {
    if (ctx.c.conversion_failed != 0) s->runFlags |= RF_ROW_ERROR;
    if (pushResult && stack(s).PushValue(frame->result) != 0) s->nullFlag = 1;
    if (err_pending()) dfm_finishReject(s);
}

}  // namespace

void dfm_ValueStack::PopToValue(a_value &v, int domain, bool isNull) {
    uint8_t tag;
    const a_stack_cell c = *Pop(&tag);
    val_release(v);
    val_init(v);
    v.domain = uint8_t(domain);
    v.owner = uint8_t(val_class(val_class_of_domain(domain)).row.default_owner);
    if (isNull) {
        // The indicator covers the slot: its string or buffer goes.
        if (tag != STACK_TAG_PLAIN) stack_release_cell(c.w0, tag);
        return;
    }
    v.null = 0;
    v.word0 = c.w0;
    v.word1 = c.w1;
    if (tag == STACK_TAG_STRING)
        v.owner = VAL_OWNER_STRING;
    else if (tag == STACK_TAG_BUFFER)
        v.owner = VAL_OWNER_BUFFER;
    if (v.owner != VAL_OWNER_INLINE && v.word0 == 0) v.null = 1;
}

void dfm_op_fcn_arg_init(dfm_RunState *s) {
    dfm_CallFrame *frame = frame_of(s);
    frame->BeginArgs();
    stack(s).Push(uint32_t(reinterpret_cast<uintptr_t>(frame)), 0, STACK_TAG_PLAIN);
}

void dfm_op_fcn_arg_V4(dfm_RunState *s) { load_arg<STACK_TAG_PLAIN>(s); }
void dfm_op_fcn_arg_V8(dfm_RunState *s) { load_arg<1>(s); }
void dfm_op_fcn_arg_str(dfm_RunState *s) { load_arg<STACK_TAG_STRING>(s); }
void dfm_op_fcn_arg_num(dfm_RunState *s) { load_arg<STACK_TAG_BUFFER>(s); }

void dfm_op_fcn_call_stackargs(dfm_RunState *s) {
    dfm_CallFrame *frame = frame_of(s);
    const uint32_t n = frame->owner != nullptr ? frame->owner->ChildCount() : frame->ArgCount();
    frame->BeginArgs();
    a_value temp;
    val_init(temp);
    for (uint32_t k = n; k-- > 0;) {
        const dfe_Base *child = frame->owner != nullptr ? frame->owner->Child(k) : nullptr;
        const int domain = child != nullptr ? child->domain.domain() : frame->GetArg(k)->domain;
        stack(s).PopToValue(temp, domain, s->nullFlag != 0);
        if (temp.null)
            frame->SetArgNull(k);
        else
            frame->SetArgValue(k, temp);
        val_release(temp);
        val_init(temp);
    }
    frame->EndArgs();
    Context ctx(s);
    frame->Call(&ctx.c);
    s->nullFlag = 0;
    finish_call(s, frame, ctx, true);
}

void dfm_op_fcn_call_varargs(dfm_RunState *s) {
    stack(s).Pop();
    dfm_CallFrame *frame = frame_of(s);
    frame->EndArgs();
    Context ctx(s);
    frame->Call(&ctx.c);
    finish_call(s, frame, ctx, true);
}

void dfm_op_fcn_agg_varargs(dfm_RunState *s) {
    stack(s).Pop();
    const uint32_t column = s->pc->instr.operand;
    dfm_CallFrame *frame = frame_of(s);
    Context ctx(s);
    dfv_Row *row = s->machine->resultRow;
    if (row != nullptr) row->GetValue(column, ctx.c.scratch);
    frame->EndArgs();
    frame->Call(&ctx.c);
    if (row != nullptr) row->SetValue(column, ctx.c.scratch);
    if (err_pending()) dfm_finishReject(s);
}

void dfm_op_fcn_pred_var_args(dfm_RunState *s) {
    stack(s).Pop();
    dfm_CallFrame *frame = frame_of(s);
    Context ctx(s);
    frame->EndArgs();
    frame->Call(&ctx.c);
    s->pred = frame->result.null ? -1 : int32_t(frame->result.word0 & 0xFF);
    if (err_pending()) dfm_finishReject(s);
}
