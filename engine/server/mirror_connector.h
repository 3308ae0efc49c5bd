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
// No TLS runs on these connections yet: a link whose parameters ask for
// encryption (anything but ENC=none) is not opened (the answer "failed"),
// so a mirrored database never sends its pages in the clear unasked.
#pragma once
#include <stdint.h>

#include <string>

#include "engine/log/mirror_link.h"

class ServerMirrorConnector : public MirrorConnector {
public:
    int Open(const MirrorPeerParams &params, MirrorChannel **out) override;
};

// The address of the first link of a LINKS text: false when it names no
// TCP/IP link. Host "127.0.0.1" and port 2638 unless given.
bool mirror_link_address(const std::string &links, std::string *host, uint16_t *port);
