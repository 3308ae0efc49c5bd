// Deferred UPDATE conflicts of the DML row writer (see dml_writer.h).
//
// An UPDATE statement that changes a unique key row by row may collide
// with a row it has not reached yet (UPDATE t SET k = k + 1). Such a row is
// not refused at once: its new image (and, when triggers watch the table,
// its old values) goes to the writer's holding table, the stored row is
// deleted, and when the statement's rows are done the held rows are
// inserted again. A collision that remains then fails the statement with
// the error of the first deferred row. The held rows are kept by the
// writer for the statement; the delete and the reinsertion are logged like
// the statement's other changes, so a failed statement rolls back whole.
#include <new>

#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_triggers.h"
#include "engine/exec/dml_writer.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"

struct DmlHolding {
    struct Held {
        dfv_RowValues *row = nullptr;  // the new image, every column
        dfv_RowValues *old = nullptr;  // the old values of the given columns (triggers)
    };
    std::vector<Held> rows;
    // The error of the first deferred row.
    a_request_error_state first_error;
    bool redo = false, undo = false;
    bool with_old_values = false;
};

namespace {

dfv_RowValues *copy_of(DMLRowWriter *w, const dfv_Row &row, const dfv_Row *only_given) {
    dfv_RowValues *c = dml_typed_null_row(w->table, w->heap);
    dml_undefine_all(c);
    const unsigned n = row.ColumnCount() < c->ColumnCount() ? row.ColumnCount() : c->ColumnCount();
    for (unsigned i = 0; i < n; i++) {
        if (only_given && !(i < only_given->ColumnCount() && only_given->IsDefined(i))) continue;
        if (row.IsDefined(i)) c->SetValue(i, *row.ValuePtr(i));
    }
    return c;
}

bool deferrable(DMLRowWriter *w, int status) {
    switch (status) {
        case DML_ST_DUPLICATE_PRIMARY:
        case DML_ST_DUPLICATE:
        case DML_ST_CHECK_RANGE:
        case DML_ST_UNIQUE_58: break;
        case DML_ST_REFERENCED:
            if (dml_ri_mode_active(w)) return false;
            break;
        default: return false;
    }
    return !dml_trigger_list_has_action(w, DML_EVENT_UPDATE + DML_TIMING_BEFORE_ROW) &&
           !dml_trigger_list_has_action(w, DML_EVENT_UPDATE + DML_TIMING_AFTER_ROW);
}

bool watched_by_triggers(const DMLRowWriter *w) {
    return (w->trig.flags & (DML_TRIG_AFTER_ROW | DML_TRIG_INSTEAD_ROW | DML_TRIG_STATEMENT_LEVEL)) != 0;
}

}  // namespace

int dml_defer_conflict(DMLRowWriter *w, int status, const a_row_id &rid, an_index_ref *failed) {
    (void)failed;  // the error raised by the failing step names it
    // Only a statement's rows that can roll back are held: a row deleted
    // here that could not come back would be lost.
    if (!(w->state & DML_STATE_DEFER_CONFLICTS) || !w->trig.opened || !w->row_undo || w->old_row == nullptr ||
        w->connection == nullptr || w->connection->undo_log == nullptr)
        return status;
    if (!deferrable(w, status)) return status;
    if (w->holding == nullptr) {
        if (!err_pending()) err_raise(status);
        void *piece = ::operator new(sizeof(DmlHolding), std::nothrow);
        if (piece == nullptr) {
            err_clear();
            err_raise(DML_ST_NO_HOLDING_TABLE);
            return DML_ST_NO_HOLDING_TABLE;
        }
        w->holding = ::new (piece) DmlHolding();
        req_save_error(&w->holding->first_error);
        w->holding->redo = w->row_redo;
        w->holding->undo = w->row_undo;
        w->holding->with_old_values = watched_by_triggers(w);
    }
    err_clear();
    DmlHolding::Held held;
    held.row = copy_of(w, *dml_merged_row(w), nullptr);
    if (w->holding->with_old_values) held.old = copy_of(w, *w->old_row, w->new_values);
    if (status == DML_ST_REFERENCED && !(w->state & DML_STATE_RI_OWNER)) {
        if (dml_ri_mode_on(w, true))
            w->state |= DML_STATE_RI_WAS_ON;
        else
            w->state &= uint8_t(~DML_STATE_RI_WAS_ON);
        w->state |= DML_STATE_RI_OWNER;
    }
    // The stored row goes (its old image was put back by the failed step).
    if (!dml_delete_row(w, rid, w->row_redo, w->row_undo, false)) {
        delete held.row;
        delete held.old;
        return err_pending() ? err_current_index() : DML_ST_FAILED;
    }
    w->holding->rows.push_back(held);
    w->moved = true;
    return DML_ST_OK;
}

int dml_reinsert_deferred_rows(DMLRowWriter *w) {
    DmlHolding *h = w->holding;
    if (h == nullptr) return 0;
    const bool instead_statement = (w->trig.flags & DML_TRIG_INSTEAD_STATEMENT) != 0;
    const bool instead_row = (w->trig.flags & DML_TRIG_INSTEAD_ROW) != 0;
    for (DmlHolding::Held &held : h->rows) {
        if (err_pending()) break;
        dml_reset_rows(w);
        if (w->old_row) dml_undefine_all(w->old_row);
        const unsigned n = held.row->ColumnCount();
        if (!instead_row && !instead_statement) {
            for (unsigned i = 0; i < n; i++)
                if (held.row->IsDefined(i)) w->new_values->SetValue(i, *held.row->ValuePtr(i));
            a_row_id rid{0, 0, ROW_NO_SLOT};
            if (!dml_insert_row(w, &rid, h->redo, h->undo, false)) break;
        }
        if (!h->with_old_values) continue;
        // The row as the update's triggers see it: the new values over the
        // old row.
        if (w->old_row) {
            for (unsigned i = 0; i < n; i++) {
                const dfv_Row &from = held.old->IsDefined(i) ? *held.old : *held.row;
                if (from.IsDefined(i)) w->old_row->SetValue(i, *from.ValuePtr(i));
            }
        }
        for (unsigned i = 0; i < n; i++)
            if (held.row->IsDefined(i)) w->new_values->SetValue(i, *held.row->ValuePtr(i));
        dml_compute_changed_columns(w, false);
        if (err_pending() || instead_statement) {
            dml_capture_transition_rows(w);
            continue;
        }
        if (instead_row && !dml_fire_triggers(w, DML_EVENT_UPDATE + DML_TIMING_INSTEAD_ROW, nullptr)) break;
        if ((w->trig.flags & DML_TRIG_AFTER_ROW) &&
            !dml_fire_triggers(w, DML_EVENT_UPDATE + DML_TIMING_AFTER_ROW, nullptr))
            break;
        dml_capture_transition_rows(w);
    }
    return 1;
}

int dml_pop_deferred_error(DMLRowWriter *w) {
    if (w->holding == nullptr) return err_pending() ? 0 : 1;
    if (err_pending()) {
        req_restore_error(&w->holding->first_error);
    }
    dml_drop_holding_table(w);
    return err_pending() ? 0 : 1;
}

void dml_drop_holding_table(DMLRowWriter *w) {
    DmlHolding *h = w->holding;
    if (h == nullptr) return;
    for (DmlHolding::Held &held : h->rows) {
        delete held.row;
        delete held.old;
    }
    h->~DmlHolding();
    ::operator delete(h);
    w->holding = nullptr;
}

int dml_statement_finish(DMLRowWriter *w) {
    if (w->holding) {
        dml_reinsert_deferred_rows(w);
        dml_pop_deferred_error(w);
    }
    if (!err_pending() && w->trig.opened) {
        const unsigned e = w->trig.event;
        dml_fire_triggers(w, e + DML_TIMING_INSTEAD_STATEMENT, nullptr);
        if (!err_pending()) dml_fire_triggers(w, e + DML_TIMING_AFTER_STATEMENT, nullptr);
    }
    dml_ri_mode_end(w);
    dml_drop_transition_tables(w);
    w->trig = DmlTriggerContext();
    return err_pending() ? 0 : 1;
}
