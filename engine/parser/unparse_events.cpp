// The printers of the event and service statements that name an existing
// object: DROP EVENT, TRIGGER EVENT with its parameters, WAIT FOR EVENT
// and DROP SERVICE. The head ("drop event", "trigger event", "wait for",
// "drop service") is the driver's.
#include "engine/parser/definitions.h"
#include "engine/parser/keywords.h"
#include "engine/parser/statements.h"
#include "engine/parser/unparse_writer.h"

namespace {

[[noreturn]] void fail(pa_UnparseContext *u) { unp_raise(u, PA_STATUS_UNPARSE_ERROR); }

void name(pa_UnparseContext *u, const void *text) {
    if (text == nullptr) fail(u);
    unp_put_identifier(u, static_cast<const char *>(text));
}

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

void wait_for_event(pa_UnparseContext *u, const pa_WaitForEvent *w) {
    if (w == nullptr) fail(u);
    unp_put_token(u, PA_KW_EVENT);
    for (const pa_List *l = w->names; l != nullptr; l = l->next) {
        name(u, l->item);
        if (l->next != nullptr) unp_put_token(u, ',');
    }
}

}  // namespace

bool unp_events(pa_UnparseContext *u, const pa_Statement *s) {
    switch (s->kind) {
    case PA_KIND_DROP_EVENT:
    case PA_KIND_DROP_SERVICE: name(u, s->record); return true;
    case PA_KIND_TRIGGER_EVENT: trigger_event(u, static_cast<const pa_TriggerEventStatement *>(s->record)); return true;
    case PA_KIND_WAIT_FOR_EVENT: wait_for_event(u, static_cast<const pa_WaitForEvent *>(s->record)); return true;
    default: return false;
    }
}
