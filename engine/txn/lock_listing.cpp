// ov_locks. Each phase looks for the lock after the one it listed last and
// takes a bucket's or the index's locks only while it looks; the rows of one
// lock are made at once and handed out one per fetch.
#include "engine/txn/lock_listing.h"

#include <strings.h>

#include <atomic>

#include "engine/request/connection.h"
#include "engine/txn/lock_modes.h"
#include "engine/txn/row_lock.h"
#include "utils/messages/err_assertion.h"

namespace {

enum : uint32_t { ERR_LOCKS_ARGUMENT = 102406 };

// Both hooks are null until lockrpt_set_table_lookups runs. Without the table hook Consider queues
// no rows; without the filter hook an Open that names an owner or a table lists nothing. Each user
// loads the pointer once into a local, so the pointer it tests is the one it calls.
std::atomic<a_lock_listing_table_lookup> g_table_lookup{nullptr};
std::atomic<a_lock_listing_filter_lookup> g_filter_lookup{nullptr};

// The mode bits in the order of their rows, by kind of key.
const uint32_t kRowKeyBits[] = {LOCK_READ, LOCK_INTENT, LOCK_WRITE, LOCK_PHANTOM, LOCK_INSERT};
const uint32_t kTableKeyBits[] = {LOCK_READ,         LOCK_WRITE,   LOCK_TABLE_SHARED,
                                  LOCK_TABLE_INTENT, LOCK_PHANTOM, LOCK_INSERT};

// Null for a bit without a text; Consider then makes no row for that bit.
const LockModeText *text_of(uint32_t bit) {
    for (const LockModeText &t : kLockModeTexts)
        if (t.bit == bit) return &t;
    return nullptr;
}

// (a, b, c) after (x, y, z)?
bool after3(uint32_t a, uint32_t b, uint32_t c, uint32_t x, uint32_t y, uint32_t z) {
    // The comparison is strict: equal triples answer false, so a search resumed from the lock
    // listed last does not find that lock again. For example (5, 2, 9) is after (5, 2, 7), but (5,
    // 2, 7) is not after itself.
    if (a != x) return a > x;
    if (b != y) return b > y;
    return c > z;
}

}  // namespace

void lockrpt_set_table_lookups(a_lock_listing_table_lookup table, a_lock_listing_filter_lookup filter) {
    g_table_lookup.store(table);
    g_filter_lookup.store(filter);
}

int df_Locks::Open(const dfv_Row *arguments) {
    if (ArgumentCount(arguments) != 4) {
        err_assertion_request(ERR_LOCKS_ARGUMENT, "Bad argument for ov_locks");
        return DF_PROC_ERROR;
    }
    // A null connection argument and 0 both mean every connection, and a null or negative limit
    // means no limit.
    want_connection_ = ArgumentIsNull(arguments, 0) ? 0 : uint32_t(ArgumentInt32(arguments, 0));
    const char *owner = ArgumentString(arguments, 1);
    const char *table = ArgumentString(arguments, 2);
    has_owner_ = owner != nullptr;
    want_owner_ = owner ? owner : "";
    has_table_ = table != nullptr;
    limit_ = ArgumentIsNull(arguments, 3) ? -1 : ArgumentInt32(arguments, 3);
    int status = df_LockReport::Open(arguments);
    nothing_ = false;
    want_table_ = 0;
    // The hook turns the names into want_table_. When it fails the listing is made empty, since
    // going on would show locks the caller did not ask for.
    if (has_owner_ || has_table_) {
        a_lock_listing_filter_lookup f = g_filter_lookup.load();
        if (!f || !target_.database || !f(target_.database, target_.caller, owner, table, &want_table_))
            nothing_ = true;
    }
    // Without the authority a caller sees its own connection only.
    if (!target_.sees_all) {
        // Asking for another connection gives an empty listing, not an error. A caller number of 0
        // must also end in nothing_, because Consider reads a want_connection_ of 0 as no filter
        // and would let every connection through.
        if (want_connection_ != 0 && want_connection_ != target_.caller_number) nothing_ = true;
        want_connection_ = target_.caller_number;
        if (want_connection_ == 0) nothing_ = true;
    }
    return status;
}

void df_Locks::Rewind() {
    phase_ = 0;
    considered_ = 0;
    // While first_ is set the searches ignore the remembered positions, so this flag is what
    // really restarts them.
    first_ = true;
    index_key_ = LockIndexKey{0, 0};
    index_owner_ = 0;
    bucket_ = 0;
    t_a_ = t_b_ = t_conn_ = 0;
    r_page_ = r_slot_ = r_conn_ = 0;
    pending_.clear();
    next_pending_ = 0;
}

// Applies the filters to one lock and queues one Item for each of its listed mode bits. A lock
// that is filtered out queues nothing and the caller is not told; Fetch notices the empty queue
// and looks further.
void df_Locks::Consider(uint32_t table_id, uint32_t connection, uint32_t mode, bool table_key, uint32_t key_word,
                        bool surrogate, bool has_row, uint64_t row_id, const char *duration) {
    // A mode with only an index number or the connection flag has no bit that could become a row.
    if ((mode & ~(LOCK_INDEX_FIELD | LOCK_CONNECTION)) == 0) return;
    a_lock_listing_table_lookup lookup = g_table_lookup.load();
    LockListingTable t;
    bool known = lookup && lookup(target_.database, connection, table_id, &t);
    if (known && t.system_or_temporary) return;
    // Counted whether the other filters pass it or not.
    if (limit_ >= 0 && considered_ >= uint64_t(limit_)) return;
    // The limit counts locks, not rows: with a limit of 1, a row lock with both LOCK_READ and
    // LOCK_WRITE still gives two rows. Locks dropped above as system or temporary do not use it
    // up.
    ++considered_;
    if (has_table_ && table_id != want_table_) return;
    if (want_connection_ != 0 && connection != want_connection_) return;
    if (!known || t.creator_id == 0) return;
    if (has_owner_ && strcasecmp(t.creator.c_str(), want_owner_.c_str()) != 0) return;
    Item base;
    // The connection comes back with its slot locked, so its name and user are read before the
    // unlock and c is not touched afterwards.
    Connection *c = conn_find_slot_locked(uint16_t(connection));
    if (!c) return;  // the owner has gone
    base.named = c->GetName() != nullptr;
    if (base.named) base.connection_name = c->GetName();
    base.user = c->user;
    conn_slot_unlock(c);
    base.connection = connection;
    base.table_type = t.global_temporary ? "GBLTMP" : "BASE";
    base.creator = t.creator;
    base.table = t.name;
    base.duration = duration;
    base.has_row = has_row;
    base.row_id = row_id;
    const uint32_t *bits = table_key ? kTableKeyBits : kRowKeyBits;
    size_t n = table_key ? sizeof kTableKeyBits / sizeof *bits : sizeof kRowKeyBits / sizeof *bits;
    for (size_t i = 0; i < n; ++i) {
        if (!(mode & bits[i])) continue;
        const LockModeText *text = text_of(bits[i]);
        if (!text) continue;
        Item it = base;
        it.lock_class = table_key ? text->table_class : text->row_class;
        it.type = table_key ? text->table_type : text->row_type;
        // Phantom and insert rows take their index from the mode's index field, with -1 for all
        // indexes. Other rows of a table key take it from the key word, so TABLE_KEY_INDEX0 + 3
        // gives index 3.
        if (bits[i] == LOCK_PHANTOM || bits[i] == LOCK_INSERT) {
            uint32_t index = mode & LOCK_INDEX_FIELD;
            it.index_kind = 1;
            it.index = index == LOCK_INDEX_ALL ? -1 : int32_t(index);
        } else if (table_key && key_word >= TABLE_KEY_INDEX0) {
            it.index_kind = 1;
            it.index = int32_t(key_word - TABLE_KEY_INDEX0);
        } else if (surrogate) {
            it.type = "Surrogate";
        }
        pending_.push_back(it);
    }
}

// Resumes by key order from the last (key, owner) pair, so that entry may have been removed
// between two fetches without losing the place.
bool df_Locks::NextIndexEntry(uint32_t *table, uint32_t *conn, uint32_t *mode, bool *surrogate, uint64_t *row_id) {
    LockIndex *index = target_.locks->index;
    if (!index) return false;
    for (;;) {
        LockIndexEntry e;
        if (!index->NextInOrder(first_, index_key_, index_owner_, &e)) return false;
        first_ = false;
        // The position moves before the table test below; otherwise the continue would find the
        // same entry for ever.
        index_key_ = e.key;
        index_owner_ = e.owner;
        WrkLockKey row = lockindex_row_key(e.key);
        uint32_t id = 0;
        int kind = lockkey_decode(row, &id);
        if (id == 0 || kind == LOCKKEY_NO_TABLE) continue;  // names no table
        *table = id;
        *conn = e.owner;
        *mode = e.mode;
        *surrogate = kind == LOCKKEY_SURROGATE;
        *row_id = lockkey_row_id(row);
        return true;
    }
}

// The nodes and holders need not be in any order, so each call scans the whole bucket for the
// smallest (a, b, connection) above the last one listed. With holders 7, 3 and 9 on one key and 3
// listed last, it picks 7. A lock that appears behind that position during the listing is not
// shown.
bool df_Locks::NextTableLock(uint32_t *table, uint32_t *word, uint32_t *conn, uint32_t *mode) {
    TableLockHash *hash = target_.locks->tables;
    for (; bucket_ < TABLE_LOCK_BUCKETS; ++bucket_) {
        TableLockHash::Bucket &b = hash->buckets[bucket_];
        bool found = false;
        uint32_t ba = 0, bb = 0, bc = 0, bm = 0;
        tsk_lock(&b.lock);
        for (TableLockNode *n = b.nodes; n; n = n->next) {
            if (n->b != TABLE_KEY_TABLE && n->b < TABLE_KEY_INDEX0) continue;
            for (TableLockRecord *r = n->holders; r; r = r->next_holder) {
                uint32_t c = r->state && r->state->owner ? r->state->owner->number : 0;
                if (!first_ && !after3(n->a, n->b, c, t_a_, t_b_, t_conn_)) continue;
                if (!found || after3(ba, bb, bc, n->a, n->b, c)) {
                    found = true;
                    ba = n->a;
                    bb = n->b;
                    bc = c;
                    bm = r->mode;
                }
            }
        }
        // The result is already in locals, so no node is touched after the unlock, and Consider
        // takes the connection's slot lock without holding the bucket's.
        tsk_unlock(&b.lock);
        if (found) {
            first_ = false;
            t_a_ = ba;
            t_b_ = bb;
            t_conn_ = bc;
            *table = ba;
            *word = bb;
            *conn = bc;
            *mode = bm;
            return true;
        }
        first_ = true;  // the next bucket starts from its smallest lock
    }
    return false;
}

bool df_Locks::NextRowObject(uint32_t *table, uint32_t *conn, uint32_t *mode, uint64_t *row_id) {
    for (; bucket_ < ROW_LOCK_BUCKETS; ++bucket_) {
        RowLockBucket &b = target_.locks->rows[bucket_];
        bool found = false;
        uint32_t bp = 0, bs = 0, bc = 0, bm = 0;
        tsk_lock(&b.lock);
        for (RowLock *o = b.objects; o; o = o->next) {
            // Objects that hold nothing or stand for no slot are not locks to list.
            if (o->held == 0 || o->slot == ROWLOCK_NO_SLOT) continue;
            // Builds the page word of a WrkLockKey, with the dbspace in the top 4 bits: dbspace 2
            // and page 0x10 give 0x20000010.
            uint32_t page = (uint32_t(o->dbspace) << 28) | o->page_index;
            uint32_t c = o->conn && o->conn->owner ? o->conn->owner->number : 0;
            if (!first_ && !after3(page, o->slot, c, r_page_, r_slot_, r_conn_)) continue;
            if (!found || after3(bp, bs, bc, page, o->slot, c)) {
                found = true;
                bp = page;
                bs = o->slot;
                bc = c;
                bm = o->held;
            }
        }
        tsk_unlock(&b.lock);
        if (found) {
            first_ = false;
            r_page_ = bp;
            r_slot_ = bs;
            r_conn_ = bc;
            WrkLockKey key{bp, bs};
            uint32_t id = 0;
            lockkey_decode(key, &id);
            *table = id;
            *conn = bc;
            *mode = bm;
            *row_id = lockkey_row_id(key);
            return true;
        }
        // The remembered position belongs to the finished bucket; compared with it, smaller keys
        // of the next bucket would be skipped.
        first_ = true;
    }
    return false;
}

// Walks the lock index, then the table locks, then the row lock objects. True means a lock was
// found, not that rows were queued. A row with both an index entry and a held object can be listed
// twice, as "Transaction" and as "Position".
bool df_Locks::NextLock() {
    while (phase_ < 3) {
        uint32_t table = 0, conn = 0, mode = 0, word = 0;
        uint64_t row_id = 0;
        bool surrogate = false;
        if (phase_ == 0) {
            if (NextIndexEntry(&table, &conn, &mode, &surrogate, &row_id)) {
                Consider(table, conn, mode, false, 0, surrogate, true, row_id, "Transaction");
                return true;
            }
        } else if (phase_ == 1) {
            if (NextTableLock(&table, &word, &conn, &mode)) {
                Consider(table, conn, mode, true, word, false, false, 0,
                         (mode & LOCK_CONNECTION) ? "Connection" : "Transaction");
                return true;
            }
        } else {
            if (NextRowObject(&table, &conn, &mode, &row_id)) {
                // A row object whose key names no table is passed over here, while NextIndexEntry
                // skips such entries itself.
                if (table != 0) Consider(table, conn, mode, false, 0, false, true, row_id, "Position");
                return true;
            }
        }
        // The table and row phases share bucket_ and first_. Without the reset the row phase would
        // start at the bucket number where the table phase ended.
        ++phase_;
        first_ = true;
        bucket_ = 0;
    }
    return false;
}

int df_Locks::Fetch(dfv_Row *row) {
    if (nothing_ || !target_.locks) return DF_PROC_END;
    // A loop and not a single test, because a lock that Consider filtered out leaves the queue
    // empty. The old batch is cleared only once its last row has been handed out.
    while (next_pending_ >= pending_.size()) {
        pending_.clear();
        next_pending_ = 0;
        if (!NextLock()) return DF_PROC_END;
    }
    // The reference stays valid for the rest of the call, since pending_ is not changed again
    // before the return.
    const Item &it = pending_[next_pending_++];
    if (it.named)
        SetCString(row, 0, it.connection_name.c_str());
    else
        SetNull(row, 0);
    SetInt32(row, 1, int32_t(it.connection));
    SetCString(row, 2, it.user.c_str());
    SetCString(row, 3, it.table_type);
    SetCString(row, 4, it.creator.c_str());
    SetCString(row, 5, it.table.c_str());
    if (it.index_kind)
        SetInt32(row, 6, it.index);
    else
        SetNull(row, 6);
    SetCString(row, 7, it.lock_class);
    SetCString(row, 8, it.duration);
    SetCString(row, 9, it.type);
    if (it.has_row)
        SetUInt64(row, 10, it.row_id);
    else
        SetNull(row, 10);
    return DF_PROC_OK;
}

namespace {
// Makes a fresh object each time, because the filters, the position and the queued rows are all
// kept in its members.
df_ProcCall *make_locks() { return new df_Locks(); }
}  // namespace

void txn_register_lock_listing() { df_proc_register_internal(0, make_locks); }
