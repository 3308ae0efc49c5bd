// Properties and their counters.
//
// The property table (prop_table.txt, generated into prop_table_gen.h) has
// 356 rows, numbers 0 to 355: a name, a description message (message
// PROP_MESSAGE_BASE + n), scope bits, kind bits and flags. Numbers above 355
// name the database options: 356 + the option's row. Ranges: database
// counters 0-92, connection counters 42-116, server counters 100-152; a
// server property (153-355) answers only with the server scope bit.
//
// Counting is on while the server's statistics flag is (srv_counting_on);
// while it is off no counter changes. Counters are 32-bit words added to
// atomically; the saturating forms clamp at 0 and at the unsigned maximum.
//
// Property values are answered as text into an a_prop_value (at most
// PROP_VALUE_MAX bytes; a longer text is cut). A property that has no value
// answers false and leaves the holder empty.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/request/prop_table_gen.h"

class Connection;
class Database;

enum : uint8_t { PROP_SCOPE_SERVER = 0x1, PROP_SCOPE_DATABASE = 0x2, PROP_SCOPE_CONNECTION = 0x4 };
enum : uint8_t { PROP_KIND_CUMULATIVE = 0x1, PROP_KIND_NUMERIC = 0x2 };
// PROP_FLAG_PRIVATE marks rows that carry another connection's statement,
// plan, user or address text: callers other than a DBA must not be shown
// them for a connection not their own.
enum : uint8_t { PROP_FLAG_VOLATILE = 0x04, PROP_FLAG_NONVOLATILE = 0x08, PROP_FLAG_PRIVATE = 0x10 };
enum : int {
    PROP_DB_COUNTER_LAST = 92,
    PROP_CONN_COUNTER_FIRST = 42,
    PROP_CONN_COUNTER_LAST = 116,
    PROP_CONN_COUNTER_COUNT = PROP_CONN_COUNTER_LAST - PROP_CONN_COUNTER_FIRST + 1,
    PROP_SERVER_COUNTER_FIRST = 100,
    PROP_SERVER_COUNTER_LAST = 152,
    PROP_OPTION_BASE = 356,  // option properties: 356 + option row
};

// ---- the table ----

// The name of property n (above 355: the option's name); null for an unknown
// number or a reserved option row.
const char *prop_name(int n);
// The description of property n in the server's language (above 355 the
// option message with the option's name) into buffer, cut to size - 1 and
// terminated; false (buffer emptied) when n is unknown or no message file
// is loaded.
bool prop_description(int n, char *buffer, size_t size);
bool prop_is_cumulative(int n);  // false above 355
bool prop_is_numeric(int n);     // false above 355
uint8_t prop_scope(int n);       // 0 above 355
bool prop_is_private(int n);     // false above 355
// The first row whose name equals the text under the current connection's
// database's name collation (none: ASCII letters without case), else the
// option of that name (356 + row); -1 when none.
int prop_number(const char *name);

// ---- counters ----

// Server counters (properties 100-152) are kept by the server object
// (prop_server_counter_add / _set / prop_server_counter, server_object.h).
uint32_t server_counters(int n);
// Adds to the connection's counter n (42-116, when a connection is given)
// and to the server counter n (100-152), saturating.
void prop_conn_counter_add(Connection *c, int n, int64_t delta);
// The connection's counter n (42-116) while counting is on, else the default
// (also for a number outside the range or no connection).
uint32_t prop_conn_counter(const Connection *c, int n, uint32_t fallback);
// Adds to the connection's counter n while counting is on, else to *word.
void prop_conn_counter_bump(Connection *c, uint32_t *word, int n, int64_t delta);
// The one saturating add to a property's counters: the database's counter
// (0-92) and the connection's (42-116), each when given and n is in its
// range. The call form with the connection first is an adapter.
void prop_counter_add_saturating(Database *counters, Connection *c, int n, int64_t delta);
void prop_counter_add_saturating(Connection *c, Database *counters, int n, int64_t delta);
// Sets database counter n (0-92) while counting is on.
void prop_db_counter_set(Database *db, int n, uint32_t value);

// ---- values ----

enum : size_t { PROP_VALUE_MAX = 255 };
struct a_prop_value {
    char text[PROP_VALUE_MAX + 1] = "";
    size_t length = 0;
};
void prop_value_set(a_prop_value *v, const char *text);
void prop_value_set_u64(a_prop_value *v, uint64_t n);
void prop_value_set_i64(a_prop_value *v, int64_t n);
void prop_value_set_yes_no(a_prop_value *v, bool yes);

// Connection property n of the connection with that number (found and read
// under its slot lock), or, above 355, its value of option row n - 356;
// extra is the property's argument text (none for most). False when there is
// no such connection or the connection has no value for n.
bool conn_get_property(uint32_t number, int n, const char *extra, a_prop_value *out);
// Server property n: the server counters 100-152 and the settings the server
// object holds; false without the server scope bit or a value.
bool srv_get_property(int n, a_prop_value *out);
// Database property n of database `number` (FileSize: extra names the file
// index, 0-15). The database is held for the whole answer, so one stopping
// meanwhile answers false, never a freed object; false while it is not
// running or for a property it has no value for.
bool db_get_property(uint32_t number, int n, const char *extra, a_prop_value *out);
