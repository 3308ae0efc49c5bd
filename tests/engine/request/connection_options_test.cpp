// The built-in option table and a connection's option values: rows, names
// and numbers, the defaults and the display texts of every value kind,
// levels, the connection's names and values by id (nothing above 122, for a
// reserved row or a hidden value), cut texts, and the connection's
// variables by name with their declared types.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "engine/ddl/options.h"
#include "engine/parser/keywords.h"
#include "engine/request/connection.h"

namespace {

// Takes a row, not an option number, so a caller that holds an OPT_ number halves it first. The
// number of written characters is not asked for, hence the null last argument.
std::string shown(const a_option_set &set, uint32_t row) {
    char text[600];
    opt_row_text(&set, row, text, sizeof text, nullptr);
    return text;
}

// Finds a row by its exact, case-sensitive name. A miss is recorded as a non-fatal failure, since
// a fatal assertion cannot be used in a function that returns a value. Row 0 is then answered so
// that the caller goes on with a row that exists; its later checks may fail as a consequence.
uint32_t row_of(const char *name) {
    for (uint32_t r = 0; r < OPT_BUILTIN_ROWS; ++r)
        if (strcmp(opt_row(r)->name, name) == 0) return r;
    ADD_FAILURE() << "no option " << name;
    return 0;
}

TEST(OptionTable, RowsNamesAndNumbers) {
    struct Case {
        uint32_t row;
        const char *name;
        uint32_t kind, flags;
        int32_t minimum, maximum;
    } cases[] = {
        {0, "blocking", OPT_KIND_ON_OFF, 0, 0, 0},
        {2, "checkpoint_time", OPT_KIND_INTEGER, OPT_FLAG_PUBLIC_ONLY | OPT_FLAG_NEEDS_DBA, 0, 0},
        {11, "precision", OPT_KIND_INTEGER, 0, 1, 127},
        {45, "integrated_server_name", OPT_KIND_TEXT, OPT_FLAG_PUBLIC_ONLY | OPT_FLAG_NEEDS_DBA, 0, 0},
        {47, "java_main_userid", OPT_KIND_TEXT, OPT_FLAG_PUBLIC_ONLY | OPT_FLAG_NEEDS_DBA, 0, 0},
        {53, "float_as_double", OPT_KIND_ON_OFF, 0, 0, 0},
        {96, "force_view_creation", OPT_KIND_ON_OFF, OPT_FLAG_NEEDS_DBA | OPT_FLAG_TEMPORARY_ONLY, 0, 0},
        {116, "secure_feature_key", OPT_KIND_TEXT, OPT_FLAG_TEMPORARY_ONLY | OPT_FLAG_HIDDEN, 0, 0},
        {122, "max_client_statements_cached", OPT_KIND_INTEGER, 0, 0, 100},
    };
    // A minimum and maximum of 0 do not bound the value: checkpoint_time is expected with 0 and 0
    // here, yet its default is 60 in the next test. Rows with real limits carry them, as precision
    // does with 1 to 127.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const a_option_row *r = opt_row(c.row);
        // Fatal, because the checks below read through the pointer.
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->name, c.name);
        EXPECT_EQ(r->kind, c.kind);
        EXPECT_EQ(r->flags, c.flags);
        EXPECT_EQ(r->minimum, c.minimum);
        EXPECT_EQ(r->maximum, c.maximum);
    }
    // A reserved row exists and has an empty name, while a row past the end is a null pointer.
    // Code that walks the rows has to tell the two apart.
    EXPECT_STREQ(opt_row(46)->name, "");
    EXPECT_STREQ(opt_row(52)->name, "");
    EXPECT_EQ(opt_row(123), nullptr);
    // Numbers are twice the row, whatever the reserved rows.
    EXPECT_EQ(OPT_ANSI_BLANKS, 2 * row_of("ansi_blanks"));
    // Fixed numbers, so that a row inserted or removed in the middle is noticed: 152 is row 76 and
    // 244 is row 122, the last one.
    EXPECT_EQ(OPT_TRUNCATE_TIMESTAMP_VALUES, 152u);
    EXPECT_EQ(OPT_MAX_CLIENT_STATEMENTS_CACHED, 244u);
}

TEST(OptionTable, DefaultsShowAsTheirDisplayForm) {
    // Nothing is set on it, so what it shows comes from construction alone.
    a_option_set set;
    struct Case {
        const char *name, *text;
    } cases[] = {
        {"blocking", "On"},
        {"checkpoint_time", "60"},
        {"date_format", "YYYY-MM-DD"},
        {"date_order", "MDY"},
        {"isolation_level", "0"},
        {"login_procedure", ""},
        {"on_ksql_error", "Conditional"},
        {"timestamp_format", "YYYY-MM-DD HH:NN:SS.SSS"},
        {"non_keywords", ""},
        {"sql_flagger_error_level", "Off"},
        {"ri_trigger_time", "After"},
        {"login_mode", "Standard"},
        {"prefetch", "Conditional"},
        {"auditing_options", "4294967295"},
        {"ansi_update_constraints", "Off"},
        {"optimization_goal", "All-rows"},
        {"global_database_id", "2147483647"},
        {"user_estimates", "Override-magic"},
        {"sort_collation", "Internal"},
        {"pinned_cursor_percent_of_cache", "10"},
        {"on_charset_conversion_failure", ""},
        {"for_xml_null_treatment", "Omit"},
        {"optimization_workload", "Mixed"},
        {"max_temp_space", ""},
        {"max_client_statements_cached", "10"},
    };
    for (const Case &c : cases) {
        uint32_t r = row_of(c.name);
        EXPECT_EQ(shown(set, r), c.text) << c.name;
        // The level is asked by option number, the text by row, hence the doubling here and not in
        // the line before.
        EXPECT_EQ(opt_level(&set, 2 * r), OPT_LEVEL_DEFAULT) << c.name;
    }
    // The raw values behind some of the texts above: date_order holds 2 and shows as MDY, and the
    // flagger level holds 0x8000 and shows as Off. A zero test is therefore not a test for Off.
    EXPECT_EQ(opt_get(&set, OPT_DATE_ORDER), 2u);
    EXPECT_EQ(opt_get(&set, OPT_NEAREST_CENTURY), 50u);
    EXPECT_EQ(opt_get(&set, OPT_DEFAULT_TIMESTAMP_INCREMENT), 1u);
    EXPECT_EQ(opt_get(&set, OPT_SQL_FLAGGER_ERROR_LEVEL), 0x8000u);
    // An option without a text reads as a null pointer here, although its display form is an empty
    // string.
    EXPECT_EQ(opt_text(&set, OPT_LOGIN_PROCEDURE), nullptr);
    EXPECT_STREQ(opt_text(&set, OPT_TIME_FORMAT), "HH:NN:SS.SSS");
}

// The time-zone default is the machine's offset when the set is made.
TEST(OptionTable, TimeZoneDefaultIsTheLocalOffset) {
    const char *saved = getenv("TZ");
    // Copied before the first setenv, which may overwrite or free the string that getenv returned.
    // Afterwards the old pointer is only compared with null.
    std::string old = saved != nullptr ? saved : "";
    setenv("TZ", "XST+5:30", 1);  // 5 h 30 west of UTC
    tzset();
    // Has to be built between this tzset and the next setenv, because the offset is taken in the
    // constructor and kept.
    a_option_set west;
    // In a TZ string the sign counts westward, so -2 lies two hours east of UTC and gives +120
    // minutes.
    setenv("TZ", "YST-2", 1);
    tzset();
    a_option_set east;
    // The zone is put back before the checks, so a failing one cannot leave the changed zone to
    // later tests. A variable that was not set is removed again, since an empty TZ means something
    // else to the C library than none.
    if (saved != nullptr) setenv("TZ", old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    // The value is stored unsigned and the cast brings the sign back: 5 * 60 + 30 = 330 minutes,
    // negative to the west.
    EXPECT_EQ(int32_t(opt_get(&west, OPT_TIME_ZONE_ADJUSTMENT)), -330);
    EXPECT_EQ(shown(west, OPT_TIME_ZONE_ADJUSTMENT / 2), "-330");
    EXPECT_EQ(int32_t(opt_get(&east, OPT_TIME_ZONE_ADJUSTMENT)), 120);
}

// The table also holds values outside the named ones, which still get a text: 7 for an on/off
// option shows Off, 9 for a date order shows DMY, and 5 for a trigger time shows After. Login
// modes are a bit set: 5 is 1 + 4, Standard and Kerberos, and 7 adds Integrated with bit 2.
TEST(OptionTable, DisplayTextOfEveryKind) {
    struct Case {
        uint32_t kind, value;
        const char *text;
    } cases[] = {
        {OPT_KIND_ON_OFF, 1, "On"}, {OPT_KIND_ON_OFF, 0, "Off"}, {OPT_KIND_ON_OFF, 7, "Off"},
        {OPT_KIND_INTEGER, 30, "30"}, {OPT_KIND_INTEGER, uint32_t(-4), "-4"},
        {OPT_KIND_DATE_ORDER, 1, "YMD"}, {OPT_KIND_DATE_ORDER, 2, "MDY"}, {OPT_KIND_DATE_ORDER, 9, "DMY"},
        {OPT_KIND_CONFORMANCE, 0x8000, "Off"}, {OPT_KIND_CONFORMANCE, 0x8001, "SQL:1992/Entry"},
        {OPT_KIND_CONFORMANCE, 0x8080, "SQL:2003/Package"}, {OPT_KIND_CONFORMANCE, 0, "SQL:1992/Entry"},
        {OPT_KIND_CONFORMANCE, 1, "SQL:1992/Intermediate"}, {OPT_KIND_CONFORMANCE, 2, "SQL:1992/Full"},
        {OPT_KIND_CONFORMANCE, 3, "Off"},
        {OPT_KIND_TRIGGER_TIME, 0, "Before"}, {OPT_KIND_TRIGGER_TIME, 5, "After"},
        {OPT_KIND_LOGIN_MODES, 5, "Standard,Kerberos"}, {OPT_KIND_LOGIN_MODES, 3, "Standard,Integrated"},
        {OPT_KIND_LOGIN_MODES, 7, "Standard,Integrated,Kerberos"},
        {OPT_KIND_UNSIGNED, 4294967295u, "4294967295"},
        {OPT_KIND_ERROR_ACTION, 0, "Continue"}, {OPT_KIND_ERROR_ACTION, 1, "Stop"},
        {OPT_KIND_ERROR_ACTION, 2, "Conditional"},
        {OPT_KIND_OPTIMIZATION_GOAL, 1, "First-row"}, {OPT_KIND_OPTIMIZATION_GOAL, 2, "All-rows"},
        {OPT_KIND_ESTIMATE_USE, 1, "Enabled"}, {OPT_KIND_ESTIMATE_USE, 2, "Disabled"},
        {OPT_KIND_ESTIMATE_USE, 3, "Override-magic"},
        {OPT_KIND_TIME_ZONE_OFFSET, uint32_t(-330), "-330"}, {OPT_KIND_PERCENT, 100, "100"},
        {OPT_KIND_UPDATE_CONSTRAINTS, 1, "Cursors"}, {OPT_KIND_UPDATE_CONSTRAINTS, 2, "Strict"},
        {OPT_KIND_UPDATE_CONSTRAINTS, 0, "Off"},
        {OPT_KIND_NULL_TREATMENT, 1, "Empty"}, {OPT_KIND_NULL_TREATMENT, 0, "Omit"},
        {OPT_KIND_WORKLOAD, 2, "OLAP"}, {OPT_KIND_WORKLOAD, 1, "Mixed"},
        {OPT_KIND_PREFETCH, 0, "Off"}, {OPT_KIND_PREFETCH, 1, "Conditional"}, {OPT_KIND_PREFETCH, 2, "Always"},
        {OPT_KIND_ISOLATION_LEVEL, 3, "3"}, {OPT_KIND_ISOLATION_LEVEL, 4, "Snapshot"},
        {OPT_KIND_ISOLATION_LEVEL, 5, "Statement-snapshot"},
        {OPT_KIND_ISOLATION_LEVEL, 6, "Readonly-statement-snapshot"}, {OPT_KIND_ISOLATION_LEVEL, 0, "0"},
        {OPT_KIND_COLLATION, 0, "Internal"},
    };
    for (const Case &c : cases) {
        // Room enough for the longest text in the table, the three login modes with 28 characters.
        char text[64];
        opt_value_text(c.kind, false, c.value, nullptr, text, sizeof text);
        EXPECT_STREQ(text, c.text) << "kind " << c.kind << " value " << c.value;
    }
    char text[64];
    // A collation other than 0 shows the text passed along with it; the table above has value 0
    // without such a text, which shows Internal.
    const std::string collation = "1252LATIN1";
    opt_value_text(OPT_KIND_COLLATION, false, 1, &collation, text, sizeof text);
    EXPECT_STREQ(text, "1252LATIN1");
    // With the second argument true the text is empty whatever the value; the 30 must not show.
    opt_value_text(OPT_KIND_INTEGER, true, 30, nullptr, text, sizeof text);
    EXPECT_STREQ(text, "");
}

TEST(OptionSet, LevelsTextsAndNumbersOutsideTheTable) {
    a_option_set set;
    // Without a level argument the change counts as temporary.
    opt_set(&set, OPT_ISOLATION_LEVEL, 4);
    EXPECT_EQ(opt_level(&set, OPT_ISOLATION_LEVEL), OPT_LEVEL_TEMPORARY);
    EXPECT_EQ(shown(set, OPT_ISOLATION_LEVEL / 2), "Snapshot");
    opt_set(&set, OPT_PRECISION, 40, OPT_LEVEL_USER);
    EXPECT_EQ(opt_level(&set, OPT_PRECISION), OPT_LEVEL_USER);
    opt_set_text(&set, OPT_DATE_FORMAT, "DD.MM.YYYY", OPT_LEVEL_PUBLIC);
    EXPECT_EQ(shown(set, OPT_DATE_FORMAT / 2), "DD.MM.YYYY");
    EXPECT_EQ(opt_level(&set, OPT_DATE_FORMAT), OPT_LEVEL_PUBLIC);
    // A null text does not bring the default format back: the option then has no text and shows as
    // empty.
    opt_set_text(&set, OPT_DATE_FORMAT, nullptr);
    EXPECT_EQ(opt_text(&set, OPT_DATE_FORMAT), nullptr);
    EXPECT_EQ(shown(set, OPT_DATE_FORMAT / 2), "");
    // A text for a numeric option changes nothing.
    opt_set_text(&set, OPT_PRECISION, "7");
    EXPECT_EQ(opt_get(&set, OPT_PRECISION), 40u);

    uint8_t words[PA_KEYWORD_SET_BYTES] = {};
    // Added in the opposite order to the expected text, which shows that the list does not follow
    // the order of adding.
    pa_keyword_set_add(words, PA_KEYWORD_LAST);
    pa_keyword_set_add(words, PA_KEYWORD_RESERVED_FIRST);
    opt_set_keyword_set(&set, OPT_NON_KEYWORDS, words);
    EXPECT_EQ(shown(set, OPT_NON_KEYWORDS / 2), std::string(pa_keyword_text_of(PA_KEYWORD_RESERVED_FIRST)) + "," +
                                                    pa_keyword_text_of(PA_KEYWORD_LAST));

    // Odd numbers (extension options) and numbers past the table read as 0
    // and change nothing.
    a_option_set fresh;
    // 61 would fall on row 30 if it were halved without a check, 246 is the first even number past
    // the last row, and 4096 would become option 0 if it were cut to a byte.
    for (uint32_t n : {1u, 61u, 246u, 255u, 4096u}) {
        opt_set(&set, n, 9);
        EXPECT_EQ(opt_get(&set, n), 0u) << n;
    }
    // Compares the rows with an untouched set, to catch a refused number that landed in some row
    // after all. The four options changed on purpose above are left out.
    for (uint32_t r = 0; r < OPT_BUILTIN_ROWS; ++r) {
        if (r == OPT_ISOLATION_LEVEL / 2 || r == OPT_PRECISION / 2 || r == OPT_DATE_FORMAT / 2 ||
            r == OPT_NON_KEYWORDS / 2)
            continue;
        EXPECT_EQ(set.entries[r].value, fresh.entries[r].value) << r;
    }
    // A null set is allowed and reads as 0, even for blocking, whose default is On.
    EXPECT_EQ(opt_get(nullptr, OPT_BLOCKING), 0u);
}

TEST(ConnectionOptions, NamesAndValuesById) {
    Connection conn;
    // The default is On, so an Off further down proves that the connection's own value is read.
    opt_set(&conn.options, OPT_BLOCKING, 0);
    // Given a real text, so that the refusal below cannot come from the option being empty.
    opt_set_text(&conn.options, OPT_SECURE_FEATURE_KEY, "s3cret");
    // Runs past row 122 on purpose: ids 123 to 129 have no row and must be refused like the
    // reserved ones.
    for (uint32_t id = 0; id < 130; ++id) {
        SCOPED_TRACE(id);
        char text[128];
        // The filler and the two start values below make any write to the outputs visible.
        memset(text, 'x', sizeof text);
        const char *name = "untouched";
        size_t length = 99;
        bool got = conn.OptionNameAndValue(id, text, sizeof text, &name, &length);
        const a_option_row *row = opt_row(id);
        if (row == nullptr || row->name[0] == '\0' || id == OPT_SECURE_FEATURE_KEY / 2) {
            // A refusal leaves the text and the name as they were; the length is not checked in
            // this case.
            EXPECT_FALSE(got);
            EXPECT_EQ(text[0], 'x');
            EXPECT_STREQ(name, "untouched");
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_STREQ(name, row->name);
        // The length does not count the terminator.
        EXPECT_EQ(length, strlen(text));
        EXPECT_EQ(text, shown(conn.options, id));
    }
    char text[16];
    const char *name = nullptr;
    ASSERT_TRUE(conn.OptionNameAndValue(0, text, sizeof text, &name));
    EXPECT_STREQ(text, "Off");
    // The hidden value is never given out, not even through the row text.
    EXPECT_EQ(conn.OptionTextByRow(OPT_SECURE_FEATURE_KEY / 2, text, sizeof text, &name), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(conn.OptionTextByRow(123, text, sizeof text, &name), 0u);
    // The name had been filled in by the first call, so the null shows that it is cleared for a
    // row that does not exist.
    EXPECT_EQ(name, nullptr);
}

// A text longer than the buffer is cut and terminated; the whole length is
// answered so the caller can ask again.
TEST(ConnectionOptions, LongTextIsCutAndItsLengthAnswered) {
    Connection conn;
    std::string format(300, 'D');
    opt_set_text(&conn.options, OPT_DATE_FORMAT, format.c_str());
    char small[128];
    const char *name = nullptr;
    size_t length = 0;
    ASSERT_TRUE(conn.OptionNameAndValue(OPT_DATE_FORMAT / 2, small, sizeof small, &name, &length));
    EXPECT_EQ(length, 300u);
    // 128 bytes hold 127 characters and the terminator.
    EXPECT_EQ(strlen(small), 127u);
    // One byte more than the answered length, for the terminator.
    std::string whole(length + 1, '\0');
    ASSERT_TRUE(conn.OptionNameAndValue(OPT_DATE_FORMAT / 2, &whole[0], whole.size(), &name, &length));
    // Compared through c_str, because the string itself is 301 characters long with the terminator
    // and would not equal the 300 of the format.
    EXPECT_EQ(whole.c_str(), format);
}

TEST(ConnectionVariables, ByNameAndQualifierWithTheirTypes) {
    Connection conn;
    // The members are code, size and scale, in that order.
    a_variable_domain money{10, 12, 2}, label{13, 40, 0};
    ASSERT_TRUE(conn.variables.Create(nullptr, "total", nullptr, money));
    // The same name under a qualifier is a variable of its own, so this is not a duplicate.
    ASSERT_TRUE(conn.variables.Create(nullptr, "total", "shop", label));
    EXPECT_FALSE(conn.variables.Create(nullptr, "total", nullptr, label));  // exists
    EXPECT_FALSE(conn.variables.Create(nullptr, "", nullptr, label));
    a_variable_domain d;
    ASSERT_EQ(conn.DescribeVariable("total", nullptr, &d), 1);
    EXPECT_EQ(d.code, 10u);
    EXPECT_EQ(d.size, 12u);
    EXPECT_EQ(d.scale, 2u);
    ASSERT_EQ(conn.DescribeVariable("total", "shop", &d), 1);
    EXPECT_EQ(d.code, 13u);
    EXPECT_EQ(d.size, 40u);
    // An unknown qualifier does not fall back to the unqualified variable of that name.
    EXPECT_EQ(conn.DescribeVariable("total", "other", &d), 0);
    EXPECT_EQ(conn.DescribeVariable("missing", nullptr, &d), 0);
    EXPECT_EQ(conn.DescribeVariable(nullptr, nullptr, &d), 0);
    // Removes only the unqualified variable; the one under shop is still described at the end.
    EXPECT_TRUE(conn.variables.Drop(nullptr, "total", nullptr));
    EXPECT_FALSE(conn.variables.Drop(nullptr, "total", nullptr));
    EXPECT_EQ(conn.DescribeVariable("total", nullptr, &d), 0);
    EXPECT_EQ(conn.DescribeVariable("total", "shop", &d), 1);
}

}  // namespace
