// The option prologue: a statement list printed with option ids runs inside
// a block that first sets each option to the connection's current value
// and afterwards back to its default. Each part of the block reads back:
// the settings with the values as they were, the statement as the same
// statement, for a corpus in both statement kinds, and printing again is
// stable; ids above 122, reserved rows and hidden values print nothing;
// values print whole however long, quoted so they read back unchanged.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ddl/options.h"
#include "engine/parser/constants.h"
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

// What the prologue text consists of, each part parsed on its own: the
// option settings before and after (name, value text, "-" for none) and the
// statement text between. The parts stand on lines of their own, the block
// opens with "begin" and closes with "end".
struct Block {
    std::vector<std::string> before, after;
    std::string body;
};

std::string setting_of(const pa_Statement *s) {
    const pa_OptionSetting *o = static_cast<const pa_OptionSetting *>(s->record);
    std::string t = o->name != nullptr ? o->name : "?";
    t += (o->setting_flags & PA_SETTING_TEMPORARY) ? " temporary" : " permanent";
    if (o->value == nullptr || o->value->type == E_NULL) return t + " -";
    if (o->value->type != E_STRING) return t + " <not a string>";
    const pa_Constant *v = static_cast<const pa_Constant *>(o->value);
    return t + " '" + chain_string(v) + "'";
}

::testing::AssertionResult block_of(const std::string &text, size_t settings, Block *out) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return ::testing::AssertionFailure() << "no line end after the last line";
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() < 2 * settings + 3 || lines.front() != "begin" || lines.back() != "end")
        return ::testing::AssertionFailure() << "not a block of " << settings << " settings";
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        std::string &l = lines[i];
        if (l.compare(0, 2, "  ") != 0) return ::testing::AssertionFailure() << "line " << i << " not indented";
        l.erase(0, 2);
    }
    auto setting = [&](const std::string &line, std::vector<std::string> *to) -> ::testing::AssertionResult {
        if (line.empty() || line.back() != ';') return ::testing::AssertionFailure() << "no ';' after " << line;
        ParseRun r(line.substr(0, line.size() - 1), 0, nullptr, nullptr, FLAGS);
        if (!r.ok() || r.root == nullptr || r.root->kind != PA_KIND_SET_OPTION)
            return ::testing::AssertionFailure() << "not an option setting: " << line << " " << r.status.text;
        to->push_back(setting_of(r.root));
        return ::testing::AssertionSuccess();
    };
    for (size_t i = 0; i < settings; ++i) {
        ::testing::AssertionResult a = setting(lines[1 + i], &out->before);
        if (!a) return a;
        a = setting(lines[lines.size() - 1 - settings + i], &out->after);
        if (!a) return a;
    }
    for (size_t i = 1 + settings; i < lines.size() - 1 - settings; ++i) out->body += (out->body.empty() ? "" : "\n") + lines[i];
    // The statement's ";", and a comment kept on its last line after it.
    size_t semi = out->body.rfind(';');
    if (semi == std::string::npos || (semi + 1 < out->body.size() && out->body.compare(semi + 1, 3, " --") != 0 &&
                                      out->body.compare(semi + 1, 3, " /*") != 0))
        return ::testing::AssertionFailure() << "no ';' after the statement";
    out->body.erase(semi, 1);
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

TEST_F(Prologue, CorpusParsesBackAsTheBlockAroundTheSameStatements) {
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
            Block b;
            ASSERT_TRUE(block_of(p.text, ids.size(), &b)) << "printed: [" << p.text << "]";
            EXPECT_EQ(b.before, expected);
            std::vector<std::string> reset;
            for (const std::string &e : expected) reset.push_back(e.substr(0, e.find(' ')) + " temporary -");
            EXPECT_EQ(b.after, reset);
            ParseRun second(b.body, 0, nullptr, nullptr, FLAGS);
            ASSERT_TRUE(second.ok()) << "printed: [" << p.text << "] " << second.status.text;
            EXPECT_EQ(ddl_print::statement(second.root), ddl_print::statement(first.root)) << "printed: [" << p.text << "]";
            // Stable: the same prologue around the statement read back.
            EXPECT_EQ(unparse(&conn, second.root, kind, ids).text, p.text);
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
    Block b;
    ASSERT_TRUE(block_of(p.text, 1, &b)) << p.text;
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
}

}  // namespace
