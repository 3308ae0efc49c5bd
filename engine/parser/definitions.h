// Definitions of stored objects built by the grammar's actions: routines
// (procedures and functions) with their parameters, triggers with their
// correlation names, events with their schedules, and web services; plus
// the one-expression statements that conditions become.
#pragma once

#include <stdint.h>

#include "engine/parser/parser.h"
#include "engine/parser/statements.h"

enum : uint16_t {
    PA_TAG_ROUTINE = 102,
    PA_TAG_IF = 104,
    PA_TAG_TRIGGER = 116,
    PA_TAG_REFERENCING = 117,
    PA_TAG_REFERENCED_COLUMN = 119,
    PA_TAG_EVENT = 188,
    PA_TAG_ALTER_EVENT = 189,
    PA_TAG_TRIGGER_EVENT = 190,
    PA_TAG_EVENT_ALTERATION = 191,
    PA_TAG_EVENT_HANDLER = 192,
    PA_TAG_EVENT_PARAMETER = 193,
    PA_TAG_SCHEDULE_TIME = 194,
    PA_TAG_SCHEDULE = 195,
    PA_TAG_WAIT_FOR_EVENT = 196,
    PA_TAG_SERVICE = 212,
    PA_TAG_SERVICE_ATTRIBUTE = 213,
    PA_TAG_URL_CLAUSE = 218,
    PA_TAG_SCHEDULE_EVERY = 1,
};

// Two names equal under the name collation of the parse (none is never equal).
bool pa_same_name(pa_ParseContext *context, const char *a, const char *b);
// The value of an integer literal node; 0 for none.
int32_t pa_integer_value(const pa_Node *n);

// ---- routines ---------------------------------------------------------------

enum : int32_t { PA_PARAM_ORDINARY = 0, PA_PARAM_RESULT_COLUMN = 1, PA_PARAM_SQLSTATE = 2, PA_PARAM_SQLCODE = 3, PA_PARAM_RESULT = 4 };
enum : int32_t { PA_MODE_IN = 0, PA_MODE_OUT = 1, PA_MODE_INOUT = 2, PA_MODE_UNWRITTEN = 3 };

// Routine flag byte (and the flags argument of pa_routine_definition).
enum : uint8_t {
    PA_ROUTINE_DIALECT2 = 0x01,  // the ON EXCEPTION RESUME bit, which second-dialect routines always set
    PA_ROUTINE_ON_EXCEPTION_RESUME = 0x01,
    PA_ROUTINE_REPLICATE = 0x02,
    PA_ROUTINE_NOT_DETERMINISTIC = 0x04,
    PA_ROUTINE_DETERMINISTIC = 0x08,
    PA_ROUTINE_ALTER_HIDDEN_ARG = 0x10,  // ALTER's flags argument: SET HIDDEN
    PA_ROUTINE_HIDDEN = 0x20,
    PA_ROUTINE_RESULT_SETS = 0x40,
    PA_ROUTINE_NO_RESULT_SET = 0x80,
};
enum : uint8_t { PA_ROUTINE_TEMPORARY = 0x01 };

struct pa_RoutineDefinition {
    pa_ObjectName *name;
    pa_Parameter *parameters;
    pa_Parameter *result_columns;
    pa_Statement *body;
    pa_List *procedure_lists[2];
    char *hidden_text;
    int16_t dynamic_result_sets;
    uint8_t flags;
    uint8_t flags2;
};

// An external, Java, internal, remote or URL body (kinds 98 to 102).
bool pa_external_body(const pa_Statement *body);
pa_RoutineDefinition *pa_routine_definition(pa_ParseContext *context, pa_ObjectName *name, pa_Parameter *parameters,
                                            pa_Parameter *result_columns, pa_Node *dynamic_result_sets,
                                            pa_Statement *body, int flags, pa_DataType *return_type,
                                            bool no_result_set);
// ALTER PROCEDURE / FUNCTION: the name and the flags (replicate, SET HIDDEN).
pa_RoutineDefinition *pa_alter_routine(pa_ParseContext *context, pa_ObjectName *name, int flags);
// A procedure unit or second-dialect batch: a record with only a body.
pa_RoutineDefinition *pa_procedure_unit(pa_ParseContext *context, pa_Statement *body);
pa_Parameter *pa_parameter(pa_ParseContext *context, int kind, char *name, pa_DataType *data_type,
                           pa_Node *default_value, int mode);
// Raises SQLCODE -261 naming the first name met twice.
void pa_check_duplicate_names(pa_ParseContext *context, pa_Parameter *list);
pa_RoutineDefinition *pa_temporary_procedure(pa_ParseContext *context, pa_RoutineDefinition *routine,
                                             bool temporary);
void pa_reset_param_modes(pa_Parameter *list);
pa_RoutineDefinition *pa_hidden_routine(pa_ParseContext *context, pa_ObjectName *name, char *hidden_text);

// ---- triggers ---------------------------------------------------------------

enum : int32_t { PA_TRIGGER_BEFORE = 0, PA_TRIGGER_AFTER = 1, PA_TRIGGER_INSTEAD_OF = 2, PA_TRIGGER_RESOLVE = 3 };
enum : int32_t { PA_EVENT_INSERT = 1, PA_EVENT_DELETE = 2, PA_EVENT_UPDATE = 4, PA_EVENT_UPDATE_OF = 8 };
enum : uint8_t { PA_TRIGGER_DIALECT2 = 0x01, PA_TRIGGER_HIDDEN = 0x02 };
enum : int { PA_CORRELATION_OLD = 0, PA_CORRELATION_NEW = 1, PA_CORRELATION_REMOTE = 2 };

// A column referred to through a correlation name.
struct pa_ReferencedColumn {
    pa_ReferencedColumn *next;
    char *name;
};

struct pa_TriggerReferencing {
    char *old_name;
    pa_ReferencedColumn *old_columns;
    char *new_name;
    pa_ReferencedColumn *new_columns;
    char *remote_name;
    pa_ReferencedColumn *remote_columns;
};

// An IF statement's record (also an ELSEIF branch, without ELSE part).
struct pa_IfRecord {
    pa_IfRecord *next_branch;
    pa_Statement *condition;
    pa_Statement *then_statements;
    pa_Statement *else_statements;
};

struct pa_TriggerDefinition {
    pa_ObjectName *head;
    pa_ObjectName *table;
    pa_Node *when;
    pa_List *update_columns;
    pa_TriggerReferencing *referencing;
    pa_Statement *body;
    char *hidden_text;
    int32_t timing;
    int32_t events;
    int32_t granularity;  // 1 FOR EACH ROW
    uint16_t order;
    uint8_t flags;
};

pa_TriggerDefinition *pa_trigger_definition(pa_ParseContext *context, pa_ObjectName *head, int timing, int events,
                                            pa_List *update_columns, pa_Node *order, pa_ObjectName *table,
                                            pa_TriggerReferencing *referencing, pa_Node *when, pa_Statement *body,
                                            int granularity);
// Creates the context's record when none is given; with check set a slot
// given twice is a syntax error.
pa_TriggerReferencing *pa_trigger_referencing(pa_ParseContext *context, pa_TriggerReferencing *record, int kind,
                                              char *name, bool check);
// Notes a column referred to through a correlation name (the column-name
// builder calls it for qualified names).
void pa_note_correlation_column(pa_ParseContext *context, const char *qualifier, char *column);
pa_Node *pa_update_test(pa_ParseContext *context, pa_Node *column);
pa_Node *pa_conflict_test(pa_ParseContext *context, pa_Node *column);
pa_TriggerDefinition *pa_hidden_trigger(pa_ParseContext *context, pa_ObjectName *head, pa_ObjectName *table,
                                        char *hidden_text);
pa_TriggerDefinition *pa_alter_trigger_hidden(pa_ParseContext *context, pa_ObjectName *head, pa_ObjectName *table);

// ---- conditions ---------------------------------------------------------------

pa_Node *pa_expr_statement_body(pa_ParseContext *context, pa_Node *expression);
// Kind 137 around the expression, at the current line; none for none.
pa_Statement *pa_condition_statement(pa_ParseContext *context, pa_Node *expression);

// ---- events ---------------------------------------------------------------------

enum : int32_t {
    PA_ALTER_ADD_SCHEDULE = 0,
    PA_ALTER_MODIFY_SCHEDULE = 1,
    PA_ALTER_DELETE_SCHEDULE = 2,
    PA_ALTER_HANDLER = 3,
    PA_ALTER_DELETE_HANDLER = 4,
    PA_ALTER_ENABLE = 5,
    PA_ALTER_LOCATION = 6,
    PA_ALTER_TYPE = 7,
    PA_ALTER_DELETE_TYPE = 8,
    PA_ALTER_CONDITION = 9,
};

struct pa_ScheduleTime {
    pa_Node *start;
    pa_Node *end;  // BETWEEN start AND end, else none
};
struct pa_ScheduleEvery {
    int32_t count;
    int32_t unit;  // 1 HOURS, 2 MINUTES, 3 SECONDS
};
struct pa_Schedule {
    char *name;
    pa_ScheduleTime *time;
    pa_Node *start_date;
    pa_ScheduleEvery *every;
    pa_List *days;
};
struct pa_EventHandler {
    pa_Statement *body;
    char *external_name;
};
struct pa_EventDefinition {
    char *name;
    char *event_type;
    pa_Node *condition;
    pa_List *schedules;  // of pa_Schedule
    int32_t enable;
    int32_t location;  // 2 when not written
    pa_EventHandler *handler;
};
struct pa_EventAlteration {
    int32_t kind;
    void *value;
};
struct pa_AlterEvent {
    char *name;
    pa_List *alterations;  // of pa_EventAlteration
};
struct pa_TriggerEventStatement {
    char *name;
    pa_List *parameters;
};
struct pa_EventParameter {
    char *name;
    pa_Node *value;
};
struct pa_WaitForEvent {
    pa_List *names;
};

pa_EventDefinition *pa_create_event(pa_ParseContext *context, char *name, char *event_type, pa_Node *condition,
                                    pa_List *schedules, int enable, int location, pa_EventHandler *handler);
pa_AlterEvent *pa_alter_event(pa_ParseContext *context, char *name, pa_List *alterations);
void pa_check_event_alterations(pa_ParseContext *context, pa_AlterEvent *event);
pa_EventAlteration *pa_event_alteration(pa_ParseContext *context, int kind, void *value);
pa_EventHandler *pa_event_handler(pa_ParseContext *context, pa_Statement *body, char *external_name);
pa_Schedule *pa_schedule(pa_ParseContext *context, char *name, pa_ScheduleTime *time, pa_Node *start_date,
                         pa_ScheduleEvery *every, pa_List *days);
pa_ScheduleTime *pa_schedule_time(pa_ParseContext *context, pa_Node *start, pa_Node *end);
pa_ScheduleEvery *pa_schedule_every(pa_ParseContext *context, pa_Node *count, int unit);
pa_TriggerEventStatement *pa_trigger_event(pa_ParseContext *context, char *name, pa_List *parameters);
pa_EventParameter *pa_event_parameter(pa_ParseContext *context, char *name, pa_Node *value);
pa_WaitForEvent *pa_wait_for_event(pa_ParseContext *context, pa_List *names);

// ---- web services -------------------------------------------------------------

struct pa_ServiceDefinition {
    char *name;
    pa_List *attributes;
    pa_Statement *statement;
};
struct pa_ServiceAttribute {
    char *text;
    int32_t on_off;
    int32_t kind;  // 0 TYPE, 1 AUTHORIZATION, 2 SECURE, 3 USER, 4 URL, 6 USING, further kinds from the grammar
};
struct pa_UrlClause {
    int32_t kind;  // 0 TYPE, 1 NAMESPACE, 2 CERTIFICATE, 3 PROXY, 4 CLIENTPORT, 5 HEADER, further from the grammar
    void *value;
};

pa_ServiceDefinition *pa_service_definition(pa_ParseContext *context, char *name, pa_List *attributes,
                                            pa_Statement *statement);
pa_ServiceAttribute *pa_service_attribute(pa_ParseContext *context, char *text, int on_off, int kind);
pa_UrlClause *pa_url_clause(pa_ParseContext *context, int kind, void *value);
