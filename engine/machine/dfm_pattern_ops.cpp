// Pattern opcodes (74-76): LIKE over a subject, its pattern and the
// pattern's compiled program, and the two compiles (LIKE with an optional
// escape, the PATINDEX search form without one). The collation rides in the
// instruction's second slot.
//
// pred_like answers UNKNOWN for a NULL operand and clears the null
// indicator (the predicate register carries the answer). A subject shorter
// than 255 bytes under a single-byte collation whose program the compiler
// marked simple is matched on its bytes; every other one streams through the
// program. A compile that fails (492, 515) gives a NULL compiled pattern and
// ends the run rejected; a NULL pattern or escape gives one without an error.
// A null escape pointer while the null indicator is clear is no escape.
#include "engine/machine/dfm_family_ops.h"
#include "engine/machine/dfm_string_shape.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/etc/collation.h"

namespace {

inline dfm_ValueStack &stack(dfm_RunState *s) { return *s->machine->valueStack; }
inline a_string *pop_string(dfm_RunState *s) {
    return reinterpret_cast<a_string *>(uintptr_t(stack(s).PopKind(STACK_TAG_STRING)->w0));
}
inline void release(a_string *str) {
    if (str != nullptr) stack_release_cell(uint32_t(reinterpret_cast<uintptr_t>(str)), STACK_TAG_STRING);
}
inline const UTCollationImplementationBase *collation_slot(dfm_RunState *s) {
    s->cursor.NextSlot();
    return reinterpret_cast<const UTCollationImplementationBase *>(uintptr_t(s->cursor.cur->w[0]));
}

void compile(dfm_RunState *s, bool withEscape, int mode) {
    const uint32_t size = s->cursor.cur->instr.operand & 0xFFFF;
    a_string *escape = withEscape ? pop_string(s) : nullptr;
    a_string *pattern = pop_string(s);
    const UTCollationImplementationBase *collation = collation_slot(s);
    a_string *compiled = nullptr;
    if (s->nullFlag != 0 || pattern == nullptr) {
        s->nullFlag = 1;
    } else {
        compiled = eval_new_temp_string(s->machine->baseHeap, size);
        if (compiled == nullptr || !dfm_compilePattern(collation, pattern, escape, compiled, size, mode)) {
            release(compiled);
            compiled = nullptr;
            s->nullFlag = 1;
            if (err_pending()) dfm_finishReject(s);
        }
    }
    release(escape);
    release(pattern);
    stack(s).Push(uint32_t(reinterpret_cast<uintptr_t>(compiled)), 0, STACK_TAG_STRING);
}

}  // namespace

void dfm_op_pred_like(dfm_RunState *s) {
    a_string *compiled = pop_string(s);
    a_string *pattern = pop_string(s);
    const UTCollationImplementationBase *collation = collation_slot(s);
    a_string *subject = pop_string(s);
    if (s->nullFlag != 0 || compiled == nullptr || pattern == nullptr || subject == nullptr) {
        s->pred = -1;
        s->nullFlag = 0;
    } else {
        bool match;
        const bool single = collation == nullptr || collation->multibyte == 0;
        if (subject->length < 255 && dfm_string_first_byte(compiled) != 0 && single)
            match = dfm_likeMatchShort(collation, subject, pattern);
        else
            match = dfm_likeMatchStream(conn_current(), collation, subject, compiled, s->pc->instr.aux & 1);
        if (err_pending()) dfm_finishReject(s);
        s->pred = match ? 1 : 0;
    }
    release(compiled);
    release(pattern);
    release(subject);
}

void dfm_op_pred_regexp_compile(dfm_RunState *s) { compile(s, true, 0); }
void dfm_op_patindex_regexp_compile(dfm_RunState *s) { compile(s, false, 1); }
