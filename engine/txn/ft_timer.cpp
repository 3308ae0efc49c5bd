// The daily diagnostics timer and the 64-bit word-pair routines (ft_timer.h).
#include "engine/txn/ft_timer.h"

#include <mutex>

#include "engine/values/datetime.h"
#include "utils/messages/diag_features.h"

namespace {

std::mutex g_ftt_mutex;
FTTimer *g_ftt = nullptr;

int64_t delay_to_2355() { return int64_t(minutes_until_2355(dt_now_minutes())) * 60000; }

}  // namespace

uint32_t minutes_until_2355(uint32_t now_minutes) {
    // Today's midnight is the minute number of the day's start.
    int64_t d = int64_t(now_minutes / 1440) * 1440 - int64_t(now_minutes) + 1435;
    while (d <= 0) d += 1440;
    return uint32_t(d);
}

void FTTimer::OnExpire() {
    diag_save_now();
    firings++;
    Arm(delay_to_2355());
}

void ftt_start() {
    std::lock_guard<std::mutex> hold(g_ftt_mutex);
    if (g_ftt) return;
    g_ftt = new FTTimer();
    g_ftt->Arm(delay_to_2355());
}

void ftt_stop() {
    FTTimer *t;
    {
        std::lock_guard<std::mutex> hold(g_ftt_mutex);
        t = g_ftt;
        g_ftt = nullptr;
    }
    delete t;  // cancels, waiting for a firing in progress
}

FTTimer *ftt_timer() {
    std::lock_guard<std::mutex> hold(g_ftt_mutex);
    return g_ftt;
}

void atomic_store_u64(volatile uint64_t *target, uint64_t value) {
    uint64_t seen = __atomic_load_n(target, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(target, &seen, value, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
}

uint64_t u64_read(volatile uint64_t *pair) {
    uint64_t v = 0;
    // A compare-and-exchange of 0 with 0 answers the whole current value.
    __atomic_compare_exchange_n(pair, &v, uint64_t(0), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return v;
}

void u64_clear(volatile uint64_t *pair) { atomic_store_u64(pair, 0); }
