// Lookups over the generated SQL error table and status-code table.
// The tables themselves are generated (tools/gen_error_table.py); this file
// holds only the searches, which rely on the generator's checks: SQLCODEs
// strictly ascending, SQLSTATEs unique, the status list ended by its end row.
#include "utils/messages/err_table.h"

int err_table_find_sqlcode(int32_t sqlcode) {
    if (sqlcode < err_table[0].sqlcode || sqlcode > err_table[ERR_ROW_LAST].sqlcode) return ERR_ROW_NONE;
    int low = 0, high = ERR_ROW_LAST;
    while (low <= high) {
        int middle = (low + high) / 2;
        int32_t c = err_table[middle].sqlcode;
        if (c == sqlcode) return middle;
        if (c < sqlcode)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return ERR_ROW_NONE;
}

int err_table_find_sqlstate(int32_t packed_state) {
    for (int i = 0; i < ERR_TABLE_ROWS; ++i)
        if (err_table[i].sqlstate == packed_state) return i;
    return ERR_ROW_NONE;
}

bool sqlstate_pack(const char *text, int32_t *out) {
    if (!text) return false;
    uint32_t v = 0;
    for (int i = 0; i < 5; ++i) {
        char c = text[i];
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
        if (!ok) return false;
        v = (v << 6) | uint32_t(c - '0');
    }
    if (text[5] != '\0') return false;
    *out = int32_t(v);
    return true;
}

void sqlstate_unpack(int32_t packed, char out[6]) {
    uint32_t v = uint32_t(packed);
    for (int i = 4; i >= 0; --i) {
        out[i] = char('0' + (v & 63));
        v >>= 6;
    }
    out[5] = '\0';
}

static const StatusCodeRow *status_row(int32_t code) {
    for (const StatusCodeRow *r = status_code_table; r->code != STATUS_CODE_END; ++r)
        if (r->code == code) return r;
    return nullptr;
}

bool status_message_id(int32_t code, int32_t *message_id) {
    const StatusCodeRow *r = status_row(code);
    if (!r || r->message_id == STATUS_NO_MESSAGE) return false;
    *message_id = r->message_id;
    return true;
}

int status_error_index(int32_t code) {
    const StatusCodeRow *r = status_row(code);
    return r ? r->error_index : ERR_ROW_GENERAL_ERROR;
}

int status_argument_kind(int32_t code) {
    const StatusCodeRow *r = status_row(code);
    return r ? r->argument_kind : STATUS_UNKNOWN_KIND;
}
