// The miscellaneous, statement-text and property built-ins called from SQL
// text: parsed, built through their factories, compiled and run, and (where
// the factory evaluates) evaluated from the parse tree while building. The
// answers are the callbacks' on the same arguments and the server's
// property table; a property or database named by text is asked by its
// number, a missing database is the current one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/builtins/misc_builtins.h"
#include "engine/builtins/property_builtins.h"
#include "engine/builtins/server_properties.h"
#include "engine/builtins/statement_text_builtins.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/machine/dfm_compile.h"
#include "engine/procs/proc_frames.h"
#include "engine/request/statement_front.h"
#include "engine/request/properties.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/misc_builtins/misc_call.h"
#include "tests/support/run_program.h"
#include "utils/messages/msg_output.h"

namespace {

enum : int { ID_DB_ID = 49, ID_PROPERTY_NUMBER = 143 };

class SqlCalls : public MiscCallFixture {
protected:
    void SetUp() override {
        MiscCallFixture::SetUp();
        blt_registry_start();
        dfm_installCompiler();
    }
    struct Answer {
        std::string text;  // the value's text, "NULL", or "E<entry>"
        a_dfe_domain domain{};
        int children = -1;
        const a_dfe_meta *meta = nullptr;
        std::vector<int> child_ids;  // the built-in id of each child that is a call, else -1
    };
    static std::string text_of(const a_value &v) {
        if (v.null) return "NULL";
        if (v.owner == VAL_OWNER_STRING) {
            a_string *s = val_string(v);
            return s != nullptr ? read_all(s) : std::string();
        }
        return std::to_string(val_get_int64(v));
    }
    std::string failure() {
        std::string t = "E" + std::to_string(err_current_index());
        err_clear();
        return t;
    }
    // Built without folding, compiled and run.
    Answer run(const std::string &sql) {
        Answer a;
        Build b(&conn);
        b.heap->noFolding = true;
        Parsed p(sql);
        dfe_Base *n = b.builder.BuildExpr(p.node());
        if (err_pending() || n == nullptr) {
            a.text = err_pending() ? failure() : "none";
            return a;
        }
        a.domain = n->domain;
        a.children = int(n->ChildCount());
        a.meta = n->meta;
        for (uint32_t i = 0; i < n->ChildCount(); ++i) {
            dfe_Base *c = n->Child(i);
            a.child_ids.push_back(c != nullptr && c->meta != nullptr && c->IsKind(DFE_KIND_BuiltinFunction) ? c->meta->id
                                                                                                           : -1);
        }
        a_value v;
        val_init(v);
        const bool ok = n->IsConstant() ? n->GetConstantValue(v) : dfm_evaluateNow(v, n, &b.manager, nullptr, nullptr);
        a.text = err_pending() ? failure() : ok ? text_of(v) : "none";
        val_release(v);
        return a;
    }
    // Evaluated from the parse tree while building (the factory's own
    // evaluation): "none" when it offers none.
    std::string evaluated(const std::string &sql) {
        Build b(&conn);
        Parsed p(sql);
        a_value v;
        val_init(v);
        const bool ok = b.builder.EvaluateConstant(p.node(), v);
        std::string t = err_pending() ? failure() : ok ? text_of(v) : "none";
        val_release(v);
        return t;
    }
    bool derived(const std::string &sql, a_dfe_domain *d) {
        Build b(&conn);
        Parsed p(sql);
        const bool ok = b.builder.DeriveDomain(p.node(), *d);
        if (err_pending()) err_clear();
        return ok;
    }
    std::string server_value(int n, int32_t a = 0) {
        a_prop_value v;
        return server_property_value(n, a, nullptr, &v) ? std::string(v.text) : "NULL";
    }
};

std::string tool(const std::vector<std::string> &args) {
    const ProgramResult r = run_capture(args);
    EXPECT_TRUE(r.started) << args[0];
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A property named by text is asked by its number: property('Platform') is
// property(171), the server's "UNIX"; the operating system's answers are
// its tools'; the second argument 0 is asked only of the message
// properties; unknown names give NULL.
TEST_F(SqlCalls, PropertiesByNameAndNumberGiveTheServersAnswers) {
    const struct {
        const char *sql;
        std::string want;
    } cases[] = {
        {"property('Platform')", "UNIX"},
        {"property('platform')", "UNIX"},
        {"property(171)", "UNIX"},
        {"property('171')", "UNIX"},
        {"property(180)", "10.0.1.3715"},
        {"property(172)", tool({"uname", "-s", "-r", "-v"})},
        {"property(227)", tool({"hostname"}).substr(0, 63)},
        {"property(217)", tool({"getconf", "_NPROCESSORS_ONLN"})},
        {"property(171, 0)", "NULL"},
        {"property('nosuch')", "NULL"},
        {"property(NULL)", "NULL"},
        {"property_name(171)", "Platform"},
        {"property_number('Platform')", "171"},
        {"property_name(property_number('platform'))", "Platform"},
    };
    for (const auto &c : cases) {
        const Answer a = run(c.sql);
        EXPECT_EQ(a.text, c.want) << c.sql;
        const std::string e = evaluated(c.sql);
        EXPECT_TRUE(e == "none" || e == c.want) << c.sql << ": evaluated " << e;
    }
    // property(175, 0) answers (line 0 of the message list); a line asked by
    // its number is that line.
    msg_list_append_line("h83 sql line");
    const Answer m = run("property(175, 0)");
    EXPECT_NE(m.text, "NULL");
    EXPECT_EQ(m.text, server_value(175, 0));
    const std::string newest = server_value(174);
    const Answer last = run("property('MessageText', " + newest + ")");
    EXPECT_EQ(last.text, "h83 sql line");
}

// The argument rules of the property factories, seen in the nodes built:
// a text property becomes property_number(text), a text database db_id(text),
// a missing database db_id(); a numeric argument stays; results are
// varchar(32000), db_name's varchar(128) (an int result stays an int); the
// domain asked before building agrees.
TEST_F(SqlCalls, PropertyArgumentsAreWrappedAsTheirFactoriesSay) {
    const struct {
        const char *sql;
        int children;
        std::vector<int> ids;
        int length;
    } cases[] = {
        {"property('Platform')", 1, {ID_PROPERTY_NUMBER}, 32000},
        {"property(171)", 1, {-1}, 32000},
        {"connection_property('Name')", 1, {ID_PROPERTY_NUMBER}, 32000},
        {"connection_property(171, 0)", 2, {-1, -1}, 32000},
        {"db_property('Name')", 2, {ID_PROPERTY_NUMBER, ID_DB_ID}, 32000},
        {"db_property('Name', 'nosuchdb')", 2, {ID_PROPERTY_NUMBER, ID_DB_ID}, 32000},
        {"db_property(153, 0)", 2, {-1, -1}, 32000},
        {"db_extended_property('Name')", 1, {ID_PROPERTY_NUMBER}, 32000},
        {"db_extended_property(153, 'x', 'nosuchdb')", 3, {-1, -1, ID_DB_ID}, 32000},
        // An int result keeps the int's size.
        {"next_connection(NULL)", 2, {-1, ID_DB_ID}, 4},
        {"next_connection(NULL, NULL)", 2, {-1, ID_DB_ID}, 4},
        {"property_description('Platform')", 1, {ID_PROPERTY_NUMBER}, 32000},
        {"property_name(171)", 1, {-1}, 32000},
        {"db_name()", 0, {}, 128},
        {"event_condition_name(2)", 1, {-1}, 32000},
    };
    for (const auto &c : cases) {
        const Answer a = run(c.sql);
        ASSERT_EQ(a.children, c.children) << c.sql << " " << a.text;
        EXPECT_EQ(a.child_ids, c.ids) << c.sql;
        EXPECT_EQ(int(a.domain.length), c.length) << c.sql;
        a_dfe_domain d;
        ASSERT_TRUE(derived(c.sql, &d)) << c.sql;
        EXPECT_EQ(d.domain(), a.domain.domain()) << c.sql;
        EXPECT_EQ(int(d.length), c.length) << c.sql;
    }
    // Answers through the wrapping: connection 0 is none; an unknown
    // database answers NULL; event_condition_name names its condition.
    EXPECT_EQ(run("connection_property(171, 0)").text, "NULL");
    EXPECT_EQ(run("connection_extended_property('Name', 'x', 0)").text, "NULL");
    EXPECT_EQ(run("db_property('Name', 'nosuchdb')").text, "NULL");
    EXPECT_EQ(run("event_condition_name(2)").text, "EventName");
    EXPECT_EQ(run("event_parameter('connectionid')").text, "NULL");
}

// Build-time evaluation replaces the arguments on values the same way: the
// value a call of constants evaluates to is the one it runs to.
TEST_F(SqlCalls, EvaluatedWhileBuildingAsItRuns) {
    for (const char *sql : {"property('Platform')", "property_name(171)", "property('nosuch')",
                            "property_description('Platform')", "db_property('Name', 'nosuchdb')",
                            "event_condition_name(5)", "lang_message(NULL)", "sqldialect('select 1')"}) {
        const std::string e = evaluated(sql), r = run(sql).text;
        EXPECT_EQ(e, r) << sql;
    }
}

// The miscellaneous calls of SQL: the message of -1 (row 10279) in varchar
// 254, the user id without a user, the length of long values, the dialect
// of a statement.
TEST_F(SqlCalls, MiscellaneousCallsGiveTheCallbacksAnswers) {
    const Answer m = run("lang_message(-1)");
    EXPECT_EQ(m.text, call(fcn_lang_message, D_VARCHAR, {Int(-1)}).text);
    EXPECT_NE(m.text, "NULL");
    EXPECT_EQ(m.domain.domain(), 15);
    EXPECT_EQ(int(m.domain.length), 254);
    EXPECT_EQ(run("lang_message(NULL)").text, "NULL");
    EXPECT_EQ(run("user_id()").text, "-1");
    EXPECT_EQ(run("user_id('nobody')").text, "NULL");
    EXPECT_EQ(run("datalength(CAST(12 AS int))").text, "4");
    EXPECT_EQ(run("datalength(12)").text, "2");  // a small literal is a smallint
    EXPECT_EQ(run("datalength('abc')").text, "3");
    EXPECT_EQ(run("datalength(repeat('x', 100000))").text, "100000");
    EXPECT_EQ(run("varexists('')").text, "0");
    EXPECT_EQ(run("varexists(NULL)").text, "NULL");
    const Answer d = run("sqldialect('select 1')");
    EXPECT_EQ(d.text, "Tarrow-SQL");
    EXPECT_EQ(d.domain.domain(), 16);
    EXPECT_EQ(run("sqlflagger('SQL:2003/Core', 'select 1')").text, "00000");
    EXPECT_EQ(run("sqlflagger('bogus', 'select 1')").text, "E" + std::to_string(call(fcn_sqlflagger, D_LONG_VARCHAR,
                                                                                        {Text("bogus"), Text("select 1")})
                                                                                       .error));
    EXPECT_EQ(run("@@version").text, "10.0.1.3715");
    EXPECT_EQ(run("@@spid").text, std::to_string(conn.GetNumber()));
}

// traceback() answers the connection's error-context text, which an error
// unwinding the procedure frames left: NULL before any, the statements'
// texts after, a long varchar either way.
TEST_F(SqlCalls, TracebackAnswersTheTextAnErrorLeftInTheCallStack) {
    proc_install_traceback_service();
    const Answer none = run("traceback()");
    EXPECT_EQ(none.text, "NULL");
    EXPECT_EQ(none.domain.domain(), 16);
    const char *text = "SELECT 1 / 0";
    pa_ParseStatus st;
    a_parsed_statement *statement =
        ps_parse_statement_ex(&conn, text, strlen(text), 0, nullptr, PS_DIALECT_ANY, PS_PARSE_NO_RAISE, &st);
    ASSERT_NE(statement, nullptr);
    EXPECT_FALSE(err_pending()) << err_current_index();
    proc_CallStack *stack = proc_call_stack(&conn);
    {
        ProcCallGuard call(stack, statement->root);
        proc_CallStack::SetCurrent(stack->Top(call.slot()), statement->root);
        EXPECT_TRUE(stack->NoteError(stack->Top(call.slot())));
        EXPECT_FALSE(err_pending()) << err_current_index();
    }
    EXPECT_EQ(run("traceback()").text, "select 1/0\n");
    ps_parse_free(statement);
}

}  // namespace
