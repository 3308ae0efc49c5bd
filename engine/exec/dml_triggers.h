// Trigger firing from the DML row writer, and the referential actions of
// foreign keys.
//
// A table's triggers sit in fifteen lists (TriggerLists, event base 0
// insert, 5 delete, 10 update, plus the timing: 0 before row, 1 after row,
// 2 instead of row, 3 after statement, 4 instead of statement). The writer
// does not own them: the catalog hands a list out pinned (TakeList) and
// takes it back (ReleaseList), so a concurrent change of the table's
// triggers cannot free one that is firing. Trigger bodies run through the
// procedure engine (RunTrigger). Both are the DmlTriggerServices installed
// with dml_set_trigger_services; without services no trigger fires.
//
// The system triggers of foreign keys (a referential-action code with the
// foreign table and index) are carried out by the writer itself: on a
// parent row's delete or key update the child rows of the foreign key are
// deleted or updated (cascade), get NULL (set null) or their column
// defaults (set default) in their key columns, or the change is refused
// while children remain (restrict). While such triggers may run, the
// connection is in referential-action mode: a parent key with children is
// let go at once and the writer that turned the mode on checks, at the end
// of its statement, that no child is left without its parent.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "engine/table/row_id.h"

class TableDef;
class dfv_Row;
class dfv_RowValues;
struct DMLRowWriter;
struct TriggerDescriptor;

// Context flags.
enum : uint8_t {
    DML_TRIG_BEFORE_ROW = 0x01,
    DML_TRIG_AFTER_ROW = 0x04,
    DML_TRIG_AFTER_STATEMENT = 0x08,
    DML_TRIG_ROW_LEVEL = 0x10,
    DML_TRIG_STATEMENT_LEVEL = 0x20,
    DML_TRIG_INSTEAD_ROW = 0x40,
    DML_TRIG_INSTEAD_STATEMENT = 0x80,
};
// Event bases and list offsets.
enum : unsigned {
    DML_EVENT_INSERT = 0,
    DML_EVENT_DELETE = 5,
    DML_EVENT_UPDATE = 10,
    DML_TIMING_BEFORE_ROW = 0,
    DML_TIMING_AFTER_ROW = 1,
    DML_TIMING_INSTEAD_ROW = 2,
    DML_TIMING_AFTER_STATEMENT = 3,
    DML_TIMING_INSTEAD_STATEMENT = 4,
};
// Referential-action codes of a system trigger.
enum : uint32_t { DML_RI_CASCADE = 1, DML_RI_SET_NULL = 2, DML_RI_SET_DEFAULT = 3, DML_RI_RESTRICT = 4 };
// Connection referential flags: the end-of-statement check deferred, and
// the referential-action mode.
enum : uint8_t { DML_RI_DEFER_CHECK = 0x10, DML_RI_MODE = 0x20 };
// Writer state bits of the mode bracket: the mode's setting before the
// writer turned it on, and the writer owning the mode.
enum : uint8_t { DML_STATE_RI_WAS_ON = 0x08, DML_STATE_RI_OWNER = 0x10 };
// Trigger action codes on the connection.
enum : uint8_t { DML_ACTION_INSERT = 52, DML_ACTION_UPDATE = 53, DML_ACTION_DELETE = 54 };
// Kinds of a trigger the writer reads: kind 1 tests its columns against the
// changed ones; kinds 0 and 5 may change the new row; kind 5 is the
// conflict trigger.
enum : uint8_t { DML_TRIGGER_KIND_CONFLICT = 5 };
// Errors.
enum : uint32_t { DML_ERR_TRIGGERS_NOT_OPENED = 106213 };
enum : int { DML_ST_NO_ROOM_FOR_TRIGGER = 552, DML_ST_ROW_CHANGED = 295, DML_ST_PARENT_MISSING = 607 };

// A transition table: copies of the rows of the statement (old or new).
struct DmlTransitionTable {
    std::string name;  // the referencing name while a statement trigger runs
    std::vector<dfv_RowValues *> rows;
};

// What a trigger body sees while it runs.
struct DmlTriggerFrame {
    TableDef *table = nullptr;
    const TriggerDescriptor *trigger = nullptr;
    unsigned list = 0;
    DMLRowWriter *writer = nullptr;
    // Row-level: the existing row, the new row (writable for before-row
    // triggers of an insert or update), the expected values (may be none).
    dfv_RowValues *old_row = nullptr;
    dfv_RowValues *new_values = nullptr;
    const dfv_Row *new_row = nullptr;
    bool new_row_writable = false;
    const dfv_Row *expected_row = nullptr;
    // Statement-level: the transition tables (none when not made).
    const DmlTransitionTable *old_rows = nullptr;
    const DmlTransitionTable *new_rows = nullptr;
};

class DmlTriggerServices {
public:
    virtual ~DmlTriggerServices() = default;
    // The triggers of one list of the table, in firing order, each pinned
    // for the caller (under the trigger lock of the table's database).
    virtual void TakeList(TableDef *table, unsigned list, std::vector<const TriggerDescriptor *> *out) = 0;
    virtual void ReleaseList(std::vector<const TriggerDescriptor *> &triggers) = 0;
    // The trigger's kind and flags (kind 0 when unknown; FOR EACH ROW and
    // the suppression of the table's own triggers while it runs), and its
    // column list (empty: every column).
    virtual uint8_t Kind(const TriggerDescriptor &t) = 0;
    virtual bool SuppressesOwnTable(const TriggerDescriptor &t) = 0;
    virtual std::vector<unsigned> Columns(const TriggerDescriptor &t) = 0;
    // Runs the body; false with the error raised on the current request.
    virtual bool RunTrigger(const TriggerDescriptor &t, DmlTriggerFrame &frame) = 0;
};

// Installs the services (none: no trigger fires); answers the previous.
DmlTriggerServices *dml_set_trigger_services(DmlTriggerServices *services);

// The writer's trigger context.
struct DmlTriggerContext {
    TableDef *table = nullptr;
    DmlTransitionTable *old_rows = nullptr, *new_rows = nullptr;
    uint8_t flags = 0;
    unsigned event = 0;
    bool opened = false;
};

// Opens the context for a statement of the event: 0 when a transition
// table could not be made. The empty form opens it with nothing to fire.
int dml_trigger_init(DMLRowWriter *w, unsigned event);
int dml_trigger_init_empty(DMLRowWriter *w, unsigned event);
void dml_trigger_context_reset(DmlTriggerContext *c, TableDef *table, unsigned event);
// Fires one list; 1 when no error is pending afterwards. *conflict_fired
// tells whether a conflict trigger ran.
int dml_fire_triggers(DMLRowWriter *w, unsigned list, bool *conflict_fired);
void dml_capture_transition_rows(DMLRowWriter *w);
void dml_drop_transition_tables(DMLRowWriter *w);
void dml_save_trigger_context(DMLRowWriter *w);
void dml_restore_trigger_context(DMLRowWriter *w);
bool dml_trigger_list_has_action(DMLRowWriter *w, unsigned list);
// Whether the list holds a trigger of the kind (instead-of lists).
bool dml_trigger_list_nonempty(const DMLRowWriter *w, unsigned timing);

// The referential-action mode.
void dml_ri_mode_claim(DMLRowWriter *w, unsigned list);
void dml_ri_mode_begin(DMLRowWriter *w, unsigned list);
// 1 when no error is pending after the end-of-statement check.
int dml_ri_mode_end(DMLRowWriter *w);
int dml_ri_mode_on(DMLRowWriter *w, bool force);
void dml_ri_mode_restore(DMLRowWriter *w, int bit, bool force);
bool dml_ri_mode_active(const DMLRowWriter *w);
int dml_check_pending_references(DMLRowWriter *w);
// A parent row's keys were let go in referential-action mode: remembered
// (the old row) for the end-of-statement check.
void dml_note_released_parent(DMLRowWriter *w);

// The system trigger's action over the child rows of its foreign key for
// the writer's current row: 1, or 0 with the error raised.
int dml_run_referential_action(DMLRowWriter *w, const TriggerDescriptor &t, unsigned list);
