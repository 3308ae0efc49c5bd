// The DML row writer: one per target table of a statement (and of the
// catalog cursor, and of the rollback's row changes), reused row after row.
// It owns the rows of one row at a time: the new values to write (a column
// whose value is not defined is not given), the existing row loaded by row
// id, and the merged row (the new value where defined, else the existing
// one) that an update writes. Before a row reaches table storage the writer
// completes it and checks NOT NULL; it works out which columns an update
// really changes; it keeps every index of the table with the row (a failed
// index takes back what the earlier indexes of the same row got); and it
// records each change in the connection's rollback log and, when asked, in
// the database's transaction log.
//
// New values come as a row of values the caller fills (the source row):
// completing a row copies its defined values into the new values.
//
// Every operation that answers 1/0 answers 0 after raising an SQL error
// into the request's error state; statuses are error-table rows (715
// success).
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/exec/dml_triggers.h"
#include "engine/table/row_id.h"
#include "engine/txn/row_lock.h"

class TableDef;
class Connection;
class dfv_Row;
class dfv_RowValues;
class dfv_RowViewUnionRow;
class DmlRowDecoder;
struct an_index_ref;
struct DmlHolding;

enum : uint16_t { DML_WRITER_HEAP_TAG = 460 };

// Statuses and SQL error rows the writer raises.
enum : int {
    DML_ST_OK = 715,
    DML_ST_NOT_FOUND = 716,
    DML_ST_MUST_WAIT = 520,
    DML_ST_NOT_GRANTED = 591,
    DML_ST_REFERENCED = 603,
    DML_ST_DUPLICATE = 605,
    DML_ST_NOT_NULL = 606,
    DML_ST_DUPLICATE_PRIMARY = 608,
    DML_ST_ENTRY_MISSING = 612,
    DML_ST_FAILED = 534,  // the request failed (its error pending)
    DML_ST_CHECK_RANGE = 592,
    DML_ST_UNIQUE_58 = 58,
    DML_ST_NO_HOLDING_TABLE = 311,
    DML_ST_TOO_LONG = 483,  // a string longer than its column
    DML_ST_NOT_EXPECTED = 722,        // warning: the existing row is not the one expected
    DML_ST_ARTICLE_KEY_CHANGED = 344, // a published table's primary key changed
};

// Internal errors: an index change that could not be taken back (fatal),
// and new values missing on an insert (the request fails).
enum : uint32_t {
    DML_ERR_UNDO_INSERT_KEYS = 106209,
    DML_ERR_UNDO_INSERT_REFERENCED_KEYS = 106210,
    DML_ERR_UNDO_DELETE_KEYS = 106211,
    DML_ERR_INSERT_COLUMN_MISSING = 106214,
    DML_ERR_INSERT_COLUMNS_MISSING = 106215,
};

// state bits.
enum : uint8_t {
    DML_STATE_CHANGED = 0x01,
    DML_STATE_LOG_ONLY = 0x20,
    DML_STATE_DEFER_CONFLICTS = 0x40,
    DML_STATE_ARTICLES = 0x80,
};
// mode bits.
enum : uint8_t {
    DML_MODE_ALL_CHANGED = 0x01,
    DML_MODE_FULL_UPDATE = 0x02,
    DML_MODE_CHECK_RANGES = 0x04,
    DML_MODE_READS_ROW = 0x10,
};

struct DMLRowWriter {
    TableDef *table = nullptr;
    an_index_ref *clustered_index = nullptr;
    Connection *connection = nullptr;
    // The heap that owns the writer and its rows.
    const void *heap = nullptr;
    // The caller's row of values for the next row (none: the caller sets
    // the new values itself).
    const dfv_Row *source_row = nullptr;
    dfv_RowValues *new_values = nullptr;
    // The existing row: decoded by old_row_reader when the writer reads the
    // row itself, else the new values' own row.
    DmlRowDecoder *old_row_reader = nullptr;
    dfv_RowValues *old_row = nullptr;
    dfv_RowViewUnionRow *merged_row = nullptr;
    // One byte per column: the columns this row changes, and those plus
    // every key column of an index with a changed column.
    std::vector<uint8_t> changed_bits, index_bits;
    a_row_id loaded{0, 0, ROW_NO_SLOT};  // the row the existing row was loaded from
    uint8_t state = DML_STATE_DEFER_CONFLICTS;
    uint8_t mode = DML_MODE_CHECK_RANGES | DML_MODE_READS_ROW;
    bool prepared = false;
    // While set, index changes are being taken back: nothing is logged.
    bool undoing_index = false;
    // The flags of the row operation under way (the writer's own follow-up
    // changes are logged alike).
    bool row_redo = false, row_undo = false;
    // Triggers: the statement's context and a saved one.
    DmlTriggerContext trig, saved_trig;
    // The UPDATE statement's rows that collided on a unique key, reinserted
    // at its end; moved: the current row went there.
    DmlHolding *holding = nullptr;
    bool moved = false;
    // Referential actions: the writer whose statement turned the mode on
    // (none: this one), and the parent rows let go meanwhile (old rows).
    DMLRowWriter *ri_owner = nullptr;
    std::vector<dfv_RowValues *> released_parents;
    std::vector<TableDef *> released_tables;
    // The copy of the existing row a re-read compares with.
    dfv_RowValues *compare_row = nullptr;
    // The values the caller expects the existing row to hold before an
    // update (its own row; none: no check).
    const dfv_Row *expected_row = nullptr;
    // The row lock of the write steps (set up on first use): the lock on
    // the row a step changes or stores stays in the lock index until the
    // transaction ends.
    RowLock row_lock{};
    bool row_lock_ready = false;
    // The column statistics of the writer's statement (the statistics
    // hooks' own, dml_stats_hook.h).
    void *stats = nullptr;
};

// Construction. The writer lives in the owner's heap (tag 460);
// dml_writer_destroy tears it down before heap_free. extra is the
// statement's source row of existing values (none here).
DMLRowWriter *dml_writer_create(const void *heap, TableDef *table, Connection *connection, const dfv_Row *extra,
                                const dfv_Row *source_row);
// Builds the rows; reads_old_row: the writer loads the existing row itself.
int dml_writer_prepare(DMLRowWriter *w, int reads_old_row);
// Copies another writer's settings (its state and mode bits; with
// use_flag, also its source row).
void dml_writer_take_settings(DMLRowWriter *w, const DMLRowWriter *other, int flag, int use_flag);
void dml_writer_destroy(DMLRowWriter *w);
// dml_writer_destroy, then heap_free.
void dml_writer_free(DMLRowWriter *w);

// Rows.
dfv_RowValues *dml_new_values(DMLRowWriter *w);
dfv_RowValues *dml_row_values(DMLRowWriter *w);
const dfv_Row *dml_merged_row(DMLRowWriter *w);
// Every new value undefined, the changed bits cleared.
void dml_reset_rows(DMLRowWriter *w);
// Loads the stored row at rid into the existing row (deleted: a row marked
// deleted is read too). 1 when it is there.
int dml_load_row(DMLRowWriter *w, const a_row_id &rid, bool deleted);

// The caller's expectation of the existing row (none: no check); the row
// is the caller's and must outlive its use.
void dml_set_expected_row(DMLRowWriter *w, const dfv_Row *row);
const dfv_Row *dml_expected_row(const DMLRowWriter *w);

// Completion and checks.
int dml_complete_row(DMLRowWriter *w);
// Before an update: every column the expected row defines is compared with
// the existing row; at the first difference warning 722 (column, table) is
// raised and, when the connection asks for it, the update treats and logs
// every column as changed.
void dml_check_expected_row(DMLRowWriter *w);
// Autoincrement columns the new values define: each value becomes the
// connection's last identity and raises the column's maximum (never lowers
// it; a partitioned column only within its database's partition). *out
// (when given) gets the last identity.
void dml_update_autoincrement(DMLRowWriter *w, int64_t *out);
// Before a logged change of a table whose changes keep row versions: a
// statement under the transaction's snapshot needs the snapshot (0 with
// its error raised when it cannot be had).
int dml_snapshot_precheck(DMLRowWriter *w, bool snapshot_statement, bool logging);
// An update of a published table must not change its primary key while
// the connection's option prevent_article_pkey_update is on (344 with the
// table's name; not while the database recovers). 1 when it may go on.
int dml_check_article_key(DMLRowWriter *w);
int dml_check_not_null(DMLRowWriter *w);
int dml_mark_insert_columns(DMLRowWriter *w);
void dml_compute_changed_columns(DMLRowWriter *w, bool keep);
void dml_mark_index_columns(DMLRowWriter *w);
void dml_clear_changed(DMLRowWriter *w);
bool dml_column_changed(const DMLRowWriter *w, unsigned i);
bool dml_any_column_changed(const DMLRowWriter *w);
bool dml_index_affected(const DMLRowWriter *w, const an_index_ref *ref);
bool dml_logging_on(const DMLRowWriter *w);

// Index maintenance: statuses; *failed names the index that refused.
int dml_insert_index_keys(DMLRowWriter *w, const a_row_id &rid, an_index_ref **failed, bool only_affected);
int dml_delete_index_keys(DMLRowWriter *w, const a_row_id &rid, bool delete_flag, an_index_ref **failed,
                          bool only_affected, bool *unique_touched);
void dml_undo_index_inserts(DMLRowWriter *w, const a_row_id &rid, const an_index_ref *stop, bool only_affected);
void dml_undo_index_deletes(DMLRowWriter *w, const a_row_id &rid, const an_index_ref *stop, bool only_affected);

// The physical steps.
int dml_write_inserted_row(DMLRowWriter *w, a_row_id *rid, bool redo, bool undo, const a_row_id *hint = nullptr);
int dml_delete_row_physical(DMLRowWriter *w, const a_row_id &rid, bool redo, bool undo);
int dml_update_row_physical(DMLRowWriter *w, const a_row_id &rid, bool redo, bool undo);

// A string value longer than its column is refused (483 with the column
// name): 1 when every given value fits.
int dml_check_value_lengths(DMLRowWriter *w);

// Row operations (1 success, 0 the row failed with its error pending).
// With triggers, the row-level lists fire at their points when the
// statement opened the trigger context (dml_trigger_init).
// snapshot: the statement runs under the transaction's snapshot; identity
// (when given) gets the connection's last identity after an insert.
int dml_insert_row(DMLRowWriter *w, a_row_id *rid, bool redo, bool undo, bool triggers, bool snapshot = false,
                   int64_t *identity = nullptr);
int dml_delete_row(DMLRowWriter *w, const a_row_id &rid, bool redo, bool undo, bool triggers, bool snapshot = false);
int dml_update_row(DMLRowWriter *w, const a_row_id &rid, bool redo, bool undo, bool triggers, bool snapshot = false);

// The entry points of the statement roots and the catalog cursor: insert
// completes the row first and reports the new row id; update and delete
// act on the row loaded with dml_load_row (loaded here when it is not).
// snapshot: the statement runs under the transaction's snapshot; identity,
// when given, is an int64_t that gets the connection's last identity.
int dml_insert(DMLRowWriter *w, a_row_id *rid, int redo, int undo, int triggers, int snapshot, void *cursor,
               void *identity);
int dml_update(DMLRowWriter *w, const a_row_id &rid, int redo, int undo, int triggers, int snapshot, void *cursor);
int dml_delete(DMLRowWriter *w, const a_row_id &rid, int redo, int undo, int triggers, int snapshot, void *cursor);

// The *_ri forms bracket the operation with the referential-action mode of
// the AFTER DELETE (AFTER UPDATE) row list.
int dml_delete_row_ri(DMLRowWriter *w, const a_row_id &rid, bool redo, bool undo, bool triggers);
int dml_update_row_ri(DMLRowWriter *w, const a_row_id &rid, bool redo, bool undo, bool triggers);

// Whether the stored row at rid differs from the existing row loaded (it
// is re-read: 1 changed, 0 the same, -1 gone).
int dml_row_changed_since_read(DMLRowWriter *w, const a_row_id &rid);

// Deferred UPDATE conflicts (see dml_holding.cpp). Deferral happens only
// inside a statement (the trigger context opened) whose changes can roll
// back: the colliding row is copied to the holding table and deleted, and
// the statement's end reinserts it.
int dml_defer_conflict(DMLRowWriter *w, int status, const a_row_id &rid, an_index_ref *failed);
// 1 when the writer had a holding table (its rows reinserted, stopping at
// the first error).
int dml_reinsert_deferred_rows(DMLRowWriter *w);
// After the reinsertion: with an error pending the first deferred row's
// error replaces it, else the kept error is dropped. 1 when no error is
// pending.
int dml_pop_deferred_error(DMLRowWriter *w);
void dml_drop_holding_table(DMLRowWriter *w);
// The end of a statement of the writer: deferred rows back (UPDATE), the
// statement-level lists (instead of, then after) when no error is pending,
// the referential-action mode closed with its check, the transition tables
// dropped. 1 when no error is pending.
int dml_statement_finish(DMLRowWriter *w);

// The rollback's row changes.
// An inserted row goes: its index keys, then its mark and the row itself.
int dml_delete_row_for_rollback(DMLRowWriter *w, const a_row_id &rid);
// A deleted row comes back: its index keys, then its deleted mark cleared.
int dml_insert_keys_for_rollback(DMLRowWriter *w, const a_row_id &rid);
// The row at rid gets the values (one per column, undefined: unchanged)
// back, its affected index keys with them.
int dml_update_for_rollback(DMLRowWriter *w, const a_row_id &rid);
// A rollback's writer for the table on its own heap (reads the row itself).
DMLRowWriter *dml_rollback_writer(TableDef *table, Connection *connection, uintptr_t *heap);
void dml_rollback_writer_free(DMLRowWriter *w, uintptr_t *heap);
