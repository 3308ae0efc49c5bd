// The cursor interface's rewrite trace.
#include "engine/request/cursor_hooks.h"

#include "engine/request/connection.h"

// Answers 0 without a connection, tracer or statement; otherwise the tracer is asked first, and
// only its yes leads to the record and the answer 1.
int OVCursor::TraceRewrite(int stage, const pa_Statement *statement) {
    IStatementTracer *tracer = connection != nullptr ? connection->statement_tracer : nullptr;
    if (tracer == nullptr || statement == nullptr ||
        !tracer->RecordsEvent(TRACE_EVENT_REWRITTEN_STATEMENT, connection, statement))
        return 0;
    tracer->TraceStatement(stage, statement, instance_);
    return 1;
}
