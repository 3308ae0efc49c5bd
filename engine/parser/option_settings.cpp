/*
 * Packs what the grammar has read about options into parse records: the strings of a name record
 * are handed on to a setting, and a finished list of settings, or a materialized view text in its
 * place, goes into a query-option record.
 */
#include "engine/parser/option_settings.h"

#include <string.h>

#include "engine/ddl/matview_option.h"
#include "engine/parser/constants.h"
#include "engine/parser/expressions.h"
#include "engine/parser/statements.h"

pa_OptionName *pa_option_name(pa_ParseContext *context, char *name, char *user) {
    pa_OptionName *n = pa_new_record<pa_OptionName>(context, PA_TAG_OPTION_NAME);
    n->name = name;
    n->user = user;
    return n;
}

pa_Node *pa_option_word(pa_ParseContext *context, intptr_t token) {
    char *text = pa_keyword_identifier(context, token);
    return pa_symbol_of(pa_constant_intern(context, E_STRING, text, strlen(text), false));
}

// Only the two string pointers are taken from the name record, so the setting keeps no link to it
// afterwards.
pa_OptionSetting *pa_option_setting(pa_ParseContext *context, pa_OptionName *name, pa_Node *value, int internal,
                                    int existing, int temporary) {
    pa_OptionSetting *s = pa_new_record<pa_OptionSetting>(context, PA_TAG_OPTION_SETTING);
    s->name = name->name;
    s->user = name->user;
    s->value = value != nullptr ? value : pa_special_value(context, E_NULL);
    // The three arguments are independent and any nonzero value counts as written, so the bits can
    // be combined.
    s->setting_flags = uint8_t((internal ? PA_SETTING_INTERNAL : 0) | (temporary ? PA_SETTING_TEMPORARY : 0) |
                               (existing ? PA_SETTING_EXISTING : 0));
    return s;
}

pa_QueryOptions *pa_query_option_settings(pa_ParseContext *context, pa_List *settings) {
    pa_QueryOptions *o = pa_new_record<pa_QueryOptions>(context, PA_TAG_QUERY_OPTION);
    o->settings = settings;
    return o;
}

pa_QueryOptions *pa_query_option_matview(pa_ParseContext *context, char *text) {
    int32_t age = 0;
    // The parsed age is dropped, since the parse serves only as a check; the record keeps the text
    // itself.
    if (!matview_option_parse(text, &age)) pa_syntax_error(context, text);
    pa_QueryOptions *o = pa_new_record<pa_QueryOptions>(context, PA_TAG_QUERY_OPTION);
    o->matview = text;
    return o;
}
