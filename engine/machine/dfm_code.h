// Compiled code of the byte-code machine: pages of 8-byte instruction slots.
//
// Format (little-endian): a slot is u16 opcode, u16 aux, u32 operand; an
// instruction takes 1 to 4 consecutive slots (its descriptor's shape), the
// extra slots carrying 8-byte operands. A position (dfm_CodePos) is the page
// number in bits 0-15 and the slot index in bits 16-31, read signed, so -1
// names the slot before the first; a jump target names the slot BEFORE the
// instruction that runs next, because the run loop steps one slot after every
// handler.
//
// Invariants: every page of one program has pageCap slots; no instruction
// straddles a page, and every page but the last ends with one or more
// "pagepad" slots; the program's last instruction is "end", where every code
// walker stops.
#pragma once

#include <stdint.h>

#include "engine/machine/dfm_opdesc.h"

struct HeapWordVisitor;

enum : uint16_t { HEAP_TAG_EMITTER = 1, HEAP_TAG_MACHINE_VECTOR = 10, HEAP_TAG_CODE = 20, HEAP_TAG_CODE_PAGE = 610 };

// One 8-byte slot: an instruction header or an extra operand slot.
union dfm_Slot {
    struct {
        uint16_t opcode;
        uint16_t aux;
        uint32_t operand;
    } instr;
    uint32_t w[2];
};
static_assert(sizeof(dfm_Slot) == 8, "an instruction slot is 8 bytes");

inline dfm_Slot dfm_slot(uint16_t opcode, uint16_t aux = 0, uint32_t operand = 0) {
    dfm_Slot s;
    s.instr.opcode = opcode;
    s.instr.aux = aux;
    s.instr.operand = operand;
    return s;
}
inline dfm_Slot dfm_words(uint32_t w0, uint32_t w1 = 0) {
    dfm_Slot s;
    s.w[0] = w0;
    s.w[1] = w1;
    return s;
}

typedef uint32_t dfm_CodePos;
inline dfm_CodePos dfm_codePos(uint32_t page, int32_t slot) { return (uint32_t(uint16_t(slot)) << 16) | uint16_t(page); }
inline uint32_t dfm_posPage(dfm_CodePos p) { return p & 0xFFFF; }
inline int32_t dfm_posSlot(dfm_CodePos p) { return int16_t(p >> 16); }

struct dfm_CodePage {
    dfm_CodePage *next;
    dfm_Slot *slots() { return reinterpret_cast<dfm_Slot *>(this + 1); }
};
static_assert(sizeof(void *) != 4 || sizeof(dfm_CodePage) == 4, "slots follow the link at offset 4");

// The code object (heap tag 20). Slot indexes are signed 16-bit in
// positions, so a page holds at most 32767 slots.
struct dfm_Code {
    int16_t pageCap;
    int16_t maxPageCap;
    dfm_CodePage *firstPage;

    // pageCap 0, no page, maxPageCap from the largest piece of the heap that
    // holds owner.
    void Init(const void *owner);
    // Releases the string and buffer constants, then frees every page.
    void Destroy();
    // Hands the page links and every hasRef pointer to a relocation walk.
    void Relocate(const HeapWordVisitor &visitor);
    dfm_CodePage *PageAt(uint32_t number) const;
};

// Bytes of a page of cap slots.
inline uint32_t dfm_pageBytes(uint32_t cap) { return cap * 8 + uint32_t(sizeof(dfm_CodePage)); }

struct dfm_CodeCursor {
    dfm_Code *code;
    dfm_CodePage *page;
    dfm_Slot *cur;
    dfm_Slot *end;

    void Start(dfm_Code *c) {
        code = c;
        page = c->firstPage;
        cur = page->slots();
        end = cur + c->pageCap;
    }
    void NextPage() {
        page = page->next;
        cur = page->slots();
        end = cur + code->pageCap;
    }
    void NextSlot() {
        if (++cur == end) NextPage();
    }
    void Seek(dfm_CodePos pos) {
        page = code->PageAt(dfm_posPage(pos));
        end = page->slots() + code->pageCap;
        cur = page->slots() + dfm_posSlot(pos);
    }
    // From the current instruction to the last slot of the next one (passing
    // over "pagepad" slots), so the run loop's step skips it.
    void SkipInstr();
    // n table entries on, not counting "pagepad" slots.
    void SkipEntries(uint32_t n);
    // Number of the current page (pages from the first).
    uint32_t PageNumber() const;
};
