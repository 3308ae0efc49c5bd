// Client connections over the stream layer's links: the engine's side of
// each server connection (its Stream notifier and request item, conn_link.h),
// handed out to the stream layer by the engine notifier; the AppConnect
// login step; and the count, refusal and closing of all of them for the
// server's stop.
//
// Life of one client connection: the registry asks the engine notifier for
// a slot (conn_client_slot: a Stream and a numbered Connection without a
// database); the AppConnect record arrives (event 4) and a worker answers it
// (conn_login_appconnect); requests arrive (event 1) and a worker reads and
// dispatches each (req_dispatch, request_dispatch.h); the login request
// joins the connection to its database; logout, termination or a time-out
// drop ends it: a worker disconnects the Connection (reason 1 from the
// client, 3 liveness, 4 inactive, 5 connect failed, 6 stop) and lets the
// stream connection go. The server's connection count counts the
// Connections: it returns to 0 when every client is gone.
#pragma once

#include <stdint.h>

#include "engine/net/strm_appconnect.h"

class Connection;
class c_strm_conn_notifier;
struct Stream;

// A new client connection's notifier, or none: while client connections
// are refused (unless forced), when no connection number is free, or
// without a server.
c_strm_conn_notifier *conn_client_slot(int force);

// While refused, new links get no slot and logins are refused (the stop).
void conn_clients_refuse(bool refuse);
bool conn_clients_refused();

// Client connections open (not yet let go by their worker), and the Streams
// still alive (a let-go connection's Stream lives until the stream layer
// has deleted its server connection).
uint32_t conn_client_count();
uint32_t conn_client_streams();

// Marks every client connection gone with the reason, closes its link and
// queues its item so that a worker disconnects it; the number marked.
uint32_t conn_clients_close_all(int reason);
// Hands a client link's connection back to its Stream to be ended with the
// reason (marked gone, its running request cancelled, its item queued: a
// worker disconnects it and lets the link go). Called with the
// connection's slot lock held. False when the connection is no client
// link's (it is the caller's to end then).
bool conn_client_hand_back(Connection *connection, int reason);
// Waits up to ms milliseconds until no client connection's Stream is left;
// true when none is.
bool conn_clients_wait_gone(uint32_t ms);

// What the AppConnect reply is decided from (set by the link start).
void conn_set_login_policy(const strm_appconnect_policy &policy);
// The policy's liveness time-out (seconds; -1 unset) and idle time-out
// (minutes; 0 none).
void conn_login_timeouts(int16_t *liveness_seconds, int16_t *idle_minutes);

// Kerberos logins (request 18): the server's acceptor credential, or none
// when they are off (the default). Set by the links' start, cleared at their
// stop after every client connection has gone.
struct gssw_server_cred;
void conn_set_kerberos_credential(gssw_server_cred *credential);
gssw_server_cred *conn_kerberos_credential();

// The AppConnect login step on the connection's worker: checks the record,
// sends the reply (its status code), stores the idle and liveness
// time-outs, activates the connection. 1 when accepted; 0 when refused (the
// link is closed then).
int conn_login_appconnect(Stream *stream);

// Whether a request runs for the stream connection's owner (a Stream): the
// stream layer's question before an idle drop.
int conn_stream_busy(void *owner);
