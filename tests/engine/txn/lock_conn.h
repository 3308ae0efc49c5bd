// A connection of the lock tests: lock owner (named for deadlock reports),
// lock state attached to the database's lock manager, and a worker task
// that runs its work; it can be asked whether it sleeps in a lock wait.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>

#include "engine/txn/row_lock.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_wait.h"
#include "tests/utils/tasking/tasking_helpers.h"

namespace txn_test {

class NamedConn : public WrkOwnerFacts {
public:
    explicit NamedConn(uint32_t n) : name_("user" + std::to_string(n)) {}
    void Describe(DeadlockReportEntry *e) const override {
        e->user = name_;
        e->statement = "update t";
    }

private:
    std::string name_;
};

// A connection: lock owner, lock state on the database's lock manager, and a
// worker task that runs its work.
struct Conn {
    WrkLockOwner owner;
    NamedConn facts;
    ConnLockState state;
    tasking_test::Body body;
    Task *task = nullptr;
    std::atomic<WorkerContext *> worker{nullptr};
    std::function<void()> fn;
    Conn(uint32_t number, LockManager *m) : facts(number) {
        owner.number = number;
        owner.facts = &facts;
        lockstate_init(&state, &owner, m->tables);
        EXPECT_TRUE(lockstate_attach_rows(&state, m));
    }
    ~Conn() { lockstate_destroy(&state); }
    void start() {
        body.fn = [this] {
            Task *self = tsk_current();
            wrk_context_create(self);
            WorkerContext *w = static_cast<WorkerContext *>(self->task_data);
            w->wait.owner = &owner;
            worker.store(w);
            fn();
            worker.store(nullptr);
            wrk_context_destroy(self);
        };
        task = tasking_test::spawn(body, "connection");
        ASSERT_NE(task, nullptr);
    }
    bool join() { return tasking_test::finished(body, task); }
    // True once its worker sleeps in a lock wait.
    bool waiting() {
        return tasking_test::eventually([&] {
            WorkerContext *w = worker.load();
            if (!w || !owner.blocker_number) return false;
            tsk_lock(&w->wait.flag_lock);
            bool s = (w->wait.waited & WRK_BIT_LOCK_END) != 0;
            tsk_unlock(&w->wait.flag_lock);
            return s;
        });
    }
    // Commit: row lock objects first, then the transaction's locks.
    void commit(std::initializer_list<RowLock *> objs) {
        for (RowLock *o : objs) rowlock_release(o, o->held);
        locks_end_transaction(&state);
    }
};

}  // namespace txn_test
