// Trigger firing and referential actions of the DML row writer (see
// dml_triggers.h).
#include "engine/exec/dml_triggers.h"

#include <atomic>

#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/table_def.h"
#include "engine/exec/dml_redo.h"
#include "engine/exec/dml_row_image.h"
#include "engine/exec/dml_writer.h"
#include "engine/log/trigger_descriptors.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/table/blink.h"
#include "engine/table/blink_scan.h"
#include "engine/table/index_key.h"
#include "engine/table/row_scan.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "utils/messages/err_assertion.h"

namespace {

// While this is null, take yields empty lists and firing_allowed says no, so neither triggers nor
// the referential actions held in the same lists run.
std::atomic<DmlTriggerServices *> g_services{nullptr};

// How deep referential actions and triggers may nest on one thread before
// a change is refused for want of room (552).
constexpr int kMaxNesting = 64;
// Triggers and referential actions share this count, so a chain mixing both is limited as a whole.
// The test comes before the increment: 64 levels can be active and the next is refused.
thread_local int t_nesting = 0;

// Tying the count to a scope lowers it again on each way out, including an early break or return.
struct Nesting {
    Nesting() { ++t_nesting; }
    ~Nesting() { --t_nesting; }
};

const char *name_or(const char *n) { return n ? n : ""; }

// The suppression names one table only: while it is in force, writers of other tables on the same
// connection still fire.
bool firing_allowed(const DMLRowWriter *w) {
    const Connection *c = w->connection;
    if (c == nullptr || g_services.load() == nullptr) return false;
    if (!(c->trigger_flags & 0x40)) return false;
    return c->trigger_suppressed_table != w->table;
}

// Each list taken must go back through give_back, and its descriptors must not be used afterwards.
// Without services the list is left empty.
void take(DMLRowWriter *w, unsigned list, std::vector<const TriggerDescriptor *> *out) {
    out->clear();
    if (DmlTriggerServices *s = g_services.load()) s->TakeList(w->table, list, out);
}

void give_back(std::vector<const TriggerDescriptor *> &v) {
    if (DmlTriggerServices *s = g_services.load())
        if (!v.empty()) s->ReleaseList(v);
    v.clear();
}

// The range test relies on the action codes lying together from DML_RI_CASCADE to DML_RI_RESTRICT.
// A foreign table id of all ones marks a descriptor that is not treated as a referential action.
bool referential(const TriggerDescriptor &t) {
    return t.referential_action >= DML_RI_CASCADE && t.referential_action <= DML_RI_RESTRICT &&
           t.foreign_table_id != 0xFFFFFFFFu;
}

DmlTransitionTable *new_transition_table() { return new DmlTransitionTable(); }

// The pointer is taken by reference and nulled, so dropping the same table again does nothing.
void free_transition_table(DmlTransitionTable *&t) {
    if (t == nullptr) return;
    for (dfv_RowValues *r : t->rows) delete r;
    delete t;
    t = nullptr;
}

// A copy of the row's values (undefined columns stay undefined).
dfv_RowValues *copy_row(DMLRowWriter *w, const dfv_Row &row) {
    // The new row starts with typed NULLs marked undefined, and only defined source columns are
    // copied over. The smaller column count bounds the loop, and the caller deletes the copy.
    dfv_RowValues *c = dml_typed_null_row(w->table, w->heap);
    dml_undefine_all(c);
    const unsigned n = row.ColumnCount() < c->ColumnCount() ? row.ColumnCount() : c->ColumnCount();
    for (unsigned i = 0; i < n; i++)
        if (row.IsDefined(i)) c->SetValue(i, *row.ValuePtr(i));
    return c;
}

// A list number is an event code plus a timing from 0 to 4, and the event codes are multiples of
// 5. List 7 is thus event 5 with timing 2. An unknown event gives 0, which leaves the connection's
// action unchanged.
uint8_t action_code(unsigned event) {
    switch (event) {
        case DML_EVENT_INSERT: return DML_ACTION_INSERT;
        case DML_EVENT_UPDATE: return DML_ACTION_UPDATE;
        case DML_EVENT_DELETE: return DML_ACTION_DELETE;
        default: return 0;
    }
}

// One step is enough at any depth: a child writer is given its parent's owner, so ri_owner names
// the outermost writer.
DMLRowWriter *owner_of(DMLRowWriter *w) { return w->ri_owner ? w->ri_owner : w; }

}  // namespace

// The previous services are returned, so a caller can put them back later; passing null stops all
// firing.
DmlTriggerServices *dml_set_trigger_services(DmlTriggerServices *services) { return g_services.exchange(services); }

// ---- the context ----

void dml_trigger_context_reset(DmlTriggerContext *c, TableDef *table, unsigned event) {
    c->table = table;
    // The pointers are overwritten without freeing, so transition tables must be dropped
    // beforehand, as dml_trigger_init_empty does.
    c->old_rows = c->new_rows = nullptr;
    c->flags = 0;
    c->event = event;
    c->opened = true;
}

// The context ends up opened but without flags: dml_fire_triggers accepts it, and statement
// timings return at once.
int dml_trigger_init_empty(DMLRowWriter *w, unsigned event) {
    dml_drop_transition_tables(w);
    dml_trigger_context_reset(&w->trig, w->table, event);
    return 1;
}

// The five lists of the event are probed once and the non-empty ones noted in flags, which lets
// dml_trigger_list_nonempty answer per row without taking a list. When firing is not allowed, the
// context stays opened and empty.
int dml_trigger_init(DMLRowWriter *w, unsigned event) {
    dml_trigger_init_empty(w, event);
    if (!firing_allowed(w)) return 1;
    static const uint8_t flag_of[5] = {DML_TRIG_BEFORE_ROW, DML_TRIG_AFTER_ROW, DML_TRIG_INSTEAD_ROW,
                                       DML_TRIG_AFTER_STATEMENT, DML_TRIG_INSTEAD_STATEMENT};
    std::vector<const TriggerDescriptor *> list;
    bool both = false;
    for (unsigned timing = 0; timing < 5; timing++) {
        take(w, event + timing, &list);
        if (!list.empty()) {
            w->trig.flags |= flag_of[timing];
            w->trig.flags |= timing < 3 ? DML_TRIG_ROW_LEVEL : DML_TRIG_STATEMENT_LEVEL;
            // A statement trigger of insert or delete and another event
            // sees both transition tables.
            if (timing >= 3 && !both) {
                const uint32_t m = list.front()->event_mask;
                // m & (0u - m) isolates the lowest set bit. For a mask of 6 it gives 2, which
                // differs from 6, so several events are named; for 4 it gives 4, a single event.
                both = (m & (TRIGGER_EVENT_INSERT | TRIGGER_EVENT_DELETE)) && (m & (0u - m)) != m;
            }
        }
        give_back(list);
    }
    if (w->trig.flags & DML_TRIG_STATEMENT_LEVEL) {
        // An insert has no old rows and a delete no new ones. When both tables are wanted, the one
        // that does not fit the event exists but stays empty, because dml_capture_transition_rows
        // skips it.
        if (event != DML_EVENT_INSERT || both) w->trig.old_rows = new_transition_table();
        if (event != DML_EVENT_DELETE || both) w->trig.new_rows = new_transition_table();
    }
    // Clearing DML_MODE_ALL_CHANGED also keeps conflict triggers from applying until the mode is
    // set again.
    w->mode &= uint8_t(~(DML_MODE_ALL_CHANGED | DML_MODE_FULL_UPDATE));
    return 1;
}

// Ownership of the transition tables moves to saved_trig, and the fresh context holds none, so
// dropping tables meanwhile cannot free the saved ones. There is room for one saved context: save
// and restore must alternate.
void dml_save_trigger_context(DMLRowWriter *w) {
    w->saved_trig = w->trig;
    w->trig = DmlTriggerContext();
}

// The current tables are freed before their pointers are overwritten. Emptying saved_trig
// afterwards leaves each table with a single owner.
void dml_restore_trigger_context(DMLRowWriter *w) {
    dml_drop_transition_tables(w);
    w->trig = w->saved_trig;
    w->saved_trig = DmlTriggerContext();
}

void dml_drop_transition_tables(DMLRowWriter *w) {
    free_transition_table(w->trig.old_rows);
    free_transition_table(w->trig.new_rows);
}

// Rows are copied because the writer moves on to other rows before a statement trigger reads them.
// The new side comes from the merged row, so columns the update did not touch are included.
void dml_capture_transition_rows(DMLRowWriter *w) {
    if (w->trig.old_rows && w->trig.event != DML_EVENT_INSERT && w->old_row)
        w->trig.old_rows->rows.push_back(copy_row(w, *w->old_row));
    if (w->trig.new_rows && w->trig.event != DML_EVENT_DELETE)
        w->trig.new_rows->rows.push_back(copy_row(w, *dml_merged_row(w)));
}

bool dml_trigger_list_has_action(DMLRowWriter *w, unsigned list) {
    std::vector<const TriggerDescriptor *> v;
    take(w, list, &v);
    bool any = false;
    for (const TriggerDescriptor *t : v) any = any || referential(*t);
    give_back(v);
    return any;
}

// This answers from the flags set by dml_trigger_init. A context that was not opened, or a timing
// above 4, gives false.
bool dml_trigger_list_nonempty(const DMLRowWriter *w, unsigned timing) {
    static const uint8_t flag_of[5] = {DML_TRIG_BEFORE_ROW, DML_TRIG_AFTER_ROW, DML_TRIG_INSTEAD_ROW,
                                       DML_TRIG_AFTER_STATEMENT, DML_TRIG_INSTEAD_STATEMENT};
    return w->trig.opened && timing < 5 && (w->trig.flags & flag_of[timing]) != 0;
}

// ---- firing ----

namespace {

// A trigger without a column list applies to each row. One with a list needs at least one of its
// columns changed.
bool applies(DMLRowWriter *w, DmlTriggerServices *s, const TriggerDescriptor &t) {
    const uint8_t kind = s->Kind(t);
    if (kind == DML_TRIGGER_KIND_CONFLICT && !(w->mode & DML_MODE_ALL_CHANGED)) return false;
    const std::vector<unsigned> cols = s->Columns(t);
    if (cols.empty()) return true;
    // UPDATE OF: one of its columns changed.
    for (unsigned c : cols)
        if (dml_column_changed(w, c)) return true;
    return false;
}

void fill_row_frame(DMLRowWriter *w, DmlTriggerFrame &f, uint8_t kind) {
    f.old_row = w->old_row;
    f.new_values = w->new_values;
    f.new_row = dml_merged_row(w);
    const unsigned timing = f.list % 5;
    // A trigger may alter the new row only before it is written. A delete has no new row to alter,
    // and the other trigger kinds get it for reading.
    f.new_row_writable = timing == DML_TIMING_BEFORE_ROW && w->trig.event != DML_EVENT_DELETE &&
                         (kind == 0 || kind == DML_TRIGGER_KIND_CONFLICT);
}

}  // namespace

// The triggers run in list order until one leaves an error pending. The result is 0 whenever an
// error is pending at the end, including one raised before the call.
int dml_fire_triggers(DMLRowWriter *w, unsigned list, bool *conflict_fired) {
    if (conflict_fired) *conflict_fired = false;
    if (!w->trig.opened)
        err_assertion(1, DML_ERR_TRIGGERS_NOT_OPENED, "Trigger fire not initialized");
    const unsigned timing = list % 5;
    if (timing == DML_TIMING_AFTER_STATEMENT && !(w->trig.flags & DML_TRIG_AFTER_STATEMENT)) return 1;
    if (timing == DML_TIMING_INSTEAD_STATEMENT && !(w->trig.flags & DML_TRIG_INSTEAD_STATEMENT)) return 1;
    DmlTriggerServices *s = g_services.load();
    if (s == nullptr || !firing_allowed(w)) return err_pending() ? 0 : 1;
    std::vector<const TriggerDescriptor *> triggers;
    take(w, list, &triggers);
    Connection *c = w->connection;
    // The connection's trigger state is saved because a trigger's own statements can come back
    // into this function on the same connection; each level restores what it found.
    const uint8_t old_action = c->trigger_action;
    const bool was_inside = c->in_trigger;
    if (uint8_t a = action_code(list / 5 * 5)) c->trigger_action = a;
    c->in_trigger = true;
    for (const TriggerDescriptor *t : triggers) {
        if (err_pending()) break;
        if (referential(*t)) {
            // The loop is left with break, not return, so that the list is still given back and
            // the connection's state restored below.
            if (!dml_run_referential_action(w, *t, list)) break;
            continue;
        }
        if (!applies(w, s, *t)) continue;
        if (t_nesting >= kMaxNesting) {
            err_raise(DML_ST_NO_ROOM_FOR_TRIGGER);
            break;
        }
        // The level lasts for one pass of the loop, so triggers following each other in a list do
        // not add up.
        Nesting deeper;
        const uint8_t kind = s->Kind(*t);
        DmlTriggerFrame f;
        f.table = w->table;
        f.trigger = t;
        f.list = list;
        f.writer = w;
        if (timing <= DML_TIMING_INSTEAD_ROW) {
            fill_row_frame(w, f, kind);
        } else {
            f.old_rows = w->trig.old_rows;
            f.new_rows = w->trig.new_rows;
        }
        // The trigger's own table fires nothing while a trigger that asks
        // for it runs; the suppression in force before comes back after.
        const TableDef *suppressed = c->trigger_suppressed_table;
        // A trigger that does not ask for suppression gets null here, so one set by an outer
        // trigger does not reach into it. The outer setting returns once this trigger ends.
        c->trigger_suppressed_table = s->SuppressesOwnTable(*t) ? w->table : nullptr;
        const bool conflict = kind == DML_TRIGGER_KIND_CONFLICT;
        dml_redo_trigger_begin(w, conflict);
        const bool ok = s->RunTrigger(*t, f);
        // The end is recorded before the result is looked at, so each begin has its end even when
        // the trigger fails.
        dml_redo_trigger_end(w, conflict);
        c->trigger_suppressed_table = suppressed;
        // A trigger that fails without raising anything gets a general error; otherwise the
        // function would return 1 for it.
        if (!ok && !err_pending()) err_raise(DML_ST_FAILED);
        if (kind == DML_TRIGGER_KIND_CONFLICT && conflict_fired) *conflict_fired = true;
    }
    give_back(triggers);
    // Only the outermost level clears the mark. A nested call finds it already set and leaves it.
    if (!was_inside) c->in_trigger = false;
    c->trigger_action = old_action;
    return err_pending() ? 0 : 1;
}

// ---- the referential-action mode ----

bool dml_ri_mode_active(const DMLRowWriter *w) {
    // The mode lives on the connection, so the child writers of a referential action, which use
    // the same connection, see it too.
    return w->connection && (w->connection->referential_flags & DML_RI_MODE) != 0;
}

// The return value is the state before the call, meant to be handed to dml_ri_mode_restore.
// Without force, a writer that is not the owner changes nothing.
int dml_ri_mode_on(DMLRowWriter *w, bool force) {
    if (w->connection == nullptr) return 0;
    const int was = dml_ri_mode_active(w) ? 1 : 0;
    if (force || (w->state & DML_STATE_RI_OWNER)) w->connection->referential_flags |= DML_RI_MODE;
    return was;
}

void dml_ri_mode_restore(DMLRowWriter *w, int bit, bool force) {
    if (w->connection == nullptr || !(force || (w->state & DML_STATE_RI_OWNER))) return;
    if (bit)
        w->connection->referential_flags |= DML_RI_MODE;
    else
        w->connection->referential_flags &= uint8_t(~DML_RI_MODE);
}

// A writer becomes owner only if the mode is off and its list holds a referential action. A
// cascading delete claims it, and the child writer it creates finds the mode on and does not, so
// the final check is left to the outer writer.
void dml_ri_mode_claim(DMLRowWriter *w, unsigned list) {
    if (!dml_ri_mode_active(w) && dml_trigger_list_has_action(w, list))
        w->state |= DML_STATE_RI_OWNER;
    else if (!(w->state & DML_STATE_RI_OWNER) || !dml_ri_mode_active(w))
        w->state &= uint8_t(~DML_STATE_RI_OWNER);
}

void dml_ri_mode_begin(DMLRowWriter *w, unsigned list) {
    if (w->state & DML_STATE_RI_OWNER) return;  // turned on by an earlier row
    dml_ri_mode_claim(w, list);
    if (!(w->state & DML_STATE_RI_OWNER)) return;
    if (dml_ri_mode_on(w, false))
        w->state |= DML_STATE_RI_WAS_ON;
    else
        w->state &= uint8_t(~DML_STATE_RI_WAS_ON);
}

// The mode goes off first and the check follows, at a point where the rows and their actions are
// done. A writer that is not the owner leaves everything to the one that is.
int dml_ri_mode_end(DMLRowWriter *w) {
    if (!(w->state & DML_STATE_RI_OWNER)) return err_pending() ? 0 : 1;
    if (dml_ri_mode_active(w) && !(w->state & DML_STATE_RI_WAS_ON)) {
        w->connection->referential_flags &= uint8_t(~DML_RI_MODE);
        dml_check_pending_references(w);
    }
    w->state &= uint8_t(~(DML_STATE_RI_OWNER | DML_STATE_RI_WAS_ON));
    // The copies are freed whether or not the check raised an error.
    for (dfv_RowValues *r : w->released_parents) delete r;
    w->released_parents.clear();
    return err_pending() ? 0 : 1;
}

// A parent row is noted only while the mode is on and only if one of its table's indexes can be
// referenced. The copy goes to the outermost writer, whose dml_ri_mode_end checks it.
void dml_note_released_parent(DMLRowWriter *w) {
    if (!dml_ri_mode_active(w) || w->old_row == nullptr) return;
    bool referenced = false;
    for (an_index_ref *ref = w->table->indexes; ref; ref = ref->next)
        referenced = referenced || (ref->flags & INDEX_REF_REFERENCEABLE);
    if (!referenced) return;
    DMLRowWriter *o = owner_of(w);
    dfv_RowValues *copy = copy_row(w, *w->old_row);
    o->released_parents.push_back(copy);
    o->released_tables.push_back(w->table);
}

namespace {

// Virtual indexes and those not held in a BLink give null, and callers pass over them.
BLink *tree(an_index_ref *ref) {
    return ref && !ref->is_virtual() ? dynamic_cast<BLink *>(ref->physical) : nullptr;
}

// The key columns of the row for the index, as a key of target (false when
// one is NULL).
bool columns_key(an_index_ref *ref, const dfv_Row &row, an_index_ref *target, an_index_key *out) {
    an_index_key key;
    key.init(ref);
    const a_row_id none{0, 0, 0};
    key.build_from_row(row, false, &none);
    // A key with a NULL column takes part in no reference, so there is nothing to look up; out is
    // left untouched.
    if (key.flags & KEY_FLAG_HAS_NULL) return false;
    blink_columns_key(key, *out);
    out->ref = target;
    return true;
}

}  // namespace

// For each released key the parent index is searched first and the child indexes only if the key
// is gone. Under DML_RI_DEFER_CHECK nothing is examined.
int dml_check_pending_references(DMLRowWriter *w) {
    Connection *c = w->connection;
    if (c == nullptr || (c->referential_flags & DML_RI_DEFER_CHECK) || err_pending()) return err_pending() ? 0 : 1;
    for (size_t i = 0; i < w->released_parents.size() && !err_pending(); i++) {
        TableDef *t = w->released_tables[i];
        const dfv_Row &row = *w->released_parents[i];
        for (an_index_ref *ref = t->indexes; ref && !err_pending(); ref = ref->next) {
            BLink *parent = tree(ref);
            if (parent == nullptr || !(ref->flags & INDEX_REF_REFERENCEABLE)) continue;
            an_index_key pkey;
            if (!columns_key(ref, row, ref, &pkey)) continue;
            // Example: one statement changes key 1 to 2 and key 2 to 1. Both old keys were
            // released, yet both are found again here, so children of either raise no error.
            if (parent->CountEqual(pkey, 1) > 0) continue;  // the key is back
            for (an_index *fk : parent->referencing) {
                BLink *child = fk && fk->ref ? tree(fk->ref) : nullptr;
                if (child == nullptr || (fk->fkey_flags & FKEY_AT_COMMIT)) continue;
                an_index_key ckey;
                // The result needs no test: the same row and index gave a key without NULLs just
                // above. Only the target differs, so the key can be searched in the child's tree.
                columns_key(ref, row, fk->ref, &ckey);
                if (child->CountEqual(ckey, 1) == 0) continue;
                err_raise3(DML_ST_REFERENCED, name_or(t->NameText()), name_or(cat_index_def_name(fk)),
                           name_or(fk->table ? fk->table->NameText() : nullptr));
                // This leaves only the innermost loop; the pending error then ends the two outer
                // ones.
                break;
            }
        }
    }
    return err_pending() ? 0 : 1;
}

// ---- referential actions ----

namespace {

// The foreign key the system trigger acts for, among those referencing the
// writer's table.
an_index *find_foreign_key(DMLRowWriter *w, const TriggerDescriptor &t, an_index_ref **parent_ref) {
    // Both the child table's id and the foreign key's index number must match, since one table can
    // hold several foreign keys to the same parent.
    for (an_index_ref *ref = w->table->indexes; ref; ref = ref->next) {
        BLink *b = tree(ref);
        if (b == nullptr) continue;
        for (an_index *fk : b->referencing) {
            if (fk == nullptr || fk->table == nullptr || fk->table->table_id != t.foreign_table_id) continue;
            if (uint32_t(fk->index_number) != t.foreign_index_id) continue;
            *parent_ref = ref;
            return fk;
        }
    }
    return nullptr;
}

// The parent key's columns of the row, in key order (false: a NULL).
bool parent_values(const an_index_ref *ref, const dfv_Row &row, std::vector<const a_value *> *out) {
    // The pointers refer into the row, so they hold only while it is unchanged. When a later
    // column is NULL, out already contains the earlier ones and the caller must not use it.
    const an_index *def = ref->first;
    if (def == nullptr) return false;
    for (const an_index_column &ic : def->columns) {
        if (ic.column == nullptr) return false;
        const unsigned n = ic.column->column_number();
        if (n >= row.ColumnCount() || !row.IsDefined(n) || row.IsNull(n)) return false;
        out->push_back(row.ValuePtr(n));
    }
    return true;
}

// One changed column is enough, as a composite key changes with any of its parts.
bool parent_key_changed(DMLRowWriter *w, const an_index_ref *ref) {
    const an_index *def = ref->first;
    if (def == nullptr) return false;
    for (const an_index_column &ic : def->columns)
        if (ic.column && dml_column_changed(w, ic.column->column_number())) return true;
    return false;
}

// The row ids of the child rows whose foreign key equals the values.
std::vector<a_row_id> child_rows(DMLRowWriter *w, an_index *fk, const std::vector<const a_value *> &values) {
    // The row ids are gathered completely and the scan closed before the caller changes a child
    // row, so its updates and deletes do not disturb the index being walked.
    std::vector<a_row_id> out;
    BLink *child = tree(fk->ref);
    if (child == nullptr) return out;
    // The probe holds the values by their position in the key, not by the child's column numbers.
    dfv_RowValues *probe = dfv_RowValues::NewCleared(w->heap, unsigned(values.size()));
    for (size_t i = 0; i < values.size(); i++) probe->SetValue(unsigned(i), *values[i]);
    DmlRowDecoder d(fk->table, w->heap);
    a_scan_definition def;
    def.table = fk->table;
    def.consumer = &d;
    def.direction = 1;
    def.flags = SCAN_NO_ROW_LOCKS | SCAN_SKIP_DELETED;
    auto *walker = new BLinkScan(child, fk->table, 0);
    df_RowScanValues scan(def, walker);
    // Both bounds are built from the same values, one as the lower and one as the upper end, which
    // confines the walk to entries equal to the key.
    walker->ResetBounds();
    walker->LowerBound().init(fk->ref);
    walker->LowerBound().build_from_values(*probe, false);
    walker->UpperBound().init(fk->ref);
    walker->UpperBound().build_from_values(*probe, true);
    scan.Open();
    scan.Restart(1);
    for (;;) {
        d.Next();
        if (scan.Fetch(1) != SCAN_ROWS || !d.Full()) break;
        out.push_back(d.current);
    }
    scan.Close();
    walker->ResetBounds();
    delete probe;
    return out;
}

// The value a SET DEFAULT gives the child column: NULL for a column
// without a default. A declared default is an expression the writer does
// not evaluate yet: the change is refused (false, the error raised) rather
// than given another value.
bool default_value(DMLRowWriter *cw, a_column_def *col, unsigned n) {
    const char *text = col->default_text();
    if (text != nullptr && *text != 0) {
        err_raise(DML_ST_FAILED);
        return false;
    }
    // Without a default the column could only become NULL, which a NOT NULL column cannot take.
    if (!col->allows_null()) {
        err_raise2(DML_ST_NOT_NULL, col->name(), name_or(cw->table->NameText()));
        return false;
    }
    dml_set_typed_null(dml_new_values(cw), n, int(col->domain.code));
    return true;
}

}  // namespace

// A result of 1 also covers having nothing to do: an insert, no matching foreign key, a NULL in
// the old key or no child rows. A result of 0 means an error is pending.
int dml_run_referential_action(DMLRowWriter *w, const TriggerDescriptor &t, unsigned list) {
    const unsigned event = list / 5 * 5;
    if (event == DML_EVENT_INSERT || w->old_row == nullptr) return 1;
    an_index_ref *pref = nullptr;
    an_index *fk = find_foreign_key(w, t, &pref);
    if (fk == nullptr) return 1;
    // An update that leaves the key alone leaves its references intact, so the child table is not
    // searched.
    if (event == DML_EVENT_UPDATE && !parent_key_changed(w, pref)) return 1;
    std::vector<const a_value *> old_key;
    if (!parent_values(pref, *w->old_row, &old_key)) return 1;
    const std::vector<a_row_id> rows = child_rows(w, fk, old_key);
    if (rows.empty()) return 1;
    const char *fk_table = fk->table->NameText();
    // RESTRICT refuses at once when a child row exists. Unlike the check at the statement's end,
    // it does not wait to see whether the key comes back.
    if (t.referential_action == DML_RI_RESTRICT) {
        err_raise3(DML_ST_REFERENCED, name_or(w->table->NameText()), name_or(cat_index_def_name(fk)),
                   name_or(fk_table));
        return 0;
    }
    if (t_nesting >= kMaxNesting) {
        err_raise(DML_ST_NO_ROOM_FOR_TRIGGER);
        return 0;
    }
    Nesting deeper;
    std::vector<const a_value *> new_key;
    if (event == DML_EVENT_UPDATE && t.referential_action == DML_RI_CASCADE)
        if (!parent_values(pref, *dml_merged_row(w), &new_key)) new_key.clear();
    DMLRowWriter *cw = dml_writer_create(w->heap, fk->table, w->connection, nullptr, nullptr);
    dml_writer_prepare(cw, 1);
    // Parent keys released by the child's own changes are thereby collected at the outermost
    // writer.
    cw->ri_owner = owner_of(w);
    cw->state &= uint8_t(~DML_STATE_DEFER_CONFLICTS);
    // Only a cascaded delete removes child rows. SET NULL and SET DEFAULT after a parent's delete
    // are updates of the child, and its triggers are prepared for that event.
    const bool deletes = event == DML_EVENT_DELETE && t.referential_action == DML_RI_CASCADE;
    dml_trigger_init(cw, deletes ? DML_EVENT_DELETE : DML_EVENT_UPDATE);
    for (const a_row_id &rid : rows) {
        if (err_pending()) break;
        // A row an earlier action of this statement removed is gone.
        if (!dml_load_row(cw, rid, false)) continue;
        dml_reset_rows(cw);
        if (deletes) {
            dml_delete(cw, rid, w->row_redo, w->row_undo, 1, 0, nullptr);
            continue;
        }
        dfv_RowValues *nv = dml_new_values(cw);
        // Parent and child columns are paired by position: with the new key (5, 9) the first
        // foreign key column gets 5 and the second 9.
        for (size_t i = 0; i < fk->columns.size(); i++) {
            a_column_def *col = fk->columns[i].column;
            if (col == nullptr) continue;
            const unsigned n = col->column_number();
            if (t.referential_action == DML_RI_SET_NULL) {
                if (!col->allows_null()) {
                    err_raise2(DML_ST_NOT_NULL, col->name(), name_or(fk_table));
                    break;
                }
                dml_set_typed_null(nv, n, int(col->domain.code));
            } else if (t.referential_action == DML_RI_SET_DEFAULT) {
                if (!default_value(cw, col, n)) break;
            } else if (i < new_key.size()) {
                nv->SetValue(n, *new_key[i]);
            } else {
                dml_set_typed_null(nv, n, int(col->domain.code));
            }
        }
        // The breaks above leave only the column loop. Without this test a partly filled row would
        // still be passed to dml_update.
        if (err_pending()) break;
        dml_update(cw, rid, w->row_redo, w->row_undo, 1, 0, nullptr);
    }
    // The child's statement is finished only when no error is pending, but the writer is freed in
    // either case.
    if (!err_pending()) dml_statement_finish(cw);
    dml_writer_free(cw);
    return err_pending() ? 0 : 1;
}
