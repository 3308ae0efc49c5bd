// The per-class operation tables: every entry names an operation the
// machine has; the sign-extending smallint read with the plain 2-byte
// write; typed compares for the integer and floating classes, the value
// compare for the others, through the comparison-code position map; the
// memory records.
#include <gtest/gtest.h>

#include <string>

#include "engine/builtins/class_tables.h"
#include "engine/machine/dfm_opdesc.h"

namespace {

std::string name_of(uint32_t op) {
    const char *n = dfm_opcodeName(dfm_operationOpcodes[op]);
    return n != nullptr ? n : "?";
}

TEST(ClassTables, FieldAndMemoryRecords) {
    for (int c = 0; c < 22; c++) {
        const a_field_access &f = class_field_access(c);
        for (uint32_t op : {f.skip, f.skip_nullable, f.read, f.read_nullable, f.read_update, f.read_update_nullable,
                            f.write})
            EXPECT_EQ(name_of(op).rfind("field_", 0), 0u) << "class " << c << " op " << op;
        const a_mem_arg &m = class_mem_arg(c);
        EXPECT_EQ(name_of(m.mem_read).rfind("mem_read_", 0), 0u) << c;
        EXPECT_EQ(name_of(m.mem_write).rfind("mem_write_", 0), 0u) << c;
        EXPECT_EQ(name_of(m.fcn_arg).rfind("fcn_arg_", 0), 0u) << c;
    }
    const a_field_access &small = class_field_access(3);
    EXPECT_EQ(name_of(small.read), "field_r_i16");
    EXPECT_EQ(name_of(small.write), "field_w_f2");
    EXPECT_EQ(small.size, 2u);
    EXPECT_EQ(name_of(class_field_access(9).read), "field_r_apmath");
    EXPECT_EQ(class_field_access(12).size, 0u);
    EXPECT_EQ(name_of(class_field_access(18).write), "field_w_timestamp");
    EXPECT_EQ(class_field_access(17).size, 4u);
    EXPECT_EQ(name_of(class_field_access(0).read), "field_r_f2");
    const a_mem_arg &num = class_mem_arg(9), &date = class_mem_arg(17), &ts = class_mem_arg(18);
    EXPECT_EQ(num.owned, 1u);
    EXPECT_EQ(num.wide, 1u);
    EXPECT_EQ(name_of(num.fcn_arg), "fcn_arg_num");
    EXPECT_EQ(date.wide, 0u);
    EXPECT_EQ(name_of(date.mem_read), "mem_read_V4");
    EXPECT_EQ(ts.wide, 1u);
    EXPECT_EQ(ts.owned, 0u);
    EXPECT_EQ(name_of(class_mem_arg(21).mem_write), "mem_write_str");
}

TEST(ClassTables, CompareOperationsByClassAndCode) {
    const char *codes[7] = {nullptr, "gt", "eq", "gte", "lt", "neq", "lte"};
    const char *families[22] = {"", "Int32", "Int32", "Int32", "Int32", "Int32", "UInt32", "Int64", "UInt64", "",
                                "Float", "Double", "", "", "", "", "", "", "", "", "", ""};
    for (int c = 0; c < 22; c++) {
        for (int code = 1; code <= 6; code++) {
            const std::string want =
                families[c][0] ? std::string("pred_") + codes[code] + "_" + families[c] : std::string("pred_cmp_val");
            EXPECT_EQ(name_of(compare_operation(c, code)), want) << "class " << c << " code " << code;
        }
    }
    EXPECT_EQ(name_of(compare_operation(6, 4)), "pred_lt_UInt32");
    EXPECT_EQ(compare_operation(5, 0), 0u);
    EXPECT_EQ(compare_operation(5, 7), 0u);
    const a_compare_op_table &t = compare_op_table();
    const uint8_t positions[7] = {0, 5, 3, 4, 1, 0, 2};
    for (int code = 1; code <= 6; code++) EXPECT_EQ(t.position[code], positions[code]) << code;
}

}  // namespace
