// The per-class operation tables: every entry names an operation the
// machine has; the sign-extending smallint read with the plain 2-byte
// write; typed compares for the integer and floating classes, the value
// compare for the others, through the comparison-code position map; the
// memory records.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/builtins/class_tables.h"
#include "engine/builtins/dom_hist.h"
#include "engine/expr/dtype.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "utils/etc/collation.h"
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
    // The storage-class rows point at their records.
    for (int c = 0; c < 22; c++) {
        EXPECT_EQ(dtype_class(c).field_access, &class_field_access(c)) << c;
        EXPECT_EQ(dtype_class(c).histogram, class_hist_maker(c)) << c;
        EXPECT_EQ(dtype_class(c).conversion[0], &class_mem_arg(c)) << c;
    }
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

// The histogram value makers by class: numbers and dates turn a boundary
// into a value of the data type, strings into the text whose weights are
// the boundary's base-256 digits ("?" for a weight no character has), any
// and record id keep no histograms.
TEST(ClassTables, HistogramValueMakers) {
    for (int c = 0; c < 22; c++) {
        const dom_Hist *h = class_hist_maker(c);
        ASSERT_NE(h, nullptr) << c;
        const bool string_kind = (c >= 12 && c <= 15) || c == 20 || c == 21;
        EXPECT_EQ(dynamic_cast<const dom_Hist_string *>(h) != nullptr, string_kind) << c;
        EXPECT_EQ(h->SupportsHistograms(), c != 0 && c != 19) << c;
    }
    EXPECT_EQ(class_hist_maker(22), nullptr);
    EXPECT_EQ(class_hist_maker(-1), nullptr);
    a_value v;
    val_init(v);
    class_hist_maker(5)->ValueFromBoundary(1234.0, v, 5);
    EXPECT_EQ(val_get_int64(v), 1234);
    class_hist_maker(11)->ValueFromBoundary(-2.5, v, 12);
    EXPECT_EQ(val_get_real(v), -2.5);
    // Boundaries made by the current collation from a text come back as it.
    const UTCollationImplementationBase *coll = val_current_collations().database;
    ASSERT_NE(coll, nullptr);
    auto text_of = [&](double boundary) {
        a_value t;
        val_init(t);
        class_hist_maker(12)->ValueFromBoundary(boundary, t, 15);
        const uint8_t *p = val_get_bytes(t);
        std::string r = p != nullptr ? std::string(reinterpret_cast<const char *>(p), val_string_length(t)) : "";
        val_release(t);
        return r;
    };
    std::set<int> weights;
    int upper_of_a = 0;
    for (int b = 1; b < 256; b++) {
        const uint8_t byte = uint8_t(b);
        const int w = int(coll->SortValue(&byte, 1, 0, 1));
        weights.insert(w);
        if (b == 'A') upper_of_a = w;
    }
    int missing = 0;
    for (int w = 1; w < 256 && missing == 0; w++)
        if (!weights.count(w)) missing = w;
    const std::string word = "KEY42xy";
    const double boundary = coll->SortValue(reinterpret_cast<const uint8_t *>(word.data()), word.size(), 0, 7);
    const std::string back = text_of(boundary);
    ASSERT_EQ(back.size(), 7u);
    // Seven digits are 56 bits: the last lies past a double's 53 and may
    // come back one weight off.
    for (size_t i = 0; i < 6; i++) {
        const uint8_t a = uint8_t(word[i]), b = uint8_t(back[i]);
        EXPECT_EQ(coll->SortValue(&a, 1, 0, 1), coll->SortValue(&b, 1, 0, 1)) << i;
    }
    // Upper and lower case share weights, so some weight has no character.
    ASSERT_NE(missing, 0);
    const double with_gap = ((double(upper_of_a) * 256 + missing) * 256 + upper_of_a) * 256.0 * 256 * 256 * 256;
    const std::string t = text_of(with_gap);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1], '?');
    EXPECT_EQ(coll->SortValue(reinterpret_cast<const uint8_t *>(t.data()), 1, 0, 1), double(upper_of_a));
    val_release(v);
}

}  // namespace
