// The server's outgoing mirroring links: a connection to a partner's or an
// arbiter's server over its client link (TCP/IP), opened as a mirroring
// peer's connection (AppConnect kind 6), carrying the mirroring data units
// as items of the stream's data packets. The channel takes the mirroring
// code's framed units apart into items and frames the items it reads
// again, with an END after the packet that ends a message, so that a
// MirrorLink runs over it as over any channel.
//
// The peer is the first link of the parameters' LINKS, which must be
// TCP/IP: its Host (or IP; default the loopback) and Port (or ServerPort;
// default 2638). Every read waits at most the receive time the link sets
// (the AppConnect reply, the peer's reply time), so a peer that accepts
// and never answers fails the link instead of holding it.
//
// A link is encrypted unless its parameters say ENC=none: the AppConnect
// asks for the TLS kind ENC names (RSA TLS when ENC is not given) and the
// reply must choose it; the connection is then a TLS client over the
// socket, the peer's certificate checked against the trusted certificates
// of ENC's options (the system's when none are named) and, with
// certificate_name, the name it must carry. A refused certificate fails
// the link's first message; the channel keeps the reason
// (`FailureText`). ENC=simple is not encryption: such a link is not
// opened. Reasons a link cannot be opened are printed, each once while it
// repeats.
#pragma once
#include <stdint.h>

#include <string>

#include "engine/log/mirror_link.h"
#include "utils/tasking/light_lock.h"

class ServerMirrorConnector : public MirrorConnector {
public:
    int Open(const MirrorPeerParams &params, MirrorChannel **out) override;

private:
    void Tell(const MirrorPeerParams &params, const std::string &why);
    LightLock told_lock_ = 0;
    std::string told_;
};

// The address of the first link of a LINKS text: false when it names no
// TCP/IP link. Host "127.0.0.1" and port 2638 unless given.
bool mirror_link_address(const std::string &links, std::string *host, uint16_t *port);
