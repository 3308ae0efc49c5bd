// The mirroring protocol's data units and their framing: the codes and
// their names, the 32-byte status block, and the writer and reader of data
// units over a byte channel that the link's owner supplies (the network
// layer sits above this subsystem, so the log declares the channel and a
// higher layer implements it).
//
// Framing: a data unit is its code (one byte), a length byte and that many
// bytes; a value longer than 250 bytes (and every page image value) takes
// the long form: length byte 251, a 32-bit little-endian total length and
// the bytes. A message ends with a synchronisation point, the data unit
// END (code 0, no bytes); the reader resynchronises after a protocol error
// by dropping data units up to the next one. All numbers are
// little-endian.
#pragma once
#include <stdint.h>
#include <stddef.h>

#include <string>
#include <vector>

#include "engine/log/mirror_decision.h"

enum MirrorDU : uint8_t {
    MDU_END = 0,
    MDU_SUCCESS = 1,
    MDU_FAILURE = 2,
    MDU_CONNECT = 3,
    MDU_DISCONNECT = 4,
    MDU_GET_STATUS = 5,
    MDU_OPEN_LOG = 6,
    MDU_GET_LOG_PAGES = 7,
    MDU_PUSH_LOG_PAGES = 8,
    MDU_LOG_PAGES = 9,
    MDU_LOG_RENAME = 10,
    MDU_SET_STATUS = 11,
    MDU_REQUEST_YIELD = 12,
    MDU_MARK_AS_PREFERRED = 13,
    MDU_VALUE_AUTH = 20,
    MDU_VALUE_STATUS = 21,
    MDU_VALUE_ENGNAME = 22,
    MDU_VALUE_FILENAME = 23,
    MDU_VALUE_LOG_PAGES = 24,
    MDU_VALUE_UNSIGNED = 25,
    MDU_VALUE_LOG_POS = 26,
    MDU_VALUE_VERSION = 27,
};

constexpr uint32_t kMirrorProtocolVersion = 2;
constexpr size_t kMirrorStatusSize = 32;
constexpr size_t kMirrorShortMax = 250;
// The largest value a reader takes: 64 pages of the largest page size.
constexpr uint32_t kMirrorValueMax = 64u * 65536u;

// Errors raised on the serving side (answered FAILURE).
enum : int {
    MIRROR_ERR_PROTOCOL = 702,   // a data unit out of order or too short
    MIRROR_ERR_NO_OWNER = 704,   // no mirroring here, or no such database
    MIRROR_ERR_CONNECTION = 296, // the connection's records could not be made
    MIRROR_ERR_STATE = 712,      // a request that the state does not allow
    MIRROR_ERR_AHEAD = 202,      // the mirror's log is ahead of the primary's
    MIRROR_ERR_RENAME = 534,     // the log could not be renamed
};

// The code's name ("SUCCESS", "GET_STATUS", ...); other codes answer none.
const char *mirror_du_name(int code);

// The status block: the sender's log position, the role sequence, the
// role, state and mode (as the sender's records give them to the asker).
void mirror_status_encode(const MirrorStateRecord &r, const MirrorPosition &pos, uint8_t out[kMirrorStatusSize]);
// Reads role, state, synchronous and sequence (not the full-page flag) and
// the position.
void mirror_status_decode(const uint8_t in[kMirrorStatusSize], MirrorStateRecord *r, MirrorPosition *pos);

inline void mirror_put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint32_t mirror_get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void mirror_put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline uint16_t mirror_get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// A connection's bytes, both directions. Send and Receive move exactly the
// length given or fail; after a failure the channel is broken for good.
class MirrorChannel {
public:
    virtual ~MirrorChannel() = default;
    virtual bool Send(const void *data, size_t length) = 0;
    virtual bool Receive(void *data, size_t length) = 0;
    // Breaks the connection (a reader waiting in Receive returns false).
    virtual void Close() = 0;
    // Bounds every later Receive: one that gets no byte for ms fails (0:
    // no bound). False for a channel that cannot bound its reads.
    virtual bool SetReceiveTimeout(uint32_t ms) {
        (void)ms;
        return false;
    }
    // The peer's network address, for display.
    virtual std::string PeerAddress() const { return std::string(); }
    // Why the channel failed, when it knows (a refused certificate): for
    // the trace.
    virtual std::string FailureText() const { return std::string(); }
};

struct MirrorUnit {
    uint8_t code = 0;
    std::vector<uint8_t> data;
    std::string text() const { return std::string(data.begin(), data.end()); }
};

// One message at a time is built and sent whole at its synchronisation
// point; the reader takes one data unit at a time.
class MirrorWire {
public:
    explicit MirrorWire(MirrorChannel *channel) : channel_(channel) {}
    MirrorChannel *channel() const { return channel_; }

    void Put(uint8_t code, const void *data = nullptr, size_t length = 0);
    void PutText(uint8_t code, const std::string &text) { Put(code, text.data(), text.size()); }
    void PutUnsigned(uint8_t code, uint32_t value);
    // Always the long form (page images).
    void PutLong(uint8_t code, const void *data, size_t length);
    // Ends the message with END and sends it; false when the send failed.
    bool Sync();
    // Forgets the message being built.
    void Discard() { out_.clear(); }
    bool building() const { return !out_.empty(); }

    // The next data unit; false when the channel failed or a long value
    // is beyond kMirrorValueMax (the channel is then closed).
    bool Get(MirrorUnit *out);
    // Drops data units up to and with the next END; false on failure.
    bool Resync();

private:
    MirrorChannel *channel_;
    std::vector<uint8_t> out_;
};
