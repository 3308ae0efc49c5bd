// Server connection packet traffic: what happens when a link hands over a
// packet, the receive queue and how the reader takes packets from it, how
// outgoing packets are started, scrambled and handed to the link, the answer
// to a cancel, and skipping to the end of a message.
// Every packet from a link is checked before anything reads it: it lies in
// its buffer, its header length equals the bytes received, is at least its
// header and at most the negotiated size. Anything else terminates the
// connection with code 100001.
#include <string.h>

#include "engine/crypto/legacy_hash.h"
#include "engine/net/strm_compress.h"
#include "engine/net/strm_engine_dump.h"
#include "engine/net/strm_env.h"
#include "engine/net/strm_hooks.h"
#include "engine/net/strm_notifier.h"
#include "engine/net/strm_pconn.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_registry.h"
#include "engine/net/strm_sconn.h"
#include "utils/unix/clock.h"

namespace {

enum : uint32_t {
    MSG_REFUSED_DEBUG = 13802,
    MSG_REFUSED = 13801,
    MSG_UNSCRAMBLED_DEBUG = 10363,
    MSG_UNSCRAMBLED = 7761,
    MSG_INFLATE_DEBUG = 10365,
    MSG_INFLATE = 9712,
    MSG_NOT_COMPRESSED_DEBUG = 10366,
    MSG_NOT_COMPRESSED = 9713,
    MSG_NO_TDS_DEBUG = 10368,
    MSG_NO_TDS = 7978,
    MSG_TDS_NEEDS_TLS = 19174,
    MSG_TDS_NEEDS_TLS_DEBUG = 19175,
    MSG_CANCEL = 13797,
    MSG_CANCEL_TIMEOUT = 13784,
};

void store_be16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

bool is_tds_data(uint8_t type) {
    return type == 1 || (type >= 3 && type <= 5) || (type >= 7 && type <= 14) || type == 17;
}

}  // namespace

void strm_packet_scramble(uint8_t *packet, uint32_t length, bool undo) {
    uint32_t header = strm_header_size(packet[0]);
    if (length <= header + 2) return;
    uint32_t body = length - header;
    uint32_t type = packet[0], status = packet[1];
    uint32_t step = scrambler_step((type << 24) + (status << 16) + body, uint16_t(body));
    uint16_t seed = uint16_t(((type << 8) + status) ^ body);
    if (undo)
        packet_unscramble(seed, step, uint16_t(body), packet + header);
    else
        packet_scramble(seed, step, uint16_t(body), packet + header);
}

// ---- arrival ----

void c_strm_sconn::refuse_packet(c_strm_buffer *b, uint32_t received_length, uint32_t header_length) {
    uint32_t type = received_length > 0 ? b->packet()[0] : 0;
    if (strm_debug_on(debug_target))
        strm_msg_conn(debug_target, MSG_REFUSED_DEBUG, connection_number, type, received_length, header_length);
    else
        strm_msg_conn(debug_target, MSG_REFUSED, type, received_length, header_length);
    release_buffer(b);
    terminate(STRM_TERM_PROTOCOL);
}

int c_strm_sconn::packet_arrived(c_strm_buffer *b) {
    if (swap_partner) dispatch_swap();
    last_receive = clock_read_ms();
    uint32_t length = b->packet_length();
    count(CNT_PACKETS_RECEIVED, 1);
    count(CNT_PACKETS_RECEIVED_UNCOMP, 1);
    count(CNT_BYTES_RECEIVED, length);
    count(CNT_BYTES_RECEIVED_UNCOMP, length);

    c_strm_lock_guard g(conn_lock);
    // The bytes must lie in the buffer and hold at least a 4-byte header.
    if (!b->has_storage() || length > b->packet_room() || length < 4) {
        refuse_packet(b, length <= b->packet_room() ? length : 0, 0);
        return 0;
    }
    uint8_t *packet = b->packet();
    uint8_t type = packet[0], status = packet[1];
    uint32_t header_length = strm_header_length(packet);
    if (status & STRM_ST_EOM) {
        recv_eom = 1;
    } else if (recv_eom) {
        recv_eom = 0;
        count(CNT_MULTI_PACKETS_RECEIVED, 1);
    }
    // Before the AppConnect exchange a packet may fill its buffer; after it,
    // no more than the negotiated packet size.
    uint32_t most = b->packet_room();
    if (state.load() >= 2 && (protocol == PROTO_CMDSEQ || protocol == PROTO_MIRROR) && packet_size() < most)
        most = packet_size();
    if (header_length != length || length < strm_header_size(type) || length > most) {
        refuse_packet(b, length, header_length);
        return 0;
    }
    if (type != STRM_PKT_LIVENESS && type != STRM_PKT_CANCEL) last_activity = last_receive;
    dump_packet(STRM_DUMP_RECEIVED, packet);

    bool first = protocol == PROTO_NONE && !appconnect && counter(CNT_PACKETS_RECEIVED) == 1;
    // A TDS login continues only in the packets right after its first one.
    bool login_continues = tds_login_open_ && protocol == PROTO_TDS;
    tds_login_open_ = false;
    bool debug = strm_debug_on(debug_target);
    switch (type) {
    case STRM_PKT_APPCONNECT:
        appconnect_arrived(b, packet, length);
        return state.load() >= 6 ? 0 : 1;
    case STRM_PKT_LIVENESS:
        release_buffer(b);
        return 1;
    case STRM_PKT_TDS_ATTENTION:
    case STRM_PKT_CANCEL: {
        bool pending = type == STRM_PKT_TDS_ATTENTION || (status & STRM_ST_CANCEL_PENDING);
        if (pending) {
            cancel_count++;
            flags_b.fetch_or(type == STRM_PKT_TDS_ATTENTION ? (B_CANCEL | B_DISCARD) : B_CANCEL);
            // The cancel ends the message it came in: the rest of one being
            // skipped never comes, and the next packet starts a request.
            if (protocol != PROTO_TDS) flags_c &= ~C_SKIP_PENDING;
            if (type == STRM_PKT_TDS_ATTENTION && recv_packet) recv_skip_ = true;  // the reader drops the rest
            flags_a |= A_BOUNDARY;
            flags_a &= ~A_READER_WAITS;
        }
        release_buffer(b);
        if (debug) strm_msg_conn(debug_target, MSG_CANCEL, connection_number);
        if (notifier) notifier->event(STRM_EVENT_CANCEL);
        return 1;
    }
    case STRM_PKT_TDS_LOGIN:
        // Only the first message of a connection may be a TDS login (its
        // packets follow each other up to the one that ends it); a later one
        // would reset the encryption of a running connection.
        if (!first && !login_continues) {
            refuse_packet(b, length, header_length);
            return 0;
        }
        if (first) {
            // A TDS connection has no encryption of its own here: a server
            // that requires TLS refuses it as a link that takes no TDS does.
            bool tls_required = registry && registry->env && registry->env->encryption_required();
            if (!port || !port->tds_allowed() || tls_required) {
                if (debug)
                    strm_msg_conn(debug_target, tls_required ? MSG_TDS_NEEDS_TLS_DEBUG : MSG_NO_TDS_DEBUG,
                                  connection_number);
                else
                    strm_msg_conn(debug_target, tls_required ? MSG_TDS_NEEDS_TLS : MSG_NO_TDS);
                release_buffer(b);
                terminate(STRM_TERM_ORDERLY);
                return 0;
            }
            encryption = c_encrypt_level();
            protocol = PROTO_TDS;
            if (pres_factory && !presentation) presentation = pres_factory(this, protocol);
        }
        tds_login_open_ = (status & STRM_ST_EOM) == 0;
        break;
    default: {
        bool data = type == STRM_PKT_DATA ? protocol != PROTO_TDS
                                          : type == STRM_PKT_TDS_DATA || (is_tds_data(type) && protocol == PROTO_TDS);
        if (!data) {
            refuse_packet(b, length, header_length);
            return 0;
        }
        if (status & STRM_ST_SCRAMBLED) {
            strm_packet_scramble(packet, length, true);
        } else if (encryption.level == c_encrypt_level::SIMPLE) {
            if (debug)
                strm_msg_conn(debug_target, MSG_UNSCRAMBLED_DEBUG, connection_number);
            else
                strm_msg_conn(debug_target, MSG_UNSCRAMBLED);
            refuse_packet(b, length, header_length);
            return 0;
        }
        if ((status & STRM_ST_COMPRESSED) && type == STRM_PKT_DATA && compression && (flags_c & C_COMPRESSION)) {
            if (!decompress_packet(b)) {
                if (debug)
                    strm_msg_conn(debug_target, MSG_INFLATE_DEBUG, connection_number);
                else
                    strm_msg_conn(debug_target, MSG_INFLATE);
                release_buffer(b);
                terminate(STRM_TERM_PROTOCOL);
                return 0;
            }
            status = b->packet()[1];
        } else if (status & STRM_ST_COMPRESSED) {
            // A compressed packet on a connection that did not agree to it.
            if (type == STRM_PKT_DATA) {
                bool on = (flags_c & C_COMPRESSION) != 0;
                if (debug)
                    strm_msg_conn(debug_target, on ? MSG_INFLATE_DEBUG : MSG_NOT_COMPRESSED_DEBUG, connection_number);
                else
                    strm_msg_conn(debug_target, on ? MSG_INFLATE : MSG_NOT_COMPRESSED);
            }
            refuse_packet(b, length, header_length);
            return 0;
        } else if (type == STRM_PKT_DATA && compression && (flags_c & C_COMPRESSION) &&
                   int32_t(length) >= compression->threshold) {
            // The sender gave up compressing this one and reset its stream.
            compression_reset_receiver();
        }
        break;
    }
    }

    if (flags_c & C_SKIP_PENDING) {
        // The rest of a message its request left unread: dropped as it
        // comes, so it holds neither buffers nor a worker; the packet that
        // ends it makes the next one a request's start.
        release_buffer(b);
        if (status & STRM_ST_EOM) {
            flags_c &= ~C_SKIP_PENDING;
            recv_boundary_ = true;
            flags_a = uint8_t((flags_a & ~A_READER_WAITS) | A_BOUNDARY);
        }
        return 1;
    }
    // Queued for the reader.
    received.append(b);
    uint8_t eom = (status & STRM_ST_EOM) ? A_BOUNDARY : 0;
    if (flags_a & (A_READER_WAITS | A_OUTBOUND)) {
        flags_a = uint8_t((flags_a & ~(A_READER_WAITS | A_BOUNDARY)) | eom);
        if (notifier) notifier->event(STRM_EVENT_DATA);
    } else if (flags_a & A_BOUNDARY) {
        flags_a = uint8_t((flags_a & ~A_BOUNDARY) | eom);
        count(CNT_REQUESTS_RECEIVED, 1);
        if (notifier) notifier->event(STRM_EVENT_REQUEST);
    } else {
        flags_a = uint8_t((flags_a & ~A_BOUNDARY) | eom);
    }
    return 1;
}

// ---- the reader's side ----

// Caller holds the connection lock.
int c_strm_sconn::next_received_packet(uint8_t mask) {
    if (recv_packet) {
        recv_boundary_ = (recv_packet->packet()[1] & STRM_ST_EOM) != 0;
        release_buffer(recv_packet);
        recv_packet = nullptr;
    }
    while (c_strm_buffer *b = received.first()) {
        b->unlink();
        const uint8_t *packet = b->packet();
        uint8_t type = packet[0], status = packet[1];
        uint32_t length = b->packet_length(), header = strm_header_size(type);
        bool wanted =
            mask ? (status & mask) != 0 : length > header || (type == STRM_PKT_TDS_EMPTY_OK && (status & STRM_ST_EOM));
        if (!wanted) {
            recv_boundary_ = (status & STRM_ST_EOM) != 0;
            release_buffer(b);
            continue;
        }
        recv_packet = b;
        read_pos = packet + header;
        read_end = packet + length;
        recv_fresh_ = true;
        recv_boundary_ = false;
        return 0;
    }
    return 4;
}

// Caller holds the connection lock.
int c_strm_sconn::skip_to_message_end() {
    if (recv_packet) {
        release_buffer(recv_packet);
        recv_packet = nullptr;
    }
    while (c_strm_buffer *b = received.first()) {
        b->unlink();
        bool eom = (b->packet()[1] & STRM_ST_EOM) != 0;
        release_buffer(b);
        if (eom) {
            flags_c &= ~C_SKIP_PENDING;
            recv_boundary_ = true;
            return 0;
        }
    }
    // A reader with a cancel pending waits for nothing: the cancel ended
    // the message, and the next packet starts a request.
    if (!(flags_b.load() & B_CANCEL)) flags_a |= A_READER_WAITS;
    flags_c |= C_SKIP_PENDING;
    recv_boundary_ = false;
    return 3;
}

int c_strm_sconn::ensure_data() {
    if (state.load() > 4) return 2;
    c_strm_lock_guard g(conn_lock);
    if (recv_skip_) {
        recv_skip_ = false;
        if (recv_packet) {
            read_pos = read_end;
            recv_fresh_ = false;
        }
    }
    if ((flags_c & C_SKIP_PENDING) && skip_to_message_end() == 3) return 4;
    if (recv_packet && (read_pos < read_end || recv_fresh_)) return 0;
    if (next_received_packet(0) == 0) return 0;
    if (!(flags_b.load() & B_CANCEL)) flags_a |= A_READER_WAITS;
    return 4;
}

int c_strm_sconn::resync(bool whole) {
    // The whole flag changes nothing: a packet that ended a message ends the
    // skip whether or not it was read to its end, and a reader that stands
    // between two messages skips nothing.
    (void)whole;
    if (state.load() > 4) {
        long_state.clear();
        return STRM_CLOSED;
    }
    if (flags_b.load() & B_CANCEL) {
        error_report("SQLPresReSync", STRM_ERROR);
        return STRM_ERROR;
    }
    c_strm_lock_guard g(conn_lock);
    if (recv_packet ? (recv_packet->packet()[1] & STRM_ST_EOM) != 0 : recv_boundary_) {
        // The message ends with this packet (or ended with the last one the
        // reader used up): only its rest is skipped.
        if (recv_packet) release_buffer(recv_packet);
        recv_packet = nullptr;
        recv_boundary_ = true;
        flags_c &= ~C_SKIP_PENDING;
        return STRM_OK;
    }
    skip_to_message_end();  // continues as data arrives when the queue runs out
    return STRM_OK;
}

int c_strm_sconn::at_message_end(int *out) {
    if (state.load() >= 5) {
        *out = 5;
        return STRM_OK;
    }
    c_strm_lock_guard g(conn_lock);
    *out = recv_packet && read_pos >= read_end && (recv_packet->packet()[1] & STRM_ST_EOM) ? 1 : 0;
    return STRM_OK;
}

int c_strm_sconn::message_available(int *out) {
    if (state.load() >= 5) {
        *out = 5;
        return STRM_OK;
    }
    c_strm_lock_guard g(conn_lock);
    int found = recv_packet && read_pos < read_end && (recv_packet->packet()[1] & STRM_ST_EOM) ? 1 : 0;
    for (c_strm_buffer *b = received.first(); b && !found; b = received.after(b))
        if (b->packet()[1] & STRM_ST_EOM) found = 1;
    *out = found;
    return STRM_OK;
}

// ---- the sender's side ----

int c_strm_sconn::start_packet(uint8_t type, int scramble) {
    if (send_packet) {
        int r = send_current(0);
        if (r != 0) return r;
    }
    c_strm_buffer *b;
    {
        c_strm_lock_guard g(put_lock);
        b = spare;
        spare = nullptr;
    }
    if (b && (b->in_use() || (flags_c & C_SIZE_CHANGED))) {
        release_buffer(b);
        b = nullptr;
    }
    flags_c &= ~C_SIZE_CHANGED;
    if (!b && free_list) b = free_list->get(link_type() != STRM_LINK_SHARED_MEMORY);
    if (!b) return 1;
    uint16_t h = port ? port->link_header_length() : 0;
    b->set_link_header_length(h);
    b->set_packet_length(0);
    uint8_t *packet = b->packet();
    uint32_t header = strm_header_size(type);
    memset(packet, 0, header);
    packet[0] = type;
    if (scramble == 1 || encryption.level == c_encrypt_level::SIMPLE) packet[1] = STRM_ST_SCRAMBLED;
    flags_c &= ~C_SCRAMBLED;
    send_prepared_ = false;
    send_packet = b;
    write_pos = packet + header;
    uint32_t room = b->storage_length ? uint32_t(b->storage_length) - (h + STRM_BUFFER_HEADER) : 0;
    write_limit = packet + (room < send_limit ? room : uint32_t(send_limit) - h);
    return 0;
}

int c_strm_sconn::send_current(uint8_t extra_status) {
    c_strm_buffer *b = send_packet;
    if (!b) return 0;
    uint8_t *packet = b->packet();
    uint32_t length = uint32_t(write_pos - packet);
    if (!send_prepared_) {
        count(CNT_PACKETS_SENT_UNCOMP, 1);
        b->set_packet_length(uint16_t(length));
        store_be16(packet + 2, length);
        count(CNT_BYTES_SENT_UNCOMP, length);
    }
    uint8_t status = uint8_t(packet[1] | extra_status);
    if (status != packet[1]) {
        // The key depends on the status byte: a body already scrambled under
        // the old one is restored first.
        if (flags_c & C_SCRAMBLED) {
            strm_packet_scramble(packet, length, true);
            flags_c &= ~C_SCRAMBLED;
        }
        packet[1] = status;
    }
    if (!send_prepared_ && compression && (flags_c & C_COMPRESSION) && packet[0] == STRM_PKT_DATA &&
        !(packet[1] & STRM_ST_COMPRESSED) && !(flags_c & C_SCRAMBLED) && !compression->pending_packet &&
        compression->armed && (compression->pending || int32_t(length) >= compression->threshold)) {
        const uint8_t plain_status = packet[1];
        int cr = compress_send_packet(b);
        if (cr <= 0) {
            // Absorbed into the held output, or no buffer for it.
            if (send_packet) release_buffer(send_packet);
            send_packet = nullptr;
            send_prepared_ = false;
            if (cr < 0) return 1;
            if (plain_status & STRM_ST_EOM) {
                send_eom = 1;
            } else if (send_eom) {
                send_eom = 0;
                count(CNT_MULTI_PACKETS_SENT, 1);
            }
            return 0;
        }
        b = send_packet;
        packet = b->packet();
        length = b->packet_length();
    }
    if ((packet[1] & STRM_ST_SCRAMBLED) && !(flags_c & C_SCRAMBLED)) {
        strm_packet_scramble(packet, length, false);
        flags_c |= C_SCRAMBLED;
    }
    if (!send_prepared_) {
        if (packet[1] & STRM_ST_EOM) {
            send_eom = 1;
        } else if (send_eom) {
            send_eom = 0;
            count(CNT_MULTI_PACKETS_SENT, 1);
        }
        send_prepared_ = true;
    }
    dump_packet(STRM_DUMP_SENT, packet);
    int r;
    {
        c_strm_lock_guard g(send_lock);
        uint32_t f = flags_b.load();
        if ((f & (B_SEND_BLOCKED | B_SEND_UNBLOCKED)) == (B_SEND_BLOCKED | B_SEND_UNBLOCKED))
            flags_b.fetch_and(~(B_SEND_BLOCKED | B_SEND_UNBLOCKED));
        r = put(b, true);
    }
    if (r == 0) {
        count(CNT_PACKETS_SENT, 1);
        count(CNT_BYTES_SENT, length);
        last_send = clock_read_ms();
        if (packet[0] != STRM_PKT_LIVENESS && packet[0] != STRM_PKT_CANCEL) last_activity = last_send;
        send_packet = nullptr;
        send_prepared_ = false;
        if (compression) {
            compression->armed = 1;
            if (compression->pending_packet) {
                int pr = send_pending_compressed();
                if (pr == 1) return 1;
            }
        }
        return 0;
    }
    if (r == 2) {
        flags_b.fetch_or(B_SEND_BLOCKED);
        count(CNT_REMOTEPUT_WAIT, 1);
        return 5;
    }
    send_packet = nullptr;
    send_prepared_ = false;
    release_buffer(b);
    return link && link->tls_handshake_running() ? 7 : 1;
}

int c_strm_sconn::put(c_strm_buffer *b, bool wake) {
    {
        c_strm_lock_guard g(put_lock);
        if (put_in_progress) {
            if (wake) wake_after_send = 1;
            return 2;
        }
        put_in_progress = 1;
    }
    int r = link ? link->send(b) : STRM_LINK_FAILED;
    if (r == STRM_LINK_PENDING) return 0;  // the send completion finishes
    c_strm_buffer *drop = nullptr;
    {
        c_strm_lock_guard g(put_lock);
        put_in_progress = 0;
        if (r == STRM_LINK_OK) {
            if (spare)
                drop = b;
            else
                spare = b;
        }
    }
    if (drop) release_buffer(drop);
    if (r == STRM_LINK_OK) return 0;
    count(CNT_SEND_FAIL, 1);
    return 1;
}

void c_strm_sconn::send_completion(c_strm_buffer *b) {
    c_strm_buffer *drop = nullptr;
    bool wake = false;
    {
        c_strm_lock_guard g(put_lock);
        if (spare)
            drop = b;
        else
            spare = b;
        if (wake_after_send) {
            wake_after_send = 0;
            flags_b.fetch_or(B_SEND_UNBLOCKED);
            wake = true;
        }
        put_in_progress = 0;
    }
    if (drop) release_buffer(drop);
    if (wake && notifier) notifier->event(STRM_EVENT_SEND_ROOM);
}

// Sends the current packet, waiting while the link is busy: 0, 5 closed or a
// cancel pending, 6 the wait answered false, 9 refused during the TLS
// handshake, 2 otherwise; 6, 9 and 2 are reported with the label.
int c_strm_sconn::send_and_wait(uint8_t extra_status, const char *label) {
    for (;;) {
        if (state.load() > 4 || (flags_b.load() & B_CANCEL)) return STRM_CLOSED;
        int r = send_current(extra_status);
        if (r == 0) return STRM_OK;
        if (r == 5) {
            send_waits++;
            if (!notifier || !notifier->wait_signal(0)) {
                error_report(label, STRM_WAIT_ENDED);
                return STRM_WAIT_ENDED;
            }
            continue;
        }
        int rc = r == 7 ? STRM_TLS_PENDING : STRM_ERROR;
        error_report(label, rc);
        return rc;
    }
}

int c_strm_sconn::flush() {
    if (!send_packet) return STRM_OK;
    int r = send_and_wait(0, "SQLPresFlush");
    return r == STRM_TLS_PENDING ? STRM_ERROR : r;
}

int c_strm_sconn::sync_point() {
    if (state.load() > 4 || (flags_b.load() & B_CANCEL)) return STRM_CLOSED;
    if (!send_packet) {
        int r = start_packet(STRM_PKT_DATA, 0);
        if (r != 0) {
            int rc = r == 5 ? STRM_CLOSED : r == 7 ? STRM_TLS_PENDING : STRM_ERROR;
            if (rc != STRM_CLOSED) error_report("SQLPresSyncPoint", rc);
            return rc;
        }
    }
    return send_and_wait(STRM_ST_EOM, "SQLPresSyncPoint");
}

int c_strm_sconn::cancel_respond() {
    uint64_t began = clock_read_ms();
    for (;;) {
        int r;
        // One step of the answer.
        uint32_t f = flags_b.load();
        if ((f & (B_SEND_BLOCKED | B_SEND_UNBLOCKED)) == (B_SEND_BLOCKED | B_SEND_UNBLOCKED)) {
            flags_b.fetch_and(~(B_SEND_BLOCKED | B_SEND_UNBLOCKED));
            f = flags_b.load();
        }
        if (f & B_SEND_BLOCKED) {
            r = 5;
        } else if (!(f & B_CANCEL)) {
            r = 1;
        } else {
            {
                c_strm_lock_guard g(conn_lock);
                while (c_strm_buffer *b = received.first()) {
                    b->unlink();
                    release_buffer(b);
                }
                // The cancel ends the message it came in: nothing more of
                // it follows, so a skip to its end that the request left
                // pending would take the next request for its rest, and a
                // packet the reader had not used up would be read as the
                // next request's start, and a reader's wait mark (set by the
                // skip) would keep the next request's arrival from being
                // told as a request. (A TDS reader drops the rest of its
                // packet itself.)
                flags_c &= ~C_SKIP_PENDING;
                if (protocol != PROTO_TDS) {
                    flags_a = uint8_t((flags_a & ~A_READER_WAITS) | A_BOUNDARY);
                    if (recv_packet) release_buffer(recv_packet);
                    recv_packet = nullptr;
                    read_pos = read_end = nullptr;
                    recv_fresh_ = false;
                    recv_boundary_ = true;
                }
            }
            compression_reset_receiver();
            r = 0;
            bool answer = true;
            if (!(send_packet && write_pos < write_limit)) {
                if (f & B_DISCARD)
                    answer = false;
                else
                    r = start_packet(STRM_PKT_TDS_DATA, 0);
            }
            if (r == 0 && answer) r = send_current(STRM_ST_EOM | STRM_ST_CANCEL_ACK);
            if (r == 0) compression_reset_sender();
            if (r == 0) {
                c_strm_lock_guard g(conn_lock);
                if (--cancel_count <= 0) {
                    cancel_count = 0;
                    flags_b.fetch_and(~(B_CANCEL | B_DISCARD));
                }
            }
        }
        if (r == 0) {
            long_state.clear();
            return STRM_OK;
        }
        if (r == 2) return STRM_CLOSED;
        if (r == 5) {
            uint64_t waited = clock_read_ms() - began;
            if (protocol == PROTO_TDS && waited >= 60000) {
                if (strm_debug_on(0)) strm_msg_conn(0, MSG_CANCEL_TIMEOUT, connection_number, uint32_t(waited / 1000));
                {
                    c_strm_lock_guard g(conn_lock);
                    flags_a |= A_ABORT;
                }
                close(false);
                return STRM_ERROR;
            }
            if (!notifier || !notifier->wait_signal(10)) {
                error_report("SQLPresCancelRespond", STRM_WAIT_ENDED);
                return STRM_WAIT_ENDED;
            }
            continue;
        }
        error_report("SQLPresCancelRespond", STRM_ERROR);
        return STRM_ERROR;
    }
}
