// The cached option-derived settings of a connection and the other services
// of expressions it offers: internal options, date names, the random state,
// the current error.
#include "engine/request/conn_settings.h"

#include <ctype.h>

#include <atomic>

#include "engine/catalog/tuning.h"
#include "engine/ddl/options.h"
#include "engine/protocol/pres.h"
#include "engine/request/connection.h"
#include "engine/server/server_object.h"
#include "utils/messages/err_table.h"
#include "utils/unix/clock.h"

namespace {

// Keeps a read-only snapshot of a connection's options, so that expression code reads plain fields
// instead of looking options up. The snapshot is built on first use and replaced as a whole by
// conn_refresh_settings, which also sees to the date names, passes options on to the presentation
// and runs the installed hook. A changed option therefore shows in the snapshot only after a
// refresh, and a holder of an older snapshot keeps it unchanged through its shared pointer. Random
// seeds, the text size limit and the current error's codes are answered here as well.
std::atomic<void (*)(Connection *)> g_refresh_hook{nullptr};

bool on(const a_option_set *o, uint32_t option) { return opt_get(o, option) != 0; }

// A missing option text becomes an empty string, as a std::string can't be made from null.
std::string text_of(const a_option_set *o, uint32_t option) {
    const char *t = opt_text(o, option);
    return t != nullptr ? t : "";
}

std::shared_ptr<const a_conn_settings> build(const Connection *c, uint32_t generation) {
    auto s = std::make_shared<a_conn_settings>();
    const a_option_set *o = &c->options;
    s->generation = generation;
    uint32_t f = 0;
    if (on(o, OPT_BLOCKING)) f |= CONN_OPT_BLOCKING;
    if (on(o, OPT_ANSINULL)) f |= CONN_OPT_ANSINULL;
    if (on(o, OPT_ANSI_BLANKS)) f |= CONN_OPT_ANSI_BLANKS;
    if (on(o, OPT_ANSI_INTEGER_OVERFLOW)) f |= CONN_OPT_ANSI_INTEGER_OVERFLOW;
    if (on(o, OPT_DIVIDE_BY_ZERO_ERROR)) f |= CONN_OPT_DIVIDE_BY_ZERO_ERROR;
    if (on(o, OPT_CONVERSION_ERROR)) f |= CONN_OPT_CONVERSION_ERROR;
    if (on(o, OPT_STRING_RTRUNCATION)) f |= CONN_OPT_STRING_RTRUNCATION;
    if (on(o, OPT_TRUNCATE_TIMESTAMP_VALUES)) f |= CONN_OPT_TRUNCATE_TIMESTAMPS;
    if (on(o, OPT_FLOAT_AS_DOUBLE)) f |= CONN_OPT_FLOAT_AS_DOUBLE;
    if (on(o, OPT_QUOTED_IDENTIFIER)) f |= CONN_OPT_QUOTED_IDENTIFIER;
    s->option_flags = f;
    s->precision = uint8_t(opt_get(o, OPT_PRECISION));
    s->scale = uint8_t(opt_get(o, OPT_SCALE));
    s->date_order = uint8_t(opt_get(o, OPT_DATE_ORDER));
    s->nearest_century = uint8_t(opt_get(o, OPT_NEAREST_CENTURY));
    s->first_day_of_week = uint8_t(opt_get(o, OPT_FIRST_DAY_OF_WEEK));
    const char *failure = opt_text(o, OPT_ON_CHARSET_CONVERSION_FAILURE);
    // Only the first letter counts, in either case: "Error" gives 'e' and "WARNING" gives 'w'. A
    // missing, empty or other text falls back to 'i'.
    char mode = failure != nullptr ? char(tolower(static_cast<unsigned char>(failure[0]))) : 'i';
    s->conversion_failure = mode == 'e' || mode == 'w' ? mode : 'i';
    s->isolation_level = uint8_t(opt_get(o, OPT_ISOLATION_LEVEL));
    s->optimization_goal = uint8_t(opt_get(o, OPT_OPTIMIZATION_GOAL));
    s->optimization_level = uint8_t(opt_get(o, OPT_OPTIMIZATION_LEVEL));
    s->optimization_workload = uint8_t(opt_get(o, OPT_OPTIMIZATION_WORKLOAD));
    s->user_estimates = uint8_t(opt_get(o, OPT_USER_ESTIMATES));
    s->max_query_tasks = opt_get(o, OPT_MAX_QUERY_TASKS);
    s->default_timestamp_increment = opt_get(o, OPT_DEFAULT_TIMESTAMP_INCREMENT);
    s->blocking_timeout_ms = opt_get(o, OPT_BLOCKING_TIMEOUT);
    s->request_timeout_s = opt_get(o, OPT_REQUEST_TIMEOUT);
    s->time_zone_adjustment = int32_t(opt_get(o, OPT_TIME_ZONE_ADJUSTMENT));
    s->date_format = text_of(o, OPT_DATE_FORMAT);
    s->time_format = text_of(o, OPT_TIME_FORMAT);
    s->timestamp_format = text_of(o, OPT_TIMESTAMP_FORMAT);
    return s;
}

}  // namespace

// Returning the pointer by value keeps the snapshot alive for the caller even if a refresh
// replaces it meanwhile.
std::shared_ptr<const a_conn_settings> conn_settings(Connection *c) {
    if (!c->settings) conn_refresh_settings(c);
    return c->settings;
}

void conn_refresh_settings(Connection *c) {
    // Numbers start at 1 and grow by one with each refresh, so comparing generations shows whether
    // a kept snapshot is still the connection's current one.
    const uint32_t generation = c->settings ? c->settings->generation + 1 : 1;
    // The new snapshot is in place before the later steps, so a hook that calls conn_settings gets
    // the new values and doesn't start another refresh.
    c->settings = build(c, generation);
    conn_date_names(c);
    conn_apply_presentation_options(c);
    // The hook is loaded once, so the pointer tested is the pointer called even if another thread
    // changes it in between.
    if (void (*hook)(Connection *) = g_refresh_hook.load()) hook(c);
}

void conn_apply_presentation_options(Connection *c) {
    Pres *p = c->presentation;
    if (p == nullptr) return;
    p->SetEmptyStringIsNull(on(&c->options, OPT_TDS_EMPTY_STRING_IS_NULL) ? 1 : 0);
    const Server *server = srv_current();
    // The trace setting is left alone unless the server has debugging information on. The option
    // suppresses, so its sense is inverted: on gives 0, off gives 1.
    if (server != nullptr && (server->server_flags & SRV_FLAG_DEBUGGING_INFORMATION) != 0)
        p->SetProtocolTrace(on(&c->options, OPT_SUPPRESS_TDS_DEBUGGING) ? 0 : 1);
}

void conn_set_refresh_hook(void (*hook)(Connection *c)) { g_refresh_hook.store(hook); }

a_tuning_store *conn_internal_options(Connection *c) { return tuning_connection_store(c); }

// The sets are made once and then reused. A date_names already chosen is kept; only a null one is
// pointed at char_names.
a_conn_date_names *conn_date_names(Connection *c) {
    if (c->date_name_sets == nullptr) {
        // No database gives names of its own yet: both sets are the
        // built-in names, searched after an own table that stays empty.
        auto *sets = new a_conn_date_names;
        dt_names_with_english(&sets->char_names, nullptr);
        dt_names_with_english(&sets->nchar_names, nullptr);
        c->date_name_sets = sets;
        if (c->date_names == nullptr) c->date_names = &sets->char_names;
    }
    return c->date_name_sets;
}

void conn_free_date_names(Connection *c) {
    if (c->date_name_sets == nullptr) return;
    // Must come before the delete: date_names may point into the sets and would be left dangling.
    // A pointer to names held elsewhere is not touched.
    if (c->date_names == &c->date_name_sets->char_names) c->date_names = nullptr;
    dt_names_free(&c->date_name_sets->char_names.own);
    dt_names_free(&c->date_name_sets->nchar_names.own);
    delete c->date_name_sets;
    c->date_name_sets = nullptr;
}

int32_t conn_random_seed() {
    static std::atomic<uint32_t> sequence{0};
    // The shared counter separates calls within the same millisecond: the first adds 0, the next
    // 0x9E3779B9. The shifts and the multiplication then spread the difference over the whole
    // word.
    uint32_t x = uint32_t(clock_read_ms()) ^ (sequence.fetch_add(1) * 0x9E3779B9u);
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    // Clearing the top bit and replacing 0 by 1 keeps the seed between 1 and 2147483647.
    int32_t v = int32_t(x & 0x7FFFFFFF);
    return v != 0 ? v : 1;
}

uint32_t Connection::TextSizeLimit() const {
    // The connection's own limit wins when set; zero means not set and defers to the presentation,
    // or to the default without one.
    if (text_size_limit != 0) return text_size_limit;
    return presentation != nullptr ? uint32_t(presentation->MaxValueLength(0)) : CONN_TEXT_SIZE_DEFAULT;
}

uint32_t Connection::DecimalPrecision() { return conn_settings(this)->precision; }

bool Connection::ConversionErrorDetail() { return (conn_settings(this)->option_flags & CONN_OPT_CONVERSION_ERROR) != 0; }

void Connection::CurrentError(int32_t *sqlcode, int32_t *sqlstate) const {
    // An entry outside the table reads as the success row, which keeps the index within err_table.
    // Either output may be null when the caller wants just one code.
    const int row = error_entry >= 0 && error_entry < ERR_TABLE_ROWS ? error_entry : ERR_ROW_SUCCESS;
    if (sqlcode != nullptr) *sqlcode = err_table[row].sqlcode;
    if (sqlstate != nullptr) *sqlstate = err_table[row].sqlstate;
}
