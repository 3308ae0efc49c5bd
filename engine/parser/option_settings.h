// Option settings as statements write them, name '=' value: the items of a
// query's OPTION clause beside PLAN and FORCE OPTIMIZATION, and the setting
// of SET OPTION. A setting's value is a string leaf (an identifier, ON or
// OFF becomes a string of its text), a number, or E_NULL for NULL or for
// nothing written; whether the option exists and takes that value is
// checked when the statement runs, not here. The MATERIALIZED VIEW
// OPTIMIZATION item is the one whose text the parser checks itself.
#pragma once

#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/parser/query_records.h"

// [user '.'] name.
pa_OptionName *pa_option_name(pa_ParseContext *context, char *name, char *user);
// ON or OFF as a value: the string of the keyword's text as written.
pa_Node *pa_option_word(pa_ParseContext *context, intptr_t token);
// One setting; internal, existing and temporary are 1 when written. An
// absent value becomes E_NULL.
pa_OptionSetting *pa_option_setting(pa_ParseContext *context, pa_OptionName *name, pa_Node *value, int internal,
                                    int existing, int temporary);
// A query-option record holding a list of settings.
pa_QueryOptions *pa_query_option_settings(pa_ParseContext *context, pa_List *settings);
// A query-option record holding a MATERIALIZED VIEW OPTIMIZATION text; a
// text that is no such setting is the syntax error near the text.
pa_QueryOptions *pa_query_option_matview(pa_ParseContext *context, char *text);
