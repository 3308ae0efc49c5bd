// Value-string streams: yield actions on the connection's list and the
// window shift passed from a child stream to the rope stream around it.
#include "engine/values/db_stream.h"

#include "engine/request/connection.h"
#include "engine/request/request_context.h"

Connection *dbstr_stream_connection(void *connection) {
    return connection ? static_cast<Connection *>(connection) : conn_current();
}

void yield_release_all(Connection *c) {
    if (c == nullptr)
        return;
    for (YieldAction *a = c->yield_actions; a; a = a->next)
        a->release();
}

void yield_reacquire_all(Connection *c) {
    if (c == nullptr)
        return;
    // An action's reacquire may drain and so move its stream to a new page;
    // the list itself stays as it is during the walk.
    for (YieldAction *a = c->yield_actions; a; a = a->next)
        a->reacquire();
}

// ---- IDbIStream

IDbIStream::~IDbIStream() {
    remove_yield_action();
    delete yield_action;
}

void IDbIStream::shift_window(ptrdiff_t delta) {
    if (delta == 0)
        return;
    if (cur_)
        cur_ += delta;
    if (end_ptr_)
        end_ptr_ += delta;
    if (parent)
        parent->shift_window(delta);
}

void IDbIStream::add_yield_action() {
    if (connection == nullptr)
        return;
    if (yield_action == nullptr)
        yield_action = new IStreamYieldAction(this);
    if (!yield_action->listed)
        connection->AddYieldAction(yield_action);
}

void IDbIStream::remove_yield_action() {
    if (yield_action && yield_action->listed && connection)
        connection->RemoveYieldAction(yield_action);
}

// ---- IDbOStream

IDbOStream::~IDbOStream() {
    remove_yield_action();
    delete yield_action;
}

void IDbOStream::add_yield_action() {
    if (connection == nullptr)
        return;
    if (yield_action == nullptr)
        yield_action = new OStreamYieldAction(this);
    if (!yield_action->listed)
        connection->AddYieldAction(yield_action);
}

void IDbOStream::remove_yield_action() {
    if (yield_action && yield_action->listed && connection)
        connection->RemoveYieldAction(yield_action);
}
