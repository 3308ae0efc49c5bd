// The log page sender and its timer (see log_page_sender.h).
#include "engine/log/log_page_sender.h"

#include "engine/log/redo_log.h"
#include "engine/server/database.h"
#include "engine/txn/worker_bind.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/light_lock.h"

void LogPageTimer::OnExpire() { sender_->Queue(); }

LogPageSender::LogPageSender(Database *db, RedoLog *log, uint32_t interval_seconds)
    : database_(db), log_(log), interval_ms_(interval_seconds * 1000u), timer_(this) {
    // Arming waits for the constructor body because a firing reads queued_, which is declared
    // after timer_ and so initialised later. An interval of 2 seconds arms 2000 ms.
    timer_.Arm(interval_ms_);
}

LogPageSender::~LogPageSender() {
    // No firing after this, and no queued run left to touch the sender.
    timer_.Cancel();
    while (queued_.load()) tsk_sleep_ms(1);
}

void LogPageSender::Queue() {
    int expected = 0;
    // Only the change from 0 to 1 queues the item; a firing that finds 1 is dropped.
    if (!queued_.compare_exchange_strong(expected, 1)) return;
    tsk_queue_deferred_call(this);
}

void LogPageSender::Execute() {
    Database *db = database_;
    if (db->State() != DB_STATE_RUNNING || !(db->Flags() & DB_FLAG_LOG_APPENDING)) return;
    db->AddRef();
    if (wrk_attach_database(db, 1u << DB_STATE_RUNNING)) {
        log_->Flush();
        flushes_.fetch_add(1);
        // Armed only after the flush, so the interval counts from its end and a slow flush delays
        // the next one.
        timer_.Arm(interval_ms_);
        wrk_detach_database();
    }
    db->Release();
}

// The destructor waits for this zero, so the sender must not be touched after the store.
void LogPageSender::Done() { queued_.store(0); }
