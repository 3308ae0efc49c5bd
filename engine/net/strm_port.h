// A link port: one way in which clients reach the server (TCP/IP, shared
// memory). The environment creates one per configured link and asks it
// through these operations; server connections ask their port the link's
// kind, its link header length, whether it sends liveness packets and
// accepts TDS, its next timer time and the display form of an address.
// The base answers what a link without the feature answers.
#pragma once
#include <stddef.h>
#include <stdint.h>

class c_strm_env;
class c_strm_env_notifier;

// Link type codes.
enum : int { STRM_LINK_SHARED_MEMORY = 2, STRM_LINK_TCPIP = 6, STRM_LINK_NONE = 9 };
// "No time" for deadlines of the process clock: the largest signed value.
constexpr uint64_t STRM_TIME_NONE = 0x7FFFFFFFFFFFFFFFull;

class c_strm_port {
public:
    c_strm_port(c_strm_env_notifier *notifier, c_strm_env *env) : notifier(notifier), env(env) {}
    virtual ~c_strm_port() = default;
    c_strm_port(const c_strm_port &) = delete;
    c_strm_port &operator=(const c_strm_port &) = delete;

    // Starts the port with the environment's default free list: 0 started,
    // 8 not available, anything else failed.
    virtual int start(class c_strm_buff_frlist *free_list, void *data, int32_t debug_target) { return 0; }
    // Opens an outbound link connection to `address` (none: the port's
    // default) with the link's arguments and encryption: 0 with the link
    // connection, 3 not found, other values failed (an error text may be
    // set). The base offers none.
    virtual int connect(const char *address, const char *arguments, const class c_encrypt_level &level,
                        char *error_text, size_t size, int32_t debug_target, class c_strm_pconn **link) {
        return 8;
    }
    // The same for a server looked for by name (none: as connect): a port
    // that can find servers by name does so; the base connects to the
    // address.
    virtual int connect_named(const char *server_name, const char *address, const char *arguments,
                              const class c_encrypt_level &level, char *error_text, size_t size, int32_t debug_target,
                              class c_strm_pconn **link) {
        return connect(address, arguments, level, error_text, size, debug_target, link);
    }
    // Bytes of link header in front of a packet in a buffer.
    virtual uint16_t link_header_length() = 0;
    virtual int link_query() = 0;
    virtual int link_type() = 0;
    virtual int release_memory() { return 0; }
    virtual int needs_liveness() { return 1; }
    virtual void stop() {}
    virtual void release_servers() = 0;
    // The display text of an address blob: at most size - 1 characters and a
    // NUL (nothing with size 0); the base gives the empty text.
    virtual void address_text(const uint8_t *blob, char *buffer, size_t size);
    virtual int supports_tls() { return 0; }
    virtual void registry_hook() {}
    virtual int add_server_name(const char *name, int verbose_id) = 0;
    virtual int remove_server_name(const char *name) = 0;
    virtual void set_discovery_level(int level) {}
    virtual int tds_allowed() { return 0; }
    // Milliseconds of the process clock; the largest value means none.
    virtual uint64_t next_deadline() { return STRM_TIME_NONE; }
    virtual void on_timer() {}

    c_strm_env_notifier *notifier;
    c_strm_env *env;
};
