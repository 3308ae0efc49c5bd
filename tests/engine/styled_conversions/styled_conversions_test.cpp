// CONVERT of dates and times with a style number, through the descriptors
// of convert_time_to_str and convert_str_to_time and their factories: every
// style of the table over dates, times and timestamps written as text and
// read back, each call folded while building and compiled and run by the
// byte-code machine, checked against python3's datetime formatting; styles
// without a picture taking the option pictures; text that does not read as
// a timestamp refused (633, or NULL with conversion_error off); the result
// lengths the factory gives; the truncation of the microseconds.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "engine/build/option_snapshot.h"
#include "engine/builtins/styled_conversions.h"
#include "engine/ddl/options.h"
#include "engine/machine/dfm_compile.h"
#include "engine/values/datetime.h"
#include "tests/engine/datetime_builtins/builtin_eval.h"
#include "tests/support/python_oracle.h"

namespace {

using builtin_test::value_text;

enum : int { kTimeToStr = 238, kStrToTime = 237 };

// The 34 style numbers of the table.
const int kStyles[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 20, 21,
                       100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 120, 121};

struct Answer {
    std::string text;  // the value as value_text writes it, or "E<entry>"
    int length = 0;    // the built call's result length
    bool folded = false;
};

class Styled : public ::testing::Test {
protected:
    Styled() {
        blt_registry_start();
        dfm_installCompiler();
    }
    void SetOption(int entry, uint32_t value) { opt_set(&rq.conn.options, 2 * optsnap_option_row(entry), value); }
    void SetText(int entry, const char *text) {
        opt_set_text(&rq.conn.options, 2 * optsnap_option_row(entry), text);
    }

    // id(argument, style) built from SQL texts; folding off builds the
    // call as a node, which is compiled and run.
    Answer Call(int id, const std::string &argument, const std::string &style, bool folding) {
        Answer a;
        Build b(&rq.conn);
        b.heap->noFolding = !folding;
        Parsed pa(argument), ps(style);
        dfe_Base *args[4] = {b.builder.BuildExpr(pa.node()), b.builder.BuildExpr(ps.node()), nullptr, nullptr};
        if (err_pending() || args[0] == nullptr || args[1] == nullptr) {
            a.text = rq.take_failure();
            return a;
        }
        dfe_Base *n = b.builder.BuildBuiltin(args, id, nullptr);
        if (err_pending() || n == nullptr) {
            a.text = err_pending() ? rq.take_failure() : "none";
            return a;
        }
        a.length = int(n->domain.length);
        a.folded = n->IsConstant();
        a_value v;
        val_init(v);
        const bool ok = a.folded ? n->GetConstantValue(v) : dfm_evaluateNow(v, n, &b.manager, nullptr, nullptr);
        a.text = err_pending() ? rq.take_failure() : ok ? value_text(v) : "none";
        val_release(v);
        return a;
    }
    // Both paths, which must agree; the folded answer.
    std::string Both(int id, const std::string &argument, const std::string &style, int *length = nullptr) {
        const Answer folded = Call(id, argument, style, true), run = Call(id, argument, style, false);
        EXPECT_FALSE(run.folded) << argument << " style " << style;
        EXPECT_EQ(run.text, folded.text) << argument << " style " << style << ": compiled and run";
        // A call of constants folds; one that fails while folding raises
        // its error there.
        if (folded.text[0] != 'E') {
            EXPECT_TRUE(folded.folded) << argument << " style " << style << ": a call of constants folds";
            EXPECT_EQ(run.length, folded.length) << argument << " style " << style;
        }
        if (length != nullptr) *length = folded.length;
        return folded.text;
    }
    static std::string Literal(const std::string &text) { return "'" + text + "'"; }

    OnRequest rq;
};

std::string cast_of(const char *kind, const std::string &iso) { return "cast('" + iso + "' as " + kind + ")"; }

// python3: each line "kind<TAB>style<TAB>iso value<TAB>our text<TAB>our
// length<TAB>the text read back<TAB>today before<TAB>today after"; the
// formats are written with datetime's own strftime fields.
const char *kFormats = R"PY(
import sys, datetime
def century(yy):
    return 2000 + yy if yy < 50 else 1900 + yy
def text_of(style, d, kind):
    b = d.strftime('%b')
    long_year = style >= 100
    base = style % 100
    y4 = '%04d' % d.year
    y = y4 if long_year else d.strftime('%y')
    mm, dd = d.strftime('%m'), d.strftime('%d')
    h24, h12, mi, s = d.strftime('%H'), d.strftime('%I'), d.strftime('%M'), d.strftime('%S')
    ms = '%03d' % (d.microsecond // 1000)
    p = d.strftime('%p')
    dates = {1: f'{mm}/{dd}/{y}', 2: f'{y}.{mm}.{dd}', 3: f'{dd}/{mm}/{y}', 4: f'{dd}.{mm}.{y}',
             5: f'{dd}-{mm}-{y}', 6: f'{dd} {b} {y}', 7: f'{b} {dd}, {y}', 10: f'{mm}-{dd}-{y}',
             11: f'{y}/{mm}/{dd}', 12: f'{y}{mm}{dd}'}
    times = {0: f'{h12}:{mi}{p}', 8: f'{h24}:{mi}:{s}', 9: f'{h12}:{mi}:{s}:{ms}{p}', 13: f'{h24}:{mi}:{s}:{ms}',
             14: f'{h24}:{mi}:{s}:{ms}', 20: f'{h24}:{mi}:{s}', 21: f'{h24}:{mi}:{s}.{ms}'}
    whole = {0: f'{b} {dd} {y4} {times[0]}', 8: times[8], 9: f'{b} {dd} {y4} {times[9]}',
             13: f'{dd} {b} {y4} {times[13]}', 14: times[14], 20: f'{y4}-{mm}-{dd} {times[20]}',
             21: f'{y4}-{mm}-{dd} {times[21]}'}
    if kind == 'time':
        return times.get(base, '')
    return dates[base] if base in dates else whole[base]
def read_back(style, d, today):
    # What the text of the style keeps of d, read as a timestamp.
    base = style % 100
    date_kept = base not in (8, 14)
    year = d.year
    if date_kept and style < 100 and base in (1, 2, 3, 4, 5, 6, 7, 10, 11, 12):
        year = century(d.year % 100)
    day = datetime.date(year, d.month, d.day) if date_kept else today
    hour = minute = second = micro = 0
    if base in (0, 8, 9, 13, 14, 20, 21):
        hour, minute = d.hour, d.minute
    if base in (8, 9, 13, 14, 20, 21):
        second = d.second
    if base in (9, 13, 14, 21):
        micro = d.microsecond // 1000 * 1000
    return '%04d-%02d-%02d %02d:%02d:%02d.%06d' % (day.year, day.month, day.day, hour, minute, second, micro)
def value_of(kind, iso):
    if kind == 'date':
        return datetime.datetime.strptime(iso, '%Y-%m-%d')
    if kind == 'time':
        return datetime.datetime.strptime('2000-01-01 ' + iso, '%Y-%m-%d %H:%M:%S.%f')
    return datetime.datetime.strptime(iso, '%Y-%m-%d %H:%M:%S.%f')
def picture_length(style, kind):
    return len(text_of(style, datetime.datetime(2000, 12, 28, 23, 59, 59), kind))
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    kind, style, iso, got, length, back, before, after = line.rstrip('\n').split('\t')
    style = int(style)
    d = value_of(kind, iso)
    want = text_of(style, d, kind)
    if got != want:
        out.write('text: want %r\n' % want)
        continue
    if int(length) != picture_length(style, kind):
        out.write('length: want %d\n' % picture_length(style, kind))
        continue
    if kind == 'timestamp':
        days = [datetime.date.fromisoformat(before), datetime.date.fromisoformat(after)]
        wants = [read_back(style, d, t) for t in days]
        if back not in wants:
            out.write('read back: want %r\n' % wants[0])
            continue
    out.write('ok\n')
)PY";

std::string iso_date(uint32_t minutes) {
    a_datetime_parts p;
    dt_timestamp_to_parts(a_timestamp{minutes, 0}, &p);
    char t[16];
    snprintf(t, sizeof t, "%04u-%02u-%02u", p.year, p.month + 1u, p.day);
    return t;
}

// Every style over dates, times and timestamps both ways: fixed edges
// (midnight, noon, the last microsecond of a day, 29 February, the first
// year, the two-digit-year boundary) and random values.
TEST_F(Styled, EveryStyleBothWaysAgreesWithPythonDatetime) {
    std::vector<std::string> stamps = {"2024-01-05 13:04:05.123456", "2000-02-29 00:00:00.000000",
                                       "1999-12-31 23:59:59.999999", "2049-06-15 12:00:00.000999",
                                       "2050-07-04 00:30:01.500000", "0001-01-01 11:59:59.001000",
                                       "1600-03-01 01:02:03.004005", "7900-11-30 18:45:00.000000"};
    std::mt19937 rng(20261218);
    for (int i = 0; i < 14; i++) {
        char t[40];
        const unsigned month = 1 + rng() % 12, day = 1 + rng() % 28;
        snprintf(t, sizeof t, "%04u-%02u-%02u %02u:%02u:%02u.%06u", unsigned(1 + rng() % 7900), month, day,
                 unsigned(rng() % 24), unsigned(rng() % 60), unsigned(rng() % 60), unsigned(rng() % 1000000));
        stamps.push_back(t);
    }
    std::vector<std::string> lines;
    for (const std::string &ts : stamps) {
        for (const char *kind : {"timestamp", "date", "time"}) {
            const std::string iso = strcmp(kind, "timestamp") == 0 ? ts
                                    : strcmp(kind, "date") == 0    ? ts.substr(0, 10)
                                                                   : ts.substr(11);
            for (int style : kStyles) {
                int length = 0;
                const std::string text = Both(kTimeToStr, cast_of(kind, iso), std::to_string(style), &length);
                std::string back = "-";
                std::string before = "-", after = "-";
                if (strcmp(kind, "timestamp") == 0) {
                    before = iso_date(dt_today_minutes());
                    back = Both(kStrToTime, Literal(text), std::to_string(style));
                    after = iso_date(dt_today_minutes());
                }
                lines.push_back(std::string(kind) + "\t" + std::to_string(style) + "\t" + iso + "\t" + text + "\t" +
                                std::to_string(length) + "\t" + back + "\t" + before + "\t" + after);
            }
        }
    }
    expect_oracle_agrees(kFormats, lines);
}

// Style -1 reads free-form text under the date order; styles with no
// picture read by timestamp_format and write by the option of the class.
TEST_F(Styled, FreeFormTextAndStylesWithoutAPicture) {
    struct Case {
        int order;
        const char *text;
        int style;
        const char *want;
    } cases[] = {
        {2, "2024-01-05 13:04:05.25", -1, "2024-01-05 13:04:05.250000"},
        {2, "01/05/2024 1:02 pm", -1, "2024-01-05 13:02:00.000000"},
        {3, "05/01/2024", -1, "2024-01-05 00:00:00.000000"},
        {1, "2024/01/05 08:00", -1, "2024-01-05 08:00:00.000000"},
        // No picture for 99, 15, 200 or -2: timestamp_format, "YYYY-MM-DD HH:NN:SS.SSS".
        {2, "2024-01-05 13:04:05.123", 99, "2024-01-05 13:04:05.123000"},
        {2, "1987-10-31 23:00:59.9", 15, "1987-10-31 23:00:59.900000"},
        {2, "2024-01-05 13:04:05.123", 200, "2024-01-05 13:04:05.123000"},
        {2, "2024-01-05 13:04:05.123", -2, "2024-01-05 13:04:05.123000"},
        // Text that ends before the picture: what it gave is read.
        {2, "2024-01-05 13:04", 121, "2024-01-05 13:04:00.000000"},
        {2, "  Jan 5, 2024  ", 107, "2024-01-05 00:00:00.000000"},
    };
    for (const Case &c : cases) {
        SetOption(OPTSNAP_DATE_ORDER, uint32_t(c.order));
        EXPECT_EQ(Both(kStrToTime, Literal(c.text), std::to_string(c.style)), c.want) << c.text;
    }
    SetOption(OPTSNAP_DATE_ORDER, 2);
    // The option pictures for text, the result as long as the picture.
    SetText(OPTSNAP_TIMESTAMP_FORMAT, "yyyy/mm/dd hh.nn");
    SetText(OPTSNAP_DATE_FORMAT, "dd.mm.yyyy");
    SetText(OPTSNAP_TIME_FORMAT, "hh-nn-ss");
    int length = 0;
    EXPECT_EQ(Both(kTimeToStr, cast_of("timestamp", "2024-01-05 13:04:05.5"), "99", &length), "2024/01/05 13.04");
    EXPECT_EQ(length, 16);
    EXPECT_EQ(Both(kTimeToStr, cast_of("date", "2024-01-05"), "99", &length), "05.01.2024");
    EXPECT_EQ(length, 10);
    EXPECT_EQ(Both(kTimeToStr, cast_of("time", "13:04:05"), "99", &length), "13-04-05");
    EXPECT_EQ(length, 8);
    EXPECT_EQ(Both(kStrToTime, Literal("2024/01/05 13.04"), "99"), "2024-01-05 13:04:00.000000");
    // Names are cut to their runs (the long month name to 4 letters), one
    // d is the weekday number (Thursday 5).
    SetText(OPTSNAP_DATE_FORMAT, "Mmmm d");
    EXPECT_EQ(Both(kTimeToStr, cast_of("date", "2024-09-05"), "99", &length), "Sept 5");
    EXPECT_EQ(length, 6);
}

// Text that does not read as a timestamp by the style: 633 with
// conversion_error on, NULL with it off; a time with a date-only style is
// empty text.
TEST_F(Styled, BadTextsAreRefusedAndDateOnlyStylesGiveTimesNoText) {
    const struct {
        const char *text;
        int style;
    } bad[] = {
        {"2024-13-01 00:00:00", 120}, {"31/02/2024", 103}, {"02/30/24", 1},       {"hello", -1},
        {"Jan 05 2024", 99},             {"2024.01.05x", 102}, {"Foo 05 2024 1:00PM", 100}, {"25:00:00", 8},
        {"12:60:00", 108},            {"2024-01-05 13:04:05x", 121}, {"20240105", 11},
    };
    for (const auto &c : bad)
        EXPECT_EQ(Both(kStrToTime, Literal(c.text), std::to_string(c.style)), "E633") << c.text << " " << c.style;
    SetOption(OPTSNAP_CONVERSION_ERROR, 0);
    for (const auto &c : bad)
        EXPECT_EQ(Both(kStrToTime, Literal(c.text), std::to_string(c.style)), "NULL") << c.text << " " << c.style;
    SetOption(OPTSNAP_CONVERSION_ERROR, 1);
    for (int style : {1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 101, 102, 103, 104, 105, 106, 107, 110, 111, 112}) {
        int length = -1;
        EXPECT_EQ(Both(kTimeToStr, cast_of("time", "13:04:05"), std::to_string(style), &length), "") << style;
        EXPECT_EQ(length, 0) << style;
    }
    // A NULL argument gives NULL (the rows take none).
    EXPECT_EQ(Both(kTimeToStr, "cast(NULL as timestamp)", "9"), "NULL");
    EXPECT_EQ(Both(kStrToTime, "cast(NULL as varchar(10))", "120"), "NULL");
}

// A style known only when the call runs: the result's length is style 9's
// picture's, and the text is that of the style given.
TEST_F(Styled, AStyleNotConstantTakesStyleNinesLength) {
    const Answer run = Call(kTimeToStr, cast_of("timestamp", "2024-01-05 13:04:05.5"),
                            "cast(rand() * 0 + 101 as int)", true);
    EXPECT_FALSE(run.folded);
    EXPECT_EQ(run.length, 26);
    EXPECT_EQ(run.text, "01/05/2024");
    const Answer t = Call(kTimeToStr, cast_of("time", "13:04:05.5"), "cast(rand() * 0 + 9 as int)", true);
    EXPECT_EQ(t.length, 14);
    EXPECT_EQ(t.text, "01:04:05:500PM");
}

// truncate_timestamp_values cuts what is read by default_timestamp_increment.
TEST_F(Styled, ReadTimestampsAreTruncatedByTheIncrement) {
    const struct {
        uint32_t increment;
        const char *want;
    } cases[] = {
        {1, "2024-01-05 13:04:05.987000"},      {10, "2024-01-05 13:04:05.987000"},
        {1000, "2024-01-05 13:04:05.987000"},   {100000, "2024-01-05 13:04:05.900000"},
        {250000, "2024-01-05 13:04:05.750000"}, {1000000, "2024-01-05 13:04:05.000000"},
    };
    SetOption(OPTSNAP_TRUNCATE_TIMESTAMP_VALUES, 1);
    for (const auto &c : cases) {
        SetOption(OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT, c.increment);
        EXPECT_EQ(Both(kStrToTime, Literal("2024-01-05 13:04:05.987"), "121"), c.want) << c.increment;
    }
    SetOption(OPTSNAP_TRUNCATE_TIMESTAMP_VALUES, 0);
    SetOption(OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT, 250000);
    EXPECT_EQ(Both(kStrToTime, Literal("2024-01-05 13:04:05.987"), "121"), "2024-01-05 13:04:05.987000");

    // Increments of a second and more work on the whole microsecond word of
    // the minute.
    const struct {
        uint32_t micros, increment, want;
    } words[] = {
        {59999999, 1000000, 59000000}, {59999999, 7000000, 56000000}, {12345678, 1000000, 12000000},
        {12345678, 1000, 12345000},    {12345678, 3, 12345678 - (345678 % 3)}, {0, 500000, 0},
    };
    for (const auto &w : words) {
        a_timestamp ts{100, w.micros};
        conv_truncate_timestamp(&ts, w.increment);
        EXPECT_EQ(ts.micros, w.want) << w.micros << " by " << w.increment;
        EXPECT_EQ(ts.minutes, 100u);
    }
}

}  // namespace

namespace {

// CONVERT written in SQL with a style between text and dates calls the
// styled built-ins (a NULL style reads text free-form); between other
// classes, and with the NULL keyword as style, the style is not used.
TEST_F(Styled, ConvertWithAStyleInSql) {
    const struct {
        const char *sql, *want;
    } cases[] = {
        {"CONVERT(VARCHAR(20), cast('2024-01-05' as date), 112)", "20240105"},
        {"CONVERT(VARCHAR(20), cast('2024-01-05' as date), 101)", "01/05/2024"},
        {"CONVERT(VARCHAR(20), cast('2024-01-05 13:04:05' as timestamp), 108)", "13:04:05"},
        {"CONVERT(TIMESTAMP, '05/01/2024', 103)", "2024-01-05 00:00:00.000000"},
        {"CONVERT(DATE, '05/01/2024', 103)", "2024-01-05"},
        {"CONVERT(TIMESTAMP, '2024-01-05 13:04', cast(NULL as int))", "2024-01-05 13:04:00.000000"},
        {"CONVERT(VARCHAR(20), 12, 101)", "12"},
    };
    for (const auto &c : cases) {
        for (bool folding : {true, false}) {
            Build b(&rq.conn);
            b.heap->noFolding = !folding;
            Parsed p(c.sql);
            dfe_Base *n = b.builder.BuildExpr(p.node());
            ASSERT_FALSE(err_pending()) << c.sql << ": " << rq.take_failure();
            a_value v;
            val_init(v);
            const bool ok = n->IsConstant() ? n->GetConstantValue(v)
                                            : dfm_evaluateNow(v, n, &b.manager, nullptr, nullptr);
            EXPECT_TRUE(ok) << c.sql;
            EXPECT_EQ(err_pending() ? rq.take_failure() : value_text(v), c.want) << c.sql << " folding " << folding;
            val_release(v);
        }
    }
}

// The date and time registers have their built-ins' values while
// building: CURRENT TIMESTAMP cut by truncate_timestamp_values.
TEST_F(Styled, RegistersAreValuedWhileBuilding) {
    SetOption(OPTSNAP_TRUNCATE_TIMESTAMP_VALUES, 1);
    SetOption(OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT, 1000000);
    Build b(&rq.conn);
    const struct {
        const char *sql;
        int domain;
    } cases[] = {{"CURRENT TIMESTAMP", 27}, {"CURRENT UTC TIMESTAMP", 27}, {"CURRENT DATE", 26}, {"CURRENT TIME", 25}};
    for (const auto &c : cases) {
        Parsed p(c.sql);
        a_value v;
        val_init(v);
        ASSERT_TRUE(b.builder.EvaluateConstant(p.node(), v)) << c.sql << ": " << rq.take_failure();
        EXPECT_FALSE(v.null) << c.sql;
        EXPECT_EQ(v.domain, c.domain) << c.sql;
        if (c.domain == 27) {
            EXPECT_EQ(v.word1 % 1000000, 0u) << c.sql;  // whole seconds
        }
        val_release(v);
        // Built, each is a call evaluated when it runs.
        dfe_Base *n = b.builder.BuildExpr(p.node());
        EXPECT_FALSE(n->IsConstant()) << c.sql;
    }
    SetOption(OPTSNAP_TRUNCATE_TIMESTAMP_VALUES, 0);
}

}  // namespace
