// Small services of the built-in library: reading a text holder, the
// arguments of the property built-ins, the CPU time of the process, the
// server's command line as the server properties show them and the
// database's identity text.
#pragma once

#include <stddef.h>
#include <stdint.h>

class Connection;
class a_string;
class dfe_Base;
class dfe_ExprBuilder;
struct a_dfe_domain;
struct a_timestamp;
struct a_value;

// A text the property built-ins, plan output and tracing hand around: one
// reference of a value string, the connection whose heap it lives in and
// the longest text it takes.
struct a_text_holder {
    a_string *string = nullptr;
    Connection *connection = nullptr;
    uint32_t max_length = 255;
};
// The held text as contiguous NUL-terminated characters; a string kept in
// fragments (a rope, a blob) is replaced in the holder by a flat copy no
// larger than one heap allocation first. None for an empty holder or when no copy can
// be made.
const char *text_holder_chars(a_text_holder *holder);
// Makes the value a varchar (data type 15) sharing the held string with one
// more reference; the holder keeps its own. An empty holder gives NULL.
void text_holder_to_value(const a_text_holder *holder, a_value &v);

// The holder's own operations (text_holder.cpp). Initialising gives the
// empty text (a string of no bytes) and the longest text: 255, or the
// requested length when it is below 256. Every setter drops the old text's
// reference first and cuts the new text to the longest text; strings are
// temporary strings (no connection heap is asked yet).
void text_holder_init(a_text_holder *holder);
void text_holder_init_bounded(a_text_holder *holder, uint32_t requested, Connection *connection);
void text_holder_release(a_text_holder *holder);
void text_holder_set_bytes(a_text_holder *holder, const void *bytes, size_t length);
void text_holder_set_cstr(a_text_holder *holder, const char *text);  // none: empty
void text_holder_set_yes_no(a_text_holder *holder, bool flag);      // "Yes" / "No"
void text_holder_set_on_off(a_text_holder *holder, bool flag);      // "On" / "Off"
void text_holder_set_int32(a_text_holder *holder, int32_t number);
void text_holder_set_uint32(a_text_holder *holder, uint32_t number);
void text_holder_set_double(a_text_holder *holder, double number);  // "%g" in 17 bytes
// None gives the empty text; otherwise the string itself with one more
// reference (a text longer than the longest text is copied cut).
void text_holder_set_string(a_text_holder *holder, a_string *string);
// The text followed by these characters (nothing for an empty text).
void text_holder_append(a_text_holder *holder, const char *text);
// The timestamp formatted with the connection's timestamp_format picture
// (none, or a connection without settings: the option's default picture)
// and its date names, at most 254 characters; the empty text when the
// picture is 256 characters or longer.
void text_holder_set_timestamp(a_text_holder *holder, const Connection *connection, const a_timestamp &time);
// The same text into buffer (NUL-terminated, cut to size - 1 bytes): its
// length.
size_t connection_timestamp_text(const Connection *connection, const a_timestamp &time, char *buffer, size_t size);
// Drops the reference *string holds and clears it.
void string_ref_release(a_string **string);

// The argument when it is present and of a numeric storage class (bit to
// double); otherwise a finished call of the built-in on it (the property
// factories pass property_number, 143, so a property is named by number or
// by name). None when the call cannot be built.
dfe_Base *builtin_arg_as_number(dfe_ExprBuilder *builder, dfe_Base *arg, int builtin_id);
// Types the argument at index as the built-in's matching overload row
// expects: 0 without a descriptor; 1 and nothing changed when the domain at
// index (below count) is numeric; else the entry becomes the result type of
// the row chosen for it (no argument when index is at or past count, which
// then becomes index + 1). Answers 1.
int builtin_arg_domain_from_row(dfe_ExprBuilder *builder, a_dfe_domain *domains, uint32_t *count, uint32_t index,
                                int builtin_id);

// The process's CPU time in seconds: kind 0 user, 1 system, 2 both.
double cpu_time_seconds(int kind);
// The same formatted with six decimals and no leading blanks ("1.500000");
// answers buffer.
char *cpu_time_text(int kind, char *buffer, size_t size);
// The server's arguments after the program name, each followed by one
// blank, cut to the buffer; keys and passwords masked (switch_text_masked).
void server_command_line_text(char *buffer, size_t size);
// The current connection's database identity text ("%d:%s:%s:%d": the
// server process, the database's name, the server's name and the
// database's number), cut to size - 1 bytes; empty without a database.
void db_identity_text_copy(char *buffer, size_t size);
