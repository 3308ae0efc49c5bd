// Memory opcodes: reads of values bound at value locations onto the stack
// (136-139) and writes of results into them (140-143).
//
// A location is the instruction's operand (code word: index in bits 0-19,
// kind in bits 20-23) and the first word of its second slot (the object):
// kind 0 an a_value, 1 a row column, 2 a row-buffer column (both through the
// row interface), 3 a node holding its own value, 4 a machine's on-demand
// output (ComputeMemo). Bit 15 of aux allows NULL; without it a NULL read
// or write also fails the request with 106900 / 106901 and the run goes on
// with NULL. Reads add one reference for the stack cell; writes hand the
// popped reference to the location.
#include "engine/build/dfe_value_location.h"
#include "engine/expr/dfe_base.h"
#include "engine/machine/dfm_family_ops.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/messages/err_assertion.h"

namespace {

enum : uint16_t { AUX_NULL_ALLOWED = 0x8000 };

struct Location {
    uint32_t kind;
    uint32_t index;
    void *object;
};

// Steps to the object slot and answers the location.
Location location(dfm_RunState *s) {
    const uint32_t code = s->cursor.cur->instr.operand;
    s->cursor.NextSlot();
    return {code >> 20 & 0xF, code & 0xFFFFF, reinterpret_cast<void *>(uintptr_t(s->cursor.cur->w[0]))};
}

// The value at a readable location (kinds 0, 1, 2 by their value pointer,
// 3 the node's own value, 4 the machine's output after ComputeMemo); none
// for any other kind.
a_value *value_at(dfm_RunState *s, const Location &l) {
    switch (l.kind) {
    case DFE_LOC_VALUE:
        return static_cast<a_value *>(l.object);
    case DFE_LOC_ROW_COLUMN:
    case DFE_LOC_BUFFER_COLUMN:
        return static_cast<dfv_Row *>(l.object)->ValuePtr(l.index);
    case DFE_LOC_CONSTANT:
        return static_cast<dfe_Base *>(l.object)->CurrentValueAddress();
    case DFE_LOC_LAZY_OUTPUT:
        return static_cast<dfm_ByteMachine *>(l.object)->ComputeMemo(l.index, s);
    default:
        return nullptr;
    }
}

template <bool TwoWords>
void op_mem_read_fix(dfm_RunState *s) {
    const uint16_t aux = s->cursor.cur->instr.aux;
    const Location l = location(s);
    const a_value *v = value_at(s, l);
    if (v == nullptr || v->null) {
        if ((aux & AUX_NULL_ALLOWED) == 0) err_assertion_request(106900, "Expression value unexpectedly NULL in read");
        s->nullFlag = 1;
        s->machine->valueStack->Push(0, 0, STACK_TAG_PLAIN);
        return;
    }
    s->machine->valueStack->Push(uint32_t(v->word0), TwoWords ? v->word1 : 0, STACK_TAG_PLAIN);
}

template <uint8_t Tag>
void op_mem_read_ref(dfm_RunState *s) {
    const uint16_t aux = s->cursor.cur->instr.aux;
    const Location l = location(s);
    const a_value *v = value_at(s, l);
    if (v == nullptr || v->null || v->word0 == 0) {
        if ((aux & AUX_NULL_ALLOWED) == 0) err_assertion_request(106900, "Expression value unexpectedly NULL in read");
        s->nullFlag = 1;
        // A NULL cell holds no reference: plain, so nothing releases it.
        s->machine->valueStack->Push(0, 0, STACK_TAG_PLAIN);
        return;
    }
    if (Tag == STACK_TAG_STRING)
        dbstr_ref(reinterpret_cast<a_string *>(v->word0));
    else
        ++reinterpret_cast<a_numeric_buffer *>(v->word0)->refs;
    s->machine->valueStack->Push(uint32_t(v->word0), 0, Tag);
}

// Makes a written location NULL (kinds 0, 1, 2).
void store_null(const Location &l) {
    switch (l.kind) {
    case DFE_LOC_VALUE: {
        auto *v = static_cast<a_value *>(l.object);
        if (!v->null) val_release(*v);
        v->null = 1;
        v->word0 = 0;
        break;
    }
    case DFE_LOC_ROW_COLUMN:
    case DFE_LOC_BUFFER_COLUMN:
        static_cast<dfv_Row *>(l.object)->SetNull(l.index);
        break;
    default:
        break;
    }
}

void release_cell(uint32_t w0, uint8_t tag) {
    if (w0 == 0) return;
    a_value v;
    val_init(v);
    v.null = 0;
    v.word0 = w0;
    v.owner = tag == STACK_TAG_STRING ? VAL_OWNER_STRING : VAL_OWNER_BUFFER;
    val_release(v);
}

// Common NULL step of the writes: answers true when the write is done.
bool write_null(dfm_RunState *s, uint16_t aux, const Location &l, uint32_t w0, uint8_t tag) {
    if (s->nullFlag == 0) return false;
    if (tag != STACK_TAG_PLAIN) release_cell(w0, tag);
    if ((aux & AUX_NULL_ALLOWED) == 0) err_assertion_request(106901, "Expression value unexpectedly NULL in write");
    store_null(l);
    return true;
}

template <bool TwoWords>
void op_mem_write_fix(dfm_RunState *s) {
    const uint16_t aux = s->cursor.cur->instr.aux;
    const a_stack_cell c = *s->machine->valueStack->PopKind(STACK_TAG_PLAIN);
    const Location l = location(s);
    if (write_null(s, aux, l, c.w0, STACK_TAG_PLAIN)) return;
    switch (l.kind) {
    case DFE_LOC_VALUE: {
        auto *v = static_cast<a_value *>(l.object);
        if (!v->null) val_release(*v);
        v->null = 0;
        v->owner = VAL_OWNER_INLINE;
        v->word0 = c.w0;
        if (TwoWords) v->word1 = c.w1;
        break;
    }
    case DFE_LOC_ROW_COLUMN:
    case DFE_LOC_BUFFER_COLUMN:
        if (TwoWords)
            static_cast<dfv_Row *>(l.object)->SetData(l.index, c.w0, c.w1);
        else
            static_cast<dfv_Row *>(l.object)->SetInt32(l.index, c.w0);
        break;
    default:
        break;
    }
}

template <uint8_t Tag>
void op_mem_write_ref(dfm_RunState *s) {
    const uint16_t aux = s->cursor.cur->instr.aux;
    // A cell of the kind, or a plain null (the checked build refuses others).
    const a_stack_cell c = *s->machine->valueStack->PopKind(Tag);
    const Location l = location(s);
    uint16_t precScale = 0;
    if (Tag == STACK_TAG_BUFFER) {
        s->cursor.NextSlot();
        precScale = uint16_t(s->cursor.cur->w[0]);
    }
    if (write_null(s, aux, l, c.w0, Tag)) return;
    const int domain = aux & 0xFF;
    // val_set_string and val_set_buffer release the target's old owner.
    a_value temp;
    val_init(temp);
    a_value *target = l.kind == DFE_LOC_VALUE ? static_cast<a_value *>(l.object) : &temp;
    if (Tag == STACK_TAG_STRING)
        val_set_string(*target, reinterpret_cast<a_string *>(uintptr_t(c.w0)), domain);
    else
        val_set_buffer(*target, reinterpret_cast<a_numeric_buffer *>(uintptr_t(c.w0)), domain, precScale);
    if (target == &temp) {
        if (l.kind == DFE_LOC_ROW_COLUMN || l.kind == DFE_LOC_BUFFER_COLUMN)
            static_cast<dfv_Row *>(l.object)->SetValue(l.index, temp);
        val_release(temp);
    }
}

}  // namespace

void dfm_op_mem_read_V4(dfm_RunState *s) { op_mem_read_fix<false>(s); }
void dfm_op_mem_read_V8(dfm_RunState *s) { op_mem_read_fix<true>(s); }
void dfm_op_mem_read_str(dfm_RunState *s) { op_mem_read_ref<STACK_TAG_STRING>(s); }
void dfm_op_mem_read_num(dfm_RunState *s) { op_mem_read_ref<STACK_TAG_BUFFER>(s); }
void dfm_op_mem_write_V4(dfm_RunState *s) { op_mem_write_fix<false>(s); }
void dfm_op_mem_write_V8(dfm_RunState *s) { op_mem_write_fix<true>(s); }
void dfm_op_mem_write_str(dfm_RunState *s) { op_mem_write_ref<STACK_TAG_STRING>(s); }
void dfm_op_mem_write_num(dfm_RunState *s) { op_mem_write_ref<STACK_TAG_BUFFER>(s); }
