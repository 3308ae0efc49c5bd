// The TCP/IP link's parameter texts: a table of texts for the listening and
// the connecting side, each with the values it must give or the messages it
// must print.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/net/strm_hooks.h"
#include "engine/net/strm_sock_params.h"
#include "tests/engine/net/net_fixture.h"

namespace {

// A sink target that keeps every line.
struct Lines : c_strm_env_notifier {
    std::vector<std::string> lines;
    void wake() override {}
    // Trailing newlines are cut so that an entry equals a text made by msg_format. A message of
    // newlines alone is kept as an empty entry, so the count of messages stays right.
    void message(const char *text) override {
        std::string s = text;
        while (!s.empty() && s.back() == '\n') s.pop_back();
        lines.push_back(s);
    }
    c_strm_conn_notifier *connection_slot(uint32_t, int, int, int) override { return nullptr; }
    // Each line is followed by "|", so no messages at all gives an empty string.
    std::string joined() const {
        std::string s;
        for (auto &l : lines) s += l + "|";
        return s;
    }
};

class ParamsTest : public ::testing::Test {
protected:
    // The catalog that text() reads belongs to the installed PrintLog. The sink then leads every
    // message of a parse into lines, which is declared before the sink and so outlives it.
    void SetUp() override {
        PrintLog::get().install();
        sink.set(&lines);
    }
    // Expected messages are formatted from the same catalog as the real ones, so the tests fix the
    // id, the argument and the order but not the wording.
    std::string text(uint32_t id, const char *arg) {
        char buffer[256];
        msg_format(&PrintLog::get().catalog, id, buffer, sizeof buffer, arg);
        return buffer;
    }
    Lines lines;
    c_strm_msg_sink sink;
};

// Ranges are already expanded in the row: "2638,5000-5002" has a count of 4 and gives 2638, 5000,
// 5001, 5002.
std::vector<unsigned> port_list(const strm_sock_params *p, int row) {
    std::vector<unsigned> v;
    for (uint32_t i = 0; i < p->rows[row].count; ++i) v.push_back(p->ports(row)[i]);
    return v;
}

// The result decides which half of a case is read: 0 uses row and value, anything else uses the
// ids and arguments.
struct ServerCase {
    const char *text;
    int result;
    // On success: the row checked and its expected value as text.
    int row;
    const char *value;
    // On failure: the messages printed, in order (id, argument).
    uint32_t id1;
    const char *arg1;
    // An id of 0 here means that exactly one message is expected.
    uint32_t id2;
    const char *arg2;
};

// The value of a row written out: lists as a,b,c; texts as they are;
// numbers and truth values in decimal; "-" when not given.
std::string shown(const strm_sock_params *p, int row) {
    const option_row &r = p->rows[row];
    // The count tells an option that was not given from one given as zero or off: an empty text
    // shows LocalOnly as "-", while "LO=off" shows it as "0".
    if (!r.count) return "-";
    std::string s;
    switch (r.type) {
    case OPT_U16_LIST:
        for (unsigned v : port_list(p, row)) s += (s.empty() ? "" : ",") + std::to_string(v);
        return s;
    case OPT_TEXT_LIST:
        // The comma depends on the index, not on what has been collected so far, so an empty first
        // text would still be followed by its separator.
        for (uint32_t i = 0; i < r.count; ++i) s += (i ? "," : "") + std::string(p->texts(row)[i]);
        return s;
    case OPT_TEXT:
        return p->text(row);
    default:
        return std::to_string(p->number(row));
    }
}

TEST_F(ParamsTest, ServerTexts) {
    // A list option may be repeated and its values add up ("Port=5000;port=6000" gives both),
    // while a second value for a single option is refused with 8546. Messages name the option by
    // its long form even when the text used a short one, as "TO=5;TO=6" reports "Timeout".
    const ServerCase cases[] = {
        {"", 0, STRM_SP_SERVER_PORT, "-", 0, nullptr, 0, nullptr},
        {nullptr, 0, STRM_SP_LOCAL_ONLY, "-", 0, nullptr, 0, nullptr},
        {"ServerPort=2638,5000-5002", 0, STRM_SP_SERVER_PORT, "2638,5000,5001,5002", 0, nullptr, 0, nullptr},
        {"Port=5000;port=6000", 0, STRM_SP_SERVER_PORT, "5000,6000", 0, nullptr, 0, nullptr},
        {"Port=5000;LO=yes", 0, STRM_SP_LOCAL_ONLY, "1", 0, nullptr, 0, nullptr},
        {"ServerPort=5000;LocalOnly=on", 0, STRM_SP_LOCAL_ONLY, "1", 0, nullptr, 0, nullptr},
        {"  localonly = T ;;", 0, STRM_SP_LOCAL_ONLY, "1", 0, nullptr, 0, nullptr},
        {"LO=off", 0, STRM_SP_LOCAL_ONLY, "0", 0, nullptr, 0, nullptr},
        {"TDS=no", 0, STRM_SP_TDS, "0", 0, nullptr, 0, nullptr},
        {"tds=1", 0, STRM_SP_TDS, "1", 0, nullptr, 0, nullptr},
        {"RcvBufSz=64k", 0, STRM_SP_RECEIVE_BUFFER, "65536", 0, nullptr, 0, nullptr},
        {"SendBufferSize=2m", 0, STRM_SP_SEND_BUFFER, "2097152", 0, nullptr, 0, nullptr},
        {"SndBufSz=0x1000", 0, STRM_SP_SEND_BUFFER, "4096", 0, nullptr, 0, nullptr},
        {"TO=7", 0, STRM_SP_TIMEOUT, "7", 0, nullptr, 0, nullptr},
        {"Timeout#9", 0, STRM_SP_TIMEOUT, "9", 0, nullptr, 0, nullptr},
        {"MyIP=127.0.0.1,::1", 0, STRM_SP_MY_IP, "127.0.0.1,::1", 0, nullptr, 0, nullptr},
        {"Me=127.0.0.1:5000", 0, STRM_SP_MY_IP, "127.0.0.1:5000", 0, nullptr, 0, nullptr},
        {"MyIP=none", 0, STRM_SP_MY_IP, "none", 0, nullptr, 0, nullptr},
        {"MyIP=NONE", 0, STRM_SP_MY_IP, "NONE", 0, nullptr, 0, nullptr},
        {"v6=only", 0, STRM_SP_IPV6, "only", 0, nullptr, 0, nullptr},
        {"LDAP=/etc/ldap.ini", 0, STRM_SP_LDAP, "/etc/ldap.ini", 0, nullptr, 0, nullptr},
        // Bad texts: the link's message, then the option-list error.
        {"Timeout", 4, 0, nullptr, 6385, "TCP/IP", 6411, "Timeout"},
        {"Colour=blue", 4, 0, nullptr, 6385, "TCP/IP", 6409, "Colour"},
        {"Timeout=5,6", 4, 0, nullptr, 6385, "TCP/IP", 8546, "Timeout"},
        {"TO=5;TO=6", 4, 0, nullptr, 6385, "TCP/IP", 8546, "Timeout"},
        {"LO=maybe", 4, 0, nullptr, 6385, "TCP/IP", 8537, "LocalOnly"},
        {"Port=70000", 4, 0, nullptr, 6385, "TCP/IP", 8537, "ServerPort"},
        {"Port=5002-5000", 4, 0, nullptr, 6385, "TCP/IP", 8537, "ServerPort"},
        {"Port=abc", 4, 0, nullptr, 6385, "TCP/IP", 8537, "ServerPort"},
        {"RcvBufSz=12q", 4, 0, nullptr, 6385, "TCP/IP", 8537, "ReceiveBufferSize"},
        // Values that parse but fail the checks: one message, no value shown.
        {"ServerPort=0", 4, 0, nullptr, 8537, "ServerPort", 0, nullptr},
        {"Port=5000,0", 4, 0, nullptr, 8537, "ServerPort", 0, nullptr},
        {"MyIP=db.example.org", 4, 0, nullptr, 8537, "MyIP", 0, nullptr},
        {"MyIP=127.0.0.1,localhost", 4, 0, nullptr, 8537, "MyIP", 0, nullptr},
    };
    for (const ServerCase &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        // The fixture's lines live through the whole loop, so without this a failing case would
        // hand its messages to the next one.
        lines.lines.clear();
        strm_sock_params *p = nullptr;
        EXPECT_EQ(c.result, strm_parse_server_params(c.text, &sink, 0, &p));
        if (c.result == 0) {
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(c.value, shown(p, c.row));
            EXPECT_TRUE(lines.lines.empty()) << lines.joined();
        } else {
            std::vector<std::string> want{text(c.id1, c.arg1)};
            if (c.id2) want.push_back(text(c.id2, c.arg2));
            // Comparing the whole vectors also catches an extra, missing or reordered message.
            EXPECT_EQ(want, lines.lines);
        }
        // Runs for failed cases too: p is null after a parse error, but holds a record after a
        // failed check such as "Port=0", which the caller has to free.
        strm_sock_params_free(p);
    }
}

TEST_F(ParamsTest, AParseErrorFreesTheRecordACheckErrorLeavesIt) {
    // A non-null start value, never dereferenced, so that the null check below proves the parser
    // itself reset the pointer.
    strm_sock_params *p = reinterpret_cast<strm_sock_params *>(1);
    EXPECT_EQ(4, strm_parse_server_params("Nonsense", &sink, 0, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(4, strm_parse_server_params("Port=0", &sink, 0, &p));
    ASSERT_NE(nullptr, p);
    // The refused value is still in the record: 0 fits the port list and fails only in the later
    // check.
    EXPECT_EQ(std::vector<unsigned>{0}, port_list(p, STRM_SP_SERVER_PORT));
    strm_sock_params_free(p);
    // Nothing a bad text holds reaches the messages beyond the item's start.
    lines.lines.clear();
    EXPECT_EQ(4, strm_parse_server_params("Secret=hunter2hunter2hunter2", &sink, 0, &p));
    // Searching the joined lines covers every message of the parse at once.
    EXPECT_EQ(std::string::npos, lines.joined().find("hunter2hunter2hunter2"));
}

TEST_F(ParamsTest, ClientTextsAndAccessors) {
    // As the cases show, ipv6 is 0 for on, 1 for off and 2 for only; broadcast is 0 for yes or
    // all, 1 for no or direct and 2 for none. An unknown IPv6 word falls back to 0, but an unknown
    // DoBroadcast word fails the parse. The time-out is 5 when not given.
    struct Case {
        const char *text;
        int result;
        int ipv6, broadcast;
        uint32_t timeout;
        const char *ldap;
    } cases[] = {
        {"", 0, 0, 0, 5, nullptr},
        {"v6=off", 0, 1, 0, 5, nullptr},
        {"ipv6=yes", 0, 0, 0, 5, nullptr},
        {"ipv6=ONLY", 0, 2, 0, 5, nullptr},
        {"ipv6=sometimes", 0, 0, 0, 5, nullptr},
        {"DoBroadcast=none", 0, 0, 2, 5, nullptr},
        {"DoBroad=Direct", 0, 0, 1, 5, nullptr},
        {"DoBroad=no", 0, 0, 1, 5, nullptr},
        {"DoBroad=YES;TO=12", 0, 0, 0, 12, nullptr},
        {"DoBroad=all;LDAP=on", 0, 0, 0, 5, nullptr},
        {"LDAP=off", 0, 0, 0, 5, nullptr},
        {"LDAP=my.ini", 0, 0, 0, 5, "my.ini"},
        {"Host=db1:2638,db2;CPort=6000-6002;Verify=off;LO=1", 0, 0, 0, 5, nullptr},
        {"DoBroadcast=sometimes", 4, 0, 0, 0, nullptr},
        {"MyIP=host.example.org", 4, 0, 0, 0, nullptr},
        {"Oops", 4, 0, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        strm_sock_params *p = nullptr;
        EXPECT_EQ(c.result, strm_parse_client_params_checked(c.text, &sink, 0, &p));
        if (c.result) {
            // Unlike the server parse, the checked client parse leaves no record after a failed
            // check either, so there is nothing to free before moving on.
            EXPECT_EQ(nullptr, p);
            continue;
        }
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.ipv6, strm_ipv6_mode(p));
        EXPECT_EQ(c.broadcast, strm_client_broadcast_mode(p));
        EXPECT_EQ(c.timeout, strm_client_timeout(p, &sink, 0));
        const char *ldap = strm_ldap_config_text(p);
        // "-" stands for null on both sides, because a std::string must not be built from a null
        // pointer.
        EXPECT_EQ(std::string(c.ldap ? c.ldap : "-"), std::string(ldap ? ldap : "-"));
        strm_sock_params_free(p);
    }
    strm_sock_params *p = nullptr;
    // The table above saw only the accessors' results for this text; here the rows themselves are
    // read.
    ASSERT_EQ(0, strm_parse_client_params("Host=db1:2638,db2;CPort=6000-6002;Verify=off;LO=1", &sink, 0, &p));
    EXPECT_EQ("db1:2638,db2", shown(p, STRM_CP_HOST));
    EXPECT_EQ((std::vector<unsigned>{6000, 6001, 6002}), port_list(p, STRM_CP_CLIENT_PORT));
    EXPECT_EQ("0", shown(p, STRM_CP_VERIFY_SERVER_NAME));
    EXPECT_EQ("1", shown(p, STRM_CP_LOCAL_ONLY));
    strm_sock_params_free(p);
}

TEST_F(ParamsTest, ClientMessages) {
    strm_sock_params *p = nullptr;
    EXPECT_EQ(4, strm_parse_client_params("Nope=1", &sink, 0, &p));
    // The client side names the link "TCPIP" in message 6385, where the server side has "TCP/IP".
    EXPECT_EQ((std::vector<std::string>{text(6385, "TCPIP"), text(6409, "Nope")}), lines.lines);
    lines.lines.clear();
    EXPECT_EQ(4, strm_parse_client_params_checked("DoBroadcast=sometimes", &sink, 0, &p));
    // The same message is expected twice for the one bad value.
    EXPECT_EQ((std::vector<std::string>{text(8537, "DoBroadcast"), text(8537, "DoBroadcast")}), lines.lines);
    // The plain client parse does not check DoBroadcast.
    EXPECT_EQ(0, strm_parse_client_params("DoBroadcast=sometimes", &sink, 0, &p));
    strm_sock_params_free(p);
    // The time-out is reported only when given and debug output is on.
    ASSERT_EQ(0, strm_parse_client_params("TO=9", &sink, 0, &p));
    // The two DoBroadcast messages are still held and would fail the empty check below.
    lines.lines.clear();
    PrintLog::get().debug_on = false;
    EXPECT_EQ(9u, strm_client_timeout(p, &sink, 0));
    EXPECT_TRUE(lines.lines.empty());
    PrintLog::get().debug_on = true;
    EXPECT_EQ(9u, strm_client_timeout(p, &sink, 0));
    char want[256];
    // Message 6323 takes a number, so text(), which passes a string argument, can't build it.
    msg_format(&PrintLog::get().catalog, 6323, want, sizeof want, 9);
    // One line for two calls: the first, with debug output off, returned 9 without printing.
    EXPECT_EQ(std::vector<std::string>{want}, lines.lines);
    strm_sock_params_free(p);
}

}  // namespace
