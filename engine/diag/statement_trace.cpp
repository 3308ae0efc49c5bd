// Statement tracing: the levels table, statement ids and the records.
#include "engine/diag/statement_trace.h"

#include <string.h>

#include "engine/parser/parse_nodes.h"
#include "engine/parser/parser.h"
#include "engine/parser/unparser.h"
#include "engine/request/connection.h"
#include "utils/streams/ut_stream.h"

namespace {

// Collects the unparser's output in a string.
class StringOStream final : public UTOStream {
public:
    // The string is borrowed, not owned, and must outlive the stream.
    explicit StringOStream(std::string *out) : out_(out) {}
    unsigned Write(const void *src, unsigned n) override {
        out_->append(static_cast<const char *>(src), n);
        return n;
    }

private:
    std::string *out_;
};

// The statement printed on one line; a statement the printer cannot print
// is recorded with a marker in its place, never dropped.
std::string statement_text(const pa_Statement *statement) {
    std::string text;
    // A null statement, or one without a record, gives empty text rather than the marker.
    if (statement == nullptr || statement->record == nullptr) return text;
    int ok;
    {
        // The block ends the streams' lives before text is used again. Locals are destroyed in
        // reverse order, so out goes first, while the window and sink it refers to still exist.
        StringOStream sink(&text);
        uint8_t window[512];
        UTOStreamBuffer out(&sink, window, sizeof window);
        pa_ParseStatus status;
        pa_parse_status_reset(&status);
        pa_UnparseSettings settings{nullptr, PA_DIALECT_SERVER, false, false};
        ok = pa_unparse(&out, nullptr, nullptr, nullptr, &settings, &status, statement, PA_UNPARSE_STATEMENTS, false,
                        true, 0, nullptr);
    }
    // Assigning replaces whatever part was already printed: a failed statement of kind 12 becomes
    // "<statement of kind 12 not printable>".
    if (ok != 1) text = "<statement of kind " + std::to_string(statement->kind) + " not printable>";
    return text;
}

}  // namespace

void DiagStatementTracer::SetEventLevel(int event_kind, bool on) {
    // The levels are bits of one 32-bit word, and shifting by 32 or more or by a negative count is
    // undefined. Kind 9 maps to bit 0x200.
    if (event_kind < 0 || event_kind >= 32) return;
    if (on) levels_ |= 1u << event_kind;
    else levels_ &= ~(1u << event_kind);
}

// Only the event kind decides; the connection and statement are ignored by this tracer.
bool DiagStatementTracer::RecordsEvent(int event_kind, Connection *, const pa_Statement *) {
    return event_kind >= 0 && event_kind < 32 && (levels_ & (1u << event_kind)) != 0;
}

// A statement is identified by its node's address, not its text, so two nodes that print alike get
// separate ids. Ids start at 1 and are handed out in order of first use.
uint64_t DiagStatementTracer::IdOf(const pa_Statement *statement) {
    auto it = ids_.find(statement);
    if (it != ids_.end()) return it->second;
    const uint64_t id = next_id_++;
    ids_.emplace(statement, id);
    return id;
}

void DiagStatementTracer::Record(int stage, const pa_Statement *statement) {
    DiagTraceRecord r;
    r.statement_id = IdOf(statement);
    r.stage = stage;
    // The text is printed now, so a later rewrite of the same node does not alter records already
    // made; comparing a statement's records by stage shows how it changed.
    r.text = statement_text(statement);
    ++counts_[r.statement_id];
    records_.push_back(std::move(r));
}

// Adds a record on every call and does not look at levels_; filtering by event kind is up to the
// caller, through RecordsEvent.
void DiagStatementTracer::TraceStatement(int stage, const pa_Statement *statement, cursor_instance *) {
    if (statement != nullptr) Record(stage, statement);
}

void DiagStatementTracer::TraceStatementText(const pa_Statement *statement) {
    if (statement == nullptr) return;
    // insert reports false when the id is already there, so the text is recorded once per
    // statement. Only this method fills the set, so earlier records from TraceStatement do not
    // suppress it.
    if (!texts_recorded_.insert(IdOf(statement)).second) return;
    Record(0, statement);
}

uint32_t DiagStatementTracer::CountOf(const pa_Statement *statement) const {
    // Looks up with find rather than IdOf, so asking about an untraced statement does not use up
    // an id.
    auto it = ids_.find(statement);
    if (it == ids_.end()) return 0;
    auto c = counts_.find(it->second);
    return c != counts_.end() ? c->second : 0;
}

int diag_record_event(int event_kind, Connection *connection, const pa_Statement *statement) {
    IStatementTracer *tracer = connection != nullptr ? connection->statement_tracer : nullptr;
    return tracer != nullptr && tracer->RecordsEvent(event_kind, connection, statement) ? 1 : 0;
}

void diag_trace_statement(IStatementTracer *tracer, int stage, const pa_Statement *statement, cursor_instance *cursor) {
    if (tracer != nullptr) tracer->TraceStatement(stage, statement, cursor);
}

void diag_trace_statement_text(const pa_Statement *statement, IStatementTracer *tracer) {
    if (tracer != nullptr) tracer->TraceStatementText(statement);
}
