// The presentation of connections between mirroring partners and to an
// arbiter (protocol 3): it carries the mirroring protocol's data units
// (engine/log/mirror_protocol.h) on the connection's stream.
//
// Each data unit is one item of the stream whose type is the unit's code:
// a short value as an item, a value longer than 250 bytes, and every one
// the mirroring code writes in the long form (page images), as a long
// value (its total length, pieces, its end). The END that closes a
// message is the stream's synchronisation point, sent with the last
// packet of the message. The mirroring code sees the stream as the byte
// channel it frames its units on: a message handed to Send is taken apart
// into items, and Receive gives back the items read, framed again, with
// an END after the item that finished a message.
//
// The stream connection belongs to its owner: the presentation only
// reads and writes it, from one reader and one writer at a time.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/log/mirror_protocol.h"
#include "engine/protocol/stub_pres.h"

class c_strm_sconn;

class MirrorPres : public StubPres, public MirrorChannel {
public:
    MirrorPres() = default;
    ~MirrorPres() override = default;

    int AttachLink(void *link) override;
    c_strm_sconn *link() const { return link_; }

    // ---- MirrorChannel ----
    // Writes the units of one or more whole messages (ending with END)
    // onto the stream; false when the stream failed or the bytes are no
    // sequence of units.
    bool Send(const void *data, size_t length) override;
    // Reads items until length bytes of framed units are there.
    bool Receive(void *data, size_t length) override;
    // Breaks the channel: reads and writes fail from here on (the stream
    // connection is closed by its owner).
    void Close() override;
    std::string PeerAddress() const override;

    // The reply to a request: SUCCESS when it succeeded, else FAILURE,
    // completed with a synchronisation point.
    bool SendReply(bool succeeded);
    // Drops what is left of the message being read (after a protocol error).
    bool Resynchronise();
    // Completes the message being written with a synchronisation point.
    bool CompleteMessage();

private:
    // Reads the next item and appends it, framed, to in_.
    bool ReadUnit();
    bool PutUnit(uint8_t code, const uint8_t *data, uint32_t length, bool long_form);

    c_strm_sconn *link_ = nullptr;
    bool broken_ = false;
    std::vector<uint8_t> in_;  // framed bytes read and not yet taken
    size_t in_at_ = 0;
};
