// Connection attachment records: when a client or a mirroring partner
// connects, the connection's stream notifier, the network stream
// connection and the accepting request have to know each other. The record
// ties them together with the connection and its presentation object, and
// tearing it down cuts every back-link in a fixed order before anything is
// freed: the stream connection's link to the record, the accepting
// request's stream link (flagged when its connection is in state 1), the
// stream connection's owner, then the presentation object (destroyed and
// freed into its heap). Records and mirroring connection objects live in
// the current connection's heap (tag 1). Not thread-safe: the connection's
// owner serialises set-up and teardown.
#pragma once

#include <stdint.h>

class Connection;
class ConnPresentation;
class MirrorConnection;
class c_strm_sconn;
struct AcceptConn;
struct Stream;

struct ConnAttachment {
    Connection *connection;
    Stream *stream;                  // its attachment field points back here
    AcceptConn *request;             // set by the caller after creation
    uint32_t state;                  // 0 at creation and after teardown
    c_strm_sconn *sconn;             // set by the caller, which also stores the record there
    ConnPresentation *presentation;  // a heap object the record owns, or none
};

ConnAttachment *conn_attachment_create(Stream *stream, ConnPresentation *presentation, Connection *connection);
MirrorConnection *mirror_link_create(Stream *stream, ConnPresentation *presentation, Connection *connection);
// Cuts the links in order; a second call finds them cut already.
void conn_attachment_detach(ConnAttachment *record);
// Detaches, clears the notifier's link to the record, and frees the record;
// none is ignored.
void conn_attachment_delete(ConnAttachment *record);
