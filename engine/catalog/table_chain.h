// Table chains: singly linked lists of loaded table definitions, keyed by
// table id, and the two walks over every loaded definition of a database.
//
// A database has 64 shared chains (chain of id t = t & 63), each kept in
// ascending unsigned table id order with no id twice, under a task
// read/write lock: finding takes it shared, inserting and removing take it
// exclusively, and nothing but reference counting is called while it is
// held. A connection keeps private chains (no lock: only its own worker
// touches them), newest first. A chain holds one reference on each of its
// definitions, added by Insert; Remove only unlinks, and the caller drops
// the chain's reference.
#pragma once

#include <stdint.h>

#include "utils/tasking/rwlock.h"

class TableDef;
class Database;
struct InternedName;

class BaseTableChain {
public:
    BaseTableChain() = default;
    virtual ~BaseTableChain() = default;
    BaseTableChain(const BaseTableChain &) = delete;
    BaseTableChain &operator=(const BaseTableChain &) = delete;

    // The first definition whose interned name has the same canonical entry
    // and whose creator is the given user, with a reference added; a
    // declared temporary table (type 4) of a scope level above the current
    // connection's is passed over. Null when none matches.
    virtual TableDef *FindByName(const InternedName *name, int32_t creator);
    // Adds the definition, or answers the one already present for its id;
    // the answer has one reference added for the chain (or the caller).
    virtual TableDef *Insert(TableDef *def);
    virtual bool IsShared() const { return false; }
    virtual void LockShared() {}
    virtual void LockExclusive() {}
    virtual void Unlock() {}

    // Under the shared lock: the definition with the id, with a reference
    // added; null when absent.
    TableDef *Find(uint32_t table_id);
    // Under the exclusive lock: unlinks the definition when it is on the
    // chain; answers whether it was. The chain's reference stays with the
    // caller.
    bool Remove(TableDef *def);
    // Unlinks without locking; the caller holds the exclusive lock.
    bool RemoveLocked(TableDef *def);

    TableDef *head = nullptr;
};

class SharedTableChain final : public BaseTableChain {
public:
    SharedTableChain() { tsk_rwlock_init(&lock); }
    TableDef *Insert(TableDef *def) override;
    bool IsShared() const override { return true; }
    void LockShared() override { tsk_rwlock_shared(&lock); }
    void LockExclusive() override { tsk_rwlock_exclusive(&lock); }
    void Unlock() override { tsk_rwlock_release(&lock); }

    TaskRwLock lock;
};

enum : uint32_t { TABLE_CHAIN_COUNT = 64 };

// The walks live on the caller's stack.
class BaseTableIter {
public:
    virtual TableDef *First() = 0;
    virtual TableDef *Next() = 0;

protected:
    ~BaseTableIter() = default;
};

// Takes no lock and adds no reference: the caller keeps the chains from
// changing. With a database it walks the 64 chains, else the one chain.
class TableIterNoLock final : public BaseTableIter {
public:
    explicit TableIterNoLock(Database *db) : db_(db) {}
    explicit TableIterNoLock(BaseTableChain *chain) : chain_(chain) {}
    TableDef *First() override;
    TableDef *Next() override;

private:
    TableDef *FirstFrom(uint32_t n);
    Database *db_ = nullptr;
    BaseTableChain *chain_ = nullptr;
    TableDef *current_ = nullptr;
    uint32_t chain_number_ = 0;
};

// Holds a reference to the current definition only, between calls no chain
// lock: definitions may come and go meanwhile. It neither misses nor repeats
// a definition that stays loaded and open during the walk; a closed one it
// meets is passed over and the walk goes on after it in the same chain.
// While it holds a definition the worker's holding-a-table bit is set, so
// the worker never sleeps on a lock meanwhile (a lock that would have to
// wait fails with 591).
class TableIterApproximate final : public BaseTableIter {
public:
    explicit TableIterApproximate(Database *db) : db_(db) {}
    ~TableIterApproximate();
    TableIterApproximate(const TableIterApproximate &) = delete;
    TableIterApproximate &operator=(const TableIterApproximate &) = delete;
    TableDef *First() override;
    TableDef *Next() override;

private:
    void DropCurrent();
    Database *db_;
    TableDef *current_ = nullptr;
    uint32_t chain_number_ = 0;
    int saved_bit_ = 0;
};
