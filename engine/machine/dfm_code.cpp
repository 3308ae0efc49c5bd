// Code pages and the walkers over finished code (see dfm_code.h).
#include "engine/machine/dfm_code.h"

#include "engine/store/heap.h"
#include "engine/store/heap_relocation.h"
#include "engine/values/operand_stack.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"

// Sizes, walks and frees the pages that hold one program's compiled instructions. Init only sets
// the page limits. Destroy and Relocate read each instruction's descriptor to find the slots that
// carry pointers, and both stop at the "end" instruction, so they need finished code. The cursor
// helpers step by whole instructions or table entries and pass over page padding, which is neither
// run nor counted.
void dfm_Code::Init(const void *owner) {
    pageCap = 0;
    firstPage = nullptr;
    uint32_t piece = stack_max_piece_for(owner);
    // The largest slot count whose page still fits the piece: a piece of 4096 bytes gives 4084 / 8
    // + 1 = 511 slots, which with a 4-byte link take 4092 bytes. A piece of 12 bytes or less falls
    // back to 2.
    uint32_t cap = piece > 12 ? (piece - 12) / 8 + 1 : 2;
    maxPageCap = int16_t(cap > 32767 ? 32767 : cap);
}

dfm_CodePage *dfm_Code::PageAt(uint32_t number) const {
    dfm_CodePage *p = firstPage;
    while (number-- > 0) p = p->next;
    return p;
}

namespace {

void release_buffer(a_numeric_buffer *b) {
    // The count drops for a static buffer too, but its memory is never freed here.
    if (b != nullptr && --b->refs == 0 && (b->flags & VAL_BUFFER_STATIC) == 0) heap_delete(b);
}

}  // namespace

void dfm_Code::Destroy() {
    if (firstPage != nullptr && pageCap > 0) {
        dfm_CodeCursor c;
        c.Start(this);
        while (c.cur->instr.opcode != DFM_OP_end) {
            const dfm_OpDesc &d = dfm_opDesc(c.cur->instr.opcode);
            uint32_t n = dfm_OpDesc::SlotCount(d);
            if (d.operandType[0] == DFM_OPT_STRING || d.operandType[0] == DFM_OPT_BUFFER) {
                c.NextSlot();
                if (d.operandType[0] == DFM_OPT_STRING)
                    dbstr_release(reinterpret_cast<a_string *>(uintptr_t(c.cur->w[0])));
                else
                    release_buffer(reinterpret_cast<a_numeric_buffer *>(uintptr_t(c.cur->w[0])));
                --n;
            }
            for (; n > 0; --n) c.NextSlot();
        }
    }
    for (dfm_CodePage *p = firstPage; p != nullptr;) {
        dfm_CodePage *next = p->next;
        heap_free(p);
        p = next;
    }
    firstPage = nullptr;
    pageCap = 0;
}

void dfm_Code::Relocate(const HeapWordVisitor &visitor) {
    visitor.visit(visitor.context, reinterpret_cast<uint32_t *>(&firstPage));
    // The links are visited before the instruction walk, because that walk follows them from page
    // to page and must read the values the visitor left there.
    for (dfm_CodePage *p = firstPage; p != nullptr; p = p->next)
        visitor.visit(visitor.context, reinterpret_cast<uint32_t *>(&p->next));
    if (firstPage == nullptr || pageCap <= 0) return;
    dfm_CodeCursor c;
    c.Start(this);
    while (c.cur->instr.opcode != DFM_OP_end) {
        const dfm_OpDesc &d = dfm_opDesc(c.cur->instr.opcode);
        uint32_t n = dfm_OpDesc::SlotCount(d);
        if (d.hasRef() && n > 1) {
            c.NextSlot();
            visitor.visit(visitor.context, &c.cur->w[0]);
            --n;
        }
        for (; n > 0; --n) c.NextSlot();
    }
}

void dfm_CodeCursor::SkipInstr() {
    NextSlot();
    while (cur->instr.opcode == DFM_OP_pagepad) NextSlot();
    // Stops on the last slot of the skipped instruction, not after it: a two-slot instruction
    // takes one more step here.
    for (uint32_t n = dfm_slotCount(cur->instr.opcode); n > 1; --n) NextSlot();
}

void dfm_CodeCursor::SkipEntries(uint32_t n) {
    while (n > 0) {
        NextSlot();
        if (cur->instr.opcode != DFM_OP_pagepad) --n;
    }
}

uint32_t dfm_CodeCursor::PageNumber() const {
    uint32_t n = 0;
    for (dfm_CodePage *p = code->firstPage; p != nullptr && p != page; p = p->next) ++n;
    return n;
}

namespace {

// Code objects and pages may live in relocatable heaps: the code object's
// function walks its pages, so the pages themselves list no pointer.
__attribute__((constructor)) void register_code_relocation() {
    static const uint8_t no_pointers[] = {255};
    heap_register_reloc_table(HEAP_TAG_CODE_PAGE, no_pointers);
    heap_register_reloc_function(HEAP_TAG_CODE, [](void *piece, const HeapWordVisitor &visitor) {
        static_cast<dfm_Code *>(piece)->Relocate(visitor);
    });
}

}  // namespace
