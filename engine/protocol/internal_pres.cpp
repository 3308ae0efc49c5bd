// InternalPres: the hand-over of an internal request's messages.
#include "engine/protocol/internal_pres.h"

#include "engine/request/request_error.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_wait.h"

// Hands messages one at a time from an internal request's worker to the issuing task, and answers
// settings queries from the target. SendMessage fills a single slot and sleeps until RelayMessages
// has passed the slot to the target and stored the result. One light lock guards the slot, the
// queues and the cancel flag. Clearing target_ in EndInternalRequest is the end signal for both
// loops.
InternalPres::InternalPres(Pres *target) : target_(target) {}

namespace {
struct Locked {
    explicit Locked(LightLock *l) : lock(l) { tsk_lock(lock); }
    ~Locked() { tsk_unlock(lock); }
    LightLock *lock;
};
}  // namespace

void InternalPres::AttachWorker(WorkerContext *worker) {
    Locked g(&lock_);
    worker_ = target_ != nullptr ? worker : nullptr;
    // The cancel may have come while worker_ was still null, when RelayMessages could only set the
    // flag; it is passed on here.
    if (worker_ != nullptr && relay_cancelled_) wrk_cancel(worker_);
}

int InternalPres::SendMessage(uint8_t kind, int32_t code, const char *text) {
    Locked g(&lock_);
    kind_ = kind;
    code_ = code;
    // Only the pointer is kept: the caller's text has to last until this call returns.
    text_ = text;
    pending_ = 1;
    // A wake can mean delivery, cancel or end, so the conditions are tested again each time.
    while (pending_ && target_ != nullptr) {
        if (relay_cancelled_) {
            // The issuing request was cancelled: so is this one.
            if (WorkerContext *self = wrk_current()) wrk_cancel(self);
            err_raise(ERR_INTERRUPTED);
            pending_ = 0;
            return 0;
        }
        if (relay_queue_ != nullptr) tsk_wake_one(&relay_queue_);
        tsk_wait_on_queue(&sender_queue_, &lock_);
    }
    if (target_ == nullptr) {
        pending_ = 0;
        return 0;
    }
    return result_;
}

void InternalPres::RelayMessages() {
    Locked g(&lock_);
    while (target_ != nullptr) {
        if (pending_) {
            result_ = target_->SendMessage(kind_, code_, text_);
            pending_ = 0;
            if (sender_queue_ != nullptr) tsk_wake_one(&sender_queue_);
            continue;
        }
        // After a cancel the issuing task still has to stay until target_ is cleared, so it
        // changes to a wait that does not watch its worker.
        if (relay_cancelled_) {
            tsk_wait_on_queue(&cancelled_queue_, &lock_);
            continue;
        }
        if (wrk_current() == nullptr) {
            // A task without a worker context cannot be cancelled.
            tsk_wait_on_queue(&relay_queue_, &lock_);
            continue;
        }
        // A failed wait counts as a cancel only while the request is still running.
        if (!wrk_wait_queue(&relay_queue_, &lock_) && target_ != nullptr) {
            relay_cancelled_ = 1;
            if (worker_ != nullptr) wrk_cancel(worker_);
            // A sender waiting for its delivery learns of the cancel.
            if (sender_queue_ != nullptr) tsk_wake_one(&sender_queue_);
        }
    }
}

void InternalPres::EndInternalRequest() {
    Locked g(&lock_);
    if (target_ == nullptr) return;
    target_ = nullptr;
    worker_ = nullptr;
    // The issuing task sleeps on one of two queues, chosen by relay_cancelled_; waking the other
    // would leave it asleep for good.
    TaskQueue *q = relay_cancelled_ ? &cancelled_queue_ : &relay_queue_;
    if (*q != nullptr) tsk_wake_one(q);
}

int InternalPres::ReadTwoTexts(PresItem &first, PresItem &second) {
    first = PresItem{};
    second = PresItem{};
    return 0;
}

// Once target_ is cleared, this and the getters below give null, or 0 for the language.
const CharsetDef *InternalPres::CharSet() { return target_ ? target_->CharSet() : nullptr; }
const CharsetDef *InternalPres::NcharCharSet() { return target_ ? target_->NcharCharSet() : nullptr; }
int32_t InternalPres::Language() { return target_ ? target_->Language() : 0; }
msg_catalog *InternalPres::Messages() { return target_ ? target_->Messages() : nullptr; }
msg_catalog *InternalPres::DatabaseMessages() { return target_ ? target_->DatabaseMessages() : nullptr; }
ConnectionConverterSet *InternalPres::Converters() { return target_ ? target_->Converters() : nullptr; }

void InternalPres::ReportFatalError(const a_request_error_state *record) {
    if (target_ != nullptr) target_->ReportFatalError(record);
}
