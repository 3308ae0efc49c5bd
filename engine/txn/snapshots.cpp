// Snapshots of a database: the snapshot list (live snapshots and, between
// them, placeholders that keep ended transactions counted as running for
// the older snapshots) and the snapshot-isolation state with its two
// transition states. A placeholder leaves the list exactly when no snapshot
// older than it remains, and only then is its transaction finished.
#include "engine/txn/version_manager.h"

// The three counts rise here and fall in the destructor, which ties them to the object's life
// rather than to its place in the list.
Snapshot::Snapshot(SnapshotHolder *holder, VersionDatabase *db) : connection(holder), db_(db) {
    ++holder->snapshot_count;
    __atomic_fetch_add(&holder->snapshot_counter, 1, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&db->snapshot_count, 1, __ATOMIC_SEQ_CST);
}

Snapshot::~Snapshot() {
    --connection->snapshot_count;
    __atomic_fetch_sub(&connection->snapshot_counter, 1, __ATOMIC_SEQ_CST);
    __atomic_fetch_sub(&db_->snapshot_count, 1, __ATOMIC_SEQ_CST);
}

// Expects vm->lock held exclusively: drawing the sequence and appending in one hold keeps the list
// in ascending order, which lets vm_oldest_snapshot_sequence read just the head.
Snapshot *snl_create_snapshot(a_version_manager *vm, SnapshotHolder *holder, int *error) {
    if (vm->state->state != SNS_ON) {
        if (error) *error = VM_ERR_SNAPSHOTS_NOT_ON;
        return nullptr;
    }
    uint64_t seq = vm_next_sequence(vm->snapshots->database);
    Snapshot *s = new Snapshot(holder, vm->snapshots->database);
    s->sequence = seq;
    vm->snapshots->entries.append(s);
    return s;
}

// True means the list is empty and nothing keeps t waiting; false means a placeholder now holds t
// until vm_release_snapshot finishes it. With snapshot 5, placeholder 8 and snapshot 9 listed,
// releasing 5 brings 8 to the head and finishes its transaction, while 9 stays as the oldest
// entry.
bool snl_add_placeholder(a_snapshot_list *l, Transaction *t) {
    if (l->entries.empty()) return true;
    TransactionPlaceholder *p = new TransactionPlaceholder();
    p->sequence = vm_next_sequence(l->database);
    p->transaction = t;
    l->entries.append(p);
    return false;
}

// Iterators standing on the entry move on first, because its successor cannot be found through it
// once it is unlinked. The entry is not freed here; the callers delete it.
void snl_remove(a_snapshot_list *l, SnapshotBase *entry) {
    for (SnapshotIterator *it = l->iterators.first(); it; it = l->iterators.after(it))
        if (it->current == entry) it->current = l->entries.after(entry);
    entry->unlink();
}

Transaction *snl_pop_placeholder(a_snapshot_list *l) {
    SnapshotBase *head = l->entries.first();
    TransactionPlaceholder *p = head ? head->AsPlaceholder() : nullptr;
    if (!p) return nullptr;
    Transaction *t = p->transaction;
    snl_remove(l, p);
    delete p;
    return t;
}

bool snl_unref_snapshot(a_snapshot_list *l, Snapshot *snapshot) {
    if (--snapshot->reference_count != 0) return false;
    snl_remove(l, snapshot);
    delete snapshot;
    return true;
}

// The first call creates the holder's snapshot; later calls return the same one and leave
// reference_count alone. After an error holder->snapshot is still null, and that null is the
// result.
Snapshot *vm_get_snapshot(a_version_manager *vm, SnapshotHolder *holder, int *error) {
    if (error) *error = 0;
    tsk_rwlock_exclusive(&vm->lock);
    if (!holder->snapshot) {
        if (holder->began_without_snapshot) {
            if (error) *error = VM_ERR_SNAPSHOT_AFTER_BEGIN;
        } else {
            holder->snapshot = snl_create_snapshot(vm, holder, error);
        }
    }
    Snapshot *s = holder->snapshot;
    tsk_rwlock_release(&vm->lock);
    return s;
}

void vm_release_snapshot(a_version_manager *vm, Snapshot *snapshot) {
    tsk_rwlock_exclusive(&vm->lock);
    // Read before the unref, which may delete the snapshot.
    SnapshotHolder *holder = snapshot->connection;
    if (snl_unref_snapshot(vm->snapshots, snapshot) && holder->snapshot == snapshot) holder->snapshot = nullptr;
    while (Transaction *t = snl_pop_placeholder(vm->snapshots)) txl_finish(vm->transactions, t);
    // Follows the loop so that the horizon comes from the entry now at the head, not from a
    // placeholder about to go.
    txl_consider_purge(vm->transactions, vm_oldest_snapshot_sequence(vm));
    if (vm->snapshots->entries.empty()) sns_list_emptied(vm->state);
    tsk_rwlock_release(&vm->lock);
}

uint64_t vm_oldest_snapshot_sequence(a_version_manager *vm) {
    SnapshotBase *head = vm->snapshots->entries.first();
    return head ? head->sequence : VM_NO_SEQUENCE;
}

void sns_turn_on(a_snapshot_state *s, uint32_t active) {
    if (s->state != SNS_OFF && s->state != SNS_TO_OFF) return;
    if (active == 0) {
        s->wait_count = 0;
        s->state = SNS_ON;
        return;
    }
    s->wait_count = active;
    s->switch_sequence = vm_next_sequence(s->database);
    s->state = SNS_TO_ON;
}

// With wait_count 2 and switch_sequence 40, the ends of transactions started at 12 and 31 bring
// the count to 0 and the state to SNS_ON; one started at 45 was not counted and is ignored.
void sns_transaction_ended(a_snapshot_state *s, uint64_t start_sequence) {
    if (s->state != SNS_TO_ON || start_sequence >= s->switch_sequence) return;
    if (s->wait_count > 0 && --s->wait_count == 0) s->state = SNS_ON;
}

// Also cancels a switch to on that is still waiting, hence the reset of wait_count. In SNS_TO_OFF
// no new snapshot is created, and the state becomes SNS_OFF when vm_release_snapshot finds the
// list empty.
void sns_turn_off(a_snapshot_state *s, bool snapshots_exist) {
    if (s->state != SNS_ON && s->state != SNS_TO_ON) return;
    s->wait_count = 0;
    s->state = snapshots_exist ? SNS_TO_OFF : SNS_OFF;
}

void sns_list_emptied(a_snapshot_state *s) {
    if (s->state == SNS_TO_OFF) s->state = SNS_OFF;
}

void vm_snapshots_on(a_version_manager *vm) {
    tsk_rwlock_exclusive(&vm->lock);
    sns_turn_on(vm->state, static_cast<uint32_t>(vm->transactions->active_count));
    tsk_rwlock_release(&vm->lock);
}

void vm_snapshots_off(a_version_manager *vm) {
    tsk_rwlock_exclusive(&vm->lock);
    sns_turn_off(vm->state, !vm->snapshots->entries.empty());
    tsk_rwlock_release(&vm->lock);
}

// Read without vm->lock, so the answer may be outdated on return; snl_create_snapshot tests the
// state again under the lock.
uint32_t vm_snapshot_state(a_version_manager *vm) { return __atomic_load_n(&vm->state->state, __ATOMIC_SEQ_CST); }

const char *vm_snapshot_state_name(uint32_t state) {
    switch (state) {
    case SNS_ON:
        return "on";
    case SNS_OFF:
        return "off";
    case SNS_TO_OFF:
        return "in_transition_to_off";
    case SNS_TO_ON:
        return "in_transition_to_on";
    }
    return "unknown";
}
