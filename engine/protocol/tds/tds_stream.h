// The TDS packet stream and token codec: the client's packets as one
// continuous byte stream (the next packet is received when the current one
// is used up), tokens with their lengths by the token's length class,
// integers in the client's byte order, values of 250 bytes or more kept
// pending in the input and read later in parts; on the way out, token
// headers, integers and byte strings put into the link's send packets.
//
// Input is hostile. Every read is bounded by the client's message: a read
// that would run past the last packet of the message (or past the current
// token, for the reads a token's handler makes) yields zeros, reads nothing
// more and sets the overrun flag, which the dispatcher turns into message
// 6555 and a clean close. Nothing is ever read past the bytes received.
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/protocol/tds/tds_link.h"

// Status byte: the last packet of a client message.
enum : uint8_t { TDS_STATUS_LAST = 0x01 };
// The length tag of a value left pending in the input.
constexpr uint32_t TDS_LENGTH_PENDING = 251;
// Values from this length on are left pending.
constexpr uint32_t TDS_LONG_VALUE_MIN = 250;
// The most bytes of a text or byte string put at once.
constexpr uint32_t TDS_PUT_CHUNK = 246;
constexpr uint32_t TDS_VALUE_SCRATCH = 281;

// The length class of a token byte: fixed is the content length when the
// token has no length field; width is 1, 2 or 4 when it has one; both 0
// when the content is described by an earlier format. out_direction puts
// 0x61 (ROWFMT2) with a 4-byte length.
struct TdsTokenLength {
    uint8_t width;
    uint8_t fixed;
};
TdsTokenLength tds_token_length_class(uint8_t token, bool out_direction = false);

// Bits of the client format flags the stream reads.
enum : uint8_t { TDS_FMT_INT2_HIGH_FIRST = 0x01, TDS_FMT_INT4_HIGH_FIRST = 0x02, TDS_FMT_INT8_HIGH_FIRST = 0x04 };

class TdsPacketStream {
public:
    // format_flags: the client format flags byte of the presentation.
    TdsPacketStream(TdsLink *link, const uint8_t *format_flags);
    ~TdsPacketStream();
    TdsPacketStream(const TdsPacketStream &) = delete;
    TdsPacketStream &operator=(const TdsPacketStream &) = delete;

    void Attach(TdsLink *link) { link_ = link; }
    TdsLink *link() const { return link_; }

    // ---- input ----
    // When the current packet is used up, the next one is received; false
    // on a link failure.
    bool NextPacket();
    void ReadBytes(uint32_t n, uint8_t *destination);
    // A pointer to the next n bytes (in the packet, or copied into the value
    // scratch when they cross packets); null for n = 0 or beyond the scratch.
    const uint8_t *TakeBytes(uint32_t n);
    uint32_t ReadInt(uint32_t width);
    // A length byte and that many bytes (in the scratch).
    const uint8_t *ReadShortString(uint32_t &length);
    // n below 250 with nothing pending: the bytes now (length n); else a
    // pending entry and null with TDS_LENGTH_PENDING.
    const uint8_t *ReadValue(uint32_t n, uint32_t &length);
    void Skip(uint32_t n, uint32_t tag = 0);
    // Whether the next byte of the client's message is b (false at its end).
    bool Peek(uint8_t b);
    // Whether the current packet is the last of the client's message, after
    // receiving the next one when the current one is used up and not last.
    bool LastPacket();
    // Whether the message is read to its end.
    bool MessageRead() const { return (status_ & TDS_STATUS_LAST) != 0 && position_ >= length_; }
    // One token byte and its length (its class's field or fixed length).
    uint8_t ReadToken(uint32_t &length);
    // Drops the rest of the client's message (with the guard at 2).
    void SkipMessage();
    bool Skipping() const { return guard_ == 2; }

    // Pending long values.
    void PendingAdd(uint32_t n, const uint8_t *bytes, bool owned);
    uint32_t PendingRead(uint32_t n, uint8_t *destination);
    void PendingFinish();
    uint32_t PendingTotal() const { return pending_total_; }

    // ---- output ----
    void PutBytes(const uint8_t *bytes, uint32_t n);
    void PutInt(uint32_t value, uint32_t width);
    void PutToken(uint8_t token, uint32_t length);
    void PutLongBytes(const uint8_t *bytes, uint32_t n);
    // A length byte 16, the 16 bytes of the pointer (zeros for none) and 8
    // zero bytes of timestamp.
    void PutTextPointer(const uint8_t *pointer);
    // The table of a text or image column, after a 2-byte length: the
    // short form is the table's name alone; the long form the database
    // name, at 5.0 a "." and the owner's name, then a "." and the table's
    // name. The length counts the names and the dots (at most 65535 bytes).
    void PutTableName(const char *database, const char *owner, const char *table, bool tds50, bool short_form);

    // ---- state ----
    uint8_t packet_type() const { return type_; }
    void set_packet_type(uint8_t type) { type_ = type; }
    uint8_t packet_status() const { return status_; }
    uint32_t packet_length() const { return length_; }
    uint32_t position() const { return position_; }
    uint32_t token_remaining() const { return token_remaining_; }
    // Bytes of the current packet not read yet.
    uint32_t available() const { return length_ - position_; }
    bool link_failed() const { return link_failed_ != 0; }
    void set_link_failed() { link_failed_ = 1; }
    // A read ran past the client's message or past its token.
    bool overrun() const { return overrun_; }
    void clear_overrun() { overrun_ = false; }
    // Bounds the reads of a token's handler to the token's remaining length.
    void BoundToToken(bool on) { bound_to_token_ = on; }

private:
    struct Pending {
        Pending *next;
        uint32_t remaining;
        const uint8_t *bytes;  // null: still in the input
        uint8_t *owned;
    };
    // Room for n more bytes of the message (and of the token when bound);
    // false sets the overrun flag.
    bool Admit(uint32_t n);
    uint8_t ReadByte();
    // An attention of the client is pending on the link.
    bool Interrupted() const;
    uint32_t Decode(const uint8_t *b, uint32_t width) const;

    TdsLink *link_;
    uint32_t guard_ = 1;
    uint8_t type_ = 0;
    uint8_t status_ = TDS_STATUS_LAST;
    uint32_t length_ = 0;
    std::vector<uint8_t> payload_;
    uint32_t position_ = 0;
    uint32_t pending_total_ = 0;
    Pending *pending_ = nullptr;
    int link_failed_ = 0;
    uint32_t token_remaining_ = 0;
    uint32_t write_remaining_ = 0;
    const uint8_t *format_flags_;
    uint8_t scratch_[TDS_VALUE_SCRATCH] = {};
    bool overrun_ = false;
    bool bound_to_token_ = false;
};
