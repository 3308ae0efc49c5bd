// The row field opcodes over rows the DML row codec stores: every storage
// type, NULLs, more than 64 nullable columns and rows continued over
// several segments decode through the read opcodes (into the result row and
// onto the stack) to the values written, and the write opcodes store the
// same values byte for byte. Then the NULL tests, skips, row ids, the write
// checks and the string holder.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/build/option_snapshot.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/exec/dml_row_image.h"
#include "engine/request/request_error.h"
#include "engine/table/row_writer.h"
#include "engine/table/stored_row.h"
#include "engine/values/compare_convert.h"
#include "engine/values/datetime.h"
#include "engine/values/decimal.h"
#include "engine/values/row.h"
#include "engine/values/row_view.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/machine/machine_test_support.h"
#include "tests/engine/machine/stored_table_support.h"
#include "tests/support/memory_table_pages.h"
#include "utils/containers/a_base_vector.h"

namespace {

using machine_test::I;
using machine_test::Instr;
using machine_test::Program;

// The field storage type of a storage class (f1 0, i16 1, f2 2, f4 3, f8 4,
// rid 5, str 6, apmath 7, date 8, time 9, timestamp 10) and the write form
// (smallints write and skip as f2).
int field_type(int storage_class) {
    switch (storage_class) {
    case 1: case 2: return 0;
    case 3: return 1;
    case 4: return 2;
    case 5: case 6: case 10: return 3;
    case 7: case 8: case 11: return 4;
    case 19: return 5;
    case 9: return 7;
    case 16: return 9;
    case 17: return 8;
    case 18: return 10;
    default: return 6;
    }
}
uint16_t op_of(uint16_t first, int storage_class, bool as_f2 = false) {
    int t = field_type(storage_class);
    if (as_f2 && t == 1) t = 2;
    return uint16_t(first + t);
}
bool has_column_slot(int storage_class) {
    const int t = field_type(storage_class);
    return t == 6 || t == 7;
}

using machine_test::ColumnShape;

// A table with columns made in memory, its pages, and rows written by the
// DML row codec or by a write program.
struct Table : machine_test::StoredTable {
    explicit Table(const std::vector<ColumnShape> &shapes, uint32_t page_size = 4096)
        : StoredTable(shapes, 700, page_size, 400) {}
    // The row body: the data bytes of its segments in chain order.
    std::vector<uint8_t> body(const a_row_id &rid) {
        RowPtr ptr(&def, &pages);
        std::vector<uint8_t> out;
        EXPECT_TRUE(ptr.Open(rid, a_row_cursor::READ));
        uint8_t b;
        while (ptr.ReadBytes(&b, 1)) out.push_back(b);
        return out;
    }
    uint32_t segments(const a_row_id &rid) {
        a_row_cursor c;
        uint32_t n = 0;
        a_row_id at = rid;
        for (;;) {
            if (!c.open(&pages, at, a_row_cursor::READ)) return n;
            ++n;
            a_segment_header h = c.header();
            c.release(&pages);
            if (!(h.flags & SEG_CONTINUED)) return n;
            at = a_row_id{h.next_page, 0, h.next_slot};
        }
    }
};

// A packed decimal buffer from text.
a_numeric_buffer *decimal(const void *owner, const char *text) {
    uint8_t packed[64];
    EXPECT_TRUE(dec_from_text(text, 0, packed, 60, nullptr)) << text;
    a_numeric_buffer *nb = eval_new_numeric_buffer(owner, packed[0] + 2);
    memcpy(nb->payload, packed, size_t(packed[0]) + 2);
    return nb;
}

// Column i's value for row r (NULL for nullable columns where (i + r) % 3 == 0).
void fill_value(dfv_Row *row, unsigned i, int domain, bool nullable, int r, const void *owner) {
    a_value v;
    val_init(v);
    const int cls = val_class_of_domain(domain);
    const uint32_t k = uint32_t(i * 7919 + r * 104729);
    if (nullable && (i + unsigned(r)) % 3 == 0) {
        dml_set_typed_null(row, i, domain);
        return;
    }
    switch (cls) {
    case 1: val_set_data(v, k & 1, 0, domain, false); break;
    case 2: val_set_data(v, r % 2 ? 0xFF : k & 0xFF, 0, domain, false); break;
    case 3: val_set_data(v, uint32_t(r % 2 ? -1 : -int32_t(k & 0x7FFF)), 0, domain, false); break;
    case 4: val_set_data(v, r % 2 ? 0xFFFF : k & 0xFFFF, 0, domain, false); break;
    case 5: case 6: val_set_data(v, k * 2654435761u, 0, domain, false); break;
    case 10: {
        float f = r % 2 ? -0.0f : float(k) / 3.0f;
        uint32_t w;
        memcpy(&w, &f, 4);
        val_set_data(v, w, 0, domain, false);
        break;
    }
    case 7: case 8: case 11: val_set_data(v, k * 40503u, 0x80000000u | k, domain, false); break;
    case 9: {
        char text[40];
        snprintf(text, sizeof text, "%s%u.%04u", r % 2 ? "-" : "", k % 100000, k % 10000);
        val_set_buffer(v, decimal(owner, text), domain, 20 | 4 << 8);
        break;
    }
    case 16: val_set_data(v, k % 1440, k % 60000000, domain, false); break;
    case 17: val_set_data(v, r % 2 ? dt_minutes_from_ymd(1600, 3, 1) : dt_minutes_from_ymd(1990 + int(k % 50), 1 + int(k % 12), 1 + int(k % 28)), 0, domain, false); break;
    case 18: val_set_data(v, dt_minutes_from_ymd(2024, 2, 29) + k % 1440, k % 60000000, domain, false); break;
    case 19: val_set_data(v, k & 0x0FFFFFFF, (k & 0xFFFF) << 16 | (k & 0xF), domain, false); break;
    default: {
        // Lengths around the one- and three-byte prefixes.
        static const uint32_t lengths[] = {0, 1, 127, 128, 300, 5};
        // A uniqueidentifier holds 16 bytes.
        std::string s(cls == 15 ? 16 : lengths[(i + unsigned(r)) % 6], char('a' + (i + unsigned(r)) % 26));
        EXPECT_TRUE(val_set_bytes(v, domain, owner, reinterpret_cast<const uint8_t *>(s.data()), uint32_t(s.size())));
        break;
    }
    }
    row->SetValue(i, v);
    val_release(v);
}

// Every domain the row codec stores, each once NOT NULL and once nullable.
std::vector<ColumnShape> all_types() {
    const int domains[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 19, 22, 24, 25, 26, 27, 29};
    std::vector<ColumnShape> out;
    for (int d : domains) {
        out.push_back({d, false});
        out.push_back({d, true});
    }
    return out;
}

// Emits a read of every column into the result row (from value 0).
void emit_reads_to_row(Program &p, Table &t, bool test_null = false) {
    p.emit(I(DFM_OP_set_dest, 0));
    for (a_column_def *c : t.cols) {
        const int cls = val_class_of_domain(int(c->domain.code));
        const uint16_t op = op_of(c->allows_null() ? DFM_OP_field_rn_w_f1 : DFM_OP_field_r_w_f1, cls);
        const uint16_t aux = test_null && c->allows_null() ? 0 : 0;
        if (has_column_slot(cls))
            p.emit(Instr{dfm_slot(op, aux, c->column_number()), dfm_words(uint32_t(uintptr_t(c)), 0)});
        else
            p.emit(I(op, c->column_number(), aux));
    }
}

void expect_same(const a_value &got, const a_value &want, const std::string &what) {
    ASSERT_EQ(got.null, want.null) << what;
    if (want.null) return;
    EXPECT_EQ(val_compare(got, want), 2) << what;
    if (want.owner == VAL_OWNER_INLINE) {
        EXPECT_EQ(uint32_t(got.word0), uint32_t(want.word0)) << what;
        if (val_class(val_class_of_domain(want.domain)).row.width == 8) {
            EXPECT_EQ(got.word1, want.word1) << what;
        }
    }
}

struct RowCase {
    const char *name;
    std::vector<ColumnShape> shapes;
    uint32_t page_size;
};

std::vector<RowCase> row_cases() {
    std::vector<ColumnShape> wide;
    for (int i = 0; i < 70; i++) wide.push_back({i % 2 ? 5 : 15, true});
    wide.push_back({7, false});
    return {
        {"every type", all_types(), 4096},
        {"70 nullable columns", wide, 4096},
        {"continued over segments", all_types(), 512},
        {"wide and continued", wide, 400},
    };
}

TEST(FieldOps, StoredRowsDecodeToTheirValuesAndWriteBackByteForByte) {
    OnRequest request;
    for (const RowCase &rc : row_cases()) {
        int continued = 0;
        for (int r = 0; r < 4; r++) {
            SCOPED_TRACE(std::string(rc.name) + " row " + std::to_string(r));
            Table t(rc.shapes, rc.page_size);
            Program p;
            dfv_RowValues *values = dml_typed_null_row(&t.def, p.heap.owner());
            for (unsigned i = 0; i < t.cols.size(); i++)
                fill_value(values, i, int(t.cols[i]->domain.code), t.cols[i]->allows_null(), r, p.heap.owner());
            const a_row_id rid = t.store(values);
            continued += t.segments(rid) > 1;

            // Read into the result row.
            p.m->resultRow = dml_typed_null_row(&t.def, p.heap.owner());
            emit_reads_to_row(p, t);
            p.finish();
            a_stored_row row(&t.def, &t.pages, p.heap.owner(), t.nullable());
            ASSERT_TRUE(row.Position(rid));
            ASSERT_TRUE(p.m->Evaluate(&row));
            EXPECT_FALSE(err_pending());
            for (unsigned i = 0; i < t.cols.size(); i++)
                expect_same(*p.m->resultRow->ValuePtr(i), *values->ValuePtr(i), "column " + std::to_string(i + 1));
            row.row.Release();
            // The codec's own decoder reads the same values back (smallints
            // sign-extended, dates from their stored base).
            {
                DmlRowDecoder decoder(&t.def, p.heap.owner());
                a_stored_row again(&t.def, &t.pages, p.heap.owner(), t.nullable());
                ASSERT_TRUE(again.Position(rid));
                ASSERT_TRUE(decoder.Decode(&again));
                for (unsigned i = 0; i < t.cols.size(); i++)
                    expect_same(*decoder.row->ValuePtr(i), *values->ValuePtr(i), "decoded column " + std::to_string(i + 1));
            }

            // Write the same values with a write program over the codec's plan.
            Program wp;
            for (unsigned i = 0; i < t.cols.size(); i++) {
                const int cls = val_class_of_domain(int(t.cols[i]->domain.code));
                wp.emit(Instr{dfm_slot(op_of(DFM_OP_field_w_f1, cls, true), 0, DFV_SOURCE_ROW << 20 | i),
                              dfm_words(uint32_t(uintptr_t(values)), 0), dfm_words(uint32_t(uintptr_t(t.cols[i])), 0)});
            }
            wp.finish();
            DmlValuesImage image(&t.def, values);
            a_stored_row out(&t.def, &t.pages, wp.heap.owner(), t.nullable());
            a_row_writer w(&t.def, &out.row, t.pages.MaxSegment());
            std::vector<uint8_t> bits((t.nullable() + 7) / 8 + 1);
            w.plan_start(bits.data(), image.NullableCount());
            ASSERT_TRUE(image.Plan(&w));
            w.plan_finish();
            a_row_id rid2{0, 0, ROW_NO_SLOT};
            ASSERT_TRUE(t.pages.InsertSegment(w.first_header(), false, &rid2));
            ASSERT_TRUE(out.row.Open(rid2, a_row_cursor::WRITE));
            w.start(bits.data());
            out.writer = &w;
            ASSERT_TRUE(wp.m->Execute(&out) & RF_ACCEPT)
                << std::string(request.req.error.params, request.req.error.param_length);
            EXPECT_FALSE(err_pending());
            w.keep_strings();
            out.row.Release();
            row.row.Release();
            EXPECT_EQ(t.body(rid2), t.body(rid));
            EXPECT_EQ(t.pages.held, 0);
            delete values;
        }
        // Small pages split the rows over several segments.
        if (rc.page_size < 1000) {
            EXPECT_GE(continued, 2) << rc.name;
        }
    }
}

TEST(FieldOps, PushingReadsAndNullsReachConsumersAsNull) {
    OnRequest request;
    // Column 1 int NOT NULL, 2 int nullable, 3 varchar nullable, 4 numeric nullable.
    Table t({{5, false}, {5, true}, {15, true}, {9, true}});
    value_test::RequestHeap keep;
    dfv_RowValues *values = dml_typed_null_row(&t.def, keep.owner());
    a_value v;
    val_init(v);
    val_set_data(v, 42, 0, 5, false);
    values->SetValue(0, v);
    const a_row_id with_nulls = t.store(values);
    val_set_data(v, 7, 0, 5, false);
    values->SetValue(1, v);
    ASSERT_TRUE(val_set_bytes(v, 15, keep.owner(), reinterpret_cast<const uint8_t *>("abc"), 3));
    values->SetValue(2, v);
    val_release(v);
    val_init(v);
    val_set_buffer(v, decimal(keep.owner(), "12.5"), 9, 20 | 4 << 8);
    values->SetValue(3, v);
    val_release(v);
    const a_row_id present = t.store(values);

    for (bool nulls : {true, false}) {
        SCOPED_TRACE(nulls ? "NULLs" : "values");
        Program p;
        p.emit({I(DFM_OP_set_null), I(DFM_OP_unset_null), I(DFM_OP_field_r_f4, 1), I(DFM_OP_field_rn_f4, 2)});
        p.emit(Instr{dfm_slot(DFM_OP_field_rn_str, 0, 3), dfm_words(uint32_t(uintptr_t(t.cols[2])), 0)});
        p.emit(Instr{dfm_slot(DFM_OP_field_rn_apmath, 0, 4), dfm_words(uint32_t(uintptr_t(t.cols[3])), 0)});
        p.finish(8);
        a_stored_row row(&t.def, &t.pages, p.heap.owner(), t.nullable());
        ASSERT_TRUE(row.Position(nulls ? with_nulls : present));
        p.m->currentRow = &row;
        dfm_RunState s = p.run();
        EXPECT_TRUE(s.runFlags & RF_ACCEPT);
        std::vector<uint32_t> st = p.stack();
        ASSERT_EQ(st.size(), 4u);
        EXPECT_EQ(st[0], 42u);
        // A NULL field pushes a zero slot and sets the null indicator.
        EXPECT_EQ(s.nullFlag, nulls ? 1 : 0);
        if (nulls) {
            EXPECT_EQ(st[1], 0u);
            EXPECT_EQ(st[2], 0u);
            EXPECT_EQ(st[3], 0u);
        } else {
            EXPECT_EQ(st[1], 7u);
            auto *str = reinterpret_cast<a_string *>(uintptr_t(st[2]));
            EXPECT_EQ(str->length, 3u);
            auto *nb = reinterpret_cast<a_numeric_buffer *>(uintptr_t(st[3]));
            char text[32];
            ASSERT_GT(dec_to_text(nb->payload, text, 30), 0);
            EXPECT_STREQ(text, "12.5");
        }
        // A comparison of the NULL column with 0 is UNKNOWN, not TRUE.
        p.clear_stack();
    }
    // The same through a comparison: NULL int column = 0 gives UNKNOWN.
    {
        Program p;
        p.emit({I(DFM_OP_unset_null), I(DFM_OP_field_r_f4, 1), I(DFM_OP_drop_fix), I(DFM_OP_field_rn_f4, 2),
                I(DFM_OP_push_32, 0), I(DFM_OP_pred_cmp_val, 5 | 2 << 16)});
        p.finish(4);
        a_stored_row row(&t.def, &t.pages, p.heap.owner(), t.nullable());
        ASSERT_TRUE(row.Position(with_nulls));
        p.m->currentRow = &row;
        dfm_RunState s = p.run();
        EXPECT_EQ(s.pred, -1);
    }
    delete values;
}

TEST(FieldOps, NullFieldsClearTheResultRowAndStringsAreReused) {
    OnRequest request;
    // Column 1 int NOT NULL, 2 int nullable, 3 varchar nullable, 4 numeric nullable.
    Table t({{5, false}, {5, true}, {15, true}, {9, true}});
    value_test::RequestHeap keep;
    dfv_RowValues *values = dml_typed_null_row(&t.def, keep.owner());
    a_value v;
    val_init(v);
    val_set_data(v, 42, 0, 5, false);
    values->SetValue(0, v);
    const a_row_id with_nulls = t.store(values);
    val_set_data(v, 7, 0, 5, false);
    values->SetValue(1, v);
    ASSERT_TRUE(val_set_bytes(v, 15, keep.owner(), reinterpret_cast<const uint8_t *>("abc"), 3));
    values->SetValue(2, v);
    val_release(v);
    val_init(v);
    val_set_buffer(v, decimal(keep.owner(), "12.5"), 9, 20 | 4 << 8);
    values->SetValue(3, v);
    val_release(v);
    const a_row_id present = t.store(values);

    // Into the result row, row after row: NULL fields make the values NULL
    // and give their strings and buffers back; a present string refills the
    // holder.
    {
        Program p;
        p.m->resultRow = dml_typed_null_row(&t.def, p.heap.owner());
        emit_reads_to_row(p, t);
        p.finish();
        const int strings = value_test::pieces_tagged(p.heap, HEAP_TAG_STRING);
        const int buffers = value_test::pieces_tagged(p.heap, 600);
        for (const a_row_id &rid : {present, present, with_nulls, present, with_nulls}) {
            const bool null = rid.slot == with_nulls.slot && rid.page_index == with_nulls.page_index;
            a_stored_row row(&t.def, &t.pages, p.heap.owner(), t.nullable());
            ASSERT_TRUE(row.Position(rid));
            ASSERT_TRUE(p.m->Evaluate(&row));
            for (unsigned i = 1; i < 4; i++) EXPECT_EQ(p.m->resultRow->ValuePtr(i)->null, null ? 1 : 0) << i;
            EXPECT_EQ(value_test::pieces_tagged(p.heap, HEAP_TAG_STRING), strings + (null ? 0 : 1));
            EXPECT_EQ(value_test::pieces_tagged(p.heap, 600), buffers + (null ? 0 : 1));
            if (!null) {
                a_string *str = val_string(*p.m->resultRow->ValuePtr(2));
                ASSERT_NE(str, nullptr);
                EXPECT_EQ(str->length, 3u);
            }
        }
    }
    delete values;
}

// A string read into the result row row after row is written into the
// string the holder already has while it has the room, shorter or longer
// than the last value, and a longer one takes a new string: every row's
// value reads back whole and one string is held.
TEST(FieldOps, AStringHolderIsRefilledInPlace) {
    OnRequest request;
    Table t({{15, false}});
    value_test::RequestHeap keep;
    const std::string texts[] = {"abc", "xy", "", std::string(300, 'L'), "q"};
    std::vector<a_row_id> rids;
    for (const std::string &text : texts) {
        dfv_RowValues *values = dml_typed_null_row(&t.def, keep.owner());
        a_value v;
        val_init(v);
        ASSERT_TRUE(val_set_bytes(v, 15, keep.owner(), reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size())));
        values->SetValue(0, v);
        val_release(v);
        rids.push_back(t.store(values));
        delete values;
    }
    Program p;
    p.m->resultRow = dml_typed_null_row(&t.def, p.heap.owner());
    emit_reads_to_row(p, t);
    p.finish();
    for (size_t i = 0; i < rids.size(); ++i) {
        a_stored_row row(&t.def, &t.pages, p.heap.owner(), t.nullable());
        ASSERT_TRUE(row.Position(rids[i]));
        ASSERT_TRUE(p.m->Evaluate(&row));
        row.row.Release();
        a_string *str = val_string(*p.m->resultRow->ValuePtr(0));
        ASSERT_NE(str, nullptr);
        uint32_t n = 0;
        const uint8_t *bytes = str->contiguous_data(&n);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes), n), texts[i]) << i;
        EXPECT_EQ(value_test::pieces_tagged(p.heap, HEAP_TAG_STRING), 1) << i;
    }
    EXPECT_EQ(value_test::pieces_tagged(p.heap, HEAP_TAG_STRING), 1);
}

TEST(FieldOps, NullTestsRejectAndCount) {
    OnRequest request;
    Table t({{5, true}, {5, true}});
    value_test::RequestHeap keep;
    dfv_RowValues *values = dml_typed_null_row(&t.def, keep.owner());
    a_value v;
    val_init(v);
    val_set_data(v, 9, 0, 5, false);
    values->SetValue(1, v);
    const a_row_id rid = t.store(values);  // column 1 NULL, column 2 = 9
    struct Case {
        uint16_t aux1, aux2;
        bool accept;
        uint64_t rejects0, rejects1;
        uint32_t post;
    } cases[] = {
        {0, 0, true, 0, 0, 0},  // no tests
        {3, 1, true, 0, 0, 2},  // keep NULL col 1, keep present col 2
        {1, 0, false, 1, 0, 0}, // keep present col 1: rejected, counted at 0
        {3, 3, false, 0, 1, 1}, // col 2 present but NULL wanted: counted at 1
    };
    for (const Case &c : cases) {
        Program p;
        p.m->resultRow = dml_typed_null_row(&t.def, p.heap.owner());
        p.m->rejectCounts = ::new (heap_alloc(p.m, HEAP_TAG_MACHINE_VECTOR, sizeof(a_uint64_vector))) a_uint64_vector(2);
        ASSERT_EQ(p.m->rejectCounts->get_count(), 2u);
        (*p.m->rejectCounts)[0] = 0;
        (*p.m->rejectCounts)[1] = 0;
        p.emit({I(DFM_OP_set_dest, 0), I(DFM_OP_field_rn_w_f4, 1, c.aux1), I(DFM_OP_field_rn_w_f4, 2, c.aux2)});
        p.finish();
        a_stored_row row(&t.def, &t.pages, p.heap.owner(), t.nullable());
        ASSERT_TRUE(row.Position(rid));
        EXPECT_EQ(p.m->Evaluate(&row), c.accept) << c.aux1 << " " << c.aux2;
        EXPECT_EQ((*p.m->rejectCounts)[0], c.rejects0);
        EXPECT_EQ((*p.m->rejectCounts)[1], c.rejects1);
        if (c.accept) {
            EXPECT_EQ(p.m->postIndex, c.post);
        }
    }
    delete values;
}

TEST(FieldOps, SkipsAndRowIds) {
    OnRequest request;
    // smallint, varchar nullable, numeric, int: skip all but the last.
    Table t({{3, false}, {15, true}, {9, false}, {15, false}, {5, false}});
    value_test::RequestHeap keep;
    dfv_RowValues *values = dml_typed_null_row(&t.def, keep.owner());
    for (unsigned i = 0; i < 5; i++) fill_value(values, i, int(t.cols[i]->domain.code), false, 1, keep.owner());
    const a_row_id rid = t.store(values);
    Program p;
    p.m->resultRow = dfv_RowValues::NewCleared(p.heap.owner(), 3);
    p.emit({I(DFM_OP_set_dest, 0), I(DFM_OP_field_skip_i16), I(DFM_OP_field_skipn_i16), I(DFM_OP_field_skip_f2)});
    p.emit(Instr{dfm_slot(DFM_OP_field_skipn_str), dfm_words(uint32_t(uintptr_t(t.cols[1])), 0)});
    p.emit(Instr{dfm_slot(DFM_OP_field_skip_apmath), dfm_words(uint32_t(uintptr_t(t.cols[2])), 0)});
    p.emit(Instr{dfm_slot(DFM_OP_field_skip_str), dfm_words(uint32_t(uintptr_t(t.cols[3])), 0)});
    p.emit({I(DFM_OP_field_r_w_f4, 5), I(DFM_OP_field_rid), I(DFM_OP_field_orig_rid)});
    p.finish();
    a_stored_row row(&t.def, &t.pages, p.heap.owner(), t.nullable());
    ASSERT_TRUE(row.Position(rid));
    row.origRid = a_row_id{0x0ABCDEF, 3, 7};
    ASSERT_TRUE(p.m->Evaluate(&row));
    EXPECT_EQ(uint32_t(p.m->resultRow->ValuePtr(0)->word0), uint32_t(values->ValuePtr(4)->word0));
    const a_value &r1 = *p.m->resultRow->ValuePtr(1);
    EXPECT_EQ(r1.domain, 29);
    EXPECT_EQ(uint32_t(r1.word0), rid.page_index);
    EXPECT_EQ(r1.word1, uint32_t(rid.slot) << 16 | rid.dbspace);
    const a_value &r2 = *p.m->resultRow->ValuePtr(2);
    EXPECT_EQ(uint32_t(r2.word0), 0x0ABCDEFu);
    EXPECT_EQ(r2.word1, 7u << 16 | 3u);
    delete values;
}

// A stored field read by hand-made bytes: the prefix rules and the row id
// and integer forms of the edge cases.
TEST(FieldOps, StoredFormsOfTheEdgeCases) {
    OnRequest request;
    Table t({{5, false}});
    // A row body written by hand: i16 0xFFFF, f2 0xFFFF, f1 0xFF, date 0,
    // rid page 0xF0000005 file 3 slot 7, str of 127 and 128 bytes.
    std::vector<uint8_t> body = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x05, 0, 0, 0xF0, 3, 0, 7, 0};
    body.push_back(127);
    body.insert(body.end(), 127, 'x');
    body.push_back(0xFF);
    body.push_back(0x00);
    body.push_back(0x80);
    body.insert(body.end(), 128, 'y');
    RowPtr ptr(&t.def, &t.pages);
    a_row_writer w(&t.def, &ptr, t.pages.MaxSegment());
    uint8_t bits[1];
    w.plan_start(bits, 0);
    ASSERT_TRUE(w.plan_value(uint32_t(body.size())));
    w.plan_finish();
    a_row_id rid;
    ASSERT_TRUE(t.pages.InsertSegment(w.first_header(), false, &rid));
    ASSERT_TRUE(ptr.Open(rid, a_row_cursor::WRITE));
    w.start(bits);
    ASSERT_TRUE(w.write_fixed(body.data(), uint32_t(body.size())));
    ptr.Release();

    Program p;
    p.emit({I(DFM_OP_field_r_i16), I(DFM_OP_field_r_f2), I(DFM_OP_field_r_f1), I(DFM_OP_field_r_date),
            I(DFM_OP_field_r_rid)});
    p.emit(Instr{dfm_slot(DFM_OP_field_r_str), dfm_words(uint32_t(uintptr_t(t.cols[0])), 0)});
    p.emit(Instr{dfm_slot(DFM_OP_field_r_str), dfm_words(uint32_t(uintptr_t(t.cols[0])), 0)});
    p.finish(8);
    a_stored_row row(&t.def, &t.pages, p.heap.owner(), 0);
    ASSERT_TRUE(row.Position(rid));
    p.m->currentRow = &row;
    dfm_RunState s = p.run();
    ASSERT_TRUE(s.runFlags & RF_ACCEPT);
    std::vector<uint32_t> st = p.stack();
    ASSERT_EQ(st.size(), 7u);
    EXPECT_EQ(st[0], 0xFFFFFFFFu);
    EXPECT_EQ(st[1], 65535u);
    EXPECT_EQ(st[2], 255u);
    EXPECT_EQ(st[3], dt_minutes_from_1600_base(0));
    EXPECT_EQ(st[4], 5u);
    EXPECT_EQ(reinterpret_cast<a_string *>(uintptr_t(st[5]))->length, 127u);
    EXPECT_EQ(reinterpret_cast<a_string *>(uintptr_t(st[6]))->length, 128u);
    // The rid's second word: slot in the high half, file and page bits above
    // 27 in the low half.
    a_operand_stack copy = p.m->valueStack->chunks;
    stack_pop(&copy);
    stack_pop(&copy);
    EXPECT_EQ(stack_pop(&copy)->w1, 7u << 16 | ((3u << 28 | 0xF0000005u) >> 28));
    p.clear_stack();
}

// Write checks: each fails the request with its number and the table and
// column names, the run stops (the NOT NULL int after the checked column is
// not written either) and the row writer gives the row up.
TEST(FieldOps, WriteChecksFailTheRowAndNameTheColumn) {
    struct Case {
        const char *name;
        int domain;
        bool nullable;
        uint32_t expect;  // 0: written
        int skip;         // what turns the checks off: 1, 2 the connection's flags, 3 the row's
    };
    const Case cases[] = {
        {"NULL into NOT NULL", 5, false, 200200, 0},
        {"NULL into nullable", 5, true, 0, 0},
        {"date with a time of day", 26, false, 106805, 0},
        {"date with a time, checks off", 26, false, 0, 1},
        {"date with a time, bulk copy", 26, false, 0, 2},
        {"date with a time, row unchecked", 26, false, 0, 3},
        {"time holding a day", 25, false, 106806, 0},
        {"time holding a day, checks off", 25, false, 106806, 1},
        {"time holding a day, row unchecked", 25, false, 106806, 3},
        {"string longer than the column", 15, false, 106808, 0},
        {"string into long varchar", 16, false, 0, 0},
        {"string too long, checks off", 15, false, 0, 1},
        {"string too long, bulk copy", 15, false, 0, 2},
        {"decimal wider than the precision", 9, false, 106809, 0},
        {"decimal wider than the precision, row unchecked", 9, false, 0, 3},
        {"timestamp not on the increment", 27, false, 106807, 0},
        {"timestamp on the increment", 27, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OnRequest request;
        if (c.skip == 1) request.conn.flags |= CONN_FLAG_NO_VALUE_CHECKS;
        if (c.skip == 2) request.conn.flags |= CONN_FLAG_BULK_COPY;
        Table t({{c.domain, c.nullable}, {5, false}});
        t.cols[0]->domain.length = 10;
        if (c.domain == 9) {
            t.cols[0]->domain.precision = 5;
            t.cols[0]->domain.scale = 2;
        }
        Program p;
        a_value v;
        val_init(v);
        const bool null = strncmp(c.name, "NULL", 4) == 0;
        if (null) {
            val_set_data(v, 0, 0, c.domain, true);
        } else if (c.domain == 26) {
            val_set_data(v, dt_minutes_from_ymd(2020, 5, 5) + 630, 0, c.domain, false);
        } else if (c.domain == 25) {
            val_set_data(v, 1440 + 5, 0, c.domain, false);
        } else if (c.domain == 15 || c.domain == 16) {
            ASSERT_TRUE(val_set_bytes(v, c.domain, p.heap.owner(), reinterpret_cast<const uint8_t *>("12345678901"), 11));
        } else if (c.domain == 9) {
            val_set_buffer(v, decimal(p.heap.owner(), "1234.567"), 9, 5 | 2 << 8);
        } else if (c.domain == 27) {
            val_set_data(v, dt_minutes_from_ymd(2020, 5, 5), strstr(c.name, "not") ? 123456 : 123000, c.domain, false);
        } else {
            val_set_data(v, 5, 0, c.domain, false);
        }
        a_option_snapshot options{};
        options.values[OPTSNAP_TRUNCATE_TIMESTAMP_VALUES] = 1;
        options.values[OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT] = 1000;
        p.m->options = &options;
        const int cls = val_class_of_domain(c.domain);
        p.emit(Instr{dfm_slot(op_of(DFM_OP_field_w_f1, cls, true), 0, DFV_SOURCE_VALUE << 20),
                     dfm_words(uint32_t(uintptr_t(&v)), 0), dfm_words(uint32_t(uintptr_t(t.cols[0])), 0)});
        a_value after;
        val_init(after);
        val_set_data(after, 0x01020304u, 0, 5, false);
        p.emit(Instr{dfm_slot(DFM_OP_field_w_f4, 0, DFV_SOURCE_VALUE << 20), dfm_words(uint32_t(uintptr_t(&after)), 0),
                     dfm_words(uint32_t(uintptr_t(t.cols[1])), 0)});
        p.finish();
        a_stored_row out(&t.def, &t.pages, p.heap.owner(), t.nullable());
        if (c.skip == 3) out.flags |= STORED_ROW_NO_CHECK;
        a_row_writer w(&t.def, &out.row, t.pages.MaxSegment());
        uint8_t bits[2] = {};
        w.plan_start(bits, t.nullable());
        if (c.nullable) w.plan_null_bit(!null);
        ASSERT_TRUE(w.plan_value(40));
        ASSERT_TRUE(w.plan_value(4));
        w.plan_finish();
        a_row_id rid;
        ASSERT_TRUE(t.pages.InsertSegment(w.first_header(), false, &rid));
        ASSERT_TRUE(out.row.Open(rid, a_row_cursor::WRITE));
        w.start(bits);
        const uint32_t before = out.row.DataOffset();
        out.writer = &w;
        const int32_t flags = p.m->Execute(&out);
        if (c.expect == 0) {
            EXPECT_TRUE(flags & RF_ACCEPT);
            EXPECT_FALSE(err_pending());
            // The checked value's bytes (none for a NULL), then the int's.
            EXPECT_GE(out.row.DataOffset(), before + 4 + (null ? 0 : 1));
            if (null) {
                EXPECT_EQ(out.row.DataOffset(), before + 4);
            }
        } else {
            EXPECT_FALSE(flags & RF_ACCEPT);
            ASSERT_TRUE(err_pending());
            const std::string text(request.req.error.params, request.req.error.param_length);
            EXPECT_NE(text.find(std::to_string(c.expect)), std::string::npos) << text;
            if (c.expect != 200200) {
                EXPECT_NE(text.find("column \"c1\""), std::string::npos) << text;
                EXPECT_NE(text.find("<temporary table>"), std::string::npos) << text;
            }
            // Nothing of the value, nor of the column after it, reached
            // the page.
            EXPECT_EQ(out.row.DataOffset(), before);
        }
        out.row.Release();
        val_release(v);
        val_release(after);
    }
}

// A computed source: an expression that holds its current value.
class HeldValue final : public dfv_ViewExpr {
public:
    explicit HeldValue(const a_value &v) { val_init(value_), val_copy(value_, v); }
    ~HeldValue() override { val_release(value_); }
    int ExprDomain() const override { return value_.domain; }
    int ExprStorageClass() const override { return val_class_of_domain(value_.domain); }
    void YieldValue(a_value &target) const override { val_copy(target, value_); }
    bool YieldsNull() const override { return value_.null != 0; }
    a_value *KeptValue() const override { return const_cast<a_value *>(&value_); }

private:
    a_value value_;
};

// Writes from a computed source keep its string alive and give the copy
// back; field_oblit_str passes string fields (a NULL one by its bit only)
// so that the field after them reads right.
TEST(FieldOps, ComputedSourcesAndDroppingStringFields) {
    OnRequest request;
    // varchar nullable, varchar NOT NULL, int NOT NULL.
    Table t({{15, true}, {15, false}, {5, false}});
    value_test::RequestHeap keep;
    a_value text, number;
    val_init(text);
    val_init(number);
    ASSERT_TRUE(val_set_bytes(text, 15, keep.owner(), reinterpret_cast<const uint8_t *>("hello"), 5));
    val_set_data(number, 77, 0, 5, false);
    HeldValue held_text(text), held_number(number);
    a_value null_text;
    val_init(null_text);
    val_set_data(null_text, 0, 0, 15, true);
    dfv_RowValues *values = dml_typed_null_row(&t.def, keep.owner());
    values->SetValue(1, text);
    values->SetValue(2, number);

    Program wp;
    wp.emit(Instr{dfm_slot(DFM_OP_field_w_str, 0, DFV_SOURCE_VALUE << 20), dfm_words(uint32_t(uintptr_t(&null_text)), 0),
                  dfm_words(uint32_t(uintptr_t(t.cols[0])), 0)});
    wp.emit(Instr{dfm_slot(DFM_OP_field_w_str, 0, DFV_SOURCE_EXPR << 20), dfm_words(uint32_t(uintptr_t(&held_text)), 0),
                  dfm_words(uint32_t(uintptr_t(t.cols[1])), 0)});
    wp.emit(Instr{dfm_slot(DFM_OP_field_w_f4, 0, DFV_SOURCE_EXPR << 20), dfm_words(uint32_t(uintptr_t(&held_number)), 0),
                  dfm_words(uint32_t(uintptr_t(t.cols[2])), 0)});
    wp.finish();
    DmlValuesImage image(&t.def, values);
    a_stored_row out(&t.def, &t.pages, wp.heap.owner(), t.nullable());
    a_row_writer w(&t.def, &out.row, t.pages.MaxSegment());
    uint8_t bits[1] = {};
    w.plan_start(bits, 1);
    ASSERT_TRUE(image.Plan(&w));
    w.plan_finish();
    a_row_id rid;
    ASSERT_TRUE(t.pages.InsertSegment(w.first_header(), false, &rid));
    ASSERT_TRUE(out.row.Open(rid, a_row_cursor::WRITE));
    w.start(bits);
    out.writer = &w;
    ASSERT_TRUE(wp.m->Execute(&out) & RF_ACCEPT);
    w.keep_strings();
    out.row.Release();
    EXPECT_EQ(val_string(text)->refs, 3u);  // the value, the held copy, the row of values
    EXPECT_EQ(t.body(rid), t.body(t.store(values)));

    Program p;
    p.emit(Instr{dfm_slot(DFM_OP_field_oblit_str, 1), dfm_words(uint32_t(uintptr_t(t.cols[0])), 0)});
    p.emit(Instr{dfm_slot(DFM_OP_field_oblit_str, 0), dfm_words(uint32_t(uintptr_t(t.cols[1])), 0)});
    p.emit(I(DFM_OP_field_r_f4, 3));
    p.finish();
    a_stored_row row(&t.def, &t.pages, p.heap.owner(), t.nullable());
    ASSERT_TRUE(row.Position(rid));
    p.m->currentRow = &row;
    dfm_RunState s = p.run();
    EXPECT_TRUE(s.runFlags & RF_ACCEPT);
    EXPECT_EQ(p.stack(), std::vector<uint32_t>{77u});
    p.clear_stack();
    row.row.Release();
    delete values;
    val_release(text);
}

// The flags that let internal row copies skip the checks are off on every
// connection made; only internal callers set them.
TEST(FieldOps, ConnectionsStartWithTheChecksOn) {
    Connection c;
    EXPECT_EQ(c.flags & (CONN_FLAG_NO_VALUE_CHECKS | CONN_FLAG_BULK_COPY), 0u);
    OnRequest request;
    EXPECT_EQ(request.conn.flags & (CONN_FLAG_NO_VALUE_CHECKS | CONN_FLAG_BULK_COPY), 0u);
}

TEST(FieldOps, NullBitsWrittenByTheProgram) {
    OnRequest request;
    Program p;
    dfv_RowValues *values = dfv_RowValues::NewCleared(p.heap.owner(), 10);
    a_value v;
    val_init(v);
    for (unsigned i = 0; i < 10; i++) {
        if (i % 3 == 0) continue;
        val_set_data(v, i, 0, 5, false);
        values->SetValue(i, v);
    }
    for (unsigned i = 0; i < 10; i++)
        p.emit(Instr{dfm_slot(DFM_OP_field_w_nullbit, 0, DFV_SOURCE_ROW << 20 | i), dfm_words(uint32_t(uintptr_t(values)), 0)});
    p.finish();
    TableDef def(nullptr, 1);
    MemoryTablePages pages(4096, 1);
    a_stored_row out(&def, &pages, p.heap.owner(), 10);
    uint8_t bits[2] = {0x55, 0xAA};
    out.StartNullBits(bits);
    ASSERT_TRUE(p.m->Execute(&out) & RF_ACCEPT);
    // Columns 0, 3, 6 and 9 are NULL.
    EXPECT_EQ(bits[0], 0x6D);
    EXPECT_EQ(bits[1] & 0xC0, 0x80);
    delete values;
}

}  // namespace

#include "engine/machine/dfm_row_programs.h"

namespace {

// A machine and an emitter not yet begun, as the build context hands them
// to the row program builders.
struct Unbegun {
    value_test::RequestHeap heap;
    dfm_ByteMachine *m = dfm_ByteMachine::Create(heap.owner(), false);
    dfm_Emitter *e = dfm_Emitter::Create(heap.owner(), m->code, 0);
    ~Unbegun() {
        dfm_Emitter::Destroy(e);
        delete m;
        for (uint16_t tag : {uint16_t(HEAP_TAG_BYTE_MACHINE), uint16_t(HEAP_TAG_CODE), uint16_t(HEAP_TAG_CODE_PAGE),
                             uint16_t(HEAP_TAG_MACHINE_VECTOR), uint16_t(HEAP_TAG_EMITTER)})
            EXPECT_EQ(value_test::pieces_tagged(heap, tag), 0) << "tag " << tag;
    }
};

// The row write program of a table stores what the codec stores, byte for
// byte; a NULL for its NOT NULL column fails the row before it is written.
TEST(RowPrograms, TheWriteProgramStoresTheCodecsRowAndRefusesANullForANotNullColumn) {
    OnRequest request;
    Table t({{5, true}, {15, true}, {9, true}, {26, true}, {7, false}, {15, false}});
    for (int r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        Unbegun wp;
        dfv_RowValues *values = dml_typed_null_row(&t.def, wp.heap.owner());
        for (unsigned i = 0; i < t.cols.size(); i++)
            fill_value(values, i, int(t.cols[i]->domain.code), t.cols[i]->allows_null(), r, wp.heap.owner());
        if (r == 3) dml_set_typed_null(values, 4, 7);  // the NOT NULL bigint
        ASSERT_TRUE(dfm_buildRowWriteProgram(nullptr, &t.def, wp.m, wp.e, values));
        ASSERT_TRUE(wp.m->FinishCompile());
        EXPECT_EQ(wp.m->stackDepth, 0u);
        EXPECT_EQ(wp.m->code->firstPage->next, nullptr);  // one page: three slots a column and "end"
        DmlValuesImage image(&t.def, values);
        a_stored_row out(&t.def, &t.pages, wp.heap.owner(), t.nullable());
        a_row_writer w(&t.def, &out.row, t.pages.MaxSegment());
        std::vector<uint8_t> bits((t.nullable() + 7) / 8 + 1);
        w.plan_start(bits.data(), image.NullableCount());
        // Sizing lets the NULL through: the program's write check is what
        // refuses it.
        ASSERT_TRUE(image.Plan(&w));
        w.plan_finish();
        a_row_id rid{0, 0, ROW_NO_SLOT};
        ASSERT_TRUE(t.pages.InsertSegment(w.first_header(), false, &rid));
        ASSERT_TRUE(out.row.Open(rid, a_row_cursor::WRITE));
        w.start(bits.data());
        out.writer = &w;
        const bool accepted = (wp.m->Execute(&out) & RF_ACCEPT) != 0;
        w.keep_strings();
        out.row.Release();
        if (r < 3) {
            EXPECT_TRUE(accepted);
            EXPECT_FALSE(err_pending());
            EXPECT_EQ(t.body(rid), t.body(t.store(values)));
        } else {
            EXPECT_FALSE(accepted);
            EXPECT_TRUE(err_pending());
            request.clear();
        }
        delete values;
    }
}

// The clearing program walks to the last string column and no further.
TEST(RowPrograms, TheClearingProgramStopsAtTheLastStringColumn) {
    OnRequest request;
    struct Case {
        std::vector<ColumnShape> shapes;
        std::vector<uint16_t> ops;
        std::vector<uint16_t> aux;
    };
    const std::vector<Case> cases = {
        {{{5, true}, {15, false}, {7, true}, {9, true}}, {DFM_OP_field_skipn_f4, DFM_OP_field_oblit_str, DFM_OP_end},
         {0, 0, 0}},
        {{{15, true}, {9, false}, {5, false}, {15, true}, {26, true}},
         {DFM_OP_field_oblit_str, DFM_OP_field_skip_apmath, DFM_OP_field_skip_f4, DFM_OP_field_oblit_str, DFM_OP_end},
         {1, 0, 0, 1, 0}},
        {{{5, true}, {7, false}}, {DFM_OP_end}, {0}},
    };
    for (const Case &c : cases) {
        Table t(c.shapes);
        Unbegun p;
        ASSERT_TRUE(dfm_buildClearProgram(nullptr, &t.def, p.m, p.e));
        ASSERT_TRUE(p.m->FinishCompile());
        std::vector<uint16_t> ops, aux;
        dfm_CodeCursor cur;
        cur.Start(p.m->code);
        for (;;) {
            while (cur.cur->instr.opcode == DFM_OP_pagepad) cur.NextSlot();
            const uint16_t op = cur.cur->instr.opcode;
            ops.push_back(op);
            aux.push_back(cur.cur->instr.aux);
            if (op == DFM_OP_end) break;
            for (uint32_t n = dfm_slotCount(op); n > 0; --n) cur.NextSlot();
        }
        EXPECT_EQ(ops, c.ops);
        EXPECT_EQ(aux, c.aux);
    }
}

}  // namespace
