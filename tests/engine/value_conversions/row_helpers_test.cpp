// Row convenience operations: typed reads with defaults, string columns set
// and compared, column-wise comparisons, whole-row flag tests and the null
// bitmap the log writer stores ahead of a row.
#include <gtest/gtest.h>

#include <string.h>

#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/expr/dfe_domain.h"
#include "engine/values/row.h"
#include "engine/values/value_string.h"
#include "utils/containers/mem_alloc.h"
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

// The string copies and accessors, copying columns between rows, the
// owners made static and private again, null bits under a table's nullable
// columns and the size estimate.
TEST(RowHelpers, CopiesOwnersTableNullBitsAndSizeEstimate) {
    dfv_RowValues *row = dfv_RowValues::NewCleared(nullptr, 4);
    dfv_RowValues *other = dfv_RowValues::NewCleared(nullptr, 4);
    row->SetColumnCString(0, "abc");
    row->SetValue(1, inline_value(5, 42));
    a_value null_int = fresh();
    null_int.domain = 5;
    row->SetValue(2, null_int);
    EXPECT_TRUE(row->ColumnEqualsBytes(0, reinterpret_cast<const uint8_t *>("abc"), 3));
    EXPECT_FALSE(row->ColumnEqualsBytes(0, reinterpret_cast<const uint8_t *>("abd"), 3));
    EXPECT_EQ(memcmp(row->ColumnContiguousBytes(0), "abc", 3), 0);
    EXPECT_EQ(row->ColumnContiguousBytes(2), nullptr);
    char *dup = row->ColumnDupCStringSys(0);
    EXPECT_STREQ(dup, "abc");
    mem_free(dup);
    EXPECT_EQ(row->ColumnDupCStringSys(2), nullptr);
    EXPECT_EQ(row->ColumnDupCString(2), nullptr);
    EXPECT_EQ(row->ColumnClassDesc(1).row.code, 5);
    EXPECT_STREQ(row->ColumnDomainDesc(0).name, "varchar");

    // A copied string column has its own owner on this row's heap; the
    // private bytes of the copy change it alone.
    row->CopyColumn(0, *row, *other, true);
    row->CopyColumn(1, *row, *other, false);
    char *p = other->ColumnPrivateCString(0);
    ASSERT_NE(p, nullptr);
    p[0] = 'X';
    EXPECT_STREQ(row->ColumnCString(0), "abc");
    EXPECT_STREQ(other->ColumnCString(0), "Xbc");
    EXPECT_EQ(other->GetInt64Or(1, 0), 42);

    // Assigning defined values: an undefined source column is passed over.
    dfv_RowValues *third = dfv_RowValues::NewCleared(nullptr, 4);
    third->SetValue(3, inline_value(5, 9));
    third->AssignDefinedFrom(*row);
    EXPECT_STREQ(third->ColumnCString(0), "abc");
    EXPECT_EQ(third->GetInt64Or(1, 0), 42);
    EXPECT_TRUE(third->IsNull(2));
    EXPECT_EQ(third->GetInt64Or(3, 0), 9);  // column 3 of row is not defined

    a_string *s = val_string(*row->ValuePtr(0));
    row->MakeOwnersStatic();
    EXPECT_NE(s->flags & DBSTR_NEVER_FREED, 0);
    row->MakeOwnersPrivate();
    EXPECT_EQ(s->flags & DBSTR_NEVER_FREED, 0);
    EXPECT_EQ(s->refs, 1u);
    third->SetNull(0);  // its shared reference was dropped by the private mark

    a_string *t = row->NewTempString(1000);
    ASSERT_NE(dynamic_cast<DbTempString *>(t), nullptr);
    // At most 255 bytes are asked for; the piece the heap hands out may be
    // a little larger, and the string may use all of it.
    EXPECT_GE(static_cast<DbTempString *>(t)->capacity, 255u);
    EXPECT_LT(static_cast<DbTempString *>(t)->capacity, 255u + 80u);
    dbstr_release(t);

    // Nullable columns only, in the table's column order: columns 0 and 2
    // allow nulls; column 2 is null, so one bit set of two.
    TableDef table(nullptr, 700);
    a_column_def::make_new(&table, 1, "a", true, nullptr, 15);
    a_column_def::make_new(&table, 2, "b", false, nullptr, 5);
    a_column_def::make_new(&table, 3, "c", true, nullptr, 5);
    uint8_t bits[1] = {0xFF};
    row->WriteNullBits(bits, &table);
    EXPECT_EQ(bits[0], 0x80);

    // 16 + 1 + 96 + 100 / 4 + 36 for one string whose longest is 100 bytes.
    a_dfe_domain v100, n10, i4, lv;
    dfe_domain_init_with_connection(&v100, 15, 100, 0);
    dfe_domain_init_with_connection(&n10, 9, 10, 2);
    dfe_domain_init_with_connection(&i4, 5, -1, 0);
    dfe_domain_init_with_connection(&lv, 16, -1, 0);
    const a_dfe_domain *one[] = {&v100};
    EXPECT_EQ(dfv_row_size_estimate(one, 1), 174u);
    const a_dfe_domain *mixed[] = {&n10, &i4, nullptr, &lv};
    EXPECT_EQ(dfv_row_size_estimate(mixed, 4), 64u + 1 + 96 + (10 / 2 + 3 + 16) + 291);

    delete third;
    delete other;
    delete row;
}

}  // namespace
