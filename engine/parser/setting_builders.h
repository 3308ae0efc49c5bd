// Records of the connection-setting statements that name their setting
// directly (SET name value, kind 105), of SET REMOTE ... OPTION (kind 91),
// and of FORWARD TO.
//
// SET name value: the grammar hands over the value form it read (bits
// below) and, for the forms with fixed words (TRANSACTION ISOLATION LEVEL,
// CHAR_CONVERT, CURSOR ROWS, CLOSE ON), the setting kind; any other name
// is looked up in the settings table (settings.txt) for a row of that name
// accepting that form.
//
// FORWARD TO is a call of one of two system procedures; the forwarding
// state of the connection changes only when that call runs
// (pa_forward_to_run), never while the statement is parsed, so a
// statement refused later (by annotation or a permission check) leaves
// the state as it was.
#pragma once

#include <stdint.h>

#include <string>

#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/parser/procedural_builders.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statements.h"

enum : uint16_t {
    PA_TAG_SET_REMOTE_OPTION = 135,
    PA_TAG_SET_SETTING = 145,
};

// The value forms of SET name value.
enum : int32_t {
    PA_SET_ON_OFF = 1,       // ON or OFF
    PA_SET_INTEGER = 2,      // a number
    PA_SET_NAME = 4,         // a name
    PA_SET_FOR = 8,          // n FOR name (CURSOR ROWS)
    PA_SET_STRING = 16,      // 'text' ON or OFF
    PA_SET_CHARSET = 32,     // CHAR_CONVERT's own forms
    PA_SET_HOST = 128,       // a host parameter
    PA_SET_ISOLATION = 256,  // an isolation-level keyword
};

// The setting kinds with fixed words in the grammar (the others come from
// the settings table).
enum : int32_t {
    PA_SETTING_ISOLATION = 3,
    PA_SETTING_CHAR_CONVERT = 8,
    PA_SETTING_CLOSE = 13,
    PA_SETTING_CURSOR_ROWS = 14,
    PA_SETTING_IDENTITY_INSERT = 18,
};

struct pa_SetSetting {
    char *name;        // the setting as written; CHAR_CONVERT: the character set, or none
    char *value_name;  // the second name (a value, cursor, conversion, 'text' or keyword)
    void *further;     // a qualified table (pa_ObjectName) or a host parameter (pa_Node)
    int32_t integer;   // number, or isolation-level code
    int32_t on;        // 1 ON, 0 OFF
    int32_t setting;   // the setting kind
    int32_t form;      // the value form (one bit)
};

struct pa_SetRemoteOption {
    char *message_type;
    pa_OptionName *option;
    char *value;
};

pa_SetSetting *pa_set_statement_option(pa_ParseContext *context, int form, int fixed_setting, char *name, int on,
                                       int32_t integer, char *value_name, void *further);
// The kind of the first row of the settings table named name (text
// collation of the context) that accepts form; 0 when there is none.
int pa_setting_kind(pa_ParseContext *context, const char *name, int form);
pa_SetRemoteOption *pa_set_remote_option(pa_ParseContext *context, char *message_type, pa_OptionName *option,
                                         char *value);

// ---- FORWARD TO ----------------------------------------------------------------------

// The call of dbo.ov_forward_to('server' [, 'statement']) or, without a
// server, of dbo.ov_end_forward_to().
pa_CallStatement *pa_forward_to(pa_ParseContext *context, char *server, char *statement_text);

// A connection's forwarding state.
struct pa_ForwardState {
    bool forwarding = false;  // set by every FORWARD TO that ran
    bool has_server = false;
    bool has_text = false;
    std::string server;  // where statements go
    std::string text;    // the one statement to send
};

// Runs a call record against state when it calls one of the two
// forwarding procedures: the statement text becomes the call's (or none),
// the flag is set, and the server becomes the call's (or none) unless a
// statement text is now held. Answers whether the call was one of them.
bool pa_forward_to_run(pa_ForwardState *state, const pa_CallStatement *call);
