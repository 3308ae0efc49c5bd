// The value of one server property as text, for the property built-ins and
// every other caller that reports server properties. The counters 100-152
// and the settings the server object holds are read where they are kept
// (srv_get_property, engine/request/properties.h); the operating system's
// answers, the message list, the command line, the built-ins' names and the
// request-logging words are answered here.
//
// What may show another party's data or the server's own secrets answers
// only a caller with DBA authority (a connection whose user has it; an
// internal connection has every authority): the command line (its keys and
// passwords are masked in any case) and the server's file names
// (RequestLogFile, ConsoleLogFile, WebClientLogFile, TempDir).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct a_prop_value;

// Property n with argument a (the message line of 175-177, the built-in id
// of 256-258) and extra text (the naming scheme of CharSet, 197): true with
// the text in out, false (out empty) when the server has no value for n or
// the caller may not see it.
bool server_property_value(int n, int32_t a, const char *extra, a_prop_value *out);

// The request-logging flag bits (0x01 SQL, 0x02 other, 0x04 host
// variables, 0x08 plan, 0x10 procedures, 0x20 triggers, 0x40 replace, 0x80
// blocks) as the RequestLogging property shows them, into buffer.
void request_logging_words(uint32_t flags, char *buffer, size_t size);
// The request-logging level the server runs with (0 at start), as the
// request-logging setting leaves it.
void srv_set_request_logging(uint32_t flags);
uint32_t srv_request_logging();
