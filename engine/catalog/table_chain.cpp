// Table chains (shared: sorted under a read/write lock; private: newest
// first, no lock) and the two walks over a database's loaded definitions.
#include "engine/catalog/table_chain.h"

#include "engine/catalog/table_def.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"
#include "engine/txn/worker_context.h"

namespace {
Connection *current_connection() { return conn_current(); }

// A declared temporary table of a deeper scope than the connection's is
// not visible to it.
bool visible_at_scope(const TableDef *def) {
    // Other table types and scope level 0 are visible everywhere, and so is every definition when
    // there is no current connection.
    if (def->table_type != TABLE_TYPE_LOCAL_TEMPORARY || def->scope_level == 0) return true;
    Connection *conn = current_connection();
    if (!conn) return true;
    uint16_t level = conn->scope_level;
    // While the connection acts for another one, a connection-owned definition is measured against
    // that other one's scope level.
    if (conn->acting_for && def->connection_owned) level = conn->acting_for->scope_level;
    return def->scope_level <= level;
}

// Null when the calling thread has no worker; callers then skip the bit.
int *holding_bit() {
    WorkerContext *w = wrk_current();
    return w ? &w->wait.no_block : nullptr;
}
}  // namespace

TableDef *BaseTableChain::FindByName(const InternedName *name, int32_t creator) {
    if (!name) return nullptr;
    LockShared();
    TableDef *found = nullptr;
    for (TableDef *d = head; d; d = d->next_in_chain) {
        if (d->name && d->name->canonical == name->canonical && d->creator == creator && visible_at_scope(d)) {
            found = d;
            // The reference is added while the lock is still held; after Unlock another worker
            // could remove and release the definition.
            found->AddRef();
            break;
        }
    }
    Unlock();
    return found;
}

// On a hit the definition already present moves to the front and is answered, and def stays
// unlinked. The caller must therefore go on with the answer, not with def.
TableDef *BaseTableChain::Insert(TableDef *def) {
    TableDef **at = &head;
    for (TableDef *d = head; d; at = &d->next_in_chain, d = d->next_in_chain) {
        if (d->table_id == def->table_id) {
            *at = d->next_in_chain;  // to the front
            d->next_in_chain = head;
            head = d;
            d->AddRef();
            return d;
        }
    }
    def->next_in_chain = head;
    head = def;
    def->chain = this;
    def->AddRef();
    return def;
}

// Stops at the first id not below the new one. Ids 3, 67 and 131 share chain 3 (t & 63): with 3
// and 131 present, 67 goes between them. TableIterApproximate relies on this order.
TableDef *SharedTableChain::Insert(TableDef *def) {
    LockExclusive();
    TableDef **at = &head;
    while (*at && (*at)->table_id < def->table_id) at = &(*at)->next_in_chain;
    TableDef *answer = *at;
    if (answer && answer->table_id == def->table_id) {
        answer->AddRef();
    } else {
        def->next_in_chain = *at;
        *at = def;
        def->chain = this;
        def->AddRef();
        answer = def;
    }
    Unlock();
    return answer;
}

TableDef *BaseTableChain::Find(uint32_t table_id) {
    LockShared();
    TableDef *found = nullptr;
    for (TableDef *d = head; d; d = d->next_in_chain) {
        if (d->table_id == table_id) {
            found = d;
            found->AddRef();
            break;
        }
    }
    Unlock();
    return found;
}

bool BaseTableChain::RemoveLocked(TableDef *def) {
    for (TableDef **at = &head; *at; at = &(*at)->next_in_chain) {
        // Compares the pointer, not the id, so another definition with the same id stays linked.
        if (*at == def) {
            *at = def->next_in_chain;
            def->next_in_chain = nullptr;
            return true;
        }
    }
    return false;
}

bool BaseTableChain::Remove(TableDef *def) {
    LockExclusive();
    bool removed = RemoveLocked(def);
    Unlock();
    return removed;
}

// chain_number_ is left at the chain where a definition was found, so Next can go on with the one
// after it; empty chains are skipped.
TableDef *TableIterNoLock::FirstFrom(uint32_t n) {
    for (chain_number_ = n; chain_number_ < TABLE_CHAIN_COUNT; chain_number_++) {
        TableDef *d = db_->catalog.chains[chain_number_].head;
        if (d) return current_ = d;
    }
    return current_ = nullptr;
}

TableDef *TableIterNoLock::First() {
    if (db_) return FirstFrom(0);
    return current_ = chain_ ? chain_->head : nullptr;
}

TableDef *TableIterNoLock::Next() {
    if (!current_) return nullptr;
    if (current_->next_in_chain) return current_ = current_->next_in_chain;
    if (db_) return FirstFrom(chain_number_ + 1);
    return current_ = nullptr;
}

// Restores the worker's bit and gives up the reference. current_ is cleared first, so a second
// call does nothing.
void TableIterApproximate::DropCurrent() {
    if (!current_) return;
    if (int *bit = holding_bit()) *bit = saved_bit_;
    TableDef *d = current_;
    current_ = nullptr;
    d->Release();
}

TableIterApproximate::~TableIterApproximate() { DropCurrent(); }

TableDef *TableIterApproximate::First() {
    DropCurrent();
    chain_number_ = 0;
    return Next();
}

// Resumes by id instead of by pointer, as the previous definition may have been unlinked
// meanwhile. With 3, 67 and 131 in a chain and 67 removed while it was current, the search for the
// first id above 67 still finds 131.
TableDef *TableIterApproximate::Next() {
    if (chain_number_ >= TABLE_CHAIN_COUNT) return nullptr;
    uint32_t last = 0;
    if (current_) {
        // The id is read before the reference is dropped, since the definition may be gone
        // afterwards.
        last = current_->table_id;
        DropCurrent();
    }
    while (chain_number_ < TABLE_CHAIN_COUNT) {
        SharedTableChain &chain = db_->catalog.chains[chain_number_];
        chain.LockShared();
        TableDef *d = chain.head;
        while (d && d->table_id <= last) d = d->next_in_chain;
        if (!d) {
            chain.Unlock();
            chain_number_++;
            // Ids start low again in the next chain, so the old limit must not carry over.
            last = 0;
            continue;
        }
        // Referenced before the chain is unlocked, so that it cannot be freed in between.
        d->AddRef();
        chain.Unlock();
        if (int *bit = holding_bit()) {
            // The old value is kept for nested walks: an inner walk puts back 1, and only the
            // outer one restores the original.
            saved_bit_ = *bit;
            *bit = 1;
        }
        current_ = d;
        if (!d->IsClosed()) return d;
        // A closed definition is passed over: the walk goes on after it in
        // the same chain (sorted by id), so no open definition is missed.
        last = d->table_id;
        DropCurrent();
    }
    return nullptr;
}
