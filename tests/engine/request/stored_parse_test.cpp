// Stored definitions: the fixed options read a kept text one way (quoted
// names, backslash escapes, % as modulo, user functions allowed), and a text
// that does not parse raises its status into the request with the token,
// line and offset, the first error standing.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "engine/parser/statement_kinds.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/stored_parse.h"
#include "tests/engine/parser/ddl_print.h"
#include "tests/engine/store/request_heap.h"

namespace {

std::string stored_print(const char *text, int kind, Connection *c = nullptr) {
    RequestHeap heap;
    pa_Statement *root = ps_parse_stored_definition(heap.owner(), c, text, strlen(text), kind);
    return root != nullptr ? ddl_print::statement(root) : std::string("<none>");
}

TEST(StoredParse, FixedOptions) {
    pa_ParseOptions o;
    ps_stored_parse_options(&o);
    EXPECT_EQ(o.flags & (PA_OPT_AT_HOSTVARS | PA_OPT_PERCENT_COMMENT | PA_OPT_KEEP_SOURCE), 0u);
    EXPECT_EQ(o.flags & (PA_OPT_QUOTED_IDENTIFIER | PA_OPT_BACKSLASH_ESCAPES),
              PA_OPT_QUOTED_IDENTIFIER | PA_OPT_BACKSLASH_ESCAPES);
    EXPECT_EQ(o.decimal_digits, 30);
    EXPECT_EQ(o.keyword_set, nullptr);
}

// The texts read under the fixed options as the unparser meant them when it
// kept them: each print holds the node that reading makes.
TEST(StoredParse, TextsReadOneWay) {
    struct Case {
        const char *text;
        int kind;
        const char *holds;
    } cases[] = {
        {"SELECT \"a\" FROM \"t\"", 0, "[a{"},         // double quotes: a name, not a string
        {"SELECT a % 2 FROM t", 0, "MOD(a"},           // % is the modulo operator
        {"SELECT 'x\\x41' FROM t", 0, "'xA'"},         // backslash escapes
        {"SELECT f(a) FROM t", 0, "USER_FUNC(f"},      // a user function parses
        {"a > 1 AND \"b\" IS NULL", 3, "IS_NULL(b{"},  // a CHECK condition
        {"1 + 2 * 3", 1, "ADD(1"},                     // a default expression
    };
    for (const Case &c : cases) EXPECT_NE(stored_print(c.text, c.kind).find(c.holds), std::string::npos) << c.text;
}

TEST(StoredParse, FailureRaisedWithPosition) {
    Connection conn;
    a_request req;
    req.connection = &conn;
    RequestScope scope(&req);
    RequestHeap heap;
    const char *bad = "SELECT a\n  FROM t WHERE";
    pa_ParseStatus st;
    EXPECT_EQ(ps_parse_stored_definition(heap.owner(), &conn, bad, strlen(bad), 0, &st), nullptr);
    EXPECT_EQ(st.code, PA_STATUS_SYNTAX_ERROR);
    EXPECT_EQ(err_current_index(), ERR_SYNTAX);
    const a_request_error_state &e = req.error;
    ASSERT_EQ(e.param_count, 3);
    EXPECT_STREQ(req_error_param(&e, 0), st.text);
    EXPECT_STREQ(req_error_param(&e, 1), "2");
    EXPECT_EQ(std::to_string(st.offset), req_error_param(&e, 2));

    // A second failure leaves the first error standing.
    const char *other = "SELEKT 1";
    EXPECT_EQ(ps_parse_stored_definition(heap.owner(), &conn, other, strlen(other), 0), nullptr);
    EXPECT_STREQ(req_error_param(&e, 1), "2");

    // A good text raises nothing.
    err_clear();
    const char *good = "SELECT 1";
    EXPECT_NE(ps_parse_stored_definition(heap.owner(), &conn, good, strlen(good), 0), nullptr);
    EXPECT_EQ(err_current_index(), ERR_SUCCESS);
}

}  // namespace
