// The checkpoint gate (see checkpoint_gate.h). The queue is a ring of
// waiter records that live on the waiting workers' stacks; a record is
// linked only while its worker sleeps in Enter, and a grant takes it off the
// ring under the lock before the worker is woken with the queue bit.
#include "engine/log/checkpoint_gate.h"

#include "engine/request/connection.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_wait.h"
#include "utils/messages/err_assertion.h"
#include "utils/tasking/task.h"

namespace {

// Wake bits a waiter sleeps for: an exclusive request also ends on a cancel
// and on every-worker-blocked; a shared one on a request for exclusive
// access (the worker wait adds the cancel bit to every wait).
constexpr uint16_t kExclusiveMask = 0x0F;
constexpr uint16_t kSharedMask = 0x0A;

WorkerContext *current_worker() {
    WorkerContext *w = wrk_current();
    if (!w) {
        wrk_context_create(tsk_current_or_adopt());
        w = wrk_current();
    }
    return w;
}

struct GateLock {
    explicit GateLock(LightLock *l) : lock(l) { tsk_lock(lock); }
    ~GateLock() { tsk_unlock(lock); }
    LightLock *lock;
};

}  // namespace

bool CheckpointGate::admits(Connection *c, bool exclusive) const {
    if (checkpoints_ != 0) return false;
    return !exclusive || c->checkpoint_gate_holds >= holds_;
}

void CheckpointGate::grant(Connection *c, bool exclusive) {
    if (exclusive) {
        ++checkpoints_;
    } else {
        ++c->checkpoint_gate_holds;
        ++holds_;
    }
}

void CheckpointGate::enqueue(Waiter *w, bool front) {
    if (!waiters_) {
        w->next = w;
        waiters_ = w;
        return;
    }
    w->next = waiters_->next;
    waiters_->next = w;
    if (!front) waiters_ = w;
}

void CheckpointGate::unlink(Waiter *w) {
    if (!waiters_) return;
    Waiter *p = waiters_;
    do {
        if (p->next == w) break;
        p = p->next;
    } while (p != waiters_);
    if (p->next != w) return;  // not queued
    if (p == w) {
        waiters_ = nullptr;
    } else {
        p->next = w->next;
        if (waiters_ == w) waiters_ = p;
    }
    w->next = nullptr;
}

void CheckpointGate::wake(bool every) {
    while (waiters_) {
        bool any = false;
        Waiter *oldest = waiters_->next;
        Waiter *w = oldest;
        // One pass from the oldest; a grant restarts the pass, since it
        // changes what later waiters are admitted to.
        for (;;) {
            Waiter *next = w->next;
            const bool last = w == waiters_;
            if (admits(w->connection, w->exclusive)) {
                unlink(w);
                grant(w->connection, w->exclusive);
                w->granted = true;
                wrk_post_bits(w->worker, WRK_BIT_QUEUE);
                any = true;
                break;
            }
            if (!every || last) break;
            w = next;
        }
        if (!any) return;
    }
}

int CheckpointGate::Enter(Connection *c, bool exclusive) {
    WorkerContext *self = current_worker();
    Waiter me{self, c, exclusive, false, nullptr};
    tsk_lock(&lock_);
    if (!exclusive && c->checkpoint_gate_holds > 0) {
        grant(c, false);
        tsk_unlock(&lock_);
        return 1;
    }
    if (admits(c, exclusive) && (!waiters_ || owner_)) {
        grant(c, exclusive);
        tsk_unlock(&lock_);
        return 1;
    }
    enqueue(&me, exclusive && owner_ == c);
    tsk_unlock(&lock_);
    const uint16_t got = wrk_wait_mask(exclusive ? kExclusiveMask : kSharedMask);
    tsk_lock(&lock_);
    if (me.granted) {
        tsk_unlock(&lock_);
        // A grant that raced with another wake posted the queue bit too:
        // take it, so that it cannot end a later wait.
        if (got != WRK_BIT_QUEUE) wrk_wait_mask(WRK_BIT_QUEUE);
        return 1;
    }
    unlink(&me);
    // Leaving may admit the waiters that queued behind this one.
    wake(false);
    tsk_unlock(&lock_);
    return 0;
}

void CheckpointGate::Release(Connection *c, uint32_t count) {
    GateLock g(&lock_);
    if (count > c->checkpoint_gate_holds) count = c->checkpoint_gate_holds;
    c->checkpoint_gate_holds -= count;
    holds_ -= count;
    if (owner_ == c && c->checkpoint_gate_holds == 0) owner_ = nullptr;
    wake(false);
}

void CheckpointGate::ReleaseAll(Connection *c) { Release(c, c->checkpoint_gate_holds); }

void CheckpointGate::ReleaseOne(Connection *c) {
    if (c->checkpoint_gate_holds > 0) Release(c, 1);
}

void CheckpointGate::EndCheckpoint(Connection *c, bool hand_over) {
    {
        GateLock g(&lock_);
        if (checkpoints_ != 0) {
            --checkpoints_;
            if (hand_over) {
                ++c->checkpoint_gate_holds;
                ++holds_;
                owner_ = c;
            }
            wake(hand_over);
            return;
        }
    }
    ReleaseOne(c);
}

int CheckpointGate::BeginCheckpoint(Connection *c) {
    if (!Enter(c, true)) return 0;
    checkpoint_count_.fetch_add(1);
    Connection *backup;
    {
        GateLock g(&lock_);
        backup = backup_connection_;
    }
    if (backup && backup != c) err_assertion(0, CKPT_GATE_ERR_BACKUP_ACTIVE, "Attempting checkpoint while backup active");
    if (!extension_) return 1;
    if (extension_->TakesCheckpoint(c)) return 1;
    EndCheckpoint(c, false);
    extension_->ResetAutomaticCheckpoint();
    return 0;
}

void CheckpointGate::set_backup_connection(Connection *c) {
    GateLock g(&lock_);
    backup_connection_ = c;
}

uint32_t CheckpointGate::holds() {
    GateLock g(&lock_);
    return holds_;
}

uint32_t CheckpointGate::checkpoints_in_progress() {
    GateLock g(&lock_);
    return checkpoints_;
}

Connection *CheckpointGate::owner() {
    GateLock g(&lock_);
    return owner_;
}

uint32_t CheckpointGate::waiting() {
    GateLock g(&lock_);
    uint32_t n = 0;
    if (waiters_) {
        Waiter *w = waiters_;
        do {
            ++n;
            w = w->next;
        } while (w != waiters_);
    }
    return n;
}
