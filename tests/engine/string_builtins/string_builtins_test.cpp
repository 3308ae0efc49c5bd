// The string built-ins written in SQL, built through the registry and run
// by the byte-code machine, on a UTF-8 and on a single-byte database: a
// table of cases for substrings (ansi_substring on and off), left, right,
// trims, repeat, space, case, character codes, insertion and reversal; str
// at every width against python3's formatting; csconvert against iconv;
// the result domains the factories give; locate, charindex and replace on
// random multibyte text against python3's str methods; soundex, difference
// and similar against a table worked out by hand; the errors; and ropes
// giving what their flat copies give.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "engine/builtins/string_builtins.h"
#include "engine/expr/dfe_domain.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/values/compare_convert.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/rope.h"
#include "engine/values/value_convert.h"
#include "tests/engine/datetime_builtins/builtin_eval.h"
#include "tests/engine/value_strings/value_test_support.h"
#include "tests/support/python_oracle.h"
#include "tests/support/test_files.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"
#include "utils/messages/tres_res_file.h"

// Checks string functions at three levels: SQL text evaluated to a printed result, expression
// trees built and inspected without running, and the callbacks declared here called directly with
// hand-made argument rows. Expected values come from fixed tables, or from python3 and iconv given
// the same input. Where the character set or case rule matters, a Database is set up before the
// Evaluator and must outlive it. Options set on an Evaluator stay in force for its later calls, so
// the order of Set and the case tables matters.
int fcn_substr(dfm_CallFrame *frame);
int fcn_byte_substr(dfm_CallFrame *frame);
int fcn_left(dfm_CallFrame *frame);
int fcn_right(dfm_CallFrame *frame);
int fcn_upper(dfm_CallFrame *frame);
int fcn_ltrim(dfm_CallFrame *frame);
int fcn_rtrim(dfm_CallFrame *frame);
int fcn_reverse(dfm_CallFrame *frame);
int fcn_char_length(dfm_CallFrame *frame);
int fcn_locate(dfm_CallFrame *frame);
int fcn_replace(dfm_CallFrame *frame);
int fcn_repeat(dfm_CallFrame *frame);
int fcn_insertstr(dfm_CallFrame *frame);
int fcn_soundex(dfm_CallFrame *frame);

namespace {

using builtin_test::Evaluator;

// The database's collations for the test's life (the default comes back
// after).
struct Database {
    value_test::Coll coll;
    value_test::Coll national;
    a_value_collations k;
    // The resolver lambda captures nothing, so it reaches the collations through this static
    // pointer. Only one Database can therefore be in force at a time: constructing a second
    // redirects the lookups of the first.
    static const a_value_collations *current;
    Database(const char *name, int case_code) : coll(name, case_code), national("UTF8", case_code) {
        // EXPECT and not ASSERT, since the fatal form returns from the function and cannot be used
        // in a constructor. A collation that fails to load is reported, and construction goes on.
        EXPECT_TRUE(coll.ok && national.ok) << name;
        k = a_value_collations{coll.get(), national.get(), coll.get(), false};
        current = &k;
        val_set_collation_resolver([]() { return current; });
    }
    // Drops the resolver before the members go, because the collations it hands out belong to this
    // object.
    ~Database() { val_set_collation_resolver(nullptr); }
};
const a_value_collations *Database::current = nullptr;

// Two lower-case digits per byte, so that byte 0xE9 gives "e9". The loop variable is unsigned
// because a negative char would index before the start of the digit table. The output matches what
// Python's hex writes, which lets the results be compared as text.
std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// The wanted text is the evaluator's printed form: a null result is the word NULL and a raised
// error is E followed by its error entry number, as in E59.
struct Case {
    std::string sql, want;
};

// The checks are not fatal, so one wrong case does not hide the ones after it, and the SQL text is
// printed to tell which case it was.
void expect_cases(Evaluator &e, const std::vector<Case> &cases) {
    for (const Case &c : cases) EXPECT_EQ(e.Eval(c.sql), c.want) << c.sql;
}

// Cases that hold on any database (ASCII text).
const std::vector<Case> kCommon = {
    {"substr('abcdefghij', 1, 3)", "abc"},
    {"substr('abcdefghij', 0, 3)", "abc"},
    {"substr('abcdefghij', -3, 3)", "hij"},
    {"substr('abcdefghij', -1, -5)", "fghij"},
    {"substr('abcdefghij', 2, -5)", "ab"},
    {"substr('abcdefghij', 0, -5)", "fghij"},
    {"substr('abcdefghij', -12, 3)", "a"},
    {"substr('abcdefghij', 11, 3)", ""},
    {"substr('abcdefghij', -3)", "hij"},
    {"substr('abcdefghij', 2, -1)", "b"},
    {"substring('abcdefghij', 4)", "defghij"},
    {"left('abc', -1)", ""},
    {"left('abc', 2)", "ab"},
    {"right('abc', 0)", ""},
    {"right('abc', 5)", "abc"},
    {"right('abc', 2)", "bc"},
    {"ltrim('  a b  ')", "a b  "},
    {"rtrim('  a b  ')", "  a b"},
    {"trim('  a b  ')", "a b"},
    {"repeat('ab', 3)", "ababab"},
    {"replicate('ab', 2)", "abab"},
    {"repeat('ab', -1)", ""},
    {"repeat('ab', 0)", ""},
    {"space(3)", "   "},
    {"space(-3)", ""},
    {"upper('abcXyz1')", "ABCXYZ1"},
    {"ucase('abc')", "ABC"},
    {"lower('ABCxYZ1')", "abcxyz1"},
    {"lcase('ABC')", "abc"},
    {"ascii('A')", "65"},
    {"ascii('')", "0"},
    {"ascii('Abc')", "65"},
    {"char(65)", "A"},
    {"char(256)", "NULL"},
    {"char(-1)", "NULL"},
    {"insertstr(0, 'abc', 'X')", "Xabc"},
    {"insertstr(10, 'abc', 'X')", "abcX"},
    {"insertstr(-5, 'abc', 'X')", "Xabc"},
    {"insertstr(2, 'abc', 'XY')", "abXYc"},
    {"stuff('abc', 2, 1, NULL)", "ac"},
    {"stuff('abc', 4, 0, 'X')", "abcX"},
    {"stuff('abc', 2, 1, 'XYZ')", "aXYZc"},
    {"stuff('abc', 5, 0, 'X')", "NULL"},
    {"stuff('abc', 0, 1, 'X')", "NULL"},
    {"stuff('abc', 1, -1, 'X')", "NULL"},
    {"reverse('abc')", "cba"},
    {"length('abc')", "3"},
    {"char_length('')", "0"},
    {"byte_length('abcd')", "4"},
    {"str(123.456)", "       123"},
    {"str(123.456, 5, 2)", "123.5"},
    {"str(1e200)", "**********"},
    {"str(1, 0)", "NULL"},
    {"str(1, 129)", "NULL"},
    {"str(-1.5, 4, 1)", "-1.5"},
    {"str(99999, 3)", "***"},
    {"substr(NULL, 1, 2)", "NULL"},
    {"left(NULL, -1)", "NULL"},
    {"repeat(NULL, 2)", "NULL"},
    {"locate('abcabc', 'bc')", "2"},
    {"locate('abcabc', 'bc', 3)", "5"},
    {"locate('abcabc', 'bc', 0)", "2"},
    {"locate('abcabc', 'bc', -1)", "5"},
    {"locate('abcabc', 'bc', -2)", "2"},
    {"locate('abcabc', 'bc', -7)", "0"},  // a start before the beginning finds nothing
    {"locate('abc', 'x')", "0"},
    {"locate('abc', '')", "1"},
    {"locate('abc', 'abcd')", "0"},
    {"charindex('b', 'abc')", "2"},
    {"replace('aaa', 'aa', 'b')", "ba"},
    {"replace('abc', '', 'x')", "abc"},
    {"replace('abc', 'b', '')", "ac"},
    {"replace('abcabc', 'bc', 'XYZ')", "aXYZaXYZ"},
    {"patindex('%b%', 'abc')", "2"},
    {"patindex('%x%', 'abc')", "0"},
    {"patindex('%b%', NULL)", "0"},
    {"patindex(NULL, 'abc')", "0"},
    {"patindex('a%', 'abc')", "1"},
    {"patindex('b%', 'abc')", "0"},  // without a leading '%' only the start is tried
    {"patindex('%c', 'abc')", "3"},
    {"patindex('%b', 'abc')", "0"},
    {"patindex('%[cb]%', 'abc')", "2"},
    {"patindex('%[^a]c%', 'abc')", "2"},
    {"patindex('%_c%', 'abc')", "2"},
    {"patindex('%', '')", "1"},
    {"patindex('%a%', 123)", "0"},
    {"patindex('%2%', 123)", "2"},
};

// ansi_substring on.
const std::vector<Case> kAnsi = {
    {"substr('abcdefghij', 0, 3)", "ab"},
    {"substr('abcdefghij', -1, 3)", "a"},
    {"substr('abcdefghij', -3, 3)", ""},
    {"substr('abcdefghij', 2, -1)", "E59"},  // SQLCODE -1090
    {"substr('abcdefghij', -3)", "abcdefghij"},
    {"byte_substr('abcdefghij', 2, -1)", "b"},  // byte_substr ignores it
};

TEST(StringBuiltins, ATableOfCasesOnASingleByteDatabase) {
    Database db("1252LATIN1", 'A');
    Evaluator e;
    // With the option off, a start of 0 counts as 1, a negative start counts from the end, and a
    // negative length takes characters ending at the start. So (2, -5) on ten letters gives "ab",
    // and (-12, 3) covers positions -1 to 1 and gives only "a".
    e.Set(OPTSNAP_ANSI_SUBSTRING, 0);
    expect_cases(e, kCommon);
    // Bytes above 0x7F are one character each here, so length and byte_length agree. The split
    // literal before "a" is needed because a hex escape takes in as many hex digits as follow, and
    // a is one of them.
    expect_cases(e, {
                        {"upper('\xE9t\xE9')", "\xC9T\xC9"},
                        {"lower('\xC9T\xC9')", "\xE9t\xE9"},
                        {"ascii('\xE9')", "233"},
                        {"length('\xE9t\xE9')", "3"},
                        {"byte_length('\xE9t\xE9')", "3"},
                        {"substr('a\xE9i\xF6u', 2, 2)", "\xE9i"},
                        {"reverse('a\xE9\xF6')", "\xF6\xE9" "a"},
                    });
    // With the option on, positions before the first character still use up length: (0, 3) covers
    // positions 0, 1 and 2 and gives "ab", and (-3, 3) ends at -1 and gives nothing. The setting
    // replaces the earlier one, so this table must come after the common cases.
    e.Set(OPTSNAP_ANSI_SUBSTRING, 1);
    expect_cases(e, kAnsi);
}

TEST(StringBuiltins, ATableOfCasesOnAUtf8Database) {
    Database db("UTF8", 'A');
    Evaluator e;
    e.Set(OPTSNAP_ANSI_SUBSTRING, 0);
    expect_cases(e, kCommon);
    // Positions and lengths count characters and not bytes: the text of a, a two-byte and a
    // three-byte character has length 3 and byte_length 6. Only byte_substr counts bytes, so its
    // (2, 2) picks out both bytes of one accented letter. The four-byte character checks that
    // reverse keeps a character's bytes in order.
    expect_cases(e, {
                        {"length('a\xC3\xA9\xE2\x82\xAC')", "3"},
                        {"char_length('a\xC3\xA9\xE2\x82\xAC')", "3"},
                        {"byte_length('a\xC3\xA9\xE2\x82\xAC')", "6"},
                        {"substr('a\xC3\xA9i\xC3\xB6u', 2, 2)", "\xC3\xA9i"},
                        {"substr('a\xC3\xA9i\xC3\xB6u', -2)", "\xC3\xB6u"},
                        {"byte_substr('a\xC3\xA9i\xC3\xB6u', 2, 2)", "\xC3\xA9"},
                        {"left('a\xC3\xA9" "b', 2)", "a\xC3\xA9"},
                        {"right('a\xC3\xA9" "b', 2)", "\xC3\xA9" "b"},
                        {"reverse('a\xC3\xA9" "b\xF0\x9D\x84\x9E')", "\xF0\x9D\x84\x9E" "b\xC3\xA9" "a"},
                        {"upper('\xC3\xA9tx')", "\xC3\xA9TX"},  // the collation maps ASCII letters
                        {"ascii('\xC3\xA9')", "NULL"},
                        {"unicode(N'\xC3\xA9')", "233"},
                        {"unicode(N'\xF0\x9D\x84\x9E')", "119070"},
                        {"unicode(N'')", "NULL"},
                        {"nchar(233)", "\xC3\xA9"},
                        {"nchar(119070)", "\xF0\x9D\x84\x9E"},
                        {"nchar(1114112)", "NULL"},
                        {"nchar(-1)", "NULL"},
                        {"insertstr(1, 'a\xC3\xA9" "b', 'X')", "aX\xC3\xA9" "b"},
                        {"stuff('a\xC3\xA9" "b', 2, 1, 'X')", "aXb"},
                        {"locate('\xC3\xA9" "a\xC3\xA9" "a', 'a', 3)", "4"},
                        {"locate('\xE2\x82\xAC\xE2\x82\xAC" "ab', 'ab', 2)", "3"},
                        {"locate('\xE2\x82\xAC\xE2\x82\xAC" "ab', 'ab', 4)", "0"},
                        {"locate('\xE2\x82\xAC\xE2\x82\xAC" "ab', 'ab', -1)", "3"},
                        {"locate('\xE2\x82\xAC\xE2\x82\xAC" "ab', '\xE2\x82\xAC', -2)", "2"},
                        {"replace('\xC3\xA9" "a\xC3\xA9', '\xC3\xA9', 'e')", "eae"},
                    });
    // The same table as on the single-byte database must hold, since its text is ASCII and the
    // character width plays no part.
    e.Set(OPTSNAP_ANSI_SUBSTRING, 1);
    expect_cases(e, kAnsi);
}

// The case code 'n' makes the searches ignore case. The replace must still copy the text it does
// not match unchanged, so only the B of 'aBc' turns into x.
TEST(StringBuiltins, ACaselessDatabaseSearchesWithoutCase) {
    Database db("UTF8", 'n');
    Evaluator e;
    expect_cases(e, {
                        {"locate('ABC', 'b')", "2"},
                        {"charindex('B', 'abc')", "2"},
                        {"replace('aBc', 'b', 'x')", "axc"},
                    });
}

TEST(StringBuiltins, RepeatPastTheLongestValue) {
    Database db("UTF8", 'A');
    Evaluator e;
    e.Set(OPTSNAP_STRING_RTRUNCATION, 1);
    // The wanted length is 4000000000, which does not even fit a signed 32-bit integer, so the
    // limit has to be tested without letting the product wrap.
    EXPECT_EQ(e.Eval("repeat('ab', 2000000000)"), "E483");  // SQLCODE -638
    // The largest even case: 1073741823 times 2 is exactly 2147483646, the longest value. The next
    // check asks for one byte more and must fail.
    EXPECT_EQ(e.Eval("length(repeat('ab', 1073741823))"), "2147483646");
    EXPECT_EQ(e.Eval("length(repeat('a', 2147483647))"), "E483");
    // With the option off, the same oversized calls are cut to the longest value and raise
    // nothing. space follows the same limit.
    e.Set(OPTSNAP_STRING_RTRUNCATION, 0);
    EXPECT_EQ(e.Eval("length(repeat('ab', 2000000000))"), "2147483646");
    EXPECT_EQ(e.Eval("length(repeat('a', 2147483647))"), "2147483646");
    EXPECT_EQ(e.Eval("length(space(2147483647))"), "2147483646");
}

// str over every width 1-128 with decimals 0-3 against python3's "%*.*f"
// and the reformatting rule.
TEST(StringBuiltins, StrAtEveryWidthAgreesWithPython) {
    Evaluator e;
    // A fixed seed gives the same sequence on every run, so a failing width and value can be
    // reproduced.
    std::mt19937 rng(31);
    std::vector<std::string> lines;
    // The large values reach the far end of the width range: 1e126 has 127 digits before the
    // point, so it can fit only at widths 127 and 128 and gives asterisks below that.
    const double values[] = {0, 1, -1, 0.5, 123.456, -98765.4321, 1e15, -3.25e9, 7.0 / 3, 1e126, -1e125};
    for (int width = 1; width <= 128; ++width) {
        for (int k = 0; k < 3; ++k) {
            const double x = values[rng() % (sizeof values / sizeof values[0])];
            char text[64];
            // Seventeen significant digits are enough to read back the same double, so Python and
            // the SQL cast start from an identical value. The last field picks 0 to 3 decimals.
            snprintf(text, sizeof text, "%.17g %d %d", x, width, int(rng() % 4));
            lines.push_back(text);
        }
    }
    // When the text is too wide, the place of the point tells how many decimals still fit: 123.456
    // in width 5 with 2 decimals is "123.46", the point is at 3, and 5 - 3 - 1 leaves one decimal,
    // "123.5". Without a point, or with it at or past the width, the result is asterisks. The
    // second length test is needed because rounding can add a digit: 9.96 in width 3 becomes
    // "10.0".
    const char *oracle = R"PY(
import sys
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    x, w, d = line.split()
    x, w, d = float(x), int(w), int(d)
    d = min(d, w)
    t = '%*.*f' % (w, d, x)
    if len(t) > w:
        p = t.find('.')
        t = '%*.*f' % (w, w - p - 1, x) if 0 <= p < w else '*' * w
    if len(t) > w:
        t = '*' * w
    out.write(t + '\n')
)PY";
    const std::vector<std::string> expected = python_oracle(oracle, lines);
    // A mismatch here has to stop the test, because the loop below indexes both lists with the
    // same number.
    ASSERT_EQ(expected.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        char x[40];
        int w, d;
        // The number is read as text and not as a double, so its digits reach the SQL unchanged.
        // The limit of 39 leaves room for the closing zero in the 40-byte buffer.
        ASSERT_EQ(sscanf(lines[i].c_str(), "%39s %d %d", x, &w, &d), 3);
        // The digits are passed as a quoted string and cast, so the argument is a double even for
        // values such as 0 or 1 that look like integers.
        const std::string sql = std::string("str(cast('") + x + "' as double), " + std::to_string(w) + ", " +
                                std::to_string(d) + ")";
        EXPECT_EQ(e.Eval(sql), expected[i]) << sql;
    }
}

// csconvert of UTF-8 text into other sets equals iconv's output.
TEST(StringBuiltins, CsconvertAgreesWithIconv) {
    Database db("UTF8", 'A');
    Evaluator e;
    const std::string dir = make_scratch_dir("csconvert");
    // The text mixes ASCII, two-byte letters and the three-byte euro sign, and the target sets
    // below can hold all of them, so the way back must give the same text.
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e, caf\xC3\xA9 \xE2\x82\xAC 12";
    write_file(dir + "/in.txt", text);
    // The two programs name the sets differently. UTF-16 is paired with UTF-16LE, which fixes the
    // byte order and writes no byte-order mark, so csconvert must give plain little-endian units.
    const struct {
        const char *ours, *iconv;
    } sets[] = {{"ISO-8859-15", "ISO-8859-15"}, {"windows-1252", "WINDOWS-1252"}, {"UTF-16", "UTF-16LE"},
                {"UTF-8", "UTF-8"}};
    for (const auto &s : sets) {
        std::string out;
        ASSERT_EQ(run_program({"iconv", "-f", "UTF-8", "-t", s.iconv, dir + "/in.txt"}, &out), 0) << s.iconv;
        // Without a third argument the source set is the database's own, here UTF-8. The
        // comparison uses hex because UTF-16 output contains zero bytes and would be unreadable in
        // a failure message.
        const std::string got = e.Eval("csconvert('" + text + "', '" + s.ours + "')");
        EXPECT_EQ(hex(got), hex(out)) << s.ours;
        // And back, from the converted bytes as the source set.
        EXPECT_EQ(e.Eval("csconvert(csconvert('" + text + "', '" + s.ours + "'), 'UTF-8', '" + s.ours + "')"), text)
            << s.ours;
    }
    EXPECT_EQ(e.Eval("csconvert('abc', 'no-such-set')"), "E261");  // SQLCODE -868
    // Only the length is checked: the three bytes of the euro sign must become one byte, whichever
    // substitute is chosen.
    EXPECT_EQ(e.Eval("csconvert('\xE2\x82\xAC', 'ISO-8859-1')").size(), 1u);  // a substitute for the euro
}

// On a single-byte database the text's bytes are in its own set
// (windows-1252): csconvert into other sets equals iconv's output from it.
TEST(StringBuiltins, CsconvertOnASingleByteDatabaseAgreesWithIconv) {
    Database db("1252LATIN1", 'A');
    Evaluator e;
    const std::string dir = make_scratch_dir("csconvert1252");
    // Byte 0x80 is the euro sign in windows-1252 but a control code in ISO-8859-1, so it shows
    // which of the two the database's text is taken to be in. In ISO-8859-15 the euro has another
    // place, so the bytes cannot just be copied through.
    const std::string text = "Gr\xFC\xDF" "e, caf\xE9 \x80 12 \xA9";
    write_file(dir + "/in.txt", text);
    const struct {
        const char *ours, *iconv;
    } sets[] = {{"UTF-8", "UTF-8"}, {"UTF-16", "UTF-16LE"}, {"ISO-8859-15", "ISO-8859-15"}};
    for (const auto &s : sets) {
        std::string out;
        ASSERT_EQ(run_program({"iconv", "-f", "WINDOWS-1252", "-t", s.iconv, dir + "/in.txt"}, &out), 0) << s.iconv;
        EXPECT_EQ(hex(e.Eval("csconvert('" + text + "', '" + s.ours + "')")), hex(out)) << s.ours;
        // The inner call gives bytes in the other set and the outer one is told so by its third
        // argument. The name db_charset must lead back to the database's own set.
        EXPECT_EQ(e.Eval("csconvert(csconvert('" + text + "', '" + s.ours + "'), 'db_charset', '" + s.ours + "')"),
                  text)
            << s.ours;
    }
}

// The domains the factories give calls (built, not run).
TEST(StringFactories, ResultDomainsFromTheArguments) {
    Database db("UTF8", 'A');
    Evaluator e;
    // A constant length narrows the result but never widens it: from varchar(40), a length of 10
    // gives 10, while 40000 and -50 keep 40. A long varchar cut to 5 becomes type 15 with length
    // 5, but stays type 16 with 32767 when the length is missing or is 100000.
    const struct {
        const char *sql;
        int type, length, chars;
        // Zero stands for a call that builds without an error. The one nonzero entry, 59, is the
        // error the table for ansi_substring expects for a negative length.
        int folded_error = 0;  // raised when the call of constants folds while building
    } cases[] = {
        {"substr(cast('abc' as varchar(40)), 2)", 15, 40, 1},
        {"substr(cast('abc' as varchar(40)), 2, 0)", 15, 0, 1},
        {"substr(cast('abc' as varchar(40)), 2, 10)", 15, 10, 1},
        {"substr(cast('abc' as varchar(40)), 2, -50)", 15, 40, 1, 59},
        {"substr(cast('abc' as varchar(40)), 2, 40000)", 15, 40, 1},
        {"substr(cast('abc' as long varchar), 2, 5)", 15, 5, 1},
        {"substr(cast('abc' as long varchar), 2)", 16, 32767, 1},
        {"substr(cast('abc' as long varchar), 2, 100000)", 16, 32767, 1},
        {"substr(cast('abc' as nchar(10)), 1, 3)", 19, 3, 1},
        {"byte_substr(cast('abc' as nchar(10)), 1, 3)", 19, 3, 1},
        {"byte_substr(cast('abc' as binary(8)), 1, 3)", 22, 3, 0},
        {"left(cast('abc' as char(20)), 5)", 14, 5, 1},
        {"right(cast('abc' as char(20)), 5)", 14, 5, 1},
        {"left(cast('abc' as long varchar), 100000)", 16, 32767, 1},
        {"lower(cast('abc' as char(10)))", 14, 10, 0},
        {"trim(cast('abc' as char(10)))", 15, 10, 0},
        {"trim(cast('abc' as nchar(10)))", 19, 10, 1},
        {"char(65)", 15, 1, 0},
        {"nchar(65)", 19, 1, 1},
        {"str(1.5)", 15, 128, 0},
        {"repeat('a', 3)", 16, 32767, 0},
        {"locate('a', 'b')", 5, 4, 0},
    };
    for (const auto &c : cases) {
        Parsed p(c.sql);
        ASSERT_TRUE(p.run.ok()) << c.sql;
        if (c.folded_error != 0) {
            // The call of constants runs while it is built and raises what
            // running it raises; built without folding it is a call again.
            e.b.builder.BuildExpr(p.node());
            EXPECT_EQ(int(e.rq.entry()), c.folded_error) << c.sql;
            // The error left by the folding attempt has to be cleared, or the check for a pending
            // error after the second build would find it and fail the case.
            e.rq.clear();
            e.b.heap->noFolding = true;
        }
        dfe_Base *n = e.b.builder.BuildExpr(p.node());
        // Folding is switched back on before the fatal checks, so that the next case, and the
        // expected folding error in particular, is built in the normal way.
        e.b.heap->noFolding = false;
        ASSERT_NE(n, nullptr) << c.sql;
        ASSERT_FALSE(err_pending()) << c.sql << " " << error_text(e.rq);
        EXPECT_EQ(n->domain.domain(), c.type) << c.sql;
        EXPECT_EQ(int(n->domain.length), c.length) << c.sql;
        EXPECT_EQ(n->domain.char_length, c.chars) << c.sql;
    }
    // Building substr has to record that it looked at ansi_substring, by setting that option's bit
    // in the mask, since the tree it gives depends on the setting.
    EXPECT_NE(e.options()->read_mask & (1u << OPTSNAP_ANSI_SUBSTRING), 0u);
}

// patindex is built with its pattern compiled by the hidden PATINDEX_COMP
// descriptor as a third argument (no SQL text reaches that descriptor); a
// national argument brings the other to the national class too.
TEST(StringFactories, PatindexCompilesItsPatternOnceAsAHiddenArgument) {
    Database db("UTF8", 'A');
    Evaluator e;
    // The descriptor must be found neither by name nor by its number, which leaves the patindex
    // factory as the way to it.
    EXPECT_EQ(blt_findByName("PATINDEX_COMP"), nullptr);
    EXPECT_EQ(a_dfe_meta::find_by_id(253), nullptr);
    // No built-in answers to the name, so the call is a user function's:
    // with no procedure layer here, 642.
    EXPECT_EQ(e.Eval("PATINDEX_COMP('%a%')"), "E642");
    // The call's shape with nothing folded (folded, a call of constants is
    // its value).
    e.b.heap->noFolding = true;
    // The three samples are a plain pattern, a national one, and a number as the searched value.
    // The number must lead to the national class just as the N prefix does.
    for (const char *sql : {"patindex('%b%', 'abc')", "patindex(N'%b%', 'abc')", "patindex('%1%', 215)"}) {
        Parsed p(sql);
        dfe_Base *n = e.b.builder.BuildExpr(p.node());
        ASSERT_NE(n, nullptr) << sql;
        // Two arguments are written in the SQL, so a count of three shows that the factory added
        // the compiled pattern.
        ASSERT_EQ(n->ChildCount(), 3u) << sql;
        EXPECT_EQ(n->domain.domain(), 5) << sql;
        // The result cannot be null even for null arguments, which agrees with the common table,
        // where patindex with a NULL on either side gives 0.
        EXPECT_FALSE(n->IsNullable()) << sql;
        dfe_Base *compiled = n->Child(2);
        ASSERT_NE(compiled->meta, nullptr);
        EXPECT_STREQ(compiled->meta->name, "PATINDEX_COMP") << sql;
        EXPECT_EQ(compiled->GetOpcode(), 98u) << sql;
        EXPECT_EQ(compiled->domain.storage_class(), 14) << sql;
        // Both written arguments must end in one storage class, whichever of them was converted,
        // so that pattern and text are compared in the same form.
        const int c0 = n->Child(0)->domain.storage_class(), c1 = n->Child(1)->domain.storage_class();
        EXPECT_EQ(c0, c1) << sql;
        // Picks out the national samples by their own text: the N prefix or the number 215. A new
        // sample of another shape would need this condition extended.
        const bool national = std::string(sql).find("N'") != std::string::npos || std::string(sql).find("215") != std::string::npos;
        if (national) {
            EXPECT_EQ(c0, 13) << sql;
        }
    }
    // With folding back on, the whole call, hidden argument included, must collapse to a constant:
    // b is the second letter of 'abc', so its text is "2".
    e.b.heap->noFolding = false;
    Parsed folded("patindex('%b%', 'abc')");
    dfe_Base *n = e.b.builder.BuildExpr(folded.node());
    ASSERT_NE(n, nullptr);
    ASSERT_TRUE(n->IsConstant()) << n->ClassName();
    EXPECT_EQ(builtin_test::constant_text(n), "2");
}

// locate, charindex, replace and patindex on random text of one-, two-,
// three- and four-byte characters equal python3's find, rfind, replace and
// re.search.
TEST(StringSearch, RandomMultibyteTextAgreesWithPython) {
    Database db("UTF8", 'A');
    Evaluator e;
    // Characters of one to four bytes make byte offsets and character positions drift apart, so a
    // mix-up of the two shows. None is a quote, a percent sign, an underscore or a bracket, so the
    // words can be pasted into SQL text and patterns without escaping.
    const char *const alphabet[] = {"a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "c"};
    std::mt19937 rng(4711);
    auto word = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += alphabet[rng() % 6];
        return s;
    };
    struct Line {
        std::string s, p, to;
        int start;
    };
    std::vector<Line> cases;
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) {
        Line l;
        l.s = word(int(rng() % 14));
        // The pattern has one to three characters and is never empty, because both the script and
        // first_char read its first character. The searched text and the replacement may be empty.
        l.p = word(1 + int(rng() % 3));
        l.to = word(int(rng() % 3));
        // Starts run from -12 to 12 while texts have at most 13 characters, so many starts fall
        // before the beginning or after the end.
        l.start = int(rng() % 25) - 12;
        cases.push_back(l);
        // The x in front keeps an empty string visible as a field of its own. Without it the
        // script's split would drop the field and find fewer than four.
        lines.push_back("x" + hex(l.s) + " x" + hex(l.p) + " x" + hex(l.to) + " " + std::to_string(l.start));
    }
    // For a negative start the script searches backwards in the first len + k + 1 characters:
    // 'abcabc' with 'bc' and -2 leaves 5 characters, and the last match there is at position 2. An
    // end below zero is handled apart, since Python would count it from the end of the text.
    const char *oracle = R"PY(
import re, sys
out = open(sys.argv[2], 'w')
def h(x): return bytes.fromhex(x[1:]).decode('utf-8')
for line in open(sys.argv[1]):
    s, p, to, k = line.split()
    s, p, to, k = h(s), h(p), h(to), int(k)
    if k > 0:
        loc = s.find(p, k - 1) + 1
    elif k == 0:
        loc = s.find(p) + 1
    else:
        end = len(s) + k + 1
        loc = s.rfind(p, 0, end) + 1 if end >= 0 else 0
    # patindex('%p%', s) is find; patindex('%p0_rest%', s) the first match of
    # p's first character, any one character, then the rest.
    m = re.search(re.escape(p[0]) + '.' + re.escape(p[1:]), s, re.S)
    out.write('%d\t%d\t%s\t%d\t%d\n' % (loc, s.find(p) + 1, s.replace(p, to).encode('utf-8').hex(),
                                        s.find(p) + 1, m.start() + 1 if m else 0))
)PY";
    const std::vector<std::string> expected = python_oracle(oracle, lines);
    ASSERT_EQ(expected.size(), lines.size());
    // The first (UTF-8) character of a pattern.
    auto first_char = [](const std::string &p) {
        const unsigned char b = static_cast<unsigned char>(p[0]);
        // The lead byte tells the length of a UTF-8 character: 0xC3 is below 0xE0 and means two
        // bytes, 0xE2 is below 0xF0 and means three, and 0xF0 means four.
        return p.substr(0, b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4);
    };
    int failures = 0, wildcard_hits = 0;
    for (size_t i = 0; i < cases.size() && failures < 20; ++i) {
        const Line &l = cases[i];
        // Five results joined by tabs in the order the script writes them. charindex takes the
        // pattern first and locate takes it second. The last pattern puts '_' after the first
        // character, and it must consume one whole character, whatever its number of bytes. A
        // one-character pattern then needs some character to follow it.
        const std::string got = e.Eval("locate('" + l.s + "', '" + l.p + "', " + std::to_string(l.start) + ")") +
                                "\t" + e.Eval("charindex('" + l.p + "', '" + l.s + "')") + "\t" +
                                hex(e.Eval("replace('" + l.s + "', '" + l.p + "', '" + l.to + "')")) + "\t" +
                                e.Eval("patindex('%" + l.p + "%', '" + l.s + "')") + "\t" +
                                e.Eval("patindex('%" + first_char(l.p) + "_" + l.p.substr(first_char(l.p).size()) +
                                       "%', '" + l.s + "')");
        if (got != expected[i]) {
            ++failures;
            ADD_FAILURE() << lines[i] << "\n  got      " << got << "\n  expected " << expected[i];
        }
        // The field after the last tab is the wildcard result, and anything but 0 there is a
        // match.
        if (got.substr(got.rfind('\t') + 1) != "0") ++wildcard_hits;
    }
    EXPECT_GT(wildcard_hits, 30) << "too few '_' matches to show anything";
}

// Sound-alike codes worked out by hand: bits 0-6 the first letter, then
// three digits of three bits each (b f p v 1, c g j k q s x z 2, d t 3, l 4,
// m n 5, r 6; vowels, h, w and y separate).
TEST(StringSearch, SoundexDifferenceAndSimilarAsATable) {
    Database db("1252LATIN1", 'n');
    Evaluator e;
    // Packs the code as the built-in returns it, a signed 16-bit number. Robert gives 114 + 128 +
    // 6144 + 24576 = 30962. A third digit of 4 or more sets the top bit and makes the number
    // negative: Pfister sums to 52592 and comes out as -12944.
    auto code = [](char first, int d1, int d2, int d3) {
        return std::to_string(int16_t(uint16_t(first | d1 << 7 | d2 << 10 | d3 << 13)));
    };
    // Neighbouring letters with the same digit count once, also against the first letter: the f of
    // Pfister has the digit of P and is dropped, which leaves s, t and r for 2, 3, 6. In Tymczak c
    // and z share one 2, and the k after the vowel adds another.
    expect_cases(e, {
                        {"soundex('Robert')", code('r', 1, 6, 3)},
                        {"soundex('Rupert')", code('r', 1, 6, 3)},
                        {"soundex('Tymczak')", code('t', 5, 2, 2)},
                        {"soundex('Lee')", code('l', 0, 0, 0)},
                        {"soundex('Pfister')", code('p', 2, 3, 6)},
                        {"difference('Robert', 'Rupert')", "4"},
                        {"difference('Robert', 'Lee')", "0"},
                        {"difference('Lee', 'Lea')", "4"},
                        {"similar('abc', 'abc')", "100"},
                        {"similar('', '')", "100"},
                        {"similar('abc', 'xyz')", "0"},
                    });
}

// errormsg of an SQLCODE, of an SQLSTATE and of the row the connection
// kept, with the texts of the message file the build made.
TEST(StringBuiltins, ErrormsgGivesTheTextsOfTheErrorTable) {
    // Both objects are static because the server catalog is set by address, and a fatal check that
    // leaves the test early would otherwise leave it pointing at dead stack memory.
    static UTTresResFile messages;
    static msg_catalog catalog;
    ASSERT_EQ(messages.open_for_language("en"), MSG_FILE_OPENED);
    msg_catalog_init(&catalog, nullptr);
    UTResFile *files[] = {&messages};
    msg_catalog_set_files(&catalog, files, 1);
    msg_set_server_catalog(&catalog);
    Evaluator e;
    // A number is looked up as an SQLCODE and a string as an SQLSTATE. Success gives an empty
    // text, while an unknown code, or a state that is not five characters long, gives NULL.
    expect_cases(e, {
                        {"errormsg(100)", "Row not found"},
                        {"errormsg('02000')", "Row not found"},
                        {"errormsg(-306)", "Deadlock or serialization failure; the transaction was rolled back"},
                        {"errormsg('40001')", "Deadlock or serialization failure; the transaction was rolled back"},
                        {"errormsg(-606)", "The pattern of a LIKE comparison is too long"},
                        {"errormsg(0)", ""},
                        {"errormsg('00000')", ""},
                        {"errormsg()", ""},  // nothing kept yet: the success row
                        {"errormsg('000000')", "NULL"},
                        {"errormsg('0200')", "NULL"},
                        {"errormsg('ZZZZZ')", "NULL"},
                        {"errormsg(12345)", "NULL"},
                        {"errormsg(NULL)", "NULL"},
                    });
    // Stands in for a statement that ended with this entry: errormsg without arguments reads the
    // row kept on the connection, so the same call that gave an empty text above now gives this
    // one.
    e.rq.conn.error_entry = 716;
    EXPECT_EQ(e.Eval("errormsg()"), "Row not found");
    // Takes the catalog away again, so that tests run later in the same process do not depend on
    // this one.
    msg_set_server_catalog(nullptr);
}

// A rope (concatenation of pieces) gives what its flat copy gives, through
// the callbacks themselves.
TEST(StringBuiltins, RopesGiveWhatTheirFlatCopiesGive) {
    Database db("UTF8", 'A');
    OnRequest rq;
    value_test::RequestHeap heap;
    std::string flat_text;
    a_string *rope = nullptr;
    // The 120 pieces come to 1810 bytes: 13 fixed bytes each plus 250 bytes of digits. Blanks at
    // both ends give the trims work, and the multibyte characters make byte and character counts
    // differ along the rope.
    for (int i = 0; i < 120; ++i) {
        const std::string piece = "  ab\xC3\xA9 \xE2\x82\xAC" + std::to_string(i) + "x  ";
        flat_text += piece;
        a_string *p = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(piece.data()),
                                                uint32_t(piece.size()), heap.owner());
        if (rope == nullptr) {
            rope = p;
        } else {
            // The joined string has to keep its own hold on its parts, because the old rope and
            // the new piece are released straight after. Leaving out either release would leak one
            // string per round.
            a_string *r = rope->concat(heap.owner(), p);
            dbstr_release(rope);
            dbstr_release(p);
            rope = r;
        }
    }
    // If the concatenation had produced a flat string, everything below would compare flat with
    // flat and pass without showing anything.
    ASSERT_NE(rope->flags & DBSTR_ROPE, 0);
    a_string *flat = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(flat_text.data()),
                                               uint32_t(flat_text.size()), heap.owner());
    // The numbers are chosen to reach over several pieces: (5, 300) spans more than one, and (-40,
    // -30) takes 30 characters that end at the 40th from the end.
    const struct {
        int (*callback)(dfm_CallFrame *);
        int result;
        std::vector<int64_t> ints;  // after the string argument
    } calls[] = {
        {fcn_substr, 15, {5, 300}},  {fcn_substr, 15, {-40, -30}}, {fcn_byte_substr, 15, {7, 100}},
        {fcn_left, 16, {77}},        {fcn_right, 16, {51}},        {fcn_upper, 15, {}},
        {fcn_ltrim, 15, {}},         {fcn_rtrim, 15, {}},          {fcn_reverse, 16, {}},
        {fcn_char_length, 5, {}},    {fcn_repeat, 16, {3}},        {fcn_soundex, 3, {}},
    };
    // Builds the argument row and frame by hand and calls the callback without parsing or building
    // SQL, because a literal in SQL text would not arrive as this rope.
    auto run = [&](a_string *s, const auto &c) {
        dfv_RowValuesSmall args(uint32_t(1 + c.ints.size()));
        a_value v;
        val_init(v);
        // The extra reference belongs to v and is given back by val_release, so the caller's
        // string stays alive for the calls that follow.
        val_set_string(v, dbstr_ref(s), 15);
        args.SetValue(0, v);
        val_release(v);
        for (size_t i = 0; i < c.ints.size(); ++i) {
            val_init(v);
            val_set_int32(v, 5, int32_t(c.ints[i]));
            args.SetValue(uint32_t(1 + i), v);
        }
        // The result domain comes from the table because no factory runs here to work it out.
        a_dfe_domain d;
        dfe_domain_init(&d, c.result, -1, 0, 0);
        dfm_CallFrame f(d, &args);
        f.callback = c.callback;
        dfm_CallContext ctx{heap.owner(), nullptr, nullptr, 0, {}};
        f.Call(&ctx);
        EXPECT_FALSE(err_pending());
        return builtin_test::value_text(f.result);
    };
    for (const auto &c : calls) {
        const std::string a = run(rope, c), b = run(flat, c);
        EXPECT_EQ(a, b);
        // Two NULLs would be equal, so agreement alone does not show that either call produced a
        // text.
        EXPECT_NE(a, "NULL");
    }
    // Searches and replacements over the rope, patterns crossing its pieces
    // and the replace window (1020 bytes).
    ASSERT_GT(flat_text.size(), 1020u);
    // The first pattern lies across a seam: a piece ends in x and two blanks and the next starts
    // with two blanks and ab. The second and third lie inside a piece, and the two blanks also
    // occur twice in a row at a seam.
    for (const char *pattern : {"x    ab", "\xE2\x82\xAC" "3", "9x", "  "}) {
        // Holds one text for the rope and one for the flat copy: four positions from locate, each
        // followed by a space, and then the replaced string.
        std::string results[2];
        a_string *strings[2] = {rope, flat};
        for (int k = 0; k < 2; ++k) {
            a_string *p = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(pattern), uint32_t(strlen(pattern)),
                                                    heap.owner());
            a_string *to = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>("#"), 1, heap.owner());
            // The starts cover the default, a forward start beyond the first pieces, and backward
            // searches from the end and from well inside the text.
            for (int32_t start : {0, 100, -1, -200}) {
                dfv_RowValuesSmall args(3);
                a_value v;
                val_init(v);
                val_set_string(v, dbstr_ref(strings[k]), 15);
                args.SetValue(0, v);
                val_release(v);
                val_init(v);
                val_set_string(v, dbstr_ref(p), 15);
                args.SetValue(1, v);
                val_release(v);
                val_init(v);
                val_set_int32(v, 5, start);
                args.SetValue(2, v);
                a_dfe_domain d;
                dfe_domain_init(&d, 5, 0, 0, 0);
                dfm_CallFrame f(d, &args);
                f.callback = fcn_locate;
                dfm_CallContext ctx{heap.owner(), nullptr, nullptr, 0, {}};
                f.Call(&ctx);
                results[k] += builtin_test::value_text(f.result) + " ";
            }
            // A new row for replace with the same text and pattern, but with the replacement
            // string as third argument where locate had its start.
            dfv_RowValuesSmall args(3);
            a_value v;
            val_init(v);
            val_set_string(v, dbstr_ref(strings[k]), 15);
            args.SetValue(0, v);
            val_release(v);
            val_init(v);
            val_set_string(v, dbstr_ref(p), 15);
            args.SetValue(1, v);
            val_release(v);
            val_init(v);
            val_set_string(v, dbstr_ref(to), 15);
            args.SetValue(2, v);
            val_release(v);
            a_dfe_domain d;
            dfe_domain_init(&d, 16, -1, 0, 0);
            dfm_CallFrame f(d, &args);
            f.callback = fcn_replace;
            dfm_CallContext ctx{heap.owner(), nullptr, nullptr, 0, {}};
            f.Call(&ctx);
            results[k] += builtin_test::value_text(f.result);
            dbstr_release(p);
            dbstr_release(to);
        }
        EXPECT_EQ(results[0], results[1]) << pattern;
        // The flat replace counted against std::string.
        std::string want = flat_text;
        // The step of 1 is the length of "#", so the search goes on right after the inserted text.
        // Four blanks at a seam thus become "##", which is what matching from left to right
        // without overlap must give.
        for (size_t at = 0; (at = want.find(pattern, at)) != std::string::npos; at += 1)
            want.replace(at, strlen(pattern), "#");
        // Has to be fatal: with a shorter result, the subtraction in the next line would wrap to a
        // huge offset and substr would throw.
        ASSERT_GE(results[1].size(), want.size()) << pattern;
        // The replaced text is the tail of the result, after locate positions whose printed length
        // varies, so it is cut off from the end.
        EXPECT_EQ(hex(results[1].substr(results[1].size() - want.size())), hex(want)) << pattern;
    }
    // Gives back the two references held since the strings were made. The heap they were allocated
    // from was declared earlier and is destroyed after this, at the end of the test.
    dbstr_release(rope);
    dbstr_release(flat);
}

}  // namespace
