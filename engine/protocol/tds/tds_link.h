// What the TDS packet stream needs of a connection's link: whole packets in
// (type, status, payload), bytes out into the link's send packets (which
// the link frames and sends as they fill), the end of a reply, the link's
// state and the answer to an attention. SconnTdsLink is the stream layer's
// server connection seen this way; tests give their own.
#pragma once

#include <stdint.h>

class c_strm_sconn;

// Link statuses (the stream layer's): 0 done, 5 dropped (or an attention
// pending), anything else a failure.
enum : int { TDS_LINK_OK = 0, TDS_LINK_DROPPED = 5 };
// Link states: 0 normal, 2 going away, 3 an attention is pending.
enum : int { TDS_LINK_STATE_OK = 0, TDS_LINK_STATE_GOING = 2, TDS_LINK_STATE_ATTENTION = 3 };
// The packet type of every reply the server sends.
constexpr uint8_t TDS_PACKET_REPLY = 4;

class TdsLink {
public:
    virtual ~TdsLink() = default;
    // The next packet of the client: its body stays valid until the next
    // Receive or the link's own skip.
    virtual int Receive(uint8_t &type, uint8_t &status, const uint8_t *&body, uint32_t &length) = 0;
    // Appends n bytes to the reply; full packets go out without the end mark.
    virtual int Put(const uint8_t *bytes, uint32_t n) = 0;
    // Sends what is buffered as the last packet of the reply.
    virtual int SyncPoint() = 0;
    // Sends what is buffered now, the reply going on.
    virtual int FlushNow() = 0;
    virtual int State() = 0;
    // Drops what the client sent and clears the attention (nothing is sent).
    virtual int AnswerCancel() = 0;
    virtual void MarkDropped() = 0;
    virtual void LowerPacketSize(uint16_t size) = 0;
    // Whether the client has sent packets not yet received.
    virtual int InputWaiting() = 0;
    virtual const char *Name() = 0;
};

class SconnTdsLink : public TdsLink {
public:
    explicit SconnTdsLink(c_strm_sconn *connection) : connection_(connection) {}
    int Receive(uint8_t &type, uint8_t &status, const uint8_t *&body, uint32_t &length) override;
    int Put(const uint8_t *bytes, uint32_t n) override;
    int SyncPoint() override;
    int FlushNow() override;
    int State() override;
    int AnswerCancel() override;
    void MarkDropped() override;
    void LowerPacketSize(uint16_t size) override;
    int InputWaiting() override;
    const char *Name() override { return "TCPIP"; }
    c_strm_sconn *connection() const { return connection_; }

private:
    c_strm_sconn *connection_;
};
