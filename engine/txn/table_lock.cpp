// Table locks over the table-lock hash. Lock order: a bucket lock, then the
// lock-graph lock (taken inside wrk_set_blocker), then a worker's flag lock.
// A waiter records its blocker before it lets go of the bucket lock, and a
// releaser changes the holder list under that lock before it wakes the
// owner's waiters, so a release never slips between conflict and sleep.
#include "engine/txn/table_lock.h"

#include <new>

#include "engine/txn/row_lock.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"

namespace {

// Table 1000 with row part 256 gives 744, and 744 % 229 is bucket 57. Different keys can share a
// bucket, so searches compare both parts of the key.
TableLockHash::Bucket &bucket_of(TableLockHash *h, WrkLockKey k) {
    return h->buckets[(k.table ^ k.row) % TABLE_LOCK_BUCKETS];
}

// A hit moves to the front of the connection's list, which tablelock_release_key relies on when it
// unlinks the record. Even a mere query therefore reorders the list and must not run during a walk
// over the same list.
TableLockRecord *find_own(ConnLockState *s, WrkLockKey k) {
    for (TableLockRecord **p = &s->records; *p; p = &(*p)->next_own) {
        TableLockRecord *r = *p;
        if (r->node->a == k.table && r->node->b == k.row) {
            *p = r->next_own;  // move to the front
            r->next_own = s->records;
            s->records = r;
            return r;
        }
    }
    return nullptr;
}

// Call only after find_own returned null, or the connection would hold two records for one key.
// The record starts with mode 0 and no uses; the caller sets the mode later under the bucket lock.
TableLockRecord *attach(ConnLockState *s, WrkLockKey k) {
    TableLockRecord *r = s->free_records;
    if (r)
        s->free_records = r->next_own;
    else
        r = new TableLockRecord();
    *r = TableLockRecord{nullptr, nullptr, nullptr, s, 0, 0};
    TableLockHash::Bucket &b = bucket_of(s->hash, k);
    tsk_lock(&b.lock);
    TableLockNode *n = nullptr;
    for (TableLockNode **p = &b.nodes; *p; p = &(*p)->next) {
        if ((*p)->a == k.table && (*p)->b == k.row) {
            n = *p;
            *p = n->next;
            break;
        }
    }
    if (!n) {
        // The free list serves all buckets and so needs its own lock, taken inside the bucket lock
        // here and in detach_locked.
        tsk_lock(&s->hash->free_lock);
        n = s->hash->free_nodes;
        if (n) s->hash->free_nodes = n->next;
        tsk_unlock(&s->hash->free_lock);
        if (!n) n = new TableLockNode();
        *n = TableLockNode{k.table, k.row, nullptr, nullptr};
    }
    // A node that was found has been unlinked above, so both a found and a new node go to the
    // front of the bucket.
    n->next = b.nodes;
    b.nodes = n;
    r->node = n;
    r->next_holder = n->holders;
    n->holders = r;
    tsk_unlock(&b.lock);
    r->next_own = s->records;
    s->records = r;
    return r;
}

// Unlinks r from its node (caller holds the bucket lock); a node left
// without holders goes to the free list.
void detach_locked(TableLockHash *h, TableLockHash::Bucket &b, TableLockRecord *r) {
    TableLockNode *n = r->node;
    for (TableLockRecord **p = &n->holders; *p; p = &(*p)->next_holder) {
        if (*p == r) {
            *p = r->next_holder;
            break;
        }
    }
    if (!n->holders) {
        for (TableLockNode **p = &b.nodes; *p; p = &(*p)->next) {
            if (*p == n) {
                *p = n->next;
                break;
            }
        }
        tsk_lock(&h->free_lock);
        // The same link chains the bucket and the free list, so the node has to be out of the
        // bucket before this.
        n->next = h->free_nodes;
        h->free_nodes = n;
        tsk_unlock(&h->free_lock);
    }
}

// The first record of another owner on r's node that conflicts with mode.
TableLockRecord *conflicting(TableLockRecord *r, uint32_t mode) {
    for (TableLockRecord *h = r->node->holders; h; h = h->next_holder) {
        // Comparing owners instead of records passes over r itself and also over other connections
        // of the same owner, such as a parallel worker and its parent.
        if (h->state->owner == r->state->owner) continue;
        if (lock_modes_conflict(h->mode, mode)) return h;
    }
    return nullptr;
}

WorkerContext *current_worker(ConnLockState *s) {
    WorkerContext *w = wrk_current();
    if (w && !w->wait.owner) w->wait.owner = s->owner;
    return w;
}

// Drops a table-wide phantom from the mode of a record on a table key.
uint32_t without_table_phantom(const TableLockRecord *r) {
    // Applies only to the table key with LOCK_INDEX_NONE in the index field. If LOCK_INSERT is
    // held too, just the phantom bit goes and LOCK_INDEX_NONE stays; otherwise both are cleared.
    uint32_t m = r->mode;
    if (r->node->b == TABLE_KEY_TABLE && (m & LOCK_PHANTOM) && (m & LOCK_INDEX_FIELD) == LOCK_INDEX_NONE)
        m &= (m & LOCK_INSERT) ? ~static_cast<uint32_t>(LOCK_PHANTOM)
                               : ~static_cast<uint32_t>(LOCK_PHANTOM | LOCK_INDEX_NONE);
    return m;
}

}  // namespace

TableLockHash *tablelock_hash_create() { return new TableLockHash(); }

// Frees nodes but no records, and takes no locks: every connection must have released its records
// and stopped using the hash.
void tablelock_hash_destroy(TableLockHash *h) {
    if (!h) return;
    for (auto &b : h->buckets) {
        while (TableLockNode *n = b.nodes) {
            b.nodes = n->next;
            delete n;
        }
    }
    while (TableLockNode *n = h->free_nodes) {
        h->free_nodes = n->next;
        delete n;
    }
    delete h;
}

// Overwrites the whole state, so records it still listed would be lost.
void lockstate_init(ConnLockState *s, WrkLockOwner *owner, TableLockHash *hash) {
    *s = ConnLockState();
    s->owner = owner;
    s->hash = hash;
}

void lockstate_destroy(ConnLockState *s) {
    locks_release_all(s);
    while (TableLockRecord *r = s->free_records) {
        s->free_records = r->next_own;
        delete r;
    }
}

bool lock_table_is_lockable(uint32_t id) { return id >= 68 && id < 0xfff00000u; }

// An id that is never locked gets no record and no use count; unlock_table makes the same test and
// skips it too.
int lock_table(ConnLockState *s, uint32_t id, uint32_t mode, uint32_t uses) {
    if (!lock_table_is_lockable(id)) return WRK_ST_GRANTED;
    return tablelock_acquire(s, WrkLockKey{id, TABLE_KEY_TABLE}, mode, uses);
}

// Uses are added only on a grant, so asking again after a failed round does not count them twice.
int lock_table_waiting(ConnLockState *s, uint32_t id, uint32_t mode, uint32_t uses) {
    for (;;) {
        const int st = lock_table(s, id, mode, uses);
        if (!wrk_give_way_to_exclusive(st)) return st;
    }
}

int lock_table_try(ConnLockState *s, uint32_t id, uint32_t mode, int record_blocker) {
    if (!lock_table_is_lockable(id)) return 1;
    return tablelock_try(s, WrkLockKey{id, TABLE_KEY_TABLE}, mode, record_blocker);
}

void unlock_table(ConnLockState *s, uint32_t id) {
    if (lock_table_is_lockable(id)) tablelock_unuse(s, WrkLockKey{id, TABLE_KEY_TABLE});
}

// Results are ignored because the two share an owner and cannot conflict. The parent must hold the
// locks before the worker lets go, or another owner could take a key in between. Only modes pass
// over; the worker's uses are not added to the parent's.
void tablelock_hand_over(ConnLockState *parent, ConnLockState *worker) {
    tsk_lock(&parent->lock);
    for (TableLockRecord *r = worker->records; r; r = r->next_own) {
        WrkLockKey k{r->node->a, r->node->b};
        tablelock_try(parent, k, r->mode, 0);
    }
    tsk_unlock(&parent->lock);
}

int tablelock_acquire(ConnLockState *s, WrkLockKey k, uint32_t mode, uint32_t uses) {
    TableLockRecord *r = find_own(s, k);
    if (!r) r = attach(s, k);
    uint32_t m = lock_modes_combine(r->mode, mode);
    // The held mode already includes the request, so other holders need no check and the bucket
    // lock is not taken.
    if (m == r->mode) {
        r->uses += uses;
        return WRK_ST_GRANTED;
    }
    TableLockHash::Bucket &b = bucket_of(s->hash, k);
    // Each wakeup tests the holders afresh, since another owner may have taken the key meanwhile.
    // During the wait the record keeps its old mode, which still counts against others.
    for (;;) {
        tsk_lock(&b.lock);
        TableLockRecord *h = conflicting(r, m);
        if (!h) {
            r->uses += uses;
            r->mode = m;
            tsk_unlock(&b.lock);
            return WRK_ST_GRANTED;
        }
        WorkerContext *w = current_worker(s);
        if (!w) {  // no worker to wait with: the conflict stands
            tsk_unlock(&b.lock);
            return WRK_ST_NOT_GRANTED;
        }
        wrk_set_blocker(w, h->state->owner, k);
        tsk_unlock(&b.lock);
        int st = wrk_lock_wait(w);
        // The record stays with its former mode and uses. One made for this request has mode 0 and
        // is freed by tablelock_end_transaction.
        if (st != WRK_ST_GRANTED) return st;
    }
}

// A conflict leaves the record in place with its old mode, as in tablelock_acquire. The blocker is
// read under the bucket lock, while its record cannot be detached.
int tablelock_try(ConnLockState *s, WrkLockKey k, uint32_t mode, int record_blocker) {
    TableLockRecord *r = find_own(s, k);
    if (!r) r = attach(s, k);
    uint32_t m = lock_modes_combine(r->mode, mode);
    if (m == r->mode) return 1;
    TableLockHash::Bucket &b = bucket_of(s->hash, k);
    tsk_lock(&b.lock);
    TableLockRecord *h = conflicting(r, m);
    if (!h)
        r->mode = m;
    else if (record_blocker)
        if (WorkerContext *w = current_worker(s)) wrk_set_blocker(w, h->state->owner, k);
    tsk_unlock(&b.lock);
    return h ? 0 : 1;
}

bool tablelock_covered(ConnLockState *s, WrkLockKey k, uint32_t mode) {
    TableLockRecord *r = find_own(s, k);
    return r && lock_mode_covers(r->mode, mode);
}

// The answer 0 also covers a record left with mode 0 by a request that was not granted.
uint32_t tablelock_held(ConnLockState *s, WrkLockKey k) {
    TableLockRecord *r = find_own(s, k);
    return r ? r->mode : 0;
}

// Only the count changes; the mode stays held until the key is released or the transaction ends.
void tablelock_unuse(ConnLockState *s, WrkLockKey k) {
    TableLockRecord *r = find_own(s, k);
    if (r && r->uses) --r->uses;
}

void tablelock_release_key(ConnLockState *s, WrkLockKey k) {
    TableLockRecord *r = find_own(s, k);
    if (!r) return;
    TableLockHash::Bucket &b = bucket_of(s->hash, k);
    tsk_lock(&b.lock);
    if (r->uses == 0) {
        detach_locked(s->hash, b, r);
        tsk_unlock(&b.lock);
        s->records = r->next_own;  // find_own left it at the front
        r->next_own = s->free_records;
        s->free_records = r;
    } else {
        uint32_t m = without_table_phantom(r);
        bool same = m == r->mode;
        r->mode = m;
        tsk_unlock(&b.lock);
        // With the mode unchanged no waiter could get further, so none is woken.
        if (same) return;
    }
    conn_wake_key_waiters(s->owner, k);
}

// Wakes nobody; locks_end_transaction and locks_release_all do that afterwards. When a record is
// freed, p stays put because *p already leads to the next one.
void tablelock_end_transaction(ConnLockState *s) {
    for (TableLockRecord **p = &s->records; *p;) {
        TableLockRecord *r = *p;
        TableLockHash::Bucket &b = bucket_of(s->hash, WrkLockKey{r->node->a, r->node->b});
        tsk_lock(&b.lock);
        if (r->uses == 0 && !(r->mode & LOCK_CONNECTION)) {
            detach_locked(s->hash, b, r);
            tsk_unlock(&b.lock);
            *p = r->next_own;
            r->next_own = s->free_records;
            s->free_records = r;
            continue;
        }
        r->mode = without_table_phantom(r);
        tsk_unlock(&b.lock);
        p = &r->next_own;
    }
}

void locks_end_transaction(ConnLockState *s) {
    tablelock_end_transaction(s);
    lockindex_release_connection(s);
    // Last, because a waiter woken earlier could still meet the old locks or entries and go back
    // to waiting.
    conn_wake_all_waiters(s->owner);
}

void locks_release_all(ConnLockState *s) {
    for (TableLockRecord *r = s->records; r; r = r->next_own) {
        TableLockHash::Bucket &b = bucket_of(s->hash, WrkLockKey{r->node->a, r->node->b});
        tsk_lock(&b.lock);
        // Clearing the connection bit and the uses makes every record pass the test in
        // tablelock_end_transaction, which then frees them all. The bucket lock is needed because
        // other owners read the mode in conflicting.
        r->mode &= ~LOCK_CONNECTION;
        r->uses = 0;
        tsk_unlock(&b.lock);
    }
    tablelock_end_transaction(s);
    lockindex_release_connection(s);
    // Leaving after the entries are gone: a waiter that finds no owner for
    // an entry's number can look again and find the entry gone too.
    if (s->mgr) lockstate_detach_rows(s);
    if (s->owner) conn_wake_all_waiters(s->owner);
}
