// The connection object: the part that the platform layer reads so far (its
// option set and its CURRENT TIMESTAMP state).
//
// NextUniqueTimestamp hands out strictly increasing timestamps per zone (one
// sequence for local time, one for UTC): a reading that is not later than the
// last value handed out becomes the last value plus the option
// default_timestamp_increment (at least one microsecond). The two sequences
// are guarded by a mutex of their own, so concurrent callers (parallel
// branches of one request) never get the same value twice.
//
// ParseInteger / ParseDecimal read integer and decimal literals for the
// connection; they are the value code's parsers (engine/values/compare_convert.h).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "engine/ddl/options.h"
#include "engine/values/timestamp.h"

struct DbFileDatabase;
class Pres;
class YieldAction;
struct a_conn_charset;

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void NextUniqueTimestamp(a_timestamp *ts, bool utc);
    // With truncate_timestamp_values on, cuts the microseconds within each
    // second (an increment below 1,000,000) or within the minute (else) down
    // to a multiple of default_timestamp_increment.
    void TruncateTimestamp(a_timestamp *ts) const;

    // Decimal integer text, signed or unsigned 64-bit; only blanks may follow.
    // False (out unchanged) for anything else or a value out of range.
    bool ParseInteger(const char *text, int64_t *out, bool is_signed) const;
    // Decimal text (length 0: zero-terminated) into the packed form at the
    // precision and scale; the byte count + 2 bytes go to out when given.
    bool ParseDecimal(const char *text, size_t length, uint8_t *out, int precision, int scale) const;

    // The yield actions of the connection's value-string streams that hold a
    // page latch (engine/values/db_stream.h), newest first.
    void AddYieldAction(YieldAction *action);
    void RemoveYieldAction(YieldAction *action);

    a_option_set options;
    // The connection's state word; 1 while it is served over its client
    // link (a link torn down then flags its accepting request).
    int32_t state = 0;
    a_timestamp last_local_ts;
    a_timestamp last_utc_ts;
    YieldAction *yield_actions = nullptr;
    // The database whose temporary file holds the connection's spilled values.
    DbFileDatabase *database = nullptr;
    // Whether the connection is subject to the temporary-space check, and its
    // count of temporary-file pages ("TempFilePages").
    bool temp_space_checked = false;
    uint32_t temp_file_pages = 0;
    // The client's presentation, whether character values are converted for
    // the client, and the conversion state that judges converted values.
    Pres *presentation = nullptr;
    bool converts_charsets = false;
    a_conn_charset *charset = nullptr;

private:
    // Readings of the clock and the zone offset, replaceable for tests.
    friend struct ConnectionTestAccess;
    void (*now_)(a_timestamp *);
    int32_t (*tz_offset_)();
    pthread_mutex_t ts_lock_;
};
