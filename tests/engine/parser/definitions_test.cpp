// Definitions of stored objects: the checks of routine, trigger and event
// records, the correlation names of triggers, the WHEN wrapping, and the
// kept source of procedures, triggers and events.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "engine/parser/definitions.h"
#include "tests/engine/parser/parse_support.h"

namespace {

char *name(pa_ParseContext *c, const char *text) { return identifier_of(c, text); }

// Runs the builders under a parse's error frame (a context left by a
// finished parse); answers 0 or -1 when they raised.
int under_frame(ParseRun &run, const std::function<void(pa_ParseContext *)> &body) {
    // One ParseRun serves a whole test, so both the run's status and the context's own must be
    // cleared before each body. Otherwise the code and text of an earlier refused case would still
    // stand when the next one is checked.
    pa_parse_status_reset(&run.status);
    run.context.status = PA_STATUS_SUCCESS;
    return run_under_frame(&run.context, body);
}

// The leaf comes from the context's heap, not from the lambda that asks for it, which is why the
// tests can still compare and read such nodes after under_frame has returned.
pa_Node *integer(pa_ParseContext *c, int value) {
    pa_IntegerLeaf *n = static_cast<pa_IntegerLeaf *>(pa_node_new(c->heap, E_INTEGER, 1));
    n->value = value;
    return n;
}

pa_DataType *int_type(pa_ParseContext *c) { return pa_make_datatype(c->heap, nullptr, 1, 4, 0, nullptr); }

// Runs a table of refused definitions first, then one accepted function whose record is examined
// field by field, and last the mode reset on a list built by hand.
TEST(Definitions, RoutineChecks) {
    ParseRun run("USE x");
    const struct {
        const char *what;
        std::function<void(pa_ParseContext *)> body;
        // The text the status must hold after the refusal. Null means that only the code is
        // compared.
        const char *near;
        int code;
    } refused[] = {
        {"RESULT with NO RESULT SET",
         [](pa_ParseContext *c) {
             // The column goes in as the fourth argument, the result columns, and not as the
             // third, the parameters. The final true is NO RESULT SET, so the pair contradicts
             // itself even with no name and no body.
             pa_Parameter *col = pa_parameter(c, 0, name(c, "a"), int_type(c), nullptr, 3);
             pa_routine_definition(c, nullptr, nullptr, col, nullptr, nullptr, 0, nullptr, true);
         },
         "result", PA_STATUS_SYNTAX_ERROR},
        {"both determinism attributes",
         [](pa_ParseContext *c) {
             // Both bits arrive in one flags word, so the builder has to refuse the combination
             // itself. It cannot tell which attribute was written first, and the error names
             // "deterministic".
             pa_routine_definition(c, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   PA_ROUTINE_DETERMINISTIC | PA_ROUTINE_NOT_DETERMINISTIC, nullptr, false);
         },
         "deterministic", PA_STATUS_SYNTAX_ERROR},
        {"an OUT parameter of a function",
         [](pa_ParseContext *c) {
             // A non-null return type, the argument before the last, is what makes this definition
             // a function. The same call with a null type would describe a procedure.
             pa_Parameter *p = pa_parameter(c, 0, name(c, "a"), int_type(c), nullptr, PA_MODE_OUT);
             pa_routine_definition(c, pa_object_name(c, nullptr, nullptr, nullptr, name(c, "f")), p, nullptr,
                                   nullptr, nullptr, 0, int_type(c), false);
         },
         "out", PA_STATUS_SYNTAX_ERROR},
        {"an INOUT parameter of a function",
         [](pa_ParseContext *c) {
             // The function has no name here, unlike the OUT case above, so the refusal must come
             // from the return type and the mode alone.
             pa_Parameter *p = pa_parameter(c, 0, name(c, "a"), int_type(c), nullptr, PA_MODE_INOUT);
             pa_routine_definition(c, nullptr, p, nullptr, nullptr, nullptr, 0, int_type(c), false);
         },
         "inout", PA_STATUS_SYNTAX_ERROR},
        {"a duplicate parameter",
         [](pa_ParseContext *c) {
             // The two parameters are linked by hand through next. The clash shows up when
             // pa_routine_definition gets the whole list, and the error text is the repeated name.
             pa_Parameter *a = pa_parameter(c, 0, name(c, "dup"), int_type(c), nullptr, 3);
             a->next = pa_parameter(c, 0, name(c, "dup"), int_type(c), nullptr, 3);
             pa_routine_definition(c, nullptr, a, nullptr, nullptr, nullptr, 0, nullptr, false);
         },
         "dup", 564},
        {"a parameter name over 128 bytes",
         [](pa_ParseContext *c) {
             // 129 bytes is one more than the limit. pa_parameter raises by itself, before there
             // is any routine to attach the parameter to.
             std::string n(129, 'p');
             pa_parameter(c, 0, name(c, n.c_str()), int_type(c), nullptr, 3);
         },
         nullptr, PA_STATUS_NAME_TOO_LONG},
        {"a temporary procedure with an owner",
         [](pa_ParseContext *c) {
             // pa_object_name takes the owner as its fourth argument and the object's own name as
             // its fifth. The expected text "dba" shows that the error points at the owner and not
             // at the procedure "p".
             pa_RoutineDefinition *r = pa_routine_definition(
                 c, pa_object_name(c, nullptr, nullptr, name(c, "dba"), name(c, "p")), nullptr, nullptr, nullptr,
                 nullptr, 0, nullptr, false);
             pa_temporary_procedure(c, r, true);
         },
         "dba", PA_STATUS_SYNTAX_ERROR},
        {"a temporary procedure with an external body",
         [](pa_ParseContext *c) {
             // The body statement has a null record, so its kind has to be enough for the refusal.
             // With no name to report, the error text is the word "temporary".
             pa_RoutineDefinition *r = pa_routine_definition(c, nullptr, nullptr, nullptr, nullptr,
                                                             pa_statement(c, PA_KIND_EXTERNAL_BODY, nullptr), 0,
                                                             nullptr, false);
             pa_temporary_procedure(c, r, true);
         },
         "temporary", PA_STATUS_SYNTAX_ERROR},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(under_frame(run, r.body), -1) << r.what;
        EXPECT_EQ(run.status.code, r.code) << r.what;
        if (r.near != nullptr) {
            EXPECT_STREQ(run.status.text, r.near) << r.what;
        }
    }

    // Declared outside the lambda so that the record can be examined once the frame has ended. It
    // stays null if the builder raises, which the ASSERT below catches before the first read.
    pa_RoutineDefinition *f = nullptr;
    EXPECT_EQ(under_frame(run,
                          [&](pa_ParseContext *c) {
                              // The mode 3 stands for a parameter written without IN, OUT or
                              // INOUT. The check further down expects the builder to have turned
                              // it into PA_MODE_IN.
                              pa_Parameter *p = pa_parameter(c, 0, name(c, "a"), int_type(c), nullptr, 3);
                              f = pa_routine_definition(c, pa_object_name(c, nullptr, nullptr, nullptr, name(c, "f")),
                                                        p, nullptr, integer(c, 2), nullptr, PA_ROUTINE_REPLICATE,
                                                        int_type(c), false);
                          }),
              0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(heap_piece_tag(f), PA_TAG_ROUTINE);
    ASSERT_NE(f->parameters, nullptr);
    // The return type becomes an extra parameter in front of the written ones, carrying the
    // function's name and mode OUT. One written parameter "a" therefore gives two entries, "f" and
    // then "a", and code that walks a function's list must expect the result at its head.
    EXPECT_EQ(f->parameters->kind, PA_PARAM_RESULT) << "the result comes first";
    EXPECT_EQ(f->parameters->mode, PA_MODE_OUT);
    EXPECT_STREQ(f->parameters->name, "f");
    ASSERT_NE(f->parameters->next, nullptr);
    EXPECT_EQ(f->parameters->next->mode, PA_MODE_IN) << "an unwritten mode becomes IN";
    // The count was passed as an integer leaf and is stored as a plain number.
    EXPECT_EQ(f->dynamic_result_sets, 2);
    EXPECT_EQ(f->flags, PA_ROUTINE_REPLICATE);

    // These parameters live on the stack and are zeroed, so the second one's null next ends the
    // walk. The reset may change an unwritten mode to IN but has to leave the written OUT alone.
    pa_Parameter list[2] = {};
    list[0].next = &list[1];
    list[0].mode = PA_MODE_UNWRITTEN;
    list[1].mode = PA_MODE_OUT;
    pa_reset_param_modes(list);
    EXPECT_EQ(list[0].mode, PA_MODE_IN);
    EXPECT_EQ(list[1].mode, PA_MODE_OUT);
}

TEST(Definitions, TriggerChecksAndCorrelationNames) {
    ParseRun run("USE x");
    // Each row has one reason to be refused, named by near. An order of 0 means that no ORDER is
    // passed at all. 32768 is one above the largest order accepted further down, while 5 is within
    // range and fails because of INSTEAD OF.
    const struct {
        int timing, events, order;
        bool when, update_of;
        const char *near;
    } refused[] = {
        {PA_TRIGGER_RESOLVE, PA_EVENT_INSERT, 0, false, false, "resolve"},
        {PA_TRIGGER_RESOLVE, PA_EVENT_DELETE, 0, false, false, "resolve"},
        {PA_TRIGGER_AFTER, PA_EVENT_INSERT, 32768, false, false, "order"},
        {PA_TRIGGER_INSTEAD_OF, PA_EVENT_INSERT, 0, true, false, "when"},
        {PA_TRIGGER_INSTEAD_OF, PA_EVENT_UPDATE_OF, 0, false, true, "update of"},
        {PA_TRIGGER_INSTEAD_OF, PA_EVENT_INSERT, 5, false, false, "order"},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(under_frame(run,
                              [&](pa_ParseContext *c) {
                                  // UPDATE OF needs its column list as well as its event value, so
                                  // the list is made just for that row and the other rows pass
                                  // null.
                                  pa_List *cols = r.update_of ? pa_list_cell(c->heap, name(c, "c"), 0) : nullptr;
                                  pa_trigger_definition(c, nullptr, r.timing, r.events, cols,
                                                        r.order ? integer(c, r.order) : nullptr, nullptr, nullptr,
                                                        r.when ? integer(c, 1) : nullptr, nullptr, 1);
                              }),
                  -1)
            << r.near;
        EXPECT_STREQ(run.status.text, r.near);
    }

    // WHEN wraps the body into an IF over the condition.
    pa_TriggerDefinition *t = nullptr;
    // The body and the condition are kept outside the lambda so that the checks can compare
    // pointers: the builder must link these very nodes into the IF, not copies.
    pa_Statement *body = nullptr;
    pa_Node *when = nullptr;
    EXPECT_EQ(under_frame(run,
                          [&](pa_ParseContext *c) {
                              body = pa_statement(c, PA_KIND_COMPOUND, nullptr);
                              when = integer(c, 1);
                              // 32767 is the upper bound of ORDER and must be accepted.
                              t = pa_trigger_definition(c, nullptr, PA_TRIGGER_AFTER, PA_EVENT_UPDATE, nullptr,
                                                        integer(c, 32767), nullptr, nullptr, when, body, 1);
                          }),
              0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->order, 32767);
    // The condition is reachable twice afterwards, from t->when and from inside the IF that
    // replaces the body. A change made to the node through one path is seen through the other.
    EXPECT_EQ(t->when, when);
    // The record of a statement is untyped, so the kind has to be asserted before the cast below.
    // The same holds for the condition, which is a statement that wraps the expression.
    ASSERT_EQ(t->body->kind, PA_KIND_IF);
    const pa_IfRecord *branch = static_cast<const pa_IfRecord *>(t->body->record);
    EXPECT_EQ(branch->then_statements, body);
    ASSERT_EQ(branch->condition->kind, PA_KIND_EXPRESSION_STATEMENT);
    EXPECT_EQ(static_cast<const pa_ExprStmt *>(branch->condition->record)->expr, when);

    // Correlation names: UPDATE() needs them; referenced columns are listed once.
    EXPECT_EQ(under_frame(run, [&](pa_ParseContext *c) { pa_update_test(c, integer(c, 0)); }), -1);
    // The failing UPDATE() check above has to come first. The names set up next are kept in
    // run.context.referencing, which under_frame does not clear, so after that an UPDATE() test is
    // accepted.
    pa_TriggerReferencing *ref = nullptr;
    EXPECT_EQ(under_frame(run,
                          [&](pa_ParseContext *c) {
                              // The correlation name must be set before any column is noted under
                              // it. Of the four notes that follow, the second "c1" adds nothing
                              // and "other" matches no name and is dropped without an error, so
                              // the list ends up as c1, c2.
                              ref = pa_trigger_referencing(c, nullptr, PA_CORRELATION_NEW, name(c, "inserted"), true);
                              pa_note_correlation_column(c, "inserted", name(c, "c1"));
                              pa_note_correlation_column(c, "inserted", name(c, "c1"));
                              pa_note_correlation_column(c, "inserted", name(c, "c2"));
                              pa_note_correlation_column(c, "other", name(c, "c3"));
                              pa_Node *u = pa_update_test(c, integer(c, 0));
                              EXPECT_EQ(u->type, E_UPDATE_TEST);
                          }),
              0);
    ASSERT_EQ(ref, run.context.referencing);
    ASSERT_NE(ref->new_columns, nullptr);
    EXPECT_STREQ(ref->new_columns->name, "c1");
    ASSERT_NE(ref->new_columns->next, nullptr);
    EXPECT_STREQ(ref->new_columns->next->name, "c2");
    EXPECT_EQ(ref->new_columns->next->next, nullptr);
    // The OLD slot was given no name, so nothing may be listed for it.
    EXPECT_EQ(ref->old_columns, nullptr);
    EXPECT_EQ(under_frame(run,
                          [&](pa_ParseContext *c) {
                              // The earlier record is not passed in, yet the call must fail: the
                              // taken NEW slot is found through the context, which has kept it
                              // since the previous frame.
                              pa_trigger_referencing(c, nullptr, PA_CORRELATION_NEW, name(c, "again"), true);
                          }),
              -1)
        << "a slot named twice";
}

TEST(Definitions, EventChecks) {
    ParseRun run("USE x");
    // Makes a schedule with every part left out, the name included, so that the tests can see the
    // event's name being filled in.
    auto schedule = [](pa_ParseContext *c) { return pa_schedule(c, nullptr, nullptr, nullptr, nullptr, nullptr); };
    EXPECT_EQ(under_frame(run,
                          [&](pa_ParseContext *c) {
                              // The third argument is the event type, the fourth the condition and
                              // the fifth the schedules. Here the type is null while a condition
                              // is given.
                              pa_create_event(c, name(c, "e"), nullptr, integer(c, 1), nullptr, 0, 2, nullptr);
                          }),
              -1)
        << "a condition without an event type";
    EXPECT_EQ(under_frame(run,
                          [&](pa_ParseContext *c) {
                              pa_create_event(c, name(c, "e"), name(c, "Connect"), nullptr,
                                              pa_list_cell(c->heap, schedule(c), 0), 0, 2, nullptr);
                          }),
              -1)
        << "an event type with schedules";
    pa_EventDefinition *e = nullptr;
    EXPECT_EQ(under_frame(run,
                          [&](pa_ParseContext *c) {
                              // Schedules with neither type nor condition are accepted. The
                              // schedule is built before the event, so pa_create_event has to
                              // write the name into a record that already exists.
                              e = pa_create_event(c, name(c, "nightly"), nullptr, nullptr,
                                                  pa_list_cell(c->heap, schedule(c), 0), 1, 2, nullptr);
                          }),
              0);
    EXPECT_STREQ(static_cast<pa_Schedule *>(e->schedules->item)->name, "nightly")
        << "a schedule without a name takes the event's";
    // Each row gives two alterations in the order they are written. The refused pairs are two
    // schedule changes, two handler changes, and a type or a condition beside a schedule change. A
    // schedule change with a handler, or a type with a condition, may stand together.
    const struct {
        int a, b;
        bool ok;
    } alterations[] = {
        {PA_ALTER_ADD_SCHEDULE, PA_ALTER_HANDLER, true},     {PA_ALTER_ADD_SCHEDULE, PA_ALTER_MODIFY_SCHEDULE, false},
        {PA_ALTER_HANDLER, PA_ALTER_DELETE_HANDLER, false},  {PA_ALTER_TYPE, PA_ALTER_ADD_SCHEDULE, false},
        {PA_ALTER_DELETE_SCHEDULE, PA_ALTER_CONDITION, false}, {PA_ALTER_TYPE, PA_ALTER_CONDITION, true},
        {PA_ALTER_ENABLE, PA_ALTER_LOCATION, true},
    };
    for (const auto &a : alterations) {
        pa_AlterEvent *alter = nullptr;
        int r = under_frame(run, [&](pa_ParseContext *c) {
            // Kinds up to 1 get a schedule as their value and the others get null. The cast
            // further down needs PA_ALTER_ADD_SCHEDULE to be among those kinds, so renumbering
            // them would break this choice.
            pa_List *l = pa_list_cell(c->heap, pa_event_alteration(c, a.a, a.a <= 1 ? schedule(c) : nullptr), 0);
            l->next = pa_list_cell(c->heap, pa_event_alteration(c, a.b, a.b <= 1 ? schedule(c) : nullptr), 0);
            alter = pa_alter_event(c, name(c, "ev"), l);
        });
        EXPECT_EQ(r == 0, a.ok) << a.a << " then " << a.b;
        // alter is set only when nothing was raised, so it is read only after a result of 0. An
        // added schedule without a name takes the altered event's, as in CREATE EVENT.
        if (r == 0 && a.a == PA_ALTER_ADD_SCHEDULE) {
            const pa_EventAlteration *first = static_cast<const pa_EventAlteration *>(alter->alterations->item);
            EXPECT_STREQ(static_cast<const pa_Schedule *>(first->value)->name, "ev");
        }
    }
}

TEST(Definitions, ProceduresTriggersAndEventsKeepTheirSource) {
    // Returns the builder that kept_source calls later. The inner lambda copies body_kind and
    // hidden, because the outer call's parameters are gone by then.
    auto procedure = [](int body_kind, bool hidden) {
        return [=](pa_ParseContext *c, char *object) {
            pa_RoutineDefinition *r = pa_routine_definition(
                c, pa_object_name(c, nullptr, nullptr, nullptr, object), nullptr, nullptr, nullptr,
                pa_statement(c, body_kind, nullptr), hidden ? PA_ROUTINE_HIDDEN : 0, nullptr, false);
            return pa_statement(c, PA_KIND_CREATE_PROCEDURE, r);
        };
    };
    // The input ends in a semicolon and the kept text does not: the source stops at the
    // statement's last word.
    EXPECT_EQ(kept_source("create procedure p() begin end;", PA_OPT_KEEP_SOURCE, procedure(PA_KIND_COMPOUND, false)),
              "comment to preserve format on procedure \"\".\"p\" is {create procedure p() begin end}");
    // The same procedure without PA_OPT_KEEP_SOURCE keeps nothing, so the option is needed as well
    // as a suitable body.
    EXPECT_EQ(kept_source("create procedure p() begin end", 0, procedure(PA_KIND_COMPOUND, false)), "<none>");
    EXPECT_EQ(kept_source("create procedure p() external name 'f'", PA_OPT_KEEP_SOURCE,
                          procedure(PA_KIND_EXTERNAL_BODY, false)),
              "<none>");
    EXPECT_EQ(kept_source("create procedure p() begin end", PA_OPT_KEEP_SOURCE, procedure(PA_KIND_COMPOUND, true)),
              "<none>")
        << "SET HIDDEN keeps nothing";
    // A trigger is named by three parts. The first two, "o" and "t", come from the table's name
    // and the last from the trigger's own, though the trigger was written without an owner.
    EXPECT_EQ(kept_source("create trigger tr after insert on o.t begin end", PA_OPT_KEEP_SOURCE,
                          [](pa_ParseContext *c, char *object) {
                              pa_TriggerDefinition *t = pa_trigger_definition(
                                  c, pa_object_name(c, nullptr, nullptr, nullptr, object), PA_TRIGGER_AFTER,
                                  PA_EVENT_INSERT, nullptr, nullptr,
                                  pa_object_name(c, nullptr, nullptr, name(c, "o"), name(c, "t")), nullptr, nullptr,
                                  pa_statement(c, PA_KIND_COMPOUND, nullptr), 1);
                              return pa_statement(c, PA_KIND_CREATE_TRIGGER, t);
                          }),
              "comment to preserve format on trigger \"o\".\"t\".\"tr\" is {create trigger tr after insert on o.t "
              "begin end}");
    EXPECT_EQ(kept_source("create event ev handler begin end", PA_OPT_KEEP_SOURCE,
                          [](pa_ParseContext *c, char *object) {
                              // The object's name is handed over directly as the event's name,
                              // without pa_object_name, and the kept comment accordingly shows a
                              // single part.
                              pa_EventDefinition *e =
                                  pa_create_event(c, object, nullptr, nullptr, nullptr, 0, 2, nullptr);
                              return pa_statement(c, PA_KIND_CREATE_EVENT, e);
                          }),
              "comment to preserve format on event \"ev\" is {create event ev handler begin end}");
}

}  // namespace
