// The instruction emitter (see dfm_emitter.h).
#include "engine/machine/dfm_emitter.h"

#include <new>

#include "engine/machine/dfm_machine.h"
#include "engine/store/heap.h"

// Nothing can be emitted until Begin has run: page and targets start null, and slotIndex starts at
// -1, meaning no slot written yet.
dfm_Emitter *dfm_Emitter::Create(const void *heap, dfm_Code *code, uint32_t context) {
    auto *e = static_cast<dfm_Emitter *>(heap_alloc(heap, HEAP_TAG_EMITTER, sizeof(dfm_Emitter)));
    *e = dfm_Emitter{code, heap, nullptr, nullptr, 0, 0, -1, 0, context, 0};
    return e;
}

// An emitter discarded while its code is still attached was never
// completed (a compile that failed before its end): the code gets its "end"
// now, so every walker of it (destroy, relocate, rebind) stops after what
// was emitted instead of running on into the page's unwritten slots.
void dfm_Emitter::Destroy(dfm_Emitter *e) {
    if (e == nullptr) return;
    // A null code means ReleaseTargets has already run, so no second "end" is added. The code
    // pages are not freed here and outlast the emitter.
    if (e->code != nullptr) {
        // Both pointers are set by Begin; without them there is no page for the "end" to go to.
        if (e->targets != nullptr && e->code->firstPage != nullptr) e->Emit1(dfm_slot(DFM_OP_end));
        e->ReleaseTargets();
    }
    heap_free(e);
}

void dfm_Emitter::Begin(int32_t cap) {
    int32_t c = cap == -1 ? 16 : cap;
    if (c > code->maxPageCap) c = code->maxPageCap;
    // Two slots is the least that works, because the last one stays reserved for "pagepad".
    if (c < 2) c = 2;
    code->pageCap = int16_t(c);
    code->firstPage = static_cast<dfm_CodePage *>(heap_alloc(code, HEAP_TAG_CODE_PAGE, dfm_pageBytes(uint32_t(c))));
    code->firstPage->next = nullptr;
    pageNo = 0;
    slotIndex = -1;
    page = code->firstPage;
    targetCount = 0;
    targets = ::new (heap_alloc(heap, HEAP_TAG_MACHINE_VECTOR, sizeof(a_dfm_target_vector))) a_dfm_target_vector();
}

void dfm_Emitter::NewPage() {
    // Growth may move the page, so page is reloaded and raw slot pointers into it go stale. Fixups
    // survive because they hold page and slot numbers. pageNo and slotIndex keep their values on
    // this path.
    if (code->pageCap < code->maxPageCap) {
        int32_t c = 2 * code->pageCap;
        if (c > code->maxPageCap) c = code->maxPageCap;
        code->pageCap = int16_t(c);
        code->firstPage = static_cast<dfm_CodePage *>(heap_realloc(code->firstPage, dfm_pageBytes(uint32_t(c))));
        page = code->firstPage;
        return;
    }
    // Append has already advanced slotIndex to the first unwritten slot, so padding starts there.
    // With a full-size page of 16 slots and a 3-slot instruction due at slot 14, slots 14 and 15
    // become pads and the instruction starts at slot 0 of the new page.
    dfm_Slot pad = dfm_slot(DFM_OP_pagepad);
    for (int32_t i = slotIndex; i < code->pageCap; ++i) page->slots()[i] = pad;
    auto *p = static_cast<dfm_CodePage *>(heap_alloc(code, HEAP_TAG_CODE_PAGE, dfm_pageBytes(uint32_t(code->pageCap))));
    p->next = nullptr;
    page->next = p;
    page = p;
    ++pageNo;
    slotIndex = 0;
}

void dfm_Emitter::Append(const dfm_Slot *slots, uint32_t n) {
#if ORV_MACHINE_CHECKED
    uint32_t op = slots[0].instr.opcode;
    if (op >= DFM_OPCODE_COUNT) dfm_checkFailed("opcode out of range", op, DFM_OPCODE_COUNT);
    if (dfm_slotCount(op) != n) dfm_checkFailed("slot count against the descriptor", op, n);
#endif
    slotIndex = int16_t(slotIndex + 1);
    // Until the first page reaches maxPageCap it grows (maybe more than once
    // for a long instruction); afterwards one new page always has room.
    while (slotIndex + int32_t(n) >= code->pageCap) {
        // An unchanged pageCap means NewPage chained a page instead of growing the first one,
        // which ends the loop. While growing, 4 slots at index 0 of a 2-slot page take two rounds,
        // 2 to 4 to 8, if maxPageCap allows it.
        int16_t before = code->pageCap;
        NewPage();
        if (code->pageCap == before) break;
    }
    dfm_Slot *at = page->slots() + slotIndex;
    for (uint32_t i = 0; i < n; ++i) at[i] = slots[i];
    // slotIndex rests on the last slot written; PlaceTarget and the fixups of the jump emitters
    // depend on that.
    slotIndex = int16_t(slotIndex + int32_t(n) - 1);
}

void dfm_Emitter::Emit1(dfm_Slot a) { Append(&a, 1); }
void dfm_Emitter::Emit2(dfm_Slot a, dfm_Slot b) {
    const dfm_Slot s[2] = {a, b};
    Append(s, 2);
}
void dfm_Emitter::Emit3(dfm_Slot a, dfm_Slot b, dfm_Slot c) {
    const dfm_Slot s[3] = {a, b, c};
    Append(s, 3);
}
void dfm_Emitter::Emit4(dfm_Slot a, dfm_Slot b, dfm_Slot c, dfm_Slot d) {
    const dfm_Slot s[4] = {a, b, c, d};
    Append(s, 4);
}

uint32_t dfm_Emitter::NewTarget() {
    ++targetCount;
    // targetCount is the number in use, while the vector's count may run ahead of it: with 4
    // elements, a fifth target makes it 8.
    if (targetCount > targets->get_count()) targets->set_count(targets->get_count() * 2 < targetCount ? targetCount : targets->get_count() * 2);
    dfm_Target &t = (*targets)[targetCount - 1];
    t.pos = 0;
    t.fixups = nullptr;
    t.placed = 0;
    return targetCount - 1;
}

void dfm_Emitter::PlaceTarget(uint32_t t) {
    dfm_Target &target = (*targets)[t];
    target.pos = dfm_codePos(pageNo, slotIndex);
    target.placed = 1;
    if (target.fixups == nullptr) return;
    a_dfm_addr_vector &f = *target.fixups;
    for (uint32_t i = 0; i < f.get_count(); ++i) {
        dfm_CodePage *p = code->PageAt(dfm_posPage(f[i]));
        p->slots()[dfm_posSlot(f[i])].instr.operand = target.pos;
    }
}

// Reads 0 until the target is placed.
dfm_CodePos dfm_Emitter::TargetPos(uint32_t t) { return (*targets)[t].pos; }

void dfm_Emitter::AddFixup(uint32_t t, dfm_CodePos pos) {
    dfm_Target &target = (*targets)[t];
    if (target.fixups == nullptr) {
        target.fixups = ::new (heap_alloc(heap, HEAP_TAG_MACHINE_VECTOR, sizeof(a_dfm_addr_vector))) a_dfm_addr_vector();
        (*target.fixups)[0] = pos;
        return;
    }
    uint32_t n = target.fixups->get_count();
    target.fixups->set_count(n + 1);
    (*target.fixups)[n] = pos;
}

void dfm_Emitter::EmitJump(dfm_Slot instr, uint32_t t) {
    dfm_Target &target = (*targets)[t];
    if (target.placed) {
        instr.instr.operand = target.pos;
        Emit1(instr);
        return;
    }
    instr.instr.operand = 0;
    Emit1(instr);
    // Recorded only after emitting, since Append may have moved to another page.
    AddFixup(t, dfm_codePos(pageNo, slotIndex));
}

void dfm_Emitter::EmitJump2(dfm_Slot first, dfm_Slot second, uint32_t t) {
    dfm_Target &target = (*targets)[t];
    if (target.placed) {
        first.instr.operand = target.pos;
        Emit2(first, second);
        return;
    }
    first.instr.operand = 0;
    Emit2(first, second);
    // The operand sits in the first of the two slots, and both are on the same page, so stepping
    // back one is enough.
    AddFixup(t, dfm_codePos(pageNo, slotIndex - 1));
}

// Names the slot after the last one written, whereas PlaceTarget records the last one itself:
// after an instruction ending at slot 5 they give 6 and 5.
dfm_CodePos dfm_Emitter::NextPos() const {
    if (slotIndex + 1 >= code->maxPageCap) return dfm_codePos(pageNo + 1u, 0);
    return dfm_codePos(pageNo, slotIndex + 1);
}

void dfm_Emitter::ReleaseTargets() {
    if (targets != nullptr) {
        // Stops at targetCount because NewTarget has not set up the elements beyond it.
        for (uint32_t i = 0; i < targetCount; ++i) {
            a_dfm_addr_vector *f = (*targets)[i].fixups;
            if (f != nullptr) delete f;
        }
        delete targets;
        targets = nullptr;
    }
    // Marks the code as completed for Destroy; nothing may be emitted afterwards, as Append reads
    // through code.
    code = nullptr;
}
