// The lock index and lockindex_apply. Counting: every entry counts once in
// its connection's entry count and, with a position bit, once in its
// position count; with the write bit once in its page's write stripe. Each
// change of a connection count is added to the database's lock counter too.
// A conflict found in the index names the blocker by connection number; the
// blocker is recorded under the owner registry's lock (so it cannot leave
// meanwhile), and the entry is looked for once more after the recording: an
// owner that removed it in between has either woken us already or will.
#include "engine/txn/lock_index.h"

#include <string.h>

#include "engine/txn/row_lock.h"
#include "engine/txn/worker_context.h"
#include "utils/messages/err_assertion.h"
#include "utils/tasking/task.h"

namespace {

constexpr uint32_t kOpBits = LOCK_OP_TEST_ONLY | LOCK_OP_REMOVE | LOCK_OP_REWRITE | LOCK_RESULT_BLOCKED;
constexpr int kStatusExists = 608;
// A blocker that left between the conflict and its recording has removed its
// entries first; this many fresh looks settle it.
constexpr int kGoneBlockerRetries = 3;

void counter_add(uint32_t *c, int32_t d) {
    uint32_t v = __atomic_load_n(c, __ATOMIC_RELAXED);
    for (;;) {
        int64_t n = static_cast<int64_t>(v) + d;
        if (n < 0) n = 0;
        if (n > 0xffffffffLL) n = 0xffffffffLL;
        if (__atomic_compare_exchange_n(c, &v, static_cast<uint32_t>(n), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return;
    }
}

uint32_t &stripe_of(LockManager *m, WrkLockKey row) {
    return m->write_stripes[(row.table & 0x0fffffffu) % LOCK_WRITE_STRIPES];
}

// Keeps the connection's counts and the database's in step with one entry
// that appears (d = 1) or goes (d = -1) with mode.
void count_entry(ConnLockState *s, WrkLockKey row, uint32_t mode, int d) {
    LockManager *m = s->mgr;
    s->index_entries += d;
    counter_add(&m->lock_counter, d);
    if (mode & LOCK_POSITION) {
        s->index_positions += d;
        counter_add(&m->lock_counter, d);
    }
    if (mode & LOCK_WRITE) __atomic_add_fetch(&stripe_of(m, row), static_cast<uint32_t>(d), __ATOMIC_RELAXED);
}

// The counts of an entry whose mode changes from was to now.
void recount_change(ConnLockState *s, WrkLockKey row, uint32_t was, uint32_t now) {
    int pos = ((now & LOCK_POSITION) ? 1 : 0) - ((was & LOCK_POSITION) ? 1 : 0);
    int wr = ((now & LOCK_WRITE) ? 1 : 0) - ((was & LOCK_WRITE) ? 1 : 0);
    if (pos) {
        s->index_positions += pos;
        counter_add(&s->mgr->lock_counter, pos);
    }
    if (wr) __atomic_add_fetch(&stripe_of(s->mgr, row), static_cast<uint32_t>(wr), __ATOMIC_RELAXED);
}

void publish_pages(LockManager *m) { __atomic_store_n(&m->index_page_counter, m->index->Pages(), __ATOMIC_RELAXED); }

uint16_t owner_number(const ConnLockState *s) { return static_cast<uint16_t>(s->owner->number); }

}  // namespace

LockIndexKey lockindex_key(WrkLockKey row) {
    uint32_t page = row.table & 0x0fffffffu, space = row.table >> 28, slot = row.row;
    LockIndexKey k;
    k.high = ((page & 0xff) << 24) | ((slot & 0xff) << 16) | (page & 0xff00) | ((slot >> 8) & 0xff);
    k.low = static_cast<uint16_t>(((page >> 24) & 0xf) | (space << 4) | (((page >> 16) & 0xff) << 8));
    return k;
}

WrkLockKey lockindex_row_key(LockIndexKey k) {
    uint32_t page = (k.high >> 24) | (k.high & 0xff00) | (static_cast<uint32_t>(k.low >> 8) << 16) |
                    (static_cast<uint32_t>(k.low & 0xf) << 24);
    uint32_t slot = ((k.high >> 16) & 0xff) | ((k.high & 0xff) << 8);
    return WrkLockKey{page | (static_cast<uint32_t>((k.low >> 4) & 0xf) << 28), slot};
}

namespace {

enum : uint32_t { kEntrySize = 12, kModeAt = 6, kOwnerAt = 10 };

void put_entry(uint8_t *b, const LockIndexEntry &e) {
    HashIndex::SetEntryKey(b, e.key.hash());
    memcpy(b + kModeAt, &e.mode, 4);
    memcpy(b + kOwnerAt, &e.owner, 2);
}

LockIndexEntry get_entry(const uint8_t *b) {
    LockIndexEntry e;
    uint64_t k = HashIndex::EntryKey(b);
    e.key.high = static_cast<uint32_t>(k >> 32);
    e.key.low = static_cast<uint16_t>(k >> 16);
    memcpy(&e.mode, b + kModeAt, 4);
    memcpy(&e.owner, b + kOwnerAt, 2);
    return e;
}

uint16_t owner_at(const uint8_t *b) {
    uint16_t o;
    memcpy(&o, b + kOwnerAt, 2);
    return o;
}

// Positions pos on the owner's entry for h; false when it has none.
bool find_own(HashPos &pos, uint64_t h, uint16_t owner) {
    for (pos.Find(h, true); pos.AtEntry() && pos.EntryKeyAt() == h; pos.Next())
        if (owner_at(pos.Entry()) == owner) return true;
    return false;
}

// Sorted by entry (key, owner number).
int compare_entries(const LockIndexEntry &a, const LockIndexEntry &b) {
    uint64_t ka = a.key.hash(), kb = b.key.hash();
    if (ka != kb) return ka < kb ? -1 : 1;
    return a.owner == b.owner ? 0 : (a.owner < b.owner ? -1 : 1);
}

}  // namespace

struct LockIndexSweep {
    uint16_t owner;
    void (*dropped)(void *, const LockIndexEntry &);
    void *arg;
    uint32_t count;
};

LockIndex::LockIndex(HashIndexPages *pages) : HashIndex(pages, kEntrySize, true) {}

int LockIndex::Compare(const uint8_t *a, const uint8_t *b) { return compare_entries(get_entry(a), get_entry(b)); }

uint32_t LockIndex::SweepEntries(uint8_t *entries, uint32_t count, void *argument) {
    LockIndexSweep *sw = static_cast<LockIndexSweep *>(argument);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t *e = entries + i * kEntrySize;
        if (sw && owner_at(e) == sw->owner) {
            sw->dropped(sw->arg, get_entry(e));
            ++sw->count;
            continue;
        }
        if (kept != i) memmove(entries + kept * kEntrySize, e, kEntrySize);
        ++kept;
    }
    return kept;
}

LockIndex::Probe LockIndex::Search(LockIndexKey key, uint16_t owner, uint32_t requested) {
    Probe p;
    HashPos pos(this);
    const uint64_t h = key.hash();
    for (pos.Find(h); pos.AtEntry() && pos.EntryKeyAt() == h; pos.Next()) {
        LockIndexEntry e = get_entry(pos.Entry());
        if (e.owner == owner) {
            p.own = true;
            p.own_mode = e.mode;
        } else if (!p.conflict && lock_modes_conflict(e.mode, requested)) {
            p.conflict = true;
            p.blocker = e.owner;
        }
    }
    return p;
}

int LockIndex::Insert(const LockIndexEntry &e) {
    uint8_t b[kEntrySize];
    put_entry(b, e);
    HashPos pos(this);
    if (pos.FindEntry(b)) return HASH_STATUS_EQUAL_EXISTS;
    return static_cast<int>(pos.Insert(b));
}

bool LockIndex::Rewrite(LockIndexKey key, uint16_t owner, uint32_t mode) {
    HashPos pos(this);
    if (!find_own(pos, key.hash(), owner)) return false;
    memcpy(pos.Entry() + kModeAt, &mode, 4);
    pos.NoteChange();
    return true;
}

bool LockIndex::Remove(LockIndexKey key, uint16_t owner) {
    HashPos pos(this);
    if (!find_own(pos, key.hash(), owner)) return false;
    pos.Delete();
    return true;
}

uint32_t LockIndex::SweepOwner(uint16_t owner, void (*dropped)(void *, const LockIndexEntry &), void *arg) {
    LockIndexSweep sw{owner, dropped, arg, 0};
    Sweep(&sw);
    return sw.count;
}

bool LockIndex::NextInOrder(bool first, LockIndexKey key, uint16_t owner, LockIndexEntry *out) {
    HashPos pos(this);
    LockIndexEntry after{key, 0, owner};
    pos.key = first ? 0 : key.hash();
    for (bool more = pos.NextInOrder(); more; more = pos.NextInOrder()) {
        *out = get_entry(pos.Entry());
        if (first || compare_entries(*out, after) > 0) return true;
    }
    return false;
}

int lockindex_apply(ConnLockState *s, WrkLockKey row, uint32_t requested, uint32_t operation, uint32_t *out,
                    int wait_option) {
    uint32_t ignored;
    if (!out) out = &ignored;
    LockManager *m = s->mgr;
    *out = 0;
    if (!m || !m->index) return WRK_ST_GRANTED;
    if (requested == (LOCK_OP_TEST_ONLY | static_cast<uint32_t>(LOCK_READ)) && operation == requested &&
        __atomic_load_n(&stripe_of(m, row), __ATOMIC_RELAXED) == 0)
        return WRK_ST_GRANTED;
    LockIndex *ix = m->index;
    const LockIndexKey key = lockindex_key(row);
    const uint16_t self = owner_number(s);
    const uint32_t want = requested & ~kOpBits;
    for (int attempt = 0;; ++attempt) {
        LockIndex::Probe p = ix->Search(key, self, want);
        if (!p.conflict) {
            uint32_t g = p.own ? p.own_mode : 0;
            if (operation & LOCK_OP_REMOVE) {
                if (!p.own || !ix->Remove(key, self))
                    err_assertion(1, 102400, "Unexpected error when attempting to remove a lock");
                count_entry(s, row, g, -1);
                publish_pages(m);
                // A waiter that recorded us from the index is woken now, not at our commit.
                conn_wake_key_waiters(s->owner, row);
                *out = g;
            } else if (operation & LOCK_OP_REWRITE) {
                if (want != g) {
                    if (!p.own || !ix->Rewrite(key, self, want))
                        err_assertion(1, 102401, "Unexpected error when attempting to rewrite a lock");
                    recount_change(s, row, g, want);
                    conn_wake_key_waiters(s->owner, row);
                }
                *out = want;
            } else if (operation & LOCK_OP_TEST_ONLY) {
                *out = g;
            } else if (p.own) {
                uint32_t l = lock_modes_combine(g, operation & ~kOpBits);
                if (l != g || (l & LOCK_WRITE)) {
                    if (!ix->Rewrite(key, self, l))
                        err_assertion(1, 102403, "Unexpected error when attempting to rewrite a lock");
                    recount_change(s, row, g, l);
                }
                *out = l;
            } else {
                uint32_t l = operation & ~kOpBits;
                count_entry(s, row, l, 1);
                if (ix->Insert(LockIndexEntry{key, l, self}) != WRK_ST_GRANTED) {
                    count_entry(s, row, l, -1);
                    *out = LOCK_RESULT_BLOCKED;
                    return WRK_ST_NOT_GRANTED;
                }
                publish_pages(m);
                *out = l;
            }
            return WRK_ST_GRANTED;
        }
        *out = LOCK_RESULT_BLOCKED;
        if (wait_option == 2) return WRK_ST_NOT_GRANTED;
        WorkerContext *w = wrk_current();
        if (!w) return WRK_ST_NOT_GRANTED;
        if (!w->wait.owner) w->wait.owner = s->owner;
        lockmgr_lock_owners(m);
        ConnLockState *b = lockmgr_find_owner_locked(m, p.blocker);
        if (b) wrk_set_blocker(w, b->owner, row);
        lockmgr_unlock_owners(m);
        if (!b) {
            // The blocker left; its entries are gone or going. Look again.
            if (attempt + 1 >= kGoneBlockerRetries) return WRK_ST_NOT_GRANTED;
            tsk_current()->Yield();
            continue;
        }
        LockIndex::Probe again = ix->Search(key, self, want);
        if (!again.conflict || again.blocker != p.blocker) {
            // The blocker released between the search and the recording, perhaps
            // before it could see us: end our own wait so the retry comes at once.
            tsk_lock(wrk_graph_lock());
            wrk_end_lock_wait(w, WRK_ST_GRANTED);
            tsk_unlock(wrk_graph_lock());
        }
        return WRK_ST_BLOCKED;
    }
}

void lockindex_release_connection(ConnLockState *s) {
    LockManager *m = s->mgr;
    if (!m || !m->index || !s->index_entries) return;
    m->index->SweepOwner(
        owner_number(s),
        [](void *a, const LockIndexEntry &e) {
            count_entry(static_cast<ConnLockState *>(a), lockindex_row_key(e.key), e.mode, -1);
        },
        s);
    publish_pages(m);
}

uint32_t rowlock_own_mode(ConnLockState *s, WrkLockKey row) {
    if (!s->mgr || !s->mgr->index) return 0;
    LockIndex::Probe p = s->mgr->index->Search(lockindex_key(row), owner_number(s), 0);
    return p.own ? p.own_mode : 0;
}

bool rowlock_own_write(ConnLockState *s, WrkLockKey row) { return (rowlock_own_mode(s, row) & LOCK_WRITE) != 0; }

uint32_t rowlock_own_position_mode(ConnLockState *s, WrkLockKey row, uint32_t index) {
    uint32_t m = rowlock_own_mode(s, row);
    if (!(m & LOCK_POSITION)) return 0;
    uint32_t f = m & LOCK_INDEX_FIELD;
    return (f == index || f == LOCK_INDEX_ALL) ? index + LOCK_POSITION : 0;
}
