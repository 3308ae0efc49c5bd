// The keyword table: every text found through the hash, the hash's shape,
// the predefined keyword sets, keyword lists of the non_keywords option,
// demotion by a set, the text of a set, and quoting of names.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>

#include "engine/parser/keywords.h"
#include "tests/engine/parser/lex_support.h"
#include "tests/engine/parser/parse_support.h"

namespace {

// Entries below PA_KEYWORD_ALIASES are second spellings and take their token from
// pa_keyword_alias_token; the token of every other entry is its index plus PA_KEYWORD_FIRST_TOKEN.
// Adding or moving a text in the table therefore shifts the tokens after it.
TEST(Keywords, EveryTextIsFoundInAnyCase) {
    for (int e = 0; e < PA_KEYWORD_COUNT; ++e) {
        const char *t = pa_keyword_texts[e];
        int want = e < PA_KEYWORD_ALIASES ? pa_keyword_alias_token[e] : e + PA_KEYWORD_FIRST_TOKEN;
        EXPECT_EQ(pa_keyword_lookup(t, strlen(t), nullptr), want) << t;
        std::string upper = t;
        for (char &c : upper) c = char(toupper(c));
        EXPECT_EQ(pa_keyword_lookup(upper.data(), upper.size(), nullptr), want) << upper;
        // One byte more or less is another word (a keyword only when the
        // table has it).
        for (std::string other : {std::string(t) + "x", std::string(t, strlen(t) - 1)}) {
            // The expected token comes from a plain scan of all texts, so the hash is checked
            // against something that does not use it. A word the scan does not find must come back
            // as an identifier.
            int expect = PA_TOK_IDENTIFIER;
            for (int k = 0; k < PA_KEYWORD_COUNT; ++k)
                if (other == pa_keyword_texts[k])
                    expect = k < PA_KEYWORD_ALIASES ? pa_keyword_alias_token[k] : k + PA_KEYWORD_FIRST_TOKEN;
            EXPECT_EQ(pa_keyword_lookup(other.data(), other.size(), nullptr), expect) << other;
        }
    }
    const struct {
        const char *text;
        int token;
    } fixed[] = {{"select", 549}, {"max", 256},          {"dense_rank", 548},  {"detach", 773},  {"dec", 609},
                 {"tran", 303},   {"syntax_error", 725}, {"with_lparen", 760}, {"selectx", 139}, {"", 139}};
    for (const auto &f : fixed) EXPECT_EQ(pa_keyword_lookup(f.text, strlen(f.text), nullptr), f.token) << f.text;
    // Length 4 takes in the NUL written in the literal. A lookup that stopped at the terminator
    // instead of going by the given length would return 256 for max.
    EXPECT_EQ(pa_keyword_lookup("max\0", 4, nullptr), PA_TOK_IDENTIFIER) << "a NUL byte is no keyword's";
    char buf[32];
    EXPECT_EQ(pa_keyword_text(549, buf), 6u);
    EXPECT_STREQ(buf, "select");
    // Entry 0 sits at number 248, since 526 texts end at token 773. It is the alias dec: its text
    // is found under 248, while looking dec up gives 609.
    EXPECT_EQ(pa_keyword_text(248, buf), 3u);
    EXPECT_STREQ(buf, "dec");
    // 774 is one past the last token, so no text is found and the length is 0.
    EXPECT_EQ(pa_keyword_text(774, buf), 0u);
}

// The hash is laid out from the texts at build time: 541 buckets, 327 of
// them used, at most 5 texts to a bucket, and as many slots as the buckets'
// counts add up to (683 for these texts).
TEST(Keywords, HashShape) {
    EXPECT_EQ(PA_KEYWORD_COUNT, 526);
    EXPECT_EQ(PA_KEYWORD_HASH_BUCKETS, 541);
    // slots is the running sum of the bucket counts. Comparing it with each start shows that the
    // buckets' ranges neither overlap nor leave gaps.
    int used = 0, most = 0, slots = 0;
    std::set<int> entries;
    for (int b = 0; b < PA_KEYWORD_HASH_BUCKETS; ++b) {
        const pa_KeywordBucket &k = pa_keyword_buckets[b];
        if (k.count == 0) {
            EXPECT_EQ(k.start, -1);
            continue;
        }
        EXPECT_EQ(k.start, slots) << "slots are laid out in bucket order";
        used++;
        slots += k.count;
        int filled = 0;
        for (int s = k.start; s < k.start + k.count; ++s) {
            int e = pa_keyword_slots[s];
            // A negative slot holds no text. The count of a bucket is the room it takes, not the
            // texts in it, which is why 683 slots serve 526 texts and why the fullest bucket is
            // measured by filled.
            if (e < 0) continue;
            filled++;
            entries.insert(e);
            const char *t = pa_keyword_texts[e];
            EXPECT_EQ(pa_keyword_bucket(t, strlen(t)), uint32_t(b)) << t;
        }
        most = std::max(most, filled);
    }
    EXPECT_EQ(used, 327);
    EXPECT_EQ(most, 5);
    EXPECT_EQ(slots, PA_KEYWORD_HASH_SLOTS);
    EXPECT_EQ(slots, 683);
    // The set keeps distinct entries, so this size means that no text is missing from the slots.
    EXPECT_EQ(int(entries.size()), PA_KEYWORD_COUNT);
}

TEST(Keywords, PredefinedSetSizes) {
    const struct {
        const char *level;
        size_t words;
    } rows[] = {{"4_0_d", 100}, {"4_0_c", 1}, {"4_0_b", 1}, {"4_0_a", 0}, {"4_0", 0}, {"5_0_01", 75}, {"5_0", 0}};
    ASSERT_EQ(PA_KEYWORD_SET_ROWS, 7);
    for (int i = 0; i < PA_KEYWORD_SET_ROWS; ++i) {
        EXPECT_STREQ(pa_keyword_set_rows[i].level, rows[i].level);
        // The words are counted from the bits and then compared with the stored count, so the two
        // cannot drift apart when a set changes.
        EXPECT_EQ(pa_keyword_set_count(pa_keyword_set_rows[i].bits), rows[i].words) << rows[i].level;
        EXPECT_EQ(pa_keyword_set_rows[i].words, rows[i].words) << rows[i].level;
    }
}

// ok is 1 for an accepted list and 0 for a refused one. The bits start uninitialised and hold only
// what the parser wrote.
struct ListResult {
    int ok;
    uint8_t bits[PA_KEYWORD_SET_BYTES];
};

// options_set is the set already in force while the list itself is read. The heap and the stream
// end with this call, but the resulting bits are returned by value.
ListResult parse_list(const std::string &text, const uint8_t *options_set = nullptr) {
    RequestHeap heap;
    pa_ParseOptions o = default_parse_options();
    o.keyword_set = options_set;
    UTBufIStream in(text.data(), unsigned(text.size()));
    ListResult r;
    r.ok = pa_parse_keyword_list(&in, nullptr, heap.owner(), &o, r.bits);
    return r;
}

TEST(Keywords, KeywordLists) {
    const uint8_t *d = pa_keyword_set_rows[0].bits;
    // A level stands for its own row and the later rows of the same release: 4_0_b gives 1 + 1 +
    // 100 = 102 words, without the 75 of 5_0_01.
    ListResult b = parse_list("keywords_4_0_b");
    ASSERT_EQ(b.ok, 1);
    EXPECT_EQ(pa_keyword_set_count(b.bits), 102u);
    EXPECT_TRUE(pa_keyword_set_has(b.bits, PA_KW_OFF));
    EXPECT_TRUE(pa_keyword_set_has(b.bits, PA_KW_SYNTAX_ERROR));
    // Written as an implication: each reserved token in the 4_0_d set must also be in the 4_0_b
    // set.
    for (int t = 549; t <= 773; ++t) EXPECT_TRUE(!pa_keyword_set_has(d, t) || pa_keyword_set_has(b.bits, t)) << t;
    ListResult all = parse_list("keywords_4_0");
    ASSERT_EQ(all.ok, 1);
    // The rows 4_0_a and 4_0 are empty, so starting from 4_0 adds nothing to the 102 words.
    EXPECT_EQ(memcmp(all.bits, b.bits, PA_KEYWORD_SET_BYTES), 0);
    // No row is named 4_0_e. It is still accepted and gives the 100 words of 4_0_d alone.
    ListResult later = parse_list("keywords_4_0_e");
    ASSERT_EQ(later.ok, 1);
    EXPECT_EQ(memcmp(later.bits, d, PA_KEYWORD_SET_BYTES), 0);
    ListResult mixed = parse_list("top, select,keywords_5_0_01");
    ASSERT_EQ(mixed.ok, 1);
    EXPECT_TRUE(pa_keyword_set_has(mixed.bits, PA_KW_TOP));
    EXPECT_TRUE(pa_keyword_set_has(mixed.bits, PA_KW_SELECT));
    // 75 words from the set plus select make 76; top is counted once although it is listed twice.
    EXPECT_EQ(pa_keyword_set_count(mixed.bits), 76u);  // top is in 5_0_01 too
    EXPECT_EQ(parse_list("").ok, 1);
    // One refused word fails the whole list: top is accepted in the mixed list above, yet
    // "top,set" is not.
    const char *refused[] = {"limit,set", "top,set", "option", "rows", "keywords_4_1", "keywords_", "top;", "'top'"};
    for (const char *r : refused) EXPECT_EQ(parse_list(r).ok, 0) << r;
}

TEST(Keywords, SetsDemoteReservedWordsInTheLexer) {
    ListResult set = parse_list("top,select");
    ASSERT_EQ(set.ok, 1);
    RequestHeap heap;
    pa_ParseOptions o = default_parse_options();
    // The options only point at the bits, so set has to outlive the run.
    o.keyword_set = set.bits;
    LexRun run(heap.owner(), &o, "select top from limit");
    std::vector<int> want = {PA_TOK_IDENTIFIER, PA_TOK_IDENTIFIER, PA_KW_FROM, PA_KW_LIMIT, 0};
    EXPECT_EQ(run.numbers(), want);
    // A word the options' set already demotes comes back as an identifier
    // and cannot be listed again.
    EXPECT_EQ(parse_list("top", set.bits).ok, 0);
}

TEST(Keywords, SetText) {
    ListResult set = parse_list("xml,select,detach");
    ASSERT_EQ(set.ok, 1);
    char buf[64];
    pa_keyword_set_text(set.bits, buf, sizeof buf);
    // The text follows token order, not the order of the list: select is 549 and detach is 773.
    EXPECT_STREQ(buf, "select,xml,detach");
    pa_keyword_set_text(nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    ListResult big = parse_list("keywords_4_0");
    char full[2048], small[40];
    pa_keyword_set_text(big.bits, full, sizeof full);
    EXPECT_EQ(std::count(full, full + strlen(full), ',') + 1, 102);
    pa_keyword_set_text(big.bits, small, sizeof small);
    size_t n = strlen(small);
    EXPECT_GT(n, 0u);
    // With 40 bytes this needs n to be at least 19, as 18 + 2 + 20 is exactly 40.
    EXPECT_GT(n + 2 + 20, sizeof small) << "stops only when the next word might not fit";
    EXPECT_EQ(strncmp(small, full, n), 0) << small;
    // A comma at this place in the full text shows that the cut fell between two words and not
    // inside one.
    EXPECT_EQ(full[n], ',');
}

TEST(Keywords, NeedsQuotes) {
    for (int t = 256; t <= 773; ++t) {
        const char *w = pa_keyword_text_of(t);
        // Only reserved words need quotes: dense_rank at 548 does not, select at 549 does.
        EXPECT_EQ(pa_needs_quotes(w, nullptr), t >= 549) << w;
    }
    // An alias goes by the token it stands for, so dec needs quotes because 609 is reserved.
    for (int e = 0; e < PA_KEYWORD_ALIASES; ++e)
        EXPECT_EQ(pa_needs_quotes(pa_keyword_texts[e], nullptr), pa_keyword_alias_token[e] >= 549)
            << pa_keyword_texts[e];
    // A leading $ is fine before a letter but not before a digit, and 128 bytes is the longest
    // name that can go without quotes.
    const struct {
        std::string name;
        bool quotes;
    } cases[] = {{"plain", false},
                 {"has blank", true},
                 {"1st", true},
                 {"$1", true},
                 {"$x", false},
                 {"a#b$c@d_e", false},
                 {"", true},
                 {std::string(128, 'a'), false},
                 {std::string(129, 'a'), true},
                 {"a-b", true},
                 {"x\"", true}};
    for (const auto &c : cases) EXPECT_EQ(pa_needs_quotes(c.name.c_str(), nullptr), c.quotes) << c.name;
}

}  // namespace

// Every non-reserved keyword, the last of the range (dense_rank) too, is a
// name where the grammar wants one: after a qualifier, as a table's name,
// as a correlation name after AS and as a column of a table's definition.
TEST(Keywords, EveryNonReservedKeywordIsANameWhereANameIsWanted) {
    const char *const forms[] = {"select t.%s from t", "drop table %s", "select 1 from t as %s",
                                 "create table t (%s int)"};
    int last = 0;
    for (int token = 256; token <= 548; ++token) {
        const char *word = pa_keyword_text_of(token);
        // This has to stop the test, because a null word must not reach the %s below.
        ASSERT_NE(word, nullptr) << token;
        for (const char *form : forms) {
            char text[160];
            snprintf(text, sizeof text, form, word);
            ParseRun run(text);
            EXPECT_TRUE(run.ok()) << text << ": " << run.status.text;
        }
        last = token;
    }
    EXPECT_EQ(last, 548);
    EXPECT_STREQ(pa_keyword_text_of(548), "dense_rank");
    // The first reserved word is not a name there.
    ParseRun reserved("drop table select");
    // select is token 549, right after the loop's last one, so both sides of the boundary are
    // covered.
    EXPECT_FALSE(reserved.ok());
}
