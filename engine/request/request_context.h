// The current request and connection of the running task.
//
// A task with a worker context holds its request context there, so the
// request follows a fiber task onto any thread that goes on running it; any
// other thread holds it under a thread-specific key. A task or thread that
// runs no request has none, and then every "current" answer is null.
// The worker that runs a request installs its context for the request's
// duration (RequestScope does it for a block) and removes it afterwards.
#pragma once

#include "engine/request/request_error.h"

class Connection;

struct a_pushed_error;

struct a_request {
    a_request_error_state error;
    Connection *connection;
    a_pushed_error *pushed_errors;  // copies saved by req_push_error, newest first
    // Statement flags (bit 0: character values go as their second item
    // types), the reply bits sent with the outcome, and the transaction-end
    // flags (4 commit, 8 rollback, 16 cursors closed) the outcome folds in.
    uint32_t statement_flags = 0;
    uint32_t reply_bits = 0;
    uint32_t end_flags = 0;
    a_request();
    ~a_request();
    a_request(const a_request &) = delete;
    a_request &operator=(const a_request &) = delete;
};

struct a_request_context {
    a_request *request;
    Connection *connection;
};

a_request_context *ctx_current();
void ctx_set_current(a_request_context *ctx);
a_request *req_current();
Connection *conn_current();

// Makes a request (and its connection) current for a block and restores the
// previous context at its end, also when the block unwinds.
class RequestScope {
public:
    explicit RequestScope(a_request *request);
    ~RequestScope();
    RequestScope(const RequestScope &) = delete;
    RequestScope &operator=(const RequestScope &) = delete;

private:
    a_request_context ctx_;
    a_request_context *previous_;
};
