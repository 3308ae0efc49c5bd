// The TCP/IP port: the TCP/IP link's listening side. Made from the link's
// parameter text (strm_sock_params.h), it opens one listener per address
// and port (MyIP values, or 0.0.0.0 and :: by default; ServerPort values,
// or the first free of 2638, 49152 ... 65534), hands each accepted
// connection to the connection registry as a c_strm_sock_pconn, and stops
// its listeners at shutdown. The port factory of link type 6
// (strm_sock_port_install) makes it for the stream environment.
//
// Local-only: a port made local-only (by the environment, or LocalOnly=on)
// closes an accepted connection whose peer address is not the connection's
// own local address before a byte of it is read: nothing the peer sent ever
// reaches the stream layer.
//
// States: created -> started (listeners running) -> stopping (stop: every
// listener ended and closed) -> released (release_servers: listeners
// deleted) -> deleted. stopping is only ever set; the listener threads read
// it without a lock.
//
// Discovery: a responder (SockNameServer) per listening address on the
// listening port answers discovery requests; after the start, one on the
// discovery port 2638 for each address whose responder is elsewhere. The
// name check of the start and of added server names sends a text request
// for the name from every listening-port responder to each broadcast
// interface (the interface's broadcast address, or its own address when it
// has none) and fails when another server answers within the Timeout.
//
// Directory: when the LDAP parameter is not off and the directory's
// configuration file is there (the default "ovldap.ini", or the file the
// parameter names), the start registers the server name and the alternate
// names in the directory (dir_ldap.h) with the addresses of the broadcast
// interfaces that are not loopback ones; the port's timer refreshes the
// server name's entry every update_timeout seconds (when the directory
// keeps time stamps), and the stop withdraws every registration. A name
// held there by another live server fails the start with 8; any other
// directory failure is reported and the link runs without registration.
#pragma once
#include <stdint.h>

#include <atomic>

#include "engine/net/dir_ldap.h"
#include "engine/net/ip_address.h"
#include "engine/net/stream_server.h"
#include "engine/net/strm_lock.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_port.h"
#include "utils/tasking/light_lock.h"

class c_strm_sock_port;
class SockNameServer;
class c_strm_broadcast_pkt;
class c_strm_sock_pconn;
struct strm_sock_params;
struct strm_port_factory;

// Socket options of a listener before it binds: SO_REUSEADDR, and
// IPV6_V6ONLY on an IPv6 one. 0, or the error number.
int strm_listener_options(StreamServer *listener);

// Tries `preferred`, then lo..hi in turn, binding every listener with the
// candidate (each closed and reopened when a bind of the candidate was
// refused as in use). The first candidate on which all bind, or 0: none
// free (message 6345 with "TCPIP"), or a bind failing for another reason
// (verbose message 8633 with "bind" and the error number). Verbose output
// (debug output on for verbose_id) names each address found in use with
// message 10917.
uint16_t strm_search_port(StreamServer *const *listeners, int count, uint16_t preferred, uint16_t lo, uint16_t hi,
                          c_strm_msg_sink *sink, int32_t verbose_id);
// The default search: 2638, then 49152-65534.
uint16_t strm_search_default_port(StreamServer *const *listeners, int count, c_strm_msg_sink *sink,
                                  int32_t verbose_id);
// The same search over listeners and discovery responders together: every
// socket whose port is to be chosen gets the candidate.
uint16_t strm_search_port_all(StreamServer *const *listeners, int count, SockNameServer *const *responders,
                              int responder_count, uint16_t preferred, uint16_t lo, uint16_t hi,
                              c_strm_msg_sink *sink, int32_t verbose_id);

// The address text (with port) of the last listener that bound, for the
// server's start-up; empty when none has.
void strm_last_listener_address(char *buffer, size_t size);

// A listener of the TCP/IP port: hands each accepted socket to the port.
class SockListener : public StreamServer {
public:
    explicit SockListener(c_strm_sock_port *port) : port(port) {}
    // Ends the listener and closes its socket.
    ~SockListener() override;
    void NewConnection(TcpSysSocket &socket, const char *peer_text, const IPAddress &local,
                       const IPAddress &peer) override;

    SockListener *next_listener = nullptr;
    c_strm_sock_port *port;
};

class c_strm_sock_port : public c_strm_port {
public:
    // The port made and initialised, or none with *status: 3 the parameters
    // were refused, 255 any other failure (0 on success).
    static c_strm_sock_port *create(c_strm_env_notifier *notifier, c_strm_env *env, const char *server_name,
                                    const char *params, int local_only, int *status);
    ~c_strm_sock_port() override;

    // 0 started, 4 failed, 8 the server name is in use.
    int start(c_strm_buff_frlist *free_list, void *data, int32_t debug_target) override;
    uint16_t link_header_length() override { return 0; }
    int link_query() override { return 0; }
    int link_type() override { return STRM_LINK_TCPIP; }
    void stop() override;
    void release_servers() override;
    void address_text(const uint8_t *blob, char *buffer, size_t size) override;
    int supports_tls() override { return 1; }
    // 1 added, 0 the name is in use on the network.
    int add_server_name(const char *name, int verbose_id) override;
    int remove_server_name(const char *name) override;
    void set_discovery_level(int level) override { discovery_level = level; }
    int tds_allowed() override;
    uint64_t next_deadline() override;
    void on_timer() override;

    // An accepted connection (on a listener's thread): refused at once when
    // the port is local-only and the peer is not this connection's own
    // address; otherwise a link connection for the registry.
    void accept(TcpSysSocket &socket, const char *peer_text, const IPAddress &local, const IPAddress &peer);
    // SO_RCVBUF and SO_SNDBUF from ReceiveBufferSize and SendBufferSize.
    void apply_buffer_sizes(Socket &socket);
    // One answer to the name check (from a discovery responder).
    void note_answer();
    // Waits up to ms for an answer; true when one was counted.
    bool wait_for_answer(uint32_t ms);
    // Starts a responder; with verbose output names its address (8743) and,
    // for a named IPv4 address, its address class (8742).
    int report_name_server(SockNameServer *server);

    // ---- finding a server and connecting (strm_sock_find.cpp) ----
    // The registry's outbound connect: the named server found and
    // connected with the link's arguments as client parameters.
    int connect_named(const char *server_name, const char *address, const char *arguments,
                      const c_encrypt_level &level, char *error_text, size_t size, int32_t debug_target,
                      c_strm_pconn **link) override;
    // Finds the named server (the Host texts probed over TCP, then
    // discovery requests over UDP for the Timeout) and connects: 0 with the
    // link connection and the address text in message, 3 not found, 4 error
    // (a text in error_text).
    int connect_to_server(const char *name, const char *params, char *message, size_t message_size,
                          char *error_text, size_t error_size, c_strm_sock_pconn **link);
    // 1 when the named server answers at the address and port.
    int probe_server(const char *name, const char *address_text, uint16_t port);
    int locate_server(const char *name, const strm_sock_params *p, Socket *socket, IPAddress *found, char *message,
                      size_t message_size);
    // Over a TCP connection to the address: 0 when the server there has the
    // name (the socket stays connected), 3 not, 4 error.
    int probe_direct(const char *name, const IPAddress &to, const strm_sock_params *p, Socket *socket);
    int probe_hosts(const char *name, const strm_sock_params *p, Socket *socket, IPAddress *found);
    int probe_address(const char *name, IPAddress to, const strm_sock_params *p, Socket *socket, IPAddress *found);
    int send_request_to(c_strm_broadcast_pkt &request, Socket &socket, IPAddress to, bool broadcast,
                        const strm_sock_params *p, bool quiet);
    int broadcast_request(c_strm_broadcast_pkt &request, Socket &socket, const strm_sock_params *p);
    int send_to_hosts(c_strm_broadcast_pkt &request, int *count, Socket &socket, const strm_sock_params *p,
                      bool quiet);
    int collect_answer(Socket &v4, Socket &v6, IPAddress *found, const char *name, uint32_t seconds,
                       const strm_sock_params *p);
    // A UDP socket, or a TCP one connected to the address (bound to the
    // next ClientPort value when ClientPort is given), each connect given
    // at most the Timeout: 0, 3 (refused, or no connection in time), 4.
    int open_client_socket(bool udp, const IPAddress &to, Socket *socket, const strm_sock_params *p);
    uint16_t next_client_port(const strm_sock_params *p);

    // ---- the directory (strm_sock_ldap.cpp) ----
    // Whether registration is wanted: LDAP not off, the port not local-only
    // and the configuration file there (message 10875 when the library is
    // not available).
    bool ldap_wanted();
    // The report of a directory result code: verbose, or always.
    void report_ldap_error(c_ldap_handle *handle, int code, bool always);
    // The start's registrations: 8 when a name is held by another server.
    int ldap_register_all();
    // An added alternate name registered: 0 when another server holds it.
    int ldap_add_name(const char *name);
    void ldap_remove_name(const char *name);
    // Every registration withdrawn (the stop).
    void ldap_withdraw_all();
    // A search's directory lookup: 0 found and connected (socket, address,
    // message), 3 not; *ran tells whether the directory was consulted.
    int ldap_locate(const char *name, const strm_sock_params *p, Socket *socket, IPAddress *found, char *message,
                    size_t message_size, bool *ran);

    strm_sock_params *params = nullptr;
    SockListener *listeners = nullptr;  // newest first
    void *start_argument = nullptr;
    c_strm_msg_sink sink;
    int32_t verbose_id = 0;
    uint16_t tcp_port = 0;
    int stopping = 0, local_only = 0, started = 0;
    int discovery_level = 255;
    LightLock answer_lock = 0;
    TaskQueue answer_queue = nullptr;
    int answers = 0;
    int sio_references = 0;
    char *server_name = nullptr;
    SockNameServer *name_servers = nullptr;  // newest first
    int name_server_count = 0;
    // Where the name check sends (broadcast interfaces) and the interfaces of
    // the listening addresses (item 2 of replies to scoped IPv6 senders).
    NetworkInterface_list broadcast_interfaces, listening_interfaces;
    LightLock message_lock = 0;
    // The next ClientPort value to use (shared by searches without a lock).
    uint32_t client_port_index = 0;
    // The directory: the server name's handle, its refresh time and
    // interval (ms; 0 no refresh), the alternate names' handles. The lock
    // serialises every directory operation of the port (start, timer, stop).
    c_ldap_handle_eng *ldap = nullptr;
    uint64_t ldap_refreshed_ms = 0, ldap_interval_ms = 0;
    c_ldap_handle_eng_list ldap_names;
    c_strm_lock ldap_lock;
    // Connections refused by the local-only check.
    std::atomic<uint32_t> refused_remote{0};

private:
    c_strm_sock_port(c_strm_env_notifier *notifier, c_strm_env *env, const char *server_name);
    int init(const char *params, int local_only, int *status);
    // A text request for the name sent from every listening-port
    // responder to the address: 1 when a send succeeded.
    int broadcast_name(const IPAddress &address, const char *name);
    // Requests for the name to every broadcast interface: 1 when one went out.
    int send_name_check(const char *name);
    bool responders_wanted() const;
    int start_listener(SockListener *listener);
    // The time-out of the name check in ms (Timeout, or 5000).
    uint32_t check_ms(bool announce);
    std::atomic<uint32_t> next_number_{1};
};

// Registers the name through the handle (the addresses of the port's
// broadcast interfaces that are not loopback ones, with the TCP port): 0
// (registered, not wanted, or failed with the failure reported and 10670),
// 8 when another live server holds the name (message 6379).
int strm_ldap_register(c_strm_sock_port *port, c_ldap_handle_eng *handle, const char *name, bool reporting);

// The factory of the TCP/IP link, and its installation as link type 6.
const strm_port_factory *strm_sock_port_factory();
void strm_sock_port_install();
