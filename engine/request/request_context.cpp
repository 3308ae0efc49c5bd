// The thread-specific key of the current request context.
#include "engine/request/request_context.h"

#include <pthread.h>
#include <string.h>

namespace {

pthread_key_t g_key;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void make_key() { pthread_key_create(&g_key, nullptr); }

}  // namespace

a_request::a_request() : connection(nullptr), pushed_errors(nullptr) {
    memset(&error, 0, sizeof error);
    req_clear_error(&error);
}

a_request::~a_request() { req_free_pushed_errors(this); }

a_request_context *ctx_current() {
    pthread_once(&g_once, make_key);
    return static_cast<a_request_context *>(pthread_getspecific(g_key));
}

void ctx_set_current(a_request_context *ctx) {
    pthread_once(&g_once, make_key);
    pthread_setspecific(g_key, ctx);
}

a_request *req_current() {
    a_request_context *c = ctx_current();
    return c == nullptr ? nullptr : c->request;
}

Connection *conn_current() {
    a_request_context *c = ctx_current();
    return c == nullptr ? nullptr : c->connection;
}

RequestScope::RequestScope(a_request *request) : previous_(ctx_current()) {
    ctx_.request = request;
    ctx_.connection = request != nullptr ? request->connection : nullptr;
    ctx_set_current(&ctx_);
}

RequestScope::~RequestScope() { ctx_set_current(previous_); }
