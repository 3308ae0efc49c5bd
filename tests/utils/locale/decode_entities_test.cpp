// HTML character references decoded into character sets: the worked cases,
// references to character 0 and other undecodable ones left as text, and a
// corpus of the 253 names, numeric forms and malformed input compared with
// python3's html.unescape.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/test_files.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/streams/ut_stream.h"

namespace {

// Runs HTML text through DecodeEntities and holds the bytes against literals, Python's
// html.unescape and Python's HTML 4.01 code points. Each test goes through decode(), which wraps
// the input and an output area in buffer streams. The area has four bytes per input byte plus 16,
// so an empty input still has a buffer. The result is cut at os.Length() and not at a zero byte,
// so a zero in the output stays visible to the tests. entity_names() feeds the two tests that ask
// python3.
std::string decode(const std::string &in, const char *charset_name, size_t *written = nullptr) {
    const CharsetDef *cs = cs_find_charset(charset_name, kSchemeAny);
    EXPECT_NE(cs, nullptr) << charset_name;
    std::vector<uint8_t> area(in.size() * 4 + 16);
    UTBufIStream is(in.data(), unsigned(in.size()));
    UTBufOStream os(area.data(), unsigned(area.size()));
    size_t n = cs_context().DecodeEntities(&is, &os, cs);
    if (written) *written = n;
    return std::string(reinterpret_cast<char *>(area.data()), os.Length());
}

TEST(DecodeEntities, WorkedCases) {
    size_t n = 0;
    // &#65; is decimal, &#x42; hexadecimal and &#0067; has leading zeros; they give A, B and C
    // between the two named references.
    EXPECT_EQ(decode("&lt;&#65;&#x42;&#0067;&amp;", "US-ASCII", &n), "<ABC&");
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(decode("&eacute;", "ISO_8859-1:1987"), "\xe9");
    // 233 is 0xE9: the top bits 3 go into 0xC3 and the low six bits 0x29 into 0xA9.
    EXPECT_EQ(decode("&eacute;", "UTF-8"), "\xc3\xa9");
    EXPECT_EQ(decode("&#233;", "UTF-8"), "\xc3\xa9");
    EXPECT_EQ(decode("&#128;", "windows-1252"), "\x80");  // Latin-1-like: the byte itself
    EXPECT_EQ(decode("&euro;", "windows-1252"), "\x80");  // through the converter
    // Named references are not tested for substitution; numeric ones are.
    const CharsetDef *koi8 = cs_find_charset("KOI8-R", kSchemeAny);
    ASSERT_NE(koi8, nullptr);
    // The substitute is a byte array with its own length, so the string is built from both and
    // does not look for a terminator.
    std::string subst(reinterpret_cast<const char *>(koi8->subst), koi8->subst_len);
    EXPECT_EQ(decode("&eacute;", "KOI8-R"), subst);
    EXPECT_EQ(decode("&#233;", "KOI8-R"), "&#233;");
    EXPECT_EQ(decode("a&bogus;b", "UTF-8"), "a&bogus;b");
    EXPECT_EQ(decode("tail&", "UTF-8"), "tail&");
    // The first ampersand starts no reference and is copied; the second is then tried afresh and
    // becomes "<".
    EXPECT_EQ(decode("&&lt;", "UTF-8"), "&<");
}

TEST(DecodeEntities, UndecodableReferencesStayText) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"&#0;", "&#0;"},  // never a zero byte inside a C string
        {"&#00;", "&#00;"},
        {"&#x0;", "&#x0;"},
        {"&#X000;", "&#X000;"},
        {"&#xD800;", "&#xD800;"},  // a surrogate is no character
        {"&#x110000;", "&#x110000;"},
        {"&#x123456789;", "&#x123456789;"},  // a ninth hexadecimal digit
        {"&#65", "&#65"},                    // no semicolon
        {"&#65a;", "&#65a;"},
        {"&#;", "&#;"},
        {"&#x", "&#x"},
        {"&#", "&#"},
        {"&AMP;", "&AMP;"},  // names compare with letter case
        {"&amp", "&amp"},
        {"&#65&lt;", "&#65<"},  // the ampersand that ended one starts the next
    };
    for (const Case &c : cases) {
        std::string got = decode(c.in, "UTF-8");
        EXPECT_EQ(got, c.out) << "input " << c.in;
        // The comparison above already fails on an extra zero byte; this states the rule on its
        // own, for inputs added later.
        EXPECT_EQ(got.find('\0'), std::string::npos);
    }
}

// Takes the text before the first tab of each data line, in file order, skipping empty lines and #
// lines. A line without a tab is taken whole, since find() then returns npos.
std::vector<std::string> entity_names() {
    std::vector<std::string> names;
    const char *src = getenv("ORV_SOURCE_DIR");
    std::istringstream data(read_file(std::string(src ? src : ".") + "/utils/locale/data/html_entities.txt"));
    std::string line;
    while (std::getline(data, line))
        if (!line.empty() && line[0] != '#') names.push_back(line.substr(0, line.find('\t')));
    return names;
}

// Texts travel as one line of hexadecimal digits each, so their own bytes can't disturb the line
// format. One output line per input line keeps the indexes aligned.
const char *kUnescapeScript = R"(
import sys, html
out = []
for line in open(sys.argv[1], encoding='ascii'):
    text = bytes.fromhex(line.strip()).decode('utf-8')
    out.append(html.unescape(text).encode('utf-8').hex())
open(sys.argv[2], 'w', encoding='ascii').write('\n'.join(out) + '\n')
)";

// Builds one corpus, has python3 unescape it in a single run, then compares item by item.
TEST(DecodeEntities, CorpusEqualsPythonUnescape) {
    std::vector<std::string> corpus;
    std::vector<std::string> names = entity_names();
    // Stops on a wrong count, so a missing or shortened data file can't pass as a small corpus.
    ASSERT_EQ(names.size(), 253u);
    // html.unescape follows the later HTML table, which moved lang and rang
    // to other code points; their HTML 4.01 points are checked below.
    for (const std::string &n : names)
        if (n != "lang" && n != "rang") corpus.push_back("x&" + n + ";y");
    // 0xD7FF and 0xE000 sit on either side of the surrogates, and 0x10000 is the first point with
    // four UTF-8 bytes. Nothing from 128 to 159 is listed, because html.unescape reads those
    // numbers as windows-1252 characters.
    const unsigned points[] = {32,  38,  59,   65,   122,  126,    160,    169,    233,    255,     256,     338,
                               402, 937, 8364, 8482, 9830, 0x3042, 0xD7FF, 0xE000, 0xFFFD, 0x10000, 0x1F600, 0x10FFFD};
    for (unsigned p : points) {
        char buf[64];
        snprintf(buf, sizeof buf, "&#%u;", p);
        corpus.push_back(buf);
        snprintf(buf, sizeof buf, "a&#x%x;b", p);
        corpus.push_back(buf);
        snprintf(buf, sizeof buf, "&#X%X;", p);
        corpus.push_back(buf);
        // Leading zeros must not change the value: 233 gives "&#000233;&#x00E9;". For 0x10FFFD the
        // hexadecimal half has eight digits, one fewer than the case that stays text above.
        snprintf(buf, sizeof buf, "&#000%u;&#x00%X;", p, p);
        corpus.push_back(buf);
    }
    // A plain "&#65" without its semicolon must not go here, since html.unescape decodes it and
    // this decoder keeps it as text. "&#38;lt;" shows a single pass: it becomes "&lt;" and is not
    // read again.
    const char *malformed[] = {"&",
                               "a&",
                               "&;",
                               "&#;",
                               "&#x;",
                               "&#X;",
                               "&# 65;",
                               "& lt;",
                               "&zzz;",
                               "&bogus;",
                               "&#xZ;",
                               "&&lt;",
                               "&lt;&gt;&amp;",
                               "&#38;lt;",
                               "&;&;",
                               "&#-1;",
                               "&#+65;",
                               "plain text",
                               "&q;",
                               "&#xg1;",
                               "&&&",
                               "&#&#65;",
                               "&thetasym;&alefsym;"};
    for (const char *m : malformed) corpus.push_back(m);

    std::vector<std::string> lines, expected;
    for (const std::string &c : corpus) lines.push_back(hex_text(c));
    ASSERT_TRUE(python_lines(kUnescapeScript, lines, &expected)) << "python3 is needed (scripts/install-deps.sh)";
    // The loop indexes expected[i], so the sizes must agree first.
    ASSERT_EQ(expected.size(), corpus.size());
    for (size_t i = 0; i < corpus.size(); i++)
        EXPECT_EQ(hex_text(decode(corpus[i], "UTF-8")), expected[i]) << "input " << corpus[i];
}

// Every name against python3's HTML 4.01 table (name2codepoint, 252 names)
// plus apos.
const char *kNamesScript = R"(
import sys, html.entities
t = dict(html.entities.name2codepoint)
t['apos'] = 39
print(len(t))
for n in sys.argv[1:]:
    print(n, t.get(n, -1))
)";

TEST(DecodeEntities, NamesHaveTheirHtml401CodePoints) {
    std::vector<std::string> names = entity_names();
    std::vector<std::string> args = {"python3", "-c", kNamesScript};
    args.insert(args.end(), names.begin(), names.end());
    // The names go as arguments, and the script prints them back in the same order, each with its
    // code point or -1.
    ProgramResult r = run_capture(args);
    ASSERT_TRUE(r.started);
    ASSERT_EQ(r.exit_code, 0);
    std::istringstream got(r.out);
    size_t count = 0;
    // The first line printed is the size of Python's table, so names missing from the data file
    // would show in the count.
    got >> count;
    EXPECT_EQ(count, 253u);
    for (const std::string &n : names) {
        std::string name;
        long cp = -1;
        got >> name >> cp;
        // If the output ends early, name is still empty and the test stops here.
        ASSERT_EQ(name, n);
        ASSERT_GT(cp, 0) << n << " is not an HTML 4.01 name";
        std::string bytes = decode("&" + n + ";", "UTF-8");
        ASSERT_FALSE(bytes.empty()) << n;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(bytes.data());
        // Reads one UTF-8 character of up to three bytes, enough because the largest HTML 4.01
        // point is 9830. For the euro sign E2 82 AC: 2<<12 | 2<<6 | 0x2C = 8364.
        long got_cp = b[0] < 0x80   ? b[0]
                      : b[0] < 0xE0 ? ((b[0] & 0x1F) << 6) | (b[1] & 0x3F)
                                    : ((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F);
        EXPECT_EQ(got_cp, cp) << n;
    }
}

}  // namespace
