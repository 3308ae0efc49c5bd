// A table whose rows the DML row codec stores on in-memory pages, for the
// tests of machines that read and write stored rows: columns of given
// domains and nullability, each row stored from a row of values.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/exec/dml_row_image.h"
#include "engine/table/row_writer.h"
#include "engine/table/stored_row.h"
#include "engine/values/row.h"
#include "tests/support/memory_table_pages.h"

namespace machine_test {

struct ColumnShape {
    int domain;
    bool nullable;
};

// Columns c1, c2, ... of the shapes: decimals of precision 20 and scale 4,
// strings of at most stringLength bytes.
struct StoredTable {
    TableDef def;
    MemoryTablePages pages;
    std::vector<a_column_def *> cols;

    StoredTable(const std::vector<ColumnShape> &shapes, uint32_t tableId, uint32_t pageSize = 4096,
                uint32_t stringLength = 20)
        : def(nullptr, tableId), pages(pageSize, tableId) {
        def.check_names = false;
        for (size_t i = 0; i < shapes.size(); ++i) {
            const std::string name = "c" + std::to_string(i + 1);
            a_column_def *c = a_column_def::make_new(&def, uint32_t(i + 1), name.c_str(), shapes[i].nullable, nullptr,
                                                     uint32_t(shapes[i].domain));
            EXPECT_NE(c, nullptr);
            if (shapes[i].domain == 9 || shapes[i].domain == 10) {
                c->domain.precision = 20;
                c->domain.scale = 4;
            } else {
                c->domain.length = stringLength;
            }
            cols.push_back(c);
        }
        def.NumberColumns();
    }
    uint32_t nullable() const {
        uint32_t n = 0;
        for (a_column_def *c : cols) n += c->allows_null();
        return n;
    }
    a_row_id store(const dfv_Row *values) {
        DmlValuesImage image(&def, values);
        RowPtr ptr(&def, &pages);
        a_row_writer w(&def, &ptr, pages.MaxSegment());
        std::vector<uint8_t> bits((image.NullableCount() + 7) / 8 + 1);
        w.plan_start(bits.data(), image.NullableCount());
        EXPECT_TRUE(image.Plan(&w));
        w.plan_finish();
        a_row_id rid{0, 0, ROW_NO_SLOT};
        EXPECT_TRUE(pages.InsertSegment(w.first_header(), false, &rid));
        EXPECT_TRUE(ptr.Open(rid, a_row_cursor::WRITE));
        w.start(bits.data());
        EXPECT_TRUE(image.Write(&w));
        w.keep_strings();
        return rid;
    }
};

}  // namespace machine_test
