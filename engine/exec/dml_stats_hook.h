// What the row writer tells the column statistics of the table it writes:
// before each row of an entry point (dml_insert, dml_update, dml_delete)
// that a row of its kind is coming, after a row written successfully the
// row itself (an insert's new values, a deleted row as it was, an update's
// existing and merged rows with the columns it changed), and at the
// writer's end the end of its statement. A writer lives for one statement
// of its table (a cursor's run), so the statistics collect a statement's
// rows over its writer. The rollback's own row changes tell nothing. The
// statistics layer above installs the hooks; none installed, the writer
// tells nothing.
#pragma once

struct DMLRowWriter;

enum : int {
    DML_STATS_INSERT = 0,
    DML_STATS_DELETE = 1,
    DML_STATS_UPDATE = 2,
};

struct DmlStatsHooks {
    // A row of the kind is about to be written (its table's row count is
    // still the one before it).
    void (*before_row)(DMLRowWriter *w, int kind);
    // The row was written.
    void (*row)(DMLRowWriter *w, int kind);
    // The writer ends: its statistics are merged (when no error is pending)
    // and let go; w->stats is cleared by the hook.
    void (*end)(DMLRowWriter *w);
};

void dml_set_stats_hooks(const DmlStatsHooks *hooks);
