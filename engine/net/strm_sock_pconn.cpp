// TCP link connections: framing received bytes into packets, sends, close.
#include "engine/net/strm_sock_pconn.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <string.h>
#include <strings.h>

#include "engine/crypto/tls_session.h"
#include "engine/net/strm_broadcast_pkt.h"
#include "engine/net/strm_buffer.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_registry.h"
#include "engine/net/strm_sconn.h"
#include "engine/net/strm_sock_port.h"
#include "utils/tasking/task.h"
#include "utils/unix/clock.h"

namespace {
// Carries packets over one TCP socket. A posted receive completes in on_received, which frames the
// bytes directly or passes them through TLS first, hands each whole packet to the owner, and posts
// the next receive. current_ and held_ keep the unfinished packet between receives, and
// rx_pending_ ensures that one receive at most is outstanding. Sends go through TLS or as one
// asynchronous send whose completion returns the buffer. Calls into the owner are made under
// owner_m_, so clear_owner does not return while one is running on another thread.
enum : uint32_t {
    MSG_NET_CALL_FAILED = 8633,
    MSG_CONNECTION_DROPPED = 8808,
    MSG_OWNER_SET = 10348,
    MSG_LINK_CLOSED = 10351,
    MSG_TLS_FAILED = 10377,
};
// Values of a packet's first byte. The first three may open a connection; a liveness packet may
// not.
constexpr uint8_t kTypeAppConnect = 25, kTypeTdsLogin = 2, kTypeDiscovery = 27, kTypeLiveness = 26;

// Big-endian length from bytes 2 and 3, counting the four header bytes too: 0x01 0x2C is 300. At
// least four bytes must be present.
uint32_t packet_length_of(const uint8_t *p) { return uint32_t(p[2]) << 8 | p[3]; }

void yield_current() {
    if (Task *self = tsk_current()) self->Yield();
}
}  // namespace

c_strm_sock_pconn::c_strm_sock_pconn(const Socket &accepted, const char *peer_text, int peer_is_local,
                                     const IPAddress &peer, uint16_t local_port, c_strm_port *port, c_strm_env *env,
                                     uint32_t connection_number)
    : c_strm_pconn(connection_number), env_(env), port_(port), peer_(peer), local_port_(local_port) {
    socket_.Assign(accepted);
    init(peer_is_local, peer_text);
}

// An outgoing connection is never marked local, and its local port stays 0.
c_strm_sock_pconn::c_strm_sock_pconn(const Socket &connected, const IPAddress &server, c_strm_port *port,
                                     c_strm_env *env, uint32_t connection_number)
    : c_strm_pconn(connection_number), env_(env), port_(port), peer_(server), local_port_(0) {
    socket_.Assign(connected);
    char text[60];
    if (!server.Format(text, sizeof text, 0, 1)) text[0] = 0;
    init(0, text);
}

void c_strm_sock_pconn::init(int peer_is_local, const char *peer_text) {
    rx_.connection = this;
    tx_.connection = this;
    // The completion has its own env so that a send finishing after the connection pointer was
    // cleared can still return its buffer to the pool.
    tx_.env = env_;
    if (port_ && port_->notifier) sink.set(port_->notifier);
    // Turns off Nagle's algorithm so small packets are not held back waiting for acknowledgements.
    // A failure is only reported; the link works without it.
    if (socket_.SetNoDelay(1) != 0) sink.message_debug(verbose_id, MSG_NET_CALL_FAILED, "setsockopt", errno);
    address_blob = strm_address_blob_new(STRM_LINK_TCPIP, peer_is_local ? nullptr : peer_text);
}

c_strm_sock_pconn::~c_strm_sock_pconn() {
    if (!(flags & kClosed)) close(true);
    {
        c_strm_lock_guard g(owner_m_);
        rx_.connection = nullptr;
        tx_.connection = nullptr;
        owner = nullptr;
    }
    // Ends a transfer still waiting on the descriptor (its handler runs with
    // no connection), then waits until the service has let go of both
    // completions: a handler already running when they were cleared still
    // uses the buffers and the TLS object.
    if (!socket_.closed) socket_.Close();
    // Both waits come before the buffers are given back below, and owner_m_ is free by then, since
    // a running handler may need it to finish.
    rx_.let_go();
    tx_.let_go();
    give_back(current_);
    current_ = nullptr;
    give_back(tls_in_);
    tls_in_ = nullptr;
}

// The connection's own free list comes first, the environment's pool second. Null is accepted, so
// callers need not test.
void c_strm_sock_pconn::give_back(c_strm_buffer *b) {
    if (!b) return;
    if (packet_free_list)
        packet_free_list->put(b, true);
    else if (env_ && env_->buffers)
        env_->buffers->put(b);
}

int c_strm_sock_pconn::set_owner(c_strm_sconn *connection) {
    c_strm_lock_guard g(owner_m_);
    owner = connection;
    // Only the first owner is reported; detaching and attaching again stays silent.
    if (connection && !owner_seen_) {
        owner_seen_ = 1;
        char text[66];
        if (!peer_.Format(text, sizeof text, 1, 1)) text[0] = 0;
        sink.message_debug(verbose_id, MSG_OWNER_SET, text, int(connection->connection_number));
    }
    return connection ? 1 : 0;
}

void c_strm_sock_pconn::clear_owner() {
    c_strm_lock_guard g(owner_m_);
    owner = nullptr;
}

// Gives 0 when a receive is posted or was already pending, 4 when no buffer is free, and 5 after
// close.
int c_strm_sock_pconn::start_receive() {
    if (flags & kClosed) return 5;
    // One receive at a time, whoever asks: the registry's pass for a newly
    // registered connection, the receive handler on the socket service, an
    // owner's own start may come at once from different threads. The one
    // that takes the pending mark posts; while a receive is posted or its
    // handler runs (the handler posts the next), a start posts nothing.
    // Posting the completion a second time would push it onto the
    // service's posted stack twice, a node linked to itself there.
    int idle = 0;
    if (!rx_pending_.compare_exchange_strong(idle, 1)) return 0;
    // A buffer already in current_ may hold the start of a packet, so it is kept along with held_.
    // With TLS on, post_receive supplies the input buffer instead.
    if (!tls_on && !current_) {
        c_strm_buffer *b = packet_free_list ? packet_free_list->get(true) : nullptr;
        if (!b) {
            // Without this the mark would stay set with nothing posted, and each later start would
            // return 0 without receiving.
            rx_pending_ = 0;
            return 4;
        }
        b->set_link_header_length(0);
        b->set_packet_length(0);
        current_ = b;
        held_ = 0;
    }
    post_receive();
    return 0;
}

// The caller must already hold the pending mark, and in clear mode current_ must be set.
void c_strm_sock_pconn::post_receive() {
    if (tls_on) {
        // Raw bytes always land at the start of the TLS input buffer.
        if (!tls_in_) {
            tls_in_ = packet_free_list ? packet_free_list->get(true) : nullptr;
            if (!tls_in_) {
                rx_pending_ = 0;
                c_strm_lock_guard g(owner_m_);
                if (owner) owner->terminate(ENOBUFS);
                return;
            }
            tls_in_->set_link_header_length(0);
            tls_in_->set_packet_length(0);
        }
        rx_at_ = tls_in_->packet();
        rx_pending_ = 1;
        socket_.RecvAsync(rx_at_, int(tls_in_->packet_room()), &rx_);
        return;
    }
    // New bytes go behind those held: with 120 bytes of a 300-byte packet present, the receive
    // starts at offset 120. frame has already refused lengths beyond the room, so an unfinished
    // packet leaves space to receive into.
    rx_at_ = current_->packet() + held_;
    rx_pending_ = 1;
    socket_.RecvAsync(rx_at_, int(current_->packet_room() - held_), &rx_);
}

void c_strm_sock_pconn::RxCompletion::Complete() {
    // After the destructor clears the pointer, a late result is ignored.
    if (c_strm_sock_pconn *c = connection.load()) c->on_received(error, transferred);
}

void c_strm_sock_pconn::TxCompletion::Complete() {
    c_strm_buffer *b = sent;
    // Cleared before on_sent runs, because the owner may start its next send from there; clearing
    // afterwards would lose that new buffer.
    sent = nullptr;
    if (c_strm_sock_pconn *c = connection.load()) {
        c->on_sent(b);
        return;
    }
    if (b && env && env->buffers) env->buffers->put(b);
}

// Ends the link after a protocol error or when a needed buffer is missing. Callers return false
// right after it, so on_received posts no further receive.
void c_strm_sock_pconn::drop() {
    give_back(current_);
    current_ = nullptr;
    held_ = 0;
    char text[16];
    {
        c_strm_lock_guard g(owner_m_);
        if (owner) owner->terminate(STRM_TERM_PROTOCOL);
    }
    // "localhost" is used when there is no blob, its second byte is zero, or no port is there to
    // format it.
    if (address_blob && address_blob[1] && port_)
        port_->address_text(address_blob, text, sizeof text);
    else
        snprintf(text, sizeof text, "localhost");
    sink.message_debug(verbose_id, MSG_CONNECTION_DROPPED, text);
    rx_pending_ = 0;
}

void c_strm_sock_pconn::on_received(int error, int count) {
    // A count of 0 without an error is the peer's orderly end, so the owner is terminated with 0.
    // Any partly received packet is discarded.
    if (error != 0 || count <= 0) {
        give_back(current_);
        current_ = nullptr;
        rx_pending_ = 0;
        c_strm_lock_guard g(owner_m_);
        if (owner) owner->terminate(uint32_t(error));
        return;
    }
    if (tls_on) {
        // Bytes that landed in a clear receive posted before TLS was
        // switched on are ciphertext all the same.
        if (!tls_feed(rx_at_, uint32_t(count))) return;
    } else if (!frame(uint32_t(count))) {
        return;
    }
    // The receive stays counted as pending until the next one is posted.
    if (flags & kClosed) {
        // Lets is_closed become true now that this handler has finished with the buffers.
        rx_pending_ = 0;
        return;
    }
    receive_next();
}

void c_strm_sock_pconn::receive_next() {
    if (tls_on || current_) {
        post_receive();
        return;
    }
    // frame gave the buffer away, so start_receive must get a new one, and it can only take the
    // mark once it is cleared. If another thread starts a receive in between, start_receive
    // returns 0 and that receive serves.
    rx_pending_ = 0;
    if (start_receive() != 0) {
        c_strm_lock_guard g(owner_m_);
        if (owner) owner->terminate(ENOBUFS);
    }
}

// Adds count new bytes at the end of current_ and passes on each complete packet. False means drop
// has already ended the link.
bool c_strm_sock_pconn::frame(uint32_t count) {
    held_ += count;
    // Runs once, as soon as four bytes are in. A stray HTTP client, whose "GET" begins with byte
    // 71, is dropped here before any packet reaches the owner.
    if (held_ >= 4 && !first_packet_seen_) {
        uint8_t type = current_->packet()[0];
        if (type != kTypeAppConnect && type != kTypeTdsLogin && type != kTypeDiscovery) {
            drop();
            return false;
        }
        first_packet_seen_ = 1;
    }
    while (held_ > 3) {
        const uint8_t *p = current_->packet();
        uint32_t length = packet_length_of(p);
        // A length under 4 could not cover its own header, and 0 would keep this loop from
        // advancing; one beyond the buffer could never be completed.
        if (length <= 3 || length > current_->packet_room()) {
            drop();
            return false;
        }
        if (held_ < length) break;
        c_strm_buffer *packet = current_;
        if (held_ == length) {
            current_ = nullptr;
            held_ = 0;
        } else {
            // With 500 bytes held and a length of 300, the last 200 move to a fresh buffer and the
            // loop looks at them next. If no buffer is free, current_ still names the old one, so
            // drop returns it.
            c_strm_buffer *next = packet_free_list ? packet_free_list->get(true) : nullptr;
            if (!next) {
                drop();
                return false;
            }
            next->set_link_header_length(0);
            next->set_packet_length(0);
            memcpy(next->packet(), p + length, held_ - length);
            held_ -= length;
            current_ = next;
        }
        packet->set_packet_length(uint16_t(length));
        // Discovery is answered by the link itself, so it works before an owner is attached and
        // the owner never sees it.
        if (packet->packet()[0] == kTypeDiscovery) {
            answer_discovery(packet->packet(), length);
            give_back(packet);
            continue;
        }
        c_strm_lock_guard g(owner_m_);
        // packet_arrived takes over the buffer; without an owner it goes back at once.
        if (owner)
            owner->packet_arrived(packet);
        else
            give_back(packet);
    }
    return true;
}

// Replies on this same connection. Bytes that do not parse, anything but a request, and a request
// for a database that strm_running_database does not find get no reply.
void c_strm_sock_pconn::answer_discovery(const uint8_t *bytes, uint32_t length) {
    c_strm_broadcast_pkt request(STRM_BCAST_TDS_REQUEST, nullptr, 0);
    if (!strm_read_broadcast(&request, bytes, length, nullptr, 0) || !request.is_request()) return;
    char database[256] = "";
    if (request.has(STRM_BI_DATABASE) && request.database && request.database[0] &&
        !strm_running_database(request.database, database, sizeof database))
        return;
    c_strm_sconn_registry *registry = env_ ? env_->registry : nullptr;
    auto *sock_port = dynamic_cast<c_strm_sock_port *>(port_);
    // The port's name takes precedence over the registry's; with neither, the reply carries an
    // empty name.
    const char *server = sock_port && sock_port->server_name ? sock_port->server_name
                         : registry && registry->server_name ? registry->server_name
                                                             : "";
    c_strm_broadcast_pkt reply(request);
    reply.set_name(server);
    reply.mark(STRM_BI_NAME);
    // A client asking for another name gets that name back if the registry lists it, ignoring
    // letter case; otherwise the server's main name stays in the reply.
    if (request.has(STRM_BI_WANTED) && request.wanted_name && strcasecmp(request.wanted_name, server) != 0 &&
        registry) {
        c_strm_lock_guard g(registry->names_lock);
        for (int i = 0; i < registry->name_count; ++i)
            if (registry->names[i] && strcasecmp(registry->names[i], request.wanted_name) == 0) {
                reply.set_name(registry->names[i]);
                break;
            }
    }
    reply.port = sock_port ? sock_port->tcp_port : local_port_;
    reply.set_database(database);
    if (const uint8_t *out = reply.encoded_bytes()) send_raw(out, reply.encoded_size());
}

// False only after drop. When TLS has closed or failed it returns true, so another receive is
// posted; that one ends on the shut-down socket, and its result terminates the owner.
bool c_strm_sock_pconn::tls_feed(const uint8_t *bytes, uint32_t count) {
    if (!tls) {
        drop();
        return false;
    }
    uint32_t r = tls->push_received(bytes, count);
    if (r == TLS_CLOSED) {
        socket_.Shutdown(2);
        return true;
    }
    if (r != TLS_OK) {
        tls_failed();
        return true;
    }
    return tls_drain();
}

bool c_strm_sock_pconn::tls_drain() {
    for (;;) {
        if (!current_) {
            current_ = packet_free_list ? packet_free_list->get(true) : nullptr;
            if (!current_) {
                drop();
                return false;
            }
            current_->set_link_header_length(0);
            current_->set_packet_length(0);
            held_ = 0;
        }
        // Never past the packet being framed: the header first, then the
        // rest of its length (a bad length is refused by the framing).
        uint32_t want = held_ < 4 ? 4 - held_ : packet_length_of(current_->packet()) - held_;
        uint32_t room = current_->packet_room() - held_;
        if (want > room) want = room;
        uint32_t got = want;
        uint32_t r = tls->read_available(current_->packet() + held_, &got);
        if (r == TLS_CLOSED) {
            socket_.Shutdown(2);
            // Plaintext delivered together with the close is still framed, so a final packet is
            // not lost.
            if (got && !frame(got)) return false;
            return true;
        }
        if (r != TLS_OK && r != TLS_NO_DATA) {
            tls_failed();
            return true;
        }
        // Everything decrypted so far has been read; a partial packet waits in current_ for the
        // next receive.
        if (got == 0) return true;
        if (!frame(got)) return false;
    }
}

// May be reached from both the send and the receive path, hence the flag that limits it to one
// message. It does not call the owner: the shutdown ends the pending receive, and on_received does
// that.
void c_strm_sock_pconn::tls_failed() {
    if (!tls_error_reported_) {
        tls_error_reported_ = 1;
        // The peer's address as we formatted it and the TLS layer's own
        // text: nothing the peer sent is printed.
        // A copy: the sender may fail at the same moment and format its own.
        char peer[66], why[1024] = "";
        if (!peer_.Format(peer, sizeof peer, 1, 1)) snprintf(peer, sizeof peer, "?");
        if (tls) tls->copy_error_text(why, sizeof why);
        sink.message_debug(verbose_id, MSG_TLS_FAILED, peer, why);
    }
    if (tls) tls->mark_closed();
    socket_.Shutdown(2);
}

// STRM_LINK_PENDING means the buffer comes back later through on_sent; with the other results no
// completion follows. tx_ has room for one buffer, so the next asynchronous send must wait for
// that completion.
int c_strm_sock_pconn::send(c_strm_buffer *buffer) {
    if (flags & kClosed) return STRM_LINK_CLOSED;
    // Read now, because once SendAsync is called the completion may already have released the
    // buffer.
    uint8_t type = buffer->packet()[0];
    if (tls_send && tls) {
        uint32_t r = tls->write(buffer->packet(), packet_length_of(buffer->packet()));
        if (r == TLS_OK) return STRM_LINK_OK;
        if (r == TLS_CLOSED) socket_.Shutdown(2);
        tls_failed();
        return STRM_LINK_FAILED;
    }
    // Set before posting, as the completion may run on another thread before SendAsync returns.
    tx_.sent = buffer;
    tx_pending_ = 1;
    socket_.SendAsync(buffer->packet(), int(packet_length_of(buffer->packet())), &tx_);
    if (type != kTypeLiveness) yield_current();
    return STRM_LINK_PENDING;
}

void c_strm_sock_pconn::on_sent(c_strm_buffer *buffer) {
    // Cleared before the owner is called, since send_completion may start another send that sets
    // it again.
    tx_pending_ = 0;
    c_strm_lock_guard g(owner_m_);
    if (owner)
        owner->send_completion(buffer);
    else
        give_back(buffer);
}

// Sends the packet as it stands, outside TLS and without a completion; the buffer stays with the
// caller.
int c_strm_sock_pconn::send_now(c_strm_buffer *buffer) {
    if (!buffer) return 0;
    socket_.Send(buffer->packet(), int(packet_length_of(buffer->packet())));
    return 0;
}

int c_strm_sock_pconn::send_raw(const void *bytes, uint32_t length) {
    if (sio_on_worker()) return send_direct(bytes, length);
    int n = socket_.Send(bytes, int(length));
    return n < 0 ? -1 : n;
}

// Writes all bytes or returns -1, which can also happen after part of them has gone out. The time
// limit covers the whole call, not each attempt.
int c_strm_sock_pconn::send_direct(const void *bytes, uint32_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint32_t done = 0;
    const uint64_t deadline = clock_read_ms() + kRawSendWaitMs;
    while (done < length) {
        // MSG_NOSIGNAL makes a broken connection an error return instead of a SIGPIPE. After 600
        // of 1000 bytes, the next turn sends 400 from offset 600.
        int n = sock_send(socket_.descriptor, p + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += uint32_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        uint64_t now = clock_read_ms();
        if (now >= deadline) return -1;
        pollfd entry{socket_.descriptor, POLLOUT, 0};
        // Waits at most for the time left. A poll that times out returns 0, and one more send is
        // tried before the deadline check gives up.
        if (sock_poll(&entry, 1, int(deadline - now)) < 0) return -1;
    }
    return int(done);
}

// A closed link still counts as open while a receive or send is outstanding, since its handler
// uses this object.
bool c_strm_sock_pconn::is_closed() { return (flags & kClosed) && !rx_pending_.load() && !tx_pending_.load(); }

void c_strm_sock_pconn::close(bool forced) {
    uint32_t number = 0;
    bool abort = false;
    {
        // The owner's number and abort flag are copied out so the lock is not held during the
        // socket calls. The owner is looked up again below because it may have changed meanwhile.
        c_strm_lock_guard g(owner_m_);
        if (owner) {
            number = owner->connection_number;
            abort = (owner->flags_a & c_strm_sconn::A_ABORT) != 0;
        }
    }
    // An aborting owner skips the shutdown and has the descriptor closed at once. Otherwise the
    // socket is shut down, and an unforced close leaves the descriptor for the destructor.
    if (!abort && !socket_.closed) socket_.Shutdown(2);
    if ((abort || forced) && !socket_.closed) socket_.Close();
    {
        c_strm_lock_guard g(owner_m_);
        if (owner) owner->terminate(0);
    }
    if (number) sink.message_debug(verbose_id, MSG_LINK_CLOSED, int(number));
    flags |= kClosed;
}

uint8_t *c_strm_sock_pconn::local_address_blob() {
    IPAddress local;
    // Without a readable local address, for example on a socket already closed, the base class's
    // answer is used.
    if (socket_.GetLocalAddress(&local) != 0) return c_strm_pconn::local_address_blob();
    char text[60];
    if (!local.Format(text, sizeof text, 0, 1)) text[0] = 0;
    return strm_address_blob_new(STRM_LINK_TCPIP, text);
}
