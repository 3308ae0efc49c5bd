// The property table's queries, the counters of connections and databases,
// and the property answers of connections, databases and the server.
#include "engine/request/properties.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "engine/ddl/options.h"
#include "engine/log/redo_log.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/collations.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "engine/store/page_cache.h"
#include "utils/locale/charset_tables.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/light_lock.h"
#include "utils/unix/clock.h"

// Answers questions about properties by number: a number below PROP_ROWS is looked up in
// kPropRows, a higher one in the option table after subtracting PROP_OPTION_BASE. The connection
// counters are atomic words that clamp at the ends of the 32-bit range instead of wrapping. Each
// of the three getters empties the caller's value, finds its object and copies the answer out as
// text, holding the slot lock for a connection and a reference for a database. The assertions keep
// the counter numbering equal to the property numbering, since one number serves for both.
static_assert(int(CONN_COUNTER_FIRST) == int(PROP_CONN_COUNTER_FIRST) &&
              int(CONN_COUNTER_COUNT) == int(PROP_CONN_COUNTER_COUNT));
// Database counters start at property number 0, so the last number plus one is their count.
static_assert(int(DB_COUNTER_COUNT) == int(PROP_DB_COUNTER_LAST) + 1);
static_assert(int(SRV_SERVER_COUNTER_FIRST) == int(PROP_SERVER_COUNTER_FIRST) &&
              int(SRV_SERVER_COUNTER_COUNT) == int(PROP_SERVER_COUNTER_LAST) - int(PROP_SERVER_COUNTER_FIRST) + 1);
// Options begin exactly where the table rows end, so no number can be both a row and an option.
static_assert(int(PROP_OPTION_BASE) == int(PROP_ROWS));

namespace {

const a_prop_row *row_of(int n) { return n >= 0 && n < PROP_ROWS ? &kPropRows[n] : nullptr; }

// The option row a number above 355 names; null for a reserved or missing row.
const a_option_row *option_of(int n) {
    // Guards the unsigned subtraction below, which would wrap to a huge row number for a smaller
    // n.
    if (n < PROP_OPTION_BASE) return nullptr;
    const a_option_row *row = opt_row(uint32_t(n - PROP_OPTION_BASE));
    return row != nullptr && row->name[0] != '\0' ? row : nullptr;
}

// Clamps to the 32-bit range: -5 becomes 0 and 4294967300 becomes 4294967295.
uint32_t saturate(int64_t v) { return v < 0 ? 0 : v > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(v); }

// A failed exchange reloads cur, so the delta is applied again to the newest value and no
// concurrent update is lost. What the clamp cuts off is forgotten: 3 with a delta of -5 gives 0,
// and a later +2 gives 2.
void add_saturating(std::atomic<uint32_t> *word, int64_t delta) {
    uint32_t cur = word->load();
    while (!word->compare_exchange_weak(cur, saturate(int64_t(cur) + delta))) {
    }
}

bool in_conn_range(int n) { return n >= PROP_CONN_COUNTER_FIRST && n <= PROP_CONN_COUNTER_LAST; }

}  // namespace

// ---- the table ----

const char *prop_name(int n) {
    // Table rows are tried first; null means that the number names neither a row nor a usable
    // option.
    if (const a_prop_row *r = row_of(n)) return r->name;
    const a_option_row *o = option_of(n);
    return o != nullptr ? o->name : nullptr;
}

// Table rows each have their own message at PROP_MESSAGE_BASE + n, while all options share one
// message formatted with the option's name. With a usable buffer the text is terminated even on
// failure.
bool prop_description(int n, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return false;
    buffer[0] = '\0';
    msg_catalog *catalog = msg_server_catalog();
    if (catalog == nullptr) return false;
    size_t length = 0;
    if (row_of(n) != nullptr)
        length = msg_get_text(catalog, PROP_MESSAGE_BASE + uint32_t(n), buffer, size);
    else if (const a_option_row *o = option_of(n))
        length = msg_format(catalog, PROP_OPTION_MESSAGE, buffer, size, o->name);
    // Zero length counts as failure, so anything the catalog call may have left in the buffer is
    // dropped.
    if (length == 0) buffer[0] = '\0';
    return length > 0;
}

bool prop_is_cumulative(int n) {
    const a_prop_row *r = row_of(n);
    return r != nullptr && (r->kind & PROP_KIND_CUMULATIVE) != 0;
}

bool prop_is_numeric(int n) {
    const a_prop_row *r = row_of(n);
    return r != nullptr && (r->kind & PROP_KIND_NUMERIC) != 0;
}

// Gives 0 for option numbers as well as unknown ones, so code that serves options must recognise
// them before it tests the scope.
uint8_t prop_scope(int n) {
    const a_prop_row *r = row_of(n);
    return r != nullptr ? r->scope : 0;
}

bool prop_is_private(int n) {
    const a_prop_row *r = row_of(n);
    return r != nullptr && (r->flags & PROP_FLAG_PRIVATE) != 0;
}

// The reverse of prop_name. Names are compared with the current connection's database, or with a
// null database when there is no connection. The table is searched before the options, so a table
// row wins if both hold a matching name; -1 means no match.
int prop_number(const char *name) {
    if (name == nullptr) return -1;
    Connection *c = conn_current();
    const Database *db = c != nullptr ? c->current_database : nullptr;
    for (int n = 0; n < PROP_ROWS; ++n)
        if (db_compare_names(name, kPropRows[n].name, db) == 0) return n;
    for (uint32_t row = 0; row < OPT_BUILTIN_ROWS; ++row) {
        const a_option_row *o = opt_row(row);
        // Reserved rows have blank names and are skipped, so a blank argument cannot return the
        // number of one.
        if (o->name[0] != '\0' && db_compare_names(name, o->name, db) == 0) return PROP_OPTION_BASE + int(row);
    }
    return -1;
}

// ---- counters ----

uint32_t server_counters(int n) { return prop_server_counter(n); }

// A number outside the connection range is ignored, which lets callers pass numbers of other
// counters without checking them.
void Connection::AddToCounter(int n, int64_t delta) {
    if (in_conn_range(n) && srv_counting_on()) add_saturating(&counters[n - CONN_COUNTER_FIRST], delta);
}

// On false, out is left untouched; connection_value takes false to mean that the property is no
// counter and goes on to its switch.
bool Connection::GetCounter(int n, uint32_t *out) const {
    if (!in_conn_range(n)) return false;
    *out = counters[n - CONN_COUNTER_FIRST].load();
    return true;
}

// Counts twice, for the connection and for the whole server; with a null connection the server's
// total still moves.
void prop_conn_counter_add(Connection *c, int n, int64_t delta) {
    if (!srv_counting_on()) return;
    if (c != nullptr) c->AddToCounter(n, delta);
    prop_server_counter_add(n, delta);
}

// While counting is off the fallback is returned even if the connection still holds an earlier
// count.
uint32_t prop_conn_counter(const Connection *c, int n, uint32_t fallback) {
    uint32_t v = fallback;
    if (c == nullptr || !srv_counting_on() || !c->GetCounter(n, &v)) return fallback;
    return v;
}

// Adds to exactly one place: the connection's counter when it can be used, otherwise the caller's
// word. The word therefore still moves while counting is off. It is updated without atomics, so
// the caller must keep other threads from it.
void prop_conn_counter_bump(Connection *c, uint32_t *word, int n, int64_t delta) {
    if (c != nullptr && in_conn_range(n) && srv_counting_on()) {
        c->AddToCounter(n, delta);
    } else if (word != nullptr) {
        *word = saturate(int64_t(*word) + delta);
    }
}

// Adds to the database and the connection but, unlike prop_conn_counter_add, not to the server's
// total. Either pointer may be null.
void prop_counter_add_saturating(Database *counters, Connection *c, int n, int64_t delta) {
    if (!srv_counting_on()) return;
    if (counters != nullptr) counters->AddToCounter(n, delta);
    if (c != nullptr) c->AddToCounter(n, delta);
}

// The same with the first two arguments swapped; their types pick the overload.
void prop_counter_add_saturating(Connection *c, Database *counters, int n, int64_t delta) {
    prop_counter_add_saturating(counters, c, n, delta);
}

void prop_db_counter_set(Database *db, int n, uint32_t value) {
    if (db != nullptr) db->SetCounter(n, value);
}

// ---- values ----

void prop_value_set(a_prop_value *v, const char *text) {
    // Null text gives an empty value, and text longer than PROP_VALUE_MAX bytes is cut there. The
    // text array needs one byte more for the terminator.
    size_t n = text != nullptr ? strnlen(text, PROP_VALUE_MAX) : 0;
    if (n) memcpy(v->text, text, n);
    v->text[n] = '\0';
    v->length = n;
}

void prop_value_set_u64(a_prop_value *v, uint64_t n) {
    // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
    char text[24];
    snprintf(text, sizeof text, "%" PRIu64, n);
    prop_value_set(v, text);
}

void prop_value_set_i64(a_prop_value *v, int64_t n) {
    char text[24];
    snprintf(text, sizeof text, "%" PRId64, n);
    prop_value_set(v, text);
}

void prop_value_set_yes_no(a_prop_value *v, bool yes) { prop_value_set(v, yes ? "Yes" : "No"); }

namespace {

const char *charset_text(const CharsetDef *cs) { return cs != nullptr ? cs->name() : ""; }

// The connection's answer; called under its slot lock.
bool connection_value(Connection *c, int n, a_prop_value *out) {
    // Options come before the scope test, because prop_scope gives 0 for them and the test would
    // refuse them all.
    if (const a_option_row *o = option_of(n)) {
        char text[PROP_VALUE_MAX + 1];
        opt_row_text(&c->options, uint32_t(n - PROP_OPTION_BASE), text, sizeof text, nullptr);
        // A hidden option still succeeds but with empty text, so its value is not disclosed.
        prop_value_set(out, (o->flags & OPT_FLAG_HIDDEN) != 0 ? "" : text);
        return true;
    }
    if ((prop_scope(n) & PROP_SCOPE_CONNECTION) == 0) return false;
    uint32_t counter = 0;
    // Reads the counter whether or not counting is on, so counts gathered earlier stay visible.
    if (c->GetCounter(n, &counter)) {
        prop_value_set_u64(out, counter);
        return true;
    }
    // May be null: the character set answers are then empty, while the database number fails.
    Database *db = c->database;
    switch (n) {
    case PROP_NAME: prop_value_set(out, c->GetName()); return true;
    case PROP_USERID: prop_value_set(out, c->UserName()); return true;
    case PROP_NUMBER: prop_value_set_u64(out, c->GetNumber()); return true;
    case PROP_LAST_STATEMENT:
    case PROP_CURRENT_STATEMENT: prop_value_set(out, c->statement_text.c_str()); return true;
    case PROP_UNCOMMIT_OP: prop_value_set_u64(out, conn_uncommitted_ops(c)); return true;
    case PROP_CHAR_SET: prop_value_set(out, db ? charset_text(db->CharCharset()) : ""); return true;
    case PROP_NCHAR_CHAR_SET: prop_value_set(out, db ? charset_text(db->NcharCharset()) : ""); return true;
    case PROP_TIME_ZONE_ADJUSTMENT:
        // The cast takes the low 32 bits as signed, so 0xFFFFFFC4 is shown as -60.
        prop_value_set_i64(out, int32_t(opt_get(&c->options, OPT_TIME_ZONE_ADJUSTMENT)));
        return true;
    case PROP_LAST_IDENTITY: prop_value_set_i64(out, c->last_identity); return true;
    case PROP_DATABASE_NUMBER:
        if (db == nullptr) return false;
        prop_value_set_u64(out, db->Number());
        return true;
    case PROP_IS_INTERNAL: prop_value_set_yes_no(out, c->IsInternal()); return true;
    case PROP_IS_HTTP: prop_value_set_yes_no(out, c->http_connection); return true;
    case PROP_DISCONNECT_REASON: prop_value_set_u64(out, uint32_t(c->disconnect_reason.load())); return true;
    case PROP_APPROXIMATE_CPU_TIME: {
        char text[32];
        // Milliseconds become seconds with three decimals: 1234 gives "1.234".
        snprintf(text, sizeof text, "%.3f", double(c->cpu_used_ms) / 1000.0);
        prop_value_set(out, text);
        return true;
    }
    default: return false;
    }
}

}  // namespace

bool conn_get_property(uint32_t number, int n, const char *, a_prop_value *out) {
    prop_value_set(out, nullptr);
    // Tested on the full number before it is cut to 16 bits, where 65537 would turn into 1.
    if (number == 0 || number > Server::LastNumber()) return false;
    Connection *c = conn_find_slot_locked(uint16_t(number));
    // Returns without unlocking, so a failed lookup must leave no slot lock held.
    if (c == nullptr) return false;
    // The answer is copied into out while the slot is locked, so out stays valid after the
    // connection changes or goes away.
    bool ok = connection_value(c, n, out);
    // Unlocked by the number looked up: a connection just put in its slot
    // may not carry its number yet, and conn_slot_unlock would then leave
    // the slot locked.
    tsk_unlock(srv_current()->SlotLock(uint16_t(number)));
    if (!ok) prop_value_set(out, nullptr);
    return ok;
}

// Takes no lock here. A false return leaves the value empty, because it is cleared first and each
// failing case returns before setting it.
bool srv_get_property(int n, a_prop_value *out) {
    prop_value_set(out, nullptr);
    Server *s = srv_current();
    if (s == nullptr || (prop_scope(n) & PROP_SCOPE_SERVER) == 0) return false;
    if (n >= PROP_SERVER_COUNTER_FIRST && n <= PROP_SERVER_COUNTER_LAST) {
        prop_value_set_u64(out, server_counters(n));
        return true;
    }
    // Read once, so the flag cases below test the same copy; a nonzero mask result converts to
    // true.
    const uint32_t flags = s->server_flags;
    switch (n) {
    case PROP_NAME:
    case PROP_SERVER_NAME: prop_value_set(out, s->name.c_str()); return true;
    case PROP_PAGE_SIZE:
        if (g_cache == nullptr) return false;
        prop_value_set_u64(out, g_cache->page_size);
        return true;
    case PROP_PLATFORM: prop_value_set(out, "UNIX"); return true;
    case PROP_MESSAGE_WINDOW_SIZE: prop_value_set(out, "400"); return true;
    case PROP_PRODUCT_NAME: prop_value_set(out, "Orvane"); return true;
    case PROP_PRODUCT_VERSION: prop_value_set(out, "10.0.1.3715"); return true;
    case PROP_CONNS_DISABLED: prop_value_set_yes_no(out, flags & SRV_FLAG_CONNECTIONS_DISABLED); return true;
    case PROP_CHAR_SET: prop_value_set(out, charset_label_text(kSchemeOwn)); return true;
    case PROP_DEFAULT_COLLATION: {
        const CollationDef *c = default_collation();
        prop_value_set(out, c != nullptr ? c->name : "");
        return true;
    }
    // Seconds become minutes: 19800 gives 330 and -12600 gives -210.
    case PROP_TIME_ZONE_ADJUSTMENT: prop_value_set_i64(out, tz_offset_seconds() / 60); return true;
    case PROP_RUNNING_DATABASES: prop_value_set_u64(out, s->DatabaseCount()); return true;
    case PROP_CONNECTION_COUNT: prop_value_set_u64(out, s->connection_count.load()); return true;
    case PROP_ACTIVE_REQUEST_PEAK: prop_value_set_u64(out, uint32_t(s->requests_peak.load())); return true;
    case PROP_COLLECT_STATISTICS: prop_value_set_yes_no(out, flags & SRV_FLAG_COLLECT_STATISTICS); return true;
    case PROP_IS_NETWORK_SERVER: prop_value_set_yes_no(out, flags & SRV_FLAG_NETWORK_SERVER); return true;
    case PROP_IS_RUNTIME_SERVER: prop_value_set_yes_no(out, flags & SRV_FLAG_RESTRICTED_RUNTIME); return true;
    case PROP_BUILD_PRODUCTION: prop_value_set(out, "Yes"); return true;
    case PROP_REMEMBER_LAST_STATEMENT:
        prop_value_set_yes_no(out, flags & SRV_FLAG_REMEMBER_LAST_STATEMENT);
        return true;
    case PROP_REMEMBER_LAST_PLAN: prop_value_set_yes_no(out, flags & SRV_FLAG_REMEMBER_LAST_PLAN); return true;
    case PROP_IS_KJ: prop_value_set_yes_no(out, flags & SRV_FLAG_ANALYTIC_STORE); return true;
    case PROP_START_TIME:
        // The start time is withheld until startup has finished, so its text is not read before
        // then.
        if (s->startup_finished.load() == 0) return false;
        prop_value_set(out, s->start_time_text);
        return true;
    case PROP_IS_FIPS_AVAILABLE: prop_value_set(out, "No"); return true;
    case PROP_FIPS_MODE: prop_value_set_yes_no(out, flags & SRV_FLAG_FIPS); return true;
    case PROP_START_DB_PERMISSION: {
        static const char *const kWords[] = {"DBA", "none", "all"};
        int level = s->start_database_level;
        // The level indexes the words, 0 for "DBA" to 2 for "all"; another level succeeds with
        // empty text.
        prop_value_set(out, level >= 0 && level <= 2 ? kWords[level] : "");
        return true;
    }
    case PROP_REQUEST_TIMING: prop_value_set_yes_no(out, flags & SRV_FLAG_REQUEST_TIMING); return true;
    case PROP_CACHE_SIZING_STATISTICS:
        prop_value_set_yes_no(out, flags & SRV_FLAG_CACHE_SIZING_STATISTICS);
        return true;
    case PROP_DEBUGGING_INFORMATION:
        prop_value_set_yes_no(out, flags & SRV_FLAG_DEBUGGING_INFORMATION);
        return true;
    case PROP_MAX_CONNECTIONS: prop_value_set_u64(out, s->connection_limit); return true;
    case PROP_FIRST_OPTION: prop_value_set_u64(out, PROP_OPTION_BASE); return true;
    case PROP_LAST_OPTION:
    // The last number is inclusive, hence the minus one: a base of 400 with 100 rows would end at
    // 499.
    case PROP_LAST_CONNECTION_PROPERTY: prop_value_set_u64(out, uint32_t(PROP_OPTION_BASE) + OPT_BUILTIN_ROWS - 1); return true;
    case PROP_LAST_DATABASE_PROPERTY:
    case PROP_LAST_SERVER_PROPERTY: prop_value_set_u64(out, PROP_DB_FILE_FRAGMENTS); return true;
    case PROP_STARTUP_FINISHED: prop_value_set_yes_no(out, s->startup_finished.load() != 0); return true;
    case PROP_SHUTDOWN_REASON: prop_value_set_u64(out, uint32_t(s->ShutdownReason())); return true;
    case PROP_FATAL_STATUS: prop_value_set_u64(out, s->FatalStatus()); return true;
    case PROP_LINKS_STARTED: prop_value_set_yes_no(out, s->links_started.load() != 0); return true;
    default: return false;
    }
}

namespace {

// Reads a decimal file number from 0 to 15; null or empty text means file 0. "12" goes through 1
// to 12, "16" fails the final test, and "160" fails at its third digit. Checking v before each
// multiplication keeps it at 159 or less, so long input cannot overflow.
bool file_index(const char *text, uint32_t *out) {
    if (text == nullptr || *text == '\0') {
        *out = 0;
        return true;
    }
    uint32_t v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || v > 15) return false;
        v = v * 10 + uint32_t(*p - '0');
    }
    if (v > 15) return false;
    *out = v;
    return true;
}

// The database's answer; the caller holds a reference.
bool database_value(Database *db, int n, const char *extra, a_prop_value *out) {
    // Also refuses negative and option numbers, whose scope is 0, so the counter test below needs
    // only an upper bound.
    if ((prop_scope(n) & PROP_SCOPE_DATABASE) == 0) return false;
    if (n <= PROP_DB_COUNTER_LAST) {
        prop_value_set_u64(out, db->GetCounter(n));
        return true;
    }
    switch (n) {
    case PROP_NAME:
    case PROP_ALIAS: prop_value_set(out, db->Name()); return true;
    case PROP_FILE: prop_value_set(out, db->FileName()); return true;
    case PROP_PAGE_SIZE: prop_value_set_u64(out, db->page_size); return true;
    case PROP_LOG_NAME: prop_value_set(out, db->logs.log_name.c_str()); return true;
    case PROP_LOG_MIRROR_NAME: prop_value_set(out, db->logs.mirror_name.c_str()); return true;
    case PROP_CHAR_SET: prop_value_set(out, charset_text(db->CharCharset())); return true;
    case PROP_NCHAR_CHAR_SET: prop_value_set(out, charset_text(db->NcharCharset())); return true;
    case PROP_COLLATION: prop_value_set(out, db->collation.c_str()); return true;
    case PROP_NCHAR_COLLATION: prop_value_set(out, db->collation2.c_str()); return true;
    case PROP_CAPABILITIES: {
        char text[40];
        // The highest word comes first, so the four read as one 32-digit hexadecimal number with
        // capabilities[0] at its end.
        snprintf(text, sizeof text, "%08X%08X%08X%08X", db->capabilities[3], db->capabilities[2],
                 db->capabilities[1], db->capabilities[0]);
        prop_value_set(out, text);
        return true;
    }
    case PROP_SNAPSHOT_ISOLATION_STATE: {
        static const char *const kStates[] = {"On", "Off", "in_transition_to_off", "in_transition_to_on"};
        int state = db->snapshot_isolation_state.load();
        // Checked before indexing, as only states 0 to 3 have a word.
        if (state < 0 || state > 3) return false;
        prop_value_set(out, kStates[state]);
        return true;
    }
    case PROP_FILE_SIZE: {
        uint32_t index = 0;
        // The extra argument picks the file; a malformed number and an empty file slot both fail.
        if (!file_index(extra, &index) || db->files[index] == nullptr) return false;
        prop_value_set_u64(out, db->files[index]->page_count());
        return true;
    }
    case PROP_CURRENT_REDO_POS: {
        RedoLog *log = static_cast<RedoLog *>(db->logs.redo_log);
        if (log == nullptr) return false;
        prop_value_set_u64(out, log->CurrentPosition());
        return true;
    }
    case PROP_SENDING_TRACING_TO:
    case PROP_RECEIVING_TRACING_FROM:
        // No diagnostic tracing runs yet: the database sends and receives none.
        prop_value_set(out, "");
        return true;
    case PROP_IS_READ_ONLY: prop_value_set_yes_no(out, db->IsReadOnly()); return true;
    default: return false;
    }
}

}  // namespace

bool db_get_property(uint32_t number, int n, const char *extra, a_prop_value *out) {
    prop_value_set(out, nullptr);
    if (number >= SRV_DATABASE_SLOTS) return false;
    Database *db = dblist_get(number);
    if (db == nullptr) return false;
    // Only a running database is asked; in another state the short circuit skips database_value
    // and the call fails.
    bool ok = db->State() == DB_STATE_RUNNING && database_value(db, n, extra, out);
    // Reached on success and failure alike, to give back the reference from dblist_get. The
    // database must not be touched after it, which is fine because out holds its own copy.
    db->Release();
    if (!ok) prop_value_set(out, nullptr);
    return ok;
}
