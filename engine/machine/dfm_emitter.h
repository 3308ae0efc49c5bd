// The instruction emitter: appends instructions of 1 to 4 slots to a
// program's code, page by page, and keeps forward branch targets with the
// jumps that wait for them.
//
// Invariants: the last slot of every page stays free for "pagepad" (EmitN
// starts a new page when slotIndex + N >= pageCap), so no instruction
// straddles a page; the first page doubles in place (16 slots at first) up to
// maxPageCap before pages are chained; a placed target is the position of the
// last slot written, so a jump to it runs the instruction written next; a
// fixup is patched once, when its target is placed.
//
// States: begun (Begin) -> emitting -> released (ReleaseTargets: code
// detached). failed is set by the code generator when an expression cannot be
// compiled; the compile then fails and the program is not run.
#pragma once

#include <stdint.h>

#include "engine/machine/dfm_code.h"
#include "utils/containers/a_base_vector.h"

struct dfm_Target {
    dfm_CodePos pos;
    class a_dfm_addr_vector *fixups;
    uint32_t placed;
};
static_assert(sizeof(void *) != 4 || sizeof(dfm_Target) == 12, "target elements are 12 bytes");

class a_dfm_target_vector : public a_struct_vector {
public:
    a_dfm_target_vector() : a_struct_vector(12, 4) {}
    dfm_Target &operator[](uint32_t i) { return *static_cast<dfm_Target *>(at(i)); }
};
class a_dfm_addr_vector : public a_struct_vector {
public:
    a_dfm_addr_vector() : a_struct_vector(4, 1) {}
    dfm_CodePos &operator[](uint32_t i) { return *static_cast<dfm_CodePos *>(at(i)); }
};

struct dfm_Emitter {
    dfm_Code *code;
    const void *heap;
    dfm_CodePage *page;
    a_dfm_target_vector *targets;
    uint32_t targetCount;
    uint16_t pageNo;
    int16_t slotIndex;
    uint32_t failed;
    uint32_t context;
    uint32_t memoMode;

    // A fresh emitter for code; vectors come from heap.
    static dfm_Emitter *Create(const void *heap, dfm_Code *code, uint32_t context);
    static void Destroy(dfm_Emitter *e);

    // cap -1: 16 slots; else cap, limited to maxPageCap.
    void Begin(int32_t cap);
    void Emit1(dfm_Slot a);
    void Emit2(dfm_Slot a, dfm_Slot b);
    void Emit3(dfm_Slot a, dfm_Slot b, dfm_Slot c);
    void Emit4(dfm_Slot a, dfm_Slot b, dfm_Slot c, dfm_Slot d);
    void NewPage();
    uint32_t NewTarget();
    void PlaceTarget(uint32_t t);
    dfm_CodePos TargetPos(uint32_t t);
    void AddFixup(uint32_t t, dfm_CodePos pos);
    void EmitJump(dfm_Slot instr, uint32_t t);
    void EmitJump2(dfm_Slot first, dfm_Slot second, uint32_t t);
    dfm_CodePos NextPos() const;
    void ReleaseTargets();

private:
    void Append(const dfm_Slot *slots, uint32_t n);
};
