// errormsg: the text of an error-table row. Without an argument the row the
// connection last ended a request with; with a five-character SQLSTATE the
// first row of that state; with an integer the row of that SQLCODE. The
// texts come from the connection's message list (the server's when it has
// none), formatted with the row's parameters; the success row gives an
// empty text; a state or code no row has gives NULL.
#include <stdint.h>
#include <string.h>

#include <string>

#include "engine/builtins/builtin_value_io.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/conn_services.h"
#include "engine/request/connection.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "utils/messages/err_table.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"

namespace {

msg_catalog *messages_of(dfm_CallFrame *f) {
    const Connection *c = blt_current_connection(f);
    msg_catalog *m = c != nullptr ? conn_message_list(c) : nullptr;
    return m != nullptr ? m : msg_server_catalog();
}

}  // namespace

// The text of row `entry` with its parameters (count texts, each
// NUL-terminated, one after the other in params) as the frame's result: an
// empty text for the success row.
int fcn_error_text(dfm_CallFrame *f, int entry, const char *params, int count) {
    if (entry < 0 || entry >= ERR_TABLE_ROWS) return blt_result_null(f);
    char text[256] = "";
    size_t n = 0;
    if (err_table[entry].sqlcode != 0) {
        size_t block = 0;
        for (int i = 0; i < count && params != nullptr; ++i) block += strlen(params + block) + 1;
        msg_catalog *m = messages_of(f);
        if (m != nullptr) n = msg_format_strings(m, uint32_t(err_table[entry].message_id), text, sizeof text,
                                                 params, block);
        if (n >= sizeof text) n = sizeof text - 1;
        n = strnlen(text, n);
    }
    return blt_result_bytes(f, reinterpret_cast<const uint8_t *>(text), uint32_t(n));
}

int fcn_errormsg(dfm_CallFrame *f) {
    if (f->ArgCount() == 0) {
        // The row the connection kept (its parameters are not kept with it).
        const Connection *c = blt_current_connection(f);
        const int row = c != nullptr ? c->error_entry : ERR_ROW_SUCCESS;
        return fcn_error_text(f, row >= 0 && row < ERR_TABLE_ROWS ? row : ERR_ROW_SUCCESS, nullptr, 0);
    }
    std::string state;
    if (!blt_arg_text(f, 0, &state) || state.size() != 5) return blt_result_null(f);
    int32_t packed = 0;
    if (!sqlstate_pack(state.c_str(), &packed)) return blt_result_null(f);
    const int row = err_table_find_sqlstate(packed);
    if (row == ERR_ROW_NONE) return blt_result_null(f);
    return fcn_error_text(f, row, nullptr, 0);
}

int fcn_errormsg_code(dfm_CallFrame *f) {
    const int64_t code = val_get_int64(*f->GetArg(0));
    if (code < INT32_MIN || code > INT32_MAX) return blt_result_null(f);
    const int row = err_table_find_sqlcode(int32_t(code));
    if (row == ERR_ROW_NONE) return blt_result_null(f);
    return fcn_error_text(f, row, nullptr, 0);
}
