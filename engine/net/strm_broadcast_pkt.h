// Discovery packets: the small records that clients looking for a server,
// and servers checking that their name is free, exchange over UDP (and, in
// the TDS framing, over an open TCP connection as packet type 27). This is
// the one definition of the format; the responder, the name check, the TCP
// connection and the outgoing search all use it.
//
// Text framing (kinds 1 request, 2 response): "STRMBROAD" / "STRMBRESP"
// (legacy "_OV60SPXBROAD_" / "_OV60SPXBRESP_", which carry no items), the
// name and a NUL, then the item block. TDS framing (kinds 3, 4): an 8-byte
// TDS header of type 27 with the big-endian total length at offset 2, the
// byte 18, "CONNECTIONLESS_TDS", the TDS value (u32 big-endian), the reply
// mark (0 request, 1 response), then the item block.
// Item block: header length (2, value 4), version, item count (all u16
// big-endian), then items: type u8, data length u8, data; written in
// increasing type order. Items 0 name, 1 TCP port, 2 address text, 3 a byte
// (2), 4 a u64 echoed, 5 a u16 (0), 6 database name, 7 a u16 (1001), 8 the
// wanted name, 9 the sender's 16-byte identity.
//
// Decoding reads only within the bytes given: every length read from the
// wire is checked against what remains.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "utils/containers/c_utils_list.h"

class IPAddress;

// The base of encodable link packets: the encoding is made once and kept
// until discard_encoding.
class c_strm_pkt : public c_utils_link {
public:
    c_strm_pkt() = default;
    ~c_strm_pkt() override;
    // 1 when the bytes form a packet of this kind (the record now holds it).
    virtual int decode(const uint8_t *data, uint32_t length, const IPAddress *sender, int header_consumed) = 0;
    virtual void encode(uint8_t *out) = 0;
    virtual uint32_t encoded_length() = 0;

    uint32_t encoded_size();
    // The encoded bytes (encoded_size of them); none when memory runs out.
    const uint8_t *encoded_bytes();
    void discard_encoding();

protected:
    uint8_t *bytes_ = nullptr;
    uint32_t size_ = 0;
};

enum : int {
    STRM_BCAST_UNKNOWN = 0,
    STRM_BCAST_TEXT_REQUEST = 1,
    STRM_BCAST_TEXT_RESPONSE = 2,
    STRM_BCAST_TDS_REQUEST = 3,
    STRM_BCAST_TDS_RESPONSE = 4,
};
// Item numbers.
enum : int {
    STRM_BI_NAME = 0,
    STRM_BI_PORT = 1,
    STRM_BI_ADDRESS = 2,
    STRM_BI_3 = 3,
    STRM_BI_4 = 4,
    STRM_BI_5 = 5,
    STRM_BI_DATABASE = 6,
    STRM_BI_7 = 7,
    STRM_BI_WANTED = 8,
    STRM_BI_IDENTITY = 9,
};
// The discovery port, and the largest datagram read (longer ones are cut).
constexpr uint16_t STRM_DISCOVERY_PORT = 2638;
constexpr uint32_t STRM_DISCOVERY_MAX = 650;
constexpr uint8_t STRM_PKT_TDS_DISCOVERY = 27;

class c_strm_broadcast_pkt : public c_strm_pkt {
public:
    // A new packet of the kind with the defaults of that kind.
    c_strm_broadcast_pkt(int kind, const char *name, int legacy);
    // The reply to a request (kind 2 for 1, 4 for 3).
    explicit c_strm_broadcast_pkt(const c_strm_broadcast_pkt &request);
    ~c_strm_broadcast_pkt() override;
    c_strm_broadcast_pkt &operator=(const c_strm_broadcast_pkt &) = delete;

    int decode(const uint8_t *data, uint32_t length, const IPAddress *sender, int header_consumed) override;
    void encode(uint8_t *out) override;
    uint32_t encoded_length() override;
    uint32_t header_length() const;
    void write_header(uint8_t *out) const;
    uint32_t item_length(int item) const;
    // The item's type, length and data at out; the bytes written.
    uint32_t write_item(int item, uint8_t *out) const;

    // Texts: length -1 takes the whole text. Copies replace the old value.
    // set_name marks nothing (item 0 is in every default set but kind 0's).
    void set_name(const char *text, int length = -1);
    void set_wanted_name(const char *text, int length = -1);
    void set_address_text(const char *text, int length = -1);
    // Its text, at most 59 characters, without the port.
    void set_address_text(const IPAddress &address);
    // None allowed: the item is then present and empty.
    void set_database(const char *text, int length = -1);
    void set_address_port(uint32_t host_order_ipv4, uint16_t port);
    void set_port(uint16_t value) {
        port = value;
        mark(STRM_BI_PORT);
    }
    void set_item5(uint16_t value);
    void set_identity(const uint8_t id[16]);
    bool has(int item) const { return (items >> item) & 1u; }
    void mark(int item) { items |= 1u << item; }
    bool is_response() const { return kind == STRM_BCAST_TEXT_RESPONSE || kind == STRM_BCAST_TDS_RESPONSE; }
    bool is_request() const { return kind == STRM_BCAST_TEXT_REQUEST || kind == STRM_BCAST_TDS_REQUEST; }

    char *name = nullptr;
    char *wanted_name = nullptr;
    char *address_text = nullptr;
    uint16_t port = 0;
    uint32_t item3 = 2;
    uint64_t item4 = 0;
    int kind;
    uint32_t tds_value = 0;
    uint16_t version;
    uint16_t item5 = 0;
    uint16_t item7 = 1001;
    char *database = nullptr;
    uint8_t identity[16] = {};
    int identity_set = 0;
    int legacy;
    uint8_t tds_reply_mark = 0;
    uint32_t items = 0;
};

// Decodes a received discovery packet into `packet` (whose kind is 0 to
// recognise the framing from the bytes, or the kind expected): 1 or 0.
int strm_read_broadcast(c_strm_broadcast_pkt *packet, const uint8_t *data, uint32_t length, const IPAddress *sender,
                        int header_consumed);
// Writes the framing (tag and name, or the TDS header) at out.
void strm_write_broadcast(const c_strm_broadcast_pkt *packet, uint8_t *out);
