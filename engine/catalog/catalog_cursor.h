// The catalog cursor: the engine's internal row cursor over one table, by
// column number. The caller sets search values for some columns, fetches
// the matching rows one by one (through the best index for the search
// values, or a table scan), reads columns of the current row, and inserts,
// updates or deletes rows, the table's indexes kept with them.
//
// What it guarantees: a fetch returns only rows whose columns equal every
// defined search value and that pass the range filter, at most the row
// limit of them, whether an index bounded the scan or not (an index only
// makes the scan shorter); the same holds for catcur_update_all and
// catcur_delete_all. A setter never stores a value cut short: a length
// that does not fit is refused with an error.
//
// States: created (no scan, no writer) -> scanning (the first fetch built
// the scan; index, direction and key bounds fixed from then on) and/or
// writing (the first set or write made the new-value row) -> closed.
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/table/row_id.h"
#include "engine/values/value.h"

class TableDef;
class an_index;
class a_column_def;
class a_string;
struct InternedName;
class dfv_Row;
class dfv_RowValues;
class a_catcur_scan;
struct DMLRowWriter;
class df_RowScanValues;
struct a_numeric_buffer;
struct pa_UnparseSettings;

enum : uint8_t {
    CATCUR_REVERSE = 0x04,
    CATCUR_POSITIONED = 0x08,
    CATCUR_RANGE = 0x10,
    CATCUR_OPTION1 = 0x20,
    CATCUR_OPTION2 = 0x40,
    CATCUR_OPTION3 = 0x80,
    CATCUR_INITIAL_FLAGS = 0xE0,
};

// Catalog table numbers the cursor treats specially.
enum : uint32_t { CATCUR_FIRST_USER_TABLE = 68, CATCUR_SYNC_TABLE = 46 };

// Columns of catalog table 2 (the columns table) the identity save writes.
enum : uint32_t { CATCUR_TABCOL_MAX_IDENTITY = 7, CATCUR_TABCOL_COLLECT_STATS = 13 };

// SQL error rows the cursor raises.
enum : int {
    CATCUR_ST_NOT_NULL = 606,
    CATCUR_ST_VALUE_TOO_LONG = 164,
};
// The longest value the byte setter takes (its length is a 16-bit count).
enum : uint32_t { CATCUR_MAX_BYTES = 0xFFFF };
// A copy writer's source column number that the table does not have.
enum : uint32_t { CATCUR_ERR_COPY_DOMAIN = 108720, CATCUR_NO_COLUMN = 0xFFFF };

struct a_catcur_range {
    uint32_t column = 0;
    a_value low{}, high{};
    uint8_t low_mask = 0, high_mask = 0;
};

struct a_catalog_cursor {
    TableDef *table = nullptr;
    // The cursor's own request heap: its rows and the values it makes live
    // there, so values read from it are valid until it closes.
    uintptr_t heap = 0;
    an_index *index = nullptr;  // none: chosen when the scan is built
    a_catcur_scan *scan = nullptr;
    dfv_RowValues *search = nullptr;
    // Search strings compared under the database's name collation; none
    // until the first one is set.
    dfv_RowValues *name_search = nullptr;
    dfv_RowValues *new_values = nullptr;  // the writer's row; none before the first set or write
    DMLRowWriter *writer = nullptr;       // made with the new values; its rows live in the cursor's heap
    // A copy writer's values and the source column of each (CATCUR_NO_COLUMN: NULL).
    dfv_RowValues *copy_values = nullptr;
    std::vector<uint32_t> copy_columns;
    std::vector<a_column_def *> copy_targets;  // the target's columns
    std::vector<uint8_t> copy_convert;         // per target column: values are converted
    std::vector<uint8_t> changed;         // one per column once a column was set
    a_row_id requested{0, 0, ROW_NO_SLOT};
    a_row_id current{0, 0, ROW_NO_SLOT};
    uint64_t limit = 0;
    uint64_t returned = 0;
    uint8_t flags = CATCUR_INITIAL_FLAGS;
    bool cancel_check = false;
    uint32_t range_column = 0;
    a_value range_low{}, range_high{};
    uint8_t low_mask = 0, high_mask = 0;
    // Contiguous copies of long values the getters handed out, valid until
    // the cursor moves or closes.
    std::vector<std::vector<uint8_t>> long_copies;
};

// Opening and closing. The cursor holds a reference to the table.
a_catalog_cursor *catcur_create(TableDef *table, int cancel_check);
a_catalog_cursor *catcur_open_table(TableDef *table);
// Catalog table table_number of the current database (shared table lock);
// none, the opener's error pending, when it cannot be opened.
a_catalog_cursor *catcur_open(uint32_t table_number);
// Closes and frees c (none: nothing), then catcur_open.
a_catalog_cursor *catcur_reopen(a_catalog_cursor *c, uint32_t table_number);
a_catalog_cursor *catcur_open_positioned(uint32_t table_number, const a_row_id &rid, int option1, int option2,
                                         int option3);
a_catalog_cursor *catcur_open_table_positioned(TableDef *table, const a_row_id &rid, int option1, int option2,
                                               int option3);
void catcur_close(a_catalog_cursor *c);
void catcur_free(a_catalog_cursor *c);

// Search values, index and filters.
void catcur_set_key(a_catalog_cursor *c, uint32_t n, uint32_t word);
void catcur_set_key_len(a_catalog_cursor *c, uint32_t n, uint32_t low, uint32_t high);
void catcur_set_key_string(a_catalog_cursor *c, uint32_t n, const char *text);
void catcur_set_key_null(a_catalog_cursor *c, uint32_t n);
void catcur_set_key_value(a_catalog_cursor *c, uint32_t n, const a_value &v);
// A search string compared under the database's name collation (no part
// in the index choice or the key bounds); the plain search string when
// the name and character collations are one.
void catcur_set_key_string_conv(a_catalog_cursor *c, uint32_t n, const char *text);
// Forward through the table's primary key (nothing when it has none).
void catcur_use_primary_key(a_catalog_cursor *c);
void catcur_use_index(a_catalog_cursor *c, an_index *index, int reverse);
int catcur_use_index_on(a_catalog_cursor *c, uint32_t count, const uint32_t *columns, int ascending);
int catcur_use_index_on1(a_catalog_cursor *c, uint32_t column, int ascending);
int catcur_use_index_on2(a_catalog_cursor *c, uint32_t column_a, uint32_t column_b, int ascending);
void catcur_set_range(a_catalog_cursor *c, const a_catcur_range &range);
// A range filter with 64-bit bounds stored in the column's integer domain
// after a range check: 1 when set, 0 and no filter when a bound does not
// fit (or the column is not an integer column).
int catcur_set_range_int64(a_catalog_cursor *c, const a_column_def *column, int64_t low, uint8_t low_mask,
                           int64_t high, uint8_t high_mask);
int catcur_set_range_int64_at(a_catalog_cursor *c, uint32_t n, int64_t low, uint8_t low_mask, int64_t high,
                              uint8_t high_mask);
void catcur_set_limit(a_catalog_cursor *c, uint32_t low, uint32_t high);
void catcur_clear_scan_option1(a_catalog_cursor *c);
void catcur_clear_scan_option3(a_catalog_cursor *c);

// The index the optimizer bypass picks for the search values: the one
// with the most leading key columns that have a defined non-NULL value (a
// tie: fewer key columns), none when no index has one.
an_index *catcur_choose_index(TableDef *table, const dfv_RowValues &search);

// Fetching and position: 1 with a row current, 0 at the end (or on a
// failure, its error pending).
int catcur_fetch_next(a_catalog_cursor *c);
int catcur_fetch_prev(a_catalog_cursor *c);
int catcur_position(a_catalog_cursor *c, const a_row_id &rid, int option1, int option2, int option3);
a_row_id catcur_current_rowid(const a_catalog_cursor *c);
uint32_t catcur_column_count(const a_catalog_cursor *c);
// The current row, or none.
dfv_RowValues *catcur_row_values(a_catalog_cursor *c);
// The scan's access to the table (the row scan the cursor reads through),
// none before the scan is built.
df_RowScanValues *catcur_table_access(a_catalog_cursor *c);
int catcur_max_value(a_catalog_cursor *c, uint32_t n, a_value &out, int *index_used);

// Columns of the current row.
void catcur_get_value(a_catalog_cursor *c, uint32_t n, a_value &out);
int catcur_is_null(a_catalog_cursor *c, uint32_t n);
uint32_t catcur_get_int(a_catalog_cursor *c, uint32_t n);
uint32_t catcur_get_int_or(a_catalog_cursor *c, uint32_t n, uint32_t d);
uint8_t catcur_get_byte(a_catalog_cursor *c, uint32_t n);
int16_t catcur_get_short(a_catalog_cursor *c, uint32_t n);
uint16_t catcur_get_ushort(a_catalog_cursor *c, uint32_t n);
int64_t catcur_get_int64(a_catalog_cursor *c, uint32_t n);
int64_t catcur_get_int64_or(a_catalog_cursor *c, uint32_t n, int64_t d);
double catcur_get_double(a_catalog_cursor *c, uint32_t n);
// The bytes of a string column (contiguous) and their count; none and 0
// when NULL.
const uint8_t *catcur_get_bytes(a_catalog_cursor *c, uint32_t n, uint32_t *length);
uint32_t catcur_get_length(a_catalog_cursor *c, uint32_t n);
const char *catcur_get_cstring(a_catalog_cursor *c, uint32_t n);
int catcur_equals(a_catalog_cursor *c, uint32_t n, const char *text, uint32_t length);
// The narrow readers and their _or forms (the default when NULL).
void catcur_get_value_on_heap(a_catalog_cursor *c, uint32_t n, const void *heap_anchor, a_value &out);
uint32_t catcur_get_word_or(a_catalog_cursor *c, uint32_t n, uint32_t d);
uint8_t catcur_get_byte_or(a_catalog_cursor *c, uint32_t n, uint8_t d);
int16_t catcur_get_short_or(a_catalog_cursor *c, uint32_t n, int16_t d);
uint16_t catcur_get_ushort_or(a_catalog_cursor *c, uint32_t n, uint16_t d);
float catcur_get_float(a_catalog_cursor *c, uint32_t n);
float catcur_get_float_or(a_catalog_cursor *c, uint32_t n, float d);
double catcur_get_double_or(a_catalog_cursor *c, uint32_t n, double d);
// The value converted to a signed 64-bit integer: d when NULL, 2^63 - 1
// when it does not convert.
int64_t catcur_get_int64_conv_or(a_catalog_cursor *c, uint32_t n, int64_t d);
struct a_catcur_pair {
    uint32_t first, second;
};
a_catcur_pair catcur_get_pair(a_catalog_cursor *c, uint32_t n);
a_catcur_pair catcur_get_pair_or(a_catalog_cursor *c, uint32_t n, a_catcur_pair d);
a_row_id catcur_get_rowid(a_catalog_cursor *c, uint32_t n);
a_row_id catcur_get_rowid_or(a_catalog_cursor *c, uint32_t n, const a_row_id &d);
// The value's string, no reference added; none when NULL.
a_string *catcur_get_string(a_catalog_cursor *c, uint32_t n);
a_string *catcur_get_string_or(a_catalog_cursor *c, uint32_t n, a_string *d);
// NUL-terminated in a string of the row's own (valid while the row is).
char *catcur_get_cstring_private(a_catalog_cursor *c, uint32_t n);
// New NUL-terminated copies: on the engine heap / from mem_alloc; the
// caller frees them. None when NULL.
char *catcur_get_text_ptr(a_catalog_cursor *c, uint32_t n);
char *catcur_get_text_malloc(a_catalog_cursor *c, uint32_t n);
// The first byte of the string ('Y'/'N' columns), 0 when NULL.
uint8_t catcur_get_flag(a_catalog_cursor *c, uint32_t n);
int catcur_equals_nocase(a_catalog_cursor *c, uint32_t n, const char *text, uint32_t length);
// Interned in the database's name table with a reference; none when NULL.
InternedName *catcur_get_value_ref(a_catalog_cursor *c, uint32_t n);
// Every value of the current row becomes NULL.
void catcur_clear_row(a_catalog_cursor *c);

// Columns of the next insert or update.
void catcur_set_column(a_catalog_cursor *c, uint32_t n, const a_value &v);
void catcur_set_column_data(a_catalog_cursor *c, uint32_t n, uint32_t word);
void catcur_set_column_int(a_catalog_cursor *c, uint32_t n, int32_t v);
void catcur_set_column_bigint(a_catalog_cursor *c, uint32_t n, uint32_t low, uint32_t high);
void catcur_set_column_string(a_catalog_cursor *c, uint32_t n, const char *text);
void catcur_set_column_string_len(a_catalog_cursor *c, uint32_t n, const uint8_t *bytes, uint32_t length);
// A varbinary of length bytes (a value too wide for the row goes to the
// table's long-value storage when the row is written); 0 and error 164
// (nothing set) when the length does not fit the column (more than 65535
// bytes, or more than a declared width).
int catcur_set_column_bytes(a_catalog_cursor *c, uint32_t n, const uint8_t *bytes, uint32_t length);
// A numeric of column n's domain from a packed decimal (first byte the
// digit-byte count n, n + 2 bytes in all).
void catcur_set_column_numeric(a_catalog_cursor *c, uint32_t n, const uint8_t *packed);
// The SQL text unparsed from a statement (root of the unparser's kind,
// printed on one line under the settings); 0, the unparser's error
// raised and nothing set, when it cannot be printed.
int catcur_set_column_statement_text(a_catalog_cursor *c, uint32_t n, const void *root, uint32_t kind,
                                     const pa_UnparseSettings *settings);
void catcur_set_column_null(a_catalog_cursor *c, uint32_t n);
// The value converted to column n's domain first; 0 (nothing set, the
// conversion's error pending) when it does not convert.
int catcur_set_column_cast(a_catalog_cursor *c, uint32_t n, const a_value &v);
// Column i from row's column i for every column defined in row.
void catcur_set_columns_from_row(a_catalog_cursor *c, const dfv_Row &row);
void catcur_set_column_string_max(a_catalog_cursor *c, uint32_t n, const char *text, uint32_t max);
int catcur_set_column_string_cast(a_catalog_cursor *c, uint32_t n, const char *text);
void catcur_set_column_string_obj(a_catalog_cursor *c, uint32_t n, a_string *s, int domain);
void catcur_set_column_bit(a_catalog_cursor *c, uint32_t n, uint32_t b);
void catcur_set_column_byte(a_catalog_cursor *c, uint32_t n, uint32_t b);
void catcur_set_column_short(a_catalog_cursor *c, uint32_t n, uint32_t v);
void catcur_set_column_ushort(a_catalog_cursor *c, uint32_t n, uint32_t v);
void catcur_set_column_uint(a_catalog_cursor *c, uint32_t n, uint32_t v);
void catcur_set_column_int64(a_catalog_cursor *c, uint32_t n, uint32_t low, uint32_t high);
void catcur_set_column_float(a_catalog_cursor *c, uint32_t n, uint32_t bits);
void catcur_set_column_double(a_catalog_cursor *c, uint32_t n, double x);
void catcur_set_column_date(a_catalog_cursor *c, uint32_t n, uint32_t day);
void catcur_set_column_time(a_catalog_cursor *c, uint32_t n, uint32_t word0, uint32_t word1);
// The minute within the day of the timestamp the text gives (seconds and
// microseconds dropped); 0 and nothing set when the text does not parse.
int catcur_set_column_time_text(a_catalog_cursor *c, uint32_t n, const char *text);
void catcur_set_column_timestamp_minutes(a_catalog_cursor *c, uint32_t n, uint32_t minutes);
int catcur_set_column_timestamp_text(a_catalog_cursor *c, uint32_t n, const char *text);
// A 64-bit stamp: minute number in the high word, microseconds in the low.
void catcur_set_column_from_time(a_catalog_cursor *c, uint32_t n, uint32_t low, uint32_t high);
void catcur_set_column_rowid(a_catalog_cursor *c, uint32_t n, uint32_t word0, uint32_t word1);
// A timestamp, truncated first: to whole seconds in catalog tables other
// than the synchronisation table, else by the connection's options.
void catcur_set_column_timestamp(a_catalog_cursor *c, uint32_t n, uint32_t minutes, uint32_t micros);

// Writing rows (nonzero on success; the error stays pending otherwise).
// Rows are written through the cursor's DML writer, made by the first set
// or write; log records the change in the rollback and transaction logs.
// Another writer's settings can be taken over when it is made.
void catcur_prepare_writer(a_catalog_cursor *c, int flag, const DMLRowWriter *other, int use_other);
int catcur_insert_row(a_catalog_cursor *c, int log, int triggers);
// Completes the new row and stores it with the row store alone (no index
// entries, nothing logged); *where receives the row id. A row stored for an
// index is seen by no reader and goes when the entry naming it gives its
// reference back (the placeholder of a key a foreign key holds).
int catcur_store_row(a_catalog_cursor *c, a_row_id *where, int for_index = 0);
// A writer for target whose new values are, for each target column, the
// current row's column at the given source column number (CATCUR_NO_COLUMN:
// NULL) fitted to the target column, refreshed at every fetch: a value of
// another type is converted to the column's (checked: lengths, precision
// and scale must fit), and a value that does not convert makes the fetch
// answer 0 with the conversion's error pending. None, with the error
// raised, for a source column number the table does not have. The caller
// frees it (dml_writer_free) before the cursor closes.
DMLRowWriter *catcur_make_copy_writer(a_catalog_cursor *c, TableDef *target, const std::vector<uint32_t> &columns);
int catcur_update_row(a_catalog_cursor *c, int log, int triggers);
int catcur_delete_row(a_catalog_cursor *c, int log, int triggers);
// Updates every row the cursor's fetches return (search values, range
// filter and limit applied) with the columns set on the cursor: 2 when
// the rows ran out, 3 on an error.
int catcur_update_all(a_catalog_cursor *c);
// Deletes every row the cursor's fetches return; the count.
uint64_t catcur_delete_all(a_catalog_cursor *c);
// In a cursor on the columns table standing on column's row: its identity
// maximum and statistics flag written to the row (flags 0, 1).
int catcur_save_column_identity(a_catalog_cursor *c, const a_column_def *column);

// Hooks callers keep; they change nothing.
void catcur_check_ready(a_catalog_cursor *c);
void catcur_need_column(a_catalog_cursor *c, uint32_t n);
void catcur_check_table(a_catalog_cursor *c);
void catcur_declare_key(a_catalog_cursor *c, uint32_t n, uint32_t data);
// No cursors are cached: always none, so callers open a new one.
a_catalog_cursor *catcur_cached_lookup(uint32_t table_number);
void catcur_reuse(a_catalog_cursor *c);
void catcur_reuse_by_name(a_catalog_cursor *c, const char *name);

// Row utilities: one data word (second word 0) into column n; a varchar of
// the text into column n, or, when it is longer than max bytes, error 164
// with the text and nothing stored (0); both data words of column n.
void row_set_data_word(dfv_Row *row, uint32_t n, uint32_t word);
int row_set_string_limited(dfv_Row *row, uint32_t n, const char *text, uint32_t max);
a_catcur_pair row_get_data(const dfv_Row *row, uint32_t n);
