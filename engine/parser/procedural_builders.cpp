// The statements of procedure bodies and batches (see procedural_builders.h).
#include "engine/parser/procedural_builders.h"

#include <string.h>

#include "engine/parser/constants.h"
#include "engine/parser/expressions.h"
#include "engine/parser/queries.h"
#include "utils/etc/collation.h"

namespace {

// An end label must be the label itself (the same interned name).
void check_end_label(pa_ParseContext *context, const char *label, char *end_label) {
    // Names are compared by pointer, so both labels must come from the same interning. An omitted
    // end label is accepted, while an end label on an unlabelled statement is a syntax error,
    // because a null label never equals it.
    if (end_label != nullptr && end_label != label) pa_syntax_error(context, end_label);
}

// Gives a name only to variables and exceptions. Cursors, tables and empty declarations yield
// null, which pa_check_duplicate_declarations takes as nothing to compare.
const char *declared_name(const pa_Declaration *d) {
    if (d == nullptr || d->object == nullptr) return nullptr;
    if (d->kind == PA_DECLARE_VARIABLE) return static_cast<const pa_VariableDeclaration *>(d->object)->name;
    if (d->kind == PA_DECLARE_EXCEPTION) return static_cast<const pa_ExceptionDeclaration *>(d->object)->name;
    return nullptr;
}

// Looks at the head of the declaration list only. The record is cast without a check, so the
// caller must already know that the statement is a DECLARE, as pa_declare_opens_scope does by
// testing the kind first.
const pa_Declaration *first_declaration(const pa_Statement *s) {
    const pa_DeclareScope *scope = static_cast<const pa_DeclareScope *>(s->record);
    if (scope == nullptr || scope->declarations == nullptr) return nullptr;
    return static_cast<const pa_Declaration *>(scope->declarations->item);
}

}  // namespace

pa_TriggerName *pa_trigger_name(pa_ParseContext *context, pa_ObjectName *table, char *name) {
    pa_check_name_length(context, name);
    pa_TriggerName *t = pa_new_record<pa_TriggerName>(context, PA_TAG_TRIGGER_NAME);
    t->table = table;
    t->name = name;
    return t;
}

int pa_statement_start_line(pa_ParseContext *context) {
    // The lexer stands just past the look-ahead, unless it read a word
    // further to fuse two words into one token.
    const pa_Lexer *lx = &context->lexer;
    return lx->pending_token >= 0 ? lx->token_line : lx->line;
}

// ---- compound statements ---------------------------------------------------------

pa_Compound *pa_compound(pa_ParseContext *context, char *label, char *end_label, pa_List *declarations,
                         pa_Statement *statements, int atomic, pa_List *handlers) {
    check_end_label(context, label, end_label);
    pa_Compound *c = pa_new_record<pa_Compound>(context, PA_TAG_COMPOUND);
    c->statements = statements;
    c->declarations = declarations;
    c->label = label;
    c->handlers = handlers;
    // The offset is cut to 16 bits, so it is exact only up to 65535: an offset of 70000 is stored
    // as 4464.
    c->position = uint16_t(context->lexer.token_offset);
    c->atomic = uint8_t(atomic != 0);
    // Taken from where the lexer stands now, so the record has to be built as the statement's end
    // is reached, not later.
    c->end_line = uint16_t(context->lexer.line);
    pa_check_duplicate_declarations(context, declarations);
    return c;
}

// Compares each named declaration with those after it. Variables and exceptions share one set of
// names here, so a variable and an exception called the same clash too. The error carries the
// earlier declaration's spelling.
void pa_check_duplicate_declarations(pa_ParseContext *context, pa_List *declarations) {
    for (pa_List *a = declarations; a != nullptr; a = a->next) {
        const char *name = declared_name(static_cast<const pa_Declaration *>(a->item));
        if (name == nullptr) continue;
        // Starting just after a means that each pair is met once: three declarations need three
        // comparisons, not nine.
        for (pa_List *b = a->next; b != nullptr; b = b->next)
            if (pa_same_name(context, name, declared_name(static_cast<const pa_Declaration *>(b->item))))
                pa_raise(context, PA_STATUS_DUPLICATE_VARIABLE, name);
    }
}

// The kind must match the real type of object, since declared_name picks its cast from the kind
// alone.
pa_Declaration *pa_declaration(pa_ParseContext *context, void *object, int kind) {
    pa_Declaration *d = pa_new_record<pa_Declaration>(context, PA_TAG_DECLARATION);
    d->object = object;
    d->position = uint16_t(context->lexer.token_offset);
    d->kind = kind;
    return d;
}

pa_VariableDeclaration *pa_variable_declaration(pa_ParseContext *context, char *name, pa_DataType *data_type) {
    pa_check_name_length(context, name);
    pa_VariableDeclaration *v = pa_new_record<pa_VariableDeclaration>(context, PA_TAG_VARIABLE_DECLARATION);
    v->name = name;
    v->data_type = data_type;
    return v;
}

pa_ExceptionDeclaration *pa_exception_declaration(pa_ParseContext *context, char *name, char *sqlstate) {
    pa_ExceptionDeclaration *e = pa_new_record<pa_ExceptionDeclaration>(context, PA_TAG_EXCEPTION_DECLARATION);
    e->name = name;
    e->sqlstate = sqlstate;
    return e;
}

pa_ExceptionHandler *pa_exception_handler(pa_ParseContext *context, pa_List *names, pa_Statement *statements) {
    pa_ExceptionHandler *h = pa_new_record<pa_ExceptionHandler>(context, PA_TAG_EXCEPTION_HANDLER);
    h->names = names;
    h->statements = statements;
    return h;
}

// ---- control flow ------------------------------------------------------------------

pa_IfRecord *pa_if(pa_ParseContext *context, pa_Node *condition, pa_Statement *then_statements, pa_IfRecord *elseifs,
                   pa_Statement *else_statements) {
    pa_IfRecord *r = pa_new_record<pa_IfRecord>(context, PA_TAG_IF);
    r->condition = pa_condition_statement(context, condition);
    r->then_statements = then_statements;
    // The ELSEIF branches arrive as a chain already built by pa_elseif. The ELSE statements are
    // kept on this first record, not on the last branch.
    r->next_branch = elseifs;
    r->else_statements = else_statements;
    return r;
}

// Adds a branch at the tail and returns the head, so the caller must keep the returned pointer:
// for the first ELSEIF it is the new record itself. The walk relies on next_branch being null in a
// new record, because nothing here sets it.
pa_IfRecord *pa_elseif(pa_ParseContext *context, pa_IfRecord *list, pa_Node *condition, pa_Statement *statements) {
    pa_IfRecord *r = pa_new_record<pa_IfRecord>(context, PA_TAG_IF);
    r->condition = pa_condition_statement(context, condition);
    r->then_statements = statements;
    if (list == nullptr) return r;
    pa_IfRecord *tail = list;
    while (tail->next_branch != nullptr) tail = tail->next_branch;
    tail->next_branch = r;
    return list;
}

pa_CaseStatement *pa_case_statement(pa_ParseContext *context, pa_Node *operand, pa_CaseWhen *whens,
                                    pa_Statement *else_statements) {
    // A simple CASE compares its operand with each branch's value.
    for (pa_CaseWhen *w = whens; operand != nullptr && w != nullptr; w = w->next) {
        // pa_case_when has already wrapped the bare WHEN value in a condition statement, so the
        // expression is replaced inside that wrapper. A searched CASE has no operand, the loop
        // does not run, and its conditions stay as written.
        pa_ExprStmt *e = static_cast<pa_ExprStmt *>(w->condition->record);
        pa_Node *value = e->expr;
        // In SQL a comparison with NULL is never true, so WHEN NULL has to become a null test.
        // CASE x WHEN 1 WHEN NULL turns into the conditions x = 1 and x IS NULL. The same operand
        // node is shared by all the branches, so changing it through one changes it for the
        // others.
        e->expr = value->type == E_NULL ? pa_unary(context, E_IS_NULL, operand) : pa_binary(context, E_EQ, operand, value);
        // The comparison is built only once the whole CASE has been read, so it takes the line of
        // its WHEN value instead of a later one.
        e->expr->line = value->line;
    }
    pa_CaseStatement *c = pa_new_record<pa_CaseStatement>(context, PA_TAG_CASE_STATEMENT);
    c->operand = operand;
    c->whens = whens;
    c->else_statements = else_statements;
    return c;
}

pa_CaseWhen *pa_case_when(pa_ParseContext *context, pa_CaseWhen *list, pa_Node *value, pa_Statement *statements) {
    pa_Node *condition = value;
    pa_CaseWhen *w = pa_new_record<pa_CaseWhen>(context, PA_TAG_CASE_WHEN);
    w->condition = pa_condition_statement(context, condition);
    w->statements = statements;
    return pa_chain_concat(list, w);
}

pa_Loop *pa_loop(pa_ParseContext *context, char *label, char *end_label, pa_Node *condition, pa_Statement *body) {
    check_end_label(context, label, end_label);
    pa_Loop *l = pa_new_record<pa_Loop>(context, PA_TAG_LOOP);
    l->body = body;
    l->label = label;
    l->condition = pa_condition_statement(context, condition);
    return l;
}

// Wraps the loop in a compound statement of its own, which gives the cursor a scope: the
// compound's declarations hold the cursor and its single statement is the FOR. The cursor is
// reachable both from that declaration and from the loop record. The line comes from the caller
// because the body has already been read by now.
pa_Statement *pa_for_loop(pa_ParseContext *context, char *name, pa_CursorDeclaration *cursor, pa_Statement *body,
                          int line) {
    pa_ForLoop *f = pa_new_record<pa_ForLoop>(context, PA_TAG_FOR_LOOP);
    f->name = name;
    f->cursor = cursor;
    f->body = body;
    pa_Statement *loop = pa_statement(context, PA_KIND_FOR, f);
    loop->line = uint16_t(line);
    loop->next = nullptr;
    pa_List *declarations = pa_list_append(context, nullptr, pa_declaration(context, cursor, PA_DECLARE_CURSOR));
    pa_Statement *compound =
        pa_statement(context, PA_KIND_COMPOUND, pa_compound(context, nullptr, nullptr, declarations, loop, 0, nullptr));
    compound->line = uint16_t(line);
    return compound;
}

// Here loop is the outer compound statement returned by pa_for_loop, not the FOR inside it. The
// label therefore goes on the compound record, and passing the inner statement would write through
// the wrong type.
pa_Statement *pa_for_loop_label(pa_ParseContext *context, pa_Statement *loop, char *label, char *end_label) {
    check_end_label(context, label, end_label);
    static_cast<pa_Compound *>(loop->record)->label = label;
    return loop;
}

// ---- cursors ----------------------------------------------------------------------------

pa_CursorDeclaration *pa_cursor_source(pa_ParseContext *context, int kind, void *source, pa_ForClause *for_clause) {
    pa_CursorDeclaration *c = pa_new_record<pa_CursorDeclaration>(context, PA_TAG_CURSOR);
    c->source = source;
    c->source_kind = kind;
    c->for_clause = for_clause;
    return c;
}

// Completes a record begun by pa_cursor_source with its name, scroll flags and number.
pa_CursorDeclaration *pa_cursor_spec(pa_ParseContext *context, pa_CursorDeclaration *cursor, char *name, int scroll) {
    cursor->name = name;
    // The scroll flags are stored in the FOR clause, so a cursor written without one gets an empty
    // clause to hold them.
    if (cursor->for_clause == nullptr) cursor->for_clause = pa_for_clause(context, 0, 0, nullptr);
    cursor->for_clause->cursor_flags |= uint16_t(scroll);
    pa_Statement *current = context->root;
    if (current != nullptr) {
        const pa_List *latest = current->cursors;
        // The head of the list is the newest cursor, so after one numbered 2 the next gets 3, and
        // the first gets 1. Numbers stay distinct only if pa_cursor_declaration adds each cursor
        // before the next one is numbered.
        cursor->number = latest != nullptr ? static_cast<const pa_CursorDeclaration *>(latest->item)->number + 1 : 1;
    } else {
        cursor->number = 1;
    }
    return cursor;
}

pa_CursorDeclaration *pa_cursor_declaration(pa_ParseContext *context, pa_CursorDeclaration *cursor) {
    pa_Statement *current = context->root;
    // Without a root statement there is no list to keep, so the cursor is neither checked for a
    // duplicate name nor recorded.
    if (current == nullptr) return cursor;
    for (const pa_List *l = current->cursors; l != nullptr; l = l->next)
        if (pa_same_name(context, static_cast<const pa_CursorDeclaration *>(l->item)->name, cursor->name))
            pa_raise(context, PA_STATUS_DUPLICATE_CURSOR, cursor->name);
    current->cursors = pa_list_push(context, current->cursors, cursor);
    return cursor;
}

pa_OpenCursor *pa_open_cursor(pa_ParseContext *context, char *name, int no_hold, int isolation) {
    int level = isolation;
    // Levels -1 to 3 are stored as given, and -4 to -6 are stored as 4 to 6, so -5 becomes 5.
    // Anything else raises an error, including a plain 4 or -2.
    if (isolation >= -6 && isolation <= -4) level = -isolation;
    else if (isolation < -1 || isolation > 3) pa_raise(context, PA_STATUS_BAD_ISOLATION, nullptr);
    pa_OpenCursor *o = pa_new_record<pa_OpenCursor>(context, PA_TAG_OPEN);
    o->name = name;
    o->no_hold = uint16_t(no_hold);
    o->isolation = int16_t(level);
    return o;
}

// Used when the offset is already a number; pa_fetch_position keeps it as an expression instead.
// Either record is then completed by pa_fetch_spec.
pa_Fetch *pa_fetch_orientation(pa_ParseContext *context, int kind, int offset) {
    pa_Fetch *f = pa_new_record<pa_Fetch>(context, PA_TAG_FETCH);
    f->orientation = kind;
    f->offset = offset;
    return f;
}

pa_Fetch *pa_fetch_position(pa_ParseContext *context, int kind, pa_Node *offset) {
    pa_Fetch *f = pa_new_record<pa_Fetch>(context, PA_TAG_FETCH);
    f->orientation = kind;
    f->offset_expression = offset;
    return f;
}

pa_Fetch *pa_fetch_spec(pa_ParseContext *, pa_Fetch *fetch, char *name, pa_List *into, int for_update) {
    fetch->name = name;
    fetch->into = into;
    fetch->for_update = for_update;
    fetch->operand = -1;
    return fetch;
}

// ---- calls ------------------------------------------------------------------------------

pa_CallStatement *pa_call(pa_ParseContext *context, pa_Node *result_variable, pa_Node *procedure, pa_FromCallArg *arguments) {
    pa_CallStatement *c = pa_new_record<pa_CallStatement>(context, PA_TAG_CALL_STATEMENT);
    c->procedure = procedure;
    c->arguments = arguments;
    c->result_variable = result_variable;
    // One named argument is enough to mark the whole call as named, even when the others are
    // positional.
    for (const pa_FromCallArg *a = arguments; a != nullptr; a = a->next)
        if (a->name != nullptr) c->flags |= PA_CALL_NAMED;
    // Every call of the parse, in order, for the routine's bookkeeping.
    context->procedure_lists[0] = pa_list_append(context, context->procedure_lists[0], c);
    return c;
}

pa_Statement *pa_mark_call_statement(pa_ParseContext *, pa_Statement *statement) {
    // The bit is added to the flags, so a call with named arguments keeps its mark: 0x01 becomes
    // 0x03. The statement's record must be a pa_CallStatement.
    static_cast<pa_CallStatement *>(statement->record)->flags |= PA_CALL_CURSOR;
    return statement;
}

pa_Node *pa_name_to_string(pa_ParseContext *context, pa_Node *value) {
    if (value == nullptr || value->type != E_COLUMN) return value;
    const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(value);
    // Only a plain one-part name becomes text: report turns into the string 'report', while
    // t.report and the variable @report are left as column references to be evaluated. The null
    // test has to precede the look at the first character.
    if (c->qualifier != nullptr || c->owner != nullptr || c->name == nullptr || c->name[0] == '@') return value;
    return pa_constant_of_text(pa_constant_intern(context, E_STRING, c->name, strlen(c->name), false));
}

pa_ExecuteImmediate *pa_execute_immediate(pa_ParseContext *context, pa_Node *text, pa_LoadOption *options) {
    // The mark is set on the parse context, not just on this record, so it outlives the statement.
    // An option with value 0 does not set it, and does not clear one set earlier.
    for (const pa_LoadOption *o = options; o != nullptr; o = o->next)
        if (o->kind == PA_IMMEDIATE_RESULT_SET && o->value != 0) context->flags |= 0x01;
    pa_ExecuteImmediate *e = pa_new_record<pa_ExecuteImmediate>(context, PA_TAG_EXECUTE_IMMEDIATE);
    e->text = text;
    e->options = options;
    return e;
}

// ---- messages -----------------------------------------------------------------------------

pa_Raiserror *pa_raiserror(pa_ParseContext *context, pa_Node *number, pa_Node *format, pa_List *arguments) {
    pa_Raiserror *r = pa_new_record<pa_Raiserror>(context, PA_TAG_RAISERROR);
    r->number = number;
    r->format = pa_condition_statement(context, format);
    r->arguments = arguments;
    return r;
}

pa_Print *pa_print(pa_ParseContext *context, pa_Node *format, pa_List *arguments) {
    pa_Print *p = pa_new_record<pa_Print>(context, PA_TAG_PRINT);
    p->format = format;
    p->arguments = arguments;
    return p;
}

pa_Message *pa_message(pa_ParseContext *context, pa_List *items, int type, int destination, int connection,
                       int debug_only) {
    // The default has to be settled before the checks below. With a connection and no destination
    // the message goes to the client and passes the next test, whereas a connection with an
    // explicit log destination is a syntax error.
    if (destination == 0) destination = connection != 0 ? PA_MESSAGE_TO_CLIENT : PA_MESSAGE_TO_CONSOLE;
    if (connection != 0 && destination != PA_MESSAGE_TO_CLIENT) pa_syntax_error(context, "FOR");
    if (debug_only && destination == PA_MESSAGE_TO_SYSTEM_LOG) pa_syntax_error(context, "DEBUG");
    pa_Node *value = nullptr;
    // A single item is used as it is. Several are joined by building a call to the string function
    // with the items as its arguments, so MESSAGE a, b carries string(a, b). With no items the
    // value stays null.
    if (items != nullptr && items->next == nullptr) {
        value = static_cast<pa_Node *>(items->item);
    } else if (items != nullptr) {
        static char string_name[] = "string";
        char *name = pa_constant_intern(context, E_IDENT, string_name, strlen(string_name), false);
        value = pa_function_call(context, pa_name(context, nullptr, nullptr, name), items, nullptr, nullptr, 1, 1, 0);
    }
    pa_Message *m = pa_new_record<pa_Message>(context, PA_TAG_MESSAGE);
    m->message = pa_condition_statement(context, value);
    m->type = int16_t(type);
    m->destination = destination;
    m->connection = connection;
    m->debug_only = uint8_t(debug_only != 0);
    return m;
}

pa_Waitfor *pa_waitfor(pa_ParseContext *context, int kind, pa_Node *value, pa_Node *interval,
                       int after_message_break) {
    pa_Waitfor *w = pa_new_record<pa_Waitfor>(context, PA_TAG_WAITFOR);
    w->kind = kind;
    w->value = value;
    // The interval is reduced to an integer during the parse, whereas value is kept as an
    // expression node.
    w->interval = pa_integer_value(interval);
    w->after_message_break = uint8_t(after_message_break != 0);
    return w;
}

// ---- second-dialect lists ------------------------------------------------------------------

bool pa_declare_opens_scope(const pa_Statement *statement) {
    // The first declaration decides for the whole statement. A DECLARE with no declarations opens
    // no scope, so callers may use first_declaration without a null check once this returns true.
    if (statement == nullptr || statement->kind != PA_KIND_DECLARE) return false;
    const pa_Declaration *d = first_declaration(statement);
    return d != nullptr && d->kind != PA_DECLARE_CURSOR;
}

// Appends at the innermost open scope: whatever follows a scope-opening DECLARE is stored inside
// it, not after it. For S1, DECLARE a, S2, DECLARE b, S3 the top list is S1 and DECLARE a, the
// scope of a holds S2 and DECLARE b, and the scope of b holds S3. Returns the head of the
// outermost list.
pa_Statement *pa_statement_list_append(pa_ParseContext *context, pa_Statement *list, pa_Statement *statement) {
    if (statement == nullptr) return list;
    const pa_Declaration *added = pa_declare_opens_scope(statement) ? first_declaration(statement) : nullptr;
    const char *added_name = added != nullptr && added->kind == PA_DECLARE_VARIABLE ? declared_name(added) : nullptr;
    // Only a DECLARE of a variable needs the earlier declarations: any other
    // statement goes on from the last one appended, so a long list is built
    // in linear time.
    pa_Statement *last = added_name == nullptr ? static_cast<pa_Statement *>(pa_list_end_of(context, list)) : nullptr;
    // With an empty list the slot is the list variable itself, so the final store makes the new
    // statement the head that is returned. When starting from last, the loop always steps off that
    // local variable before the store, because last is not null.
    pa_Statement **slot = last != nullptr ? &last : &list;
    while (*slot != nullptr) {
        pa_Statement *s = *slot;
        if (pa_declare_opens_scope(s)) {
            const pa_Declaration *d = first_declaration(s);
            if (added_name != nullptr && d->kind == PA_DECLARE_VARIABLE) {
                const char *earlier = declared_name(d);
                // Since later scopes nest in earlier ones, the walk from the head passes each
                // DECLARE still in force at this level. Lists inside other statements, such as a
                // loop body, are not entered.
                if (pa_same_name(context, earlier, added_name)) pa_raise(context, PA_STATUS_DUPLICATE_VARIABLE, earlier);
            }
            pa_DeclareScope *scope = static_cast<pa_DeclareScope *>(s->record);
            // Go on inside the scope, not along next. If the DECLARE was the last statement
            // appended, its list is still empty and the new statement becomes its first.
            slot = &scope->statements;
            ++context->list_steps;
            continue;
        }
        slot = &s->next;
        ++context->list_steps;
    }
    *slot = statement;
    // Cut any old link, so that the list really ends here and later walks stop at this statement.
    statement->next = nullptr;
    // Remembers the end under the outermost head, which is what the next append looks up, even
    // when the statement went into a nested scope.
    pa_list_end_set(context, list, statement);
    return list;
}

// The scope starts without statements; pa_statement_list_append fills it as the list goes on.
// Duplicates within this one DECLARE are caught here, and clashes with an earlier DECLARE are
// looked for when the statement is appended.
pa_Statement *pa_declare_statement(pa_ParseContext *context, pa_List *declarations) {
    pa_DeclareScope *scope = pa_new_record<pa_DeclareScope>(context, PA_TAG_DECLARE_SCOPE);
    scope->declarations = declarations;
    pa_check_duplicate_declarations(context, declarations);
    return pa_statement(context, PA_KIND_DECLARE, scope);
}
