// Kerberos logins: a thin wrapper around the GSS-API library, which the
// server does not link but loads at run time (gssw_load) with every entry
// point it calls looked up and checked. The server acquires its acceptor
// credential once (gssw_server_credential); each Kerberos login runs the
// context-acceptance exchange (gssw_accept) with the tokens the login
// request carries, until it yields the client's principal name.
//
// Every call into the library, and the load count, is serialised by one
// process-wide mutex. Failures become numbered messages through the log
// hook given at load (14991-14994) and a none or 0 result; no failure
// leaves a context, name or buffer of the library unreleased.
//
// The service name is imported as a host-based service ("service@host",
// the form GSS-API defines for it) when a host is given, else as a user
// name.
#pragma once
#include <stddef.h>
#include <stdint.h>

// The log hook: one formatted message text and the user value.
typedef void (*gssw_log_hook)(const char *text, int32_t user_value);

struct gssw_server_cred;
struct gssw_acceptor {
    void *context = nullptr;    // the library's context
    char *principal = nullptr;  // the client's name once complete (owned)
    uint8_t *output = nullptr;  // the token to send the client (owned)
    uint32_t output_length = 0;
    int continue_needed = 0;    // 1 while the exchange needs another client token
};

// The library (path, or none for libgssapi_krb5.so.2 then
// libgssapi_krb5.so): 1 loaded (a further load only raises the count), 0
// failed (14991 could not open, 14993 entry points missing, the library
// closed again). 14992 on success.
int gssw_load(const char *path, gssw_log_hook hook, void *report_context, int32_t user_value);
// Lowers the count; at 0 the library is closed and the hook forgotten.
void gssw_unload();
// The load count (0: not loaded).
int gssw_use_count();
// The acceptor credential of the service (and host), or none (reported).
gssw_server_cred *gssw_server_credential(void *report_context, int32_t user_value, const char *service,
                                         const char *host);
void gssw_free_credential(gssw_server_cred *credential);
// The credential's display name, or none.
const char *gssw_credential_name(const gssw_server_cred *credential);
// One acceptance step with the client's token: the record (a new one when
// none is given), or none after a failure (the record freed, the failure
// reported).
gssw_acceptor *gssw_accept(gssw_server_cred *credential, gssw_acceptor *record, const uint8_t *token,
                           uint32_t length);
void gssw_free_acceptor(gssw_acceptor *record);
// Credentials and acceptor records alive (made and not freed), for the
// check that the stop leaves none behind.
int gssw_live_objects();

// The initiator's side, for a client of our own: a first token for the
// service principal "service@host" made from the caller's credentials
// cache; true with the token (free() it). The exchange's context is kept
// in *context (gssw_delete_context ends it).
bool gssw_initiate(const char *service, const char *host, void **context, uint8_t **token, uint32_t *length);
void gssw_delete_context(void **context);
