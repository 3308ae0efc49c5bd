// Checkpoint, statement, procedure and replication records of the
// transaction log: the checkpoint records (12 or 50, 51) with the unlogged
// change counts before them, the DDL brackets and statement texts (34, 35,
// 36 or 4), trigger brackets (15, 16, 29, 30), procedure calls with their
// definition or definition reference (19, 20, 24, 40), subscriptions (25),
// the replication state records (18, 22, 26, 31, 45), events (41) and the
// connection flag record (42).
//
// As for row records, what a reader could not read back exactly is refused
// before any byte is written: names of 0 or more than 128 bytes, short
// strings over 255 bytes, long strings over 65535 bytes, event types a
// reader does not replay (above 10), a required event text that is absent,
// a remote reset kind over 15, a synchronization subtype other than 0 and
// 1, and call arguments that do not match the procedure's parameters.
// Subscription kinds without flag bytes of their own are written with two
// zero bytes, which is what readers read for every subscription.
#include <string.h>
#include <time.h>

#include <vector>

#include "engine/log/log_opcodes_gen.h"
#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/store/file_header.h"
#include "utils/messages/err_assertion.h"

namespace {

// Writes the log records that are not row changes. The usual path is to take the append hold,
// leave if there is no log file, check what the record will carry, begin a logged transaction
// where one is needed, and then write the connected header and the fields in a fixed order.
// LogOp34, LogOp36 and LogOp35 work together through flags and collected text on the connection.
// LogOp12 gives recovery its starting position and makes the log's headers point at the newest
// checkpoint record.
constexpr uint32_t kMaxShortName = 128;
constexpr uint32_t kMaxShortString = 255;
constexpr uint32_t kMaxLongString = 65535;
// All bits set means no position. Being the largest value, it also starts the search for the
// smallest begin position in LogOp12.
constexpr uint64_t kNone = ~uint64_t(0);

bool fits_short_name(const std::string &name) { return !name.empty() && name.size() <= kMaxShortName; }

LogWriteResult refused(const char *what) {
    err_assertion(0, LOG_ERR_DOES_NOT_FIT, "%s cannot be recorded in the transaction log", what);
    return LOG_REFUSED;
}

// Compares storage classes, not domains: a value of another domain passes when both fall in one
// class.
bool same_class(const a_value &v, uint16_t domain) { return val_class_of_domain(v.domain) == val_class_of_domain(domain); }

// Not empty in any case: without an owner name, creator 7 gives "#7". A real owner name can still
// be too long, which LogOp19 checks.
std::string owner_of(LogProcedure *p) {
    const char *o = p->OwnerName();
    if (o && *o) return o;
    return "#" + std::to_string(p->Creator());
}

void default_event_clock(struct timeval *tv) { gettimeofday(tv, nullptr); }

}  // namespace

// ---- field writers ----

void RedoLog::WriteShortString(const std::string &s) {
    // The length must already be checked against 255. The cast would turn 256 into 0 while all 256
    // bytes still follow, and a reader would take them for the next fields.
    WriteU8(uint8_t(s.size()));
    Write(s.data(), uint32_t(s.size()));
}

// Has the same precondition at 65535, where 65536 would be written as length 0.
void RedoLog::WriteLongString(const std::string &s) {
    WriteU16(uint16_t(s.size()));
    Write(s.data(), uint32_t(s.size()));
}

// A text value: the varchar binary form (one length byte, or 255 and a u32).
void RedoLog::WriteText(const std::string &s) {
    const uint32_t n = uint32_t(s.size());
    // 255 is the marker for the long form, so the short form ends at 254: a text of 254 bytes has
    // one length byte, a text of 255 bytes has five.
    if (n > 254) {
        WriteU8(255);
        WriteU32(n);
    } else {
        WriteU8(uint8_t(n));
    }
    Write(s.data(), n);
}

// Null texts pass, as callers write them empty or test for them separately. The first text over
// the limit is reported and ends the check.
bool RedoLog::CheckTexts(std::initializer_list<const std::string *> texts, uint32_t limit, const char *what) {
    for (const std::string *t : texts)
        if (t && t->size() > limit) {
            refused(what);
            return false;
        }
    return true;
}

int RedoLog::WriteTimedHeader(Connection *c, uint8_t op, uint64_t *position) {
    if (!WriteConnectedHeader(c, op, nullptr, position)) return 0;
    WriteU32(MinuteNow());
    return 1;
}

// ---- checkpoint records ----

bool RedoLog::ReadCheckpointPosition(uint64_t *position) {
    // On failure *position is left alone, and the caller supplies its own default.
    if (!log_file_) return false;
    std::vector<uint8_t> h(page_size_);
    if (!log_file_->ReadPage(0, h.data(), false)) return false;
    *position = reinterpret_cast<const DbFileHeader *>(h.data())->setting_i;
    return true;
}

// Keeps a set order: unlogged change counts, the checkpoint record, the flush, then the headers
// that point at the record. With write false no record is made and the headers keep their old
// position, but the counts and flags are still reset and the log is still flushed.
LogWriteResult RedoLog::LogOp12(Connection *c, const LogConnections &connections, bool write, bool synchronous,
                                uint64_t *position) {
    LogAppendHold hold(this);
    if (!log_file_) return LOG_NOT_WRITTEN;
    if (write) checkpoint_epoch_ = NextEpoch();  // every table and procedure is told again
    bool any_open = false;
    uint64_t oldest = kNone;
    for (uint32_t i = 0; i < connections.count; ++i) {
        Connection *k = connections.list[i];
        // A connection that is not logged reports no count and does not hold back the oldest begin
        // position.
        if (k->log_flags & LOG_CONN_NOT_LOGGED) continue;
        if (k->unlogged_changes != 0) {
            if (write && WriteConnectedHeader(k, LOG_OP_UNLOGGED_CHANGES, nullptr, nullptr))
                WriteU32(k->unlogged_changes);
            // Zeroed whether or not it was written, so the next checkpoint counts from here.
            k->unlogged_changes = 0;
        }
        if (k->log_flags & LOG_CONN_TRANSACTION_BEGUN) {
            any_open = true;
            if (k->log_begin_position < oldest) oldest = k->log_begin_position;
        }
    }
    uint64_t at = kNone;
    LogWriteResult result = LOG_NOT_WRITTEN;
    if (write && WriteTimedHeader(c, synchronous ? LOG_OP_CHECKPOINT : LOG_OP_CHECKPOINT_START, &at)) {
        uint64_t previous = previous_checkpoint_position_;
        // The position in memory wins. While it is kNone the log's own header is asked, and 0 is
        // recorded when that cannot be read.
        if (previous == kNone && !ReadCheckpointPosition(&previous)) previous = 0;
        WriteU64(previous);
        // The earliest position an open transaction may need. With transactions begun at 900 and
        // 400 and this record at 1000, 400 is written; with none open, 1000.
        WriteU64(any_open ? oldest : at);
        previous_checkpoint_position_ = at;
        result = LOG_WRITTEN;
    }
    // Includes the connections skipped above. c is handled separately because it need not be in
    // the list.
    for (uint32_t i = 0; i < connections.count; ++i) connections.list[i]->log_flags &= uint8_t(~LOG_CONN_ANNOUNCED);
    if (c) c->log_flags &= uint8_t(~LOG_CONN_ANNOUNCED);
    // Recovery starts at the writing position recorded here (the database
    // header reaches its file when the checkpoint ends).
    if (db_->files[0]) SavePositionAt(current_page_, current_offset_, start_offset_);
    // Flushed before the headers change, so the record is pushed out before they are made to point
    // at it. The outcome is kept and answered at the end.
    const bool durable = FlushDurableHeld();
    // A reader that starts at the saved position has not seen the records before it, so the
    // remembered table and connection must not carry over.
    last_table_id_ = 0;
    last_connection_ = 0;
    if (result == LOG_WRITTEN) {
        // Each step runs only if the one before succeeded. Without a mirror file the last
        // condition is met at once.
        const bool stored = UpdateBothHeaders([at](DbFileHeader *hd) { hd->setting_i = at; }) &&
                            log_file_->Flush() && (!mirror_file_ || mirror_file_->Flush());
        // Marks the log itself as failed, not just this call; the test of failed() below then
        // answers LOG_REFUSED although the record was written.
        if (!stored) __atomic_store_n(&failed_, 1, __ATOMIC_RELEASE);
    }
    // Receives kNone when no checkpoint record was made.
    if (position) *position = at;
    if (!durable || failed()) return LOG_REFUSED;
    return result;
}

LogWriteResult RedoLog::LogOp51(Connection *c, bool write) {
    LogAppendHold hold(this);
    if (!log_file_ || !write) return LOG_NOT_WRITTEN;
    return WriteTimedHeader(c, LOG_OP_CHECKPOINT_END, nullptr) ? LOG_WRITTEN : LOG_NOT_WRITTEN;
}

// ---- DDL and statement records ----

LogWriteResult RedoLog::LogOp34(Connection *c, int ddl_kind) {
    // No flag is set on this way out, so a LogOp35 that finds neither flag leaves early as well.
    if (c->commit_suppressed || ddl_kind == 1) return LOG_NOT_WRITTEN;
    LogAppendHold hold(this);
    // Kind 3 starts a text block that LogOp35 writes as one statement; the other kinds have their
    // catalog rows logged instead. The flags are set before the log file is tested, so they are
    // there even when nothing is written.
    if (ddl_kind == 3) {
        c->catalog_log_flags |= LOG_CONN_COLLECT_TEXT;
        c->log_statement_text = "BEGIN \n";
    } else {
        c->catalog_log_flags |= LOG_CONN_LOG_CATALOG;
    }
    if (!log_file_) return LOG_NOT_WRITTEN;
    return WriteConnectedHeader(c, LOG_OP_DDL_BEGIN, nullptr, nullptr) ? LOG_WRITTEN : LOG_NOT_WRITTEN;
}

LogWriteResult RedoLog::LogOp35(Connection *c, bool rollback_on_error, const std::function<void()> &rollback) {
    if (c->commit_suppressed || !(c->catalog_log_flags & (LOG_CONN_LOG_CATALOG | LOG_CONN_COLLECT_TEXT)))
        return LOG_NOT_WRITTEN;
    // The rollback writes records of its own: it runs before the hold.
    if (err_pending() && rollback_on_error && rollback) {
        rollback();
        // Catalog rows the rollback took back may have moved the id counters.
        RefreshCountersIfMarked();
    }
    // Has to come before the flags and the text are cleared, and before the hold below, since
    // LogOp36 takes the hold itself. With an error pending the block is dropped, so replay does
    // not run a statement that failed.
    if ((c->catalog_log_flags & LOG_CONN_COLLECT_TEXT) && !c->log_statement_text.empty() && !err_pending()) {
        c->log_statement_text += "END";
        // Bits 0 and 1 of log_statement_flags become two separate bytes: a value of 2 gives f1 = 0
        // and f2 = 1.
        LogOp36(c, c->log_statement_text, uint8_t(c->log_statement_flags & 1), uint8_t((c->log_statement_flags >> 1) & 1),
                0);
    }
    c->log_statement_text.clear();
    // clear alone may keep the capacity, and a long block would then stay with the connection.
    c->log_statement_text.shrink_to_fit();
    c->catalog_log_flags &= uint8_t(~(LOG_CONN_LOG_CATALOG | LOG_CONN_COLLECT_TEXT));
    LogAppendHold hold(this);
    if (!log_file_) return LOG_NOT_WRITTEN;
    // Written after an error too, so the bracket LogOp34 opened is closed.
    return WriteConnectedHeader(c, LOG_OP_DDL_END, nullptr, nullptr) ? LOG_WRITTEN : LOG_NOT_WRITTEN;
}

void RedoLog::RefreshCountersIfMarked() {
    // The mark is dropped even when no refresher is set, so one mark leads to at most one refresh.
    if (!counters_refresh_) return;
    if (counters_refresher_) counters_refresher_();
    counters_refresh_ = 0;
}

LogWriteResult RedoLog::LogOp36(Connection *c, const std::string &text, uint8_t f1, uint8_t f2, uint8_t f3) {
    LogAppendHold hold(this);
    if (!log_file_) return LOG_NOT_WRITTEN;
    const std::string user = ConnectionLabel(c, LOG_OP_STATEMENT);
    // Tested before BeginLoggedTransaction, so a refused statement does not start a transaction in
    // the log.
    if (!fits_short_name(user)) return refused("A user name of more than 128 bytes");
    BeginLoggedTransaction(c);
    // Decides what rebuilds the change at replay: LOG_OP_STATEMENT can be run again, while the
    // other opcode leaves the work to the logged catalog rows.
    const uint8_t op = (c->catalog_log_flags & LOG_CONN_LOG_CATALOG) ? LOG_OP_STATEMENT_NOT_REEXECUTED : LOG_OP_STATEMENT;
    if (!WriteConnectedHeader(c, op, nullptr, nullptr)) return LOG_NOT_WRITTEN;
    WriteShortName(user);
    WriteText(text);
    // Four single bytes end the record, the first of them fixed at 0.
    WriteU8(0);
    WriteU8(f1);
    WriteU8(f2);
    WriteU8(f3);
    return LOG_WRITTEN;
}

// ---- trigger brackets ----

LogWriteResult RedoLog::WriteBracket(Connection *c, uint8_t op) {
    // Takes no hold of its own; the four callers below already have it.
    if (!log_file_) return LOG_NOT_WRITTEN;
    return WriteConnectedHeader(c, op, nullptr, nullptr) ? LOG_WRITTEN : LOG_NOT_WRITTEN;
}

LogWriteResult RedoLog::LogOp15(Connection *c) {
    LogAppendHold hold(this);
    // Only the outermost trigger is bracketed, but the depth is counted at each level. For a
    // trigger within a trigger the depth goes 0, 1, 2, 1, 0, with records at the first step and
    // the last.
    if (c->log_trigger_depth++ != 0) return LOG_NOT_WRITTEN;
    return WriteBracket(c, LOG_OP_TRIGGER_BEGIN);
}

LogWriteResult RedoLog::LogOp16(Connection *c) {
    LogAppendHold hold(this);
    // An end without a begin must not take the depth below zero, or the next outermost trigger
    // would not be seen as one.
    if (c->log_trigger_depth == 0) return LOG_NOT_WRITTEN;
    if (c->log_trigger_depth-- != 1) return LOG_NOT_WRITTEN;
    return WriteBracket(c, LOG_OP_TRIGGER_END);
}

// Keeps no depth, unlike the trigger brackets: nested calls would each write a record.
LogWriteResult RedoLog::LogOp29(Connection *c) {
    LogAppendHold hold(this);
    return WriteBracket(c, LOG_OP_RESOLVE_BEGIN);
}

LogWriteResult RedoLog::LogOp30(Connection *c) {
    LogAppendHold hold(this);
    return WriteBracket(c, LOG_OP_RESOLVE_END);
}

// ---- procedure records ----

bool RedoLog::ProcedureCallLogged(Connection *c, LogProcedure *p) const {
    // A connection that logs its outermost calls leaves nested calls out:
    // replaying the outer call runs them again.
    if (c->call_log_flags & LOG_CONN_LOG_CALLS) return c->procedure_call_depth == 0;
    // Without the connection's flag the procedure alone decides, and its nested calls are logged
    // like outer ones.
    return p->CallsLogged();
}

// Relies on the checks in LogOp19: name lengths are not tested here, and the parameter count is
// cut to 16 bits.
void RedoLog::WriteProcedureDefinition(Connection *c, LogProcedure *p) {
    LogTableState &s = p->LogState();
    uint64_t at = 0;
    if (!WriteConnectedHeader(c, LOG_OP_PROCEDURE_DEFINITION, nullptr, &at)) return;
    // Kept so that a later call can refer to this position instead of repeating the definition. In
    // the flags, 1 says the log holds a definition and 2 that it has been told in the current
    // checkpoint epoch; both hold from here on.
    s.definition_position = at;
    s.definition_flags |= 3;
    WriteU32(p->ProcedureId());
    WriteShortName(owner_of(p));
    WriteShortName(p->Name());
    const std::vector<LogParameter> &params = p->Parameters();
    WriteU16(uint16_t(params.size()));
    for (const LogParameter &q : params) {
        WriteShortName(q.name);
        WriteU16(q.domain);
    }
}

// Up to two records of this method's own follow each other, the definition or a reference to it
// and then the call, so all checks and the staging of the arguments come before the first of them.
LogWriteResult RedoLog::LogOp19(Connection *c, LogProcedure *p, const std::vector<const a_value *> &arguments) {
    LogAppendHold hold(this);
    if (!log_file_ || !ProcedureCallLogged(c, p)) return LOG_NOT_WRITTEN;
    const std::vector<LogParameter> &params = p->Parameters();
    if (arguments.size() != params.size() || params.size() > 0xFFFF)
        return refused("A procedure call whose arguments do not match its parameters");
    if (!fits_short_name(owner_of(p)) || !fits_short_name(p->Name()))
        return refused("A procedure name that is empty or longer than 128 bytes");
    for (size_t i = 0; i < params.size(); ++i) {
        if (!fits_short_name(params[i].name)) return refused("A parameter name that is empty or longer than 128 bytes");
        const a_value *v = arguments[i];
        // Absent, undefined and NULL arguments have no value to compare; they show up as a clear
        // bit in the bitmap.
        if (v && v->defined && !v->null && !same_class(*v, params[i].domain))
            return refused("An argument of another storage class than its parameter");
    }
    const bool whole = StageBody(
        [&] {
            // One bit per parameter, highest bit first. Ten parameters need (10 + 7) / 8 = 2
            // bytes; parameter 0 sets 0x80 in the first and parameter 9 sets 0x40 in the second.
            // Values follow for the set bits alone, in parameter order, so the bitmap is needed to
            // match them up.
            std::vector<uint8_t> bitmap((params.size() + 7) / 8, 0);
            for (size_t i = 0; i < params.size(); ++i) {
                const a_value *v = arguments[i];
                if (v && v->defined && !v->null) bitmap[i / 8] |= uint8_t(0x80 >> (i % 8));
            }
            if (!bitmap.empty()) Write(bitmap.data(), uint32_t(bitmap.size()));
            for (const a_value *v : arguments)
                if (v && v->defined && !v->null) WriteValue(*v);
        },
        0);
    // Leaves before a transaction is begun or a definition written, so a body that could not be
    // staged whole adds no record.
    if (!whole) return LOG_REFUSED;
    BeginLoggedTransaction(c);
    LogTableState &s = p->LogState();
    // Must run before the flags are read, because a new checkpoint epoch means the definition has
    // to be told again.
    RefreshTold(s);
    // Three cases: flags 0 write the whole definition, 1 writes a short reference to its position,
    // and 3 writes nothing more before the call.
    if (s.definition_flags & 1) {
        if (!(s.definition_flags & 2)) {
            s.definition_flags |= 2;
            if (WriteConnectedHeader(c, LOG_OP_DEFINITION_REFERENCE, nullptr, nullptr)) {
                WriteU16(1);
                WriteU64(s.definition_position);
                WriteU8(LOG_OP_PROCEDURE_DEFINITION);
                WriteU32(p->ProcedureId());
            }
        }
    } else {
        WriteProcedureDefinition(c, p);
    }
    if (!WriteConnectedHeader(c, LOG_OP_PROCEDURE_CALL, nullptr, nullptr)) return LOG_NOT_WRITTEN;
    WriteU32(p->ProcedureId());
    WriteStagedBody();
    return LOG_WRITTEN;
}

// Uses the same test as LogOp19. For call and mark to stay paired, procedure_call_depth must be
// the same at both.
LogWriteResult RedoLog::LogOp20(Connection *c, LogProcedure *p) {
    LogAppendHold hold(this);
    if (!log_file_ || !ProcedureCallLogged(c, p)) return LOG_NOT_WRITTEN;
    return WriteConnectedHeader(c, LOG_OP_PROCEDURE_CALL_MARK, nullptr, nullptr) ? LOG_WRITTEN : LOG_NOT_WRITTEN;
}

// ---- subscriptions and replication state ----

LogWriteResult RedoLog::LogOp25(Connection *c, uint32_t kind, uint32_t publication_id, const std::string *text,
                                bool flag, const std::vector<uint32_t> &subscribers, LogTable *const *tables,
                                uint32_t table_count) {
    LogAppendHold hold(this);
    if (!log_file_) return LOG_NOT_WRITTEN;
    std::vector<LogTable *> published;
    for (uint32_t i = 0; i < table_count; ++i)
        for (const LogArticle &a : tables[i]->Articles())
            if (a.publication_id == publication_id) {
                published.push_back(tables[i]);
                // One matching article is enough; going on could list the table twice.
                break;
            }
    // All tables are checked before the first definition is written. In a single loop, a refusal
    // at the second table would leave the first one's definition in the log.
    for (LogTable *t : published)
        if (!CheckDefinition(c, t)) return LOG_REFUSED;
    for (LogTable *t : published) EnsureTableDefinition(c, t, true);
    if (!WriteConnectedHeader(c, LOG_OP_SUBSCRIPTION, nullptr, nullptr)) return LOG_NOT_WRITTEN;
    WriteU32(publication_id);
    WriteText(text ? *text : std::string());
    uint8_t first = 0, second = 0;
    // Kinds 84 and 86 put the flag in both bytes and kind 85 in the first alone. With flag true
    // that is 1 1 for 84 and 1 0 for 85.
    if (kind == 84 || kind == 86) first = second = flag ? 1 : 0;
    if (kind == 85) first = flag ? 1 : 0;
    WriteU8(first);
    WriteU8(second);
    for (uint32_t id : subscribers) WriteU32(id);
    // The list carries no count and ends at this value, so it cannot serve as a subscriber id.
    WriteU32(0xFFFFFFFFu);
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogOp18(Connection *c, uint32_t value) {
    LogAppendHold hold(this);
    if (!log_file_) return LOG_NOT_WRITTEN;
    // This value belongs to a logged transaction; LogOp22 and LogOp26 write theirs without
    // beginning one.
    BeginLoggedTransaction(c);
    if (!WriteConnectedHeader(c, LOG_OP_REMOTE_RESET_VALUE, nullptr, nullptr)) return LOG_NOT_WRITTEN;
    WriteU32(value);
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogOp22(Connection *c, uint32_t value) {
    LogAppendHold hold(this);
    if (!log_file_) return LOG_NOT_WRITTEN;
    if (!WriteConnectedHeader(c, LOG_OP_PASSTHROUGH_VALUE, nullptr, nullptr)) return LOG_NOT_WRITTEN;
    WriteU32(value);
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogOp26(Connection *c, uint32_t value, const std::string *text) {
    LogAppendHold hold(this);
    if (!log_file_) return LOG_NOT_WRITTEN;
    if (!WriteConnectedHeader(c, LOG_OP_PASSTHROUGH_STATEMENT, nullptr, nullptr)) return LOG_NOT_WRITTEN;
    WriteU32(value);
    WriteText(text ? *text : std::string());
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogOp31(Connection *c, uint32_t remote_user, uint8_t kind, uint64_t first, uint64_t second) {
    LogAppendHold hold(this);
    if (!log_file_) return LOG_NOT_WRITTEN;
    // The kind shares one byte with the two presence bits and has four bits there.
    if (kind > 15) return refused("A remote reset kind above 15");
    BeginLoggedTransaction(c);
    if (!WriteConnectedHeader(c, LOG_OP_REMOTE_RESET, nullptr, nullptr)) return LOG_NOT_WRITTEN;
    WriteU32(remote_user);
    // The kind is in the high half, 0x04 says the first position follows and 0x01 the second. Kind
    // 2 with both gives 0x25, with the first alone 0x24. An absent position takes no room, so a
    // reader needs these bits to know the length.
    WriteU8(uint8_t(kind << 4 | (first != kNone ? 0x04 : 0) | (second != kNone ? 0x01 : 0)));
    if (first != kNone) WriteU64(first);
    if (second != kNone) WriteU64(second);
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogOp45(Connection *c, uint8_t subtype, const std::string *s1, const std::string *s2,
                                const std::string *s3, uint32_t number) {
    LogAppendHold hold(this);
    if (!log_file_) return LOG_NOT_WRITTEN;
    if (subtype > 1) return refused("A synchronization subscription record of another subtype than 0 or 1");
    if (!CheckTexts({s1, s2, s3}, kMaxShortString, "A synchronization text of more than 255 bytes")) return LOG_REFUSED;
    if (!(c->log_flags & LOG_CONN_TRANSACTION_BEGUN)) {
        // Taken before the header is written, so the begin position does not lie behind this
        // record. LogOp12 compares it when it looks for the oldest open transaction.
        c->log_begin_position = Position();
        c->log_flags |= LOG_CONN_TRANSACTION_BEGUN;
    }
    if (!WriteConnectedHeader(c, LOG_OP_SYNC_SUBSCRIPTION, nullptr, nullptr)) return LOG_NOT_WRITTEN;
    static const std::string kEmpty;
    WriteU8(subtype);
    // The number's place depends on the subtype: before the three texts for 1, after them for 0.
    if (subtype == 1) WriteU32(number);
    for (const std::string *s : {s1, s2, s3}) WriteShortString(s ? *s : kEmpty);
    if (subtype == 0) WriteU32(number);
    return LOG_WRITTEN;
}

// ---- events and the connection flag ----

LogWriteResult RedoLog::LogOp41(Connection *c, uint16_t type, uint8_t byte, const std::string *t1,
                                const std::string *t2, const std::string *t3) {
    LogAppendHold hold(this);
    if (!log_file_) return LOG_NOT_WRITTEN;
    // Readers replay event types 0-10 only; a later type would end replay.
    if (type > LOG_EVENT_LAST_TYPE) return refused("An event of a type above 10");
    // Types 1 and 4 write no text, and 7 writes a missing one as empty. The other types
    // dereference t1 below, so a null has to be stopped here.
    const bool needs_text1 = type != 1 && type != 4 && type != 7;
    if (needs_text1 && !t1) return refused("An event without its text");
    if (!CheckTexts({t1, t2, t3}, kMaxLongString, "An event text of more than 65535 bytes")) return LOG_REFUSED;
    struct timeval tv;
    (event_clock_ ? event_clock_ : default_event_clock)(&tv);
    struct tm lt;
    const time_t secs = tv.tv_sec;
    // The record holds local time, not UTC. The _r form fills the caller's buffer instead of a
    // shared one.
    localtime_r(&secs, &lt);
    if (!WriteConnectedHeader(c, LOG_OP_EVENT, nullptr, nullptr)) return LOG_NOT_WRITTEN;
    static const std::string kEmpty;
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 are written as 2024 and 1.
    WriteU16(uint16_t(lt.tm_year + 1900));
    WriteU8(uint8_t(lt.tm_mon + 1));
    WriteU8(uint8_t(lt.tm_mday));
    WriteU8(uint8_t(lt.tm_hour));
    WriteU8(uint8_t(lt.tm_min));
    WriteU8(uint8_t(lt.tm_sec));
    WriteU32(uint32_t(tv.tv_usec));
    WriteU16(type);
    switch (type) {
        case 1:
        case 4:
            WriteU8(byte);
            break;
        case 5:
            WriteU8(byte);
            WriteLongString(*t1);
            WriteLongString(t2 ? *t2 : kEmpty);
            WriteLongString(t3 ? *t3 : kEmpty);
            break;
        case 6:
        case 9:
            WriteU8(byte);
            WriteLongString(*t1);
            break;
        // Same layout as type 5, except that the first text may be missing too.
        case 7:
            WriteU8(byte);
            for (const std::string *t : {t1, t2, t3}) WriteLongString(t ? *t : kEmpty);
            break;
        // Types 0, 2, 3, 8 and 10 come here: the text stands alone and the byte argument is not
        // recorded.
        default:
            WriteLongString(*t1);
            break;
    }
    return LOG_WRITTEN;
}

LogWriteResult RedoLog::LogOp42(Connection *c, uint8_t byte, uint32_t value) {
    LogAppendHold hold(this);
    if (!log_file_) return LOG_NOT_WRITTEN;
    if (!WriteConnectedHeader(c, LOG_OP_CONNECTION_FLAG, nullptr, nullptr)) return LOG_NOT_WRITTEN;
    // The value goes before the byte, the reverse of the argument order.
    WriteU32(value);
    WriteU8(byte);
    return LOG_WRITTEN;
}
