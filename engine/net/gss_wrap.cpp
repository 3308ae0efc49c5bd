// Kerberos logins through the GSS-API library loaded at run time (see
// gss_wrap.h).
#include "engine/net/gss_wrap.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "engine/net/strm_hooks.h"
#include "utils/containers/os_dynlib.h"

// ---- the library's interface: the few types and calls used here ----
//
// Written from the GSS-API C binding (RFC 2744): 32-bit status words,
// buffers of a length and a pointer, object identifiers, and opaque names,
// credentials and contexts.
namespace {

// Status words are compared whole in this code: a call has succeeded only when its result equals
// GSS_COMPLETE, or GSS_CONTINUE_NEEDED where a further round is allowed.
typedef uint32_t gss_status;
// A buffer the library fills is the library's memory and goes back through release_buffer, never
// free(). A buffer passed in only points at the caller's bytes. The value carries a length and is
// not relied on to end in NUL.
struct gss_buffer {
    size_t length;
    void *value;
};
struct gss_oid_desc {
    uint32_t length;
    void *elements;
};
typedef gss_oid_desc *gss_oid;
// All three handles are plain void pointers, so the compiler does not notice a name passed where a
// credential or context belongs.
typedef void *gss_name, *gss_cred, *gss_ctx;

enum : gss_status {
    GSS_COMPLETE = 0,
    GSS_CONTINUE_NEEDED = 1,
    GSS_FAILURE = 0xD0000,
    GSS_DEFECTIVE_TOKEN = 0x90000,
    // This one is a lifetime, not a status: it is passed to acquire_cred as the time the
    // credential should last.
    GSS_INDEFINITE = 0xFFFFFFFFu,
};
enum : int { GSS_STATUS_GSS = 1, GSS_STATUS_MECH = 2, GSS_USAGE_ACCEPT = 2, GSS_USAGE_INITIATE = 1 };
enum : uint32_t { GSS_FLAG_MUTUAL = 2, GSS_FLAG_SEQUENCE = 8 };

// The signatures must match the library's binary interface exactly, since the pointers are filled
// from untyped symbols. Parameters declared as plain void pointers (channel bindings, mechanism
// sets) are ones this code passes as null.
struct Api {
    gss_status (*accept_sec_context)(gss_status *, gss_ctx *, gss_cred, gss_buffer *, void *, gss_name *,
                                     gss_oid *, gss_buffer *, uint32_t *, uint32_t *, gss_cred *);
    gss_status (*acquire_cred)(gss_status *, gss_name, uint32_t, void *, int, gss_cred *, void **, uint32_t *);
    gss_status (*delete_sec_context)(gss_status *, gss_ctx *, gss_buffer *);
    gss_status (*display_name)(gss_status *, gss_name, gss_buffer *, gss_oid *);
    gss_status (*display_status)(gss_status *, gss_status, int, gss_oid, uint32_t *, gss_buffer *);
    gss_status (*init_sec_context)(gss_status *, gss_cred, gss_ctx *, gss_name, gss_oid, uint32_t, uint32_t,
                                   void *, gss_buffer *, gss_oid *, gss_buffer *, uint32_t *, uint32_t *);
    gss_status (*import_name)(gss_status *, gss_buffer *, gss_oid, gss_name *);
    gss_status (*release_buffer)(gss_status *, gss_buffer *);
    gss_status (*release_cred)(gss_status *, gss_cred *);
    gss_status (*release_name)(gss_status *, gss_name *);
};
struct EntryPoint {
    const char *name;
    size_t offset;
};
// Ties a symbol name to its slot by the member's name: GSS_ENTRY(import_name) gives
// "gss_import_name" and the offset of import_name. The table's order therefore need not follow the
// struct's, but a member added to Api needs an entry here or it stays null without failing the
// load.
#define GSS_ENTRY(field) {"gss_" #field, offsetof(Api, field)}
const EntryPoint kEntryPoints[] = {
    GSS_ENTRY(accept_sec_context), GSS_ENTRY(acquire_cred), GSS_ENTRY(delete_sec_context),
    GSS_ENTRY(display_name),       GSS_ENTRY(display_status), GSS_ENTRY(init_sec_context),
    GSS_ENTRY(import_name),        GSS_ENTRY(release_buffer), GSS_ENTRY(release_cred),
    GSS_ENTRY(release_name),
};
#undef GSS_ENTRY

// The id decides which arguments log_message must be given: MSG_NOT_LOADED and MSG_ENTRY_MISSING
// take the library name, MSG_LOADED two strings, MSG_STATUS the routine and its text.
enum : uint32_t { MSG_NOT_LOADED = 14991, MSG_LOADED = 14992, MSG_ENTRY_MISSING = 14993, MSG_STATUS = 14994 };
constexpr size_t kReportMax = 256;
const char *const kDefaultPaths[] = {"libgssapi_krb5.so.2", "libgssapi_krb5.so"};

// Everything below is guarded by g_mutex.
std::recursive_mutex g_mutex;
// Filled only while g_count is above 0 and zeroed by the last unload, so each use must first check
// g_count under the mutex.
Api g_api;
void *g_library = nullptr;
int g_count = 0;
gssw_log_hook g_hook = nullptr;
gss_oid g_user_type = nullptr, g_service_type = nullptr;
// Counts credential and acceptor records together. It is atomic because records are counted in and
// out without the mutex held.
std::atomic<int> g_live{0};

// The hook is a parameter because gssw_load reports failures before g_hook is set. Hooks run with
// g_mutex held; as the mutex is recursive, a hook may call back into these functions on the same
// thread.
void log_message(gssw_log_hook hook, int32_t user, uint32_t id, ...) {
    if (!hook) return;
    char text[kReportMax];
    va_list args;
    va_start(args, id);
    strm_vformat_message(text, sizeof text, id, args);
    va_end(args);
    hook(text, user);
}

// The pointer stored at the first of the data symbols found.
gss_oid resolve_type(void *library, const char *const *names) {
    // The symbol is a variable holding the identifier's address, hence the one dereference. The
    // first name found decides: if its variable holds null, later names are not tried and the load
    // fails.
    for (const char *const *n = names; *n; ++n)
        if (void *cell = os_dlsym(library, *n)) return *static_cast<gss_oid *>(cell);
    return nullptr;
}

// The major then the minor status, each as the texts the library gives.
void report(const char *routine, gss_status major, gss_status minor, int32_t user) {
    const struct {
        gss_status code;
        int type;
    } parts[] = {{major, GSS_STATUS_GSS}, {minor, GSS_STATUS_MECH}};
    for (const auto &part : parts) {
        // The library keeps its place in this value: it starts at 0 for each code and is 0 again
        // once the last text has been given. One code may thus log several lines.
        uint32_t context = 0;
        // The bound ends the loop even if the library never sets the context back to 0.
        for (int guard = 0; guard < 32; ++guard) {
            gss_status m = 0;
            gss_buffer text{0, nullptr};
            gss_status s = g_api.display_status(&m, part.code, part.type, nullptr, &context, &text);
            bool any = s == GSS_COMPLETE && text.length > 0 && text.value;
            if (any) {
                std::string t(static_cast<const char *>(text.value), text.length);
                log_message(g_hook, user, MSG_STATUS, routine, t.c_str());
            }
            if (text.value) g_api.release_buffer(&m, &text);
            if (!any || context == 0) break;
        }
    }
}

// The service name, with the host as a host-based service name.
gss_status import(const char *service, const char *host, gss_name *out, gss_status *minor) {
    std::string text = service ? service : "";
    gss_oid type = g_user_type;
    if (host && *host) {
        text += "@";
        text += host;
        type = g_service_type;
    }
    gss_buffer b{text.size() + 1, &text[0]};
    return g_api.import_name(minor, &b, type, out);
}

}  // namespace

struct gssw_server_cred {
    gss_cred credential = nullptr;
    void *report_context = nullptr;
    int32_t user_value = 0;
    std::string display;
};

int gssw_load(const char *path, gssw_log_hook hook, void *, int32_t user_value) {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    // Later loads only add a use: their path and hook are ignored, and the first caller's library
    // and hook stay in force. Each successful load needs its own gssw_unload.
    if (g_count > 0) {
        ++g_count;
        return 1;
    }
    const char *used = path;
    void *library = nullptr;
    if (path && *path) {
        library = os_dlopen(path);
    } else {
        for (const char *p : kDefaultPaths)
            if ((library = os_dlopen(p)) != nullptr) {
                used = p;
                break;
            }
        // With no path given and nothing opened, the message names the first default.
        if (!library) used = kDefaultPaths[0];
    }
    if (!library) {
        log_message(hook, user_value, MSG_NOT_LOADED, used);
        return 0;
    }
    // Entry points are collected in a local table, so a failed load leaves the globals as they
    // were.
    Api api{};
    bool all = true;
    for (const EntryPoint &e : kEntryPoints) {
        void *f = os_dlsym(library, e.name);
        if (!f) all = false;
        // Copies the bytes of the pointer into its slot, which avoids a cast from a data pointer
        // to each function type.
        memcpy(reinterpret_cast<char *>(&api) + e.offset, &f, sizeof f);
    }
    static const char *const user_names[] = {"GSS_C_NT_USER_NAME", "gss_nt_user_name", "gss_nt_krb5_name", nullptr};
    static const char *const service_names[] = {"GSS_C_NT_HOSTBASED_SERVICE", "gss_nt_service_name_v2",
                                                "gss_nt_service_name", nullptr};
    gss_oid user_type = resolve_type(library, user_names), service_type = resolve_type(library, service_names);
    if (!all || !user_type || !service_type) {
        log_message(hook, user_value, MSG_ENTRY_MISSING, used);
        os_dlclose(library);
        return 0;
    }
    g_api = api;
    g_library = library;
    g_user_type = user_type;
    g_service_type = service_type;
    g_hook = hook;
    g_count = 1;
    log_message(hook, user_value, MSG_LOADED, "GSS-API", used);
    return 1;
}

void gssw_unload() {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    if (g_count == 0) return;
    // Only the call that brings the count to 0 goes on to close the library; calls beyond that are
    // ignored above.
    if (--g_count > 0) return;
    os_dlclose(g_library);
    g_library = nullptr;
    g_api = Api{};
    g_hook = nullptr;
    // These identifiers point into the library's own data, so they must not outlive it.
    g_user_type = g_service_type = nullptr;
}

int gssw_use_count() {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    return g_count;
}

int gssw_live_objects() { return g_live.load(); }

// Imports the name, acquires an accepting credential for it, then has the library print the name
// for the record. Failure at any step is reported and gives null. The caller frees the result with
// gssw_free_credential.
gssw_server_cred *gssw_server_credential(void *report_context, int32_t user_value, const char *service,
                                         const char *host) {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    if (g_count == 0) return nullptr;
    gss_status minor = 0;
    gss_name name = nullptr;
    gss_status major = import(service, host, &name, &minor);
    if (major != GSS_COMPLETE) {
        report("gss_import_name", major, minor, user_value);
        return nullptr;
    }
    gss_cred credential = nullptr;
    major = g_api.acquire_cred(&minor, name, GSS_INDEFINITE, nullptr, GSS_USAGE_ACCEPT, &credential, nullptr, nullptr);
    gssw_server_cred *record = nullptr;
    if (major != GSS_COMPLETE) {
        report("gss_acquire_cred", major, minor, user_value);
    } else {
        gss_buffer shown{0, nullptr};
        major = g_api.display_name(&minor, name, &shown, nullptr);
        // An empty printed name counts as failure too; the credential already acquired must then
        // be released here, as no record will own it.
        if (major != GSS_COMPLETE || shown.length == 0) {
            report("gss_display_name", major, minor, user_value);
            g_api.release_cred(&minor, &credential);
        } else {
            record = new gssw_server_cred;
            record->credential = credential;
            record->report_context = report_context;
            record->user_value = user_value;
            record->display.assign(static_cast<const char *>(shown.value), shown.length);
            ++g_live;
        }
        if (shown.value) g_api.release_buffer(&minor, &shown);
    }
    // The record keeps only the credential and the printed text, so the imported name is released
    // on success and failure alike.
    g_api.release_name(&minor, &name);
    return record;
}

void gssw_free_credential(gssw_server_cred *record) {
    if (!record) return;
    {
        std::lock_guard<std::recursive_mutex> g(g_mutex);
        gss_status minor = 0;
        // After the last unload there is no release_cred to call; the record itself is still
        // deleted.
        if (g_count > 0 && record->credential) g_api.release_cred(&minor, &record->credential);
    }
    delete record;
    --g_live;
}

// The text belongs to the record and lasts until that is freed. Null is also answered once the
// library is unloaded.
const char *gssw_credential_name(const gssw_server_cred *record) {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    if (g_count == 0 || !record) return nullptr;
    return record->display.c_str();
}

// Runs one round of the server's side. A null record starts an exchange; the returned one is
// passed back with the client's next token while continue_needed is set. Its output, if present,
// is the token for the client. A failure past the credential check frees the record, even one the
// caller passed in, so the old pointer must not be used again.
gssw_acceptor *gssw_accept(gssw_server_cred *credential, gssw_acceptor *record, const uint8_t *token,
                           uint32_t length) {
    if (!credential) return nullptr;
    if (record) {
        // The previous round's token is dropped first, so a round that produces none leaves no old
        // one to be sent twice.
        free(record->output);
        record->output = nullptr;
        record->output_length = 0;
    } else {
        record = new gssw_acceptor;
        ++g_live;
    }
    bool failed = false;
    gss_status minor = 0;
    gss_name client = nullptr;
    gss_buffer output{0, nullptr}, shown{0, nullptr};
    {
        std::lock_guard<std::recursive_mutex> g(g_mutex);
        if (g_count == 0) {
            failed = true;
        } else if (length == 0 || !token) {
            // A client's token is never empty: the exchange would only
            // begin again from the server's side.
            report("gss_accept_sec_context", GSS_DEFECTIVE_TOKEN, 0, credential->user_value);
            failed = true;
        } else {
            gss_buffer input{length, const_cast<uint8_t *>(token)};
            gss_ctx context = record->context;
            gss_status major = g_api.accept_sec_context(&minor, &context, credential->credential, &input, nullptr,
                                                        &client, nullptr, &output, nullptr, nullptr, nullptr);
            // Stored before the result is looked at, so that on failure gssw_free_acceptor still
            // finds the context and deletes it.
            record->context = context;
            if (major == GSS_COMPLETE || major == GSS_CONTINUE_NEEDED) {
                if (output.length && output.value) {
                    // Copied to malloc memory because the library's buffer is released below,
                    // while the record's is later released with free().
                    record->output = static_cast<uint8_t *>(malloc(output.length));
                    if (record->output) {
                        memcpy(record->output, output.value, output.length);
                        record->output_length = uint32_t(output.length);
                    } else {
                        failed = true;
                    }
                }
                record->continue_needed = major == GSS_CONTINUE_NEEDED;
                // The client's name is read only once the exchange is complete, so principal is
                // set in the final round alone.
                if (!failed && major == GSS_COMPLETE) {
                    gss_status m2 = 0;
                    gss_status d = g_api.display_name(&m2, client, &shown, nullptr);
                    if (d != GSS_COMPLETE || shown.length == 0) {
                        report("gss_display_name", d, m2, credential->user_value);
                        failed = true;
                    } else {
                        free(record->principal);
                        // One byte more for the closing NUL: a name of 5 bytes takes 6.
                        record->principal = static_cast<char *>(malloc(shown.length + 1));
                        if (record->principal) {
                            memcpy(record->principal, shown.value, shown.length);
                            record->principal[shown.length] = 0;
                        } else {
                            failed = true;
                        }
                    }
                }
            } else {
                report("gss_accept_sec_context", major, minor, credential->user_value);
                failed = true;
            }
            gss_status m3 = 0;
            if (output.value) g_api.release_buffer(&m3, &output);
            if (client) g_api.release_name(&m3, &client);
            if (shown.value) g_api.release_buffer(&m3, &shown);
        }
    }
    // Freeing waits until the library's buffers and the client name have been released.
    if (failed) {
        gssw_free_acceptor(record);
        return nullptr;
    }
    return record;
}

void gssw_free_acceptor(gssw_acceptor *record) {
    if (!record) return;
    {
        std::lock_guard<std::recursive_mutex> g(g_mutex);
        gss_status minor = 0;
        // The context can be deleted only while the library is loaded; the record's own memory is
        // freed either way.
        if (record->context && g_count > 0) g_api.delete_sec_context(&minor, &record->context, nullptr);
    }
    free(record->principal);
    free(record->output);
    delete record;
    --g_live;
}

// Produces a client's opening token for the service. The caller owns the token and releases it
// with free(), and the context with gssw_delete_context. On false, token and length stay null and
// 0.
bool gssw_initiate(const char *service, const char *host, void **context, uint8_t **token, uint32_t *length) {
    *token = nullptr;
    *length = 0;
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    if (g_count == 0) return false;
    gss_status minor = 0;
    gss_name target = nullptr;
    if (import(service, host, &target, &minor) != GSS_COMPLETE) return false;
    gss_ctx c = static_cast<gss_ctx>(*context);
    gss_buffer output{0, nullptr};
    // The null credential and mechanism ask for the library's defaults. No input token is passed,
    // so a server's reply cannot be fed in here.
    gss_status major = g_api.init_sec_context(&minor, nullptr, &c, target, nullptr, GSS_FLAG_MUTUAL | GSS_FLAG_SEQUENCE,
                                              0, nullptr, nullptr, nullptr, &output, nullptr, nullptr);
    *context = c;
    // A result without a token counts as failure, even with a good status, since there would be
    // nothing to send.
    bool ok = (major == GSS_COMPLETE || major == GSS_CONTINUE_NEEDED) && output.length;
    if (ok) {
        *token = static_cast<uint8_t *>(malloc(output.length));
        if (*token) {
            memcpy(*token, output.value, output.length);
            *length = uint32_t(output.length);
        } else {
            ok = false;
        }
    } else {
        report("gss_init_sec_context", major, minor, 0);
    }
    if (output.value) g_api.release_buffer(&minor, &output);
    g_api.release_name(&minor, &target);
    return ok;
}

// The caller's pointer is cleared even when the library is already unloaded, so a second call does
// nothing.
void gssw_delete_context(void **context) {
    if (!context || !*context) return;
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    gss_status minor = 0;
    gss_ctx c = static_cast<gss_ctx>(*context);
    if (g_count > 0) g_api.delete_sec_context(&minor, &c, nullptr);
    *context = nullptr;
}
