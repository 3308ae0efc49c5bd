// Long values of a running database's tables: the database's long-value
// store (entries and pending-free sets, made on first use and freed with
// the database), what long values see of a table with a TableLayout
// (BlobTable over its extension arena, the table's entry buckets), the
// tables opened by id through the catalog (shared schema lock), and the
// long-value references a stored row holds, found by walking the row body
// by its columns' storage kinds.
//
// A row's references go when the row is removed or its image replaced
// (blob_drop_row_references): a value no string reads is freed at once, one
// a string still reads when that string lets go, and a value whose count
// reached 0 while deferred waits in its file's pending-free set for
// blob_free_pending. The pending set is rebuilt when a file opens
// (blob_rebuild_pending): a crash between the count reaching 0 and the
// freeing loses no page, and nothing is freed twice.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "engine/table/blob_layout.h"
#include "engine/table/blob_string.h"

class Database;
class TableDef;
class TableLayout;
class a_blob_store;
struct a_blob_entry;

// How a column's value lies in a row body: fixed bytes, a packed decimal
// (first byte n, n + 2 bytes), or a variable value (length header, in-row
// bytes, maybe a long-value reference).
enum : uint8_t { ROWCOL_FIXED = 0, ROWCOL_DECIMAL = 1, ROWCOL_VARIABLE = 2 };

struct a_row_column {
    bool nullable = false;
    uint8_t kind = ROWCOL_VARIABLE;
    uint16_t width = 0;  // fixed kinds
    a_blob_column blob;  // variable kinds
};

// The columns of a table's rows in column order (none: the definition has
// no column list, and its rows name no long value).
struct a_row_shape {
    std::vector<a_row_column> columns;
    uint32_t nullable = 0;
};

// The database's store (made on first use), and its end.
a_blob_store *blob_store_of(Database *db);
void blob_store_drop(Database *db);

// The table's BlobTable (null for a definition without a TableLayout).
BlobTable *blob_table_of(TableDef *def);
// The column shape of the definition's rows (kept with its layout, made
// again when the definition or its column count changes).
std::shared_ptr<const a_row_shape> blob_row_shape(TableDef *def);

// The referenced column values of a row body held in memory (the data
// bytes of its segments in chain order), in column order.
void blob_body_references(const a_row_shape &shape, const uint8_t *body, uint32_t length,
                          std::vector<std::vector<uint8_t>> *values);
// The same by column: by_column gets one entry per column of the shape,
// the stored value of a column that names a long value, else empty.
void blob_body_column_references(const a_row_shape &shape, const uint8_t *body, uint32_t length,
                                 std::vector<std::vector<uint8_t>> *by_column);
// The whole value of column `column` of a row of def, from what the row
// holds of it: its in-row bytes and its long-value reference (13 or 17
// bytes; none: the in-row bytes are the value). False, with the error
// raised, when the stored value cannot be read whole.
bool blob_read_row_value(TableDef *def, uint32_t column, const uint8_t *in_row, uint32_t in_row_count,
                         const uint8_t *reference, uint32_t ref_len, std::vector<uint8_t> *out);
// Drops the row's reference of each value (each a column value's bytes:
// header, in-row bytes, reference). False when a value's table could not
// be opened (raised); the other values are still dropped.
bool blob_drop_row_references(TableDef *def, const std::vector<std::vector<uint8_t>> &values);

// A row's copy kept for snapshot readers holds the long values its image
// names through in-memory entry references, not through stored counts
// (which only rows hold): a value the row gives up meanwhile lives on while
// the copy may be read, and a crash leaves it pending (stored count 0), so
// the next start gives it back. blob_hold_body_values takes one reference
// of each value a stored row body (the data bytes of its segments in chain
// order) names; false, with the error raised and nothing held, when a
// value's entry cannot be had. blob_release_held_values gives them back (a
// value whose stored count reached 0 goes with its last reference); nothing
// is done once the database's long-value store that made them is gone.
struct a_held_values {
    uint64_t store_serial = 0;  // the long-value store the entries are of
    std::vector<a_blob_entry *> entries;
};
bool blob_hold_body_values(TableDef *def, const uint8_t *body, uint32_t length, a_held_values *held);
void blob_release_held_values(Database *db, const a_held_values &held);

// Before the table's pages are given back: the references its work-table
// reference index holds go back, single-segment values strings still read
// are copied into memory, and values on pages of their own still in use
// are detached (made pending, their pages out of the table's arena).
void blob_release_table_values(TableDef *def);

// Frees every pending value of the database that can be freed now.
uint32_t blob_free_pending(Database *db);
// The database cleaner's periodic pass: blob_free_pending when the
// database has long values pending (a table that cannot be opened now
// keeps its value pending and raises nothing).
uint32_t blob_timed_free_pending(Database *db);
// The pending sets of every open file of the database, from the files.
uint32_t blob_rebuild_pending(Database *db);
