// What a connection derives from its options, kept ready for the statement
// code: the cached settings, its internal option list, its date-name sets,
// its random state and its default timestamps.
//
// The cached settings are an immutable record (a_conn_settings) the
// connection holds by shared pointer. conn_refresh_settings builds a new
// record from the connection's option set and replaces the held one; a
// holder of the old record (a statement's option snapshot) keeps it and its
// values unchanged. Whoever changes a connection's options calls the
// refresh; after it the refresh hook runs (the procedure context retakes its
// option snapshot there).
//
// Connection::NextDefaultTimestamp hands out the database's default
// timestamps: under the database's default-timestamp lock, strictly later
// than the last one of that zone handed out to any connection of the
// database, so no two connections ever get one value.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "engine/values/datetime_text.h"

class Connection;
struct a_tuning_store;

// Bits of a_conn_settings::option_flags.
enum : uint32_t {
    CONN_OPT_BLOCKING = 0x01,
    CONN_OPT_ANSINULL = 0x02,
    CONN_OPT_ANSI_BLANKS = 0x04,
    CONN_OPT_ANSI_INTEGER_OVERFLOW = 0x08,
    CONN_OPT_DIVIDE_BY_ZERO_ERROR = 0x10,
    CONN_OPT_CONVERSION_ERROR = 0x20,  // asks for conversion errors with their details
    CONN_OPT_STRING_RTRUNCATION = 0x40,
    CONN_OPT_TRUNCATE_TIMESTAMPS = 0x80,
    CONN_OPT_FLOAT_AS_DOUBLE = 0x100,
    CONN_OPT_QUOTED_IDENTIFIER = 0x200,
};

struct a_conn_settings {
    uint32_t generation = 0;  // counts the refreshes of the connection
    uint32_t option_flags = 0;
    uint8_t precision = 30, scale = 6;  // default numeric precision and scale
    uint8_t date_order = 2;             // 1 YMD, 2 MDY, 3 DMY
    uint8_t nearest_century = 50;
    uint8_t first_day_of_week = 7;
    // 'e' an error, 'w' a warning, else ignored (on_charset_conversion_failure).
    char conversion_failure = 'i';
    uint8_t isolation_level = 0;
    uint8_t optimization_goal = 2, optimization_level = 9, optimization_workload = 1, user_estimates = 3;
    uint32_t max_query_tasks = 0;
    uint32_t default_timestamp_increment = 1;
    uint64_t blocking_timeout_ms = 0;
    uint64_t request_timeout_s = 0;
    int32_t time_zone_adjustment = 0;  // minutes
    std::string date_format, time_format, timestamp_format;
};

// The connection's cached settings, built on first use.
std::shared_ptr<const a_conn_settings> conn_settings(Connection *c);
// Rebuilds the cached settings and the date-name sets from the options,
// then runs the refresh hook.
void conn_refresh_settings(Connection *c);
// What the connection's options tell its presentation: empty strings sent
// as NULL (tds_empty_string_is_null) and, while the server's
// debugging-information setting is on, the protocol trace (on unless
// suppress_tds_debugging). The refresh and the login call it.
void conn_apply_presentation_options(Connection *c);
void conn_set_refresh_hook(void (*hook)(Connection *c));

// The connection's internal (hidden) option list, made on first use.
a_tuning_store *conn_internal_options(Connection *c);

// A connection's two date-name sets (CHAR and NCHAR text): the built-in
// names unless the database gives its own; `longest` is the longest name.
struct a_conn_date_names {
    a_date_names char_names;
    a_date_names nchar_names;
};
// The sets, made on first use (the connection's date text then uses the
// CHAR set).
a_conn_date_names *conn_date_names(Connection *c);
// Frees the sets (the connection's destruction does).
void conn_free_date_names(Connection *c);

// A fresh, non-zero random state for a new connection.
int32_t conn_random_seed();
