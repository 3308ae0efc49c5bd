// The discovery responder: a UDP endpoint of the TCP/IP port that answers
// discovery requests for the server name and the alternate server names,
// and counts the answers that come back to the port's own name check.
// Kind 2 sits on a listening address and the listening port; kind 0 on the
// discovery port 2638.
//
// Answers are bounded because a datagram's source can be forged: a request
// gets at most one reply datagram, each source address gets at most
// kAnswersPerSecond replies a second, and a local-only port answers only
// sources that are addresses of this machine.
#pragma once
#include <stdint.h>

#include <atomic>

#include "engine/net/datagram_server.h"

class c_strm_sock_port;
class c_strm_broadcast_pkt;

class SockNameServer : public DatagramServer {
public:
    static constexpr int kAnswersPerSecond = 8;

    SockNameServer(c_strm_sock_port *port, int kind) : port(port), kind(kind) {}
    ~SockNameServer() override;
    // Ends the loop and closes the socket; records the stop time.
    void Stop() override;
    // 1 once the receive loop has ended.
    int wait_stopped();

    int port_to_be_chosen = 0;
    SockNameServer *next_server = nullptr;  // of the same port, newest first
    c_strm_sock_port *port;
    int kind;
    uint64_t stop_time = 0;
    // Replies sent, and requests left unanswered by the per-source limit.
    std::atomic<uint32_t> replies{0}, limited{0};

protected:
    void ReceiveLoop() override;

private:
    // Whether the request is to be answered, and the name to answer with.
    bool answerable(const c_strm_broadcast_pkt &request, char *name, size_t size);
    bool within_rate(const IPAddress &sender, uint64_t now);
    void answer(const c_strm_broadcast_pkt &request, IPAddress &sender);
    struct Recent {
        uint8_t host[16];
        uint64_t window_start;
        int count;
    };
    Recent recent_[32] = {};
};

// Makes a responder on the address (port 0: chosen at the bind), linked at
// the head of the port's list; started at once when asked. None when the
// socket cannot be made.
SockNameServer *strm_add_name_server(c_strm_sock_port *port, const IPAddress &address, int kind, int start_now);
// The responder's socket options: SO_REUSEADDR, SO_REUSEPORT, IPV6_V6ONLY
// (failures ignored: not every family takes every option).
void strm_name_server_options(SockNameServer *server);
