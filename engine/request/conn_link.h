// The connection-side objects that the connection attachment record ties
// to a network stream connection: the per-connection stream notifier, the
// request that accepted the connection, and the mirroring link's connection
// object. Only the fields the records read and cut are here.
#pragma once

#include <stdint.h>

class c_strm_sconn;
class Connection;
class ConnPresentation;
class MirrorConnection;
struct ConnAttachment;

// The per-connection stream notifier.
struct Stream {
    ConnAttachment *attachment = nullptr;  // set when the attachment record is made
    MirrorConnection *mirror = nullptr;    // set by the MirrorConnection constructor
    c_strm_sconn *sconn = nullptr;         // the network stream connection, or none
};

// The request that accepted a connection.
struct AcceptConn {
    enum : uint32_t { kLinkDetached = 2 };  // flags bit 1: the link was torn down
    uint32_t flags = 0;
    Stream *stream = nullptr;
    Connection *connection = nullptr;
};

// The connection object of a mirroring partner's link.
class MirrorConnection {
public:
    MirrorConnection(Stream *stream_, ConnPresentation *presentation_, Connection *connection_);
    virtual ~MirrorConnection();
    MirrorConnection(const MirrorConnection &) = delete;
    MirrorConnection &operator=(const MirrorConnection &) = delete;

    Stream *stream;
    ConnPresentation *presentation;
    Connection *connection;
};
