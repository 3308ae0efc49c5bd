// Internal consistency checks (numbered assertions) and the process-wide
// record of the first fatal error.
//
// A failed check has a six-digit internal error number. A plain check prints
// its text and the request goes on; a fatal check records the first fatal
// error of the process (error-table index 533) and stops the process. The
// text is message 5100 with the number, the version suffix " (10.0.1.3715)"
// and, when given, a newline and the detail; it is cut to 199 bytes.
// Any thread may call these; only the first fatal error is recorded.
#pragma once

#include <stdint.h>

struct msg_catalog;

enum : uint32_t {
    ERR_INDEX_SUCCESS = 715,
    ERR_INDEX_FATAL_ASSERTION = 533,
    ERR_MSG_INTERNAL_ERROR = 5100,
};

// Reports internal error `number`; detail_format (or null) follows printf
// rules. With `fatal` set this does not return.
void err_assertion(int fatal, uint32_t number, const char *detail_format, ...)
    __attribute__((format(printf, 3, 4)));

// Builds the assertion text into buffer (at most size - 1 bytes and a NUL);
// answers its length.
uint32_t err_assertion_text(char *buffer, uint32_t size, uint32_t number, const char *detail);

// The catalog that assertion texts are taken from (the server's catalog once
// the message files are open); none uses the built-in English text.
void err_assertion_set_catalog(msg_catalog *catalog);

// The error-table index of the first fatal error; 715 while none occurred.
uint32_t err_fatal_index();
