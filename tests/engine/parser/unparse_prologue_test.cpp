// The option prologue: a statement list printed with option ids runs inside
// a block that first sets each option to the connection's current value
// and afterwards back to its default. The whole block reads back as one
// compound statement: the settings with the values as they were, the
// statement as the same statement, for a corpus in both statement kinds,
// and printing again is stable; ids above 122, reserved rows and hidden values print nothing;
// values print whole however long, quoted so they read back unchanged.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ddl/options.h"
#include "engine/parser/constants.h"
#include "engine/parser/definitions.h"
#include "engine/parser/procedural_builders.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statement_kinds.h"
#include "engine/parser/unparser.h"
#include "engine/parser/utility_builders.h"
#include "engine/request/connection.h"
#include "tests/engine/parser/ddl_print.h"
#include "tests/engine/parser/parse_support.h"
#include "utils/streams/ut_stream.h"

namespace {

constexpr uint32_t FLAGS = PA_OPT_USER_FUNCTIONS | PA_OPT_QUOTED_IDENTIFIER | PA_OPT_NULLS_BY_DEFAULT;

struct Printed {
    int result = 0;
    int code = 0;
    std::string text;
};

Printed unparse(Connection *conn, const pa_Statement *root, uint32_t kind, const std::vector<uint32_t> &ids,
                uint16_t dialect = PA_DIALECT_SERVER) {
    pa_ParseOptions options = default_parse_options();
    options.flags = FLAGS;
    pa_UnparseSettings settings{&options, dialect, false, true};
    std::vector<char> area(1 << 16);
    UTBufOStream out(area.data(), unsigned(area.size()));
    pa_ParseStatus status;
    Printed p;
    p.result = pa_unparse(&out, nullptr, conn, nullptr, &settings, &status, root, kind, false, false,
                          uint32_t(ids.size()), ids.data());
    p.code = status.code;
    p.text.assign(area.data(), out.Length());
    return p;
}

// The whole printed block reads back as one statement where the grammar
// takes a compound statement (a procedure body, parse entry 4): "begin",
// the option settings with the values as they were, the statement, the
// settings back to their defaults (name, value text, "-" for none) and
// "end", each on a line of its own and the inner ones indented.
constexpr int PROCEDURE_LIST = 4;

struct Block {
    std::vector<std::string> before, after;
    const pa_Statement *statement = nullptr;  // in the read-back tree
    const pa_Statement *root = nullptr;
};

std::string setting_of(const pa_Statement *s) {
    if (s->kind != PA_KIND_SET_OPTION) return "not an option setting: kind " + std::to_string(s->kind);
    const pa_OptionSetting *o = static_cast<const pa_OptionSetting *>(s->record);
    std::string t = o->name != nullptr ? o->name : "?";
    t += (o->setting_flags & PA_SETTING_TEMPORARY) ? " temporary" : " permanent";
    if (o->value == nullptr || o->value->type == E_NULL) return t + " -";
    if (o->value->type != E_STRING) return t + " <not a string>";
    // An interned constant's next piece is a link of the statement's
    // constant tree unless the text is a chain.
    const pa_Constant *v = static_cast<const pa_Constant *>(o->value);
    return t + " '" + ((v->text_flags & PA_TEXT_CHAINED) ? chain_string(v) : std::string(v->text, v->text_len)) + "'";
}

::testing::AssertionResult block_of(const ParseRun &whole, const std::string &text, size_t settings, Block *out) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return ::testing::AssertionFailure() << "no line end after the last line";
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() < 2 * settings + 3 || lines.front() != "begin" || lines.back() != "end")
        return ::testing::AssertionFailure() << "not a block of " << settings << " settings";
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        if (lines[i].compare(0, 2, "  ") != 0) return ::testing::AssertionFailure() << "line " << i << " not indented";
    if (!whole.ok() || whole.root == nullptr)
        return ::testing::AssertionFailure() << "does not read back: " << whole.status.text << " at "
                                             << whole.status.offset;
    out->root = whole.root;
    const pa_Statement *body = static_cast<const pa_RoutineDefinition *>(whole.root->record)->body;
    if (whole.root->kind != PA_KIND_PROCEDURE_UNIT || body == nullptr || body->kind != PA_KIND_COMPOUND ||
        body->next != nullptr)
        return ::testing::AssertionFailure() << "not one compound statement";
    const pa_Compound *block = static_cast<const pa_Compound *>(body->record);
    if (block->declarations != nullptr || block->handlers != nullptr || block->label != nullptr || block->atomic)
        return ::testing::AssertionFailure() << "not a plain block";
    std::vector<const pa_Statement *> inner;
    for (const pa_Statement *s = block->statements; s != nullptr; s = s->next) inner.push_back(s);
    if (inner.size() != 2 * settings + 1)
        return ::testing::AssertionFailure() << inner.size() << " statements in the block";
    for (size_t i = 0; i < settings; ++i) {
        out->before.push_back(setting_of(inner[i]));
        out->after.push_back(setting_of(inner[settings + 1 + i]));
    }
    out->statement = inner[settings];
    return ::testing::AssertionSuccess();
}

struct Prologue : ::testing::Test {
    Connection conn;
    Prologue() {
        opt_set(&conn.options, OPT_BLOCKING, 0);
        opt_set_text(&conn.options, OPT_DATE_FORMAT, "DD 'de' MMM\\YYYY");
        opt_set(&conn.options, OPT_ISOLATION_LEVEL, 4);
        opt_set_text(&conn.options, OPT_SECURE_FEATURE_KEY, "s3cret");
    }
};

TEST_F(Prologue, ExactText) {
    ParseRun first("SELECT a FROM t WHERE b = 1", 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(first.ok()) << first.status.text;
    Printed p = unparse(&conn, first.root, PA_UNPARSE_STATEMENTS,
                        {OPT_BLOCKING / 2, OPT_PRECISION / 2, 123, 46, OPT_SECURE_FEATURE_KEY / 2, 500});
    ASSERT_EQ(p.result, 1) << p.code;
    EXPECT_EQ(p.text,
              "begin\n"
              "  set temporary option blocking = 'Off';\n"
              "  set temporary option \"precision\" = '30';\n"
              "  select a from t where b = 1;\n"
              "  set temporary option blocking = ;\n"
              "  set temporary option \"precision\" = ;\n"
              "end\n");
    // Without ids there is no prologue.
    Printed plain = unparse(&conn, first.root, PA_UNPARSE_STATEMENTS, {});
    EXPECT_EQ(plain.text, "select a from t where b = 1");
    // Ids that give nothing still give the block around the statement.
    Printed none = unparse(&conn, first.root, PA_UNPARSE_STATEMENTS, {123, 52});
    EXPECT_EQ(none.text, "begin\n  select a from t where b = 1;\nend\n");
}

TEST_F(Prologue, CorpusReadsBackAsOneBlockAroundTheSameStatements) {
    const std::vector<uint32_t> ids = {OPT_BLOCKING / 2, OPT_DATE_FORMAT / 2, OPT_ISOLATION_LEVEL / 2,
                                       OPT_NON_KEYWORDS / 2, OPT_SORT_COLLATION / 2};
    const std::vector<std::string> expected = {
        "blocking temporary 'Off'", "date_format temporary 'DD 'de' MMM\\YYYY'",
        "isolation_level temporary 'Snapshot'", "non_keywords temporary ''", "sort_collation temporary 'Internal'"};
    const char *const corpus[] = {
        "SELECT a, b + 1 AS c FROM o.t WHERE b BETWEEN 1 AND 5 ORDER BY 1",
        "SELECT DISTINCT x FROM t1 JOIN t2 ON t1.k = t2.k GROUP BY x HAVING count(*) > 2",
        "INSERT INTO t (a, b) VALUES (1, 'two')",
        "UPDATE t SET a = a - -1 WHERE b IN (1, 2)",
        "DELETE FROM t WHERE NOT a = 5.0",
        "SET OPTION public.x = 'y'",
        "COMMIT",
        "CREATE TABLE t (a INT NOT NULL, b VARCHAR(10) DEFAULT 'x', PRIMARY KEY (a))",
        "SELECT * FROM p(1, b = 'x') WITH (c INT) AS q -- kept\n",
        "-- first\nSELECT a\n  FROM t -- second\n /* third */ WHERE a > 0",
    };
    for (uint32_t kind : {PA_UNPARSE_STATEMENTS, PA_UNPARSE_STATEMENTS_NOTED}) {
        for (const char *text : corpus) {
            SCOPED_TRACE(std::string(text) + (kind == PA_UNPARSE_STATEMENTS ? "" : " (kind 6)"));
            ParseRun first(text, 0, nullptr, nullptr, FLAGS);
            ASSERT_TRUE(first.ok()) << first.status.text;
            Printed p = unparse(&conn, first.root, kind, ids);
            ASSERT_EQ(p.result, 1) << p.code;
            ParseRun whole(p.text, PROCEDURE_LIST, nullptr, nullptr, FLAGS);
            Block b;
            ASSERT_TRUE(block_of(whole, p.text, ids.size(), &b)) << "printed: [" << p.text << "]";
            EXPECT_EQ(b.before, expected);
            std::vector<std::string> reset;
            for (const std::string &e : expected) reset.push_back(e.substr(0, e.find(' ')) + " temporary -");
            EXPECT_EQ(b.after, reset);
            EXPECT_EQ(ddl_print::statement(b.statement), ddl_print::statement(first.root)) << "printed: [" << p.text << "]";
            // Stable: the statement read back, with the comments kept with
            // the text, prints the same block again.
            pa_Statement alone = *b.statement;
            alone.next = nullptr;
            alone.line_records = b.root->line_records;
            EXPECT_EQ(unparse(&conn, &alone, kind, ids).text, p.text);
        }
    }
}

// A value longer than the 128 bytes a first ask takes is printed whole: a
// cut value would set the option to something else.
TEST_F(Prologue, LongValuePrintsWhole) {
    std::string format(400, 'Y');
    format[200] = '\'';
    opt_set_text(&conn.options, OPT_DATE_FORMAT, format.c_str());
    ParseRun first("COMMIT", 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(first.ok());
    Printed p = unparse(&conn, first.root, PA_UNPARSE_STATEMENTS, {OPT_DATE_FORMAT / 2});
    ASSERT_EQ(p.result, 1) << p.code;
    ParseRun whole(p.text, PROCEDURE_LIST, nullptr, nullptr, FLAGS);
    Block b;
    ASSERT_TRUE(block_of(whole, p.text, 1, &b)) << p.text;
    EXPECT_EQ(b.before[0], "date_format temporary '" + format + "'");
}

// Without a connection no option can be asked: the block holds only the
// statement.
TEST(PrologueWithoutConnection, OnlyTheBlock) {
    ParseRun first("COMMIT", 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(first.ok());
    Printed p = unparse(nullptr, first.root, PA_UNPARSE_STATEMENTS, {0, 2});
    ASSERT_EQ(p.result, 1) << p.code;
    EXPECT_EQ(p.text, "begin\n  commit work;\nend\n");
    ParseRun whole(p.text, PROCEDURE_LIST, nullptr, nullptr, FLAGS);
    Block b;
    ASSERT_TRUE(block_of(whole, p.text, 0, &b)) << p.text;
    EXPECT_EQ(b.statement->kind, PA_KIND_COMMIT);
}

}  // namespace
