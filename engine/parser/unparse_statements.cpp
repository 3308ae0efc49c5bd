// The unparser's statement driver: per statement the source line, label,
// dialect, note and head tokens, the kind's printer and the OPTION clause;
// statement lists in their three modes; the printers of transaction
// control, queries as statements, the data-movement statements beside
// INSERT, UPDATE and DELETE, the option lists they share with LOAD, and the
// two special roots (the trigger that carries out a foreign key's
// referential action, and one option setting).
#include <string.h>

#include "engine/parser/constants.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/dml_statements.h"
#include "engine/parser/keywords.h"
#include "engine/parser/procedural_builders.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statement_heads_gen.h"
#include "engine/parser/statements.h"
#include "engine/parser/transactions.h"
#include "engine/parser/unparse_writer.h"

namespace {

const pa_Constant *string_of(const pa_Node *n) { return static_cast<const pa_Constant *>(n); }

// The line a statement starts at. (A view's name record keeps its token's
// offset, not its line, so a view starts at its statement's line too.)
int start_line(const pa_Statement *s) { return s->line; }

// The bound is tested first because the kind indexes pa_statement_native_only below. ALTER TABLE
// is decided by its content instead of the table: it counts as native only unless it is a plain
// add.
bool native_only(const pa_Statement *s) {
    if (s->kind >= PA_STATEMENT_HEAD_KINDS) return false;
    if (s->kind == PA_KIND_ALTER_TABLE) return !unp_alter_table_is_plain_add(s);
    return pa_statement_native_only[s->kind] != 0;
}

// Both the record and the flag are needed for the named form. COMMIT without a record, or with the
// flag clear, prints WORK, and the name is then not looked at.
void transaction_name(pa_UnparseContext *u, const pa_Statement *s) {
    const pa_TransactionRecord *t = static_cast<const pa_TransactionRecord *>(s->record);
    if (t != nullptr && (t->flags & PA_TRANSACTION_NAMED_FORM)) {
        unp_put_token(u, PA_KW_TRANSACTION);
        unp_put_identifier(u, t->name);
    } else {
        unp_put_token(u, PA_KW_WORK);
    }
}

// Prints table.column as one reference. The node types are checked before the casts, so a null or
// a node of another type raises before anything of the reference is written.
void text_column(pa_UnparseContext *u, const pa_Node *table, const pa_Node *column) {
    if (table == nullptr || table->type != E_TABLE_NAME || column == nullptr || column->type != E_COLUMN)
        unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    unp_table_reference(u, static_cast<const pa_TableName *>(table), UNP_NO_STATEMENT);
    unp_put_dot(u);
    unp_put_identifier(u, static_cast<const pa_ColumnRef *>(column)->name);
}

// The bulk flag changes two things besides the keyword: the timestamp is printed only with it, and
// the data expression only without it. A timestamp on a statement that isn't bulk is dropped.
void writetext(pa_UnparseContext *u, const pa_WriteText *w) {
    if (w->bulk) unp_put_token(u, PA_KW_BULK);
    text_column(u, w->table, w->column);
    unp_expression(u, w->text_pointer);
    if (w->bulk && w->timestamp != nullptr) {
        unp_put_token(u, PA_KW_TIMESTAMP);
        unp_put_token(u, 127);
        unp_expression(u, w->timestamp);
    }
    if (w->with_log) {
        unp_put_token(u, PA_KW_WITH);
        unp_put_token(u, PA_KW_LOG);
    }
    if (!w->bulk) unp_expression(u, w->data);
}

void readtext(pa_UnparseContext *u, const pa_ReadText *r) {
    text_column(u, r->table, r->column);
    unp_expression(u, r->text_pointer);
    unp_expression(u, r->offset);
    unp_expression(u, r->size_expr);
    if (r->holdlock) unp_put_token(u, PA_KW_HOLDLOCK);
}

// Here value is the length of the text, while other format kinds use the same field as a number or
// a flag. The length is passed on explicitly, so the text isn't measured by a terminator.
void format_text(pa_UnparseContext *u, const pa_LoadFormat *f) {
    unp_put_string_literal(u, f->text != nullptr ? f->text : "", size_t(f->value));
}

// A LOAD column: name, input format, NULL ( ... ), or a FILLER.
void load_column(pa_UnparseContext *u, const pa_LoadColumn *c) {
    if (c == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    // A filler stands for the whole column entry: the return below skips the name, the format and
    // the NULL list.
    if (c->filler != nullptr) {
        const pa_LoadFormat *f = c->filler;
        unp_put_token(u, PA_KW_FILLER);
        unp_put_token(u, '(');
        // Kind 0 leaves the parentheses empty, 1 puts a number in them, 2 puts PREFIX and a
        // number, 3 a string. A filler of kind 2 with value 4 prints FILLER(PREFIX 4).
        switch (f->kind) {
        case 0: break;
        case 1: unp_put_int32(u, f->value); break;
        case 2: unp_put_token(u, PA_KW_PREFIX); unp_put_int32(u, f->value); break;
        case 3: format_text(u, f); break;
        default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        }
        unp_put_token(u, ')');
        return;
    }
    unp_put_identifier(u, c->name);
    if (const pa_LoadFormat *f = c->format) {
        // Kinds 2 and 3 print as they do for a filler, but 0 and 1 differ: for 0 value is a flag
        // that adds WITH NULL BYTE, and for 1 it is the number inside ASCII( ). Kinds 4 and 5
        // exist only here.
        switch (f->kind) {
        case 0:
            unp_put_token(u, PA_KW_BINARY);
            if (f->value) {
                unp_put_token(u, PA_KW_WITH);
                unp_put_token(u, PA_KW_NULL);
                unp_put_token(u, PA_KW_BYTE);
            }
            break;
        case 1:
            unp_put_token(u, PA_KW_ASCII);
            unp_put_token(u, '(');
            unp_put_int32(u, f->value);
            unp_put_token(u, ')');
            break;
        case 2: unp_put_token(u, PA_KW_PREFIX); unp_put_int32(u, f->value); break;
        case 3: format_text(u, f); break;
        case 4:
        case 5:
            unp_put_token(u, f->kind == 4 ? PA_KW_DATE : PA_KW_DATETIME);
            unp_put_token(u, '(');
            format_text(u, f);
            unp_put_token(u, ')');
            break;
        default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        }
    }
    // The NULL list has three sources, two flags and a list of values. With none of them present
    // the clause is left out, as the parentheses would otherwise be empty.
    if (c->null_values == nullptr && !(c->flags & (PA_NULL_BLANKS | PA_NULL_ZEROS))) return;
    unp_put_token(u, PA_KW_NULL);
    unp_put_token(u, '(');
    bool first = true;
    // Each source may be absent, so the comma is put before an entry and not after it. With only
    // PA_NULL_ZEROS and one value 'x' the first call prints no comma and the second does, giving
    // NULL(ZEROS, 'x').
    auto separate = [u, &first]() {
        if (!first) unp_put_token(u, ',');
        first = false;
    };
    if (c->flags & PA_NULL_BLANKS) {
        separate();
        unp_put_token(u, PA_KW_BLANKS);
    }
    if (c->flags & PA_NULL_ZEROS) {
        separate();
        unp_put_token(u, PA_KW_ZEROS);
    }
    for (const pa_List *l = c->null_values; l != nullptr; l = l->next) {
        separate();
        unp_expression(u, static_cast<const pa_Node *>(l->item));
    }
    unp_put_token(u, ')');
}

void load_table(pa_UnparseContext *u, const pa_LoadTable *l) {
    if (l == nullptr || l->table == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    unp_put_token(u, PA_KW_TABLE);
    unp_table_reference(u, l->table, PA_KIND_LOAD_TABLE);
    // A null list means that the statement names no columns, and the parentheses go with it.
    if (l->columns != nullptr) {
        unp_put_token(u, '(');
        for (const pa_List *c = l->columns; c != nullptr; c = c->next) {
            load_column(u, static_cast<const pa_LoadColumn *>(c->item));
            if (c->next != nullptr) unp_put_token(u, ',');
        }
        unp_put_token(u, ')');
    }
    unp_put_token(u, PA_KW_FROM);
    unp_expression_list(u, l->files);
    unp_load_options(u, l->options);
    if (const pa_StatisticsOption *st = l->statistics) {
        unp_put_token(u, PA_KW_STATISTICS);
        // Kind 1 prints ON ALL COLUMNS, 2 OFF, 3 ON KEY COLUMNS and 4 ON with a list of names. The
        // items of that list are plain strings, unlike the pa_LoadColumn records of the list
        // above.
        switch (st->kind) {
        case 1:
            unp_put_token(u, PA_KW_ON);
            unp_put_token(u, PA_KW_ALL);
            unp_put_token(u, PA_KW_COLUMNS);
            break;
        case 2: unp_put_token(u, PA_KW_OFF); break;
        case 3:
            unp_put_token(u, PA_KW_ON);
            unp_put_token(u, PA_KW_KEY);
            unp_put_token(u, PA_KW_COLUMNS);
            break;
        case 4:
            unp_put_token(u, PA_KW_ON);
            unp_put_token(u, '(');
            for (const pa_List *c = st->columns; c != nullptr; c = c->next) {
                unp_put_identifier(u, static_cast<const char *>(c->item));
                if (c->next != nullptr) unp_put_token(u, ',');
            }
            unp_put_token(u, ')');
            break;
        default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        }
    }
}

// Uses the record type of LOAD TABLE, with flag choosing between MATERIALIZED VIEW and TABLE. Only
// the first item of files is printed, as the single target after TO, which is why an empty list
// raises.
void unload_table(pa_UnparseContext *u, const pa_LoadTable *l) {
    if (l == nullptr || l->table == nullptr || l->files == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    if (l->flag) {
        unp_put_token(u, PA_KW_MATERIALIZED);
        unp_put_token(u, PA_KW_VIEW);
    } else {
        unp_put_token(u, PA_KW_TABLE);
    }
    unp_table_reference(u, l->table, UNP_NO_STATEMENT);
    unp_put_token(u, PA_KW_TO);
    unp_expression(u, static_cast<const pa_Node *>(l->files->item));
    unp_load_options(u, l->options);
}

void unload_query(pa_UnparseContext *u, const pa_UnloadQuery *q) {
    if (q == nullptr || q->query == nullptr || q->targets == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    unp_query(u, q->query);  // its FOR READ ONLY is UNLOAD's own
    unp_put_token(u, PA_KW_TO);
    // One target is printed, the head of the list; items after it are ignored, as in unload_table.
    unp_expression(u, static_cast<const pa_Node *>(q->targets->item));
    unp_load_options(u, q->options);
}

void load_statistics(pa_UnparseContext *u, const pa_LoadStatistics *l) {
    if (l == nullptr || l->column == nullptr || l->column->table == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    unp_object_name(u, l->column->table, UNP_NO_STATEMENT);
    unp_put_dot(u);
    unp_put_identifier(u, l->column->column);
    // Every number is followed by a comma because the two binary expressions come after them in
    // any case. Numbers 5 and 7 would give 5, 7, then the two expressions parted by a comma.
    for (int32_t n : l->numbers) {
        unp_put_int32(u, n);
        unp_put_token(u, ',');
    }
    unp_expression(u, l->binary[0]);
    unp_put_token(u, ',');
    unp_expression(u, l->binary[1]);
}

// The printers of the kinds this file owns; false for a kind it does not.
bool statement_body(pa_UnparseContext *u, const pa_Statement *s, const pa_Statement **next) {
    // body is the record seen as an expression node and holds only for kinds whose record is one.
    // Cases whose record is a string or another struct cast s->record themselves and must not read
    // body->type.
    const pa_Node *body = static_cast<const pa_Node *>(s->record);
    switch (s->kind) {
    case PA_KIND_QUERY:
        // The driver has already raised the indent for the body. Queries take that step back so
        // that they print at the statement's own level. Nothing needs to add it again, since the
        // driver restores the saved indent at the end. The other cases that lower it rely on the
        // same thing.
        u->indent--;
        if (body == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        unp_query(u, body);
        // The FOR clause is a field of pa_Block, so the node's class has to be checked before the
        // cast. It is printed after the query, and only when xml_flags is 0; a clause with those
        // flags set isn't printed at this point.
        if (pa_node_class(body->type) == PA_CLASS_BLOCK || pa_node_class(body->type) == PA_CLASS_JOIN) {
            const pa_ForClause *f = static_cast<const pa_ForClause *>(static_cast<const pa_Block *>(body)->for_clause);
            if (f != nullptr && f->xml_flags == 0) unp_for_clause(u, f);
        }
        return true;
    case PA_KIND_SELECT_INTO_TABLE:
        // SELECT ... INTO a table: the query keeps its INTO.
        u->indent--;
        // The record is an E_INSERT node, but only the query inside it is printed; the insert
        // itself doesn't appear in the text.
        if (body == nullptr || body->type != E_INSERT) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        unp_query(u, static_cast<const pa_Insert *>(body)->query);
        return true;
    case PA_KIND_INSERT:
    case PA_KIND_UPDATE:
    case PA_KIND_DELETE:
        unp_data_manipulation(u, body);
        return true;
    case PA_KIND_CREATE_VARIABLE: {
        // A connection's variable: the second dialect declares it.
        u->indent--;
        const pa_VariableDeclaration *v = static_cast<const pa_VariableDeclaration *>(s->record);
        if (v == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        if (u->dialect == PA_DIALECT_SECOND) {
            unp_put_token(u, PA_KW_DECLARE);
        } else {
            unp_put_token(u, PA_KW_CREATE);
            unp_put_token(u, PA_KW_VARIABLE);
        }
        unp_put_variable_name(u, v->name);
        unp_data_type(u, v->data_type);
        return true;
    }
    case PA_KIND_DROP_VARIABLE:
        if (s->record == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        unp_put_variable_name(u, static_cast<const char *>(s->record));
        return true;
    case PA_KIND_SET_VARIABLE:
        u->indent--;
        // The printer's result replaces the driver's next. This is the one case here that can make
        // the caller continue at a statement other than s->next.
        if (body == nullptr || body->type != E_SET_VAR) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        *next = unp_set_variable(u, s);
        return true;
    case PA_KIND_COMMIT:
    case PA_KIND_ROLLBACK:
        transaction_name(u, s);
        return true;
    case PA_KIND_SAVEPOINT:
        u->indent--;
        // The second dialect writes SAVE TRANSACTION and the name, the other one SAVEPOINT and the
        // name.
        if (u->dialect == PA_DIALECT_SECOND) {
            unp_put_token(u, PA_KW_SAVE);
            unp_put_token(u, PA_KW_TRANSACTION);
        } else {
            unp_put_token(u, PA_KW_SAVEPOINT);
        }
        unp_put_identifier(u, static_cast<const char *>(s->record));
        return true;
    case PA_KIND_RELEASE_SAVEPOINT:
        unp_put_identifier(u, static_cast<const char *>(s->record));
        return true;
    case PA_KIND_ROLLBACK_TO_SAVEPOINT:
        // Both forms follow the head that the driver has printed, so only the words after it are
        // chosen here: TRANSACTION, or TO SAVEPOINT, each followed by the name.
        if (u->dialect == PA_DIALECT_SECOND) {
            unp_put_token(u, PA_KW_TRANSACTION);
        } else {
            unp_put_token(u, PA_KW_TO);
            unp_put_token(u, PA_KW_SAVEPOINT);
        }
        unp_put_identifier(u, static_cast<const char *>(s->record));
        return true;
    case PA_KIND_PREPARE_TO_COMMIT:
        if (u->dialect == PA_DIALECT_SECOND) {
            unp_put_token(u, PA_KW_TRANSACTION);
        } else {
            unp_put_token(u, PA_KW_TO);
            unp_put_token(u, PA_KW_COMMIT);
        }
        return true;
    case PA_KIND_BEGIN_TRANSACTION:
        unp_put_identifier(u, static_cast<const char *>(s->record));
        return true;
    case PA_KIND_USE:
        unp_put_identifier(u, static_cast<const char *>(s->record));
        return true;
    case PA_KIND_TRUNCATE_TABLE:
        if (body == nullptr || body->type != E_TRUNCATE) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        // The table may be a node other than a table name. Such a node goes to the expression
        // printer, because the cast to pa_TableName holds only for E_TABLE_NAME.
        if (const pa_Node *table = static_cast<const pa_Truncate *>(body)->table;
            table != nullptr && table->type == E_TABLE_NAME)
            unp_table_reference(u, static_cast<const pa_TableName *>(table), PA_KIND_TRUNCATE_TABLE);
        else
            unp_expression(u, static_cast<const pa_Truncate *>(body)->table);
        return true;
    case PA_KIND_WRITETEXT:
        if (body == nullptr || body->type != E_WRITETEXT) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        writetext(u, static_cast<const pa_WriteText *>(body));
        return true;
    case PA_KIND_READTEXT:
        if (body == nullptr || body->type != E_READTEXT) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        readtext(u, static_cast<const pa_ReadText *>(body));
        return true;
    case PA_KIND_LOAD_TABLE: load_table(u, static_cast<const pa_LoadTable *>(s->record)); return true;
    case PA_KIND_UNLOAD_TABLE: unload_table(u, static_cast<const pa_LoadTable *>(s->record)); return true;
    case PA_KIND_UNLOAD_QUERY: unload_query(u, static_cast<const pa_UnloadQuery *>(s->record)); return true;
    case PA_KIND_LOAD_STATISTICS: load_statistics(u, static_cast<const pa_LoadStatistics *>(s->record)); return true;
    case PA_KIND_CHECKPOINT:
    case PA_KIND_DROP_CACHE:
    case PA_KIND_START_JAVA:
    case PA_KIND_STOP_JAVA:
    case 114:
    case PA_KIND_EMPTY:
        return true;  // the head alone, or nothing
    default:
        // Nothing has been printed for such a kind, which lets the driver go on to unp_definition
        // and unp_utility.
        return false;
    }
}

}  // namespace

// ---- the driver ---------------------------------------------------------------

const pa_Statement *unp_statement(pa_UnparseContext *u, const pa_Statement *s) {
    unp_check_stack(u);
    // This is the answer unless statement_body sets another one. Callers that walk a list should
    // go on from the returned statement and not from s->next.
    const pa_Statement *next = s->next;
    // Dialect and indent live in the shared context and are changed below, so both are saved here
    // and put back on each of the two normal returns. A new early return has to do the same, or
    // the statements after it would print in the wrong dialect or at the wrong depth.
    uint32_t saved_dialect = u->dialect;
    int32_t saved_indent = u->indent;
    unp_set_line(u, start_line(s));
    // A statement parsed in the second dialect prints in it, and so do the
    // statements of its body.
    if ((u->flags & PA_UNP_PER_STATEMENT) && s->second_dialect) u->dialect = PA_DIALECT_SECOND;
    // The label comes after the dialect switch, so it is printed under the statement's own
    // dialect, and before any head, including those of the procedural printers.
    if (s->label != nullptr) unp_put_label(u, s->label);
    // The procedural printers write their own heads and notes.
    if (unp_procedural_statement(u, s)) {
        // This return comes before a note is opened, so there is none to close; only the saved
        // state has to be put back.
        u->indent = saved_indent;
        u->dialect = saved_dialect;
        return next;
    }
    // The note is tried only for native-only statements. The flag keeps what unp_open_note
    // answered, and unp_close_note needs it at the end to know whether this call opened one.
    bool note = native_only(s) && unp_open_note(u);
    // This kind has two uses. Without PA_STMT_DBSPACE_RECORD its record is an expression node,
    // printed alone with neither head nor OPTION clause; with the flag it takes the ordinary path
    // below.
    if (s->kind == PA_KIND_CREATE_DBSPACE && !(s->flags2 & PA_STMT_DBSPACE_RECORD)) {
        // What the expression and search-condition entries answer.
        unp_search_condition(u, static_cast<const pa_Node *>(s->record));
    } else {
        // The kind indexes pa_statement_heads just below, so kinds at or past the bound must be
        // stopped here. An expression statement that the procedural printers did not take has no
        // form at this point either.
        if (s->kind >= PA_STATEMENT_HEAD_KINDS || s->kind == PA_KIND_EXPRESSION_STATEMENT)
            unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        unp_put_token(u, pa_statement_heads[s->kind][0]);
        // DROP MATERIALIZED VIEW shares its kind with DROP VIEW: its own
        // word goes between the head's two.
        if (s->kind == PA_KIND_DROP_VIEW && s->record != nullptr &&
            static_cast<const pa_DropObject *>(s->record)->kind == 1)
            unp_put_token(u, PA_KW_MATERIALIZED);
        unp_put_token(u, pa_statement_heads[s->kind][1]);
        u->indent++;
        // The printers are tried in this order and the first that returns true ends the search.
        // One that doesn't know the kind must return false without printing, or its output would
        // stand before that of the next one. When all three decline, printing raises.
        if (!statement_body(u, s, &next) && !unp_definition(u, s) && !unp_utility(u, s)) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        // The OPTION clause is common to all kinds that come this way, so it follows the body here
        // and not in each printer.
        unp_option_clause(u, static_cast<const pa_QueryOptions *>(s->options));
    }
    u->indent = saved_indent;
    u->dialect = saved_dialect;
    unp_close_note(u, note);
    return next;
}

// ---- option lists -------------------------------------------------------------

void unp_load_options(pa_UnparseContext *u, const pa_LoadOption *options) {
    // Options are printed in list order with nothing between them. What value means depends on the
    // kind: a flag for on_off, the text's length for text, a number for SKIP and PCTFREE, an index
    // into a word table for STRIP and FORMAT.
    for (const pa_LoadOption *o = options; o != nullptr; o = o->next) {
        auto on_off = [u, o]() { unp_put_token(u, o->value != 0 ? PA_KW_ON : PA_KW_OFF); };
        auto text = [u, o]() { unp_put_string_literal(u, o->text != nullptr ? o->text : "", size_t(o->value)); };
        switch (o->kind) {
        case PA_LOAD_QUOTES: unp_put_token(u, PA_KW_QUOTES); on_off(); break;
        case PA_LOAD_ESCAPES: unp_put_token(u, PA_KW_ESCAPES); on_off(); break;
        case PA_LOAD_ORDER: unp_put_token(u, PA_KW_ORDER); on_off(); break;
        case PA_LOAD_HEXADECIMAL: unp_put_token(u, PA_KW_HEXADECIMAL); on_off(); break;
        case PA_LOAD_DEFAULTS: unp_put_token(u, PA_KW_DEFAULTS); on_off(); break;
        case PA_LOAD_APPEND: unp_put_token(u, PA_KW_APPEND); on_off(); break;
        case PA_LOAD_COMPUTES: unp_put_token(u, PA_KW_COMPUTES); on_off(); break;
        case PA_LOAD_WITH_CHECKPOINT:
            unp_put_token(u, PA_KW_WITH);
            unp_put_token(u, PA_KW_CHECKPOINT);
            on_off();
            break;
        case PA_LOAD_CHECK_CONSTRAINTS:
            unp_put_token(u, PA_KW_CHECK);
            unp_put_token(u, PA_KW_CONSTRAINTS);
            on_off();
            break;
        case PA_LOAD_STRIP: {
            // The order of the words is the encoding of value: 0 is OFF, 1 RTRIM, 2 LTRIM, 3 BOTH.
            // The range test guards the index, and a value outside it prints STRIP alone.
            static const int words[] = {PA_KW_OFF, PA_KW_RTRIM, PA_KW_LTRIM, PA_KW_BOTH};
            unp_put_token(u, PA_KW_STRIP);
            if (o->value >= 0 && o->value <= 3) unp_put_token(u, words[o->value]);
            break;
        }
        case PA_LOAD_FORMAT: {
            // Indexed by value like the STRIP words, so 1 prints FORMAT BINARY. Reordering the
            // table would change what stored options print as.
            static const int words[] = {PA_KW_ASCII, PA_KW_BINARY, PA_KW_BCP};
            unp_put_token(u, PA_KW_FORMAT);
            if (o->value >= 0 && o->value <= 2) unp_put_token(u, words[o->value]);
            break;
        }
        case PA_LOAD_DELIMITED_BY:
            unp_put_token(u, PA_KW_DELIMITED);
            unp_put_token(u, PA_KW_BY);
            text();
            break;
        case PA_LOAD_ESCAPE_CHAR:
            unp_put_token(u, PA_KW_ESCAPE);
            unp_put_token(u, PA_KW_CHAR);
            text();
            break;
        case PA_LOAD_QUOTE: unp_put_token(u, PA_KW_QUOTE); text(); break;
        case PA_LOAD_WITH_AUTO_NAME:
            unp_put_token(u, PA_KW_WITH);
            unp_put_token(u, PA_KW_AUTO);
            unp_put_token(u, PA_KW_NAME);
            break;
        case PA_LOAD_ROW_DELIMITED_BY:
            unp_put_token(u, PA_KW_ROW);
            unp_put_token(u, PA_KW_DELIMITED);
            unp_put_token(u, PA_KW_BY);
            text();
            break;
        case PA_LOAD_SKIP: unp_put_token(u, PA_KW_SKIP); unp_put_int32(u, o->value); break;
        case PA_LOAD_PCTFREE: unp_put_token(u, PA_KW_PCTFREE); unp_put_int32(u, o->value); break;
        case PA_LOAD_ENCODING: unp_put_token(u, PA_KW_ENCODING); text(); break;
        case PA_LOAD_COMMENTS_INTRODUCED_BY:
            unp_put_token(u, PA_KW_COMMENTS);
            unp_put_token(u, PA_KW_INTRODUCED);
            unp_put_token(u, PA_KW_BY);
            text();
            break;
        default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        }
    }
}

// ---- the special roots -----------------------------------------------------------

void unp_option_setting(pa_UnparseContext *u, const pa_OptionSetting *o) {
    // The checks are made here because unp_option_assignment reads o and its name without testing
    // them. Anyone calling that function directly must pass a setting with a name.
    if (o == nullptr || o->name == nullptr) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    unp_put_token(u, PA_KW_SET);
    unp_put_token(u, PA_KW_OPTION);
    unp_option_assignment(u, o);
}

void unp_option_assignment(pa_UnparseContext *u, const pa_OptionSetting *o) {
    if (o->user != nullptr) {
        unp_put_identifier(u, o->user);
        unp_put_dot(u);
    }
    unp_put_identifier(u, o->name);
    unp_put_token(u, 127);
    const pa_Node *v = o->value;
    // A missing value and a NULL node both end the text right after the equals sign, with no NULL
    // keyword written.
    if (v == nullptr || v->type == E_NULL) return;
    // A plain string is written straight from its text and stored length. A chained one is left to
    // the expression printer, as are all other node types.
    if (v->type == E_STRING && !(string_of(v)->text_flags & PA_TEXT_CHAINED)) {
        unp_put_string_literal(u, string_of(v)->text, string_of(v)->text_len);
        return;
    }
    unp_expression(u, v);
}

namespace {

// A null owner gives the bare name, otherwise owner.name. The name itself is not checked.
void qualified(pa_UnparseContext *u, const char *owner, const char *name) {
    if (owner != nullptr) {
        unp_put_identifier(u, owner);
        unp_put_dot(u);
    }
    unp_put_identifier(u, name);
}

// Key is the alias of a row image and not always the old one: the cascading update passes "newkey"
// to get newkey.id for a parent column id.
void old_key_column(pa_UnparseContext *u, const char *key, const char *column) {
    unp_put_identifier(u, key);
    unp_put_dot(u);
    unp_put_identifier(u, column);
}

}  // namespace

void unp_referential_action(pa_UnparseContext *u, const pa_ReferentialAction *r) {
    // The two comparisons accept every action from PA_FK_CASCADE to PA_FK_SET_DEFAULT, so they
    // depend on those constants staying next to each other in value. An empty column list is
    // refused because the SET and WHERE lists below would have nothing in them.
    if (r == nullptr || r->columns == nullptr || r->action < PA_FK_CASCADE || r->action > PA_FK_SET_DEFAULT)
        unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    // These two flags shape the whole trigger. A delete that cascades deletes the child rows; the
    // other combinations update them.
    bool update = r->event == PA_REFACTION_UPDATE;
    bool cascade = r->action == PA_FK_CASCADE;
    unp_put_token(u, PA_KW_CREATE);
    unp_put_token(u, PA_KW_TRIGGER);
    unp_put_identifier(u, "REFACTION");
    unp_put_token(u, r->after ? PA_KW_AFTER : PA_KW_BEFORE);
    if (update) {
        // The OF list names the parent's key columns, so an update that sets none of them doesn't
        // fire the trigger.
        unp_put_token(u, PA_KW_UPDATE);
        unp_put_token(u, PA_KW_OF);
        for (const pa_ReferentialColumn *c = r->columns; c != nullptr; c = c->next) {
            unp_put_identifier(u, c->parent_column);
            if (c->next != nullptr) unp_put_token(u, ',');
        }
    } else {
        unp_put_token(u, PA_KW_DELETE);
    }
    unp_put_token(u, PA_KW_ON);
    qualified(u, r->parent_owner, r->parent_name);
    unp_line_break(u);
    unp_put_token(u, PA_KW_REFERENCING);
    unp_put_token(u, PA_KW_OLD);
    unp_put_token(u, PA_KW_AS);
    unp_put_identifier(u, "oldkey");
    // The new row is named only for a cascading update, as that is the one case whose SET list
    // reads newkey. This condition and the one that prints newkey below have to stay in step.
    if (update && cascade) {
        unp_put_token(u, PA_KW_NEW);
        unp_put_token(u, PA_KW_AS);
        unp_put_identifier(u, "newkey");
    }
    unp_line_break(u);
    unp_put_token(u, PA_KW_FOR);
    unp_put_token(u, PA_KW_EACH);
    unp_put_token(u, PA_KW_ROW);
    unp_line_break(u);
    unp_put_token(u, PA_KW_BEGIN);
    u->indent++;
    unp_line_break(u);
    // With cascade on delete this is false and the DELETE branch runs. Inside this branch cascade
    // therefore implies an update, which is what makes newkey available.
    if (update || !cascade) {
        unp_put_token(u, PA_KW_UPDATE);
        qualified(u, r->child_owner, r->child_name);
        unp_put_token(u, PA_KW_SET);
        // Each child column gets one value. For a child column cust that refers to the parent's
        // id, cascade prints cust = newkey.id, and SET NULL prints cust = NULL.
        for (const pa_ReferentialColumn *c = r->columns; c != nullptr; c = c->next) {
            unp_put_identifier(u, c->column);
            unp_put_token(u, 127);
            if (cascade) {
                old_key_column(u, "newkey", c->parent_column);
            } else if (r->action == PA_FK_SET_NULL || c->default_text == nullptr) {
                // SET DEFAULT also ends here when the column has no default text.
                unp_put_token(u, PA_KW_NULL);
            } else {
                // The default is kept as text and goes out as a word, without being turned into a
                // string literal, so it must already be written as it should appear in the
                // statement.
                unp_put_word(u, c->default_text, strlen(c->default_text));
            }
            if (c->next != nullptr) unp_put_token(u, ',');
        }
    } else {
        unp_put_token(u, PA_KW_DELETE);
        unp_put_token(u, PA_KW_FROM);
        qualified(u, r->child_owner, r->child_name);
    }
    unp_line_break(u);
    unp_put_token(u, PA_KW_WHERE);
    // Child rows are found by the old parent key, column by column. With a and b referring to x
    // and y this prints a = oldkey.x AND b = oldkey.y, for the UPDATE and the DELETE alike.
    for (const pa_ReferentialColumn *c = r->columns; c != nullptr; c = c->next) {
        unp_put_identifier(u, c->column);
        unp_put_token(u, 127);
        old_key_column(u, "oldkey", c->parent_column);
        if (c->next != nullptr) unp_put_token(u, PA_KW_AND);
    }
    if (cascade && r->key_changed) {
        unp_put_token(u, PA_KW_AND);
        // The comparisons inside are joined with OR, and AND binds tighter in SQL. Without the
        // parentheses, the later ones would stand apart from the key match and let in rows that
        // don't match it.
        unp_put_token(u, '(');
        for (const pa_ReferentialColumn *c = r->columns; c != nullptr; c = c->next) {
            unp_put_identifier(u, c->parent_column);
            unp_put_token(u, 128);
            old_key_column(u, "oldkey", c->parent_column);
            if (c->next != nullptr) unp_put_token(u, PA_KW_OR);
        }
        unp_put_token(u, ')');
    }
    // The indent goes back before the line break, so that END starts at the level of BEGIN.
    u->indent--;
    unp_line_break(u);
    unp_put_token(u, PA_KW_END);
}
