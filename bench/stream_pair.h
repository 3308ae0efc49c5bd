// Two server connections joined by a loopback link for the stream
// benchmarks: each packet one side sends is copied into a buffer of the
// other side's own and handed to it, as a receiving link would. Nothing
// waits: everything sent is there before it is read.
#pragma once

#include <cstring>
#include <vector>

#include "engine/net/strm_buffer.h"
#include "engine/net/strm_notifier.h"
#include "engine/net/strm_pconn.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_sconn.h"

namespace stream_bench {

class Events : public c_strm_conn_notifier {
public:
    void close() override {}
    bool wait_signal(uint32_t) override { return false; }  // everything is there before it is read
    void event(int) override {}
    void setup(c_strm_sconn *, int32_t) override {}
    bool exchange(c_strm_conn_notifier *, bool) override { return true; }
    uint32_t connection_number() override { return 1; }
};

class Port : public c_strm_port {
public:
    Port() : c_strm_port(nullptr, nullptr) {}
    uint16_t link_header_length() override { return 0; }
    int link_query() override { return 0; }
    int link_type() override { return STRM_LINK_TCPIP; }
    void release_servers() override {}
    int add_server_name(const char *, int) override { return 1; }
    int remove_server_name(const char *) override { return 1; }
};

// Hands each packet sent to the peer's owner; with capture set it also
// keeps each packet's body as it went out.
class Loop : public c_strm_pconn {
public:
    Loop() : c_strm_pconn(1) {}
    int start_receive() override { return 0; }
    int send(c_strm_buffer *b) override {
        if (capture) plain_bodies->emplace_back(b->packet() + 4, b->packet() + b->packet_length());
        c_strm_sconn *to = peer->owner;
        c_strm_buffer *r = to->free_list->get(true);
        memcpy(r->packet(), b->packet(), b->packet_length());
        r->set_packet_length(b->packet_length());
        to->packet_arrived(r);
        return STRM_LINK_OK;
    }
    int send_now(c_strm_buffer *b) override { return send(b); }
    void close(bool) override { flags |= kClosed; }
    Loop *peer = nullptr;
    bool capture = false;
    std::vector<std::vector<uint8_t>> *plain_bodies = nullptr;
};

// A writer and a reader at one packet size, long values in pieces, with
// compression on both when asked.
struct Pair {
    c_strm_buff_frlist_ord_list ordered{1460};
    Port port;
    Events events;
    Loop *out = new Loop, *in = new Loop;
    c_strm_sconn *writer, *reader;
    explicit Pair(uint16_t packet, bool compressed = false) {
        out->peer = in;
        in->peer = out;
        writer = new c_strm_sconn(nullptr, out, &port, ordered.default_list, nullptr, &events, 1);
        reader = new c_strm_sconn(nullptr, in, &port, ordered.default_list, nullptr, &events, 2);
        writer->register_conn();
        reader->register_conn();
        for (c_strm_sconn *c : {writer, reader}) {
            if (packet > c->buffer_size) c->set_packet_size(packet);
            c->limit_packet_size(packet);
            c->set_piece_mode(2, 10);
            if (compressed) c->compression_setup(0);
        }
    }
    ~Pair() {
        delete writer;
        delete reader;
    }
};

}  // namespace stream_bench
