// Procedure variables and row-variable columns (opcodes 144, 145) and the
// lookups they share with the expression nodes (see dfm_variables.h). A
// missing context, variable, row variable or column reads as NULL, never as
// an error.
#include "engine/machine/dfm_family_ops.h"
#include "engine/machine/dfm_variables.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

// The default behind dfm_currentProcContext: until another function is installed there, both read
// opcodes push NULL.
dfm_ProcContext *no_context() { return nullptr; }

inline dfm_ValueStack &stack(dfm_RunState *s) { return *s->machine->valueStack; }

// Key and subkey must both match; the first match in list order wins.
dfm_RowVariable *find_row_variable(dfm_ProcContext *context, uint32_t key, uint16_t subkey) {
    if (context == nullptr) return nullptr;
    for (dfm_RowVariable *r = context->rowVariables; r != nullptr; r = r->next)
        if (r->key == key && r->subkey == subkey) return r;
    return nullptr;
}

// A NULL still takes one stack entry, a zero word pair, so the depth grows as it does for a value;
// nullFlag is what tells it from a real zero.
void push_null(dfm_RunState *s) {
    stack(s).Push(0, 0, STACK_TAG_PLAIN);
    s->nullFlag = 1;
}

}  // namespace

dfm_ProcContext *(*dfm_currentProcContext)() = no_context;

// The lookup level is passed through the scope's currentLevel, which is switched for the search
// and put back before returning, so the caller's level is undisturbed.
dfm_Variable *dfm_find_variable(dfm_ProcContext *context, const void *name, int32_t level) {
    if (context == nullptr || context->scope == nullptr) return nullptr;
    dfm_VariableScope *scope = context->scope;
    const int32_t saved = scope->currentLevel;
    scope->currentLevel = level;
    dfm_Variable *found;
    dfm_Variable *last = scope->lastFound;
    // Shortcut for repeated reads of one variable. Names are compared by address, not by text, and
    // an entry at level 0 is never taken from here but goes through Find.
    if (last != nullptr && last->level != 0 && last->name == name && last->level == scope->currentLevel)
        found = last;
    else
        found = scope->Find(name);
    scope->currentLevel = saved;
    return found;
}

// Gives a pointer into the row itself, not a copy. The value may still be NULL, so the caller must
// test that.
a_value *dfm_rowvar_column_ref(dfm_ProcContext *context, uint32_t column, uint32_t key, uint16_t subkey) {
    dfm_RowVariable *r = find_row_variable(context, key, subkey);
    if (r == nullptr || r->row == nullptr || column >= r->row->ColumnCount() || !r->row->IsDefined(column))
        return nullptr;
    a_value *v = r->row->ValuePtr(column);
    v->defined = 1;
    return v;
}

// The caller must have initialised out and must release it. It stays untouched when the column
// cannot be reached, but a NULL column is assigned to it and still answers false.
bool dfm_rowvar_column_read(dfm_ProcContext *context, uint32_t column, uint32_t key, uint16_t subkey,
                            a_value &out) {
    dfm_RowVariable *r = find_row_variable(context, key, subkey);
    if (r == nullptr || r->row == nullptr || column >= r->row->ColumnCount() || !r->row->IsDefined(column))
        return false;
    val_assign(out, *r->row->ValuePtr(column));
    return !out.null;
}

void dfm_op_var_read(dfm_RunState *s) {
    // The operand's upper half is the result's length word.
    const int32_t level = int32_t(s->pc->instr.operand & 0xFFFF);
    // The name's address is in the slot after the instruction, so the cursor must move on before
    // it is read.
    s->cursor.NextSlot();
    const void *name = reinterpret_cast<const void *>(uintptr_t(s->cursor.cur->w[0]));
    dfm_Variable *v = dfm_find_variable(dfm_currentProcContext(), name, level);
    if (v == nullptr || v->value.null) {
        push_null(s);
        return;
    }
    stack(s).PushValue(v->value);
}

void dfm_op_rowvarcol_read(dfm_RunState *s) {
    const uint16_t subkey = uint16_t(s->pc->instr.operand & 0xFFFF);
    s->cursor.NextSlot();
    const uint32_t column = s->cursor.cur->w[0];
    const uint32_t key = s->cursor.cur->w[1];
    a_value v;
    val_init(v);
    if (dfm_rowvar_column_read(dfm_currentProcContext(), column, key, subkey, v))
        stack(s).PushValue(v);
    else
        push_null(s);
    // Reached on both branches, so the copied value is released whether or not it was pushed.
    val_release(v);
}
