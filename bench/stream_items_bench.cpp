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

#include "bench/stream_pair.h"

namespace {

constexpr uint32_t kPayload = 262 * 250;  // about 64 KB, whole items
constexpr uint32_t kItem = 250;

using stream_bench::Pair;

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
