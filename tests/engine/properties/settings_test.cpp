// The connection's cached option-derived settings: built on first use,
// rebuilt by the refresh after an option change while a record taken before
// keeps its values, the refresh hook, the readings derived from them; the
// internal option list, the date-name sets and the parse entries that use
// them, the random state and the current error.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "engine/catalog/tuning.h"
#include "engine/ddl/options.h"
#include "engine/request/conn_settings.h"
#include "engine/request/connection.h"
#include "engine/values/datetime.h"
#include "engine/values/datetime_text.h"
#include "tests/support/current_request.h"
#include "utils/messages/err_table.h"

namespace {

// Checks the state a connection derives from its options or makes on first use. conn_settings
// hands out a shared record that stays the same while options change; only conn_refresh_settings
// puts a new one in its place and then the hook is seen to have run. The hook receives just the
// connection, so its calls are recorded in these two globals. The remaining tests cover the
// internal options, the date names, the random state and the current error.
std::atomic<int> g_refreshed{0};
Connection *g_refreshed_for = nullptr;
void count_refresh(Connection *c) {
    g_refreshed.fetch_add(1);
    g_refreshed_for = c;
}

TEST(Settings, ARefreshAfterAnOptionChangeLeavesAnEarlierSnapshotAsItWas) {
    Connection c;
    // Holding this pointer keeps the first record alive after the refresh replaces it, which lets
    // the old values be compared at the end.
    std::shared_ptr<const a_conn_settings> first = conn_settings(&c);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->generation, 1u);
    EXPECT_EQ(first->precision, 30);
    EXPECT_EQ(first->scale, 6);
    EXPECT_EQ(first->date_order, 2);
    EXPECT_EQ(first->conversion_failure, 'i');
    EXPECT_EQ(first->timestamp_format, "YYYY-MM-DD HH:NN:SS.SSS");
    EXPECT_TRUE(first->option_flags & CONN_OPT_CONVERSION_ERROR);
    EXPECT_TRUE(first->option_flags & CONN_OPT_BLOCKING);
    EXPECT_FALSE(first->option_flags & CONN_OPT_ANSI_BLANKS);
    EXPECT_EQ(c.DecimalPrecision(), 30u);
    EXPECT_TRUE(c.ConversionErrorDetail());
    // Compares pointers, so an equal but newly built record would fail.
    EXPECT_EQ(conn_settings(&c), first) << "no change, no rebuild";

    conn_set_refresh_hook(count_refresh);
    // Reset after the hook is installed, so that the count of 1 below belongs to the one refresh
    // in between.
    g_refreshed = 0;
    opt_set(&c.options, OPT_PRECISION, 40);
    opt_set(&c.options, OPT_CONVERSION_ERROR, 0);
    opt_set(&c.options, OPT_ANSI_BLANKS, 1);
    opt_set(&c.options, OPT_DATE_ORDER, 3);
    opt_set(&c.options, OPT_BLOCKING_TIMEOUT, 2500);
    opt_set_text(&c.options, OPT_ON_CHARSET_CONVERSION_FAILURE, "Error");
    opt_set_text(&c.options, OPT_DATE_FORMAT, "DD.MM.YYYY");
    // Seven options have changed by now, yet readers still get the old record; code that sets
    // options must call the refresh for them to take effect here.
    EXPECT_EQ(conn_settings(&c), first) << "the cache changes only with the refresh";
    conn_refresh_settings(&c);
    EXPECT_EQ(g_refreshed.load(), 1);
    EXPECT_EQ(g_refreshed_for, &c);
    // Removed before the further refreshes below, and so that no later test runs into this hook.
    conn_set_refresh_hook(nullptr);

    std::shared_ptr<const a_conn_settings> now = conn_settings(&c);
    // The generation counts rebuilds, not option changes: seven changes and one refresh take it
    // from 1 to 2.
    EXPECT_EQ(now->generation, 2u);
    EXPECT_EQ(now->precision, 40);
    EXPECT_EQ(now->date_order, 3);
    EXPECT_EQ(now->blocking_timeout_ms, 2500u);
    // The option's text is reduced to one lower-case letter whatever its case: "Error" gives 'e',
    // "warning" 'w' and "Ignore" 'i'.
    EXPECT_EQ(now->conversion_failure, 'e');
    EXPECT_EQ(now->date_format, "DD.MM.YYYY");
    EXPECT_FALSE(now->option_flags & CONN_OPT_CONVERSION_ERROR);
    EXPECT_TRUE(now->option_flags & CONN_OPT_ANSI_BLANKS);
    EXPECT_EQ(c.DecimalPrecision(), 40u);
    EXPECT_FALSE(c.ConversionErrorDetail());
    // The snapshot taken before keeps every value.
    EXPECT_EQ(first->generation, 1u);
    EXPECT_EQ(first->precision, 30);
    EXPECT_EQ(first->date_order, 2);
    EXPECT_EQ(first->blocking_timeout_ms, 0u);
    EXPECT_EQ(first->conversion_failure, 'i');
    EXPECT_EQ(first->date_format, "YYYY-MM-DD");
    EXPECT_TRUE(first->option_flags & CONN_OPT_CONVERSION_ERROR);

    // Going through 'w' first makes the final 'i' a real change and not a leftover of the default.
    opt_set_text(&c.options, OPT_ON_CHARSET_CONVERSION_FAILURE, "warning");
    conn_refresh_settings(&c);
    EXPECT_EQ(conn_settings(&c)->conversion_failure, 'w');
    opt_set_text(&c.options, OPT_ON_CHARSET_CONVERSION_FAILURE, "Ignore");
    conn_refresh_settings(&c);
    EXPECT_EQ(conn_settings(&c)->conversion_failure, 'i');
}

TEST(Settings, InternalOptionsAreMadeOnceOnFirstUse) {
    Connection c;
    EXPECT_EQ(c.tuning, nullptr);
    a_tuning_store *store = conn_internal_options(&c);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(conn_internal_options(&c), store);
    EXPECT_EQ(c.tuning, store);
}

TEST(Settings, DateNameSetsAreTheBuiltInNamesAndServeTheConnectionsDates) {
    OnRequest on;
    Connection &c = on.conn;
    a_conn_date_names *sets = conn_date_names(&c);
    ASSERT_NE(sets, nullptr);
    EXPECT_EQ(conn_date_names(&c), sets);
    // The connection points into the sets it was given, so the pointer is only good until
    // conn_free_date_names.
    EXPECT_EQ(c.date_names, &sets->char_names) << "the connection's date text uses the CHAR set";
    for (const a_date_names *names : {&sets->char_names, &sets->nchar_names}) {
        // Must be an ASSERT, since tables[1] is read next.
        ASSERT_EQ(names->count, 2u);
        const a_date_name_table *t = names->tables[1];
        EXPECT_STREQ(t->names[DT_NAME_LONG_WEEKDAY], "Sunday");
        // Names lie in runs from a base index: weekdays start at Sunday, so +6 is Saturday; months
        // start at January, so +8 is September and +11 December.
        EXPECT_STREQ(t->names[DT_NAME_LONG_WEEKDAY + 6], "Saturday");
        EXPECT_STREQ(t->names[DT_NAME_SHORT_WEEKDAY], "Sun");
        EXPECT_STREQ(t->names[DT_NAME_LONG_MONTH], "January");
        EXPECT_STREQ(t->names[DT_NAME_LONG_MONTH + 11], "December");
        EXPECT_STREQ(t->names[DT_NAME_SHORT_MONTH + 8], "Sep");
        EXPECT_STREQ(t->names[DT_NAME_LONG_AM], "am");
        EXPECT_STREQ(t->names[DT_NAME_SHORT_PM], "pm");
        EXPECT_EQ(names->longest, 9u) << "September and Wednesday";
    }
    // The parse entries read the connection's names and options.
    EXPECT_EQ(conn_parse_date("March 7, 2005"), dt_minutes_from_date(3, 7, 2005));
    // Order 3 puts the day first, so "07/03/2005" is 7 March and not July 3. No refresh is called
    // after the change, yet the parse follows it.
    opt_set(&c.options, OPT_DATE_ORDER, 3);
    a_timestamp ts;
    ASSERT_TRUE(conn_parse_timestamp("07/03/2005 10:30", &ts));
    // The time is added to the date's minutes: 10:30 is 10 * 60 + 30 = 630.
    EXPECT_EQ(ts.minutes, dt_minutes_from_date(3, 7, 2005) + 10 * 60 + 30);
    EXPECT_FALSE(conn_parse_timestamp("not a date", &ts));
    // conn_parse_date has no separate failure result; 0 stands for text that is no date.
    EXPECT_EQ(conn_parse_date("not a date"), 0u);
    conn_free_date_names(&c);
    // Freeing must also clear the connection's pointer, which would otherwise dangle into the
    // freed sets.
    EXPECT_EQ(c.date_names, nullptr);
}

TEST(Settings, EveryConnectionStartsWithARandomStateOfItsOwn) {
    Connection a, b;
    EXPECT_NE(a.random_state, 0);
    EXPECT_NE(b.random_state, 0);
    EXPECT_GT(a.random_state, 0);
    EXPECT_NE(a.random_state, b.random_state);
    // A seed of zero is ruled out; the thousand draws sample that rule.
    for (int i = 0; i < 1000; ++i) EXPECT_NE(conn_random_seed(), 0);
}

TEST(Settings, TheCurrentErrorGivesTheSqlcodeAndThePackedState) {
    Connection c;
    // Both start at -1 so that the zero code shows the call really wrote its result.
    int32_t code = -1, state = -1;
    c.CurrentError(&code, &state);
    EXPECT_EQ(code, 0);
    int32_t success = 0;
    ASSERT_TRUE(sqlstate_pack("00000", &success));
    EXPECT_EQ(state, success);
    c.error_entry = ERR_ROW_INTERRUPTED;
    c.CurrentError(&code, &state);
    EXPECT_EQ(code, -299);
    EXPECT_EQ(state, err_table[ERR_ROW_INTERRUPTED].sqlstate);
    c.error_entry = ERR_ROW_NOT_FOUND;
    // The state pointer may be null when only the code is wanted.
    c.CurrentError(&code, nullptr);
    EXPECT_EQ(code, 100);
    c.error_entry = 99999;  // no such row: success
    c.CurrentError(&code, &state);
    EXPECT_EQ(code, 0);
}

}  // namespace
