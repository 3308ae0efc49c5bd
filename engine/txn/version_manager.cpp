// Transactions of a database: begin, commit or rollback, finish and removal,
// the oldest start sequence, and the decision to purge row versions, either
// in the caller's locked section or through the database's single queued
// PurgeRequest. A queued purge that cannot attach to its database gives its
// pending count back and clears the queued flag, so a later end retries.
#include "engine/txn/version_manager.h"

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/txn/worker_context.h"
#include "engine/values/datetime.h"

// Tracks each transaction through active, ended and finished states in one list, and keeps counts
// that decide when old row versions are purged. A begin takes a sequence number and may lower the
// oldest start; an end marks the transaction, finishes it if no placeholder is needed, then weighs
// a purge. Finished transactions that own versions stay listed until a purge has run and a
// recompute deletes them. The lists and plain counters rely on the version manager's exclusive
// lock, while flags, live_versions and the oldest start are atomic because the queued purge or
// unlocked callers touch them.
uint64_t vm_next_sequence(VersionDatabase *db) {
    if (db->next_sequence) return db->next_sequence(db);
    // Starting from 0 this hands out 1, 3, 5 and so on.
    return __atomic_fetch_add(&db->next_version_sequence, 2, __ATOMIC_SEQ_CST) + 1;
}

void Transaction::Start(int32_t who, const a_timestamp &at, uint64_t seq, bool keeps_versions) {
    owner = who;
    start_time = at;
    start_sequence = seq;
    if (keeps_versions) flags |= TXN_KEEPS_VERSIONS;
}

namespace {

// Atomic 64-bit load built on compare-exchange: swapping 0 for 0 never changes the value, and a
// failed exchange leaves the current value in expected.
uint64_t read64(uint64_t *p) {
    uint64_t expected = 0;
    __atomic_compare_exchange_n(p, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

void store64(uint64_t *p, uint64_t v) {
    uint64_t cur = read64(p);
    // A failed exchange refreshes cur, so the loop retries against the latest value until v is in.
    while (!__atomic_compare_exchange_n(p, &cur, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

void release_db(VersionDatabase *db) { __atomic_fetch_sub(&db->references, 1, __ATOMIC_SEQ_CST); }

}  // namespace

// ---- transaction list ----

void txl_init(a_transaction_list *l, VersionDatabase *db) {
    l->database = db;
    l->purge_request = new PurgeRequest();
    l->purge_request->list = l;
    l->active_count = l->ended_count = l->finished_count = 0;
    l->live_versions = 0;
    l->pending_versions = 0;
    store64(&l->oldest_start_sequence, VM_NO_SEQUENCE);
    l->flags = 0;
}

uint64_t txl_read_oldest(a_transaction_list *l) { return read64(&l->oldest_start_sequence); }

Transaction *txl_begin(a_transaction_list *l, int32_t owner, bool keeps_versions) {
    Transaction *t = new Transaction();
    a_timestamp now;
    dt_now_timestamp(&now);
    uint64_t seq = vm_next_sequence(l->database);
    t->Start(owner, now, seq, keeps_versions);
    ++l->active_count;
    uint64_t cur = txl_read_oldest(l);
    // Only ever lowers the value: an empty list's VM_NO_SEQUENCE becomes seq, while an oldest of 5
    // stays when seq is 9.
    while (cur > seq && !__atomic_compare_exchange_n(&l->oldest_start_sequence, &cur, seq, false, __ATOMIC_SEQ_CST,
                                                     __ATOMIC_SEQ_CST)) {
    }
    l->transactions.append(t);
    return t;
}

// Needs an active transaction. It stays in the list and still counts towards the oldest start
// until it is removed.
static void mark_ended(a_transaction_list *l, Transaction *t, uint8_t flag) {
    t->end_sequence = vm_next_sequence(l->database);
    t->flags |= flag;
    --l->active_count;
    ++l->ended_count;
}

void txl_mark_committed(a_transaction_list *l, Transaction *t) { mark_ended(l, t, TXN_COMMITTED); }
void txl_mark_rolled_back(a_transaction_list *l, Transaction *t) { mark_ended(l, t, TXN_ROLLED_BACK); }

// Call only after a mark as committed or rolled back, since it moves one from ended_count to
// finished_count. Without versions t is freed here, so the caller must not touch it again.
void txl_finish(a_transaction_list *l, Transaction *t) {
    t->flags |= TXN_FINISHED;
    --l->ended_count;
    ++l->finished_count;
    if (t->version_count == 0) {
        txl_remove(l, t);
        return;
    }
    // The versions change from live to awaiting purge: 40 of them lower live_versions by 40 and
    // raise pending_versions by 40.
    __atomic_fetch_sub(&l->live_versions, static_cast<int32_t>(t->version_count), __ATOMIC_SEQ_CST);
    l->pending_versions += t->version_count;
}

// For finished transactions only, because finished_count drops. Cursors standing on t move to its
// successor before t is unlinked, or they would point to freed memory.
void txl_remove(a_transaction_list *l, Transaction *t) {
    for (TransactionIterator *it = l->iterators.first(); it; it = l->iterators.after(it))
        if (it->current == t) it->current = l->transactions.after(t);
    t->unlink();
    delete t;
    --l->finished_count;
}

// Deletes the marked transactions and takes the minimum start of the rest; with none left the
// result is VM_NO_SEQUENCE.
void txl_recompute_oldest(a_transaction_list *l) {
    uint64_t m = VM_NO_SEQUENCE;
    Transaction *t = l->transactions.first();
    while (t) {
        // Fetched first because txl_remove frees t.
        Transaction *next = l->transactions.after(t);
        if (t->flags & TXN_MARKED)
            txl_remove(l, t);
        else if (t->start_sequence < m)
            m = t->start_sequence;
        t = next;
    }
    store64(&l->oldest_start_sequence, m);
    __atomic_fetch_and(&l->flags, static_cast<uint8_t>(~TXL_OLDEST_STALE), __ATOMIC_SEQ_CST);
}

// Transactions that finish after this pass stay unmarked and wait for a later purge.
void txl_mark_for_purge(a_transaction_list *l) {
    for (Transaction *t = l->transactions.first(); t; t = l->transactions.after(t))
        if (t->flags & TXN_FINISHED) t->flags |= TXN_MARKED;
}

// The flags change even when there is nothing to purge. Setting TXL_OLDEST_STALE leaves deletion
// of the marked transactions to the next recompute, as a queued run does not hold the manager's
// lock here.
void txl_run_purge(a_transaction_list *l, uint64_t horizon, uint32_t pending) {
    if (pending != 0 && l->database->purge_versions) l->database->purge_versions(l->database, horizon);
    __atomic_fetch_and(&l->flags, static_cast<uint8_t>(~TXL_PURGE_QUEUED), __ATOMIC_SEQ_CST);
    __atomic_fetch_or(&l->flags, static_cast<uint8_t>(TXL_OLDEST_STALE), __ATOMIC_SEQ_CST);
}

void txl_consider_purge(a_transaction_list *l, uint64_t oldest_snapshot_sequence) {
    VersionDatabase *db = l->database;
    uint64_t oldest = txl_read_oldest(l);
    uint64_t h = oldest_snapshot_sequence < oldest ? oldest_snapshot_sequence : oldest;
    if (db->disable_version_purges) return;
    WorkerContext *w = wrk_current();
    const bool starting = w && (w->flags & WRK_FLAG_STARTING_DATABASE);
    // In these cases the purge runs at once, under the lock the caller already holds.
    if (db->lifecycle_state == 2 || db->lifecycle_state == 3 || starting || db->synchronous_version_purges) {
        if (l->flags & TXL_OLDEST_STALE) txl_recompute_oldest(l);
        if (l->finished_count == 0) return;
        txl_mark_for_purge(l);
        // The purge counts as internal work of the current connection.
        Connection *c = conn_current();
        if (c) ++c->internal_work_depth;
        txl_run_purge(l, h, l->pending_versions);
        if (c) --c->internal_work_depth;
        l->pending_versions = 0;
        // Removes the transactions just marked and clears the stale flag that txl_run_purge set.
        txl_recompute_oldest(l);
        return;
    }
    // Tested before the recompute, which would delete marked transactions while the queued purge
    // may still be working on their versions.
    if (l->flags & TXL_PURGE_QUEUED) return;
    if (l->flags & TXL_OLDEST_STALE) txl_recompute_oldest(l);
    uint32_t d = l->pending_versions;
    uint32_t v = static_cast<uint32_t>(__atomic_load_n(&l->live_versions, __ATOMIC_SEQ_CST));
    // Waits while the backlog is small. With d at 40, v at 100 waits (50 >= 40) but v at 60 queues
    // (30 < 40); fewer than 10 pending wait too. A v of 0, over 100 finished transactions or over
    // 10000 pending versions queue regardless.
    if (l->finished_count <= 100 && d <= 10000 && v != 0 && (d < 10 || v / 2 >= d)) return;
    __atomic_fetch_or(&l->flags, static_cast<uint8_t>(TXL_PURGE_QUEUED), __ATOMIC_SEQ_CST);
    l->purge_request->Set(h, d);
    txl_mark_for_purge(l);
    // The count now travels in the request; give_back returns it if the purge cannot run.
    l->pending_versions = 0;
    tsk_queue_deferred_call(l->purge_request);
}

// Callable without the manager's lock, hence the atomic total; version_count is a plain increment,
// so calls for one transaction must not overlap.
void txl_count_version(a_transaction_list *l, Transaction *t) {
    ++t->version_count;
    __atomic_fetch_add(&l->live_versions, 1, __ATOMIC_SEQ_CST);
}

// ---- the queued purge ----

void PurgeRequest::Set(uint64_t h, uint32_t d) {
    horizon = h;
    pending = d;
    __atomic_fetch_add(&list->database->references, 1, __ATOMIC_SEQ_CST);
}

// A purge that cannot run gives its pending count back and clears the
// queued flag, so the next end of a transaction queues it again: leaving the
// flag set would stop every later purge of this database.
static void give_back(a_transaction_list *list, uint32_t pending) {
    a_version_manager *vm = list->manager;
    tsk_rwlock_exclusive(&vm->lock);
    // Added, not assigned, because more versions may have become pending meanwhile: 15 plus a
    // returned 40 gives 55.
    list->pending_versions += pending;
    __atomic_fetch_and(&list->flags, static_cast<uint8_t>(~TXL_PURGE_QUEUED), __ATOMIC_SEQ_CST);
    tsk_rwlock_release(&vm->lock);
}

void PurgeRequest::Execute() {
    VersionDatabase *db = list->database;
    // The second reference, besides the one from Set; Done drops both, whether or not the attach
    // succeeds.
    __atomic_fetch_add(&db->references, 1, __ATOMIC_SEQ_CST);
    attached_ = !db->attach || db->attach(db);
    if (!attached_) {
        give_back(list, pending);  // the database is stopped or stopping
        return;
    }
    // The purge works for an internal connection of its own (flag 0x40).
    void *connection = db->open_internal ? db->open_internal(db) : nullptr;
    if (db->open_internal && !connection)
        give_back(list, pending);
    else
        txl_run_purge(list, horizon, pending);
    if (connection && db->close_internal) db->close_internal(db, connection);
}

void PurgeRequest::Done() {
    // The last touch of the request: once the references are gone the list
    // (and this request with it) may be freed. They go before the detach,
    // which may drop the database's last reference, whose teardown waits for
    // them; the attach keeps the database itself until then.
    VersionDatabase *db = list->database;
    // Copied while the request still exists, for use after the releases.
    bool attached = attached_;
    void (*detach)(VersionDatabase *) = db->detach;
    release_db(db);
    release_db(db);
    if (attached && detach) detach(db);
}

// ---- version manager: transactions ----

a_version_manager *vm_create(VersionDatabase *db) {
    a_version_manager *vm = new a_version_manager();
    tsk_rwlock_init(&vm->lock);
    vm->transactions = new a_transaction_list();
    txl_init(vm->transactions, db);
    // give_back reaches the lock through this pointer.
    vm->transactions->manager = vm;
    vm->snapshots = new a_snapshot_list();
    vm->snapshots->database = db;
    vm->state = new a_snapshot_state();
    vm->state->database = db;
    vm->flags = VM_NOT_RUNNING;
    return vm;
}

// Takes no lock, so nothing else may be using the manager, and the purge request must be neither
// queued nor running.
void vm_destroy(a_version_manager *vm) {
    a_transaction_list *l = vm->transactions;
    while (Transaction *t = l->transactions.first()) {
        t->unlink();
        delete t;
    }
    while (TransactionIterator *it = l->iterators.first()) it->unlink();
    delete l->purge_request;
    delete l;
    // Snapshots belong to their connections: unhook them only. Placeholders
    // are the list's own.
    while (SnapshotBase *e = vm->snapshots->entries.first()) {
        e->unlink();
        if (e->AsPlaceholder()) delete e;
    }
    while (SnapshotIterator *it = vm->snapshots->iterators.first()) it->unlink();
    delete vm->snapshots;
    delete vm->state;
    delete vm;
}

void vm_set_running(a_version_manager *vm) {
    tsk_rwlock_exclusive(&vm->lock);
    vm->flags &= static_cast<uint8_t>(~VM_NOT_RUNNING);
    tsk_rwlock_release(&vm->lock);
}

void vm_set_not_running(a_version_manager *vm) {
    tsk_rwlock_exclusive(&vm->lock);
    vm->flags |= VM_NOT_RUNNING;
    tsk_rwlock_release(&vm->lock);
}

Transaction *vm_begin_transaction(a_version_manager *vm, int32_t owner) {
    tsk_rwlock_exclusive(&vm->lock);
    // Decided once, at begin: later state changes do not alter a running transaction. Both
    // transition states still keep versions.
    bool keeps = vm->state->state != SNS_OFF && !(vm->flags & VM_NOT_RUNNING);
    Transaction *t = txl_begin(vm->transactions, owner, keeps);
    tsk_rwlock_release(&vm->lock);
    return t;
}

// When snl_add_placeholder returns false the transaction stays ended but unfinished, and no purge
// is considered.
static void end_locked(a_version_manager *vm, Transaction *t) {
    // Saved first because txl_finish may free t before sns_transaction_ended needs it.
    uint64_t start = t->start_sequence;
    if (snl_add_placeholder(vm->snapshots, t)) {
        txl_finish(vm->transactions, t);  // may free t
        txl_consider_purge(vm->transactions, vm_oldest_snapshot_sequence(vm));
    }
    sns_transaction_ended(vm->state, start);
}

// Expects t to be marked as ended already, since it sets neither end_sequence nor an outcome flag.
void vm_end_transaction(a_version_manager *vm, Transaction *t) {
    tsk_rwlock_exclusive(&vm->lock);
    end_locked(vm, t);
    tsk_rwlock_release(&vm->lock);
}

// Marking and ending share one lock hold, so other lock holders never see the step between. The
// caller must not use t afterwards.
void vm_commit_transaction(a_version_manager *vm, Transaction *t) {
    tsk_rwlock_exclusive(&vm->lock);
    txl_mark_committed(vm->transactions, t);
    end_locked(vm, t);
    tsk_rwlock_release(&vm->lock);
}

void vm_rollback_transaction(a_version_manager *vm, Transaction *t) {
    tsk_rwlock_exclusive(&vm->lock);
    txl_mark_rolled_back(vm->transactions, t);
    end_locked(vm, t);
    tsk_rwlock_release(&vm->lock);
}

void vm_count_version(a_version_manager *vm, Transaction *t) { txl_count_version(vm->transactions, t); }

// May lag behind the true oldest, since the value rises only at a recompute.
uint64_t vm_oldest_active_sequence(a_version_manager *vm) { return txl_read_oldest(vm->transactions); }
