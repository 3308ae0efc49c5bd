// LIKE: a table of patterns and texts under case-respecting,
// case-ignoring, multibyte and ICU collations; the compiled form of a
// pattern; errors; position search; literal prefixes; a worst-case pattern
// that fills the program (the state lists can never overflow); simple
// matching agreeing with the full matcher; the ranked forms under ICU and
// table collations (segments between runs, long values) agreeing with the
// simulation; rank masks; cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/request/request_context.h"
#include "engine/txn/worker_context.h"
#include "utils/etc/collation.h"
#include "utils/etc/like.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/streams/ut_stream.h"
#include "utils/tasking/task.h"

namespace {

const uint8_t *u(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

struct Coll {
    CollationStorage storage;
    Coll(const char *name, int case_code) {
        const CollationDef *def = coll_find(name);
        uint8_t table[1280];
        CollationTailoring t;
        t.InitCase(case_code);
        const uint8_t *tp = nullptr;
        if (def->kind == 'L' && strcmp(name, "C") != 0) {
            coll_get_table(def, table);
            tp = table;
        }
        coll_construct(&storage, false, &cs_context(), def,
                       def->charset ? def->charset : cs_find_charset("UTF-8", kSchemeAny), tp, &t);
    }
    ~Coll() {
        storage.get()->Close();
        storage.get()->~UTCollationImplementationBase();
    }
    UTCollationImplementationBase *get() { return storage.get(); }
};

// A stream without a window: like_match reads it character by character
// through the state simulation, never through the ranked form.
class UnbufferedIn : public UTIStream {
public:
    explicit UnbufferedIn(const std::string &s) : s_(s) {}
    unsigned Read(void *dst, unsigned n) override {
        unsigned k = std::min<unsigned>(n, unsigned(s_.size() - at_));
        memcpy(dst, s_.data() + at_, k);
        at_ += k;
        if (k < n) end_ = 1;
        return k;
    }

private:
    std::string s_;
    size_t at_ = 0;
};

int match(UTCollationImplementationBase *c, const std::string &pattern, const std::string &text, int escape = -1) {
    uint8_t prog[256];
    size_t len = 0;
    int simple = 0;
    if (!like_compile(c, u(pattern.c_str()), pattern.size(), escape, prog, sizeof prog, false, &len, &simple))
        return -1;
    UTBufIStream in(text.data(), unsigned(text.size()));
    int full = like_match(c, &in, prog, len, false);
    UnbufferedIn stepwise(text);  // the simulation, whatever the collation ranks
    EXPECT_EQ(full, like_match(c, &stepwise, prog, len, false)) << pattern << " / " << text;
    if (simple) {
        EXPECT_EQ(full, like_match_simple(c, u(text.c_str()), text.size(), u(pattern.c_str()), pattern.size()))
            << pattern << " / " << text;
    }
    return full;
}

TEST(Like, PatternTable) {
    Coll cs("1252LATIN1", 'A'), ci("1252LATIN1", 'n'), utf8("UTF8", 'A'), uca("UCA", 'n');
    struct Case {
        const char *pattern;
        const char *text;
        int cs, ci;
    };
    const Case cases[] = {
        {"abc", "abc", 1, 1},
        {"abc", "ABC", 0, 1},
        {"a_c", "ABC", 0, 1},
        {"a_c", "abbc", 0, 0},
        {"a%c", "abbbc", 1, 1},
        {"a%c", "ac", 1, 1},
        {"a%c", "acb", 0, 0},
        {"%", "", 1, 1},
        {"%", "xyz", 1, 1},
        {"", "", 1, 1},
        {"", "a", 0, 0},
        {"_", "", 0, 0},
        {"[a-c]", "b", 1, 1},
        {"[a-c]", "d", 0, 0},
        {"[^a-c]", "d", 1, 1},
        {"[^a-c]", "b", 0, 0},
        {"[a-c]", "B", 1, 1},
        {"[a-c]", "D", 0,
         0},  // ranges in collation order     {"[-a]", "-", 1, 1},        {"[-a]", "b", 0, 0},    {"[]", "", 0, 0},
        {"[]", "a", 0, 0},
        {"[x]", "x", 1, 1},
        {"[x]y", "xy", 1, 1},
        {"[abc]", "c", 1, 1},
        {"[a-]", "-", 1, 1},
        {"%b_d%", "abcde", 1, 1},
        {"a%_%c", "abc", 1, 1},
        {"a%_%c", "ac", 0, 0},
        {"%a%a%a", "aaa", 1, 1},
        {"%a%a%a", "aa", 0, 0},
        {"_%_", "x", 0, 0},
        {"_%_", "xy", 1, 1},
        {"%caf\xE9", "un caf\xE9", 1, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(match(cs.get(), c.pattern, c.text), c.cs) << c.pattern << " / " << c.text;
        EXPECT_EQ(match(ci.get(), c.pattern, c.text), c.ci) << c.pattern << " / " << c.text;
    }
    // Multibyte characters are one character for '_' and in sets.
    EXPECT_EQ(match(utf8.get(), "_", "\xE6\x97\xA5"), 1);
    EXPECT_EQ(match(utf8.get(), "__", "\xE6\x97\xA5"), 0);
    EXPECT_EQ(match(utf8.get(), "[\xE6\x97\xA5\xE6\x9C\xAC]x", "\xE6\x9C\xACx"), 1);
    EXPECT_EQ(match(utf8.get(), "%\xC3\xA9t\xC3\xA9", "un \xC3\xA9t\xC3\xA9"), 1);
    // An ICU collation ignoring case and accents.
    EXPECT_EQ(match(uca.get(), "%ETE", "un \xC3\xA9t\xC3\xA9"), 1);
    EXPECT_EQ(match(uca.get(), "[d-f]t_", "\xC3\x89t\xC3\xA9"), 1);
}

TEST(Like, CompiledFormEscapesAndErrors) {
    Coll cs("1252LATIN1", 'A');
    uint8_t prog[256];
    size_t len;
    int simple;
    ASSERT_EQ(like_compile(cs.get(), u("a%_%c"), 5, -1, prog, sizeof prog, false, &len, &simple), 1);
    const uint8_t expect[] = {5, 0x01, 'a', 0x20, 0x40, 0x01, 'c'};
    ASSERT_EQ(len, sizeof expect);
    EXPECT_EQ(memcmp(prog, expect, len), 0);
    EXPECT_EQ(simple, 0);
    ASSERT_EQ(like_compile(cs.get(), u("a%c"), 3, -1, prog, sizeof prog, false, &len, &simple), 1);
    EXPECT_EQ(simple, 1);
    ASSERT_EQ(like_compile(cs.get(), u("[^a-cxy]"), 8, -1, prog, sizeof prog, false, &len, &simple), 1);
    const uint8_t set[] = {1, 0x80, 0x62, 'x', 'y', 0xA2, 'a', 'c', 0xC0};
    ASSERT_EQ(len, sizeof set);
    EXPECT_EQ(memcmp(prog, set, len), 0);
    EXPECT_EQ(like_compile(cs.get(), u("ab["), 3, -1, prog, sizeof prog, false, &len, &simple), 0);
    EXPECT_EQ(like_compile(cs.get(), u("[ab"), 3, -1, prog, sizeof prog, false, &len, &simple), 0);

    a_request request;
    RequestScope scope(&request);
    EXPECT_EQ(match(cs.get(), "50\\%", "50%", '\\'), 1);
    EXPECT_EQ(match(cs.get(), "50\\%", "500", '\\'), 0);
    EXPECT_EQ(match(cs.get(), "a\\_\\\\", "a_\\", '\\'), 1);
    EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
    EXPECT_EQ(match(cs.get(), "\\a", "a", '\\'), -1);
    EXPECT_EQ(request.error.entry, uint32_t(ERR_BAD_ESCAPE_SEQUENCE));
    EXPECT_STREQ(req_error_param(&request.error, 0), "\\a");
    req_clear_error(&request.error);
    EXPECT_EQ(match(cs.get(), "ab\\", "ab", '\\'), -1);
    EXPECT_STREQ(req_error_param(&request.error, 0), "\\");
    req_clear_error(&request.error);
    // A program that does not fit.
    EXPECT_EQ(like_compile(cs.get(), u("abcdef"), 6, -1, prog, 8, false, &len, &simple), 0);
    EXPECT_EQ(request.error.entry, uint32_t(ERR_PATTERN_TOO_LONG));
}

TEST(Like, WorstCasePatternsNeverOverflow) {
    Coll cs("1252LATIN1", 'A');
    a_request request;
    RequestScope scope(&request);
    // Patterns that fill the 255-byte program with as many states as it holds:
    // every state can be live at once on a value of repeated 'a'.
    for (const char *unit : {"_%", "%a", "a%"}) {
        std::string pattern;
        for (;;) {
            uint8_t prog[256];
            size_t len;
            int simple;
            std::string longer = pattern + unit + "b";
            if (!like_compile(cs.get(), u(longer.c_str()), longer.size(), -1, prog, sizeof prog, false, &len, &simple))
                break;
            pattern += unit;
        }
        req_clear_error(&request.error);
        EXPECT_GT(pattern.size(), 150u) << unit;
        std::string text(400, 'a');
        EXPECT_EQ(match(cs.get(), pattern, text), 1) << unit;
        EXPECT_EQ(match(cs.get(), pattern + "b", text), 0) << unit;
    }
    std::string underscores(254, '_');
    EXPECT_EQ(match(cs.get(), underscores, std::string(254, 'q')), 1);
    EXPECT_EQ(match(cs.get(), underscores, std::string(253, 'q')), 0);
    // One byte more than a program holds is refused with the error.
    EXPECT_EQ(match(cs.get(), std::string(255, '_'), std::string(255, 'q')), -1);
    EXPECT_EQ(request.error.entry, uint32_t(ERR_PATTERN_TOO_LONG));
}

TEST(Like, SimpleMatcherAgreesOnRandomPatterns) {
    Coll cs("1252LATIN1", 'n');
    std::mt19937 rng(5);
    const char alphabet[] = "ab%A";
    for (int i = 0; i < 3000; ++i) {
        std::string p, t;
        for (int k = int(rng() % 6); k > 0; --k) p += alphabet[rng() % 4];
        for (int k = int(rng() % 7); k > 0; --k) t += "abAB"[rng() % 4];
        match(cs.get(), p, t);  // compares both matchers on simple patterns
    }
}

// Under ICU collations, LIKE over values in memory compares character ranks;
// the answers must be those of the character-by-character simulation, for
// case and accent folding, '_' and runs, multibyte values (which take the
// simulation) and sets (likewise).
TEST(Like, IcuRankedMatchAgreesWithTheSimulation) {
    ASSERT_TRUE(cs_context().IcuAvailable());
    Coll folded("UCA", 'n'), respected("UCA", 'A');
    std::mt19937 rng(11);
    const std::vector<std::string> pattern_chars = {"a", "A", "b", "e", "E",        "%",
                                                    "%", "_", "-", " ", "\xC3\xA9", "[ab]"};
    const std::vector<std::string> value_chars = {"a", "A", "b", "B", "e", "E", "-", " ", "\t", "\xC3\xA9", "\xC3\x89"};
    int ranked_hits = 0;
    for (UTCollationImplementationBase *c : {folded.get(), respected.get()}) {
        ASSERT_NE(c->CharRanks(), nullptr);
        for (int i = 0; i < 1500; ++i) {
            std::string p, t;
            for (int k = int(rng() % 7); k > 0; --k) p += pattern_chars[rng() % pattern_chars.size()];
            for (int k = int(rng() % 9); k > 0; --k) t += value_chars[rng() % value_chars.size()];
            uint8_t prog[256];
            size_t len = 0;
            int simple = 0;
            ASSERT_EQ(like_compile(c, u(p.c_str()), p.size(), -1, prog, sizeof prog, false, &len, &simple), 1) << p;
            UTBufIStream whole(t.data(), unsigned(t.size()));
            UnbufferedIn stepwise(t);
            int fast = like_match(c, &whole, prog, len, false);
            ASSERT_EQ(fast, like_match(c, &stepwise, prog, len, false)) << "'" << t << "' LIKE '" << p << "'";
            ranked_hits += fast;
        }
    }
    EXPECT_GT(ranked_hits, 100) << "too few matches to show anything";
}

// The ranked form (under ICU and table collations) matches the segments
// between runs at their leftmost places: repeated segments, segments that only fit overlapping, a segment
// held to the value's end, '_' leading a segment, values at and over the
// in-memory length the ranked form takes (256). Each case is answered the
// same by the simulation over an unbuffered stream; then random segment
// patterns over a two-letter alphabet, where leftmost places are most often
// wrong when the search is.
TEST(Like, RankedSegmentsAgreeWithTheSimulation) {
    ASSERT_TRUE(cs_context().IcuAvailable());
    Coll icu_folded("UCA", 'n'), table_folded("1252LATIN1", 'n'), table_respected("1252LATIN1", 'A');
    // The count of leading ranked bytes is what the matcher trusts without
    // looking up each byte of a value.
    Coll table_multibyte("UTF8", 'A');
    struct Promise {
        UTCollationImplementationBase *c;
        unsigned below;
    } promises[] = {{icu_folded.get(), 0x80}, {table_folded.get(), 256}, {table_multibyte.get(), 0xC0}};
    for (const Promise &p : promises) {
        const uint16_t *ranks = p.c->CharRanks();
        ASSERT_NE(ranks, nullptr);
        EXPECT_EQ(ranks[kCollRankedBelow], p.below);
        for (unsigned b = 0; b < ranks[kCollRankedBelow]; ++b) EXPECT_NE(ranks[b], kCollNoRank) << b;
        if (p.below < 256) {
            EXPECT_EQ(ranks[p.below], kCollNoRank);
        }
    }
    UTCollationImplementationBase *c = nullptr;
    // match() also holds the '%'-only matcher to the same answers.
    auto both = [&](const std::string &p, const std::string &t) { return match(c, p, t); };
    const std::string a256(256, 'a'), a257(257, 'a');
    struct Case {
        std::string pattern, text;
        int expected;
    } cases[] = {
        {"%ab%ab%", "abab", 1},
        {"%ab%ab%", "aab", 0},
        {"%ab%ab%", "abAB", 1},
        {"%aa%aa%", "aaa", 0},
        {"%aa%aa%", "aaaa", 1},
        {"%ab", "aabab", 1},
        {"%ab", "abba", 0},
        {"a%a", "a", 0},
        {"a%a", "aa", 1},
        {"ab%ba", "aba", 0},
        {"ab%ba", "abba", 1},
        {"%_b%", "b", 0},
        {"%_b%", "ab", 1},
        {"%__b", "aab", 1},
        {"%a_a%", "aba", 1},
        {"%a_a%", "abba", 0},
        {"%b%a%b", "bab", 1},
        {"%b%a%b", "bba", 0},
        {"%%a%%", "b-a-b", 1},
        {"aaa", "aa", 0},
        {"__", "ab", 1},
        {"%", "", 1},
        {"_%", "", 0},
        {"%seven%week%", "seven weeks", 1},
        {"%e%e%e%e%z", "eeeez", 1},
        {"%e%e%e%e%z", "eeez", 0},
        {"%" + std::string(5, 'a'), a256, 1},
        {"%b", a256, 0},
        {"%b", a257 + "b", 1},
        {"%a%b", a257, 0},
    };
    for (UTCollationImplementationBase *folded : {icu_folded.get(), table_folded.get()}) {
        c = folded;
        ASSERT_NE(c->CharRanks(), nullptr);
        for (const Case &k : cases) EXPECT_EQ(both(k.pattern, k.text), k.expected) << k.text << " / " << k.pattern;
    }

    c = table_respected.get();
    EXPECT_EQ(both("%ab%ab%", "abAB"), 0);
    EXPECT_EQ(both("%ab%AB", "abAB"), 1);
    for (UTCollationImplementationBase *each : {icu_folded.get(), table_folded.get(), table_respected.get()}) {
        c = each;
        std::mt19937 rng(23);
        const char letters[] = "abA";
        int hits = 0;
        for (int i = 0; i < 4000; ++i) {
            std::string p = rng() % 2 ? "%" : "";
            for (int segments = 1 + int(rng() % 3); segments > 0; --segments) {
                for (int k = 1 + int(rng() % 3); k > 0; --k) p += rng() % 5 == 0 ? '_' : letters[rng() % 2];
                if (segments > 1) p += '%';
            }
            if (rng() % 2) p += '%';
            std::string t;
            for (int k = int(rng() % 14); k > 0; --k) t += letters[rng() % 3];
            hits += both(p, t);
        }
        EXPECT_GT(hits, 400) << "too few matches to show anything";
    }
}

// The rank masks of a rank table say which other bytes share a byte's rank,
// as the ranks themselves do: checked byte by byte against the ranks.
TEST(Like, RankMasksAgreeWithTheRanks) {
    ASSERT_TRUE(cs_context().IcuAvailable());
    Coll icu_folded("UCA", 'n'), icu_respected("UCA", 'A'), table_folded("1252LATIN1", 'n'),
        table_respected("1252LATIN1", 'A'), table_multibyte("UTF8", 'A');
    for (UTCollationImplementationBase *c :
         {icu_folded.get(), icu_respected.get(), table_folded.get(), table_respected.get(), table_multibyte.get()}) {
        const uint16_t *ranks = c->CharRanks();
        ASSERT_NE(ranks, nullptr);
        int pairs = 0;
        for (unsigned b = 0; b < 256; ++b) {
            const uint8_t m = coll_rank_mask(ranks, uint8_t(b));
            std::vector<unsigned> low;
            bool high = false;
            for (unsigned x = 0; x < 256; ++x) {
                if (ranks[b] == kCollNoRank || ranks[x] != ranks[b]) continue;
                if (x < 0x80) {
                    low.push_back(x);
                } else {
                    high = true;
                }
            }
            const bool one_bit_pair = low.size() == 2 && __builtin_popcount(low[0] ^ low[1]) == 1;
            if (b >= 0x80 || ranks[b] == kCollNoRank || (low.size() != 1 && !one_bit_pair)) {
                EXPECT_EQ(m, 0xFF) << b;
                continue;
            }
            EXPECT_EQ(m & 0x7F, low.size() == 1 ? 0u : low[0] ^ low[1]) << b;
            EXPECT_EQ((m & 0x80) != 0, high) << b;
            pairs += low.size() == 2;
        }
        if (c == table_folded.get() || c == icu_folded.get()) {
            EXPECT_GE(pairs, 52) << "the letters of both cases pair up";
        }
    }
}

// Values longer than 256 bytes in memory take the ranked form searching 16
// bytes at a time: each answer is the simulation's over an unbuffered
// stream, for literals alone in their rank, in a case pair and sharing it
// with bytes from 0x80 (the table collation folds accents: 'e' and the
// accented e's), candidates at every place of a 16-byte block and at the
// value's end, asked with and without cancel polls.
TEST(Like, LongValuesAgreeWithTheSimulation) {
    ASSERT_TRUE(cs_context().IcuAvailable());
    Coll icu_folded("UCA", 'n'), table_folded("1252LATIN1", 'n'), table_respected("1252LATIN1", 'A');
    a_request request;
    RequestScope scope(&request);
    Task *self = tsk_current_or_adopt();
    wrk_context_create(self);
    const std::vector<std::string> patterns = {"%b%",   "%bc%",  "%e%",     "%E%",    "%xa%b",  "%b",     "a%b",
                                               "%b_a%", "%_bb%", "%e%e%b%", "%a%a%a", "%\xE9%", "%ba%ab%"};
    std::mt19937 rng(31);
    int hits = 0;
    for (UTCollationImplementationBase *c : {icu_folded.get(), table_folded.get(), table_respected.get()}) {
        const bool icu = c == icu_folded.get();
        for (int i = 0; i < 1500; ++i) {
            const size_t n = 257 + rng() % 300;
            std::string t(n, 'a');
            // Few other letters, so searches run long and land anywhere.
            for (int k = int(rng() % 4); k > 0; --k) t[rng() % n] = "bBcexE"[rng() % 6];
            if (!icu && rng() % 3 == 0) t[rng() % n] = char(0xE9);
            if (rng() % 2 == 0) t[n - 1 - rng() % 3] = "bBe"[rng() % 3];  // at the last places searched
            std::string p = patterns[rng() % patterns.size()];
            if (icu && p.find('\xE9') != std::string::npos) continue;  // a byte from 0x80 is no UTF-8 character
            uint8_t prog[256];
            size_t len = 0;
            int simple = 0;
            ASSERT_EQ(like_compile(c, u(p.c_str()), p.size(), -1, prog, sizeof prog, false, &len, &simple), 1) << p;
            UnbufferedIn stepwise(t);
            const int expected = like_match(c, &stepwise, prog, len, false);
            for (bool polled : {false, true}) {
                UTBufIStream whole(t.data(), unsigned(t.size()));
                EXPECT_EQ(like_match(c, &whole, prog, len, polled), expected) << p << " / " << t;
            }
            if (simple) {
                EXPECT_EQ(like_match_simple(c, u(t.data()), t.size(), u(p.c_str()), p.size()), expected) << p;
            }
            hits += expected;
        }
    }
    EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
    EXPECT_GT(hits, 300) << "too few matches to show anything";
    EXPECT_LT(hits, 3000) << "too few misses to show anything";
    wrk_context_destroy(self);
}

TEST(Like, FindPrefixesAndCancel) {
    Coll cs("1252LATIN1", 'A');
    uint8_t prog[256];
    size_t len;
    int simple;
    uint32_t pos = 99;
    ASSERT_EQ(like_compile(cs.get(), u("%b_d%"), 5, -1, prog, sizeof prog, true, &len, &simple), 1);
    EXPECT_EQ(like_find(cs.get(), u("abcd"), 4, prog, len, u("%b_d%"), 5, -1, &pos, false), 1);
    EXPECT_EQ(pos, 1u);
    ASSERT_EQ(like_compile(cs.get(), u("b_d"), 3, -1, prog, sizeof prog, true, &len, &simple), 1);
    EXPECT_EQ(like_find(cs.get(), u("abcd"), 4, prog, len, u("b_d"), 3, -1, &pos, false), 0);
    EXPECT_EQ(like_find(cs.get(), u("bcd"), 3, prog, len, u("b_d"), 3, -1, &pos, false), 1);
    EXPECT_EQ(pos, 0u);

    struct Prefix {
        const char *pattern;
        size_t bytes;
        uint32_t chars;
        int residual;
    };
    const Prefix prefixes[] = {{"abc%", 3, 3, 0}, {"abc%%", 3, 3, 0}, {"abc", 3, 3, 1},  {"ab_c", 2, 2, 1},
                               {"ab%c", 2, 2, 1}, {"%abc", 0, 0, 1},  {"a[b]", 1, 1, 1}, {"ab\\%", 2, 2, 1}};
    for (const Prefix &p : prefixes) {
        uint32_t count = 0;
        int residual = 0;
        EXPECT_EQ(like_prefix_scan(cs.get(), u(p.pattern), strlen(p.pattern), '\\', &count, &residual), p.bytes)
            << p.pattern;
        EXPECT_EQ(count, p.chars) << p.pattern;
        EXPECT_EQ(residual, p.residual) << p.pattern;
        EXPECT_EQ(like_prefix_length(cs.get(), u(p.pattern), strlen(p.pattern), '\\'), p.bytes);
    }
    Coll utf8("UTF8", 'A');
    uint32_t count = 0;
    int residual = 1;  // an ICU or flagged caller starts at 1: kept
    EXPECT_EQ(like_prefix_scan(utf8.get(), u("\xE6\x97\xA5x%"), 5, -1, &count, &residual), 4u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(residual, 1);

    // A cancelled request stops a long match with the interrupt.
    a_request request;
    RequestScope scope(&request);
    Task *self = tsk_current_or_adopt();
    wrk_context_create(self);
    wrk_current()->cancel = 1;
    std::string text(1000, 'a');
    ASSERT_EQ(like_compile(cs.get(), u("%b"), 2, -1, prog, sizeof prog, false, &len, &simple), 1);
    UTBufIStream in(text.data(), unsigned(text.size()));
    EXPECT_EQ(like_match(cs.get(), &in, prog, len, true), 0);
    EXPECT_EQ(request.error.entry, uint32_t(ERR_INTERRUPTED));
    // The same for a long value the ranked form matches, whose search would
    // find its 'b': cancelled, it answers 0; not cancelled, it answers as its
    // short copy does.
    req_clear_error(&request.error);
    ASSERT_EQ(like_compile(cs.get(), u("%b%a"), 4, -1, prog, sizeof prog, false, &len, &simple), 1);
    const std::string shorter = "aaab" + std::string(200, 'a'), longer = std::string(5000, 'a') + shorter;
    UTBufIStream cancelled(longer.data(), unsigned(longer.size()));
    EXPECT_EQ(like_match(cs.get(), &cancelled, prog, len, true), 0);
    EXPECT_EQ(request.error.entry, uint32_t(ERR_INTERRUPTED));
    req_clear_error(&request.error);
    wrk_current()->cancel = 0;
    for (const std::string *t : {&shorter, &longer}) {
        UTBufIStream whole(t->data(), unsigned(t->size()));
        EXPECT_EQ(like_match(cs.get(), &whole, prog, len, true), 1) << t->size();
    }
    EXPECT_EQ(request.error.entry, uint32_t(ERR_SUCCESS));
    wrk_context_destroy(self);
}

}  // namespace
