// Table statistics and estimates: the row, mark and page figures a
// definition answers (fixed figures for a table without storage, else the
// connection's statistics override or the layout's counters), the scaled
// page count, the estimated row width, the counters' saved copy with its
// save to and restore from the table's ISYSTAB row, and the refresh of
// autoincrement columns' next values from the table's rows.
//
// A table has storage when its type is at most 20 and its server type is
// 1. The 64-bit row counters are read with locked operations whenever the
// layout's counters are atomic (a_table_layout::RowCount).
#pragma once

#include <stdint.h>

class Database;
class TableDef;
class a_table_layout;
class a_column_def;
struct a_catalog_cursor;

// The cold-start prefetch's page counts: with both enabling words set and
// a base count, a table's cached pages are scaled by running / base (at
// most 1).
struct a_cold_start_counts {
    uint32_t enabled_a = 0, enabled_b = 0;
    uint32_t base = 0, running = 0;
};

bool cat_table_has_storage(const TableDef *def);

double cat_table_row_estimate(const TableDef *def);
double cat_table_row_mark_estimate(const TableDef *def);
float cat_table_ext_page_estimate(const TableDef *def);
// The row (mark) estimate for a table with storage or a layout; else 100
// for a result table or a table on another server, 0 otherwise.
double cat_table_rows_or_default(const TableDef *def);
double cat_table_mark_or_default(const TableDef *def);

// Computes and stores the estimated row width of the definition's columns.
int32_t cat_table_row_width(TableDef *def);

// The saved copy of the layout's counters: taken and put back; both clear
// the row-needs-saving flag.
void cat_table_counters_save_copy(a_table_layout *layout, TableDef *def);
void cat_table_counters_restore(a_table_layout *layout, TableDef *def);
// Every definition of the database's chains and its pinned ones put back
// their saved copy.
void cat_table_restore_all(Database *db);
// cat_table_restore_all for the current connection's database, then every
// definition is closed.
void cat_database_restore_and_close();
// Every definition with a layout: the row count mark takes the row count.
void cat_table_mark_all(Database *db);
// Whether the table's ISYSTAB row needs writing: the row-needs-saving flag
// or, with check_indexes, a physical index with changed figures.
bool cat_table_needs_saving(const TableDef *def, bool check_indexes);
// Takes the saved copy and sets the counter columns of the ISYSTAB row the
// cursor is on (count, page counts, last-modified time, page lists) for an
// update; false when a page list could not be written (the error pending).
bool cat_table_fill_counter_row(TableDef *def, a_catalog_cursor *cursor);

// The layout's last-modified time as its timestamp words: minutes low,
// microseconds high.
inline uint64_t cat_last_modified_words(uint32_t minutes, uint32_t micros) {
    return uint64_t(micros) << 32 | minutes;
}
uint64_t cat_table_modified_mark(const TableDef *def);

// Global autoincrement: whether a column's next value lies outside the
// database's partition; the refresh of one column, of every column of a
// table, and of every table of the database that needs it.
bool cat_autoinc_needs_refresh(const TableDef *def);
void cat_autoinc_refresh_column(TableDef *def, a_column_def *column);
void cat_autoinc_refresh_table(TableDef *def);
void cat_autoinc_refresh_database(Database *db);
