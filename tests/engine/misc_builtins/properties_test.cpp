// Server properties against the operating system's own tools (uname,
// hostname, getconf, date), the property built-ins' number and name rules,
// the request-logging words, what only a DBA is shown (the command line,
// another connection's statement), the walk over connections while others
// come and go, and the global variables' values.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/builtins/global_variables.h"
#include "engine/builtins/misc_builtins.h"
#include "engine/builtins/property_builtins.h"
#include "engine/builtins/server_properties.h"
#include "engine/protocol/stub_pres.h"
#include "engine/request/properties.h"
#include "engine/server/collations.h"
#include "engine/server/command_line.h"
#include "engine/expr/dfe_meta.h"
#include <algorithm>
#include "engine/server/server_object.h"
#include "tests/engine/misc_builtins/misc_call.h"
#include "tests/support/run_program.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/light_lock.h"
#include "engine/crypto/provider_set.h"
#include "engine/request/request_log.h"
#include "engine/server/client_links.h"
#include "engine/server/server.h"
#include "tests/support/test_files.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/messages/msg_list.h"
// Last: the network headers bring in fcntl.h, whose names the lock modes use.
#include "engine/net/strm_appconnect.h"
#include "engine/request/client_conn.h"

namespace {

std::string tool(const std::vector<std::string> &args) {
    const ProgramResult r = run_capture(args);
    EXPECT_TRUE(r.started) << args[0];
    EXPECT_EQ(r.exit_code, 0) << args[0];
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

class Properties : public MiscCallFixture {
protected:
    std::string server_value(int n, int32_t a = 0, const char *extra = nullptr) {
        a_prop_value v;
        EXPECT_TRUE(server_property_value(n, a, extra, &v)) << n;
        return v.text;
    }
    // property(n) or property(n, a) as SQL calls it.
    MiscCallFixture::Outcome property(std::vector<Arg> args) { return call(fcn_property, D_VARCHAR, args); }
};

TEST_F(Properties, OperatingSystemAnswersMatchItsTools) {
    EXPECT_EQ(server_value(172), tool({"uname", "-s", "-r", "-v"}));
    EXPECT_EQ(server_value(229), tool({"uname", "-s", "-r", "-v", "-m"}));
    EXPECT_EQ(server_value(227), tool({"hostname"}).substr(0, 63));
    // Online processors, not the ones this process may run on (nproc
    // answers those, fewer under an affinity mask).
    EXPECT_EQ(server_value(217), tool({"getconf", "_NPROCESSORS_ONLN"}));
    EXPECT_EQ(server_value(218), tool({"getconf", "_NPROCESSORS_ONLN"}));
    // date +%z is [+-]hhmm: the offset in minutes, daylight saving included.
    const std::string z = tool({"date", "+%z"});
    ASSERT_EQ(z.size(), 5u);
    const int minutes = (z[0] == '-' ? -1 : 1) * (std::stoi(z.substr(1, 2)) * 60 + std::stoi(z.substr(3, 2)));
    EXPECT_EQ(server_value(213), std::to_string(minutes));
    const std::string m = tool({"uname", "-m"});
    EXPECT_EQ(server_value(262), m == "x86_64" ? "X86_64" : m == "ia64" ? "IA64" : "X86");
    EXPECT_EQ(server_value(261), "X86");
}

TEST_F(Properties, NamesNumbersAndTheArgumentRule) {
    EXPECT_EQ(call(fcn_property_number, D_INT, {Text("Platform")}).number, 171);
    EXPECT_EQ(call(fcn_property_number, D_INT, {Text("platform")}).number, 171);
    EXPECT_EQ(call(fcn_property_number, D_INT, {Text("123")}).number, 123);
    EXPECT_EQ(call(fcn_property_number, D_INT, {Text("  +45")}).number, 45);
    EXPECT_TRUE(call(fcn_property_number, D_INT, {Text("nosuch")}).null);
    EXPECT_TRUE(call(fcn_property_number, D_INT, {Text("-1")}).null);
    EXPECT_EQ(call(fcn_property_name, D_VARCHAR, {Int(171)}).text, "Platform");
    EXPECT_TRUE(call(fcn_property_name, D_VARCHAR, {Int(100000)}).null);
    EXPECT_EQ(call(fcn_property_is_numeric, D_TINYINT, {Int(100)}).number, prop_is_numeric(100) ? 1 : 0);
    EXPECT_EQ(call(fcn_property_is_cumulative, D_TINYINT, {Int(100)}).number, prop_is_cumulative(100) ? 1 : 0);
    EXPECT_EQ(call(fcn_property_is_cumulative, D_TINYINT, {Int(400)}).number, 0);

    EXPECT_EQ(property({Int(171)}).text, "UNIX");
    EXPECT_EQ(property({Int(173)}).text, "400");
    EXPECT_EQ(property({Int(180)}).text, "10.0.1.3715");
    // A second argument of 0 is asked only of the message and function-name
    // properties.
    EXPECT_TRUE(property({Int(171), Int(0)}).null);
    EXPECT_EQ(property({Int(256), Int(0)}).text, "abs");
    EXPECT_EQ(property({Int(257), Int(2)}).text, "2");   // argn: 2 to 99 arguments
    EXPECT_EQ(property({Int(258), Int(2)}).text, "99");
    EXPECT_TRUE(property({Int(256), Int(236)}).null);    // past the SQL built-ins
    // The server counters answer; unknown numbers and rows without the
    // server scope give NULL.
    EXPECT_EQ(property({Int(100)}).text, std::to_string(server_counters(100)));
    EXPECT_TRUE(property({Int(154)}).null);
    EXPECT_TRUE(property({Int(99999)}).null);
    EXPECT_TRUE(property({Int(-5)}).null);
}

TEST_F(Properties, MessageLinesAnswerByNumber) {
    msg_list_append_line("h83 first line");
    msg_list_append_line("h83 second line");
    const int newest = std::stoi(server_value(174));
    ASSERT_GE(newest, 1);
    EXPECT_EQ(property({Int(176), Int(newest)}).text, "h83 second line");
    EXPECT_EQ(property({Int(176), Int(newest - 1)}).text, "h83 first line");
    const std::string message = property({Int(175), Int(newest)}).text;
    EXPECT_NE(message.find("h83 second line"), std::string::npos);
    EXPECT_GT(message.size(), std::string("h83 second line").size());  // the time comes first
    EXPECT_TRUE(property({Int(176), Int(newest + 1000)}).null);
}

TEST_F(Properties, RequestLoggingWords) {
    const struct {
        uint32_t flags;
        const char *words;
    } cases[] = {
        {0x00, "NONE"},         {0x01, "SQL"},           {0x01 | 0x08, "SQL+plan"},
        {0x08, ""},             {0x80, "+blocks"},       {0x01 | 0x02 | 0x04, "SQL+other+hostvars"},
        {0x01 | 0x10 | 0x20, "SQL+procedures+triggers"}, {0x01 | 0x80, "SQL+blocks"},
        {0xBF, "ALL"},          {0xFF, "ALL+replace"},   {0x01 | 0x40, "SQL+replace"},
    };
    for (const auto &c : cases) {
        char text[128];
        request_logging_words(c.flags, text, sizeof text);
        EXPECT_STREQ(text, c.words) << c.flags;
        srv_set_request_logging(c.flags);
        EXPECT_EQ(property({Int(186)}).text, c.words) << c.flags;
    }
    srv_set_request_logging(0);
}

TEST_F(Properties, CharSetSchemes) {
    EXPECT_FALSE(property({Int(197)}).null);
    a_prop_value v;
    EXPECT_FALSE(server_property_value(197, 0, "XYZ", &v));
    const char *iana = charset_label_text(2);
    if (iana != nullptr) {
        EXPECT_TRUE(server_property_value(197, 0, "IANA", &v));
        EXPECT_STREQ(v.text, iana);
    }
}

TEST_F(Properties, TheCommandLineAndFileNamesAnswerADbaOnly) {
    static char a0[] = "orvsrv", a1[] = "-n", a2[] = "demo", a3[] = "-ek", a4[] = "topsecretkey", a5[] = "-skalsosecret",
                a6[] = "-su", a7[] = "pw12345", a8[] = "last.odb";
    static char *argv[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, nullptr};
    srv_keep_command_line(9, argv);
    // The request log and the message log, each with a name of its own.
    const std::string dir = make_scratch_dir("file_names");
    const std::string request_log = dir + "/requests.log", message_log = dir + "/messages.log";
    ASSERT_TRUE(reqlog_start(request_log.c_str()));
    DBMsgList *list = msg_server_list();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(msg_list_open_log(list, message_log.c_str()));
    // Not a DBA (no user): nothing.
    for (int n : {230, 263, 187, 270, 316}) EXPECT_TRUE(property({Int(n)}).null) << n;
    // An internal connection has every authority.
    conn.log_flags |= CONN_LOG_INTERNAL;
    const std::string line = property({Int(230)}).text;
    EXPECT_EQ(line, "-n demo -ek **** -sk **** -su **** last.odb ");
    for (const char *secret : {"topsecretkey", "alsosecret", "pw12345"}) EXPECT_EQ(line.find(secret), std::string::npos);
    EXPECT_FALSE(property({Int(263)}).null);
    EXPECT_EQ(property({Int(187)}).text, request_log);
    EXPECT_EQ(property({Int(270)}).text, message_log);
    EXPECT_EQ(property({Int(316)}).text, "");  // no web client, so no web-client log
    // Every switch whose value is a secret is masked, attached or apart.
    static char b0[] = "orvsrv", b1[] = "-dp", b2[] = "dbapassword", b3[] = "-ecsimple,tls(certificate_password=cpw)",
                b4[] = "-xa", b5[] = "auth=arbiterpw;port=1", b6[] = "db.odb", b7[] = "-xp",
                b8[] = "partner1=(host=h);auth=mirrorpw", b9[] = "-gn", b10[] = "8";
    static char *bargv[] = {b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, nullptr};
    srv_keep_command_line(11, bargv);
    const std::string masked = property({Int(230)}).text;
    EXPECT_EQ(masked, "-dp **** -ec **** -xa **** db.odb -xp **** -gn 8 ");
    for (const char *secret : {"dbapassword", "cpw", "arbiterpw", "mirrorpw"})
        EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
    conn.log_flags &= uint8_t(~CONN_LOG_INTERNAL);
    srv_keep_command_line(0, nullptr);
    reqlog_stop();
    list->lock();
    msg_list_close_log(list);
    list->unlock();
    conn.log_flags |= CONN_LOG_INTERNAL;
    EXPECT_EQ(property({Int(187)}).text, "");
    EXPECT_EQ(property({Int(270)}).text, "");
    conn.log_flags &= uint8_t(~CONN_LOG_INTERNAL);
}

// The settings the server runs with, each as the part of the server that
// keeps it reports it; those that need the server started answer nothing
// before.
TEST_F(Properties, ServerSettingsAsTheServerKeepsThem) {
    Server *server = srv_current();
    ASSERT_NE(server, nullptr);
    server->startup_finished.store(0);
    for (int n : {184, 192, 260}) EXPECT_TRUE(property({Int(n)}).null) << n;
    server->startup_finished.store(1);
    strm_appconnect_policy policy;
    conn_set_login_policy(policy);
    EXPECT_EQ(property({Int(192)}).text, "120");  // unset
    EXPECT_EQ(property({Int(260)}).text, "0");
    policy.liveness = 30;
    policy.idle_minutes = 15;
    conn_set_login_policy(policy);
    EXPECT_EQ(property({Int(192)}).text, "30");
    EXPECT_EQ(property({Int(260)}).text, "15");
    conn_set_login_policy(strm_appconnect_policy());
    // No stop time: "none"; one armed two hours ahead: that time, as the
    // connection's timestamp picture writes it (date tells the expected
    // minute, read before and after in case a minute passes between).
    env_notifier_set_quitting_clock(0);
    EXPECT_EQ(property({Int(184)}).text, "none");
    const std::string before = tool({"date", "-d", "+2 hours", "+%Y-%m-%d %H:%M"});
    env_notifier_set_quitting_time(120);
    const std::string quitting = property({Int(184)}).text;
    const std::string after = tool({"date", "-d", "+2 hours", "+%Y-%m-%d %H:%M"});
    env_notifier_set_quitting_clock(0);
    ASSERT_EQ(quitting.size(), std::string("YYYY-MM-DD HH:NN:SS.SSS").size()) << quitting;
    const std::string minute = quitting.substr(0, 16);
    EXPECT_TRUE(minute == before || minute == after) << quitting << " " << before << " " << after;
    server->startup_finished.store(0);

    const LanguageDef *language = lang_default(false);
    const struct {
        int n;
        std::string value;
    } cases[] = {
        {188, "0"},  // one request log file, no size limit
        {189, "0"},
        {200, language != nullptr && language->name != nullptr ? language->name : "unknown"},
        {205, cs_context().IcuAvailable() ? "UCA" : "UTF8BIN"},
        {267, std::to_string(srv_live_workers())},
        {277, ""},  // no HTTP listeners run
        {278, ""},
        {315, "No"},
        {319, crypto_providers().rsa_available() ? "Yes" : "No"},
        {320, crypto_providers().ecc_available() ? "Yes" : "No"},
    };
    for (const auto &c : cases) EXPECT_EQ(property({Int(c.n)}).text, c.value) << c.n;
    DBMsgList *list = msg_server_list();
    ASSERT_NE(list, nullptr);
    list->max_log_size = 1048576;
    EXPECT_EQ(property({Int(313)}).text, "1048576");
    list->max_log_size = 0;
    EXPECT_EQ(property({Int(313)}).text, "0");
}

TEST_F(Properties, AnotherConnectionsStatementIsShownToADbaOnly) {
    Server *server = srv_current();
    ASSERT_NE(server, nullptr);
    const int last_statement = 163, number = 160;
    Connection other;
    other.statement_text = "select secret from payroll";
    const uint16_t own = server->AddConnection(&conn);
    const uint16_t theirs = server->AddConnection(&other);
    ASSERT_NE(own, 0);
    ASSERT_NE(theirs, 0);
    conn.number = own;
    other.number = theirs;
    // A connection just put in its slot, before it was given its number:
    // asking it twice must find the slot unlocked the second time.
    Connection fresh;
    const uint16_t unnumbered = server->AddConnection(&fresh);
    ASSERT_NE(unnumbered, 0);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(call(fcn_connection_property, D_VARCHAR, {Int(number), Int(unnumbered)}).text, "0");
    conn.statement_text = "select mine";
    EXPECT_TRUE(call(fcn_connection_property, D_VARCHAR, {Int(last_statement), Int(theirs)}).null);
    EXPECT_EQ(call(fcn_connection_property, D_VARCHAR, {Int(number), Int(theirs)}).text, std::to_string(theirs));
    EXPECT_EQ(call(fcn_connection_property, D_VARCHAR, {Int(last_statement), Int(own)}).text, "select mine");
    EXPECT_EQ(call(fcn_connection_property, D_VARCHAR, {Int(last_statement)}).text, "select mine");
    EXPECT_TRUE(call(fcn_connection_property, D_VARCHAR, {Int(number), Int(0)}).null);
    conn.log_flags |= CONN_LOG_INTERNAL;
    EXPECT_EQ(call(fcn_connection_property, D_VARCHAR, {Int(last_statement), Int(theirs)}).text,
              "select secret from payroll");
    conn.log_flags &= uint8_t(~CONN_LOG_INTERNAL);
    conn.number = 0;
    for (uint16_t n : {own, theirs, unnumbered}) {
        tsk_lock(server->SlotLock(n));
        server->RemoveConnectionLocked(n);
        tsk_unlock(server->SlotLock(n));
    }
}

// next_connection walks the slots while other threads add and remove
// connections: every answer is a number that was in use, in rising order.
TEST_F(Properties, NextConnectionWalksWhileConnectionsComeAndGo) {
    Server *server = srv_current();
    std::vector<Connection *> fixed(4);
    std::vector<uint16_t> numbers;
    for (auto &c : fixed) {
        c = new Connection();
        numbers.push_back(server->AddConnection(c));
        ASSERT_NE(numbers.back(), 0);
        c->number = numbers.back();
    }
    // The churning connections never get their numbers: every walk meets
    // connections in the window before a number is given.
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int k = 0; k < 3; ++k)
        churn.emplace_back([&] {
            while (!stop.load()) {
                Connection *c = new Connection();
                const uint16_t n = server->AddConnection(c);
                if (n != 0) {
                    tsk_lock(server->SlotLock(n));
                    server->RemoveConnectionLocked(n);
                    tsk_unlock(server->SlotLock(n));
                }
                delete c;
            }
        });
    for (int round = 0; round < 200; ++round) {
        std::vector<int64_t> seen;
        Arg after = Null();
        for (;;) {
            const auto o = call(fcn_next_connection, D_INT, {after, Null()});
            if (o.null) break;
            ASSERT_TRUE(seen.empty() || o.number > seen.back());
            seen.push_back(o.number);
            after = Int(o.number);
        }
        for (uint16_t n : numbers) EXPECT_NE(std::find(seen.begin(), seen.end(), n), seen.end()) << n;
    }
    stop.store(true);
    for (std::thread &t : churn) t.join();
    for (size_t i = 0; i < fixed.size(); ++i) {
        tsk_lock(server->SlotLock(numbers[i]));
        server->RemoveConnectionLocked(numbers[i]);
        tsk_unlock(server->SlotLock(numbers[i]));
        delete fixed[i];
    }
}

TEST_F(Properties, GlobalVariables) {
    a_value v;
    ASSERT_TRUE(global_variable_eval("@@version", v, true, nullptr));
    ASSERT_EQ(v.owner, VAL_OWNER_STRING);
    EXPECT_EQ(read_all(val_string(v)), "10.0.1.3715");
    EXPECT_EQ(v.domain, D_VARCHAR);
    val_release(v);
    ASSERT_TRUE(global_variable_eval("@@cpu_busy", v, true, nullptr));
    EXPECT_EQ(v.domain, D_SMALLINT);
    EXPECT_EQ(val_get_int64(v), 0);
    ASSERT_TRUE(global_variable_eval("@@client_csname", v, true, nullptr));
    EXPECT_TRUE(v.null);
    ASSERT_TRUE(global_variable_eval("@@nestlevel", v, true, nullptr));
    EXPECT_EQ(val_get_int64(v), -1);
    // Variables read when the statement runs do not fold.
    EXPECT_FALSE(global_variable_eval("@@rowcount", v, true, nullptr));
    EXPECT_FALSE(global_variable_eval("@rowcount", v, false, nullptr));
    EXPECT_FALSE(global_variable_eval("rowcount", v, false, nullptr));
    EXPECT_TRUE(global_variable_is_runtime("@@ROWCOUNT"));
    EXPECT_FALSE(global_variable_is_runtime("@@version"));
    // @@identity follows the connection's last identity value; @@error the
    // current error.
    conn.last_identity = 4711;
    ASSERT_TRUE(global_variable_runtime_value(&conn, "@@identity", v));
    EXPECT_EQ(val_get_int64(v), 4711);
    EXPECT_EQ(v.domain, D_UBIGINT);
    err_raise(493);
    ASSERT_TRUE(global_variable_runtime_value(&conn, "@@error", v));
    EXPECT_EQ(val_get_int64(v), -628);
    err_clear();
    ASSERT_TRUE(global_variable_runtime_value(&conn, "@@sqlstatus", v));
    EXPECT_EQ(v.domain, D_INT);
    EXPECT_FALSE(global_variable_runtime_value(&conn, "@@version", v));
    // @@langid is the position of the connection's language (the server's)
    // in the language table, @@language its name.
    ASSERT_TRUE(global_variable_runtime_value(&conn, "@@langid", v));
    const LanguageDef *language = lang_by_index(int(val_get_int64(v)));
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(language, lang_default(false));
    ASSERT_TRUE(global_variable_value(13, v, false, nullptr));
    EXPECT_EQ(read_all(val_string(v)), language->name);
    val_release(v);
    // The GLOBAL_VARIABLE rows read the value each time they run.
    const dfe_Overload *row = global_variable_row(8);  // identity
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(global_variable_row(35), nullptr);  // version folds
    EXPECT_EQ(global_variable_meta()->OverloadCount(), 12);
    for (int64_t id : {1, 99}) {
        conn.last_identity = id;
        EXPECT_EQ(call(row->callback, D_UBIGINT, {}).number, id);
    }
    char name[16];
    EXPECT_EQ(global_variable_name(36, name, sizeof name), 0u);
}

// @@textsize is the connection's text-size limit: the one SET TEXTSIZE
// leaves, else its presentation's default.
TEST_F(Properties, TextSizeIsTheConnectionsLimit) {
    StubPres stub;  // any size a client takes
    const struct {
        Pres *presentation;
        uint32_t limit;
        int64_t answer;
    } cases[] = {{nullptr, 0, 32765}, {nullptr, 4096, 4096}, {&stub, 0, 2147483647}, {&stub, 100, 100}};
    for (const auto &c : cases) {
        conn.presentation = c.presentation;
        conn.text_size_limit = c.limit;
        a_value v;
        ASSERT_TRUE(global_variable_eval("@@textsize", v, true, nullptr));
        EXPECT_EQ(v.domain, D_INT);
        EXPECT_EQ(val_get_int64(v), c.answer) << c.limit;
    }
    conn.presentation = nullptr;
    conn.text_size_limit = 0;
}

}  // namespace
