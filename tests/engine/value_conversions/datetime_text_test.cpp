// Date and time text: every style picture formatted for a table of dates
// (first and last days, leap days, the far-value boundary, noon and
// midnight) and checked by python3's datetime, parsed back by its picture;
// the picture rules and the free-form parser on their hand-checked cases;
// the connection entries, where a text that does not parse converts
// nothing.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "engine/ddl/options.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/values/datetime.h"
#include "engine/values/datetime_text.h"
#include "tests/support/python_oracle.h"
#include "utils/messages/msg_catalog.h"

namespace {

// Builds the parts by way of a minutes-and-micros timestamp instead of filling fields by hand, so
// derived fields such as the weekday come from the conversion under test. The month goes in as 1
// to 12 and comes back counted from 0.
a_datetime_parts parts_of(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, uint32_t us = 0) {
    a_timestamp ts;
    ts.minutes = dt_minutes_from_date(unsigned(mo), unsigned(d), unsigned(y));
    if (y <= 7910) ts.minutes += uint32_t(h * 60 + mi);
    // Seconds are folded into the microseconds: 4 s and 123456 us become 4123456. The hours and
    // minutes went into the minutes above, so 23:59 adds 1439.
    ts.micros = y <= 7910 ? uint32_t(s) * 1000000 + us : 0;  // far values carry no time
    a_datetime_parts p;
    dt_timestamp_to_parts(ts, &p);
    return p;
}

// The string is built from the returned length, so it does not depend on a terminator. A smaller
// size makes the formatter stop early; a size above 128 would overrun the local buffer.
std::string fmt(const a_datetime_parts &p, const char *picture, size_t size = 100) {
    char out[128];
    const size_t n = p.format(out, size, picture, dt_english_names(), nullptr);
    return std::string(out, n);
}

// The numbers below 100 come back with 100 added. Every entry must have a picture, or the style
// test stops at its assertion.
const int kStyles[] = {0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  20,  21,
                       100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 120, 121};

// Python formats the same instant for the picture by its own calendar (it
// reads the picture's fields, not our code) and says whether we agree.
const char *kOracle = R"PY(
import sys, calendar, datetime, re
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    f = line.rstrip('\n').split('|')
    y, mo, d, h, mi, s, us = map(int, f[0].split())
    far = f[1] == 'far'
    pic, ours = f[2], f[3]
    t = datetime.datetime(y, mo, d) if far else datetime.datetime(y, mo, d, h, mi, s, us)
    twelve = 'AA' in pic
    want = ''
    seen_s = False
    for tok in re.findall(r'yyyy|yy|Mmm|mm|dd|hh|nn|sss|ss|AA|.', pic):
        if tok == 'yyyy': want += '%04d' % t.year
        elif tok == 'yy': want += '%02d' % (t.year % 100)
        elif tok == 'Mmm': want += calendar.month_abbr[t.month]
        elif tok == 'mm': want += '%02d' % (t.minute if want.endswith(':') else t.month)
        elif tok == 'dd': want += '%02d' % t.day
        elif tok == 'hh': want += '%02d' % ((t.hour % 12 or 12) if twelve else t.hour)
        elif tok == 'nn': want += '%02d' % t.minute
        elif tok == 'ss': want += '%02d' % t.second
        elif tok == 'sss': want += '%03d' % (t.microsecond // 1000)
        elif tok == 'AA': want += 'PM' if t.hour >= 12 else 'AM'
        else: want += tok
    weekday = (t.weekday() + 1) % 7
    extra = '' if int(f[4]) == weekday else ' weekday %d' % weekday
    out.write('ok\n' if want == ours and not extra else 'want %s%s\n' % (want, extra))
)PY";

// Each day is formatted in every style. Each result is parsed back here at once and also queued as
// a row for Python, which checks the text and the weekday by its own calendar.
TEST(DatetimeText, StylesAgreeWithPythonDatetime) {
    struct Day {
        int y, mo, d, h, mi, s;
        uint32_t us;
    } days[] = {
        {1, 1, 1, 0, 0, 0, 0},
        {1, 3, 1, 12, 0, 0, 1000},
        {9999, 12, 31, 23, 59, 59, 999999},
        {2000, 2, 29, 11, 59, 59, 500000},
        {2004, 2, 29, 13, 5, 4, 123456},
        {1900, 2, 28, 0, 30, 0, 0},
        {1900, 3, 1, 12, 30, 0, 0},
        {2005, 3, 7, 9, 5, 4, 123456},
        {2005, 12, 25, 23, 0, 0, 0},
        {1999, 12, 31, 0, 0, 0, 0},
        {2100, 1, 1, 1, 1, 1, 1},
        {7910, 12, 31, 23, 59, 0, 0},
        {7911, 1, 1, 0, 0, 0, 0},
        {7911, 2, 5, 0, 0, 0, 0},
        {8000, 2, 29, 0, 0, 0, 0},
        {1600, 3, 1, 6, 7, 8, 9000},
    };
    // One row per day and style, split by '|' on the Python side: the seven date and time numbers,
    // far or normal, the picture, our text, our weekday. A '|' within a picture would shift the
    // later fields.
    std::vector<std::string> lines;
    for (const Day &d : days) {
        const a_datetime_parts p = parts_of(d.y, d.mo, d.d, d.h, d.mi, d.s, d.us);
        // The date must survive the trip through the timestamp before its text is worth comparing;
        // otherwise a calendar error would look like a formatting error.
        ASSERT_EQ(p.year, d.y);
        ASSERT_EQ(p.month + 1, d.mo);
        ASSERT_EQ(p.day, d.d);
        for (int style : kStyles) {
            const char *pic = dt_style_picture(style);
            ASSERT_NE(pic, nullptr) << style;
            char head[80];
            // The limit must match the one in parts_of: past 7910 the time was dropped there, and
            // "far" tells Python to take midnight too. Otherwise a far day given with a time would
            // disagree in each style that shows one.
            snprintf(head, sizeof head, "%d %d %d %d %d %d %u|%s|", d.y, d.mo, d.d, d.h, d.mi, d.s, d.us,
                     d.y > 7910 ? "far" : "normal");
            // The weekday counts from Sunday as 0, which the script reaches with (weekday() + 1) %
            // 7: a Monday is 0 in Python and 1 here.
            lines.push_back(std::string(head) + pic + "|" + fmt(p, pic) + "|" + std::to_string(p.weekday));
            // Back through the picture: the fields the picture shows come back.
            a_datetime_parts back;
            const std::string text = fmt(p, pic);
            ASSERT_TRUE(dt_parse_by_picture(text.c_str(), &back, pic, nullptr, 50, nullptr)) << pic << " " << text;
            const std::string ps(pic);
            // Two-digit years are left out because the century is lost: 1600 prints as 00, which
            // does not tell 1600 from 2000.
            if (ps.find("yyyy") != std::string::npos) {
                EXPECT_EQ(back.year, p.year) << pic;
            }
            if (ps.find("dd") != std::string::npos) {
                EXPECT_EQ(back.day, p.day) << pic;
            }
            // A bare "mm" is no proof of a month, since after a colon it means minutes. The month
            // is compared only where the picture has its name or an mm next to a date separator or
            // right after yy.
            if (ps.find("Mmm") != std::string::npos || ps.find("mm/") != std::string::npos ||
                ps.find("mm-") != std::string::npos || ps.find(".mm") != std::string::npos ||
                ps.find("yymm") != std::string::npos) {
                EXPECT_EQ(back.month, p.month) << pic;
            }
            // The full 24-hour value is expected even from twelve-hour pictures, where the AA mark
            // restores it: 23:00 prints as 11:00PM and must come back as 23.
            if (ps.find("hh") != std::string::npos) {
                EXPECT_EQ(back.hour, p.hour) << pic << " " << text;
                EXPECT_EQ(back.minute, p.minute) << pic;
            }
            // The picture shows thousandths only, so both sides are cut to them: 123456 us prints
            // as 123, and the lower three digits cannot come back.
            if (ps.find("sss") != std::string::npos) {
                EXPECT_EQ(back.micros / 1000, p.micros / 1000) << pic;
            }
        }
    }
    // All rows go to Python in one call, after the loops.
    expect_oracle_agrees(kOracle, lines);
    // Style 15 lies in the gap between 14 and 20 and has no picture. The time picture has three
    // outcomes: a picture for 109, an empty string for 3, which is a known style without a time,
    // and null for the unknown 99.
    EXPECT_EQ(dt_style_picture(15), nullptr);
    EXPECT_STREQ(dt_style_time_picture(109), "hh:nn:ss:sssAA");
    EXPECT_STREQ(dt_style_time_picture(3), "");
    EXPECT_EQ(dt_style_time_picture(99), nullptr);
}

// The case and length of a letter run matter. MMM, mmm and Mmm give MAR, mar and Mar; four letters
// cut March to "Marc", while nine give "March" without padding. A month of 12 in a single position
// prints as '*', and mm after a colon is the minute, so hh:mm gives 09:05 although the month is
// 03.
TEST(DatetimeText, PictureRules) {
    const a_datetime_parts p = parts_of(2005, 3, 7, 9, 5, 4, 123456);
    // Less obvious rows: "Ssssss" drops trailing zeros, so 120000 us prints as 12; a lone P prints
    // at noon but vanishes in the morning; jjj is the day of the year, 31 + 28 + 7 = 66 for 7
    // March 2005; EE prints nothing for this year.
    struct Case {
        a_datetime_parts parts;
        const char *picture, *want;
    } cases[] = {
        {p, "yyyy-mm-dd hh:nn:ss.sss", "2005-03-07 09:05:04.123"},
        {parts_of(2005, 3, 7, 0, 0, 4, 120000), "ss.Ssssss", "04.12"},
        {parts_of(2005, 3, 7, 13, 5), "Mmm dd yyyy hh:nnAA", "Mar 07 2005 01:05PM"},
        {p, "MMM", "MAR"},
        {p, "mmm", "mar"},
        {p, "Mmmm", "Marc"},
        {p, "Mmmmmmmmm", "March"},
        {parts_of(2005, 12, 25), "d/m/yy", "1/*/05"},
        {p, "Dddd", "Mond"},
        {p, "Dddddd", "Monday"},
        {p, "ddd jjj", "mon 066"},
        {parts_of(2005, 3, 7, 0, 30), "hh:nn aa", "12:30 am"},
        {parts_of(2005, 3, 7, 12, 30), "hhP", "12P"},
        {parts_of(2005, 3, 7, 12, 30), "hhp", "12p"},
        {p, "hhP", "09"},
        {p, "hh:mm", "09:05"},
        {p, "uuuuuu iii", "123456 123"},
        {p, "EEyyyy", "2005"},
    };
    for (const Case &c : cases) EXPECT_EQ(fmt(c.parts, c.picture), c.want) << c.picture;
    // The output stops at the end of the buffer, whole pieces only.
    EXPECT_EQ(fmt(p, "yyyy-mm-dd", 6), "2005-");
    // Here the terminator counts against the size: eight bytes hold the seven characters of
    // "2005-03" and the zero, and the returned length leaves the zero out.
    char small[8];
    EXPECT_EQ(p.format_terminated(small, sizeof small, "yyyy-mm-dd", nullptr, nullptr), 7u);
    EXPECT_STREQ(small, "2005-03");
    // Months count from 0, so 12 is one past December. A name asked for such a month comes out as
    // the text ERR.
    a_datetime_parts bad = p;
    bad.month = 12;
    EXPECT_EQ(fmt(bad, "Mmm"), "ERR");
}

// The separators need not match: dots in the text are accepted for slashes in the picture. The 50
// passed to each call is the limit that decides the century of a two-digit year.
TEST(DatetimeText, ParsingByPicture) {
    a_datetime_parts r;
    ASSERT_TRUE(dt_parse_by_picture("07.03.2005", &r, "DD/MM/YYYY", nullptr, 50, nullptr));
    EXPECT_EQ(r.year, 2005);
    EXPECT_EQ(r.month, 2);
    EXPECT_EQ(r.day, 7);
    // Years below the limit fall in 2000 and up, the limit itself and above in the 1900s: 49 gives
    // 2049, 50 gives 1950.
    ASSERT_TRUE(dt_parse_by_picture("49", &r, "YY", nullptr, 50, nullptr));
    EXPECT_EQ(r.year, 2049);
    ASSERT_TRUE(dt_parse_by_picture("50", &r, "YY", nullptr, 50, nullptr));
    EXPECT_EQ(r.year, 1950);
    // Digits after the point are a decimal fraction, not a count of milliseconds: ".5" under SSS
    // is half a second, 500000 us, not 5 ms.
    ASSERT_TRUE(dt_parse_by_picture("10:30:05.5 PM", &r, "HH:NN:SS.SSS AA", nullptr, 50, nullptr));
    EXPECT_EQ(r.hour, 22);
    EXPECT_EQ(r.micros, 500000u);
    // In order: 29 February outside a leap year, 31 April, hour 13 with AM, hour 24, minute 60,
    // text left over after the picture, the day given twice, and a word that is no month name.
    const char *refused[][2] = {
        {"29/02/2005", "DD/MM/YYYY"},
        {"31/04/2005", "DD/MM/YYYY"},
        {"13:00 AM", "HH:NN AA"},
        {"24:00", "HH:NN"},
        {"10:60", "HH:NN"},
        {"2005-03-07 x", "YYYY-MM-DD"},
        {"7 7", "DD DD"},
        {"Max 2005", "MMM YYYY"},
    };
    for (const auto &c : refused) EXPECT_FALSE(dt_parse_by_picture(c[0], &r, c[1], nullptr, 50, nullptr)) << c[0];
    // The same day and month as the first refused row, now in a leap year, so the day limit is
    // seen to depend on the year.
    ASSERT_TRUE(dt_parse_by_picture("29/02/2004", &r, "DD/MM/YYYY", nullptr, 50, nullptr));
}

// The order argument settles which number is the month, but a leading four-digit year is
// recognised under MDY as well. Month names, weekday names and am/pm are accepted among the
// numbers.
TEST(DatetimeText, FreeFormParsing) {
    // Texts that give only a time, or a day and month without a year, take the rest from the
    // current date, so the expected rows are built from it. The rows count months from 1, hence
    // the + 1.
    a_datetime_parts today;
    dt_today_parts(&today);
    struct Case {
        const char *text;
        int order;
        bool ok;
        int y, mo, d, h, mi, s;
        uint32_t us;
    } cases[] = {
        {"12/31/2005", DT_ORDER_MDY, true, 2005, 12, 31, 0, 0, 0, 0},
        {"31/12/2005", DT_ORDER_MDY, false, 0, 0, 0, 0, 0, 0, 0},
        {"2005/12/31", DT_ORDER_MDY, true, 2005, 12, 31, 0, 0, 0, 0},
        {"991231", DT_ORDER_MDY, true, 1999, 12, 31, 0, 0, 0, 0},
        {"Dec 31, 2005 10:30 pm", DT_ORDER_MDY, true, 2005, 12, 31, 22, 30, 0, 0},
        {"10:30", DT_ORDER_MDY, true, today.year, today.month + 1, today.day, 10, 30, 0, 0},
        {"12/31", DT_ORDER_MDY, false, 0, 0, 0, 0, 0, 0, 0},
        {"31/12", DT_ORDER_DMY, true, today.year, 12, 31, 0, 0, 0, 0},
        {"31/12/2005", DT_ORDER_DMY, true, 2005, 12, 31, 0, 0, 0, 0},
        {"2005-12-31.23.59.59.5", DT_ORDER_MDY, true, 2005, 12, 31, 23, 59, 59, 500000},
        {"2005-03-07 10:30:15.25", DT_ORDER_MDY, true, 2005, 3, 7, 10, 30, 15, 250000},
        {"Monday 7 March 2005", DT_ORDER_DMY, true, 2005, 3, 7, 0, 0, 0, 0},
        {"2/29/2005", DT_ORDER_MDY, false, 0, 0, 0, 0, 0, 0, 0},
        {"2/29/2004", DT_ORDER_MDY, true, 2004, 2, 29, 0, 0, 0, 0},
        {"1/2/3/4/5/6", DT_ORDER_MDY, false, 0, 0, 0, 0, 0, 0, 0},
        {"hello", DT_ORDER_MDY, false, 0, 0, 0, 0, 0, 0, 0},
        {"", DT_ORDER_MDY, false, 0, 0, 0, 0, 0, 0, 0},
        {"12 pm", DT_ORDER_MDY, true, today.year, today.month + 1, today.day, 12, 0, 0, 0},
        {"12 am", DT_ORDER_MDY, true, today.year, today.month + 1, today.day, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        a_datetime_parts r;
        // Fills the result with a pattern so that a field the parser forgets to set shows: an
        // unset hour would read 85 instead of 0.
        memset(&r, 0x55, sizeof r);
        const bool ok = dt_parse_text(c.text, &r, c.order, nullptr, 50, nullptr);
        EXPECT_EQ(ok, c.ok) << c.text;
        // A refused text has no fields to compare, and a disagreement about acceptance has already
        // been reported above.
        if (!ok || !c.ok) continue;
        EXPECT_EQ(r.year, c.y) << c.text;
        EXPECT_EQ(r.month + 1, c.mo) << c.text;
        EXPECT_EQ(r.day, c.d) << c.text;
        EXPECT_EQ(r.hour, c.h) << c.text;
        EXPECT_EQ(r.minute, c.mi) << c.text;
        EXPECT_EQ(r.second, c.s) << c.text;
        EXPECT_EQ(r.micros, c.us) << c.text;
    }
}

// The conn_ entries take no connection argument; they find it through the current request context.
// Option changes made along the way stay in force, so the order of the steps matters.
TEST(DatetimeText, ConnectionEntries) {
    Connection conn;
    a_request req;
    a_request_context ctx{&req, &conn};
    // The previous context is kept and put back at the end, since this one points at locals that
    // go away with the test.
    a_request_context *previous = ctx_current();
    ctx_set_current(&ctx);
    // The time is dropped: 10:30 adds nothing to the minutes of the date. A text that does not
    // parse gives 0.
    EXPECT_EQ(conn_parse_date("2005-03-07 10:30"), dt_minutes_from_date(3, 7, 2005));
    EXPECT_EQ(conn_parse_date("not a date"), 0u);
    // Recognisable start values: they must still be there after the failed parse.
    a_timestamp ts{123, 456};
    EXPECT_FALSE(conn_parse_timestamp("31/12/2005", &ts));  // MDY: month 31
    EXPECT_EQ(ts.minutes, 123u);
    EXPECT_EQ(ts.micros, 456u);
    // With the day first, the date refused above is valid.
    opt_set(&conn.options, OPT_DATE_ORDER, DT_ORDER_DMY);
    ASSERT_TRUE(conn_parse_timestamp("31/12/2005 10:00:01.123456", &ts));
    // 10:00 adds 600 minutes. The seconds live in the micros, so 1.123456 s is 1123456.
    EXPECT_EQ(ts.minutes, dt_minutes_from_date(12, 31, 2005) + 600);
    EXPECT_EQ(ts.micros, 1123456u);
    // With truncation on and an increment of 1000 us, 1123456 is cut down to 1123000. The exact
    // entry below ignores both options, although they are still set.
    opt_set(&conn.options, OPT_TRUNCATE_TIMESTAMP_VALUES, 1);
    opt_set(&conn.options, OPT_DEFAULT_TIMESTAMP_INCREMENT, 1000);
    ASSERT_TRUE(conn_parse_timestamp("31/12/2005 10:00:01.123456", &ts));
    EXPECT_EQ(ts.micros, 1123000u);
    ASSERT_TRUE(conn_parse_timestamp_exact("31/12/2005 10:00:01.123456", &ts));
    EXPECT_EQ(ts.micros, 1123456u);
    // The limit moves from its earlier value to 90, so 89 now lies below it and becomes 2089.
    opt_set(&conn.options, OPT_NEAREST_CENTURY, 90);
    a_datetime_parts p;
    // The length 8 covers just "31/12/89"; the words after it are not looked at. The day-first
    // order is still in force.
    ASSERT_TRUE(conn_parse_datetime_n(&p, "31/12/89 and more text that is cut off", 8));
    EXPECT_EQ(p.year, 2089);
    char out[32];
    // The buffer is filled while the constructor's arguments are evaluated, so the string copies
    // the finished text by the returned length.
    EXPECT_EQ(std::string(out, conn_format_datetime(p, out, sizeof out, "Mmm dd yyyy")), "Dec 31 2089");
    ctx_set_current(previous);
}

// A language's message file held in memory: the texts a test gives.
class MemoryMessages : public UTResFile {
public:
    int open(const char *) override { return is_open = 1; }
    void close() override { is_open = 0; }
    // Copies the text cut to the buffer and terminated, and returns the length without the zero.
    // An unknown id gives an empty text and 0, which is how a missing name looks to the loader.
    size_t get_text(uint32_t id, char *buffer, size_t size) override {
        auto it = texts.find(id);
        // A size of 0 leaves the buffer untouched, and returning here keeps size - 1 below from
        // wrapping around.
        if (it == texts.end() || size == 0) return size ? (buffer[0] = 0, 0) : 0;
        const size_t n = std::min(it->second.size(), size - 1);
        memcpy(buffer, it->second.data(), n);
        buffer[n] = 0;
        return n;
    }
    // No wide texts are kept: every id reads as empty.
    size_t get_wide_text(uint32_t, uint16_t *buffer, size_t size) override { return size ? (buffer[0] = 0, 0) : 0; }
    void make_file_name(char *buffer, const char *) override { buffer[0] = 0; }
    // Keyed by message id. The test replaces the whole map between loads to stand for another
    // language.
    std::map<uint32_t, std::string> texts;
};

// A language table loaded from the message texts: formatting uses it, a
// name it lacks leaves an empty position (formatted as the number 0) while
// parsing falls back to the English table behind it; reloading frees the
// old texts and recomputes the longest name.
TEST(DatetimeText, LanguageNamesFromMessages) {
    MemoryMessages file;
    // Marked open by hand, as the test does not call open itself.
    file.is_open = 1;
    // Deliberately incomplete. In these pairs the short name comes just before the long one: 6623
    // and 6624 for March, 6627 and 6628 for Monday. No January is given, which the fallback checks
    // below rely on.
    file.texts = {{6624, "Maerz"}, {6623, "Mrz"}, {6628, "Montag"}, {6627, "Mo"}, {14866, "nachm."}, {6606, "n"}};
    msg_catalog catalog;
    msg_catalog_init(&catalog, nullptr);
    UTResFile *files[] = {&file};
    msg_catalog_set_files(&catalog, files, 1);

    a_date_names names;
    // The English table has to be in place before the language is loaded; it already sets the
    // longest name to 9.
    dt_names_with_english(&names, nullptr);
    EXPECT_EQ(names.longest, 9u);  // "Wednesday", "September"
    dt_names_load_language(&names, &catalog);
    // Positions count from 0 within each group: + 2 is March, and + 1 is Monday because the week
    // starts on Sunday.
    EXPECT_STREQ(names.own.names[DT_NAME_LONG_MONTH + 2], "Maerz");
    EXPECT_STREQ(names.own.names[DT_NAME_SHORT_MONTH + 2], "Mrz");
    EXPECT_STREQ(names.own.names[DT_NAME_LONG_WEEKDAY + 1], "Montag");
    EXPECT_STREQ(names.own.names[DT_NAME_LONG_PM], "nachm.");
    EXPECT_EQ(names.own.names[DT_NAME_LONG_MONTH], nullptr);
    EXPECT_EQ(names.own.names[7], nullptr);  // the gaps stay empty

    const a_datetime_parts p = parts_of(2005, 3, 7, 13, 5);  // a Monday afternoon
    char out[64];
    // Formats with the loaded language table alone, so a missing name is not filled in from
    // English. The buffer is shared, but each result is copied into its own string.
    auto f = [&](const char *picture) {
        return std::string(out, p.format(out, sizeof out, picture, names.tables[0], nullptr));
    };
    // Five letters show the long name; three take the separate short name "Mrz" rather than the
    // long one cut to "Mae".
    EXPECT_EQ(f("Mmmmm dd"), "Maerz 07");
    EXPECT_EQ(f("Mmm"), "Mrz");
    EXPECT_EQ(f("Dddddd"), "Montag");
    EXPECT_EQ(f("hh:nnAAA"), "01:05NAC");  // upper-case run: upper-cased
    EXPECT_EQ(f("Mmm"), "Mrz");
    const a_datetime_parts jan = parts_of(2005, 1, 7);
    EXPECT_EQ(std::string(out, jan.format(out, sizeof out, "Mmmm", names.tables[0], nullptr)), "0");  // no long January

    // Parsing tries the language table first, then English.
    a_datetime_parts r;
    // "Maerz" is known only to the language table and "January" only to the English one, so the
    // two parses show both tables in use.
    ASSERT_TRUE(dt_parse_text("7 Maerz 2005", &r, DT_ORDER_DMY, nullptr, 50, &names));
    EXPECT_EQ(r.month, 2);
    ASSERT_TRUE(dt_parse_text("7 January 2005", &r, DT_ORDER_DMY, nullptr, 50, &names));
    EXPECT_EQ(r.month, 0);

    // Reloading replaces the whole table instead of merging: Montag, absent from the new texts,
    // must be gone. The longest name stays 9 because the English names still count.
    file.texts = {{6624, "Marzo"}};
    dt_names_load_language(&names, &catalog);
    EXPECT_STREQ(names.own.names[DT_NAME_LONG_MONTH + 2], "Marzo");
    EXPECT_EQ(names.own.names[DT_NAME_LONG_WEEKDAY + 1], nullptr);
    EXPECT_EQ(names.longest, 9u);

    // A connection that carries the context formats with it.
    Connection conn;
    a_request req;
    a_request_context ctx{&req, &conn};
    a_request_context *previous = ctx_current();
    ctx_set_current(&ctx);
    // The connection only points at the names, so the pointer is cleared before they are freed
    // below. With null it formats in English, and the same picture gives March.
    conn.date_names = &names;
    EXPECT_EQ(std::string(out, conn_format_datetime(p, out, sizeof out, "Mmmmm")), "Marzo");
    conn.date_names = nullptr;
    EXPECT_EQ(std::string(out, conn_format_datetime(p, out, sizeof out, "Mmmmm")), "March");
    ctx_set_current(previous);

    // Only the language's own texts are freed, and their positions must read null afterwards,
    // leaving no pointer to freed text.
    dt_names_free(&names.own);
    EXPECT_EQ(names.own.names[DT_NAME_LONG_MONTH + 2], nullptr);
    msg_catalog_destroy(&catalog);
}

}  // namespace
