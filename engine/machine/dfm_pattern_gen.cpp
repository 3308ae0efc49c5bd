// The generator's pattern compiles (dfe_RegexpCompile): the pattern (and the
// escape, for the LIKE form) are on the stack; the compile instruction takes
// the room of the program in its operand and the collation in its second
// slot, pops them and pushes the compiled program, a string (NULL for a NULL
// pattern). The search form (operation 98, the hidden third argument of
// patindex) has no escape; the LIKE form (97) compiles here only with its
// escape child, since without one its instruction expects a null escape the
// stack has no slot for.
#include "engine/expr/dfe_pred_like.h"
#include "engine/machine/dfm_codegen.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_opdesc.h"

namespace {

enum : uint32_t { kLikeCompile = 97, kSearchCompile = 98 };

}  // namespace

int dfe_OpGenVisitor::VisitRegexpCompile(dfe_Base *node) {
    auto *compile = static_cast<dfe_RegexpCompile *>(node);
    const uint32_t operation = node->GetOpcode();
    const uint32_t children = node->ChildCount();
    const bool shaped = (operation == kSearchCompile && children == 1) || (operation == kLikeCompile && children == 2);
    if (!shaped || operation >= DFM_OPERATION_COUNT) return VisitBase(node);
    instr = dfm_slot(uint16_t(dfm_operationOpcodes[operation]), 0, compile->patternBytes);
    extra = dfm_words(uint32_t(reinterpret_cast<uintptr_t>(compile->collation)), 0);
    EmitInstr(2);
    return 0;
}
