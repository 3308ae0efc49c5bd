// Packet compression of a server connection. Each direction is one zlib
// stream (zlib wrapper, level 9, 12-bit window, memory level 5, default
// strategy) that runs across packets and messages; a compressed packet
// (type 24, status 0x40) carries a segment of it ending at a partial
// flush, so the bytes of all compressed bodies in a row equal what zlib
// gives for the plain bodies, each followed by Z_PARTIAL_FLUSH.
//
// The sender holds compressed output back while a message goes on and a
// further packet's output is likely to fit (a running ratio estimate), so
// that a multi-packet message leaves in few full packets; at most
// kMaxHeldPackets plain packets go into one compressed packet. Packets
// shorter than the threshold (120 bytes by default) go uncompressed; a
// packet whose output does not fit one packet goes uncompressed and resets
// the sender's stream, and the receiver resets its own on seeing an
// uncompressed data packet of at least the threshold's length.
//
// The receiver splits what one compressed packet inflates to into plain
// packets at item boundaries. Inflated output is bounded: more than
// kMaxInflatedPackets packets of the negotiated size from one compressed
// packet is refused (the connection is terminated with 100001), so a
// small packet cannot make the server queue memory without end.
#pragma once
#include <stdint.h>
#include <zlib.h>

class c_strm_buffer;

struct c_strm_compression {
    static constexpr int kMaxHeldPackets = 32;
    static constexpr int kMaxInflatedPackets = 64;
    static constexpr int32_t kDefaultThreshold = 120;

    int32_t threshold = kDefaultThreshold;
    z_stream inflater{}, deflater{};
    bool inflater_ready = false, deflater_ready = false;
    uint8_t *inflate_buffer = nullptr;  // B + 1
    uint8_t *deflate_buffer = nullptr;  // 2B + 1
    uint32_t buffer_size = 0;           // B at set-up
    int16_t pending = 0;                // compressed bytes held back
    int32_t ratio = 5000;               // hundredths of a percent, compressed to plain
    c_strm_buffer *pending_packet = nullptr;
    bool pending_scrambled = false;
    int32_t armed = 1;
    int held_packets = 0;  // plain packets whose output is held back
};

// The zlib settings of both streams.
constexpr int STRM_ZLIB_LEVEL = 9;
constexpr int STRM_ZLIB_WINDOW_BITS = 12;
constexpr int STRM_ZLIB_MEM_LEVEL = 5;
