// SET name value, SET REMOTE ... OPTION and FORWARD TO (see setting_builders.h).
#include "engine/parser/setting_builders.h"

#include <string.h>
#include <strings.h>

#include "engine/parser/constants.h"
#include "engine/parser/expressions.h"
#include "engine/parser/queries.h"
#include "engine/parser/settings_table_gen.h"
#include "utils/etc/collation.h"

// Builds the records for connection settings and turns FORWARD TO into an ordinary procedure call.
// A SET takes its kind from the grammar or from a scan of the settings table, where a row matches
// when its form mask shares a bit with the form read and its name compares equal. pa_forward_to
// writes the call at parse time and pa_forward_to_run recognizes it when it runs; both use the
// same name constants and must agree on the argument layout. Only pa_forward_to_run touches the
// forwarding state.
int pa_setting_kind(pa_ParseContext *context, const char *name, int form) {
    if (name == nullptr) return 0;
    for (const pa_SettingRow &row : pa_setting_rows)
        if ((row.forms & form) != 0 && context->text_collation->Compare(name, row.name) == 0) return row.kind;
    return 0;
}

pa_SetSetting *pa_set_statement_option(pa_ParseContext *context, int form, int fixed_setting, char *name, int on,
                                       int32_t integer, char *value_name, void *further) {
    int setting = fixed_setting;
    // Zero means the grammar fixed no kind. A name the table knows only with another value form is
    // then reported just like an unknown one.
    if (setting == 0) {
        setting = pa_setting_kind(context, name, form);
        if (setting == 0) pa_syntax_error(context, name);
    }
    if (setting == PA_SETTING_ISOLATION) {
        // The keyword form admits codes 0 to 6, every other form only 0 to 3: code 5 passes as a
        // keyword but raises the bad-isolation status as a plain number.
        int32_t highest = form == PA_SET_ISOLATION ? 6 : 3;
        if (integer < 0 || integer > highest) pa_raise(context, PA_STATUS_BAD_ISOLATION, nullptr);
    }
    pa_SetSetting *s = pa_new_record<pa_SetSetting>(context, PA_TAG_SET_SETTING);
    s->name = name;
    s->value_name = value_name;
    s->further = further;
    s->integer = integer;
    s->on = on;
    s->setting = setting;
    s->form = form;
    return s;
}

pa_SetRemoteOption *pa_set_remote_option(pa_ParseContext *context, char *message_type, pa_OptionName *option,
                                         char *value) {
    pa_SetRemoteOption *r = pa_new_record<pa_SetRemoteOption>(context, PA_TAG_SET_REMOTE_OPTION);
    // The strings are not copied, so they must live as long as the record does.
    r->message_type = message_type;
    r->option = option;
    r->value = value;
    return r;
}

// ---- FORWARD TO ----------------------------------------------------------------------

namespace {

const char OWNER[] = "dbo";
const char START_PROCEDURE[] = "ov_forward_to";
const char END_PROCEDURE[] = "ov_end_forward_to";

pa_FromCallArg *string_argument(pa_ParseContext *context, const char *text) {
    char *interned = pa_constant_intern(context, E_STRING, text, strlen(text), false);
    return pa_call_argument(context, nullptr, pa_symbol_of(interned));
}

// The name of a plain column-reference leaf, or none.
const char *leaf_name(const pa_Node *n) {
    if (n == nullptr || n->type != E_COLUMN) return nullptr;
    const pa_ColumnRef *c = static_cast<const pa_ColumnRef *>(n);
    // A leaf with an owner or qualifier of its own gives none, so only a bare word can match a
    // procedure name.
    return c->owner == nullptr && c->qualifier == nullptr ? c->name : nullptr;
}

// The whole text of a string leaf (the pieces of a long one in order).
bool string_text(const pa_Node *n, std::string *out) {
    if (n == nullptr || n->type != E_STRING) return false;
    const pa_Constant *c = static_cast<const pa_Constant *>(n);
    // Each piece is measured by text_len, not by a terminator. Later pieces are followed only when
    // the chained flag is set: 'ab' then 'cd' gives 'abcd'.
    out->assign(c->text, c->text_len);
    if (c->text_flags & PA_TEXT_CHAINED)
        for (const pa_Constant *p = c->next_piece; p != nullptr; p = p->next_piece) out->append(p->text, p->text_len);
    return true;
}

}  // namespace

pa_CallStatement *pa_forward_to(pa_ParseContext *context, char *server, char *statement_text) {
    // A null server is the ending form; statement_text is then ignored and the argument list stays
    // null.
    bool start = server != nullptr;
    pa_Node *owner = pa_name(context, nullptr, nullptr, pa_constant_intern(context, E_IDENT, OWNER, strlen(OWNER), false));
    const char *procedure = start ? START_PROCEDURE : END_PROCEDURE;
    pa_Node *routine = pa_qualify(context, 0, owner,
                                  pa_name(context, nullptr, nullptr,
                                          pa_constant_intern(context, E_IDENT, procedure, strlen(procedure), false)));
    pa_FromCallArg *arguments = nullptr;
    if (start) {
        // The server as a string whether it was written as a name or a literal;
        // the statement to send, when given, follows it.
        arguments = string_argument(context, server);
        if (statement_text != nullptr)
            arguments = pa_call_argument_append(arguments, string_argument(context, statement_text));
    }
    return pa_call(context, nullptr, routine, arguments);
}

bool pa_forward_to_run(pa_ForwardState *state, const pa_CallStatement *call) {
    // A procedure not written as owner.name, such as a bare ov_forward_to, is not taken for
    // forwarding.
    if (call == nullptr || call->procedure == nullptr || call->procedure->type != E_MEMBER) return false;
    const pa_Member *m = static_cast<const pa_Member *>(call->procedure);
    const char *owner = leaf_name(m->object);
    const char *name = leaf_name(m->member);
    if (owner == nullptr || name == nullptr || strcasecmp(owner, OWNER) != 0) return false;
    bool start = strcasecmp(name, START_PROCEDURE) == 0;
    if (!start && strcasecmp(name, END_PROCEDURE) != 0) return false;
    // Check the whole call before changing anything.
    std::string server;
    std::string text;
    const pa_FromCallArg *a = call->arguments;
    bool has_text = false;
    if (start) {
        if (a == nullptr || a->name != nullptr || !string_text(a->expr, &server)) return false;
        a = a->next;
        if (a != nullptr) {
            if (a->name != nullptr || !string_text(a->expr, &text)) return false;
            has_text = true;
            a = a->next;
        }
    }
    // Catches leftovers of both forms: a third argument to the start procedure, or any argument to
    // the ending one, makes the call unmatched.
    if (a != nullptr) return false;
    state->has_text = has_text;
    state->text = text;
    // The ending call sets this too, while it clears has_text and has_server.
    state->forwarding = true;
    // A call with a statement text leaves the held server alone. After ('s1'), the call ('s2',
    // 'q') holds text q with server s1 still in place; a following ('s3') drops the text and
    // stores s3.
    if (!has_text) {
        state->has_server = start;
        state->server = server;
    }
    return true;
}
