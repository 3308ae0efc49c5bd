// What the parser, the unparser and the semantic passes ask of the
// connection of the current request, besides its options and variables
// (connection.h): memory left, bound parameter texts, global variables, the
// database-open state, the forward-to state of remote statements, connection
// string quoting, password hashes for GRANT, the message list, and the
// parse-support service (ParseSupport) over the tree copy and the unparser.
// The Connection members of the same family (ExpressionToText, FreeMemory,
// GetAuthorityUser, GetErrorParameters, HasAuthority) are declared with the
// connection and built in conn_services.cpp.
//
// One connection's state is changed only by its own request: nothing here
// locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "engine/request/conn_variables.h"

class Connection;
class UTBufferedOStream;
class pa_HostPrinter;
struct msg_catalog;
struct pa_Node;
struct pa_ParseOptions;
struct pa_ParseStatus;
struct pa_UnparseSettings;
struct SemSubstitution;

// The bad-value error (SQLCODE -156): a value a statement needs as text is
// not one.
enum : int { CONN_ERR_BAD_VALUE = 634 };

// How Connection::ExpressionToText finds the value of an expression other
// than a string literal: the expression builder evaluates it as it would
// while building a statement (constants, casts and the operations the
// builder can fold), installed at engine start (dfe_install_text_evaluator).
// 1 with the value's bytes in *text when it is a character string (or the
// decimal text of a number), 0 when the value is not one (NULL, another
// type) or is not known until the
// statement runs, -1 with the builder's error raised. None installed: only
// string literals have a text.
typedef int (*a_string_expression_evaluator)(Connection *connection, const pa_Node *expression, std::string *text);
void conn_set_string_expression_evaluator(a_string_expression_evaluator evaluator);

// Bytes the connection may allocate for a request: the server's per-request
// heap limit (SIZE_MAX without one).
size_t conn_memory_allowance(const Connection *connection);

// The text of bound parameter number n (from 0) of the connection's current
// request: false when there is none, it has no value or it is NULL.
bool conn_bound_parameter_text(const Connection *connection, uint32_t number, std::string *out);

// A global variable ("@@name") described through the connection's
// database: 1 with its type, 0 when there is none or no describer is
// installed (the built-in functions' table, blt_install_global_variables at
// engine start).
typedef int (*a_global_variable_describer)(const char *name, a_variable_domain *out);
void conn_set_global_variable_describer(a_global_variable_describer describer);
int conn_global_variable(const char *name, a_variable_domain *out);

// 1 while the connection's database is open and running, else 0: the
// unparser makes no catalog lookups then.
int32_t conn_database_open(const Connection *connection);

// The forward-to state of a statement sent on to a remote server: the text
// (a copy replacing the old one; none clears it), the forwarding flag, and
// the server name (a copy replacing the old one, left alone while a text is
// held). conn_end_forward clears all three.
void conn_set_forward_text(Connection *connection, const char *text);
void conn_set_forwarding(Connection *connection, bool on);
void conn_set_forward_server(Connection *connection, const char *name);
void conn_end_forward(Connection *connection);

// True when a connection-string value must be quoted: it starts with a
// quote or white space, ends with white space, or contains ';'.
bool connstr_value_needs_quotes(const char *text, size_t length);

// The stored hash of the password for the user with a fresh random salt
// (the kernel's random source), written as text: the stored form in base64
// without padding, NUL-terminated. Its length, or 0 (nothing written) when
// out (size bytes) is too small or no hash can be made.
int conn_password_hash(const char *user, const char *password, char *out, size_t size);
// The stored form of such a text into out (at most size bytes): its length,
// or 0 when the text is not one.
uint32_t conn_password_hash_bytes(const char *text, uint8_t *out, uint32_t size);

// The message texts of the connection's language (the server's until
// connections choose languages).
msg_catalog *conn_message_list(const Connection *connection);

// The parse-support service.
class IParseSupport {
public:
    virtual ~IParseSupport() = default;
    // Copies a statement part into heap (CopyStatementPart's arguments).
    virtual int Copy(const void *heap, Connection *connection, const pa_ParseOptions *options, const void *source,
                     void **out, int what, bool for_rewrite, bool keep_bindings, SemSubstitution *substitutions,
                     int32_t owner_source) = 0;
    // Prints a tree (pa_unparse's first ten arguments).
    virtual int Unparse(UTBufferedOStream *out, const void *heap, Connection *connection, pa_HostPrinter *host_printer,
                        const pa_UnparseSettings *settings, pa_ParseStatus *status, const void *root, uint32_t kind,
                        bool host_printer_mode, bool one_line) = 0;
};

class ParseSupport final : public IParseSupport {
public:
    int Copy(const void *heap, Connection *connection, const pa_ParseOptions *options, const void *source, void **out,
             int what, bool for_rewrite, bool keep_bindings, SemSubstitution *substitutions, int32_t owner_source) override;
    // No option ids: the option prologue is the caller's.
    int Unparse(UTBufferedOStream *out, const void *heap, Connection *connection, pa_HostPrinter *host_printer,
                const pa_UnparseSettings *settings, pa_ParseStatus *status, const void *root, uint32_t kind,
                bool host_printer_mode, bool one_line) override;
};

// Installs the front end's services into the parser (the password hasher of
// GRANT ... IDENTIFIED BY); run once at engine start.
void ps_front_end_install();
