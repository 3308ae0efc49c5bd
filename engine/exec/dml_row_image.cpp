// The row codec of the DML writer (see dml_row_image.h).
#include "engine/exec/dml_row_image.h"

#include <string.h>

#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/table/blob_database.h"
#include "engine/table/row_access.h"
#include "engine/table/row_writer.h"
#include "engine/values/compare_convert.h"
#include "engine/values/datetime.h"
#include "engine/values/row.h"
#include "engine/values/value_string.h"
#include "engine/values/value_convert.h"
#include "utils/messages/err_assertion.h"

namespace {

// Fields of this class have no fixed width. They are stored as one count byte n followed by n + 1
// more bytes.
constexpr int CLASS_DECIMAL = 9;

int domain_of(const a_column_def *c) { return int(c->domain.code); }

// The stored width of a fixed class (0: not a fixed class).
uint32_t fixed_width(int domain) {
    // A width of zero or less means the class has no fixed size, and each caller then treats 0 as
    // "decimal or string".
    const int w = val_class(val_class_of_domain(domain)).row.width;
    return w > 0 ? uint32_t(w) : 0;
}

// The form a field of the domain takes in a row: fixed bytes, a packed
// decimal, or a variable-length string.
enum class FieldForm { FIXED, DECIMAL, VARIABLE };
FieldForm form_of(int domain) {
    // The width is tested first, so the decimal class is only looked at for domains without one,
    // and whatever is left is read and written as a string.
    if (fixed_width(domain) != 0) return FieldForm::FIXED;
    return val_class_of_domain(domain) == CLASS_DECIMAL ? FieldForm::DECIMAL : FieldForm::VARIABLE;
}

// The stored form of data word 0: smallints are their low 16 bits, read
// back sign-extended; dates and the minute word of timestamps count from
// 1600-03-01 in a row (the form the machine's field opcodes read).
constexpr int CLASS_SMALLINT = 3, CLASS_DATE = 17, CLASS_TIMESTAMP = 18;
// Example: a smallint read as 0x0000FFFF becomes 0xFFFFFFFF, which is -1. Words of classes not
// tested here pass through unchanged.
void stored_to_words(int storage_class, uint32_t *w0) {
    if (storage_class == CLASS_SMALLINT) *w0 = uint32_t(int32_t(int16_t(uint16_t(*w0))));
    if (storage_class == CLASS_DATE || storage_class == CLASS_TIMESTAMP) *w0 = dt_minutes_from_1600_base(*w0);
}
// The sign extension needs no counterpart: Write stores just the leading bytes of the word up to
// the class's width, so a smallint's upper half is dropped there.
uint32_t words_to_stored(int storage_class, uint32_t w0) {
    if (storage_class == CLASS_DATE || storage_class == CLASS_TIMESTAMP) return dt_minutes_to_1600_base(w0);
    return w0;
}

}  // namespace

std::vector<a_column_def *> dml_table_columns(TableDef *table) {
    std::vector<a_column_def *> out;
    for (a_column_def *c = table->columns; c != nullptr; c = c->next) out.push_back(c);
    return out;
}

void dml_set_typed_null(dfv_Row *row, unsigned i, int domain) {
    row->SetNullTyped(i, domain);
    row->ValuePtr(i)->defined = 1;
}

// The caller owns the row and deletes it, as DmlRowDecoder does in its destructor.
dfv_RowValues *dml_typed_null_row(TableDef *table, const void *owner) {
    const std::vector<a_column_def *> cols = dml_table_columns(table);
    dfv_RowValues *r = dfv_RowValues::NewCleared(owner, unsigned(cols.size()));
    for (size_t i = 0; i < cols.size(); i++) dml_set_typed_null(r, unsigned(i), domain_of(cols[i]));
    return r;
}

// Only the marks are cleared. The values and their domains stay in the row, so readers must test
// IsDefined before using a column.
void dml_undefine_all(dfv_Row *row) {
    for (unsigned i = 0; i < row->ColumnCount(); i++) row->ValuePtr(i)->defined = 0;
}

// ---- decoding ----

DmlRowDecoder::DmlRowDecoder(TableDef *table, const void *owner)
    : table_(table), owner_(owner), cols_(dml_table_columns(table)) {
    // One row is allocated here and overwritten by each Decode. Whoever needs a decoded row after
    // the next one must copy it.
    row = dml_typed_null_row(table, owner);
}

DmlRowDecoder::~DmlRowDecoder() { delete row; }

const dfv_Row *DmlRowDecoder::RowValues() { return row; }

// When decoding fails, current and the full mark keep their former state, although leading columns
// of the row may already hold new values.
bool DmlRowDecoder::Evaluate(a_row_access *access, const a_row_id &rid) {
    if (!Decode(access)) return false;
    current = rid;
    full_ = true;
    return true;
}

// Fields can only be found by reading the ones before them, so the columns are taken strictly in
// order. A NULL uses up its bit but no row bytes.
bool DmlRowDecoder::Decode(a_row_access *a) {
    std::vector<uint8_t> buf;
    for (size_t i = 0; i < cols_.size(); i++) {
        const int domain = domain_of(cols_[i]);
        // NOT NULL columns have no bit in the bitmap. Asking for one would shift the answer for
        // each nullable column after it.
        const bool present = cols_[i]->allows_null() ? a->next_present() : true;
        if (!present) {
            dml_set_typed_null(row, unsigned(i), domain);
            continue;
        }
        a_value v;
        val_init(v);
        if (const uint32_t w = fixed_width(domain)) {
            // The zeroed buffer leaves the unused high bytes at 0. A width of 6, for example, puts
            // 4 bytes into w0 and 2 into w1.
            uint8_t b[8] = {};
            if (!a->row.ReadBytes(b, w)) return false;
            uint32_t w0 = 0, w1 = 0;
            memcpy(&w0, b, w < 4 ? w : 4);
            if (w > 4) memcpy(&w1, b + 4, w - 4);
            stored_to_words(val_class_of_domain(domain), &w0);
            val_set_data(v, uintptr_t(w0), w1, domain, false);
        } else if (val_class_of_domain(domain) == CLASS_DECIMAL) {
            uint8_t n = 0;
            if (!a->row.ReadBytes(&n, 1)) return false;
            // With n = 3 the payload takes 5 bytes: the count itself and the 4 bytes read next.
            // StoredSize counts the same n + 2.
            a_numeric_buffer *nb = eval_new_numeric_buffer(owner_, n + 2);
            nb->payload[0] = n;
            if (!a->row.ReadBytes(nb->payload + 1, uint32_t(n) + 1)) {
                // The partly filled buffer is handed to the value first so that val_release can
                // let it go.
                val_set_buffer(v, nb, domain, 0);
                val_release(v);
                return false;
            }
            // Precision goes into the low byte and scale into the high one: precision 10 and scale
            // 2 give 10 + 512 = 522.
            val_set_buffer(v, nb, domain, uint16_t(cols_[i]->domain.precision | cols_[i]->domain.scale << 8));
        } else {
            // The buffer is sized at the first string column and reused by later ones; a row
            // without strings allocates nothing.
            buf.resize(ROW_MAX_IN_ROW);
            uint8_t ref[ROW_REFERENCE_WIDE];
            uint32_t in_row = 0, ref_len = 0;
            if (!a->row.ReadVariable(buf.data(), ROW_MAX_IN_ROW, &in_row, ref, &ref_len)) return false;
            if (ref_len == 0) {
                if (!val_set_bytes(v, domain, owner_, buf.data(), in_row)) return false;
            } else {
                // A long value is read whole through its storage.
                std::vector<uint8_t> whole;
                if (!blob_read_row_value(table_, uint32_t(i), buf.data(), in_row, ref, ref_len, &whole)) return false;
                if (!val_set_bytes(v, domain, owner_, whole.data(), uint32_t(whole.size()))) return false;
            }
        }
        row->SetValue(unsigned(i), v);
        val_release(v);
    }
    return true;
}

// ---- the stored image ----

DmlValuesImage::DmlValuesImage(TableDef *table, const dfv_Row *values, const std::vector<uint8_t> *may_keep)
    : table_(table), cols_(dml_table_columns(table)), values_(values), may_keep_(may_keep) {}

// This must count exactly the columns for which Plan calls plan_null_bit, otherwise the bitmap's
// size and its bits disagree.
uint32_t DmlValuesImage::NullableCount() {
    uint32_t n = 0;
    for (a_column_def *c : cols_) n += c->allows_null();
    return n;
}

namespace {

// The value's string: its own, or a temporary one over its bytes (made,
// released by the caller).
a_string *string_of(a_value *v, a_string **made) {
    *made = nullptr;
    // The value's own string is returned with made left null, so the caller releases only what was
    // created here.
    if (a_string *s = val_string(*v)) return s;
    *made = dbstr_new_temp_from_bytes(val_get_bytes(*v), val_string_length(*v), nullptr);
    return *made;
}

}  // namespace

// Plan must run before Write: it fixes each column's size and records in long_ which strings go
// through the writer. Both walk the columns in the same order and skip the same NULLs.
bool DmlValuesImage::Plan(a_row_writer *w) {
    long_.assign(cols_.size(), 0);
    // Long values need the table's long-value storage and its row shape.
    std::shared_ptr<const a_row_shape> shape;
    // For a table without long-value storage the shape stays empty, and each string is planned
    // whole in the row.
    if (blob_table_of(table_) != nullptr) shape = blob_row_shape(table_);
    for (size_t i = 0; i < cols_.size(); i++) {
        const bool null = values_->IsNull(unsigned(i));
        if (cols_[i]->allows_null()) w->plan_null_bit(!null);
        if (null) continue;
        const int domain = domain_of(cols_[i]);
        // A value sized and written in another field form than its
        // column's would make a malformed row.
        if (form_of(values_->ValuePtr(unsigned(i))->domain) != form_of(domain)) {
            // Going on would misread the value: a string in a decimal column would have its word 0
            // taken for a numeric buffer by StoredSize and Write.
            err_assertion_request(106216, "Value domain does not match column when finding write length");
            return false;
        }
        const bool variable = form_of(domain) == FieldForm::VARIABLE;
        if (variable && shape && i < shape->columns.size() && shape->columns[i].kind == ROWCOL_VARIABLE) {
            a_blob_column column = shape->columns[i].blob;
            const uint32_t n = val_string_length(*values_->ValuePtr(unsigned(i)));
            const bool keep = may_keep_ && i < may_keep_->size() && (*may_keep_)[i];
            // Example: if the inline length comes out as 255, a 1000-byte value goes to
            // PlanString, while a 200-byte one with inline length 200 is planned whole below.
            if (keep || blob_inline_length(&column, n, w->max_segment()) < n) {
                if (!PlanString(w, i, &column)) return false;
                continue;
            }
        }
        if (!w->plan_value(StoredSize(i))) return false;
    }
    return true;
}

bool DmlValuesImage::PlanString(a_row_writer *w, size_t i, a_blob_column *column) {
    a_value *v = values_->ValuePtr(unsigned(i));
    a_string *made = nullptr;
    a_string *source = string_of(v, &made);
    if (source == nullptr) return false;
    const uint32_t n = source->length;
    bool ok;
    // plan_kept has three outcomes: positive means the stored long value is kept, negative is a
    // failure, and 0 means nothing was kept and the value is planned like a new one.
    const int kept = may_keep_ && i < may_keep_->size() && (*may_keep_)[i] ? w->plan_kept(uint32_t(i), n, source, column)
                                                                          : 0;
    if (kept != 0) {
        ok = kept > 0;
    } else if (blob_inline_length(column, n, w->max_segment()) < n) {
        ok = w->plan_string(column, source);
    } else {
        // Kept whole in the row.
        if (made) dbstr_release(made);
        // long_[i] stays 0 here, so Write sends the bytes themselves instead of calling
        // write_string.
        return w->plan_value(StoredSize(i));
    }
    if (made) dbstr_release(made);
    if (ok) long_[i] = 1;
    return ok;
}

bool DmlValuesImage::Write(a_row_writer *w) {
    for (size_t i = 0; i < cols_.size(); i++) {
        if (values_->IsNull(unsigned(i))) continue;
        const int domain = domain_of(cols_[i]);
        a_value *v = values_->ValuePtr(unsigned(i));
        if (const uint32_t width = fixed_width(domain)) {
            // Both words are laid out in 8 bytes and only the first width bytes are written, so a
            // width of 2 stores the low half of w0.
            uint8_t b[8] = {};
            const uint32_t w0 = words_to_stored(val_class_of_domain(domain), uint32_t(v->word0)), w1 = v->word1;
            memcpy(b, &w0, 4);
            memcpy(b + 4, &w1, 4);
            if (!w->write_fixed(b, width)) return false;
        } else if (val_class_of_domain(domain) == CLASS_DECIMAL) {
            const a_numeric_buffer *nb = reinterpret_cast<const a_numeric_buffer *>(v->word0);
            if (!w->write_decimal(nb->payload)) return false;
        } else if (i < long_.size() && long_[i]) {
            // write_string is not told the column, so it depends on Write reaching the long
            // columns in the order they were planned.
            if (w->write_string() == 0) return false;
        } else {
            // Kept whole in the row: read through the value's string (a
            // long string's bytes need not lie in one piece).
            const uint32_t n = val_string_length(*v);
            const uint8_t *bytes = nullptr;
            std::vector<uint8_t> copy;
            if (a_string *s = n ? val_string(*v) : nullptr) {
                copy.resize(n);
                if (dbstr_read(s, 0, copy.data(), n) != n) return false;
                bytes = copy.data();
            } else if (n) {
                bytes = val_get_bytes(*v);
            }
            // A result of 0 is a failure only for a value with bytes. An empty string passes a
            // null pointer and length 0 and is accepted.
            if (w->write_variable(bytes, n, nullptr, 0) == 0 && n != 0) return false;
        }
    }
    return true;
}

// The size must match what Write later emits. It may be asked only for non-NULL columns, because a
// decimal's word 0 is followed as a pointer.
uint32_t DmlValuesImage::StoredSize(size_t i) {
    const int domain = domain_of(cols_[i]);
    if (const uint32_t width = fixed_width(domain)) return width;
    const a_value *v = values_->ValuePtr(unsigned(i));
    if (val_class_of_domain(domain) == CLASS_DECIMAL)
        return uint32_t(reinterpret_cast<const a_numeric_buffer *>(v->word0)->payload[0]) + 2;
    const uint32_t n = val_string_length(*v);
    return row_variable_header_size(n, false) + n;
}
