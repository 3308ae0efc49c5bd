// Dates and times as text (see datetime_text.h).
#include "engine/values/datetime_text.h"

#include <ctype.h>
#include <string.h>

#include "engine/ddl/options.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/values/convert_styles_gen.h"
#include "utils/containers/mem_alloc.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"

namespace {

// Each group starts at a fixed index that the lookups add to: long weekdays at 0, short ones at 8,
// long months at 16, short ones at 29, the day-half markers at 42. The null entries keep the
// groups apart, and kNameMessages must have its zeros at the same places.
const a_date_name_table kEnglish = {{
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday",  "Friday",  "Saturday", nullptr,    "Sun",   "Mon",
    "Tue",    "Wed",    "Thu",     "Fri",       "Sat",       nullptr,   "January",  "February", "March", "April",
    "May",    "June",   "July",    "August",    "September", "October", "November", "December", nullptr, "Jan",
    "Feb",    "Mar",    "Apr",     "May",       "Jun",       "Jul",     "Aug",      "Sep",      "Oct",   "Nov",
    "Dec",    nullptr,  "am",      "pm",        "am",        "pm",
}};

// February has 29 here, so a caller has to test the leap year separately.
const int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool is_letter(char c) { return isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
char upper(char c) { return char(toupper(static_cast<unsigned char>(c))); }
char lower(char c) { return char(tolower(static_cast<unsigned char>(c))); }

// Output that stops at the end of the buffer; a piece that does not fit
// whole is not written.
struct Out {
    char *at;
    size_t size;
    size_t used = 0;
    // Once one piece has been refused, later shorter pieces are refused too. Without this latch a
    // small piece could land after a gap and make the text misleading.
    bool stopped = false;
    bool put(const char *s, size_t n) {
        if (stopped || used + n > size) {
            stopped = true;  // full: nothing more is written
            return false;
        }
        memcpy(at + used, s, n);
        used += n;
        return true;
    }
    bool full() const { return stopped || used >= size; }
};

enum CaseMode { kAsStored, kUpper, kLower };

// Writes value in a field of n characters. A value too wide gives n asterisks, not a cut number:
// 123 in width 2 gives "**". A negative value prints as 0, and a zero pad means no filling, so 5
// in width 2 is "05" with pad '0' and "5" without.
void put_number(Out &o, long value, int n, char pad) {
    char digits[24];
    int len = 0;
    unsigned long v = value < 0 ? 0 : (unsigned long)value;
    // The do loop runs at least once, so the value 0 still yields one digit. Digits come out
    // lowest first and are reversed when copied to text.
    do {
        digits[len++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    char text[64];
    int at = 0;
    if (len > n) {
        for (int i = 0; i < n && at < 63; i++) text[at++] = '*';
    } else {
        if (pad)
            for (int i = len; i < n; i++) text[at++] = pad;
        for (int i = len - 1; i >= 0; i--) text[at++] = digits[i];
    }
    o.put(text, size_t(at));
}

// The run length n is the greatest width: "January" with n = 4 gives "Janu", and a shorter name is
// not filled up. A position without a name prints as the number 0 in the same width.
void put_name(Out &o, const char *name, int n, CaseMode mode, char pad) {
    if (name == nullptr) {
        put_number(o, 0, n, pad);
        return;
    }
    size_t len = strlen(name);
    if (len > size_t(n)) len = size_t(n);
    char text[256];
    if (len > sizeof text) len = sizeof text;
    for (size_t i = 0; i < len; i++)
        text[i] = mode == kUpper ? upper(name[i]) : (mode == kLower ? lower(name[i]) : name[i]);
    o.put(text, len);
}

// A name that matches the text: at least two characters equal (letters
// folded) as far as both go, and then the text is used up or goes on with
// a non-letter.
bool match_name(const char *name, const char *text, size_t length, size_t *matched) {
    if (name == nullptr) return false;
    const size_t nl = strlen(name);
    size_t i = 0;
    while (i < nl && i < length && text[i] && upper(name[i]) == upper(text[i])) i++;
    if (i < 2) return false;
    // An abbreviation counts only where the text or its length limit ends. "Sept" alone matches
    // "September", but in "Sept 5" the comparison stops at the blank with name letters left over
    // and fails. "Mar 5" fails against "March" here and then matches the short name "Mar".
    if (i < nl && i < length && text[i]) return false;  // a difference before either ended
    // Keeps a short name from matching the start of a longer word: "Sep" must not accept "Sept".
    if (i < length && text[i] && is_letter(text[i])) return false;
    *matched = i;
    return true;
}

// Tries count names from position first in each table and stops at the first hit, so earlier
// tables win. The index is relative to first, which makes it directly usable as a 0-based month or
// weekday.
bool match_in(const a_date_names *names, int first, int count, const char *text, size_t length, size_t *matched,
              int *index) {
    for (uint32_t t = 0; t < names->count; t++) {
        const a_date_name_table *table = names->tables[t];
        if (table == nullptr) continue;
        for (int i = 0; i < count; i++)
            if (match_name(table->names[first + i], text, length, matched)) {
                *index = i;
                return true;
            }
    }
    return false;
}

// The fallback list used when no names are given. It is built once, on first use, and shared by
// later callers, hence the const result.
const a_date_names *english_names() {
    static a_date_names n = [] {
        a_date_names x;
        memset(&x, 0, sizeof x);
        x.reserved_a = 1;
        x.reserved_b = 50;
        x.count = 1;
        x.tables[0] = &kEnglish;
        x.longest = 9;
        return x;
    }();
    return &n;
}

// Has to run again after a change to the table list or to the names in a table, since longest is a
// stored value. Missing tables and empty positions are skipped.
void recompute_longest(a_date_names *names) {
    uint32_t longest = 0;
    for (uint32_t t = 0; t < names->count; t++)
        if (names->tables[t])
            for (const char *s : names->tables[t]->names)
                if (s && strlen(s) > longest) longest = uint32_t(strlen(s));
    names->longest = longest;
}

bool leap(unsigned y) { return dt_is_leap_year(y); }

}  // namespace

const a_date_name_table *dt_english_names() { return &kEnglish; }

namespace {

// The message of each position of a language table (0: the position stays
// empty). The message file keeps the long name of a day or month one
// number above its short name.
const uint32_t kNameMessages[DT_NAME_COUNT] = {
    6638,  6628,  6642, 6644, 6640, 6616, 6634, 0,    6637, 6627, 6641, 6643, 6639, 6615, 6633, 0,
    6618,  6614,  6624, 6608, 6626, 6622, 6620, 6610, 6636, 6632, 6630, 6612, 0,    6617, 6613, 6623,
    6607,  6625,  6621, 6619, 6609, 6635, 6631, 6629, 6611, 0,    14865, 14866, 6605, 6606,
};

}  // namespace

// The entries must be heap copies such as dt_names_load_language makes; the English table holds
// literals and must not be passed here. Clearing each pointer lets the table be filled or freed
// again.
void dt_names_free(a_date_name_table *table) {
    for (const char *&s : table->names) {
        if (s != nullptr) mem_free(const_cast<char *>(s));
        s = nullptr;
    }
}

// Replaces the list's own table with names from the message catalog. The own table must already
// hold null or heap pointers, because the old names are freed first; dt_names_with_english sets up
// that state.
void dt_names_load_language(a_date_names *names, msg_catalog *catalog) {
    if (catalog == nullptr) catalog = msg_server_catalog();
    dt_names_free(&names->own);
    for (int i = 0; i < DT_NAME_COUNT; i++) {
        char text[256];
        // Positions with message number 0 are the separators of the table layout. If there is no
        // server catalog either, the own table is left empty and the matching functions fall
        // through to the other tables.
        if (kNameMessages[i] == 0 || catalog == nullptr) continue;
        if (msg_get_text(catalog, kNameMessages[i], text, sizeof text) == 0) continue;
        names->own.names[i] = mem_strdup(text);
    }
    recompute_longest(names);
}

// Sets up a list that searches its own, still empty table first and the English one second. The
// memset overwrites the own pointers without freeing them, so names loaded earlier must be
// released with dt_names_free beforehand.
void dt_names_with_english(a_date_names *names, const UTCollationImplementationBase *collation) {
    memset(names, 0, sizeof *names);
    names->collation = collation;
    names->reserved_a = 1;
    names->reserved_b = 50;
    names->count = 2;
    // This points into the structure itself. A copy of the structure would still refer to the
    // original's own table, so the original must outlive any copy.
    names->tables[0] = &names->own;
    names->tables[1] = &kEnglish;
    recompute_longest(names);
}

// Stores the table pointers without copying the tables, so they must live as long as the list. The
// count is held to 0 through 3 and unused slots become null.
void dt_names_set_tables(a_date_names *names, const a_date_name_table *const *tables, int count) {
    if (count > 3) count = 3;
    if (count < 0) count = 0;
    names->count = uint32_t(count);
    for (int i = 0; i < 3; i++) names->tables[i] = i < count ? tables[i] : nullptr;
    recompute_longest(names);
}

namespace {
// The style's row of the generated table; none for a code not listed.
const a_convert_style_row *style_row(int code) {
    // Finds the first row whose code is not below the wanted one, which relies on the rows being
    // sorted by ascending code. The range check in the return must come before the row is read,
    // since lo equals the row count when all codes are smaller.
    int lo = 0, hi = DT_CONVERT_STYLE_COUNT;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (kConvertStyleRows[mid].code < code) lo = mid + 1;
        else hi = mid;
    }
    return lo < DT_CONVERT_STYLE_COUNT && kConvertStyleRows[lo].code == code ? &kConvertStyleRows[lo] : nullptr;
}
}  // namespace

// Null for a style code that has no row, so the caller must test the result before formatting with
// it.
const char *dt_style_picture(int code) {
    const a_convert_style_row *row = style_row(code);
    return row != nullptr ? row->picture : nullptr;
}

const char *dt_style_time_picture(int code) {
    const a_convert_style_row *row = style_row(code);
    return row != nullptr ? row->time_picture : nullptr;
}

// Reads the picture as runs of one letter, ignoring case. The letter picks the field, the run
// length its width or form, and the case of the run controls padding and the case of names. Other
// characters are copied.
size_t a_datetime_parts::format(char *out, size_t size, const char *picture, const a_date_name_table *names,
                                const UTCollationImplementationBase *) const {
    if (names == nullptr) names = &kEnglish;
    Out o{out, size};
    // One A or P anywhere in the picture puts every hour field on the 12-hour clock, including
    // those to the left of the marker, so this has to be known before the loop.
    const bool twelve = strpbrk(picture, "aApP") != nullptr;
    // Remembers the latest copied character, because an M run after ':' means minutes: in "mm/dd
    // hh:mm" the first run is the month and the last the minute.
    char last_literal = 0;
    bool second_seen = false;
    for (const char *p = picture; *p && !o.full();) {
        if (!is_letter(*p)) {
            o.put(p, 1);
            last_literal = *p;
            p++;
            continue;
        }
        const char letter = upper(*p);
        int n = 0;
        bool any_upper = false, any_lower = false;
        while (p[n] && upper(p[n]) == letter) {
            if (isupper(static_cast<unsigned char>(p[n])))
                any_upper = true;
            else
                any_lower = true;
            n++;
        }
        // For names, "MMM" gives "JAN", "mmm" gives "jan" and "Mmm" keeps the stored spelling
        // "Jan".
        const CaseMode mode = any_upper && !any_lower ? kUpper : (any_lower && !any_upper ? kLower : kAsStored);
        // Mixed case in the first two letters turns zero filling off: day 5 is "05" with "DD" and
        // "5" with "Dd".
        const bool same_case = n < 2 || (isupper(static_cast<unsigned char>(p[0])) != 0) ==
                                            (isupper(static_cast<unsigned char>(p[1])) != 0);
        const char pad = same_case ? '0' : 0;
        const char *run = p;
        p += n;
        switch (letter) {
        // These two letters are accepted but produce no output.
        case 'E':
        case 'F':
            break;
        case 'Y':
            // One or two letters give the year within its century, so 2024 is "24" with "YY".
            // Three letters ask for the whole year, which does not fit and gives "***".
            put_number(o, n > 2 ? year : year % 100, n, pad);
            break;
        case 'M':
            if (last_literal == ':') {
                put_number(o, minute, n, pad);
            } else if (n <= 2) {
                put_number(o, month + 1, n, pad);
            } else if (month > 11) {
                // A month outside 0-11 would index past the month names, so a fixed marker is
                // written.
                o.put("ERR", 3);
            } else {
                put_name(o, names->names[(n == 3 ? DT_NAME_SHORT_MONTH : DT_NAME_LONG_MONTH) + month], n, mode, pad);
            }
            break;
        case 'D':
            if (n == 1) {
                // A single D is the weekday number, with Sunday as 1; two are the day of the
                // month, and longer runs are weekday names.
                put_number(o, weekday + 1, n, pad);
            } else if (n == 2) {
                put_number(o, day, n, pad);
            } else if (weekday > 6) {
                o.put("ERR", 3);
            } else {
                const char *s = names->names[DT_NAME_SHORT_WEEKDAY + weekday];
                // Short names need not have three letters in each language. A run exactly as long
                // as the stored short name selects that name; other lengths above three cut the
                // long name.
                const bool short_name = n == 3 || (s != nullptr && strlen(s) == size_t(n));
                put_name(o, short_name ? s : names->names[DT_NAME_LONG_WEEKDAY + weekday], n, mode, pad);
            }
            break;
        case 'J':
            put_number(o, day_of_year + 1, n, pad);
            break;
        case 'H': {
            int h = hour;
            // Midnight and noon both show as 12, and 13 becomes 1.
            if (twelve) h = h == 0 ? 12 : (h > 12 ? h - 12 : h);
            put_number(o, h, n, pad);
            break;
        }
        case 'N':
            put_number(o, minute, n, pad);
            break;
        case 'S':
            // The first S run is the seconds and any later one the fraction, so "ss.sss" prints 7
            // s and 123456 microseconds as "07.123".
            if (!second_seen) {
                second_seen = true;
                put_number(o, second, n, pad);
            } else {
                const int w = n >= 7 ? 6 : n;
                long frac = long(micros);
                // Drops the digits beyond the requested width without rounding: 123456 at width 3
                // becomes 123.
                for (int i = w; i < 6; i++) frac /= 10;
                // For an unpadded run such as "Sss", 120000 microseconds give "12" and 5000 give
                // "005". A fraction of zero takes the other branch and prints zeros over the full
                // width.
                if (!pad && frac != 0) {
                    // Trailing zeros dropped, leading ones kept.
                    char digits[8];
                    long f = frac;
                    for (int i = w - 1; i >= 0; i--, f /= 10) digits[i] = char('0' + f % 10);
                    int len = w;
                    while (len > 1 && digits[len - 1] == '0') len--;
                    o.put(digits, size_t(len));
                } else {
                    put_number(o, frac, w, '0');
                }
            }
            break;
        case 'I':
            put_number(o, long(micros / 1000), n, pad);
            break;
        case 'U':
            put_number(o, long(micros), n, pad);
            break;
        case 'A': {
            const bool pm = hour >= 12;
            const int at =
                n <= 2 ? (pm ? DT_NAME_SHORT_PM : DT_NAME_SHORT_AM) : (pm ? DT_NAME_LONG_PM : DT_NAME_LONG_AM);
            put_name(o, names->names[at], n, mode, pad);
            break;
        }
        case 'P':
            // Unlike A, this marker writes nothing for hours before noon.
            if (hour >= 12) put_name(o, names->names[DT_NAME_SHORT_PM], n, mode, pad);
            break;
        default:
            // An unknown letter run is copied as it stands and counts as a literal for the minute
            // test on M.
            o.put(run, size_t(n));
            last_literal = run[n - 1];
            break;
        }
    }
    return o.used;
}

// The zero is placed after the bytes actually written, so one byte is held back from format. With
// size 0 there is no room even for the zero and out is not touched.
size_t a_datetime_parts::format_terminated(char *out, size_t size, const char *picture, const a_date_name_table *names,
                                           const UTCollationImplementationBase *collation) const {
    if (size == 0) return 0;
    const size_t n = format(out, size - 1, picture, names, collation);
    out[n] = 0;
    return n;
}

namespace {
// Long names, then short ones, table by table.
bool match_long_or_short(const a_date_names *names, int long_at, int short_at, int count, const char *text,
                         size_t length, size_t *matched, int *index) {
    if (names == nullptr) names = english_names();
    for (uint32_t t = 0; t < names->count; t++) {
        // A copy narrowed to one table makes match_in finish both the long and the short names of
        // that table before the next table is tried. A null slot simply matches nothing.
        a_date_names one = *names;
        one.count = 1;
        one.tables[0] = names->tables[t];
        if (match_in(&one, long_at, count, text, length, matched, index) ||
            match_in(&one, short_at, count, text, length, matched, index))
            return true;
    }
    return false;
}
}  // namespace

bool dt_match_month_name(const a_date_names *names, const char *text, size_t length, size_t *matched, int *index) {
    return match_long_or_short(names, DT_NAME_LONG_MONTH, DT_NAME_SHORT_MONTH, 12, text, length, matched, index);
}

bool dt_match_weekday_name(const a_date_names *names, const char *text, size_t length, size_t *matched, int *index) {
    return match_long_or_short(names, DT_NAME_LONG_WEEKDAY, DT_NAME_SHORT_WEEKDAY, 7, text, length, matched, index);
}

namespace {
// Tries the short and long markers of each table, then the bare letter. The letter needs its own
// test because match_name wants at least two equal characters: "5 p" is accepted, while "pq" is
// not.
bool match_marker(const a_date_names *names, int short_at, int long_at, char letter, const char *text, size_t length,
                  size_t *matched) {
    if (names == nullptr) names = english_names();
    for (uint32_t t = 0; t < names->count; t++) {
        const a_date_name_table *table = names->tables[t];
        if (table == nullptr) continue;
        if (match_name(table->names[short_at], text, length, matched) ||
            match_name(table->names[long_at], text, length, matched))
            return true;
    }
    if (length > 0 && upper(text[0]) == letter && !(length > 1 && is_letter(text[1]))) {
        *matched = 1;
        return true;
    }
    return false;
}
}  // namespace

bool dt_match_am(const a_date_names *names, const char *text, size_t length, size_t *matched) {
    return match_marker(names, DT_NAME_SHORT_AM, DT_NAME_LONG_AM, 'A', text, length, matched);
}
bool dt_match_pm(const a_date_names *names, const char *text, size_t length, size_t *matched) {
    return match_marker(names, DT_NAME_SHORT_PM, DT_NAME_LONG_PM, 'P', text, length, matched);
}

// The result is 0 for Sunday through 6, or -1 for no match. The matched length is ignored, so
// "Monday 3" also gives 1.
int dt_weekday_index_of_name(const char *text, const UTCollationImplementationBase *, const a_date_names *names) {
    size_t matched;
    int index;
    return dt_match_weekday_name(names, text, strlen(text), &matched, &index) ? index : -1;
}

namespace {

// Advances t past the digits it takes. Without a digit t stays put and the result is 0, so callers
// look at the count to tell a missing number from a real zero.
int read_digits(const char *&t, int max_digits, int *count) {
    int v = 0, n = 0;
    while (n < max_digits && is_digit(*t)) {
        v = v * 10 + (*t - '0');
        t++;
        n++;
    }
    if (count) *count = n;
    return v;
}

// With nearest = 50, 49 becomes 2049 and 50 becomes 1950.
int century_year(int y, int nearest) { return y < nearest ? y + 2000 : y + 1900; }

// The parts not given from today's date.
void fill_from_today(a_datetime_parts *out, bool year_given, bool month_given, bool day_given) {
    a_datetime_parts today;
    dt_today_parts(&today);
    if (!year_given) out->year = today.year;
    if (!month_given) out->month = today.month;
    if (!day_given) out->day = today.day;
    // The weekday and day of the year are today's even if a date was given, so they do not
    // describe the parsed date.
    out->weekday = today.weekday;
    out->day_of_year = today.day_of_year;
}

}  // namespace

// Walks text and picture side by side, collects the fields and checks the day, month and hour
// afterwards, since their limits depend on fields that may come later. out is written only on
// success.
bool dt_parse_by_picture(const char *text, a_datetime_parts *out, const char *picture,
                         const UTCollationImplementationBase *, int nearest_century, const a_date_names *names) {
    a_datetime_parts p;
    memset(&p, 0, sizeof p);
    // Indexed by the upper-case letter code; slot 1 stands for the milliseconds.
    bool seen[128] = {false};
    bool am = false, pm = false;
    const char *t = text;
    const char *q = picture;
    int hour = 0;
    // The text may end before the picture does: fields not reached keep zero for the time and take
    // today's value for the date. Text left over after the picture is refused below.
    while (*t && *q) {
        while (is_blank(*t)) t++;
        const char c = *q;
        int n = 0;
        while (q[n] && upper(q[n]) == upper(c)) n++;
        q += n;
        const char L = upper(c);
        // Blanks in the text were already skipped, so a blank in the picture matches any number of
        // them, including none.
        if (c == ' ') continue;
        // Date separators are interchangeable, so "2024/03.05" fits "yyyy-mm-dd". Their number
        // still has to agree.
        if (c == '-' || c == '.' || c == '/') {
            for (int i = 0; i < n; i++, t++)
                if (*t != '-' && *t != '.' && *t != '/') return false;
            continue;
        }
        if (!is_letter(c)) {
            if (strncmp(t, q - n, size_t(n)) != 0) return false;
            t += n;
            continue;
        }
        // Each field once; seconds (SS) and milliseconds (SSS) are two.
        const int field = (L == 'S' && n == 3) ? 1 : int(L);
        if (L != 'A' && seen[field]) return false;
        seen[field] = true;
        int got = 0;
        switch (L) {
        case 'A': {
            if (n != 2) return false;
            size_t m;
            if (dt_match_am(names, t, 2, &m))
                am = true;
            else if (dt_match_pm(names, t, 2, &m))
                pm = true;
            else
                return false;
            // Takes two characters whatever length was matched, because the picture's marker is
            // two wide; a lone "p" at the end of the text takes one.
            for (int i = 0; i < 2 && *t; i++) t++;
            break;
        }
        case 'D':
            if (n != 2) return false;
            p.day = uint8_t(read_digits(t, 2, &got));
            if (!got) return false;
            break;
        case 'H':
            if (n != 2) return false;
            hour = read_digits(t, 2, &got);
            if (!got) return false;
            break;
        case 'M':
            // M is the month here even after a colon, where format would print minutes; a picture
            // for parsing has to use NN for minutes.
            if (n == 2) {
                const int m = read_digits(t, 2, &got);
                if (!got || m < 1) return false;
                p.month = uint8_t(m - 1);
            } else if (n == 3) {
                size_t m;
                int index;
                if (!dt_match_month_name(names, t, 3, &m, &index)) return false;
                p.month = uint8_t(index);
                for (int i = 0; i < 3 && *t; i++) t++;
            } else {
                return false;
            }
            break;
        case 'N':
            if (n != 2) return false;
            p.minute = uint8_t(read_digits(t, 2, &got));
            if (!got || p.minute > 59) return false;
            break;
        case 'S':
            if (n == 2) {
                p.second = uint8_t(read_digits(t, 2, &got));
                if (!got || p.second > 59) return false;
            } else if (n == 3) {
                int ms = read_digits(t, 3, &got);
                if (!got) return false;
                // The digits are a decimal fraction, so missing places are filled on the right:
                // "5" means 500 ms and "05" means 50 ms.
                for (int i = got; i < 3 && ms != 0; i++) ms *= 10;
                p.micros = uint32_t(ms) * 1000;
            } else {
                return false;
            }
            break;
        case 'Y':
            if (n == 2) {
                const int y = read_digits(t, 2, &got);
                // A two-letter year needs exactly two digits, because the century is then chosen
                // for it. "YYYY" takes one to four digits literally, so "24" there is the year 24.
                if (got != 2) return false;
                p.year = uint16_t(century_year(y, nearest_century));
            } else if (n == 4) {
                p.year = uint16_t(read_digits(t, 4, &got));
                if (!got) return false;
            } else {
                return false;
            }
            break;
        default:
            return false;
        }
    }
    while (is_blank(*t)) t++;
    if (*t) return false;
    const bool year_given = seen[int('Y')], month_given = seen[int('M')], day_given = seen[int('D')];
    fill_from_today(&p, year_given, month_given, day_given);
    // Must stay ahead of the day check, which uses the month as an index into kMonthDays.
    if (month_given && p.month > 11) return false;
    if (day_given) {
        if (p.day < 1 || p.day > kMonthDays[p.month]) return false;
        if (p.month == 1 && p.day == 29 && year_given && !leap(p.year)) return false;
    }
    if (am) {
        if (hour == 12)
            hour = 0;
        else if (hour > 12)
            return false;
    }
    // 12 pm stays 12 and 1 pm becomes 13; an hour already above 12 is accepted with pm, but was
    // refused with am above.
    if (pm && hour <= 11) hour += 12;
    if (hour > 23) return false;
    p.hour = uint8_t(hour);
    *out = p;
    return true;
}

// Reads free-form text in two stages. The loop takes words and times directly and leaves the other
// numbers on a stack; the code after it assigns those to day, month and year by their count, their
// digits and the date order. out changes only on success.
bool dt_parse_text(const char *text, a_datetime_parts *out, int order, const UTCollationImplementationBase *,
                   int nearest_century, const a_date_names *names) {
    struct Num {
        long value;
        int digits;
        char sep;
        bool defaulted_day;  // this number set the day to 1 for now
    } stack[5];
    int k = 0;
    a_datetime_parts p;
    memset(&p, 0, sizeof p);
    bool month_name = false, day_given = false, day_defaulted = false, weekday_name = false;
    bool time_read = false, any_token = false;
    int hour = 0;
    const char *t = text;
    auto skip_blanks = [&]() {
        while (is_blank(*t)) t++;
    };
    auto is_sep = [](char c) { return c == '/' || c == ':' || c == '.' || c == '-'; };
    skip_blanks();
    while (*t) {
        any_token = true;
        if (is_digit(*t)) {
            long v = 0;
            int digits = 0;
            while (is_digit(*t)) {
                if (digits < 12) v = v * 10 + (*t - '0');
                digits++;
                t++;
            }
            char sep;
            // The character after a number decides its role, so it is recorded and consumed here.
            // Blanks before a separator are skipped, and a number followed by a letter, another
            // digit or only blanks gets ' ' as its separator.
            if (is_sep(*t) || *t == 0) {
                sep = *t;
                if (*t) t++;
                skip_blanks();
            } else {
                skip_blanks();
                if (*t == 0 || is_letter(*t) || is_digit(*t)) {
                    sep = ' ';
                } else if (is_sep(*t)) {
                    sep = *t++;
                    skip_blanks();
                } else {
                    sep = *t++;
                    skip_blanks();
                }
            }
            if (k == 5) return false;
            stack[k++] = Num{v, digits, sep, false};
            // A colon marks an hour. A dot does so only on the fourth number, after a complete
            // date: "2024-01-05 10.30" is half past ten, while "5.1.2024" remains a date.
            if (sep == ':' || (sep == '.' && k == 4)) {
                if (time_read) return false;
                // A number joined to the one before it by '/' or '-' can be an hour only after
                // three date numbers: "1/10:30" fails, "2024-01-05-10:30" passes.
                if (k >= 2 && (stack[k - 2].sep == '/' || stack[k - 2].sep == '-') && k - 1 < 3) return false;
                // The hour leaves the stack, so that only date numbers remain to be counted after
                // the loop.
                hour = int(stack[--k].value);
                time_read = true;
                if (is_digit(*t)) {
                    int got;
                    p.minute = uint8_t(read_digits(t, 2, &got));
                    if (*t == ':' || *t == '.') {
                        t++;
                        if (is_digit(*t)) {
                            p.second = uint8_t(read_digits(t, 2, &got));
                            if (*t == '.' || *t == ':' || *t == '-') {
                                t++;
                                long f = 0;
                                int fd = 0;
                                while (is_digit(*t)) {
                                    // Keeps at most nine fraction digits but moves past all of
                                    // them. The loops below scale to microseconds: ".5" becomes
                                    // 500000 and ".1234567" becomes 123456.
                                    if (fd < 9) f = f * 10 + (*t - '0');
                                    fd++;
                                    t++;
                                }
                                int used = fd < 9 ? fd : 9;
                                for (; used < 6; used++) f *= 10;
                                for (; used > 6; used--) f /= 10;
                                p.micros = uint32_t(f);
                            }
                        }
                    }
                    skip_blanks();
                }
            } else {
                if (!day_given) {
                    p.day = 1;
                    // Only the first number to set the provisional day is marked. If it turns out
                    // to be an hour, as in "12 pm", the am/pm branch can withdraw the default.
                    stack[k - 1].defaulted_day = !day_defaulted;
                    day_defaulted = true;
                }
                // A first number of more than three digits is taken as starting with the year, so
                // "2024-03-05" reads the same under each date order setting.
                if (!month_name && k == 1 && digits > 3) {
                    order = DT_ORDER_YMD;
                } else if (month_name && !day_given) {
                    p.day = uint8_t(stack[--k].value);
                    day_given = true;
                }
            }
            continue;
        }
        if (!is_letter(*t)) return false;
        const size_t rest = strlen(t);
        size_t m = 0;
        int index;
        if (dt_match_month_name(names, t, rest, &m, &index)) {
            if (month_name) return false;
            month_name = true;
            p.month = uint8_t(index);
            if (!day_given) {
                p.day = 1;
                day_defaulted = true;
            }
            // In day-first order the number before the name is the day, as in "5 March 2024". With
            // no such number the day stays 1 and counts as given, so that in "March 2024" the
            // number remains for the year.
            if (order == DT_ORDER_DMY) {
                day_given = true;
                if (k > 0) p.day = uint8_t(stack[--k].value);
            }
        } else if (dt_match_weekday_name(names, t, rest, &m, &index)) {
            weekday_name = true;
            // The weekday is only stored; this function does not use it to choose or check the
            // date.
            p.weekday = uint8_t(index);
        } else {
            const bool is_am = dt_match_am(names, t, rest, &m);
            if (!is_am && !dt_match_pm(names, t, rest, &m)) return false;
            // Without a colon the latest number is the hour, as in "5 pm". After a time such as
            // "10:30 pm" the marker only adjusts the hour already read.
            if (!time_read) {
                if (k == 0) return false;
                hour = int(stack[--k].value);
                // An hour ("12 pm") says nothing about the day.
                if (stack[k].defaulted_day) day_defaulted = false;
                time_read = true;
            }
            if (is_am) {
                if (hour == 12)
                    hour = 0;
                else if (hour > 12)
                    return false;
            } else if (hour <= 11) {
                hour += 12;
            }
        }
        t += m;
        skip_blanks();
        // Allows one punctuation mark after a word, as in "Jan. 5".
        if (*t && !is_letter(*t) && !is_digit(*t)) {
            t++;
            skip_blanks();
        }
    }
    int year_digits = 0;
    bool year_from_number = false, year_set = false;
    // Today's date fills the gaps unless the numbers, or a month name with day and year, already
    // make a full date. "10:30" thus means today, while "March" means the first of March this
    // year.
    if (!(k == 3 || (month_name && day_given && k == 1))) {
        a_datetime_parts today;
        dt_today_parts(&today);
        p.year = today.year;
        p.day_of_year = today.day_of_year;
        if (!weekday_name) p.weekday = today.weekday;
        if (!month_name) p.month = today.month;
        if (!day_given) p.day = day_defaulted ? 1 : today.day;
        year_set = true;
    }
    // Empty or blank text is an error, not today's date.
    if (k == 0 && !any_token) return false;
    int month_number = -1;
    if (k == 1) {
        const Num n = stack[0];
        if (month_name) {
            p.year = uint16_t(n.value);
            year_digits = n.digits;
            year_set = true;
            if (!day_given) p.day = 1;
        } else if (n.digits == 6 || n.digits == 8) {
            p.day = uint8_t(n.value % 100);
            month_number = int((n.value / 100) % 100);
            p.year = uint16_t(n.value / 10000);
            year_from_number = true;
            year_set = true;
        } else if (n.digits == 4) {
            p.day = 1;
            if (order == DT_ORDER_YMD) {
                p.year = uint16_t(n.value / 100);
                month_number = int(n.value % 100);
            } else {
                month_number = int(n.value / 100);
                p.year = uint16_t(n.value % 100);
            }
            year_digits = 2;
            year_set = true;
        } else {
            return false;
        }
    } else if (k >= 2) {
        if (k == 3) {
            if (order == DT_ORDER_YMD) {
                p.day = uint8_t(stack[--k].value);
                day_given = true;
            } else {
                p.year = uint16_t(stack[2].value);
                year_digits = stack[2].digits;
                year_set = true;
                if (order != DT_ORDER_DMY) {
                    p.day = uint8_t(stack[1].value);
                    day_given = true;
                    // For month-day-year the day and year are taken out of the middle and end,
                    // leaving just the month for the common step below.
                    stack[1] = stack[0];
                    k = 1;
                } else {
                    k = 2;
                }
            }
        }
        // Takes what is left from the top of the stack: the month, then the day in day-first
        // order, then the year in year-first order. Two numbers therefore work as "2024-03" or,
        // day first, as "5/3"; in month-first order one number is left over and the text fails.
        if (!month_name) {
            if (k == 0) return false;
            month_number = int(stack[--k].value);
        }
        if (!day_given && order == DT_ORDER_DMY && k > 0) {
            p.day = uint8_t(stack[--k].value);
            day_given = true;
        }
        if (k > 0) {
            if (order != DT_ORDER_YMD) return false;
            p.year = uint16_t(stack[--k].value);
            // k was lowered on the line above, so this reads the digit count of the same entry.
            year_digits = stack[k].digits;
            year_set = true;
        }
        if (k > 0) return false;
    }
    if (month_number >= 0) {
        if (month_number < 1 || month_number > 12) return false;
        p.month = uint8_t(month_number - 1);
    }
    (void)year_set;
    // A year written with three or four digits in a separate number is kept literally, so "0024"
    // after a month name stays 24, while "24" gets a century.
    if ((year_digits < 3 || year_from_number) && p.year < 100) p.year = uint16_t(century_year(p.year, nearest_century));
    // Checked while hour is still an int, before the narrowing to eight bits could turn a large
    // value into a small one.
    if (hour > 23) return false;
    p.hour = uint8_t(hour);
    if (!p.is_valid()) return false;
    *out = p;
    return true;
}

namespace {

struct ConnSettings {
    const a_date_names *names;
    int order;
    int century;
};
// Without a current connection the settings are English names, month-day-year order and 50 as the
// nearest century. The names are borrowed pointers, not copies.
ConnSettings conn_settings() {
    Connection *c = conn_current();
    ConnSettings s{english_names(), DT_ORDER_MDY, 50};
    if (c != nullptr) {
        s.order = int(opt_get(&c->options, OPT_DATE_ORDER));
        s.century = int(opt_get(&c->options, OPT_NEAREST_CENTURY));
        // An order outside the known range falls back to month-day-year, since dt_parse_text
        // branches on it.
        if (s.order < DT_ORDER_YMD || s.order > DT_ORDER_DMY) s.order = DT_ORDER_MDY;
        // A list without tables is passed over because conn_format_datetime reads the first table
        // directly.
        if (c->date_names != nullptr && c->date_names->count > 0) s.names = c->date_names;
    }
    return s;
}

}  // namespace

// Output uses only the first table of the list, whereas parsing searches all of them. The text
// gets no terminator; the result is its length.
size_t conn_format_datetime(const a_datetime_parts &parts, char *out, size_t size, const char *picture) {
    const ConnSettings s = conn_settings();
    return parts.format(out, size, picture, s.names->tables[0], s.names->collation);
}

// The connection's date order matters only without a picture; the nearest century applies to both
// ways of parsing.
bool conn_parse_datetime(const char *text, a_datetime_parts *parts, const char *picture) {
    const ConnSettings s = conn_settings();
    if (picture != nullptr) return dt_parse_by_picture(text, parts, picture, s.names->collation, s.century, s.names);
    return dt_parse_text(text, parts, s.order, s.names->collation, s.century, s.names);
}

// For text that may lack a terminator. Parsing sees at most the first 40 bytes, or fewer if a zero
// comes earlier; the rest is ignored without an error.
bool conn_parse_datetime_n(a_datetime_parts *parts, const char *text, size_t length) {
    char copy[41];
    size_t n = 0;
    while (n < length && n < 40 && text[n]) {
        copy[n] = text[n];
        n++;
    }
    copy[n] = 0;
    return conn_parse_datetime(copy, parts, nullptr);
}

// Returns 0, the value for no date, when the text does not parse, and otherwise the date with its
// time of day removed.
uint32_t conn_parse_date(const char *text) {
    a_datetime_parts p;
    if (!conn_parse_datetime(text, &p, nullptr)) return 0;
    return dt_truncate_to_day(p.to_minutes());
}

bool conn_parse_timestamp_exact(const char *text, a_timestamp *out) {
    a_datetime_parts p;
    // A text that does not parse converts nothing: out keeps its value.
    if (!conn_parse_datetime(text, &p, nullptr)) return false;
    p.to_timestamp(out);
    return true;
}

// Parses like the exact form and then lets the current connection adjust the value through
// TruncateTimestamp. Without a connection the timestamp stays as parsed.
bool conn_parse_timestamp(const char *text, a_timestamp *out) {
    if (!conn_parse_timestamp_exact(text, out)) return false;
    if (Connection *c = conn_current()) c->TruncateTimestamp(out);
    return true;
}
