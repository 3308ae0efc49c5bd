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

#include "bench/stream_pair.h"
#include "engine/net/strm_compress.h"

namespace {

constexpr uint32_t kPayload = 64 * 1024;

std::vector<uint8_t> payload() {
    std::string text;
    for (uint32_t i = 0; text.size() < kPayload; ++i)
        text += "row " + std::to_string(i * 7919 % 100000) + ", name customer" + std::to_string(i % 313) + "; ";
    return std::vector<uint8_t>(text.begin(), text.begin() + kPayload);
}

// The shared pair with the long-value round trip this measure makes.
struct Pair : stream_bench::Pair {
    using stream_bench::Pair::Pair;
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
