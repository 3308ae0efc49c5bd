// The checked machine (ORV_MACHINE_CHECKED): a program that pops an empty
// stack, pushes past the depth it was compiled for, or drops a string as a
// plain cell, and an instruction emitted with the wrong number of slots, stop
// the process with a message instead of corrupting memory. In the release
// build this file has no tests.
#include <gtest/gtest.h>

#include "engine/values/value_string.h"
#include "tests/engine/machine/machine_test_support.h"

namespace {

#if ORV_MACHINE_CHECKED
using machine_test::I;
using machine_test::I2;
using machine_test::Program;

void run_program(std::initializer_list<machine_test::Instr> code, uint32_t depth) {
    Program p;
    p.emit(code);
    p.finish(depth);
    p.run();
}

TEST(CheckedMachineDeathTest, StackFaultsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_program({I(DFM_OP_pop_32)}, 1), "value stack underflow");
    EXPECT_DEATH(run_program({I(DFM_OP_push_32, 1), I(DFM_OP_push_32, 2)}, 1), "value stack overflow");
    static value_test::RequestHeap heap;
    a_string *s = eval_new_temp_string(heap.owner(), 2);
    EXPECT_DEATH(run_program({I2(DFM_OP_push_str, 0, uint32_t(uintptr_t(s))), I(DFM_OP_drop_fix)}, 2),
                 "value stack tag");
    dbstr_release(s);
}

TEST(CheckedMachineDeathTest, InstructionsAreCheckedAgainstTheirDescriptors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Program p;
            p.e->Emit1(dfm_slot(DFM_OP_push_64));
        },
        "slot count");
    EXPECT_DEATH(
        {
            Program p;
            p.e->Emit1(dfm_slot(400));
        },
        "opcode out of range");
}
#endif

}  // namespace
