// Round trips: the texts that once printed wrongly (or not at all) read
// back as they were written; what the grammar refuses stays refused; and,
// after every other test of the program, each statement any of them parsed
// through ParseRun is parsed, printed, parsed and printed again, and the two
// printed texts are equal.
#include <gtest/gtest.h>

#include <stdio.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/parser/ddl_builders.h"
#include "engine/parser/unparser.h"
#include "tests/engine/parser/parse_support.h"
#include "utils/streams/ut_stream.h"

namespace {

constexpr uint32_t FLAGS = PA_OPT_USER_FUNCTIONS | PA_OPT_QUOTED_IDENTIFIER | PA_OPT_NULLS_BY_DEFAULT;

Printed print(const pa_Statement *root, uint32_t flags) {
    return print_tree(root, PA_UNPARSE_STATEMENTS, PA_DIALECT_PER_STATEMENT, flags, true, 1 << 20);
}

// Parse, print, parse, print: "" when both prints agree, else what went
// wrong.
std::string round_trip(const std::string &text, int kind, uint32_t flags, std::string *first_print = nullptr) {
    ParseRun first(text, kind, nullptr, nullptr, flags);
    if (!first.ok()) return "does not parse: " + std::string(first.status.text);
    Printed p = print(first.root, flags);
    if (first_print != nullptr) *first_print = p.text;
    if (p.result != 1) return "does not print: " + std::to_string(p.code);
    ParseRun second(p.text, kind, nullptr, nullptr, flags);
    if (!second.ok()) return "printed [" + p.text + "] does not parse: " + second.status.text;
    Printed again = print(second.root, flags);
    if (again.result != 1) return "printed [" + p.text + "] does not print again: " + std::to_string(again.code);
    if (again.text != p.text) return "printed [" + p.text + "] then [" + again.text + "]";
    return "";
}

// After all the other tests: every statement they parsed.
// Faults the check found that are not mended yet, each with what goes
// wrong: a text beginning with one of these is skipped.
// None today (a null ends the list).
const char *const KNOWN[] = {
    nullptr,
};

class EveryParsedStatement : public ::testing::Environment {
public:
    void TearDown() override {
        ParseRun::recording() = false;
        pa_set_password_hasher(test_password_hasher);
        std::set<std::pair<std::string, std::pair<int, uint32_t>>> seen;
        size_t checked = 0;
        for (const ParseRun::Parsed &p : ParseRun::parsed_statements()) {
            if (!seen.insert({p.text, {p.kind, p.flags}}).second) continue;
            bool known = false;
            for (const char *k : KNOWN) known = known || (k != nullptr && p.text.rfind(k, 0) == 0);
            if (known) continue;
            ++checked;
            std::string wrong = round_trip(p.text, p.kind, p.flags);
            if (!wrong.empty()) ADD_FAILURE() << "round trip of [" << p.text << "] (kind " << p.kind << "): " << wrong;
        }
        pa_set_password_hasher(nullptr);
        printf("round trips of %zu parsed statements checked\n", checked);
    }
};
::testing::Environment *const every_parsed_statement = ::testing::AddGlobalTestEnvironment(new EveryParsedStatement);

}  // namespace

// A batch of more statements than a source line number can count prints
// whole, one statement a line, and reads back the same (the printer's line
// count once wrapped at 65536 and it never ended).
TEST(RoundTrip, BatchesLongerThanTheLineNumbersPrintWhole) {
    constexpr int N = 65600;
    std::string text;
    for (int i = 0; i < N; ++i) text += "select " + std::to_string(i) + "\n";
    ParseRun::recording() = false;
    ParseRun first(text, 5, nullptr, nullptr, FLAGS);
    ParseRun::recording() = true;
    ASSERT_TRUE(first.ok()) << first.status.text;
    Printed p = print_tree(first.root, PA_UNPARSE_STATEMENTS, PA_DIALECT_PER_STATEMENT, FLAGS, true, 1 << 22);
    ASSERT_EQ(p.result, 1) << p.code;
    size_t lines = 0;
    for (char c : p.text) lines += c == '\n';
    EXPECT_GE(lines + 1, size_t(N));
    EXPECT_NE(p.text.find("select 65599"), std::string::npos);
    ParseRun::recording() = false;
    ParseRun second(p.text, 5, nullptr, nullptr, FLAGS);
    ParseRun::recording() = true;
    ASSERT_TRUE(second.ok()) << second.status.text;
    Printed again = print_tree(second.root, PA_UNPARSE_STATEMENTS, PA_DIALECT_PER_STATEMENT, FLAGS, true, 1 << 22);
    EXPECT_EQ(again.text, p.text);
}

TEST(RoundTrip, TextsThatOncePrintedWrongly) {
    const struct {
        const char *text;
        int kind;
        const char *printed;
    } cases[] = {
        {"REVOKE MEMBERSHIP FROM u", 0, "revoke membership from u"},
        {"GRANT MEMBERSHIP IN GROUP g TO u", 0, "grant membership in group g to u"},
        // A stored hash of four bytes or fewer is a hexadecimal integer.
        {"GRANT CONNECT TO u IDENTIFIED BY ENCRYPTED 'abcd'", 0,
         "grant connect to u identified by encrypted 0x61626364"},
        {"GRANT CONNECT TO u IDENTIFIED BY ENCRYPTED 'ab'", 0, "grant connect to u identified by encrypted 0x6162"},
        // A keyword as a label stays a word followed by ":".
        {"from: select 1", 5, "from: select 1"},
        {"DROP MATERIALIZED VIEW o.v", 0, "drop materialized view o.v"},
        // Aliases of the second dialect: name = expression only for a
        // select item not named by an @ variable.
        {"select 1 as @a", 5, "select 1 as @a"},
        {"select 1 as a", 5, "select a=1"},
        {"select xmlforest(a AS x) from t", 5, "select xmlforest(a as x) from t"},
        // INTO @ variables: assignments only one for one.
        {"select a, b into @x from t", 5, "select a,b into @x from t"},
        {"select a into @x, @y from t", 5, "select a into @x,@y from t"},
        {"select a, b into @x, @y from t", 5, "select @x = a,@y = b from t"},
        // EXECUTE: an output name stays a name.
        {"EXECUTE p @a = 1, c OUTPUT, d", 5, "execute p @a = 1,c output,'d'"},
        {"EXECUTE p c OUT", 5, "execute p c output"},
        // OUTPUT after an @ variable and after a named argument's name is
        // kept (the argument's mark), and only there.
        {"EXECUTE p @b OUTPUT", 5, "execute p @b output"},
        {"EXECUTE p @b", 5, "execute p @b"},
        {"EXECUTE p @a = x OUTPUT", 5, "execute p @a = x output"},
        {"EXECUTE p @a = @x OUT, @b = @y", 5, "execute p @a = @x output,@b = @y"},
        {"EXECUTE @r = p @a = @x OUTPUT, @c OUTPUT", 5, "execute @r = p @a = @x output,@c output"},
        // Dropping routines and triggers inside a second-dialect batch (a
        // function's drop is a procedure's: one record).
        {"select 1\ndrop trigger tr\ndrop procedure o.p\ndrop function f", 5,
         "select 1\ndrop trigger tr\ndrop procedure\no.p\ndrop procedure\nf"},
        {"if 1 = 1 drop trigger o.tr else drop procedure p", 5, nullptr},
        // A trigger test's condition that goes on on the next line keeps
        // its lines.
        {"create trigger tr on t for update as\nif update(a)\nor update(b)\nbegin\nselect 1\nend", 0,
         "create trigger\ntr on\nt for update as\nif update(a)\nor update(b)\n  begin\n    select 1\n  end"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string printed;
        EXPECT_EQ(round_trip(c.text, c.kind, FLAGS, &printed), "");
        if (c.printed != nullptr) {
            EXPECT_EQ(printed, c.printed);
        }
    }
}

// What the grammar refuses: a comment left open at the end of the text
// while a comment inside it is still open (printed back it would gain a
// "*/" each time), EXCLUDE in a window frame, and in a second-dialect batch
// the statements that only the server's dialect has there and the
// definitions of routines and triggers.
TEST(RoundTrip, RefusedTexts) {
    const struct {
        const char *text;
        int kind;
        const char *near;
    } cases[] = {
        {"select 1 /* a /* b", 0, "/*"},
        {"select sum(a) over (order by b rows unbounded preceding exclude ties) from t", 0, "exclude"},
        {"SAVEPOINT s", 5, "SAVEPOINT"},
        {"WITH q AS (select 1 a) select * from q", 5, "WITH"},
        // A routine's or trigger's definition is a statement of its own (its
        // second-dialect body runs to the end of the text); inside a batch
        // it is refused at the word after CREATE (a batch holds CREATE
        // TABLE and the other definitions of tables).
        {"select 1 create procedure p as select 2", 5, "procedure"},
        {"print 'a'; CREATE TRIGGER tr ON t FOR INSERT AS PRINT 'x'", 5, "TRIGGER"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ParseRun run(c.text, c.kind, nullptr, nullptr, FLAGS);
        EXPECT_EQ(run.status.code, PA_STATUS_SYNTAX_ERROR);
        EXPECT_STREQ(run.status.text, c.near);
    }
    // A comment open at the end with nothing open inside it ends with the
    // text, and prints closed.
    std::string printed;
    EXPECT_EQ(round_trip("select 1 /* a b", 0, FLAGS, &printed), "");
    EXPECT_EQ(round_trip("select 1 /* a /* b */", 0, FLAGS, &printed), "");
    ParseRun closed("select 1 /* a /* b */ c */", 0, nullptr, nullptr, FLAGS);
    EXPECT_TRUE(closed.ok());
}
