// The undo and commit actions of the rollback log over the DML writer (see
// dml_undo.h).
#include "engine/exec/dml_undo.h"

#include <atomic>
#include <vector>

#include "engine/catalog/catalog_load.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/index_load.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/table_def.h"
#include "engine/catalog/table_stats.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_writer.h"
#include "engine/log/log_reader.h"
#include "engine/log/recovery.h"
#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/table/row_ops.h"
#include "engine/table/table_layout.h"
#include "engine/table/table_layout_pages.h"
#include "engine/txn/row_lock.h"
#include "engine/txn/upsert.h"
#include "engine/values/datetime.h"
#include "engine/values/row.h"
#include "utils/messages/err_assertion.h"

namespace {

// The loaded definition of a table a rollback log names, with a reference
// (at recovery, a table nothing has loaded since the start is loaded
// through the catalog), its indexes loaded: an undone change keeps every
// index with its row. Null when it is not there, or (reported) when its
// indexes cannot be loaded.
TableDef *undo_table(Connection *c, uint32_t table_id, bool *unusable) {
    Database *db = c ? c->database : nullptr;
    if (db == nullptr) return nullptr;
    TableDef *t = cat_table_find_loaded(db, table_id);
    if (t == nullptr && recovery_running(db)) t = cat_find_table(db, table_id, 0x20000, true, false);
    // Before the catalog is ready a definition's index list is the one it
    // was given.
    const bool catalog_ready = (db->catalog.state_bits & CAT_STATE_CATALOG_READY) != 0;
    // A table whose list is not to be read from the catalog (made from
    // another, without indexes, or while user indexes are not loaded) keeps
    // the list it has: only a list that could not be read fails.
    if (t != nullptr && catalog_ready && !cat_table_ensure_indexes_loaded(t) &&
        cat_table_load_indexes(t) != IXLOAD_ST_OK) {
        err_assertion(0, UNDO_ERR_BAD_RECORD, "the indexes of table %u named by the rollback log cannot be loaded",
                      unsigned(table_id));
        t->Release();
        if (unusable) *unusable = true;
        return nullptr;
    }
    return t;
}

// A table of a record, with a reference, released at the end of the step.
class RecordTable {
public:
    RecordTable(Connection *c, uint32_t table_id) { table_ = undo_table(c, table_id, &unusable_); }
    // The table is there but cannot be changed with its indexes (reported).
    bool unusable() const { return unusable_; }
    ~RecordTable() {
        if (table_) table_->Release();
    }
    RecordTable(const RecordTable &) = delete;
    RecordTable &operator=(const RecordTable &) = delete;
    TableDef *get() const { return table_; }

private:
    TableDef *table_ = nullptr;
    bool unusable_ = false;
};

a_row_id record_row(const UndoRecord &r, const TableDef *t) {
    return a_row_id{r.row_page & ROW_PAGE_INDEX_MASK, t->dbspace, r.row_slot};
}

// Row changes made while undoing record no row versions of their own: the
// transaction's versions go with its rollback.
class NoVersions {
public:
    explicit NoVersions(Connection *c) : c_(c), was_(c ? c->suppress_row_versions : false) {
        if (c_) c_->suppress_row_versions = true;
    }
    ~NoVersions() {
        if (c_) c_->suppress_row_versions = was_;
    }

private:
    Connection *c_;
    bool was_;
};

// A writer of the rollback on its own heap for one step.
class RollbackWriter {
public:
    RollbackWriter(TableDef *t, Connection *c) { w_ = dml_rollback_writer(t, c, &heap_); }
    ~RollbackWriter() { dml_rollback_writer_free(w_, &heap_); }
    RollbackWriter(const RollbackWriter &) = delete;
    RollbackWriter &operator=(const RollbackWriter &) = delete;
    DMLRowWriter *operator->() const { return w_; }
    DMLRowWriter *get() const { return w_; }

private:
    uintptr_t heap_ = 0;
    DMLRowWriter *w_ = nullptr;
};

// Drops the connection's lock-index entry of the row.
void let_row_lock_go(Connection *c, const a_row_id &rid) {
    if (c == nullptr || !c->locks_attached) return;
    RowLock probe;
    rowlock_init(&probe, &c->lock_state);
    lockindex_drop_key(&probe, WrkLockKey{row_page_id(rid), rid.slot});
}

// A committed row change is told to the upsert set (it records the row
// while an insert-or-update statement owns the set).
void tell_upsert_set(Connection *c, const a_row_id &rid) {
    Database *db = c ? c->database : nullptr;
    if (db && db->hash_indexes.upsert) upsert_add(db->hash_indexes.upsert, WrkLockKey{row_page_id(rid), rid.slot});
}

void stamp(TableDef *t, uint32_t minute) {
    if (a_table_layout *layout = t->layout) layout->last_modified = minute;
    table_mark_changed(t);
}

void table_missing(uint32_t number, uint32_t table_id) {
    err_assertion(1, number, "Unable to find table definition %u for a record in rollback log", unsigned(table_id));
}

}  // namespace

TableDef *DmlUndoActions::FindTable(uint32_t table_id) { return undo_table(conn_, table_id, nullptr); }

bool DmlUndoActions::Recovering() const { return conn_ && conn_->database && recovery_running(conn_->database); }

int DmlUndoActions::ColumnDomain(uint32_t table_id, uint16_t column) {
    RecordTable t(conn_, table_id);
    if (!t.get()) return -1;
    const std::vector<a_column_def *> cols = dml_table_columns(t.get());
    return column < cols.size() ? int(cols[column]->domain.code) : -1;
}

namespace {

// Runs step over the record's row: its table found, its stored row (deleted
// ones too) loaded into a writer of the rollback, no row versions recorded.
// A record of a table that is gone is skipped for a temporary table; a row
// that cannot be read is reported.
template <typename Step>
void on_record_row(Connection *c, const UndoRecord &r, bool temporary, uint32_t missing, bool deleted, Step step) {
    RecordTable t(c, r.table_id);
    if (!t.get()) {
        if (!temporary && !t.unusable()) table_missing(missing, r.table_id);
        return;
    }
    NoVersions quiet(c);
    const a_row_id rid = record_row(r, t.get());
    RollbackWriter w(t.get(), c);
    if (!dml_load_row(w.get(), rid, deleted)) {
        err_assertion(0, UNDO_ERR_BAD_RECORD, "row %u.%u of table %u named by the rollback log cannot be read",
                      unsigned(rid.page_index), unsigned(rid.slot), unsigned(r.table_id));
        return;
    }
    step(t.get(), rid, w.get());
}

}  // namespace

void DmlUndoActions::DeleteRow(const UndoRecord &r, bool temporary, bool partial) {
    on_record_row(conn_, r, temporary, DML_UNDO_ERR_TABLE_MISSING, true,
                  [this, partial](TableDef *t, const a_row_id &rid, DMLRowWriter *w) {
                      if (dml_delete_row_for_rollback(w, rid) != DML_ST_OK) return;
                      // Back to a mark the transaction goes on: the row it
                      // no longer has is no longer locked for it.
                      if (partial && (t->flags_a & TAB_A_ROW_LOCKS)) let_row_lock_go(conn_, rid);
                      row_delete_committed(rid, t, conn_);
                  });
}

void DmlUndoActions::RestoreRow(const UndoRecord &r, bool temporary) {
    on_record_row(conn_, r, temporary, DML_UNDO_ERR_TABLE_MISSING, true,
                  [](TableDef *, const a_row_id &rid, DMLRowWriter *w) { dml_insert_keys_for_rollback(w, rid); });
}

void DmlUndoActions::UndoUpdate(const UndoRecord &r, bool temporary) {
    on_record_row(conn_, r, temporary, DML_UNDO_ERR_UPDATED_TABLE_MISSING, false,
                  [&r](TableDef *t, const a_row_id &rid, DMLRowWriter *w) {
                      const std::vector<a_column_def *> cols = dml_table_columns(t);
                      const auto domain_of = [&cols](uint16_t c) {
                          return c < cols.size() ? int(cols[c]->domain.code) : -1;
                      };
                      std::vector<LogColumnChange> changes;
                      if (!log_read_column_image(r.image.data(), r.image.size(), domain_of, &changes)) {
                          err_assertion(1, UNDO_ERR_BAD_RECORD, "update record of table %u cannot be read",
                                        unsigned(r.table_id));
                          return;
                      }
                      dfv_RowValues *values = dml_new_values(w);
                      for (const LogColumnChange &c : changes) {
                          if (c.number >= values->ColumnCount()) continue;
                          if (c.value.is_null())
                              dml_set_typed_null(values, c.number, values->ColumnDomain(c.number));
                          else
                              values->SetValue(c.number, c.value.v);
                      }
                      dml_update_for_rollback(w, rid);
                  });
}

// Schema records. The catalog rows of a schema change are rows like any
// other and go back with their own records; these take back what the
// change did to the loaded definitions and the pages.

namespace {

// Every row and index entry of the table goes: the trees first, then the
// table's pages.
void empty_table(Connection *c, TableDef *t) {
    NoVersions quiet(c);
    for (an_index_ref *ref = t->indexes; ref != nullptr; ref = ref->next)
        if (ref->physical != nullptr && !ref->is_virtual()) ref->physical->Truncate();
    if (t->layout) t->layout->Truncate(t);
}

bool temporary_definition(const TableDef *t) {
    return t->table_type == TABLE_TYPE_GLOBAL_TEMPORARY || t->table_type == TABLE_TYPE_LOCAL_TEMPORARY;
}

// The definition is read again from the catalog when next used (a
// temporary one, whose rows live only in it, stays).
void discard(TableDef *t, bool counters) {
    if (!temporary_definition(t)) cat_table_discard(t, counters);
}

}  // namespace

void DmlUndoActions::DropCreatedTable(uint32_t table_id) {
    TableDef *t = FindTable(table_id);
    // Never loaded: no page of it to give back.
    if (t == nullptr) return;
    empty_table(conn_, t);
    cat_table_discard(t, false);
    t->Release();
}

void DmlUndoActions::DropCreatedIndex(uint32_t table_id, uint32_t index_id) {
    TableDef *t = FindTable(table_id);
    if (t == nullptr) {
        err_assertion(0, DML_UNDO_ERR_INDEX_TABLE_MISSING,
                      "Unable to find table definition for an index to be dropped (table %u, index %u)",
                      unsigned(table_id), unsigned(index_id));
        return;
    }
    for (an_index_ref *ref = t->indexes; ref != nullptr; ref = ref->next) {
        if (ref->first == nullptr || ref->first->index_number != index_id || ref->physical == nullptr) continue;
        ref->physical->Truncate();
        break;
    }
    // Read again without the index (its catalog row is gone by then).
    discard(t, true);
    t->Release();
}

void DmlUndoActions::DiscardDefinition(uint32_t table_id) {
    Database *db = conn_ ? conn_->database : nullptr;
    TableDef *t = db ? cat_table_find_loaded(db, table_id) : nullptr;
    if (t == nullptr) return;
    discard(t, true);
    t->Release();
}

void DmlUndoActions::EmptyTableAgain(uint32_t table_id) {
    TableDef *t = FindTable(table_id);
    if (t == nullptr) {
        table_missing(DML_UNDO_ERR_TABLE_MISSING, table_id);
        return;
    }
    empty_table(conn_, t);
    // The figures kept for the table become an empty table's: the copy a
    // restore puts back is taken anew, and the catalog row is written again.
    if (t->layout) cat_table_counters_save_copy(t->layout, t);
    t->row_needs_saving = true;
    table_mark_changed(t);
    t->Release();
}

void DmlUndoActions::CommitInsert(const UndoRecord &r, uint32_t minute, uint64_t version) {
    (void)version;
    RecordTable t(conn_, r.table_id);
    if (!t.get()) return;
    stamp(t.get(), minute);
    tell_upsert_set(conn_, record_row(r, t.get()));
}

void DmlUndoActions::CommitDelete(const UndoRecord &r, uint32_t minute, uint64_t version) {
    (void)version;
    RecordTable t(conn_, r.table_id);
    if (!t.get()) {
        if (!t.unusable()) table_missing(DML_UNDO_ERR_COMMIT_TABLE_MISSING, r.table_id);
        return;
    }
    row_delete_committed(record_row(r, t.get()), t.get(), conn_);
    stamp(t.get(), minute);
    tell_upsert_set(conn_, record_row(r, t.get()));
}

void DmlUndoActions::CommitUpdate(const UndoRecord &r, uint32_t minute, uint64_t version) {
    (void)version;
    RecordTable t(conn_, r.table_id);
    if (!t.get()) {
        if (!t.unusable()) table_missing(DML_UNDO_ERR_COMMIT_TABLE_MISSING, r.table_id);
        return;
    }
    stamp(t.get(), minute);
    tell_upsert_set(conn_, record_row(r, t.get()));
}

void DmlUndoActions::CommitTemporaryDelete(const UndoRecord &r) {
    RecordTable t(conn_, r.table_id);
    if (!t.get() || (t.get()->flags_b & TAB_B_DELETE_AT_COMMIT)) return;
    row_delete_committed(record_row(r, t.get()), t.get(), conn_);
}

uint32_t DmlUndoActions::CommitMinute() { return dt_now_minutes(); }

uint64_t DmlUndoActions::NextVersion() {
    Database *db = conn_ ? conn_->database : nullptr;
    return db ? db->NextVersionSequence() : 0;
}

UndoActions *dml_undo_actions(Connection *connection) {
    thread_local DmlUndoActions actions(nullptr);
    actions.SetConnection(connection);
    return &actions;
}

void dml_install_undo_actions() {
    static std::atomic<bool> installed{false};
    if (installed.load(std::memory_order_acquire)) return;
    conn_set_undo_actions(dml_undo_actions);
    installed.store(true, std::memory_order_release);
}
