// The mirroring presentation: data units as stream items.
#include "engine/protocol/mirror_pres.h"

#include <string.h>

#include "engine/net/strm_sconn.h"

// Converts between framed data units and stream items. A framed unit is a code byte, a length byte
// and the data; a length byte of 251 means that a four-byte length follows. Send cuts its buffer
// into units for PutUnit, while Receive is served from in_, which ReadUnit refills one item at a
// time. A failure in either sets broken_, and later calls are then refused. AttachLink must come
// first, as link_ is null until then.
int MirrorPres::AttachLink(void *link) {
    link_ = static_cast<c_strm_sconn *>(link);
    return 1;
}

bool MirrorPres::PutUnit(uint8_t code, const uint8_t *data, uint32_t length, bool long_form) {
    // A value too long for an item takes the long form even when the caller did not ask for it.
    if (!long_form && length <= STRM_ITEM_MAX_DATA) {
        uint8_t *p = nullptr;
        if (link_->put_item(code, length, 0, &p) != STRM_OK) return false;
        // put_item gives back the place for the data, which is filled in afterwards.
        if (length) memcpy(p, data, length);
        return true;
    }
    return link_->put_long_begin(code, length, 0) == STRM_OK &&
           (length == 0 || link_->put_long_data(data, length, 0) == STRM_OK) && link_->put_long_end(0) == STRM_OK;
}

bool MirrorPres::Send(const void *data, size_t length) {
    if (broken_ || !link_) return false;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t at = 0;
    bool ok = true;
    while (ok && at < length) {
        if (length - at < 2) {
            ok = false;
            break;
        }
        const uint8_t code = p[at];
        uint32_t n = p[at + 1];
        bool long_form = false;
        at += 2;
        if (n == 251) {
            if (length - at < 4) {
                ok = false;
                break;
            }
            n = mirror_get32(p + at);
            at += 4;
            long_form = true;
        } else if (n > kMirrorShortMax) {
            ok = false;
            break;
        }
        // The checks keep at within length, so the subtraction cannot wrap.
        if (length - at < n) {
            ok = false;
            break;
        }
        // END is not written as an item: it must be empty and becomes the synchronisation point.
        if (code == MDU_END)
            ok = n == 0 && CompleteMessage();
        else
            ok = PutUnit(code, p + at, n, long_form);
        at += n;
    }
    // Earlier units may already be on the stream, so a message that fails midway cannot be taken
    // back or resumed.
    if (!ok) broken_ = true;
    return ok;
}

bool MirrorPres::ReadUnit() {
    uint8_t type = 0;
    uint32_t length = 0;
    const uint8_t *data = nullptr;
    if (link_->get_item(&type, &length, &data) != STRM_OK) return false;
    if (length <= STRM_ITEM_MAX_DATA) {
        in_.push_back(type);
        in_.push_back(uint8_t(length));
        if (length) in_.insert(in_.end(), data, data + length);
    } else {
        // A long value: its total is bounded before anything is held.
        uint32_t total = 0;
        if (link_->get_long_begin(&total) != STRM_OK || total > kMirrorValueMax) return false;
        const size_t head = in_.size();
        // A total of 300 adds 306 bytes: the code, 251, four length bytes and the data.
        in_.resize(head + 6 + total);
        in_[head] = type;
        in_[head + 1] = 251;
        mirror_put32(&in_[head + 2], total);
        // With a zero total, head + 6 is the end of in_ and no element may be addressed there; the
        // long value's end is still read below.
        if (total && link_->get_long_data(&in_[head + 6], total) != total) return false;
        if (link_->get_long_end() != STRM_OK) return false;
    }
    // The item that finished a message is followed by its END.
    int end = 0;
    if (link_->at_message_end(&end) != STRM_OK || end == 5) return false;
    if (end == 1) {
        in_.push_back(MDU_END);
        in_.push_back(0);
    }
    return true;
}

bool MirrorPres::Receive(void *data, size_t length) {
    if (broken_ || !link_) return false;
    uint8_t *to = static_cast<uint8_t *>(data);
    while (length) {
        // Refilled only when used up, so a read may stop inside a unit or span several. An item
        // with 10 data bytes is framed as 12; a Receive of 2 leaves 10 for the next call.
        if (in_at_ == in_.size()) {
            in_.clear();
            in_at_ = 0;
            if (!ReadUnit()) {
                broken_ = true;
                return false;
            }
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

void MirrorPres::Close() { broken_ = true; }

std::string MirrorPres::PeerAddress() const {
    char text[128] = "";
    if (link_) link_->peer_address_text(text, sizeof text);
    return text;
}

bool MirrorPres::SendReply(bool succeeded) {
    if (broken_ || !link_) return false;
    return link_->put_item(succeeded ? MDU_SUCCESS : MDU_FAILURE, 0, 0, nullptr) == STRM_OK && CompleteMessage();
}

bool MirrorPres::Resynchronise() {
    if (broken_ || !link_) return false;
    // Framed bytes not yet taken belong to the abandoned message and go with it. broken_ is not
    // reset, so a broken channel stays broken.
    in_.clear();
    in_at_ = 0;
    return link_->resync(true) == STRM_OK;
}

bool MirrorPres::CompleteMessage() {
    if (broken_ || !link_) return false;
    if (link_->sync_point() != STRM_OK) {
        broken_ = true;
        return false;
    }
    return true;
}
