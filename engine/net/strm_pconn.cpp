// The link connection base: address blobs, names, the TLS object and the
// start of TLS on a connection.
#include "engine/net/strm_pconn.h"

#include <string.h>

#include "engine/crypto/option_list.h"
#include "engine/crypto/provider_set.h"
#include "engine/crypto/tls_session.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_registry.h"
#include "engine/net/strm_sconn.h"
#include "utils/containers/mem_alloc.h"
#include "utils/messages/msg_output.h"

// Holds what a link connection needs whatever its transport: address blobs, a name and the TLS
// object. The blob functions share one layout, in which the length byte decides how much is
// copied. start_tls builds the TLS object from the link's encryption settings and needs an owner
// whose registry has an environment, so set_owner must come first. The other TLS calls read the
// object it stores and have a neutral answer when there is none.
enum : uint32_t { MSG_TLS_NO_MEMORY = 6408, MSG_BAD_PARAMETER_TEXT = 7946 };

// The cut at 254 keeps the length with its NUL, at most 255, inside one byte. For "abc" n is 3: 7
// bytes are allocated, byte 1 becomes 4, and strm_address_blob_size gives 4 + 3 = 7.
uint8_t *strm_address_blob_new(int link_type, const char *text) {
    size_t n = text ? strlen(text) : 0;
    if (n > 254) n = 254;
    uint8_t *blob = static_cast<uint8_t *>(mem_alloc(uint32_t(n + 4)));
    memset(blob, 0, n + 4);
    blob[0] = uint8_t(link_type);
    if (n > 0) {
        blob[1] = uint8_t(n + 1);
        memcpy(blob + 2, text, n);
    }
    return blob;
}

uint32_t strm_address_blob_size(const uint8_t *blob) { return uint32_t(blob[1]) + 3; }

// The caller owns the result, also for a null blob, which yields an empty blob of type
// STRM_LINK_NONE.
uint8_t *strm_address_blob_copy(const uint8_t *blob) {
    if (!blob) return strm_address_blob_new(STRM_LINK_NONE, nullptr);
    uint32_t n = strm_address_blob_size(blob);
    uint8_t *copy = static_cast<uint8_t *>(mem_alloc(n));
    memcpy(copy, blob, n);
    return copy;
}

const char *strm_address_blob_text(const uint8_t *blob) {
    return blob && blob[1] != 0 ? reinterpret_cast<const char *>(blob + 2) : "";
}

c_strm_sconn_registry *c_strm_port_registry(const c_strm_port *port) {
    return port && port->env ? port->env->registry : nullptr;
}

c_strm_pconn::c_strm_pconn(uint32_t number) : connection_number(number) {}

// The derived link is already destroyed here, so a virtual call such as send_raw made while the
// TLS object goes would reach the base version and send nothing.
c_strm_pconn::~c_strm_pconn() {
    delete tls;
    tls = nullptr;
    mem_free(address_blob);
    address_blob = nullptr;
    set_name(nullptr);
}

int c_strm_pconn::set_owner(c_strm_sconn *connection) {
    owner = connection;
    return owner ? 1 : 0;
}

uint8_t *c_strm_pconn::local_address_blob() { return strm_address_blob_new(STRM_LINK_NONE, nullptr); }

// The old name is freed before the new one is copied, so text must not point into the current
// name. Null just drops the name.
void c_strm_pconn::set_name(const char *text) {
    mem_free(name);
    name = text ? mem_strdup(text) : nullptr;
}

uint32_t c_strm_pconn::tls_pending() const { return tls ? tls->buffered() : 0; }

void c_strm_pconn::tls_close_notify() {
    if (tls_on && tls) tls->mark_closed();
}

const char *c_strm_pconn::tls_peer_text() const { return tls ? tls->error_text() : ""; }

bool c_strm_pconn::tls_handshake_running() const { return tls_on && tls && !tls->exchanged(); }

uint8_t *c_strm_pconn::copy_address_blob() const {
    return address_blob ? strm_address_blob_copy(address_blob) : strm_address_blob_new(STRM_LINK_NONE, nullptr);
}

namespace {

// The message of a TLS set-up failure, to the owner's debug output.
void tls_failure(c_strm_sconn *owner, const char *text) {
    if (owner && text && *text) strm_debug_text(owner->debug_target, text);
}

}  // namespace

int c_strm_pconn::start_tls() {
    if (!owner || !owner->registry || !owner->registry->env) return 0;
    c_strm_env *env = owner->registry->env;
    int kind = encryption.level;
    // An outbound connection to a mirroring partner is the TLS client.
    bool client = (owner->flags_a & c_strm_sconn::A_OUTBOUND) && (owner->flags_a & c_strm_sconn::A_MIRROR);
    int role = client ? TLS_ROLE_CLIENT : TLS_ROLE_SERVER;
    // The session comes with a reference that the return paths below give back. Only a client
    // creates a missing session; a server without one gets 0.
    TlsSession *session = env->get_tls_session(kind, role);
    if (!session && client) {
        // Another connection may have made the session since the first look-up, so it is looked up
        // again under the lock before one is created.
        c_strm_lock_guard g(env->tls_lock);
        session = env->get_tls_session(kind, role);
        if (!session) {
            char message[256] = "";
            if (strm_tls_session_create(env, kind, role, nullptr, message, sizeof message))
                session = env->get_tls_session(kind, role);
            else
                tls_failure(owner, message);
        }
    }
    if (!session) return 0;
    TlsContext *context = tls_context_init(owner, strm_tls_messages(), 0);
    if (!context) {
        session->release();
        return 0;
    }
    OptionListImpl *options = nullptr;
    CryptoOption *chain = nullptr;
    if (client && encryption.param_text && *encryption.param_text) {
        options = new OptionListImpl;
        if (options->parse(encryption.param_text) != OPT_OK) {
            char text[256];
            msg_format_server(text, sizeof text, MSG_BAD_PARAMETER_TEXT, "Invalid connection parameter text at '%1!s!'",
                              options->error_position() ? options->error_position() : encryption.param_text);
            tls_failure(owner, text);
            options->destroy();
            tls_context_destroy(context);
            session->release();
            return 0;
        }
        crypto_option_chain_build(options, crypto_host_callbacks(), nullptr, &chain);
    }
    // The connection takes the context record and a session reference of
    // its own.
    TlsConnection *made = new TlsConnection(this, session->providers(), session, context, chain);
    if (chain) crypto_option_chain_free(&chain, crypto_host_callbacks(), nullptr);
    if (options) options->destroy();
    session->release();
    if (!made->constructed() || tls_context_has_error(made->context())) {
        // A failed construction with no error in the context has no text of its own and is
        // reported as lack of memory.
        if (!made->constructed() && !tls_context_has_error(made->context())) {
            char text[256];
            msg_format_server(text, sizeof text, MSG_TLS_NO_MEMORY, "Out of memory while reading the option list");
            tls_failure(owner, text);
        } else {
            tls_failure(owner, made->error_text());
        }
        delete made;
        return 0;
    }
    // The old object goes only once the new one has proved good, so a failed start leaves tls as
    // it was.
    delete tls;
    tls = made;
    return 1;
}
