// The statement-text built-ins over a database with tables: the text is
// only read, never run or bound. A statement that would change the
// database leaves it as it was, and a user learns nothing of a table by
// them: the answers for a table the user may not touch, for one it may
// and for one that does not exist are the same.
#include <string>
#include <vector>

#include "engine/builtins/statement_text_builtins.h"
#include "tests/engine/builtins_database/builtins_database.h"

namespace {

using namespace builtins_database_test;

class StatementTextOverTables : public BuiltinsDatabase {
protected:
    // Each built-in's answer on the text (sqlflagger at SQL:2003/Core).
    static std::vector<std::string> answers(DbaSession &s, const std::string &text) {
        std::vector<std::string> out;
        out.push_back(misc_call(s.c, fcn_sqlflagger, D_LONG_VARCHAR, {Text("SQL:2003/Core"), Text(text)}).text);
        for (auto cb : {fcn_sqldialect, fcn_kolvarsql, fcn_tarrowsql}) {
            const MiscOutcome o = misc_call(s.c, cb, D_LONG_VARCHAR, {Text(text)});
            EXPECT_EQ(o.error, 0) << text;
            out.push_back(o.text);
        }
        return out;
    }
    // The answers with the table's name replaced, so texts that name
    // different tables compare.
    static std::vector<std::string> renamed(std::vector<std::string> v, const std::string &from, const std::string &to) {
        for (std::string &t : v)
            for (size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size()))
                t.replace(at, from.size(), to);
        return v;
    }
};

TEST_F(StatementTextOverTables, NothingIsRunAndNoTableIsLookedAt) {
    int rows = -1;
    life_test::in_dba_session<DbaSession>(db, [&](DbaSession &) { rows = row_count("DBA", "ti"); });
    ASSERT_GE(rows, 0);
    const char *const statements[] = {
        "DELETE FROM DBA.%s",
        "UPDATE DBA.%s SET v = v + 1",
        "INSERT INTO DBA.%s (id, v) VALUES (900, 1)",
        "DROP TABLE DBA.%s",
        "SELECT id, v FROM DBA.%s WHERE id > 0",
    };
    // bob may only select from ti; a user the catalog does not know may
    // do nothing; DBA may do anything.
    const struct {
        uint32_t user;
        const char *name;
    } users[] = {{BOB, "bob"}, {UNKNOWN_USER, "ghost"}, {DBA, "DBA"}};
    for (const auto &u : users) {
        as_user(u.user, u.name, [&](DbaSession &s) {
            for (const char *pattern : statements) {
                char on_ti[128], on_none[128];
                snprintf(on_ti, sizeof on_ti, pattern, "ti");
                snprintf(on_none, sizeof on_none, pattern, "nosuchtable");
                const std::vector<std::string> a = answers(s, on_ti);
                EXPECT_EQ(a[0], "00000") << u.name << " " << on_ti;
                EXPECT_EQ(a[1], "Tarrow-SQL") << on_ti;
                EXPECT_NE(a[3].find("DBA.ti"), std::string::npos) << a[3];  // printed back, not run
                EXPECT_EQ(renamed(answers(s, on_none), "nosuchtable", "ti"), a) << u.name << " " << on_ti;
            }
            // A statement that would make a table makes none.
            EXPECT_EQ(answers(s, "CREATE TABLE made_by_text (a INT)")[0], "00000");
        });
    }
    life_test::in_dba_session<DbaSession>(db, [&](DbaSession &) {
        EXPECT_EQ(row_count("DBA", "ti"), rows);
        EXPECT_EQ(row_count("DBA", "made_by_text"), -1);
        err_clear();
    });
}

}  // namespace
