// The discovery responder: the receive loop, which requests are answered,
// the bounded reply, and the responder's making.
#include "engine/net/strm_name_server.h"

#include <netinet/in.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include "engine/net/strm_broadcast_pkt.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_registry.h"
#include "engine/net/strm_sock_params.h"
#include "engine/net/strm_sock_port.h"
#include "utils/tasking/task.h"
#include "utils/tasking/task_system.h"
#include "utils/unix/clock.h"

namespace {
// Answers discovery datagrams for a port. The receive loop waits in short steps, decodes each
// datagram and hands requests to answer, which sends a reply only after the request rules, the
// database check and the per-host rate limit have all passed. Refused requests get no reply at
// all. Stopping is cooperative: Stop asks, the loop notices at its next check, and wait_stopped
// waits for it to end.
enum : uint32_t { MSG_NAME_ANSWERED = 6379 };
// Bounds how long an idle loop goes without looking at the stopping flag.
constexpr int kWaitStepMs = 200;
constexpr uint32_t kTdsNameLimit = 40;

// The host of an address (IPv4 in its mapped form), for the limit.
void host_key(const IPAddress &a, uint8_t key[16]) {
    memset(key, 0, 16);
    if (a.ipv6) {
        memcpy(key, &reinterpret_cast<const sockaddr_in6 *>(a.storage)->sin6_addr, 16);
    } else {
        // Gives an IPv4 sender the same key as its mapped IPv6 form, so both share one allowance.
        // The sender's port is not part of the key.
        key[10] = key[11] = 0xFF;
        memcpy(key + 12, &reinterpret_cast<const sockaddr_in *>(a.storage)->sin_addr, 4);
    }
}
}  // namespace

// Stop runs again here when a caller has already stopped the server, so it must stay harmless to
// repeat.
SockNameServer::~SockNameServer() { SockNameServer::Stop(); }

void SockNameServer::Stop() {
    DatagramServer::Stop();
    stop_time = clock_read_ms();
}

// Has no time limit. A task yields so that other tasks can run meanwhile; a caller outside a task
// sleeps instead of spinning.
int SockNameServer::wait_stopped() {
    while (running()) {
        if (Task *self = tsk_current())
            self->Yield();
        else
            tsk_sleep_ms(1);
    }
    return 1;
}

void SockNameServer::ReceiveLoop() {
    // Signalled before the first stopping check, so a waiter is released even when the loop ends
    // at once.
    tsk_event_set(&started);
    uint8_t buffer[STRM_DISCOVERY_MAX];
    while (!stopping.load()) {
        int ready = wait_readable(kWaitStepMs);
        if (stopping.load() || ready < 0) break;
        if (ready == 0) continue;
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        // A longer datagram is cut to the buffer.
        int n = socket.RecvFromRaw(buffer, sizeof buffer, reinterpret_cast<sockaddr *>(&from), &from_length);
        if (n < 0) break;
        if (port->stopping || stopping.load()) break;
        IPAddress sender(reinterpret_cast<sockaddr *>(&from), from_length);
        // A local-only port answers nothing that did not come over the loopback.
        if (port->local_only && !sender.IsLoopback()) continue;
        c_strm_broadcast_pkt packet(STRM_BCAST_UNKNOWN, nullptr, 0);
        if (!strm_read_broadcast(&packet, buffer, uint32_t(n), &sender, 0)) continue;
        // Responses are never answered, which keeps two responders from replying to each other
        // without end. Only kind 2 reports and counts them.
        if (packet.is_response()) {
            if (kind == 2) {
                port->sink.message(port->verbose_id, MSG_NAME_ANSWERED, packet.name ? packet.name : "");
                port->note_answer();
            }
            continue;
        }
        answer(packet, sender);
    }
    loop_ended();
}

// Text requests need the listener option not switched off, a non-zero discovery level and a
// started port; the others need level 2 or more. The name is written only when the result is true.
bool SockNameServer::answerable(const c_strm_broadcast_pkt &request, char *name, size_t size) {
    strm_sock_params *params = port->params;
    c_strm_env *env = port->env;
    c_strm_sconn_registry *registry = env ? env->registry : nullptr;
    const bool text = request.kind == STRM_BCAST_TEXT_REQUEST;
    if (text) {
        if (params && cfg_option_is_off(&params->rows[STRM_SP_BROADCAST_LISTENER])) return false;
        if (port->discovery_level == 0 || !port->started) return false;
    } else if (port->discovery_level < 2) {
        return false;
    }
    // A server ignores its own requests.
    if (request.has(STRM_BI_IDENTITY) && request.identity_set && env && memcmp(request.identity, env->id, 16) == 0)
        return false;
    // Values 0 and 1 pass, 2 passes only when the registry has late_tcpip, and anything higher is
    // refused.
    if (request.tds_value > 2) return false;
    if (request.tds_value == 2 && !(registry && registry->late_tcpip)) return false;
    const char *server = port->server_name ? port->server_name : "";
    // A server name of 40 characters still passes; one of 41 is refused unless the request carries
    // STRM_BI_7.
    if (!text && !request.has(STRM_BI_7) && strlen(server) > kTdsNameLimit) return false;
    const char *asked = request.name && request.name[0] ? request.name : nullptr;
    if (text) {
        if (!asked) return false;
        bool named = strcasecmp(asked, server) == 0;
        if (!named && registry) {
            // The lock keeps the alternate names in place while they are compared.
            c_strm_lock_guard g(registry->names_lock);
            for (int i = 0; i < registry->name_count && !named; ++i)
                named = registry->names[i] && strcasecmp(asked, registry->names[i]) == 0;
        }
        if (!named) return false;
    }
    snprintf(name, size, "%s", asked ? asked : server);
    return true;
}

// Counts answers per host in fixed windows: one that began at 5000 ms restarts at 6000, and
// refusals do not prolong it. A new host takes an unused slot or the one with the oldest window,
// whose former host then starts afresh.
bool SockNameServer::within_rate(const IPAddress &sender, uint64_t now) {
    uint8_t key[16];
    host_key(sender, key);
    Recent *oldest = &recent_[0];
    for (Recent &r : recent_) {
        if (r.count && memcmp(r.host, key, 16) == 0) {
            if (now - r.window_start >= 1000) {
                r.window_start = now;
                r.count = 0;
            }
            if (r.count >= kAnswersPerSecond) return false;
            ++r.count;
            return true;
        }
        if (r.count == 0 || r.window_start < oldest->window_start) oldest = &r;
    }
    memcpy(oldest->host, key, 16);
    oldest->window_start = now;
    oldest->count = 1;
    return true;
}

void SockNameServer::answer(const c_strm_broadcast_pkt &request, IPAddress &sender) {
    char name[256];
    if (!answerable(request, name, sizeof name)) return;
    // A database asked for must be running; none asked: the first running one.
    char database[256] = "";
    if (request.has(STRM_BI_DATABASE)) {
        const char *asked = request.database && request.database[0] ? request.database : nullptr;
        // Without a database named in the request, finding none running is no obstacle and the
        // reply carries an empty name.
        if (!strm_running_database(asked, database, sizeof database) && asked) return;
    }
    // Checked after the other tests, so requests that would get no answer anyway do not use up the
    // host's allowance.
    if (!within_rate(sender, clock_read_ms())) {
        ++limited;
        return;
    }
    // A responder bound to a scoped IPv6 address replies through its own interface, even if the
    // sender's scope differs.
    if (address.ipv6 && address.ScopeId() && sender.ipv6 && sender.ScopeId() != address.ScopeId())
        sender.SetScopeId(address.ScopeId());
    c_strm_broadcast_pkt reply(request);
    // The answering name is always carried (a TDS request may name none).
    reply.set_name(name);
    reply.mark(STRM_BI_NAME);
    if (sender.ipv6 && sender.ScopeId()) {
        // The scope id is an interface index, so the reply names this server's address on the
        // interface the sender is reached through.
        for (NetworkInterface *nif = port->listening_interfaces.first(); nif;
             nif = port->listening_interfaces.after(nif))
            if (nif->address.ipv6 && uint32_t(nif->index) == sender.ScopeId()) {
                reply.set_address_text(nif->address);
                break;
            }
    }
    reply.port = port->tcp_port;
    reply.mark(STRM_BI_PORT);
    if (request.has(STRM_BI_DATABASE)) reply.set_database(database);
    const uint8_t *bytes = reply.encoded_bytes();
    // A reply that cannot be encoded is dropped, and only sends that did not fail are counted.
    if (!bytes) return;
    if (socket.SendToRaw(bytes, int(reply.encoded_size()), sender.Sockaddr(), sender.length) >= 0) ++replies;
}

// Must run before the socket is bound. The reuse options let several sockets share the discovery
// port, and IPV6_V6ONLY keeps IPv4 datagrams off the IPv6 socket.
void strm_name_server_options(SockNameServer *server) {
    int on = 1;
    server->socket.SetOption(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#ifdef SO_REUSEPORT
    server->socket.SetOption(SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
#endif
    if (server->socket.ipv6) server->socket.SetOption(IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
}

SockNameServer *strm_add_name_server(c_strm_sock_port *port, const IPAddress &address, int kind, int start_now) {
    auto *server = new SockNameServer(port, kind);
    if (address.ipv6) server->ResetIPv6();
    // Tested after ResetIPv6, so a failure of either socket kind is caught before the server joins
    // the port's list.
    if (server->socket.closed) {
        delete server;
        return nullptr;
    }
    strm_name_server_options(server);
    server->address = address;
    server->port_to_be_chosen = address.Port() == 0 ? 1 : 0;
    // Linked in at the head, so the newest server comes first.
    server->next_server = port->name_servers;
    port->name_servers = server;
    ++port->name_server_count;
    if (start_now) port->report_name_server(server);
    return server;
}
