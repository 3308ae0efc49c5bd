// The TDS packet stream: reads across packets bounded by the client's
// message, the token length classes, pending long values, and the put
// operations in the client's byte order.
#include "engine/protocol/tds/tds_stream.h"

#include <stdlib.h>
#include <string.h>

// Turns packets from the link into a byte stream for the request parser, and typed values back
// into bytes for the link. Reads funnel through ReadBytes, which checks the token's remaining
// count with Admit and fetches packets with NextPacket. Failures are not returned: a short read
// gives zeros and sets overrun_ or link_failed_, so callers must test those flags. Long values can
// be queued unread, and must then be read or finished before later stream data is parsed. Writes
// funnel through PutBytes.
TdsTokenLength tds_token_length_class(uint8_t token, bool out_direction) {
    if (token == 0x61) {
        if (out_direction) return TdsTokenLength{4, 0};
        token = 0xEE;
    }
    // Must come before the 0x80 test, which would give these tokens a two-byte length they do not
    // carry.
    if (token >= 0xC0 && token <= 0xDF) return TdsTokenLength{0, 0};
    // Bits 2 and 3 hold the power of two of a fixed length: 0xFD has 3 there, so 8 bytes follow;
    // 0x71 has 0, so 1 byte follows.
    if ((token & 0x30) == 0x30) return TdsTokenLength{0, uint8_t(1u << ((token >> 2) & 3))};
    if (token >= 0x80) return TdsTokenLength{2, 0};
    if ((token >= 0x20 && token <= 0x23) || (token >= 0x60 && token <= 0x63)) return TdsTokenLength{4, 0};
    return TdsTokenLength{1, 0};
}

TdsPacketStream::TdsPacketStream(TdsLink *link, const uint8_t *format_flags)
    : link_(link), format_flags_(format_flags) {}

TdsPacketStream::~TdsPacketStream() {
    while (pending_ != nullptr) {
        Pending *p = pending_;
        pending_ = p->next;
        free(p->owned);
        delete p;
    }
}

// Returns at once while the current packet has unread bytes. A received packet may be empty, so
// callers loop on position_ rather than trust a true result to mean data.
bool TdsPacketStream::NextPacket() {
    if (position_ < length_) return true;
    if (link_ == nullptr) {
        link_failed_ = 1;
    } else {
        uint8_t type = 0, status = 0;
        const uint8_t *body = nullptr;
        uint32_t n = 0;
        int r = link_->Receive(type, status, body, n);
        if (r == TDS_LINK_OK) {
            // A copy of our own: the link may reuse its buffer at any time.
            payload_.assign(body, body + n);
            type_ = type;
            status_ = status;
            length_ = n;
            position_ = 0;
            link_failed_ = 0;
            return true;
        }
        // An attention is no link failure: the message just ends here.
        if (link_->State() != TDS_LINK_STATE_ATTENTION) link_failed_ = 1;
    }
    // Posing as an empty last packet makes later reads stop here instead of asking the link again.
    status_ = TDS_STATUS_LAST;
    length_ = 0;
    position_ = 0;
    payload_.clear();
    return false;
}

bool TdsPacketStream::Admit(uint32_t n) {
    if (overrun_) return false;
    if (bound_to_token_ && n > token_remaining_) {
        overrun_ = true;
        return false;
    }
    return true;
}

// A null destination consumes the bytes without storing them.
void TdsPacketStream::ReadBytes(uint32_t n, uint8_t *destination) {
    if (!Admit(n)) {
        if (destination) memset(destination, 0, n);
        return;
    }
    uint32_t done = 0;
    while (done < n) {
        if (position_ >= length_) {
            // The message ends here: nothing after its last packet is ours.
            if ((status_ & TDS_STATUS_LAST) || link_failed_ || !NextPacket()) {
                // Only a client message that is too short counts as an overrun; a failed link or a
                // pending attention also ends the read, but is told apart.
                if (!link_failed_ && !Interrupted()) overrun_ = true;
                if (destination) memset(destination + done, 0, n - done);
                break;
            }
            continue;
        }
        uint32_t step = length_ - position_;
        if (step > n - done) step = n - done;
        if (destination) memcpy(destination + done, payload_.data() + position_, step);
        position_ += step;
        done += step;
    }
    token_remaining_ = token_remaining_ > done ? token_remaining_ - done : 0;
}

bool TdsPacketStream::Interrupted() const { return link_ != nullptr && link_->State() == TDS_LINK_STATE_ATTENTION; }

uint8_t TdsPacketStream::ReadByte() {
    uint8_t b = 0;
    ReadBytes(1, &b);
    return b;
}

// The result points into the packet or into scratch_, so it must be used before the next read,
// which may replace either. With 6 bytes left in the packet and n of 10, both parts are joined in
// scratch_.
const uint8_t *TdsPacketStream::TakeBytes(uint32_t n) {
    if (n == 0) return nullptr;
    if (n > TDS_VALUE_SCRATCH) {
        overrun_ = true;
        return nullptr;
    }
    if (position_ >= length_ && !(status_ & TDS_STATUS_LAST)) NextPacket();
    if (length_ - position_ >= n && Admit(n)) {
        const uint8_t *p = payload_.data() + position_;
        position_ += n;
        token_remaining_ = token_remaining_ > n ? token_remaining_ - n : 0;
        return p;
    }
    ReadBytes(n, scratch_);
    return scratch_;
}

// The flags are looked up on each call, so a change of byte order applies to the next integer.
// Bytes 01 02 give 258 high byte first and 513 low byte first.
uint32_t TdsPacketStream::Decode(const uint8_t *b, uint32_t width) const {
    uint8_t flags = format_flags_ ? *format_flags_ : 0;
    bool high_first = width == 2 ? (flags & TDS_FMT_INT2_HIGH_FIRST) != 0 : (flags & TDS_FMT_INT4_HIGH_FIRST) != 0;
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i) {
        uint32_t byte = high_first ? b[i] : b[width - 1 - i];
        v = (v << 8) | byte;
    }
    return v;
}

uint32_t TdsPacketStream::ReadInt(uint32_t width) {
    uint8_t b[4] = {};
    if (width != 1 && width != 2 && width != 4) return 0;
    ReadBytes(width, b);
    return width == 1 ? b[0] : Decode(b, width);
}

const uint8_t *TdsPacketStream::ReadShortString(uint32_t &length) {
    length = ReadByte();
    if (overrun_) {
        length = 0;
        return nullptr;
    }
    if (length == 0) return scratch_;
    ReadBytes(length, scratch_);
    if (overrun_) length = 0;
    return scratch_;
}

// A null result has two meanings, told apart by length: 0 is an empty value, TDS_LENGTH_PENDING
// one left in the stream. Once something is pending, short values are queued too, because the
// earlier value's bytes come first.
const uint8_t *TdsPacketStream::ReadValue(uint32_t n, uint32_t &length) {
    if (n < TDS_LONG_VALUE_MIN && pending_ == nullptr) {
        length = n;
        return TakeBytes(n);
    }
    PendingAdd(n, nullptr, false);
    length = TDS_LENGTH_PENDING;
    return nullptr;
}

void TdsPacketStream::Skip(uint32_t n, uint32_t tag) {
    if (tag == TDS_LENGTH_PENDING) {
        PendingAdd(n, nullptr, false);
        return;
    }
    uint8_t sink[4];
    while (n > 0 && !overrun_ && !link_failed_) {
        uint32_t step = n < 4 ? n : 4;
        ReadBytes(step, sink);
        n -= step;
    }
}

// Looks at the next byte without consuming it, moving to a later packet if needed; false also
// means the message has ended.
bool TdsPacketStream::Peek(uint8_t b) {
    while (position_ >= length_) {
        if ((status_ & TDS_STATUS_LAST) || link_failed_ || !NextPacket()) return false;
    }
    return payload_[position_] == b;
}

// May wait on the link: with the current packet used up, the next one must arrive before its
// status is known.
bool TdsPacketStream::LastPacket() {
    if (position_ >= length_ && !(status_ & TDS_STATUS_LAST) && !link_failed_) NextPacket();
    return (status_ & TDS_STATUS_LAST) != 0;
}

uint8_t TdsPacketStream::ReadToken(uint32_t &length) {
    bool was_bound = bound_to_token_;
    // The header lies outside the previous token's body, so the bound is lifted while it is read;
    // otherwise a used-up count would refuse it as an overrun.
    bound_to_token_ = false;
    uint8_t token = ReadByte();
    TdsTokenLength c = tds_token_length_class(token);
    if (c.width != 0)
        length = ReadInt(c.width);
    else
        length = c.fixed;
    token_remaining_ = length;
    bound_to_token_ = was_bound;
    return token;
}

void TdsPacketStream::SkipMessage() {
    if (guard_ == 2) return;  // skips do not nest
    guard_ = 2;
    // Unread bytes are dropped first, since NextPacket fetches nothing while some remain.
    position_ = length_;
    while (!(status_ & TDS_STATUS_LAST) && !link_failed_) {
        if (!NextPacket()) break;
        position_ = length_;
    }
    token_remaining_ = 0;
    guard_ = 1;
}

// Null bytes mean the value is still in the stream. Owned bytes are released with free, so they
// must come from malloc. Adding at the tail keeps the queue in stream order.
void TdsPacketStream::PendingAdd(uint32_t n, const uint8_t *bytes, bool owned) {
    Pending *e = new Pending{nullptr, n, bytes, owned ? const_cast<uint8_t *>(bytes) : nullptr};
    Pending **tail = &pending_;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = e;
    pending_total_ += n;
}

// Serves the head entry only: asking for 100 bytes with 40 left returns 40 and removes the entry,
// and the next call starts on the following value.
uint32_t TdsPacketStream::PendingRead(uint32_t n, uint8_t *destination) {
    Pending *e = pending_;
    if (e == nullptr) return 0;
    uint32_t take = n < e->remaining ? n : e->remaining;
    if (e->bytes != nullptr) {
        if (destination) memcpy(destination, e->bytes, take);
        e->bytes += take;
    } else {
        ReadBytes(take, destination);
        if (overrun_ || link_failed_) take = 0;
    }
    e->remaining -= take;
    pending_total_ -= take;
    // A read that failed drops its entry, and the unread rest leaves the total as well, so a
    // caller looping until nothing is pending still ends.
    if (e->remaining == 0 || (take == 0 && n > 0)) {
        pending_total_ -= e->remaining;
        pending_ = e->next;
        free(e->owned);
        delete e;
    }
    return take;
}

void TdsPacketStream::PendingFinish() {
    while (pending_ != nullptr) {
        Pending *e = pending_;
        // Values still in the stream must be consumed in order, to leave the position just after
        // the last one.
        if (e->bytes == nullptr) Skip(e->remaining);
        pending_ = e->next;
        free(e->owned);
        delete e;
    }
    pending_total_ = 0;
}

void TdsPacketStream::PutBytes(const uint8_t *bytes, uint32_t n) {
    if (n == 0) return;
    if (link_ == nullptr || link_->Put(bytes, n) != TDS_LINK_OK) {
        // While an attention is pending the reply is dropped, not failed:
        // the attention's answer follows.
        if (!Interrupted()) link_failed_ = 1;
        return;
    }
    write_remaining_ = write_remaining_ > n ? write_remaining_ - n : 0;
}

// The local buffer holds four bytes, so width must not exceed 4. High byte first, 258 in two bytes
// goes out as 01 02.
void TdsPacketStream::PutInt(uint32_t value, uint32_t width) {
    uint8_t b[4];
    uint8_t flags = format_flags_ ? *format_flags_ : 0;
    bool high_first = width == 2 ? (flags & TDS_FMT_INT2_HIGH_FIRST) != 0 : (flags & TDS_FMT_INT4_HIGH_FIRST) != 0;
    for (uint32_t i = 0; i < width; ++i) {
        uint32_t shift = 8 * (high_first ? width - 1 - i : i);
        b[i] = uint8_t(value >> shift);
    }
    PutBytes(b, width);
}

void TdsPacketStream::PutToken(uint8_t token, uint32_t length) {
    PutBytes(&token, 1);
    TdsTokenLength c = tds_token_length_class(token, true);
    if (c.width != 0) PutInt(length, c.width);
    // Set last, because PutInt lowers this count too, and the length field is not part of the
    // body. For a fixed-length token the length is only counted, not sent.
    write_remaining_ = length;
}

void TdsPacketStream::PutLongBytes(const uint8_t *bytes, uint32_t n) {
    while (n > 0 && !link_failed_) {
        uint32_t step = n < TDS_PUT_CHUNK ? n : TDS_PUT_CHUNK;
        PutBytes(bytes, step);
        bytes += step;
        n -= step;
    }
}

void TdsPacketStream::PutTextPointer(const uint8_t *pointer) {
    // Sends the length byte 16, the 16 pointer bytes and 8 zero bytes; a null pointer leaves its
    // 16 bytes zero.
    uint8_t b[25] = {16};
    if (pointer != nullptr) memcpy(b + 1, pointer, 16);
    PutBytes(b, sizeof b);
}

void TdsPacketStream::PutTableName(const char *database, const char *owner, const char *table, bool tds50,
                                   bool short_form) {
    const char *parts[3] = {database, tds50 ? owner : nullptr, table};
    uint32_t lengths[3] = {};
    uint32_t total = 0;
    for (int i = short_form ? 2 : 0; i < 3; ++i) {
        // Without tds50 the owner and its dot are both left out, in this loop and the writing loop
        // alike. Parts db, dbo and t make db.dbo.t, length 8, or db.t, length 4.
        if (i == 1 && !tds50) continue;
        lengths[i] = parts[i] ? uint32_t(strlen(parts[i])) : 0;
        if (i < 2) ++total;  // the dot after it
        total += lengths[i];
    }
    // A name that does not fit the length field is cut at its end: the
    // field and the bytes after it always agree.
    if (total > 0xFFFF) {
        uint32_t over = total - 0xFFFF;
        // The table is cut first, then owner, then database; dots are kept. A total of 65540 is 5
        // over, so a long enough table name loses its last 5 bytes.
        for (int i = 2; i >= 0 && over > 0; --i) {
            uint32_t cut = lengths[i] < over ? lengths[i] : over;
            lengths[i] -= cut;
            over -= cut;
        }
        total = 0xFFFF;
    }
    PutInt(total, 2);
    const uint8_t dot = '.';
    for (int i = short_form ? 2 : 0; i < 3; ++i) {
        if (i == 1 && !tds50) continue;
        PutLongBytes(reinterpret_cast<const uint8_t *>(parts[i] ? parts[i] : ""), lengths[i]);
        if (i < 2) PutBytes(&dot, 1);
    }
}
