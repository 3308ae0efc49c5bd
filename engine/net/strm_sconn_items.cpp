// Command-protocol items and long values on a server connection: writing
// items into the current send packet (a new packet when one does not fit),
// long values as marker, length item, pieces and end item, and reading them
// back out of received packets.
// Every length read from a packet is checked against the packet's received
// bytes before anything is read: an item or a piece that runs past them
// terminates the connection (100001), so a hostile peer can never make the
// reader look beyond its packet.
#include <string.h>

#include "engine/net/strm_notifier.h"
#include "engine/net/strm_pconn.h"
#include "engine/net/strm_port.h"
#include "engine/net/strm_sconn.h"

namespace {

// Assembled byte by byte because packet data may lie at any alignment, and so the result does not
// depend on the machine's byte order.
uint32_t load_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t load_le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
void store_le32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

// ---- writing ----

int c_strm_sconn::reserve(uint32_t count, uint8_t type, int scramble, bool strict, uint8_t **out) {
    // The strict form leaves at least one byte of the packet free: with 10 bytes of room it grants
    // up to 9, while the raw form grants all 10.
    auto fits = [&] {
        uint32_t room = uint32_t(write_limit - write_pos);
        return strict ? count < room : count <= room;
    };
    for (;;) {
        // Checked again on each turn, because the connection may close or a cancel may arrive
        // while the loop waits for a packet.
        if (state.load() > 4 || (flags_b.load() & B_CANCEL)) {
            long_state.clear();
            return STRM_CLOSED;
        }
        if (send_packet && fits()) {
            *out = write_pos;
            write_pos += count;
            return STRM_OK;
        }
        int r = start_packet(type, scramble);
        if (r == 0) {
            // A fresh packet goes round the loop once more, so the state is checked before its
            // bytes are handed out. If the count does not fit even here, another packet would not
            // help.
            if (fits()) continue;
            error_report("do_send", STRM_ERROR);  // larger than a whole packet
            return STRM_ERROR;
        }
        // The packet cannot be started yet. The wait ends on a signal and the attempt is repeated;
        // without a notifier there is nothing to wait on.
        if (r == 5) {
            send_waits++;
            if (!notifier || !notifier->wait_signal(0)) {
                error_report("do_send", STRM_WAIT_ENDED);
                return STRM_WAIT_ENDED;
            }
            continue;
        }
        int rc = r == 7 ? STRM_TLS_PENDING : STRM_ERROR;
        error_report("do_send", rc);
        return rc;
    }
}

// Reserves L, T and the data together, so an item does not straddle packets. L counts the type
// too: 4 data bytes reserve 6 and store L = 5. The caller fills `data` inside the packet itself,
// and must do so before the packet is sent.
int c_strm_sconn::put_item(uint8_t type, uint32_t length, int scramble, uint8_t **data) {
    if (length > STRM_ITEM_MAX_DATA) return STRM_ERROR;
    uint8_t *p;
    int r = reserve(length + 2, STRM_PKT_DATA, scramble, true, &p);
    if (r != STRM_OK) return r;
    p[0] = uint8_t(length + 1);
    p[1] = type;
    if (data) *data = p + 2;
    return STRM_OK;
}

int c_strm_sconn::put_empty_item(uint8_t type, int scramble) { return put_item(type, 0, scramble, nullptr); }

// Data up to STRM_ITEM_MAX_DATA becomes one item; anything longer goes out as a long value,
// stopping at the first step that fails.
int c_strm_sconn::put_value(uint8_t type, const void *data, uint32_t length, int scramble) {
    if (length <= STRM_ITEM_MAX_DATA) {
        uint8_t *p;
        int r = put_item(type, length, scramble, &p);
        if (r == STRM_OK && length) memcpy(p, data, length);
        return r;
    }
    int r = put_long_begin(type, length, scramble);
    if (r == STRM_OK) r = put_long_data(data, length, scramble);
    if (r == STRM_OK) r = put_long_end(scramble);
    return r;
}

// A null text is sent as an empty item, the same as an empty string.
int c_strm_sconn::put_text(const char *text, int scramble) {
    return put_value(STRM_ITEM_TEXT, text, text ? uint32_t(strlen(text)) : 0, scramble);
}

int c_strm_sconn::put_int4(uint8_t type, uint32_t value, int scramble) {
    uint8_t *p;
    int r = put_item(type, 4, scramble, &p);
    if (r == STRM_OK) store_le32(p, value);
    return r;
}

// Must come before put_long_data, which refuses to run until the writer is set. The writer is set
// only once marker and length are both written, so a failure here opens nothing.
int c_strm_sconn::put_long_begin(uint8_t type, uint32_t total, int scramble) {
    uint8_t *p;
    int r = reserve(2, STRM_PKT_DATA, scramble, true, &p);
    if (r != STRM_OK) return r;
    p[0] = STRM_LONG_MARK;
    p[1] = type;
    r = put_int4(STRM_ITEM_LONG_LENGTH, total, scramble);
    if (r != STRM_OK) return r;
    long_state.writer = 1;
    long_state.write_left = total;
    long_state.write_room = 0;
    long_state.write_pos = nullptr;
    return STRM_OK;
}

// Ends the writing of a long value and hands `rc` through. put_long_end uses it too, to close a
// writer that did not fail.
int c_strm_sconn::long_write_fail(int rc) {
    long_state.writer = 0;
    long_state.write_room = 0;
    long_state.write_pos = nullptr;
    return rc;
}

// A piece is announced with its full length before its bytes are known, so it can stay open
// between calls: if a 100-byte piece got 60 bytes, the next call continues at offset 60. No other
// item may be written in between. Bytes beyond the announced total are not taken.
int c_strm_sconn::put_long_data(const void *data, uint32_t count, int scramble) {
    if (!long_state.writer) return STRM_ERROR;
    const uint8_t *from = static_cast<const uint8_t *>(data);
    while (count > 0 && long_state.write_left > 0) {
        if (long_state.write_room == 0) {
            uint32_t piece;
            uint8_t *at;
            if (long_state.large_pieces) {
                int32_t room = send_packet ? int32_t(write_limit - write_pos) - 2 : 0;
                if (room < 0) room = 0;
                // With too little room left for a useful piece the packet is flushed first. The
                // smallest room that passes is 22, which still gives a piece of 20 bytes.
                if (room <= 21) {
                    int r = flush();
                    if (r != STRM_OK) return long_write_fail(r);
                    // A fresh packet: its header and the piece item come off.
                    uint32_t h = port ? port->link_header_length() : 0;
                    room = int32_t(packet_size()) - 6 - int32_t(h);
                }
                // The piece item takes 4 bytes, of which 2 came off above and 2 come off here.
                // With 1000 bytes free, room is 998 and the piece 996, which fills the packet
                // exactly.
                piece = uint32_t(room - 2);
                if (piece > long_state.write_left) piece = long_state.write_left;
                uint8_t *p;
                int r = put_item(STRM_ITEM_LARGE_PIECE, 2, scramble, &p);
                if (r != STRM_OK) return long_write_fail(r);
                p[0] = uint8_t(piece);
                p[1] = uint8_t(piece >> 8);
                // The raw bytes follow the item in the same packet.
                if (uint32_t(write_limit - write_pos) < piece) {
                    error_report("do_send", STRM_ERROR);
                    return long_write_fail(STRM_ERROR);
                }
                at = write_pos;
                write_pos += piece;
            } else {
                piece = long_state.write_left < STRM_ITEM_MAX_DATA ? long_state.write_left : STRM_ITEM_MAX_DATA;
                int r = put_item(STRM_ITEM_PIECE, piece, scramble, &at);
                if (r != STRM_OK) return long_write_fail(r);
            }
            long_state.write_pos = at;
            long_state.write_room = uint16_t(piece);
        }
        uint32_t n = long_state.write_room < count ? long_state.write_room : count;
        memcpy(long_state.write_pos, from, n);
        long_state.write_pos += n;
        long_state.write_room = uint16_t(long_state.write_room - n);
        long_state.write_left -= n;
        from += n;
        count -= n;
    }
    return STRM_OK;
}

// The writer is closed even when the end item could not be written, so a new long value has to
// start with put_long_begin.
int c_strm_sconn::put_long_end(int scramble) {
    int r = put_item(STRM_ITEM_LONG_END, 0, scramble, nullptr);
    long_write_fail(0);
    return r;
}

int c_strm_sconn::do_send_raw(uint32_t count, uint8_t type, uint8_t **out) {
    int r = reserve(count, type, 0, false, out);
    if (r == STRM_WAIT_ENDED) error_report("do_send_raw", STRM_WAIT_ENDED);
    return r;
}

// ---- reading ----

int c_strm_sconn::read_overrun(const char *label) {
    error_report(label, STRM_ERROR);
    long_state.clear();
    terminate(STRM_TERM_PROTOCOL);
    return STRM_ERROR;
}

// Returns STRM_OK with a current packet, waiting for one if needed. Data is looked for before the
// cancel flag, so a packet that is already there is still delivered.
int c_strm_sconn::next_packet_for_read(const char *label) {
    for (;;) {
        int r = ensure_data();
        if (r == 2) {
            long_state.clear();
            return STRM_CLOSED;
        }
        if (r == 0) return STRM_OK;
        // Nothing more comes for a request whose cancel is pending.
        if (flags_b.load() & B_CANCEL) return STRM_CLOSED;
        if (!notifier || !notifier->wait_signal(0)) {
            error_report(label, STRM_WAIT_ENDED);
            return STRM_WAIT_ENDED;
        }
    }
}

// `data` points into the received packet and is not a copy, so it must be used before another read
// can replace that packet. The read position has already moved past the item when this returns.
int c_strm_sconn::do_recv(uint8_t *type, uint32_t *length, const uint8_t **data) {
    for (;;) {
        int r = next_packet_for_read("do_recv");
        if (r != STRM_OK) return r;
        recv_fresh_ = false;
        const uint8_t *p = read_pos;
        if (p >= read_end) continue;  // an empty packet: nothing to read in it
        uint32_t available = uint32_t(read_end - p);
        if (available < 2) return read_overrun("do_recv");
        uint32_t l = p[0];
        // No type belongs to a zero length. One byte is skipped and an error returned, but the
        // connection stays up, unlike after an overrun.
        if (l == 0) {
            read_pos = p + 1;
            error_report("do_recv", STRM_ERROR);
            return STRM_ERROR;
        }
        if (l <= 251) {
            if (available < l + 1) return read_overrun("do_recv");
            read_pos = p + l + 1;
        } else {
            read_pos = p + 2;  // a long value's marker: L and T only
        }
        *type = p[1];
        *length = l - 1;
        *data = p + 2;
        return STRM_OK;
    }
}

int c_strm_sconn::get_item(uint8_t *type, uint32_t *length, const uint8_t **data) {
    int r = do_recv(type, length, data);
    // Neither an empty item nor a marker has data of its own, so the caller gets null instead of a
    // pointer to whatever follows.
    if (r == STRM_OK && (*length == 0 || *length > STRM_ITEM_MAX_DATA)) *data = nullptr;
    return r;
}

// The data pointer is dropped although the item has been consumed, so the data cannot be read
// afterwards. After a marker, get_long_begin continues with the value.
int c_strm_sconn::get_typed_item(uint8_t *type, uint32_t *length) {
    const uint8_t *data;
    return do_recv(type, length, &data);
}

// Expects the marker to have been read already. The length item must hold exactly 4 bytes before
// they are loaded. A total of 0 is valid, and get_long_end is still needed to consume the end
// item.
int c_strm_sconn::get_long_begin(uint32_t *total) {
    uint8_t type;
    uint32_t length;
    const uint8_t *data;
    int r = do_recv(&type, &length, &data);
    if (r != STRM_OK) return r;
    if (type != STRM_ITEM_LONG_LENGTH || length != 4) {
        error_report("SQLPresReceiveBegin", STRM_ERROR);
        return STRM_ERROR;
    }
    *total = load_le32(data);
    long_state.reader = 1;
    long_state.read_left = *total;
    long_state.piece_left = 0;
    long_state.read_pos = nullptr;
    long_state.last_status = 0;
    return STRM_OK;
}

// The next piece of the long value being read: 0 ready, 1 an item that is
// no piece came, else the read's error.
int c_strm_sconn::read_piece_item() {
    uint8_t type;
    uint32_t length;
    const uint8_t *data;
    int r = do_recv(&type, &length, &data);
    if (r != STRM_OK) return r;
    if (type == STRM_ITEM_PIECE) {
        if (length > STRM_ITEM_MAX_DATA) return 1;  // a marker, not a piece
        long_state.read_pos = data;
        // A piece longer than what is left of the announced total is cut to it, so read_left
        // cannot wrap below zero.
        long_state.piece_left = uint16_t(length < long_state.read_left ? length : long_state.read_left);
        return STRM_OK;
    }
    if (type == STRM_ITEM_LARGE_PIECE) {
        if (length != 2) return 1;
        uint32_t raw = load_le16(data);
        if (uint32_t(read_end - read_pos) < raw) return read_overrun("do_recv");
        long_state.read_pos = read_pos;
        long_state.piece_left = uint16_t(raw < long_state.read_left ? raw : long_state.read_left);
        // The packet's read position passes the raw bytes at once, while long_state.read_pos keeps
        // the place to copy from. No further item is read until piece_left is 0.
        read_pos += raw;
        return STRM_OK;
    }
    return 1;
}

// Copies across pieces until `count` or the value's end is reached, and a later call resumes
// inside the same piece. A result of 0 may mean the end or a failure; get_long_end tells them
// apart.
uint32_t c_strm_sconn::get_long_data(void *destination, uint32_t count) {
    if (!long_state.reader || count == 0 || long_state.read_left == 0) return 0;
    uint8_t *to = static_cast<uint8_t *>(destination);
    uint32_t copied = 0;
    while (copied < count && long_state.read_left > 0) {
        if (long_state.piece_left == 0) {
            int r = read_piece_item();
            if (r != STRM_OK) {
                // A value cut short by a foreign item is an error to the
                // reader as much as a failed read is.
                if (r == 1) error_report("SQLPresReceiveData", STRM_ERROR);
                long_state.reader = 0;
                long_state.piece_left = 0;
                // Set after the failed read, because read_overrun clears long_state. The return is
                // 0 even if earlier pieces were already copied into the destination.
                long_state.last_status = r == 1 ? uint32_t(STRM_ERROR) : uint32_t(r);
                return 0;
            }
            // A piece of length 0 leaves piece_left at 0, so the next turn fetches another one.
            continue;
        }
        uint32_t n = long_state.piece_left;
        if (n > count - copied) n = count - copied;
        memcpy(to + copied, long_state.read_pos, n);
        long_state.read_pos += n;
        long_state.piece_left = uint16_t(long_state.piece_left - n);
        long_state.read_left -= n;
        copied += n;
    }
    return copied;
}

int c_strm_sconn::get_long_end() {
    // If get_long_data failed, the reader is already closed and its stored error is returned
    // without reading anything.
    if (!long_state.reader) return int(long_state.last_status);
    int rc = STRM_OK;
    for (;;) {
        uint8_t type;
        uint32_t length;
        const uint8_t *data;
        int r = do_recv(&type, &length, &data);
        if (r != STRM_OK) {
            rc = r;
            break;
        }
        if (type == STRM_ITEM_LONG_END) break;
        // do_recv steps over the 4 bytes of the item alone. The raw bytes have to be skipped here,
        // or they would be parsed as items and the end item could be missed.
        if (type == STRM_ITEM_LARGE_PIECE && length == 2) {
            uint32_t raw = load_le16(data);
            if (uint32_t(read_end - read_pos) < raw) {
                rc = read_overrun("do_recv");
                break;
            }
            read_pos += raw;
        }
    }
    long_state.reader = 0;
    long_state.piece_left = 0;
    long_state.read_left = 0;
    if (rc != STRM_OK) long_state.last_status = uint32_t(rc);
    return rc;
}

// Hands out the whole body of the current packet, even if items were already read from it, and
// marks it consumed. The header size depends on the packet type, and `body` points into the packet
// itself.
int c_strm_sconn::do_recv_raw(uint8_t *type, uint8_t *status, uint32_t *body_length, const uint8_t **body) {
    int r = next_packet_for_read("do_recv_raw");
    if (r != STRM_OK) return r;
    recv_fresh_ = false;
    const uint8_t *packet = recv_packet->packet();
    uint32_t header = strm_header_size(packet[0]);
    *type = packet[0];
    *status = packet[1];
    *body_length = recv_packet->packet_length() - header;
    *body = packet + header;
    read_pos = read_end;
    return STRM_OK;
}
