// The unparser's printers of procedural code: statement lists in their
// modes, compound bodies with their declarations and exception handlers,
// IF, CASE, loops, FOR, LEAVE, CALL, the cursor statements, the message
// statements, and the definitions of procedures, functions and triggers.
//
// Each printer writes the statement's own words (the head included) and
// prints in the dialect the context is in: a tree parsed in one dialect
// prints as text of the other where the other has the construct.
#include <string.h>

#include <initializer_list>

#include "engine/parser/constants.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/definitions.h"
#include "engine/parser/keywords.h"
#include "engine/parser/procedural_builders.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statements.h"
#include "engine/parser/unparse_writer.h"

namespace {

// The dialect is read again at each call, so a printer that changes u->dialect for a while, as
// print_cursor does for a CALL source, changes what the printers it calls will write.
bool second(const pa_UnparseContext *u) { return u->dialect == PA_DIALECT_SECOND; }

// A line break that the line count follows, so that the lines of a tree
// read back from the text are the lines it prints on again.
void brk(pa_UnparseContext *u) {
    // At column 0 no break is written, so a caller may ask for one without checking whether the
    // line is still empty, and two requests in a row from there leave no blank line.
    if (u->column > 0) unp_line_break(u);
}

void words(pa_UnparseContext *u, std::initializer_list<int> tokens) {
    for (int t : tokens) unp_put_token(u, t);
}

void put_text_word(pa_UnparseContext *u, const char *text) { unp_put_word(u, text, strlen(text)); }

// Takes the expression out of a condition statement. The record is cast to pa_ExprStmt without a
// look at the statement's kind, so callers must pass only statements of that form. A missing
// statement or record gives null.
const pa_Node *condition_of(const pa_Statement *s) {
    if (s == nullptr || s->record == nullptr) return nullptr;
    return static_cast<const pa_ExprStmt *>(s->record)->expr;
}

// A condition statement carries the line its statement ended on, so the
// condition follows the lines of its own nodes only.
void print_condition(pa_UnparseContext *u, const pa_Statement *s) {
    if (s == nullptr) return;
    unp_search_condition(u, condition_of(s));
}

// Differs from print_condition in that the expression goes through unp_expression and not
// unp_search_condition. A null statement writes nothing, which is how a RETURN without a value
// prints as the word alone.
void print_value(pa_UnparseContext *u, const pa_Statement *s) {
    if (s == nullptr) return;
    unp_expression(u, condition_of(s));
}

// True when a BEGIN ... END can be dropped without losing anything: it stands alone in its list
// and has no label, declarations, handlers or ATOMIC. An empty compound does not count, because
// unwrapping it would leave no statement to print.
bool lone_compound(const pa_Statement *s) {
    if (s == nullptr || s->kind != PA_KIND_COMPOUND || s->next != nullptr || s->label != nullptr) return false;
    const pa_Compound *c = static_cast<const pa_Compound *>(s->record);
    return c != nullptr && c->label == nullptr && c->declarations == nullptr && c->handlers == nullptr &&
           !c->atomic && c->statements != nullptr;
}

void print_label_prefix(pa_UnparseContext *u, const char *label) {
    if (label == nullptr) return;
    // The answer of unp_open_note has to reach unp_close_note unchanged, since it tells the
    // closing call whether a note was opened here. The printers below keep it in a local for the
    // same reason.
    bool note = unp_open_note(u);
    unp_put_label(u, label);
    unp_close_note(u, note);
}

void print_data_type_of(pa_UnparseContext *u, const pa_DataType *t) { unp_data_type(u, t); }

void print_cursor(pa_UnparseContext *u, const pa_CursorDeclaration *c);
void print_call(pa_UnparseContext *u, const pa_CallStatement *c);
void print_declarations(pa_UnparseContext *u, const pa_List *declarations);

}  // namespace

// ---- statement lists ---------------------------------------------------------------

// Mode bit 1: a body (wrapped in BEGIN ... END unless it is one already);
// bit 2: a nested list (one statement of the second dialect, or the
// statements of a lone BEGIN ... END in the server's dialect).
void unp_statement_list(pa_UnparseContext *u, const pa_Statement *first, uint32_t mode) {
    // The printers of compounds, branches and loops come back here for their inner lists, so the
    // stack check runs again at each such level of nesting.
    unp_check_stack(u);
    bool wrap = false;
    if (!second(u)) {
        // END IF, END LOOP and the like already close a nested list in the server's dialect, so an
        // inner BEGIN ... END is peeled off. The loop handles several layers: BEGIN BEGIN a; b END
        // END comes out as a; b. It stops at the first compound that carries a label,
        // declarations, handlers or ATOMIC.
        if (mode & UNP_LIST_NESTED)
            while (lone_compound(first)) first = static_cast<const pa_Compound *>(first->record)->statements;
        // A body needs no wrapping when it is one compound or one DECLARE scope, as both write
        // their own BEGIN ... END. Two statements are wrapped even if the first is a compound,
        // because the pair still has to become one block.
        if ((mode & UNP_LIST_BODY) && first != nullptr &&
            ((first->kind != PA_KIND_COMPOUND && first->kind != PA_KIND_DECLARE) || first->next != nullptr))
            wrap = true;
    } else if ((mode & UNP_LIST_NESTED) && first != nullptr && first->next != nullptr) {
        // IF and WHILE govern a single statement in the second dialect, so a nested list of two or
        // more gets BEGIN ... END. Without it only the first statement would belong to the branch
        // or loop.
        wrap = true;
    }
    if (wrap) {
        if (u->column > u->indent) brk(u);
        unp_put_token(u, PA_KW_BEGIN);
        u->indent++;
        brk(u);
    }
    for (const pa_Statement *s = first; s != nullptr;) {
        // unp_statement answers with the statement to go on with, and the loop follows that answer
        // rather than s->next.
        const pa_Statement *next = unp_statement(u, s);
        // The semicolon separates and does not terminate: three statements print as a; b; c with
        // nothing after the last. The second dialect gets only the line break.
        if (next != nullptr && !second(u)) unp_put_token(u, ';');
        if (next != nullptr) brk(u);
        s = next;
    }
    if (wrap) {
        if (u->column > u->indent) brk(u);
        u->indent--;
        brk(u);
        unp_put_token(u, PA_KW_END);
        brk(u);
    }
}

namespace {

// ---- compound bodies ----------------------------------------------------------------

struct DeclarationScope {
    // Puts a block's declaration list at the head of u->declarations while the block prints, so
    // inner blocks stand before outer ones. The chain is a list of lists: each cell's item is a
    // whole declaration list. The cell lives inside this object, so the chain is valid only as
    // long as the scope is, and scopes must end in the reverse order of their start.
    DeclarationScope(pa_UnparseContext *u, const pa_List *declarations) : u_(u), saved_(u->declarations) {
        cell_.next = u->declarations;
        cell_.item = const_cast<pa_List *>(declarations);
        cell_.line = 0;
        // A block without declarations adds no cell, and the destructor then puts back the value
        // that was there already.
        if (declarations != nullptr) u->declarations = &cell_;
    }
    ~DeclarationScope() { u_->declarations = saved_; }

private:
    pa_UnparseContext *u_;
    pa_List *saved_;
    pa_List cell_;
};

// Prints what follows the word DECLARE, which print_declarations has written. The type behind
// d->object depends on d->kind, so a new kind needs its own case here; an unknown one raises an
// error before the object is touched.
void print_declaration(pa_UnparseContext *u, const pa_Declaration *d) {
    switch (d->kind) {
    case PA_DECLARE_VARIABLE: {
        const pa_VariableDeclaration *v = static_cast<const pa_VariableDeclaration *>(d->object);
        unp_put_variable_name(u, v->name);
        print_data_type_of(u, v->data_type);
        return;
    }
    case PA_DECLARE_CURSOR:
        print_cursor(u, static_cast<const pa_CursorDeclaration *>(d->object));
        return;
    case PA_DECLARE_EXCEPTION: {
        bool note = unp_open_note(u);
        const pa_ExceptionDeclaration *e = static_cast<const pa_ExceptionDeclaration *>(d->object);
        unp_put_identifier(u, e->name);
        words(u, {PA_KW_EXCEPTION, PA_KW_FOR, PA_KW_SQLSTATE, PA_KW_VALUE});
        // The state is stored as text, and the string printer wants a text with its length, so it
        // is first turned into a constant that has both.
        const pa_Constant *state = pa_constant_of_text(e->sqlstate);
        unp_put_string_literal(u, state->text, state->text_len);
        unp_close_note(u, note);
        return;
    }
    case PA_DECLARE_TABLE:
        // The table printer's own form, one step deeper, for its lines.
        u->indent++;
        unp_table_body(u, static_cast<const pa_TableDef *>(d->object), PA_KIND_DECLARE_LOCAL_TEMPORARY_TABLE);
        u->indent--;
        return;
    default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    }
}

// In the second dialect neighbouring variables share one DECLARE: @a and @b followed by a cursor
// print as DECLARE @a ..., @b ... and then a new DECLARE for the cursor on its own line. In the
// server's dialect each declaration has its own DECLARE and ends with a semicolon. open_declare
// records that the item just printed was a variable which a comma can continue.
void print_declarations(pa_UnparseContext *u, const pa_List *declarations) {
    bool open_declare = false;
    for (const pa_List *l = declarations; l != nullptr; l = l->next) {
        const pa_Declaration *d = static_cast<const pa_Declaration *>(l->item);
        if (second(u) && open_declare && d->kind == PA_DECLARE_VARIABLE) {
            unp_put_token(u, ',');
        } else {
            if (open_declare) brk(u);
        }
        // A declared table is the server dialect's alone: the whole
        // declaration goes in the note.
        bool note = d->kind == PA_DECLARE_TABLE && unp_open_note(u);
        // The word is left out in exactly the case where the comma above has continued the
        // previous DECLARE, so the two conditions must be changed together.
        if (!(second(u) && open_declare && d->kind == PA_DECLARE_VARIABLE)) unp_put_token(u, PA_KW_DECLARE);
        print_declaration(u, d);
        unp_close_note(u, note);
        if (!second(u)) {
            unp_put_token(u, ';');
            brk(u);
        }
        open_declare = second(u) && d->kind == PA_DECLARE_VARIABLE;
    }
    if (declarations != nullptr) brk(u);
}

void print_body(pa_UnparseContext *u, const pa_List *declarations, const pa_Statement *statements) {
    // The scope opens before the declarations print and closes after the statements, so both parts
    // see the block's own names. The caller writes the BEGIN and END, hence mode 0 for the list.
    DeclarationScope scope(u, declarations);
    print_declarations(u, declarations);
    unp_statement_list(u, statements, 0);
}

void print_compound(pa_UnparseContext *u, const pa_Statement *s) {
    const pa_Compound *c = static_cast<const pa_Compound *>(s->record);
    // A compound that starts with a FOR prints as its label and the FOR, without BEGIN ... END and
    // without a declaration section. The declarations still go on the chain, so that they are in
    // scope while the loop prints.
    if (c->statements != nullptr && c->statements->kind == PA_KIND_FOR) {
        DeclarationScope scope(u, c->declarations);
        print_label_prefix(u, c->label);
        unp_statement(u, c->statements);
        return;
    }
    print_label_prefix(u, c->label);
    unp_put_token(u, PA_KW_BEGIN);
    // Only the word ATOMIC is in the note; the block around it prints as ordinary text.
    if (c->atomic) {
        bool note = unp_open_note(u);
        unp_put_token(u, PA_KW_ATOMIC);
        unp_close_note(u, note);
    }
    u->indent++;
    brk(u);
    print_body(u, c->declarations, c->statements);
    u->indent--;
    // The handlers come after the statements and before the END, at the depth of the BEGIN, and
    // the section from EXCEPTION to the last handler is one note.
    if (c->handlers != nullptr) {
        bool note = unp_open_note(u);
        brk(u);
        unp_put_token(u, PA_KW_EXCEPTION);
        u->indent++;
        for (const pa_List *l = c->handlers; l != nullptr; l = l->next) {
            const pa_ExceptionHandler *h = static_cast<const pa_ExceptionHandler *>(l->item);
            brk(u);
            unp_put_token(u, PA_KW_WHEN);
            // A handler without names is the one for OTHERS. With null names the loop below has
            // nothing to walk, so the two forms never mix.
            if (h->names == nullptr) unp_put_token(u, PA_KW_OTHERS);
            for (const pa_List *n = h->names; n != nullptr; n = n->next) {
                unp_put_identifier(u, static_cast<const char *>(n->item));
                if (n->next != nullptr) unp_put_token(u, ',');
            }
            unp_put_token(u, PA_KW_THEN);
            u->indent++;
            brk(u);
            unp_statement_list(u, h->statements, 0);
            u->indent--;
        }
        u->indent--;
        unp_close_note(u, note);
    }
    brk(u);
    // The recorded end line is set after the break and before END is written, so that the word
    // carries the line the tree holds for it.
    unp_set_line(u, c->end_line);
    unp_put_token(u, PA_KW_END);
}

// In the second dialect declarations stand among the statements, so nothing is put around them.
// The server's dialect takes them only at the head of a block, so a BEGIN ... END is written here;
// unp_statement_list counts on this when it leaves a lone DECLARE body unwrapped.
void print_declare_scope(pa_UnparseContext *u, const pa_Statement *s) {
    const pa_DeclareScope *d = static_cast<const pa_DeclareScope *>(s->record);
    if (second(u)) {
        print_body(u, d->declarations, d->statements);
        return;
    }
    unp_put_token(u, PA_KW_BEGIN);
    brk(u);
    u->indent++;
    print_body(u, d->declarations, d->statements);
    u->indent--;
    brk(u);
    unp_put_token(u, PA_KW_END);
}

// ---- control flow -----------------------------------------------------------------------

void print_if(pa_UnparseContext *u, const pa_IfRecord *r) {
    unp_put_token(u, PA_KW_IF);
    print_condition(u, r->condition);
    if (!second(u)) unp_put_token(u, PA_KW_THEN);
    u->indent++;
    unp_statement_list(u, r->then_statements, 2);
    for (const pa_IfRecord *b = r->next_branch; b != nullptr; b = b->next_branch) {
        // Each branch leaves the indent one step deeper, so it is taken back before the ELSEIF or
        // ELSE is written and raised again for the statements. The last decrement after the ELSE
        // part balances the chain.
        u->indent--;
        brk(u);
        if (second(u)) {
            words(u, {PA_KW_ELSE, PA_KW_IF});
            print_condition(u, b->condition);
        } else {
            unp_put_token(u, PA_KW_ELSEIF);
            print_condition(u, b->condition);
            unp_put_token(u, PA_KW_THEN);
        }
        u->indent++;
        unp_statement_list(u, b->then_statements, 2);
    }
    if (r->else_statements != nullptr) {
        u->indent--;
        if (u->column > u->indent) brk(u);
        unp_put_token(u, PA_KW_ELSE);
        u->indent++;
        unp_statement_list(u, r->else_statements, 2);
    }
    u->indent--;
    if (!second(u)) {
        brk(u);
        words(u, {PA_KW_END, PA_KW_IF});
    }
}

// A loop without a condition is a bare LOOP ... END LOOP in the server's dialect. WHILE cannot
// stand without a condition in the second, so the true comparison 1=1 is written there.
void print_loop(pa_UnparseContext *u, const pa_Loop *l) {
    print_label_prefix(u, l->label);
    if (second(u)) {
        unp_put_token(u, PA_KW_WHILE);
        if (l->condition != nullptr) print_condition(u, l->condition);
        else put_text_word(u, "1=1");
    } else {
        if (l->condition != nullptr) {
            unp_put_token(u, PA_KW_WHILE);
            print_condition(u, l->condition);
        }
        unp_put_token(u, PA_KW_LOOP);
    }
    u->indent++;
    unp_statement_list(u, l->body, 2);
    u->indent--;
    if (!second(u)) {
        brk(u);
        words(u, {PA_KW_END, PA_KW_LOOP});
        // The label is repeated after END LOOP in the server's dialect only, as the second dialect
        // has no closing words to attach it to.
        if (l->label != nullptr) unp_put_identifier(u, l->label);
    }
}

// The second dialect has no CASE statement, so the branches become a chain of IF ... ELSE IF ...
// ELSE. Each WHEN keeps its full condition in the tree, even when the statement has an operand,
// and that is what makes the chain possible. With operand x and conditions x = 1 and x IS NULL,
// the server's text is CASE x WHEN 1 ... WHEN NULL ..., and the second dialect's is IF x = 1 ...
// ELSE IF x IS NULL ....
void print_case(pa_UnparseContext *u, const pa_CaseStatement *c) {
    if (!second(u)) {
        unp_put_token(u, PA_KW_CASE);
        if (c->operand != nullptr) unp_expression(u, c->operand);
    }
    bool first = true;
    for (const pa_CaseWhen *w = c->whens; w != nullptr; w = w->next) {
        const pa_Node *cond = condition_of(w->condition);
        if (second(u)) {
            brk(u);
            if (!first) unp_put_token(u, PA_KW_ELSE);
            unp_put_token(u, PA_KW_IF);
            print_condition(u, w->condition);
        } else {
            brk(u);
            unp_put_token(u, PA_KW_WHEN);
            if (c->operand == nullptr) {
                print_condition(u, w->condition);
            } else if (cond->type == E_IS_NULL) {
                unp_put_token(u, PA_KW_NULL);
            } else {
                // With an operand the condition repeats it on the left, so only the right side is
                // printed after WHEN. The cast needs a condition of the pa_Binary form; the IS
                // NULL form is taken out just above.
                unp_expression(u, static_cast<const pa_Binary *>(cond)->right);
            }
            unp_put_token(u, PA_KW_THEN);
        }
        first = false;
        u->indent++;
        unp_statement_list(u, w->statements, 2);
        u->indent--;
    }
    if (c->else_statements != nullptr) {
        brk(u);
        unp_put_token(u, PA_KW_ELSE);
        u->indent++;
        unp_statement_list(u, c->else_statements, 2);
        u->indent--;
    }
    if (!second(u)) {
        brk(u);
        words(u, {PA_KW_END, PA_KW_CASE});
    }
}

// Both the loop's name and the cursor's are written, the second one by print_cursor together with
// the cursor's type and source. There are no dialect tests because the dispatch puts the whole
// statement in a note.
void print_for(pa_UnparseContext *u, const pa_ForLoop *f) {
    unp_put_token(u, PA_KW_FOR);
    unp_put_identifier(u, f->name);
    unp_put_token(u, PA_KW_AS);
    print_cursor(u, f->cursor);
    unp_put_token(u, PA_KW_DO);
    u->indent++;
    brk(u);
    unp_statement_list(u, f->body, 2);
    u->indent--;
    brk(u);
    words(u, {PA_KW_END, PA_KW_FOR});
}

// ---- cursors and calls ----------------------------------------------------------------------

void print_cursor(pa_UnparseContext *u, const pa_CursorDeclaration *c) {
    unp_put_identifier(u, c->name);
    // The cursor type is written out in every case. The flags are tested in order and the first
    // one set decides; a cursor without a FOR clause has flags 0 and therefore prints as DYNAMIC
    // SCROLL.
    uint16_t flags = c->for_clause != nullptr ? c->for_clause->cursor_flags : 0;
    if (flags & PA_SCROLL_NO) words(u, {PA_KW_NO, PA_KW_SCROLL});
    else if (flags & PA_SCROLL) unp_put_token(u, PA_KW_SCROLL);
    else if (flags & PA_SCROLL_INSENSITIVE) unp_put_token(u, PA_KW_INSENSITIVE);
    else if (flags & PA_SCROLL_SENSITIVE) unp_put_token(u, PA_KW_SENSITIVE);
    else words(u, {PA_KW_DYNAMIC, PA_KW_SCROLL});
    unp_put_token(u, PA_KW_CURSOR);
    switch (c->source_kind) {
    case PA_CURSOR_SOURCE_QUERY: {
        const pa_Statement *q = static_cast<const pa_Statement *>(c->source);
        unp_put_token(u, PA_KW_FOR);
        u->indent++;
        unp_query(u, static_cast<const pa_Node *>(q->record));
        u->indent--;
        unp_for_clause(u, c->for_clause);
        unp_option_clause(u, static_cast<const pa_QueryOptions *>(q->options));
        return;
    }
    case PA_CURSOR_SOURCE_CALL: {
        const pa_Statement *call = static_cast<const pa_Statement *>(c->source);
        unp_put_token(u, PA_KW_FOR);
        u->indent++;
        // The dialect is switched only around this one call and put back afterwards, so the rest
        // of the declaration goes on in the dialect of the context.
        uint32_t saved = u->dialect;
        u->dialect = PA_DIALECT_SERVER;  // only CALL names a procedure here
        print_call(u, static_cast<const pa_CallStatement *>(call->record));
        u->dialect = saved;
        u->indent--;
        return;
    }
    case PA_CURSOR_SOURCE_USING:
        unp_put_token(u, PA_KW_USING);
        unp_put_identifier(u, static_cast<const char *>(c->source));
        return;
    default:
        unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    }
}

// An EXECUTE argument written with OUTPUT is a plain name (an @ variable
// or not) carrying the output mark. An unnamed plain name other than an @
// variable can only have been written so (without OUTPUT such a name reads
// as a string), so a tree built without the mark prints it the same way.
bool plain_name(const pa_Node *n) {
    if (n == nullptr || n->type != E_COLUMN) return false;
    const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(n);
    return c->qualifier == nullptr && c->owner == nullptr && c->name != nullptr;
}

// Without the mark, an unnamed argument x counts as output, while @x does not, and neither does x
// passed by name as in @p = x. With the mark all three do. A qualified column or any other
// expression never does.
bool output_argument(const pa_FromCallArg *a) {
    if (!plain_name(a->expr)) return false;
    if (a->output != 0) return true;
    return a->name == nullptr && static_cast<const pa_ColumnRef *>(a->expr)->name[0] != '@';
}

// The execute flag is true only for the second dialect's EXECUTE. A CALL passes false, so its
// arguments print as plain expressions and an output mark in the tree leaves no word in the text.
void print_call_argument(pa_UnparseContext *u, const pa_FromCallArg *a, bool execute) {
    if (a->name != nullptr) {
        unp_put_variable_name(u, a->name);
        unp_put_token(u, PA_TOK_EQ);
    }
    if (execute && output_argument(a)) {
        const char *name = static_cast<const pa_ColumnRef *>(a->expr)->name;
        if (name[0] == '@') unp_expression(u, a->expr);
        else unp_put_identifier(u, name);
        unp_put_token(u, PA_KW_OUTPUT);
        return;
    }
    unp_expression(u, a->expr);
}

// The same record prints as EXECUTE @r = p a, b in the second dialect and as @r = CALL p(a, b) in
// the server's. The result variable moves from behind the verb to the front, and the parentheses
// of CALL are written even when there are no arguments.
void print_call(pa_UnparseContext *u, const pa_CallStatement *c) {
    if (second(u)) {
        unp_put_token(u, PA_KW_EXECUTE);
        if (c->result_variable != nullptr) {
            unp_expression(u, c->result_variable);
            unp_put_token(u, PA_TOK_EQ);
        }
        unp_expression(u, c->procedure);
        for (const pa_FromCallArg *a = c->arguments; a != nullptr; a = a->next) {
            print_call_argument(u, a, true);
            if (a->next != nullptr) unp_put_token(u, ',');
        }
        return;
    }
    if (c->result_variable != nullptr) {
        unp_expression(u, c->result_variable);
        unp_put_token(u, PA_TOK_EQ);
    }
    unp_put_token(u, PA_KW_CALL);
    unp_expression(u, c->procedure);
    unp_put_token(u, '(');
    for (const pa_FromCallArg *a = c->arguments; a != nullptr; a = a->next) {
        print_call_argument(u, a, false);
        if (a->next != nullptr) unp_put_token(u, ',');
    }
    unp_put_token(u, ')');
}

void print_open(pa_UnparseContext *u, const pa_OpenCursor *o) {
    unp_put_token(u, PA_KW_OPEN);
    unp_put_identifier(u, o->name);
    // The record holds the negative form, so a cursor opened without the no_hold mark always
    // prints WITH HOLD.
    if (!o->no_hold) words(u, {PA_KW_WITH, PA_KW_HOLD});
    // The value -1 means that no isolation level was written, and it has to leave before the range
    // check below, which raises an error for negative values.
    if (o->isolation == -1) return;
    bool note = unp_open_note(u);
    words(u, {PA_KW_ISOLATION, PA_KW_LEVEL});
    switch (o->isolation) {
    case 4: unp_put_token(u, PA_KW_SNAPSHOT); break;
    case 5: words(u, {PA_KW_STATEMENT, PA_KW_SNAPSHOT}); break;
    case 6: words(u, {PA_KW_READONLY, PA_KW_STATEMENT, PA_KW_SNAPSHOT}); break;
    default:
        // Levels 0 to 3 print as numbers, so 2 gives ISOLATION LEVEL 2, while 4 to 6 have words in
        // the cases above. Anything else, such as 7, raises an error.
        if (o->isolation < 0 || o->isolation > 6) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        unp_put_int32(u, o->isolation);
    }
    unp_close_note(u, note);
}

void print_fetch(pa_UnparseContext *u, const pa_Fetch *f) {
    unp_put_token(u, PA_KW_FETCH);
    bool plain_next = f->offset_expression == nullptr && f->orientation == PA_FETCH_RELATIVE && f->offset == 1;
    bool note = !plain_next && unp_open_note(u);
    // The orientation and the offset together choose the word. Relative 1 and -1 are NEXT and
    // PRIOR, absolute 1 and -1 are FIRST and LAST, and other offsets keep their number, as in
    // RELATIVE 5 or ABSOLUTE -3. An offset expression is never shortened to a word, and the
    // numeric offset is then ignored.
    bool absolute = f->orientation == PA_FETCH_ABSOLUTE;
    if (f->offset_expression != nullptr) {
        unp_put_token(u, absolute ? PA_KW_ABSOLUTE : PA_KW_RELATIVE);
        unp_expression(u, f->offset_expression);
    } else if (f->offset == 1) {
        unp_put_token(u, absolute ? PA_KW_FIRST : PA_KW_NEXT);
    } else if (f->offset == -1) {
        unp_put_token(u, absolute ? PA_KW_LAST : PA_KW_PRIOR);
    } else {
        unp_put_token(u, absolute ? PA_KW_ABSOLUTE : PA_KW_RELATIVE);
        unp_put_int32(u, f->offset);
    }
    unp_put_identifier(u, f->name);
    if (f->into != nullptr) {
        unp_put_token(u, PA_KW_INTO);
        for (const pa_List *l = f->into; l != nullptr; l = l->next) {
            unp_put_variable_name(u, static_cast<const char *>(l->item));
            if (l->next != nullptr) unp_put_token(u, ',');
        }
    }
    if (f->for_update) words(u, {PA_KW_FOR, PA_KW_UPDATE});
    unp_close_note(u, note);
}

// ---- messages -------------------------------------------------------------------------------

void print_arguments(pa_UnparseContext *u, const pa_List *arguments) {
    for (const pa_List *l = arguments; l != nullptr; l = l->next) {
        unp_put_token(u, ',');
        print_value(u, static_cast<const pa_Statement *>(l->item));
    }
}

void print_raiserror(pa_UnparseContext *u, const pa_Raiserror *r) {
    unp_put_token(u, PA_KW_RAISERROR);
    // The format follows the number without a comma; commas begin with the first argument, as in
    // RAISERROR n 'text', a, b.
    unp_expression(u, r->number);
    print_value(u, r->format);
    print_arguments(u, r->arguments);
}

void print_message(pa_UnparseContext *u, const pa_Message *m) {
    unp_put_token(u, PA_KW_MESSAGE);
    const pa_Node *value = condition_of(m->message);
    // Several items were joined into one call of STRING: print the items.
    if (value != nullptr && value->type == E_FUNC) {
        const pa_List *args = static_cast<const pa_Call *>(value)->args;
        if (args != nullptr && args->next != nullptr) unp_expression_list(u, args);
        else unp_expression(u, value);
    } else {
        unp_expression(u, value);
    }
    if (m->type != PA_MESSAGE_TYPE_NONE) {
        unp_put_token(u, PA_KW_TYPE);
        switch (m->type) {
        case 0: unp_put_token(u, PA_KW_INFO); break;
        case 1: unp_put_token(u, PA_KW_WARNING); break;
        case 2: unp_put_token(u, PA_KW_ACTION); break;
        case 3: unp_put_token(u, PA_KW_STATUS); break;
        default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        }
    }
    // The connection field decides between two clauses. The value -1 prints FOR ALL, another
    // nonzero value such as 12 prints FOR CONNECTION 12, and 0 means that no connection was named,
    // in which case the destination is written after TO.
    if (m->connection == -1) {
        words(u, {PA_KW_FOR, PA_KW_ALL});
    } else if (m->connection != 0) {
        words(u, {PA_KW_FOR, PA_KW_CONNECTION});
        unp_put_int32(u, m->connection);
    } else {
        unp_put_token(u, PA_KW_TO);
        switch (m->destination) {
        case PA_MESSAGE_TO_CLIENT: unp_put_token(u, PA_KW_CLIENT); break;
        case PA_MESSAGE_TO_CONSOLE: unp_put_token(u, PA_KW_CONSOLE); break;
        case PA_MESSAGE_TO_LOG: unp_put_token(u, PA_KW_LOG); break;
        case PA_MESSAGE_TO_SYSTEM_LOG: words(u, {PA_KW_SYSTEM, PA_KW_LOG}); break;
        default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        }
    }
    if (m->debug_only) words(u, {PA_KW_DEBUG, PA_KW_ONLY});
}

void print_execute_immediate(pa_UnparseContext *u, const pa_ExecuteImmediate *e) {
    unp_put_token(u, PA_KW_EXECUTE);
    // The parenthesised form has no place for options, so a statement that carries some prints as
    // EXECUTE IMMEDIATE in the second dialect too. Each option gets its own WITH and an explicit
    // ON or OFF, ahead of the text.
    if (second(u) && e->options == nullptr) {
        unp_put_token(u, '(');
        unp_expression(u, e->text);
        unp_put_token(u, ')');
        return;
    }
    unp_put_token(u, PA_KW_IMMEDIATE);
    for (const pa_LoadOption *o = e->options; o != nullptr; o = o->next) {
        unp_put_token(u, PA_KW_WITH);
        switch (o->kind) {
        case PA_IMMEDIATE_QUOTES: unp_put_token(u, PA_KW_QUOTES); break;
        case PA_IMMEDIATE_ESCAPES: unp_put_token(u, PA_KW_ESCAPES); break;
        case PA_IMMEDIATE_RESULT_SET: words(u, {PA_KW_RESULT, PA_KW_SET}); break;
        case PA_IMMEDIATE_BATCH: unp_put_token(u, PA_KW_BATCH); break;
        default: unp_raise(u, PA_STATUS_UNPARSE_ERROR);
        }
        unp_put_token(u, o->value ? PA_KW_ON : PA_KW_OFF);
    }
    unp_expression(u, e->text);
}

void print_waitfor(pa_UnparseContext *u, const pa_Waitfor *w) {
    unp_put_token(u, PA_KW_WAITFOR);
    // Kind 0 is a delay and every other value is taken as a time. The CHECK EVERY clause below
    // depends on a nonzero interval, so 0 stands for a clause that was not written.
    unp_put_token(u, w->kind == 0 ? PA_KW_DELAY : PA_KW_TIME);
    unp_expression(u, w->value);
    if (w->interval != 0) {
        words(u, {PA_KW_CHECK, PA_KW_EVERY});
        unp_put_int32(u, w->interval);
    }
    if (w->after_message_break) words(u, {PA_KW_AFTER, PA_KW_MESSAGE, PA_KW_BREAK});
}

// ---- procedures, functions and triggers ---------------------------------------------------------

void print_parameter(pa_UnparseContext *u, const pa_Parameter *p) {
    // SQLSTATE and SQLCODE as parameters are a single word, so the printer returns before it reads
    // a name, type or default.
    if (p->kind == PA_PARAM_SQLSTATE) {
        unp_put_token(u, PA_KW_SQLSTATE);
        return;
    }
    if (p->kind == PA_PARAM_SQLCODE) {
        unp_put_token(u, PA_KW_SQLCODE);
        return;
    }
    if (!second(u) && p->kind == PA_PARAM_ORDINARY) {
        if (p->mode == PA_MODE_IN) unp_put_token(u, PA_KW_IN);
        else if (p->mode == PA_MODE_OUT) unp_put_token(u, PA_KW_OUT);
        else if (p->mode == PA_MODE_INOUT) unp_put_token(u, PA_KW_INOUT);
    }
    unp_put_variable_name(u, p->name);
    unp_data_type(u, p->data_type);
    if (p->default_value != nullptr) {
        if (second(u)) unp_put_token(u, PA_TOK_EQ);
        else unp_put_token(u, PA_KW_DEFAULT);
        unp_expression(u, p->default_value);
    }
    if (second(u) && p->kind == PA_PARAM_ORDINARY && (p->mode == PA_MODE_OUT || p->mode == PA_MODE_INOUT))
        unp_put_token(u, PA_KW_OUTPUT);
}

void print_parameter_list(pa_UnparseContext *u, const pa_Parameter *first) {
    unp_put_token(u, '(');
    for (const pa_Parameter *p = first; p != nullptr; p = p->next) {
        print_parameter(u, p);
        if (p->next != nullptr) unp_put_token(u, ',');
    }
    unp_put_token(u, ')');
}

// The body's record is the name expression itself, not a structure around it. The default case
// prints the URL form, so a kind that is none of these bodies would be taken for a URL; both
// callers in this code select the kind first.
void print_external_body(pa_UnparseContext *u, const pa_Statement *body) {
    const pa_Node *name = static_cast<const pa_Node *>(body->record);
    switch (body->kind) {
    case PA_KIND_EXTERNAL_BODY:
    case PA_KIND_JAVA_BODY:
        words(u, {PA_KW_EXTERNAL, PA_KW_NAME});
        unp_expression(u, name);
        if (body->kind == PA_KIND_JAVA_BODY) words(u, {PA_KW_LANGUAGE, PA_KW_JAVA});
        return;
    case PA_KIND_INTERNAL_BODY:
        words(u, {PA_KW_INTERNAL, PA_KW_NAME});
        unp_expression(u, name);
        return;
    case PA_KIND_REMOTE_BODY:
        unp_put_token(u, PA_KW_AT);
        unp_expression(u, name);
        return;
    default: {
        unp_put_token(u, PA_KW_URL);
        unp_expression(u, name);
        // The table is indexed by the clause's kind, so its order must stay that of the kind
        // numbers, with 0 for TYPE and 7 for SET. The range check in the loop comes before the
        // table is read.
        static const int kWords[] = {PA_KW_TYPE,   PA_KW_NAMESPACE, PA_KW_CERTIFICATE, PA_KW_PROXY,
                                     PA_KW_CLIENTPORT, PA_KW_HEADER, PA_KW_SOAPHEADER,  PA_KW_SET};
        for (const pa_List *l = static_cast<const pa_List *>(body->extra); l != nullptr; l = l->next) {
            const pa_UrlClause *c = static_cast<const pa_UrlClause *>(l->item);
            if (c->kind < 0 || c->kind > 7) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
            unp_put_token(u, kWords[c->kind]);
            unp_expression(u, static_cast<const pa_Node *>(c->value));
        }
    }
    }
}

void print_hidden_text(pa_UnparseContext *u, const char *text) {
    unp_put_token(u, PA_KW_HIDDEN);
    // Every piece of a text the parser kept in pieces.
    unp_expression(u, pa_constant_of_text(text));
}

void print_routine(pa_UnparseContext *u, const pa_Statement *s) {
    const pa_RoutineDefinition *r = static_cast<const pa_RoutineDefinition *>(s->record);
    unp_put_token(u, s->kind == PA_KIND_ALTER_PROCEDURE ? PA_KW_ALTER : PA_KW_CREATE);
    if (r->flags2 & PA_ROUTINE_TEMPORARY) unp_put_token(u, PA_KW_TEMPORARY);
    const pa_Parameter *parameters = r->parameters;
    const pa_Parameter *result = nullptr;
    // A function is a routine whose first parameter has the result kind. That entry is split off
    // here, chooses the word FUNCTION, and comes back later as the RETURNS clause, so it must not
    // reach the parameter list or the names visible to the body.
    if (parameters != nullptr && parameters->kind == PA_PARAM_RESULT) {
        result = parameters;
        parameters = parameters->next;
    }
    unp_put_token(u, result != nullptr ? PA_KW_FUNCTION : PA_KW_PROCEDURE);
    // A routine belongs to the authority user when no owner is written; a
    // temporary one keeps its name as written.
    char authority[UNP_OWNER_NAME_SIZE];
    if (r->name != nullptr && r->name->owner == nullptr && !(r->flags2 & PA_ROUTINE_TEMPORARY) &&
        unp_authority_owner(u, authority) != nullptr) {
        // The owner is filled in on a copy, so the tree keeps its name without an owner. The copy
        // points into the local authority buffer, which is good only until this function returns.
        pa_ObjectName owned = *r->name;
        owned.owner = authority;
        unp_object_name(u, &owned, UNP_NO_STATEMENT);
    } else {
        unp_object_name(u, r->name, UNP_NO_STATEMENT);
    }
    // A routine without a body is one of the short forms: SET HIDDEN, HIDDEN with its text, or
    // REPLICATE ON or OFF when neither applies. It returns before u->parameters is changed, so
    // there is nothing to restore.
    if (r->body == nullptr) {
        if (r->flags & PA_ROUTINE_HIDDEN) words(u, {PA_KW_SET, PA_KW_HIDDEN});
        else if (r->hidden_text != nullptr) print_hidden_text(u, r->hidden_text);
        else words(u, {PA_KW_REPLICATE, (r->flags & PA_ROUTINE_REPLICATE) ? PA_KW_ON : PA_KW_OFF});
        return;
    }
    // Parameters are names of the body's variables.
    pa_List *saved_parameters = u->parameters;
    pa_List *cells = nullptr;
    for (const pa_Parameter *p = parameters; p != nullptr; p = p->next) {
        // Memory from alloca lasts until the function returns and not just for one pass of the
        // loop, so the cells stay linked while the body prints. This is also why u->parameters
        // must be put back before the end. The cells are linked in reverse, the last parameter
        // first.
        pa_List *cell = static_cast<pa_List *>(__builtin_alloca(sizeof(pa_List)));
        cell->next = cells;
        cell->item = const_cast<pa_Parameter *>(p);
        cell->line = 0;
        cells = cell;
    }
    u->parameters = cells;
    // The parentheses are left out in one case only: a second dialect procedure with no parameters
    // and no NO RESULT SET flag. The server's dialect and functions write an empty pair.
    if (!(second(u) && parameters == nullptr && result == nullptr && !(r->flags & PA_ROUTINE_NO_RESULT_SET)))
        print_parameter_list(u, parameters);
    if (r->flags & PA_ROUTINE_NO_RESULT_SET) words(u, {PA_KW_NO, PA_KW_RESULT, PA_KW_SET});
    // The RESULT column list and the count of dynamic result sets are clauses of the server's
    // dialect. For the second dialect they are passed over without a note.
    if (!second(u)) {
        if (r->result_columns != nullptr) {
            brk(u);
            unp_put_token(u, PA_KW_RESULT);
            unp_put_token(u, '(');
            for (const pa_Parameter *p = r->result_columns; p != nullptr; p = p->next) {
                unp_put_identifier(u, p->name);
                unp_data_type(u, p->data_type);
                if (p->next != nullptr) unp_put_token(u, ',');
            }
            unp_put_token(u, ')');
        }
        if (r->dynamic_result_sets != 0) {
            words(u, {PA_KW_DYNAMIC, PA_KW_RESULT, PA_KW_SETS});
            unp_put_int32(u, r->dynamic_result_sets);
        }
    }
    if (result != nullptr) {
        brk(u);
        unp_put_token(u, PA_KW_RETURNS);
        unp_data_type(u, result->data_type);
    }
    if (!second(u) && (r->flags & PA_ROUTINE_ON_EXCEPTION_RESUME)) {
        brk(u);
        words(u, {PA_KW_ON, PA_KW_EXCEPTION, PA_KW_RESUME});
        brk(u);
    }
    // The negative flag is tested first, so it wins if both are set. A routine with neither flag
    // gets no clause.
    if (r->flags & PA_ROUTINE_NOT_DETERMINISTIC) {
        brk(u);
        words(u, {PA_KW_NOT, PA_KW_DETERMINISTIC});
        brk(u);
    } else if (r->flags & PA_ROUTINE_DETERMINISTIC) {
        brk(u);
        unp_put_token(u, PA_KW_DETERMINISTIC);
        brk(u);
    }
    if (pa_external_body(r->body)) {
        print_external_body(u, r->body);
    } else {
        if (second(u)) {
            if (r->body->line > 1) unp_set_line(u, r->body->line - 1);
            unp_put_token(u, PA_KW_AS);
        }
        brk(u);
        // Mode 1 gives the body its BEGIN ... END where the server's dialect needs one; in the
        // second dialect the statements simply follow AS.
        unp_statement_list(u, r->body, 1);
    }
    u->parameters = saved_parameters;
}

void print_events(pa_UnparseContext *u, const pa_TriggerDefinition *t) {
    int e = t->events;
    // UPDATE OF is a value of its own and is compared whole, before the other events are read as
    // bits. The second dialect gets the bare word UPDATE, and print_trigger tests the columns in
    // the body instead.
    if (e == PA_EVENT_UPDATE_OF) {
        unp_put_token(u, PA_KW_UPDATE);
        if (second(u)) return;
        unp_put_token(u, PA_KW_OF);
        for (const pa_List *l = t->update_columns; l != nullptr; l = l->next) {
            unp_put_identifier(u, static_cast<const char *>(l->item));
            if (l->next != nullptr) unp_put_token(u, ',');
        }
        return;
    }
    // The remaining events are a sum of three bits, so 1 to 7 covers every non-empty combination.
    // They print in a fixed order, whatever order they were written in: a trigger on update and
    // insert comes out as INSERT, UPDATE.
    if (e < 1 || e > 7) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    bool comma = false;
    if (e & PA_EVENT_INSERT) {
        unp_put_token(u, PA_KW_INSERT);
        comma = true;
    }
    if (e & PA_EVENT_DELETE) {
        if (comma) unp_put_token(u, ',');
        unp_put_token(u, PA_KW_DELETE);
        comma = true;
    }
    if (e & PA_EVENT_UPDATE) {
        if (comma) unp_put_token(u, ',');
        unp_put_token(u, PA_KW_UPDATE);
    }
}

bool update_of_columns(const pa_TriggerDefinition *t) { return t->events == PA_EVENT_UPDATE_OF && t->update_columns != nullptr; }

void print_trigger(pa_UnparseContext *u, const pa_Statement *s) {
    const pa_TriggerDefinition *t = static_cast<const pa_TriggerDefinition *>(s->record);
    words(u, {s->kind == PA_KIND_ALTER_TRIGGER ? PA_KW_ALTER : PA_KW_CREATE, PA_KW_TRIGGER});
    unp_object_name(u, t->head, UNP_NO_STATEMENT);
    // Hidden triggers have no readable body, so only the name, the table and the hidden part are
    // printed, and this comes before the dialects part.
    if ((t->flags & PA_TRIGGER_HIDDEN) || t->hidden_text != nullptr) {
        unp_put_token(u, PA_KW_ON);
        unp_object_name(u, t->table, s->kind);
        if (t->hidden_text != nullptr) print_hidden_text(u, t->hidden_text);
        else words(u, {PA_KW_SET, PA_KW_HIDDEN});
        return;
    }
    if (second(u)) {
        unp_put_token(u, PA_KW_ON);
        unp_object_name(u, t->table, s->kind);
        unp_put_token(u, PA_KW_FOR);
        print_events(u, t);
        // The order and the row granularity have no words in this dialect:
        // they show only in a note, where the text reads back without them.
        if (t->order != 0 || t->granularity) {
            bool note = unp_open_note(u);
            // The words are written only if a note was really opened; otherwise they would land in
            // the text itself, where this dialect could not read them.
            if (note) {
                if (t->order != 0) {
                    unp_put_token(u, PA_KW_ORDER);
                    unp_put_int32(u, t->order);
                }
                if (t->granularity) words(u, {PA_KW_FOR, PA_KW_EACH, PA_KW_ROW});
            }
            unp_close_note(u, note);
        }
        if (t->body != nullptr && t->body->line > 1) unp_set_line(u, t->body->line - 1);
        unp_put_token(u, PA_KW_AS);
        brk(u);
        if (update_of_columns(t)) {
            // The second dialect's triggers have no column list: the body
            // runs under a test of the columns.
            unp_put_token(u, PA_KW_IF);
            // Columns a and b give IF UPDATE(a) OR UPDATE(b). The list is known to be non-empty
            // here, since update_of_columns asks for that, so the IF always has a condition.
            for (const pa_List *l = t->update_columns; l != nullptr; l = l->next) {
                unp_put_token(u, PA_KW_UPDATE);
                unp_put_token(u, '(');
                unp_put_identifier(u, static_cast<const char *>(l->item));
                unp_put_token(u, ')');
                if (l->next != nullptr) unp_put_token(u, PA_KW_OR);
            }
            brk(u);
            u->indent++;
            // The body now stands under an IF, so it prints as a nested list: several statements
            // get a BEGIN ... END and all of them stay under the column test.
            unp_statement_list(u, t->body, UNP_LIST_NESTED);
            u->indent--;
            return;
        }
        unp_statement_list(u, t->body, 1);
        return;
    }
    // The table is indexed by the timing value, so its order must stay that of the timing numbers.
    // The range check guards the read, and INSTEAD gets its OF separately below.
    static const int kTiming[] = {PA_KW_BEFORE, PA_KW_AFTER, PA_KW_INSTEAD, PA_KW_RESOLVE};
    if (t->timing < 0 || t->timing > 3) unp_raise(u, PA_STATUS_UNPARSE_ERROR);
    unp_put_token(u, kTiming[t->timing]);
    if (t->timing == PA_TRIGGER_INSTEAD_OF) unp_put_token(u, PA_KW_OF);
    print_events(u, t);
    if (t->order != 0) {
        bool note = unp_open_note(u);
        unp_put_token(u, PA_KW_ORDER);
        unp_put_int32(u, t->order);
        unp_close_note(u, note);
    }
    unp_put_token(u, PA_KW_ON);
    unp_object_name(u, t->table, s->kind);
    const pa_TriggerReferencing *r = t->referencing;
    // The clause is written only when at least one name is set, because REFERENCING with no name
    // after it would not be a complete clause.
    if (r != nullptr && (r->old_name != nullptr || r->new_name != nullptr || r->remote_name != nullptr)) {
        brk(u);
        unp_put_token(u, PA_KW_REFERENCING);
        if (r->old_name != nullptr) {
            words(u, {PA_KW_OLD, PA_KW_AS});
            unp_put_identifier(u, r->old_name);
        }
        if (r->new_name != nullptr) {
            words(u, {PA_KW_NEW, PA_KW_AS});
            unp_put_identifier(u, r->new_name);
        }
        if (r->remote_name != nullptr) {
            words(u, {PA_KW_REMOTE, PA_KW_AS});
            unp_put_identifier(u, r->remote_name);
        }
    }
    brk(u);
    words(u, {PA_KW_FOR, PA_KW_EACH, t->granularity ? PA_KW_ROW : PA_KW_STATEMENT});
    const pa_Statement *body = t->body;
    // The tree keeps the condition twice, in t->when and in an IF around the body. Here it prints
    // once as WHEN, and the IF is replaced by its THEN statements; printing the body as it stands
    // would repeat the test. The second dialect's branch above has no WHEN and prints the IF
    // itself.
    if (t->when != nullptr && body != nullptr && body->kind == PA_KIND_IF) {
        // The body runs under an IF over the WHEN condition.
        const pa_IfRecord *branch = static_cast<const pa_IfRecord *>(body->record);
        brk(u);
        unp_put_token(u, PA_KW_WHEN);
        unp_put_token(u, '(');
        unp_search_condition(u, t->when);
        unp_put_token(u, ')');
        body = branch->then_statements;
    }
    brk(u);
    unp_statement_list(u, body, 1);
}

// The name follows its table and a dot when a table was given, and stands alone otherwise.
void print_trigger_name(pa_UnparseContext *u, const pa_TriggerName *t) {
    if (t->table != nullptr) {
        unp_object_name(u, t->table, PA_KIND_DROP_TRIGGER);
        unp_put_dot(u);
    }
    unp_put_identifier(u, t->name);
}

}  // namespace

// Tests a single declaration for a variable of the given name. A null pointer, cursors, exceptions
// and tables all answer false, since only a variable declaration may be cast to read its name.
// Names are compared by unp_same_name, which is given the context.
bool unp_declares_variable(const pa_UnparseContext *u, const void *declaration, const char *name) {
    const pa_Declaration *d = static_cast<const pa_Declaration *>(declaration);
    if (d == nullptr || d->kind != PA_DECLARE_VARIABLE) return false;
    return unp_same_name(u, static_cast<const pa_VariableDeclaration *>(d->object)->name, name);
}

// ---- the dispatch ----------------------------------------------------------------------------------

bool unp_procedural_statement(pa_UnparseContext *u, const pa_Statement *s) {
    const void *record = s->record;
    switch (s->kind) {
    case PA_KIND_PROCEDURE_UNIT: {
        const pa_RoutineDefinition *r = static_cast<const pa_RoutineDefinition *>(record);
        // A unit is only a holder for its statements, so the list prints in mode 0 with no words
        // around it. A missing record prints as an empty list.
        unp_statement_list(u, r != nullptr ? r->body : nullptr, 0);
        return true;
    }
    case PA_KIND_COMPOUND:
        print_compound(u, s);
        return true;
    case PA_KIND_DECLARE:
        print_declare_scope(u, s);
        return true;
    case PA_KIND_IF:
        print_if(u, static_cast<const pa_IfRecord *>(record));
        return true;
    case PA_KIND_LOOP:
        print_loop(u, static_cast<const pa_Loop *>(record));
        return true;
    case PA_KIND_CASE_STATEMENT:
        print_case(u, static_cast<const pa_CaseStatement *>(record));
        return true;
    case PA_KIND_FOR: {
        bool note = unp_open_note(u);
        print_for(u, static_cast<const pa_ForLoop *>(record));
        unp_close_note(u, note);
        return true;
    }
    case PA_KIND_LEAVE:
        // BREAK takes no label, so in the second dialect the label of a LEAVE is kept only in a
        // note after the word. CONTINUE below drops its label there entirely.
        if (second(u)) {
            unp_put_token(u, PA_KW_BREAK);
            if (record != nullptr) {
                bool note = unp_open_note(u);
                unp_put_identifier(u, static_cast<const char *>(record));
                unp_close_note(u, note);
            }
        } else {
            unp_put_token(u, PA_KW_LEAVE);
            unp_put_identifier(u, static_cast<const char *>(record));
        }
        return true;
    case PA_KIND_CALL:
        print_call(u, static_cast<const pa_CallStatement *>(record));
        return true;
    case PA_KIND_SIGNAL:
    case PA_KIND_RESIGNAL:
    case PA_KIND_RESUME: {
        bool note = unp_open_note(u);
        unp_put_token(u, s->kind == PA_KIND_SIGNAL ? PA_KW_SIGNAL
                         : s->kind == PA_KIND_RESIGNAL ? PA_KW_RESIGNAL
                                                       : PA_KW_RESUME);
        // The name is optional for these three: a null record prints the bare word, as in a
        // RESIGNAL that names no exception.
        if (record != nullptr) unp_put_identifier(u, static_cast<const char *>(record));
        unp_close_note(u, note);
        return true;
    }
    case PA_KIND_CONTINUE:
        unp_put_token(u, PA_KW_CONTINUE);
        if (record != nullptr && !second(u)) unp_put_identifier(u, static_cast<const char *>(record));
        return true;
    case PA_KIND_RETURN:
        unp_put_token(u, PA_KW_RETURN);
        print_value(u, static_cast<const pa_Statement *>(record));
        return true;
    case PA_KIND_GOTO:
        unp_put_token(u, PA_KW_GOTO);
        unp_put_identifier(u, static_cast<const char *>(record));
        return true;
    case PA_KIND_PRINT: {
        const pa_Print *p = static_cast<const pa_Print *>(record);
        unp_put_token(u, PA_KW_PRINT);
        unp_expression(u, p->format);
        print_arguments(u, p->arguments);
        return true;
    }
    case PA_KIND_RAISERROR:
        print_raiserror(u, static_cast<const pa_Raiserror *>(record));
        return true;
    case PA_KIND_ROLLBACK_TRIGGER:
        words(u, {PA_KW_ROLLBACK, PA_KW_TRIGGER});
        if (record != nullptr) {
            unp_put_token(u, PA_KW_WITH);
            // The optional error is a whole RAISERROR record, so the same printer writes it after
            // WITH, number and arguments included.
            print_raiserror(u, static_cast<const pa_Raiserror *>(record));
        }
        return true;
    case PA_KIND_MESSAGE:
        print_message(u, static_cast<const pa_Message *>(record));
        return true;
    case PA_KIND_EXECUTE_IMMEDIATE:
        print_execute_immediate(u, static_cast<const pa_ExecuteImmediate *>(record));
        return true;
    case PA_KIND_WAITFOR:
        print_waitfor(u, static_cast<const pa_Waitfor *>(record));
        return true;
    case PA_KIND_OPEN:
        print_open(u, static_cast<const pa_OpenCursor *>(record));
        return true;
    case PA_KIND_FETCH:
        print_fetch(u, static_cast<const pa_Fetch *>(record));
        return true;
    case PA_KIND_CLOSE:
    case PA_KIND_DEALLOCATE:
        if (s->kind == PA_KIND_CLOSE) unp_put_token(u, PA_KW_CLOSE);
        else words(u, {PA_KW_DEALLOCATE, PA_KW_CURSOR});
        unp_put_identifier(u, static_cast<const char *>(record));
        return true;
    case PA_KIND_CREATE_PROCEDURE:
    case PA_KIND_ALTER_PROCEDURE:
        print_routine(u, s);
        return true;
    case PA_KIND_DROP_PROCEDURE:
        words(u, {PA_KW_DROP, PA_KW_PROCEDURE});
        unp_object_name(u, static_cast<const pa_DropObject *>(record)->name, UNP_NO_STATEMENT);
        return true;
    case PA_KIND_CREATE_TRIGGER:
    case PA_KIND_ALTER_TRIGGER:
        print_trigger(u, s);
        return true;
    case PA_KIND_DROP_TRIGGER:
        words(u, {PA_KW_DROP, PA_KW_TRIGGER});
        print_trigger_name(u, static_cast<const pa_TriggerName *>(record));
        return true;
    case PA_KIND_EXTERNAL_BODY:
    case PA_KIND_JAVA_BODY:
    case PA_KIND_INTERNAL_BODY:
    case PA_KIND_REMOTE_BODY:
    case PA_KIND_URL_BODY:
        print_external_body(u, s);
        return true;
    // These kinds have no text of their own, but they must still answer true, or the caller would
    // take them for statements that this function does not know.
    case PA_KIND_END_LABEL:
    case PA_KIND_EMPTY:
        return true;
    default:
        return false;
    }
}
