// The server's client links and the engine notifier.
#include "engine/server/client_links.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/crypto/tls_session.h"
#include "engine/net/gss_wrap.h"
#include "engine/net/shm_port.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_notifier.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_registry.h"
#include "engine/net/strm_sock_port.h"
#include "engine/protocol/pres_factory.h"
#include "engine/request/client_conn.h"
#include "engine/request/stmt_dispatch.h"
#include "engine/server/db_queries.h"
#include "engine/server/server.h"
#include "engine/server/server_object.h"
#include "engine/server/server_startup.h"
#include "utils/config/cs_list.h"
#include "utils/config/encrypt_level.h"
#include "utils/containers/mem_alloc.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/light_lock.h"
#include "utils/tasking/task.h"
#include "utils/unix/clock.h"

namespace {

enum : uint32_t {
    MSG_NO_ENVIRONMENT = 5109,
    MSG_LINKS_FAILED = 19145,
    MSG_LINKS_UP = 19146,
    MSG_LINKS_CLOSING = 19147,
    MSG_LINKS_CLOSED = 19148,
    MSG_UNKNOWN_LEVEL = 19171,
    MSG_LEVELS = 19172,
    MSG_BAD_LEVEL_PARAMETERS = 19173,
    MSG_KERBEROS_OFF = 14995,
    MSG_KERBEROS_ON = 14996,
};

// How long the stop waits for the workers to end the client connections.
constexpr uint32_t kClientsGoneMs = 120000;
// The longest sleep of the notifier task.
constexpr uint32_t kNotifierSleepMs = 30000;

void say(uint32_t id, const char *fallback, const char *a = nullptr) {
    char text[MSG_TEXT_SIZE];
    msg_format_server(text, sizeof text, id, fallback, a);
    msg_print(text);
}

// Lines of the stream layer end with a line feed; the output adds its own.
void print_line(const char *text) {
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    msg_print(line.c_str());
}

// The engine notifier: the stream layer's way into the engine.
class c_engine_env_notifier : public c_strm_env_notifier {
public:
    void wake() override {
        tsk_lock(&lock);
        woken = true;
        if (queue) tsk_wake_all(&queue);
        tsk_unlock(&lock);
    }
    void message(const char *text) override { print_line(text); }
    c_strm_conn_notifier *connection_slot(uint32_t, int, int, int force) override { return conn_client_slot(force); }
    int reserved() override { return 0; }

    // Sleeps until woken, stopped or ms passed.
    void sleep(uint32_t ms) {
        tsk_lock(&lock);
        uint64_t deadline = clock_read_ms() + ms;
        while (!woken && !stop.load()) {
            if (!tsk_timed_wait_on_queue(&queue, &lock, deadline)) break;
        }
        woken = false;
        tsk_unlock(&lock);
    }

    LightLock lock = 0;
    TaskQueue queue = nullptr;
    bool woken = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
};

c_engine_env_notifier *g_notifier = nullptr;
gssw_server_cred *g_kerberos = nullptr;
bool g_gss_loaded = false;

// Kerberos logins: the library and the service's credential, or off.
void start_kerberos(const SrvLinkSettings &s) {
    if (!s.kerberos_service || !*s.kerberos_service) return;
    auto hook = [](const char *text, int32_t) { print_line(text); };
    if (!gssw_load(s.kerberos_library, hook, nullptr, 0)) return;
    g_gss_loaded = true;
    std::string service = s.kerberos_service, host;
    size_t at = service.find('@');
    if (at != std::string::npos) {
        host = service.substr(at + 1);
        service.erase(at);
    }
    g_kerberos = gssw_server_credential(nullptr, 0, service.c_str(), host.empty() ? nullptr : host.c_str());
    if (!g_kerberos) {
        say(MSG_KERBEROS_OFF, "Kerberos logins are off: the server credential for %1!s! could not be acquired",
            s.kerberos_service);
        gssw_unload();
        g_gss_loaded = false;
        return;
    }
    say(MSG_KERBEROS_ON, "Kerberos logins are on for the service %1!s!", gssw_credential_name(g_kerberos));
    conn_set_kerberos_credential(g_kerberos);
}

void stop_kerberos() {
    conn_set_kerberos_credential(nullptr);
    gssw_free_credential(g_kerberos);
    g_kerberos = nullptr;
    if (g_gss_loaded) gssw_unload();
    g_gss_loaded = false;
}
c_strm_env *g_env = nullptr;
Task *g_notifier_task = nullptr;
std::atomic<uint64_t> g_quitting_at{0};  // clock ms, 0 none

// The task "Eng Env Notifier": services the environment while it has work,
// then sleeps until the next timer (at most 30 s) or a wake.
void notifier_main(uintptr_t) {
    while (!g_notifier->stop.load()) {
        while (g_env->service() == 5 && !g_notifier->stop.load()) {
        }
        uint64_t quit = g_quitting_at.load();
        if (quit && clock_read_ms() >= quit) {
            g_quitting_at.store(0);
            srv_set_shutdown_reason(SRV_SHUTDOWN_QUITTING_TIME);
            srv_request_shutdown();
        }
        uint32_t ms = kNotifierSleepMs;
        uint32_t timer = 0;
        if (g_env->next_timer_ms(&timer) && timer < ms) ms = timer;
        if (quit) {
            uint64_t now = clock_read_ms();
            uint64_t left = quit > now ? quit - now : 0;
            if (left < ms) ms = uint32_t(left);
        }
        g_notifier->sleep(ms ? ms : 1);
    }
    g_notifier->done.store(true);
}

// The server's encryption levels as its login step uses them.
struct EncryptionSet {
    uint32_t allowed = 0;  // bit 1 << kind per level
    int first_kind = 0;    // the kind of the first level
    std::string kinds;     // the kinds' names, for the start's line
};

// Reads the encryption levels (a comma list of levels, each a word with
// its parameters in brackets) and makes the server's TLS session of each
// TLS level; false with the reason said.
bool encryption_levels(const char *text, c_strm_env *env, EncryptionSet *out) {
    a_cs_list_element_list list;
    if (cs_list_parse(text && *text ? text : "none", &list, nullptr) != 0 || !list.first) {
        say(MSG_UNKNOWN_LEVEL, "The encryption level '%1!s!' is not known", "");
        return false;
    }
    for (a_cs_list_element *e = list.first; e; e = e->next) {
        c_encrypt_level level;
        if (!level.parse(e->name, e->arguments)) {
            // Only the word or the TLS type: the parameters may hold a
            // certificate password.
            if (level.error_text)
                say(MSG_UNKNOWN_LEVEL, "The encryption level '%1!s!' is not known", level.error_text);
            else
                say(MSG_BAD_LEVEL_PARAMETERS, "The parameters of the encryption level '%1!s!' are not valid", e->name);
            return false;
        }
        if (out->allowed & (1u << level.level)) continue;  // one level per kind
        if (level.level >= c_encrypt_level::ECC_TLS) {
            char message[256] = "";
            if (!strm_tls_session_create(env, level.level, TLS_ROLE_SERVER, level.param_text, message,
                                         sizeof message)) {
                say(MSG_LINKS_FAILED, "Client links could not be started: %1!s!", message);
                return false;
            }
        }
        if (!out->allowed) out->first_kind = level.level;
        out->allowed |= 1u << level.level;
        if (!out->kinds.empty()) out->kinds += ", ";
        out->kinds += level.name_of();
    }
    return true;
}

// The login step's way to switch a connection to its chosen TLS kind: 0, or
// 5 when the link cannot start TLS (a kind the server has no level of is
// refused before, with 6).
int apply_tls(void *context, int kind) {
    return static_cast<c_strm_sconn *>(context)->set_encryption(c_encrypt_level(kind)) ? 0 : 5;
}

void running_databases(void (*each)(void *, const char *), void *context) {
    char **names = nullptr;
    uint32_t n = db_list_names(&names);
    for (uint32_t i = 0; i < n; ++i) each(context, names[i]);
    db_free_names(names, n);
}

void request_stop(int reason) {
    srv_set_shutdown_reason(reason);
    srv_request_shutdown();
}

}  // namespace

int srv_start_links(const SrvLinkSettings &s) {
    if (!s.links || !*s.links) return 1;
    const char *name = s.server_name ? s.server_name : "";
    strm_hook_table hooks{};
    hooks.alloc = [](uint32_t n) -> void * { return mem_try_alloc(n); };
    hooks.free = [](void *p) { mem_free(p); };
    hooks.resize = [](void *p, uint32_t n) -> void * { return mem_realloc(p, n); };
    hooks.debug_print = [](int32_t, const char *text) { print_line(text); };
    hooks.second_print = [](int32_t, const char *text) { print_line(text); };
    hooks.debug_on = [](int32_t) { return 0; };
    hooks.console_print = [](int32_t, const char *text) { print_line(text); };
    // The stream layer keeps the table's address: it lives as long as the
    // process, not this call.
    static strm_engine_services services{};
    services.running_databases = running_databases;
    services.stream_busy = conn_stream_busy;
    services.request_shutdown = [] { srv_request_shutdown(); };
    strm_set_engine_services(&services);

    g_notifier = new c_engine_env_notifier;
    if (strm_env_create(&g_env, g_notifier, s.packet_size, &hooks, STRM_LINK_TCPIP, msg_server_catalog()) != 0) {
        say(MSG_NO_ENVIRONMENT, "The network links could not be set up");
        delete g_notifier;
        g_notifier = nullptr;
        g_env = nullptr;
        return 0;
    }
    char **names = nullptr;
    uint32_t n = db_list_names(&names);
    std::vector<const char *> list(names, names + n);
    list.push_back(nullptr);
    g_env->set_database_names(list.data());
    db_free_names(names, n);
    if (s.liveness_seconds >= 0) g_env->set_liveness_default(s.liveness_seconds);
    g_env->set_idle_timeout(s.idle_minutes);
    c_strm_comm_params params;
    params.idle_default = s.idle_minutes;
    params.pres_factory = pres_create_for_protocol;
    params.pres_release = pres_release;
    g_env->set_comm_parameters(&params);

    EncryptionSet levels;
    if (!encryption_levels(s.encryption, g_env, &levels)) {
        g_env->destroy(true);
        g_env = nullptr;
        g_notifier = nullptr;
        return 0;
    }
    // Links without TLS do not start when only TLS kinds are allowed.
    g_env->set_allowed_encryption(levels.allowed);
    strm_appconnect_policy policy;
    policy.liveness = s.liveness_seconds;
    policy.idle_minutes = s.idle_minutes;
    policy.allowed_kinds = levels.allowed;
    policy.first_level_kind = levels.first_kind;
    policy.apply_encryption = apply_tls;
    // Mirroring partners and an arbiter's peers connect only to a server
    // that takes part in mirroring.
    policy.mirroring = srv_current() != nullptr && srv_current()->mirror_server != nullptr;
    conn_set_login_policy(policy);
    stmt_set_stop_hooks(request_stop, conn_client_count);
    conn_clients_refuse(false);

    strm_sock_port_install();
    strm_shm_port_install();
    int started = 0;
    char error[256] = "";
    if (!strm_start_links(s.links, g_env, name, &started, error, 0) || !started) {
        say(MSG_LINKS_FAILED, "Client links could not be started: %1!s!", error[0] ? error : s.links);
        g_env->stop_links();
        g_env->destroy(true);
        g_env = nullptr;
        g_notifier = nullptr;
        return 0;
    }
    start_kerberos(s);
    // Its passes send liveness packets and close connections, through the
    // TLS library on TLS connections: a worker's stack, not a task's default.
    g_notifier_task = tsk_create_task(notifier_main, 0, SRV_WORKER_STACK, "Eng Env Notifier");
    if (!g_notifier_task) {
        say(MSG_LINKS_FAILED, "Client links could not be started: %1!s!", "no task for the engine notifier");
        stop_kerberos();
        g_env->stop_links();
        g_env->destroy(true);
        g_env = nullptr;
        g_notifier = nullptr;
        return 0;
    }
    say(MSG_LINKS_UP, "Client links are up: %1!s!", s.links);
    say(MSG_LEVELS, "Client connections may use the encryption: %1!s!", levels.kinds.c_str());
    return 1;
}

bool srv_links_running() { return g_env != nullptr; }

void srv_stop_links() {
    if (!g_env) return;
    conn_clients_refuse(true);
    g_env->stop_links();
    const std::string count = std::to_string(conn_client_count());
    say(MSG_LINKS_CLOSING, "Closing the client links and their %1!s! connections", count.c_str());
    // Every client sees its connection closed; the workers disconnect them.
    conn_clients_close_all(6);
    // The workers let the connections go; the notifier's passes delete
    // their server connections (woken so that none waits for its timer).
    const uint64_t end = clock_read_ms() + kClientsGoneMs;
    while (!conn_clients_wait_gone(20) && clock_read_ms() < end) g_notifier->wake();
    g_notifier->stop.store(true);
    g_notifier->wake();
    while (!g_notifier->done.load()) {
        if (Task *me = tsk_current())
            me->Yield();
        else
            tsk_sleep_ms(1);
    }
    for (int k = 0; k < 1000 && g_env->service() == 5; ++k) {
    }
    stmt_set_stop_hooks(nullptr, nullptr);
    strm_set_engine_services(nullptr);
    g_env->destroy(true);
    g_env = nullptr;
    g_notifier = nullptr;
    g_notifier_task = nullptr;
    stop_kerberos();
    say(MSG_LINKS_CLOSED, "The client links are closed");
}

void srv_shm_set_name(const char *server_name, char *buffer, size_t size) {
    if (!buffer || size == 0) return;
    const char *n = server_name ? server_name : "";
    if (strlen(n) > 32) {
        strm_name_digest(n, buffer, size);
        return;
    }
    snprintf(buffer, size, "%s", n);
}

void env_notifier_set_quitting_time(uint32_t minutes) {
    env_notifier_set_quitting_clock(minutes ? clock_read_ms() + uint64_t(minutes) * 60000 : 0);
}

void env_notifier_set_quitting_clock(uint64_t at_ms) {
    g_quitting_at.store(at_ms);
    // The notifier may sleep for its longest time: it looks again now.
    if (g_notifier) g_notifier->wake();
}

uint64_t env_notifier_quitting_clock() { return g_quitting_at.load(); }
