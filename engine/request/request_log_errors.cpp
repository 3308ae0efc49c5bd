// The request log's error records (conn_log_error): kept apart from the
// file's code, whose system headers name lock modes of their own.
#include <stdio.h>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/request_log.h"
#include "engine/server/database.h"
#include "utils/messages/err_table.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"

void conn_log_error(uint32_t entry, const char *params, uint32_t length) {
    if (entry == uint32_t(ERR_SUCCESS) || !reqlog_active()) return;
    if (entry >= uint32_t(ERR_TABLE_ROWS)) entry = ERR_ROW_GENERAL_ERROR;
    const ErrTableRow &row = err_table[entry];
    char message[1024];
    size_t n = msg_format_strings(msg_server_catalog(), uint32_t(row.message_id), message, sizeof message,
                                  params, length);
    if (n == 0) n = size_t(snprintf(message, sizeof message, "unknown error '%d'", row.message_id));
    if (n >= sizeof message) n = sizeof message - 1;
    message[n] = '\0';
    // One record is one line: line ends inside the text become blanks.
    for (size_t i = 0; i < n; ++i)
        if (message[i] == '\n' || message[i] == '\r') message[i] = ' ';
    Connection *c = conn_current();
    Database *db = c ? (c->current_database ? c->current_database : c->database) : nullptr;
    char line[sizeof message + 64];
    snprintf(line, sizeof line, "E,%u,%u,%d,%s", c ? unsigned(c->number) : 0u, db ? unsigned(db->Number()) : 0u,
             int(row.sqlcode), message);
    reqlog_write(line);
}
