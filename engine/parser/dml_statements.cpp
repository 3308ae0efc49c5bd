// Data-movement builders (see dml_statements.h).
#include "engine/parser/dml_statements.h"

#include <strings.h>

#include "engine/parser/dml.h"
#include "engine/parser/expressions.h"
#include "engine/parser/queries.h"
#include "engine/semantic/node_init.h"

namespace {

// Carries all four parts of the name over, while column_of below uses only owner and table name to
// qualify the column.
pa_TableName *table_of(pa_ParseContext *context, const pa_ObjectName *name) {
    return pa_table_name(context, name->server, name->database, name->owner, name->name);
}

pa_Node *column_of(pa_ParseContext *context, const pa_QualifiedColumn *column) {
    return pa_name(context, column->table->owner, column->table->name, column->column);
}

// An unchecked cast: callers must pass a constant node, as its text and length are read straight
// away.
pa_Constant *constant_of(pa_Node *n) { return static_cast<pa_Constant *>(n); }

}  // namespace

// The name length is checked before the record is made. The table record is kept by pointer, and
// text_block later reads its parts, so it must be present for READTEXT and WRITETEXT.
pa_QualifiedColumn *pa_qualified_column(pa_ParseContext *context, pa_ObjectName *table, char *column) {
    pa_check_name_length(context, column);
    pa_QualifiedColumn *c = pa_new_record<pa_QualifiedColumn>(context, PA_TAG_QUALIFIED_COLUMN);
    c->table = table;
    c->column = column;
    return c;
}

pa_Node *pa_truncate(pa_ParseContext *context, pa_TableName *table) {
    pa_check_heap(context);
    // The table is required: the statement has no other source for its line.
    pa_Truncate *n = static_cast<pa_Truncate *>(pa_node_new(context->heap, E_TRUNCATE, table->line));
    InitTruncateNode(n);
    n->line = table->line;
    n->table = table;
    return n;
}

namespace {

// A READTEXT or WRITETEXT block at the current line over the column's table.
template <class T>
T *text_block(pa_ParseContext *context, uint32_t type, void (*init)(T *), const pa_QualifiedColumn *column) {
    // The heap check comes before the allocation, as in the other node builders. The init function
    // must belong to the same node type as T, since it receives the fresh node directly.
    pa_check_heap(context);
    int line = pa_current_line(context);
    T *n = static_cast<T *>(pa_node_new(context->heap, type, line));
    init(n);
    n->line = int16_t(line);
    // One qualified column yields two separate nodes: the table the block works on and the column
    // expression naming it.
    n->table = table_of(context, column->table);
    n->column = column_of(context, column);
    return n;
}

}  // namespace

pa_Node *pa_readtext(pa_ParseContext *context, pa_QualifiedColumn *column, pa_Node *text_pointer, pa_Node *offset,
                     pa_Node *size, int holdlock) {
    pa_ReadText *n = text_block(context, E_READTEXT, InitReadTextNode, column);
    n->text_pointer = text_pointer;
    n->offset = offset;
    n->size_expr = size;
    n->holdlock = holdlock;
    return n;
}

pa_Node *pa_writetext(pa_ParseContext *context, pa_QualifiedColumn *column, pa_Node *text_pointer, int with_log,
                      pa_Node *data, pa_Node *timestamp, int bulk) {
    pa_WriteText *n = text_block(context, E_WRITETEXT, InitWriteTextNode, column);
    n->text_pointer = text_pointer;
    n->data = data;
    n->with_log = with_log;
    n->timestamp = timestamp;
    n->bulk = bulk;
    return n;
}

// ---- LOAD and UNLOAD ------------------------------------------------------------

pa_LoadOption *pa_load_option_text(pa_ParseContext *context, int kind, pa_Node *string) {
    // Starting from 0 leaves both value64 halves zero; only value then receives the text length.
    // For 'abc' the option has value 3 and value64_low 0, so the length must be read from value.
    // The text pointer is shared with the constant, not copied.
    pa_LoadOption *o = pa_load_option_value(context, kind, 0);
    o->text = constant_of(string)->text;
    o->value = constant_of(string)->text_len;
    return o;
}

pa_LoadOption *pa_load_format_option(pa_ParseContext *context, pa_Node *string) {
    pa_Constant *c = constant_of(string);
    // The length test turns the five-character comparison into an exact match: 'ASCII' passes in
    // either case, while 'asciix', with length 6, is refused. The word itself isn't kept; the
    // option is stored with value 0.
    if (c->text_len != 5 || strncasecmp(c->text, "ascii", 5) != 0) pa_syntax_error(context, nullptr);
    return pa_load_option_value(context, PA_LOAD_FORMAT, 0);
}

namespace {

pa_LoadFormat *format_record(pa_ParseContext *context, int kind, int32_t value, pa_Node *text) {
    pa_LoadFormat *f = pa_new_record<pa_LoadFormat>(context, PA_TAG_LOAD_FORMAT);
    f->kind = kind;
    f->value = value;
    // A text takes over the value field with its length, so the number passed in survives only
    // when there is no text.
    if (text != nullptr) {
        f->text = constant_of(text)->text;
        f->value = constant_of(text)->text_len;
    }
    return f;
}

}  // namespace

pa_LoadFormat *pa_load_format(pa_ParseContext *context, int kind, int32_t value, pa_Node *text) {
    // For kind 2 only 1, 2 and 4 are accepted, so 3 is a syntax error; other kinds take the number
    // unchecked. The test sees the number as passed, before format_record may replace it with a
    // text length.
    if (kind == 2 && value != 1 && value != 2 && value != 4) pa_syntax_error(context, nullptr);
    return format_record(context, kind, value, text);
}

// Applies the same rule and builds the same record as pa_load_format; what makes it a filler is
// the slot it gets in pa_load_column.
pa_LoadFormat *pa_load_filler(pa_ParseContext *context, int kind, int32_t value, pa_Node *text) {
    if (kind == 2 && value != 1 && value != 2 && value != 4) pa_syntax_error(context, nullptr);
    return format_record(context, kind, value, text);
}

pa_LoadColumn *pa_load_column(pa_ParseContext *context, char *name, pa_LoadFormat *format, pa_LoadColumn *nulls,
                              pa_LoadFormat *filler) {
    pa_check_name_length(context, name);
    pa_LoadColumn *c = pa_new_record<pa_LoadColumn>(context, PA_TAG_LOAD_COLUMN);
    c->name = name;
    c->format = format;
    c->filler = filler;
    // nulls is a carrier filled by pa_load_null_item: just its null values and flags move to the
    // real column, and its other fields are ignored. The value list is shared between the two
    // records.
    if (nulls != nullptr) {
        c->null_values = nulls->null_values;
        c->flags = nulls->flags;
    }
    return c;
}

pa_LoadColumn *pa_load_null_item(pa_ParseContext *context, pa_LoadColumn *nulls, int flag, pa_Node *string) {
    // The first item creates a nameless column record as the carrier; later calls must pass the
    // returned pointer back in to add to it.
    if (nulls == nullptr) nulls = pa_load_column(context, nullptr, nullptr, nullptr, nullptr);
    // Flags accumulate: items with flags 1 and 2 leave 3. An item without a string changes only
    // the flags, while strings are appended in the order given.
    nulls->flags |= uint8_t(flag);
    if (string != nullptr) nulls->null_values = pa_list_append(context, nulls->null_values, string);
    return nulls;
}

pa_StatisticsOption *pa_load_statistics_option(pa_ParseContext *context, int kind, pa_List *columns) {
    pa_StatisticsOption *s = pa_new_record<pa_StatisticsOption>(context, PA_TAG_STATISTICS_OPTION);
    s->kind = kind;
    s->columns = columns;
    return s;
}

pa_LoadTable *pa_load_table(pa_ParseContext *context, pa_TableName *table, pa_List *files, pa_LoadOption *options,
                            pa_List *columns, pa_StatisticsOption *statistics) {
    pa_LoadTable *l = pa_new_record<pa_LoadTable>(context, PA_TAG_LOAD_TABLE);
    l->table = table;
    l->files = files;
    l->options = options;
    l->columns = columns;
    l->statistics = statistics;
    return l;
}

pa_LoadTable *pa_unload_table(pa_ParseContext *context, pa_TableName *table, pa_Node *file, pa_LoadOption *options,
                              int view) {
    // The single file is wrapped in a list so that UNLOAD can use the LOAD record, with no columns
    // and no statistics.
    pa_LoadTable *l = pa_load_table(context, table, pa_list_append(context, nullptr, file), options, nullptr, nullptr);
    l->flag = view;
    return l;
}

pa_UnloadQuery *pa_unload_select(pa_ParseContext *context, pa_Node *query, pa_Node *file, pa_LoadOption *options) {
    // Only a query block is touched, and it is changed in place; a null query or a node of another
    // class goes into the record as it came.
    if (query != nullptr && pa_node_class(query->type) == PA_CLASS_BLOCK) {
        pa_Block *q = static_cast<pa_Block *>(query);
        pa_ForClause *f = static_cast<pa_ForClause *>(q->for_clause);
        // A block without a FOR clause gets an empty one to hold the read-only flag. An existing
        // clause keeps its other cursor flags, since the bit is added with OR.
        if (f == nullptr) q->for_clause = f = pa_for_clause(context, 0, 0, nullptr);
        f->cursor_flags |= PA_CURSOR_READ_ONLY;
    }
    pa_UnloadQuery *u = pa_new_record<pa_UnloadQuery>(context, PA_TAG_UNLOAD_QUERY);
    u->query = query;
    u->targets = pa_list_append(context, nullptr, file);
    u->options = options;
    return u;
}

pa_LoadStatistics *pa_load_statistics(pa_ParseContext *context, pa_QualifiedColumn *column, int32_t n1, int32_t n2,
                                      int32_t n3, int32_t n4, pa_Node *binary1, pa_Node *binary2) {
    // The four numbers and two binary values are stored by position and unchecked, so the argument
    // order is the only thing that tells them apart.
    pa_LoadStatistics *s = pa_new_record<pa_LoadStatistics>(context, PA_TAG_LOAD_STATISTICS);
    s->column = column;
    s->numbers[0] = n1;
    s->numbers[1] = n2;
    s->numbers[2] = n3;
    s->numbers[3] = n4;
    s->binary[0] = binary1;
    s->binary[1] = binary2;
    return s;
}

