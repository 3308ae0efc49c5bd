// Command-protocol framing beside memcpy: a server connection writes 64 KB
// of payload as 250-byte items (and, second measure, as one long value in
// pieces), the link hands each packet to a second connection, which reads
// every item back into a destination buffer; packet sizes 1460 and 16000.
// Both sides move each payload byte three times: into a packet, across the
// link into a receive buffer, out to the reader's destination. The peer does
// exactly those three memcpy's, packet by packet, with nothing else: the
// ratio is the cost of framing, item headers, packet checks and queueing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/net/strm_buffer.h"
#include "engine/net/strm_notifier.h"
#include "engine/net/strm_pconn.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_sconn.h"

namespace {

constexpr uint32_t kPayload = 262 * 250;  // about 64 KB, whole items
constexpr uint32_t kItem = 250;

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

// Hands each packet sent to the peer's owner in a buffer of its own, as a
// receiving link would.
class Loop : public c_strm_pconn {
public:
    Loop() : c_strm_pconn(1) {}
    int start_receive() override { return 0; }
    int send(c_strm_buffer *b) override {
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
};

struct Pair {
    c_strm_buff_frlist_ord_list ordered{1460};
    Port port;
    Events events;
    Loop *out = new Loop, *in = new Loop;
    c_strm_sconn *writer, *reader;
    explicit Pair(uint16_t packet) {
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
        }
    }
    ~Pair() {
        delete writer;
        delete reader;
    }
};

void items_ours(benchmark::State &state) {
    Pair p(uint16_t(state.range(0)));
    std::vector<uint8_t> source(kPayload, 7), dest(kPayload);
    for (auto _ : state) {
        for (uint32_t at = 0; at < kPayload; at += kItem) {
            uint8_t *d;
            if (p.writer->put_item(9, kItem, 0, &d) != STRM_OK) {
                state.SkipWithError("an item could not be written");
                return;
            }
            memcpy(d, source.data() + at, kItem);
        }
        p.writer->sync_point();
        for (uint32_t at = 0; at < kPayload; at += kItem) {
            uint8_t t;
            uint32_t n;
            const uint8_t *d;
            if (p.reader->get_item(&t, &n, &d) != STRM_OK || n != kItem) {
                state.SkipWithError("an item was lost");
                return;
            }
            memcpy(dest.data() + at, d, n);
        }
        benchmark::DoNotOptimize(dest.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

void long_value_ours(benchmark::State &state) {
    Pair p(uint16_t(state.range(0)));
    std::vector<uint8_t> source(kPayload, 7), dest(kPayload);
    for (auto _ : state) {
        p.writer->put_value(9, source.data(), kPayload, 0);
        p.writer->sync_point();
        uint8_t t;
        uint32_t n, total;
        const uint8_t *d;
        p.reader->get_item(&t, &n, &d);
        p.reader->get_long_begin(&total);
        for (uint32_t at = 0; at < total;) at += p.reader->get_long_data(dest.data() + at, total - at);
        p.reader->get_long_end();
        benchmark::DoNotOptimize(dest.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

// The same bytes copied into a packet, across into a receive buffer and
// out, in packets of the same payload size.
void copies_peer(benchmark::State &state, uint32_t per_packet) {
    std::vector<uint8_t> source(kPayload, 7), dest(kPayload);
    std::vector<uint8_t> packet(state.range(0)), received(state.range(0));
    for (auto _ : state) {
        for (uint32_t at = 0; at < kPayload; at += per_packet) {
            uint32_t n = std::min(per_packet, kPayload - at);
            memcpy(packet.data(), source.data() + at, n);
            benchmark::DoNotOptimize(packet.data());
            memcpy(received.data(), packet.data(), n);
            benchmark::DoNotOptimize(received.data());
            memcpy(dest.data() + at, received.data(), n);
        }
        benchmark::DoNotOptimize(dest.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

// Payload per packet as our side lays it out: whole 252-byte items, or
// large pieces filling the packet.
void items_peer(benchmark::State &state) {
    uint32_t body = uint32_t(state.range(0)) - 4;
    copies_peer(state, (body - 1) / (kItem + 2) * kItem);
}
void long_value_peer(benchmark::State &state) { copies_peer(state, uint32_t(state.range(0)) - 8); }

}  // namespace

BENCHMARK(items_ours)->Name("stream_items/ours")->Arg(1460)->Arg(16000);
BENCHMARK(items_peer)->Name("stream_items/peer")->Arg(1460)->Arg(16000);
BENCHMARK(long_value_ours)->Name("stream_long_value/ours")->Arg(1460)->Arg(16000);
BENCHMARK(long_value_peer)->Name("stream_long_value/peer")->Arg(1460)->Arg(16000);

BENCHMARK_MAIN();
