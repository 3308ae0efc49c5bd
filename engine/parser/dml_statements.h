// Builders of the data-movement statements beside INSERT, UPDATE and
// DELETE: TRUNCATE TABLE, READTEXT and WRITETEXT (query-node blocks), LOAD
// TABLE with its columns, formats and statistics setting, UNLOAD of a table
// or a query, LOAD STATISTICS. UPDATE's publication clause is built in
// publication.h, its method assignments in dml.h. The LOAD and UNLOAD
// executors read the records by layout.
#pragma once

#include <stdint.h>

#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/parser/publication.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statements.h"

enum : uint16_t {
    PA_TAG_LOAD_TABLE = 122,
    PA_TAG_UNLOAD_QUERY = 123,
    PA_TAG_STATISTICS_OPTION = 132,
    PA_TAG_QUALIFIED_COLUMN = 140,
    PA_TAG_LOAD_COLUMN = 166,
    PA_TAG_LOAD_FORMAT = 167,
    PA_TAG_LOAD_STATISTICS = 206,
};

// Load and unload option codes (the executors' interface).
enum : int32_t {
    PA_LOAD_QUOTES = 0,
    PA_LOAD_ESCAPES = 1,
    PA_LOAD_STRIP = 2,
    PA_LOAD_FORMAT = 3,
    PA_LOAD_DELIMITED_BY = 4,
    PA_LOAD_ORDER = 5,
    PA_LOAD_ESCAPE_CHAR = 6,
    PA_LOAD_HEXADECIMAL = 7,
    PA_LOAD_WITH_CHECKPOINT = 8,
    PA_LOAD_CHECK_CONSTRAINTS = 9,
    PA_LOAD_DEFAULTS = 10,
    PA_LOAD_APPEND = 11,
    PA_LOAD_QUOTE = 12,
    PA_LOAD_WITH_RESULT_SET = 14,
    PA_LOAD_WITH_BATCH = 15,
    PA_LOAD_ROW_DELIMITED_BY = 23,
    PA_LOAD_PCTFREE = 43,
    PA_LOAD_COMPUTES = 44,
    PA_LOAD_ENCODING = 45,
    PA_LOAD_COMMENTS_INTRODUCED_BY = 46,
};

// table.column with the table's object name.
struct pa_QualifiedColumn {
    pa_ObjectName *table;
    char *column;
};

// Column format kinds 0 BINARY (value 1 WITH NULL BYTE), 1 ASCII(n),
// 2 PREFIX n, 3 a format string, 4 DATE(format), 5 DATETIME(format);
// FILLER kinds 0 FILLER(), 1 FILLER(n), 2 FILLER(PREFIX n), 3 FILLER(string).
struct pa_LoadFormat {
    int32_t kind;
    char *text;
    int32_t value;
};

enum : uint8_t { PA_NULL_BLANKS = 0x01, PA_NULL_ZEROS = 0x02 };
struct pa_LoadColumn {
    char *name;
    pa_LoadFormat *format;
    pa_LoadFormat *filler;
    pa_List *null_values;  // string leaves
    uint8_t flags;
};

// Statistics setting: 1 ON [ALL COLUMNS], 2 OFF, 3 ON KEY COLUMNS, 4 a column list.
struct pa_StatisticsOption {
    int32_t kind;
    pa_List *columns;
};

struct pa_LoadTable {
    pa_TableName *table;
    pa_List *files;  // LOAD: the sources; UNLOAD TABLE: the one target
    pa_LoadOption *options;
    pa_List *columns;  // pa_LoadColumn items
    pa_Node *query_block;  // cleared by the builder; LOAD: the block annotation builds over the table
    pa_StatisticsOption *statistics;
    int32_t flag;  // UNLOAD: 1 for a materialized view
};

struct pa_UnloadQuery {
    pa_Node *query;
    pa_List *targets;
    pa_LoadOption *options;
};

struct pa_LoadStatistics {
    pa_QualifiedColumn *column;
    int32_t numbers[4];
    pa_Node *binary[2];
};

pa_QualifiedColumn *pa_qualified_column(pa_ParseContext *context, pa_ObjectName *table, char *column);
pa_Node *pa_truncate(pa_ParseContext *context, pa_TableName *table);
pa_Node *pa_readtext(pa_ParseContext *context, pa_QualifiedColumn *column, pa_Node *text_pointer, pa_Node *offset,
                     pa_Node *size, int holdlock);
pa_Node *pa_writetext(pa_ParseContext *context, pa_QualifiedColumn *column, pa_Node *text_pointer, int with_log,
                      pa_Node *data, pa_Node *timestamp, int bulk);

pa_LoadOption *pa_load_option_text(pa_ParseContext *context, int kind, pa_Node *string);
// FORMAT 'text': only "ascii" in any letter case (format 0).
pa_LoadOption *pa_load_format_option(pa_ParseContext *context, pa_Node *string);
pa_LoadFormat *pa_load_format(pa_ParseContext *context, int kind, int32_t value, pa_Node *text);
pa_LoadFormat *pa_load_filler(pa_ParseContext *context, int kind, int32_t value, pa_Node *text);
pa_LoadColumn *pa_load_column(pa_ParseContext *context, char *name, pa_LoadFormat *format, pa_LoadColumn *nulls,
                              pa_LoadFormat *filler);
// One null record collects the NULL ( ... ) items: BLANKS, ZEROS or a string.
pa_LoadColumn *pa_load_null_item(pa_ParseContext *context, pa_LoadColumn *nulls, int flag, pa_Node *string);
pa_StatisticsOption *pa_load_statistics_option(pa_ParseContext *context, int kind, pa_List *columns);
pa_LoadTable *pa_load_table(pa_ParseContext *context, pa_TableName *table, pa_List *files, pa_LoadOption *options,
                            pa_List *columns, pa_StatisticsOption *statistics);
pa_LoadTable *pa_unload_table(pa_ParseContext *context, pa_TableName *table, pa_Node *file, pa_LoadOption *options,
                              int view);
// The query's FOR clause gets FOR READ ONLY.
pa_UnloadQuery *pa_unload_select(pa_ParseContext *context, pa_Node *query, pa_Node *file, pa_LoadOption *options);
pa_LoadStatistics *pa_load_statistics(pa_ParseContext *context, pa_QualifiedColumn *column, int32_t n1, int32_t n2,
                                      int32_t n3, int32_t n4, pa_Node *binary1, pa_Node *binary2);

