// Routine, trigger, event and web-service definitions, and condition
// statements.
#include "engine/parser/definitions.h"

#include <string.h>

#include "engine/store/heap.h"
#include "utils/etc/collation.h"

namespace {

// The first value is what pa_raise receives when a name is repeated in a parameter list. ORDER_MAX
// is the highest ORDER a trigger may have: 32767 is accepted and 32768 is a syntax error.
enum : int { SQLCODE_DUPLICATE_NAME_STATUS = 564, ORDER_MAX = 32767 };

}  // namespace

// Equality follows the collation of the parse, so whether case or accents matter depends on it and
// not on the bytes. A missing name equals nothing, not even another missing name, which lets
// callers pass unnamed parameters and unset correlation names without testing them first.
bool pa_same_name(pa_ParseContext *context, const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    return context->collation->Compare(a, b) == 0;
}

// Reads the value straight from an integer or hex literal leaf. Any other node, like an absent
// one, counts as 0, so a caller that must tell "not written" from a written 0 has to test the
// pointer itself, as the INSTEAD OF check of ORDER does.
int32_t pa_integer_value(const pa_Node *n) {
    if (n == nullptr) return 0;
    if (n->type == E_INTEGER || n->type == E_HEX_INTEGER) return static_cast<const pa_IntegerLeaf *>(n)->value;
    return 0;
}

// ---- routines -----------------------------------------------------------------

bool pa_external_body(const pa_Statement *body) {
    // This is a range test, so it depends on the numeric order of the statement kinds: a kind
    // placed between the two bounds counts as an external body, and one placed outside them does
    // not.
    return body != nullptr && body->kind >= PA_KIND_EXTERNAL_BODY && body->kind <= PA_KIND_URL_BODY;
}

// Checks the clauses against each other, settles the parameter modes, puts a function's return
// value at the head of the parameter list and then looks for repeated names. The mode loop must
// come before the return value is added, because it refuses OUT parameters in a function and the
// return value is itself OUT.
pa_RoutineDefinition *pa_routine_definition(pa_ParseContext *context, pa_ObjectName *name, pa_Parameter *parameters,
                                            pa_Parameter *result_columns, pa_Node *dynamic_result_sets,
                                            pa_Statement *body, int flags, pa_DataType *return_type,
                                            bool no_result_set) {
    if (result_columns != nullptr && no_result_set) pa_syntax_error(context, "result");
    if ((flags & PA_ROUTINE_DETERMINISTIC) && (flags & PA_ROUTINE_NOT_DETERMINISTIC))
        pa_syntax_error(context, "deterministic");
    pa_RoutineDefinition *r = pa_new_record<pa_RoutineDefinition>(context, PA_TAG_ROUTINE);
    r->name = name;
    r->result_columns = result_columns;
    r->body = body;
    r->dynamic_result_sets = int16_t(pa_integer_value(dynamic_result_sets));
    // Only these bits of the argument are kept. The mark for NO RESULT SET comes from its own
    // argument below, and the temporary mark is set later, in flags2, by pa_temporary_procedure.
    r->flags = uint8_t(flags & (PA_ROUTINE_DIALECT2 | PA_ROUTINE_REPLICATE | PA_ROUTINE_DETERMINISTIC |
                                PA_ROUTINE_NOT_DETERMINISTIC | PA_ROUTINE_HIDDEN));
    if (no_result_set) r->flags |= PA_ROUTINE_NO_RESULT_SET;
    // A function, or a procedure with a RESULT clause: unwritten modes are IN.
    if (return_type != nullptr || result_columns != nullptr) {
        // A procedure without a RESULT clause skips this loop, so its unwritten modes stay marked
        // as unwritten until something such as pa_reset_param_modes turns them into IN.
        for (pa_Parameter *p = parameters; p != nullptr; p = p->next) {
            if (p->mode == PA_MODE_UNWRITTEN) p->mode = PA_MODE_IN;
            if (return_type != nullptr && p->mode == PA_MODE_OUT) pa_syntax_error(context, "out");
            if (return_type != nullptr && p->mode == PA_MODE_INOUT) pa_syntax_error(context, "inout");
        }
    }
    if (return_type != nullptr) {
        // The return value becomes an ordinary parameter of kind RESULT that carries the
        // function's own name. Readers of a function's list must expect it first, ahead of the
        // written parameters.
        pa_Parameter *result = pa_parameter(context, PA_PARAM_RESULT, name != nullptr ? name->name : nullptr,
                                            return_type, nullptr, PA_MODE_OUT);
        result->next = parameters;
        parameters = result;
    }
    r->parameters = parameters;
    // Since the return value is already in the list, a function f with a parameter f is refused as
    // a duplicate. Parameters and result columns are checked separately, so a name may appear once
    // in each list.
    pa_check_duplicate_names(context, parameters);
    pa_check_duplicate_names(context, result_columns);
    return r;
}

// The caller asks for hiding with an argument bit of its own, which is translated here to the flag
// stored in the record. Other argument bits are dropped, and no body or parameters are set.
pa_RoutineDefinition *pa_alter_routine(pa_ParseContext *context, pa_ObjectName *name, int flags) {
    pa_RoutineDefinition *r = pa_new_record<pa_RoutineDefinition>(context, PA_TAG_ROUTINE);
    r->name = name;
    if (flags & PA_ROUTINE_REPLICATE) r->flags |= PA_ROUTINE_REPLICATE;
    if (flags & PA_ROUTINE_ALTER_HIDDEN_ARG) r->flags |= PA_ROUTINE_HIDDEN;
    return r;
}

// Wraps a bare body in a routine record with no name set, so code that handles routines must
// accept a missing name.
pa_RoutineDefinition *pa_procedure_unit(pa_ParseContext *context, pa_Statement *body) {
    pa_RoutineDefinition *r = pa_new_record<pa_RoutineDefinition>(context, PA_TAG_ROUTINE);
    r->body = body;
    return r;
}

pa_Parameter *pa_parameter(pa_ParseContext *context, int kind, char *name, pa_DataType *data_type,
                           pa_Node *default_value, int mode) {
    // The length is checked only while the context has a frame; without one the name is stored
    // unchecked.
    if (context->frame != nullptr) pa_check_name_length(context, name);
    pa_Parameter *p = pa_new_record<pa_Parameter>(context, PA_TAG_PARAMETER);
    p->name = name;
    p->data_type = data_type;
    p->default_value = default_value;
    p->kind = kind;
    // For these three kinds the mode argument is ignored and OUT is stored, because they carry
    // values back to the caller.
    p->mode = kind == PA_PARAM_SQLSTATE || kind == PA_PARAM_SQLCODE || kind == PA_PARAM_RESULT ? PA_MODE_OUT : mode;
    return p;
}

// Compares each entry with those after it, so every pair is tested once and the later name of the
// pair is the one reported. Unnamed entries never clash. The cost grows with the square of the
// list length.
void pa_check_duplicate_names(pa_ParseContext *context, pa_Parameter *list) {
    for (pa_Parameter *a = list; a != nullptr; a = a->next)
        for (pa_Parameter *b = a->next; b != nullptr; b = b->next)
            if (pa_same_name(context, a->name, b->name)) pa_raise(context, SQLCODE_DUPLICATE_NAME_STATUS, b->name);
}

// Applied to a finished routine record, since it inspects the name, body and hidden text. A
// temporary procedure may have no owner, no external body and no hidden text; a routine that is
// not temporary passes through untouched.
pa_RoutineDefinition *pa_temporary_procedure(pa_ParseContext *context, pa_RoutineDefinition *routine,
                                             bool temporary) {
    if (!temporary) return routine;
    routine->flags2 |= PA_ROUTINE_TEMPORARY;
    if (routine->name != nullptr && routine->name->owner != nullptr) pa_syntax_error(context, routine->name->owner);
    if (pa_external_body(routine->body) || routine->hidden_text != nullptr) pa_syntax_error(context, "temporary");
    pa_source_copy_reset(&context->lexer);
    return routine;
}

// Changes the list in place and touches only unwritten modes, so running it twice, or after
// pa_routine_definition has done the same, alters nothing more.
void pa_reset_param_modes(pa_Parameter *list) {
    for (pa_Parameter *p = list; p != nullptr; p = p->next)
        if (p->mode == PA_MODE_UNWRITTEN) p->mode = PA_MODE_IN;
}

// Only the name and the hidden text are filled in; there is no parsed body. The hidden text is
// also what makes pa_temporary_procedure refuse such a routine.
pa_RoutineDefinition *pa_hidden_routine(pa_ParseContext *context, pa_ObjectName *name, char *hidden_text) {
    pa_RoutineDefinition *r = pa_new_record<pa_RoutineDefinition>(context, PA_TAG_ROUTINE);
    r->name = name;
    r->hidden_text = hidden_text;
    return r;
}

// ---- triggers -------------------------------------------------------------------

pa_TriggerDefinition *pa_trigger_definition(pa_ParseContext *context, pa_ObjectName *head, int timing, int events,
                                            pa_List *update_columns, pa_Node *order, pa_ObjectName *table,
                                            pa_TriggerReferencing *referencing, pa_Node *when, pa_Statement *body,
                                            int granularity) {
    // RESOLVE is refused when the events value is exactly INSERT or exactly DELETE.
    if (timing == PA_TRIGGER_RESOLVE && (events == PA_EVENT_INSERT || events == PA_EVENT_DELETE))
        pa_syntax_error(context, "resolve");
    int32_t order_value = pa_integer_value(order);
    if (order_value > ORDER_MAX) pa_syntax_error(context, "order");
    if (timing == PA_TRIGGER_INSTEAD_OF) {
        if (when != nullptr) pa_syntax_error(context, "when");
        if (update_columns != nullptr) pa_syntax_error(context, "update of");
        // The pointer is tested rather than order_value, because a written ORDER 0 and a missing
        // ORDER both give the value 0.
        if (order != nullptr) pa_syntax_error(context, "order");
    }
    pa_TriggerDefinition *t = pa_new_record<pa_TriggerDefinition>(context, PA_TAG_TRIGGER);
    t->head = head;
    t->table = table;
    t->when = when;
    t->update_columns = update_columns;
    t->referencing = referencing;
    t->timing = timing;
    t->events = events;
    t->granularity = granularity;
    t->order = uint16_t(order_value);
    // The condition stays in the record's when field and is also wrapped as the condition of the
    // IF, so both refer to the same expression tree. A change made to that tree through one is
    // seen through the other.
    if (when != nullptr) {
        // The body runs under an IF over the WHEN condition.
        pa_IfRecord *branch = pa_new_record<pa_IfRecord>(context, PA_TAG_IF);
        branch->condition = pa_condition_statement(context, when);
        branch->then_statements = body;
        body = pa_statement(context, PA_KIND_IF, branch);
    }
    t->body = body;
    if (context->root != nullptr && context->root->second_dialect) {
        // In the second dialect a trigger without a REFERENCING record takes the one held by the
        // context, so correlation names and columns noted during the parse reach the definition. A
        // record passed in explicitly wins.
        if (t->referencing == nullptr) t->referencing = context->referencing;
        t->flags |= PA_TRIGGER_DIALECT2;
    }
    return t;
}

// Stores one correlation name and returns the record for the next clause. Without a record it uses
// the context's shared one, created on first need, so separate calls add to the same record. Any
// kind other than OLD and NEW goes to the remote name.
pa_TriggerReferencing *pa_trigger_referencing(pa_ParseContext *context, pa_TriggerReferencing *record, int kind,
                                              char *name, bool check) {
    if (record == nullptr) {
        if (context->referencing == nullptr)
            context->referencing = pa_new_record<pa_TriggerReferencing>(context, PA_TAG_REFERENCING);
        record = context->referencing;
    }
    char **slot = kind == PA_CORRELATION_OLD ? &record->old_name
                  : kind == PA_CORRELATION_NEW ? &record->new_name
                                               : &record->remote_name;
    // With check set, naming the same correlation twice is a syntax error; without it the later
    // name replaces the earlier one.
    if (check && *slot != nullptr) pa_syntax_error(context, nullptr);
    *slot = name;
    return record;
}

// Records which columns are used through each correlation name. The names must already be in the
// context's record: with no record, or a qualifier that matches none of them, the call does
// nothing, so ordinary table qualifiers can be passed too.
void pa_note_correlation_column(pa_ParseContext *context, const char *qualifier, char *column) {
    pa_TriggerReferencing *r = context->referencing;
    if (r == nullptr || qualifier == nullptr || column == nullptr) return;
    // The names are tried in the order old, new, remote, and the first match decides the list.
    pa_ReferencedColumn **list = pa_same_name(context, qualifier, r->old_name)      ? &r->old_columns
                                 : pa_same_name(context, qualifier, r->new_name)    ? &r->new_columns
                                 : pa_same_name(context, qualifier, r->remote_name) ? &r->remote_columns
                                                                                 : nullptr;
    if (list == nullptr) return;
    // Walking a pointer to the link finds duplicates and the append position in one pass, and
    // needs no special case for an empty list. Under a collation that ignores case, noting a, b
    // and then A leaves a, b in order of first use. The cell keeps the caller's pointer, so the
    // name must live as long as the record.
    pa_ReferencedColumn **tail = list;
    for (; *tail != nullptr; tail = &(*tail)->next)
        if (pa_same_name(context, (*tail)->name, column)) return;
    pa_ReferencedColumn *cell = pa_new_record<pa_ReferencedColumn>(context, PA_TAG_REFERENCED_COLUMN);
    cell->name = column;
    *tail = cell;
}

namespace {

pa_Node *trigger_test(pa_ParseContext *context, uint32_t type, pa_Node *column) {
    // These tests are accepted only once the context has a referencing record, so that record must
    // exist before the condition or body containing the test is parsed.
    if (context->referencing == nullptr) pa_syntax_error(context, nullptr);
    pa_Unary *n = static_cast<pa_Unary *>(pa_node_new(context->heap, type, context->lexer.line));
    n->operand = column;
    return n;
}

}  // namespace

pa_Node *pa_update_test(pa_ParseContext *context, pa_Node *column) {
    return trigger_test(context, E_UPDATE_TEST, column);
}

pa_Node *pa_conflict_test(pa_ParseContext *context, pa_Node *column) {
    return trigger_test(context, E_CONFLICT_TEST, column);
}

pa_TriggerDefinition *pa_hidden_trigger(pa_ParseContext *context, pa_ObjectName *head, pa_ObjectName *table,
                                        char *hidden_text) {
    pa_TriggerDefinition *t = pa_new_record<pa_TriggerDefinition>(context, PA_TAG_TRIGGER);
    t->head = head;
    t->table = table;
    t->hidden_text = hidden_text;
    return t;
}

// Reuses the hidden-trigger record with no text. The flag is what tells a request to hide an
// existing trigger from a definition that brings its hidden text.
pa_TriggerDefinition *pa_alter_trigger_hidden(pa_ParseContext *context, pa_ObjectName *head, pa_ObjectName *table) {
    pa_TriggerDefinition *t = pa_hidden_trigger(context, head, table, nullptr);
    t->flags |= PA_TRIGGER_HIDDEN;
    return t;
}

// ---- conditions -------------------------------------------------------------------

pa_Node *pa_expr_statement_body(pa_ParseContext *context, pa_Node *expression) {
    pa_ExprStmt *body = static_cast<pa_ExprStmt *>(pa_node_new(context->heap, E_EXPR_STMT, context->lexer.line));
    body->expr = expression;
    return body;
}

// A missing condition gives no statement at all, so callers must be ready for null. The stored
// line is where the lexer stands when the statement is built, which can be past the start of a
// condition that spans several lines.
pa_Statement *pa_condition_statement(pa_ParseContext *context, pa_Node *expression) {
    if (expression == nullptr) return nullptr;
    pa_Statement *s = pa_statement(context, PA_KIND_EXPRESSION_STATEMENT, pa_expr_statement_body(context, expression));
    s->line = uint16_t(context->lexer.line);
    return s;
}

// ---- events -----------------------------------------------------------------------

pa_EventDefinition *pa_create_event(pa_ParseContext *context, char *name, char *event_type, pa_Node *condition,
                                    pa_List *schedules, int enable, int location, pa_EventHandler *handler) {
    pa_check_name_length(context, name);
    // A condition needs an event type to apply to, and an event is driven either by its type or by
    // schedules, not both.
    if (condition != nullptr && event_type == nullptr) pa_syntax_error(context, nullptr);
    if ((event_type != nullptr || condition != nullptr) && schedules != nullptr) pa_syntax_error(context, nullptr);
    pa_EventDefinition *e = pa_new_record<pa_EventDefinition>(context, PA_TAG_EVENT);
    e->name = name;
    e->event_type = event_type;
    e->condition = condition;
    e->schedules = schedules;
    e->enable = enable;
    e->location = location;
    e->handler = handler;
    // Schedules written without a name take the event's name. This writes into the caller's
    // schedule records and shares the pointer instead of copying the text.
    for (pa_List *l = schedules; l != nullptr; l = l->next) {
        pa_Schedule *s = static_cast<pa_Schedule *>(l->item);
        if (s != nullptr && s->name == nullptr) s->name = name;
    }
    return e;
}

pa_AlterEvent *pa_alter_event(pa_ParseContext *context, char *name, pa_List *alterations) {
    pa_AlterEvent *e = pa_new_record<pa_AlterEvent>(context, PA_TAG_ALTER_EVENT);
    e->name = name;
    e->alterations = alterations;
    // Runs after the name is stored, because the check gives unnamed schedules the event's name.
    pa_check_event_alterations(context, e);
    return e;
}

// Allows one schedule change and one handler change per statement, and no schedule change together
// with a type or condition change, in either order. TYPE, CONDITION, HANDLER passes; ADD SCHEDULE
// followed by CONDITION fails at the second entry. Type and condition share one flag that neither
// tests, so they may appear together.
void pa_check_event_alterations(pa_ParseContext *context, pa_AlterEvent *event) {
    bool schedule_seen = false, handler_seen = false, type_seen = false;
    for (pa_List *l = event->alterations; l != nullptr; l = l->next) {
        pa_EventAlteration *a = static_cast<pa_EventAlteration *>(l->item);
        if (a == nullptr) continue;
        switch (a->kind) {
        case PA_ALTER_ADD_SCHEDULE:
        case PA_ALTER_MODIFY_SCHEDULE:
        case PA_ALTER_DELETE_SCHEDULE:
            if (schedule_seen || type_seen) pa_syntax_error(context, nullptr);
            schedule_seen = true;
            // The value is read as a schedule record only for ADD and MODIFY; a DELETE entry's
            // value is left alone.
            if (a->kind != PA_ALTER_DELETE_SCHEDULE && a->value != nullptr) {
                pa_Schedule *s = static_cast<pa_Schedule *>(a->value);
                if (s->name == nullptr) s->name = event->name;
            }
            break;
        case PA_ALTER_HANDLER:
        case PA_ALTER_DELETE_HANDLER:
            if (handler_seen) pa_syntax_error(context, nullptr);
            handler_seen = true;
            break;
        case PA_ALTER_TYPE:
        case PA_ALTER_CONDITION:
            if (schedule_seen) pa_syntax_error(context, nullptr);
            type_seen = true;
            break;
        default:
            break;
        }
    }
}

// The value is untyped and the kind decides how it is read. For adding or modifying a schedule it
// must be a pa_Schedule, since pa_check_event_alterations casts it without a test.
pa_EventAlteration *pa_event_alteration(pa_ParseContext *context, int kind, void *value) {
    pa_EventAlteration *a = pa_new_record<pa_EventAlteration>(context, PA_TAG_EVENT_ALTERATION);
    a->kind = kind;
    a->value = value;
    return a;
}

pa_EventHandler *pa_event_handler(pa_ParseContext *context, pa_Statement *body, char *external_name) {
    pa_EventHandler *h = pa_new_record<pa_EventHandler>(context, PA_TAG_EVENT_HANDLER);
    h->body = body;
    h->external_name = external_name;
    return h;
}

// The name may be missing here; pa_create_event or pa_check_event_alterations fills it in once the
// event's name is known.
pa_Schedule *pa_schedule(pa_ParseContext *context, char *name, pa_ScheduleTime *time, pa_Node *start_date,
                         pa_ScheduleEvery *every, pa_List *days) {
    pa_Schedule *s = pa_new_record<pa_Schedule>(context, PA_TAG_SCHEDULE);
    s->name = name;
    s->time = time;
    s->start_date = start_date;
    s->every = every;
    s->days = days;
    return s;
}

pa_ScheduleTime *pa_schedule_time(pa_ParseContext *context, pa_Node *start, pa_Node *end) {
    pa_ScheduleTime *t = pa_new_record<pa_ScheduleTime>(context, PA_TAG_SCHEDULE_TIME);
    t->start = start;
    t->end = end;
    return t;
}

pa_ScheduleEvery *pa_schedule_every(pa_ParseContext *context, pa_Node *count, int unit) {
    pa_ScheduleEvery *e = pa_new_record<pa_ScheduleEvery>(context, PA_TAG_SCHEDULE_EVERY);
    // A count that is missing or is not an integer literal is stored as 0.
    e->count = pa_integer_value(count);
    e->unit = unit;
    return e;
}

pa_TriggerEventStatement *pa_trigger_event(pa_ParseContext *context, char *name, pa_List *parameters) {
    pa_TriggerEventStatement *t = pa_new_record<pa_TriggerEventStatement>(context, PA_TAG_TRIGGER_EVENT);
    t->name = name;
    t->parameters = parameters;
    return t;
}

// One name and value pair for the parameter list of pa_trigger_event, which stores that list as
// given, without looking for repeated names.
pa_EventParameter *pa_event_parameter(pa_ParseContext *context, char *name, pa_Node *value) {
    pa_EventParameter *p = pa_new_record<pa_EventParameter>(context, PA_TAG_EVENT_PARAMETER);
    p->name = name;
    p->value = value;
    return p;
}

pa_WaitForEvent *pa_wait_for_event(pa_ParseContext *context, pa_List *names) {
    pa_WaitForEvent *w = pa_new_record<pa_WaitForEvent>(context, PA_TAG_WAIT_FOR_EVENT);
    w->names = names;
    return w;
}

// ---- web services -------------------------------------------------------------

pa_ServiceDefinition *pa_service_definition(pa_ParseContext *context, char *name, pa_List *attributes,
                                            pa_Statement *statement) {
    pa_check_name_length(context, name);
    pa_ServiceDefinition *s = pa_new_record<pa_ServiceDefinition>(context, PA_TAG_SERVICE);
    s->name = name;
    s->attributes = attributes;
    s->statement = statement;
    return s;
}

pa_ServiceAttribute *pa_service_attribute(pa_ParseContext *context, char *text, int on_off, int kind) {
    pa_ServiceAttribute *a = pa_new_record<pa_ServiceAttribute>(context, PA_TAG_SERVICE_ATTRIBUTE);
    a->text = text;
    a->on_off = on_off;
    a->kind = kind;
    return a;
}

// As with event alterations, the kind is the only clue to what the untyped value points to, so the
// two must be set to match.
pa_UrlClause *pa_url_clause(pa_ParseContext *context, int kind, void *value) {
    pa_UrlClause *u = pa_new_record<pa_UrlClause>(context, PA_TAG_URL_CLAUSE);
    u->kind = kind;
    u->value = value;
    return u;
}
