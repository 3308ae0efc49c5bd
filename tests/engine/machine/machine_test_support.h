// Helpers of the machine tests: a machine in a request heap of its own with
// an emitter over its code, programs written as lists of instructions, and
// the audit that every piece the machine made is gone after it is destroyed.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "engine/machine/dfm_emitter.h"
#include "engine/machine/dfm_machine.h"
#include "engine/store/heap.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/current_request.h"

namespace machine_test {

using Instr = std::vector<dfm_Slot>;

inline Instr I(uint16_t op, uint32_t operand = 0, uint16_t aux = 0) { return {dfm_slot(op, aux, operand)}; }
inline Instr I2(uint16_t op, uint32_t operand, uint32_t w0, uint32_t w1 = 0) {
    return {dfm_slot(op, 0, operand), dfm_words(w0, w1)};
}

struct Program {
    value_test::RequestHeap heap;
    dfm_ByteMachine *m = nullptr;
    dfm_Emitter *e = nullptr;

    // maxCap (when given) replaces the largest page the heap allows.
    explicit Program(int32_t cap = -1, int16_t maxCap = 0) {
        m = dfm_ByteMachine::Create(heap.owner(), false);
        if (maxCap != 0) m->code->maxPageCap = maxCap;
        e = dfm_Emitter::Create(heap.owner(), m->code, 0);
        e->Begin(cap);
    }
    ~Program() {
        dfm_Emitter::Destroy(e);
        if (m != nullptr) delete m;
        // Nothing of the machine is left in its heap.
        for (uint16_t tag : std::initializer_list<uint16_t>{HEAP_TAG_BYTE_MACHINE, HEAP_TAG_CODE, HEAP_TAG_CODE_PAGE, HEAP_TAG_OPERAND_STACK,
                             HEAP_TAG_STACK_CELLS, HEAP_TAG_STACK_TAGS, HEAP_TAG_MACHINE_VECTOR, HEAP_TAG_EMITTER, HEAP_TAG_VECTOR}) {
            EXPECT_EQ(value_test::pieces_tagged(heap, tag), 0) << "tag " << tag;
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    void emit(const Instr &in) {
        switch (in.size()) {
        case 1: e->Emit1(in[0]); break;
        case 2: e->Emit2(in[0], in[1]); break;
        case 3: e->Emit3(in[0], in[1], in[2]); break;
        default: e->Emit4(in[0], in[1], in[2], in[3]); break;
        }
    }
    void emit(std::initializer_list<Instr> list) {
        for (const Instr &in : list) emit(in);
    }
    // Ends the program ("end"), drops the targets and makes the stack.
    void finish(uint32_t depth = 8) {
        e->Emit1(dfm_slot(DFM_OP_end));
        e->ReleaseTargets();
        if (e->pageNo == 0 && e->slotIndex == 0) m->machineFlags |= MF_TRIVIAL;
        m->stackDepth = depth;
        ASSERT_TRUE(m->FinishCompile());
    }
    // Runs the program once, as the entry points do, keeping the registers.
    dfm_RunState run() {
        dfm_RunState s;
        m->InitRunState(&s);
        m->run(&s);
        return s;
    }
    // The first words of the cells left, bottom to top.
    std::vector<uint32_t> stack() {
        std::vector<uint32_t> out;
        a_operand_stack copy = m->valueStack->chunks;
        while (!stack_empty(&copy)) out.insert(out.begin(), stack_pop(&copy)->w0);
        return out;
    }
    void clear_stack() { m->valueStack->ReleaseAll(); }
};

}  // namespace machine_test
