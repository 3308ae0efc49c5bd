// The current request context: in the worker context of the running task,
// else under a thread-specific key.
#include "engine/request/request_context.h"

#include <pthread.h>
#include <string.h>

#include "engine/txn/worker_context.h"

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

// A task with a worker context keeps its request context there: a fiber
// task may go on on another thread after any wait, and its request goes
// with it. Other threads use the thread-specific key.
a_request_context *ctx_current() {
    if (WorkerContext *w = wrk_current()) return w->request_context;
    pthread_once(&g_once, make_key);
    return static_cast<a_request_context *>(pthread_getspecific(g_key));
}

void ctx_set_current(a_request_context *ctx) {
    if (WorkerContext *w = wrk_current()) {
        w->request_context = ctx;
        return;
    }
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
