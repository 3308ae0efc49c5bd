// Sound-alike codes against an independent implementation of the classic
// rules written here (the two differ only where h or w stands between two
// letters of one digit: listed below), differences of codes, and the
// similarity percentage on the documented cases, under caseless single-byte
// and UTF-8 collations.
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <set>
#include <string>

#include "engine/values/soundex.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

using value_test::Coll;

// The classic rules: keep the first letter; code the rest; h and w are
// skipped without separating; vowels and y separate; a digit equal to the
// one before it (the first letter's included) is dropped; pad with zeros.
std::string classic_soundex(const std::string &s) {
    static const char *groups[] = {"aeiouy", "bfpv", "cgjkqsxz", "dt", "l", "mn", "r"};
    auto digit = [&](char ch) -> int {
        for (int g = 0; g < 7; ++g)
            if (strchr(groups[g], ch)) return g;
        return -1;  // h, w
    };
    std::string letters;
    for (char ch : s)
        if (isalpha(static_cast<unsigned char>(ch))) letters += char(tolower(static_cast<unsigned char>(ch)));
    if (letters.empty()) return "";
    std::string out(1, char(toupper(letters[0])));
    int last = digit(letters[0]);
    for (size_t i = 1; i < letters.size() && out.size() < 4; ++i) {
        int d = digit(letters[i]);
        if (d < 0) continue;
        if (d != 0 && d != last) out += char('0' + d);
        last = d;
    }
    while (out.size() < 4) out += '0';
    return out;
}

std::string text_of(uint16_t code) {
    std::string out(1, char(toupper(code & 0x7F)));
    for (int shift = 7; shift <= 13; shift += 3) out += char('0' + ((code >> shift) & 7));
    return out;
}

const uint8_t *b(const char *s) { return reinterpret_cast<const uint8_t *>(s); }
uint32_t len(const char *s) { return uint32_t(strlen(s)); }

struct Soundex : ::testing::Test {
    Coll latin{"1252LATIN1", 'n'};
    Coll utf8{"UTF8", 'n'};
    void SetUp() override {
        ASSERT_TRUE(latin.ok);
        ASSERT_TRUE(utf8.ok);
    }
};

TEST_F(Soundex, CodesAgreeWithTheClassicRulesExceptWhereHOrWSeparates) {
    const char *names[] = {"Robert",    "Rupert",      "Rubin",    "Ashcraft",    "Ashcroft",  "Tymczak",    "Pfister",
                           "Honeyman",  "Lee",         "Lloyd",    "Jackson",     "Gutierrez", "Burroughs",  "Schmidt",
                           "Smith",     "Smyth",       "Euler",    "Ellery",      "Gauss",     "Ghosh",      "Hilbert",
                           "Heilbronn", "Knuth",       "Kant",     "Lukasiewicz", "Lissajous", "Washington", "O'Hara",
                           "McDonald",  "Van Dyke",    "Bookworm", "Dogwhistle",  "Matthews",  "A",          "Soundex",
                           "Tschkw",    "Shakespeare", "Thatcher", "Uchs"};
    // Ours codes both letters of one digit around an h or a w.
    const std::set<std::string> differ = {"Ashcraft", "Ashcroft", "Tschkw", "Burroughs", "Uchs"};
    for (const char *name : names) {
        std::string ours = text_of(sx_code(b(name), len(name), latin.get()));
        std::string classic = classic_soundex(name);
        if (differ.count(name))
            EXPECT_NE(ours, classic) << name;
        else
            EXPECT_EQ(ours, classic) << name;
    }
    EXPECT_EQ(text_of(sx_code(b("Ashcraft"), 8, latin.get())), "A226");
    EXPECT_EQ(classic_soundex("Ashcraft"), "A261");
}

TEST_F(Soundex, CodeEdges) {
    EXPECT_EQ(sx_code(b("Robert"), 6, latin.get()), sx_code(b("rUPERT"), 6, latin.get()));
    EXPECT_EQ(sx_code(b("Robert"), 6, latin.get()), uint16_t('r' | 1 << 7 | 6 << 10 | 3 << 13));
    EXPECT_EQ(sx_code(b("12-3"), 4, latin.get()), uint16_t('3')) << "no letter: the last byte, no digits";
    EXPECT_EQ(sx_code(b(""), 0, latin.get()), 0);
    EXPECT_EQ(sx_code(b("  lee"), 5, latin.get()), uint16_t('l')) << "leading blanks are skipped";
    // A two-byte UTF-8 letter is not a letter for the code: skipped without separating.
    EXPECT_EQ(text_of(sx_code(b("\xc3\xa9"
                                "bb\xc3\xa9"
                                "b"),
                              7, utf8.get())),
              "B000");
    EXPECT_EQ(text_of(sx_code(b("Tymczak"), 7, utf8.get())), "T522");
}

TEST_F(Soundex, Differences) {
    struct {
        const char *a, *b;
        int want;
    } cases[] = {{"Robert", "Rupert", 4}, {"Robert", "Rubin", 2}, {"Smith", "Smyth", 4},
                 {"Smith", "Jones", 2},   {"Lee", "Lloyd", 3},    {"", "", 4}};
    for (auto &c : cases)
        EXPECT_EQ(sx_difference(b(c.a), len(c.a), b(c.b), len(c.b), latin.get()), c.want) << c.a << " " << c.b;
}

TEST_F(Soundex, Similarity) {
    struct {
        const char *a, *b;
        int want;
    } cases[] = {
        {"abc", "abd", 66}, {"ab", "ba", 37}, {"hello", "helo", 88}, {"hello", "HeLLo", 100},        {"", "", 100},
        {"", "x", 0},       {"x", "", 0},     {"abc", "xyz", 0},     {"same text", "same text", 100}};
    for (auto &c : cases)
        EXPECT_EQ(text_similarity(b(c.a), len(c.a), b(c.b), len(c.b), latin.get()), c.want) << c.a << "|" << c.b;
    const char *e1 = "r\xc3\xa9sum\xc3\xa9", *e2 = "R\xc3\xa9SUM\xc3\xa9";
    EXPECT_EQ(text_similarity(b(e1), len(e1), b(e2), len(e2), utf8.get()), 100);
    a_text_char_index index;
    text_char_index_init(&index, utf8.get(), b(e1), len(e1));
    EXPECT_EQ(index.count, 6u);
}

TEST_F(Soundex, OnlyTheFirst255BytesCount) {
    std::string a(255, 'q'), c = a;
    a += std::string(300, 'x');
    c += std::string(10, 'y');
    EXPECT_EQ(text_similarity(b(a.c_str()), uint32_t(a.size()), b(c.c_str()), uint32_t(c.size()), latin.get()), 100);
    std::string d(254, 'q');
    d += 'z';
    EXPECT_LT(text_similarity(b(a.c_str()), uint32_t(a.size()), b(d.c_str()), uint32_t(d.size()), latin.get()), 100);
}

}  // namespace
