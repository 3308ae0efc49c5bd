// The SQL error table and the status-code table.
// Every error or warning a request can end with is one row of err_table; the
// rest of the server names an error by its row index, which is stable (0 to
// ERR_TABLE_ROWS - 1, rows in ascending SQLCODE order). The status-code table
// maps the engine's internal status codes (file-layer statuses of kind 1) to a
// message id, an argument kind and an error row. Both tables are generated at
// build time from utils/messages/sql_errors.tsv and status_codes.tsv.
// Guarantee: a failing or unknown status never maps to the success row.
#pragma once
#include <stdint.h>

struct ErrTableRow {
    int32_t sqlcode;      // 0 success, > 0 warning, < 0 error
    int32_t message_id;   // text in the message files, may hold %1..%9
    int32_t sqlstate;     // packed SQLSTATE (sqlstate_pack)
    int32_t odbc3_state;  // packed state reported to ODBC 3 clients
    int32_t tds_error;    // error number of the second dialect's protocol, 0 = none
    int32_t severity;     // severity reported to those clients (10 = not an error)
    int32_t odbc2_state;  // packed state reported to ODBC 2 clients
};

enum : int {
    ERR_TABLE_ROWS = 755,
    ERR_ROW_NONE = -1,            // "no row" result of the lookups
    ERR_ROW_FIRST_SQLCODE = 0,    // SQLCODE -1269
    ERR_ROW_FATAL = 533,          // SQLCODE -301, fatal internal error
    ERR_ROW_GENERAL_ERROR = 534,  // SQLCODE -300, run-time error / failed assertion
    ERR_ROW_INTERRUPTED = 535,    // SQLCODE -299
    ERR_ROW_SUCCESS = 715,        // SQLCODE 0; as a recorded fatal error: none
    ERR_ROW_NOT_FOUND = 716,      // SQLCODE 100
    ERR_ROW_LAST = ERR_TABLE_ROWS - 1,
};

extern const ErrTableRow err_table[ERR_TABLE_ROWS];

// Row index for an SQLCODE, or ERR_ROW_NONE (binary search).
int err_table_find_sqlcode(int32_t sqlcode);
// Row index for a packed SQLSTATE, or ERR_ROW_NONE (first equal row).
int err_table_find_sqlstate(int32_t packed_state);

// Packs a five-character state (digits and capital letters): each character
// minus '0' in 6 bits, first character highest. False, *out untouched, when
// the text is not exactly five such characters.
bool sqlstate_pack(const char *text, int32_t *out);
// The five characters and a NUL of a packed state.
void sqlstate_unpack(int32_t packed, char out[6]);

struct StatusCodeRow {
    int32_t code;
    int32_t message_id;     // STATUS_NO_MESSAGE when the code has no message
    int32_t argument_kind;  // 0 to 9
    int32_t error_index;    // row of err_table
};

enum : int32_t {
    STATUS_CODE_ROWS = 53,
    STATUS_CODE_END = -30001,  // code of the row that ends the list
    STATUS_NO_MESSAGE = 5096,  // message column of codes without a message
    STATUS_UNKNOWN_KIND = 9,
};

// STATUS_CODE_ROWS rows in search order, then the end row.
extern const StatusCodeRow status_code_table[STATUS_CODE_ROWS + 1];

// The message id of an internal status code; false when the code is unknown
// or has no message of its own.
bool status_message_id(int32_t code, int32_t *message_id);
// The error row a request failing with the code ends with. Unknown codes give
// ERR_ROW_GENERAL_ERROR, never the success row.
int status_error_index(int32_t code);
// The argument kind of the code's row; STATUS_UNKNOWN_KIND when unknown.
int status_argument_kind(int32_t code);
