// Table collations: the built-in block by name, Compare against memcmp of
// sort keys and against the stream comparison on random text for several
// tables (single-byte, case-ignoring, multibyte), the fixed examples of the
// tables, the key encoding of the two highest weights, key bounds, prefix
// matching, case mapping and construction rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "utils/etc/collation.h"
#include "utils/locale/charset_tables.h"
#include "utils/streams/ut_stream.h"

namespace {

// Builds table-driven collations in place inside raw storage and checks that independent routes to
// one answer agree. The Built helper finds a definition by name, fetches its 1280-byte table,
// constructs the collation and later closes and destroys it. Random texts from a small alphabet
// then go through sized, zero-terminated and stream comparison, while key_of turns them into bytes
// whose order must match. Other tests patch single weights or pin exact bytes, lengths and stop
// positions. The last test covers which arguments construction accepts and how a reset replaces a
// live collation, which has to be closed once afterwards.
const CharsetDef *cs(const char *n) { return cs_find_charset(n, kSchemeAny); }

// Holds one collation for the life of a test object. The collation sits inside the storage member,
// so pointers from get() are good only as long as the Built itself.
struct Built {
    CollationStorage storage;
    bool ok = false;
    Built(const char *name, int case_code) {
        const CollationDef *def = coll_find(name);
        EXPECT_NE(def, nullptr) << name;
        // Without a definition ok stays false and nothing is built in storage; the destructor
        // relies on that flag.
        if (!def) return;
        uint8_t table[1280];
        const uint8_t *t = nullptr;
        // "C" has no entry in the table block, so it is constructed with a null table. For the
        // other names a failed lookup is reported here, before construction can hide the cause.
        if (strcmp(name, "C") != 0) {
            EXPECT_EQ(coll_get_table(def, table), 1) << name;
            t = table;
        }
        CollationTailoring tail;
        tail.InitCase(case_code);
        ok = coll_construct(&storage, false, nullptr, def, def->charset, t, &tail) == 1;
        EXPECT_TRUE(ok) << name;
    }
    ~Built() {
        // Only a construction that returned 1 is undone. The object was built in place, so its
        // destructor has to be called by hand, and Close comes first.
        if (ok) {
            storage.get()->Close();
            storage.get()->~UTCollationImplementationBase();
        }
    }
    UTCollationImplementationBase *operator->() { return storage.get(); }
    UTCollationImplementationBase *get() { return storage.get(); }
};

// Only the direction of a comparison matters here. Two routes may return differences of another
// size for the same pair, so both are cut to -1, 0 or 1 before they are compared.
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Returns exactly the n bytes that SortKey reports, zero bytes included, so the length must travel
// with the data. The extra eight bytes of buffer leave room for the key of an empty text, which
// still needs a terminator.
std::string key_of(UTCollationImplementationBase *c, const std::string &s) {
    std::vector<uint8_t> buf(4 * s.size() + 8);
    size_t n = c->SortKey(buf.data(), buf.size(), reinterpret_cast<const uint8_t *>(s.data()), s.size());
    return std::string(reinterpret_cast<char *>(buf.data()), n);
}

// Random texts of the set: single bytes from `alphabet`, or whole
// characters from `chars` for multibyte sets.
std::vector<std::string> random_texts(std::mt19937 &rng, const std::vector<std::string> &chars, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string s;
        // Lengths run from 0 to 6 characters, so empty texts can occur and short ones can repeat,
        // which gives the equality checks something to work on.
        int len = int(rng() % 7);
        for (int k = 0; k < len; ++k) s += chars[rng() % chars.size()];
        out.push_back(s);
    }
    return out;
}

// Both loops stop at a zero byte, so no text made from this alphabet contains one. The
// zero-terminated Compare calls depend on that, since they would otherwise see a shorter text than
// CompareSized.
std::vector<std::string> single_bytes(const char *extra) {
    std::vector<std::string> c;
    for (const char *p = "aAbBcCzZ09 _-.,"; *p; ++p) c.push_back(std::string(1, *p));
    for (const char *p = extra; *p; ++p) c.push_back(std::string(1, *p));
    return c;
}

TEST(TableCollation, CompareAgreesWithSortKeysAndStreams) {
    struct Case {
        const char *name;
        int case_code;
        std::vector<std::string> chars;
    };
    const std::string nbsp = "\xA0";
    const Case cases[] = {
        {"1252LATIN1", 'A', single_bytes("\xE9\xC9\xE8\xFC\xDC\xDF\xF1\xD1\xFF\x9F\x80\xA0")},
        {"1252LATIN1", 'n', single_bytes("\xE9\xC9\xE8\xFC\xDC\xDF\xF1\xD1\xFF\x9F\x80\xA0")},
        {"1252SPA", 'A', single_bytes("\xF1\xD1no")},
        {"1252SWEFIN", 'n', single_bytes("\xE5\xE4\xF6\xC5\xC4\xD6")},
        {"1251CYR", 'A', single_bytes("\xC0\xE0\xC1\xE1\xFF\xDF")},
        {"437EBCDIC", 'A', single_bytes("\x81\x82")},
        {"internal", 'n', single_bytes("\xFE\xFF\x80")},
        {"C", 'A', single_bytes("")},
        {"UTF8", 'A', {"a", "B", "z", "\xC3\xA9", "\xC3\x89", "\xE2\x82\xAC", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", " "}},
        {"UTF8BIN", 'n', {"a", "B", "\xC3\xA9", "\xE6\x97\xA5", "\xE6\x9C\xAC", "\xF0\x9F\x98\x80"}},
        {"932JPN", 'A', {"a", "Z", "1", "\x88\xA0", "\x93\xFA", "\x96\x7B", "\x82\xA0", "\xB1"}},
        {"EUC_JAPAN", 'A', {"a", "Q", "\xC6\xFC", "\xCB\xDC", "\x8E\xB1", "\x8F\xB0\xA1"}},
    };
    // The seed is fixed so that a failing pair comes back on the next run. One generator serves
    // all rows, so adding or moving a row changes the texts of the rows after it.
    std::mt19937 rng(20261215);
    for (const Case &c : cases) {
        Built coll(c.name, c.case_code);
        ASSERT_TRUE(coll.ok);
        std::vector<std::string> texts = random_texts(rng, c.chars, 70);
        for (const std::string &a : texts) {
            std::string ka = key_of(coll.get(), a);
            // Every ordered pair is tried, a text against itself included: 70 texts give 4900
            // pairs per row.
            for (const std::string &b : texts) {
                const auto *pa = reinterpret_cast<const uint8_t *>(a.data());
                const auto *pb = reinterpret_cast<const uint8_t *>(b.data());
                int cmp = sign(coll->CompareSized(pa, a.size(), pb, b.size()));
                std::string kb = key_of(coll.get(), b);
                // memcmp covers only the length both keys share; if that part is equal, the
                // shorter key sorts first.
                int kcmp = sign(memcmp(ka.data(), kb.data(), std::min(ka.size(), kb.size())));
                if (kcmp == 0) kcmp = sign(int(ka.size()) - int(kb.size()));
                ASSERT_EQ(cmp, kcmp) << c.name << " '" << a << "' '" << b << "'";
                // Swapping the two texts must flip the sign, and equal must stay equal. Sorting
                // needs this, because a one-sided result would make the order depend on the
                // argument positions.
                ASSERT_EQ(cmp, -sign(coll->CompareSized(pb, b.size(), pa, a.size()))) << c.name;
                EXPECT_EQ(cmp, sign(coll->Compare(a.c_str(), b.c_str()))) << c.name;
                // Comparing reads the streams forward, so each pair gets two fresh ones.
                UTBufIStream sa(a.data(), unsigned(a.size())), sb(b.data(), unsigned(b.size()));
                EXPECT_EQ(cmp, sign(coll->CompareStreams(&sa, &sb))) << c.name << " '" << a << "' '" << b << "'";
                // Texts that compare equal must hash alike, even when their bytes differ, as with
                // "a" and "A" when case is ignored. The reverse is not asked, since different
                // texts may share a hash.
                if (cmp == 0) {
                    EXPECT_EQ(coll->Hash(pa, a.size()), coll->Hash(pb, b.size())) << c.name;
                }
            }
            // The stream key equals the buffer key.
            std::string big;
            // A text of five single bytes grows to 300 bytes and crosses a piece border, while
            // four give only 240. An empty text stays empty and its two keys must still match.
            for (int i = 0; i < 60; ++i) big += a;  // crosses the 256-byte pieces
            UTBufIStream in(big.data(), unsigned(big.size()));
            std::vector<uint8_t> buf(4 * big.size() + 8);
            size_t n = coll->SortKeyStream(buf.data(), buf.size(), &in);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), n), key_of(coll.get(), big)) << c.name;
        }
        // Sorting with Compare and with keys gives the same order.
        std::vector<std::string> by_cmp = texts, by_key = texts;
        // The sort has to be stable: texts that differ in bytes but compare equal then keep their
        // input order in both lists, and the lists can be compared element by element.
        std::stable_sort(by_cmp.begin(), by_cmp.end(), [&](const std::string &x, const std::string &y) {
            return coll->CompareSized(reinterpret_cast<const uint8_t *>(x.data()), x.size(),
                                      reinterpret_cast<const uint8_t *>(y.data()), y.size()) < 0;
        });
        std::stable_sort(by_key.begin(), by_key.end(), [&](const std::string &x, const std::string &y) {
            // std::string orders char values as unsigned bytes and puts a prefix first, so this is
            // the same order as memcmp with the length as tie-break.
            return key_of(coll.get(), x) < key_of(coll.get(), y);
        });
        EXPECT_EQ(by_cmp, by_key) << c.name;
    }
}

TEST(TableCollation, FixedExamples) {
    Built latin("1252LATIN1", 'A'), latin_ci("1252LATIN1", 'n'), internal("internal", 'n');
    EXPECT_LT(latin->Compare("abc", "abcd"), 0);
    EXPECT_GT(latin->Compare("abcd", "abc"), 0);
    EXPECT_EQ(latin->Compare("", ""), 0);
    EXPECT_LT(latin->Compare("a", "A"), 0);  // lower case first
    EXPECT_LT(latin->Compare("A", "b"), 0);
    EXPECT_EQ(latin_ci->Compare("ABC", "abc"), 0);
    EXPECT_EQ(key_of(latin_ci.get(), "Abc"), key_of(latin_ci.get(), "aBC"));
    EXPECT_EQ(latin_ci->Hash(reinterpret_cast<const uint8_t *>("Abc"), 3),
              latin_ci->Hash(reinterpret_cast<const uint8_t *>("abC"), 3));
    EXPECT_TRUE(latin_ci->IsTableCaseless());
    EXPECT_FALSE(latin->IsTableCaseless());
    // Each weight is stored plus one, which keeps 0x00 free as the terminator: 'a' with weight
    // 0x61 becomes 0x62. The length 4 is given because the expected string itself ends in a zero
    // byte.
    EXPECT_EQ(key_of(internal.get(), "abc"), std::string("\x62\x63\x64\x00", 4));
    // The literal is split because 'a' is a hex digit and would otherwise be read as part of the
    // \xF1 escape.
    EXPECT_LT(Built("1252SPA", 'A')
                  ->Compare("nz",
                            "\xF1"
                            "a"),
              0);                                                  // n-tilde after n
    EXPECT_GT(Built("1252SWEFIN", 'A')->Compare("\xE5", "z"), 0);  // a-ring after z

    uint8_t t[1280];
    // The name is given in lower case here and as the definitions spell it further down; the
    // lookup must accept both.
    ASSERT_EQ(coll_table_by_name("1252latin1", t), 1);
    // The first 256 bytes hold the weights with case kept, where 'a' (0x82) comes just before 'A'
    // (0x83). The next 256 hold the folded weights, where both letters share 0x82.
    const uint8_t upper_ae[] = {0x83, 0x85, 0x87, 0x89, 0x8B}, lower_ae[] = {0x82, 0x84, 0x86, 0x88, 0x8A};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(t['A' + i], upper_ae[i]);
        EXPECT_EQ(t['a' + i], lower_ae[i]);
        EXPECT_EQ(t[256 + 'A' + i], lower_ae[i]);
        EXPECT_EQ(t[256 + 'a' + i], lower_ae[i]);
    }
    // The character classes start at offset 1024: 0x80 marks white space, 0x40 a digit and 0x20
    // the letter tested below.
    for (int b : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20}) EXPECT_EQ(t[1024 + b], 0x80) << b;
    for (int b = '0'; b <= '9'; ++b) EXPECT_EQ(t[1024 + b], 0x40);
    EXPECT_EQ(t[1024 + 'q'], 0x20);
    ASSERT_EQ(coll_table_by_name("utf8bin", t), 1);
    // The low two bits of a class entry count the bytes that follow a lead byte: 1 for 0xC0 to
    // 0xDF, 2 for 0xE0 to 0xEF and 3 for 0xF0 to 0xF7.
    for (int b = 0xC0; b <= 0xF7; ++b) EXPECT_EQ(t[1024 + b] & 3, b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3) << b;
    ASSERT_EQ(coll_nchar_table(t), 1);
    // The low two bits follow the same rule in this table, for example 0x1E & 3 is 2 for the lead
    // byte 0xE1; the higher bits differ from entry to entry.
    const int lead[][2] = {{0xC2, 0x15}, {0xD9, 0x0D}, {0xE1, 0x1E}, {0xE2, 0x16}, {0xEE, 0x02}, {0xF0, 0x0F}};
    for (const auto &l : lead) EXPECT_EQ(t[1024 + l[0]], l[1]) << l[0];
    EXPECT_EQ(coll_table_by_name("C", t), 0);
    EXPECT_EQ(coll_table_by_name("no such", t), 0);
    // Every built-in table collation has its table in the block.
    int found = 0;
    for (int i = 0; i < coll_count(); ++i) {
        const CollationDef *d = coll_row(i);
        if (d->kind != 'L' || strcmp(d->name, "C") == 0) continue;
        EXPECT_EQ(coll_table_by_name(d->name, t), 1) << d->name;
        ++found;
    }
    // The exact count catches a row that drops out of the list unnoticed, so it has to change
    // whenever a table collation is added or removed.
    EXPECT_EQ(found, 65);
}

TEST(TableCollation, HighWeightsKeyBoundsAndSortValues) {
    uint8_t table[1280];
    ASSERT_EQ(coll_table_by_name("internal", table), 1);
    // These patches give 'w', 'x' and 'y' the weights around the point where weight plus one no
    // longer fits a single key byte.
    table['x'] = 254;
    table['y'] = 255;
    table['w'] = 253;
    LegacyCollation c(nullptr, coll_find("internal"), cs("IBM850"), table, nullptr);
    CollationTailoring respect;
    respect.InitCase('A');
    LegacyCollation cr(nullptr, coll_find("internal"), cs("IBM850"), table, &respect);
    uint8_t key[16];
    // Weight 253 still fits as 0xFE. Weights 254 and 255 become the pairs FF 00 and FF 01, which
    // keep their order and sort above any one-byte weight; the final 00 ends the key, six bytes in
    // all.
    EXPECT_EQ(cr.SortKey(key, sizeof key, reinterpret_cast<const uint8_t *>("wxy"), 3), 6u);
    EXPECT_EQ(memcmp(key, "\xFE\xFF\x00\xFF\x01\x00", 6), 0);
    EXPECT_LT(cr.Compare("w", "x"), 0);
    EXPECT_LT(cr.Compare("x", "y"), 0);
    // Key bounds.
    uint8_t dst[8];
    EXPECT_EQ(c.KeyBound(1, dst, 1, key, 6), 1u);
    EXPECT_EQ(dst[0], 0xFF);
    EXPECT_EQ(c.KeyBound(1, dst, 0, key, 6), 0u);
    // The three bytes given are kept and two FF bytes follow, five in all although eight would
    // fit. Two are needed because the highest weight is coded FF 01: a single FF would sort below
    // it.
    EXPECT_EQ(c.KeyBound(1, dst, 8, key, 3), 5u);
    EXPECT_EQ(memcmp(dst, "\xFE\xFF\x00\xFF\xFF", 5), 0);
    // With room for only four bytes the key is cut to two, so that the closing FF FF still fits.
    EXPECT_EQ(c.KeyBound(1, dst, 4, key, 6), 4u);
    EXPECT_EQ(memcmp(dst, "\xFE\xFF\xFF\xFF", 4), 0);
    EXPECT_EQ(c.KeyBound(0, dst, 4, key, 6), 4u);
    // Sort values and their text.
    double v = cr.SortValue(reinterpret_cast<const uint8_t *>("ab"), 2, 0, 3);
    EXPECT_EQ(v, (double(0x61) * 256 + 0x62) * 256);
    char text[8];
    cr.SortValueText(v, 0, text, 3);
    EXPECT_EQ(std::string(text, 2), "ab");
    EXPECT_EQ(text[2], 0);
    // The way back goes through the patched table, so the digit 254 yields 'x'.
    cr.SortValueText(double(0x61) * 256 + 254, 0, text, 2);
    EXPECT_EQ(std::string(text), "ax");
    table['z'] = 0x7A;
    uint8_t lonely[1280];
    memcpy(lonely, table, 1280);
    // Moving every weight 0x30 to 0x31 leaves 0x30 without a character, and such a weight must
    // come back as '?'.
    for (int b = 0; b < 256; ++b)
        if (lonely[b] == 0x30) lonely[b] = 0x31;
    LegacyCollation gap(nullptr, coll_find("internal"), cs("IBM850"), lonely, &respect);
    gap.SortValueText(0x30, 0, text, 1);
    EXPECT_STREQ(text, "?");
}

TEST(TableCollation, PrefixCaseAndCharacters) {
    Built latin("1252LATIN1", 'n'), utf8("UTF8", 'A');
    const auto *abcd = reinterpret_cast<const uint8_t *>("abcd");
    const auto *ab = reinterpret_cast<const uint8_t *>("AB");
    const uint8_t *stop = nullptr;
    // The collations differ when the first text is the longer one: "abcd" matches "AB" in
    // 1252LATIN1, with stop at the end of the second text, but fails against "ab" in UTF8. Callers
    // cannot assume one outcome for both.
    EXPECT_TRUE(latin->MatchPrefix(abcd, abcd + 4, ab, ab + 2, &stop));
    EXPECT_EQ(stop, ab + 2);
    const auto *ab8 = reinterpret_cast<const uint8_t *>("ab");
    EXPECT_FALSE(utf8->MatchPrefix(abcd, abcd + 4, ab8, ab8 + 2, &stop));
    EXPECT_TRUE(utf8->MatchPrefix(ab8, ab8 + 2, abcd, abcd + 4, &stop));
    EXPECT_EQ(stop, abcd + 2);
    // Case mapping leaves multibyte characters alone.
    const std::string mixed =
        "Gr\xC3\x9C\xC3\x9F"
        "e \xE6\x97\xA5x";
    uint8_t out[64];
    size_t n = utf8->UpperText(out, sizeof out, reinterpret_cast<const uint8_t *>(mixed.data()), mixed.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n),
              "GR\xC3\x9C\xC3\x9F"
              "E \xE6\x97\xA5X");
    EXPECT_EQ(out[n], 0);
    // The output size limits the result: five input bytes, room for three, three written.
    n = latin->LowerText(out, 3, reinterpret_cast<const uint8_t *>("ABCD\xC9"), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), "abc");
    // In a single-byte set the accented letter is one table entry and does change case, from 0xE9
    // to 0xC9.
    n = latin->UpperText(out, sizeof out, reinterpret_cast<const uint8_t *>("caf\xE9"), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), "CAF\xC9");
    EXPECT_EQ(utf8->UpperChar(out, 8, reinterpret_cast<const uint8_t *>("\xC3\xA9"), 2), 2u);
    EXPECT_EQ(utf8->UpperChar(out, 8, reinterpret_cast<const uint8_t *>("q"), 1), 1u);
    EXPECT_EQ(out[0], 'Q');
    // Characters by the class table.
    const auto *m = reinterpret_cast<const uint8_t *>(mixed.data());
    EXPECT_EQ(coll_char_count(utf8.get(), m, mixed.size()), 8u);
    EXPECT_EQ(utf8->LastCharStart(m, m + mixed.size()), m + mixed.size() - 1);
    // Without the final 'x' the text ends in the three-byte character, so the answer is its lead
    // byte at offset 8, not the byte before the end.
    EXPECT_EQ(utf8->LastCharStart(m, m + mixed.size() - 1), m + mixed.size() - 4);
    EXPECT_EQ(utf8->LastCharStart(m, m), m);
    EXPECT_EQ(coll_copy_char(utf8.get(), out, 8, m + 8, m + mixed.size()), 3u);
    // Only one byte of the character lies before the end, so only that byte is copied; the length
    // from the class table must not carry the read past the end.
    EXPECT_EQ(coll_copy_char(utf8.get(), out, 8, m + 8, m + 9), 1u);
    // Character records read from a stream change case in place.
    UTBufIStream rs("q\xC3\xA9", 3);
    UTBufferedIStream::CharRecord rec;
    // The class table must be set before the first ReadChar, which needs it to see that 0xC3
    // starts a two-byte character.
    rec.class_table = utf8->classes;
    rs.ReadChar(&rec);
    coll_char_upper(utf8.get(), &rec);
    EXPECT_EQ(rec.count, 1);
    EXPECT_EQ(rec.bytes[0], 'Q');
    rs.ReadChar(&rec);
    EXPECT_EQ(rec.count, 2);
    coll_char_upper(utf8.get(), &rec);
    EXPECT_EQ(rec.count, 2);  // multibyte: unchanged by a table collation
    EXPECT_EQ(rec.bytes[1], 0xA9);
    EXPECT_TRUE(utf8->IsAlpha(m, 1));
    EXPECT_FALSE(utf8->IsAlpha(m, 0));
    EXPECT_TRUE(latin->IsSpace(reinterpret_cast<const uint8_t *>(" "), 1));
    EXPECT_TRUE(latin->IsAlnum(reinterpret_cast<const uint8_t *>("7"), 1));
    const uint8_t *pn;
    const uint8_t *qn;
    const auto *e1 = reinterpret_cast<const uint8_t *>("\xE6\x97\xA5");
    const auto *e2 = reinterpret_cast<const uint8_t *>("\xE6\x97\xA6");
    EXPECT_LT(utf8->CompareChar(e1, e1 + 3, &pn, e2, e2 + 3, &qn), 0);
    EXPECT_EQ(pn, e1 + 3);
    EXPECT_GT(utf8->CompareChar(e1, e1 + 3, &pn, e1, e1 + 2, &qn), 0);  // the cut character is shorter
}

TEST(TableCollation, ConstructionRules) {
    const CollationDef *latin = coll_find("1252LATIN1");
    const CollationDef *uca = coll_find("UCA");
    ASSERT_NE(latin, nullptr);
    ASSERT_NE(uca, nullptr);
    CollationStorage storage;
    // The fill pattern shows whether a refused construction wrote to the storage.
    memset(storage.bytes, 0x5A, sizeof storage.bytes);
    EXPECT_EQ(coll_construct(&storage, false, nullptr, latin, cs("windows-1251"), nullptr, nullptr), 0);
    EXPECT_EQ(storage.bytes[0], 0x5A);  // untouched
    // With null storage nothing is built and the result only tells whether the combination is
    // accepted.
    EXPECT_EQ(coll_construct(nullptr, false, nullptr, latin, latin->charset, nullptr, nullptr), 1);
    EXPECT_EQ(coll_construct(nullptr, false, nullptr, uca, cs("UTF-8"), nullptr, nullptr), 0);
    // The default and "C" collations, rebuilt in place.
    ASSERT_EQ(coll_init_default(&storage, nullptr), 1);
    EXPECT_STREQ(storage.get()->definition->name, "C");
    EXPECT_EQ(coll_reset_c_case(&storage, 'A'), 1);
    EXPECT_EQ(storage.get()->case_option, 'A');
    EXPECT_EQ(storage.get()->accent_option, 'y');
    // "C" orders by byte value, 0x41 before 0x61, the opposite of 1252LATIN1, where lower case
    // comes first.
    EXPECT_LT(storage.get()->Compare("A", "a"), 0);
    coll_close(storage.get());
    storage.get()->~UTCollationImplementationBase();
    // The accent setting of each reset: 'n' for a case-insensitive reset,
    // 'y' for any other case, the given accent for a tailored one.
    struct Reset {
        const char *name;
        int (*reset)(CollationStorage *);
        int case_code, accent, punct;
    } resets[] = {
        {"C, case n", [](CollationStorage *st) { return coll_reset_c_case(st, 'n'); }, 'n', 'n', 'p'},
        {"C, case A", [](CollationStorage *st) { return coll_reset_c_case(st, 'A'); }, 'A', 'y', 'p'},
        {"default, case n", [](CollationStorage *st) { return coll_reset_default_case(st, 'n'); }, 'n', 'n', 'p'},
        {"default, case u", [](CollationStorage *st) { return coll_reset_default_case(st, 'u'); }, 'u', 'y', 'p'},
        {"C tailored n f", [](CollationStorage *st) { return coll_reset_c_tailored(st, 'n', 'f'); }, 'n', 'f', 'p'},
        {"default tailored A n", [](CollationStorage *st) { return coll_reset_default_tailored(st, 'A', 'n'); }, 'A',
         'n', 'p'},
    };
    for (const Reset &c : resets) {
        SCOPED_TRACE(c.name);
        CollationStorage st;
        ASSERT_EQ(coll_init_default(&st, nullptr), 1);  // a reset replaces a collation in place
        ASSERT_EQ(c.reset(&st), 1);
        EXPECT_EQ(st.get()->case_option, c.case_code);
        EXPECT_EQ(st.get()->accent_option, c.accent);
        EXPECT_EQ(st.get()->punct_option, c.punct);
        coll_close(st.get());
        st.get()->~UTCollationImplementationBase();
    }
}

}  // namespace
