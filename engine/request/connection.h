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

class UTCollationImplementationBase;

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

    a_option_set options;
    // The collations of the connection's database: names (identifiers) and
    // texts (fixed words); none until a database is bound, and the parser
    // then classifies and compares under the "C" collation.
    const UTCollationImplementationBase *name_collation = nullptr;
    const UTCollationImplementationBase *text_collation = nullptr;
    a_timestamp last_local_ts;
    a_timestamp last_utc_ts;

private:
    // Readings of the clock and the zone offset, replaceable for tests.
    friend struct ConnectionTestAccess;
    void (*now_)(a_timestamp *);
    int32_t (*tz_offset_)();
    pthread_mutex_t ts_lock_;
};
