// The stream layer's server connection as a TDS link.
#include "engine/protocol/tds/tds_link.h"

#include "engine/net/strm_sconn.h"

// Calls are passed on to the wrapped stream connection, and without one they answer dropped, going
// away or no input, or do nothing. Put copies reply bytes into the connection's send packets,
// SyncPoint ends the reply, and the other methods report or change the connection's state.
// Statuses of the connection are handed back unchanged.
int SconnTdsLink::Receive(uint8_t &type, uint8_t &status, const uint8_t *&body, uint32_t &length) {
    if (connection_ == nullptr) return TDS_LINK_DROPPED;
    return connection_->do_recv_raw(&type, &status, &length, &body);
}

int SconnTdsLink::Put(const uint8_t *bytes, uint32_t n) {
    if (connection_ == nullptr) return TDS_LINK_DROPPED;
    while (n > 0) {
        // Fill the current packet before the link starts the next one.
        uint32_t room = 0;
        if (connection_->send_packet != nullptr && connection_->write_limit > connection_->write_pos)
            room = uint32_t(connection_->write_limit - connection_->write_pos);
        // A step stays inside the open packet while it has room; otherwise at most 246 bytes are
        // asked for and the loop goes on with the rest. Room for 100 and 300 bytes to write make a
        // first step of 100.
        uint32_t step = room > 0 ? (n < room ? n : room) : (n < 246 ? n : 246);
        uint8_t *out = nullptr;
        int r = connection_->do_send_raw(step, TDS_PACKET_REPLY, &out);
        if (r != STRM_OK) return r;
        for (uint32_t i = 0; i < step; ++i) out[i] = bytes[i];
        bytes += step;
        n -= step;
    }
    return TDS_LINK_OK;
}

int SconnTdsLink::SyncPoint() {
    if (connection_ == nullptr) return TDS_LINK_DROPPED;
    if (connection_->send_packet == nullptr) {
        // An empty reply still goes out as a reply packet.
        uint8_t *out = nullptr;
        int r = connection_->do_send_raw(0, TDS_PACKET_REPLY, &out);
        if (r != STRM_OK) return r;
    }
    return connection_->sync_point();
}

int SconnTdsLink::FlushNow() { return connection_ ? connection_->flush() : TDS_LINK_DROPPED; }

int SconnTdsLink::State() {
    if (connection_ == nullptr) return TDS_LINK_STATE_GOING;
    // Going away outranks a pending attention: the engine status is asked only when the connection
    // state is 4 or below.
    if (connection_->get_state() > 4) return TDS_LINK_STATE_GOING;
    return connection_->engine_status() == 3 ? TDS_LINK_STATE_ATTENTION : TDS_LINK_STATE_OK;
}

int SconnTdsLink::AnswerCancel() { return connection_ ? connection_->cancel_respond() : TDS_LINK_DROPPED; }

void SconnTdsLink::MarkDropped() {
    if (connection_) connection_->mark_dropped();
}

void SconnTdsLink::LowerPacketSize(uint16_t size) {
    if (connection_ && size > 0) connection_->limit_packet_size(size);
}

int SconnTdsLink::InputWaiting() {
    if (connection_ == nullptr) return 0;
    // The guard holds conn_lock until the return, so the list is not looked at without it.
    c_strm_lock_guard g(connection_->conn_lock);
    return connection_->received.first() != nullptr ? 1 : 0;
}
