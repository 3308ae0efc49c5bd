// Connection timestamps and literal parsing.
#include "engine/request/connection.h"

#include "engine/values/compare_convert.h"
#include "engine/values/datetime.h"
#include "engine/values/db_stream.h"
#include "utils/unix/clock.h"

Connection::Connection()
    : last_local_ts{0, 0}, last_utc_ts{0, 0}, now_(dt_now_timestamp), tz_offset_(tz_offset_seconds) {
    pthread_mutex_init(&ts_lock_, nullptr);
}

Connection::~Connection() { pthread_mutex_destroy(&ts_lock_); }

void Connection::AddYieldAction(YieldAction *action) {
    action->next = yield_actions;
    yield_actions = action;
    action->listed = true;
}

void Connection::RemoveYieldAction(YieldAction *action) {
    for (YieldAction **p = &yield_actions; *p; p = &(*p)->next) {
        if (*p == action) {
            *p = action->next;
            break;
        }
    }
    action->next = nullptr;
    action->listed = false;
}

bool Connection::ParseInteger(const char *text, int64_t *out, bool is_signed) const {
    return ::ParseInteger(text, out, is_signed);
}

bool Connection::ParseDecimal(const char *text, size_t length, uint8_t *out, int precision, int scale) const {
    return ::ParseDecimal(text, length, out, precision, scale);
}

void Connection::TruncateTimestamp(a_timestamp *ts) const {
    if (opt_get(&options, OPT_TRUNCATE_TIMESTAMP_VALUES) == 0)
        return;
    uint32_t inc = opt_get(&options, OPT_DEFAULT_TIMESTAMP_INCREMENT);
    if (inc <= 1)
        return;
    if (inc < 1000000) {
        uint32_t second = ts->micros / 1000000;
        uint32_t within = ts->micros % 1000000;
        ts->micros = second * 1000000 + within - within % inc;
    } else {
        ts->micros -= ts->micros % inc;
    }
}

void Connection::NextUniqueTimestamp(a_timestamp *ts, bool utc) {
    a_timestamp now;
    now_(&now);
    TruncateTimestamp(&now);
    if (utc)
        now.minutes = dt_add_minutes(now.minutes, -(tz_offset_() / 60));
    pthread_mutex_lock(&ts_lock_);
    a_timestamp &last = utc ? last_utc_ts : last_local_ts;
    if (dt_timestamp_compare(now, last) != 1) {
        // An increment of 0 would hand out the same value again.
        uint32_t inc = opt_get(&options, OPT_DEFAULT_TIMESTAMP_INCREMENT);
        if (inc == 0)
            inc = 1;
        now = last;
        dt_timestamp_add_microseconds(&now, int32_t(inc > 0x7FFFFFFFu ? 0x7FFFFFFFu : inc));
        TruncateTimestamp(&now);
        // Truncation may cut the step away again; the value must still grow.
        if (dt_timestamp_compare(now, last) != 1) {
            now = last;
            dt_timestamp_add_microseconds(&now, int32_t(inc > 0x7FFFFFFFu ? 0x7FFFFFFFu : inc));
        }
    }
    last = now;
    pthread_mutex_unlock(&ts_lock_);
    *ts = now;
}
