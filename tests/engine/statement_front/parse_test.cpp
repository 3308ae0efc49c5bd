// The statement front end's parses: kinds and dialects of a table of
// statements, the modes, errors raised into the request with their position
// (the first standing), the mode-0 rule for a text that fails in both
// dialects, heaps freed whole on failure, texts a NUL byte would cut
// refused, non_keywords values as keyword sets, stored views read one way
// under every option setting and dialect, unparsed statements that parse
// again to the same tree under the connection's settings, and parses on 32
// threads that give the trees of one thread.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/ddl/options.h"
#include "engine/parser/queries.h"
#include "engine/parser/unparser.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/statement_front.h"
#include "engine/request/stored_parse.h"
#include "engine/parser/keywords.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/parser/ddl_print.h"
#include "tests/engine/parser/utf8_collation.h"
#include "tests/engine/statement_front/front_request.h"
#include "tests/engine/statement_front/counting_pages.h"
#include "tests/engine/store/request_heap.h"

namespace {

a_parsed_statement *parse(Connection *c, const char *text, int mode = 0, uint32_t dialects = PS_DIALECT_ANY,
                          uint32_t flags = PS_PARSE_NO_RAISE, pa_ParseStatus *st = nullptr) {
    return ps_parse_statement_ex(c, text, strlen(text), mode, nullptr, dialects, flags, st);
}

std::string print(const a_parsed_statement *p) { return p != nullptr ? ddl_print::statement(p->root) : "<none>"; }

// A tree's print without its parenthesis nodes (each "PAREN(x){...}" as x):
// the printer writes a condition in parentheses where the next "and" could
// bind into it, and reading that back adds a node that changes nothing.
std::string without_parens(std::string text) {
    for (size_t at; (at = text.find("PAREN(")) != std::string::npos;) {
        size_t close = at + 6;
        for (int depth = 1; close < text.size(); ++close) {
            if (text[close] == '(') ++depth;
            if (text[close] == ')' && --depth == 0) break;
        }
        size_t end = close + 1;
        if (end < text.size() && text[end] == '{') end = text.find('}', end) + 1;
        text = text.substr(0, at) + text.substr(at + 6, close - at - 6) + text.substr(end);
    }
    return text;
}

std::string string_text(a_string *s) {
    if (s == nullptr) return "<none>";
    const uint8_t *b = dbstr_whole_bytes(s);
    if (b == nullptr) return "<pieces>";
    std::string r(reinterpret_cast<const char *>(b), s->length);
    return r;
}

// A text with its NUL bytes, all of the literal but its terminator.
template <size_t N>
std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

using Request = FrontRequest;

// The connection's option rows as parse-option bits, each alone.
TEST(FrontParse, OptionsCopiedFromTheConnection) {
    Connection base;
    pa_ParseOptions o;
    conn_parse_options_copy(&o, &base);
    EXPECT_EQ(o.flags & PA_OPT_USER_FUNCTIONS, PA_OPT_USER_FUNCTIONS);
    EXPECT_EQ(o.decimal_digits, 30);
    EXPECT_EQ(o.keyword_set, nullptr);
    struct Case {
        uint32_t option;
        uint32_t bit;
    } cases[] = {
        {OPT_QUOTED_IDENTIFIER, PA_OPT_QUOTED_IDENTIFIER},     {OPT_KSQL_HEX_CONSTANT, PA_OPT_HEX_IS_BINARY},
        {OPT_AUTOMATIC_TIMESTAMP, PA_OPT_TIMESTAMP_DEFAULT},   {OPT_FLOAT_AS_DOUBLE, PA_OPT_FLOAT_IS_DOUBLE},
        {OPT_ALLOW_NULLS_BY_DEFAULT, PA_OPT_NULLS_BY_DEFAULT}, {OPT_PERCENT_AS_COMMENT, PA_OPT_PERCENT_COMMENT},
        {OPT_ESCAPE_CHARACTER, PA_OPT_BACKSLASH_ESCAPES},      {OPT_PRESERVE_SOURCE_FORMAT, PA_OPT_KEEP_SOURCE},
    };
    for (const Case &c : cases) {
        for (uint32_t value : {0u, 1u}) {
            Connection conn;
            opt_set(&conn.options, c.option, value);
            conn_parse_options_copy(&o, &conn);
            EXPECT_EQ((o.flags & c.bit) != 0, value == 1) << "option " << c.option;
        }
    }
    Connection conn;
    opt_set(&conn.options, OPT_PRECISION, 12);
    opt_set(&conn.options, OPT_MIN_PASSWORD_LENGTH, 6);
    opt_set_text(&conn.options, OPT_VERIFY_PASSWORD_FUNCTION, "dba.check_pw");
    uint8_t set[PA_KEYWORD_SET_BYTES] = {0x10};
    opt_set_keyword_set(&conn.options, OPT_NON_KEYWORDS, set);
    conn.flags = 0x40;
    conn_parse_options_copy(&o, &conn);
    EXPECT_EQ(o.decimal_digits, 12);
    EXPECT_EQ(o.min_password_length, 6);
    EXPECT_EQ(o.verify_passwords, 1);
    ASSERT_NE(o.keyword_set, nullptr);
    EXPECT_EQ(o.keyword_set[0], 0x10);
    EXPECT_EQ(o.connection_flag, 0x40u);
    // Without a connection: the stored options.
    pa_ParseOptions stored;
    ps_stored_parse_options(&stored);
    conn_parse_options_copy(&o, nullptr);
    EXPECT_EQ(o.flags, stored.flags);
}

// Values of the non_keywords option read into the keyword set the
// connection's parses demote: "SELECT top FROM t" reads top as a column once
// the set holds it, and the same list can be given again while it is set.
TEST(FrontParse, NonKeywordsValuesBecomeTheKeywordSet) {
    struct Case {
        std::string text;
        bool ok;
        int demoted;  // words in the set (-1: not asked)
    } cases[] = {
        {"top", true, 1},          {"top, select", true, 2},  {" top ,, xml ", true, 2}, {"keywords_4_0", true, 102},
        {"", true, 0},             {"set", false, 0},         {"top,option", false, 0},    {"rows", false, 0},
        {"'top'", false, 0},       {"top;", false, 0},        {"keywords_4_1", false, 0},  {bytes("top\0,set"), false, 0},
    };
    Connection conn;
    for (const Case &c : cases) {
        uint8_t set[PA_KEYWORD_SET_BYTES];
        memset(set, 0xAA, sizeof set);
        EXPECT_EQ(ps_parse_keyword_set(&conn, c.text.data(), c.text.size(), set), c.ok) << c.text;
        EXPECT_EQ(int(pa_keyword_set_count(set)), c.demoted) << c.text;
    }
    const char *text = "SELECT top FROM t";
    EXPECT_EQ(parse(&conn, text), nullptr) << "top is reserved";
    uint8_t set[PA_KEYWORD_SET_BYTES];
    ASSERT_TRUE(ps_parse_keyword_set(&conn, "top", 3, set));
    opt_set_keyword_set(&conn.options, OPT_NON_KEYWORDS, set);
    a_parsed_statement *p = parse(&conn, text);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(print(p).find("top"), std::string::npos) << print(p);
    ps_parse_free(p);
    uint8_t again[PA_KEYWORD_SET_BYTES];
    EXPECT_TRUE(ps_parse_keyword_set(&conn, "top", 3, again)) << "listed again while it is demoted";
    EXPECT_EQ(memcmp(again, set, sizeof set), 0);
    // Stored definitions keep every keyword reserved.
    EXPECT_EQ(parse(&conn, text, 0, PS_DIALECT_ANY, PS_PARSE_STORED | PS_PARSE_NO_RAISE), nullptr);
}

TEST(FrontParse, KindsAndDialects) {
    Connection conn;
    struct Case {
        const char *text;
        uint32_t dialects;
        int kind;
        int dialect;
    } cases[] = {
        {"SELECT a FROM t", PS_DIALECT_ANY, 19, 0},
        {"DELETE FROM t WHERE a = 1", PS_DIALECT_ANY, 7, 0},
        {"INSERT INTO t VALUES (1)", PS_DIALECT_ANY, 18, 0},
        {"UPDATE t SET a = 2", PS_DIALECT_ANY, 20, 0},
        {"DELETE t FROM t, u WHERE t.a = u.a", PS_DIALECT_ANY, 7, 0},
        {"BEGIN TRANSACTION", PS_DIALECT_ANY, 58, 0},
        {"COMMIT", PS_DIALECT_ANY, 22, 0},
        // Constructs only the second dialect has mark the statement.
        {"SELECT a = b FROM t", PS_DIALECT_ANY, 19, 1},
        {"COMMIT TRANSACTION", PS_DIALECT_ANY, 22, 1},
        {"ROLLBACK TRAN", PS_DIALECT_ANY, 21, 1},
        {"PRINT 'a' PRINT 'b'", PS_DIALECT_ANY, 92, 1},
        {"CREATE PROC p AS SELECT 1", PS_DIALECT_ANY, 43, 1},
        // The second dialect alone reads a batch.
        {"UPDATE t SET a = 2", PS_DIALECT_SECOND, 92, 1},
        {"SELECT a FROM t", PS_DIALECT_SECOND, 92, 1},
        {"SELECT a FROM t", PS_DIALECT_NATIVE, 19, 0},
    };
    for (const Case &c : cases) {
        a_parsed_statement *p = parse(&conn, c.text, 0, c.dialects);
        ASSERT_NE(p, nullptr) << c.text;
        EXPECT_EQ(p->kind, c.kind) << c.text;
        EXPECT_EQ(p->dialect, c.dialect) << c.text;
        EXPECT_EQ(p->status.code, PA_STATUS_SUCCESS) << c.text;
        ASSERT_NE(p->text, nullptr) << c.text;
        EXPECT_STREQ(p->text, c.text) << "the statement keeps its own text";
        ps_parse_free(p);
    }
    // A connection of the second dialect tries it first.
    conn.dialect = 1;
    a_parsed_statement *p = parse(&conn, "UPDATE t SET a = 2");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, 92);
    EXPECT_EQ(p->parse_kind, 5);
    ps_parse_free(p);
    // A statement only the server's own grammar reads falls back to it.
    p = parse(&conn, "CREATE PROCEDURE p () BEGIN SELECT 1 END");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, 43);
    EXPECT_EQ(p->parse_kind, 0);
    ps_parse_free(p);
}

TEST(FrontParse, Modes) {
    Connection conn;
    struct Case {
        int mode;
        const char *text;
        bool ok;
        uint32_t node_type;  // the record's node type (0: not asked)
    } cases[] = {
        {1, "a + 1", true, E_ADD},
        {1, "a +", false, 0},
        {2, "CHECK (a > 1 AND b < 2)", true, E_CHECK_ITEM},
        {2, "a > 1 AND b < 2", false, 0},
        {3, "a > 1 AND b < 2", true, E_AND},
        {3, "a >", false, 0},
        {4, "SET x = 1", true, 0},
        {4, "RETURN 1", true, 0},
        {8, "(SELECT a FROM t)", true, E_SELECT},
        {8, "a + 1", true, E_ADD},
        {9, "a + 1", true, E_ADD},
        {9, "f(a)", true, E_USER_FUNC},
        {10, "a", false, 0},
        {-1, "a", false, 0},
    };
    for (const Case &c : cases) {
        pa_ParseStatus st;
        a_parsed_statement *p = parse(&conn, c.text, c.mode, PS_DIALECT_ANY, PS_PARSE_NO_RAISE, &st);
        EXPECT_EQ(p != nullptr, c.ok) << c.mode << " " << c.text;
        if (p == nullptr) {
            EXPECT_EQ(st.code, PA_STATUS_SYNTAX_ERROR) << c.text;
            continue;
        }
        EXPECT_EQ(p->mode, c.mode);
        if (c.mode == 4) {
            EXPECT_EQ(p->kind, PA_KIND_PROCEDURE_UNIT) << c.text;
        }
        const pa_Node *n = static_cast<const pa_Node *>(p->root->record);
        if (c.node_type != 0) {
            ASSERT_NE(n, nullptr) << c.text;
            EXPECT_EQ(n->type, c.node_type) << c.text;
        }
        // Mode 8 marks a query expression; mode 9 says whether every node is
        // of the simple kinds (a user function is not).
        if (c.mode == 8 && n->type == E_SELECT) {
            EXPECT_TRUE(static_cast<const pa_Block *>(n)->block_flags & 0x01) << c.text;
        }
        if (c.mode == 9) {
            EXPECT_EQ((p->root->flags1 & 0x10) != 0, n->type == E_ADD) << c.text;
        }
        ps_parse_free(p);
    }
}

// Mode 2 reads a CHECK clause into a statement of kind 0 whose record is a
// nameless CHECK item: its condition is the one mode 3 reads from the text
// between the parentheses, a star of a subquery reads as the integer 1, and
// the item prints back as a CHECK clause that reads again to the same item.
TEST(FrontParse, CheckConstraintMode) {
    Request r;
    struct Case {
        const char *text;
        const char *condition;  // the same condition for mode 3; none: the text is refused
        int line;               // the error's line (refused texts)
        const char *token;      // the error's token (refused texts; none: not asked)
    } cases[] = {
        {"CHECK (a > 0)", "a > 0", 0, nullptr},
        {"check(a between 1 and 5)", "a between 1 and 5", 0, nullptr},
        {"CHECK (a IN (1, 2) AND b IS NOT NULL OR c LIKE 'x%')", "a IN (1, 2) AND b IS NOT NULL OR c LIKE 'x%'", 0,
         nullptr},
        {"CHECK ((a > 0))", "(a > 0)", 0, nullptr},
        {"CHECK (a > 0) CHECK ON COMMIT", "a > 0", 0, nullptr},
        {"\n  CHECK (\n a <> b)", "a <> b", 0, nullptr},
        {"CHECK (NOT EXISTS (SELECT * FROM t WHERE t.a = b))", "NOT EXISTS (SELECT 1 FROM t WHERE t.a = b)", 0,
         nullptr},
        // Refused: no CHECK word, no parentheses, a name, a bad or missing
        // condition, anything after the clause.
        {"a > 0", nullptr, 1, "a"},
        {"CHECK a > 0", nullptr, 1, "a"},
        {"CONSTRAINT c CHECK (a > 0)", nullptr, 1, "CONSTRAINT"},
        {"CHECK (a >)", nullptr, 1, ")"},
        {"CHECK ()", nullptr, 1, ")"},
        {"CHECK (a > 0", nullptr, 1, nullptr},
        {"CHECK (a > 0) x", nullptr, 1, "x"},
        {"CHECK (a > 0);", nullptr, 1, ";"},
        {"CHECK (a > 0),\nCHECK (b > 0)", nullptr, 1, ","},
        {"CHECK (SELECT a FROM t)", nullptr, 1, nullptr},
        {"", nullptr, 1, nullptr},
    };
    for (const Case &c : cases) {
        pa_ParseStatus st;
        a_parsed_statement *p = parse(&r.conn, c.text, 2, PS_DIALECT_ANY, PS_PARSE_NO_RAISE, &st);
        if (c.condition == nullptr) {
            EXPECT_EQ(p, nullptr) << c.text;
            EXPECT_EQ(st.code, PA_STATUS_SYNTAX_ERROR) << c.text;
            EXPECT_EQ(st.line, c.line) << c.text;
            if (c.token != nullptr) {
                EXPECT_STREQ(st.text, c.token) << c.text;
            }
            ps_parse_free(p);
            continue;
        }
        ASSERT_NE(p, nullptr) << c.text << ": " << st.code << " " << st.text;
        EXPECT_EQ(p->mode, 2);
        EXPECT_EQ(p->parse_kind, 2);
        EXPECT_EQ(p->kind, PA_KIND_CREATE_DBSPACE) << "a statement of kind 0";
        const pa_Node *n = static_cast<const pa_Node *>(p->root->record);
        ASSERT_NE(n, nullptr) << c.text;
        ASSERT_EQ(n->type, uint32_t(E_CHECK_ITEM)) << c.text;
        const pa_CheckItem *item = static_cast<const pa_CheckItem *>(n);
        EXPECT_EQ(item->check_name, nullptr) << c.text;
        EXPECT_EQ(item->next_item, nullptr) << c.text;
        EXPECT_EQ(item->check_flags, 0) << c.text;
        a_parsed_statement *alone = parse(&r.conn, c.condition, 3);
        ASSERT_NE(alone, nullptr) << c.condition;
        EXPECT_EQ(ddl_print::node(item->condition), ddl_print::node(static_cast<const pa_Node *>(alone->root->record)))
            << c.text;
        ps_parse_free(alone);
        // Printed as a CHECK clause (without one outer pair of parentheses
        // of the condition), it reads back to the same condition and
        // prints the same again.
        a_string *s = ps_unparse_to_string(&r.conn, item, PA_UNPARSE_CHECK, true);
        ASSERT_NE(s, nullptr) << c.text;
        const std::string printed = string_text(s);
        dbstr_release(s);
        a_parsed_statement *again = parse(&r.conn, printed.c_str(), 2);
        ASSERT_NE(again, nullptr) << printed;
        const pa_CheckItem *read = static_cast<const pa_CheckItem *>(again->root->record);
        const pa_Node *inner = item->condition->type == E_PAREN
                                   ? static_cast<const pa_Unary *>(item->condition)->operand
                                   : item->condition;
        EXPECT_EQ(ddl_print::node(read->condition), ddl_print::node(inner)) << c.text << " printed [" << printed << "]";
        s = ps_unparse_to_string(&r.conn, read, PA_UNPARSE_CHECK, true);
        EXPECT_EQ(string_text(s), printed) << c.text;
        dbstr_release(s);
        ps_parse_free(again);
        ps_parse_free(p);
    }
    // A refused CHECK text raises 659 into the request like any other.
    EXPECT_EQ(ps_parse_statement("CHECK (a >)", 11, 2, nullptr), nullptr);
    EXPECT_EQ(err_current_index(), ERR_SYNTAX);
    EXPECT_STREQ(req_error_param(&r.req.error, 0), ")");
    err_clear();
}

TEST(FrontParse, ErrorRaisedWithPositionFirstStands) {
    Request r;
    const char *bad = "SELECT a\n  FROM t x y";
    pa_ParseStatus st;
    EXPECT_EQ(ps_parse_statement(bad, strlen(bad), 0, &st), nullptr);
    EXPECT_EQ(st.code, PA_STATUS_SYNTAX_ERROR);
    EXPECT_EQ(err_current_index(), ERR_SYNTAX);
    const a_request_error_state &e = r.req.error;
    ASSERT_EQ(e.param_count, 3);
    EXPECT_STREQ(req_error_param(&e, 0), "y");
    EXPECT_STREQ(req_error_param(&e, 1), "2");
    EXPECT_EQ(std::to_string(st.offset), req_error_param(&e, 2));
    // A second failure leaves the first error standing.
    const char *other = "SELEKT 1";
    EXPECT_EQ(ps_parse_statement(other, strlen(other), 0, nullptr), nullptr);
    EXPECT_STREQ(req_error_param(&e, 0), "y");
    // A good text raises nothing.
    err_clear();
    a_parsed_statement *p = ps_parse_statement("SELECT 1", 8, 0, nullptr);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
    ps_parse_free(p);
}

// Both dialects fail: the error that got further stands, whichever dialect
// was tried first; the second dialect alone reports its own.
TEST(FrontParse, ModeZeroReportsTheFurtherError) {
    Connection conn;
    const char *text = "CREATE PROC p AS SELECT 1 FROM";
    for (uint8_t dialect : {0, 1}) {
        conn.dialect = dialect;
        pa_ParseStatus st;
        EXPECT_EQ(parse(&conn, text, 0, PS_DIALECT_ANY, PS_PARSE_NO_RAISE, &st), nullptr);
        EXPECT_EQ(st.offset, 30) << int(dialect);
        EXPECT_STREQ(st.text, "the end of the statement");
    }
    pa_ParseStatus st;
    EXPECT_EQ(parse(&conn, text, 0, PS_DIALECT_SECOND, PS_PARSE_NO_RAISE, &st), nullptr);
    EXPECT_EQ(st.offset, 7);
    EXPECT_STREQ(st.text, "PROC");
    // A tie reports the same position from either side.
    const char *tie = "SELECT a FROM t x y z";
    EXPECT_EQ(parse(&conn, tie, 0, PS_DIALECT_ANY, PS_PARSE_NO_RAISE, &st), nullptr);
    EXPECT_STREQ(st.text, "y");
}

TEST(FrontParse, FailuresLeaveNoHeapPages) {
    {
        a_heap_handle h = 0;
        const int32_t before = counted_heap_pages();
        heap_create(&h, HEAP_KIND_PLAIN);
        ASSERT_GT(counted_heap_pages(), before) << "the counting page source serves the heaps";
        heap_destroy(&h);
    }
    Request r;
    const char *bad[] = {"SELECT a FROM t WHERE", "SELECT (((a", "CREATE TABLE t (a INT", "UPDATE t SET", "x y z",
                         "SELECT 'unterminated", "DELETE FROM t WHERE a IN (SELECT b FROM u WHERE"};
    // Warm up the parser's lazily built tables first.
    for (const char *t : bad) ps_parse_free(parse(&r.conn, t));
    const int32_t before = counted_heap_pages();
    // Bad texts of the other modes too (a CHECK clause, a condition, an
    // expression).
    const struct {
        int mode;
        const char *text;
    } other[] = {{2, "CHECK (a >"}, {2, "a > 0"}, {2, "CHECK (a > 0) b"}, {3, "a > AND"}, {1, "f(a,"}};
    for (const auto &o : other) ps_parse_free(parse(&r.conn, o.text, o.mode));
    for (int i = 0; i < 200; ++i) {
        for (const char *t : bad) {
            EXPECT_EQ(ps_parse_statement(t, strlen(t), 0, nullptr), nullptr) << t;
            err_clear();
        }
        for (const auto &o : other) {
            EXPECT_EQ(ps_parse_statement(o.text, strlen(o.text), o.mode, nullptr), nullptr) << o.text;
            err_clear();
        }
    }
    EXPECT_EQ(counted_heap_pages(), before);
    // Good parses freed give their pages back too.
    for (int i = 0; i < 50; ++i) ps_parse_free(ps_parse_statement("SELECT a, b FROM t WHERE c = 1", 30, 0, nullptr));
    EXPECT_EQ(counted_heap_pages(), before);
}

// A NUL byte ends the text for the lexer, so a text with more after one
// would run cut short ("DELETE FROM t" without its WHERE clause): such a
// text is refused in every mode and through the stored-definition entry,
// with the syntax error at the NUL, at the line and offset the lexer gives
// a wrong token (an exclamation mark, which no statement has) in its place.
// NULs that only trail a text end it.
TEST(FrontParse, ANulByteNeverCutsAText) {
    Request r;
    struct Case {
        int mode;
        std::string text;  // the NUL is where the wrong token is in the same text with '!'
        int line;
    } cases[] = {
        {0, bytes("DELETE FROM t\0 WHERE a = 1"), 1},
        {0, bytes("UPDATE t SET a = b  \0\0 WHERE b = 2"), 1},
        {0, bytes("\n\n  SELECT a\r\n  FROM t\n\0WHERE b = 2"), 3},
        {0, bytes("SELECT '\0' FROM t"), 1},
        {0, bytes("\0SELECT 1"), 1},
        {0, bytes(" \n \0SELECT 1"), 1},
        {3, bytes("a = 1\0 OR b = 2"), 1},
        {1, bytes("a\0 + 1"), 1},
        {2, bytes("CHECK (a > 0)\0 CHECK (b > 0)"), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, c.text.find('\0')));
        const size_t at = c.text.find('\0');
        ASSERT_NE(at, std::string::npos);
        std::string wrong = c.text;
        for (char &ch : wrong)
            if (ch == '\0') ch = '!';
        pa_ParseStatus lexer, st;
        ps_parse_free(ps_parse_statement_ex(&r.conn, wrong.data(), wrong.size(), c.mode, nullptr, PS_DIALECT_NATIVE,
                                            PS_PARSE_NO_RAISE, &lexer));
        a_parsed_statement *p = ps_parse_statement_ex(&r.conn, c.text.data(), c.text.size(), c.mode, nullptr,
                                                      PS_DIALECT_ANY, PS_PARSE_NO_RAISE, &st);
        EXPECT_EQ(p, nullptr);
        ps_parse_free(p);
        EXPECT_EQ(st.code, PA_STATUS_SYNTAX_ERROR);
        EXPECT_STREQ(st.text, "\\0");
        EXPECT_EQ(st.line, c.line);
        if (c.text.compare(0, 8, "SELECT '") != 0) {
            EXPECT_EQ(st.line, lexer.line) << "the lexer's line of the token in its place";
            EXPECT_EQ(st.offset, lexer.offset) << "the lexer's offset of the token in its place";
        }
        // The stored-definition entry refuses it too, and both raise it
        // into the request with the position.
        EXPECT_EQ(ps_parse_stored_definition(nullptr, &r.conn, c.text.data(), c.text.size(), c.mode), nullptr);
        EXPECT_EQ(err_current_index(), ERR_SYNTAX);
        EXPECT_STREQ(req_error_param(&r.req.error, 0), "\\0");
        EXPECT_EQ(req_error_param(&r.req.error, 1), std::to_string(c.line));
        EXPECT_EQ(req_error_param(&r.req.error, 2), std::to_string(st.offset));
        err_clear();
        EXPECT_EQ(ps_parse_statement(c.text.data(), c.text.size(), c.mode, nullptr), nullptr);
        EXPECT_EQ(err_current_index(), ERR_SYNTAX);
        err_clear();
    }
    // The offset counts characters as the lexer does: under a UTF-8
    // collation the two bytes of one character before the NUL are one.
    {
        Utf8TableCollation collation;
        ASSERT_TRUE(collation.ok);
        Connection utf8;
        utf8.name_collation = collation.get();
        std::string text = bytes("SELECT '\xc3\xa9\xe6\x97\xa5' FROM t\0 x");
        pa_ParseStatus st, lexer;
        EXPECT_EQ(ps_parse_statement_ex(&utf8, text.data(), text.size(), 0, nullptr, PS_DIALECT_ANY,
                                        PS_PARSE_NO_RAISE, &st),
                  nullptr);
        text[text.find('\0')] = '!';
        ps_parse_free(ps_parse_statement_ex(&utf8, text.data(), text.size(), 0, nullptr, PS_DIALECT_NATIVE,
                                            PS_PARSE_NO_RAISE, &lexer));
        EXPECT_EQ(lexer.offset, 19);
        EXPECT_EQ(st.offset, lexer.offset);
    }
    // Trailing NULs end the text where it ends.
    const std::string trailing = bytes("SELECT a FROM t\0\0");
    a_parsed_statement *p = ps_parse_statement_ex(&r.conn, trailing.data(), trailing.size(), 0, nullptr,
                                                  PS_DIALECT_ANY, PS_PARSE_NO_RAISE, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, 19);
    ps_parse_free(p);
}

// A stored view reads the same under every setting of the connection's
// parse options; read with the connection's options it would not.
TEST(FrontParse, StoredViewIgnoresConnectionOptions) {
    const char *view = "CREATE VIEW \"v\" AS SELECT \"a\", 'x\\ty', b % 2, 0x1F FROM \"t\" WHERE c = @d";
    Connection base;
    a_parsed_statement *ref = parse(&base, view, 0, PS_DIALECT_ANY, PS_PARSE_STORED);
    ASSERT_NE(ref, nullptr);
    const std::string expected = print(ref);
    ps_parse_free(ref);
    struct Setting {
        uint32_t option;
        uint32_t value;
    } settings[] = {
        {OPT_QUOTED_IDENTIFIER, 0}, {OPT_PERCENT_AS_COMMENT, 1}, {OPT_PERCENT_AS_COMMENT, 0},
        {OPT_ESCAPE_CHARACTER, 0},  {OPT_KSQL_HEX_CONSTANT, 1},  {OPT_PRESERVE_SOURCE_FORMAT, 1},
        {OPT_PRECISION, 5},         {OPT_FLOAT_AS_DOUBLE, 1},    {OPT_SQL_FLAGGER_ERROR_LEVEL, 0x8001},
    };
    bool some_setting_matters = false;
    for (const Setting &s : settings) {
        Connection c;
        opt_set(&c.options, s.option, s.value);
        a_parsed_statement *p = parse(&c, view, 0, PS_DIALECT_ANY, PS_PARSE_STORED);
        ASSERT_NE(p, nullptr) << s.option;
        EXPECT_EQ(print(p), expected) << "option " << s.option;
        ps_parse_free(p);
        a_parsed_statement *q = parse(&c, view, 0, PS_DIALECT_ANY, PS_PARSE_NO_RAISE);
        if (q == nullptr || print(q) != expected) some_setting_matters = true;
        ps_parse_free(q);
    }
    EXPECT_TRUE(some_setting_matters) << "the connection's options do change a parse of its own text";
    // Nor do the connection's dialect (the second one would read the query
    // as a batch holding it) and its keyword set; the stored-definition
    // entry and the compile road of a view read it the same way.
    Connection second, demoting;
    second.dialect = 1;
    uint8_t set[PA_KEYWORD_SET_BYTES];
    ASSERT_TRUE(ps_parse_keyword_set(&demoting, "view,select,from,where", 22, set));
    opt_set_keyword_set(&demoting.options, OPT_NON_KEYWORDS, set);
    const char *query = "SELECT \"a\", b FROM \"t\" WHERE c = 1";
    a_parsed_statement *q = parse(&base, query, 0, PS_DIALECT_ANY, PS_PARSE_STORED);
    ASSERT_NE(q, nullptr);
    const std::string expected_query = print(q);
    ps_parse_free(q);
    for (Connection *c : {&second, &demoting}) {
        a_parsed_statement *p = parse(c, view, 0, PS_DIALECT_ANY, PS_PARSE_STORED);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(print(p), expected) << "dialect " << int(c->dialect);
        ps_parse_free(p);
        RequestHeap heap;
        pa_Statement *root = ps_parse_stored_definition(heap.owner(), c, view, strlen(view), 0);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(ddl_print::statement(root), expected) << "dialect " << int(c->dialect);
        a_parsed_statement *out = nullptr;
        ASSERT_EQ(ps_parse_with_context(nullptr, c, query, strlen(query), &out, 0), PA_STATUS_SUCCESS);
        EXPECT_EQ(out->kind, 19) << "dialect " << int(c->dialect);
        EXPECT_EQ(print(out), expected_query) << "dialect " << int(c->dialect);
        ps_parse_free(out);
        q = parse(c, query);
        EXPECT_TRUE(q == nullptr || print(q) != expected_query) << "the connection's own text reads its way";
        ps_parse_free(q);
    }
}

TEST(FrontParse, UnparsedStatementsParseAgainEqual) {
    Request r;
    const char *texts[] = {
        "SELECT a, b + 1 AS c FROM t WHERE a > 2 ORDER BY b",
        "INSERT INTO t (a, b) VALUES (1, 'x')",
        "UPDATE t SET a = a + 1 WHERE b IS NULL",
        "DELETE FROM t WHERE a IN (SELECT b FROM u)",
        "SELECT a = b FROM t",
        "PRINT 'a' PRINT 'b'",
        "CREATE VIEW v AS SELECT a FROM t",
        "CREATE TABLE t (a INT NOT NULL, b VARCHAR(10), PRIMARY KEY (a))",
        "SELECT \"a b\", [c d] FROM \"select\" WHERE e LIKE 'x\\%' ESCAPE '\\'",
        "SELECT a FROM t WHERE b = 'it''s' AND c BETWEEN 1 AND 2 ORDER BY a",
        "SELECT a FROM t JOIN u ON t.a = u.a AND t.b > 1 GROUP BY a HAVING COUNT(*) > 1 AND MAX(b) < 3",
        "SELECT a FROM t WHERE a = 1 OR b = 2 AND NOT c = 3",
        "DELETE FROM t WHERE a = 1 AND (b = 2 OR c = 3)",
    };
    // Printed and read again under the connection's own settings too:
    // without quoted identifiers (names print in brackets), and without
    // backslash escapes.
    struct Setting {
        uint32_t option, value;
    } settings[] = {{OPT_QUOTED_IDENTIFIER, 1}, {OPT_QUOTED_IDENTIFIER, 0}, {OPT_ESCAPE_CHARACTER, 0}};
    for (const Setting &setting : settings)
    for (const char *t : texts) {
        SCOPED_TRACE(std::to_string(setting.option) + "=" + std::to_string(setting.value));
        Connection fresh;
        opt_set(&r.conn.options, OPT_QUOTED_IDENTIFIER, opt_get(&fresh.options, OPT_QUOTED_IDENTIFIER));
        opt_set(&r.conn.options, OPT_ESCAPE_CHARACTER, opt_get(&fresh.options, OPT_ESCAPE_CHARACTER));
        a_parsed_statement *first = parse(&r.conn, t);
        opt_set(&r.conn.options, setting.option, setting.value);
        ASSERT_NE(first, nullptr) << t;
        a_string *s = ps_unparse_statement(nullptr, first->root);
        ASSERT_NE(s, nullptr) << t;
        const std::string printed = string_text(s);
        dbstr_release(s);
        a_parsed_statement *second = parse(&r.conn, printed.c_str());
        ASSERT_NE(second, nullptr) << printed;
        EXPECT_EQ(without_parens(print(second)), without_parens(print(first))) << t << " printed [" << printed << "]";
        // And it prints the same text again.
        a_string *again = ps_unparse_statement(nullptr, second->root);
        EXPECT_EQ(string_text(again), printed) << t;
        dbstr_release(again);
        ps_parse_free(second);
        // The value forms give the same text.
        a_value v;
        val_init(v);
        ASSERT_TRUE(ps_unparse_to_value(v, first->root));
        EXPECT_EQ(string_text(val_string(v)), printed);
        val_release(v);
        ps_parse_free(first);
    }
    // An expression as SQL text.
    a_parsed_statement *e = parse(&r.conn, "a+ 1 *b", 1);
    ASSERT_NE(e, nullptr);
    a_string *s = ps_node_to_sql_text(nullptr, static_cast<const pa_Node *>(e->root->record), true);
    EXPECT_EQ(string_text(s), "a+1*b");
    dbstr_release(s);
    ps_parse_free(e);
}

TEST(FrontParse, ThirtyTwoThreadsGiveTheTreesOfOne) {
    const char *texts[] = {
        "SELECT a, b FROM t WHERE a > 1",     "INSERT INTO t VALUES (1, 'two')", "UPDATE t SET a = 2 WHERE b = 'x'",
        "DELETE FROM t WHERE a < 0",          "SELECT a = b FROM t",             "PRINT 'a' PRINT 'b'",
        "SELECT a FROM t x y",                "CREATE PROC p AS SELECT 1 FROM",
    };
    std::vector<std::string> expected;
    {
        Connection c;
        for (const char *t : texts) {
            pa_ParseStatus st;
            a_parsed_statement *p = parse(&c, t, 0, PS_DIALECT_ANY, PS_PARSE_NO_RAISE, &st);
            expected.push_back(p != nullptr ? print(p) : "error " + std::to_string(st.offset) + " " + st.text);
            ps_parse_free(p);
        }
    }
    std::atomic<int> mismatches{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
        threads.emplace_back([&, i] {
            Request r;
            r.conn.dialect = 0;
            ready.fetch_add(1);
            while (ready.load() < 32) std::this_thread::yield();
            for (int round = 0; round < 20; ++round) {
                for (size_t k = 0; k < sizeof texts / sizeof *texts; ++k) {
                    const char *t = texts[(k + size_t(i)) % (sizeof texts / sizeof *texts)];
                    const size_t at = (k + size_t(i)) % (sizeof texts / sizeof *texts);
                    pa_ParseStatus st;
                    a_parsed_statement *p = ps_parse_statement(t, strlen(t), 0, &st);
                    const std::string got =
                        p != nullptr ? print(p) : "error " + std::to_string(st.offset) + " " + st.text;
                    if (got != expected[at]) mismatches.fetch_add(1);
                    ps_parse_free(p);
                    err_clear();
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(FrontParse, IdentifiersAndCopies) {
    struct Case {
        const char *name;
        bool quotes;
    } cases[] = {{"abc", false}, {"a_1", false}, {"1a", true}, {"select", true}, {"a b", true}, {"", true}};
    for (const Case &c : cases) EXPECT_EQ(ps_identifier_needs_quotes(c.name), c.quotes) << c.name;
    char *copy = heap_strdup_len("hello world", 5);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "hello");
    heap_free(copy);
    copy = heap_strdup_len("whole", -1);
    EXPECT_STREQ(copy, "whole");
    heap_free(copy);
    EXPECT_EQ(heap_strdup_len(nullptr, 3), nullptr);
}

}  // namespace
