// A mirroring peer of our own that reaches a server program over its client
// link, written from the wire layouts (engine/net/strm_sconn.h,
// strm_appconnect.h): a plain socket, the AppConnect exchange asking for a
// mirroring partner's connection (kind 6), then data units as items of
// data packets, a message ended by the packet that carries the end-of-
// message bit. The channel takes the mirroring code's framed units apart
// into items and frames the items it reads again, so a MirrorLink or
// MirrorWire runs over it unchanged. No TLS: the connector refuses an
// encrypted link, so the tests name ENC=none.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/log/mirror_link.h"
#include "engine/net/strm_appconnect.h"
#include "engine/net/strm_sconn.h"
#include "tests/engine/mirror/tcp_channel.h"

// Translates between two framings of the same data: units of code, length and value on the
// caller's side, and typed items inside packets on the socket. Open must succeed first, since it
// makes the socket that everything else uses. Send turns units into items gathered in out_, which
// go out when a packet fills or a message ends. Receive drains in_, which ReadUnit refills from
// the items NextItem cuts out of packet_, and NextPacket loads packet_ from the socket. A failed
// call returns false and leaves the socket open until destruction.
class StreamChannel : public MirrorChannel {
public:
    ~StreamChannel() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // Connects and runs the AppConnect exchange as the given kind; the
    // reply's status code (0 accepted), or -1 when no reply came.
    int Open(uint16_t port, uint16_t kind = 6) {
        fd_ = tcp_connect(port);
        if (fd_ < 0) return -1;
        int one = 1;
        // The exchange is made of small packets; without this the kernel may hold one back until
        // earlier data is acknowledged.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Zero filled, so the fields not set below go out as zero and the names copied in without
        // a terminator are followed by zero bytes.
        std::vector<uint8_t> r(AC_SIZE_V10, 0);
        put16(&r[AC_LENGTH], AC_SIZE_V10);
        r[AC_MAJOR] = 2;
        put16(&r[AC_KIND], kind);
        r[AC_DB_VERSION] = 10;
        put16(&r[AC_LIVENESS], 0);
        put16(&r[AC_SUB_VERSION], 10);
        put16(&r[AC_MAX_PACKET], 4096);
        memcpy(&r[AC_CHARSET], "UTF-8", 5);
        memcpy(&r[AC_LANGUAGE], "english", 7);
        memcpy(&r[AC_CHARSET_FULL], "UTF-8", 5);
        std::vector<uint8_t> body;
        // One length byte precedes the record, which is why the reply's fields are also looked up
        // at 1 + offset.
        body.push_back(uint8_t(r.size()));
        body.insert(body.end(), r.begin(), r.end());
        if (!SendPacket(STRM_PKT_APPCONNECT, STRM_ST_EOM | STRM_ST_SCRAMBLED, body)) return -1;
        uint8_t type = 0, status = 0;
        std::vector<uint8_t> reply;
        if (!ReadPacket(&type, &status, &reply) || type != STRM_PKT_APPCONNECT || reply.size() < 1 + AC_STATUS + 1)
            return -1;
        return reply[1 + AC_STATUS];
    }

    // The data must hold whole units: a header or value cut off at the end fails the call instead
    // of being kept for the next one. True means the units were taken, not that they were sent,
    // because items can stay in out_ until a unit with MDU_END arrives.
    bool Send(const void *data, size_t length) override {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        size_t at = 0;
        while (at < length) {
            if (length - at < 2) return false;
            const uint8_t code = p[at];
            uint32_t n = p[at + 1];
            at += 2;
            // A length byte of 251 is an escape: the real length is in the four bytes after it.
            bool long_form = n == 251;
            if (long_form) {
                if (length - at < 4) return false;
                n = mirror_get32(p + at);
                at += 4;
            }
            if (length - at < n) return false;
            if (code == MDU_END) {
                if (!FlushPacket(true)) return false;
            } else if (!long_form) {
                // An item's length byte counts the type byte too, so a 10-byte value gets length
                // 11 and takes 12 bytes in the packet.
                std::vector<uint8_t> item{uint8_t(n + 1), code};
                item.insert(item.end(), p + at, p + at + n);
                if (!AddItem(item)) return false;
            } else {
                if (!AddItem({STRM_LONG_MARK, code})) return false;
                if (!AddItem({5, STRM_ITEM_LONG_LENGTH, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16),
                              uint8_t(n >> 24)}))
                    return false;
                // Pieces stop at 250 bytes so that the length, type byte included, fits in one
                // byte. A 600-byte value becomes pieces of 250, 250 and 100 with length bytes 251,
                // 251 and 101; an empty value has no pieces, just the marker, length and end
                // items.
                for (uint32_t k = 0; k < n; k += 250) {
                    const uint32_t m = n - k < 250 ? n - k : 250;
                    std::vector<uint8_t> piece{uint8_t(m + 1), STRM_ITEM_PIECE};
                    piece.insert(piece.end(), p + at + k, p + at + k + m);
                    if (!AddItem(piece)) return false;
                }
                if (!AddItem({1, STRM_ITEM_LONG_END})) return false;
            }
            at += n;
        }
        return true;
    }
    // Raw items as the test writes them (a marker with any total, say), in
    // a packet that ends the message.
    bool SendRawItems(const std::vector<uint8_t> &items) { return SendPacket(STRM_PKT_DATA, STRM_ST_EOM, items); }

    // Callers may ask for any number of bytes, whatever the unit boundaries, as leftovers stay in
    // in_ for the next call. On failure, part of the buffer may already be filled.
    bool Receive(void *data, size_t length) override {
        uint8_t *to = static_cast<uint8_t *>(data);
        while (length) {
            if (in_at_ == in_.size()) {
                in_.clear();
                in_at_ = 0;
                if (!ReadUnit()) return false;
                continue;
            }
            size_t k = in_.size() - in_at_;
            if (k > length) k = length;
            memcpy(to, in_.data() + in_at_, k);
            in_at_ += k;
            to += k;
            length -= k;
        }
        return true;
    }
    void Close() override {
        // Only shuts the connection down, which wakes a thread blocked reading it. The descriptor
        // stays reserved until the destructor, so its number can't be reused under such a thread.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    // True when the server closed the connection within ms.
    bool SeesClose(int ms) {
        // Waits in polls of up to 100 ms, so 250 means three of them. Data that arrives meanwhile
        // is read and dropped, so the channel can't be used for receiving afterwards.
        for (int waited = 0; waited < ms; waited += 100) {
            pollfd e{fd_, POLLIN, 0};
            if (poll(&e, 1, 100) == 1) {
                uint8_t b[512];
                if (recv(fd_, b, sizeof b, 0) <= 0) return true;
            }
        }
        return false;
    }

private:
    static void put16(uint8_t *p, uint32_t v) {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    }
    bool AddItem(const std::vector<uint8_t> &item) {
        // Sends what is gathered before an item that would pass 1000 bytes: with 990 held, a
        // 20-byte item starts a new packet. Items are therefore never split between packets, and
        // the early packet goes without the end-of-message bit.
        if (out_.size() + item.size() > 1000 && !FlushPacket(false)) return false;
        out_.insert(out_.end(), item.begin(), item.end());
        return true;
    }
    bool FlushPacket(bool end) {
        const bool ok = SendPacket(STRM_PKT_DATA, end ? STRM_ST_EOM : 0, out_);
        out_.clear();
        return ok;
    }
    bool SendPacket(uint8_t type, uint8_t status, const std::vector<uint8_t> &body) {
        std::vector<uint8_t> p{type, status, 0, 0};
        p.insert(p.end(), body.begin(), body.end());
        // The length is big-endian and includes the four header bytes: a 300-byte body gives 304,
        // sent as 1 and 48.
        p[2] = uint8_t(p.size() >> 8);
        p[3] = uint8_t(p.size());
        // Must come after the length is filled in, as it works on the finished packet.
        if (status & STRM_ST_SCRAMBLED) strm_packet_scramble(p.data(), uint32_t(p.size()), false);
        size_t at = 0;
        while (at < p.size()) {
            ssize_t w = ::send(fd_, p.data() + at, p.size() - at, MSG_NOSIGNAL);
            if (w <= 0) return false;
            at += size_t(w);
        }
        return true;
    }
    bool ReadExact(uint8_t *p, size_t n) {
        while (n) {
            pollfd e{fd_, POLLIN, 0};
            // The 60 seconds apply to each wait, not to the whole read, so any arriving bytes
            // start the limit afresh.
            if (poll(&e, 1, 60000) != 1) return false;
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    bool ReadPacket(uint8_t *type, uint8_t *status, std::vector<uint8_t> *body) {
        uint8_t h[4];
        if (!ReadExact(h, 4)) return false;
        const uint32_t length = uint32_t(h[2] << 8 | h[3]);
        const uint32_t header = strm_header_size(h[0]);
        // Some packet types may have a longer header than the four bytes read first; this check
        // keeps the body's start within the packet.
        if (length < header) return false;
        std::vector<uint8_t> p(length);
        memcpy(p.data(), h, 4);
        if (length > 4 && !ReadExact(p.data() + 4, length - 4)) return false;
        if (p[1] & STRM_ST_SCRAMBLED) strm_packet_scramble(p.data(), length, true);
        *type = p[0];
        *status = p[1];
        body->assign(p.begin() + header, p.end());
        return true;
    }
    // The next packet's items to read (liveness packets skipped).
    bool NextPacket() {
        for (;;) {
            uint8_t type = 0, status = 0;
            if (!ReadPacket(&type, &status, &packet_)) return false;
            if (type == STRM_PKT_LIVENESS) continue;
            if (type != STRM_PKT_DATA) return false;
            packet_at_ = 0;
            packet_ends_message_ = (status & STRM_ST_EOM) != 0;
            // A data packet without a body holds no item, so reading goes on to the next one.
            if (!packet_.empty()) return true;
        }
    }
    // One item: its length byte, type and data (for a large piece, its
    // raw bytes after it).
    bool NextItem(uint8_t *l, uint8_t *type, std::vector<uint8_t> *data) {
        if (packet_at_ >= packet_.size() && !NextPacket()) return false;
        if (packet_.size() - packet_at_ < 2) return false;
        *l = packet_[packet_at_];
        *type = packet_[packet_at_ + 1];
        if (*l == 0) return false;
        // A long marker is two bytes with no data of its own. Otherwise the length includes the
        // type: length 5 means 4 data bytes and 6 bytes to step over.
        size_t n = *l >= STRM_LONG_MARK ? 0 : *l - 1u;
        size_t skip = *l >= STRM_LONG_MARK ? 2 : 1u + *l;
        if (packet_.size() - packet_at_ < skip) return false;
        data->assign(packet_.begin() + long(packet_at_ + 2), packet_.begin() + long(packet_at_ + 2 + n));
        packet_at_ += skip;
        // Here the two data bytes are a little-endian count of raw bytes that follow the item, and
        // those replace the count as the data. Bytes 16 and 39 mean 10000.
        if (*type == STRM_ITEM_LARGE_PIECE && n == 2) {
            const size_t raw = size_t((*data)[0] | (*data)[1] << 8);
            if (packet_.size() - packet_at_ < raw) return false;
            data->assign(packet_.begin() + long(packet_at_), packet_.begin() + long(packet_at_ + raw));
            packet_at_ += raw;
        }
        return true;
    }
    bool ReadUnit() {
        uint8_t l = 0, type = 0;
        std::vector<uint8_t> data;
        if (!NextItem(&l, &type, &data)) return false;
        if (l < STRM_LONG_MARK) {
            in_.push_back(type);
            in_.push_back(uint8_t(data.size()));
            in_.insert(in_.end(), data.begin(), data.end());
        } else {
            uint8_t l2 = 0, t2 = 0;
            std::vector<uint8_t> d2;
            if (!NextItem(&l2, &t2, &d2) || t2 != STRM_ITEM_LONG_LENGTH || d2.size() != 4) return false;
            const uint32_t total = mirror_get32(d2.data());
            std::vector<uint8_t> value;
            // The items of one long value may lie in several packets, since NextItem loads the
            // next packet when the current one is used up.
            for (;;) {
                if (!NextItem(&l2, &t2, &d2)) return false;
                if (t2 == STRM_ITEM_LONG_END) break;
                if (t2 != STRM_ITEM_PIECE && t2 != STRM_ITEM_LARGE_PIECE) return false;
                value.insert(value.end(), d2.begin(), d2.end());
            }
            // The pieces must add up to exactly the announced length, or the framed length written
            // below would not match the value.
            if (value.size() != total) return false;
            in_.push_back(type);
            in_.push_back(251);
            uint8_t n[4];
            mirror_put32(n, total);
            in_.insert(in_.end(), n, n + 4);
            in_.insert(in_.end(), value.begin(), value.end());
        }
        // The end of a message is a packet bit, not an item, so the MDU_END unit is made up here,
        // once the last item of the marked packet has been consumed.
        if (packet_at_ >= packet_.size() && packet_ends_message_) {
            in_.push_back(MDU_END);
            in_.push_back(0);
        }
        return true;
    }

    int fd_ = -1;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> in_;
    size_t in_at_ = 0;
    std::vector<uint8_t> packet_;
    size_t packet_at_ = 0;
    bool packet_ends_message_ = false;
};

// Opens mirroring links to a server program's client link: "port=N" of
// the peer's LINKS.
struct StreamConnector : MirrorConnector {
    // Returns 0 with the channel in *out, 1 when there was no connection or usable reply, 2 when
    // the link is encrypted or the server refused, and 3 when no port was found. *out is written
    // only on 0, and the channel is then the caller's to delete.
    int Open(const MirrorPeerParams &params, MirrorChannel **out) override {
        if (params.encrypted) return 2;  // no TLS here
        const uint16_t port = port_of(params.links);
        if (port == 0) return 3;
        StreamChannel *c = new StreamChannel;
        const int status = c->Open(port);
        if (status != 0) {
            delete c;
            return status < 0 ? 1 : 2;
        }
        *out = c;
        return 0;
    }
};
