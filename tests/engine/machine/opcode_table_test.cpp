// The instruction set tables: counts, names, descriptor bytes by shape and
// operand types, the relocation bit, the operation table's runs, and the
// generator's refusal of a damaged data file.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "engine/machine/dfm_opdesc.h"
#include "tests/support/run_program.h"
#include "tests/support/test_files.h"

namespace {

// Opcodes are numbered 0 to 375, so 376 is the first number without a name, and the lookup must
// answer null there instead of reading past its table.
TEST(OpcodeTable, CountsAndNames) {
    EXPECT_EQ(DFM_OPCODE_COUNT, 376u);
    // One descriptor more than there are opcodes: the extra entry, at index 376, is what
    // dfm_opDesc returns for numbers out of range.
    EXPECT_EQ(DFM_OPDESC_COUNT, 377u);
    EXPECT_EQ(DFM_OPERATION_COUNT, 391u);
    std::set<std::string> names;
    for (uint32_t i = 0; i < DFM_OPCODE_COUNT; ++i) {
        // Must stop the test, not just record a failure: the next line builds a std::string from
        // the name, which is undefined for a null pointer.
        ASSERT_NE(dfm_opcodeName(i), nullptr) << i;
        names.insert(dfm_opcodeName(i));
    }
    // The set drops duplicates, so two opcodes sharing a name would leave 375 here.
    EXPECT_EQ(names.size(), 376u);
    EXPECT_EQ(dfm_opcodeName(376), nullptr);
    EXPECT_STREQ(dfm_opcodeName(0), "oob");
    EXPECT_STREQ(dfm_opcodeName(DFM_OP_pagepad), "pagepad");
    EXPECT_EQ(DFM_OP_pagepad, 277);
    EXPECT_EQ(DFM_OP_end, 278);
    EXPECT_STREQ(dfm_opcodeName(375), "pres_rw_val");
}

// One expected descriptor. In the rows below, 17 fills the operand positions an opcode does not
// use, and ref is true exactly where an operand type is 3, 9, 10 or 12. Slots do not follow from
// the shape number alone: shapes 2 and 3 both take two slots, and shape 6 takes one.
struct DescCase {
    uint16_t opcode;
    uint32_t slots, shape;
    uint8_t t0, t1, t2;
    bool ref;
};

TEST(OpcodeTable, DescriptorsByShape) {
    const DescCase cases[] = {
        {DFM_OP_oob, 1, 0, 17, 17, 17, false},
        {DFM_OP_add_int32, 1, 0, 17, 17, 17, false},
        {DFM_OP_jmp, 1, 1, 0, 17, 17, false},
        {DFM_OP_set_dest, 1, 1, 1, 17, 17, false},
        {DFM_OP_push_32, 1, 1, 5, 17, 17, false},
        {DFM_OP_int_to_bit, 1, 1, 5, 17, 17, false},
        {DFM_OP_store_pred_cmp_const_Float, 1, 1, 6, 17, 17, false},
        {DFM_OP_push_64, 2, 2, 8, 17, 17, false},
        {DFM_OP_store_pred_cmp_const_Int64, 2, 2, 7, 17, 17, false},
        {DFM_OP_push_str, 2, 2, 9, 17, 17, true},
        {DFM_OP_push_num, 2, 2, 10, 17, 17, true},
        {DFM_OP_fcn_arg_init, 2, 2, 12, 17, 17, true},
        {DFM_OP_pres_rw_val, 2, 2, 3, 17, 17, true},
        {DFM_OP_pred_like, 2, 2, 13, 17, 17, false},
        {DFM_OP_field_r_str, 2, 2, 15, 17, 17, false},
        {DFM_OP_sum_num, 2, 3, 1, 5, 17, false},
        {DFM_OP_minmax_str, 2, 3, 1, 8, 17, false},
        {DFM_OP_fcn_agg_varargs, 2, 3, 1, 12, 17, true},
        {DFM_OP_mem_read_V4, 2, 3, 2, 3, 17, true},
        {DFM_OP_store_pred_cmp_RID, 2, 3, 2, 3, 17, true},
        {DFM_OP_var_read, 2, 3, 5, 14, 17, false},
        {DFM_OP_field_w_timestamp, 3, 4, 2, 3, 15, true},
        {DFM_OP_mem_write_num, 3, 4, 2, 3, 16, true},
        {DFM_OP_jmptbl, 1, 6, 5, 17, 17, false},
    };
    for (const DescCase &c : cases) {
        const dfm_OpDesc &d = dfm_opDesc(c.opcode);
        SCOPED_TRACE(dfm_opcodeName(c.opcode));
        EXPECT_EQ(dfm_OpDesc::SlotCount(d), c.slots);
        EXPECT_EQ(d.shape(), c.shape);
        EXPECT_EQ(d.operandType[0], c.t0);
        EXPECT_EQ(d.operandType[1], c.t1);
        EXPECT_EQ(d.operandType[2], c.t2);
        EXPECT_EQ(d.hasRef(), c.ref);
        // The reference mark is bit 0 and the shape sits above it, so shape 3 with a reference is
        // 3 << 1 | 1 = 7. The table itself leaves the upper four bits clear.
        EXPECT_EQ(d.bits & 0xF0, 0);
    }
    // Entry 376 (no opcode) and opcodes beyond it: one slot, no operands.
    EXPECT_EQ(dfm_opDescs[376].bits, 0);
    EXPECT_EQ(dfm_opDescs[376].operandType[0], DFM_OPT_NONE);
    // Compares addresses, so an out-of-range opcode must yield this very entry and not a read
    // beyond the array.
    EXPECT_EQ(&dfm_opDesc(900), &dfm_opDescs[376]);
    // 222 opcodes have operands; the rest are shape 0 with none.
    int with_operands = 0;
    // Each comparison adds 0 or 1, so the sum counts opcodes whose shape is not 0; the other 154
    // of the 376 have none.
    for (uint32_t i = 0; i < DFM_OPCODE_COUNT; ++i) with_operands += dfm_opDescs[i].shape() != 0;
    EXPECT_EQ(with_operands, 222);
}

TEST(OpcodeTable, SetOpDescKeepsHighBitsAndMarksReferences) {
    // Starts with upper bits set to show that setting the shape leaves them alone: 0xA0 becomes
    // 0xA7, the final 1 coming from operand type 9.
    dfm_OpDesc d{0xA0, {0, 0, 0}};
    dfm_setOpDesc(&d, 3, 1, 9, 17);
    EXPECT_EQ(d.bits, 0xA0 | 3 << 1 | 1);
    dfm_OpDesc e{0, {0, 0, 0}};
    dfm_setOpDesc(&e, 4, 2, 13, 16);  // 13 and 16 are not pointers to relocate
    EXPECT_FALSE(e.hasRef());
}

// Several operations may share an opcode, as 9 and 10 do, or 48 and 52. Many rows sit on both
// sides of a boundary between runs (8 and 9, 10 and 11, 52 and 53), so a run that starts or ends
// one off shows up here.
TEST(OpcodeTable, OperationTableRuns) {
    struct Row {
        uint32_t operation;
        uint16_t opcode;
    } rows[] = {
        {0, DFM_OP_oob},       {8, DFM_OP_add_num},        {9, DFM_OP_add_int32},        {10, DFM_OP_add_int32},
        {11, DFM_OP_cadd_int32}, {19, DFM_OP_sub_int32},   {46, DFM_OP_neg_int32},       {47, DFM_OP_cneg_int32},
        {48, DFM_OP_nop},      {52, DFM_OP_nop},           {53, DFM_OP_int_to_uint16},   {58, DFM_OP_int_to_bit},
        {88, DFM_OP_uint32_to_num}, {89, DFM_OP_nop},      {90, DFM_OP_uint32_to_uint64}, {98, DFM_OP_patindex_regexp_compile},
        {99, DFM_OP_row_number}, {122, DFM_OP_last_value_V4}, {139, DFM_OP_min_int32},   {149, DFM_OP_max_int32},
        {174, DFM_OP_push_num}, {250, DFM_OP_pred_btw_val}, {251, DFM_OP_pred_eq_Int32}, {278, DFM_OP_pred_btw_Int32},
        {280, DFM_OP_pred_null_opt}, {285, DFM_OP_pred_set_unknown}, {290, DFM_OP_fcn_call_stackargs},
        {294, DFM_OP_number},  {295, DFM_OP_pagepad},      {296, DFM_OP_field_rid},      {390, DFM_OP_pres_rw_val},
    };
    for (const Row &r : rows) EXPECT_EQ(dfm_operationOpcodes[r.operation], r.opcode) << r.operation;
    EXPECT_EQ(dfm_operationOpcodes[DFM_OPERATION_CALL], DFM_OP_fcn_call_stackargs);
    // Never reached through the table: emitted by number.
    for (uint32_t i = 0; i < DFM_OPERATION_COUNT; ++i) {
        uint32_t op = dfm_operationOpcodes[i];
        // The range check comes with the exclusions because a table value is used as an opcode
        // number. The message gives the operation's index, not the opcode.
        EXPECT_TRUE(op < DFM_OPCODE_COUNT && !(op >= 77 && op <= 80) && op != DFM_OP_end && op != DFM_OP_jmp) << i;
    }
}

// The generator refuses a data file whose counts or rows are wrong.
TEST(OpcodeTable, GeneratorRefusesDamagedData) {
    const char *src = getenv("ORV_SOURCE_DIR");
    // The environment must name the source tree; stopping here keeps the null pointer out of the
    // std::string below.
    ASSERT_NE(src, nullptr);
    std::string dir = std::string(src) + "/engine/machine/";
    std::ifstream in(dir + "dfm_opcodes.txt");
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    const std::string tmp = make_scratch_dir("opcodes");
    // Each edit breaks one rule. For example, starting the run 9 to 10 at 8 maps operation 8
    // twice, since it already has its own opcode. The search texts must match the data file to the
    // space, so realigning its columns means updating them.
    struct Damage {
        const char *what;
        std::string from, to;
    } damages[] = {
        {"a name twice", "  1 nop ", "  1 oob "},
        {"an opcode left out", "  1 nop                              0 - - -\n", ""},
        {"an operation left out", "map 295 295 277 =\n", ""},
        {"an operation twice", "map 9 10 2 =", "map 8 10 2 ="},
        {"a shape out of range", "274 jmp                              1 0", "274 jmp                              7 0"},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        // A fresh copy each time, so every run sees a single damage.
        std::string damaged = text;
        size_t at = damaged.find(d.from);
        // Also catches a data file that could not be opened: its text is empty and nothing is
        // found.
        ASSERT_NE(at, std::string::npos);
        damaged.replace(at, d.from.size(), d.to);
        std::string path = tmp + "/ops.txt";
        write_file(path, damaged);
        ProgramResult r = run_capture({"python3", dir + "gen_dfm_opcodes.py", path, tmp + "/out.h"});
        // Separates a generator that refused the data from a python3 that could not be run at all.
        EXPECT_TRUE(r.started);
        EXPECT_NE(r.exit_code, 0);
    }
    // The undamaged text takes the same path through the same command. Without this run, a
    // generator that failed on every input would pass the loop above.
    write_file(tmp + "/ops.txt", text);
    ProgramResult ok = run_capture({"python3", dir + "gen_dfm_opcodes.py", tmp + "/ops.txt", tmp + "/out.h"});
    EXPECT_EQ(ok.exit_code, 0);
}

}  // namespace
