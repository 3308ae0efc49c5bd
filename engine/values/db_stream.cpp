// Value-string streams: yield actions on the connection's list and the
// window shift passed from a child stream to the rope stream around it.
#include "engine/values/db_stream.h"

#include "engine/request/connection.h"
#include "engine/request/request_context.h"

Connection *dbstr_stream_connection(void *connection) {
    return connection ? static_cast<Connection *>(connection) : conn_current();
}

void yield_release_all(Connection *c) {
    if (c == nullptr) return;
    for (YieldAction *a = c->yield_actions; a; a = a->next) a->release();
}

void yield_reacquire_all(Connection *c) {
    if (c == nullptr) return;
    // An action's reacquire may drain and so move its stream to a new page,
    // or, when its page is lost, take the action off the list (which clears
    // its link): the next action is taken first, so every stream after it
    // still latches its page again.
    for (YieldAction *a = c->yield_actions, *next; a; a = next) {
        next = a->next;
        a->reacquire();
    }
}

namespace {

// Puts the stream's action (made on first need) on its connection's list.
template <typename Stream>
void list_action(Stream *s, Connection *c, YieldAction *&action) {
    if (c == nullptr) return;
    if (action == nullptr) action = new StreamYieldAction<Stream>(s);
    if (!action->listed) c->AddYieldAction(action);
}

void unlist_action(Connection *c, YieldAction *action) {
    if (action && action->listed && c) c->RemoveYieldAction(action);
}

}  // namespace

IDbIStream::~IDbIStream() {
    remove_yield_action();
    delete yield_action;
}

void IDbIStream::shift_window(ptrdiff_t delta) {
    if (delta == 0) return;
    if (cur_) cur_ += delta;
    if (end_ptr_) end_ptr_ += delta;
    if (parent) parent->shift_window(delta);
}

void IDbIStream::add_yield_action() { list_action(this, connection, yield_action); }

void IDbIStream::remove_yield_action() { unlist_action(connection, yield_action); }

IDbOStream::~IDbOStream() {
    remove_yield_action();
    delete yield_action;
}

void IDbOStream::add_yield_action() { list_action(this, connection, yield_action); }

void IDbOStream::remove_yield_action() { unlist_action(connection, yield_action); }
