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
#include "engine/crypto/hashes.h"
#include "engine/crypto/tls_session.h"
#include "engine/net/sock_io.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_notifier.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_buffer.h"
#include "engine/net/strm_pconn.h"
#include "engine/net/strm_registry.h"
#include "utils/config/cfg_params.h"
#include "utils/containers/mem_alloc.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/task.h"
#include "utils/unix/clock.h"
#include "utils/unix/uuid_gen.h"

namespace {
// Atomic because strm_env_release_memory may read it from any thread, without a lock, while
// another thread installs or removes the environment.
std::atomic<StrmEnv *> g_env{nullptr};
std::atomic<int> g_instances{0};
std::atomic<const strm_port_factory *> g_factories[2] = {};  // shared memory, TCP/IP

enum : uint32_t {
    MSG_LINK_RUNS = 7759,
    MSG_LINK_UNKNOWN = 7760,
    MSG_LINK_STARTING = 6389,
    MSG_LINK_STARTED = 6344,
    MSG_LINK_NOT_STARTED = 6345,
    MSG_FLAG_NOT_OFFERED = 7901,
    MSG_FLAG_UNAVAILABLE = 5316,
    MSG_FLAG_REFUSED = 9033,
    MSG_FLAG_FAILED = 6322,
    MSG_FLAG_OTHER = 5108,
    MSG_NO_TLS_ECC = 9501,
    MSG_NO_TLS_RSA = 10728,
};

// Null means either a link type without a slot or a slot with nothing installed; start_link treats
// both alike and answers STRM_START_UNAVAILABLE.
const strm_port_factory *factory_of(int link_type) {
    if (link_type == STRM_LINK_SHARED_MEMORY) return g_factories[0].load();
    if (link_type == STRM_LINK_TCPIP) return g_factories[1].load();
    return nullptr;
}

enum : uint32_t { MSG_TLS_SESSION = 5076, MSG_BAD_PARAMETER_TEXT = 7946, MSG_TLS_UNUSED_OPTION = 17446 };

class ServerCatalogMessages : public CryptoMessageSource {
public:
    const char *message_text(int id) const override {
        // The catalogue is looked up at each call rather than kept, so the one shared source
        // object holds no state of its own.
        return CatalogMessageSource(msg_server_catalog()).message_text(id);
    }
};

// The TLS layer's callbacks: raw sends go to the link connection's send_raw,
// locks are the stream layer's re-entrant locks.
int tls_send(void *raw, const void *data, uint32_t length) {
    // The cast is unchecked: the raw pointer handed to the TLS layer along with these callbacks
    // must be a c_strm_pconn.
    return static_cast<c_strm_pconn *>(raw)->send_raw(data, length);
}
void tls_print(const char *text) { msg_print(text); }
void *tls_create_lock() { return new c_strm_lock; }
void tls_destroy_lock(void *lock) { delete static_cast<c_strm_lock *>(lock); }
void tls_lock(void *lock) { static_cast<c_strm_lock *>(lock)->lock(); }
void tls_unlock(void *lock) { static_cast<c_strm_lock *>(lock)->unlock(); }
// On a task this yields to the task scheduler; on a plain thread there is no task to yield, so the
// thread gives up its processor turn instead.
void tls_wait(void *) {
    if (Task *t = tsk_current())
        t->Yield();
    else
        sched_yield();
}
// The entries are matched by position, so their order must follow the fields of TlsHostOps.
const TlsHostOps kTlsOps = {tls_send, tls_print, tls_create_lock, tls_destroy_lock, tls_lock, tls_unlock, tls_wait};

// Maps a kind and role to indexes of tls_sessions: kind 3 with role 2 gives row 1, column 1. On
// false the outputs are left unset, so callers must not index with them.
bool tls_slot(int kind, int role, int *k, int *r) {
    if (kind < 2 || kind > 4 || (role != TLS_ROLE_SERVER && role != TLS_ROLE_CLIENT)) return false;
    *k = kind - 2;
    *r = role - 1;
    return true;
}

// A null text becomes an empty string and a long one is cut. strncpy writes no NUL when the text
// fills the space, hence the explicit last byte.
void copy_message(char *message, size_t size, const char *text) {
    if (!message || size == 0) return;
    strncpy(message, text ? text : "", size - 1);
    message[size - 1] = '\0';
}

}  // namespace

void strm_env_set(StrmEnv *env) { g_env.store(env); }

int strm_env_release_memory() {
    // Loaded once, so the null test and the call use the same pointer even if the global changes
    // in between.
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
    // Made in the body because it needs the finished buffers object. The half-built environment is
    // passed as `this`; installing it for the process is left to strm_env_create.
    registry = new c_strm_sconn_registry(buffers->default_list, nullptr, nullptr, notifier, this);
    uuid_generate(id);
    g_instances.fetch_add(1);
}

c_strm_env::~c_strm_env() {
    StrmEnv *self = this;
    // Clears the global only if it still points to this object, so destroying one environment does
    // not uninstall another. It comes first, so that later memory-release requests no longer find
    // an object being torn down.
    g_env.compare_exchange_strong(self, nullptr);
    g_instances.fetch_sub(1);
    if (!shut_down) registry->close_all();
    // The registry was given the default buffer list at construction, so it must go before
    // `buffers` is deleted below.
    delete registry;
    registry = nullptr;
    for (auto &kind : tls_sessions)
        for (TlsSession *&s : kind) {
            // Gives up only the environment's own reference; whoever got the session from
            // get_tls_session still holds another.
            if (s) s->release();
            s = nullptr;
        }
    delete buffers;
    buffers = nullptr;
    mem_free(packet_dump_dir_);
}

// Works through dead connections, then live ones, then the shared buffers. Each step runs whatever
// the earlier ones released, and the answer is true if one of them freed something.
bool c_strm_env::release_memory() {
    bool any = false;
    {
        // Held for the whole walk, so the active list cannot change under the loop by code that
        // takes the same lock; it is dropped before the shared lists are trimmed.
        c_strm_lock_guard g(registry->lock);
        if (registry->delete_dead(false)) any = true;
        for (c_strm_sconn *c = registry->active.first(); c; c = registry->active.after(c)) {
            // The count is tested first so that an empty list does not make the result claim that
            // something was released.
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
    // The reference is added while the lock is held; otherwise set_tls_session could release the
    // session between reading the slot and counting the new user. The caller must release what it
    // gets.
    if (s) s->add_ref();
    return s;
}

// Takes over the caller's reference in every case, also when kind or role is out of range, so the
// caller must not release it afterwards. A null session empties the slot.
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

// The session is built completely before it is stored, so a failure leaves the environment's
// previous session in place and other threads do not pick up a half-configured one. The creation
// reference ends in exactly one way: released on failure, or passed to the environment.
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
    // Null or empty options skip the parser and leave the list empty, which is not an error.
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
    // A missing context counts as failure with status 1; there is then no text to fetch, so the
    // message becomes empty.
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
    // Freed only now because the messages above read the option's name from the chain and the
    // failure text from the context.
    crypto_option_chain_free(&chain, crypto_host_callbacks(), nullptr);
    if (context) tls_context_destroy(context);
    if (!ok) {
        session->release();
        return 0;
    }
    env->set_tls_session(kind, session, role);
    return 1;
}

// ---- creation, teardown ----

int strm_env_instance_count() { return g_instances.load(); }

// Keeps the pointer, not a copy, so the factory must stay valid while installed. Link types other
// than these two are ignored.
void strm_set_port_factory(int link_type, const strm_port_factory *factory) {
    if (link_type == STRM_LINK_SHARED_MEMORY) g_factories[0].store(factory);
    if (link_type == STRM_LINK_TCPIP) g_factories[1].store(factory);
}

int strm_env_create(c_strm_env **out, c_strm_env_notifier *notifier, uint16_t default_packet_size,
                    const strm_hook_table *hooks, int deferred_link_type, msg_catalog *catalog) {
    *out = nullptr;
    // Checked before anything is allocated, so a failure needs no cleanup and leaves `*out` null.
    if (!hooks || strm_set_hooks(hooks) != 0) return 1;
    c_strm_env *env = new c_strm_env(notifier, default_packet_size);
    env->deferred_link_type = deferred_link_type;
    env->catalog = catalog;
    if (catalog) strm_set_message_catalog(catalog);
    // Installed last, once the link type and catalogue are set, since other threads can reach the
    // object from here on.
    strm_env_set(env);
    *out = env;
    return 0;
}

void c_strm_env::destroy(bool delete_notifier) {
    // Saved first because the member is gone after `delete this`. The notifier is deleted last, as
    // the registry was built with it and may need it while closing connections. The object must
    // come from new and must not be touched after this call.
    c_strm_env_notifier *n = notifier;
    delete this;
    if (delete_notifier) delete n;
}

void c_strm_env::shutdown() {
    // Makes the destructor skip close_all. It must be set before destroy, which ends the object's
    // life; the notifier stays with the caller.
    shut_down = 1;
    buffers->closing = 1;
    registry->forget_all();
    destroy(false);
}

// ---- link start ----

uint32_t strm_link_result_flags(int result) {
    switch (result) {
    case STRM_START_OK:
        return 0;
    case STRM_START_FAILED:
        return STRM_FLAG_FAILED;
    case STRM_START_NOT_OFFERED:
        return STRM_FLAG_NOT_OFFERED;
    case STRM_START_UNAVAILABLE:
        return STRM_FLAG_UNAVAILABLE;
    case STRM_START_REFUSED:
        return STRM_FLAG_REFUSED;
    default:
        return STRM_FLAG_FAILED;
    }
}

void strm_link_error_text(uint32_t flags, const char *link_name, char *buffer, size_t size) {
    if (!buffer || size == 0) return;
    const char *name = link_name ? link_name : "";
    // The order of the tests decides between combined flags: 0x60 holds both unavailable and
    // refused, and reports unavailable.
    if (flags & STRM_FLAG_NOT_OFFERED)
        msg_format_server(buffer, size, MSG_FLAG_NOT_OFFERED, "The link type is not offered");
    else if (flags & STRM_FLAG_UNAVAILABLE)
        msg_format_server(buffer, size, MSG_FLAG_UNAVAILABLE, "The link is not available");
    else if (flags & STRM_FLAG_REFUSED)
        msg_format_server(buffer, size, MSG_FLAG_REFUSED, "The %1!s! link was refused", name);
    else if (flags & STRM_FLAG_FAILED)
        msg_format_server(buffer, size, MSG_FLAG_FAILED, "A link could not be started");
    else
        msg_format_server(buffer, size, MSG_FLAG_OTHER, "The links could not be started");
}

int c_strm_env::start_link(int t, const char *server_name, const char *arguments, int32_t debug_target) {
    c_strm_comm_params defaults;
    const c_strm_comm_params &block = (registry->flags & c_strm_sconn_registry::F_SETTINGS) ? registry->settings : defaults;
    const char *name = strm_link_type_name(t);
    // A link that already has a port is a success, so starting it again is harmless and makes no
    // second port.
    if (name && registry->has_port(t)) {
        if (strm_debug_on(debug_target)) strm_msg_conn(debug_target, MSG_LINK_RUNS, name);
        return STRM_START_OK;
    }
    if (t == STRM_LINK_NONE || !name) {
        if (t == STRM_LINK_NONE && strm_debug_on(debug_target)) strm_msg_conn(debug_target, MSG_LINK_UNKNOWN, "");
        return STRM_START_NOT_OFFERED;
    }
    const char *display = t == STRM_LINK_TCPIP && block.local_only ? "TDS (TCPIP)" : name;
    strm_msg_log(MSG_LINK_STARTING, display);
    const strm_port_factory *factory = factory_of(t);
    // Starts as "not available", which is therefore the answer when no factory is installed or
    // when one returns no port without giving a reason.
    int reported = 1;
    c_strm_port *port = nullptr;
    if (factory) {
        cfg_params parsed;
        bool parsed_ok = true;
        if (factory->keywords) {
            uint32_t id = 0;
            char argument[128];
            // A false answer is the error case: it supplies the message id and the name of the
            // failing parameter.
            if (!strm_link_param_error(arguments ? arguments : "", factory->keywords, &parsed, &id, argument,
                                       sizeof argument)) {
                // The message names the failing parameter, never its value:
                // link arguments can carry a key's password.
                msg_format_server(start_error, sizeof start_error, id, "Invalid link parameter '%1!s!'", argument);
                strm_msg_conn(debug_target, id, argument);
                parsed_ok = false;
                reported = 3;
            }
        }
        // Not reached with rejected arguments. A factory without keywords gets null for the parsed
        // parameters and has only the raw argument text.
        if (parsed_ok)
            port = factory->make(this, server_name, arguments, factory->keywords ? &parsed : nullptr, block.local_only,
                                 deferred_link_type, &reported);
        // The parsed values end here, so a port must not keep pointers into them.
        cfg_params_free(&parsed);
    }
    if (!port) {
        strm_msg_log(MSG_LINK_NOT_STARTED, display);
        return reported == 1 ? STRM_START_UNAVAILABLE : reported == 3 ? STRM_START_REFUSED : STRM_START_FAILED;
    }
    port->set_discovery_level(block.discovery_level);
    int rc = port->start(buffers->default_list, nullptr, debug_target);
    // Both steps must succeed. Once added, the port belongs to the registry and is no longer
    // deleted here.
    if (rc == 0 && registry->add_port(port)) {
        strm_msg_log(MSG_LINK_STARTED, display);
        return STRM_START_OK;
    }
    strm_msg_log(MSG_LINK_NOT_STARTED, display);
    port->stop();
    port->release_servers();
    delete port;
    // Here 8 is the port's own start code, not STRM_START_NOT_OFFERED. If the start gave 0 but the
    // registry refused the port, the result is STRM_START_FAILED.
    return rc == 8 ? STRM_START_UNAVAILABLE : STRM_START_FAILED;
}

// Returning 1 does not mean that the link runs; `*started` tells that. A non-null error_text must
// have room for 256 bytes.
int c_strm_env::start_shared_memory(const char *server_name, int *started, char *error_text, int32_t debug_target) {
    if (started) *started = 0;
    registry->set_server_name(server_name);
    if ((registry->flags & c_strm_sconn_registry::F_SETTINGS) && registry->settings.started) return 1;
    // True when no kind outside 2 to 4 is allowed: mask 0x1C gives 0 and skips the link, while the
    // default 0x03 leaves 3 and lets it start. Bit 0x04 is kind 2, so it selects the ECC message;
    // otherwise the RSA one is used.
    if (encryption_required()) {
        uint32_t id = (allowed_encryption & 0x04) ? MSG_NO_TLS_ECC : MSG_NO_TLS_RSA;
        strm_msg_conn(debug_target, id, "SharedMemory");
        return 1;
    }
    int rc = start_link(STRM_LINK_SHARED_MEMORY, server_name, nullptr, debug_target);
    uint32_t flags = strm_link_result_flags(rc);
    if (rc == STRM_START_OK && started) *started = 1;
    if (flags && error_text && rc != STRM_START_OK) strm_link_error_text(flags, "SharedMemory", error_text, 256);
    return flags == 0 ? 1 : 0;
}

int c_strm_env::start_tcpip(const char *server_name, char *error_text) {
    if (!registry->has_port(STRM_LINK_TCPIP)) {
        int started = 0;
        if (!strm_start_links("TCPIP", this, server_name, &started, error_text, 0)) return 0;
    }
    // Set also when the port was already there, but not when the start failed.
    registry->late_tcpip = 1;
    return 1;
}

void c_strm_env::stop_links() { registry->stop(); }

int c_strm_env::set_database_names(const char *const *names) { return registry->set_names(names); }

int c_strm_env::add_database_name(const char *name, int verbose_id) { return registry->add_name(name, verbose_id); }

void c_strm_env::remove_database_name(const char *name) { registry->remove_name(name); }

// ---- service and settings ----

int c_strm_env::service() { return registry->periodic_pass() != 0 ? 5 : 0; }

bool c_strm_env::next_timer_ms(uint32_t *ms) {
    uint64_t t = registry->next_deadline();
    if (t == STRM_TIME_NONE) return false;
    uint64_t now = clock_read_ms();
    // Compared before subtracting because the values are unsigned: a deadline of 5000 at time 5200
    // gives 0 instead of wrapping to a huge wait. The result is then capped to fit a signed 32-bit
    // integer.
    uint64_t left = t > now ? t - now : 0;
    *ms = left > 0x7FFFFFFF ? 0x7FFFFFFFu : uint32_t(left);
    return true;
}

void c_strm_env::set_packet_dump_dir(const char *dir) {
    // Ends the life of the string that packet_dump_dir() returned earlier, so callers must not
    // keep that pointer across a change.
    mem_free(packet_dump_dir_);
    packet_dump_dir_ = dir ? mem_strdup(dir) : nullptr;
}

void c_strm_env::set_comm_parameters(const c_strm_comm_params *params) { registry->set_engine_settings(params); }

void strm_name_digest(const char *name, char *buffer, size_t size) {
    if (!buffer || size == 0) return;
    memset(buffer, 0, size);
    Md5Context c;
    uint8_t d[16];
    // The buffer is already zeroed, so a digest failure leaves an empty string.
    if (!md5_init(&c)) return;
    md5_update(&c, name ? name : "", long(name ? strlen(name) : 0));
    if (!md5_final(&c, d)) return;
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < 16 && 2 * i + 2 < size + 1; ++i) {
        if (2 * i + 1 >= size) break;
        buffer[2 * i] = hex[d[i] >> 4];
        buffer[2 * i + 1] = hex[d[i] & 15];
    }
    // Cuts short buffers to fit: size 33 holds all 32 digits, while size 10 gets five pairs
    // written and the last digit replaced by the NUL, leaving nine.
    buffer[size - 1 < 32 ? size - 1 : 32] = '\0';
}

// This is the lock that get_tls_session and set_tls_session use, so other threads wait there while
// it is held. Each call with non-zero `take` needs a matching one with zero.
void strm_tls_lock_callback(c_strm_env *env, int take) {
    if (take)
        env->tls_lock.lock();
    else
        env->tls_lock.unlock();
}
