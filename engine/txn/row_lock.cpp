// Row lock objects over the 256 row buckets and the lock index. Lock order:
// a row bucket's lock, the owner registry's lock, the lock-graph lock, a
// worker's flag lock. An object's conflict is decided under its bucket's
// lock; an acquisition that passes the objects marks itself acquiring
// (state 4), lets the bucket go for the lock-index step and takes it back,
// and any other object on the row that meets it meanwhile waits on the
// bucket's queue, so two owners never decide on one row at once.
#include "engine/txn/row_lock.h"

#include <unordered_map>

#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"

// Grants, waits for and ends locks on single rows through objects that sit in per-bucket lists.
// rowlock_acquire and rowlock_change_mode share rowlock_try, which checks the other owners'
// objects first and the lock index second; a blocked attempt can go on to rowlock_wait, which
// sleeps and tries again. The release paths meet in release_locked, which wakes the workers that
// recorded the owner as blocker. A connection must attach before its first acquire, because
// buckets are reached through its manager. The registry declared here maps connection numbers to
// lock states.
class LockOwnerRegistry {
public:
    LightLock lock = 0;
    std::unordered_map<uint16_t, ConnLockState *> by_number;
};

namespace {

// The row plays no part, so all rows of a page share a bucket, and so do pages 0x105 and 0x205
// (both 5). List walks must therefore test on_row.
RowLockBucket *bucket_of(LockManager *m, WrkLockKey k) { return &m->rows[k.table & 0xff]; }

bool on_row(const RowLock *o, WrkLockKey k) {
    return o->slot == k.row && o->page_index == (k.table & 0x0fffffffu) && o->dbspace == (k.table >> 28);
}

// The caller holds the bucket's lock. The null bucket left behind is how the other functions
// recognise an unlinked object.
void unlink(RowLock *obj) {
    RowLockBucket *b = obj->bucket;
    for (RowLock **p = &b->objects; *p; p = &(*p)->next) {
        if (*p == obj) {
            *p = obj->next;
            break;
        }
    }
    obj->next = nullptr;
    obj->bucket = nullptr;
}

// Call before link_head, under the bucket's lock. Table word 0xD0000105 splits into page 0x105 and
// dbspace 13.
void point_at(RowLock *obj, WrkLockKey k) {
    obj->page_index = k.table & 0x0fffffffu;
    obj->dbspace = static_cast<uint16_t>(k.table >> 28);
    obj->slot = static_cast<uint16_t>(k.row);
}

void link_head(RowLock *obj, RowLockBucket *b) {
    obj->bucket = b;
    obj->next = b->objects;
    b->objects = obj;
}

// Ends obj's hold under its bucket's lock; the lock-index entry is kept
// (keep_entry) or brought to keep.
void release_locked(RowLock *obj, bool keep_entry, uint32_t keep) {
    WrkLockKey k = rowlock_key(obj);
    // A test-only hold or one equal to keep leaves the index entry untouched.
    if (!keep_entry && obj->held && !(obj->held & LOCK_OP_TEST_ONLY) && obj->held != keep &&
        rowlock_own_mode(obj->conn, k)) {
        // An entry dropped meanwhile (lockindex_drop_key) has nothing to bring down.
        uint32_t out;
        lockindex_apply(obj->conn, k, keep, keep ? LOCK_OP_REWRITE : LOCK_OP_REMOVE, &out, 2);
    }
    // A woken worker needs this bucket's lock to try again, so it cannot look before the object is
    // unlinked below.
    if (obj->state & ROWLOCK_BLOCKS) {
        obj->state &= static_cast<uint8_t>(~ROWLOCK_BLOCKS);
        conn_wake_key_waiters(obj->conn->owner, k);
    }
    obj->held = 0;
    unlink(obj);
}

void release_keeping_entry(RowLock *obj) {
    if (!obj->bucket) return;
    RowLockBucket *b = obj->bucket;
    tsk_lock(&b->lock);
    release_locked(obj, true, 0);
    tsk_unlock(&b->lock);
}

WorkerContext *current_worker(ConnLockState *s) {
    // Null when the task has no worker; callers then answer not granted, as there is nothing to
    // put to sleep.
    WorkerContext *w = wrk_current();
    if (w && !w->wait.owner) w->wait.owner = s->owner;
    return w;
}

// Entered holding obj's bucket lock, left without it.
int rowlock_try(RowLock *obj, int wait_option, uint32_t *out) {
    RowLockBucket *b = obj->bucket;
    const WrkLockKey k = rowlock_key(obj);
restart:
    for (RowLock *o = b->objects; o; o = o->next) {
        // Owners are compared, not objects: two cursors of one owner never block each other here.
        if (o == obj || o->conn->owner == obj->conn->owner || !on_row(o, k)) continue;
        // Tested before the acquiring state, so an acquisition with a compatible mode is passed
        // without waiting.
        if (!lock_modes_conflict(o->held, obj->requested)) continue;
        if (o->state & ROWLOCK_ACQUIRING) {
            o->state |= ROWLOCK_AWAITED;
            tsk_wait_on_queue(&b->waiters, &b->lock);
            // The list may have changed during the sleep and o may be gone, so the scan starts
            // again from the head.
            goto restart;
        }
        WorkerContext *w = wait_option == 2 ? nullptr : current_worker(obj->conn);
        if (!w) {
            tsk_unlock(&b->lock);
            if (out) *out = LOCK_RESULT_BLOCKED;
            return WRK_ST_NOT_GRANTED;
        }
        // Recorded under the bucket lock: o's release, which wakes its key's
        // waiters under the same lock, cannot slip in before.
        wrk_set_blocker(w, o->conn->owner, k);
        // Without this flag o's release would skip the wake and the recorded worker would sleep
        // on.
        o->state |= ROWLOCK_BLOCKS;
        tsk_unlock(&b->lock);
        if (out) *out = LOCK_RESULT_BLOCKED;
        return WRK_ST_BLOCKED;
    }
    uint32_t old = obj->held;
    // Raised before the lock is let go, so others scanning the row already meet the new mode.
    obj->held = lock_modes_combine(old, obj->requested);
    obj->state |= ROWLOCK_ACQUIRING;
    tsk_unlock(&b->lock);
    int r = lockindex_apply(obj->conn, k, obj->requested, obj->requested, out, wait_option);
    tsk_lock(&b->lock);
    // A blocked answer from the index also restores the old mode; the next attempt raises it
    // again.
    if (r != WRK_ST_GRANTED) obj->held = old;
    obj->state &= static_cast<uint8_t>(~ROWLOCK_ACQUIRING);
    if (obj->state & ROWLOCK_AWAITED) {
        obj->state &= static_cast<uint8_t>(~ROWLOCK_AWAITED);
        // The queue serves the whole bucket, so all sleepers wake and each rescans for its own
        // row.
        tsk_wake_all(&b->waiters);
    }
    tsk_unlock(&b->lock);
    return r;
}

int rowlock_wait(RowLock *obj, uint32_t *out) {
    int r;
    // A wake is no grant: another owner may have taken the row first, in which case rowlock_try
    // records the new blocker and the loop sleeps again.
    do {
        WorkerContext *w = current_worker(obj->conn);
        int st = w ? wrk_lock_wait(w) : WRK_ST_NOT_GRANTED;
        if (st != WRK_ST_GRANTED) return st;
        tsk_lock(&obj->bucket->lock);
        r = rowlock_try(obj, 0, out);
    } while (r == WRK_ST_BLOCKED);
    return r;
}

}  // namespace

LockManager *lockmgr_create() {
    LockManager *m = new LockManager();
    m->tables = tablelock_hash_create();
    m->owners = new LockOwnerRegistry();
    dlk_logs_init(&m->deadlock_logs, &m->report, nullptr);
    return m;
}

void lockmgr_destroy(LockManager *m) {
    if (!m) return;
    dlk_log_free(&m->deadlock_logs);
    tablelock_hash_destroy(m->tables);
    delete m->owners;
    delete m;
}

bool lockstate_attach_rows(ConnLockState *s, LockManager *m) {
    uint32_t n = s->owner ? s->owner->number : 0;
    // The registry key has 16 bits; without the upper limit, number 0x10001 would pass as 1.
    if (n == 0 || n > 0xffff) return false;
    tsk_lock(&m->owners->lock);
    // emplace leaves an existing entry alone, so a taken number changes neither the registry nor
    // s.
    bool fresh = m->owners->by_number.emplace(static_cast<uint16_t>(n), s).second;
    if (fresh) {
        s->mgr = m;
        tsk_lock(wrk_graph_lock());
        wrk_report_db_join(&m->report, s->owner);
        tsk_unlock(wrk_graph_lock());
    }
    tsk_unlock(&m->owners->lock);
    return fresh;
}

void lockstate_detach_rows(ConnLockState *s) {
    LockManager *m = s->mgr;
    if (!m) return;
    tsk_lock(&m->owners->lock);
    // Needs s->owner still alive. Clearing mgr at the end makes a second call do nothing.
    m->owners->by_number.erase(static_cast<uint16_t>(s->owner->number));
    tsk_lock(wrk_graph_lock());
    wrk_report_db_leave(s->owner);
    tsk_unlock(wrk_graph_lock());
    tsk_unlock(&m->owners->lock);
    s->mgr = nullptr;
}

void lockmgr_lock_owners(LockManager *m) { tsk_lock(&m->owners->lock); }
void lockmgr_unlock_owners(LockManager *m) { tsk_unlock(&m->owners->lock); }

ConnLockState *lockmgr_find_owner_locked(LockManager *m, uint16_t number) {
    auto it = m->owners->by_number.find(number);
    return it == m->owners->by_number.end() ? nullptr : it->second;
}

// Must not run on a linked object: it clears the links while the bucket's list still points here.
void rowlock_init(RowLock *obj, ConnLockState *conn) {
    *obj = RowLock{nullptr, 0, 0, ROWLOCK_NO_SLOT, 0, nullptr, conn, 0, 0};
}

WrkLockKey rowlock_key(const RowLock *obj) {
    return WrkLockKey{obj->page_index | (static_cast<uint32_t>(obj->dbspace) << 28), obj->slot};
}

int rowlock_acquire(RowLock *obj, WrkLockKey key, uint32_t mode, uint32_t *out, int wait_option) {
    // Done before the new bucket is locked, so two bucket locks are never held together. On the
    // same row the object keeps its hold, and the new mode is combined with it.
    if (obj->bucket && !on_row(obj, key)) release_keeping_entry(obj);
    RowLockBucket *b = bucket_of(obj->conn->mgr, key);
    tsk_lock(&b->lock);
    if (!obj->bucket) {
        point_at(obj, key);
        link_head(obj, b);
    }
    obj->requested = mode;
    if (mode == 0) {
        tsk_unlock(&b->lock);
        if (out) *out = 0;
        return WRK_ST_GRANTED;
    }
    int r = rowlock_try(obj, wait_option, out);
    // With option 1 the object stays linked at key, so the caller's repeated call carries on from
    // there.
    if (r == WRK_ST_BLOCKED && wait_option == 0) r = rowlock_wait(obj, out);
    return r;
}

int rowlock_acquire_waiting(RowLock *obj, WrkLockKey key, uint32_t mode, uint32_t *out) {
    for (;;) {
        const int r = rowlock_acquire(obj, key, mode, out, 0);
        if (!wrk_give_way_to_exclusive(r)) return r;
    }
}

int rowlock_change_mode(RowLock *obj, uint32_t mode, uint32_t *out, int wait_option) {
    if (!obj->bucket) return WRK_ST_NOT_GRANTED;
    obj->requested = mode;
    if (mode == 0) return WRK_ST_GRANTED;
    tsk_lock(&obj->bucket->lock);
    int r = rowlock_try(obj, wait_option, out);
    // Unlike rowlock_acquire, this waits under option 1 too, and the retries run with option 0.
    if (r == WRK_ST_BLOCKED) r = rowlock_wait(obj, out);
    return r;
}

void rowlock_position(RowLock *obj, WrkLockKey key, int marked) {
    // Happens even when key is the current row, so the object's held mode always drops to 0.
    release_keeping_entry(obj);
    RowLockBucket *b = bucket_of(obj->conn->mgr, key);
    tsk_lock(&b->lock);
    point_at(obj, key);
    link_head(obj, b);
    if (marked) obj->state |= ROWLOCK_MARK1;
    tsk_unlock(&b->lock);
}

void rowlock_release(RowLock *obj, uint32_t keep) {
    if (!obj->bucket) return;
    // Kept in a local because release_locked clears obj->bucket before the unlock.
    RowLockBucket *b = obj->bucket;
    tsk_lock(&b->lock);
    release_locked(obj, false, keep);
    obj->slot = ROWLOCK_NO_SLOT;
    tsk_unlock(&b->lock);
}

void rowlock_transfer(RowLock *from, RowLock *to) {
    // Comes before from's bucket is locked, since to may sit in that same bucket.
    if (to->bucket) release_keeping_entry(to);
    if (!from->bucket) return;
    RowLockBucket *b = from->bucket;
    tsk_lock(&b->lock);
    to->page_index = from->page_index;
    to->dbspace = from->dbspace;
    to->slot = from->slot;
    to->held = from->held;
    to->requested = from->requested;
    // The marks stay behind, but the duty to wake moves along. The later wake names to's owner, so
    // both objects must belong to the owner the waiters recorded.
    to->state = static_cast<uint8_t>(from->state & ROWLOCK_BLOCKS);
    to->bucket = b;
    to->next = from->next;
    from->next = to;
    from->state &= static_cast<uint8_t>(~ROWLOCK_BLOCKS);
    from->held = 0;
    unlink(from);
    from->slot = ROWLOCK_NO_SLOT;
    tsk_unlock(&b->lock);
}

void rowlock_mark_row_changed(RowLock *obj) {
    if (!obj->bucket) return;
    RowLockBucket *b = obj->bucket;
    const WrkLockKey k = rowlock_key(obj);
    tsk_lock(&b->lock);
    for (RowLock *o = b->objects; o; o = o->next)
        if (o != obj && on_row(o, k)) o->state |= ROWLOCK_MARK2;
    tsk_unlock(&b->lock);
}

void lockindex_drop_key(RowLock *obj, WrkLockKey key) {
    ConnLockState *s = obj->conn;
    if (!s->mgr || !s->mgr->index) return;
    RowLockBucket *b = bucket_of(s->mgr, key);
    // release_locked checks and rewrites entries under this same lock, so an entry cannot vanish
    // between its two steps.
    tsk_lock(&b->lock);
    uint32_t out;
    if (rowlock_own_mode(s, key)) lockindex_apply(s, key, 0, LOCK_OP_REMOVE, &out, 2);
    tsk_unlock(&b->lock);
}

int lockkey_decode(WrkLockKey key, uint32_t *table_id) {
    *table_id = 0;
    // Tested first, so row 0x4001 with table 0xD0000007 is a surrogate key with id 7, not a log
    // space one.
    if (key.row & 0x4000) {
        *table_id = key.table & 0x0fffffffu;
        return LOCKKEY_SURROGATE;
    }
    if ((key.table >> 28) == 13) {
        *table_id = key.table & 0x0fffffffu;
        return LOCKKEY_LOG_SPACE;
    }
    return LOCKKEY_ROW;
}

uint32_t lockkey_table_id(WrkLockKey key) {
    return key.row == TABLE_KEY_TABLE || key.row > TABLE_KEY_TABLE + 1 ? key.table : 0;
}

uint64_t lockkey_row_id(WrkLockKey key) {
    // Widened first so the shift keeps the top bits. Table 0xD0000105, row 3 gives
    // 0x000DD00001050003, with the dbspace appearing twice.
    uint64_t n = key.table;
    return (n << 16) | key.row | ((n >> 28) << 48);
}
