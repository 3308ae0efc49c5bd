// Row convenience operations: typed reads with defaults, string columns set
// and compared, column-wise comparisons, whole-row flag tests and the null
// bitmap the log writer stores ahead of a row.
#include <gtest/gtest.h>

#include <string.h>

#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using value_test::fresh;
using value_test::inline_value;

TEST(RowHelpers, ReadsWritesComparesAndNullBits) {
    dfv_RowValues *row = dfv_RowValues::NewCleared(nullptr, 9);
    dfv_RowValues *other = dfv_RowValues::NewCleared(nullptr, 9);
    EXPECT_TRUE(row->NotAllDefined());
    EXPECT_FALSE(row->AnyDefined());
    EXPECT_TRUE(row->AllDefinedAreNull());
    row->SetValue(0, inline_value(5, uint32_t(-3)));
    row->SetColumnCString(1, "Hello");
    a_value null_int = fresh();
    null_int.domain = 5;
    row->SetValue(2, null_int);
    row->SetValue(8, inline_value(4, 0x12345));
    EXPECT_EQ(row->GetInt64Or(0, 9), -3);
    EXPECT_EQ(row->GetInt64Or(2, 9), 9);
    EXPECT_EQ(row->GetUInt16Or(8, 1), 0x2345);
    EXPECT_EQ(row->GetWordOr(2, 77), 77u);
    EXPECT_EQ(row->ColumnDomain(1), 15);
    EXPECT_EQ(row->ColumnStringLength(1), 5u);
    EXPECT_EQ(row->ColumnFirstByte(1), 'H');
    EXPECT_TRUE(row->ColumnEqualsText(1, "Hello", 5));
    EXPECT_FALSE(row->ColumnEqualsText(1, "Hell", 4));
    EXPECT_TRUE(row->ColumnEqualsTextNoCase(1, "hELLO", 5));
    EXPECT_FALSE(row->ColumnEqualsText(2, "", 0));  // null column
    EXPECT_STREQ(row->ColumnCString(1), "Hello");
    EXPECT_EQ(row->ColumnCString(2), nullptr);
    EXPECT_TRUE(row->HasDefinedNull());
    EXPECT_FALSE(row->AllDefinedAreNull());
    EXPECT_EQ(row->DefinedCount(), 4u);

    // Null bits: columns 0, 1 and 8 hold values; 8 is the top bit of byte 2.
    uint8_t bits[2] = {0xFF, 0xFF};
    row->WriteNullBits(bits);
    EXPECT_EQ(bits[0], 0xC0);
    EXPECT_EQ(bits[1], 0x80);

    EXPECT_EQ(row->CompareColumns(7, *other, 3, 3), 7);
    other->SetValue(0, inline_value(5, uint32_t(-3)));
    other->SetColumnCString(1, "Hellp");
    EXPECT_EQ(row->CompareColumn(*other, 0), VAL_EQUAL);
    EXPECT_EQ(row->CompareColumns(2, *other, 0, 9), VAL_LESS);
    EXPECT_TRUE(row->ColumnsEqual(*other, 0, 1));
    EXPECT_FALSE(row->DefinedColumnsEqual(*other));
    other->SetColumnCString(1, "Hello");
    other->SetValue(2, null_int);
    other->SetValue(8, inline_value(4, 0x12345));
    EXPECT_TRUE(row->DefinedColumnsEqual(*other));
    row->NullEachColumn();
    EXPECT_TRUE(row->AllDefinedAreNull());
    a_numeric_buffer *b = row->NewBuffer(2);
    EXPECT_EQ(b->refs, 1u);
    heap_delete(b);
    delete row;
    delete other;
}

}  // namespace
