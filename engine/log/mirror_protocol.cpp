// Data units of the mirroring protocol and the status block.
#include "engine/log/mirror_protocol.h"

#include <string.h>

// Converts mirroring messages to bytes and back. The status block has a fixed layout that the
// encoder and decoder must share, offset by offset. MirrorWire gathers outgoing data units in
// out_, and nothing reaches the channel until Sync adds END and sends the whole message; reading
// bypasses that buffer and takes one unit at a time straight from the channel. Names for codes
// come from a plain switch that answers null for an unknown code, so callers must check before
// printing.
const char *mirror_du_name(int code) {
    switch (code) {
    case MDU_END: return "END";
    case MDU_SUCCESS: return "SUCCESS";
    case MDU_FAILURE: return "FAILURE";
    case MDU_CONNECT: return "CONNECT";
    case MDU_DISCONNECT: return "DISCONNECT";
    case MDU_GET_STATUS: return "GET_STATUS";
    case MDU_OPEN_LOG: return "OPEN_LOG";
    case MDU_GET_LOG_PAGES: return "GET_LOG_PAGES";
    case MDU_PUSH_LOG_PAGES: return "PUSH_LOG_PAGES";
    case MDU_LOG_PAGES: return "LOG_PAGES";
    case MDU_LOG_RENAME: return "LOG_RENAME";
    case MDU_SET_STATUS: return "SET_STATUS";
    case MDU_REQUEST_YIELD: return "REQUEST_YIELD";
    case MDU_MARK_AS_PREFERRED: return "MARK_AS_PREFERRED";
    case MDU_VALUE_AUTH: return "VALUE_AUTH";
    case MDU_VALUE_STATUS: return "VALUE_STATUS";
    case MDU_VALUE_ENGNAME: return "VALUE_ENGNAME";
    case MDU_VALUE_FILENAME: return "VALUE_FILENAME";
    case MDU_VALUE_LOG_PAGES: return "VALUE_LOG_PAGES";
    case MDU_VALUE_UNSIGNED: return "VALUE_UNSIGNED";
    case MDU_VALUE_LOG_POS: return "VALUE_LOG_POS";
    case MDU_VALUE_VERSION: return "VALUE_VERSION";
    default: return nullptr;
    }
}

void mirror_status_encode(const MirrorStateRecord &r, const MirrorPosition &pos, uint8_t out[kMirrorStatusSize]) {
    memset(out, 0, kMirrorStatusSize);
    mirror_put32(out + 0, pos.offset_low);
    mirror_put32(out + 4, pos.offset_high);
    // The low half goes first, so the two words together form one little-endian 64-bit number:
    // 0x100000002 is stored as 2 at offset 8 and 1 at offset 12.
    mirror_put32(out + 8, uint32_t(r.sequence));
    mirror_put32(out + 12, uint32_t(r.sequence >> 32));
    mirror_put32(out + 16, pos.page);
    mirror_put16(out + 20, pos.in_page);
    mirror_put16(out + 22, pos.valid ? 1 : 0);
    mirror_put16(out + 24, uint16_t(r.role));
    mirror_put16(out + 26, uint16_t(r.state));
    mirror_put16(out + 28, r.synchronous == 1 ? 1 : 0);
    mirror_put16(out + 30, r.full_page == 1 ? 1 : 0);
}

void mirror_status_decode(const uint8_t in[kMirrorStatusSize], MirrorStateRecord *r, MirrorPosition *pos) {
    pos->offset_low = mirror_get32(in + 0);
    pos->offset_high = mirror_get32(in + 4);
    // The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    r->sequence = uint64_t(mirror_get32(in + 12)) << 32 | mirror_get32(in + 8);
    pos->page = mirror_get32(in + 16);
    pos->in_page = mirror_get16(in + 20);
    // Exactly 1 counts as valid; any other number reads as false.
    pos->valid = mirror_get16(in + 22) == 1;
    r->role = mirror_get16(in + 24);
    r->state = mirror_get16(in + 26);
    r->synchronous = mirror_get16(in + 28) == 1 ? 1 : 0;
    r->full_page = 0;
    // Called last, once role, state and mode hold the received values.
    mirror_state_describe(r);
}

void MirrorWire::Put(uint8_t code, const void *data, size_t length) {
    // A value of 250 bytes still fits the short form; 251 bytes need the long one, because 251 in
    // the length byte is the mark of that form.
    if (length > kMirrorShortMax) {
        PutLong(code, data, length);
        return;
    }
    out_.push_back(code);
    out_.push_back(uint8_t(length));
    const uint8_t *d = static_cast<const uint8_t *>(data);
    // The test skips units without a value, for which data is null by default.
    if (length) out_.insert(out_.end(), d, d + length);
}

void MirrorWire::PutUnsigned(uint8_t code, uint32_t value) {
    uint8_t b[4];
    mirror_put32(b, value);
    Put(code, b, 4);
}

void MirrorWire::PutLong(uint8_t code, const void *data, size_t length) {
    out_.push_back(code);
    // A value of 300 bytes becomes the code, 251, the length bytes 44, 1, 0, 0 and then the data.
    out_.push_back(251);
    uint8_t n[4];
    mirror_put32(n, uint32_t(length));
    out_.insert(out_.end(), n, n + 4);
    const uint8_t *d = static_cast<const uint8_t *>(data);
    if (length) out_.insert(out_.end(), d, d + length);
}

bool MirrorWire::Sync() {
    out_.push_back(MDU_END);
    out_.push_back(0);
    const bool ok = channel_->Send(out_.data(), out_.size());
    // Cleared even when the send failed, so the next message starts empty and no stale units are
    // sent with it.
    out_.clear();
    return ok;
}

bool MirrorWire::Get(MirrorUnit *out) {
    uint8_t head[2];
    if (!channel_->Receive(head, 2)) return false;
    out->code = head[0];
    uint32_t length = head[1];
    if (length == 251) {
        uint8_t n[4];
        if (!channel_->Receive(n, 4)) return false;
        length = mirror_get32(n);
        if (length > kMirrorValueMax) {
            // A peer cannot make this side hold more than a batch.
            channel_->Close();
            return false;
        }
    } else if (length > kMirrorShortMax) {
        // Length bytes 252 to 255 belong to neither form, so the start of the next unit cannot be
        // found and the connection is given up.
        channel_->Close();
        return false;
    }
    out->data.resize(length);
    // A unit without bytes is complete after its header, and Receive is not called for it.
    return length == 0 || channel_->Receive(out->data.data(), length);
}

bool MirrorWire::Resync() {
    MirrorUnit u;
    for (;;) {
        // A failed read ends the loop, so a broken channel cannot keep it spinning.
        if (!Get(&u)) return false;
        if (u.code == MDU_END) return true;
    }
}
