// A client of our own for the command-sequence protocol over TCP, written
// from the wire layouts (engine/net/strm_sconn.h, strm_appconnect.h) on a
// plain socket: the AppConnect exchange, requests as one data packet of
// items (the request code's item, then a text item), replies read item by
// item to the end of their message. Used by the tests and the benchmark of
// client connections; every wait is bounded. The AppConnect exchange is
// always in the clear on the socket; once it agreed on a TLS kind, the
// client's bytes go through the transport the caller puts in (a TLS
// library's connection, or another program's pipes).
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/net/ip_address.h"
#include "engine/net/strm_appconnect.h"
#include "engine/net/strm_sconn.h"

class CmdSeqClient {
public:
    // Where the bytes after the AppConnect exchange go; none: the socket.
    struct Transport {
        virtual ~Transport() = default;
        virtual bool write_all(const uint8_t *p, size_t n) = 0;
        // Up to n bytes within wait_ms: the count, 0 at the end of the
        // stream or on a failure, -1 when the time passed.
        virtual ssize_t read_some(uint8_t *p, size_t n, int wait_ms) = 0;
    };

    // What one reply said: SQLCODE 0 for success, the error's SQLCODE, its
    // message text and parameters.
    struct Reply {
        bool received = false;
        int32_t sqlcode = 0;
        std::string text;
        std::vector<std::string> params;
        std::vector<std::vector<uint8_t>> raw;  // items of type 18 (security tokens)
    };

    ~CmdSeqClient() { Close(); }

    // Connects to the loopback port and runs the AppConnect exchange; true
    // when the server accepted it.
    bool Connect(uint16_t port, int16_t liveness_s = 60, int16_t idle_min = 30, int wait_ms = 60000) {
        return ConnectAsking(port, 0, 7, liveness_s, idle_min, wait_ms);
    }
    // The same asking for an encryption kind (0 none, 1 simple, 2 to 4 the
    // TLS kinds) with a database version; true when the server accepted the
    // exchange (Chosen() is the kind it chose, Status() its status code).
    bool ConnectAsking(uint16_t port, uint16_t encryption, uint8_t db_version, int16_t liveness_s = 60,
                       int16_t idle_min = 30, int wait_ms = 60000) {
        wait_ms_ = wait_ms;
        fd_ = socket(AF_INET, SOCK_STREAM, 6);
        IPAddress a("127.0.0.1");
        a.SetPort(port);
        if (fd_ < 0 || connect(fd_, a.Sockaddr(), a.length) != 0) return false;
        std::vector<uint8_t> r(AC_SIZE_V10, 0);
        put16(r, AC_LENGTH, AC_SIZE_V10);
        r[AC_MAJOR] = 2;
        put16(r, AC_KIND, 2);
        r[AC_DB_VERSION] = db_version;
        put16(r, AC_ENCRYPTION, encryption);
        put16(r, AC_LIVENESS, uint16_t(liveness_s));
        put16(r, AC_SUB_VERSION, 10);
        put16(r, AC_MAX_PACKET, 4096);
        put16(r, AC_IDLE, uint16_t(idle_min));
        memcpy(&r[AC_CHARSET], "UTF-8", 5);
        memcpy(&r[AC_LANGUAGE], "english", 7);
        memcpy(&r[AC_CHARSET_FULL], "UTF-8", 5);
        std::vector<uint8_t> body;
        body.push_back(uint8_t(r.size()));
        body.insert(body.end(), r.begin(), r.end());
        if (!SendPacket(STRM_PKT_APPCONNECT, STRM_ST_EOM | STRM_ST_SCRAMBLED, body)) return false;
        uint8_t type = 0, status = 0;
        std::vector<uint8_t> reply;
        if (!ReadPacket(&type, &status, &reply) || type != STRM_PKT_APPCONNECT || reply.size() < 1 + AC_STATUS + 1)
            return false;
        status_ = reply[1 + AC_STATUS];
        if (reply.size() >= 1 + AC_ENCRYPTION + 2)
            chosen_ = uint16_t(reply[1 + AC_ENCRYPTION] | reply[2 + AC_ENCRYPTION] << 8);
        // Simple encryption: every packet from here on is scrambled.
        scramble_ = status_ == AC_ACCEPTED && chosen_ == 1;
        return status_ == AC_ACCEPTED;
    }
    int Status() const { return status_; }
    uint16_t Chosen() const { return chosen_; }
    // From here on the bytes go through the transport (owned).
    void UseTransport(Transport *t) { transport_.reset(t); }

    Reply Login(const std::string &connection_string) { return Request(16, &connection_string); }
    Reply Statement(const std::string &text) { return Request(31, &text); }
    Reply Logout() { return Request(19, nullptr); }

    // One request: the code's item, the text item when given; then the
    // reply to its message's end.
    Reply Request(uint8_t code, const std::string *text) {
        std::vector<uint8_t> body{1, code};
        if (text) {
            size_t n = text->size() > 250 ? 250 : text->size();
            body.push_back(uint8_t(n + 1));
            body.push_back(134);
            body.insert(body.end(), text->begin(), text->begin() + long(n));
        }
        Reply out;
        if (!SendPacket(STRM_PKT_DATA, STRM_ST_EOM, body)) return out;
        return ReadReply();
    }

    // A request whose text goes as a long value (marker, total, data items of
    // up to 250 bytes, end item) over packets of at most `packet` bytes;
    // with hold_last the packet that ends the message is kept back (send it
    // with SendHeld) so that the server's reader waits for it.
    Reply RequestLong(uint8_t code, const std::string &text, size_t packet = 1024) {
        if (!SendLong(code, text, false, packet)) return Reply();
        return ReadReply();
    }
    bool SendLong(uint8_t code, const std::string &text, bool hold_last, size_t packet = 1024) {
        std::vector<std::vector<uint8_t>> items;
        items.push_back({1, code});
        items.push_back({252, 134});
        const uint32_t n = uint32_t(text.size());
        items.push_back({5, 0xC0, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
        for (size_t at = 0; at < text.size(); at += 250) {
            size_t k = text.size() - at < 250 ? text.size() - at : 250;
            std::vector<uint8_t> part{uint8_t(k + 1), 0xC1};
            part.insert(part.end(), text.begin() + long(at), text.begin() + long(at + k));
            items.push_back(part);
        }
        items.push_back({1, 0xC2});
        // Items never span two packets.
        std::vector<std::vector<uint8_t>> bodies(1);
        for (const auto &i : items) {
            if (bodies.back().size() + i.size() + 4 > packet) bodies.emplace_back();
            bodies.back().insert(bodies.back().end(), i.begin(), i.end());
        }
        held_.clear();
        for (size_t b = 0; b < bodies.size(); ++b) {
            bool last = b + 1 == bodies.size();
            if (last && hold_last) {
                held_ = bodies[b];
                return true;
            }
            if (!SendPacket(STRM_PKT_DATA, last ? STRM_ST_EOM : 0, bodies[b])) return false;
        }
        return true;
    }
    // Sends the packet SendLong kept back.
    bool SendHeld() { return SendPacket(STRM_PKT_DATA, STRM_ST_EOM, held_); }

    // Sends a cancel (a packet of type 16 with its pending bit).
    bool SendCancel() {
        std::vector<uint8_t> p{STRM_PKT_CANCEL, STRM_ST_EOM | STRM_ST_CANCEL_PENDING, 0, 8, 0, 0, 0, 0};
        return WriteAll(p.data(), p.size());
    }
    // Reads and drops packets up to the one that answers a cancel; the
    // number of packets before it (-1: the link ended first).
    int ReadToCancelAnswer() {
        for (int dropped = 0;; ++dropped) {
            uint8_t type = 0, status = 0;
            std::vector<uint8_t> p;
            if (!ReadPacket(&type, &status, &p)) return -1;
            if (status & STRM_ST_CANCEL_ACK) return dropped;
        }
    }

    // A Kerberos login (request 18): the connection string's item, then the
    // token as an item of type 18, or as a long value of that type when it
    // is longer than 250 bytes; the reply read to its end.
    Reply RequestToken(const std::string &connection_string, const std::vector<uint8_t> &token,
                       size_t packet = 1024) {
        std::vector<std::vector<uint8_t>> items;
        items.push_back({1, 18});
        std::vector<uint8_t> text{uint8_t(connection_string.size() + 1), 134};
        text.insert(text.end(), connection_string.begin(), connection_string.end());
        items.push_back(text);
        if (token.size() <= 250) {
            std::vector<uint8_t> t{uint8_t(token.size() + 1), 18};
            t.insert(t.end(), token.begin(), token.end());
            items.push_back(t);
        } else {
            items.push_back({252, 18});
            const uint32_t n = uint32_t(token.size());
            items.push_back({5, 0xC0, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
            for (size_t at = 0; at < token.size(); at += 250) {
                size_t k = token.size() - at < 250 ? token.size() - at : 250;
                std::vector<uint8_t> part{uint8_t(k + 1), 0xC1};
                part.insert(part.end(), token.begin() + long(at), token.begin() + long(at + k));
                items.push_back(part);
            }
            items.push_back({1, 0xC2});
        }
        std::vector<std::vector<uint8_t>> bodies(1);
        for (const auto &i : items) {
            if (bodies.back().size() + i.size() + 4 > packet) bodies.emplace_back();
            bodies.back().insert(bodies.back().end(), i.begin(), i.end());
        }
        for (size_t b = 0; b < bodies.size(); ++b)
            if (!SendPacket(STRM_PKT_DATA, b + 1 == bodies.size() ? STRM_ST_EOM : 0, bodies[b])) return Reply();
        return ReadReply();
    }

    // Sends a request's packet without reading the reply.
    bool SendOnly(uint8_t code, const std::string &text) {
        std::vector<uint8_t> body{1, code, uint8_t(text.size() + 1), 134};
        body.insert(body.end(), text.begin(), text.end());
        return SendPacket(STRM_PKT_DATA, STRM_ST_EOM, body);
    }

    // Reads one reply: its items up to the end of its message.
    Reply ReadReply() {
        Reply out;
        int state = 0;  // 1 after the error item: then the text, then parameters
        for (;;) {
            uint8_t type = 0, status = 0;
            std::vector<uint8_t> p;
            if (!ReadPacket(&type, &status, &p)) return out;
            if (type == STRM_PKT_LIVENESS) continue;
            if (type != STRM_PKT_DATA) return out;
            for (size_t at = 0; at + 2 <= p.size();) {
                uint8_t l = p[at], t = p[at + 1];
                if (l == 0 || l >= 252 || at + 1 + l > p.size()) return out;
                const uint8_t *d = &p[at + 2];
                size_t n = l - 1u;
                if (t == 66) {
                    out.received = true;
                    out.sqlcode = 0;
                } else if (t == 65 && n >= 4) {
                    out.received = true;
                    out.sqlcode = int32_t(uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 |
                                          uint32_t(d[3]) << 24);
                    state = 1;
                } else if (t == 135 && state == 1) {
                    out.text.assign(reinterpret_cast<const char *>(d), n);
                    state = 2;
                } else if (t == 134 && state == 2) {
                    out.params.emplace_back(reinterpret_cast<const char *>(d), n);
                } else if (t == 0) {
                    state = 0;
                } else if (t == 18) {
                    out.raw.emplace_back(d, d + n);
                }
                at += 1 + l;
            }
            if (status & STRM_ST_EOM) return out;
        }
    }

    // True when the server closed the connection (end of stream) within ms.
    bool SeesClose(int ms) {
        for (int waited = 0; waited < ms; waited += 100) {
            uint8_t b[512];
            if (transport_) {
                ssize_t r = transport_->read_some(b, sizeof b, 100);
                if (r == 0) return true;
                continue;
            }
            pollfd e{fd_, POLLIN, 0};
            if (poll(&e, 1, 100) == 1) {
                ssize_t r = recv(fd_, b, sizeof b, 0);
                if (r <= 0) return true;
            }
        }
        return false;
    }

    void Close() {
        transport_.reset();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    static void put16(std::vector<uint8_t> &r, size_t at, uint32_t v) {
        r[at] = uint8_t(v);
        r[at + 1] = uint8_t(v >> 8);
    }

    bool SendPacket(uint8_t type, uint8_t status, const std::vector<uint8_t> &body) {
        std::vector<uint8_t> p{type, status, 0, 0};
        p.insert(p.end(), body.begin(), body.end());
        p[2] = uint8_t(p.size() >> 8);
        p[3] = uint8_t(p.size());
        if (scramble_) status |= STRM_ST_SCRAMBLED;
        p[1] = status;
        if (status & STRM_ST_SCRAMBLED) strm_packet_scramble(p.data(), uint32_t(p.size()), false);
        return WriteAll(p.data(), p.size());
    }

    bool WriteAll(const uint8_t *p, size_t n) {
        if (transport_) return transport_->write_all(p, n);
        size_t at = 0;
        while (at < n) {
            ssize_t w = send(fd_, p + at, n - at, MSG_NOSIGNAL);
            if (w <= 0) return false;
            at += size_t(w);
        }
        return true;
    }

    bool ReadExact(uint8_t *p, size_t n) {
        while (n) {
            ssize_t r;
            if (transport_) {
                r = transport_->read_some(p, n, wait_ms_);
            } else {
                pollfd e{fd_, POLLIN, 0};
                if (poll(&e, 1, wait_ms_) != 1) return false;
                r = recv(fd_, p, n, 0);
            }
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    // One whole packet: its type, status and body (unscrambled).
    bool ReadPacket(uint8_t *type, uint8_t *status, std::vector<uint8_t> *body) {
        uint8_t h[4];
        if (!ReadExact(h, 4)) return false;
        uint32_t length = uint32_t(h[2] << 8 | h[3]);
        uint32_t header = strm_header_size(h[0]);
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

    int fd_ = -1;
    int wait_ms_ = 60000;
    int status_ = -1;
    uint16_t chosen_ = 0;
    bool scramble_ = false;
    std::unique_ptr<Transport> transport_;
    std::vector<uint8_t> held_;
};
