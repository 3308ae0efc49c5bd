// The request dispatcher of client connections: one request read from the
// connection's presentation, dispatched by its code and answered.
//
// Codes: 16 login (a text item with the connection string), 18 a Kerberos
// login (a text item with the connection string, then the client's GSS-API
// token as an item of type 18 or a long value of that type; the reply holds
// an item of type 18 with u16 flags, bit 0 another token wanted, and the
// u16 length of the server's token, then that token in items of type 18 of
// up to 250 bytes; the principal "user@REALM" logs in as the database user
// "user"; -134 while Kerberos logins are off), 19 logout, 31 a statement
// text (a text item, or a long value of up to REQ_STATEMENT_TEXT_MAX bytes),
// 57 nothing; the prepare and cursor codes 22, 23, 26, 27, 28, 33, 34, 35
// answer -134 until their owners exist; any other code is the
// communication error (-85).
// Every request's reply ends with the outcome (SendStatus) and a flush. A
// request before a successful login other than login itself is refused
// with the communication error.
#pragma once

#include <stdint.h>

class Connection;
class Pres;
class c_strm_sconn;

// The longest statement text of a request (code 31), in bytes.
constexpr uint32_t REQ_STATEMENT_TEXT_MAX = 1u << 20;

enum : uint8_t {
    REQ_LOGIN = 16,
    REQ_SECURITY_TOKEN = 18,
    REQ_LOGOUT = 19,
    REQ_PREPARE = 22,
    REQ_DROP_STATEMENT = 23,
    REQ_EXECUTE = 26,
    REQ_DESCRIBE_INPUT = 27,
    REQ_DESCRIBE_OUTPUT = 28,
    REQ_EXECUTE_TEXT = 31,
    REQ_OPEN_CURSOR = 33,
    REQ_CLOSE_CURSOR = 34,
    REQ_FETCH = 35,
    REQ_NOTHING = 57,
};
// The item type of a security token (request 18 and its reply).
enum : uint8_t { REQ_ITEM_TOKEN = 18 };

struct a_request_outcome {
    Connection *connection = nullptr;
    Pres *pres = nullptr;
    c_strm_sconn *link = nullptr;
    bool logged_in = false;  // in: logged in before the request; out: after it
    bool link_alive = true;  // out: false when the link went away
    int end_reason = 0;      // out: disconnect after the reply (1 logout, 5 connect failed)
    // Called once the reply is complete, before its last flush: from then
    // on a new request of the client is no longer one arriving while this
    // one runs.
    void (*replied)(void *context) = nullptr;
    void *replied_context = nullptr;
};

// Reads one request header and serves it, under the current request (the
// caller's error frame around it). The outcome is sent unless the link is
// gone.
void req_serve_one(a_request_outcome *o);
// Serves the request of the code (the header read); answers 1 when the
// handler already sent the outcome.
int req_dispatch(a_request_outcome *o, uint8_t code);
