// The process-wide communication environment pointer, and the stream
// environment: its buffer pool, registry, TLS sessions and memory release.
// The network layer installs its environment at start-up and removes it
// before destroying it.
#include "engine/net/strm_env.h"

#include <sched.h>
#include <string.h>

#include <atomic>

#include "engine/crypto/crypto_messages.h"
#include "engine/crypto/option_list.h"
#include "engine/crypto/provider_set.h"
#include "engine/crypto/tls_session.h"
#include "engine/net/strm_buffer.h"
#include "engine/net/strm_pconn.h"
#include "engine/net/strm_registry.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/task.h"

namespace {
std::atomic<StrmEnv *> g_env{nullptr};

enum : uint32_t { MSG_TLS_SESSION = 5076, MSG_BAD_PARAMETER_TEXT = 7946, MSG_TLS_UNUSED_OPTION = 17446 };

class ServerCatalogMessages : public CryptoMessageSource {
public:
    const char *message_text(int id) const override {
        return CatalogMessageSource(msg_server_catalog()).message_text(id);
    }
};

// The TLS layer's callbacks: raw sends go to the link connection's send_raw,
// locks are the stream layer's re-entrant locks.
int tls_send(void *raw, const void *data, uint32_t length) {
    return static_cast<c_strm_pconn *>(raw)->send_raw(data, length);
}
void tls_print(const char *text) { msg_print(text); }
void *tls_create_lock() { return new c_strm_lock; }
void tls_destroy_lock(void *lock) { delete static_cast<c_strm_lock *>(lock); }
void tls_lock(void *lock) { static_cast<c_strm_lock *>(lock)->lock(); }
void tls_unlock(void *lock) { static_cast<c_strm_lock *>(lock)->unlock(); }
void tls_wait(void *) {
    if (Task *t = tsk_current())
        t->Yield();
    else
        sched_yield();
}
const TlsHostOps kTlsOps = {tls_send, tls_print, tls_create_lock, tls_destroy_lock, tls_lock, tls_unlock, tls_wait};

bool tls_slot(int kind, int role, int *k, int *r) {
    if (kind < 2 || kind > 4 || (role != TLS_ROLE_SERVER && role != TLS_ROLE_CLIENT)) return false;
    *k = kind - 2;
    *r = role - 1;
    return true;
}

void copy_message(char *message, size_t size, const char *text) {
    if (!message || size == 0) return;
    strncpy(message, text ? text : "", size - 1);
    message[size - 1] = '\0';
}

}  // namespace

void strm_env_set(StrmEnv *env) { g_env.store(env); }

int strm_env_release_memory() {
    StrmEnv *env = g_env.load();
    return env && env->ReleaseSpareBuffers() ? 1 : 0;
}

const CryptoMessageSource *strm_tls_messages() {
    static ServerCatalogMessages source;
    return &source;
}

c_strm_env::c_strm_env(c_strm_env_notifier *notifier_, uint16_t default_packet_size)
    : buffers(new c_strm_buff_frlist_ord_list(default_packet_size)),
      notifier(notifier_),
      providers(&crypto_providers()) {
    registry = new c_strm_sconn_registry(buffers->default_list, nullptr, nullptr, notifier, this);
}

c_strm_env::~c_strm_env() {
    delete registry;
    registry = nullptr;
    for (auto &kind : tls_sessions)
        for (TlsSession *&s : kind) {
            if (s) s->release();
            s = nullptr;
        }
    delete buffers;
    buffers = nullptr;
}

bool c_strm_env::release_memory() {
    bool any = false;
    {
        c_strm_lock_guard g(registry->lock);
        if (registry->delete_dead(false)) any = true;
        for (c_strm_sconn *c = registry->active.first(); c; c = registry->active.after(c)) {
            if (c->free_list && c->free_list->count()) {
                c->free_list->release_to_parent();
                any = true;
            }
            if (c->link && c->link->release_memory()) any = true;
        }
    }
    if (buffers->trim()) any = true;
    return any;
}

TlsSession *c_strm_env::get_tls_session(int kind, int role) {
    int k, r;
    if (!tls_slot(kind, role, &k, &r)) return nullptr;
    c_strm_lock_guard g(tls_lock);
    TlsSession *s = tls_sessions[k][r];
    if (s) s->add_ref();
    return s;
}

void c_strm_env::set_tls_session(int kind, TlsSession *session, int role) {
    int k, r;
    if (!tls_slot(kind, role, &k, &r)) {
        if (session) session->release();
        return;
    }
    c_strm_lock_guard g(tls_lock);
    if (tls_sessions[k][r]) tls_sessions[k][r]->release();
    tls_sessions[k][r] = session;
}

int strm_tls_session_create(c_strm_env *env, int kind, int role, const char *options, char *message, size_t size) {
    int k, r;
    if (!env || !tls_slot(kind, role, &k, &r)) {
        char text[256];
        msg_format_server(text, sizeof text, MSG_TLS_SESSION, "The TLS session could not be created");
        copy_message(message, size, text);
        return 0;
    }
    // Providers: 1 ECC for kind 2, 2 RSA for kind 3, 3 FIPS RSA for kind 4.
    TlsSession *session = new TlsSession(env->providers, kind - 1, role);
    OptionListImpl list;
    if (options && *options && list.parse(options) != OPT_OK) {
        char text[256];
        msg_format_server(text, sizeof text, MSG_BAD_PARAMETER_TEXT, "Invalid connection parameter text at '%1!s!'",
                          list.error_position() ? list.error_position() : options);
        copy_message(message, size, text);
        session->release();
        return 0;
    }
    CryptoOption *chain = nullptr;
    crypto_option_chain_build(&list, crypto_host_callbacks(), nullptr, &chain);
    TlsContext *context = tls_context_init(nullptr, strm_tls_messages(), 0);
    uint32_t status = context ? session->setup(&kTlsOps, context, nullptr, chain) : 1;
    bool ok = context && status == 0;
    if (!ok) {
        copy_message(message, size, context ? tls_context_text(context) : "");
    } else if (role == TLS_ROLE_SERVER) {
        // A server session refuses options nobody used: a mistyped option
        // must not silently weaken the server's set-up.
        for (CryptoOption *o = chain; o; o = o->next) {
            if (o->used) continue;
            char text[256];
            msg_format_server(text, sizeof text, MSG_TLS_UNUSED_OPTION, "Invalid crypto option: %1!s!", o->name);
            copy_message(message, size, text);
            ok = false;
            break;
        }
    }
    crypto_option_chain_free(&chain, crypto_host_callbacks(), nullptr);
    if (context) tls_context_destroy(context);
    if (!ok) {
        session->release();
        return 0;
    }
    env->set_tls_session(kind, session, role);
    return 1;
}
