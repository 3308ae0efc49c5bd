// ICU collations: random texts ordered by Compare, by memcmp of sort keys and
// by ICU's own ucol_strcoll on the UTF-16 form must agree, for the root
// collation and several locales, over UTF-8 and a single-byte set; long
// values beyond the ICU prefix; tailoring; classes; fallback locales; case
// mapping through UTF-16.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "utils/etc/icu_collation.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/locale/converters.h"
#include "utils/streams/ut_stream.h"

namespace {

// Compares ICU-backed collations with ICU itself, so that an error shared by Compare and the sort
// keys still shows. The Icu helper parses a tailoring string, constructs a UCA collation over a
// charset in its own storage and closes it at the end. Short random texts take the direct
// comparison, the key and a separate UTF-16 conversion handed to ucol_strcoll, and the three signs
// must match. Further tests cover one-byte ranks, values too long for ICU alone, option rules and
// one collator used from several threads at once.
const CharsetDef *cs(const char *n) { return cs_find_charset(n, kSchemeAny); }
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Keeps the construction result instead of demanding 1. The destructor closes without looking at
// it, so this helper is only for settings that do leave a collation in storage.
struct Icu {
    CollationStorage storage;
    int result = -1;
    Icu(const char *tailoring, const char *charset = "UTF-8") {
        CollationTailoring t;
        EXPECT_EQ(t.ResetAndParse(tailoring), 1) << tailoring;
        result = coll_construct(&storage, false, &cs_context(), coll_find("UCA"), cs(charset), nullptr, &t);
    }
    ~Icu() {
        storage.get()->Close();
        storage.get()->~UTCollationImplementationBase();
    }
    // The cast holds because the constructor always asks for the UCA definition; it gives access
    // to members such as collator() and CharRanks().
    ICUCollation *operator->() { return static_cast<ICUCollation *>(storage.get()); }
    ICUCollation *get() { return static_cast<ICUCollation *>(storage.get()); }
};

// The buffer is roomier than for table collations, since an ICU key holds several levels and a
// long value adds its own bytes behind them.
std::string key_of(UTCollationImplementationBase *c, const std::string &s) {
    std::vector<uint8_t> buf(8 * s.size() + 64);
    size_t n = c->SortKey(buf.data(), buf.size(), reinterpret_cast<const uint8_t *>(s.data()), s.size());
    return std::string(reinterpret_cast<char *>(buf.data()), n);
}

// Gives the reference comparison its input by a route that does not pass through the collation.
// The converter reports bytes, so n is halved to get UTF-16 units, and a character outside the
// basic plane counts as two.
std::u16string utf16(const std::string &s, const char *from) {
    CSConverter h;
    h.Init(&cs_context(), cs("UTF-16"), cs(from));
    std::vector<uint8_t> out(4 * s.size() + 8);
    size_t n = 0;
    h.ConvertBuffer(out.data(), out.size(), &n, reinterpret_cast<const uint8_t *>(s.data()), s.size());
    h.Close();
    return std::u16string(reinterpret_cast<const char16_t *>(out.data()), n / 2);
}

TEST(IcuCollation, CompareKeysAndIcuAgree) {
    ASSERT_TRUE(cs_context().IcuAvailable());
    struct Case {
        const char *tailoring;
        const char *charset;
        std::vector<std::string> chars;
    };
    const std::vector<std::string> u8 = {
        "a", "A", "b", "z", "Z",        "\xC3\xA4", "\xC3\x84", "\xC3\xA9",     "\xC3\xB6",         "o",
        "e", " ", "-", "1", "\xC3\x9F", "s",        "\xC3\xA5", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xD0\x96"};
    const std::vector<std::string> w1252 = {"a", "A", "b", "z",    "\xE4", "\xC4", "\xE9", "\xF6", "o",
                                            " ", "-", "1", "\xDF", "s",    "\xE5", "\x80", "\x9C"};
    // The rows with an empty tailoring ignore case and accents, so different texts often tie
    // there; the Respect rows make those same differences count.
    const Case cases[] = {
        {"", "UTF-8", u8},
        {"Locale=de;Case=Respect;Accent=Respect", "UTF-8", u8},
        {"Locale=sv;Case=UpperFirst;Accent=Respect", "UTF-8", u8},
        {"Locale=fr;Accent=French;Case=LowerFirst", "UTF-8", u8},
        {"Locale=de;SortType=phonebook;Accent=Respect", "UTF-8", u8},
        {"Punct=Ignore;Case=Respect;Accent=Respect", "UTF-8", u8},
        {"", "windows-1252", w1252},
        {"Locale=sv;Case=Respect;Accent=Respect", "windows-1252", w1252},
    };
    std::mt19937 rng(77);
    for (const Case &c : cases) {
        Icu coll(c.tailoring, c.charset);
        EXPECT_EQ(coll.result, 1) << c.tailoring;
        ASSERT_NE(coll->collator(), nullptr);
        const IcuEntryTable *icu = cs_context().icu();
        std::vector<std::string> texts;
        for (int i = 0; i < 45; ++i) {
            std::string s;
            // The length is drawn once, when the loop starts, and lies between 0 and 5 characters.
            // Such texts stay short, which leaves the handling of long values to a test of its
            // own.
            for (int k = int(rng() % 6); k > 0; --k) s += c.chars[rng() % c.chars.size()];
            texts.push_back(s);
        }
        for (const std::string &a : texts) {
            std::string ka = key_of(coll.get(), a);
            std::u16string ua = utf16(a, c.charset);
            for (const std::string &b : texts) {
                int cmp = sign(coll->CompareSized(reinterpret_cast<const uint8_t *>(a.data()), a.size(),
                                                  reinterpret_cast<const uint8_t *>(b.data()), b.size()));
                std::string kb = key_of(coll.get(), b);
                // compare treats the bytes as unsigned and puts a shorter key first on a tie, so
                // it orders keys as memcmp plus length would.
                int kcmp = sign(ka.compare(kb));
                ASSERT_EQ(cmp, kcmp) << c.tailoring << " '" << a << "' '" << b << "'";
                std::u16string ub = utf16(b, c.charset);
                // Lengths are passed in UTF-16 units, not bytes, so ICU does not look for a
                // terminator and empty texts work too.
                int ref = sign(icu->ucol_strcoll(coll->collator(), reinterpret_cast<const IcuUChar *>(ua.data()),
                                                 int32_t(ua.size()), reinterpret_cast<const IcuUChar *>(ub.data()),
                                                 int32_t(ub.size())));
                ASSERT_EQ(cmp, ref) << c.tailoring << " '" << a << "' '" << b << "'";
                if (cmp == 0) {
                    EXPECT_EQ(coll->Hash(reinterpret_cast<const uint8_t *>(a.data()), a.size()),
                              coll->Hash(reinterpret_cast<const uint8_t *>(b.data()), b.size()));
                }
            }
        }
    }
}

// One-byte characters compare through their rank table: every pair must
// order as ICU orders the two one-character texts (CompareSized asks ICU),
// over UTF-8 (ASCII) and a single-byte set (every byte), folded or not.
TEST(IcuCollation, CharacterRanksOrderAsIcu) {
    ASSERT_TRUE(cs_context().IcuAvailable());
    struct Case {
        const char *tailoring;
        const char *charset;
        // How many byte values stand for a character alone: 0x80 in UTF-8, where higher bytes are
        // only parts of characters, and 0x100 in a single-byte set.
        int bytes;
    };
    const Case cases[] = {
        {"", "UTF-8", 0x80},
        {"Locale=de;Case=Respect;Accent=Respect", "UTF-8", 0x80},
        {"Locale=sv;Case=UpperFirst;Accent=Respect", "UTF-8", 0x80},
        {"Punct=Ignore", "UTF-8", 0x80},
        {"Locale=fr;Accent=French;Case=LowerFirst", "windows-1252", 0x100},
    };
    for (const Case &c : cases) {
        Icu coll(c.tailoring, c.charset);
        const uint16_t *ranks = coll->CharRanks();
        ASSERT_NE(ranks, nullptr) << c.tailoring;
        // The counters are int because a uint8_t would wrap from 255 to 0 and never reach 0x100;
        // the bytes are copied to x and y so that their addresses can be passed.
        for (int a = 0; a < c.bytes; ++a) {
            ASSERT_NE(ranks[a], kCollNoRank) << a;
            for (int b = 0; b < c.bytes; ++b) {
                uint8_t x = uint8_t(a), y = uint8_t(b);
                const uint8_t *xn = nullptr, *yn = nullptr;
                // Each text is one byte long, so both next pointers must end up just behind it,
                // whichever way the comparison goes.
                int by_rank = coll->CompareChar(&x, &x + 1, &xn, &y, &y + 1, &yn);
                ASSERT_EQ(sign(by_rank), sign(coll->CompareSized(&x, 1, &y, 1)))
                    << c.tailoring << " " << c.charset << " bytes " << a << ", " << b;
                ASSERT_EQ(xn, &x + 1);
                ASSERT_EQ(yn, &y + 1);
            }
        }
        if (c.bytes == 0x80) {
            EXPECT_EQ(ranks[0xC3], kCollNoRank) << "a lead byte is no character";
        }
    }
}

TEST(IcuCollation, LongValuesBeyondThePrefix) {
    for (const char *set : {"UTF-8", "windows-1252"}) {
        Icu coll("Case=Respect;Accent=Respect", set);
        // Both values are 2000 bytes long and first differ at offset 1500, so a comparison that
        // looked only at the start would call them equal.
        std::string a(2000, 'k'), b = a;
        a[1500] = 'a';
        b[1500] = 'b';
        EXPECT_LT(coll->CompareSized(reinterpret_cast<const uint8_t *>(a.data()), 2000,
                                     reinterpret_cast<const uint8_t *>(b.data()), 2000),
                  0)
            << set;
        EXPECT_LT(key_of(coll.get(), a), key_of(coll.get(), b)) << set;
        // 1024 times 'k' is a true prefix of a, whose first other byte is at 1500, so it must sort
        // first both directly and by key.
        std::string shorter(1024, 'k');
        EXPECT_LT(coll->Compare(shorter.c_str(), a.c_str()), 0);
        EXPECT_LT(key_of(coll.get(), shorter), key_of(coll.get(), a));
        UTBufIStream sa(a.data(), 2000), sb(b.data(), 2000);
        EXPECT_LT(coll->CompareStreams(&sa, &sb), 0);
        // The comparison above has already read from sa, so the key is made from a new stream over
        // the same bytes.
        UTBufIStream sk(a.data(), 2000);
        std::vector<uint8_t> buf(8000);
        size_t n = coll->SortKeyStream(buf.data(), buf.size(), &sk);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), n) < key_of(coll.get(), b), true);
        // The key ends with 0x01, the 2000 encoded bytes and 0x00.
        std::string k = key_of(coll.get(), a);
        {
            // Checked first because k.size() - 2002 is unsigned and would wrap for a shorter key.
            // The number is 2000 value bytes plus the 0x01 before them and the 0x00 behind.
            ASSERT_GT(k.size(), 2002u);
            EXPECT_EQ(uint8_t(k[k.size() - 2002]), 0x01);
            EXPECT_EQ(uint8_t(k[k.size() - 1]), 0x00);
            // The last value byte is 'k', 0x6B, and is stored plus two as 0x6D, clear of the 0x01
            // and 0x00 marks.
            EXPECT_EQ(uint8_t(k[k.size() - 2]), uint8_t('k' + 2));
        }
    }
}

TEST(IcuCollation, TailoringClassesFallbackAndCase) {
    {
        Icu ci("");
        EXPECT_EQ(ci->Compare("abc", "ABC"), 0);
        EXPECT_EQ(ci->Compare("\xC3\xA9", "e"), 0);
        // The trailing underscore keeps the variable from hiding the function cs, which is called
        // further down in this block.
        Icu cs_("Case=Respect;Accent=Respect");
        EXPECT_NE(cs_->Compare("abc", "ABC"), 0);
        EXPECT_NE(cs_->Compare("\xC3\xA9", "e"), 0);
        // Quaternary punctuation forces case and accent sensitivity: result 0.
        CollationTailoring q;
        q.Init('n', 'n', 'q');
        CollationStorage st;
        // A result of 0 does not mean that storage is empty here: the collation was built with
        // adjusted options, so it can be used and must be closed and destroyed.
        EXPECT_EQ(coll_construct(&st, false, &cs_context(), coll_find("UCA"), cs("UTF-8"), nullptr, &q), 0);
        EXPECT_NE(st.get()->Compare("abc", "ABC"), 0);
        st.get()->Close();
        st.get()->~UTCollationImplementationBase();
    }
    Icu u("");
    EXPECT_TRUE(u->IsDigit(reinterpret_cast<const uint8_t *>("\xD9\xA3"), 2));   // Arabic-Indic three
    EXPECT_FALSE(u->IsDigit(reinterpret_cast<const uint8_t *>("\xC2\xB2"), 2));  // superscript two
    EXPECT_TRUE(u->IsAlpha(reinterpret_cast<const uint8_t *>("\xD0\x96"), 2));
    EXPECT_FALSE(u->IsAlpha(reinterpret_cast<const uint8_t *>("\xD0"), 1));  // cut character
    EXPECT_TRUE(u->IsSpace(reinterpret_cast<const uint8_t *>("\xE3\x80\x80"), 3));
    EXPECT_FALSE(u->IsFallback());
    // A locale that ICU does not know still yields a working collation, and IsFallback is how a
    // caller can tell.
    Icu unknown("Locale=qq_ZZ");
    EXPECT_TRUE(unknown->IsFallback());
    uint8_t out[64];
    const std::string s =
        "stra\xC3\x9F"
        "e \xC3\xA9t\xC3\xA9";
    size_t n = u->UpperText(out, sizeof out, reinterpret_cast<const uint8_t *>(s.data()), s.size());
    // Full case mapping may change the number of characters: the sharp s becomes "SS", so ten
    // characters turn into eleven. Output space cannot be planned by character count.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), "STRASSE \xC3\x89T\xC3\x89");
    n = u->LowerText(out, sizeof out, reinterpret_cast<const uint8_t *>("\xC3\x89T\xC3\x89"), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), "\xC3\xA9t\xC3\xA9");
    // Key bounds stop at ICU's level separator.
    std::string k = key_of(u.get(), "abc");
    uint8_t bound[64];
    // An upper bound has to sort above the keys of longer texts with this beginning. If the 0x01
    // separator stayed in, the key of "abcd" would go past it, because its fourth primary weight
    // is greater than 0x01.
    size_t bn = u->KeyBound(1, bound, sizeof bound, reinterpret_cast<const uint8_t *>(k.data()), k.size());
    EXPECT_EQ(bound[bn - 1], 0xFF);
    EXPECT_EQ(memchr(bound, 0x01, bn - 2), nullptr);
    const uint8_t *stop;
    const auto *abcd = reinterpret_cast<const uint8_t *>("ABcd");
    EXPECT_TRUE(u->MatchPrefix(reinterpret_cast<const uint8_t *>("ab"), reinterpret_cast<const uint8_t *>("ab") + 2,
                               abcd, abcd + 4, &stop));
    EXPECT_EQ(stop, abcd + 2);
}

// One collator shared by threads: every thread's comparisons and keys equal
// the results computed beforehand on one thread.
TEST(IcuCollation, SharedByThreads) {
    Icu coll("Locale=de;Case=Respect;Accent=Respect");
    std::mt19937 rng(9);
    const char *chars[] = {"a", "A", "\xC3\xA4", "o", "\xC3\xB6", "s", "\xC3\x9F", "z", " ", "\xE6\x97\xA5"};
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) {
        std::string s;
        // The 10 must equal the number of entries in chars; a larger number would read past the
        // array.
        for (int k = int(rng() % 8); k > 0; --k) s += chars[rng() % 10];
        texts.push_back(s);
    }
    std::vector<int> expect;
    std::vector<std::string> keys;
    for (const std::string &a : texts) {
        keys.push_back(key_of(coll.get(), a));
        // Results are stored row by row, so the pair (i, j) of the 40 texts is at i * 40 + j.
        for (const std::string &b : texts) expect.push_back(sign(coll->Compare(a.c_str(), b.c_str())));
    }
    // One counter per thread: each thread writes only its own element, so no lock is needed, and
    // the test assertions stay on the main thread.
    std::vector<int> bad(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                // k restarts with every round and moves on with j, which keeps it in step with the
                // row-by-row order of expect.
                size_t k = 0;
                for (size_t i = 0; i < texts.size(); ++i) {
                    if (key_of(coll.get(), texts[i]) != keys[i]) ++bad[t];
                    for (size_t j = 0; j < texts.size(); ++j, ++k)
                        if (sign(coll->Compare(texts[i].c_str(), texts[j].c_str())) != expect[k]) ++bad[t];
                }
            }
        });
    // All threads must be joined before the counters are read and before coll and the texts they
    // refer to go out of scope.
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
