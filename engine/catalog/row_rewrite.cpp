// Rewriting a table's rows after a column alteration (row_rewrite.h).
#include "engine/catalog/row_rewrite.h"

#include <string.h>

#include <vector>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/table/row_ops.h"
#include "engine/table/row_writer.h"
#include "engine/table/table_layout.h"
#include "engine/txn/worker_context.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"

namespace {

constexpr int CLASS_DECIMAL = 9;
constexpr uint8_t OWNER_STRING = 1;
constexpr uint32_t CATALOG_TABLES_WITH_OWN_RULE = 2;  // ISYSTAB and ISYSTABCOL

std::vector<a_column_def *> columns_of(TableDef *t) {
    std::vector<a_column_def *> out;
    for (a_column_def *c = t->columns; c != nullptr; c = c->next) out.push_back(c);
    return out;
}

uint32_t null_bitmap_bytes(const TableDef *t) { return (t->nullable_count + 7) / 8; }

bool same_column(const a_column_def *o, const a_column_def *n) {
    return o->column_number() == n->column_number() && o->domain.code == n->domain.code &&
           o->allows_null() == n->allows_null() &&
           (o->flags_b & COL_B_COMPRESSED) == (n->flags_b & COL_B_COMPRESSED) && o->inline_max == n->inline_max &&
           o->inline_long == n->inline_long &&
           // Any change of length, precision or scale: a narrower column
           // must have its stored values checked against the new width.
           o->domain.length == n->domain.length && o->domain.precision == n->domain.precision &&
           o->domain.scale == n->domain.scale;
}

uint32_t fixed_width(int domain) {
    const int w = val_class(val_class_of_domain(domain)).row.width;
    return w > 0 ? uint32_t(w) : 0;
}

// The new row image: the values in the new definition's column order.
class RewriteImage final : public a_row_image {
public:
    RewriteImage(const std::vector<a_column_def *> &cols, const std::vector<a_value> &values)
        : cols_(cols), values_(values) {}
    uint32_t NullableCount() override {
        uint32_t n = 0;
        for (a_column_def *c : cols_) n += c->allows_null();
        return n;
    }
    bool Plan(a_row_writer *w) override {
        for (size_t i = 0; i < cols_.size(); i++) {
            const bool null = values_[i].null != 0;
            if (cols_[i]->allows_null()) w->plan_null_bit(!null);
            if (!null && !w->plan_value(stored_size(i))) return false;
        }
        return true;
    }
    bool Write(a_row_writer *w) override {
        for (size_t i = 0; i < cols_.size(); i++) {
            a_value v = values_[i];  // borrowed: never released here
            if (v.null) continue;
            const int domain = int(cols_[i]->domain.code);
            if (const uint32_t width = fixed_width(domain)) {
                uint8_t b[8] = {};
                const uint32_t w0 = uint32_t(v.word0), w1 = v.word1;
                memcpy(b, &w0, 4);
                memcpy(b + 4, &w1, 4);
                if (!w->write_fixed(b, width)) return false;
            } else if (val_class_of_domain(domain) == CLASS_DECIMAL) {
                if (!w->write_decimal(reinterpret_cast<const a_numeric_buffer *>(v.word0)->payload)) return false;
            } else {
                const uint32_t n = val_string_length(v);
                if (w->write_variable(n ? val_get_bytes(v) : nullptr, n, nullptr, 0) == 0 && n != 0) return false;
            }
        }
        return true;
    }

private:
    uint32_t stored_size(size_t i) const {
        const int domain = int(cols_[i]->domain.code);
        if (const uint32_t width = fixed_width(domain)) return width;
        const a_value &v = values_[i];
        if (val_class_of_domain(domain) == CLASS_DECIMAL)
            return uint32_t(reinterpret_cast<const a_numeric_buffer *>(v.word0)->payload[0]) + 2;
        const uint32_t n = val_string_length(v);
        return row_variable_header_size(n, false) + n;
    }
    const std::vector<a_column_def *> &cols_;
    const std::vector<a_value> &values_;
};

// Whether a stored value fits the column's declared length (lengths apply
// to the string and binary classes; 0 declares none).
bool fits(const a_column_def *c, const a_value &v) {
    if (v.null || c->domain.length == 0) return true;
    const int domain = int(c->domain.code);
    if (fixed_width(domain) || val_class_of_domain(domain) == CLASS_DECIMAL) return true;
    return val_string_length(v) <= c->domain.length;
}

// One pass over the rows: with write clear only the checks, else the
// checks and the writes. 715 or the entry raised.
int pass(TableDef *old_def, TableDef *new_def, const std::vector<a_column_def *> &new_cols,
         const std::vector<uint32_t> &sources, bool write) {
    a_catalog_cursor *c = catcur_open_table(old_def);
    std::vector<a_value> values(new_cols.size());
    int status = REWRITE_ST_OK;
    while (status == REWRITE_ST_OK && catcur_fetch_next(c)) {
        if (err_pending()) {
            status = err_current_index();
            break;
        }
        dfv_RowValues *row = catcur_row_values(c);
        for (size_t i = 0; i < new_cols.size(); i++) {
            a_value &v = values[i];
            if (sources[i] == REWRITE_NO_SOURCE || sources[i] >= row->ColumnCount()) {
                val_init(v);
                val_set_data(v, 0, 0, int(new_cols[i]->domain.code), true);
            } else {
                row->PeekValue(sources[i], v);
            }
            if (v.null && !new_cols[i]->allows_null()) {
                err_raise(REWRITE_ST_NOT_NULL, new_cols[i]->name());
                status = REWRITE_ST_NOT_NULL;
                break;
            }
            if (!fits(new_cols[i], v)) {
                err_raise(REWRITE_ST_TRUNCATED, new_cols[i]->name());
                status = REWRITE_ST_TRUNCATED;
                break;
            }
        }
        if (status != REWRITE_ST_OK) break;
        if (wrk_check_cancel(1)) {
            status = REWRITE_ST_INTERRUPTED;
            break;
        }
        if (!write) continue;
        if (old_def->flags_a & TAB_A_LOB_INDEX) cat_rewrite_unpin_row_strings(row);
        RewriteImage image(new_cols, values);
        const int st = row_update(new_def, &image, catcur_current_rowid(c));
        if (st != REWRITE_ST_OK) {
            if (!err_pending()) err_raise(st);
            status = err_current_index();
        }
    }
    if (status == REWRITE_ST_OK && err_pending()) status = err_current_index();
    catcur_free(c);
    return status;
}

}  // namespace

bool cat_rewrite_needed(TableDef *old_def, TableDef *new_def) {
    // 1. Only local tables have stored rows here.
    if (new_def->server_type != SERVER_TYPE_LOCAL) return false;
    // 2. ISYSTAB and ISYSTABCOL keep their own rule.
    if (new_def->table_id >= 1 && new_def->table_id <= CATALOG_TABLES_WITH_OWN_RULE) {
        if (new_def->column_count > old_def->column_count) return false;
        if (new_def->nullable_count != old_def->nullable_count) return true;
    }
    // 3. No rows, nothing to rewrite.
    if (!old_def->layout || old_def->layout->RowCount() == 0) return false;
    // 4. The null bitmap changes size.
    if (null_bitmap_bytes(old_def) != null_bitmap_bytes(new_def)) return true;
    // 5. Column by column.
    a_column_def *o = old_def->columns, *n = new_def->columns;
    for (; o != nullptr && n != nullptr; o = o->next, n = n->next)
        if (!same_column(o, n)) return true;
    // The new list ends first: the dropped trailing columns are ignored by
    // readers. The old one ends first: added trailing columns read as NULL
    // from an old row only when each is nullable and has no source.
    for (; n != nullptr; n = n->next)
        if (!n->allows_null() || n->column_number() != REWRITE_NO_SOURCE) return true;
    return false;
}

void cat_rewrite_unpin_row_strings(dfv_Row *row) {
    for (unsigned i = 0; i < row->ColumnCount(); i++) {
        a_value *v = row->ValuePtr(i);
        if (v && !v->null && v->owner == OWNER_STRING && v->word0)
            reinterpret_cast<a_string *>(v->word0)->unpin();
    }
}

int cat_rewrite_rows(TableDef *old_def, TableDef *new_def) {
    if (!cat_rewrite_needed(old_def, new_def)) return REWRITE_ST_OK;
    // The source of each new column, then the columns renumbered.
    const std::vector<a_column_def *> new_cols = columns_of(new_def);
    std::vector<uint32_t> sources;
    sources.reserve(new_cols.size());
    for (a_column_def *c : new_cols) sources.push_back(c->column_number());
    cat_table_renumber_columns(new_def);
    // Every row is checked before the first is written, so a refusal leaves
    // the table as it was.
    int status = pass(old_def, new_def, new_cols, sources, false);
    if (status == REWRITE_ST_OK) status = pass(old_def, new_def, new_cols, sources, true);
    return status;
}
