// The lock report and version listing procedures. Each fetch takes the lock
// that guards what it reads only for one row, so the lists may change
// between rows: removed transactions and snapshots move the cursors that
// stand on them, the deadlock reader moves up to the oldest record when it
// fell behind, and the blocking walk resumes by worker sequence.
#include "engine/txn/lock_reports.h"

#include <atomic>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/txn/lock_listing.h"
#include "engine/txn/row_lock.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "engine/values/row.h"
#include "utils/messages/err_assertion.h"

namespace {

// Atomic because sessions may read the pointer while it is being installed. While it is null,
// lockrpt_sees_all answers false for every caller.
std::atomic<a_lock_report_check> g_check{nullptr};

// Internal errors of the listing procedures given an argument.
enum : uint32_t { ERR_SNAPSHOTS_ARGUMENT = 108100, ERR_TRANSACTIONS_ARGUMENT = 108200 };

}  // namespace

void lockrpt_set_authority_check(a_lock_report_check check) { g_check.store(check); }

bool lockrpt_sees_all(const Connection *caller) {
    // Loaded once, so the pointer tested for null is the very one called, even if another thread
    // replaces it in between.
    a_lock_report_check check = g_check.load();
    return caller && check && check(caller);
}

// Fills *out only on success. A database without a lock manager counts as no database, and this
// also ends the version listings, which resolve through current_versions. With no connection at
// all, the caller's number is 0 and sees_all is false.
bool lockrpt_current_target(LockReportTarget *out) {
    Connection *c = conn_current();
    WorkerContext *w = wrk_current();
    // A worker may run without a current connection set on the thread; its own connection then
    // decides whose rows are visible.
    if (!c && w) c = w->connection;
    Database *db = c && c->database ? c->database : wrk_current_database();
    if (!db || !db->locks) return false;
    out->locks = db->locks;
    out->versions = db->version_manager;
    out->database = db;
    out->caller = c;
    out->caller_number = c ? c->number : 0;
    out->sees_all = lockrpt_sees_all(c);
    return true;
}

// ---- ov_report_deadlocks ----

int df_LockReport::Open(const dfv_Row *arguments) {
    // A target given to the constructor is kept across opens. Otherwise it is resolved anew each
    // time, and a failure leaves an empty target, so the open itself goes on and Fetch reports the
    // end.
    if (!fixed_ && !lockrpt_current_target(&target_)) target_ = LockReportTarget();
    Rewind();
    return df_ProcCall::Open(arguments);
}

// Copies the record, user and text out under the log's lock and builds the row only after
// releasing it. The position stays in reader_, so the next fetch goes on behind the record
// returned here.
int df_ReportDeadlocks::Fetch(dfv_Row *row) {
    if (!target_.locks) return DF_PROC_END;
    DlkLogs *logs = &target_.locks->deadlock_logs;
    DlkRecord h;
    std::string user, text;
    uint64_t cycle = 0;
    bool found = false;
    tsk_lock(&logs->lock);
    if (logs->log) {
        // One record per fetch; records of other connections are passed over
        // for a caller that may not see them.
        while (logs->log->ReadNext(&reader_, &h, &user, &text)) {
            // Its own: the caller's number and user (numbers are reused).
            if (target_.sees_all ||
                (h.connection == target_.caller_number && target_.caller && user == target_.caller->user)) {
                found = true;
                // The cycle number is taken from the reader, not from the record, so it must be
                // saved while the reader still stands on this record.
                cycle = reader_.cycles;
                break;
            }
        }
    }
    tsk_unlock(&logs->lock);
    if (!found) return DF_PROC_END;
    a_timestamp at = h.time;
    if (target_.caller) target_.caller->TruncateTimestamp(&at);
    SetUInt64(row, 0, cycle);
    SetTimestamp(row, 1, at.minutes, at.micros);
    SetInt32(row, 2, int32_t(h.connection));
    if (user.empty())
        SetNull(row, 3);
    else
        SetString(row, 3, user.data(), uint32_t(user.size()));
    if (text.empty())
        SetNull(row, 4);
    else
        SetString(row, 4, text.data(), uint32_t(text.size()));
    SetUInt64(row, 5, h.lock_table_id);
    SetUInt64(row, 6, lockkey_row_id(WrkLockKey{h.key_table, h.key_row}));
    SetInt32(row, 7, int32_t(h.blocker));
    SetInt32(row, 8, int32_t(h.victim));
    SetInt32(row, 9, int32_t(h.uncommitted));
    return DF_PROC_OK;
}

// ---- ov_report_blocking ----

namespace {

// Carries the resume position into the walk over the workers and one result out of it. The field
// after counts only when started is set.
struct BlockingWalk {
    const LockReportTarget *target;
    bool started;
    uint32_t after;
    bool found = false;
    uint32_t sequence = 0;
    DeadlockReportEntry entry;
};

bool blocking_step(WorkerContext *w, void *arg) {
    BlockingWalk *b = static_cast<BlockingWalk *>(arg);
    // Passes over workers up to and including the last one reported. This relies on the walk
    // visiting sequences in descending order: after a row for worker 7, the next candidate is 6 or
    // lower.
    if (b->started && w->access.sequence >= b->after) return true;
    // Read atomically since this happens before the graph lock is taken; workers of other
    // databases never reach the lock.
    if (__atomic_load_n(&w->database, __ATOMIC_ACQUIRE) != b->target->database) return true;
    // The blocker fields change only under the lock-graph lock; a worker in a
    // lock wait keeps its connection, so its facts can be read meanwhile.
    tsk_lock(wrk_graph_lock());
    WrkLockOwner *own = w->wait.owner;
    if (w->wait.blocker && own && (b->target->sees_all || own->number == b->target->caller_number)) {
        b->found = true;
        b->sequence = w->access.sequence;
        b->entry.connection = own->number;
        b->entry.blocker = w->wait.blocker_number;
        b->entry.key = w->wait.waited_key;
        // The lock-table identifier is not set by this function itself; it can only come from the
        // owner's facts, which are asked while the graph lock still holds the wait in place.
        if (own->facts) own->facts->Describe(&b->entry);
    }
    tsk_unlock(wrk_graph_lock());
    // False ends the walk at the first blocked worker that qualifies, as each fetch returns one
    // row.
    return !b->found;
}

}  // namespace

// Every fetch starts a new walk and keeps only a sequence number between rows, never a worker
// pointer, so a worker may go away in the meantime.
int df_ReportBlocking::Fetch(dfv_Row *row) {
    if (!target_.database) return DF_PROC_END;
    BlockingWalk b;
    b.target = &target_;
    b.started = started_;
    b.after = after_sequence_;
    wrk_for_each_worker(blocking_step, &b);
    if (!b.found) return DF_PROC_END;
    // A separate flag is needed because after_sequence_ starts at 0, and every unsigned sequence
    // is >= 0: without it the first fetch would pass over all workers.
    started_ = true;
    after_sequence_ = b.sequence;
    SetInt32(row, 0, int32_t(b.entry.connection));
    SetInt32(row, 1, int32_t(b.entry.blocker));
    SetUInt64(row, 2, b.entry.lock_table_id);
    SetUInt64(row, 3, lockkey_row_id(b.entry.key));
    return DF_PROC_OK;
}

// ---- ov_transactions and ov_snapshots ----

namespace {

a_version_manager *current_versions() {
    LockReportTarget t;
    return lockrpt_current_target(&t) ? t.versions : nullptr;
}

// The listings' own facts by cursor kind.
struct TransactionCursorKind {
    static constexpr uint32_t kError = ERR_TRANSACTIONS_ARGUMENT;
    static constexpr const char *kText = "Bad argument for ov_transactions";
    // The caller holds the version manager's lock exclusively, so no removal can slip in between
    // choosing the first entry and linking the cursor that must be moved off it.
    static void Start(a_version_manager *vm, TransactionIterator *it) {
        it->current = vm->transactions->transactions.first();
        vm->transactions->iterators.append(it);
    }
};
struct SnapshotCursorKind {
    static constexpr uint32_t kError = ERR_SNAPSHOTS_ARGUMENT;
    static constexpr const char *kText = "Bad argument for ov_snapshots";
    static void Start(a_version_manager *vm, SnapshotIterator *it) {
        it->current = vm->snapshots->entries.first();
        vm->snapshots->iterators.append(it);
    }
};
// Declared without a body, so a listing over any other iterator type fails to compile.
template <class Iterator>
struct CursorKind;
template <>
struct CursorKind<TransactionIterator> : TransactionCursorKind {};
template <>
struct CursorKind<SnapshotIterator> : SnapshotCursorKind {};

}  // namespace

template <class Iterator>
void df_VersionListing<Iterator>::FreeCursor() {
    if (!cursor_) return;
    // Destroying the cursor changes the list of cursors that removals go through, hence the
    // exclusive lock. It must be the lock of the manager the cursor was linked into, so vm_ may
    // not change before this runs.
    tsk_rwlock_exclusive(&vm_->lock);
    delete cursor_;  // unlinks it from the list's cursors
    cursor_ = nullptr;
    tsk_rwlock_release(&vm_->lock);
}

template <class Iterator>
int df_VersionListing<Iterator>::Open(const dfv_Row *arguments) {
    // Checked before anything else is touched: a rejected open leaves an existing cursor and vm_
    // as they were.
    if (ArgumentCount(arguments) > 0) {
        err_assertion_request(CursorKind<Iterator>::kError, "%s", CursorKind<Iterator>::kText);
        return DF_PROC_ERROR;
    }
    // Has to come before vm_ is replaced, because the old cursor is linked into the old manager's
    // list and guarded by its lock.
    FreeCursor();
    if (!fixed_) vm_ = current_versions();
    if (vm_) {
        tsk_rwlock_exclusive(&vm_->lock);
        cursor_ = new Iterator();
        CursorKind<Iterator>::Start(vm_, cursor_);
        tsk_rwlock_release(&vm_->lock);
    }
    return df_ProcCall::Open(arguments);
}

// The template's members are defined in this source file, while the header's destructor already
// calls FreeCursor; these instantiations provide the code to other files.
template class df_VersionListing<TransactionIterator>;
template class df_VersionListing<SnapshotIterator>;

int df_Transactions::Fetch(dfv_Row *row) {
    if (!cursor_) return DF_PROC_END;
    // Shared: removals (which move the cursor) take the lock exclusively, and
    // this cursor is only moved by its own fetches otherwise.
    tsk_rwlock_shared(&vm_->lock);
    a_transaction_list *l = vm_->transactions;
    Transaction *t = cursor_->current;
    while (t && (t->flags & TXN_FINISHED)) t = l->transactions.after(t);
    // With current set to null, a further fetch ends again without walking the list.
    if (!t) {
        cursor_->current = nullptr;
        tsk_rwlock_release(&vm_->lock);
        return DF_PROC_END;
    }
    SetInt32(row, 0, t->owner);
    // The identifier is the low half of the transaction's address, shown signed: an address ending
    // in 80001000 (hex) appears as -2147479552. It tells listed transactions apart but is no
    // lasting key, as memory can be reused.
    SetInt32(row, 1, int32_t(uint32_t(reinterpret_cast<uintptr_t>(t))));
    SetTimestamp(row, 2, t->start_time.minutes, t->start_time.micros);
    SetUInt64(row, 3, t->start_sequence);
    // The end sequence and the committed flag are null while the transaction is still open;
    // afterwards the flag is 1 for a commit and 0 for a rollback.
    if (t->flags & (TXN_COMMITTED | TXN_ROLLED_BACK)) {
        SetUInt64(row, 4, t->end_sequence);
        SetInt32(row, 5, (t->flags & TXN_COMMITTED) ? 1 : 0);
    } else {
        SetNull(row, 4);
        SetNull(row, 5);
    }
    SetInt32(row, 6, int32_t(t->version_count));
    // Steps ahead before the lock is released. The entry now pointed to may finish before the next
    // fetch, which is why finished ones are skipped at the start of a fetch and not here.
    cursor_->current = l->transactions.after(t);
    tsk_rwlock_release(&vm_->lock);
    return DF_PROC_OK;
}

// Unlinks the cursor as soon as the listing is closed instead of waiting for the destructor or the
// next open.
void df_Snapshots::Close() {
    FreeCursor();
    df_ProcCall::Close();
}

int df_Snapshots::Fetch(dfv_Row *row) {
    if (!cursor_) return DF_PROC_END;
    tsk_rwlock_exclusive(&vm_->lock);
    a_snapshot_list *l = vm_->snapshots;
    SnapshotBase *e = cursor_->current;
    while (e && !e->AsSnapshot()) e = l->entries.after(e);
    if (!e) {
        cursor_->current = nullptr;
        tsk_rwlock_release(&vm_->lock);
        return DF_PROC_END;
    }
    Snapshot *s = e->AsSnapshot();
    SnapshotHolder *h = s->connection;
    SetInt32(row, 0, h ? int32_t(h->connection_number) : 0);
    SetUInt64(row, 1, s->sequence);
    // 0 only when the holder's own snapshot is this very one. A snapshot without a holder gets
    // connection number 0 and kind 1.
    SetInt32(row, 2, h && h->snapshot == s ? 0 : 1);
    cursor_->current = l->entries.after(e);
    tsk_rwlock_release(&vm_->lock);
    return DF_PROC_OK;
}

// ---- registration ----

namespace {

// These factories use the default constructors, so fixed_ stays false and each open resolves the
// current database and caller.
df_ProcCall *make_report_blocking() { return new df_ReportBlocking(); }
df_ProcCall *make_report_deadlocks() { return new df_ReportDeadlocks(); }
df_ProcCall *make_snapshots() { return new df_Snapshots(); }
df_ProcCall *make_transactions() { return new df_Transactions(); }

}  // namespace

void txn_register_procedures() {
    txn_register_lock_listing();
    df_proc_register_internal(2, make_report_blocking);
    df_proc_register_internal(3, make_report_deadlocks);
    df_proc_register_internal(6, make_snapshots);
    df_proc_register_internal(7, make_transactions);
}
