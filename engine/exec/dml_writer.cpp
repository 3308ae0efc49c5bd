// The DML row writer (see dml_writer.h): preparation, completion and the
// NOT NULL check, changed columns, index maintenance with the undo of a
// row's index work, the physical insert, delete and update steps with their
// logging, and the row changes the rollback asks for.
#include "engine/exec/dml_writer.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include "engine/catalog/catalog_load.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/options.h"
#include "engine/exec/dml_clustered_hint.h"
#include "engine/exec/dml_index_rows.h"
#include "engine/exec/dml_redo.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_stats_hook.h"
#include "engine/exec/dml_undo.h"
#include "engine/log/recovery.h"
#include "engine/log/redo_log.h"
#include "engine/log/undo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/heap.h"
#include "engine/table/blink.h"
#include "engine/table/index_key.h"
#include "engine/table/row_ops.h"
#include "engine/table/row_scan.h"
#include "engine/txn/lock_modes.h"
#include "engine/txn/table_lock.h"
#include "engine/txn/upsert.h"
#include "engine/txn/version_manager.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "engine/values/row.h"
#include "engine/values/row_view.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "utils/messages/err_assertion.h"

namespace {

const char *table_name(const DMLRowWriter *w) {
    const char *n = w->table->NameText();
    return n ? n : "";
}

const char *index_name(an_index_ref *ref) {
    const char *n = ref ? cat_index_name(ref) : nullptr;
    return n ? n : "";
}

BLink *tree_of(an_index_ref *ref) {
    return ref && !ref->is_virtual() ? dynamic_cast<BLink *>(ref->physical) : nullptr;
}

bool temporary(const TableDef *t) {
    return t->table_type == TABLE_TYPE_GLOBAL_TEMPORARY || t->table_type == TABLE_TYPE_LOCAL_TEMPORARY;
}

// A delete or update the rollback log records on a stored table is told to
// the database's modification-time index (which keeps it only while some
// reader is registered).
void tell_modification_time(const DMLRowWriter *w, const a_row_id &rid) {
    if (temporary(w->table)) return;
    Database *db = w->table->database;
    if (db && db->hash_indexes.modtime)
        modtime_record(db->hash_indexes.modtime, WrkLockKey{row_page_id(rid), rid.slot});
}

a_blink_caller caller_for(const DMLRowWriter *w, bool rolling_back) {
    a_blink_caller caller;
    caller.connection_number = w->connection ? w->connection->number : 0;
    caller.rolling_back = rolling_back;
    return caller;
}

// The request's error state kept aside while a failed step is taken back,
// so the error reported is the failing step's.
struct SavedError {
    SavedError() {
        req_save_error(&saved);
        err_clear();
    }
    ~SavedError() { req_restore_error(&saved); }
    a_request_error_state saved;
};

// Whether the index has a key column among the bits.
bool index_has_column_in(const an_index_ref *ref, const std::vector<uint8_t> &bits) {
    const an_index *def = ref ? ref->first : nullptr;
    if (def == nullptr) return true;
    for (const an_index_column &ic : def->columns) {
        if (ic.column == nullptr) continue;
        const uint32_t n = ic.column->column_number();
        if (n < bits.size() && bits[n]) return true;
    }
    return false;
}

// Raises the status of an index step: a referenced key with the table, the
// foreign key and its table; a duplicate primary key with the table; the
// others with the index and the table.
void raise_index_status(DMLRowWriter *w, int st, an_index_ref *ref, const an_index *fk) {
    if (err_pending()) return;
    if (st == DML_ST_REFERENCED) {
        const char *fk_name = fk ? cat_index_def_name(fk) : nullptr;
        const char *fk_table = fk && fk->table ? fk->table->NameText() : nullptr;
        err_raise3(st, table_name(w), fk_name ? fk_name : "Unknown", fk_table ? fk_table : "Unknown");
    } else if (st == DML_ST_DUPLICATE_PRIMARY) {
        err_raise(st, table_name(w));
    } else if (st == DML_ST_NOT_GRANTED) {
        err_raise(st, table_name(w));
    } else {
        err_raise2(st, index_name(ref), table_name(w));
    }
}

// A database stopped by a failed write or sync (fail-stop) takes no change
// of a stored table until it is restarted; raised (680) when it is so.
bool refused_by_stop(DMLRowWriter *w) {
    TableDef *t = w->table;
    Database *db = t ? t->database : nullptr;
    if (!db || t->table_type == TABLE_TYPE_GLOBAL_TEMPORARY || t->table_type == TABLE_TYPE_LOCAL_TEMPORARY)
        return false;
    if (!db->FailStopped()) return false;
    err_raise1(LOG_ENTRY_IO,
               "the database stopped after a failed write of its transaction log or files; no change is taken until "
               "it is restarted");
    return true;
}

void raise_status(DMLRowWriter *w, int st) {
    if (!err_pending()) err_raise(st, table_name(w));
}

}  // namespace

// ---- the column statistics' hooks ----

namespace {

std::atomic<const DmlStatsHooks *> g_stats_hooks{nullptr};

void stats_before_row(DMLRowWriter *w, int kind) {
    if (const DmlStatsHooks *h = g_stats_hooks.load(std::memory_order_acquire)) h->before_row(w, kind);
}

void stats_row(DMLRowWriter *w, int kind) {
    if (const DmlStatsHooks *h = g_stats_hooks.load(std::memory_order_acquire)) h->row(w, kind);
}

}  // namespace

void dml_set_stats_hooks(const DmlStatsHooks *hooks) { g_stats_hooks.store(hooks, std::memory_order_release); }

// ---- construction ----

DMLRowWriter *dml_writer_create(const void *heap, TableDef *table, Connection *connection, const dfv_Row *extra,
                                const dfv_Row *source_row) {
    (void)extra;
    dml_install_undo_actions();
    dml_install_index_rows();
    void *piece = heap_alloc(heap, DML_WRITER_HEAP_TAG, sizeof(DMLRowWriter));
    auto *w = ::new (piece) DMLRowWriter();
    w->table = table;
    w->connection = connection;
    w->heap = heap;
    w->source_row = source_row;
    for (an_index_ref *ref = table->indexes; ref != nullptr; ref = ref->next)
        if (ref->first && table->clustered_index_id >= 0 && ref->first->index_number == uint32_t(table->clustered_index_id))
            w->clustered_index = ref;
    return w;
}

int dml_writer_prepare(DMLRowWriter *w, int reads_old_row) {
    if (w->prepared) return 1;
    const unsigned n = unsigned(dml_table_columns(w->table).size());
    if (reads_old_row)
        w->mode |= DML_MODE_READS_ROW;
    else
        w->mode &= uint8_t(~DML_MODE_READS_ROW);
    w->new_values = dml_typed_null_row(w->table, w->heap);
    dml_undefine_all(w->new_values);
    w->changed_bits.assign(n, 0);
    w->index_bits.assign(n, 0);
    w->state &= uint8_t(~DML_STATE_CHANGED);
    if (reads_old_row) {
        w->old_row_reader = new DmlRowDecoder(w->table, w->heap);
        w->old_row = w->old_row_reader->row;
        w->merged_row = dfv_RowViewUnionRow::New(w->heap, w->new_values, w->old_row);
    }
    w->prepared = true;
    return 1;
}

void dml_writer_take_settings(DMLRowWriter *w, const DMLRowWriter *other, int flag, int use_flag) {
    if (other == nullptr) return;
    // What the other writer's rows carry to the log (its articles, log-only
    // updates, full-row updates) is always taken; its checks (the column
    // check ranges) only with flag: a writer that moves rows the other one
    // checked already does not check them again.
    const uint8_t state_bits = DML_STATE_LOG_ONLY | DML_STATE_ARTICLES | DML_STATE_DEFER_CONFLICTS;
    const uint8_t mode_bits = DML_MODE_ALL_CHANGED | DML_MODE_FULL_UPDATE | (flag ? DML_MODE_CHECK_RANGES : 0);
    w->state = uint8_t((w->state & ~state_bits) | (other->state & state_bits));
    w->mode = uint8_t((w->mode & ~mode_bits) | (other->mode & mode_bits));
    if (!flag) w->mode &= uint8_t(~DML_MODE_CHECK_RANGES);
    if (use_flag && other->source_row != nullptr) w->source_row = other->source_row;
}

void dml_writer_destroy(DMLRowWriter *w) {
    if (w == nullptr) return;
    if (w->stats != nullptr) {
        if (const DmlStatsHooks *h = g_stats_hooks.load(std::memory_order_acquire)) h->end(w);
    }
    if (w->row_lock_ready) rowlock_release(&w->row_lock, w->row_lock.held);
    dml_drop_holding_table(w);
    // A mode this writer turned on never outlives it.
    if ((w->state & DML_STATE_RI_OWNER) && !(w->state & DML_STATE_RI_WAS_ON) && w->connection)
        w->connection->referential_flags &= uint8_t(~DML_RI_MODE);
    for (dfv_RowValues *r : w->released_parents) delete r;
    w->released_parents.clear();
    dml_drop_transition_tables(w);
    std::swap(w->trig, w->saved_trig);
    dml_drop_transition_tables(w);
    delete w->compare_row;
    w->compare_row = nullptr;
    delete w->merged_row;
    w->merged_row = nullptr;
    delete w->old_row_reader;  // owns old_row
    w->old_row_reader = nullptr;
    w->old_row = nullptr;
    delete w->new_values;
    w->new_values = nullptr;
    w->~DMLRowWriter();
}

void dml_writer_free(DMLRowWriter *w) {
    if (w == nullptr) return;
    dml_writer_destroy(w);
    heap_free(w);
}

// ---- rows ----

dfv_RowValues *dml_new_values(DMLRowWriter *w) { return w->new_values; }
dfv_RowValues *dml_row_values(DMLRowWriter *w) { return w->old_row; }
const dfv_Row *dml_merged_row(DMLRowWriter *w) {
    if (w->merged_row) return w->merged_row;
    return w->new_values;
}

void dml_reset_rows(DMLRowWriter *w) {
    dml_undefine_all(w->new_values);
    dml_clear_changed(w);
}

int dml_load_row(DMLRowWriter *w, const a_row_id &rid, bool deleted) {
    if (w->old_row_reader == nullptr) return 0;
    a_scan_definition d;
    d.table = w->table;
    d.consumer = w->old_row_reader;
    d.flags = SCAN_NO_ROW_LOCKS | (deleted ? 0u : uint32_t(SCAN_SKIP_DELETED));
    a_row_id target = rid;
    df_RowScanValues *scan = row_scan_create_warp(d, &target);
    scan->Open();
    scan->Restart(1);
    w->old_row_reader->Next();
    const int st = scan->Fetch(1);
    const bool got = st == SCAN_ROWS && w->old_row_reader->Full() &&
                     row_page_id(w->old_row_reader->current) == row_page_id(rid) &&
                     w->old_row_reader->current.slot == rid.slot;
    scan->Close();
    delete scan;
    w->loaded = got ? rid : a_row_id{0, 0, ROW_NO_SLOT};
    return got ? 1 : 0;
}

// ---- completion and checks ----

int dml_complete_row(DMLRowWriter *w) {
    if (w->source_row != nullptr) {
        const unsigned n = w->new_values->ColumnCount();
        for (unsigned i = 0; i < n && i < w->source_row->ColumnCount(); i++) {
            if (!w->source_row->IsDefined(i)) continue;
            a_value v;
            val_init(v);
            w->source_row->PeekValue(i, v);
            if (v.null)
                dml_set_typed_null(w->new_values, i, w->new_values->ColumnDomain(i));
            else
                w->new_values->SetValue(i, v);
        }
    }
    return err_pending() ? 0 : 1;
}

void dml_set_expected_row(DMLRowWriter *w, const dfv_Row *row) { w->expected_row = row; }

const dfv_Row *dml_expected_row(const DMLRowWriter *w) { return w->expected_row; }

void dml_check_expected_row(DMLRowWriter *w) {
    if (w->expected_row == nullptr || w->old_row == nullptr) return;
    const std::vector<a_column_def *> cols = dml_table_columns(w->table);
    const unsigned n = std::min(unsigned(cols.size()), w->expected_row->ColumnCount());
    for (unsigned i = 0; i < n && i < w->old_row->ColumnCount(); i++) {
        if (!w->expected_row->IsDefined(i)) continue;
        const a_value &a = *w->expected_row->ValuePtr(i);
        const a_value &b = *w->old_row->ValuePtr(i);
        const bool same = a.null || b.null ? a.null == b.null : val_identical(a, b) == VAL_EQUAL;
        if (same) continue;
        err_raise2(DML_ST_NOT_EXPECTED, cols[i]->name(), table_name(w));
        if (w->connection && w->connection->expected_row_full_update)
            w->mode |= DML_MODE_ALL_CHANGED | DML_MODE_FULL_UPDATE;
        return;
    }
}

void dml_update_autoincrement(DMLRowWriter *w, int64_t *out) {
    TableDef *t = w->table;
    if (!(t->flags_b & TAB_B_AUTOINCREMENT)) {
        if (out && w->connection) *out = w->connection->last_identity;
        return;
    }
    const std::vector<a_column_def *> cols = dml_table_columns(t);
    const uint32_t gid = t->database ? t->database->global_id : DB_NO_GLOBAL_ID;
    for (size_t i = 0; i < cols.size(); i++) {
        a_column_def *c = cols[i];
        const bool global = (c->flags_a & COL_A_GLOBAL_AUTOINCREMENT) != 0;
        if (!(c->flags_a & COL_A_AUTOINCREMENT) && !global) continue;
        const unsigned k = unsigned(i);
        if (!w->new_values->IsDefined(k) || w->new_values->IsNull(k)) continue;
        int64_t v = 0;
        if (!val_get_int64_exact(*w->new_values->ValuePtr(k), &v)) continue;
        if (w->connection) w->connection->last_identity = v;
        tsk_lock(&t->lock);
        bool raise = v > c->autoincrement;
        if (raise && global) {
            // Within the database's own partition only, in 64 bits.
            const int64_t size = c->partition_size;
            const bool known = gid != DB_NO_GLOBAL_ID && size > 0 && int64_t(gid) + 1 <= INT64_MAX / size;
            raise = known && v <= (int64_t(gid) + 1) * size;
        }
        if (raise) {
            c->autoincrement = v;
            t->row_needs_saving = true;
        }
        tsk_unlock(&t->lock);
        if (out && w->connection) *out = w->connection->last_identity;
    }
}

int dml_snapshot_precheck(DMLRowWriter *w, bool snapshot_statement, bool logging) {
    Connection *c = w->connection;
    if (!logging || !dml_logging_on(w) || c == nullptr || temporary(w->table)) return 1;
    // Changes of the table keep row versions for snapshot readers.
    const bool versions = c->transaction && (c->transaction->flags & TXN_KEEPS_VERSIONS) &&
                          !(w->table->flags_f & TAB_F_VERSION_COPY);
    if (!versions) return 1;
    if (snapshot_statement && conn_snapshot_get(c) == nullptr) return 0;
    return 1;
}

int dml_check_article_key(DMLRowWriter *w) {
    TableDef *t = w->table;
    Connection *c = w->connection;
    if (t->articles == nullptr || c == nullptr || !opt_get(&c->options, OPT_PREVENT_ARTICLE_PKEY_UPDATE)) return 1;
    if (c->database && recovery_running(c->database)) return 1;
    for (an_index_ref *ref = t->indexes; ref != nullptr; ref = ref->next) {
        if (!ref->is_primary() || ref->first == nullptr) continue;
        for (const an_index_column &ic : ref->first->columns) {
            if (ic.column == nullptr || !dml_column_changed(w, ic.column->column_number())) continue;
            err_raise(DML_ST_ARTICLE_KEY_CHANGED, table_name(w));
            return 0;
        }
    }
    return 1;
}

int dml_check_not_null(DMLRowWriter *w) {
    const std::vector<a_column_def *> cols = dml_table_columns(w->table);
    for (size_t i = 0; i < cols.size(); i++) {
        const unsigned c = unsigned(i);
        if (!w->new_values->IsDefined(c) || cols[i]->allows_null() || !w->new_values->IsNull(c)) continue;
        err_raise2(DML_ST_NOT_NULL, cols[i]->name(), table_name(w));
        return 0;
    }
    return 1;
}

int dml_mark_insert_columns(DMLRowWriter *w) {
    const unsigned n = w->new_values->ColumnCount();
    for (unsigned i = 0; i < n; i++) {
        if (!w->new_values->IsDefined(i)) {
            err_assertion_request(DML_ERR_INSERT_COLUMN_MISSING, "New column %d not present during insert", int(i));
            return 0;
        }
        w->changed_bits[i] = 1;
        w->index_bits[i] = 1;
    }
    w->state |= DML_STATE_CHANGED;
    return 1;
}

void dml_clear_changed(DMLRowWriter *w) {
    std::fill(w->changed_bits.begin(), w->changed_bits.end(), 0);
    std::fill(w->index_bits.begin(), w->index_bits.end(), 0);
    w->state &= uint8_t(~DML_STATE_CHANGED);
}

void dml_compute_changed_columns(DMLRowWriter *w, bool keep) {
    if (!keep) dml_clear_changed(w);
    if (w->state & DML_STATE_LOG_ONLY) return;
    const unsigned n = w->new_values->ColumnCount();
    a_value *nv[10], *ov[10];
    for (unsigned start = 0; start < n; start += 10) {
        // ValuePtrs answers the row's column count, not how many pointers it
        // filled: a batch is at most ten columns.
        const unsigned k = n - start < 10 ? n - start : 10;
        w->new_values->ValuePtrs(start, k, nv);
        // The old row may hold fewer columns than the new values (a row
        // stored before columns were added): those count as changed.
        unsigned old_k = 0;
        if (w->old_row) {
            const unsigned old_total = w->old_row->ValuePtrs(start, k, ov);
            old_k = old_total <= start ? 0 : (old_total - start < k ? old_total - start : k);
        }
        for (unsigned j = 0; j < k; j++) {
            const a_value &a = *nv[j];
            if (!a.defined) continue;
            bool same = false;
            if (w->old_row && j < old_k) {
                const a_value &b = *ov[j];
                if (a.null || b.null) {
                    same = a.null == b.null;
                } else {
                    same = val_identical(a, b) == VAL_EQUAL;
                }
            }
            if (!same) {
                w->changed_bits[start + j] = 1;
                w->index_bits[start + j] = 1;
                w->state |= DML_STATE_CHANGED;
            }
        }
    }
    dml_mark_index_columns(w);
}

void dml_mark_index_columns(DMLRowWriter *w) {
    for (an_index_ref *ref = w->table->indexes; ref != nullptr; ref = ref->next) {
        const an_index *def = ref->first;
        if (def == nullptr || !index_has_column_in(ref, w->changed_bits)) continue;
        for (const an_index_column &ic : def->columns)
            if (ic.column && ic.column->column_number() < w->index_bits.size())
                w->index_bits[ic.column->column_number()] = 1;
    }
}

bool dml_column_changed(const DMLRowWriter *w, unsigned i) {
    if (w->mode & DML_MODE_ALL_CHANGED) return true;
    return i >= w->changed_bits.size() || w->changed_bits[i] != 0;
}

bool dml_any_column_changed(const DMLRowWriter *w) { return (w->state & DML_STATE_CHANGED) != 0; }

bool dml_index_affected(const DMLRowWriter *w, const an_index_ref *ref) {
    if (w->mode & DML_MODE_ALL_CHANGED) return true;
    return index_has_column_in(ref, w->changed_bits);
}

bool dml_logging_on(const DMLRowWriter *w) { return !w->undoing_index; }

// ---- index maintenance ----

namespace {

int insert_key(DMLRowWriter *w, an_index_ref *ref, const dfv_Row &row, const a_row_id &rid, bool rolling_back,
               const an_index **failed) {
    an_index_key key;
    key.init(ref);
    key.build_from_row(row, false, &rid);
    a_blink_caller caller = caller_for(w, rolling_back);
    return tree_of(ref)->InsertEntry(caller, key, failed);
}

int delete_key(DMLRowWriter *w, an_index_ref *ref, const dfv_Row &row, const a_row_id &rid, bool delete_flag,
               bool rolling_back, const an_index **failed) {
    an_index_key key;
    key.init(ref);
    key.build_from_row(row, false, &rid);
    a_blink_caller caller = caller_for(w, rolling_back);
    // In referential-action mode a parent key with children goes: the
    // statement's actions deal with them and its end checks what is left.
    caller.deferred_checks = !rolling_back && dml_ri_mode_active(w);
    return tree_of(ref)->DeleteEntry(caller, key, delete_flag, failed);
}

// The existing row keys are built from (the new values when the writer
// does not read the row itself).
const dfv_Row &old_row_of(DMLRowWriter *w) {
    if (w->old_row) return *w->old_row;
    return *w->new_values;
}

}  // namespace

int dml_insert_index_keys(DMLRowWriter *w, const a_row_id &rid, an_index_ref **failed, bool only_affected) {
    if (failed) *failed = nullptr;
    const dfv_Row &row = *dml_merged_row(w);
    for (an_index_ref *ref = w->table->indexes; ref != nullptr; ref = ref->next) {
        if (tree_of(ref) == nullptr || (only_affected && !dml_index_affected(w, ref))) continue;
        const an_index *fk = nullptr;
        const int st = insert_key(w, ref, row, rid, w->undoing_index, &fk);
        if (st == DML_ST_OK) continue;
        dml_undo_index_inserts(w, rid, ref, only_affected);
        raise_index_status(w, st, ref, fk);
        if (failed) *failed = ref;
        return st;
    }
    return DML_ST_OK;
}

void dml_undo_index_inserts(DMLRowWriter *w, const a_row_id &rid, const an_index_ref *stop, bool only_affected) {
    const bool was = w->undoing_index;
    w->undoing_index = true;
    const dfv_Row &row = *dml_merged_row(w);
    // Indexes other keys refer to go last.
    for (int pass = 0; pass < 2; pass++) {
        for (an_index_ref *ref = w->table->indexes; ref != nullptr && ref != stop; ref = ref->next) {
            if (tree_of(ref) == nullptr || (only_affected && !dml_index_affected(w, ref))) continue;
            const bool referenced = (ref->flags & INDEX_REF_REFERENCEABLE) != 0;
            if (referenced != (pass == 1)) continue;
            const int st = delete_key(w, ref, row, rid, true, true, nullptr);
            if (st != DML_ST_OK)
                err_assertion(1, pass == 0 ? DML_ERR_UNDO_INSERT_KEYS : DML_ERR_UNDO_INSERT_REFERENCED_KEYS,
                              "Unable to undo index changes when an error occurs while inserting a row");
        }
    }
    w->undoing_index = was;
}

int dml_delete_index_keys(DMLRowWriter *w, const a_row_id &rid, bool delete_flag, an_index_ref **failed,
                          bool only_affected, bool *unique_touched) {
    if (failed) *failed = nullptr;
    if (unique_touched) *unique_touched = false;
    const dfv_Row &row = old_row_of(w);
    for (an_index_ref *ref = w->table->indexes; ref != nullptr; ref = ref->next) {
        if (tree_of(ref) == nullptr || (only_affected && !dml_index_affected(w, ref))) continue;
        const an_index *fk = nullptr;
        const int st = delete_key(w, ref, row, rid, delete_flag, w->undoing_index, &fk);
        if (st == DML_ST_OK) {
            if ((ref->flags & INDEX_REF_UNIQUE) && unique_touched) *unique_touched = true;
            continue;
        }
        dml_undo_index_deletes(w, rid, ref, only_affected);
        raise_index_status(w, st, ref, fk);
        if (failed) *failed = ref;
        if (unique_touched) *unique_touched = false;
        return st;
    }
    return DML_ST_OK;
}

void dml_undo_index_deletes(DMLRowWriter *w, const a_row_id &rid, const an_index_ref *stop, bool only_affected) {
    const bool was = w->undoing_index;
    w->undoing_index = true;
    const dfv_Row &row = old_row_of(w);
    for (an_index_ref *ref = w->table->indexes; ref != nullptr && ref != stop; ref = ref->next) {
        if (tree_of(ref) == nullptr || (only_affected && !dml_index_affected(w, ref))) continue;
        if (insert_key(w, ref, row, rid, true, nullptr) != DML_ST_OK)
            err_assertion(1, DML_ERR_UNDO_DELETE_KEYS, "Failed to undo index changes after error on DELETE or UPDATE");
    }
    w->undoing_index = was;
}

// ---- the physical steps ----

namespace {

// Removes a row this writer just stored (its index keys are not there).
void take_back_inserted_row(DMLRowWriter *w, const a_row_id &rid) {
    SavedError keep;
    Connection *c = w->connection;
    const bool suppressed = c ? c->suppress_row_versions : false;
    if (c) c->suppress_row_versions = true;
    if (row_mark_deleted(rid, w->table, c) == DML_ST_OK) row_remove(rid, w->table, c, false);
    if (c) c->suppress_row_versions = suppressed;
}

UndoLog *undo_of(const DMLRowWriter *w) { return w->connection ? w->connection->undo_log : nullptr; }

// Locks. A table that takes row locks gets them from every write step of
// a connection that holds locks: the table in mode 0x40000 (a writer, in
// the way only of a connection that reads the whole table unchanged), and
// the row a step changes exclusively (0x8000). Both stay until the
// transaction ends; the row's lock object is let go after each step, its
// lock-index entry kept.
bool takes_locks(const DMLRowWriter *w) {
    const Connection *c = w->connection;
    return c && c->locks_attached && lock_table_is_lockable(w->table->table_id);
}

bool locks_rows(const DMLRowWriter *w) { return takes_locks(w) && (w->table->flags_a & TAB_A_ROW_LOCKS); }

RowLock *row_lock_of(DMLRowWriter *w) {
    if (!w->row_lock_ready) {
        rowlock_init(&w->row_lock, &w->connection->lock_state);
        w->row_lock_ready = true;
    }
    return &w->row_lock;
}

// The lock object lets the row go at the end of a step; kept: the entry
// stays for the transaction (else it goes: the row was taken back).
void let_row_go(DMLRowWriter *w, bool kept) {
    if (w->row_lock_ready) rowlock_release(&w->row_lock, kept ? w->row_lock.held : 0);
}

// One atomic write step of the worker: the row, its index entries and its
// log records change together, and a pending request for exclusive access
// is given way to once the step is over (not while unwinding to the error
// frame: the frame's caller polls again).
class WriteStep {
public:
    WriteStep() : worker_(wrk_current()) {
        if (worker_) ++worker_->access.row_writer;
    }
    ~WriteStep() {
        if (!worker_ || --worker_->access.row_writer != 0 || std::uncaught_exceptions() != 0) return;
        if (wrk_must_step_aside(worker_) == 1) wrk_step_aside(worker_);
    }
    WriteStep(const WriteStep &) = delete;
    WriteStep &operator=(const WriteStep &) = delete;

private:
    WorkerContext *worker_;
};

struct StepRowLock {
    explicit StepRowLock(DMLRowWriter *writer) : w(writer) {}
    ~StepRowLock() { let_row_go(w, true); }
    DMLRowWriter *w;
};

// The table lock of a write step: 715, else the refusal raised with the
// table's name.
// A wait for the table that exclusive access ended (521) repeats the step:
// nothing of it is done yet but the row's lock, which the transaction keeps
// between steps anyway, so the worker leaves the step, gives way to the
// access as it would between steps, and asks again.
int lock_table_for_step(DMLRowWriter *w) {
    if (!takes_locks(w)) return DML_ST_OK;
    for (;;) {
        const int st = lock_table(&w->connection->lock_state, w->table->table_id, LOCK_TABLE_INTENT, 0);
        WorkerContext *worker = st == WRK_ST_EXCLUSIVE ? wrk_current() : nullptr;
        if (worker != nullptr) {
            const int in_step = worker->access.row_writer;
            worker->access.row_writer = 0;
            if (wrk_must_step_aside(worker) == 1) wrk_step_aside(worker);
            worker->access.row_writer = in_step;
            continue;
        }
        if (st != DML_ST_OK) raise_status(w, st);
        return st;
    }
}

// The exclusive lock on a row a step changes, waiting while another
// transaction holds the row (no latch is held here). Once granted the row
// is read again, so the step works on the row as it stands now and not on
// an image read before another transaction changed it: nothing that
// transaction wrote is lost, and the index keys taken out are the stored
// ones. 715 (*reread: the existing row was read again), else the status
// with its error raised (716: the row went meanwhile).
int lock_row_for_change(DMLRowWriter *w, const a_row_id &rid, bool *reread) {
    *reread = false;
    if (!locks_rows(w)) return DML_ST_OK;
    RowLock *l = row_lock_of(w);
    const WrkLockKey key{row_page_id(rid), rid.slot};
    uint32_t out = 0;
    int st = rowlock_acquire(l, key, LOCK_WRITE, &out, 1);
    if (st == DML_ST_MUST_WAIT) st = rowlock_acquire_waiting(l, key, LOCK_WRITE, &out);
    if (st != DML_ST_OK) {
        let_row_go(w, false);
        raise_status(w, st);
        return st;
    }
    if (w->old_row_reader == nullptr) return DML_ST_OK;
    if (!dml_load_row(w, rid, false)) {
        let_row_go(w, true);
        raise_status(w, DML_ST_NOT_FOUND);
        return DML_ST_NOT_FOUND;
    }
    *reread = true;
    return DML_ST_OK;
}

}  // namespace

int dml_write_inserted_row(DMLRowWriter *w, a_row_id *rid, bool redo, bool undo, const a_row_id *hint) {
    WriteStep write_step;
    const int table_locked = lock_table_for_step(w);
    if (table_locked != DML_ST_OK) return table_locked;
    // The new row's slot is locked as it is chosen (a slot another
    // transaction holds is passed over).
    RowLock *lock = locks_rows(w) ? row_lock_of(w) : nullptr;
    DmlValuesImage image(w->table, dml_merged_row(w));
    a_row_id at{0, 0, ROW_NO_SLOT};
    a_page_hint page_hint{0, 0};
    if (hint != nullptr) dml_page_hint_of(w, *hint, &page_hint);
    const int st = row_insert(w->table, &image, lock, hint != nullptr ? &page_hint : nullptr, &at);
    if (st != DML_ST_OK) {
        let_row_go(w, false);
        raise_status(w, st);
        return st;
    }
    StepRowLock step(w);
    an_index_ref *failed = nullptr;
    const int keys = dml_insert_index_keys(w, at, &failed, false);
    if (keys != DML_ST_OK || err_pending()) {
        take_back_inserted_row(w, at);
        let_row_go(w, false);
        return keys != DML_ST_OK ? keys : err_current_index();
    }
    if (dml_logging_on(w)) {
        if (!redo && undo) dml_redo_count_unlogged(w);
        if (redo && !dml_redo_insert(w)) {
            // The transaction log refused the row: it must not stand.
            {
                SavedError keep;
                dml_undo_index_inserts(w, at, nullptr, false);
                take_back_inserted_row(w, at);
            }
            let_row_go(w, false);
            raise_status(w, DML_ST_FAILED);
            return DML_ST_FAILED;
        }
        if (undo && undo_of(w))
            undo_of(w)->LogInsert(w->table->table_id, temporary(w->table), at.page_index, at.slot,
                                  (w->table->flags_e & TAB_E_ENCRYPTED) != 0);
    }
    if (rid) *rid = at;
    return DML_ST_OK;
}

int dml_delete_row_physical(DMLRowWriter *w, const a_row_id &rid, bool redo, bool undo) {
    bool reread = false;
    const int locked = lock_row_for_change(w, rid, &reread);
    if (locked != DML_ST_OK) return locked;
    WriteStep write_step;
    StepRowLock step(w);
    const int table_locked = lock_table_for_step(w);
    if (table_locked != DML_ST_OK) return table_locked;
    an_index_ref *failed = nullptr;
    bool unique_touched = false;
    const int keys = dml_delete_index_keys(w, rid, false, &failed, false, &unique_touched);
    if (keys != DML_ST_OK) return keys;
    // The row is marked before anything is logged, so no log names a delete
    // that did not happen. A change that may roll back stays marked until
    // the commit removes it; any other goes now.
    int st = row_mark_deleted(rid, w->table, w->connection);
    if (st != DML_ST_OK) {
        raise_status(w, st);
        SavedError keep;
        dml_undo_index_deletes(w, rid, nullptr, false);
        return st;
    }
    if (dml_logging_on(w)) {
        if (!redo && undo) dml_redo_count_unlogged(w);
        if (redo && !dml_redo_delete(w)) {
            {
                SavedError keep;
                Connection *c = w->connection;
                const bool suppressed = c ? c->suppress_row_versions : false;
                if (c) c->suppress_row_versions = true;
                row_undelete(rid, w->table, c);
                if (c) c->suppress_row_versions = suppressed;
                dml_undo_index_deletes(w, rid, nullptr, false);
            }
            raise_status(w, DML_ST_FAILED);
            return DML_ST_FAILED;
        }
        if (undo && undo_of(w)) {
            undo_of(w)->LogDelete(w->table->table_id, temporary(w->table), unique_touched ? 1 : 0, rid.page_index,
                                  rid.slot, (w->table->flags_e & TAB_E_ENCRYPTED) != 0);
            tell_modification_time(w, rid);
        }
    }
    const bool may_roll_back = undo && undo_of(w) && dml_logging_on(w);
    if (!may_roll_back) {
        st = row_delete_committed(rid, w->table, w->connection);
        if (st != DML_ST_OK) raise_status(w, st);
    }
    return st;
}

namespace {

// Writes the image of row over the stored row at rid (its id kept). A
// column the update does not change keeps the long value the stored row
// names (both images hold the same value there).
int rewrite(DMLRowWriter *w, const dfv_Row &row, const a_row_id &rid) {
    std::vector<uint8_t> unchanged(row.ColumnCount(), 0);
    for (unsigned i = 0; i < row.ColumnCount(); i++) unchanged[i] = dml_column_changed(w, i) ? 0 : 1;
    DmlValuesImage image(w->table, &row, &unchanged);
    return row_update(w->table, &image, rid);
}

// The stored row gets its old image back after a failed update (no row
// version of its own: the failed image was never seen as committed).
void put_old_image_back(DMLRowWriter *w, const a_row_id &rid) {
    Connection *c = w->connection;
    const bool suppressed = c ? c->suppress_row_versions : false;
    if (c) c->suppress_row_versions = true;
    rewrite(w, *w->old_row, rid);
    if (c) c->suppress_row_versions = suppressed;
}

void log_update(DMLRowWriter *w, const a_row_id &rid) {
    std::vector<UndoImageEntry> entries;
    const unsigned n = w->new_values->ColumnCount();
    for (unsigned i = 0; i < n; i++) {
        if (!dml_column_changed(w, i)) continue;
        entries.push_back(UndoImageEntry{uint16_t(i), false, w->old_row->ValuePtr(i)});
    }
    undo_of(w)->LogUpdate(w->table->table_id, temporary(w->table), rid.page_index, rid.slot, entries,
                          (w->table->flags_e & TAB_E_ENCRYPTED) != 0);
    tell_modification_time(w, rid);
}

}  // namespace

int dml_update_row_physical(DMLRowWriter *w, const a_row_id &rid, bool redo, bool undo) {
    bool reread = false;
    const int locked = lock_row_for_change(w, rid, &reread);
    if (locked != DML_ST_OK) return locked;
    WriteStep write_step;
    StepRowLock step(w);
    if (reread) {
        // Against the row as it stands now; the columns found changed
        // before stay changed (a trigger may have asked for them).
        dml_compute_changed_columns(w, true);
        if (!dml_any_column_changed(w)) return DML_ST_OK;
    }
    const int table_locked = lock_table_for_step(w);
    if (table_locked != DML_ST_OK) return table_locked;
    an_index_ref *failed = nullptr;
    int st = dml_delete_index_keys(w, rid, true, &failed, true, nullptr);
    if (st != DML_ST_OK) return st;
    st = rewrite(w, *dml_merged_row(w), rid);
    if (st != DML_ST_OK || err_pending()) {
        raise_status(w, st != DML_ST_OK ? st : err_current_index());
        SavedError keep;
        put_old_image_back(w, rid);
        dml_undo_index_deletes(w, rid, nullptr, true);
        return st != DML_ST_OK ? st : DML_ST_FAILED;
    }
    st = dml_insert_index_keys(w, rid, &failed, true);
    if (st != DML_ST_OK) {
        {
            SavedError keep;
            put_old_image_back(w, rid);
            dml_undo_index_deletes(w, rid, nullptr, true);
        }
        // A collision with a row the statement may still change: held for
        // the statement's end.
        if (w->state & DML_STATE_DEFER_CONFLICTS) return dml_defer_conflict(w, st, rid, failed);
        return st;
    }
    if (dml_logging_on(w)) {
        if (!redo && undo) dml_redo_count_unlogged(w);
        if (redo && !dml_redo_update(w)) {
            {
                SavedError keep;
                dml_undo_index_inserts(w, rid, nullptr, true);
                put_old_image_back(w, rid);
                dml_undo_index_deletes(w, rid, nullptr, true);
            }
            raise_status(w, DML_ST_FAILED);
            return DML_ST_FAILED;
        }
        if (undo && undo_of(w)) log_update(w, rid);
    }
    return DML_ST_OK;
}

// ---- row operations ----

namespace {

bool firing(const DMLRowWriter *w, bool triggers) { return triggers && w->trig.opened && w->trig.flags != 0; }

bool has(const DMLRowWriter *w, uint8_t flag) { return (w->trig.flags & flag) != 0; }

// After a before-row trigger the stored row must still be the one read.
bool still_as_read(DMLRowWriter *w, const a_row_id &rid, bool changes_matter) {
    const int changed = dml_row_changed_since_read(w, rid);
    if (changed < 0 || (changed > 0 && changes_matter)) {
        raise_status(w, DML_ST_ROW_CHANGED);
        return false;
    }
    return true;
}

// The instead-of statement list takes the row into its transition table
// and nothing else happens (true).
bool captured_instead(DMLRowWriter *w) {
    if (!has(w, DML_TRIG_INSTEAD_STATEMENT)) return false;
    dml_capture_transition_rows(w);
    return true;
}

// The after-row list of the event, then the row captured for the statement
// lists: false when a trigger failed.
bool after_row(DMLRowWriter *w, unsigned event, bool fire_list = true) {
    if (fire_list && has(w, DML_TRIG_AFTER_ROW) && !dml_fire_triggers(w, event + DML_TIMING_AFTER_ROW, nullptr))
        return false;
    if (has(w, DML_TRIG_STATEMENT_LEVEL)) dml_capture_transition_rows(w);
    return true;
}

// NOT NULL and the lengths of the given values.
bool values_fit(DMLRowWriter *w) {
    if (!dml_check_not_null(w) || err_pending()) return false;
    return dml_check_value_lengths(w) != 0;
}

}  // namespace

int dml_check_value_lengths(DMLRowWriter *w) {
    const std::vector<a_column_def *> cols = dml_table_columns(w->table);
    for (size_t i = 0; i < cols.size(); i++) {
        const unsigned c = unsigned(i);
        if (!w->new_values->IsDefined(c) || w->new_values->IsNull(c)) continue;
        const a_typed_domain &d = cols[i]->domain;
        const int cls = val_class_of_domain(int(d.code));
        const bool string_class = (cls >= 12 && cls <= 15) || cls == 21;
        if (!string_class || d.length == 0) continue;
        a_value *v = w->new_values->ValuePtr(c);
        if (val_class_of_domain(v->domain) != cls) continue;
        if (val_string_length(*v) > d.length) {
            err_raise(DML_ST_TOO_LONG, cols[i]->name());
            return 0;
        }
    }
    return 1;
}

int dml_insert_row(DMLRowWriter *w, a_row_id *rid, bool redo, bool undo, bool triggers, bool snapshot,
                   int64_t *identity) {
    if (refused_by_stop(w)) return 0;
    w->row_redo = redo;
    w->row_undo = undo;
    if (!dml_snapshot_precheck(w, snapshot, redo || undo)) return 0;
    // Next to the row of the neighbouring key of the clustered index.
    a_row_id near{0, 0, ROW_NO_SLOT};
    const bool hinted = dml_clustered_hint(w, &near);
    const bool fire = firing(w, triggers);
    bool written = false;
    if (fire) {
        if (captured_instead(w)) return 1;
        if (has(w, DML_TRIG_BEFORE_ROW) && !dml_fire_triggers(w, DML_EVENT_INSERT + DML_TIMING_BEFORE_ROW, nullptr))
            return 0;
        if (has(w, DML_TRIG_INSTEAD_ROW)) {
            if (!dml_fire_triggers(w, DML_EVENT_INSERT + DML_TIMING_INSTEAD_ROW, nullptr)) return 0;
            written = true;
        }
    }
    if (!written) {
        // The maximum rises even when a later check refuses the row.
        dml_update_autoincrement(w, identity);
        if (!dml_mark_insert_columns(w) || !values_fit(w)) return 0;
        if (dml_write_inserted_row(w, rid, redo, undo, hinted ? &near : nullptr) != DML_ST_OK) return 0;
    }
    return !fire || after_row(w, DML_EVENT_INSERT) ? 1 : 0;
}

int dml_delete_row(DMLRowWriter *w, const a_row_id &rid, bool redo, bool undo, bool triggers, bool snapshot) {
    if (refused_by_stop(w)) return 0;
    w->row_redo = redo;
    w->row_undo = undo;
    if (!dml_snapshot_precheck(w, snapshot, redo || undo)) return 0;
    const bool fire = firing(w, triggers);
    bool done = false;
    if (fire) {
        if (captured_instead(w)) return 1;
        if (has(w, DML_TRIG_BEFORE_ROW)) {
            if (!dml_fire_triggers(w, DML_EVENT_DELETE + DML_TIMING_BEFORE_ROW, nullptr)) return 0;
            if (!still_as_read(w, rid, true)) return 0;
        }
        if (has(w, DML_TRIG_INSTEAD_ROW)) {
            if (!dml_fire_triggers(w, DML_EVENT_DELETE + DML_TIMING_INSTEAD_ROW, nullptr)) return 0;
            done = true;
        }
    }
    bool second = false;
    if (!done) {
        int st = dml_delete_row_physical(w, rid, redo, undo);
        // A parent key still referenced: inside a statement, once more in
        // referential-action mode (the statement may yet remove the
        // children; its end checks that none is left).
        if (st == DML_ST_REFERENCED && !dml_ri_mode_active(w) && w->trig.opened && w->connection) {
            req_push_error();
            err_clear();
            const int was = dml_ri_mode_on(w, true);
            st = dml_delete_row_physical(w, rid, redo, undo);
            if (st == DML_ST_OK) {
                if (!(w->state & DML_STATE_RI_OWNER)) {
                    w->state = uint8_t((w->state & ~DML_STATE_RI_WAS_ON) | (was ? DML_STATE_RI_WAS_ON : 0));
                    w->state |= DML_STATE_RI_OWNER;
                }
            } else {
                dml_ri_mode_restore(w, was, true);
            }
            second = true;
        }
        if (st == DML_ST_OK) dml_note_released_parent(w);
        if (st == DML_ST_OK && fire) after_row(w, DML_EVENT_DELETE);
        if (second) {
            if (!err_pending()) {
                req_pop_error();
                err_clear();
            } else {
                err_clear();
                req_pop_error();  // the first refusal is the one reported
            }
        }
        return st == DML_ST_OK && !err_pending() ? 1 : 0;
    }
    return !fire || after_row(w, DML_EVENT_DELETE) ? 1 : 0;
}

int dml_update_row(DMLRowWriter *w, const a_row_id &rid, bool redo, bool undo, bool triggers, bool snapshot) {
    if (refused_by_stop(w)) return 0;
    w->row_redo = redo;
    w->row_undo = undo;
    w->moved = false;
    dml_compute_changed_columns(w, false);
    if (!dml_check_article_key(w)) return 0;
    if (!dml_snapshot_precheck(w, snapshot, redo || undo)) return 0;
    const bool fire = firing(w, triggers);
    bool done = false;
    if (fire && captured_instead(w)) return 1;
    // An existing row other than the one expected: warned, and with the
    // connection's setting every column counts (and is logged) as changed.
    const uint8_t mode_before = w->mode;
    dml_check_expected_row(w);
    struct ModeBack {
        DMLRowWriter *w;
        uint8_t mode;
        ~ModeBack() { w->mode = mode; }
    } mode_back{w, mode_before};
    if (w->mode & DML_MODE_ALL_CHANGED) w->state |= DML_STATE_CHANGED;
    if (fire) {
        if (has(w, DML_TRIG_BEFORE_ROW)) {
            bool conflict = false;
            if (!dml_fire_triggers(w, DML_EVENT_UPDATE + DML_TIMING_BEFORE_ROW, &conflict)) return 0;
            if (!still_as_read(w, rid, false)) return 0;
            dml_compute_changed_columns(w, conflict);
        }
        if (has(w, DML_TRIG_INSTEAD_ROW)) {
            if (!dml_fire_triggers(w, DML_EVENT_UPDATE + DML_TIMING_INSTEAD_ROW, nullptr)) return 0;
            done = true;
        }
    }
    if (!done) {
        if (!dml_any_column_changed(w)) return 1;
        if (!values_fit(w)) return 0;
        if (dml_update_row_physical(w, rid, redo, undo) != DML_ST_OK) return 0;
        if (!w->moved) dml_note_released_parent(w);
    }
    // An update that changed nothing fires no after-row trigger.
    if (fire && !w->moved && !after_row(w, DML_EVENT_UPDATE, dml_any_column_changed(w))) return 0;
    return 1;
}

int dml_delete_row_ri(DMLRowWriter *w, const a_row_id &rid, bool redo, bool undo, bool triggers) {
    dml_ri_mode_begin(w, DML_EVENT_DELETE + DML_TIMING_AFTER_ROW);
    return dml_delete_row(w, rid, redo, undo, triggers);
}

int dml_update_row_ri(DMLRowWriter *w, const a_row_id &rid, bool redo, bool undo, bool triggers) {
    dml_ri_mode_begin(w, DML_EVENT_UPDATE + DML_TIMING_AFTER_ROW);
    if (!dml_complete_row(w)) return 0;
    return dml_update_row(w, rid, redo, undo, triggers);
}

int dml_row_changed_since_read(DMLRowWriter *w, const a_row_id &rid) {
    if (w->old_row == nullptr) return 0;
    const unsigned n = w->old_row->ColumnCount();
    if (w->compare_row == nullptr) w->compare_row = dml_typed_null_row(w->table, w->heap);
    dml_undefine_all(w->compare_row);
    for (unsigned i = 0; i < n && i < w->compare_row->ColumnCount(); i++)
        if (w->old_row->IsDefined(i)) w->compare_row->SetValue(i, *w->old_row->ValuePtr(i));
    if (!dml_load_row(w, rid, false)) return -1;
    for (unsigned i = 0; i < n && i < w->compare_row->ColumnCount(); i++) {
        const a_value &a = *w->compare_row->ValuePtr(i);
        const a_value &b = *w->old_row->ValuePtr(i);
        if (a.defined != b.defined || a.null != b.null) return 1;
        if (a.defined && !a.null && val_identical(a, b) != VAL_EQUAL) return 1;
    }
    return 0;
}

namespace {

// The existing row of rid is loaded (an update or delete of a row that is
// not there fails with 716 raised).
bool ensure_loaded(DMLRowWriter *w, const a_row_id &rid) {
    if (w->old_row_reader == nullptr) return true;
    if (w->loaded.slot == rid.slot && row_page_id(w->loaded) == row_page_id(rid)) return true;
    if (dml_load_row(w, rid, false)) return true;
    raise_status(w, DML_ST_NOT_FOUND);
    return false;
}

}  // namespace

int dml_insert(DMLRowWriter *w, a_row_id *rid, int redo, int undo, int triggers, int snapshot, void *cursor,
               void *identity) {
    (void)cursor;
    if (!w->prepared) dml_writer_prepare(w, 1);
    if (!dml_complete_row(w)) return 0;
    // An insert has no existing row: the merged row shows the new values.
    if (w->old_row) dml_undefine_all(w->old_row);
    w->loaded = a_row_id{0, 0, ROW_NO_SLOT};
    stats_before_row(w, DML_STATS_INSERT);
    const int ok = dml_insert_row(w, rid, redo != 0, undo != 0, triggers != 0, snapshot != 0,
                                  static_cast<int64_t *>(identity));
    if (ok) stats_row(w, DML_STATS_INSERT);
    return ok;
}

int dml_update(DMLRowWriter *w, const a_row_id &rid, int redo, int undo, int triggers, int snapshot, void *cursor) {
    (void)cursor;
    if (!w->prepared) dml_writer_prepare(w, 1);
    if (!ensure_loaded(w, rid)) return 0;
    if (!dml_complete_row(w)) return 0;
    stats_before_row(w, DML_STATS_UPDATE);
    const int ok = dml_update_row(w, rid, redo != 0, undo != 0, triggers != 0, snapshot != 0);
    if (ok) stats_row(w, DML_STATS_UPDATE);
    w->loaded = a_row_id{0, 0, ROW_NO_SLOT};  // the stored row changed
    return ok;
}

int dml_delete(DMLRowWriter *w, const a_row_id &rid, int redo, int undo, int triggers, int snapshot, void *cursor) {
    (void)cursor;
    if (!w->prepared) dml_writer_prepare(w, 1);
    if (!ensure_loaded(w, rid)) return 0;
    stats_before_row(w, DML_STATS_DELETE);
    const int ok = dml_delete_row(w, rid, redo != 0, undo != 0, triggers != 0, snapshot != 0);
    if (ok) stats_row(w, DML_STATS_DELETE);
    w->loaded = a_row_id{0, 0, ROW_NO_SLOT};
    return ok;
}

// ---- the rollback's row changes ----

int dml_delete_row_for_rollback(DMLRowWriter *w, const a_row_id &rid) {
    dml_undefine_all(w->new_values);
    w->mode |= DML_MODE_ALL_CHANGED;
    w->undoing_index = true;
    an_index_ref *failed = nullptr;
    int st = dml_delete_index_keys(w, rid, true, &failed, false, nullptr);
    w->undoing_index = false;
    w->mode &= uint8_t(~DML_MODE_ALL_CHANGED);
    if (st != DML_ST_OK) return st;
    st = row_mark_deleted(rid, w->table, w->connection);
    return st;
}

int dml_insert_keys_for_rollback(DMLRowWriter *w, const a_row_id &rid) {
    dml_undefine_all(w->new_values);
    w->mode |= DML_MODE_ALL_CHANGED;
    w->undoing_index = true;
    an_index_ref *failed = nullptr;
    int st = dml_insert_index_keys(w, rid, &failed, false);
    w->undoing_index = false;
    w->mode &= uint8_t(~DML_MODE_ALL_CHANGED);
    if (st != DML_ST_OK) return st;
    return row_undelete(rid, w->table, w->connection);
}

int dml_update_for_rollback(DMLRowWriter *w, const a_row_id &rid) {
    dml_compute_changed_columns(w, false);
    if (!dml_any_column_changed(w)) return DML_ST_OK;
    w->undoing_index = true;
    an_index_ref *failed = nullptr;
    int st = dml_delete_index_keys(w, rid, true, &failed, true, nullptr);
    if (st == DML_ST_OK) st = rewrite(w, *dml_merged_row(w), rid);
    if (st == DML_ST_OK) st = dml_insert_index_keys(w, rid, &failed, true);
    w->undoing_index = false;
    return st;
}

DMLRowWriter *dml_rollback_writer(TableDef *table, Connection *connection, uintptr_t *heap) {
    heap_create(heap, HEAP_KIND_PLAIN);
    DMLRowWriter *w =
        dml_writer_create(reinterpret_cast<const void *>(*heap), table, connection, nullptr, nullptr);
    dml_writer_prepare(w, 1);
    return w;
}

void dml_rollback_writer_free(DMLRowWriter *w, uintptr_t *heap) {
    dml_writer_free(w);
    heap_destroy(heap);
}
