// The cursor interface the statement passes see: the cursor instance it is
// embedded in, and the hook that traces a rewritten statement.
//
// The cursor instance itself belongs to the cursor code; an OVCursor is
// made with the instance that embeds it and with the instance's connection.
// Tracing goes through the connection's statement tracer (diagnostic
// tracing installs one on a connection it traces); a connection without one
// traces nothing.
#pragma once

#include <stdint.h>

class Connection;
struct pa_Statement;
struct cursor_instance;

// Event kind of rewritten statements.
enum : int { TRACE_EVENT_REWRITTEN_STATEMENT = 9 };

// What diagnostic tracing offers the front end for one connection.
class IStatementTracer {
public:
    virtual ~IStatementTracer() = default;
    // Whether the tracing levels record the event kind for the statement.
    virtual bool RecordsEvent(int event_kind, Connection *connection, const pa_Statement *statement) = 0;
    // Records the statement's text with the stage code.
    virtual void TraceStatement(int stage, const pa_Statement *statement, cursor_instance *instance) = 0;
    // The rewrite-capture setting: 1 when the rewrite passes record each
    // stage of the statements they rewrite themselves (0: none).
    virtual int RewriteCapture() const { return 0; }
    // Records the statement's text once in the tracing session.
    virtual void TraceStatementText(const pa_Statement *statement) {}
};

class OVCursor {
public:
    OVCursor(cursor_instance *instance, Connection *connection) : connection(connection), instance_(instance) {}
    // The cursor instance that embeds the cursor (none: no cursor).
    static cursor_instance *Instance(OVCursor *cursor) { return cursor != nullptr ? cursor->instance_ : nullptr; }
    // When the connection's tracer records rewritten statements (event 9),
    // records the statement with the stage code and answers 1; else 0.
    int TraceRewrite(int stage, const pa_Statement *statement);

    Connection *connection;

private:
    cursor_instance *instance_;
};
