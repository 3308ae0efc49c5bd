// Rewriting a table's rows after a column alteration (row_rewrite.h).
#include "engine/catalog/row_rewrite.h"

#include <string.h>

#include <vector>

#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/table_def.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_writer.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "engine/table/row_ops.h"
#include "engine/table/row_writer.h"
#include "engine/table/table_layout.h"
#include "engine/txn/worker_context.h"
#include "engine/values/row.h"
#include "engine/values/value_cast.h"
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

// Whether a stored value fits the column's declared length (lengths apply
// to the string and binary classes; 0 declares none).
bool fits(const a_column_def *c, const a_value &v) {
    if (v.null || c->domain.length == 0) return true;
    const int domain = int(c->domain.code);
    if (fixed_width(domain) || val_class_of_domain(domain) == CLASS_DECIMAL) return true;
    return val_string_length(v) <= c->domain.length;
}

// The first new column whose source value on the cursor's row does not fit
// it, or null.
const a_column_def *unfitting_column(a_catalog_cursor *c, const std::vector<a_column_def *> &new_cols,
                                     const std::vector<uint32_t> &sources) {
    dfv_RowValues *row = catcur_row_values(c);
    if (row == nullptr) return nullptr;
    for (size_t i = 0; i < new_cols.size() && i < sources.size(); i++) {
        if (sources[i] >= row->ColumnCount()) continue;
        a_value v;
        val_init(v);
        row->PeekValue(sources[i], v);
        if (!v.null && !fits(new_cols[i], v)) return new_cols[i];
    }
    return nullptr;
}

// One pass over the rows through the copy writer of the new definition:
// with write clear only the checks, else the checks and the writes. 715 or
// the entry raised.
int pass(TableDef *old_def, TableDef *new_def, const std::vector<a_column_def *> &new_cols,
         const std::vector<uint32_t> &sources, bool write) {
    a_catalog_cursor *c = catcur_open_table(old_def);
    DMLRowWriter *w = catcur_make_copy_writer(c, new_def, sources);
    if (w == nullptr) {
        const int status = err_pending() ? err_current_index() : REWRITE_ST_INTERRUPTED;
        catcur_free(c);
        return status;
    }
    int status = REWRITE_ST_OK;
    while (status == REWRITE_ST_OK && catcur_fetch_next(c)) {
        if (err_pending()) {
            status = err_current_index();
            break;
        }
        // The new image from the source columns, its NOT NULL columns
        // checked, then every value against its (maybe narrower) column.
        if (!dml_complete_row(w) || !dml_check_not_null(w)) {
            status = err_pending() ? err_current_index() : REWRITE_ST_NOT_NULL;
            break;
        }
        dfv_RowValues *image = dml_new_values(w);
        for (size_t i = 0; i < new_cols.size(); i++) {
            a_value v;
            val_init(v);
            image->PeekValue(unsigned(i), v);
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
        if (old_def->flags_a & TAB_A_LOB_INDEX) {
            cat_rewrite_unpin_row_strings(catcur_row_values(c));
            cat_rewrite_unpin_row_strings(image);
        }
        DmlValuesImage stored(new_def, image);
        const int st = row_update(new_def, &stored, catcur_current_rowid(c));
        if (st != REWRITE_ST_OK) {
            if (!err_pending()) err_raise(st);
            status = err_current_index();
        }
        dml_reset_rows(w);
    }
    // A value the copy writer could not fit into a narrower column is the
    // rewrite's truncation, naming the column.
    if (status == REWRITE_ST_OK && err_pending() && err_current_index() == ERR_BAD_VALUE) {
        if (const a_column_def *narrow = unfitting_column(c, new_cols, sources)) {
            err_clear();
            err_raise(REWRITE_ST_TRUNCATED, narrow->name());
        }
    }
    if (status == REWRITE_ST_OK && err_pending()) status = err_current_index();
    dml_writer_free(w);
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

void ddl_step_node_init(a_ddl_step_node *node) {
    node->owns_object = 0;
    node->object = nullptr;
    node->next = nullptr;
    node->value = 0;
}

a_ddl_step_node *ddl_step_node_add(a_ddl_step_node **list, const void *heap_owner, TableDef *table, uint32_t kind) {
    auto *node = static_cast<a_ddl_step_node *>(heap_alloc(heap_owner, DDL_STEP_NODE_HEAP_TAG, sizeof(a_ddl_step_node)));
    ddl_step_node_init(node);
    node->kind = kind;
    unsigned n = 0;
    for (a_column_def *c = table->columns; c != nullptr; c = c->next) n++;
    node->object = dfv_RowValues::NewCleared(heap_owner, n);
    unsigned i = 0;
    for (a_column_def *c = table->columns; c != nullptr; c = c->next) node->object->SetNullTyped(i++, int(c->domain.code));
    node->owns_object = 1;
    a_ddl_step_node **at = list;
    while (*at != nullptr) at = &(*at)->next;
    *at = node;
    return node;
}

void ddl_step_list_free(a_ddl_step_node **list) {
    for (a_ddl_step_node *node = *list; node != nullptr;) {
        a_ddl_step_node *next = node->next;
        if (node->owns_object && node->object) delete node->object;
        heap_free(node);
        node = next;
    }
    *list = nullptr;
}
