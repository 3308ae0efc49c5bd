// Compressed packet throughput beside zlib called directly with the same
// settings. Ours: a server connection with compression on writes 64 KB of
// row-like text as one long value; its packets are compressed (level 9,
// 12-bit window, memory level 5, a partial flush per packet, output held
// back while the message goes on), handed across a loopback link to a
// second connection, inflated, split back into packets and read out. The
// peer: the same payload cut into the same plain packet bodies, each
// deflated with the same stream settings and a partial flush, then
// inflated by one inflate stream into a buffer. Both do one deflate and
// one inflate of every byte at the same settings; the ratio is the cost of
// framing, hold-back and splitting around zlib.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/net/strm_buffer.h"
#include "engine/net/strm_compress.h"
#include "engine/net/strm_notifier.h"
#include "engine/net/strm_pconn.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_sconn.h"

namespace {

constexpr uint32_t kPayload = 64 * 1024;

std::vector<uint8_t> payload() {
    std::string text;
    for (uint32_t i = 0; text.size() < kPayload; ++i)
        text += "row " + std::to_string(i * 7919 % 100000) + ", name customer" + std::to_string(i % 313) + "; ";
    return std::vector<uint8_t>(text.begin(), text.begin() + kPayload);
}

class Events : public c_strm_conn_notifier {
public:
    void close() override {}
    bool wait_signal(uint32_t) override { return false; }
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

struct Pair {
    c_strm_buff_frlist_ord_list ordered{1460};
    Port port;
    Events events;
    Loop *out = new Loop, *in = new Loop;
    c_strm_sconn *writer, *reader;
    Pair(uint16_t packet, bool compressed) {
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
    void round(const std::vector<uint8_t> &source, std::vector<uint8_t> &dest) {
        writer->put_value(9, source.data(), uint32_t(source.size()), 0);
        writer->sync_point();
        uint8_t t;
        uint32_t n, total = 0;
        const uint8_t *d;
        reader->get_item(&t, &n, &d);
        reader->get_long_begin(&total);
        for (uint32_t at = 0; at < total;) {
            uint32_t got = reader->get_long_data(dest.data() + at, total - at);
            if (got == 0) break;
            at += got;
        }
        reader->get_long_end();
    }
};

void compressed_ours(benchmark::State &state) {
    Pair p(uint16_t(state.range(0)), true);
    std::vector<uint8_t> source = payload(), dest(kPayload);
    for (auto _ : state) {
        p.round(source, dest);
        benchmark::DoNotOptimize(dest.data());
    }
    if (dest != source) state.SkipWithError("the payload came back changed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

void compressed_peer(benchmark::State &state) {
    // The plain packet bodies our writer lays out for this payload.
    std::vector<std::vector<uint8_t>> bodies;
    {
        Pair p(uint16_t(state.range(0)), false);
        std::vector<uint8_t> source = payload(), dest(kPayload);
        p.out->capture = true;
        p.out->plain_bodies = &bodies;
        p.round(source, dest);
    }
    std::vector<uint8_t> packed(2 * state.range(0) + 64), unpacked(kPayload + 4096);
    z_stream d{}, i{};
    deflateInit2(&d, STRM_ZLIB_LEVEL, Z_DEFLATED, STRM_ZLIB_WINDOW_BITS, STRM_ZLIB_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    inflateInit2(&i, STRM_ZLIB_WINDOW_BITS);
    for (auto _ : state) {
        size_t out = 0;
        for (std::vector<uint8_t> &b : bodies) {
            d.next_in = b.data();
            d.avail_in = uInt(b.size());
            d.next_out = packed.data();
            d.avail_out = uInt(packed.size());
            deflate(&d, Z_PARTIAL_FLUSH);
            i.next_in = packed.data();
            i.avail_in = uInt(packed.size() - d.avail_out);
            i.next_out = unpacked.data() + out;
            i.avail_out = uInt(unpacked.size() - out);
            inflate(&i, Z_PARTIAL_FLUSH);
            out = unpacked.size() - i.avail_out;
        }
        if (out > unpacked.size() - 4096) out = 0;
        benchmark::DoNotOptimize(unpacked.data());
    }
    deflateEnd(&d);
    inflateEnd(&i);
    state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

}  // namespace

BENCHMARK(compressed_ours)->Name("compressed_packets/ours")->Arg(1460)->Arg(16000);
BENCHMARK(compressed_peer)->Name("compressed_packets/peer")->Arg(1460)->Arg(16000);

BENCHMARK_MAIN();
