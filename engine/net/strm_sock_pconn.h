// One TCP connection of the TCP/IP link: accepted by a listener or opened
// by an outgoing connect. It turns the socket's byte stream into whole
// packets in buffers of its owner's free list and hands each to the owning
// server connection; it sends the owner's packets through the poll thread.
//
// Receiving: one receive is outstanding at a time, into the free room of
// the current buffer; a completion frames what arrived by the header's
// length (big-endian, offset 2), splits packets that came together (the
// tail moves to a fresh buffer), and posts the next receive. The first
// packet must be an AppConnect (25), a TDS login (2) or a TDS discovery
// request (27); any other type, a length of 3 or less or one beyond the
// buffer's room drops the connection: the owner is terminated with 100001.
// An orderly end or a receive error terminates the owner with the error.
//
// Sending: one send at a time (the owner keeps to that); it completes on the
// socket service, which hands the buffer back to the owner.
//
// Destruction closes the descriptor through the poll thread, which ends a
// transfer still waiting on it, and then waits until the service has let go
// of both completions, however long that takes: nothing it still holds is
// freed under it.
//
// Not built yet: TLS on the connection (the TLS feed and sends through the
// TLS object), the answer to a TDS discovery request (such a packet is
// returned to the free list unanswered) and the socket buffer sizes of the
// port's parameters.
#pragma once
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "engine/net/ip_address.h"
#include "engine/net/sock_io.h"
#include "engine/net/socket.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_pconn.h"

class c_strm_env;
class c_strm_sock_pconn;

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
    struct RxCompletion : SockCompletion {
        ~RxCompletion() override { LetGo(); }
        void Complete() override;
        void Dropped() override { SignalLetGo(); }
        std::atomic<c_strm_sock_pconn *> connection{nullptr};
    };
    struct TxCompletion : SockCompletion {
        ~TxCompletion() override { LetGo(); }
        void Complete() override;
        void Dropped() override { SignalLetGo(); }
        std::atomic<c_strm_sock_pconn *> connection{nullptr};
        c_strm_buffer *sent = nullptr;
        c_strm_env *env = nullptr;
    };

    void init(int peer_is_local, const char *peer_text);
    void post_receive();
    void drop();
    void give_back(c_strm_buffer *b);

    TcpSysSocket socket_;
    c_strm_buffer *current_ = nullptr;
    uint32_t held_ = 0;  // bytes in the current buffer not yet delivered
    c_strm_env *env_;
    c_strm_port *port_;
    int first_packet_seen_ = 0;
    IPAddress peer_;
    uint16_t local_port_;
    std::atomic<int> rx_pending_{0}, tx_pending_{0};
    std::recursive_mutex owner_m_;  // the owner against the handlers
    int owner_seen_ = 0;
    RxCompletion rx_;
    TxCompletion tx_;
};
