// What the login and the disconnect of a client connection call in the
// owners of procedures, events and the debugger, which sit above this
// layer: they install their functions here once (conn_set_event_hooks);
// until then, or for a function left empty, nothing happens (an empty
// login procedure accepts every login).
//
// The moments: a login whose user checked out joins its database, then
// runs the login procedure (a refusal fails the login), then fires
// "Connect" and starts the debugging of the connection, then prepares the
// link; a login that fails once its database is known fires "ConnectFailed"
// with the user name and application information it gave (a password is
// never passed). The disconnect of a connection whose "Connect" fired rolls
// its work back, then fires "Disconnect" with the reason (1 from the
// client, 2 drop connection, 3 liveness, 4 inactive, 5 connect failed, 6
// stop database, 8 abnormal) and ends its debugging. Every function runs on
// the connection's worker with the database attached; none may keep the
// pointers it is given.
#pragma once

class Connection;
class Database;

struct ConnEventHooks {
    // The database's login procedure for the connection: true accepts;
    // false refuses the login (with the procedure's error raised; none
    // raised gives the invalid-login error, SQLCODE -103).
    bool (*login_procedure)(Connection *connection) = nullptr;
    // The database's "Connect" event for the connection.
    void (*connect)(Connection *connection) = nullptr;
    // The database's "ConnectFailed" event: the user name (null when none
    // was given) and application information (null when none) of the
    // login that failed.
    void (*connect_failed)(Database *database, const char *user, const char *app_info) = nullptr;
    // The database's "Disconnect" event for the connection and its reason.
    void (*disconnect)(Connection *connection, int reason) = nullptr;
    // The debugger's start and end for the connection.
    void (*debug_start)(Connection *connection) = nullptr;
    void (*debug_end)(Connection *connection) = nullptr;
};

// Installs the hooks (copied; null removes them).
void conn_set_event_hooks(const ConnEventHooks *hooks);

// The calls of the login and the disconnect (request_dispatch.cpp,
// conn_lifecycle.cpp).
bool conn_run_login_procedure(Connection *connection);
void conn_fire_connect(Connection *connection);
void conn_fire_connect_failed(Database *database, const char *user, const char *app_info);
void conn_fire_disconnect(Connection *connection, int reason);
