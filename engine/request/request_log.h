// Request logging: a file the server appends one line per logged request
// event to, started and stopped with the message engine (msg_engine_start /
// msg_engine_stop). The file is opened for appending, created owner-only,
// never through a symbolic link, and only when it is a regular file (a FIFO
// or a device is refused: nothing may block or fill the server). Any thread
// may write; each line is written whole, led by the date/time picture of
// message 8541.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Starts logging to the file (none or "": logging stays off, true). A file
// that cannot be opened, or is not a regular file, is reported naming the
// file and the reason; logging stays off and the answer is false. A running
// log is stopped first.
bool reqlog_start(const char *file_name);
// Stops logging and closes the file (nothing when it is off).
void reqlog_stop();
bool reqlog_active();
// The name of the file logged to into buffer (NUL-terminated, cut to size -
// 1 bytes); empty while logging is off.
void reqlog_file_name(char *buffer, size_t size);
// Appends one line (the time, a blank, the text); nothing while off. False
// when the line could not be written whole.
bool reqlog_write(const char *text);

// Records an error a presentation sends (the request's outcome, the error
// that ends a result set) while logging is on: one line "E,<connection
// number>,<database number>,<SQLCODE>,<message text>", the text formatted
// with its parameters (a NUL-separated block of `length` bytes) from the
// server's catalog. Nothing for the success row or while logging is off.
void conn_log_error(uint32_t entry, const char *params, uint32_t length);
