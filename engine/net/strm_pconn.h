// The link connection base: the transport end of one client connection,
// below the server connection (c_strm_sconn) that owns it. The TCP/IP and
// shared-memory links derive from it. It fixes the operations every link
// offers with their result codes (0 done, 4 failed or not offered, 5 closed,
// 7 pending: the link finishes later and tells its owner), the fields the
// owner and the link share, and the start of TLS on a connection.
//
// Address blob: byte 0 the link type (2 shared memory, 6 TCP/IP, 9 none),
// byte 1 the length of the text with its NUL, then the text and its NUL; an
// empty blob is {type, 0, 0}. Blobs are allocated one byte longer (length
// byte + 3), so that a copy of that many bytes never reads past one.
// No lock of its own: each link guards its owner and state its own way.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "utils/config/encrypt_level.h"
#include "utils/containers/c_utils_list.h"

class c_strm_buff_frlist;
class c_strm_buffer;
class c_strm_port;
class c_strm_sconn;
class c_strm_sconn_registry;
class TlsConnection;

enum : int { STRM_LINK_OK = 0, STRM_LINK_FAILED = 4, STRM_LINK_CLOSED = 5, STRM_LINK_PENDING = 7 };

// A new blob for a link type and a display text (none or empty: the empty
// blob); texts longer than 254 characters are cut.
uint8_t *strm_address_blob_new(int link_type, const char *text);
// Bytes a copy of the blob takes (length byte + 3).
uint32_t strm_address_blob_size(const uint8_t *blob);
uint8_t *strm_address_blob_copy(const uint8_t *blob);
// The blob's text ("" for an empty blob).
const char *strm_address_blob_text(const uint8_t *blob);
// The connection registry of the environment that owns the port; none
// for a port without an environment.
c_strm_sconn_registry *c_strm_port_registry(const c_strm_port *port);

class c_strm_pconn : public c_utils_link {
public:
    explicit c_strm_pconn(uint32_t connection_number);
    ~c_strm_pconn() override;
    c_strm_pconn(const c_strm_pconn &) = delete;
    c_strm_pconn &operator=(const c_strm_pconn &) = delete;

    // Starts or continues taking packets for the owner: 0, 4 (no buffer) or 5.
    virtual int start_receive() = 0;
    // Stores the owner (none allowed); 1 when an owner is now set.
    virtual int set_owner(c_strm_sconn *connection);
    // 0 sent, 4 failed, 5 closed, 7 pending (the send completion follows).
    virtual int send(c_strm_buffer *buffer) = 0;
    // Writes at once; 0, or 4 where not offered.
    virtual int send_now(c_strm_buffer *buffer) = 0;
    virtual bool is_closed() { return (flags & kClosed) != 0; }
    // forced: close at once, without an orderly shutdown of the transport.
    virtual void close(bool forced) = 0;
    virtual int peer_alive() { return 1; }
    // A new blob of the local address; the base: an empty blob of type 9.
    virtual uint8_t *local_address_blob();
    virtual uint16_t local_port() { return 0; }
    virtual uint16_t peer_port() { return 0; }
    // Gives memory back when memory runs short; nothing to give in the base.
    virtual int release_memory() { return 0; }
    virtual void clear_owner() { owner = nullptr; }
    // Raw bytes straight to the transport (the TLS layer's send).
    virtual int send_raw(const void *bytes, uint32_t length) { return 0; }

    void set_name(const char *text);
    // Bytes the TLS object holds for reading.
    uint32_t tls_pending() const;
    // Lets the TLS object send its closing alert.
    void tls_close_notify();
    const char *tls_peer_text() const;
    // True while the TLS handshake of an active TLS layer is not complete.
    bool tls_handshake_running() const;
    // 1 when TLS now runs on the connection, else 0.
    int start_tls();
    uint8_t *copy_address_blob() const;

    enum : uint8_t { kClosed = 0x01 };

    uint8_t *address_blob = nullptr;
    c_strm_buff_frlist *packet_free_list = nullptr;  // the owner's child list
    char *name = nullptr;
    uint8_t flags = 0;
    // Seconds the owner waits between reads while it drains the link; passed
    // on to the engine's connection events.
    uint32_t wait_seconds = 5;
    uint32_t connection_number;
    c_strm_sconn *owner = nullptr;
    uint32_t tls_on = 0;  // the negotiated level is a TLS kind
    c_encrypt_level encryption;
    TlsConnection *tls = nullptr;
    uint32_t tls_send = 0;        // sends go through the TLS object
    uint32_t start_tls_mark = 0;  // the owner asked for TLS to start
};
