// Packet compression of a server connection: set-up and teardown, the
// sender's compression with hold-back, the receiver's inflate and split,
// and the paired resets.
#include <string.h>

#include "engine/net/strm_buffer.h"
#include "engine/net/strm_compress.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_sconn.h"
#include "utils/containers/mem_alloc.h"

namespace {
// The product is taken in 64 bits so it cannot wrap: 65536 items of 65536 bytes would come out as
// 0 in 32 bits. Zero and anything above 0x7FFFFFFF give Z_NULL, which zlib treats as out of
// memory.
voidpf z_alloc(voidpf, uInt items, uInt size) {
    uint64_t n = uint64_t(items) * size;
    if (n == 0 || n > 0x7FFFFFFF) return Z_NULL;
    return mem_try_alloc(uint32_t(n));
}
void z_free(voidpf, voidpf p) { mem_free(p); }

// The packet header's length is stored high byte first, so 4096 becomes 0x10 0x00. Lengths inside
// items are little-endian; the two must not be mixed.
void put_be16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The largest item boundary at or below `limit` within data[0..n).
uint32_t item_split(const uint8_t *data, uint32_t n, uint32_t limit) {
    // Walks item by item, since a packet may end only between items. An ordinary item takes 1 + L
    // bytes, because L counts the type and the data: L = 5 moves on by 6. The result is 0 when
    // even the first item passes `limit` or is incomplete.
    uint32_t at = 0, best = 0;
    while (at < n) {
        uint32_t l = data[at];
        uint32_t next;
        if (l >= STRM_LONG_MARK) {
            next = at + 2;  // a long-value marker: L and T
        } else if (l == 3 && at + 1 < n && data[at + 1] == STRM_ITEM_LARGE_PIECE) {
            // An 0xC3 item: its u16 count of raw bytes follows.
            if (at + 4 > n) break;
            // The count covers only the raw bytes, so L, T and the count itself add 4: a count of
            // 300 puts the next item 304 bytes on.
            uint32_t raw = uint32_t(data[at + 2]) | uint32_t(data[at + 3]) << 8;
            next = at + 4 + raw;
        } else {
            next = at + 1 + (l ? l : 1);
        }
        if (next > limit || next > n) break;
        best = next;
        at = next;
    }
    return best;
}
}  // namespace

// Returns 1 when compression is on, also if it already was, and 0 when a buffer or a zlib stream
// could not be had. A threshold of 0 selects the default.
int c_strm_sconn::compression_setup(int32_t threshold) {
    if (compression) return 1;
    auto *z = new c_strm_compression;
    z->buffer_size = buffer_size;
    z->inflate_buffer = static_cast<uint8_t *>(mem_try_alloc(uint32_t(buffer_size) + 1));
    // Twice the packet size, because held output of up to one packet body can be followed by the
    // output of one more packet before the two are separated.
    z->deflate_buffer = static_cast<uint8_t *>(mem_try_alloc(2 * uint32_t(buffer_size) + 1));
    z->threshold = threshold ? threshold : c_strm_compression::kDefaultThreshold;
    bool ok = z->inflate_buffer && z->deflate_buffer;
    if (ok) {
        z->deflater.zalloc = z_alloc;
        z->deflater.zfree = z_free;
        ok = deflateInit2_(&z->deflater, STRM_ZLIB_LEVEL, Z_DEFLATED, STRM_ZLIB_WINDOW_BITS, STRM_ZLIB_MEM_LEVEL,
                           Z_DEFAULT_STRATEGY, "1.2.1", int(sizeof(z_stream))) == Z_OK;
        z->deflater_ready = ok;
    }
    if (ok) {
        z->inflater.zalloc = z_alloc;
        z->inflater.zfree = z_free;
        ok = inflateInit2_(&z->inflater, STRM_ZLIB_WINDOW_BITS, "1.2.1", int(sizeof(z_stream))) == Z_OK;
        z->inflater_ready = ok;
    }
    // Assigned before the result is checked so that compression_teardown can find a half-built
    // object; the two ready flags tell it which zlib streams to end.
    compression = z;
    if (!ok) {
        compression_teardown();
        return 0;
    }
    flags_c |= C_COMPRESSION;
    return 1;
}

void c_strm_sconn::compression_teardown() {
    c_strm_compression *z = compression;
    if (!z) return;
    compression = nullptr;
    flags_c &= ~C_COMPRESSION;
    if (z->deflater_ready) deflateEnd(&z->deflater);
    if (z->inflater_ready) inflateEnd(&z->inflater);
    mem_free(z->inflate_buffer);
    mem_free(z->deflate_buffer);
    if (z->pending_packet) release_buffer(z->pending_packet);
    delete z;
}

// Forgets the deflate history and drops held output and a waiting packet without sending them. The
// receiving end's inflater must restart at the same point in the stream, or later packets refer to
// history it does not share.
void c_strm_sconn::compression_reset_sender() {
    c_strm_compression *z = compression;
    if (!z) return;
    deflateReset(&z->deflater);
    z->pending = 0;
    z->held_packets = 0;
    if (z->pending_packet) release_buffer(z->pending_packet);
    z->pending_packet = nullptr;
}

void c_strm_sconn::compression_reset_receiver() {
    if (compression) inflateReset(&compression->inflater);
}

// Turns `b` into a compressed packet holding the first k bytes of deflate_buffer. The header's
// length includes its own 4 bytes.
void c_strm_sconn::write_compressed(c_strm_buffer *b, uint32_t k, uint8_t status) {
    uint8_t *packet = b->packet();
    memcpy(packet + 4, compression->deflate_buffer, k);
    packet[0] = STRM_PKT_DATA;
    packet[1] = uint8_t(status | STRM_ST_COMPRESSED);
    put_be16(packet + 2, k + 4);
    b->set_packet_length(uint16_t(k + 4));
    if (b == send_packet) {
        write_pos = packet + k + 4;
        // Limit and position are made equal so that no plain item can be added behind the
        // compressed bytes.
        write_limit = write_pos;
    }
}

c_strm_buffer *c_strm_sconn::new_packet_buffer() {
    c_strm_buffer *b = free_list ? free_list->get(link_type() != STRM_LINK_SHARED_MEMORY) : nullptr;
    if (!b) return nullptr;
    b->set_link_header_length(port ? port->link_header_length() : 0);
    b->set_packet_length(0);
    memset(b->packet(), 0, 4);
    b->packet()[0] = STRM_PKT_DATA;
    return b;
}

// Holds or writes the k compressed bytes at the front of deflate_buffer. With `b` given, 0 means
// held with nothing to send and 1 means `b` is ready. Without `b`, 1 means held, 2 means a new
// pending_packet was made and -1 means no buffer was available.
int c_strm_sconn::compression_decide(c_strm_buffer *b, uint32_t k, uint8_t status) {
    c_strm_compression *z = compression;
    const uint32_t m = packet_size(), d = m - 4;
    // Output is held while the free room is at least half a body times the average ratio. With m =
    // 4096 and ratio 5000 that is 2046 * 5000 / 10000 = 1023 bytes, so k up to 3069 is held. The
    // end of a message is not held back, nor is more than kMaxHeldPackets in a row.
    if (!(status & STRM_ST_EOM) && z->held_packets < c_strm_compression::kMaxHeldPackets &&
        int64_t(d) - int64_t(k) >= int64_t(d / 2) * z->ratio / 10000) {
        z->pending = int16_t(k);
        ++z->held_packets;
        return b ? 0 : 1;
    }
    bool made = false;
    if (!b) {
        b = new_packet_buffer();
        if (!b) return -1;
        z->pending_packet = b;
        z->pending_scrambled = false;
        made = true;
    }
    write_compressed(b, k, status);
    z->pending = 0;
    z->held_packets = 0;
    return made ? 2 : 1;
}

int c_strm_sconn::compress_send_packet(c_strm_buffer *b) {
    c_strm_compression *z = compression;
    uint8_t *packet = b->packet();
    const uint32_t L = uint32_t(b->packet_length()) - 4;
    const uint8_t status = packet[1];
    const uint32_t m = packet_size();
    z->deflater.next_in = packet + 4;
    z->deflater.avail_in = L;
    z->deflater.next_out = z->deflate_buffer + z->pending;
    // One byte more than a packet body can hold is offered. If n reaches m - 3 the output was
    // filled, and deflate may have more to give, so the packet is treated as not compressible.
    z->deflater.avail_out = m - 3;
    int rc = deflate(&z->deflater, Z_PARTIAL_FLUSH);
    const uint32_t n = (m - 3) - z->deflater.avail_out;
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || n > m - 4 || z->deflater.avail_in != 0) {
        int result = 1;
        if (z->pending) {
            // The held bytes leave first, in a new packet; this one follows plain.
            c_strm_buffer *held = new_packet_buffer();
            if (!held) return -1;
            write_compressed(held, uint32_t(z->pending), uint8_t(status & ~3));
            z->pending_packet = b;
            z->pending_scrambled = false;
            send_packet = held;
            write_pos = held->packet() + z->pending + 4;
            write_limit = write_pos;
            result = 2;
        }
        z->pending = 0;
        z->held_packets = 0;
        z->armed = 0;
        // The deflater has already taken in this packet's bytes, but they travel plain. Its
        // history is therefore discarded, so later output cannot refer back to them.
        deflateReset(&z->deflater);
        return result;
    }
    // A running average scaled to 10000: packets that steadily shrink to half settle at 5000,
    // since 4950 + 50 = 5000. Last packets of a message are left out, and the test of L avoids a
    // division by zero.
    if (!(status & STRM_ST_EOM) && L) z->ratio = z->ratio * 99 / 100 + int32_t(100 * n / L);
    if (uint32_t(z->pending) + n <= m - 4) return compression_decide(b, uint32_t(z->pending) + n, status);
    // Held and new output do not fit together. With m = 4096, 3000 held and 2000 new bytes make
    // 5000, above 4092, so `b` carries the 3000 and the 2000 move to the front to be held or put
    // in a second packet.
    write_compressed(b, uint32_t(z->pending), uint8_t(status & ~3));
    memmove(z->deflate_buffer, z->deflate_buffer + z->pending, n);
    z->held_packets = 0;
    return compression_decide(nullptr, n, status);
}

int c_strm_sconn::decompress_packet(c_strm_buffer *b) {
    c_strm_compression *z = compression;
    uint8_t *packet = b->packet();
    const uint32_t length = b->packet_length();
    const uint8_t status = packet[1];
    const uint32_t B = z->buffer_size;
    // Limits how far one packet may expand, counted over all turns of the loop.
    const uint64_t most = uint64_t(c_strm_compression::kMaxInflatedPackets) * packet_size();
    uint64_t produced = 0;
    z->inflater.next_in = packet + 4;
    z->inflater.avail_in = length - 4;
    uint32_t kept = 0;
    // The compressed length is taken off and each plain packet adds its own, so a 1000-byte packet
    // that becomes 4096 bytes changes the counter by 3096.
    count(CNT_BYTES_RECEIVED_UNCOMP, -int64_t(length));
    for (;;) {
        z->inflater.next_out = z->inflate_buffer + kept;
        z->inflater.avail_out = B - kept - 3;
        int rc = inflate(&z->inflater, Z_PARTIAL_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR) return 0;
        uint32_t got = (B - kept - 3) - z->inflater.avail_out;
        produced += got;
        if (produced > most) return 0;
        uint32_t n = kept + got;
        // A filled output gives n = B - 3, one byte more than a body holds, so n <= B - 4 shows
        // that inflate stopped with room to spare. This last part goes back into `b` with the
        // original status bits.
        if (n <= B - 4 && (z->inflater.avail_out != 0 || z->inflater.avail_in == 0)) {
            if (z->inflater.avail_in != 0 && got == 0) return 0;  // no progress with input left
            memcpy(packet + 4, z->inflate_buffer, n);
            packet[0] = STRM_PKT_DATA;
            packet[1] = uint8_t(status & ~STRM_ST_COMPRESSED);
            put_be16(packet + 2, n + 4);
            b->set_packet_length(uint16_t(n + 4));
            count(CNT_BYTES_RECEIVED_UNCOMP, n + 4);
            return 1;
        }
        uint32_t split = item_split(z->inflate_buffer, n, B - 4);
        if (split == 0) return 0;  // no whole item fits a packet
        c_strm_buffer *plain = new_packet_buffer();
        if (!plain) return 0;
        uint8_t *p = plain->packet();
        memcpy(p + 4, z->inflate_buffer, split);
        // The two low status bits are cleared on the earlier parts, leaving them to `b`, which
        // holds the end of the data.
        p[1] = uint8_t(status & ~(STRM_ST_COMPRESSED | 3));
        put_be16(p + 2, split + 4);
        plain->set_packet_length(uint16_t(split + 4));
        received.append(plain);
        count(CNT_PACKETS_RECEIVED_UNCOMP, 1);
        count(CNT_BYTES_RECEIVED_UNCOMP, split + 4);
        memmove(z->inflate_buffer, z->inflate_buffer + split, n - split);
        // The incomplete tail stays at the front for the next inflate to extend. After a filled
        // output the next turn has exactly `split` bytes of room, which is why a split of 0 has to
        // end the loop.
        kept = n - split;
    }
}

// Returns 0 when the packet went out or none was waiting, 5 when it must be tried again, and 1 on
// failure, after which the packet is released.
int c_strm_sconn::send_pending_compressed() {
    c_strm_compression *z = compression;
    c_strm_buffer *b = z ? z->pending_packet : nullptr;
    if (!b) return 0;
    uint8_t *packet = b->packet();
    uint32_t length = b->packet_length();
    // After a result of 5 the same packet comes through here again; the flag keeps it from being
    // scrambled twice.
    if ((packet[1] & STRM_ST_SCRAMBLED) && !z->pending_scrambled) {
        strm_packet_scramble(packet, length, false);
        z->pending_scrambled = true;
    }
    dump_packet(0, packet);
    int r;
    {
        c_strm_lock_guard g(send_lock);
        r = put(b, true);
    }
    if (r == 2) return 5;  // still pending: it goes after the next send
    z->pending_packet = nullptr;
    if (r != 0) {
        release_buffer(b);
        return 1;
    }
    count(CNT_PACKETS_SENT, 1);
    count(CNT_BYTES_SENT, length);
    return 0;
}
