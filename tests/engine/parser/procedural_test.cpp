// Procedural code: the trees of compound statements, control flow, cursors,
// calls, messages, procedures and triggers in both dialects; the second
// dialect's DECLARE scopes; the errors of duplicate variables (-261) and
// cursors (-110), bad isolation levels and end labels; and parse, unparse,
// parse giving an equal tree for a corpus of bodies and batches.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/parser/definitions.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/procedural_builders.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statements.h"
#include "engine/parser/unparser.h"
#include "tests/engine/parser/ddl_print.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/engine/parser/tree_print.h"
#include "utils/streams/ut_stream.h"

namespace {

// Entry kinds of pa_run_parser.
constexpr int STATEMENT = 0, PROCEDURE_LIST = 4, BATCH = 5, CALL_WITHOUT_KEYWORD = 6;

// Used for parsing and printing alike, so that a printed text is read back under the same options
// it was written for.
constexpr uint32_t FLAGS = PA_OPT_USER_FUNCTIONS | PA_OPT_QUOTED_IDENTIFIER;

// A missing name prints as "-", which keeps it apart from an empty one and avoids building a
// string from a null pointer.
std::string text_of(const char *t) { return t != nullptr ? t : "-"; }

// The same mark stands for an absent expression, so a tree that lost one prints differently from a
// tree that has it.
std::string expr(const pa_Node *n) { return n != nullptr ? tree_print::print(n) : "-"; }

// A printout of a statement chain and everything below it: what the round
// trip compares and what the structure tests read.
struct Form {
    std::string out;

    // Prints the siblings of a chain between brackets, separated by "; ". A null chain gives "[]",
    // so an empty body still shows in the form.
    void list(const pa_Statement *s) {
        out += "[";
        for (; s != nullptr; s = s->next) {
            statement(s);
            if (s->next != nullptr) out += "; ";
        }
        out += "]";
    }
    // Conditions and other single values are held as a statement whose record wraps the
    // expression; this looks through that wrapper. A null statement prints as "-".
    void condition(const pa_Statement *s) {
        if (s == nullptr) {
            out += "-";
            return;
        }
        out += expr(static_cast<const pa_ExprStmt *>(s->record)->expr);
    }
    // Writes each declaration as its kind number and its content, as in "{d0:@a}" for one
    // variable. Variables show by name alone, so their data types do not take part in a comparison
    // of two forms.
    void declarations(const pa_List *l) {
        out += "{";
        for (; l != nullptr; l = l->next) {
            const pa_Declaration *d = static_cast<const pa_Declaration *>(l->item);
            out += "d" + std::to_string(d->kind) + ":";
            // The object pointer is untyped and the kind says what it points to, so the kind has
            // to be tested before the cast.
            if (d->kind == PA_DECLARE_VARIABLE) {
                const pa_VariableDeclaration *v = static_cast<const pa_VariableDeclaration *>(d->object);
                out += text_of(v->name);
            } else if (d->kind == PA_DECLARE_CURSOR) {
                cursor(static_cast<const pa_CursorDeclaration *>(d->object));
            } else if (d->kind == PA_DECLARE_EXCEPTION) {
                const pa_ExceptionDeclaration *e = static_cast<const pa_ExceptionDeclaration *>(d->object);
                out += text_of(e->name) + "=" + text_of(e->sqlstate);
            }
            if (l->next != nullptr) out += ",";
        }
        out += "}";
    }
    // Prints the name, the number, the kind of source and the flags of the FOR clause, with -1
    // when there is no such clause, so that its absence differs from flags of 0.
    void cursor(const pa_CursorDeclaration *c) {
        out += "cursor " + text_of(c->name) + " #" + std::to_string(c->number) + " k" +
               std::to_string(c->source_kind) + " f" +
               std::to_string(c->for_clause != nullptr ? c->for_clause->cursor_flags : -1) + " ";
        // The source is a name for a USING cursor and a statement chain for the others; reading
        // one as the other would follow a wrong pointer.
        if (c->source_kind == PA_CURSOR_SOURCE_USING) out += text_of(static_cast<const char *>(c->source));
        else list(static_cast<const pa_Statement *>(c->source));
    }
    // Arguments print as name=value, with "-" for one passed by position: "(-=1,@x=2)" is a
    // positional 1 followed by a named 2.
    void call(const pa_CallStatement *c) {
        out += "call " + expr(c->procedure) + " ret " + expr(c->result_variable) + " (";
        for (const pa_FromCallArg *a = c->arguments; a != nullptr; a = a->next)
            out += text_of(a->name) + "=" + expr(a->expr) + (a->next != nullptr ? "," : "");
        out += ") f" + std::to_string(c->flags);
    }
    // Starts with the kind number and the label, if there is one, and then reads the record in the
    // way that kind needs. The record is an untyped pointer, so a case added here must cast to the
    // very type the builder of that kind stores.
    void statement(const pa_Statement *s) {
        out += std::to_string(s->kind);
        if (s->label != nullptr) out += " @" + std::string(s->label);
        out += " ";
        const void *r = s->record;
        switch (s->kind) {
        // The root that the statement-list and batch entries give; the statements themselves are
        // its body, which is why their forms start with "92 [".
        case PA_KIND_PROCEDURE_UNIT:
            list(static_cast<const pa_RoutineDefinition *>(r)->body);
            break;
        // Label, declarations, statements and handlers, in that order. "BEGIN END" comes out as
        // "37 begin - {}[149 ]": no label, no declarations and one empty statement.
        case PA_KIND_COMPOUND: {
            const pa_Compound *c = static_cast<const pa_Compound *>(r);
            out += "begin " + text_of(c->label) + (c->atomic ? " atomic " : " ");
            declarations(c->declarations);
            list(c->statements);
            for (const pa_List *l = c->handlers; l != nullptr; l = l->next) {
                const pa_ExceptionHandler *h = static_cast<const pa_ExceptionHandler *>(l->item);
                out += " when ";
                // A handler without names is the one for OTHERS.
                if (h->names == nullptr) out += "others";
                for (const pa_List *n = h->names; n != nullptr; n = n->next)
                    out += text_of(static_cast<const char *>(n->item)) + " ";
                list(h->statements);
            }
            break;
        }
        // The statements printed here are those held inside the scope of the declaration, so
        // nested scopes show as nested brackets.
        case PA_KIND_DECLARE: {
            const pa_DeclareScope *d = static_cast<const pa_DeclareScope *>(r);
            declarations(d->declarations);
            list(d->statements);
            break;
        }
        case PA_KIND_IF: {
            const pa_IfRecord *i = static_cast<const pa_IfRecord *>(r);
            out += "if ";
            condition(i->condition);
            list(i->then_statements);
            // The ELSEIF branches are records of the same type linked to the first one, whose own
            // condition and statements are already printed.
            for (const pa_IfRecord *b = i->next_branch; b != nullptr; b = b->next_branch) {
                out += " elseif ";
                condition(b->condition);
                list(b->then_statements);
            }
            out += " else ";
            // The ELSE part is read from the first record and not from the last branch.
            list(i->else_statements);
            break;
        }
        case PA_KIND_LOOP: {
            const pa_Loop *l = static_cast<const pa_Loop *>(r);
            // A loop without a condition prints "-" in its place, which tells a plain LOOP from a
            // WHILE.
            out += "loop " + text_of(l->label) + " ";
            condition(l->condition);
            list(l->body);
            break;
        }
        case PA_KIND_CASE_STATEMENT: {
            const pa_CaseStatement *c = static_cast<const pa_CaseStatement *>(r);
            out += "case ";
            // The operand of CASE x has no place of its own in the form: each branch holds a whole
            // condition, such as EQ(x, NEG(1)) for WHEN -1 and IS_NULL(x) for WHEN NULL.
            for (const pa_CaseWhen *w = c->whens; w != nullptr; w = w->next) {
                out += " when ";
                condition(w->condition);
                list(w->statements);
            }
            out += " else ";
            list(c->else_statements);
            break;
        }
        // The cursor is printed in full along with the loop, so its number and flags are compared
        // too.
        case PA_KIND_FOR: {
            const pa_ForLoop *f = static_cast<const pa_ForLoop *>(r);
            out += "for " + text_of(f->name) + " ";
            cursor(f->cursor);
            list(f->body);
            break;
        }
        case PA_KIND_CALL:
            call(static_cast<const pa_CallStatement *>(r));
            break;
        case PA_KIND_RETURN:
            // The record of a RETURN is the value's statement itself, with no structure in
            // between; a null one prints as "-".
            condition(static_cast<const pa_Statement *>(r));
            break;
        case PA_KIND_PRINT: {
            const pa_Print *p = static_cast<const pa_Print *>(r);
            out += expr(p->format);
            // Each argument is a wrapped expression like a condition, so the same method prints
            // it.
            for (const pa_List *l = p->arguments; l != nullptr; l = l->next) {
                out += ", ";
                condition(static_cast<const pa_Statement *>(l->item));
            }
            break;
        }
        case PA_KIND_RAISERROR:
        case PA_KIND_ROLLBACK_TRIGGER: {
            const pa_Raiserror *e = static_cast<const pa_Raiserror *>(r);
            // Both kinds share this record, and it may be absent; then only the kind number and
            // the label are printed.
            if (e == nullptr) break;
            out += expr(e->number) + " ";
            condition(e->format);
            for (const pa_List *l = e->arguments; l != nullptr; l = l->next) {
                out += ", ";
                condition(static_cast<const pa_Statement *>(l->item));
            }
            break;
        }
        // For example "59 'a' t99 d1 c5 g0" is the form of a message for connection 5: the text,
        // then type, destination, connection and the debug mark.
        case PA_KIND_MESSAGE: {
            const pa_Message *m = static_cast<const pa_Message *>(r);
            condition(m->message);
            out += " t" + std::to_string(m->type) + " d" + std::to_string(m->destination) + " c" +
                   std::to_string(m->connection) + " g" + std::to_string(m->debug_only);
            break;
        }
        case PA_KIND_EXECUTE_IMMEDIATE: {
            const pa_ExecuteImmediate *e = static_cast<const pa_ExecuteImmediate *>(r);
            out += expr(e->text);
            // The options keep their order in the chain, so two forms are equal only when the
            // options were also read in the same order.
            for (const pa_LoadOption *o = e->options; o != nullptr; o = o->next)
                out += " o" + std::to_string(o->kind) + "=" + std::to_string(o->value);
            break;
        }
        case PA_KIND_WAITFOR: {
            const pa_Waitfor *w = static_cast<const pa_Waitfor *>(r);
            out += std::to_string(w->kind) + " " + expr(w->value) + " " + std::to_string(w->interval) + " " +
                   std::to_string(w->after_message_break);
            break;
        }
        case PA_KIND_OPEN: {
            const pa_OpenCursor *o = static_cast<const pa_OpenCursor *>(r);
            out += text_of(o->name) + " h" + std::to_string(o->no_hold) + " i" + std::to_string(o->isolation);
            break;
        }
        // The offset appears twice, as a number and as an expression: FETCH ABSOLUTE -1 gives "n0
        // NEG(1)", while a plain FETCH gives "n1 -". The word "into" is printed even when no
        // variables follow.
        case PA_KIND_FETCH: {
            const pa_Fetch *f = static_cast<const pa_Fetch *>(r);
            out += text_of(f->name) + " o" + std::to_string(f->orientation) + " n" + std::to_string(f->offset) + " " +
                   expr(f->offset_expression) + " u" + std::to_string(f->for_update) + " into";
            for (const pa_List *l = f->into; l != nullptr; l = l->next)
                out += " " + text_of(static_cast<const char *>(l->item));
            break;
        }
        case PA_KIND_LEAVE:
        case PA_KIND_CONTINUE:
        case PA_KIND_GOTO:
        case PA_KIND_CLOSE:
        case PA_KIND_DEALLOCATE:
        case PA_KIND_SIGNAL:
        case PA_KIND_RESIGNAL:
        case PA_KIND_RESUME:
            // For these kinds the record is the name itself, a cursor, label or exception, or null
            // when none was given.
            out += text_of(static_cast<const char *>(r));
            break;
        case PA_KIND_CREATE_PROCEDURE:
        case PA_KIND_ALTER_PROCEDURE: {
            const pa_RoutineDefinition *d = static_cast<const pa_RoutineDefinition *>(r);
            out += "routine " + text_of(d->name != nullptr ? d->name->name : nullptr) + " f" +
                   std::to_string(d->flags) + " t" + std::to_string(d->flags2) + " (";
            // Each parameter prints as kind, name, mode and default: "@a INT = 1 OUTPUT" becomes
            // "0:@a:2:1", and a parameter without a default ends in "-".
            for (const pa_Parameter *p = d->parameters; p != nullptr; p = p->next)
                out += std::to_string(p->kind) + ":" + text_of(p->name) + ":" + std::to_string(p->mode) + ":" +
                       expr(p->default_value) + " ";
            out += ") r(";
            for (const pa_Parameter *p = d->result_columns; p != nullptr; p = p->next) out += text_of(p->name) + " ";
            out += ") " + text_of(d->hidden_text) + " ";
            // An external routine keeps an expression in its body's record, whereas other bodies
            // are statement chains. The null test comes first, as a definition can lack a body; it
            // then prints "[]".
            if (d->body != nullptr && pa_external_body(d->body)) out += expr(static_cast<const pa_Node *>(d->body->record));
            else list(d->body);
            break;
        }
        case PA_KIND_CREATE_TRIGGER:
        case PA_KIND_ALTER_TRIGGER: {
            const pa_TriggerDefinition *t = static_cast<const pa_TriggerDefinition *>(r);
            // The table may be missing and is tested for that; the head is read without a test, so
            // a trigger definition must have one.
            out += "trigger " + text_of(t->head->name) + " on " + text_of(t->table != nullptr ? t->table->name : nullptr) +
                   " t" + std::to_string(t->timing) + " e" + std::to_string(t->events) + " g" +
                   std::to_string(t->granularity) + " o" + std::to_string(t->order) + " w " + expr(t->when) + " ";
            for (const pa_List *l = t->update_columns; l != nullptr; l = l->next)
                out += text_of(static_cast<const char *>(l->item)) + " ";
            // Printed only when a REFERENCING clause is there. A correlation name that was left
            // out shows as "-" on its side of the slash.
            if (t->referencing != nullptr)
                out += "ref " + text_of(t->referencing->old_name) + "/" + text_of(t->referencing->new_name) + " ";
            list(t->body);
            break;
        }
        case PA_KIND_DROP_TRIGGER: {
            const pa_TriggerName *t = static_cast<const pa_TriggerName *>(r);
            // The table comes before the trigger's name, with "-" when the statement names no
            // table.
            out += text_of(t->table != nullptr ? t->table->name : nullptr) + "." + text_of(t->name);
            break;
        }
        case PA_KIND_DROP_PROCEDURE:
            out += text_of(static_cast<const pa_DropObject *>(r)->name->name);
            break;
        // Nothing but the kind and the label is of interest here. Naming these kinds keeps them
        // away from the default case, which prints through ddl_print.
        case PA_KIND_EMPTY:
        case PA_KIND_END_LABEL:
            break;
        default:
            // Statements of the statement level standing in a body.
            out += ddl_print::record(s);
        }
    }
};

// Prints one statement and what is below it, not its siblings; for a whole parse that is the root.
std::string form_of(const pa_Statement *s) {
    Form f;
    f.statement(s);
    return f.out;
}

Printed unparse(const pa_Statement *root, uint16_t dialect, uint32_t flags = FLAGS) {
    return print_tree(root, PA_UNPARSE_STATEMENTS, dialect, flags, false);
}

// Parse (entry), unparse in the statement's own dialect, parse again: the
// same tree, and a second unparse gives the same text.
void expect_round_trip(const std::string &text, int entry) {
    // Puts the original text into each failure message below, as one loop calls this function for
    // many texts.
    SCOPED_TRACE(text);
    ParseRun first(text, entry, nullptr, nullptr, FLAGS);
    // A failed assertion leaves this function alone, so the caller's loop goes on with the next
    // text.
    ASSERT_TRUE(first.ok()) << first.status.text << " at " << first.status.offset;
    Printed p = unparse(first.root, PA_DIALECT_PER_STATEMENT);
    ASSERT_EQ(p.result, 1) << p.code << " [" << p.text << "]";
    // The printed text has to be read through the same entry: a batch printed by pa_unparse is a
    // batch again, not a single statement.
    ParseRun second(p.text, entry, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(second.ok()) << "printed: [" << p.text << "] " << second.status.text;
    // The trees are in different heaps and can't be compared by pointer, so their forms are. A
    // field that Form does not print can differ unnoticed here.
    EXPECT_EQ(form_of(second.root), form_of(first.root)) << "printed: [" << p.text << "]";
    // The form does not show the dialect, so it is compared on its own; otherwise a body read back
    // in the other dialect could pass.
    EXPECT_EQ(second.root->second_dialect, first.root->second_dialect);
    // And the text read back prints as a tree equal again.
    Printed p2 = unparse(second.root, PA_DIALECT_PER_STATEMENT);
    ASSERT_EQ(p2.result, 1) << p2.code;
    ParseRun third(p2.text, entry, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(third.ok()) << "printed: [" << p2.text << "] " << third.status.text;
    // Compared with the first tree and not the second, so that small changes cannot add up from
    // one round to the next.
    EXPECT_EQ(form_of(third.root), form_of(first.root)) << "printed: [" << p2.text << "]";
    // The first print may differ from the typed text in case and spacing, but from then on the
    // text must stay the same. This also catches differences in what Form leaves out, as long as
    // they are printed.
    EXPECT_EQ(p2.text, p.text);
}

struct Failure {
    const char *text;
    int entry;
    int code;
    // Null when only the code matters; the status text is then not looked at.
    const char *status_text;
};

}  // namespace

// Compares bodies of the server's dialect with their expected forms. Cases with a null form are
// longer, and only telling parts of them are looked for, chosen by how the text begins.
TEST(Procedural, ServerBodiesBuildTheirTrees) {
    const struct {
        const char *text;
        int entry;
        const char *form;
    } cases[] = {
        {"BEGIN END", PROCEDURE_LIST, "92 [37 begin - {}[149 ]]"},
        {"CASE x WHEN NULL THEN RETURN 1; WHEN -1 THEN RETURN 2 END CASE", PROCEDURE_LIST,
         "92 [40 case  when IS_NULL(x)[56 1] when EQ(x, NEG(1))[56 2] else []]"},
        {"FOR r AS c CURSOR FOR SELECT a FROM t DO LEAVE lp END FOR", PROCEDURE_LIST, nullptr},
        {"BEGIN DECLARE c1 CURSOR FOR SELECT 1; DECLARE c2 SCROLL CURSOR FOR SELECT 2; OPEN c2 END",
         PROCEDURE_LIST, nullptr},
        {"FETCH ABSOLUTE -1 c INTO x", PROCEDURE_LIST, "92 [46 c o0 n0 NEG(1) u0 into x]"},
        {"FETCH c", PROCEDURE_LIST, "92 [46 c o1 n1 - u0 into]"},
        {"MESSAGE 'a', 'b' TYPE INFO TO CLIENT", PROCEDURE_LIST, nullptr},
        {"MESSAGE 'a' FOR CONNECTION 5", PROCEDURE_LIST, "92 [59 'a' t99 d1 c5 g0]"},
        {"CALL p(1) INTO x", PROCEDURE_LIST, "92 [42 call p ret - (-=1) f0]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ParseRun run(c.text, c.entry, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(run.ok()) << run.status.text;
        std::string f = form_of(run.root);
        if (c.form != nullptr) {
            EXPECT_EQ(f, c.form);
        }
        // These tests choose the extra checks by the start of the case's text, so a changed text
        // in the table needs its prefix here changed as well; without a match the checks are
        // silently passed over.
        if (strncmp(c.text, "FOR", 3) == 0) {
            // A compound statement declaring the cursor, whose one statement is the FOR loop.
            EXPECT_EQ(f.substr(0, 20), "92 [37 begin - {d1:c");
            EXPECT_NE(f.find("[51 for r cursor c #1"), std::string::npos) << f;
        }
        if (strncmp(c.text, "BEGIN DECLARE c1", 16) == 0) {
            EXPECT_NE(f.find("cursor c1 #1"), std::string::npos) << f;
            // Cursors are numbered from 1 in the order of their declaration, so the second one has
            // #2.
            EXPECT_NE(f.find("cursor c2 #2 k0 f128"), std::string::npos) << f;
        }
        if (strncmp(c.text, "MESSAGE 'a', 'b'", 16) == 0) {
            // Several items of a MESSAGE are joined into one call of string, so the record still
            // holds a single expression.
            EXPECT_NE(f.find("FUNC(string, ['a' 'b']) t0 d1 c0"), std::string::npos) << f;
        }
    }
}

// Walks the trees of second-dialect batches by hand where the nesting matters, and through their
// forms elsewhere.
TEST(Procedural, SecondDialectDeclareScopes) {
    // The statements after a DECLARE of a variable are held in its scope.
    ParseRun a("DECLARE @a INT SELECT 1 SELECT 2", BATCH, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(a.ok()) << a.status.text;
    const pa_Statement *body = static_cast<const pa_RoutineDefinition *>(a.root->record)->body;
    ASSERT_EQ(body->kind, PA_KIND_DECLARE);
    // Both SELECTs belong to the scope. If they had been left as siblings of the DECLARE, this
    // pointer would lead to the first of them.
    EXPECT_EQ(body->next, nullptr);
    const pa_DeclareScope *scope = static_cast<const pa_DeclareScope *>(body->record);
    ASSERT_NE(scope->statements, nullptr);
    EXPECT_EQ(scope->statements->kind, PA_KIND_QUERY);
    ASSERT_NE(scope->statements->next, nullptr);
    EXPECT_EQ(scope->statements->next->kind, PA_KIND_QUERY);
    EXPECT_EQ(a.root->second_dialect, 1);

    // Scopes nest, and the ';'-separated tail joins the innermost one.
    ParseRun b("DECLARE @a INT DECLARE @b INT PRINT @a; PRINT @b", BATCH, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(b.ok()) << b.status.text;
    // The inner scope is the only statement of the outer one, and both PRINTs stand in the inner
    // one, though a ';' separates them.
    EXPECT_EQ(form_of(b.root), "92 [57 {d0:@a}[57 {d0:@b}[62 @a; 62 @b]]]");

    // A cursor's DECLARE stays in line and opens no scope.
    ParseRun c("DECLARE c CURSOR FOR SELECT 1 OPEN c", BATCH, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(c.ok()) << c.status.text;
    const pa_Statement *first = static_cast<const pa_RoutineDefinition *>(c.root->record)->body;
    ASSERT_EQ(first->kind, PA_KIND_DECLARE);
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(first->next->kind, PA_KIND_OPEN);
    // Here the statement after the DECLARE is its sibling, the reverse of the variable's case
    // above.
    EXPECT_EQ(static_cast<const pa_DeclareScope *>(first->record)->statements, nullptr);

    // Labels: a labelled PRINT and a final label statement.
    ParseRun d("lbl: PRINT 'x' GOTO lbl done:", BATCH, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(d.ok()) << d.status.text;
    // The first label is kept on the PRINT it stands before. "done:" has no statement after it, so
    // it becomes one of its own, of kind 114.
    EXPECT_EQ(form_of(d.root), "92 [62 @lbl 'x'; 112 lbl; 114 @done ]");

    // Kolvar-SQL procedures: parameter modes and defaults.
    ParseRun e("CREATE PROCEDURE p (@a INT = 1 OUTPUT) AS SELECT 1", STATEMENT, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(e.ok()) << e.status.text;
    // Kind 0, the name, mode 2 for OUTPUT and the default 1.
    EXPECT_NE(form_of(e.root).find("(0:@a:2:1 )"), std::string::npos) << form_of(e.root);
    ParseRun f("CREATE PROCEDURE p @a INT AS PRINT @a", STATEMENT, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(f.ok()) << f.status.text;
    // The same list without parentheses, and with neither OUTPUT nor a default: the mode is 0 and
    // the default "-".
    EXPECT_NE(form_of(f.root).find("(0:@a:0:- )"), std::string::npos) << form_of(f.root);
    EXPECT_EQ(f.root->second_dialect, 1);
}

// Each case must fail with the given code and, where a text is given, quote that word. The codes
// alone would not show which of several names was at fault.
TEST(Procedural, Errors) {
    const Failure cases[] = {
        // Duplicate variables: a compound statement, and a second-dialect list.
        {"BEGIN DECLARE v INT; DECLARE v CHAR(3); END", PROCEDURE_LIST, PA_STATUS_DUPLICATE_VARIABLE, "v"},
        {"BEGIN DECLARE v INT; DECLARE e EXCEPTION FOR SQLSTATE '99999'; DECLARE V INT; END", PROCEDURE_LIST,
         PA_STATUS_DUPLICATE_VARIABLE, "v"},
        {"DECLARE @a INT SELECT 1 DECLARE @a INT", BATCH, PA_STATUS_DUPLICATE_VARIABLE, "@a"},
        {"DECLARE @a INT; SELECT 1; DECLARE @a CHAR(1)", BATCH, PA_STATUS_DUPLICATE_VARIABLE, "@a"},
        {"DECLARE @a INT, @a INT", BATCH, PA_STATUS_DUPLICATE_VARIABLE, "@a"},
        // Duplicate cursors in one statement.
        {"BEGIN DECLARE c CURSOR FOR SELECT 1; DECLARE c CURSOR FOR SELECT 2; END", PROCEDURE_LIST,
         PA_STATUS_DUPLICATE_CURSOR, "c"},
        {"DECLARE c CURSOR FOR SELECT 1 DECLARE c CURSOR FOR SELECT 2", BATCH, PA_STATUS_DUPLICATE_CURSOR, "c"},
        // End labels, isolation levels, MESSAGE destinations.
        {"a: LOOP LEAVE a END LOOP b", PROCEDURE_LIST, PA_STATUS_SYNTAX_ERROR, "b"},
        {"a: BEGIN END b", PROCEDURE_LIST, PA_STATUS_SYNTAX_ERROR, "b"},
        {"a: FOR r AS c CURSOR FOR SELECT 1 DO LEAVE a END FOR b", PROCEDURE_LIST, PA_STATUS_SYNTAX_ERROR, "b"},
        {"OPEN c ISOLATION LEVEL 4", PROCEDURE_LIST, PA_STATUS_BAD_ISOLATION, nullptr},
        {"MESSAGE 'a' TO CONSOLE FOR CONNECTION 3", PROCEDURE_LIST, PA_STATUS_SYNTAX_ERROR, "FOR"},
        {"MESSAGE 'a' TO SYSTEM LOG DEBUG ONLY", PROCEDURE_LIST, PA_STATUS_SYNTAX_ERROR, "DEBUG"},
        // Statements of the statement level only; the administration
        // statements but the settings in second-dialect bodies.
        {"BEGIN DROP CONNECTION 5 END", PROCEDURE_LIST, PA_STATUS_SYNTAX_ERROR, nullptr},
        {"BEGIN STOP ENGINE END", PROCEDURE_LIST, PA_STATUS_SYNTAX_ERROR, nullptr},
        {"BEGIN FORWARD TO s1 END", PROCEDURE_LIST, PA_STATUS_SYNTAX_ERROR, nullptr},
        {"BEGIN CREATE DATABASE 'x.db' END", PROCEDURE_LIST, PA_STATUS_SYNTAX_ERROR, nullptr},
        {"BEGIN DROP DATABASE 'x.db' END", PROCEDURE_LIST, PA_STATUS_SYNTAX_ERROR, nullptr},
        {"PRINT 'a' VALIDATE TABLE t", BATCH, PA_STATUS_SYNTAX_ERROR, nullptr},
        // Second-dialect constructs inside the server's compound statement.
        {"CREATE PROCEDURE p () BEGIN SELECT @x = 1 END", STATEMENT, PA_STATUS_SYNTAX_ERROR, "@x"},
    };
    for (const Failure &f : cases) {
        SCOPED_TRACE(f.text);
        ParseRun run(f.text, f.entry, nullptr, nullptr, FLAGS);
        EXPECT_EQ(run.status.code, f.code) << run.status.text;
        // The comparison respects case: where v is declared again as V, the record must say "v",
        // and the two spellings count as one name.
        if (f.status_text != nullptr) {
            EXPECT_STREQ(run.status.text, f.status_text);
        }
    }
    // The snapshot levels are accepted and stored as 4 to 6; a variable and a
    // cursor of one name do not clash.
    ParseRun ok1("OPEN c ISOLATION LEVEL READONLY STATEMENT SNAPSHOT", PROCEDURE_LIST, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(ok1.ok()) << ok1.status.text;
    // Level 6 is reached through its name. The number 4 written after ISOLATION LEVEL is refused
    // in the table above, although 4 is among the stored values.
    EXPECT_EQ(form_of(ok1.root), "92 [45 c h1 i6]");
    ParseRun ok2("BEGIN DECLARE v INT; DECLARE v CURSOR FOR SELECT 1; END", PROCEDURE_LIST, nullptr, nullptr, FLAGS);
    EXPECT_TRUE(ok2.ok()) << ok2.status.text;
}

// Runs bodies through the statement-list entry and whole definitions through the single-statement
// entry. A construct added to the printer should get a text here, in an array that matches its
// entry.
TEST(Procedural, ServerDialectRoundTrip) {
    // Each element is one parse, often of several statements separated by ';', so that the
    // separators between neighbours are tested too.
    const char *bodies[] = {
        "BEGIN END",
        "BEGIN DECLARE a INT; DECLARE b CHAR(10); SET a = 1; SELECT a INTO b FROM t WHERE c = a END",
        "lbl: BEGIN ATOMIC DECLARE e EXCEPTION FOR SQLSTATE VALUE '23000'; SIGNAL e; "
        "EXCEPTION WHEN e THEN RESIGNAL; WHEN OTHERS THEN RESIGNAL e END",
        "IF a = 1 THEN SET b = 2 ELSEIF a = 2 THEN SET b = 3; SET c = 4 ELSE SET b = 5 END IF",
        "CASE x WHEN 1 THEN RETURN 1; WHEN -2 THEN RETURN 2; WHEN NULL THEN RETURN 3 ELSE RETURN 4 END CASE",
        "CASE WHEN a > 1 THEN CALL p() ELSE CALL q(1, x = 2, DEFAULT) END CASE",
        "lp: WHILE i < 10 LOOP SET i = i + 1; IF i = 5 THEN LEAVE lp END IF END LOOP lp",
        "LOOP CONTINUE lp END LOOP",
        "lp: FOR r AS c NO SCROLL CURSOR FOR SELECT a, b FROM t ORDER BY a FOR UPDATE DO "
        "MESSAGE 'x', r TYPE WARNING TO CLIENT END FOR",
        "BEGIN DECLARE c INSENSITIVE CURSOR FOR SELECT a FROM t; DECLARE d CURSOR USING s; "
        "DECLARE k CURSOR FOR CALL p(1); OPEN c WITH HOLD ISOLATION LEVEL 2; FETCH NEXT c INTO x; "
        "FETCH PRIOR c; FETCH RELATIVE 3 c FOR UPDATE; FETCH LAST c; CLOSE c; DEALLOCATE CURSOR d END",
        "r = CALL f(1, 2)",
        "EXECUTE IMMEDIATE WITH QUOTES ON WITH RESULT SET ON 'select ' || x",
        "MESSAGE 'a' FOR ALL DEBUG ONLY; MESSAGE 'b' TO SYSTEM LOG; MESSAGE 'c' TO LOG",
        "WAITFOR DELAY '00:00:01' CHECK EVERY 50 AFTER MESSAGE BREAK; WAITFOR TIME '10:00'",
        "PRINT 'a %1!', x, 2; RAISERROR 17000 'bad %1!', y; ROLLBACK TRIGGER WITH RAISERROR 17001",
        "RESUME r; RETURN",
        "BEGIN BEGIN SELECT 1 END; IF a = 1 THEN BEGIN DECLARE z INT; SET z = 1 END END IF END",
        // The settings of the connection stand in bodies too.
        "SET TEMPORARY OPTION blocking = 'Off'; SET OPTION public.x =; SET nocount ON; SET rowcount 10; "
        "SET TRANSACTION ISOLATION LEVEL SNAPSHOT; SET CHAR_CONVERT ON WITH AUTO; SET identity_insert o.t ON; "
        "SETUSER u1; SET SESSION AUTHORIZATION 'u2'; SET REMOTE ftp OPTION public.host = 'h1'; SET x = 1",
        "BEGIN SET TEMPORARY OPTION date_format = 'YYYY'; SELECT a FROM t; SET TEMPORARY OPTION date_format =; END",
        // So do the administration statements but the database files',
        // DROP CONNECTION, FORWARD TO and STOP ENGINE.
        "VALIDATE TABLE t; REORGANIZE TABLE t INDEX i; ALTER DATABASE CALIBRATE; CREATE MESSAGE 20001 AS 'x'; "
        "BACKUP DATABASE DIRECTORY 'bk' TRANSACTION LOG RENAME MATCH; START DATABASE 'x.db' AUTOSTOP OFF; "
        "STOP DATABASE d1; ALTER DATABASE UPGRADE JAVA ON; TRIGGER EVENT e (p = 1); WAIT FOR EVENT e",
        "CREATE EVENT e SCHEDULE START TIME '1:00' HANDLER BEGIN COMMIT END; ALTER EVENT e DISABLE; DROP EVENT e; "
        "CREATE SERVICE s TYPE 'raw' AS SELECT 1; DROP SERVICE s; CREATE SERVER s1 CLASS 'odbc' USING 'dsn=x'; "
        "INSTALL JAVA FROM FILE 'a.class'; CREATE PUBLICATION p1 (TABLE t); REMOTE RESET u1; "
        "CREATE SYNCHRONIZATION USER u1 ADDRESS 'h'; ATTACH TRACING TO LOCAL DATABASE; DROP CACHE",
    };
    for (const char *b : bodies) expect_round_trip(b, PROCEDURE_LIST);
    const char *statements[] = {
        "CREATE PROCEDURE p (IN a INT, OUT b CHAR(10), INOUT c INT DEFAULT 3, d INT) "
        "RESULT (x INT, y CHAR(5)) DYNAMIC RESULT SETS 2 ON EXCEPTION RESUME DETERMINISTIC "
        "BEGIN SET b = 'x'; SELECT a, c END",
        "CREATE PROCEDURE p () NO RESULT SET BEGIN END",
        "CREATE TEMPORARY PROCEDURE p (a INT) BEGIN RETURN END",
        "CREATE FUNCTION f (a INT) RETURNS INT NOT DETERMINISTIC BEGIN DECLARE r INT; SET r = a * 2; RETURN r END",
        "CREATE PROCEDURE p (SQLSTATE, SQLCODE) EXTERNAL NAME 'lib.so'",
        "CREATE FUNCTION f () RETURNS INT EXTERNAL NAME 'Cls.m' LANGUAGE JAVA",
        "CREATE PROCEDURE p () AT 'srv;db;owner;proc'",
        "CREATE PROCEDURE p (a CHAR(10)) URL 'http://h/x' TYPE 'HTTP:GET' HEADER 'h: v'",
        "ALTER PROCEDURE p () BEGIN END",
        "ALTER PROCEDURE p REPLICATE ON",
        "ALTER FUNCTION f SET HIDDEN",
        "DROP PROCEDURE o.p",
        "CREATE TRIGGER tr BEFORE INSERT, UPDATE ORDER 2 ON t REFERENCING OLD AS o NEW AS n FOR EACH ROW "
        "WHEN (n.a > 1) BEGIN SET n.b = 1 END",
        "CREATE TRIGGER tr AFTER UPDATE OF a, b ON t FOR EACH STATEMENT BEGIN MESSAGE 'x' END",
        "CREATE TRIGGER tr BEFORE DELETE ON t FOR EACH ROW BEGIN SET TEMPORARY OPTION x = 'y'; SET nocount OFF END",
        "CREATE PROCEDURE p () BEGIN SET OPTION x = 5; SET datefirst 7; SET CLOSE ON c1 OFF END",
        "ALTER TRIGGER tr INSTEAD OF DELETE ON v FOR EACH ROW BEGIN END",
        "DROP TRIGGER t.tr",
        "CALL o.p(1, 'a')",
    };
    // The definitions carry their bodies with them, so a body is printed here inside its procedure
    // or trigger and not as a list by itself.
    for (const char *s : statements) expect_round_trip(s, STATEMENT);
}

// The same round trip for second-dialect texts, where statements mostly follow one another without
// ';' and the printed text must still be split at the same places.
TEST(Procedural, SecondDialectRoundTrip) {
    const char *batches[] = {
        "DECLARE @a INT, @b CHAR(10) SELECT @a = 1 PRINT @a",
        "IF @a = 1 PRINT 'one' ELSE IF @a = 2 PRINT 'two' ELSE BEGIN PRINT 'many' RETURN END",
        "WHILE @i < 10 BEGIN SELECT @i = @i + 1 IF @i = 5 BREAK CONTINUE END",
        "lbl: PRINT 'x' GOTO lbl done:",
        "EXECUTE p 1, @x = 2, @y OUTPUT EXEC @r = q DEFAULT, name",
        "DECLARE c CURSOR FOR SELECT a FROM t OPEN c FETCH c INTO @x CLOSE c DEALLOCATE c",
        "RAISERROR 17000 'bad', @x RETURN @x + 1",
        "EXECUTE ('select 1'); PRINT 'a'",
        "SELECT a FROM t UNION SELECT b FROM u ORDER BY 1",
        // The settings of the connection, one after another without ';'.
        "SET nocount ON SET rowcount @n SET TEMPORARY OPTION x = ON SET CHAR_CONVERT OFF SET quoted_identifier OFF "
        "SELECT 1 SET statistics io ON SETUSER u1 SET CURSOR ROWS 20 FOR c1 PRINT 'x'",
        "IF @a = 1 SET nocount ON ELSE SET OPTION x = 'y' WHILE @i < 3 SET rowcount 5",
    };
    for (const char *b : batches) expect_round_trip(b, BATCH);
    const char *statements[] = {
        "CREATE PROCEDURE p @a INT, @b INT = 2 OUTPUT AS DECLARE @c INT SELECT @c = @a + @b PRINT @c",
        "CREATE PROCEDURE p (@a INT) NO RESULT SET AS PRINT @a",
        "CREATE TRIGGER tr ON t FOR INSERT, DELETE AS IF @@rowcount > 1 ROLLBACK TRIGGER WITH RAISERROR 17000 'x'",
        "CREATE TRIGGER tr ON t FOR UPDATE AS SET nocount ON SET rowcount 1 PRINT 'u'",
        "CREATE PROCEDURE p @a INT AS SET nocount ON SET TEMPORARY OPTION x = 'y' SELECT @a",
        "EXECUTE p 1, 2",
    };
    for (const char *s : statements) expect_round_trip(s, STATEMENT);
    // This entry begins at the procedure's name, so it gets a check of the form instead of a round
    // trip.
    ParseRun call("o.p 1, @x = 2", CALL_WITHOUT_KEYWORD, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(call.ok()) << call.status.text;
    // The root is the call itself, without the surrounding unit of kind 92. The flags are 1 here,
    // while CALL p(1) INTO x gives 0.
    EXPECT_EQ(form_of(call.root), "42 call MEMBER(o, p) ret - (-=1,@x=2) f1");
}

TEST(Procedural, VariablesOfEnclosingCompoundsPrintWithTheirMark) {
    // A server-dialect body printed in the second dialect: parameters and
    // the variables of enclosing compound statements get their "@".
    ParseRun run("CREATE PROCEDURE p (a INT) BEGIN DECLARE v INT; SET v = a + w END", STATEMENT, nullptr, nullptr,
                 FLAGS);
    ASSERT_TRUE(run.ok()) << run.status.text;
    // The dialect is forced, where the round trips let each statement keep its own.
    Printed p = unparse(run.root, PA_DIALECT_SECOND);
    ASSERT_EQ(p.result, 1) << p.code;
    // The name w is neither a parameter nor declared in the body, so it stays without the mark
    // while v and a get theirs.
    EXPECT_NE(p.text.find("set @v=@a+w"), std::string::npos) << p.text;
    EXPECT_NE(p.text.find("declare @v integer"), std::string::npos) << p.text;
}
