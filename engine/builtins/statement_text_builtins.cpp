// The statement-text built-ins (see statement_text_builtins.h).
#include "engine/builtins/statement_text_builtins.h"

#include <stdio.h>
#include <strings.h>

#include "engine/builtins/builtin_value_io.h"
#include "engine/ddl/flagger.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/parser/parser.h"
#include "engine/parser/unparser.h"
#include "engine/request/conn_charset.h"
#include "engine/request/conn_services.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/store/heap.h"
#include "utils/messages/err_table.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"
#include "utils/streams/ut_stream.h"

namespace {

// SQLCODE_BAD_FLAGGER_LEVEL is not raised directly: fcn_sqlflagger first looks up its row in the
// error table, since raising takes a row.
enum : int { SQLCODE_BAD_FLAGGER_LEVEL = -735, PARSE_KIND_NATIVE = 0 };
enum : size_t { LEVEL_WORD_MAX = 255, FLAGGER_MESSAGE_MAX = 256 };

// Callers hand this text back as an ordinary answer, with no error raised. The buffer is ample: 19
// characters of wording, at most 11 for a 32-bit number and the NUL make 31 of its 48 bytes.
std::string error_position_text(const pa_ParseStatus &status) {
    char text[48];
    snprintf(text, sizeof text, "Error at character %d", int(status.offset));
    return text;
}

int result_text(dfm_CallFrame *frame, const std::string &text) {
    // The length comes from the string's size, so a NUL byte inside the text does not cut the
    // result.
    return blt_result_bytes(frame, reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()));
}

// A statement parsed in either dialect, nothing raised; none with *status
// holding the failure.
a_parsed_statement *parse_quietly(Connection *connection, const std::string &text, pa_ParseStatus *status) {
    // A non-null result belongs to the caller, who must give it to ps_parse_free.
    return ps_parse_statement_ex(connection, text.data(), text.size(), PS_MODE_STATEMENT, nullptr, PS_DIALECT_ANY,
                                 PS_PARSE_NO_RAISE, status);
}

int translate_call(dfm_CallFrame *frame, bool second) {
    std::string text, out;
    if (!blt_arg_text(frame, 0, &text)) return blt_result_null(frame);
    // False means the error is already raised, so NULL is enough here. A text that does not parse
    // comes back as true, with the position text in out.
    if (!statement_translate(blt_current_connection(frame), text, second, &out)) return blt_result_null(frame);
    return result_text(frame, out);
}

}  // namespace

std::string statement_dialect_text(Connection *connection, const std::string &text) {
    pa_ParseStatus status;
    a_parsed_statement *p = parse_quietly(connection, text, &status);
    if (p == nullptr) return error_position_text(status);
    // The dialect is copied out first because the tree is gone after ps_parse_free.
    const bool second = p->dialect == 1;
    ps_parse_free(p);
    return second ? "Kolvar-SQL" : "Tarrow-SQL";
}

bool statement_translate(Connection *connection, const std::string &text, bool second, std::string *out) {
    pa_ParseStatus status;
    a_parsed_statement *p = parse_quietly(connection, text, &status);
    if (p == nullptr) {
        *out = error_position_text(status);
        return true;
    }
    pa_ParseOptions options;
    conn_parse_options_copy(&options, connection);
    // The settings point at the local options, which must therefore stay alive until pa_unparse
    // has returned.
    pa_UnparseSettings settings{&options, uint16_t(second ? PA_DIALECT_SECOND : PA_DIALECT_SERVER), false, false};
    a_dbstr *buffer = dbstr_new_temp(15, 256);
    // The tree has no owner that frees it by itself, so this early exit has to do it as well.
    if (buffer == nullptr) {
        ps_parse_free(p);
        err_raise(ERR_NO_MEMORY);
        return false;
    }
    pa_ParseStatus printed_status;
    pa_parse_status_reset(&printed_status);
    int printed = 0;
    bool failed = false;
    {
        // The inner block ends the stream before the buffer is read below. Failed() has to be
        // asked while the stream still exists.
        DbStrOStream stream(buffer);
        printed = pa_unparse(&stream, nullptr, connection, nullptr, &settings, &printed_status, p->root,
                             PA_UNPARSE_STATEMENTS, false, false, 0, nullptr);
        failed = stream.Failed();
    }
    // The printer walks p->root, so the tree can go only now.
    ps_parse_free(p);
    bool ok = false;
    // A printer failure is reported ahead of a failed stream. If the printer set no code of its
    // own, the general unparse error stands in for it.
    if (printed != 1) {
        err_raise(printed_status.code != PA_STATUS_SUCCESS ? printed_status.code : int(PA_STATUS_UNPARSE_ERROR),
                  printed_status.text);
    } else if (failed) {
        err_raise(ERR_NO_MEMORY);
    } else {
        // The bytes are copied into out, so the buffer can be released on each path below.
        out->assign(reinterpret_cast<const char *>(buffer->data), buffer->length);
        ok = true;
    }
    dbstr_release(buffer);
    return ok;
}

int flagger_level_of(const char *word) {
    // Each level carries the bit 0x8000, so even "Off" (0x8000) differs from the 0 that stands for
    // an unknown word. "sql:1992/full" gives 0x8004.
    static const struct {
        const char *word;
        int level;
    } kLevels[] = {
        {"Off", 0x8000},           {"SQL:1992/Entry", 0x8001}, {"SQL:1992/Intermediate", 0x8002},
        {"SQL:1992/Full", 0x8004}, {"Pocketra", 0x8008},       {"SQL:1999/Core", 0x8010},
        {"SQL:1999/Package", 0x8020}, {"SQL:2003/Core", 0x8040}, {"SQL:2003/Package", 0x8080},
    };
    if (word == nullptr) return 0;
    for (const auto &l : kLevels)
        if (strcasecmp(word, l.word) == 0) return l.level;
    return 0;
}

std::string statement_flagger_text(Connection *connection, int level, const std::string &text) {
    a_flagger_settings flagger;
    flagger_settings_init(&flagger);
    flagger.level = uint16_t(level);
    pa_ParseOptions options;
    conn_parse_options_copy(&options, connection);
    a_heap_handle heap = 0;
    // The parser gets a heap of its own, destroyed once it returns. The tree in root is not used
    // after that; the answer is built from the status.
    heap_create(&heap, HEAP_KIND_PLAIN);
    pa_ParseStatus status;
    pa_parse_status_reset(&status);
    pa_Statement *root = nullptr;
    {
        UTBufIStream in(text.data(), unsigned(text.size()));
        pa_parse_statement(&in, connection, reinterpret_cast<const void *>(heap), &options, &status, &root,
                           PARSE_KIND_NATIVE, &flagger);
    }
    heap_destroy(&heap);
    // A flagger warning is answered like success.
    if (status.code == PA_STATUS_SUCCESS || status.code == PA_STATUS_FLAGGER_WARNING) return "00000";
    // The code serves as an index into err_table, so a negative or too large one is replaced by
    // the general error's row.
    const int row = status.code >= 0 && status.code < ERR_TABLE_ROWS ? status.code : int(ERR_ROW_GENERAL_ERROR);
    char state[6];
    sqlstate_unpack(err_table[row].sqlstate, state);
    char message[FLAGGER_MESSAGE_MAX] = "";
    // Without a connection the message comes from the server's own catalog.
    msg_catalog *m = connection != nullptr ? conn_message_list(connection) : msg_server_catalog();
    const char *params[] = {status.text, nullptr};
    if (m != nullptr) msg_format_argv(m, uint32_t(err_table[row].message_id), message, sizeof message, params);
    // If the catalog gave no message, the parser's own text is used, cut to fit the buffer.
    if (message[0] == '\0') snprintf(message, sizeof message, "%s", status.text);
    return std::string(state) + " " + message;
}

int fcn_sqldialect(dfm_CallFrame *frame) {
    std::string text;
    if (!blt_arg_text(frame, 0, &text)) return blt_result_null(frame);
    return result_text(frame, statement_dialect_text(blt_current_connection(frame), text));
}

int fcn_kolvarsql(dfm_CallFrame *frame) { return translate_call(frame, true); }

int fcn_tarrowsql(dfm_CallFrame *frame) { return translate_call(frame, false); }

int fcn_sqlflagger(dfm_CallFrame *frame) {
    std::string level, text;
    const bool have_level = blt_arg_text(frame, 0, &level) && !level.empty();
    const bool have_text = blt_arg_text(frame, 1, &text) && !text.empty();
    // The cut bounds the word quoted in the error. It cannot turn a wrong word into a valid one,
    // as the longest level name has 21 characters.
    if (level.size() > LEVEL_WORD_MAX) level.resize(LEVEL_WORD_MAX);
    const int setting = have_level ? flagger_level_of(level.c_str()) : 0;
    // A missing or empty level, an unknown level and a missing or empty text all end in the same
    // error, which quotes the level word.
    if (!have_level || !have_text || setting == 0) {
        const int row = err_table_find_sqlcode(SQLCODE_BAD_FLAGGER_LEVEL);
        if (row != ERR_ROW_NONE) err_raise1(row, level.c_str());
        return blt_result_null(frame);
    }
    // Fetching the arguments may have left an error pending even though both gave text; nothing is
    // parsed then.
    if (err_pending()) return blt_result_null(frame);
    return result_text(frame, statement_flagger_text(blt_current_connection(frame), setting, text));
}
