// The writer's transaction log records (see dml_redo.h).
#include "engine/exec/dml_redo.h"

#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_writer.h"
#include "engine/log/log_table.h"
#include "engine/log/redo_log.h"
#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/table/table_layout.h"
#include "engine/values/row.h"

namespace {

// A table definition as the transaction log sees it: columns by position,
// its unique indexes (for the choice of the log key), no articles.
class DmlLogTable final : public LogTable {
public:
    // Builds the log's view once, from the definition as it stands now, so a column or index
    // changed later is not seen by this object. Columns are numbered here by their place in the
    // list, while the unique indexes below name theirs by column_number(); the two numberings have
    // to agree for an index to point at the right columns.
    explicit DmlLogTable(TableDef *t) : t_(t) {
        const char *n = t->NameText();
        // A std::string must not be built from a null pointer, so a table without name text gets
        // an empty name.
        name_ = n ? n : "";
        const std::vector<a_column_def *> cols = dml_table_columns(t);
        for (size_t i = 0; i < cols.size(); i++) {
            LogColumn c;
            c.number = uint16_t(i);
            c.domain = uint16_t(cols[i]->domain.code);
            c.max_length = cols[i]->domain.length;
            c.nullable = cols[i]->allows_null();
            c.name = cols[i]->name();
            columns_.push_back(c);
        }
        for (an_index_ref *ref = t->indexes; ref != nullptr; ref = ref->next) {
            const an_index *def = ref->first;
            // Either mark is enough to count as unique: the flag on the reference or the
            // definition's own answer. Virtual indexes and references without a definition are
            // passed over.
            if (def == nullptr || ref->is_virtual() || !((ref->flags & INDEX_REF_UNIQUE) || def->is_unique())) continue;
            LogUniqueIndex u;
            u.number = def->index_number;
            for (const an_index_column &ic : def->columns)
                if (ic.column) u.column_numbers.push_back(uint16_t(ic.column->column_number()));
            uniques_.push_back(u);
        }
    }
    uint32_t TableId() const override { return t_->table_id; }
    uint8_t TableType() const override { return uint8_t(t_->table_type); }
    uint32_t Creator() const override { return uint32_t(t_->creator); }
    const char *OwnerName() const override { return nullptr; }
    const std::string &Name() const override { return name_; }
    const std::vector<LogColumn> &Columns() const override { return columns_; }
    const std::vector<LogUniqueIndex> &UniqueIndexes() const override { return uniques_; }
    const std::vector<LogArticle> &Articles() const override { return articles_; }
    bool Replicated() const override { return (t_->flags_b & TAB_B_REPLICATED) != 0; }
    bool Encrypted() const override { return (t_->flags_e & TAB_E_ENCRYPTED) != 0; }
    uint64_t RowCount() const override { return t_->layout ? t_->layout->RowCount() : 0; }
    // Handed out by reference from the definition itself: the functions below make a new
    // DmlLogTable for each record, so a log key kept in this object would be lost after one row.
    LogTableState &LogState() override { return t_->log_state; }

private:
    TableDef *t_;
    std::string name_;
    std::vector<LogColumn> columns_;
    std::vector<LogUniqueIndex> uniques_;
    std::vector<LogArticle> articles_;
};

// A row of the writer by column position (undefined: not given).
class DmlLogRow final : public LogRow {
public:
    explicit DmlLogRow(const dfv_Row *row) : row_(row) {}
    const a_value *Value(uint32_t position) const override {
        // Null means that the row gives no value at this position; a column set to NULL is defined
        // and still yields a value. A missing row or a position past its end counts as not given.
        if (row_ == nullptr || position >= row_->ColumnCount() || !row_->IsDefined(position)) return nullptr;
        return row_->ValuePtr(position);
    }

private:
    const dfv_Row *row_;
};

RedoLog *redo_of(const DMLRowWriter *w) {
    Connection *c = w->connection;
    Database *db = c ? c->database : nullptr;
    // Null when the connection, its database or the log is absent; the record functions below then
    // answer true, and the change goes on unlogged.
    return db ? static_cast<RedoLog *>(db->logs.redo_log) : nullptr;
}

// The record went, or there is no log file to hold it; a refusal has its
// error raised.
bool written(LogWriteResult r) { return r != LOG_REFUSED; }

}  // namespace

LogTable *dml_log_table_new(TableDef *t) { return new DmlLogTable(t); }

bool dml_redo_insert(DMLRowWriter *w) {
    RedoLog *redo = redo_of(w);
    if (redo == nullptr) return true;
    DmlLogTable table(w->table);
    // The context only points at the table and row views, so these locals have to live until the
    // log call returns.
    DmlLogRow now(dml_merged_row(w));
    LogRowContext row;
    row.table = &table;
    row.new_row = &now;
    return written(redo->LogOp1Row(w->connection, row));
}

bool dml_redo_delete(DMLRowWriter *w) {
    RedoLog *redo = redo_of(w);
    if (redo == nullptr) return true;
    DmlLogTable table(w->table);
    // A delete gives the old row alone, an insert the new row alone; an update needs both.
    DmlLogRow old(dml_row_values(w));
    LogRowContext row;
    row.table = &table;
    row.old_row = &old;
    return written(redo->LogOp3(w->connection, row));
}

bool dml_redo_update(DMLRowWriter *w) {
    RedoLog *redo = redo_of(w);
    if (redo == nullptr) return true;
    DmlLogTable table(w->table);
    DmlLogRow old(dml_row_values(w));
    DmlLogRow now(dml_merged_row(w));
    std::vector<bool> changed(w->changed_bits.size());
    // Each flag is asked of dml_column_changed, so the writer's changed columns must be worked out
    // before this call.
    for (size_t i = 0; i < changed.size(); i++) changed[i] = dml_column_changed(w, unsigned(i));
    LogRowContext row;
    row.table = &table;
    row.old_row = &old;
    row.new_row = &now;
    row.changed = &changed;
    row.log_every_column = (w->mode & DML_MODE_ALL_CHANGED) != 0;
    row.second_form = (w->mode & DML_MODE_FULL_UPDATE) != 0;
    return written(redo->LogOp2(w->connection, row));
}

void dml_redo_count_unlogged(DMLRowWriter *w) {
    if (RedoLog *redo = redo_of(w)) redo->CountConnectionRecord(w->connection);
}

void dml_redo_trigger_begin(DMLRowWriter *w, bool conflict) {
    Connection *c = w->connection;
    RedoLog *redo = w->row_redo ? redo_of(w) : nullptr;
    // The ordinary pair counts the nesting itself (only the outermost
    // trigger is bracketed); the conflict pair brackets every one.
    if (redo == nullptr || conflict) c->log_trigger_depth++;
    if (redo == nullptr) return;
    if (conflict)
        redo->LogOp29(c);
    else
        redo->LogOp15(c);
}

void dml_redo_trigger_end(DMLRowWriter *w, bool conflict) {
    Connection *c = w->connection;
    RedoLog *redo = w->row_redo ? redo_of(w) : nullptr;
    if (redo != nullptr) {
        if (conflict)
            redo->LogOp30(c);
        else
            redo->LogOp16(c);
    }
    // Mirrors the begin in reverse: the closing record is written first, then the depth drops, so
    // both records of a conflict pair are written at the same depth. The conflict argument and
    // row_redo must be the same as at the begin, or the count is taken down by a different path
    // than it went up. The test above zero keeps an unmatched end from making it negative.
    if ((redo == nullptr || conflict) && c->log_trigger_depth > 0) c->log_trigger_depth--;
}
