// Statement tracing of a connection: the tracing levels (which event kinds
// are recorded), the rewrite-capture setting, and the records of traced
// statements. A tracer is attached to a connection (its statement_tracer,
// engine/request/cursor_hooks.h) by whoever traces it and detached before
// either goes; the connection's worker alone uses it while attached, the
// records are read after the statement (or under the caller's own order).
//
// Each traced statement gets a tracing id the first time it is recorded
// (1, 2, ... per tracer) and a count of the records made of it; a record
// holds the id, the stage code (0 for the statement's text recorded once
// when rewrite tracing starts) and the statement as the unparser prints
// it on one line.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/request/cursor_hooks.h"

struct DiagTraceRecord {
    uint64_t statement_id = 0;
    int stage = 0;
    std::string text;
};

class DiagStatementTracer final : public IStatementTracer {
public:
    // Event kinds 0-31 on or off in the levels table.
    void SetEventLevel(int event_kind, bool on);
    void SetRewriteCapture(int setting) { rewrite_capture_ = setting; }

    bool RecordsEvent(int event_kind, Connection *connection, const pa_Statement *statement) override;
    void TraceStatement(int stage, const pa_Statement *statement, cursor_instance *instance) override;
    int RewriteCapture() const override { return rewrite_capture_; }
    void TraceStatementText(const pa_Statement *statement) override;

    const std::vector<DiagTraceRecord> &Records() const { return records_; }
    // The records made of a statement (0 before its first).
    uint32_t CountOf(const pa_Statement *statement) const;

private:
    uint64_t IdOf(const pa_Statement *statement);
    void Record(int stage, const pa_Statement *statement);

    uint32_t levels_ = 0;
    int rewrite_capture_ = 0;
    uint64_t next_id_ = 1;
    std::map<const pa_Statement *, uint64_t> ids_;
    std::map<uint64_t, uint32_t> counts_;
    std::set<uint64_t> texts_recorded_;
    std::vector<DiagTraceRecord> records_;
};

// 1 when the connection's tracer records the event kind for the statement
// (kind 9: rewritten statements), else 0 (no tracer: 0).
int diag_record_event(int event_kind, Connection *connection, const pa_Statement *statement);
// Records the statement with the stage code through the tracer.
void diag_trace_statement(IStatementTracer *tracer, int stage, const pa_Statement *statement, cursor_instance *cursor);
// Records the statement's text once in the tracer's session.
void diag_trace_statement_text(const pa_Statement *statement, IStatementTracer *tracer);
