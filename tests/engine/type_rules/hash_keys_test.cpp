// The byte hash against a python3 model of it; the trailing-blank filter
// and the blank-ignoring stream compare; string sort keys against ICU's own
// ucol_getSortKey on the same collator; the decimal rounding of doubles
// against python3's decimal ROUND_HALF_UP.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <random>
#include <string>
#include <vector>

#include "engine/builtins/double_round.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_hash.h"
#include "tests/support/python_oracle.h"
#include "utils/etc/icu_collation.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/streams/ut_stream.h"

namespace {

// Two lowercase digits per byte. The loop variable is unsigned char so that c >> 4 stays within 0
// to 15; a signed byte such as 0xff would give a negative index.
std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r += d[c >> 4];
        r += d[c & 15];
    }
    return r;
}

TEST(ValueHash, BytesHashMatchesThePythonModel) {
    // An empty input leaves the starting value unchanged, and the null pointer is not read.
    EXPECT_EQ(hash_bytes(nullptr, 0), 0x43551CF3u);
    const uint8_t one = 1;
    EXPECT_EQ(hash_bytes(&one, 1), 5u * 0x43551CF3u + 1u);
    EXPECT_EQ(val_hash_bytes(&one, 1), hash_bytes(&one, 1));
    // 0x50A990BF is 5 * 0x43551CF3 modulo 2^32, so combining 7 and 9 equals running the hash over
    // the two words 7 and 9 from its usual start.
    EXPECT_EQ(hash_combine(7, 9), 5u * (7u + 0x50A990BFu) + 9u);
    std::mt19937 rng(78);
    // The run of five 0xff bytes makes one whole word and one leftover byte, which must count as
    // 255 and not as a sign-extended -1.
    std::vector<std::string> inputs = {"", "a", "ab", "abc", "abcd", "abcde", std::string("\xff\xff\xff\xff\xff", 5)};
    // Lengths run from 0 to 40, so tails of zero to three bytes can all occur.
    for (int i = 0; i < 60; i++) {
        std::string s(rng() % 41, '\0');
        for (char &c : s) c = char(rng());
        inputs.push_back(s);
    }
    // Hex keeps each input on one line even when its random bytes include a newline or a zero.
    std::vector<std::string> lines;
    for (const std::string &s : inputs) lines.push_back(hex(s));
    // The model takes whole little-endian words first, then each leftover byte as its own step:
    // "abcde" adds 0x64636261, then 0x65.
    const std::vector<std::string> out = python_oracle(
        "import sys\n"
        "def h(b):\n"
        "    x = 0x43551CF3\n"
        "    for i in range(0, len(b) // 4 * 4, 4): x = (5 * x + int.from_bytes(b[i:i + 4], 'little')) % 2**32\n"
        "    for c in b[len(b) // 4 * 4:]: x = (5 * x + c) % 2**32\n"
        "    return x\n"
        "with open(sys.argv[2], 'w') as o:\n"
        "    for line in open(sys.argv[1]): o.write('%d\\n' % h(bytes.fromhex(line.strip())))\n",
        lines);
    ASSERT_EQ(out.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++)
        EXPECT_EQ(hash_bytes(reinterpret_cast<const uint8_t *>(inputs[i].data()), inputs[i].size()),
                  uint32_t(strtoul(out[i].c_str(), nullptr, 10)))
            << lines[i];
}

// The 7-byte buffer splits longer inputs, so a blank run can straddle two reads. A short read
// means the end; a result of exactly 7 bytes takes one more read that returns 0.
std::string read_all(UTIStream *in) {
    std::string r;
    char buf[7];
    for (;;) {
        const unsigned n = in->Read(buf, sizeof buf);
        r.append(buf, n);
        if (n < sizeof buf) break;
    }
    return r;
}

// A blank run can be dropped only once the end is reached: in "ab  c  " the inner blanks must
// still come out when 'c' arrives. The 600-blank case asks the same of a run much longer than one
// read.
TEST(ValueHash, RTrimStreamDropsOnlyTheLastBlankRun) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ab  c  ", "ab  c"}, {"   ", ""}, {"a", "a"}, {"", ""}, {" a", " a"}, {"a b ", "a b"},
        {std::string(600, ' ') + "x" + std::string(300, ' '), std::string(600, ' ') + "x"},
    };
    for (const Case &c : cases) {
        UTBufIStream src(c.in.data(), unsigned(c.in.size()));
        RTrimIStream trim(&src);
        EXPECT_EQ(read_all(&trim), c.out) << "'" << c.in.substr(0, 20) << "'";
    }
}

// Owns one collation built inside its storage from a tailoring string. The result stays -1 until
// coll_construct returns, and the sort key test requires it to be at least 0.
struct Icu {
    CollationStorage storage;
    int result = -1;
    explicit Icu(const char *tailoring) {
        CollationTailoring t;
        EXPECT_EQ(t.ResetAndParse(tailoring), 1) << tailoring;
        result = coll_construct(&storage, false, &cs_context(), coll_find("UCA"),
                                cs_find_charset("UTF-8", kSchemeAny), nullptr, &t);
    }
    // The collation lives inside storage and is not deleted, so it is closed first and then
    // destroyed by an explicit call.
    ~Icu() {
        storage.get()->Close();
        storage.get()->~UTCollationImplementationBase();
    }
    // The cast is unchecked and relies on coll_construct having built an ICU collation.
    ICUCollation *get() { return static_cast<ICUCollation *>(storage.get()); }
};

TEST(ValueHash, StreamCompareIgnoresTrailingBlanksUnderTheContext) {
    ASSERT_TRUE(cs_context().IcuAvailable());
    Icu icu("");
    const a_compare_context ignore{CMP_IGNORE_TRAILING_BLANKS}, exact{0};
    // The expected codes are 1 for greater, 2 for equal and 4 for less. "abc" against "abc   " is
    // equal when blanks are ignored and less otherwise; the blank in "ab c" is not trailing, so it
    // counts in both modes.
    struct Case {
        const char *a, *b;
        int ignoring, exactly;
    } cases[] = {{"abc", "abc   ", 2, 4}, {"abc", "abc", 2, 2}, {"abd", "abc   ", 1, 1}, {"ab c", "ab", 1, 1}};
    for (const Case &c : cases) {
        for (const bool ign : {true, false}) {
            // Comparing consumes the streams, so each mode starts with new ones.
            UTBufIStream a(c.a, unsigned(strlen(c.a))), b(c.b, unsigned(strlen(c.b)));
            EXPECT_EQ(string_stream_compare(icu.get(), ign ? &ignore : &exact, &a, &b), ign ? c.ignoring : c.exactly)
                << c.a << " / " << c.b << (ign ? " ignoring" : " exactly");
        }
    }
}

TEST(ValueHash, SortKeysAreIcusOwn) {
    ASSERT_TRUE(cs_context().IcuAvailable());
    const a_compare_context ignore{CMP_IGNORE_TRAILING_BLANKS};
    for (const char *tailoring : {"", "CaseSensitivity=Ignore", "Locale=de"}) {
        Icu icu(tailoring);
        ASSERT_GE(icu.result, 0) << tailoring;
        UCollator *coll = reinterpret_cast<UCollator *>(icu.get()->collator());
        // The literal is split before "e" because a hex escape takes every hex digit that follows,
        // and \x9fe would be a different escape.
        for (const char *text : {"", "a", "Abc", "\xc3\xa4pfel", "Stra\xc3\x9f" "e", "zebra  ", "x1 y2", "\xe6\x97\xa5"}) {
            a_value v;
            val_init(v);
            ASSERT_TRUE(val_set_string_bytes(v, nullptr, reinterpret_cast<const uint8_t *>(text), strlen(text), 15));
            uint8_t ours[256];
            const uint16_t n = string_sort_key(icu.get(), &ignore, ours, sizeof ours, v);
            // ICU's key of the text without its trailing blanks, its closing
            // zero included.
            std::string trimmed(text);
            while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
            UChar u[64];
            int32_t ulen = 0;
            UErrorCode st = U_ZERO_ERROR;
            u_strFromUTF8(u, 64, &ulen, trimmed.data(), int32_t(trimmed.size()), &st);
            ASSERT_TRUE(U_SUCCESS(st));
            uint8_t theirs[256];
            // The returned length counts the closing zero, and 0 would signal an error.
            int32_t m = ucol_getSortKey(coll, u, ulen, theirs, sizeof theirs);
            ASSERT_GT(m, 0);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(ours), n), std::string(reinterpret_cast<char *>(theirs), m))
                << tailoring << " '" << text << "'";
            // The string hash is the byte hash of the key's first 32 bytes.
            EXPECT_EQ(string_hash(icu.get(), &ignore, v), hash_bytes(ours, n < 32 ? n : 32)) << text;
            // Hashing the raw text must agree with hashing the value, so "zebra  " has the same
            // hash by both routes.
            EXPECT_EQ(bytes_hash(icu.get(), 1, reinterpret_cast<const uint8_t *>(text), strlen(text)),
                      string_hash(icu.get(), &ignore, v))
                << text;
            val_release(v);
        }
    }
}

TEST(DoubleRound, AgreesWithPythonDecimalHalfUp) {
    // Ties go away from zero, negative digits round left of the point, and false truncates: 2.99
    // to one digit gives 2.9, where rounding would give 3.0.
    EXPECT_EQ(double_round_digits(2.5, 0, true), 3.0);
    EXPECT_EQ(double_round_digits(-2.5, 0, true), -3.0);
    EXPECT_EQ(double_round_digits(1234.0, -2, true), 1200.0);
    EXPECT_EQ(double_round_digits(2.99, 1, false), 2.9);
    std::mt19937 rng(1978);
    struct Case {
        double x;
        int d;
        bool round;
    };
    std::vector<Case> cases;
    std::vector<std::string> lines;
    // Rejected draws are not counted, so the loop runs until 400 cases are accepted.
    while (cases.size() < 400) {
        const double x = (double(rng()) / 4294967296.0 - 0.5) * pow(10.0, double(rng() % 11) - 4);
        const int d = int(rng() % 7) - 3;
        const bool round = rng() % 2 == 0;
        // Away from the ties and whole numbers that one rounding of x * 10^d
        // could move across.
        const double y = fabs(d >= 0 ? x * pow(10.0, d) : x / pow(10.0, -d));
        const double frac = y - floor(y);
        // For example, x = 0.125 with d = 2 scales to 12.5, a tie, and is drawn again.
        if (y > 1e8 || fabs(frac - 0.5) < 1e-6 || frac < 1e-6 || frac > 1 - 1e-6) continue;
        cases.push_back({x, d, round});
        char line[80];
        // Seventeen significant digits let Python read back exactly the same double.
        snprintf(line, sizeof line, "%.17g %d %d", x, d, round ? 1 : 0);
        lines.push_back(line);
    }
    // Decimal(float(x)) holds the double's exact binary value, and d = -2 gives a quantum of 100.
    // The repr output reads back through strtod to the same double, so the comparison below can be
    // exact.
    const std::vector<std::string> out = python_oracle(
        "import sys\n"
        "from decimal import Decimal, ROUND_HALF_UP, ROUND_DOWN\n"
        "with open(sys.argv[2], 'w') as o:\n"
        "    for line in open(sys.argv[1]):\n"
        "        x, d, r = line.split()\n"
        "        q = Decimal(1).scaleb(-int(d))\n"
        "        v = Decimal(float(x)).quantize(q, rounding=ROUND_HALF_UP if r == '1' else ROUND_DOWN)\n"
        "        o.write(repr(float(v)) + '\\n')\n",
        lines);
    ASSERT_EQ(out.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(double_round_digits(cases[i].x, cases[i].d, cases[i].round), strtod(out[i].c_str(), nullptr))
            << lines[i];
}

}  // namespace
