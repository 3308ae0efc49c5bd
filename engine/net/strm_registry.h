// The connection registry of the stream environment: it owns the link ports,
// builds a server connection for every link connection a port accepts and
// for every outbound connection, keeps the live connections on its active
// list and the released ones on its dead list until they are deleted, holds
// the server names the ports advertise and the engine settings (the
// communication parameter block) new connections take their defaults from,
// and runs the periodic pass: deleting finished connections, starting the
// newly registered ones, the ports' timer work, and the liveness and idle
// passes, bounded so that their cost stays small with many connections.
// The per-connection liveness and idle checks live in the connection
// (strm_sconn_liveness.cpp); the registry installs them when it is made
// (liveness_check, idle_check).
// Locks: the registry lock guards both lists, the count, the ports and the
// schedule; the proxy lock the proxy list; the names lock the names. A
// connection's lock may be taken while the registry lock is held, never the
// other way round.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "engine/net/strm_lock.h"
#include "engine/net/strm_sconn.h"

class c_encrypt_level;
class c_strm_env;
class c_strm_env_notifier;
struct cfg_params;

// The communication parameter block (engine settings), in word order.
struct c_strm_comm_params {
    int32_t word1 = 0;
    int32_t word2 = -1;
    int32_t idle_default = 0;  // minutes (low 16 bits, signed), given to new connections
    int32_t word4 = 0;
    int32_t started = 0;     // the shared-memory start does nothing when set
    int32_t local_only = 0;  // TCP/IP accepts only local clients
    int32_t word7 = 0;
    int32_t discovery_level = 255;
    char *dump_dir = nullptr;  // the registry keeps a copy of its own
    int32_t dump_on_request = 0;
    strm_pres_factory pres_factory = nullptr;
    strm_pres_release pres_release = nullptr;
};

class c_strm_sconn_list : public c_utils_typed_list<c_strm_sconn> {};
class c_strm_sconn_proxy_list : public c_utils_typed_list<c_strm_sconn_proxy> {};

class c_strm_sconn_registry {
public:
    typedef bool (*creation_hook_fn)(c_strm_sconn *connection);
    typedef void (*deletion_hook_fn)(c_strm_sconn *connection);
    // A connection's liveness or idle check at `now` (process clock ms): the
    // time it wants to be checked again (STRM_TIME_NONE: not), and whether
    // it sent a liveness packet.
    typedef uint64_t (*conn_check_fn)(c_strm_sconn *connection, uint64_t now, bool *sent);
    static constexpr int kMaxPorts = 8;
    enum : uint8_t { F_SETTINGS = 0x01, F_RECOMPUTE = 0x02, F_SLOW_PRINTED = 0x04 };

    c_strm_sconn_registry(c_strm_buff_frlist *pool, creation_hook_fn creation, deletion_hook_fn deletion,
                          c_strm_env_notifier *notifier, c_strm_env *env);
    ~c_strm_sconn_registry();
    c_strm_sconn_registry(const c_strm_sconn_registry &) = delete;
    c_strm_sconn_registry &operator=(const c_strm_sconn_registry &) = delete;

    // Copies the block (none: the defaults) and marks the settings present.
    void set_engine_settings(const c_strm_comm_params *params);
    // A server connection for an accepted link connection, registered; none
    // when the engine refused it (the link connection is then closed and
    // deleted).
    c_strm_sconn *accept_link(c_strm_pconn *link, c_strm_port *port);
    // An outbound connection object (flag A 0x80) on the active list; none
    // on failure (link connection closed and deleted, notifier closed).
    c_strm_sconn *new_outbound(c_strm_pconn *link, c_strm_port *port, const char *name, c_strm_conn_notifier *notifier,
                               int32_t debug_target);
    // Takes a connection off the active list; the caller holds the lock.
    void unlink(c_strm_sconn *connection);
    // Deletes finished connections (all: every one on the dead list); 1
    // when any was deleted.
    int delete_dead(bool all);
    // A connection's liveness time-out: keeps the shortest and brings the
    // next check forward.
    void note_liveness(int16_t timeout_s);

    // ---- outbound connections ----
    // Opens an outbound connection from parsed connection parameters (the
    // server name ENG, the link list LINKS, default "TCPIP", whose first
    // link must be TCPIP, and ENC): 0 with the connection, 1 or 2 failed
    // with or without an error text, 6 out of memory, 8 no link answered,
    // 10 refused, or the port's connect result. With self_check the
    // server's own names are refused.
    int connect(const cfg_params *params, int self_check, char *error_text, size_t size, int32_t debug_target,
                c_strm_sconn **result);
    // Tries the ports of a link kind (exclude: of every other kind) in
    // order until one answers with a link connection or an error text.
    int open_link(const char *address, int link_type, const char *arguments, const c_encrypt_level &level,
                  int exclude, char *error_text, size_t size, int32_t debug_target, c_strm_port **port_out,
                  c_strm_pconn **link_out, const char *server_name = nullptr);
    // connect, then register the connection: 0, or 1 with message 9499 when
    // it could not be registered.
    int connect_and_register(const cfg_params *params, int self_check, char *error_text, size_t size,
                             int32_t debug_target, c_strm_sconn **result);

    // ---- ports ----
    // Takes the port into the table; false when it is full.
    bool add_port(c_strm_port *port);
    c_strm_port *port_of_type(int link_type);
    bool has_port(int link_type) { return port_of_type(link_type) != nullptr; }
    // The earliest of the ports' next deadlines and the next check time.
    uint64_t next_deadline();

    // ---- the periodic pass ----
    // One pass; returns 0.
    int periodic_pass();
    void liveness_pass(uint64_t now);
    void idle_pass(uint64_t now);
    // Closes every connection at shutdown; delete_dead's answer.
    int close_all();
    // Empties both lists without deleting the connections.
    void forget_all();
    void reset_times();

    // ---- names ----
    // Keeps the first name given.
    void set_server_name(const char *name);
    // 0, 9 when a port refuses it, 6 when memory runs out.
    int add_name(const char *name, int verbose_id);
    bool has_name(const char *name);
    // Lower-cased copies of a null-terminated list (none: empties it); 0 or 6.
    int set_names(const char *const *names);
    void remove_name(const char *name);
    // Once: no new connections, every port stopped, every name withdrawn.
    void stop();
    // The dump directory (empty without engine settings).
    void dump_dir_copy(char *buffer, size_t size);

    c_strm_sconn_list active;
    c_strm_sconn_list dead;
    c_strm_sconn_proxy_list proxies;
    c_strm_lock proxy_lock;
    c_strm_lock lock;
    uint32_t start_time;
    uint32_t pid;
    c_strm_buff_frlist *pool;
    creation_hook_fn creation_hook;
    deletion_hook_fn deletion_hook;
    c_strm_comm_params settings;
    uint8_t flags = 0;
    int32_t slow_pass_count = 0;
    int32_t active_count = 0;
    int16_t shortest_liveness = 32767;
    uint64_t next_check;
    uint64_t last_liveness_pass = 0;
    c_strm_sconn *resume = nullptr;
    uint64_t next_wake;
    int32_t closing_all = 0;
    c_strm_env_notifier *notifier;
    c_strm_env *env;
    int32_t stopping = 0;
    char *server_name = nullptr;
    c_strm_port *ports[kMaxPorts] = {};
    int32_t port_count = 0;
    char **names = nullptr;
    int32_t name_count = 0;
    c_strm_lock names_lock;
    int32_t late_tcpip = 0;  // TCP/IP was started after the databases
    conn_check_fn liveness_check = nullptr;
    conn_check_fn idle_check = nullptr;

private:
    bool add_active(c_strm_sconn *connection);
};
