// Control, stack and truth-value opcodes, and the handler table.
//
// Every handler gets the run state; the operand is the u32 of the
// instruction's first slot, an extra slot is fetched with NextSlot. The
// "_fix" forms move cells without looking at them; the "_str" and "_num"
// forms keep reference counts right (a copy adds one, a drop or an overwritten
// cell releases one). The families in files of their own fill their entries
// through dfm_fillFamilyHandlers; opcodes of families not built yet fail the
// request and reject.
#include "engine/machine/dfm_family_ops.h"
#include "engine/machine/dfm_machine.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/containers/a_base_vector.h"
#include "utils/messages/err_assertion.h"

namespace {

// Reads the slot the cursor is on now, so a handler that also needs extra slots must take the
// operand before its first NextSlot, as op_jmptbl does.
inline uint32_t operand(dfm_RunState *s) { return s->cursor.cur->instr.operand; }
inline dfm_ValueStack &stack(dfm_RunState *s) { return *s->machine->valueStack; }

// Counts one more holder for the object whose 32-bit address is in w0. Zero stands for no object,
// and a plain tag matches neither branch, so the templates below can call this for every cell
// kind.
void add_ref(uint32_t w0, uint8_t tag) {
    if (w0 == 0) return;
    if (tag == STACK_TAG_STRING)
        dbstr_ref(reinterpret_cast<a_string *>(uintptr_t(w0)));
    else if (tag == STACK_TAG_BUFFER)
        ++reinterpret_cast<a_numeric_buffer *>(uintptr_t(w0))->refs;
}

// Every rejecting opcode that tests or states a result ends here, so it is counted on the machine.
// op_unbuilt and op_pred_assert call dfm_finishReject directly, and their error exits stay out of
// that count.
void reject(dfm_RunState *s) {
    dfm_countReject(s->machine);
    dfm_finishReject(s);
}

void op_nothing(dfm_RunState *) {}

void op_unbuilt(dfm_RunState *s) {
    const char *name = dfm_opcodeName(s->cursor.cur->instr.opcode);
    err_assertion_request(106105, "Unexpected opcode %s while running", name != nullptr ? name : "?");
    dfm_finishReject(s);
}

// --- truth values ---------------------------------------------------------
void op_pred_is_true(dfm_RunState *s) { s->pred = s->pred == 1 ? 1 : 0; }
void op_pred_is_false(dfm_RunState *s) { s->pred = s->pred == 0 ? 1 : 0; }
// pred has three values: 1 true, 0 false, -1 unknown. The three tests collapse it to 1 or 0, so no
// unknown is left after them.
void op_pred_is_unknown(dfm_RunState *s) { s->pred = s->pred == -1 ? 1 : 0; }
void op_pred_not(dfm_RunState *s) {
    // NOT of unknown stays unknown.
    if (s->pred != -1) s->pred = s->pred == 0 ? 1 : 0;
}
// Only false (0) fails an assertion. Unknown (-1) passes like true and is turned into 1.
void op_pred_assert(dfm_RunState *s) {
    if (s->pred != 0) {
        s->pred = 1;
        return;
    }
    if (dfm_machineHooks.raiseAssertion != nullptr) dfm_machineHooks.raiseAssertion(s->machine->buildHeap, operand(s));
    // The run ends only when the hook left an error pending; otherwise it goes on with pred still
    // 0.
    if (err_pending()) dfm_finishReject(s);
}

// --- null indicator -------------------------------------------------------
void op_unset_null(dfm_RunState *s) { s->nullFlag = 0; }
void op_set_null(dfm_RunState *s) { s->nullFlag = 1; }
// Parks the null indicator on the value stack and clears it, so that the next operand is computed
// with an indicator of its own. op_unprsv_null merges the two.
void op_prsv_null(dfm_RunState *s) {
    stack(s).Push(uint32_t(s->nullFlag), 0, STACK_TAG_PLAIN);
    s->nullFlag = 0;
}
// Expects the saved indicator just below the top value, and leaves the value in the indicator's
// cell, one cell fewer in all.
void op_unprsv_null(dfm_RunState *s) {
    dfm_ValueStack &vs = stack(s);
    uint8_t tag;
    a_stack_cell v = *vs.Pop(&tag);
    uint8_t *saved_tag;
    a_stack_cell *saved = vs.Top(&saved_tag);
    // Either operand being NULL makes the result NULL: saved 1 and current 0 give 1.
    s->nullFlag = (s->nullFlag != 0 || saved->w0 != 0) ? 1 : 0;
    *saved = v;
    *saved_tag = tag;
}

// --- constants and moves --------------------------------------------------
void op_push_32(dfm_RunState *s) { stack(s).Push32(operand(s)); }
// Both words come from one extra slot, as the operand has room for only 32 bits.
void op_push_64(dfm_RunState *s) {
    s->cursor.NextSlot();
    stack(s).Push(s->cursor.cur->w[0], s->cursor.cur->w[1], STACK_TAG_PLAIN);
}
template <uint8_t Tag>
void op_push_ref(dfm_RunState *s) {
    s->cursor.NextSlot();
    uint32_t w0 = s->cursor.cur->w[0];
    // The pushed cell gets its own reference, so dropping it later leaves the one behind the
    // program's constant untouched.
    add_ref(w0, Tag);
    stack(s).Push(w0, 0, Tag);
}
// The popped word becomes pred unchanged; it is not reduced to 1, 0 or -1.
void op_pop_ret_32(dfm_RunState *s) { s->pred = int32_t(stack(s).Pop()->w0); }
void op_pop_32(dfm_RunState *s) { stack(s).Pop(); }
// Removes the cell under the top one: 7, 9 becomes 9. Only w0 is carried down; the lower cell
// keeps its w1 and tag.
void op_unpad(dfm_RunState *s) {
    dfm_ValueStack &vs = stack(s);
    uint32_t w0 = vs.Pop()->w0;
    vs.Top()->w0 = w0;
}
void op_swap_fix(dfm_RunState *s) {
    dfm_ValueStack &vs = stack(s);
    // Both cells are copied out first, because the pushes write over the places they were popped
    // from.
    a_stack_cell b = *vs.PopKind(STACK_TAG_PLAIN);
    a_stack_cell a = *vs.PopKind(STACK_TAG_PLAIN);
    vs.Push(b.w0, b.w1, STACK_TAG_PLAIN);
    vs.Push(a.w0, a.w1, STACK_TAG_PLAIN);
}
template <uint8_t Tag>
void op_dup(dfm_RunState *s) {
    dfm_ValueStack &vs = stack(s);
    a_stack_cell a = *vs.Top();
    add_ref(a.w0, Tag);
    vs.Push(a.w0, a.w1, Tag);
}
template <uint8_t Tag>
void op_dup2(dfm_RunState *s) {
    dfm_ValueStack &vs = stack(s);
    // Turns a, b into a, b, a, b. b is popped only to reach a, and goes back without a new
    // reference; the two references added are for the copies.
    a_stack_cell b = *vs.Pop();
    a_stack_cell a = *vs.Top();
    vs.Push(b.w0, b.w1, Tag);  // b back in its place (its tag is unchanged)
    add_ref(a.w0, Tag);
    add_ref(b.w0, Tag);
    vs.Push(a.w0, a.w1, Tag);
    vs.Push(b.w0, b.w1, Tag);
}
template <uint8_t Tag>
void op_drop(dfm_RunState *s) {
    a_stack_cell *c = stack(s).PopKind(Tag);
    stack_release_cell(c->w0, Tag);
}
// With a below b, false keeps b, while true and unknown both keep a.
void op_pick_fix(dfm_RunState *s) {
    dfm_ValueStack &vs = stack(s);
    a_stack_cell b = *vs.Pop();
    if (s->pred == 0) *vs.Top() = b;
}
// With a below b, true keeps a and false keeps b. Unlike op_pick_fix, unknown keeps neither: both
// are released and the cell is zeroed, so no released address stays on the stack.
template <uint8_t Tag>
void op_pick_ref(dfm_RunState *s) {
    dfm_ValueStack &vs = stack(s);
    a_stack_cell b = *vs.PopKind(Tag);
    a_stack_cell *a = vs.Top();
    if (s->pred == 1) {
        stack_release_cell(b.w0, Tag);
    } else if (s->pred == 0) {
        // a's reference is released before its cell is overwritten; b's moves along with the cell,
        // so none is added.
        stack_release_cell(a->w0, Tag);
        *a = b;
    } else {
        stack_release_cell(a->w0, Tag);
        stack_release_cell(b.w0, Tag);
        a->w0 = 0;
        a->w1 = 0;
    }
}

// --- branches and rejects -------------------------------------------------
void op_br_if_true(dfm_RunState *s) {
    if (s->pred == 1) dfm_jump(s, operand(s));
}
void op_br_if_false(dfm_RunState *s) {
    if (s->pred == 0) dfm_jump(s, operand(s));
}
void op_br_if_not_true(dfm_RunState *s) {
    // The "not" forms also act on unknown: this one jumps for 0 and -1, the next for 1 and -1.
    if (s->pred != 1) dfm_jump(s, operand(s));
}
void op_br_if_not_false(dfm_RunState *s) {
    if (s->pred != 0) dfm_jump(s, operand(s));
}
void op_br_if_unknown(dfm_RunState *s) {
    if (s->pred == -1) dfm_jump(s, operand(s));
}
void op_rj_if_true(dfm_RunState *s) {
    if (s->pred == 1) reject(s);
}
void op_rj_if_false(dfm_RunState *s) {
    if (s->pred == 0) reject(s);
}
// Rejects false and unknown alike, so only a true condition lets the row continue.
void op_rj_if_not_true(dfm_RunState *s) {
    if (s->pred != 1) reject(s);
}
void op_rj_if_not_false(dfm_RunState *s) {
    if (s->pred != 0) reject(s);
}
void op_rj_if_unknown(dfm_RunState *s) {
    if (s->pred == -1) reject(s);
}
// dfm_compilePredicates emits this after each predicate, so it is reached only if that predicate
// did not reject, and postIndex advances by one per predicate passed.
void op_note_post_passed(dfm_RunState *s) { ++s->machine->postIndex; }

// --- program structure ----------------------------------------------------
void op_number(dfm_RunState *s) {
    auto *root = static_cast<dfm_RowNumberSource *>(s->machine->roots->get(operand(s)));
    int32_t n = root->CurrentRowNumber();
    // Moves a non-zero number one step towards zero: 5 pushes 4, and -5 pushes -4.
    stack(s).Push32(uint32_t(n >= 0 ? n - 1 : n + 1));
}
void op_jmp(dfm_RunState *s) { dfm_jump(s, operand(s)); }
// The operand is the number of table entries that follow, and entry 0 is the default. With n = 3,
// k = 2 skips two entries and takes the third, while k = 5 or k = -1 takes entry 0.
void op_jmptbl(dfm_RunState *s) {
    uint32_t n = operand(s);
    int32_t k = int32_t(stack(s).Pop()->w0);
    s->cursor.NextSlot();
    if (k > 0 && uint32_t(k) < n) s->cursor.SkipEntries(uint32_t(k));
    dfm_jump(s, s->cursor.cur->instr.operand);
}
void op_set_dest(dfm_RunState *s) {
    dfv_Row *row = s->machine->resultRow;
    s->dest = row != nullptr ? row->ValuePtr(operand(s)) : nullptr;
}
void op_pagepad(dfm_RunState *s) {
    s->cursor.NextPage();
    // Steps back one slot so that the advance to the next instruction lands on the new page's
    // first slot. RF_RESUME marks this stop as a pause, not the end of the program.
    --s->cursor.cur;
    s->stop = 1;
    s->runFlags |= RF_RESUME;
}
void op_end(dfm_RunState *s) { dfm_finishAccept(s); }

constexpr dfm_HandlerTable make_table() {
    dfm_HandlerTable table{};
    dfm_OpHandler *t = table.h;
    // Every entry is filled first, so an opcode without a handler raises an error instead of
    // calling through null.
    for (auto &h : table.h) h = op_unbuilt;
    t[DFM_OP_oob] = op_nothing;
    t[DFM_OP_nop] = op_nothing;
    t[DFM_OP_pred_is_true] = op_pred_is_true;
    t[DFM_OP_pred_is_false] = op_pred_is_false;
    t[DFM_OP_pred_is_unknown] = op_pred_is_unknown;
    t[DFM_OP_pred_not] = op_pred_not;
    t[DFM_OP_pred_assert] = op_pred_assert;
    t[DFM_OP_unset_null] = op_unset_null;
    t[DFM_OP_set_null] = op_set_null;
    t[DFM_OP_prsv_null] = op_prsv_null;
    t[DFM_OP_unprsv_null] = op_unprsv_null;
    t[DFM_OP_push_32] = op_push_32;
    t[DFM_OP_push_64] = op_push_64;
    t[DFM_OP_push_str] = op_push_ref<STACK_TAG_STRING>;
    t[DFM_OP_push_num] = op_push_ref<STACK_TAG_BUFFER>;
    t[DFM_OP_pop_ret_32] = op_pop_ret_32;
    t[DFM_OP_pop_32] = op_pop_32;
    t[DFM_OP_unpad] = op_unpad;
    t[DFM_OP_swap_fix] = op_swap_fix;
    t[DFM_OP_dup_fix] = op_dup<STACK_TAG_PLAIN>;
    t[DFM_OP_dup_str] = op_dup<STACK_TAG_STRING>;
    t[DFM_OP_dup_num] = op_dup<STACK_TAG_BUFFER>;
    t[DFM_OP_dup2_fix] = op_dup2<STACK_TAG_PLAIN>;
    t[DFM_OP_dup2_str] = op_dup2<STACK_TAG_STRING>;
    t[DFM_OP_dup2_num] = op_dup2<STACK_TAG_BUFFER>;
    t[DFM_OP_drop_fix] = op_drop<STACK_TAG_PLAIN>;
    t[DFM_OP_drop_str] = op_drop<STACK_TAG_STRING>;
    t[DFM_OP_drop_num] = op_drop<STACK_TAG_BUFFER>;
    t[DFM_OP_pick_fix] = op_pick_fix;
    t[DFM_OP_pick_str] = op_pick_ref<STACK_TAG_STRING>;
    t[DFM_OP_pick_num] = op_pick_ref<STACK_TAG_BUFFER>;
    t[DFM_OP_br_if_true] = op_br_if_true;
    t[DFM_OP_br_if_false] = op_br_if_false;
    t[DFM_OP_br_if_not_true] = op_br_if_not_true;
    t[DFM_OP_br_if_not_false] = op_br_if_not_false;
    t[DFM_OP_br_if_unknown] = op_br_if_unknown;
    t[DFM_OP_rj_if_true] = op_rj_if_true;
    t[DFM_OP_rj_if_false] = op_rj_if_false;
    t[DFM_OP_rj_if_not_true] = op_rj_if_not_true;
    t[DFM_OP_rj_if_not_false] = op_rj_if_not_false;
    t[DFM_OP_rj_if_unknown] = op_rj_if_unknown;
    t[DFM_OP_note_post_passed] = op_note_post_passed;
    t[DFM_OP_number] = op_number;
    t[DFM_OP_jmp] = op_jmp;
    t[DFM_OP_jmptbl] = op_jmptbl;
    t[DFM_OP_set_dest] = op_set_dest;
    t[DFM_OP_pagepad] = op_pagepad;
    t[DFM_OP_end] = op_end;
    // An on-demand expression's code starts behind an exit, so the run before it must finish there
    // just as it does at the end.
    t[DFM_OP_exit] = op_end;
    t[DFM_OP_reject] = reject;
    // Runs last, so a family's handler replaces whatever the entry held before.
    dfm_fillFamilyHandlers(t);
    return table;
}

}  // namespace

// Constant-initialised: the table is in static data before any code runs.
extern const dfm_HandlerTable dfm_opHandlers = make_table();
