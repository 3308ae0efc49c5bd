// The printers of the event and web-service statements: CREATE and ALTER
// EVENT with their schedules, conditions and handlers, DROP EVENT, TRIGGER
// EVENT with its parameters, WAIT FOR EVENT, CREATE and ALTER SERVICE with
// their attributes and statement, DROP SERVICE. The head ("create event",
// "trigger event", "wait for", "create", ...) is the driver's.
//
// A handler's body is the server dialect's compound statement, the one
// form the grammar reads after HANDLER, and a service's statement one of a
// server-dialect body, so both print in that dialect whatever the text
// around them is printed in.
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "engine/parser/constants.h"
#include "engine/parser/definitions.h"
#include "engine/parser/keywords.h"
#include "engine/parser/statements.h"
#include "engine/parser/unparse_writer.h"

namespace {

// Does not return, so callers use a pointer right after testing it, with no else branch, and
// stored_word can end without a value.
[[noreturn]] void fail(pa_UnparseContext *u) { unp_raise(u, PA_STATUS_UNPARSE_ERROR); }

// Takes an untyped pointer because the callers pass list items, statement records and alteration
// values that are themselves the name text. A null name is an error here; name_or_null is the form
// for places where NULL may be written.
void name(pa_UnparseContext *u, const void *text) {
    if (text == nullptr) fail(u);
    unp_put_identifier(u, static_cast<const char *>(text));
}

// Without parameters it stops after the name, so no empty parentheses are printed. An event e with
// a set to 1 and b to 2 gives e ( a = 1 , b = 2 ).
void trigger_event(pa_UnparseContext *u, const pa_TriggerEventStatement *t) {
    if (t == nullptr) fail(u);
    name(u, t->name);
    if (t->parameters == nullptr) return;
    unp_put_token(u, '(');
    for (const pa_List *l = t->parameters; l != nullptr; l = l->next) {
        const pa_EventParameter *p = static_cast<const pa_EventParameter *>(l->item);
        if (p == nullptr || p->value == nullptr) fail(u);
        name(u, p->name);
        unp_put_token(u, 127);  // =
        unp_expression(u, p->value);
        if (l->next != nullptr) unp_put_token(u, ',');
    }
    unp_put_token(u, ')');
}

// Each list item is the name text itself, with no record around it. The comma is put after an item
// that has a successor, so the last name is followed by nothing.
void wait_for_event(pa_UnparseContext *u, const pa_WaitForEvent *w) {
    if (w == nullptr) fail(u);
    unp_put_token(u, PA_KW_EVENT);
    for (const pa_List *l = w->names; l != nullptr; l = l->next) {
        name(u, l->item);
        if (l->next != nullptr) unp_put_token(u, ',');
    }
}

// Prints in the server's dialect, not per statement, with the extra flags,
// while it lives.
class ServerDialect {
public:
    // The initialisers run before the body, so they save the old dialect and flags before these
    // are overwritten. The mask names the flag bits this object changes and will put back.
    ServerDialect(pa_UnparseContext *u, uint8_t extra)
        : u_(u), dialect_(u->dialect), mask_(uint8_t(PA_UNP_PER_STATEMENT | extra)), flags_(u->flags) {
        u->dialect = PA_DIALECT_SERVER;
        u->flags = uint8_t((u->flags & ~PA_UNP_PER_STATEMENT) | extra);
    }
    // Puts back just the masked bits. Bits outside the mask, such as a pending space left by the
    // text printed meanwhile, keep their new state. A body flag that was already set on entry
    // stays set afterwards, so nesting works.
    ~ServerDialect() {
        u_->dialect = dialect_;
        u_->flags = uint8_t((u_->flags & ~mask_) | (flags_ & mask_));
    }
    // A copy would run the destructor a second time and could put the saved state back at the
    // wrong moment.
    ServerDialect(const ServerDialect &) = delete;
    ServerDialect &operator=(const ServerDialect &) = delete;

private:
    pa_UnparseContext *u_;
    uint32_t dialect_;
    uint8_t mask_;
    uint8_t flags_;
};

// The length comes from the constant that owns the text, not from a terminating zero. The pointer
// must therefore be the text of such a constant; a string from elsewhere can't be passed.
void literal(pa_UnparseContext *u, const char *text) {
    if (text == nullptr) fail(u);
    unp_put_string_literal(u, text, pa_constant_of_text(text)->text_len);
}

// A string constant node of a schedule.
void string_node(pa_UnparseContext *u, const pa_Node *n) {
    // unp_expression prints nothing for null, which would leave a keyword such as AND or START
    // TIME with no value after it, so a missing node is refused here.
    if (n == nullptr) fail(u);
    unp_expression(u, n);
}

void schedule(pa_UnparseContext *u, const pa_Schedule *s) {
    if (s == nullptr || s->time == nullptr) fail(u);
    unp_put_token(u, PA_KW_SCHEDULE);
    // A schedule may be unnamed, so this tests for null itself and doesn't go through name(),
    // which would raise.
    if (s->name != nullptr) unp_put_identifier(u, s->name);
    // The end time picks the form: with one, BETWEEN start AND end; without one, START TIME start.
    // The start is required in both.
    if (s->time->end != nullptr) {
        unp_put_token(u, PA_KW_BETWEEN);
        string_node(u, s->time->start);
        unp_put_token(u, PA_KW_AND);
        string_node(u, s->time->end);
    } else {
        unp_put_token(u, PA_KW_START);
        unp_put_token(u, PA_KW_TIME);
        string_node(u, s->time->start);
    }
    if (s->every != nullptr) {
        static const int units[] = {PA_KW_HOURS, PA_KW_MINUTES, PA_KW_SECONDS};
        // The unit counts from 1, so this check also keeps the index below inside the table. A
        // count of 10 with unit 2 reads units[1] and prints EVERY 10 MINUTES.
        if (s->every->unit < 1 || s->every->unit > 3) fail(u);
        unp_put_token(u, PA_KW_EVERY);
        unp_put_int32(u, s->every->count);
        unp_put_token(u, units[s->every->unit - 1]);
    }
    if (s->days != nullptr) {
        unp_put_token(u, PA_KW_ON);
        unp_paren_list(u, s->days);
    }
    if (s->start_date != nullptr) {
        unp_put_token(u, PA_KW_START);
        unp_put_token(u, PA_KW_DATE);
        string_node(u, s->start_date);
    }
}

// WHERE NULL, or the comparisons joined by AND from the right, which the
// grammar reads without parentheses.
void condition(pa_UnparseContext *u, const pa_Node *c) {
    unp_put_token(u, PA_KW_WHERE);
    // Both callers test the pointer before the call, since the type is read at once. The NULL form
    // is recognised at the top node alone, not inside a chain of comparisons.
    if (c->type == E_NULL) {
        unp_put_token(u, PA_KW_NULL);
        return;
    }
    for (;;) {
        if (c->type != E_AND) {
            unp_search_condition(u, c);
            return;
        }
        const pa_Binary *b = static_cast<const pa_Binary *>(c);
        // An AND on the left can't be written without parentheses and keep its shape. The tree a
        // AND (b AND c) prints as a AND b AND c, while (a AND b) AND c is refused.
        if (b->left == nullptr || b->right == nullptr || b->left->type == E_AND) fail(u);
        unp_search_condition(u, b->left);
        unp_put_token(u, PA_KW_AND);
        c = b->right;
    }
}

// Zero means that nothing was said, and prints nothing. That suits CREATE EVENT; alter_event
// refuses zero before it calls this.
void enable(pa_UnparseContext *u, intptr_t value) {
    if (value == 1) unp_put_token(u, PA_KW_ENABLE);
    else if (value == 2) unp_put_token(u, PA_KW_DISABLE);
    else if (value != 0) fail(u);
}

// The value indexes the table: 0 is CONSOLIDATED, 1 REMOTE, 2 ALL. AT ALL comes from ALTER EVENT,
// as create_event leaves 2 out.
void location(pa_UnparseContext *u, intptr_t value) {
    static const int places[] = {PA_KW_CONSOLIDATED, PA_KW_REMOTE, PA_KW_ALL};
    if (value < 0 || value > 2) fail(u);
    unp_put_token(u, PA_KW_AT);
    unp_put_token(u, places[value]);
}

void handler(pa_UnparseContext *u, const pa_EventHandler *h) {
    if (h == nullptr) fail(u);
    unp_put_token(u, PA_KW_HANDLER);
    // A handler without a body is an external one and must then have its name text, or literal()
    // raises.
    if (h->body == nullptr) {
        unp_put_token(u, PA_KW_EXTERNAL);
        literal(u, h->external_name);
        return;
    }
    // Must be a named object: it lives to the end of the function, so the dialect is restored
    // after the body has been printed. A temporary would restore it before the first statement.
    ServerDialect server(u, PA_UNP_STORED_BODY);
    unp_line_break(u);
    unp_statement_list(u, h->body, UNP_LIST_BODY);
}

void create_event(pa_UnparseContext *u, const pa_EventDefinition *e) {
    if (e == nullptr) fail(u);
    name(u, e->name);
    if (e->event_type != nullptr) {
        unp_put_token(u, PA_KW_TYPE);
        name(u, e->event_type);
    }
    if (e->condition != nullptr) condition(u, e->condition);
    for (const pa_List *l = e->schedules; l != nullptr; l = l->next) {
        schedule(u, static_cast<const pa_Schedule *>(l->item));
        if (l->next != nullptr) unp_put_token(u, ',');
    }
    enable(u, e->enable);
    // Everywhere (2) is what an event without AT runs at.
    if (e->location != 2) location(u, e->location);
    if (e->handler != nullptr) handler(u, e->handler);
}

// An ALTER EVENT without alterations is an error. The alterations follow one another in list order
// with no separator, each beginning with its own keyword.
void alter_event(pa_UnparseContext *u, const pa_AlterEvent *e) {
    if (e == nullptr || e->alterations == nullptr) fail(u);
    name(u, e->name);
    for (const pa_List *l = e->alterations; l != nullptr; l = l->next) {
        const pa_EventAlteration *a = static_cast<const pa_EventAlteration *>(l->item);
        if (a == nullptr) fail(u);
        // For the enable and location kinds the pointer field carries a small integer and must not
        // be dereferenced. The other kinds use it as a pointer to their record or name text.
        intptr_t value = reinterpret_cast<intptr_t>(a->value);
        switch (a->kind) {
        case PA_ALTER_ADD_SCHEDULE:
            unp_put_token(u, PA_KW_ADD);
            schedule(u, static_cast<const pa_Schedule *>(a->value));
            break;
        case PA_ALTER_MODIFY_SCHEDULE:
            unp_put_token(u, PA_KW_ALTER);
            schedule(u, static_cast<const pa_Schedule *>(a->value));
            break;
        case PA_ALTER_DELETE_SCHEDULE:
            unp_put_token(u, PA_KW_DELETE);
            unp_put_token(u, PA_KW_SCHEDULE);
            name(u, a->value);
            break;
        case PA_ALTER_HANDLER:
            unp_put_token(u, PA_KW_ALTER);
            // handler() prints the word HANDLER itself, so just ALTER goes before it. The delete
            // case below has no record and prints both words.
            handler(u, static_cast<const pa_EventHandler *>(a->value));
            break;
        case PA_ALTER_DELETE_HANDLER:
            unp_put_token(u, PA_KW_DELETE);
            unp_put_token(u, PA_KW_HANDLER);
            break;
        case PA_ALTER_ENABLE:
            // Zero would pass through enable() and print nothing, so the alteration would vanish
            // from the text.
            if (value != 1 && value != 2) fail(u);
            enable(u, value);
            break;
        case PA_ALTER_LOCATION: location(u, value); break;
        case PA_ALTER_TYPE:
            unp_put_token(u, PA_KW_TYPE);
            name(u, a->value);
            break;
        case PA_ALTER_DELETE_TYPE:
            unp_put_token(u, PA_KW_DELETE);
            unp_put_token(u, PA_KW_TYPE);
            break;
        case PA_ALTER_CONDITION:
            // condition() reads the node at once. WHERE NULL is an E_NULL node, not a null
            // pointer.
            if (a->value == nullptr) fail(u);
            condition(u, static_cast<const pa_Node *>(a->value));
            break;
        default: fail(u);
        }
    }
}

// ---- web services -----------------------------------------------------------------

// A stored attribute text compared whole and with case: the word's index.
int stored_word(pa_UnparseContext *u, const char *text, std::initializer_list<const char *> words) {
    // The result indexes the caller's keyword table, so the words must stand in the same order as
    // that table. For the URL path, "E" is found at 2 and selects ELEMENTS.
    if (text == nullptr) fail(u);
    int i = 0;
    for (const char *w : words) {
        if (strcmp(text, w) == 0) return i;
        ++i;
    }
    fail(u);
}

// A null text is a valid setting here and prints the word NULL, where name() would raise.
void name_or_null(pa_UnparseContext *u, const char *text) {
    if (text == nullptr) unp_put_token(u, PA_KW_NULL);
    else unp_put_identifier(u, text);
}

void literal_or_null(pa_UnparseContext *u, const char *text) {
    if (text == nullptr) unp_put_token(u, PA_KW_NULL);
    else literal(u, text);
}

void service_attribute(pa_UnparseContext *u, const pa_ServiceAttribute *a) {
    if (a == nullptr) fail(u);
    switch (a->kind) {
    case 0:
        // This kind needs its text: literal() raises on null, unlike the kinds below that print
        // NULL for it.
        unp_put_token(u, PA_KW_TYPE);
        literal(u, a->text);
        return;
    case 1:
    case 2:
        unp_put_token(u, a->kind == 1 ? PA_KW_AUTHORIZATION : PA_KW_SECURE);
        unp_put_token(u, a->on_off ? PA_KW_ON : PA_KW_OFF);
        return;
    case 3:
        unp_put_token(u, PA_KW_USER);
        name_or_null(u, a->text);
        return;
    case 4: {
        static const int words[] = {PA_KW_OFF, PA_KW_ON, PA_KW_ELEMENTS};
        int w = stored_word(u, a->text, {"N", "Y", "E"});
        unp_put_token(u, PA_KW_URL);
        unp_put_token(u, PA_KW_PATH);
        unp_put_token(u, words[w]);
        return;
    }
    // Kinds 5 and 6 share the word USING and differ in what follows: 5 writes an identifier, 6 a
    // quoted string.
    case 5:
        unp_put_token(u, PA_KW_USING);
        name_or_null(u, a->text);
        return;
    case 6:
        unp_put_token(u, PA_KW_USING);
        literal_or_null(u, a->text);
        return;
    case 7:
        unp_put_token(u, PA_KW_GROUP);
        name_or_null(u, a->text);
        return;
    case 8:
        unp_put_token(u, PA_KW_FORMAT);
        literal_or_null(u, a->text);
        return;
    case 9: {
        static const int words[] = {PA_KW_OFF, PA_KW_ON, PA_KW_IN, PA_KW_OUT};
        int w = stored_word(u, a->text, {"OFF", "ON", "IN", "OUT"});
        unp_put_token(u, PA_KW_DATATYPE);
        unp_put_token(u, words[w]);
        return;
    }
    default: fail(u);
    }
}

void service(pa_UnparseContext *u, const pa_ServiceDefinition *s) {
    if (s == nullptr) fail(u);
    unp_put_token(u, PA_KW_SERVICE);
    name(u, s->name);
    for (const pa_List *l = s->attributes; l != nullptr; l = l->next)
        service_attribute(u, static_cast<const pa_ServiceAttribute *>(l->item));
    // No statement at all prints nothing after the attributes. An explicit AS NULL is a different
    // case, held as a compound statement without a record.
    if (s->statement == nullptr) return;
    unp_put_token(u, PA_KW_AS);
    if (s->statement->kind == PA_KIND_COMPOUND && s->statement->record == nullptr) {
        unp_put_token(u, PA_KW_NULL);
        return;
    }
    // A statement of a server-dialect body, as the grammar reads it.
    ServerDialect server(u, 0);
    // Printed while the guard above still lives. Its extra flags are 0, so the stored-body flag
    // stays as the caller had it.
    unp_statement(u, s->statement);
}

}  // namespace

// False means the kind belongs to another printer and nothing has been written; a malformed record
// raises instead. The kind decides what the untyped record is cast to, and for the two DROP forms
// the record is the name text itself.
bool unp_events(pa_UnparseContext *u, const pa_Statement *s) {
    switch (s->kind) {
    case PA_KIND_DROP_EVENT:
    case PA_KIND_DROP_SERVICE: name(u, s->record); return true;
    case PA_KIND_TRIGGER_EVENT: trigger_event(u, static_cast<const pa_TriggerEventStatement *>(s->record)); return true;
    case PA_KIND_WAIT_FOR_EVENT: wait_for_event(u, static_cast<const pa_WaitForEvent *>(s->record)); return true;
    case PA_KIND_CREATE_EVENT: create_event(u, static_cast<const pa_EventDefinition *>(s->record)); return true;
    case PA_KIND_ALTER_EVENT: alter_event(u, static_cast<const pa_AlterEvent *>(s->record)); return true;
    case PA_KIND_CREATE_SERVICE:
    case PA_KIND_ALTER_SERVICE: service(u, static_cast<const pa_ServiceDefinition *>(s->record)); return true;
    default: return false;
    }
}
