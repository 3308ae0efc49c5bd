// The printers of SET with a setting's name (kind 105) and of SET REMOTE
// ... OPTION (kind 91): the head ("set", "set remote") is the driver's.
#include <string.h>
#include <strings.h>

#include "engine/parser/keywords.h"
#include "engine/parser/query_records.h"
#include "engine/parser/setting_builders.h"
#include "engine/parser/statements.h"
#include "engine/parser/unparse_writer.h"

namespace {

// Control doesn't come back from here, so the null checks below need no return after them: name()
// hands text straight on once the check is past.
[[noreturn]] void fail(pa_UnparseContext *u) { unp_raise(u, PA_STATUS_UNPARSE_ERROR); }

void on_off(pa_UnparseContext *u, int32_t flag) { unp_put_token(u, flag != 0 ? PA_KW_ON : PA_KW_OFF); }

void name(pa_UnparseContext *u, const char *text) {
    if (text == nullptr) fail(u);
    unp_put_identifier(u, text);
}

// A second name: the reserved words the grammar takes there as themselves.
void second_name(pa_UnparseContext *u, const char *text) {
    static const char *const words[] = {"select", "from", "order", "table", "procedure", "execute"};
    if (text == nullptr) fail(u);
    // The match ignores case but the caller's own spelling is printed: "Order" comes out as Order,
    // as a word and not as an identifier. Text that matches none of the six falls through to the
    // identifier printer.
    for (const char *w : words)
        if (strcasecmp(text, w) == 0) {
            unp_put_word(u, text, strlen(text));
            return;
        }
    unp_put_identifier(u, text);
}

// The length is taken from the constant found through the text pointer itself, not from strlen, so
// text has to be the text of a pa_Constant. A copy or a local buffer would not do.
void string_literal(pa_UnparseContext *u, const char *text) {
    if (text == nullptr) fail(u);
    unp_put_string_literal(u, text, pa_constant_of_text(text)->text_len);
}

// Settings with a syntax of their own are printed by the first switch and return there. The rest
// leave it through default and are printed as a name followed by whatever their form calls for. A
// form that doesn't suit the setting raises.
void set_setting(pa_UnparseContext *u, const pa_SetSetting *s) {
    if (s == nullptr) fail(u);
    switch (s->setting) {
    case PA_SETTING_ISOLATION:
        unp_put_token(u, PA_KW_TRANSACTION);
        unp_put_token(u, PA_KW_ISOLATION);
        unp_put_token(u, PA_KW_LEVEL);
        // The same integer field is a plain number or an isolation level; only form tells which.
        if (s->form == PA_SET_INTEGER) unp_put_int32(u, s->integer);
        else if (s->form == PA_SET_ISOLATION) unp_isolation_level(u, s->integer);
        else fail(u);
        return;
    case PA_SETTING_CHAR_CONVERT:
        if (s->form != PA_SET_CHARSET) fail(u);
        unp_put_token(u, PA_KW_CHAR_CONVERT);
        // A name takes precedence over the flag: on is read only when name is null. With no name,
        // on set and value_name "x", the output is CHAR_CONVERT ON WITH x.
        if (s->name != nullptr) unp_put_identifier(u, s->name);
        else on_off(u, s->on);
        if (s->value_name != nullptr) {
            if (s->name == nullptr && !s->on) fail(u);  // OFF takes no conversion
            unp_put_token(u, PA_KW_WITH);
            unp_put_identifier(u, s->value_name);
        }
        return;
    case PA_SETTING_CLOSE:
        if (s->form != PA_SET_ON_OFF) fail(u);
        unp_put_token(u, PA_KW_CLOSE);
        unp_put_token(u, PA_KW_ON);
        name(u, s->value_name);
        on_off(u, s->on);
        return;
    case PA_SETTING_CURSOR_ROWS:
        if (s->form != PA_SET_FOR) fail(u);
        unp_put_token(u, PA_KW_CURSOR);
        unp_put_token(u, PA_KW_ROWS);
        unp_put_int32(u, s->integer);
        unp_put_token(u, PA_KW_FOR);
        name(u, s->value_name);
        return;
    default: break;
    }
    name(u, s->name);
    switch (s->form) {
    case PA_SET_ON_OFF:
        // The second name or qualified table (any setting may have one:
        // dropping it would change what the statement sets).
        if (s->further != nullptr) unp_plain_object_name(u, static_cast<const pa_ObjectName *>(s->further));
        else if (s->value_name != nullptr) second_name(u, s->value_name);
        on_off(u, s->on);
        return;
    case PA_SET_INTEGER:
        if (s->value_name != nullptr) unp_put_identifier(u, s->value_name);
        unp_put_int32(u, s->integer);
        return;
    case PA_SET_NAME: name(u, s->value_name); return;
    case PA_SET_STRING:
        string_literal(u, s->value_name);
        on_off(u, s->on);
        return;
    case PA_SET_HOST:
        if (s->further == nullptr) fail(u);
        unp_expression(u, static_cast<const pa_Node *>(s->further));
        return;
    default: fail(u);
    }
}

void set_remote_option(pa_UnparseContext *u, const pa_SetRemoteOption *r) {
    // The option record and its name are required, while message_type and the user are optional
    // and simply left out when null.
    if (r == nullptr || r->option == nullptr) fail(u);
    if (r->message_type != nullptr) unp_put_identifier(u, r->message_type);
    unp_put_token(u, PA_KW_OPTION);
    if (r->option->user != nullptr) {
        unp_put_identifier(u, r->option->user);
        unp_put_dot(u);
    }
    name(u, r->option->name);
    unp_put_token(u, 127);  // =
    string_literal(u, r->value);
}

}  // namespace

// False means that the kind is neither of these two and that nothing was printed. The kind also
// picks the type the record is cast to, so the two must agree.
bool unp_settings(pa_UnparseContext *u, const pa_Statement *s) {
    switch (s->kind) {
    case PA_KIND_SET: set_setting(u, static_cast<const pa_SetSetting *>(s->record)); return true;
    case PA_KIND_SET_REMOTE_OPTION: set_remote_option(u, static_cast<const pa_SetRemoteOption *>(s->record)); return true;
    default: return false;
    }
}
