// The connection: timestamps, literal parsing, internal connections, slot
// lookup and the drop.
#include "engine/request/connection.h"

#include "engine/catalog/table_def.h"
#include "engine/catalog/tuning.h"
#include "engine/log/commit.h"
#include "engine/log/redo_log.h"
#include "engine/log/undo_log.h"
#include "engine/net/gss_wrap.h"
#include "engine/request/conn_settings.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "engine/txn/deadlock_log.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"

#include "engine/values/compare_convert.h"
#include "engine/values/datetime.h"
#include "engine/values/db_stream.h"
#include "utils/unix/clock.h"

Connection::Connection()
    : random_state(conn_random_seed()), last_local_ts{0, 0}, last_utc_ts{0, 0}, now_(dt_now_timestamp),
      tz_offset_(tz_offset_seconds) {
    pthread_mutex_init(&ts_lock_, nullptr);
    // The lock owner leads to the facts and the facts lead back here, so a deadlock report holding
    // only the lock owner can still describe the connection. Both are addresses inside this
    // object, which must therefore stay where it is.
    report_facts.connection = this;
    lock_owner.facts = &report_facts;
}

void ConnReportFacts::Describe(DeadlockReportEntry *e) const {
    e->user = connection->user;
    e->statement = dlk_mask_secrets(connection->statement_text);
    e->lock_table_id = connection->lock_table_id;
    e->uncommitted = conn_uncommitted_ops(connection);
}

// Frees only what the object itself owns. The transaction, the locks, the slot and the database
// reference are let go by Drop before it deletes the connection; a plain delete suits only a
// connection that never joined a database.
Connection::~Connection() {
    gssw_free_acceptor(security_negotiation);
    cat_connection_close_tables(this);
    tuning_connection_close(this);
    conn_free_date_names(this);
    delete undo_log;
    pthread_mutex_destroy(&ts_lock_);
}

void Connection::RollbackTo(uint32_t mark_count, int32_t savepoint_value, uint32_t rollback_value) {
    if (!undo_log) return;
    UndoActions *actions = conn_undo_actions(this);
    if (!actions) {
        // Missing undo actions matter only when there is something to undo: with a mark of 5
        // records, a log of 5 returns quietly and a log of 7 raises the error.
        if (undo_log->record_count() > mark_count)
            err_raise1(LOG_ENTRY_IO, "the changes after the savepoint cannot be undone: no table code to undo them");
        return;
    }
    RedoLog *redo = database ? static_cast<RedoLog *>(database->logs.redo_log) : nullptr;
    CheckpointGate *gate = database ? &database->checkpoint_gate : nullptr;
    undo_rollback_to(this, redo, gate, UndoMark{mark_count, savepoint_value, rollback_value}, *actions);
}

bool Connection::HoldOffCheckpoint() { return conn_hold_off_checkpoint(this); }

int Connection::BeginTriggerFiring() {
    // The answer carries the nesting. An outer firing gets 0 and an inner one gets 1, so the inner
    // EndTriggerFiring(1) leaves the bit set and the outer EndTriggerFiring(0) clears it.
    const int previous = (trigger_flags & 0x40) ? 1 : 0;
    trigger_flags |= 0x40;
    return previous;
}

void Connection::EndTriggerFiring(int previous) {
    if (previous == 0) trigger_flags &= uint8_t(~0x40);
}

void Connection::AddYieldAction(YieldAction *action) {
    // The link lives in the action itself, so an action must stay alive while listed and can be in
    // one list at a time.
    action->next = yield_actions;
    yield_actions = action;
    action->listed = true;
}

void Connection::RemoveYieldAction(YieldAction *action) {
    // Walking the address of each link lets the head and a middle entry be unlinked the same way.
    // An action that is not found leaves the list as it was and only has its own link and flag
    // reset.
    for (YieldAction **p = &yield_actions; *p; p = &(*p)->next) {
        if (*p == action) {
            *p = action->next;
            break;
        }
    }
    action->next = nullptr;
    action->listed = false;
}

bool Connection::ParseInteger(const char *text, int64_t *out, bool is_signed) const {
    // The leading :: picks the free function; without it the name would find this member and the
    // call would recurse without end.
    return ::ParseInteger(text, out, is_signed);
}

bool Connection::ParseDecimal(const char *text, size_t length, uint8_t *out, int precision, int scale) const {
    return ::ParseDecimal(text, length, out, precision, scale);
}

size_t Connection::OptionTextByRow(uint32_t row, char *buffer, size_t size, const char **name) const {
    return opt_row_text(&options, row, buffer, size, name);
}

bool Connection::OptionNameAndValue(uint32_t id, char *buffer, size_t size, const char **name,
                                    size_t *length) const {
    const a_option_row *row = opt_row(id);
    // The hidden flag is tested before any text is made, so a hidden value never reaches the
    // buffer. On false, *name and *length are left untouched.
    if (row == nullptr || row->name[0] == '\0' || (row->flags & OPT_FLAG_HIDDEN) != 0) return false;
    size_t n = opt_row_text(&options, id, buffer, size, name);
    if (length != nullptr) *length = n;
    return true;
}

int Connection::DescribeVariable(const char *name, const char *qualifier, a_variable_domain *out) const {
    const a_conn_variable *v = variables.Find(name_collation, name, qualifier);
    if (v == nullptr) return 0;
    // A null out asks only whether the variable exists.
    if (out != nullptr) *out = v->domain;
    return 1;
}

void Connection::TruncateTimestamp(a_timestamp *ts) const {
    if (opt_get(&options, OPT_TRUNCATE_TIMESTAMP_VALUES) == 0) return;
    uint32_t inc = opt_get(&options, OPT_DEFAULT_TIMESTAMP_INCREMENT);
    // Besides having nothing to cut, an increment of 0 must leave here, since the remainders below
    // would divide by it.
    if (inc <= 1) return;
    // Below one second the multiples start again at each second: 12,345,678 with an increment of
    // 700,000 splits into 12 and 345,678 and becomes 12,000,000, where multiples counted over the
    // whole minute would give 11,900,000.
    if (inc < 1000000) {
        uint32_t second = ts->micros / 1000000;
        uint32_t within = ts->micros % 1000000;
        ts->micros = second * 1000000 + within - within % inc;
    } else {
        // From one second up the multiples count from the start of the minute: 12,345,678 with an
        // increment of 5,000,000 becomes 10,000,000.
        ts->micros -= ts->micros % inc;
    }
}

void Connection::ReadClock(a_timestamp *now, bool utc) const {
    now_(now);
    TruncateTimestamp(now);
    // An offset of 7200 seconds takes 120 minutes off. Only the minutes field moves, so the
    // truncation just done still holds.
    if (utc) now->minutes = dt_add_minutes(now->minutes, -(tz_offset_() / 60));
}

a_timestamp Connection::StepPast(a_timestamp now, const a_timestamp &last) const {
    // A reading equal to the last value is not later and takes the step too: with last at 5,000
    // microseconds, the same reading and an increment of 1,000, the answer is 6,000.
    if (dt_timestamp_compare(now, last) == 1) return now;
    // An increment of 0 would hand out the same value again.
    uint32_t inc = opt_get(&options, OPT_DEFAULT_TIMESTAMP_INCREMENT);
    if (inc == 0) inc = 1;
    // The step is signed, so a larger increment is capped here; converted as it is, it could turn
    // negative and move the value backwards.
    const int32_t step = int32_t(inc > 0x7FFFFFFFu ? 0x7FFFFFFFu : inc);
    now = last;
    dt_timestamp_add_microseconds(&now, step);
    TruncateTimestamp(&now);
    // Truncation may cut the step away again; the value must still grow.
    if (dt_timestamp_compare(now, last) != 1) {
        now = last;
        dt_timestamp_add_microseconds(&now, step);
    }
    return now;
}

void Connection::NextUniqueTimestamp(a_timestamp *ts, bool utc) {
    a_timestamp now;
    // The clock is read before the lock is taken, so another caller may have moved the last value
    // past this reading by then; StepPast handles that as it does a clock set back.
    ReadClock(&now, utc);
    pthread_mutex_lock(&ts_lock_);
    // A reference, so the assignment below stores the new value for the next caller. Comparing,
    // stepping and storing must stay under one hold of the lock, or two callers could step from
    // the same value.
    a_timestamp &last = utc ? last_utc_ts : last_local_ts;
    last = StepPast(now, last);
    *ts = last;
    pthread_mutex_unlock(&ts_lock_);
}

void Connection::NextDefaultTimestamp(a_timestamp *ts, bool utc) {
    // Without a database there is no shared sequence, and the value is unique only within this
    // connection.
    if (database == nullptr) {
        NextUniqueTimestamp(ts, utc);
        return;
    }
    a_timestamp now;
    ReadClock(&now, utc);
    // Leaf lock: nothing is called under it but the arithmetic.
    tsk_lock(&database->default_ts_lock);
    a_timestamp &last = database->last_default_ts[utc ? 1 : 0];
    last = StepPast(now, last);
    *ts = last;
    tsk_unlock(&database->default_ts_lock);
}

// ---- internal connections, lookup and drop ----

void conn_join_database(Connection *c, Database *db, uint16_t number) {
    c->number = number;
    // This reference is given back by Connection::Drop.
    db->AddRef();
    c->database = c->current_database = db;
    c->store_database = db;
    c->snapshots.database = &db->versions;
    c->snapshots.connection_number = number;
    c->lock_owner.number = number;
    // The lock manager is used without a test, so the caller must make sure the database has one,
    // as conn_create_internal does.
    lockstate_init(&c->lock_state, &c->lock_owner, db->locks->tables);
    // The number is unique among the server's connections, so the lock
    // manager takes it.
    c->locks_attached = lockstate_attach_rows(&c->lock_state, db->locks);
}

Connection *conn_create_internal(uint32_t flags) {
    Database *db = wrk_current_database();
    Server *server = srv_current();
    if (!db || !server || !db->locks) return nullptr;
    Connection *c = new Connection();
    c->create_flags = flags;
    c->log_flags |= CONN_LOG_INTERNAL;
    uint16_t number = server->AddConnection(c);
    // Number 0 means no slot was given. Nothing has been joined yet, so deleting is enough and
    // Drop is not needed.
    if (number == 0) {
        delete c;
        return nullptr;
    }
    conn_join_database(c, db, number);
    return c;
}

void Connection::Drop(Connection *c, int) {
    if (!c) return;
    WorkerContext *w = wrk_current();
    Connection *previous = w ? wrk_bind_connection(w, c) : nullptr;
    Database *db = c->database;
    // The rollback and the snapshot release need the version manager, so they come before the
    // database reference is given back.
    if (db && db->version_manager) {
        if (c->transaction) vm_rollback_transaction(db->version_manager, c->transaction);
        if (c->snapshots.snapshot) vm_release_snapshot(db->version_manager, c->snapshots.snapshot);
    }
    c->transaction = nullptr;
    c->snapshots.snapshot = nullptr;
    // Its private table definitions go while the database is still held.
    cat_connection_close_tables(c);
    // Every record and entry goes, the connection leaves the row locks and
    // every waiter is woken.
    if (db && db->locks) lockstate_destroy(&c->lock_state);
    // Nobody finds it by number once its slot is empty; a holder of the slot
    // lock is waited for.
    if (Server *server = srv_current()) {
        if (c->number != 0) {
            LightLock *slot = server->SlotLock(c->number);
            tsk_lock(slot);
            // The slot is emptied only if it still holds this connection, so a different one found
            // under that number is left alone.
            if (server->SlotConnection(c->number) == c) server->RemoveConnectionLocked(c->number);
            tsk_unlock(slot);
        }
    }
    // A worker already bound to this connection is left with none, as putting the earlier binding
    // back would leave it pointing at a deleted object.
    if (w) wrk_bind_connection(w, previous == c ? nullptr : previous);
    c->worker = nullptr;
    // This may be the last reference, so db must not be used after it.
    if (db) db->Release();
    delete c;
}

Connection *conn_find_slot_locked(uint16_t number) {
    Server *server = srv_current();
    if (!server || number == 0) return nullptr;
    LightLock *slot = server->SlotLock(number);
    tsk_lock(slot);
    Connection *c = server->SlotConnection(number);
    // The lock is kept only when a connection is answered, so a caller that gets null must not
    // unlock. While it is held, Drop waits for it before deleting, which keeps the pointer valid.
    if (!c) tsk_unlock(slot);
    return c;
}

void conn_slot_unlock(Connection *c) {
    Server *server = srv_current();
    // The slot is found from the connection's own number, so the number must not change between
    // the lookup and this call.
    if (server && c && c->number != 0) tsk_unlock(server->SlotLock(c->number));
}

// Goes up one level only: a parent that has a parent itself is answered as it is.
Connection *conn_lock_owner(Connection *c) { return c && c->parallel_parent ? c->parallel_parent : c; }

uint32_t conn_uncommitted_ops(const Connection *c) { return c ? c->uncommitted_ops : 0; }

Snapshot *conn_snapshot_get(Connection *c) {
    if (!c || !c->database || !c->database->version_manager) return nullptr;
    // A snapshot already held is answered again, so repeated calls keep the same view until it is
    // released.
    if (c->snapshots.snapshot) return c->snapshots.snapshot;
    int error = 0;
    Snapshot *s = vm_get_snapshot(c->database->version_manager, &c->snapshots, &error);
    // Null comes back without an error raised when there is no database or version manager, or
    // when none was reported, so callers must test the result itself.
    if (!s && error) err_raise(error);
    return s;
}
