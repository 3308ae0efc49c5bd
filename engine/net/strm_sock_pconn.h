// One TCP connection of the TCP/IP link: accepted by a listener or opened
// by an outgoing connect. It turns the socket's byte stream into whole
// packets in buffers of its owner's free list and hands each to the owning
// server connection; it sends the owner's packets through the poll thread.
//
// Receiving: one receive is outstanding at a time, into the free room of
// the current buffer (starts from several threads at once post one: the
// pending mark is taken by compare-and-swap); a completion frames what arrived by the header's
// length (big-endian, offset 2), splits packets that came together (the
// tail moves to a fresh buffer), and posts the next receive. The first
// packet must be an AppConnect (25), a TDS login (2) or a TDS discovery
// request (27); any other type, a length of 3 or less or one beyond the
// buffer's room drops the connection: the owner is terminated with 100001.
// An orderly end or a receive error terminates the owner with the error.
//
// TLS: once the owner has switched TLS on (after the clear AppConnect
// exchange), received bytes are ciphertext: they are pushed into the TLS
// object and the plaintext is read back, never more than the rest of the
// packet being framed, so packets never merge; reads on the socket
// service never wait for input (that input could only come through the
// same service). With TLS sending on, a packet goes out through the TLS
// object in one write. A TLS failure prints one line per connection, the
// peer's address and the TLS layer's own text (never bytes the peer sent),
// and ends only this connection: its socket is shut down, and the orderly
// end that follows terminates the owner.
//
// Sending: one send at a time (the owner keeps to that); it completes on the
// socket service, which hands the buffer back to the owner. Raw TLS bytes
// written from the socket service (handshake answers) go straight to the
// descriptor, waiting for room at most kRawSendWaitMs: a send through the
// service from its own worker would wait for itself.
//
// Destruction closes the descriptor through the poll thread, which ends a
// transfer still waiting on it, and then waits until the service has let go
// of both completions, however long that takes, before it hands back the
// buffers: a handler that was already running when the connection let go
// of its completions still frames into them, and nothing it still holds is
// freed under it.
//
// Not built yet: the answer to a TDS discovery request (such a packet is
// returned to the free list unanswered).
#pragma once
#include <stdint.h>

#include <atomic>

#include "engine/net/ip_address.h"
#include "engine/net/sock_io.h"
#include "engine/net/socket.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_lock.h"
#include "engine/net/strm_pconn.h"

class c_strm_env;
class c_strm_sock_pconn;

// The longest a raw TLS send from the socket service waits for room.
constexpr int kRawSendWaitMs = 5000;

class c_strm_sock_pconn : public c_strm_pconn {
public:
    // An accepted connection: takes over the socket's descriptor.
    c_strm_sock_pconn(const Socket &accepted, const char *peer_text, int peer_is_local, const IPAddress &peer,
                      uint16_t local_port, c_strm_port *port, c_strm_env *env, uint32_t connection_number);
    // An outgoing connection to `server`.
    c_strm_sock_pconn(const Socket &connected, const IPAddress &server, c_strm_port *port, c_strm_env *env,
                      uint32_t connection_number);
    ~c_strm_sock_pconn() override;

    int start_receive() override;
    int set_owner(c_strm_sconn *connection) override;
    void clear_owner() override;
    int send(c_strm_buffer *buffer) override;
    int send_now(c_strm_buffer *buffer) override;
    int send_raw(const void *bytes, uint32_t length) override;
    bool is_closed() override;
    void close(bool forced) override;
    uint8_t *local_address_blob() override;
    uint16_t local_port() override { return local_port_; }
    uint16_t peer_port() override { return peer_.Port(); }

    // The receive completion's handler.
    void on_received(int error, int count);
    // The send completion's handler.
    void on_sent(c_strm_buffer *buffer);

    c_strm_msg_sink sink;
    int32_t verbose_id = 0;

private:
    // A completion of the connection's own: the connection waits, once,
    // until the service has let go of it (its handler has returned).
    struct LinkCompletion : SockCompletion {
        void Dropped() override { SignalLetGo(); }
        void let_go() {
            if (gone) return;
            gone = true;
            LetGo();
        }
        std::atomic<c_strm_sock_pconn *> connection{nullptr};
        bool gone = false;
    };
    struct RxCompletion : LinkCompletion {
        ~RxCompletion() override { let_go(); }
        void Complete() override;
    };
    struct TxCompletion : LinkCompletion {
        ~TxCompletion() override { let_go(); }
        void Complete() override;
        c_strm_buffer *sent = nullptr;
        c_strm_env *env = nullptr;
    };

    void init(int peer_is_local, const char *peer_text);
    void post_receive();
    void drop();
    // A TDS discovery request on the connection: answered with the server
    // name (or the alternate name it wants), unless it asks for a database
    // that is not running.
    void answer_discovery(const uint8_t *bytes, uint32_t length);
    void give_back(c_strm_buffer *b);
    // Frames `count` new plaintext bytes of the current buffer; false when
    // the connection was dropped.
    bool frame(uint32_t count);
    // Pushes ciphertext and frames the plaintext it gives; false when the
    // connection was dropped.
    bool tls_feed(const uint8_t *bytes, uint32_t count);
    // Reads and frames plaintext until none is left; false: dropped.
    bool tls_drain();
    // A TLS failure: reported once, the TLS object closed, the socket shut.
    void tls_failed();
    void receive_next();
    int send_direct(const void *bytes, uint32_t length);

    TcpSysSocket socket_;
    c_strm_buffer *current_ = nullptr;
    uint32_t held_ = 0;  // bytes in the current buffer not yet delivered
    c_strm_buffer *tls_in_ = nullptr;  // raw bytes while TLS is on
    uint8_t *rx_at_ = nullptr;         // where the posted receive lands
    int tls_error_reported_ = 0;
    c_strm_env *env_;
    c_strm_port *port_;
    int first_packet_seen_ = 0;
    IPAddress peer_;
    uint16_t local_port_;
    std::atomic<int> rx_pending_{0}, tx_pending_{0};
    // The owner against the handlers: a task lock, since the owner is called
    // under it and may wait there (a fiber holding an OS mutex across a wait
    // would stall its scheduler thread, or let another fiber of that thread
    // take the mutex again).
    c_strm_lock owner_m_;
    int owner_seen_ = 0;
    RxCompletion rx_;
    TxCompletion tx_;
};
