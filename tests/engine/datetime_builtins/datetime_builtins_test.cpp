// The date and time built-ins written in SQL, built through the registry
// and run by the byte-code machine: datepart, dateadd and datediff for every
// date part against python3's datetime, isocalendar and dateutil over a
// table of edge dates and random ones; the single-argument parts, the count
// and difference rows, the add rows with their range check, the names,
// pictures and constructors; the date-part services.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/builtins/datetime_builtins.h"
#include "engine/builtins/function_registry.h"
#include "tests/engine/datetime_builtins/builtin_eval.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/values/value_convert.h"
#include "tests/support/python_oracle.h"

// Checks the date built-ins against answers from a Python script for generated input and against
// literal answers in tables. A test hands SQL text to an Evaluator, which builds and runs it and
// returns text; a raised error also comes back as text, such as E632, so range failures compare
// like ordinary results. Generated lines are collected first and answered by one call of the
// script, in the same order, before the engine evaluates them. Options must be set before the
// expression that reads them is built. The tsequal callback also runs without SQL, through a call
// frame, hence the declaration here.
int fcn_tsequal(dfm_CallFrame *frame);

namespace {

using builtin_test::Evaluator;

// A part added here needs a branch in the oracle's part_of, which would otherwise answer None. In
// the oracle's add, cwk, cyr and cdw leave the date unchanged; in its diff, those three and dw
// fall through to 0.
const char *const kParts[] = {"yy", "mm", "dd", "hh", "mi", "ss", "dw", "qq", "wk", "dy", "ms", "cwk", "cyr", "cdw"};

// The oracle: one line "part n a b" in (timestamps as
// YYYY-MM-DDTHH:MM:SS.ffffff), one line out: datepart(part, a), dateadd(part,
// n, a), datediff(part, a, b), tab-separated, "E632" for a value out of range.
// Dates read from text past 7910-12-31, and results from day 2889410
// (7911-02-06) on, keep no hour and minute in this engine (the far form
// keeps only the seconds and microseconds word), so theirs are dropped on
// both sides.
const char *const kOracle = R"PY(
import sys, datetime
from dateutil.relativedelta import relativedelta

FAR_TEXT = datetime.date(7911, 1, 1)
FAR_DAY = 2889410
def norm(t):
    return t.replace(hour=0, minute=0) if t.date() >= FAR_TEXT else t
def text(t):
    if day_number(t) >= FAR_DAY:
        t = t.replace(hour=0, minute=0)
    return '%04d-%02d-%02d %02d:%02d:%02d.%06d' % (t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond)
def day_number(t):
    return (t.date() - datetime.date(1, 1, 1)).days + 307
def minutes(t):
    return day_number(t) * 1440 + t.hour * 60 + t.minute
def millis(t):
    return minutes(t) * 60000 + t.second * 1000 + t.microsecond // 1000
def trunc_div(a, b):
    q = abs(a) // b
    return q if a >= 0 else -q
def fits(x):
    return str(x) if -2**31 <= x < 2**31 else 'E632'
def sunday_on_or_before(t):
    return day_number(t) - t.isoweekday() % 7

def part_of(p, t):
    iso = t.isocalendar()
    if p == 'yy': return t.year
    if p == 'mm': return t.month
    if p == 'dd': return t.day
    if p == 'hh': return t.hour
    if p == 'mi': return t.minute
    if p == 'ss': return t.second
    if p == 'dw': return t.isoweekday() % 7 + 1
    if p == 'qq': return (t.month - 1) // 3 + 1
    if p == 'wk':
        jan1 = datetime.date(t.year, 1, 1).isoweekday() % 7
        return (t.timetuple().tm_yday - 1 + jan1) // 7 + 1
    if p == 'dy': return t.timetuple().tm_yday
    if p == 'ms': return t.microsecond // 1000
    if p == 'cwk': return iso[1]
    if p == 'cyr': return iso[0]
    if p == 'cdw': return iso[2]

def add(p, n, t):
    try:
        if p == 'yy': r = t + relativedelta(years=n)
        elif p == 'mm': r = t + relativedelta(months=n)
        elif p == 'qq': r = t + relativedelta(months=3 * n)
        elif p in ('dd', 'dw', 'dy'): r = t + datetime.timedelta(days=n)
        elif p == 'wk': r = t + datetime.timedelta(weeks=n)
        elif p == 'hh': r = t + datetime.timedelta(hours=n)
        elif p == 'mi': r = t + datetime.timedelta(minutes=n)
        elif p == 'ss': r = t + datetime.timedelta(seconds=n)
        elif p == 'ms': r = t.replace(microsecond=t.microsecond // 1000 * 1000) + datetime.timedelta(milliseconds=n)
        else: r = t
    except (OverflowError, ValueError):
        return 'E632'
    return text(r)

def diff(p, a, b):
    if p == 'yy': return str(b.year - a.year)
    if p == 'mm': return str(12 * (b.year - a.year) + b.month - a.month)
    if p == 'dd': return str(day_number(b) - day_number(a))
    if p == 'hh': return str(trunc_div(minutes(b) - minutes(a), 60))
    if p == 'mi': return fits(minutes(b) - minutes(a))
    if p == 'ss': return fits(trunc_div(millis(b) - millis(a), 1000))
    if p == 'ms': return fits(millis(b) - millis(a))
    if p == 'qq': return str((4 * b.year + (b.month - 1) // 3) - (4 * a.year + (a.month - 1) // 3))
    if p == 'wk': return str((sunday_on_or_before(b) - sunday_on_or_before(a)) // 7)
    if p == 'dy': return str(b.timetuple().tm_yday - a.timetuple().tm_yday)
    return '0'

out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    p, n, a, b = line.split()
    a = norm(datetime.datetime.fromisoformat(a))
    b = norm(datetime.datetime.fromisoformat(b))
    out.write('%s\t%s\t%s\n' % (part_of(p, a), add(p, int(n), a), diff(p, a, b)))
)PY";

// The T between date and time keeps a timestamp free of blanks, so that the oracle's split and the
// sscanf below both see four fields in a line. Zero padding gives a fixed width of 26 characters
// for years 1 to 9999.
std::string ts_text(int y, int mo, int d, int h, int mi, int s, int us) {
    char t[64];
    snprintf(t, sizeof t, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", y, mo, d, h, mi, s, us);
    return t;
}
// Turns 2000-01-31T10:00:00.000000 into a quoted SQL literal with a blank in place of the T. The
// text must come from ts_text, since the T is found by its position.
std::string sql_ts(const std::string &iso) {
    std::string s = iso;
    s[10] = ' ';
    return "'" + s + "'";
}

// Edge dates: first and last days of months and years, leap days, the
// turn of the calendar week, and the ends of the range.
std::vector<std::string> edge_dates() {
    std::vector<std::string> d;
    // 100, 1900 and 2100 are divisible by 4 but are not leap years, while 2000 is one. 7909 and
    // 7910 lie just below 7911, where the oracle starts to drop hours and minutes.
    const int years[] = {1, 4, 100, 1582, 1900, 1999, 2000, 2004, 2005, 2008, 2009, 2010, 2100, 7909, 7910};
    for (int y : years) {
        d.push_back(ts_text(y, 1, 1, 0, 0, 0, 0));
        // In ISO 8601, 4 January belongs to week 1 in every year, and 28 December below to the
        // last week. 29 December is the earliest day that can already fall in week 1 of the next
        // year, as it does in 2008.
        d.push_back(ts_text(y, 1, 4, 12, 30, 1, 999999));
        d.push_back(ts_text(y, 2, 28, 23, 59, 59, 500000));
        // 29 February is added for 4, 2000, 2004 and 2008. In another year the date would not
        // exist and Python would refuse to parse the line.
        if (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) d.push_back(ts_text(y, 2, 29, 6, 0, 0, 1));
        d.push_back(ts_text(y, 12, 28, 1, 2, 3, 4));
        d.push_back(ts_text(y, 12, 29, 8, 0, 0, 0));
        d.push_back(ts_text(y, 12, 31, 23, 59, 59, 999999));
    }
    // 31 January is the start that makes adding a month shorten the day: it gives 29 February in
    // 2000 and 28 February in 2001.
    d.push_back(ts_text(2000, 1, 31, 10, 0, 0, 0));
    d.push_back(ts_text(2001, 1, 31, 10, 0, 0, 0));
    // These three dates are beyond the point where the oracle clears hour and minute, so they are
    // written at midnight from the start.
    d.push_back(ts_text(9999, 12, 31, 0, 0, 0, 0));
    d.push_back(ts_text(9999, 6, 1, 0, 0, 0, 0));
    d.push_back(ts_text(8000, 3, 15, 0, 0, 0, 0));
    return d;
}

// Draws a valid timestamp from year 1 to year 7900. Staying below 7911 means the input keeps its
// hour and minute, so the random lines test the time of day as well.
std::string random_ts(std::mt19937 &rng) {
    const int y = 1 + int(rng() % 7900), mo = 1 + int(rng() % 12);
    const int dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int days = dim[mo - 1];
    // The table holds the lengths for a common year, so February gets its 29th day here by the
    // same leap rule as in edge_dates.
    if (mo == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) days = 29;
    return ts_text(y, mo, 1 + int(rng() % unsigned(days)), int(rng() % 24), int(rng() % 60), int(rng() % 60),
                   int(rng() % 1000000));
}

// Chooses the step for dateadd from six sizes: one forward, one back, -500 to 499, -100000 to
// 99999, a very large one, and 0 down to -2999999. The mix reaches close neighbours of the edge
// dates as well as results outside the range.
int random_n(std::mt19937 &rng, const char *part) {
    switch (rng() % 6) {
    case 0: return 1;
    case 1: return -1;
    case 2: return int(rng() % 1000) - 500;
    case 3: return int(rng() % 200000) - 100000;
    // How far 2000000000 goes depends on the part: as milliseconds it is about 23 days and as
    // seconds about 63 years, which often stay valid, while as days or hours it leaves the range
    // from any start.
    case 4: return std::string(part) == "yy" ? 9000 : 2000000000;  // past the range
    default: return -int(rng() % 3000000);
    }
}

// Each part gets 99 edge dates, 40 random pairs and the 2 ends of the range, 141 lines in all.
// Over the 14 parts that makes 1974 lines with three expressions each.
TEST(DateArithmetic, EveryPartAgreesWithPython) {
    Evaluator e;
    // The fixed seed gives the same lines on every run of a build, so a failure can be repeated.
    std::mt19937 rng(8128);
    std::vector<std::string> lines;
    const std::vector<std::string> edges = edge_dates();
    for (const char *p : kParts) {
        for (const std::string &a : edges) {
            // The second date is drawn at random from the same list, so differences come out with
            // either sign and now and then as zero.
            const std::string &b = edges[rng() % edges.size()];
            lines.push_back(std::string(p) + " " + std::to_string(random_n(rng, p)) + " " + a + " " + b);
        }
        for (int i = 0; i < 40; ++i)
            lines.push_back(std::string(p) + " " + std::to_string(random_n(rng, p)) + " " + random_ts(rng) + " " +
                            random_ts(rng));
        // The edges of the range: one step past each end.
        lines.push_back(std::string(p) + " 1 " + ts_text(9999, 12, 31, 0, 0, 0, 0) + " " + ts_text(1, 1, 1, 0, 0, 0, 0));
        // With the line before it, this takes datediff across the whole range in both directions.
        // The 3652058 days between the ends fit in 32 bits, but the same span is 5258963520
        // minutes, so mi, ss and ms must answer E632.
        lines.push_back(std::string(p) + " -1 " + ts_text(1, 1, 1, 0, 0, 0, 0) + " " + ts_text(9999, 12, 31, 0, 0, 0, 0));
    }
    const std::vector<std::string> expected = python_oracle(kOracle, lines);
    // Results are matched by position alone. If the script stopped early or wrote an extra line,
    // the comparisons below would be meaningless, so the test ends here.
    ASSERT_EQ(expected.size(), lines.size());
    int failures = 0;
    // Stops after 25 mismatches, so that one broken part does not flood the log with hundreds of
    // reports.
    for (size_t i = 0; i < lines.size() && failures < 25; ++i) {
        char part[8], a[40], b[40];
        int n;
        // The widths leave room for the terminating zero: 7 characters in part and 39 in a and b.
        // The longest part has 3 characters and a timestamp has 26.
        ASSERT_EQ(sscanf(lines[i].c_str(), "%7s %d %39s %39s", part, &n, a, b), 4);
        // The three values are joined by tabs in the order in which the oracle writes them:
        // datepart, dateadd, datediff. One string comparison then covers them all, errors
        // included.
        const std::string got = e.Eval("datepart(" + std::string(part) + ", " + sql_ts(a) + ")") + "\t" +
                                e.Eval("dateadd(" + std::string(part) + ", " + std::to_string(n) + ", " + sql_ts(a) + ")") +
                                "\t" + e.Eval("datediff(" + std::string(part) + ", " + sql_ts(a) + ", " + sql_ts(b) + ")");
        if (got != expected[i]) {
            ++failures;
            ADD_FAILURE() << lines[i] << "\n  got      " << got << "\n  expected " << expected[i];
        }
    }
}

TEST(DateArithmetic, EdgeCasesAsATable) {
    Evaluator e;
    // Some answers worked out: hh divides a difference of 1 minute by 60 and truncates to 0. For
    // ms, 23 days are 1987200000 and still fit, while 25 days are 2160000000 and pass 2147483647.
    // dy subtracts days of the year, 1 - 366 = -365. Adding 1 ms first cuts .123456 to .123,
    // giving .124000. The quarter count 1431655766 times 3 is 4294967298, which would wrap to 2
    // months in 32 bits.
    const struct {
        const char *sql, *want;
    } cases[] = {
        {"datediff(dd, '2000-01-01 23:59', '2000-01-02 00:00')", "1"},
        {"datediff(hh, '2000-01-01 23:59', '2000-01-02 00:00')", "0"},
        {"datediff(mi, '2000-01-01 23:59', '2000-01-02 00:00')", "1"},
        {"datediff(yy, '2000-12-31', '2001-01-01')", "1"},
        {"datediff(yy, '2001-01-01', '2000-12-31')", "-1"},
        {"datediff(mm, '2000-01-31', '2000-02-01')", "1"},
        {"datediff(dy, '2000-12-31', '2001-01-01')", "-365"},
        {"datediff(wk, '2008-12-27', '2008-12-28')", "1"},
        {"datediff(wk, '2008-12-28', '2009-01-03')", "0"},
        {"datediff(ms, '2000-01-01', '2000-01-26')", "E632"},
        {"datediff(ms, '2000-01-01', '2000-01-24')", "1987200000"},
        {"datediff(ss, '1900-01-01', '1960-01-01')", "1893369600"},
        {"datediff(ss, '1900-01-01', '1970-01-01')", "E632"},
        {"dateadd(mm, 1, '2000-01-31')", "2000-02-29 00:00:00.000000"},
        {"dateadd(mm, 1, '2001-01-31')", "2001-02-28 00:00:00.000000"},
        {"dateadd(yy, 1, '2000-02-29')", "2001-02-28 00:00:00.000000"},
        {"dateadd(ms, 1, '2000-01-01 10:00:00.123456')", "2000-01-01 10:00:00.124000"},
        {"dateadd(ss, 1, '2000-01-01 10:00:00.123456')", "2000-01-01 10:00:01.123456"},
        {"dateadd(yy, 1, '9999-06-01')", "E632"},
        {"dateadd(dd, -1, '0001-01-01')", "E632"},
        {"dateadd(yy, 65536, '2000-06-01')", "E632"},  // a 16-bit year would wrap to 2000
        {"dateadd(qq, 1431655766, '2000-06-01')", "E632"},  // 3n past 32 bits
        {"dateadd(cwk, 5, '2000-06-01 10:00')", "2000-06-01 10:00:00.000000"},
        {"datepart(cwk, '2005-01-01')", "53"},
        {"datepart(cyr, '2005-01-01')", "2004"},
        {"datepart(cwk, '2008-12-29')", "1"},  // ISO 8601: week 1 of 2009
        {"datepart(cyr, '2008-12-29')", "2009"},
        {"datepart(wk, '2005-01-01')", "1"},
        {"datepart(cdw, '2008-12-28')", "7"},
        {"datepart(dw, '2008-12-29')", "2"},
        {"datepart(qq, '2008-03-31')", "1"},
        {"datepart(qq, '2008-04-01')", "2"},
    };
    for (const auto &c : cases) EXPECT_EQ(e.Eval(c.sql), c.want) << c.sql;
}

TEST(DateArithmetic, WeekdayFollowsFirstDayOfWeek) {
    Evaluator e;
    // With the option at 1 the week starts on Monday, so 2008-12-29 becomes day 1; the table above
    // expects 2 for the same date without the option.
    e.Set(OPTSNAP_FIRST_DAY_OF_WEEK, 1);
    EXPECT_EQ(e.Eval("datepart(dw, '2008-12-29')"), "1");  // a Monday
    EXPECT_EQ(e.Eval("datepart(dw, '2008-12-28')"), "7");
    EXPECT_EQ(e.Eval("dow('2008-12-29')"), "2");  // dow never follows it
    // read_mask has one bit per option entry. The bit must be set after the calls above, which
    // shows that using the option was recorded and not just its value applied.
    EXPECT_NE(e.options()->read_mask & (1u << OPTSNAP_FIRST_DAY_OF_WEEK), 0u);
}

// The same name has several forms: with one argument it counts from a fixed start, with a number
// as second argument it adds, and with a timestamp there it gives a difference.
TEST(DateBuiltins, PartsCountsDifferencesAndAddRows) {
    Evaluator e;
    // seconds of 0001-01-01 is its day number 307 times 86400, or 26524800. From .9 to .1 of the
    // next second, seconds answers 1 but datediff 0, because datediff truncates 200 ms. weeks from
    // 2000-01-01 to 2000-01-14 is 13 days / 7 = 1, although two Sundays lie between. A time wraps
    // within the day: 00:10 less 20 minutes is 23:50.
    const struct {
        const char *sql, *want;
    } cases[] = {
        {"year('2008-12-29 10:11:12')", "2008"},
        {"month('2008-12-29')", "12"},
        {"day('2008-12-29')", "29"},
        {"dow('2008-12-28')", "1"},
        {"dow('2009-01-03')", "7"},
        {"hour('2008-12-29 10:11:12')", "10"},
        {"minute('2008-12-29 10:11:12')", "11"},
        {"second('2008-12-29 10:11:12.9')", "12"},
        {"quarter('2008-03-31')", "1"},
        {"months('2000-01-15')", "23999"},
        {"weeks('2008-12-27')", "104815"},
        {"weeks('2008-12-28')", "104816"},  // counts up on Sundays
        {"days('0001-01-01')", "307"},
        {"seconds('0001-01-01 00:00:00')", "26524800"},
        {"years(cast('2000-02-29' as timestamp), cast(1 as smallint))", "2001-02-28 00:00:00.000000"},
        {"months(cast('2000-01-31' as timestamp), cast(1 as smallint))", "2000-02-29 00:00:00.000000"},
        {"days(cast('2000-01-01 10:00' as timestamp), 366)", "2001-01-01 10:00:00.000000"},
        {"hours(cast('2000-01-01 23:30' as timestamp), 1)", "2000-01-02 00:30:00.000000"},
        {"hours(cast('23:30' as time), 1)", "00:30:00.000000"},
        {"minutes(cast('00:10' as time), -20)", "23:50:00.000000"},
        {"seconds(cast('2000-01-01 10:00:00.9' as timestamp), 1)", "2000-01-01 10:00:01.900000"},
        {"seconds(cast('2000-01-01 10:00:00.9' as timestamp), '2000-01-01 10:00:01.1')", "1"},
        {"datediff(ss, '2000-01-01 10:00:00.9', '2000-01-01 10:00:01.1')", "0"},
        {"years(cast('2000-01-01' as timestamp), '2003-12-31')", "3"},
        {"months(cast('2000-01-31' as timestamp), '2000-02-01')", "1"},
        {"weeks(cast('2000-01-01' as timestamp), '2000-01-14')", "1"},
        {"days(cast('2000-01-02' as timestamp), '2000-01-01')", "-1"},
        {"hours(cast('2000-01-01 10:59' as timestamp), '2000-01-01 11:58')", "0"},
        {"minutes(cast('2000-01-01 10:59' as timestamp), '2000-01-01 11:58')", "59"},
        // The add rows check the range (computed in 64 bits).
        {"days(cast('2000-01-01' as timestamp), 2147483647)", "E632"},
        {"hours(cast('2000-01-01' as timestamp), -2147483647)", "E632"},
        {"years(cast('9999-01-01' as timestamp), cast(1 as smallint))", "E632"},
        {"months(cast('0001-01-31' as timestamp), cast(-1 as smallint))", "E632"},
        {"weeks(cast('2000-01-01' as timestamp), 450000)", "E632"},
    };
    for (const auto &c : cases) EXPECT_EQ(e.Eval(c.sql), c.want) << c.sql;
}

TEST(DateBuiltins, NamesPicturesAndConstructors) {
    Evaluator e;
    // In a picture nn stands for minutes, as mm is the month. ymd carries values outside a month
    // or year over: month 13 of 2000 is January 2001, month 0 is December 1999, and 30 February
    // 2000 is one day past the 29th, 1 March. A year past 9999 is not carried but refused.
    const struct {
        const char *sql, *want;
    } cases[] = {
        {"dayname('2008-12-29')", "Monday"},
        {"monthname('2008-12-29')", "December"},
        {"datename(mm, '2008-02-29')", "February"},
        {"datename(dw, '2008-12-28')", "Sunday"},
        {"datename(yy, '2008-12-29')", "2008"},
        {"datename(cwk, '2005-01-01')", "53"},
        {"dateformat('2008-12-29 10:11:12', 'yyyy/mm/dd hh:nn')", "2008/12/29 10:11"},
        {"ymd(2000, 13, 1)", "2001-01-01"},
        {"ymd(2000, 0, 1)", "1999-12-01"},
        {"ymd(2000, 2, 30)", "2000-03-01"},
        {"ymd(10000, 1, 1)", "E632"},
        {"date('2008-12-29 10:11:12')", "2008-12-29"},
        {"datetime('2008-12-29 10:11:12.5')", "2008-12-29 10:11:12.500000"},
    };
    for (const auto &c : cases) EXPECT_EQ(e.Eval(c.sql), c.want) << c.sql;
}

// The domain a name or picture call will have, told from its parse before
// it is built, is the domain of the built call.
TEST(DateBuiltins, DerivedDomainsOfNamesAndPicturesAreThoseOfTheBuiltCalls) {
    Evaluator e;
    for (const char *sql : {"dateformat('2008-12-29 10:11:12', 'yyyy/mm/dd hh:nn')",
                            "dateformat('2008-12-29', 'dd mmm yyyy, dddd')", "dayname('2008-12-29')",
                            "monthname('2008-12-29')", "datename(mm, '2008-12-29')"}) {
        Parsed p(sql);
        a_dfe_domain derived;
        ASSERT_TRUE(e.b.builder.DeriveDomain(p.node(), derived)) << sql;
        // Folding is off for this one build, so that the node compared is the call itself and not
        // a constant computed from its literal arguments. It is switched back on before any
        // assertion can leave the test.
        e.b.heap->noFolding = true;
        dfe_Base *n = e.b.builder.BuildExpr(p.node());
        e.b.heap->noFolding = false;
        ASSERT_NE(n, nullptr) << sql;
        EXPECT_EQ(derived.domain(), n->domain.domain()) << sql;
        EXPECT_EQ(derived.length, n->domain.length) << sql;
        // Two lengths left at zero would also agree, so the length must be a real one.
        EXPECT_GT(int(n->domain.length), 0) << sql;
    }
}

TEST(DateBuiltins, TheCurrentTimeIsTruncatedByTheOptions) {
    Evaluator e;
    // Both options are needed: the first turns truncation on, the second gives the step in
    // microseconds, here one whole second.
    e.Set(OPTSNAP_TRUNCATE_TIMESTAMP_VALUES, 1);
    e.Set(OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT, 1000000);
    const std::string now = e.Eval("now()");
    // The size is asserted before the text is cut, since substr throws when its start is past the
    // end, as it would be for an error text. Position 19 is the decimal point, so the microseconds
    // start at 20.
    ASSERT_EQ(now.size(), 26u) << now;
    EXPECT_EQ(now.substr(20), "000000");
    EXPECT_NE(e.options()->read_mask & (1u << OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT), 0u);
    e.Set(OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT, 1000);
    const std::string later = e.Eval("getdate()");
    // With a step of 1000 microseconds the milliseconds stay, and just the last three digits, from
    // position 23, must be zero.
    EXPECT_EQ(later.substr(23), "000");
    // Comparing text works as comparing times here, because both values have the same fixed width
    // with leading zeros.
    EXPECT_GE(later, now);
    EXPECT_EQ(e.Eval("today()").size(), 10u);
}

// The callback of tsequal, through a call frame, answers NULL for
// timestamps equal to the millisecond and 0 for others.
TEST(DateBuiltins, TsequalComparesToTheMillisecond) {
    OnRequest rq;
    // The numbers are microseconds: 12123100 and 12123900 both lie in millisecond 12123, while
    // 12124000 is in the next one.
    const struct {
        uint32_t a, b;
        const char *want;
    } cases[] = {{12123100, 12123900, "NULL"}, {12123000, 12124000, "0"}, {5, 5, "NULL"}};
    for (const auto &c : cases) {
        dfv_RowValuesSmall args(2);
        a_value v;
        val_init(v);
        // Both arguments get the same first word, 1000000, so the answer depends on the
        // microseconds alone.
        val_set_datetime(v, 1000000, c.a, 27);
        args.SetValue(0, v);
        val_set_datetime(v, 1000000, c.b, 27);
        args.SetValue(1, v);
        a_dfe_domain bit;
        dfe_domain_init(&bit, 1, 0, 0, 0);
        dfm_CallFrame f(bit, &args);
        f.callback = fcn_tsequal;
        dfm_CallContext ctx{nullptr, nullptr, nullptr, 0, {}};
        f.Call(&ctx);
        EXPECT_EQ(builtin_test::value_text(f.result), c.want) << c.a << " " << c.b;
    }
}

// tsequal(a, b) written as a search condition is TRUE when the two
// timestamps agree to the millisecond, FALSE otherwise (never UNKNOWN for
// timestamps that are not NULL), built and run by the machine.
TEST(DateBuiltins, TsequalAsASearchConditionIsTrueForEqualTimestamps) {
    Evaluator e;
    // The first pair is 800 microseconds apart and equal; the second is 1 microsecond apart and
    // different, because milliseconds are cut off, not rounded. The last two pairs agree in their
    // seconds and differ in minute or day, so comparing the seconds alone would fail.
    const struct {
        const char *a, *b;
        int want;
    } cases[] = {
        {"2000-01-01 10:00:00.123100", "2000-01-01 10:00:00.123900", 1},
        {"2000-01-01 10:00:00.123999", "2000-01-01 10:00:00.124000", 0},
        {"2000-01-01 10:00:00", "2000-01-01 10:00:00", 1},
        {"2000-01-01 10:00:00", "2000-01-01 10:01:00", 0},
        {"2000-01-01 10:00:00", "2000-01-02 10:00:00", 0},
    };
    for (const auto &c : cases) {
        const std::string sql = std::string("tsequal(cast('") + c.a + "' as timestamp), cast('" + c.b +
                                "' as timestamp))";
        // Parsed as a search condition, not as a value expression, which is the default the other
        // tests use.
        Parsed p(sql, kSearchCondition);
        ASSERT_TRUE(p.run.ok()) << sql;
        dfe_Base *n = e.b.builder.BuildExpr(p.node());
        ASSERT_NE(n, nullptr) << sql;
        ASSERT_FALSE(err_pending()) << sql << " " << error_text(e.rq);
        EXPECT_TRUE(n->IsPredicate()) << sql;
        a_value v;
        val_init(v);
        // Starts at a value that no case expects, so an evaluation that never stores a truth value
        // cannot pass by chance.
        int32_t truth = -5;
        ASSERT_TRUE(dfm_evaluateNow(v, n, &e.b.manager, &truth, nullptr)) << sql << " " << error_text(e.rq);
        val_release(v);
        EXPECT_EQ(truth, c.want) << sql;
    }
}

TEST(DateParts, TheServicesShareTheOneTable) {
    // A lookup ignores case and answers a row of the keyword table, not a part. Long and short
    // spellings have rows of their own, and date_part_code maps both to one part: week is row 16,
    // wk is row 17, and each gives 9.
    EXPECT_EQ(date_part_lookup(nullptr, "Month"), 2);
    EXPECT_EQ(date_part_lookup(nullptr, "MM"), 3);
    EXPECT_EQ(date_part_lookup(nullptr, "week"), 16);
    EXPECT_EQ(date_part_lookup(nullptr, "wk"), 17);
    EXPECT_EQ(date_part_code(16), 9);
    EXPECT_EQ(date_part_code(17), 9);
    EXPECT_EQ(date_part_lookup(nullptr, "fortnight"), -1);
    EXPECT_STREQ(date_part_keyword_text(17), "wk");
    EXPECT_STREQ(date_part_keyword_text(16), "week");
    EXPECT_STREQ(date_part_name(12), "calweekofyear");
    EXPECT_STREQ(date_part_name(15), "?");
    // The parser's numbering is the same table.
    EXPECT_EQ(datepart_code("cdw"), 27);
    // datepart_code answers a keyword row in spite of its name, so the result still has to pass
    // through date_part_code to become the part, 14.
    EXPECT_EQ(date_part_code(datepart_code("caldayofweek")), 14);
}

}  // namespace
