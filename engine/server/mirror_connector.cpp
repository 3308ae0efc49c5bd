// The server's outgoing mirroring links over TCP/IP (mirror_connector.h).
#include "engine/server/mirror_connector.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "engine/crypto/option_list.h"
#include "engine/crypto/provider_set.h"
#include "engine/crypto/tls_session.h"
#include "engine/log/mirror_protocol.h"
#include "engine/net/strm_appconnect.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_sconn.h"
#include "utils/config/cs_list.h"
#include "utils/config/encrypt_level.h"
#include "utils/messages/msg_output.h"

namespace {

// Items are gathered into packets of at most this many body bytes (the
// AppConnect asks for packets of 1460).
constexpr size_t kPacketBody = 1000;
constexpr uint16_t kPacketSize = 1460;
constexpr uint16_t kMirrorKind = 6;

// Low byte first, as the AppConnect record's fields are stored; the length in a packet's header
// goes the other way round (see SendPacket).
void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

// Declared ahead because the operations table below needs them, while their bodies need the
// complete channel class.
int tls_send(void *raw, const void *data, uint32_t length);
void tls_wait(void *host);

// The host side of the TLS client: bytes go out on the socket; a wait for
// the peer's bytes reads the socket into the connection.
const TlsHostOps kMirrorTlsOps = {tls_send, nullptr, nullptr, nullptr, nullptr, nullptr, tls_wait};

// Translates between the mirroring code's framed units and the stream's packets. Send turns units
// into items gathered in out_, and Receive serves bytes from in_, which ReadUnit refills from the
// items of packet_. Packets go through TLS once tls_ is set and straight to the socket before
// that, so the AppConnect exchange has to come before StartTls.
class StreamMirrorChannel : public MirrorChannel {
public:
    // The channel owns the descriptor from here on and closes it in its destructor. Nagle's delay
    // is switched off because a short request would otherwise wait in the kernel while the peer's
    // answer depends on it.
    explicit StreamMirrorChannel(int fd) : fd_(fd) {
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~StreamMirrorChannel() override {
        // The connection's close alert still goes out on the socket.
        delete tls_;
        ::close(fd_);
    }

    // The AppConnect exchange as a mirroring peer asking for the given
    // encryption kind: the reply's status (0 accepted), or -1 when no
    // valid reply came in time. A reply must choose the kind asked for.
    int AppConnect(int encryption) {
        // The record starts zeroed, so the fields not set below go out as 0 and the names are
        // padded with NULs.
        std::vector<uint8_t> r(AC_SIZE_V10, 0);
        put16(&r[AC_LENGTH], AC_SIZE_V10);
        r[AC_MAJOR] = 2;
        put16(&r[AC_KIND], kMirrorKind);
        r[AC_DB_VERSION] = AC_SERVER_DB_VERSION;
        // No liveness packets: this side sends none of its own, and a
        // link waiting between requests must not be dropped for silence.
        put16(&r[AC_LIVENESS], 0);
        put16(&r[AC_ENCRYPTION], uint32_t(encryption));
        put16(&r[AC_SUB_VERSION], 10);
        put16(&r[AC_MAX_PACKET], kPacketSize);
        put16(&r[AC_BUILD], AC_SERVER_BUILD);
        memcpy(&r[AC_CHARSET], "iso_1", 5);
        memcpy(&r[AC_LANGUAGE], "us_english", 10);
        memcpy(&r[AC_CHARSET_FULL], "iso_1", 5);
        std::vector<uint8_t> body;
        // One length byte precedes the record. The reply has the same shape, which is why its
        // fields are read from one byte past its start.
        body.push_back(uint8_t(r.size()));
        body.insert(body.end(), r.begin(), r.end());
        if (!SendPacket(STRM_PKT_APPCONNECT, STRM_ST_EOM | STRM_ST_SCRAMBLED, body)) return -1;
        uint8_t type = 0, status = 0;
        std::vector<uint8_t> reply;
        // The reply must reach at least through its two-byte encryption field, the last field read
        // below.
        if (!ReadPacket(&type, &status, &reply) || type != STRM_PKT_APPCONNECT || reply.size() < 1 + AC_ENCRYPTION + 2)
            return -1;
        const uint8_t *a = reply.data() + 1;
        if (a[AC_STATUS] != AC_ACCEPTED) return a[AC_STATUS];
        // An accepted reply that names another kind counts as an encryption failure, so the link
        // cannot quietly run with less than was asked for.
        if ((a[AC_ENCRYPTION] | a[AC_ENCRYPTION + 1] << 8) != encryption) return AC_ENCRYPTION_FAILED;
        return AC_ACCEPTED;
    }

    // The TLS client on the socket, for a connection whose AppConnect chose
    // TLS: the session and connection made with the level's options (the
    // trusted certificates, the name the peer's certificate must carry).
    // The handshake runs with the first bytes sent. False with the reason
    // in *why when the options or the set-up are refused.
    bool StartTls(const c_encrypt_level &level, std::string *why) {
        OptionListImpl options;
        // Missing or empty option text is no error: the chain is then built from an empty list.
        if (level.param_text && *level.param_text && options.parse(level.param_text) != OPT_OK) {
            *why = std::string("the TLS options cannot be read at '") +
                   (options.error_position() ? options.error_position() : level.param_text) + "'";
            return false;
        }
        CryptoOption *chain = nullptr;
        if (crypto_option_chain_build(&options, crypto_host_callbacks(), nullptr, &chain) != 0) {
            *why = "no memory for the TLS options";
            return false;
        }
        // Kinds 2-4 (ECC, RSA, FIPS RSA) are the providers' 1-3.
        TlsSession *session = new TlsSession(&crypto_providers(), level.level - 1, TLS_ROLE_CLIENT);
        // This context serves the session's set-up and gives the failure text, so the text is
        // copied into *why before the context is destroyed. The connection gets a context of its
        // own below.
        TlsContext *setup = tls_context_init(nullptr, strm_tls_messages(), 0);
        bool ok = setup && session->setup(&kMirrorTlsOps, setup, this, chain) == 0;
        if (!ok) *why = setup ? tls_context_text(setup) : "no memory for the TLS session";
        if (setup) tls_context_destroy(setup);
        if (ok) {
            TlsContext *context = tls_context_init(this, strm_tls_messages(), 0);
            if (context) {
                tls_ = new TlsConnection(this, session->providers(), session, context, chain);
                // The constructor cannot return a status, so its outcome is read from the object
                // and from its context's error.
                ok = tls_->constructed() && !tls_context_has_error(tls_->context());
                if (!ok) {
                    *why = tls_->error_text();
                    // tls_ must go back to null: it decides whether SendPacket and ReadExact use
                    // TLS, and the destructor deletes it.
                    delete tls_;
                    tls_ = nullptr;
                }
            } else {
                ok = false;
                *why = "no memory for the TLS connection";
            }
        }
        crypto_option_chain_free(&chain, crypto_host_callbacks(), nullptr);
        // The connection holds a reference of its own.
        session->release();
        return ok;
    }

    // Expects whole units: a code byte, a length byte and the data, or a length byte of 251
    // followed by a four-byte length. A unit cut off by the end of the buffer fails the call.
    // Items stay in out_ until an END unit arrives or the packet is full, so a message without its
    // END may remain unsent.
    bool Send(const void *data, size_t length) override {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        size_t at = 0;
        while (at < length) {
            if (length - at < 2) return false;
            const uint8_t code = p[at];
            uint32_t n = p[at + 1];
            at += 2;
            const bool long_form = n == 251;
            if (long_form) {
                if (length - at < 4) return false;
                n = mirror_get32(p + at);
                at += 4;
            }
            if (length - at < n) return false;
            bool ok = true;
            // END does not travel as an item; it becomes the end-of-message flag of the packet it
            // sends off, and ReadUnit makes an END unit from that flag on the way in.
            if (code == MDU_END) {
                ok = FlushPacket(true);
            } else if (!long_form && n <= 250) {
                // The item's length byte counts the code as well: a unit with 3 data bytes becomes
                // an item of length 4, five bytes in all.
                std::vector<uint8_t> item{uint8_t(n + 1), code};
                item.insert(item.end(), p + at, p + at + n);
                ok = AddItem(item);
            } else {
                // A long value becomes a marker with the code, an item with the total length (low
                // byte first), the pieces and an end item.
                ok = AddItem({STRM_LONG_MARK, code}) &&
                     AddItem({5, STRM_ITEM_LONG_LENGTH, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16),
                              uint8_t(n >> 24)});
                // A value of 600 bytes goes out as pieces of 250, 250 and 100 bytes, with length
                // bytes 251, 251 and 101.
                for (uint32_t k = 0; ok && k < n; k += 250) {
                    const uint32_t m = n - k < 250 ? n - k : 250;
                    std::vector<uint8_t> piece{uint8_t(m + 1), STRM_ITEM_PIECE};
                    piece.insert(piece.end(), p + at + k, p + at + k + m);
                    ok = AddItem(piece);
                }
                ok = ok && AddItem({1, STRM_ITEM_LONG_END});
            }
            if (!ok) return false;
            at += n;
        }
        return true;
    }

    // Serves any length, whatever the unit boundaries: what is left of a unit stays in in_ for the
    // next call. On failure some bytes may already have been taken, so the call cannot be repeated
    // from the same point.
    bool Receive(void *data, size_t length) override {
        uint8_t *to = static_cast<uint8_t *>(data);
        while (length) {
            // The buffer is emptied once it is used up, so it does not grow with the life of the
            // link.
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

    // Shuts the connection down but keeps the descriptor, so a thread waiting in poll or recv
    // wakes up and the number cannot be reused under it. The destructor closes it.
    void Close() override { ::shutdown(fd_, SHUT_RDWR); }

    bool SetReceiveTimeout(uint32_t ms) override {
        // 0 means waiting without a limit. The time applies to each poll, so bytes that arrive
        // start it afresh.
        timeout_ms_ = ms;
        return true;
    }

    std::string PeerAddress() const override { return peer_; }
    std::string FailureText() const override { return failure_; }
    void set_peer(const std::string &text) { peer_ = text; }

    // Bytes out on the socket, whole.
    bool RawSend(const void *data, size_t length) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        size_t at = 0;
        while (at < length) {
            // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the peer into an error return; without it SIGPIPE could end the
            // process.
            const ssize_t w = ::send(fd_, p + at, length - at, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            at += size_t(w);
        }
        return true;
    }
    // Waits (at most the receive time) for the peer's bytes and hands them
    // to the TLS connection. A peer that closed, failed or sent nothing in
    // time closes the connection, so that a read or write waiting on it
    // ends.
    bool PumpTls() {
        uint8_t buffer[16384];
        for (;;) {
            pollfd e{fd_, POLLIN, 0};
            // Poll's -1 means no limit, so a receive time of 0 has to be translated.
            const int r = ::poll(&e, 1, timeout_ms_ ? int(timeout_ms_) : -1);
            if (r < 0 && errno == EINTR) continue;
            const ssize_t got = r == 1 ? ::recv(fd_, buffer, sizeof buffer, 0) : -1;
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // Set before the connection is marked closed: TlsOk keeps the first reason, so the
                // error that follows from the closing does not replace this one.
                if (r == 0) failure_ = "the peer sent nothing in time";
                tls_->mark_closed();
                return false;
            }
            // One receive per call is enough, even when it brings part of a TLS record: the caller
            // asks again while it lacks data.
            return tls_->push_received(buffer, uint32_t(got)) == TLS_OK;
        }
    }

private:
    bool AddItem(const std::vector<uint8_t> &item) {
        // A packet is sent before an item would take its body past 1000 bytes, so items are not
        // split between packets. The largest item Send builds has 252 bytes and fits an empty
        // packet.
        if (out_.size() + item.size() > kPacketBody && !FlushPacket(false)) return false;
        out_.insert(out_.end(), item.begin(), item.end());
        return true;
    }
    bool FlushPacket(bool end) {
        const bool ok = SendPacket(STRM_PKT_DATA, end ? STRM_ST_EOM : 0, out_);
        // Cleared even when sending failed, so the same items are not sent a second time.
        out_.clear();
        return ok;
    }
    bool SendPacket(uint8_t type, uint8_t status, const std::vector<uint8_t> &body) {
        std::vector<uint8_t> p{type, status, 0, 0};
        p.insert(p.end(), body.begin(), body.end());
        // The length covers the four header bytes and goes high byte first: a full body of 1000
        // bytes gives 1004, stored as 3 and 236. It must be in place before the scrambling, which
        // works on the finished packet.
        p[2] = uint8_t(p.size() >> 8);
        p[3] = uint8_t(p.size());
        if (status & STRM_ST_SCRAMBLED) strm_packet_scramble(p.data(), uint32_t(p.size()), false);
        if (!tls_) return RawSend(p.data(), p.size());
        return TlsOk(tls_->write(p.data(), uint32_t(p.size())));
    }
    // A TLS call's status: a failure keeps its reason (the first one).
    bool TlsOk(uint32_t status) {
        if (status == TLS_OK) return true;
        // Later failures are mostly consequences of the first, so FailureText keeps the one that
        // explains the link's end.
        if (failure_.empty()) {
            char text[512];
            tls_->copy_error_text(text, sizeof text);
            failure_ = text;
        }
        return false;
    }
    // Every wait for bytes is bounded by the receive time set.
    bool ReadExact(uint8_t *p, size_t n) {
        // With TLS this loop does all the work and leaves n at 0, so the plain loop below is not
        // entered.
        while (tls_ && n) {
            uint32_t got = uint32_t(n);
            const uint32_t status = tls_->read_available(p, &got);
            p += got;
            n -= got;
            // Progress means asking again before waiting: the connection may still hold decrypted
            // bytes, and a wait on the socket could then block for data that has already come.
            if (!n || got) continue;
            if (status != TLS_NO_DATA) return TlsOk(status);
            if (!PumpTls()) return false;
        }
        while (n) {
            pollfd e{fd_, POLLIN, 0};
            const int r = ::poll(&e, 1, timeout_ms_ ? int(timeout_ms_) : -1);
            if (r < 0 && errno == EINTR) continue;
            if (r != 1) return false;
            const ssize_t got = ::recv(fd_, p, n, 0);
            // 0 means that the peer closed the connection; the bytes read so far are of no use to
            // the caller, who needs all n.
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }
    bool ReadPacket(uint8_t *type, uint8_t *status, std::vector<uint8_t> *body) {
        // The first four bytes come alone because they hold the length of the rest. The two-byte
        // length limits a packet, and so the allocation below, to 65535 bytes.
        uint8_t h[4];
        if (!ReadExact(h, 4)) return false;
        const uint32_t length = uint32_t(h[2] << 8 | h[3]);
        const uint32_t header = strm_header_size(h[0]);
        // The body starts after the header, whose size depends on the packet type, so a shorter
        // length would put its start past the end.
        if (length < header) return false;
        std::vector<uint8_t> p(length);
        memcpy(p.data(), h, 4);
        if (length > 4 && !ReadExact(p.data() + 4, length - 4)) return false;
        // The flag and the length are read from the packet as it arrived, so they must be readable
        // before the unscrambling.
        if (p[1] & STRM_ST_SCRAMBLED) strm_packet_scramble(p.data(), length, true);
        *type = p[0];
        *status = p[1];
        body->assign(p.begin() + header, p.end());
        return true;
    }
    // The next data packet with items (liveness packets skipped).
    bool NextPacket() {
        // Replaces packet_, so it may be called just when the items of the packet before are used
        // up, as NextItem does.
        for (;;) {
            uint8_t type = 0, status = 0;
            if (!ReadPacket(&type, &status, &packet_)) return false;
            if (type == STRM_PKT_LIVENESS) continue;
            if (type != STRM_PKT_DATA) return false;
            packet_at_ = 0;
            // Kept for ReadUnit, which needs it once it reaches the packet's last item.
            packet_ends_message_ = (status & STRM_ST_EOM) != 0;
            if (!packet_.empty()) return true;
        }
    }
    // One item: its length byte, type and data (a large piece: the raw
    // bytes that follow it). Every length is checked against the packet.
    bool NextItem(uint8_t *l, uint8_t *type, std::vector<uint8_t> *data) {
        // Moving to the next packet happens between items, so a long value may spread over several
        // packets while a single item must lie within one.
        if (packet_at_ >= packet_.size() && !NextPacket()) return false;
        if (packet_.size() - packet_at_ < 2) return false;
        *l = packet_[packet_at_];
        *type = packet_[packet_at_ + 1];
        // The length counts the type byte, so 0 is malformed, and the subtraction below would wrap
        // around.
        if (*l == 0) return false;
        // A long marker is two bytes, the mark and the type, with no data. Otherwise a length byte
        // of 4 means 3 data bytes and 5 bytes to skip.
        const size_t n = *l >= STRM_LONG_MARK ? 0 : *l - 1u;
        const size_t skip = *l >= STRM_LONG_MARK ? 2 : 1u + *l;
        if (packet_.size() - packet_at_ < skip) return false;
        data->assign(packet_.begin() + long(packet_at_ + 2), packet_.begin() + long(packet_at_ + 2 + n));
        packet_at_ += skip;
        // A large piece's own data is a byte count, low byte first, and the bytes themselves
        // follow outside the item's length: 0 and 4 announce 1024 of them.
        if (*type == STRM_ITEM_LARGE_PIECE && n == 2) {
            const size_t raw = size_t((*data)[0] | (*data)[1] << 8);
            if (packet_.size() - packet_at_ < raw) return false;
            data->assign(packet_.begin() + long(packet_at_), packet_.begin() + long(packet_at_ + raw));
            packet_at_ += raw;
        }
        return true;
    }
    // Appends one unit to in_ in the framing Send accepts. A long value is collected and checked
    // in full before in_ is touched, so a malformed one leaves no half unit behind.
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
            // The total length must come directly after the marker, because the pieces are checked
            // against it.
            if (!NextItem(&l2, &t2, &d2) || t2 != STRM_ITEM_LONG_LENGTH || d2.size() != 4) return false;
            const uint32_t total = mirror_get32(d2.data());
            // A value larger than any batch is refused before it is held.
            if (total > kMirrorValueMax) return false;
            std::vector<uint8_t> value;
            for (;;) {
                if (!NextItem(&l2, &t2, &d2)) return false;
                if (t2 == STRM_ITEM_LONG_END) break;
                if (t2 != STRM_ITEM_PIECE && t2 != STRM_ITEM_LARGE_PIECE) return false;
                // Checked before the piece is added, so the peer cannot make the buffer outgrow
                // the length it announced.
                if (value.size() + d2.size() > total) return false;
                value.insert(value.end(), d2.begin(), d2.end());
            }
            // An end item that comes too early is refused; otherwise the length written below
            // would promise more bytes than follow.
            if (value.size() != total) return false;
            in_.push_back(type);
            // 251 in the length byte announces a four-byte length, the same long form Send
            // recognises.
            in_.push_back(251);
            uint8_t n[4];
            mirror_put32(n, total);
            in_.insert(in_.end(), n, n + 4);
            in_.insert(in_.end(), value.begin(), value.end());
        }
        // The END belongs after the packet's last item, so the flag counts once nothing is left in
        // the packet.
        if (packet_at_ >= packet_.size() && packet_ends_message_) {
            in_.push_back(MDU_END);
            in_.push_back(0);
        }
        return true;
    }

    int fd_;
    // In milliseconds; 0 waits without a limit.
    uint32_t timeout_ms_ = 0;
    std::string peer_;
    // The first reason noted for a failure over TLS; empty when none was noted.
    std::string failure_;
    // Null while the link runs without TLS, including the AppConnect exchange.
    TlsConnection *tls_ = nullptr;
    // The body of the packet being filled.
    std::vector<uint8_t> out_;
    // Framed units ready for Receive, with in_at_ marking how far they have been handed out.
    std::vector<uint8_t> in_;
    size_t in_at_ = 0;
    // The body of the packet being taken apart; packet_at_ is the start of its next item.
    std::vector<uint8_t> packet_;
    size_t packet_at_ = 0;
    bool packet_ends_message_ = false;
};

int tls_send(void *raw, const void *data, uint32_t length) {
    // RawSend sends everything or fails, so a partial count is not reported.
    return static_cast<StreamMirrorChannel *>(raw)->RawSend(data, length) ? int(length) : -1;
}

// The result can be dropped because PumpTls marks the connection closed when no bytes come, and
// the TLS code learns of the failure from that.
void tls_wait(void *host) { static_cast<StreamMirrorChannel *>(host)->PumpTls(); }

// A connected socket to host:port within timeout_ms; -1 when none.
int connect_to(const std::string &host, uint16_t port, uint32_t timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name has to be looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return -1;
    int fd = -1;
    // The addresses are tried in the resolver's order until one connects. The timeout applies to
    // each attempt, not to the sum of them.
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and the poll below can limit the wait.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            bool ok = false;
            if (errno == EINPROGRESS) {
                pollfd e{fd, POLLOUT, 0};
                int err = 0;
                socklen_t len = sizeof err;
                // A writable socket says just that the attempt is over; SO_ERROR tells whether it
                // succeeded.
                ok = poll(&e, 1, int(timeout_ms)) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                     err == 0;
            }
            if (!ok) {
                ::close(fd);
                // The loop goes on while fd is negative, so a closed descriptor must not stay in
                // it or be returned.
                fd = -1;
                continue;
            }
        }
        const int flags = fcntl(fd, F_GETFL);
        // The channel needs a blocking socket: RawSend treats a send that would block as a
        // failure.
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    freeaddrinfo(found);
    return fd;
}

}  // namespace

bool mirror_link_address(const std::string &links, std::string *host, uint16_t *port) {
    *host = "127.0.0.1";
    *port = 2638;
    a_cs_list_element_list list;
    // An empty text stands for a bare TCPIP link, which leaves the default host and port in place.
    if (cs_list_parse(links.empty() ? "TCPIP" : links.c_str(), &list) != 0 || !list.first) return false;
    const char *name = list.first->name;
    if (strcasecmp(name, "tcpip") != 0 && strcasecmp(name, "tcp") != 0) return false;
    const std::string args = list.first->arguments ? list.first->arguments : "";
    size_t at = 0;
    // Arguments are separated by semicolons: "Host=a,b;Port=2700" gives host a and port 2700.
    // Items without "=" and other keys are passed over, and a repeated key takes its last value.
    while (at <= args.size()) {
        size_t end = args.find(';', at);
        if (end == std::string::npos) end = args.size();
        const std::string item = args.substr(at, end - at);
        const size_t eq = item.find('=');
        if (eq != std::string::npos) {
            const std::string key = trim(item.substr(0, eq)), value = trim(item.substr(eq + 1));
            if (!strcasecmp(key.c_str(), "host") || !strcasecmp(key.c_str(), "ip")) {
                // The first of a list of hosts.
                *host = value.substr(0, value.find(','));
            } else if (!strcasecmp(key.c_str(), "port") || !strcasecmp(key.c_str(), "serverport")) {
                const long p = strtol(value.c_str(), nullptr, 10);
                // Text that is no number reads as 0 and is refused here too, as is anything that
                // would not fit 16 bits.
                if (p <= 0 || p > 65535) return false;
                *port = uint16_t(p);
            }
        }
        at = end + 1;
    }
    // An explicit but empty Host replaces the default and fails here.
    return !host->empty();
}

void ServerMirrorConnector::Tell(const MirrorPeerParams &params, const std::string &why) {
    const std::string line = "Mirroring link to " + params.server + ": " + why;
    // The lock covers the comparison and the store, so two threads with the same reason print it
    // once; printing waits until it is released. Just the last line is remembered, so two reasons
    // that take turns are printed each time.
    tsk_lock(&told_lock_);
    const bool fresh = line != told_;
    if (fresh) told_ = line;
    tsk_unlock(&told_lock_);
    if (fresh) msg_print(line.c_str());
}

// Returns 0 with the channel in *out, 1 when no connection could be made, 2 when the encryption,
// the AppConnect or TLS failed, and 3 when LINKS gives no usable address. *out stays null unless
// the result is 0.
int ServerMirrorConnector::Open(const MirrorPeerParams &params, MirrorChannel **out) {
    *out = nullptr;
    // Encrypted unless the parameters say none: TLS of the kind ENC names
    // (RSA TLS checked against the system's trusted certificates when ENC
    // is not given). The simple scrambler is no encryption: a link asking
    // for it is not opened.
    c_encrypt_level level(params.encrypted ? c_encrypt_level::RSA_TLS : c_encrypt_level::NONE);
    if (params.encrypted && !params.encryption.empty() && !level.parse_value(params.encryption.c_str())) {
        Tell(params, "the encryption asked for cannot be read");
        return 2;
    }
    // Checked before connecting, so a link with unsuitable encryption does not reach the peer at
    // all.
    if (params.encrypted && level.level < c_encrypt_level::ECC_TLS) {
        Tell(params, "only TLS or no encryption (ENC=none) can be asked for");
        return 2;
    }
    std::string host;
    uint16_t port = 0;
    if (!mirror_link_address(params.links, &host, &port)) return 3;
    // Seconds to milliseconds: 5 becomes 5000. The same time limits the connection attempt and the
    // waits for replies.
    const uint32_t wait_ms = params.reply_timeout_s * 1000u;
    const int fd = connect_to(host, port, wait_ms);
    if (fd < 0) return 1;
    // From here the channel owns the socket, so the failure paths below delete the channel and do
    // not close fd themselves.
    StreamMirrorChannel *c = new StreamMirrorChannel(fd);
    // Must come before AppConnect, whose wait for the reply would otherwise have no limit.
    c->SetReceiveTimeout(wait_ms);
    c->set_peer(host + ":" + std::to_string(port));
    const int status = c->AppConnect(level.level);
    if (status != AC_ACCEPTED) {
        // Just the two encryption refusals are printed here; other failures of the exchange are
        // told by the return value alone.
        if (status == AC_ENCRYPTION_FAILED || status == AC_NO_ENCRYPTION_LEVEL)
            Tell(params, std::string("the peer does not take the encryption asked for (") + level.name_of() + ")");
        delete c;
        return 2;
    }
    std::string why;
    // TLS starts after the accepted AppConnect, since that exchange is what settles its kind. With
    // no encryption chosen the channel stays on the plain socket.
    if (level.level >= c_encrypt_level::ECC_TLS && !c->StartTls(level, &why)) {
        Tell(params, "TLS cannot be started: " + why);
        delete c;
        return 2;
    }
    *out = c;
    return 0;
}
