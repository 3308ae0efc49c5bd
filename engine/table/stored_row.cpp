// The stored-row cursor of the byte-code machine (see stored_row.h).
#include "engine/table/stored_row.h"

#include <string.h>

#include <memory>
#include <vector>

#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/table/blob_database.h"
#include "engine/table/blob_string.h"
#include "engine/table/row_writer.h"
#include "engine/values/value_string.h"
#include "utils/messages/err_assertion.h"

namespace {

// The column's position in its table's stored order.
uint32_t column_position(TableDef *table, const a_column_def *column) {
    uint32_t i = 0;
    for (a_column_def *c = table != nullptr ? table->columns : nullptr; c != nullptr; c = c->next, ++i) {
        if (c == column) return i;
    }
    return i;
}

// Reports a field that is not there (nothing raised by the row code yet).
void field_missing() {
    if (!err_pending()) err_assertion_request(ROW_ERR_NOT_PRESENT, nullptr);
}

}  // namespace

bool a_stored_row::Position(const a_row_id &row_id) {
    if (!row.Open(row_id, a_row_cursor::READ)) return false;
    rid = row_id;
    origRid = row_id;
    if (!load_null_bits()) {
        field_missing();
        return false;
    }
    return true;
}

a_string *a_stored_row::ReadString(const a_column_def *column, const void *heap_anchor) {
    // Room for the largest in-row part, not cleared: only the n bytes read
    // are used.
    std::unique_ptr<uint8_t[]> in_row_room(new uint8_t[ROW_MAX_IN_ROW]);
    uint8_t *const in_row = in_row_room.get();
    uint8_t reference[ROW_REFERENCE_WIDE];
    uint32_t n = 0, ref_len = 0;
    if (!row.ReadVariable(in_row, ROW_MAX_IN_ROW, &n, reference, &ref_len)) {
        field_missing();
        return nullptr;
    }
    if (ref_len == 0) return dbstr_new_temp_from_bytes(in_row, n, heap_anchor);
    std::vector<uint8_t> whole;
    if (!blob_read_row_value(table_def, column_position(table_def, column), in_row, n, reference, ref_len,
                             &whole))
        return nullptr;
    return dbstr_new_temp_from_bytes(whole.data(), uint32_t(whole.size()), heap_anchor);
}

a_string *a_stored_row::ReadStringInto(const a_column_def *column, a_string *old, const void *heap_anchor) {
    auto *temp = dynamic_cast<DbTempString *>(old);
    const uint8_t *at = row.EnsureData() ? row.data() : nullptr;
    if (temp != nullptr && at != nullptr && temp->refs == 1 && (temp->flags & DBSTR_NEVER_FREED) == 0 &&
        temp->page_chain == nullptr) {
        uint8_t reference[ROW_REFERENCE_WIDE];
        uint32_t n = 0, ref_len = 0;
        // Only a field stored whole in the row that fits the string's room.
        const uint32_t size = row.StoredSize();
        // The bytes go straight into the string (no buffer of the largest
        // in-row size per read: a row source reads a string per row).
        const bool short_form = size != 0 && at[0] < 0x80 && uint32_t(at[0]) <= temp->capacity;
        const bool long_form =
            size != 0 && at[0] == 0xFF && (at[1] & 0x80) == 0 && (uint32_t(at[1]) << 8 | at[2]) <= temp->capacity;
        if (short_form || long_form) {
            if (!row.ReadVariable(temp->bytes(), temp->capacity, &n, reference, &ref_len)) {
                field_missing();
                return nullptr;
            }
            temp->length = n;
            return temp;
        }
    }
    if (old != nullptr) ReleaseString(old);
    return ReadString(column, heap_anchor);
}

void a_stored_row::ReleaseString(a_string *s) {
    // Strings read here are copies: no page of this row is behind them.
    if (s != nullptr) dbstr_release(s);
}

bool a_stored_row::DropLongValue(const a_column_def *) {
    if (!row.EnsureData()) {
        field_missing();
        return false;
    }
    const uint8_t *at = row.data();
    const uint32_t size = row.StoredSize();
    if (size == 0) {
        field_missing();
        return false;
    }
    const bool named = at[0] == 0xFF ? (at[1] & 0x80) != 0 : at[0] >= 0x80;
    std::vector<std::vector<uint8_t>> values;
    if (named) values.emplace_back(at, at + size);
    if (!row.SkipBytes(size)) {
        field_missing();
        return false;
    }
    if (values.empty()) return true;
    // The page goes first: giving a value back may latch pages of its own.
    row.Release();
    return blob_drop_row_references(table_def, values);
}

bool a_stored_row::WriteFixed(const void *bytes, uint32_t n) { return writer->write_fixed(bytes, n); }

bool a_stored_row::WriteDecimal(const uint8_t *packed) { return writer->write_decimal(packed); }

uint32_t a_stored_row::WriteString(a_string *s, const a_column_def *column) {
    const uint32_t n = s != nullptr ? s->length : 0;
    // The sizing pass gave a value too long for the row storage of its own;
    // its in-row part is the next one the writer planned.
    if (table_def != nullptr && blob_table_of(table_def) != nullptr) {
        std::shared_ptr<const a_row_shape> shape = blob_row_shape(table_def);
        const uint32_t i = column_position(table_def, column);
        if (i < shape->columns.size() && shape->columns[i].kind == ROWCOL_VARIABLE) {
            a_blob_column c = shape->columns[i].blob;
            if (blob_inline_length(&c, n, writer->max_segment()) < n) return writer->write_string();
        }
    }
    std::vector<uint8_t> bytes(n);
    if (n != 0 && dbstr_read(s, 0, bytes.data(), n) != n) {
        field_missing();
        return 0;
    }
    return writer->write_variable(bytes.data(), n, nullptr, 0);
}
