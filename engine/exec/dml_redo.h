// The writer's records in the database's transaction log: the row's table
// as the log sees it (columns, unique indexes, the log's own state of the
// table) and the per-row context the record writer reads (old and new row,
// changed columns, the two update flags). False when the log refused the
// record (its error raised): the change must not stand.
#pragma once

struct DMLRowWriter;
class LogTable;
class TableDef;

// The table as the transaction log sees it (the caller deletes it; it
// points at the definition, which must outlive it).
LogTable *dml_log_table_new(TableDef *t);

bool dml_redo_insert(DMLRowWriter *w);
bool dml_redo_delete(DMLRowWriter *w);
bool dml_redo_update(DMLRowWriter *w);
// A change recorded in the rollback log only: counted on the connection.
void dml_redo_count_unlogged(DMLRowWriter *w);
// The transaction log's bracket around a trigger's actions (conflict: the
// pair of a conflict trigger), written while the writer's row is logged;
// the connection's trigger nesting is counted either way.
void dml_redo_trigger_begin(DMLRowWriter *w, bool conflict);
void dml_redo_trigger_end(DMLRowWriter *w, bool conflict);
