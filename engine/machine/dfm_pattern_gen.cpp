// The generator's pattern visits: the pattern compiles (dfe_RegexpCompile),
// LIKE (dfe_PredLike) and the LIKE-prefix range (dfe_PredLikePrefix).
//
// A compile finds the pattern (and the escape, for the LIKE form) on the
// stack; its instruction takes the room of the program in its operand and
// the collation in its second slot, pops them and pushes the compiled
// program, a string (NULL for a NULL pattern). The search form (operation
// 98, the hidden third argument of patindex) has no escape. The LIKE form
// (97) always pops an escape: without an ESCAPE clause the generator pushes
// a null string pointer with the null indicator left as it is, which the
// instruction reads as no escape (a NULL escape sets the indicator).
//
// LIKE is the subject, the pattern and the compiled pattern, then
// "pred_like" with the collation in its second slot and aux 1 for a long
// subject type; it answers UNKNOWN for a NULL operand itself, so no NULL
// short cut goes before it. The prefix range is the stored BETWEEN of the
// column's key between the two bound keys, compared as binary strings.
#include "engine/build/dfe_compile_set.h"
#include "engine/expr/dfe_pred_cmp.h"
#include "engine/expr/dfe_pred_like.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_codegen.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_opdesc.h"
#include "engine/machine/dfm_stack_policy.h"

namespace {

enum : uint32_t { kLikeCompile = 97, kSearchCompile = 98 };

// pred_btw_val over class 14 (binary), upper mask 6 (<=), lower mask 3 (>=).
enum : uint32_t { kPrefixRangeOperand = 0x0306000Eu };

bool like_form_without_escape(dfe_Base *node) {
    return node->GetOpcode() == kLikeCompile && node->ChildCount() == 1;
}

}  // namespace

int dfe_OpGenVisitor::VisitRegexpCompile(dfe_Base *node) {
    auto *compile = static_cast<dfe_RegexpCompile *>(node);
    const uint32_t operation = node->GetOpcode();
    const uint32_t children = node->ChildCount();
    const bool shaped = (operation == kSearchCompile && children == 1) ||
                        (operation == kLikeCompile && (children == 1 || children == 2));
    if (!shaped || operation >= DFM_OPERATION_COUNT) return VisitBase(node);
    if (like_form_without_escape(node)) {
        // No escape: a null pointer, the indicator untouched.
        instr = dfm_slot(DFM_OP_push_str);
        extra = dfm_words(0, 0);
        EmitInstr(2);
    }
    instr = dfm_slot(uint16_t(dfm_operationOpcodes[operation]), 0, compile->patternBytes);
    extra = dfm_words(uint32_t(reinterpret_cast<uintptr_t>(compile->collation)), 0);
    EmitInstr(2);
    return 0;
}

int dfe_OpGenVisitor::VisitPredLike(dfe_Base *node) {
    auto *like = static_cast<dfe_PredLike *>(node);
    const uint32_t operation = node->GetOpcode();
    if (operation >= DFM_OPERATION_COUNT || like->string == nullptr) return VisitBase(node);
    const uint16_t longSubject = dtype_is_long(like->string->domain.domain()) ? 1 : 0;
    instr = dfm_slot(uint16_t(dfm_operationOpcodes[operation]), longSubject, 0);
    extra = dfm_words(uint32_t(reinterpret_cast<uintptr_t>(like->collation)), 0);
    EmitInstr(2);
    return 0;
}

int dfe_OpGenVisitor::VisitPredLikePrefix(dfe_Base *) {
    Emit1(DFM_OP_pred_btw_val, 0, kPrefixRangeOperand);
    return 0;
}

// The escape pushed for a LIKE compile without one lies one slot above the
// pattern.
int dfe_StackPolicy::EnterRegexpCompile(dfe_Base *node, dfe_Base *parent) {
    const int r = PlaceChildren(node, parent);
    if (const a_dfe_comp_extra *e = dfe_comp_extra(node))
        if (like_form_without_escape(node) && dfm_isCompiledHere(node, machine)) Cover(uint32_t(e->stackSlot) + 2);
    return r;
}
