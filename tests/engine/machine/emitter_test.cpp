// The emitter and the code walkers: page growth and chaining, the "pagepad"
// rule (no instruction straddles a page, the last slot of a page is never an
// instruction's), forward and backward targets across pages, programs longer
// than one page run through their pads, SkipInstr, relocation of every pointer
// the code holds, the value stack across its chunks, and on-demand
// expressions run once per row until Reset.
#include <gtest/gtest.h>

#include <set>

#include "engine/store/heap_relocation.h"
#include "tests/engine/machine/machine_test_support.h"
#include "utils/containers/a_base_vector.h"

namespace {

using machine_test::I;
using machine_test::I2;
using machine_test::Program;

// Walks every page: instructions never cross a page and never take its last
// slot; a page that is not the last ends in a run of "pagepad"; the last
// page holds "end". Answers the instructions seen.
int check_layout(dfm_Code *code) {
    int count = 0;
    bool ended = false;
    for (dfm_CodePage *p = code->firstPage; p != nullptr; p = p->next) {
        int i = 0;
        while (i < code->pageCap) {
            uint16_t op = p->slots()[i].instr.opcode;
            if (op == DFM_OP_pagepad) {
                for (int j = i; j < code->pageCap; ++j) EXPECT_EQ(p->slots()[j].instr.opcode, DFM_OP_pagepad) << j;
                EXPECT_NE(p->next, nullptr);
                break;
            }
            ++count;
            i += int(dfm_slotCount(op));
            EXPECT_LT(i, code->pageCap) << "an instruction reaches the page's last slot";
            if (op == DFM_OP_end) {
                ended = true;
                EXPECT_EQ(p->next, nullptr);
                break;
            }
        }
    }
    EXPECT_TRUE(ended);
    return count;
}

TEST(Emitter, FirstPageDoublesInPlace) {
    Program p(-1, 64);
    for (int i = 0; i < 15; ++i) p.emit(I(DFM_OP_nop));
    EXPECT_EQ(p.m->code->pageCap, 16);
    EXPECT_EQ(p.e->slotIndex, 14);
    p.emit(I(DFM_OP_nop));  // the 16th: the page becomes 32 slots
    EXPECT_EQ(p.m->code->pageCap, 32);
    EXPECT_EQ(p.e->pageNo, 0);
    EXPECT_EQ(p.e->slotIndex, 15);
    for (int i = 0; i < 100; ++i) p.emit(I(DFM_OP_nop));
    EXPECT_EQ(p.m->code->pageCap, 64);
    EXPECT_GT(p.e->pageNo, 0);
    p.finish();
    EXPECT_EQ(check_layout(p.m->code), 117);
}

TEST(Emitter, MultiSlotInstructionsGoWholeToTheNextPage) {
    Program p(16, 16);
    for (int i = 0; i < 14; ++i) p.emit(I(DFM_OP_nop));  // slots 0..13
    // Slot 14 is the next-to-last one: a two-slot instruction does not fit.
    p.emit(I2(DFM_OP_push_64, 0, 1, 2));
    EXPECT_EQ(p.e->pageNo, 1);
    EXPECT_EQ(p.e->slotIndex, 1);
    dfm_CodePage *first = p.m->code->firstPage;
    EXPECT_EQ(first->slots()[13].instr.opcode, DFM_OP_nop);
    EXPECT_EQ(first->slots()[14].instr.opcode, DFM_OP_pagepad);
    EXPECT_EQ(first->slots()[15].instr.opcode, DFM_OP_pagepad);
    // Two- and three-slot instructions at every offset.
    for (int i = 0; i < 40; ++i) {
        p.emit(I(DFM_OP_nop));
        p.emit({dfm_slot(DFM_OP_mem_write_num), dfm_words(0), dfm_words(0)});
        p.emit(I2(DFM_OP_push_64, 0, 3, 4));
    }
    p.finish();
    EXPECT_EQ(check_layout(p.m->code), 14 + 1 + 40 * 3 + 1);
}

TEST(Emitter, TargetsPlacedBeforeAndAfterGiveEqualOperands) {
    Program p(16, 16);
    uint32_t t = p.e->NewTarget();
    p.e->EmitJump(dfm_slot(DFM_OP_jmp), t);  // forward: fixed up later
    dfm_CodePos first = dfm_codePos(p.e->pageNo, p.e->slotIndex);
    for (int i = 0; i < 30; ++i) p.emit(I(DFM_OP_nop));
    p.e->PlaceTarget(t);
    EXPECT_EQ(p.e->TargetPos(t), dfm_codePos(p.e->pageNo, p.e->slotIndex));
    p.e->EmitJump(dfm_slot(DFM_OP_br_if_true), t);  // backward
    dfm_CodePos second = dfm_codePos(p.e->pageNo, p.e->slotIndex);
    // A two-slot jump records its first slot for the fixup.
    uint32_t u = p.e->NewTarget();
    p.e->EmitJump2(dfm_slot(DFM_OP_push_64), dfm_words(7, 8), u);
    dfm_CodePos third = dfm_codePos(p.e->pageNo, p.e->slotIndex - 1);
    p.emit(I(DFM_OP_nop));
    p.e->PlaceTarget(u);
    auto slot_at = [&](dfm_CodePos pos) { return p.m->code->PageAt(dfm_posPage(pos))->slots()[dfm_posSlot(pos)]; };
    EXPECT_EQ(slot_at(first).instr.operand, p.e->TargetPos(t));
    EXPECT_EQ(slot_at(second).instr.operand, p.e->TargetPos(t));
    EXPECT_EQ(slot_at(third).instr.operand, p.e->TargetPos(u));
    EXPECT_EQ(slot_at(third).instr.opcode, DFM_OP_push_64);
    EXPECT_GT(dfm_posPage(p.e->TargetPos(t)), 0u);
    p.finish();
}

// A program over many pages of the heap's own size: forward jumps fixed up
// across pages land right, and every instruction between runs exactly once.
TEST(Emitter, LongProgramsRunAcrossPads) {
    Program p;
    const int n = 5000;
    uint32_t skip = p.e->NewTarget(), back = p.e->NewTarget(), out = p.e->NewTarget();
    p.e->EmitJump(dfm_slot(DFM_OP_jmp), skip);
    p.e->PlaceTarget(back);  // run from here once the skip is taken
    for (int i = 0; i < n; ++i) {
        p.emit(I(DFM_OP_note_post_passed));
        if (i % 7 == 0) p.emit(I2(DFM_OP_push_64, 0, uint32_t(i), 0)), p.emit(I(DFM_OP_drop_fix));
    }
    p.e->EmitJump(dfm_slot(DFM_OP_jmp), out);
    p.e->PlaceTarget(skip);
    p.emit(I(DFM_OP_push_32, 42));
    p.e->EmitJump(dfm_slot(DFM_OP_jmp), back);
    p.e->PlaceTarget(out);
    p.emit(I(DFM_OP_push_32, 43));
    EXPECT_GT(p.e->pageNo, 2);
    p.finish();
    check_layout(p.m->code);
    EXPECT_TRUE(p.m->Evaluate(nullptr));
    EXPECT_EQ(p.m->postIndex, uint32_t(n));
    EXPECT_EQ(p.stack(), (std::vector<uint32_t>{42, 43}));
    p.clear_stack();
}

TEST(Emitter, SkipInstrPassesPadsAndLandsOnTheLastSlot) {
    Program p(16, 16);
    for (int i = 0; i < 13; ++i) p.emit(I(DFM_OP_nop));
    p.emit({dfm_slot(DFM_OP_mem_write_num), dfm_words(0), dfm_words(0)});  // page 1, slots 0-2
    p.finish();
    dfm_CodeCursor c;
    c.Start(p.m->code);
    c.cur += 12;  // the last nop
    c.SkipInstr();
    EXPECT_EQ(c.PageNumber(), 1u);
    EXPECT_EQ(c.cur - c.page->slots(), 2);
}

struct Recorder {
    std::set<uint32_t *> words;
    static void visit(void *self, uint32_t *word) { static_cast<Recorder *>(self)->words.insert(word); }
};

TEST(Emitter, RelocationVisitsLinksAndReferenceSlots) {
    EXPECT_TRUE(heap_tag_relocatable(HEAP_TAG_CODE));
    EXPECT_TRUE(heap_tag_relocatable(HEAP_TAG_CODE_PAGE));
    Program p(16, 16);
    std::set<uint32_t *> want;
    for (int i = 0; i < 20; ++i) {
        p.emit(I2(DFM_OP_push_64, 0, 1, 2));                                // no pointer
        p.emit({dfm_slot(DFM_OP_mem_read_V4), dfm_words(0)});               // location object
        want.insert(&p.m->code->PageAt(p.e->pageNo)->slots()[p.e->slotIndex].w[0]);
        p.emit({dfm_slot(DFM_OP_fcn_arg_init), dfm_words(0)});              // call site
        want.insert(&p.m->code->PageAt(p.e->pageNo)->slots()[p.e->slotIndex].w[0]);
    }
    p.finish();
    want.insert(reinterpret_cast<uint32_t *>(&p.m->code->firstPage));
    for (dfm_CodePage *pg = p.m->code->firstPage; pg != nullptr; pg = pg->next)
        want.insert(reinterpret_cast<uint32_t *>(&pg->next));
    Recorder r;
    p.m->code->Relocate(HeapWordVisitor{Recorder::visit, &r});
    EXPECT_EQ(r.words, want);
}

TEST(ValueStack, CellsCrossChunksBothWays) {
    Program p;
    const uint32_t n = 3000;
    for (uint32_t i = 0; i < n; ++i) p.emit(I(DFM_OP_push_32, i));
    p.emit(I(DFM_OP_dup_fix));
    p.finish(n + 1);
    EXPECT_GT(n, p.m->valueStack->chunks.cells_per_chunk);
    p.run();
    EXPECT_EQ(p.m->valueStack->Depth(), n + 1);
    std::vector<uint32_t> st = p.stack();
    ASSERT_EQ(st.size(), n + 1);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(st[i], i);
    EXPECT_EQ(st[n], n - 1);
    p.clear_stack();
    EXPECT_TRUE(p.m->valueStack->Empty());
}

struct CountingRoot final : dfm_RowNumberSource {
    int runs = 0;
    int32_t CurrentRowNumber() override { return ++runs; }
};

TEST(Memo, CacheableRunsOncePerResetAndOthersEveryTime) {
    Program p;
    CountingRoot a, b;
    uint32_t ra = p.m->RegisterRoot(&a), rb = p.m->RegisterRoot(&b);
    auto *memo = ::new (heap_alloc(p.heap.owner(), HEAP_TAG_MACHINE_VECTOR, sizeof(a_struct_vector))) a_struct_vector(6, 2);
    memo->zero_fill();
    p.m->memoSlots = memo;
    auto entry = [&](uint32_t i) { return static_cast<dfm_MemoEntry *>(memo->at(i)); };
    p.emit(I(DFM_OP_push_32, 1));
    p.emit(I(DFM_OP_pop_32));
    for (uint32_t i = 0; i < 2; ++i) {
        p.emit(I(DFM_OP_exit));
        entry(i)->entry = p.e->NextPos();
        entry(i)->cacheable = i == 0;
        p.emit({I(DFM_OP_number, i == 0 ? ra : rb), I(DFM_OP_pop_32)});
    }
    p.finish();
    EXPECT_TRUE(p.m->Evaluate(nullptr));  // the main program stops at the first exit
    EXPECT_EQ(a.runs + b.runs, 0);
    for (int k = 0; k < 3; ++k) {
        p.m->ComputeMemo(0, nullptr);
        p.m->ComputeMemo(1, nullptr);
    }
    EXPECT_EQ(a.runs, 1);
    EXPECT_EQ(b.runs, 3);
    p.m->Reset();
    p.m->ComputeMemo(0, nullptr);
    EXPECT_EQ(a.runs, 2);
    EXPECT_TRUE(p.m->valueStack->Empty());
}

}  // namespace

namespace {

struct FrameLog {
    static inline std::vector<uint32_t> cleared;
    static void clear(void *frame) { cleared.push_back(uint32_t(uintptr_t(frame))); }
};

// Rebind clears the call frame of every builtin call site in the code, on
// every page, and nothing else: the aggregate call's frame too, whose call
// site is its second operand (a frame kept across connections would hand
// the next one a stale result).
TEST(Machine, RebindClearsEveryCallSite) {
    Program p(16, 16);
    std::vector<uint32_t> want;
    for (uint32_t i = 1; i <= 12; ++i) {
        p.emit({dfm_slot(DFM_OP_fcn_arg_init), dfm_words(0x1000 + i)});
        p.emit({dfm_slot(DFM_OP_fcn_agg_varargs, 0, 1), dfm_words(0x2000 + i)});  // call site in slot 2, type 1 first
        p.emit(I2(DFM_OP_push_64, 0, 0x3000 + i));
        want.push_back(0x1000 + i);
        want.push_back(0x2000 + i);
    }
    p.finish();
    EXPECT_GT(p.e->pageNo, 1);
    dfm_machineHooks.clearCallFrame = FrameLog::clear;
    FrameLog::cleared.clear();
    p.m->Rebind(nullptr);
    dfm_machineHooks.clearCallFrame = nullptr;
    EXPECT_EQ(FrameLog::cleared, want);
}

}  // namespace
