// The lexer: token numbers for operators, names, quoting, numbers, hex
// constants, comments and keyword fusions (tables of cases), positions and
// lines, host variables and parameter markers, and the short fuzz run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/parser/keywords.h"
#include "engine/request/connection.h"
#include "engine/values/decimal.h"
#include "tests/engine/parser/lex_support.h"
#include "tests/engine/parser/lexer_fuzz.h"
#include "tests/engine/parser/utf8_collation.h"
#include "utils/etc/collation.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"

namespace {

// One row of the token table. The flags replace the default ones instead of adding to them,
// because lex() assigns them whole: a row with 0 also turns quoted identifiers off, and a row that
// wants a further option together with quoted identifiers has to name both.
struct Case {
    const char *text;
    std::vector<int> tokens;  // without the final 0
    uint32_t flags = PA_OPT_QUOTED_IDENTIFIER;
};

// Lexes the text in a heap of its own and returns token numbers only. The heap ends with this
// function, so token values, which may point into it, must not be handed out; tests that read
// values keep their own heap and LexRun.
std::vector<int> lex(const std::string &text, uint32_t flags = PA_OPT_QUOTED_IDENTIFIER) {
    RequestHeap heap;
    pa_ParseOptions o = default_parse_options();
    o.flags = flags;
    LexRun run(heap.owner(), &o, text);
    std::vector<int> v = run.numbers();
    EXPECT_FALSE(v.empty());
    if (!v.empty() && v.back() == 0) v.pop_back();
    return v;
}

const int ID = PA_TOK_IDENTIFIER;
const int ERR = PA_TOK_SYNTAX_ERROR;

TEST(Lexer, TokenTable) {
    // Several rows sit on either side of a limit. 2147483647 is still 150, while 2147483648, one
    // past the signed 32-bit range, becomes 144. Up to eight hex digits give 151, nine to sixteen
    // give 146, and seventeen are an error. Fusions swallow what they join: "with (x)" starts with
    // one token that includes the parenthesis, so the name comes next. Blanks and line ends
    // between the words do not prevent a fusion, but a comment does.
    const Case cases[] = {
        // Comparisons: three spellings of "not equal", the negated forms.
        {"a<>b", {ID, 128, ID}},
        {"a!=b", {ID, 128, ID}},
        {"a~=b", {ID, 128, ID}},
        {"a!<b", {ID, 132, ID}},
        {"a!>b", {ID, 131, ID}},
        {"a<=b a>=b a<b a>b a=b", {ID, 131, ID, ID, 132, ID, ID, 130, ID, ID, 129, ID, ID, 127, ID}},
        {"a*=b a=*b a==b a>>b", {ID, 133, ID, ID, 134, ID, ID, 135, ID, ID, 136, ID}},
        {"a||b a|b ~a !", {ID, 155, ID, ID, '|', ID, '~', ID, '!'}},
        {"(+,;)&^%*/-.:", {'(', '+', ',', ';', ')', '&', '^', '%', '*', '/', '-', '.', ':'}},
        // Names.
        {"select Select SELECT selectx", {PA_KW_SELECT, PA_KW_SELECT, PA_KW_SELECT, ID}},
        {"dec int character tran", {PA_KW_DECIMAL, PA_KW_INTEGER, PA_KW_CHAR, PA_KW_TRANSACTION}},
        {"@v #t @@version $x _a", {PA_TOK_AT_IDENTIFIER, PA_TOK_HASH_IDENTIFIER, PA_TOK_AT_IDENTIFIER, ID, ID}},
        {"select: x:", {PA_TOK_LABEL, ':', PA_TOK_LABEL, ':'}},
        // Quoting.
        {"'it''s' \"a\"\"b\" [x]y {br}}ace}", {146, ID, ID, ID, ID, 147}},
        {"\"\" [] ''", {PA_TOK_EMPTY_QUOTED_IDENTIFIER, PA_TOK_EMPTY_QUOTED_IDENTIFIER, 146}},
        {"\"a\"\"b\"", {146}, 0},  // double quotes as a string when not identifiers
        {"N'x' Nx N", {146, ID, ID}},
        {"'open", {'\''}},
        {"N'open", {'N'}},
        {"[open", {'['}},
        {"\"a\\b\"", {ERR}},
        {"\"a\tb\"", {ERR}},
        // Numbers.
        {"2147483647 2147483648 0 007", {150, 144, 150, 150}},
        {"1.5 .5 1. 1e5 1E-5 1e+5", {144, 144, 144, 144, 144, 144}},
        {"1e999", {ERR}},
        {"1e-300", {145}},
        {"123456789012345678901234567890123456", {145}},
        {"$12.50 $-1", {144, '-', 150}},
        {"1.2.3", {144, 144}},
        // Hexadecimal constants.
        {"0x12 0x123 0x12345678 0x123456789", {151, 151, 151, 146}},
        {"0x 0xg", {ERR, ERR, ID}},
        {"0x123456789012345", {146}},
        {"0x1234567890123456", {146}},
        {"0x12345678901234567", {ERR}},
        {"0x12", {152}, PA_OPT_HEX_IS_BINARY},
        // Comments.
        {"a -- c\nb // d\nc /* x */ d", {ID, ID, ID, ID}},
        {"/* a /* b */ c */ select 1", {PA_KW_SELECT, 150}},
        {"/* never closed", {}},
        {"a % b", {ID, '%', ID}},
        {"a % b\nc", {ID, ID}, PA_OPT_PERCENT_COMMENT},
        // Fusions.
        {"with rollup with\n\t cube with auto", {PA_KW_WITH_ROLLUP, PA_KW_WITH_CUBE, PA_KW_WITH_AUTO}},
        {"with (x) index ( y", {PA_KW_WITH_LPAREN, ID, ')', PA_KW_INDEX_LPAREN, ID}},
        {"with /* c */ rollup", {PA_KW_WITH, PA_KW_ROLLUP}},
        {"with recursive", {PA_KW_WITH, PA_KW_RECURSIVE}},
        {"with ax", {PA_KW_WITH, ID}},
        {"national char national character national varchar",
         {PA_KW_NCHAR, PA_KW_NCHAR, PA_KW_NATIONAL, PA_KW_VARCHAR}},
        {"ignore nulls ignore null", {PA_TOK_IGNORE_NULLS, PA_KW_IGNORE, PA_KW_NULL}},
        // Rejected characters.
        {"a ] b } \\ `", {ID, ERR, ID, ERR, ERR, ERR}},
    };
    // Whole vectors are compared, so an extra or missing token fails a row just as a wrong number
    // does.
    for (const Case &c : cases) EXPECT_EQ(lex(c.text, c.flags), c.tokens) << c.text;
}

TEST(Lexer, TextsAndValues) {
    RequestHeap heap;
    pa_ParseOptions o = default_parse_options();
    o.flags |= PA_OPT_BACKSLASH_ESCAPES;
    // After C++ unescaping, the second string reads a\x41\\b\nc\q. The lexer turns \x41 into A,
    // the doubled backslash into one and \n into a line end, but keeps the backslash of \q, which
    // is no known escape.
    LexRun run(heap.owner(), &o, "'it''s' 'a\\x41\\\\b\\nc\\q' $x 0x123 N'n' :h.v ?(7) 12.50");
    ASSERT_EQ(run.tokens.size(), 9u);
    // The value of a string or hex token points at the text inside its constant; this steps back
    // from the text to the constant that holds it.
    auto constant = [](void *v) { return pa_constant_of_text(static_cast<char *>(v)); };
    EXPECT_STREQ(static_cast<char *>(run.tokens[0].value), "it's");
    EXPECT_EQ(constant(run.tokens[0].value)->type, E_STRING);
    EXPECT_STREQ(static_cast<char *>(run.tokens[1].value), "aA\\b\nc\\q");
    EXPECT_STREQ(static_cast<char *>(run.tokens[2].value), "$x");
    pa_Constant *hex = constant(run.tokens[3].value);
    EXPECT_EQ(hex->type, E_HEX_INTEGER);
    // An odd number of digits is padded with a zero on the left: 0x123 becomes the two bytes 01
    // 23, not 12 30.
    ASSERT_EQ(hex->text_len, 2);
    EXPECT_EQ(uint8_t(hex->text[0]), 0x01);
    EXPECT_EQ(uint8_t(hex->text[1]), 0x23);
    EXPECT_TRUE(constant(run.tokens[4].value)->text_flags & PA_TEXT_NATIONAL);
    EXPECT_EQ(run.tokens[5].token, PA_TOK_HOST_VARIABLE);
    EXPECT_STREQ(static_cast<char *>(run.tokens[5].value), "h.v");
    EXPECT_EQ(run.tokens[6].token, PA_TOK_PARAMETER_MARKER);
    EXPECT_STREQ(static_cast<char *>(run.tokens[6].value), "?");
    char text[64];
    dec_to_text(static_cast<uint8_t *>(run.tokens[7].value), text, sizeof text - 1);
    // The value is a decimal and not the source text, so the trailing zero of 12.50 is gone.
    EXPECT_STREQ(text, "12.5");
}

// A marker's number must lie in 0 to 65535. A marker without a number, with or without empty
// parentheses, reports -1, which keeps it apart from an explicit ?(0).
TEST(Lexer, ParameterMarkersFitTheHostVariableNumber) {
    struct {
        const char *text;
        int token;
        int number;
    } cases[] = {
        {"?", 148, -1},         {"?(0)", 148, 0}, {"?(65535)", 148, 65535}, {"?(65536)", ERR, -1},
        {"?(999999)", ERR, -1}, {":?", 148, -1},  {"?()", 148, -1},
    };
    for (const auto &c : cases) {
        RequestHeap heap;
        pa_ParseOptions o = default_parse_options();
        LexRun run(heap.owner(), &o, c.text);
        ASSERT_GE(run.tokens.size(), 1u) << c.text;
        EXPECT_EQ(run.tokens[0].token, c.token) << c.text;
        // The number means something for an accepted marker only, so the -1 in the error rows is
        // never compared.
        if (c.token == 148) {
            EXPECT_EQ(run.context.lexer.parameter_number, c.number) << c.text;
        }
    }
}

// With this option @h becomes a host variable and loses its @ in the value. The @v before an
// equals sign stays an ordinary @ name and keeps it, as does the @@ name.
TEST(Lexer, AtHostVariables) {
    RequestHeap heap;
    pa_ParseOptions o = default_parse_options();
    o.flags |= PA_OPT_AT_HOSTVARS;
    LexRun run(heap.owner(), &o, "@h @v = 1 @@g");
    std::vector<int> want = {PA_TOK_HOST_VARIABLE, PA_TOK_AT_IDENTIFIER, 127, 150, PA_TOK_AT_IDENTIFIER, 0};
    EXPECT_EQ(run.numbers(), want);
    EXPECT_STREQ(static_cast<char *>(run.tokens[0].value), "h");
    EXPECT_STREQ(static_cast<char *>(run.tokens[1].value), "@v");
}

TEST(Lexer, OffsetsAndLines) {
    RequestHeap heap;
    pa_ParseOptions o = default_parse_options();
    LexRun run(heap.owner(), &o, "\n\n  select a,\r\n  /* one\n two */ b");
    // select, a, ",", b, end
    ASSERT_EQ(run.tokens.size(), 5u);
    EXPECT_EQ(run.tokens[0].offset, 5);  // 1-based position of "select"
    EXPECT_EQ(run.tokens[0].line, 1);    // leading line ends are not counted
    // A token's offset is where its scan began, not where its first letter stands: "select" fills
    // 5 to 10, so the scan for a starts at the blank in 11. The comma follows a directly and gets
    // its own position, 13.
    EXPECT_EQ(run.tokens[1].offset, 11);
    EXPECT_EQ(run.tokens[2].offset, 13);
    EXPECT_EQ(run.tokens[3].line, 1);  // the scan for b began on line 1, before the line end
    // Two line ends are counted after the leading ones: the CR LF pair counts once, and the one
    // inside the comment counts too.
    EXPECT_EQ(run.context.lexer.line, 3);
    EXPECT_TRUE(run.context.lexer.flags & PA_LEX_SAW_CRLF);
    // The statement holds the comment as a line record of kind 3.
    pa_LineRecord *last = run.context.root->line_records;
    ASSERT_NE(last, nullptr);
    // The root points at the last record of a circular list, so a record that is its own successor
    // is the only one.
    EXPECT_EQ(last->next, last);
    EXPECT_EQ(last->kind, 3);
    EXPECT_EQ(last->value16, 2);
    EXPECT_STREQ(reinterpret_cast<const char *>(last->value32), " one\n two ");
}

TEST(Lexer, AWordHeldAfterAKeywordKeepsItsPosition) {
    RequestHeap heap;
    pa_ParseOptions o = default_parse_options();
    LexRun run(heap.owner(), &o, "with\n  recursive x");
    ASSERT_EQ(run.tokens.size(), 4u);
    EXPECT_EQ(run.tokens[0].text, "with");
    EXPECT_EQ(run.tokens[1].token, PA_KW_RECURSIVE);
    EXPECT_EQ(run.tokens[1].text, "recursive");
    EXPECT_EQ(run.tokens[1].offset, 8);
    EXPECT_EQ(run.tokens[1].line, 2);
    // The identifier x was read later but does not replace the remembered keyword.
    EXPECT_STREQ(run.context.lexer.previous_keyword, "recursive");
}

TEST(Lexer, CommentsAreRecordedWithTheirKinds) {
    RequestHeap heap;
    pa_ParseOptions o = default_parse_options();
    o.flags |= PA_OPT_PERCENT_COMMENT;
    LexRun run(heap.owner(), &o, "-- a\n% b\n// c\n/* d /* e */ */ x");
    std::vector<std::pair<int, std::string>> seen;
    pa_LineRecord *last = run.context.root->line_records;
    ASSERT_NE(last, nullptr);
    // The successor of the last record is the first, so starting here gives source order. The loop
    // tests at its end because it starts on the very record that stops it.
    pa_LineRecord *r = last->next;
    do {
        seen.push_back({r->kind, reinterpret_cast<const char *>(r->value32)});
        r = r->next;
    } while (r != last->next);
    std::vector<std::pair<int, std::string>> want = {{0, " a"}, {1, " b"}, {2, " c"}, {3, " d /* e */ "}};
    EXPECT_EQ(seen, want);
}

// Each text is ten characters or more beyond the heap's largest piece. It must give one error for
// the whole word, with no second token made from the rest.
TEST(Lexer, OverlongWordsAndQuotedIdentifiersAreRejected) {
    std::string word(heap_db_max_piece() + 10, 'a');
    EXPECT_EQ(lex(word), std::vector<int>{ERR});
    EXPECT_EQ(lex("[" + word + "]"), std::vector<int>{ERR});
    std::vector<int> one_number = lex(std::string(heap_db_max_piece() + 10, '7'));
    EXPECT_EQ(one_number, std::vector<int>{ERR});
}

TEST(Lexer, LongStringsBecomeChains) {
    RequestHeap heap;
    pa_ParseOptions o = default_parse_options();
    std::string body(3 * heap_db_max_piece() + 17, 'q');
    body[100] = '\'';  // a doubled quote inside
    // The first 101 characters end with the quote at index 100; the quote added after them doubles
    // it. The lexer must fold the pair back into one, so the joined pieces equal body and not
    // text.
    std::string text = "'" + body.substr(0, 101) + "'" + body.substr(101) + "'";
    LexRun run(heap.owner(), &o, text);
    ASSERT_EQ(run.tokens.size(), 2u);
    EXPECT_EQ(run.tokens[0].token, 146);
    pa_Constant *c = pa_constant_of_text(static_cast<char *>(run.tokens[0].value));
    EXPECT_EQ(c->type, E_STRING_PIECES);
    EXPECT_EQ(pa_chain_length(c), body.size());
    std::string joined;
    // Pieces are appended by their stored length, so the test does not depend on a terminator
    // within the chain.
    for (pa_Constant *p = c; p != nullptr; p = p->next_piece) joined.append(p->text, p->text_len);
    EXPECT_EQ(joined, body);
}

TEST(Lexer, FuzzShortRun) {
    EXPECT_EQ(fuzz_lexer(7, 50), 0);
    // The baseline is taken after a first small run, so memory which that run obtains and keeps
    // for later use does not count as a leak. From then on, 10000 inputs must leave the main
    // heap's byte count exactly as it was. The seeds are fixed, so a failure can be repeated.
    uint32_t before = heap_counters().main_heap_bytes;
    EXPECT_EQ(fuzz_lexer(20261215, 10000), 0);
    EXPECT_EQ(heap_counters().main_heap_bytes, before) << "a parse left pieces in the main heap";
}

}  // namespace

namespace {

// Under a multibyte collation a character of several bytes is one character:
// offsets count characters, and the bytes stay together in the texts.
TEST(Lexer, MultibyteCharactersUnderTheConnectionsCollation) {
    Utf8TableCollation utf8;
    ASSERT_TRUE(utf8.ok);
    Connection conn;
    conn.name_collation = utf8.get();
    RequestHeap heap;
    pa_ParseOptions o = default_parse_options();
    LexRun run(heap.owner(), &o, "'\xC3\xA9\xE6\x97\xA5' [\xE2\x82\xAC] x", &conn);
    std::vector<int> want = {146, PA_TOK_IDENTIFIER, PA_TOK_IDENTIFIER, 0};
    EXPECT_EQ(run.numbers(), want);
    EXPECT_STREQ(static_cast<char *>(run.tokens[0].value), "\xC3\xA9\xE6\x97\xA5");
    EXPECT_STREQ(static_cast<char *>(run.tokens[1].value), "\xE2\x82\xAC");
    // The first string takes four characters, quotes included, in seven bytes. The next scan
    // therefore begins at character 5; counting bytes would give 8. The whole text is 10
    // characters but 15 bytes, and bytes_read counts the latter.
    EXPECT_EQ(run.tokens[1].offset, 5);
    EXPECT_EQ(run.tokens[2].offset, 9);
    EXPECT_EQ(run.context.lexer.bytes_read, 15u);
}


// Under a collation that classifies characters by their code points, letters
// of several bytes make unquoted identifiers: alone, after ASCII letters and
// before digits; a multibyte symbol stops a word. (A table collation
// classifies a character by its lead byte only, which in UTF-8 is no letter.)
TEST(Lexer, MultibyteLettersMakeIdentifiersUnderACodePointCollation) {
    const CollationDef *def = coll_find("UCA");
    ASSERT_NE(def, nullptr);
    CollationStorage storage;
    CollationTailoring t;
    t.InitCase('n');
    ASSERT_EQ(coll_construct(&storage, false, &cs_context(), def, cs_find_charset("UTF-8", kSchemeAny), nullptr, &t), 1);
    Connection conn;
    conn.name_collation = storage.get();
    RequestHeap heap;
    pa_ParseOptions o = default_parse_options();
    // The literal is split before the 2 because a hex escape takes every hex digit that follows,
    // and would otherwise absorb it.
    LexRun words(heap.owner(), &o, "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xC3\xBC" "2 x\xE2\x82\xAC", &conn);
    // The symbol after x ends that word and yields a token of its own, 725, instead of joining the
    // name.
    const std::vector<int> want = {PA_TOK_IDENTIFIER, PA_TOK_IDENTIFIER, PA_TOK_IDENTIFIER, PA_TOK_IDENTIFIER, 725, 0};
    EXPECT_EQ(words.numbers(), want);
    ASSERT_GE(words.tokens.size(), 4u);
    EXPECT_STREQ(static_cast<char *>(words.tokens[0].value), "caf\xC3\xA9");
    EXPECT_STREQ(static_cast<char *>(words.tokens[1].value), "\xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_STREQ(static_cast<char *>(words.tokens[2].value), "\xC3\xBC" "2");
    EXPECT_STREQ(static_cast<char *>(words.tokens[3].value), "x");
    // The explicit destructor call ends the object without releasing its memory, so Close has to
    // come before it, while the object still exists.
    storage.get()->Close();
    storage.get()->~UTCollationImplementationBase();
}

}  // namespace
