// The TCP/IP port: its default-port search, start, accept with the
// local-only check, stop and release, and the link's port factory.
#include "engine/net/strm_sock_port.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <mutex>
#include <vector>

#include "engine/net/ip_address.h"
#include "engine/net/sock_io.h"
#include "engine/net/strm_broadcast_pkt.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_name_server.h"
#include "engine/net/strm_registry.h"
#include "engine/net/strm_sock_params.h"
#include "engine/net/strm_sock_pconn.h"
#include "utils/containers/mem_alloc.h"
#include "utils/tasking/task.h"
#include "utils/unix/clock.h"

namespace {
enum : uint32_t {
    MSG_NET_CALL_FAILED = 8633,
    MSG_ADDRESS_IN_USE = 10917,
    MSG_LINK_NOT_STARTED = 6345,
    MSG_NAME_CHECK_WAIT = 6323,
    MSG_NO_ANSWER = 6373,
    MSG_NO_NAME_CHECK = 6374,
    MSG_RCVBUF_DIFFERS = 6414,
    MSG_SNDBUF_DIFFERS = 6415,
    MSG_NO_TDS = 7979,
    MSG_LISTENING = 8741,
    MSG_PORT_CHOSEN = 8994,
    MSG_RCVBUF_FAILED = 9341,
    MSG_SNDBUF_FAILED = 9342,
    MSG_DEFAULT_PORT = 10256,
    MSG_CHECK_NOT_SENT = 6326,
    MSG_LOOKING_FOR = 6350,
    MSG_SENDING = 6368,
    MSG_SENDING_TO = 6369,
    MSG_ADDRESS_CLASS = 8742,
    MSG_ANSWERING_ON = 8743,
};
constexpr uint32_t kDefaultCheckMs = 5000;

// Guards g_last_listener, one buffer for the whole process: start_listener overwrites it for every
// port object, so it holds the address of the listener handled last, whichever port owns it.
std::mutex g_last_mutex;
char g_last_listener[128];

// 0 bound; EADDRINUSE; another error number (reported when verbose).
int bind_candidate(StreamServer *l, uint16_t port, c_strm_msg_sink *sink, int32_t verbose_id) {
    // A bound socket cannot be bound a second time, so it is reset first. The options then have to
    // be set again before Rebind, because SO_REUSEADDR only matters at bind time.
    if (l->bound) {
        l->Reset();
        if (int e = strm_listener_options(l)) return e;
    }
    int error = l->Rebind(port);
    if (error == EADDRINUSE) {
        if (sink && strm_debug_on(verbose_id)) {
            char text[67];
            // If Format fails, the text becomes empty, so the sink is not handed an uninitialised
            // buffer. The other Format calls here follow the same pattern.
            if (!l->address.Format(text, sizeof text, 1, 1)) text[0] = 0;
            sink->message(verbose_id, MSG_ADDRESS_IN_USE, text);
        }
    } else if (error && sink) {
        sink->message_debug(verbose_id, MSG_NET_CALL_FAILED, "bind", error);
    }
    return error;
}

bool is_none(const char *text) { return strcasecmp(text, "none") == 0; }
}  // namespace

int strm_listener_options(StreamServer *listener) {
    int on = 1;
    if (listener->socket.SetOption(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return Socket::LastError();
    if (listener->socket.ipv6 &&
        listener->socket.SetOption(IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return Socket::LastError();
    return 0;
}

uint16_t strm_search_port(StreamServer *const *listeners, int count, uint16_t preferred, uint16_t lo, uint16_t hi,
                          c_strm_msg_sink *sink, int32_t verbose_id) {
    return strm_search_port_all(listeners, count, nullptr, 0, preferred, lo, hi, sink, verbose_id);
}

// Finds one port on which every responder and every listener can be bound, and leaves them bound
// to it. The preferred port is tried first, then lo to hi inclusive without the preferred one:
// preferred 11 with the range 10 to 12 gives 11, 10, 12. Only EADDRINUSE moves the search on; any
// other error ends it. Returns 0 when no port was found.
uint16_t strm_search_port_all(StreamServer *const *listeners, int count, SockNameServer *const *responders,
                              int responder_count, uint16_t preferred, uint16_t lo, uint16_t hi,
                              c_strm_msg_sink *sink, int32_t verbose_id) {
    for (int i = 0; i < count; ++i)
        if (int e = strm_listener_options(listeners[i])) {
            if (sink) sink->message_debug(verbose_id, MSG_NET_CALL_FAILED, "setsockopt", e);
            return 0;
        }
    // Every socket bound for a refused candidate starts again unbound.
    auto reset_all = [&] {
        // Reset drops the bound state, so the options go on again right after it; only sockets
        // that did bind are touched.
        for (int j = 0; j < responder_count; ++j)
            if (responders[j]->bound) {
                responders[j]->Reset();
                strm_name_server_options(responders[j]);
            }
        for (int j = 0; j < count; ++j)
            if (listeners[j]->bound) {
                listeners[j]->Reset();
                strm_listener_options(listeners[j]);
            }
    };
    // 1 every socket bound, 0 the candidate is in use, -1 give up.
    auto try_candidate = [&](uint16_t candidate) -> int {
        // Responders come before the listeners, and a busy port at either kind refuses the
        // candidate for all of them, since the port must be the same everywhere.
        for (int i = 0; i < responder_count; ++i) {
            SockNameServer *r = responders[i];
            if (r->bound) {
                r->Reset();
                strm_name_server_options(r);
            }
            int error = r->Rebind(candidate);
            if (error == EADDRINUSE) {
                if (sink && strm_debug_on(verbose_id)) {
                    char text[67];
                    if (!r->address.Format(text, sizeof text, 1, 1)) text[0] = 0;
                    sink->message(verbose_id, MSG_ADDRESS_IN_USE, text);
                }
                // Sockets already bound to this candidate let go of it here, so a refused port is
                // not left half taken while the next one is tried.
                reset_all();
                return 0;
            }
            if (error) {
                if (sink) sink->message_debug(verbose_id, MSG_NET_CALL_FAILED, "bind", error);
                return -1;
            }
        }
        for (int i = 0; i < count; ++i) {
            int error = bind_candidate(listeners[i], candidate, sink, verbose_id);
            if (error == EADDRINUSE) {
                reset_all();
                return 0;
            }
            if (error) return -1;
        }
        return 1;
    };
    int r = try_candidate(preferred);
    if (r > 0) return preferred;
    if (r < 0) return 0;
    // The counter is 32 bits wide on purpose: with hi at 65535 a 16-bit counter would wrap to 0
    // and the loop would not end.
    for (uint32_t candidate = lo; candidate <= hi; ++candidate) {
        if (candidate == preferred) continue;
        r = try_candidate(uint16_t(candidate));
        if (r > 0) return uint16_t(candidate);
        if (r < 0) return 0;
    }
    // Reached only when every candidate was in use. A hard error has already returned above, after
    // its own message.
    if (sink) sink->message(verbose_id, MSG_LINK_NOT_STARTED, "TCPIP");
    return 0;
}

uint16_t strm_search_default_port(StreamServer *const *listeners, int count, c_strm_msg_sink *sink,
                                  int32_t verbose_id) {
    return strm_search_port(listeners, count, STRM_TCPIP_DEFAULT_PORT, STRM_TCPIP_SEARCH_FIRST,
                            STRM_TCPIP_SEARCH_LAST, sink, verbose_id);
}

void strm_last_listener_address(char *buffer, size_t size) {
    if (!buffer || size == 0) return;
    // The copy is made under the lock so that a listener starting at the same moment cannot change
    // the text halfway; snprintf cuts it to the caller's size and terminates it.
    std::lock_guard<std::mutex> g(g_last_mutex);
    snprintf(buffer, size, "%s", g_last_listener);
}

// ---- SockListener ----

SockListener::~SockListener() {
    Stop();
    owner_time = clock_read_ms();
}

void SockListener::NewConnection(TcpSysSocket &s, const char *peer_text, const IPAddress &local,
                                 const IPAddress &peer) {
    port->accept(s, peer_text, local, peer);
}

// ---- c_strm_sock_port ----

c_strm_sock_port::c_strm_sock_port(c_strm_env_notifier *notifier_, c_strm_env *env_, const char *name)
    : c_strm_port(notifier_, env_), server_name(mem_strdup(name ? name : "")) {
    sink.set(notifier_);
}

// Two-step construction: init does what can fail, and on failure the half-built port is deleted,
// so the caller gets either a ready port or null with the reason in status.
c_strm_sock_port *c_strm_sock_port::create(c_strm_env_notifier *notifier, c_strm_env *env, const char *server_name,
                                           const char *text, int local_only, int *status) {
    auto *port = new c_strm_sock_port(notifier, env, server_name);
    if (port->init(text, local_only, status) != 0) {
        delete port;
        return nullptr;
    }
    return port;
}

// Status is preset to 255, the general failure, and becomes 3 when the parameter text does not
// parse and 0 at the end. Callers tell a bad parameter from a failed socket service by these
// values.
int c_strm_sock_port::init(const char *text, int local_only_asked, int *status) {
    *status = 255;
    if (strm_parse_server_params(text, &sink, verbose_id, &params) != 0) {
        *status = 3;
        return 3;
    }
    // The parameter can only add the restriction: a caller that asked for local only keeps it
    // whatever the parameter says.
    local_only = local_only_asked || cfg_option_is_on(&params->rows[STRM_SP_LOCAL_ONLY]);
    if (!tds_allowed()) sink.message_debug(verbose_id, MSG_NO_TDS);
    if (!sio_start()) return 255;
    // Raised only after sio_start succeeded, because the destructor calls sio_stop once for each
    // reference counted here.
    sio_references = 1;
    // The directory handle: the file the LDAP parameter names, or the default.
    ldap = new c_ldap_handle_eng(strm_ldap_config_text(params));
    *status = 0;
    return 0;
}

c_strm_sock_port::~c_strm_sock_port() {
    // Servers go first: a listener calls accept() on this port, which reads params, so every
    // listener must be stopped and deleted before params is freed below.
    release_servers();
    ldap_withdraw_all();
    delete ldap;
    ldap = nullptr;
    while (NetworkInterface *n = broadcast_interfaces.first()) delete n;
    while (NetworkInterface *n = listening_interfaces.first()) delete n;
    strm_sock_params_free(params);
    params = nullptr;
    mem_free(server_name);
    while (sio_references > 0) {
        sio_stop();
        --sio_references;
    }
}

int c_strm_sock_port::tds_allowed() {
    // TDS counts as allowed unless its parameter is explicitly off; missing parameters also mean
    // allowed.
    return params && cfg_option_is_off(&params->rows[STRM_SP_TDS]) ? 0 : 1;
}

void c_strm_sock_port::address_text(const uint8_t *blob, char *buffer, size_t size) {
    if (size == 0) return;
    snprintf(buffer, size, "%s", strm_address_blob_text(blob));
}

bool c_strm_sock_port::responders_wanted() const {
    // Dereferences params without a test, so it may be called only after init has parsed them.
    return !cfg_option_is_off(&params->rows[STRM_SP_BROADCAST_LISTENER]) && discovery_level != 0;
}

// Resolves the addresses, creates responders and listeners, binds them all, starts them, and only
// then asks the network and the directory whether the server name is taken. Returns 0 when
// running, 4 when it cannot listen, 8 when the name is held elsewhere. Responders, listeners and
// interface entries are put on the port's lists as they are made, so after a failed start the
// destructor still finds and frees them.
int c_strm_sock_port::start(c_strm_buff_frlist *, void *data, int32_t debug_target) {
    start_argument = data;
    verbose_id = debug_target;
    const int ipv6_mode = strm_ipv6_mode(params);
    const bool ipv6_ok = net_ipv6_available() != 0;

    // Addresses and ports.
    std::vector<const char *> texts;
    bool defaults = !params->given(STRM_SP_MY_IP);
    if (defaults) {
        texts.push_back("0.0.0.0");
        if (ipv6_ok) texts.push_back("::");
    } else {
        for (uint32_t i = 0; i < params->rows[STRM_SP_MY_IP].count; ++i) texts.push_back(params->texts(STRM_SP_MY_IP)[i]);
    }
    std::vector<uint16_t> ports;
    bool search = !params->given(STRM_SP_SERVER_PORT);
    if (search) {
        // Port 0 stands for "not chosen yet". Addresses and interfaces built below carry it until
        // the search has set tcp_port.
        ports.push_back(0);
    } else {
        for (uint32_t i = 0; i < params->rows[STRM_SP_SERVER_PORT].count; ++i)
            ports.push_back(params->ports(STRM_SP_SERVER_PORT)[i]);
        tcp_port = ports[0];
    }
    auto family_allowed = [&](const IPAddress &a) {
        // Mode 1 rules out IPv6 and mode 2 rules out IPv4; any other mode leaves both, with IPv6
        // still depending on the machine having it.
        if (a.ipv6) return ipv6_ok && ipv6_mode != 1;
        return ipv6_mode != 2;
    };

    // Listening addresses.
    std::vector<IPAddress> addresses;
    for (const char *t : texts) {
        IPAddress a;
        // A text that is "none" or does not resolve is reported and skipped; the start fails only
        // if no address at all is left to listen on.
        if (is_none(t) || !ip_resolve(t, &a, IP_WANT_EITHER)) {
            sink.message(verbose_id, MSG_ADDRESS_IN_USE, t);
            continue;
        }
        if (!family_allowed(a)) continue;
        // Every address is paired with every port: two addresses and three ports make six
        // listeners.
        for (uint16_t p : ports) {
            a.SetPort(p);
            addresses.push_back(a);
        }
    }

    // Where the name check sends: the interfaces of this machine (loopback
    // excluded) with the default addresses, else the listening addresses'.
    const bool wanted = responders_wanted();
    if (wanted || ldap_wanted()) {
        std::vector<IPAddress> sources;
        if (defaults) {
            int count = 0;
            NetworkInterface_list *all = net_interfaces(&count);
            if (!all) return 4;
            for (NetworkInterface *nif = all->first(); nif; nif = all->after(nif)) {
                if (nif->IsLoopback() || !nif->address.valid || !family_allowed(nif->address)) continue;
                for (uint16_t p : ports) {
                    IPAddress a = nif->address;
                    a.SetPort(p);
                    sources.push_back(a);
                }
            }
        } else {
            sources = addresses;
        }
        for (const IPAddress &a : sources) {
            auto *entry = new NetworkInterface;
            // The entry is a copy because the list owns and later deletes its entries. The port is
            // put on afterwards, since CopyTo fills the entry from the interface and not from the
            // address being handled.
            if (NetworkInterface *nif = net_find_interface(a)) {
                nif->CopyTo(entry);
                entry->address.SetPort(a.Port());
            } else {
                entry->SetFromIPAddress(a);
                if (a.ipv6) {
                    // IPv6 has no broadcast, so the all-nodes multicast group takes its place. The
                    // group is link-local, and the scope id tells which link it is sent on.
                    IPAddress group("ff02::1");
                    group.SetScopeId(a.ScopeId());
                    entry->SetBroadcast(group);
                }
            }
            broadcast_interfaces.append(entry);
        }
    }

    // Responders of kind 2 on the listening addresses (a named address:
    // its interface's broadcast address, where it has one).
    std::vector<IPAddress> listening;
    // Taken by reference: the scope id stored into the address below is also seen by the listener
    // loop further down, and a link-local IPv6 address cannot be bound without it.
    for (IPAddress &a : addresses) {
        IPAddress responder_at = a;
        if (!a.IsAnyIPv4() && !a.IsAnyIPv6()) {
            if (NetworkInterface *nif = net_find_interface(a)) {
                if (a.ipv6) a.SetScopeId(nif->address.ScopeId());
                responder_at = a;
                // On Linux a datagram socket bound to an interface's own address does not receive
                // what is sent to the subnet's broadcast address, so the responder is bound to the
                // broadcast address instead.
                if (!a.ipv6 && nif->HasBroadcast() && nif->broadcast.valid && !nif->broadcast.IsAnyIPv4()) {
                    responder_at = nif->broadcast;
                    responder_at.SetPort(a.Port());
                }
            }
        }
        if (wanted && !strm_add_name_server(this, responder_at, 2, 0)) return 4;
        listening.push_back(a);
    }

    // One listener each.
    std::vector<StreamServer *> made;
    for (const IPAddress &a : addresses) {
        auto *l = new SockListener(this);
        // Must come before strm_listener_options, which looks at the socket's family to decide
        // whether IPV6_V6ONLY is set.
        if (a.ipv6) l->ResetIPv6();
        l->address = a;
        strm_listener_options(l);
        // Pushing at the head reverses the member list; the vector keeps the order of the
        // addresses, and binding follows the vector.
        l->next_listener = listeners;
        listeners = l;
        made.push_back(l);
    }
    if (made.empty()) return 4;
    for (const IPAddress &a : listening) {
        auto *entry = new NetworkInterface;
        if (NetworkInterface *nif = net_find_interface(a))
            nif->CopyTo(entry);
        else
            entry->SetFromIPAddress(a);
        listening_interfaces.append(entry);
    }
    std::vector<SockNameServer *> responders;
    // A snapshot taken now, so it holds the responders that have to share the listening port. The
    // discovery-port responders added at the end of the start are not in it and take no part in
    // binding or in the port search.
    for (SockNameServer *r = name_servers; r; r = r->next_server) responders.push_back(r);

    // Binding.
    if (search) {
        tcp_port = strm_search_port_all(made.data(), int(made.size()), responders.data(), int(responders.size()),
                                        STRM_TCPIP_DEFAULT_PORT, STRM_TCPIP_SEARCH_FIRST, STRM_TCPIP_SEARCH_LAST,
                                        &sink, verbose_id);
        if (tcp_port == 0) return 4;
        sink.message(verbose_id, tcp_port == STRM_TCPIP_DEFAULT_PORT ? MSG_DEFAULT_PORT : MSG_PORT_CHOSEN,
                     int(tcp_port));
    } else {
        auto failed = [&](int error, const IPAddress &at) {
            if (error == EADDRINUSE) {
                sink.message_debug(verbose_id, MSG_NET_CALL_FAILED, "bind", error);
            } else {
                char text[67];
                if (!at.Format(text, sizeof text, 1, 1)) text[0] = 0;
                sink.message(verbose_id, MSG_ADDRESS_IN_USE, text);
            }
            return 4;
        };
        // With given ports nothing is searched: the first responder or listener that cannot bind
        // fails the whole start.
        for (SockNameServer *r : responders)
            if (int error = r->Bind()) return failed(error, r->address);
        for (StreamServer *l : made)
            if (int error = l->Bind()) return failed(error, l->address);
    }

    // Binding was all or nothing, but for starting it is enough that one listener runs.
    int running = 0;
    for (SockListener *l = listeners; l; l = l->next_listener)
        if (start_listener(l) == 0) ++running;
    if (running == 0) return 4;

    // A responder on the discovery port at an any-address already hears requests for every address
    // of its family, so it makes the extra responders unnecessary. The others on different ports
    // are collected for them.
    bool discovery_port_covered = false;
    std::vector<IPAddress> elsewhere;
    for (SockNameServer *r : responders) {
        // Responders have to be started ahead of the name check, as broadcast_name sends through
        // their sockets.
        report_name_server(r);
        if (r->address.Port() == STRM_DISCOVERY_PORT) {
            if (r->address.IsAnyIPv4() || r->address.IsAnyIPv6()) discovery_port_covered = true;
        } else {
            elsewhere.push_back(r->address);
        }
    }

    // The name check.
    if (local_only || cfg_option_is_off(&params->rows[STRM_SP_DO_BROADCAST])) {
        sink.message_debug(verbose_id, MSG_NO_NAME_CHECK);
    } else {
        tsk_lock(&answer_lock);
        // Cleared before anything is sent, so an answer that arrives before the wait begins still
        // counts.
        answers = 0;
        tsk_unlock(&answer_lock);
        if (strm_debug_on(verbose_id)) {
            tsk_lock(&message_lock);
            sink.message(verbose_id, MSG_LOOKING_FOR, server_name);
            sink.message(verbose_id, MSG_SENDING);
            tsk_unlock(&message_lock);
        }
        bool sent = send_name_check(server_name) != 0;
        c_strm_sconn_registry *registry = env ? env->registry : nullptr;
        if (registry) {
            // Held across the sends so that the name table cannot change while its entries are
            // read; empty slots are skipped.
            c_strm_lock_guard g(registry->names_lock);
            for (int i = 0; i < registry->name_count; ++i)
                if (registry->names[i] && send_name_check(registry->names[i])) sent = true;
        }
        if (sent) {
            // Any answer means another server already uses one of the names. Silence until the
            // time runs out lets the start go on, and there is no wait at all when nothing could
            // be sent.
            if (wait_for_answer(check_ms(true))) return 8;
            sink.message_debug(verbose_id, MSG_NO_ANSWER);
        }
    }
    // The directory: a name held there by another live server fails the start.
    if (ldap_register_all() == 8) return 8;
    started = 1;

    // Responders on the discovery port for addresses answered elsewhere.
    if (wanted && !discovery_port_covered) {
        // A copy, because the port is changed. The result of adding is not looked at: by now the
        // server is started, and a missing extra responder does not undo that.
        for (IPAddress a : elsewhere) {
            a.SetPort(STRM_DISCOVERY_PORT);
            strm_add_name_server(this, a, 0, 1);
        }
    }
    return 0;
}

// Starts the responder and returns its error. The message lock keeps the two lines about one
// responder together when several tasks report.
int c_strm_sock_port::report_name_server(SockNameServer *server) {
    int error = server->Start();
    if (error || !strm_debug_on(verbose_id)) return error;
    tsk_lock(&message_lock);
    char text[67];
    if (!server->address.Format(text, sizeof text, 1, 1)) text[0] = 0;
    sink.message(verbose_id, MSG_ANSWERING_ON, text);
    if (!server->address.ipv6 && !server->address.IsAnyIPv4())
        sink.message(verbose_id, MSG_ADDRESS_CLASS, server->socket.LocalAddressClass());
    tsk_unlock(&message_lock);
    return 0;
}

// Sends one request per recorded interface and returns 1 if at least one went out. Start uses it
// for the server's own name and the registry's names, add_server_name for a later one.
int c_strm_sock_port::send_name_check(const char *name) {
    int sent = 0;
    for (NetworkInterface *nif = broadcast_interfaces.first(); nif; nif = broadcast_interfaces.after(nif)) {
        // An IPv4 interface that does not broadcast (the loopback) is
        // reached at its own address; IPv6 ones at their group.
        bool use_broadcast = nif->broadcast.valid && !nif->broadcast.IsAnyIPv4() && !nif->broadcast.IsAnyIPv6() &&
                             (nif->broadcast.ipv6 || nif->HasBroadcast());
        IPAddress to = use_broadcast ? nif->broadcast : nif->address;
        // Port 0 is left from a start that searched for its port; the chosen one is known now. It
        // is stored in the broadcast address for later checks, while an interface reached at its
        // own address gets it anew each time.
        if (to.Port() == 0) {
            to.SetPort(tcp_port);
            if (nif->broadcast.valid) nif->broadcast.SetPort(tcp_port);
        }
        if (strm_debug_on(verbose_id)) {
            char text[60];
            if (!to.Format(text, sizeof text, 0, 1)) text[0] = 0;
            tsk_lock(&message_lock);
            sink.message(verbose_id, MSG_SENDING_TO, text);
            tsk_unlock(&message_lock);
        }
        if (!broadcast_name(to, name)) continue;
        sent = 1;
        // Servers listening on some other port do not hear the first request, so it is repeated on
        // the discovery port, where their extra responders answer.
        if (tcp_port != STRM_DISCOVERY_PORT) {
            to.SetPort(STRM_DISCOVERY_PORT);
            broadcast_name(to, name);
        }
    }
    return sent;
}

// Encodes the request once and sends it through every open responder of kind 2 whose socket family
// matches the destination. One successful send makes the result 1; a name that cannot be encoded
// gives 0.
int c_strm_sock_port::broadcast_name(const IPAddress &to, const char *name) {
    c_strm_broadcast_pkt request(STRM_BCAST_TEXT_REQUEST, name, 0);
    if (env) request.set_identity(env->id);
    const uint8_t *bytes = request.encoded_bytes();
    if (!bytes) return 0;
    int sent = 0;
    for (SockNameServer *r = name_servers; r; r = r->next_server) {
        if (r->kind != 2 || r->socket.closed || r->socket.ipv6 != to.ipv6) continue;
        r->socket.EnableBroadcast();
        if (r->socket.SendTo(bytes, int(request.encoded_size()), to) >= 0) {
            sent = 1;
        } else if (strm_debug_on(verbose_id)) {
            sink.message(verbose_id, MSG_NET_CALL_FAILED, "send", Socket::LastError());
            sink.message(verbose_id, MSG_CHECK_NOT_SENT);
        }
    }
    return sent;
}

// Returns the error of Start. Whether the listener is bound is judged separately, so a listener
// that is bound but failed to start is still recorded as the last address, though not announced as
// listening.
int c_strm_sock_port::start_listener(SockListener *l) {
    int error = l->Start();
    if (l->bound) {
        char text[128];
        if (!l->address.Format(text, sizeof text, 1, 1)) text[0] = 0;
        {
            std::lock_guard<std::mutex> g(g_last_mutex);
            snprintf(g_last_listener, sizeof g_last_listener, "%s", text);
        }
        if (error == 0 && strm_debug_on(verbose_id)) {
            // Cuts the announced address to 65 characters; the recorded one above keeps its full
            // length.
            text[65] = 0;
            sink.message(verbose_id, MSG_LISTENING, text);
        }
    } else if (strm_debug_on(verbose_id)) {
        char text[67];
        if (!l->address.Format(text, sizeof text, 1, 1)) text[0] = 0;
        sink.message(verbose_id, MSG_ADDRESS_IN_USE, text);
    }
    return error;
}

// How long a name check waits, in milliseconds. Only start() asks for the message, so names added
// later do not repeat it.
uint32_t c_strm_sock_port::check_ms(bool announce) {
    if (!params || !params->given(STRM_SP_TIMEOUT)) return kDefaultCheckMs;
    uint32_t seconds = params->number(STRM_SP_TIMEOUT);
    if (announce) sink.message_debug(verbose_id, MSG_NAME_CHECK_WAIT, int(seconds));
    // The limit keeps the multiplication in range: 30 seconds give 30000, 2147483 seconds still
    // give 2147483000, and 2147484 or more give 0x7FFFFFFF.
    return seconds > 0x7FFFFFFFu / 1000 ? 0x7FFFFFFFu : seconds * 1000;
}

void c_strm_sock_port::note_answer() {
    // Counting and waking happen under the lock that wait_for_answer holds while it tests the
    // count, so an answer cannot slip in between its test and its sleep.
    tsk_lock(&answer_lock);
    ++answers;
    if (answer_queue) tsk_wake_all(&answer_queue);
    tsk_unlock(&answer_lock);
}

bool c_strm_sock_port::wait_for_answer(uint32_t ms) {
    tsk_lock(&answer_lock);
    uint64_t deadline = clock_read_ms() + ms;
    // The count is tested again after each wake, because a wake alone does not prove an answer.
    // The deadline is an absolute time, so repeated waits do not lengthen the total.
    while (answers == 0 && clock_read_ms() < deadline)
        tsk_timed_wait_on_queue(&answer_queue, &answer_lock, deadline);
    bool answered = answers != 0;
    tsk_unlock(&answer_lock);
    return answered;
}

// Returns 0 when another server answered for the name; otherwise the directory's result decides.
// With local only set or broadcasting off, just the directory is asked.
int c_strm_sock_port::add_server_name(const char *name, int) {
    if (!local_only && params && !cfg_option_is_off(&params->rows[STRM_SP_DO_BROADCAST])) {
        tsk_lock(&answer_lock);
        answers = 0;
        tsk_unlock(&answer_lock);
        if (send_name_check(name) && wait_for_answer(check_ms(false))) return 0;
    }
    return ldap_add_name(name);
}

// The result is 1 in every case. The broadcast side keeps no record of a name here, so only the
// directory entry has to go.
int c_strm_sock_port::remove_server_name(const char *name) {
    ldap_remove_name(name);
    return 1;
}

// Takes charge of the accepted descriptor: it is closed here on refusal, or moves into a new
// connection object, which is then handed to the registry or, without one, closed and deleted.
void c_strm_sock_port::accept(TcpSysSocket &s, const char *peer_text, const IPAddress &local, const IPAddress &peer) {
    // Decided on the addresses alone, before anything is read.
    const bool same_host = peer.Equals(local);
    // With local only set, a peer passes just when both ends of the connection have the same
    // address. Connections dropped because the port is stopping are not counted as refused.
    if (stopping || (local_only && !same_host)) {
        if (!stopping) ++refused_remote;
        s.Close();
        return;
    }
    // Applied while the socket is still in hand, before the connection object takes over its
    // descriptor.
    apply_buffer_sizes(s);
    // The address blob is empty for a peer on this machine.
    const bool peer_is_local = same_host || peer.IsLoopback() || net_is_local_address(peer);
    uint32_t number = next_number_++;
    auto *link = new c_strm_sock_pconn(s, peer_text, peer_is_local ? 1 : 0, peer, local.Port(), this, env, number);
    // Set before accept_link, since the registry may put the connection to work at once.
    link->verbose_id = verbose_id;
    c_strm_sconn_registry *registry = env ? env->registry : nullptr;
    if (!registry) {
        link->close(true);
        delete link;
        return;
    }
    registry->accept_link(link, this);
}

void c_strm_sock_port::apply_buffer_sizes(Socket &s) {
    struct Row {
        int row, option;
        uint32_t failed, differs;
    };
    // One row per parameter: the socket option it sets and the messages for a failed call and for
    // a size that came out different.
    static const Row rows[] = {{STRM_SP_RECEIVE_BUFFER, SO_RCVBUF, MSG_RCVBUF_FAILED, MSG_RCVBUF_DIFFERS},
                               {STRM_SP_SEND_BUFFER, SO_SNDBUF, MSG_SNDBUF_FAILED, MSG_SNDBUF_DIFFERS}};
    if (!params) return;
    for (const Row &r : rows) {
        if (!params->given(r.row)) continue;
        int asked = int(params->number(r.row));
        // A size that cannot be set is reported and the connection carries on with the system's
        // default.
        if (s.SetOption(SOL_SOCKET, r.option, &asked, sizeof asked) != 0) {
            sink.message_debug(verbose_id, r.failed, Socket::LastError());
            continue;
        }
        int got = 0;
        socklen_t n = sizeof got;
        if (s.GetOption(SOL_SOCKET, r.option, &got, &n) != 0) {
            sink.message_debug(verbose_id, MSG_NET_CALL_FAILED, "getsockopt", Socket::LastError());
            continue;
        }
        // The system may adjust the size; Linux, for one, reports twice the value that was set, up
        // to its limit. A difference is therefore only a debug message.
        if (got != asked) sink.message_debug(verbose_id, r.differs, got, asked);
    }
}

// May be called again: the directory entries are withdrawn once, while listeners and responders
// are told to stop each time. It does not wait for them; release_servers does.
void c_strm_sock_port::stop() {
    if (!stopping) {
        // Set before the listeners are told to stop, so a connection accepted while they wind down
        // is closed by accept().
        stopping = 1;
        ldap_withdraw_all();
    }
    for (SockListener *l = listeners; l; l = l->next_listener) {
        l->Stop();
        l->owner_time = clock_read_ms();
    }
    for (SockNameServer *r = name_servers; r; r = r->next_server) r->Stop();
}

void c_strm_sock_port::release_servers() {
    if (!stopping) stop();
    while (SockListener *l = listeners) {
        // A handler may still be running in the listener after Stop, so it is deleted only after
        // this wait. The responders below are treated the same way.
        l->WaitStopped();
        listeners = l->next_listener;
        delete l;
    }
    while (SockNameServer *r = name_servers) {
        r->wait_stopped();
        name_servers = r->next_server;
        --name_server_count;
        delete r;
    }
}

// ---- the link's factory ----

namespace {
// Builds a port for the link and passes on why it failed: 3 for a bad parameter text, 255 for
// anything else. On success the reported value is left alone.
c_strm_port *make_port(c_strm_env *env, const char *server_name, const char *arguments, const cfg_params *,
                       int local_only, int, int *reported) {
    int status = 0;
    c_strm_sock_port *port =
        c_strm_sock_port::create(env ? env->notifier : nullptr, env, server_name, arguments, local_only, &status);
    if (!port) *reported = status == 3 ? 3 : 255;
    return port;
}
const strm_port_factory kFactory = {nullptr, make_port};
}  // namespace

const strm_port_factory *strm_sock_port_factory() { return &kFactory; }

// Must run before a TCP/IP port is asked for through the link table. The factory is a static
// object, so the registered pointer stays valid for the life of the process.
void strm_sock_port_install() { strm_set_port_factory(STRM_LINK_TCPIP, &kFactory); }
