// The stream environment: the root of the stream layer, one per server
// process. It owns the ordered free lists of packet buffers, the connection
// registry with its link ports, the TLS sessions of the encryption kinds and
// the engine's notifier; it is the only way the engine starts, services and
// stops the links. The runtime platform sees it as a StrmEnv: the object
// asked to release spare link buffers when process memory runs out
// (strm_env_create installs it with strm_env_set; its destruction removes
// it). strm_env_release_memory may be called from any thread, also while an
// allocation is failing; it allocates nothing itself.
// Links are made by port factories that the links install
// (strm_set_port_factory): the TCP/IP link plugs in there; without a factory
// a link type is "not available".
// Order of use: strm_env_create; set_database_names; TLS sessions;
// set_comm_parameters; start_shared_memory; strm_start_links; service and
// next_timer_ms from the engine's notifier task; start_tcpip when TCP/IP
// was deferred; at the end stop_links, service until it answers 0, then
// destroy (which closes every connection), or shutdown (which forgets them).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "engine/net/strm_lock.h"

class CryptoMessageSource;
class c_strm_buff_frlist_ord_list;
class c_strm_env_notifier;
class c_strm_sconn_registry;
class CryptoProviderSet;
class TlsSession;
class c_strm_env;
class c_strm_port;
struct c_strm_comm_params;
struct cfg_keyword;
struct cfg_params;
struct msg_catalog;
struct strm_hook_table;

// Results of starting one link.
enum : int { STRM_START_OK = 0, STRM_START_FAILED = 1, STRM_START_NOT_OFFERED = 8, STRM_START_UNAVAILABLE = 9,
             STRM_START_REFUSED = 10 };
// Start flags collecting those results.
enum : uint32_t { STRM_FLAG_NOT_OFFERED = 0x01, STRM_FLAG_UNAVAILABLE = 0x20, STRM_FLAG_REFUSED = 0x40,
                  STRM_FLAG_FAILED = 0x80 };
uint32_t strm_link_result_flags(int result);
// The error text of start flags (first match: 0x01, 0x20, 0x40 with the
// link's name, 0x80, else a general one); 256-byte buffers are used.
void strm_link_error_text(uint32_t flags, const char *link_name, char *buffer, size_t size);

// A link's way of making its port.
struct strm_port_factory {
    // The link's parameters, checked before the port is made (none: any).
    const cfg_keyword *keywords;
    // The port, or none with `reported`: 1 not available, 3 refused,
    // anything else failed. `params` holds the parsed link arguments.
    c_strm_port *(*make)(c_strm_env *env, const char *server_name, const char *arguments, const cfg_params *params,
                         int local_only, int deferred_type, int *reported);
};
// Installs (or with none removes) the factory of a link type (2 or 6).
void strm_set_port_factory(int link_type, const strm_port_factory *factory);

// Live environments.
int strm_env_instance_count();

class StrmEnv {
public:
    virtual ~StrmEnv() = default;
    // Releases the spare buffers of all links under the environment's own
    // lock; true when anything was released.
    virtual bool ReleaseSpareBuffers() = 0;
};

// Installs (or, with null, removes) the process's environment.
void strm_env_set(StrmEnv *env);
// Non-zero when the environment exists and released anything.
int strm_env_release_memory();

class c_strm_env : public StrmEnv {
public:
    // default_packet_size 0 gives 1460.
    c_strm_env(c_strm_env_notifier *notifier, uint16_t default_packet_size);
    // Closes every connection unless shut down; removes itself as the
    // process's environment.
    ~c_strm_env() override;

    // Deletes the environment and, when asked, the notifier.
    void destroy(bool delete_notifier);
    // Final teardown of the other path: forgets the connections without
    // deleting them, then destroys without deleting the notifier.
    void shutdown();

    // ---- links ----
    int start_link(int link_type, const char *server_name, const char *arguments, int32_t debug_target);
    // 1 ok (also when nothing could be started but no error text is owed), 0 failed.
    int start_shared_memory(const char *server_name, int *started, char *error_text, int32_t debug_target);
    // Starts TCP/IP after the databases: 1 when it runs afterwards.
    int start_tcpip(const char *server_name, char *error_text);
    void stop_links();
    int set_database_names(const char *const *names);
    int add_database_name(const char *name, int verbose_id = 0);
    void remove_database_name(const char *name);

    // ---- service ----
    // 5 when the registry's pass reports more work, else 0.
    int service();
    // False when no timed event is pending; else the milliseconds until the
    // next one (0 when due).
    bool next_timer_ms(uint32_t *ms);

    // ---- settings ----
    void set_liveness_default(int16_t seconds) { liveness_default_ = seconds; }
    // The value set, or 120 when unset (-1).
    int16_t liveness_default() const { return liveness_default_ == -1 ? int16_t(120) : liveness_default_; }
    void set_idle_timeout(int16_t minutes) { idle_timeout_ = minutes; }
    int16_t idle_timeout() const { return idle_timeout_; }
    void set_packet_dump_dir(const char *dir);
    const char *packet_dump_dir() const { return packet_dump_dir_; }
    void set_comm_parameters(const c_strm_comm_params *params);
    // The encryption kinds the server allows (bit 1 << kind); only TLS kinds
    // (2 to 4), or none, make encryption required.
    void set_allowed_encryption(uint32_t mask) { allowed_encryption = mask; }
    bool encryption_required() const { return (allowed_encryption & ~0x1Cu) == 0; }
    c_strm_env(const c_strm_env &) = delete;
    c_strm_env &operator=(const c_strm_env &) = delete;

    bool ReleaseSpareBuffers() override { return release_memory(); }
    bool release_memory();

    // The session of a TLS kind (2 ECC, 3 RSA, 4 FIPS RSA) and role (1 server,
    // 2 client) with one more reference, or none.
    TlsSession *get_tls_session(int kind, int role);
    // Stores a session (its reference passes to the environment).
    void set_tls_session(int kind, TlsSession *session, int role);

    c_strm_buff_frlist_ord_list *buffers;
    c_strm_sconn_registry *registry;
    c_strm_env_notifier *notifier;
    int32_t shut_down = 0;
    c_strm_lock tls_lock;
    TlsSession *tls_sessions[3][2] = {};
    CryptoProviderSet *providers;  // where TLS sessions come from (the process's set)
    int32_t deferred_link_type = 1;  // 6: TCP/IP starts after the databases
    uint16_t links_started = 0;      // through link lists
    msg_catalog *catalog = nullptr;
    uint8_t id[16] = {};
    uint32_t allowed_encryption = 0x03;  // none and simple
    // The message of the last link start refused for its parameters (the
    // failing parameter named, never a value).
    char start_error[256] = {};

private:
    int16_t liveness_default_ = -1;
    int16_t idle_timeout_ = 0;
    char *packet_dump_dir_ = nullptr;
};

// 0 with the environment (installed as the process's), or 1 when the hook
// table is incomplete or the object cannot be made.
int strm_env_create(c_strm_env **out, c_strm_env_notifier *notifier, uint16_t default_packet_size,
                    const strm_hook_table *hooks, int deferred_link_type, msg_catalog *catalog);
// The 32 lower-case hex digits of the MD5 digest of a name (buffer cleared
// first; sizes of 33 are used).
void strm_name_digest(const char *name, char *buffer, size_t size);
// The TLS layer's lock callback: the environment's TLS lock.
void strm_tls_lock_callback(c_strm_env *env, int take);

// Makes the environment's TLS session of a kind and role from an option text
// (name=value pairs separated by ";", or none); 1, or 0 with the reason in
// message.
int strm_tls_session_create(c_strm_env *env, int kind, int role, const char *options, char *message, size_t size);
// Where the texts of TLS failures come from: the server's message catalogue.
const CryptoMessageSource *strm_tls_messages();
