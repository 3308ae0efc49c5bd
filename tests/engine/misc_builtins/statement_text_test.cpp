// The statement-text built-ins over a table of statements of both
// dialects: the dialect's name, the texts printed in either dialect (and
// printed back), the error position of a text neither dialect reads, and
// sqlflagger's answers and its refusal of a bad level.
#include <gtest/gtest.h>

#include "engine/builtins/statement_text_builtins.h"
#include "engine/request/statement_front.h"
#include "tests/engine/misc_builtins/misc_call.h"
#include "utils/messages/err_table.h"

namespace {

class StatementText : public MiscCallFixture {
protected:
    std::string text_of(int (*cb)(dfm_CallFrame *), const std::string &arg) {
        const auto o = call(cb, D_LONG_VARCHAR, {Text(arg)});
        EXPECT_EQ(o.error, 0) << arg;
        EXPECT_FALSE(o.null) << arg;
        return o.text;
    }
};

TEST_F(StatementText, DialectsAndTranslationsOfATableOfStatements) {
    const struct {
        const char *text;
        const char *dialect;
        const char *native;  // tarrowsql
        const char *second;  // kolvarsql
        bool same_meaning;   // both printings mean the same in either dialect
    } cases[] = {
        {"SELECT a FROM t", "Tarrow-SQL", "select a from t", "select a from t", true},
        {"DELETE FROM t WHERE a = 1", "Tarrow-SQL", "delete from t where a = 1", "delete from t where a = 1", true},
        {"INSERT INTO t VALUES (1)", "Tarrow-SQL", "insert into t values( 1) ", "insert into t values( 1) ", true},
        {"UPDATE t SET a = 2", "Tarrow-SQL", "update t set a = 2", "update t set a = 2", true},
        {"SELECT a = b FROM t", "Kolvar-SQL", "select b as a from t", "select a=b from t", true},
        {"COMMIT TRANSACTION", "Kolvar-SQL", "commit transaction", "commit transaction", true},
        {"ROLLBACK TRAN", "Kolvar-SQL", "rollback transaction", "rollback transaction", true},
        {"PRINT 'a' PRINT 'b'", "Kolvar-SQL", "print 'a';\nprint 'b'", "print 'a'\nprint 'b'", true},
        // A procedure of the second dialect goes on after an error: printed
        // in the server's dialect it says so.
        {"CREATE PROCEDURE p () BEGIN SELECT 1 END", "Tarrow-SQL", "create procedure\np()\nbegin\n  select 1\nend",
         "create procedure\np as\nbegin\n  select 1\nend", false},
        {"CREATE PROC p AS SELECT 1", "Kolvar-SQL",
         "create procedure\np()\non exception resume\nbegin\n  select 1\nend\n", "create procedure\np as\nselect 1",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_of(fcn_sqldialect, c.text), c.dialect);
        const std::string native = text_of(fcn_tarrowsql, c.text);
        const std::string second = text_of(fcn_kolvarsql, c.text);
        EXPECT_EQ(native, c.native);
        EXPECT_EQ(second, c.second);
        if (!c.same_meaning) continue;
        // What either printing says reads back as the same statement.
        EXPECT_EQ(text_of(fcn_tarrowsql, second), native);
        EXPECT_EQ(text_of(fcn_kolvarsql, native), second);
        EXPECT_EQ(text_of(fcn_tarrowsql, native), native);
    }
    EXPECT_EQ(text_of(fcn_sqldialect, "select b as a from t"), "Tarrow-SQL");
    EXPECT_EQ(text_of(fcn_sqldialect, "select a=b from t"), "Kolvar-SQL");
}

TEST_F(StatementText, ATextNeitherDialectReadsGivesTheErrorPosition) {
    const char *text = "CREATE PROC p AS SELECT 1 FROM";
    for (auto cb : {fcn_sqldialect, fcn_tarrowsql, fcn_kolvarsql}) {
        const auto o = call(cb, D_LONG_VARCHAR, {Text(text)});
        EXPECT_EQ(o.error, 0);
        EXPECT_EQ(o.text, "Error at character 30");
    }
    EXPECT_TRUE(call(fcn_sqldialect, D_LONG_VARCHAR, {Null(D_LONG_VARCHAR)}).null);
}

TEST_F(StatementText, FlaggerAnswersAndRefusals) {
    EXPECT_EQ(call(fcn_sqlflagger, D_LONG_VARCHAR, {Text("SQL:2003/Core"), Text("select a from t")}).text, "00000");
    EXPECT_EQ(call(fcn_sqlflagger, D_LONG_VARCHAR, {Text("sql:2003/core"), Text("select a from t")}).text, "00000");
    // A text that does not parse: its SQLSTATE and message.
    const auto bad = call(fcn_sqlflagger, D_LONG_VARCHAR, {Text("SQL:2003/Core"), Text("select from where")});
    EXPECT_EQ(bad.error, 0);
    ASSERT_GE(bad.text.size(), 6u);
    EXPECT_EQ(bad.text.substr(0, 6), "42W04 ");
    // A construct outside the entry level is flagged with the flagger's own
    // SQLSTATE, and the flagger's error is not left behind.
    const auto flagged = call(fcn_sqlflagger, D_LONG_VARCHAR, {Text("SQL:1992/Entry"), Text("USE @db")});
    EXPECT_EQ(flagged.error, 0);
    EXPECT_NE(flagged.text, "00000");
    EXPECT_EQ(call(fcn_sqlflagger, D_LONG_VARCHAR, {Text("SQL:1992/Entry"), Text("USE db")}).text, "00000");
    EXPECT_EQ(call(fcn_sqlflagger, D_LONG_VARCHAR, {Text("Off"), Text("USE @db")}).text, "00000");
    // Bad levels and empty arguments raise -735 and answer NULL.
    for (const auto &args : std::vector<std::vector<Arg>>{{Text("bogus"), Text("select 1")},
                                                          {Text(""), Text("select 1")},
                                                          {Text("SQL:2003/Core"), Text("")}}) {
        const auto o = call(fcn_sqlflagger, D_LONG_VARCHAR, args);
        EXPECT_TRUE(o.null);
        ASSERT_NE(o.error, 0);
        EXPECT_EQ(err_table[o.error].sqlcode, -735);
    }
}

}  // namespace
