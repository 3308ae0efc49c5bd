// The process millisecond clock: a steady source, the time keeper's stored
// tick, and the wrap-safe 64-bit reader with its local-time anchor.
//
// Invariants: clock_ms() never decreases and starts at 3,600,000; the value
// read by clock_read_ms() never decreases, also when several threads read at
// once (the last reading moves forward by compare-and-swap only).
#include "utils/unix/clock.h"

#include <time.h>
#include <atomic>
#include <mutex>

#include "engine/values/datetime.h"

namespace {

constexpr int64_t kOriginLeadMs = 3600 * 1000;

int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Origin of clock_ms(): the monotonic time of the first use, less one hour.
std::atomic<int64_t> g_origin{INT64_MIN};
std::atomic<int64_t> g_stored{0};
std::atomic<bool> g_keeper{false};

std::atomic<uint64_t> g_last{0};
std::once_flag g_anchor_once;
uint64_t g_anchor_reading;
a_timestamp g_anchor_ts;

int64_t source_now() {
    int64_t now = monotonic_ms();
    int64_t origin = g_origin.load(std::memory_order_acquire);
    if (origin == INT64_MIN) {
        int64_t want = now - kOriginLeadMs;
        // Concurrent first calls agree on one origin: the first stored wins.
        if (!g_origin.compare_exchange_strong(origin, want, std::memory_order_acq_rel)) want = origin;
        origin = want;
    }
    int64_t v = now - origin;
    return v < 0 ? 0 : v;
}

}  // namespace

int64_t clock_ms() {
    if (g_keeper.load(std::memory_order_acquire)) return g_stored.load(std::memory_order_acquire);
    return source_now();
}

void clock_keeper_update() { clock_keeper_store(source_now()); }

void clock_keeper_store(int64_t ms) {
    g_stored.store(ms, std::memory_order_release);
    g_keeper.store(true, std::memory_order_release);
}

void clock_keeper_stop() { g_keeper.store(false, std::memory_order_release); }

uint64_t clock_advance(uint64_t last, uint64_t source) {
    uint64_t cand = (last & ~uint64_t(0x7FFFFFFF)) | (source & 0x7FFFFFFF);
    cand &= ~(uint64_t(1) << 63);
    if (last > cand && last - cand > (uint64_t(1) << 30)) cand += uint64_t(1) << 31;
    return cand;
}

uint64_t clock_read_ms() {
    uint64_t src = uint64_t(clock_ms());
    uint64_t last = g_last.load(std::memory_order_acquire);
    uint64_t next;
    for (;;) {
        next = clock_advance(last, src);
        // A reader that raced behind another one keeps the newer reading:
        // the clock never moves backwards for anyone.
        if (next < last && last - next <= (uint64_t(1) << 30)) {
            next = last;
            break;
        }
        if (g_last.compare_exchange_weak(last, next, std::memory_order_acq_rel)) break;
    }
    std::call_once(g_anchor_once, [next] {
        g_anchor_reading = next;
        dt_now_timestamp(&g_anchor_ts);
    });
    return next;
}

void clock_read_ms(uint64_t *reading) { *reading = clock_read_ms(); }

int64_t clock_diff_ms(uint64_t a, uint64_t b) { return int64_t(a - b); }
int64_t clock_diff_us(uint64_t a, uint64_t b) { return int64_t(a - b) * 1000; }

void clock_to_timestamp_at(uint64_t reading, a_timestamp *ts, uint64_t anchor_reading, const a_timestamp &anchor_ts) {
    if (reading == 0) {
        ts->minutes = 0;
        ts->micros = 0;
        return;
    }
    int64_t us = int64_t(reading - anchor_reading) * 1000 + anchor_ts.micros;
    int64_t min = us / 60000000;
    int64_t rem = us % 60000000;
    if (rem < 0) {  // floor division, non-negative remainder
        rem += 60000000;
        min -= 1;
    }
    ts->minutes = uint32_t(int64_t(anchor_ts.minutes) + min);
    ts->micros = uint32_t(rem);
}

void clock_to_timestamp_first(uint64_t reading, a_timestamp *ts) {
    clock_read_ms();  // makes sure the anchor exists
    clock_to_timestamp_at(reading, ts, g_anchor_reading, g_anchor_ts);
}

int32_t tz_offset_seconds() {
    tzset();
    // The reentrant form gives the offset in force now, daylight saving time
    // included, without reading the process-wide timezone variables.
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return int32_t(tm.tm_gmtoff);
}
